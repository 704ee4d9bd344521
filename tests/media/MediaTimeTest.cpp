/*
 * Checks the arithmetic on media times, which are tick counts with a frame length and a number of
 * ticks per second. The tests cover rescaling between time bases, comparing, adding, ranges,
 * stepping and frame rates, and then the writing and parsing of time codes. Expected values are
 * mostly tables of literal results, with extra cases for zero divisors, undefined times and
 * products wider than 64 bits. The time code tests also read the diagnostics written to stderr
 * when a buffer is too small.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "TessaryTest.h"
#include "media/MediaTime.h"

using namespace Orvane::Media;

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Compares the three fields, not the instant: 25 ticks at 25 per second and 1 tick at 1 per second
// differ here. Tests of the resulting time base need this, since CompareMediaTime treats equal
// instants in different bases as equal.
bool Same(const MediaTime& a, const MediaTime& b) {
    return a.Ticks == b.Ticks && a.TicksPerFrame == b.TicksPerFrame && a.TicksPerSecond == b.TicksPerSecond;
}

// Takes the source by value and returns a fresh result; the case where output and source are one
// object is tested with a direct call.
MediaTime Rescale(MediaTime t, int64_t frame, int64_t base, int32_t mode) {
    MediaTime out{};
    RescaleMediaTime(&t, frame, base, &out, mode);
    return out;
}

TEST(MediaTimeTest, RescaleHalfFrameToFiftyHertzByEveryMode) {
    // The source is 45.5 frames, and 45545 * 50 / 30000 = 75.9 new ticks. Modes 0 to 3 round that
    // number, modes 4 and 5 round the frame number and multiply by the new frame length (45 * 2 =
    // 90, 46 * 2 = 92), and modes 6 and 7 go down or up to a multiple of 2 (74, 76).
    const int64_t positive[8] = {75, 76, 75, 76, 90, 92, 74, 76};
    // Not a mirror image of the positive row. For -75.9, mode 1 gives -75 and mode 3 gives -74, as
    // adding a half or nearly one before truncating toward zero would; mode 5 likewise turns -45.5
    // frames into -44, hence -88.
    const int64_t negative[8] = {-75, -75, -75, -74, -90, -88, -76, -74};
    for (int32_t mode = 0; mode < 8; ++mode) {
        SCOPED_TRACE(mode);
        const MediaTime p = Rescale({45545, 1001, 30000}, 2, 50, mode);
        const MediaTime n = Rescale({-45545, 1001, 30000}, 2, 50, mode);
        EXPECT_TRUE(Same(p, {positive[mode], 2, 50})) << p.Ticks;
        EXPECT_TRUE(Same(n, {negative[mode], 2, 50})) << n.Ticks;
    }
    // An unknown mode truncates like mode 2; the output may be the source.
    MediaTime t{45545, 1001, 30000};
    RescaleMediaTime(&t, 2, 50, &t, 99);
    EXPECT_TRUE(Same(t, {75, 2, 50}));
}

// The divisors that can be 0: no base on either side, no frame length on either side.
TEST(MediaTimeTest, ZeroDivisorsNeverDivide) {
    struct Case {
        MediaTime source;
        int64_t frame, base;
        int32_t mode;
        MediaTime expected;
    };
    const Case cases[] = {
        {{45545, 1001, 0}, 2, 50, 1, {45545, 1001, 0}},          // source without base: copied
        {{45545, 1001, 30000}, 2, 0, 1, {45545, 1001, 30000}},   // new base 0: copied
        {{45545, 0, 30000}, 2, 50, 4, {0, 2, 50}},               // same frame number of no frame
        {{45545, 0, 30000}, 2, 50, 5, {0, 2, 50}},
        {{45545, 1001, 30000}, 0, 50, 6, {75, 0, 50}},           // floor to no frame: as mode 2
        {{-45545, 1001, 30000}, 0, 50, 7, {-75, 0, 50}},         // ceiling to no frame: as mode 2
        {{45545, 1001, 30000}, 0, 30000, 6, {45545, 0, 30000}},  // same base
    };
    for (const Case& c : cases) {
        const MediaTime out = Rescale(c.source, c.frame, c.base, c.mode);
        EXPECT_TRUE(Same(out, c.expected)) << c.mode << ": " << out.Ticks << " " << out.TicksPerFrame << " "
                                           << out.TicksPerSecond;
    }
    // MediaFrameRate puts ticks per second first and ticks per frame second, the reverse of their
    // order in MediaTime; the 0 in the middle is the missing frame length.
    const MediaFrameRate noFrame{25, 0, 0};
    const MediaFrameNumber n = MediaTimeToFrameNumber(&noFrame, 6, {1000, 1, 25});
    EXPECT_EQ(n.Frame, 0);
    EXPECT_EQ(n.Remainder, 0);

    // Starting from -1 shows that both outputs are really written.
    int64_t frame = -1, base = -1;
    // The side without a base is left out, and the other side's frame length and base come back
    // unchanged.
    CommonMediaTimeBase(1001, 30000, 1, 0, &frame, &base);
    EXPECT_EQ(frame, 1001);
    EXPECT_EQ(base, 30000);
    CommonMediaTimeBase(5, 0, 1, 25, &frame, &base);
    EXPECT_EQ(frame, 1);
    EXPECT_EQ(base, 25);
    // Without a base there is nothing to convert from, so the time stays as it is.
    MediaTime t{100, 1, 0};
    const MediaTime other{3, 1, 25};
    RescaleToCommonMediaTimeBase(&t, &other);
    EXPECT_TRUE(Same(t, {100, 1, 0}));
}

// Products of ticks and bases beyond 64 bits come out exact when the result fits, clamped
// when it does not; INT64_MIN / -1 never happens.
TEST(MediaTimeTest, WideProducts) {
    // 10^15 ticks at 6e8 per second to 6e8 * 1000: the product is 6e26.
    const MediaTime big = Rescale({1000000000000000, 1, 600000000}, 1, 600000000000, 0);
    EXPECT_EQ(big.Ticks, 1000000000000000000);
    // Ticks x new base / base with the quotient fitting although the product does not.
    const MediaTime exact = Rescale({kMax / 2, 1, 1000000007}, 1, 1000000007 - 6, 0);
    EXPECT_GT(exact.Ticks, 0);
    // The 128-bit division truncates, matching mode 0, so the result must agree to the last tick.
    EXPECT_EQ(exact.Ticks, static_cast<int64_t>((static_cast<__int128>(kMax / 2) * (1000000007 - 6)) / 1000000007));
    EXPECT_EQ(Rescale({kMax, 1, 1}, 1, 1000, 0).Ticks, kMax);
    // Clamping keeps the sign: a negative product too large for 64 bits ends at the minimum.
    EXPECT_EQ(Rescale({kMin + 1, 1, 1}, 1, 1000, 1).Ticks, kMin);
    // Mode 4 carries over the frame number, here the minimum itself, times a frame length of 1, so
    // the new base of -1 leaves the ticks alone.
    EXPECT_EQ(Rescale({kMin, 1, 1}, 1, -1, 4).Ticks, kMin);
    EXPECT_EQ(Rescale({kMin, -1, 1}, 1, 1, 4).Ticks, kMax);  // frame number 2^63 clamps

    // 600000000^2 * 1001 frames as a common base does not fit 64 bits before reduction.
    int64_t frame = 0, base = 0;
    CommonMediaTimeBase(600000000, 600000000, 1001, 30000, &frame, &base);
    // In the common base of 600000000 the two frame lengths are 600000000 and 1001 * 20000 =
    // 20020000, and 20000 is their greatest common divisor.
    EXPECT_EQ(frame, 20000);
    EXPECT_EQ(base, 600000000);
    CommonMediaTimeBase(1001, 30000, 1, 25, &frame, &base);
    // One frame at 25 per second is 1200 ticks of 30000, and 1200 and 1001 share no divisor above
    // 1.
    EXPECT_EQ(frame, 1);
    EXPECT_EQ(base, 30000);

    const MediaTime a{kMax - 1, 1, 3};
    const MediaTime b{kMax - 1, 1, 7};
    // Equal ticks at fewer ticks per second make the later time. Cross-multiplying these values
    // needs more than 64 bits, and a wrapped product could turn the order round.
    EXPECT_EQ(CompareMediaTime(&a, &b), 1);
    MediaTime sum{};
    AddMediaTime(&sum, &a, &a);
    EXPECT_EQ(sum.Ticks, kMax);
    AddMediaTimeExact(&sum, &a, &b);
    EXPECT_EQ(sum.Ticks, kMax);
    // The frame count is the largest unsigned 64-bit value; taken as signed it would be -1 and
    // step back one frame instead of clamping.
    AddMediaTimeFrames(&sum, &a, ~0ull);
    EXPECT_EQ(sum.Ticks, kMax);
}

TEST(MediaTimeTest, CompareAcrossBases) {
    struct Case {
        MediaTime a, b;
        int32_t expected;
    };
    // 1001 ticks at 30000 equal 20020000 at 600000000, and a difference of one tick there still
    // counts as equal, while two do not. At 30000 against 25 the match is exact: 1200 is equal,
    // 1199 and 1201 are not. An undefined time also sorts before one that has the undefined tick
    // value but a valid base.
    const Case cases[] = {
        {{20020001, 20000, 600000000}, {1001, 1001, 30000}, 0},  // one tick apart across 6e8
        {{20020002, 20000, 600000000}, {1001, 1001, 30000}, 1},
        {{20020000, 20000, 600000000}, {1001, 1001, 30000}, 0},
        {{1201, 1, 30000}, {1, 1, 25}, 1},  // one tick apart below 6e8: unequal
        {{1199, 1, 30000}, {1, 1, 25}, -1},
        {{1200, 1, 30000}, {1, 1, 25}, 0},
        {UndefinedMediaTime, {-1000, 1, 25}, -1},  // undefined left sorts first
        {UndefinedMediaTime, {kUndefinedTicks, 1, 25}, -1},
        {{5, 1, 25}, UndefinedMediaTime, 1},
        {{5, 1, 0}, {5, 1, 25}, -1},  // no base sorts first
        {{5, 1, 25}, {5, 1, 0}, 1},
        {UndefinedMediaTime, UndefinedMediaTime, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareMediaTime(&c.a, &c.b), c.expected) << c.a.Ticks << "/" << c.a.TicksPerSecond << " vs "
                                                            << c.b.Ticks << "/" << c.b.TicksPerSecond;
    }
}

TEST(MediaTimeTest, AddWithUndefinedOperands) {
    const MediaTime defined{100, 1, 25};
    const MediaTime undefinedOther{kUndefinedTicks, 1001, 30000};
    const MediaTime noBase{7, 1, 0};
    MediaTime out{};
    // The four functions share one signature, so one loop covers them. The operands are not
    // treated alike: an undefined second operand leaves the first unchanged, while an undefined
    // first operand makes the result undefined. A time without a base counts as undefined here.
    for (auto add : {&AddMediaTime, &SubtractMediaTime, &AddMediaTimeExact, &SubtractMediaTimeExact}) {
        add(&out, &defined, &undefinedOther);
        EXPECT_TRUE(Same(out, defined));
        add(&out, &undefinedOther, &defined);
        EXPECT_TRUE(Same(out, UndefinedMediaTime));
        add(&out, &defined, &noBase);
        EXPECT_TRUE(Same(out, defined));
        add(&out, &noBase, &defined);
        EXPECT_TRUE(Same(out, UndefinedMediaTime));
    }
    // Nearest rounding in a's base, exact in the common base.
    const MediaTime ntsc{1001, 1001, 30000};
    // 1001 / 30000 s is 0.83 ticks at 25 per second and rounds to 1, giving 101.
    AddMediaTime(&out, &defined, &ntsc);
    EXPECT_TRUE(Same(out, {101, 1, 25}));
    // 100 ticks at 25 become 120000 at 30000, and the frame length of the first operand is carried
    // over as 1200.
    AddMediaTimeExact(&out, &defined, &ntsc);
    EXPECT_TRUE(Same(out, {120000 + 1001, 1200, 30000}));
    SubtractMediaTimeExact(&out, &defined, &ntsc);
    EXPECT_TRUE(Same(out, {120000 - 1001, 1200, 30000}));
}

TEST(MediaTimeTest, RangesIntersectAndUnite) {
    const MediaTimeRange a{{0, 1, 25}, {25, 1, 25}};
    // Starts exactly where the first range ends. The end is exclusive, so the two share no time
    // and the intersection has length 0.
    const MediaTimeRange touching{{25, 1, 25}, {25, 1, 25}};
    MediaTimeRange out{};
    EXPECT_FALSE(IntersectMediaTimeRange(&out, &a, &touching));
    EXPECT_EQ(out.Duration.Ticks, 0);
    // The output may be null when just the answer is wanted.
    EXPECT_FALSE(IntersectMediaTimeRange(nullptr, &a, &touching));

    const MediaTimeRange overlap{{30000, 1001, 30000}, {30030, 1001, 30000}};  // 1 s .. 2.001 s
    const MediaTimeRange b{{20, 1, 25}, {10, 1, 25}};                          // 0.8 s .. 1.2 s
    EXPECT_TRUE(IntersectMediaTimeRange(&out, &overlap, &b));
    EXPECT_EQ(CompareMediaTime(&out.Start, &overlap.Start), 0);
    // The common part runs from 1 s to 1.2 s, and 0.2 s is 6000 ticks at 30000.
    const MediaTime fifth{6000, 1, 30000};
    EXPECT_EQ(CompareMediaTime(&out.Duration, &fifth), 0);

    // A negative duration marks a range as invalid: intersecting with it gives an undefined start,
    // while a union ignores it and returns the other range.
    const MediaTimeRange negative{{0, 1, 25}, {-1, 1, 25}};
    EXPECT_FALSE(IntersectMediaTimeRange(&out, &a, &negative));
    EXPECT_TRUE(Same(out.Start, UndefinedMediaTime));
    EXPECT_TRUE(UnionMediaTimeRange(&out, &negative, &a));
    EXPECT_EQ(CompareMediaTimeRange(&out, &a), 0);
    EXPECT_TRUE(UnionMediaTimeRange(&out, &a, &touching));
    EXPECT_EQ(out.Duration.Ticks, 50);
    EXPECT_FALSE(UnionMediaTimeRange(&out, &negative, &negative));

    const MediaTime second{1, 1, 1};
    // One second is added at both ends: 0 .. 25 becomes -25 .. 50, a duration of 75.
    EXPECT_TRUE(ExtendMediaTimeRangeBy(&out, &a, &second));
    EXPECT_EQ(out.Start.Ticks, -25);
    EXPECT_EQ(out.Duration.Ticks, 75);
    EXPECT_TRUE(MediaTimeRangeContainsRange(&out, &a));
    EXPECT_FALSE(MediaTimeRangeContainsRange(&a, &out));
    const MediaTime last{24, 1, 25};
    const MediaTime end{25, 1, 25};
    EXPECT_TRUE(MediaTimeRangeContainsTime(&a, &last, false));
    EXPECT_FALSE(MediaTimeRangeContainsTime(&a, &end, true));
}

TEST(MediaTimeTest, StepsStayInsideTheRange) {
    const MediaTimeRange range{{10, 1, 25}, {10, 1, 25}};  // frames 10 .. 19
    MediaTime out{};
    const MediaTime t{15, 1, 25};
    // Clamps to the start of the last frame, 19, and not to the exclusive end at 20.
    StepMediaTimeInRange(&t, 100, &out, &range, nullptr, false);
    EXPECT_TRUE(Same(out, {19, 1, 25}));
    StepMediaTimeInRange(&t, -100, &out, &range, nullptr, false);
    EXPECT_TRUE(Same(out, {10, 1, 25}));
    const MediaFrameRate rate{50, 1, 0};
    // With a rate the step is taken in that rate's base: 15 at 25 is 30 at 50, plus 3 frames gives
    // 33, which lies inside the range of 20 .. 40.
    StepMediaTimeInRange(&t, 3, &out, &range, &rate, true);
    EXPECT_TRUE(Same(out, {33, 1, 50}));
    const MediaFrameRate noFrame{50, 0, 0};
    StepMediaTimeInRange(&t, 3, &out, &range, &noFrame, true);  // no division by the rate's 0
    EXPECT_EQ(out.TicksPerSecond, 50);
}

TEST(MediaTimeTest, FrameRatesFromFps) {
    struct Case {
        double fps;
        int64_t perSecond, perFrame;
    };
    // Decimal rates must come back as exact fractions, so 23.976023976 gives 24000 / 1001 and not
    // a rounded decimal. A rate of 0 gives 0 ticks per second but keeps a nonzero frame length.
    const Case cases[] = {
        {23.976023976, 24000, 1001}, {200, 200, 1}, {500, 500, 1},    {30000.0 / 1001, 30000, 1001},
        {25, 25, 1},                 {59.94005994, 60000, 1001},       {0, 0, 300300},
    };
    for (const Case& c : cases) {
        MediaFrameRate rate{};
        MediaFrameRateFromFps(&rate, 7, c.fps);
        EXPECT_EQ(rate.TicksPerSecond, c.perSecond) << c.fps;
        EXPECT_EQ(rate.TicksPerFrame, c.perFrame) << c.fps;
        EXPECT_EQ(rate.Flag, 7);
    }
    MediaFrameRate rate{};
    // Converting NaN or an oversized double straight to an integer is undefined in C++, so both
    // inputs need handling before the cast.
    MediaFrameRateFromFps(&rate, 0, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(rate.TicksPerSecond, 0);
    MediaFrameRateFromFps(&rate, 0, 1e300);
    EXPECT_GT(rate.TicksPerSecond, 0);
    EXPECT_EQ(MediaTimeFromSeconds(kSecondsTimeBase, 1e300).Ticks, kMax);
}

// ---- Time codes ----

std::string Timecode(int64_t ticks, int64_t frame, int64_t base, uint8_t noDrop = 0, size_t size = 18) {
    // The buffer is larger than the size passed on, and the x filling makes a missing terminator
    // show up as extra characters in the returned string. A null result becomes the text <null> so
    // that it can be compared like the others.
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    const char* text = SmpteTimecodeText(buffer, size, ticks, frame, base, noDrop, 0);
    return text ? text : "<null>";
}

TEST(MediaTimeTest, TimecodeTexts) {
    struct Case {
        int64_t ticks, frame, base;
        uint8_t noDrop;
        const char* text;
    };
    // Drop-frame counting skips the labels ;00 and ;01 at each minute except every tenth, so frame
    // 1800 is labelled 00:01:00;02. Ten minutes hold 18000 - 9 * 2 = 17982 frames and an hour six
    // times that, 107892. With one tick per frame and a large base, the last field is as wide as
    // its highest value: three digits for 999, four for 1000.
    const Case cases[] = {
        {1799 * 1001, 1001, 30000, 0, "00:00:59;29"},
        {1800 * 1001, 1001, 30000, 0, "00:01:00;02"},
        {17982 * 1001, 1001, 30000, 0, "00:10:00;00"},
        {107892 * 1001, 1001, 30000, 0, "01:00:00;00"},
        {1800 * 1001, 1001, 30000, 1, "00:01:00:00"},  // no drop: plain counting
        {1800, 1, 30, 0, "00:01:00:00"},
        {3600 * 1001, 1001, 60000, 0, "00:01:00:00"},  // 59.94 never drops
        {90000, 1, 25, 0, "01:00:00:00"},
        {static_cast<int64_t>(3723.5 * 600000000), 600000000, 600000000, 0, "01:02:03.500"},
        {1999, 1, 1000, 0, "00:00:01:999"},
        {1999, 1, 1001, 0, "00:00:01:0998"},
        {-1799 * 1001, 1001, 30000, 0, "-00:00:59;29"},
        {kUndefinedTicks, 1, 25, 0, "--:--:--:--"},
        {5, 0, 25, 0, "--:--:--:--"},
        {5, -1, 25, 0, "*Wrong-TC*"},
        {3601 * 2 + 1, 4, 2, 0, "01:00:01:01"},  // below one frame per second: ticks past the second
        {static_cast<int64_t>(100) * 3600 * 25, 1, 25, 0, "100:00:00:00"},  // hours do not wrap
    };
    for (const Case& c : cases) EXPECT_EQ(Timecode(c.ticks, c.frame, c.base, c.noDrop), c.text) << c.ticks;
}

TEST(MediaTimeTest, TimecodeBufferSizes) {
    // The message is searched for in stderr below, so the diagnostic level is set for the length
    // of this test.
    TessaryTesting::DiagnosticLevelScope level(Orvane::Tessary::DebugLevel_Error);
    std::string text;
    const std::string diagnostics = TessaryTesting::CaptureStderrOf([&] { text = Timecode(1799, 1, 30, 0, 13); });
    EXPECT_EQ(text, "<null>");
    EXPECT_NE(diagnostics.find("Timecode Buffer to small: required:13 has:13"), std::string::npos) << diagnostics;
    // 14 is the smallest size accepted for a time. The limit is on the buffer and not on the text,
    // since 00:00:59:29 with its terminator takes 12 bytes and is still refused at 13.
    EXPECT_EQ(Timecode(1799, 1, 30, 0, 14), "00:00:59:29");
    EXPECT_EQ(Timecode(-1799, 1, 30, 0, 14), "-00:00:59:29");
    // State texts fit anything above 11 bytes; smaller buffers report required:13.
    EXPECT_EQ(Timecode(kUndefinedTicks, 1, 25, 0, 12), "--:--:--:--");
    const std::string small = TessaryTesting::CaptureStderrOf([&] { text = Timecode(kUndefinedTicks, 1, 25, 0, 11); });
    EXPECT_EQ(text, "<null>");
    EXPECT_NE(small.find("required:13 has:11"), std::string::npos) << small;
    char buffer[18] = "untouched";
    TessaryTesting::CaptureStderrOf([&] { SmpteTimecodeText(buffer, 13, 1799, 1, 30, 0, 0); });
    // After a refusal the buffer holds an empty string, so a caller that ignores the null result
    // does not read old text.
    EXPECT_EQ(buffer[0], 0);
    // A time too long for the buffer's hours is refused, never cut.
    const std::string hours = TessaryTesting::CaptureStderrOf(
        [&] { text = Timecode(static_cast<int64_t>(1000000) * 3600 * 25, 1, 25, 0, 14); });
    // 1000000:00:00:00 has 16 characters and cannot fit 14 bytes, although that size is enough for
    // ordinary times.
    EXPECT_EQ(text, "<null>");
}

TEST(MediaTimeTest, TimecodesParseBackToTheirFrames) {
    struct Rate {
        int64_t frame, base;
    };
    // The first rate uses drop-frame labels and the others count plainly, 60000 / 1001 included.
    for (const Rate r : {Rate{1001, 30000}, Rate{1, 25}, Rate{1001, 24000}, Rate{1001, 60000}}) {
        SCOPED_TRACE(r.base);
        // For 30000 / 1001 this is 215784 frames. Two hours take in minutes that drop labels,
        // tenth minutes that do not, and the carry into the hour.
        const int64_t framesInTwoHours = (2 * 3600 * r.base) / r.frame;
        int64_t failures = 0;
        // Stops after five failures, so one wrong rule does not flood the log with thousands of
        // lines.
        for (int64_t f = 0; f <= framesInTwoHours && failures < 5; ++f) {
            char text[18];
            ASSERT_NE(SmpteTimecodeText(text, sizeof text, f * r.frame, r.frame, r.base, 0, 0), nullptr);
            int64_t ticks = -1;
            const bool parsed = ParseSmpteTimecode(&ticks, text, r.frame, r.base, 0);
            if (!parsed || ticks != f * r.frame) {
                ++failures;
                ADD_FAILURE() << "frame " << f << " -> " << text << " -> " << ticks / r.frame;
            }
        }
    }
}

TEST(MediaTimeTest, ParseAndSplit) {
    int64_t ticks = 0;
    EXPECT_TRUE(ParseSmpteTimecode(&ticks, "-00:01:00;02", 1001, 30000, 0));
    EXPECT_EQ(ticks, -1800 * 1001);
    EXPECT_TRUE(ParseSmpteTimecode(&ticks, "00:01:00:02", 1001, 30000, 0));  // ':' counts non-drop
    // Plain counting gives 60 * 30 + 2 = 1802, two more than the drop-frame reading of the same
    // digits.
    EXPECT_EQ(ticks, 1802 * 1001);
    EXPECT_TRUE(ParseSmpteTimecode(&ticks, "00:01:00:02", 1001, 30000, 2));  // mode 2 drops
    EXPECT_EQ(ticks, 1800 * 1001);
    EXPECT_TRUE(ParseSmpteTimecode(&ticks, "00:01:00;02", 1001, 60000, 2));  // never drops at 60
    // 60 * 60 + 2 = 3602: neither the semicolon nor mode 2 causes dropping at this rate.
    EXPECT_EQ(ticks, 3602 * 1001);
    EXPECT_TRUE(ParseSmpteTimecode(&ticks, "42", 1, 25, 0));
    // A single number is read as frames, not as hours.
    EXPECT_EQ(ticks, 42);
    EXPECT_FALSE(ParseSmpteTimecode(&ticks, "", 1, 25, 0));
    EXPECT_FALSE(ParseSmpteTimecode(&ticks, "00:00:01:00", 0, 25, 0));
    EXPECT_FALSE(ParseSmpteTimecode(nullptr, "1", 1, 25, 0));
    EXPECT_TRUE(ParseSmpteTimecode(&ticks, "99999999999999999999:00:00:00", 1, 25, 0));  // clamped
    // The hours exceed an int64; the result must stay positive instead of wrapping round.
    EXPECT_GT(ticks, 0);

    int64_t numbers[5] = {};
    char separators[5] = {};
    const char* end = nullptr;
    bool negative = false;
    // Digits without separators are split in pairs, after leading blanks are skipped.
    EXPECT_EQ(SplitTimecodeText("  01020304", numbers, separators, 5, &end, &negative), 4);
    EXPECT_EQ(numbers[0], 1);
    EXPECT_EQ(numbers[3], 4);
    // The sign is reported through the flag. The last number has no separator after it, so its
    // entry is 0, and end points at the first character that was not used.
    EXPECT_EQ(SplitTimecodeText("-1:2;3x", numbers, separators, 5, &end, &negative), 3);
    EXPECT_TRUE(negative);
    EXPECT_EQ(separators[0], ':');
    EXPECT_EQ(separators[1], ';');
    EXPECT_EQ(separators[2], 0);
    EXPECT_STREQ(end, "x");
    EXPECT_EQ(SplitTimecodeText("abc", numbers, separators, 5, &end, &negative), 0);
    // With no number found, end is null and does not point at the text.
    EXPECT_EQ(end, nullptr);
}

TEST(MediaTimeTest, RangeTexts) {
    const MediaTimeRange range{{25, 1, 25}, {50, 1, 25}};
    // The index works as a set of bits: 1 shows the start, 2 the end and 4 the duration. Selection
    // 5 is therefore start and duration, and 0 shows a question mark. The range itself runs from 1
    // s to 3 s.
    const char* expected[8] = {"?",
                               "00:00:01:00",
                               "00:00:03:00",
                               "00:00:01:00 - 00:00:03:00",
                               "/00:00:02:00/",
                               "00:00:01:00  /00:00:02:00/",
                               "00:00:03:00  /00:00:02:00/",
                               "00:00:01:00 - 00:00:03:00  /00:00:02:00/"};
    for (int32_t selection = 0; selection < 8; ++selection) {
        EXPECT_EQ(MediaTimeRangeString(range, selection, 0, 0), expected[selection]);
    }
    EXPECT_EQ(SmpteTimecodeString({1800 * 1001, 1001, 30000}, 0, 0), "00:01:00;02");
}

}  // namespace
