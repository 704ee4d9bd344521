/*
 * Checks a memory allocator and the segments built on it: sizes, alignment, error texts, counters
 * and ownership. A block is described by a physical address and size, which are what is freed, and
 * an aligned address and size within it, which are what is used. AllocBlock and NewSegment take
 * memory from the fixture's allocator_, either as a bare block or as a counted object, and StatsOf
 * reads the counters that show whether it came back. A bare block must be freed by hand with its
 * physical values, while a segment holds a reference to its allocator and returns its block on the
 * last release. The final tests cover the shared allocator, parallel use and the origin checks of
 * debug builds.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "runtime/GlobalSingleton.h"
#include "runtime/MemorySegment.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedHeap = true;  // a sanitizer's heap aborts on impossible sizes
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang answers through __has_feature, while the macros above are those GCC defines. The query
// stands in an #if of its own because a preprocessor without __has_feature could not parse the
// call in the #elif line.
constexpr bool kSanitizedHeap = true;
#else
constexpr bool kSanitizedHeap = false;
#endif
#else
constexpr bool kSanitizedHeap = false;
#endif

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// A snapshot of the five counters. They begin at -1, a value the counters do not take, so a field
// the allocator failed to write is noticed.
struct Stats {
    int64_t bytes = -1, blocks = -1, peak = -1, smallest = -1, largest = -1;
    // Compares all five fields, so one EXPECT_EQ against an earlier snapshot shows that a call
    // changed no counter.
    bool operator==(const Stats&) const = default;
};

// Lets a failed comparison print the counters by name and not as raw bytes.
std::ostream& operator<<(std::ostream& os, const Stats& s) {
    return os << "{bytes " << s.bytes << ", blocks " << s.blocks << ", peak " << s.peak << ", smallest " << s.smallest
              << ", largest " << s.largest << "}";
}

Stats StatsOf(IMemoryAllocator32* allocator) {
    Stats s;
    EXPECT_EQ(allocator->GetMemoryStatistics(&s.bytes, &s.blocks, &s.peak, &s.smallest, &s.largest), S_OK);
    return s;
}

// The four results of one allocation: phys and physSize go back to FreeMemoryBlock, addr and size
// are the part to use. The defaults let a test see that a refused call wrote nothing.
struct Block {
    void* phys = nullptr;
    int64_t physSize = -1;
    void* addr = nullptr;
    int64_t size = -1;
};

// A marker for out-pointers, neither null nor a real address, so that a test can tell "left alone"
// from "set to null". It is compared but not dereferenced.
void* const kUntouched = reinterpret_cast<void*>(uintptr_t{0x5A5A});

class MemorySegmentTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        // Errors only: a successful call then prints nothing, which AlignmentRules relies on when
        // it expects empty output. The test for size zero switches the warnings on for itself.
        SetDiagnosticLevel(DebugLevel_Error);
        ASSERT_EQ(CreateClassObject(CLSID_CommonMemoryAllocator32, &allocator_), S_OK);
    }
    void TearDown() override {
        allocator_.Reset();
        TessaryTest::TearDown();
    }

    // Passes the result code on without checking it, because several tests expect a failure. It
    // touches nothing but the allocator and the given Block, so threads can call it side by side
    // with blocks of their own.
    HRESULT AllocBlock(int64_t byteSize, int64_t alignment, Block* b, int32_t flags = 0) {
        return allocator_->AllocMemoryBlock(byteSize, alignment, flags, &b->phys, &b->physSize, &b->addr, &b->size);
    }
    // Frees by the physical values. The aligned address may lie up to 1023 bytes further in and
    // would not be what the heap handed out.
    void FreeBlock(const Block& b) { EXPECT_EQ(allocator_->FreeMemoryBlock(b.phys, b.physSize), S_OK); }

    // Expects success and reports a failure without stopping the test, so the result may be empty.
    ComPtr<IMemorySegment32> NewSegment(int64_t byteSize, int64_t alignment = 0, int32_t flags = 0) {
        ComPtr<IMemorySegment32> s;
        EXPECT_EQ(allocator_->AllocMemorySegment32(byteSize, alignment, flags, IID_IMemorySegment32, s.PutVoid()),
                  S_OK);
        return s;
    }

    ComPtr<IMemoryAllocator32> allocator_;
};

// Gives the usable range of a segment. The address belongs to the segment and must not be used
// once the segment has been released.
std::pair<uint8_t*, int64_t> BytesOf(IMemorySegment32* s) {
    void* addr = nullptr;
    int64_t size = -1;
    EXPECT_EQ(s->GetSegm32(&addr, &size), S_OK);
    return {static_cast<uint8_t*>(addr), size};
}

TEST(MemorySegmentIds, AreThePublishedValues) {
    EXPECT_EQ(GuidToStdString(IID_IMemoryAllocator32), "6E1E677D-BF13-4E38-A122-EFDE38DE07D6");
    EXPECT_EQ(GuidToStdString(IID_ICommonMemoryAllocator32), "CF562E66-2879-44D6-921E-6B66B9BB935D");
    EXPECT_EQ(GuidToStdString(IID_IMemorySegment32), "42B250EE-A9B9-4127-BCDD-0E0CD9153D20");
    EXPECT_EQ(GuidToStdString(IID_ICommonMemorySegment32), "107479FF-8D21-456B-9BF1-45199F3E478F");
    EXPECT_EQ(GuidToStdString(CLSID_CommonMemoryAllocator32), "5A758B5D-A34D-4D8C-A897-086D640D167A");
    EXPECT_EQ(GuidToStdString(CLSID_CommonMemorySegment32), "101D80BB-26BF-4C6A-A6F0-DEA612C18F03");
}

TEST_F(MemorySegmentTest, ClassesAnswerTheirFacesAndNames) {
    ComPtr<IMemorySegment32> segment = NewSegment(8);
    ASSERT_TRUE(segment);

    struct Row {
        IUnknown* object;
        const GUID* clsid;
        const char* name;
        // These interfaces just have to be answered. Those listed in primary must also come back
        // as one and the same pointer.
        std::vector<const GUID*> faces;
        std::vector<const GUID*> primary;  // answered by the same pointer
    } rows[] = {
        {allocator_.Get(),
         &CLSID_CommonMemoryAllocator32,
         "CommonMemoryAllocator32",
         {&IID_IObjectName, &IID_IClassInfo},
         {&IID_ICommonMemoryAllocator32, &IID_IMemoryAllocator32}},
        {segment.Get(),
         &CLSID_CommonMemorySegment32,
         "CommonMemorySegment32",
         {&IID_ICloneable, &IID_IComparable, &IID_IObjectName, &IID_IClassInfo},
         {&IID_ICommonMemorySegment32, &IID_IMemorySegment32}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ComPtr<IClassInfo> info;
        ASSERT_EQ(row.object->QueryInterface(IID_IClassInfo, info.PutVoid()), S_OK);
        GUID clsid{};
        EXPECT_EQ(info->GetObjectCLSID(&clsid), S_OK);
        EXPECT_EQ(clsid, *row.clsid);
        char name[64] = {};
        // On success GetClassName returns the length of the name, without the terminating zero, in
        // place of S_OK.
        EXPECT_EQ(info->GetClassName(name, sizeof name), static_cast<HRESULT>(std::strlen(row.name)));
        EXPECT_STREQ(name, row.name);

        for (const GUID* iid : row.faces) {
            ComPtr<IUnknown> face;
            EXPECT_EQ(row.object->QueryInterface(*iid, face.PutVoid()), S_OK) << GuidToStdString(*iid);
        }
        ComPtr<IUnknown> first, second;
        ASSERT_EQ(row.object->QueryInterface(*row.primary[0], first.PutVoid()), S_OK);
        ASSERT_EQ(row.object->QueryInterface(*row.primary[1], second.PutVoid()), S_OK);
        EXPECT_EQ(first.Get(), second.Get());

        // An interface the object lacks leaves the out-pointer as it was and does not set it to
        // null.
        void* ppv = kUntouched;
        EXPECT_EQ(row.object->QueryInterface(IID_IDisposable, &ppv), E_NOINTERFACE);
        EXPECT_EQ(ppv, kUntouched);
    }
}

// The alignment rules: effective alignment is the next power of two (1 for 0 and 1), the
// usable size a multiple of it, the physical size A - 1 larger, the address aligned inside.
TEST_F(MemorySegmentTest, AlignmentRules) {
    // Example {101, 3}: the alignment goes up to 4, the size to the next multiple, 104, and the
    // physical size is 104 + 3 = 107. The limit of 1024 applies to the alignment as requested: 513
    // is accepted and becomes 1024, while 1025 is refused.
    struct Row {
        int64_t byteSize, alignment;
        HRESULT expected;
        int64_t size, physSize, effective;
    } table[] = {
        {100, 64, S_OK, 128, 191, 64},
        {100, 0, S_OK, 100, 100, 1},
        {100, 1, S_OK, 100, 100, 1},
        {100, 2, S_OK, 100, 101, 2},
        {5, 2, S_OK, 6, 7, 2},
        {100, 3, S_OK, 100, 103, 4},
        {101, 3, S_OK, 104, 107, 4},
        {1, 5, S_OK, 8, 15, 8},
        {1, 9, S_OK, 16, 31, 16},
        {17, 16, S_OK, 32, 47, 16},
        {1, 17, S_OK, 32, 63, 32},
        {33, 33, S_OK, 64, 127, 64},
        {1, 65, S_OK, 128, 255, 128},
        {1, 129, S_OK, 256, 511, 256},
        {1, 257, S_OK, 512, 1023, 512},
        {1, 512, S_OK, 512, 1023, 512},
        {100, 513, S_OK, 1024, 2047, 1024},
        {100, 1024, S_OK, 1024, 2047, 1024},
        {2048, 1024, S_OK, 2048, 3071, 1024},
        {100, 1025, E_INVALIDARG, 0, 0, 0},
        {100, -1, E_INVALIDARG, 0, 0, 0},
        {100, std::numeric_limits<int64_t>::min(), E_INVALIDARG, 0, 0, 0},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(testing::Message() << "byteSize " << row.byteSize << " alignment " << row.alignment);
        const Stats before = StatsOf(allocator_.Get());

        Block b;
        ComPtr<IMemorySegment32> segment;
        StartCapture();
        // Takes the same request both ways, as a bare block and as a segment, since both have to
        // follow the same rules.
        const HRESULT hrBlock = AllocBlock(row.byteSize, row.alignment, &b);
        const HRESULT hrSegment =
            allocator_->AllocMemorySegment32(row.byteSize, row.alignment, 0, IID_IMemorySegment32, segment.PutVoid());
        const std::string out = StopCapture();
        ASSERT_EQ(hrBlock, row.expected);
        ASSERT_EQ(hrSegment, row.expected);

        if (row.expected < 0) {
            EXPECT_EQ(b.phys, nullptr);
            EXPECT_EQ(b.physSize, -1);
            EXPECT_FALSE(segment);
            EXPECT_EQ(StatsOf(allocator_.Get()), before);
            // The text has to match the message letter by letter, including its spelling of
            // "aligment".
            EXPECT_NE(out.find("0x80070057 aligment >= 0 && aligment <= 1024: One or more arguments are invalid"),
                      std::string::npos)
                << out;
            continue;
        }
        EXPECT_EQ(out, "");

        EXPECT_EQ(b.size, row.size);
        EXPECT_EQ(b.physSize, row.physSize);
        const auto phys = reinterpret_cast<uintptr_t>(b.phys);
        const auto addr = reinterpret_cast<uintptr_t>(b.addr);
        EXPECT_EQ(addr % static_cast<uintptr_t>(row.effective), 0u);
        EXPECT_GE(addr, phys);
        // The slack of A - 1 bytes is just enough for the worst case. With size 100 and alignment
        // 64, a heap address one byte past a boundary skips 63 bytes, and 63 + 128 = 191 is the
        // whole physical size.
        EXPECT_LE(addr + static_cast<uintptr_t>(b.size), phys + static_cast<uintptr_t>(b.physSize));
        if (row.effective == 1) {
            EXPECT_EQ(b.addr, b.phys);
        }

        const auto [segAddr, segSize] = BytesOf(segment.Get());
        EXPECT_EQ(segSize, row.size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(segAddr) % static_cast<uintptr_t>(row.effective), 0u);
        std::memset(segAddr, 0xA5, static_cast<size_t>(segSize));  // the whole usable range is writable
        std::memset(b.addr, 0xA5, static_cast<size_t>(b.size));

        const Stats during = StatsOf(allocator_.Get());
        // The counters add up physical sizes and not usable ones: the first row adds 2 * 191 = 382
        // bytes. The block and the segment count for one each.
        EXPECT_EQ(during.bytes, before.bytes + 2 * row.physSize);
        EXPECT_EQ(during.blocks, before.blocks + 2);

        FreeBlock(b);
        segment.Reset();
        const Stats after = StatsOf(allocator_.Get());
        // Bytes and blocks are compared alone, because the peak and the extremes do not go back
        // when memory is freed.
        EXPECT_EQ(after.bytes, before.bytes);
        EXPECT_EQ(after.blocks, before.blocks);
    }
}

TEST_F(MemorySegmentTest, ArgumentChecksRefuseWithTheirTexts) {
    // The rows share these variables. That works because a refused call writes to none of them, so
    // the marks have to survive the whole table.
    void* phys = kUntouched;
    void* addr = kUntouched;
    int64_t physSize = -1, size = -1;
    void* ppv = kUntouched;
    // Each row breaks one condition and names the text that belongs to it. A segment is handed out
    // as IID_IMemorySegment32 and nothing else: even ICommonMemorySegment32, which the object does
    // implement, is refused at this point.
    struct Row {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
        const char* line;
    } table[] = {
        {"segment null ppv", [&] { return allocator_->AllocMemorySegment32(8, 0, 0, IID_IMemorySegment32, nullptr); },
         E_POINTER, "0x80004003 ppv: Invalid pointer\n"},
        {"segment negative size",
         [&] { return allocator_->AllocMemorySegment32(-1, 0, 0, IID_IMemorySegment32, &ppv); }, E_INVALIDARG,
         "0x80070057 byteSize >= 0: One or more arguments are invalid\n"},
        {"segment common riid",
         [&] { return allocator_->AllocMemorySegment32(8, 0, 0, IID_ICommonMemorySegment32, &ppv); }, E_INVALIDARG,
         "0x80070057 riid == IID_IMemorySegment32: One or more arguments are invalid\n"},
        {"segment unknown riid", [&] { return allocator_->AllocMemorySegment32(8, 0, 0, IID_IUnknown, &ppv); },
         E_INVALIDARG, "0x80070057 riid == IID_IMemorySegment32: One or more arguments are invalid\n"},
        {"block null out-pointer",
         [&] { return allocator_->AllocMemoryBlock(8, 0, 0, &phys, &physSize, nullptr, &size); }, E_POINTER,
         "0x80004003 ppPhyAddr != NULL && pPhySize != NULL && ppAddr != NULL && pSize != NULL: Invalid pointer\n"},
        {"block negative size", [&] { return allocator_->AllocMemoryBlock(-5, 0, 0, &phys, &physSize, &addr, &size); },
         E_INVALIDARG, "0x80070057 byteSize >= 0: One or more arguments are invalid\n"},
    };
    const Stats before = StatsOf(allocator_.Get());
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        StartCapture();
        const HRESULT hr = row.call();
        const std::string out = StopCapture();
        EXPECT_EQ(hr, row.expected);
        EXPECT_NE(out.find(row.line), std::string::npos) << out;
        // The line must also be written at error level, since the text alone would not show how it
        // was reported.
        EXPECT_NE(out.find("-ERROR-"), std::string::npos) << out;
        EXPECT_EQ(ppv, kUntouched);
        EXPECT_EQ(phys, kUntouched);
        EXPECT_EQ(physSize, -1);
    }
    EXPECT_EQ(StatsOf(allocator_.Get()), before);
}

TEST_F(MemorySegmentTest, ZeroByteSizeWarnsAndFails) {
    // The fixture lets errors through alone, and without this the warning looked for below would
    // not appear.
    SetDiagnosticLevel(DebugLevel_Error | DebugLevel_Warning);
    const Stats before = StatsOf(allocator_.Get());
    void* ppv = kUntouched;
    Block b;
    StartCapture();
    EXPECT_EQ(allocator_->AllocMemorySegment32(0, 64, MemoryFlag_Zero, IID_IMemorySegment32, &ppv), E_INVALIDARG);
    EXPECT_EQ(AllocBlock(0, 0, &b), E_INVALIDARG);
    // One capture holds the output of both calls, so each text has to occur twice. The loop finds
    // the first and goes on searching one character later.
    const std::string out = StopCapture();

    EXPECT_EQ(ppv, kUntouched);
    EXPECT_EQ(b.phys, nullptr);
    EXPECT_EQ(StatsOf(allocator_.Get()), before);
    for (const char* line : {"-WARN- Alloc Mememory Block with Size = 0\n",
                             "0x80070057 AllocBlock: One or more arguments are invalid\n"}) {
        size_t first = out.find(line);
        ASSERT_NE(first, std::string::npos) << line << "\n" << out;
        EXPECT_NE(out.find(line, first + 1), std::string::npos) << "once per call expected: " << line;
    }
}

// Sizes whose rounding or slack would not fit in 64 bits are refused before the heap is asked.
TEST_F(MemorySegmentTest, HugeSizesAreRefusedBeforeTheHeap) {
    // The edge is exact. 2^63 - 1023 (second row) with alignment 1024 would round up to 2^63, one
    // more than an int64 holds. One byte less is a multiple of 1024 already, and with 1023 bytes
    // of slack it comes to exactly 2^63 - 1, the request used in HeapFailureAnswersOutOfMemory.
    struct Row {
        int64_t byteSize, alignment;
    } table[] = {
        {kInt64Max, 1024}, {kInt64Max - 1022, 1024}, {kInt64Max, 2}, {kInt64Max - 2, 4}, {kInt64Max - 63, 128},
    };
    const Stats before = StatsOf(allocator_.Get());
    for (const Row& row : table) {
        SCOPED_TRACE(testing::Message() << "byteSize " << row.byteSize << " alignment " << row.alignment);
        Block b;
        void* ppv = kUntouched;
        StartCapture();
        EXPECT_EQ(AllocBlock(row.byteSize, row.alignment, &b), E_INVALIDARG);
        EXPECT_EQ(allocator_->AllocMemorySegment32(row.byteSize, row.alignment, 0, IID_IMemorySegment32, &ppv),
                  E_INVALIDARG);
        const std::string out = StopCapture();
        EXPECT_EQ(b.phys, nullptr);
        EXPECT_EQ(ppv, kUntouched);
        EXPECT_NE(out.find("0x80070057 AllocBlock: One or more arguments are invalid\n"), std::string::npos) << out;
        // The heap writes this line when it cannot serve a request. Its absence shows that the
        // size was turned down before the heap was asked.
        EXPECT_EQ(out.find("TWinHeap::AllocMem failed"), std::string::npos) << out;
    }
    EXPECT_EQ(StatsOf(allocator_.Get()), before);
}

TEST_F(MemorySegmentTest, HeapFailureAnswersOutOfMemory) {
    if (kSanitizedHeap) GTEST_SKIP() << "the sanitizer's heap aborts instead of failing";
    // 2^62 + 100 bytes: no heap gives that; the low 32 bits of the size are 100.
    const int64_t huge = (int64_t{1} << 62) + 100;
    // The heap line prints the physical size in full, the error line just its low 32 bits. For
    // 2^62 + 100 these are 100. For the largest int64 they are all ones, which reads as -1.
    struct Row {
        int64_t byteSize, alignment;
        const char* heapLine;
        const char* errorLine;
    } table[] = {
        {huge, 0, "TWinHeap::AllocMem failed size=4611686018427388004\n",
         "-ERROR- Alloc Mememory Block failed: Size: 100\n"},
        // The largest request that fits: P is exactly the largest int64.
        {kInt64Max - 1023, 1024, "TWinHeap::AllocMem failed size=9223372036854775807\n",
         "-ERROR- Alloc Mememory Block failed: Size: -1\n"},
    };
    const Stats before = StatsOf(allocator_.Get());
    for (const Row& row : table) {
        SCOPED_TRACE(row.heapLine);
        Block b;
        void* ppv = kUntouched;
        StartCapture();
        EXPECT_EQ(AllocBlock(row.byteSize, row.alignment, &b), E_OUTOFMEMORY);
        EXPECT_EQ(allocator_->AllocMemorySegment32(row.byteSize, row.alignment, 0, IID_IMemorySegment32, &ppv),
                  E_OUTOFMEMORY);
        const std::string out = StopCapture();
        EXPECT_EQ(b.phys, nullptr);
        EXPECT_EQ(ppv, kUntouched);
        EXPECT_NE(out.find(row.heapLine), std::string::npos) << out;
        EXPECT_NE(out.find(row.errorLine), std::string::npos) << out;
        EXPECT_NE(out.find("0x8007000e AllocBlock: Ran out of memory\n"), std::string::npos) << out;
    }
    // Failed requests leave the counters as they were, the peak and the extremes included.
    EXPECT_EQ(StatsOf(allocator_.Get()), before);
}

TEST_F(MemorySegmentTest, StatisticsTrackOutstandingPeakAndExtremes) {
    EXPECT_EQ(StatsOf(allocator_.Get()), (Stats{0, 0, 0, 0, 0}));

    Block b191, b100, b300;
    ASSERT_EQ(AllocBlock(100, 64, &b191), S_OK);
    ASSERT_EQ(AllocBlock(100, 0, &b100), S_OK);
    ASSERT_EQ(AllocBlock(300, 1, &b300), S_OK);
    ASSERT_EQ(b191.physSize, 191);
    // 191 + 100 + 300 = 591 bytes in three blocks. The third value is the highest number of blocks
    // held at one time, not of bytes. The last two are the smallest and the largest physical size
    // so far.
    EXPECT_EQ(StatsOf(allocator_.Get()), (Stats{591, 3, 3, 100, 300}));

    FreeBlock(b191);
    // Freeing takes 191 bytes and one block off. Peak and extremes stay, as they describe the
    // whole life of the allocator.
    EXPECT_EQ(StatsOf(allocator_.Get()), (Stats{400, 2, 3, 100, 300}));

    // A null address is no block: nothing changes.
    EXPECT_EQ(allocator_->FreeMemoryBlock(nullptr, 10), S_OK);
    EXPECT_EQ(StatsOf(allocator_.Get()), (Stats{400, 2, 3, 100, 300}));

    // Null pointers are skipped.
    int64_t blocks = -1;
    EXPECT_EQ(allocator_->GetMemoryStatistics(nullptr, &blocks, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(allocator_->GetMemoryStatistics(nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);

    FreeBlock(b100);
    FreeBlock(b300);
    EXPECT_EQ(StatsOf(allocator_.Get()), (Stats{0, 0, 3, 100, 300}));
}

TEST_F(MemorySegmentTest, AllocatorDestroyedWithOutstandingBlocksReportsTheLeak) {
    // An allocator of its own, since the one in the fixture is expected to get all its blocks
    // back.
    ComPtr<IMemoryAllocator32> leaking;
    ASSERT_EQ(CreateClassObject(CLSID_CommonMemoryAllocator32, &leaking), S_OK);
    Block a, b;
    ASSERT_EQ(leaking->AllocMemoryBlock(100, 0, 0, &a.phys, &a.physSize, &a.addr, &a.size), S_OK);
    ASSERT_EQ(leaking->AllocMemoryBlock(50, 1, 0, &b.phys, &b.physSize, &b.addr, &b.size), S_OK);

    StartCapture();
    // The report is written when the last reference goes, so the release has to happen while the
    // output is captured.
    leaking.Reset();
    const std::string out = StopCapture();
    const std::string line = "-ERROR- Memory Leak: Outstanding Size: 150 Count: 2\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // Searching backwards from the line for a bracket must lead to the very first character: the
    // message begins the output with its bracketed prefix, and nothing bracketed stands in
    // between.
    EXPECT_EQ(out.rfind('[', out.find(line)), 0u) << "error form expected: " << out;

    // The allocator leaves leaked blocks alone; they came from the C heap.
    std::free(a.phys);
    std::free(b.phys);
}

TEST_F(MemorySegmentTest, SegmentsKeepTheirAllocatorAndReturnTheirBlock) {
    ComPtr<IMemorySegment32> segment = NewSegment(100, 64);
    ASSERT_TRUE(segment);
    EXPECT_EQ(StatsOf(allocator_.Get()).bytes, 191);

    ComPtr<ICommonMemorySegment32> common;
    ASSERT_EQ(segment.As(&common), S_OK);
    ComPtr<IMemoryAllocator32> owner;
    ASSERT_EQ(common->GetAllocator32(owner.Put()), S_OK);
    EXPECT_EQ(owner.Get(), allocator_.Get());
    // Dropped at once, so that this reference cannot be what keeps the allocator alive in the next
    // step.
    owner.Reset();

    // The segment outlives the caller's allocator reference and still frees into it.
    IMemoryAllocator32* raw = allocator_.Get();
    // Takes a reference by hand so that the counters can still be read after the segment is gone.
    // Attach at the end passes this reference to allocator_ without adding one, and TearDown
    // releases it.
    raw->AddRef();
    allocator_.Reset();
    // This is a second reference to the segment. If it were kept, the Reset of segment below would
    // not be the last release and the block would not go back.
    common.Reset();
    EXPECT_EQ(StatsOf(raw).blocks, 1);
    segment.Reset();
    EXPECT_EQ(StatsOf(raw), (Stats{0, 0, 1, 191, 191}));
    allocator_.Attach(raw);
}

TEST_F(MemorySegmentTest, AttachGivesTheBlockOnceAndOnlyOnce) {
    // A segment created by class id starts out empty and gets its memory through Attach32. Those
    // from AllocMemorySegment32 come with a block already.
    ComPtr<ICommonMemorySegment32> segment;
    ASSERT_EQ(CreateClassObject(CLSID_CommonMemorySegment32, &segment), S_OK);

    // Never attached: no allocator, no bytes, nothing to clone.
    IMemoryAllocator32* none = reinterpret_cast<IMemoryAllocator32*>(kUntouched);
    EXPECT_EQ(segment->GetAllocator32(&none), S_OK);
    EXPECT_EQ(none, nullptr);
    void* addr = kUntouched;
    int64_t size = -1;
    EXPECT_EQ(segment->GetSegm32(&addr, &size), S_OK);
    EXPECT_EQ(addr, nullptr);
    EXPECT_EQ(size, 0);
    void* ppv = kUntouched;
    StartCapture();
    EXPECT_EQ(segment->GetAllocator32(nullptr), E_POINTER);
    ComPtr<ICloneable> cloneable;
    ASSERT_EQ(segment.As(&cloneable), S_OK);
    // A clone takes its memory from the segment's allocator, so without one the call is refused.
    EXPECT_EQ(cloneable->Clone(IID_IMemorySegment32, &ppv), E_ACCESSDENIED);
    // Released here because it is a reference to the segment, and the test later depends on a last
    // release.
    cloneable.Reset();
    EXPECT_EQ(segment->Attach32(nullptr, nullptr, 0, nullptr, 0), E_POINTER);
    std::string out = StopCapture();
    EXPECT_EQ(ppv, kUntouched);
    EXPECT_NE(out.find("0x80004003 ppAllocator: Invalid pointer\n"), std::string::npos) << out;
    EXPECT_NE(out.find("0x80004003 pAllocator: Invalid pointer\n"), std::string::npos) << out;

    Block first;
    ASSERT_EQ(AllocBlock(40, 8, &first), S_OK);
    ASSERT_EQ(segment->Attach32(allocator_.Get(), first.phys, first.physSize, first.addr, first.size), S_OK);

    ComPtr<IMemoryAllocator32> other;
    ASSERT_EQ(CreateClassObject(CLSID_CommonMemoryAllocator32, &other), S_OK);
    Block second;
    ASSERT_EQ(other->AllocMemoryBlock(16, 0, 0, &second.phys, &second.physSize, &second.addr, &second.size), S_OK);
    StartCapture();
    // A refused attach takes nothing over. The second block still belongs to the caller, who frees
    // it through other at the end of the test.
    EXPECT_EQ(segment->Attach32(other.Get(), second.phys, second.physSize, second.addr, second.size), E_ACCESSDENIED);
    out = StopCapture();
    EXPECT_NE(out.find("0x80070005 Allocator already attached: General access denied error\n"), std::string::npos)
        << out;

    EXPECT_EQ(segment->GetSegm32(&addr, &size), S_OK);
    EXPECT_EQ(addr, first.addr);
    EXPECT_EQ(size, first.size);
    ComPtr<IMemoryAllocator32> owner;
    EXPECT_EQ(segment->GetAllocator32(owner.Put()), S_OK);
    EXPECT_EQ(owner.Get(), allocator_.Get());
    // GetAllocator32 has added a reference to the allocator for the caller, separate from the one
    // the segment holds.
    owner.Reset();

    // The last release gives the first block back to its allocator.
    segment.Reset();
    // The segment returned the first block by itself, while the block from the refused attach is
    // still counted by the other allocator.
    EXPECT_EQ(StatsOf(allocator_.Get()).blocks, 0);
    EXPECT_EQ(StatsOf(other.Get()).blocks, 1);
    EXPECT_EQ(other->FreeMemoryBlock(second.phys, second.physSize), S_OK);
}

TEST_F(MemorySegmentTest, CompareOrdersBySizeThenBytes) {
    ComPtr<IMemorySegment32> a = NewSegment(16), longer = NewSegment(32), same = NewSegment(16),
                             greater = NewSegment(16);
    std::memset(BytesOf(a.Get()).first, 0x7F, 16);
    // Filled with zeros and still the greater one against 16 bytes of 0x7F: the size decides, and
    // the content is compared between equal sizes alone.
    std::memset(BytesOf(longer.Get()).first, 0x00, 32);
    std::memset(BytesOf(same.Get()).first, 0x7F, 16);
    std::memset(BytesOf(greater.Get()).first, 0x7F, 16);
    // Differs in the last byte alone, so the comparison has to reach the end. Bytes count as
    // unsigned: read as signed, 0x80 would be -128 and come before 0x7F.
    BytesOf(greater.Get()).first[15] = 0x80;

    struct Row {
        IMemorySegment32* left;
        IMemorySegment32* right;
        int32_t expected;
    } table[] = {
        {a.Get(), a.Get(), 0},    {a.Get(), longer.Get(), -1},  {longer.Get(), a.Get(), 1},
        {a.Get(), same.Get(), 0}, {a.Get(), greater.Get(), -1}, {greater.Get(), a.Get(), 1},
    };
    for (const Row& row : table) {
        ComPtr<IComparable> cmp;
        ASSERT_EQ(row.left->QueryInterface(IID_IComparable, cmp.PutVoid()), S_OK);
        // A value that Compare does not answer, so a result that was not written is noticed. After
        // the refused calls below it has to be 99 still.
        int32_t result = 99;
        EXPECT_EQ(cmp->Compare(row.right, &result), S_OK);
        EXPECT_EQ(result, row.expected) << "row " << (&row - table);
    }

    ComPtr<IComparable> cmp;
    ASSERT_EQ(a.As(&cmp), S_OK);
    int32_t result = 99;
    StartCapture();
    EXPECT_EQ(cmp->Compare(nullptr, &result), E_POINTER);
    EXPECT_EQ(cmp->Compare(a.Get(), nullptr), E_POINTER);
    // The allocator is a valid object but no segment, so the request for IMemorySegment32 fails
    // and is reported.
    EXPECT_EQ(cmp->Compare(allocator_.Get(), &result), E_NOINTERFACE);
    const std::string out = StopCapture();
    EXPECT_EQ(result, 99);
    EXPECT_NE(out.find("0x80004003 pv: Invalid pointer\n"), std::string::npos) << out;
    EXPECT_NE(out.find("0x80004003 result: Invalid pointer\n"), std::string::npos) << out;
    EXPECT_NE(out.find("0x80004002 query IMemorySegment32: No such interface supported\n"), std::string::npos) << out;
}

TEST_F(MemorySegmentTest, CloneCopiesTheUsableBytes) {
    ComPtr<IMemorySegment32> original = NewSegment(100, 64);
    const auto [addr, size] = BytesOf(original.Get());
    ASSERT_EQ(size, 128);
    // Seven is odd, so the 128 bytes are all different (3, 10, 17 and so on), and a copy that is
    // shifted or cut short cannot pass as equal.
    for (int64_t i = 0; i < size; ++i) addr[i] = static_cast<uint8_t>(i * 7 + 3);

    ComPtr<ICloneable> cloneable;
    ASSERT_EQ(original.As(&cloneable), S_OK);
    ComPtr<IMemorySegment32> copy;
    ASSERT_EQ(cloneable->Clone(IID_IMemorySegment32, copy.PutVoid()), S_OK);
    const auto [copyAddr, copySize] = BytesOf(copy.Get());
    EXPECT_EQ(copySize, 128);
    EXPECT_NE(copyAddr, addr);
    EXPECT_EQ(std::memcmp(copyAddr, addr, 128), 0);
    // Same allocator, no alignment beyond the heap's: physical size equals the usable size.
    EXPECT_EQ(StatsOf(allocator_.Get()).bytes, 191 + 128);

    ComPtr<IComparable> cmp;
    ASSERT_EQ(copy.As(&cmp), S_OK);
    int32_t result = 99;
    EXPECT_EQ(cmp->Compare(original.Get(), &result), S_OK);
    EXPECT_EQ(result, 0);
    // Changes byte 0 of the original from 3 to 252. The copy has to keep its 3.
    addr[0] ^= 0xFF;  // the copy does not share the bytes
    EXPECT_EQ(copyAddr[0], static_cast<uint8_t>(3));

    // Another face of the clone; an interface it lacks leaves nothing behind.
    ComPtr<ICloneable> cloneFace;
    EXPECT_EQ(cloneable->Clone(IID_ICloneable, cloneFace.PutVoid()), S_OK);
    // Frees this clone, so that the original and the first copy are what the last check counts.
    cloneFace.Reset();
    void* ppv = kUntouched;
    StartCapture();
    EXPECT_EQ(cloneable->Clone(IID_IDisposable, &ppv), E_NOINTERFACE);
    EXPECT_EQ(cloneable->Clone(IID_IMemorySegment32, nullptr), E_POINTER);
    const std::string out = StopCapture();
    EXPECT_EQ(ppv, kUntouched);
    EXPECT_NE(out.find("0x80004002 QueryInterface: No such interface supported\n"), std::string::npos) << out;
    // Still two blocks: the clone made for the unsupported interface was released again.
    EXPECT_EQ(StatsOf(allocator_.Get()).blocks, 2);
}

TEST_F(MemorySegmentTest, ZeroFlagClearsTheUsableBytes) {
    // Dirty the heap with blocks of the sizes asked below, so that a missing clear shows.
    for (int round = 0; round < 4; ++round) {
        for (const int64_t alignment : {int64_t{0}, int64_t{64}}) {
            SCOPED_TRACE(testing::Message() << "round " << round << " alignment " << alignment);
            Block dirty;
            ASSERT_EQ(AllocBlock(300, alignment, &dirty), S_OK);
            // Dirties the whole physical range and not just the usable part, because the next
            // block may begin at a different aligned place inside the same memory.
            std::memset(dirty.phys, 0xCD, static_cast<size_t>(dirty.physSize));
            FreeBlock(dirty);

            Block b;
            // The extra bit 0x100 must not get in the way: clearing depends on the one flag bit,
            // not on the flags being equal to MemoryFlag_Zero.
            ASSERT_EQ(AllocBlock(300, alignment, &b, MemoryFlag_Zero | 0x100), S_OK);
            const auto* bytes = static_cast<const uint8_t*>(b.addr);
            // Runs to b.size and not to 300. With alignment 64 the usable size is 320, and the 20
            // bytes gained by rounding have to be zero as well.
            for (int64_t i = 0; i < b.size; ++i) ASSERT_EQ(bytes[i], 0) << "block byte " << i;
            FreeBlock(b);

            ComPtr<IMemorySegment32> dirtySegment = NewSegment(300, alignment);
            std::memset(BytesOf(dirtySegment.Get()).first, 0xCD, 300);
            // Returns the dirty memory to the heap first, which gives the next request of the same
            // size a chance to receive it.
            dirtySegment.Reset();
            ComPtr<IMemorySegment32> segment = NewSegment(300, alignment, MemoryFlag_Zero);
            const auto [addr, size] = BytesOf(segment.Get());
            for (int64_t i = 0; i < size; ++i) ASSERT_EQ(addr[i], 0) << "segment byte " << i;
        }
    }
}

TEST_F(MemorySegmentTest, SharedAllocatorIsOneInstance) {
    IGlobalSingleton* singleton = GetGlobalSingleton();
    ASSERT_NE(singleton, nullptr);
    // Remembers whether the shared allocator was there already. The test removes it at the end
    // just when its own call brought it into being.
    const bool existed = singleton->ContainsClsid(CLSID_CommonMemoryAllocator32) == S_OK;

    ComPtr<IMemoryAllocator32> first, second;
    ASSERT_EQ(singleton->GetClassObject(CLSID_CommonMemoryAllocator32, IID_IMemoryAllocator32, first.PutVoid()), S_OK);
    ASSERT_EQ(singleton->GetClassObject(CLSID_CommonMemoryAllocator32, IID_IMemoryAllocator32, second.PutVoid()), S_OK);
    EXPECT_EQ(first.Get(), second.Get());
    GUID clsid{};
    EXPECT_EQ(QueryObjectCLSID(first.Get(), &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_CommonMemoryAllocator32);

    // Compared as a difference, because the shared allocator may already hold blocks of other
    // users.
    const int64_t blocksBefore = StatsOf(second.Get()).blocks;
    {
        ComPtr<IMemorySegment32> segment;
        ASSERT_EQ(first->AllocMemorySegment32(64, 0, 0, IID_IMemorySegment32, segment.PutVoid()), S_OK);
        EXPECT_EQ(StatsOf(second.Get()).blocks, blocksBefore + 1);
    }
    // Both references go before the object is unregistered, so that the test does not keep it
    // alive beyond that.
    first.Reset();
    second.Reset();
    if (!existed) {
        EXPECT_EQ(singleton->UnregisterObject(CLSID_CommonMemoryAllocator32), S_OK);
    }
}

TEST_F(MemorySegmentTest, ConcurrentAllocationKeepsCountersExact) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    // Alignment 0: the physical size is the requested size, 1 to 41 bytes.
    auto sizeOf = [](int i) { return int64_t{i % 5} * 10 + 1; };

    // One list per thread, created before the threads start. No thread writes to the list of
    // another, so no lock is needed, and reading them after the join is in order.
    std::vector<std::vector<Block>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Lives to the end of the round, so its release mixes with the block traffic of
                // the other threads.
                ComPtr<IMemorySegment32> segment;
                // A failure just ends the thread. It shows up below as a number of kept blocks
                // that is too small.
                if (allocator_->AllocMemorySegment32(sizeOf(i), 0, 0, IID_IMemorySegment32, segment.PutVoid()) != S_OK)
                    return;
                Block b;
                if (AllocBlock(sizeOf(i), 0, &b) != S_OK) return;
                // Even rounds keep their block and odd rounds free it, so at the end a known half
                // must still be counted.
                if (i % 2 == 0)
                    kept[t].push_back(b);
                else
                    allocator_->FreeMemoryBlock(b.phys, b.physSize);
            }
        });
    }
    for (auto& th : threads) th.join();

    int64_t keptBytes = 0, keptBlocks = 0;
    for (const auto& list : kept) {
        keptBlocks += static_cast<int64_t>(list.size());
        for (const Block& b : list) keptBytes += b.physSize;
    }
    // 8 * 400 / 2 = 1600. This makes sure that all threads ran to the end before the counters are
    // judged.
    ASSERT_EQ(keptBlocks, kThreads * kRounds / 2);
    const Stats s = StatsOf(allocator_.Get());
    EXPECT_EQ(s.blocks, keptBlocks);
    EXPECT_EQ(s.bytes, keptBytes);
    // Both extremes are certain, since the sizes run through 1, 11, 21, 31 and 41 in each thread.
    EXPECT_EQ(s.smallest, 1);
    EXPECT_EQ(s.largest, 41);
    // The exact peak depends on how the threads were scheduled. It cannot be below the 1600 blocks
    // still held, and 3200 is a generous upper bound.
    EXPECT_GE(s.peak, keptBlocks);
    EXPECT_LE(s.peak, int64_t{kThreads} * kRounds);

    for (const auto& list : kept)
        for (const Block& b : list) FreeBlock(b);
    EXPECT_EQ(StatsOf(allocator_.Get()).blocks, 0);
    EXPECT_EQ(StatsOf(allocator_.Get()).bytes, 0);
}

TEST_F(MemorySegmentTest, DebugBuildsCatchBlocksFreedThroughAnotherAllocator) {
#ifdef NDEBUG
    GTEST_SKIP() << "the origin check exists in debug builds only";
#else
    // This style starts the test program afresh for the child process instead of just forking it,
    // which is the dependable way when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ComPtr<IMemoryAllocator32> other;
    ASSERT_EQ(CreateClassObject(CLSID_CommonMemoryAllocator32, &other), S_OK);
    Block b;
    ASSERT_EQ(AllocBlock(32, 0, &b), S_OK);
    // The call runs in a child process, and the text is matched against what the child writes to
    // stderr. The block in this process stays allocated, so it can be used for the next check and
    // freed properly at the end.
    EXPECT_DEATH(other->FreeMemoryBlock(b.phys, b.physSize), "not handed out by this allocator");
    // The right allocator and address with a physical size that is one too large: the size is
    // checked as well as the origin.
    EXPECT_DEATH(allocator_->FreeMemoryBlock(b.phys, b.physSize + 1), "physical size differs");
    FreeBlock(b);
#endif
}

}  // namespace
