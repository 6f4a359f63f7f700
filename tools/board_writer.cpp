// The board writer: CONFIG.SL2 and USER.SL2 images built in memory and
// written in one go; see board_writer.h for the layouts.
#include "tools/board_writer.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/bytes.h"

namespace {

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

// Stores a length-prefixed field: the text cut to `chars`, the length byte
// either the text's or the raw override. Bytes behind the text keep what
// the buffer held.
void PutText(std::vector<uint8_t>& buffer, uint32_t at, const std::string& text, uint32_t chars,
             int rawLength) {
  size_t n = std::min<size_t>(text.size(), chars);
  buffer[at] = rawLength >= 0 && rawLength <= 255 ? static_cast<uint8_t>(rawLength) : static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) buffer[at + 1 + i] = static_cast<uint8_t>(text[i]);
}

// The key the name tree orders by: the stored field as the board reads it,
// a length byte above 25 taken as 25.
std::string StoredKey(const std::vector<uint8_t>& record, uint32_t at) {
  if (record.size() <= at) return std::string();
  size_t n = std::min<size_t>(record[at], FieldChars);
  n = std::min<size_t>(n, record.size() - at - 1);
  return std::string(record.begin() + at + 1, record.begin() + at + 1 + n);
}

// A small deterministic generator, so boards are the same on every host.
struct SplitMix {
  uint64_t State;
  uint64_t Next() {
    uint64_t z = (State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
};

template <typename T>
void Shuffle(std::vector<T>& v, SplitMix& rng) {
  for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng.Below(i)]);
}

const char* const FirstNames[32] = {
    "Anka", "Boris", "Carla", "Dmitri", "Edda", "Falk", "Greta", "Hanno", "Ilse", "Jarek", "Kira",
    "Lothar", "Mira", "Nando", "Olga", "Piet", "Quirin", "Rosa", "Sven", "Tilda", "Udo", "Vera",
    "Wim", "Xenia", "Yorick", "Zora", "Arno", "Bea", "Cosmo", "Delia", "Emil", "Frida"};
const char* const LastNames[32] = {
    "Abend", "Birk", "Corvin", "Dahl", "Eck", "Fuchs", "Gale", "Holm", "Ibsen", "Jost", "Kraft",
    "Lind", "Moor", "Nagel", "Ort", "Pohl", "Quast", "Rau", "Stein", "Thal", "Ulm", "Voss",
    "Wendt", "Xaver", "Yilmaz", "Zell", "Aster", "Brook", "Crane", "Dorn", "Elm", "Frost"};
const char* const HandleWords[32] = {
    "Night", "Iron", "Silver", "Storm", "Pixel", "Ghost", "Rust", "Neon", "Frost", "Ember",
    "Echo", "Vortex", "Byte", "Raven", "Comet", "Cobalt", "Lunar", "Turbo", "Shadow", "Zen",
    "Orbit", "Quartz", "Nova", "Static", "Delta", "Hex", "Blaze", "Cipher", "Drift", "Jolt",
    "Mango", "Wolf"};

// A unique name for k: "First Last" and a number once the pairs run out
// (8 + 1 + 9 + 1 + 6 chars at most).
std::string RandomName(uint32_t k) {
  // Appended piece by piece: g++ 12 at -O3 sees a false overlap (-Wrestrict)
  // in `const char* + std::string&&`.
  std::string name = FirstNames[k % 32];
  name += ' ';
  name += LastNames[(k / 32) % 32];
  if (k >= 1024) {
    name += ' ';
    name += std::to_string(k / 1024);
  }
  return name;
}

// A unique alias for k, never with a space, so it never equals a name by chance.
std::string RandomAlias(uint32_t k) {
  std::string alias = std::string(HandleWords[k % 32]) + HandleWords[(k / 32) % 32];
  if (k >= 1024) alias += std::to_string(k / 1024);
  return alias;
}

std::string Padded(const char* prefix, int32_t n) {
  std::string digits = std::to_string(n);
  return prefix + std::string(digits.size() < 7 ? 7 - digits.size() : 0, '0') + digits;
}

}  // namespace

std::vector<uint8_t> ConfigImage(const ConfigFields& fields) {
  std::vector<uint8_t> image(std::max<size_t>(fields.Size, ConfigFileSize), 0);
  PutWord(image.data(), ConfigNodeTotalAt, static_cast<uint16_t>(fields.NodeTotal));
  PutWord(image.data(), ConfigVersionAt, static_cast<uint16_t>(fields.ConfigVersion));
  PutText(image, ConfigDataPathAt, fields.DataPath, ConfigDataPathMax, fields.RawDataPathLength);
  PutByte(image.data(), ConfigTimerMethodAt, fields.TimerMethod);
  image.resize(fields.Size);
  return image;
}

bool WriteConfig(const std::string& path, const ConfigFields& fields) { return WriteWholeFile(path, ConfigImage(fields)); }

uint8_t FillerByte(int32_t record, uint32_t offset) {
  uint32_t x = static_cast<uint32_t>(record) * 2654435761u + offset * 40503u;
  return static_cast<uint8_t>((x >> 13) ^ (x >> 5) ^ offset);
}

int CompareText(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

UserFileReport BuildUserFile(const std::vector<BoardUser>& users, const UserFileOptions& options,
                             std::vector<uint8_t>& image) {
  UserFileReport report;
  image.clear();
  if (options.DataOffset < 0 || options.ExtraFreeRecords < 0) return report;
  const int32_t userCount = static_cast<int32_t>(users.size());
  const int32_t total = userCount + options.ExtraFreeRecords;
  const uint32_t size = options.RecordSize;
  const uint32_t built = std::max<uint32_t>(size, UserRecordSize);
  report.Records = total;

  // Every record whole in the user layout first; cut to RecordSize when placed.
  std::vector<std::vector<uint8_t>> records(static_cast<size_t>(total));
  for (int32_t n = 1; n <= total; ++n) {
    std::vector<uint8_t>& r = records[static_cast<size_t>(n - 1)];
    r.resize(built);
    for (uint32_t i = 0; i < built; ++i) r[i] = FillerByte(n, i);
    if (n <= userCount) {
      const BoardUser& u = users[static_cast<size_t>(n - 1)];
      r[StatusAt] = u.Status;
      PutText(r, NameAt, u.Name, FieldChars, u.RawNameLength);
      PutText(r, AliasAt, u.Alias, FieldChars, u.RawAliasLength);
    } else {
      r[StatusAt] = FreeStatus;
    }
    if (r[StatusAt] == 0) {
      PutInt32(r.data(), LessLinkAt, 0);
      PutInt32(r.data(), GreaterLinkAt, 0);
    } else if (r[StatusAt] == FreeStatus) {
      r[1] = 0;  // Reserved
      PutInt32(r.data(), NextFreeAt, 0);
    } else {
      PutInt32(r.data(), LessLinkAt, 0);
      PutInt32(r.data(), GreaterLinkAt, 0);
    }
  }

  // Name tree, built the way inserts in record order would leave it. The
  // smallest and largest nodes are kept so that ascending or descending
  // boards hang each new node at once instead of walking the whole chain.
  std::vector<std::string> keys(static_cast<size_t>(total) + 1);
  std::vector<int32_t> less(static_cast<size_t>(total) + 1, 0), greater(less), depth(less);
  int32_t root = 0, lowest = 0, highest = 0;
  for (int32_t n = 1; n <= total; ++n) {
    const std::vector<uint8_t>& r = records[static_cast<size_t>(n - 1)];
    if (r[StatusAt] != 0) continue;
    ++report.Live;
    keys[static_cast<size_t>(n)] = StoredKey(r, NameAt);
    const std::string& key = keys[static_cast<size_t>(n)];
    if (root == 0) {
      root = lowest = highest = n;
      depth[static_cast<size_t>(n)] = 1;
      ++report.InTree;
      continue;
    }
    int32_t parent = 0;
    bool toLess = false;
    if (CompareText(key, keys[static_cast<size_t>(highest)]) > 0) {
      parent = highest;
    } else if (CompareText(key, keys[static_cast<size_t>(lowest)]) < 0) {
      parent = lowest;
      toLess = true;
    } else {
      int32_t at = root;
      bool equal = false;
      while (at != 0) {
        int c = CompareText(key, keys[static_cast<size_t>(at)]);
        if (c == 0) {
          equal = true;
          break;
        }
        parent = at;
        toLess = c < 0;
        at = toLess ? less[static_cast<size_t>(at)] : greater[static_cast<size_t>(at)];
      }
      if (equal) {
        report.DuplicateNames.push_back(n);
        continue;
      }
    }
    (toLess ? less : greater)[static_cast<size_t>(parent)] = n;
    depth[static_cast<size_t>(n)] = depth[static_cast<size_t>(parent)] + 1;
    report.Depth = std::max(report.Depth, depth[static_cast<size_t>(n)]);
    if (toLess && parent == lowest) lowest = n;
    if (!toLess && parent == highest) highest = n;
    ++report.InTree;
  }
  if (root != 0) report.Depth = std::max(report.Depth, 1);
  report.Root = root;

  // Links and the free list into the records.
  int32_t freeHead = 0, lastFree = 0;
  for (int32_t n = 1; n <= total; ++n) {
    std::vector<uint8_t>& r = records[static_cast<size_t>(n - 1)];
    if (r[StatusAt] == 0) {
      PutInt32(r.data(), LessLinkAt, less[static_cast<size_t>(n)]);
      PutInt32(r.data(), GreaterLinkAt, greater[static_cast<size_t>(n)]);
    } else if (r[StatusAt] == FreeStatus) {
      if (lastFree == 0)
        freeHead = n;
      else
        PutInt32(records[static_cast<size_t>(lastFree - 1)].data(), NextFreeAt, n);
      lastFree = n;
      ++report.Free;
    }
  }

  // The file image: records at their offsets, then the two headers, which
  // a hostile DataOffset below 24 lets overlap the first record.
  const uint64_t dataOffset = static_cast<uint64_t>(options.DataOffset);
  const uint64_t fileSize = std::max<uint64_t>(24, dataOffset + static_cast<uint64_t>(total) * size);
  image.assign(fileSize, 0);
  for (int32_t n = 1; n <= total; ++n)
    std::copy_n(records[static_cast<size_t>(n - 1)].begin(), size,
                image.begin() + static_cast<std::ptrdiff_t>(dataOffset + static_cast<uint64_t>(n - 1) * size));
  uint8_t* p = image.data();
  PutWord(p, 0, options.Mark);
  PutWord(p, 2, options.RecordSize);
  PutInt32(p, 4, options.DataOffset);
  PutInt32(p, 8, freeHead);
  PutInt32(p, 12, root);
  std::copy(options.Spare.begin(), options.Spare.end(), image.begin() + 16);
  uint32_t nodeCount = options.NodeCountOverride >= 0 && options.NodeCountOverride <= 0xFFFFFFFFll
                           ? static_cast<uint32_t>(options.NodeCountOverride)
                           : static_cast<uint32_t>(report.InTree);
  PutLong(p, 20, nodeCount);
  report.Written = true;
  return report;
}

UserFileReport WriteUserFile(const std::string& path, const std::vector<BoardUser>& users,
                             const UserFileOptions& options) {
  std::vector<uint8_t> image;
  UserFileReport report = BuildUserFile(users, options, image);
  if (report.Written) report.Written = WriteWholeFile(path, image);
  return report;
}

RecordFileImage ReadRecordFileImage(const std::string& path) {
  RecordFileImage image;
  std::ifstream in(path, std::ios::binary);
  if (!in) return image;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  image.FileSize = bytes.size();
  if (bytes.size() < 12) return image;
  image.Readable = true;
  const uint8_t* p = bytes.data();
  image.Mark = GetWord(p, 0);
  image.RecordSize = GetWord(p, 2);
  image.DataOffset = GetInt32(p, 4);
  image.FreeHead = GetInt32(p, 8);
  if (bytes.size() >= 24) {
    image.Root = GetInt32(p, 12);
    std::copy_n(bytes.begin() + 16, 4, image.Spare.begin());
    image.NodeCount = GetLong(p, 20);
  }
  if (image.RecordSize == 0 || image.DataOffset < 0 || static_cast<uint64_t>(image.DataOffset) > bytes.size())
    return image;
  uint64_t body = bytes.size() - static_cast<uint64_t>(image.DataOffset);
  uint64_t count = body / image.RecordSize;
  image.TrailingBytes = body % image.RecordSize;
  image.Records.reserve(count);
  for (uint64_t n = 0; n < count; ++n) {
    auto from = bytes.begin() + static_cast<std::ptrdiff_t>(static_cast<uint64_t>(image.DataOffset) + n * image.RecordSize);
    image.Records.emplace_back(from, from + image.RecordSize);
  }
  return image;
}

std::string RecordText(const std::vector<uint8_t>& record, uint32_t fieldAt) { return StoredKey(record, fieldAt); }

int32_t RecordLong(const std::vector<uint8_t>& record, uint32_t at) {
  if (record.size() < static_cast<size_t>(at) + 4) return 0;
  return GetInt32(record.data(), at);
}

std::vector<BoardUser> SampleBoard() {
  auto user = [](const char* name, const char* alias, uint8_t status = 0) {
    BoardUser u;
    u.Name = name;
    u.Alias = alias;
    u.Status = status;
    return u;
  };
  return {
      user("Hilde Marsh", "Ace"),
      user("Cyrus Vane", "Marta Quill"),  // another user's name, held by a later record
      user("Marta Quill", "Quill"),
      user("Bram Oster", "Bram Oster"),   // the user's own name
      user("Elio Brandt", "Nightowl"),
      user("Ivo Keller", "ACE"),          // case variant of Ace
      user("Dora Finch", "Nightowl"),
      user("Ivo Kellerman", "Aces"),      // prefix variants, in names and in aliases
      user("Jonna Pike", ""),
      user("Fenna Roth", "Nightowl"),     // the third holder of Nightowl
      user("Lena Ostrow", "Ghost", FreeStatus),
      user("Kasimir Lutz", "hilde marsh"),  // a name in other case is no name
      user("Gus Harlow", "TheQuickBrownFoxJumpsOver"),
  };
}

std::vector<BoardUser> GenerateBoard(int32_t count, uint64_t seed, const GenerateOptions& options) {
  std::vector<BoardUser> users;
  if (count <= 0) return users;
  users.resize(static_cast<size_t>(count));
  SplitMix rng{seed};

  std::vector<uint32_t> nameKeys(static_cast<size_t>(count)), aliasKeys(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) nameKeys[static_cast<size_t>(i)] = aliasKeys[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
  if (!options.Ascending) {
    Shuffle(nameKeys, rng);
    Shuffle(aliasKeys, rng);
  }
  for (int32_t i = 0; i < count; ++i)
    users[static_cast<size_t>(i)].Name = options.Ascending ? Padded("User ", i + 1) : RandomName(nameKeys[static_cast<size_t>(i)]);

  int32_t lastAlias = -1;  // the latest user with an alias of its own
  for (int32_t i = 0; i < count; ++i) {
    BoardUser& u = users[static_cast<size_t>(i)];
    uint64_t roll = rng.Below(100);
    const uint64_t noAlias = static_cast<uint64_t>(std::max(0, options.NoAliasPercent));
    const uint64_t dup = noAlias + static_cast<uint64_t>(std::max(0, options.DuplicateAliasPercent));
    const uint64_t asName = dup + static_cast<uint64_t>(std::max(0, options.NameAliasPercent));
    if (roll < noAlias) continue;
    if (roll < dup && lastAlias >= 0) {
      // Ascending boards copy the latest alias, so the ones entered still ascend.
      int32_t from = options.Ascending ? lastAlias : static_cast<int32_t>(rng.Below(static_cast<uint64_t>(lastAlias) + 1));
      while (users[static_cast<size_t>(from)].Alias.empty()) ++from;  // stops at lastAlias at the latest
      u.Alias = users[static_cast<size_t>(from)].Alias;
    } else if (roll < asName && roll >= dup) {
      u.Alias = users[static_cast<size_t>(rng.Below(static_cast<uint64_t>(count)))].Name;
    } else {
      u.Alias = options.Ascending ? Padded("Alias ", i + 1) : RandomAlias(aliasKeys[static_cast<size_t>(i)]);
      lastAlias = i;
    }
  }
  return users;
}
