/*
 * Formats printf-style arguments into one located debug line, or raises a located exception; the
 * variadic form wraps its arguments and forwards to the va_list form.
 */
#include "runtime/ReportAt.h"

#include <cstdio>

#include "runtime/DebugOutput.h"

namespace Orvane::Tessary {

void ReportAtV(uint32_t level, const char* module, int32_t line, const char* function, const char* format,
               va_list args) {
    // One shared bit is enough: level 0x10 passes a mask of 0x50.
    if (!(GetGlobalObserverLevel() & level)) return;
    char text[2000];  // the observer's own limit of one message
    std::vsnprintf(text, sizeof text, format, args);
    const SourceLocation where{module, line, function};
    // Passed as an argument, so a percent sign left in the text is not read as a conversion.
    DebugOutputPrint(level, &where, "%s", text);
}

void ReportAt(uint32_t level, const char* module, int32_t line, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ReportAtV(level, module, line, function, format, args);
    va_end(args);
}

void ThrowAt(HRESULT code, const char* module, int32_t line, const char* function, const char* text) {
    const SourceLocation where{module, line, function};
    throw CreateException(code, &where, text);
}

}  // namespace Orvane::Tessary
