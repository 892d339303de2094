#pragma once

#include <cstddef>

/// Checks a DNS message before libtins reads its records: libtins follows a compression
/// pointer that points at itself for ever, so one crafted packet would freeze the daemon.
class DnsMessageCheck {
public:
    /// Whether every record the header announces is within the Length octets of Data and every
    /// name libtins expands (owner names and the names in NS, CNAME, DNAME, PTR, MX and SOA
    /// data) ends: each compression pointer must lead back before the labels that led to it.
    static bool namesAreSound(const unsigned char* Data, size_t Length);
};
