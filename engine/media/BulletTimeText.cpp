// Text forms of media times: SMPTE time codes, their parser, range texts.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "media/MediaTime.h"
#include "runtime/DebugOutput.h"

namespace Orvane::Media {

namespace {

__extension__ typedef __int128 Wide;

constexpr int32_t kStateTextRequired = 13;

char* TooSmall(char* buffer, size_t size, int32_t required) {
    if (size > 0) buffer[0] = 0;
    const Tessary::SourceLocation where = TESSARY_HERE;
    Tessary::DebugOutputPrint(Tessary::DebugLevel_Error, &where, "Timecode Buffer to small: required:%d has:%d\n",
                              required, static_cast<int32_t>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
    return nullptr;
}

bool IsTimecodeSeparator(char c) { return c == ':' || c == ';' || c == '.'; }

int64_t ClampWide(Wide v) {
    if (v > static_cast<Wide>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    if (v < -static_cast<Wide>(std::numeric_limits<int64_t>::max())) return -std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
}

}  // namespace

char* SmpteTimecodeText(char* buffer, size_t size, int64_t ticks, int64_t frame, int64_t base, uint8_t noDrop,
                        char separator) {
    if (!buffer) return nullptr;
    const char* state = nullptr;
    if (frame < 0 || base < 0) {
        state = "*Wrong-TC*";
    } else if (ticks == kUndefinedTicks || frame == 0 || base == 0) {
        state = "--:--:--:--";
    }
    if (state) {
        if (size <= 11) return TooSmall(buffer, size, kStateTextRequired);
        std::snprintf(buffer, size, "%s", state);
        return buffer;
    }

    char autoSeparator = 0;
    if (frame == base && base >= 2) {
        frame = base >= 1000 ? base / 1000 : 1;
        autoSeparator = '.';
    }
    int64_t m = 0;
    int32_t digits = 2;
    int32_t required = 13;
    if (frame <= base) {
        m = static_cast<int64_t>((static_cast<Wide>(base) + frame / 2) / frame);
        if (m > 10000) {
            digits = 5, required = 16;
        } else if (m > 1000) {
            digits = 4, required = 15;
        } else if (m > 100) {
            digits = 3, required = 14;
        }
    } else {
        required = 16;
        digits = frame < 100 ? 2 : (frame < 1000 ? 3 : (frame <= 9999 ? 4 : 5));
    }
    if (size <= static_cast<size_t>(required)) return TooSmall(buffer, size, required);

    const Wide centi = static_cast<Wide>(base) * 100 / frame;
    const bool drop = noDrop == 0 && m == 30 && centi >= 2996 && centi <= 2998;
    if (separator == 0) separator = autoSeparator ? autoSeparator : (drop ? ';' : ':');

    const bool negative = ticks < 0;
    const Wide abs = negative ? -static_cast<Wide>(ticks) : static_cast<Wide>(ticks);
    Wide hours = 0, minutes = 0, seconds = 0, frames = 0;
    if (drop) {
        const Wide v = (abs + frame / 2) / frame;
        const Wide perHour = static_cast<Wide>(base) * 3600 / frame;
        const Wide perMinute = static_cast<Wide>(base) * 60 / frame;
        hours = v / perHour;
        const Wide w = v % perHour;
        const Wide a = (w + 2 * (w / (m * 60)) - 2 * (w / (m * 600))) / (m * 60);
        const Wide r = w - perMinute * a - 2 * (a / 10);
        minutes = a;
        seconds = r / m;
        frames = r - seconds * m;
    } else if (m > 0) {
        const Wide v = (abs + frame / 2) / frame;
        const Wide s = v / m;
        hours = s / 3600;
        minutes = (s / 60) % 60;
        seconds = s % 60;
        frames = v - s * m;
    } else {
        const Wide s = abs / base;
        hours = s / 3600;
        minutes = (s / 60) % 60;
        seconds = s % 60;
        frames = abs - s * base;
    }
    const int n = std::snprintf(buffer, size, "%s%02lld:%02lld:%02lld%c%0*lld", negative ? "-" : "",
                                static_cast<long long>(ClampWide(hours)), static_cast<long long>(minutes),
                                static_cast<long long>(seconds), separator, digits,
                                static_cast<long long>(ClampWide(frames)));
    // Hours do not wrap: a long time can need more than the rate's count.
    if (n < 0 || static_cast<size_t>(n) >= size) return TooSmall(buffer, size, n + 1);
    return buffer;
}

std::string SmpteTimecodeString(const MediaTime& time, uint8_t noDrop, char separator) {
    char buffer[18];
    const char* text = SmpteTimecodeText(buffer, sizeof buffer, time.Ticks, time.TicksPerFrame, time.TicksPerSecond,
                                         noDrop, separator);
    if (text) return text;
    // Times of more than 99999 hours do not fit the work buffer.
    char large[48];
    text = SmpteTimecodeText(large, sizeof large, time.Ticks, time.TicksPerFrame, time.TicksPerSecond, noDrop,
                             separator);
    return text ? text : std::string();
}

int32_t SplitTimecodeText(const char* text, int64_t* numbers, char* separators, int32_t capacity, const char** end,
                          bool* negative) {
    if (negative) *negative = false;
    if (end) *end = nullptr;
    if (!text || !numbers || capacity <= 0) return 0;
    const char* p = text;
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '-') {
        if (negative) *negative = true;
        ++p;
    }
    auto store = [&](int32_t index, int64_t value, char sep) {
        numbers[index] = value;
        if (separators) separators[index] = sep;
    };
    auto accumulate = [](int64_t value, char digit) {
        const int64_t d = digit - '0';
        return value > (std::numeric_limits<int64_t>::max() - d) / 10 ? std::numeric_limits<int64_t>::max()
                                                                       : value * 10 + d;
    };

    int32_t count = 0;
    bool separated = false;
    for (const char* q = p; *q; ++q) {
        if (IsTimecodeSeparator(*q)) {
            separated = true;
            break;
        }
    }
    if (separated) {
        while (count < capacity && std::isdigit(static_cast<unsigned char>(*p))) {
            int64_t value = 0;
            while (std::isdigit(static_cast<unsigned char>(*p))) value = accumulate(value, *p++);
            if (IsTimecodeSeparator(*p)) {
                store(count++, value, *p++);
            } else {
                store(count++, value, 0);
                break;
            }
        }
        if (count > 0 && separators && separators[count - 1] != 0 &&
            !std::isdigit(static_cast<unsigned char>(*p))) {
            separators[count - 1] = 0;  // a trailing separator ends the last number
        }
    } else {
        // Digit pairs; the last slot takes every remaining digit.
        while (*p && count < capacity) {
            while (*p && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
            if (!*p) break;
            int64_t value = 0;
            int32_t taken = 0;
            const bool last = count == capacity - 1;
            while (*p && (last || taken < 2)) {
                if (std::isdigit(static_cast<unsigned char>(*p))) {
                    value = accumulate(value, *p);
                    ++taken;
                }
                ++p;
            }
            store(count++, value, 0);
        }
    }
    if (end) *end = count > 0 ? p : nullptr;
    return count;
}

bool ParseSmpteTimecode(int64_t* outTicks, const char* text, int64_t frame, int64_t base, int32_t mode) {
    if (!outTicks || !text) return false;
    *outTicks = 0;
    if (frame <= 0 || base <= 0) return false;
    int64_t numbers[5] = {};
    char separators[5] = {};
    bool negative = false;
    const int32_t count = SplitTimecodeText(text, numbers, separators, 5, nullptr, &negative);
    if (count == 0) return false;
    Wide ticks = 0;
    if (count == 1) {
        ticks = static_cast<Wide>(numbers[0]) * frame;
    } else {
        const Wide frames = numbers[count - 1];
        const Wide seconds = numbers[count - 2];
        const Wide minutes = count >= 3 ? numbers[count - 3] : 0;
        const Wide hours = count >= 4 ? numbers[count - 4] : 0;
        const char frameSeparator = separators[count - 2];
        const Wide wholeSeconds = hours * 3600 + minutes * 60 + seconds;
        if (base < frame) {
            ticks = wholeSeconds * base + frames;
        } else {
            const Wide nominal = (static_cast<Wide>(base) + frame - 1) / frame;
            bool drop = false;
            if (nominal == 30) {
                drop = mode == 2 || mode > 2 || (mode == 0 && (frameSeparator == ';' || frameSeparator == '.'));
            }
            if (drop) {
                ticks = (frames + 2 * (minutes / 10) + nominal * seconds + static_cast<Wide>(base) * 60 / frame * minutes +
                         static_cast<Wide>(base) * 3600 / frame * hours) *
                        frame;
            } else {
                ticks = (wholeSeconds * nominal + frames) * frame;
            }
        }
    }
    if (negative) ticks = -ticks;
    *outTicks = ClampWide(ticks);
    return true;
}

void MediaTimeRangeTexts(const MediaTimeRange* range, char* start, size_t startSize, char* end, size_t endSize,
                         char* duration, size_t durationSize, uint8_t noDrop, char separator) {
    const MediaTimeRange r = *range;
    if (start) {
        SmpteTimecodeText(start, startSize, r.Start.Ticks, r.Start.TicksPerFrame, r.Start.TicksPerSecond, noDrop,
                          separator);
    }
    if (end) {
        MediaTime e;
        MediaTimeRangeEnd(&r, &e);
        SmpteTimecodeText(end, endSize, e.Ticks, e.TicksPerFrame, e.TicksPerSecond, noDrop, separator);
    }
    if (duration) {
        SmpteTimecodeText(duration, durationSize, r.Duration.Ticks, r.Duration.TicksPerFrame,
                          r.Duration.TicksPerSecond, noDrop, separator);
    }
}

char* MediaTimeRangeText(char* buffer, size_t size, const MediaTimeRange* range, int32_t selection, uint8_t noDrop,
                         char separator) {
    if (!buffer || size == 0) return nullptr;
    char s[18] = "", e[18] = "", d[18] = "";
    MediaTimeRangeTexts(range, (selection & 1) ? s : nullptr, sizeof s, (selection & 2) ? e : nullptr, sizeof e,
                        (selection & 4) ? d : nullptr, sizeof d, noDrop, separator);
    switch (selection & 7) {
        case 1: std::snprintf(buffer, size, "%s", s); break;
        case 2: std::snprintf(buffer, size, "%s", e); break;
        case 3: std::snprintf(buffer, size, "%s - %s", s, e); break;
        case 4: std::snprintf(buffer, size, "/%s/", d); break;
        case 5: std::snprintf(buffer, size, "%s  /%s/", s, d); break;
        case 6: std::snprintf(buffer, size, "%s  /%s/", e, d); break;
        case 7: std::snprintf(buffer, size, "%s - %s  /%s/", s, e, d); break;
        default: std::snprintf(buffer, size, "?"); break;
    }
    return buffer;
}

std::string MediaTimeRangeString(const MediaTimeRange& range, int32_t selection, uint8_t noDrop, char separator) {
    char buffer[62];
    return MediaTimeRangeText(buffer, sizeof buffer, &range, selection, noDrop, separator);
}

}  // namespace Orvane::Media
