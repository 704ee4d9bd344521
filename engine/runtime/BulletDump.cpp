// Diagnostic dumps of values and collections, written with DebugOutputIndented.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/DebugOutput.h"
#include "runtime/Dump.h"
#include "runtime/Object.h"
#include "runtime/StringConvert.h"
#include "values/CollectionInterfaces.h"
#include "values/ElementCopy.h"
#include "values/TypedAccessors.h"
#include "values/Value.h"
#include "values/ValueSet.h"
#include "values/WellKnownGuids.h"

namespace Orvane::Tessary {

namespace {

// The format attribute lets the compiler check the arguments from the fourth parameter on against
// the format. Text is cut to size - 1 characters and terminated.
void Print(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Print(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(out, size, format, args);
    va_end(args);
}

// Copies the bytes out instead of casting the pointer, since value data need not be aligned for T.
// T must be trivially copyable, and the caller must have checked that sizeof(T) bytes are there.
template <class T>
T Load(const void* data) {
    T v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

std::string GuidText(const GUID& g) { return GuidToStdString(g); }

void Line(const std::string& text, int32_t indent) { DebugOutputIndented(text.c_str(), indent); }

// The readable name of a GUID, else its text.
std::string NameOf(const GUID& g) {
    char buffer[40];
    const char* name = NameFromGuid(&g, buffer, sizeof buffer);
    return name ? name : GuidText(g);
}

// The UniString under ValueKey_Name of the object's value set, at most 256 characters.
std::string ObjectName(IUnknown* object) {
    // Gives an empty string when the object has no value set, the set yields no such text or the
    // conversion fails, so callers print "" and need no error path.
    ComPtr<IValueSet> set;
    if (object->QueryInterface(IID_IValueSet, set.PutVoid()) < 0) return {};
    std::wstring wide;
    if (GetValueUniString(set.Get(), &ValueKey_Name, &wide) < 0) return {};
    std::string text;
    if (UniStringToCharString(wide, &text) < 0) return {};
    if (text.size() > 256) text.resize(256);
    return text;
}

std::string Describe(IUnknown* object) {
    GUID clsid{};
    const bool hasClass = QueryObjectCLSID(object, &clsid) >= 0;
    char line[256];
    DescribeObject(line, sizeof line, object, hasClass ? &clsid : nullptr, Describe_All);
    return line;
}

}  // namespace

// Picks the format by comparing type with the known value types. Bad input is reported in the text
// itself, with S_OK as the result; the sole failure code is E_OUTOFMEMORY, when a temporary string
// cannot be allocated. The size test comes first because with size 0 not even an error text could
// be stored.
HRESULT FormatValueData(char* out, size_t size, const GUID& type, const void* data, int32_t length) {
    try {
        if (size == 0 || !out) return S_OK;
        if (!data) {
            Print(out, size, "*** NULL pointer ***");
            return S_OK;
        }
        if (length < 0) {
            Print(out, size, "*** dataLength < 0 ***");
            return S_OK;
        }
        // Fixed-size types must match exactly, since Load reads that many bytes. The wrong text
        // serves as a format and needs exactly one %d for length: a SINT32 with 3 bytes gives "*
        // SINT32 wrong size 3 *".
        auto sized = [&](int32_t required, const char* wrong) {
            if (length == required) return true;
            Print(out, size, wrong, length);
            return false;
        };
        if (type == ValueType_GUID) {
            if (sized(16, "* GUID wrong size %d *")) Print(out, size, "%s", GuidText(Load<GUID>(data)).c_str());
        } else if (type == ValueType_SINT32) {
            if (sized(4, "* SINT32 wrong size %d *")) Print(out, size, "%d", Load<int32_t>(data));
        } else if (type == ValueType_SINT16) {
            if (sized(2, "* SINT16 wrong size %d *")) Print(out, size, "%d", static_cast<int>(Load<int16_t>(data)));
        } else if (type == ValueType_SINT8) {
            if (sized(1, "* SINT8 wrong size %d *")) Print(out, size, "%d", static_cast<int>(Load<int8_t>(data)));
        } else if (type == ValueType_SINT64) {
            if (sized(8, "* SINT64 wrong size %d *"))
                Print(out, size, "%lld", static_cast<long long>(Load<int64_t>(data)));
        } else if (type == ValueType_FLOAT32) {
            if (sized(4, "* FLOAT32 wrong size %d *")) Print(out, size, "%.6f", static_cast<double>(Load<float>(data)));
        } else if (type == ValueType_FLOAT64) {
            if (sized(8, "* FLOAT64 wrong size %d *")) Print(out, size, "%.9f", Load<double>(data));
        } else if (type == ValueType_CharString) {
            // The bytes need no terminator because length bounds the copy. Printing with %s stops
            // at the first zero byte, so the five bytes a, b, 0, c, d show as "ab".
            const std::string text(static_cast<const char*>(data), static_cast<size_t>(length));
            Print(out, size, "\"%s\"", text.c_str());
        } else if (type == ValueType_UniString) {
            // length counts bytes, so it is divided by the platform's wchar_t size, which drops an
            // incomplete last character: 10 bytes give 5 characters where wchar_t has 2 bytes, and
            // 2 where it has 4. Unlike Load, this reads through the pointer directly, so data must
            // be aligned for wchar_t.
            const std::wstring wide(static_cast<const wchar_t*>(data), static_cast<size_t>(length) / sizeof(wchar_t));
            std::string text;
            UniStringToUtf8String(wide, &text);
            Print(out, size, "\"%s\"", text.c_str());
        } else if (type == ValueType_Point2D_FLOAT32) {
            if (sized(8, "* Point2D_FLOAT32 wrong size %d *")) {
                const auto* p = static_cast<const uint8_t*>(data);
                Print(out, size, "x:%f y:%f", static_cast<double>(Load<float>(p)), static_cast<double>(Load<float>(p + 4)));
            }
        } else if (type == ValueType_Point2D_SINT32) {
            if (sized(8, "* Point2D_SINT32 wrong size %d *")) {
                const auto* p = static_cast<const uint8_t*>(data);
                Print(out, size, "x:%d y:%d", Load<int32_t>(p), Load<int32_t>(p + 4));
            }
        } else if (type == ValueType_Vector3D32f) {
            if (sized(12, "* Vector3D32f wrong size %d *")) {
                const auto* p = static_cast<const uint8_t*>(data);
                Print(out, size, "x:%f y:%f z:%f", static_cast<double>(Load<float>(p)),
                      static_cast<double>(Load<float>(p + 4)), static_cast<double>(Load<float>(p + 8)));
            }
        } else if (type == ValueType_StatusProperty || type == ValueType_ProfileProperty) {
            if (sized(16, "* GUID wrong size %d *")) Print(out, size, "%s", NameOf(Load<GUID>(data)).c_str());
        } else {
            Print(out, size, "%s %d bytes", GuidText(type).c_str(), length);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Longer text is cut to 1023 characters. The first byte is cleared beforehand because
// FormatValueData can fail with E_OUTOFMEMORY before it writes; the result is then an empty
// string.
std::string FormatValueDataString(const GUID& type, const void* data, int32_t length) {
    char buffer[1024];
    buffer[0] = 0;
    FormatValueData(buffer, sizeof buffer, type, data, length);
    return buffer;
}

// Reads the value in three steps, type, size and bytes, and leaves the formatting to
// FormatValueData. A step that fails is named in the text while the result stays S_OK.
HRESULT FormatValue(char* out, size_t size, IValue* value) {
    try {
        if (size == 0 || !out) return S_OK;
        if (!value) {
            Print(out, size, "*** NULL pointer ***");
            return S_OK;
        }
        GUID type{};
        if (value->GetType(&type) < 0) {
            Print(out, size, "*** GetType() failed ***");
            return S_OK;
        }
        const int32_t length = value->GetValue(&type, nullptr, 0);
        if (length < 0) {
            Print(out, size, "*** GetSize() failed ***");
            return S_OK;
        }
        // The extra byte keeps data() non-null for a value of length 0. Without it the vector
        // could hand out null, and an empty CharString would print as a NULL pointer instead of as
        // "".
        std::vector<uint8_t> bytes(static_cast<size_t>(length) + 1);
        if (value->GetValue(&type, bytes.data(), length) < 0) {
            Print(out, size, "*** GetValue() failed ***");
            return S_OK;
        }
        return FormatValueData(out, size, type, bytes.data(), length);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT FormatValueOfKey(char* out, size_t size, IValueSet* set, const GUID& key) {
    if (size == 0 || !out) return S_OK;
    if (!set) {
        Print(out, size, "*** NULL pointer ***");
        return S_OK;
    }
    ComPtr<IValue> value;
    if (set->GetValueGUID(&key, &IID_IValue, value.PutVoid()) < 0) {
        Print(out, size, "*** unknown key ***");
        return S_OK;
    }
    return FormatValue(out, size, value.Get());
}

// Writes a single line whatever the type. Nodes and containers show just their name and are not
// descended into, which keeps a dump of nested sets one level deep and finite.
HRESULT DebugOutputValue(IValue* value, const char* title, int32_t indent) {
    try {
        if (!value) {
            Line("*** value==NULL ***", indent);
            return S_OK;
        }
        const std::string caption = title ? title : "";
        GUID type{};
        if (value->GetType(&type) < 0) type = GUID_Null;
        if (type == ValueType_Node || type == ValueType_Container) {
            Line(std::string(type == ValueType_Node ? "Node" : "Container") + ": " + caption + " \"" +
                     ObjectName(value) + "\"",
                 indent);
        } else if (type == ValueType_Opaque) {
            char line[512];
            Print(line, sizeof line, "%s: %s %d bytes", "Opaque", caption.c_str(), value->GetValue(&type, nullptr, 0));
            Line(line, indent);
        } else {
            char text[256];
            FormatValue(text, sizeof text, value);
            // With title "Count" and a SINT32 of 7 the line is "Count -> 7"; without a title it is
            // "7". The size of text cuts the value part to 255 characters.
            Line(title ? caption + " -> " + text : std::string(text), indent);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// A problem with one entry is written in its place and the enumeration goes on, while a refused
// enumerator ends the dump before the title and is returned to the caller. A null set is a line of
// output, not an error.
HRESULT DebugOutputValueSet(IValueSet* set, const char* title, int32_t indent) {
    try {
        if (!set) {
            Line("*** valueSet==NULL ***", indent);
            return S_OK;
        }
        ComPtr<IEnumeratorGUID> keys;
        const HRESULT hr = set->GetEnumerator(&IID_IEnumeratorGUID, keys.PutVoid());
        if (hr < 0) {
            Line("*** ValueSet->GetEnumerator() failed ***", indent);
            return hr;
        }
        DebugOutputIndented(title, indent);
        if (set->GetCount() == 0) Line("<Empty ValueSet>", indent + 1);
        // A result other than S_OK ends the loop, so the end of the set and an enumerator failure
        // look alike here. Since MoveNext sits in the condition, the continue statements below
        // still advance.
        while (keys->MoveNext() == S_OK) {
            GUID key{};
            if (keys->GetCurrentGUID(&key) < 0) {
                Line("*** Enumerator->GetCurrentGUID(&Key) failed ***", indent + 1);
                continue;
            }
            ComPtr<IValue> value;
            if (set->GetValueGUID(&key, &IID_IValue, value.PutVoid()) < 0) {
                Line("*** valueSet->GetValueGUID(Key, IID_IValue, (void**)&Value) failed ***", indent + 1);
                continue;
            }
            DebugOutputValue(value.Get(), NameOf(key).c_str(), indent + 1);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The first interface that answers decides the form: value set, then value, then list. A node that
// is both a value and a value set is thus expanded here, while DebugOutputValue would give it one
// line. An object with none of the three, or one dumped with plain set, gets its Describe line
// without the title.
HRESULT DebugOutputObject(IUnknown* object, const char* title, int32_t indent, bool plain) {
    try {
        if (!object) {
            Line("*** NULL ***", indent);
            return S_OK;
        }
        if (!plain) {
            ComPtr<IValueSet> set;
            if (object->QueryInterface(IID_IValueSet, set.PutVoid()) >= 0)
                return DebugOutputValueSet(set.Get(), title, indent);
            ComPtr<IValue> value;
            if (object->QueryInterface(IID_IValue, value.PutVoid()) >= 0)
                return DebugOutputValue(value.Get(), title, indent);
            ComPtr<IList> list;
            if (object->QueryInterface(IID_IList, list.PutVoid()) >= 0)
                return DebugOutputCollection(list.Get(), title, indent);
        }
        Line(Describe(object), indent);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Starts from the enumerator's present position, without a Reset. Returns the outcome of the last
// element reached, or S_OK for an empty sequence. Elements are dumped one level deeper through
// DebugOutputObject, so a value set or list among them is expanded.
HRESULT DebugOutputEnumerator(IEnumerator* e, const char* title, int32_t indent) {
    try {
        if (!e) {
            Line("*** enumerator==NULL ***", indent);
            return E_POINTER;
        }
        DebugOutputIndented(title, indent);
        HRESULT last = S_OK;
        while (e->MoveNext() == S_OK) {
            ComPtr<IUnknown> element;
            last = e->GetCurrent(&IID_IUnknown, element.PutVoid());
            if (last < 0) continue;
            last = DebugOutputObject(element.Get(), nullptr, indent + 1, false);
        }
        return last;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT DebugOutputEnumerable(ICollection* enumerable, const char* title, int32_t indent) {
    if (!enumerable) {
        Line("*** enumerable==NULL ***", indent);
        return E_POINTER;
    }
    ComPtr<IEnumerator> e;
    const HRESULT hr = enumerable->GetEnumerator(&IID_IEnumerator, e.PutVoid());
    if (hr < 0) {
        Line("*** 'enumerable' does not provide an Enumerator ***", indent);
        return hr;
    }
    return DebugOutputEnumerator(e.Get(), title, indent);
}

HRESULT DebugOutputUnknown(IUnknown* unk, const char* title, int32_t indent) {
    if (!unk) {
        Line("*** unk==NULL ***", indent);
        return E_POINTER;
    }
    ComPtr<ICollection> collection;
    const HRESULT hr = unk->QueryInterface(IID_ICollection, collection.PutVoid());
    if (hr < 0) {
        Line("*** 'unk' is not a enumerator ***", indent);
        return hr;
    }
    return DebugOutputEnumerable(collection.Get(), title, indent);
}

// Elements get one Describe line and do not go through DebugOutputObject. This ends the recursion:
// DebugOutputObject calls this function for lists, and a list that contains itself would otherwise
// not finish. An element that cannot be fetched is left out and does not change the result.
HRESULT DebugOutputCollection(IList* collection, const char* title, int32_t indent) {
    try {
        if (!collection) {
            Line("*** collection==NULL ***", indent);
            return E_POINTER;
        }
        ComPtr<IEnumerator> e;
        const HRESULT hr = collection->GetEnumerator(&IID_IEnumerator, e.PutVoid());
        if (hr < 0) {
            Line("*** 'collection' does not provide an Enumerator ***", indent);
            return hr;
        }
        DebugOutputIndented(title, indent);
        while (e->MoveNext() == S_OK) {
            ComPtr<IUnknown> element;
            if (e->GetCurrent(&IID_IUnknown, element.PutVoid()) < 0) continue;
            Line(Describe(element.Get()), indent + 1);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace Orvane::Tessary
