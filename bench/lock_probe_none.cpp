// The benchmark's variant of the lock probe: it refuses nothing and makes
// no host call, so bench/aliasidx-noprobe shows what the probe costs. A
// piece chosen at build time (PROBE none); never installed, never shipped:
// a program without the probe would read records that another node is
// rewriting.
#include "platform/host/hostfs.h"

namespace hostfs {

bool LockedElsewhere(int, bool, uint64_t, uint64_t) { return false; }

}  // namespace hostfs
