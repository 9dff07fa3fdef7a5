#!/usr/bin/env bash
# Relay speed against the physical limit: each scenario calls a local service directly and through
# a tunnel of the development tunnel service, all on loopback inside a private network namespace,
# and prints one table (scenario, direct, tunnel, ratio, goal).
#
#   scripts/bench.sh
#
# Installs nginx-light, wrk and curl with apt-get when they are missing, builds Release in
# build-bench/ (RAVESK_BENCH_BUILD names another build directory to use as it is), and ends every
# process it started. Takes about five minutes. RAVESK_BENCH_ONLY, a
# list of section names (relay, slow-readers, spool, hog, not-reading, idle-agents), runs only
# those sections' rows.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="${RAVESK_BENCH_BUILD:-$root/build-bench}"
# shellcheck source=scripts/bench-common.sh
. "$root/scripts/bench-common.sh"

if [ -z "${RAVESK_BENCH_INSIDE:-}" ]; then
  bench_args 12 "$@"
  bench_enter nginx:nginx-light wrk curl
fi

bench_inside ravesk-bench

# Local services: nginx serves the files; a small Python handler reads and discards upload bodies
# (nginx cannot read a body and answer without a module that nginx-light lacks).
mkdir -p "$work/www" "$work/nginx"
head -c 200 /dev/urandom >"$work/www/small.bin"
head -c $((64 << 20)) /dev/urandom >"$work/www/big.bin"
head -c $((64 << 20)) /dev/urandom >"$work/upload.bin"
# 1 GiB files for the large rows: sparse, so they cost no disk and nginx sends them at once.
truncate -s 1G "$work/www/huge.bin" "$work/huge-upload.bin"
nginx_port=18080
# Text is sent compressed to a client that asks for gzip, as the agent does for a visitor that did
# not say (the gzip row); the other rows' files are not text. Without a map of its own nginx calls
# every file text/plain, and would compress the random .bin files as they go out (at a few tens of
# MB/s), so that those rows would measure its compression instead of the tunnel.
bench_nginx "$nginx_port" <<EOF
sendfile on;
types {
  text/plain txt;
  application/octet-stream bin;
}
default_type application/octet-stream;
gzip on;
gzip_types text/plain;
EOF

cat >"$work/sink.py" <<'EOF'
import http.server, sys
class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            got = self.rfile.read(min(left, 1 << 20))
            if not got:
                break
            left -= len(got)
        self.send_response(204)
        self.end_headers()
    do_PUT = do_POST
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Sink).serve_forever()
EOF
sink_port=18081
python3 "$work/sink.py" "$sink_port" >"$work/sink.log" 2>&1 &
pids+=($!)

# The default --max-answer (1G) is far above the 12 MiB answers of the last row, whose visitors never
# read: there the point is what the service holds for them while their agent never waits.
# The admin address serves the buffered-bytes gauge that the spool row samples.
(umask 077 && head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/admin-token")
"$devserver" --listen 127.0.0.1:0 --max-body 2G --admin-listen 127.0.0.1:0 --admin-token-file "$work/admin-token" \
  >"$work/devserver.log" 2>&1 &
devserver_pid=$!
pids+=($devserver_pid)
wait_line "$work/devserver.log" '^listening on ' >/dev/null
init_line=$(wait_line "$work/devserver.log" '^ravesk-dorl init ')
admin_line=$(wait_line "$work/devserver.log" ' admin: .* on ')
admin_port=${admin_line##*:}
read -r -a init_args <<<"${init_line#ravesk-dorl }"
"$cli" "${init_args[@]}" >/dev/null

for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$sink_port") 2>/dev/null && break
  sleep 0.1
done
# The agent asks for gzip on behalf of curl: a .bin file sent compressed would make the rows below
# measure nginx's compression.
if curl -sS -o /dev/null -D - -H 'Accept-Encoding: gzip' "http://127.0.0.1:$nginx_port/small.bin" |
  grep -qi '^content-encoding:'; then
  echo "nginx compresses the .bin files: the rows would measure its compression" >&2
  exit 1
fi

url=$("$cli" expose "$nginx_port")
up_url=$("$cli" expose "$sink_port")
hostport() {
  local h=${1#http://}
  echo "${h%%/*}"
}
host=$(hostport "$url")
up_host=$(hostport "$up_url")
ingress=${host##*:}
agent=$(ss -ltnpH 'sport = :4317' | grep -oE 'pid=[0-9]+' | head -1 | cut -d= -f2)
[ -n "$agent" ] || {
  echo "no agent on 127.0.0.1:4317" >&2
  exit 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tck=$(getconf CLK_TCK)
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# Warm up both paths once.
curl -sS -o /dev/null --max-time 10 "http://127.0.0.1:$nginx_port/small.bin"
curl -sS -o /dev/null --max-time 10 --resolve "${host%:*}:$ingress:127.0.0.1" "http://$host/small.bin"
sleep 0.5
idle_rss=$(status_kib "$agent" VmRSS)
idle_anon=$(status_kib "$agent" RssAnon)

rows=()
row() { rows+=("$(printf '%s|%s|%s|%s|%s' "$@")"); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0) printf "%.2fx", b / a; else print "-" }'; }
verdict() { awk -v v="$1" -v g="$2" -v dir="$3" 'BEGIN { ok = dir == "ge" ? v >= g : v <= g; print ok ? "met" : "MISSED" }'; }
# The median of the arguments.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
# Peak memory of each direction on its own: writing 5 to clear_refs resets VmHWM.
reset_peaks() { for pid in "$agent" "$devserver_pid"; do echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true; done; }
peaks() { echo "$(status_kib "$agent" VmHWM) $(status_kib "$devserver_pid" VmHWM)"; }
# KiB as MiB.
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# Whether section $1 runs: all do unless RAVESK_BENCH_ONLY names some.
section() { [ -z "${RAVESK_BENCH_ONLY:-}" ] || [[ " $RAVESK_BENCH_ONLY " == *" $1 "* ]]; }

if section relay; then
# wrk: prints "requests completed|requests/s".
wrk_run() {
  local out
  out=$(wrk "$@")
  echo "$(echo "$out" | awk '/requests in/ {print $1}')|$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
}

small() {
  local label=$1 goal=$2
  shift 2
  local direct tunnel a0 d0 a1 d1 n
  direct=$(wrk_run "$@" "http://127.0.0.1:$nginx_port/small.bin")
  a0=$(cpu_ticks "$agent")
  d0=$(cpu_ticks "$devserver_pid")
  tunnel=$(wrk_run "$@" -H "Host: $host" "http://127.0.0.1:$ingress/small.bin")
  a1=$(cpu_ticks "$agent")
  d1=$(cpu_ticks "$devserver_pid")
  n=${tunnel%%|*}
  local r
  r=$(ratio "${direct#*|}" "${tunnel#*|}")
  [ "$goal" = - ] || goal=">= ${goal}x ($(verdict "${r%x}" "$goal" ge))"
  row "$label (req/s)" "${direct#*|}" "${tunnel#*|}" "$r" "$goal"
  last_relays=$n
  small_agent_us=$(awk -v t=$((a1 - a0)) -v n="$n" -v h="$tck" 'BEGIN { printf "%.1f", t / h / n * 1e6 }')
  small_dev_us=$(awk -v t=$((d1 - d0)) -v n="$n" -v h="$tck" 'BEGIN { printf "%.1f", t / h / n * 1e6 }')
}

rss_before=$(status_kib "$agent" VmRSS)
dev_rss_before=$(status_kib "$devserver_pid" VmRSS)
small "small GET, 1 conn" 0.33 -c1 -t1 -d5s
small_relays=$last_relays
row "agent CPU per small relay (us)" "-" "$small_agent_us" "-" "<= 60 ($(verdict "$small_agent_us" 60 le))"
row "devserver CPU per small relay (us)" "-" "$small_dev_us" "-" "<= 50 ($(verdict "$small_dev_us" 50 le))"
small "small GET, 16 conns" "-" -c16 -t2 -d5s
small_relays=$((small_relays + last_relays))
rss_growth=$(($(status_kib "$agent" VmRSS) - rss_before))
dev_rss_growth=$(($(status_kib "$devserver_pid" VmRSS) - dev_rss_before))

# One transfer, in MB/s.
rate_of() {
  curl -sS -o /dev/null --max-time 120 -w '%{speed_download} %{speed_upload}\n' "$@" |
    awk '{ x = $1 > $2 ? $1 : $2; printf "%.1f", x / 1e6 }'
}
rounds=5

# The larger of two numbers.
larger() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
# CPU seconds per transfer, from clock ticks spent over the rounds.
per_transfer() { awk -v t="$1" -v h="$tck" -v n="$rounds" 'BEGIN { printf "%.3f", t / h / n }'; }

# One 64 MiB scenario in rounds of one transfer with direct_args and one with tunnel_args, back to
# back (the machine's load moves between rounds far more than within one): the median rate of each
# and the median of the rounds' ratios, the CPU and the peak memory of both processes over the
# tunnel's transfers. Sets <name>_agent and <name>_dev (CPU seconds per transfer), <name>_hwm and
# <name>_dev_hwm (KiB).
big() {
  local label=$1 name=$2 d t a0 d0 a=0 dv=0 r hwm dev_hwm
  local -a ds=() ts=() rs=()
  reset_peaks
  for ((i = 0; i < rounds; i++)); do
    d=$(rate_of "${direct_args[@]}")
    a0=$(cpu_ticks "$agent")
    d0=$(cpu_ticks "$devserver_pid")
    t=$(rate_of "${tunnel_args[@]}")
    a=$((a + $(cpu_ticks "$agent") - a0))
    dv=$((dv + $(cpu_ticks "$devserver_pid") - d0))
    ds+=("$d")
    ts+=("$t")
    rs+=("$(awk -v a="$d" -v b="$t" 'BEGIN { print (a > 0 ? b / a : 0) }')")
  done
  read -r hwm dev_hwm <<<"$(peaks)"
  r=$(awk -v m="$(median "${rs[@]}")" 'BEGIN { printf "%.2f", m }')
  row "$label, median of $rounds rounds (MB/s)" "$(median "${ds[@]}")" "$(median "${ts[@]}")" "${r}x" \
    ">= 0.5x ($(verdict "$r" 0.5 ge))"
  printf -v "${name}_agent" '%s' "$(per_transfer "$a")"
  printf -v "${name}_dev" '%s' "$(per_transfer "$dv")"
  printf -v "${name}_hwm" '%s' "$hwm"
  printf -v "${name}_dev_hwm" '%s' "$dev_hwm"
}

# Time to the first byte of an answer, in ms: the least of three.
first_byte_ms() {
  local best="" s
  for _ in 1 2 3; do
    s=$(curl -sS -o /dev/null --max-time 120 -w '%{time_starttransfer}\n' "$@")
    best=$(awk -v a="$best" -v s="$s" 'BEGIN { s *= 1000; print (a == "" || s < a ? s : a) }')
  done
  printf '%.1f' "$best"
}

direct_args=("http://127.0.0.1:$nginx_port/big.bin")
tunnel_args=(--resolve "${host%:*}:$ingress:127.0.0.1" "http://$host/big.bin")
big "64 MiB download" down
row "time to first byte of a 64 MiB download (ms)" "$(first_byte_ms "${direct_args[@]}")" \
  "$(first_byte_ms "${tunnel_args[@]}")" "-" "-"
upload=(-H 'Content-Type: application/octet-stream' --data-binary "@$work/upload.bin")
direct_args=("${upload[@]}" "http://127.0.0.1:$sink_port/up")
tunnel_args=("${upload[@]}" --resolve "${up_host%:*}:$ingress:127.0.0.1" "http://$up_host/up")
big "64 MiB upload" up

# One 1 GiB transfer each way, direct and through the tunnel: the rate, the time to the first byte
# of the answer (download) and the peak memory of both processes during the tunnel's transfer.
huge() {
  local label=$1 goal direct tunnel r hwm dev_hwm
  shift
  direct=$(curl -sS -o /dev/null --max-time 300 -w '%{speed_download} %{speed_upload} %{time_starttransfer}\n' "${huge_direct[@]}")
  reset_peaks
  tunnel=$(curl -sS -o /dev/null --max-time 300 -w '%{speed_download} %{speed_upload} %{time_starttransfer}\n' "${huge_tunnel[@]}")
  read -r hwm dev_hwm <<<"$(peaks)"
  rate() { awk -v s="$1" 'BEGIN { split(s, v, " "); x = v[1] > v[2] ? v[1] : v[2]; printf "%.1f", x / 1e6 }'; }
  r=$(ratio "$(rate "$direct")" "$(rate "$tunnel")")
  row "$label (MB/s)" "$(rate "$direct")" "$(rate "$tunnel")" "$r" "-"
  if [ "$label" = "1 GiB download" ]; then
    row "time to first byte of a 1 GiB download (ms)" "$(awk -v s="$direct" 'BEGIN { split(s, v, " "); printf "%.1f", v[3] * 1000 }')" \
      "$(awk -v s="$tunnel" 'BEGIN { split(s, v, " "); printf "%.1f", v[3] * 1000 }')" "-" \
      "<= 20 ($(verdict "$(awk -v s="$tunnel" 'BEGIN { split(s, v, " "); print v[3] * 1000 }')" 20 le))"
  fi
  goal="<= 32 ($(verdict "$(larger "$(mib "$hwm")" "$(mib "$dev_hwm")")" 32 le))"
  row "agent / devserver VmHWM relaying $label (MiB)" "-" "$(mib "$hwm") / $(mib "$dev_hwm")" "-" "$goal"
}
huge_direct=("http://127.0.0.1:$nginx_port/huge.bin")
huge_tunnel=(--resolve "${host%:*}:$ingress:127.0.0.1" "http://$host/huge.bin")
huge "1 GiB download"
huge_direct=(-X POST -T "$work/huge-upload.bin" "http://127.0.0.1:$sink_port/up")
huge_tunnel=(-X POST -T "$work/huge-upload.bin" --resolve "${up_host%:*}:$ingress:127.0.0.1" "http://$up_host/up")
huge "1 GiB upload"

row "agent CPU per 64 MiB down / up (s)" "-" "$down_agent / $up_agent" "-" \
  "<= 0.12 ($(verdict "$(larger "$down_agent" "$up_agent")" 0.12 le))"
row "devserver CPU per 64 MiB down / up (s)" "-" "$down_dev / $up_dev" "-" \
  "<= 0.15 ($(verdict "$(larger "$down_dev" "$up_dev")" 0.15 le))"
peak_row() {
  local down up worst
  down=$(mib "$2")
  up=$(mib "$3")
  worst=$(larger "$down" "$up")
  row "$1 VmHWM relaying 64 MiB down / up (MiB)" "-" "$down / $up" "-" "<= 92 ($(verdict "$worst" 92 le))"
}
peak_row agent "$down_hwm" "$up_hwm"
peak_row devserver "$down_dev_hwm" "$up_dev_hwm"
# The service streams an answer to a visitor who keeps up, and keeps an upload once.
dev_down_mib=$(mib "$down_dev_hwm")
dev_up_mib=$(mib "$up_dev_hwm")
row "devserver VmHWM, 64 MiB download / upload (MiB)" "-" "$dev_down_mib / $dev_up_mib" "-" \
  "<= 24 / <= 92 ($(verdict "$dev_down_mib" 24 le) / $(verdict "$dev_up_mib" 92 le))"
row "VmRSS growth over $small_relays small relays, agent / devserver (KiB)" "-" "$rss_growth / $dev_rss_growth" "-" \
  "<= 1024 ($(verdict "$(larger "$rss_growth" "$dev_rss_growth")" 1024 le))"
rss_mib=$(awk -v k="$idle_rss" 'BEGIN { printf "%.1f", k / 1024 }')
anon_mib=$(awk -v k="$idle_anon" 'BEGIN { printf "%.1f", k / 1024 }')
row "agent idle VmRSS / RssAnon (MiB)" "-" "$rss_mib / $anon_mib" "-" \
  "<= 12 / 3 ($(verdict "$(awk -v a="$rss_mib" -v b="$anon_mib" 'BEGIN { print (a <= 12 && b <= 3) ? 0 : 1 }')" 0 le))"

# A gzip answer that the agent decodes for a visitor that sent no Accept-Encoding (curl's default)
# has no length: the agent holds it as it decodes (8 MiB in memory, the rest in a temporary file)
# and passes it on once it ended, never whole in memory.
# (seq is cut short by head: its SIGPIPE is expected)
{ seq 1 60000000 || true; } | head -c $((400 << 20)) >"$work/www/large.txt"
want_sum=$(sha256sum <"$work/www/large.txt" | cut -d' ' -f1)
reset_peaks
got_sum=$(curl -sS --max-time 600 --resolve "${host%:*}:$ingress:127.0.0.1" "http://$host/large.txt" |
  sha256sum | cut -d' ' -f1)
read -r gz_hwm gz_dev_hwm <<<"$(peaks)"
rm -f "$work/www/large.txt"
exact=DIFFERS
[ "$got_sum" = "$want_sum" ] && exact=byte-exact
row "agent / devserver VmHWM, 400 MiB text decoded from gzip (MiB)" "-" "$(mib "$gz_hwm") / $(mib "$gz_dev_hwm")" \
  "-" "agent <= 32 ($(verdict "$(mib "$gz_hwm")" 32 le)), $exact"
fi

# Slow readers hold neither their agent nor its other visitors: while 1, then 4, visitors read
# 80 MiB at 1 MiB/s, another visitor of the same agent asks for a small file every half second.
# The service's temporary files, sampled meanwhile, hold what the slow readers have not read yet.
head -c $((80 << 20)) /dev/urandom >"$work/www/eighty.bin"
# The blocks of the service's unlinked files (its spools), in KiB.
spool_kib() {
  local total=0 f
  for f in /proc/"$devserver_pid"/fd/*; do
    case "$(readlink "$f" 2>/dev/null)" in
      *" (deleted)") total=$((total + $(stat -L -c '%b * %B' "$f" 2>/dev/null || echo 0) / 1024)) ;;
    esac
  done
  echo "$total"
}
slow_readers() {
  local n=$1 readers=() times=() disk_first=0 disk_last=0 t
  for _ in $(seq "$n"); do
    curl -sS -o /dev/null --limit-rate 1M --max-time 200 --resolve "${host%:*}:$ingress:127.0.0.1" \
      "http://$host/eighty.bin" &
    readers+=($!)
  done
  sleep 2
  for i in $(seq 20); do
    t=$(curl -sS -o /dev/null -w '%{time_total}' --max-time 60 --resolve "${host%:*}:$ingress:127.0.0.1" \
      "http://$host/small.bin")
    times+=("$(awk -v t="$t" 'BEGIN { printf "%.0f", t * 1000 }')")
    [ "$i" = 1 ] && disk_first=$(spool_kib)
    sleep 0.5
  done
  disk_last=$(spool_kib)
  kill "${readers[@]}" 2>/dev/null || true
  wait "${readers[@]}" 2>/dev/null || true
  local med worst
  med=$(median "${times[@]}")
  worst=$(printf '%s\n' "${times[@]}" | sort -g | tail -1)
  row "another visitor while $n read 80 MiB at 1 MiB/s, median / worst of 20 (ms)" "-" "$med / $worst" "-" \
    "<= 1000 ($(verdict "$med" 1000 le))"
  row "devserver temporary files with $n such readers, at 3 s / 12 s (MiB)" "-" \
    "$(mib "$disk_first") / $(mib "$disk_last")" "-" "falls as they read"
}
if section slow-readers; then
  slow_readers 1
  slow_readers 4
fi

# A 1 GiB download to a visitor reading at 20 MB/s: the service takes the answer at its agent's
# pace, into memory and then a temporary file, and gives the file's blocks back as the visitor
# reads (a MiB at a time), so that the file holds the unread bytes and at most a block more.
# Sampled about every second: the file's blocks, and the unread bytes on disk by the service's gauge
# (read before and after the file, the larger kept, so that neither a read nor a write between
# the two makes the file look larger than it is).
disk_gauge() {
  curl -sS --max-time 5 "http://127.0.0.1:$admin_port/metrics" |
    awk '$1 == "ravesk_devserver_buffered_bytes{where=\"disk\"}" { print $2 }'
}
if section spool; then
  reset_peaks
  curl -sS -o /dev/null --limit-rate 20000000 --max-time 300 --resolve "${host%:*}:$ingress:127.0.0.1" \
    "http://$host/huge.bin" &
  reader=$!
  beyond=0 most_file=0 most_unread=0
  while kill -0 "$reader" 2>/dev/null; do
    u1=$(disk_gauge)
    file=$(($(spool_kib) * 1024))
    u2=$(disk_gauge)
    kill -0 "$reader" 2>/dev/null || break # a sample across the download's end is not one
    unread=$((u1 > u2 ? u1 : u2))
    [ $((file - unread)) -gt "$beyond" ] && beyond=$((file - unread))
    [ "$file" -gt "$most_file" ] && most_file=$file
    [ "$unread" -gt "$most_unread" ] && most_unread=$unread
    sleep 1
  done
  spool_whole=whole
  wait "$reader" || spool_whole="CUT: $(grep -m1 ' cut' "$work/devserver.log" || echo "curl failed")"
  read -r spool_hwm spool_dev_hwm <<<"$(peaks)"
  row "1 GiB read at 20 MB/s: devserver temporary file beyond its unread bytes, most (KiB)" "-" \
    "$((beyond / 1024)) (file / unread at most $(mib $((most_file / 1024))) / $(mib $((most_unread / 1024))) MiB)" "-" \
    "<= 1024 ($(verdict "$((beyond / 1024))" 1024 le)), $spool_whole"
  row "agent / devserver VmHWM, 1 GiB read at 20 MB/s (MiB)" "-" "$(mib "$spool_hwm") / $(mib "$spool_dev_hwm")" "-" \
    "<= 32 ($(verdict "$(awk -v a="$spool_hwm" -v b="$spool_dev_hwm" 'BEGIN { print (a > b ? a : b) / 1024 }')" 32 le))"
fi

# The anonymous hog: one client address sends unfinished uploads (1 GiB announced, 32 MiB sent,
# then nothing) to a host that names no tunnel and to a real tunnel; a visitor from another
# address of the same agent is still answered.
if section hog; then
  python3 - "$ingress" "no-such-tunnel.${host#*.}" "$up_host" "$work/hog.log" <<'PY' &
import socket, sys, time
port, unknown, known, log = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
held, sent = [], 0
chunk = b"x" * (1 << 20)
for host in [unknown] * 16 + [known] * 16:
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(f"POST /up HTTP/1.1\r\nHost: {host}\r\nContent-Length: {1 << 30}\r\n\r\n".encode())
        for _ in range(32):
            s.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    held.append(s)
open(log, "w").write(f"{sent >> 20} MiB written\n")
time.sleep(600)
PY
  hog_pid=$!
  pids+=($hog_pid)
  hog_sent=$(wait_line "$work/hog.log" ' MiB written$' 2>/dev/null || echo "? MiB written")
  hog=$(curl -sS -o /dev/null -w '%{http_code} %{time_total}' --max-time 120 --interface 127.0.0.2 \
    --resolve "${host%:*}:$ingress:127.0.0.1" "http://$host/small.bin" || true)
  kill "$hog_pid" 2>/dev/null || true
  hog_status=${hog%% *}
  hog_ms=$(awk -v t="${hog#* }" 'BEGIN { printf "%.0f", t * 1000 }')
  row "visitor from another address while one hogs with unfinished uploads ($hog_sent), status / ms" "-" \
    "$hog_status / $hog_ms" "-" "200 ($(verdict "$([ "$hog_status" = 200 ] && echo 0 || echo 1)" 0 le))"
fi

# Visitors who never read their answers: 40 of them ask for 12 MiB each and take nothing. The
# service keeps what they have not taken within its buffer budget (--buffer-memory, 64 MiB by
# default) and the rest in temporary files; the peak is taken once a request queued behind theirs
# has been answered, i.e. once every large answer has passed through the service.
if section not-reading; then
head -c $((12 << 20)) /dev/urandom >"$work/www/twelve.bin"
echo 5 >"/proc/$devserver_pid/clear_refs"
slow_base=$(status_kib "$devserver_pid" VmRSS)
python3 - "$ingress" "$host" "$work/slow.log" <<'PY' &
import socket, sys, time
port, host, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
visitors = []
for _ in range(40):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET /twelve.bin HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    visitors.append(s)
open(log, "w").write("sent\n")
time.sleep(600)
PY
slow_pid=$!
pids+=($slow_pid)
wait_line "$work/slow.log" '^sent' >/dev/null
curl -sS -o /dev/null --max-time 120 --resolve "${host%:*}:$ingress:127.0.0.1" "http://$host/small.bin"
slow_peak=$(status_kib "$devserver_pid" VmHWM)
kill "$slow_pid"
row "devserver VmHWM with 40 visitors not reading 12 MiB, base / peak (MiB)" "-" \
  "$(mib "$slow_base") / $(mib "$slow_peak")" "-" \
  "<= base + 96 ($(verdict "$(((slow_peak - slow_base) / 1024))" 96 le))"
fi

# Idle agents: 2000 connections that said hello and send nothing, to a service of their own.
if section idle-agents; then
  idle_line=$(python3 "$root/bench/idle_agents.py" "$devserver" 2000)
  idle_growth=$(sed -E 's/.*\+([0-9.]+) MiB.*/\1/' <<<"$idle_line")
  row "devserver VmRSS growth with 2000 idle agents (MiB)" "-" "$idle_growth" "-" \
    "<= 64 ($(verdict "$idle_growth" 64 le))"
fi

{
  echo "scenario|direct|tunnel|ratio|goal"
  printf '%s\n' "${rows[@]}"
} | column -t -s '|'
