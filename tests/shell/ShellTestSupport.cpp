/*
 * Supplies the shell tests with a process-wide application, waits that turn both Qt's event loop
 * and the main queue, pixel measurements, and two ways to a model. NewModel wires fresh objects
 * for a single fixture, while LaunchedMainWindow starts the whole program once and keeps its
 * window. A global test environment creates the application before the first test and, if the
 * program was launched, terminates it after the last. Work goes back and forth between the two
 * queues, so a wait has to serve both in each turn.
 */
#include "ShellTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <filesystem>

#include <QTest>
#include <gtest/gtest.h>

#include "FakePlayers.h"
#include "ModelTestSupport.h"
#include "TestApplication.h"
#include "model/QuilAssetItem.h"
#include "model/QuilMediaManager.h"
#include "model/QuilMediaPool.h"
#include "model/QuilStoryboard.h"
#include "model/TransportObject.h"
#include "platform/Dispatch.h"
#include "shell/QuilAppController.h"
#include "shell/QuilLaunch.h"
#include "shell/QuilMainWindow.h"
#include "shell/QuilModel.h"

namespace ShellTest {

QApplication& App() {
    // QApplication needs its argument strings for as long as it lives, hence the static storage.
    // The folders are put into the environment before the application is created, so what reads
    // them from then on finds the temporary ones.
    static char name[] = "shell_tests";
    static QApplication* app = [] {
        const std::string config = ModelTest::NewFolder("config");
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", ModelTest::NewFolder("cache").c_str(), 1);
        return TestApplication::Create(name);
    }();
    return *app;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout, WaitStep step) {
    // The steady clock is unaffected by changes of the system time. With a timeout of zero the
    // loop is skipped and the condition is still asked once, at the end; that last question also
    // catches a change during the final pause.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, step.processMs);
        QuilPlatform::MainQueuePump();
        // Plain event processing may leave deferred deletes waiting for an outer event loop, so
        // they are sent by name when a caller needs the objects gone.
        if (step.deferredDeletes) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (done()) return true;
        QTest::qWait(step.pauseMs);
    }
    return done();
}

void Flush() {
    // Stops at the first turn in which the main queue ran nothing. The bound of 1000 turns ends it
    // even when work keeps queueing more work.
    for (int turn = 0; turn < 1000; ++turn) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (QuilPlatform::MainQueuePump() == 0) return;
    }
}

bool SaveArtefact(QWidget* widget, const std::string& name) {
    const std::filesystem::path folder = QUIL_ARTEFACTS_DIR;
    // The error code keeps a failed folder creation from throwing; the save then fails and the
    // result is false, as it is for a null widget.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return widget && widget->grab().save(QString::fromStdString((folder / (name + ".png")).string()));
}

// The order of the colours does not matter, since the lighter one goes on top. White and black
// give 1.05 / 0.05 = 21, and equal colours give 1.
double Contrast(QRgb a, QRgb b) {
    auto luminance = [](QRgb c) {
        // Turns an sRGB value of 0 to 255 into linear light, with the straight segment near black;
        // the weights below add up to 1.
        auto channel = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

double TextContrast(const QWidget* widget) {
    // Grabbing is not const, though the widget is only painted. RGB32 makes pixels opaque, so
    // equal colours share one key in the map.
    const QImage shot = const_cast<QWidget*>(widget)->grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::map<QRgb, int> counts;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) ++counts[shot.pixel(x, y)];
    if (counts.empty()) return 0;
    const QRgb ground = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    // Starts at 1, so a widget of a single colour answers 1; one without pixels has already
    // answered 0.
    double best = 1;
    for (const auto& entry : counts) best = std::max(best, Contrast(entry.first, ground));
    return best;
}

std::tuple<std::shared_ptr<QuilModel::QuilMediaPool>, std::shared_ptr<QuilModel::QuilMediaManager>,
           std::shared_ptr<QuilModel::QuilStoryboard>, std::shared_ptr<QuilShell::QuilModelObject>,
           std::shared_ptr<QuilModel::TransportObject>>
NewModel() {
    using namespace QuilModel;
    // Built in order of need: the manager takes the pool, the model takes the manager and
    // storyboard, and the transport has its pool before the model is given it.
    auto pool = QuilMediaPool::create();
    auto manager = QuilMediaManager::create(pool);
    auto storyboard = QuilStoryboard::create();
    auto model = QuilShell::QuilModelObject::create(manager, storyboard);
    auto transport = TransportObject::create(std::make_shared<ModelTest::NullPlayer>());
    transport->setMediaPool(pool);
    model->setTransport(transport);
    return {pool, manager, storyboard, model, transport};
}

namespace {
// Set once the program has started, so a run that never launches it skips the terminate step.
bool launched = false;

class Environment : public ::testing::Environment {
public:
    void SetUp() override { App(); }
    void TearDown() override {
        if (!launched) return;
        QuilShell::QuilAppController::sharedAppController().OnWillTerminate();
        QuilPlatform::MainQueuePump();
    }
};
// GoogleTest takes ownership of the environment. The comma expression exists to run the
// registration during static initialisation, before main starts the tests.
const bool registered = (::testing::AddGlobalTestEnvironment(new Environment), true);
}  // namespace

QuilShell::QuilWindowController* LaunchedMainWindow() {
    static QuilShell::QuilWindowController* window = [] {
        QuilShell::LaunchApplication();
        launched = true;
        auto* w = QuilShell::QuilAppController::sharedAppController().windowController();
        if (w) {
            // The pointer is kept in a static for the rest of the process, so closing the window
            // must not delete it.
            w->setAttribute(Qt::WA_DeleteOnClose, false);
            (void)QTest::qWaitForWindowExposed(w);
        }
        return w;
    }();
    // Tests before may have put their own stand-ins into the program's wiring.
    QuilShell::PrepareApplication();
    return window;
}

QuilModel::QuilClipRef ImportThroughTheMenu(const std::string& movie) {
    using namespace std::chrono_literals;
    auto& controller = QuilShell::QuilAppController::sharedAppController();
    auto model = controller.model();
    QuilShell::ModelHooks hooks = controller.panelHooks();
    // The movie is captured by value because the hook stays installed after this function returns.
    hooks.chooseMovieFiles = [movie](bool) { return std::vector<std::string>{movie}; };
    model->setHooks(hooks);
    // Remembering the earlier clip tells a new import from an old one when the same movie is
    // imported twice. The null test comes before the clip's address is read.
    const QuilModel::QuilClipRef previous = model->currentClip();
    LaunchedMainWindow()->menuAction(1, 0)->trigger();
    const bool imported = WaitFor([&] { return !model->mediaManager()->importing() && model->currentClip() &&
                                             model->currentClip() != previous &&
                                             model->currentClip()->assetItem()->url() == movie; }, 30s);
    return imported ? model->currentClip() : nullptr;
}

QuilModel::QuilClipRef ModelObjects::Import(const std::string& path) {
    using namespace std::chrono_literals;
    // A completed state alone could be left from an earlier import, so the pool must also have
    // grown.
    const size_t before = pool_->clips().size();
    pool_->addFile(path);
    EXPECT_TRUE(WaitFor([&] { return pool_->clips().size() > before && pool_->addFilesCompleted(); }, 30s, {20, 5, true}))
        << path;
    return pool_->clips().empty() ? nullptr : pool_->clips().back();
}

void ModelObjects::Select(const QuilModel::QuilClipRef& clip) {
    // Compares identity, not content; a clip the pool does not hold leaves the selection alone.
    for (size_t i = 0; i < pool_->clips().size(); ++i)
        if (pool_->clips()[i] == clip) pool_->selectClip(i);
    QuilPlatform::MainQueuePump();
}

}  // namespace ShellTest
