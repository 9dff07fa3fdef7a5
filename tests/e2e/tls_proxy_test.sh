#!/usr/bin/env bash
# The service for a team, run for real: nginx terminating TLS with a wildcard certificate of a test
# CA, configured with the server blocks of the README's "Hosting for a team" section, the service
# behind it with --public-url https://tunnels.test and a machines file, and a machine that runs
# `init` and `expose` over https:// and wss:// (trusting the CA through SSL_CERT_FILE). A visitor
# fetches a binary file through https://<name>.tunnels.test and uploads one; a client guessing
# tokens through nginx is refused by its own address. Everything runs in
# private network, mount and PID namespaces: nothing leaves loopback, tunnels.test resolves through
# an /etc/hosts of the test's own, and every process ends with the test.
# Usage: tls_proxy_test.sh [ravesk-dorl ravesk-dorl-devserver README.md]   (default: build/)
# Exits 77 (skipped) when nginx is not installed.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cli=$(realpath "${1:-$root/build/src/cli/ravesk-dorl}")
devserver=$(realpath "${2:-$root/build/devserver/ravesk-dorl-devserver}")
readme=$(realpath "${3:-$root/README.md}")

nginx=$(command -v nginx || true)
[ -n "$nginx" ] || nginx=/usr/sbin/nginx
if [ ! -x "$nginx" ]; then
  echo "nginx is not installed: skipped"
  exit 77
fi

if [ -z "${RAVESK_TLS_PROXY_INSIDE:-}" ]; then
  # Root makes the namespaces directly; anyone else in a user namespace of their own.
  flags=(--net --mount --pid --fork --mount-proc)
  [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
  exec env RAVESK_TLS_PROXY_INSIDE=1 unshare "${flags[@]}" bash "$0" "$cli" "$devserver" "$readme"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/ravesk-tls-proxy.XXXXXX")
cleanup() {
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    for f in devserver.err devserver.out nginx/error.log agent.log; do
      [ -s "$dir/$f" ] && { echo "--- $f"; tail -n 30 "$dir/$f"; }
    done
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# wait_for DESCRIPTION COMMAND...: retries the command for up to 10 seconds.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  fail "timed out waiting for $what"
}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

ip link set lo up
printf '127.0.0.1 localhost tunnels.test\n::1 localhost\n' >"$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts

# A test CA and a certificate for tunnels.test and *.tunnels.test that it signed.
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=ravesk test CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=tunnels.test" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:tunnels.test,DNS:*.tunnels.test\nextendedKeyUsage=serverAuth\n' >ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile ext.cnf -out server.pem 2>/dev/null

# nginx with the README's blocks, for tunnels.test, with files of its own under $dir/nginx.
mkdir -p nginx/tmp
blocks=$(awk '/^## Hosting for a team/ { on = 1 } on && /^```nginx$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$readme")
[ -n "$blocks" ] || fail "no nginx block in the README's \"Hosting for a team\" section"
blocks=$(sed -e 's/tunnels\.example\.com/tunnels.test/g' \
  -e "s#ssl_certificate .*#ssl_certificate $dir/server.pem;#" \
  -e "s#ssl_certificate_key .*#ssl_certificate_key $dir/server.key;#" <<<"$blocks")
temp_paths="client_body_temp_path $dir/nginx/tmp/body; proxy_temp_path $dir/nginx/tmp/proxy;"
for m in fastcgi uwsgi scgi; do
  "$nginx" -V 2>&1 | grep -q -- "--without-http_${m}_module" || temp_paths+=" ${m}_temp_path $dir/nginx/tmp/$m;"
done
cat >nginx/nginx.conf <<EOF
user root root;
worker_processes 1;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 256; }
http {
  access_log $dir/nginx/access.log;
  $temp_paths
$blocks
}
EOF
"$nginx" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -t -q || fail "nginx refuses the README's configuration"
"$nginx" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -g 'daemon off;' &
wait_for "nginx on 443" bash -c 'exec 3<>/dev/tcp/127.0.0.1/443'

# The service behind it, on the address the README's blocks proxy to.
token=$(openssl rand -hex 32)
printf '# the team\nlaptop %s\n' "$token" >machines
chmod 600 machines
# nginx runs on this machine: trusted, as the packaged defaults file trusts it, to name the client.
"$devserver" --listen 127.0.0.1:7070 --machines-file machines --public-url https://tunnels.test \
  --trusted-proxy 127.0.0.1 >devserver.out 2>devserver.err &
wait_for "the service's init line" grep -q "^ravesk-dorl init " devserver.out
init_line=$(grep "^ravesk-dorl init " devserver.out)
[ "$init_line" = "ravesk-dorl init https://tunnels.test wss://tunnels.test/v1/agent laptop <token>" ] ||
  fail "init line: $init_line"

# A local service: GET /file answers the file, POST answers the body's SHA-256 and length.
head -c 3000000 /dev/urandom >file.bin
cat >app.py <<'EOF'
import hashlib, http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        with open(sys.argv[2], "rb") as f:
            self.answer(f.read(), "application/octet-stream")
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer(("%s %d\n" % (hashlib.sha256(body).hexdigest(), len(body))).encode(), "text/plain")
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
EOF
python3 app.py 3000 file.bin &
wait_for "the local service" bash -c 'exec 3<>/dev/tcp/127.0.0.1/3000'

# The machine: init and expose through nginx, trusting the test CA.
export RAVESK_CONFIG_PATH=$dir/config.toml SSL_CERT_FILE=$dir/ca.pem HOME=$dir
"$cli" init https://tunnels.test wss://tunnels.test/v1/agent laptop "$token" >/dev/null
url=$("$cli" expose 3000 --subdomain app) || fail "expose failed: $url"
[ "$url" = "https://app.tunnels.test" ] || fail "expose printed '$url'"
"$cli" ls | grep -q "app.tunnels.test.* online" || wait_for "the agent" bash -c "'$cli' ls | grep -q online"

# Visitors, through nginx with the CA's certificate checked.
visit=(curl -sS --fail --cacert "$dir/ca.pem" --resolve app.tunnels.test:443:127.0.0.1 --max-time 60)
"${visit[@]}" -o got.bin https://app.tunnels.test/file.bin || fail "download failed"
cmp -s file.bin got.bin || fail "the download differs from the file"
head -c 5000000 /dev/urandom >upload.bin
answer=$("${visit[@]}" --data-binary @upload.bin -H "Content-Type: application/octet-stream" https://app.tunnels.test/upload)
[ "$answer" = "$(sha256sum upload.bin | cut -d' ' -f1) 5000000" ] || fail "upload answered '$answer'"
# Plain HTTP is sent to https, as the README's blocks say.
redirect=$(curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' --resolve app.tunnels.test:80:127.0.0.1 \
  http://app.tunnels.test/x)
[ "$redirect" = "301 https://app.tunnels.test/x" ] || fail "plain HTTP answered '$redirect'"

# Wrong tokens count against the client that nginx names, not against nginx: a guesser on
# 127.0.0.2 gets 429 after ten, at the control plane and at the agent endpoint (whose location
# must pass X-Forwarded-For too), while the machine on 127.0.0.1 carries on.
guess=(curl -sS -o /dev/null -w '%{http_code}' --http1.1 --max-time 5 --cacert "$dir/ca.pem"
  --resolve tunnels.test:443:127.0.0.1 --interface 127.0.0.2)
for i in $(seq 10); do
  code=$("${guess[@]}" -H "Authorization: Bearer guess-$i" "https://tunnels.test/v1/tunnels?machine_id=laptop")
  [ "$code" = 401 ] || fail "wrong token $i answered $code"
done
code=$("${guess[@]}" -H "Authorization: Bearer guess-11" "https://tunnels.test/v1/tunnels?machine_id=laptop")
[ "$code" = 429 ] || fail "the eleventh wrong token answered $code"
code=$("${guess[@]}" -H "Connection: Upgrade" -H "Upgrade: websocket" -H "Sec-WebSocket-Version: 13" \
  -H "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==" https://tunnels.test/v1/agent || true)
[ "$code" = 429 ] || fail "the agent endpoint answered the refused client $code"
failures=$(grep -c "failed login from 127.0.0.2 at the control plane: invalid token" devserver.err || true)
[ "$failures" = 10 ] || fail "$failures failed logins logged for 127.0.0.2, not 10"
"$cli" ls | grep -q "app.tunnels.test" || fail "the machine was refused with the guesser"

# The token showed up nowhere but in the files that hold it.
! grep -qF "$token" devserver.out devserver.err nginx/error.log nginx/access.log || fail "the token was logged"
echo "ok: https://app.tunnels.test through nginx: download and upload byte-exact; a token guesser behind nginx got 429"
