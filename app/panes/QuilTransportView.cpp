/*
 * Builds one row with a time code at each end and six buttons between them, and stores the shown
 * texts so they can be read back. The widget holds no playback logic: its owner finds the buttons
 * by object name, connects them and sets their state.
 */
#include "QuilTransportView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "shell/QuilColors.h"

namespace QuilPanes {

TransportView::TransportView(QWidget* parent) : QWidget(parent) {
    setObjectName("TransportView");
    setFixedHeight(kHeight);
    QuilColors::PaintDark(this, QuilColors::quilTimelineBackgroundColor());
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 2, 12, 2);
    startLabel_ = new QLabel(this);
    startLabel_->setObjectName("clipPosStart");
    row->addWidget(startLabel_);
    // This stretch and the equal one after the buttons share the spare width, which keeps the
    // buttons centred while the labels are equally wide.
    row->addStretch(1);
    // The buttons show symbols; assistive technology reads what each one does.
    const struct {
        const char* name;
        const char* text;
        const char* does;
    } buttons[] = {{"rtz", "|<", "Go to start"},          {"stepBackward", "<|", "Step back"},
                   {"play", ">", "Play"},                  {"stop", "[]", "Stop"},
                   {"stepForward", "|>", "Step forward"}, {"seekToEnd", ">|", "Go to end"}};
    for (const auto& b : buttons) {
        auto* button = new QPushButton(tr(b.text), this);
        // The key that button() searches for; changing it breaks the lookup without a compile
        // error.
        button->setObjectName(b.name);
        button->setAccessibleName(tr(b.does));
        button->setFlat(true);
        button->setFixedWidth(34);
        // Only play has a lasting on state to show.
        if (QByteArray(b.name) == "play") button->setCheckable(true);
        row->addWidget(button);
    }
    row->addStretch(1);
    endLabel_ = new QLabel(this);
    endLabel_->setObjectName("clipPosEnd");
    endLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(endLabel_);
    // Both ends as wide as the widest time code: the buttons between them hold still.
    for (QLabel* label : {startLabel_, endLabel_})
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance("00:00:00.000") + 4);
}

void TransportView::setClipPosStart(const QString& text) {
    clipPosStart_ = text;
    startLabel_->setText(text);
}

void TransportView::setClipPosEnd(const QString& text) {
    clipPosEnd_ = text;
    endLabel_->setText(text);
}

// Matches type as well as name: "clipPosStart" names a label, so it gives null, as does an unknown
// name.
QPushButton* TransportView::button(const char* name) const { return findChild<QPushButton*>(name); }

}  // namespace QuilPanes
