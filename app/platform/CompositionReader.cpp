#include "CompositionReader.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "AssetReader.h"

namespace QuilPlatform {

namespace {

// The source frames presented before the segment's start (the packets' times counted; none is
// decoded).
int64_t FramesBefore(const CompositionSegment& segment) {
    const MediaTime start = segment.sourceRange.start;
    if (!start.isNumeric() || start.value <= 0) return 0;
    if (segment.sourceTrack->hasFrameTable()) return segment.sourceTrack->framesBefore(start);
    auto reader = AssetReader::create(segment.asset);
    auto output = reader ? AssetReaderTrackOutput::create(segment.sourceTrack, std::nullopt) : nullptr;
    if (!output || !reader->addOutput(output) || !reader->startReading()) return 0;
    int64_t count = 0;
    while (SampleBufferRef packet = output->copyNextSampleBuffer()) {
        if (packet->presentationTime < start) ++count;
    }
    return count;
}

// The frame the clip's frame arithmetic puts at a source time (its analysis starts there).
int64_t FrameOfTime(const AssetTrack& track, MediaTime t) {
    if (!t.isNumeric() || t.value <= 0) return 0;
    if (track.followsFrameTable()) return track.frameAtTime(t);
    if (!(track.nominalFrameRate > 0)) return 0;
    return std::llround(t.seconds() * track.nominalFrameRate);
}

// The frames of one composition track for increasing composition times: one asset reader per
// segment, restarted for a jump backwards or far ahead.
class TrackSource {
public:
    explicit TrackSource(CompositionTrackRef track) : track_(std::move(track)) {}
    ~TrackSource() { stop(); }

    // The frame for composition time t; null when there is none, with *error set when the
    // source failed (its reader's message: a movie whose data ends before the frame, say).
    PixelBufferRef frameAt(MediaTime t, std::string* error) {
        const CompositionSegment* segment = track_->segmentForTime(t);
        if (segment == nullptr) return nullptr;
        const MediaTime src = segment->sourceRange.start + (t - segment->targetRange.start);
        const bool restart = !output_ || segment != segment_ || !current_ || src < lastSource_ ||
                             (src - current_->presentationTime).seconds() > 2.0;
        if (restart && !start(segment, src)) {
            *error = startError_;
            return nullptr;
        }
        lastSource_ = src;
        // The frame whose start lies nearest to `src` (the later one of two equally near), the
        // frame the compositor numbers by rounding: frames that come a little early or late
        // (varying frame steps) are each shown once.
        for (;;) {
            if (!pending_) pending_ = output_->copyNextSampleBuffer();
            if (pending_ && (pending_->presentationTime <= src ||
                             (current_ && (pending_->presentationTime - src) <= (src - current_->presentationTime)))) {
                current_ = std::move(pending_);
                continue;
            }
            break;
        }
        // The reader failed after the last frame it gave: a time nearer to a later frame than
        // to that one has no frame.
        if (!pending_ && current_ && reader_->status() == AssetReaderStatus::Failed) {
            MediaTime step = current_->duration;
            if (!step.isNumeric() || step.value <= 0) step = segment->sourceTrack->minFrameDuration;
            if (step.isNumeric() && step.value > 0 && (src - current_->presentationTime).seconds() > 0.5 * step.seconds()) {
                *error = reader_->error();
                return nullptr;
            }
        }
        return current_ ? current_->imageBuffer : nullptr;
    }

    // The track's next source frame in presentation order, segment after segment, with its
    // composition time and its number from the segment's start frame by the clip's frame
    // arithmetic (where its analysis starts); null at the track's end, with *error set when the
    // source failed.
    PixelBufferRef nextFrame(MediaTime* time, int64_t* number, std::string* error) {
        const auto& segments = track_->segments();
        for (;;) {
            if (!output_) {
                if (nextSegment_ >= segments.size()) return nullptr;
                const CompositionSegment* segment = &segments[nextSegment_++];
                numberInSegment_ = FramesBefore(*segment) - FrameOfTime(*segment->sourceTrack, segment->sourceRange.start);
                if (!start(segment, segment->sourceRange.start)) {
                    if (!current_ && reader_ && reader_->status() != AssetReaderStatus::Failed && startError_.empty()) continue;
                    *error = startError_;
                    return nullptr;
                }
                pending_ = std::move(current_);
            }
            SampleBufferRef sample = pending_ ? std::move(pending_) : output_->copyNextSampleBuffer();
            const CompositionSegment* segment = segment_;
            if (!sample) {
                const bool failed = reader_->status() == AssetReaderStatus::Failed;
                const std::string text = reader_->error();
                stop();
                if (failed) {
                    *error = text;
                    return nullptr;
                }
                continue;  // the segment's source ended: on to the next segment
            }
            const MediaTime pts = sample->presentationTime;
            if (pts < segment->sourceRange.start) continue;
            if (!(pts < segment->sourceRange.end())) {
                stop();
                continue;
            }
            current_ = sample;
            *time = segment->targetRange.start + (pts - segment->sourceRange.start);
            *number = numberInSegment_++;
            return sample->imageBuffer;
        }
    }

    // Makes nextFrame go on from composition time t: the reader of t's segment starts a frame
    // before t's source time instead of at the segment's start (the caller passes over the
    // frames before t). Only a source with a frame table, which numbers its frames without
    // reading them, starts there; any other starts its segment from the beginning.
    void startNear(MediaTime t) {
        const auto& segments = track_->segments();
        for (size_t i = 0; i < segments.size(); ++i) {
            const CompositionSegment& segment = segments[i];
            if (!(t < segment.targetRange.end())) continue;
            nextSegment_ = i;
            if (t <= segment.targetRange.start || !segment.sourceTrack->hasFrameTable()) return;
            if (!start(&segment, segment.sourceRange.start + (t - segment.targetRange.start))) {
                stop();
                return;
            }
            nextSegment_ = i + 1;
            const AssetTrack& track = *segment.sourceTrack;
            const MediaTime first = std::max(current_->presentationTime, segment.sourceRange.start);
            numberInSegment_ = track.framesBefore(first) - FrameOfTime(track, segment.sourceRange.start);
            pending_ = std::move(current_);
            return;
        }
        nextSegment_ = segments.size();
    }

    void stop() {
        if (reader_) reader_->cancelReading();
        reader_.reset();
        output_.reset();
        current_.reset();
        pending_.reset();
        segment_ = nullptr;
    }

private:
    bool start(const CompositionSegment* segment, MediaTime src) {
        stop();
        startError_.clear();
        reader_ = AssetReader::create(segment->asset, &startError_);
        if (!reader_) return false;
        // A frame that starts before `src` may cover it: start one frame earlier.
        MediaTime from = src;
        const MediaTime step = segment->sourceTrack->minFrameDuration;
        if (step.isNumeric() && step.value > 0) from = src - step;
        if (!from.isNumeric() || from < MediaTime::zero()) from = MediaTime::zero();
        reader_->setTimeRange({from, MediaTime::positiveInfinity()});
        OutputSettings settings;
        settings.pixelFormat = PixelFormat::ARGB32;
        output_ = AssetReaderTrackOutput::create(segment->sourceTrack, settings);
        if (!reader_->addOutput(output_) || !reader_->startReading()) {
            startError_ = reader_->error();
            stop();
            return false;
        }
        segment_ = segment;
        current_ = output_->copyNextSampleBuffer();
        if (!current_) startError_ = reader_->error();
        return current_ != nullptr;
    }

    CompositionTrackRef track_;
    const CompositionSegment* segment_ = nullptr;
    std::shared_ptr<AssetReader> reader_;
    std::shared_ptr<AssetReaderTrackOutput> output_;
    SampleBufferRef current_;
    SampleBufferRef pending_;
    MediaTime lastSource_;  // the source time of the previous request
    std::string startError_;
    size_t nextSegment_ = 0;       // nextFrame's next segment to start
    int64_t numberInSegment_ = 0;  // nextFrame's number for its next frame
};

}  // namespace

struct CompositionReader::State : std::enable_shared_from_this<State> {
    std::shared_ptr<const Composition> composition;
    std::shared_ptr<const VideoComposition> video;
    MediaTimeRange range;
    int maxInFlight = 3;

    VideoCompositorRef compositor;
    RenderContextRef context;
    std::string error;

    std::mutex m;
    std::condition_variable cv;
    std::thread producer;
    bool stop = false;
    bool started = false;
    uint64_t generation = 0;
    int64_t frameIndex = 0;   // of the next frame to request
    MediaTime followFrom;  // following the source after a seek: the frames before are passed
    int64_t producedSeq = 0;  // sequence number of the next frame to request
    int64_t nextSeq = 0;      // sequence number of the next frame to deliver
    std::optional<int64_t> endSeq;
    int inFlight = 0;
    std::map<int64_t, ComposedFrame> results;
    std::map<int, std::unique_ptr<TrackSource>> sources;  // the producer's only

    MediaTime timeOfFrame(int64_t k) const {
        return range.start + MediaTime::make(video->frameDuration.value * k, video->frameDuration.timescale);
    }

    void produce(uint64_t gen) {
        if (video->followsSourceFrames) {
            produceFollowing(gen);
            return;
        }
        for (;;) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return stop || producedSeq - nextSeq < maxInFlight; });
            if (stop) return;
            const int64_t k = frameIndex++;
            const int64_t seq = producedSeq++;
            const MediaTime t = timeOfFrame(k);
            if (!t.isNumeric() || !(t < range.end())) {
                endSeq = seq;
                --producedSeq;
                cv.notify_all();
                return;
            }
            lock.unlock();

            compose(gen, seq, t, std::nullopt, nullptr);
        }
    }

    // Frames at the times of the first video track's source frames within the range.
    void produceFollowing(uint64_t gen) {
        const auto videoTracks = composition->tracksWithMediaType(MediaType::Video);
        const CompositionTrackRef lead = videoTracks.empty() ? nullptr : videoTracks.front();
        std::unique_ptr<TrackSource> leadSource = lead ? std::make_unique<TrackSource>(lead) : nullptr;
        // After a seek the frames from the seek's time on; a frame within a microsecond of it
        // counts as at it.
        const MediaTime from = followFrom.isNumeric() ? followFrom - MediaTime::make(1, 1000000) : MediaTime::invalid();
        if (leadSource && from.isNumeric()) leadSource->startNear(from);
        for (;;) {
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return stop || producedSeq - nextSeq < maxInFlight; });
                if (stop) return;
            }
            MediaTime t;
            int64_t number = 0;
            std::string error;
            PixelBufferRef frame;
            for (;;) {
                frame = leadSource ? leadSource->nextFrame(&t, &number, &error) : nullptr;
                if (!frame || !(t < range.start || (from.isNumeric() && t < from))) break;
            }
            std::unique_lock lock(m);
            if (stop) return;
            const int64_t seq = producedSeq++;
            ++frameIndex;
            if (!error.empty()) {
                lock.unlock();
                deliver(gen, seq, {ComposedFrame::Status::Error, t, nullptr, error});
                continue;
            }
            if (!frame || !(t < range.end())) {
                endSeq = seq;
                --producedSeq;
                cv.notify_all();
                return;
            }
            lock.unlock();
            compose(gen, seq, t, number, &frame);
        }
    }

    // Composes the frame at time t (the lead track's frame given when following the source).
    void compose(uint64_t gen, int64_t seq, MediaTime t, std::optional<int64_t> sourceNumber, const PixelBufferRef* leadFrame) {
        {
            const VideoCompositionInstructionRef instruction = video->instructionForTime(t);
            if (!instruction) {
                deliver(gen, seq, {ComposedFrame::Status::Error, t, nullptr, "no instruction covers the time"});
                return;
            }
            std::vector<int32_t> ids;
            if (auto required = instruction->requiredSourceTrackIDs()) {
                ids = *required;
            } else {
                for (const auto& track : composition->tracksWithMediaType(MediaType::Video)) ids.push_back(track->trackID());
            }
            std::vector<std::pair<int32_t, PixelBufferRef>> frames;
            std::string failure;
            const auto videoTracks = composition->tracksWithMediaType(MediaType::Video);
            const int32_t leadID = leadFrame != nullptr && !videoTracks.empty() ? videoTracks.front()->trackID() : -1;
            for (int32_t id : ids) {
                if (id == leadID) {
                    frames.emplace_back(id, *leadFrame);
                    continue;
                }
                auto& source = sources[id];
                const CompositionTrackRef track = composition->trackWithID(id);
                if (!track || track->mediaType() != MediaType::Video) continue;
                if (!source) source = std::make_unique<TrackSource>(track);
                std::string error;
                frames.emplace_back(id, source->frameAt(t, &error));
                if (failure.empty()) failure = error;
            }
            if (!failure.empty()) {
                // A source that failed (its data ended before this time) fails the frame.
                deliver(gen, seq, {ComposedFrame::Status::Error, t, nullptr, failure});
                return;
            }
            {
                std::lock_guard guard(m);
                ++inFlight;
            }
            std::weak_ptr<State> weak = weak_from_this();
            auto request = std::make_shared<AsynchronousVideoCompositionRequest>(
                t, context, instruction, std::move(frames),
                [weak, gen, seq, t](AsynchronousVideoCompositionRequest::Outcome outcome, PixelBufferRef frame,
                                    const std::string& text) {
                    auto self = weak.lock();
                    if (!self) return;
                    ComposedFrame result;
                    result.time = t;
                    switch (outcome) {
                    case AsynchronousVideoCompositionRequest::Outcome::Frame:
                        result.status = ComposedFrame::Status::Frame;
                        result.buffer = std::move(frame);
                        break;
                    case AsynchronousVideoCompositionRequest::Outcome::Cancelled:
                        result.status = ComposedFrame::Status::Cancelled;
                        break;
                    default:
                        result.status = ComposedFrame::Status::Error;
                        result.error = text.empty() ? "the compositor gave no frame" : text;
                        break;
                    }
                    self->finished(gen, seq, std::move(result));
                });
            if (sourceNumber) request->setSourceFrameNumber(*sourceNumber);
            compositor->startVideoCompositionRequest(std::move(request));
        }
    }

    void deliver(uint64_t gen, int64_t seq, ComposedFrame frame) {
        std::lock_guard lock(m);
        if (gen == generation) results.emplace(seq, std::move(frame));
        cv.notify_all();
    }

    void finished(uint64_t gen, int64_t seq, ComposedFrame frame) {
        std::lock_guard lock(m);
        --inFlight;
        if (gen == generation) results.emplace(seq, std::move(frame));
        cv.notify_all();
    }

    // Stops the producer, cancels the compositor's pending requests and waits for every one.
    void halt() {
        {
            std::lock_guard lock(m);
            stop = true;
            cv.notify_all();
        }
        if (producer.joinable()) producer.join();
        if (compositor) compositor->cancelAllPendingVideoCompositionRequests();
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return inFlight == 0; });
    }

    void launch() {
        stop = false;
        const uint64_t gen = generation;
        producer = std::thread([self = shared_from_this(), gen] { self->produce(gen); });
    }
};

std::shared_ptr<CompositionReader> CompositionReader::create(std::shared_ptr<const Composition> composition,
                                                             std::shared_ptr<const VideoComposition> videoComposition,
                                                             std::string* error) {
    auto refuse = [&](const char* text) -> std::shared_ptr<CompositionReader> {
        if (error) *error = text;
        return nullptr;
    };
    if (!composition || !videoComposition) return refuse("no composition");
    if (!videoComposition->frameDuration.isNumeric() || videoComposition->frameDuration.value <= 0) {
        return refuse("the frame duration is not positive");
    }
    if (!videoComposition->customVideoCompositorFactory) return refuse("no compositor");
    std::shared_ptr<CompositionReader> reader(new CompositionReader());
    reader->s_ = std::make_shared<State>();
    reader->s_->composition = std::move(composition);
    reader->s_->video = std::move(videoComposition);
    reader->s_->range = {MediaTime::zero(), reader->s_->composition->duration()};
    return reader;
}

CompositionReader::~CompositionReader() {
    if (s_) cancelReading();
}

void CompositionReader::setTimeRange(MediaTimeRange range) {
    std::lock_guard lock(s_->m);
    if (!s_->started && range.isValid()) s_->range = range;
}

void CompositionReader::setMaxRequestsInFlight(int count) {
    std::lock_guard lock(s_->m);
    if (!s_->started) s_->maxInFlight = std::max(1, count);
}

bool CompositionReader::startReading() {
    State& s = *s_;
    {
        std::lock_guard lock(s.m);
        if (s.started) return false;
        s.started = true;
    }
    s.compositor = s.video->customVideoCompositorFactory();
    if (!s.compositor) {
        s.error = "the compositor could not be made";
        return false;
    }
    // A composition without a render size leaves the compositor its own size and renders at
    // the composition's natural size.
    const Size renderSize = s.video->renderSize;
    const bool sized = renderSize.width > 0 && renderSize.height > 0;
    if (sized) s.compositor->setFrameSize(renderSize);
    s.context = VideoCompositionRenderContext::create(sized ? renderSize : s.composition->naturalSize);
    if (!s.context) {
        s.error = "no render context for the render size";
        return false;
    }
    s.compositor->renderContextChanged(s.context);
    std::lock_guard lock(s.m);
    s.launch();
    return true;
}

ComposedFrame CompositionReader::copyNextFrame() {
    State& s = *s_;
    std::unique_lock lock(s.m);
    if (!s.started || !s.context) return {};
    s.cv.wait(lock, [&] { return s.results.count(s.nextSeq) != 0 || (s.endSeq && s.nextSeq >= *s.endSeq); });
    auto it = s.results.find(s.nextSeq);
    if (it == s.results.end()) return {};
    ComposedFrame frame = std::move(it->second);
    s.results.erase(it);
    ++s.nextSeq;
    s.cv.notify_all();
    return frame;
}

void CompositionReader::seek(MediaTime time) {
    State& s = *s_;
    {
        std::lock_guard lock(s.m);
        if (!s.started || !s.context) return;
    }
    s.halt();
    std::lock_guard lock(s.m);
    ++s.generation;
    s.results.clear();
    s.nextSeq = s.producedSeq;
    s.endSeq.reset();
    const MediaTime offset = time - s.range.start;
    const MediaTime step = s.video->frameDuration;
    int64_t k = 0;
    if (offset.isNumeric() && offset.value > 0) {
        k = int64_t(offset.convertScale(step.timescale).value / step.value);
        if (s.timeOfFrame(k + 1) <= time) ++k;  // rounding of the scale change
    }
    s.frameIndex = k;
    s.followFrom = time;
    s.launch();
}

void CompositionReader::cancelReading() {
    State& s = *s_;
    s.halt();
    std::lock_guard lock(s.m);
    if (!s.endSeq || *s.endSeq > s.producedSeq) s.endSeq = s.producedSeq;
    s.sources.clear();
    s.cv.notify_all();
}

VideoCompositorRef CompositionReader::compositor() const { return s_->compositor; }
RenderContextRef CompositionReader::renderContext() const { return s_->context; }
std::string CompositionReader::error() const { return s_->error; }

int64_t CompositionReader::frameCount() const {
    const State& s = *s_;
    const MediaTime length = s.range.duration.convertScale(s.video->frameDuration.timescale);
    if (!length.isValid() || length.value <= 0) return 0;
    return (length.value + s.video->frameDuration.value - 1) / s.video->frameDuration.value;
}

}  // namespace QuilPlatform
