/*
 * Sorts a frame rate into a format type, maps that to a counting rate, and turns times into frame
 * counts and then into hours, minutes, seconds and frames. Time-code callers go from
 * posFmtTypeByFramerate through smpteTypeForFormatType to timeCodeCount and frameCountToSMPTE,
 * with v.type set beforehand because it picks the counting base. Rulers enter at niceTick, which
 * splits the wanted spacing into the same fields and has niceHMSF round them to a tidy step, or
 * falls back to niceDecimalTick. The one piece of state is frameRate_, read by niceTick when a
 * format type has no rate of its own.
 */
#include "QuilTimeFormat.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace QuilModel {

namespace {

constexpr double k2997 = 30000.0 / 1001.0;
constexpr double k23976 = 24000.0 / 1001.0;

// Wide enough for rates written short, such as 23.98, yet below the smallest gap between the
// listed families: 5.994 and 6 differ by 0.006.
bool Near(double a, double b) { return std::fabs(a - b) < 0.005; }

bool NearAny(double r, std::initializer_list<double> rates) {
    for (double x : rates) {
        if (Near(r, x)) return true;
    }
    return false;
}

bool OneOf(double r, std::initializer_list<double> rates) {
    for (double x : rates) {
        if (r == x) return true;
    }
    return false;
}

// Frames per second, minute, hour and day of a counting rate.
struct Counting {
    uint32_t perSecond;
    uint32_t perMinute;
    uint32_t perHour;
    uint32_t perDay;
};
constexpr Counting kCount30{30, 1800, 108000, 2592000};
constexpr Counting kCount25{25, 1500, 90000, 2160000};
constexpr Counting kCount24{24, 1440, 86400, 2073600};
// 24 hours of 107892 real frames: 108000 labels less two in 54 of the 60 minutes.
constexpr uint32_t kDropFramesPerDay = 2589408;

// Real frames of a drop-frame count turned into label numbers: labels 0 and 1 of every
// minute that is not a multiple of ten are skipped.
uint32_t DropFrameLabels(uint32_t n) {
    uint64_t a = n % kDropFramesPerDay;
    uint64_t d = 0;
    // The number of skipped labels depends on the label itself, so a is raised until both agree. n
    // = 1800 gives g = 2 and a = 1802, and the next pass finds 2 again: label 00:01:00;02.
    for (;;) {
        const uint64_t f = a % 108000;
        uint64_t g = (a / 108000) * 108;
        // Two labels go for each minute mark reached in the hour, and the second term gives them
        // back at multiples of ten: f = 18000 yields 20 - 2 = 18.
        if (f >= 1800) g += 2 * (f / 1800) - 2 * (f / 18000);
        if (g == d) break;
        a += g - d;
        d = g;
    }
    return uint32_t(a % kCount30.perDay);
}

double RealRate(uint32_t type) {
    switch (type) {
    case SMPTE_30Drop:
    case SMPTE_2997NonDrop:
        return k2997;
    case SMPTE_25:
        return 25.0;
    case SMPTE_24:
        return 24.0;
    case SMPTE_23976:
        return k23976;
    default:
        return 30.0;
    }
}

}  // namespace

QuilTimeFormat& QuilTimeFormat::timeFormat() {
    static QuilTimeFormat shared;
    return shared;
}

// Halves, quarters and doublings join their base family, so 59.94 is Format2997. dropFrame matters
// for that family alone: 30 with dropFrame set stays Format30.
int32_t QuilTimeFormat::posFmtTypeByFramerate(double r, bool dropFrame) {
    if (r != std::trunc(r)) {
        // The 1001-based lists come first, and the order decides close calls: 5.997 is within
        // tolerance of both 5.994 and 6.
        if (NearAny(r, {k2997, k2997 / 2, k2997 / 4, k2997 * 2, k2997 * 4, k2997 * 8})) return dropFrame ? Format2997Drop : Format2997;
        if (NearAny(r, {k23976, k23976 / 2, k23976 / 4, k23976 * 2, k23976 * 4, k23976 * 8})) return Format23976;
        if (NearAny(r, {24, 12, 6, 48, 96, 192})) return Format24;
        if (NearAny(r, {25, 12.5, 6.25, 50, 100, 200})) return Format25;
        if (NearAny(r, {30, 15, 7.5, 60, 120, 240})) return Format30;
        return FormatFractional;
    }
    if (OneOf(r, {6, 12, 24, 48, 96, 192})) return Format24;
    if (OneOf(r, {25, 50, 100, 200})) return Format25;
    if (OneOf(r, {15, 30, 60, 120, 240})) return Format30;
    if (r == 75) return Format75;
    return FormatWhole;
}

uint32_t QuilTimeFormat::smpteTypeForFormatType(int32_t formatType) {
    switch (formatType) {
    case Format2997:
        return SMPTE_2997NonDrop;
    case Format30:
        return SMPTE_30;
    case Format2997Drop:
        return SMPTE_30Drop;
    case Format25:
        return SMPTE_25;
    case Format24:
        return SMPTE_24;
    case Format23976:
        return SMPTE_23976;
    default:
        return SMPTE_30;
    }
}

int64_t QuilTimeFormat::timeCodeCount(int64_t nano, double rate, bool dropFrame) {
    // The count runs at the family's base rate, so one second at 60 fps gives 30.
    const double real = RealRate(smpteTypeForFormatType(posFmtTypeByFramerate(rate, dropFrame)));
    // Frame 1 at 29.97 fps, cut to 333666 units, comes to 0.999998; the margin lifts it to 1.
    return std::max<int64_t>(0, int64_t(std::floor(double(nano) * 1e-7 * real + 1e-4)));
}

double QuilTimeFormat::rateForFormatType(int32_t formatType) {
    switch (formatType) {
    case Format2997:
    case Format2997Drop:
        return k2997;
    case Format30:
        return 30;
    case Format25:
        return 25;
    case Format24:
        return 24;
    case Format23976:
        return k23976;
    case Format75:
        return 75;
    default:
        return 0;
    }
}

void QuilTimeFormat::frameCountToSMPTE(SMPTEVAL& v, uint32_t n) const {
    Counting c = kCount30;
    uint32_t a = 0;
    switch (v.type) {
    case SMPTE_30:
    case SMPTE_2997NonDrop:
        a = n % kCount30.perDay;
        break;
    case SMPTE_25:
        c = kCount25;
        a = n % c.perDay;
        break;
    case SMPTE_24:
    case SMPTE_23976:
        c = kCount24;
        a = n % c.perDay;
        break;
    default:
        // Once the skipped labels are added back, the plain division by 30 below applies, so c
        // stays kCount30.
        a = DropFrameLabels(n);
        break;
    }
    v.hours = a / c.perHour;
    const uint32_t inHour = a % c.perHour;
    v.minutes = inHour / c.perMinute;
    v.seconds = (inHour % c.perMinute) / c.perSecond;
    v.frames = (inHour % c.perMinute) % c.perSecond;
    if (v.type == SMPTE_30Drop && v.seconds == 0 && v.frames < 2 && v.minutes % 10 != 0) v.frames = 2;
}

void QuilTimeFormat::nanoToSMPTE(int64_t nano, SMPTEVAL& v) const {
    const double frames = std::floor(double(nano) * 1e-7 * RealRate(v.type));
    frameCountToSMPTE(v, uint32_t(int64_t(frames)));
}

void QuilTimeFormat::nanoTimeToHMSF(int64_t nano, SMPTEVAL& v, double rate) const {
    // These types bring their own counting rate, so rate is ignored; type 0 goes on to the split
    // by rate below.
    if (v.type >= 1 && v.type <= 6) {
        nanoToSMPTE(nano, v);
        return;
    }
    double s = double(nano) * 1e-7;
    // Half a frame turns the floor below into rounding to the nearest frame: 1.26 s at 10 fps
    // becomes 1.31, which is second 1, frame 3.
    if (rate > 0.01) s += 0.5 / rate;
    const int64_t h = int64_t((1.0 / 3600.0) * s);
    v.hours = uint32_t(h % 24);
    s -= 3600.0 * double(h);
    const int64_t m = int64_t((1.0 / 60.0) * s);
    v.minutes = uint32_t(m);
    s -= 60.0 * double(m);
    const int64_t sec = int64_t(s);
    v.seconds = uint32_t(sec);
    v.frames = uint32_t(int64_t(std::floor((s - double(sec)) * rate)));
}

double QuilTimeFormat::niceDecimalTick(double value, uint64_t* minorTicks) {
    const double L = std::log10(value);
    const double k = std::trunc(L);
    const double base = std::pow(10.0, k);
    // Position within the decade in hundredths of log10. 3000 gives 47, so the step is 5000 with 5
    // minor ticks. The step can fall below value: 6000 gives 77 and also 5000.
    const int64_t q = int64_t((L - k) * 100.0);
    double step = base;
    uint64_t minor = 10;
    if (q >= 80) {
        step = 10 * base;
        minor = 10;
    } else if (q >= 40) {
        step = 5 * base;
        minor = 5;
    } else if (q >= 10) {
        step = 2 * base;
        minor = 20;
    }
    if (minorTicks) *minorTicks = minor;
    return std::max(step, 1.0);
}

// Takes the largest non-zero unit, rounds it up when the next lower one is big enough, clears the
// lower ones and moves to a tidy step. v is overwritten: 3 min 25 s becomes 4, then 5 minutes.
double QuilTimeFormat::niceHMSF(SMPTEVAL& v, double rate, uint64_t* minorTicks) {
    bool frameStep = false;
    if (v.hours > 0) {
        if (v.minutes > 20) v.hours += 1;
        v.minutes = v.seconds = v.frames = 0;
        if (v.hours >= 14) v.hours = 24;
        else if (v.hours >= 7) v.hours = 12;
        else if (v.hours >= 5) v.hours = 6;
        else if (v.hours >= 3) v.hours = 4;
    } else if (v.minutes > 0) {
        if (v.seconds > 20) v.minutes += 1;
        v.seconds = v.frames = 0;
        if (v.minutes > 40) {
            v.hours = 1;
            v.minutes = 0;
        } else if (v.minutes >= 26) v.minutes = 30;
        else if (v.minutes > 10) v.minutes = 15;
        else if (v.minutes >= 6) v.minutes = 10;
        else if (v.minutes >= 3) v.minutes = 5;
    } else if (v.seconds > 0) {
        if (v.frames >= uint32_t(int64_t(0.25 * rate))) v.seconds += 1;
        v.frames = 0;
        if (v.seconds > 40) {
            v.minutes = 1;
            v.seconds = 0;
        } else if (v.seconds >= 26) v.seconds = 30;
        else if (v.seconds > 10) v.seconds = 15;
        else if (v.seconds >= 6) v.seconds = 10;
        else if (v.seconds >= 3) v.seconds = 5;
    } else {
        const int64_t b = v.frames;
        auto part = [rate](double c) { return int64_t(c * rate); };
        if (b > part(0.6)) {
            v.seconds = 1;
            v.frames = 0;
        } else {
            int64_t step = b;
            if (rate > 40) {
                static const double limits[][2] = {{0.25, 0.5},   {0.12, 0.2},   {0.065, 0.1},  {0.025, 0.05},
                                                   {0.012, 0.02}, {0.0065, 0.01}, {0.0025, 0.005}};
                // Limits and steps are fractions of a second, and the first match wins, so the
                // rows must stay in falling order. At 80 fps, 12 frames exceeds 9 but not 20,
                // which gives a step of 16.
                for (const auto& l : limits) {
                    if (b > part(l[0])) {
                        step = part(l[1]);
                        break;
                    }
                }
                if (step == 0) step = 1;
            } else if (b > 10) {
                step = int64_t((rate + 0.05) * 0.5);
            } else if (b >= 6) {
                step = 10;
            } else if (b >= 3) {
                // Four divides a second of 24 frames evenly, as five does at 25 and 30.
                step = rate == 24 ? 4 : 5;
            } else if (b <= 1) {
                step = 1;
            }
            v.frames = uint32_t(step);
            frameStep = true;
        }
    }
    double result = 3600.0 * v.hours + 60.0 * v.minutes + v.seconds;
    if (rate > 1) result += double(v.frames) / rate;
    uint64_t minor = 0;
    // One unit at most is non-zero among these three, and its value makes a minor tick per second,
    // minute or hour: 15 seconds gets 15.
    if (v.seconds != 0) minor = v.seconds;
    else if (v.minutes != 0) minor = v.minutes;
    else if (v.hours != 0) minor = v.hours;
    else if (frameStep) {
        const uint64_t a = v.frames;
        minor = a;
        // Large frame steps get fewer minor ticks: 25 frames gets 5, five frames apart.
        if (a > 20 && a % 5 == 0) {
            uint64_t c = a;
            uint64_t b = 0;
            for (;;) {
                b = c / 5;
                if (c <= 104 || b % 5 != 0) break;
                c = b;
            }
            minor = b;
        }
    }
    if (minorTicks) *minorTicks = minor;
    return result;
}

float QuilTimeFormat::niceTick(int32_t formatType, float majorMin, bool* truncate, uint64_t* minorTicks, double* gridQuantize) const {
    bool trunc = false;
    uint64_t minor = 0;
    double grid = 0;
    double rate = rateForFormatType(formatType);
    if (rate <= 0) rate = frameRate_;
    // Rounding brings 29.97 to 30 and 23.976 to 24, so the ticks follow the counted frames.
    const double r = std::round(rate);
    const int32_t k = posFmtTypeByFramerate(r, false);
    const double x = majorMin;
    double spacing = 0;
    if (k == Format30 || k == Format25 || k == Format24) {
        SMPTEVAL v;
        v.type = k == Format30 ? SMPTE_30 : k == Format25 ? SMPTE_25 : SMPTE_24;
        const double tickRate = k == Format30 ? 30 : k == Format25 ? 25 : 24;
        nanoToSMPTE(int64_t(x), v);
        spacing = niceHMSF(v, tickRate, &minor) * 1e7;
        grid = tickRate;
    } else if (k == FormatWhole) {
        SMPTEVAL v;
        // Type 0 makes nanoTimeToHMSF split by r; types 1 to 6 would ignore it.
        v.type = SMPTE_30DropDefault;
        nanoTimeToHMSF(int64_t(x), v, r);
        const double d = niceHMSF(v, r, &minor);
        trunc = d > 1.0;
        grid = r;
        spacing = d < 1e-5 ? 1e7 : d * 1e7;
    } else {
        spacing = niceDecimalTick(x, &minor);
        if (truncate) *truncate = trunc;
        if (minorTicks) *minorTicks = minor;
        if (gridQuantize) *gridQuantize = grid;
        return float(spacing);
    }
    constexpr double kDay = 8.64e11;
    // The hour field wraps at 24, so spacings from a day up are stepped in days instead: three
    // days becomes five.
    if (x >= kDay) spacing = niceDecimalTick(x / kDay, &minor) * kDay;
    if (truncate) *truncate = trunc;
    if (minorTicks) *minorTicks = minor;
    if (gridQuantize) *gridQuantize = grid;
    return float(spacing);
}

}  // namespace QuilModel
