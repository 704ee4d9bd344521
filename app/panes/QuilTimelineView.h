// The timeline strip below the preview. For the selected clip it shows the clip's whole media
// as a row of thumbnails, bright inside the trimmed range and dimmed outside, a green frame
// around the trimmed range, the trim handles while the pointer is on them, a time ruler, the
// play head and a hover line. In storyboard mode it shows every storyboard clip one after
// another instead. Pointing at the strip previews that time, a click seeks, and dragging a
// handle trims the clip when the button is released.
//
// Geometry is kept with y growing upward from the view's bottom edge (thumbnails at y = 10,
// the ruler at h + 11); painting runs through a flipped transform and pointer positions are
// flipped the same way. Main thread only; thumbnails come as cancellable jobs whose results
// are taken only while they answer the current request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include "QuilTimelineRuler.h"
#include "QuilTransportView.h"
#include "shell/KeyObserver.h"

namespace QuilModel {
class QuilClip;
class QuilMediaPool;
class QuilStoryboard;
class TransportObject;
}  // namespace QuilModel
namespace QuilPlatform {
class ImageGenerator;
struct MediaTime;
}  // namespace QuilPlatform

namespace QuilPanes {

class QuilTimelineClip;


class QuilTimelineView : public QWidget {
    Q_OBJECT
public:
    enum class CursorKind { None, Arrow, ResizeLeftRight, ResizeLeft, ResizeRight };

    explicit QuilTimelineView(std::shared_ptr<QuilModel::TransportObject> transport, QWidget* parent = nullptr);
    ~QuilTimelineView() override;

    std::shared_ptr<QuilModel::QuilClip> clip() const { return clip_.lock(); }
    void setClip(const std::shared_ptr<QuilModel::QuilClip>& clip);
    TransportView* transportView() const { return transportView_; }
    void setTransportView(TransportView* view) { transportView_ = view; }
    void setMediaPool(std::shared_ptr<QuilModel::QuilMediaPool> pool) { pool_ = std::move(pool); }
    const std::shared_ptr<QuilModel::TransportObject>& transport() const { return transport_; }

    float frameWidth() const { return frameWidth_; }
    float ar() const { return ar_; }
    double durationSeconds() const { return durationSeconds_; }
    QSizeF timelineSize() const { return timelineSize_; }
    float pixpersec() const { return pixpersec_; }
    float timelineborderX() const { return border_; }
    float leftEdgeOfClip() const { return leftEdge_; }
    float rightEdgeOfClip() const { return rightEdge_; }
    float timePos() const { return timePos_; }
    float hoverPos() const { return hoverPos_; }
    bool drawHover() const { return drawHover_; }
    bool inClipTracking() const { return inClipTracking_; }
    bool mouseDrag() const { return mouseDrag_; }
    bool drawLeftEdgeHit() const { return drawLeftEdgeHit_; }
    bool drawRightEdgeHit() const { return drawRightEdgeHit_; }
    bool clipSelected() const { return clipSelected_; }
    bool storyBoardMode() const { return storyBoardMode_; }
    const QuilTimelineRuler& ruler() const { return ruler_; }
    const std::vector<QImage>& images() const { return images_; }
    const std::vector<std::shared_ptr<QuilTimelineClip>>& clips() const { return clips_; }
    const QImage& rulerThumb() const { return rulerThumb_; }
    // The times of the current single-clip request and how many layouts ran.
    const std::vector<QuilPlatform::MediaTime>& requestedTimes() const { return requestedTimes_; }
    uint64_t currentRequest() const { return request_; }
    int layoutCount() const { return layoutCount_; }

    // Lays out the strip (the single clip or the storyboard) for the current width.
    void generateThumbs(bool force);
    void removeAsset();
    void updateRuler();
    void updateTimePosition(std::optional<double> seconds);
    void updateHoverPosition(std::optional<double> seconds);
    void onStoryboardModeChanged(bool storyboardMode);
    // A thumbnail of `request` (main queue); ignored unless it answers the current request.
    void takeThumbnail(uint64_t request, const QImage& image, bool succeeded, const std::string& error);

    // Handle rectangle of an edge (0 left, 1 right), y upward: the drawn grip.
    QRectF getEdge(int edge) const;
    // Where a press takes the handle: kGrabWidth px around its edge, kept inside the strip.
    QRectF grabArea(int edge) const;
    static constexpr double kGrabWidth = 10;
    // 0 on the left handle's grab area, 1 on the right one's (the nearer edge where they
    // overlap), else -1 (y upward).
    int hitTestClip(const QPointF& point) const;
    CursorKind getCursor() const;
    // The pointer's tracking rectangle in widget coordinates.
    QRect trackingRect() const;
    // A point in widget coordinates as the strip's (y upward), and back.
    QPointF toStrip(const QPointF& widgetPoint) const { return QPointF(widgetPoint.x(), height() - widgetPoint.y()); }
    QPointF toWidget(const QPointF& stripPoint) const { return QPointF(stripPoint.x(), height() - stripPoint.y()); }

    // Whether two times lie in different whole milliseconds (as the trim decides).
    static bool WholeMillisecondsDiffer(double oldSeconds, double newSeconds);
    // Height of the transport view over the strip's top, outside the tracking rectangle.
    int transportBarHeight() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // Where hover times and seeks go (the transport); tests watch them here.
    virtual void sendHoverTime(double seconds);
    virtual void sendSeek(const QuilPlatform::MediaTime& time);

private:
    void observeTransport();
    void observeClip();
    void unobserveClip();
    void generateStoryBoardThumbs();
    void clipStartTimeChanged();
    void clipEndTimeChanged();
    void onPlayingChanged();
    float stripWidth() const { return float(width()) - 2 * border_; }
    double clipStartSeconds() const;
    double hoverTime(double x, double pointsPerSecond) const;
    void drawClip(QPainter& p, const QRectF& dirty);
    void drawHandle(QPainter& p, int edge, bool hit);
    void drawPlayHead(QPainter& p);
    void drawHoverCursor(QPainter& p, const QRectF& dirty);
    void applyCursor();
    // Pointer input in strip coordinates.
    void mouseEntered(const QPointF& p);
    void mouseExited();
    void mouseMoved(const QPointF& p);
    void mouseDragged(const QPointF& p);
    void mouseUp(const QPointF& p);
    void updateTracking(const QPointF& widgetPoint);
    void beginHandleDrag(int edge);
    void handleDragStep(const QPointF& widgetPoint, bool release);
    void showEdgeTimeCode(int edge);
    void finishTrim();

    std::shared_ptr<QuilModel::TransportObject> transport_;
    std::weak_ptr<QuilModel::QuilMediaPool> pool_;
    std::weak_ptr<QuilModel::QuilClip> clip_;
    QPointer<TransportView> transportView_;
    QuilShell::KeyObserver transportObserver_;
    QuilShell::KeyObserver clipObserver_;

    float frameWidth_ = 0;
    float ar_ = 1.7777778f;
    double durationSeconds_ = 0;
    QSizeF timelineSize_;
    float pixpersec_ = 0;
    float border_ = 0;
    std::vector<QImage> images_;
    std::vector<std::shared_ptr<QuilTimelineClip>> clips_;
    std::shared_ptr<QuilPlatform::ImageGenerator> generator_;
    std::vector<QuilPlatform::MediaTime> requestedTimes_;
    uint64_t request_ = 0;
    size_t slot_ = 0;
    int turns_ = 0;  // counter-clockwise quarter turns still to apply to each thumbnail
    int layoutCount_ = 0;
    QuilTimelineRuler ruler_;
    QImage rulerThumb_, positionCursor_;

    float timePos_ = 0, hoverPos_ = 0;
    float leftEdge_ = 0, rightEdge_ = 0;
    bool storyBoardMode_ = false;
    bool clipSelected_ = false;
    bool updateTimePosOnSeek_ = false;
    bool updateOnPlaybackStateChanged_ = false;
    bool drawHover_ = false;
    bool inClipTracking_ = false;
    bool mouseDrag_ = false;
    bool drawLeftEdgeHit_ = false;
    bool drawRightEdgeHit_ = false;
    int dragEdge_ = -1;  // the handle a press is dragging, -1 for none
    double grabOffset_ = 0;  // pointer x minus the dragged edge at the press
    QPointF lastPointer_;  // the last pointer position seen, in widget coordinates
};

}  // namespace QuilPanes
