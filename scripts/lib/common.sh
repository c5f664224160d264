# Shell functions shared by scripts/test, scripts/demo and bench/run.

# install_missing PACKAGE...: installs with apt-get the Debian packages that
# are not installed yet (as root, or through sudo).
install_missing() {
  local missing=() p sudo=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "Installing ${missing[*]} ..."
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# start_local_nginx DIR USER PASSWORD [DIRECTIVES]: serves DIR/www with Basic
# credentials on a free loopback port, nginx in the foreground as a child of
# this shell, with DIRECTIVES added to its http block. Sets nginx_port and
# nginx_pid; stop_local_nginx stops it by that PID.
start_local_nginx() {
  local dir=$1 user=$2 password=$3 directives=${4:-} candidate nginx attempt
  printf '%s:{PLAIN}%s\n' "$user" "$password" > "$dir/htpasswd"
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  # Ports below the kernel's ephemeral range, which connections take their
  # own ports from. A port seen free may still be taken by another test's
  # server before this one binds it, and a probe would then find that
  # server listening: only the pid file, which nginx writes once its
  # sockets are bound, says that the port is this nginx's.
  for attempt in 1 2 3 4 5; do
    nginx_port=""
    for candidate in $(shuf -i 20000-32767 -n 50); do
      if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then nginx_port=$candidate; break; fi
    done
    [ -n "$nginx_port" ] || { echo "no free loopback port found" >&2; return 1; }
    rm -f "$dir/nginx.pid"
    local_nginx_conf "$dir" "$directives" > "$dir/nginx.conf"
    "$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;' &
    nginx_pid=$!
    for _ in $(seq 100); do
      [ "$(cat "$dir/nginx.pid" 2>/dev/null)" = "$nginx_pid" ] && return 0
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_local_nginx
  done
  echo "nginx did not start:" >&2
  cat "$dir/error.log" >&2 2>/dev/null
  return 1
}

# local_nginx_conf DIR DIRECTIVES: start_local_nginx's configuration, for
# nginx_port.
local_nginx_conf() {
  local dir=$1 directives=$2
  # The served tree lies in a private temporary directory.
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  cat <<CONF
worker_processes 1;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  default_type application/octet-stream;
  # The updater asks If-Modified-Since its copy's write time: a file not
  # newer than that is "not modified".
  if_modified_since before;
  $directives
  server {
    listen 127.0.0.1:$nginx_port;
    root $dir/www;
    auth_basic "downloads";
    auth_basic_user_file $dir/htpasswd;
  }
}
CONF
}

stop_local_nginx() {
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null || true # it may have ended already
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
