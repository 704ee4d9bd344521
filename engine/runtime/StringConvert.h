// Conversions between CharString (8-bit text; the system encoding is UTF-8 here),
// UniString (std::wstring of UTF-32 code points), UTF-8 and UTF-16.
#pragma once

#include <string>

#include "runtime/Status.h"

namespace Orvane::Tessary {

// The platform string object: UTF-8 text.
using PlatformString = std::string;

HRESULT UniStringToCharString(const std::wstring& in, std::string* out);
HRESULT CharStringToUniString(const std::string& in, std::wstring* out);
HRESULT UniStringToUtf8String(const std::wstring& in, std::string* out);
HRESULT Utf8StringToUniString(const std::string& in, std::wstring* out);
HRESULT UniStringToUtf16String(const std::wstring& in, std::u16string* out);
HRESULT PlatformStringToUniString(const PlatformString* in, std::wstring* out);
HRESULT UniStringToPlatformString(const std::wstring& in, PlatformString* out);

}  // namespace Orvane::Tessary
