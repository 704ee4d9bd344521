// The shell's tests share one QApplication (offscreen), made before the first test, with its
// settings in the temporary HOME's XDG_CONFIG_HOME.
#pragma once

#include <QApplication>

namespace ShellTest {
QApplication& App();
}
