// The table of calibration layouts, built from the layout data
// (data_updaters/layouts) by tools/gen_calib_layouts.py.
#include <cstdint>

#include "data_updaters/CalibEndAnchoredLayout.h"
#include "data_updaters/CalibForwardLayout.h"
#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/CalibUpdateContext.h"
#include "data_updaters/CalibZetaLayout.h"
#include "data_updaters/calib_layouts.gen.h"
#include "data_updaters/calib_mode_defaults.gen.h"

namespace {

template <uint32_t Count>
uint32_t FieldDefinitionsCount() {
  return Count;
}

}  // namespace

// The value accessors (GetFieldValue, SetFieldValue, GetFieldType,
// GetEnumValue, GetEnumValueRaw) belong to the calibration data converter;
// until it provides them these slots stay null. The structure updater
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
   nullptr,                                                                                       \
   nullptr,                                                                                       \
   nullptr,                                                                                       \
   &FieldDefinitionsCount<count>,                                                                 \
   &layout::GetSpecificFieldNames,                                                                \
   nullptr,                                                                                       \
   nullptr,                                                                                       \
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
