// The board's file layouts as the tools know them, on their own: they
// share no code with the program's record-file and tree layers, so what
// they write and judge is an independent reference for them.
// Little-endian, byte offsets:
//   CONFIG.SL2 (6858 bytes, all zero but): NodeTotal int16 at 59,
//     ConfigVersion int16 at 61, DataPath length byte + 45 chars at 155,
//     TimerMethodSetting byte at 816.
//   Record file: Mark u16 at 0, RecordSize u16 at 2, DataOffset i32 at 4,
//     FreeHead i32 at 8; TreeHeader at 12: Root i32, Spare 4 bytes,
//     NodeCount u32 at 20; record n at (n - 1) * RecordSize + DataOffset.
//   User record (256 bytes): Status at 0 (0 live, 0xFF free), LessLink i32
//     at 1, GreaterLink i32 at 5 (a free record: Reserved 0 at 1, NextFree
//     i32 at 2), Name at 17 and Alias at 43, each a length byte + 25 chars.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- CONFIG.SL2 ----

constexpr size_t ConfigFileSize = 6858;
constexpr uint32_t ConfigNodeTotalAt = 59;
constexpr uint32_t ConfigVersionAt = 61;
constexpr uint32_t ConfigDataPathAt = 155;
constexpr uint32_t ConfigDataPathMax = 45;
constexpr uint32_t ConfigTimerMethodAt = 816;

// ---- Record files ----

constexpr uint32_t HeaderSize = 12;     // Mark, RecordSize, DataOffset, FreeHead
constexpr uint32_t TreeHeaderEnd = 24;  // the TreeHeader's 12 bytes follow
constexpr uint32_t RootAt = 12;
// Status, Reserved and NextFree: what every record carries, so the least
// record size that the board's record-file layer opens.
constexpr uint32_t PrefixEnd = 6;
// Record offsets are signed 32-bit: no byte of a record file lies beyond.
constexpr uint64_t LargestRecordFile = 0x7FFFFFFF;

// ---- Records of USER.SL2 and ALIAS.SL2 ----

constexpr uint16_t UserRecordSize = 256;
constexpr int32_t UserDataOffset = 268;
constexpr uint32_t StatusAt = 0;
constexpr uint32_t LessLinkAt = 1;
constexpr uint32_t GreaterLinkAt = 5;
constexpr uint32_t LinksEnd = 9;
constexpr uint32_t NextFreeAt = 2;
constexpr uint32_t NameAt = 17;
constexpr uint32_t AliasAt = 43;
constexpr uint32_t FieldChars = 25;    // characters of a Name or Alias field
constexpr uint32_t KeyFieldSize = 26;  // its length byte and characters
constexpr uint32_t UnusedFrom = 69;    // bytes 69..255 belong to the board
constexpr uint8_t FreeStatus = 0xFF;
