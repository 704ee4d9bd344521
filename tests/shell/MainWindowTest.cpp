#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QFormLayout>
#include <QSplitter>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "ModelTestSupport.h"
#include "ShellTestSupport.h"
#include "kit/TestMeter.h"
#include "export/QuilExporter.h"
#include "kit/ShakyClip.h"
#include "bridge/QuilAnalysis.h"
#include "panes/QuilAnalysisControls.h"
#include "panes/QuilAnalyzePanel.h"
#include "panes/QuilExportClipsPanel.h"
#include "panes/QuilExportLxPanel.h"
#include "panes/QuilPanelSupport.h"
#include "platform/AssetReader.h"
#include "shell/KeyObserver.h"
#include "shell/QuilLaunch.h"
#include "model/QuilMediaManager.h"
#include "model/QuilMediaPool.h"
#include "model/QuilStoryboard.h"
#include "model/TransportObject.h"
#include "panes/QuilPreviewSplitViewLx.h"
#include "panes/QuilSettingsSplitViewLx.h"
#include "panes/QuilTimelineView.h"
#include "platform/Dispatch.h"
#include "platform/Player.h"
#include "shell/QuilAppController.h"
#include "shell/QuilColors.h"
#include "shell/QuilMainWindow.h"
#include "shell/QuilModel.h"
#include "shell/QuilPreview.h"
#include "update/QuilUpdateModel.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilModel;
using namespace QuilPlatform;
using namespace QuilShell;
using namespace std::chrono_literals;

namespace {

using ShellTest::WaitFor;

// A 2-s 640x360 clip that shakes: a test pattern cropped at a jittering offset.
std::string ShakyClip() {
    static const std::string path = [] {
        const std::string p = ModelTest::NewFolder("shaky") + "/shaky.mp4";
        ModelTest::Capture("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x405:rate=25 -t 2 "
                           "-vf \"crop=640:360:40+30*sin(n*1.7):22+18*cos(n*2.3)\" -c:v libx264 -pix_fmt yuv420p '" + p + "' 2>&1");
        return p;
    }();
    return path;
}

// A pointer move without buttons, straight to the widget.
void Hover(QWidget* w, QPoint pos) {
    QMouseEvent move(QEvent::MouseMove, QPointF(pos), QPointF(w->mapToGlobal(pos)), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &move);
}

// Mean absolute difference of two images over a rectangle.
double Diff(const QImage& a, const QImage& b, const QRect& r) {
    double sum = 0;
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); y += 2)
        for (int x = r.left(); x <= r.right(); x += 2) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
            ++n;
        }
    return n ? sum / (3.0 * n) : 0;
}

// A shaky 320x180 25 fps H.264 clip of 40 frames with AAC sound, made once per build tree.
std::string SmallShakyClip() {
    static const std::string path = [] {
        const std::string p = ModelTest::NewFolder("road") + "/road.mp4";
        QuillaneKit::ShakyClipParams params;
        params.Width = 320;
        params.Height = 180;
        params.Frames = 40;
        params.JitterPx = 4.0;
        params.PanPx = 10.0;
        params.Seed = 7;
        QuillaneKit::ShakyClip clip(params);
        const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra -s 320x180 -r 25 -i - "
                                    "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.6 -c:v libx264 -preset veryfast "
                                    "-crf 16 -pix_fmt yuv420p -c:a aac -shortest '" + p + "'";
        FILE* pipe = ::popen(command.c_str(), "w");
        if (!pipe) return std::string();
        for (int i = 0; i < params.Frames; ++i) {
            cv::Mat frame = clip.FrameBgra(i);
            std::fwrite(frame.data, frame.total() * frame.elemSize(), 1, pipe);
        }
        return ::pclose(pipe) == 0 ? p : std::string();
    }();
    return path;
}

struct Probed {
    std::string video, audio;
    int width = 0, height = 0;
    int64_t videoPackets = 0;
};

Probed Probe(const std::string& path) {
    Probed out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(fmt, nullptr);
    int videoIndex = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters* p = fmt->streams[i]->codecpar;
        if (p->codec_type == AVMEDIA_TYPE_VIDEO && videoIndex < 0) {
            videoIndex = int(i);
            out.video = avcodec_get_name(p->codec_id);
            out.width = p->width;
            out.height = p->height;
        } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
            out.audio = avcodec_get_name(p->codec_id);
        }
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(fmt, packet) >= 0) {
        if (packet->stream_index == videoIndex) ++out.videoPackets;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&fmt);
    return out;
}

// Calls `frame` with every frame of the movie in grey; false when it cannot be read.
bool ForEachGreyFrame(const std::string& path, const std::function<void(const cv::Mat&)>& frame) {
    auto reader = AssetReader::create(MediaAsset::createWithPath(path));
    if (!reader) return false;
    const auto tracks = reader->asset()->tracksWithMediaType(MediaType::Video);
    if (tracks.empty()) return false;
    auto output = AssetReaderTrackOutput::create(tracks.front(), OutputSettings{PixelFormat::BGRA32, false, 0, 0, 0});
    if (!reader->addOutput(output) || !reader->startReading()) return false;
    while (auto sample = output->copyNextSampleBuffer()) {
        if (!sample->imageBuffer) continue;
        const auto& image = sample->imageBuffer;
        cv::Mat bgra(image->height(), image->width(), CV_8UC4, image->baseAddress(), image->bytesPerRow());
        cv::Mat grey;
        cv::cvtColor(bgra, grey, cv::COLOR_BGRA2GRAY);
        frame(grey);
    }
    return true;
}

// The inter-frame jitter of a rectangle of every frame (grey), pixels.
double Jitter(const std::string& path, int64_t firstFrame, const cv::Rect& area) {
    QuillaneBench::QualityMeter meter(TestMeter::Options());
    int64_t n = 0;
    const bool read = ForEachGreyFrame(path, [&](const cv::Mat& grey) {
        if (n++ >= firstFrame) meter.Add(grey(area).clone());
    });
    return read ? meter.Figures().Jitter : -1;
}

// Mean absolute grey difference of two movies' frames of the same size (frame by frame, as
// many as both have); -1 when either cannot be read or they differ in size.
double MovieDifference(const std::string& a, const std::string& b) {
    std::vector<cv::Mat> first;
    if (!ForEachGreyFrame(a, [&](const cv::Mat& grey) { first.push_back(grey.clone()); })) return -1;
    double sum = 0;
    size_t n = 0;
    bool sameSize = true;
    const bool read = ForEachGreyFrame(b, [&](const cv::Mat& grey) {
        if (n >= first.size()) return;
        if (grey.size() != first[n].size()) sameSize = false;
        if (sameSize) sum += cv::norm(grey, first[n], cv::NORM_L1) / double(grey.total());
        ++n;
    });
    return read && sameSize && n ? sum / double(n) : -1;
}

class MainWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        window_ = ShellTest::LaunchedMainWindow();
        ASSERT_TRUE(window_);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
    }
    static void TearDownTestSuite() { MainQueuePump(); }
    static QuilWindowController* window_;
    QuilAppController& app() { return QuilAppController::sharedAppController(); }
    QuilToolbarSplitViewController* toolbar() { return window_->toolbarViewController(); }
    QuilPreviewSplitViewControllerLx* preview() { return toolbar()->masterPane()->previewPane(); }
    // The small shaky clip imported through File > Import..., analysed and not marked exported;
    // null (with the failure recorded) where a step fails.
    static QuilClipRef AnalysedUnexportedClip() {
        const std::string movie = SmallShakyClip();
        EXPECT_FALSE(movie.empty());
        if (movie.empty()) return nullptr;
        QuilClipRef clip = ShellTest::ImportThroughTheMenu(movie);
        EXPECT_TRUE(clip);
        if (!clip) return nullptr;
        clip->analyze();
        const bool analysed = WaitFor([&] { return clip->analyzed() && !clip->runInFlight(); }, 120s);
        EXPECT_TRUE(analysed);
        if (!analysed) return nullptr;
        clip->setExported(false);
        return clip;
    }
};
QuilWindowController* MainWindowTest::window_ = nullptr;

TEST_F(MainWindowTest, LaunchesInOrderWithThePaneTree) {
    const std::vector<std::string> order = {"model", "proxyFolder", "transport", "storyboard", "window", "issueReporter", "updateCheck"};
    EXPECT_EQ(app().launchSteps(), order);
    EXPECT_FALSE(app().model()->tempCMOSProxyFileFolder().empty());
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());

    auto* t = toolbar();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->containerViewController(), nullptr);
    auto* master = t->masterPane();
    ASSERT_TRUE(master);
    EXPECT_EQ(master->containerViewController(), t);
    auto* p = master->previewPane();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->containerViewController(), master);
    ASSERT_TRUE(qobject_cast<QuilTimelineViewSplitViewController*>(master->viewController2()));
    ASSERT_TRUE(p->settingsPane());
    EXPECT_EQ(p->settingsPane()->containerViewController(), p);
    EXPECT_EQ(t->subviewControllers().size(), 1u);
    EXPECT_EQ(master->subviewControllers().size(), 2u);
    EXPECT_EQ(p->subviewControllers().size(), 1u);
    auto* title = t->view1()->findChild<QLabel*>("appTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "Quillane Lx");
}

TEST_F(MainWindowTest, LaunchWiresTheSharedObjectsAndTheToolbarFlags) {
    // The storyboard exports on the shared exporter, and its exportability reaches the model.
    const auto storyboard = app().model()->storyboard();
    ASSERT_TRUE(storyboard);
    EXPECT_EQ(storyboard->exporter().get(), static_cast<IQuilStoryboardExporter*>(QuilExport::QuilExporter::exporter().get()));
    EXPECT_EQ(app().transport()->storyboard(), storyboard);
    EXPECT_EQ(app().model()->transport(), app().transport());
    // The toolbar's storyboard flags stay NO; it mirrors the model's flags.
    EXPECT_FALSE(toolbar()->storyboardMode());
    EXPECT_FALSE(toolbar()->videoOffMode());
    EXPECT_EQ(toolbar()->canSetPreviewMode(), app().model()->canSetPreviewMode());
    EXPECT_EQ(toolbar()->canClose(), app().model()->canClose());
}

// What assistive technology reads of the window's buttons: the transport's symbols name what
// each button does, and the two Analyze buttons (the preview's: the clip shown; the top bar's:
// every clip) read apart, while both still show "Analyze".
TEST_F(MainWindowTest, TransportAndAnalyzeButtonsReadWhatTheyDo) {
    // The name and the description assistive technology reads.
    auto read = [](QPushButton* b) {
        QAccessibleInterface* a = b ? QAccessible::queryAccessibleInterface(b) : nullptr;
        EXPECT_TRUE(a) << (b ? b->objectName().toStdString() : "no button");
        return a ? std::pair(a->text(QAccessible::Name).toStdString(), a->text(QAccessible::Description).toStdString())
                 : std::pair(std::string(), std::string());
    };
    const struct {
        const char* object;
        const char* symbol;
        const char* name;
    } transport[] = {{"rtz", "|◀", "Go to start"}, {"stepBackward", "◀|", "Step back"}, {"playButton", "▶", "Play"},
                     {"stop", "■", "Stop"},       {"stepForward", "|▶", "Step forward"}, {"seekToEnd", "▶|", "Go to end"}};
    for (const auto& t : transport) {
        QPushButton* b = preview()->button(t.object);
        ASSERT_TRUE(b) << t.object;
        EXPECT_EQ(b->text().toStdString(), t.symbol) << t.object << ": the symbol stays";
        EXPECT_EQ(read(b).first, t.name) << t.object;
    }
    // The timeline's transport row, in its own symbols.
    auto* timeline = qobject_cast<QuilTimelineViewSplitViewController*>(toolbar()->masterPane()->viewController2());
    ASSERT_TRUE(timeline && timeline->tranportView());
    const char* rowObjects[] = {"rtz", "stepBackward", "play", "stop", "stepForward", "seekToEnd"};
    for (size_t i = 0; i < std::size(rowObjects); ++i) {
        QPushButton* b = timeline->tranportView()->button(rowObjects[i]);
        ASSERT_TRUE(b) << rowObjects[i];
        EXPECT_EQ(read(b).first, transport[i].name) << rowObjects[i] << " (" << b->text().toStdString() << ")";
    }

    QPushButton* one = preview()->button("analyzeItem");
    QPushButton* every = toolbar()->button("analyze");
    ASSERT_TRUE(one && every);
    EXPECT_EQ(one->text().toStdString(), "Analyze");
    EXPECT_EQ(every->text().toStdString(), "Analyze");
    EXPECT_EQ(read(one).first, "Analyze this clip");
    EXPECT_EQ(read(every).first, "Analyze every clip");
    EXPECT_NE(read(one).second, read(every).second);
    EXPECT_FALSE(read(one).second.empty());
}

TEST_F(MainWindowTest, TheMediaInfoTitleSpansItsRowAndTheInfoRowsHaveValues) {
    auto* cell = preview()->settingsPane()->cell();
    ASSERT_TRUE(cell);
    auto* title = cell->findChild<QLabel*>("mediaInfoTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "Media Info");
    auto* form = qobject_cast<QFormLayout*>(cell->layout());
    ASSERT_TRUE(form);
    int row = -1;
    QFormLayout::ItemRole role{};
    form->getWidgetPosition(title, &row, &role);
    EXPECT_EQ(role, QFormLayout::SpanningRole);
    // Every row with a label has a field beside it.
    for (int r = 0; r < form->rowCount(); ++r) {
        if (form->itemAt(r, QFormLayout::SpanningRole)) continue;
        EXPECT_TRUE(form->itemAt(r, QFormLayout::FieldRole)) << r;
    }
}

TEST_F(MainWindowTest, ClosingTheMainWindowQuits) {
    ASSERT_TRUE(QApplication::quitOnLastWindowClosed());
    // The main window is the application's only window: widgets other tests left open go.
    std::vector<QWidget*> others;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != window_ && w->isVisible()) others.push_back(w);
    for (QWidget* w : others) w->hide();
    bool timedOut = false;
    // Analysed clips of other tests that were not exported: the user chooses to quit.
    const auto confirm = QuilPanes::PanelDialogs::confirm();
    QuilPanes::PanelDialogs::confirm() = [](QWidget*, const QString&, const QString&, const QString&) { return true; };
    QTimer::singleShot(0, window_, [] { window_->close(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(2);
    });
    guard.start(10000);
    const int result = QApplication::exec();
    guard.stop();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(window_->isVisible());
    // The other tests go on with the window.
    QuilPanes::PanelDialogs::confirm() = confirm;
    for (QWidget* w : others) w->show();
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
}

TEST_F(MainWindowTest, FixedPanesKeepTheirSizesThroughResizes) {
    const QSize min = window_->calculateMinSize();
    EXPECT_EQ(min.width(), 1280);
    EXPECT_EQ(min.height(), 28 + 480 + 150 + 2);
    for (QSize size : {QSize(1300, 760), QSize(1700, 1000), QSize(1000, 500), QSize(1920, 1200)}) {
        window_->resize(size);
        ShellTest::Flush();
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        EXPECT_GE(window_->centralWidget()->width(), 1280);
        EXPECT_EQ(toolbar()->view1()->height(), 28);
        EXPECT_EQ(toolbar()->masterPane()->view2()->height(), 150);
        EXPECT_EQ(preview()->view2()->width(), 320);
        EXPECT_GE(preview()->view1()->width(), 960);
    }
    // The resizes were written under the panes' class names; the master pane writes none. The
    // last resize event may still be on its way to the pane under load.
    QSettings settings;
    EXPECT_TRUE(WaitFor([&] {
        return QuilSplitViewController::RectFromText(settings.value("QuilToolbarSplitViewControllerSplitViewFrame").toString()).size() ==
               toolbar()->view()->size();
    }, kHangGuard)) << "the last resize written";
    const QString frame = settings.value("QuilToolbarSplitViewControllerSplitViewFrame").toString();
    EXPECT_TRUE(frame.startsWith("{{")) << frame.toStdString();
    EXPECT_EQ(QuilSplitViewController::RectFromText(frame).size(), toolbar()->view()->size());
    EXPECT_EQ(settings.value("QuilToolbarSplitViewControllerSplitViewPosition").toFloat(), 28.0f);
    EXPECT_TRUE(settings.contains("QuilPreviewSplitViewControllerLxSplitViewFrame"));
    EXPECT_TRUE(settings.contains("QuilSettingsSplitViewControllerLxSplitViewFrame"));
    EXPECT_FALSE(settings.contains("QuilMasterSplitViewControllerSplitViewFrame"));
}

TEST_F(MainWindowTest, ImportPlayTrimAnalyseAndSplitView) {
    auto model = app().model();
    auto pool = model->mediaPool();
    auto transport = app().transport();
    const std::string movie = ShakyClip();
    ASSERT_TRUE(std::filesystem::exists(movie));
    model->setHooks({[&](bool) { return std::vector<std::string>{movie}; }, nullptr, nullptr, nullptr});
    QAction* import = window_->menuAction(1, 0);
    ASSERT_TRUE(import);
    ASSERT_TRUE(import->isEnabled());
    const QuilClipRef previous = model->currentClip();
    import->trigger();
    ASSERT_TRUE(WaitFor([&] { return !model->mediaManager()->importing() && model->currentClip() != nullptr &&
                                     model->currentClip() != previous; }, kHangGuard))
        << pool->clips().size() << " clips, importing " << model->mediaManager()->importing();
    QuilClipRef clip = model->currentClip();
    EXPECT_EQ(clip->assetItem()->frameCount(), 50);
    EXPECT_EQ(preview()->settingsPane()->cell()->objectValue(), clip);
    EXPECT_EQ(preview()->settingsPane()->cell()->duration()->text(), "0m 02.00s");
    EXPECT_FALSE(window_->menuAction(1, 1)->isEnabled());  // export needs an analysed clip
    EXPECT_TRUE(window_->menuAction(1, 2)->isEnabled());   // close

    // Play advances the time code.
    auto player = std::dynamic_pointer_cast<CompositionPlayer>(transport->player());
    ASSERT_TRUE(player);
    ASSERT_TRUE(WaitFor([&] { return !preview()->preview()->image().isNull(); }, kHangGuard));
    const std::string before = transport->timePos();
    const float startSec = transport->timeSec();  // an earlier test may have left the transport mid-clip
    QTest::mouseClick(preview()->button("playButton"), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return std::fabs(transport->timeSec() - startSec) > 0.3f && transport->timePos() != before; }, kHangGuard));
    EXPECT_NE(transport->timePos(), before);
    EXPECT_EQ(preview()->timeLabel()->text().toStdString(), transport->timePos());
    QTest::mouseClick(preview()->button("playButton"), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return !transport->playing(); }, kHangGuard));

    // The trim buttons follow the transport's flags.
    transport->seekTo(MediaTime::make(20, 25));
    ASSERT_TRUE(WaitFor([&] { return std::fabs(transport->timeSec() - 0.8f) < 1e-3; }, kHangGuard));
    ShellTest::Flush();
    EXPECT_TRUE(transport->canTrimStart());
    EXPECT_EQ(preview()->button("setInPoint")->isEnabled(), transport->canTrimStart());
    EXPECT_EQ(preview()->button("setOutPoint")->isEnabled(), transport->canTrimEnd());
    EXPECT_FALSE(preview()->button("resetEdit")->isEnabled());
    QTest::mouseClick(preview()->button("setOutPoint"), Qt::LeftButton);
    EXPECT_EQ(clip->endFrame(), 20);
    ShellTest::Flush();
    EXPECT_TRUE(preview()->button("resetEdit")->isEnabled());
    QTest::mouseClick(preview()->button("resetEdit"), Qt::LeftButton);
    EXPECT_EQ(clip->endFrame(), 50);

    // Analyse; then the split radio shows the left half unprocessed, the right stabilised.
    EXPECT_FALSE(preview()->modeButton(2)->isEnabled());
    QTest::mouseClick(toolbar()->button("analyze"), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return clip->analyzed() && !clip->runInFlight(); }, 180s));
    ASSERT_TRUE(WaitFor([&] { return preview()->modeButton(2)->isEnabled(); }, kHangGuard));
    EXPECT_TRUE(window_->menuAction(1, 1)->isEnabled());
    transport->seekTo(MediaTime::make(25, 25));
    ASSERT_TRUE(WaitFor([&] { return std::fabs(transport->timeSec() - 1.0f) < 1e-3; }, kHangGuard)) << "the seek to 1 s";

    // Every frame asked for so far is shown or dropped, its picture in the preview: a seek to
    // where the paused player rests supersedes a frame still on its way and completes, on the
    // main queue, after its own frame reached the preview.
    auto settle = [&](const char* what) {
        auto answer = std::make_shared<std::optional<bool>>();  // outlives a wait that gave up
        player->seekToTime(player->currentTime(), [answer](bool finished) { *answer = finished; });
        EXPECT_TRUE(WaitFor([&] { return answer->has_value(); }, kHangGuard)) << "the seek that settles " << what;
        EXPECT_TRUE(answer->value_or(false)) << what;
    };
    auto shownAfter = [&](QRadioButton* radio) {
        settle("the frames before the click");
        const uint64_t shown = player->shownFrames();
        QTest::mouseClick(radio, Qt::LeftButton);
        // Nothing else is on its way: the frame is the click's redraw.
        EXPECT_TRUE(WaitFor([&] { return player->shownFrames() > shown; }, kHangGuard)) << "the frame the mode change redraws";
        settle("the mode's frame");
        return preview()->preview()->image();
    };
    const QImage split = shownAfter(preview()->modeButton(2));
    EXPECT_EQ(model->previewMode(), 2u);
    EXPECT_TRUE(app().horizSplitView());
    EXPECT_FALSE(preview()->preview()->watermarkHidden());
    const QImage source = shownAfter(preview()->modeButton(0));
    EXPECT_TRUE(preview()->preview()->watermarkHidden());
    const QImage stabilised = shownAfter(preview()->modeButton(1));
    ASSERT_EQ(split.size(), source.size());
    ASSERT_EQ(split.size(), stabilised.size());
    const int w = split.width(), h = split.height();
    const QRect left(8, 8, w / 2 - 24, h / 2 - 16), right(w / 2 + 16, 8, w / 2 - 24, h / 2 - 16);
    EXPECT_LT(Diff(split, source, left), 3.0);
    EXPECT_GT(Diff(stabilised, source, right), 5.0);
    EXPECT_LT(Diff(split, stabilised, right), 3.0);
    EXPECT_GT(Diff(split, source, right), 5.0);

    if (const char* shot = std::getenv("QUIL_SCREENSHOT")) {
        shownAfter(preview()->modeButton(2));
        EXPECT_TRUE(window_->grab().save(QString::fromLocal8Bit(shot)));
    }
}

// The whole road in the real window: File > Import, the toolbar's Analyze through the queue
// panel, preview mode 2, File > Export Clip through the export panel as .mp4 H.264.
TEST_F(MainWindowTest, ImportAnalyseSplitAndExportThroughThePanels) {
    auto model = app().model();
    auto exporter = QuilExport::QuilExporter::exporter();
    const std::string movie = SmallShakyClip();
    ASSERT_FALSE(movie.empty());
    const std::string folder = ModelTest::NewFolder("road-out");
    QuilPanes::PanelDialogs::chooseFolder() = [&](QWidget*, const QString&, const QString&) { return QString::fromStdString(folder); };
    QuilPanes::PanelDialogs::askReplace() = [](QWidget*, const QString&) { return true; };

    QuilClipRef clip = ShellTest::ImportThroughTheMenu(movie);
    ASSERT_TRUE(clip);
    ASSERT_EQ(clip->assetItem()->frameCount(), 40);
    clip->setStartFrame(4);
    clip->setEndFrame(36);

    // Analyze in the toolbar opens the queue panel; it analyses the clip and closes itself.
    ASSERT_TRUE(toolbar()->button("analyze")->isEnabled());
    QTest::mouseClick(toolbar()->button("analyze"), Qt::LeftButton);
    QPointer<QuilPanes::QuilAnalyzePanel> analysePanel = window_->findChild<QuilPanes::QuilAnalyzePanel*>();
    ASSERT_TRUE(analysePanel);
    EXPECT_TRUE(analysePanel->isModal());
    EXPECT_EQ(analysePanel->listedClips(), std::vector<QuilClipRef>{clip});
    QTest::mouseClick(analysePanel->analyzeButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return clip->analyzed() && (analysePanel.isNull() || !analysePanel->isVisible()); }, 180s));

    ASSERT_TRUE(WaitFor([&] { return preview()->modeButton(2)->isEnabled(); }, kHangGuard));
    QTest::mouseClick(preview()->modeButton(2), Qt::LeftButton);
    EXPECT_EQ(model->previewMode(), 2u);

    // File > Export Clip opens the export panel with the source's container, codec and size.
    QAction* exportClip = window_->menuAction(1, 1);
    ASSERT_TRUE(exportClip->isEnabled());
    exportClip->trigger();
    QPointer<QuilPanes::QuilExportLxPanel> panel = window_->findChild<QuilPanes::QuilExportLxPanel*>();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->modeButton(2)->isChecked());
    EXPECT_EQ(panel->formatBox()->currentText(), "MPEG-4 (mp4)");
    EXPECT_EQ(panel->codecBox()->currentText(), "H.264 (avc1)");
    EXPECT_EQ(panel->sizeBox()->currentText(), "320x180");
    QTest::mouseClick(panel->findChild<QPushButton*>("selectOutputPath"), Qt::LeftButton);
    const std::string output = folder + "/road.mp4";
    ASSERT_EQ(clip->outputURL(), output);
    bool shot = false;
    KeyObserver watch;
    watch.observe(exporter, "exportedFrame", [&](const auto&) {
        const char* path = std::getenv("QUIL_PANEL_SCREENSHOT");
        if (shot || !path || !panel || !exporter->exportedFrame() || *exporter->exportedFrame() < 8) return;
        shot = true;
        QCoreApplication::processEvents();
        EXPECT_TRUE(panel->grab().save(QString::fromLocal8Bit(path)));
    });
    QTest::mouseClick(panel->exportButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return exporter->exportDone(); }, 120s));
    watch.removeAll();
    ASSERT_EQ(exporter->result(), QuilExport::ExportResult::Succeeded) << exporter->errorText();
    EXPECT_TRUE(WaitFor([&] { return panel.isNull() || !panel->isVisible(); }, kHangGuard));
    EXPECT_TRUE(clip->exported());
    if (std::getenv("QUIL_PANEL_SCREENSHOT")) {
        EXPECT_TRUE(shot);
    }

    const Probed probed = Probe(output);
    EXPECT_EQ(probed.video, "h264");
    EXPECT_EQ(probed.width, 320);
    EXPECT_EQ(probed.height, 180);
    EXPECT_EQ(probed.videoPackets, 32);
    EXPECT_EQ(probed.audio, "aac");
    // The right half is the stabilised one in split mode 2.
    const cv::Rect right(176, 16, 128, 148);
    const double before = Jitter(movie, 4, right), after = Jitter(output, 0, right);
    std::printf("jitter (right half): source %.3f px, export %.3f px\n", before, after);
    EXPECT_GT(before, 1.0);
    EXPECT_LT(after, before);
}

TEST_F(MainWindowTest, TimelineShowsTheTrimmedClipWithTheHoverLine) {
    auto transport = app().transport();
    // Its own clip, whatever an earlier test left current: the checks below read its pictures.
    QuilClipRef clip = ShellTest::ImportThroughTheMenu(ShakyClip());
    ASSERT_TRUE(clip);
    auto* pane = toolbar()->masterPane()->timelinePane();
    ASSERT_TRUE(pane);
    auto* view = pane->timelineView();
    ASSERT_TRUE(view);
    ASSERT_TRUE(WaitFor([&] { return view->clip() == clip && !transport->offline() && !view->images().empty() &&
                                     view->images().size() == view->requestedTimes().size(); }, kHangGuard))
        << (view->clip() == clip) << " offline " << transport->offline() << " images " << view->images().size() << "/"
        << view->requestedTimes().size();
    EXPECT_EQ(pane->view()->height(), 150);
    EXPECT_EQ(view->width(), pane->view()->width());
    auto* play = window_->findChild<QAction*>("transport_toggleTransport:");
    ASSERT_TRUE(play);
    window_->validateTransportMenu();
    EXPECT_TRUE(play->isEnabled());

    // Trim to frames 10..40 of 50: the handles follow, the strip is dimmed outside.
    clip->setStartFrame(10);
    clip->setEndFrame(40);
    const double border = view->timelineborderX(), pps = view->pixpersec();
    EXPECT_NEAR(view->leftEdgeOfClip(), border + pps * 0.4, 1e-3);
    EXPECT_NEAR(view->rightEdgeOfClip(), border + pps * 1.6, 1e-3);
    const int hoverX = int(border + pps * 1.0);
    Hover(view, QPoint(hoverX, view->height() - 50));
    ASSERT_TRUE(view->drawHover());
    // The preview seeks to the pointer's frame and the hover line follows the reported time.
    EXPECT_TRUE(WaitFor([&] { return std::fabs(view->hoverPos() - hoverX) <= pps / 25 + 1; }, kHangGuard)) << view->hoverPos() << " for " << hoverX;
    ShellTest::Flush();
    const QImage strip = view->grab().toImage();
    const int row = view->height() - 12;  // a thumbnail row just above the strip's bottom
    auto grey = [&](int x) { return qGray(strip.pixel(x, row)); };
    double inside = 0, outside = 0;
    for (int x = int(border) + 2; x < int(view->leftEdgeOfClip()) - 3; ++x) outside += grey(x);
    outside /= std::max(1, int(view->leftEdgeOfClip()) - 5 - int(border));
    for (int x = int(view->leftEdgeOfClip()) + 3; x < int(view->leftEdgeOfClip()) + 40; ++x) inside += grey(x);
    inside /= 37;
    EXPECT_GT(inside, outside);
    const int hoverColumn = int(std::lround(view->hoverPos()));
    EXPECT_EQ(strip.pixel(hoverColumn, view->height() - 30), QColor(Qt::white).rgb());

    if (const char* shot = std::getenv("QUIL_SCREENSHOT_TIMELINE")) {
        EXPECT_TRUE(window_->grab().save(QString::fromLocal8Bit(shot)));
    }

    Hover(view, QPoint(hoverX, 5));  // onto the transport bar
    EXPECT_FALSE(view->drawHover());
    clip->setStartFrame(0);
    clip->setEndFrame(50);
}

// A 10.2-s clip at 30 fps (306 frames) whose upper half shows the frame number as ten black and
// white blocks (lowest bit on the left), made once.
std::string NumberedClip10_2() {
    static const std::string path = [] {
        const std::string p = ModelTest::NewFolder("numbered_10_2") + "/numbered_10_2.mp4";
        ModelTest::Capture("ffmpeg -nostdin -v error -y -f lavfi -i color=c=gray:s=320x180:r=30 -frames:v 306 "
                           "-vf \"geq=lum='if(lt(Y,H/2),255*mod(floor(N/pow(2,floor(X*10/W))),2),128)':cb=128:cr=128\" "
                           "-c:v libx264 -crf 8 -g 30 -pix_fmt yuv420p '" + p + "' 2>&1");
        return p;
    }();
    return path;
}

// The frame number a picture of that clip shows (-1 without a picture).
int BlockNumber(const QImage& image) {
    if (image.isNull()) return -1;
    int n = 0;
    for (int bit = 0; bit < 10; ++bit)
        if (qGray(image.pixel((2 * bit + 1) * image.width() / 20, image.height() / 4)) > 160) n |= 1 << bit;
    return n;
}

// Out and go to end through the preview bar's buttons: the picture, the time code under it and
// the settings pane name the same frame after each, and the next steps move picture and time
// code together. The settings pane's Duration is rounded: 10.2 s reads 10.20 s.
TEST_F(MainWindowTest, OutAndGoToEndShowTheFrameTheirTimeCodeNames) {
    auto transport = app().transport();
    auto player = std::dynamic_pointer_cast<CompositionPlayer>(transport->player());
    ASSERT_TRUE(player);
    QuilClipRef clip = ShellTest::ImportThroughTheMenu(NumberedClip10_2());
    ASSERT_TRUE(clip);
    ASSERT_EQ(clip->assetItem()->frameCount(), 306);
    auto* cell = preview()->settingsPane()->cell();
    ASSERT_TRUE(WaitFor([&] { return cell->objectValue() == clip; }, kHangGuard));
    EXPECT_EQ(cell->duration()->text().toStdString(), "0m 10.20s");

    auto code = [&](int64_t frame) { return TransportObject::clipFrameToHMSF(*clip, frame, clip->startFrame()); };
    auto picture = [&] { return BlockNumber(preview()->preview()->image()); };
    // The picture shows frame n and the time code under it names n.
    auto shows = [&](int64_t n, const char* what) {
        EXPECT_TRUE(WaitFor([&] { return picture() == n &&
                                         preview()->timeLabel()->text().toStdString() == code(n); }, kHangGuard))
            << what << ": the picture shows frame " << picture() << ", the time code reads "
            << preview()->timeLabel()->text().toStdString() << "; frame " << n << " (" << code(n) << ") expected";
    };
    // A bar button whose work shows a frame (anew where it stays), then the frame shown.
    auto press = [&](const char* name, int64_t n) {
        ASSERT_TRUE(WaitFor([&] { return player->workerIdle(); }, kHangGuard));
        MainQueuePump();
        const uint64_t before = player->shownFrames();
        QTest::mouseClick(preview()->button(name), Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&] { return player->shownFrames() > before; }, kHangGuard)) << name;
        shows(n, name);
    };

    transport->seekTo(clip->playheadTimeOfFrame(100));
    shows(100, "a seek to frame 100");
    QTest::mouseClick(preview()->button("setOutPoint"), Qt::LeftButton);
    EXPECT_EQ(clip->endFrame(), 100);
    shows(99, "Out on frame 100");
    EXPECT_EQ(cell->outPoint()->text().toStdString(), "00:00:03:10");
    EXPECT_EQ(cell->duration()->text().toStdString(), "0m 03.33s");
    press("stepBackward", 98);
    press("stepForward", 99);
    press("stepForward", 99);
    press("rtz", 0);
    press("seekToEnd", 99);
    press("stepBackward", 98);
    clip->setEndFrame(306);
    EXPECT_EQ(cell->duration()->text().toStdString(), "0m 10.20s");
}

// The time code changes with the picture, never before it: each time the transport publishes a
// new time code, the picture already shows the frame it names (Out moves the picture back a
// frame; In, Reset and an end dragged before the playhead keep or move it).
TEST_F(MainWindowTest, TheTimeCodeChangesWithThePictureNotBeforeIt) {
    auto transport = app().transport();
    auto player = std::dynamic_pointer_cast<CompositionPlayer>(transport->player());
    ASSERT_TRUE(player);
    QuilClipRef clip = ShellTest::ImportThroughTheMenu(NumberedClip10_2());
    ASSERT_TRUE(clip);
    auto code = [&](int64_t frame) { return TransportObject::clipFrameToHMSF(*clip, frame, clip->startFrame()); };
    auto picture = [&] { return BlockNumber(preview()->preview()->image()); };
    auto shows = [&](int64_t n, const char* what) {
        EXPECT_TRUE(WaitFor([&] { return picture() == n && preview()->timeLabel()->text().toStdString() == code(n) &&
                                         player->workerIdle(); }, kHangGuard))
            << what << ": the picture shows frame " << picture() << ", the time code reads "
            << preview()->timeLabel()->text().toStdString() << "; frame " << n << " expected";
    };
    transport->seekTo(clip->playheadTimeOfFrame(100));
    shows(100, "a seek to frame 100");

    std::vector<std::string> early;  // time codes published while the picture showed another frame
    QuilShell::KeyObserver watch;
    watch.observe(transport, "timePos", [&](const auto&) {
        const int64_t n = picture();
        if (transport->timePos() != code(n))
            early.push_back(transport->timePos() + " over the picture of frame " + std::to_string(n));
    });
    QTest::mouseClick(preview()->button("setOutPoint"), Qt::LeftButton);
    ASSERT_EQ(clip->endFrame(), 100);
    shows(99, "Out on frame 100");
    transport->seekTo(clip->playheadTimeOfFrame(60));
    shows(60, "a seek to frame 60");
    QTest::mouseClick(preview()->button("setInPoint"), Qt::LeftButton);
    ASSERT_EQ(clip->startFrame(), 60);
    shows(60, "In on frame 60");
    transport->seekTo(clip->playheadTimeOfFrame(90));
    shows(90, "a seek to frame 90");
    clip->setEndTime(clip->framesToTime(80));  // the end dragged before the playhead
    shows(79, "the end dragged to 80");
    QTest::mouseClick(preview()->button("resetEdit"), Qt::LeftButton);
    ASSERT_EQ(clip->startFrame(), 0);
    shows(79, "Reset");
    watch.removeAll();
    EXPECT_TRUE(early.empty()) << ::testing::PrintToString(early);
}

}  // namespace

namespace {

// The preset, the optics row and the lens-distortion switch of the settings pane each change
// the clip's analysis settings, shown in the pane, and, after the analysis the change asks
// for, the stabilised movie.
TEST_F(MainWindowTest, PresetOpticsAndDistortionChangeTheExportedMovie) {
    auto model = app().model();
    auto exporter = QuilExport::QuilExporter::exporter();
    const std::string movie = SmallShakyClip();
    ASSERT_FALSE(movie.empty());
    const QuilClipRef clip = ShellTest::ImportThroughTheMenu(movie);
    ASSERT_TRUE(clip);
    // Its first 20 frames are enough to tell the settings apart, at half the work of four
    // analyses and exports.
    clip->setEndFrame(19);
    auto analysis = BridgeAnalysisOf(clip);
    ASSERT_TRUE(analysis);
    auto* cell = preview()->settingsPane()->cell();
    ASSERT_EQ(cell->objectValue(), clip);
    QuilPresetPopUp* presets = cell->presets();
    QuilOpticsPopUp* optics = cell->optics();
    QuilDistortionSwitch* distortion = cell->distortion();

    // Analyze in the preview pane when the clip needs it, then a stabilised export.
    const std::string folder = ModelTest::NewFolder("settings-out");
    auto analyseAndExport = [&](const std::string& name) {
        if (!clip->analyzed()) {
            QTest::mouseClick(preview()->button("analyzeItem"), Qt::LeftButton);
            EXPECT_TRUE(WaitFor([&] { return clip->analyzed() && !clip->runInFlight(); }, 180s)) << name;
        }
        model->setViewMode(1);
        clip->setOutputURL(folder + "/" + name + ".mp4");
        EXPECT_TRUE(exporter->exportClip(clip)) << name;
        EXPECT_TRUE(WaitFor([&] { return exporter->exportDone(); }, 120s)) << name;
        EXPECT_EQ(exporter->result(), QuilExport::ExportResult::Succeeded) << exporter->errorText();
        return clip->outputURL();
    };

    EXPECT_EQ(presets->currentText(), "Savvo-Universal");
    EXPECT_EQ(model->quilProfiles().size(), 2u);
    EXPECT_EQ(preview()->settingsPane()->quilProfiles().size(), 2u);
    EXPECT_EQ(optics->title(), "No camera selected");
    EXPECT_FALSE(distortion->isEnabled());  // nothing to remove without camera optics
    const std::string first = analyseAndExport("first");

    // Another preset, chosen from the keyboard.
    presets->setFocus();
    QTest::keyClick(presets, Qt::Key_Down);
    EXPECT_EQ(analysis->cameraProfile(), 1u);
    EXPECT_EQ(presets->currentText(), "Action Cam");
    const std::string preset = analyseAndExport("preset");
    EXPECT_GT(MovieDifference(first, preset), 0.5);

    // A fisheye camera of the optics menu: the pane shows it and the distortion switch opens.
    ASSERT_TRUE(optics->chooseItem("GoPro Hero4 Wide"));
    EXPECT_EQ(optics->title(), "GoPro Hero4 Wide");
    EXPECT_EQ(analysis->cameraOptics(), "GoPro Hero4 Wide");
    EXPECT_TRUE(distortion->isEnabled());
    EXPECT_FALSE(distortion->isChecked());
    const std::string fisheye = analyseAndExport("fisheye");
    EXPECT_GT(MovieDifference(preset, fisheye), 0.5);

    QTest::mouseClick(distortion, Qt::LeftButton);
    EXPECT_TRUE(distortion->isChecked());
    EXPECT_TRUE(analysis->removeCameraDistortion());
    const std::string undistorted = analyseAndExport("undistorted");
    EXPECT_GT(MovieDifference(fisheye, undistorted), 0.5);

    // A setting that leaves the chosen preset makes a user copy of it: the application model
    // announces its new preset list and the pane's pop-up offers the copy, chosen.
    size_t announced = 0;
    KeyObserver watch;
    watch.observe(model, "quilProfiles", [&](const auto&) { ++announced; });
    analysis->setZoomFactor(analysis->zoomFactor() + 5);
    watch.removeAll();
    EXPECT_EQ(announced, 1u);
    EXPECT_EQ(model->quilProfiles().size(), 3u);
    EXPECT_EQ(presets->count(), 3);
    EXPECT_EQ(presets->currentText(), "*Action Cam");
}

}  // namespace

namespace {

// File > Quit asks before analyses that were not exported are lost; Help tells the versions and
// what a check for updates found, also when the build names no update server.
TEST_F(MainWindowTest, QuitAboutAndCheckForUpdatesAnswerTheUser) {
    auto model = app().model();
    const QuilClipRef clip = AnalysedUnexportedClip();
    ASSERT_TRUE(clip);

    auto* quit = window_->findChild<QAction*>("menu_quit");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->shortcut(), QKeySequence(QKeySequence::Quit));
    std::vector<QString> asked;
    bool answer = false;
    const auto confirm = QuilPanes::PanelDialogs::confirm();
    const auto inform = QuilPanes::PanelDialogs::inform();
    QuilPanes::PanelDialogs::confirm() = [&](QWidget*, const QString&, const QString& text, const QString& action) {
        asked.push_back(text);
        EXPECT_EQ(action, "Quit");
        return answer;
    };
    quit->trigger();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].startsWith("1 analysed clip")) << asked[0].toStdString();
    EXPECT_TRUE(window_->isVisible());  // cancelled: nothing lost
    EXPECT_EQ(model->currentClip(), clip);
    clip->setExported(true);  // exported: nothing to lose, no question
    quit->trigger();
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_FALSE(window_->isVisible());
    QuilPanes::PanelDialogs::confirm() = confirm;
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));

    std::vector<std::pair<QString, QString>> told;
    QuilPanes::PanelDialogs::inform() = [&](QWidget*, const QString& title, const QString& text) { told.emplace_back(title, text); };
    auto* about = window_->findChild<QAction*>("menu_about");
    ASSERT_TRUE(about);
    about->trigger();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, "About Quillane Lx");
    EXPECT_TRUE(told[0].second.contains("Quillane Lx 4.10.101.1")) << told[0].second.toStdString();
    EXPECT_TRUE(told[0].second.contains("libOrvaneQuillane4 4.10.101.1")) << told[0].second.toStdString();

    // As built for these tests, with no update server.
    app().setUpdateModel(QuilUpdate::QuilUpdateModel::create(""));
    window_->findChild<QAction*>("menu_checkForUpdate")->trigger();
    ASSERT_TRUE(WaitFor([&] { return told.size() == 2; }, kHangGuard));
    EXPECT_EQ(told[1].first, "Check for Updates");
    EXPECT_TRUE(told[1].second.contains("no update server")) << told[1].second.toStdString();
    QuilPanes::PanelDialogs::inform() = inform;
}

// Quit counts the clips whose movies an export wrote: after a batch export that wrote the clip
// nothing is asked, although the batch panel clears its marks when its queue ends; after one
// that failed (the folder is a file) the clip is still counted.
TEST_F(MainWindowTest, QuitCountsTheClipsABatchExportWrote) {
    const QuilClipRef clip = AnalysedUnexportedClip();
    ASSERT_TRUE(clip);

    std::vector<QString> asked;
    const auto confirm = QuilPanes::PanelDialogs::confirm();
    const auto chooseFolder = QuilPanes::PanelDialogs::chooseFolder();
    QuilPanes::PanelDialogs::confirm() = [&](QWidget*, const QString&, const QString& text, const QString&) {
        asked.push_back(text);
        return false;
    };
    struct Batch {
        const char* what;
        std::string folder;
        QuilExport::ExportResult result;
        bool asks;
    };
    const Batch batches[] = {
        {"into a file", ModelTest::WriteGarbage(ModelTest::NewFolder("batch-file"), "notafolder"),
         QuilExport::ExportResult::Failed, true},
        {"into a folder", ModelTest::NewFolder("batch-out"), QuilExport::ExportResult::Succeeded, false},
    };
    auto exporter = QuilExport::QuilExporter::exporter();
    for (const Batch& b : batches) {
        SCOPED_TRACE(b.what);
        QuilPanes::PanelDialogs::chooseFolder() = [&](QWidget*, const QString&, const QString&) {
            return QString::fromStdString(b.folder);
        };
        window_->menuAction(1, 4)->trigger();  // File > Export...
        QPointer<QuilPanes::QuilExportClipsPanel> panel = window_->findChild<QuilPanes::QuilExportClipsPanel*>();
        ASSERT_TRUE(panel);
        ASSERT_EQ(panel->listedClips(), std::vector<QuilClipRef>{clip});
        panel->selectOutputPath();
        QTest::mouseClick(panel->exportButton(), Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&] { return !panel->exporting() && exporter->exportDone(); }, 120s));
        EXPECT_EQ(exporter->result(), b.result) << exporter->errorText();
        panel->close();
        ASSERT_TRUE(WaitFor([&] { return panel.isNull() || !panel->isVisible(); }, kHangGuard));
        // Close in the top bar: an analysed clip may be closed once it is written.
        const bool written = b.result == QuilExport::ExportResult::Succeeded;
        EXPECT_EQ(clip->exported(), written);
        EXPECT_EQ(app().model()->canClose(), written);
        ASSERT_TRUE(toolbar()->button("close"));
        EXPECT_EQ(toolbar()->button("close")->isEnabled(), written);

        const size_t before = asked.size();
        window_->findChild<QAction*>("menu_quit")->trigger();
        ASSERT_EQ(asked.size(), before + (b.asks ? 1 : 0));
        if (b.asks) {
            EXPECT_TRUE(asked.back().startsWith("1 analysed clip")) << asked.back().toStdString();
        }
        EXPECT_EQ(window_->isVisible(), b.asks);
    }
    QuilPanes::PanelDialogs::confirm() = confirm;
    QuilPanes::PanelDialogs::chooseFolder() = chooseFolder;
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
}

// Transport > Split Clip (Ctrl+B) needs a clip: without one it is disabled; with one it splits at
// the playhead and selects the second part.
TEST_F(MainWindowTest, SplitClipNeedsAClipAndSplitsAtThePlayhead) {
    auto model = app().model();
    auto pool = model->mediaPool();
    auto transport = app().transport();
    transport->setStoryboardMode(false);
    pool->removeAll();
    ASSERT_TRUE(WaitFor([&] { return !transport->clip(); }, kHangGuard));
    auto* split = window_->findChild<QAction*>("transport_splitClip:");
    ASSERT_TRUE(split);
    EXPECT_FALSE(split->isEnabled());

    const QuilClipRef clip = ShellTest::ImportThroughTheMenu(ShakyClip());
    ASSERT_TRUE(clip);
    ASSERT_TRUE(WaitFor([&] { return transport->clip() == clip && !transport->offline(); }, kHangGuard));
    EXPECT_TRUE(split->isEnabled()) << "enabled with the clip, before the menu is opened";
    const size_t clips = pool->clips().size();
    transport->seekTo(MediaTime::make(20, 25));
    ASSERT_TRUE(WaitFor([&] { return std::fabs(transport->timeSec() - 0.8f) < 1e-3; }, kHangGuard));
    EXPECT_EQ(split->shortcut(), QKeySequence("Ctrl+B"));
    split->trigger();
    ASSERT_TRUE(WaitFor([&] { return pool->clips().size() == clips + 1; }, kHangGuard));
    EXPECT_EQ(clip->endFrame(), 20);
    const QuilClipRef second = model->currentClip();
    ASSERT_NE(second, clip);
    EXPECT_EQ(second->startFrame(), 20);
    // The second part shown as a person sees it: its timeline pictures drawn, the transport online.
    auto* view = toolbar()->masterPane()->timelinePane()->timelineView();
    EXPECT_TRUE(WaitFor([&] { return view->clip() == second && !transport->offline() && !view->images().empty() &&
                                     view->images().size() == view->requestedTimes().size(); }, kHangGuard));
}

// The row under the preview keeps every control where it was when Analyze appears (a trim
// discards the analysis): a click where Out was after pressing In sets the end and keeps the
// start. The row is kept as PNGs before and after.
TEST_F(MainWindowTest, TheTrimRowHoldsStillWhenAnalyzeAppears) {
    auto transport = app().transport();
    const QuilClipRef clip = AnalysedUnexportedClip();
    ASSERT_TRUE(clip);
    ASSERT_TRUE(WaitFor([&] { return transport->clip() == clip && !transport->offline(); }, kHangGuard));
    QWidget* bar = preview()->view1()->findChild<QWidget*>("transportView");
    ASSERT_TRUE(bar);
    QPushButton* analyze = preview()->button("analyzeItem");
    ASSERT_TRUE(WaitFor([&] { return !analyze->isVisible(); }, kHangGuard));
    // Where each control of the row sits in the window.
    auto places = [&] {
        std::map<std::string, QRect> at;
        for (QWidget* w : bar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (w->isVisible()) at[w->objectName().toStdString()] = QRect(w->mapTo(window_, QPoint(0, 0)), w->size());
        return at;
    };
    transport->seekTo(MediaTime::make(10, 25));
    ASSERT_TRUE(WaitFor([&] { return std::fabs(transport->timeSec() - 0.4f) < 1e-3; }, kHangGuard));
    ShellTest::Flush();
    const auto before = places();
    ASSERT_EQ(before.count("setOutPoint"), 1u);
    const QPoint out = before.at("setOutPoint").center();
    ShellTest::SaveArtefact(bar, "trim-row-before-analyze-appears");

    // In: the clip needs analysis again, and Analyze shows at the row's end.
    QTest::mouseClick(preview()->button("setInPoint"), Qt::LeftButton);
    ASSERT_EQ(clip->startFrame(), 10);
    ASSERT_TRUE(WaitFor([&] { return analyze->isVisible(); }, kHangGuard));
    ShellTest::Flush();
    const auto after = places();
    ShellTest::SaveArtefact(bar, "trim-row-after-analyze-appears");
    for (const auto& [name, place] : before) {
        ASSERT_EQ(after.count(name), 1u) << name;
        EXPECT_EQ(after.at(name), place) << name << " moved";
    }
    for (const auto& [name, place] : after)
        if (name != "analyzeItem" && !before.count(name)) ADD_FAILURE() << name << " appeared";

    // A click where Out was is Out.
    transport->seekTo(MediaTime::make(20, 25));
    ASSERT_TRUE(WaitFor([&] { return std::fabs(transport->timeSec() - 0.8f) < 1e-3; }, kHangGuard));
    ShellTest::Flush();
    QWidget* target = window_->childAt(out);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->objectName().toStdString(), "setOutPoint");
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window_, out));
    EXPECT_EQ(clip->startFrame(), 10);
    EXPECT_EQ(clip->endFrame(), 30);
    // The trimmed clip, no longer analysed, goes: the analysis queues of other tests do not
    // take it up.
    app().model()->mediaPool()->removeClip(clip);
}

// After File > Close of the last clip the window is as it was at the start: the preview dark
// with no picture, no time code, the transport, modes and trim buttons off, the timeline
// empty; the preview and the timeline look like a new window's. Kept as a PNG.
TEST_F(MainWindowTest, ClosingTheLastClipShowsTheEmptyWindowOfTheStart) {
    auto model = app().model();
    auto pool = model->mediaPool();
    auto transport = app().transport();
    transport->setStoryboardMode(false);
    const QuilClipRef clip = ShellTest::ImportThroughTheMenu(ShakyClip());
    ASSERT_TRUE(clip);
    ASSERT_TRUE(WaitFor([&] { return !preview()->preview()->image().isNull() && !preview()->timeLabel()->text().isEmpty(); }, kHangGuard));
    transport->seekTo(MediaTime::make(20, 25));
    ASSERT_TRUE(WaitFor([&] { return std::fabs(transport->timeSec() - 0.8f) < 1e-3; }, kHangGuard));
    for (int i = 0; i < 50 && !pool->clips().empty(); ++i) {
        const size_t before = pool->clips().size();
        window_->menuAction(1, 2)->trigger();  // File > Close
        ASSERT_TRUE(WaitFor([&] { return pool->clips().size() < before; }, kHangGuard)) << "a clip closed";
    }
    ASSERT_TRUE(pool->clips().empty());
    ASSERT_TRUE(WaitFor([&] { return !transport->clip() && !model->currentClip(); }, kHangGuard));
    ShellTest::Flush();

    QuilPreview* view = preview()->preview();
    EXPECT_TRUE(view->image().isNull());
    const QImage shown = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int lit = 0;
    for (int y = 0; y < shown.height(); y += 3)
        for (int x = 0; x < shown.width(); x += 3) lit += shown.pixel(x, y) != QuilColors::quilDarkColor().rgb();
    EXPECT_EQ(lit, 0) << "the preview still shows a picture";
    EXPECT_TRUE(preview()->timeLabel()->text().isEmpty()) << preview()->timeLabel()->text().toStdString();
    for (const char* name : {"rtz", "stepBackward", "playButton", "stop", "stepForward", "seekToEnd", "setInPoint",
                             "setOutPoint", "resetEdit"})
        EXPECT_FALSE(preview()->button(name)->isEnabled()) << name;
    EXPECT_FALSE(preview()->button("analyzeItem")->isVisible());
    for (int m = 0; m < 4; ++m) EXPECT_FALSE(preview()->modeButton(m)->isEnabled()) << m;
    auto* timeline = toolbar()->masterPane()->timelinePane();
    EXPECT_TRUE(timeline->timelineView()->images().empty());
    for (QPushButton* b : timeline->tranportView()->findChildren<QPushButton*>())
        EXPECT_FALSE(b->isEnabled()) << "timeline " << b->objectName().toStdString();
    ShellTest::SaveArtefact(window_, "main-window-after-last-close");

    // The panes of a window that never had a clip, at the same size.
    auto [freshPool, manager, storyboard, freshModel, freshTransport] = ShellTest::NewModel();
    QuilMasterSplitViewController fresh(freshModel, freshTransport);
    QWidget* master = toolbar()->masterPane()->view();
    fresh.view()->resize(master->size());
    fresh.view()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(fresh.view()));
    ShellTest::Flush();
    // The new panes' least size may exceed the window's: the window grows to match.
    for (int i = 0; i < 3 && fresh.view()->size() != master->size(); ++i) {
        window_->resize(window_->size() + (fresh.view()->size() - master->size()).expandedTo(QSize(0, 0)));
        ShellTest::Flush();
        fresh.view()->resize(master->size());
        ShellTest::Flush();
    }
    ASSERT_EQ(fresh.view()->size(), master->size());
    ShellTest::SaveArtefact(fresh.view(), "main-window-panes-at-start");
    const QImage a = master->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage b = fresh.view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The preview with its row, and the timeline (the settings pane is not this test's).
    for (QWidget* part : {preview()->view1(), toolbar()->masterPane()->timelinePane()->view()}) {
        const QRect r(part->mapTo(master, QPoint(0, 0)), part->size());
        EXPECT_LT(Diff(a, b, r), 0.5) << part->objectName().toStdString();
    }
    fresh.view()->hide();
}

}  // namespace
