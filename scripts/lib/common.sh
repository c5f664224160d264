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
  local dir=$1 user=$2 password=$3 directives=${4:-} candidate nginx
  nginx_port=""
  for candidate in $(shuf -i 20000-60999 -n 50); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then nginx_port=$candidate; break; fi
  done
  [ -n "$nginx_port" ] || { echo "no free loopback port found" >&2; return 1; }
  printf '%s:{PLAIN}%s\n' "$user" "$password" > "$dir/htpasswd"
  {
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
  } > "$dir/nginx.conf"
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  "$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$dir/error.log" >&2 2>/dev/null
  return 1
}

stop_local_nginx() {
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
