// QuilExportFilenameFormatter: guards the fields in which an exported movie's name is typed.
// A text is refused when it is shorter than 2 or longer than 64 UTF-16 units (silently; the
// length is checked first) or when it holds one of / \ ? * | " < > (with the message "An
// invalid character was entered."). It never proposes a replacement text.
#pragma once

#include <QString>
#include <QValidator>

namespace QuilExport {

class QuilExportFilenameFormatter : public QValidator {
public:
    explicit QuilExportFilenameFormatter(QObject* parent = nullptr);

    // Acceptable or Invalid; the text and position are left as they are.
    State validate(QString& input, int& pos) const override;
    // The message of the last refusal (empty for a length refusal or an accepted text).
    QString errorDescription() const { return errorDescription_; }

    int maxLength() const { return maxLength_; }
    int minLength() const { return minLength_; }
    // A change does not last: every check sets the limits back to 64 and 2.
    void setMaxLength(int v) { maxLength_ = v; }
    void setMinLength(int v) { minLength_ = v; }
    static const QString& badChars();
    static const QString& invalidCharacterMessage();

private:
    mutable int maxLength_ = 64;
    mutable int minLength_ = 2;
    mutable QString errorDescription_;
};

}  // namespace QuilExport
