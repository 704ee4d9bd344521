// The update tests share one QApplication (offscreen unless told otherwise) with HOME, the
// XDG folders and the Downloads folder in a temporary folder, and no proxy settings.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QApplication>

#include "../support/HangGuard.h"

namespace UpdateTest {

QApplication& App();
// The temporary HOME of this process.
const std::string& Home();
// A fresh empty folder under the temporary HOME.
std::string NewFolder(const std::string& name);
// Processes events and the main queue until `done` answers true; false after `ms`, a guard
// against a hang, never a measure of the machine's speed.
bool WaitFor(const std::function<bool()>& done, int ms = int(QuillaneTest::kHangGuard.count()));
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// The names in a folder, sorted.
std::vector<std::string> Entries(const std::string& folder);

}  // namespace UpdateTest
