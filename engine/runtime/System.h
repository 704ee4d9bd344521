// The system layer: threads, events, clocks, processor count, random GUIDs, CRC-16 and
// the Base64 block coder.
#pragma once

#include <cstdint>

#include "runtime/AutoResetEvent.h"
#include "runtime/Guid.h"
#include "runtime/MacThread.h"

namespace Orvane::Tessary {

// Codes of the system layer's free functions are in Status.h: E_SYS_BADSIZE (0x80000003),
// E_SYS_POINTER (0x80000005), E_SYS_ABORTED (0x80000007).

void SleepMilliseconds(int32_t milliseconds);

// One round of a busy wait: tells the processor that the thread spins.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
// Processors the process may use, at least 1 (read once): UsableProcessors().
int32_t GetProcessorCount();
// Processors the process may use now: its affinity mask, no more than the CPU quota of its
// control groups named in `cgroupFile` (the form of /proc/self/cgroup) under the hierarchy
// at `cgroupRoot` (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us, the lowest
// of the group and its parents, rounded up); at least 1.
int32_t UsableProcessors(const char* cgroupFile = "/proc/self/cgroup", const char* cgroupRoot = "/sys/fs/cgroup");
// Processor time used by the process, in milliseconds (truncated to 32 bits).
uint32_t GetClockMilliseconds();
// Monotonic counter and its rate; either pointer may be null.
void GetTicks(uint64_t* ticks, uint64_t* ticksPerSecond);
// Monotonic time in seconds: the clock of every expiration time and duration.
double GetTimeSeconds();

// A random (version 4) GUID; 0, or 0x80000005 for a null pointer.
int32_t CreateGuid(GUID* out);

// CRC-16, polynomial 0x1021, most significant bit first, no reflection, no final XOR.
uint16_t CalcCrc16(const void* data, int32_t length, uint16_t initial);

// Standard Base64 with '=' padding, no terminating zero. Answers the characters written,
// 0x80000005 for a null pointer, 0x80000003 for a buffer too small or a bad length.
int32_t EncodeBase64Block(const void* data, int32_t length, char* buffer, int32_t size);
// Answers the bytes written. The text length must be a multiple of 4; characters outside
// the alphabet (also '=') decode as 0.
int32_t DecodeBase64Block(const char* text, int32_t length, void* buffer, int32_t size);

}  // namespace Orvane::Tessary
