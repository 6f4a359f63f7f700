// Multitasker detection, the release rule and the three tick delays on the
// simulated platform: scripted probe answers and clock readings, and the
// record of every interrupt issued and every date set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "multitask/multitask.h"
#include "tests/support/sim/sim_interrupts.h"

namespace sim = siminterrupts;

namespace {

struct Issued {
  uint8_t Number;
  uint16_t AX;
};

std::vector<Issued> IssuedCalls() {
  std::vector<Issued> out;
  for (const sim::Call& c : sim::Calls()) {
    if (!c.CounterRead) out.push_back({c.Number, c.In.AX});
  }
  return out;
}

// The calls as "NN/AAAA " each: the interrupt number and AX on entry, in
// hex ("21/2B01 " is INT 21h with AX = 2B01h).
std::string Show(const std::vector<Issued>& calls) {
  std::string s;
  char buf[16];
  for (const Issued& c : calls) {
    std::snprintf(buf, sizeof buf, "%02X/%04X ", c.Number, c.AX);
    s += buf;
  }
  return s;
}

// The calls recorded since the last ClearCalls, one letter each in the
// order made:
//   C  a clock reading: INT 1Ah (the BIOS tick service), INT 21h AH = 2Ch
//      (DOS get time) or a read of the tick counter at 0040:006C
//   R  the release-time-slice call, INT 2Fh AX = 1680h
//   I  the DOS idle interrupt, INT 28h
//   Q  DESQview's give-up call, INT 15h AX = 1000h
//   D  DoubleDOS's give-up call, INT 21h AX = EE01h
//   A  DOS get date, INT 21h AH = 2Ah
//   S  DOS set date, INT 21h AH = 2Bh
//   ?  any other call
// A wait on a host whose every give-up is one R reads "CC...C" and then
// "RC" per polling cycle: the first reading, the readings up to and with
// the edge, then give up the slice and read again. "CCRC" is an edge at
// the second reading and one cycle. A tick-service reading with a
// midnight flag of 1 moves the date on at once: "CAS".
std::string Trace() {
  std::string s;
  for (const sim::Call& c : sim::Calls()) {
    if (c.CounterRead) {
      s += 'C';
      continue;
    }
    uint8_t ah = HighByte(c.In.AX);
    if (c.Number == 0x1A || (c.Number == 0x21 && ah == 0x2C)) s += 'C';
    else if (c.Number == 0x2F && c.In.AX == 0x1680) s += 'R';
    else if (c.Number == 0x28) s += 'I';
    else if (c.Number == 0x15 && c.In.AX == 0x1000) s += 'Q';
    else if (c.Number == 0x21 && c.In.AX == 0xEE01) s += 'D';
    else if (c.Number == 0x21 && ah == 0x2A) s += 'A';
    else if (c.Number == 0x21 && ah == 0x2B) s += 'S';
    else s += '?';
  }
  return s;
}

size_t Count(const std::string& s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

class MultitaskSim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    DaysInMonth[2] = 28;
  }
  // A host that supports the release call, so that every give-up is one R.
  void PlainReleasingHost(uint8_t timer) {
    sim::SetReleaseAnswer(0x00);
    DetectMultitasker();
    TimerMethod = timer;
    sim::ClearCalls();
  }
};

// --- Detection ------------------------------------------------------------

struct DetectCase {
  const char* Name;
  std::function<void()> Script;
  uint8_t Kind;
  size_t Probes;  // how many of the five probes were made
};

TEST_F(MultitaskSim, DetectionRunsTheProbesInOrderAndStopsAtTheFirstAnswer) {
  const std::vector<DetectCase> cases = {
      {"plain DOS", [] {}, MultitaskerNone, 5},
      {"DESQview, Windows would answer too",
       [] {
         sim::SetDesqviewAnswer(0x02);
         sim::SetWindowsEnhancedAnswer(0x03);
         sim::SetWindowsStandardAnswer(0x0000);
       },
       MultitaskerDesqview, 1},
      {"enhanced mode 03h", [] { sim::SetWindowsEnhancedAnswer(0x03); }, MultitaskerWindowsEnhanced, 2},
      {"Windows/386 01h", [] { sim::SetWindowsEnhancedAnswer(0x01); }, MultitaskerWindowsEnhanced, 2},
      {"Windows/386 FFh", [] { sim::SetWindowsEnhancedAnswer(0xFF); }, MultitaskerWindowsEnhanced, 2},
      {"enhanced check 80h is absent", [] { sim::SetWindowsEnhancedAnswer(0x80); }, MultitaskerNone, 5},
      {"OS/2 2.x, major 20", [] { sim::SetDosVersion(20, 30); }, MultitaskerOs2, 3},
      {"OS/2 1.x, major 10, is not OS/2", [] { sim::SetDosVersion(10, 0); }, MultitaskerNone, 5},
      {"major 10 goes on to DoubleDOS",
       [] {
         sim::SetDosVersion(10, 0);
         sim::SetDoubleDosAnswer(0x01);
       },
       MultitaskerDoubleDos, 5},
      {"standard mode AX 0000h", [] { sim::SetWindowsStandardAnswer(0x0000); }, MultitaskerWindowsStandard, 4},
      {"standard mode AX 0100h is absent", [] { sim::SetWindowsStandardAnswer(0x0100); }, MultitaskerNone, 5},
      {"standard mode AX FFFFh is absent", [] { sim::SetWindowsStandardAnswer(0xFFFF); }, MultitaskerNone, 5},
      {"DoubleDOS 01h", [] { sim::SetDoubleDosAnswer(0x01); }, MultitaskerDoubleDos, 5},
      {"DoubleDOS 02h", [] { sim::SetDoubleDosAnswer(0x02); }, MultitaskerDoubleDos, 5},
  };
  const std::vector<Issued> order = {{0x21, 0x2B01}, {0x2F, 0x1600}, {0x21, 0x3000}, {0x2F, 0x4680}, {0x21, 0xE400}};
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.Name);
    sim::Reset();
    c.Script();
    MultitaskerKind = 0x77;
    HostReleaseUsable = false;
    TimerMethod = 0;
    DetectMultitasker();
    EXPECT_EQ(MultitaskerKind, c.Kind);
    EXPECT_TRUE(HostReleaseUsable);
    EXPECT_EQ(TimerMethod, 1);
    std::vector<Issued> want(order.begin(), order.begin() + static_cast<long>(c.Probes));
    EXPECT_EQ(Show(IssuedCalls()), Show(want));
  }
}

TEST_F(MultitaskSim, DesqviewCheckOnPlainDosIsARefusedSetDateWithTheLetters) {
  DetectMultitasker();
  ASSERT_FALSE(sim::Calls().empty());
  const Registers& in = sim::Calls()[0].In;
  EXPECT_EQ(in.CX, 0x4445);
  EXPECT_EQ(in.DX, 0x5351);
  EXPECT_EQ(in.ES, 0x00B0);
  EXPECT_EQ(in.DI, 0x0000);
  ASSERT_EQ(sim::DatesSet().size(), 1u);
  EXPECT_FALSE(sim::DatesSet()[0].Accepted);
  EXPECT_EQ(sim::CurrentDate(), (sim::Date{1994, 6, 15}));
}

// --- Release rule -----------------------------------------------------------

struct ReleaseCase {
  const char* Name;
  uint8_t Kind;
  std::vector<uint8_t> ReleaseAnswers;  // AL of the release call before each give-up
  const char* Want;                     // the give-ups, one word each
};
// Want is the Trace() of each GiveUpTimeSlice, the words parted by a
// space: "R" the release call answered as supported, "RI" the release call
// refused and the idle interrupt on the same give-up, "I" the idle
// interrupt alone, "Q" DESQview's and "D" DoubleDOS's call.

TEST_F(MultitaskSim, GiveUpTimeSliceFollowsTheReleaseRuleAndEnablesInterrupts) {
  const std::vector<ReleaseCase> cases = {
      {"plain DOS, release unsupported", MultitaskerNone, {0x80, 0x80, 0x80, 0x80}, "RI I I I"},
      {"release supported, kind 0", MultitaskerNone, {0x00, 0x00, 0x00}, "R R R"},
      {"release supported, Windows standard", MultitaskerWindowsStandard, {0x00, 0x00}, "R R"},
      {"release supported, Windows enhanced", MultitaskerWindowsEnhanced, {0x00, 0x00}, "R R"},
      {"release supported, OS/2", MultitaskerOs2, {0x00, 0x00}, "R R"},
      {"supported, then refused once: idle for good", MultitaskerWindowsEnhanced, {0x00, 0x00, 0x01, 0x00, 0x00},
       "R R RI I I"},
      {"DESQview", MultitaskerDesqview, {0x80, 0x80, 0x80}, "Q Q Q"},
      {"DoubleDOS", MultitaskerDoubleDos, {0x80, 0x80, 0x80}, "D D D"},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.Name);
    sim::Reset();
    DetectMultitasker();
    MultitaskerKind = c.Kind;
    std::string got;
    for (uint8_t al : c.ReleaseAnswers) {
      sim::SetReleaseAnswer(al);
      sim::ClearCalls();
      size_t enabled = sim::EnableInterruptsCount();
      GiveUpTimeSlice();
      if (!got.empty()) got += ' ';
      got += Trace();
      // The sim's give-up calls return with interrupts masked.
      EXPECT_TRUE(sim::InterruptsEnabled());
      EXPECT_EQ(sim::EnableInterruptsCount(), enabled + 1);
    }
    EXPECT_EQ(got, c.Want);
  }
}

// --- DelayTicks -------------------------------------------------------------

TEST_F(MultitaskSim, OtherTimerMethodsNeitherWaitNorReadNorGiveUp) {
  for (uint8_t timer : {3, 4, 9, 255}) {
    SCOPED_TRACE(timer);
    PlainReleasingHost(timer);
    DelayTicks(9);
    EXPECT_EQ(Trace(), "");
    EXPECT_EQ(sim::TickServiceReadings() + sim::DosTimeReadings() + sim::TickCounterReadings(), 0u);
  }
}

// Each clock steps by one unit per reading once its queue is empty, so the
// number of polling cycles is the count the routine waited for.
TEST_F(MultitaskSim, EachClockWaitsForOneEdgeThenCountsFromIt) {
  struct Case {
    uint8_t Timer;
    int16_t N;
    const char* Want;
  };
  const std::string nine = "CC" + [] {
    std::string s;
    for (int i = 0; i < 9; ++i) s += "RC";
    return s;
  }();
  const std::vector<Case> cases = {
      {0, 0, "CCRC"}, {0, -1, "CCRC"}, {0, -32768, "CCRC"},
      {1, 0, "CCRC"}, {1, -3, "CCRC"}, {1, -100, "CCRC"},
      {2, 0, "CCRC"}, {2, -1, "CCRC"}, {2, -32768, "CCRC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "timer " << int(c.Timer) << " n " << c.N);
    sim::Reset();
    PlainReleasingHost(c.Timer);
    DelayTicks(c.N);
    EXPECT_EQ(Trace(), c.Want);
  }
  for (uint8_t timer : {0, 2}) {
    SCOPED_TRACE(::testing::Message() << "timer " << int(timer) << " n 9");
    sim::Reset();
    PlainReleasingHost(timer);
    DelayTicks(9);
    EXPECT_EQ(Trace(), nine);
  }
}

TEST_F(MultitaskSim, TheEdgeIsAwaitedWithoutGivingUpTheSlice) {
  // Repeated readings before the edge: all of them back to back.
  sim::QueueTickService({500, 500, 500, 501});
  PlainReleasingHost(0);
  DelayTicks(1);
  EXPECT_EQ(Trace(), "CCCCRC");

  sim::Reset();
  sim::QueueDosHundredths({40, 40, 40, 41});
  PlainReleasingHost(1);
  DelayTicks(1);  // 5 hundredths from the edge at 41
  EXPECT_EQ(Trace(), "CCCCRCRCRCRCRC");

  sim::Reset();
  sim::QueueTickCounter({700, 700, 701, 702});
  PlainReleasingHost(2);
  DelayTicks(1);
  EXPECT_EQ(Trace(), "CCCRC");
}

TEST_F(MultitaskSim, DosTimeConvertsTicksToHundredthsInSixteenBits) {
  struct Case {
    int16_t N;
    size_t Cycles;
  };
  // 5n + n/2, truncated toward zero, wrapping as 16-bit: 6554 ticks come
  // out negative and wait one cycle.
  const std::vector<Case> cases = {{9, 49}, {1, 5}, {2, 11}, {-3, 1}, {100, 550}, {6554, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.N);
    sim::Reset();
    PlainReleasingHost(1);
    DelayTicks(c.N);
    EXPECT_EQ(Count(Trace(), 'R'), c.Cycles);
  }
}

TEST_F(MultitaskSim, DosTimeCountsAcrossTheTurnOfTheSecond) {
  // Edge at 95; 95 -> 3 is 8 hundredths, 3 -> 6 three more: 11 for n = 2.
  sim::QueueDosHundredths({90, 95, 3, 6});
  PlainReleasingHost(1);
  DelayTicks(2);
  EXPECT_EQ(Trace(), "CCRCRC");
}

TEST_F(MultitaskSim, DosTimeCountNearTheSixteenBitLimitStillEndsAtOnce) {
  // -5957 ticks are -32763 hundredths; a step of 49 must not wrap the
  // count to a positive one.
  sim::QueueDosHundredths({0, 1, 50});
  PlainReleasingHost(1);
  DelayTicks(-5957);
  EXPECT_EQ(Trace(), "CCRC");
}

TEST_F(MultitaskSim, TickServiceCountsTheTicksAcrossTheHourlyWrapAndMidnight) {
  struct Case {
    const char* Name;
    std::vector<uint32_t> Counts;  // midnight flag 1 on a count of 0..3
    size_t Cycles;
    size_t DaysMoved;
  };
  const std::vector<Case> cases = {
      // Edge at FFFEh; FFFEh -> 10001h is 3 ticks, then 6 one by one.
      {"hourly wrap", {0x0FFFD, 0x0FFFE, 0x10001}, 7, 0},
      {"wrap from FFFFh to 0000h", {0x2FFFE, 0x2FFFF, 0x30000}, 9, 0},
      // Edge at 1800AFh, the day's last tick; then 0 and 1: 2 ticks.
      {"reset at midnight", {0x1800AE, 0x1800AF, 0x000001}, 8, 1},
      {"reset from earlier in the last ticks", {0x1800A0, 0x1800A1, 0x000002}, 1, 1},
      // Edge at 1700B0h, the first tick of the day's last full block, and
      // the next reading an hour late, past midnight: 65,537 ticks.
      {"reset an hour after the last reading", {0x1700AF, 0x1700B0, 0x000001}, 1, 1},
      // A reading far below the last one (the clock set back) ends the
      // wait rather than holding it.
      {"clock set back", {5000, 5001, 3000}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    sim::Reset();
    for (uint32_t count : c.Counts) sim::QueueTickService(count, count <= 3 ? 1 : 0);
    PlainReleasingHost(0);
    DelayTicks(9);
    std::string t = Trace();
    EXPECT_EQ(Count(t, 'R'), c.Cycles) << t;
    EXPECT_EQ(Count(t, 'S'), c.DaysMoved);
  }
}

TEST_F(MultitaskSim, OnlyAMidnightFlagOfOneMovesTheDateAtAnyReading) {
  // The flag on the first reading, on the edge reading, on a polling one.
  for (size_t at = 0; at < 3; ++at) {
    for (uint8_t flag : {0, 1, 2, 0x81}) {
      SCOPED_TRACE(::testing::Message() << "reading " << at << " flag " << int(flag));
      sim::Reset();
      sim::SetDate(1996, 2, 28);
      for (size_t i = 0; i < 3; ++i) sim::QueueTickService(100 + static_cast<uint32_t>(i), i == at ? flag : 0);
      PlainReleasingHost(0);
      DelayTicks(1);
      if (flag == 1) {
        EXPECT_EQ(sim::CurrentDate(), (sim::Date{1996, 2, 29}));
        EXPECT_EQ(Count(Trace(), 'S'), 1u);
      } else {
        EXPECT_EQ(sim::CurrentDate(), (sim::Date{1996, 2, 28}));
        EXPECT_EQ(Count(Trace(), 'S'), 0u);
      }
    }
  }
}

TEST_F(MultitaskSim, TickCounterEndsAtBasePlusNThroughJumpsAndTheMidnightReset) {
  struct Case {
    const char* Name;
    std::vector<uint32_t> Counts;
    size_t Cycles;
  };
  const std::vector<Case> cases = {
      // Base 101: 104 is short of 110, 110 reaches it.
      {"several ticks between readings", {100, 101, 104, 110}, 2},
      {"a jump past the goal", {100, 101, 250}, 1},
      // Base 1573038: 1573039, then 0 after the reset, then 1..7: nine ticks.
      {"reset at midnight", {1573037, 1573038, 1573039, 0}, 9},
      // Base 1573035, 5 ticks to the reset and 2 after it: 3 and 4 to go.
      {"reset within one step", {1573030, 1573035, 2}, 3},
      // Edge on the reset itself.
      {"edge at the reset", {1573039, 0}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    sim::Reset();
    for (uint32_t count : c.Counts) sim::QueueTickCounter({count});
    PlainReleasingHost(2);
    DelayTicks(9);
    EXPECT_EQ(Count(Trace(), 'R'), c.Cycles);
  }
}

// --- AdvanceDate --------------------------------------------------------------

TEST_F(MultitaskSim, AdvanceDateMovesOnOneDayWithEveryFourthYearLeap) {
  struct Case {
    sim::Date From, To;
    uint16_t February;
  };
  // In order: February's entry is rewritten on every run.
  const std::vector<Case> cases = {
      {{1994, 6, 15}, {1994, 6, 16}, 28},  {{1994, 1, 31}, {1994, 2, 1}, 28},
      {{1996, 2, 28}, {1996, 2, 29}, 29},  {{1996, 2, 29}, {1996, 3, 1}, 29},
      {{1997, 2, 28}, {1997, 3, 1}, 28},   {{1994, 4, 30}, {1994, 5, 1}, 28},
      {{1994, 12, 31}, {1995, 1, 1}, 28},  {{1996, 12, 31}, {1997, 1, 1}, 29},
      {{1900, 2, 28}, {1900, 2, 29}, 29},  {{2000, 2, 28}, {2000, 2, 29}, 29},
      {{2100, 2, 28}, {2100, 2, 29}, 29},  {{1995, 2, 28}, {1995, 3, 1}, 28},
      {{1994, 9, 30}, {1994, 10, 1}, 28},  {{1994, 8, 31}, {1994, 9, 1}, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.From.Year << "-" << int(c.From.Month) << "-" << int(c.From.Day));
    sim::SetDate(c.From.Year, c.From.Month, c.From.Day);
    size_t before = sim::DatesSet().size();
    AdvanceDate();
    if (sim::DatesSet().size() != before + 1) {
      ADD_FAILURE() << sim::DatesSet().size() - before << " set-date calls instead of 1";
      continue;
    }
    // Asked, not stored: DOS itself refuses years before 1980 and after 2099.
    EXPECT_EQ(sim::DatesSet().back().Asked, c.To);
    EXPECT_EQ(DaysInMonth[2], c.February);
  }
}

TEST_F(MultitaskSim, AdvanceDateLeavesADateWithoutAMonthAlone) {
  for (uint8_t month : {0, 13, 255}) {
    SCOPED_TRACE(::testing::Message() << "month " << int(month));
    sim::SetDate(1994, month, 10);
    AdvanceDate();
    EXPECT_TRUE(sim::DatesSet().empty());
  }
}

}  // namespace
