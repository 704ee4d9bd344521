// The timeline: ruler divisions, strip layout and thumbnails, storyboard items, pointer input
// and trimming, and the timeline pane. Offscreen, with a player that does what it is told.
#include <chrono>
#include <cmath>
#include <set>
#include <functional>

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "FakePlayers.h"
#include "ShellTestSupport.h"
#include "TestMovies.h"
#include "model/QuilAssetItem.h"
#include "model/QuilClip.h"
#include "shell/QuilLaunch.h"
#include "model/QuilMediaPool.h"
#include "model/QuilTimeFormat.h"
#include "model/TransportObject.h"
#include "panes/QuilTimelineClip.h"
#include "panes/QuilTimelineView.h"
#include "panes/QuilTimelineViewSplitViewControllerLx.h"
#include "panes/QuilTransportView.h"
#include "platform/Dispatch.h"
#include "platform/ImageOps.h"
#include "platform/Player.h"
#include "shell/QuilColors.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilModel;
using namespace QuilPanes;
using namespace QuilPlatform;
using namespace std::chrono_literals;
using ModelTest::FakePlayer;

namespace {

// Shorter turns than the shared default, 10 ms of events and a 5 ms pause, and no deferred
// deletes; tests that need those handled call ShellTest::Flush.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return ShellTest::WaitFor(done, timeout, {10, 5, false});
}

// The timeline with its hover times and seeks recorded.
class RecordingTimeline : public QuilTimelineView {
public:
    using QuilTimelineView::QuilTimelineView;
    // What the view sent, in order; the tests read the last entry for the value and the size for
    // how often it was sent.
    std::vector<double> hovers;
    std::vector<MediaTime> seeks;

protected:
    // Records first and then forwards to the base class, so the view behaves as it would without
    // the recording.
    void sendHoverTime(double seconds) override {
        hovers.push_back(seconds);
        QuilTimelineView::sendHoverTime(seconds);
    }
    void sendSeek(const MediaTime& time) override {
        seeks.push_back(time);
        QuilTimelineView::sendSeek(time);
    }
};

// A pointer move without buttons, straight to the widget (QTest would move the shared cursor,
// which another top-level window may be under).
void Hover(QWidget* w, QPoint pos) {
    // The event carries both the local and the global position. sendEvent delivers it before
    // returning, so a test can read the hover state on the next line without a wait.
    QMouseEvent move(QEvent::MouseMove, QPointF(pos), QPointF(w->mapToGlobal(pos)), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &move);
}

// The clip belongs to no pool yet. Show adds it to the fixture's pool; tests that work on an
// unpooled clip use it as it is.
QuilClipRef MakeClip(const std::string& fixture) {
    return QuilClip::createClip(QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(TestMovies::Path(fixture))));
}

bool IsBackground(QRgb p) {
    const QColor bg = QuilColors::quilTimelineBackgroundColor();
    // Each channel may differ by at most 2 levels, enough for rounding in painting but not for a
    // thumbnail or the ruler band.
    return std::abs(qRed(p) - bg.red()) < 3 && std::abs(qGreen(p) - bg.green()) < 3 && std::abs(qBlue(p) - bg.blue()) < 3;
}

// Puts a recording timeline over a fresh pool and a transport whose player is a double. Tests act
// on the widget or the clip and read the view's own numbers, the recorded calls or a grab of its
// pixels. Many expected values rest on the size of 600 by 150 set here.
class TimelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ShellTest::App();
        QuilShell::PrepareApplication();
        pool_ = QuilMediaPool::create();
        player_ = std::make_shared<FakePlayer>();
        transport_ = TransportObject::create(player_);
        transport_->setMediaPool(pool_);
        view_ = std::make_unique<RecordingTimeline>(transport_);
        view_->setMediaPool(pool_);
        // The view is the bar's Qt parent and deletes it, so the bar is held as a plain pointer
        // and needs no clean-up of its own.
        bar_ = new TransportView(view_.get());
        view_->setTransportView(bar_);
        // At this width the strip is 600 - 2 * 12 = 576 wide and runs from 12 to 588.
        view_->resize(600, 150);
        view_->show();
        // A failed assertion in SetUp keeps the test body from running against a window that was
        // never shown.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    }
    void TearDown() override {
        // The view goes first, while the transport and clip it displays are still there. The clip
        // is then taken off the transport, and the pump runs what remains queued before the pool
        // and player are released.
        view_.reset();
        transport_->setClip(nullptr);
        transport_.reset();
        MainQueuePump();
    }
    // Shows the clip (on the transport too, which brings it online) and waits for its strip.
    void Show(const QuilClipRef& clip) {
        pool_->addClipsObject(clip);
        transport_->setClip(clip);
        view_->setClip(clip);
        // The number of thumbnails is known only after the view has its clip, since setting it
        // plans the requests. The wait ends when that many pictures have come and the transport is
        // online; a failed assertion leaves this helper, not the calling test.
        const size_t expected = view_->requestedTimes().size();
        ASSERT_TRUE(WaitFor([&] { return view_->images().size() == expected && !transport_->offline(); }, kHangGuard))
            << view_->images().size() << " of " << expected;
    }
    // The widget position of a strip point (y upward), on the thumbnails' middle row.
    QPoint At(double x) const { return QPoint(int(std::lround(x)), view_->height() - 50); }
    // A time t stands at Border() + t * Pps(). With 10 s over 576 points Pps() is 57.6, so 5 s
    // stands at 12 + 288 = 300.
    double Border() const { return view_->timelineborderX(); }
    double Pps() const { return view_->pixpersec(); }

    std::shared_ptr<QuilMediaPool> pool_;
    std::shared_ptr<FakePlayer> player_;
    std::shared_ptr<TransportObject> transport_;
    std::unique_ptr<RecordingTimeline> view_;
    // Owned by the view and no longer valid once the view is reset.
    TransportView* bar_ = nullptr;
};

// ---- ruler ----

TEST(TimelineRulerTest, MinorTickSpacingRule) {
    // In each case the product of the two numbers is kept: 200 and 1 become 50 and 4, 2 and 8
    // become 16 and 1. Pairs such as 5 and 3 come back unchanged, and 1000 and 8 stop at 16, which
    // leaves 500.
    struct Case {
        double d;
        int64_t m;
        double wantD;
        int64_t wantM;
    } cases[] = {{100, 1, 50, 2}, {200, 1, 50, 4}, {2, 8, 16, 1}, {5, 3, 5, 3}, {4, 1, 4, 1}, {30, 5, 30, 5}, {1000, 8, 500, 16}};
    for (const Case& c : cases) {
        double d = c.d;
        int64_t m = c.m;
        // The arguments are changed in place, so copies are passed and the messages below can
        // still name the case as it went in.
        QuilTimelineRuler::AdjustMinorTicks(d, m);
        EXPECT_DOUBLE_EQ(d, c.wantD) << c.m << "/" << c.d;
        EXPECT_EQ(m, c.wantM) << c.m << "/" << c.d;
    }
}

TEST(TimelineRulerTest, DivisionsLabelsAndBand) {
    // Label sizes come from font metrics, which need the application to exist.
    ShellTest::App();
    QuilTimelineRuler ruler;
    ruler.rulerRect = QRectF(12, 91, 576, 18);
    ruler.viewPort = 576;
    // A zero scale or a zero width gives no cells. Both are tried with the other value set, so
    // each guard is tested alone.
    ruler.nanoPerPix = 0;
    ruler.update();
    EXPECT_TRUE(ruler.rulerCells().empty());
    // The scale counts steps of 1e-7 s per pixel, whatever its name says: 10 s are 1e8 steps,
    // spread here over 576 pixels.
    ruler.nanoPerPix = 1e8f / 576;  // 10 s over the ruler
    ruler.viewPort = 0;
    ruler.update();
    EXPECT_TRUE(ruler.rulerCells().empty());

    ruler.viewPort = 576;
    ruler.dFrameRate = 25;
    ruler.format = QuilTimeFormat::posFmtTypeByFramerate(25, false);
    ruler.update();
    ASSERT_GE(ruler.rulerCells().size(), 2u);
    for (const QuilRulerCell& cell : ruler.rulerCells()) {
        EXPECT_LE(cell.pixPos, 576);
        EXPECT_TRUE(cell.label.endsWith(":00")) << cell.label.toStdString();  // whole seconds
        const QRectF r = ruler.labelRect(cell);
        EXPECT_EQ(r.height(), 16);
        // The label starts 3 to the right of its tick, and with y upward it ends 1 below the
        // band's top. For a cell at 0 that gives x 15 and y 92, so the label reaches up to 108 in
        // a band that ends at 109.
        EXPECT_EQ(r.x(), std::floor(cell.pixPos + 12) + 3);
        EXPECT_EQ(r.y(), 91 + 18 - 1 - 16);
    }
    EXPECT_EQ(ruler.rulerCells().front().label, "00:00:00:00");

    // Ticks only when visible; the band either way.
    auto render = [&](bool visible) {
        // Paints the same ruler with and without ticks, so the two counts differ only by the flag.
        ruler.visible = visible;
        QImage image(600, 150, QImage::Format_RGB32);
        image.fill(Qt::black);
        QPainter p(&image);
        // The ruler works with y upward while an image has y downward. Moving the origin to the
        // bottom and flipping the axis makes y 0 the lowest line, as in the view.
        p.translate(0, 150);
        p.scale(1, -1);
        ruler.drawRuler(p, QRectF(0, 0, 600, 150));
        p.end();
        int ticks = 0, band = 0;
        for (int y = 0; y < 150; ++y)
            for (int x = 0; x < 600; ++x) {
                // Only exact colours are counted, so pixels blended at an edge count for neither.
                const QRgb c = image.pixel(x, y);
                if (c == QuilColors::tickColor().rgb()) ++ticks;
                if (c == QuilColors::timelineRulerColor().rgb()) ++band;
            }
        return std::make_pair(ticks, band);
    };
    const auto hidden = render(false);
    const auto shown = render(true);
    EXPECT_EQ(hidden.first, 0);
    // The band covers 576 * 18 = 10368 pixels. Asking for more than 5760 leaves room for what is
    // painted on it and still fails if much of it is missing.
    EXPECT_GT(hidden.second, 576 * 10);
    EXPECT_GT(shown.first, 13);
}

// Labels name whole seconds of time code (":00"; ";02" where a drop-frame count skips two), never
// twice the same, each standing at the frame whose time code it is (at 29.97 frames per second the
// twentieth second's label reads 00:00:20:00, not the clock's frame 599, 00:00:19:29), at every
// rate and zoom; their text keeps 4.5:1 against the band.
TEST(TimelineRulerTest, LabelsNameTheWholeSecondsTheyStandAt) {
    ShellTest::App();
    struct Case {
        double fps;
        bool drop;
    };
    // Crossed with the lengths and widths below, these rates cover zooms from part of a second up
    // to more than an hour.
    for (const Case c : {Case{29.97, false}, Case{29.97, true}, Case{25, false}, Case{24, false}, Case{23.976, false},
                         Case{30, false}, Case{59.94, false}, Case{50, false}}) {
        for (const double seconds : {0.8, 2.5, 7.0, 16.5, 95.0, 4000.0}) {
            for (const float width : {576.f, 1200.f}) {
                SCOPED_TRACE(testing::Message() << c.fps << (c.drop ? " DF " : " ") << seconds << " s over " << width << " pt");
                QuilTimelineRuler ruler;
                ruler.rulerRect = QRectF(12, 91, width, 18);
                ruler.viewPort = width;
                // The length in steps of 1e-7 s divided by the width: 7 s over 576 pixels are
                // about 121528 steps per pixel.
                ruler.nanoPerPix = float(seconds * 1e7 / width);
                ruler.dFrameRate = c.fps;
                ruler.isDropFrame = c.drop;
                ruler.format = QuilTimeFormat::posFmtTypeByFramerate(c.fps, c.drop);
                ruler.update();
                std::set<QString> labels;
                for (const QuilRulerCell& cell : ruler.rulerCells()) {
                    // Cells outside the ruler or without text are passed over, as they name no
                    // time a reader can see.
                    if (cell.pixPos < 0 || cell.pixPos > width || cell.label.isEmpty()) continue;
                    // Every label is whole within the ruler.
                    EXPECT_LE(cell.pixPos + 3 + QFontMetricsF(ruler.labelFont()).horizontalAdvance(cell.label), width)
                        << cell.label.toStdString();
                    // Inserting into the set fails for a text that is already there, which is how
                    // a repeated label is found.
                    EXPECT_TRUE(labels.insert(cell.label).second) << "twice " << cell.label.toStdString();
                    const std::string text = cell.label.toStdString();
                    const std::string frames = text.substr(text.size() - 2);
                    EXPECT_TRUE(frames == "00" || (c.drop && frames == "02")) << text;
                    // A frame within a pixel of the label's tick has its text.
                    const double at = double(ruler.nanoPerPix) * cell.pixPos * 1e-7;
                    // The time one pixel covers, used as the tolerance since a tick can stand only
                    // on about a pixel. For 7 s over 576 pixels it is 12 ms; at 25 frames per
                    // second a label at 1 s is then compared with frames 24 to 26, and one of them
                    // must have its text.
                    const double near = double(ruler.nanoPerPix) * 1e-7;
                    bool named = false;
                    for (int64_t f = int64_t(std::floor((at - near) * c.fps)); f <= int64_t(std::ceil((at + near) * c.fps)) && !named; ++f)
                        named = text == TransportObject::framesToHMSF(f, c.fps, c.drop);
                    EXPECT_TRUE(named) << text << " at " << at << " s";
                }
                // Without this, a ruler that gave no labels would pass the checks in the loop
                // untested.
                EXPECT_FALSE(labels.empty());
            }
        }
    }
    // The lambda is called on the spot and leaves just the relative luminance of the label colour;
    // the next one does the same for the band.
    const double L = [](QRgb x) {
        auto ch = [](int v) { const double s = v / 255.0; return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(qRed(x)) + 0.7152 * ch(qGreen(x)) + 0.0722 * ch(qBlue(x));
    }(QuilColors::rulerLabelColor().rgb());
    const double band = [](QRgb x) {
        auto ch = [](int v) { const double s = v / 255.0; return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(qRed(x)) + 0.7152 * ch(qGreen(x)) + 0.0722 * ch(qBlue(x));
    }(QuilColors::timelineRulerColor().rgb());
    // The label's luminance stands on top, so this also demands that the label is the lighter of
    // the two: the other way round the ratio would be below 1.
    EXPECT_GE((L + 0.05) / (band + 0.05), 4.5);
}

// ---- layout ----

TEST_F(TimelineTest, LayoutOfA16x9ClipAt600Points) {
    auto clip = MakeClip("export_25.mp4");  // 640x360, 3 s
    ASSERT_TRUE(clip);
    Show(clip);
    EXPECT_EQ(view_->timelineborderX(), 12);
    EXPECT_EQ(view_->timelineSize().width(), 576);
    // Thumbnails are 80 high, so a 640x360 picture is 80 * 640 / 360 = 142.22 wide.
    EXPECT_NEAR(view_->frameWidth(), 142.2222, 1e-3);
    const double D = view_->durationSeconds();
    const auto& times = view_->requestedTimes();
    // Four widths make 568.9 and leave 7 of the 576 points uncovered, so a fifth thumbnail is
    // needed.
    ASSERT_EQ(times.size(), 5u);
    // The times divide the clip evenly from 0 to its end, at 0, D/4, D/2 and 3D/4. The last is
    // checked for exact equality, because it has to be the end itself and not a rounded sum.
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(times[i].seconds(), D * i / 4, 1e-3) << i;
    EXPECT_EQ(times[4].seconds(), D);

    // The fifth thumbnail starts at 580.9 and is cut at the strip's end (588).
    const QImage shot = view_->grab().toImage();
    const int row = view_->height() - 50;
    EXPECT_FALSE(IsBackground(shot.pixel(585, row)));
    for (int x = 589; x < 600; ++x) EXPECT_TRUE(IsBackground(shot.pixel(x, row))) << x;

    // The same width keeps the strip; a new one lays it out again.
    const int layouts = view_->layoutCount();
    view_->resize(600, 150);
    ShellTest::Flush();
    EXPECT_EQ(view_->layoutCount(), layouts);
    view_->resize(700, 150);
    // The window system may apply a new size later. The test waits for the width and then flushes,
    // so the layout that follows from it is in the count before it is compared.
    ASSERT_TRUE(WaitFor([&] { return view_->width() == 700; }, kHangGuard)) << "the view at 700 px";
    ShellTest::Flush();
    EXPECT_EQ(view_->layoutCount(), layouts + 1);
    view_->resize(600, 150);
    ASSERT_TRUE(WaitFor([&] { return view_->width() == 600; }, kHangGuard)) << "the view at 600 px";
    ShellTest::Flush();

    // While a trim is being edited nothing is laid out.
    const int before = view_->layoutCount();
    // Even a direct call is turned down while the clip is being edited, so dragging a handle does
    // not request a new strip at each step.
    clip->setEditing(true);
    view_->generateThumbs(true);
    EXPECT_EQ(view_->layoutCount(), before);
    clip->setEditing(false);

    // Switching away and back takes the cached strip without a request.
    auto other = MakeClip("model_25.mov");
    Show(other);
    // There is no wait between setting the clip and reading its pictures: five at once can come
    // only from those kept with the clip's asset.
    view_->setClip(clip);
    EXPECT_EQ(view_->images().size(), 5u);
    EXPECT_EQ(view_->images().front().size(), clip->assetItem()->thumbNails().front().size());
}

TEST_F(TimelineTest, NoClipAndOffline) {
    view_->setClip(nullptr);
    EXPECT_FALSE(view_->ruler().visible);
    EXPECT_EQ(view_->timePos(), view_->timelineborderX());
    ASSERT_TRUE(transport_->offline());
    // With the transport offline the ruler band is missing too, so below the bar the grab must be
    // plain background. Every third pixel in both directions is enough to notice a band or a
    // thumbnail.
    const QImage shot = view_->grab().toImage();
    for (int y = TransportView::kHeight; y < shot.height(); y += 3)
        for (int x = 0; x < shot.width(); x += 3) ASSERT_TRUE(IsBackground(shot.pixel(x, y))) << x << "," << y;

    // Online without a clip: the ruler band without ticks and the play head at the border.
    auto clip = MakeClip("model_25.mov");
    transport_->setClip(clip);
    ASSERT_TRUE(WaitFor([&] { return !transport_->offline(); }, kHangGuard));
    // The transport keeps its clip and stays online while the view has none; this is the state in
    // which the empty band is drawn.
    view_->setClip(nullptr);
    EXPECT_FALSE(view_->ruler().visible);
    EXPECT_EQ(view_->timePos(), view_->timelineborderX());
    const QImage band = view_->grab().toImage();
    // The ruler's y counts from the bottom and a grab's row from the top, hence the subtraction.
    // Adding 9 goes to the middle of the 18 high band, clear of its edges.
    const int bandRow = view_->height() - int(view_->ruler().rulerRect.y() + 9);
    EXPECT_EQ(band.pixel(300, bandRow), QuilColors::timelineRulerColor().rgb());
    transport_->setClip(nullptr);
}

TEST_F(TimelineTest, ThumbnailsOfAClipTurnedAgainstItsTrack) {
    auto clip = MakeClip("model_25.mov");  // 320x240
    Show(clip);
    const QImage upright = view_->images().front();
    EXPECT_GT(upright.width(), upright.height());
    clip->setRotation(1);
    // Two empty lists would have equal sizes as well, so the first condition keeps the wait from
    // ending before the turned strip has arrived.
    ASSERT_TRUE(WaitFor([&] { return !view_->images().empty() && view_->images().size() == view_->requestedTimes().size(); }, kHangGuard));
    const QImage turned = view_->images().front();
    EXPECT_LT(turned.width(), turned.height());
    EXPECT_NEAR(view_->ar(), 0.75, 1e-3);
    // The same picture, a quarter turn counter-clockwise.
    const QImage expected = RotateQuarterTurns(upright, 1, TurnSense::CounterClockwise).scaled(turned.size());
    double diff = 0;
    for (int y = 0; y < turned.height(); ++y)
        for (int x = 0; x < turned.width(); ++x) diff += std::abs(qGray(turned.pixel(x, y)) - qGray(expected.pixel(x, y)));
    // A mean difference of up to 12 in 255 grey levels is allowed for scaling in a different
    // order. A turn the wrong way would put other picture parts on top of each other.
    EXPECT_LT(diff / (turned.width() * turned.height()), 12.0);
}

TEST_F(TimelineTest, LateThumbnailsChangeNothing) {
    auto clip = MakeClip("model_25.mov");
    Show(clip);
    // Each request for thumbnails has its own number, and a picture is accepted only for the
    // current one. The old number is kept to deliver a picture for a strip that has been replaced.
    const uint64_t old = view_->currentRequest();
    view_->resize(500, 150);  // a new request
    ASSERT_TRUE(WaitFor([&] { return view_->currentRequest() != old; }, kHangGuard)) << "a request for the new width";
    ASSERT_TRUE(WaitFor([&] { return view_->images().size() == view_->requestedTimes().size(); }, kHangGuard));
    const auto images = view_->images();
    QImage red(10, 10, QImage::Format_RGB32);
    red.fill(Qt::red);
    // Red occurs in none of the expected pictures' places, and comparing the whole list shows both
    // an added and an exchanged entry.
    view_->takeThumbnail(old, red, true, {});
    EXPECT_EQ(view_->images(), images);
    // Nor after the clip went from the view.
    const uint64_t current = view_->currentRequest();
    // Without a clip, neither the number from before nor the one that is now current may bring a
    // picture in.
    view_->setClip(nullptr);
    view_->takeThumbnail(current, red, true, {});
    view_->takeThumbnail(view_->currentRequest(), red, true, {});
    EXPECT_TRUE(view_->images().empty());
    view_->setClip(clip);
    // A view that goes with requests pending takes nothing afterwards.
    view_->resize(300, 150);
    ASSERT_TRUE(WaitFor([&] { return view_->width() == 300; }, kHangGuard)) << "the view at 300 px";
    ShellTest::Flush();
    // The view is destroyed right after a new width made it ask for pictures, so their answers can
    // arrive when it no longer exists.
    view_.reset();
    // The condition is never true on purpose: the wait only keeps the queues running for 200 ms,
    // long enough for late answers to be delivered.
    WaitFor([] { return false; }, 200ms);
}

// ---- storyboard items ----

TEST_F(TimelineTest, TimelineClipTimesBordersAndHits) {
    auto clip = MakeClip("model_25.mov");  // 3 s
    auto item = QuilTimelineClip::createTimelineClip(clip, view_.get());
    item->setMediaPool(pool_);
    item->timelineborderX = 12;
    item->frameWidth = 100;
    item->ar = 1.25;
    // Narrower than one thumbnail: start and end.
    item->pixpersec = 20;
    // The rectangle starts at the border plus one second, 12 + 20 = 32, and its width is 3 s * 20
    // = 60. That is less than the frame width of 100, so only the start and the end are requested.
    item->calculateClipRect(1);
    EXPECT_EQ(item->clipRect(), QRectF(32, 10, 60, 80));
    auto times = item->thumbnailTimes();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0].seconds(), 0);
    EXPECT_EQ(MediaTime::compare(times[1], clip->endTime()), 0);
    item->generateImages();
    ASSERT_TRUE(WaitFor([&] { return item->images().size() == 2; }, kHangGuard));
    QImage canvas(600, 150, QImage::Format_RGB32);
    canvas.fill(Qt::black);
    {
        QPainter p(&canvas);
        p.translate(0, 150);
        p.scale(1, -1);
        item->draw(p);
    }
    // The clip ends at 32 + 60 = 92, and 94 leaves room for a border. Row 100 from the top is y
    // 50, the middle of the clip. A second thumbnail would have coloured pixels beyond the end.
    for (int x = 94; x < 200; ++x) EXPECT_EQ(canvas.pixel(x, 100), QColor(Qt::black).rgb()) << x;  // only the first drawn
    // 3.5 widths: three steps and the exact end.
    item->pixpersec = 350.0f / 3.0f;
    item->calculateClipRect(0);
    times = item->thumbnailTimes();
    ASSERT_EQ(times.size(), 4u);
    EXPECT_NEAR(times[1].seconds(), 1.0, 1e-2);
    EXPECT_NEAR(times[2].seconds(), 2.0, 1e-2);
    EXPECT_EQ(MediaTime::compare(times[3], clip->endTime()), 0);

    // Borders.
    struct Border {
        bool selected, analyzed;
        QColor colour;
        // Selection decides the width, and a clip that is not analysed is red whether it is
        // selected or not. Green and grey tell selected from unselected only among analysed clips.
        int width;
    } borders[] = {{true, true, Qt::green, 2}, {true, false, Qt::red, 2}, {false, true, Qt::gray, 1}, {false, false, Qt::red, 1}};
    for (const Border& b : borders) {
        int width = 0;
        EXPECT_EQ(QuilTimelineClip::BorderColor(b.selected, b.analyzed, &width), b.colour);
        EXPECT_EQ(width, b.width);
    }

    // A failed thumbnail leaves no gap.
    item->generateImages();
    const uint64_t request = item->currentRequest();
    QImage a(8, 8, QImage::Format_RGB32), b(8, 8, QImage::Format_RGB32);
    a.fill(Qt::blue);
    b.fill(Qt::yellow);
    // The third argument says whether the picture was made. The failed one is dropped, so the next
    // good picture moves to the front instead of standing behind an empty place.
    item->takeImage(request, a, false);
    item->takeImage(request, b, true);
    ASSERT_GE(item->images().size(), 1u);
    EXPECT_EQ(item->images().front(), b);
    // One less than the current number stands for an earlier request, whose picture must not be
    // added or replace anything.
    item->takeImage(request - 1, a, true);  // a replaced request
    EXPECT_EQ(item->images().front(), b);

    // A click on a clip the pool does not hold answers YES and selects nothing.
    auto pooled = MakeClip("model_25.mov");
    // The pool gets another clip made from the same movie, so the item's own clip is still not one
    // it holds.
    pool_->addClipsObject(pooled);
    const auto selection = pool_->selection();
    // The item now reaches from 12 to 362. A point at 40 lies in it and one at 5 lies to its left;
    // the answer depends on the place alone, while selecting also needs the clip to be in the
    // pool.
    EXPECT_TRUE(item->hit(QPointF(40, 50)));
    EXPECT_EQ(pool_->selection(), selection);
    EXPECT_FALSE(item->hit(QPointF(5, 50)));
    // Lets outstanding thumbnail answers arrive while the item and the view still exist.
    WaitFor([] { return false; }, 100ms);
}

// ---- pointer input ----

class TimelinePointerTest : public TimelineTest {
protected:
    void SetUp() override {
        TimelineTest::SetUp();
        clip_ = MakeClip("model_25_10s.mov");  // 320x240, 25 fps, 10 s
        // The assertions stop the set-up early, since the positions in these tests are worked out
        // from 10 s over 576 points.
        ASSERT_TRUE(clip_);
        Show(clip_);
        ASSERT_NEAR(view_->durationSeconds(), 10.0, 1e-3);
    }
    // Moves onto the start point before pressing, as a real pointer would, so the view knows which
    // handle is under it. The points between let a test lead the handle across another one or out
    // of the strip before the release.
    void Drag(double fromX, const std::vector<double>& throughX, double toX) {
        Hover(view_.get(), At(fromX));
        QTest::mousePress(view_.get(), Qt::LeftButton, {}, At(fromX));
        for (double x : throughX) QTest::mouseMove(view_.get(), At(x));
        QTest::mouseMove(view_.get(), At(toX));
        QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, At(toX));
    }
    // Rounds x just as At does, so the expected frame belongs to the pixel the event was really
    // sent to. For 140 this is (140 - 12) / 57.6 = 2.22 s, turned into a frame by the clip itself.
    int64_t FrameAt(double x) const { return clip_->secondsToFrames(float((std::lround(x) - Border()) / Pps())); }
    QuilClipRef clip_;
};

// Both trim handles are drawn where they can be taken, one bright bar over the whole height of
// each one's grip, readable on the dark strip and on the pictures; on the pointer they light up.
TEST_F(TimelinePointerTest, TheTrimHandlesAreSeenWhereTheyCanBeTaken) {
    // Frames 50 and 200 are 2 s and 8 s, at 127.2 and 472.8, so both handles stand well inside the
    // strip with pictures on either side.
    clip_->setStartFrame(50);
    clip_->setEndFrame(200);
    view_->updateTimePosition(2.0);  // the play head away from both
    ShellTest::Flush();
    const QRgb band = QuilColors::quilTimelineBackgroundColor().rgb();
    auto luminance = [](QRgb c) {
        auto channel = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
    };
    auto contrast = [&](QRgb a, QRgb b) {
        // The larger luminance goes on top, so the handle may be lighter or darker than what it is
        // compared with.
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    // The grip's columns at the thumbnails' rows, in widget coordinates.
    auto grip = [&](const QImage& shot, int edge, int row) {
        std::vector<QRgb> columns;
        const QRectF r = view_->getEdge(edge);
        // The edge can lie between two pixels; rounding up gives the first whole column inside the
        // grip.
        const int first = int(std::ceil(r.left()));  // the first pixel the pointer takes it at
        for (int x = first; x < first + int(r.width()); ++x) columns.push_back(shot.pixel(x, row));
        return columns;
    };
    QImage shot = view_->grab().toImage();
    ShellTest::SaveArtefact(view_.get(), "timeline-trim-handles");
    // Rows count downward, and the thumbnails begin 10 above the widget's lower edge. Both rows
    // are moved 2 inward, so they lie inside the handle and not on its rim.
    const int top = view_->height() - 10 - int(view_->getEdge(0).height()) + 2, bottom = view_->height() - 12;
    for (int edge : {0, 1})
        for (int row : {top, (top + bottom) / 2, bottom}) {
            const auto columns = grip(shot, edge, row);
            ASSERT_EQ(columns.size(), 5u);
            for (size_t i = 0; i < columns.size(); ++i) {
                EXPECT_GE(contrast(columns[i], band), 4.5) << "edge " << edge << " row " << row << " column " << i;
                // Equal colours in the five columns are what makes it one solid bar; contrast
                // alone would also accept a striped grip.
                EXPECT_EQ(columns[i], columns[0]) << "edge " << edge << " row " << row << " column " << i;
            }
        }
    // The resting colour is taken before the pointer arrives. Afterwards the right handle must
    // differ from it and the left one must still have it, so lighting up both would fail.
    const QRgb idle = grip(shot, 1, (top + bottom) / 2)[0];
    Hover(view_.get(), At(view_->rightEdgeOfClip()));
    ASSERT_TRUE(view_->drawRightEdgeHit());
    ShellTest::Flush();
    shot = view_->grab().toImage();
    ShellTest::SaveArtefact(view_.get(), "timeline-trim-handle-hovered");
    EXPECT_NE(grip(shot, 1, (top + bottom) / 2)[0], idle);
    EXPECT_EQ(grip(shot, 0, (top + bottom) / 2)[0], idle);
}

TEST_F(TimelinePointerTest, DraggingTheLeftHandleTrimsTheStart) {
    // Starts on the strip's left end, where the handle of an untrimmed clip stands, and ends at
    // about 2.22 s.
    Drag(Border(), {60, 100}, 140);
    EXPECT_EQ(clip_->startFrame(), FrameAt(140));
    EXPECT_EQ(clip_->endFrame(), 250);
    EXPECT_FALSE(clip_->editing());
    // The handle comes to rest at the time of the chosen frame, which need not be the pixel where
    // the pointer let go.
    EXPECT_NEAR(view_->leftEdgeOfClip(), Border() + Pps() * clip_->startTimeSeconds(), 1e-3);
    EXPECT_EQ(bar_->clipPosStart().toStdString(), TransportObject::framesToHMSF(FrameAt(140), 25, false));
}

TEST_F(TimelinePointerTest, CrossingHandlesSwapAndMoveTheOtherEnd) {
    clip_->setEndFrame(125);  // 5 s
    view_->setClip(nullptr);
    view_->setClip(clip_);
    // Frame 125 is 5 s, so the right handle stands at 12 + 5 * 57.6 = 300; the assertion confirms
    // this before the drag relies on it.
    const double end = Border() + 5 * Pps();
    ASSERT_NEAR(view_->rightEdgeOfClip(), end, 1e-3);
    // The left handle is led from 12 over the right one at 300 and released at 400. From the
    // crossing on the drag moves the end: the old end, frame 125, becomes the start, and the end
    // goes to about 6.74 s.
    Drag(Border(), {200, end + 40}, end + 100);
    EXPECT_EQ(clip_->startFrame(), 125);
    EXPECT_EQ(clip_->endFrame(), FrameAt(end + 100));
}

TEST_F(TimelinePointerTest, ReleasingOutsideSetsTheStripEnds) {
    clip_->setStartFrame(50);
    clip_->setEndFrame(200);
    view_->setClip(nullptr);
    view_->setClip(clip_);
    // The strip begins at 12, so a release at 3 is outside it and sets the start to frame 0, while
    // the end keeps its 200.
    Drag(view_->leftEdgeOfClip(), {100}, 3);  // left of the strip
    EXPECT_EQ(clip_->startFrame(), 0);
    EXPECT_EQ(clip_->endFrame(), 200);
    // The release at 597 lies beyond the strip's end at 588 and gives the last frame, 250, so the
    // whole 10 s are selected again.
    Drag(view_->rightEdgeOfClip(), {500}, 597);  // right of the strip
    EXPECT_EQ(clip_->endFrame(), 250);
    EXPECT_NEAR(clip_->endTimeSeconds(), view_->durationSeconds(), 1e-3);
}

TEST_F(TimelinePointerTest, EqualHandlesKeepOneFrame) {
    clip_->setEndFrame(125);
    view_->setClip(nullptr);
    view_->setClip(clip_);
    const double end = view_->rightEdgeOfClip();
    // The left handle is dropped exactly on the right one, which would leave a clip without a
    // frame.
    Drag(Border(), {100}, end);
    EXPECT_EQ(clip_->endFrame() - clip_->startFrame(), 1);
    // The kept frame must not be won by pushing the start below zero.
    EXPECT_GE(clip_->startFrame(), 0);
}

TEST(TimelineMillisecondsTest, TimesAreSetOnlyWhenTheirMillisecondChanges) {
    struct Case {
        double before, after;
        bool set;
    } cases[] = {{0.0016, 0.0014, false}, {0.0019, 0.0021, true}, {1.0, 1.0009, false}, {2.0, 1.9999, true}, {0, 0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(QuilTimelineView::WholeMillisecondsDiffer(c.before, float(c.after)), c.set) << c.before << " -> " << c.after;
}

TEST_F(TimelinePointerTest, StoryboardPressTrimsNothingAndClickSeeksToAFrame) {
    // A click seeks to the start of the frame under the pointer.
    Hover(view_.get(), At(231));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, At(231));
    ASSERT_EQ(view_->seeks.size(), 1u);
    // (231 - 12) / 57.6 is 3.80 s, or 95.05 frames. The seek must go to the start of frame 95 and
    // not to the time under the pixel.
    const int64_t frame = clip_->secondsToFrames((231 - Border()) / (576.0f / 10.0f));
    EXPECT_EQ(MediaTime::compare(view_->seeks.back(), clip_->framesToTime(frame)), 0);

    view_->onStoryboardModeChanged(true);
    const MediaTime start = clip_->startTime(), end = clip_->endTime();
    // The same press on the left end that starts a trim in the tests above must not start editing
    // in storyboard mode.
    Hover(view_.get(), At(Border()));
    QTest::mousePress(view_.get(), Qt::LeftButton, {}, At(Border()));
    EXPECT_FALSE(clip_->editing());
    QTest::mouseMove(view_.get(), At(200));
    QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, At(200));
    // Both ends are compared as exact times, so even a change smaller than a frame would be seen.
    EXPECT_EQ(MediaTime::compare(clip_->startTime(), start), 0);
    EXPECT_EQ(MediaTime::compare(clip_->endTime(), end), 0);
    view_->onStoryboardModeChanged(false);
}

TEST_F(TimelinePointerTest, HoverFollowsThePointerExceptWhilePlaying) {
    clip_->setStartFrame(50);  // 2 s
    view_->setClip(nullptr);
    view_->setClip(clip_);
    Hover(view_.get(), At(300));
    ASSERT_TRUE(view_->drawHover());
    ASSERT_FALSE(view_->hovers.empty());
    const double p = 576.0 / 10.0;
    // Hover times count from the trimmed start: 300 lies 288 past the border, the start 115.2, and
    // the remaining 172.8 points are 3.0 s.
    EXPECT_NEAR(view_->hovers.back(), (300 - Border() - 2.0 * Pps()) / p, 1e-4);

    transport_->togglePlay();
    ASSERT_TRUE(transport_->playing());
    EXPECT_FALSE(view_->drawHover());
    // The number sent so far is kept to show that the move to 350 during playback sends nothing.
    const size_t sent = view_->hovers.size();
    Hover(view_.get(), At(350));
    EXPECT_EQ(view_->hovers.size(), sent);
    transport_->togglePlay();
    ASSERT_FALSE(transport_->playing());
    EXPECT_TRUE(view_->drawHover());
    // Pausing sends one hover time by itself, for the place the pointer reached during playback:
    // (350 - 12 - 115.2) / 57.6 = 3.87 s. The position is therefore followed while playing, though
    // neither shown nor sent.
    ASSERT_EQ(view_->hovers.size(), sent + 1);
    EXPECT_NEAR(view_->hovers.back(), (350 - Border() - 2.0 * Pps()) / Pps(), 1e-4);
}

TEST_F(TimelinePointerTest, CursorKindsAtTheStripEnds) {
    using K = QuilTimelineView::CursorKind;
    // On an untrimmed clip the left handle stands at the very start and can only go right, and the
    // right one can only go left. The cursor shows the one direction that is possible.
    Hover(view_.get(), At(Border() + 1));
    EXPECT_EQ(view_->getCursor(), K::ResizeRight);
    Hover(view_.get(), At(Border() + 576 - 1));
    EXPECT_EQ(view_->getCursor(), K::ResizeLeft);
    Hover(view_.get(), At(300));
    EXPECT_EQ(view_->getCursor(), K::Arrow);
    EXPECT_EQ(view_->cursor().shape(), Qt::ArrowCursor);
    // With both ends moved inward each handle can go either way, so the two show the same cursor.
    clip_->setStartFrame(50);
    clip_->setEndFrame(200);
    view_->setClip(nullptr);
    view_->setClip(clip_);
    Hover(view_.get(), At(view_->leftEdgeOfClip()));
    EXPECT_EQ(view_->getCursor(), K::ResizeLeftRight);
    EXPECT_EQ(view_->cursor().shape(), Qt::SizeHorCursor);
    Hover(view_.get(), At(view_->rightEdgeOfClip()));
    EXPECT_EQ(view_->getCursor(), K::ResizeLeftRight);
}

// Each handle takes a press over at least 8 px around its edge, also at the strip's ends, with
// the resize pointer over all of it; a press beside the edge moves the edge by the drag only.
TEST_F(TimelinePointerTest, EachHandleHasAGrabAreaOfAtLeast8Px) {
    struct Trim {
        int64_t start, end;
    } trims[] = {{50, 200}, {0, 250}};
    for (const Trim& trim : trims) {
        clip_->setStartFrame(trim.start);
        clip_->setEndFrame(trim.end);
        view_->setClip(nullptr);
        view_->setClip(clip_);
        for (int edge : {0, 1}) {
            const double e = edge == 0 ? view_->leftEdgeOfClip() : view_->rightEdgeOfClip();
            std::vector<int> taken;
            // Tries 25 columns, 12 to either side of the edge, which is wide enough to find both
            // limits of an area of 8 or a little more.
            for (int x = int(std::lround(e)) - 12; x <= int(std::lround(e)) + 12; ++x) {
                Hover(view_.get(), At(x));
                if (edge == 0 ? view_->drawLeftEdgeHit() : view_->drawRightEdgeHit()) {
                    taken.push_back(x);
                    EXPECT_EQ(view_->cursor().shape(), Qt::SizeHorCursor) << "edge " << edge << " x " << x;
                }
            }
            ASSERT_FALSE(taken.empty()) << "edge " << edge << " of " << trim.start << ".." << trim.end;
            EXPECT_GE(taken.size(), 8u) << "edge " << edge << " of " << trim.start << ".." << trim.end;
            // If the distance from the first to the last column equals their number, there is no
            // gap between them.
            EXPECT_EQ(taken.back() - taken.front() + 1, int(taken.size())) << "one stretch";
            // Pressed at the far side of its area and released in place, the trim stays.
            for (const int x : {taken.front(), taken.back()}) {
                Hover(view_.get(), At(x));
                QTest::mousePress(view_.get(), Qt::LeftButton, {}, At(x));
                QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, At(x));
                EXPECT_EQ(clip_->startFrame(), trim.start) << "edge " << edge << " pressed at " << x;
                EXPECT_EQ(clip_->endFrame(), trim.end) << "edge " << edge << " pressed at " << x;
            }
        }
    }
    // Dragged 46 px from a press 4 px right of the edge, the edge moves 46 px.
    clip_->setStartFrame(50);
    clip_->setEndFrame(200);
    view_->setClip(nullptr);
    view_->setClip(clip_);
    const double e = view_->leftEdgeOfClip();
    // The edge stands at 127.2, so the press is at 131 and the release at 177.
    const int from = int(std::floor(e)) + 4;
    Drag(from, {from + 20.0}, from + 46.0);
    // The distance from the press is kept, so the edge ends at 127.2 + 46 = 173.2, or 2.80 s. Had
    // it jumped to the pointer at 177, it would be at 2.86 s, some frames later.
    EXPECT_EQ(clip_->startFrame(), clip_->secondsToFrames(float((e + 46 - Border()) / Pps())));
    EXPECT_EQ(clip_->endFrame(), 200);
}

// ---- pane ----

TEST_F(TimelineTest, PaneMenusTimeCodesAndSelection) {
    using QuilShell::QuilTimelineViewSplitViewController;
    // The pane builds its own timeline and transport bar over the fixture's transport and pool;
    // the fixture's view stays open beside it.
    auto pane = std::make_unique<QuilTimelineViewSplitViewController>(transport_, pool_);
    ASSERT_TRUE(pane->view());
    ASSERT_TRUE(pane->timelineView());
    const char* transportActions[] = {"toggleTransport:",      "reverseTransport:",     "stopPlayback:", "forwardTransport:",
                                      "stepForwardTransport:", "stepBackwardTransport:", "rtzTransport:", "seekToEndTransport:"};
    ASSERT_TRUE(transport_->offline());
    // Transport actions depend on the transport being online, so the same list is checked again
    // once a clip has loaded.
    for (const char* a : transportActions) EXPECT_FALSE(pane->validateMenuItem(a)) << a;
    EXPECT_EQ(pane->tranportView()->clipPosStart(), "00:00:00:00");
    EXPECT_EQ(pane->tranportView()->clipPosEnd(), "00:00:00:00");

    auto clip = MakeClip("model_25.mov");
    pool_->addClipsObject(clip);
    pool_->setSelectedClip(clip);
    transport_->setClip(clip);
    // Setting the clip only starts the loading; the menu can be checked when the transport has
    // left its offline state.
    ASSERT_TRUE(WaitFor([&] { return !transport_->offline(); }, kHangGuard));
    for (const char* a : transportActions) EXPECT_TRUE(pane->validateMenuItem(a)) << a;
    // Actions the pane does not serve stay refused even online, so going online does not simply
    // enable everything.
    for (const char* a : {"splitClip:", "import:", "trimStart:"}) EXPECT_FALSE(pane->validateMenuItem(a)) << a;
    pane->setClip(clip);
    EXPECT_EQ(pane->timelineView()->clip(), clip);
    // The 75 frames at 25 per second are 3 s, so the end reads 00:00:03:00.
    EXPECT_EQ(pane->tranportView()->clipPosEnd().toStdString(), TransportObject::framesToHMSF(75, 25, false));

    // The same clip again changes nothing.
    const int layouts = pane->timelineView()->layoutCount();
    // The unchanged layout count shows that a repeated clip is recognised and its strip is not
    // built again.
    pane->setClip(clip);
    EXPECT_EQ(pane->timelineView()->layoutCount(), layouts);

    // The play button shows the playback state.
    QTest::mouseClick(pane->playButton(), Qt::LeftButton);
    EXPECT_TRUE(transport_->playing());
    EXPECT_TRUE(pane->playButton()->isChecked());
    // Playback is stopped with a different button, so the play button has to follow the
    // transport's state and not merely its own clicks.
    QTest::mouseClick(pane->tranportView()->button("stop"), Qt::LeftButton);
    EXPECT_FALSE(pane->playButton()->isChecked());

    // Storyboard mode leaves the time codes.
    const QString end = pane->tranportView()->clipPosEnd();
    transport_->setStoryboardMode(true);
    clip->setEndFrame(40);
    EXPECT_EQ(pane->tranportView()->clipPosEnd(), end);
    transport_->setStoryboardMode(false);
    // A value other than 40 makes this a fresh change: the bar follows the clip again and shows 50
    // frames, 00:00:02:00.
    clip->setEndFrame(50);
    EXPECT_EQ(pane->tranportView()->clipPosEnd().toStdString(), TransportObject::framesToHMSF(50, 25, false));
    // The pane goes before the selection is cleared, so it does not react to the change while the
    // test is ending.
    pane.reset();
    pool_->setSelectedClip(nullptr);
}

}  // namespace
