// Media time: a rational time value/timescale with validity and infinity flags, and time
// ranges. Arithmetic rounds half away from zero unless a method says otherwise.
#pragma once

#include <cstdint>

namespace QuilPlatform {

struct MediaTime {
    enum Flags : uint32_t { Valid = 1, PositiveInfinity = 4, NegativeInfinity = 8, Indefinite = 16 };

    int64_t value = 0;
    int32_t timescale = 0;
    uint32_t flags = 0;

    static MediaTime make(int64_t value, int32_t timescale);
    // seconds * timescale rounded half away from zero; invalid for a timescale <= 0 or a
    // non-finite number of seconds.
    static MediaTime makeWithSeconds(double seconds, int32_t timescale);
    static MediaTime zero() { return make(0, 1); }
    static MediaTime invalid() { return {}; }
    static MediaTime positiveInfinity();

    bool isValid() const { return (flags & Valid) != 0; }
    bool isNumeric() const { return isValid() && (flags & (PositiveInfinity | NegativeInfinity | Indefinite)) == 0 && timescale > 0; }
    bool isPositiveInfinity() const { return isValid() && (flags & PositiveInfinity) != 0; }

    // Seconds as a double: NaN for a non-numeric time (+/- infinity for the infinities).
    double seconds() const;
    // The same instant at another timescale, rounded half away from zero; invalid when the
    // result does not fit or the time is not numeric.
    MediaTime convertScale(int32_t newTimescale) const;
    // value * factor at the same timescale, rounded half away from zero.
    MediaTime multiplyByFloat64(double factor) const;

    // Compares instants exactly (cross-multiplied in 128 bits); invalid < numeric < +inf.
    static int compare(const MediaTime& a, const MediaTime& b);
    friend bool operator==(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }
    friend bool operator<(const MediaTime& a, const MediaTime& b) { return compare(a, b) < 0; }
    friend bool operator<=(const MediaTime& a, const MediaTime& b) { return compare(a, b) <= 0; }
    friend bool operator>(const MediaTime& a, const MediaTime& b) { return compare(a, b) > 0; }
    friend bool operator>=(const MediaTime& a, const MediaTime& b) { return compare(a, b) >= 0; }
};

struct MediaTimeRange {
    MediaTime start;
    MediaTime duration;

    static MediaTimeRange make(MediaTime start, MediaTime duration) { return {start, duration}; }
    static MediaTimeRange zero() { return {MediaTime::zero(), MediaTime::zero()}; }
    // End = start + duration (+inf when the duration is +inf); invalid when not numeric.
    MediaTime end() const;
    bool containsTime(const MediaTime& t) const;
    bool isValid() const { return start.isValid() && duration.isValid(); }
};

// Sum and difference of numeric times, exact at the least common timescale when it fits in 32
// bits, else at the larger timescale (rounded); invalid when either time is not numeric.
MediaTime operator+(const MediaTime& a, const MediaTime& b);
MediaTime operator-(const MediaTime& a, const MediaTime& b);

// Rounds half away from zero (the rounding of every media-time conversion).
int64_t RoundHalfAwayFromZero(double v);

}  // namespace QuilPlatform
