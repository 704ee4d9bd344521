/*
 * Checks a typed export name, first by length and then against a fixed set of characters, and
 * keeps the message of a refusal for the caller to read.
 */
#include "QuilExportFilenameFormatter.h"

namespace QuilExport {

QuilExportFilenameFormatter::QuilExportFilenameFormatter(QObject* parent) : QValidator(parent) {}

const QString& QuilExportFilenameFormatter::badChars() {
    static const QString chars = QStringLiteral("/\\?*|\"<>");
    return chars;
}

const QString& QuilExportFilenameFormatter::invalidCharacterMessage() {
    static const QString message = QStringLiteral("An invalid character was entered.");
    return message;
}

QValidator::State QuilExportFilenameFormatter::validate(QString& input, int& /*pos*/) const {
    maxLength_ = 64;
    minLength_ = 2;
    // Cleared before the length test, so a length refusal does not show the message of an earlier
    // check.
    errorDescription_.clear();
    const qsizetype length = input.size();  // UTF-16 units
    if (length < minLength_ || length > maxLength_) return Invalid;
    for (const QChar c : badChars()) {
        if (input.contains(c)) {
            errorDescription_ = invalidCharacterMessage();
            return Invalid;
        }
    }
    return Acceptable;
}

}  // namespace QuilExport
