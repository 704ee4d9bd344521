/*
 * Arithmetic on times held as a whole number of ticks over a timescale, with flags for values that
 * are not ordinary numbers. Sums and range ends first bring both operands to one scale, while
 * comparison multiplies crosswise and so rounds nothing. Where a change of scale cannot be exact,
 * it rounds half away from zero. Operands that cannot be used give an invalid time rather than an
 * error, and it passes on through later sums.
 */
#include "MediaTime.h"

#include <climits>
#include <cmath>
#include <algorithm>
#include <limits>
#include <numeric>

namespace QuilPlatform {

// Mirrors negative input so that both signs round alike: 2.5 gives 3 and -2.5 gives -3. The cast
// needs a value in int64_t range, which the callers here check first with FitsInt64.
int64_t RoundHalfAwayFromZero(double v) { return static_cast<int64_t>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

namespace {
// The bounds lie a little inside the real limits of about 9.223e18, leaving room for rounding; NaN
// and infinities fail as well.
bool FitsInt64(double v) { return std::isfinite(v) && v >= -9.2e18 && v <= 9.2e18; }
}  // namespace

MediaTime MediaTime::make(int64_t value, int32_t timescale) {
    if (timescale <= 0) return invalid();
    return {value, timescale, Valid};
}

MediaTime MediaTime::makeWithSeconds(double seconds, int32_t timescale) {
    if (timescale <= 0 || !FitsInt64(seconds * timescale)) return invalid();
    return make(RoundHalfAwayFromZero(seconds * timescale), timescale);
}

MediaTime MediaTime::positiveInfinity() { return {0, 1, Valid | PositiveInfinity}; }

// The flags must be tested before dividing: positive infinity is stored as 0 over 1 and would
// otherwise read as 0 seconds.
double MediaTime::seconds() const {
    if (!isValid() || (flags & Indefinite) != 0) return std::numeric_limits<double>::quiet_NaN();
    if ((flags & PositiveInfinity) != 0) return std::numeric_limits<double>::infinity();
    if ((flags & NegativeInfinity) != 0) return -std::numeric_limits<double>::infinity();
    if (timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(value) / timescale;
}

MediaTime MediaTime::convertScale(int32_t newTimescale) const {
    if (!isNumeric() || newTimescale <= 0) return invalid();
    if (newTimescale == timescale) return *this;
    // Exact in 128 bits, then rounded half away from zero.
    const __int128 num = static_cast<__int128>(value) * newTimescale;
    const __int128 den = timescale;
    __int128 q = num / den;
    const __int128 r = num % den;
    const __int128 absR2 = (r < 0 ? -r : r) * 2;
    // The sign comes from num because q may be 0: -5/1000 at scale 100 gives q = 0 and r = -500,
    // twice which reaches den, so the result is -1.
    if (absR2 >= den) q += (num < 0) ? -1 : 1;
    if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min()) return invalid();
    return make(static_cast<int64_t>(q), newTimescale);
}

// The timescale stays, so the result snaps to its ticks: 1001 ticks times 0.5 is 500.5 and becomes
// 501.
MediaTime MediaTime::multiplyByFloat64(double factor) const {
    if (!isNumeric() || !FitsInt64(static_cast<double>(value) * factor)) return invalid();
    return make(RoundHalfAwayFromZero(static_cast<double>(value) * factor), timescale);
}

// Gives a total order: invalid, negative infinity, numbers, positive infinity, indefinite. Two
// times of the same rank other than numbers are equal. Numbers compare by cross products, so 1/2
// equals 2/4, and 128 bits hold a 64-bit value times a 32-bit scale.
int MediaTime::compare(const MediaTime& a, const MediaTime& b) {
    auto rank = [](const MediaTime& t) {
        if (!t.isValid()) return 0;
        if ((t.flags & NegativeInfinity) != 0) return 1;
        if ((t.flags & PositiveInfinity) != 0) return 3;
        if ((t.flags & Indefinite) != 0) return 4;
        return 2;
    };
    const int ra = rank(a), rb = rank(b);
    if (ra != rb || ra != 2) return ra < rb ? -1 : (ra > rb ? 1 : 0);
    const __int128 l = static_cast<__int128>(a.value) * b.timescale;
    const __int128 r = static_cast<__int128>(b.value) * a.timescale;
    return l < r ? -1 : (l > r ? 1 : 0);
}

MediaTime MediaTimeRange::end() const {
    if (duration.isPositiveInfinity()) return MediaTime::positiveInfinity();
    if (!start.isNumeric() || !duration.isNumeric()) return MediaTime::invalid();
    if (start.timescale == duration.timescale) return MediaTime::make(start.value + duration.value, start.timescale);
    const int64_t product = int64_t(start.timescale) * duration.timescale;
    // For 1/24 plus 1/30 the product is 720 and the end is (30 + 24)/720, not reduced. Scales of
    // 90000 and 48000 exceed the limit, so the duration is rounded to the start's scale instead.
    if (product <= INT32_MAX) {
        // Exact at the product of the two scales.
        return MediaTime::make(start.value * duration.timescale + duration.value * start.timescale, int32_t(product));
    }
    const MediaTime d = duration.convertScale(start.timescale);
    if (!d.isValid()) return MediaTime::invalid();
    return MediaTime::make(start.value + d.value, start.timescale);
}

bool MediaTimeRange::containsTime(const MediaTime& t) const {
    if (!isValid() || !t.isNumeric()) return false;
    // The end is excluded, so a time where two ranges meet belongs to the later one only, and an
    // empty range contains nothing.
    return start <= t && t < end();
}

namespace {

int32_t CommonTimescale(int32_t a, int32_t b) {
    const int64_t l = std::lcm<int64_t>(a, b);
    // Scales 24 and 30 share 120 exactly. If the least common multiple does not fit, the finer
    // scale is taken and the other operand gets rounded.
    return l <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(l) : std::max(a, b);
}

MediaTime AddTimes(const MediaTime& a, const MediaTime& b, int sign) {
    if (!a.isNumeric() || !b.isNumeric()) return MediaTime::invalid();
    const int32_t scale = CommonTimescale(a.timescale, b.timescale);
    const MediaTime x = a.convertScale(scale);
    const MediaTime y = b.convertScale(scale);
    if (!x.isValid() || !y.isValid()) return MediaTime::invalid();
    int64_t v = 0;
    // Both values are now in ticks of one scale, so 1/24 + 1/30 is 5 + 4 = 9 ticks of 1/120. A sum
    // or difference beyond 64 bits yields an invalid time instead of wrapping.
    if (sign > 0 ? __builtin_add_overflow(x.value, y.value, &v) : __builtin_sub_overflow(x.value, y.value, &v)) {
        return MediaTime::invalid();
    }
    return MediaTime::make(v, scale);
}

}  // namespace

MediaTime operator+(const MediaTime& a, const MediaTime& b) { return AddTimes(a, b, 1); }
MediaTime operator-(const MediaTime& a, const MediaTime& b) { return AddTimes(a, b, -1); }

}  // namespace QuilPlatform
