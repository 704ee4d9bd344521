/*
 * Creates the framework's exception objects and turns caught ones into status codes.
 * CreateException allocates the object that is thrown by pointer; the catching side hands it to
 * HandleException, which reports and releases it. A counter follows construction and destruction,
 * so it shows exceptions not yet released.
 */
#include "runtime/Exception.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "runtime/DebugOutput.h"

namespace Orvane::Tessary {

namespace {
std::atomic<int32_t> gbExceptionCount{0};

class CException final : public IException {
public:
    // The text is copied, but the location keeps the caller's file and function pointers, which
    // must outlive the exception.
    CException(int32_t code, const SourceLocation& where, const char* text)
        : code_(code == 0 ? E_FAIL : code), message_(text ? text : "?"), location_(where) {
        gbExceptionCount.fetch_add(1);
    }
    ~CException() override { gbExceptionCount.fetch_sub(1); }

    // There is no reference count: one release ends the object.
    void Release() override { delete this; }
    int32_t GetHResult() override { return code_; }
    SourceLocation GetLocation() override { return location_; }
    const char* GetMessage() override { return message_.c_str(); }
    const char* GetDescription() override {
        // Built at the first call and kept, so the returned pointer stays valid until Release.
        if (description_.empty()) {
            char buffer[2000];
            if (!location_.file || !location_.function) {
                std::snprintf(buffer, sizeof buffer, "?");
            } else {
                std::snprintf(buffer, 1999, "%s:%d %s", location_.file, location_.line, location_.function);
            }
            description_ = buffer;
        }
        return description_.c_str();
    }

private:
    int32_t code_;
    std::string message_;
    std::string description_;
    SourceLocation location_;
};
}  // namespace

IException* CreateException(int32_t code, const SourceLocation* where, const char* text) {
    static const SourceLocation kNowhere{nullptr, 0, nullptr};
    return new CException(code, where ? *where : kNowhere, text);
}

int32_t GetLiveExceptionCount() { return gbExceptionCount.load(); }

HRESULT HandleException(IException* e, const SourceLocation& where) {
    if (!e) {
        ReportException(&where, nullptr);
        return E_FAIL;
    }
    // Read before Release, which deletes the exception.
    const HRESULT code = e->GetHResult();
    ReportException(&where, e);
    e->Release();
    return code;
}

HRESULT HandleOutOfMemory(const SourceLocation& where) {
    // Reports without creating an exception object, since memory has just run out.
    if (GetGlobalObserverLevel() & DebugLevel_Error) {
        DebugOutputPrint(DebugLevel_Error, &where, "0x%x %s: %s\n", static_cast<unsigned>(E_OUTOFMEMORY),
                         "std::bad_alloc", GetStatusText(E_OUTOFMEMORY));
    }
    return E_OUTOFMEMORY;
}

}  // namespace Orvane::Tessary
