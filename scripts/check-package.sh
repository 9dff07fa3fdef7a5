#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it: the executables run from the
# unpacked package; the control fields, file modes and stripped binaries; lintian reports no
# error; groff has no warning for the manual pages; systemd-analyze verify passes for the service's
# unit and the agent's user unit, and the unit's reload and stop lines; the maintainer scripts run
# what Debian's helpers would for each way dpkg calls them; the bash completion completes; the
# manual pages' synopses, options and their explanations, and the development service's start-up
# lines agree with what the executables print. Ends with "N passed, N failed".
# Usage: scripts/check-package.sh [build-dir]    (default build-dir: build-package)
set -euo pipefail
cd "$(dirname "$0")/.."

if ! built=$(bash scripts/package.sh "${1:-build-package}"); then
  printf '%s\n' "$built"
  echo "scripts/package.sh failed"
  exit 1
fi
deb=$(tail -n1 <<<"$built")
work=$(mktemp -d "${TMPDIR:-/tmp}/ravesk-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
dpkg-deb -x "$deb" "$root"
cli=$root/usr/bin/ravesk-dorl
devserver=$root/usr/bin/ravesk-dorl-devserver
man1=$root/usr/share/man/man1
completion=$root/usr/share/bash-completion/completions/ravesk-dorl

passed=0
failed=0
ok() {
  passed=$((passed + 1))
  echo "ok    $1"
}
not_ok() {
  failed=$((failed + 1))
  echo "FAIL  $1"
  if [ -n "${2:-}" ]; then printf '%s\n' "$2" | sed 's/^/      /'; fi
}
# check NAME COMMAND...: passes when the command succeeds; its output is shown when it fails.
check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then ok "$name"; else not_ok "$name" "$out"; fi
}
# expect NAME EXPECTED ACTUAL
expect() {
  if [ "$2" = "$3" ]; then ok "$1"; else not_ok "$1" "expected: '$2'"$'\n'"actual:   '$3'"; fi
}

echo "== package $deb"

check "ravesk-dorl help runs from the unpacked package" "$cli" help
check "ravesk-dorl-devserver --help runs from the unpacked package" "$devserver" --help

field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
expect "file name is <package>_<version>_<arch>.deb" \
  "ravesk-dorl_${version}_$(dpkg --print-architecture).deb" "$(basename "$deb")"
expect "section" net "$(field Section)"
check "Depends lists the shared libraries the executables use" \
  grep -Eq '(^|, )libc6 .*libcurl4 .*libssl3 .*libstdc\+\+6' <<<"$(field Depends)"
check "Maintainer is 'Name <address>'" grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$(field Maintainer)"
expect "the changelog's latest entry is the package's version" "$version" \
  "$(zcat "$root/usr/share/doc/ravesk-dorl/changelog.gz" | sed -n '1s/^ravesk-dorl (\([^)]*\)).*/\1/p')"

# dpkg-deb -c: mode, owner, size, date, time, path. Executables in usr/bin 0755, every other file
# 0644, every directory 0755, everything root's.
bad_modes=$(dpkg-deb -c "$deb" | awk '
  $2 != "root/root" { print; next }
  $6 ~ /\/$/ { if ($1 != "drwxr-xr-x") print; next }
  $6 ~ /^\.\/usr\/bin\// { if ($1 != "-rwxr-xr-x") print; next }
  $1 != "-rw-r--r--" { print }')
expect "file modes and owners" "" "$bad_modes"
check "binaries are stripped" bash -c '! file "$@" | grep -v ", stripped"' _ "$cli" "$devserver"

echo "== lintian"
# lintian warns that it runs as root; CI runs as root. Errors fail the check, warnings are listed.
if lint=$(lintian --fail-on error "$deb" 2>&1); then
  ok "lintian reports no error"
  if [ -n "$lint" ]; then printf '%s\n' "$lint" | sed 's/^/      /'; fi
else
  not_ok "lintian reports no error" "$lint"
fi

echo "== manual pages"
for page in ravesk-dorl ravesk-dorl-devserver; do
  expect "groff -man -ww has nothing to say about $page(1)" "" \
    "$(zcat "$man1/$page.1.gz" | groff -man -ww -z 2>&1)"
done

# The lines of a man page section (.SH NAME) in plain text: requests dropped, font escapes removed.
plain() { sed -e '/^\./d' -e 's/\\f[BIRP]//g; s/\\f([A-Z][A-Z]//g; s/\\f\[[^]]*\]//g; s/\\-/-/g; s/\\&//g; s/\\e/\\/g'; }
section() { zcat "$1" | awk -v s=".SH $2" '$0 == s { on = 1; next } /^\.SH/ { on = 0 } on' | plain; }
# The tags of the .TP paragraphs in a section, in plain text.
tags() { zcat "$1" | awk -v s=".SH $2" '$0 == s { on = 1; next } /^\.SH/ { on = 0 } on && tag { print; tag = 0 } on && /^\.TP/ { tag = 1 }' | plain; }
# Lines of the first list missing from the second.
missing() { comm -23 <(sort -u <<<"$1") <(sort -u <<<"$2"); }

man_cli=$man1/ravesk-dorl.1.gz
synopsis=$(section "$man_cli" SYNOPSIS)
# Every usage line, from "help" and from "help <command>" for each command that "help" lists.
usage=$("$cli" help | sed -n 's/^  \(ravesk-dorl \)/\1/p')
commands=$(awk '{ print $2 }' <<<"$usage")
for c in $commands; do
  usage+=$'\n'$("$cli" help "$c" | sed -n 's/^Usage: //p')
  # The lines after the usage line explain it; the manual says the same.
  while IFS= read -r line; do
    check "ravesk-dorl(1) says '$line'" grep -qF -- "$line" <(zcat "$man_cli" | plain)
  done < <("$cli" help "$c" | sed '/^Usage: /d')
done
expect "ravesk-dorl(1) SYNOPSIS has every usage line" "" "$(missing "$usage" "$synopsis")"
# help, agent and --version are handled before the other commands and have no usage line of their own.
documented=$(grep -Ev '^ravesk-dorl (help|agent|--version)( |$)' <<<"$synopsis")
expect "ravesk-dorl(1) SYNOPSIS has no line that the usage lacks" "" "$(missing "$documented" "$usage")"

man_dev=$man1/ravesk-dorl-devserver.1.gz
dev_help=$("$devserver" --help)
expect "ravesk-dorl-devserver(1) SYNOPSIS is the usage line" \
  "$(sed -n 's/^Usage: //p' <<<"$dev_help")" "$(section "$man_dev" SYNOPSIS)"
# "  --listen HOST:PORT       address to ..." gives "--listen HOST:PORT".
options=$(sed -n 's/^  \(-[^ ].*\)/\1/p' <<<"$dev_help" | sed 's/   .*//')
option_tags=$(tags "$man_dev" OPTIONS)
expect "ravesk-dorl-devserver(1) OPTIONS has every option of --help" "" "$(missing "$options" "$option_tags")"
expect "ravesk-dorl-devserver(1) OPTIONS has no option that --help lacks" "" "$(missing "$option_tags" "$options")"
while IFS= read -r default; do
  check "ravesk-dorl-devserver(1) says '$default'" grep -qF -- "$default" <(section "$man_dev" OPTIONS)
done < <(grep -o '(default [^;)]*' <<<"$dev_help" | tr -d '(')

# A manual page as groff renders it, one paragraph per line, without bold or underlining.
rendered() { zcat "$1" | groff -man -Tutf8 -P-cbou -rLL=2000n 2>/dev/null; }
# The lines of a section (heading NAME) of a rendered page.
rendered_section() { awk -v s="$2" '$0 == s { on = 1; next } /^[A-Z]/ { on = 0 } on' <<<"$1"; }
# Each option of a --help text on one line: "--listen HOST:PORT<TAB>address to listen on ...".
help_options() {
  awk '/^  -/ { if (tag != "") print tag "\t" text; line = substr($0, 3); i = index(line, "   ")
                tag = substr(line, 1, i - 1); text = substr(line, i); next }
       tag != "" && /^      / { text = text " " $0; next }
       tag != "" { print tag "\t" text; tag = "" }
       END { if (tag != "") print tag "\t" text }'
}
# The paragraph of a tag in a rendered section: the tag's line and those after it, up to the next
# tag.
tag_paragraph() { awk -v t="$2" 'on && /^       [^ ]/ { exit } index($0, "       " t) == 1 { on = 1 } on' <<<"$1"; }
# The words of five letters or more, in lower case, one per line.
long_words() { tr -cs 'A-Za-z0-9_' '\n' | tr 'A-Z' 'a-z' | awk 'length >= 5' | sort -u; }

dev_page=$(rendered "$man_dev")
dev_options=$(rendered_section "$dev_page" OPTIONS)
# What --help says about an option, the manual says too: every longer word of its explanation is
# in the option's paragraph (the manual may say more).
while IFS=$'\t' read -r tag text; do
  expect "ravesk-dorl-devserver(1) explains $tag with every word of --help" "" \
    "$(missing "$(long_words <<<"$text")" "$(tag_paragraph "$dev_options" "$tag" | long_words)")"
done < <(help_options <<<"$dev_help")

# The start-up lines, as the unpacked service prints them on a free loopback port, with the port
# shown as 7070, the default, as the manual pages show it: the same lines in both pages' examples,
# and each line's first words quoted in the service's DESCRIPTION.
started=$work/startup
"$devserver" --listen 127.0.0.1:0 --machine laptop:s3cret >"$started" 2>/dev/null &
dev_pid=$!
for _ in $(seq 100); do
  grep -q '^ravesk-dorl init .* laptop s3cret$' "$started" && break
  sleep 0.1
done
kill "$dev_pid" 2>/dev/null || true
wait "$dev_pid" || true
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$started")
startup=$(sed '/^ravesk-dorl init .* laptop s3cret$/q' "$started" | sed "s/:$port\([^0-9]\|$\)/:7070\1/g")
check "ravesk-dorl-devserver starts: its lines end with the init line" grep -q '^ravesk-dorl init ' <<<"$startup"
# The lines that follow COMMAND in a page's EXAMPLES, as many as the service printed.
example_output() {
  rendered_section "$(rendered "$1")" EXAMPLES | sed 's/^ *//' |
    awk -v c="$2" -v n="$(grep -c '' <<<"$startup")" 'on && n-- > 0 { print } $0 == c { on = 1 }'
}
expect "ravesk-dorl-devserver(1) EXAMPLES show the start-up lines" "$startup" \
  "$(example_output "$man_dev" '$ ravesk-dorl-devserver --machine laptop:s3cret')"
expect "ravesk-dorl(1) EXAMPLES show the start-up lines" "$startup" \
  "$(example_output "$man_cli" '$ ravesk-dorl-devserver --machine laptop:s3cret &')"
dev_description=$(rendered_section "$dev_page" DESCRIPTION)
while IFS= read -r line; do
  first=$(cut -d' ' -f1-2 <<<"$line")
  check "ravesk-dorl-devserver(1) DESCRIPTION names the start-up line '$first ...'" \
    grep -qF -- "“$first" <<<"$dev_description"
done <<<"$startup"
echo "== systemd unit"
unit=lib/systemd/system/ravesk-dorl-devserver.service
check "the package has the service's unit" test -f "$root/$unit"
expect "/etc/default/ravesk-dorl-devserver is a conffile" /etc/default/ravesk-dorl-devserver \
  "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)"
# verify runs the unit's executable and man page check against the host: point them at the
# unpacked package. It reports unknown keys and bad values without failing, so any output fails.
mkdir -p "$work/unit"
sed "s#/usr/bin/ravesk-dorl-devserver#$devserver#" "$root/$unit" >"$work/unit/ravesk-dorl-devserver.service"
expect "systemd-analyze verify has nothing to say about the unit" "" \
  "$(MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/ravesk-dorl-devserver.service" 2>&1 || echo "(failed)")"
agent_unit=usr/lib/systemd/user/ravesk-dorl-agent.service
check "the package has the agent's user unit" test -f "$root/$agent_unit"
check "the agent's unit restarts the agent whatever ends it" grep -qx 'Restart=always' "$root/$agent_unit"
check "... but an agent whose credentials were refused (exit status 77)" \
  grep -qx 'RestartPreventExitStatus=77' "$root/$agent_unit"
# The user manager that verify starts needs a runtime directory of its own.
mkdir -p -m 0700 "$work/runtime"
sed "s#/usr/bin/ravesk-dorl#$cli#" "$root/$agent_unit" >"$work/unit/ravesk-dorl-agent.service"
expect "systemd-analyze verify --user has nothing to say about the agent's unit" "" \
  "$(XDG_RUNTIME_DIR=$work/runtime MANPATH=$root/usr/share/man \
    systemd-analyze verify --user "$work/unit/ravesk-dorl-agent.service" 2>&1 || echo "(failed)")"
# The default options the unit passes are ones the service accepts.
defaults=$(sed -n 's/^DEVSERVER_OPTIONS="\(.*\)"$/\1/p' "$root/etc/default/ravesk-dorl-devserver")
check "the default file's DEVSERVER_OPTIONS are accepted" bash -c '"$1" $2 --help' _ "$devserver" "$defaults"
# `ravesk-dorl-devserver admin` finds the packaged service's admin address without being told.
expect "the admin command's default address is the defaults file's --admin-listen" \
  "$(grep -o -- '--admin-listen [^ ]*' <<<"$defaults" | cut -d' ' -f2)" \
  "$("$devserver" admin --help | sed -n 's/.*--admin HOST:PORT .*(default \([^)]*\)).*/\1/p')"
# ... and the admin token the packaged service makes beside its --state file.
expect "the admin command's default token file is the one the service makes beside its --state" \
  "$(dirname "$(grep -o -- '--state [^ ]*' <<<"$defaults" | cut -d' ' -f2)")/admin-token" \
  "$("$devserver" admin --help | sed -n 's/.*--token-file PATH .*, else \(\/[^;]*\);.*/\1/p')"

# A reload copies the machines file anew and tells the service; a stop gives it time to drain.
check "the unit reloads the service with SIGHUP" grep -qx 'ExecReload=/bin/kill -HUP \$MAINPID' "$root/$unit"
check "the unit's reload copies the machines file anew first" \
  grep -q '^ExecReload=+/bin/sh -c .*cp /etc/ravesk-dorl/machines ' "$root/$unit"
check "the unit passes the runtime directory's copy of the machines file" \
  grep -q '^ExecStart=.* --machines-file /run/ravesk-dorl-devserver/machines ' "$root/$unit"
check "the unit waits longer for a stop than the default drain time" grep -qx 'TimeoutStopSec=60s' "$root/$unit"

echo "== maintainer scripts"
control=$work/control
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  check "$script is in the package and executable" test -x "$control/$script"
  check "$script passes sh -n" sh -n "$control/$script"
done
# Stand-ins for systemctl and Debian's helpers write down how they were called; the scripts run
# as if systemd were running (a directory of ours in place of /run/systemd/system), or not.
stubs=$work/stubs
mkdir -p "$stubs" "$work/systemd-running"
for c in systemctl deb-systemd-invoke deb-systemd-helper; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$c" >"$stubs/$c"
  chmod +x "$stubs/$c"
done
# maintainer_calls SYSTEMD(running|absent) SCRIPT ARGS...: the calls the script makes, ";"-joined.
maintainer_calls() {
  local systemd=$work/systemd-running
  [ "$1" = running ] || systemd=$work/no-systemd
  sed -e "s#/run/systemd/system#$systemd#" \
    "$control/$2" >"$work/script"
  : >"$work/calls"
  CALLS=$work/calls PATH=$stubs:$PATH sh "$work/script" "${@:3}" || echo "(exit $?)" >>"$work/calls"
  paste -sd ';' "$work/calls"
}
# systemd | script and arguments | calls
while IFS='|' read -r systemd args want; do
  # shellcheck disable=SC2086
  expect "with systemd $systemd, $args calls '$want'" "$want" "$(maintainer_calls "$systemd" $args)"
done <<'EOF'
running|postinst configure|systemctl --system daemon-reload
running|postinst configure 0.9.0|systemctl --system daemon-reload;deb-systemd-invoke try-restart ravesk-dorl-devserver.service
running|prerm upgrade 1.0.0|
running|prerm remove|deb-systemd-invoke stop ravesk-dorl-devserver.service
running|postrm upgrade 1.0.0|
running|postrm remove|systemctl --system daemon-reload
running|postrm purge|systemctl --system daemon-reload;deb-systemd-helper purge ravesk-dorl-devserver.service
absent|postinst configure 0.9.0|
absent|prerm remove|
absent|postrm purge|deb-systemd-helper purge ravesk-dorl-devserver.service
EOF

echo "== bash completion"
# Stand-ins for ravesk-dorl that the completion of stop runs as "ravesk-dorl ls".
mkdir -p "$work/two" "$work/failing" "$work/none"
cat >"$work/two/ravesk-dorl" <<'EOF'
#!/bin/sh
[ "$1" = ls ] || exit 1
echo "warning on standard error" >&2
echo "tun_6f1c2a http://docs.localhost:7070 online"
echo "tun_9b04e7 http://vs7vher9.localhost:7070 offline"
EOF
cat >"$work/failing/ravesk-dorl" <<'EOF'
#!/bin/sh
echo "tun_6f1c2a http://docs.localhost:7070 online"
echo "2026/01/01 00:00:00 list tunnels: connection refused" >&2
exit 1
EOF
printf '#!/bin/sh\nexit 0\n' >"$work/none/ravesk-dorl"
chmod +x "$work"/*/ravesk-dorl

# complete FAKE-DIR LINE: the completions for the end of LINE, sorted, on one line, as bash
# computes them for <TAB> with the cursor at the end; anything on standard error is kept too.
complete_line() {
  PATH="$1:$PATH" bash --norc --noprofile -c '
    source "$1"
    line=$2
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
    fn=$(complete -p ravesk-dorl | sed -n "s/.*-F \([^ ]*\).*/\1/p")
    "$fn" ravesk-dorl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " "' _ "$completion" "$2" 2>&1
}
# line | stand-in | completions
while IFS='|' read -r line fake want; do
  expect "completion of '$line'${fake:+ (ls: $fake)}" "$want" "$(complete_line "$work/${fake:-none}" "$line")"
done <<'EOF'
ravesk-dorl ||expose help init ls stop
ravesk-dorl ex||expose
ravesk-dorl s||stop
ravesk-dorl ag||
ravesk-dorl --h||--help
ravesk-dorl --v||--version
ravesk-dorl help ||expose init ls stop
ravesk-dorl help e||expose
ravesk-dorl expose ||
ravesk-dorl expose 3000 ||--auth --auth-file --subdomain
ravesk-dorl expose 3000 --||--auth --auth-file --subdomain
ravesk-dorl expose 3000 --subdomain ||
ravesk-dorl expose 3000 --subdomain app ||--auth --auth-file
ravesk-dorl expose 3000 --auth-file a --||--subdomain
ravesk-dorl expose 3000 app ||
ravesk-dorl ls ||
ravesk-dorl stop |two|tun_6f1c2a tun_9b04e7
ravesk-dorl stop tun_9|two|tun_9b04e7
ravesk-dorl stop tun_6f1c2a |two|
ravesk-dorl stop |failing|
ravesk-dorl stop |none|
EOF

echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
