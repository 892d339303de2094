#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "sources/DiscoveryParsers.h"
#include "sources/MdnsHost.h"

/// What one mDNS datagram says about its sender (IpAddress stays empty): the message is read
/// with readDnsMessage (answers and additional records), then the additional records and
/// after them the answers are taken in that order. A PTR or SRV record names the host when
/// nothing did before; a TXT record names it whatever did, and its strings give os, hw,
/// model, manufacturer and admin URL (parseTxtData). Dropped as "mdns.query" when the
/// message has no answers, as "mdns.<reason>" for a message the DNS reader drops
/// ("mdns.short-header", "mdns.forward-pointer", ...), and as "mdns.txt-overrun" when a TXT
/// string runs past its record. Every text taken is cut to DiscoveryText::kMaxOctets
/// ("mdns.text-cut"). With Debug, logs each record.
Parsed<MdnsHost> parseMdnsMessage(std::span<const uint8_t> Datagram, bool Debug);

/// Reads the strings of one TXT record's data (each one length octet and that many octets)
/// into Host: keys (before the first "=", in any case) os, hw, md/mdl/usb_mdl, mfg/usb_mfg
/// and adminurl set their field, a later one overwriting an earlier one; strings without
/// "=" are skipped. False when a string runs past the data; what came before it stays set.
bool parseTxtData(std::string_view Data, MdnsHost& Host, bool Debug);
