#!/usr/bin/python3
"""Decodes DNS messages with dnspython, an independent decoder, into lines the reader's test
compares with what readDnsMessage returns:

    Q   NAME TYPE CLASS
    AN  NAME TYPE CLASS TTL VALUE       (answer section, in wire order)
    AR  NAME TYPE CLASS TTL VALUE       (additional section without the OPT record)
    OPT CLASS TTL VALUE                 (the OPT record, which dnspython keeps apart)

Names are the hex of their labels joined by '.', "-" for the root; numbers are decimal.
VALUE is the hex of: the address (A, AAAA); the target name (CNAME, PTR, SRV); the record
data as on the wire for every other type; "-" when empty.

dnspython needs two helps with real mDNS traffic, both confined to one record's data:
- it treats a class with the mDNS cache-flush bit (0x8000) as an unknown class and then
  leaves IN-only types (A, AAAA, SRV) undecoded, so the data of such a record is decoded as
  class IN (the record keeps its class as on the wire);
- it rejects data it finds malformed (python-zeroconf's NSEC carries an empty bitmap
  window); such data is taken as dnspython's generic rdata, its octets as they stand.

    decode.py FILE.bin...    (a line "FILE name" before each message)
"""
import sys

import dns.exception
import dns.message
import dns.rdata
import dns.rdataclass
import dns.rdatatype

_from_wire_parser = dns.rdata.from_wire_parser


def _lenient_from_wire_parser(rdclass, rdtype, parser, origin=None):
    start = parser.current
    try:
        if rdclass & 0x8000 and (rdclass & 0x7FFF) == dns.rdataclass.IN:
            rd = _from_wire_parser(dns.rdataclass.IN, rdtype, parser, origin)
            # The record keeps its class as on the wire (rdata objects are immutable, and
            # replace() refuses a new class).
            object.__setattr__(rd, "rdclass", dns.rdataclass.RdataClass.make(rdclass))
            return rd
        return _from_wire_parser(rdclass, rdtype, parser, origin)
    except dns.exception.FormError as error:
        print("# generic data for type %d: %s" % (rdtype, error))
        parser.seek(start)
        return dns.rdata.GenericRdata(rdclass, rdtype, parser.get_remaining())


dns.rdata.from_wire_parser = _lenient_from_wire_parser


def name_text(name):
    labels = name.labels[:-1] if name.is_absolute() else name.labels
    return b".".join(labels).hex() or "-"


def value_text(rd):
    if isinstance(rd, dns.rdata.GenericRdata):
        return rd.data.hex() or "-"
    if rd.rdtype in (dns.rdatatype.A, dns.rdatatype.AAAA):
        return rd.to_wire().hex()
    if rd.rdtype in (dns.rdatatype.CNAME, dns.rdatatype.PTR, dns.rdatatype.SRV):
        return name_text(rd.target)
    return rd.to_wire().hex() or "-"


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            wire = f.read()
        print("FILE", path)
        message = dns.message.from_wire(wire, one_rr_per_rrset=True, ignore_trailing=True)
        for q in message.question:
            print("Q", name_text(q.name), q.rdtype, q.rdclass)
        for tag, section in (("AN", message.answer), ("AR", message.additional)):
            for rrset in section:
                for rd in rrset:
                    print(tag, name_text(rrset.name), rrset.rdtype, rrset.rdclass, rrset.ttl,
                          value_text(rd))
        if message.opt is not None:
            for rd in message.opt:
                print("OPT", int(message.opt.rdclass), message.opt.ttl, rd.to_wire().hex() or "-")


if __name__ == "__main__":
    main()
