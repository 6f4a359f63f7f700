// What the fault tests ask of a run and of the files it leaves: whether
// it reached its summary, whether USER.SL2 changed only by its purges, and
// the checker's verdict on the two files.
#pragma once
#include <string>

#include "tests/support/files.h"
#include "tools/index_compare.h"
#include "tools/record_check.h"

inline bool Summarised(const std::string& output) { return output.find(" users processed\r\n") != std::string::npos; }

// "" when USER.SL2 `after` differs from `before` only in alias length
// bytes cleared in records that `purged` (a whole run's result) clears.
inline std::string ChangedOnlyByPurges(const Bytes& before, const Bytes& after, const Bytes& purged) {
  if (after.size() != before.size()) return "USER.SL2 changed size";
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == before[i]) continue;
    bool aliasLength = i >= 268 && (i - 268) % 256 == 43;
    if (!aliasLength || after[i] != 0 || i >= purged.size() || purged[i] != 0)
      return "USER.SL2 changed at byte " + std::to_string(i);
  }
  return "";
}

// The checker's verdict on a board's two files, as its board mode gives
// it: "whole", "incomplete" (an interrupted run, or aliases missing) or
// the file's name and its first fault line.
inline std::string FirstFault(const RecordCheck& check) {
  for (const std::string& line : check.Lines)
    if (line.rfind("fault:", 0) == 0) return line;
  return "fault";
}

inline std::string Verdict(const Bytes& user, const Bytes* alias) {
  RecordCheck userCheck = CheckRecordFile(user, user.size(), kCheckNameKey);
  if (!userCheck.Sound()) return "USER.SL2 " + FirstFault(userCheck);
  if (alias == nullptr) return "incomplete";
  RecordCheck aliasCheck = CheckRecordFile(*alias, alias->size(), kCheckAliasKey);
  if (!aliasCheck.Sound()) return "ALIAS.SL2 " + FirstFault(aliasCheck);
  if (!userCheck.RecordsRead || !aliasCheck.RecordsRead) return "incomplete";
  IndexComparison c = CompareIndex(user, userCheck, *alias, aliasCheck);
  if (userCheck.Interrupted + aliasCheck.Interrupted > 0 || !c.Whole()) return "incomplete";
  return "whole";
}
