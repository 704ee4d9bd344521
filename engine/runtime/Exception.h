// The framework's one exception type, thrown by pointer and caught at the boundary of
// every interface operation, where it is reported and turned back into a status code.
#pragma once

#include <cstdint>
#include <new>

#include "runtime/Status.h"

namespace Orvane::Tessary {

struct SourceLocation {
    const char* file;
    int32_t line;
    const char* function;
};

class IException {
public:
    virtual ~IException() = default;
    virtual void Release() = 0;
    virtual int32_t GetHResult() = 0;
    virtual SourceLocation GetLocation() = 0;
    virtual const char* GetMessage() = 0;
    virtual const char* GetDescription() = 0;
};

// A new exception: code 0 becomes E_FAIL, a null text "?". Callers throw it at once.
IException* CreateException(int32_t code, const SourceLocation* where, const char* text);
// Prints a caught exception at the error level (where is used only for a null exception).
void ReportException(const SourceLocation* where, IException* e);
int32_t GetLiveExceptionCount();

// Boundary helpers: report, release and answer the code.
HRESULT HandleException(IException* e, const SourceLocation& where);
HRESULT HandleOutOfMemory(const SourceLocation& where);

}  // namespace Orvane::Tessary

#define TESSARY_HERE (::Orvane::Tessary::SourceLocation{__FILE__, __LINE__, __func__})

#define TESSARY_THROW(code, text)                                                   \
    do {                                                                            \
        const ::Orvane::Tessary::SourceLocation tessaryLoc_ = TESSARY_HERE;         \
        throw ::Orvane::Tessary::CreateException((code), &tessaryLoc_, (text));     \
    } while (0)

#define TESSARY_CHECK(cond, code, text) \
    do {                                \
        if (!(cond)) TESSARY_THROW((code), (text)); \
    } while (0)

#define TESSARY_CHECK_POINTER(p) TESSARY_CHECK((p) != nullptr, ::Orvane::Tessary::E_POINTER, #p)

// Throws the failing status of a called operation, with the operation's name as text.
#define TESSARY_CHECK_HR(expr, text)                                   \
    do {                                                               \
        const ::Orvane::Tessary::HRESULT tessaryHr_ = (expr);          \
        if (tessaryHr_ < 0) TESSARY_THROW(tessaryHr_, (text));         \
    } while (0)

// Closes a try block at an interface boundary: IException and allocation failure both
// become status codes.
#define TESSARY_CATCH_RETURN                                                          \
    catch (::Orvane::Tessary::IException * tessaryEx_) {                              \
        return ::Orvane::Tessary::HandleException(tessaryEx_, TESSARY_HERE);          \
    }                                                                                 \
    catch (const std::bad_alloc&) {                                                   \
        return ::Orvane::Tessary::HandleOutOfMemory(TESSARY_HERE);                    \
    }
