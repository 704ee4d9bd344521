/*
 * Turns a player's current item into flat records and paints them as lanes along a time axis. A
 * new player or a change of its current item leads through updatePlayerCurrentItem to
 * synchronizeToComposition, which rebuilds the track and stage records, takes the duration and has
 * layoutAxis work out the pixels per second. paintEvent then works from those records and that
 * scale, without going back to the composition. The periodic time observer moves the play head and
 * asks for a repaint, leaving the records alone. Whether a record list is set, not whether it has
 * entries, decides if its lane appears.
 */
#include "QuilCompositionDebugView.h"

#include <algorithm>
#include <cmath>

#include <QFileInfo>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

namespace QuilShell {

using namespace QuilPlatform;

namespace {
// kTimeOrigin has to stay kInset + kLeft (4 + 70 = 74): track segments start at the sum, stages
// and the play head at kTimeOrigin, and the two would drift apart otherwise.
constexpr double kInset = 4, kLeft = 70, kRightMargin = 105, kBanner = 20, kGap = 4, kMaxRow = 36, kTimeOrigin = 74;

QString MediaTypeSuffix(MediaType type) {
    switch (type) {
        case MediaType::Video: return "(v)";
        case MediaType::Audio: return "(a)";
        case MediaType::TimeCode: return "('tmcd')";
    }
    return "('?')";
}

QColor Rgb(double r, double g, double b, double a = 1) { return QColor::fromRgbF(float(r), float(g), float(b), float(a)); }
}  // namespace

// The ramp found may begin after `t`; it just has to end later. A ramp that ends exactly at `t` is
// passed over, which lets a caller step through the ramps by asking again with the end of the last
// one. Null output pointers are skipped, and on false the outputs keep their old values.
bool QuilLayerInstruction::getOpacityRampForTime(MediaTime t, float* startOpacity, float* endOpacity, MediaTimeRange* range) const {
    for (const auto& ramp : ramps) {
        if (!(ramp.timeRange.end().seconds() > t.seconds())) continue;
        if (startOpacity) *startOpacity = ramp.startOpacity;
        if (endOpacity) *endOpacity = ramp.endOpacity;
        if (range) *range = ramp.timeRange;
        return true;
    }
    return false;
}

// Gives one id per layer in layer order, repeats included. Without layers the result is an empty
// list, not an empty optional.
std::optional<std::vector<int32_t>> QuilLayeredCompositionInstruction::requiredSourceTrackIDs() const {
    std::vector<int32_t> ids;
    for (const auto& layer : layers_) ids.push_back(layer.trackID);
    return ids;
}

// ---- the view ----

QuilCompositionDebugView::QuilCompositionDebugView(QWidget* parent) : QWidget(parent), duration_(MediaTime::make(1, 1)) {
    // paintEvent fills the whole rectangle first, so Qt need not erase the background beforehand.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(400, 200);
}

QuilCompositionDebugView::~QuilCompositionDebugView() {
    if (player_ && timeToken_) player_->removeTimeObserver(timeToken_);
    // The handlers capture `this`, so they are taken off before the members go.
    observer_.removeAll();
}

void QuilCompositionDebugView::setPlayer(const PlayerRef& player) {
    if (player_) {
        // The token belongs to the old player, so it is handed back before player_ is replaced.
        // Zero stands for no observer.
        if (timeToken_) player_->removeTimeObserver(timeToken_);
        timeToken_ = 0;
        observer_.removeAll();
    }
    player_ = player;
    if (player_) {
        observer_.observe(player_, "currentItem", [this](const auto&) { updatePlayerCurrentItem(); });
        // The callback lives in the player, so it holds a guarded pointer and does nothing once
        // the view is gone.
        QPointer<QuilCompositionDebugView> self(this);
        timeToken_ = player_->addPeriodicTimeObserver(0.05, [self](MediaTime t) {
            if (self) self->setPlayHeadTime(t);
        });
        // Places the play head at once instead of waiting for the first periodic call, which
        // matters for a paused player.
        setPlayHeadTime(player_->currentTime());
    }
    // Runs for a null player too, which clears both lanes.
    updatePlayerCurrentItem();
}

void QuilCompositionDebugView::updatePlayerCurrentItem() {
    tracks_.reset();
    stages_.reset();
    const PlayerItemRef item = player_ ? player_->currentItem() : nullptr;
    synchronizeToComposition(item ? item->composition() : nullptr, item ? item->videoComposition() : nullptr);
}

void QuilCompositionDebugView::synchronizeToComposition(const std::shared_ptr<const Composition>& composition,
                                                        const std::shared_ptr<const VideoComposition>& videoComposition) {
    tracks_.reset();
    stages_.reset();
    // One second is the floor for the axis. It keeps layoutAxis from dividing by zero when there
    // is no composition or its duration is zero or not numeric; a composition of 0.4 s is also
    // drawn on a one-second axis.
    duration_ = MediaTime::make(1, 1);
    if (composition) {
        std::vector<std::vector<QuilCompositionTrackSegmentInfo>> tracks;
        for (const auto& track : composition->tracks()) {
            std::vector<QuilCompositionTrackSegmentInfo> segments;
            for (const auto& segment : track->segments()) {
                QuilCompositionTrackSegmentInfo info;
                // A segment without an asset is a gap in the track. It has no file to name, so its
                // description stays empty and paintEvent writes "empty" instead.
                info.empty = !segment.asset;
                info.timeRange = info.empty ? segment.targetRange : segment.sourceRange;
                info.mediaType = track->mediaType();
                if (!info.empty) {
                    const QString file = QFileInfo(QString::fromStdString(segment.asset->path())).fileName();
                    // Video from 1.5 s to 4 s of clip.mov reads: 1.500 - 4.000: "clip.mov" (v).
                    info.description = QString::asprintf("%1.3f - %1.3f: \"", info.timeRange.start.seconds(), info.timeRange.end().seconds()) +
                                       file + "\" " + MediaTypeSuffix(info.mediaType);
                }
                segments.push_back(std::move(info));
            }
            tracks.push_back(std::move(segments));
        }
        tracks_ = std::move(tracks);
        const MediaTime d = composition->duration();
        if (d.isNumeric() && d.seconds() > duration_.seconds()) duration_ = d;
    }
    if (videoComposition) {
        std::vector<QuilVideoCompositionStageInfo> stages;
        for (const auto& instruction : videoComposition->instructions) {
            if (!instruction) continue;
            QuilVideoCompositionStageInfo stage;
            stage.timeRange = instruction->timeRange();
            if (auto layered = std::dynamic_pointer_cast<const QuilLayeredCompositionInstruction>(instruction)) {
                std::map<QString, std::vector<QPointF>> ramps;
                for (const auto& layer : layered->layerInstructions()) {
                    const QString name = QString::asprintf("%d", layer.trackID);
                    stage.layerNames << name;
                    std::vector<QPointF> points;
                    MediaTime time = MediaTime::zero();
                    float start = 1, end = 1;
                    MediaTimeRange range;
                    // Walks the ramps by restarting the search at the end of the one just found.
                    // The search wants an end strictly later than the time given, so the time
                    // grows on each turn and the loop ends after the last ramp. A single ramp from
                    // 2 s to 3 s fading 1 to 0 gives the points (2, 1) and (3, 0); the next
                    // search, at 3 s, finds nothing.
                    while (layer.getOpacityRampForTime(time, &start, &end, &range)) {
                        if (time.seconds() == 0 && range.start.seconds() > 0) points.emplace_back(range.start.seconds(), start);
                        points.emplace_back(range.end().seconds(), end);
                        time = range.end();
                    }
                    ramps[name] = std::move(points);
                }
                if (stage.layerNames.size() >= 2) stage.opacityRamps = std::move(ramps);
            }
            // Any other instruction (the application's own) is a stage without layers.
            stages.push_back(std::move(stage));
        }
        stages_ = std::move(stages);
    }
    // The duration may have changed, so the scale is renewed before the repaint is asked for.
    layoutAxis();
    update();
}

// Must run after a change of width or duration_. At 900 px the axis gets 900 - 8 - 105 = 787 px,
// so 10 s give 78.7 px per second and the last instant falls at 74 + 787 = 861.
void QuilCompositionDebugView::layoutAxis() {
    compositionRectWidth_ = (width() - 2 * kInset) - kRightMargin;
    scaledDurationToWidth_ = compositionRectWidth_ / duration_.seconds();
}

// Qt repaints a resized widget by itself, so renewing the scale is enough.
void QuilCompositionDebugView::resizeEvent(QResizeEvent*) { layoutAxis(); }

double QuilCompositionDebugView::horizontalPositionForTime(MediaTime t) const {
    if (t.isNumeric() && t.seconds() > 0) return kTimeOrigin + t.seconds() * scaledDurationToWidth_;
    return kTimeOrigin;
}

int QuilCompositionDebugView::banners() const { return (tracks_ ? 1 : 0) + (stages_ ? 1 : 0); }

// The stages share one row, however many there are, because they follow one another in time; each
// track takes a row of its own.
int QuilCompositionDebugView::rows() const { return (tracks_ ? int(tracks_->size()) : 0) + (stages_ ? 1 : 0); }

// Shares the height left after the banners among the rows, up to kMaxRow. The 24 is kBanner + kGap
// and must follow them. At a height of 200 with five tracks and stages: (192 - 48) / 6 = 24 px; at
// 300 with three tracks: (292 - 48) / 4 = 61, cut to 36.
double QuilCompositionDebugView::rowHeight() const {
    const int n = rows();
    if (n <= 0) return kMaxRow;
    const double h = height() - 2 * kInset;
    return std::min(kMaxRow, (h - 24.0 * banners()) / n);
}

double QuilCompositionDebugView::scaledDurationToWidth() const { return scaledDurationToWidth_; }

double QuilCompositionDebugView::playHeadX() const { return tracks_ ? horizontalPositionForTime(playHeadTime_) : -1; }

void QuilCompositionDebugView::setPlayHeadTime(MediaTime t) {
    playHeadTime_ = t;
    update();
}

void QuilCompositionDebugView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(64, 64, 64));
    p.setRenderHint(QPainter::Antialiasing);
    const double X = kInset, W = width() - 2 * kInset;
    const double rowH = rowHeight();
    const double left = X + kLeft;
    double y = kInset;  // the lanes run top-down: banner, rows, gap, banner, rows
    QFont small = font();
    // A font sized in pixels reports a point size of -1; the lower bound turns that into a valid
    // 6.
    small.setPointSizeF(std::max(6.0, small.pointSizeF() - 1));
    p.setFont(small);
    // Draws at the running `y` and moves it on, so the order of the calls is the layout.
    auto banner = [&](const char* text) {
        p.setPen(Qt::white);
        p.drawText(QRectF(X, y, W, kBanner), Qt::AlignLeft | Qt::AlignVCenter, text);
        y += kBanner;
    };
    auto box = [&](const QRectF& r, const QColor& fill, const QColor& stroke) {
        p.setPen(QPen(stroke, 2));
        p.setBrush(fill);
        p.drawRect(r);
    };
    if (tracks_) {
        banner("AVComposition");
        for (const auto& track : *tracks_) {
            // Segments are laid end to end by their durations. Their start times cannot place
            // them, since a filled segment carries its source range, which says where it lies in
            // the file and not in the composition.
            double segX = left;
            for (const auto& segment : track) {
                const double segW = segment.timeRange.duration.seconds() * scaledDurationToWidth_;
                const QRectF r(segX, y, segW, rowH);
                if (segment.empty) {
                    p.setPen(Qt::white);
                    p.drawText(r, Qt::AlignCenter, "empty");
                } else {
                    const bool video = segment.mediaType == MediaType::Video;
                    box(r.adjusted(3, 3, -3, -3), video ? Rgb(0, 0.36, 0.36) : Rgb(0, 0.24, 0.36),
                        video ? Rgb(0, 0.5, 0.5) : Rgb(0, 0.33, 0.6));
                    p.setPen(Qt::white);
                    p.drawText(r, Qt::AlignCenter | Qt::TextWordWrap, segment.description);
                }
                segX += segW;
            }
            y += rowH;
        }
        y += kGap;
    }
    if (stages_) {
        banner("AVVideoComposition");
        for (const auto& stage : *stages_) {
            // Unlike the segments, a stage is placed by its own start time.
            const double stageX = horizontalPositionForTime(stage.timeRange.start);
            const double stageW = stage.timeRange.duration.seconds() * scaledDurationToWidth_;
            const int n = int(stage.layerNames.size());
            // The layers split the row between them: three layers in a 36 px row get 12 px each.
            const double layerH = n > 0 ? rowH / n : rowH;
            double layerY = y;
            for (const QString& name : stage.layerNames) {
                const bool odd = name.toInt() % 2 == 1;
                const QRectF r(stageX, layerY, stageW, layerH);
                box(r.adjusted(3, 1, -3, -1), odd ? Rgb(0.55, 0.02, 0.02) : Rgb(0, 0.4, 0.76), odd ? Rgb(0.87, 0.1, 0.1) : Rgb(0, 0.67, 1));
                p.setPen(Qt::white);
                p.drawText(r, Qt::AlignCenter, name);
                // A stage with fewer than two layers has no ramps recorded, so the lookup fails
                // and just its box is drawn.
                const auto ramp = stage.opacityRamps.find(name);
                if (ramp != stage.opacityRamps.end() && !ramp->second.empty()) {
                    const QRectF rampBox = QRectF(stageX, layerY, duration_.seconds() * scaledDurationToWidth_, layerH).adjusted(3, 3, -3, -3);
                    QPainterPath path;
                    bool first = true;
                    for (const QPointF& point : ramp->second) {
                        double x = horizontalPositionForTime(MediaTime::make(int64_t(point.x()), 1)) - 3;
                        x = std::clamp(x, rampBox.left(), rampBox.right());
                        // Opacity 0 sits at 10 %, 1 at 90 % of the box height, from below.
                        const double yy = rampBox.bottom() - rampBox.height() * (0.1 + 0.8 * point.y());
                        if (first)
                            path.moveTo(x, yy);
                        else
                            path.lineTo(x, yy);
                        first = false;
                    }
                    p.setPen(QPen(Rgb(0.95, 0.68, 0.09), 2));
                    p.setBrush(Qt::NoBrush);
                    p.drawPath(path);
                }
                layerY += layerH;
            }
        }
    }
    if (tracks_) {
        // The play head: a half-transparent red band 7 px wide with a white line in its middle.
        const double x = playHeadX();
        // Drawn last, over the lanes. Antialiasing is off so that the narrow band and its line
        // keep hard edges.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.fillRect(QRectF(x - 3.5, 0, 7, height()), Rgb(1, 0, 0, 0.5));
        p.fillRect(QRectF(x - 0.5, 0, 1, height()), Qt::white);
    }
}

// ---- the window ----

QuilCompositionDebugWindowController::QuilCompositionDebugWindowController(PlayerRef player, QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(tr("Composition"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window owns the view as its Qt parent; view_ is just a reference to it.
    view_ = new QuilCompositionDebugView(this);
    view_->setObjectName("debugView");
    layout->addWidget(view_);
    resize(900, 300);
    view_->setPlayer(std::move(player));
}

}  // namespace QuilShell
