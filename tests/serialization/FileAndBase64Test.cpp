// Base64 text of data streams, and file streams through CLSID_FileStream.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "SerializationSupport.h"
#include "runtime/Object.h"
#include "serialization/DataStreamBase64.h"
#include "serialization/FileStream.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

using Bytes = std::vector<uint8_t>;

// A stream that only claims a size; every copy is counted.
class CSizedStream final : public TObject<IDataStream> {
public:
    explicit CSizedStream(int64_t size) : size_(size) {}
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IDataStream), TESSARY_QI_ENTRY(ISequentialDataStream)});
    }
    HRESULT Read(void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
    HRESULT Write(const void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
    HRESULT SetSize(int64_t) override { return E_NOTIMPL; }
    // The size is the one thing a caller can learn here; the other stream calls return E_NOTIMPL,
    // so a test needs no memory for huge sources.
    HRESULT GetSize(int64_t* pSize) override {
        *pSize = size_;
        return S_OK;
    }
    HRESULT SetPosition(int64_t) override { return E_NOTIMPL; }
    HRESULT GetPosition(int64_t*) override { return E_NOTIMPL; }
    HRESULT GetAccessFlags(int32_t*) override { return E_NOTIMPL; }
    HRESULT CopyTo(void*, int64_t, int64_t) override {
        // Counted before failing, so that a copy attempt is visible even though it moves no bytes.
        ++copies;
        return E_NOTIMPL;
    }
    HRESULT CopyFrom(const void*, int64_t, int64_t, bool) override { return E_NOTIMPL; }
    int copies = 0;

private:
    int64_t size_;
};

class FileAndBase64Test : public SerializationTest {
protected:
    static int64_t Position(IDataStream* s) {
        int64_t p = -1;
        s->GetPosition(&p);
        return p;
    }
    static std::string TempPath(const std::string& name) {
        return (std::filesystem::temp_directory_path() / ("quillane-file-" + std::to_string(getpid()) + "-" + name))
            .string();
    }
};

TEST_F(FileAndBase64Test, EncodeWholeStream) {
    struct Case {
        Bytes bytes;
        std::string text;
    };
    // One byte gives two characters and two pads, five bytes give seven characters and one pad,
    // and no bytes give an empty text.
    const Case cases[] = {{{0x66}, "Zg=="}, {{}, ""}, {{'f', 'o', 'o', 'b', 'a'}, "Zm9vYmE="}};
    for (const Case& c : cases) {
        ComPtr<IMemoryStream> source = StreamOf(c.bytes);
        // Old content shows that the text is replaced, above all for the empty source, where
        // nothing would be appended.
        std::string text = "old";
        ASSERT_EQ(EncodeBase64(source.Get(), &text), S_OK);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(Position(source.Get()), static_cast<int64_t>(c.bytes.size()));
    }
    // A long source takes the heap for its text.
    Bytes big(3000);
    // The cast wraps at 256, and as 7 is odd the pattern runs through all 256 byte values before
    // it repeats.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    std::string text;
    ASSERT_EQ(EncodeBase64(StreamOf(big).Get(), &text), S_OK);
    // 3000 / 3 = 1000 groups of four characters, without padding.
    EXPECT_EQ(text.size(), 4000u);
    ComPtr<IMemoryStream> back = StreamOf({});
    ASSERT_EQ(DecodeBase64(text, back.Get()), S_OK);
    EXPECT_EQ(BytesOf(back.Get()), big);
}

TEST_F(FileAndBase64Test, DecodeReplacesTheTarget) {
    // Ten bytes against a decoded length of one: the target must shrink to 1, not just have its
    // first byte overwritten.
    ComPtr<IMemoryStream> target = StreamOf(Bytes(10, 1));
    ASSERT_EQ(DecodeBase64("Zg==", target.Get()), S_OK);
    EXPECT_EQ(Position(target.Get()), 1);
    EXPECT_EQ(BytesOf(target.Get()), Bytes{0x66});

    ASSERT_EQ(DecodeBase64("", target.Get()), S_OK);
    EXPECT_EQ(BytesOf(target.Get()), Bytes{});

    ComPtr<IMemoryStream> kept = StreamOf({1, 2});
    StartCapture();
    // Three characters are no whole group of four. The target must come through the error
    // unchanged, so its two bytes remain.
    EXPECT_EQ(DecodeBase64("Zg=", kept.Get()), E_SYS_BADSIZE);
    EXPECT_NE(StopCapture().find("Base64_Decode"), std::string::npos);
    EXPECT_EQ(BytesOf(kept.Get()), (Bytes{1, 2}));

    ComPtr<IMemoryStream> readOnly = StreamOf({1});
    ASSERT_EQ(readOnly->SetAccessFlags(0x11, 0x13), S_OK);
    StartCapture();
    EXPECT_EQ(DecodeBase64("Zg==", readOnly.Get()), E_ACCESSDENIED);
    EXPECT_NE(StopCapture().find("Write not allowed"), std::string::npos);
}

// Text of 4 x size characters must fit a 32-bit count: sources of 2^29 bytes are refused
// before any byte is copied.
TEST_F(FileAndBase64Test, EncodeRefusesSourcesOf2Pow29) {
    // 2^29 x 4 = 2^31, one more than the largest signed 32-bit count of 2147483647. The second
    // size does not fit such a count even before the multiplication, and the third is negative.
    for (int64_t size : {int64_t{1} << 29, int64_t{1} << 31, int64_t{-1}}) {
        ComPtr<CSizedStream> source(new CSizedStream(size));
        std::string text = "kept";
        StartCapture();
        EXPECT_EQ(EncodeBase64(source.Get(), &text), E_INVALIDARG) << size;
        StopCapture();
        EXPECT_EQ(source->copies, 0);
        EXPECT_EQ(text, "kept");
    }
}

// Without a class registered under CLSID_FileStream the functions fail at creation. The
// check runs in a fresh process, where no test has registered the class yet.
TEST_F(FileAndBase64Test, WithoutFileStreamClassCreationFails) {
    // This style starts the test binary again for the child instead of going on from a fork, so
    // registrations made by earlier tests are absent there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ComPtr<IFileStream> file;
            const std::string captured = CaptureStderrOf([&] {
                const HRESULT hr = OpenFileStream(file.Put(), "/nonexistent", FileStreamMode_ReadOnly);
                // The exit code tells the cases apart: 2 for an unexpected success, 3 for a trace
                // that lacks the function name, 0 for the expected failure.
                if (hr >= 0) std::exit(2);
            });
            std::exit(captured.find("CreateFileStream") != std::string::npos ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FileAndBase64Test, FileStreamReadsWritesAndSeeks) {
    RegisterFileStreamClass();
    ComPtr<IFileStream> file;
    StartCapture();
    EXPECT_EQ(OpenFileStream(file.Put(), nullptr, FileStreamMode_ReadOnly), E_POINTER);
    EXPECT_EQ(OpenFileStream(nullptr, "x", FileStreamMode_ReadOnly), E_POINTER);
    EXPECT_EQ(OpenFileStream(file.Put(), TempPath("absent").c_str(), FileStreamMode_ReadOnly), E_FILE_NOT_FOUND);
    const std::string text = StopCapture();
    EXPECT_NE(text.find("fileName"), std::string::npos);
    EXPECT_NE(text.find("Open1"), std::string::npos);

    // The path reaches open(2) as it is: characters that mean something elsewhere stay.
    const std::string path = TempPath("a b %s $HOME ..txt");
    ASSERT_EQ(CreateFileStream(file.Put(), path.c_str(), FileStreamMode_ReadWrite), S_OK);
    ASSERT_EQ(file->Write("0123456789", 10, nullptr), S_OK);
    // Writes at offset 12 although the file holds 10 bytes, which leaves a gap at 10 and 11. The
    // size becomes 12 + 2 = 14, and the position is expected to follow to the end of the copied
    // bytes.
    ASSERT_EQ(file->CopyFrom("ab", 12, 2, false), S_OK);
    int64_t size = 0;
    EXPECT_EQ(file->GetSize(&size), S_OK);
    EXPECT_EQ(size, 14);
    EXPECT_EQ(Position(file.Get()), 14);
    file.Reset();
    ASSERT_TRUE(std::filesystem::exists(path));

    ASSERT_EQ(OpenFileStream(file.Put(), path.c_str(), FileStreamMode_ReadOnly), S_OK);
    int32_t flags = 0;
    EXPECT_EQ(file->GetAccessFlags(&flags), S_OK);
    EXPECT_EQ(flags, 0x11);
    char buffer[8] = {};
    uint32_t read = 0;
    ASSERT_EQ(file->SetPosition(8), S_OK);
    // From 8 to 14 there are 6 bytes for a request of 8: a short read gives S_FALSE and the count,
    // and the next one, at the end, gives E_NO_MORE_ITEMS with 0.
    EXPECT_EQ(file->Read(buffer, 8, &read), S_FALSE);
    EXPECT_EQ(read, 6u);
    EXPECT_EQ(std::string(buffer, 6), std::string("89\0\0ab", 6)) << "the gap reads as zeros";
    EXPECT_EQ(file->Read(buffer, 8, &read), E_NO_MORE_ITEMS);
    EXPECT_EQ(read, 0u);
    StartCapture();
    EXPECT_EQ(file->Write("x", 1, nullptr), E_ACCESSDENIED);
    // One past the size of 14; this read-only stream is expected to refuse a seek beyond its end.
    EXPECT_EQ(file->SetPosition(15), E_INVALIDARG);
    StopCapture();
    file.Reset();
    std::filesystem::remove(path);
}

}  // namespace
