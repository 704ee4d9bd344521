/*
 * Shows a clip's thumbnails or the storyboard's clips on a strip with ruler, play head and trim
 * handles, and turns pointer input into hover, seek and trim calls. generateThumbs sets the scale,
 * the edges and the ruler and requests the images; positions and times are converted with that
 * scale and border_. Observers of the transport and the clip move the play head, hover line and
 * edges. Mouse events feed hover tracking unless dragEdge_ names a handle, in which case they feed
 * a drag that ends in finishTrim. Painting and hit tests run with y upward, so pointer positions
 * pass through toStrip first.
 */
#include "QuilTimelineView.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <QMouseEvent>
#include <QPainter>

#include "QuilTimelineClip.h"
#include "QuilTimelinePaint.h"
#include "QuilTransportView.h"
#include "model/QuilClip.h"
#include "model/QuilMediaPool.h"
#include "model/QuilStoryboard.h"
#include "model/QuilTimeFormat.h"
#include "model/TransportObject.h"
#include "platform/ImageGenerator.h"
#include "platform/ImageOps.h"
#include "shell/QuilColors.h"

// Q_INIT_RESOURCE declares a global function and has to be expanded outside any namespace, which
// is why this helper stands before the namespace opens.
static void InitTimelineResources() { Q_INIT_RESOURCE(timeline); }

namespace QuilPanes {

using QuilModel::QuilClip;
using QuilPlatform::ImageGeneratorResult;
using QuilPlatform::MediaTime;
using QuilPlatform::ObservedChange;

namespace {
constexpr float kThumbHeight = 80;
// Thumbnails are turned one at a time.
std::mutex& RotationMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

QuilTimelineView::QuilTimelineView(std::shared_ptr<QuilModel::TransportObject> transport, QWidget* parent)
    : QWidget(parent), transport_(std::move(transport)) {
    InitTimelineResources();
    setObjectName("QuilTimelineView");
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QuilColors::quilTimelineBackgroundColor());
    setPalette(pal);
    images_.reserve(5);
    clips_.reserve(2);
    rulerThumb_ = QImage(":/timeline/Timeline_RulerThumb.png");
    positionCursor_ = QImage(":/timeline/Timeline_Cursor.png");
    // Half the play head's image plus 5 pixels stay free on each side, so the image is not cut off
    // at either end of the strip. An image 15 wide gives 8 + 5 = 13.
    border_ = std::ceil(float(rulerThumb_.width()) * 0.5f) + 5;
    leftEdge_ = rightEdge_ = border_;
    timePos_ = hoverPos_ = border_;
    pool_ = QuilModel::QuilMediaPool::mediaPool();
    if (transport_) observeTransport();
}

QuilTimelineView::~QuilTimelineView() {
    // The observers' callbacks capture this, so they go first. The storyboard items hold a plain
    // pointer to the view and are released while it is still whole.
    transportObserver_.removeAll();
    clipObserver_.removeAll();
    if (generator_ && request_) generator_->cancelAllImageGeneration();
    clips_.clear();
}

// ---- observation ----

void QuilTimelineView::observeTransport() {
    auto& o = transportObserver_;
    o.observe(transport_, "timeSec", [this](const ObservedChange&) { updateTimePosition(transport_->timeSec()); });
    o.observe(transport_, "hoverTimeSec", [this](const ObservedChange&) { updateHoverPosition(transport_->hoverTimeSec()); });
    o.observe(transport_, "playing", [this](const ObservedChange&) { onPlayingChanged(); });
    o.observe(transport_, "storyboardMode", [this](const ObservedChange&) { onStoryboardModeChanged(transport_->storyboardMode()); });
    o.observe(transport_, "playerItem", [this](const ObservedChange&) {
        if (storyBoardMode_) generateThumbs(false);
    });
    o.observe(transport_, "offline", [this](const ObservedChange&) { update(); });
    updateOnPlaybackStateChanged_ = false;
    // The present values are taken over once here, so the view does not have to wait for the first
    // change.
    storyBoardMode_ = transport_->storyboardMode();
    updateTimePosition(transport_->timeSec());
    updateHoverPosition(transport_->hoverTimeSec());
}

void QuilTimelineView::observeClip() {
    auto clip = clip_.lock();
    if (!clip) return;
    clipObserver_.observe(clip, "startTime", [this](const ObservedChange&) { clipStartTimeChanged(); });
    clipObserver_.observe(clip, "endTime", [this](const ObservedChange&) { clipEndTimeChanged(); });
    clipObserver_.observe(clip, "rotation", [this](const ObservedChange&) {
        if (!storyBoardMode_) generateThumbs(true);
    });
    clipObserver_.observe(clip, "analyzed", [](const ObservedChange&) {});
}

void QuilTimelineView::unobserveClip() { clipObserver_.removeAll(); }

// In storyboard mode just the observations move to the new clip and the strip stays. Otherwise the
// strip is laid out again, and the empty time sends the play head, or the hover line while
// hovering, back to the strip's start.
void QuilTimelineView::setClip(const std::shared_ptr<QuilClip>& clip) {
    if (clip_.lock() == clip) return;
    unobserveClip();
    clip_ = clip;
    observeClip();
    if (!storyBoardMode_) {
        generateThumbs(true);
        updateTimePosition(std::nullopt);
        updateHoverPosition(std::nullopt);
    }
}

void QuilTimelineView::clipStartTimeChanged() {
    // During a drag the edges follow the pointer, so changes of the clip's range are ignored here
    // and in clipEndTimeChanged. finishTrim clears the flag and calls both to settle the edges.
    if (mouseDrag_) return;
    if (auto clip = clip_.lock()) leftEdge_ = border_ + pixpersec_ * float(clip->startTimeSeconds());
    update();
}

void QuilTimelineView::clipEndTimeChanged() {
    if (mouseDrag_) return;
    if (auto clip = clip_.lock()) rightEdge_ = border_ + pixpersec_ * float(clip->endTimeSeconds());
    update();
}

void QuilTimelineView::onStoryboardModeChanged(bool storyboardMode) {
    if (storyboardMode == storyBoardMode_) return;
    storyBoardMode_ = storyboardMode;
    if (!storyboardMode) clips_.clear();
    generateThumbs(true);
}

// ---- layout ----

void QuilTimelineView::removeAsset() {
    if (generator_) generator_->cancelAllImageGeneration();
    generator_.reset();
    // Raising the number makes an image that still arrives from the cancelled request fail the
    // test in takeThumbnail.
    ++request_;
    requestedTimes_.clear();
    images_.clear();
    update();
}

double QuilTimelineView::clipStartSeconds() const {
    auto clip = clip_.lock();
    return clip ? clip->startTimeSeconds() : 0;
}

// Derives the layout in a fixed order: frame size, thumbnail count, duration, scale, edges, ruler.
// It then shows the item's stored row of pictures or starts a new request.
void QuilTimelineView::generateThumbs(bool) {
    if (storyBoardMode_) {
        generateStoryBoardThumbs();
        return;
    }
    auto clip = clip_.lock();
    auto item = clip ? clip->assetItem() : nullptr;
    if (!clip || !item) {
        removeAsset();
        timelineSize_ = QSizeF(stripWidth(), kThumbHeight);
        updateRuler();
        return;
    }
    // During a trim the edges are pointer positions on the present scale, so the strip is not laid
    // out again until editing ends.
    if (clip->editing()) return;
    ++layoutCount_;
    if (generator_) generator_->cancelAllImageGeneration();
    const uint64_t request = ++request_;
    slot_ = 0;
    images_.clear();

    // The displayed frame size: through the item's transform, then the pixel aspect.
    const QuilPlatform::Size size = item->frameSize();
    float w = float(size.width), h = float(size.height);
    const QuilPlatform::AffineTransform t = item->transform();
    if (!t.isIdentity()) {
        // The size goes through the linear part of the transform, and fabs drops the sign a turn
        // brings in. With a = d = 0, b = 1 and c = -1, a frame of 1920 x 1080 becomes 1080 x 1920.
        const float tw = std::round(std::fabs(float(size.width * t.a + size.height * t.c)));
        const float th = std::round(std::fabs(float(size.width * t.b + size.height * t.d)));
        w = tw;
        h = th;
    }
    w *= float(item->pixelAspectRatio());
    ar_ = h > 0 ? w / h : 1.7777778f;
    frameWidth_ = ar_ * kThumbHeight;
    const float tw = stripWidth();
    // Whole thumbnails that fit: a strip of 1000 with frames of 142.2 gives n = 7. The times below
    // are then 0, six inner steps and the end, eight in all, and the eighth picture is cut by the
    // strip's end.
    const int64_t n = frameWidth_ > 0 ? std::max<int64_t>(0, int64_t(tw / frameWidth_)) : 0;

    MediaTime D = item->timeRange().duration;
    if (auto asset = item->urlAsset()) {
        const MediaTime assetDuration = asset->duration();
        // The shorter of the two durations counts, so no picture is requested from beyond the
        // asset's end.
        if (assetDuration.isValid() && assetDuration < D) D = assetDuration;
    }
    durationSeconds_ = D.seconds();
    requestedTimes_.clear();
    requestedTimes_.push_back(MediaTime::zero());
    if (n >= 2)
        for (int64_t i = 1; i < n; ++i)
            requestedTimes_.push_back(MediaTime::makeWithSeconds(double(i) * durationSeconds_ / double(n), D.timescale));
    requestedTimes_.push_back(MediaTime::makeWithSeconds(durationSeconds_, D.timescale));

    timelineSize_ = QSizeF(tw, kThumbHeight);
    // The edges and the ruler read this scale, so it has to be set before them. 1000 pixels over
    // 50 s make 20 pixels per second, and a clip that starts at 5 s has its left edge 100 pixels
    // after the border.
    pixpersec_ = durationSeconds_ > 0 ? float(tw / durationSeconds_) : 0;
    leftEdge_ = border_ + pixpersec_ * float(clip->startTimeSeconds());
    rightEdge_ = border_ + pixpersec_ * float(clip->endTimeSeconds());
    clipSelected_ = true;
    updateRuler();

    const std::vector<QImage> cached = item->thumbNails();
    // A stored row is used when it has n + 1 pictures, eight for n = 7. takeThumbnail stores the
    // row after every picture, so one broken off half-way has another count and is fetched again.
    if (int64_t(cached.size()) == n + 1) {
        images_ = cached;
        update();
        return;
    }
    update();

    // The generator shows the track as it is meant to be seen; a clip turned against its
    // track gets the rest of the turn here.
    const int trackTurns = item->reader() ? int(item->reader()->rotationConstant()) : 0;
    // The second modulo brings negative differences into 0 to 3: a clip rotation of 0 against 1
    // turn of the track gives -1, and from it 3.
    turns_ = ((clip->rotation() - trackTurns) % 4 + 4) % 4;
    QuilPlatform::Size maximum{frameWidth_, kThumbHeight};
    // The picture is turned after it has been fetched, so for an odd number of turns the size
    // limit applies with width and height exchanged.
    if (turns_ % 2) std::swap(maximum.width, maximum.height);
    generator_ = item->thumbsImageGenerator(maximum);
    if (!generator_) return;
    if (turns_) generator_->setQuarterTurns(trackTurns);
    // The QPointer turns null when the widget is destroyed, so a late result finds no view to act
    // on. The captured number tells results of an earlier layout from current ones.
    QPointer<QuilTimelineView> self(this);
    generator_->generateImagesAsynchronously(
        requestedTimes_, [self, request](const MediaTime&, const QImage& image, const MediaTime&, ImageGeneratorResult result,
                                         const std::string& error) {
            if (result == ImageGeneratorResult::Cancelled) return;
            if (self) self->takeThumbnail(request, image, result == ImageGeneratorResult::Succeeded, error);
        });
}

void QuilTimelineView::takeThumbnail(uint64_t request, const QImage& image, bool succeeded, const std::string& error) {
    auto clip = clip_.lock();
    // Pictures of an earlier request, of a clip that is gone or for a strip that has since changed
    // to the storyboard are dropped. A failed picture is reported and takes no slot, so the next
    // one fills its place.
    if (request != request_ || !clip || storyBoardMode_) return;
    if (!succeeded || image.isNull()) {
        qWarning("Failed with error: %s", error.c_str());
        return;
    }
    QImage thumb = image;
    if (turns_) {
        std::lock_guard<std::mutex> lock(RotationMutex());
        thumb = QuilPlatform::RotateQuarterTurns(image, turns_, QuilPlatform::TurnSense::CounterClockwise);
    }
    if (slot_ < images_.size())
        images_[slot_] = thumb;
    else
        images_.push_back(thumb);
    if (auto item = clip->assetItem()) item->setThumbNails(images_);
    ++slot_;
    update();
}

void QuilTimelineView::generateStoryBoardThumbs() {
    if (generator_) generator_->cancelAllImageGeneration();
    // Clip thumbnails still on their way no longer match this number.
    ++request_;
    ++layoutCount_;
    auto storyboard = transport_ ? transport_->storyboard() : nullptr;
    if (!storyboard) storyboard = QuilModel::QuilStoryboard::storyboard();
    const float tw = stripWidth();
    const QuilPlatform::Size video = storyboard->videoSize();
    ar_ = video.height > 0 ? float(video.width / video.height) : 1.7777778f;
    frameWidth_ = ar_ * kThumbHeight;
    durationSeconds_ = storyboard->duration();
    timelineSize_ = QSizeF(tw, kThumbHeight);
    pixpersec_ = durationSeconds_ > 0 ? float(double(tw) / durationSeconds_) : 0.0f;  // no ticks for an empty storyboard
    updateRuler();
    // The old items are released before the new ones are made, and with them their pending image
    // requests are cancelled.
    clips_.clear();
    double offset = 0;
    for (const auto& c : storyboard->clips()) {
        auto item = QuilTimelineClip::createTimelineClip(c, this);
        item->setMediaPool(pool_.lock());
        item->timelineborderX = border_;
        item->pixpersec = pixpersec_;
        item->frameWidth = frameWidth_;
        item->ar = ar_;
        item->calculateClipRect(offset);
        clips_.push_back(item);
        item->generateImages();
        // The clips stand end to end by trimmed length. At 20 pixels per second a first clip of 4
        // s puts the second one 80 pixels after the border, wherever the two begin in their own
        // media.
        offset += c->endTimeSeconds() - c->startTimeSeconds();
    }
    update();
    // On the storyboard the edges enclose the whole strip, not a trimmed range.
    leftEdge_ = border_;
    rightEdge_ = border_ + pixpersec_ * float(durationSeconds_);
    images_.clear();
}

void QuilTimelineView::updateRuler() {
    const float h = frameWidth_ > 0 ? frameWidth_ / ar_ : kThumbHeight;
    // The pictures begin at y = 10, so with a height of 80 they end at 90 and the ruler starts at
    // 91, one pixel above them.
    ruler_.rulerRect = QRectF(border_, h + 11, timelineSize_.width(), 18);
    auto clip = clip_.lock();
    if (!clip && !storyBoardMode_) {
        ruler_.visible = false;
        return;
    }
    ruler_.visible = true;
    // The ruler wants 100 ns units per pixel: 20 pixels per second give 500000. A scale of zero is
    // passed on as zero, for which the ruler builds no divisions.
    ruler_.nanoPerPix = pixpersec_ > 0 && std::isfinite(pixpersec_) ? 10000000.0f / pixpersec_ : 0.0f;
    ruler_.offset = 0;
    ruler_.viewPort = float(timelineSize_.width());
    auto item = clip ? clip->assetItem() : nullptr;
    ruler_.dFrameRate = item ? item->frameRate() : 0;
    ruler_.isDropFrame = item ? item->isDropFrame() : false;
    ruler_.format = QuilModel::QuilTimeFormat::posFmtTypeByFramerate(ruler_.dFrameRate, ruler_.isDropFrame);
    ruler_.update();
}

// While hovering, the play head ignores the transport's time unless a seek or a resize has set
// updateTimePosOnSeek_, and the first valid position uses that flag up. In clip mode the time
// counts from the clip's start: at 20 pixels per second and a start of 5 s, t = 2 lies 140 pixels
// after the border.
void QuilTimelineView::updateTimePosition(std::optional<double> t) {
    if (!drawHover_ || updateTimePosOnSeek_) {
        if (t && durationSeconds_ != 0) {
            timePos_ = pixpersec_ * float(*t) + (storyBoardMode_ ? 0.0f : pixpersec_ * float(clipStartSeconds())) + border_;
            updateTimePosOnSeek_ = false;
        } else {
            timePos_ = border_;
        }
    }
    update();
}

// Counterpart of updateTimePosition for the hover line, which moves just while hovering is on.
void QuilTimelineView::updateHoverPosition(std::optional<double> t) {
    if (drawHover_) {
        if (t && durationSeconds_ != 0) {
            hoverPos_ = pixpersec_ * float(*t) + (storyBoardMode_ ? 0.0f : pixpersec_ * float(clipStartSeconds())) + border_;
            updateTimePosOnSeek_ = false;
        } else {
            hoverPos_ = border_;
        }
    }
    update();
}

void QuilTimelineView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (transportView_ && transportView_->parentWidget() == this) transportView_->setGeometry(0, 0, width(), transportView_->height());
    // The strip's scale for the new width first, then the play head and hover line on it.
    if (timelineSize_.width() != double(stripWidth())) generateThumbs(false);
    if (transport_) {
        updateTimePosOnSeek_ = true;  // the play head moves with the width also while hovering
        updateTimePosition(transport_->timeSec());
        updateHoverPosition(transport_->hoverTimeSec());
    }
}

// ---- drawing ----

void QuilTimelineView::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.fillRect(rect(), QuilColors::quilTimelineBackgroundColor());
    if (!transport_ || transport_->offline()) return;
    const QRect r = event->rect();
    // The painter's y axis is flipped below, so the exposed rectangle is mirrored to match. In a
    // widget 200 high, a rectangle at y = 20 with height 30 becomes one at y = 150.
    const QRectF dirty(r.x(), height() - r.y() - r.height(), r.width(), r.height());
    p.translate(0, height());
    p.scale(1, -1);
    // Later calls paint over earlier ones: the play head covers pictures and ruler, and the hover
    // line lies on top of all.
    drawClip(p, dirty);
    ruler_.drawRuler(p, dirty);
    drawPlayHead(p);
    drawHoverCursor(p, dirty);
}

void QuilTimelineView::drawClip(QPainter& p, const QRectF& dirty) {
    if (storyBoardMode_) {
        for (const auto& item : clips_) item->draw(p);
        // drawSelection reports whether it drew, so the loop ends at the first selected clip.
        for (const auto& item : clips_)
            if (item->drawSelection(p)) break;
        return;
    }
    const double h = frameWidth_ > 0 ? frameWidth_ / ar_ : 0;
    const double L = leftEdge_, W = rightEdge_ - leftEdge_;
    const QRectF T(L, 10, W, h);
    const double tw = timelineSize_.width();
    for (size_t k = 0; k < images_.size(); ++k) {
        const double x = border_ + double(k) * frameWidth_;
        // The last thumbnail is cut where the strip ends, and one that starts at or past the end
        // is skipped.
        const double w = x + frameWidth_ > border_ + tw ? border_ + tw - x : frameWidth_;
        if (w <= 0) continue;
        const QRectF thumb(x, 10, w, h);
        if (!thumb.intersects(T)) {
            if (dirty.intersects(thumb)) DrawThumbPart(p, images_[k], frameWidth_, h, 0, w, x, 10, 0.5);
            continue;
        }
        const QRectF I = thumb.intersected(T);
        // A thumbnail on the edge of the range splits into a dimmed part a, a full part b and a
        // dimmed part c. One of 142 pixels at x = 100 with a range from 150 to 200 gives 50, 50
        // and 42.
        const double a = x < I.x() ? L - x : 0;
        const double r = w - a;
        const double b = r <= I.width() ? r : I.width();
        const double c = r - b;
        if (a > 0) DrawThumbPart(p, images_[k], frameWidth_, h, 0, a, x, 10, 0.5);
        if (b != 0) DrawThumbPart(p, images_[k], frameWidth_, h, a, b, x + a, 10, 1.0);
        if (c != 0) DrawThumbPart(p, images_[k], frameWidth_, h, a + b, c, x + a + b, 10, 0.5);
    }
    p.setBrush(Qt::NoBrush);
    if (clipSelected_) {
        p.setPen(QPen(QColor(Qt::green), 2));
        p.drawRect(T);
    }
    if (clip_.lock()) {
        drawHandle(p, 0, drawLeftEdgeHit_);
        drawHandle(p, 1, drawRightEdgeHit_);
    }
}

void QuilTimelineView::drawHandle(QPainter& p, int edge, bool hit) {
    // The grip covers the pixels the pointer takes it at (getEdge), with a tab at each end that
    // points into the trimmed range; it lights up while on the pointer or dragged.
    const QRectF r = getEdge(edge);
    const double h = r.height();
    // Whole inside the strip at its ends.
    const double x = std::clamp(std::ceil(r.left()), double(border_), double(border_ + stripWidth() - r.width()));
    const QColor colour = hit ? QColor(Qt::white) : QColor(0xd8, 0xd8, 0xd8);
    const QColor outline(0x18, 0x18, 0x18);  // sets it off light pictures too
    const double tab = 5, inward = edge == 0 ? x + r.width() : x - tab;
    // The outline goes first and is slightly larger, so a dark rim stays visible around the grip
    // and its tabs.
    p.fillRect(QRectF(x - 1, r.top(), r.width() + 2, h), outline);
    p.fillRect(QRectF(inward - 1, r.top(), tab + 2, 4), outline);
    p.fillRect(QRectF(inward - 1, r.top() + h - 4, tab + 2, 4), outline);
    p.fillRect(QRectF(x, r.top(), r.width(), h), colour);
    p.fillRect(QRectF(inward, r.top(), tab, 3), colour);
    p.fillRect(QRectF(inward, r.top() + h - 3, tab, 3), colour);
}

void QuilTimelineView::drawPlayHead(QPainter& p) {
    const double rt = ruler_.rulerRect.y() + ruler_.rulerRect.height();
    if (!positionCursor_.isNull() && rt > 10) {
        const double x = std::round(timePos_ - positionCursor_.width() * 0.5);
        // The cursor image is repeated upward from the pictures' lower edge until the ruler's top
        // is covered; the thumb then sits on top of it.
        for (double y = 10; y < rt; y += positionCursor_.height()) DrawImageAt(p, positionCursor_, x, y);
    }
    if (!rulerThumb_.isNull()) DrawImageAt(p, rulerThumb_, std::round(timePos_ - rulerThumb_.width() * 0.5), rt);
}

void QuilTimelineView::drawHoverCursor(QPainter& p, const QRectF& dirty) {
    if (!drawHover_) return;
    const double x = std::round(hoverPos_);
    if (!dirty.contains(QPointF(x, 8))) return;
    const double h = frameWidth_ > 0 ? frameWidth_ / ar_ : kThumbHeight;
    p.setPen(QPen(QColor(Qt::white), 1));
    p.drawLine(QPointF(x + 0.5, 8), QPointF(x + 0.5, std::floor(h + 12)));
}

// ---- pointer input ----

QRectF QuilTimelineView::getEdge(int edge) const {
    const double e = edge == 0 ? leftEdge_ : rightEdge_;
    const double h = frameWidth_ > 0 ? frameWidth_ / ar_ : kThumbHeight;
    // Five pixels wide, from 2 left of the edge to 3 right of it.
    return QRectF(e - 2, 10, 5, h);
}

// The area that takes a press is kGrabWidth wide and centred on the edge. Near an end of the strip
// it shifts inward instead of being cut, so an edge at the very start keeps its full area. The
// inner max keeps the clamp's bounds in order on a strip narrower than the area.
QRectF QuilTimelineView::grabArea(int edge) const {
    const QRectF r = getEdge(edge);
    const double e = edge == 0 ? leftEdge_ : rightEdge_;
    const double x = std::clamp(e - kGrabWidth / 2, double(border_), std::max(double(border_), border_ + stripWidth() - kGrabWidth));
    return QRectF(x, r.top(), kGrabWidth, r.height());
}

// Returns 0 for the left handle, 1 for the right and -1 for neither. Where both areas overlap the
// nearer edge wins and a tie goes to the left: with edges at 100 and 104, x = 102 gives 0 and x =
// 103 gives 1.
int QuilTimelineView::hitTestClip(const QPointF& p) const {
    auto in = [&](const QRectF& r) { return p.x() >= r.left() && p.x() < r.right() && p.y() >= r.top() && p.y() < r.bottom(); };
    const bool left = in(grabArea(0)), right = in(grabArea(1));
    if (left && right) return std::abs(p.x() - leftEdge_) <= std::abs(p.x() - rightEdge_) ? 0 : 1;
    if (left) return 0;
    if (right) return 1;
    return -1;
}

// The kind tells which way the edge can still go: a left edge at the strip's start can move right
// alone, a right edge at its end left alone.
QuilTimelineView::CursorKind QuilTimelineView::getCursor() const {
    if (drawLeftEdgeHit_) return leftEdge_ > border_ ? CursorKind::ResizeLeftRight : CursorKind::ResizeRight;
    if (drawRightEdgeHit_) return rightEdge_ >= border_ + stripWidth() ? CursorKind::ResizeLeft : CursorKind::ResizeLeftRight;
    return inClipTracking_ ? CursorKind::Arrow : CursorKind::None;
}

void QuilTimelineView::applyCursor() {
    switch (getCursor()) {
        case CursorKind::None: break;
        case CursorKind::Arrow: setCursor(Qt::ArrowCursor); break;
        default: setCursor(Qt::SizeHorCursor); break;
    }
}

int QuilTimelineView::transportBarHeight() const { return transportView_ ? transportView_->height() : 0; }

// In widget coordinates with y downward, unlike the handle rectangles: the strip's width without
// the borders, from under the transport bar to the bottom.
QRect QuilTimelineView::trackingRect() const {
    const int top = transportBarHeight();
    return QRect(int(border_), top, int(stripWidth()), height() - top);
}

// Reverses the mapping of updateHoverPosition, with p as the scale in pixels per second. With a
// border of 13, a scale of 20 and a start of 5 s, x = 153 gives (153 - 13 - 100) / 20 = 2 s. Left
// of the clip's start the result is negative.
double QuilTimelineView::hoverTime(double x, double p) const {
    const double s = storyBoardMode_ ? 0 : clipStartSeconds();
    return (x - border_ - s * pixpersec_) / p;
}

void QuilTimelineView::sendHoverTime(double seconds) {
    if (transport_) transport_->setHoverTime(seconds);
}

void QuilTimelineView::sendSeek(const MediaTime& time) {
    if (transport_) transport_->seekTo(time);
}

// The strip is just part of the widget, so entering and leaving it are worked out from the
// pointer's position and the state before.
void QuilTimelineView::updateTracking(const QPointF& widgetPoint) {
    lastPointer_ = widgetPoint;
    const bool inside = trackingRect().contains(widgetPoint.toPoint());
    if (inside && !inClipTracking_)
        mouseEntered(toStrip(widgetPoint));
    else if (!inside && inClipTracking_)
        mouseExited();
}

void QuilTimelineView::onPlayingChanged() {
    // The flag blocks a second run should one of the transport calls below announce another change
    // of playing.
    if (updateOnPlaybackStateChanged_ || !transport_) return;
    updateOnPlaybackStateChanged_ = true;
    const bool playing = transport_->playing();
    const bool overStrip = trackingRect().contains(lastPointer_.toPoint());
    if (inClipTracking_ && overStrip) {
        // Playing ends the hover and stopping resumes it at the pointer's last position, provided
        // the pointer is still over the strip.
        drawHover_ = !playing;
        std::optional<double> t;
        if (!playing && pixpersec_ != 0) t = hoverTime(lastPointer_.x(), pixpersec_);
        transport_->setHoverMode(drawHover_);
        if (t) sendHoverTime(*t);
    } else {
        transport_->setHoverMode(false);
    }
    updateOnPlaybackStateChanged_ = false;
    update();
}

void QuilTimelineView::mouseEntered(const QPointF& p) {
    inClipTracking_ = true;
    if (transport_) {
        transport_->setHoverMode(true);
        // The mode is read back from the transport, so the hover line follows what the transport
        // reports rather than what was asked for.
        drawHover_ = transport_->hoverMode();
    }
    if (!mouseDrag_) {
        const int hit = hitTestClip(p);
        drawLeftEdgeHit_ = hit == 0;
        drawRightEdgeHit_ = hit == 1;
    }
    update();
}

void QuilTimelineView::mouseExited() {
    inClipTracking_ = false;
    drawHover_ = false;
    if (transport_) transport_->setHoverMode(false);
    // A handle that is being dragged stays lit when the pointer leaves the strip.
    if (!mouseDrag_) drawLeftEdgeHit_ = drawRightEdgeHit_ = false;
    update();
}

void QuilTimelineView::mouseMoved(const QPointF& p) {
    const int hit = hitTestClip(p);
    drawLeftEdgeHit_ = hit == 0;
    drawRightEdgeHit_ = hit == 1;
    applyCursor();
    update();
    if (drawHover_ && durationSeconds_ != 0) sendHoverTime(hoverTime(p.x(), double(stripWidth() / float(durationSeconds_))));
}

void QuilTimelineView::mouseDragged(const QPointF& p) {
    // From here until release, changes of the clip's range leave the edges alone and mouseUp ends
    // the drag instead of seeking.
    mouseDrag_ = true;
    if (drawHover_ && durationSeconds_ != 0 && pixpersec_ != 0)
        sendHoverTime((p.x() - border_ - clipStartSeconds() * pixpersec_) / pixpersec_);
}

void QuilTimelineView::mouseUp(const QPointF& p) {
    if (mouseDrag_) {
        mouseDrag_ = false;
        drawLeftEdgeHit_ = drawRightEdgeHit_ = false;
        update();
        return;
    }
    if (storyBoardMode_) {
        if (pixpersec_ == 0 || !std::isfinite(pixpersec_)) return;
        const double t = (p.x() - border_) / pixpersec_;
        // A click usually comes while hovering, when updateTimePosition would ignore the new time,
        // so the flag is set before the seek.
        updateTimePosOnSeek_ = true;
        auto storyboard = transport_ ? transport_->storyboard() : nullptr;
        const int32_t scale = storyboard ? int32_t(storyboard->frameRate()) : 30;
        sendSeek(MediaTime::makeWithSeconds(t, scale > 0 ? scale : 30));
        // The loop runs over a copy, which keeps the items alive should the selection made by
        // hit() lead to clips_ being rebuilt.
        for (const auto& item : std::vector<std::shared_ptr<QuilTimelineClip>>(clips_))
            if (item->hit(p)) break;
        return;
    }
    auto clip = clip_.lock();
    if (!clip || durationSeconds_ == 0) return;
    // The time counts from the clip's start, and snapPlayhead turns it into the time that is
    // sought.
    const double t = hoverTime(p.x(), double(stripWidth() / float(durationSeconds_)));
    const MediaTime time = clip->snapPlayhead(t);
    updateTimePosOnSeek_ = true;
    sendSeek(time);
}

void QuilTimelineView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    updateTracking(event->position());
    if (!inClipTracking_) return;
    clipSelected_ = true;
    // No handle drags on the storyboard strip: its handles are neither drawn nor the clip's.
    const int hit = storyBoardMode_ ? -1 : hitTestClip(toStrip(event->position()));
    auto clip = clip_.lock();
    if (hit < 0 || !clip) {
        update();
        return;
    }
    updateTimePosOnSeek_ = true;
    // Set before the first drag step, because generateThumbs leaves the strip as it is while the
    // clip is being edited. finishTrim clears it again.
    clip->setEditing(true);
    // The edge keeps its distance to the pointer: a press beside it moves nothing.
    grabOffset_ = event->position().x() - (hit == 0 ? leftEdge_ : rightEdge_);
    beginHandleDrag(hit);
}

void QuilTimelineView::mouseMoveEvent(QMouseEvent* event) {
    // A drag takes over the moves, also those outside the strip, so neither the hover state nor
    // the lit handle is worked out anew meanwhile.
    if (dragEdge_ >= 0) {
        lastPointer_ = event->position();
        handleDragStep(event->position(), false);
        return;
    }
    updateTracking(event->position());
    if (inClipTracking_) mouseMoved(toStrip(event->position()));
}

void QuilTimelineView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    if (dragEdge_ >= 0) {
        lastPointer_ = event->position();
        handleDragStep(event->position(), true);
        return;
    }
    updateTracking(event->position());
    if (inClipTracking_) mouseUp(toStrip(event->position()));
}

void QuilTimelineView::leaveEvent(QEvent* event) {
    // Leaving the widget during a drag does not end the tracking; the drag goes on until the
    // button is released.
    if (dragEdge_ < 0 && inClipTracking_) mouseExited();
    QWidget::leaveEvent(event);
}

void QuilTimelineView::beginHandleDrag(int edge) {
    dragEdge_ = edge;
    drawLeftEdgeHit_ = edge == 0;
    drawRightEdgeHit_ = edge == 1;
    update();
}

// Moves the grabbed edge to the pointer, shows its time code and lets the handles change roles
// when they cross. The release runs through the same steps once more before finishTrim applies the
// range.
void QuilTimelineView::handleDragStep(const QPointF& widgetPoint, bool release) {
    const QPointF pointer = toStrip(widgetPoint);
    const bool inside = trackingRect().contains(widgetPoint.toPoint());
    // Where the grabbed edge goes: the pointer less the offset of the press, on the strip.
    const QPointF p(std::clamp(pointer.x() - grabOffset_, double(border_), double(border_ + stripWidth())), pointer.y());
    float& edge = dragEdge_ == 0 ? leftEdge_ : rightEdge_;
    // With the pointer outside the tracking rectangle, above or below it as well, the edge goes to
    // its own end of the strip.
    const float stripEnd = dragEdge_ == 0 ? border_ : border_ + stripWidth();
    if (release) {
        // After at least one move mouseUp just ends the drag. A press and release without a move
        // counts as a click and seeks to the edge's position.
        if (inside) mouseUp(p);
        edge = inside ? float(p.x()) : stripEnd;
    } else {
        mouseDragged(p);
        edge = inside ? float(p.x()) : stripEnd;
    }
    applyCursor();
    update();
    showEdgeTimeCode(dragEdge_);
    if (leftEdge_ > rightEdge_) {
        // The handles crossed: the press goes on moving the other end.
        std::swap(leftEdge_, rightEdge_);
        if (!release) beginHandleDrag(1 - dragEdge_);
    }
    if (release) finishTrim();
}

void QuilTimelineView::showEdgeTimeCode(int edge) {
    auto clip = clip_.lock();
    auto item = clip ? clip->assetItem() : nullptr;
    if (!transportView_ || !item || pixpersec_ == 0) return;
    // Reverses the edge layout: 100 pixels after the border at 20 pixels per second are 5 s of the
    // media, not counted from the clip's start.
    const double seconds = ((edge == 0 ? leftEdge_ : rightEdge_) - border_) / pixpersec_;
    // The frame the trim will start or end at.
    const QString text = QString::fromStdString(QuilModel::TransportObject::clipFrameToHMSF(*clip, clip->trimFrameAtSeconds(seconds), 0));
    if (edge == 0)
        transportView_->setClipPosStart(text);
    else
        transportView_->setClipPosEnd(text);
}

bool QuilTimelineView::WholeMillisecondsDiffer(double oldSeconds, double newSeconds) {
    // Both times are cut to 100 ns units and then to milliseconds, so differences inside one
    // millisecond do not count. 1.2341 and 1.2349 s both give 1234, while 1.2349 and 1.2351 s
    // differ.
    return int64_t(std::floor(oldSeconds * 10000000.0)) / 10000 != int64_t(std::floor(newSeconds * 10000000.0)) / 10000;
}

// Ends the drag and turns the edges into a new clip range, setting just the ends that changed by
// the millisecond test.
void QuilTimelineView::finishTrim() {
    dragEdge_ = -1;
    drawLeftEdgeHit_ = drawRightEdgeHit_ = false;
    mouseDrag_ = false;
    update();
    auto clip = clip_.lock();
    if (!clip) return;
    float newStart = pixpersec_ != 0 ? (leftEdge_ - border_) / pixpersec_ : 0;
    float newEnd = pixpersec_ != 0 ? (rightEdge_ - border_) / pixpersec_ : 0;
    // Editing ends before the new times are set, so a layout they may cause is not turned away by
    // generateThumbs.
    clip->setEditing(false);
    // The applied range keeps at least one frame.
    int64_t s = clip->secondsToFrames(newStart), e = clip->secondsToFrames(newEnd);
    // An empty range grows at its end, or at its start when no frame is left: of 100 frames, s = e
    // = 40 becomes 40 to 41 and s = e = 100 becomes 99 to 100.
    if (e <= s) {
        const int64_t frames = clip->getFrameCount(false);
        if (s + 1 <= frames)
            e = s + 1;
        else
            s = std::max<int64_t>(0, e - 1);
        // The seconds are replaced just where their frame no longer fits, so an end that was not
        // adjusted keeps its exact position.
        if (clip->secondsToFrames(newStart) != s) newStart = float(clip->frameToSeconds(s));
        if (clip->secondsToFrames(newEnd) != e) newEnd = float(clip->frameToSeconds(e));
    }
    // Both comparisons are made against the old range, before either end is set.
    const bool setStart = WholeMillisecondsDiffer(clip->startTimeSeconds(), newStart);
    const bool setEnd = WholeMillisecondsDiffer(clip->endTimeSeconds(), newEnd);
    auto applyStart = [&] {
        if (!setStart) return;
        updateTimePosOnSeek_ = true;
        clip->setStartTime(clip->secondsToTime(newStart));
    };
    auto applyEnd = [&] {
        if (setEnd) clip->setEndTime(clip->secondsToTime(newEnd));
    };
    // Keep start < end at every step.
    if (setStart && clip->endTimeSeconds() <= double(newStart)) {
        applyEnd();
        applyStart();
    } else {
        applyStart();
        applyEnd();
    }
    // Set once more because a time update caused by the changes above may have used the flag up.
    updateTimePosOnSeek_ = true;
    // mouseDrag_ is cleared by now, so both calls take effect and put the edges where the clip's
    // stored times lie, also when neither end was set.
    clipStartTimeChanged();
    clipEndTimeChanged();
}

}  // namespace QuilPanes
