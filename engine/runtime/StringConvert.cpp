/*
 * Converts between wide strings, taken as one code point per wchar_t, and UTF-8 or UTF-16. The
 * public functions for narrow strings all end in one decoder or one encoder, so they share the
 * same rules. The two directions treat bad input differently: decoding rejects the whole string,
 * while encoding stops at the first bad character and still returns S_OK with what came before it.
 */
#include "runtime/StringConvert.h"

#include <cstdint>
#include <cstdio>

namespace Orvane::Tessary {

namespace {

// Surrogates 0xD800 to 0xDFFF are excluded because they are halves of a UTF-16 pair, not
// characters.
bool IsScalarValue(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Decodes strict UTF-8; false on any malformed sequence.
bool DecodeUtf8(const std::string& in, std::wstring* out) {
    std::wstring result;
    // Each sequence takes at least one byte, so the byte count is an upper bound for the
    // characters.
    result.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        uint32_t c;
        size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            len = 4;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end fails
        // instead of running past the input.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        // Smallest code point allowed for each length, indexed by len. It rejects overlong forms:
        // C0 80 decodes to 0, below the 0x80 that two bytes require.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kMin[len] || !IsScalarValue(c)) return false;
        result.push_back(static_cast<wchar_t>(c));
        i += len;
    }
    *out = std::move(result);
    return true;
}

// Encodes up to the first character that has no encoding (the prefix is the result).
std::string EncodeUtf8Prefix(const std::wstring& in) {
    std::string out;
    out.reserve(in.size());
    for (wchar_t wc : in) {
        // A negative wchar_t becomes a huge unsigned value here and so fails the range test.
        const uint32_t c = static_cast<uint32_t>(wc);
        if (!IsScalarValue(c)) break;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

HRESULT FromUtf8(const std::string& in, std::wstring* out) {
    if (!out) return E_POINTER;
    if (in.empty()) {
        out->clear();
        return S_OK;
    }
    // Malformed input is reported as E_OUTOFMEMORY and leaves *out as it was, since the decoder
    // assigns it only after the last byte passes.
    if (!DecodeUtf8(in, out)) {
        std::fputs("CFStringCreateWithBytes failed\n", stderr);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT ToUtf8(const std::wstring& in, std::string* out) {
    if (!out) return E_POINTER;
    *out = EncodeUtf8Prefix(in);
    return S_OK;
}

}  // namespace

HRESULT UniStringToCharString(const std::wstring& in, std::string* out) { return ToUtf8(in, out); }
HRESULT CharStringToUniString(const std::string& in, std::wstring* out) { return FromUtf8(in, out); }
HRESULT UniStringToUtf8String(const std::wstring& in, std::string* out) { return ToUtf8(in, out); }
HRESULT Utf8StringToUniString(const std::string& in, std::wstring* out) { return FromUtf8(in, out); }

HRESULT UniStringToUtf16String(const std::wstring& in, std::u16string* out) {
    if (!out) return E_POINTER;
    std::u16string result;
    result.reserve(in.size());
    for (wchar_t wc : in) {
        const uint32_t c = static_cast<uint32_t>(wc);
        if (!IsScalarValue(c)) break;
        if (c < 0x10000) {
            result.push_back(static_cast<char16_t>(c));
        } else {
            // Splits the 20 bits above 0x10000 into two halves: 0x1F600 gives v = 0xF600, then
            // 0xD83D and 0xDE00.
            const uint32_t v = c - 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 | (v >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
        }
    }
    *out = std::move(result);
    return S_OK;
}

HRESULT PlatformStringToUniString(const PlatformString* in, std::wstring* out) {
    // The input is a pointer here, so it needs its own null test before being dereferenced.
    if (!in || !out) return E_POINTER;
    return FromUtf8(*in, out);
}

HRESULT UniStringToPlatformString(const std::wstring& in, PlatformString* out) { return ToUtf8(in, out); }

}  // namespace Orvane::Tessary
