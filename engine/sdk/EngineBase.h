// Common ground of the engine's exports: the export frame, GUID comparison and the engine's
// plain allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "runtime/ReportAt.h"
#include "runtime/Status.h"
#include "Quillane.h"

namespace Orvane::Quillane {

using Tessary::HRESULT;
using Tessary::SourceLocation;
// The diagnostic helper of the runtime (runtime/ReportAt.h).
using Tessary::ReportAt;
using Tessary::ThrowAt;

// Codes of the exports that the framework's status table does not name.
inline constexpr HRESULT E_QUILLANE_UNSUPPORTED = Tessary::MakeStatus(0x80000003);
inline constexpr HRESULT E_QUILLANE_NULLHANDLE = Tessary::MakeStatus(0x80000005);
inline constexpr HRESULT E_QUILLANE_BADSTREAM = Tessary::MakeStatus(0x80000008);

// 1 when all 16 bytes are equal, else 0 (compared from the first byte).
int32_t IsEqualGuid(const void* a, const void* b);

// Plain allocation; bit 0 of flags zero-fills. Null on failure or for a size the address
// space cannot hold. EngineFree ignores null.
inline constexpr uint32_t EngineAlloc_Zero = 0x1;
void* EngineAlloc(uint64_t size, uint32_t flags);
void EngineFree(void* p);

// An error line (level 0x40) located at an export (module "Quillane").
void ExportError(const char* exportName, int32_t line, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The same at the warning level (0x10).
void ExportWarning(const char* exportName, int32_t line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Handler of an export body: reports a caught exception at the export and answers its code.
// Allocation failures answer 0x8007000E; anything else that escapes an engine function
// answers 0x8000FFFF rather than crossing the C boundary.
HRESULT ExportCaughtUnknown(const char* exportName);

}  // namespace Orvane::Quillane

// Closes the try block of an export body.
#define QUILLANE_EXPORT_CATCH                                                          \
    catch (::Orvane::Tessary::IException * quillaneEx_) {                              \
        return ::Orvane::Tessary::HandleException(quillaneEx_, TESSARY_HERE);          \
    }                                                                                  \
    catch (const std::bad_alloc&) {                                                    \
        return ::Orvane::Tessary::HandleOutOfMemory(TESSARY_HERE);                     \
    }                                                                                  \
    catch (...) {                                                                      \
        return ::Orvane::Quillane::ExportCaughtUnknown(__func__);                      \
    }
