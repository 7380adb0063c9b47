// The value accessors of the calibration layout families: they turn the
// number stored in a field of an unpacked page into the number the field
// access API hands out (a gain factor in thousandths, a plain offset, ...),
// do the reverse when a value is written, give a field's type code and list
// the family's 64 enumerated gain items.
//
// Families: A (records 0-13), B (14-25), C (26, 27), D (28-30), E (31) and
// F (32-34). Families A to D fill their gain table through a layout's
// Initialize at the start of every value and item call. Failures are thrown
// as C strings through CalibDataStructureConverter::ThrowCDSError, the
// method being the accessor's name.
#pragma once

#include <cstdint>

#include "data_updaters/CalibStructureDefinition.h"

// The field type codes answered by GetFieldType.
inline constexpr uint32_t kCalibTypeNone = 0;
inline constexpr uint32_t kCalibTypeInteger = 1;
inline constexpr uint32_t kCalibTypeHundredths = 2;
inline constexpr uint32_t kCalibTypeThousandths = 3;
inline constexpr uint32_t kCalibTypeFraction = 4;
inline constexpr uint32_t kCalibTypeHex = 5;
inline constexpr uint32_t kCalibTypeGain = 6;
inline constexpr uint32_t kCalibTypeRawGain = 7;
// Items of the enumerated types (gain and raw gain).
inline constexpr uint32_t kCalibEnumItems = 64;

// 2^(width mod 32) - 1: widths 0 and 32 give 0.
[[nodiscard]] inline constexpr uint32_t CalibValueMask(const CalibFieldDefinition& field) {
  const uint32_t bits = CalibFieldWidth(field) % 32u;
  return bits == 0 ? 0u : (1u << bits) - 1u;
}

#define KV_CALIB_FAMILY_DECLARE(family)                                       \
  uint32_t family##_GetFieldValue(const CalibFieldDefinition* field);         \
  void family##_SetFieldValue(uint32_t value, CalibFieldDefinition* field);   \
  uint32_t family##_GetFieldType(const CalibFieldDefinition* field);          \
  uint32_t family##_GetEnumValue(uint32_t index);                             \
  uint32_t family##_GetEnumValueRaw(uint32_t index);
KV_CALIB_FAMILY_DECLARE(CalibFamilyA)
KV_CALIB_FAMILY_DECLARE(CalibFamilyB)
KV_CALIB_FAMILY_DECLARE(CalibFamilyC)
KV_CALIB_FAMILY_DECLARE(CalibFamilyD)
KV_CALIB_FAMILY_DECLARE(CalibFamilyE)
KV_CALIB_FAMILY_DECLARE(CalibFamilyF)
// The test layouts and the Alpha layouts (records 0-10) reach family A, the
// Zeta 2.1 layouts (records 33, 34) family F, through functions of their
// own that add nothing.
KV_CALIB_FAMILY_DECLARE(CalibTestAlphaLayouts)
KV_CALIB_FAMILY_DECLARE(CalibZetaV21Layouts)
#undef KV_CALIB_FAMILY_DECLARE

// The five accessors of one record.
struct CalibFieldAccessors {
  CalibGetFieldValueFn get_value;
  CalibSetFieldValueFn set_value;
  CalibGetFieldTypeFn get_type;
  CalibEnumValueFn get_enum;
  CalibEnumValueFn get_enum_raw;
};
