// The time ruler above the timeline's thumbnail strip: a grey band with a major tick and a
// whole-second time-code label at each major division and shorter minor ticks between. Times
// are in units of 100 ns. Coordinates are the timeline's own, with y growing upward (the
// painter handed to drawRuler carries that flip). Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QFont>
#include <QRectF>
#include <QString>

class QPainter;

namespace QuilPanes {

// One major division.
struct QuilRulerCell {
    QString label;
    float pixPos = 0;        // x of the major tick from the ruler's left end
    float cellWidth = 0;     // width available to the label
    int64_t ticks = 0;       // minor divisions in the division (the major tick counts as one)
    float pixMinorTick = 0;  // distance between minor ticks
    bool forceVisibleAtZero = false;
};

class QuilTimelineRuler {
public:
    QuilTimelineRuler();

    QRectF rulerRect;
    float nanoPerPix = 0;   // 100-ns units per point
    float offset = 0;       // points between time zero and the ruler's left end
    float viewPort = 0;     // visible length in points
    int32_t format = 3;     // time-code format type handed to the spacing rule
    bool isDropFrame = false;
    double dFrameRate = 30.0;
    bool visible = false;

    // Rebuilds the divisions for offset, viewPort and nanoPerPix.
    void update();
    void drawDivisions(int64_t start, int64_t length, int style);
    // Width reserved for one label: the width of "00:00:00:00" plus one "0".
    float labelMaxInPix();
    // The band with its etch lines, then ticks and labels when visible.
    void drawRuler(QPainter& painter, const QRectF& dirty);
    void drawContents(QPainter& painter, const QRectF& dirty);

    const std::vector<QuilRulerCell>& rulerCells() const { return rulerCells_; }
    const QFont& labelFont() const { return labelFont_; }
    // The label's rectangle of a cell (y upward).
    QRectF labelRect(const QuilRulerCell& cell) const;
    bool redraw() const { return redraw_; }

    // Minor tick spacing: halved (count doubled) while above 60 points and below 16 minor
    // divisions, then doubled (count halved) while below 9 points and the count is even.
    static void AdjustMinorTicks(double& pixMinorTick, int64_t& minorCount);

    // The frame whose time code first reads the whole second, with that time code (frame -1 and
    // the time code of the clock's second when no frame's does).
    struct WholeSecondFrame {
        int64_t frame = -1;
        std::string label;
    };
    WholeSecondFrame FrameNamingSecond(int64_t second) const;
    // Hours, minutes and seconds of a time code in seconds; -1 when it has fewer fields.
    static int64_t LabelSeconds(const std::string& timeCode);

private:
    std::vector<QuilRulerCell> rulerCells_;
    QFont labelFont_;
    float labelMaxInPix_ = 0;
    bool redraw_ = false;
};

}  // namespace QuilPanes
