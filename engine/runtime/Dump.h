// Diagnostic dumps of value payloads, values, value sets, enumerators and collections. They
// write indented lines straight to standard error (two blanks per level), bypassing the
// observer and its level: callers test the observer level before dumping. None of them
// throws; a failed step is printed and the dump goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/Unknown.h"

namespace Orvane::Tessary {

class IValue;
class IValueSet;
class IEnumerator;
class ICollection;
class IList;

// Text of a payload by its type, always cut to size (nothing for size 0).
HRESULT FormatValueData(char* out, size_t size, const GUID& type, const void* data, int32_t length);
std::string FormatValueDataString(const GUID& type, const void* data, int32_t length);
HRESULT FormatValue(char* out, size_t size, IValue* value);
HRESULT FormatValueOfKey(char* out, size_t size, IValueSet* set, const GUID& key);

HRESULT DebugOutputValue(IValue* value, const char* title, int32_t indent);
HRESULT DebugOutputValueSet(IValueSet* set, const char* title, int32_t indent);
HRESULT DebugOutputObject(IUnknown* object, const char* title, int32_t indent, bool plain);
HRESULT DebugOutputEnumerator(IEnumerator* e, const char* title, int32_t indent);
HRESULT DebugOutputEnumerable(ICollection* enumerable, const char* title, int32_t indent);
HRESULT DebugOutputUnknown(IUnknown* unk, const char* title, int32_t indent);
HRESULT DebugOutputCollection(IList* collection, const char* title, int32_t indent);

}  // namespace Orvane::Tessary
