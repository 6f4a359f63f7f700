// Which file a DOS name opens beside entries whose names begin with its
// own, or with which it begins: only the entry of its whole name, in any
// case of letters, or none. Held for every host that looks a name up part
// by part (the POSIX host, the memory host of the fuzz targets), each
// test putting the entries on its own disk.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/dos.h"

// Each file holds one byte, its mark.
struct MarkedEntry {
  const char* Name;
  uint8_t Mark;
};
inline constexpr MarkedEntry kNearNames[] = {{"USER.SL2X", 1}, {"user.sl2", 2}, {"ALIAS.SL", 3}};

// "file N" for the mark of the file a DOS name opens, "DOS error N" when
// none opens.
inline std::string WhatOpens(const std::string& dosName) {
  DosFile f;
  AssignFile(f, dosName.c_str());
  DosCode code = DosReset(f, 1);
  if (code != DosOk) return "DOS error " + std::to_string(code);
  uint8_t mark = 0;
  code = DosBlockRead(f, &mark, 1);
  DosClose(f);
  return code == DosOk ? "file " + std::to_string(mark) : "DOS error " + std::to_string(code);
}

// On drive C:, which holds kNearNames. USER.SL2X sorts below user.sl2: a
// lookup that took any entry beginning with the name would open it for
// USER.SL2.
inline void ExpectWholeNamesOnly() {
  struct Case {
    const char* DosName;
    const char* Opens;
  };
  const Case cases[] = {
      {"C:\\USER.SL2", "file 2"},
      {"C:\\User.Sl2X", "file 1"},
      {"C:\\USER.SL", "DOS error 2"},    // the start of two names
      {"C:\\ALIAS.SL2", "DOS error 2"},  // a name that is its start
      {"C:\\alias.sl", "file 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(WhatOpens(c.DosName), c.Opens) << c.DosName;
}
