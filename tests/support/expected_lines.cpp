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

Lines PreambleLines(bool purge) {
  return Join(BannerLines(), {"This program reads all aliases from the USER.SL2 file and creates a new",
                              "ALIAS.SL2 file from them. It is only useful for Searchlight 3.5A+.", "",
                              purge ? "* Duplicate aliases will be purged from USER.SL2 *"
                                    : "Use -P to purge duplicate aliases from the user file",
                              ""});
}
