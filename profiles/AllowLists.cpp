#include "profiles/AllowLists.h"

#include <syslog.h>

#include <algorithm>
#include <stdexcept>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "base/Eviction.h"
#include "dns/DnsText.h"

namespace {

/// Seconds until expiry, at least 1: the kernel sets take time-outs, not time stamps.
long remainingLifetime(time_t expiry) {
    return static_cast<long>(std::max<time_t>(1, expiry - Clock::now()));
}

}  // namespace

template <typename Address>
void AllowLists::handToProfiles(const std::string& Fqdn, const Address& Address_,
                                time_t Expiration) {
    std::string scratch;
    const std::string& name = DnsText::lowerCased(Fqdn, scratch);
    const auto entry = Index.find(name);
    if (entry == Index.end()) {
        if (Debug) {
            syslog(LOG_DEBUG, "DnsIpCache: Didn't find FqdnDeviceProfileMap entry for %s",
                   Fqdn.c_str());
        }
        return;
    }
    // The kernel sets keep the address for as long as the cache keeps the record: they get
    // its remaining lifetime in seconds, never the expiry time stamp itself.
    const long remaining = static_cast<long>(std::max<time_t>(
        Expiration - Clock::now(), DnsIpCache<Tins::IPv4Address>::kMinimumLifetime));
    for (const auto& profile : entry->second) {
        if (isLapsedAlias(name, *profile)) {
            continue;  // its chain has expired, though the prune has not yet taken it out
        }
        if (Debug) {
            syslog(LOG_DEBUG,
                   "DnsIpCache: Found FqdnDeviceProfileMap entry with UUID %s for %s with IP %s",
                   profile->Uuid.c_str(), Fqdn.c_str(), Address_.to_string().c_str());
        }
        allow(*profile, Address_, remaining);
    }
}

template <typename Address>
void AllowLists::allow(DeviceProfile& Profile, const Address& Address_, long Timeout) {
    const std::vector<Address> evicted = Profile.learn(Address_, Timeout);
    if (Backend == nullptr || !Profile.takesPart() || Prepared.count(Profile.Uuid) == 0) {
        return;  // its sets are filled from its data when it comes to take part
    }
    for (const auto& old : evicted) {
        Backend->disallow(Profile, old);
    }
    // Also for an address already known, so that the kernel renews its time-out.
    Backend->allow(Profile, Address_, Timeout);
}

/// Hands every cached address of Fqdn to the profile, with its remaining lifetime.
template <typename Cache>
void AllowLists::addCachedAddresses(const Cache& Records, const std::string& Fqdn,
                                    DeviceProfile& Profile) {
    for (const auto& [address, expiry] : Records.findResourceRecords(Fqdn)) {
        allow(Profile, address, remainingLifetime(expiry));
    }
}

void AllowLists::addressStored(const std::string& Fqdn, const Tins::IPv4Address& Address,
                               time_t Expiration) {
    handToProfiles(Fqdn, Address, Expiration);
}

void AllowLists::addressStored(const std::string& Fqdn, const Tins::IPv6Address& Address,
                               time_t Expiration) {
    handToProfiles(Fqdn, Address, Expiration);
}

void AllowLists::cnameStored(const std::string& Fqdn, const std::string& Cname, time_t Expiration) {
    const std::string_view alias = Cname;
    aliasesStored(Fqdn, std::span<const std::string_view>(&alias, 1), Expiration);
}

void AllowLists::aliasesStored(const std::string& Question,
                               std::span<const std::string_view> Aliases_, time_t Expiration) {
    std::string scratch;
    const std::string& question = DnsText::lowerCased(Question, scratch);
    const auto entry = Index.find(question);
    if (entry == Index.end()) {
        return;  // no profile allows the question: its chain vouches for nothing
    }
    const time_t until = std::max(Expiration, Clock::now() + DnsCnameCache::kMinimumLifetime);
    // A copy: adding aliases may make room in the index, and a name may alias itself.
    const std::vector<std::shared_ptr<DeviceProfile>> profiles(entry->second.begin(),
                                                               entry->second.end());
    for (const std::string_view given : Aliases_) {
        const std::string alias = DnsText::lowerCase(std::string(given));
        if (alias == question) {
            continue;
        }
        if (Debug) {
            syslog(LOG_DEBUG,
                   "DnsCnameCache: Found FqdnDeviceProfileMap entry for %s with CNAME %s",
                   question.c_str(), alias.c_str());
        }
        for (const auto& profile : profiles) {
            if (!isLapsedAlias(question, *profile)) {
                addAlias(alias, profile, until);
            }
        }
    }
}

bool AllowLists::isLapsedAlias(const std::string& Name, const DeviceProfile& Profile) const {
    if (Aliases.empty()) {
        return false;
    }
    const auto found = Aliases.find({Name, &Profile});
    return found != Aliases.end() && found->second.Until < Clock::now();
}

void AllowLists::addAlias(const std::string& Name, const std::shared_ptr<DeviceProfile>& Profile,
                          time_t Until) {
    // A name the profile allows itself needs no chain to vouch for it, and never lapses.
    if (std::any_of(Profile->AllowedFqdns.begin(), Profile->AllowedFqdns.end(),
                    [&](const std::string& fqdn) { return DnsText::lowerCase(fqdn) == Name; })) {
        return;
    }
    const auto key = AliasKey{Name, Profile.get()};
    if (const auto found = Aliases.find(key); found != Aliases.end()) {
        if (Until > found->second.Until) {
            AliasOrder.erase({found->second.Until, found});
            AliasOrder.emplace(Until, found);
            found->second.Until = Until;
        }
        indexed(Name).insert(Profile);
        return;
    }
    if (Eviction::isFull(Aliases.size(), kMaxAliases)) {
        const size_t batch = Eviction::batchOf(kMaxAliases);
        size_t evicted = 0;
        for (auto first = firstAlias(); first != Aliases.end() && evicted < batch;
             first = firstAlias(), ++evicted) {
            dropAlias(first);
        }
        DropCounters::add("allow-lists.aliases-evicted", evicted);
    }
    const auto added = Aliases.emplace(key, AliasLife{Until, Profile}).first;
    AliasOrder.emplace(Until, added);
    indexed(Name).insert(Profile);
}

AllowLists::AliasMap::iterator AllowLists::firstAlias() {
    return AliasOrder.empty() ? Aliases.end() : AliasOrder.begin()->second;
}

void AllowLists::dropAlias(AliasMap::iterator Entry) {
    const std::string& alias = Entry->first.first;
    const DeviceProfile* profile = Entry->second.Profile.get();
    if (const auto indexed = Index.find(alias); indexed != Index.end()) {
        std::erase_if(indexed->second, [&](const std::shared_ptr<DeviceProfile>& held) {
            return held.get() == profile;
        });
        if (indexed->second.empty()) {
            Index.erase(indexed);
            keptNamesChanged();
        }
    }
    AliasOrder.erase({Entry->second.Until, Entry});
    Aliases.erase(Entry);
}

void AllowLists::expireAliases() {
    const time_t now = Clock::now();
    for (auto first = firstAlias(); first != Aliases.end() && first->second.Until < now;
         first = firstAlias()) {
        dropAlias(first);
    }
}

void AllowLists::refresh(const DeviceProfileMapType& Profiles,
                         const DnsIpCache<Tins::IPv4Address>& Ipv4,
                         const DnsIpCache<Tins::IPv6Address>& Ipv6, const DnsCnameCache& Cnames) {
    if (Debug) {
        syslog(LOG_DEBUG, "HostCache: starting updateDeviceProfileMatchesDnsData");
    }
    for (const auto& [uuid, held] : Profiles) {
        const std::shared_ptr<DeviceProfile> profile = held;
        if (!profile->Valid) {
            continue;
        }
        if (Debug) {
            syslog(LOG_DEBUG, "HostCache: updateDeviceProfileMatchesDnsData processing DP %s",
                   profile->Description.c_str());
        }
        // A profile as it was at its last refresh has nothing to send: the answers since then
        // reached the kernel as they came. Once a day its sets are renewed all the same, for
        // the time-outs of its hosts and fixed endpoints.
        const bool unchanged = isUnchanged(*profile);
        if (!unchanged) {
            prepare(*profile);
            remember(*profile);  // unless its sets could not be made: then tried again
        }
        // The index is looked up by lower-cased names; the file may write them in any case.
        std::set<std::string> fqdns;
        for (const auto& fqdn : profile->AllowedFqdns) {
            fqdns.insert(DnsText::lowerCase(fqdn));
        }
        for (const auto& fqdn : fqdns) {
            indexed(fqdn).insert(profile);
            if (Debug) {
                syslog(LOG_DEBUG, "HostCache: updateDeviceProfileMatchesDnsData adding FQDN %s",
                       fqdn.c_str());
            }
            if (!unchanged) {
                addCachedAddresses(Ipv4, fqdn, *profile);
                addCachedAddresses(Ipv6, fqdn, *profile);
            }
            const auto found = Cnames.findCname(fqdn);
            if (!found) {
                continue;
            }
            const auto& [cname, expiry] = *found;
            if (Debug) {
                syslog(LOG_DEBUG,
                       "HostCache: updateDeviceProfileMatchesDnsData adding CNAME %s for FQDN %s",
                       cname.c_str(), fqdn.c_str());
            }
            if (!unchanged) {
                addCachedAddresses(Ipv4, cname, *profile);
                addCachedAddresses(Ipv6, cname, *profile);
            }
            // The alias lasts as long as the record that made it one.
            if (cname != fqdn) {
                addAlias(cname, profile, expiry);
            }
            if (Debug) {
                syslog(LOG_DEBUG,
                       "HostCache: updateDeviceProfileMatchesDnsData Finishing with FQDN %s and "
                       "CNAME %s",
                       fqdn.c_str(), cname.c_str());
            }
        }
    }
    flush();
}

bool AllowLists::isUnchanged(const DeviceProfile& Profile) const {
    const auto found = Refreshed.find(Profile.Uuid);
    return found != Refreshed.end() && found->second.Object == &Profile &&
           found->second.Hosts == Profile.Hosts && Clock::now() - found->second.When < kRenewal;
}

void AllowLists::remember(const DeviceProfile& Profile) {
    if (Profile.takesPart() && Prepared.count(Profile.Uuid) == 0) {
        Refreshed.erase(Profile.Uuid);
        return;
    }
    Refreshed[Profile.Uuid] = {&Profile, Profile.Hosts, Clock::now()};
}

void AllowLists::prepare(DeviceProfile& Profile) {
    if (Backend != nullptr && Profile.takesPart() && Backend->prepareProfile(Profile)) {
        Prepared.insert(Profile.Uuid);
    } else {
        Prepared.erase(Profile.Uuid);
    }
}

bool AllowLists::repair(const DeviceProfileMapType& Profiles) {
    // Without a profile in force there is nothing a flush from outside could have opened.
    const std::vector<const DeviceProfile*> inForce = enforced(Profiles);
    if (Backend == nullptr || inForce.empty()) {
        return false;
    }
    // What waits in the queues first, so that the kernel is to hold what the data says.
    flush();
    const std::set<std::string> damaged = Backend->damaged(inForce);
    size_t refilled = 0;
    for (const auto& uuid : damaged) {
        const auto profile = Profiles.find(uuid);
        if (profile != Profiles.end()) {
            refill(*profile->second);
            ++refilled;
        }
    }
    flush();
    return refilled != 0;
}

void AllowLists::refill(DeviceProfile& Profile) {
    prepare(Profile);
    remember(Profile);
    if (Prepared.count(Profile.Uuid) != 0) {
        sendLearnt(Profile);
    }
    // Otherwise it is left out of the rules, and the next refresh prepares it again.
}

void AllowLists::sendLearnt(const DeviceProfile& Profile) {
    // The profile's own data, not the DNS caches: an address stays allowed as long as the
    // record that gave it, whether the cache still holds that record or not.
    const time_t now = Clock::now();
    for (const auto& [address, expiry] : Profile.LearntIpv4Addresses) {
        if (expiry > now) {
            Backend->allow(Profile, address, static_cast<long>(expiry - now));
        }
    }
    for (const auto& [address, expiry] : Profile.LearntIpv6Addresses) {
        if (expiry > now) {
            Backend->allow(Profile, address, static_cast<long>(expiry - now));
        }
    }
}

void AllowLists::resendAll(const DeviceProfileMapType& Profiles) {
    Refreshed.clear();  // the next refresh prepares every profile again
    if (Backend == nullptr) {
        return;
    }
    Backend->resendAll();
    for (const DeviceProfile* profile : enforced(Profiles)) {
        sendLearnt(*profile);
    }
}

void AllowLists::removeHost(DeviceProfile& Profile, const std::string& Mac) {
    Profile.Hosts.erase(Mac);
    if (const auto found = Refreshed.find(Profile.Uuid); found != Refreshed.end()) {
        found->second.Hosts.erase(Mac);  // already out of the kernel: nothing to send again
    }
    if (Backend != nullptr && Prepared.count(Profile.Uuid) != 0) {
        Backend->removeHost(Profile, Mac);
    }
}

void AllowLists::forgetDropped(const DeviceProfileMapType& Profiles) {
    for (auto uuid = Prepared.begin(); uuid != Prepared.end();) {
        if (Profiles.count(*uuid) != 0) {
            ++uuid;
            continue;
        }
        if (Backend != nullptr) {
            Backend->forgetProfile(*uuid);
        }
        Refreshed.erase(*uuid);
        uuid = Prepared.erase(uuid);
    }
}

void AllowLists::flush() {
    if (Backend != nullptr) {
        Backend->flush();
    }
}

std::vector<const DeviceProfile*> AllowLists::enforced(const DeviceProfileMapType& Profiles) const {
    std::vector<const DeviceProfile*> profiles;
    // Both are ordered by UUID: one walk through the two, not a look-up per profile, as every
    // match run asks twice.
    auto prepared = Prepared.begin();
    for (const auto& [uuid, profile] : Profiles) {
        while (prepared != Prepared.end() && *prepared < uuid) {
            ++prepared;
        }
        if (prepared == Prepared.end()) {
            break;
        }
        if (*prepared == uuid && profile->takesPart()) {
            profiles.push_back(profile.get());
        }
    }
    return profiles;
}

void AllowLists::forget(const std::set<std::string>& Names, const DeviceProfileMapType& Profiles) {
    std::set<std::string> allowed;
    for (const auto& [uuid, profile] : Profiles) {
        for (const auto& fqdn : profile->AllowedFqdns) {
            allowed.insert(DnsText::lowerCase(fqdn));
        }
    }
    for (const auto& name : Names) {
        const auto alias = Aliases.lower_bound({name, nullptr});
        const bool liveAlias = alias != Aliases.end() && alias->first.first == name;
        if (allowed.count(name) == 0 && !liveAlias && Index.erase(name) != 0) {
            keptNamesChanged();
        }
    }
}

void AllowLists::keepOnly(const DeviceProfileMapType& Profiles) {
    std::erase_if(Refreshed, [&](const auto& entry) {
        const auto loaded = Profiles.find(entry.first);
        return loaded == Profiles.end() || loaded->second.get() != entry.second.Object;
    });
    for (auto entry = Index.begin(); entry != Index.end();) {
        std::erase_if(entry->second, [&](const std::shared_ptr<DeviceProfile>& profile) {
            const auto loaded = Profiles.find(profile->Uuid);
            return loaded == Profiles.end() || loaded->second != profile;
        });
        if (entry->second.empty()) {
            entry = Index.erase(entry);
            keptNamesChanged();
        } else {
            ++entry;
        }
    }
    for (auto entry = Aliases.begin(); entry != Aliases.end();) {
        const auto loaded = Profiles.find(entry->second.Profile->Uuid);
        if (loaded != Profiles.end() && loaded->second == entry->second.Profile) {
            ++entry;
            continue;
        }
        AliasOrder.erase({entry->second.Until, entry});
        entry = Aliases.erase(entry);
    }
}

std::set<std::shared_ptr<DeviceProfile>>& AllowLists::indexed(const std::string& Name) {
    const auto [entry, added] = Index.try_emplace(Name);
    if (added) {
        keptNamesChanged();
    }
    return entry->second;
}

void AllowLists::visitKeptNames(const std::function<void(std::string_view)>& Each) const {
    for (const auto& [name, profiles] : Index) {
        Each(name);
    }
}
