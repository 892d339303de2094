#include "profiles/NftablesEnforcer.h"

#include <endian.h>
#include <netinet/in.h>
// After netinet/in.h, whose definitions the kernel header then leaves alone.
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <nftables/libnftables.h>
#include <sys/utsname.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <utility>

#include "base/Clock.h"
#include "base/DropCounters.h"
#include "dns/DnsText.h"
#include "profiles/DeviceProfile.h"
#include "profiles/FirewallRules.h"
#include "profiles/Ipset.h"
#include "profiles/NfnetlinkRequest.h"
#include "profiles/NftablesMonitor.h"

namespace {

/// Most UUIDs and interfaces whose refusal is remembered so that it is logged once.
constexpr size_t kMaxLoggedRefusals = 1024;
/// Most of nft's error text that goes into the log.
constexpr size_t kMaxLoggedError = 1024;
/// Name of the scratch set of the renewal probe.
constexpr const char* kProbeSet = "probe-renewal";
/// Keys of the table's and the base chain's handles beside the set names (which have no
/// blanks).
const std::string kTableKey = "table";
const std::string kChainKey = "chain forward";
/// The handle of an object this enforcer made and has not listed yet.
const std::string kUnknownHandle = "?";

bool isNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

/// Remembers Key and tells whether it is new, up to a cap (beyond it nothing is logged).
bool firstTime(std::set<std::string>& Logged, const std::string& Key) {
    if (Logged.size() >= kMaxLoggedRefusals) {
        return false;
    }
    return Logged.insert(Key).second;
}

size_t occurrences(const std::string& Text, const std::string& Part) {
    size_t count = 0;
    for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) {
        ++count;
    }
    return count;
}

long clampedTimeout(long Timeout) {
    return std::clamp(Timeout, 1L, NftablesEnforcer::kMaxTimeout);
}

/// Appends "<verb> element inet T S { e1<suffix1>, ... }" with every element in the one
/// command, as "nft -f" of a file of the set's elements sends them: each command costs nft an
/// evaluation of its own. ElementText appends one element's text to the commands.
template <typename Elements, typename Text>
void appendElementCommands(std::string& Commands, const std::string& Head, const Elements& Items,
                           Text&& ElementText) {
    if (Items.empty()) {
        return;
    }
    Commands += Head;
    Commands += " { ";
    bool first = true;
    for (const auto& item : Items) {
        if (!first) {
            Commands += ", ";
        }
        first = false;
        ElementText(Commands, item);
    }
    Commands += " }\n";
}

/// Appends "<element> timeout <seconds>s", without a string for each piece.
void appendTimedElement(std::string& Text, const std::pair<const std::string*, long>& Element) {
    Text += *Element.first;
    Text += " timeout ";
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, Element.second).ptr;
    Text.append(digits, end);
    Text += 's';
}

/// Whether the running kernel is Major.Minor or later, from its release text.
bool kernelAtLeast(int Major, int Minor) {
    utsname name{};
    int major = 0;
    int minor = 0;
    if (uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2) {
        return false;
    }
    return major > Major || (major == Major && minor >= Minor);
}

/// The attributes of one nf_tables message, by type (all types asked for here are below 32).
struct MessageAttributes {
    static constexpr int kMaxType = 31;
    std::array<const nlattr*, kMaxType + 1> Found{};

    explicit MessageAttributes(const nlmsghdr* Message) {
        mnl_attr_parse(Message, sizeof(nfgenmsg), collect, this);
    }
    static int collect(const nlattr* Attribute, void* Data) {
        const int type = mnl_attr_get_type(Attribute);
        if (type >= 0 && type <= kMaxType) {
            static_cast<MessageAttributes*>(Data)->Found[static_cast<size_t>(type)] = Attribute;
        }
        return MNL_CB_OK;
    }
    /// The text of a string attribute; "" when it is missing.
    std::string text(int Type) const {
        const nlattr* found = Found[static_cast<size_t>(Type)];
        return found != nullptr ? std::string(mnl_attr_get_str(found)) : std::string();
    }
    /// A handle (64 bits, network byte order) as the decimal text nft lists it with; "" when
    /// it is missing.
    std::string handle(int Type) const {
        const nlattr* found = Found[static_cast<size_t>(Type)];
        return found != nullptr && mnl_attr_get_payload_len(found) == sizeof(uint64_t)
                   ? std::to_string(be64toh(mnl_attr_get_u64(found)))
                   : std::string();
    }
};

/// What one question about the table collects from the kernel's answer.
struct TableObjects {
    const std::string* Table = nullptr;
    std::unordered_map<std::string, std::string>* Seen = nullptr;
    size_t Rules = 0;
};

/// Asks the kernel one question about the daemon's table (Command, with a dump of every
/// object when Dump) and hands each answer to Each; Attributes puts the request's filter on.
/// False when the kernel refused or could not be asked (errno: ENOENT for what is not there).
template <typename Put>
bool askTable(uint8_t Command, bool Dump, Put&& Attributes, mnl_cb_t Each, TableObjects& Into) {
    NfnetlinkRequest request(NFNL_SUBSYS_NFTABLES, Command,
                             static_cast<uint16_t>(Dump ? NLM_F_DUMP : NLM_F_ACK), NFPROTO_INET,
                             Dump ? NfnetlinkRequest::kDumpBufferSize : MNL_SOCKET_BUFFER_SIZE);
    Attributes(request.message());
    return request.run(Each, &Into) != MNL_CB_ERROR;
}

int tableAnswer(const nlmsghdr* Message, void* Data) {
    auto& into = *static_cast<TableObjects*>(Data);
    const MessageAttributes found(Message);
    if (NFNL_MSG_TYPE(Message->nlmsg_type) == NFT_MSG_NEWTABLE &&
        found.text(NFTA_TABLE_NAME) == *into.Table) {
        (*into.Seen)[kTableKey] = found.handle(NFTA_TABLE_HANDLE);
    }
    return MNL_CB_OK;
}

int chainAnswer(const nlmsghdr* Message, void* Data) {
    auto& into = *static_cast<TableObjects*>(Data);
    const MessageAttributes found(Message);
    if (NFNL_MSG_TYPE(Message->nlmsg_type) == NFT_MSG_NEWCHAIN &&
        found.text(NFTA_CHAIN_TABLE) == *into.Table && found.text(NFTA_CHAIN_NAME) == "forward") {
        (*into.Seen)[kChainKey] = found.handle(NFTA_CHAIN_HANDLE);
    }
    return MNL_CB_OK;
}

int setAnswer(const nlmsghdr* Message, void* Data) {
    auto& into = *static_cast<TableObjects*>(Data);
    const MessageAttributes found(Message);
    if (NFNL_MSG_TYPE(Message->nlmsg_type) == NFT_MSG_NEWSET &&
        found.text(NFTA_SET_TABLE) == *into.Table) {
        (*into.Seen)[found.text(NFTA_SET_NAME)] = found.handle(NFTA_SET_HANDLE);
    }
    return MNL_CB_OK;
}

int ruleAnswer(const nlmsghdr* Message, void* Data) {
    auto& into = *static_cast<TableObjects*>(Data);
    const MessageAttributes found(Message);
    if (NFNL_MSG_TYPE(Message->nlmsg_type) == NFT_MSG_NEWRULE &&
        found.text(NFTA_RULE_TABLE) == *into.Table && found.text(NFTA_RULE_CHAIN) == "forward") {
        ++into.Rules;
    }
    return MNL_CB_OK;
}

}  // namespace

NftablesEnforcer::NftablesEnforcer(std::string TableName, bool DebugFlag)
    : Table(std::move(TableName)),
      Debug(DebugFlag),
      Context(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free) {
    if (!Context) {
        syslog(LOG_ERR, "Nftables: Can't create a libnftables context");
        return;
    }
    nft_ctx_buffer_output(Context.get());
    nft_ctx_buffer_error(Context.get());
    // nft takes an unquoted name only when it starts with a letter.
    if (Table.empty() || std::isalpha(static_cast<unsigned char>(Table[0])) == 0 ||
        !std::all_of(Table.begin(), Table.end(), isNameCharacter) ||
        Table.size() > kMaxSetNameLength) {
        syslog(LOG_ERR, "Nftables: Refusing the table name %s",
               FirewallRules::commentText(Table).c_str());
        Context.reset();
    }
}

NftablesEnforcer::~NftablesEnforcer() = default;

long NftablesEnforcer::now() {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

std::string NftablesEnforcer::setName(const std::string& Prefix, const std::string& Uuid) {
    const std::string tail = getIpsetUuid(Uuid);
    const std::string name = Prefix + tail;
    if (tail.empty() || name.size() > kMaxSetNameLength ||
        !std::all_of(name.begin(), name.end(), isNameCharacter)) {
        return "";
    }
    return name;
}

std::string NftablesEnforcer::normalisedMac(const std::string& Mac) {
    return FirewallRules::isMacText(Mac) ? DnsText::lowerCase(Mac) : "";
}

bool NftablesEnforcer::isSafeInterfaceName(const std::string& Name) {
    return !Name.empty() && Name.size() <= 15 && Name != "." && Name != ".." &&
           std::all_of(Name.begin(), Name.end(),
                       [](char c) { return isNameCharacter(c) || c == '.'; });
}

std::string NftablesEnforcer::commentText(const std::string& Description) {
    std::string comment = FirewallRules::commentText(Description);
    if (comment.size() > kMaxCommentLength) {
        size_t end = kMaxCommentLength;
        // Back up over continuation bytes so that no character is cut in half.
        while (end > 0 && (static_cast<unsigned char>(comment[end]) & 0xC0) == 0x80) {
            --end;
        }
        comment.resize(end);
    }
    return comment;
}

bool NftablesEnforcer::run(const std::string& Commands, const char* What) {
    if (!Context) {
        return false;
    }
    ++Transactions;
    const int rc = nft_run_cmd_from_buffer(Context.get(), Commands.c_str());
    afterTransaction(rc == 0);
    // The buffers are read (and so emptied) after every command.
    const char* errorText = nft_ctx_get_error_buffer(Context.get());
    nft_ctx_get_output_buffer(Context.get());
    if (rc != 0) {
        // nft repeats the failing command, which can hold thousands of elements.
        std::string error = errorText != nullptr ? errorText : "";
        if (error.size() > kMaxLoggedError) {
            error.resize(kMaxLoggedError);
            error += "...";
        }
        syslog(LOG_ERR, "Nftables: %s failed: %s", What, error.c_str());
        return false;
    }
    if (Debug) {
        syslog(LOG_DEBUG, "Nftables: %s: %zu bytes of commands", What, Commands.size());
    }
    return true;
}

void NftablesEnforcer::afterTransaction(bool Committed) {
    KnownGeneration = NftablesMonitor::generation();
    if (Committed && KnownGeneration) {
        OwnGenerations.push_back(*KnownGeneration);
        if (OwnGenerations.size() > kOwnGenerations) {
            OwnGenerations.pop_front();
        }
    }
}

bool NftablesEnforcer::isOwnGeneration(uint32_t Generation) const {
    return std::find(OwnGenerations.begin(), OwnGenerations.end(), Generation) !=
           OwnGenerations.end();
}

std::string NftablesEnforcer::listing(const std::string& Command, unsigned Flags) {
    if (!Context) {
        return "";
    }
    const unsigned saved = nft_ctx_output_get_flags(Context.get());
    nft_ctx_output_set_flags(Context.get(), saved | Flags);
    const int rc = nft_run_cmd_from_buffer(Context.get(), Command.c_str());
    nft_ctx_output_set_flags(Context.get(), saved);
    const char* output = nft_ctx_get_output_buffer(Context.get());
    nft_ctx_get_error_buffer(Context.get());
    return rc == 0 && output != nullptr ? std::string(output) : std::string();
}

std::string NftablesEnforcer::tableCommands() const {
    return "add table inet " + Table + "\nadd chain inet " + Table +
           " forward { type filter hook forward priority -10; policy accept; }\n";
}

void NftablesEnforcer::probeRenewal() {
    if (Probed) {
        return;
    }
    Probed = true;
    // Linux 6.10 renews on add. The probe is for older kernels, which may have had the change
    // backported: its scratch set's deletion makes the kernel wait tens of milliseconds.
    if (kernelAtLeast(6, 10)) {
        RenewsOnAdd = true;
        return;
    }
    const std::string set = "inet " + Table + " " + kProbeSet;
    const std::string element = " { 192.0.2.1 timeout ";
    run("add set " + set + " { type ipv4_addr; flags timeout; }\nflush set " + set +
            "\nadd element " + set + element + "100s }\n",
        "Probing time-out renewal");
    run("add element " + set + element + "1000s }\n", "Probing time-out renewal");
    const std::string shown = listing("list set " + set, 0);
    RenewsOnAdd = shown.find("timeout 16m40s") != std::string::npos;
    run("delete set " + set + "\n", "Removing the probe set");
    if (Debug) {
        syslog(LOG_DEBUG, "Nftables: re-adding an element %s its time-out",
               RenewsOnAdd ? "renews" : "does not renew");
    }
}

std::unordered_map<std::string, std::string> NftablesEnforcer::listHandles(size_t* Rules) {
    // Asked of the kernel directly: a listing through libnftables fetches every element of
    // every set first, which for a full profile costs more than sending all its elements.
    std::unordered_map<std::string, std::string> seen;
    TableObjects into{&Table, &seen, 0};
    const auto tableName = [this](int Attribute) {
        return [this, Attribute](nlmsghdr* Message) {
            mnl_attr_put_strz(Message, static_cast<uint16_t>(Attribute), Table.c_str());
        };
    };
    if (!Context ||
        !askTable(NFT_MSG_GETTABLE, false, tableName(NFTA_TABLE_NAME), tableAnswer, into)) {
        return {};  // gone, or the kernel could not be asked: everything is sent again
    }
    const bool chain = askTable(
        NFT_MSG_GETCHAIN, false,
        [this](nlmsghdr* Message) {
            mnl_attr_put_strz(Message, NFTA_CHAIN_TABLE, Table.c_str());
            mnl_attr_put_strz(Message, NFTA_CHAIN_NAME, "forward");
        },
        chainAnswer, into);
    const int chainError = errno;
    const bool sets = askTable(NFT_MSG_GETSET, true, tableName(NFTA_SET_TABLE), setAnswer, into);
    const bool rules = seen.count(kChainKey) == 0 ||
                       askTable(
                           NFT_MSG_GETRULE, true,
                           [this](nlmsghdr* Message) {
                               mnl_attr_put_strz(Message, NFTA_RULE_TABLE, Table.c_str());
                               mnl_attr_put_strz(Message, NFTA_RULE_CHAIN, "forward");
                           },
                           ruleAnswer, into);
    if ((!chain && chainError != ENOENT) || !sets || !rules) {
        return {};
    }
    if (Rules != nullptr) {
        *Rules = into.Rules;
    }
    return seen;
}

std::set<std::string> NftablesEnforcer::readHandles(size_t* Rules) {
    auto seen = listHandles(Rules);
    std::set<std::string> gone;
    // Handles count anew in a table made anew: then nothing sent before is there. A handle
    // not known yet (a set this object just made) matches whatever the kernel gave it.
    const auto changed = [&seen](const std::string& Key, const std::string& Handle) {
        const auto found = seen.find(Key);
        return found == seen.end() || (Handle != kUnknownHandle && found->second != Handle);
    };
    const auto table = Handles.find(kTableKey);
    const bool tableChanged = table != Handles.end() && changed(kTableKey, table->second);
    if (tableChanged) {
        Sent.clear();
    }
    for (const auto& [key, handle] : Handles) {
        if (tableChanged || changed(key, handle)) {
            Sent.erase(key);
            gone.insert(key);
        }
    }
    Handles = std::move(seen);
    HandlesFresh = true;
    HandlesReadAt = now();
    return gone;
}

void NftablesEnforcer::noteDamage(const std::string& Key, const std::string& What) {
    if (DamageLogged.insert(Key).second) {
        syslog(LOG_WARNING, "Nftables: %s; sending it again", What.c_str());
    }
}

void NftablesEnforcer::resendAll() {
    Sent.clear();
    AppliedRules.clear();
    HandlesFresh = false;
}

std::set<std::string> NftablesEnforcer::damaged(
    const std::vector<const DeviceProfile*>& ProfileList) {
    std::set<std::string> found;
    if (!Context || (Profiles.empty() && AppliedRules.empty())) {
        OutsideDeletion = false;
        return found;  // nothing sent that could be gone
    }
    if (std::exchange(OutsideDeletion, false)) {
        syslog(LOG_WARNING,
               "Nftables: Something of table inet %s was deleted from outside; sending its sets "
               "and rules again",
               Table.c_str());
        resendAll();
        for (const DeviceProfile* profile : ProfileList) {
            if (Profiles.count(profile->Uuid) != 0) {
                found.insert(profile->Uuid);
            }
        }
        return found;
    }
    // Cheap first: a ruleset no transaction changed since the last look is as it was.
    const std::optional<uint32_t> generation = NftablesMonitor::generation();
    if (generation && generation == KnownGeneration) {
        return found;
    }
    size_t rules = 0;
    const std::set<std::string> gone = readHandles(&rules);
    KnownGeneration = generation;
    if (!AppliedRules.empty()) {
        if (gone.count(kTableKey) != 0 || gone.count(kChainKey) != 0 || rules != AppliedRuleCount) {
            noteDamage("rules", "The rules of table inet " + Table + " are not in force");
            AppliedRules.clear();
        } else {
            DamageLogged.erase("rules");
        }
    }
    for (const DeviceProfile* profile : ProfileList) {
        const auto sets = Profiles.find(profile->Uuid);
        if (sets == Profiles.end()) {
            continue;
        }
        for (const std::string* name :
             {&sets->second.Mac, &sets->second.Ipv4, &sets->second.Ipv6}) {
            if (gone.count(*name) == 0) {
                DamageLogged.erase(*name);
                continue;
            }
            noteDamage(*name, "The set " + *name + " of table inet " + Table + " is gone");
            found.insert(profile->Uuid);
        }
    }
    return found;
}

bool NftablesEnforcer::prepareProfile(const DeviceProfile& Profile) {
    ProfileSets sets{setName("src-", Profile.Uuid), setName("ds4-", Profile.Uuid),
                     setName("ds6-", Profile.Uuid)};
    if (sets.Mac.empty() || sets.Ipv4.empty() || sets.Ipv6.empty()) {
        if (firstTime(LoggedBadProfiles, Profile.Uuid)) {
            syslog(LOG_ERR,
                   "Nftables: Device Profile %s gets no sets: its UUID makes no valid set name",
                   FirewallRules::commentText(Profile.Uuid).c_str());
        }
        return false;
    }
    // One look at the table serves all the profiles a refresh prepares: they are prepared
    // one after the other before the flush.
    if (!HandlesFresh || now() - HandlesReadAt >= 1) {
        readHandles();
    }
    const std::vector<std::string> keys = {kTableKey, kChainKey, sets.Mac, sets.Ipv4, sets.Ipv6};
    if (!std::all_of(keys.begin(), keys.end(),
                     [this](const std::string& Key) { return Handles.count(Key) != 0; })) {
        // The table and its base chain only when the look at the table missed them: adding a
        // base chain that is there already has the kernel register its hook anew, which
        // costs a transaction some 20 ms, and a first start prepares every profile.
        const bool tableSeen = Handles.count(kTableKey) != 0 && Handles.count(kChainKey) != 0;
        const std::string options = "; flags timeout; size " + std::to_string(kSetSize) + "; }\n";
        // "add set" leaves an existing set and its elements alone.
        std::string commands;
        commands += "add set inet " + Table + " " + sets.Mac + " { type ether_addr" + options;
        commands += "add set inet " + Table + " " + sets.Ipv4 + " { type ipv4_addr" + options;
        commands += "add set inet " + Table + " " + sets.Ipv6 + " { type ipv6_addr" + options;
        bool made = run((tableSeen ? std::string() : tableCommands()) + commands,
                        "Creating the sets of a device profile");
        if (!made && tableSeen) {
            // The table went since the look at it: once more, with the table.
            made = run(tableCommands() + commands, "Creating the table and the sets of a profile");
        }
        if (!made) {
            if (firstTime(LoggedBadProfiles, Profile.Uuid)) {
                syslog(LOG_ERR, "Nftables: Device Profile %s gets no sets",
                       FirewallRules::commentText(Profile.Uuid).c_str());
            }
            return false;
        }
        for (const auto& key : keys) {
            if (Handles.emplace(key, kUnknownHandle).second) {
                Sent.erase(key);
            }
        }
    }
    probeRenewal();
    const auto& stored = Profiles[Profile.Uuid] = std::move(sets);
    // The fixed endpoints only: an address learnt from DNS keeps its record's remaining
    // lifetime, given by allow(), and a lapsed one is never armed again.
    for (const auto& address : Profile.AllowedIpv4Addresses) {
        if (Profile.isFixedEndpoint(address)) {
            queue(stored.Ipv4, address.to_string(), kFixedTimeout);
        }
    }
    for (const auto& address : Profile.AllowedIpv6Addresses) {
        if (Profile.isFixedEndpoint(address)) {
            queue(stored.Ipv6, address.to_string(), kFixedTimeout);
        }
    }
    for (const auto& host : Profile.Hosts) {
        const std::string mac = normalisedMac(host);
        if (mac.empty()) {
            DropCounters::bump("nftables.bad-mac");
            continue;
        }
        queue(stored.Mac, mac, kHostTimeout);
    }
    return true;
}

bool NftablesEnforcer::restoreMissingSets() {
    // Whatever took the sets took the rules that name them: those go again at the next
    // replacement, changed or not.
    AppliedRules.clear();
    const auto seen = listHandles();
    const long start = now();
    const std::string options = "; flags timeout; size " + std::to_string(kSetSize) + "; }\n";
    std::string commands;
    std::vector<std::string> restored;
    const auto restore = [&](const std::string& Set, const char* Type) {
        if (seen.count(Set) != 0) {
            return;
        }
        commands += "add set inet " + Table + " " + Set + " { type " + Type + options;
        restored.push_back(Set);
        const auto sent = Sent.find(Set);
        if (sent == Sent.end()) {
            return;
        }
        std::vector<std::pair<const std::string*, long>> left;
        for (const auto& [element, expiry] : sent->second) {
            if (expiry > start) {
                left.emplace_back(&element, expiry - start);
            }
        }
        appendElementCommands(commands, "add element inet " + Table + " " + Set, left,
                              appendTimedElement);
    };
    for (const auto& [uuid, sets] : Profiles) {
        restore(sets.Mac, "ether_addr");
        restore(sets.Ipv4, "ipv4_addr");
        restore(sets.Ipv6, "ipv6_addr");
    }
    if (restored.empty()) {
        return false;
    }
    HandlesFresh = false;
    if (!run(tableCommands() + commands, "Making the missing sets again")) {
        return false;
    }
    syslog(LOG_NOTICE, "Nftables: %zu sets were gone; made again with what was sent to them",
           restored.size());
    return true;
}

const NftablesEnforcer::ProfileSets* NftablesEnforcer::setsOf(const DeviceProfile& Profile) {
    const auto found = Profiles.find(Profile.Uuid);
    if (found == Profiles.end()) {
        DropCounters::bump("nftables.unprepared-profile");
        return nullptr;
    }
    return &found->second;
}

void NftablesEnforcer::queue(const std::string& Set, std::string Element, long Timeout) {
    auto& pending = Pending[Set];
    const long wanted = Timeout == kRemove ? kRemove : clampedTimeout(Timeout);
    // An element sent with an expiry close enough to the one asked for is left alone, so that
    // a refresh of unchanged profiles sends nothing.
    const auto sentRecently = [&](const std::string& Text) {
        const auto sentSet = Sent.find(Set);
        if (wanted == kRemove || sentSet == Sent.end() || sentSet->second.empty()) {
            return false;
        }
        const auto sent = sentSet->second.find(Text);
        return sent != sentSet->second.end() && sent->second >= now() + wanted - wanted / 10;
    };
    if (pending.size() >= kMaxQueuedPerSet) {
        const auto queued = pending.find(Element);
        if (queued != pending.end()) {
            queued->second = wanted;
        } else if (!sentRecently(Element)) {
            DropCounters::bump("nftables.queue-full");
        }
        return;
    }
    // One look-up for the common case, a new element: it is queued, and taken out again when
    // the kernel has it already.
    const auto [queued, added] = pending.try_emplace(std::move(Element), wanted);
    if (!added) {
        queued->second = wanted;
    } else if (sentRecently(queued->first)) {
        pending.erase(queued);
    }
}

void NftablesEnforcer::allow(const DeviceProfile& Profile, const Tins::IPv4Address& Address,
                             long Timeout) {
    if (const auto* sets = setsOf(Profile)) {
        queue(sets->Ipv4, Address.to_string(), Timeout);
    }
}

void NftablesEnforcer::allow(const DeviceProfile& Profile, const Tins::IPv6Address& Address,
                             long Timeout) {
    if (const auto* sets = setsOf(Profile)) {
        queue(sets->Ipv6, Address.to_string(), Timeout);
    }
}

void NftablesEnforcer::disallow(const DeviceProfile& Profile, const Tins::IPv4Address& Address) {
    if (const auto* sets = setsOf(Profile)) {
        queue(sets->Ipv4, Address.to_string(), kRemove);
    }
}

void NftablesEnforcer::disallow(const DeviceProfile& Profile, const Tins::IPv6Address& Address) {
    if (const auto* sets = setsOf(Profile)) {
        queue(sets->Ipv6, Address.to_string(), kRemove);
    }
}

void NftablesEnforcer::removeHost(const DeviceProfile& Profile, const std::string& Mac) {
    const std::string mac = normalisedMac(Mac);
    if (mac.empty()) {
        DropCounters::bump("nftables.bad-mac");
        return;
    }
    if (const auto* sets = setsOf(Profile)) {
        queue(sets->Mac, mac, kRemove);
    }
}

void NftablesEnforcer::appendSetCommands(std::string& Commands, const std::string& Set,
                                         const PendingMap& PendingChanges) const {
    std::vector<const std::string*> removals;
    std::vector<std::pair<const std::string*, long>> additions;
    for (const auto& [element, timeout] : PendingChanges) {
        if (timeout == kRemove) {
            removals.push_back(&element);
        } else {
            additions.emplace_back(&element, timeout);
        }
    }
    const std::string target = " element inet " + Table + " " + Set;
    const auto plain = [](std::string& Text, const std::string* element) { Text += *element; };
    // Deleting an element that is not there fails the whole transaction. Adding it first (a
    // no-op when it is there) makes every deletion succeed, in the same transaction.
    appendElementCommands(Commands, "add" + target, removals, plain);
    appendElementCommands(Commands, "delete" + target, removals, plain);
    if (!RenewsOnAdd) {
        // A kernel that keeps the old time-out of an element added again gets the element
        // replaced: added (if missing), deleted and added with its time-out, atomically.
        const auto first = [](std::string& Text, const auto& addition) { Text += *addition.first; };
        appendElementCommands(Commands, "add" + target, additions, first);
        appendElementCommands(Commands, "delete" + target, additions, first);
    }
    appendElementCommands(Commands, "add" + target, additions, appendTimedElement);
}

void NftablesEnforcer::recordSent(const std::string& Set, PendingMap& PendingChanges, long Now) {
    DamageLogged.erase(Set);  // a new loss of the set is told again
    auto& sent = Sent[Set];
    sent.reserve(sent.size() + PendingChanges.size());
    // The pending entries move over as they are: a refill of a full set would otherwise copy
    // and hash every element text once more.
    while (!PendingChanges.empty()) {
        auto change = PendingChanges.extract(PendingChanges.begin());
        if (change.mapped() == kRemove) {
            sent.erase(change.key());
            continue;
        }
        change.mapped() += Now;
        const auto placed = sent.insert(std::move(change));
        if (!placed.inserted) {
            placed.position->second = placed.node.mapped();
        }
    }
    if (sent.size() > kSetSize) {
        std::erase_if(sent, [Now](const auto& entry) { return entry.second <= Now; });
    }
    if (sent.size() > 2 * kSetSize) {
        // Only costs sending elements again.
        sent.clear();
    }
}

void NftablesEnforcer::retrySet(const std::string& Set, const PendingMap& PendingChanges,
                                long Now) {
    // A full set refuses even the addition that makes a deletion safe: each removal alone
    // then, where the only failure is an element that was not there.
    PendingMap additions;
    auto& sent = Sent[Set];
    for (const auto& [element, timeout] : PendingChanges) {
        if (timeout != kRemove) {
            additions.emplace(element, timeout);
            continue;
        }
        const int rc = nft_run_cmd_from_buffer(
            Context.get(),
            ("delete element inet " + Table + " " + Set + " { " + element + " }\n").c_str());
        afterTransaction(rc == 0);
        ++Transactions;
        nft_ctx_get_error_buffer(Context.get());
        nft_ctx_get_output_buffer(Context.get());
        sent.erase(element);
    }
    if (additions.empty()) {
        return;
    }
    std::string commands;
    appendSetCommands(commands, Set, additions);
    if (run(commands, "Adding elements to a set")) {
        recordSent(Set, additions, Now);
    } else {
        syslog(LOG_ERR, "Nftables: %zu elements did not reach the set %s", additions.size(),
               Set.c_str());
    }
}

void NftablesEnforcer::forgetProfile(const std::string& Uuid) {
    const auto found = Profiles.find(Uuid);
    if (found == Profiles.end()) {
        return;
    }
    std::string commands;
    for (const std::string* set : {&found->second.Mac, &found->second.Ipv4, &found->second.Ipv6}) {
        commands += "delete set inet " + Table + " " + *set + "\n";
        Pending.erase(*set);
        Sent.erase(*set);
    }
    Profiles.erase(found);
    HandlesFresh = false;
    // All three or none: a set already gone (a flushed ruleset) fails the transaction, and the
    // others then go one by one.
    if (!run(commands, "Deleting the sets of a dropped profile")) {
        std::istringstream lines(commands);
        std::string line;
        while (std::getline(lines, line)) {
            run(line + "\n", "Deleting a set of a dropped profile");
        }
    }
}

void NftablesEnforcer::flush() {
    // A flush ends a refresh: the next one looks at the table again.
    HandlesFresh = false;
    std::erase_if(Pending, [](const auto& entry) { return entry.second.empty(); });
    if (Pending.empty()) {
        return;
    }
    const long start = now();
    auto pending = std::move(Pending);
    Pending.clear();
    std::string commands;
    for (const auto& [set, changes] : pending) {
        appendSetCommands(commands, set, changes);
    }
    const auto succeeded = [&]() {
        for (auto& [set, changes] : pending) {
            recordSent(set, changes, start);
        }
    };
    if (run(commands, "Updating the sets")) {
        succeeded();
        return;
    }
    // The ruleset was flushed or a set deleted behind the daemon's back: the sets come back
    // with what they held, and the changes go again.
    if (restoreMissingSets() && run(commands, "Updating the sets made again")) {
        succeeded();
        return;
    }
    // One set's failure (a set removed behind the daemon's back, a full set) keeps the
    // others from their changes: each set on its own then.
    for (auto& [set, changes] : pending) {
        std::string one;
        appendSetCommands(one, set, changes);
        if (pending.size() > 1 && run(one, "Updating one set")) {
            recordSent(set, changes, start);
        } else {
            retrySet(set, changes, start);
        }
    }
}

bool NftablesEnforcer::replaceRules(const std::vector<const DeviceProfile*>& ProfileList,
                                    const std::vector<std::string>& LanInterfaces,
                                    bool BlockTraffic) {
    for (const auto& lan : LanInterfaces) {
        if (!isSafeInterfaceName(lan)) {
            if (firstTime(LoggedBadInterfaces, lan)) {
                syslog(LOG_ERR, "Nftables: Not replacing the rules: bad LAN interface name %s",
                       FirewallRules::commentText(lan).c_str());
            }
            return false;
        }
    }
    // The rules of an unchanged match run are the rules in force: nothing is sent, and their
    // text is not even made again when what it is made of is as it was (the profiles with
    // rules, with UUID and description, the LAN interfaces and the target). Rules taken from
    // outside show in damaged() (at every match run, and at once from the ruleset's
    // notifications), which has them sent again; and once an hour they are sent all the same.
    std::string made = BlockTraffic ? "drop\n" : "log\n";
    for (const auto& lan : LanInterfaces) {
        made += lan + "\n";
    }
    for (const DeviceProfile* profile : ProfileList) {
        if (profile != nullptr && profile->takesPart() && Profiles.count(profile->Uuid) != 0) {
            made += profile->Uuid + "\n" + std::to_string(profile->Description.size()) + ":" +
                    profile->Description + "\n";
        }
    }
    const time_t now = Clock::now();
    if (!AppliedRules.empty() && made == AppliedFrom && now - AppliedAt < kRulesRenewal) {
        return true;
    }
    // Every rule counts what it sees; the log rule logs only so many lines of it.
    const std::string target =
        BlockTraffic
            ? std::string("counter drop")
            : "counter limit rate " + std::to_string(FirewallRules::kLogPerMinute) +
                  "/minute burst " + std::to_string(FirewallRules::kLogBurst) +
                  " packets counter log prefix \"" +
                  // The iptables backend's prefix, "Vornel-IPtables-LOG ".
                  (FirewallRules::kLogTarget + std::string("LOG --log-prefix ").size()) + "\"";
    std::string commands = tableCommands();
    commands += "flush chain inet " + Table + " forward\n";
    // When dropping, connections already let through go on when their address leaves a set
    // (its DNS record aged out); only new ones are checked. An accept here ends only this
    // table's chain: the router's own chains still judge every packet. When only logging,
    // nothing is cut, and every packet to another destination is logged.
    if (BlockTraffic) {
        commands += "add rule inet " + Table + " forward ct state established,related accept\n";
    }
    const std::string head = "add rule inet " + Table + " forward iifname \"";
    for (const DeviceProfile* profile : ProfileList) {
        if (profile == nullptr || !profile->takesPart()) {
            continue;
        }
        const auto found = Profiles.find(profile->Uuid);
        if (found == Profiles.end()) {
            if (Debug) {
                syslog(LOG_DEBUG, "Nftables: Device Profile %s is not prepared: no rules",
                       FirewallRules::commentText(profile->Uuid).c_str());
            }
            continue;
        }
        const ProfileSets& sets = found->second;
        const std::string comment = " comment \"" + commentText(profile->Description) + "\"\n";
        for (const auto& lan : LanInterfaces) {
            const std::string source = head + lan + "\" ether saddr @" + sets.Mac;
            commands += source + " ip daddr @" + sets.Ipv4 + " counter accept" + comment;
            commands += source + " ip6 daddr @" + sets.Ipv6 + " counter accept" + comment;
            commands += source + " " + target + comment;
        }
    }
    if (commands == AppliedRules && now - AppliedAt < kRulesRenewal) {
        AppliedFrom = std::move(made);
        return true;
    }
    HandlesFresh = false;
    const bool replaced =
        run(commands, "Replacing the rules") ||
        // Rules that name sets which are gone (a flushed ruleset) fail all together: the sets
        // come back with what they held, and the rules with them.
        (restoreMissingSets() && run(commands, "Replacing the rules after making sets again"));
    if (replaced) {
        DamageLogged.erase("rules");
        AppliedRuleCount = occurrences(commands, "\nadd rule ");
        AppliedRules = std::move(commands);
        AppliedFrom = std::move(made);
        AppliedAt = now;
    } else {
        AppliedRules.clear();
    }
    return replaced;
}

bool NftablesEnforcer::removeTable() {
    if (!run("add table inet " + Table + "\ndelete table inet " + Table + "\n",
             "Removing the table")) {
        return false;
    }
    Profiles.clear();
    Pending.clear();
    Sent.clear();
    Handles.clear();
    AppliedRules.clear();
    HandlesFresh = false;
    return true;
}

Enforcer::CounterReader NftablesEnforcer::counterReader() const {
    std::map<std::string, std::string> byMacSet;  // a profile's host set to its UUID
    for (const auto& [uuid, sets] : Profiles) {
        byMacSet[sets.Mac] = uuid;
    }
    return [table = Table, byMacSet = std::move(byMacSet)] {
        const std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> context(
            nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
        std::map<std::string, RuleCounters> counters;
        if (!context) {
            return counters;
        }
        nft_ctx_buffer_output(context.get());
        nft_ctx_buffer_error(context.get());
        nft_ctx_output_set_flags(context.get(), NFT_CTX_OUTPUT_TERSE);
        const std::string command = "list chain inet " + table + " forward";
        if (nft_run_cmd_from_buffer(context.get(), command.c_str()) != 0) {
            return counters;
        }
        const char* output = nft_ctx_get_output_buffer(context.get());
        std::istringstream lines(output != nullptr ? output : "");
        for (std::string line; std::getline(lines, line);) {
            // iifname "lan0" ether saddr @src-... [ip daddr @ds4-...] counter packets N bytes M ...
            const auto mac = line.find("ether saddr @");
            const auto counted = line.find(" counter packets ");
            if (mac == std::string::npos || counted == std::string::npos) {
                continue;
            }
            const auto nameStart = mac + std::string("ether saddr @").size();
            const auto profile =
                byMacSet.find(line.substr(nameStart, line.find(' ', nameStart) - nameStart));
            if (profile == byMacSet.end()) {
                continue;
            }
            unsigned long long packets = 0;
            unsigned long long bytes = 0;
            if (std::sscanf(line.c_str() + counted, " counter packets %llu bytes %llu", &packets,
                            &bytes) != 2) {
                continue;
            }
            RuleCounters& profileCounters = counters[profile->second];
            // The log rule's second counter: what passed its limit and was logged.
            const auto logged = line.find(" counter packets ", counted + 1);
            unsigned long long loggedPackets = 0;
            if (logged != std::string::npos &&
                std::sscanf(line.c_str() + logged, " counter packets %llu", &loggedPackets) == 1) {
                profileCounters.LoggedPackets += loggedPackets;
            }
            const bool allowed = line.find(" daddr @") != std::string::npos;
            (allowed ? profileCounters.AllowedPackets : profileCounters.BlockedPackets) += packets;
            (allowed ? profileCounters.AllowedBytes : profileCounters.BlockedBytes) += bytes;
        }
        return counters;
    };
}
