#!/usr/bin/env python3
"""Floods the daemon's inputs from inside a network namespace of the virtual home network.

Every frame is built before the first one is sent and then written to a raw AF_PACKET socket
(or, for the datagrams a socket can send as they are, to a UDP socket) at a fixed rate, so that
100k packets take a few seconds and the rate does not depend on the machine. Each command
sends only on the interface or to the addresses it is given; the test runs it in a namespace
of its own, where those are the only ones there are.

  flood.py dhcp IFACE COUNT RATE               DHCPREQUESTs, each from a MAC address of its
                                               own (Ethernet source and chaddr), naming a server
                                               that does not exist, so that dnsmasq leases no
                                               address to them (it NAKs each)
  flood.py named IFACE COUNT RATE HOSTNAME SECONDS
                                               DHCPREQUESTs as above, all with the host name
                                               HOSTNAME, sent again and again for SECONDS
                                               seconds so that every forged device stays fresh
  flood.py dns IFACE SRC-IP DST-MAC DST-IP COUNT RATE
                                               DNS queries for distinct names, each from a
                                               source port of its own
  flood.py empty SRC-IP ROUTER-IP PORTS COUNT RATE
                                               zero-length datagrams to the SSDP, mDNS and
                                               WS-Discovery multicast groups and to the router's
                                               unicast PORTS (comma-separated), in turn
  flood.py notify SRC-IP PORT COUNT RATE       SSDP NOTIFYs whose LOCATION alternates between two
                                               URLs on SRC-IP:PORT
  flood.py answers IFACE DST-MAC DST-IP COUNT RATE
                                               DNS answers nobody asked for, from port 53 of
                                               changing documentation addresses, random ids,
                                               a new name and address in each
  flood.py tcp IFACE DST-MAC DST-IP COUNT RATE TCP streams to and from port 53, each a SYN and
                                               then a segment beyond a gap
  flood.py probe PID LOG DUMP DNSCACHE SECONDS INTERVAL
                                               sends SIGUSR1 every INTERVAL seconds and prints
                                               how long the daemon took to log the signal, to
                                               rewrite its dump and DNS cache and to log its
                                               counters, and its VmRSS and VmHWM each time

Each flood prints one line at the end: what it sent and in how many seconds.
"""

import array
import os
import random
import signal
import socket
import struct
import sys
import time

ETH_P_IP = 0x0800


def mac_bytes(text):
    return bytes(int(part, 16) for part in text.split(":"))


def own_mac(iface):
    with open(f"/sys/class/net/{iface}/address") as f:
        return mac_bytes(f.read().strip())


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(array.array("H", data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    # Summed and returned in the machine's order, which is right for packing with "H".
    return ~total & 0xFFFF


def ipv4_header(src, dst, protocol, payload_length, flags=0x4000):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + payload_length, 0, flags, 64, protocol, 0,
                         src, dst)
    return header[:10] + struct.pack("H", checksum(header)) + header[12:]


def udp(src, dst, sport, dport, payload, flags=0x4000):
    """An IPv4 UDP packet without a UDP checksum (0, which IPv4 allows)."""
    return (ipv4_header(src, dst, 17, 8 + len(payload), flags) +
            struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload)


def tcp(src, dst, sport, dport, seq, ack, tcp_flags, payload):
    header = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, tcp_flags, 65535, 0, 0)
    pseudo = src + dst + struct.pack("!BBH", 0, 6, len(header) + len(payload))
    sum_ = checksum(pseudo + header + payload)
    segment = header[:16] + struct.pack("H", sum_) + header[18:] + payload
    return ipv4_header(src, dst, 6, len(segment)) + segment


def ethernet(dst_mac, src_mac, packet):
    return dst_mac + src_mac + struct.pack("!H", ETH_P_IP) + packet


def dns_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def paced(send, items, rate):
    """Calls send(item) for every item, at most RATE a second; returns the seconds taken."""
    start = time.monotonic()
    batch = max(1, rate // 200)
    for i in range(0, len(items), batch):
        for item in items[i:i + batch]:
            send(item)
        ahead = start + (i + batch) / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    return time.monotonic() - start


def raw_socket(iface):
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    sock.bind((iface, 0))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    return sock


def send_raw(iface, frames, rate, what):
    sock = raw_socket(iface)
    lost = [0]

    def send(frame):
        try:
            sock.send(frame)
        except OSError:
            # The interface's queue is full: this one is lost, as on a busy wire.
            lost[0] += 1

    seconds = paced(send, frames, rate)
    print(f"{what}: {len(frames) - lost[0]} frames on {iface} in {seconds:.1f} s"
          f" ({lost[0]} refused by the socket)", flush=True)


def dhcp_requests(count, hostname=None):
    broadcast = b"\xff" * 6
    frames = []
    for i in range(count):
        mac = b"\x02\xf1" + struct.pack("!I", i)
        name = hostname.encode() if hostname else b"fl-%06d" % (i % 1000000)
        options = (b"\x63\x82\x53\x63" + bytes([53, 1, 3]) +
                   bytes([54, 4, 192, 168, 50, 254]) +
                   bytes([50, 4, 192, 168, 50, 100 + i % 50]) +
                   bytes([12, len(name)]) + name +
                   bytes([60, 11]) + b"FloodVendor" + b"\xff")
        bootp = (struct.pack("!BBBBIHH", 1, 1, 6, 0, random.getrandbits(32), 0, 0x8000) +
                 b"\0" * 16 + mac + b"\0" * 10 + b"\0" * 192 + options)
        bootp += b"\0" * max(0, 300 - len(bootp))
        packet = udp(b"\0\0\0\0", b"\xff\xff\xff\xff", 68, 67, bootp, flags=0)
        frames.append(ethernet(broadcast, mac, packet))
    return frames


def flood_dhcp(iface, count, rate):
    send_raw(iface, dhcp_requests(count), rate, "DHCPREQUESTs with forged MAC addresses")


def flood_named(iface, count, rate, hostname, seconds):
    frames = dhcp_requests(count, hostname)
    end = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < end:
        send_raw(iface, frames, rate, f"round {rounds + 1}: DHCPREQUESTs named {hostname}")
        rounds += 1


def flood_dns(iface, src_ip, dst_mac, dst_ip, count, rate):
    src, dst = socket.inet_aton(src_ip), socket.inet_aton(dst_ip)
    mac = own_mac(iface)
    frames = []
    for i in range(count):
        query = (struct.pack("!HHHHHH", i & 0xFFFF, 0x0100, 1, 0, 0, 0) +
                 dns_name("q%06d.flood.example" % i) + struct.pack("!HH", 1, 1))
        packet = udp(src, dst, 10000 + i % 50000, 53, query)
        frames.append(ethernet(mac_bytes(dst_mac), mac, packet))
    send_raw(iface, frames, rate, "DNS queries for distinct names")


def udp_socket(src_ip):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src_ip))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    sock.bind((src_ip, 0))
    return sock


def send_datagrams(sock, datagrams, rate, what):
    lost = [0]

    def send(item):
        try:
            sock.sendto(item[0], item[1])
        except OSError:
            lost[0] += 1

    seconds = paced(send, datagrams, rate)
    print(f"{what}: {len(datagrams) - lost[0]} datagrams in {seconds:.1f} s"
          f" ({lost[0]} refused by the socket)", flush=True)


def flood_empty(src_ip, router_ip, ports, count, rate):
    targets = [("239.255.255.250", 1900), ("224.0.0.251", 5353), ("239.255.255.250", 3702)]
    targets += [(router_ip, int(port)) for port in ports.split(",")]
    datagrams = [(b"", targets[i % len(targets)]) for i in range(count)]
    send_datagrams(udp_socket(src_ip), datagrams, rate,
                   f"zero-length datagrams to ports 1900, 5353, 3702 and {ports} of the router")


def flood_notify(src_ip, port, count, rate):
    datagrams = []
    for i in range(count):
        location = f"http://{src_ip}:{port}/{'ab'[i % 2]}.xml"
        message = ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                   "CACHE-CONTROL: max-age=1800\r\n"
                   f"LOCATION: {location}\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
                   "SERVER: Linux/5.10 UPnP/1.0 Flood/1.0\r\n"
                   "USN: uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0::upnp:rootdevice\r\n\r\n")
        datagrams.append((message.encode(), ("239.255.255.250", 1900)))
    send_datagrams(udp_socket(src_ip), datagrams, rate,
                   f"SSDP NOTIFYs alternating two LOCATIONs on port {port}")


# Fake internet hosts: the documentation ranges only.
def documentation_address(i):
    return bytes([(192, 0, 2), (198, 51, 100), (203, 0, 113)][i % 3]) + bytes([1 + (i // 3) % 254])


def flood_answers(iface, dst_mac, dst_ip, count, rate):
    dst = socket.inet_aton(dst_ip)
    mac = own_mac(iface)
    frames = []
    for i in range(count):
        answer = (struct.pack("!HHHHHH", random.getrandbits(16), 0x8180, 1, 1, 0, 0) +
                  dns_name("a%06d.flood.example" % i) + struct.pack("!HH", 1, 1) +
                  struct.pack("!HHHIH", 0xC00C, 1, 1, 300, 4) + documentation_address(i + 1))
        packet = udp(documentation_address(i), dst, 53, random.randint(1024, 65535), answer)
        frames.append(ethernet(mac_bytes(dst_mac), mac, packet))
    send_raw(iface, frames, rate, "unsolicited DNS answers")


def flood_tcp(iface, dst_mac, dst_ip, count, rate):
    dst = socket.inet_aton(dst_ip)
    mac = own_mac(iface)
    router = mac_bytes(dst_mac)
    query = dns_name("gap.flood.example") + struct.pack("!HH", 1, 1)
    message = struct.pack("!HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + query
    segment = struct.pack("!H", len(message)) + message
    frames = []
    for i in range(count):
        # Half the streams are a WAN host's questions to the router's port 53, half answers
        # from a WAN host's port 53 to the router; the client end is the one not on 53.
        src = bytes([203, 0, 113, 1 + i % 254])
        high = 1024 + (i * 7) % 60000
        sport, dport = (high, 53) if i % 2 == 0 else (53, high)
        seq = random.getrandbits(32)
        frames.append(ethernet(router, mac, tcp(src, dst, sport, dport, seq, 0, 0x02, b"")))
        # The first octets never come: the segment sits 1000 octets beyond them.
        frames.append(ethernet(router, mac, tcp(src, dst, sport, dport, (seq + 1001) & 0xFFFFFFFF,
                                                0, 0x18, segment)))
    send_raw(iface, frames, 2 * rate, "TCP streams with a gap (SYN and a segment each)")


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def inode(path):
    try:
        return os.stat(path).st_ino
    except OSError:
        return None


def probe(pid, log, dump, dns_cache, seconds, interval):
    """SIGUSR1 every INTERVAL s for SECONDS s; one line per signal:
    'probe T handled=S dump=S cache=S counters=S rss=KiB hwm=KiB' (S: seconds until each
    effect, 'none' when it did not come within 5 s): the loop logs that it handles the signal,
    rewrites the dump and the DNS cache, and logs its counters last, once there are any; as
    counters are never forgotten, that line is awaited once an earlier signal logged it ('n/a'
    before)."""
    marker = b"Vornel: Dropped input counters:"
    handled = b"Vornel: Processing signal event SIGUSR1"
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open(log, "rb") as f:
            logged = f.read()
        offset = len(logged)
        expected = {"handled", "dump", "cache"} | ({"counters"} if marker in logged else set())
        before = {"dump": inode(dump), "cache": inode(dns_cache)}
        sent = time.monotonic()
        os.kill(pid, signal.SIGUSR1)
        seen = {}
        while not expected <= seen.keys() and time.monotonic() - sent < 5:
            now = time.monotonic()
            for key, path in (("dump", dump), ("cache", dns_cache)):
                if key not in seen and inode(path) != before[key]:
                    seen[key] = now - sent
            if not {"handled", "counters"} <= seen.keys():
                with open(log, "rb") as f:
                    f.seek(offset)
                    added = f.read()
                for key, text in (("handled", handled), ("counters", marker)):
                    if key not in seen and text in added:
                        seen[key] = now - sent
            time.sleep(0.005)
        fields = " ".join(f"{key}={seen[key]:.3f}" if key in seen else
                          f"{key}=none" if key in expected else f"{key}=n/a"
                          for key in ("handled", "dump", "cache", "counters"))
        print(f"probe {time.monotonic() - (end - seconds):.1f} {fields} "
              f"rss={status_kib(pid, 'VmRSS')} hwm={status_kib(pid, 'VmHWM')}", flush=True)
        pause = sent + interval - time.monotonic()
        if pause > 0:
            time.sleep(pause)


def main(argv):
    commands = {
        "dhcp": (flood_dhcp, (str, int, int)),
        "named": (flood_named, (str, int, int, str, float)),
        "dns": (flood_dns, (str, str, str, str, int, int)),
        "empty": (flood_empty, (str, str, str, int, int)),
        "notify": (flood_notify, (str, int, int, int)),
        "answers": (flood_answers, (str, str, str, int, int)),
        "tcp": (flood_tcp, (str, str, str, int, int)),
        "probe": (probe, (int, str, str, str, float, float)),
    }
    if len(argv) < 2 or argv[1] not in commands:
        sys.exit(__doc__)
    function, kinds = commands[argv[1]]
    if len(argv) - 2 != len(kinds):
        sys.exit(__doc__)
    function(*(kind(value) for kind, value in zip(kinds, argv[2:])))


if __name__ == "__main__":
    main(sys.argv)
