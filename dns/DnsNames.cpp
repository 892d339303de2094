#include "dns/DnsNames.h"

#include <cstring>
#include <limits>
#include <random>

namespace {

/// The hash's key, drawn once at start. Names come from outside: whoever could tell the key
/// could pick names that all fall into one bucket and make every look-up walk all of them.
struct HashKey {
    uint64_t K0;
    uint64_t K1;
};

HashKey drawKey() {
    std::random_device device;
    const auto draw = [&] { return static_cast<uint64_t>(device()) << 32 | device(); };
    const uint64_t k0 = draw();
    return {k0, draw()};
}

const HashKey kHashKey = drawKey();

inline uint64_t rotl(uint64_t Value, int Bits) {
    return Value << Bits | Value >> (64 - Bits);
}

struct SipState {
    uint64_t V0, V1, V2, V3;
    void round() {
        V0 += V1;
        V1 = rotl(V1, 13);
        V1 ^= V0;
        V0 = rotl(V0, 32);
        V2 += V3;
        V3 = rotl(V3, 16);
        V3 ^= V2;
        V0 += V3;
        V3 = rotl(V3, 21);
        V3 ^= V0;
        V2 += V1;
        V1 = rotl(V1, 17);
        V1 ^= V2;
        V2 = rotl(V2, 32);
    }
    void absorb(uint64_t Word) {
        V3 ^= Word;
        round();
        V0 ^= Word;
    }
};

/// SipHash-1-3 of Text under kHashKey: keyed, so its collisions cannot be found from outside,
/// and quick on names of a few dozen octets.
uint64_t sipHash(std::string_view Text) {
    SipState state{kHashKey.K0 ^ 0x736f6d6570736575ull, kHashKey.K1 ^ 0x646f72616e646f6dull,
                   kHashKey.K0 ^ 0x6c7967656e657261ull, kHashKey.K1 ^ 0x7465646279746573ull};
    const char* data = Text.data();
    size_t left = Text.size();
    for (; left >= 8; left -= 8, data += 8) {
        uint64_t word;
        std::memcpy(&word, data, sizeof word);  // little-endian target: as the reference
        state.absorb(word);
    }
    uint64_t last = static_cast<uint64_t>(Text.size()) << 56;
    for (size_t i = 0; i < left; ++i) {
        last |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    }
    state.absorb(last);
    state.V2 ^= 0xff;
    state.round();
    state.round();
    state.round();
    return state.V0 ^ state.V1 ^ state.V2 ^ state.V3;
}

}  // namespace

uint64_t DnsNames::fullHashOf(std::string_view Text) {
    return sipHash(Text);
}

uint32_t DnsNames::find(std::string_view Text, uint32_t Hash) const {
    if (Buckets.empty()) {
        return DnsTree::kNone;
    }
    for (uint32_t id = Buckets[bucketOf(Hash)]; id != DnsTree::kNone; id = Entries[id].Next) {
        const Name& name = Entries[id];
        if (name.Hash == Hash && name.text() == Text) {
            return id;
        }
    }
    return DnsTree::kNone;
}

uint32_t DnsNames::acquire(std::string_view Text, uint32_t Hash) {
    if (const uint32_t held = find(Text, Hash); held != DnsTree::kNone) {
        ++Entries[held].Uses;
        return held;
    }
    return add(Text, Hash);
}

uint32_t DnsNames::add(std::string_view Text, uint32_t Hash) {
    if (Text.size() > std::numeric_limits<uint32_t>::max()) {
        return DnsTree::kNone;
    }
    if (Entries.size() >= Buckets.size()) {
        grow();
    }
    const uint32_t id = Entries.allocate();
    Name& name = Entries[id];
    name.Length = static_cast<uint32_t>(Text.size());
    name.Text = std::make_unique_for_overwrite<char[]>(Text.size());
    std::memcpy(name.Text.get(), Text.data(), Text.size());
    name.Uses = 1;
    name.Hash = Hash;
    uint32_t& head = Buckets[bucketOf(Hash)];
    name.Next = head;
    head = id;
    return id;
}

void DnsNames::release(uint32_t Id) {
    if (--Entries[Id].Uses != 0) {
        return;
    }
    uint32_t* link = &Buckets[bucketOf(Entries[Id].Hash)];
    while (*link != Id) {
        link = &Entries[*link].Next;
    }
    *link = Entries[Id].Next;
    Entries.release(Id);
}

void DnsNames::grow() {
    std::vector<uint32_t> names;
    names.reserve(Entries.size());
    visitAll([&](uint32_t Id) { names.push_back(Id); });
    Buckets.assign(std::max<size_t>(16, Buckets.size() * 2), DnsTree::kNone);
    for (const uint32_t id : names) {
        uint32_t& head = Buckets[bucketOf(Entries[id].Hash)];
        Entries[id].Next = head;
        head = id;
    }
}
