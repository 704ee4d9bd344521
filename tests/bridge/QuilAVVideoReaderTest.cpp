/*
 * Checks the video reader against small movies whose properties and pictures are known. Most tests
 * open a reader on a path or an item, choose a pixel format and read frames by number; a few probe
 * formats on a closed reader. Pictures are verified through numbers drawn into the frames, colour
 * bars, or a separate decode by the FFmpeg libraries or tool. The count of decode runs shows
 * whether a read came from the cache, read on or started afresh. Later groups cover copies into a
 * caller's buffer, movies that are broken or cut short, and opening and closing.
 */
#include <cmath>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "TestMovies.h"
#include "../support/ReadingRuleMovies.h"
#include "bridge/QuilAVVideoReader.h"
#include "platform/AssetReader.h"
#include "platform/PixelFormat.h"

using namespace QuilPlatform;

namespace {

using TestMovies::AssetItem;

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. The reader is
// returned even when opening failed, so the failure shows up here with the reader's error.
std::shared_ptr<QuilAVVideoReader> OpenUrlReader(const std::string& path) {
    auto reader = QuilAVVideoReader::createVideoReaderWithURL(path);
    EXPECT_TRUE(reader);
    EXPECT_EQ(reader->open(), 0) << reader->lastError();
    return reader;
}

// Receives everything a read hands out. The plane count starts at -1, so the 0 expected for packed
// formats cannot be a leftover of the initial value.
struct Frame {
    int32_t planes = -1;
    uint8_t* base[3] = {};
    int32_t width[3] = {};
    int32_t height[3] = {};
    int32_t bytesPerRow[3] = {};
};

// Passes on the reader's own result: 0 when the frame was read, -1 for a frame number out of
// range.
int32_t Read(QuilAVVideoReader& reader, int64_t n, Frame* f) {
    return reader.getFrame(n, &f->planes, f->base, f->width, f->height, f->bytesPerRow);
}

// ---- properties -------------------------------------------------------------------------------

struct PropertyCase {
    const char* movie;
    int width, height;
    double rate;
    int64_t frames;
    const char* codec;
    // 0 is progressive, 1 top field first and 2 bottom field first, as the tff and bff movies
    // show.
    int64_t scanType;
    double pixelAspect;
    // The number of quarter turns, 0 to 3, also used as index into the table of matrix values in
    // the test.
    int rotationConstant;
    // Ticks a second of the video track. At 30000 a frame of a 29.97 movie lasts 1001 ticks; at
    // 12800 a frame of a 25 movie lasts 512.
    int32_t timeScale;
};

// Empty, as it only ties the parameter type to the test. The table of movies comes from the
// instantiation below.
class ReaderProperties : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(ReaderProperties, AnswerTheTrack) {
    const PropertyCase& c = GetParam();
    const std::string path = TestMovies::Path(c.movie);
    ASSERT_FALSE(path.empty());
    auto reader = OpenUrlReader(path);
    EXPECT_EQ(reader->frameSize(), (Size{double(c.width), double(c.height)}));
    EXPECT_NEAR(reader->frameRate(), c.rate, 1e-4);
    EXPECT_EQ(reader->frameCount(), c.frames);
    EXPECT_EQ(QuilAVVideoReader::codecName(reader->fourCharCode()), c.codec);
    EXPECT_EQ(reader->scanType(), c.scanType);
    EXPECT_DOUBLE_EQ(reader->pixelAspectRatio(), c.pixelAspect);
    const AffineTransform t = reader->transform();
    EXPECT_EQ(reader->rotationConstant(), c.rotationConstant);
    // The stored matrix: sin of the angle in b (+90 degrees: b = 1).
    const double b[] = {0, -1, 0, 1};
    // Constants 1 and 3 have b = -1 and 1, while 0 and 2 both have b = 0. The matrix value alone
    // cannot tell an upright movie from one upside down, so the constant is checked as well.
    EXPECT_NEAR(t.b, b[c.rotationConstant], 1e-9);
    EXPECT_EQ(reader->naturalTimeScale(), c.timeScale);
    EXPECT_FALSE(reader->formatName().empty());
    EXPECT_FALSE(reader->useRandomAccess());
    // Asking for all the properties above must not have read a frame: the position is still the
    // one of a reader that has delivered nothing.
    EXPECT_EQ(reader->currentReadPosition(), -1);
}

INSTANTIATE_TEST_SUITE_P(Movies, ReaderProperties,
                         ::testing::Values(PropertyCase{"h264_2997.mp4", 64, 48, 30000.0 / 1001, 30, "avc1", 0, 1.0, 0, 30000},
                                           PropertyCase{"prores.mov", 64, 48, 25, 10, "apcn", 0, 1.0, 0, 12800},
                                           PropertyCase{"jpeg.mov", 64, 48, 25, 10, "jpeg", 0, 1.0, 0, 12800},
                                           PropertyCase{"tff.mp4", 64, 48, 30000.0 / 1001, 12, "avc1", 1, 1.0, 0, 30000},
                                           PropertyCase{"bff.mp4", 64, 48, 30000.0 / 1001, 12, "avc1", 2, 1.0, 0, 30000},
                                           PropertyCase{"par.mp4", 64, 48, 25, 10, "avc1", 0, 10.0 / 11, 0, 12800},
                                           PropertyCase{"rot90.mp4", 64, 48, 30000.0 / 1001, 30, "avc1", 0, 1.0, 3, 30000},
                                           PropertyCase{"rot270.mp4", 64, 48, 30000.0 / 1001, 30, "avc1", 0, 1.0, 1, 30000},
                                           PropertyCase{"rot180.mp4", 64, 48, 30000.0 / 1001, 30, "avc1", 0, 1.0, 2, 30000}),
                         [](const auto& info) {
                             // Turns rot90.mp4 into rot90_mp4, because gtest allows only letters,
                             // digits and underscores in the name. The ending is kept, so movies
                             // that differ only in it stay apart.
                             std::string n = info.param.movie;
                             return n.substr(0, n.find('.')) + "_" + n.substr(n.find('.') + 1);
                         });

TEST(ReaderProperties, CodecDetailsAndSpacings) {
    auto prores = OpenUrlReader(TestMovies::Path("prores.mov"));
    EXPECT_EQ(prores->colorSampling(), "YCbCr 4:2:2 10");
    EXPECT_EQ(prores->formatName(), "Apple ProRes (iCodec Pro)");
    auto par = OpenUrlReader(TestMovies::Path("par.mp4"));
    EXPECT_EQ(par->pixelAspectRatioHorizSpacing(), 10);
    EXPECT_EQ(par->pixelAspectRatioVerticalSpacing(), 11);
    // This movie has no sampling to report, and the answer is an empty text rather than an error.
    EXPECT_EQ(par->colorSampling(), "");
    EXPECT_GT(par->bitRate(), 0);
    // Ten frames at 25 a second last 0.4 s.
    EXPECT_NEAR(par->streamLength(), 0.4, 1e-6);
    EXPECT_EQ(QuilAVVideoReader::codecName(FourCC('a', 'v', 'c', '1')), "avc1");
}

TEST(ReaderProperties, TimeCodeAndMetadata) {
    auto tc = OpenUrlReader(TestMovies::Path("timecode.mov"));
    // A value the reader would not leave by chance, so the checks can tell flags that were written
    // from flags left alone.
    uint32_t flags = 0xffff;
    // One hour at 30 numbers a second is 108000. Drop frame skips 2 numbers in each minute except
    // every tenth, so 54 x 2 = 108 are missing, which leaves 107892.
    EXPECT_EQ(tc->timecode(&flags), 107892);  // 01:00:00;00 at 29.97 drop frame
    EXPECT_EQ(flags & TimeCodeFlags::DropFrame, TimeCodeFlags::DropFrame);
    auto none = OpenUrlReader(TestMovies::Path("h264_2997.mp4"));
    flags = 0xffff;
    EXPECT_EQ(none->timecode(&flags), 0);
    // Without a time code track the reader returns 0 and leaves the caller's flags as they were.
    EXPECT_EQ(flags, 0xffffu);

    auto withMetadata = OpenUrlReader(TestMovies::Path("metadata.mov"));
    auto items = withMetadata->getMetadata();
    ASSERT_TRUE(items.has_value());
    bool title = false;
    for (const MetadataItem& item : *items) title = title || (item.key == "title" && item.value == "Quillane");
    EXPECT_TRUE(title);
    auto without = OpenUrlReader(TestMovies::Path("nometadata.mov"));
    // A movie without metadata gives no list at all, not an empty one.
    EXPECT_FALSE(without->getMetadata().has_value());
}

TEST(ReaderProperties, TimeCodeWrapsIntoOneDay) {
    struct Case {
        int64_t value;
        uint32_t flags;
        uint32_t quanta;
        int32_t expected;
    };
    // A day has 86400 seconds of quanta frames, less the numbers that drop frame skips: at 30 that
    // is 2592000 - 2 x 1296 = 2589408, so 2589410 wraps to 2. A negative value counts back from
    // the end of the day when the flag permits it, -5 at 25 giving 2160000 - 5 = 2159995, and is 0
    // otherwise. A quanta of 0 gives 0, with no division by it.
    const Case cases[] = {
        {2589410, TimeCodeFlags::DropFrame, 30, 2},   // a drop-frame day has 2,589,408 frames
        {2589410, 0, 30, 2589410},                    // a plain day has 2,592,000
        {5184000, TimeCodeFlags::DropFrame, 60, 5184000 - 4 * 1296 * 1 - 5184000 + 5184000 - 0},
        {-5, TimeCodeFlags::NegTimesOK, 25, 25 * 86400 - 5},
        {-5, 0, 25, 0},
        {107892, TimeCodeFlags::DropFrame, 30, 107892},
        {1234, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The 60-frame drop-frame row takes its expectation from this line and not from the table.
        // Four numbers are skipped in 1296 of the day's 1440 minutes, which leaves 5184000 - 5184
        // = 5178816, so 5184000 wraps to 5184.
        const int64_t perDay = c.quanta == 60 && c.flags == TimeCodeFlags::DropFrame ? 60 * 86400 - 4 * 1296 : 0;
        const int32_t expected = perDay != 0 ? int32_t(c.value % perDay) : c.expected;
        EXPECT_EQ(QuilAVVideoReader::wrapTimecode(c.value, c.flags, c.quanta), expected) << c.value << " q" << c.quanta;
    }
}

TEST(ReaderProperties, CameraClipAsFfprobeReportsIt) {
    const std::string clip = TestMovies::CameraClip();
    // The clip is not there on every machine, so its absence skips the test instead of failing it.
    if (clip.empty()) GTEST_SKIP() << "the camera clip is not on this machine";
    auto reader = OpenUrlReader(clip);
    EXPECT_EQ(reader->frameSize(), (Size{848, 480}));
    EXPECT_NEAR(reader->frameRate(), 30000.0 / 1001, 1e-4);
    EXPECT_EQ(reader->frameCount(), 315);
    EXPECT_EQ(QuilAVVideoReader::codecName(reader->fourCharCode()), "avc1");
    EXPECT_EQ(reader->naturalTimeScale(), 90000);
    EXPECT_EQ(reader->scanType(), 0);
    // 315 frames of 1001 / 30000 s each are 10.5105 s.
    EXPECT_NEAR(reader->streamLength(), 10.5105, 1e-6);
    uint32_t flags = 0xffff;
    // Plain counting without dropped numbers: 56675 seconds x 30 + 10 = 1700260.
    EXPECT_EQ(reader->timecode(&flags), ((15 * 60 + 44) * 60 + 35) * 30 + 10);  // 15:44:35:10
    EXPECT_EQ(flags & TimeCodeFlags::DropFrame, 0u);
    Frame f;
    reader->setPixelFormatType(PixelFormat::Grey8);
    ASSERT_EQ(Read(*reader, 314, &f), 0) << reader->lastError();
    EXPECT_EQ(f.width[0], 848);
    // Frame 314 is the last of 315, so 315 is already out of range.
    EXPECT_EQ(Read(*reader, 315, &f), -1);
}

// ---- rates and counts -------------------------------------------------------------------------

TEST(ReaderRate, SampleStepUnderOneMillisecondGivesTheMeasuredRate) {
    auto reader = OpenUrlReader(TestMovies::Path("vfr.mov"));
    EXPECT_NEAR(reader->frameRate(), 25.0, 1e-9);  // the first two samples are 40 ms apart
    // 1200 ticks of 1/30000 s are 0.04 s, the step that gives the 25 frames a second above.
    EXPECT_EQ(reader->minFrameDuration(), MediaTime::make(1200, 30000));
    EXPECT_EQ(reader->pixelFormatType(), PixelFormat::ARGB32);
    // The position is the frame after the last one read, so measuring the rate has read frames 0
    // and 1. The movies in the properties test, whose rate needs no measuring, stay at -1.
    EXPECT_EQ(reader->currentReadPosition(), 2);
}

// Two samples at one time: the second gets a time one frame step after the first, so the rate
// measured from them is the stream's, and every sample is a frame.
TEST(ReaderRate, TwoSamplesAtOneTimeGiveTheStreamsRate) {
    auto reader = OpenUrlReader(TestMovies::Path("same_time.mov"));
    EXPECT_NEAR(reader->frameRate(), 30.0, 1e-9);
    EXPECT_EQ(reader->frameCount(), 12);
    Frame f;
    // Frame 11 is the last of 12. Had the two samples at one time been merged into one frame, this
    // number would not exist.
    EXPECT_EQ(Read(*reader, 11, &f), 0) << reader->lastError();
}

// ---- frame reads ----------------------------------------------------------------------------------

TEST(ReaderFrames, LastFrameReadsAndFrameCountDoesNot) {
    auto reader = OpenUrlReader(TestMovies::Path("counting.mp4"));
    ASSERT_EQ(reader->frameCount(), 320);
    reader->setPixelFormatType(PixelFormat::Grey8);
    Frame f;
    ASSERT_EQ(Read(*reader, 319, &f), 0);
    // The number is read back from the picture itself, which proves that the right frame came and
    // not merely some frame.
    EXPECT_EQ(TestMovies::CountedFrame(f.base[0], size_t(f.bytesPerRow[0])), 319);
    // Noted before the refused reads, so that the check at the end covers just those two.
    const int64_t runs = reader->decodeRunCount();
    EXPECT_EQ(Read(*reader, 320, &f), -1);
    EXPECT_EQ(Read(*reader, -1, &f), -1);
    EXPECT_EQ(reader->decodeRunCount(), runs);  // out-of-range frames leave the decode run alone
}

// Containers whose time base is the frame duration (AVI) or whose index holds only key frames
// (Matroska), and files that end inside a frame: the count is the frames the decoder delivers,
// and each of them reads.
struct ContainerCase {
    // The movie's name and the number of frames the decoder delivers for it, which may be fewer
    // than the file announces.
    const char* movie;
    int64_t frames;
};

class ReaderContainers : public ::testing::TestWithParam<ContainerCase> {};

// Reads each frame up to the count and then one more. A count that is too high fails inside the
// loop, and a count that is too low fails at the last read.
TEST_P(ReaderContainers, CountIsTheDecodedFramesAndEachReads) {
    const int64_t frames = GetParam().frames;
    auto reader = OpenUrlReader(TestMovies::Path(GetParam().movie));
    ASSERT_EQ(reader->frameCount(), frames);
    reader->setPixelFormatType(PixelFormat::Grey8);
    Frame f;
    for (int64_t n = 0; n < frames; ++n) ASSERT_EQ(Read(*reader, n, &f), 0) << "frame " << n << ": " << reader->lastError();
    EXPECT_EQ(Read(*reader, frames, &f), -1);
}

// The intact movies have 12 frames. The two cut ones count 11, because the frame the file ends in
// is not delivered.
INSTANTIATE_TEST_SUITE_P(Movies, ReaderContainers,
                         ::testing::Values(ContainerCase{"msmpeg4v2.avi", 12}, ContainerCase{"mpeg4.avi", 12},
                                           ContainerCase{"mjpeg.avi", 12}, ContainerCase{"h264.mkv", 12},
                                           ContainerCase{"cut_last.mkv", 11}, ContainerCase{"cut_reordered.mkv", 11}),
                         [](const auto& info) {
                             std::string n = info.param.movie;
                             return n.substr(0, n.find('.')) + "_" + n.substr(n.find('.') + 1);
                         });

TEST(ReaderFrames, CacheReadOnAndRestart) {
    auto reader = OpenUrlReader(TestMovies::Path("counting.mp4"));
    reader->setPixelFormatType(PixelFormat::Grey8);
    Frame f;
    struct Step {
        int64_t frame;
        int64_t newRuns;  // decode runs started by this read
    };
    // 10 starts a run; 11, 12 read on; 11 again comes from the cache; 50 reads on; 300
    // is too far ahead and restarts; 299 is behind and restarts.
    const Step steps[] = {{10, 1}, {11, 0}, {12, 0}, {11, 0}, {50, 0}, {300, 1}, {299, 1}};
    for (const Step& s : steps) {
        // Only the difference is checked, so decode runs started before this read, such as by
        // opening, do not matter.
        const int64_t before = reader->decodeRunCount();
        ASSERT_EQ(Read(*reader, s.frame, &f), 0) << s.frame << ": " << reader->lastError();
        EXPECT_EQ(TestMovies::CountedFrame(f.base[0], size_t(f.bytesPerRow[0])), s.frame);
        // Tells a read from the cache or onwards, which adds 0, from a restart, which adds 1. The
        // picture alone would be right in either case.
        EXPECT_EQ(reader->decodeRunCount() - before, s.newRuns) << "frame " << s.frame;
    }
}

TEST(ReaderFrames, ItemReaderRestartsAtTheFramesTime) {
    // Stands in front of the reader and so outlives it: an item's reader holds the asset only
    // weakly.
    AssetItem item(TestMovies::Path("counting.mp4"), 0);
    auto reader = QuilAVVideoReader::createVideoReader(&item);
    ASSERT_EQ(reader->open(), 0);
    reader->setPixelFormatType(PixelFormat::Grey8);
    SampleBufferRef sample;
    ASSERT_EQ(reader->getFrame(10, &sample), 0);
    // Far beyond frame 10, so the reader starts again at the time worked out for frame 300 instead
    // of decoding everything in between.
    ASSERT_EQ(reader->getFrame(300, &sample), 0);
    // floor(300 * 10^7 / 30 + 10^-5) * 10^-7 s = 10 s
    EXPECT_EQ(sample->presentationTime, MediaTime::make(10, 1));
    // The position counts in frames of the movie and not from the restart, so it is 301 after
    // reading frame 300.
    EXPECT_EQ(reader->currentReadPosition(), 301);
    const PixelBufferRef& image = sample->imageBuffer;
    EXPECT_EQ(TestMovies::CountedFrame(image->baseAddress(), image->bytesPerRow()), 300);
}

TEST(ReaderFrames, UserRotationTurnsDeliveredFramesClockwise) {
    AssetItem item(TestMovies::Path("counting.mp4"), 1);
    auto reader = QuilAVVideoReader::createVideoReader(&item);
    ASSERT_EQ(reader->open(), 0);
    EXPECT_EQ(reader->userRotationConstant(), 1);
    // User rotation 1 has b = -1, the same pairing as constant 1 in the table of stored matrices.
    EXPECT_DOUBLE_EQ(reader->userTransform().b, -1.0);
    // One format with a single byte and one with four bytes a pixel, since turning has to move
    // whole pixels.
    for (uint32_t format : {PixelFormat::Grey8, PixelFormat::BGRA32}) {
        reader->setPixelFormatType(format);
        Frame f;
        ASSERT_EQ(Read(*reader, 3, &f), 0);
        // A quarter turn swaps the sides, so the 64 x 48 movie is delivered as 48 x 64.
        EXPECT_EQ(f.width[0], 48);
        EXPECT_EQ(f.height[0], 64);
        if (format == PixelFormat::Grey8) {
            // A clockwise turn puts the bottom rows (frame / 256 = 0 here) on the left and the top
            // rows (frame 3) on the right.
            EXPECT_EQ(f.base[0][10 * f.bytesPerRow[0] + 40], 3);
        }
    }
    // In this format the frame arrives as it is stored, so the width is 64 again even though the
    // item's rotation is still set.
    reader->setPixelFormatType(PixelFormat::BGR24);  // not turned
    Frame f;
    ASSERT_EQ(Read(*reader, 3, &f), 0);
    EXPECT_EQ(f.width[0], 64);
}

// Every frame's luma rows (width bytes each) from a plain one-thread decode of the movie's
// video, frames in presentation order; empty when the movie does not decode.
std::vector<std::vector<uint8_t>> OneThreadLuma(const std::string& path) {
    std::vector<std::vector<uint8_t>> frames;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return frames;
    // The index is -1 both when the stream information cannot be read and when there is no video.
    // The lines below carry that on as null pointers, and the loop is then never entered.
    const int vi = avformat_find_stream_info(fmt, nullptr) >= 0 ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    const AVCodec* codec = vi >= 0 ? avcodec_find_decoder(fmt->streams[vi]->codecpar->codec_id) : nullptr;
    AVCodecContext* dec = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ok = dec != nullptr && pkt != nullptr && frame != nullptr && avcodec_parameters_to_context(dec, fmt->streams[vi]->codecpar) >= 0;
    if (ok) {
        // A single thread makes this the plain reference that the reader's threads are compared
        // with.
        dec->thread_count = 1;
        ok = avcodec_open2(dec, codec, nullptr) >= 0;
    }
    bool flushing = false;
    while (ok) {
        // Pictures are fetched before more data is sent. When the decoder asks for input, the next
        // packet goes in, and while flushing any result other than a picture ends the loop.
        const int rc = avcodec_receive_frame(dec, frame);
        if (rc == 0) {
            std::vector<uint8_t> luma;
            for (int y = 0; y < frame->height; ++y) {
                // Rows in the decoder's buffer can be longer than the picture, so each is copied
                // by its width and the padding stays out of the comparison.
                const uint8_t* row = frame->data[0] + ptrdiff_t(y) * frame->linesize[0];
                luma.insert(luma.end(), row, row + frame->width);
            }
            frames.push_back(std::move(luma));
            av_frame_unref(frame);
            continue;
        }
        if (rc != AVERROR(EAGAIN) || flushing) break;
        if (av_read_frame(fmt, pkt) < 0) {
            // An empty packet tells the decoder that no more data will come. It then gives out the
            // pictures it was still holding back for reordering; without this the last frames
            // would be missing.
            avcodec_send_packet(dec, nullptr);
            flushing = true;
            continue;
        }
        // Packets of other streams, such as sound, are passed over. A packet the decoder refuses
        // ends the loop with the frames gained so far.
        if (pkt->stream_index == vi) ok = avcodec_send_packet(dec, pkt) >= 0;
        av_packet_unref(pkt);
    }
    // The freeing functions accept pointers that are still null, so this one way out serves every
    // failure after the file was opened.
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return frames;
}

// The grey frames a scan takes are the decoder's luma, byte for byte and in order, whatever
// threads decode ahead and however far: 8-bit 4:2:0 with B-frames, full-range JPEG and odd-sized
// 4:4:4, through a reader made from the file (cached frames) and an item's reader, the latter
// also as the analysis reads (one decoder thread, 16 frames ahead) and one frame ahead. Frames
// kept by the caller stay intact while later ones are decoded into the decoder's buffers, and a
// reader closed with its read-ahead full ends its decoding.
TEST(ReaderFrames, GreyFramesAreTheOneThreadDecodersLuma) {
    struct Reading {
        const char* name;
        bool fromFile;
        int decoderThreads;  // 0: the decoder's choice
        int readAhead;       // 0: the default
        bool keepFrames;
    };
    const Reading readings[] = {{"reader made from the file", true, 0, 0, false},
                                {"item's reader", false, 0, 0, false},
                                {"item's reader, one decoder thread, 16 ahead, frames kept", false, 1, 16, true},
                                {"item's reader, one frame ahead", false, 0, 1, false}};
    for (const std::string& movie : {TestMovies::Path("h264_2997.mp4"), TestMovies::Path("export_25.mp4"), TestMovies::Path("jpeg.mov"),
                                     TestMovies::Path("odd.mp4")}) {
        const std::vector<std::vector<uint8_t>> expected = OneThreadLuma(movie);
        ASSERT_FALSE(expected.empty()) << movie;
        for (const Reading& reading : readings) {
            SCOPED_TRACE(movie + " (" + reading.name + ")");
            // Made for every reading, though a reader made from the file does not use it. It comes
            // before the reader in the block, so it is destroyed after it.
            AssetItem item(movie, 0);
            auto reader = reading.fromFile ? QuilAVVideoReader::createVideoReaderWithURL(movie) : QuilAVVideoReader::createVideoReader(&item);
            ASSERT_EQ(reader->open(), 0) << reader->lastError();
            reader->setPixelFormatType(PixelFormat::Grey8);
            // Both settings are made after opening and before the first frame is read, so the
            // whole run uses them.
            reader->setDecoderThreads(reading.decoderThreads);
            reader->setReadAhead(reading.readAhead);
            // Must hold before the loop, which uses the frame number as an index into the expected
            // frames.
            ASSERT_EQ(reader->frameCount(), int64_t(expected.size()));
            std::vector<PixelBufferRef> kept;
            // An ASSERT in here leaves only the lambda. That is why each call is wrapped in
            // ASSERT_NO_FATAL_FAILURE, which stops the test itself.
            auto check = [&](const PixelBufferRef& b, int64_t i) {
                ASSERT_EQ(b->pixelFormatType(), PixelFormat::Grey8);
                const size_t width = size_t(b->width());
                // The sizes are compared first, so the row comparisons below stay inside the
                // expected data.
                ASSERT_EQ(width * size_t(b->height()), expected[size_t(i)].size()) << "frame " << i;
                for (int y = 0; y < b->height(); ++y) {
                    // The reader's rows may be padded while the expected ones are packed, so the
                    // offsets differ: y times the bytes per row on one side, y times the width on
                    // the other.
                    ASSERT_EQ(std::memcmp(b->baseAddress() + size_t(y) * b->bytesPerRow(), expected[size_t(i)].data() + size_t(y) * width, width), 0)
                        << "frame " << i << ", row " << y;
                }
            };
            for (int64_t i = 0; i < reader->frameCount(); ++i) {
                const PixelBufferRef b = reader->getFrameBuffer(i);
                ASSERT_TRUE(b) << "frame " << i << ": " << reader->lastError();
                ASSERT_NO_FATAL_FAILURE(check(b, i));
                if (reading.keepFrames) kept.push_back(b);
            }
            // Closing comes before the kept frames are compared again, so they must also survive
            // the end of the decoder that filled them.
            reader->close();
            for (size_t i = 0; i < kept.size(); ++i) ASSERT_NO_FATAL_FAILURE(check(kept[i], int64_t(i))) << "kept";
            // Applies to the reading with 16 frames ahead. One frame is read and the rest of the
            // read-ahead left untouched, so that closing meets decoded frames nobody has fetched.
            if (reading.readAhead > 1) {
                ASSERT_EQ(reader->open(), 0) << reader->lastError();
                ASSERT_TRUE(reader->getFrameBuffer(0));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the read-ahead fill
                reader->close();
            }
        }
    }
}

// ---- formats ------------------------------------------------------------------------------------

double Luma601(const std::array<int, 3>& c) { return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]; }
// Colours are given as red, green and blue from 0 to 255. Luma is squeezed into 16 to 235: black
// gives 16 and white 16 + 219 = 235.
double LimitedY(const std::array<int, 3>& c) { return 16 + 219.0 * Luma601(c) / 255; }
// Grey gives 128, as the three factors add up to 0. Pure blue gives 128 + 224 x 0.5 = 240.
double LimitedCb(const std::array<int, 3>& c) { return 128 + 224.0 * (-0.168736 * c[0] - 0.331264 * c[1] + 0.5 * c[2]) / 255; }
// The same scale for the red difference: pure red gives 240, and grey stays at 128.
double LimitedCr(const std::array<int, 3>& c) { return 128 + 224.0 * (0.5 * c[0] - 0.418688 * c[1] - 0.081312 * c[2]) / 255; }

// One way of delivering a format, with a function that works out the bytes to expect from the
// colour of a bar. The 4:2:2 formats give four bytes that cover two pixels; the others give the
// bytes of one.
struct FormatCase {
    uint32_t format;
    uint32_t readFormat;  // 0: delivered directly
    // Expected bytes of the pixel (or 4:2:2 pair) at x of a bar of colour c.
    std::vector<double> (*expected)(const std::array<int, 3>& c);
};

// The same delivered format occurs with several read formats, so the name carries both; gtest
// needs the names to be unique.
std::string FormatCaseName(const ::testing::TestParamInfo<FormatCase>& info) {
    auto clean = [](uint32_t f) {
        std::string s = PixelFormatName(f);
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can have.
        for (char& ch : s) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    };
    return "f" + clean(info.param.format) + (info.param.readFormat ? "_from_" + clean(info.param.readFormat) : "");
}

// Grey depends on where it comes from. Taken from the movie's luma or from UYVY it keeps the
// limited range, so white is 235; worked out from ARGB or BGRA it uses the full range, so white is
// 255. The colour formats give the same bytes by either way, within the tolerance of the test.
const FormatCase kFormatCases[] = {
    {PixelFormat::ARGB32, 0, [](const auto& c) { return std::vector<double>{255, double(c[0]), double(c[1]), double(c[2])}; }},
    {PixelFormat::BGRA32, 0, [](const auto& c) { return std::vector<double>{double(c[2]), double(c[1]), double(c[0]), 255}; }},
    {PixelFormat::BGR24, 0, [](const auto& c) { return std::vector<double>{double(c[2]), double(c[1]), double(c[0])}; }},
    {PixelFormat::RGB24, 0, [](const auto& c) { return std::vector<double>{double(c[0]), double(c[1]), double(c[2])}; }},
    {PixelFormat::Grey8, 0, [](const auto& c) { return std::vector<double>{LimitedY(c)}; }},
    {PixelFormat::UYVY422, 0, [](const auto& c) { return std::vector<double>{LimitedCb(c), LimitedY(c), LimitedCr(c), LimitedY(c)}; }},
    {PixelFormat::YUYV422, 0, [](const auto& c) { return std::vector<double>{LimitedY(c), LimitedCb(c), LimitedY(c), LimitedCr(c)}; }},
    {PixelFormat::BGRA32, PixelFormat::ARGB32, [](const auto& c) { return std::vector<double>{double(c[2]), double(c[1]), double(c[0]), 255}; }},
    {PixelFormat::Grey8, PixelFormat::ARGB32, [](const auto& c) { return std::vector<double>{Luma601(c)}; }},
    {PixelFormat::Grey8, PixelFormat::BGRA32, [](const auto& c) { return std::vector<double>{Luma601(c)}; }},
    {PixelFormat::Grey8, PixelFormat::UYVY422, [](const auto& c) { return std::vector<double>{LimitedY(c)}; }},
    {PixelFormat::BGRA32, PixelFormat::UYVY422, [](const auto& c) { return std::vector<double>{double(c[2]), double(c[1]), double(c[0]), 255}; }},
    {PixelFormat::BGR24, PixelFormat::ARGB32, [](const auto& c) { return std::vector<double>{double(c[2]), double(c[1]), double(c[0])}; }},
    {PixelFormat::BGR24, PixelFormat::BGRA32, [](const auto& c) { return std::vector<double>{double(c[2]), double(c[1]), double(c[0])}; }},
    {PixelFormat::BGR24, PixelFormat::UYVY422, [](const auto& c) { return std::vector<double>{double(c[2]), double(c[1]), double(c[0])}; }},
};

class ReaderFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ReaderFormats, ColourBarsMatchWithinCodecError) {
    const FormatCase& c = GetParam();
    auto reader = OpenUrlReader(TestMovies::Path("bars.mp4"));
    // Probing needs a closed reader, so it is closed, probed and opened again. A mapping set
    // before closing is still in force for the read that follows.
    if (c.readFormat != 0) {
        reader->mapFormat(c.format, c.readFormat);
        reader->close();
        EXPECT_TRUE(reader->testMapFormat(c.format, c.readFormat));
        ASSERT_EQ(reader->open(), 0);
    } else {
        reader->close();
        EXPECT_TRUE(reader->doesSupportFormat(c.format));
        ASSERT_EQ(reader->open(), 0);
    }
    reader->setPixelFormatType(c.format);
    Frame f;
    ASSERT_EQ(Read(*reader, 5, &f), 0) << reader->lastError();
    // A packed format has no separate planes, so the count is 0 and the picture is described by
    // the first entry of each array.
    ASSERT_EQ(f.planes, 0);
    EXPECT_EQ(f.width[0], 64);
    EXPECT_EQ(f.height[0], 48);
    EXPECT_EQ(reader->getFrameImage()->pixelFormatType(), c.format);
    const int bytes = BytesPerPixel(c.format);
    for (size_t bar = 0; bar < TestMovies::BarColours().size(); ++bar) {
        // The bars are 16 pixels wide and sampled in the middle, at x = 8, 24, 40 and so on, where
        // the blurring at their edges does not reach.
        const int x = int(bar) * 16 + 8;  // even: a whole 4:2:2 pair
        const uint8_t* p = f.base[0] + 24 * f.bytesPerRow[0] + size_t(x) * size_t(bytes);
        const std::vector<double> want = c.expected(TestMovies::BarColours()[bar]);
        // Encoding is lossy and the conversions round, so a byte may be off by up to 6.
        for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(p[i], want[i], 6.0) << "bar " << bar << " byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Bars, ReaderFormats, ::testing::ValuesIn(kFormatCases), FormatCaseName);

// With 321 x 241 pixels the last column and the last row have no partner in formats that share
// colour between pixels, which is where conversions go wrong most easily.
TEST(ReaderFormats, OddSizesReadInEveryFormat) {
    for (const char* movie : {"odd.mp4", "odd.mov"}) {
        for (const FormatCase& c : kFormatCases) {
            // A new reader for each case, so a mapping from one does not carry over to the next.
            auto reader = OpenUrlReader(TestMovies::Path(movie));
            if (c.readFormat != 0) reader->mapFormat(c.format, c.readFormat);
            reader->setPixelFormatType(c.format);
            Frame f;
            // Covers the first frame, the one right after it, and a jump ahead.
            for (int64_t n : {0, 1, 9}) {
                ASSERT_EQ(Read(*reader, n, &f), 0) << movie << " " << PixelFormatName(c.format) << ": " << reader->lastError();
                EXPECT_EQ(f.width[0], 321);
                EXPECT_EQ(f.height[0], 241);
                // Rows may be padded, so the length is only required to hold 321 pixels of the
                // format.
                EXPECT_GE(size_t(f.bytesPerRow[0]), RowBytes(c.format, 321));
            }
        }
    }
}

TEST(ReaderFormats, UndeliveredFormatsAreRefused) {
    auto reader = QuilAVVideoReader::createVideoReaderWithURL(TestMovies::Path("bars.mp4"));
    // Both probes run on a closed reader, so the refusal is due to the format and not to the
    // reader being open.
    EXPECT_FALSE(reader->doesSupportFormat(PixelFormat::YUV444));
    EXPECT_FALSE(reader->testMapFormat(PixelFormat::YUV444, PixelFormat::BGRA32));
    ASSERT_EQ(reader->open(), 0);
    EXPECT_FALSE(reader->doesSupportFormat(PixelFormat::BGRA32));  // open: answers NO untouched
    EXPECT_TRUE(reader->isOpen());
    // Setting the format is accepted without complaint; the refusal comes with the read, which
    // names the format in its error.
    reader->setPixelFormatType(PixelFormat::YUV444);
    Frame f;
    EXPECT_EQ(Read(*reader, 0, &f), -1);
    EXPECT_NE(reader->lastError().find("v308"), std::string::npos) << reader->lastError();
    // The refused read has not moved the reader: it still counts as having read nothing.
    EXPECT_EQ(reader->currentReadPosition(), -1);
}

// Probes in a row decode the first frame once and convert it for each, 8-bit and 10-bit
// sources alike; a format that is not delivered is refused without spoiling the next probe;
// opening the reader drops the shared frame, so the next probe decodes afresh.
TEST(ReaderFormats, ProbesInARowShareOneDecode) {
    for (const char* movie : {"bars.mp4", "prores.mov"}) {
        SCOPED_TRACE(movie);
        auto reader = QuilAVVideoReader::createVideoReaderWithURL(TestMovies::Path(movie));
        const int64_t before = reader->decodeRunCount();
        // The refused format stands between delivered ones, so the probes after it show that the
        // shared frame is still usable.
        const std::pair<uint32_t, bool> probes[] = {{PixelFormat::ARGB32, true}, {PixelFormat::Grey8, true}, {PixelFormat::YUV444, false},
                                                    {PixelFormat::BGR24, true},  {PixelFormat::BGRA32, true}, {PixelFormat::UYVY422, true}};
        for (const auto& [format, delivered] : probes) EXPECT_EQ(reader->doesSupportFormat(format), delivered) << PixelFormatName(format);
        EXPECT_TRUE(reader->testMapFormat(PixelFormat::Grey8, PixelFormat::UYVY422));
        // Seven probes, the refused one and the mapped one included, cost one decode run in all.
        EXPECT_EQ(reader->decodeRunCount() - before, 1);
        // Works on the same shared frame: it adds no mapping, because the reader delivers what is
        // needed directly, and it starts no further run.
        MapRequiredFormats(*reader, true);
        EXPECT_TRUE(reader->formatMaps().empty());
        EXPECT_EQ(reader->decodeRunCount() - before, 1);
        ASSERT_EQ(reader->open(), 0);
        reader->close();
        EXPECT_TRUE(reader->doesSupportFormat(PixelFormat::Grey8));
        // Opening has discarded the shared frame, so the count goes from 1 to 2 with this probe.
        EXPECT_EQ(reader->decodeRunCount() - before, 2);
    }
}

// The libraries' complaints while a block runs (their error level and above).
std::vector<std::string> LibraryComplaints(const std::function<void()>& block) {
    // The libraries take a plain function as callback, and a lambda can become one only if it
    // captures nothing. The list therefore has to be reached through static variables.
    static std::mutex m;
    static std::vector<std::string>* sink = nullptr;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(m);
        sink = &lines;
    }
    av_log_set_callback([](void*, int level, const char* format, va_list args) {
        // Higher levels are less serious, so everything above the error level is left out.
        if (level > AV_LOG_ERROR) return;
        char text[512];
        // A message longer than the buffer is cut off, and the text still ends properly.
        std::vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(m);
        if (sink != nullptr) sink->push_back(text);
    });
    // Runs without the mutex held, because the callback takes it for each message and would
    // otherwise block.
    block();
    av_log_set_callback(av_log_default_callback);
    std::lock_guard<std::mutex> lock(m);
    // The list is local to this call. Clearing the pointer under the mutex keeps a message still
    // on its way from another thread from being added after the list is gone; the callback checks
    // for null.
    sink = nullptr;
    return lines;
}

TEST(ReaderFormats, MatroskaProbesReadTheMovieFromItsStart) {
    auto reader = QuilAVVideoReader::createVideoReaderWithURL(TestMovies::Path("h264.mkv"));
    const std::vector<std::string> complaints = LibraryComplaints([&] {
        for (uint32_t format : {PixelFormat::ARGB32, PixelFormat::Grey8, PixelFormat::BGRA32}) {
            EXPECT_TRUE(reader->doesSupportFormat(format)) << PixelFormatName(format) << ": " << reader->lastError();
        }
    });
    // A probe that succeeds leaves no error text behind, and the libraries must not have
    // complained either, as they would on decoding from the middle of the movie.
    EXPECT_EQ(reader->lastError(), "");
    // The streamed text is evaluated only when the check fails, so the first line is never fetched
    // from an empty list.
    EXPECT_TRUE(complaints.empty()) << complaints.front();
}

// A time past a Matroska movie's last frame but within its stated length (its sound runs on)
// shows the last frame, also when the seeker read earlier frames before.
TEST(ReaderFormats, ATimePastTheLastFrameShowsTheLastFrame) {
    auto asset = MediaAsset::createWithPath(TestMovies::Path("h264.mkv"));
    ASSERT_TRUE(asset->load());
    const auto track = asset->tracksWithMediaType(MediaType::Video)[0];
    OutputSettings settings;
    settings.pixelFormat = PixelFormat::BGRA32;
    std::string error;
    auto seeker = AssetFrameSeeker::create(asset, track, settings, &error);
    ASSERT_TRUE(seeker) << error;
    // The pictures start a little after the sound (the encoder's delay), each frame 1/30 s on.
    const double first = track->frameTime(0).seconds();
    ASSERT_EQ(track->frameTicks.size(), 12u);
    // An early time, then one past the last frame, back to the beginning, and past the end once
    // more, so the last frame is reached both by reading on and after going back.
    for (double t : {0.1, 0.42, 0.0, 0.42}) {
        SCOPED_TRACE(t);
        error.clear();
        const SampleBufferRef sample = seeker->copyFrameAtTime(MediaTime::makeWithSeconds(t, 90000), 1e-4, &error);
        ASSERT_TRUE(sample) << error;
        // Before the first picture the first one is shown; after that the number is rounded down
        // and held at 11, the last of 12. The 0.03 makes up for rounding just below a frame's
        // start. If the first picture came at 0.02 s, t = 0.1 would give 2.4 + 0.03, so frame 2.
        const double shown = t < first ? first : first + std::min(11.0, std::floor((t - first) * 30 + 0.03)) / 30.0;
        EXPECT_NEAR(sample->presentationTime.seconds(), shown, 1e-3);
        EXPECT_EQ(error, "");
    }
}

// ---- copies into a caller's buffer ------------------------------------------------------------------

TEST(ReaderCopy, BufferSizesAreChecked) {
    auto reader = OpenUrlReader(TestMovies::Path("odd.mp4"));
    reader->setPixelFormatType(PixelFormat::Grey8);
    // The frame needs 321 x 241 = 77361 bytes; the 64 after it keep their 0xEE unless something
    // writes past the frame.
    std::vector<uint8_t> big(321 * 241 + 64, 0xEE);
    // Rows of the caller's width: the whole frame, nothing past it.
    ASSERT_EQ(reader->getFrame(0, big.data(), 321 * 241, 321, 241), 0);
    EXPECT_EQ(big[321 * 241], 0xEE);
    // Shorter rows than the frame's: each row is cut, no byte past the buffer.
    std::vector<uint8_t> narrow(100 * 241 + 1, 0xEE);
    ASSERT_EQ(reader->getFrame(1, narrow.data(), 100 * 241, 100, 241), 0);
    // The one extra byte at the end is the guard: 241 rows of 100 bytes must fill 24100 bytes and
    // no more.
    EXPECT_EQ(narrow[100 * 241], 0xEE);
    // Wider rows than the frame's: at most the frame's row is copied.
    std::vector<uint8_t> wide(400 * 241, 0xEE);
    ASSERT_EQ(reader->getFrame(2, wide.data(), wide.size(), 400, 241), 0);
    // Byte 321 is the first one behind the frame's row within the caller's row of 400, and it must
    // be left as it was.
    EXPECT_EQ(wide[321], 0xEE);
    // BGRA frames become 4:2:0; a buffer short of that is refused.
    reader->setPixelFormatType(PixelFormat::BGRA32);
    const size_t i420 = QuilAVVideoReader::I420Size(321, 241);
    // Colour planes round up, so an odd size needs 161 x 121 samples in each: 77361 + 2 x 19481 =
    // 116323 bytes.
    EXPECT_EQ(i420, size_t(321 * 241 + 2 * 161 * 121));
    std::vector<uint8_t> yuv(i420 + 1, 0xEE);
    // One byte too few is refused outright, and the next call shows that the exact size is enough.
    EXPECT_NE(reader->getFrame(3, yuv.data(), i420 - 1, 321, 241), 0);
    ASSERT_EQ(reader->getFrame(4, yuv.data(), i420, 321, 241), 0);
    EXPECT_EQ(yuv[i420], 0xEE);
    // A missing destination is reported as an error whatever size is stated with it.
    EXPECT_NE(reader->getFrame(5, nullptr, 10, 321, 241), 0);
}

TEST(ReaderCopy, I420FromBgraOddSizesStayInsideTheSource) {
    // 3 x 3 B,G,R,A: a heap block of exactly that size, so any read past it is a sanitizer finding.
    const uint32_t w = 3, h = 3;
    std::vector<uint8_t> src(w * h * 4);
    for (size_t i = 0; i < w * h; ++i) {
        src[i * 4 + 0] = 10;   // B
        src[i * 4 + 1] = 100;  // G
        src[i * 4 + 2] = 200;  // R
        src[i * 4 + 3] = 255;
    }
    // Nine luma bytes and two colour planes of 2 x 2, so 9 + 4 + 4 = 17 bytes.
    std::vector<uint8_t> dst(QuilAVVideoReader::I420Size(w, h));
    ASSERT_EQ(QuilAVVideoReader::convertRGBA32ToI420(w, h, src.data(), dst.data()), 0);
    // The integer form of the conversion, where adding 128 before the shift rounds to nearest:
    // 26478 >> 8 is 103, so luma is 119. The shift rounds downwards for negative sums too: -13752
    // >> 8 is -54, so cb is 74, and cr is 50 + 128 = 178.
    const int y = ((66 * 200 + 129 * 100 + 25 * 10 + 128) >> 8) + 16;
    const int cb = ((112 * 10 - 38 * 200 - 74 * 100 + 128) >> 8) + 128;
    const int cr = ((112 * 200 - 94 * 100 - 18 * 10 + 128) >> 8) + 128;
    for (size_t i = 0; i < w * h; ++i) EXPECT_EQ(dst[i], y);
    // The source has a single colour, so the samples at the odd edge must equal the others. A
    // different value there would mean that bytes outside the picture were mixed in.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(dst[w * h + i], cb);
        EXPECT_EQ(dst[w * h + 4 + i], cr);
    }
    std::vector<uint8_t> untouched(dst.size(), 7);
    // Reported as success although nothing is converted, so the caller cannot tell from the
    // result.
    EXPECT_EQ(QuilAVVideoReader::convertRGBA32ToI420(1, h, src.data(), untouched.data()), 0);
    EXPECT_EQ(untouched[0], 7);  // a width of 1 does nothing
}

// ---- bad movies -------------------------------------------------------------------------------------

struct BadCase {
    // The file name, which also names the test, and a piece of the error text that has to appear.
    const char* movie;
    const char* cause;  // a part of the error text
};

class ReaderBadMovies : public ::testing::TestWithParam<BadCase> {};

// A failed open must leave the reader in a state that can still be asked: it counts no frames, and
// a read fails in the ordinary way.
TEST_P(ReaderBadMovies, OpenFailsNamingTheCause) {
    const BadCase& c = GetParam();
    const std::string path = TestMovies::Path(c.movie);
    ASSERT_FALSE(path.empty());
    auto reader = QuilAVVideoReader::createVideoReaderWithURL(path);
    EXPECT_EQ(reader->open(), -1);
    EXPECT_NE(reader->lastError().find(c.cause), std::string::npos) << reader->lastError();
    EXPECT_EQ(reader->frameCount(), 0);
    Frame f;
    EXPECT_EQ(Read(*reader, 0, &f), -1);
}

INSTANTIATE_TEST_SUITE_P(Files, ReaderBadMovies,
                         ::testing::Values(BadCase{"cut_index.mp4", "the movie's index is missing: the file may be cut short"},
                                           BadCase{"not_a_movie.mp4", "Invalid data"},
                                           BadCase{"audio.mp4", "no video track"}, BadCase{"empty.mp4", "Invalid data"},
                                           BadCase{"missing.mp4", "No such file"}),
                         [](const auto& info) {
                             // The name without its ending is enough here, since the movies in
                             // this list differ in it.
                             std::string n = info.param.movie;
                             return n.substr(0, n.find('.'));
                         });

// A movie cut short (its index promises 50 frames) counts the frames whose data is there, and
// every one of them reads, whatever the container.
TEST(ReaderBadMovies, DataCutShortCountsAndReadsTheFramesItHolds) {
    for (const char* movie : {"cut_data.mp4", "cut_last.mkv", "cut_reordered.mkv"}) {
        SCOPED_TRACE(movie);
        // The asset is loaded on its own to see the mark on the track, which the reader used below
        // does not show.
        auto asset = MediaAsset::createWithPath(TestMovies::Path(movie));
        ASSERT_TRUE(asset->load());
        EXPECT_TRUE(asset->tracksWithMediaType(MediaType::Video)[0]->dataCut);
        auto reader = OpenUrlReader(TestMovies::Path(movie));
        const int64_t count = reader->frameCount();
        // The bounds are wide because the movies hold different amounts; the two Matroska files
        // have 11 frames each, just over the lower one.
        EXPECT_GT(count, 10);
        EXPECT_LT(count, 50);
        reader->setPixelFormatType(PixelFormat::Grey8);
        Frame f;
        for (int64_t n = 0; n < count; ++n) ASSERT_EQ(Read(*reader, n, &f), 0) << n << ": " << reader->lastError();
        EXPECT_NE(Read(*reader, count, &f), 0);
    }
}

// A capture's "not coded" frames (20, 21 and 22) read by number as the analysis and the preview
// read them, from the cache, reading on and after restarts (a run that starts at such a frame goes
// back for the picture before it): each shows the picture before it, the other frames their own.
TEST(ReaderFrames, NotCodedFramesShowThePictureBeforeThemByNumber) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quil_reader_not_coded_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string movie = (folder / "not_coded.avi").string();
    for (std::string command : ReadingRuleMovies::NotCodedAvi("20,21,22", 1, "three")) {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{out}", movie}, {"{dir}", folder.string()}}) {
            // Replaces every occurrence of the placeholder, searching from the start each time.
            // This ends because the value put in does not contain the placeholder. The quotes hold
            // a path with spaces together in the shell.
            for (size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, key.size(), "'" + value + "'");
        }
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // The decoder's pictures (87: it gives none for the frames not coded), as their luma.
    std::string bytes;
    // Passing frames through keeps the tool from repeating or dropping pictures to even out the
    // rate, so the output holds just what the decoder gives.
    const std::string decode = "ffmpeg -nostdin -v quiet -i '" + movie + "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -";
    if (FILE* pipe = ::popen(decode.c_str(), "r")) {
        // Reads until nothing more comes. The size check below then catches a tool that is missing
        // or has failed.
        char buffer[65536];
        for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) bytes.append(buffer, got);
        ::pclose(pipe);
    }
    // A 4:2:0 picture is its luma plus half as much again for colour: 15360 x 3 / 2 = 23040 bytes.
    constexpr size_t kLuma = 160 * 96, kPicture = kLuma * 3 / 2;
    ASSERT_EQ(bytes.size(), 87 * kPicture);
    const auto expected = [&](int64_t n) {
        // Turns a frame number into the number of a decoded picture. Frames 20 to 22 show picture
        // 19, and those after them lie 3 further on: frame 23 is picture 20 and frame 89 is
        // picture 86, the last of the 87.
        const int64_t picture = n < 20 ? n : n <= 22 ? 19 : n - 3;
        return bytes.substr(size_t(picture) * kPicture, kLuma);
    };
    const auto luma = [](const Frame& f) {
        std::string out;
        // Joins the rows without their padding, so the result can be compared with the tool's
        // packed luma.
        for (int y = 0; y < f.height[0]; ++y) {
            out.append(reinterpret_cast<const char*>(f.base[0] + size_t(y) * size_t(f.bytesPerRow[0])), size_t(f.width[0]));
        }
        return out;
    };
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "a reader with a cache" : "an item's reader");
        // Declared before the reader because an item's reader does not keep the asset alive.
        auto item = std::make_unique<AssetItem>(movie, 0);
        auto reader = cached ? OpenUrlReader(movie) : QuilAVVideoReader::createVideoReader(item.get());
        // The reader with a cache is already open, and opening it a second time would fail.
        if (!cached) {
            ASSERT_EQ(reader->open(), 0) << reader->lastError();
        }
        // The three frames without a picture of their own still count, so there are 90 frames for
        // 87 pictures.
        ASSERT_EQ(reader->frameCount(), 90);
        reader->setPixelFormatType(PixelFormat::Grey8);
        Frame f;
        // The order matters. It first reads on through the three frames, then goes back from 89 to
        // 21, so that a run has to start at a frame without a picture, and later reaches 22 from
        // frame 5 and frame 0 from the end.
        for (const int64_t n : {0, 19, 20, 21, 22, 23, 89, 21, 22, 20, 60, 5, 22, 89, 0}) {
            ASSERT_EQ(Read(*reader, n, &f), 0) << n << ": " << reader->lastError();
            // Compares inside EXPECT_TRUE, so that a failure prints the frame number and not
            // thousands of raw bytes.
            EXPECT_TRUE(luma(f) == expected(n)) << "frame " << n;
        }
    }
    std::filesystem::remove_all(folder);
}

TEST(ReaderLifecycle, OpenTwiceFailsAndCloseAllowsReopen) {
    auto reader = OpenUrlReader(TestMovies::Path("h264_2997.mp4"));
    EXPECT_EQ(reader->open(), -1);
    // The refused second open has not closed the reader or damaged it: closing succeeds, and it
    // can then be opened again.
    EXPECT_EQ(reader->close(), 0);
    EXPECT_EQ(reader->open(), 0);
    // Both factories refuse an unusable source by returning null, so a reader that exists at least
    // had something to open.
    EXPECT_EQ(QuilAVVideoReader::createVideoReader(nullptr), nullptr);
    EXPECT_EQ(QuilAVVideoReader::createVideoReaderWithURL(""), nullptr);
    {
        auto item = std::make_unique<AssetItem>(TestMovies::Path("h264_2997.mp4"), 0);
        auto orphan = QuilAVVideoReader::createVideoReader(item.get());
        item.reset();  // the reader holds the item's asset weakly
        // The reader was made while the item still existed, so the loss is noticed only on
        // opening, where it is reported as an error.
        EXPECT_EQ(orphan->open(), -1);
        EXPECT_NE(orphan->lastError().find("gone"), std::string::npos);
    }
}

}  // namespace
