/*
 * Brings the application up in two steps, with names, main queue and engine hooks set before the
 * event loop and the controller launched from inside it, and shuts the controller down when the
 * loop ends.
 */
#include "QuilLaunch.h"

#include <QApplication>
#include <QTimer>

#include "QuilAppController.h"
#include "QuilModel.h"
#include "bridge/Quil40AnalysisInternal.h"
#include "model/QuilEngineBridge.h"
#include "platform/Dispatch.h"
#include "platform/MediaAsset.h"

namespace QuilShell {

void PrepareApplication() {
    QApplication::setApplicationName("Quillane Lx");
    QApplication::setOrganizationName("Quillane");
    QApplication::setQuitOnLastWindowClosed(true);
    QuilPlatform::BindMainQueueToCurrentThread();
    QuilPlatform::QuietMediaLibraries();
    QuilModel::InstallEngineBridgeFactory();
    Quil40AnalysisInternal::setProfilesChangeHandler([] { QuilModelObject::quilModel()->quilProfilesChange(); });
}

void LaunchApplication() {
    PrepareApplication();
    QuilAppController::sharedAppController().OnDidFinishLaunching();
}

int RunApplication(int argc, char** argv) {
    QApplication app(argc, argv);
    // Runs again inside LaunchApplication, so a step added to it must bear being repeated.
    PrepareApplication();
    QTimer::singleShot(0, [] { LaunchApplication(); });
    const int result = app.exec();
    // The QApplication still exists here, which widgets need while they are taken down.
    QuilAppController::sharedAppController().OnWillTerminate();
    return result;
}

}  // namespace QuilShell
