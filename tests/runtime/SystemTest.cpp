/*
 * Tests the platform layer: checksum, Base64, clocks, processor count and GUID creation, then the
 * thread, event and section types built on it. Pure functions are held against known vectors, a
 * slow reference or a round trip with seeded random data, so a failure repeats. The thread cases
 * run a ScriptedFunction, whose atomics let the test wait until the function is really running
 * before it stops the thread, joins it and gives it up. Events and sections are tried on one
 * thread first and then across several, where lost signals or mixed-up entries would show.
 */
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "TestOutputDir.h"
#include "runtime/System.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

class SystemLayerTest : public TessaryTest {};

// Bit-by-bit CRC-16 (polynomial 0x1021, MSB first), the reference for the table version.
uint16_t ReferenceCrc16(const uint8_t* data, size_t length, uint16_t crc) {
    for (size_t i = 0; i < length; ++i) {
        // The byte enters at the top of the register, because the bits are taken highest first.
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            // The bit about to be shifted out decides whether the polynomial is applied. The cast
            // drops the bits above 16 that integer promotion would keep.
            crc = static_cast<uint16_t>((crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1));
        }
    }
    return crc;
}

TEST_F(SystemLayerTest, Crc16MatchesPublishedVectorsAndBitwiseReference) {
    const char* digits = "123456789";
    // The start value is part of the checksum: the same nine digits give 0x29B1 from 0xFFFF and
    // 0x31C3 from 0.
    EXPECT_EQ(CalcCrc16(digits, 9, 0xFFFF), 0x29B1);
    EXPECT_EQ(CalcCrc16(digits, 9, 0x0000), 0x31C3);
    EXPECT_EQ(CalcCrc16(digits, 0, 0x1234), 0x1234);
    // A negative length reads nothing, just like zero, and hands back the start value.
    EXPECT_EQ(CalcCrc16(digits, -5, 0xBEEF), 0xBEEF);

    // Odd and even lengths, so the two-bytes-per-step loop and its tail are both covered.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(257);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t length : {1u, 2u, 3u, 16u, 17u, 255u, 256u, 257u}) {
        for (uint16_t initial : {uint16_t{0xFFFF}, uint16_t{0}, uint16_t{0x5A5A}}) {
            EXPECT_EQ(CalcCrc16(data.data(), static_cast<int32_t>(length), initial),
                      ReferenceCrc16(data.data(), length, initial))
                << "length " << length << " initial " << initial;
        }
    }
    // Chaining over two halves equals one pass.
    const uint16_t half = CalcCrc16(data.data(), 100, 0xFFFF);
    // The first result is the start value of the second call, with 100 + 157 = 257 bytes in total.
    // This works only because no final step changes the returned value.
    EXPECT_EQ(CalcCrc16(data.data() + 100, 157, half), CalcCrc16(data.data(), 257, 0xFFFF));
}

struct Base64Case {
    // A std::string with an explicit length can hold the zero byte of the last case, where a C
    // string would end.
    std::string bytes;
    std::string text;
};

TEST_F(SystemLayerTest, Base64EncodesAndDecodesStandardVectors) {
    // The padding follows from the length modulo 3: one spare byte gives two '=', two give one. In
    // the last case FF FE 00 splits into the six-bit values 63, 63, 56 and 0, which read "//4A".
    const Base64Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFF\xFE\x00", 3), "//4A"},
    };
    for (const auto& c : cases) {
        char text[32];
        // The filler marks where writing stops. The size passed below is exactly the length of the
        // text, so one character more would overwrite a '#'.
        std::memset(text, '#', sizeof text);
        const int32_t written = EncodeBase64Block(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), text,
                                                  static_cast<int32_t>(c.text.size()));
        ASSERT_EQ(written, static_cast<int32_t>(c.text.size())) << c.text;
        EXPECT_EQ(std::string(text, c.text.size()), c.text);
        EXPECT_EQ(text[c.text.size()], '#') << "no terminating zero is written";

        uint8_t bytes[32];
        // The same guard for decoding: "Zg==" gets room for one byte, and the second must remain
        // 0xEE.
        std::memset(bytes, 0xEE, sizeof bytes);
        const int32_t decoded = DecodeBase64Block(c.text.data(), static_cast<int32_t>(c.text.size()), bytes,
                                                  static_cast<int32_t>(c.bytes.size()));
        ASSERT_EQ(decoded, static_cast<int32_t>(c.bytes.size())) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), c.bytes.size()), c.bytes);
        EXPECT_EQ(bytes[c.bytes.size()], 0xEE) << "decoding writes at most n bytes";
    }

    // Random round trips.
    std::mt19937 rng(11);
    for (int length = 0; length < 64; ++length) {
        std::vector<uint8_t> data(static_cast<size_t>(length) + 1);  // never a null pointer
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        // Integer division rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8
        // characters. The extra element keeps the vector from being empty at length 0.
        std::vector<char> text(static_cast<size_t>((length + 2) / 3 * 4) + 1);
        const int32_t n = EncodeBase64Block(data.data(), length, text.data(), static_cast<int32_t>(text.size()));
        ASSERT_EQ(n, (length + 2) / 3 * 4);
        std::vector<uint8_t> back(static_cast<size_t>(length) + 1);
        // The target has one byte more than needed, so the right length can only come from the
        // padding and not from the space available.
        ASSERT_EQ(DecodeBase64Block(text.data(), n, back.data(), static_cast<int32_t>(back.size())), length);
        EXPECT_EQ(std::memcmp(back.data(), data.data(), static_cast<size_t>(length)), 0);
    }
}

TEST_F(SystemLayerTest, Base64RefusesBadSizesAndPointers) {
    char text[8];
    uint8_t bytes[8];
    const uint8_t two[2] = {0x66, 0x6F};
    // Two bytes still need a full group of four characters. Errors are negative as int32_t, which
    // sets them apart from a count; the literal is unsigned and needs the cast.
    EXPECT_EQ(EncodeBase64Block(two, 2, text, 3), static_cast<int32_t>(0x80000003)) << "buffer one character short";
    EXPECT_EQ(EncodeBase64Block(nullptr, 2, text, 8), static_cast<int32_t>(0x80000005));
    EXPECT_EQ(EncodeBase64Block(two, 2, nullptr, 8), static_cast<int32_t>(0x80000005));
    EXPECT_EQ(EncodeBase64Block(two, 0, text, 0), 0);

    // "Zm8=" stands for two bytes, so a single byte of room is refused and not filled in part.
    EXPECT_EQ(DecodeBase64Block("Zm8=", 4, bytes, 1), static_cast<int32_t>(0x80000003)) << "buffer one byte short";
    EXPECT_EQ(DecodeBase64Block("Zm9vY", 5, bytes, 8), static_cast<int32_t>(0x80000003))
        << "length not a multiple of 4";
    // -4 is a multiple of 4, so the sign needs a check of its own.
    EXPECT_EQ(DecodeBase64Block("Zm9v", -4, bytes, 8), static_cast<int32_t>(0x80000003));
    EXPECT_EQ(DecodeBase64Block("", 0, bytes, 0), 0);
    EXPECT_EQ(DecodeBase64Block(nullptr, 4, bytes, 8), static_cast<int32_t>(0x80000005));
    EXPECT_EQ(DecodeBase64Block("Zm8=", 4, nullptr, 8), static_cast<int32_t>(0x80000005));
}

TEST_F(SystemLayerTest, Base64DecodingIsLenientOutsideTheAlphabet) {
    // '!' and an inner '=' count as 0 without an error.
    uint8_t bytes[3] = {};
    // The values are 25, 38, 0 and 47, in bits 011001 100110 000000 101111. Regrouped into bytes
    // they are 66 60 2F.
    ASSERT_EQ(DecodeBase64Block("Zm!v", 4, bytes, 3), 3);
    EXPECT_EQ(bytes[0], 0x66);
    EXPECT_EQ(bytes[1], 0x60);
    EXPECT_EQ(bytes[2], 0x2F);
    // The inner '=' does not shorten the result: three bytes come out, the first being 25 << 2 =
    // 0x64. Only '=' at the end, as in the next case, reduces the count.
    ASSERT_EQ(DecodeBase64Block("Z=9v", 4, bytes, 3), 3);
    EXPECT_EQ(bytes[0], 0x64);
    ASSERT_EQ(DecodeBase64Block("Zg==", 4, bytes, 1), 1);
    EXPECT_EQ(bytes[0], 0x66);
}

TEST_F(SystemLayerTest, ThreadStatusNames) {
    // -1 is a status with a name of its own; values outside -1 to 5 share "*unknown*".
    const std::pair<int32_t, const char*> names[] = {
        {-1, "Status_Unknown"}, {0, "Status_Ready"},   {1, "Status_Running"},
        {2, "Status_Stopping"}, {3, "Status_Stopped"}, {4, "Status_Suspended"},
        {5, "Status_Failed"},   {6, "*unknown*"},      {-2, "*unknown*"},
    };
    for (const auto& [status, name] : names) EXPECT_STREQ(GetThreadStatusName(status), name) << status;
}

TEST_F(SystemLayerTest, ClocksAndProcessorCount) {
    EXPECT_GE(GetProcessorCount(), 1);
    EXPECT_EQ(GetProcessorCount(), GetProcessorCount());

    uint64_t rate = 0;
    uint64_t first = 0;
    GetTicks(&first, &rate);
    // The rate is in ticks per second, so one tick is a nanosecond.
    EXPECT_EQ(rate, 1000000000u);
    GetTicks(nullptr, nullptr);  // both pointers may be null

    const double before = GetTimeSeconds();
    SleepMilliseconds(10);
    const double after = GetTimeSeconds();
    // The bound lies a millisecond below the requested 10, which leaves room for rounding in the
    // conversion to seconds.
    EXPECT_GE(after - before, 0.009) << "a sleep advances the monotonic clock by at least its length";
    uint64_t second = 0;
    GetTicks(&second, nullptr);
    EXPECT_GT(second, first);

    // Processor time grows with work on this thread.
    const uint32_t cpuBefore = GetClockMilliseconds();
    // volatile keeps the compiler from dropping the loop, which would otherwise have no visible
    // effect.
    volatile uint64_t sink = 0;
    const double spinUntil = GetTimeSeconds() + 0.03;
    while (GetTimeSeconds() < spinUntil) sink = sink + 1;
    // Not strictly greater, because a clock in milliseconds may show the same value twice.
    EXPECT_GE(GetClockMilliseconds(), cpuBefore);
}

// The processors the process may use: a thread allowed fewer by its affinity mask counts
// those; a control group's CPU quota (v2 cpu.max, v1 cfs quota over period; the lowest of the
// group and its parents, rounded up) caps the count, none leaves it.
TEST_F(SystemLayerTest, UsableProcessorsFollowTheAffinityMaskAndTheQuota) {
    cpu_set_t all;
    // A process id of 0 means the calling thread, whose mask is the base for the expected counts
    // below.
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int32_t mine = CPU_COUNT(&all);
    // With paths that do not exist no quota can be found, so the answer depends on the affinity
    // mask alone.
    const std::string none = "/nonexistent/cgroup";
    EXPECT_EQ(UsableProcessors(none.c_str(), "/nonexistent"), mine);
    // This call looks at the real system, where a quota may lower the count, so only the upper
    // bound is certain.
    EXPECT_LE(GetProcessorCount(), mine);
    for (int32_t k : {1, 2}) {
        if (k > mine) continue;
        int32_t answer = -1;
        // Setting the affinity with id 0 changes the calling thread only. A short-lived thread
        // takes the narrow mask, and the test's own thread keeps its mask.
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            // Picks the first k processors that are allowed, not numbers 0 to k - 1: the allowed
            // set may start elsewhere, and the kernel rejects a mask without a usable processor.
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < k; ++cpu)
                if (CPU_ISSET(cpu, &all)) {
                    CPU_SET(cpu, &some);
                    ++taken;
                }
            // If the mask is refused, answer stays -1 and the check below fails.
            if (sched_setaffinity(0, sizeof some, &some) == 0) answer = UsableProcessors(none.c_str(), "/nonexistent");
        }).join();
        EXPECT_EQ(answer, k) << k << " processors allowed";
    }

    struct Case {
        const char* name;
        const char* cgroup;
        std::vector<std::pair<std::string, std::string>> files;
        int32_t quota;  // 0: none
    };
    // 150000 over 100000 is 1.5 and rounds up to 2; the parent's 50000 over 100000 is 0.5 and
    // gives 1. In the container case /docker/x is not below the mount, so the files at the
    // controller's root have to be found instead. "max" in v2 and -1 in v1 both mean no quota.
    const Case cases[] = {
        {"v2, one and a half cores", "0::/box/app\n", {{"box/app/cpu.max", "150000 100000\n"}}, 2},
        {"v2, the parent's lower quota", "0::/box/app\n", {{"box/app/cpu.max", "max 100000\n"}, {"box/cpu.max", "50000 100000\n"}}, 1},
        {"v2, no quota", "0::/box/app\n", {{"box/app/cpu.max", "max 100000\n"}}, 0},
        {"v1, the host's path inside a container", "4:cpu,cpuacct:/docker/x\n",
         {{"cpu,cpuacct/cpu.cfs_quota_us", "100000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}, 1},
        {"v1, no quota", "4:cpu,cpuacct:/a\n",
         {{"cpu,cpuacct/a/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}}, 0},
    };
    // The process id keeps test processes that run at the same time out of each other's files.
    const std::filesystem::path root = TestOutputDir() / ("cgroups-" + std::to_string(getpid()));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path dir = root / std::to_string(n++);
        std::filesystem::create_directories(dir / "fs");
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before it is read.
        std::ofstream(dir / "self-cgroup") << c.cgroup;
        for (const auto& [path, text] : c.files) {
            std::filesystem::create_directories((dir / "fs" / path).parent_path());
            std::ofstream(dir / "fs" / path) << text;
        }
        // A quota only lowers the count: on a machine with one processor the first case gives 1
        // and not 2.
        EXPECT_EQ(UsableProcessors((dir / "self-cgroup").c_str(), (dir / "fs").c_str()), c.quota > 0 ? std::min(mine, c.quota) : mine);
    }
    std::error_code ec;
    // With an error code the call reports a failed clean-up there instead of throwing, so leftover
    // files do not fail the test.
    std::filesystem::remove_all(root, ec);
}

TEST_F(SystemLayerTest, CreateGuidMakesDistinctVersion4Guids) {
    EXPECT_EQ(CreateGuid(nullptr), static_cast<int32_t>(0x80000005));
    GUID a{};
    GUID b{};
    ASSERT_EQ(CreateGuid(&a), 0);
    ASSERT_EQ(CreateGuid(&b), 0);
    EXPECT_NE(a, b);
    EXPECT_NE(a, GUID_Null);
    for (const GUID& g : {a, b}) {
        const std::string text = GuidToStdString(g);
        // In the 8-4-4-4-12 layout index 14 is the first digit of the third group, the version.
        // Index 19 opens the fourth group, whose top bits 10 allow only 8, 9, A or B.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    }
}

// ---------------------------------------------------------------------------------------
// MacThread

// A thread function that returns a given result, or blocks until aborted.
class ScriptedFunction final : public IThreadFunction {
public:
    enum class Mode { Return, ThrowFramework, ThrowOther, BlockUntilAbort };

    explicit ScriptedFunction(Mode mode, int32_t result = 0) : mode_(mode), result_(result) {}

    int32_t Run(void* argument) override {
        // Counted before the mode is looked at, so a run that throws is recorded too.
        runs.fetch_add(1);
        lastArgument.store(argument);
        switch (mode_) {
            case Mode::ThrowFramework:
                TESSARY_THROW(E_INVALIDARG, "scripted");
            case Mode::ThrowOther:
                throw std::runtime_error("scripted");
            case Mode::BlockUntilAbort:
                // Set just before the wait, so a test that sees it knows the function is running
                // and can be aborted.
                entered.store(true);
                while (!abortRequested.load()) std::this_thread::yield();
                return result_;
            case Mode::Return:
                break;
        }
        return result_;
    }
    // Called from the stopping thread while Run is still busy on the other, which is why the
    // shared fields are atomic. The request is not cleared again, so a later blocking run of the
    // same object would return at once.
    int32_t Abort() override {
        aborts.fetch_add(1);
        abortRequested.store(true);
        return 0;
    }

    std::atomic<int> runs{0};
    std::atomic<int> aborts{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> abortRequested{false};
    std::atomic<void*> lastArgument{nullptr};

private:
    // Plain members are enough here: they are set in the constructor, before a thread is started,
    // and do not change afterwards.
    Mode mode_;
    int32_t result_;
};

class MacThreadTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        threadsBefore_ = GetMacThreadCount();
    }
    void TearDown() override {
        // Every case has to give up each MacThread it creates, by Release or delete, or this
        // comparison fails.
        EXPECT_EQ(GetMacThreadCount(), threadsBefore_);
        TessaryTest::TearDown();
    }
    int32_t threadsBefore_ = 0;
};

struct RunOutcome {
    ScriptedFunction::Mode mode;
    int32_t result;
    int32_t expectedResult;
    int32_t expectedStatus;
};

TEST_F(MacThreadTest, FinalStatusFollowsTheRunResult) {
    using Mode = ScriptedFunction::Mode;
    // The sign alone does not decide: 0x80000007 is negative but still ends as stopped, while
    // E_FAIL ends as failed. Both kinds of exception become E_UNEXPECTED, so the E_INVALIDARG
    // inside the framework's own exception is not passed on.
    const RunOutcome cases[] = {
        {Mode::Return, 0, 0, Status_Stopped},
        {Mode::Return, 7, 7, Status_Stopped},
        {Mode::Return, static_cast<int32_t>(0x80000007), static_cast<int32_t>(0x80000007), Status_Stopped},
        {Mode::Return, E_FAIL, E_FAIL, Status_Failed},
        {Mode::ThrowFramework, 0, E_UNEXPECTED, Status_Failed},
        {Mode::ThrowOther, 0, E_UNEXPECTED, Status_Failed},
    };
    for (const auto& c : cases) {
        // The function and the argument live on this stack frame, so the thread has to be joined
        // before the loop body ends.
        ScriptedFunction function(c.mode, c.result);
        MacThread* thread = CreateMacThread("Scripted", false);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(GetMacThreadCount(), threadsBefore_ + 1);
        EXPECT_EQ(thread->GetStatus(), Status_Unknown);
        EXPECT_EQ(thread->GetThreadHandle(), pthread_t{});
        int argument = 0;
        // The join is inside the capture, because the thread itself prints the exception report
        // and has to finish first.
        const std::string err = CaptureStderrOf([&] {
            ASSERT_TRUE(thread->Start(&function, &argument));
            thread->Join();
        });
        EXPECT_EQ(function.runs.load(), 1);
        EXPECT_EQ(function.lastArgument.load(), &argument);
        EXPECT_EQ(thread->GetResult(), c.expectedResult);
        EXPECT_EQ(thread->GetStatus(), c.expectedStatus) << GetThreadStatusName(thread->GetStatus());
        EXPECT_EQ(thread->GetThreadHandle(), pthread_t{}) << "Join clears the handle";
        const bool threw = c.mode == Mode::ThrowFramework || c.mode == Mode::ThrowOther;
        // Comparing two booleans checks both directions: a report when the function threw, and
        // none when it returned.
        EXPECT_EQ(err.find("Thread::Run this:0x") != std::string::npos, threw) << err;
        if (threw) {
            EXPECT_NE(err.find("- Exception for Scripted: \n"), std::string::npos) << err;
        }
        // Stop and Join after the end repeat the final status.
        EXPECT_TRUE(thread->Stop());
        // A POSIX thread may be joined only once, so the repeated call has to return without
        // joining again.
        thread->Join();
        EXPECT_EQ(thread->GetStatus(), c.expectedStatus);
        thread->Release();
    }
}

TEST_F(MacThreadTest, StartWhileRunningFailsAndRestartAfterJoinWorks) {
    ScriptedFunction blocking(ScriptedFunction::Mode::BlockUntilAbort, static_cast<int32_t>(0x80000007));
    MacThread* thread = CreateMacThread("Restart", false);
    // Waiting for entered after the start makes the next steps certain to meet a run in progress.
    ASSERT_TRUE(thread->Start(&blocking, nullptr));
    while (!blocking.entered.load()) std::this_thread::yield();
    EXPECT_NE(thread->GetThreadHandle(), pthread_t{});

    ScriptedFunction other(ScriptedFunction::Mode::Return, 0);
    EXPECT_FALSE(thread->Start(&other, nullptr)) << "a run is in progress";
    EXPECT_EQ(thread->GetStatus(), Status_Running);

    // The false answer says that the run has not ended yet. The request reaches the function
    // through Abort, and waiting is left to Join.
    EXPECT_FALSE(thread->Stop()) << "Stop never waits";
    EXPECT_EQ(blocking.aborts.load(), 1);
    thread->Join();
    EXPECT_EQ(thread->GetStatus(), Status_Stopped) << "0x80000007 counts as stopped";
    EXPECT_EQ(blocking.runs.load(), 1);
    EXPECT_EQ(other.runs.load(), 0) << "the refused Start made no second thread";

    // Started again once the previous run has ended and been joined.
    ASSERT_TRUE(thread->Start(&other, nullptr));
    thread->Join();
    EXPECT_EQ(other.runs.load(), 1);
    EXPECT_EQ(thread->GetStatus(), Status_Stopped);
    delete thread;  // owners may delete as well as Release
}

TEST_F(MacThreadTest, StopBeforeTheThreadRunsSkipsTheFunction) {
    // The new thread usually has not run yet when Stop follows Start at once; whichever
    // comes first, the thread ends stopped and a function that did run was aborted.
    for (int i = 0; i < 20; ++i) {
        // A new function per pass, because an abort request left over from the last pass would end
        // the run at once. If Stop's request were lost, this one would block for good and the Join
        // would hang.
        ScriptedFunction function(ScriptedFunction::Mode::BlockUntilAbort, 0);
        MacThread* thread = CreateMacThread("EarlyStop", false);
        ASSERT_TRUE(thread->Start(&function, nullptr));
        // The answer depends on how far the new thread has got, so it is not checked.
        thread->Stop();
        thread->Join();
        EXPECT_EQ(thread->GetStatus(), Status_Stopped);
        if (function.runs.load() == 0) {
            // The function was skipped, so no result was stored from it and 0 remains.
            EXPECT_EQ(thread->GetResult(), 0);
        } else {
            EXPECT_EQ(function.aborts.load(), 1);
        }
        thread->Release();
    }
}

TEST_F(MacThreadTest, JoinAndStopOnANeverStartedThread) {
    MacThread* thread = CreateMacThread(nullptr, false);
    EXPECT_STREQ(thread->GetName(), "");
    thread->Join();
    // Unlike the finished threads above, which answer true, one that was not started has no end to
    // report, and its status does not move.
    EXPECT_FALSE(thread->Stop());
    EXPECT_EQ(thread->GetStatus(), Status_Unknown);
    thread->SetPriority(3);  // stored for a later start
    thread->Release();

    const std::string longName(100, 'x');
    thread = CreateMacThread(longName.c_str(), false);
    // A long name is cut to 63 characters, not refused.
    EXPECT_EQ(std::strlen(thread->GetName()), 63u);
    thread->Release();
}

TEST_F(MacThreadTest, SuspendAndResumeAreMarkersOnly) {
    ScriptedFunction blocking(ScriptedFunction::Mode::BlockUntilAbort, 0);
    MacThread* thread = CreateMacThread("Marker", false);
    ASSERT_TRUE(thread->Start(&blocking, nullptr));
    while (!blocking.entered.load()) std::this_thread::yield();
    const std::string err = CaptureStderrOf([&] {
        // Both calls answer true and change the status, although the log says the operation is
        // unsupported. The function keeps running in between.
        EXPECT_TRUE(thread->Suspend());
        EXPECT_EQ(thread->GetStatus(), Status_Suspended);
        EXPECT_TRUE(thread->Resume());
        EXPECT_EQ(thread->GetStatus(), Status_Running);
    });
    EXPECT_NE(err.find("ERR "), std::string::npos);
    EXPECT_NE(err.find(": unsupported\n"), std::string::npos) << err;
    for (int32_t priority : {-2, -1, 0, 1, 2, 3}) thread->SetPriority(priority);  // refusals are ignored
    // The function is still blocked and only Stop's abort request lets it return, so Join must
    // come after it.
    thread->Stop();
    thread->Join();
    EXPECT_EQ(thread->GetStatus(), Status_Stopped);
    thread->Release();
}

TEST_F(MacThreadTest, TraceLinesNameTheThread) {
    ScriptedFunction blocking(ScriptedFunction::Mode::BlockUntilAbort, 0);
    MacThread* thread = CreateMacThread("Traced", true);
    // The trace lines come from both threads, so start, stop, join and release are all inside one
    // capture. The refused second Start is there for its own line.
    const std::string err = CaptureStderrOf([&] {
        ASSERT_TRUE(thread->Start(&blocking, nullptr));
        while (!blocking.entered.load()) std::this_thread::yield();
        EXPECT_FALSE(thread->Start(&blocking, nullptr));
        thread->Stop();
        thread->Join();
        EXPECT_TRUE(thread->SetTrace(false));
        thread->Release();
    });
    EXPECT_NE(err.find("WinThread::Start() this:0x"), std::string::npos) << err;
    EXPECT_NE(err.find(" Traced Thread alredy started - failed\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Traced enter user function\n"), std::string::npos) << err;
    EXPECT_NE(err.find(": call IThreadFunction::Abort()\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Traced Status_Stopped : leave user function: "), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------
// CAutoResetEvent

class AutoResetEventTest : public TessaryTest {};

TEST_F(AutoResetEventTest, SignalIsConsumedByOneWait) {
    CAutoResetEvent event;
    event.Construct();
    // -1 is the value for no setter at work; a Set in progress would raise it.
    EXPECT_EQ(event.settersInProgress.load(), -1);
    ASSERT_TRUE(event.Init());
    ASSERT_TRUE(event.Init()) << "Init on an initialised event";

    event.WaitTimeout(0);  // unsignalled: returns at once
    // The signal is kept in a flag, so a Set that comes before the Wait is not lost.
    event.Set();
    EXPECT_EQ(event.signalled, 1);
    event.Wait();  // consumes the signal without blocking
    EXPECT_EQ(event.signalled, 0);
    event.Set();
    // Reset withdraws a signal nobody has consumed.
    event.Reset();
    EXPECT_EQ(event.signalled, 0);
    event.Set();
    event.WaitTimeout(10000);  // signalled: returns at once
    EXPECT_EQ(event.signalled, 0);

    const double before = GetTimeSeconds();
    event.WaitTimeout(20);
    EXPECT_GE(GetTimeSeconds() - before, 0.019) << "an unsignalled timed wait lasts until its deadline";
    event.Destroy();
    EXPECT_EQ(event.initialised, 0);
}

TEST_F(AutoResetEventTest, PingPongBetweenThreadsLosesNoSignal) {
    CAutoResetEvent ping;
    CAutoResetEvent pong;
    ASSERT_TRUE(ping.Init());
    ASSERT_TRUE(pong.Init());
    constexpr int kRounds = 2000;
    std::atomic<int> served{0};
    std::atomic<int> requested{0};
    std::thread server([&] {
        // Wakes and requests are counted apart: the loop waits on the number and uses the event
        // only to sleep, so an early or surplus wake does no harm.
        for (int i = 1; i <= kRounds; ++i) {
            while (requested.load() < i) ping.Wait();
            // The number is stored before the signal. In the opposite order the other side could
            // consume the signal, still read the old number and wait for a signal that is not
            // coming.
            served.store(i);
            pong.Set();
        }
    });
    for (int i = 1; i <= kRounds; ++i) {
        requested.store(i);
        ping.Set();
        while (served.load() < i) pong.Wait();
    }
    // The main loop can finish while the server is still inside its last Set, so the join has to
    // come before the events are destroyed.
    server.join();
    EXPECT_EQ(served.load(), kRounds);
    ping.Destroy();
    pong.Destroy();
}

// ---------------------------------------------------------------------------------------
// CThreadMonitorSection

class ThreadMonitorSectionTest : public TessaryTest {};

TEST_F(ThreadMonitorSectionTest, FlagsAndDepthGuardReentry) {
    CThreadMonitorSection section;
    EXPECT_FALSE(section.IsAnyEntered());
    // The first argument is the flag to set, the second the flags that must still be free on this
    // thread. (2, 3) below fails because 3 includes the held flag 1, while (2, 2) asks only about
    // flag 2.
    EXPECT_TRUE(section.EnterSection(1, 1));
    EXPECT_FALSE(section.EnterSection(1, 1)) << "non-reentrant guard for flag 1";
    // A refused entry adds nothing to the depth, so it must not be matched by a LeaveSection.
    EXPECT_EQ(section.GetDepth(), 1);
    EXPECT_FALSE(section.EnterSection(2, 3)) << "flag 1 is held";
    EXPECT_TRUE(section.EnterSection(2, 2));
    EXPECT_EQ(section.GetDepth(), 2);
    EXPECT_EQ(section.GetFlags(), 3u);
    EXPECT_TRUE(section.IsAnyEntered());

    // Another thread has its own entry.
    std::thread other([&] {
        // Flag 1 is held by the main thread at this moment, and the entry still succeeds.
        EXPECT_TRUE(section.EnterSection(1, 1));
        EXPECT_EQ(section.GetDepth(), 1);
        EXPECT_TRUE(section.LeaveSection(1));
    });
    other.join();

    EXPECT_TRUE(section.LeaveSection(2));
    EXPECT_EQ(section.GetFlags(), 1u);
    EXPECT_TRUE(section.LeaveSection(1));
    EXPECT_EQ(section.GetDepth(), 0);
    EXPECT_FALSE(section.IsAnyEntered());
    EXPECT_TRUE(section.EnterSection(1, 1)) << "flag 1 free again";
    EXPECT_TRUE(section.LeaveSection(1));

    // This thread has entered before, so the message speaks of a missing call. A thread the
    // section has not met gets "unknown Thread", as the next test shows.
    const std::string err = CaptureStderrOf([&] { EXPECT_FALSE(section.LeaveSection(1)); });
    EXPECT_NE(err.find("ERROR LeaveSection CThreadMonitorSection<"), std::string::npos);
    EXPECT_NE(err.find(": missing EnterSection() call\n"), std::string::npos) << err;
    EXPECT_EQ(section.GetDepth(), 0) << "the section is unchanged";
}

TEST_F(ThreadMonitorSectionTest, UnknownThreadAndDepthLimit) {
    CThreadMonitorSection section;
    const std::string err = CaptureStderrOf([&] { EXPECT_FALSE(section.LeaveSection(1)); });
    EXPECT_NE(err.find(": unknown Thread\n"), std::string::npos) << err;

    section.SetDepthLimit(2);
    // With no flag to set and none to test, only the depth limit can refuse an entry.
    EXPECT_TRUE(section.EnterSection(0, 0));
    EXPECT_TRUE(section.EnterSection(0, 0));
    EXPECT_FALSE(section.EnterSection(0, 0)) << "depth limit 2";
    // Lifting the limit takes effect at once: the entry just refused at depth 2 now succeeds and
    // makes it 3.
    section.SetDepthLimit(0);
    EXPECT_TRUE(section.EnterSection(0, 0)) << "a limit <= 0 means none";
    EXPECT_EQ(section.GetDepth(), 3);
}

TEST_F(ThreadMonitorSectionTest, ConcurrentThreadsKeepSeparateDepths) {
    CThreadMonitorSection section;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (!section.EnterSection(1, 1)) failures.fetch_add(1);
                // The second entry has to be refused, so success counts as a failure here. If
                // threads shared one entry, the first line would fail as well whenever another
                // thread held flag 1.
                if (section.EnterSection(1, 1)) failures.fetch_add(1);
                if (!section.LeaveSection(1)) failures.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Checked after the joins: threads that have ended must leave no flag behind.
    EXPECT_FALSE(section.IsAnyEntered());
}

}  // namespace
