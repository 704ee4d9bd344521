/*
 * Writes diagnostic lines to standard error through one process-wide observer, and converts GUIDs
 * to and from text. DebugOutputPrint holds gbObserverLock while it tests the level and calls the
 * observer, whose Print has FormatDebugLine build the line; with no observer the bare text goes
 * out unfiltered. A level requested before an observer exists waits in gbObserverLevel until
 * InstallPrintObserver applies it. The functions that change the observer or its level also
 * refresh gbCachedObserverLevel.
 */
#include "runtime/DebugOutput.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "runtime/GlobalLock.h"
#include "runtime/Object.h"

namespace Orvane::Tessary {

namespace {

// Guards gbObserverPrint; held for the whole of each print so lines never interleave.
constinit CSpinWord gbObserverLock;
// Owns one reference: InstallPrintObserver takes over its caller's, SetGlobalObserver adds its
// own.
IDebugOutputObserver* gbObserverPrint = nullptr;
// Last level passed to SetGlobalObserverLevel; 0 leaves a newly installed observer at its own
// level.
std::atomic<uint32_t> gbObserverLevel{0};
// A SetLevel call made directly on the observer does not update this copy.
std::atomic<uint32_t> gbCachedObserverLevel{0};

class CObserverLockGuard {
public:
    CObserverLockGuard() { gbObserverLock.Lock(); }
    ~CObserverLockGuard() { gbObserverLock.Unlock(); }
};

// Starts at the error level only. The level is atomic because holders of a reference can read or
// change it without gbObserverLock.
class DebugOutputObserverPrint final : public TObject<IDebugOutputObserver> {
public:
    static constexpr GUID kClassId = CLSID_DebugOutputObserverPrint;
    static constexpr const char* kClassName = "DebugOutputObserverPrint";

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IDebugOutputObserver)});
    }
    uint32_t GetLevel() override { return level_.load(); }
    HRESULT SetLevel(uint32_t bits, uint32_t mask) override {
        // Replaces the bits under mask and keeps the others: level 0x40 with bits 0x10 and mask
        // 0x10 becomes 0x50. A failed exchange reloads old, so a concurrent change is not lost.
        uint32_t old = level_.load();
        while (!level_.compare_exchange_weak(old, bits | (old & ~mask))) {
        }
        return S_OK;
    }
    HRESULT Print(uint32_t mask, const SourceLocation* where, const char* format, va_list args) override {
        // Mask 0 prints at any level. The test repeats the one in DebugOutputPrint because Print
        // can also be called directly on the observer.
        if (mask == 0 || (mask & level_.load()) != 0) {
            char line[4000];
            FormatDebugLine(line, sizeof line, mask, where, format, args);
            std::fputs(line, stderr);
        }
        return S_OK;
    }

private:
    std::atomic<uint32_t> level_{DebugLevel_Error};
};

// The caller must hold gbObserverLock, or the observer could be released between the test and the
// call.
uint32_t ReadObserverLevelLocked() { return gbObserverPrint ? gbObserverPrint->GetLevel() : 0; }

}  // namespace

TESSARY_REGISTER_CLASS(DebugOutputObserverPrint, CLSID_DebugOutputObserverPrint, "DebugOutputObserverPrint")
void LinkDebugOutputObserverPrint() {}

void DebugOutputPrint(uint32_t mask, const SourceLocation* where, const char* format, ...) {
    va_list args;
    va_start(args, format);
    {
        CObserverLockGuard lock;
        if (!gbObserverPrint) {
            // Without an observer neither mask nor location is used, so the line has no prefix.
            std::vfprintf(stderr, format, args);
        } else {
            IDebugOutputObserver* observer = gbObserverPrint;
            observer->AddRef();
            const uint32_t level = observer->GetLevel();
            if (mask == 0 || (mask & level) != 0) observer->Print(mask, where, format, args);
            observer->Release();
        }
    }
    va_end(args);
}

uint32_t GetGlobalObserverLevel() {
    CObserverLockGuard lock;
    return ReadObserverLevelLocked();
}

uint32_t SetGlobalObserverLevel(uint32_t level) {
    uint32_t old = 0;
    bool hadObserver = false;
    {
        CObserverLockGuard lock;
        // Stored even without an observer, so that InstallPrintObserver can apply it later.
        gbObserverLevel.store(level);
        if (gbObserverPrint) {
            hadObserver = true;
            old = gbObserverPrint->GetLevel();
            // Mask 0xFF covers all the DebugLevel bits; higher bits of the observer's level stay
            // as they were.
            gbObserverPrint->SetLevel(level, 0xFF);
        }
    }
    if (!hadObserver) std::fputs("Warn: SetGlobalObserverLevel gbObserverPrint == NULL\n", stderr);
    {
        CObserverLockGuard lock;
        // Reads the level back instead of storing the argument: the observer may have kept higher
        // bits, or been replaced since the lock was given up.
        gbCachedObserverLevel.store(ReadObserverLevelLocked());
    }
    return old;
}

HRESULT GetGlobalObserver(IDebugOutputObserver** out) {
    if (!out) return E_POINTER;
    CObserverLockGuard lock;
    *out = gbObserverPrint;
    // The caller gets its own reference and must release it. Having no observer still answers
    // S_OK, with a null pointer.
    if (*out) (*out)->AddRef();
    return S_OK;
}

HRESULT SetGlobalObserver(IDebugOutputObserver* observer) {
    IDebugOutputObserver* old = nullptr;
    {
        CObserverLockGuard lock;
        // Setting the current observer again leaves its reference count alone. Null removes the
        // observer, and the caller keeps its own reference in every case.
        if (observer != gbObserverPrint) {
            old = gbObserverPrint;
            gbObserverPrint = observer;
            if (observer) observer->AddRef();
            // The old observer is released while the lock is held.
            if (old) old->Release();
        }
        gbCachedObserverLevel.store(observer ? observer->GetLevel() : 0);
    }
    return S_OK;
}


const std::atomic<uint32_t>& GetCachedObserverLevel() {
    // 0 can mean no observer, a level of 0 or a copy not yet filled, so only this value costs a
    // locked read.
    if (gbCachedObserverLevel.load() == 0) {
        CObserverLockGuard lock;
        gbCachedObserverLevel.store(ReadObserverLevelLocked());
    }
    return gbCachedObserverLevel;
}

void ReportException(const SourceLocation* where, IException* e) {
    uint32_t level;
    {
        // The lock covers only the level read, because DebugOutputPrint takes it again below.
        // Unlike there, nothing is printed without an observer.
        CObserverLockGuard lock;
        if (!gbObserverPrint) return;
        level = gbObserverPrint->GetLevel();
    }
    if (!(level & DebugLevel_Error)) return;
    if (!e) {
        DebugOutputPrint(DebugLevel_Error, where, "FATAL: IException NULL-Pointer\n");
        return;
    }
    // The line shows where the exception was thrown, not where it was caught.
    const SourceLocation thrownAt = e->GetLocation();
    const int32_t code = e->GetHResult();
    DebugOutputPrint(DebugLevel_Error, &thrownAt, "0x%x %s: %s\n", static_cast<unsigned>(code), e->GetMessage(),
                     GetStatusText(code));
}

namespace {

// The source tree's root as this file was compiled (an absolute or a build-relative prefix):
// what stands before "engine/runtime/DebugOutput.cpp" in its own name.
std::string_view SourceRoot() {
    // Worked out once, at the first call. "/w/engine/runtime/DebugOutput.cpp" gives "/w/"; a name
    // without the expected tail gives an empty root.
    static const std::string_view root = [] {
        const std::string_view self = __FILE__;
        const std::string_view tail = "engine/runtime/DebugOutput.cpp";
        return self.size() >= tail.size() && self.substr(self.size() - tail.size()) == tail
                   ? self.substr(0, self.size() - tail.size())
                   : std::string_view{};
    }();
    return root;
}

}  // namespace

const char* SourceRelativePath(const char* path) {
    if (!path) return nullptr;
    const std::string_view root = SourceRoot();
    // The root is a view into a longer literal with no terminator of its own, so the comparison is
    // bounded by its size. The result points into path and lives only as long as it does.
    if (!root.empty() && std::strncmp(path, root.data(), root.size()) == 0) return path + root.size();
    // Built elsewhere (another tree or build folder): from the tree's top folder on.
    for (const char* top : {"/engine/", "/app/", "/tests/", "/bench/", "/tools/"}) {
        // The order of the list decides, not the position in the path: "/x/app/engine/a.cpp"
        // becomes "engine/a.cpp". Adding 1 skips the leading slash.
        const char* at = std::strstr(path, top);
        if (at) return at + 1;
    }
    return path;
}

void FormatDebugLine(char* out, size_t size, uint32_t mask, const SourceLocation* where, const char* format,
                     va_list args) {
    if (size == 0) return;
    const char* path = where ? SourceRelativePath(where->file) : nullptr;
    const int32_t line = where ? where->line : 0;
    if (path) {
        const size_t len = std::strlen(path);
        // Keeps the last 50 characters, where the file name is: a path of 60 starts 10 characters
        // later.
        if (len >= 51) path += len - 50;
    }
    char message[2000];
    // Longer messages are cut to 1998 characters plus the terminator, so the loop below finds an
    // end.
    std::vsnprintf(message, 1999, format, args);
    // Plain text: no bell or other control character but tabs and line breaks.
    for (char* c = message; *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 && *c != '\n' && *c != '\t' && *c != '\r') *c = ' ';
    // The error bit wins when both are set: mask 0x50 prints as an error.
    const char* form = (mask & DebugLevel_Error)     ? "[%s:%4d] -ERROR- %s"
                       : (mask & DebugLevel_Warning) ? "w[%s:%4d] -WARN- %s"
                                                     : " [%s:%4d]  %s";
    std::snprintf(out, size, form, path ? path : "(null)", line, message);
}

void DebugOutputText(const char* text) {
    if (text) std::fputs(text, stderr);
}

void DebugOutputV(const char* format, va_list args) {
    if (!format) {
        std::fputs("DebugOutputF invalid pointer: format == NULL\n", stderr);
        return;
    }
    std::vfprintf(stderr, format, args);
}

void DebugOutputF(const char* format, ...) {
    // Tested before va_start, so the early return needs no va_end.
    if (!format) {
        std::fputs("DebugOutputF invalid pointer: format == NULL\n", stderr);
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void DebugOutputIndented(const char* text, int32_t indent) {
    if (!text || !*text) return;
    char line[520];
    size_t n = 0;
    if (indent > 0) {
        // Two blanks per level, capped at 80; zero or negative indents add none.
        const size_t blanks = indent >= 40 ? 80 : static_cast<size_t>(2 * indent);
        std::memset(line, ' ', blanks);
        n = blanks;
    }
    const size_t textLen = std::strlen(text);
    // Text and blanks together stop at 509, which leaves room in line for the break and the
    // terminator. Indent 3 uses 6 blanks and leaves 503 characters for text.
    const size_t room = 509 - n;
    const size_t take = textLen < room ? textLen : room;
    std::memcpy(line + n, text, take);
    n += take;
    line[n++] = '\n';
    line[n] = '\0';
    std::fputs(line, stderr);
}

char* GuidToString(char* buffer, const GUID& g, bool dashes) {
    const char* form = dashes ? "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                              : "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X";
    // 37 bytes are 32 digits, 4 dashes and the terminator.
    std::snprintf(buffer, 37, form, static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buffer;
}

std::string GuidToStdString(const GUID& g) {
    char buffer[37];
    return GuidToString(buffer, g, true);
}

std::wstring GuidToWideString(const GUID& g, bool dashes) {
    char buffer[37];
    GuidToString(buffer, g, dashes);
    // Widening byte by byte is enough, as the text holds only hexadecimal digits and dashes.
    return std::wstring(buffer, buffer + std::strlen(buffer));
}

namespace {

template <class Char>
int HexValue(Char c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Parses the 36-character dashed form; never reads past a terminating zero.
template <class Char>
bool ParseDashedGuid(const Char* s, GUID* out) {
    // 36 characters less the 4 dashes leave 32 digits. They are collected first, so a malformed
    // text leaves out untouched.
    uint8_t nibbles[32];
    int n = 0;
    for (int i = 0; i < 36; ++i) {
        const Char c = s[i];
        if (c == 0) return false;
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
            continue;
        }
        const int v = HexValue(c);
        if (v < 0) return false;
        nibbles[n++] = static_cast<uint8_t>(v);
    }
    // Joins count digits, the first being the most significant: 1 and A give 0x1A.
    auto field = [&](int from, int count) {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i) v = (v << 4) | nibbles[from + i];
        return v;
    };
    out->Data1 = field(0, 8);
    out->Data2 = static_cast<uint16_t>(field(8, 4));
    out->Data3 = static_cast<uint16_t>(field(12, 4));
    for (int i = 0; i < 8; ++i) out->Data4[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
    return true;
}

template <class Char>
HRESULT ParseGuidText(const Char* text, GUID* out, bool wide) {
    if (!text || !out) return E_POINTER;
    if (text[0] == '{') {
        if (!ParseDashedGuid(text + 1, out)) return E_INVALIDARG;
        // The 36 characters before it were all non-zero, so index 37 is at most the terminator. By
        // now out is filled, so its value counts only when S_OK is returned.
        if (text[37] != '}') return E_INVALIDARG;
        // Only the wide braced form must end here; the other forms ignore text after the GUID.
        if (wide && text[38] != 0) return E_INVALIDARG;
        return S_OK;
    }
    return ParseDashedGuid(text, out) ? S_OK : E_INVALIDARG;
}

}  // namespace

HRESULT GuidFromString(const char* text, GUID* out) { return ParseGuidText(text, out, false); }
HRESULT GuidFromString(const std::string& text, GUID* out) { return ParseGuidText(text.c_str(), out, false); }
HRESULT GuidFromString(const wchar_t* text, GUID* out) { return ParseGuidText(text, out, true); }
HRESULT GuidFromString(const std::wstring& text, GUID* out) { return ParseGuidText(text.c_str(), out, true); }

}  // namespace Orvane::Tessary

#include "runtime/RuntimeInternal.h"

namespace Orvane::Tessary {

// The answer can be outdated once the lock is given up, which is why InstallPrintObserver tests
// again.
bool HasPrintObserver() {
    CObserverLockGuard lock;
    return gbObserverPrint != nullptr;
}

// Takes over the caller's reference: it is stored, or released when an observer is already in
// place. The observer must not be null.
void InstallPrintObserver(IDebugOutputObserver* observer) {
    CObserverLockGuard lock;
    if (gbObserverPrint) {
        observer->Release();
        return;
    }
    gbObserverPrint = observer;
    const uint32_t pending = gbObserverLevel.load();
    if (pending != 0) observer->SetLevel(pending, 0xFF);
    gbCachedObserverLevel.store(observer->GetLevel());
}

void ReleasePrintObserver() {
    IDebugOutputObserver* old;
    {
        CObserverLockGuard lock;
        old = gbObserverPrint;
        gbObserverPrint = nullptr;
        gbCachedObserverLevel.store(0);
    }
    // Released after the lock is given up, so a final release does not run the observer's
    // destructor under it.
    if (old) old->Release();
}

}  // namespace Orvane::Tessary
