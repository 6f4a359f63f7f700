// What a waiting node costs the machine: DelayTicks(9), the wait between
// two retries of a lock or a transfer, with each of the three clocks on
// the host. Prints the wall time of each wait (about 9 x 54.9 ms, plus up
// to one clock step while the first edge is awaited) and the processor
// time spent in it, user and system together, as a share of the wait.
//
//   delay_bench [ROUNDS]     rounds per clock, 5 by default
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "multitask/multitask.h"

namespace {

struct Clock {
  uint8_t Timer;
  const char* Name;
};

constexpr Clock kClocks[] = {
    {0, "tick service"},
    {1, "DOS time"},
    {2, "tick counter"},
};

constexpr int16_t kRetryWaitTicks = 9;

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1 || rounds > 1000) {
    std::printf("usage: delay_bench [ROUNDS 1..1000]\n");
    return 2;
  }
  DetectMultitasker();
  std::printf("DelayTicks(%d), %d rounds per clock\n\n", kRetryWaitTicks, rounds);
  std::printf("%-14s %9s %9s %9s %11s %8s\n", "clock", "wall min", "wall avg", "wall max", "cpu/wait", "cpu %");
  bool allCheap = true;
  for (const Clock& c : kClocks) {
    TimerMethod = c.Timer;
    double wallMin = 1e9, wallMax = 0, wallSum = 0, cpuSum = 0;
    for (int i = 0; i < rounds; ++i) {
      auto start = std::chrono::steady_clock::now();
      // Processor time of the whole process, user and system.
      std::clock_t cpuStart = std::clock();
      DelayTicks(kRetryWaitTicks);
      double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
      double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      wallMin = wall < wallMin ? wall : wallMin;
      wallMax = wall > wallMax ? wall : wallMax;
      wallSum += wall;
      cpuSum += cpu;
    }
    double share = 100.0 * cpuSum / wallSum;
    if (share >= 2.0) allCheap = false;
    std::printf("%-14s %8.3fs %8.3fs %8.3fs %9.2fms %7.2f%%\n", c.Name, wallMin, wallSum / rounds, wallMax,
                1000.0 * cpuSum / rounds, share);
  }
  std::printf("\n%s\n", allCheap ? "every clock under 2% of the wait" : "a clock costs 2% of the wait or more");
  return allCheap ? 0 : 1;
}
