#!/usr/bin/env bash
# The team's service as its operators run it, checked end to end with the real executables on
# loopback inside a private network namespace: machines from a file, a state file, the admin
# address with its token, and each machine's agent under a restart loop that stands in for the
# agent's user unit (restart after 2 s, but not after exit status 77). Prints one line per check
# with its result and timings, then "N passed, N failed".
#
#   scripts/ops-check.sh [build-dir]      (default: build; builds the two executables there)
#
# Checks: a reload adding and removing a machine leaves the others' transfers whole; a rotated
# token stops the old agent (77) and the new init + expose answers within 5 s, the address not
# refused; the admin API without its token is 401; `admin backup` while running and a copy of the
# state file after a clean stop both restore every tunnel; a stop with three downloads in flight
# sends all three whole; a revocation holds across a kill -9 and a restart. About a minute; ends
# every process it started.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${RAVESK_OPS_INSIDE:-}" ]; then
  case "${1:-}" in
    -h | --help)
      sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
  esac
  build=$(cd "$root" && mkdir -p "${1:-build}" && cd "${1:-build}" && pwd)
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target ravesk-dorl ravesk-dorl-devserver >/dev/null
  # Agents listen on fixed loopback ports and the service on 7070/7071: a network namespace of our
  # own keeps them, and all the traffic, apart from anything else on this machine.
  ns=(unshare -n)
  [ "$(id -u)" = 0 ] || ns=(unshare -rn)
  exec "${ns[@]}" env RAVESK_OPS_INSIDE=1 RAVESK_OPS_BUILD="$build" bash "$0"
fi

ip link set lo up
cli="$RAVESK_OPS_BUILD/src/cli/ravesk-dorl"
devserver="$RAVESK_OPS_BUILD/devserver/ravesk-dorl-devserver"
work=$(mktemp -d "${TMPDIR:-/tmp}/ravesk-ops.XXXXXX")
chmod 0700 "$work"
export RAVESK_ADMIN_TOKEN_FILE="$work/admin-token"
public=127.0.0.1:7070
python=/usr/bin/python3
[ -x "$python" ] || python=python3
size=$((4 << 20)) # bytes of each download
declare -A agent_port=([a]=4317 [b]=4318 [c]=4319 [d]=4320)
declare -A loop_pid=()
server_pid=""
app_pid=""
passed=0
failed=0

cleanup() {
  set +e
  touch "$work/stopping"
  for m in "${!loop_pid[@]}"; do kill "${loop_pid[$m]}" 2>/dev/null; done
  for m in "${!agent_port[@]}"; do
    [ -f "$work/$m/agent.pid" ] && kill "$(cat "$work/$m/agent.pid")" 2>/dev/null
  done
  for pid in $server_pid $app_pid; do kill "$pid" 2>/dev/null; done
  for pid in $server_pid $app_pid; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
# since T: seconds from T to now, "1.23".
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
result() { # result ok|fail TEXT
  if [ "$1" = ok ]; then
    passed=$((passed + 1))
    echo "ok    $2"
  else
    failed=$((failed + 1))
    echo "FAIL  $2"
  fi
}
# wait_for LIMIT_SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; false at the limit.
wait_for() {
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}
admin() { "$devserver" admin --admin 127.0.0.1:7071 "$@"; }
as() { # as MACHINE COMMAND...: the command line tool with that machine's configuration
  local m=$1
  shift
  RAVESK_CONFIG_PATH="$work/$m/config.json" "$cli" "$@"
}

# The local app every machine exposes: /big streams $size bytes in about two seconds, / says ok.
cat >"$work/app.py" <<'EOF'
import http.server, sys, time
size = int(sys.argv[1])
class App(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        body = b"ok\n" if self.path != "/big" else None
        self.send_response(200)
        self.send_header("Content-Length", str(size if body is None else len(body)))
        self.end_headers()
        if body is not None:
            self.wfile.write(body)
            return
        chunk = b"x" * 65536
        for _ in range(size // len(chunk)):
            self.wfile.write(chunk)
            time.sleep(2.0 * len(chunk) / size)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), App)
print(srv.server_address[1], flush=True)
srv.serve_forever()
EOF
"$python" "$work/app.py" "$size" >"$work/app.port" &
app_pid=$!
wait_for 10 test -s "$work/app.port" || {
  echo "the local app did not start" >&2
  exit 1
}
app=$(cat "$work/app.port")

token() { head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
declare -A tok=([a]=$(token) [b]=$(token) [c]=$(token) [d]=$(token))
machines_file() { # machines_file IDS...: the machines file with these machines
  local f="$work/machines"
  : >"$f.new"
  chmod 0600 "$f.new"
  for m in "$@"; do echo "$m ${tok[$m]}" >>"$f.new"; done
  mv "$f.new" "$f"
}
(umask 077 && token >"$RAVESK_ADMIN_TOKEN_FILE")

start_server() { # the service on $public, its admin address on 7071
  "$devserver" --listen "$public" --state "$work/state.db" --machines-file "$work/machines" \
    --admin-listen 127.0.0.1:7071 --admin-token-file "$RAVESK_ADMIN_TOKEN_FILE" --quiet \
    >>"$work/server.out" 2>>"$work/server.err" &
  server_pid=$!
  wait_for 10 curl -sf --noproxy '*' http://127.0.0.1:7071/healthz
}
# The agent of MACHINE under a loop as the user unit runs it; its exit statuses go to "exits".
supervise() {
  local m=$1 dir=$work/$1
  (
    while :; do
      RAVESK_CONFIG_PATH="$dir/config.json" "$cli" agent >>"$dir/agent.log" 2>&1 &
      echo $! >"$dir/agent.pid"
      rc=0
      wait $! || rc=$?
      echo "$rc" >>"$dir/exits"
      [ "$rc" = 77 ] || [ -e "$work/stopping" ] && exit 0
      sleep 2
    done
  ) &
  loop_pid[$m]=$!
  wait_for 10 curl -sf --noproxy '*' "http://127.0.0.1:${agent_port[$m]}/local/status"
}
# Sets MACHINE up with the line `admin init-line` prints, on its own local agent port.
init_machine() {
  local m=$1 line
  mkdir -p "$work/$m"
  line=$(admin init-line "$m")
  # shellcheck disable=SC2086 # the line's words are the arguments
  as "$m" ${line#ravesk-dorl } >/dev/null
  sed -i "s#http://127.0.0.1:4317#http://127.0.0.1:${agent_port[$m]}#" "$work/$m/config.json"
}
expose() { as "$1" expose "$app" --subdomain "$1-app" >/dev/null; }
visit() { # visit MACHINE PATH [OUT]: the status of a visit to the machine's tunnel
  curl -s --noproxy '*' -o "${3:-/dev/null}" -w '%{http_code}' -H "Host: $1-app.localhost:7070" \
    "http://$public$2" || true
}
# Starts a download of /big from MACHINE's tunnel into $work/dl-MACHINE; its status goes to .code.
download() {
  rm -f "$work/dl-$1" "$work/dl-$1.code"
  (visit "$1" /big "$work/dl-$1" >"$work/dl-$1.code") &
}
started() { [ -s "$work/dl-$1" ]; }
whole() { [ "$(cat "$work/dl-$1.code" 2>/dev/null)" = 200 ] && [ "$(stat -c %s "$work/dl-$1")" = "$size" ]; }
tunnel_ids() { # tunnel_ids [ADMIN-ADDRESS]: the tunnels' IDs, sorted, one line
  "$devserver" admin --admin "${1:-127.0.0.1:7071}" --json tunnels |
    "$python" -c 'import json,sys; print(" ".join(sorted(t["id"] for t in json.load(sys.stdin))))'
}
# How many of the tunnels $1 (IDs) a service started on the state file $2 serves.
restored() {
  local pid got
  "$devserver" --listen 127.0.0.1:7080 --state "$2" --machines-file "$work/machines" \
    --admin-listen 127.0.0.1:7081 --admin-token-file "$RAVESK_ADMIN_TOKEN_FILE" --quiet \
    >/dev/null 2>>"$work/restore.err" &
  pid=$!
  wait_for 10 curl -sf --noproxy '*' http://127.0.0.1:7081/healthz || true
  got=$(tunnel_ids 127.0.0.1:7081 || true)
  kill "$pid"
  wait "$pid" || true
  local n=0 id
  for id in $1; do [[ " $got " == *" $id "* ]] && n=$((n + 1)); done
  echo "$n of $(wc -w <<<"$1")"
}
exits() { [ ! -f "$work/$1/exits" ] || paste -sd, - <"$work/$1/exits"; }

# ---- set-up: machines a, b, c, each with its agent and a tunnel
machines_file a b c
start_server
for m in a b c; do
  init_machine "$m"
  supervise "$m"
  expose "$m"
done
[ "$(visit a /)" = 200 ] || {
  echo "set-up failed: a's tunnel does not answer" >&2
  tail "$work/server.err" "$work/a/agent.log" >&2
  exit 1
}

# ---- reload: d added, c removed, while a and b each send a download
pid_a=$(cat "$work/a/agent.pid") pid_b=$(cat "$work/b/agent.pid")
download a
download b
wait_for 10 started a || true
wait_for 10 started b || true
machines_file a b d
t0=$(now)
kill -HUP "$server_pid"
wait_for 10 grep -q "^77$" "$work/c/exits" && c_gone=$(since "$t0") || c_gone=never
init_machine d
supervise d
expose d || true
d_code=$(visit d /)
d_up=$(since "$t0")
wait_for 15 test -s "$work/dl-a.code" || true
wait_for 15 test -s "$work/dl-b.code" || true
if whole a && whole b && [ "$d_code" = 200 ] && [ "$c_gone" != never ] &&
  [ "$(cat "$work/a/agent.pid")" = "$pid_a" ] && [ "$(cat "$work/b/agent.pid")" = "$pid_b" ] &&
  [ -z "$(exits a)$(exits b)" ]; then
  result ok "reload (HUP) adding d, removing c: a's and b's downloads whole, their agents never reconnected; c's agent ended 77 ${c_gone}s after HUP; d init + expose + answering ${d_up}s after HUP"
else
  result fail "reload: a $(cat "$work/dl-a.code")/$(stat -c %s "$work/dl-a")B, b $(cat "$work/dl-b.code")/$(stat -c %s "$work/dl-b")B, c gone $c_gone, d $d_code, exits a=[$(exits a)] b=[$(exits b)]"
fi

# ---- rotation: a's token changes; the old agent stops, the new init + expose answers
tok[a]=$(token)
machines_file a b d
t0=$(now)
kill -HUP "$server_pid"
if wait_for 10 grep -q "^77$" "$work/a/exits"; then a_gone=$(since "$t0"); else a_gone=never; fi
t1=$(now)
init_machine a
supervise a
expose a || true
code=$(visit a /)
back=$(since "$t1")
refused=$(curl -s --noproxy '*' -H "Authorization: Bearer $(cat "$RAVESK_ADMIN_TOKEN_FILE")" \
  http://127.0.0.1:7071/api/refused-addresses)
if [ "$a_gone" != never ] && [ "$code" = 200 ] && awk -v s="$back" 'BEGIN { exit !(s < 5) }' &&
  [ "$refused" = "[]" ]; then
  result ok "rotation: the old agent ended 77 ${a_gone}s after HUP; new init + agent + expose answering in ${back}s (< 5 s); no address refused"
else
  result fail "rotation: old agent gone $a_gone (exits $(exits a)), visit $code after ${back}s, refused $refused"
fi

# ---- the admin API without its token
routes=("GET /api/machines" "GET /api/tunnels" "GET /api/failed-logins" "GET /api/refused-addresses"
  "GET /api/backup" "GET /api/machines/a/init-line" "POST /api/machines/a/revoke"
  "POST /api/machines/a/unrevoke" "POST /api/addresses/127.0.0.1/unblock" "DELETE /api/tunnels/x"
  "DELETE /api/tunnels?orphaned=1")
codes=""
for r in "${routes[@]}"; do
  codes+="$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -X "${r%% *}" "http://127.0.0.1:7071${r#* }") "
done
if [ "$codes" = "$(printf '401 %.0s' "${routes[@]}")" ] && [ "$(visit a /)" = 200 ]; then
  result ok "no admin token: 401 on all ${#routes[@]} /api/ routes, nothing changed"
else
  result fail "no admin token: $codes"
fi

# ---- admin backup while running
ids=$(tunnel_ids)
t0=$(now)
admin backup "$work/backup.db" >/dev/null
took=$(since "$t0")
got=$(restored "$ids" "$work/backup.db")
if [ "$got" = "$(wc -w <<<"$ids") of $(wc -w <<<"$ids")" ]; then
  result ok "admin backup while running (${took}s): a service on the copy serves $got tunnels"
else
  result fail "admin backup while running: $got tunnels restored"
fi

# ---- stop with three downloads in flight, then cp of the state file
for m in a b d; do download "$m"; done
for m in a b d; do wait_for 10 started "$m" || true; done
t0=$(now)
kill -TERM "$server_pid"
rc=0
wait "$server_pid" || rc=$?
stopped=$(since "$t0")
for m in a b d; do wait_for 15 test -s "$work/dl-$m.code" || true; done
n=0
for m in a b d; do whole "$m" && n=$((n + 1)); done
if [ "$n" = 3 ] && [ "$rc" = 0 ]; then
  result ok "stop (SIGTERM) with 3 downloads in flight: 3 of 3 whole ($size bytes each); the service exited 0 ${stopped}s after the signal"
else
  result fail "stop: $n of 3 downloads whole, exit status $rc after ${stopped}s"
fi
cp "$work/state.db" "$work/copy.db"
got=$(restored "$ids" "$work/copy.db")
if [ "$got" = "$(wc -w <<<"$ids") of $(wc -w <<<"$ids")" ] && [ ! -s "$work/state.db-wal" ]; then
  result ok "cp of the state file after the clean stop (no -wal left): a service on the copy serves $got tunnels"
else
  result fail "cp after a clean stop: $got tunnels restored"
fi

# ---- revoke, crash (kill -9), restart: still refused
t0=$(now)
start_server
back=""
if wait_for 15 bash -c "[ \"\$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -H 'Host: b-app.localhost:7070' http://$public/)\" = 200 ]"; then
  back=$(since "$t0")
fi
admin revoke b >/dev/null
wait_for 10 grep -q "^77$" "$work/b/exits" && b_gone=yes || b_gone=no
kill -KILL "$server_pid"
wait "$server_pid" 2>/dev/null || true
start_server
state=$(admin --json machines | "$python" -c 'import json,sys; print(next(m["revoked"] for m in json.load(sys.stdin) if m["id"] == "b"))')
ls_err=$(as b ls 2>&1 >/dev/null || true)
if [ -n "$back" ] && [ "$b_gone" = yes ] && [ "$state" = True ] && [[ "$ls_err" == *"401 Unauthorized"* ]]; then
  result ok "restart: b's tunnel answered again ${back}s after the start, nobody acting; revoke b: its agent ended 77; kill -9 and restart: b still revoked, its ls refused with 401"
else
  result fail "revoke/crash/restart: back after '${back}', agent ended $b_gone, revoked $state, ls: $ls_err"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
