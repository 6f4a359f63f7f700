// The board's configuration, CONFIG.SL2: found in the current directory
// or through REZER, checked for size and version, read whole.
#pragma once
#include <cstdint>
#include "platform/text.h"

constexpr uint16_t kConfigSize = 6858;
// Fields of the ConfigRecord, byte offsets in the file.
constexpr uint32_t kConfigNodeTotal = 59;           // 16-bit signed
constexpr uint32_t kConfigVersion = 61;             // 16-bit signed
constexpr uint32_t kConfigDataPath = 155;           // length byte + 45
constexpr uint8_t kDataPathCapacity = 45;
constexpr uint32_t kConfigTimerMethodSetting = 816; // 8-bit
constexpr uint8_t kConfigSearchMask = 0x21;         // read-only and archive
constexpr uint8_t kConfigMismatchExitCode = 1;
constexpr uint8_t kRezerCharacters = 60;

extern PString ConfigDirectory;
extern bool ConfigFileOpen;

// Start-up, third: open mode 0x42, nothing loaded.
void InitConfig();
// True: loaded and still open. False: not found or not opened. Does not
// return on a refused size or version, or a failed read.
bool LoadConfig();
void CloseConfig();
void AddBackslash(PString& directory);
// The DOS name of the CONFIG.SL2 last looked for or loaded.
const char* ConfigFileName();

int16_t NodeTotal();
int16_t ConfigVersion();
uint8_t TimerMethodSetting();
// The directory of USER.SL2 and ALIAS.SL2, at most 45 characters.
PString DataPath();
