# Turns the UCI configuration of vornel into the daemon's YAML file. POSIX sh, no programs
# besides the shell itself, so that it runs the same under OpenWrt's ash and Debian's dash.
#
#   . /usr/share/vornel/vornel-uci.sh
#   uci -q show vornel | vornel_uci_to_yaml >/var/etc/vornel.yml
#
# The input is the text of `uci show vornel`: one line per section ("vornel.main=vornel") and
# per option ("vornel.main.lan_interface='br-lan' 'wlan0'"), every value in single quotes with
# a quote inside written as '\''. The options of the first section of type "vornel" are
# written as YAML, each value double-quoted, so that a colon, a '#' or a quote in a value stays
# part of it. An option the daemon does not know, a bool or number that is not one, several
# values for a single-valued option and options of other sections are left out with a warning
# on standard error: the daemon ignores a whole file with one bad value in it, UCI would let
# that value in.

# The YAML key and the kind (str, bool, uint or list) of a UCI option, as "Key kind"; nothing
# for an option that is not a daemon setting.
vornel_uci_option() {
	case $1 in
	device_profiles_file) echo "DeviceProfilesFile str" ;;
	match_file) echo "MatchFile str" ;;
	dump_file) echo "DumpFile str" ;;
	dns_cache_file) echo "DnsCacheFile str" ;;
	client_api_cert_file) echo "ClientApiCertFile str" ;;
	client_api_key_file) echo "ClientApiKeyFile str" ;;
	signature_cert_file) echo "SignatureCertFile str" ;;
	firewall_rules_file) echo "FirewallRulesFile str" ;;
	firewall_block_traffic) echo "FirewallBlockTraffic bool" ;;
	firewall_backend) echo "FirewallBackend str" ;;
	pid_file) echo "PidFile str" ;;
	upload_copy_folder) echo "UploadCopyFolder str" ;;
	control_socket) echo "ControlSocket str" ;;
	control_socket_group) echo "ControlSocketGroup str" ;;
	use_nf_conntrack) echo "UseNfConntrack bool" ;;
	user) echo "User str" ;;
	group) echo "Group str" ;;
	whitelisted_ipv4_address) echo "WhitelistedIpv4Addresses list" ;;
	whitelisted_ipv6_address) echo "WhitelistedIpv6Addresses list" ;;
	whitelisted_mac_address) echo "WhitelistedMacAddresses list" ;;
	lan_interface) echo "LanInterfaces list" ;;
	wan_interface) echo "WanInterfaces list" ;;
	dhcp_server_address) echo "DhcpServerAddresses list" ;;
	trusted_dns_server) echo "TrustedDnsServers list" ;;
	traffic_report_interval) echo "TrafficReportInterval uint" ;;
	device_report_interval) echo "DeviceReportInterval uint" ;;
	report_traffic_to_rfc1918) echo "ReportTrafficToRfc1918 bool" ;;
	ws_discovery_probe_interval) echo "WsDiscoveryProbeInterval uint" ;;
	match_interval) echo "MatchInterval uint" ;;
	prune_interval) echo "PruneInterval uint" ;;
	expire_host) echo "ExpireHost uint" ;;
	upload_mode) echo "UploadMode str" ;;
	max_hosts) echo "MaxHosts uint" ;;
	max_matched_hosts) echo "MaxMatchedHosts uint" ;;
	max_dns_queries_per_host) echo "MaxDnsQueriesPerHost uint" ;;
	max_flows_per_host) echo "MaxFlowsPerHost uint" ;;
	max_ip_mac_entries) echo "MaxIpMacEntries uint" ;;
	max_dns_address_records) echo "MaxDnsAddressRecords uint" ;;
	max_dns_cname_records) echo "MaxDnsCnameRecords uint" ;;
	max_learnt_addresses_per_profile) echo "MaxLearntAddressesPerProfile uint" ;;
	max_tcp_streams) echo "MaxTcpStreams uint" ;;
	tcp_reassembly_bytes) echo "TcpReassemblyBytes uint" ;;
	debug_host_cache) echo "DebugHostCache bool" ;;
	debug_flow_track) echo "DebugFlowTrack bool" ;;
	debug_ssdp) echo "DebugSsdp bool" ;;
	debug_ws_discovery) echo "DebugWsDiscovery bool" ;;
	debug_mdns) echo "DebugMdns bool" ;;
	debug_packet_snoop) echo "DebugPacketSnoop bool" ;;
	debug_events) echo "DebugEvents bool" ;;
	esac
}

# Options of the section that the init script reads itself.
vornel_uci_init_option() {
	case $1 in
	enabled) return 0 ;;
	esac
	return 1
}

vornel_uci_warn() {
	echo "vornel: $*" >&2
}

# Splits the value part of a `uci show` line into its words, each on a line of its own in
# VORNEL_WORDS (no value can hold a newline: the line would have ended there), their number in
# VORNEL_COUNT. Returns 1 for a value that is not quoted as uci quotes.
vornel_uci_words() {
	rest=$1
	q="'"
	nl='
'
	VORNEL_WORDS=
	VORNEL_COUNT=0
	word=
	inword=0
	while [ -n "$rest" ]; do
		case $rest in
		"$q"*)
			rest=${rest#"$q"}
			case $rest in
			*"$q"*) ;;
			*) return 1 ;;
			esac
			word=$word${rest%%"$q"*}
			rest=${rest#*"$q"}
			inword=1
			;;
		"\\$q"*)
			word=$word$q
			rest=${rest#??}
			inword=1
			;;
		" "*)
			if [ "$inword" = 1 ]; then
				VORNEL_WORDS=$VORNEL_WORDS$word$nl
				VORNEL_COUNT=$((VORNEL_COUNT + 1))
			fi
			word=
			inword=0
			rest=${rest# }
			;;
		*) return 1 ;;
		esac
	done
	if [ "$inword" = 1 ]; then
		VORNEL_WORDS=$VORNEL_WORDS$word$nl
		VORNEL_COUNT=$((VORNEL_COUNT + 1))
	fi
	return 0
}

# Prints $1 as a YAML double-quoted scalar: a backslash and a double quote are escaped, so
# the YAML parser gives back exactly the text UCI held.
vornel_yaml_quote() {
	rest=$1
	out=
	while :; do
		case $rest in
		*[\\\"]*)
			head=${rest%%[\\\"]*}
			rest=${rest#"$head"}
			tail=${rest#?}
			out=$out$head\\${rest%"$tail"}
			rest=$tail
			;;
		*)
			out=$out$rest
			break
			;;
		esac
	done
	printf '"%s"' "$out"
}

# Prints the YAML form of a bool, or returns 1 for a text that is none of UCI's spellings.
vornel_uci_bool() {
	case $1 in
	1 | yes | on | true | enabled) echo true ;;
	0 | no | off | false | disabled) echo false ;;
	*) return 1 ;;
	esac
}

# Prints an unsigned 32-bit number without leading zeros (YAML could read 0755 as octal), or
# returns 1 for anything else.
vornel_uci_uint() {
	case $1 in
	'' | *[!0-9]*) return 1 ;;
	esac
	number=$1
	while :; do
		case $number in
		0?*) number=${number#0} ;;
		*) break ;;
		esac
	done
	[ "${#number}" -le 10 ] || return 1
	# Digit by digit against the largest: a 32-bit router's test(1) may not take numbers
	# above 2147483647.
	if [ "${#number}" = 10 ]; then
		rest=$number
		max=4294967295
		while [ -n "$rest" ]; do
			digit=${rest%"${rest#?}"}
			limit=${max%"${max#?}"}
			[ "$digit" -lt "$limit" ] && break
			[ "$digit" -gt "$limit" ] && return 1
			rest=${rest#?}
			max=${max#?}
		done
	fi
	echo "$number"
}

# Reads `uci show vornel` on standard input and writes the daemon's YAML configuration on
# standard output. Returns 1 when the input holds no section of type vornel.
vornel_uci_to_yaml() {
	section=
	nl='
'
	echo "# Written from /etc/config/vornel by /etc/init.d/vornel at every start and reload."
	while IFS= read -r line || [ -n "$line" ]; do
		case $line in
		vornel.*=*) ;;
		'') continue ;;
		*)
			vornel_uci_warn "ignoring a line that is no vornel setting: $line"
			continue
			;;
		esac
		name=${line%%=*}
		name=${name#vornel.}
		value=${line#*=}
		case $name in
		*.*) ;;
		*)
			# A section: the first of type vornel is the daemon's.
			if [ -z "$section" ] && [ "$value" = vornel ]; then
				section=$name
			elif [ "$value" = vornel ]; then
				vornel_uci_warn "ignoring section $name: only the first vornel section is read"
			else
				vornel_uci_warn "ignoring section $name of type $value"
			fi
			continue
			;;
		esac
		option=${name#*.}
		[ "${name%%.*}" = "$section" ] || continue
		if vornel_uci_init_option "$option"; then
			continue
		fi
		entry=$(vornel_uci_option "$option")
		if [ -z "$entry" ]; then
			vornel_uci_warn "ignoring unknown option $option"
			continue
		fi
		key=${entry% *}
		kind=${entry#* }
		if ! vornel_uci_words "$value"; then
			vornel_uci_warn "ignoring option $option: its value is not quoted as uci quotes"
			continue
		fi
		if [ "$kind" = list ]; then
			printf '%s: [' "$key"
			separator=
			words=$VORNEL_WORDS
			while [ -n "$words" ]; do
				word=${words%%"$nl"*}
				words=${words#*"$nl"}
				printf '%s' "$separator"
				vornel_yaml_quote "$word"
				separator=', '
			done
			echo ']'
			continue
		fi
		if [ "$VORNEL_COUNT" != 1 ]; then
			vornel_uci_warn "ignoring option $option: it takes one value, not $VORNEL_COUNT"
			continue
		fi
		word=${VORNEL_WORDS%"$nl"}
		case $kind in
		str)
			printf '%s: ' "$key"
			vornel_yaml_quote "$word"
			echo
			;;
		bool)
			if text=$(vornel_uci_bool "$word"); then
				echo "$key: $text"
			else
				vornel_uci_warn "ignoring option $option: '$word' is not a bool (0 or 1)"
			fi
			;;
		uint)
			if text=$(vornel_uci_uint "$word"); then
				echo "$key: $text"
			else
				vornel_uci_warn "ignoring option $option: '$word' is not a number from 0 to 4294967295"
			fi
			;;
		esac
	done
	if [ -z "$section" ]; then
		vornel_uci_warn "no section of type vornel in /etc/config/vornel"
		return 1
	fi
	return 0
}
