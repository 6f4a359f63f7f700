// A board in a temporary directory, as the tests that run the program on
// one set it up: CONFIG.SL2, USER.SL2 and ALIAS.SL2 side by side, found
// through the current directory.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tools/board_writer.h"

struct Board {
  TempDir dir;
  std::string User() const { return dir / "USER.SL2"; }
  std::string Alias() const { return dir / "ALIAS.SL2"; }

  // CONFIG.SL2: one node is a single-node board; timer 9 makes a
  // multinode board's waits cost nothing.
  void Config(int16_t nodes, uint8_t timer = 9, int16_t version = 300, size_t size = ConfigFileSize) const {
    ConfigFields config;
    config.NodeTotal = nodes;
    config.TimerMethod = timer;
    config.ConfigVersion = version;
    config.Size = size;
    EXPECT_TRUE(WriteConfig(dir / "CONFIG.SL2", config));
  }
  // USER.SL2 of these users; its bytes.
  Bytes Users(const std::vector<BoardUser>& users, const UserFileOptions& options = {}) const {
    EXPECT_TRUE(WriteUserFile(User(), users, options).Written);
    return ReadFileBytes(User());
  }
  // Both; USER.SL2's bytes.
  Bytes Write(const std::vector<BoardUser>& users, int16_t nodes = 1, uint8_t timer = 9) const {
    Config(nodes, timer);
    return Users(users);
  }
  // The board's two files as given (no ALIAS.SL2 when `alias` is null).
  void Put(const Bytes& user, const Bytes* alias) const {
    WriteFileBytes(User(), user);
    if (alias != nullptr) {
      WriteFileBytes(Alias(), *alias);
    } else {
      std::remove(Alias().c_str());
    }
  }
  // A program started in the board's directory, REZER unset.
  ProcessOptions Here() const {
    ProcessOptions o;
    o.WorkingDirectory = dir.Path;
    o.UnsetEnv = {"REZER"};
    return o;
  }
};
