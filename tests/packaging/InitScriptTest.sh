# The OpenWrt init script (packaging/openwrt/vornel.init) in the shell that runs this file
# (dash or busybox ash). procd, rc.common and uci do not exist off OpenWrt: the functions the
# script calls are stood in for by ones that record what they were asked, and uci prints a
# fixture. What is checked is the script's own work: the YAML it writes at start and reload,
# the instance it hands to procd, the triggers, and what it logs.
#
#   dash tests/packaging/InitScriptTest.sh SOURCE_DIR
set -u
SOURCE_DIR=${1:?usage: InitScriptTest.sh SOURCE_DIR}
WORK=$(mktemp -d /tmp/vornel-init-test.XXXXXX) || exit 1
trap 'rm -rf "$WORK"' EXIT INT TERM
passed=0
failed=0

expect() {
	if [ "$2" = 0 ]; then
		passed=$((passed + 1))
		echo "PASS $1"
	else
		failed=$((failed + 1))
		echo "FAIL $1"
		for file in procd log; do
			[ -s "$WORK/$file" ] && sed "s/^/    $file: /" "$WORK/$file"
		done
	fi
}

uci() {
	[ "$*" = "-q show vornel" ] && cat "$WORK/uci"
}
logger() {
	echo "$*" >>"$WORK/log"
	sed 's/^/  /' >>"$WORK/log"
}
config_load() { :; }
config_get_bool() {
	eval "$1=\${ENABLED:-$4}"
}
procd_open_instance() { echo "open" >>"$WORK/procd"; }
procd_set_param() { echo "param $*" >>"$WORK/procd"; }
procd_close_instance() { echo "close" >>"$WORK/procd"; }
procd_send_signal() { echo "signal $*" >>"$WORK/procd"; }
procd_add_reload_trigger() { echo "reload-trigger $*" >>"$WORK/procd"; }
procd_add_interface_trigger() { echo "interface-trigger $*" >>"$WORK/procd"; }

sed -e 's|@CMAKE_INSTALL_FULL_SBINDIR@|/usr/sbin|' \
	-e "s|@CMAKE_INSTALL_FULL_BINDIR@|$WORK/bin|" \
	-e "s|@VORNEL_DATADIR@|$SOURCE_DIR/packaging/openwrt|" \
	"$SOURCE_DIR/packaging/openwrt/vornel.init" >"$WORK/vornel.init"
. "$WORK/vornel.init"
CONF=$WORK/var/etc/vornel.yml
STATE_DIRS="$WORK/flash $WORK/ram"

reset() {
	rm -f "$WORK/procd" "$WORK/log"
}

reset
cat >"$WORK/uci" <<'EOF'
vornel.main=vornel
vornel.main.enabled='1'
vornel.main.lan_interface='br-lan'
vornel.main.firewall_backend='nftables'
vornel.main.user='a\tb\\c'
EOF
start_service
status=$?
cat >"$WORK/want" <<EOF
open
param command /usr/sbin/vornel -n -c $CONF
param respawn
param stdout 1
param stderr 1
close
EOF
cat >"$WORK/yaml" <<'EOF'
# Written from /etc/config/vornel by /etc/init.d/vornel at every start and reload.
LanInterfaces: ["br-lan"]
FirewallBackend: "nftables"
User: "a\\tb\\\\c"
EOF
[ "$status" = 0 ] && cmp -s "$WORK/procd" "$WORK/want" && cmp -s "$CONF" "$WORK/yaml" &&
	[ -d "$WORK/flash" ] && [ -d "$WORK/ram" ] && [ ! -e "$WORK/log" ] && [ ! -e "$CONF.new" ]
expect "start writes the YAML and runs the daemon in the foreground, output to the log" $?

reset
echo "vornel.main.debug_mdns='perhaps'" >>"$WORK/uci"
echo "vornel.main.colour='blue'" >>"$WORK/uci"
reload_service
status=$?
cat >"$WORK/want" <<'EOF'
-t vornel -p daemon.warn
  vornel: ignoring option debug_mdns: 'perhaps' is not a bool (0 or 1)
  vornel: ignoring unknown option colour
EOF
[ "$status" = 0 ] && cmp -s "$WORK/log" "$WORK/want" &&
	[ "$(cat "$WORK/procd")" = "signal vornel * HUP" ] &&
	grep -qx 'User: "a\\\\tb\\\\\\\\c"' "$CONF" && ! grep -q 'Debug\|colour' "$CONF"
expect "reload rewrites the YAML, logs the warnings and sends SIGHUP" $?

reset
cp "$CONF" "$WORK/before"
echo "network.lan=interface" >"$WORK/uci"
start_service
start=$?
reload_service
reload=$?
[ "$start" != 0 ] && [ "$reload" != 0 ] && [ ! -e "$WORK/procd" ] &&
	cmp -s "$CONF" "$WORK/before" &&
	grep -qx -- '-t vornel -p daemon.err' "$WORK/log" &&
	grep -q 'no section of type vornel' "$WORK/log"
expect "without a vornel section nothing starts or reloads, and the file in force stays" $?

reset
cp "$SOURCE_DIR/tests/packaging/data/every-option.uci" "$WORK/uci"
ENABLED=0 start_service
status=$?
[ "$status" = 0 ] && [ ! -e "$WORK/procd" ] && cmp -s "$CONF" "$WORK/before"
expect "enabled 0 starts nothing" $?

reset
service_triggers
cat >"$WORK/want" <<'EOF'
reload-trigger vornel
interface-trigger interface.*.up lan /etc/init.d/vornel restart
EOF
cmp -s "$WORK/procd" "$WORK/want"
expect "a commit of the vornel configuration reloads the daemon" $?

# vornelctl: records its arguments, answers with a line and the exit status in $CTL_STATUS.
mkdir -p "$WORK/bin"
cat >"$WORK/bin/vornelctl" <<EOF
#!/bin/sh
printf '%s|' "\$@" >"$WORK/ctl-args"
echo "vornel is running"
exit \${CTL_STATUS:-0}
EOF
chmod +x "$WORK/bin/vornelctl"

# check_status NAME UCI-LINE WANT-ARGS WANT-STATUS [CTL_STATUS]: starts with the UCI line,
# then asks for the status. Empty WANT-ARGS: vornelctl must not be asked.
check_status() {
	reset
	rm -f "$WORK/ctl-args"
	printf 'vornel.main=vornel\n%s\n' "$2" >"$WORK/uci"
	start_service >/dev/null
	out=$(CTL_STATUS=${5:-0} status_service 2>"$WORK/err")
	status=$?
	if [ -n "$3" ]; then
		[ "$status" = "$4" ] && [ "$(cat "$WORK/ctl-args" 2>/dev/null)" = "$3" ] &&
			[ "$out" = "vornel is running" ] && [ ! -s "$WORK/err" ]
	else
		[ "$status" = "$4" ] && [ ! -e "$WORK/ctl-args" ] && [ -z "$out" ] &&
			grep -q "control socket is turned off" "$WORK/err"
	fi
	expect "$1" $?
}
check_status "status asks vornelctl on the configured socket" \
	"vornel.main.control_socket='/var/run/vornel/control.sock'" \
	"-s|/var/run/vornel/control.sock|status|" 0
check_status "status passes vornelctl's failure on (daemon not running)" \
	"vornel.main.control_socket='/tmp/a \"b\\c.sock'" '-s|/tmp/a "b\c.sock|status|' 1 1
check_status "status without the option asks the default socket" \
	"vornel.main.lan_interface='br-lan'" "status|" 0
check_status "status with the socket turned off says so and asks nobody" \
	"vornel.main.control_socket=''" "" 1

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
