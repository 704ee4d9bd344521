// Media time arithmetic. Products are formed in 128 bits and clamped to 64 bits at the end;
// divisors are checked before every division.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "media/MediaTime.h"

namespace Orvane::Media {

namespace {

__extension__ typedef __int128 Wide;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t Clamp(Wide v) {
    if (v > static_cast<Wide>(kMax)) return kMax;
    if (v < static_cast<Wide>(kMin)) return kMin;
    return static_cast<int64_t>(v);
}

// Truncating quotient; the callers never pass a zero divisor.
Wide Div(Wide a, Wide b) { return a / b; }

uint64_t AbsU(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

uint64_t GcdU(uint64_t a, uint64_t b) {
    while (b != 0) {
        const uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// seconds x base + 0.5, truncated; clamped, NaN undefined.
int64_t RoundTicks(double seconds, int64_t base) {
    const double v = seconds * static_cast<double>(base) + 0.5;
    if (std::isnan(v)) return kUndefinedTicks;
    if (v >= 9223372036854775807.0) return kMax;
    if (v <= -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(v);
}

bool HasBase(const MediaTime& t) { return t.TicksPerSecond != 0; }
bool Usable(const MediaTime& t) { return !IsUndefinedMediaTime(t) && HasBase(t); }

// ticks x to / from, truncating (from is not 0).
int64_t ScaleTicks(int64_t ticks, int64_t to, int64_t from) {
    if (to == from) return ticks;
    return Clamp(Div(static_cast<Wide>(ticks) * to, from));
}

// Shared first steps of the four additions: true when out is final.
bool AddPrologue(MediaTime* out, const MediaTime& a, const MediaTime& b, bool subtract) {
    if (a.TicksPerFrame == b.TicksPerFrame && a.TicksPerSecond == b.TicksPerSecond) {
        const Wide sum = subtract ? static_cast<Wide>(a.Ticks) - b.Ticks : static_cast<Wide>(a.Ticks) + b.Ticks;
        *out = {Clamp(sum), a.TicksPerFrame, a.TicksPerSecond};
        return true;
    }
    if (!Usable(b)) {
        *out = a;
        return true;
    }
    if (!Usable(a)) {
        *out = UndefinedMediaTime;
        return true;
    }
    return false;
}

void AddRounded(MediaTime* out, const MediaTime* pa, const MediaTime* pb, bool subtract) {
    const MediaTime a = *pa;
    const MediaTime b = *pb;
    if (AddPrologue(out, a, b, subtract)) return;
    int64_t bt = b.Ticks;
    if (a.TicksPerSecond != b.TicksPerSecond) {
        bt = Clamp(Div(static_cast<Wide>(b.Ticks) * a.TicksPerSecond + b.TicksPerSecond / 2, b.TicksPerSecond));
    }
    const Wide sum = subtract ? static_cast<Wide>(a.Ticks) - bt : static_cast<Wide>(a.Ticks) + bt;
    *out = {Clamp(sum), a.TicksPerFrame, a.TicksPerSecond};
}

void AddExact(MediaTime* out, const MediaTime* pa, const MediaTime* pb, bool subtract) {
    const MediaTime a = *pa;
    const MediaTime b = *pb;
    if (AddPrologue(out, a, b, subtract)) return;
    int64_t frame = 0;
    int64_t base = 0;
    CommonMediaTimeBase(a.TicksPerFrame, a.TicksPerSecond, b.TicksPerFrame, b.TicksPerSecond, &frame, &base);
    if (base == 0) base = a.TicksPerSecond;
    const int64_t at = ScaleTicks(a.Ticks, base, a.TicksPerSecond);
    const int64_t bt = ScaleTicks(b.Ticks, base, b.TicksPerSecond);
    const Wide sum = subtract ? static_cast<Wide>(at) - bt : static_cast<Wide>(at) + bt;
    *out = {Clamp(sum), ScaleTicks(a.TicksPerFrame, base, a.TicksPerSecond), base};
}

bool BoundPresent(const MediaTime* t) {
    return t && !IsUndefinedMediaTime(*t) && t->TicksPerFrame != 0 && t->TicksPerSecond != 0;
}

// out = {start, end - start}; the result as the range functions give it.
bool FinishRange(MediaTimeRange* out, const MediaTime& start, const MediaTime& end) {
    if (!out) return CompareMediaTime(&start, &end) < 0;
    MediaTime duration;
    SubtractMediaTimeExact(&duration, &end, &start);
    out->Start = start;
    out->Duration = duration;
    return duration.Ticks > 0;
}

bool Less(const MediaTime& a, const MediaTime& b) { return CompareMediaTime(&a, &b) < 0; }
bool LessEq(const MediaTime& a, const MediaTime& b) { return CompareMediaTime(&a, &b) <= 0; }

}  // namespace

int64_t GreatestCommonDivisor(int64_t a, int64_t b) {
    if (a == 0 || b == 0) return 1;
    const uint64_t g = GcdU(AbsU(a), AbsU(b));
    return g > static_cast<uint64_t>(kMax) ? 1 : static_cast<int64_t>(g);
}

MediaTime MediaTimeFromSeconds(int64_t base, double seconds) { return {RoundTicks(seconds, base), base, base}; }

MediaTime MediaTimeFromSecondsAt(int64_t ticksPerFrame, int64_t ticksPerSecond, double seconds) {
    return {RoundTicks(seconds, ticksPerSecond), ticksPerFrame, ticksPerSecond};
}

MediaTime FrameAlignedMediaTimeFromSeconds(int64_t ticksPerFrame, int64_t ticksPerSecond, double seconds) {
    MediaTime t = MediaTimeFromSecondsAt(ticksPerFrame, ticksPerSecond, seconds);
    if (ticksPerFrame != 0 && !IsUndefinedMediaTime(t)) {
        t.Ticks = Clamp(static_cast<Wide>(t.Ticks) - static_cast<Wide>(t.Ticks) % ticksPerFrame);
    }
    return t;
}

MediaTime NtscMediaTimeFromSeconds(double seconds, int32_t mode) {
    const MediaTime s = MediaTimeFromSeconds(kSecondsTimeBase, seconds);
    MediaTime out;
    RescaleMediaTime(&s, 1001, 30000, &out, mode);
    return out;
}

MediaTime PalMediaTimeFromSeconds(double seconds, int32_t mode) {
    const MediaTime s = MediaTimeFromSeconds(kSecondsTimeBase, seconds);
    MediaTime out;
    RescaleMediaTime(&s, 1, 25, &out, mode);
    return out;
}

void RescaleMediaTime(const MediaTime* source, int64_t newFrame, int64_t newBase, MediaTime* out, int32_t mode) {
    const MediaTime src = *source;
    if (newBase == 0 || src.TicksPerSecond == 0) {
        *out = src;
        return;
    }
    const Wide t = src.Ticks;
    const Wide f = src.TicksPerFrame;
    const Wide s = src.TicksPerSecond;
    const bool sameBase = newBase == src.TicksPerSecond;
    if ((mode == MediaTimeRound_FloorToFrame || mode == MediaTimeRound_CeilToFrame) && newFrame == 0) {
        mode = MediaTimeRound_Down;
    }
    Wide ticks = 0;
    switch (mode) {
        case MediaTimeRound_Nearest:
            ticks = sameBase ? t : Div(t * newBase + s / 2, s);
            break;
        case MediaTimeRound_Up:
            ticks = sameBase ? t : Div(t * newBase + s - 1, s);
            break;
        case MediaTimeRound_SameFrameDown:
            ticks = f == 0 ? 0 : static_cast<Wide>(newFrame) * Div(t, f);
            break;
        case MediaTimeRound_SameFrameUp:
            ticks = f == 0 ? 0 : static_cast<Wide>(newFrame) * Div(t + f - 1, f);
            break;
        case MediaTimeRound_FloorToFrame:
        case MediaTimeRound_CeilToFrame: {
            const Wide e = sameBase ? t : Div(t * newBase, s);
            const Wide rem = e % newFrame;
            if (mode == MediaTimeRound_FloorToFrame) {
                ticks = rem >= 0 ? e - rem : e - newFrame - rem;
            } else {
                ticks = rem < 0 ? e - rem : (rem == 0 ? e : e + newFrame - rem);
            }
            break;
        }
        default:  // 0, 2 and unknown modes
            ticks = sameBase ? t : Div(t * newBase, s);
            break;
    }
    *out = {Clamp(ticks), newFrame, newBase};
}

MediaFrameNumber MediaTimeToFrameNumber(const MediaFrameRate* rate, int32_t mode, MediaTime time) {
    if (!rate || rate->TicksPerFrame == 0) return {0, 0};
    MediaTime r;
    RescaleMediaTime(&time, rate->TicksPerFrame, rate->TicksPerSecond, &r, mode);
    const int64_t frame = Clamp(Div(r.Ticks, rate->TicksPerFrame));
    return {frame, Clamp(static_cast<Wide>(r.Ticks) - static_cast<Wide>(frame) * rate->TicksPerFrame)};
}

void CommonMediaTimeBase(int64_t f1, int64_t s1, int64_t f2, int64_t s2, int64_t* outFrame, int64_t* outBase) {
    int64_t frame = 0;
    int64_t base = 0;
    if (f1 == f2 && s1 == s2) {
        frame = f1;
        base = s1;
    } else if (s1 == 0) {
        frame = f2;
        base = s2;
    } else if (s2 == 0) {
        frame = f1;
        base = s1;
    } else {
        const Wide e = static_cast<Wide>(s1) * s2;
        const Wide d1 = static_cast<Wide>(f1) * s2;
        const Wide d2 = static_cast<Wide>(f2) * s1;
        const Wide m = std::max(s1, s2);
        auto gcd = [](Wide a, Wide b) {
            if (a < 0) a = -a;
            if (b < 0) b = -b;
            while (b != 0) {
                const Wide t = a % b;
                a = b;
                b = t;
            }
            return a;
        };
        Wide candFrame = 0;
        Wide candBase = 0;
        if (d1 == d2) {
            const Wide g = (d1 != 0 && e != 0) ? gcd(d1, e) : 0;
            candFrame = g >= 2 ? d1 / g : d1;
            candBase = g >= 2 ? e / g : e;
        } else {
            candFrame = 1;
            candBase = e;
            if (d1 != 0 && d2 != 0 && e != 0) {
                const Wide h = gcd(d1, d2);
                if (h >= 2) {
                    const Wide g = gcd(h, e);
                    if (g >= 2) candBase = e / g;
                }
            }
        }
        if (candBase < m && candBase != 0) {
            frame = Clamp(candFrame * m / candBase);
            base = Clamp(m);
        } else {
            frame = Clamp(candFrame);
            base = Clamp(candBase);
        }
    }
    if (outFrame) *outFrame = frame;
    if (outBase) *outBase = base;
}

void RescaleToCommonMediaTimeBase(MediaTime* time, const MediaTime* other) {
    if (time->TicksPerSecond == 0) return;
    int64_t frame = 0;
    int64_t base = 0;
    CommonMediaTimeBase(time->TicksPerFrame, time->TicksPerSecond, other->TicksPerFrame, other->TicksPerSecond,
                        &frame, &base);
    if (base == 0 || base == time->TicksPerSecond) return;
    time->Ticks = IsUndefinedMediaTime(*time) ? kUndefinedTicks : ScaleTicks(time->Ticks, base, time->TicksPerSecond);
    time->TicksPerFrame = ScaleTicks(time->TicksPerFrame, base, time->TicksPerSecond);
    time->TicksPerSecond = base;
}

int32_t CompareMediaTime(const MediaTime* pa, const MediaTime* pb) {
    const MediaTime& a = *pa;
    const MediaTime& b = *pb;
    if (a.TicksPerSecond == b.TicksPerSecond) return a.Ticks < b.Ticks ? -1 : (a.Ticks > b.Ticks ? 1 : 0);
    if (!Usable(a)) return -1;
    if (!Usable(b)) return 1;
    const int64_t lo = std::min(a.TicksPerSecond, b.TicksPerSecond);
    const int64_t hi = std::max(a.TicksPerSecond, b.TicksPerSecond);
    const Wide ta = a.TicksPerSecond == hi ? a.Ticks : Div(static_cast<Wide>(a.Ticks) * hi, a.TicksPerSecond);
    const Wide tb = b.TicksPerSecond == hi ? b.Ticks : Div(static_cast<Wide>(b.Ticks) * hi, b.TicksPerSecond);
    Wide diff = ta - tb;
    if ((diff == 1 || diff == -1) && lo < kSecondsTimeBase && hi >= kSecondsTimeBase) diff = 0;
    return diff < 0 ? -1 : (diff > 0 ? 1 : 0);
}

void AddMediaTime(MediaTime* out, const MediaTime* a, const MediaTime* b) { AddRounded(out, a, b, false); }
void SubtractMediaTime(MediaTime* out, const MediaTime* a, const MediaTime* b) { AddRounded(out, a, b, true); }
void AddMediaTimeExact(MediaTime* out, const MediaTime* a, const MediaTime* b) { AddExact(out, a, b, false); }
void SubtractMediaTimeExact(MediaTime* out, const MediaTime* a, const MediaTime* b) { AddExact(out, a, b, true); }

void AddMediaTimeFrames(MediaTime* out, const MediaTime* time, uint64_t frames) {
    const MediaTime t = *time;
    *out = {Clamp(static_cast<Wide>(t.Ticks) + static_cast<Wide>(frames) * t.TicksPerFrame), t.TicksPerFrame,
            t.TicksPerSecond};
}

void SubtractMediaTimeFrames(MediaTime* out, const MediaTime* time, uint64_t frames) {
    const MediaTime t = *time;
    *out = {Clamp(static_cast<Wide>(t.Ticks) - static_cast<Wide>(frames) * t.TicksPerFrame), t.TicksPerFrame,
            t.TicksPerSecond};
}

void ReduceMediaTime(const MediaTime* time, MediaTime* out) {
    const MediaTime t = *time;
    if (IsUndefinedMediaTime(t)) {
        *out = t;
        return;
    }
    const int64_t g = GreatestCommonDivisor(GreatestCommonDivisor(t.Ticks, t.TicksPerFrame), t.TicksPerSecond);
    *out = {t.Ticks / g, t.TicksPerFrame / g, t.TicksPerSecond / g};
}

void MediaFrameRateFromFps(MediaFrameRate* out, uint8_t flag, double fps) {
    const int64_t base = fps < 150 ? 300300 : (fps < 450 ? 100100 : kSecondsTimeBase);
    int64_t n = std::isfinite(fps) ? RoundTicks(fps, base) : 0;
    if (n == kMin) n = kMin + 1;
    const int64_t g = n == 0 ? 1 : GreatestCommonDivisor(n, base);
    *out = {n / g, base / g, flag};
}

void StepMediaTimeClamped(const MediaTime* time, int64_t n, MediaTime* out, const MediaTime* lower,
                          const MediaTime* upper, const MediaFrameRate* rate, bool wholeFrames) {
    if (rate) {
        MediaTime lo, up, t;
        RescaleMediaTime(lower, rate->TicksPerFrame, rate->TicksPerSecond, &lo,
                         wholeFrames ? MediaTimeRound_CeilToFrame : MediaTimeRound_Up);
        RescaleMediaTime(upper, rate->TicksPerFrame, rate->TicksPerSecond, &up,
                         wholeFrames ? MediaTimeRound_FloorToFrame : MediaTimeRound_Down);
        RescaleMediaTime(time, rate->TicksPerFrame, rate->TicksPerSecond, &t, MediaTimeRound_Truncate);
        t.Ticks = Clamp(static_cast<Wide>(t.Ticks) + static_cast<Wide>(n) * t.TicksPerFrame);
        if (t.Ticks < lo.Ticks) {
            t.Ticks = lo.Ticks;
        } else if (t.Ticks > up.Ticks) {
            t.Ticks = up.Ticks;
        }
        *out = t;
        return;
    }
    const MediaTime lo = *lower;
    const MediaTime up = *upper;
    MediaTime moved = *time;
    moved.Ticks = Clamp(static_cast<Wide>(moved.Ticks) + static_cast<Wide>(n) * moved.TicksPerFrame);
    if (CompareMediaTime(&moved, &lo) == -1) {
        *out = lo;
    } else if (CompareMediaTime(&moved, &up) == 1) {
        *out = up;
    } else {
        *out = moved;
    }
}

void StepMediaTimeInRange(const MediaTime* time, int64_t n, MediaTime* out, const MediaTimeRange* range,
                          const MediaFrameRate* rate, bool wholeFrames) {
    MediaTimeRange r = *range;
    if (rate) RescaleMediaTimeRange(&r, rate->TicksPerFrame, rate->TicksPerSecond, &r, 0);
    MediaTime last;
    MediaTimeRangeEnd(&r, &last);
    if (Less(r.Start, last)) {
        const MediaTime frame{r.Start.TicksPerFrame, r.Start.TicksPerFrame, r.Start.TicksPerSecond};
        SubtractMediaTimeExact(&last, &last, &frame);
    }
    StepMediaTimeClamped(time, n, out, &r.Start, &last, rate, wholeFrames);
}

bool IsValidMediaTimeRange(const MediaTimeRange* r) {
    return !IsUndefinedMediaTime(r->Start) && r->Start.TicksPerFrame != 0 && r->Start.TicksPerSecond != 0 &&
           !IsUndefinedMediaTime(r->Duration) && r->Duration.Ticks >= 0 && r->Duration.TicksPerFrame != 0 &&
           r->Duration.TicksPerSecond != 0;
}

void MediaTimeRangeEnd(const MediaTimeRange* range, MediaTime* end) {
    AddMediaTimeExact(end, &range->Start, &range->Duration);
}

void MediaTimeRangeFromSeconds(MediaTimeRange* out, double start, double duration) {
    *out = {MediaTimeFromSeconds(kSecondsTimeBase, start), MediaTimeFromSeconds(kSecondsTimeBase, duration)};
}

void MediaTimeRangeFromSecondsSpan(MediaTimeRange* out, double start, double end) {
    const MediaTime s = MediaTimeFromSeconds(kSecondsTimeBase, start);
    const MediaTime e = MediaTimeFromSeconds(kSecondsTimeBase, end);
    MediaTime d;
    SubtractMediaTimeExact(&d, &e, &s);
    *out = {s, d};
}

void NtscMediaTimeRangeFromSeconds(MediaTimeRange* out, int32_t rangeMode, double start, double end) {
    MediaTimeRange r;
    MediaTimeRangeFromSecondsSpan(&r, start, end);
    RescaleMediaTimeRange(&r, 1001, 30000, out, rangeMode);
}

void PalMediaTimeRangeFromSeconds(MediaTimeRange* out, int32_t rangeMode, double start, double end) {
    MediaTimeRange r;
    MediaTimeRangeFromSecondsSpan(&r, start, end);
    RescaleMediaTimeRange(&r, 1, 25, out, rangeMode);
}

void RescaleMediaTimeRange(const MediaTimeRange* range, int64_t newFrame, int64_t newBase, MediaTimeRange* out,
                           int32_t rangeMode) {
    const MediaTimeRange r = *range;
    MediaTime end;
    MediaTimeRangeEnd(&r, &end);
    int32_t startMode = MediaTimeRound_Down;
    int32_t endMode = MediaTimeRound_Up;
    if (rangeMode == 6) {
        startMode = MediaTimeRound_CeilToFrame;
        endMode = MediaTimeRound_FloorToFrame;
    } else if (rangeMode == 7) {
        startMode = MediaTimeRound_FloorToFrame;
        endMode = MediaTimeRound_CeilToFrame;
    }
    MediaTime s, e, d;
    RescaleMediaTime(&r.Start, newFrame, newBase, &s, startMode);
    RescaleMediaTime(&end, newFrame, newBase, &e, endMode);
    SubtractMediaTimeExact(&d, &e, &s);
    *out = {s, d};
}

int32_t CompareMediaTimeRange(const MediaTimeRange* a, const MediaTimeRange* b) {
    const int32_t c = CompareMediaTime(&a->Start, &b->Start);
    return c != 0 ? c : CompareMediaTime(&a->Duration, &b->Duration);
}

bool IntersectMediaTimeRange(MediaTimeRange* out, const MediaTimeRange* pa, const MediaTimeRange* pb) {
    const MediaTimeRange a = *pa;
    const MediaTimeRange b = *pb;
    if (!IsValidMediaTimeRange(&a) || !IsValidMediaTimeRange(&b)) {
        if (out) *out = UndefinedMediaTimeRange;
        return false;
    }
    MediaTime ea, eb;
    MediaTimeRangeEnd(&a, &ea);
    MediaTimeRangeEnd(&b, &eb);
    const MediaTime start = CompareMediaTime(&a.Start, &b.Start) > 0 ? a.Start : b.Start;
    const MediaTime end = CompareMediaTime(&ea, &eb) > 0 ? eb : ea;
    return FinishRange(out, start, end);
}

bool UnionMediaTimeRange(MediaTimeRange* out, const MediaTimeRange* pa, const MediaTimeRange* pb) {
    const MediaTimeRange a = *pa;
    const MediaTimeRange b = *pb;
    const bool va = IsValidMediaTimeRange(&a);
    const bool vb = IsValidMediaTimeRange(&b);
    if (!va && !vb) {
        if (out) *out = UndefinedMediaTimeRange;
        return false;
    }
    if (!va || !vb) {
        const MediaTimeRange& other = va ? a : b;
        if (out) *out = other;
        return other.Duration.Ticks > 0;
    }
    MediaTime ea, eb;
    MediaTimeRangeEnd(&a, &ea);
    MediaTimeRangeEnd(&b, &eb);
    const MediaTime start = Less(a.Start, b.Start) ? a.Start : b.Start;
    const MediaTime end = Less(ea, eb) ? eb : ea;
    return FinishRange(out, start, end);
}

bool ExtendMediaTimeRange(MediaTimeRange* out, const MediaTimeRange* prange, const MediaTime* before,
                          const MediaTime* after) {
    const MediaTimeRange range = *prange;
    const bool hasBefore = BoundPresent(before);
    const bool hasAfter = BoundPresent(after);
    MediaTime start = ZeroMediaTime;
    MediaTime end = ZeroMediaTime;
    if (IsValidMediaTimeRange(&range)) {
        start = range.Start;
        MediaTimeRangeEnd(&range, &end);
    } else if (!hasBefore && !hasAfter) {
        if (out) *out = range;
        return false;
    }
    if (hasBefore) SubtractMediaTimeExact(&start, &start, before);
    if (hasAfter) AddMediaTimeExact(&end, &end, after);
    return FinishRange(out, start, end);
}

bool MediaTimeRangeAround(MediaTimeRange* out, const MediaTime* time, const MediaTime* before,
                          const MediaTime* after) {
    const MediaTimeRange r{*time, {0, time->TicksPerFrame, time->TicksPerSecond}};
    return ExtendMediaTimeRange(out, &r, before, after);
}

bool ExtendMediaTimeRangeBy(MediaTimeRange* out, const MediaTimeRange* range, const MediaTime* amount) {
    return ExtendMediaTimeRange(out, range, amount, amount);
}

bool MediaTimeRangeAroundBy(MediaTimeRange* out, const MediaTime* time, const MediaTime* amount) {
    return MediaTimeRangeAround(out, time, amount, amount);
}

bool OneFrameMediaTimeRange(MediaTimeRange* out, const MediaTime* time) {
    const MediaTime t = *time;
    if (out) *out = {t, {t.TicksPerFrame, t.TicksPerFrame, t.TicksPerSecond}};
    return t.TicksPerFrame > 0;
}

bool MediaTimeRangeContainsRange(const MediaTimeRange* a, const MediaTimeRange* b) {
    MediaTime ea, eb;
    MediaTimeRangeEnd(a, &ea);
    MediaTimeRangeEnd(b, &eb);
    return LessEq(a->Start, b->Start) && LessEq(eb, ea);
}

bool MediaTimeRangeContainsSpan(const MediaTimeRange* range, const MediaTime* t0, const MediaTime* t1) {
    MediaTime end;
    MediaTimeRangeEnd(range, &end);
    return LessEq(range->Start, *t0) && LessEq(*t1, end);
}

bool MediaTimeSpanContainsSpan(const MediaTime* s0, const MediaTime* e0, const MediaTime* s1, const MediaTime* e1) {
    return LessEq(*s0, *s1) && LessEq(*e1, *e0);
}

bool MediaTimeRangeContainsTime(const MediaTimeRange* range, const MediaTime* t, bool instant) {
    MediaTime end;
    MediaTimeRangeEnd(range, &end);
    if (!LessEq(range->Start, *t)) return false;
    if (instant) return Less(*t, end);
    MediaTime next;
    AddMediaTimeFrames(&next, t, 1);
    return LessEq(next, end);
}

}  // namespace Orvane::Media
