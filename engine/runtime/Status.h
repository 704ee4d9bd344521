// 32-bit status codes: zero or positive is success, negative is failure.
#pragma once

#include <cstdint>

namespace Orvane::Tessary {

using HRESULT = int32_t;

constexpr HRESULT MakeStatus(uint32_t code) { return static_cast<HRESULT>(code); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_PENDING = MakeStatus(0x8000000A);
inline constexpr HRESULT E_NOTIMPL = MakeStatus(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeStatus(0x80004002);
inline constexpr HRESULT E_POINTER = MakeStatus(0x80004003);
inline constexpr HRESULT E_ABORT = MakeStatus(0x80004004);
inline constexpr HRESULT E_FAIL = MakeStatus(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeStatus(0x8000FFFF);
inline constexpr HRESULT E_FILE_NOT_FOUND = MakeStatus(0x80070002);
inline constexpr HRESULT E_PATH_NOT_FOUND = MakeStatus(0x80070003);
inline constexpr HRESULT E_ACCESSDENIED = MakeStatus(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = MakeStatus(0x8007000E);
inline constexpr HRESULT E_FILE_EXISTS = MakeStatus(0x80070050);
inline constexpr HRESULT E_INVALIDARG = MakeStatus(0x80070057);
inline constexpr HRESULT INET_E_RESOURCE_NOT_FOUND = MakeStatus(0x800C0005);
inline constexpr HRESULT INET_E_OBJECT_NOT_FOUND = MakeStatus(0x800C0006);
inline constexpr HRESULT E_NOT_FOUND = MakeStatus(0x80500001);
inline constexpr HRESULT E_NOT_SUPPORTED_BY_INSTANCE = MakeStatus(0x80500002);
inline constexpr HRESULT E_OBJECT_DISPOSED = MakeStatus(0x80500003);
inline constexpr HRESULT E_NO_MORE_ITEMS = MakeStatus(0x80500004);
inline constexpr HRESULT E_COMPONENT_DISABLED = MakeStatus(0x80500005);
inline constexpr HRESULT E_NOT_STARTED = MakeStatus(0x80500006);
inline constexpr HRESULT E_CANCELED = MakeStatus(0x80500007);

// Codes without a text: the inner unknown's refusal and the system layer's own codes.
inline constexpr HRESULT E_INNER_NOINTERFACE = MakeStatus(0x80000004);
inline constexpr HRESULT E_SYS_BADSIZE = MakeStatus(0x80000003);
inline constexpr HRESULT E_SYS_POINTER = MakeStatus(0x80000005);
inline constexpr HRESULT E_SYS_ABORTED = MakeStatus(0x80000007);

inline constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
inline constexpr bool Failed(HRESULT hr) { return hr < 0; }

// Text of a status code; an unknown code is formatted as "0x%08x" into a buffer of the
// calling thread, valid until that thread formats the next unknown code.
const char* GetStatusText(HRESULT code);

}  // namespace Orvane::Tessary
