// The simulated interrupts: scripted answers, scripted clocks and a record
// of every call (see sim_interrupts.h).
#include "tests/support/sim/sim_interrupts.h"

#include <deque>

#include "platform/runtime.h"

namespace siminterrupts {
namespace {

// Stands in for the platform's Intr, ReadTickCounter and EnableInterrupts, so the program under
// test gets its answers from values a test has set. All data lies in one State reached through
// S(): the setters and queues write it, the platform calls consume and update it, and the readers
// report it. Intr first notes the call, then hands the registers to the handler for that interrupt
// number, which writes the answer back into them. A test calls Reset before scripting, because
// Reset discards queues, answers, counts and records together.
constexpr uint32_t kTicksPerDay = 1573040;
// A test that waits for ever must not also eat all memory: the record
// stops growing here (the counts go on).
constexpr size_t kMaxCalls = 1 << 20;

struct TickReading {
  uint32_t Count;
  uint8_t Flag;
};

struct State {
  uint8_t DesqviewAl = 0xFF;
  uint8_t WindowsEnhancedAl = 0x00;
  uint8_t DosMajor = 6, DosMinor = 22;
  uint16_t WindowsStandardAx = 0x0001;
  uint8_t DoubleDosAl = 0x00;
  uint8_t ReleaseAl = 0x80;

  std::deque<TickReading> TickService;
  // The value before the first unqueued reading: after Reset that reading gives 1001. Queued
  // readings replace it, so stepping goes on from the last one queued.
  uint32_t LastTickService = 1000;
  size_t TickServiceReads = 0;

  std::deque<uint8_t> Hundredths;
  uint32_t SecondOfDay = 12 * 3600;
  uint8_t LastHundredths = 0;
  size_t DosTimeReads = 0;

  std::deque<uint32_t> TickCounter;
  uint32_t LastTickCounter = 1000;
  size_t TickCounterReads = 0;

  Date Today{1994, 6, 15};
  std::vector<DateSet> Sets;

  std::vector<Call> Record;
  bool Enabled = true;
  size_t EnableCount = 0;
};

State& S() {
  static State state;
  return state;
}

// Must run before a handler changes the registers, since the record holds them as they were on
// entry.
void Note(bool counterRead, uint8_t number, const Registers& in) {
  if (S().Record.size() >= kMaxCalls) return;
  Call c;
  c.CounterRead = counterRead;
  c.Number = number;
  c.In = in;
  S().Record.push_back(c);
}

// Dividing by 4 is enough because SetDateCall asks only about 1980..2099, where 2000 is a leap
// year; 1900 and 2100 would need the century rule.
bool Leap(unsigned year) { return year % 4 == 0; }

unsigned DaysIn(unsigned year, unsigned month) {
  static const unsigned kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kDays[month];
}

void SetLow(Registers& r, uint8_t al) { r.AX = MakeWord(HighByte(r.AX), al); }

void TickService(Registers& r) {
  // Runs before the queue is touched, so if it does not return, no reading is used up or counted;
  // Intr has already noted the call by then.
  CheckBreak();
  State& s = S();
  TickReading t{};
  if (!s.TickService.empty()) {
    t = s.TickService.front();
    s.TickService.pop_front();
  } else {
    // After 1573039 the next count is 0, and only that wrap sets the flag here; a queued reading
    // carries whatever flag the test gave it.
    t.Count = (s.LastTickService + 1) % kTicksPerDay;
    t.Flag = t.Count == 0 ? 1 : 0;
  }
  s.LastTickService = t.Count;
  ++s.TickServiceReads;
  r.CX = static_cast<uint16_t>(t.Count >> 16);
  r.DX = static_cast<uint16_t>(t.Count);
  SetLow(r, t.Flag);
}

void GetTime(Registers& r) {
  CheckBreak();
  State& s = S();
  uint8_t h;
  if (!s.Hundredths.empty()) {
    h = s.Hundredths.front();
    s.Hundredths.pop_front();
  } else {
    h = static_cast<uint8_t>((s.LastHundredths + 1) % 100);
  }
  // Hundredths that go backwards mean a new second: 99 followed by 0 moves 12:00:00 to 12:00:01.
  // An equal reading leaves the second alone.
  if (h < s.LastHundredths) s.SecondOfDay = (s.SecondOfDay + 1) % 86400;
  s.LastHundredths = h;
  ++s.DosTimeReads;
  r.CX = MakeWord(static_cast<uint8_t>(s.SecondOfDay / 3600),
                  static_cast<uint8_t>(s.SecondOfDay / 60 % 60));
  r.DX = MakeWord(static_cast<uint8_t>(s.SecondOfDay % 60), h);
}

void GetDate(Registers& r) {
  const Date& d = S().Today;
  r.CX = d.Year;
  r.DX = MakeWord(d.Month, d.Day);
  SetLow(r, 0);  // the day of the week is not simulated
}

void SetDateCall(Registers& r) {
  DateSet set;
  set.Asked = Date{r.CX, HighByte(r.DX), LowByte(r.DX)};
  const Date& a = set.Asked;
  // The month is tested before DaysIn uses it as an index into its 13 entries. 29 February 1995 is
  // refused, as 1995 % 4 is 3 and the month has 28 days.
  set.Accepted = a.Year >= 1980 && a.Year <= 2099 && a.Month >= 1 && a.Month <= 12 &&
                 a.Day >= 1 && a.Day <= DaysIn(a.Year, a.Month);
  if (set.Accepted) S().Today = a;
  S().Sets.push_back(set);
  SetLow(r, set.Accepted ? 0x00 : 0xFF);
}

void Released() { S().Enabled = false; }

void DosFunction(Registers& r) {
  State& s = S();
  switch (HighByte(r.AX)) {
    case 0x2A:
      GetDate(r);
      break;
    case 0x2B:
      // With the answer at FFh the probe falls through to SetDateCall, which reads CX as year
      // 17477, refuses it with AL = FFh and still adds an entry to Sets.
      if (r.AX == 0x2B01 && r.CX == 0x4445 && r.DX == 0x5351 && s.DesqviewAl != 0xFF) {
        SetLow(r, s.DesqviewAl);
      } else {
        SetDateCall(r);
      }
      break;
    case 0x2C:
      GetTime(r);
      break;
    case 0x30:
      // The major version goes in the low byte: 6.22 gives AX = 1606h.
      r.AX = MakeWord(s.DosMinor, s.DosMajor);
      r.BX = 0xFF00;
      r.CX = 0;
      break;
    case 0xE4:
      SetLow(r, s.DoubleDosAl);
      break;
    case 0xEE:
      // AL selects the subfunction, so it has to be tested before the next line overwrites it with
      // the answer.
      if (LowByte(r.AX) == 0x01) Released();
      SetLow(r, 0x00);
      break;
    default:
      SetLow(r, 0x00);
      break;
  }
}

void Multiplex(Registers& r) {
  State& s = S();
  switch (r.AX) {
    case 0x1600:
      SetLow(r, s.WindowsEnhancedAl);
      break;
    case 0x4680:
      r.AX = s.WindowsStandardAx;
      break;
    case 0x1680:
      // Interrupts are masked whatever ReleaseAl says, even when the answer is that the call is
      // unsupported.
      Released();
      SetLow(r, s.ReleaseAl);
      break;
    default:
      break;
  }
}

}  // namespace

void Reset() { S() = State(); }

void SetDesqviewAnswer(uint8_t al) { S().DesqviewAl = al; }
void SetWindowsEnhancedAnswer(uint8_t al) { S().WindowsEnhancedAl = al; }
void SetDosVersion(uint8_t major, uint8_t minor) {
  S().DosMajor = major;
  S().DosMinor = minor;
}
void SetWindowsStandardAnswer(uint16_t ax) { S().WindowsStandardAx = ax; }
void SetDoubleDosAnswer(uint8_t al) { S().DoubleDosAl = al; }
void SetReleaseAnswer(uint8_t al) { S().ReleaseAl = al; }

void QueueTickService(uint32_t count, uint8_t midnightFlag) {
  S().TickService.push_back(TickReading{count, midnightFlag});
}
void QueueTickService(std::initializer_list<uint32_t> counts) {
  for (uint32_t c : counts) QueueTickService(c, 0);
}
void QueueDosHundredths(std::initializer_list<uint8_t> hundredths) {
  for (uint8_t h : hundredths) S().Hundredths.push_back(h);
}
void QueueTickCounter(std::initializer_list<uint32_t> counts) {
  for (uint32_t c : counts) S().TickCounter.push_back(c);
}
size_t TickServiceReadings() { return S().TickServiceReads; }
size_t DosTimeReadings() { return S().DosTimeReads; }
size_t TickCounterReadings() { return S().TickCounterReads; }

void SetDate(uint16_t year, uint8_t month, uint8_t day) { S().Today = Date{year, month, day}; }
Date CurrentDate() { return S().Today; }
const std::vector<DateSet>& DatesSet() { return S().Sets; }

const std::vector<Call>& Calls() { return S().Record; }
void ClearCalls() { S().Record.clear(); }
size_t CountCalls(uint8_t number, uint16_t ax) {
  size_t n = 0;
  for (const Call& c : S().Record) {
    // Counter reads are noted with number 0, so without the first test they could pass for
    // interrupt 0. The total covers only what Record holds: calls since the last ClearCalls or
    // Reset, up to kMaxCalls.
    if (!c.CounterRead && c.Number == number && c.In.AX == ax) ++n;
  }
  return n;
}

bool InterruptsEnabled() { return S().Enabled; }
size_t EnableInterruptsCount() { return S().EnableCount; }

}  // namespace siminterrupts

void Intr(uint8_t number, Registers& regs) {
  siminterrupts::Note(false, number, regs);
  switch (number) {
    case 0x21:
      siminterrupts::DosFunction(regs);
      break;
    case 0x2F:
      siminterrupts::Multiplex(regs);
      break;
    case 0x1A:
      if (HighByte(regs.AX) == 0x00) siminterrupts::TickService(regs);
      break;
    case 0x15:
      if (regs.AX == 0x1000) siminterrupts::Released();
      break;
    case 0x28:
      siminterrupts::Released();
      break;
    default:
      break;
  }
}

uint32_t ReadTickCounter() {
  CheckBreak();
  siminterrupts::State& s = siminterrupts::S();
  siminterrupts::Note(true, 0, Registers{});
  uint32_t c;
  if (!s.TickCounter.empty()) {
    c = s.TickCounter.front();
    s.TickCounter.pop_front();
  } else {
    // Steps from its own last value, apart from the tick service, so reading one clock never moves
    // the other. The wrap to 0 raises no flag here.
    c = (s.LastTickCounter + 1) % siminterrupts::kTicksPerDay;
  }
  s.LastTickCounter = c;
  ++s.TickCounterReads;
  return c;
}

void EnableInterrupts() {
  siminterrupts::S().Enabled = true;
  // Counts each call, including those made while interrupts are already enabled.
  ++siminterrupts::S().EnableCount;
}
