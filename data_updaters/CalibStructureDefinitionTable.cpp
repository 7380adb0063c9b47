// The table of calibration layouts, built from the layout data
// (data_updaters/layouts) by tools/gen_calib_layouts.py.
#include <cstdint>
#include <string_view>

#include "data_updaters/CalibEndAnchoredLayout.h"
#include "data_updaters/CalibFamilyAccessors.h"
#include "data_updaters/CalibForwardLayout.h"
#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/CalibUpdateContext.h"
#include "data_updaters/CalibZetaLayout.h"
#include "data_updaters/calib_layouts.gen.h"
#include "data_updaters/calib_mode_defaults.gen.h"

namespace {

template <uint32_t Count>
[[nodiscard]] uint32_t FieldDefinitionsCount() {
  return Count;
}

#define KV_CALIB_ACCESSORS(family)                                                       \
  CalibFieldAccessors {                                                                  \
    &family##_GetFieldValue, &family##_SetFieldValue, &family##_GetFieldType,            \
        &family##_GetEnumValue, &family##_GetEnumValueRaw                                \
  }

// The value accessors of a layout, by its family: the test and Alpha
// layouts forward to family A, the Beta layouts are family A, the Gamma
// layouts B, Delta C, Epsilon D, Zeta 1.1 E, Zeta 2.0 F, and the Zeta 2.1
// layouts forward to family F.
constexpr CalibFieldAccessors AccessorsOf(std::string_view layout) {
  if (layout.starts_with("RegTestCam") || layout.starts_with("RegAlpha")) {
    return KV_CALIB_ACCESSORS(CalibTestAlphaLayouts);
  }
  if (layout.starts_with("RegBeta")) return KV_CALIB_ACCESSORS(CalibFamilyA);
  if (layout.starts_with("RegGamma")) return KV_CALIB_ACCESSORS(CalibFamilyB);
  if (layout.starts_with("CalibStructure_Delta")) return KV_CALIB_ACCESSORS(CalibFamilyC);
  if (layout.starts_with("RegEpsilon")) return KV_CALIB_ACCESSORS(CalibFamilyD);
  if (layout == "RegZeta_V1_1_Def") return KV_CALIB_ACCESSORS(CalibFamilyE);
  if (layout == "RegZeta_V2_0_Def") return KV_CALIB_ACCESSORS(CalibFamilyF);
  if (layout == "RegZeta_V2_1_Def") return KV_CALIB_ACCESSORS(CalibZetaV21Layouts);
  // A layout of no known family does not compile.
  throw "layout of no known family";
}
#undef KV_CALIB_ACCESSORS

}  // namespace

// The value accessors come from the layout's family. The structure updater
// (UpdateData) is named by the generator for every record that converts
// from an earlier pair of its pattern. The page format (EndAnchored,
// Forward or Zeta) names the page operations and the page geometry; the
// layout its sheet size and its table of control-word bit names.
#define KV_CALIB_RECORD(layout, format, pattern, fw_min, fw_max, structure, defaults, fields,     \
                        count, image, csv, fw_type, kv_fw_type, dev_unit, ffs_file,      \
                        updater)              \
  {pattern,                                                                                       \
   fw_min,                                                                                        \
   fw_max,                                                                                        \
   structure,                                                                                     \
   defaults,                                                                                      \
   k##format##PageCount,                                                                          \
   k##format##PageSize,                                                                           \
   fields,                                                                                        \
   static_cast<uint32_t>((count) * sizeof(CalibFieldDefinition)),                                 \
   static_cast<uint32_t>(sizeof(CalibFieldDefinition)),                                           \
   count,                                                                                         \
   &layout::Initialize,                                                                           \
   &format##PackPage,                                                                             \
   &format##UnpackPage,                                                                           \
   &layout::SetVal,                                                                               \
   &layout::GetCalibDataRowCount,                                                                 \
   &layout::GetCalibDataColumnCount,                                                              \
   &layout::GetCalibData,                                                                         \
   image,                                                                                         \
   csv,                                                                                           \
   updater,                                                                                       \
   AccessorsOf(#layout).get_value,                                                                \
   AccessorsOf(#layout).set_value,                                                                \
   AccessorsOf(#layout).get_type,                                                                 \
   &FieldDefinitionsCount<count>,                                                                 \
   &layout::GetSpecificFieldNames,                                                                \
   AccessorsOf(#layout).get_enum,                                                                 \
   AccessorsOf(#layout).get_enum_raw,                                                             \
   fw_type,                                                                                       \
   kv_fw_type,                                                                                    \
   dev_unit,                                                                                      \
   ffs_file},

constinit const CalibStructureDefinition CalibStructureDefinitionTable[] = {
    KV_CALIB_RECORDS(KV_CALIB_RECORD)};
#undef KV_CALIB_RECORD

static_assert(sizeof(CalibStructureDefinitionTable) / sizeof(CalibStructureDefinitionTable[0]) ==
              kCalibStructureDefinitionRecords);

static_assert(calib_gen::kCalibFieldsMainCount == 165 && calib_gen::kCalibFieldsProductionCount == 165);
static_assert(calib_gen::kCalibFieldsReducedCount == 156 && calib_gen::kCalibFieldsExtendedCount == 169);
static_assert(calib_gen::kCalibFieldsGammaS2Count == 127 && calib_gen::kCalibFieldsGammaS3Count == 127);
static_assert(calib_gen::kCalibFieldsDeltaCount == 85);
static_assert(calib_gen::kCalibFieldsEpsilonS2Count == 125 && calib_gen::kCalibFieldsEpsilonS3Count == 125);
static_assert(calib_gen::kCalibFieldsZetaR31Count == 456 && calib_gen::kCalibFieldsZetaR32Count == 462);
static_assert(kCalibStructureDefinitionRecords == 35);
static_assert(kCalibStructureUpdaters == 24);

constinit const uint32_t CalibStructureDefinitionCount = kCalibStructureDefinitionRecords;
