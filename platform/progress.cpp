// The progress line on standard error (platform/progress.h), the same on
// every host: the host tells the two terminals, keeps the clock and writes.
#include "platform/progress.h"

#include <cstddef>
#include <cstring>

#include "platform/host.h"

namespace {

constexpr int64_t kFirstAfterMillis = 500;
constexpr int64_t kEveryMillis = 250;
constexpr size_t kLongest = 100;

bool showing = false;  // progress is shown in this run
int64_t due = 0;       // when the next line may be shown
size_t shown = 0;      // characters of the line on the terminal now

}  // namespace

void BeginProgress() {
  ClearProgress();
  showing = host::ErrorIsTerminal() && !host::ConsoleIsTerminal();
  if (showing) due = host::MonotonicMillis() + kFirstAfterMillis;
}

bool ProgressDue() {
  if (!showing) return false;
  int64_t now = host::MonotonicMillis();
  if (now < due) return false;
  due = now + kEveryMillis;
  return true;
}

// A shorter line is padded with spaces over what the longer one left.
void ShowProgress(const char* text) {
  if (!showing) return;
  char line[1 + 2 * kLongest];
  size_t n = std::strlen(text);
  if (n > kLongest) n = kLongest;
  line[0] = '\r';
  std::memcpy(line + 1, text, n);
  size_t length = 1 + n;
  for (size_t i = n; i < shown; ++i) line[length++] = ' ';
  host::ErrorWrite(line, length);
  shown = n;
}

void ClearProgress() {
  if (shown == 0) return;
  char line[2 + kLongest];
  line[0] = '\r';
  std::memset(line + 1, ' ', shown);
  line[1 + shown] = '\r';
  host::ErrorWrite(line, shown + 2);
  shown = 0;
}
