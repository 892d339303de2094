#include "dns/KeptNameSet.h"

std::vector<std::string> KeptNameSet::update(const KeptNames* Source) {
    From = Source;
    Version = Source == nullptr ? 0 : Source->keptNamesVersion();
    std::vector<std::string> changed;
    // A name still there gets a second use; a name that came is acquired with two. Those
    // left with one use went.
    if (Source != nullptr) {
        Source->visitKeptNames([&](std::string_view Text) {
            const uint32_t hash = DnsNames::hashOf(Text);
            const uint32_t held = Names.find(Text, hash);
            if (held == DnsTree::kNone) {
                const uint32_t id = Names.acquire(Text, hash);
                if (id != DnsTree::kNone) {
                    Names.reuse(id);
                    changed.emplace_back(Text);
                }
            } else if (Names.uses(held) == 1) {
                Names.reuse(held);
            }
        });
    }
    std::vector<uint32_t> ids;
    ids.reserve(Names.size());
    Names.visitAll([&](uint32_t Id) { ids.push_back(Id); });
    for (const uint32_t id : ids) {
        if (Names.uses(id) == 1) {
            changed.emplace_back(Names.text(id));
        }
        Names.release(id);
    }
    return changed;
}
