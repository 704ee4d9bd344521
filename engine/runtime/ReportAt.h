// Located diagnostics: a line or an exception located at a module, line and function that
// the caller names (a component's name where TESSARY_HERE would give the source file).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/Exception.h"

namespace Orvane::Tessary {

// The engine's one diagnostic helper: a line at a level (0x40 error, 0x10 warning, ...)
// located at module:line in function, printed only when the level is on.
void ReportAt(uint32_t level, const char* module, int32_t line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void ReportAtV(uint32_t level, const char* module, int32_t line, const char* function, const char* format,
               va_list args);
// Throws IException with the code, located at module:line in function, with the text.
[[noreturn]] void ThrowAt(HRESULT code, const char* module, int32_t line, const char* function, const char* text);

}  // namespace Orvane::Tessary
