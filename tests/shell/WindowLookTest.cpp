// What a person sees of the shipped window at its default size: every text readable against
// its background, enabled text brighter than disabled text, nothing cut off, and the panels
// opening at sizes where their texts and buttons are whole.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QApplication>
#include <QMessageBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QTreeView>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "ShellTestSupport.h"
#include "TestMovies.h"
#include "model/QuilAssetItem.h"
#include "model/QuilMediaPool.h"
#include "model/TransportObject.h"
#include "panes/QuilAnalysisControls.h"
#include "panes/QuilClipCells.h"
#include "panes/QuilExportClipsPanel.h"
#include "panes/QuilAnalyzePanel.h"
#include "shell/KeyObserver.h"
#include "panes/QuilPanelSupport.h"
#include "panes/QuilPanels.h"
#include "shell/QuilAppController.h"
#include "panes/QuilPreviewSplitViewLx.h"
#include "panes/QuilTimelineView.h"
#include "panes/QuilTimelineViewSplitViewControllerLx.h"
#include "panes/QuilSettingsSplitViewLx.h"
#include "shell/QuilMainWindow.h"
#include "shell/QuilPreview.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilModel;
using namespace QuilShell;
using namespace std::chrono_literals;

namespace {

using ShellTest::WaitFor;

// WCAG relative luminance of an sRGB colour.
double Luminance(QRgb c) {
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double Contrast(QRgb a, QRgb b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Where a widget draws its text, in its own coordinates.
QRect TextRect(QWidget* w) {
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = combo->isEditable();
        return combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        QStyle::SubElement element = QStyle::SE_PushButtonContents;
        if (qobject_cast<QCheckBox*>(w)) element = QStyle::SE_CheckBoxContents;
        if (qobject_cast<QRadioButton*>(w)) element = QStyle::SE_RadioButtonContents;
        return button->style()->subElementRect(element, &option, button).intersected(button->rect());
    }
    return w->contentsRect();
}

QString TextOf(QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    return {};
}

struct TextLook {
    QRgb background = 0;
    QRgb text = 0;
    double contrast = 0;
};

// The colours of a widget's text as the window shows them: the most frequent colour of its
// text rectangle is the background, the pixel of the highest contrast to it the text.
TextLook Look(const QImage& shot, QWidget* window, QWidget* w) {
    const QRect r = QRect(w->mapTo(window, TextRect(w).topLeft()), TextRect(w).size()).intersected(shot.rect());
    std::map<QRgb, int> counts;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ++counts[shot.pixel(x, y) | 0xFF000000u];
    TextLook look;
    if (counts.empty()) return look;
    look.background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    for (const auto& [colour, n] : counts) {
        const double c = Contrast(colour, look.background);
        if (c > look.contrast) {
            look.contrast = c;
            look.text = colour;
        }
    }
    return look;
}

// The visible widgets of a window that show a text.
std::vector<QWidget*> TextWidgets(QWidget* window) {
    std::vector<QWidget*> found;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->width() <= 0 || TextOf(w).trimmed().isEmpty()) continue;
        if (qobject_cast<QLabel*>(w) && !qobject_cast<QLabel*>(w)->pixmap().isNull()) continue;
        if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w)) found.push_back(w);
    }
    return found;
}

std::string Name(QWidget* w) {
    return (w->metaObject()->className() + std::string(" '") + TextOf(w).toStdString() + "' (" + w->objectName().toStdString() + ")");
}

// Texts that do not fit the room their widget gives them (first lines of labels that do not
// wrap, buttons, combo boxes), and widgets that reach out of their window.
std::vector<std::string> CutTexts(QWidget* window) {
    std::vector<std::string> cut;
    for (QWidget* w : TextWidgets(window)) {
        const QString text = TextOf(w);
        const int needed = w->fontMetrics().horizontalAdvance(text.split('\n').front());
        const auto* label = qobject_cast<QLabel*>(w);
        const bool elides = qobject_cast<QuilPanes::QuilElidedLabel*>(w) != nullptr;  // shows "..." and a tool tip
        if (!(label && label->wordWrap()) && !elides && needed > TextRect(w).width())
            cut.push_back(Name(w) + " needs " + std::to_string(needed) + " px, has " + std::to_string(TextRect(w).width()));
        const QRect inWindow(w->mapTo(window, QPoint(0, 0)), w->size());
        if (!window->rect().contains(inWindow)) cut.push_back(Name(w) + " reaches out of its window");
        // A squeezed layout lays its widgets over each other.
        for (QWidget* other : w->parentWidget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (other != w && other->isVisible() && !other->isWindow() && other < w && other->geometry().intersects(w->geometry()))
                cut.push_back(Name(w) + " lies over " + Name(other));
    }
    return cut;
}

// Enabled texts of a window whose contrast to their background is below 4.5:1.
std::vector<std::string> FaintTexts(QWidget* window) {
    const QImage shot = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::vector<std::string> faint;
    for (QWidget* w : TextWidgets(window)) {
        if (!w->isEnabled()) continue;
        const TextLook look = Look(shot, window, w);
        if (look.contrast < 4.5)
            faint.push_back(Name(w) + QString(": %1 on %2, %3:1").arg(QColor(look.text).name(), QColor(look.background).name())
                                          .arg(look.contrast, 0, 'f', 2).toStdString());
    }
    return faint;
}

class WindowLookTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        window_ = ShellTest::LaunchedMainWindow();
        ASSERT_TRUE(window_);
    }
    // The window is shared with the other tests of the process: each test leaves it at the size
    // it found.
    void SetUp() override { size_ = window_->size(); }
    void TearDown() override {
        window_->resize(size_);
        EXPECT_TRUE(WaitFor([&] { return window_->size() == size_; }, kHangGuard)) << "the window back at its size";
        ShellTest::Flush();
    }
    static QuilWindowController* window_;
    QSize size_;
    std::shared_ptr<QuilModelObject> model() { return QuilAppController::sharedAppController().model(); }

    QuilClipRef Import(const std::string& movie) { return ShellTest::ImportThroughTheMenu(movie); }
    QImage Shot() {
        ShellTest::Flush();
        return window_->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
};
QuilWindowController* WindowLookTest::window_ = nullptr;

TEST_F(WindowLookTest, EnabledTextIsReadableAndBrighterThanDisabledText) {
    Import(TestMovies::Path("export_25.mp4"));
    window_->resize(1280, 739);
    // The window as a person sees it: the clip's picture and its thumbnails drawn.
    auto* master = window_->toolbarViewController()->masterPane();
    ASSERT_TRUE(WaitFor([&] { return !master->previewPane()->preview()->image().isNull() &&
                                     !master->timelinePane()->timelineView()->images().empty(); }, kHangGuard))
        << "the clip's picture and thumbnails";
    if (std::getenv("QUIL_SCREENSHOT_DEFAULT_WINDOW")) WaitFor([] { return false; }, 1500ms);  // every thumbnail
    const QImage shot = Shot();
    EXPECT_GT(TextWidgets(window_).size(), 15u);
    for (const std::string& faint : FaintTexts(window_)) ADD_FAILURE() << faint;

    // On the toolbar, an enabled command stands out more than a disabled one.
    auto* toolbar = window_->toolbarViewController();
    QPushButton* enabled = toolbar->button("import");
    QPushButton* disabled = toolbar->button("export");
    ASSERT_TRUE(enabled->isEnabled());
    ASSERT_FALSE(disabled->isEnabled());
    const TextLook on = Look(shot, window_, enabled), off = Look(shot, window_, disabled);
    EXPECT_EQ(on.background, off.background);
    EXPECT_GT(on.contrast, off.contrast + 2.0) << "enabled " << on.contrast << ", disabled " << off.contrast;
    EXPECT_GT(Luminance(on.text), Luminance(off.text));

    if (const char* path = std::getenv("QUIL_SCREENSHOT_DEFAULT_WINDOW")) {
        EXPECT_TRUE(shot.save(QString::fromLocal8Bit(path)));
    }
}

TEST_F(WindowLookTest, TheSmallestWindowFitsA1366x768ScreenWithEveryTextWhole) {
    Import(TestMovies::Path("model_25.mov"));
    // Room for a title bar and a panel on a 1366x768 screen.
    const QSize least = window_->minimumSizeHint().expandedTo(window_->minimumSize());
    EXPECT_LE(least.width(), 1366 - 16);
    EXPECT_LE(least.height(), 768 - 60);
    for (const QSize size : {least, QSize(1280, 739)}) {
        window_->resize(size);
        EXPECT_TRUE(WaitFor([&] { return window_->size() == size; }, kHangGuard)) << "the window at " << size.width();
        ShellTest::Flush();
        for (const std::string& cut : CutTexts(window_)) ADD_FAILURE() << size.width() << "x" << size.height() << ": " << cut;
    }
    window_->resize(1280, 739);
}

// A frame's time code reads the same in the settings pane, the analysis queue and a clip list's
// row, whatever the trim (at 29.97 frames per second, where converting through seconds
// rounds some frames to their neighbour).
TEST_F(WindowLookTest, AFramesTimeCodeReadsTheSameInEveryPane) {
    const QuilClipRef clip = Import(TestMovies::Path("export_2997_5s.mp4"));
    ASSERT_TRUE(clip);
    auto* settings = window_->toolbarViewController()->masterPane()->previewPane()->settingsPane()->cell();
    QPointer<QuilPanes::QuilAnalyzePanel> queue = QuilPanes::OpenAnalyzePanel(*model(), false, window_);
    ASSERT_TRUE(queue);
    QuilPanes::QuilStoryboardCellView row;
    row.setObjectValue(clip);
    const auto& item = *clip->assetItem();
    for (int64_t end = 100; end <= 105; ++end) {
        clip->setEndFrame(end);
        clip->setStartFrame(end - 90);
        ShellTest::Flush();
        auto* cell = queue->cellView(clip);
        ASSERT_TRUE(cell);
        cell->updateInfo();
        const QString out = QString::fromStdString(TransportObject::framesToHMSF(end, item.frameRate(), item.isDropFrame()));
        const QString in = QString::fromStdString(TransportObject::framesToHMSF(end - 90, item.frameRate(), item.isDropFrame()));
        EXPECT_EQ(settings->outPoint()->text(), out) << end;
        EXPECT_EQ(cell->outPoint()->text(), out) << end;
        EXPECT_EQ(row.clipOutPoint()->text(), out) << end;
        EXPECT_EQ(settings->inPoint()->text(), in) << end;
        EXPECT_EQ(cell->inPoint()->text(), in) << end;
        EXPECT_EQ(row.clipInPoint()->text(), in) << end;
    }
    queue->close();
    clip->setStartFrame(0);
    clip->setEndFrame(item.frameCount());
}

// The play head keeps its place in the clip when the window changes size (maximised and back),
// at once, without a step of the transport.
TEST_F(WindowLookTest, ThePlayHeadFollowsTheWidthAtOnce) {
    const QuilClipRef clip = Import(TestMovies::Path("model_25.mov"));
    ASSERT_TRUE(clip);
    auto transport = QuilAppController::sharedAppController().transport();
    auto* view = window_->toolbarViewController()->masterPane()->timelinePane()->timelineView();
    ASSERT_TRUE(view);
    window_->resize(1280, 739);
    transport->seekTo(QuilPlatform::MediaTime::make(50, 25));
    ASSERT_TRUE(WaitFor([&] { return std::fabs(transport->timeSec() - 2.0f) < 1e-3; }, kHangGuard));
    auto expected = [&] { return view->timelineborderX() + view->pixpersec() * 2.0f; };
    ASSERT_TRUE(WaitFor([&] { return std::fabs(view->timePos() - expected()) < 0.5f; }, kHangGuard));
    for (const QSize size : {QSize(1900, 1000), QSize(1280, 739)}) {
        const float before = view->timePos();
        const int widthBefore = view->width();
        window_->resize(size);
        // The view has its new width once its resize is handled; the play head is there with it.
        ASSERT_TRUE(WaitFor([&] { return view->width() != widthBefore; }, kHangGuard)) << "the timeline's new width " << size.width();
        EXPECT_NE(view->timePos(), before);
        EXPECT_NEAR(view->timePos(), expected(), 0.5f) << size.width();
    }
}

// The analysis queue and the batch export window open at sizes where their clip names,
// sizes and buttons are whole, and their texts are readable.
TEST_F(WindowLookTest, PanelsOpenWithTheirTextsAndButtonsWhole) {
    const std::string folder = ModelTest::NewFolder("look-panels");
    std::vector<std::string> movies;
    for (const char* name : {"holiday-walk-0042.mov", "harbour-timelapse-0043.mov"}) {
        movies.push_back(folder + "/" + name);
        std::filesystem::copy_file(TestMovies::Path("export_43.mp4"), movies.back(), std::filesystem::copy_options::overwrite_existing);
    }
    auto pool = model()->mediaPool();
    model()->setHooks({[movies](bool) { return movies; }, nullptr, nullptr, nullptr});
    window_->menuAction(1, 3)->trigger();  // File > Import Files...
    ASSERT_TRUE(WaitFor([&] { return pool->clips().size() >= 2 && pool->addFilesCompleted(); }, kHangGuard));
    model()->setHooks(QuilAppController::sharedAppController().panelHooks());

    // Shown, every text whole and readable, and kept as a PNG when the variable names a file.
    auto check = [](QWidget* panel, const char* what, const char* shotVariable) {
        ASSERT_TRUE(panel);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
        ShellTest::Flush();
        for (const std::string& cut : CutTexts(panel)) ADD_FAILURE() << what << " " << panel->width() << "x" << panel->height() << ": " << cut;
        for (const std::string& faint : FaintTexts(panel)) ADD_FAILURE() << what << ": " << faint;
        if (const char* path = std::getenv(shotVariable)) {
            WaitFor([] { return false; }, 1500ms);  // thumbnails arrive from their generators
            EXPECT_TRUE(panel->grab().save(QString::fromLocal8Bit(path)));
        }
    };
    // A run fills each row's time and the time left into the room the row was opened with: the
    // longest of those texts fits as well.
    auto checkRun = [](QWidget* panel, const char* what, const char* timeName, const char* remainName) {
        std::vector<std::pair<QLabel*, QString>> before;
        for (const char* name : {timeName, remainName})
            for (auto* l : panel->findChildren<QLabel*>(name)) before.emplace_back(l, l->text());
        for (const double left : {-1.0, 754.0, 35999.0}) {
            for (auto* l : panel->findChildren<QLabel*>(timeName)) l->setText("00:00:28:21");
            for (auto* l : panel->findChildren<QLabel*>(remainName))
                l->setText(QString::fromStdString(QuilPanes::RemainingTimeText(left, QuilPanes::RemainingStyle::Short)));
            ShellTest::Flush();
            for (const std::string& cut : CutTexts(panel))
                ADD_FAILURE() << what << " running, " << left << " s left, " << panel->width() << "x" << panel->height() << ": " << cut;
        }
        for (auto& [label, text] : before) label->setText(text);
    };
    QPointer<QuilPanes::QuilAnalyzePanel> queue = QuilPanes::OpenAnalyzePanel(*model(), false, window_);
    check(queue, "analysis queue", "QUIL_SCREENSHOT_ANALYSIS_QUEUE");
    checkRun(queue, "analysis queue", "currentAnalyzeTime", "analyzeTimeRemain");
    QTest::mouseClick(queue->analyzeButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return queue.isNull() || !queue->isVisible(); }, 180s));

    QPointer<QWidget> batch = QuilPanes::OpenExportAllPanel(*model(), false, window_);
    check(batch, "batch export", "QUIL_SCREENSHOT_BATCH_EXPORT");
    for (auto* cell : batch->findChildren<QuilPanes::OutputsCellView*>()) cell->showProgress(true);
    checkRun(batch, "batch export", "currentExportTime", "exportTimeRemain");
    batch->close();
}

TEST_F(WindowLookTest, AnAlertHasRoomForItsWholeTitle) {
    const std::string bad = ModelTest::CopyFixture("not_a_movie.mp4", ModelTest::NewFolder("look-alert"), "notes.mp4");
    const QuilClipRef before = model()->currentClip();
    QString title, text;
    int width = 0, needed = 0;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        title = box->windowTitle();
        text = box->informativeText();
        width = box->width();
        QFont bold = box->font();
        bold.setBold(true);
        // The title, and the title bar's icon and buttons beside it.
        needed = QFontMetrics(bold).horizontalAdvance(title) + 6 * QFontMetrics(bold).height();
        box->accept();
    });
    look.start(50);
    ModelHooks hooks = QuilAppController::sharedAppController().panelHooks();
    hooks.chooseMovieFiles = [bad](bool) { return std::vector<std::string>{bad}; };
    model()->setHooks(hooks);
    window_->menuAction(1, 0)->trigger();  // File > Import...
    ASSERT_TRUE(WaitFor([&] { return !title.isEmpty(); }, kHangGuard));
    model()->setHooks(QuilAppController::sharedAppController().panelHooks());
    EXPECT_EQ(title.toStdString(), "Import Media Completion");
    EXPECT_EQ(text.toStdString(), "notes.mp4: not a movie\n");
    EXPECT_GE(width, needed);
    EXPECT_EQ(model()->currentClip(), before);  // the failed file replaced nothing
}

// What a person's click into the dialog's field does; the focus arrives with a later event.
void GiveFocus(QFileDialog* dialog, QWidget* field) {
    dialog->activateWindow();
    field->setFocus(Qt::MouseFocusReason);
}

// The shipped import dialog, opened for one file or several; `act` is given it until it closes
// it. The chosen paths.
std::vector<std::string> ImportWith(QWidget* parent, bool several, const std::function<void(QFileDialog*)>& act) {
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) act(dialog);
    });
    look.start(50);
    return QuilPanes::ChooseMovieFiles(parent, several);
}

// Back to "No camera selected", the optics leave no distortion to remove: the switch is
// unticked and disabled, and comes back ticked with a camera that has one.
TEST_F(WindowLookTest, TheLensDistortionSwitchFollowsTheOptics) {
    const QuilClipRef clip = Import(TestMovies::Path("export_25.mp4"));
    ASSERT_TRUE(clip);
    auto* cell = window_->toolbarViewController()->masterPane()->previewPane()->settingsPane()->cell();
    ASSERT_EQ(cell->objectValue(), clip);
    QuilOpticsPopUp* optics = cell->optics();
    QuilDistortionSwitch* distortion = cell->distortion();
    ASSERT_TRUE(optics->chooseItem("GoPro Hero4 Wide"));
    ASSERT_TRUE(distortion->isEnabled());
    QTest::mouseClick(distortion, Qt::LeftButton);
    ASSERT_TRUE(distortion->isChecked());

    ASSERT_TRUE(optics->chooseItem("No camera selected"));
    ShellTest::Flush();
    ShellTest::SaveArtefact(window_, "optics-no-camera");
    EXPECT_EQ(optics->title(), "No camera selected");
    EXPECT_FALSE(distortion->isEnabled());
    EXPECT_FALSE(distortion->isChecked());

    ASSERT_TRUE(optics->chooseItem("GoPro Hero4 Wide"));
    EXPECT_TRUE(distortion->isEnabled());
    EXPECT_TRUE(distortion->isChecked());
    QTest::mouseClick(distortion, Qt::LeftButton);
    ASSERT_TRUE(optics->chooseItem("No camera selected"));
}

// With Rolling Shutter on, a movie damaged in the middle fails in the rolling-shutter pass: the analysis
// queue's row says why; while the run went on, its time and its remaining time moved.
TEST_F(WindowLookTest, TheAnalysisQueueSaysWhyARollingShutterRunFailed) {
    const std::string folder = ModelTest::NewFolder("look-cut");
    const std::string whole = folder + "/whole.mp4", movie = folder + "/damaged.mp4";
    // Long enough for the row's remaining time to move above its floor of a second.
    ModelTest::Capture("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -t 40 -c:v libx264 -pix_fmt yuv420p "
                       "-movflags +faststart '" + whole + "' 2>&1");
    {
        std::ifstream in(whole, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 10000u);
        // Its picture data zeroed from the middle on: the frames there do not decode.
        std::vector<char> damaged = bytes;
        std::fill(damaged.begin() + std::ptrdiff_t(damaged.size() * 6 / 10), damaged.end() - 4096, '\0');
        std::ofstream(movie, std::ios::binary).write(damaged.data(), std::streamsize(damaged.size()));
    }
    // Any note on the import is answered as a person does.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
    });
    answer.start(50);
    const QuilClipRef clip = Import(movie);
    ASSERT_TRUE(clip);
    auto* settings = window_->toolbarViewController()->masterPane()->previewPane()->settingsPane()->cell();
    ASSERT_EQ(settings->objectValue(), clip);
    settings->setCmosState(true);
    ASSERT_TRUE(settings->cmosState());

    QPointer<QuilPanes::QuilAnalyzePanel> queue = QuilPanes::OpenAnalyzePanel(*model(), false, window_);
    ASSERT_TRUE(queue);
    QuilPanes::QuilAnalyzeCellView* row = queue->cellView(clip);
    ASSERT_TRUE(row);
    // Every text the row takes: the row sets its texts on the main thread, in a call queued at
    // each notice of the run; the row observed first, a call queued here after it reads them.
    std::set<QString> times, remaining;
    // The remaining-time texts the run published, read at each notice on the thread that sent
    // it: how many there are depends on the machine's speed, the row must show as many.
    std::mutex publishedLock;
    std::set<std::string> published;
    QPointer<QWidget> rowWidget(row);
    auto publish = [&](const auto&) {
        const std::string text = QuilPanes::RemainingTimeText(clip->timeRemain(), QuilPanes::RemainingStyle::Short);
        std::lock_guard<std::mutex> hold(publishedLock);
        published.insert(text);
    };
    auto read = [&, rowWidget](const auto&) {
        QWidget* target = rowWidget.data();
        if (!target) return;
        QMetaObject::invokeMethod(
            target,
            [&, rowWidget] {
                if (!rowWidget) return;
                times.insert(row->analyzeTime()->text());
                remaining.insert(row->remainingTime()->text());
            },
            Qt::QueuedConnection);
    };
    KeyObserver look;
    look.observe(clip, "analyzedFrame", read);
    look.observe(clip, "timeRemain", [&](const auto& change) {
        publish(change);
        read(change);
    });
    QTest::mouseClick(queue->analyzeButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return clip->analyzeFailed() || clip->analyzeCanceled() || clip->analyzed(); }, 180s));
    ASSERT_TRUE(WaitFor([&] { return queue && !queue->analyzing(); }, kHangGuard)) << "the queue's run to end";
    look.removeAll();
    ShellTest::Flush();  // the reads already queued
    ASSERT_TRUE(queue);
    EXPECT_TRUE(clip->analyzeFailed());
    EXPECT_FALSE(clip->analyzeCanceled());
    EXPECT_TRUE(row->failure()->isVisible());
    EXPECT_NE(row->failure()->text().toStdString().find("damaged.mp4"), std::string::npos) << row->failure()->text().toStdString();
    EXPECT_NE(row->failure()->text().toStdString().find("stopped at frame"), std::string::npos) << row->failure()->text().toStdString();
    EXPECT_GE(times.size(), 3u) << "the row's time stood still";
    {
        std::lock_guard<std::mutex> hold(publishedLock);
        EXPECT_GE(published.size(), 2u) << "the run published no remaining time";
        EXPECT_GE(remaining.size(), std::min<size_t>(3, published.size())) << "the row's remaining time stood still";
    }
    ShellTest::SaveArtefact(queue, "analysis-queue-failed-run");
    queue->close();
    ShellTest::Flush();
    settings->setCmosState(false);
    // The clip that cannot be analysed goes: later queues of the shared window would stop at it.
    model()->mediaPool()->removeClip(clip);
}

// The import dialog lists a folder's movies with their size, type and date whole.
TEST_F(WindowLookTest, TheImportDialogShowsEachFilesDetailsWhole) {
    const std::string folder = ModelTest::NewFolder("look-import");
    ModelTest::CopyFixture("export_25.mp4", folder, "a_take_with_a_long_name.mp4");
    std::vector<std::string> cut;
    int rows = 0;
    bool looked = false;
    const auto chosen = ImportWith(window_, true, [&](QFileDialog* dialog) {
        if (looked) return;
        if (dialog->directory().absolutePath() != QString::fromStdString(folder))
            dialog->setDirectory(QString::fromStdString(folder));
        auto* tree = dialog->findChild<QTreeView*>("treeView");
        ASSERT_TRUE(tree);
        const QModelIndex root = tree->rootIndex();
        rows = tree->model()->rowCount(root);
        if (rows == 0 || tree->model()->data(tree->model()->index(0, 3, root)).toString().isEmpty()) return;
        looked = true;
        QCoreApplication::processEvents();
        const QFontMetrics metrics(tree->font());
        // The item's text margins, as the style draws them.
        const int margins = 2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1);
        for (int row = 0; row < rows; ++row)
            for (int column = 0; column < tree->header()->count(); ++column) {
                if (tree->isColumnHidden(column)) continue;
                const QModelIndex index = tree->model()->index(row, column, root);
                const QString text = tree->model()->data(index).toString();
                // Text, and the icon and margins beside it in the name column.
                const int need = metrics.horizontalAdvance(text) + margins + (column == 0 ? tree->iconSize().width() + 4 : 0);
                if (tree->visualRect(index).width() < need)
                    cut.push_back(text.toStdString() + " has " + std::to_string(tree->visualRect(index).width()) +
                                  " px, needs " + std::to_string(need));
            }
        dialog->reject();
    });
    EXPECT_TRUE(chosen.empty());
    ASSERT_TRUE(looked);
    EXPECT_EQ(rows, 1);
    EXPECT_TRUE(cut.empty()) << ::testing::PrintToString(cut);
}

// The import dialog opens in the folder of the last import.
TEST_F(WindowLookTest, TheImportDialogOpensWhereTheLastImportWas) {
    const std::string folder = ModelTest::NewFolder("look-last-import");
    const std::string movie = ModelTest::CopyFixture("export_25.mp4", folder, "take.mp4");
    QString opened;
    // As a person does: the file's path typed into the name field, then Return.
    ASSERT_EQ(ImportWith(window_, false, [&](QFileDialog* dialog) {
                  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                  ASSERT_TRUE(name);
                  // Keys reach the field only once it has the focus: before, the dialog takes the
                  // text for a choice of its own folder's rows and keeps both.
                  if (!name->hasFocus()) return GiveFocus(dialog, name);
                  QTest::keyClicks(name, QString::fromStdString(movie));
                  QTest::keyClick(name, Qt::Key_Return);
              }),
              std::vector<std::string>{movie});
    EXPECT_TRUE(ImportWith(window_, true, [&](QFileDialog* dialog) {
                    opened = dialog->directory().absolutePath();
                    dialog->reject();
                }).empty());
    EXPECT_EQ(opened.toStdString(), std::filesystem::canonical(folder).string());
}

// A path typed into the single-file dialog opened on a folder that holds a file of the same
// name gives exactly the typed file, whether the folder's listing has arrived or not.
TEST_F(WindowLookTest, ATypedPathIsTheOneFileTheImportDialogGives) {
    const std::string earlier = ModelTest::NewFolder("look-typed-earlier");
    ModelTest::CopyFixture("export_25.mp4", earlier, "take.mp4");
    const std::string folder = ModelTest::NewFolder("look-typed");
    const std::string movie = ModelTest::CopyFixture("export_25.mp4", folder, "take.mp4");
    for (bool waitForListing : {false, true}) {
        SCOPED_TRACE(waitForListing);
        QSettings().setValue("ImportFolder", QString::fromStdString(earlier));
        QString opened;
        const auto chosen = ImportWith(window_, false, [&](QFileDialog* dialog) {
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            auto* tree = dialog->findChild<QTreeView*>("treeView");
            ASSERT_TRUE(name && tree);
            opened = dialog->directory().absolutePath();
            if (!name->hasFocus()) return GiveFocus(dialog, name);
            if (waitForListing && tree->model()->rowCount(tree->rootIndex()) == 0) return;
            // Keystroke by keystroke, as a person types.
            QTest::keyClicks(name, QString::fromStdString(movie));
            QTest::keyClick(name, Qt::Key_Return);
        });
        EXPECT_EQ(opened.toStdString(), std::filesystem::canonical(earlier).string());
        EXPECT_EQ(chosen, std::vector<std::string>{movie});
    }
}

// File > Import... takes one file of the four movie types; Import Files... several, of any
// movie container, in either letter case, or any file when asked.
TEST_F(WindowLookTest, TheImportDialogsOfferTheirFileTypes) {
    for (bool several : {false, true}) {
        SCOPED_TRACE(several);
        QStringList filters;
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
        EXPECT_TRUE(ImportWith(window_, several, [&](QFileDialog* dialog) {
                        filters = dialog->nameFilters();
                        mode = dialog->fileMode();
                        dialog->reject();
                    }).empty());
        ASSERT_FALSE(filters.isEmpty());
        EXPECT_EQ(mode, several ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        for (const char* type : {"*.mov", "*.MP4", "*.m4v", "*.3GP"}) EXPECT_TRUE(filters[0].contains(type)) << type;
        for (const char* type : {"*.mkv", "*.MTS", "*.avi"}) EXPECT_EQ(filters[0].contains(type), several) << type;
        EXPECT_EQ(filters.size(), several ? 2 : 1);
        if (several) {
            EXPECT_EQ(filters[1], "All files (*)");
        }
    }
}

}  // namespace
