// The shell's tests share one QApplication (offscreen), made before the first test, with its
// settings in the temporary HOME's XDG_CONFIG_HOME; a wait that pumps Qt's events and the main
// queue; and an application model over a fresh pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include <QApplication>
#include <QRgb>
#include <QWidget>

#include "FakeBridge.h"
#include "model/QuilClip.h"
#include "shell/QuilModel.h"

namespace QuilShell {
class QuilWindowController;
}

namespace ShellTest {

QApplication& App();

// One turn of a wait: Qt's events for up to `processMs`, the main queue, optionally the
// deferred deletes, then a pause of `pauseMs` before the next turn.
struct WaitStep {
    int processMs = 20;
    int pauseMs = 10;
    bool deferredDeletes = false;
};
// Turns until `done` answers true (true) or the timeout passes (then `done` once more). The
// timeout guards against a hang only: minutes where `done` is to come true.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout, WaitStep step = {});
// Handles the window system's events and every posted Qt event (layouts, deferred deletes
// among them) and runs the main queue, again while that brought more. It gives no time to
// work on other threads.
void Flush();

// The program as it ships, launched once per test process (LaunchApplication), its main
// window shown and kept (not deleted when closed) for every test that uses it, and its wiring
// (PrepareApplication) made again at each call; the controller's terminate step runs when the
// process' tests end.
QuilShell::QuilWindowController* LaunchedMainWindow();
// File > Import of the launched program, the file chooser answering with the movie (the panels'
// hooks stay); the current clip once it is the movie's, or null after 30 s.
QuilModel::QuilClipRef ImportThroughTheMenu(const std::string& movie);

// Keeps what a person sees of the widget as build/artefacts/<name>.png (whole window grabs
// included); true when written.
bool SaveArtefact(QWidget* widget, const std::string& name);

// WCAG contrast ratio of two colours (1 to 21).
double Contrast(QRgb a, QRgb b);
// The contrast of a widget's text as painted: its most frequent pixel is the background, the
// pixel farthest from it the text.
double TextContrast(const QWidget* widget);

// A new pool, its manager, a storyboard, the application model over them and a transport on
// a player that does nothing, bound to the pool and the model.
std::tuple<std::shared_ptr<QuilModel::QuilMediaPool>, std::shared_ptr<QuilModel::QuilMediaManager>,
           std::shared_ptr<QuilModel::QuilStoryboard>, std::shared_ptr<QuilShell::QuilModelObject>,
           std::shared_ptr<QuilModel::TransportObject>>
NewModel();

// The application model a fixture works on: the bridge double (made first, so that the pool's
// clips get fake analyses) and the objects of NewModel, which the fixture's SetUp makes.
struct ModelObjects {
    ModelTest::FakeBridge bridge_;
    std::shared_ptr<QuilModel::QuilMediaPool> pool_;
    std::shared_ptr<QuilModel::QuilMediaManager> manager_;
    std::shared_ptr<QuilModel::QuilStoryboard> storyboard_;
    std::shared_ptr<QuilShell::QuilModelObject> model_;
    std::shared_ptr<QuilModel::TransportObject> transport_;

    // Adds the movie file to the pool and waits until it is imported (a failure when it is not
    // within 30 s); the pool's last clip.
    QuilModel::QuilClipRef Import(const std::string& path);
    // Selects the clip in the pool and pumps the main queue.
    void Select(const QuilModel::QuilClipRef& clip);
};

}  // namespace ShellTest
