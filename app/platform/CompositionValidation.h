// Validation of a video composition against its composition, and the diagnostic texts of
// compositions for the system log.
//
// ValidateVideoComposition walks the video composition and asks a handler whether to go on
// after each fault it finds: a key with an invalid value ("renderSize", "frameDuration",
// "instructions" when there is none although the composition has video), a stretch of the
// composition that no instruction covers, an instruction whose range is invalid, empty, out
// of order or overlapping the one before, and an instruction that names a track the
// composition has no video track for.
#pragma once

#include <functional>
#include <string>

#include "Composition.h"

namespace QuilPlatform {

class VideoCompositionValidationHandling {
public:
    virtual ~VideoCompositionValidationHandling() = default;
    // Each answers whether validation goes on.
    virtual bool shouldContinueValidatingAfterFindingInvalidValueForKey(const VideoComposition& videoComposition,
                                                                        const std::string& key) = 0;
    virtual bool shouldContinueValidatingAfterFindingEmptyTimeRange(const VideoComposition& videoComposition,
                                                                    MediaTimeRange timeRange) = 0;
    virtual bool shouldContinueValidatingAfterFindingInvalidTimeRangeInInstruction(const VideoComposition& videoComposition,
                                                                                   const VideoCompositionInstruction& instruction) = 0;
    virtual bool shouldContinueValidatingAfterFindingInvalidTrackIDInInstruction(const VideoComposition& videoComposition,
                                                                                 const VideoCompositionInstruction& instruction,
                                                                                 const Composition& asset) = 0;
};

// True when no fault was found. Stops at the first fault the handler answers NO to (false);
// without a handler every fault is passed over and counted.
bool ValidateVideoComposition(const VideoComposition& videoComposition, const Composition& composition,
                              VideoCompositionValidationHandling* handler);

// One line to the system log (stderr through Qt's message handler). A test may catch the
// lines instead; an empty sink restores the log.
void SystemLog(const std::string& line);
void SetSystemLogSinkForTesting(std::function<void(const std::string&)> sink);

// Texts of the diagnostic lines.
std::string TimeShow(MediaTime t);             // {value/timescale = seconds}, or {INVALID}
std::string TimeRangeShow(MediaTimeRange r);   // {{start}, {duration}}
std::string Describe(const Composition& composition);
std::string Describe(const CompositionTrack& track);
std::string Describe(const CompositionSegment& segment);
std::string Describe(const VideoComposition& videoComposition);
std::string Describe(const VideoCompositionInstruction& instruction);
// (1, 2) or "(null)" for an instruction that needs every track.
std::string DescribeTrackIDs(const VideoCompositionInstruction& instruction);

// Writes the composition, its tracks with their segments and source files, the video
// composition and its instructions to the system log; nothing without a composition.
void DumpComposition(const Composition* composition, const VideoComposition* videoComposition);

}  // namespace QuilPlatform
