/*
 * Checks the typed helper functions that read and write GUIDs, numbers, booleans and text on
 * values, set keys, list elements and enumerators, and those that copy, clone and compare values.
 * The fixture supplies a fresh set and a fresh value for each test. Data is usually written
 * through a helper and read back raw, or stored raw and read through a helper, so an error on one
 * side cannot hide behind the other. Getters answer a count on success, bytes for scalars and
 * characters for text, and a negative code on failure. Two small classes stand in for a list and a
 * comparable object where a test needs to see inside.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TessaryTest.h"
#include "values/TypedAccessors.h"
#include "values/Value.h"
#include "values/ValueSet.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

constexpr GUID kKey = MakeGuid("00000001-0000-0000-0000-000000000000");
constexpr GUID kOther = MakeGuid("00000002-0000-0000-0000-000000000000");
// No test stores anything under this key, so a lookup with it must always miss.
constexpr GUID kAbsent = MakeGuid("0000ABCD-0000-0000-0000-000000000000");
// Used as a payload rather than as a key, so a getter that returned the key by mistake would be
// noticed.
constexpr GUID kSample = MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF");

// A writeable list that keeps what is added.
class CRecordingList final : public TObject<IList> {
public:
    // Public so that a test can count what the helpers added without going through the interface.
    std::vector<ComPtr<IUnknown>> items;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IList), TESSARY_QI_ENTRY(ICollection)});
    }
    // Enumeration and the other methods answering E_NOTIMPL are not needed by the helpers tested
    // here. A helper that began to call one would fail visibly.
    HRESULT GetEnumerator(const GUID*, void**) override { return E_NOTIMPL; }
    int32_t GetCount() override { return static_cast<int32_t>(items.size()); }
    HRESULT Clear() override {
        items.clear();
        return S_OK;
    }
    HRESULT IsReadOnly() override { return S_FALSE; }
    HRESULT Add(IUnknown* item) override {
        items.emplace_back(item);
        return S_OK;
    }
    HRESULT Remove(IUnknown*) override { return E_NOTIMPL; }
    HRESULT Contains(IUnknown*) override { return E_NOTIMPL; }
    HRESULT CopyTo(int32_t, int32_t, const GUID*, void**) override { return E_NOTIMPL; }
    HRESULT IndexOf(IUnknown*) override { return E_NOTIMPL; }
    HRESULT Insert(int32_t, IUnknown*) override { return E_NOTIMPL; }
    HRESULT RemoveAt(int32_t) override { return E_NOTIMPL; }
    HRESULT GetItemAt(int32_t index, const GUID* riid, void** ppv) override {
        // The test asks for one position past the end and expects this code to come back through
        // the helper unchanged.
        if (index < 0 || index >= GetCount()) return E_INVALIDARG;
        return items[static_cast<size_t>(index)]->QueryInterface(*riid, ppv);
    }
    HRESULT SetItemAt(int32_t, IUnknown*) override { return E_NOTIMPL; }
};

// Counts the calls it receives.
class CCountingComparable final : public TObject<IComparable> {
public:
    int queries = 0;
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        // Counts interface queries, which lets a test prove that a shortcut never touched the
        // object.
        ++queries;
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IComparable)});
    }
    // The fixed 7 is no ordinary comparison result, so seeing it proves that the answer came from
    // here and was passed on as it is.
    HRESULT Compare(IUnknown*, int32_t* result) override {
        *result = 7;
        return S_OK;
    }
};

class TypedAccessorTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        ASSERT_EQ(CreateValueSet(set_.Put()), S_OK);
        ASSERT_EQ(CreateValue(value_.Put()), S_OK);
    }
    void TearDown() override {
        // Both objects are let go before the base teardown; as plain members they would otherwise
        // live until after it.
        set_.Reset();
        value_.Reset();
        TessaryTest::TearDown();
    }
    // Type and raw bytes stored under a key.
    std::pair<GUID, std::vector<uint8_t>> Stored(const GUID& key) {
        GUID type{};
        EXPECT_EQ(set_->GetDataType(&key, &type), S_OK);
        // A null buffer with size 0 asks for the size alone. The type just read is passed along,
        // so the query cannot fail on a type mismatch.
        const int32_t size = set_->GetValueData(&key, &type, nullptr, 0);
        // A negative result is an error code, not a length, and gives an empty vector here instead
        // of a huge allocation.
        std::vector<uint8_t> bytes(static_cast<size_t>(size > 0 ? size : 0));
        // An empty payload skips the second read, so Stored also works for keys that hold a type
        // and no bytes.
        if (size > 0) {
            EXPECT_EQ(set_->GetValueData(&key, &type, bytes.data(), size), size);
        }
        return {type, bytes};
    }
    template <class T>
    static std::vector<uint8_t> BytesOf(const T& v) {
        // Takes the bytes as they lie in memory, so the expected data follows the machine's own
        // byte order. T must be trivially copyable for that.
        std::vector<uint8_t> bytes(sizeof(T));
        std::memcpy(bytes.data(), &v, sizeof(T));
        return bytes;
    }

    ComPtr<IValueSet> set_;
    ComPtr<IValue> value_;
};

// Every scalar accessor pair on a set key and on a value: the byte count, the stored type
// and bytes, and the refusal of a reader of another width.
TEST_F(TypedAccessorTest, ScalarsRoundTripWithByteCounts) {
    // One scalar type with four operations: setS and getS work on a key of a set, setV and getV on
    // a single value. The getters check the number they read themselves and return the helper's
    // answer, so the loop needs no knowledge of the C++ type.
    struct Row {
        const char* name;
        const GUID& type;
        int32_t bytes;
        std::vector<uint8_t> expected;
        std::function<HRESULT(IValueSet*, const GUID*)> setS;
        std::function<int32_t(IValueSet*, const GUID*)> getS;  // answers the count; checks the read
        std::function<HRESULT(IValue*)> setV;
        std::function<int32_t(IValue*)> getV;
    };
    // Negative numbers show a lost sign, and the 64-bit one is too large for an int32, so a
    // narrowed read or write would not give it back.
    const int32_t i32 = -123456;
    const int16_t i16 = -1234;
    const int64_t i64 = -1234567890123ll;
    // 1.5 and -2.25 are exact in binary, which makes comparing them with == reliable.
    const float f32 = 1.5f;
    const double f64 = -2.25;
    // The lambdas for the numeric types refer to the constants above by reference, so the table
    // must not outlive this function.
    const std::vector<Row> rows = {
        {"GUID", ValueType_GUID, 16, BytesOf(kSample),
         [](IValueSet* s, const GUID* k) { return SetValueGUID(s, k, &kSample); },
         [](IValueSet* s, const GUID* k) { GUID g{}; const int32_t n = GetValueGUID(s, k, &g); EXPECT_EQ(g, kSample); return n; },
         [](IValue* v) { return SetValueGUID(v, &kSample); },
         [](IValue* v) { GUID g{}; const int32_t n = GetValueGUID(v, &g); EXPECT_EQ(g, kSample); return n; }},
        {"SINT32", ValueType_SINT32, 4, BytesOf(i32),
         [&](IValueSet* s, const GUID* k) { return SetValueSINT32(s, k, i32); },
         [&](IValueSet* s, const GUID* k) { int32_t x = 0; const int32_t n = GetValueSINT32(s, k, &x); EXPECT_EQ(x, i32); return n; },
         [&](IValue* v) { return SetValueSINT32(v, i32); },
         [&](IValue* v) { int32_t x = 0; const int32_t n = GetValueSINT32(v, &x); EXPECT_EQ(x, i32); return n; }},
        {"SINT16", ValueType_SINT16, 2, BytesOf(i16),
         [&](IValueSet* s, const GUID* k) { return SetValueSINT16(s, k, i16); },
         [&](IValueSet* s, const GUID* k) { int16_t x = 0; const int32_t n = GetValueSINT16(s, k, &x); EXPECT_EQ(x, i16); return n; },
         [&](IValue* v) { return SetValueSINT16(v, i16); },
         [&](IValue* v) { int16_t x = 0; const int32_t n = GetValueSINT16(v, &x); EXPECT_EQ(x, i16); return n; }},
        {"Bool", ValueType_SINT8, 1, std::vector<uint8_t>{1},
         [](IValueSet* s, const GUID* k) { return SetValueBool(s, k, true); },
         [](IValueSet* s, const GUID* k) { bool x = false; const int32_t n = GetValueBool(s, k, &x); EXPECT_TRUE(x); return n; },
         [](IValue* v) { return SetValueBool(v, true); },
         [](IValue* v) { bool x = false; const int32_t n = GetValueBool(v, &x); EXPECT_TRUE(x); return n; }},
        {"SINT64", ValueType_SINT64, 8, BytesOf(i64),
         [&](IValueSet* s, const GUID* k) { return SetValueSINT64(s, k, i64); },
         [&](IValueSet* s, const GUID* k) { int64_t x = 0; const int32_t n = GetValueSINT64(s, k, &x); EXPECT_EQ(x, i64); return n; },
         [&](IValue* v) { return SetValueSINT64(v, i64); },
         [&](IValue* v) { int64_t x = 0; const int32_t n = GetValueSINT64(v, &x); EXPECT_EQ(x, i64); return n; }},
        {"FLOAT32", ValueType_FLOAT32, 4, BytesOf(f32),
         [&](IValueSet* s, const GUID* k) { return SetValueFLOAT32(s, k, f32); },
         [&](IValueSet* s, const GUID* k) { float x = 0; const int32_t n = GetValueFLOAT32(s, k, &x); EXPECT_EQ(x, f32); return n; },
         [&](IValue* v) { return SetValueFLOAT32(v, f32); },
         [&](IValue* v) { float x = 0; const int32_t n = GetValueFLOAT32(v, &x); EXPECT_EQ(x, f32); return n; }},
        {"FLOAT64", ValueType_FLOAT64, 8, BytesOf(f64),
         [&](IValueSet* s, const GUID* k) { return SetValueFLOAT64(s, k, f64); },
         [&](IValueSet* s, const GUID* k) { double x = 0; const int32_t n = GetValueFLOAT64(s, k, &x); EXPECT_EQ(x, f64); return n; },
         [&](IValue* v) { return SetValueFLOAT64(v, f64); },
         [&](IValue* v) { double x = 0; const int32_t n = GetValueFLOAT64(v, &x); EXPECT_EQ(x, f64); return n; }},
    };
    // All rows use the same key and the same value object. Each write therefore replaces data of
    // another type, mostly of another size too, for example 16 bytes by 4 and then 2.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.setS(set_.Get(), &kKey), S_OK);
        EXPECT_EQ(Stored(kKey), std::make_pair(row.type, row.expected));
        EXPECT_EQ(row.getS(set_.Get(), &kKey), row.bytes);
        EXPECT_EQ(row.setV(value_.Get()), S_OK);
        // A length query on the value itself, independent of the typed getter that follows.
        EXPECT_EQ(value_->GetValue(&row.type, nullptr, 0), row.bytes);
        EXPECT_EQ(row.getV(value_.Get()), row.bytes);
    }
}

TEST_F(TypedAccessorTest, ScalarGettersLeaveTheVariableOnFailure) {
    int32_t v = 77;
    // A missing key is an ordinary outcome for a getter: it has its own code and prints nothing.
    StartCapture();
    EXPECT_EQ(GetValueSINT32(set_.Get(), &kAbsent, &v), E_NOT_FOUND);
    EXPECT_EQ(StopCapture(), "");
    EXPECT_EQ(v, 77);
    ASSERT_EQ(SetValueFLOAT64(set_.Get(), &kKey, 1.0), S_OK);
    // Eight bytes of FLOAT64 are stored, so the int32 getter is refused by type and v keeps its
    // 77. Callers can thus preset a default value.
    EXPECT_EQ(GetValueSINT32(set_.Get(), &kKey, &v), E_INVALIDARG);
    EXPECT_EQ(v, 77);

    // A bool is one byte: reading it as an int32 fails; any non-zero byte reads as true.
    ASSERT_EQ(SetValueBool(set_.Get(), &kOther, true), S_OK);
    EXPECT_EQ(GetValueSINT32(set_.Get(), &kOther, &v), E_INVALIDARG);
    const uint8_t two = 2;
    // Writes the byte directly, because the bool setter has no way to produce a 2.
    ASSERT_EQ(set_->SetValueData(&kOther, &ValueType_SINT8, &two, 1), S_OK);
    bool b = false;
    // The answer is the number of bytes read. The truth value is in b, which was false before the
    // call.
    EXPECT_EQ(GetValueBool(set_.Get(), &kOther, &b), 1);
    EXPECT_TRUE(b);
    ASSERT_EQ(SetValueBool(set_.Get(), &kOther, false), S_OK);
    EXPECT_EQ(GetValueBool(set_.Get(), &kOther, &b), 1);
    EXPECT_FALSE(b);

    // A value of the right type but another size: refused with the size report.
    const int64_t wide = 5;
    // The set accepts eight bytes under a four-byte type without complaint, so the mismatch is
    // first noticed when the value is read.
    ASSERT_EQ(set_->SetValueData(&kOther, &ValueType_SINT32, &wide, 8), S_OK);
    StartCapture();
    EXPECT_EQ(GetValueSINT32(set_.Get(), &kOther, &v), E_INVALIDARG);
    // 4 is the size the getter asked for and 8 the size of the stored payload.
    EXPECT_NE(StopCapture().find("GetValue-size 4 dose not match data-size 8"), std::string::npos);
    EXPECT_EQ(v, 77);
}

TEST_F(TypedAccessorTest, NullTargetsAndOutputs) {
    // Typed null variables, because a bare nullptr would not tell the compiler which overload is
    // meant.
    IValue* noValue = nullptr;
    IValueSet* noSet = nullptr;
    IList* noList = nullptr;
    IEnumerator* noEnum = nullptr;
    GUID g{};
    int32_t i = 0;
    bool b = false;
    char text[4];
    std::string s;
    std::wstring w;
    IValue* object = nullptr;
    // Each call has a null target, a null output or a null partner. kKey is never stored in this
    // test, so for the calls on set_ with a null output, E_POINTER instead of E_NOT_FOUND shows
    // that the pointer is tested before the lookup.
    const HRESULT results[] = {
        GetValueGUID(noValue, &g), GetValueGUID(noSet, &kKey, &g), GetValueGUID(noList, 0, &g),
        GetValueGUID(noEnum, &g), GetValueGUID(value_.Get(), nullptr), SetValueGUID(noValue, &g),
        SetValueGUID(noSet, &kKey, &g), GetValueSINT32(noValue, &i), GetValueSINT32(value_.Get(), nullptr),
        SetValueSINT32(noSet, &kKey, 1), GetValueBool(noSet, &kKey, &b), GetValueBool(set_.Get(), &kKey, nullptr),
        GetValueCharString(noValue, text, 4), GetValueCharString(value_.Get(), static_cast<char*>(nullptr), 4),
        GetValueCharString(set_.Get(), &kKey, static_cast<std::string*>(nullptr)), GetValueCharStringLength(noList, 0),
        GetValueUniString(noSet, &kKey, &w), SetValueCharString(noValue, "x"), SetValueUniString(noSet, &kKey, L"x"),
        AddValueGUID(noList, &g), AddValueCharString(noList, s), IsValueType(noValue, &g), ContainsKey(noSet, &kKey),
        GetValueObject(set_.Get(), &kKey, nullptr), GetValueObject(noSet, &kKey, &object), CopyValue(noValue, value_.Get()),
        CopyValue(value_.Get(), noValue), CloneValue(value_.Get(), nullptr), CompareValue(value_.Get(), nullptr, &i),
    };
    // The position is printed with a failure because the calls share one array; count from 0 to
    // find the one that failed.
    for (size_t k = 0; k < std::size(results); ++k) EXPECT_EQ(results[k], E_POINTER) << "call " << k;

    // A null GUID travels on to the value, which refuses it.
    StartCapture();
    // Here the helper makes no test of its own. The refusal and its message come from the value,
    // and the number in the text is E_POINTER in hexadecimal.
    EXPECT_EQ(SetValueGUID(value_.Get(), nullptr), E_POINTER);
    EXPECT_NE(StopCapture().find("0x80004003 data"), std::string::npos);
}

TEST_F(TypedAccessorTest, CharStringIntoABuffer) {
    ASSERT_EQ(SetValueCharString(set_.Get(), &kKey, "hello"), S_OK);
    // The text is stored without its terminator: five bytes for five characters.
    EXPECT_EQ(Stored(kKey), std::make_pair(ValueType_CharString, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(GetValueCharStringLength(set_.Get(), &kKey), 5);
    // The capacity includes the terminator if there is room for one. A capacity equal to the
    // length still succeeds, so the result has to be used as the length and the buffer cannot be
    // relied on as a C string.
    struct Row {
        int32_t capacity;
        int32_t result;
        const char* content;  // the buffer afterwards, up to the marker
    };
    const Row rows[] = {
        {6, 5, "hello"},   // room for the terminator
        {5, 5, "hello#"},  // exactly the length: no terminator
        {4, E_INVALIDARG, ""},
    };
    for (const Row& row : rows) {
        char buffer[8];
        // Every byte becomes a marker, so a write beyond the capacity can be seen. The last byte
        // is zero to end the text inside the array.
        std::memset(buffer, '#', sizeof buffer);
        buffer[7] = 0;
        EXPECT_EQ(GetValueCharString(set_.Get(), &kKey, buffer, row.capacity), row.result) << row.capacity;
        if (row.result < 0) {
            // A refused read still writes an empty text, so nothing stale is left for a caller who
            // ignores the result.
            EXPECT_EQ(buffer[0], 0);
        } else {
            // The number of characters compared comes from the row. For capacity 5 that is six,
            // and the sixth must still be the marker.
            EXPECT_EQ(std::string(buffer, strlen(row.content)), row.content) << row.capacity;
        }
    }
    // Another type: the buffer is left holding an empty text.
    ASSERT_EQ(SetValueSINT32(set_.Get(), &kOther, 1), S_OK);
    // Filled beforehand, so the zero checked below must have been written by the getter.
    char buffer[8] = "xxxxxxx";
    EXPECT_EQ(GetValueCharString(set_.Get(), &kOther, buffer, 8), E_INVALIDARG);
    EXPECT_EQ(buffer[0], 0);
}

TEST_F(TypedAccessorTest, TextIntoStringsAcrossTheStackBufferEdge) {
    // The lengths lie on both sides of 1024 characters, with an empty text and one well beyond.
    for (size_t length : {0u, 1u, 1023u, 1024u, 5000u}) {
        std::string text(length, 'a');
        // A repeating alphabet instead of one letter, so a shifted or partly copied text would not
        // compare equal.
        for (size_t k = 0; k < length; ++k) text[k] = static_cast<char>('a' + k % 26);
        ASSERT_EQ(SetValueCharString(set_.Get(), &kKey, text), S_OK);
        // Preset so that the empty text proves the getter clears old content and does not just
        // append nothing.
        std::string out = "stale";
        EXPECT_EQ(GetValueCharString(set_.Get(), &kKey, &out), static_cast<int32_t>(length));
        EXPECT_EQ(out, text);
    }
    // For wide text the edge lies at 256 characters, which are 1024 bytes at four bytes each.
    for (size_t length : {0u, 3u, 255u, 256u, 2000u}) {
        std::wstring text(length, L'x');
        // These code points need more than 16 bits, so any narrowing of the characters on the way
        // would change the text.
        for (size_t k = 0; k < length; ++k) text[k] = static_cast<wchar_t>(0x1F600 + k % 50);
        ASSERT_EQ(SetValueUniString(value_.Get(), text), S_OK);
        // The raw value counts bytes and the text helpers count characters: 256 characters are
        // 1024 here and 256 in the two checks below.
        EXPECT_EQ(value_->GetValue(&ValueType_UniString, nullptr, 0), static_cast<int32_t>(4 * length));
        std::wstring out = L"stale";
        EXPECT_EQ(GetValueUniString(value_.Get(), &out), static_cast<int32_t>(length));
        EXPECT_EQ(out, text);
        EXPECT_EQ(GetValueUniStringLength(value_.Get()), static_cast<int32_t>(length));
    }
}

TEST_F(TypedAccessorTest, WideTextCountsCharacters) {
    ASSERT_EQ(SetValueUniString(set_.Get(), &kKey, L"abc"), S_OK);
    std::wstring out;
    EXPECT_EQ(GetValueUniString(set_.Get(), &kKey, &out), 3);
    EXPECT_EQ(out, L"abc");
    EXPECT_EQ(GetValueUniStringLength(set_.Get(), &kKey), 3);
    EXPECT_EQ(GetValueCharStringLength(set_.Get(), &kKey), E_INVALIDARG);
    wchar_t buffer[4] = {L'#', L'#', L'#', L'#'};
    // An exact fit leaves no place for a terminator, and the fourth character must stay untouched.
    EXPECT_EQ(GetValueUniString(set_.Get(), &kKey, buffer, 3), 3);
    EXPECT_EQ(buffer[3], L'#');
    // With one more place the terminator is written, which is what allows the buffer to be read as
    // a C text in the next line.
    EXPECT_EQ(GetValueUniString(set_.Get(), &kKey, buffer, 4), 3);
    EXPECT_EQ(std::wstring(buffer), L"abc");
    // Too small by one character: nothing partial is handed out, and the buffer becomes an empty
    // text.
    EXPECT_EQ(GetValueUniString(set_.Get(), &kKey, buffer, 2), E_INVALIDARG);
    EXPECT_EQ(buffer[0], 0);

    // A wide payload whose byte count is not a multiple of 4 is refused.
    const uint8_t odd[13] = {'a', 0, 0, 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 'd'};
    // Thirteen bytes are three whole characters and one byte left over. The set stores them as
    // given, so the refusal has to come from the reading side.
    ASSERT_EQ(set_->SetValueData(&kOther, &ValueType_UniString, odd, 13), S_OK);
    out = L"stale";
    StartCapture();
    EXPECT_EQ(GetValueUniString(set_.Get(), &kOther, &out), E_INVALIDARG);
    EXPECT_EQ(GetValueUniString(set_.Get(), &kOther, buffer, 4), E_INVALIDARG);
    StopCapture();
    // Unlike the scalar getters, which leave the variable alone, the text getters clear their
    // output on failure.
    EXPECT_EQ(out, L"");
    EXPECT_EQ(buffer[0], 0);
}

TEST_F(TypedAccessorTest, TextSettersMeasureCTextsAndStoreStringsWhole) {
    // A null C text stores an empty payload of the text type.
    ASSERT_EQ(SetValueCharString(set_.Get(), &kKey, static_cast<const char*>(nullptr)), S_OK);
    // The key exists and has a type even though it holds no bytes, so a later read succeeds with
    // length 0 instead of answering E_NOT_FOUND.
    EXPECT_EQ(Stored(kKey), std::make_pair(ValueType_CharString, std::vector<uint8_t>{}));
    std::string out = "stale";
    EXPECT_EQ(GetValueCharString(set_.Get(), &kKey, &out), 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(SetValueUniString(set_.Get(), &kOther, static_cast<const wchar_t*>(nullptr)), S_OK);
    EXPECT_EQ(Stored(kOther), std::make_pair(ValueType_UniString, std::vector<uint8_t>{}));

    // A C text ends at its first zero; a std::string keeps its whole size.
    const char raw[] = {'a', 'b', 0, 'c', 'd', 0};
    // The array decays to a pointer, which selects the C text overload. That one measures up to
    // the first zero, so 2 of the 6 bytes are stored.
    ASSERT_EQ(SetValueCharString(set_.Get(), &kKey, raw), S_OK);
    EXPECT_EQ(Stored(kKey).second, (std::vector<uint8_t>{'a', 'b'}));
    // Takes five characters and leaves out the closing zero; the zero in the middle is part of the
    // text.
    const std::string embedded(raw, 5);
    ASSERT_EQ(SetValueCharString(set_.Get(), &kKey, embedded), S_OK);
    EXPECT_EQ(Stored(kKey).second, (std::vector<uint8_t>{'a', 'b', 0, 'c', 'd'}));
    EXPECT_EQ(GetValueCharString(set_.Get(), &kKey, &out), 5);
    EXPECT_EQ(out, embedded);

    // The explicit length is needed, because built from the literal alone the string would end
    // after the x.
    const std::wstring wide(L"x\0y", 3);
    ASSERT_EQ(SetValueUniString(value_.Get(), wide), S_OK);
    std::wstring wout;
    EXPECT_EQ(GetValueUniString(value_.Get(), &wout), 3);
    EXPECT_EQ(wout, wide);
    // The same text through the C overload loses everything from the zero on, so 1 character
    // remains of 3.
    ASSERT_EQ(SetValueUniString(value_.Get(), wide.c_str()), S_OK);
    EXPECT_EQ(GetValueUniStringLength(value_.Get()), 1);
}

TEST_F(TypedAccessorTest, ListAndEnumeratorTargets) {
    // The helpers add five elements in a fixed order, and the reads below use their positions 0 to
    // 4.
    ComPtr<CRecordingList> list(new CRecordingList);
    const std::string embedded("p\0q", 3);
    ASSERT_EQ(AddValueCharString(list.Get(), "text"), S_OK);
    ASSERT_EQ(AddValueCharString(list.Get(), embedded), S_OK);
    ASSERT_EQ(AddValueUniString(list.Get(), L"wide"), S_OK);
    ASSERT_EQ(AddValueUniString(list.Get(), std::wstring(L"w")), S_OK);
    ASSERT_EQ(AddValueGUID(list.Get(), &kSample), S_OK);
    ASSERT_EQ(list->items.size(), 5u);

    std::string s;
    EXPECT_EQ(GetValueCharString(list.Get(), 0, &s), 4);
    EXPECT_EQ(s, "text");
    // The zero inside the second text counts as a character, so the string overload must have kept
    // its whole size.
    EXPECT_EQ(GetValueCharStringLength(list.Get(), 1), 3);
    char buffer[8];
    EXPECT_EQ(GetValueCharString(list.Get(), 0, buffer, 8), 4);
    EXPECT_STREQ(buffer, "text");
    std::wstring w;
    EXPECT_EQ(GetValueUniString(list.Get(), 2, &w), 4);
    EXPECT_EQ(w, L"wide");
    EXPECT_EQ(GetValueUniStringLength(list.Get(), 3), 1);
    wchar_t wbuffer[8];
    EXPECT_EQ(GetValueUniString(list.Get(), 3, wbuffer, 8), 1);
    EXPECT_EQ(std::wstring(wbuffer), L"w");
    GUID g{};
    // The count is 16 bytes, as for a GUID in a value or a set; the kind of target makes no
    // difference to the answer.
    EXPECT_EQ(GetValueGUID(list.Get(), 4, &g), 16);
    EXPECT_EQ(g, kSample);
    // Five elements end at position 4. The list's own error code reaches the caller unchanged.
    EXPECT_EQ(GetValueGUID(list.Get(), 5, &g), E_INVALIDARG);

    // The key enumerator of a set hands out the key as a GUID value.
    ASSERT_EQ(SetValueSINT32(set_.Get(), &kKey, 1), S_OK);
    ComPtr<IEnumerator> e;
    ASSERT_EQ(set_->GetEnumerator(&IID_IEnumerator, e.PutVoid()), S_OK);
    ASSERT_EQ(e->MoveNext(), S_OK);
    // Reads the enumerator's current element, so it has to stand on one; the MoveNext above is
    // required.
    EXPECT_EQ(GetValueGUID(e.Get(), &g), 16);
    EXPECT_EQ(g, kKey);
    ASSERT_EQ(e->MoveNext(), S_FALSE);
    // g gets a value different from the key it just received, so the check after the failed read
    // can show that nothing was written.
    g = kSample;
    EXPECT_EQ(GetValueGUID(e.Get(), &g), E_FAIL);
    EXPECT_EQ(g, kSample);
}

TEST_F(TypedAccessorTest, TestsAndLookups) {
    ASSERT_EQ(SetValueSINT32(set_.Get(), &kKey, 3), S_OK);
    ASSERT_EQ(SetValueSINT32(value_.Get(), 3), S_OK);
    // A wrong type is a valid answer, S_FALSE, for a value or an existing key. For a missing key
    // there is nothing to judge, and the answer is an error.
    EXPECT_EQ(IsValueType(value_.Get(), &ValueType_SINT32), S_OK);
    EXPECT_EQ(IsValueType(value_.Get(), &ValueType_SINT64), S_FALSE);
    EXPECT_EQ(IsValueType(set_.Get(), &kKey, &ValueType_SINT32), S_OK);
    EXPECT_EQ(IsValueType(set_.Get(), &kKey, &ValueType_GUID), S_FALSE);
    EXPECT_EQ(IsValueType(set_.Get(), &kAbsent, &ValueType_GUID), E_NOT_FOUND);
    EXPECT_EQ(ContainsKey(set_.Get(), &kKey), S_OK);
    // For this question a missing key is the answer and not an error, so callers must compare with
    // S_OK instead of testing for failure.
    EXPECT_EQ(ContainsKey(set_.Get(), &kAbsent), S_FALSE);
    ComPtr<IValue> object;
    ASSERT_EQ(GetValueObject(set_.Get(), &kKey, object.Put()), S_OK);
    ComPtr<IValue> again;
    ASSERT_EQ(GetValueObject(set_.Get(), &kKey, again.Put()), S_OK);
    // The set hands out the stored object itself both times, not a new copy, so whoever changes it
    // through this pointer changes the set's value.
    EXPECT_EQ(object.Get(), again.Get());
    EXPECT_EQ(GetValueObject(set_.Get(), &kAbsent, again.Put()), E_NOT_FOUND);
}

TEST_F(TypedAccessorTest, CopyCloneAndCompareValues) {
    ComPtr<IValue> empty;
    ASSERT_EQ(CreateValue(empty.Put()), S_OK);
    ASSERT_EQ(SetValueSINT32(value_.Get(), 9), S_OK);
    // The source comes first and the target second. A value that was never given a type cannot be
    // a source, and the failed copy leaves the 9 in the target.
    EXPECT_EQ(CopyValue(empty.Get(), value_.Get()), E_FAIL);
    int32_t v = 0;
    EXPECT_EQ(GetValueSINT32(value_.Get(), &v), 4);
    EXPECT_EQ(v, 9);

    // Setting a type with no bytes is enough to make the value copyable: untyped and empty are
    // different states.
    ASSERT_EQ(empty->SetValue(&ValueType_Opaque, nullptr, 0), S_OK);
    EXPECT_EQ(CopyValue(empty.Get(), value_.Get()), S_OK);
    // The copy replaces type and data, so the former SINT32 now reads as an opaque value of 0
    // bytes.
    EXPECT_EQ(value_->GetValue(&ValueType_Opaque, nullptr, 0), 0);

    ASSERT_EQ(SetValueCharString(value_.Get(), std::string(3000, 'z')), S_OK);
    ComPtr<IValue> clone;
    ASSERT_EQ(CloneValue(value_.Get(), clone.Put()), S_OK);
    EXPECT_NE(clone.Get(), value_.Get());
    // 99 is no expected answer, so a 0 must have been written by the call.
    int32_t order = 99;
    EXPECT_EQ(CompareValue(clone.Get(), value_.Get(), &order), S_OK);
    EXPECT_EQ(order, 0);
    GUID clsid{};
    ComPtr<IClassInfo> info;
    ASSERT_EQ(clone->QueryInterface(IID_IClassInfo, info.PutVoid()), S_OK);
    EXPECT_EQ(info->GetObjectCLSID(&clsid), S_OK);
    // The clone belongs to the ordinary value class.
    EXPECT_EQ(clsid, CLSID_Value);

    // The same pointer twice answers 0 without any call.
    ComPtr<CCountingComparable> counting(new CCountingComparable);
    IComparable* x = counting.Get();
    order = 99;
    EXPECT_EQ(CompareValue(x, x, &order), S_OK);
    EXPECT_EQ(order, 0);
    // Not even an interface query was made, so for equal pointers the shortcut comes before any
    // use of the object.
    EXPECT_EQ(counting->queries, 0);
    EXPECT_EQ(CompareValue(x, value_.Get(), &order), S_OK);
    // With two different pointers the first object is asked, and its number is passed on without
    // being reduced to a sign.
    EXPECT_EQ(order, 7);
    // The first argument has to be comparable. A value set is not, and that the second argument
    // could compare does not help.
    EXPECT_EQ(CompareValue(set_.Get(), value_.Get(), &order), E_NOINTERFACE);
}

TEST_F(TypedAccessorTest, CloneValueSetAnswersSFalseWithAPlainSet) {
    ComPtr<IValueSet> copy;
    // S_FALSE is the answer even though a complete copy was made, here of an empty set. Callers
    // must test for a negative result, because comparing with S_OK would take every clone for a
    // failure.
    EXPECT_EQ(CloneValueSet(set_.Get(), copy.Put()), S_FALSE);
    ASSERT_NE(copy.Get(), nullptr);
    EXPECT_EQ(copy->GetCount(), 0);

    ComPtr<IValueSet> lockable;
    // The source is of another class than the expected copy, so the test can tell a plain set from
    // one that merely repeats the source's class.
    ASSERT_EQ(CreateClassObject(CLSID_LockableValueSet, &lockable), S_OK);
    ASSERT_EQ(SetValueSINT32(lockable.Get(), &kKey, 1), S_OK);
    ComPtr<IValue> readOnly;
    ASSERT_EQ(CreateReadOnlyValue(readOnly.Put()), S_OK);
    // A new read-only value accepts its first content; it is a later write that gets refused, as
    // shown on the copy below.
    ASSERT_EQ(SetValueGUID(readOnly.Get(), &kSample), S_OK);
    // The set's own method, not the helper of the same name: it puts the given object under the
    // key instead of storing a GUID.
    ASSERT_EQ(lockable->SetValueGUID(&kOther, readOnly.Get()), S_OK);
    EXPECT_EQ(CloneValueSet(lockable.Get(), copy.Put()), S_FALSE);
    ComPtr<IClassInfo> info;
    ASSERT_EQ(copy->QueryInterface(IID_IClassInfo, info.PutVoid()), S_OK);
    GUID clsid{};
    EXPECT_EQ(info->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_ValueSet);
    // Both keys arrive, the plain number and the read-only value.
    EXPECT_EQ(copy->GetCount(), 2);
    GUID g{};
    EXPECT_EQ(GetValueGUID(copy.Get(), &kOther, &g), 16);
    EXPECT_EQ(g, kSample);
    // The read-only value stays read-only in the copy.
    StartCapture();
    EXPECT_EQ(SetValueGUID(copy.Get(), &kOther, &kKey), E_ACCESSDENIED);
    StopCapture();
    ComPtr<IValue> copied;
    ASSERT_EQ(GetValueObject(copy.Get(), &kOther, copied.Put()), S_OK);
    // The copy holds a new object that has the same content and the same write protection, so the
    // two sets do not share it.
    EXPECT_NE(copied.Get(), readOnly.Get());
}

}  // namespace
