// The feature register map of the GenTL-style port, as the bridges see it:
// every write and every read register with its address, register kind, call
// form, value type, serving layer and handler member, sorted by address.
// Generated from fgentl_feature_map.csv (see tools/gen_fgentl_feature_map.py).
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvGenTL/Layer_03_bottom/fgentl_feature_map.gen.h"

// Register of a feature: base + 0x0 value, 0x4 minimum, 0x8 maximum, 0xC
// increment, 0xE settable check (write only), 0xF capability (read only).
enum FGTL_RegisterKind : uint8_t {
  FGTL_REG_VALUE,
  FGTL_REG_SETTABLE,
  FGTL_REG_MIN,
  FGTL_REG_MAX,
  FGTL_REG_INC,
  FGTL_REG_CAPAB,
};

// How a register is handed to its handler (size test and arguments).
enum FGTL_Form : uint8_t {
  FGTL_FORM_NUMBER,       // value of the register's type; exact size
  FGTL_FORM_TEXT,         // buffer and its size
  FGTL_FORM_LENS_BYTES,   // the lens layer's raw exchange
  FGTL_FORM_FILE,         // the selected file's content
  FGTL_FORM_COMMAND,      // write: execute; read: answers 0
  FGTL_FORM_DAL,          // device-access member with a 32-bit value
  FGTL_FORM_TRANSPARENT,  // the CAL context's USB3 Vision results hook
};

// Type of the register (increment and capability registers are int32).
enum FGTL_ValueType : uint8_t {
  FGTL_TYPE_I32,
  FGTL_TYPE_F32,
  FGTL_TYPE_I64,
  FGTL_TYPE_TEXT,
  FGTL_TYPE_BYTES,
  FGTL_TYPE_CMD,
};

// The context whose handler table serves the register.
enum FGTL_Layer : uint8_t {
  FGTL_LAYER_SAL,
  FGTL_LAYER_DAL,
  FGTL_LAYER_CHF,
  FGTL_LAYER_TAL,
  FGTL_LAYER_LAL,
  FGTL_LAYER_FAL,
  FGTL_LAYER_USL,
  FGTL_LAYER_SCM,
  FGTL_LAYER_CAL,      // the CAL context's own handlers
  FGTL_LAYER_FALFILE,  // the file-access functions on FAL_ctx
  FGTL_LAYER_NONE,     // nothing is called (command reads)
};

struct FGTL_RegisterInfo {
  uint32_t address;
  uint16_t feature;  // index into FGTL_Features
  FGTL_RegisterKind kind;
  FGTL_Form form;
  FGTL_ValueType type;
  FGTL_Layer layer;
  bool acquisition_guard;  // refused with -1005 while acquisition runs
  bool same_value;         // the setter is called only for a new value
  const char* member;      // handler member ("SetWidth")
};

struct FGTL_FeatureInfo {
  const char* name;
  uint32_t base;
  FGTL_Layer layer;
  FGTL_ValueType type;
  bool acquisition_guard;
  bool same_value;
};

#define FGTL_MAP_FEATURE_ROW(index, name, base, layer, type, acq, same) \
  {#name, base, FGTL_LAYER_##layer, FGTL_TYPE_##type, FGTL_MAP_IS_##acq, FGTL_MAP_IS_##same},
#define FGTL_MAP_WRITE_ROW(address, feature, name, reg, form, type, layer, member, acq, same, \
                           getter)                                                        \
  {address, feature, FGTL_REG_##reg, FGTL_FORM_##form, FGTL_TYPE_##type, FGTL_LAYER_##layer, \
   FGTL_MAP_IS_##acq, FGTL_MAP_IS_##same, #member},
#define FGTL_MAP_READ_ROW(address, feature, name, reg, form, type, layer, member)             \
  {address, feature, FGTL_REG_##reg, FGTL_FORM_##form, FGTL_TYPE_##type, FGTL_LAYER_##layer, \
   false, false, #member},
#define FGTL_MAP_IS_ACQ true
#define FGTL_MAP_IS_NOACQ false
#define FGTL_MAP_IS_SAME true
#define FGTL_MAP_IS_NOSAME false

inline constexpr FGTL_FeatureInfo FGTL_Features[] = {FGTL_MAP_FEATURES(FGTL_MAP_FEATURE_ROW)};
inline constexpr FGTL_RegisterInfo FGTL_WriteRegisters[] = {
    FGTL_MAP_WRITE_REGISTERS(FGTL_MAP_WRITE_ROW)};
inline constexpr FGTL_RegisterInfo FGTL_ReadRegisters[] = {
    FGTL_MAP_READ_REGISTERS(FGTL_MAP_READ_ROW)};

inline constexpr size_t FGTL_FEATURE_COUNT = sizeof(FGTL_Features) / sizeof(FGTL_Features[0]);
inline constexpr size_t FGTL_WRITE_REGISTER_COUNT =
    sizeof(FGTL_WriteRegisters) / sizeof(FGTL_WriteRegisters[0]);
inline constexpr size_t FGTL_READ_REGISTER_COUNT =
    sizeof(FGTL_ReadRegisters) / sizeof(FGTL_ReadRegisters[0]);

namespace fgtl_map_checks {
[[nodiscard]] constexpr bool SortedByAddress(const FGTL_RegisterInfo* rows, size_t count) {
  for (size_t i = 1; i < count; ++i) {
    if (rows[i - 1].address >= rows[i].address) return false;
  }
  return true;
}
[[nodiscard]] constexpr size_t CountFeatures(bool FGTL_FeatureInfo::*flag) {
  size_t n = 0;
  for (const FGTL_FeatureInfo& f : FGTL_Features) n += (f.*flag) ? 1 : 0;
  return n;
}
}  // namespace fgtl_map_checks

static_assert(FGTL_FEATURE_COUNT == 201 && FGTL_MAP_FEATURE_COUNT == 201);
static_assert(FGTL_WRITE_REGISTER_COUNT == 289 && FGTL_MAP_WRITE_REGISTER_COUNT == 289);
static_assert(FGTL_READ_REGISTER_COUNT == 461 && FGTL_MAP_READ_REGISTER_COUNT == 461);
static_assert(fgtl_map_checks::CountFeatures(&FGTL_FeatureInfo::acquisition_guard) == 56);
static_assert(fgtl_map_checks::CountFeatures(&FGTL_FeatureInfo::same_value) == 12);
static_assert(fgtl_map_checks::SortedByAddress(FGTL_WriteRegisters, FGTL_WRITE_REGISTER_COUNT));
static_assert(fgtl_map_checks::SortedByAddress(FGTL_ReadRegisters, FGTL_READ_REGISTER_COUNT));

// The register with exactly this address, or null (search by halves).
const FGTL_RegisterInfo* FGTL_FindWriteRegister(uint64_t address);
const FGTL_RegisterInfo* FGTL_FindReadRegister(uint64_t address);
// Position of a found register in its table.
[[nodiscard]] size_t FGTL_WriteRegisterIndex(const FGTL_RegisterInfo* reg);
[[nodiscard]] size_t FGTL_ReadRegisterIndex(const FGTL_RegisterInfo* reg);

// Name of the CAL context member that holds the layer ("SAL_ctx"); "" for
// the CAL context itself and for nothing.
const char* FGTL_LayerContextName(FGTL_Layer layer);
