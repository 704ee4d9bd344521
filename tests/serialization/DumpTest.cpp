// Diagnostic dumps of values, value sets and collections.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SerializationSupport.h"
#include "runtime/Dump.h"
#include "values/NodeList.h"
#include "values/TypedAccessors.h"
#include "values/WellKnownGuids.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// Adds nothing to the base fixture, whose capture helpers do most of the work here: a test starts
// a capture, calls one dump function and compares the text it printed. The formatting functions
// that return text or fill a buffer are checked without a capture.
class DumpTest : public SerializationTest {};

// Copies the object's memory in host byte order, so T has to be trivially copyable. Taking a
// reference keeps arrays from decaying to pointers: for float[2] sizeof gives 8, the size of the
// whole array.
template <class T>
std::vector<uint8_t> Raw(const T& v) {
    std::vector<uint8_t> bytes(sizeof v);
    std::memcpy(bytes.data(), &v, sizeof v);
    return bytes;
}

TEST_F(DumpTest, FormatsPayloadsByType) {
    // Used twice below: as a valid 2D point, and as a 3D vector that is too short, having 8 bytes
    // where three floats need 12.
    const float point[2] = {1.5f, -2.0f};
    const int32_t ipoint[2] = {3, -4};
    const float vector[3] = {1, 2, 3};
    // The table copies 8 bytes of this string, which is two characters of 4 bytes each on a
    // platform with a 4-byte wchar_t. The terminator is left out, so the formatter must go by the
    // length it is given.
    const std::wstring wide = L"xy";
    struct Case {
        GUID type;
        std::vector<uint8_t> bytes;
        const char* text;
    };
    // A payload of the wrong size is not an error but yields a text between asterisks that names
    // the type and the actual size. Floats print with 6 decimals and doubles with 9, and an opaque
    // payload shows its type id and byte count instead of its content.
    const Case cases[] = {
        {ValueType_SINT32, Raw(int32_t{42}), "42"},
        {ValueType_SINT32, {1, 2, 3}, "* SINT32 wrong size 3 *"},
        {ValueType_SINT16, Raw(int16_t{-2}), "-2"},
        {ValueType_SINT16, {1}, "* SINT16 wrong size 1 *"},
        {ValueType_SINT8, {0xFF}, "-1"},
        {ValueType_SINT64, Raw(int64_t{-5000000000LL}), "-5000000000"},
        {ValueType_FLOAT32, Raw(1.5f), "1.500000"},
        {ValueType_FLOAT64, Raw(0.25), "0.250000000"},
        {ValueType_FLOAT64, Raw(0.25f), "* FLOAT64 wrong size 4 *"},
        {ValueType_GUID, Raw(kIdValue), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"},
        {ValueType_GUID, {1}, "* GUID wrong size 1 *"},
        {ValueType_CharString, {'a', 'b', 'c'}, "\"abc\""},
        {ValueType_UniString, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(wide.data()),
                                                   reinterpret_cast<const uint8_t*>(wide.data()) + 8),
         "\"xy\""},
        {ValueType_Point2D_FLOAT32, Raw(point), "x:1.500000 y:-2.000000"},
        {ValueType_Point2D_SINT32, Raw(ipoint), "x:3 y:-4"},
        {ValueType_Vector3D32f, Raw(vector), "x:1.000000 y:2.000000 z:3.000000"},
        {ValueType_Vector3D32f, Raw(point), "* Vector3D32f wrong size 8 *"},
        {ValueType_StatusProperty, Raw(ValueStatusParam_Enabled), "ValueStatusParam_Enabled"},
        {ValueType_ProfileProperty, Raw(kIdValue), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"},
        {ValueType_Opaque, {1, 2, 3, 4, 5}, "8C09A065-8117-489B-9FA7-51F0C0C4F0A1 5 bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatValueDataString(c.type, c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.text);
    }
    // The length of 4 is right for this type, so only the null pointer can cause the message. The
    // next call does the reverse, with a valid pointer and a negative length.
    EXPECT_EQ(FormatValueDataString(ValueType_SINT32, nullptr, 4), "*** NULL pointer ***");
    EXPECT_EQ(FormatValueDataString(ValueType_Opaque, "x", -1), "*** dataLength < 0 ***");

    // Filled without a terminator so that any write shows. A size of 0 must leave all four
    // characters alone, which is why they are compared with an explicit length.
    char out[4] = {'k', 'e', 'p', 't'};
    const int32_t v = 12345;
    EXPECT_EQ(FormatValueData(out, 0, ValueType_SINT32, &v, 4), S_OK);
    EXPECT_EQ(std::string(out, 4), "kept");
    // Truncation still counts as success: 12345 needs 6 bytes with its terminator, so a buffer of
    // 4 receives 123 and the terminator.
    EXPECT_EQ(FormatValueData(out, 4, ValueType_SINT32, &v, 4), S_OK);
    EXPECT_STREQ(out, "123");
}

TEST_F(DumpTest, FormatsValuesAndKeys) {
    ComPtr<IValueSet> set = NewSet();
    ASSERT_EQ(SetValueSINT32(set.Get(), &kKeyCount, 7), S_OK);
    char out[64];
    EXPECT_EQ(FormatValueOfKey(out, sizeof out, set.Get(), kKeyCount), S_OK);
    EXPECT_STREQ(out, "7");
    // A missing key and, below, a null set both return S_OK and put the reason in the buffer, so
    // the result code alone does not tell whether a value was found.
    EXPECT_EQ(FormatValueOfKey(out, sizeof out, set.Get(), kKeyId), S_OK);
    EXPECT_STREQ(out, "*** unknown key ***");
    EXPECT_EQ(FormatValueOfKey(out, sizeof out, nullptr, kKeyId), S_OK);
    EXPECT_STREQ(out, "*** NULL pointer ***");
}

TEST_F(DumpTest, ValueSets) {
    ComPtr<IValueSet> empty = NewSet();
    StartCapture();
    EXPECT_EQ(DebugOutputValueSet(empty.Get(), "Settings", 1), S_OK);
    // Each level indents by two spaces. At level 1 the title gets two and the content, one level
    // deeper, gets four.
    EXPECT_EQ(StopCapture(), "  Settings\n    <Empty ValueSet>\n");

    ComPtr<IValueSet> tree = MakeNestedTree();
    ComPtr<IValueSet> named = NewSet();
    // The name stored inside the child appears on its container line. This set replaces the child
    // that the tree was built with.
    ASSERT_EQ(SetValueUniString(named.Get(), &ValueKey_Name, L"inner"), S_OK);
    ASSERT_EQ(tree->SetValueGUID(&kKeyChild, named.Get()), S_OK);
    // A well-known key is printed by its symbolic name, while the test's own keys appear as plain
    // GUIDs.
    ASSERT_EQ(SetValueSINT32(tree.Get(), &ValueKey_Priority, 3), S_OK);
    StartCapture();
    EXPECT_EQ(DebugOutputValueSet(tree.Get(), "Tree", 0), S_OK);
    const std::string text = StopCapture();
    // The lines are searched for one by one, so the test does not depend on the order in which the
    // set lists its entries.
    EXPECT_NE(text.find("Tree\n"), std::string::npos);
    EXPECT_NE(text.find("  10000000-0000-0000-0000-000000000001 -> 42\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  30000000-0000-0000-0000-000000000003 -> \"Orvane\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Container: 40000000-0000-0000-0000-000000000004 \"inner\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  ValueKey_Priority -> 3\n"), std::string::npos) << text;
}

TEST_F(DumpTest, ObjectsAndCollections) {
    ComPtr<IList> list;
    ASSERT_EQ(CreateClassObject(CLSID_NodeList, &list), S_OK);
    ComPtr<IValue> listValue;
    ASSERT_EQ(list->QueryInterface(IID_IValue, listValue.PutVoid()), S_OK);
    StartCapture();
    // The list is still empty and has no name, so its container line ends in an empty pair of
    // quotes. Elements are added only further down.
    EXPECT_EQ(DebugOutputValue(listValue.Get(), "L", 0), S_OK);
    EXPECT_EQ(StopCapture(), "Container: L \"\"\n");

    ComPtr<IMemoryStream> stream = StreamOf({1, 2, 3});
    ComPtr<IValue> opaque;
    ASSERT_EQ(stream->QueryInterface(IID_IValue, opaque.PutVoid()), S_OK);
    StartCapture();
    EXPECT_EQ(DebugOutputValue(opaque.Get(), "S", 2), S_OK);
    EXPECT_EQ(StopCapture(), "    Opaque: S 3 bytes\n");

    ComPtr<IValueSet> set = NewSet();
    StartCapture();
    // The last argument asks for the plain form, which describes the object in one line and does
    // not go into its content.
    EXPECT_EQ(DebugOutputObject(set.Get(), "plain", 0, true), S_OK);
    std::string text = StopCapture();
    EXPECT_NE(text.find(" ValueSet "), std::string::npos) << text;
    EXPECT_EQ(text.find("<Empty ValueSet>"), std::string::npos) << "plain prints one description line";

    ASSERT_EQ(AddValueUniString(list.Get(), L"a"), S_OK);
    ASSERT_EQ(list->Add(set.Get()), S_OK);
    StartCapture();
    EXPECT_EQ(DebugOutputUnknown(list.Get(), "Items", 0), S_OK);
    text = StopCapture();
    // Elements are printed one level below the title. The empty set has no title line of its own,
    // so its placeholder appears one level deeper still, with four spaces.
    EXPECT_NE(text.find("Items\n  \"a\"\n    <Empty ValueSet>\n"), std::string::npos) << text;
    StartCapture();
    // The same list again, but this function describes each element by its kind and does not show
    // what it holds.
    EXPECT_EQ(DebugOutputCollection(list.Get(), "Items", 0), S_OK);
    text = StopCapture();
    EXPECT_NE(text.find(" Value "), std::string::npos) << text;
    EXPECT_NE(text.find(" ValueSet "), std::string::npos) << text;
}

// A null value, set or object is reported in the output and still returns S_OK, while the
// functions that walk elements return E_POINTER along with their message. The last case passes a
// real object that cannot be enumerated and expects E_NOINTERFACE.
TEST_F(DumpTest, NullAndUnsuitableArguments) {
    struct Case {
        std::function<HRESULT()> call;
        HRESULT result;
        const char* text;
    };
    ComPtr<IValue> value;
    ASSERT_EQ(CreateValue(value.Put()), S_OK);
    const Case cases[] = {
        {[] { return DebugOutputValue(nullptr, "t", 0); }, S_OK, "*** value==NULL ***\n"},
        {[] { return DebugOutputValueSet(nullptr, "t", 0); }, S_OK, "*** valueSet==NULL ***\n"},
        {[] { return DebugOutputObject(nullptr, "t", 0, false); }, S_OK, "*** NULL ***\n"},
        {[] { return DebugOutputEnumerator(nullptr, "t", 0); }, E_POINTER, "*** enumerator==NULL ***\n"},
        {[] { return DebugOutputEnumerable(nullptr, "t", 0); }, E_POINTER, "*** enumerable==NULL ***\n"},
        {[] { return DebugOutputUnknown(nullptr, "t", 0); }, E_POINTER, "*** unk==NULL ***\n"},
        {[] { return DebugOutputCollection(nullptr, "t", 0); }, E_POINTER, "*** collection==NULL ***\n"},
        {[&] { return DebugOutputUnknown(value.Get(), "t", 0); }, E_NOINTERFACE, "*** 'unk' is not a enumerator ***\n"},
    };
    for (const Case& c : cases) {
        // Capturing anew for each case allows an exact comparison, so extra output would fail the
        // test as well.
        StartCapture();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(StopCapture(), c.text);
    }
}

}  // namespace
