# shellcheck shell=bash disable=SC2034,SC2154 # sets and reads the variables of the script that sources it
# What the benchmark scripts share, sourced by them: getting the tools and a Release build, a private
# network namespace, a work folder and the ending of every process started, waiting for a log line,
# and the local nginx.

# The calling script's arguments: none runs it, -h or --help prints its header comment (lines 2
# to $1) and exits, anything else is a usage error.
bench_args() {
  local last=$1
  shift
  case "${1:-}" in
    "") ;;
    -h | --help)
      sed -n "2,${last}p" "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "usage: scripts/$(basename "$0")" >&2
      exit 2
      ;;
  esac
}

# Outside the namespace: installs the commands named (by their Debian package: command:package)
# that are missing, builds Release in $build unless RAVESK_BENCH_BUILD names a build to use as it
# is, and runs the calling script again inside a network namespace of its own. The agent listens
# on a fixed loopback address: the namespace keeps it (and all the traffic) apart from anything else
# on this machine.
bench_enter() {
  local missing=() tool
  for tool in "$@"; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=()
    [ "$(id -u)" = 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  fi
  if [ -z "${RAVESK_BENCH_BUILD:-}" ]; then
    bash "$root/scripts/install-deps.sh"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DRAVESK_BENCH=OFF >/dev/null
    cmake --build "$build" --target ravesk-dorl ravesk-dorl-devserver >/dev/null
  fi
  local ns=(unshare -n)
  [ "$(id -u)" = 0 ] || ns=(unshare -rn)
  exec "${ns[@]}" env RAVESK_BENCH_INSIDE=1 RAVESK_BENCH_BUILD="$build" bash "$0"
}

# Inside the namespace: loopback up, the executables ($cli, $devserver), a work folder ($work, named
# after $1) holding the configuration, and every process in $pids and $agent ended at exit.
bench_inside() {
  ip link set lo up
  cli="$build/src/cli/ravesk-dorl"
  devserver="$build/devserver/ravesk-dorl-devserver"
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  export RAVESK_CONFIG_PATH="$work/config.json"
  pids=()
  agent=""
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  set +e
  for pid in "${pids[@]}" $agent; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  for _ in $(seq 50); do
    [ -n "$agent" ] && kill -0 "$agent" 2>/dev/null || break
    sleep 0.1
  done
  rm -rf "$work"
}

# Waits up to 10 s for a line matching $2 in file $1 and prints it.
wait_line() {
  for _ in $(seq 100); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}

# Starts nginx on 127.0.0.1:$1 serving $work/www, with the http directives of standard input added.
bench_nginx() {
  mkdir -p "$work/www" "$work/nginx"
  {
    cat <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
CONF
    sed 's/^/  /'
    cat <<CONF
  server {
    listen 127.0.0.1:$1;
    root $work/www;
  }
}
CONF
  } >"$work/nginx/nginx.conf"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/error.log" &
  pids+=($!)
}
