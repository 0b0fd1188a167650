# common.sh: what the shell benchmarks share. Sourced, not run; the caller sets BIN, PORT and
# NGINX_PORT first.
#
#   bench_require TOOL...           end with a message when a tool is missing
#   bench_workdir                   make $work (readable by nginx's workers) and the clean-up
#   bench_start_quaverdeck          quaverdeck with an empty library in $work/qd; sets qd_pid
#   bench_start_nginx ROOT TYPE WORKERS CONNECTIONS [DIRECTIVES]
#                                   nginx serving ROOT on NGINX_PORT, access log off; sets
#                                   nginx_pid
#   bench_wait_up URL [CURL-ARGS]   wait until URL answers (at most 10 s)
#   rss, threads                    quaverdeck's VmRSS (kB) and thread count
#   ratio A B                       A as a percentage of B

bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
      echo "missing: $tool (apt-get install $tool)" >&2
      exit 1
    }
  done
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
}

bench_workdir() {
  work=$(mktemp -d)
  # nginx workers drop to an unprivileged user when started as root; they must read the files.
  chmod 755 "$work"
  qd_pid=""
  nginx_pid=""
  sampler_pid=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null || true
  [ -n "$qd_pid" ] && kill "$qd_pid" 2>/dev/null && wait "$qd_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}

bench_start_quaverdeck() {
  mkdir -p "$work/qd"
  cat >"$work/qd/config.toml" <<CONF
listen_address = "127.0.0.1:$PORT"
database_path = "$work/qd/data/library.db"
CONF
  (cd "$work/qd" && exec "$BIN" -config "$work/qd/config.toml" >"$work/qd/out.log" 2>&1) &
  qd_pid=$!
}

bench_start_nginx() {
  mkdir -p "$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $3;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $4; }
http {
  access_log off;
  ${5:-}
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $1;
    default_type $2;
  }
}
CONF
  "$NGINX" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
}

bench_wait_up() {
  local url=$1
  shift
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$@" "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "not answering: $url" >&2
  cat "$work/nginx/error.log" "$work/qd/out.log" >&2 || true
  exit 1
}

rss() { awk '/^VmRSS/ {print $2}' "/proc/$qd_pid/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$qd_pid/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f %%", 100 * a / b }'; }
