/*
 * Checks EmulatedProcesses on its two kinds of answer: figures of the calling process, taken from
 * the real one, and idle figures for a process seeded with Add. Real readings are compared with
 * bounds, since exact figures change from run to run. The last test follows a handle from
 * OpenProcess through CloseHandle and expects it to be refused afterwards.
 */
#include "lib/win/processes.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "lib/win/iphelper_tables.h"
#include "lib/win/win_errors.h"

namespace win {
namespace {

TEST(ProcessReadings, CurrentProcessMemoryFollowsWhatItTouches) {
  EmulatedProcesses procs;
  ProcessMemoryCounters before;
  ASSERT_EQ(procs.GetProcessMemoryInfo(GetCurrentProcess(), &before), kNoError);
  EXPECT_GT(before.PrivateUsage, 0u);
  EXPECT_GE(before.WorkingSetSize, before.PrivateUsage);

  constexpr size_t kSize = 64 << 20;
  std::unique_ptr<char[]> block(new char[kSize]);
  // Writing to the block makes the kernel back it with real pages; memory merely allocated need
  // not show in the figures.
  std::memset(block.get(), 1, kSize);
  ProcessMemoryCounters after;
  ASSERT_EQ(procs.GetProcessMemoryInfo(GetCurrentProcess(), &after), kNoError);
  // Asks for 60 MiB of growth: the 64 MiB block less 4 MiB of slack for other changes between the
  // readings.
  EXPECT_GE(after.PrivateUsage, before.PrivateUsage + kSize - (4 << 20));
  EXPECT_EQ(block[kSize - 1], 1);
}

TEST(ProcessReadings, CurrentProcessTimesMatchTheKernelsCount) {
  EmulatedProcesses procs;
  ProcessTimes t;
  ASSERT_EQ(procs.GetProcessTimes(GetCurrentProcess(), &t), kNoError);
  rusage ru{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &ru), 0);
  uint64_t user = uint64_t(ru.ru_utime.tv_sec) * 10'000'000 + uint64_t(ru.ru_utime.tv_usec) * 10;
  // getrusage ran second and user time does not go back, so its count is an upper bound; 2.5 s
  // would be 25,000,000 units.
  EXPECT_LE(t.User, user);
  EXPECT_EQ(t.Exit, 0u);
  // Started before now and after 2020, as FILETIME.
  uint64_t now = 116444736000000000ULL +
                 uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()) *
                     10;
  EXPECT_LE(t.Creation, now);
  EXPECT_GT(t.Creation, 132223104000000000ULL);
}

TEST(ProcessReadings, OtherHandles) {
  EmulatedProcesses procs;
  procs.Add(1234, "C:\\App\\app.exe");
  Handle h = procs.OpenProcess(kProcessQueryLimitedInformation, false, 1234, nullptr);
  ASSERT_NE(h, kInvalidHandle);
  // Starts from ones, so the zero expected below must have been written by the call.
  ProcessTimes t{1, 1, 1, 1};
  EXPECT_EQ(procs.GetProcessTimes(h, &t), kNoError);
  EXPECT_EQ(t.User, 0u);
  EXPECT_TRUE(procs.CloseHandle(h));
  ProcessMemoryCounters m;
  EXPECT_EQ(procs.GetProcessMemoryInfo(h, &m), kErrorInvalidHandle);
  EXPECT_EQ(procs.GetProcessTimes(0x9999, &t), kErrorInvalidHandle);
}

}  // namespace
}  // namespace win
