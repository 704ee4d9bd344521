/*
 * Drives memory streams through their interfaces and checks result codes, sizes, positions, bytes
 * and diagnostic text. A stream comes either from NewStream, which leaves it uncreated, or from
 * Created and StreamOf, which make it ready for data. From there the tests follow its life:
 * growth, reading and writing, views on a foreign segment, locking, disposal, comparing, cloning
 * and loading from an image. Calls expected to fail sit between StartCapture and StopCapture, so
 * that their messages can be searched. Position carries over from call to call, so the order of
 * calls inside a test matters.
 */
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "SerializationSupport.h"
#include "TessaryTest.h"
#include "serialization/BinSerializer.h"
#include "serialization/MemoryStream.h"
#include "values/Value.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// The helpers use EXPECT_EQ because they return values, and the ASSERT macros work only in
// functions returning void. A failure in a helper therefore does not stop the test that called it.
class MemoryStreamTest : public SerializationTest {
protected:
    // The result has no storage yet. It needs Create1, Open1 or a binary load before it accepts
    // data.
    ComPtr<IMemoryStream> NewStream() {
        ComPtr<IMemoryStream> stream;
        EXPECT_EQ(CreateClassObject(CLSID_MemoryStream, &stream), S_OK);
        return stream;
    }
    // Size 0 gives an empty stream at position 0 that grows as it is written to.
    ComPtr<IMemoryStream> Created() {
        ComPtr<IMemoryStream> stream = NewStream();
        EXPECT_EQ(stream->Create1(nullptr, 0, 0), S_OK);
        return stream;
    }
    // The segment reference is released on return, so the address is good only as long as the
    // stream still holds that segment. The tests compare it and do not read through it.
    static void* Address(IMemoryStream* stream) {
        ComPtr<IMemorySegment32> segment;
        EXPECT_EQ(stream->QueryInterface(IID_IMemorySegment32, segment.PutVoid()), S_OK);
        void* address = nullptr;
        segment->GetSegm32(&address, nullptr);
        return address;
    }
    // The start value -1 is no possible size, so a getter that reports S_OK without storing a
    // result fails the caller's comparison.
    static int64_t Size(IDataStream* s) {
        int64_t size = -1;
        EXPECT_EQ(s->GetSize(&size), S_OK);
        return size;
    }
    static int64_t Position(IDataStream* s) {
        int64_t pos = -1;
        EXPECT_EQ(s->GetPosition(&pos), S_OK);
        return pos;
    }
};

TEST_F(MemoryStreamTest, UncreatedStreamRefusesDataAndAnswersEmpty) {
    ComPtr<IMemoryStream> s = NewStream();
    uint8_t b[4] = {};
    StartCapture();
    EXPECT_EQ(s->Read(b, 4, nullptr), E_ACCESSDENIED);
    EXPECT_EQ(s->Write(b, 4, nullptr), E_ACCESSDENIED);
    EXPECT_NE(StopCapture().find("Stream is not created"), std::string::npos);
    EXPECT_EQ(Size(s.Get()), 0);
    ComPtr<IMemorySegment32> segment;
    ASSERT_EQ(s->QueryInterface(IID_IMemorySegment32, segment.PutVoid()), S_OK);
    // Both outputs start with values that differ from the expected null and 0, which proves that
    // the call overwrites them.
    void* address = b;
    int64_t size = -1;
    // S_FALSE is a success code, so a caller testing with SUCCEEDED must still look at the address
    // before using it.
    EXPECT_EQ(segment->GetSegm32(&address, &size), S_FALSE);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(size, 0);

    char name[32];
    ComPtr<IClassInfo> info;
    ASSERT_EQ(s->QueryInterface(IID_IClassInfo, info.PutVoid()), S_OK);
    // The return value is the length without the terminating zero: "MemoryStream" has 12
    // characters.
    EXPECT_EQ(info->GetClassName(name, sizeof name), 12);
    EXPECT_STREQ(name, "MemoryStream");
}

TEST_F(MemoryStreamTest, CreateGivesFlagsThreeOnceOnly) {
    ComPtr<IMemoryStream> s = Created();
    int32_t flags = 0;
    EXPECT_EQ(s->GetAccessFlags(&flags), S_OK);
    EXPECT_EQ(flags, 3);
    StartCapture();
    // A second creation is refused even with the same arguments, so a stream in use cannot lose
    // its content this way.
    EXPECT_EQ(s->Create1(nullptr, 0, 0), E_ACCESSDENIED);
    EXPECT_NE(StopCapture().find("Already created"), std::string::npos);
}

// Growth is observed through the segment address: a write within the capacity keeps it,
// a write past it moves the bytes to a new segment.
TEST_F(MemoryStreamTest, GrowsByAQuarterPlus64) {
    // The field bytes is the amount one step adds, not a total. The steps bring the size to 1000,
    // 1024, 1025, 1345 and 1346.
    struct Step {
        uint32_t bytes;
        bool moves;
    };
    // 1024 first; 1025 grows to 1025 + 1025 / 4 + 64 = 1345; up to 1345 stays; 1346 grows.
    const Step steps[] = {{1000, false}, {24, false}, {1, true}, {320, false}, {1, true}};
    ComPtr<IMemoryStream> s = Created();
    std::vector<uint8_t> data(2048, 0x5A);
    void* before = Address(s.Get());
    for (const Step& step : steps) {
        // Each write continues at the position the last one left, so the sizes add up without any
        // SetPosition.
        ASSERT_EQ(s->Write(data.data(), step.bytes, nullptr), S_OK);
        void* after = Address(s.Get());
        EXPECT_EQ(after != before, step.moves) << "after writing to " << Size(s.Get());
        // The next step is compared with this address, not with the first one; otherwise each step
        // after the first move would look like a move.
        before = after;
    }
    EXPECT_EQ(Size(s.Get()), 1346);
}

TEST_F(MemoryStreamTest, ReadCodesAtAndPastTheEnd) {
    ComPtr<IMemoryStream> s = StreamOf({1, 2, 3, 4});
    uint8_t b[10] = {};
    uint32_t read = 99;
    // A short read is a success with its own code: 10 bytes are asked for, 4 are there, and the
    // count tells how many entries of b are valid.
    EXPECT_EQ(s->Read(b, 10, &read), S_FALSE);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(std::memcmp(b, "\x01\x02\x03\x04", 4), 0);
    // The first read left the position at 4, the end. With nothing left the code becomes a failure
    // and the count is set to 0, not left at 4.
    EXPECT_EQ(s->Read(b, 10, &read), E_NO_MORE_ITEMS);
    EXPECT_EQ(read, 0u);

    ASSERT_EQ(s->SetPosition(0), S_OK);
    StartCapture();
    // Without a count pointer the caller could not learn that fewer bytes arrived, so a short read
    // fails as a whole and the position stays where it was.
    EXPECT_EQ(s->Read(b, 10, nullptr), E_FAIL);
    EXPECT_NE(StopCapture().find("Wrong size"), std::string::npos);
    EXPECT_EQ(Position(s.Get()), 0) << "nothing is read";

    // Blocks of 4 from 10 bytes: S_OK, S_OK, S_FALSE with 2, then the end.
    ComPtr<IMemoryStream> ten = StreamOf(std::vector<uint8_t>(10, 7));
    // The two arrays run in parallel: entry i holds the code and the count of read i. The reads
    // start at positions 0, 4, 8 and 10.
    const HRESULT expected[] = {S_OK, S_OK, S_FALSE, E_NO_MORE_ITEMS};
    const uint32_t counts[] = {4, 4, 2, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ten->Read(b, 4, &read), expected[i]);
        EXPECT_EQ(read, counts[i]);
    }
}

TEST_F(MemoryStreamTest, PositionSizeAndWriteTruncation) {
    ComPtr<IMemoryStream> s = StreamOf(std::vector<uint8_t>(10, 1));
    // The position may equal the size, as that is where appending starts. One past it, 11, is
    // refused, and so is -1.
    EXPECT_EQ(s->SetPosition(10), S_OK);
    StartCapture();
    EXPECT_EQ(s->SetPosition(11), E_INVALIDARG);
    EXPECT_EQ(s->SetPosition(-1), E_INVALIDARG);
    StopCapture();
    EXPECT_EQ(s->SetSize(4), S_OK);
    // Shrinking pulls the position back from 10 to the new end, which keeps it within the stream.
    EXPECT_EQ(Position(s.Get()), 4);

    // A write ends the stream at its last byte.
    ComPtr<IMemoryStream> w = StreamOf(std::vector<uint8_t>(10, 1));
    const uint8_t two[2] = {9, 9};
    uint32_t written = 0;
    // Two bytes written at position 0 of a 10-byte stream leave 2 bytes, not 10. To change bytes
    // in the middle and keep the rest, use CopyFrom without truncation.
    EXPECT_EQ(w->Write(two, 2, &written), S_OK);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(Size(w.Get()), 2);
    ASSERT_EQ(w->SetPosition(0), S_OK);
    // Writing no bytes still cuts the stream at the current position, here 0, so it ends up empty.
    EXPECT_EQ(w->Write(two, 0, nullptr), S_OK);
    EXPECT_EQ(Size(w.Get()), 0);
}

TEST_F(MemoryStreamTest, CopyFromTruncates) {
    const uint8_t four[4] = {4, 4, 4, 4};
    for (bool truncate : {false, true}) {
        ComPtr<IMemoryStream> s = StreamOf(std::vector<uint8_t>(10, 1));
        // Start 0 plus 4 bytes puts the position at 4 in both runs. The last argument decides only
        // whether the 6 bytes behind the copied range survive.
        ASSERT_EQ(s->CopyFrom(four, 0, 4, truncate), S_OK);
        EXPECT_EQ(Size(s.Get()), truncate ? 4 : 10);
        EXPECT_EQ(Position(s.Get()), 4);
    }
}

// Negative sizes and indices, and sums that would wrap, are refused before any copy.
TEST_F(MemoryStreamTest, RefusesNegativeAndWrappingRanges) {
    ComPtr<IMemoryStream> s = StreamOf(std::vector<uint8_t>(10, 1));
    uint8_t b[16] = {};
    // The calls are stored and run later, inside the capture. The lambdas refer to s and b by
    // reference, so the table must not outlive them.
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
    };
    // With 10 bytes in the stream, 8 + 3 = 11 is simply too far. The sums 5 + INT64_MAX and
    // INT64_MAX + 2 do not fit in int64_t, so a check that adds first could see a negative end and
    // let them pass.
    const Case cases[] = {
        {"SetSize(-1)", [&] { return s->SetSize(-1); }},
        {"CopyTo start -1", [&] { return s->CopyTo(b, -1, 2); }},
        {"CopyTo size -1", [&] { return s->CopyTo(b, 2, -1); }},
        {"CopyTo wrapping", [&] { return s->CopyTo(b, 5, INT64_MAX); }},
        {"CopyTo past end", [&] { return s->CopyTo(b, 8, 3); }},
        {"CopyFrom start -1", [&] { return s->CopyFrom(b, -1, 2, false); }},
        {"CopyFrom size -1", [&] { return s->CopyFrom(b, 0, -1, false); }},
        {"CopyFrom wrapping", [&] { return s->CopyFrom(b, INT64_MAX, 2, false); }},
    };
    StartCapture();
    for (const Case& c : cases) EXPECT_EQ(c.call(), E_INVALIDARG) << c.what;
    StopCapture();
    // An unchanged size shows that none of the refused calls resized the stream first.
    EXPECT_EQ(Size(s.Get()), 10);
}

// Bytes between an old and a new length read as zeros, also where the segment held other
// bytes before.
TEST_F(MemoryStreamTest, GapsReadAsZeros) {
    ComPtr<IMemoryStream> s = StreamOf(std::vector<uint8_t>(300, 0xAA));
    // Shrinking first puts the old 0xAA bytes from index 10 on outside the stream; growing again
    // must not bring them back.
    ASSERT_EQ(s->SetSize(10), S_OK);
    ASSERT_EQ(s->SetSize(300), S_OK);
    std::vector<uint8_t> bytes = BytesOf(s.Get());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 10, bytes.end()), std::vector<uint8_t>(290, 0));

    ASSERT_EQ(s->SetSize(10), S_OK);
    const uint8_t tail[2] = {7, 7};
    // The copy starts beyond the end. The stream grows from 10 to 252 bytes, and the 240 bytes
    // from index 10 to 249 were not supplied by anyone, so they must be zero.
    ASSERT_EQ(s->CopyFrom(tail, 250, 2, false), S_OK);
    bytes = BytesOf(s.Get());
    ASSERT_EQ(bytes.size(), 252u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 10, bytes.begin() + 250), std::vector<uint8_t>(240, 0));
    EXPECT_EQ(bytes[250], 7);
}

TEST_F(MemoryStreamTest, ViewOnForeignSegment) {
    ComPtr<IMemoryAllocator32> allocator;
    ASSERT_EQ(CreateClassObject(CLSID_CommonMemoryAllocator32, &allocator), S_OK);
    ComPtr<IMemorySegment32> segment;
    ASSERT_EQ(allocator->AllocMemorySegment32(100, 0, 0, IID_IMemorySegment32, segment.PutVoid()), S_OK);

    ComPtr<IMemoryStream> s = NewStream();
    StartCapture();
    // The arguments after the segment are start and size. A size of -1 is refused, and so is start
    // 101 in a segment of 100 bytes; each message names its argument.
    EXPECT_EQ(s->Open1(segment.Get(), 10, -1, true), E_INVALIDARG);
    EXPECT_EQ(s->Open1(segment.Get(), 101, 0, true), E_INVALIDARG);
    std::string text = StopCapture();
    EXPECT_NE(text.find("size"), std::string::npos);
    EXPECT_NE(text.find("startIndex"), std::string::npos);

    for (bool writable : {true, false}) {
        ComPtr<IMemoryStream> view = NewStream();
        // Start 10 and size 90 end exactly at byte 100, the largest view possible from there.
        ASSERT_EQ(view->Open1(segment.Get(), 10, 90, writable), S_OK);
        int32_t flags = 0;
        view->GetAccessFlags(&flags);
        // Bit 2 is present in 3 and absent in 0x11; it is the bit that allows writing.
        EXPECT_EQ(flags, writable ? 3 : 0x11);
        EXPECT_EQ(Size(view.Get()), 90);
    }
    ComPtr<IMemoryStream> view = NewStream();
    ASSERT_EQ(view->Open1(segment.Get(), 10, 90, true), S_OK);
    std::vector<uint8_t> data(91, 3);
    StartCapture();
    // One byte more than the view holds. A view cannot move to a larger segment, so the write is
    // refused instead of growing. The 90-byte write that follows fits only because the position is
    // still 0.
    EXPECT_EQ(view->Write(data.data(), 91, nullptr), E_ACCESSDENIED);
    EXPECT_NE(StopCapture().find("Resize not possible"), std::string::npos);
    EXPECT_EQ(view->Write(data.data(), 90, nullptr), S_OK);
    void* address = nullptr;
    segment->GetSegm32(&address, nullptr);
    // Byte 0 of the view is byte 10 of the segment.
    EXPECT_EQ(static_cast<uint8_t*>(address)[10], 3) << "a view writes into the segment";
}

TEST_F(MemoryStreamTest, AccessFlagsDecideReadAndWrite) {
    ComPtr<IMemoryStream> s = StreamOf({1, 2});
    // The second argument takes bits away: without bit 2 writing is refused, while reading still
    // works.
    ASSERT_EQ(s->SetAccessFlags(0, 2), S_OK);
    StartCapture();
    EXPECT_EQ(s->Write("x", 1, nullptr), E_ACCESSDENIED);
    EXPECT_NE(StopCapture().find("Write not allowed"), std::string::npos);
    uint8_t b[2];
    EXPECT_EQ(s->Read(b, 2, nullptr), S_OK);
}

TEST_F(MemoryStreamTest, LockedStreamCannotBeDisposed) {
    ComPtr<IMemoryStream> s = StreamOf({1, 2, 3});
    ComPtr<IObjectLock> lock;
    ComPtr<IDisposable> disposable;
    ASSERT_EQ(s->QueryInterface(IID_IObjectLock, lock.PutVoid()), S_OK);
    ASSERT_EQ(s->QueryInterface(IID_IDisposable, disposable.PutVoid()), S_OK);
    ASSERT_EQ(lock->LockObject(0), S_OK);
    StartCapture();
    // Disposal is refused while the lock is held, and the refusal leaves the stream intact, so the
    // same call succeeds after UnlockObject.
    EXPECT_EQ(disposable->Dispose(), E_ACCESSDENIED);
    EXPECT_NE(StopCapture().find("Dispose by locked object"), std::string::npos);
    ASSERT_EQ(lock->UnlockObject(), S_OK);
    EXPECT_EQ(disposable->Dispose(), S_OK);
    EXPECT_EQ(disposable->IsDisposed(), S_OK);
    // Disposing twice is allowed and succeeds again.
    EXPECT_EQ(disposable->Dispose(), S_OK);
    uint8_t b[1];
    StartCapture();
    EXPECT_EQ(s->Read(b, 1, nullptr), E_OBJECT_DISPOSED);
    // The disposed state is what gets reported here, although the pointer is null as well.
    EXPECT_EQ(s->GetSize(nullptr), E_OBJECT_DISPOSED);
    StopCapture();
}

// A lock that cannot be taken fails the operation instead of running it unlocked.
TEST_F(MemoryStreamTest, UntakableLockFailsTheOperation) {
    ComPtr<IMemoryStream> s = StreamOf({1, 2, 3});
    ComPtr<IObjectLock> lock;
    ASSERT_EQ(s->QueryInterface(IID_IObjectLock, lock.PutVoid()), S_OK);
    StartCapture();
    Testing::FailMemoryStreamLocks(1);
    EXPECT_EQ(s->Write("x", 1, nullptr), E_FAIL);
    // The failure is armed anew before the second call. None is left over afterwards, or BytesOf
    // at the end would fail.
    Testing::FailMemoryStreamLocks(1);
    EXPECT_EQ(lock->LockObject(0), E_FAIL);
    std::string text = StopCapture();
    EXPECT_NE(text.find("LockObject()"), std::string::npos);
    EXPECT_EQ(BytesOf(s.Get()), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(MemoryStreamTest, OpaqueValueFace) {
    ComPtr<IMemoryStream> s = StreamOf({5, 6, 7});
    ComPtr<IValue> value;
    ASSERT_EQ(s->QueryInterface(IID_IValue, value.PutVoid()), S_OK);
    GUID type{};
    EXPECT_EQ(value->GetType(&type), S_OK);
    EXPECT_EQ(type, ValueType_Opaque);
    // A null buffer with size 0 asks for the length, so a caller can size its buffer before
    // fetching the bytes.
    EXPECT_EQ(value->GetValue(&ValueType_Opaque, nullptr, 0), 3);
    uint8_t b[3];
    EXPECT_EQ(value->GetValue(&ValueType_Opaque, b, 3), 3);
    StartCapture();
    // The buffer must hold the whole content: 2 bytes for a 3-byte stream give an error, not a
    // partial copy.
    EXPECT_EQ(value->GetValue(&ValueType_Opaque, b, 2), E_INVALIDARG);
    EXPECT_EQ(value->GetValue(&ValueType_UniString, nullptr, 0), E_INVALIDARG);
    std::string text = StopCapture();
    EXPECT_NE(text.find("Wrong size"), std::string::npos);
    EXPECT_NE(text.find("Wrong type; require ValueType_Opaque"), std::string::npos);
    const uint8_t two[2] = {8, 9};
    // The new value replaces the content entirely, so the third old byte is gone, and the position
    // stands behind the last byte set.
    EXPECT_EQ(value->SetValue(&ValueType_Opaque, two, 2), S_OK);
    EXPECT_EQ(BytesOf(s.Get()), (std::vector<uint8_t>{8, 9}));
    EXPECT_EQ(Position(s.Get()), 2) << "BytesOf reads through CopyTo";
}

TEST_F(MemoryStreamTest, CompareOrdersByLengthThenBytes) {
    ComPtr<IMemoryStream> a = StreamOf({1, 2, 3});
    ComPtr<IMemoryStream> b = StreamOf({1, 2, 3});
    // Its bytes are all smaller than those of a, yet a compares as less: 3 bytes against 4 settles
    // the order before any byte counts.
    ComPtr<IMemoryStream> longer = StreamOf({0, 0, 0, 0});
    ComPtr<IComparable> cmp;
    ASSERT_EQ(a->QueryInterface(IID_IComparable, cmp.PutVoid()), S_OK);
    int32_t result = 9;
    EXPECT_EQ(cmp->Compare(b.Get(), &result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Position(b.Get()), 3) << "the other stream's position is left at its end";
    EXPECT_EQ(cmp->Compare(longer.Get(), &result), S_OK);
    EXPECT_EQ(result, -1);
    // The same stream stands on both sides, so the result must be 0 even though comparing moves
    // the other stream's position.
    EXPECT_EQ(cmp->Compare(a.Get(), &result), S_OK);
    EXPECT_EQ(result, 0);
}

TEST_F(MemoryStreamTest, CloneIsIndependent) {
    ComPtr<IMemoryStream> s = StreamOf({1, 2, 3, 4});
    ComPtr<ICloneable> cloneable;
    ASSERT_EQ(s->QueryInterface(IID_ICloneable, cloneable.PutVoid()), S_OK);
    ComPtr<IMemoryStream> copy;
    ASSERT_EQ(cloneable->Clone(IID_IMemoryStream, copy.PutVoid()), S_OK);
    // The original is changed after cloning. If the two shared bytes, the copy would now start
    // with 9.
    ASSERT_EQ(s->CopyFrom("\x09", 0, 1, false), S_OK);
    EXPECT_EQ(BytesOf(copy.Get()), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_NE(Address(copy.Get()), Address(s.Get()));
}

// The stored bytes are copied into a stream that was not created, never viewed in place;
// the restored stream is an ordinary growable stream.
TEST_F(MemoryStreamTest, DeserializedStreamOwnsItsBytes) {
    std::vector<uint8_t> bytes(100);
    // Each of the 100 bytes has a different value, so a shifted or misplaced copy cannot go
    // unnoticed.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    ComPtr<IMemoryStream> original = StreamOf(bytes);
    ComPtr<IDataStream> image;
    ASSERT_EQ(BinarySaveToObject(original.Get(), IID_IDataStream, image.PutVoid()), S_OK);

    ComPtr<IMemoryStream> restored = NewStream();
    ASSERT_EQ(BinaryLoadFromObject(image.Get(), restored.Get()), S_OK);
    // The test gives up its reference to the image before it reads the restored stream.
    image.Reset();
    EXPECT_EQ(BytesOf(restored.Get()), bytes);
    std::vector<uint8_t> more(5000, 1);
    EXPECT_EQ(restored->Write(more.data(), 5000, nullptr), S_OK);
    // A write ends the stream at its last byte, so 5100 also shows that loading left the position
    // at 100, behind the restored bytes.
    EXPECT_EQ(Size(restored.Get()), 5100);
}

}  // namespace
