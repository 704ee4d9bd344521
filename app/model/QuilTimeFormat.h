// Time-code arithmetic: frame-rate classification into format types, frame counts and nano
// times (signed counts of 100-ns units) to hours, minutes, seconds and frames at the SMPTE
// rates (drop-frame numbering at 29.97 fps, a wrap at 24 hours), and tidy tick spacings for
// time rulers. No text formatting.
#pragma once

#include <cstdint>

namespace QuilModel {

// SMPTE record types: the counting rate of a time code.
enum SMPTEType : uint32_t {
    SMPTE_30DropDefault = 0,  // 29.97 fps drop frame, without the label fix of type 2
    SMPTE_30 = 1,
    SMPTE_30Drop = 2,         // 29.97 fps drop-frame numbering
    SMPTE_25 = 3,
    SMPTE_24 = 4,
    SMPTE_2997NonDrop = 5,    // 29.97 fps counted at 30 without dropping
    SMPTE_23976 = 6,          // 23.976 fps counted at 24
};

struct SMPTEVAL {
    uint32_t type = 0;
    uint32_t hours = 0;
    uint32_t minutes = 0;
    uint32_t seconds = 0;
    uint32_t frames = 0;
    uint32_t reserved = 0;
    uint8_t flag = 0;
};

// Format types of a frame rate.
enum TimeFormatType : int32_t {
    FormatFractional = 1,   // a fractional rate without a standard
    FormatWhole = 3,        // a whole rate without a standard
    Format2997 = 6,
    Format30 = 7,
    Format2997Drop = 8,
    Format25 = 9,
    Format24 = 10,
    Format75 = 17,
    Format23976 = 18,
};

class QuilTimeFormat {
public:
    // The shared instance (created on first use).
    static QuilTimeFormat& timeFormat();

    static int32_t posFmtTypeByFramerate(double rate, bool dropFrame);
    // The SMPTE type a format type counts in (6 -> 5, 7 -> 1, 8 -> 2, 9 -> 3, 10 -> 4,
    // 18 -> 6); every other type counts non-drop at 30 (type 1).
    static uint32_t smpteTypeForFormatType(int32_t formatType);
    // The nominal rate of a format type (30, 25, 24, 75, ...); 0 for the types without one.
    static double rateForFormatType(int32_t formatType);
    // The frames a time of `nano` 100-ns units counts in the time code of frame rate `rate`:
    // floor(time x the counting rate of its SMPTE type), never below 0. (A margin far below a
    // frame keeps a time on a frame boundary, cut to 100 ns, from counting the frame before.)
    static int64_t timeCodeCount(int64_t nano, double rate, bool dropFrame);

    // Fills hours, minutes, seconds and frames of `v` for its type.
    void frameCountToSMPTE(SMPTEVAL& v, uint32_t frameCount) const;
    void nanoToSMPTE(int64_t nano, SMPTEVAL& v) const;
    void nanoTimeToHMSF(int64_t nano, SMPTEVAL& v, double rate) const;

    static double niceDecimalTick(double value, uint64_t* minorTicks);
    static double niceHMSF(SMPTEVAL& v, double rate, uint64_t* minorTicks);
    // Major tick spacing in nano time for a ruler of the given format type, at least about
    // `majorMin`. The tick rate comes from the caller's format type; for a type without a
    // nominal rate (1, 3) the object's frameRate is used, and 30 when that is not set.
    float niceTick(int32_t formatType, float majorMin, bool* truncate, uint64_t* minorTicks, double* gridQuantize) const;

    double frameRate() const { return frameRate_; }
    void setFrameRate(double rate) { frameRate_ = rate; }

private:
    double frameRate_ = 0;
};

}  // namespace QuilModel
