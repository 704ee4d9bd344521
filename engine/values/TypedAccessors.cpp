// Typed accessors over values, value sets, lists and enumerators.
#include "values/TypedAccessors.h"

#include <cstring>
#include <cwchar>
#include <limits>

#include "runtime/ComServer.h"
#include "values/StackBuffer.h"

namespace Orvane::Tessary {

namespace {

// Reads and writes one value.
struct ValueTarget {
    // Borrowed pointer: the target takes no reference, so it may only live while the caller keeps
    // the value alive. Callers test it for null before building the target, since Get and Set
    // dereference it straight away.
    IValue* value;
    // Get and Set have the same shape here and in SetTarget, so the templates below are written
    // once and work for either target. The result of the value is handed back unchanged.
    int32_t Get(const GUID& type, void* buffer, int32_t size) const { return value->GetValue(&type, buffer, size); }
    HRESULT Set(const GUID& type, const void* data, int32_t size) const { return value->SetValue(&type, data, size); }
};

// Reads and writes the value under a key of a set.
struct SetTarget {
    // Both pointers are borrowed for the length of one accessor call. The set is tested for null
    // by the callers; the key is not, and goes on to the set as given.
    IValueSet* set;
    const GUID* key;
    int32_t Get(const GUID& type, void* buffer, int32_t size) const {
        return set->GetValueData(key, &type, buffer, size);
    }
    HRESULT Set(const GUID& type, const void* data, int32_t size) const {
        return set->SetValueData(key, &type, data, size);
    }
};

// The item of a list, or the current element of an enumerator, as a value.
HRESULT ItemOf(IList* list, int32_t index, ComPtr<IValue>* item) {
    // A failed call keeps its own error code. Success with a null item becomes E_POINTER, and
    // other successes become S_OK, so after a non-negative result callers can dereference the item
    // without testing it again.
    const HRESULT hr = list->GetItemAt(index, &IID_IValue, item->PutVoid());
    if (hr < 0) return hr;
    return item->Get() ? S_OK : E_POINTER;
}

// Reads the element the enumerator stands on and does not advance it; moving to an element first
// is up to the caller. Results follow the same rule as ItemOf, so a non-negative result means a
// non-null item.
HRESULT CurrentOf(IEnumerator* enumerator, ComPtr<IValue>* item) {
    const HRESULT hr = enumerator->GetCurrent(&IID_IValue, item->PutVoid());
    if (hr < 0) return hr;
    return item->Get() ? S_OK : E_POINTER;
}

// Reads straight into the caller's variable, with sizeof(T) as the buffer size. T must therefore
// have exactly the layout of the payload that the type GUID names: an int16_t offers 2 bytes, a
// double 8. The result of the target is returned as it is, and callers test it by its sign.
template <class Target, class T>
int32_t GetScalar(const Target& target, const GUID& type, T* out) {
    return target.Get(type, out, static_cast<int32_t>(sizeof(T)));
}

// Takes the input by value, so its address is that of a local copy which lives until Set returns.
// sizeof(T) is the payload size, which is why T must match the type GUID here too.
template <class Target, class T>
HRESULT SetScalar(const Target& target, const GUID& type, T in) {
    return target.Set(type, &in, static_cast<int32_t>(sizeof(T)));
}

// The stored byte is read into a byte first: only 0 and 1 are valid bool representations.
template <class Target>
int32_t GetBool(const Target& target, bool* out) {
    uint8_t byte = 0;
    const int32_t hr = target.Get(ValueType_SINT8, &byte, 1);
    // The caller's variable changes only on success. A nonzero byte counts as true, so a stored 2
    // reads as true just as 1 does.
    if (hr >= 0) *out = byte != 0;
    return hr;
}

template <class Target>
HRESULT SetBool(const Target& target, bool in) {
    // Writes exactly 1 or 0 in one byte, so the payload does not depend on how the compiler sizes
    // or represents bool.
    const uint8_t byte = in ? 1 : 0;
    return target.Set(ValueType_SINT8, &byte, 1);
}

// Text length: bytes for 8-bit text, bytes / 4 for wide text.
template <class Ch, class Target>
int32_t TextLength(const Target& target, const GUID& type) {
    // A null buffer of size 0 asks for the payload size alone. A negative answer is an error code
    // and must leave before the division, which would turn it into a different number.
    const int32_t bytes = target.Get(type, nullptr, 0);
    if (bytes < 0) return bytes;
    // The division drops a trailing partial character: with 4-byte characters, 11 bytes give a
    // length of 2. The length does not count an added terminator.
    return bytes / static_cast<int32_t>(sizeof(Ch));
}

// Into a caller's buffer; the buffer holds an empty text on every failure.
template <class Ch, class Target>
int32_t ReadTextBuffer(const Target& target, const GUID& type, Ch* buffer, int32_t capacity) {
    // The length is queried first, so a buffer that is too small is refused before any text is
    // written to it.
    const int32_t length = TextLength<Ch>(target, type);
    if (length < 0) return length;
    // The length is at least 0 here, so this also refuses a negative capacity. Capacity counts
    // characters, not bytes, and may equal the length exactly.
    if (capacity < length) return E_INVALIDARG;
    // The multiplication cannot overflow, because the length came from dividing an int32_t byte
    // count by the same character size.
    const int32_t hr = target.Get(type, buffer, length * static_cast<int32_t>(sizeof(Ch)));
    if (hr < 0) {
        // WithBuffer emptied the text beforehand, but a read that fails may already have put
        // characters in the buffer, so it is emptied again.
        if (capacity > 0) buffer[0] = 0;
        return hr;
    }
    // The terminator is written only where there is room. A text of 5 characters in a buffer of 6
    // is terminated; in a buffer of 5 it fills all places without a terminator, so callers must go
    // by the returned length.
    if (capacity > length) buffer[length] = 0;
    return length;
}

// Into a string: the whole payload, embedded zeros included.
template <class Ch, class Target>
int32_t ReadTextString(const Target& target, const GUID& type, std::basic_string<Ch>* text) {
    const int32_t length = TextLength<Ch>(target, type);
    if (length < 0) return length;
    // Holds 1024 bytes on the stack, terminator included. An 8-bit text of 1023 characters still
    // fits there; one of 1024 needs 1025 bytes and takes a heap block, which the buffer frees on
    // every return path.
    TStackBuffer<1024> buffer;
    // Widened to 64 bits before adding 1, since a length of 2147483647 would overflow an int32_t.
    // The extra character is the place for the terminator.
    if (!buffer.Alloc((static_cast<int64_t>(length) + 1) * static_cast<int64_t>(sizeof(Ch)))) return E_INVALIDARG;
    Ch* chars = reinterpret_cast<Ch*>(buffer.Data());
    const int32_t hr = target.Get(type, chars, length * static_cast<int32_t>(sizeof(Ch)));
    if (hr < 0) return hr;
    chars[length] = 0;
    // The explicit length keeps embedded zeros, where assigning from the pointer alone would stop
    // at the first one. The string is touched only here, after the read has succeeded.
    text->assign(chars, static_cast<size_t>(length));
    return length;
}

// Bytes of count characters, or -1 when they do not fit a payload size.
int32_t TextBytes(size_t count, size_t charSize) {
    // Dividing the limit instead of multiplying the count keeps the test itself from overflowing.
    // With 4-byte characters the limit is 536870911: that many give 2147483644 bytes, one more
    // gives -1.
    if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max()) / charSize) return -1;
    return static_cast<int32_t>(count * charSize);
}

// Stores the characters without adding a terminator; the payload size alone marks the end. A null
// text arrives with length 0 and is passed on as null data of 0 bytes.
template <class Target>
HRESULT WriteCharText(const Target& target, const char* text, size_t length) {
    const int32_t bytes = TextBytes(length, 1);
    if (bytes < 0) return E_INVALIDARG;
    return target.Set(ValueType_CharString, text, bytes);
}

// The length is in characters and is turned into bytes here. A text whose byte count exceeds an
// int32_t is refused before the target is called.
template <class Target>
HRESULT WriteWideText(const Target& target, const wchar_t* text, size_t length) {
    const int32_t bytes = TextBytes(length, sizeof(wchar_t));
    if (bytes < 0) return E_INVALIDARG;
    return target.Set(ValueType_UniString, text, bytes);
}

// A null text counts as length 0, because strlen and wcslen must not be given null. C strings end
// at their first zero, unlike the std::string and std::wstring overloads, which use size().
size_t CLength(const char* text) { return text ? std::strlen(text) : 0; }
size_t CLength(const wchar_t* text) { return text ? std::wcslen(text) : 0; }

// A new Value with the payload, added to the list.
HRESULT AddNewValue(IList* list, const GUID& type, const void* data, int32_t size) {
    if (!list) return E_POINTER;
    // Catches the -1 that TextBytes returns for an oversized text, so the adders can pass its
    // result on unchecked.
    if (size < 0) return E_INVALIDARG;
    ComPtr<IValue> value;
    HRESULT hr = CreateValue(value.Put());
    if (hr < 0) return hr;
    // The payload is set before the value joins the list, so a refused payload leaves the list
    // unchanged. The local ComPtr releases the new value on each early return.
    hr = value->SetValue(&type, data, size);
    if (hr < 0) return hr;
    return list->Add(value.Get());
}

}  // namespace

// ---- GUID ----

int32_t GetValueGUID(IValue* value, GUID* out) {
    if (!value || !out) return E_POINTER;
    return GetScalar(ValueTarget{value}, ValueType_GUID, out);
}
int32_t GetValueGUID(IValueSet* set, const GUID* key, GUID* out) {
    if (!set || !out) return E_POINTER;
    return GetScalar(SetTarget{set, key}, ValueType_GUID, out);
}
int32_t GetValueGUID(IList* list, int32_t index, GUID* out) {
    if (!list || !out) return E_POINTER;
    // Keeps the item referenced until GetScalar has finished with it; ValueTarget itself holds
    // only a raw pointer.
    ComPtr<IValue> item;
    const HRESULT hr = ItemOf(list, index, &item);
    if (hr < 0) return hr;
    return GetScalar(ValueTarget{item.Get()}, ValueType_GUID, out);
}
int32_t GetValueGUID(IEnumerator* enumerator, GUID* out) {
    if (!enumerator || !out) return E_POINTER;
    ComPtr<IValue> item;
    const HRESULT hr = CurrentOf(enumerator, &item);
    if (hr < 0) return hr;
    return GetScalar(ValueTarget{item.Get()}, ValueType_GUID, out);
}
// A null GUID pointer travels on as null data of 16 bytes, which the value refuses.
HRESULT SetValueGUID(IValue* value, const GUID* in) {
    if (!value) return E_POINTER;
    // The size is that of a GUID even for a null pointer, so null is not mistaken for an empty
    // payload.
    return ValueTarget{value}.Set(ValueType_GUID, in, static_cast<int32_t>(sizeof(GUID)));
}
HRESULT SetValueGUID(IValueSet* set, const GUID* key, const GUID* in) {
    if (!set) return E_POINTER;
    return SetTarget{set, key}.Set(ValueType_GUID, in, static_cast<int32_t>(sizeof(GUID)));
}

// ---- scalars ----

#define TESSARY_SCALAR_ACCESSORS(Name, T, type)                                              \
    int32_t GetValue##Name(IValue* value, T* out) {                                          \
        if (!value || !out) return E_POINTER;                                                \
        return GetScalar(ValueTarget{value}, type, out);                                     \
    }                                                                                        \
    int32_t GetValue##Name(IValueSet* set, const GUID* key, T* out) {                        \
        if (!set || !out) return E_POINTER;                                                  \
        return GetScalar(SetTarget{set, key}, type, out);                                    \
    }                                                                                        \
    HRESULT SetValue##Name(IValue* value, T in) {                                            \
        if (!value) return E_POINTER;                                                        \
        return SetScalar(ValueTarget{value}, type, in);                                      \
    }                                                                                        \
    HRESULT SetValue##Name(IValueSet* set, const GUID* key, T in) {                          \
        if (!set) return E_POINTER;                                                          \
        return SetScalar(SetTarget{set, key}, type, in);                                     \
    }

// Each line expands to four functions: get and set on a value, and get and set on a set under a
// key. The C++ type fixes the payload size through sizeof, so it must agree with the type GUID
// beside it.
TESSARY_SCALAR_ACCESSORS(SINT32, int32_t, ValueType_SINT32)
TESSARY_SCALAR_ACCESSORS(SINT16, int16_t, ValueType_SINT16)
TESSARY_SCALAR_ACCESSORS(SINT64, int64_t, ValueType_SINT64)
TESSARY_SCALAR_ACCESSORS(FLOAT32, float, ValueType_FLOAT32)
TESSARY_SCALAR_ACCESSORS(FLOAT64, double, ValueType_FLOAT64)

#undef TESSARY_SCALAR_ACCESSORS

int32_t GetValueBool(IValue* value, bool* out) {
    if (!value || !out) return E_POINTER;
    return GetBool(ValueTarget{value}, out);
}
int32_t GetValueBool(IValueSet* set, const GUID* key, bool* out) {
    if (!set || !out) return E_POINTER;
    return GetBool(SetTarget{set, key}, out);
}
HRESULT SetValueBool(IValue* value, bool in) {
    if (!value) return E_POINTER;
    return SetBool(ValueTarget{value}, in);
}
HRESULT SetValueBool(IValueSet* set, const GUID* key, bool in) {
    if (!set) return E_POINTER;
    return SetBool(SetTarget{set, key}, in);
}

// ---- text ----

namespace {

// Runs fn on the target of each kind; the list form fetches the item first.
template <class Fn>
int32_t OnItem(IList* list, int32_t index, Fn&& fn) {
    // This reference must outlive the call to fn, which works on the raw pointer inside the
    // target. If the item cannot be fetched, fn does not run and the error code is returned.
    ComPtr<IValue> item;
    const HRESULT hr = ItemOf(list, index, &item);
    if (hr < 0) return hr;
    return fn(ValueTarget{item.Get()});
}

template <class Ch, class Fn>
int32_t WithBuffer(Ch* buffer, int32_t capacity, Fn&& fn) {
    // Empties the text before fn runs, so failures that come before the read, such as a missing
    // list item or a buffer that is too small, also leave an empty text. A capacity of 0 or less
    // leaves the buffer untouched.
    if (capacity > 0) buffer[0] = 0;
    return fn();
}

}  // namespace

int32_t GetValueCharStringLength(IValue* value) {
    if (!value) return E_POINTER;
    return TextLength<char>(ValueTarget{value}, ValueType_CharString);
}
int32_t GetValueCharStringLength(IValueSet* set, const GUID* key) {
    if (!set) return E_POINTER;
    return TextLength<char>(SetTarget{set, key}, ValueType_CharString);
}
int32_t GetValueCharStringLength(IList* list, int32_t index) {
    if (!list) return E_POINTER;
    return OnItem(list, index, [](const ValueTarget& t) { return TextLength<char>(t, ValueType_CharString); });
}

int32_t GetValueCharString(IValue* value, char* buffer, int32_t capacity) {
    if (!value || !buffer) return E_POINTER;
    return WithBuffer(buffer, capacity, [&] {
        return ReadTextBuffer<char>(ValueTarget{value}, ValueType_CharString, buffer, capacity);
    });
}
int32_t GetValueCharString(IValueSet* set, const GUID* key, char* buffer, int32_t capacity) {
    if (!set || !buffer) return E_POINTER;
    return WithBuffer(buffer, capacity, [&] {
        return ReadTextBuffer<char>(SetTarget{set, key}, ValueType_CharString, buffer, capacity);
    });
}
int32_t GetValueCharString(IList* list, int32_t index, char* buffer, int32_t capacity) {
    if (!list || !buffer) return E_POINTER;
    // WithBuffer must be the outer call: the buffer is then already empty when OnItem fails to
    // fetch the item and ReadTextBuffer is not reached.
    return WithBuffer(buffer, capacity, [&] {
        return OnItem(list, index, [&](const ValueTarget& t) {
            return ReadTextBuffer<char>(t, ValueType_CharString, buffer, capacity);
        });
    });
}

int32_t GetValueCharString(IValue* value, std::string* text) {
    if (!value || !text) return E_POINTER;
    // Cleared up front because ReadTextString assigns only on success; after a failure the caller
    // finds an empty string, not its old contents.
    text->clear();
    return ReadTextString<char>(ValueTarget{value}, ValueType_CharString, text);
}
int32_t GetValueCharString(IValueSet* set, const GUID* key, std::string* text) {
    if (!set || !text) return E_POINTER;
    text->clear();
    return ReadTextString<char>(SetTarget{set, key}, ValueType_CharString, text);
}
int32_t GetValueCharString(IList* list, int32_t index, std::string* text) {
    if (!list || !text) return E_POINTER;
    text->clear();
    return OnItem(list, index,
                  [&](const ValueTarget& t) { return ReadTextString<char>(t, ValueType_CharString, text); });
}

HRESULT SetValueCharString(IValue* value, const char* text) {
    if (!value) return E_POINTER;
    return WriteCharText(ValueTarget{value}, text, CLength(text));
}
HRESULT SetValueCharString(IValue* value, const std::string& text) {
    if (!value) return E_POINTER;
    // Uses size(), so zeros inside the string are stored: a string of 'a', zero, 'b' writes 3
    // bytes, while the C string overload would write 1.
    return WriteCharText(ValueTarget{value}, text.data(), text.size());
}
HRESULT SetValueCharString(IValueSet* set, const GUID* key, const char* text) {
    if (!set) return E_POINTER;
    return WriteCharText(SetTarget{set, key}, text, CLength(text));
}
HRESULT SetValueCharString(IValueSet* set, const GUID* key, const std::string& text) {
    if (!set) return E_POINTER;
    return WriteCharText(SetTarget{set, key}, text.data(), text.size());
}

int32_t GetValueUniStringLength(IValue* value) {
    if (!value) return E_POINTER;
    return TextLength<wchar_t>(ValueTarget{value}, ValueType_UniString);
}
int32_t GetValueUniStringLength(IValueSet* set, const GUID* key) {
    if (!set) return E_POINTER;
    return TextLength<wchar_t>(SetTarget{set, key}, ValueType_UniString);
}
int32_t GetValueUniStringLength(IList* list, int32_t index) {
    if (!list) return E_POINTER;
    return OnItem(list, index, [](const ValueTarget& t) { return TextLength<wchar_t>(t, ValueType_UniString); });
}

int32_t GetValueUniString(IValue* value, wchar_t* buffer, int32_t capacity) {
    if (!value || !buffer) return E_POINTER;
    return WithBuffer(buffer, capacity, [&] {
        return ReadTextBuffer<wchar_t>(ValueTarget{value}, ValueType_UniString, buffer, capacity);
    });
}
int32_t GetValueUniString(IValueSet* set, const GUID* key, wchar_t* buffer, int32_t capacity) {
    if (!set || !buffer) return E_POINTER;
    return WithBuffer(buffer, capacity, [&] {
        return ReadTextBuffer<wchar_t>(SetTarget{set, key}, ValueType_UniString, buffer, capacity);
    });
}
int32_t GetValueUniString(IList* list, int32_t index, wchar_t* buffer, int32_t capacity) {
    if (!list || !buffer) return E_POINTER;
    return WithBuffer(buffer, capacity, [&] {
        return OnItem(list, index, [&](const ValueTarget& t) {
            return ReadTextBuffer<wchar_t>(t, ValueType_UniString, buffer, capacity);
        });
    });
}

int32_t GetValueUniString(IValue* value, std::wstring* text) {
    if (!value || !text) return E_POINTER;
    text->clear();
    return ReadTextString<wchar_t>(ValueTarget{value}, ValueType_UniString, text);
}
int32_t GetValueUniString(IValueSet* set, const GUID* key, std::wstring* text) {
    if (!set || !text) return E_POINTER;
    text->clear();
    return ReadTextString<wchar_t>(SetTarget{set, key}, ValueType_UniString, text);
}
int32_t GetValueUniString(IList* list, int32_t index, std::wstring* text) {
    if (!list || !text) return E_POINTER;
    text->clear();
    return OnItem(list, index,
                  [&](const ValueTarget& t) { return ReadTextString<wchar_t>(t, ValueType_UniString, text); });
}

HRESULT SetValueUniString(IValue* value, const wchar_t* text) {
    if (!value) return E_POINTER;
    return WriteWideText(ValueTarget{value}, text, CLength(text));
}
HRESULT SetValueUniString(IValue* value, const std::wstring& text) {
    if (!value) return E_POINTER;
    return WriteWideText(ValueTarget{value}, text.data(), text.size());
}
HRESULT SetValueUniString(IValueSet* set, const GUID* key, const wchar_t* text) {
    if (!set) return E_POINTER;
    return WriteWideText(SetTarget{set, key}, text, CLength(text));
}
HRESULT SetValueUniString(IValueSet* set, const GUID* key, const std::wstring& text) {
    if (!set) return E_POINTER;
    return WriteWideText(SetTarget{set, key}, text.data(), text.size());
}

// ---- list adders ----

HRESULT AddValueCharString(IList* list, const char* text) {
    // A null list is refused by AddNewValue, and an oversized text by its test for a negative
    // size, so nothing is tested here.
    return AddNewValue(list, ValueType_CharString, text, TextBytes(CLength(text), 1));
}
HRESULT AddValueCharString(IList* list, const std::string& text) {
    return AddNewValue(list, ValueType_CharString, text.data(), TextBytes(text.size(), 1));
}
HRESULT AddValueUniString(IList* list, const wchar_t* text) {
    return AddNewValue(list, ValueType_UniString, text, TextBytes(CLength(text), sizeof(wchar_t)));
}
HRESULT AddValueUniString(IList* list, const std::wstring& text) {
    return AddNewValue(list, ValueType_UniString, text.data(), TextBytes(text.size(), sizeof(wchar_t)));
}
HRESULT AddValueGUID(IList* list, const GUID* value) {
    return AddNewValue(list, ValueType_GUID, value, static_cast<int32_t>(sizeof(GUID)));
}

// ---- tests and lookups ----

HRESULT IsValueType(IValue* value, const GUID* type) {
    if (!value || !type) return E_POINTER;
    GUID actual{};
    const HRESULT hr = value->GetType(&actual);
    if (hr < 0) return hr;
    // A different type is reported as S_FALSE, which is not negative. Callers must compare with
    // S_OK; a test for success by sign would accept both answers.
    return actual == *type ? S_OK : S_FALSE;
}

HRESULT IsValueType(IValueSet* set, const GUID* key, const GUID* type) {
    if (!set || !type) return E_POINTER;
    GUID actual{};
    const HRESULT hr = set->GetDataType(key, &actual);
    if (hr < 0) return hr;
    return actual == *type ? S_OK : S_FALSE;
}

HRESULT ContainsKey(IValueSet* set, const GUID* key) {
    if (!set) return E_POINTER;
    return set->ContainsGUID(key);
}

HRESULT GetValueObject(IValueSet* set, const GUID* key, IValue** value) {
    if (!set || !value) return E_POINTER;
    // The set writes the caller's pointer directly, without a ComPtr in between. The cast only
    // fits the void** parameter, and asking for IID_IValue is what makes the result usable as an
    // IValue.
    return set->GetValueGUID(key, &IID_IValue, reinterpret_cast<void**>(value));
}

// ---- copying, cloning, comparing ----

HRESULT CopyValue(IValue* source, IValue* target) {
    if (!source || !target) return E_POINTER;
    CValueDataBuffer payload;
    // The source is read completely before the target is written, so a failed read leaves the
    // target as it was.
    const HRESULT hr = SnapshotValue(source, &payload);
    if (hr < 0) return hr;
    // A source without a payload cannot be copied: the result is E_FAIL and the target keeps its
    // contents. CloneValue fails in the same way for such a source.
    if (payload.IsEmpty()) return E_FAIL;
    return target->SetValue(&payload.Type(), payload.Data(), payload.Size());
}

HRESULT CloneValue(IValue* source, IValue** clone) {
    if (!source || !clone) return E_POINTER;
    // Owns the new value until the copy has succeeded. On failure it is released and the caller's
    // pointer is not written; on success Detach passes the reference to the caller, who must
    // release it.
    ComPtr<IValue> value;
    HRESULT hr = CreateValue(value.Put());
    if (hr < 0) return hr;
    hr = CopyValue(source, value.Get());
    if (hr < 0) return hr;
    *clone = value.Detach();
    return hr;
}

HRESULT CloneValueSet(IValueSet* source, IValueSet** clone) {
    if (!source || !clone) return E_POINTER;
    ComPtr<IEnumeratorGUID> keys;
    HRESULT hr = source->GetEnumerator(&IID_IEnumeratorGUID, keys.PutVoid());
    if (hr < 0) return hr;
    ComPtr<IValueSet> copy;
    // The copy is filled privately and handed out only when complete. Any error on the way
    // releases it and leaves the caller's pointer unwritten.
    hr = CreateClassObject(CLSID_ValueSet, IID_IValueSet, copy.PutVoid());
    if (hr < 0) return hr;
    for (;;) {
        // The enumerator starts before the first key, so it has to move before each read. For an
        // empty set the first move gives S_FALSE, and the result is a new empty set.
        hr = keys->MoveNext();
        if (hr < 0) return hr;
        // S_FALSE marks the end of the keys and is not negative, so the error test above lets it
        // through and it needs its own test.
        if (hr == S_FALSE) break;
        GUID key{};
        hr = keys->GetCurrentGUID(&key);
        if (hr < 0) return hr;
        ComPtr<ICloneable> original;
        // Values are fetched as ICloneable and cloned one by one, so the new set receives the
        // clones and not the objects of the source. One value without that interface makes the
        // whole call fail.
        hr = source->GetValueGUID(&key, &IID_ICloneable, original.PutVoid());
        if (hr < 0) return hr;
        ComPtr<IValue> value;
        hr = original->Clone(IID_IValue, value.PutVoid());
        if (hr < 0) return hr;
        hr = copy->SetValueGUID(&key, value.Get());
        if (hr < 0) return hr;
    }
    *clone = copy.Detach();
    // A complete copy is reported as S_FALSE, not S_OK. It is still a success code, so callers
    // must test for a negative result and not compare with S_OK.
    return S_FALSE;
}

HRESULT CompareValue(IUnknown* first, IUnknown* second, int32_t* result) {
    if (!first || !second || !result) return E_POINTER;
    // Identical pointers are equal without asking the object, so this works even for one that does
    // not offer IComparable. Two different pointers go on to the comparison below.
    if (first == second) {
        *result = 0;
        return S_OK;
    }
    ComPtr<IComparable> comparable;
    const HRESULT hr = first->QueryInterface(IID_IComparable, comparable.PutVoid());
    if (hr < 0) return hr;
    // The first object decides the outcome and writes the result; the second is passed as a plain
    // IUnknown and need not offer IComparable as far as this function is concerned.
    return comparable->Compare(second, result);
}

}  // namespace Orvane::Tessary
