// How long a test waits for an event it needs before it calls the wait a hang: long beside any
// run on a loaded machine, short beside CTest's own limit, so that the failure names what was
// awaited. Never a measure of speed.
#pragma once

#include <chrono>

namespace QuillaneTest {

inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::minutes(2);

}  // namespace QuillaneTest
