// Helpers of the calibration layout tests: value lists, field lookup and
// default pages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "data_updaters/CalibStructureDefinition.h"

namespace calibtest {

inline const CalibStructureDefinition& Record(uint32_t index) {
  EXPECT_LT(index, CalibStructureDefinitionCount);
  return CalibStructureDefinitionTable[index];
}

// The layout name of each record (the first word of its messages).
inline const char* RegLayoutName(uint32_t record) {
  static const char* const kNames[] = {
      "RegTestCam01_V1_0_Def", "RegTestCam01_V2_0_Def", "RegTestCam01_V2_0_Def",
      "RegTestCam01_V3_0_Def", "RegTestCam02_V2_0_Def", "RegTestCam02_V2_1_Def",
      "RegTestCam03_V2_0_Def", "RegTestCam03_V2_1_Def", "RegAlpha_V2_1_Def",
      "RegAlpha_V2_2_Def",     "RegAlpha_V2_3_Def",     "RegBeta_V2_1_Def",
      "RegBeta_V2_2_Def",      "RegBeta_V2_3_Def",      "RegGamma_V2_0_Def",
      "RegGamma_V2_1_Def",     "RegGamma_V3_0_Def",     "RegGamma_V3_1_Def",
      "RegGamma_V3_2_Def",     "RegGamma_V3_3_Def",     "RegGamma_V3_4_Def",
      "RegGamma_V3_5_Def",     "RegGamma_V3_6_Def",     "RegGamma_V3_7_Def",
      "RegGamma_V3_8_Def",     "RegGamma_V3_9_Def",     "CalibStructure_Delta_V2_0",
      "CalibStructure_Delta_V2_0", "RegEpsilon_V2_0_Def", "RegEpsilon_V2_1_Def",
      "RegEpsilon_V3_0_Def", "RegZeta_V1_1_Def",    "RegZeta_V2_0_Def",
      "RegZeta_V2_1_Def",    "RegZeta_V2_1_Def"};
  return record < sizeof(kNames) / sizeof(kNames[0]) ? kNames[record] : "";
}

// A fresh value list: a copy of the record's field table.
inline std::vector<CalibFieldDefinition> Values(const CalibStructureDefinition& record) {
  return std::vector<CalibFieldDefinition>(record.fields, record.fields + record.fields_count);
}

// The record's fields with every value cleared.
inline std::vector<CalibFieldDefinition> Zeros(const CalibStructureDefinition& record) {
  std::vector<CalibFieldDefinition> values = Values(record);
  for (CalibFieldDefinition& f : values) f.value = 0;
  return values;
}

// Index of the non-terminator entry with exactly this name, or -1.
inline int IndexOf(const CalibFieldDefinition* fields, uint32_t count, const std::string& name) {
  for (uint32_t i = 0; i < count; ++i) {
    if ((fields[i].attributes & 0xFF) != 0 && name == fields[i].name) return static_cast<int>(i);
  }
  return -1;
}

inline CalibFieldDefinition& Field(std::vector<CalibFieldDefinition>& values, const std::string& name) {
  const int index = IndexOf(values.data(), static_cast<uint32_t>(values.size()), name);
  if (index < 0) {
    ADD_FAILURE() << "no field '" << name << "'";
    static CalibFieldDefinition none{};
    return none;
  }
  return values[index];
}

// Page k of the record's mode-defaults image.
inline std::vector<uint8_t> DefaultPage(const CalibStructureDefinition& record, uint32_t k) {
  const uint8_t* start = record.mode_defaults_data + size_t{k} * record.page_size;
  return std::vector<uint8_t>(start, start + record.page_size);
}

inline std::vector<uint8_t> Pack(const CalibStructureDefinition& record,
                                 const std::vector<CalibFieldDefinition>& values) {
  std::vector<uint8_t> page(record.page_size, 0xEE);
  record.PackPage(page.data(), values.data());
  return page;
}

inline std::vector<CalibFieldDefinition> Unpack(const CalibStructureDefinition& record,
                                                const std::vector<uint8_t>& page) {
  std::vector<CalibFieldDefinition> values = Values(record);
  record.UnpackPage(page.data(), values.data());
  return values;
}

inline uint32_t Width(const CalibFieldDefinition& field) { return field.attributes & 0xFF; }
inline uint32_t Type(const CalibFieldDefinition& field) { return (field.attributes >> 12) & 0xF; }
inline uint32_t Mask(const CalibFieldDefinition& field) {
  return Width(field) >= 32 ? 0xFFFFFFFFu : (1u << Width(field)) - 1u;
}

// The text a call threw as a C string, or "" when it threw nothing.
template <class Call>
std::string ThrownText(Call call) {
  try {
    call();
  } catch (const char* text) {
    return text;
  }
  return "";
}

}  // namespace calibtest
