/*
 * Builds the text that tests expect from the program and cuts its real output into the same form,
 * a vector of lines without line ends. PreambleLines extends BannerLines through Join, and
 * LastLine relies on SplitLines.
 */
#include "tests/support/expected_lines.h"

Lines Join(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Lines& BannerLines() {
  static const Lines banner = {"ALIASIDX v1.0 - Alias index builder for multinode boards, by the aliasidx team",
                               "Copyright (c) 2026 the aliasidx developers. Free software, no warranty.", ""};
  return banner;
}

// Without a dry run this gives 8 lines: 3 of banner, 4 of explanation and an empty one; a dry run
// gives 9.
Lines PreambleLines(bool purge, bool dryRun) {
  Lines lines = Join(BannerLines(), {"This program reads all aliases from the USER.SL2 file and creates a new",
                                     "ALIAS.SL2 file from them. It is only useful for Searchlight 3.5A+.", "",
                                     purge ? "* Duplicate aliases will be purged from USER.SL2 *"
                                           : "Use -P to purge duplicate aliases from the user file"});
  if (dryRun) lines.push_back("* Dry run: USER.SL2 and ALIAS.SL2 will not be changed *");
  lines.push_back("");
  return lines;
}

Lines SplitLines(const std::string& output) {
  Lines lines;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    // The test end > at keeps an empty line from looking at the character before it. For "a\r\nb",
    // end is 2 and stop 1, giving "a"; then "b" runs to the end of the text.
    size_t stop = end > at && output[end - 1] == '\r' ? end - 1 : end;
    lines.push_back(output.substr(at, stop - at));
    at = end + 1;
  }
  return lines;
}

std::string LastLine(const std::string& output) {
  Lines lines = SplitLines(output);
  return lines.empty() ? "" : lines.back();
}
