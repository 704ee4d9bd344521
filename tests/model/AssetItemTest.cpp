/*
 * Checks what an asset item reports about a movie: its texts for duration, frame rate and size,
 * its frame numbers, its stills and thumbnails, and its sort order. Most tests open a small
 * generated movie whose properties are known and compare the item with literals. Rotation runs
 * through several of them, because changing it must alter the resolution text, the still pictures
 * and the observers' notifications together. The last test compares the item with what ffprobe
 * prints for a real clip and is skipped where that clip is absent.
 */
#include <cmath>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "TestMovies.h"
#include "model/ModelPaths.h"
#include "model/QuilAssetItem.h"
#include "model/QuilTimeFormat.h"

using namespace QuilModel;
using namespace QuilPlatform;

namespace {

QuilAssetItemRef Item(const std::string& path) { return QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(path)); }

// Durations are rounded to hundredths, not cut: also where the double falls a hair short of
// the length (10.2 is 10.1999...), and with the carry into seconds, minutes and hours.
TEST(AssetItem, DurationTexts) {
    // Hours appear only when there are any, minutes are not padded and seconds have two digits on
    // both sides of the point. Rounding comes before the split into units: 59.999 s is 6000
    // hundredths and so 1m 00.00s, not 0m 60.00s. A negative length reads as zero.
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {{0, "0m 00.00s"},          {60, "1m 00.00s"},           {125.5, "2m 05.50s"},      {3600, "1h 0m 00.00s"},
                          {3725.5, "1h 2m 05.50s"},  {59.999, "1m 00.00s"},       {10.04, "0m 10.04s"},      {3.0, "0m 03.00s"},
                          {3725.25, "1h 2m 05.25s"}, {10.2, "0m 10.20s"},         {10.01, "0m 10.01s"},      {10.005, "0m 10.01s"},
                          {10.0049, "0m 10.00s"},    {3599.996, "1h 0m 00.00s"},  {75.5, "1m 15.50s"},       {-1, "0m 00.00s"},
                          {QuilAssetItem::frameStartSeconds(306, 30), "0m 10.20s"},  // 306 frames at 30 fps
                          {MediaTime::make(10010, 1000).seconds(), "0m 10.01s"},
                          {MediaTime::make(306 * 1001, 30000).seconds(), "0m 10.21s"}};  // 306 frames at 29.97 fps: 10.2102 s
    for (const Case& c : cases) EXPECT_EQ(QuilAssetItem::durationText(c.seconds), c.text) << c.seconds;
}

TEST(AssetItem, PropertiesOfGeneratedMovies) {
    struct Case {
        const char* movie;
        const char* fps;
        const char* resolution;
        const char* duration;
        int64_t frames;
        int rotation;
        Size frameSize;
    };
    // In the rotated movie the resolution text has the sides swapped while frameSize stays 320 x
    // 240, the size as stored. The 29.97 movie lasts 30 * 1001 / 30000 = 1.001 s, which rounds to
    // 1.00.
    const Case cases[] = {
        {"model_25.mov", "25.000 fps", "320X240: 1.000", "0m 03.00s", 75, 0, {320, 240}},
        {"model_25_rot90.mp4", "25.000 fps", "240X320: 1.000", "0m 03.00s", 75, 1, {320, 240}},
        {"model_2997.mp4", "29.970 fps", "320X240: 1.000", "0m 01.00s", 30, 0, {320, 240}},
    };
    for (const Case& c : cases) {
        auto item = Item(TestMovies::Path(c.movie));
        // Must be an ASSERT: the lines below use the item and would crash on a null one.
        ASSERT_TRUE(item) << c.movie;
        EXPECT_EQ(item->fps(), c.fps) << c.movie;
        EXPECT_EQ(item->resolution(), c.resolution) << c.movie;
        EXPECT_EQ(item->duration(), c.duration) << c.movie;
        EXPECT_EQ(item->frameCount(), c.frames) << c.movie;
        EXPECT_EQ(item->rotation(), c.rotation) << c.movie;
        EXPECT_EQ(item->frameSize(), c.frameSize) << c.movie;
        EXPECT_EQ(item->codecName(), "avc1");
        EXPECT_EQ(item->exportCodec(), "avc1");
        EXPECT_EQ(item->filename(), std::filesystem::path(c.movie).filename().string());
        EXPECT_GT(item->timeScale(), 0);
        // The tolerance leaves room for rounding to the time scale but is far below the gap
        // between the two frame lengths used here, 0.04 s and about 0.0334 s.
        EXPECT_NEAR(item->minFrameDuration().seconds(), 1.0 / item->frameRate(), 1e-4) << c.movie;
        EXPECT_FALSE(item->reader()->isOpen());  // open only while the item is made
    }
    // A missing asset gives a null item and no exception, so callers have to test the result.
    EXPECT_EQ(QuilAssetItem::createWithURLAsset(nullptr), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(DesktopFolder()));
    // rfind with position 0 matches only at the start, so this checks that the desktop folder lies
    // under the test's own home folder.
    EXPECT_EQ(DesktopFolder().rfind(ModelTest::Home(), 0), 0u);
}

TEST(AssetItem, StillsShowTheirFrameAlsoRotated) {
    auto plain = Item(TestMovies::Path("model_25.mov"));
    // A size of {0, 0} asks for the full display size.
    QImage image = plain->getImageAtFrame(40, {0, 0});
    ASSERT_EQ(image.size(), QSize(320, 240));
    // The frame number is read from the picture itself, so an off-by-one seek is noticed. The size
    // is asserted first because the reading depends on it.
    EXPECT_EQ(ModelTest::FrameOf(image), 40);
    image = plain->getImageAtFrame(41, {160, 160});
    // The picture is fitted into the box with its proportions kept: 320 x 240 is halved to 160 x
    // 120 and not stretched to 160 x 160.
    EXPECT_EQ(image.size(), QSize(160, 120));
    // A zero side asks for a quarter of the display size on the other side.
    EXPECT_EQ(plain->getImageAtFrame(41, {0, 480}).size(), QSize(160, 120));

    auto rotated = Item(TestMovies::Path("model_25_rot90.mp4"));
    image = rotated->getImageAtFrame(40, {0, 0});
    ASSERT_EQ(image.size(), QSize(240, 320));
    // The second argument is the rotation of the item, needed to find the number in a turned
    // picture. It has to follow setRotation, as with the 3 below.
    EXPECT_EQ(ModelTest::FrameOf(image, 1), 40);
    // The user turns the movie back upright: the still and the texts follow.
    rotated->setRotation(0);
    EXPECT_EQ(rotated->resolution(), "320X240: 1.000");
    image = rotated->getImageAtFrame(52, {0, 0});
    ASSERT_EQ(image.size(), QSize(320, 240));
    EXPECT_EQ(ModelTest::FrameOf(image), 52);
    rotated->setRotation(3);
    EXPECT_EQ(rotated->resolution(), "240X320: 1.000");
    EXPECT_EQ(ModelTest::FrameOf(rotated->getImageAtFrame(52, {0, 0}), 3), 52);
}

class Recorder : public IObserver {
public:
    // Keeps every notification, repeats included, so a test can check how often a key was reported
    // and not just that it was.
    void observeValueForKey(const std::string& key, Observable*, const ObservedChange&, const void*) override { keys.push_back(key); }
    std::vector<std::string> keys;
};

TEST(AssetItem, RotationNotifiesOnlyOnChange) {
    auto item = Item(TestMovies::Path("model_25.mov"));
    Recorder recorder;
    // The context tells this registration from others, so removal has to pass the same pointer.
    static const char context[] = "test";
    item->addObserver(&recorder, "resolution", ObserveNew, context);
    // The movie already has rotation 0, so nothing changes and observers must not be called.
    item->setRotation(0);
    EXPECT_TRUE(recorder.keys.empty());
    item->setRotation(1);
    EXPECT_EQ(recorder.keys, std::vector<std::string>{"resolution"});
    EXPECT_EQ(item->resolution(), "240X320: 1.000");
    // Rotation 1 is a quarter turn with a negative angle.
    EXPECT_EQ(item->transform(), AffineTransform::rotation(-M_PI / 2));
    // The recorder is destroyed before the item, being declared after it, so the item must not
    // keep its address.
    item->removeObserver(&recorder, "resolution", context);
}

TEST(AssetItem, ThumbnailsComeFromTheGeneratorOnTheMainQueue) {
    auto item = Item(TestMovies::Path("model_25_rot90.mp4"));
    // A width of 0 leaves the width to the proportions: the display size is 240 x 320, so a height
    // of 80 gives 240 * 80 / 320 = 60.
    auto generator = item->thumbsImageGenerator({0, 80});
    std::vector<int> frames;
    std::vector<MediaTime> times;
    // Frames 20, 50 and 70 at 25 fps start at 0.8, 2.0 and 2.8 s, expressed in the item's own time
    // scale.
    for (int n : {20, 50, 70}) times.push_back(MediaTime::makeWithSeconds(QuilAssetItem::frameStartSeconds(n, 25), item->timeScale()));
    generator->generateImagesAsynchronously(times, [&](const MediaTime&, const QImage& image, const MediaTime&, ImageGeneratorResult,
                                                       const std::string&) {
        EXPECT_EQ(image.size(), QSize(60, 80));
        // There is no lock around this list, so the handler has to run on the thread that pumps
        // the queue and reads the size below. Only the number of entries is checked.
        frames.push_back(image.isNull() ? -1 : 0);
    });
    // The pump is needed for the handler to be called at all; blocking this thread instead would
    // keep the images from arriving.
    ASSERT_TRUE(MainQueuePumpUntil([&] { return frames.size() == 3; }, std::chrono::seconds(20)));
}

TEST(AssetItem, ItemsSortByNameWithoutCase) {
    const std::string folder = ModelTest::NewFolder("sort");
    // The names differ in case on purpose: by byte value 'B' comes before 'a', so a plain
    // comparison would put Banana first.
    auto a = Item(ModelTest::CopyFixture("model_2997.mp4", folder, "apple.mp4"));
    auto b = Item(ModelTest::CopyFixture("model_2997.mp4", folder, "Banana.mp4"));
    EXPECT_LT(a->compare(*b), 0);
    EXPECT_GT(b->compare(*a), 0);
    EXPECT_EQ(a->compare(*a), 0);
}

TEST(AssetItem, RealClipReadsAsFfprobeReportsIt) {
    const std::string clip = TestMovies::CameraClip();
    if (clip.empty()) GTEST_SKIP() << "the camera clip is not on this machine";
    // Prints one key=value line per entry for the first video stream. The quotes keep a path with
    // spaces together in the shell.
    const std::string probe = ModelTest::Capture("ffprobe -v error -select_streams v:0 -show_entries "
                                                 "stream=nb_frames,duration:stream_tags=timecode -of default=nw=1 '" + clip + "'");
    std::istringstream lines(probe);
    std::string line, timecode;
    int64_t frames = 0;
    double duration = 0;
    while (std::getline(lines, line)) {
        // The offsets 10, 9 and 13 are the lengths of the prefixes, so substr leaves only the
        // value. Lines with other keys are ignored.
        if (line.rfind("nb_frames=", 0) == 0) frames = std::stoll(line.substr(10));
        if (line.rfind("duration=", 0) == 0) duration = std::stod(line.substr(9));
        if (line.rfind("TAG:timecode=", 0) == 0) timecode = line.substr(13);
    }
    // Stops here when ffprobe gave no frame count, for instance because it could not run, and
    // shows what it printed.
    ASSERT_GT(frames, 0) << probe;
    auto item = Item(clip);
    EXPECT_EQ(item->fps(), "29.970 fps");
    EXPECT_EQ(item->resolution(), "848X480: 1.000");
    EXPECT_EQ(item->frameCount(), frames);
    EXPECT_EQ(item->duration(), QuilAssetItem::durationText(duration));
    // The start time code as text: counted at 30, dropping frames only when the flag says so.
    SMPTEVAL v;
    v.type = item->isDropFrame() ? SMPTE_30Drop : SMPTE_2997NonDrop;
    QuilTimeFormat::timeFormat().frameCountToSMPTE(v, item->timecode());
    char text[32];
    // A semicolon before the frames marks drop-frame counting, as in 00:01:00;02, and a colon the
    // plain count. The text must match the clip's tag character for character.
    std::snprintf(text, sizeof(text), "%02u:%02u:%02u%c%02u", v.hours, v.minutes, v.seconds, item->isDropFrame() ? ';' : ':', v.frames);
    EXPECT_EQ(text, timecode);
}

}  // namespace
