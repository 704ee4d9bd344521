// GUIDs: 16 bytes (a 32-bit field, two 16-bit fields, eight bytes; integers in host
// order, little-endian here). Equality and ordering compare the 16 stored bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace Orvane::Tessary {

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID must be 16 bytes");

inline bool operator==(const GUID& a, const GUID& b) noexcept { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) noexcept { return !(a == b); }

// Byte-wise comparison of the stored 16 bytes (memory order, not field order).
inline int CompareGuid(const GUID& a, const GUID& b) noexcept { return std::memcmp(&a, &b, sizeof(GUID)); }

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const noexcept { return CompareGuid(a, b) < 0; }
};

namespace detail {
constexpr int HexDigit(char c) {
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : throw std::invalid_argument("bad hex digit in GUID literal");
}
constexpr uint32_t HexField(const char* s, int digits) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) v = (v << 4) | static_cast<uint32_t>(HexDigit(s[i]));
    return v;
}
}  // namespace detail

// Compile-time GUID from "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (no braces).
constexpr GUID MakeGuid(const char (&s)[37]) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw std::invalid_argument("bad GUID literal");
    GUID g{};
    g.Data1 = detail::HexField(s, 8);
    g.Data2 = static_cast<uint16_t>(detail::HexField(s + 9, 4));
    g.Data3 = static_cast<uint16_t>(detail::HexField(s + 14, 4));
    g.Data4[0] = static_cast<uint8_t>(detail::HexField(s + 19, 2));
    g.Data4[1] = static_cast<uint8_t>(detail::HexField(s + 21, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(detail::HexField(s + 24 + 2 * i, 2));
    return g;
}

inline constexpr GUID GUID_Null{};

}  // namespace Orvane::Tessary
