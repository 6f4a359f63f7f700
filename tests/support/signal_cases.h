// Signals as the cases of a table test: each case is named by its label
// ("SIGINT") in test listings and in the instance's name, not by number.
#pragma once
#include <ostream>

struct SignalCase {
  const char* Label;
  int Number;
};
inline void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.Label; }
