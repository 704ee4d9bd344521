// A source at a varying frame rate (a phone's footage, steps of 25 and 45 ms) keeps each
// frame's own presentation time through analysis and export, whole and trimmed: every frame of
// the range is exported once, within half a frame of its source time, and the sound keeps its
// length.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ModelTestSupport.h"
#include "TestMovies.h"
#include "export/QuilExporter.h"
#include "model/QuilEngineBridge.h"
#include "platform/Dispatch.h"

using namespace QuilExport;
using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Timing {
    std::vector<double> frames;  // video presentation times, seconds, in order
    double sound = 0;            // the sound's length, seconds
};

// Frame times as the file's packets state them; the sound's length as its track states it.
Timing TimingOf(const std::string& path) {
    Timing out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(fmt, nullptr);
    AVPacket* pkt = av_packet_alloc();
    int64_t soundTicks = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        const AVStream* st = fmt->streams[pkt->stream_index];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && pkt->pts != AV_NOPTS_VALUE) {
            out.frames.push_back(double(pkt->pts) * av_q2d(st->time_base));
        } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            soundTicks += pkt->duration;
            out.sound = double(st->duration > 0 ? st->duration : soundTicks) * av_q2d(st->time_base);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    std::sort(out.frames.begin(), out.frames.end());
    return out;
}

class VaryingRate : public ::testing::TestWithParam<std::pair<int, int>> {
protected:
    void SetUp() override {
        InstallEngineBridgeFactory();
        exporter_ = QuilExporter::create();
        folder_ = ModelTest::NewFolder("varying_rate");
    }
    void TearDown() override {
        SetBridgeFactory({});
        MainQueuePump();
    }
    std::shared_ptr<QuilExporter> exporter_;
    std::string folder_;
};

TEST_P(VaryingRate, FramesKeepTheirOwnTimesAndTheSoundItsLength) {
    const auto [startFrame, endFrame] = GetParam();
    const std::string movie = TestMovies::Path("phone_vfr.mp4");
    ASSERT_FALSE(movie.empty());
    const Timing source = TimingOf(movie);
    ASSERT_EQ(source.frames.size(), 60u) << "the fixture";

    auto item = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(movie));
    auto clip = QuilClip::createClip(item);
    ASSERT_EQ(item->frameCount(), 60);
    clip->setStartFrame(startFrame);
    clip->setEndFrame(endFrame);
    ASSERT_TRUE(clip->analyze());
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !clip->runInFlight(); }, 120s));
    ASSERT_TRUE(clip->analyzed());

    // The source frames within the trimmed time range, from its start.
    const MediaTimeRange range = clip->timeRange();
    std::vector<double> expected;
    for (double t : source.frames) {
        if (t >= range.start.seconds() - 1e-9 && t < range.end().seconds() - 1e-9) expected.push_back(t - range.start.seconds());
    }
    ASSERT_FALSE(expected.empty());

    exporter_->setExportResolutionName("64x48");
    const std::string out = (fs::path(folder_) / "out.mp4").string();
    clip->setOutputURL(out);
    ASSERT_TRUE(exporter_->exportClip(clip));
    ASSERT_TRUE(MainQueuePumpUntil([&] { return exporter_->exportDone(); }, 120s));
    ASSERT_EQ(exporter_->result(), ExportResult::Succeeded) << exporter_->errorText();

    const Timing exported = TimingOf(out);
    ASSERT_EQ(exported.frames.size(), expected.size());
    const double halfFrame = 0.5 * 0.025;  // half the shortest step
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(exported.frames[i], expected[i], halfFrame) << "frame " << i;
    }
    // The sound of the range, as long as the source's where the range is the whole movie.
    const double length = std::min(range.duration.seconds(), source.sound - range.start.seconds());
    EXPECT_NEAR(exported.sound, length, 0.5 * 0.035) << "the sound";
}

INSTANTIATE_TEST_SUITE_P(Ranges, VaryingRate, ::testing::Values(std::pair{0, 60}, std::pair{13, 47}),
                         [](const auto& info) {
                             return "Frames" + std::to_string(info.param.first) + "To" + std::to_string(info.param.second);
                         });

}  // namespace
