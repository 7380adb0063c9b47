// The end-anchored calibration layouts: 128 pages of 128 bytes, the word
// section stored from byte 0 upwards and the bit section from the last byte
// downwards, a 52-row gain table and a 38 by 4 calibration sheet.
//
// Every layout is one instance of EndAnchoredLayout, named by its own type
// alias (RegTestCam01_V1_0_Def, ...). Its functions fill the records of the
// layout table; its gain table is its own, zero until Initialize has run.
#pragma once

#include <cstdint>

#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/calib_layout_list.gen.h"

// How a layout's Initialize, SetVal and GetCalibData behave.
enum class EndAnchoredOps : uint8_t {
  kOwnFormats,      // record 0's text formats; SetVal not implemented
  kNotImplemented,  // Initialize, SetVal and GetCalibData not implemented
  kTruncate,        // type 7 text to value truncates toward zero
  kRound,           // type 7 text to value rounds to nearest, "%lf" output
};

// A layout's name, its kind of operations and its messages (each begins
// with the layout name and "::").
struct EndAnchoredTraits {
  const char* name;
  EndAnchoredOps ops;
  const char* initialize_not_implemented;
  const char* set_val_not_implemented;
  const char* get_calib_data_not_implemented;
  const char* set_val_bad_values;
  const char* set_val_bad_name;
  const char* set_val_bad_text;
  const char* set_val_not_found;
  const char* set_val_unknown_type;
  const char* get_calib_data_bad_out;
  const char* get_calib_data_unknown_type;
};

inline constexpr uint32_t kEndAnchoredPageSize = 128;
inline constexpr uint32_t kEndAnchoredPageCount = 128;
inline constexpr int kEndAnchoredSheetRows = 38;
inline constexpr int kEndAnchoredSheetColumns = 4;
// Width of the padded name and the value text in a text sheet line.
inline constexpr int kEndAnchoredNameColumnWidth = 22;
// Gain-table rows in use.
inline constexpr uint32_t kEndAnchoredGainRows = 52;

// Page format shared by all end-anchored layouts.
[[nodiscard]] int EndAnchoredPackPage(uint8_t* page, const CalibFieldDefinition* values);
[[nodiscard]] int EndAnchoredUnpackPage(const uint8_t* page, CalibFieldDefinition* values);
[[nodiscard]] int EndAnchoredSheetRowCount();
[[nodiscard]] int EndAnchoredSheetColumnCount();
// Field index of each sheet cell, row by row (row * columns + column).
const uint16_t* EndAnchoredSheet();
const CalibFieldDefinition* EndAnchoredNoSpecificFieldNames();

template <const EndAnchoredTraits& Traits>
struct EndAnchoredLayout {
  static void Initialize();
  static void SetVal(CalibFieldDefinition* values, const char* name, const char* text);
  static void GetCalibData(const CalibFieldDefinition* values, void* out, bool structured);
  // The layout's 64-row gain table as it stands.
  static const GainTableEntry* GainTable();
  [[nodiscard]] static int GetCalibDataRowCount() { return EndAnchoredSheetRowCount(); }
  [[nodiscard]] static int GetCalibDataColumnCount() { return EndAnchoredSheetColumnCount(); }
  static const CalibFieldDefinition* GetSpecificFieldNames() { return EndAnchoredNoSpecificFieldNames(); }
};

#define KV_END_ANCHORED_DECLARE(layout, ops, set_val_method) \
  extern const EndAnchoredTraits layout##_Traits;            \
  extern template struct EndAnchoredLayout<layout##_Traits>; \
  using layout = EndAnchoredLayout<layout##_Traits>;
KV_CALIB_END_ANCHORED_LAYOUTS(KV_END_ANCHORED_DECLARE)
#undef KV_END_ANCHORED_DECLARE
