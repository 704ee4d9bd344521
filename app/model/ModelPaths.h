// Folders the model writes into.
#pragma once

#include <string>

namespace QuilModel {

// The user's Desktop folder (QStandardPaths), made with its parents when missing; the
// default folder of exported movies.
std::string DesktopFolder();

}  // namespace QuilModel
