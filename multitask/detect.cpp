// Which multitasker hosts the program, found once at start-up, and how a
// waiting node hands the rest of its time slice back to it. This is the
// only place that knows the multitaskers' interfaces; everything goes
// through the software interrupts of platform/interrupts.h.
#include "multitask/multitask.h"

#include "platform/interrupts.h"

uint8_t MultitaskerKind = MultitaskerNone;
bool HostReleaseUsable = true;
uint8_t TimerMethod = 1;

namespace {

constexpr uint8_t kMultiplexInt = 0x2F;
constexpr uint8_t kSystemServicesInt = 0x15;
constexpr uint8_t kDosIdleInt = 0x28;

constexpr uint16_t kDesqviewCheck = 0x2B01;     // with CX:DX = 'DE' 'SQ'
constexpr uint16_t kWindowsEnhancedCheck = 0x1600;
constexpr uint16_t kDosGetVersion = 0x3000;
constexpr uint16_t kWindowsStandardCheck = 0x4680;
constexpr uint16_t kDoubleDosStatus = 0xE400;
constexpr uint16_t kDesqviewPause = 0x1000;
constexpr uint16_t kDoubleDosGiveTime = 0xEE01;  // AL = 1: one 55 ms slice
constexpr uint16_t kReleaseTimeSlice = 0x1680;

constexpr uint8_t kOs2DosMajor = 20;  // DOS box of OS/2 2.x; 1.x says 10

// Without DESQview this call is a DOS set-date with year 4445h, month 53h
// and day 51h, which DOS refuses with AL = FFh and stores nothing: the probe
// is harmless on any DOS. The version DESQview answers is not kept.
bool ProbeDesqview() {
  Registers r;
  r.AX = kDesqviewCheck;
  r.CX = 0x4445;  // 'D' 'E'
  r.DX = 0x5351;  // 'S' 'Q'
  r.ES = 0x00B0;
  r.DI = 0x0000;
  Intr(kDosInterrupt, r);
  return LowByte(r.AX) != 0xFF;
}

// 00h and 80h mean no enhanced mode; 01h and FFh are Windows/386 2.x, any
// other value the major version of Windows.
bool ProbeWindowsEnhanced() {
  Registers r;
  r.AX = kWindowsEnhancedCheck;
  Intr(kMultiplexInt, r);
  uint8_t al = LowByte(r.AX);
  return al != 0x00 && al != 0x80;
}

bool ProbeOs2() {
  Registers r;
  r.AX = kDosGetVersion;
  Intr(kDosInterrupt, r);
  return LowByte(r.AX) == kOs2DosMajor;
}

// Windows in real or standard mode clears AX; anything else is absent.
bool ProbeWindowsStandard() {
  Registers r;
  r.AX = kWindowsStandardCheck;
  Intr(kMultiplexInt, r);
  return r.AX == 0x0000;
}

// DOS answers the unknown function E4h with AL = 00h; DoubleDOS with 01h
// or 02h.
bool ProbeDoubleDos() {
  Registers r;
  r.AX = kDoubleDosStatus;
  Intr(kDosInterrupt, r);
  return LowByte(r.AX) != 0x00;
}

}  // namespace


// Start-up, first of all subsystems: the probes run in a fixed order and
// the first that answers settles the kind; no later probe is made, so a
// DESQview window is never taken for Windows.
void DetectMultitasker() {
  HostReleaseUsable = true;
  TimerMethod = 1;
  MultitaskerKind = MultitaskerNone;
  if (ProbeDesqview()) {
    MultitaskerKind = MultitaskerDesqview;
  } else if (ProbeWindowsEnhanced()) {
    MultitaskerKind = MultitaskerWindowsEnhanced;
  } else if (ProbeOs2()) {
    MultitaskerKind = MultitaskerOs2;
  } else if (ProbeWindowsStandard()) {
    MultitaskerKind = MultitaskerWindowsStandard;
  } else if (ProbeDoubleDos()) {
    MultitaskerKind = MultitaskerDoubleDos;
  }
}

// DESQview and DoubleDOS have their own calls. Every other host (none
// found included) gets the release-time-slice call while it is answered
// as supported; the first unsupported answer drops it for the rest of the
// run in favour of the DOS idle interrupt, on this same call already.
// Some multitaskers return from these calls with interrupts masked, so
// they are enabled again before returning, on every path.
void GiveUpTimeSlice() {
  Registers r;
  if (MultitaskerKind == MultitaskerDesqview) {
    r.AX = kDesqviewPause;
    Intr(kSystemServicesInt, r);
  } else if (MultitaskerKind == MultitaskerDoubleDos) {
    r.AX = kDoubleDosGiveTime;
    Intr(kDosInterrupt, r);
  } else {
    if (HostReleaseUsable) {
      r.AX = kReleaseTimeSlice;
      Intr(kMultiplexInt, r);
      if (LowByte(r.AX) != 0x00) HostReleaseUsable = false;
    }
    if (!HostReleaseUsable) {
      Registers idle;
      Intr(kDosIdleInt, idle);
    }
  }
  EnableInterrupts();
}
