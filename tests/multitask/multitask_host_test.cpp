// The multitasking environment on the real host: what the host answers to
// the probes, its clocks and its own DOS date, and short real waits with
// each clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>

#include "multitask/multitask.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/runtime.h"
#include "tests/support/files.h"

namespace {

struct Ymd {
  unsigned Year, Month, Day;
  friend bool operator==(const Ymd&, const Ymd&) = default;
};

Ymd DosDate() {
  Registers r;
  r.AX = 0x2A00;
  Intr(0x21, r);
  return {r.CX, HighByte(r.DX), LowByte(r.DX)};
}

uint8_t SetDosDate(unsigned year, unsigned month, unsigned day) {
  Registers r;
  r.AX = 0x2B00;
  r.CX = static_cast<uint16_t>(year);
  r.DX = MakeWord(static_cast<uint8_t>(month), static_cast<uint8_t>(day));
  Intr(0x21, r);
  return LowByte(r.AX);
}

Ymd HostDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
          static_cast<unsigned>(local.tm_mday)};
}

// Ticks since local midnight as the PC timer counts them.
int64_t HostTicks() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  int64_t us = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * int64_t{1000000} + ts.tv_nsec / 1000;
  return us * 1193180 / 65536000000;
}

TEST(MultitaskHost, NoMultitaskerAnswersAndTheReleaseCallIsSupported) {
  DetectMultitasker();
  EXPECT_EQ(MultitaskerKind, MultitaskerNone);
  EXPECT_EQ(TimerMethod, 1);
  for (int i = 0; i < 3; ++i) GiveUpTimeSlice();
  EXPECT_TRUE(HostReleaseUsable);

  Registers v;
  v.AX = 0x3000;
  Intr(0x21, v);
  EXPECT_EQ(LowByte(v.AX), 6);
  EXPECT_EQ(HighByte(v.AX), 22);
}

TEST(MultitaskHost, ClocksFollowTheWallClock) {
  // Near midnight the comparison would straddle the day; skip that moment.
  int64_t before = HostTicks();
  if (before < 10 || before > 1573030) GTEST_SKIP() << "too close to midnight";
  Registers r;
  r.AX = 0x0000;
  Intr(0x1A, r);
  int64_t service = (int64_t{r.CX} << 16) | r.DX;
  int64_t counter = ReadTickCounter();
  int64_t after = HostTicks();
  EXPECT_GE(service, before);
  EXPECT_LE(service, after + 1);
  EXPECT_GE(counter, before);
  EXPECT_LE(counter, after + 1);

  // No three DOS time readings in a row are equal: the third waits for
  // the next hundredth.
  uint32_t t[3];
  for (uint32_t& v : t) {
    Registers r2;
    r2.AX = 0x2C00;
    Intr(0x21, r2);
    EXPECT_LE(LowByte(r2.DX), 99);
    v = r2.DX | (uint32_t{r2.CX} << 16);
  }
  EXPECT_FALSE(t[0] == t[1] && t[1] == t[2]);
}

TEST(MultitaskHost, TheDosDateIsThisProcessesOwnAndValidatedAsDosDoes) {
  Ymd today = HostDate();
  if (!(DosDate() == today)) GTEST_SKIP() << "the date turned over during the test";

  EXPECT_EQ(SetDosDate(2099, 12, 31), 0x00);
  EXPECT_EQ(DosDate(), (Ymd{2099, 12, 31}));
  // The machine's clock is left alone.
  EXPECT_EQ(HostDate().Year, today.Year);

  // Refused without a change: out of DOS's years, no such day, the
  // DESQview installation check.
  EXPECT_EQ(SetDosDate(2100, 1, 1), 0xFF);
  EXPECT_EQ(SetDosDate(1979, 12, 31), 0xFF);
  EXPECT_EQ(SetDosDate(1995, 2, 29), 0xFF);
  EXPECT_EQ(SetDosDate(2001, 2, 29), 0xFF);
  EXPECT_EQ(SetDosDate(1995, 13, 1), 0xFF);
  EXPECT_EQ(SetDosDate(0x4445, 0x53, 0x51), 0xFF);
  EXPECT_EQ(DosDate(), (Ymd{2099, 12, 31}));

  // Every fourth year is a leap year in DOS's years, 2000 included.
  EXPECT_EQ(SetDosDate(2000, 2, 29), 0x00);
  EXPECT_EQ(DosDate(), (Ymd{2000, 2, 29}));
  EXPECT_EQ(SetDosDate(1996, 2, 28), 0x00);
  AdvanceDate();
  EXPECT_EQ(DosDate(), (Ymd{1996, 2, 29}));
  AdvanceDate();
  EXPECT_EQ(DosDate(), (Ymd{1996, 3, 1}));

  EXPECT_EQ(SetDosDate(today.Year, today.Month, today.Day), 0x00);
}

TEST(MultitaskHost, AShortWaitTakesAboutItsTicksWithEachClock) {
  DetectMultitasker();
  for (uint8_t timer : {0, 1, 2}) {
    SCOPED_TRACE(int(timer));
    TimerMethod = timer;
    auto start = std::chrono::steady_clock::now();
    std::clock_t cpuStart = std::clock();
    DelayTicks(2);
    double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(wall, 0.090);
    EXPECT_LT(wall, 1.0);
    // A wait that spins would take about all of it.
    EXPECT_LT(cpu, 0.3 * wall);
  }
  TimerMethod = 1;
}

TEST(MultitaskHost, AWaitFirstPushesOutTheBufferedConsoleLines) {
  TempDir dir;
  std::string path = dir / "out.txt";
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  int saved = dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(ConsoleFlush(), 0);
  dup2(file, 1);
  ConsoleLine("waiting");  // into a file: buffered, not yet written
  long buffered = FileSize(path);
  TimerMethod = 1;
  DelayTicks(0);
  long waited = FileSize(path);
  dup2(saved, 1);
  close(saved);
  close(file);
  EXPECT_EQ(buffered, 0);
  EXPECT_EQ(waited, 9);
}

TEST(MultitaskHostDeathTest, TheBreakEndsAWaitAtAClockReading) {
  for (uint8_t timer : {0, 1, 2}) {
    SCOPED_TRACE(int(timer));
    EXPECT_EXIT(
        {
          InstallBreakHandlers();
          TimerMethod = timer;
          std::raise(SIGINT);
          DelayTicks(2);
          std::exit(0);
        },
        ::testing::ExitedWithCode(255), "");
  }
  // Without a clock reading the break waits for the next point that acts on it.
  EXPECT_EXIT(
      {
        InstallBreakHandlers();
        TimerMethod = 9;
        std::raise(SIGINT);
        DelayTicks(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
