#pragma once

#include <cstddef>
#include <string_view>

/// ASCII letter case, as the "C" locale has it, for the names of outside input that compare
/// case-blind (DNS names, HTTP header names, XML element names, URL schemes, conntrack keys).
/// Works without a library call per character: these run on every packet.
namespace AsciiCase {

inline char lower(char C) {
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C;
}

/// Whether A and B are equal with ASCII letters compared case-blind.
inline bool equal(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) {
        return false;
    }
    for (size_t i = 0; i < A.size(); ++i) {
        if (lower(A[i]) != lower(B[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace AsciiCase
