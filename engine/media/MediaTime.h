// Media time: rational time stamps that carry their own time base and frame length, ranges of
// them, frame rates, comparison and arithmetic across time bases, and their text forms (SMPTE
// time codes, range texts). Every function works only on its arguments and is safe to call
// from any number of threads; none throws, and only the two string forms allocate.
//
// No operation divides by zero or overflows: products of ticks and bases are formed in 128
// bits and the results are clamped to the 64-bit range (results that fit 64 bits are exact).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace Orvane::Media {

// {Ticks, TicksPerFrame, TicksPerSecond}: seconds = Ticks / TicksPerSecond, frame rate =
// TicksPerSecond / TicksPerFrame. Ticks = kUndefinedTicks means undefined; a TicksPerSecond of
// 0 means no base (treated like undefined where the operations say so).
struct MediaTime {
    int64_t Ticks;
    int64_t TicksPerFrame;
    int64_t TicksPerSecond;
};
static_assert(sizeof(MediaTime) == 24);

inline constexpr int64_t kUndefinedTicks = std::numeric_limits<int64_t>::min();
inline constexpr MediaTime UndefinedMediaTime{kUndefinedTicks, 1, 1};
inline constexpr MediaTime ZeroMediaTime{0, 1, 1};
// Base of the times made from seconds.
inline constexpr int64_t kSecondsTimeBase = 600000000;

inline constexpr bool IsUndefinedMediaTime(const MediaTime& t) { return t.Ticks == kUndefinedTicks; }

struct MediaTimeRange {
    MediaTime Start;
    MediaTime Duration;
};
inline constexpr MediaTimeRange UndefinedMediaTimeRange{UndefinedMediaTime, UndefinedMediaTime};

// A frame rate as a fraction: per-second first (the reverse of MediaTime), then a flag byte
// that is stored unchanged.
struct MediaFrameRate {
    int64_t TicksPerSecond;
    int64_t TicksPerFrame;
    uint8_t Flag;
};
static_assert(sizeof(MediaFrameRate) == 24);

struct MediaFrameNumber {
    int64_t Frame;
    int64_t Remainder;  // ticks past the frame's start
};

// Rounding modes of RescaleMediaTime.
enum MediaTimeRounding : int32_t {
    MediaTimeRound_Truncate = 0,
    MediaTimeRound_Nearest = 1,
    MediaTimeRound_Down = 2,  // truncating, as 0
    MediaTimeRound_Up = 3,
    MediaTimeRound_SameFrameDown = 4,
    MediaTimeRound_SameFrameUp = 5,
    MediaTimeRound_FloorToFrame = 6,
    MediaTimeRound_CeilToFrame = 7,
};

// Greatest common divisor of |a| and |b|; 1 when either is 0.
int64_t GreatestCommonDivisor(int64_t a, int64_t b);

// {seconds x base rounded to a tick, base, base}. Rounding: double product + 0.5, truncated;
// a product outside the 64-bit range is clamped, NaN gives undefined ticks.
MediaTime MediaTimeFromSeconds(int64_t base, double seconds);
MediaTime MediaTimeFromSecondsAt(int64_t ticksPerFrame, int64_t ticksPerSecond, double seconds);
// As above, then Ticks reduced by Ticks mod TicksPerFrame (truncating remainder; none for 0).
MediaTime FrameAlignedMediaTimeFromSeconds(int64_t ticksPerFrame, int64_t ticksPerSecond, double seconds);
MediaTime NtscMediaTimeFromSeconds(double seconds, int32_t mode);  // in {1001, 30000}
MediaTime PalMediaTimeFromSeconds(double seconds, int32_t mode);   // in {1, 25}

// The source in the new base by mode (MediaTimeRounding). A source or new TicksPerSecond of 0
// copies the source. Modes 4 and 5 keep the frame number (0 when the source TicksPerFrame is
// 0); modes 6 and 7 snap to the new frame grid and act as mode 2 when the new TicksPerFrame
// is 0; unknown modes act as mode 2. out may be source.
void RescaleMediaTime(const MediaTime* source, int64_t newTicksPerFrame, int64_t newTicksPerSecond, MediaTime* out,
                      int32_t mode);

// {frame number, remaining ticks} of the time rescaled to the rate with mode; {0, 0} when the
// rate's TicksPerFrame is 0.
MediaFrameNumber MediaTimeToFrameNumber(const MediaFrameRate* rate, int32_t mode, MediaTime time);

// The common frame length and base of two times. A TicksPerSecond of 0 on one side gives the
// other side's pair.
void CommonMediaTimeBase(int64_t ticksPerFrame1, int64_t ticksPerSecond1, int64_t ticksPerFrame2,
                         int64_t ticksPerSecond2, int64_t* outTicksPerFrame, int64_t* outTicksPerSecond);
// time's three fields rescaled (truncating) to the common TicksPerSecond of both; a time
// without base stays as it is.
void RescaleToCommonMediaTimeBase(MediaTime* time, const MediaTime* other);

// -1, 0 or 1. Undefined and base-less times sort first; one tick of difference counts as equal
// when one base is below 600000000 and the other at or above it.
int32_t CompareMediaTime(const MediaTime* a, const MediaTime* b);

// a + b and a - b in a's base (b rounded to the nearest tick). b undefined or base-less: a; a
// undefined or base-less: UndefinedMediaTime.
void AddMediaTime(MediaTime* out, const MediaTime* a, const MediaTime* b);
void SubtractMediaTime(MediaTime* out, const MediaTime* a, const MediaTime* b);
// The same in the common base of both, without rounding.
void AddMediaTimeExact(MediaTime* out, const MediaTime* a, const MediaTime* b);
void SubtractMediaTimeExact(MediaTime* out, const MediaTime* a, const MediaTime* b);
void AddMediaTimeFrames(MediaTime* out, const MediaTime* time, uint64_t frames);
void SubtractMediaTimeFrames(MediaTime* out, const MediaTime* time, uint64_t frames);
// The three fields divided by their common divisor; an undefined time stays as it is.
void ReduceMediaTime(const MediaTime* time, MediaTime* out);

// The rate of fps frames per second over base 300300 (below 150), 100100 (below 450) or
// 600000000, reduced. Non-finite fps gives {0, 1}.
void MediaFrameRateFromFps(MediaFrameRate* out, uint8_t flag, double fps);

// time moved by n frames and clamped to [lower, upper]. With a rate everything is first
// rescaled to it (bounds inward, to whole frames when wholeFrames is set).
void StepMediaTimeClamped(const MediaTime* time, int64_t n, MediaTime* out, const MediaTime* lower,
                          const MediaTime* upper, const MediaFrameRate* rate, bool wholeFrames);
// The same within the range's frames (the last frame starts one frame of Start before its end).
void StepMediaTimeInRange(const MediaTime* time, int64_t n, MediaTime* out, const MediaTimeRange* range,
                          const MediaFrameRate* rate, bool wholeFrames);

// Ranges. Valid: Start defined with non-zero frame and base, Duration defined, not negative,
// with non-zero frame and base.
bool IsValidMediaTimeRange(const MediaTimeRange* range);
void MediaTimeRangeEnd(const MediaTimeRange* range, MediaTime* end);
void MediaTimeRangeFromSeconds(MediaTimeRange* out, double start, double duration);
void MediaTimeRangeFromSecondsSpan(MediaTimeRange* out, double start, double end);
void NtscMediaTimeRangeFromSeconds(MediaTimeRange* out, int32_t rangeMode, double start, double end);
void PalMediaTimeRangeFromSeconds(MediaTimeRange* out, int32_t rangeMode, double start, double end);
// Range mode 6 rounds inward, 7 outward, any other: start down, end up.
void RescaleMediaTimeRange(const MediaTimeRange* range, int64_t newTicksPerFrame, int64_t newTicksPerSecond,
                           MediaTimeRange* out, int32_t rangeMode);
int32_t CompareMediaTimeRange(const MediaTimeRange* a, const MediaTimeRange* b);
bool IntersectMediaTimeRange(MediaTimeRange* out, const MediaTimeRange* a, const MediaTimeRange* b);
bool UnionMediaTimeRange(MediaTimeRange* out, const MediaTimeRange* a, const MediaTimeRange* b);
bool ExtendMediaTimeRange(MediaTimeRange* out, const MediaTimeRange* range, const MediaTime* before,
                          const MediaTime* after);
bool MediaTimeRangeAround(MediaTimeRange* out, const MediaTime* time, const MediaTime* before,
                          const MediaTime* after);
bool ExtendMediaTimeRangeBy(MediaTimeRange* out, const MediaTimeRange* range, const MediaTime* amount);
bool MediaTimeRangeAroundBy(MediaTimeRange* out, const MediaTime* time, const MediaTime* amount);
bool OneFrameMediaTimeRange(MediaTimeRange* out, const MediaTime* time);
bool MediaTimeRangeContainsRange(const MediaTimeRange* a, const MediaTimeRange* b);
bool MediaTimeRangeContainsSpan(const MediaTimeRange* range, const MediaTime* t0, const MediaTime* t1);
bool MediaTimeSpanContainsSpan(const MediaTime* s0, const MediaTime* e0, const MediaTime* s1, const MediaTime* e1);
bool MediaTimeRangeContainsTime(const MediaTimeRange* range, const MediaTime* t, bool instant);

// ---- Text forms ----

// The SMPTE time code of {ticks, ticksPerFrame, ticksPerSecond} into buffer: hh:mm:ss<sep>ff
// with 2 to 5 frame digits by the rate; drop frame (";") only at 29.97 with noDrop 0; times
// from seconds (frame = base) show milliseconds after "."; "-" before a negative time;
// "--:--:--:--" for an undefined or base-less time and "*Wrong-TC*" for a negative rate (these
// need more than 11 bytes). separator 0 chooses automatically. A buffer too small gets an
// empty string and an error diagnostic "Timecode Buffer to small: required:N has:M"; the
// result is then null, else buffer.
char* SmpteTimecodeText(char* buffer, size_t size, int64_t ticks, int64_t ticksPerFrame, int64_t ticksPerSecond,
                        uint8_t noDrop, char separator);
std::string SmpteTimecodeString(const MediaTime& time, uint8_t noDrop, char separator);

// Splits a time code into at most capacity numbers and the separator after each (0 after the
// last). Text with ':', ';' or '.' is read as separated numbers; other text as digit pairs,
// the last number taking the remaining digits. end (may be null) receives where reading
// stopped, null when nothing was read; negative (may be null) whether a leading '-' was seen.
int32_t SplitTimecodeText(const char* text, int64_t* numbers, char* separators, int32_t capacity,
                          const char** end, bool* negative);

// The ticks of a time code at {ticksPerFrame, ticksPerSecond}. Drop-frame counting applies only
// at a nominal rate of 30 (mode 2, mode 0 with ';' or '.' before the frames, modes above 2);
// every other rate counts non-drop, so a formatted time code parses back to its frame. False
// for null pointers, a rate part of 0 or less, or text without numbers.
bool ParseSmpteTimecode(int64_t* outTicks, const char* text, int64_t ticksPerFrame, int64_t ticksPerSecond,
                        int32_t mode);

// The parts of a range selected by the bits 1 (start), 2 (end), 4 (duration).
inline constexpr int32_t MediaTimeRangeText_Start = 1;
inline constexpr int32_t MediaTimeRangeText_End = 2;
inline constexpr int32_t MediaTimeRangeText_Duration = 4;

// Time codes of start, end and duration into the given buffers (each may be null).
void MediaTimeRangeTexts(const MediaTimeRange* range, char* start, size_t startSize, char* end, size_t endSize,
                         char* duration, size_t durationSize, uint8_t noDrop, char separator);
// One text of the selected parts: "start - end  /duration/" and its subsets; "?" for none.
char* MediaTimeRangeText(char* buffer, size_t size, const MediaTimeRange* range, int32_t selection, uint8_t noDrop,
                         char separator);
std::string MediaTimeRangeString(const MediaTimeRange& range, int32_t selection, uint8_t noDrop, char separator);

}  // namespace Orvane::Media
