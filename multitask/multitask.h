// The multitasking environment: which multitasker hosts the program, how
// a waiting node gives its time slice back, and the tick delay that every
// wait of the record files uses.
#pragma once
#include <cstdint>

// Kinds of host, as found by DetectMultitasker.
enum MultitaskerKindValue : uint8_t {
  MultitaskerNone = 0,
  MultitaskerDoubleDos = 1,
  MultitaskerDesqview = 2,
  MultitaskerWindowsStandard = 3,
  MultitaskerWindowsEnhanced = 4,
  MultitaskerOs2 = 5,
};

extern uint8_t MultitaskerKind;
extern bool HostReleaseUsable;
// Clock of DelayTicks: 0 tick service, 1 DOS time, 2 tick counter, other
// values no wait at all. 1 at start; the configuration replaces it.
extern uint8_t TimerMethod;
// Days per month, index 1..12; AdvanceDate rewrites February.
extern uint16_t DaysInMonth[13];

// Start-up, first of all: probes the multitaskers in their fixed order.
void DetectMultitasker();

// Hands the rest of the time slice to the multitasker (or lets DOS idle).
void GiveUpTimeSlice();

// Waits about n ticks (55 ms each) by the clock TimerMethod names.
void DelayTicks(int16_t n);

// Moves the DOS date on by one day (the midnight flag was seen here).
void AdvanceDate();
