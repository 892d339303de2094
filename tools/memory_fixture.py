#!/usr/bin/python3
"""The data and the DNS peers of tools/memory-compare.sh.

    generate DIR      writes the daemon's state files into DIR: DeviceProfiles.json,
                      DeviceMatches.json and DnsCache.json (address and CNAME records)
    count DIR         prints what the daemon's files in DIR hold, as KEY=VALUE lines
    upstream FILE     a name server answering from FILE's address records (A and AAAA, long
                      TTL); every other name gets NXDOMAIN. Writes its query count to
                      --count-file after every query
    query FILE        asks SERVER for every name of FILE's address records (A for names with
                      IPv4 addresses, AAAA for IPv6), many questions in flight, and checks that
                      every answer holds exactly the expected addresses

Every address is of the documentation ranges (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24,
2001:db8::/32); nothing is ever sent to any of them.
"""

import argparse
import asyncio
import collections
import ipaddress
import json
import os
import random
import socket
import sys
import time
import uuid

import dns.flags
import dns.message
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset

# --- names -------------------------------------------------------------------------------

SYLLABLES = ("vi sta cam nor del tek lum ora zen quo bri mat sol kai ver tro plex ny ro la "
             "fen gal hex ion jet kor lyn mox nex opt pix qua ryn syn tal ul vox wen xel yar "
             "zo ark bel cor dyn eco flo gri hal ino jun kel").split()
TLDS = ["com"] * 8 + ["net"] * 3 + ["io", "io", "cloud", "tv", "de", "co.uk", "org", "fr", "eu"]
SERVICES = ("www api cdn img static time ntp update updates firmware fw telemetry metrics push "
            "mqtt device devices auth login account config ota events log logs stream media "
            "video live app mobile cloud gateway edge status connect sync data").split()
REGIONS = ("eu us ap eu-west-1 us-east-1 us-west-2 ap-southeast-1 eu-central-1 de fra ams lon "
           "nyc sjc sin").split()
CDN_BASES = ["edgekey", "akastream", "fastcache", "cloudfrontier", "edgesuite", "llnw-cdn",
             "azureedge-like", "cdnhost", "edgecastle", "staticflare"]
MODELS = ("Camera Doorbell Plug Bulb Thermostat Speaker Hub Bridge Printer Router TV Stick "
          "Vacuum Scale Lock Sensor Purifier Fridge Oven Washer").split()


def brand(rng):
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.choice((2, 2, 3))))


def service_name(rng, base):
    """A service host of the domain BASE, as devices ask for them."""
    kind = rng.random()
    service = rng.choice(SERVICES)
    if kind < 0.45:
        return f"{service}.{base}"
    if kind < 0.7:
        return f"{service}-{rng.choice(REGIONS)}{rng.randint(1, 9)}.{base}"
    if kind < 0.85:
        return f"{service}.{rng.choice(REGIONS)}.{base}"
    # A long one: several labels and a hashed device or tenant id.
    return (f"{rng.getrandbits(48):012x}-{service}.{rng.choice(SERVICES)}."
            f"{rng.choice(REGIONS)}.{base}")


def cdn_name(rng):
    """A content delivery host, the kind CNAMEs point to."""
    kind = rng.random()
    base = rng.choice(CDN_BASES)
    if kind < 0.4:
        return f"e{rng.randint(1, 99999)}.{rng.choice('abcdgx')}.{base}.net"
    if kind < 0.7:
        return f"d{rng.getrandbits(56):014x}.{base}.net"
    if kind < 0.85:
        return (f"r{rng.randint(1, 9)}---sn-{rng.getrandbits(32):08x}"
                f".{base}video.com")
    return f"{brand(rng)}.{rng.choice(REGIONS)}.{base}.com"


class Names:
    """Distinct lower-case names from a seeded generator."""

    def __init__(self, rng):
        self.rng = rng
        self.seen = set()
        self.domains = [f"{brand(rng)}.{rng.choice(TLDS)}" for _ in range(1500)]

    def fresh(self, make):
        while True:
            name = make()
            if name not in self.seen:
                self.seen.add(name)
                return name

    def service(self, domain=None):
        return self.fresh(lambda: service_name(self.rng, domain or self.rng.choice(self.domains)))

    def cdn(self):
        return self.fresh(lambda: cdn_name(self.rng))


# --- addresses ---------------------------------------------------------------------------

# The router and its upstream in the namespaces use 198.51.100.1 and .2; the records never do.
IPV4_POOL = [str(a) for net in ("192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24")
             for a in ipaddress.ip_network(net).hosts() if str(a) not in ("198.51.100.1",
                                                                          "198.51.100.2")]


def ipv6_address(rng):
    return str(ipaddress.IPv6Address((0x20010db8 << 96) | rng.getrandbits(96)))


def addresses_per_name(rng):
    """Most names have one address, some a few, a handful many (round-robin pools)."""
    draw = rng.random()
    if draw < 0.70:
        return 1
    if draw < 0.90:
        return 2
    if draw < 0.97:
        return rng.randint(3, 4)
    return rng.randint(5, 8)


# --- generate ----------------------------------------------------------------------------

def generate(args):
    rng = random.Random(args.seed)
    names = Names(rng)
    now = int(time.time())

    def expiry():
        return now + rng.randint(600, 86400)

    # Address records: exactly args.records (name, address) pairs.
    records = {}
    total = 0
    ipv6_share = args.ipv6_percent / 100.0
    while total < args.records:
        # CDN hosts carry the many-address pools; service hosts are the bulk.
        name = names.cdn() if rng.random() < 0.25 else names.service()
        count = min(addresses_per_name(rng), args.records - total)
        entry = {}
        while len(entry) < count:
            address = ipv6_address(rng) if rng.random() < ipv6_share else rng.choice(IPV4_POOL)
            entry.setdefault(address, expiry())
        records[name] = entry
        total += count
    address_names = list(records)
    cdn_targets = [n for n in address_names if any(b in n for b in CDN_BASES)] or address_names

    # CNAMEs: service names pointing at CDN hosts that have addresses; a fifth of them point
    # at another alias, so that chains of two and three steps exist.
    cnames = {}
    aliases = []
    for _ in range(args.cnames):
        alias = names.service()
        if aliases and rng.random() < 0.2:
            target = rng.choice(aliases)
        else:
            target = rng.choice(cdn_targets)
        cnames[alias] = {target: expiry()}
        aliases.append(alias)

    # Profiles: a vendor domain each; the allowed endpoints are names of that domain and
    # names that are in the DNS records (addresses or aliases), so that the start-up fills
    # the matched profiles' sets.
    profiles = []
    for _ in range(args.profiles):
        vendor = brand(rng)
        domain = f"{vendor}.{rng.choice(TLDS)}"
        endpoints = [names.service(domain) for _ in range(rng.randint(1, 3))]
        endpoints += rng.sample(address_names, min(len(address_names), rng.randint(1, 3)))
        if aliases and rng.random() < 0.3:
            endpoints.append(rng.choice(aliases))
        kind = rng.choice(MODELS)
        hostname_prefix = f"{vendor[:6]}-{kind.lower()}"
        model = f"{kind} {rng.randint(100, 990)}"
        identifiers = [{
            "IdentifyConfidenceLevel": "High",
            "MustMatch": {"DhcpHostname": f"{hostname_prefix}-*",
                          "DhcpVendor": f"{vendor.capitalize()}*"},
            "MustContain": {"DnsQueries": endpoints[:2]},
        }]
        if rng.random() < 0.5:
            identifiers.append({
                "IdentifyConfidenceLevel": "Medium",
                "MustMatch": {"SsdpManufacturer": vendor.capitalize(), "SsdpModelName": model},
            })
        if rng.random() < 0.3:
            identifiers.append({
                "IdentifyConfidenceLevel": "Low",
                "MustMatch": {"MdnsHostname": f"{hostname_prefix}-*._http._tcp.local"},
            })
        profiles.append({
            "DeviceProfileUuid": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
            "DeviceProfileVersion": rng.randint(1, 5),
            "Manufacturer": vendor.capitalize(),
            "Model": " " + model,
            "UploadStats": rng.random() < 0.7,
            "Identifiers": identifiers,
            "AllowedEndpoints": endpoints,
        })

    # Hosts: matched to the first profiles, several hosts sharing some of them.
    matched = profiles[:max(1, min(len(profiles), args.hosts * 3 // 5))]
    hosts = []
    for index in range(args.hosts):
        profile = matched[index % len(matched)] if index < len(matched) else rng.choice(matched)
        mac = [0x02, 0x4D] + [rng.randrange(256) for _ in range(3)] + [index & 0xFF]
        hosts.append({
            "DeviceProfileUuid": profile["DeviceProfileUuid"],
            "Ipv4Address": f"192.168.50.{100 + index % 150}",
            "Ipv6Address": "",
            "MacAddress": ":".join(f"{octet:02X}" for octet in mac),
            "SsdpManufacturer": "",
            "SsdpModelName": "",
        })

    os.makedirs(args.dir, exist_ok=True)
    write_json(os.path.join(args.dir, "DeviceProfiles.json"), profiles)
    write_json(os.path.join(args.dir, "DeviceMatches.json"), hosts)
    write_json(os.path.join(args.dir, "DnsCache.json"),
               {"AddressRecords": records, "CnameRecords": cnames})
    print_counts(args.dir)


def write_json(path, value):
    with open(path, "w") as out:
        json.dump(value, out, indent=4)
        out.write("\n")


# --- count -------------------------------------------------------------------------------

def print_counts(directory):
    """What the files hold, in the terms of the comparison."""
    def load(name):
        try:
            with open(os.path.join(directory, name)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    cache = load("DnsCache.json") or {}
    records = cache.get("AddressRecords") or {}
    ipv4 = ipv6 = 0
    for addresses in records.values():
        for address in addresses:
            if ":" in address:
                ipv6 += 1
            else:
                ipv4 += 1
    cnames = sum(len(v) for v in (cache.get("CnameRecords") or {}).values())
    profiles = load("DeviceProfiles.json") or []
    hosts = load("DeviceMatches.json") or []
    matched = [h for h in hosts if isinstance(h, dict) and h.get("DeviceProfileUuid")]
    print(f"names={len(records)}")
    print(f"ipv4={ipv4}")
    print(f"ipv6={ipv6}")
    print(f"addresses={ipv4 + ipv6}")
    print(f"cnames={cnames}")
    print(f"profiles={len(profiles)}")
    print(f"hosts={len(matched)}")
    print(f"bytes={os.path.getsize(os.path.join(directory, 'DnsCache.json'))}")


# --- the DNS peers -------------------------------------------------------------------------

def questions(path):
    """(name, type, expected addresses) for every name and family of the address records."""
    with open(path) as f:
        records = json.load(f)["AddressRecords"]
    for name, addresses in records.items():
        ipv4 = {a for a in addresses if ":" not in a}
        ipv6 = {str(ipaddress.IPv6Address(a)) for a in addresses if ":" in a}
        if ipv4:
            yield name, dns.rdatatype.A, ipv4
        if ipv6:
            yield name, dns.rdatatype.AAAA, ipv6


class Upstream(asyncio.DatagramProtocol):
    def __init__(self, answers, ttl, count_file):
        self.answers = answers
        self.names = {name for name, _ in answers}
        self.ttl = ttl
        self.count_file = count_file
        self.count = 0
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, peer):
        try:
            query = dns.message.from_wire(data)
        except Exception:
            return
        self.count += 1
        response = dns.message.make_response(query)
        response.flags |= dns.flags.AA
        if query.question:
            question = query.question[0]
            name = question.name.to_text(omit_final_dot=True).lower()
            addresses = self.answers.get((name, question.rdtype))
            if addresses:
                response.answer.append(dns.rrset.from_text_list(
                    question.name, self.ttl, dns.rdataclass.IN, question.rdtype,
                    sorted(addresses)))
            elif name not in self.names:
                # A name with addresses of the other family only gets an empty answer.
                response.set_rcode(dns.rcode.NXDOMAIN)
        self.transport.sendto(response.to_wire(), peer)
        with open(self.count_file + ".tmp", "w") as out:
            out.write(f"{self.count}\n")
        os.replace(self.count_file + ".tmp", self.count_file)


def upstream(args):
    answers = {(name, rdtype): expected for name, rdtype, expected in questions(args.file)}

    async def serve():
        loop = asyncio.get_running_loop()
        transport, _ = await loop.create_datagram_endpoint(
            lambda: Upstream(answers, args.ttl, args.count_file),
            local_addr=(args.listen, args.port))
        print(f"listening on {args.listen}:{args.port} with {len(answers)} answers", flush=True)
        try:
            await asyncio.Event().wait()
        finally:
            transport.close()

    asyncio.run(serve())


def query(args):
    """Asks every question with up to WINDOW in flight on one socket; each question is sent
    again after a second without an answer, five times at most."""
    pending = list(questions(args.file))
    if args.sample:
        pending = random.Random(args.seed).sample(pending, min(args.sample, len(pending)))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect((args.server, args.port))
    sock.setblocking(False)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    # Ids are used again in the order they came free, as late as possible: a late answer to a
    # question sent twice then never meets a new question with the same id.
    free_ids = collections.deque(range(1, 65536))
    in_flight = {}  # id -> [index, wire, sent_at, tries]
    next_index = 0
    answered = wrong = failed = records = 0
    started = time.monotonic()
    while next_index < len(pending) or in_flight:
        now = time.monotonic()
        while next_index < len(pending) and len(in_flight) < args.window:
            name, rdtype, _ = pending[next_index]
            message = dns.message.make_query(name, rdtype)
            message.id = free_ids.popleft()
            wire = message.to_wire()
            sock.send(wire)
            in_flight[message.id] = [next_index, wire, now, 1]
            next_index += 1
        try:
            data = sock.recv(65535)
        except BlockingIOError:
            data = None
        if data is None:
            for ident, entry in list(in_flight.items()):
                if now - entry[2] < 1.0:
                    continue
                if entry[3] >= 5:
                    del in_flight[ident]
                    free_ids.append(ident)
                    failed += 1
                    print(f"no answer for {pending[entry[0]][0]}", file=sys.stderr)
                    continue
                sock.send(entry[1])
                entry[2] = now
                entry[3] += 1
            time.sleep(0.0005)
            continue
        try:
            response = dns.message.from_wire(data)
        except Exception:
            continue
        entry = in_flight.get(response.id)
        if entry is None:
            continue  # the second answer to a question sent twice
        name, rdtype, expected = pending[entry[0]]
        if (len(response.question) != 1 or response.question[0].rdtype != rdtype or
                response.question[0].name.to_text(omit_final_dot=True).lower() != name):
            continue
        del in_flight[response.id]
        free_ids.append(response.id)
        got = {str(ipaddress.ip_address(r.address)) for rrset in response.answer
               if rrset.rdtype == rdtype for r in rrset}
        if got == expected:
            answered += 1
            records += len(got)
        else:
            wrong += 1
            if wrong <= 5:
                print(f"{name}: expected {sorted(expected)}, got {sorted(got)}", file=sys.stderr)
    elapsed = time.monotonic() - started
    print(f"questions={len(pending)} answered={answered} records={records} wrong={wrong} "
          f"unanswered={failed} seconds={elapsed:.1f}")
    return 0 if answered == len(pending) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)

    g = commands.add_parser("generate")
    g.add_argument("dir")
    g.add_argument("--records", type=int, default=20000, help="address records in all")
    g.add_argument("--cnames", type=int, default=2000)
    g.add_argument("--profiles", type=int, default=200)
    g.add_argument("--hosts", type=int, default=50)
    g.add_argument("--ipv6-percent", type=float, default=20.0,
                   help="share of the address records that are IPv6")
    g.add_argument("--seed", type=int, default=1)

    c = commands.add_parser("count")
    c.add_argument("dir")

    u = commands.add_parser("upstream")
    u.add_argument("file")
    u.add_argument("--listen", required=True)
    u.add_argument("--port", type=int, default=53)
    u.add_argument("--ttl", type=int, default=86400)
    u.add_argument("--count-file", required=True)

    q = commands.add_parser("query")
    q.add_argument("file")
    q.add_argument("--server", required=True)
    q.add_argument("--port", type=int, default=53)
    q.add_argument("--window", type=int, default=100)
    q.add_argument("--sample", type=int, default=0, help="ask only this many, chosen at random")
    q.add_argument("--seed", type=int, default=1)

    args = parser.parse_args()
    if args.command == "generate":
        generate(args)
    elif args.command == "count":
        print_counts(args.dir)
    elif args.command == "upstream":
        upstream(args)
    else:
        sys.exit(query(args))


if __name__ == "__main__":
    main()
