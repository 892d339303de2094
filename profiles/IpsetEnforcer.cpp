#include "profiles/IpsetEnforcer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>
#include <utility>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "base/StateFile.h"
#include "dns/DnsText.h"
#include "profiles/DeviceProfile.h"
#include "profiles/FirewallRules.h"
#include "profiles/Ipset.h"
#include "profiles/NftablesMonitor.h"

namespace {

/// The rules of a listing or rules text: its lines that append to VORNEL, but those holding
/// Skip (the other family's).
size_t ruleLines(const std::string& Text, const char* Skip) {
    size_t count = 0;
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find('\n', start);
        end = end == std::string::npos ? Text.size() : end;
        const std::string_view line(Text.data() + start, end - start);
        if (line.rfind("-A VORNEL", 0) == 0 &&
            (Skip == nullptr || line.find(Skip) == std::string_view::npos)) {
            ++count;
        }
        start = end + 1;
    }
    return count;
}

std::array<uint8_t, 16> ipv6Key(const Tins::IPv6Address& Address) {
    std::array<uint8_t, 16> key{};
    static_assert(Tins::IPv6Address::address_size == 16);
    std::copy(Address.begin(), Address.end(), key.begin());
    return key;
}

}  // namespace

IpsetEnforcer::IpsetEnforcer(std::string rulesFile, bool debug)
    : RulesFile(std::move(rulesFile)), Debug(debug) {}

IpsetEnforcer::ProfileSets* IpsetEnforcer::sets(const DeviceProfile& Profile) {
    const auto found = Known.find(Profile.Uuid);
    if (found != Known.end()) {
        return &found->second;
    }
    ProfileSets made;
    made.MacSet = getIpsetName(Profile.Uuid, true, false);
    made.Ipv4Set = getIpsetName(Profile.Uuid, false, true);
    made.Ipv6Set = getIpsetName(Profile.Uuid, false, false);
    // libipset would cut a long name without a word and make or fill a set of another name,
    // maybe another profile's, and rules naming the whole name would not load for anyone.
    if (!FirewallRules::isSafeSetName(made.MacSet) || !FirewallRules::isSafeSetName(made.Ipv4Set) ||
        !FirewallRules::isSafeSetName(made.Ipv6Set)) {
        if (Refused.size() < kMaxRefused && Refused.insert(Profile.Uuid).second) {
            syslog(LOG_ERR,
                   "IpsetEnforcer: Device Profile %s gets no sets and no rules: its set names do "
                   "not fit the kernel (at most %zu letters, digits and '-')",
                   FirewallRules::commentText(Profile.Uuid).c_str(), Ipset::kMaxNameLength);
        }
        return nullptr;
    }
    return &Known.emplace(Profile.Uuid, std::move(made)).first->second;
}

template <typename Key>
void IpsetEnforcer::compact(std::vector<Update<Key>>& Updates) {
    std::stable_sort(
        Updates.begin(), Updates.end(),
        [](const Update<Key>& a, const Update<Key>& b) { return a.Element < b.Element; });
    // Of each run of equal elements the last, the latest update, stays.
    size_t kept = 0;
    for (size_t i = 0; i < Updates.size(); ++i) {
        if (i + 1 == Updates.size() || Updates[i + 1].Element != Updates[i].Element) {
            if (kept != i) {
                Updates[kept] = std::move(Updates[i]);
            }
            ++kept;
        }
    }
    Updates.resize(kept);
}

template <typename Key>
void IpsetEnforcer::queue(Queue<Key>& Pending, const Key& Element, bool Add, long Timeout) {
    // Folding happens at twice the cap, so that at least kMaxPending updates come between two
    // folds however the elements repeat.
    if (!Pending.Full && Pending.Updates.size() >= 2 * kMaxPending) {
        compact(Pending.Updates);
        Pending.Full = Pending.Updates.size() >= kMaxPending;
    }
    if (Pending.Full) {
        DropCounters::bump("enforcer.queue-full");
        return;
    }
    Pending.Updates.push_back({Element, Add ? Ipset::kernelTimeout(Timeout) : 0, Add});
    AnyQueued = true;
}

bool IpsetEnforcer::prepareProfile(const DeviceProfile& Profile) {
    ProfileSets* entry = sets(Profile);
    if (entry == nullptr) {
        return false;
    }
    entry->Prepared = false;
    try {
        // Once the kernel has refused the MAC set type for the profile, it is not asked again:
        // the rules name the hosts one by one instead.
        if (!entry->MacSetRefused) {
            try {
                Ipset(Debug).Open(entry->MacSet, "hash:mac", false, Debug);
            } catch (const IpsetTypeUnsupported&) {
                entry->MacSetRefused = true;
                syslog(LOG_NOTICE,
                       "DeviceProfile: Kernel has no hash:mac ipset type, hosts of profile %s are "
                       "matched by per-host rules",
                       Profile.Uuid.c_str());
            }
        }
        Ipset(Debug).Open(entry->Ipv4Set, "hash:ip", true, Debug);
        Ipset(Debug).Open(entry->Ipv6Set, "hash:ip", false, Debug);
    } catch (const std::exception&) {
        return false;  // Open has logged the failure
    }
    entry->Prepared = true;

    // The fixed endpoints only: an address learnt from DNS keeps its record's remaining
    // lifetime, given by allow(), and a lapsed one is never armed again.
    for (const auto& address : Profile.AllowedIpv4Addresses) {
        if (Profile.isFixedEndpoint(address)) {
            queue(entry->Ipv4, static_cast<uint32_t>(address), true, kFixedTimeout);
        }
    }
    for (const auto& address : Profile.AllowedIpv6Addresses) {
        if (Profile.isFixedEndpoint(address)) {
            queue(entry->Ipv6, ipv6Key(address), true, kFixedTimeout);
        }
    }
    if (!entry->MacSetRefused) {
        for (const auto& mac : Profile.Hosts) {
            if (!FirewallRules::isMacText(mac)) {
                DropCounters::bump("enforcer.bad-mac");
                continue;
            }
            queue(entry->Macs, mac, true, kHostTimeout);
        }
    }
    return true;
}

void IpsetEnforcer::allow(const DeviceProfile& Profile, const Tins::IPv4Address& Address,
                          long Timeout) {
    ProfileSets* entry = sets(Profile);
    if (entry != nullptr && entry->Prepared) {
        queue(entry->Ipv4, static_cast<uint32_t>(Address), true, Timeout);
    }
}

void IpsetEnforcer::allow(const DeviceProfile& Profile, const Tins::IPv6Address& Address,
                          long Timeout) {
    ProfileSets* entry = sets(Profile);
    if (entry != nullptr && entry->Prepared) {
        queue(entry->Ipv6, ipv6Key(Address), true, Timeout);
    }
}

// Removals are queued for a profile not prepared (yet) as well: its sets may be in the kernel
// from an earlier run, and an element must not stay there to be enforced once the profile
// takes part again.
void IpsetEnforcer::disallow(const DeviceProfile& Profile, const Tins::IPv4Address& Address) {
    ProfileSets* entry = sets(Profile);
    if (entry != nullptr) {
        queue(entry->Ipv4, static_cast<uint32_t>(Address), false, 0);
    }
}

void IpsetEnforcer::disallow(const DeviceProfile& Profile, const Tins::IPv6Address& Address) {
    ProfileSets* entry = sets(Profile);
    if (entry != nullptr) {
        queue(entry->Ipv6, ipv6Key(Address), false, 0);
    }
}

void IpsetEnforcer::removeHost(const DeviceProfile& Profile, const std::string& Mac) {
    ProfileSets* entry = sets(Profile);
    // Without a MAC set the next rules no longer name the host.
    if (entry != nullptr && !entry->MacSetRefused && FirewallRules::isMacText(Mac)) {
        queue(entry->Macs, Mac, false, 0);
    }
}

template <typename Key, typename Send>
void IpsetEnforcer::flushSet(const std::string& Set, bool Prepared, bool& Failing,
                             Queue<Key>& Pending, Send send) {
    if (Pending.empty()) {
        return;
    }
    // Taken out, so that the queue's memory goes whatever happens below.
    std::vector<Update<Key>> updates = std::move(Pending.Updates);
    Pending = {};
    compact(updates);
    const bool adds =
        std::any_of(updates.begin(), updates.end(), [](const Update<Key>& u) { return u.Add; });
    // Removals from a set never made by this process may fail for want of the set: nothing
    // was left to remove then, which is no failure worth a line.
    const bool removalsOnly = !Prepared && !adds;
    const bool quiet = Failing || removalsOnly;
    IpsetBatch batch(Set, Debug, !quiet);
    // Dels first, then adds: each kind aggregates into the library's messages only while the
    // command stays the same. Every element is there once now, so the order does not matter.
    for (const bool add : {false, true}) {
        for (const auto& update : updates) {
            if (update.Add == add) {
                send(batch, add ? IPSET_CMD_ADD : IPSET_CMD_DEL, update.Element, update.Timeout);
            }
        }
    }
    if (batch.commit()) {
        if (Debug) {
            syslog(LOG_DEBUG, "IpsetEnforcer: %zu updates sent to set %s", updates.size(),
                   Set.c_str());
        }
        Failing = false;
        DamageLogged.erase(Set);  // a new loss of the set is told again
        return;
    }
    if (removalsOnly) {
        return;
    }
    DropCounters::bump("enforcer.failed-batches");
    if (!quiet) {
        syslog(LOG_ERR,
               "IpsetEnforcer: %zu updates to set %s failed from the first failing one on; the "
               "next refresh queues them again",
               updates.size(), Set.c_str());
    }
    Failing = true;
}

void IpsetEnforcer::forgetProfile(const std::string& Uuid) {
    // By name: replaceRules may have forgotten the entry already. A set that is not there (a
    // refused MAC set, one destroyed before) is what was asked for.
    Known.erase(Uuid);
    for (const std::string& name :
         {getIpsetName(Uuid, true, false), getIpsetName(Uuid, false, true),
          getIpsetName(Uuid, false, false)}) {
        if (FirewallRules::isSafeSetName(name)) {
            Ipset::destroy(name);
        }
    }
}

void IpsetEnforcer::flush() {
    if (!AnyQueued) {
        return;
    }
    AnyQueued = false;
    for (auto& [uuid, entry] : Known) {
        flushSet(entry.Ipv4Set, entry.Prepared, entry.Failing[0], entry.Ipv4,
                 [](IpsetBatch& batch, ipset_cmd command, uint32_t address, long timeout) {
                     in_addr raw{};
                     raw.s_addr = address;
                     batch.run(command, raw, timeout);
                 });
        flushSet(entry.Ipv6Set, entry.Prepared, entry.Failing[1], entry.Ipv6,
                 [](IpsetBatch& batch, ipset_cmd command, const Ipv6Key& address, long timeout) {
                     in6_addr raw{};
                     std::memcpy(&raw, address.data(), address.size());
                     batch.run(command, raw, timeout);
                 });
        flushSet(entry.MacSet, entry.Prepared, entry.Failing[2], entry.Macs,
                 [](IpsetBatch& batch, ipset_cmd command, const std::string& mac, long timeout) {
                     batch.run(command, mac, timeout);
                 });
    }
}

bool IpsetEnforcer::writeRules(const std::string& Text) const {
    switch (StateFile::writeText(RulesFile, Text)) {
        case StateFile::Result::Written:
        case StateFile::Result::Off:
            return true;
        case StateFile::Result::OpenFailed:
        case StateFile::Result::WriteFailed:
            break;
    }
    syslog(LOG_ERR, "Iptables: Can't write firewall rules to %s: %s", RulesFile.c_str(),
           std::strerror(errno));
    return false;
}

bool IpsetEnforcer::replaceRules(const std::vector<const DeviceProfile*>& Profiles,
                                 const std::vector<std::string>& LanInterfaces, bool BlockTraffic) {
    std::vector<const DeviceProfile*> included;
    std::set<std::string> perHost;
    std::set<std::string> named;
    RuleHosts.clear();
    for (const DeviceProfile* profile : Profiles) {
        named.insert(profile->Uuid);
        const auto found = Known.find(profile->Uuid);
        if (found == Known.end() || !found->second.Prepared) {
            // Rules naming sets that may not exist would keep every profile's rules out.
            if (Debug) {
                syslog(LOG_DEBUG, "IpsetEnforcer: Device Profile %s has no sets, gets no rules",
                       FirewallRules::commentText(profile->Uuid).c_str());
            }
            continue;
        }
        included.push_back(profile);
        if (found->second.MacSetRefused) {
            perHost.insert(profile->Uuid);
            for (const auto& mac : profile->Hosts) {
                RuleHosts[mac] = profile->Uuid;
            }
        }
    }
    // Profiles without rules are forgotten once nothing waits for their sets, so that the
    // table holds no more than the profiles in force and those with updates pending.
    for (auto entry = Known.begin(); entry != Known.end();) {
        entry = named.count(entry->first) == 0 && entry->second.idle() ? Known.erase(entry)
                                                                       : std::next(entry);
    }

    if (RulesFile.empty()) {
        if (Debug) {
            syslog(LOG_DEBUG, "Iptables: Not writing firewall rules as feature is disabled");
        }
        return true;
    }
    std::string text = FirewallRules::Text(included, perHost, LanInterfaces, BlockTraffic, Debug);
    if (Loaded && text == LoadedText) {
        if (Debug) {
            syslog(LOG_DEBUG, "Iptables: Firewall rules unchanged, not loading them again");
        }
        return true;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "Iptables: Writing firewall rules to %s", RulesFile.c_str());
    }
    Loaded = false;
    LoadedText.clear();
    if (!writeRules(text)) {
        return false;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: updating ip(6)tables");
    }
    if (!FirewallRules::Restore(RulesFile, FirewallRules::lockFileFor(RulesFile))) {
        return false;
    }
    Loaded = true;
    LoadedText = std::move(text);
    DamageLogged.erase("iptables");
    DamageLogged.erase("ip6tables");
    // What the chains look like now is what the checks compare with. A listing without as
    // many rules as were loaded saw another program's change right after the load: it is no
    // measure, and the rules go again with the next replacement.
    const std::optional<uint32_t> generation = NftablesMonitor::generation();
    const auto listings = FirewallRules::listChains(FirewallRules::lockFileFor(RulesFile));
    ListedAfterLoad = listings[0] && listings[1] &&
                      ruleLines(*listings[0], nullptr) == ruleLines(LoadedText, " --ipv6 ") &&
                      ruleLines(*listings[1], nullptr) == ruleLines(LoadedText, " --ipv4 ");
    for (size_t i = 0; i < listings.size(); ++i) {
        LoadedListing[i] = listings[i].value_or("");
    }
    RulesGeneration = ListedAfterLoad ? generation : std::nullopt;
    if (!ListedAfterLoad) {
        Loaded = false;
        LoadedText.clear();
    }
    return true;
}

void IpsetEnforcer::resendAll() {
    Loaded = false;
    LoadedText.clear();
}

void IpsetEnforcer::noteDamage(const std::string& Key, const std::string& What) {
    if (DamageLogged.insert(Key).second) {
        syslog(LOG_WARNING, "IpsetEnforcer: %s; sending it again", What.c_str());
    }
}

size_t IpsetEnforcer::expectedElements(const DeviceProfile& Profile, int Which) {
    // A learnt address about to lapse may have left the kernel already.
    const time_t soon = Clock::now() + 2;
    const auto live = [soon](const auto& Allowed, const auto& Learnt) {
        return static_cast<size_t>(
            std::count_if(Allowed.begin(), Allowed.end(), [&](const auto& a) {
                const auto learnt = Learnt.find(a);
                return learnt == Learnt.end() || learnt->second > soon;
            }));
    };
    if (Which == 0) {
        return live(Profile.AllowedIpv4Addresses, Profile.LearntIpv4Addresses);
    }
    if (Which == 1) {
        return live(Profile.AllowedIpv6Addresses, Profile.LearntIpv6Addresses);
    }
    std::set<std::string> macs;
    for (const auto& mac : Profile.Hosts) {
        if (FirewallRules::isMacText(mac)) {
            macs.insert(DnsText::lowerCase(mac));
        }
    }
    return macs.size();
}

bool IpsetEnforcer::rulesInForce() {
    if (RulesFile.empty() || !Loaded || !ListedAfterLoad) {
        return true;  // nothing loaded to compare with: the next replaceRules loads anyway
    }
    // Cheap first: with iptables on nftables, a ruleset no transaction changed since the last
    // listing holds the chains as they were.
    if (!OnNftables) {
        OnNftables = FirewallRules::runsOnNftables();
    }
    const std::optional<uint32_t> generation = NftablesMonitor::generation();
    if (*OnNftables && generation && generation == RulesGeneration) {
        return true;
    }
    const auto listings = FirewallRules::listChains(FirewallRules::lockFileFor(RulesFile));
    bool intact = true;
    for (size_t i = 0; i < listings.size(); ++i) {
        const std::string key = i == 0 ? "iptables" : "ip6tables";
        if (listings[i] && *listings[i] == LoadedListing[i]) {
            DamageLogged.erase(key);
            continue;
        }
        intact = false;
        noteDamage(key, "The VORNEL chain of " + key + " no longer holds the daemon's rules");
    }
    RulesGeneration = intact ? generation : std::nullopt;
    if (!intact) {
        Loaded = false;
        LoadedText.clear();
    }
    return intact;
}

std::set<std::string> IpsetEnforcer::damaged(const std::vector<const DeviceProfile*>& Profiles) {
    std::set<std::string> found;
    std::optional<std::map<std::string, uint32_t>> sizes;
    bool asked = false;
    for (const DeviceProfile* profile : Profiles) {
        const auto entry = Known.find(profile->Uuid);
        if (entry == Known.end() || !entry->second.Prepared) {
            continue;
        }
        if (!asked) {
            asked = true;
            sizes = Ipset::sizes();
            if (!sizes) {
                syslog(LOG_ERR, "IpsetEnforcer: Can't read the headers of the kernel's sets");
            }
        }
        if (!sizes) {
            break;
        }
        const ProfileSets& sets = entry->second;
        const std::array<const std::string*, 3> names = {&sets.Ipv4Set, &sets.Ipv6Set,
                                                         &sets.MacSet};
        for (int which = 0; which < 3; ++which) {
            if (which == 2 && sets.MacSetRefused) {
                continue;
            }
            const std::string& name = *names[which];
            const auto kernel = sizes->find(name);
            if (kernel == sizes->end()) {
                noteDamage(name, "The set " + name + " is gone");
            } else if (kernel->second < expectedElements(*profile, which)) {
                noteDamage(name, "The set " + name + " lost elements");
            } else {
                DamageLogged.erase(name);
                continue;
            }
            found.insert(profile->Uuid);
        }
    }
    rulesInForce();
    return found;
}

bool IpsetEnforcer::namesHostsOneByOne(const std::string& Uuid) const {
    const auto found = Known.find(Uuid);
    return found != Known.end() && found->second.MacSetRefused;
}

size_t IpsetEnforcer::pending() const {
    size_t count = 0;
    for (const auto& [uuid, entry] : Known) {
        count += entry.Ipv4.Updates.size() + entry.Ipv6.Updates.size() + entry.Macs.Updates.size();
    }
    return count;
}

Enforcer::CounterReader IpsetEnforcer::counterReader() const {
    std::map<std::string, std::string> byMacSet;  // a profile's host set to its UUID
    std::map<std::string, std::pair<std::string, std::string>> destinations;  // its two sets
    for (const auto& [uuid, sets] : Known) {
        byMacSet[sets.MacSet] = uuid;
        destinations[uuid] = {sets.Ipv4Set, sets.Ipv6Set};
    }
    return [byMacSet = std::move(byMacSet), destinations = std::move(destinations),
            ruleHosts = RuleHosts, lockFile = FirewallRules::lockFileFor(RulesFile)] {
        // The UUID of the profile a rule line selects, by its host set or its one host's address.
        const auto owner = [&](const std::string& line) -> const std::string* {
            for (const auto& [marker, names] :
                 {std::pair{std::string("--match-set "), &byMacSet},
                  std::pair{std::string("--mac-source "), &ruleHosts}}) {
                const auto at = line.find(marker);
                if (at == std::string::npos) {
                    continue;
                }
                const auto start = at + marker.size();
                // iptables lists MAC addresses in lower case; the profiles hold them in upper.
                std::string name = line.substr(start, line.find(' ', start) - start);
                if (names == &ruleHosts) {
                    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
                        return static_cast<char>(std::toupper(c));
                    });
                }
                const auto found = names->find(name);
                if (found != names->end()) {
                    return &found->second;
                }
            }
            return nullptr;
        };
        std::map<std::string, RuleCounters> counters;
        for (const auto& listing : FirewallRules::listChainCounters(lockFile)) {
            std::istringstream lines(listing.value_or(""));
            for (std::string line; std::getline(lines, line);) {
                // -A VORNEL -i lan0 <hosts> [-m set --match-set <destinations> dst] ... -c P B ...
                const auto counted = line.find(" -c ");
                if (counted == std::string::npos || line.find("--ctstate") != std::string::npos) {
                    continue;  // established traffic
                }
                const std::string* uuid = owner(line);
                unsigned long long packets = 0;
                unsigned long long bytes = 0;
                if (uuid == nullptr || destinations.count(*uuid) == 0 ||
                    std::sscanf(line.c_str() + counted, " -c %llu %llu", &packets, &bytes) != 2) {
                    continue;
                }
                const auto& [ipv4Set, ipv6Set] = destinations.at(*uuid);
                const bool allowed =
                    line.find("--match-set " + ipv4Set + " dst") != std::string::npos ||
                    line.find("--match-set " + ipv6Set + " dst") != std::string::npos;
                RuleCounters& profile = counters[*uuid];
                if (line.find("-j LOG") != std::string::npos) {
                    profile.LoggedPackets += packets;  // the count line before it counted them all
                    continue;
                }
                (allowed ? profile.AllowedPackets : profile.BlockedPackets) += packets;
                (allowed ? profile.AllowedBytes : profile.BlockedBytes) += bytes;
            }
        }
        return counters;
    };
}
