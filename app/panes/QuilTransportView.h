// The transport bar of the timeline pane: the transport buttons and the time codes of the
// shown clip's start and end.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace QuilPanes {

class TransportView : public QWidget {
    Q_OBJECT
public:
    explicit TransportView(QWidget* parent = nullptr);
    static constexpr int kHeight = 30;

    QString clipPosStart() const { return clipPosStart_; }
    QString clipPosEnd() const { return clipPosEnd_; }
    void setClipPosStart(const QString& text);
    void setClipPosEnd(const QString& text);
    // The buttons by name: "rtz", "stepBackward", "play", "stop", "stepForward", "seekToEnd".
    QPushButton* button(const char* name) const;
    QPushButton* playButton() const { return button("play"); }

private:
    QString clipPosStart_, clipPosEnd_;
    QLabel* startLabel_ = nullptr;
    QLabel* endLabel_ = nullptr;
};

}  // namespace QuilPanes
