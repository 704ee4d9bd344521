#include "ModelPaths.h"

#include <filesystem>

#include <QStandardPaths>

namespace QuilModel {

std::string DesktopFolder() {
    std::string path = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
    if (path.empty()) return path;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);  // a failure leaves the path as it is
    return path;
}

}  // namespace QuilModel
