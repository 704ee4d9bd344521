/*
 * Turns matched corner pairs of neighbouring maps into per-frame tables whose entries point at
 * each other by index, then rates and selects those chains. TrackFeatures yields parallel start
 * and end arrays; StoreTracks writes them as frame index's table, and LinkTracks needs that table,
 * the one before it and the same start array. Each filter pass goes CheckConsistency, ScoreTracks,
 * SelectTracks. ScoreTracks reads the inlier flags of neighbouring frames, so these must be set
 * for the whole scoring range first, and pass 1 takes its candidates from the Selected0 flags that
 * pass 0 left. The state they share is the table list.
 */
#include "sdk/analysis/Tracking.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "sdk/EngineBase.h"
#include "sdk/analysis/FeatureSelect.h"
#include "vision/LensModel.h"

namespace Orvane::Quillane {

namespace {

// Rounds the header up to a multiple of 8 so that the entries behind it start aligned: 12 bytes
// would become 16, while 24 stays 24.
constexpr uint64_t kTrackListHeader = (sizeof(TrackList) + 7) & ~uint64_t(7);
// Linking radius: an old track end links to a start point closer than 5 pixels.
constexpr float kLinkDistanceSquared = 25.0f;
// Margin of the subdivision's rectangle around the start points.
constexpr int32_t kLinkMargin = 8;
constexpr int32_t kMinHomographyCandidates = 9;

// The list takes ownership of the new table. A null one is stored too, so a failed allocation
// leaves an empty slot and not a pointer to freed memory. The caller must have checked k.
void ReplaceTrackList(PointerList* tables, int32_t k, TrackList* list) {
    EngineFree(tables->Elements[k]);
    tables->Elements[k] = list;
}

// Selected1 and the residuals keep the zeros of the allocation, and the links stay -1 for the
// caller to set.
void InitStoredEntry(TrackEntry& e, cv::Point2f at, cv::Point2f from) {
    e.X = at.x;
    e.Y = at.y;
    e.DX = at.x - from.x;
    e.DY = at.y - from.y;
    e.Inlier0 = e.Selected0 = e.Inlier1 = e.FitInlier = 1;
}

// Left and top edges count as inside, right and bottom edges do not, which is the range
// cv::Subdiv2D accepts. A NaN coordinate fails the comparisons and so counts as outside.
bool InsideRect(const cv::Rect& r, float x, float y) {
    return x >= static_cast<float>(r.x) && y >= static_cast<float>(r.y) &&
           x < static_cast<float>(r.x + r.width) && y < static_cast<float>(r.y + r.height);
}

bool Finite(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Walks from entry j of frame e along Prev (step -1) or Next (step +1) through the frames
// up to limit, adding decayed hits and misses of the pass's inlier flag.
void WalkTrack(const PointerList* tables, int32_t pass, int32_t e, int32_t link, int32_t step, int32_t limit,
               int32_t& hits, float& misses, float& d, int32_t& length) {
    // g weighs misses and h weighs hits, both by distance from the starting entry. Neighbours hit,
    // miss, hit give hits +2, misses +0.6, d + 1 + 0.5625 * 0.5625 = 1.316 and length +3; hits
    // itself is a plain count.
    float g = 1.0f, h = 1.0f;
    for (int32_t frame = e + step; step < 0 ? frame >= limit : frame <= limit; frame += step) {
        const TrackList* t = GetTrackList(tables, frame);
        // A missing link, a frame without a table or an index beyond its table ends the track
        // here; such a frame adds neither a miss nor length.
        if (link < 0 || !t || link >= t->Count) break;
        const TrackEntry& entry = t->Entries[link];
        if (pass == 0 ? entry.Inlier0 : entry.Inlier1) {
            ++hits;
            d += h * h;
        } else {
            misses += g;
        }
        ++length;
        g *= 0.6f;
        h *= 0.75f;
        link = step < 0 ? entry.Prev : entry.Next;
    }
}

}  // namespace

TrackList* CreateTrackList(int32_t count) {
    if (count < 0) return nullptr;
    auto* base =
        static_cast<uint8_t*>(EngineAlloc(kTrackListHeader + uint64_t(count) * sizeof(TrackEntry), EngineAlloc_Zero));
    if (!base) return nullptr;
    auto* list = reinterpret_cast<TrackList*>(base);
    list->Count = count;
    list->Entries = reinterpret_cast<TrackEntry*>(base + kTrackListHeader);
    list->One = 1;
    // The zero fill is not enough for the links, since 0 is a valid entry index.
    for (int32_t j = 0; j < count; ++j) list->Entries[j].Prev = list->Entries[j].Next = -1;
    return list;
}

TrackList* GetTrackList(const PointerList* tables, int32_t k) {
    if (!tables || k < 0 || k >= tables->Count) return nullptr;
    return static_cast<TrackList*>(tables->Elements[k]);
}

// The pyramid calcOpticalFlowPyrLK builds of an image it is given: no derivatives, the
// default borders.
void BuildTrackPyramid(const cv::Mat& map, std::vector<cv::Mat>& pyramid) {
    // Window and level count must match those given to calcOpticalFlowPyrLK in TrackFeatures, or
    // the pyramid would not fit that search.
    cv::buildOpticalFlowPyramid(map, pyramid, cv::Size(kTrackWindow, kTrackWindow), kTrackPyramidLevels, false);
}

int32_t TrackFeatures(const TrackPair& pair, std::vector<cv::Point2f>& start, std::vector<cv::Point2f>& end) {
    start.clear();
    end.clear();
    if (!pair.PrevMap || !pair.CurMap || !pair.PrevCorners) return 0;
    const cv::Mat& prev = *pair.PrevMap;
    const cv::Mat& cur = *pair.CurMap;
    const std::vector<cv::Point2f>& corners = *pair.PrevCorners;
    if (corners.empty() || prev.empty() || cur.empty() || prev.size() != cur.size()) return 0;

    std::vector<cv::Point2f> tracked;
    std::vector<uint8_t> status;
    std::vector<float> error;
    // Prebuilt pyramids are used only as a pair and only when their base level has the size of the
    // maps; otherwise the maps themselves are tracked.
    const bool pyramids = pair.PrevPyramid && pair.CurPyramid && !pair.PrevPyramid->empty() &&
                          !pair.CurPyramid->empty() && (*pair.PrevPyramid)[0].size() == prev.size() &&
                          (*pair.CurPyramid)[0].size() == cur.size();
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 25, 0.000625);
    if (pyramids) {
        cv::calcOpticalFlowPyrLK(*pair.PrevPyramid, *pair.CurPyramid, corners, tracked, status, error,
                                 cv::Size(kTrackWindow, kTrackWindow), kTrackPyramidLevels, criteria, 0);
    } else {
        cv::calcOpticalFlowPyrLK(prev, cur, corners, tracked, status, error, cv::Size(kTrackWindow, kTrackWindow),
                                 kTrackPyramidLevels, criteria, 0);
    }
    start.reserve(corners.size());
    end.reserve(corners.size());
    for (size_t i = 0; i < corners.size(); ++i) {
        // The negated comparison also rejects a NaN error. Start and end are appended together, so
        // equal indices always name one pair.
        if (!status[i] || !(error[i] < kTrackMaxError) || !Finite(tracked[i])) continue;
        start.push_back(corners[i]);
        end.push_back(tracked[i]);
    }
    // Field input: bring the ends into the row grid of the previous field.
    if (pair.Field != 0) {
        // The sign alternates with the frame index. With Field 5 (bit 0 set), Index 4 gives -0.5
        // and Index 5 gives +0.5; with bit 0 clear the signs swap. The shift precedes the lens
        // step, so rectification already sees the ends in the start points' row grid.
        const bool even = (pair.Index % 2) == 0;
        const float dy = (even == ((pair.Field & 1) == 0)) ? 0.5f : -0.5f;
        for (cv::Point2f& p : end) p.y += dy;
    }
    int32_t n = static_cast<int32_t>(start.size());
    if (n > 0 && pair.Lens && HasLensDistortion(*pair.Lens)) {
        LensProfile profile;
        const int32_t size[2] = {cur.cols, cur.rows};
        GetCameraDescription(&profile, *pair.Lens, size, size);
        n = RectifyPointPairs(profile, start.data(), end.data(), start.data(), end.data(), n, 3);
        // The clamp makes sure that the resize below can only shorten the arrays.
        n = std::clamp(n, 0, static_cast<int32_t>(start.size()));
        start.resize(static_cast<size_t>(n));
        end.resize(static_cast<size_t>(n));
        // A pair must stay usable as a subdivision vertex.
        size_t kept = 0;
        // Compacts in place: kept never passes i, so no unread pair is overwritten and the order
        // is preserved.
        for (size_t i = 0; i < start.size(); ++i) {
            if (!Finite(start[i]) || !Finite(end[i])) continue;
            start[kept] = start[i];
            end[kept] = end[i];
            ++kept;
        }
        start.resize(kept);
        end.resize(kept);
        n = static_cast<int32_t>(kept);
    }
    return n;
}

bool StoreTracks(PointerList* tables, int32_t index, const cv::Point2f* start, const cv::Point2f* end, int32_t n) {
    if (!tables || index < 0 || index >= tables->Count) return false;
    // Unusable arrays count as no pairs: the frame gets an empty table and the call still
    // succeeds.
    if (n < 0 || (n > 0 && (!start || !end))) n = 0;
    TrackList* list = CreateTrackList(n);
    // Replacing comes before the null check, so the frame's former tracks are gone even when the
    // allocation failed.
    ReplaceTrackList(tables, index, list);
    if (!list) return false;
    for (int32_t j = 0; j < n; ++j) InitStoredEntry(list->Entries[j], end[j], start[j]);
    // Frame 0 is never the current frame of a pair, so its entries come from the start points with
    // zero displacement. Pair j is entry j in both tables, which is why they link directly and
    // LinkTracks begins at index 2.
    if (index == 1) {
        TrackList* first = CreateTrackList(n);
        ReplaceTrackList(tables, 0, first);
        if (!first) return false;
        for (int32_t j = 0; j < n; ++j) {
            InitStoredEntry(first->Entries[j], start[j], start[j]);
            first->Entries[j].Next = j;
            list->Entries[j].Prev = j;
        }
    }
    return true;
}

// start must be the array StoreTracks received for this index, because start[i] is taken to be the
// origin of the current table's entry i.
void LinkTracks(PointerList* tables, int32_t index, const cv::Point2f* start, int32_t n) {
    if (index < 2 || n <= 0 || !start) return;
    TrackList* current = GetTrackList(tables, index);
    TrackList* previous = GetTrackList(tables, index - 1);
    if (!current || !previous || previous->Count == 0) return;

    float minX = start[0].x, maxX = start[0].x, minY = start[0].y, maxY = start[0].y;
    for (int32_t i = 1; i < n; ++i) {
        minX = std::min(minX, start[i].x);
        maxX = std::max(maxX, start[i].x);
        minY = std::min(minY, start[i].y);
        maxY = std::max(maxY, start[i].y);
    }
    // With x from 10.4 to 50.2 the rectangle starts at 10 - 8 = 2 and is 40 + 16 = 56 wide. Even
    // after rounding, the margin exceeds the 5-pixel radius, so an old entry within reach of an
    // outermost start point still lies inside.
    const cv::Rect rect(static_cast<int32_t>(std::lrint(minX)) - kLinkMargin,
                        static_cast<int32_t>(std::lrint(minY)) - kLinkMargin,
                        static_cast<int32_t>(std::lrint(maxX - minX)) + 2 * kLinkMargin,
                        static_cast<int32_t>(std::lrint(maxY - minY)) + 2 * kLinkMargin);

    // Vertex ids 1..3 are the subdivision's virtual outer vertices; the table maps every real
    // id to the last start point inserted at it.
    cv::Subdiv2D subdivision(rect);
    std::vector<int32_t> pointOfVertex(static_cast<size_t>(n) + 4, -1);
    for (int32_t i = 0; i < n; ++i) {
        if (!InsideRect(rect, start[i].x, start[i].y)) continue;
        // Inserting a point at an occupied position returns the existing vertex's id, so of
        // coinciding start points the last one wins.
        const int32_t id = subdivision.insert(start[i]);
        if (id < 0) continue;
        if (static_cast<size_t>(id) >= pointOfVertex.size()) pointOfVertex.resize(static_cast<size_t>(id) + 1, -1);
        pointOfVertex[static_cast<size_t>(id)] = i;
    }

    // Runs downwards so that the lowest index writes Prev last. If entries 7 and 3 both reach
    // start point i, both get Next = i but Prev becomes 3; links are therefore not always mutual.
    for (int32_t j = previous->Count - 1; j >= 0; --j) {
        TrackEntry& old = previous->Entries[j];
        if (!InsideRect(rect, old.X, old.Y)) continue;
        const int32_t vertex = subdivision.findNearest(cv::Point2f(old.X, old.Y));
        if (vertex < 4 || static_cast<size_t>(vertex) >= pointOfVertex.size()) continue;
        const int32_t i = pointOfVertex[static_cast<size_t>(vertex)];
        if (i < 0 || i >= current->Count) continue;
        const float dx = start[i].x - old.X, dy = start[i].y - old.Y;
        // The limit itself is excluded: an offset of (3, 4) gives 25 and makes no link.
        if (dx * dx + dy * dy < kLinkDistanceSquared) {
            old.Next = i;
            current->Entries[i].Prev = j;
        }
    }
}

void CheckConsistency(PointerList* tables, int32_t index, int32_t pass, bool alternateMode) {
    TrackList* table = GetTrackList(tables, index);
    if (!table) return;
    std::vector<cv::Point2f> from, to;
    std::vector<int32_t> entryOf;
    from.reserve(static_cast<size_t>(table->Count));
    to.reserve(static_cast<size_t>(table->Count));
    entryOf.reserve(static_cast<size_t>(table->Count));
    for (int32_t j = 0; j < table->Count; ++j) {
        const TrackEntry& e = table->Entries[j];
        // entryOf maps a candidate's position back to its table entry, since pass 1 skips entries
        // and the mask counts candidates only.
        if (pass != 0 && !e.Selected0) continue;
        from.emplace_back(e.X - e.DX, e.Y - e.DY);
        to.emplace_back(e.X, e.Y);
        entryOf.push_back(j);
    }
    cv::Mat mask;
    bool found = false;
    if (static_cast<int32_t>(from.size()) >= kMinHomographyCandidates) {
        const int32_t method = pass == 0 ? cv::RANSAC : (alternateMode ? cv::RANSAC : cv::LMEDS);
        const double threshold = pass == 0 ? 5.0 : 3.0;
        // The mask must hold one value per candidate, because it is indexed by candidate below.
        found = !cv::findHomography(from, to, method, threshold, mask).empty() &&
                mask.total() == from.size();
    }
    auto flagOf = [pass](TrackEntry& e) -> uint8_t& { return pass == 0 ? e.Inlier0 : e.Inlier1; };
    if (!found) {
        // This fallback also marks entries that pass 1 had left out as candidates.
        for (int32_t j = 0; j < table->Count; ++j) flagOf(table->Entries[j]) = 1;
        return;
    }
    // Cleared first, so that entries that were no candidates end up as outliers.
    for (int32_t j = 0; j < table->Count; ++j) flagOf(table->Entries[j]) = 0;
    const uint8_t* inlier = mask.ptr<uint8_t>(0);
    for (size_t k = 0; k < entryOf.size(); ++k) flagOf(table->Entries[entryOf[k]]) = inlier[k] ? 1 : 0;
}

std::vector<TrackScore> ScoreTracks(const PointerList* tables, int32_t pass, bool alternateMode, int32_t e,
                                    int32_t start, int32_t end) {
    std::vector<TrackScore> items;
    const TrackList* table = GetTrackList(tables, e);
    if (!table) return items;
    items.reserve(static_cast<size_t>(table->Count));
    for (int32_t j = 0; j < table->Count; ++j) {
        const TrackEntry& entry = table->Entries[j];
        const bool own = pass == 0 ? entry.Inlier0 : entry.Inlier1;
        int32_t hits = own ? 1 : 0;
        float d = own ? 1.0f : 0.0f;
        float misses = 0.0f;
        int32_t length = 1;
        WalkTrack(tables, pass, e, entry.Prev, -1, start, hits, misses, d, length);
        WalkTrack(tables, pass, e, entry.Next, +1, end, hits, misses, d, length);
        // Misses are rounded to the nearest whole number. An own hit, one hit before and two
        // misses after give hits 2 and misses 1 + 0.6 = 1.6, rounded to 2, so K is 0 at length 4.
        const int32_t k = std::max(hits - static_cast<int32_t>(misses + 0.5f), 0);
        // The default score uses integer division, and K never exceeds the length, so it is 1.5
        // when 2K reaches length + 1 and 0.5 otherwise. In the alternate mode the squared length
        // dominates: K 3, length 4 and d 2 give 3 + 16 + 0.5 = 19.5.
        const float score = alternateMode ? static_cast<float>(k + length * length) + 0.25f * d
                                          : static_cast<float>((2 * k) / (length + 1)) + 0.5f;
        items.push_back({j, length, k, score});
    }
    return items;
}

void SelectTracks(PointerList* tables, int32_t pass, int32_t e, std::vector<TrackScore>& items) {
    TrackList* table = GetTrackList(tables, e);
    if (!table || items.empty()) return;
    const int32_t count = static_cast<int32_t>(items.size());
    if (pass != 0) {
        std::stable_sort(items.begin(), items.end(),
                         [](const TrackScore& a, const TrackScore& b) { return a.Score > b.Score; });
        // Short lists keep more than half: 80 items give b = 40 + 20 * 40 / 120 = 46, so the 47th
        // best score is the threshold, and ties with it pass too. From 120 items on it is the
        // plain middle.
        int32_t b = count / 2;
        if (count <= 119) b += (60 - b) * b / 120;
        const float threshold = items[static_cast<size_t>(std::min(b, count - 1))].Score;
        for (const TrackScore& item : items) {
            if (item.Entry < 0 || item.Entry >= table->Count) continue;
            // The floor of 1.0 drops default scores of 0.5 even when the threshold is that low;
            // alternate scores always reach it.
            table->Entries[item.Entry].Selected1 = item.Score >= 1.0f && item.Score >= threshold;
        }
        return;
    }
    std::stable_sort(items.begin(), items.end(), [](const TrackScore& a, const TrackScore& b) { return a.K > b.K; });
    // K values 6, 5, 4, 1 have the median 4 and so r = 3. An entry with K 3 is then kept at length
    // 7, as 5 / 3 is 1, but dropped at length 8, as 6 / 3 is 2.
    const int32_t median = items[static_cast<size_t>(count / 2)].K;
    const int32_t r = std::max(median - 1, 2);
    for (const TrackScore& item : items) {
        if (item.Entry < 0 || item.Entry >= table->Count) continue;
        // K >= r >= 2 comes first, so the division never sees K = 0.
        table->Entries[item.Entry].Selected0 = item.K >= r && (item.Length - 2) / item.K < 2;
    }
}

}  // namespace Orvane::Quillane
