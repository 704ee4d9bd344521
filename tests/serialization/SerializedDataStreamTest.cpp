/*
 * Checks the functions that size, build, search and rebuild a container of keyed chunks held in
 * one flat buffer. A container starts with a 16-byte header (total size, chunk count, a zero),
 * followed by a table of 32-byte entries (key, offset, size) and then the chunk bytes. Callers
 * first ask for the size, allocate that much and then build or rebuild, so many tests compare the
 * predicted size with the one written. Build makes the source containers, and ChunksOf with
 * Describe turn a result into short text such as "A1 B4 ".
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SerializationSupport.h"
#include "TessaryTest.h"
#include "serialization/SerializedDataStream.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// The keys differ only in the low digit of Data1, which Describe turns into the letters A to E.
constexpr GUID kA = MakeGuid("0000000A-0000-0000-0000-000000000000");
constexpr GUID kB = MakeGuid("0000000B-0000-0000-0000-000000000000");
constexpr GUID kC = MakeGuid("0000000C-0000-0000-0000-000000000000");
constexpr GUID kD = MakeGuid("0000000D-0000-0000-0000-000000000000");
constexpr GUID kE = MakeGuid("0000000E-0000-0000-0000-000000000000");

using Bytes = std::vector<uint8_t>;

// Little-endian writers for the expected images.
void Put64(Bytes& b, int64_t v) {
    // The lowest byte goes first, so 58 becomes 3A followed by seven zero bytes. The cast to
    // unsigned makes the shift well defined for negative values too.
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}
void Put32(Bytes& b, int32_t v) {
    // A count of -1 comes out as four FF bytes, which the header checks below make use of.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
// Takes the 16 bytes as they lie in memory, so Data1 of kA gives 0A 00 00 00 on a little-endian
// machine.
void PutGuid(Bytes& b, const GUID& g) {
    const auto* p = reinterpret_cast<const uint8_t*>(&g);
    b.insert(b.end(), p, p + 16);
}

// Holds its own copy of the bytes, so it stays valid after the container is gone.
struct Chunk {
    GUID key;
    Bytes bytes;
};

// The chunks of a container in table order.
std::vector<Chunk> ChunksOf(const Bytes& stream) {
    // Trusts the count, offsets and sizes it reads and checks no bounds, so pass it only
    // containers that were built successfully.
    std::vector<Chunk> chunks;
    const int32_t count = LoadInt32(stream.data() + 8);
    for (int32_t i = 0; i < count; ++i) {
        // Entry i begins at 16 + 32 * i: entry 0 at 16, entry 1 at 48. Within an entry the key is
        // at 0, the offset at 16 and the size at 24.
        const uint8_t* e = stream.data() + 16 + 32 * i;
        const int64_t offset = LoadInt64(e + 16);
        const int64_t size = LoadInt64(e + 24);
        // Offsets count from the start of the container, not from the end of the table, so no base
        // has to be added.
        chunks.push_back({LoadGuid(e), Bytes(stream.begin() + offset, stream.begin() + offset + size)});
    }
    return chunks;
}

// Writes a letter and a byte count for each chunk, with a space after each, the last one included.
// Chunks of 10 and 0 bytes under kA and kB give "A10 B0 ", and the expected strings need that
// final space.
std::string Describe(const std::vector<Chunk>& chunks) {
    std::string text;
    for (const Chunk& c : chunks) {
        text += static_cast<char>('A' + (c.key.Data1 & 0xF) - 0xA);
        text += std::to_string(c.bytes.size()) + " ";
    }
    return text;
}

// Sizes and builds in the order a caller must follow, with a buffer of exactly the computed size.
// Pass at least one tag, since data() of an empty vector may be null.
Bytes Build(const std::vector<SerializedDataStreamTag>& tags) {
    int64_t size = 0;
    EXPECT_EQ(CalcSerializedDataStreamSize(&size, tags.data(), static_cast<int32_t>(tags.size())), S_OK);
    Bytes stream(static_cast<size_t>(size));
    EXPECT_EQ(BuildSerializedDataStream(stream.data(), size, tags.data(), static_cast<int32_t>(tags.size())), S_OK);
    return stream;
}

class SerializedDataStreamTest : public TessaryTest {};

TEST_F(SerializedDataStreamTest, BuildsByteExactContainers) {
    const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The size of 5 must not count: a skip tag adds neither a table entry nor data.
    const SerializedDataStreamTag skip{SerializedDataStreamKey_Skip, 5, nullptr};
    const SerializedDataStreamTag a{kA, 10, ten.data()};
    // An empty chunk is not skipped. It adds no data but still takes an entry of 32 bytes.
    const SerializedDataStreamTag b{kB, 0, nullptr};

    Bytes empty;
    // Even without chunks the size is 48: 16 for the header and 32 for one zeroed entry. The count
    // stays 0.
    Put64(empty, 48);
    Put32(empty, 0);
    Put32(empty, 0);
    empty.resize(48, 0);

    Bytes one;
    // One chunk fills the entry that is there anyway, so its data starts at 48 and the total is 48
    // + 10 = 58.
    Put64(one, 58);
    Put32(one, 1);
    Put32(one, 0);
    PutGuid(one, kA);
    Put64(one, 48);
    Put64(one, 10);
    one.insert(one.end(), ten.begin(), ten.end());

    Bytes two;
    // Two entries move the data to 16 + 2 * 32 = 80, and 10 bytes of data make 90.
    Put64(two, 90);
    Put32(two, 2);
    Put32(two, 0);
    PutGuid(two, kA);
    Put64(two, 80);
    Put64(two, 10);
    PutGuid(two, kB);
    // The empty second chunk has an offset equal to the total size, so a reader must accept an
    // offset at the very end when the size is 0.
    Put64(two, 90);
    Put64(two, 0);
    two.insert(two.end(), ten.begin(), ten.end());

    struct Case {
        std::vector<SerializedDataStreamTag> tags;
        Bytes expected;
    };
    const Case cases[] = {{{}, empty}, {{skip}, empty}, {{a}, one}, {{skip, a, skip}, one}, {{a, b}, two}};
    for (const Case& c : cases) {
        // Supplies a pointer that is not null for the case without tags; with a count of 0 its
        // content does not matter.
        const SerializedDataStreamTag none{};
        const SerializedDataStreamTag* tags = c.tags.empty() ? &none : c.tags.data();
        int64_t size = 0;
        EXPECT_EQ(CalcSerializedDataStreamSize(&size, tags, static_cast<int32_t>(c.tags.size())), S_OK);
        ASSERT_EQ(size, static_cast<int64_t>(c.expected.size()));
        // Four extra marker bytes show whether the build writes past the size it announced. A
        // buffer larger than needed is accepted.
        Bytes built(static_cast<size_t>(size) + 4, 0xCC);
        EXPECT_EQ(BuildSerializedDataStream(built.data(), static_cast<int64_t>(built.size()), tags,
                                            static_cast<int32_t>(c.tags.size())),
                  S_OK);
        EXPECT_EQ(Bytes(built.begin(), built.begin() + size), c.expected);
        EXPECT_EQ(Bytes(built.begin() + size, built.end()), Bytes(4, 0xCC)) << "bytes after StreamSize stay";
    }
    ExpectGolden("sds-two-chunks.bin", two);
}

TEST_F(SerializedDataStreamTest, ZeroSizedChunkWarns) {
    const SerializedDataStreamTag tags[] = {{kA, 10, nullptr}, {kB, 0, nullptr}};
    // Set before the sizing call, because that call writes the warning looked for below.
    SetDiagnosticLevel(0x50);
    StartCapture();
    int64_t size = 0;
    EXPECT_EQ(CalcSerializedDataStreamSize(&size, tags, 2), S_OK);
    const std::string text = StopCapture();
    // The warning changes nothing in the result: two entries end at 80, and the first chunk adds
    // 10.
    EXPECT_EQ(size, 90);
    EXPECT_NE(text.find("pTags[1].Size == 0 for 0000000B-0000-0000-0000-000000000000"), std::string::npos) << text;
}

TEST_F(SerializedDataStreamTest, BuildRefusals) {
    // The bad key comes second on purpose: if keys were checked while writing, the first chunk
    // would already be in the buffer when the error is found.
    const SerializedDataStreamTag nullKey[] = {{kA, 4, nullptr}, {GUID_Null, 4, nullptr}};
    int64_t size = 0;
    EXPECT_EQ(CalcSerializedDataStreamSize(&size, nullKey, 2), S_OK) << "keys are not examined when sizing";
    Bytes buffer(static_cast<size_t>(size), 0xCC);
    StartCapture();
    EXPECT_EQ(BuildSerializedDataStream(buffer.data(), size, nullKey, 2), E_INVALIDARG);
    EXPECT_NE(StopCapture().find("pTags[1].Key == GUID_Null"), std::string::npos);
    EXPECT_EQ(buffer, Bytes(static_cast<size_t>(size), 0xCC)) << "nothing is written";

    const SerializedDataStreamTag two[] = {{kA, 4, nullptr}, {kB, 4, nullptr}};
    ASSERT_EQ(CalcSerializedDataStreamSize(&size, two, 2), S_OK);
    // One byte short: the container needs 80 + 4 + 4 = 88 bytes and gets 87.
    Bytes shortBuffer(static_cast<size_t>(size - 1));
    StartCapture();
    EXPECT_EQ(BuildSerializedDataStream(shortBuffer.data(), size - 1, two, 2), E_INVALIDARG);
    EXPECT_NE(StopCapture().find("bufferSize too small"), std::string::npos);

    // A negative size is caught when sizing, before a caller could allocate a buffer from a wrong
    // total.
    const SerializedDataStreamTag negative{kA, -1, nullptr};
    StartCapture();
    EXPECT_EQ(CalcSerializedDataStreamSize(&size, &negative, 1), E_INVALIDARG);
    EXPECT_NE(StopCapture().find("Negative pTags[i].Size"), std::string::npos);
}

TEST_F(SerializedDataStreamTest, LookupFindsTheLastChunkOfAKey) {
    const uint8_t first[2] = {1, 1};
    const uint8_t second[3] = {2, 2, 2};
    // kA appears twice with different bytes and lengths, so the result tells which one was taken:
    // 3 bytes of 2 mean the later one.
    const Bytes stream = Build({{kA, 2, first}, {kB, 0, nullptr}, {kA, 3, second}});
    void* data = nullptr;
    int64_t size = 0;
    ASSERT_EQ(GetSerializedDataStreamChunk(stream.data(), static_cast<int64_t>(stream.size()), kA, &data, &size), S_OK);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(std::memcmp(data, second, 3), 0);
    // A chunk without bytes still counts as present.
    EXPECT_EQ(ContainsSerializedDataStreamChunk(stream.data(), static_cast<int64_t>(stream.size()), kB), S_OK);
    EXPECT_EQ(GetSerializedDataStreamChunk(stream.data(), static_cast<int64_t>(stream.size()), kC, &data, &size),
              E_NOT_FOUND);
    // For a missing key this function gives S_FALSE, a success code, where the lookup gives the
    // failure E_NOT_FOUND. Compare with S_OK, as SUCCEEDED would be true in both outcomes.
    EXPECT_EQ(ContainsSerializedDataStreamChunk(stream.data(), static_cast<int64_t>(stream.size()), kC), S_FALSE);
}

// The header is checked against its own limits and against the bytes the caller has.
TEST_F(SerializedDataStreamTest, LookupChecksTheHeader) {
    // The buffer has 48 bytes whatever the header claims, so the cases can announce more than is
    // there.
    auto header = [](int64_t streamSize, int32_t count) {
        Bytes b;
        Put64(b, streamSize);
        Put32(b, count);
        Put32(b, 0);
        b.resize(48, 0);
        return b;
    };
    // The field available is the length passed to the lookup, kept apart from the real length of
    // stream.
    struct Case {
        Bytes stream;
        int64_t available;
        const char* text;
    };
    // The limits in numbers: 47 is below the smallest container of 48, and 9000000000 is refused
    // even when the caller claims to have that much. Two entries need 16 + 64 = 80 bytes and do
    // not fit in 48. With 12 bytes not even the 16-byte header is complete.
    const Case cases[] = {
        {header(47, 0), 48, "StreamSize"},
        {header(9000000000LL, 0), 9000000000LL, "StreamSize"},
        {header(48, 2), 48, "count"},
        {header(48, -1), 48, "count"},
        {header(96, 0), 48, "StreamSize"},  // claims more than the caller has
        {header(48, 0), 12, "StreamSize"},
    };
    for (const Case& c : cases) {
        StartCapture();
        EXPECT_EQ(GetSerializedDataStreamChunk(c.stream.data(), c.available, kA, nullptr, nullptr), E_INVALIDARG);
        EXPECT_NE(StopCapture().find(c.text), std::string::npos) << c.text;
    }
    Bytes badEntry = Build({{kA, 4, nullptr}});
    // The first 16 skips the header, the second skips the key of entry 0. The container has 48 + 4
    // = 52 bytes, so offset 60 lies outside although the header itself is in order.
    StoreInt64(badEntry.data() + 16 + 16, 60);  // offset past the end
    StartCapture();
    EXPECT_EQ(GetSerializedDataStreamChunk(badEntry.data(), static_cast<int64_t>(badEntry.size()), kA, nullptr, nullptr),
              E_INVALIDARG);
    StopCapture();
}

TEST_F(SerializedDataStreamTest, RebuildReplacesAddsAndRemoves) {
    const uint8_t a[1] = {'a'};
    const uint8_t b[2] = {'b', 'b'};
    const uint8_t c[3] = {'c', 'c', 'c'};
    const uint8_t bNew[4] = {'B', 'B', 'B', 'B'};
    const uint8_t d[5] = {'d', 'd', 'd', 'd', 'd'};
    const uint8_t e[6] = {'e', 'e', 'e', 'e', 'e', 'e'};
    const Bytes source = Build({{kA, 1, a}, {kB, 2, b}, {kC, 3, c}});

    struct Case {
        std::vector<SerializedDataStreamTag> include;
        std::vector<SerializedDataStreamTag> exclude;
        std::string expected;
    };
    // In the first case B is replaced in its place, C is dropped, and the new chunks follow the
    // kept ones in reverse order of the include list: E before D. Its size is 16 + 4 * 32 + 16 =
    // 160. Naming the same key twice in the exclude list has no further effect.
    const Case cases[] = {
        {{{kB, 4, bNew}, {kD, 5, d}, {kE, 6, e}}, {{kC, 0, nullptr}}, "A1 B4 E6 D5 "},
        {{}, {{kC, 0, nullptr}, {kC, 0, nullptr}}, "A1 B2 "},
        {{{kC, 5, d}}, {{kC, 0, nullptr}}, "A1 B2 C5 "},  // in both lists: the include tag wins
        {{}, {}, "A1 B2 C3 "},
    };
    for (const Case& k : cases) {
        // An empty list is passed as null with a count of 0, which both functions accept.
        const SerializedDataStreamTag* incl = k.include.empty() ? nullptr : k.include.data();
        const SerializedDataStreamTag* excl = k.exclude.empty() ? nullptr : k.exclude.data();
        const auto nIncl = static_cast<int32_t>(k.include.size());
        const auto nExcl = static_cast<int32_t>(k.exclude.size());
        int64_t predicted = 0;
        StartCapture();
        // No length of the source is passed, so it must be a complete container whose header is
        // right.
        ASSERT_EQ(RecalcSerializedDataStreamSize(source.data(), &predicted, incl, nIncl, excl, nExcl), S_OK);
        Bytes target(static_cast<size_t>(predicted));
        ASSERT_EQ(RebuildSerializedDataStream(source.data(), target.data(), predicted, incl, nIncl, excl, nExcl), S_OK);
        StopCapture();
        // The size in the new header must equal the prediction, since the target was allocated
        // from it.
        EXPECT_EQ(LoadInt64(target.data()), predicted);
        const auto chunks = ChunksOf(target);
        EXPECT_EQ(Describe(chunks), k.expected);
    }
    // The replaced chunk carries the tag's bytes.
    const SerializedDataStreamTag replace[] = {{kB, 4, bNew}};
    Bytes target(200);
    ASSERT_EQ(RebuildSerializedDataStream(source.data(), target.data(), 200, replace, 1, nullptr, 0), S_OK);
    // Index 1 is still B, because a replacement keeps its place in the table. The result needs 112
    // + 8 = 120 bytes, so a target of 200 is larger than necessary.
    EXPECT_EQ(ChunksOf(target)[1].bytes, Bytes(bNew, bNew + 4));
}

// Every chunk of a duplicated key counts the way the rebuild writes it, so the predicted
// size is the built size for each combination.
TEST_F(SerializedDataStreamTest, DuplicateKeysSizeAsRebuilt) {
    const Bytes source = Build({{kA, 10, nullptr}, {kB, 5, nullptr}, {kA, 20, nullptr}});
    const SerializedDataStreamTag aNew{kA, 7, nullptr};
    // Only the key matters for excluding; the size of 0 is not compared with the chunks.
    const SerializedDataStreamTag aOut{kA, 0, nullptr};
    const SerializedDataStreamTag cNew{kC, 3, nullptr};
    struct Case {
        std::vector<SerializedDataStreamTag> include;
        std::vector<SerializedDataStreamTag> exclude;
        std::string expected;
    };
    // An include tag replaces both chunks of kA, giving 112 + 7 + 5 + 7 = 131 bytes, and an
    // exclude tag removes both, giving 48 + 5 = 53. In the last case the include tag wins for both
    // chunks and C is added: 144 + 22 = 166.
    const Case cases[] = {
        {{aNew}, {}, "A7 B5 A7 "},
        {{}, {aOut}, "B5 "},
        {{}, {aOut, aOut}, "B5 "},
        {{aNew, cNew}, {aOut}, "A7 B5 A7 C3 "},
    };
    for (const Case& k : cases) {
        const SerializedDataStreamTag* incl = k.include.empty() ? nullptr : k.include.data();
        const SerializedDataStreamTag* excl = k.exclude.empty() ? nullptr : k.exclude.data();
        int64_t predicted = 0;
        int32_t count = 0;
        StartCapture();
        // Gives size and count in one call. It gets the same lists as the rebuild below, as the
        // prediction holds only for equal arguments.
        ASSERT_EQ(GetSerializedDataStreamInfo(&predicted, &count, source.data(), incl,
                                              static_cast<int32_t>(k.include.size()), excl,
                                              static_cast<int32_t>(k.exclude.size())),
                  S_OK);
        Bytes target(static_cast<size_t>(predicted));
        EXPECT_EQ(RebuildSerializedDataStream(source.data(), target.data(), predicted, incl,
                                              static_cast<int32_t>(k.include.size()), excl,
                                              static_cast<int32_t>(k.exclude.size())),
                  S_OK)
            << k.expected;
        StopCapture();
        EXPECT_EQ(LoadInt64(target.data()), predicted);
        // The predicted count must match the table actually written, including both entries of a
        // duplicated key.
        EXPECT_EQ(count, static_cast<int32_t>(ChunksOf(target).size()));
        EXPECT_EQ(Describe(ChunksOf(target)), k.expected);
    }
}

TEST_F(SerializedDataStreamTest, RebuildRefusesUnsafeTargets) {
    Bytes source = Build({{kA, 1, nullptr}, {kB, 1, nullptr}, {kC, 1, nullptr}});
    StartCapture();
    EXPECT_EQ(RebuildSerializedDataStream(source.data(), source.data(), static_cast<int64_t>(source.size()), nullptr, 0,
                                          nullptr, 0),
              E_NOT_SUPPORTED_BY_INSTANCE);
    // The target starts inside the source, so writing its header would destroy entries not yet
    // read. Its 40 bytes are too few as well, but the overlap is what gets reported.
    EXPECT_EQ(RebuildSerializedDataStream(source.data(), source.data() + 8, 40, nullptr, 0, nullptr, 0),
              E_NOT_SUPPORTED_BY_INSTANCE);
    // A target smaller than the new header area is refused before anything is written
    // (the buffer has exactly the given size, so a write past it would be caught).
    auto small = std::make_unique<uint8_t[]>(40);
    // Three chunks need 16 + 3 * 32 = 112 bytes before any data, far more than 40. The fill value
    // shows at the end that no byte was changed.
    std::memset(small.get(), 0xCC, 40);
    EXPECT_EQ(RebuildSerializedDataStream(source.data(), small.get(), 40, nullptr, 0, nullptr, 0), E_INVALIDARG);
    std::string text = StopCapture();
    EXPECT_NE(text.find("pStream == pTargetBuffer"), std::string::npos);
    EXPECT_NE(text.find("bufferSize"), std::string::npos);
    EXPECT_EQ(Bytes(small.get(), small.get() + 40), Bytes(40, 0xCC));

    // Two include tags with one key leave open which bytes should be used, so they are refused,
    // unlike repeated keys in the exclude list or in the source.
    const SerializedDataStreamTag duplicates[] = {{kD, 1, nullptr}, {kD, 2, nullptr}};
    // There is ample room for the result, so the refusal cannot come from the buffer size.
    Bytes target(400);
    StartCapture();
    EXPECT_EQ(RebuildSerializedDataStream(source.data(), target.data(), 400, duplicates, 2, nullptr, 0), E_INVALIDARG);
    EXPECT_NE(StopCapture().find("pInclTags[0].Key == pInclTags[1].Key"), std::string::npos);
}

}  // namespace
