// The forward calibration layouts of the Gamma, Delta and Epsilon families:
// 128 pages of 128 bytes, the word section stored from byte 0 upwards and
// the bit section from bit 7 of byte 80 forwards, a 24 by 4 calibration
// sheet and one gain table per family.
//
// Every layout is one instance of ForwardLayout, named by its own type
// alias (RegGamma_V2_0_Def, CalibStructure_Delta_V2_0, RegEpsilon_V3_0_Def,
// ...). The layouts of a family share the family's gain table, filled once
// by the first Initialize of any of them.
#pragma once

#include <cstdint>

#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/calib_layout_list.gen.h"

// The layout families of the forward page format. They differ in their
// field tables, sheets, gain tables and a few text conversions.
enum class ForwardFamily : uint8_t {
  kGamma,    // gain fields hold a gain code; 47-row gain table
  kDelta,    // gain fields hold a gain code; seven measured gains
  kEpsilon,  // gain fields hold a row index; 50-row gain table
};

// A layout's name, family, sheet and messages.
struct ForwardTraits {
  const char* name;
  ForwardFamily family;
  // Field index of each sheet cell, row by row (row * columns + column).
  const uint16_t* sheet;
  // The not-found text ends with the name that was looked for.
  bool not_found_adds_name;
  const char* set_val_bad_values;
  const char* set_val_bad_name;
  const char* set_val_bad_text;
  const char* set_val_not_found;
  const char* set_val_unknown_type;
  const char* get_calib_data_bad_out;
  const char* get_calib_data_unknown_type;
};

inline constexpr uint32_t kForwardPageSize = 128;
inline constexpr uint32_t kForwardPageCount = 128;
// The first byte of the bit section.
inline constexpr uint32_t kForwardBitSectionStart = 80;
inline constexpr int kForwardSheetRows = 24;
inline constexpr int kForwardSheetColumns = 4;
// Width of the padded name and the value text in a text sheet line.
inline constexpr int kForwardNameColumnWidth = 17;

// Gain-table rows in use per family, and the row index that marks the end
// of a table (the row after the used ones, in Gamma and Epsilon).
inline constexpr uint32_t kGammaGainRows = 47;
inline constexpr uint32_t kDeltaGainRows = 7;
inline constexpr uint32_t kEpsilonGainRows = 50;
inline constexpr uint32_t kGainTableEndMarker = 0xFFFFFFFFu;

// Page format shared by all forward layouts.
[[nodiscard]] int ForwardPackPage(uint8_t* page, const CalibFieldDefinition* values);
[[nodiscard]] int ForwardUnpackPage(const uint8_t* page, CalibFieldDefinition* values);
[[nodiscard]] int ForwardSheetRowCount();
[[nodiscard]] int ForwardSheetColumnCount();
const CalibFieldDefinition* ForwardNoSpecificFieldNames();

// Fills the family's gain table on the first call; later calls leave it as
// it is, so readers on other threads never see it cleared or half filled.
void InitializeForwardGainTable(ForwardFamily family);
// The family's 64-row gain table as it stands (zero until initialized).
const GainTableEntry* ForwardGainTable(ForwardFamily family);
// The number of used rows stored beside the table (0 until initialized).
[[nodiscard]] uint32_t ForwardGainRows(ForwardFamily family);

template <const ForwardTraits& Traits>
struct ForwardLayout {
  static void Initialize();
  static void SetVal(CalibFieldDefinition* values, const char* name, const char* text);
  static void GetCalibData(const CalibFieldDefinition* values, void* out, bool structured);
  // The family's gain table as it stands.
  static const GainTableEntry* GainTable();
  static const uint16_t* Sheet();
  [[nodiscard]] static int GetCalibDataRowCount() { return ForwardSheetRowCount(); }
  [[nodiscard]] static int GetCalibDataColumnCount() { return ForwardSheetColumnCount(); }
  static const CalibFieldDefinition* GetSpecificFieldNames() { return ForwardNoSpecificFieldNames(); }
};

#define KV_FORWARD_DECLARE(layout, ...)                   \
  extern const ForwardTraits layout##_Traits;             \
  extern template struct ForwardLayout<layout##_Traits>; \
  using layout = ForwardLayout<layout##_Traits>;
KV_CALIB_FORWARD_LAYOUTS(KV_FORWARD_DECLARE)
#undef KV_FORWARD_DECLARE
