// Diagnostic output: one process-wide observer filters by level and writes lines to
// standard error; direct writers bypass it. Also the text forms of GUIDs.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/Exception.h"
#include "runtime/Unknown.h"

namespace Orvane::Tessary {

// Level bits.
inline constexpr uint32_t DebugLevel_Trace = 0x01;
inline constexpr uint32_t DebugLevel_Info = 0x04;
inline constexpr uint32_t DebugLevel_Warning = 0x10;
inline constexpr uint32_t DebugLevel_Error = 0x40;

class IDebugOutputObserver : public IUnknown {
public:
    virtual uint32_t GetLevel() = 0;
    virtual HRESULT SetLevel(uint32_t bits, uint32_t mask) = 0;
    virtual HRESULT Print(uint32_t mask, const SourceLocation* where, const char* format, va_list args) = 0;
};
TESSARY_INTERFACE_ID(IDebugOutputObserver, "24F3D8D8-5B16-4A00-8F5B-04DD47B47FD9");

inline constexpr GUID CLSID_DebugOutputObserverPrint = MakeGuid("86B24C4B-FE4D-4361-9986-E40DCAAA0D0F");
void LinkDebugOutputObserverPrint();

// Through the global observer (straight to standard error while there is none).
void DebugOutputPrint(uint32_t mask, const SourceLocation* where, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
uint32_t GetGlobalObserverLevel();
uint32_t SetGlobalObserverLevel(uint32_t level);
HRESULT GetGlobalObserver(IDebugOutputObserver** out);
HRESULT SetGlobalObserver(IDebugOutputObserver* observer);
// Cached copy of the observer's level, refreshed under the lock when it reads 0.
const std::atomic<uint32_t>& GetCachedObserverLevel();

// A source file's path as given by __FILE__, from the source tree's top on (engine/..., app/...).
const char* SourceRelativePath(const char* path);

// Fills out with one diagnostic line in the form chosen by mask: plain text (control
// characters but line breaks and tabs become blanks), the path relative to the source tree.
void FormatDebugLine(char* out, size_t size, uint32_t mask, const SourceLocation* where, const char* format,
                     va_list args);

// Direct writers to standard error.
void DebugOutputText(const char* text);
void DebugOutputV(const char* format, va_list args);
void DebugOutputF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugOutputIndented(const char* text, int32_t indent);

// GUID text: upper-case hexadecimal without braces; the buffer must hold 37 bytes.
char* GuidToString(char* buffer, const GUID& g, bool dashes = true);
std::string GuidToStdString(const GUID& g);
std::wstring GuidToWideString(const GUID& g, bool dashes = true);
HRESULT GuidFromString(const char* text, GUID* out);
HRESULT GuidFromString(const std::string& text, GUID* out);
HRESULT GuidFromString(const wchar_t* text, GUID* out);
HRESULT GuidFromString(const std::wstring& text, GUID* out);

}  // namespace Orvane::Tessary

// Prints at a level with the current location, only when the observer's level asks for it.
#define TESSARY_TRACE(level, ...)                                                      \
    do {                                                                               \
        if (::Orvane::Tessary::GetGlobalObserverLevel() & (level)) {                   \
            const ::Orvane::Tessary::SourceLocation tessaryLoc_ = TESSARY_HERE;        \
            ::Orvane::Tessary::DebugOutputPrint((level), &tessaryLoc_, __VA_ARGS__);   \
        }                                                                              \
    } while (0)
