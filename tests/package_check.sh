#!/usr/bin/env bash
# The Debian package, built as Debian builds it and installed as an
# administrator installs it.
#   package_check.sh build|lint|hardening|contents|cycle|upgrade|service|fleet SOURCE WORKDIR
#
# build      dpkg-buildpackage -us -uc -b on a copy of the source tree
# lint       lintian -EvIL +pedantic, failing on errors and warnings
# hardening  hardening-check on both programs
# contents   files, modes, links, compressed manual pages, no conffile,
#            dependencies, NEWS.Debian for this version, the service
#            check's options against updfetch's, preinst's drop-in
# cycle      install in a throwaway copy of this system, check the account,
#            the directory, the settings, the units (systemd-analyze
#            verify), what is on PATH and in man's path, run, upgrade with
#            no one to answer, remove and purge
# upgrade    in a throwaway copy, from 1.0.0, whose settings were a
#            conffile, and from 1.1.0, with and without an edited settings
#            file; then booted with systemd: a run started between the
#            unpacking and the configuration is skipped, and an upgrade
#            from 1.1.0 with plain http warns, with NEWS.Debian
# service    the same copy booted with systemd: the service and the timer
#            as installed, the settings read alike by systemd and a shell,
#            runs that end well and runs that fail the unit (a refused
#            password, an unknown host, no server, plain http not asked
#            for, credentials in -b, no settings), their lines in the
#            journal, a stop during a run, a run past the service's bound,
#            the manual's cron example under Debian's cron, and the
#            sandbox's exposure
# fleet      machines cloned from one image made as README.Debian says,
#            booted: a machine ID and a timer moment each
#
# A check that cannot run here ends with status 77 (CTest: skipped) and
# says why; with KORVANE_NO_SKIP=1 (CI) that is a failure instead.
set -euo pipefail
mode=$1 src=$(cd "$2" && pwd) work=$3
prefix=/usr/local/korvane
package=korvane-tools

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() {
  echo "SKIP: $*" >&2
  [ "${KORVANE_NO_SKIP:-}" != 1 ] || fail "this check must run here (KORVANE_NO_SKIP=1)"
  exit 77
}
need() { for tool in "$@"; do command -v "$tool" >/dev/null || skip "$tool is missing"; done; }

deb() { ls "$work"/${package}_*_amd64.deb; }
# The package's files, unpacked as dpkg would place them, apart for each
# check: the checks run side by side.
unpacked() {
  local dir=$work/unpacked-$mode
  rm -rf "$dir"
  dpkg-deb -x "$(deb)" "$dir"
  echo "$dir"
}

# throwaway NAME: a copy-on-write view of this system at $root, in this
# private mount namespace; what happens there lands in a tmpfs ($scratch)
# that goes with the namespace.
throwaway() {
  scratch=$work/throwaway-$1
  root=$scratch/root
  mkdir -p "$scratch"
  mount -t tmpfs tmpfs "$scratch"
  mkdir "$scratch/upper" "$scratch/work" "$root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
  # A developer's machine may have the package installed already.
  chroot "$root" dpkg --purge "$package" >/dev/null 2>&1 || true
}

# servesample NAME [PASSWORD [DIRECTIVES]]: nginx on this machine's
# loopback with a one-file list under the default remote directory, and
# under /slow/ a list of one file of 4 MiB that takes a minute to send, for
# korvane and PASSWORD (s3cret), with DIRECTIVES in its http block; sets
# nginx_port.
servesample() {
  . "$src/scripts/lib/common.sh"
  local dir=$work/served-$1
  local served="$dir/www/support/Group Folder/download"
  rm -rf "$dir"
  mkdir -p "$served" "$dir/www/slow"
  printf 'release notes.txt,6\n' >"$served/filelist"
  printf 'notes\n' >"$served/release notes.txt"
  printf 'big.bin,4194304\n' >"$dir/www/slow/filelist"
  head -c 4194304 /dev/urandom >"$dir/www/slow/big.bin"
  touch -d '1 hour ago' "$served"/* "$dir/www/slow"/*
  trap stop_local_nginx EXIT
  start_local_nginx "$dir" korvane "${2:-s3cret}" "limit_rate 64k; ${3:-}"
}

# freeport: a loopback port that nothing listens on, above the range that
# start_local_nginx draws from.
freeport() {
  local candidate
  for candidate in $(shuf -i 61000-64999 -n 50); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then echo "$candidate"; return 0; fi
  done
  fail "no free loopback port found"
}

# boot: the throwaway system at $root booted with systemd in a container
# that shares this machine's network, up to basic.target: the service
# manager, its journal and timers, but none of the daemons that this
# machine runs, which would bind ports of the shared network. Sets init,
# the container's first process; inside COMMAND runs a command in it, and
# poweroff ends it (on exit too, with the sample server).
boot() {
  # A policy that keeps dpkg from starting services (as in images built for
  # containers) would hide whether the package starts any.
  rm -f "$root/usr/sbin/policy-rc.d"
  # systemd-nspawn keeps its working files under /run: this namespace's own.
  [ -n "${runmounted:-}" ] || { mount -t tmpfs tmpfs /run; runmounted=yes; }
  # The container's systemd manages the cgroup that systemd-nspawn starts
  # in (--keep-unit): one of its own in each hierarchy that systemd uses,
  # so that containers booted side by side (the checks run in parallel)
  # stay apart.
  cgroups=()
  local hierarchy
  for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [ -e "$hierarchy/cgroup.procs" ] || continue
    cgroups+=("$hierarchy$(awk -F: -v h="$hierarchy" '
      (h ~ /systemd$/ && $2 == "name=systemd") || (h !~ /systemd$/ && $1 == "0") { print $3; exit }' /proc/self/cgroup |
      sed 's|/$||')/korvane-package-${scratch##*/}-$$")
  done
  [ "${#cgroups[@]}" -gt 0 ] || fail "no cgroup hierarchy found"
  mkdir -p "${cgroups[@]}"
  (
    for hierarchy in "${cgroups[@]}"; do echo "$BASHPID" >"$hierarchy/cgroup.procs"; done
    exec systemd-nspawn -q -D "$root" --boot --register=no --keep-unit --console=pipe \
      -- systemd.unit=basic.target >"$scratch.boot.log" 2>&1
  ) &
  nspawn=$!
  trap 'poweroff; [ -z "${nginx_pid:-}" ] || stop_local_nginx' EXIT
  init=""
  for _ in $(seq 100); do
    init=$(pgrep -P "$nspawn" -x systemd || true)
    [ -z "$init" ] || break
    sleep 0.1
  done
  [ -n "$init" ] || { cat "$scratch.boot.log" >&2; fail "the container did not start systemd"; }
  local state=""
  for _ in $(seq 150); do
    state=$(inside systemctl is-system-running 2>/dev/null || true)
    case $state in running | degraded) break ;; esac
    sleep 0.2
  done
  case $state in running | degraded) ;; *) cat "$scratch.boot.log" >&2; fail "the container's systemd is $state" ;; esac
}
inside() { nsenter -t "$init" -a "$@"; }
poweroff() {
  [ -z "${init:-}" ] || nsenter -t "$init" -a systemctl poweroff >/dev/null 2>&1 || kill "$nspawn" 2>/dev/null || true
  [ -z "${nspawn:-}" ] || wait "$nspawn" 2>/dev/null || true
  init="" nspawn=""
  local cgroup
  for cgroup in "${cgroups[@]}"; do
    find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  cgroups=()
}

# mark, then own PRIORITY: the lines that the service's processes (not
# systemd about it) wrote at PRIORITY since mark. A process that has ended
# before journald reads its line leaves the line without an invocation ID,
# so the time tells one run from the next.
mark() { since=$(inside date +%s.%N); }
own() {
  inside journalctl --sync
  inside journalctl -q _SYSTEMD_UNIT=korvane-update.service --since "@$since" -p "$1..$1" -o cat --no-pager
}
# one PATTERN LINES: LINES is one line, and PATTERN matches all of it.
one() { [ "$(wc -l <<<"$2")" = 1 ] && grep -qx -- "$1" <<<"$2"; }

# receiving: whether the service's run is writing a body of more than
# 1 KiB, waiting 10 s at most. The body has no name: it is found among the
# run's open files.
receiving() {
  local _
  for _ in $(seq 100); do
    inside sh -c 'pid=$(systemctl show -p MainPID --value korvane-update.service)
      for fd in /proc/$pid/fd/*; do
        case $(readlink "$fd") in /var/lib/korvane/download/*) [ "$(stat -L -c %s "$fd")" -gt 1024 ] && exit 0 ;; esac
      done 2>/dev/null
      exit 1' && return 0
    sleep 0.1
  done
  return 1
}

# next_package: the package as a later release would ship it, with one more
# comment line in the settings template; prints its path.
next_package() {
  local next=$work/next-$mode
  rm -rf "$next"
  dpkg-deb -R "$(deb)" "$next"
  sed -i 's/^Version: .*/&+next/' "$next/DEBIAN/control"
  echo '# A comment that a later release added.' >>"$next/usr/share/korvane-tools/updfetch.env"
  (cd "$next" && sed -i "s|^[0-9a-f]*  usr/share/korvane-tools/updfetch.env\$|$(md5sum usr/share/korvane-tools/updfetch.env)|" DEBIAN/md5sums)
  dpkg-deb -b "$next" "$work/next-$mode.deb" >/dev/null
  echo "$work/next-$mode.deb"
}

# old_package VERSION: a stand-in for the 1.0.0 or the 1.1.0 package, made
# from this one; prints its path. What an upgrade meets is what it stands
# in for: the same package name and version; the settings (mode 0600) that
# 1.0.0 shipped as a conffile at /etc/korvane/updfetch.env, or that 1.1.0's
# postinst made once from its template in /usr/share/korvane-tools, each
# version's own template; no settings check and no NEWS; the unit as it was
# then, which needs the settings file (EnvironmentFile= without "-") and
# checks the credentials itself; maintainer scripts that make the account
# and the download directory, reload systemd where it runs, and purge the
# downloads; and no dpkg-maintscript-helper. The programs are this
# release's: what an upgrade does with the settings does not depend on them.
old_package() {
  local version=$1 old=$work/old-$1-$mode
  rm -rf "$old"
  dpkg-deb -R "$(deb)" "$old"
  sed -i "s/^Version: .*/Version: $version/" "$old/DEBIAN/control"
  rm -r "$old/usr/share/korvane-tools" "$old/usr/libexec/korvane-tools" "$old/DEBIAN/preinst" \
    "$old/usr/share/doc/korvane-tools/NEWS.Debian.gz"
  cat >"$old/lib/systemd/system/korvane-update.service" <<'UNIT'
[Unit]
Description=Fetch the Korvane server's downloads
Wants=network-online.target
After=network-online.target

[Service]
Type=oneshot
User=korvane
Group=korvane
EnvironmentFile=/etc/korvane/updfetch.env
ExecStartPre=/bin/sh -c 'if [ -z "$$UPDFETCH_USER" ] || [ -z "$$UPDFETCH_PASSWORD" ]; then echo "korvane-update: set UPDFETCH_USER and UPDFETCH_PASSWORD in /etc/korvane/updfetch.env" >&2; exit 78; fi'
ExecStart=/usr/local/korvane/bin/updfetch -U ${UPDFETCH_USER} $UPDFETCH_OPTIONS
SuccessExitStatus=13 SIGTERM
ReadWritePaths=/var/lib/korvane/download
ProtectSystem=strict
UNIT
  local make="" purge=""
  case $version in
  1.0.0)
    mkdir -p "$old/etc/korvane"
    cat >"$old/etc/korvane/updfetch.env" <<'TEMPLATE'
# Settings of korvane-update.service, read by systemd before the service
# drops to the korvane account. Keep this file mode 0600, owned by root: it
# holds the password.
#
# The service does not start until both are set. Quote a value with single
# quotes if it holds blanks, quotes or backslashes.
#UPDFETCH_USER=
#UPDFETCH_PASSWORD=

# More options for updfetch (see updfetch(1)), for example the server, https
# and a proxy. Without -O the files go to /var/lib/korvane/download/, the one
# directory that the service may write.
#UPDFETCH_OPTIONS=-S -h download.example.com -b proxy.internal -c 8080
TEMPLATE
    chmod 0600 "$old/etc/korvane/updfetch.env"
    echo /etc/korvane/updfetch.env >"$old/DEBIAN/conffiles"
    ;;
  1.1.0)
    mkdir -p "$old/usr/share/korvane-tools"
    cat >"$old/usr/share/korvane-tools/updfetch.env" <<'TEMPLATE'
# Settings of korvane-update.service, read by systemd before the service
# drops to the korvane account. Keep this file mode 0600, owned by root: it
# holds the password. The package made it from its template,
# /usr/share/korvane-tools/updfetch.env, and never changes it again.
#
# The service does not start until both are set. updfetch reads the
# password from its environment, never from its command line, where every
# local user could read it. Quote a value with single quotes if it holds
# blanks, quotes or backslashes.
#UPDFETCH_USER=
#UPDFETCH_PASSWORD=

# The proxy's password, when UPDFETCH_OPTIONS names a proxy user with -d.
#UPDFETCH_PROXY_PASSWORD=

# More options for updfetch (see updfetch(1)), for example the server, https
# and a proxy. Without -O the files go to /var/lib/korvane/download/, the one
# directory that the service may write.
#UPDFETCH_OPTIONS=-S -h download.example.com -b proxy.internal -c 8080
TEMPLATE
    make='	if [ ! -e /etc/korvane/updfetch.env ]; then (umask 077 && cp /usr/share/korvane-tools/updfetch.env /etc/korvane/updfetch.env); fi'
    purge='	rm -f /etc/korvane/updfetch.env'
    ;;
  *) fail "no stand-in for $version" ;;
  esac
  printf '%s\n' '#!/bin/sh' 'set -e' \
    'if [ "$1" = configure ]; then' \
    '	systemd-sysusers korvane-tools.conf' \
    '	systemd-tmpfiles --create korvane-tools.conf >/dev/null || true' \
    "$make" \
    '	if [ -d /run/systemd/system ]; then systemctl --system daemon-reload; fi' \
    'fi' >"$old/DEBIAN/postinst"
  printf '%s\n' '#!/bin/sh' 'set -e' \
    'if [ "$1" = remove ] && [ -d /run/systemd/system ]; then' \
    '	deb-systemd-invoke stop korvane-update.service korvane-update.timer' \
    'fi' >"$old/DEBIAN/prerm"
  printf '%s\n' '#!/bin/sh' 'set -e' \
    'if [ "$1" = purge ]; then' \
    '	rm -rf /var/lib/korvane' \
    "$purge" \
    'fi' >"$old/DEBIAN/postrm"
  (cd "$old" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)
  # Older than this release's files, as an earlier release's are: systemd
  # sees that a unit file changed on the disk by its newer time.
  find "$old" -path "$old/DEBIAN" -prune -o -exec touch -h -d '1 year ago' {} +
  dpkg-deb -b "$old" "$work/old-$version-$mode.deb" >/dev/null
  echo "$work/old-$version-$mode.deb"
}

case $mode in
build)
  need dpkg-buildpackage dh
  rm -rf "$work"
  version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
  tree=$work/$package-$version
  mkdir -p "$tree"
  # A copy, so that the build leaves the checkout as it was: dpkg-buildpackage
  # writes into debian/ and puts its results beside the tree.
  tar -C "$src" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude='./obj-*' \
    --exclude=./debian/korvane-tools --exclude=./debian/.debhelper -cf - . | tar -C "$tree" -xf -
  (cd "$tree" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || { tail -n 50 "$work/build.log" >&2; fail "dpkg-buildpackage"; }
  deb >/dev/null || fail "no $package .deb"
  ls "$work"/${package}-dbgsym_*_amd64.deb >/dev/null || fail "no debug-symbols package"
  ;;

lint)
  need lintian
  changes=$(ls "$work"/${package}_*_amd64.changes)
  lintian -EvIL +pedantic --fail-on error,warning "$changes" || fail "lintian"
  ;;

hardening)
  need hardening-check
  dir=$(unpacked)
  # PIE, stack protector, fortify, relro and bind-now. Not control-flow
  # protection: Debian 12's C start files carry no IBT/SHSTK marker, so no
  # program linked here can (curl, nginx and ls fail that check alike).
  for program in updfetch strhash; do
    hardening-check --nocfprotection "$dir$prefix/bin/$program" || fail "hardening-check $program"
  done
  ;;

contents)
  deb=$(deb)
  content=$(dpkg-deb -c "$deb")
  echo "$content"
  # mode owner path, for what this package promises.
  want="-rwxr-xr-x root/root ./usr/local/korvane/bin/strhash
-rwxr-xr-x root/root ./usr/local/korvane/bin/updfetch
-rw-r--r-- root/root ./usr/local/korvane/share/man/man1/strhash.1.gz
-rw-r--r-- root/root ./usr/local/korvane/share/man/man1/updfetch.1.gz
-rw-r--r-- root/root ./usr/share/korvane-tools/updfetch.env
-rwxr-xr-x root/root ./usr/libexec/korvane-tools/korvane-update-check
-rw-r--r-- root/root ./lib/systemd/system/korvane-update.service
-rw-r--r-- root/root ./lib/systemd/system/korvane-update.timer
-rw-r--r-- root/root ./usr/lib/sysusers.d/korvane-tools.conf
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/korvane-tools.conf
-rw-r--r-- root/root ./usr/share/doc/korvane-tools/README.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/korvane-tools/copyright
-rw-r--r-- root/root ./usr/share/doc/korvane-tools/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/korvane-tools/NEWS.Debian.gz
-rw-r--r-- root/root ./usr/share/lintian/overrides/korvane-tools"
  while read -r perm owner path; do
    awk -v m="$perm" -v o="$owner" -v p="$path" '$1 == m && $2 == o && $6 == p { found = 1 } END { exit !found }' \
      <<<"$content" || fail "$path: not in the package as $perm $owner"
  done <<<"$want"
  # Nothing else but directories and the links.
  files=$(awk '$1 !~ /^[dl]/ { print $6 }' <<<"$content" | sort)
  [ "$files" = "$(awk '{ print $3 }' <<<"$want" | sort)" ] || fail "unexpected files:"$'\n'"$files"
  links="./usr/bin/strhash ./usr/bin/updfetch ./usr/share/man/man1/strhash.1.gz ./usr/share/man/man1/updfetch.1.gz"
  [ "$(awk '$1 ~ /^l/ { print $6 }' <<<"$content" | sort | xargs)" = "$links" ] || fail "unexpected links"
  # The settings are made once by postinst, never shipped as a conffile;
  # their directory is the package's.
  [ -z "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles 2>/dev/null)" ] || fail "the package has conffiles"
  awk '$1 == "drwxr-xr-x" && $2 == "root/root" && $6 == "./etc/korvane/" { found = 1 } END { exit !found }' <<<"$content" ||
    fail "the package does not own /etc/korvane"
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libc6 libcurl4 libssl3; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
  done
  [ -n "$(dpkg-deb -f "$deb" Description | sed -n '2,$p')" ] || fail "no extended description"
  # Stripped: the symbols are in the debug-symbols package.
  dir=$(unpacked)
  for program in updfetch strhash; do
    [ "$(readlink -f "$dir/usr/bin/$program")" = "$dir$prefix/bin/$program" ] || fail "/usr/bin/$program"
    [ "$(readlink -f "$dir/usr/share/man/man1/$program.1.gz")" = "$dir$prefix/share/man/man1/$program.1.gz" ] ||
      fail "/usr/share/man/man1/$program.1.gz"
    file -L "$dir$prefix/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
    readelf -d "$dir$prefix/bin/$program" | grep -q "(RUNPATH).*Library runpath: \[$prefix/lib\]" ||
      fail "$program: no RUNPATH $prefix/lib"
  done
  # What apt-listchanges shows on an upgrade to this version: an entry of
  # NEWS.Debian for it.
  [ "$(zcat "$dir/usr/share/doc/$package/NEWS.Debian.gz" | dpkg-parsechangelog -l - -S Version)" = \
    "$(dpkg-deb -f "$deb" Version)" ] || fail "NEWS.Debian has no entry for this version"

  # The service's check reads UPDFETCH_OPTIONS with updfetch's option
  # string: each the set of its options, those that take an argument with
  # a colon. updfetch's is what its getopt says of each letter and digit
  # given alone (a run without -U ends before any request).
  checkoptions=$(sed -n 's/^optstring=//p' "$dir/usr/libexec/$package/korvane-update-check" | grep -o '.:\?' | sort)
  [ -n "$checkoptions" ] || fail "the service's check has no optstring="
  updfetchoptions=$(
    for letter in {a..z} {A..Z} {0..9}; do
      said=$(env -i "$dir$prefix/bin/updfetch" "-$letter" 2>&1 >/dev/null || true)
      case $said in
      *"invalid option -- '$letter'"*) ;;
      *"option requires an argument -- '$letter'"*) echo "$letter:" ;;
      "") echo "$letter" ;;
      *) fail "updfetch -$letter: $said" ;;
      esac
    done | sort
  )
  [ "$checkoptions" = "$updfetchoptions" ] ||
    fail "the service's check and updfetch take different options:"$'\n'"$(diff <(echo "$checkoptions") <(echo "$updfetchoptions"))"

  # preinst's drop-in, for the unit being replaced, skips a run as this
  # version's unit does.
  condition=$(grep '^ExecCondition=.' "$dir/lib/systemd/system/korvane-update.service")
  [ -n "$condition" ] || fail "the unit has no ExecCondition="
  dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./preinst | grep -qxF -- "$condition" ||
    fail "preinst's drop-in lacks the unit's $condition"
  ;;

cycle | upgrade | service | fleet)
  [ "$(id -u)" = 0 ] || skip "needs root: the package is installed into a throwaway copy of this system"
  grep -qw overlay /proc/filesystems || skip "no overlay file system in this kernel"
  need unshare
  case $mode in
  cycle) need nginx chroot runuser ;;
  upgrade) need chroot nginx systemd-nspawn nsenter pgrep ;;
  service) need nginx openssl systemd-nspawn nsenter pgrep cron man col ;;
  fleet) need chroot systemd-nspawn nsenter pgrep ;;
  esac
  exec unshare -m --propagation private bash "$0" "$mode-inside" "$src" "$work"
  ;;

cycle-inside)
  throwaway cycle
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  in_root() { chroot "$root" "$@"; }
  log=$work/cycle.log
  # The package's own sysusers file must make the account, whatever this
  # machine has.
  in_root userdel korvane >/dev/null 2>&1 || true
  in_root groupdel korvane >/dev/null 2>&1 || true
  ! in_root getent passwd korvane >/dev/null || fail "korvane left in the throwaway system"
  cp "$(deb)" "$root/tmp/package.deb"
  in_root dpkg -i /tmp/package.deb >"$log" 2>&1 || { cat "$log" >&2; fail "dpkg -i"; }

  IFS=: read -r _ _ uid _ _ home shell <<<"$(in_root getent passwd korvane)" || fail "no account korvane"
  [ "$home" = /var/lib/korvane ] || fail "home of korvane: $home"
  [ "$shell" = /usr/sbin/nologin ] || fail "shell of korvane: $shell"
  [ "$uid" -lt 1000 ] || fail "korvane is no system account (uid $uid)"
  [ "$(in_root stat -c '%U:%G %a' /var/lib/korvane/download)" = "korvane:korvane 750" ] ||
    fail "download directory: $(in_root stat -c '%U:%G %a' /var/lib/korvane/download)"
  [ "$(in_root stat -c '%U:%G %a' /etc/korvane/updfetch.env)" = "root:root 600" ] || fail "environment file mode"
  cmp -s "$root/etc/korvane/updfetch.env" "$root/usr/share/korvane-tools/updfetch.env" || fail "environment file content"
  for unit in korvane-update.service korvane-update.timer; do
    [ -f "$root/lib/systemd/system/$unit" ] || fail "$unit missing"
  done
  # verify needs the units' programs and the targets they name: the
  # installed system has them.
  verify=$(in_root systemd-analyze verify korvane-update.service korvane-update.timer 2>&1) &&
    [ -z "$verify" ] || fail "systemd-analyze verify:"$'\n'"$verify"
  enabled=$(SYSTEMD_LOG_LEVEL=err systemctl --root="$root" is-enabled korvane-update.timer || true)
  [ "$enabled" = disabled ] || fail "the timer is $enabled after install"
  [ -z "$(find "$root/etc/systemd" -name 'korvane-update*')" ] || fail "a unit is enabled"

  # Where an administrator looks: PATH and man.
  [ "$(in_root env PATH=/usr/bin:/bin strhash abc)" = 900150983cd24fb0d6963f7d28e17f72 ] || fail "strhash abc"
  status=0
  in_root env PATH=/usr/bin:/bin updfetch 2>/dev/null || status=$?
  [ "$status" = 1 ] || fail "updfetch without options ended with $status"
  for page in updfetch strhash; do
    in_root man -w "$page" >/dev/null 2>&1 || fail "man $page finds nothing"
  done

  # A run as the service makes it: the account, the default directory.
  servesample cycle
  run() { in_root runuser -u korvane -- $prefix/bin/updfetch -U korvane -P s3cret -h 127.0.0.1 -p "$nginx_port"; }
  status=0; run || status=$?
  [ "$status" = 0 ] || fail "a run as korvane into the default directory ended with $status"
  [ "$(in_root stat -c '%U %a' "/var/lib/korvane/download/release notes.txt")" = "korvane 600" ] || fail "fetched file"
  status=0; run || status=$?
  [ "$status" = 13 ] || fail "the second run ended with $status, not 13"

  # An upgrade whose template changed, with no one to answer: no question,
  # the package configured, the administrator's settings kept byte for byte.
  echo "UPDFETCH_USER=alice" >>"$root/etc/korvane/updfetch.env"
  cp -p "$root/etc/korvane/updfetch.env" "$work/cycle-settings"
  cp "$(next_package)" "$root/tmp/next.deb"
  in_root env DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/next.deb </dev/null >>"$log" 2>&1 ||
    { cat "$log" >&2; fail "the upgrade did not go through"; }
  [ "$(in_root dpkg-query -W -f='${Status} ${Version}' "$package")" = "install ok installed $(dpkg-deb -f "$root/tmp/next.deb" Version)" ] ||
    fail "after the upgrade: $(in_root dpkg-query -W -f='${Status} ${Version}' "$package")"
  cmp "$work/cycle-settings" "$root/etc/korvane/updfetch.env" || fail "the upgrade changed the settings"
  [ "$(in_root stat -c '%U:%G %a' /etc/korvane/updfetch.env)" = "root:root 600" ] || fail "settings mode after the upgrade"

  # Remove keeps the downloads and the settings; purge takes them.
  in_root dpkg --remove "$package" >>"$log" 2>&1 || { cat "$log" >&2; fail "dpkg --remove"; }
  [ ! -e "$root$prefix/bin/updfetch" ] || fail "updfetch left after remove"
  [ ! -e "$root/lib/systemd/system/korvane-update.service" ] || fail "the service left after remove"
  [ -f "$root/var/lib/korvane/download/release notes.txt" ] || fail "remove took the downloads"
  [ -f "$root/etc/korvane/updfetch.env" ] || fail "remove took the environment file"
  in_root dpkg --purge "$package" >>"$log" 2>&1 || { cat "$log" >&2; fail "dpkg --purge"; }
  # Of all that the install wrote, nothing named after the product is left
  # but the account itself (/etc/passwd and the like), which Debian keeps.
  left=$(cd "$scratch/upper" && find . -path '*korvane*' | sort)
  [ -z "$left" ] || fail "left after purge:"$'\n'"$left"
  [ -z "$(in_root dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -v not-installed)" ] || fail "still known to dpkg"
  echo "install, run, remove and purge: as expected"
  ;;

upgrade-inside)
  throwaway upgrade
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  in_root() { chroot "$root" "$@"; }
  # man-db's index, rebuilt at each step otherwise, is not what this checks.
  rm -f "$root/var/lib/man-db/auto-update"
  settings=/etc/korvane/updfetch.env
  old100=$(old_package 1.0.0) old110=$(old_package 1.1.0)
  cp "$old100" "$root/tmp/old-1.0.0.deb"
  cp "$old110" "$root/tmp/old-1.1.0.deb"
  cp "$(deb)" "$root/tmp/package.deb"
  version=$(dpkg-deb -f "$root/tmp/package.deb" Version)
  template=$work/upgrade-template
  dpkg-deb --fsys-tarfile "$(deb)" | tar -xOf - ./usr/share/korvane-tools/updfetch.env >"$template"
  # From each earlier version, with no one to answer. Edited: the
  # administrator's file stays as it was, owner and mode included (not the
  # 0600 root:root that the package gives a new one). Untouched: the
  # earlier template, which held no settings, gives way to this release's;
  # 1.0.0's is made anew, 1.1.0's keeps its owner and mode (here set apart
  # from a new file's).
  for from in 1.0.0 1.1.0; do
    for edited in yes no; do
      case=" from $from, edited $edited"
      log=$work/upgrade-$from-$edited.log
      in_root dpkg -i "/tmp/old-$from.deb" >"$log" 2>&1 || { cat "$log" >&2; fail "dpkg -i the $from stand-in"; }
      conffiles=$(in_root dpkg-query -W -f='${Conffiles}' "$package" | awk '{ print $1 }')
      case $from in
      1.0.0) [ "$conffiles" = "$settings" ] || fail "the 1.0.0 stand-in has no conffile $settings" ;;
      1.1.0) [ -z "$conffiles" ] && [ -f "$root$settings" ] || fail "the 1.1.0 stand-in made no settings, or has conffiles" ;;
      esac
      if [ "$edited" = yes ]; then
        printf '%s\n' UPDFETCH_USER=alice "UPDFETCH_PASSWORD='the password'" 'UPDFETCH_OPTIONS=-S -h download.example.com' \
          >>"$root$settings"
        in_root chown root:korvane "$settings"
        in_root chmod 0640 "$settings"
        cp -p "$root$settings" "$work/upgrade-settings"
        want="root:korvane 640"
      elif [ "$from" = 1.1.0 ]; then
        in_root chown root:korvane "$settings"
        in_root chmod 0640 "$settings"
        cp "$template" "$work/upgrade-settings"
        want="root:korvane 640"
      else
        cp "$template" "$work/upgrade-settings"
        want="root:root 600"
      fi
      in_root env DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/package.deb </dev/null >"$log" 2>&1 ||
        { cat "$log" >&2; fail "$case: the upgrade did not go through"; }
      [ "$(in_root dpkg-query -W -f='${Status} ${Version}' "$package")" = "install ok installed $version" ] ||
        fail "$case: after the upgrade: $(in_root dpkg-query -W -f='${Status} ${Version}' "$package")"
      if grep -i warn "$log"; then fail "$case: dpkg warned on the upgrade"; fi
      cmp "$work/upgrade-settings" "$root$settings" || fail "$case: the settings are not as expected after the upgrade"
      [ "$(in_root stat -c '%U:%G %a' "$settings")" = "$want" ] ||
        fail "$case: settings $(in_root stat -c '%U:%G %a' "$settings"), wanted $want"
      [ -z "$(in_root dpkg-query -W -f='${Conffiles}' "$package")" ] ||
        fail "$case: dpkg still tracks $(in_root dpkg-query -W -f='${Conffiles}' "$package")"
      verify=$(in_root dpkg --verify "$package" 2>&1) && [ -z "$verify" ] || fail "$case: dpkg --verify:"$'\n'"$verify"
      [ "$(ls -A "$root/etc/korvane")" = updfetch.env ] || fail "$case: left in /etc/korvane: $(ls -A "$root/etc/korvane")"
      in_root dpkg --purge "$package" >"$log.purge" 2>&1 || { cat "$log.purge" >&2; fail "$case: dpkg --purge"; }
      # (Not /usr/local, which the package shares with this system.)
      if grep -i 'warn.*/etc' "$log.purge"; then fail "$case: dpkg warned about /etc on the purge"; fi
      [ ! -e "$root/etc/korvane" ] || fail "$case: /etc/korvane left after purge: $(ls -A "$root/etc/korvane")"
    done
  done
  echo "upgrade from 1.0.0 and 1.1.0, edited settings or not: as expected"

  # The same upgrades on a system booted with systemd, whose timer may start
  # a run at any moment of them, and which reads the settings as the
  # service does.
  throwaway upgrade-booted
  cp "$old100" "$root/root/old-1.0.0.deb"
  cp "$old110" "$root/root/old-1.1.0.deb"
  cp "$(deb)" "$root/root/package.deb"
  servesample upgrade
  boot
  dropin=/run/systemd/system/korvane-update.service.d/korvane-tools-upgrade.conf
  # settled: waits, 30 s at most, for a run of the service to end.
  settled() {
    local _
    for _ in $(seq 300); do
      case $(inside systemctl is-active korvane-update.service) in activating | active | deactivating) ;; *) return 0 ;; esac
      sleep 0.1
    done
    fail "$case: the run does not end"
  }
  # unit: the service's state and result after a run.
  unit() {
    echo "$(inside systemctl is-failed korvane-update.service || true)" \
      "$(inside systemctl show -p Result -p ExecMainStatus korvane-update.service | xargs)"
  }
  # From 1.0.0, whose settings dpkg-maintscript-helper moves away from the
  # unpacking to the configuration: a run started then is skipped, both by
  # 1.0.0's unit, which systemd runs until it reloads, and by this one's,
  # which it runs after a reload by another package or a reboot (which
  # takes preinst's drop-in with it); configured, the settings are back
  # before anything restarts: the timer, restarted by the configuration,
  # starts the run that it missed at once. A run going on through the
  # upgrade ends as it would have. The slow list's file takes 10 s here.
  head -c 655360 /dev/urandom >"$work/served-upgrade/www/slow/big.bin"
  printf 'big.bin,655360\n' >"$work/served-upgrade/www/slow/filelist"
  touch -d '1 hour ago' "$work/served-upgrade/www/slow"/*
  for kind in edited untouched running; do
    case=" from 1.0.0 booted, $kind"
    log=$work/upgrade-booted-$kind.log
    inside dpkg -i /root/old-1.0.0.deb >"$log" 2>&1 || { cat "$log" >&2; fail "$case: dpkg -i the stand-in"; }
    case $kind in
    edited | running)
      list=""
      [ "$kind" = edited ] || list=" -l /slow"
      printf '%s\n' UPDFETCH_USER=korvane UPDFETCH_PASSWORD=s3cret "UPDFETCH_OPTIONS=\"-h 127.0.0.1 -p $nginx_port$list\"" \
        UPDFETCH_PLAIN_HTTP=yes >>"$root$settings"
      cp -p "$root$settings" "$work/upgrade-settings"
      kept=$settings.dpkg-backup
      ;;
    untouched)
      cp "$template" "$work/upgrade-settings"
      kept=$settings.dpkg-remove
      ;;
    esac
    # The timer enabled, as where the service is in use: it keeps the
    # service's unit loaded.
    inside systemctl enable --now korvane-update.timer >>"$log" 2>&1 || fail "$case: enable --now the timer"
    if [ "$kind" = running ]; then
      inside systemctl start --no-block korvane-update.service
      receiving || fail "$case: the slow run did not start"
      inside env DEBIAN_FRONTEND=noninteractive dpkg -i /root/package.deb </dev/null >"$log.configure" 2>&1 ||
        { cat "$log.configure" >&2; fail "$case: the upgrade did not go through"; }
      settled
      [ "$(unit)" = "inactive Result=success ExecMainStatus=0" ] ||
        fail "$case: the run going on through the upgrade: $(unit)"$'\n'"$(inside journalctl -q -u korvane-update --no-pager | tail -n 8)"
    else
      if [ "$kind" = edited ]; then
        inside systemctl start korvane-update.service || true
        [ "$(unit)" = "inactive Result=success ExecMainStatus=0" ] || fail "$case: a run by 1.0.0's unit: $(unit)"
      fi
      inside dpkg --unpack /root/package.deb >>"$log" 2>&1 || { cat "$log" >&2; fail "$case: dpkg --unpack"; }
      [ ! -e "$root$settings" ] && [ -e "$root$kept" ] || fail "$case: after the unpack, /etc/korvane holds $(ls -A "$root/etc/korvane")"
      [ "$(inside systemctl show -p NeedDaemonReload --value korvane-update.service)" = yes ] ||
        fail "$case: systemd runs the new unit already; 1.0.0's is not tried"
      for by in "1.0.0's unit" "this version's unit"; do
        if [ "$by" = "this version's unit" ]; then
          inside mv "$dropin" /root/dropin
          inside systemctl daemon-reload
        fi
        mark
        inside systemctl start korvane-update.service || fail "$case: a run by $by during the upgrade failed to start"
        [ "$(unit)" = "inactive Result=exec-condition ExecMainStatus=0" ] ||
          fail "$case: a run by $by during the upgrade: $(unit)"$'\n'"$(inside journalctl -q -u korvane-update --no-pager | tail -n 5)"
        one 'korvane-update: run skipped: an upgrade of korvane-tools holds /etc/korvane/updfetch.env until it is configured' \
          "$(own notice)" || fail "$case: no notice of the skipped run by $by"
      done
      inside mv /root/dropin "$dropin"
      # The timer's last run two hours back, as after a long upgrade: its
      # restart starts the run that it missed.
      inside touch -d '2 hours ago' /var/lib/systemd/timers/stamp-korvane-update.timer
      mark
      inside dpkg --configure "$package" >"$log.configure" 2>&1 || { cat "$log.configure" >&2; fail "$case: dpkg --configure"; }
      settled
      if [ "$kind" = edited ]; then
        [ "$(unit)" = "inactive Result=success ExecMainStatus=13" ] ||
          fail "$case: the run that the timer missed: $(unit)"$'\n'"$(inside journalctl -q -u korvane-update --no-pager | tail -n 8)"
        one '.*; status 13' "$(own warning)" || fail "$case: the timer started no run when restarted"
      fi
    fi
    if grep -i warn "$log.configure"; then fail "$case: the configuration warned"; fi
    cmp "$work/upgrade-settings" "$root$settings" || fail "$case: the settings are not as expected after the upgrade"
    inside test ! -e "$dropin" || fail "$case: preinst's drop-in is left after the configuration"
    [ "$(inside systemctl show -p NeedDaemonReload --value korvane-update.service)" = no ] || fail "$case: systemd not reloaded"
    if [ "$kind" = edited ]; then
      inside systemctl start korvane-update.service || true
      [ "$(unit)" = "inactive Result=success ExecMainStatus=13" ] || fail "$case: a run after the upgrade: $(unit)"
    fi
    inside systemctl disable --now korvane-update.timer >>"$log" 2>&1
    inside dpkg --purge "$package" >>"$log" 2>&1 || { cat "$log" >&2; fail "$case: dpkg --purge"; }
  done
  echo "runs during an upgrade from 1.0.0: skipped, or restarted with the settings in place"

  # From 1.1.0 with plain http that its unit ran: the upgrade says that the
  # service will refuse it, NEWS.Debian says why, and the next run fails
  # as both said.
  case=" from 1.1.0 with plain http"
  log=$work/upgrade-booted-plain.log
  inside dpkg -i /root/old-1.1.0.deb >"$log" 2>&1 || { cat "$log" >&2; fail "$case: dpkg -i the stand-in"; }
  printf '%s\n' UPDFETCH_USER=korvane UPDFETCH_PASSWORD=s3cret "UPDFETCH_OPTIONS=-h 127.0.0.1 -p $nginx_port" >"$root$settings"
  cp -p "$root$settings" "$work/upgrade-settings"
  inside systemctl start korvane-update.service || true
  [ "$(unit)" = "inactive Result=success ExecMainStatus=0" ] || fail "$case: a run by 1.1.0's unit: $(unit)"
  inside env DEBIAN_FRONTEND=noninteractive dpkg -i /root/package.deb </dev/null >"$log" 2>&1 ||
    { cat "$log" >&2; fail "$case: the upgrade did not go through"; }
  warning=$(grep -A 2 -x 'Warning: korvane-update.service will refuse to run with the present settings:' "$log") ||
    fail "$case: the upgrade did not warn"
  grep -qx '  no -S in UPDFETCH_OPTIONS in /etc/korvane/updfetch.env: the password would go to 127.0.0.1 over plain http; .*UPDFETCH_PLAIN_HTTP=yes.*' \
    <<<"$warning" || fail "$case: the warning does not say why:"$'\n'"$warning"
  if grep -F s3cret "$log"; then fail "$case: the password is in the upgrade's output"; fi
  cmp "$work/upgrade-settings" "$root$settings" || fail "$case: the upgrade changed the settings"
  # What apt-listchanges shows before the upgrade: the package's
  # NEWS.Debian, with an entry newer than the installed version.
  news=$(inside zcat /usr/share/doc/korvane-tools/NEWS.Debian.gz) || fail "$case: no NEWS.Debian"
  [ "$(dpkg-parsechangelog -l - -S Version <<<"$news")" = "$version" ] || fail "$case: NEWS.Debian is not about $version"
  grep -q 'UPDFETCH_PLAIN_HTTP=yes' <<<"$news" || fail "$case: NEWS.Debian says nothing of plain http"
  mark
  inside systemctl start korvane-update.service 2>/dev/null && fail "$case: the run after the upgrade started"
  [ "$(unit)" = "failed Result=exit-code ExecMainStatus=0" ] || fail "$case: a run after the upgrade: $(unit)"
  one 'korvane-update: no -S in UPDFETCH_OPTIONS in /etc/korvane/updfetch.env: .*' "$(own err)" ||
    fail "$case: the run after the upgrade did not say why it failed"
  echo "upgrade from 1.1.0 with plain http: said, and as said"
  ;;

service-inside)
  # The throwaway system booted with systemd in a container that shares this
  # machine's network: the units run as an administrator would run them.
  throwaway service
  cp "$(deb)" "$root/root/package.deb"
  # The password that the settings template shows how to write, as it
  # reaches the server: what systemd reads from the settings must be it.
  password='it'"'"'s "q" \ $HOME `x`'
  # Beside the sample server, with its tree and credentials: one over
  # https, whose certificate the throwaway system trusts, and one over
  # plain http; each logs the requests it is sent.
  served=$work/served-service
  tls_port=$(freeport) plain_port=$(freeport)
  [ "$tls_port" != "$plain_port" ] || fail "the same port drawn twice"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null ||
    fail "openssl made no certificate"
  cat "$work/tls.crt" >>"$root/etc/ssl/certs/ca-certificates.crt"
  servesample service "$password" "
    server {
      listen 127.0.0.1:$tls_port ssl;
      ssl_certificate $work/tls.crt;
      ssl_certificate_key $work/tls.key;
      root $served/www;
      auth_basic downloads;
      auth_basic_user_file $served/htpasswd;
      access_log $served/tls-access.log;
    }
    server {
      listen 127.0.0.1:$plain_port;
      root $served/www;
      auth_basic downloads;
      auth_basic_user_file $served/htpasswd;
      access_log $served/plain-access.log;
    }"
  log=$work/service.log
  boot

  inside dpkg -i /root/package.deb >"$log" 2>&1 || { cat "$log" >&2; fail "dpkg -i"; }
  for unit in korvane-update.service korvane-update.timer; do
    active=$(inside systemctl is-active "$unit" || true)
    [ "$active" = inactive ] || fail "$unit is $active after install"
  done
  [ "$(inside systemctl is-enabled korvane-update.timer || true)" = disabled ] || fail "the timer is enabled after install"
  [ -z "$(inside journalctl -q -u korvane-update --no-pager)" ] || fail "the service ran at install"

  # Where an administrator looks: the unit's documentation.
  inside env MANPAGER=cat systemctl help korvane-update.service 2>/dev/null | grep -q "updfetch" ||
    fail "systemctl help finds no manual page"
  [ "$(inside systemctl show -p Nice -p IOSchedulingClass korvane-update.service | xargs)" = "Nice=19 IOSchedulingClass=2" ] ||
    fail "not run as background work: $(inside systemctl show -p Nice -p IOSchedulingClass korvane-update.service | xargs)"

  # No credentials yet: the unit fails, and the journal says at err what to
  # set.
  mark
  inside systemctl start korvane-update.service >/dev/null 2>&1 && fail "the service started without credentials"
  [ "$(inside systemctl is-failed korvane-update.service || true)" = failed ] || fail "no credentials, yet the unit did not fail"
  one 'korvane-update: set UPDFETCH_USER and UPDFETCH_PASSWORD in /etc/korvane/updfetch.env' "$(own err)" ||
    fail "no err line that says what to set:"$'\n'"$(inside journalctl -q -u korvane-update --no-pager)"

  # The timer as the README enables it; while it refers to the service,
  # systemd keeps the service's last exit status to show.
  inside systemctl enable --now korvane-update.timer >>"$log" 2>&1 || fail "enable --now the timer"
  [ "$(inside systemctl is-active korvane-update.timer)" = active ] || fail "the timer is not active"

  # The template's settings, with its example password and its example
  # options uncommented, read alike by systemd and by a shell.
  template=$root/usr/share/korvane-tools/updfetch.env
  passwordline=$(sed -n 's/^#   \(UPDFETCH_PASSWORD=".*"\)$/\1/p' "$template")
  [ -n "$passwordline" ] || fail "the template shows no quoted password"
  { sed 's/^#\(UPDFETCH_[A-Z_]*=\)/\1/' "$template"; echo "$passwordline"; } >"$root/root/template.env"
  bysystemd=$(inside systemd-run --wait --pipe -q -p EnvironmentFile=/root/template.env env | grep '^UPDFETCH_' | sort)
  byshell=$(inside env -i sh -c 'set -a; . /root/template.env; env' | grep '^UPDFETCH_' | sort)
  [ "$bysystemd" = "$byshell" ] || fail "systemd and sh read the template apart:"$'\n'"$bysystemd"$'\n'"--"$'\n'"$byshell"
  grep -qxF "UPDFETCH_PASSWORD=$password" <<<"$bysystemd" || fail "the template's password reads as another:"$'\n'"$bysystemd"

  # Runs as the timer starts them, sandbox and all, one a row: the settings
  # (password line, UPDFETCH_OPTIONS, UPDFETCH_PLAIN_HTTP), then the unit's
  # state and result, and the run's own lines in the journal at err,
  # warning and info. Only what fetched and "nothing new" leave the unit
  # unfailed.
  row() {
    local name=$1 passwordline=$2 options=$3 plainhttp=$4 want=$5
    printf '%s\n' 'UPDFETCH_USER="korvane"' "$passwordline" "UPDFETCH_OPTIONS=\"$options\"" \
      ${plainhttp:+"UPDFETCH_PLAIN_HTTP=$plainhttp"} >"$root/etc/korvane/updfetch.env"
    inside systemctl reset-failed korvane-update.service 2>/dev/null || true
    mark
    inside systemctl start korvane-update.service 2>/dev/null || true
    local got
    got="$(inside systemctl is-failed korvane-update.service || true) $(inside systemctl show -p Result -p ExecMainStatus korvane-update.service | xargs)"
    # journald reads a service's standard error on its own time: the run's
    # lines are waited for, a moment at most.
    for _ in $(seq 30); do
      err=$(own err) warning=$(own warning) info=$(own info)
      [ -z "$err$warning$info" ] || break
      sleep 0.1
    done
    [ "$got" = "$want" ] || fail "$name: $got, wanted $want"$'\n'"$err$warning$info"
  }

  https="-S -h 127.0.0.1 -p $tls_port"
  row "fetched over https" "$passwordline" "$https" "" "inactive Result=success ExecMainStatus=0"
  one 'list fetched; 1 files fetched, 0 current; status 0' "$info" && [ -z "$err$warning" ] || fail "fetched: $info$err$warning"
  [ "$(inside stat -c '%U %a' "/var/lib/korvane/download/release notes.txt")" = "korvane 600" ] || fail "fetched file"
  row "unchanged" "$passwordline" "$https" "" "inactive Result=success ExecMainStatus=13"
  one 'list unchanged (304); status 13' "$info" && [ -z "$err$warning" ] || fail "unchanged: $info$err$warning"
  row "refused password" 'UPDFETCH_PASSWORD="wrong-password"' "$https" "" "failed Result=exit-code ExecMainStatus=14"
  one 'filelist: server answered 401 "Unauthorized"; status 14' "$err" && [ -z "$warning$info" ] || fail "refused: $err$warning$info"
  row "unknown host" "$passwordline" "-S -h no-such-host.invalid" "" "failed Result=exit-code ExecMainStatus=14"
  one 'filelist: .*no-such-host\.invalid.*; status 14' "$err" && [ -z "$warning$info" ] || fail "unknown host: $err$warning$info"
  # Settings that the check refuses: updfetch never starts (no line of its
  # own, no exit status), so no request is sent.
  row "no server" "$passwordline" "-S" "" "failed Result=exit-code ExecMainStatus=0"
  one 'korvane-update: no download server in /etc/korvane/updfetch.env: add -h and its name to UPDFETCH_OPTIONS' "$err" &&
    [ -z "$warning$info" ] || fail "no server: $err$warning$info"
  # Words that the service gives itself, or that updfetch would not take:
  # refused before updfetch starts, and the refusal quotes none of them.
  row "-L in the options" "$passwordline" "$https -L 13" "" "failed Result=exit-code ExecMainStatus=0"
  one 'korvane-update: -L in UPDFETCH_OPTIONS in /etc/korvane/updfetch.env: .*' "$err" &&
    [ -z "$warning$info" ] || fail "-L in the options: $err$warning$info"
  row "options updfetch does not take" "$passwordline" "$https --proxy=http://carol:Pr0xyS3cret@proxy" "" \
    "failed Result=exit-code ExecMainStatus=0"
  one 'korvane-update: UPDFETCH_OPTIONS in /etc/korvane/updfetch.env is no command line that updfetch takes.*' "$err" &&
    [ -z "$warning$info" ] || fail "options updfetch does not take: $err$warning$info"
  # A proxy's credentials in -b's text would stand on updfetch's command
  # line for the whole run: refused, with a scheme or without, and named
  # nowhere (the journal is searched below).
  for proxy in http://carol:Pr0xyS3cret@127.0.0.1 carol:Pr0xyS3cret@127.0.0.1; do
    row "credentials in -b $proxy" "$passwordline" "$https -b $proxy -c 3128" "" "failed Result=exit-code ExecMainStatus=0"
    one 'korvane-update: -b in UPDFETCH_OPTIONS in /etc/korvane/updfetch.env holds credentials, .* -d .* UPDFETCH_PROXY_PASSWORD' \
      "$err" && [ -z "$warning$info" ] || fail "credentials in -b $proxy: $err$warning$info"
  done
  http="-h 127.0.0.1 -p $plain_port"
  row "plain http, not asked for" "$passwordline" "$http" "" "failed Result=exit-code ExecMainStatus=0"
  one 'korvane-update: no -S in UPDFETCH_OPTIONS in /etc/korvane/updfetch.env: .*plain http.*UPDFETCH_PLAIN_HTTP=yes.*' "$err" &&
    [ -z "$warning$info" ] || fail "plain http: $err$warning$info"
  [ ! -s "$served/plain-access.log" ] || fail "plain http not asked for, yet requested:"$'\n'"$(cat "$served/plain-access.log")"
  # The same, asked for: the run goes ahead, and its line says at warning
  # that the credentials went in clear.
  row "plain http, asked for" "$passwordline" "$http" yes "inactive Result=success ExecMainStatus=13"
  one '.*credentials sent over plain http.*; status 13' "$warning" && [ -z "$err$info" ] || fail "plain http asked for: $warning$err$info"
  [ -s "$served/plain-access.log" ] || fail "plain http asked for, yet nothing requested"

  # Captured first, then searched: a search that stops reading early must
  # not make a failed journalctl look like a clean journal.
  journal=$(inside journalctl --no-pager -o verbose)
  if grep -qF -e "$password" -e wrong-password -e Pr0xyS3cret <<<"$journal"; then fail "a password is in the journal"; fi

  # Stopped during a run, as systemctl stop or the package's removal does:
  # the run ends by SIGTERM, keeps what is whole, leaves nothing else, says
  # so at notice, and fails nothing. The body being written has no name: it
  # is found among the run's open files.
  printf '%s\n' 'UPDFETCH_USER="korvane"' "$passwordline" "UPDFETCH_OPTIONS=\"$https -l /slow\"" >"$root/etc/korvane/updfetch.env"
  inside systemctl reset-failed korvane-update.service 2>/dev/null || true
  rm "$root/var/lib/korvane/download/filelist" # the other list's, which the slow one is not newer than
  before=$(ls "$root/var/lib/korvane/download")
  mark
  inside systemctl start --no-block korvane-update.service
  receiving || fail "the slow run did not start"
  inside systemctl stop korvane-update.service
  result=$(inside systemctl show -p Result -p ExecMainCode -p ExecMainStatus korvane-update.service | tr '\n' ' ')
  # ExecMainCode 2: killed by the signal of ExecMainStatus, 15.
  [ "$result" = "Result=success ExecMainCode=2 ExecMainStatus=15 " ] || fail "stopped run: $result"
  [ "$(inside systemctl is-failed korvane-update.service || true)" = inactive ] || fail "the stop failed the unit"
  [ "$(ls "$root/var/lib/korvane/download")" = "$before" ] || fail "the stop left files:"$'\n'"$(ls "$root/var/lib/korvane/download")"
  one 'stopped by SIGTERM during "big.bin"; 0 files fetched, the list not yet in place' "$(own notice)" ||
    fail "no notice line for the stop:"$'\n'"$(inside journalctl -q -u korvane-update --no-pager)"

  # A run as a whole ends within the service's bound (30 minutes; 3 s
  # here, by a drop-in): systemd stops it by SIGTERM, the run keeps what is
  # whole and says so as a stop does, and the unit fails, with result
  # "timeout".
  [ "$(inside systemctl show -p TimeoutStartUSec --value korvane-update.service)" = 30min ] ||
    fail "the service's bound: $(inside systemctl show -p TimeoutStartUSec korvane-update.service)"
  mkdir -p "$root/etc/systemd/system/korvane-update.service.d"
  printf '%s\n' '[Service]' 'TimeoutStartSec=3s' >"$root/etc/systemd/system/korvane-update.service.d/bound.conf"
  inside systemctl daemon-reload
  mark
  inside systemctl start korvane-update.service 2>/dev/null && fail "a run past the bound started well"
  result=$(inside systemctl show -p Result -p ExecMainCode -p ExecMainStatus korvane-update.service | xargs)
  [ "$result" = "Result=timeout ExecMainCode=2 ExecMainStatus=15" ] || fail "a run past the bound: $result"
  [ "$(inside systemctl is-failed korvane-update.service || true)" = failed ] || fail "a run past the bound did not fail the unit"
  [ "$(ls "$root/var/lib/korvane/download")" = "$before" ] || fail "the bound left files:"$'\n'"$(ls "$root/var/lib/korvane/download")"
  one 'stopped by SIGTERM during "big.bin"; 0 files fetched, the list not yet in place' "$(own notice)" ||
    fail "no notice line for the run past the bound:"$'\n'"$(inside journalctl -q -u korvane-update --no-pager)"
  inside journalctl -q -u korvane-update --since "@$since" -o cat --no-pager | grep -qx '.*start operation timed out\. Terminating\.' ||
    fail "systemd did not say that the run timed out"
  rm -r "$root/etc/systemd/system/korvane-update.service.d"
  inside systemctl daemon-reload
  inside systemctl reset-failed korvane-update.service

  # Settings gone, with no upgrade under way: the run fails and says so.
  mv "$root/etc/korvane/updfetch.env" "$work/service-settings"
  mark
  inside systemctl start korvane-update.service 2>/dev/null && fail "the service started without its settings"
  [ "$(inside systemctl is-failed korvane-update.service || true)" = failed ] || fail "no settings, yet the unit did not fail"
  one 'korvane-update: /etc/korvane/updfetch.env is missing: .*' "$(own err)" || fail "no err line for the missing settings"
  mv "$work/service-settings" "$root/etc/korvane/updfetch.env"
  inside systemctl reset-failed korvane-update.service

  # The manual's cron example, as Debian's cron reads and runs it: the
  # entry as written, which cron loads without a complaint, and a copy due
  # every minute whose sleep returns at once (one first in the copy's PATH
  # notes its argument); the script, with this server in place of the
  # example's, and the password file owned by korvane, as it says.
  page=$(LC_ALL=C MANWIDTH=200 man -l "$src/man/updfetch.1" 2>/dev/null | col -bx)
  # example FIRST: the block of the page's text that opens with the line
  # FIRST, to the next empty line, as it would be copied.
  example() {
    awk -v first="$1" '
      !copying { line = $0; sub(/^ +/, "", line); if (line == first) { copying = 1; indent = length($0) - length(line) } }
      copying { if ($0 == "") exit; print substr($0, indent + 1) }' <<<"$page"
  }
  crontab=$(example '# /etc/cron.d/korvane-update')
  script=$(example '#!/bin/sh')
  entry=$(grep -v '^#' <<<"$crontab" || true)
  [ -n "$entry" ] && [ "$(wc -l <<<"$entry")" = 1 ] || fail "the cron example is not one entry on one line:"$'\n'"$crontab"
  read -r minute hour day month weekday user command <<<"$entry"
  [ "$minute $hour $day $month $weekday $user" = "0 * * * * korvane" ] || fail "the cron example's fields: $entry"
  scriptpath=$(sed -n 's|^# \(/[^ ]*\)$|\1|p' <<<"$script" | head -n 1)
  passwordfile=$(grep -o '/etc/korvane/[a-z.]*' <<<"$script" | head -n 1)
  [ -n "$scriptpath" ] && [ -n "$passwordfile" ] && grep -qF "$scriptpath" <<<"$command" ||
    fail "the cron example's script:"$'\n'"$script"
  here=$(sed "s/-U alice /-U korvane /; s/-h download\.example\.com /-h 127.0.0.1 -p $tls_port /" <<<"$script")
  grep -q -- "-U korvane -S -h 127.0.0.1 -p $tls_port -L 14\$" <<<"$here" || fail "the cron example's updfetch:"$'\n'"$script"
  printf '%s\n' "$here" >"$root$scriptpath"
  chmod 0755 "$root$scriptpath"
  printf '%s' "$password" >"$root$passwordfile"
  inside chown korvane: "$passwordfile"
  inside chmod 0600 "$passwordfile"
  printf '%s\n' "$crontab" >"$root/etc/cron.d/korvane-update"
  mkdir -p "$root/usr/local/lib/korvane-cron-test"
  printf '%s\n' '#!/bin/sh' 'echo "$@" >/tmp/korvane-cron-sleep' >"$root/usr/local/lib/korvane-cron-test/sleep"
  chmod 0755 "$root/usr/local/lib/korvane-cron-test/sleep"
  printf '%s\n' 'PATH=/usr/local/lib/korvane-cron-test:/usr/bin:/bin' "* * * * * $user $command" >"$root/etc/cron.d/korvane-update-now"
  since=$(inside date +%s.%N)
  inside systemctl start cron.service
  ran=""
  for _ in $(seq 75); do
    ran=$(inside journalctl -q -t updfetch --since "@$since" -o cat --no-pager)
    [ -z "$ran" ] || break
    sleep 1
  done
  cronlog=$(inside journalctl -q -u cron --since "@$since" -o cat --no-pager)
  if grep -i error <<<"$cronlog"; then fail "cron refused the example"; fi
  one '.*; status \(0\|13\)' "$ran" || fail "the cron example's run: $ran"$'\n'"$cronlog"
  delay=$(inside cat /tmp/korvane-cron-sleep)
  [ "$delay" -ge 0 ] && [ "$delay" -le 2699 ] || fail "the cron example slept $delay s"
  inside systemctl stop cron.service

  exposure=$(inside systemd-analyze security korvane-update.service --no-pager | tail -n 1)
  echo "$exposure"
  awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\.[0-9]+$/) { level = $i } } END { exit !(level != "" && level <= 2.0) }' \
    <<<"$exposure" || fail "exposure above 2.0: $exposure"
  echo "the service and the timer, as installed: as expected"
  ;;

fleet-inside)
  # Machines cloned from one image with the package installed and the
  # timer enabled, the image made as README.Debian says: each clone draws
  # its own moment of the hour. Emptying /etc/machine-id alone is not
  # enough where /var/lib/dbus/machine-id is a copy of the ID (as the dbus
  # package leaves it on many systems): systemd takes the ID from there.
  throwaway fleet-image
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  log=$work/fleet.log
  cp "$(deb)" "$root/tmp/package.deb"
  chroot "$root" dpkg -i /tmp/package.deb >"$log" 2>&1 || { cat "$log" >&2; fail "dpkg -i"; }
  chroot "$root" systemctl enable korvane-update.timer >>"$log" 2>&1 || { cat "$log" >&2; fail "enable the timer"; }
  rm -f "$root/var/lib/dbus/machine-id"
  mkdir -p "$root/var/lib/dbus"
  cp "$root/etc/machine-id" "$root/var/lib/dbus/machine-id"
  imageid=$(cat "$root/etc/machine-id")
  umount -R "$root"
  image=$scratch/upper
  # clone NAME PATH...: a machine made from the image with each PATH
  # emptied (a file) or removed (a link), booted; prints its machine ID and
  # its timer's delay past the hour, in seconds.
  clone() {
    local name=$1 path next
    shift
    scratch=$work/throwaway-fleet-$name
    root=$scratch/root
    mkdir -p "$scratch"
    mount -t tmpfs tmpfs "$scratch"
    mkdir "$scratch/upper" "$scratch/work" "$root"
    mount -t overlay overlay -o "lowerdir=$image:/,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
    for path in "$@"; do
      case $path in
      /etc/machine-id) truncate -s 0 "$root$path" ;;
      *) rm "$root$path" ;;
      esac
    done
    boot
    next=$(inside systemctl show -p NextElapseUSecRealtime --value korvane-update.timer)
    [ -n "$next" ] || fail "clone $name: the timer is not waiting"
    echo "$(inside cat /etc/machine-id) $(($(date -d "$next" +%s) % 3600))"
    poweroff
  }
  drawn=$(clone a /etc/machine-id)
  read -r id _ <<<"$drawn"
  [ "$id" = "$imageid" ] || fail "emptying /etc/machine-id alone gave a clone its own ID: the dbus copy is not tried"
  drawn=$(clone b /etc/machine-id /var/lib/dbus/machine-id)
  read -r id1 delay1 <<<"$drawn"
  drawn=$(clone c /etc/machine-id /var/lib/dbus/machine-id)
  read -r id2 delay2 <<<"$drawn"
  echo "clones: $id1 at $delay1 s past the hour, $id2 at $delay2 s"
  [ "$id1" != "$imageid" ] && [ "$id2" != "$imageid" ] && [ "$id1" != "$id2" ] || fail "the clones share a machine ID"
  [ "$delay1" != "$delay2" ] || fail "the clones start their runs at the same moment of the hour"
  echo "machines cloned from one image: a moment of the hour each"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
