// Helpers shared by the converter's source files.
#pragma once

#include <cstdint>
#include <string>

// printf-style text of any length.
__attribute__((format(printf, 1, 2))) std::string CalibFormat(const char* format, ...);

// True when the pattern of the table's record is found in the model name
// (ECMAScript grammar, a search; the patterns anchor themselves with "^").
// Each record's pattern is compiled once. A null name matches nothing.
[[nodiscard]] bool CalibRecordMatchesModel(uint32_t record, const char* model_name);

// The fixed texts of an operation's precondition chain.
#define KV_CALIB_PRECONDITION_TEXTS(operation)                                           \
  {#operation,                                                                           \
   #operation " - model name is not defined",                                            \
   #operation " - EEPROM data structure is not defined",                                 \
   #operation " - current firmware version is not defined",                              \
   #operation " - prepared firmware version is not defined",                             \
   #operation " - partition was not allocated",                                          \
   #operation " - camera mode data was not loaded"}
