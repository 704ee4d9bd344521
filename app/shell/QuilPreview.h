// The preview view: paints the player's shown frame aspect-fit on the dark background, with
// a small semi-transparent logo 5 px inside the lower right corner of the picture while a
// processed preview mode is shown.
#pragma once

#include <memory>

#include <QImage>
#include <QWidget>

#include "platform/PixelBuffer.h"

namespace QuilPlatform {
class CompositionPlayer;
}

namespace QuilShell {

class QuilPreview : public QWidget {
    Q_OBJECT
public:
    explicit QuilPreview(QWidget* parent = nullptr);
    ~QuilPreview() override;

    // Shows the player's frames (its frame handler becomes this view's).
    void setPlayer(const std::shared_ptr<QuilPlatform::CompositionPlayer>& player);
    void setWatermarkHidden(bool hidden);
    // Drops the shown picture: the view shows its dark background as before the first clip.
    void clearPicture();
    bool watermarkHidden() const { return watermarkHidden_; }
    // The shown picture (a copy of the last frame) and where it is painted.
    const QImage& image() const { return image_; }
    QRect videoRect() const;
    QRect watermarkRect() const;

    static QImage ImageFromArgb(const QuilPlatform::PixelBufferRef& buffer);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::weak_ptr<QuilPlatform::CompositionPlayer> player_;
    QImage image_;
    QImage watermark_;
    bool watermarkHidden_ = true;
};

}  // namespace QuilShell
