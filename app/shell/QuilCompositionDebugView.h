// The composition debug window, a developer's tool: it draws what a player plays. One lane
// holds the composition's tracks with their segments (labelled with their range and source
// file), one the video composition's stages with their layers and opacity ramps, and a red
// play head band follows the player's periodic time. Nothing in the application opens it
// (the controller's debug switch stays off); a window that holds it hands it the transport's
// player. Main thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QPointF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "platform/Composition.h"
#include "platform/Player.h"
#include "shell/KeyObserver.h"

namespace QuilShell {

// A linear change of one layer's opacity over a range.
struct QuilOpacityRamp {
    QuilPlatform::MediaTimeRange timeRange;
    float startOpacity = 1;
    float endOpacity = 1;
};

struct QuilLayerInstruction {
    int32_t trackID = 0;
    std::vector<QuilOpacityRamp> ramps;  // in time order
    // The first ramp that ends after `t`: false when there is none.
    bool getOpacityRampForTime(QuilPlatform::MediaTime t, float* startOpacity, float* endOpacity,
                               QuilPlatform::MediaTimeRange* range) const;
};

// A video-composition instruction that stacks layers of tracks, each with opacity ramps.
class QuilLayeredCompositionInstruction : public QuilPlatform::VideoCompositionInstruction {
public:
    QuilLayeredCompositionInstruction(QuilPlatform::MediaTimeRange range, std::vector<QuilLayerInstruction> layers)
        : range_(range), layers_(std::move(layers)) {}
    QuilPlatform::MediaTimeRange timeRange() const override { return range_; }
    std::optional<std::vector<int32_t>> requiredSourceTrackIDs() const override;
    const std::vector<QuilLayerInstruction>& layerInstructions() const { return layers_; }

private:
    QuilPlatform::MediaTimeRange range_;
    std::vector<QuilLayerInstruction> layers_;
};

struct QuilCompositionTrackSegmentInfo {
    QuilPlatform::MediaTimeRange timeRange;  // the target range of an empty segment, else the source range
    bool empty = false;
    QuilPlatform::MediaType mediaType = QuilPlatform::MediaType::Video;
    QString description;  // "%1.3f - %1.3f: \"<file>\" " + "(v)", "(a)" or "('<type>')"
};

struct QuilVideoCompositionStageInfo {
    QuilPlatform::MediaTimeRange timeRange;
    QStringList layerNames;  // track ids
    // Per layer name: (seconds, opacity) points; kept only for two or more layers.
    std::map<QString, std::vector<QPointF>> opacityRamps;
};

class QuilCompositionDebugView : public QWidget {
    Q_OBJECT
public:
    explicit QuilCompositionDebugView(QWidget* parent = nullptr);
    ~QuilCompositionDebugView() override;

    // Follows the player's current item (another player first ends the previous one's
    // observation) and its periodic time.
    void setPlayer(const QuilPlatform::PlayerRef& player);
    const QuilPlatform::PlayerRef& player() const { return player_; }
    void updatePlayerCurrentItem();
    // Rebuilds the records from the composition and the video composition (either may be
    // null); the audio mix is not read.
    void synchronizeToComposition(const std::shared_ptr<const QuilPlatform::Composition>& composition,
                                  const std::shared_ptr<const QuilPlatform::VideoComposition>& videoComposition);

    // 74 + seconds x scale for a numeric time above zero; 74 otherwise.
    double horizontalPositionForTime(QuilPlatform::MediaTime t) const;

    const std::optional<std::vector<std::vector<QuilCompositionTrackSegmentInfo>>>& compositionTracks() const { return tracks_; }
    const std::optional<std::vector<QuilVideoCompositionStageInfo>>& videoCompositionStages() const { return stages_; }
    QuilPlatform::MediaTime duration() const { return duration_; }
    // The lane geometry for the view's current size.
    int banners() const;
    int rows() const;
    double rowHeight() const;
    double scaledDurationToWidth() const;
    // The play head's centre, or a negative value when none is drawn.
    double playHeadX() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutAxis();
    void setPlayHeadTime(QuilPlatform::MediaTime t);

    QuilPlatform::PlayerRef player_;
    KeyObserver observer_;
    int timeToken_ = 0;
    QuilPlatform::MediaTime duration_;
    QuilPlatform::MediaTime playHeadTime_;
    std::optional<std::vector<std::vector<QuilCompositionTrackSegmentInfo>>> tracks_;
    std::optional<std::vector<QuilVideoCompositionStageInfo>> stages_;
    double compositionRectWidth_ = 0;
    double scaledDurationToWidth_ = 0;
};

// The window around the view: it hands the view the transport's player when it is built.
class QuilCompositionDebugWindowController : public QWidget {
    Q_OBJECT
public:
    explicit QuilCompositionDebugWindowController(QuilPlatform::PlayerRef player, QWidget* parent = nullptr);
    QuilCompositionDebugView* debugView() const { return view_; }

private:
    QuilCompositionDebugView* view_ = nullptr;
};

}  // namespace QuilShell
