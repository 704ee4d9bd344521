// Quillane Lx: the application ends when its last window closes.
#include "QuilLaunch.h"

int main(int argc, char** argv) { return QuilShell::RunApplication(argc, argv); }
