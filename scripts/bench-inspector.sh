#!/usr/bin/env bash
# The request inspector through a real relay: a brotli JSON answer decoded and found by the filter,
# a slow request opened while it runs, the time a request queued behind a slow one as the inspector
# tells it against what its visitor waited, and what recording costs small requests (the agent with
# RAVESK_INSPECTOR=off against on). All on loopback inside a private network namespace; prints one
# table (scenario, measured, goal).
#
#   scripts/bench-inspector.sh
#
# Installs nginx-light, wrk, curl and brotli with apt-get when they are missing, builds Release in
# build-bench/ (RAVESK_BENCH_BUILD names another build directory to use as it is), and ends every
# process it started. Takes about two minutes once built.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="${RAVESK_BENCH_BUILD:-$root/build-bench}"
# shellcheck source=scripts/bench-common.sh
. "$root/scripts/bench-common.sh"

if [ -z "${RAVESK_BENCH_INSIDE:-}" ]; then
  bench_args 12 "$@"
  bench_enter nginx:nginx-light wrk curl brotli
fi

bench_inside ravesk-bench-inspector

# The app: a JSON answer compressed with brotli (as express sends it), a slow and a fast answer.
mkdir -p "$work/www" "$work/nginx"
python3 -c 'import json; print(json.dumps({"items": [{"id": i, "name": "zebrafinch" if i == 77 else "item%d" % i} for i in range(200)]}))' >"$work/data.json"
brotli -c "$work/data.json" >"$work/data.json.br"
cat >"$work/app.py" <<'EOF'
import http.server, sys, time
body_br = open(sys.argv[2], "rb").read()
class App(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, body, headers=()):
        self.send_response(200)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path.startswith("/api/data.json"):
            self.answer(body_br, [("Content-Type", "application/json"), ("Content-Encoding", "br")])
        elif self.path.startswith("/slow"):
            time.sleep(3)
            self.answer(b"slow\n", [("Content-Type", "text/plain")])
        else:
            self.answer(b"fast\n", [("Content-Type", "text/plain")])
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), App).serve_forever()
EOF
app_port=18082
python3 "$work/app.py" "$app_port" "$work/data.json.br" >"$work/app.log" 2>&1 &
pids+=($!)

head -c 200 /dev/urandom >"$work/www/small.bin"
nginx_port=18080
bench_nginx "$nginx_port" </dev/null

"$devserver" --listen 127.0.0.1:0 >"$work/devserver.log" 2>&1 &
pids+=($!)
wait_line "$work/devserver.log" '^listening on ' >/dev/null
init_line=$(wait_line "$work/devserver.log" '^ravesk-dorl init ')
read -r -a init_args <<<"${init_line#ravesk-dorl }"
"$cli" "${init_args[@]}" >/dev/null

for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$app_port") 2>/dev/null && break
  sleep 0.1
done

url=$("$cli" expose "$app_port")
small_url=$("$cli" expose "$nginx_port")
hostport() {
  local h=${1#http://}
  echo "${h%%/*}"
}
host=$(hostport "$url")
small_host=$(hostport "$small_url")
ingress=${host##*:}
agent=$(ss -ltnpH 'sport = :4317' | grep -oE 'pid=[0-9]+' | head -1 | cut -d= -f2)
[ -n "$agent" ] || {
  echo "no agent on 127.0.0.1:4317" >&2
  exit 1
}
rows=()
row() { rows+=("$(printf '%s|%s|%s' "$@")"); }

# 1-3 in one Python process: on a loaded machine, starting a tool for each poll would take longer
# than what is measured. It prints one "scenario|measured|goal" line per row.
cat >"$work/measure.py" <<'EOF'
import http.client, json, sys, threading, time
ingress, host, api_port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])

def visit(path, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", ingress, timeout=20)
    c.request("GET", path, headers=dict(headers or {}, Host=host))
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body

def api(path):
    c = http.client.HTTPConnection("127.0.0.1", api_port, timeout=5)
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, json.loads(body) if r.status == 200 else None

def met(ok):
    return "met" if ok else "MISSED"

def later(path):
    t = threading.Thread(target=visit, args=(path,))
    t.start()
    return t

# 1. A brotli JSON answer: decoded, and found by a word that only its decoded body holds.
visit("/api/data.json", {"Accept-Encoding": "br"})
found = []
for _ in range(50):
    found = [x for x in api("/local/requests?filter=zebrafinch")[1]["requests"] if x["path"] == "/api/data.json"]
    if found:
        break
    time.sleep(0.1)
shown = "-"
if found:
    x = api("/local/requests/%d" % found[0]["seq"])[1]
    shown = "%s, %d B as sent" % (x["response"].get("decoded", {}).get("encoding", "not decoded"),
                                  x["response"]["bodySize"])
print("brotli JSON answer found by the filter|%d match (%s)|found (%s)" % (len(found), shown, met(found)))

# 2. A 3 s request opened while it runs.
t0 = time.monotonic()
slow = later("/slow")
opened = None
while opened is None and time.monotonic() - t0 < 10:
    flights = [f for f in api("/local/requests")[1]["inFlight"] if f["target"] == "/slow"]
    if flights:
        status, f = api("/local/requests/in-progress/%d" % flights[0]["ticket"])
        if status == 200 and f.get("inProgress") is True:
            opened = time.monotonic() - t0
            break
    time.sleep(0.02)
running = slow.is_alive()
slow.join()
print("3 s request opened while it runs|%s (still running: %s)|open before its answer (%s)" %
      ("after %.0f ms" % (opened * 1000) if opened is not None else "never", "yes" if running else "no",
       met(opened is not None and running)))

# 3. A request behind a 3 s one: the time it spent before the app (queued at the service, waited in
# the agent) and in the app, as the inspector tells it, against what its visitor waited.
slow = later("/slow")
time.sleep(0.3)
t0 = time.monotonic()
visit("/fast?behind=1")
waited = (time.monotonic() - t0) * 1000
slow.join()
x = None
for _ in range(50):
    xs = api("/local/requests?filter=behind")[1]["requests"]
    if xs:
        x = xs[0]
        break
    time.sleep(0.1)
q, w, d = x.get("queuedUs", 0) / 1000, x["waitedUs"] / 1000, x["durationUs"] / 1000
off = abs(waited - (q + w + d))
print("queued behind a 3 s request: visitor waited|%.0f ms|-" % waited)
print("  inspector: queued + waited + app|%.0f + %.0f + %.0f ms (off by %.0f ms)|within 100 ms (%s)" %
      (q, w, d, off, met(off <= 100)))
EOF
while IFS= read -r line; do rows+=("$line"); done < <(python3 "$work/measure.py" "$ingress" "$host" 4317)

# 4. Recording cost on small requests: the agent started anew with recording off and on, in
# alternating rounds (the load of a shared machine moves between rounds more than within one).
restart_agent() {
  kill "$agent" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$agent" 2>/dev/null || break; sleep 0.1; done
  RAVESK_INSPECTOR=$1 "$cli" agent >>"$work/agent-$1.log" 2>&1 &
  agent=$!
  for _ in $(seq 100); do
    code=$(curl -sS -o /dev/null -w '%{http_code}' --max-time 2 --resolve "${small_host%:*}:$ingress:127.0.0.1" \
      "http://$small_host/small.bin" 2>/dev/null || true)
    [ "$code" = 200 ] && return 0
    sleep 0.1
  done
  echo "the agent did not serve the tunnel again" >&2
  return 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tck=$(getconf CLK_TCK)
# One wrk run against the small file: "requests/s agent-CPU-us-per-request".
rate() {
  local out a0 a1
  a0=$(cpu_ticks "$agent")
  out=$(wrk -c1 -t1 -d4s -H "Host: $small_host" "http://127.0.0.1:$ingress/small.bin")
  a1=$(cpu_ticks "$agent")
  echo "$out" | awk -v t=$((a1 - a0)) -v h="$tck" '/requests in/ { n = $1 } /Requests\/sec/ { r = $2 }
    END { printf "%s %.1f\n", r, (n > 0 ? t / h / n * 1e6 : 0) }'
}
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
rounds=5
offs=() ons=() off_cpu=() on_cpu=()
for ((i = 0; i < rounds; i++)); do
  restart_agent off
  read -r r c <<<"$(rate)"
  offs+=("$r") off_cpu+=("$c")
  restart_agent on
  read -r r c <<<"$(rate)"
  ons+=("$r") on_cpu+=("$c")
done
off=$(median "${offs[@]}")
on=$(median "${ons[@]}")
cost=$(awk -v a="$off" -v b="$on" 'BEGIN { printf "%.1f", (1 - b / a) * 100 }')
cpu_off=$(median "${off_cpu[@]}")
cpu_on=$(median "${on_cpu[@]}")
row "small GET req/s, recording off (median of $rounds)" "$off" "-"
row "small GET req/s, recording on (median of $rounds)" "$on (cost ${cost} %)" \
  "cost <= 10 % ($(awk -v c="$cost" 'BEGIN { print (c <= 10 ? "met" : "MISSED") }'))"
row "agent CPU per small request, off / on (us)" "$cpu_off / $cpu_on" "-"

printf '\n%-46s | %-44s | %s\n' "scenario" "measured" "goal"
printf '%s\n' "$(printf -- '-%.0s' $(seq 110))"
for r in "${rows[@]}"; do
  IFS='|' read -r a b c <<<"$r"
  printf '%-46s | %-44s | %s\n' "$a" "$b" "$c"
done
