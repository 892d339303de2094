"""Sends one hand-made IPv6 frame out of an interface, as a device on the LAN can: a Neighbor
Solicitation or an override Neighbor Advertisement naming the sender's MAC address for an
address that need not be its own, or a DNS question from any source address.

    forge-frames.py ns  IFACE SRC_MAC DST_MAC SRC_IP DST_IP TARGET
    forge-frames.py na  IFACE SRC_MAC DST_MAC SRC_IP DST_IP TARGET
    forge-frames.py dns IFACE SRC_MAC DST_MAC SRC_IP DST_IP NAME

The NS asks for TARGET with SRC_MAC as its source link-layer address, the NA (override flag
set, solicited flag clear) tells that TARGET is at SRC_MAC. Only for tests inside their own
network namespaces.
"""
import socket
import struct
import sys


def mac(text):
    return bytes.fromhex(text.replace(":", ""))


def ip6(text):
    return socket.inet_pton(socket.AF_INET6, text)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def with_checksum(src, dst, next_header, body, offset):
    pseudo = src + dst + struct.pack("!I3xB", len(body), next_header)
    value = checksum(pseudo + body)
    return body[:offset] + struct.pack("!H", value) + body[offset + 2:]


def frame(src_mac, dst_mac, src, dst, next_header, hop_limit, payload):
    header = struct.pack("!IHBB", 6 << 28, len(payload), next_header, hop_limit) + src + dst
    return mac(dst_mac) + mac(src_mac) + b"\x86\xdd" + header + payload


def main():
    kind, interface, src_mac, dst_mac, src_text, dst_text, what = sys.argv[1:8]
    src, dst = ip6(src_text), ip6(dst_text)
    if kind == "ns":
        body = struct.pack("!BBHI", 135, 0, 0, 0) + ip6(what) + b"\x01\x01" + mac(src_mac)
        payload, next_header, hop_limit = with_checksum(src, dst, 58, body, 2), 58, 255
    elif kind == "na":
        override = 0x20000000
        body = struct.pack("!BBHI", 136, 0, 0, override) + ip6(what) + b"\x02\x01" + mac(src_mac)
        payload, next_header, hop_limit = with_checksum(src, dst, 58, body, 2), 58, 255
    elif kind == "dns":
        question = b"".join(bytes([len(label)]) + label.encode() for label in what.split("."))
        dns = struct.pack("!HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + question + b"\0"
        dns += struct.pack("!HH", 28, 1)
        body = struct.pack("!HHHH", 40053, 53, 8 + len(dns), 0) + dns
        payload, next_header, hop_limit = with_checksum(src, dst, 17, body, 6), 17, 64
    else:
        sys.exit("unknown kind " + kind)
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as raw:
        raw.bind((interface, 0))
        raw.send(frame(src_mac, dst_mac, src, dst, next_header, hop_limit, payload))


if __name__ == "__main__":
    main()
