// The board mode's comparison; see index_compare.h. Texts are compared as
// raw bytes: the board's order is byte by byte and case-sensitive.
#include "tools/index_compare.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/bytes.h"
#include "tools/layout.h"

namespace {

struct FileView {
  const uint8_t* Data = nullptr;
  uint32_t RecordSize = 0;
  uint32_t DataOffset = 0;
  int32_t Count = 0;
  const uint8_t* Record(int32_t n) const {
    return Data + DataOffset + static_cast<uint64_t>(n - 1) * RecordSize;
  }
};

// The file's records as the check laid them out; the check has already
// found the header usable (RecordsRead).
FileView ViewOf(const std::vector<uint8_t>& bytes, const RecordCheck& check) {
  FileView v;
  v.Data = bytes.data();
  v.RecordSize = GetWord(bytes.data(), 2);
  v.DataOffset = static_cast<uint32_t>(GetInt32(bytes.data(), 4));
  v.Count = check.Records;
  return v;
}

uint32_t FieldLength(const uint8_t* record, uint32_t at) { return std::min<uint32_t>(record[at], FieldChars); }

std::string Field(const uint8_t* record, uint32_t at) {
  return std::string(reinterpret_cast<const char*>(record + at + 1), FieldLength(record, at));
}

std::string Quoted(const std::string& text) {
  return QuotedText(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

std::string Num(int64_t v) { return std::to_string(v); }

struct Holder {
  int32_t Record;
  std::string Name;
};

struct Lines {
  std::vector<std::string> Text;
  long Count = 0;
  void Add(const std::string& line) {
    if (++Count <= kReportLineCap) Text.push_back(line);
  }
};

}  // namespace

IndexComparison CompareIndex(const std::vector<uint8_t>& user, const RecordCheck& userCheck,
                             const std::vector<uint8_t>& alias, const RecordCheck& aliasCheck) {
  IndexComparison result;
  const FileView users = ViewOf(user, userCheck);
  const FileView index = ViewOf(alias, aliasCheck);

  std::unordered_set<std::string> names;
  for (int32_t n : userCheck.TreeRecords) names.insert(Field(users.Record(n), NameAt));

  // What a run enters, in the order it enters it.
  std::unordered_map<std::string, Holder> entered;
  std::vector<std::string> order;
  for (int32_t n = 1; n <= users.Count; ++n) {
    const uint8_t* r = users.Record(n);
    if (r[StatusAt] != 0 || r[AliasAt] == 0) continue;
    std::string text = Field(r, AliasAt);
    if (names.count(text) != 0 || entered.count(text) != 0) continue;
    entered.emplace(text, Holder{n, Field(r, NameAt)});
    order.push_back(text);
  }
  result.Entered = static_cast<long>(order.size());

  // The index: alias to its record; of equal aliases (a fault of the tree)
  // the one met first, which lies above the others.
  std::unordered_map<std::string, int32_t> present;
  for (int32_t n : aliasCheck.TreeRecords) present.emplace(Field(index.Record(n), AliasAt), n);

  Lines missing, foreign;
  std::vector<uint8_t> matched(static_cast<size_t>(index.Count) + 1, 0);
  for (const std::string& text : order) {
    const Holder& h = entered.at(text);
    auto at = present.find(text);
    if (at == present.end()) {
      missing.Add("incomplete: record " + Num(h.Record) + " " + Quoted(h.Name) + " holds the alias " + Quoted(text) +
                  ", which is not in the index");
      continue;
    }
    std::string name = Field(index.Record(at->second), NameAt);
    if (name != h.Name) {
      // Not matched: the record is reported as foreign below, with the
      // user whom a run enters it for.
      continue;
    }
    matched[static_cast<size_t>(at->second)] = 1;
  }

  std::vector<int32_t> inTree = aliasCheck.TreeRecords;
  std::sort(inTree.begin(), inTree.end());
  for (int32_t n : inTree) {
    if (matched[static_cast<size_t>(n)]) continue;
    const uint8_t* r = index.Record(n);
    std::string text = Field(r, AliasAt);
    std::string line = "foreign entry: record " + Num(n) + " " + Quoted(text) + " for " + Quoted(Field(r, NameAt));
    auto e = entered.find(text);
    if (e != entered.end() && present.at(text) == n) {
      line += ": a run enters it for record " + Num(e->second.Record) + " " + Quoted(e->second.Name);
    } else if (e != entered.end()) {
      line += ": the index holds this alias twice";
    } else if (names.count(text) != 0) {
      line += ": a run rejects it, it is a user's name";
    } else {
      line += ": no live user holds this alias";
    }
    foreign.Add(line);
  }

  result.Missing = missing.Count;
  result.Foreign = foreign.Count;
  result.Lines = missing.Text;
  if (missing.Count > kReportLineCap) result.Lines.push_back("... " + Num(missing.Count - kReportLineCap) + " more incomplete");
  result.Lines.insert(result.Lines.end(), foreign.Text.begin(), foreign.Text.end());
  if (foreign.Count > kReportLineCap) result.Lines.push_back("... " + Num(foreign.Count - kReportLineCap) + " more foreign entries");
  return result;
}
