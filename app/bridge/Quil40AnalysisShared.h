// What the analysis driver's two sides share: its log, the bit helpers of the settings record
// and the watchdog's state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <QLoggingCategory>

#include "Quil40AnalysisInternal.h"

Q_DECLARE_LOGGING_CATEGORY(lcAnalysis)

inline bool Bit(int32_t value, int32_t bit) { return (value & bit) != 0; }
inline int32_t WithBit(int32_t value, int32_t bit, bool on) { return on ? (value | bit) : (value & ~bit); }

struct Quil40AnalysisInternal::DeadMan {
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> active{false};
    std::atomic<bool> signal{false};
    std::atomic<uint64_t> generation{0};
};
