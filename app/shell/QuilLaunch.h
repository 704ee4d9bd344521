// The program's launch path: what main() runs. The shell's tests run the same functions, so
// that they test the program that ships.
#pragma once

namespace QuilShell {

// Before the controller launches, on the thread that owns the QApplication: the application's
// names, quitting when the last window closes, the main queue bound to this thread, the engine
// bridge's analysis and deshake objects in every clip made from now on, and the model told
// whenever an analysis adds a preset to its list. Calling it again changes nothing.
void PrepareApplication();

// PrepareApplication, then the application controller's launch sequence (model, proxy folder,
// transport, main window, issue reporter, update check).
void LaunchApplication();

// main(): the QApplication, LaunchApplication once its event loop runs, the loop, then the
// controller's terminate step; the loop's exit code.
int RunApplication(int argc, char** argv);

}  // namespace QuilShell
