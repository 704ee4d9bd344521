/*
 * Gives the engine's exports a byte-wise GUID comparison, an allocator over malloc and free, and
 * error and warning lines reported under one module name.
 */
#include "sdk/EngineBase.h"

#include <cstdarg>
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
    // Tested on the 64-bit value, before the cast to size_t could cut it short; with a 64-bit
    // size_t a request of 2^63 bytes is refused.
    if (size > std::numeric_limits<size_t>::max() / 2) return nullptr;
    // A request for 0 bytes takes 1, so a null result means failure and not an empty block.
    const size_t bytes = size ? static_cast<size_t>(size) : 1;
    return (flags & EngineAlloc_Zero) ? std::calloc(1, bytes) : std::malloc(bytes);
}

void EngineFree(void* p) { std::free(p); }

void ExportError(const char* exportName, int32_t line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ReportAtV(DebugLevel_Error, "Quillane", line, exportName, format, args);
    va_end(args);
}

void ExportWarning(const char* exportName, int32_t line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ReportAtV(DebugLevel_Warning, "Quillane", line, exportName, format, args);
    va_end(args);
}

HRESULT ExportCaughtUnknown(const char* exportName) {
    ExportError(exportName, 0, "unexpected exception\n");
    return E_UNEXPECTED;
}

}  // namespace Orvane::Quillane
