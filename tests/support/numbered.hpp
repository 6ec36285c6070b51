// Test names with a number in them.
#pragma once

#include <string>
#include <string_view>

namespace noverra::test {

// `prefix` followed by n in decimal: "m" and 7 give "m7". Built by appending, as
// g++ 12 warns falsely (-Wrestrict) about "literal" + std::string&& at -O3.
inline std::string numbered(std::string_view prefix, long long n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

}  // namespace noverra::test
