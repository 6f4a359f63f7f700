// A libFuzzer target: one input file of the board per run (FUZZ_INPUT
// names which; see harness.h). A crash, a hang or a broken rule of the
// run's roads is a finding.
#include <cstdio>
#include <cstdlib>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzOutcome outcome = RunFuzzInput(FuzzInput::FUZZ_INPUT, data, size);
  if (!outcome.Violation.empty()) {
    std::fprintf(stderr, "rule broken: %s\n--- output ---\n%s\n", outcome.Violation.c_str(), outcome.Output.c_str());
    std::abort();
  }
  return 0;
}
