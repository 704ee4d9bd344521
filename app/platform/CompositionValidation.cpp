/*
 * Checks a video composition's settings and instruction ranges against its composition, and turns
 * both into text lines for the log. The validator makes one pass over the instructions in list
 * order, remembering how far the time line is covered, and hands each fault to the handler, whose
 * answer decides whether the pass goes on. The describing functions nest: times are formatted
 * first, then ranges, then the objects holding them, and the dump logs the finished texts one by
 * one. The log's sink is kept between calls behind one mutex.
 */
#include "CompositionValidation.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include <QLoggingCategory>
#include <QtGlobal>

// The system log's lines are diagnostics: shown on request (QT_LOGGING_RULES="quillane.*=true").
Q_LOGGING_CATEGORY(lcSystem, "quillane.system", QtWarningMsg)

namespace QuilPlatform {

namespace {

std::mutex& SinkLock() {
    static std::mutex lock;
    return lock;
}

std::function<void(const std::string&)>& Sink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}

const char* TypeName(MediaType type) {
    switch (type) {
        case MediaType::Video: return "vide";
        case MediaType::Audio: return "soun";
        case MediaType::TimeCode: return "tmcd";
    }
    return "?";
}

// The comparison alone would not do: a time that is not numeric, such as positive infinity, must
// not pass as a duration.
bool PositiveNumeric(const MediaTime& t) { return t.isNumeric() && t > MediaTime::zero(); }

}  // namespace

void SystemLog(const std::string& line) {
    {
        // The sink is called with the lock held, so replacing it waits for a running call to
        // return. A sink must not log or set a sink itself: the mutex is not recursive.
        std::lock_guard<std::mutex> guard(SinkLock());
        if (Sink()) {
            Sink()(line);
            return;
        }
    }
    // Without "%s" a percent sign in the line would be read as a format specifier.
    qCInfo(lcSystem, "%s", line.c_str());
}

void SetSystemLogSinkForTesting(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> guard(SinkLock());
    Sink() = std::move(sink);
}

std::string TimeShow(MediaTime t) {
    if (!t.isValid()) return "{INVALID}";
    if (t.isPositiveInfinity()) return "{+INFINITY}";
    if (!t.isNumeric()) return "{INDEFINITE}";
    char text[96];
    // A value of 1001 with a timescale of 30000 gives {1001/30000 = 0.033}.
    std::snprintf(text, sizeof text, "{%" PRId64 "/%" PRId32 " = %.3f}", t.value, t.timescale, t.seconds());
    return text;
}

std::string TimeRangeShow(MediaTimeRange r) { return "{" + TimeShow(r.start) + ", " + TimeShow(r.duration) + "}"; }

std::string Describe(const Composition& composition) {
    char text[128];
    std::snprintf(text, sizeof text, "<Composition %p, naturalSize = %gx%g, tracks = %zu, duration = ", static_cast<const void*>(&composition),
                  composition.naturalSize.width, composition.naturalSize.height, composition.tracks().size());
    return text + TimeShow(composition.duration()) + ">";
}

std::string Describe(const CompositionTrack& track) {
    char text[128];
    std::snprintf(text, sizeof text, "<CompositionTrack %p, trackID = %d, mediaType = %s, segments = %zu>", static_cast<const void*>(&track),
                  track.trackID(), TypeName(track.mediaType()), track.segments().size());
    return text;
}

std::string Describe(const CompositionSegment& segment) {
    return "<CompositionSegment target = " + TimeRangeShow(segment.targetRange) + ", source = " + TimeRangeShow(segment.sourceRange) +
           ", trackID = " + std::to_string(segment.sourceTrack ? segment.sourceTrack->trackID : 0) + ">";
}

std::string Describe(const VideoComposition& vc) {
    char text[160];
    std::snprintf(text, sizeof text, "<VideoComposition %p, renderSize = %gx%g, instructions = %zu, customCompositor = %s, frameDuration = ",
                  static_cast<const void*>(&vc), vc.renderSize.width, vc.renderSize.height, vc.instructions.size(),
                  vc.customVideoCompositorFactory ? "YES" : "NO");
    return text + TimeShow(vc.frameDuration) + ">";
}

std::string DescribeTrackIDs(const VideoCompositionInstruction& instruction) {
    const auto ids = instruction.requiredSourceTrackIDs();
    // No list and an empty list read differently: (null) against ().
    if (!ids) return "(null)";
    std::string text = "(";
    for (size_t i = 0; i < ids->size(); ++i) text += (i ? ", " : "") + std::to_string((*ids)[i]);
    return text + ")";
}

std::string Describe(const VideoCompositionInstruction& instruction) {
    char text[64];
    std::snprintf(text, sizeof text, "<VideoCompositionInstruction %p, timeRange = ", static_cast<const void*>(&instruction));
    return text + TimeRangeShow(instruction.timeRange()) + ", requiredSourceTrackIDs = " + DescribeTrackIDs(instruction) + ">";
}

bool ValidateVideoComposition(const VideoComposition& vc, const Composition& composition, VideoCompositionValidationHandling* handler) {
    bool valid = true;
    // Each fault: false when the handler stops the walk.
    auto invalidKey = [&](const char* key) {
        // The result stays false even when the handler lets the walk go on; without a handler the
        // walk goes on.
        valid = false;
        return !handler || handler->shouldContinueValidatingAfterFindingInvalidValueForKey(vc, key);
    };
    // The handler is asked only when the first test has found a fault, and a refusal ends
    // validation here. Negating the whole comparison also catches a NaN size.
    if (!(vc.renderSize.width > 0 && vc.renderSize.height > 0) && !invalidKey("renderSize")) return false;
    if (!PositiveNumeric(vc.frameDuration) && !invalidKey("frameDuration")) return false;
    const bool hasVideo = !composition.tracksWithMediaType(MediaType::Video).empty();
    if (hasVideo && vc.instructions.empty() && !invalidKey("instructions")) return false;

    // End of the stretch accounted for so far. With instructions at 0 to 2 s and 3 to 5 s in a
    // composition of 6 s, the loop reports a gap starting at 2 s and the check after it one
    // starting at 5 s, each 1 s long.
    MediaTime covered = MediaTime::zero();
    for (const VideoCompositionInstructionRef& instruction : vc.instructions) {
        if (!instruction) continue;
        const MediaTimeRange r = instruction->timeRange();
        // A start before the covered end means overlap or wrong order, or a negative start for the
        // first instruction. Such an instruction does not move the covered end: after 0 to 4 s,
        // one at 2 to 6 s is reported, and a next one starting at 6 s also brings a report of the
        // gap from 4 to 6 s.
        if (!r.start.isNumeric() || !PositiveNumeric(r.duration) || r.start < covered) {
            valid = false;
            if (handler && !handler->shouldContinueValidatingAfterFindingInvalidTimeRangeInInstruction(vc, *instruction)) return false;
        } else {
            if (covered < r.start) {
                valid = false;
                if (handler && !handler->shouldContinueValidatingAfterFindingEmptyTimeRange(vc, MediaTimeRange::make(covered, r.start - covered)))
                    return false;
            }
            covered = r.end();
        }
        std::vector<int32_t> ids = instruction->requiredSourceTrackIDs().value_or(std::vector<int32_t>{});
        // A passthrough track must be a video track of the composition like the required ones; 0
        // stands for none.
        if (instruction->passthroughTrackID() != 0) ids.push_back(instruction->passthroughTrackID());
        for (int32_t id : ids) {
            const CompositionTrackRef track = composition.trackWithID(id);
            if (track && track->mediaType() == MediaType::Video) continue;
            valid = false;
            if (handler && !handler->shouldContinueValidatingAfterFindingInvalidTrackIDInInstruction(vc, *instruction, composition))
                return false;
            break;  // one report per instruction
        }
    }
    const MediaTime duration = composition.duration();
    // An empty instruction list is left to the key check above, so the whole duration is not
    // reported as a gap too. An instruction running past the composition's end is not counted as a
    // fault.
    if (!vc.instructions.empty() && duration.isNumeric() && covered < duration) {
        valid = false;
        if (handler && !handler->shouldContinueValidatingAfterFindingEmptyTimeRange(vc, MediaTimeRange::make(covered, duration - covered)))
            return false;
    }
    return valid;
}

void DumpComposition(const Composition* composition, const VideoComposition* vc) {
    if (!composition) return;
    // Each line takes the log's lock by itself, so lines from other threads may fall between those
    // of one dump.
    SystemLog("composition: " + Describe(*composition));
    SystemLog("composition.duration: " + TimeShow(composition->duration()));
    SystemLog("composition.tracks: " + std::to_string(composition->tracks().size()) + " tracks");
    for (const CompositionTrackRef& track : composition->tracks()) {
        SystemLog("track: " + Describe(*track));
        SystemLog("track.segments: " + std::to_string(track->segments().size()) + " segments");
        for (const CompositionSegment& segment : track->segments()) {
            SystemLog("segment: " + Describe(segment));
            SystemLog("segment.sourceURL: " + (segment.asset ? segment.asset->path() : std::string("(null)")));
        }
    }
    if (!vc) {
        SystemLog("videoComposition: (null)");
        return;
    }
    SystemLog("videoComposition: " + Describe(*vc));
    for (const VideoCompositionInstructionRef& instruction : vc->instructions) {
        if (!instruction) continue;
        SystemLog("instruction: " + Describe(*instruction));
        SystemLog(TimeRangeShow(instruction->timeRange()));
        SystemLog("instruction.requiredSourceTrackIDs: " + DescribeTrackIDs(*instruction));
    }
}

}  // namespace QuilPlatform
