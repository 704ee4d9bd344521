/*
 * Turns a span of time into ruler divisions and paints them as ticks and labels. update() works
 * out the span from the public fields and lets drawDivisions fill the cell list; drawRuler paints
 * from that list, so a changed scale, offset or frame rate shows after the next update(). The
 * width of a label sets the smallest spacing between major ticks, niceTick picks a round spacing
 * from there, and each major tick then moves onto the frame whose time code names its second.
 */
#include "QuilTimelineRuler.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>

#include "model/QuilTimeFormat.h"
#include "model/TransportObject.h"
#include "shell/QuilColors.h"

namespace QuilPanes {

QuilTimelineRuler::QuilTimelineRuler() {
    labelFont_.setPointSize(10);
    labelFont_.setBold(true);
    QuilModel::QuilTimeFormat::timeFormat();
}

void QuilTimelineRuler::update() {
    rulerCells_.clear();
    // Zero stands for "not measured", so the label width is taken again with the next layout.
    labelMaxInPix_ = 0;
    // The cells are already cleared here, so a zero scale or length leaves an empty ruler rather
    // than the previous divisions.
    if (viewPort == 0 || nanoPerPix == 0) return;
    const int64_t start = int64_t(offset * nanoPerPix);
    const int64_t length = int64_t(viewPort * nanoPerPix);
    drawDivisions(start, length, 0);
    redraw_ = true;
}

// The product of distance and count stays the same, so the minor ticks still fill the division.
// 100 pixels with 5 ticks become 50 with 10; 4 pixels with 10 ticks become 8 with 5 and stop
// there, because 5 is odd.
void QuilTimelineRuler::AdjustMinorTicks(double& d, int64_t& m) {
    while (d > 60 && m < 16) {
        d *= 0.5;
        m *= 2;
    }
    while (d < 9 && m % 2 == 0) {
        m /= 2;
        d *= 2;
    }
}

// Finds the frame by binary search over the time codes. At 29.97 frames per second, second 20
// gives near = 599 and an upper bound of 1206, and a count without drops ends at frame 600.
QuilTimelineRuler::WholeSecondFrame QuilTimelineRuler::FrameNamingSecond(int64_t second) const {
    const int64_t near = std::llround(double(second) * dFrameRate);
    auto label = [&](int64_t f) { return QuilModel::TransportObject::framesToHMSF(f, dFrameRate, isDropFrame); };
    // Time codes count frames at a whole rate and only go up: the first frame whose time code
    // reaches the second names it (":00", or ";02" where a drop-frame count skips two).
    int64_t lo = 0, hi = 2 * near + 8;
    // No frame is named when the rate is not positive or when even the upper bound reads less than
    // the second. The caller then leaves the tick at its clock time.
    if (!(dFrameRate > 0) || LabelSeconds(label(hi)) < second) return {-1, label(near)};
    // Throughout the loop the label of hi reaches the second and the frames below lo fall short of
    // it, so both meet on the first frame that reaches it.
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (LabelSeconds(label(mid)) >= second)
            hi = mid;
        else
            lo = mid + 1;
    }
    return {lo, label(lo)};
}

// Any character that is not a digit ends a number, so ';' works like ':', and the appended ':'
// ends the last one. "01:02:03;04" gives 3600 + 120 + 3 = 3723; the fourth field is counted but
// not stored.
int64_t QuilTimelineRuler::LabelSeconds(const std::string& label) {
    int64_t fields[3] = {};
    int count = 0;
    int64_t value = -1;
    for (const char c : label + ':') {
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value * 10) + (c - '0');
        } else if (value >= 0) {
            if (count < 3) fields[count] = value;
            ++count;
            value = -1;
        }
    }
    return count >= 3 ? fields[0] * 3600 + fields[1] * 60 + fields[2] : -1;
}

void QuilTimelineRuler::drawDivisions(int64_t start, int64_t length, int) {
    if (length < 1) return;
    // The shortest division allowed, 1.8 label widths expressed in time. With labels of 70 pixels
    // and 100000 units per pixel that is 12600000 units, or 1.26 s.
    const float majorMin = nanoPerPix * (labelMaxInPix() * 1.8f);
    bool truncate = false;
    uint64_t minor = 0;
    double quantize = 0;
    double M = QuilModel::QuilTimeFormat::timeFormat().niceTick(format, majorMin, &truncate, &minor, &quantize);
    if (!(M > 0)) return;
    int64_t m = minor == 0 ? 1 : int64_t(minor);
    // Labels name whole seconds: a division spans at least one, its minor ticks keeping their
    // spacing.
    constexpr double kSecond = 1e7;
    if (M < kSecond) {
        // The minor count grows by the same factor as the division: half a second with 5 ticks
        // becomes one second with 10.
        m = std::max<int64_t>(1, std::llround(double(m) * kSecond / M));
        M = kSecond;
    }
    const int64_t first = int64_t(std::floor(double(start) / M));
    const int64_t count = int64_t(std::ceil(double(length) / M));
    double d = M / (double(m) * nanoPerPix);
    AdjustMinorTicks(d, m);
    const float w = float(int64_t(M / nanoPerPix - 1));

    const QFontMetricsF metrics(labelFont_);
    size_t made = 0;
    bool anyVisible = false;
    std::vector<QuilRulerCell> cells;
    // Starts at the division that contains the span's start and runs one past the count, so
    // divisions cut by either end are included.
    for (float k = float(first); k < float(first + count + 1); k += 1.0f) {
        int64_t t = int64_t(std::ceil(double(k) * M));
        if (quantize != 0) {
            // A non-zero quantize is a rate per second, and t moves to its nearest multiple: with
            // 25, 0.51 s gives n = 13 and 0.52 s. The small addend keeps floor from losing a unit
            // when the quotient falls just short of a whole number.
            const int64_t n = std::llround(double(t) * 1e-7 * quantize);
            t = int64_t(std::floor(double(n) * 1e7 / quantize + 1e-5));
        }
        // The division stands on the frame whose time code names the whole second (at 29.97
        // frames per second frame 600 reads 00:00:20:00, a fiftieth of a second after the clock's
        // twentieth second), labelled with that time code as every time code of a frame reads.
        const int64_t second = std::llround(double(t) / kSecond);
        const WholeSecondFrame frame = FrameNamingSecond(second);
        // At 29.97 frames per second frame 600 lands on 200200200 units.
        if (frame.frame >= 0) t = int64_t(std::floor(double(frame.frame) * kSecond / dFrameRate + 1e-5));
        const int64_t x = int64_t(std::ceil(double(t - start) / nanoPerPix));
        // Divisions right of the view are skipped. One that starts left of it stays, with a
        // negative x, because its minor ticks can reach into the view.
        if (double(x) > viewPort) continue;
        QuilRulerCell cell;
        cell.label = QString::fromStdString(frame.label);
        // A label that would run past the ruler's end is left out; its tick stays.
        if (double(x) + 3 + metrics.horizontalAdvance(cell.label) > viewPort) cell.label.clear();
        cell.pixPos = float(x);
        cell.cellWidth = w;
        cell.ticks = m;
        cell.pixMinorTick = float(d);
        cells.push_back(cell);
        ++made;
        if (x >= 0 && double(x) < viewPort) anyVisible = true;
    }
    rulerCells_ = std::move(cells);
    if (rulerCells_.size() > made) rulerCells_.resize(made);
    if (!anyVisible && !rulerCells_.empty()) rulerCells_.front().forceVisibleAtZero = true;
}

float QuilTimelineRuler::labelMaxInPix() {
    if (labelMaxInPix_ != 0) return labelMaxInPix_;
    const QFontMetricsF metrics(labelFont_);
    const double W = metrics.horizontalAdvance("00:00:00:00");
    const double g = metrics.horizontalAdvance("0");
    const double d = g > 1 ? 2 * g : 2;
    labelMaxInPix_ = float((0.5 * d + W) / d * d);
    return labelMaxInPix_;
}

QRectF QuilTimelineRuler::labelRect(const QuilRulerCell& cell) const {
    const double top = rulerRect.y() + rulerRect.height();
    const double h = std::ceil(rulerRect.height() * 0.875);
    // The label starts 3 pixels right of its tick and ends 1 pixel below the band's top. A band 18
    // high gives it ceil(15.75) = 16 pixels of height.
    return QRectF(std::floor(cell.pixPos + rulerRect.x()) + 3, top - 1 - h, cell.cellWidth, h);
}

void QuilTimelineRuler::drawRuler(QPainter& p, const QRectF& dirty) {
    p.save();
    const QRectF r = rulerRect.toAlignedRect();
    p.setClipRect(r, Qt::IntersectClip);
    p.fillRect(r, QuilColors::timelineRulerColor());
    p.setPen(QPen(QuilColors::timelineRulerBottomEtchColor(), 1));
    p.drawLine(QPointF(r.left(), r.top() + 0.5), QPointF(r.right() + 1, r.top() + 0.5));
    p.setPen(QPen(QuilColors::timelineRulerTopEtchColor(), 1));
    p.drawLine(QPointF(r.left(), r.bottom() + 0.5), QPointF(r.right() + 1, r.bottom() + 0.5));
    drawContents(p, dirty);
    p.restore();
}

void QuilTimelineRuler::drawContents(QPainter& p, const QRectF&) {
    if (!visible) return;
    const double top = rulerRect.y() + rulerRect.height();
    p.setFont(labelFont_);
    for (const QuilRulerCell& cell : rulerCells_) {
        const double X = std::round(cell.pixPos + rulerRect.x());
        p.setPen(QPen(QuilColors::tickColor(), 1));
        p.drawLine(QPointF(X + 0.5, top), QPointF(X + 0.5, top - 13));
        // Counting starts at 1 because the major tick stands for the first division. Each position
        // is rounded from the major tick, so rounding errors do not add up along the row.
        for (int64_t i = 1; i < cell.ticks; ++i) {
            const double x = std::round(X + double(i) * cell.pixMinorTick);
            p.drawLine(QPointF(x + 0.5, top), QPointF(x + 0.5, top - 5));
        }
        // Text is drawn upright: undo the flip inside the label's rectangle.
        const QRectF r = labelRect(cell);
        p.save();
        p.translate(r.x(), r.y() + r.height());
        p.scale(1, -1);
        p.setPen(QuilColors::rulerLabelColor());
        p.drawText(QRectF(0, 0, r.width(), r.height()), Qt::AlignLeft | Qt::AlignTop, cell.label);
        p.restore();
    }
    redraw_ = false;
}

}  // namespace QuilPanes
