/*
 * Sets up the image correctors of a sensor and drives them through a table of handler functions.
 * Opening builds the correctors, feeds them the camera's calibration files, or a built-in document
 * for some sensor types, and hands them to the context's list; closing deletes them. In between, a
 * rule table routes feature writes to the correctors they affect, and a rate-limited poll passes
 * the board temperature to the black level. Switching a correction takes two steps: store its type
 * under one selector, then write the enable value under another. Selector, type and poll time live
 * in the context.
 */
#include "Layers/SCM/SCM_sensor_CMV.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SCM/SCM_corrector.h"
#include "Layers/SCM/SCM_sensor_GPIXEL.h"
#include "Layers/SCM/SCM_temperature.h"
#include "Layers/SCM/correctors/SCMC_BL_offset_ADC_gain.h"
#include "Layers/SCM/correctors/SCMC_black_level.h"
#include "Layers/SCM/correctors/SCMC_column_fpn.h"
#include "Layers/SCM/correctors/SCMC_row_fpn.h"
#include "platform/kv_log.h"

namespace {

// No source line is recorded for the lines of this file.
constexpr int kLineCmv = 0;

// Value type of the black-level corrector that takes the board temperature.
constexpr uint32_t kBlackLevelTemperatureValue = 1;

void LogIsZero(const char* what, const char* function) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: %s is zero in:../Layers/SCM/SCM_sensor_CMV %s/Line:%d\n", what,
         function, kLineCmv);
}

void LogExpectedSuccess(const char* function) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SCM/SCM_sensor_CMV %s/Line:%d\n",
         function, kLineCmv);
}

// The corrector that a correction type of selector 12 switches: 1 column FPN,
// 2 black-level offset and ADC gain, 3 row FPN; -1 for any other type.
[[nodiscard]] int32_t CorrectorOfType(uint32_t correction_type) {
  // EnableCorrector reads a negative answer as "no corrector", so a case added here must give a
  // type id of 0 or more.
  switch (correction_type) {
    case 1: return SCM_CORRECTOR_COLUMN_FPN;
    case 2: return SCM_CORRECTOR_BL_OFFSET_ADC_GAIN;
    case 3: return SCM_CORRECTOR_ROW_FPN;
    default: return -1;
  }
}

// Correctors to update after a feature write, black level (type 1) last.
struct UpdateRule {
  uint32_t address;
  // Unused places are zero-filled, so count has to match the types listed: {kRow} with count 1
  // leaves three zeros that must not be looked up as type ids.
  int32_t types[4];
  int count;
};
constexpr int32_t kBL = SCM_CORRECTOR_BLACK_LEVEL;
constexpr int32_t kBLO = SCM_CORRECTOR_BL_OFFSET_ADC_GAIN;
constexpr int32_t kCol = SCM_CORRECTOR_COLUMN_FPN;
constexpr int32_t kRow = SCM_CORRECTOR_ROW_FPN;
// The types of a rule are updated from left to right, which also decides whose failure is
// answered. The event handler stops at the first matching address, so a feature needs all its
// correctors in one row.
constexpr UpdateRule kUpdateRules[] = {
    {SCM_FID_Height, {kRow}, 1},
    {SCM_FID_OffsetY, {kRow}, 1},
    {SCM_FID_PixelFormat, {kBL}, 1},
    {SCM_FID_ExposureTime, {kBL}, 1},
    {SCM_FID_Gain, {kBL}, 1},
    {SCM_FID_BinningHorizontal, {kBLO, kCol, kRow, kBL}, 4},
    {SCM_FID_BinningVertical, {kBLO, kCol, kRow, kBL}, 4},
    {SCM_FID_DecimationHorizontal, {kBLO, kCol, kRow, kBL}, 4},
    {SCM_FID_DecimationVertical, {kBLO, kCol, kRow, kBL}, 4},
    {SCM_FID_SensorBitDepth, {kBLO, kCol, kRow, kBL}, 4},
    {SCM_FID_ReverseY, {kBLO, kCol, kRow, kBL}, 4},
    {SCM_FID_DeviceClockFrequency, {kBLO}, 1},
    {SCM_FID_SensorOutputChannelCount, {kBLO, kBL}, 2},
};

// v truncated to an integer; false when v has no such value.
[[nodiscard]] bool Truncate(float v, uint32_t* out) {
  // The range is tested before the casts because converting an out-of-range floating value to an
  // integer is undefined in C++. NaN and the infinities are refused here too.
  if (!std::isfinite(v) || v <= -2147483649.0f || v >= 4294967296.0f) return false;
  // Truncation goes toward zero: 2.9 gives 2 and -0.5 gives 0. Negative numbers pass through
  // int32_t because a direct cast to unsigned would be undefined; -1.5 becomes -1 and is stored as
  // 0xFFFFFFFF.
  double t = std::trunc(static_cast<double>(v));
  *out = t < 0 ? static_cast<uint32_t>(static_cast<int32_t>(t)) : static_cast<uint32_t>(t);
  return true;
}

// Sensor types whose black-level offset and ADC gain are calibrated.
[[nodiscard]] bool HasOffsetCorrector(uint32_t sensor_type) {
  // For a type outside this list Open creates no offset corrector and loads no calibration file
  // for the black level, and correction type 2 then finds no corrector.
  switch (sensor_type) {
    case 6: case 7: case 8: case 9: case 37: case 38: return true;
    default: return false;
  }
}

// Hands the corrector to the list; null (and the corrector destroyed) when
// the list refuses it.
template <typename T>
T* AddOwned(SCM_Context* ctx, std::unique_ptr<T> corrector, const char* function) {
  // The list gets the raw pointer while the unique_ptr still owns the object. Releasing before the
  // list has accepted it would leak a refused corrector; not releasing afterwards would delete one
  // the list still holds.
  if (SCM_AddCorrector(ctx, corrector.get()) != GC_ERR_SUCCESS) {
    LogExpectedSuccess(function);
    return nullptr;
  }
  return corrector.release();  // the list owns it now
}

// Parses the document the reader loaded into the corrector; -1009 when the
// reader holds none.
[[nodiscard]] int32_t ParseInto(ScmCorrector* corrector, const ScmCorrector& reader) {
  // The buffer stays with the reader, so one loaded file can be parsed into several correctors in
  // turn.
  if (reader.file_buffer == nullptr || reader.file_length == 0) return GC_ERR_INVALID_PARAMETER;
  return corrector->ParseConfigurationData(reader.file_buffer.get(), reader.file_length);
}

// The corrector the enable value belongs to: the correction-enable selector
// must be chosen and the stored correction type must name a corrector.
[[nodiscard]] int32_t EnableCorrector(SCM_Context* ctx, const char* function, ScmCorrector** corrector) {
  if (ctx->image_correction_selector != SCM_SELECTOR_CORRECTION_ENABLE) {
    KV_LOG(KV_DL_ERROR, "Error in %s (Invalid image_correction_selector %d)\n", function,
           static_cast<int>(ctx->image_correction_selector));
    return GC_ERR_INVALID_PARAMETER;
  }
  // The type was stored without a check against the known ones, so it is checked here, at its
  // first use.
  const int32_t type_id = CorrectorOfType(ctx->correction_type);
  if (type_id < 0) {
    KV_LOG(KV_DL_ERROR, "Error in %s (Invalid correction_type_selector %d)\n", function,
           static_cast<int>(ctx->correction_type));
    return GC_ERR_INVALID_PARAMETER;
  }
  // A known type can still lack its corrector, for example type 2 on a sensor without the offset
  // corrector. That answers GC_ERR_ERROR, not an invalid parameter.
  if (SCM_GetCorrectorByType(ctx, type_id, corrector) != GC_ERR_SUCCESS) {
    LogExpectedSuccess(function);
    return GC_ERR_ERROR;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---- shared slots ----

int32_t SCM_Common_SetImageCorrectionSelector(SCM_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Any number is stored. The CMV value handlers refuse an unknown selector later, when a
  // correction value is read or written.
  ctx->image_correction_selector = value;
  return GC_ERR_SUCCESS;
}

int32_t SCM_Common_GetImageCorrectionSelector(SCM_Context* ctx, uint32_t* value) {
  if (ctx == nullptr || value == nullptr) return GC_ERR_INVALID_PARAMETER;
  *value = ctx->image_correction_selector;
  return GC_ERR_SUCCESS;
}

int32_t SCM_Common_GetImageCorrectionSelector_Capab(SCM_Context* ctx, uint32_t* value) {
  if (ctx == nullptr || value == nullptr) return GC_ERR_INVALID_PARAMETER;
  *value = 0;
  return GC_ERR_SUCCESS;
}

int32_t SCM_Common_GetImageCorrectionValue_Min(SCM_Context* ctx, float* value) {
  if (ctx == nullptr || value == nullptr) return GC_ERR_INVALID_PARAMETER;
  *value = 0.0f;
  return GC_ERR_SUCCESS;
}

int32_t SCM_Common_GetImageCorrectionValue_Max(SCM_Context* ctx, float* value) {
  if (ctx == nullptr || value == nullptr) return GC_ERR_INVALID_PARAMETER;
  *value = -2147483648.0f;
  return GC_ERR_SUCCESS;
}

int32_t SCM_Common_NoOperation(SCM_Context*) { return GC_ERR_SUCCESS; }

int32_t SCM_Common_WriteZero(SCM_Context*, uint32_t* value) {
  // A null pointer still answers success here, unlike in the getters above.
  if (value != nullptr) *value = 0;
  return GC_ERR_SUCCESS;
}

bool SCM_PollIsDue(SCM_Context* ctx, uint32_t time_ms) {
  // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFF00 to
  // 0x00000100 it is 0x200, or 512 ms. A gap of exactly the interval is not yet due, and the first
  // poll is due at any time.
  if (ctx->poll_started && time_ms - ctx->last_poll_ms <= SCM_POLL_INTERVAL_MS) return false;
  ctx->last_poll_ms = time_ms;
  ctx->poll_started = 1;
  return true;
}

// ---- CMV set ----

void ScmSensorCMV_Fill_Handlers(SCM_Context* ctx) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "ScmSensorCMV_Fill_Handlers");
    return;
  }
  // Only the table is filled; the correctors come with Open. The reserved slots get functions that
  // do nothing or write zero, so they can be called like the others.
  SCM_Handlers& h = ctx->handlers;
  h.DeviceInitToDefaults = SCM_DeviceInitToDefaults;
  h.Open = ScmSensorCMV_Open;
  h.Close = ScmSensorCMV_Close;
  h.UpdatedParameterEvent = ScmSensorCMV_UpdatedParameterEvent;
  h.Reserved5 = SCM_Common_NoOperation;
  h.NotificationPoll = ScmSensorCMV_NotificationPoll;
  h.SetImageCorrectionSelector = SCM_Common_SetImageCorrectionSelector;
  h.GetImageCorrectionSelector = SCM_Common_GetImageCorrectionSelector;
  h.GetImageCorrectionSelector_Capab = SCM_Common_GetImageCorrectionSelector_Capab;
  h.Reserved10 = SCM_Common_NoOperation;
  h.SetImageCorrectionValue = ScmSensorCMV_SetImageCorrectionValue;
  h.GetImageCorrectionValue = ScmSensorCMV_GetImageCorrectionValue;
  h.GetImageCorrectionValue_Min = SCM_Common_GetImageCorrectionValue_Min;
  h.GetImageCorrectionValue_Max = SCM_Common_GetImageCorrectionValue_Max;
  h.Reserved15 = SCM_Common_WriteZero;
  h.Reserved16 = SCM_Common_NoOperation;
}

int32_t ScmSensorCMV_Open(SCM_Context* ctx) {
  constexpr const char* kFunction = "ScmSensorCMV_Open";
  if (ctx == nullptr) {
    LogIsZero("ctx", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Without a SAL context the type is 0, which leaves out the offset corrector but not the black
  // level, column and row correctors.
  const uint32_t sensor_type = ctx->sal != nullptr ? DAL_GetAttrSensorType(ctx->sal->DAL_context) : 0;

  auto black_level = std::make_unique<ScmCorrectorBlackLevel>();
  black_level->sal_ = ctx->sal;
  black_level->tal_ = ctx->tal;
  black_level->cal_ = ctx->cal;
  // This pointer is borrowed from the list and is null when the list refused the corrector, so
  // each use below has to allow for null.
  ScmCorrectorBlackLevel* level = AddOwned(ctx, std::move(black_level), kFunction);
  // Switching the enable flag cannot fail.
  if (level != nullptr) (void)level->SetValue(SCM_VALUE_ENABLE, 1.0);

  if (HasOffsetCorrector(sensor_type)) {
    // This reader only carries the file's text. It is not added to the list and ends with this
    // block, after the offset and black-level correctors have parsed from it.
    ScmCorrector reader;
    reader.SetName("ScmCorrectorReader");
    reader.fal_ = ctx->fal;
    // A failed load does not end Open: without text ParseInto fails, and that leads to the
    // fallback below.
    if (reader.LoadConfigurationFile(SCM_FILE_SENS_CALIB) != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_WARNING, "ScmSensorCMV_Open Warning:SensCalib  file is not available.\n");
    }
    auto offset = std::make_unique<ScmCorrectorBLOffsetADCGain>();
    offset->sal_ = ctx->sal;
    offset->tal_ = ctx->tal;
    offset->cal_ = ctx->cal;
    ScmCorrector* offset_corrector = AddOwned(ctx, std::move(offset), kFunction);
    if (offset_corrector != nullptr) {
      if (ParseInto(offset_corrector, reader) == GC_ERR_SUCCESS) {
        // Switching the enable flag cannot fail.
        (void)offset_corrector->SetValue(SCM_VALUE_ENABLE, 1.0);
      } else {
        KV_LOG(KV_DL_WARNING, "ScmSensorCMV_Open Warning:Using default correction for sensor:%d\n",
               static_cast<int>(sensor_type));
        // Type 7 takes document kA, types 8 and 9 take kB. Types 6, 37 and 38 have no built-in
        // document, so their offset corrector stays in the list but is not switched on here.
        if (sensor_type == 7 || sensor_type == 8 || sensor_type == 9) {
          uint32_t length = 0;
          const char* document = SCM_GetBuiltinDocument(
              sensor_type == 7 ? ScmBuiltinDocument::kA : ScmBuiltinDocument::kB, &length);
          // Without a document the corrector would have nothing to correct by.
          if (offset_corrector->ParseConfigurationData(document, length) == GC_ERR_SUCCESS) {
            (void)offset_corrector->SetValue(SCM_VALUE_ENABLE, 1.0);  // cannot fail
          } else {
            KV_LOG(KV_DL_WARNING, "ScmSensorCMV_Open Warning: default correction not parsed\n");
          }
        } else {
          KV_LOG(KV_DL_WARNING,
                 "ScmSensorCMV_Open Warning:Camera default correction not implemented for sensor:%d\n",
                 static_cast<int>(sensor_type));
        }
      }
    }
    // The black level parses the same text. If that fails, only its model flag is left alone; the
    // enable flag set above stays on.
    if (level != nullptr) {
      if (ParseInto(level, reader) == GC_ERR_SUCCESS) {
        // Switching the model flag cannot fail.
        (void)level->SetValue(SCM_BLACK_LEVEL_MODEL_ENABLE, 1.0);
      } else {
        KV_LOG(KV_DL_WARNING, "ScmSensorCMV_Open Warning: Error parsing  black level configuration data.\n");
      }
    }
  } else {
    KV_LOG(KV_DL_TRACE, "ScmCorrectorBLOffsetADCGain not implemented for sensor:%d\n",
           static_cast<int>(sensor_type));
  }

  ScmCorrector reader;
  reader.SetName("ScmCorrectorReader");
  reader.fal_ = ctx->fal;
  // This second file is loaded for every sensor type and serves both the column and the row
  // corrector.
  if (reader.LoadConfigurationFile(SCM_FILE_SENS_FPN_CORRECTIONS) != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_WARNING, "ScmSensorCMV_Open Warning:FPN correction file is not available.\n");
  }
  auto column = std::make_unique<ScmCorrectorColumnFpn>();
  column->sal_ = ctx->sal;
  column->fal_ = ctx->fal;
  // Both FPN correctors point to the black level that the list owns. The pointer may be null and
  // ends with Close.
  column->black_level = level;
  // Neither FPN corrector is switched on here, whether its document was parsed or not; correction
  // types 1 and 3 do that. A failed parse is logged and the corrector stays in the list.
  if (ScmCorrector* added = AddOwned(ctx, std::move(column), kFunction)) {
    if (ParseInto(added, reader) != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_WARNING, "ScmSensorCMV_Open Warning: Error parsing col fpn configuration data.\n");
    }
  }
  auto row = std::make_unique<ScmCorrectorRowFpn>();
  row->sal_ = ctx->sal;
  row->fal_ = ctx->fal;
  row->black_level = level;
  if (ScmCorrector* added = AddOwned(ctx, std::move(row), kFunction)) {
    if (ParseInto(added, reader) != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_WARNING, "ScmSensorCMV_Open Warning: Error parsing row fpn configuration data.\n");
    }
  }
  // Missing files and refused correctors are logged and do not change the answer, so only a null
  // context makes Open fail.
  return GC_ERR_SUCCESS;
}

int32_t ScmSensorCMV_Close(SCM_Context* ctx) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "ScmSensorCMV_Close");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Pointers obtained from SCM_GetCorrectorByType are no longer valid after this call.
  return SCM_DeleteAllCorrectors(ctx);
}

int32_t ScmSensorCMV_UpdatedParameterEvent(SCM_Context* ctx, uint32_t feature_address) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "ScmSensorCMV_UpdatedParameterEvent");
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "ScmSensorCMV_UpdatedParameterEvent feature addr:x%x\n", feature_address);
  // Every corrector of the rule follows the feature even after one failed;
  // the first failure is answered. A corrector this sensor has not got
  // follows nothing.
  int32_t result = GC_ERR_SUCCESS;
  for (const UpdateRule& rule : kUpdateRules) {
    if (rule.address != feature_address) continue;
    for (int i = 0; i < rule.count; ++i) {
      ScmCorrector* corrector = nullptr;
      // The lookup comes first because SCM_UpdateCorrectorByType answers GC_ERR_ERROR for a
      // missing corrector. Without it, a binning write on a sensor that has no offset corrector
      // would be reported as failed.
      if (SCM_GetCorrectorByType(ctx, rule.types[i], &corrector) != GC_ERR_SUCCESS) continue;
      const int32_t updated = SCM_UpdateCorrectorByType(ctx, rule.types[i], feature_address);
      // If kBLO fails and kBL succeeds, the answer is the code of kBLO although the black level
      // was updated.
      if (result == GC_ERR_SUCCESS) result = updated;
    }
    break;
  }
  // A feature without a rule gets here with success.
  return result;
}

int32_t ScmSensorCMV_NotificationPoll(SCM_Context* ctx, uint32_t time_ms) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "ScmSensorCMV_NotificationPoll");
    return GC_ERR_INVALID_PARAMETER;
  }
  // A due poll records its time before the temperature is read, so a failed reading is tried again
  // only after the next interval.
  if (!SCM_PollIsDue(ctx, time_ms)) return GC_ERR_SUCCESS;
  float temperature = 0;
  if (SCM_ReadSensorBoardTemperature(ctx->tal, &temperature) != GC_ERR_SUCCESS) {
    return GC_ERR_SUCCESS;  // no temperature, nothing to follow
  }
  ScmCorrector* black_level = nullptr;
  if (SCM_GetCorrectorByType(ctx, SCM_CORRECTOR_BLACK_LEVEL, &black_level) == GC_ERR_SUCCESS &&
      black_level->enabled) {
    // The black level follows the temperature: a level it could not set is answered.
    return black_level->SetValue(kBlackLevelTemperatureValue, temperature);
  }
  return GC_ERR_SUCCESS;
}

int32_t ScmSensorCMV_SetImageCorrectionValue(SCM_Context* ctx, float value) {
  constexpr const char* kFunction = "ScmSensorCMV_SetImageCorrectionValue";
  if (ctx == nullptr) {
    LogIsZero("ctx", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->image_correction_selector == SCM_SELECTOR_CORRECTION_TYPE) {
    uint32_t type = 0;
    if (!Truncate(value, &type)) {
      KV_LOG(KV_DL_ERROR, "Error in %s (Invalid correction_type_selector %f)\n", kFunction,
             static_cast<double>(value));
      return GC_ERR_INVALID_PARAMETER;
    }
    // The number is not compared with the known types: 7.0 is accepted here and refused once an
    // enable value is read or written.
    ctx->correction_type = type;
    return GC_ERR_SUCCESS;
  }
  ScmCorrector* corrector = nullptr;
  const int32_t r = EnableCorrector(ctx, kFunction, &corrector);
  // Update is called directly below and not through SCM_UpdateCorrectorByType, which skips
  // disabled correctors. This way it also runs when the value has just switched the corrector off.
  if (r != GC_ERR_SUCCESS) return r;
  (void)corrector->SetValue(SCM_VALUE_ENABLE, value);  // switching the enable flag cannot fail
  (void)corrector->Update(SCM_FID_ImageCorrectionValue);  // its result does not refuse the write
  return GC_ERR_SUCCESS;
}

int32_t ScmSensorCMV_GetImageCorrectionValue(SCM_Context* ctx, float* value) {
  constexpr const char* kFunction = "ScmSensorCMV_GetImageCorrectionValue";
  if (ctx == nullptr || value == nullptr) {
    LogIsZero(ctx == nullptr ? "ctx" : "value", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The type comes back as it was stored, after truncation: 2.7 written reads as 2.0.
  if (ctx->image_correction_selector == SCM_SELECTOR_CORRECTION_TYPE) {
    *value = static_cast<float>(ctx->correction_type);
    return GC_ERR_SUCCESS;
  }
  ScmCorrector* corrector = nullptr;
  // The same checks as for the write apply, and a refused read leaves the caller's value
  // untouched.
  const int32_t r = EnableCorrector(ctx, kFunction, &corrector);
  if (r != GC_ERR_SUCCESS) return r;
  *value = corrector->enabled ? 1.0f : 0.0f;
  return GC_ERR_SUCCESS;
}
