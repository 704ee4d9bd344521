/*
 * Keeps a converted copy of the newest player frame and paints it centred in its own proportions,
 * with a faint logo on top when asked. A handler installed on the player converts each frame into
 * image_ and requests a repaint; paintEvent works from that copy alone. The player is held weakly,
 * and both a change of player and the destructor take the handler off it.
 */
#include "QuilPreview.h"

#include <QPainter>
#include <QPointer>

#include "QuilColors.h"
#include "model/QuilClip.h"
#include "platform/Player.h"

namespace QuilShell {

namespace {
// A stand-in logo when the application has installed none: a light ring with a dot.
QImage DefaultWatermark() {
    QImage logo(50, 50, QImage::Format_ARGB32_Premultiplied);
    logo.fill(Qt::transparent);
    QPainter p(&logo);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 5));
    p.drawEllipse(QRectF(5, 5, 40, 40));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(20, 20, 10, 10));
    return logo;
}
}  // namespace

QuilPreview::QuilPreview(QWidget* parent) : QWidget(parent) {
    // Qt no longer clears the widget first, so paintEvent has to cover the whole rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    const QImage installed = QuilModel::WatermarkImage();
    watermark_ = installed.isNull() ? DefaultWatermark() : installed;
}

QuilPreview::~QuilPreview() {
    if (auto p = player_.lock()) p->setFrameHandler(nullptr);
}

QImage QuilPreview::ImageFromArgb(const QuilPlatform::PixelBufferRef& buffer) {
    if (!buffer || !buffer->baseAddress()) return {};
    QImage image(buffer->width(), buffer->height(), QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        // Rows are stepped by stride, which may exceed width times four. On a little-endian
        // machine the bytes FF 10 20 30 load as 0x302010FF and swap to 0xFF102030.
        const auto* src = reinterpret_cast<const uint32_t*>(buffer->baseAddress() + y * buffer->bytesPerRow());
        auto* dst = reinterpret_cast<uint32_t*>(image.scanLine(y));
        // Bytes A, R, G, B in memory -> 0xAARRGGBB.
        for (int x = 0; x < image.width(); ++x) dst[x] = __builtin_bswap32(src[x]);
    }
    return image;
}

void QuilPreview::setPlayer(const std::shared_ptr<QuilPlatform::CompositionPlayer>& player) {
    if (auto old = player_.lock()) old->setFrameHandler(nullptr);
    player_ = player;
    if (!player) return;
    QPointer<QuilPreview> self(this);
    player->setFrameHandler([self](const QuilPlatform::PixelBufferRef& frame, QuilPlatform::MediaTime) {
        if (!self) return;
        self->image_ = ImageFromArgb(frame);
        self->update();
    });
    if (auto frame = player->shownFrame()) image_ = ImageFromArgb(frame);
    update();
}

void QuilPreview::clearPicture() {
    image_ = QImage();
    update();
}

void QuilPreview::setWatermarkHidden(bool hidden) {
    watermarkHidden_ = hidden;
    update();
}

QRect QuilPreview::videoRect() const {
    if (image_.isNull() || width() <= 0 || height() <= 0) return {};
    // A 1920x1080 picture in an 800x600 view becomes 800x450, placed at y = 75.
    const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

QRect QuilPreview::watermarkRect() const {
    const QRect v = videoRect();
    if (v.isEmpty()) return {};
    // right() is x + width - 1, hence the + 1: with a right edge of 799 the logo spans 745 to 794
    // and leaves 795 to 799 free.
    return QRect(v.right() - 5 - 50 + 1, v.bottom() - 5 - 50 + 1, 50, 50);
}

void QuilPreview::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QuilColors::quilDarkColor());
    const QRect v = videoRect();
    if (v.isEmpty()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(v, image_);
    if (!watermarkHidden_) {
        p.setOpacity(0.4);
        p.drawImage(watermarkRect(), watermark_);
    }
}

}  // namespace QuilShell
