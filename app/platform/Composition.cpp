/*
 * Builds a track's timeline out of segments, looks segments, tracks and instructions up by time or
 * id, and takes one output frame's request to a single outcome. insertTimeRange keeps the segments
 * back to back from zero and sorted by start; timeRange, segmentForTime and Composition::duration
 * scan that list. Every way of finishing a request, its destructor included, goes through finish,
 * where an atomic flag picks the winner. Tracks and compositions hold no lock, so edits must not
 * overlap reads from another thread.
 */
#include "Composition.h"

#include <algorithm>
#include <cmath>

namespace QuilPlatform {

namespace {

MediaTime Min(const MediaTime& a, const MediaTime& b) { return b < a ? b : a; }
MediaTime Max(const MediaTime& a, const MediaTime& b) { return a < b ? b : a; }

}  // namespace

// The new list is built aside and swapped in last, so a refusal leaves the track untouched. For
// example, inserting 3 s at 4 into a segment with target 0-10 and source 20-30 gives targets 0-4,
// 4-7 and 7-13, the last reading its source from 24.
bool CompositionTrack::insertTimeRange(MediaTimeRange range, const MediaAssetRef& asset, const AssetTrackRef& track,
                                       MediaTime at, std::string* error) {
    auto refuse = [&](const char* text) {
        if (error) *error = text;
        return false;
    };
    if (!asset || !track) return refuse("no source track");
    if (track->mediaType != mediaType_) return refuse("the source track has another media type");
    // A time equal to the track's end appends; an empty track ends at zero, so it accepts only
    // zero. This keeps gaps out of the timeline.
    if (!at.isNumeric() || at < MediaTime::zero() || timeRange().end() < at) return refuse("insertion time outside the track");
    // A request for 5-20 of a track covering 0-12 becomes 5-12. A range wholly outside the track
    // ends up with start not before end and is refused below.
    const MediaTime start = Max(range.start, track->timeRange.start);
    const MediaTime end = Min(range.end(), track->timeRange.end());
    if (!start.isNumeric() || !end.isNumeric() || !(start < end)) return refuse("empty source range");
    const MediaTime duration = end - start;
    CompositionSegment segment{asset, track, {start, duration}, {at, duration}};
    // A segment cut by the insertion point is split in two.
    std::vector<CompositionSegment> result;
    for (const CompositionSegment& s : segments_) {
        // A segment ending exactly at the insertion point stays whole, which avoids a tail of zero
        // length.
        if (s.targetRange.end() <= at) {
            result.push_back(s);
        } else if (s.targetRange.start < at) {
            CompositionSegment head = s;
            head.targetRange.duration = at - s.targetRange.start;
            head.sourceRange.duration = head.targetRange.duration;
            CompositionSegment tail = s;
            tail.sourceRange.start = s.sourceRange.start + head.targetRange.duration;
            tail.sourceRange.duration = s.targetRange.end() - at;
            tail.targetRange = {at, tail.sourceRange.duration};
            result.push_back(head);
            result.push_back(tail);
        } else {
            result.push_back(s);
        }
    }
    for (CompositionSegment& s : result) {
        // This must run before the new segment is added, since that one also starts at `at` and
        // would be shifted too.
        if (at <= s.targetRange.start) s.targetRange.start = s.targetRange.start + duration;
    }
    result.push_back(segment);
    std::sort(result.begin(), result.end(),
              [](const CompositionSegment& a, const CompositionSegment& b) { return a.targetRange.start < b.targetRange.start; });
    // Tested before the swap, while segments_ still tells whether this is the first insertion.
    if (segments_.empty()) naturalSize = track->naturalSize;
    segments_ = std::move(result);
    return true;
}

// The pointer refers into segments_, so the next successful insertion leaves it dangling.
const CompositionSegment* CompositionTrack::segmentForTime(MediaTime t) const {
    for (const CompositionSegment& s : segments_) {
        if (s.targetRange.containsTime(t)) return &s;
    }
    return nullptr;
}

MediaTimeRange CompositionTrack::timeRange() const {
    MediaTime end = MediaTime::zero();
    for (const CompositionSegment& s : segments_) end = Max(end, s.targetRange.end());
    return {MediaTime::zero(), end};
}

CompositionTrackRef Composition::addMutableTrack(MediaType type, int preferredTrackID) {
    int id = preferredTrackID;
    if (id <= 0 || trackWithID(id)) {
        // The search restarts at 1 and fills holes: with 1 and 3 in use, the new track gets 2.
        id = 1;
        while (trackWithID(id)) ++id;
    }
    auto track = std::make_shared<CompositionTrack>(id, type);
    tracks_.push_back(track);
    return track;
}

std::vector<CompositionTrackRef> Composition::tracksWithMediaType(MediaType type) const {
    std::vector<CompositionTrackRef> out;
    for (const auto& t : tracks_) {
        if (t->mediaType() == type) out.push_back(t);
    }
    return out;
}

CompositionTrackRef Composition::trackWithID(int trackID) const {
    for (const auto& t : tracks_) {
        if (t->trackID() == trackID) return t;
    }
    return nullptr;
}

MediaTime Composition::duration() const {
    MediaTime end = MediaTime::zero();
    for (const auto& t : tracks_) end = Max(end, t->timeRange().end());
    return end;
}

std::shared_ptr<VideoCompositionRenderContext> VideoCompositionRenderContext::create(Size renderSize) {
    // NaN and infinity have no integer value, so they are turned away before rounding.
    if (!std::isfinite(renderSize.width) || !std::isfinite(renderSize.height)) return nullptr;
    const int64_t w = RoundHalfAwayFromZero(renderSize.width);
    const int64_t h = RoundHalfAwayFromZero(renderSize.height);
    if (w < 1 || h < 1 || w > 32768 || h > 32768) return nullptr;
    auto context = std::shared_ptr<VideoCompositionRenderContext>(new VideoCompositionRenderContext());
    context->pool_ = PixelBufferPool::create(int(w), int(h), PixelFormat::ARGB32);
    if (!context->pool_) return nullptr;
    // The rounded size is kept, not the requested one, so size() agrees with the pool's buffers.
    context->size_ = {double(w), double(h)};
    return context;
}

AsynchronousVideoCompositionRequest::AsynchronousVideoCompositionRequest(
    MediaTime time, RenderContextRef context, VideoCompositionInstructionRef instruction,
    std::vector<std::pair<int32_t, PixelBufferRef>> sources, Completion completion)
    : time_(time),
      context_(std::move(context)),
      instruction_(std::move(instruction)),
      sources_(std::move(sources)),
      completion_(std::move(completion)) {}

// Code that counts outstanding requests, as CompositionReader does when halting, still gets its
// completion if a compositor just lets go of one. After an earlier finish this does nothing.
AsynchronousVideoCompositionRequest::~AsynchronousVideoCompositionRequest() {
    finish(Outcome::Error, nullptr, "the request was dropped unfinished");
}

std::vector<int32_t> AsynchronousVideoCompositionRequest::sourceTrackIDs() const {
    std::vector<int32_t> ids;
    for (const auto& s : sources_) ids.push_back(s.first);
    return ids;
}

PixelBufferRef AsynchronousVideoCompositionRequest::sourceFrameByTrackID(int32_t trackID) const {
    for (const auto& s : sources_) {
        if (s.first == trackID) return s.second;
    }
    return nullptr;
}

bool AsynchronousVideoCompositionRequest::finishWithComposedVideoFrame(PixelBufferRef frame) {
    // A null frame turns into an error, so the Frame outcome always carries a buffer.
    if (!frame) return finish(Outcome::Error, nullptr, "no frame");
    return finish(Outcome::Frame, std::move(frame), {});
}

bool AsynchronousVideoCompositionRequest::finishCancelledRequest() { return finish(Outcome::Cancelled, nullptr, {}); }

bool AsynchronousVideoCompositionRequest::finishWithError(const std::string& error) {
    return finish(Outcome::Error, nullptr, error);
}

bool AsynchronousVideoCompositionRequest::finish(Outcome outcome, PixelBufferRef frame, const std::string& error) {
    // Of several threads finishing at once, only the one that reads false here goes on.
    // isFinished() therefore turns true before the completion has run.
    if (finished_.exchange(true)) return false;
    Completion completion = std::move(completion_);
    if (completion) completion(outcome, std::move(frame), error);
    return true;
}

VideoCompositionInstructionRef VideoComposition::instructionForTime(MediaTime t) const {
    for (const auto& i : instructions) {
        if (i && i->timeRange().containsTime(t)) return i;
    }
    return nullptr;
}

}  // namespace QuilPlatform
