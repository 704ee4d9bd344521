/*
 * Wraps Qt's translation lookup and UUID generator so that callers handle no Qt string types.
 */
#include "Localize.h"

#include <QCoreApplication>
#include <QUuid>

namespace QuilPlatform {

std::string Localized(const char* text) {
    return QCoreApplication::translate("Quillane", text).toStdString();
}

std::string CreateUuidString() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

}  // namespace QuilPlatform
