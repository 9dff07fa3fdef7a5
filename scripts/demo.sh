#!/usr/bin/env bash
# One-command quick start: builds the tool, starts the development tunnel service and a sample web
# page on this machine's loopback, publishes the page through a tunnel, fetches it through its
# public URL, lists and stops the tunnel, and ends every process it started.
#
#   scripts/demo.sh          run the whole demo and exit
#   scripts/demo.sh --keep   leave the tunnel up and print the URL to open, until Ctrl-C
#
# It never touches your own configuration: everything lives in a temporary folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
keep=0
case "${1:-}" in
  "") ;;
  --keep) keep=1 ;;
  -h | --help)
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "usage: scripts/demo.sh [--keep]" >&2
    exit 2
    ;;
esac

say() { printf '\n==> %s\n' "$*"; }

# The agent listens on a fixed address; another agent there would serve the demo's tunnel instead.
if (exec 3<>/dev/tcp/127.0.0.1/4317) 2>/dev/null; then
  echo "127.0.0.1:4317 is already in use (a ravesk-dorl agent, or another program)." >&2
  echo "Stop it first; the demo has changed nothing." >&2
  exit 1
fi

say "Installing build dependencies (Debian packages)"
bash "$root/scripts/install-deps.sh" --build-only

say "Building (Release)"
build="$root/build-release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DRAVESK_BENCH=OFF >/dev/null
cmake --build "$build" --target ravesk-dorl ravesk-dorl-devserver
cli="$build/src/cli/ravesk-dorl"
devserver="$build/devserver/ravesk-dorl-devserver"

work=$(mktemp -d "${TMPDIR:-/tmp}/ravesk-demo.XXXXXX")
export RAVESK_CONFIG_PATH="$work/config.json"
pids=()

cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  # Without its server the agent ends by itself; wait until its address is free again.
  for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/4317) 2>/dev/null || break
    sleep 0.1
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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

say "Starting the development tunnel service"
"$devserver" --listen 127.0.0.1:0 >"$work/devserver.log" 2>&1 &
pids+=($!)
wait_line "$work/devserver.log" '^listening on ' >/dev/null
init_line=$(wait_line "$work/devserver.log" '^ravesk-dorl init ')
echo "$init_line" | sed -E 's/[0-9a-f]{64}$/<token>/'

say "Starting a sample web page"
mkdir -p "$work/site"
cat >"$work/site/index.html" <<'HTML'
<!doctype html>
<html><head><title>Hello from ravesk-dorl</title></head>
<body><h1>It works</h1><p>This page is served on your machine and reached through a tunnel.</p></body></html>
HTML
(cd "$work/site" && exec python3 -u -m http.server 0 --bind 127.0.0.1) >"$work/site.log" 2>&1 &
pids+=($!)
site_port=$(wait_line "$work/site.log" 'port [0-9]+' | sed -E 's/.*port ([0-9]+).*/\1/')
echo "local page: http://127.0.0.1:$site_port/"

say "ravesk-dorl init ..."
read -r -a init_args <<<"${init_line#ravesk-dorl }"
"$cli" "${init_args[@]}"

say "ravesk-dorl expose $site_port"
url=$("$cli" expose "$site_port")
echo "$url"

say "Fetching $url"
host=${url#http://}
host=${host%%/*}
port=${host##*:}
curl -sS --fail-with-body --resolve "${host%:*}:$port:127.0.0.1" "$url"

say "ravesk-dorl ls"
"$cli" ls

if [ "$keep" = 1 ]; then
  say "The tunnel stays up. Open $url in a browser (names under .localhost reach this machine); Ctrl-C ends the demo."
  while true; do sleep 3600; done
fi

say "ravesk-dorl stop $url"
"$cli" stop "$url"
"$cli" ls
echo "(no tunnels left)"

say "Done: every process the demo started is being stopped."
