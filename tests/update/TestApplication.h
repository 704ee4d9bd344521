// The one QApplication of a Qt test binary: offscreen unless QT_QPA_PLATFORM says otherwise,
// with the application's names and the main queue bound to the calling thread. The caller
// sets the rest of the environment first.
#pragma once

#include <cstdlib>

#include <QApplication>

#include "platform/Dispatch.h"

namespace TestApplication {

inline QApplication* Create(char* name) {
    static int argc = 1;
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen", 0);
    auto* a = new QApplication(argc, argv);
    QApplication::setApplicationName("Quillane Lx");
    QApplication::setOrganizationName("QuillaneTest");
    QuilPlatform::BindMainQueueToCurrentThread();
    return a;
}

}  // namespace TestApplication
