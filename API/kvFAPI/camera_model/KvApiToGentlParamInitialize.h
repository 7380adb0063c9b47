// The per-model data the open-time initialisation of the parameter model
// consults: the model groups (model id to group), the line-mode models,
// the models that start auto exposure with two skipped frames, and the
// device-name patterns that give the digital-line sampling offsets. The
// shipped rows are in KvApiToGentlParamInitialize_models.def.
#pragma once

#include <cstddef>
#include <cstdint>

// What a group of camera models changes at open; a model in no group takes
// the default row.
enum KvModelGroup : int32_t {
  kKvModelGroupDefault = 0,
  kKvModelGroupRaw16,
  kKvModelGroupProcessingHeavy,
  // Cooled multi-slope cameras: the first sub-group also sets the rolling
  // shutter, the first and second read the multi-slope mode, the third has
  // only the common settings.
  kKvModelGroupCooledMultiSlope1,
  kKvModelGroupCooledMultiSlope2,
  kKvModelGroupCooledMultiSlope3,
  kKvModelGroup256MiB,
  kKvModelGroupLargeBuffer,
  kKvModelGroupPriority,
  kKvModelGroupRescan,
  kKvModelGroupLimitedExposure,
  kKvModelGroupThreeChannel,
  kKvModelGroup1GiB,
};

struct KvModelGroupRow {
  int32_t device_model_id;
  KvModelGroup group;
};

// A sampling offset of a name pattern: the input line's kvAPI id and its
// bit positions at exposure start, exposure end and readout end (-1 leaves
// the sampling point undefined).
struct KvNameOffsetRow {
  int32_t pattern_row;
  int32_t input;
  int32_t bit_positions[3];
};

// Device-name patterns, tried in order against the whole device name; the
// first match applies its offset rows (a pattern without rows sets none).
struct KvNamePatternRow {
  int32_t row;
  const char* pattern;
};

struct KvInitializeModelTables {
  const KvModelGroupRow* groups;
  size_t group_count;
  const int32_t* line_mode_models;
  size_t line_mode_count;
  const int32_t* skip_frames_models;
  size_t skip_frames_count;
  const KvNamePatternRow* name_patterns;
  size_t name_pattern_count;
  const KvNameOffsetRow* name_offsets;
  size_t name_offset_count;
};

// The shipped tables.
const KvInitializeModelTables& KvInitialize_ShippedModelTables();
// Installs the tables the initialisation uses (null restores the shipped
// ones) and answers the previous ones. The tables must outlive their use.
const KvInitializeModelTables* KvInitialize_SetModelTables(
    const KvInitializeModelTables* tables);
// The group of a model id in the installed tables (default when none).
[[nodiscard]] KvModelGroup KvInitialize_ModelGroup(int32_t device_model_id);
