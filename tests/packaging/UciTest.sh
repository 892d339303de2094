# The translation of `uci show vornel` into the daemon's YAML (packaging/openwrt/vornel-uci.sh),
# in the shell that runs this file: CTest runs it with dash and with busybox ash, the shell of
# OpenWrt. Each case gives the uci text, the YAML expected and the warnings expected.
#
#   dash tests/packaging/UciTest.sh SOURCE_DIR
set -u
SOURCE_DIR=${1:?usage: UciTest.sh SOURCE_DIR}
DATA=$SOURCE_DIR/tests/packaging/data
. "$SOURCE_DIR/packaging/openwrt/vornel-uci.sh"

WORK=$(mktemp -d /tmp/vornel-uci-test.XXXXXX) || exit 1
trap 'rm -rf "$WORK"' EXIT INT TERM
passed=0
failed=0
HEADER="# Written from /etc/config/vornel by /etc/init.d/vornel at every start and reload."

pass() {
	passed=$((passed + 1))
	echo "PASS $1"
}

fail() {
	failed=$((failed + 1))
	echo "FAIL $1"
}

# check NAME STATUS: translates $WORK/in, compares the output with $WORK/yaml (after the
# header line) and the warnings with $WORK/warn, and the exit status with STATUS.
check() {
	status=0
	vornel_uci_to_yaml <"$WORK/in" >"$WORK/out" 2>"$WORK/err" || status=$?
	{ echo "$HEADER"; cat "$WORK/yaml"; } >"$WORK/want"
	if [ "$status" = "${2:-0}" ] && cmp -s "$WORK/out" "$WORK/want" && cmp -s "$WORK/err" "$WORK/warn"; then
		pass "$1"
	else
		fail "$1 (status $status, expected ${2:-0})"
		diff "$WORK/want" "$WORK/out" | sed 's/^/    yaml: /'
		diff "$WORK/warn" "$WORK/err" | sed 's/^/    warnings: /'
	fi
}

# Every option at once, with values that need quoting in YAML.
cp "$DATA/every-option.uci" "$WORK/in"
tail -n +2 "$DATA/every-option.yml" >"$WORK/yaml"
: >"$WORK/warn"
check "every option"

# Every key of the sample configuration has its option.
sed -n 's/^\([A-Z][A-Za-z0-9]*\):.*/\1/p' "$SOURCE_DIR/vornel.yml.sample" | sort >"$WORK/keys"
sed -n 's/^\([A-Z][A-Za-z0-9]*\):.*/\1/p' "$DATA/every-option.yml" | sort >"$WORK/translated"
if [ -s "$WORK/keys" ] && cmp -s "$WORK/keys" "$WORK/translated"; then
	pass "every key of vornel.yml.sample"
else
	fail "every key of vornel.yml.sample"
	diff "$WORK/keys" "$WORK/translated" | sed 's/^/    keys: /'
fi

cat >"$WORK/in" <<'EOF'
vornel.main=vornel
vornel.main.lan_interface='br-lan' 'wl an0' 'it'\''s' 'a"b'
vornel.main.wan_interface='wan'
vornel.main.trusted_dns_server='2001:db8::53'
EOF
cat >"$WORK/yaml" <<'EOF'
LanInterfaces: ["br-lan", "wl an0", "it's", "a\"b"]
WanInterfaces: ["wan"]
TrustedDnsServers: ["2001:db8::53"]
EOF
: >"$WORK/warn"
check "lists, one element or several"

cat >"$WORK/in" <<'EOF'
vornel.main=vornel
vornel.main.user='a:b'
vornel.main.group='it'\''s'
vornel.main.pid_file='/run/"x"\y #z'
vornel.main.dump_file=''
vornel.main.match_file='- [x]: {y}, &z *w !v %u @t `s'
vornel.main.dns_cache_file=''\'''
vornel.main.upload_mode='Account' 
EOF
cat >"$WORK/yaml" <<'EOF'
User: "a:b"
Group: "it's"
PidFile: "/run/\"x\"\\y #z"
DumpFile: ""
MatchFile: "- [x]: {y}, &z *w !v %u @t `s"
DnsCacheFile: "'"
UploadMode: "Account"
EOF
: >"$WORK/warn"
check "quoting: colon, quotes, backslash, YAML signs, empty"

cat >"$WORK/in" <<'EOF'
vornel.main=vornel
vornel.main.debug_ssdp='1'
vornel.main.debug_mdns='yes'
vornel.main.debug_events='on'
vornel.main.debug_flow_track='true'
vornel.main.debug_host_cache='enabled'
vornel.main.use_nf_conntrack='0'
vornel.main.firewall_block_traffic='no'
vornel.main.report_traffic_to_rfc1918='off'
vornel.main.debug_ws_discovery='false'
vornel.main.debug_packet_snoop='disabled'
vornel.main.debug_ssdp='maybe'
vornel.main.debug_mdns=''
vornel.main.debug_events='True'
EOF
cat >"$WORK/yaml" <<'EOF'
DebugSsdp: true
DebugMdns: true
DebugEvents: true
DebugFlowTrack: true
DebugHostCache: true
UseNfConntrack: false
FirewallBlockTraffic: false
ReportTrafficToRfc1918: false
DebugWsDiscovery: false
DebugPacketSnoop: false
EOF
cat >"$WORK/warn" <<'EOF'
vornel: ignoring option debug_ssdp: 'maybe' is not a bool (0 or 1)
vornel: ignoring option debug_mdns: '' is not a bool (0 or 1)
vornel: ignoring option debug_events: 'True' is not a bool (0 or 1)
EOF
check "bools: UCI's spellings, others left out"

cat >"$WORK/in" <<'EOF'
vornel.main=vornel
vornel.main.match_interval='0060'
vornel.main.prune_interval='0'
vornel.main.max_hosts='000'
vornel.main.expire_host='4294967295'
vornel.main.traffic_report_interval='4294967296'
vornel.main.device_report_interval='-1'
vornel.main.ws_discovery_probe_interval='1h'
vornel.main.max_tcp_streams=''
vornel.main.tcp_reassembly_bytes='00000000000000000001'
vornel.main.max_dns_cname_records='99999999999'
vornel.main.max_dns_address_records='4199999999'
vornel.main.max_flows_per_host='4300000000'
EOF
cat >"$WORK/yaml" <<'EOF'
MatchInterval: 60
PruneInterval: 0
MaxHosts: 0
ExpireHost: 4294967295
TcpReassemblyBytes: 1
MaxDnsAddressRecords: 4199999999
EOF
cat >"$WORK/warn" <<'EOF'
vornel: ignoring option traffic_report_interval: '4294967296' is not a number from 0 to 4294967295
vornel: ignoring option device_report_interval: '-1' is not a number from 0 to 4294967295
vornel: ignoring option ws_discovery_probe_interval: '1h' is not a number from 0 to 4294967295
vornel: ignoring option max_tcp_streams: '' is not a number from 0 to 4294967295
vornel: ignoring option max_dns_cname_records: '99999999999' is not a number from 0 to 4294967295
vornel: ignoring option max_flows_per_host: '4300000000' is not a number from 0 to 4294967295
EOF
check "numbers: leading zeros dropped, out of range left out"

cat >"$WORK/in" <<'EOF'
vornel.main=vornel
vornel.main.enabled='0'
vornel.main.LanInterfaces='eth0'
vornel.main.max_host='10'
vornel.main.user='a' 'b'
vornel.main.group='unterminated
vornel.main.pid_file=bare
vornel.main.match_interval='60'
vornel.second=vornel
vornel.second.match_interval='30'
vornel.@rule[0]=rule
vornel.@rule[0].match_interval='20'
network.lan=interface

EOF
cat >"$WORK/yaml" <<'EOF'
MatchInterval: 60
EOF
cat >"$WORK/warn" <<'EOF'
vornel: ignoring unknown option LanInterfaces
vornel: ignoring unknown option max_host
vornel: ignoring option user: it takes one value, not 2
vornel: ignoring option group: its value is not quoted as uci quotes
vornel: ignoring option pid_file: its value is not quoted as uci quotes
vornel: ignoring section second: only the first vornel section is read
vornel: ignoring section @rule[0] of type rule
vornel: ignoring a line that is no vornel setting: network.lan=interface
EOF
check "unknown options, bad values and other sections left out with a warning"

cat >"$WORK/in" <<'EOF'
vornel.@vornel[0]=vornel
vornel.@vornel[0].wan_interface='pppoe-wan'
EOF
cat >"$WORK/yaml" <<'EOF'
WanInterfaces: ["pppoe-wan"]
EOF
: >"$WORK/warn"
check "an anonymous section"

: >"$WORK/in"
: >"$WORK/yaml"
echo "vornel: no section of type vornel in /etc/config/vornel" >"$WORK/warn"
check "no section at all fails" 1

# The package's default /etc/config/vornel: no warning, fw4's nftables and the files on flash
# and in RAM where the package wants them.
awk -v package=vornel -f "$SOURCE_DIR/tests/packaging/uci-show.awk" \
	"$SOURCE_DIR/packaging/openwrt/vornel.config" >"$WORK/in"
if vornel_uci_to_yaml <"$WORK/in" >"$WORK/out" 2>"$WORK/err" && [ ! -s "$WORK/err" ] &&
	grep -qx 'FirewallBackend: "nftables"' "$WORK/out" &&
	grep -qx 'DeviceProfilesFile: "/etc/vornel/DeviceProfiles.json"' "$WORK/out" &&
	grep -qx 'MatchFile: "/etc/vornel/DeviceMatches.json"' "$WORK/out" &&
	grep -qx 'DnsCacheFile: "/var/vornel/DnsCache.json"' "$WORK/out" &&
	grep -qx 'DumpFile: "/var/vornel/DeviceDump.json"' "$WORK/out" &&
	grep -qx 'LanInterfaces: \["br-lan"\]' "$WORK/out"; then
	pass "the default /etc/config/vornel"
else
	fail "the default /etc/config/vornel"
	sed 's/^/    /' "$WORK/out" "$WORK/err"
fi

# The README's table of the UCI options names every option with its key.
missing=
for entry in $(sed -n 's/^\t\([a-z0-9_]*\)) echo "\([A-Za-z0-9]*\) [a-z]*" ;;$/\1=\2/p' \
	"$SOURCE_DIR/packaging/openwrt/vornel-uci.sh"); do
	option=${entry%=*}
	key=${entry#*=}
	grep -q "^| \`$option\` | [^|]* | \`$key\` |" "$SOURCE_DIR/README.md" || missing="$missing $option"
done
if [ -n "$entry" ] && [ -z "$missing" ]; then
	pass "the README's table of the UCI options"
else
	fail "the README's table of the UCI options, missing:$missing"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
