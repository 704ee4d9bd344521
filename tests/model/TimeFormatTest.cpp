#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "model/QuilTimeFormat.h"

using namespace QuilModel;

namespace {

std::string Text(const SMPTEVAL& v, bool drop) {
    char text[32];
    std::snprintf(text, sizeof(text), "%02u:%02u:%02u%c%02u", v.hours, v.minutes, v.seconds, drop ? ';' : ':', v.frames);
    return text;
}

std::string FramesText(uint32_t type, uint32_t frames) {
    SMPTEVAL v;
    v.type = type;
    QuilTimeFormat::timeFormat().frameCountToSMPTE(v, frames);
    return Text(v, type == SMPTE_30Drop);
}

TEST(TimeFormat, FormatTypesOfRates) {
    struct Case {
        double rate;
        bool drop;
        int32_t type;
    };
    const Case cases[] = {
        {29.97, false, 6}, {29.97, true, 8},  {30000.0 / 1001, false, 6}, {30000.0 / 1001, true, 8}, {59.94, false, 6},
        {23.976, false, 18}, {24000.0 / 1001, true, 18}, {24, false, 10}, {25, false, 9},   {30, false, 7},
        {12.5, false, 9},   {6, false, 10},   {6.25, false, 9},  {75, false, 17},  {20, false, 3},
        {20.5, false, 1},   {29.9, false, 1}, {60, true, 7},     {100, false, 9},  {7.5, false, 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuilTimeFormat::posFmtTypeByFramerate(c.rate, c.drop), c.type) << c.rate << (c.drop ? " drop" : "");
    }
}

TEST(TimeFormat, FrameCountsToTimeCodes) {
    struct Case {
        uint32_t type;
        uint32_t frames;
        const char* text;
    };
    const Case cases[] = {
        // Drop-frame numbering: labels 0 and 1 skipped except every tenth minute; a wrap at 24 h.
        {SMPTE_30Drop, 0, "00:00:00;00"},
        {SMPTE_30Drop, 1799, "00:00:59;29"},
        {SMPTE_30Drop, 1800, "00:01:00;02"},
        {SMPTE_30Drop, 3597, "00:01:59;29"},
        {SMPTE_30Drop, 3598, "00:02:00;02"},
        {SMPTE_30Drop, 17982, "00:10:00;00"},
        {SMPTE_30Drop, 17983, "00:10:00;01"},
        {SMPTE_30Drop, 107892, "01:00:00;00"},
        {SMPTE_30Drop, 2589407, "23:59:59;29"},
        {SMPTE_30Drop, 2589408, "00:00:00;00"},
        {SMPTE_30DropDefault, 1800, "00:01:00:02"},
        {SMPTE_30, 1800, "00:01:00:00"},
        {SMPTE_30, 2592000, "00:00:00:00"},
        {SMPTE_2997NonDrop, 107892, "00:59:56:12"},
        {SMPTE_25, 2160000, "00:00:00:00"},
        {SMPTE_25, 2159999, "23:59:59:24"},
        {SMPTE_25, 90061, "01:00:02:11"},
        {SMPTE_24, 90000, "01:02:30:00"},
        {SMPTE_23976, 2073601, "00:00:00:01"},
    };
    for (const Case& c : cases) EXPECT_EQ(FramesText(c.type, c.frames), c.text) << "type " << c.type << " frame " << c.frames;
}

TEST(TimeFormat, NanoTimes) {
    const QuilTimeFormat& tf = QuilTimeFormat::timeFormat();
    // A rate outside the SMPTE types: half a frame is added first.
    SMPTEVAL v;
    v.type = 0;
    tf.nanoTimeToHMSF(15'000'000, v, 50);
    EXPECT_EQ(Text(v, false), "00:00:01:25");
    v = SMPTEVAL{};
    tf.nanoTimeToHMSF(int64_t(25 * 3600 + 61) * 10'000'000 + 4'000'000, v, 20);
    EXPECT_EQ(Text(v, false), "01:01:01:08");
    // SMPTE types count frames at their real rates and ignore the given rate.
    v = SMPTEVAL{};
    v.type = SMPTE_25;
    tf.nanoTimeToHMSF(15'000'000, v, 50);
    EXPECT_EQ(Text(v, false), "00:00:01:12");
    v = SMPTEVAL{};
    v.type = SMPTE_30Drop;
    tf.nanoToSMPTE(601'000'000, v);  // 60.1 s at 29.97 fps is frame 1801
    EXPECT_EQ(Text(v, true), "00:01:00;03");
}

TEST(TimeFormat, DecimalTicks) {
    struct Case {
        double value;
        double step;
        uint64_t minor;
    };
    for (const Case& c : {Case{3, 5, 5}, Case{1.5, 2, 20}, Case{7, 10, 10}, Case{0.2, 1, 10}, Case{1, 1, 10}, Case{420, 500, 5}}) {
        uint64_t minor = 0;
        EXPECT_DOUBLE_EQ(QuilTimeFormat::niceDecimalTick(c.value, &minor), c.step) << c.value;
        EXPECT_EQ(minor, c.minor) << c.value;
    }
}

TEST(TimeFormat, NiceTimeCodeSteps) {
    struct Case {
        SMPTEVAL in;
        double rate;
        double seconds;
        uint64_t minor;
        uint32_t frames;
    };
    auto hmsf = [](uint32_t h, uint32_t m, uint32_t s, uint32_t f) {
        SMPTEVAL v;
        v.hours = h;
        v.minutes = m;
        v.seconds = s;
        v.frames = f;
        return v;
    };
    const Case cases[] = {
        {hmsf(0, 7, 0, 0), 25, 600, 10, 0},
        {hmsf(0, 0, 0, 13), 25, 0.48, 12, 12},
        {hmsf(0, 0, 0, 3), 24, 4.0 / 24, 4, 4},
        {hmsf(0, 0, 0, 3), 25, 0.2, 5, 5},
        {hmsf(0, 0, 0, 16), 25, 1, 1, 0},          // beyond 0.6 s: one second
        {hmsf(0, 0, 2, 8), 25, 5, 5, 0},           // a quarter second or more rounds up, 3 s -> 5 s
        {hmsf(0, 0, 2, 5), 25, 2, 2, 0},
        {hmsf(0, 0, 27, 0), 25, 30, 30, 0},
        {hmsf(0, 45, 0, 0), 25, 3600, 1, 0},
        {hmsf(9, 30, 0, 0), 25, 12 * 3600, 12, 0},
        {hmsf(0, 0, 0, 20), 60, 0.5, 6, 30},       // fast rates step in fractions of a second
        {hmsf(0, 0, 0, 31), 120, 0.5, 12, 60},
        {hmsf(0, 0, 0, 30), 120, 0.2, 24, 24},
        {hmsf(0, 0, 0, 0), 60, 1.0 / 60, 1, 1},
    };
    for (const Case& c : cases) {
        SMPTEVAL v = c.in;
        uint64_t minor = 0;
        EXPECT_NEAR(QuilTimeFormat::niceHMSF(v, c.rate, &minor), c.seconds, 1e-12) << Text(c.in, false) << " @" << c.rate;
        EXPECT_EQ(minor, c.minor) << Text(c.in, false);
        EXPECT_EQ(v.frames, c.frames) << Text(c.in, false);
    }
}

TEST(TimeFormat, TickRuleTakesTheCallersRate) {
    QuilTimeFormat tf;
    bool truncate = true;
    uint64_t minor = 0;
    double grid = 0;
    // 25 fps: 0.52 s is 13 frames, which tidies to 12 frames.
    EXPECT_FLOAT_EQ(tf.niceTick(Format25, 5.2e6f, &truncate, &minor, &grid), 4.8e6f);
    EXPECT_FALSE(truncate);
    EXPECT_EQ(grid, 25);
    // 29.97 fps ticks count at 30.
    EXPECT_FLOAT_EQ(tf.niceTick(Format2997Drop, 7 * 60e7f, &truncate, &minor, &grid), 600e7f);
    EXPECT_EQ(minor, 10u);
    EXPECT_EQ(grid, 30);
    // A whole rate without a standard uses the object's rate: 20 fps, 2.1 s -> 2 s, truncated.
    tf.setFrameRate(20);
    EXPECT_FLOAT_EQ(tf.niceTick(FormatWhole, 2.1e7f, &truncate, &minor, &grid), 2e7f);
    EXPECT_TRUE(truncate);
    EXPECT_EQ(grid, 20);
    // Without any rate a spacing below a second becomes one second.
    tf.setFrameRate(0);
    EXPECT_FLOAT_EQ(tf.niceTick(FormatFractional, 5e6f, &truncate, &minor, &grid), 1e7f);
    // 75 fps: the decimal rule on nano time.
    EXPECT_FLOAT_EQ(tf.niceTick(Format75, 3e6f, &truncate, &minor, &grid), 5e6f);
    EXPECT_EQ(minor, 5u);
    // Beyond one day: whole days on the decimal rule.
    EXPECT_FLOAT_EQ(tf.niceTick(Format25, 1e12f, &truncate, &minor, &grid), 8.64e11f);
    EXPECT_EQ(minor, 10u);
}

}  // namespace
