// The calibration layouts of the Zeta family: 64 pages of 512 bytes, each
// holding 64 words of mode data (bytes 0 to 127), the sensor's register
// image of 370 registers (register k at byte 128 + k) and a check byte
// (byte 511), a calibration sheet of 5 columns and a table of names of the
// control-word bits.
//
// Every layout is one instance of ZetaLayout, named by its own type alias
// (RegZeta_V1_1_Def, RegZeta_V2_0_Def, RegZeta_V2_1_Def). The family has no
// gain fields; its gain table stays zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/calib_layout_list.gen.h"

// The structure versions of the family differ in how they read a type-3
// word: structure 1 as a count (as the Gamma layouts do), structure 2 as
// hundredths of a volt.
enum class ZetaStructure : uint8_t {
  kV1,
  kV2,
};

// A layout's name, structure, sheet, bit names and messages.
struct ZetaTraits {
  const char* name;
  ZetaStructure structure;
  // Field index of each sheet cell, row by row (row * columns + column).
  const uint16_t* sheet;
  int sheet_rows;
  // kZetaBitNameEntries entries, no terminator.
  const CalibFieldDefinition* bit_names;
  const char* set_val_bad_values;
  const char* set_val_bad_name;
  const char* set_val_bad_text;
  const char* set_val_not_found;
  const char* set_val_unknown_type;
  const char* get_calib_data_bad_out;
  const char* get_calib_data_unknown_type;
};

inline constexpr uint32_t kZetaPageSize = 512;
inline constexpr uint32_t kZetaPageCount = 64;
// The register image: the bit fields from bit 0 of this byte upwards.
inline constexpr uint32_t kZetaBitSectionStart = 128;
inline constexpr uint32_t kZetaRegisterCount = 370;
// Bytes after the register image up to the check byte stay zero.
inline constexpr uint32_t kZetaCheckByte = 511;
// The sum over a whole valid page.
inline constexpr uint8_t kZetaValidPageSum = 1;
// Entries a field list is searched for its terminators.
inline constexpr uint32_t kZetaMaxEntries = 512;
inline constexpr int kZetaSheetColumns = 5;
// Width of the padded name and the value text in a text sheet line.
inline constexpr int kZetaNameColumnWidth = 17;
inline constexpr uint32_t kZetaBitNameEntries = 128;

// The bit width of a field: bits 0 to 8 of its attributes (one padding
// field is 368 bits wide).
[[nodiscard]] inline constexpr uint32_t ZetaFieldWidth(const CalibFieldDefinition& field) {
  return field.attributes & 0x1FFu;
}

// The running 8-bit sum with end-around carry over length bytes.
[[nodiscard]] uint8_t ZetaPageSum(const uint8_t* data, size_t length);
// The check byte for bytes 0 to 510 of a page: the whole page then sums
// to 1.
[[nodiscard]] uint8_t ZetaCheckByteOf(const uint8_t* page);
[[nodiscard]] bool ZetaPageIsValid(const uint8_t* page);

// Page format shared by all Zeta layouts. UnpackPage answers -1 and leaves
// the list alone when the page's sum is not 1. Fields of the third section
// (after the word section) are never stored.
[[nodiscard]] int ZetaPackPage(uint8_t* page, const CalibFieldDefinition* values);
[[nodiscard]] int ZetaUnpackPage(const uint8_t* page, CalibFieldDefinition* values);

// The family's 64-row gain table: zero.
const GainTableEntry* ZetaGainTable();

template <const ZetaTraits& Traits>
struct ZetaLayout {
  // Clears the gain table (it has no rows).
  static void Initialize();
  static void SetVal(CalibFieldDefinition* values, const char* name, const char* text);
  static void GetCalibData(const CalibFieldDefinition* values, void* out, bool structured);
  [[nodiscard]] static int GetCalibDataRowCount() { return Traits.sheet_rows; }
  [[nodiscard]] static int GetCalibDataColumnCount() { return kZetaSheetColumns; }
  static const CalibFieldDefinition* GetSpecificFieldNames() { return Traits.bit_names; }
  static const uint16_t* Sheet() { return Traits.sheet; }
};

#define KV_ZETA_DECLARE(layout, ...)                   \
  extern const ZetaTraits layout##_Traits;             \
  extern template struct ZetaLayout<layout##_Traits>; \
  using layout = ZetaLayout<layout##_Traits>;
KV_CALIB_ZETA_LAYOUTS(KV_ZETA_DECLARE)
#undef KV_ZETA_DECLARE
