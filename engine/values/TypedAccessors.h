// Typed accessors: read and write one value as a native type on four kinds of target:
// one value (IValue), the value under a key of a value set (IValueSet + key), the item at
// an index of a list (IList + index) and the current element of an enumerator.
//
// Each accessor returns the result of its one underlying call unchanged: getters answer the
// payload's byte count on success (16 for a GUID, 4 for an int32, ...; the character count
// for wide text), so callers test for a negative result. A null target or output pointer
// gives E_POINTER. Nothing is reported here; a value reports its own refusals. After a
// failed getter a scalar is unchanged, a text buffer holds an empty text and a string is
// empty.
//
// Texts are stored without a terminating zero. A C text is measured up to its first zero
// (a null C text stores an empty payload); a std::string / std::wstring is stored whole,
// embedded zeros included. Wide characters are 4 bytes; a wide payload whose byte count is
// not a multiple of 4 cannot be read as text.
#pragma once

#include <cstdint>
#include <string>

#include "values/CollectionInterfaces.h"
#include "values/Value.h"
#include "values/ValueSet.h"

namespace Orvane::Tessary {

static_assert(sizeof(wchar_t) == 4, "wide text uses 4-byte characters");

// GUID (ValueType_GUID, 16 bytes)
int32_t GetValueGUID(IValue* value, GUID* out);
int32_t GetValueGUID(IValueSet* set, const GUID* key, GUID* out);
int32_t GetValueGUID(IList* list, int32_t index, GUID* out);
int32_t GetValueGUID(IEnumerator* enumerator, GUID* out);
HRESULT SetValueGUID(IValue* value, const GUID* in);
HRESULT SetValueGUID(IValueSet* set, const GUID* key, const GUID* in);

// int32 (ValueType_SINT32, 4 bytes)
int32_t GetValueSINT32(IValue* value, int32_t* out);
int32_t GetValueSINT32(IValueSet* set, const GUID* key, int32_t* out);
HRESULT SetValueSINT32(IValue* value, int32_t in);
HRESULT SetValueSINT32(IValueSet* set, const GUID* key, int32_t in);

// int16 (ValueType_SINT16, 2 bytes)
int32_t GetValueSINT16(IValue* value, int16_t* out);
int32_t GetValueSINT16(IValueSet* set, const GUID* key, int16_t* out);
HRESULT SetValueSINT16(IValue* value, int16_t in);
HRESULT SetValueSINT16(IValueSet* set, const GUID* key, int16_t in);

// bool (ValueType_SINT8, one byte: 0 false, 1 true; any other byte reads as true)
int32_t GetValueBool(IValue* value, bool* out);
int32_t GetValueBool(IValueSet* set, const GUID* key, bool* out);
HRESULT SetValueBool(IValue* value, bool in);
HRESULT SetValueBool(IValueSet* set, const GUID* key, bool in);

// int64 (ValueType_SINT64, 8 bytes)
int32_t GetValueSINT64(IValue* value, int64_t* out);
int32_t GetValueSINT64(IValueSet* set, const GUID* key, int64_t* out);
HRESULT SetValueSINT64(IValue* value, int64_t in);
HRESULT SetValueSINT64(IValueSet* set, const GUID* key, int64_t in);

// float (ValueType_FLOAT32, 4 bytes)
int32_t GetValueFLOAT32(IValue* value, float* out);
int32_t GetValueFLOAT32(IValueSet* set, const GUID* key, float* out);
HRESULT SetValueFLOAT32(IValue* value, float in);
HRESULT SetValueFLOAT32(IValueSet* set, const GUID* key, float in);

// double (ValueType_FLOAT64, 8 bytes)
int32_t GetValueFLOAT64(IValue* value, double* out);
int32_t GetValueFLOAT64(IValueSet* set, const GUID* key, double* out);
HRESULT SetValueFLOAT64(IValue* value, double in);
HRESULT SetValueFLOAT64(IValueSet* set, const GUID* key, double in);

// 8-bit text (ValueType_CharString). Length and getters answer the byte count. The buffer
// form needs a capacity of at least the length and writes a terminating zero only when
// the capacity exceeds the length.
int32_t GetValueCharStringLength(IValue* value);
int32_t GetValueCharStringLength(IValueSet* set, const GUID* key);
int32_t GetValueCharStringLength(IList* list, int32_t index);
int32_t GetValueCharString(IValue* value, char* buffer, int32_t capacity);
int32_t GetValueCharString(IValueSet* set, const GUID* key, char* buffer, int32_t capacity);
int32_t GetValueCharString(IList* list, int32_t index, char* buffer, int32_t capacity);
int32_t GetValueCharString(IValue* value, std::string* text);
int32_t GetValueCharString(IValueSet* set, const GUID* key, std::string* text);
int32_t GetValueCharString(IList* list, int32_t index, std::string* text);
HRESULT SetValueCharString(IValue* value, const char* text);
HRESULT SetValueCharString(IValue* value, const std::string& text);
HRESULT SetValueCharString(IValueSet* set, const GUID* key, const char* text);
HRESULT SetValueCharString(IValueSet* set, const GUID* key, const std::string& text);

// Wide text (ValueType_UniString). Length and getters answer the character count; the
// buffer capacity is in characters.
int32_t GetValueUniStringLength(IValue* value);
int32_t GetValueUniStringLength(IValueSet* set, const GUID* key);
int32_t GetValueUniStringLength(IList* list, int32_t index);
int32_t GetValueUniString(IValue* value, wchar_t* buffer, int32_t capacity);
int32_t GetValueUniString(IValueSet* set, const GUID* key, wchar_t* buffer, int32_t capacity);
int32_t GetValueUniString(IList* list, int32_t index, wchar_t* buffer, int32_t capacity);
int32_t GetValueUniString(IValue* value, std::wstring* text);
int32_t GetValueUniString(IValueSet* set, const GUID* key, std::wstring* text);
int32_t GetValueUniString(IList* list, int32_t index, std::wstring* text);
HRESULT SetValueUniString(IValue* value, const wchar_t* text);
HRESULT SetValueUniString(IValue* value, const std::wstring& text);
HRESULT SetValueUniString(IValueSet* set, const GUID* key, const wchar_t* text);
HRESULT SetValueUniString(IValueSet* set, const GUID* key, const std::wstring& text);

// List adders: a new Value with the payload, added to the list; the list's answer.
HRESULT AddValueCharString(IList* list, const char* text);
HRESULT AddValueCharString(IList* list, const std::string& text);
HRESULT AddValueUniString(IList* list, const wchar_t* text);
HRESULT AddValueUniString(IList* list, const std::wstring& text);
HRESULT AddValueGUID(IList* list, const GUID* value);

// Tests and lookups.
// S_OK when the value's type is type, S_FALSE when not, or GetType's failure.
HRESULT IsValueType(IValue* value, const GUID* type);
HRESULT IsValueType(IValueSet* set, const GUID* key, const GUID* type);
// The set's ContainsGUID answer.
HRESULT ContainsKey(IValueSet* set, const GUID* key);
// The stored value object itself, with a reference for the caller.
HRESULT GetValueObject(IValueSet* set, const GUID* key, IValue** value);

// Copying, cloning and comparing.
// Copies type and payload (one consistent snapshot of source) into target. An empty source
// gives E_FAIL and leaves target as it was.
HRESULT CopyValue(IValue* source, IValue* target);
// A new Value holding a copy of source.
HRESULT CloneValue(IValue* source, IValue** clone);
// A new plain ValueSet with a clone of every value of source under the same key; answers
// S_FALSE (the end of the key enumeration) on success.
HRESULT CloneValueSet(IValueSet* source, IValueSet** clone);
// first's IComparable::Compare(second); the same pointer twice: 0 without any call.
HRESULT CompareValue(IUnknown* first, IUnknown* second, int32_t* result);

}  // namespace Orvane::Tessary
