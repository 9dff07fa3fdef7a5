#!/usr/bin/env bash
# The agent's instructions per small relay, counted by callgrind: steadier than CPU time on a busy
# machine, so that two builds can be compared to a fraction of a percent.
#
#   scripts/relay-instructions.sh BUILD_DIR [RELAYS]   (default 300 relays)
#
# BUILD_DIR holds a Release build of ravesk-dorl and ravesk-dorl-devserver (as scripts/bench.sh
# makes in build-bench/). Runs the development service, a local file server and the agent under
# valgrind in a private network namespace, relays 20 small GETs to warm up, then RELAYS more through
# one curl connection, and prints the instructions the agent ran for them. Needs valgrind and curl.
set -euo pipefail

if [ -z "${RAVESK_RELAY_COUNT_INSIDE:-}" ]; then
  case "${1:-}" in
    "" | -h | --help)
      sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
  esac
  ns=(unshare -n)
  [ "$(id -u)" = 0 ] || ns=(unshare -rn)
  exec "${ns[@]}" env RAVESK_RELAY_COUNT_INSIDE=1 bash "$0" "$(cd "$1" && pwd)" "${2:-300}"
fi

build=$1
n=$2
ip link set lo up
cli="$build/src/cli/ravesk-dorl"
devserver="$build/devserver/ravesk-dorl-devserver"
work=$(mktemp -d "${TMPDIR:-/tmp}/ravesk-relay-count.XXXXXX")
export RAVESK_CONFIG_PATH="$work/config.json"
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
head -c 200 /dev/urandom >"$work/www/small.bin"
python3 -m http.server 18080 --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
pids+=($!)
"$devserver" --listen 127.0.0.1:0 >"$work/devserver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^ravesk-dorl init ' "$work/devserver.log" && break
  sleep 0.1
done
read -r -a init_args <<<"$(grep -m1 '^ravesk-dorl init ' "$work/devserver.log" | sed 's/^ravesk-dorl //')"
"$cli" "${init_args[@]}" >/dev/null

# The agent under callgrind, started before expose, which then finds it running.
valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.%p" "$cli" agent >"$work/agent.log" 2>&1 &
agent=$!
pids+=($agent)
for _ in $(seq 300); do
  (exec 3<>/dev/tcp/127.0.0.1/4317) 2>/dev/null && break
  sleep 0.2
done
url=$("$cli" expose 18080)
hostport=${url#http://}
hostport=${hostport%%/*}
relay() {
  local args=()
  for _ in $(seq "$1"); do args+=(-o /dev/null "http://127.0.0.1:${hostport##*:}/small.bin"); done
  curl -sS -H "Host: $hostport" "${args[@]}"
}
relay 20
callgrind_control -z "$agent" >/dev/null 2>&1
relay "$n"
callgrind_control -d "$agent" >/dev/null 2>&1
sleep 1
dump=$(ls -t "$work"/callgrind.* | head -1)
total=$(awk '/^(totals|summary):/ { print $2; exit }' "$dump")
echo "agent instructions for $n small relays: $total ($((total / n)) per relay)"
