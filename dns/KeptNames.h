#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

/// The names whose records a full DNS cache gives up last: those that feed allow-lists. The
/// caches know them only through this, so that they stay plain storage. They rank each record
/// when it is made, and rank again the records of names that came or went when the version
/// has moved: whoever changes the names calls keptNamesChanged.
class KeptNames {
public:
    virtual ~KeptNames() = default;
    /// Calls Each with every such name (lower case).
    virtual void visitKeptNames(const std::function<void(std::string_view)>& Each) const = 0;
    /// Moves whenever the names may have changed.
    uint64_t keptNamesVersion() const { return Version; }

protected:
    void keptNamesChanged() { ++Version; }

private:
    uint64_t Version = 0;
};
