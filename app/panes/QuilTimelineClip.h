// One storyboard clip on the timeline strip in storyboard mode: its rectangle on the strip, a
// row of thumbnails fetched for it, drawn inside that rectangle with a border coloured by the
// clip's analysed and selected state, and a click that selects the clip in the media pool.
// Coordinates are the timeline's own (y upward). Main thread only; thumbnail results are
// taken only while they answer the item's current request.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>

#include "shell/KeyObserver.h"

class QPainter;

namespace QuilModel {
class QuilClip;
class QuilMediaPool;
}  // namespace QuilModel
namespace QuilPlatform {
class ImageGenerator;
struct MediaTime;
}  // namespace QuilPlatform

namespace QuilPanes {

class QuilTimelineView;

class QuilTimelineClip : public std::enable_shared_from_this<QuilTimelineClip> {
public:
    static std::shared_ptr<QuilTimelineClip> createTimelineClip(const std::shared_ptr<QuilModel::QuilClip>& clip, QuilTimelineView* view);
    ~QuilTimelineClip();
    QuilTimelineClip(const QuilTimelineClip&) = delete;
    QuilTimelineClip& operator=(const QuilTimelineClip&) = delete;

    float timelineborderX = 0;
    float pixpersec = 0;
    float frameWidth = 0;
    float ar = 1;

    // The rectangle for a clip that starts `offset` seconds into the strip.
    void calculateClipRect(double offset);
    // The times of the thumbnails: the start, n - 1 even steps when n >= 2, the exact end.
    std::vector<QuilPlatform::MediaTime> thumbnailTimes() const;
    // Cancels the previous request and asks for the thumbnails of thumbnailTimes().
    void generateImages();
    // A finished image of `request` (main queue); ignored unless it answers the current one.
    void takeImage(uint64_t request, const QImage& image, bool succeeded);
    void draw(QPainter& painter);
    bool drawSelection(QPainter& painter);
    // YES when the point lies in the rectangle; the clip is then selected in the pool, if
    // the pool holds it.
    bool hit(const QPointF& point);

    QRectF clipRect() const { return clipRect_; }
    bool clipSelected() const { return clipSelected_; }
    std::shared_ptr<QuilModel::QuilClip> quilClip() const { return clip_.lock(); }
    const std::vector<QImage>& images() const { return images_; }
    uint64_t currentRequest() const { return request_; }
    void setMediaPool(std::shared_ptr<QuilModel::QuilMediaPool> pool) { pool_ = std::move(pool); }

    // Border of a clip: 2 points when selected, else 1; red unless analysed; then green when
    // selected and grey when not.
    static QColor BorderColor(bool selected, bool analyzed, int* width);

private:
    QuilTimelineClip(const std::shared_ptr<QuilModel::QuilClip>& clip, QuilTimelineView* view);
    void strokeBorder(QPainter& painter, bool selected);

    std::weak_ptr<QuilModel::QuilClip> clip_;
    QuilTimelineView* view_;
    std::weak_ptr<QuilModel::QuilMediaPool> pool_;
    std::vector<QImage> images_;
    std::shared_ptr<QuilPlatform::ImageGenerator> generator_;
    uint64_t request_ = 0;
    size_t slot_ = 0;
    QRectF clipRect_;
    bool clipSelected_ = false;
    QuilShell::KeyObserver observer_;
};

}  // namespace QuilPanes
