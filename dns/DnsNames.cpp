/*
 * Keeps each distinct name once, under an id that users share and count: acquire adds a use or
 * creates the entry, and the last release removes it, after which its id must not be used.
 */
#include "dns/DnsNames.h"

#include <cstring>
#include <limits>
#include <stdexcept>

uint32_t DnsNames::find(std::string_view Text) const {
    return ByText.find(Access<const DnsTree::Arena<Name>>{Entries},
                       [&](uint32_t Id) { return text(Id).compare(Text); });
}

uint32_t DnsNames::acquire(std::string_view Text) {
    if (const uint32_t held = find(Text); held != DnsTree::kNone) {
        ++Entries[held].Uses;
        return held;
    }
    if (Text.size() > std::numeric_limits<uint32_t>::max()) {
        throw std::length_error("DnsNames: name too long");
    }
    const uint32_t id = Entries.allocate();
    Name& name = Entries[id];
    name.Length = static_cast<uint32_t>(Text.size());
    // The bytes are stored without a terminating zero; Length tells where they end.
    name.Text = std::make_unique_for_overwrite<char[]>(Text.size());
    std::memcpy(name.Text.get(), Text.data(), Text.size());
    name.Uses = 1;
    ByText.insert(Access<DnsTree::Arena<Name>>{Entries}, id);
    return id;
}

void DnsNames::release(uint32_t Id) {
    if (--Entries[Id].Uses != 0) {
        return;
    }
    // The tree is ordered by the text, so the entry must outlive the erase.
    ByText.erase(Access<DnsTree::Arena<Name>>{Entries}, Id);
    Entries.release(Id);
}
