#!/usr/bin/env bash
# Renders each manual page and fails on any warning.
set -euo pipefail
export LC_ALL=C.UTF-8 # a locale that every Debian machine has: man warns about a missing one
for page in "$@"; do
  warnings=$( { groff -t -ww -z -man -Tutf8 "$page"; MANWIDTH=80 man --warnings -l "$page" >/dev/null; } 2>&1)
  if [ -n "$warnings" ]; then
    echo "$page:"$'\n'"$warnings" >&2
    exit 1
  fi
  # The page names every option of the program.
  case $(basename "$page") in
  updfetch.1)
    for opt in U P h p S O l f b c d e v L; do
      grep -q "^\.B[I]* \\\\-$opt" "$page" || { echo "$page: option -$opt undocumented" >&2; exit 1; }
    done ;;
  esac
done
