// Helpers of the record-file tests: the record files the tests start from.
// A piece of the program runs in a forked child (RunInChild,
// tests/support/child.h), since its reports end the process.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/console.h"
#include "recfile/recfile.h"
#include "tests/support/child.h"
#include "tests/support/files.h"


// A variable bound to `path` and preset for creation.
inline RecordFile PresetRecordFile(const std::string& path, uint16_t recordSize, int32_t headerArea) {
  RecordFile f = ClosedRecordFile;
  AssignFile(f.File, path.c_str());
  f.RecordSize = recordSize;
  f.DataOffset = headerArea;
  return f;
}

// A record file written byte by byte: header, zero header area, records.
inline Bytes RecordFileImage(uint16_t recordSize, int32_t dataOffset, int32_t freeHead, int32_t records,
                             uint16_t mark = 10) {
  Bytes b(static_cast<size_t>(dataOffset) + static_cast<size_t>(records) * recordSize, 0);
  PutWord(b.data(), 0, mark);
  PutWord(b.data(), 2, recordSize);
  PutInt32(b.data(), 4, dataOffset);
  PutInt32(b.data(), 8, freeHead);
  return b;
}

struct Prefix {
  uint8_t Status;
  uint8_t Reserved;
  int32_t NextFree;
};

// The prefix of record n in a file image.
inline Prefix PrefixAt(const Bytes& file, uint16_t recordSize, int32_t dataOffset, int32_t n) {
  const uint8_t* p = file.data() + dataOffset + static_cast<size_t>(n - 1) * recordSize;
  return {p[0], p[1], GetInt32(p, 2)};
}

// The free list of a file image followed from FreeHead (at most `limit`).
inline std::vector<int32_t> FreeChain(const Bytes& file, size_t limit = 100) {
  uint16_t recordSize = GetWord(file.data(), 2);
  int32_t dataOffset = GetInt32(file.data(), 4);
  std::vector<int32_t> chain;
  for (int32_t r = GetInt32(file.data(), 8); r != 0 && chain.size() < limit;) {
    chain.push_back(r);
    if (r < 1 || static_cast<size_t>(dataOffset) + static_cast<size_t>(r) * recordSize > file.size()) break;
    Prefix p = PrefixAt(file, recordSize, dataOffset, r);
    if (p.Status != 0xFF) break;
    r = p.NextFree;
  }
  return chain;
}

inline std::vector<int32_t> Range(int32_t from, int32_t to) {
  std::vector<int32_t> v;
  for (int32_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}
