/*
 * Places, fills and paints one clip of the storyboard strip. The owner sets the border, scale,
 * frame width and aspect ratio, then calls calculateClipRect and after it generateImages, because
 * the number of thumbnails follows from the rectangle's width. Finished images come back through
 * takeImage and fill the row in the order they arrive. Painting takes two passes, draw for the
 * pictures and an unselected border, drawSelection for a selected one, so that a neighbour's
 * pictures cannot cover the selected border.
 */
#include "QuilTimelineClip.h"

#include <QDebug>
#include <QPainter>

#include "QuilTimelinePaint.h"
#include "QuilTimelineView.h"
#include "model/QuilClip.h"
#include "model/QuilMediaPool.h"
#include "platform/ImageGenerator.h"

namespace QuilPanes {

using QuilPlatform::ImageGenerator;
using QuilPlatform::ImageGeneratorResult;
using QuilPlatform::MediaTime;

// std::make_shared cannot reach the private constructor, hence the plain new. The item has to be
// owned by a shared_ptr because generateImages calls weak_from_this().
std::shared_ptr<QuilTimelineClip> QuilTimelineClip::createTimelineClip(const std::shared_ptr<QuilModel::QuilClip>& clip,
                                                                       QuilTimelineView* view) {
    return std::shared_ptr<QuilTimelineClip>(new QuilTimelineClip(clip, view));
}

QuilTimelineClip::QuilTimelineClip(const std::shared_ptr<QuilModel::QuilClip>& clip, QuilTimelineView* view)
    : clip_(clip), view_(view), pool_(QuilModel::QuilMediaPool::mediaPool()) {
    images_.reserve(5);
    if (!clip) return;
    clipSelected_ = clip->selected();
    observer_.observe(clip, "selected", [this](const QuilPlatform::ObservedChange&) {
        auto c = clip_.lock();
        // The cached state filters out announcements that change nothing, so they cause no
        // repaint.
        if (!c || c->selected() == clipSelected_) return;
        clipSelected_ = c->selected();
        if (view_) view_->update();
    });
}

QuilTimelineClip::~QuilTimelineClip() {
    // The observer's callback captures this, so it is removed before anything else is torn down.
    observer_.removeAll();
    if (generator_) generator_->cancelAllImageGeneration();
}

void QuilTimelineClip::calculateClipRect(double offset) {
    auto clip = clip_.lock();
    const double start = clip ? clip->startTimeSeconds() : 0;
    const double end = clip ? clip->endTimeSeconds() : 0;
    // The place on the strip comes from the offset, not from the clip's own start. With a border
    // of 20, 10 pixels per second and an offset of 3, a clip from 5 s to 9 s spans x = 50 to 90. A
    // clip that is gone gives a width of 0.
    clipRect_ = QRectF(double(timelineborderX) + double(pixpersec) * offset, 10, double(pixpersec) * (end - start),
                       double(frameWidth / ar));
}

std::vector<MediaTime> QuilTimelineClip::thumbnailTimes() const {
    auto clip = clip_.lock();
    const double start = clip ? clip->startTimeSeconds() : 0;
    const double end = clip ? clip->endTimeSeconds() : 0;
    // The number of whole thumbnails that fit. A width of 450 with frames of 142 gives n = 3 and
    // four times: the start, two inner steps and the end. With n at 0 or 1 just the start and the
    // end remain.
    const int64_t n = frameWidth > 0 ? int64_t(clipRect_.width() / frameWidth) : 0;
    std::vector<MediaTime> times{MediaTime::makeWithSeconds(start, 600)};
    if (n >= 2) {
        const double step = (end - start) / double(n);
        for (int64_t i = 1; i < n; ++i) times.push_back(MediaTime::makeWithSeconds(start + double(i) * step, 600));
    }
    times.push_back(clip ? clip->endTime() : MediaTime::zero());
    return times;
}

void QuilTimelineClip::generateImages() {
    if (generator_) generator_->cancelAllImageGeneration();
    auto clip = clip_.lock();
    generator_ = clip && clip->assetItem() ? ImageGenerator::createWithAsset(clip->assetItem()->urlAsset()) : nullptr;
    // The number is raised before the new request starts, so an image still on its way from the
    // cancelled one no longer matches in takeImage.
    const uint64_t request = ++request_;
    slot_ = 0;
    images_.clear();
    if (view_) view_->update();
    if (!generator_) return;
    std::weak_ptr<QuilTimelineClip> self = weak_from_this();
    generator_->generateImagesAsynchronously(
        thumbnailTimes(), [self, request](const MediaTime&, const QImage& image, const MediaTime&, ImageGeneratorResult result,
                                          const std::string& error) {
            if (result == ImageGeneratorResult::Cancelled) return;
            if (result == ImageGeneratorResult::Failed) qWarning("Failed with error: %s", error.c_str());
            if (auto item = self.lock()) item->takeImage(request, image, result == ImageGeneratorResult::Succeeded);
        });
}

void QuilTimelineClip::takeImage(uint64_t request, const QImage& image, bool succeeded) {
    // A failed image takes no slot and the later ones move up: if the second of four fails, the
    // other three fill slots 0 to 2.
    if (request != request_ || !succeeded || image.isNull() || clip_.expired()) return;
    if (slot_ < images_.size())
        images_[slot_] = image;
    else
        images_.push_back(image);
    ++slot_;
    if (view_) view_->update();
}

QColor QuilTimelineClip::BorderColor(bool selected, bool analyzed, int* width) {
    if (width) *width = selected ? 2 : 1;
    if (!analyzed) return QColor(Qt::red);
    return selected ? QColor(Qt::green) : QColor(Qt::gray);
}

void QuilTimelineClip::strokeBorder(QPainter& p, bool selected) {
    auto clip = clip_.lock();
    int width = 1;
    const QColor colour = BorderColor(selected, clip && clip->analyzed(), &width);
    p.setPen(QPen(colour, width));
    p.setBrush(Qt::NoBrush);
    p.drawRect(clipRect_);
}

void QuilTimelineClip::draw(QPainter& p) {
    const double h = frameWidth / ar;
    for (size_t k = 0; k < images_.size(); ++k) {
        const QRectF r(clipRect_.x() + double(k) * frameWidth, 10, frameWidth, h);
        // The row begins at the rectangle's left edge, so a thumbnail can stick out on the right
        // alone. In a width of 450 the fourth frame of 142 starts at 426 and keeps 24 pixels.
        const QRectF i = r.intersected(clipRect_);
        if (i.width() > 0) DrawThumbPart(p, images_[k], frameWidth, h, 0, i.width(), r.x(), 10, 1.0);
    }
    if (!clipSelected_) strokeBorder(p, false);
}

bool QuilTimelineClip::drawSelection(QPainter& p) {
    if (!clipSelected_) return false;
    strokeBorder(p, true);
    return true;
}

// The result depends on the rectangle alone, so the caller can stop searching even when the clip
// or the pool is gone. The pool selects by position, hence the search for the clip's index.
bool QuilTimelineClip::hit(const QPointF& point) {
    if (!clipRect_.contains(point)) return false;
    auto clip = clip_.lock();
    if (auto pool = pool_.lock(); pool && clip) {
        const auto& clips = pool->clips();
        for (size_t i = 0; i < clips.size(); ++i)
            if (clips[i] == clip) {
                pool->selectClip(i);
                break;
            }
    }
    return true;
}

}  // namespace QuilPanes
