// The table of calibration layouts, built from the layout data
// (data_updaters/layouts) by tools/gen_calib_layouts.py.
#include <cstdint>

#include "data_updaters/CalibEndAnchoredLayout.h"
#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/calib_layouts.gen.h"
#include "data_updaters/calib_mode_defaults.gen.h"

namespace {

template <uint32_t Count>
uint32_t FieldDefinitionsCount() {
  return Count;
}

}  // namespace

// The structure updaters (UpdateData) and the value accessors
// (GetFieldValue, SetFieldValue, GetFieldType, GetEnumValue,
// GetEnumValueRaw) belong to the calibration data converter; until it
// provides them these slots stay null.
#define KV_CALIB_RECORD(layout, pattern, fw_min, fw_max, structure, defaults, fields, count,      \
                        image, csv, fw_type, kv_fw_type, dev_unit, ffs_file)                     \
  {pattern,                                                                                       \
   fw_min,                                                                                        \
   fw_max,                                                                                        \
   structure,                                                                                     \
   defaults,                                                                                      \
   kEndAnchoredPageCount,                                                                         \
   kEndAnchoredPageSize,                                                                          \
   fields,                                                                                        \
   static_cast<uint32_t>((count) * sizeof(CalibFieldDefinition)),                                 \
   static_cast<uint32_t>(sizeof(CalibFieldDefinition)),                                           \
   count,                                                                                         \
   &layout::Initialize,                                                                           \
   &EndAnchoredPackPage,                                                                          \
   &EndAnchoredUnpackPage,                                                                        \
   &layout::SetVal,                                                                               \
   &EndAnchoredSheetRowCount,                                                                     \
   &EndAnchoredSheetColumnCount,                                                                  \
   &layout::GetCalibData,                                                                         \
   image,                                                                                         \
   csv,                                                                                           \
   nullptr,                                                                                       \
   nullptr,                                                                                       \
   nullptr,                                                                                       \
   nullptr,                                                                                       \
   &FieldDefinitionsCount<count>,                                                                 \
   &EndAnchoredNoSpecificFieldNames,                                                              \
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

constinit const uint32_t CalibStructureDefinitionCount = kCalibStructureDefinitionRecords;
