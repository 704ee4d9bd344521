/*
 * Tests the typed byte containers that CreateClassObject makes for CLSID_Value and
 * CLSID_ReadOnlyValue, along with the CValueDataBuffer record and SnapshotValue. Most tests build
 * an object through the fixture's helpers, query it for a further interface, and check HRESULTs,
 * byte counts and raw bytes. Where the reported text matters, the calls run between StartCapture
 * and StopCapture, and an empty capture proves that a refusal was quiet. Two tests run threads
 * against shared objects, and a small fake value makes a read fail after its size has been
 * answered.
 */
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "runtime/DebugOutput.h"
#include "runtime/MemorySegment.h"
#include "serialization/DataStream.h"
#include "values/Value.h"
#include "values/ValueSet.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// The helpers return values, so they use EXPECT_EQ: the ASSERT macros work only in functions
// returning void. A failed creation or query is therefore recorded, but the test carries on with
// whatever pointer it got.
class ValueTest : public TessaryTest {
protected:
    static ComPtr<IValue> Make(const GUID& clsid = CLSID_Value) {
        ComPtr<IValue> value;
        EXPECT_EQ(CreateClassObject(clsid, &value), S_OK);
        return value;
    }
    static ComPtr<IValue> MakeInt(int32_t v, const GUID& clsid = CLSID_Value) {
        ComPtr<IValue> value = Make(clsid);
        EXPECT_EQ(value->SetValue(&ValueType_SINT32, &v, 4), S_OK);
        return value;
    }
    template <class I>
    static ComPtr<I> As(IUnknown* object) {
        ComPtr<I> face;
        EXPECT_EQ(object->QueryInterface(IidOf<I>(), face.PutVoid()), S_OK);
        return face;
    }
    // Starts from ValueType_Opaque, so a GetType that returned S_OK without writing could not pass
    // for GUID_Null.
    static GUID TypeOf(IValue* value) {
        GUID type = ValueType_Opaque;
        EXPECT_EQ(value->GetType(&type), S_OK);
        return type;
    }
    // Reads in two steps: a null buffer with size 0 asks for the byte count, then a second call
    // fills a vector of that size. Call it only on a value that has been set, because an empty one
    // answers with a negative error code instead of a count.
    static std::vector<uint8_t> BytesOf(IValue* value) {
        GUID type = TypeOf(value);
        const int32_t size = value->GetValue(&type, nullptr, 0);
        EXPECT_GE(size, 0);
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        if (size > 0) {
            EXPECT_EQ(value->GetValue(&type, bytes.data(), size), size);
        }
        return bytes;
    }
};

// Compares each id as text, so a change to a single digit shows up. The expected form is upper
// case without braces.
TEST(ValueIds, AreThePublishedValues) {
    struct Row {
        const GUID& id;
        const char* text;
    };
    const Row rows[] = {
        {IID_IValue, "389A1174-F380-4CCA-A15E-46248F36AA4E"},
        {CLSID_Value, "EB745675-051D-4863-BBAB-A0EC187CF425"},
        {CLSID_ReadOnlyValue, "8DFE7961-F0BA-4A8A-9202-A0AF7B9B0A57"},
        {ValueType_GUID, "A7667EE9-3A90-4233-B99B-8DE68A06EE5A"},
        {ValueType_SINT32, "524C24DD-BCBE-452A-8C66-8D0E0071EBDA"},
        {ValueType_SINT16, "4BAFC7DE-6DA8-4E32-8525-1DCE03A61173"},
        {ValueType_SINT8, "2A3D838F-4DFB-4F63-97A8-F9F51953A72E"},
        {ValueType_SINT64, "8DC2C7FF-0155-4523-A1DF-2E92C5B9FB5F"},
        {ValueType_FLOAT32, "7DB084EB-E4BE-4471-9AF8-B4839B3CB018"},
        {ValueType_FLOAT64, "FE562FC0-E8EF-4716-B3E2-00CC38BD9915"},
        {ValueType_Opaque, "8C09A065-8117-489B-9FA7-51F0C0C4F0A1"},
        {ValueType_CharString, "012D8865-2985-43ED-B755-5C2EDAAFC07E"},
        {ValueType_UniString, "5FC2151B-2DB0-4D7C-949E-DC849E7C6347"},
        {ValueType_Container, "93601B8D-89F7-481F-A186-87D335BC567E"},
        {ValueType_Node, "014D6174-0F9F-4D7C-B776-926AE8624FB3"},
        {ValueType_Point2D_SINT32, "80B627A5-A5B7-444A-92F3-D2D229348857"},
        {ValueType_Point2D_FLOAT32, "D7318E81-8620-4B8A-96F0-74A2D2BB8EC6"},
        {ValueType_Vector3D32f, "21586E60-7E5D-43B8-8954-719B8EABDBAE"},
        {ValueType_StatusProperty, "706833C9-7240-4226-9126-10285C97FE83"},
        {ValueType_ProfileProperty, "607A03BE-C79F-474C-89F9-0193047D1D33"},
    };
    for (const Row& row : rows) EXPECT_EQ(GuidToStdString(row.id), row.text);
}

TEST_F(ValueTest, ClassesAnswerTheirInterfacesAndNames) {
    struct Row {
        const GUID& clsid;
        const char* className;
        // True when the class also answers the memory segment and the two data stream interfaces;
        // otherwise those queries must give E_NOINTERFACE.
        bool streamFaces;
    };
    const Row rows[] = {{CLSID_Value, "Value", true}, {CLSID_ReadOnlyValue, "ReadOnlyValue", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.className);
        ComPtr<IValue> value = Make(row.clsid);
        char name[32] = {};
        // GetClassName returns the length without the terminating zero: 5 for "Value" and 13 for
        // "ReadOnlyValue".
        EXPECT_EQ(As<IClassInfo>(value.Get())->GetClassName(name, sizeof name), static_cast<int32_t>(strlen(row.className)));
        EXPECT_STREQ(name, row.className);
        GUID clsid{};
        EXPECT_EQ(As<IClassInfo>(value.Get())->GetObjectCLSID(&clsid), S_OK);
        EXPECT_EQ(clsid, row.clsid);
        for (const GUID* iid : {&IID_IObjectName, &IID_IComparable, &IID_ICloneable}) {
            ComPtr<IUnknown> face;
            EXPECT_EQ(value->QueryInterface(*iid, face.PutVoid()), S_OK);
        }
        for (const GUID* iid : {&IID_IMemorySegment32, &IID_IDataStream, &IID_ISequentialDataStream}) {
            ComPtr<IUnknown> face;
            EXPECT_EQ(value->QueryInterface(*iid, face.PutVoid()), row.streamFaces ? S_OK : E_NOINTERFACE);
        }
        ComPtr<IUnknown> lock;
        EXPECT_EQ(value->QueryInterface(IID_IObjectLock, lock.PutVoid()), E_NOINTERFACE);
    }
    ComPtr<IValue> value = Make();
    // Both stream interfaces must come back as the same pointer, so one face serves for both. The
    // temporary pointers are gone after this statement, while value keeps the object alive.
    EXPECT_EQ(static_cast<void*>(As<IDataStream>(value.Get()).Get()),
              static_cast<void*>(As<ISequentialDataStream>(value.Get()).Get()));
}

TEST(ValueRegistration, ChainListsReadOnlyValueBeforeValue) {
    int readOnlyAt = -1;
    int valueAt = -1;
    int i = 0;
    for (ClassRegistrationNode* node = GetClassChainHead(); node; node = node->next, ++i) {
        if (node->clsid == CLSID_ReadOnlyValue) readOnlyAt = i;
        if (node->clsid == CLSID_Value) valueAt = i;
    }
    // These two checks must come before the comparison: an absent ReadOnlyValue would stay at -1
    // and so count as listed before Value.
    ASSERT_GE(readOnlyAt, 0);
    ASSERT_GE(valueAt, 0);
    EXPECT_LT(readOnlyAt, valueAt);
}

// An empty value has type GUID_Null, stream size 0 and a null segment pointer. None of these
// queries may report anything, not even the E_FAIL from GetValue.
TEST_F(ValueTest, NewValueIsEmptyAndQuiet) {
    ComPtr<IValue> value = Make();
    StartCapture();
    EXPECT_EQ(TypeOf(value.Get()), GUID_Null);
    EXPECT_EQ(value->GetValue(&ValueType_SINT32, nullptr, 0), E_FAIL);
    int64_t size = -1;
    EXPECT_EQ(As<IDataStream>(value.Get())->GetSize(&size), S_OK);
    EXPECT_EQ(size, 0);
    // Starts as a non-null pointer, so the check below proves that GetSegm32 wrote null and did
    // not just leave the variable alone.
    void* data = &size;
    EXPECT_EQ(As<IMemorySegment32>(value.Get())->GetSegm32(&data, &size), S_OK);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(StopCapture(), "");
}

// The int32_t result carries two meanings: zero or more is a byte count, while the failure codes
// are negative. A null buffer with size 0 is a query that copies nothing.
TEST_F(ValueTest, GetValueAnswersByteCountOrRefuses) {
    ComPtr<IValue> value = MakeInt(0x01020304);
    int32_t out = 0;
    EXPECT_EQ(value->GetValue(&ValueType_SINT32, nullptr, 0), 4);
    EXPECT_EQ(value->GetValue(&ValueType_SINT32, &out, 4), 4);
    EXPECT_EQ(out, 0x01020304);

    // Another type is a quiet refusal; a wrong size is reported with both sizes.
    int64_t wide = 0;
    StartCapture();
    // The size 8 would be wrong for the 4-byte payload too, but the differing type is what counts
    // here, so nothing is reported. The next call has the right type, and its size mismatch is
    // reported.
    EXPECT_EQ(value->GetValue(&ValueType_SINT64, &wide, 8), E_INVALIDARG);
    EXPECT_EQ(StopCapture(), "");
    StartCapture();
    EXPECT_EQ(value->GetValue(&ValueType_SINT32, &wide, 8), E_INVALIDARG);
    EXPECT_NE(StopCapture().find("0x80070057 GetValue-size 8 dose not match data-size 4"), std::string::npos);
    // Still zero, so neither refused call wrote to the caller's buffer.
    EXPECT_EQ(wide, 0);
    StartCapture();
    // Only size 0 makes a null buffer a query; with size 4, the correct size, it is an error.
    EXPECT_EQ(value->GetValue(&ValueType_SINT32, nullptr, 4), E_POINTER);
    EXPECT_NE(StopCapture().find("0x80004003 data"), std::string::npos);
}

// Each row starts from a value holding the integer 7 and makes one SetValue call. A failure does
// not imply that the old payload survives: size -1 is refused and leaves the value empty, while
// null data with size 4 is refused and leaves 7 readable.
TEST_F(ValueTest, SetValueEdgeCases) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    struct Row {
        const char* name;
        const GUID* type;
        const void* data;
        int32_t size;
        HRESULT result;
        bool clearsPayload;  // else the earlier payload stays
        // Text that must appear in the captured output; nullptr means that nothing at all may be
        // reported.
        const char* report;
    };
    const Row rows[] = {
        {"null type clears with data", &GUID_Null, bytes, 4, E_INVALIDARG, true, "GUID_Null: data == NULL && size == 0"},
        {"null type clears", &GUID_Null, nullptr, 0, S_OK, true, nullptr},
        {"negative size clears", &ValueType_Opaque, bytes, -1, E_INVALIDARG, true, "AllocBuffer(size)"},
        {"null data keeps", &ValueType_Opaque, nullptr, 4, E_POINTER, false, "0x80004003 data"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ComPtr<IValue> value = MakeInt(7);
        StartCapture();
        EXPECT_EQ(value->SetValue(row.type, row.data, row.size), row.result);
        const std::string out = StopCapture();
        if (row.report) {
            EXPECT_NE(out.find(row.report), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
        if (row.clearsPayload) {
            EXPECT_EQ(TypeOf(value.Get()), GUID_Null);
            // A cleared value gives E_FAIL even when asked for its own type, GUID_Null. That tells
            // it apart from a set payload of size 0, which answers 0.
            EXPECT_EQ(value->GetValue(&GUID_Null, nullptr, 0), E_FAIL);
        } else {
            int32_t v = 0;
            EXPECT_EQ(value->GetValue(&ValueType_SINT32, &v, 4), 4);
            EXPECT_EQ(v, 7);
        }
    }

    // A typed payload of size 0 is set, not empty.
    ComPtr<IValue> value = Make();
    EXPECT_EQ(value->SetValue(&ValueType_Opaque, nullptr, 0), S_OK);
    EXPECT_EQ(TypeOf(value.Get()), ValueType_Opaque);
    EXPECT_EQ(value->GetValue(&ValueType_Opaque, nullptr, 0), 0);
}

// The first typed payload locks a read-only value, whatever its size: zero bytes of
// ValueType_Opaque lock it just as an int does. After that even clearing is refused, and type and
// bytes stay as they were.
TEST_F(ValueTest, ReadOnlyValueIsSetOnce) {
    const int32_t one = 1;
    struct Row {
        const char* name;
        const GUID* type;
        const void* data;
        int32_t size;
    };
    const Row firstSets[] = {{"int", &ValueType_SINT32, &one, 4}, {"size 0", &ValueType_Opaque, nullptr, 0}};
    for (const Row& row : firstSets) {
        SCOPED_TRACE(row.name);
        ComPtr<IValue> value = Make(CLSID_ReadOnlyValue);
        // Setting an empty read-only value to empty does not fill it.
        EXPECT_EQ(value->SetValue(&GUID_Null, nullptr, 0), S_OK);
        EXPECT_EQ(value->SetValue(row.type, row.data, row.size), S_OK);
        const std::vector<uint8_t> before = BytesOf(value.Get());
        StartCapture();
        // For the "int" row this repeats the very type and bytes already stored, so setting an
        // equal payload is refused as well.
        EXPECT_EQ(value->SetValue(&ValueType_SINT32, &one, 4), E_ACCESSDENIED);
        EXPECT_EQ(value->SetValue(&GUID_Null, nullptr, 0), E_ACCESSDENIED);
        EXPECT_NE(StopCapture().find("0x80070005 Value is Readonly"), std::string::npos);
        EXPECT_EQ(TypeOf(value.Get()), *row.type);
        EXPECT_EQ(BytesOf(value.Get()), before);
    }
}

// Up to 16 bytes live inside the record, and 17 is the first size that needs a separate block. A
// record counts as non-empty once it has been set, even with size 0.
TEST(ValueDataBuffer, InlineUpToSixteenBytesAndStorageReuse) {
    const SourceLocation here = TESSARY_HERE;
    uint8_t bytes[32];
    // Each byte holds its own index, so a copy from the wrong offset is visible: data taken from
    // bytes + 1 must begin with 1.
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i);
    CValueDataBuffer record;
    EXPECT_TRUE(record.IsEmpty());
    for (int32_t size : {0, 1, 8, 16}) {
        ASSERT_EQ(record.SetValue(here, &ValueType_Opaque, bytes, size), S_OK);
        EXPECT_TRUE(record.IsInline()) << size;
        EXPECT_FALSE(record.IsEmpty());
    }
    ASSERT_EQ(record.SetValue(here, &ValueType_Opaque, bytes, 17), S_OK);
    EXPECT_FALSE(record.IsInline());
    void* block = record.Data();
    // Same size, but another type and other bytes: the existing block must be reused, so the
    // address stays while the content changes.
    ASSERT_EQ(record.SetValue(here, &ValueType_GUID, bytes + 1, 17), S_OK);
    EXPECT_EQ(record.Data(), block);
    EXPECT_EQ(record.Type(), ValueType_GUID);
    EXPECT_EQ(std::memcmp(record.Data(), bytes + 1, 17), 0);

    // Setting from the record's own storage with another size is safe.
    ASSERT_EQ(record.SetValue(here, &ValueType_Opaque, record.Data(), 12), S_OK);
    // The 17-byte block shrinks to 12 inline bytes while being its own source, so the bytes must
    // be copied out before the block is released.
    EXPECT_TRUE(record.IsInline());
    EXPECT_EQ(std::memcmp(record.Data(), bytes + 1, 12), 0);
    ASSERT_EQ(record.SetValue(here, &ValueType_Opaque, bytes, 30), S_OK);
    // The source lies inside the record's own 30-byte block, from offset 2 up to 22. The result
    // must therefore start with the byte 2 and run through 21.
    ASSERT_EQ(record.SetValue(here, &ValueType_Opaque, static_cast<uint8_t*>(record.Data()) + 2, 20), S_OK);
    EXPECT_EQ(std::memcmp(record.Data(), bytes + 2, 20), 0);
    // Returns the record to 30 bytes on the heap, so that the swap below exchanges a heap payload
    // with an inline one.
    ASSERT_EQ(record.SetValue(here, &ValueType_Opaque, bytes, 30), S_OK);

    // Assign and Swap keep inline and heap storage each in its own record.
    CValueDataBuffer small;
    ASSERT_EQ(small.SetValue(here, &ValueType_SINT32, bytes, 4), S_OK);
    CValueDataBuffer copy;
    ASSERT_EQ(copy.Assign(small), S_OK);
    EXPECT_TRUE(copy.IsInline());
    // Before the swap copy holds 4 inline bytes and record holds 30 on the heap; afterwards it is
    // the other way round. Inline bytes are part of the record itself, so their content has to
    // move, not just a pointer.
    copy.Swap(record);
    EXPECT_EQ(copy.Size(), 30);
    EXPECT_FALSE(copy.IsInline());
    EXPECT_TRUE(record.IsInline());
    EXPECT_EQ(std::memcmp(record.Data(), bytes, 4), 0);

    CValueDataBuffer empty;
    // Assigning from a record that was never set does not make the target empty: it ends up set,
    // with size 0 and type GUID_Null.
    ASSERT_EQ(copy.Assign(empty), S_OK);
    EXPECT_FALSE(copy.IsEmpty());
    EXPECT_EQ(copy.Size(), 0);
    EXPECT_EQ(copy.Type(), GUID_Null);
}

// Setting a payload of the same size, here 17 bytes, writes into the same storage, so a pointer
// from GetSegm32 stays valid and shows the new bytes. The size argument of GetSegm32 may be null.
TEST_F(ValueTest, SegmentPointerFollowsTheStorageRules) {
    ComPtr<IValue> value = Make();
    ComPtr<IMemorySegment32> segment = As<IMemorySegment32>(value.Get());
    uint8_t bytes[17] = {};
    ASSERT_EQ(value->SetValue(&ValueType_Opaque, bytes, 17), S_OK);
    void* first = nullptr;
    int64_t size = 0;
    ASSERT_EQ(segment->GetSegm32(&first, &size), S_OK);
    EXPECT_EQ(size, 17);
    bytes[0] = 9;
    ASSERT_EQ(value->SetValue(&ValueType_Opaque, bytes, 17), S_OK);
    void* second = nullptr;
    ASSERT_EQ(segment->GetSegm32(&second, nullptr), S_OK);
    EXPECT_EQ(first, second);
    EXPECT_EQ(static_cast<uint8_t*>(second)[0], 9);
}

// Floating-point types compare as numbers and opaque payloads byte by byte. Between opaque
// payloads of different size, the shorter one comes first. Differing types are ordered by the
// bytes of their ids.
TEST_F(ValueTest, CompareOrdersByTypeSizeAndPayload) {
    auto make = [](const GUID& type, const void* data, int32_t size) {
        ComPtr<IValue> value = Make();
        EXPECT_EQ(value->SetValue(&type, data, size), S_OK);
        return value;
    };
    const double zero = 0.0;
    // Equal to +0.0 as a number but different in its sign bit, so a plain byte comparison would
    // wrongly find a difference.
    const double negZero = -0.0;
    // NaN is neither smaller nor greater than any number, and Compare answers 0 for it from both
    // sides. A result of 0 thus does not prove equal payloads.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double one = 1.0;
    const float fTwo = 2.0f;
    const float fOne = 1.0f;
    // The first byte decides, 0x01 against 0x80. Signed bytes would reverse the order, since 0x80
    // would be -128, and so would reading the eight bytes as an unsigned little-endian integer,
    // because lo ends in 0xFF.
    const uint8_t lo[8] = {0x01, 0, 0, 0, 0, 0, 0, 0xFF};
    const uint8_t hi[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};
    const int32_t i32 = 5;
    const int64_t i64 = 5;
    struct Row {
        const char* name;
        ComPtr<IValue> a;
        ComPtr<IValue> b;
        int32_t result;
    };
    const Row rows[] = {
        {"+0 vs -0", make(ValueType_FLOAT64, &zero, 8), make(ValueType_FLOAT64, &negZero, 8), 0},
        {"NaN vs 1", make(ValueType_FLOAT64, &nan, 8), make(ValueType_FLOAT64, &one, 8), 0},
        {"1 vs NaN", make(ValueType_FLOAT64, &one, 8), make(ValueType_FLOAT64, &nan, 8), 0},
        {"float 2 vs 1", make(ValueType_FLOAT32, &fTwo, 4), make(ValueType_FLOAT32, &fOne, 4), 1},
        {"double 0 vs 1", make(ValueType_FLOAT64, &zero, 8), make(ValueType_FLOAT64, &one, 8), -1},
        {"4 bytes vs 8 bytes", make(ValueType_Opaque, &i32, 4), make(ValueType_Opaque, &i64, 8), -1},
        {"bytes unsigned in order", make(ValueType_Opaque, lo, 8), make(ValueType_Opaque, hi, 8), -1},
        // SINT32 {524C24DD...} begins with byte DD, SINT64 {8DC2C7FF...} with FF.
        {"type bytes decide", make(ValueType_SINT32, &i32, 4), make(ValueType_SINT64, &i64, 8), -1},
        {"type bytes decide back", make(ValueType_SINT64, &i64, 8), make(ValueType_SINT32, &i32, 4), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts at 99, which is no valid outcome, so a Compare that returned S_OK without writing
        // the result would be caught.
        int32_t result = 99;
        EXPECT_EQ(As<IComparable>(row.a.Get())->Compare(row.b.Get(), &result), S_OK);
        EXPECT_EQ(result, row.result);
    }

    ComPtr<IValue> value = make(ValueType_SINT32, &i32, 4);
    int32_t result = 99;
    EXPECT_EQ(As<IComparable>(value.Get())->Compare(value.Get(), &result), S_OK);
    EXPECT_EQ(result, 0);
    StartCapture();
    EXPECT_EQ(As<IComparable>(value.Get())->Compare(nullptr, &result), E_POINTER);
    EXPECT_EQ(As<IComparable>(value.Get())->Compare(value.Get(), nullptr), E_POINTER);
    const std::string out = StopCapture();
    EXPECT_NE(out.find("0x80004003 pv:"), std::string::npos);
    EXPECT_NE(out.find("0x80004003 result:"), std::string::npos);
}

// Two threads compare the same pair in opposite order. If each comparison locked its own object
// first and then the other, the threads could block each other for good; the test would then hang
// in join and not report a failure.
TEST_F(ValueTest, CrosswiseComparesFromTwoThreadsComplete) {
    const int32_t a = 1;
    const int32_t b = 2;
    ComPtr<IValue> first = MakeInt(a);
    ComPtr<IValue> second = MakeInt(b);
    // Atomic because both threads add to it. It counts failed calls as well as wrong results.
    std::atomic<int> wrong{0};
    auto run = [&](IValue* x, IValue* y, int32_t expected) {
        ComPtr<IComparable> c = As<IComparable>(x);
        for (int i = 0; i < 2000; ++i) {
            int32_t r = 0;
            if (c->Compare(y, &r) != S_OK || r != expected) ++wrong;
        }
    };
    std::thread t1(run, first.Get(), second.Get(), -1);
    std::thread t2(run, second.Get(), first.Get(), 1);
    t1.join();
    t2.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A clone has the class and payload of its source, but an empty name. A clone of a set read-only
// value already counts as set, so it refuses SetValue; a clone of a plain value accepts 43 while
// the source keeps 42.
TEST_F(ValueTest, CloneCopiesPayloadNotName) {
    for (const GUID* clsid : {&CLSID_Value, &CLSID_ReadOnlyValue}) {
        ComPtr<IValue> value = MakeInt(42, *clsid);
        ASSERT_EQ(As<IObjectName>(value.Get())->SetObjectName("A"), S_OK);
        ComPtr<IValue> clone;
        ASSERT_EQ(As<ICloneable>(value.Get())->Clone(IID_IValue, clone.PutVoid()), S_OK);
        EXPECT_NE(clone.Get(), value.Get());
        int32_t result = 99;
        EXPECT_EQ(As<IComparable>(clone.Get())->Compare(value.Get(), &result), S_OK);
        EXPECT_EQ(result, 0);
        char name[8] = {'x'};
        EXPECT_EQ(As<IObjectName>(clone.Get())->GetObjectName(name, sizeof name), 0);
        GUID clsidOfClone{};
        EXPECT_EQ(As<IClassInfo>(clone.Get())->GetObjectCLSID(&clsidOfClone), S_OK);
        EXPECT_EQ(clsidOfClone, *clsid);
        const int32_t other = 43;
        const HRESULT expected = *clsid == CLSID_ReadOnlyValue ? E_ACCESSDENIED : S_OK;
        // The capture keeps the read-only refusal's report out of the test output; its text is not
        // checked here.
        StartCapture();
        EXPECT_EQ(clone->SetValue(&ValueType_SINT32, &other, 4), expected);
        StopCapture();
        int32_t v = 0;
        EXPECT_EQ(value->GetValue(&ValueType_SINT32, &v, 4), 4);
        EXPECT_EQ(v, 42);
    }
    ComPtr<IValue> value = Make();
    StartCapture();
    EXPECT_EQ(As<ICloneable>(value.Get())->Clone(IID_IValue, nullptr), E_POINTER);
    EXPECT_NE(StopCapture().find("0x80004003 ppv"), std::string::npos);
    ComPtr<IUnknown> none;
    // Neither class offers IObjectLock, so the clone cannot be handed out under that interface and
    // the call fails.
    EXPECT_EQ(As<ICloneable>(value.Get())->Clone(IID_IObjectLock, none.PutVoid()), E_NOINTERFACE);
}

// The stream interface has no working position: sequential reading, writing and seeking answer
// E_NOTIMPL. Bytes are reached through CopyTo, CopyFrom, SetSize and GetSize, which take explicit
// offsets, counts or sizes.
TEST_F(ValueTest, DataStreamFaceGivesByteAccess) {
    ComPtr<IValue> value = Make();
    ComPtr<IDataStream> stream = As<IDataStream>(value.Get());
    uint8_t buffer[16] = {};
    int64_t pos = 0;
    int32_t flags = 0;
    struct Refusal {
        const char* name;
        HRESULT result;
    };
    StartCapture();
    // The calls run while this array is being initialised, so it has to stand between StartCapture
    // and StopCapture. Each report must name its method, as in "0x80004001 Read:".
    const Refusal refusals[] = {
        {"Read", stream->Read(buffer, 1, nullptr)},
        {"Write", stream->Write(buffer, 1, nullptr)},
        {"SetPosition", stream->SetPosition(0)},
        {"GetPosition", stream->GetPosition(&pos)},
        {"GetAccessFlags", stream->GetAccessFlags(&flags)},
    };
    const std::string out = StopCapture();
    for (const Refusal& r : refusals) {
        EXPECT_EQ(r.result, E_NOTIMPL) << r.name;
        EXPECT_NE(out.find(std::string("0x80004001 ") + r.name + ":"), std::string::npos) << r.name;
    }

    // CopyTo on an empty value and at index == size refuses, even for count 0.
    StartCapture();
    EXPECT_EQ(stream->CopyTo(buffer, 0, 0), E_INVALIDARG);
    EXPECT_NE(StopCapture().find("startIndex, size"), std::string::npos);

    const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(value->SetValue(&ValueType_Opaque, ten, 10), S_OK);
    StartCapture();
    // The start index must be below the size, and index plus count must not pass it. With 10
    // bytes, index 10 is refused even for count 0, and 5 + 6 = 11 is too many, while 9 + 1 = 10
    // just fits.
    EXPECT_EQ(stream->CopyTo(buffer, 10, 0), E_INVALIDARG);
    EXPECT_EQ(stream->CopyTo(buffer, 5, 6), E_INVALIDARG);
    EXPECT_EQ(stream->CopyTo(buffer, 0, -1), E_INVALIDARG);
    EXPECT_EQ(stream->CopyTo(nullptr, 0, 1), E_POINTER);
    StopCapture();
    EXPECT_EQ(stream->CopyTo(buffer, 9, 1), S_OK);
    EXPECT_EQ(buffer[0], 9);

    // CopyFrom makes the payload exactly the copied bytes; the type stays.
    EXPECT_EQ(stream->CopyFrom(ten + 4, 0, 3, false), S_OK);
    EXPECT_EQ(TypeOf(value.Get()), ValueType_Opaque);
    // The payload shrinks from ten bytes to the three copied ones; nothing of the old tail
    // remains.
    EXPECT_EQ(BytesOf(value.Get()), (std::vector<uint8_t>{4, 5, 6}));
    StartCapture();
    EXPECT_EQ(stream->CopyFrom(ten, 1, 3, true), E_INVALIDARG);
    // 0x80000000 is one more than the largest int32_t, the type in which payload sizes are given.
    EXPECT_EQ(stream->CopyFrom(ten, 0, 0x80000000ll, true), E_INVALIDARG);
    EXPECT_EQ(stream->CopyFrom(nullptr, 0, 1, true), E_POINTER);
    StopCapture();

    // SetSize: the same size keeps the bytes, another size keeps the type; too large refuses.
    int32_t four = 0x11223344;
    ASSERT_EQ(value->SetValue(&ValueType_SINT32, &four, 4), S_OK);
    EXPECT_EQ(stream->SetSize(4), S_OK);
    // The expected bytes are the integer in little-endian order, lowest byte first, so this check
    // assumes such a machine.
    EXPECT_EQ(BytesOf(value.Get()), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    StartCapture();
    EXPECT_EQ(stream->SetSize(0x80000000ll), E_INVALIDARG);
    EXPECT_EQ(stream->SetSize(-1), E_INVALIDARG);
    EXPECT_NE(StopCapture().find("size too large"), std::string::npos);
    // Both refused sizes left the four-byte payload in place.
    EXPECT_EQ(value->GetValue(&ValueType_SINT32, nullptr, 0), 4);
    EXPECT_EQ(stream->SetSize(20), S_OK);
    // The type does not restrict the size: the value stays ValueType_SINT32 although it now holds
    // 20 bytes. The content after such a resize is not checked.
    EXPECT_EQ(TypeOf(value.Get()), ValueType_SINT32);
    int64_t size = 0;
    EXPECT_EQ(stream->GetSize(&size), S_OK);
    EXPECT_EQ(size, 20);
}

// A value whose reads can be made to fail after the size query.
class CFlakyValue final : public TObject<IValue> {
public:
    GUID type = ValueType_Opaque;
    // Twenty bytes exceed the 16 that a record stores inline, so reading this source needs heap
    // storage.
    std::vector<uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    // When true, the size query still succeeds and only the copying call fails, so the error
    // reaches the caller after it has learned the size.
    bool failRead = false;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IValue)});
    }
    // The order of the checks matters: the null-buffer query is answered before failRead is looked
    // at. The copy uses the size passed in, so callers must pass the one they got from the query.
    int32_t GetValue(const GUID* t, void* buffer, int32_t size) override {
        if (*t != type) return E_INVALIDARG;
        if (!buffer) return static_cast<int32_t>(bytes.size());
        if (failRead) return E_ABORT;
        std::memcpy(buffer, bytes.data(), static_cast<size_t>(size));
        return size;
    }
    // Tests change the payload and the switch through the public fields, so no setter is needed.
    HRESULT SetValue(const GUID*, const void*, int32_t) override { return E_NOTIMPL; }
    HRESULT GetType(GUID* t) override {
        *t = type;
        return S_OK;
    }
};

// ReadFrom may replace the record only once the source has delivered all its bytes. After the
// failed read the record still holds the integer 7 with its type and size; the same read without
// the failure then replaces all three.
TEST_F(ValueTest, ReadFromCommitsOnlyAWholeRead) {
    const SourceLocation here = TESSARY_HERE;
    // Held by its concrete class and not as IValue, so that the test can reach failRead and bytes.
    ComPtr<CFlakyValue> source(new CFlakyValue());
    const int32_t seven = 7;
    CValueDataBuffer record;
    ASSERT_EQ(record.SetValue(here, &ValueType_SINT32, &seven, 4), S_OK);

    source->failRead = true;
    StartCapture();
    EXPECT_EQ(record.ReadFrom(source.Get()), E_ABORT);
    EXPECT_NE(StopCapture().find("GetValue"), std::string::npos);
    EXPECT_EQ(record.Type(), ValueType_SINT32);
    ASSERT_EQ(record.Size(), 4);
    EXPECT_EQ(std::memcmp(record.Data(), &seven, 4), 0);

    source->failRead = false;
    EXPECT_EQ(record.ReadFrom(source.Get()), S_OK);
    EXPECT_EQ(record.Type(), ValueType_Opaque);
    ASSERT_EQ(record.Size(), 20);
    EXPECT_EQ(std::memcmp(record.Data(), source->bytes.data(), 20), 0);

    // A source of type GUID_Null leaves zero-size storage of type GUID_Null.
    ComPtr<IValue> empty = Make();
    // A direct GetValue on an empty value gives E_FAIL, yet ReadFrom succeeds, so this source has
    // to be recognised by its type GUID_Null.
    EXPECT_EQ(record.ReadFrom(empty.Get()), S_OK);
    EXPECT_FALSE(record.IsEmpty());
    EXPECT_EQ(record.Size(), 0);
    EXPECT_EQ(record.Type(), GUID_Null);

    StartCapture();
    EXPECT_EQ(record.ReadFrom(static_cast<IValue*>(nullptr)), E_POINTER);
    StopCapture();
}

// Sends one payload from a record into a value set, from there into a second record, and on into a
// value object, checking that the type goes with it.
TEST_F(ValueTest, ReadFromAndWriteToAValueSet) {
    const SourceLocation here = TESSARY_HERE;
    ComPtr<IValueSet> set;
    ASSERT_EQ(CreateValueSet(set.Put()), S_OK);
    const GUID key = MakeGuid("00000001-0000-0000-0000-000000000000");
    const GUID missing = MakeGuid("00000002-0000-0000-0000-000000000000");
    const int64_t v = 0x0102030405060708;
    CValueDataBuffer record;
    ASSERT_EQ(record.SetValue(here, &ValueType_SINT64, &v, 8), S_OK);
    ASSERT_EQ(record.WriteTo(set.Get(), &key), S_OK);

    CValueDataBuffer read;
    ASSERT_EQ(read.ReadFrom(set.Get(), &key), S_OK);
    EXPECT_EQ(read.Type(), ValueType_SINT64);
    EXPECT_EQ(std::memcmp(read.Data(), &v, 8), 0);
    StartCapture();
    // The lookup of the type already fails for a missing key, and the record keeps what it read
    // before.
    EXPECT_EQ(read.ReadFrom(set.Get(), &missing), E_NOT_FOUND);
    EXPECT_NE(StopCapture().find("GetDataType"), std::string::npos);
    EXPECT_EQ(read.Type(), ValueType_SINT64);

    ComPtr<IValue> target = Make();
    EXPECT_EQ(read.WriteTo(target.Get()), S_OK);
    EXPECT_EQ(TypeOf(target.Get()), ValueType_SINT64);
    EXPECT_EQ(read.WriteTo(static_cast<IValue*>(nullptr)), E_POINTER);
}

// A value's payload is copied as one consistent snapshot while another thread replaces it
// with payloads of other sizes (run under ThreadSanitizer too).
TEST_F(ValueTest, SnapshotIsConsistentUnderConcurrentSets) {
    ComPtr<IValue> value = Make();
    auto fill = [](int32_t size, uint8_t mark) { return std::vector<uint8_t>(static_cast<size_t>(size), mark); };
    // The two payloads differ in size, fill byte and type, so a torn copy is noticed, such as 40
    // bytes of 0x11 or a small payload under the large one's type. Their sizes, 8 and 40, lie on
    // either side of a record's 16-byte inline limit.
    const std::vector<uint8_t> small = fill(8, 0x11);
    const std::vector<uint8_t> large = fill(40, 0x22);
    // Must happen before the writer starts: a snapshot of a still empty value would have size 0
    // and be counted as bad.
    ASSERT_EQ(value->SetValue(&ValueType_Opaque, small.data(), 8), S_OK);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            const bool big = i % 2 != 0;
            const std::vector<uint8_t>& bytes = big ? large : small;
            value->SetValue(big ? &ValueType_Point2D_SINT32 : &ValueType_Opaque, bytes.data(),
                            static_cast<int32_t>(bytes.size()));
        }
    });
    int bad = 0;
    for (int i = 0; i < 3000; ++i) {
        CValueDataBuffer copy;
        ASSERT_EQ(SnapshotValue(value.Get(), &copy), S_OK);
        // The copied type decides which payload is expected; size and bytes must then match it.
        const bool big = copy.Type() == ValueType_Point2D_SINT32;
        const std::vector<uint8_t>& expected = big ? large : small;
        // The size is checked first, so memcmp runs only when both buffers have the same length.
        if (copy.Size() != static_cast<int32_t>(expected.size()) ||
            std::memcmp(copy.Data(), expected.data(), expected.size()) != 0)
            ++bad;
    }
    // Must be set before join, since the writer loops until it sees the flag.
    stop = true;
    writer.join();
    EXPECT_EQ(bad, 0);

    // Other implementations are read through GetType and GetValue.
    ComPtr<CFlakyValue> flaky(new CFlakyValue());
    CValueDataBuffer copy;
    ASSERT_EQ(SnapshotValue(static_cast<IValue*>(flaky.Get()), &copy), S_OK);
    EXPECT_EQ(copy.Size(), 20);
    flaky->failRead = true;
    EXPECT_EQ(SnapshotValue(static_cast<IValue*>(flaky.Get()), &copy), E_ABORT);
    // The failed snapshot leaves the earlier 20-byte copy in the record.
    EXPECT_EQ(copy.Size(), 20);
    EXPECT_EQ(SnapshotValue(nullptr, &copy), E_POINTER);
}

}  // namespace
