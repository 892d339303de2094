#pragma once

#include <functional>
#include <string_view>

/// The names whose records a full DNS cache gives up last: those that feed allow-lists. The
/// caches know them only through this, so that they stay plain storage.
class KeptNames {
public:
    virtual ~KeptNames() = default;
    /// Calls Each with every such name (lower case).
    virtual void visitKeptNames(const std::function<void(std::string_view)>& Each) const = 0;
};
