// Quillane Lx: starts the application controller once the event loop runs; the application
// ends when its last window closes.
#include <QApplication>
#include <QTimer>

#include "QuilAppController.h"
#include "platform/Dispatch.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quillane Lx");
    QApplication::setOrganizationName("Quillane");
    QApplication::setQuitOnLastWindowClosed(true);
    QuilPlatform::BindMainQueueToCurrentThread();
    QTimer::singleShot(0, [] { QuilShell::QuilAppController::sharedAppController().OnDidFinishLaunching(); });
    const int result = app.exec();
    QuilShell::QuilAppController::sharedAppController().OnWillTerminate();
    return result;
}
