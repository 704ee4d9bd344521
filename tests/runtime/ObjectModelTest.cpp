/*
 * Pins down the observable contract of the object model and its helpers: interface identity,
 * reference counts, name buffers, status texts, object descriptions, string conversion and the
 * global lock. Tests that need a live object create a widget by class id, then reach its other
 * interfaces through queries on that same object. The remaining tests call free functions or the
 * lock directly. Output buffers are often filled with a marker first, so that a write, or the lack
 * of one, can be seen.
 */
#include <cstring>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "TestClasses.h"
#include "runtime/GlobalLock.h"
#include "runtime/StringConvert.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

class ObjectModelTest : public TessaryTest {
protected:
    // Uses EXPECT_EQ because ASSERT_EQ returns without a value and cannot compile in a function
    // that returns a pointer. A failed creation is therefore recorded here, but the calling test
    // carries on.
    ComPtr<ITestWidget> MakeWidget() {
        ComPtr<ITestWidget> w;
        EXPECT_EQ(CreateClassObject(CLSID_TestWidget, &w), S_OK);
        return w;
    }
};

TEST(InterfaceIds, AreThePublishedValues) {
    const uint8_t unknownBytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x46};
    EXPECT_EQ(std::memcmp(&IID_IUnknown, unknownBytes, 16), 0);
    struct {
        const GUID& id;
        const char* text;
    } table[] = {
        {IID_IObjectName, "27A9CF91-40E4-47FB-98A4-5FBB8BDF76B0"},
        {IID_IClassInfo, "39EDF038-7BDB-4A36-8850-5B314B7513C7"},
        {IID_IDisposable, "2146D096-446C-422F-B100-90625B6A8727"},
        {IID_IObjectLock, "65C8DFB0-E5F7-47F2-BF84-7A8CCE9DFCEA"},
        {IID_ICloneable, "4D6ECFF8-DE40-4957-8E96-1D0B0C057C0E"},
        {IID_IComparable, "4EB7A24D-6576-4D22-965B-E44DBEEAB1EC"},
        {IID_IObjectProvider, "E4D07E3F-88D6-4E36-85C4-48F70E84007C"},
    };
    // The text form is uppercase, hyphenated and without braces, 36 characters long.
    for (const auto& row : table) EXPECT_EQ(GuidToStdString(row.id), row.text);
    // Stored layout: Data1 little-endian first.
    const auto* b = reinterpret_cast<const uint8_t*>(&IID_IObjectName);
    // Data1 is 27A9CF91, so memory holds 91 CF A9 27. Byte 8 starts the last eight bytes, which
    // are stored in the order the text shows them, hence 98.
    EXPECT_EQ(b[0], 0x91);
    EXPECT_EQ(b[3], 0x27);
    EXPECT_EQ(b[8], 0x98);
}

TEST_F(ObjectModelTest, QueryInterfaceFollowsTheSharedRule) {
    ComPtr<ITestWidget> w = MakeWidget();
    ComPtr<IObjectName> name;
    ComPtr<IClassInfo> info;
    ASSERT_EQ(w.As(&name), S_OK);
    ASSERT_EQ(w.As(&info), S_OK);

    // IID_IUnknown from every part gives one identity.
    ComPtr<IUnknown> a, b, c;
    // Identity is compared through IUnknown because each interface of one object may have its own
    // address. Callers can tell whether two pointers mean the same object only if this query gives
    // one answer from everywhere.
    ASSERT_EQ(w->QueryInterface(IID_IUnknown, a.PutVoid()), S_OK);
    ASSERT_EQ(name->QueryInterface(IID_IUnknown, b.PutVoid()), S_OK);
    ASSERT_EQ(info->QueryInterface(IID_IUnknown, c.PutVoid()), S_OK);
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(b.Get(), c.Get());

    EXPECT_EQ(w->QueryInterface(IID_IObjectName, nullptr), E_POINTER);
    // A marker that is never dereferenced. It shows that a refused query leaves the caller's
    // pointer alone instead of nulling it.
    void* untouched = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(w->QueryInterface(IID_IDisposable, &untouched), E_NOINTERFACE);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
}

TEST_F(ObjectModelTest, ReferenceCountingDestroysOnLastRelease) {
    // The counter is global and other tests destroy widgets too, so only the difference from this
    // starting value means anything.
    const int destroyedBefore = gTestWidgetDestroyed.load();
    // Raw pointers keep each count change explicit. Creation gives 1, AddRef 2 and the query 3;
    // the three releases then return 2, 1 and 0. Releasing through the name interface lowers the
    // same count.
    ITestWidget* raw = nullptr;
    ASSERT_EQ(CreateClassObject(CLSID_TestWidget, IID_ITestWidget, reinterpret_cast<void**>(&raw)), S_OK);
    EXPECT_EQ(raw->AddRef(), 2);
    IObjectName* name = nullptr;
    ASSERT_EQ(raw->QueryInterface(IID_IObjectName, reinterpret_cast<void**>(&name)), S_OK);
    EXPECT_EQ(name->Release(), 2);
    EXPECT_EQ(raw->Release(), 1);
    EXPECT_EQ(gTestWidgetDestroyed.load(), destroyedBefore);
    EXPECT_EQ(raw->Release(), 0);
    EXPECT_EQ(gTestWidgetDestroyed.load(), destroyedBefore + 1);
}

TEST_F(ObjectModelTest, InnerUnknownAnswersOnlyIUnknown) {
    ComPtr<ITestWidget> w = MakeWidget();
    ComPtr<IUnknown> identity;
    ASSERT_EQ(w->QueryInterface(IID_IUnknown, identity.PutVoid()), S_OK);
    // The downcast relies on the identity pointer being the CObjectRoot part of the object, so it
    // must come from the IID_IUnknown query and not from another interface.
    IUnknown* inner = static_cast<CObjectRoot*>(identity.Get())->GetInnerUnknown();
    void* out = reinterpret_cast<void*>(0x1234);
    // Unlike the widget's own QueryInterface, the inner one overwrites the output with null when
    // it refuses.
    EXPECT_EQ(inner->QueryInterface(IID_IObjectName, &out), static_cast<HRESULT>(0x80000004));
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(inner->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, inner);
    inner->Release();  // the inner Release never destroys
}

TEST_F(ObjectModelTest, NameBuffersFollowTheExactSizeRules) {
    ComPtr<ITestWidget> w = MakeWidget();
    ComPtr<IClassInfo> info;
    ASSERT_EQ(w.As(&info), S_OK);
    char buf[16];
    EXPECT_EQ(info->GetClassName(nullptr, 0), 10);
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(info->GetClassName(buf, 10), 10);  // exactly the length: no terminating zero
    // The explicit length is needed because the buffer has no terminator. The eleventh character,
    // still x, proves that nothing was written past the name.
    EXPECT_EQ(std::string(buf, 11), "TestWidgetx");
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(info->GetClassName(buf, 9), E_INVALIDARG);  // shorter: untouched
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(info->GetClassName(buf, 11), 10);
    EXPECT_STREQ(buf, "TestWidget");
    GUID clsid{};
    EXPECT_EQ(info->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestWidget);
    EXPECT_EQ(info->GetObjectCLSID(nullptr), E_POINTER);

    ComPtr<IObjectName> name;
    ASSERT_EQ(w.As(&name), S_OK);
    ASSERT_EQ(name->SetObjectName("Alpha"), S_OK);
    EXPECT_EQ(name->GetObjectName(nullptr, 0), 5);
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(name->GetObjectName(buf, 4), E_INVALIDARG);  // shorter: zero at the first byte
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(name->GetObjectName(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 6), "Alphax");
    // A null name clears the stored one, so the reported length drops to 0.
    ASSERT_EQ(name->SetObjectName(nullptr), S_OK);
    EXPECT_EQ(name->GetObjectName(nullptr, 0), 0);

    std::string text;
    EXPECT_EQ(QuerySetObjectName(static_cast<IUnknown*>(w.Get()), "Beta"), S_OK);
    EXPECT_EQ(QueryObjectName(static_cast<IUnknown*>(w.Get()), text), S_OK);
    EXPECT_EQ(text, "Beta");
    EXPECT_EQ(QueryObjectName(static_cast<IUnknown*>(nullptr), text), E_FAIL);
    EXPECT_EQ(QuerySetObjectName(static_cast<IUnknown*>(nullptr), "x"), E_FAIL);
    EXPECT_EQ(QueryObjectCLSID(static_cast<IUnknown*>(nullptr), &clsid), E_POINTER);
    EXPECT_EQ(QueryObjectCLSID(static_cast<IUnknown*>(w.Get()), &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestWidget);

    ComPtr<IUnknown> bare;
    ASSERT_EQ(CreateClassObject(CLSID_TestBare, IID_IUnknown, bare.PutVoid()), S_OK);
    // An object without a name interface fails the query, and the caller's string must survive
    // that failure.
    text = "kept";
    EXPECT_EQ(QueryObjectName(bare.Get(), text), E_NOINTERFACE);
    EXPECT_EQ(text, "kept");
}

TEST(StatusText, KnownAndUnknownCodes) {
    struct {
        uint32_t code;
        const char* text;
    } table[] = {
        {0, "Ok"},
        {1, "False"},
        {0x80004003, "Invalid pointer"},
        {0x8007000E, "Ran out of memory"},
        {0x80070057, "One or more arguments are invalid"},
        {0x80500001, "Not Found"},
        {0x80500007, "The operation was canceled"},
        {0x800C0006, "INET_E_OBJECT_NOT_FOUND"},
        {0x80000004, "0x80000004"},
        {0x12345678, "0x12345678"},
    };
    // A code without a known text is rendered as 0x and eight hex digits.
    for (const auto& row : table) EXPECT_STREQ(GetStatusText(static_cast<HRESULT>(row.code)), row.text);
}

TEST(StatusText, UnknownCodeBuffersArePerThread) {
    const char* mine = GetStatusText(static_cast<HRESULT>(0x80000011));
    std::thread other([] {
        for (int i = 0; i < 1000; ++i) GetStatusText(static_cast<HRESULT>(0x80000022));
    });
    // Joining first guarantees that the other thread has formatted its code before the comparison.
    // With one shared buffer, mine would now read 0x80000022.
    other.join();
    EXPECT_STREQ(mine, "0x80000011");
}

TEST_F(ObjectModelTest, DescribeObjectAppendsTheRequestedParts) {
    ComPtr<ITestWidget> w = MakeWidget();
    ASSERT_EQ(QuerySetObjectName(static_cast<IUnknown*>(w.Get()), "A"), S_OK);
    char address[32];
    std::snprintf(address, sizeof address, "%p ", static_cast<void*>(w.Get()));
    const std::string clsidText = GuidToStdString(CLSID_TestWidget);

    char buf[128];
    DescribeObject(buf, sizeof buf, w.Get(), &CLSID_TestWidget, Describe_All);
    EXPECT_EQ(std::string(buf), std::string(address) + "A TestWidget " + clsidText);

    // The class id needs at least 40 bytes left.
    const size_t prefix = std::strlen(address) + std::strlen("A TestWidget ");
    // With 39 bytes left the class id is dropped whole, never cut short, although its 36
    // characters and a terminator would fit in 37.
    DescribeObject(buf, prefix + 39, w.Get(), &CLSID_TestWidget, Describe_All);
    EXPECT_EQ(std::string(buf), std::string(address) + "A TestWidget ");
    DescribeObject(buf, prefix + 40, w.Get(), &CLSID_TestWidget, Describe_All);
    EXPECT_EQ(std::string(buf), std::string(address) + "A TestWidget " + clsidText);

    DescribeObject(buf, sizeof buf, w.Get(), nullptr, Describe_Name | Describe_ClassName);
    EXPECT_STREQ(buf, "A TestWidget ");
    EXPECT_EQ(DescribeObjectString(w.Get(), Describe_ClassName), "TestWidget ");
    buf[0] = 'x';
    // A size of 0 forbids even the terminating zero.
    DescribeObject(buf, 0, w.Get(), nullptr, Describe_All);
    EXPECT_EQ(buf[0], 'x');
}

TEST(StringConvert, RoundTripsAndRefusals) {
    const std::wstring text = L"Gr\u00FC\u00DFe \u20AC \U0001F600";
    std::string utf8;
    ASSERT_EQ(UniStringToUtf8String(text, &utf8), S_OK);
    // The literal is split after \x9F because a hex escape takes every hex digit that follows, and
    // the e would be read as one. The characters cover two-, three- and four-byte sequences.
    EXPECT_EQ(utf8, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80");
    std::wstring back;
    ASSERT_EQ(Utf8StringToUniString(utf8, &back), S_OK);
    EXPECT_EQ(back, text);
    std::string sys;
    ASSERT_EQ(UniStringToCharString(text, &sys), S_OK);
    EXPECT_EQ(sys, utf8);  // the system 8-bit encoding is UTF-8

    std::u16string utf16;
    ASSERT_EQ(UniStringToUtf16String(L"a\U0001F600", &utf16), S_OK);
    // U+1F600 minus 0x10000 is 0xF600. Its top ten bits, 0x3D, give D83D and its low ten, 0x200,
    // give DE00.
    EXPECT_EQ(utf16, (std::u16string{u'a', static_cast<char16_t>(0xD83D), static_cast<char16_t>(0xDE00)}));

    // A character the target encoding cannot represent ends the conversion: the prefix is the result.
    std::wstring broken = L"ab";
    // A lone surrogate has no UTF-8 form. The call still returns S_OK, so a caller cannot tell
    // from the status that "cd" was lost.
    broken.push_back(static_cast<wchar_t>(0xD800));
    broken += L"cd";
    ASSERT_EQ(UniStringToCharString(broken, &sys), S_OK);
    EXPECT_EQ(sys, "ab");

    // Invalid UTF-8 cannot make a string.
    const std::string err = CaptureStderrOf([&] { EXPECT_EQ(Utf8StringToUniString("a\xC3(", &back), E_OUTOFMEMORY); });
    EXPECT_EQ(err, "CFStringCreateWithBytes failed\n");
    // In order: an overlong zero, an encoded surrogate, a value above U+10FFFF, and a three-byte
    // sequence missing its last byte.
    for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
        std::string quiet = CaptureStderrOf([&] { EXPECT_EQ(CharStringToUniString(bad, &back), E_OUTOFMEMORY); });
        (void)quiet;
    }

    EXPECT_EQ(UniStringToUtf8String(text, nullptr), E_POINTER);
    EXPECT_EQ(PlatformStringToUniString(nullptr, &back), E_POINTER);
    // Starts non-empty so that the check proves an empty input overwrites the old value.
    back = L"x";
    EXPECT_EQ(Utf8StringToUniString("", &back), S_OK);
    EXPECT_TRUE(back.empty());
    PlatformString platform;
    ASSERT_EQ(UniStringToPlatformString(L"\u00E9", &platform), S_OK);
    ASSERT_EQ(PlatformStringToUniString(&platform, &back), S_OK);
    EXPECT_EQ(back, L"\u00E9");
}

TEST(GlobalLock, IsRecursiveAndExcludesOtherThreads) {
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // Guards unwind in reverse order, after the decrement below, so the count is back
                // to 0 before another thread can enter.
                CGlobalLockGuard outer;
                CGlobalLockGuard again;  // re-entry by the owner does not block
                const int now = inside.fetch_add(1) + 1;
                int seen = maxInside.load();
                // Raises the recorded peak without losing a concurrent update: a failed exchange
                // reloads seen, and the loop ends once the stored peak is at least now.
                while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
                }
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    // A peak of 2 or more would mean two threads were inside together.
    EXPECT_EQ(maxInside.load(), 1);
    EXPECT_FALSE(gbGlobalLock.IsHeldByCurrentThread());
    EXPECT_EQ(gbGlobalLock.Depth(), 0);
}

}  // namespace
