#!/usr/bin/python3
"""Writes every DNS message of the given pcap files (Ethernet, IPv4, UDP or TCP) into FOLDER
as a bare message, named after what it is: transport, question, query or response, EDNS.
Over TCP the stream of each direction is put together in sequence order and split at its
length prefixes.

    extract.py FOLDER FILE.pcap...
"""
import os
import struct
import sys

import dns.message
import dns.rdatatype


def frames(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    at = 24
    while at + 16 <= len(data):
        _, _, caplen, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        at += 16
        yield data[at:at + caplen]
        at += caplen


def messages(path):
    """(transport, message octets) for each DNS message in the capture, in capture order."""
    streams = {}
    for frame in frames(path):
        if len(frame) < 34 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        proto = ip[9]
        src, dst = ip[12:16], ip[16:20]
        payload = ip[ihl:total]
        if proto == 17:
            yield "udp", payload[8:]
        elif proto == 6:
            sport, dport, seq = struct.unpack("!HHI", payload[:8])
            offset = (payload[12] >> 4) * 4
            flags = payload[13]
            key = (src, sport, dst, dport)
            if flags & 0x02:  # SYN
                streams[key] = {"next": (seq + 1) & 0xFFFFFFFF, "buffer": b""}
                continue
            body = payload[offset:]
            stream = streams.get(key)
            if stream is None or not body or seq != stream["next"]:
                continue
            stream["next"] = (seq + len(body)) & 0xFFFFFFFF
            stream["buffer"] += body
            while len(stream["buffer"]) >= 2:
                length = struct.unpack("!H", stream["buffer"][:2])[0]
                if len(stream["buffer"]) < 2 + length:
                    break
                yield "tcp", stream["buffer"][2:2 + length]
                stream["buffer"] = stream["buffer"][2 + length:]


def main():
    folder = sys.argv[1]
    seen = set()  # repeated announcements and probes are kept once
    for path in sys.argv[2:]:
        mdns = "mdns" in os.path.basename(path)
        for transport, wire in messages(path):
            if wire in seen:
                continue
            seen.add(wire)
            message = dns.message.from_wire(wire, one_rr_per_rrset=True, continue_on_error=True)
            if message.errors:
                print("dnspython:", [str(e.exception) for e in message.errors], file=sys.stderr)
            kind = "response" if message.flags & 0x8000 else "query"
            if mdns:
                stem = "mdns-" + kind
            else:
                q = message.question[0]
                qname = q.name.to_text(omit_final_dot=True).lower().replace("_", "")
                stem = "-".join([transport, dns.rdatatype.to_text(q.rdtype).lower(), qname, kind,
                                 "edns" if message.edns >= 0 else "noedns"])
            name = stem + ".bin"
            number = 2
            while os.path.exists(os.path.join(folder, name)):
                name = "%s-%d.bin" % (stem, number)
                number += 1
            with open(os.path.join(folder, name), "wb") as out:
                out.write(wire)
            print(name, len(wire))


if __name__ == "__main__":
    main()
