#include "sdk/EngineBase.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

int32_t IsEqualGuid(const void* a, const void* b) {
    const auto* pa = static_cast<const uint8_t*>(a);
    const auto* pb = static_cast<const uint8_t*>(b);
    for (int i = 0; i < 16; ++i) {
        if (pa[i] != pb[i]) return 0;
    }
    return 1;
}

void* EngineAlloc(uint64_t size, uint32_t flags) {
    if (size > std::numeric_limits<size_t>::max() / 2) return nullptr;
    const size_t bytes = size ? static_cast<size_t>(size) : 1;
    return (flags & EngineAlloc_Zero) ? std::calloc(1, bytes) : std::malloc(bytes);
}

void EngineFree(void* p) { std::free(p); }

namespace {

void ReportLine(uint32_t level, const char* module, int32_t line, const char* function, const char* format,
                va_list args) {
    if (!(GetGlobalObserverLevel() & level)) return;
    char text[2000];  // the observer's own limit of one message
    std::vsnprintf(text, sizeof text, format, args);
    const SourceLocation where{module, line, function};
    DebugOutputPrint(level, &where, "%s", text);
}

}  // namespace

void ReportAt(uint32_t level, const char* module, int32_t line, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ReportLine(level, module, line, function, format, args);
    va_end(args);
}

void ThrowAt(HRESULT code, const char* module, int32_t line, const char* function, const char* text) {
    const SourceLocation where{module, line, function};
    throw CreateException(code, &where, text);
}

void ExportError(const char* exportName, int32_t line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ReportLine(DebugLevel_Error, "Quillane", line, exportName, format, args);
    va_end(args);
}

void ExportWarning(const char* exportName, int32_t line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ReportLine(DebugLevel_Warning, "Quillane", line, exportName, format, args);
    va_end(args);
}

HRESULT ExportCaughtUnknown(const char* exportName) {
    ExportError(exportName, 0, "unexpected exception\n");
    return E_UNEXPECTED;
}

}  // namespace Orvane::Quillane
