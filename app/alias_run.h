// The alias collection run: rebuilds ALIAS.SL2 from every alias in
// USER.SL2 under the locks of both files.
#pragma once
#include <cstdint>

#include "app/user_files.h"
#include "platform/text.h"

constexpr int32_t kBatchRecords = 255;
constexpr uint32_t kBatchBufferSize = kBatchRecords * kUserRecordSize;  // 65,280 bytes

extern int32_t RemainingRecords;
extern int32_t BatchOffset;
extern int32_t UsersProcessed;
extern int32_t AliasesFound;
extern int32_t DuplicateCount;

// The whole job. True when the index was built and the summary printed;
// false when the run refused (its line printed) and built nothing. Fatal
// file errors end the program inside, with exit code 2.
bool RunAliasCollection();
void ProcessBatch(int32_t n);
PString PadField(const PString& text, uint8_t width);
