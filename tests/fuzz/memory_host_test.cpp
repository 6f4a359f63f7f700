// The memory host resolves DOS names as the POSIX host does: the fuzz
// targets run on it, and a board whose names it matched otherwise (in
// letter case, say) would be fuzzed as no real board is. The seeds name
// every file in upper case, so the rules are held here.
#include <gtest/gtest.h>

#include <string>

#include "fuzz/memory_host/memory_files.h"
#include "platform/host.h"
#include "tests/platform/whole_name_cases.h"

namespace {

struct NameCase {
  const char* DosName;
  DosCode Code;
  const char* Host;  // the host path when Code is 0 (relative names stay relative)
};

TEST(MemoryHost, ResolvesDosNamesAsThePosixHostDoes) {
  memfiles::Reset();
  memfiles::MakeDirectory("/board/Sub");
  memfiles::Put("/board/USER.SL2", {1});
  memfiles::Put("/board/Sub/alias.sl2", {2});
  memfiles::Put("/board/A.SL2", {3});
  memfiles::Put("/board/a.sl2", {4});
  memfiles::SetEnv("DOSDRIVE_C", "/board");
  ASSERT_EQ(host::EnterDirectory("/board"), DosOk);
  const NameCase cases[] = {
      {"USER.SL2", DosOk, "USER.SL2"},
      {"user.sl2", DosOk, "USER.SL2"},                 // any case of letters
      {"SUB\\ALIAS.SL2", DosOk, "Sub/alias.sl2"},     // each component
      {"sub/Alias.Sl2", DosOk, "Sub/alias.sl2"},      // either separator
      {"a.sl2", DosOk, "a.sl2"},                       // as written, where it exists
      {"A.sl2", DosOk, "A.SL2"},                       // else the lowest in byte order
      {"C:\\user.sl2", DosOk, "/board/USER.SL2"},       // a drive through DOSDRIVE_X
      {"c:USER.SL2", DosOk, "/board/USER.SL2"},
      {"NEW.SL2", DosOk, "NEW.SL2"},                   // a last name kept for a create
      {"NONE\\USER.SL2", DosPathNotFound, ""},         // a directory on the way missing
      {"Q:\\USER.SL2", DosInvalidDrive, ""},           // a drive without a mapping
  };
  for (const NameCase& c : cases) {
    host::Path out;
    EXPECT_EQ(host::ResolveDosPath(c.DosName, out), c.Code) << c.DosName;
    if (c.Code == DosOk) {
      EXPECT_EQ(std::string(out.Text), c.Host) << c.DosName;
    }
  }
  memfiles::Reset();
}

// USER.SL2X is not user.sl2 here either.
TEST(MemoryHost, OpensOnlyTheEntryOfAWholeName) {
  memfiles::Reset();
  memfiles::MakeDirectory("/drive");
  for (const MarkedEntry& e : kNearNames) memfiles::Put(std::string("/drive/") + e.Name, {e.Mark});
  memfiles::SetEnv("DOSDRIVE_C", "/drive");
  ExpectWholeNamesOnly();
  memfiles::Reset();
}

}  // namespace
