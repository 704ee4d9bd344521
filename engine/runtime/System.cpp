/*
 * Wraps the Linux kernel and the C library for sleeping, clocks, random bytes and the processor
 * count, and codes CRC-16 and Base64 in memory. The processor count and the tick rate are kept in
 * two atomics where 0 means not yet read; threads that race to fill one each compute it, so no
 * lock is needed. The count is narrowed in steps: online processors, then the affinity mask, then
 * the control group quota. The CRC and Base64 functions keep no state between calls.
 */
#include "runtime/System.h"

#include <errno.h>
#include <sched.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/Status.h"

namespace Orvane::Tessary {

namespace {
std::atomic<int32_t> gbProcessorCount{0};
std::atomic<uint64_t> gbTicksPerSecond{0};
}  // namespace

void SleepMilliseconds(int32_t milliseconds) {
    if (milliseconds <= 0) return;
    // 1500 ms becomes 1 s and 500000000 ns. A signal that interrupts the sleep leaves the rest in
    // remaining, and the loop sleeps that rest, so signals do not shorten the wait.
    timespec request{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

int32_t GetProcessorCount() {
    int32_t count = gbProcessorCount.load(std::memory_order_relaxed);
    if (count == 0) {
        count = UsableProcessors();
        gbProcessorCount.store(count, std::memory_order_relaxed);
    }
    return count;
}

namespace {
// Cores a quota (microseconds per period; "max" or -1: none) grants, read from `quotaFile` and
// `periodFile`, or both from `quotaFile` when `periodFile` is empty; 0 for none.
double GrantedCores(const std::string& quotaFile, const std::string& periodFile) {
    std::ifstream in(quotaFile), other;
    if (!periodFile.empty()) other.open(periodFile);
    std::string quota;
    double period = 0.0;
    // The quota must be extracted before the period, because cpu.max holds both in that order. A
    // missing file or a short line fails the extraction and counts as no quota.
    if (!(in >> quota) || !((periodFile.empty() ? in : other) >> period) || period <= 0.0) return 0.0;
    // "max" converts to 0 and "-1" stays negative, so both answer 0. A line "150000 100000" gives
    // 1.5 cores.
    const double q = std::atof(quota.c_str());
    return q > 0.0 ? q / period : 0.0;
}
}  // namespace

int32_t UsableProcessors(const char* cgroupFile, const char* cgroupRoot) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    int32_t count = online < 1 ? 1 : static_cast<int32_t>(std::min<long>(online, INT32_MAX));
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) count = CPU_COUNT(&set);
    // Lines "id:controllers:path" (v2 names no controllers); each group and its parents up to
    // the mount, which inside a container is the container's own group.
    double cores = 0.0;
    std::ifstream groups(cgroupFile);
    const std::string root = cgroupRoot;
    for (std::string line; std::getline(groups, line);) {
        // In "0::/app/web" the colons are at 1 and 2, so the controller list is empty and the path
        // is "/app/web". Later colons belong to the path.
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const bool v2 = controllers.empty();
        // The added commas make the match cover a whole name: "cpu,cpuacct" matches, while
        // "cpuset" does not.
        if (!v2 && ("," + controllers + ",").find(",cpu,") == std::string::npos) continue;
        for (const std::string& base : v2 ? std::vector<std::string>{root}
                                          : std::vector<std::string>{root + "/" + controllers, root + "/cpu"}) {
            // "/app/web" is followed by "/app" and then by the empty path, which is the mount
            // itself and ends the walk.
            for (std::string path = line.substr(b + 1);; path = path.substr(0, path.rfind('/'))) {
                const std::string dir = base + path;
                const double granted = v2 ? GrantedCores(dir + "/cpu.max", "")
                                          : GrantedCores(dir + "/cpu.cfs_quota_us", dir + "/cpu.cfs_period_us");
                // A limit on a parent binds its children too, so the lowest grant wins; 0 means no
                // limit found yet.
                if (granted > 0.0) cores = cores > 0.0 ? std::min(cores, granted) : granted;
                if (path.empty() || path == "/") break;
            }
        }
    }
    // 1.5 cores round up to 2 and 0.2 to 1. The small subtraction keeps a quotient that floating
    // point left a hair above a whole number from gaining a core.
    if (cores > 0.0) count = std::min(count, std::max(1, static_cast<int32_t>(std::ceil(cores - 1e-9))));
    return count;
}

uint32_t GetClockMilliseconds() {
    // POSIX fixes clock() at a million units per second, hence the 1000. The 32-bit result wraps
    // after about 49.7 days of processor time.
    return static_cast<uint32_t>(static_cast<uint64_t>(std::clock()) / 1000u);
}

void GetTicks(uint64_t* ticks, uint64_t* ticksPerSecond) {
    if (ticks) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        *ticks = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
    }
    if (ticksPerSecond) {
        uint64_t rate = gbTicksPerSecond.load(std::memory_order_relaxed);
        if (rate == 0) {
            // The counter is read in nanoseconds whatever the clock's resolution.
            rate = 1000000000ull;
            gbTicksPerSecond.store(rate, std::memory_order_relaxed);
        }
        *ticksPerSecond = rate;
    }
}

double GetTimeSeconds() {
    uint64_t ticks = 0;
    uint64_t rate = 0;
    GetTicks(&ticks, &rate);
    return static_cast<double>(ticks) / static_cast<double>(rate);
}

int32_t CreateGuid(GUID* out) {
    if (!out) return E_SYS_POINTER;
    uint8_t bytes[16];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n > 0) {
            filled += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel generator: fall back to the clock mixed with the address space.
            uint64_t seed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&bytes));
            uint64_t ticks = 0;
            GetTicks(&ticks, nullptr);
            seed ^= ticks * 0x9E3779B97F4A7C15ull;
            // Bytes the kernel already delivered are kept; xorshift steps supply the rest, each
            // giving its top byte.
            for (size_t i = filled; i < sizeof bytes; ++i) {
                seed ^= seed << 13;
                seed ^= seed >> 7;
                seed ^= seed << 17;
                bytes[i] = static_cast<uint8_t>(seed >> 56);
            }
            filled = sizeof bytes;
        }
    }
    std::memcpy(out, bytes, sizeof bytes);
    // Version 4 and the RFC 4122 variant, placed where the text form shows them.
    out->Data3 = static_cast<uint16_t>((out->Data3 & 0x0FFF) | 0x4000);
    out->Data4[0] = static_cast<uint8_t>((out->Data4[0] & 0x3F) | 0x80);
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// CRC-16

namespace {
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 8;
        // Bits shifted past bit 15 are dropped by the cast. For i = 1 the set bit reaches 0x8000
        // after seven shifts, and the eighth gives 0x11021, stored as 0x1021.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        table[i] = static_cast<uint16_t>(crc);
    }
    return table;
}
constexpr std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();
static_assert(kCrc16Table[1] == 0x1021);

inline uint16_t Crc16Step(uint16_t crc, uint8_t b) {
    return static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ b) & 0xFF]);
}
}  // namespace

// The answer can be passed as initial for the next piece of the same data. Null or empty input
// leaves initial unchanged.
uint16_t CalcCrc16(const void* data, int32_t length, uint16_t initial) {
    if (length <= 0 || !data) return initial;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint16_t crc = initial;
    int32_t i = 0;
    for (; i + 1 < length; i += 2) {
        crc = Crc16Step(crc, p[i]);
        crc = Crc16Step(crc, p[i + 1]);
    }
    if (i < length) crc = Crc16Step(crc, p[i]);
    return crc;
}

// ---------------------------------------------------------------------------------------
// Base64

namespace {
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int32_t EncodeBase64Block(const void* data, int32_t length, char* buffer, int32_t size) {
    if (!data || !buffer) return E_SYS_POINTER;
    if (length < 0) return E_SYS_BADSIZE;
    // Each started group of three bytes takes four characters, so 4 bytes need 8. A large length
    // would overflow 32 bits; the limit below also keeps i + 2 in range in the loop.
    const int64_t needed = (static_cast<int64_t>(length) + 2) / 3 * 4;
    if (needed > INT32_MAX || size < needed) return E_SYS_BADSIZE;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    char* out = buffer;
    for (int32_t i = 0; i < length; i += 3) {
        const uint32_t b0 = in[i];
        const uint32_t b1 = i + 1 < length ? in[i + 1] : 0;
        const uint32_t b2 = i + 2 < length ? in[i + 2] : 0;
        const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        *out++ = kBase64Alphabet[(group >> 18) & 0x3F];
        *out++ = kBase64Alphabet[(group >> 12) & 0x3F];
        *out++ = kBase64Alphabet[(group >> 6) & 0x3F];
        *out++ = kBase64Alphabet[group & 0x3F];
    }
    // Missing bytes were coded as 0, which wrote 'A'; those characters are now replaced. The
    // single byte 0x4D first gives "TQAA" and then "TQ==".
    const int32_t rest = length % 3;
    if (rest == 1) {
        buffer[needed - 2] = '=';
        buffer[needed - 1] = '=';
    } else if (rest == 2) {
        buffer[needed - 1] = '=';
    }
    return static_cast<int32_t>(needed);
}

int32_t DecodeBase64Block(const char* text, int32_t length, void* buffer, int32_t size) {
    if (!text || !buffer) return E_SYS_POINTER;
    if (length < 0 || length % 4 != 0) return E_SYS_BADSIZE;
    if (length == 0) return 0;
    // "TQ==" starts at 3 and loses one for each '=', leaving 1.
    int32_t n = length / 4 * 3;
    if (text[length - 1] == '=') --n;
    if (text[length - 2] == '=') --n;
    if (size < n) return E_SYS_BADSIZE;

    uint8_t reverse[256];
    std::memset(reverse, 0, sizeof reverse);  // anything outside the alphabet counts as 0
    for (uint8_t i = 0; i < 64; ++i) reverse[static_cast<uint8_t>(kBase64Alphabet[i])] = i;

    uint8_t* out = static_cast<uint8_t*>(buffer);
    int32_t written = 0;
    for (int32_t i = 0; i < length && written < n; i += 4) {
        const uint32_t group = (uint32_t{reverse[static_cast<uint8_t>(text[i])]} << 18) |
                               (uint32_t{reverse[static_cast<uint8_t>(text[i + 1])]} << 12) |
                               (uint32_t{reverse[static_cast<uint8_t>(text[i + 2])]} << 6) |
                               uint32_t{reverse[static_cast<uint8_t>(text[i + 3])]};
        const uint8_t bytes[3] = {static_cast<uint8_t>(group >> 16), static_cast<uint8_t>(group >> 8),
                                  static_cast<uint8_t>(group)};
        // Stops at n, so the zero bytes that padding decodes to are not written and need no room
        // in the buffer.
        for (int k = 0; k < 3 && written < n; ++k) out[written++] = bytes[k];
    }
    return n;
}

}  // namespace Orvane::Tessary
