// The legacy core's bridge to the sensor layer (see the header).
#include "legacy/ztSalBridge.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "Layers/SCM/A/SCM_correctorA.h"
#include "kvApi/kvApiEntry.h"
#include "legacy/tgAccess.h"
#include "legacy/zeFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztBlackLevelCalculators.h"
#include "legacy/ztSettings.h"
#include "legacy/ztTransportHooks.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "platform/discard.h"

namespace {

std::atomic<ZtSalContextCallFn> g_context_call{nullptr};

constexpr uint32_t kFamilyZe = 6;
constexpr uint32_t kFamilyZk = 5;

SAL_w5API_Sensor* SensorOf(ZTDEVICEHANDLE* handle) { return &handle->sensor; }
SAL_w5API_Handlers* HandlersOf(_CAMERA* camera) { return &camera->sal_handlers; }
[[nodiscard]] bool StopsSensor(uint32_t sal_type) { return sal_type == 2 || sal_type == 4; }
[[nodiscard]] bool Usable(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  return handle != nullptr && handle != kZtInvalidHandle && camera != nullptr;
}
[[nodiscard]] uint32_t RingIndex(_CAMERA* camera) {
  return static_cast<uint32_t>(*ztctx::SettingsRingIndex(camera)) & 0xFF;
}
[[nodiscard]] uint32_t Factor(const uint8_t* row, size_t bin, size_t skip) {
  return std::max(ztRowWord(row, bin), ztRowWord(row, skip));
}
[[nodiscard]] uint32_t DivideBy(uint32_t value, uint32_t factor) { return factor == 0 ? 0 : value / factor; }

// The context call writes the settings' context words and advances the
// ring; a context word the camera refused is answered.
[[nodiscard]] int32_t ContextCall(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  const ZtSalContextCallFn call = g_context_call.load();
  if (call == nullptr) return 0;
  return ParseSALErrorToAPIError(call(handle, camera, ztctx::CurrentSettingsRecord(camera)));
}

// The sensor layer's data rate: the bandwidth limit in bytes per second.
[[nodiscard]] uint32_t DataRate(_CAMERA* camera) { return (*ztctx::BandwidthMbps(camera) * 125000u) & ~7u; }

// Entry 26 into the limit fields; entry 10 when they changed.
[[nodiscard]] int32_t ReadLimits(SAL_w5API_Sensor* sensor, _CAMERA* camera) {
  SAL_w5API_Handlers* h = HandlersOf(camera);
  DeviceSalState* state = ztSalStateOf(camera);
  int32_t answer = 0;
  if (h->GetFrameRateLimits == nullptr) return 0;
  float minimum = 0;
  float maximum = 0;
  answer |= ParseSALErrorToAPIError(h->GetFrameRateLimits(sensor, &minimum, &maximum));
  const bool differ = minimum != state->limit_minimum || maximum != state->limit_maximum;
  state->limit_minimum = minimum;
  state->limit_maximum = maximum;
  if (differ && h->ApplyTriggerMode != nullptr) {
    answer |= ParseSALErrorToAPIError(h->ApplyTriggerMode(sensor));
  }
  return answer;
}

// The exposure the sensor layer set, into a record; it is also the
// camera's current exposure from now on (what ztGetExposure answers), so
// that the exposure a caller reads back is the one the frames of this
// record are taken with.
void TakeAppliedExposure(_CAMERA* camera, TGModeDescriptor* record) {
  const uint32_t applied = *ztctx::ExposureAppliedUs(camera);
  record->exposure_us = applied;
  record->exposure_seconds = applied / 1000000.0;
  ztSettingsStateOf(camera)->exposure = applied;
}

// A notice: a corrector that does not follow the parameter answers
// KV_NOT_IMPLEMENTED, and the change itself has been made either way.
void TellCorrectors(_CAMERA* camera, const char* name) {
  for (void* corrector : camera->correctors) {
    if (corrector != nullptr) (void)static_cast<ScmCorrectorA*>(corrector)->Update(name);
  }
}

enum class Change { kExposure, kOffsetX, kOffsetY, kWidth, kHeight, kGain };

// One single change in the order of the bridge (see the header).
[[nodiscard]] int32_t SingleChange(ZTDEVICEHANDLE* handle, _CAMERA* camera, Change change, uint32_t value,
                     double gain_db) {
  if (!Usable(handle, camera)) return KV_INVALID_HANDLE;
  // A window of no columns or no lines is refused before anything is
  // stored: the sensors would be given an end before the start, and the
  // records a current mode without an image.
  switch (change) {
    case Change::kOffsetX:
      if (value % 4 != 0) return KV_INVALID_ARG;
      break;
    case Change::kWidth:
      if (value == 0 || value % 4 != 0) return KV_INVALID_ARG;
      break;
    case Change::kOffsetY:
      if (value % 2 != 0) return KV_INVALID_ARG;
      break;
    case Change::kHeight:
      if (value == 0 || value % 2 != 0) return KV_INVALID_ARG;
      break;
    default:
      break;
  }
  SAL_w5API_Sensor* sensor = SensorOf(handle);
  SAL_w5API_Handlers* h = HandlersOf(camera);
  DeviceSalState* state = ztSalStateOf(camera);
  const bool ze = camera->model_family == kFamilyZe;
  const bool stops_sensor = StopsSensor(sensor->sal_type);
  const bool around = state->change_in_progress == 0;

  if (around) {
    if (stops_sensor && h->StopSensor != nullptr) {
      const int32_t stopped = h->StopSensor(sensor, 0);
      if (stopped != 0) return ParseSALErrorToAPIError(stopped);
    }
    if (!ze && h->StopStream != nullptr) {
      const int32_t paused = h->StopStream(sensor);
      if (paused != 0) {
        // The sensor stopped above runs again for the stream it serves.
        if (stops_sensor && *ztctx::StreamingActive(camera) != 0 && h->StartSensor != nullptr) {
          h->StartSensor(sensor);
        }
        return ParseSALErrorToAPIError(paused);
      }
    }
  }

  SAL_SettingsRecord* settings = ztctx::CurrentSettingsRecord(camera);
  TGModeDescriptor* record = &state->current;
  // The settings API's current mode keeps its mode and takes the one value.
  ZtSettingsState* current = ztSettingsStateOf(camera);
  const uint32_t ring = RingIndex(camera);
  int32_t answer = 0;
  // The handlers take the value from the records, so it is stored before
  // them; a value the sensor refused is taken back out, so the records and
  // the settings report what the camera runs.
  const SAL_SettingsRecord settings_before = *settings;
  const TGModeDescriptor record_before = *record;
  const ZtSettingsState current_before = *current;
  auto set = [&](auto entry, auto... args) {
    if (entry == nullptr) {
      answer |= 1;
      return;
    }
    // Family 6: the CCD handlers take the changed value from the family's
    // settings records, made from the mode records now.
    if (ze) zePrepareSettingsRecords(camera, *record, state->previous);
    answer |= ParseSALErrorToAPIError(entry(sensor, args...));
  };
  switch (change) {
    case Change::kExposure:
      settings->exposure_us = value;
      record->exposure_us = value;
      current->exposure = value;
      record->exposure_seconds = value / 1000000.0;
      set(h->SetExposure, value);
      break;
    case Change::kGain:
      settings->gain_db = gain_db;
      record->gain_db = gain_db;
      set(h->SetGain, static_cast<float>(std::pow(10.0, gain_db / 20.0)));
      break;
    case Change::kOffsetX:
      settings->offset_x = value;
      record->offset_x = value;
      current->offset_x = value;
      set(h->SetOffsetX, value, ring);
      break;
    case Change::kOffsetY:
      settings->offset_y = value;
      record->offset_y = value;
      current->offset_y = value;
      set(h->SetOffsetY, value, ring);
      break;
    case Change::kWidth:
      settings->width = value;
      record->width = value;
      current->width = value;
      set(h->SetWidth, value);
      break;
    case Change::kHeight:
      settings->height = value;
      record->height = value;
      current->height = value;
      set(h->SetHeight, value, ring);
      if (*ztctx::MultiRoiActive(camera) != 0 && h->SetMultiROI != nullptr) {
        answer |= ParseSALErrorToAPIError(h->SetMultiROI(sensor));
      }
      break;
  }
  if (answer != 0) {
    *settings = settings_before;
    *record = record_before;
    *current = current_before;
  }
  // After the records: the camera took the value even where its context
  // words were refused.
  answer |= ContextCall(handle, camera);

  if (change == Change::kExposure) {
    if (h->ApplyCalibration != nullptr) {
      answer |= ParseSALErrorToAPIError(h->ApplyCalibration(sensor));
    }
    // Family 6 advances the ring through the context call above.
    if (!ze) {
      TakeAppliedExposure(camera, record);
      settings->exposure_us = record->exposure_us;
      DeviceSal_ComputeModeGeometry(camera, record->offset_x, record->offset_y, record->width,
                                    record->height, record);
    }
  }
  answer |= ReadLimits(sensor, camera);

  if (around) {
    if (!ze && h->StartStream != nullptr) {
      answer |= ParseSALErrorToAPIError(h->StartStream(sensor));
    }
    if (stops_sensor && *ztctx::StreamingActive(camera) != 0 && h->StartSensor != nullptr) {
      answer |= ParseSALErrorToAPIError(h->StartSensor(sensor));
    }
  }
  return answer;
}

// The regions are sound: each active one starts at or after the end of the
// one before, has an even height and ends within the mode's height, and
// together they fit the mode.
[[nodiscard]] bool RegionsAreSound(const DeviceSalState* state, uint32_t sensor_height) {
  uint64_t end = 0;
  uint64_t sum = 0;
  for (const DeviceSalRegion& region : state->regions) {
    if (region.height == 0) continue;
    if (region.offset_y < end || region.height % 2 != 0) return false;
    end = uint64_t{region.offset_y} + region.height;
    if (end > sensor_height) return false;
    sum += region.height;
  }
  return sum <= sensor_height;
}

// The active regions into the sensor windows of the context; 11 when none.
[[nodiscard]] int32_t ComposeRegions(_CAMERA* camera, const DeviceSalState* state, uint32_t h_factor,
                       uint32_t v_factor) {
  SAL_RoiWindow* windows = ztctx::RoiSensorWindows(camera);
  uint32_t active = 0;
  for (uint32_t i = 0; i < kDeviceSalRegionCount; ++i) {
    const DeviceSalRegion& region = state->regions[i];
    windows[i].enabled = region.active;
    windows[i].geometry[0] = region.offset_x * h_factor;
    windows[i].geometry[1] = region.width * h_factor;
    windows[i].geometry[2] = region.offset_y * v_factor;
    windows[i].geometry[3] = region.height * v_factor;
    if (region.active != 0) ++active;
  }
  return active == 0 ? KV_INVALID_ARG : KV_OK;
}

// The mosaic code after the flips: 1 RGGB, 4 BGGR, 5 GRBG, 6 GBRG.
[[nodiscard]] uint32_t FlippedMosaic(uint32_t code, bool horizontal, bool vertical) {
  struct Map {
    uint32_t from, h, v, both;
  };
  static constexpr Map kMaps[] = {{1, 5, 6, 4}, {4, 6, 5, 1}, {5, 1, 4, 6}, {6, 4, 1, 5}};
  if (!horizontal && !vertical) return code;
  for (const Map& m : kMaps) {
    if (m.from != code) continue;
    return horizontal && vertical ? m.both : horizontal ? m.h : m.v;
  }
  return code;
}

}  // namespace

// ---- rows, records, state -------------------------------------------------------

uint8_t* ztModeRowOf(_CAMERA* camera, uint32_t mode) {
  return reinterpret_cast<uint8_t*>(comModeRecordOf(camera, mode));
}
uint32_t ztRowWord(const uint8_t* row, size_t place) {
  uint32_t value;
  std::memcpy(&value, row + place, sizeof value);
  return value;
}
void ztSetRowWord(uint8_t* row, size_t place, uint32_t value) {
  std::memcpy(row + place, &value, sizeof value);
}
double ztRowReal(const uint8_t* row, size_t place) {
  double value;
  std::memcpy(&value, row + place, sizeof value);
  return value;
}
void ztSetRowReal(uint8_t* row, size_t place, double value) {
  std::memcpy(row + place, &value, sizeof value);
}

void ztSalSettingsOf(const TGModeDescriptor& record, SAL_SettingsRecord* settings) {
  const uint8_t* row = tgRowBytes(&record);
  *settings = SAL_SettingsRecord{};
  settings->context_id = record.ring_slot;
  settings->mode_flags = ztRowWord(row, ztrow::dwRDO) & kZtRdoEightBit;
  settings->output_bit_depth = record.effective_bits;
  settings->offset_x = record.offset_x;
  settings->width = record.width;
  settings->offset_y = record.offset_y;
  settings->height = record.height;
  settings->Htotal = ztRowWord(row, ztrow::Htotal);
  settings->total_lines = record.frame_lines;
  settings->h_unit = record.h_unit;
  settings->v_unit = record.v_unit;
  settings->exposure_us = record.exposure_us;
  settings->gain_db = record.gain_db;
}

DeviceSalState* ztSalStateOf(_CAMERA* camera) {
  return camera == nullptr ? nullptr
                           : reinterpret_cast<DeviceSalState*>(
                                 reinterpret_cast<uint8_t*>(camera) + kDeviceSalStateOffset);
}

ZtSalContextCallFn ztSetSalContextCall(ZtSalContextCallFn call) {
  return g_context_call.exchange(call);
}

extern "C" {

// ---- set-up ---------------------------------------------------------------------

int32_t SAL_w5API_InitFtbl(ZTDEVICEHANDLE* handle, uint32_t sal_type) {
  if (handle == nullptr || handle == kZtInvalidHandle) return KV_INVALID_HANDLE;
  ZTUSBDEVICE* record = handle->device;
  if (record != nullptr && record != kZtOpenFailed) {
    void** table = record->device_functions;
    table[kDeviceSalStartVideoStream] = reinterpret_cast<void*>(&DeviceSal_StartVideoStream);
    table[kDeviceSalStopVideoStream] = reinterpret_cast<void*>(&DeviceSal_StopVideoStream);
    table[kDeviceSalSetMode] = reinterpret_cast<void*>(&DeviceSal_SetMode);
    table[kDeviceSalEnableSensor] = reinterpret_cast<void*>(&DeviceSal_EnableSensor);
    table[kDeviceSalDisableSensor] = reinterpret_cast<void*>(&DeviceSal_DisableSensor);
    table[kDeviceSalDisableDevice] = reinterpret_cast<void*>(&DeviceSal_DisableDevice);
    table[kDeviceSalFrameBlackLevel] = reinterpret_cast<void*>(&DeviceSal_FrameBlackLevel);
    table[kDeviceSalUnsupported] = reinterpret_cast<void*>(&DeviceSal_Unsupported);
    table[kDeviceSalApplyMode] = reinterpret_cast<void*>(&DeviceSal_ApplyMode);
    table[kDeviceSalSetExposure] = reinterpret_cast<void*>(&DeviceSal_SetExposure);
    table[kDeviceSalSetOffsetX] = reinterpret_cast<void*>(&DeviceSal_SetOffsetX);
    table[kDeviceSalSetOffsetY] = reinterpret_cast<void*>(&DeviceSal_SetOffsetY);
    table[kDeviceSalSetWidth] = reinterpret_cast<void*>(&DeviceSal_SetWidth);
    table[kDeviceSalSetHeight] = reinterpret_cast<void*>(&DeviceSal_SetHeight);
    table[kDeviceSalSetGain] = reinterpret_cast<void*>(&DeviceSal_SetGain);
    table[kDeviceSalSelectRegion] = reinterpret_cast<void*>(&DeviceSal_SelectRegion);
    table[kDeviceSalSetRegionValue] = reinterpret_cast<void*>(&DeviceSal_SetRegionValue);
    table[kDeviceSalGetRegionCount] = reinterpret_cast<void*>(&DeviceSal_GetRegionCount);
    // The type's frame black level and sensor-ready answer (places 6 and 7).
    ztInstallBlackLevelCalculators(record, sal_type);
  }
  // The TG access table of the context, before the sensor layer's part runs:
  // the sensor object reaches the TG through it (its busy test reads the TG
  // status through slot 3). Only the owner stores it, since its pointers are
  // valid only in the process that stored them.
  if (handle->camera != nullptr && ztIsContextOwner(handle)) tgStoreFtbl(handle->camera);
  // The handler table: the sensor layer's part (common handlers, then the
  // type's own, or the unknown-type message) and the SAL flag. Without a
  // sensor layer in the process there is no table, and the flag stays off so
  // that the families keep their own camera functions.
  const ZtSalInitFtblFn init = ztSalInitFtbl();
  if (init != nullptr) {
    if (init(handle, sal_type) == KV_OK && handle->camera != nullptr) {
      handle->camera->sal_initialised = 1;
    }
  }
  handle->sensor.handle = handle;
  handle->sensor.camera = handle->camera;
  handle->sensor.sal_type = sal_type;
  return KV_OK;
}

int32_t ParseSALErrorToAPIError(int32_t result) {
  switch (result) {
    case SAL_RET_OK:
      return KV_OK;
    case SAL_RET_INVALID_ARG:
      return 11;
    case SAL_RET_INVALID_SENSOR:
      KV_LOG(KV_DL_FATAL, "Error: ParseSALErrorToAPIError SAL_RET_INVALID_SENSOR\n");
      return 21;
    case SAL_RET_WRITE_ERROR:
      return 3;
    case SAL_RET_IO_ERROR:
      return 40;
    case SAL_RET_NOT_SUPPORTED:
      return 26;
    case SAL_RET_NOT_READY:
      return 49;
    default:
      return 1000;
  }
}

// ---- stream control, enable and disable -------------------------------------------

int32_t DeviceSal_StartVideoStream(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (!Usable(handle, camera)) return KV_INVALID_HANDLE;
  SAL_w5API_Handlers* h = HandlersOf(camera);
  SAL_w5API_Sensor* sensor = SensorOf(handle);
  if (h->StartStream == nullptr) return 1;
  KV_LOG(KV_DL_FATAL, "StartVideoStream\n");
  int32_t answer = 0;
  if (h->ApplyTriggerMode != nullptr) answer |= ParseSALErrorToAPIError(h->ApplyTriggerMode(sensor));
  answer |= ParseSALErrorToAPIError(h->StartStream(sensor));
  if (h->StartSensor != nullptr) answer |= ParseSALErrorToAPIError(h->StartSensor(sensor));
  return answer;
}

int32_t DeviceSal_StopVideoStream(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr || handle == kZtInvalidHandle || handle->camera == nullptr) {
    return KV_INVALID_HANDLE;
  }
  SAL_w5API_Handlers* h = HandlersOf(handle->camera);
  SAL_w5API_Sensor* sensor = SensorOf(handle);
  if (h->StopStream == nullptr || h->StopSensor == nullptr) return 1;
  h->StopSensor(sensor, 0);
  h->StopStream(sensor);
  return 0;
}

int32_t DeviceSal_EnableSensor(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (!Usable(handle, camera)) return KV_INVALID_HANDLE;
  KV_LOG(KV_DL_FATAL, "Enable sensor\n");
  SAL_w5API_Handlers* h = HandlersOf(camera);
  if (h->EnableSensor == nullptr) return 1;
  return h->EnableSensor(SensorOf(handle)) != 0 ? 49 : 0;
}

int32_t DeviceSal_DisableSensor(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  KV_LOG(KV_DL_FATAL, "DisableSensor\n");
  if (!Usable(handle, camera)) return 1;
  SAL_w5API_Handlers* h = HandlersOf(camera);
  if (h->DisableSensor != nullptr) h->DisableSensor(SensorOf(handle));
  return 1;
}

int32_t DeviceSal_DisableDevice(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  KV_LOG(KV_DL_FATAL, "DisableDevice\n");
  if (!Usable(handle, camera)) return 1;
  SAL_w5API_Handlers* h = HandlersOf(camera);
  if (h->DisableDevice != nullptr) h->DisableDevice(SensorOf(handle));
  return 1;
}

int32_t DeviceSal_FrameBlackLevel(ZTDEVICEHANDLE*, _CAMERA*, ZtFrameRecord* frame) {
  if (frame != nullptr) frame->black_level = 0;
  return KV_OK;
}

int32_t DeviceSal_Unsupported(ZTDEVICEHANDLE*, _CAMERA*) { return KV_NOT_IMPLEMENTED; }

// ---- a whole mode -------------------------------------------------------------------

int32_t DeviceSal_SetMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, TGModeDescriptor* record) {
  if (!Usable(handle, camera)) return KV_INVALID_HANDLE;
  if (record == nullptr) return KV_INVALID_ARG;
  SAL_w5API_Sensor* sensor = SensorOf(handle);
  SAL_w5API_Handlers* h = HandlersOf(camera);
  DeviceSalState* state = ztSalStateOf(camera);
  ztSalSettingsOf(*record, ztctx::CurrentSettingsRecord(camera));
  int32_t answer = 0;
  auto call = [&](auto entry, auto... args) {
    if (entry != nullptr) answer |= ParseSALErrorToAPIError(entry(sensor, args...));
  };

  if (camera->model_family == kFamilyZe) {
    // The CCD handlers read the record (and the previous one) as the
    // family's settings records.
    zePrepareSettingsRecords(camera, *record, state->previous);
    call(h->ApplyMode);
    TakeAppliedExposure(camera, record);
    answer |= DeviceSal_UpdateGpio(handle, camera, 0);
    answer |= DeviceSal_UpdateGpio(handle, camera, 1);
    answer |= ContextCall(handle, camera);
    answer |= ReadLimits(sensor, camera);
    return answer;
  }

  const uint32_t ring = RingIndex(camera);
  call(h->StopSensor, 0);
  call(h->StopStream);
  if (*ztctx::MultiRoiActive(camera) != 0) {
    call(h->SetMultiROI);
  } else {
    call(h->SetOffsetX, record->offset_x, ring);
    call(h->SetOffsetY, record->offset_y, ring);
    call(h->SetWidth, record->width);
    call(h->SetHeight, record->height, ring);
  }
  const uint8_t format[4] = {static_cast<uint8_t>(record->row.dwBinX),
                             static_cast<uint8_t>(record->row.dwBinY),
                             static_cast<uint8_t>(record->row.dwSkpX),
                             static_cast<uint8_t>(record->row.dwSkpY)};
  call(h->SetBinning, static_cast<const uint8_t*>(format));
  call(h->SetDataRate, int32_t{1}, DataRate(camera));
  call(h->ApplyMirror);
  if (h->SetExposure != nullptr) {
    const int32_t exposed = h->SetExposure(sensor, record->exposure_us);
    answer |= ParseSALErrorToAPIError(exposed);
    if (exposed == 0) TakeAppliedExposure(camera, record);
  }
  call(h->SetGain, static_cast<float>(std::pow(10.0, record->gain_db / 20.0)));
  call(h->ApplyCalibration);
  answer |= DeviceSal_UpdateGpio(handle, camera, 0);
  answer |= ContextCall(handle, camera);
  if (state->horizontal_change != 0) {
    TellCorrectors(camera, "width");
    state->horizontal_change = 0;
  }
  if (state->vertical_change != 0) {
    TellCorrectors(camera, "height");
    state->vertical_change = 0;
  }
  answer |= ReadLimits(sensor, camera);
  call(h->StartStream);
  if (*ztctx::StreamingActive(camera) != 0) call(h->StartSensor);
  KV_LOG(KV_DL_TRACE, "SetMode2Device_end\n");
  return answer;
}

void DeviceSal_ComputeModeGeometry(_CAMERA* camera, uint32_t offset_x, uint32_t offset_y,
                                   uint32_t width, uint32_t height, TGModeDescriptor* record) {
  DeviceSalState* state = ztSalStateOf(camera);
  state->last_region[0] = offset_x;
  state->last_region[1] = offset_y;
  state->last_region[2] = width;
  state->last_region[3] = height;
  record->offset_x = offset_x;
  record->width = width;
  record->offset_y = offset_y;
  record->height = height;

  uint8_t* row = tgRowBytes(record);
  const uint32_t H = Factor(row, ztrow::dwBinX, ztrow::dwSkpX);
  const uint32_t V = Factor(row, ztrow::dwBinY, ztrow::dwSkpY);
  const bool ze = camera->model_family == kFamilyZe;
  auto w = [&](size_t place) { return ztRowWord(row, place); };
  uint32_t* window = record->sensor_window;

  if ((w(ztrow::dwRDO) & kZtRdoSensorWindow) != 0) {
    record->frame_lines = record->lines_per_field = height;
    ztSetRowWord(row, ztrow::HtotalNext, w(ztrow::dwCy));
    window[0] = offset_x * H;
    window[1] = width * H;
    window[2] = offset_y * V;
    window[3] = height * V;
    if (ze) {
      record->first_column = window[0];
      record->columns = window[1];
      record->first_row = window[2];
      record->rows = window[3];
    } else {
      record->first_column = DivideBy(window[0], H);
      record->columns = DivideBy(window[1], H);
      record->first_row = DivideBy(window[2], V);
      record->rows = DivideBy(window[3], V);
    }
  } else if (ze) {
    const uint32_t cy = w(ztrow::dwCy);
    const uint32_t vertical = w(ztrow::VblackT) + w(ztrow::VgarbT) + w(ztrow::VgapT) +
                              w(ztrow::VgapB) + w(ztrow::VgarbB) + w(ztrow::VblackB);
    uint32_t g;
    uint32_t T;
    if ((w(ztrow::CH_REV) & 0x80) != 0 && height < cy) {
      const uint32_t kept = std::min(std::max(w(ztrow::minCy), height), cy);
      const int64_t room = int64_t{cy} - offset_y - kept;
      g = static_cast<uint32_t>(std::max<int64_t>(0, std::min<int64_t>(offset_y, room)));
      record->skipped_rows = offset_y - g;
      T = vertical + cy - 2 * g;
    } else {
      g = offset_y;
      record->skipped_rows = 0;
      T = height + vertical;
    }
    const uint32_t W = w(ztrow::HblackL) + w(ztrow::HgarbL) + w(ztrow::HgapL) + w(ztrow::dwCx) +
                       w(ztrow::HblackR) + w(ztrow::HgapR) + w(ztrow::HgarbR);
    record->frame_lines = record->lines_per_field = T;
    window[0] = 0;
    window[1] = W;
    window[2] = g;
    window[3] = T;
    record->first_column = 0;
    record->columns = W;
    record->first_row = g;
    record->rows = T;
  } else {
    record->frame_lines = record->lines_per_field =
        height + std::max(state->min_gap, w(ztrow::VgapB)) + w(ztrow::Vorigin) +
        w(ztrow::VblackB);
    window[0] = offset_x * H;
    window[1] = (w(ztrow::HblackL) + w(ztrow::HgapL) + width + w(ztrow::HgapR) +
                 w(ztrow::HblackR)) * H;
    window[2] = offset_y * V;
    window[3] = (w(ztrow::VblackT) + w(ztrow::VgapT) + w(ztrow::VblackB) + w(ztrow::VgapB) +
                 height) * V;
    record->first_column = DivideBy(window[0], H);
    record->columns = DivideBy(window[1], H);
    record->first_row = DivideBy(window[2], V);
    record->rows = DivideBy(window[3], V);
  }
  record->h_unit = H;
  record->v_unit = V;
}

int32_t DeviceSal_ApplyMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure_us,
                            uint32_t mode, uint32_t offset_x, uint32_t offset_y, uint32_t width,
                            uint32_t height) {
  if (!Usable(handle, camera)) return KV_INVALID_HANDLE;
  DeviceSalState* state = ztSalStateOf(camera);
  const bool ze = camera->model_family == kFamilyZe;
  const uint32_t modes = *ztctx::mode_count(camera);
  // 1. The mode index against the table (both sets must lie inside the 64
  // rows) and the window's alignment.
  const uint32_t limit = state->second_mode_set != 0 ? 2 * modes : modes;
  if (mode >= limit || mode >= kZtModeTableRows) return KV_INVALID_ARG;
  if ((offset_x | offset_y | width | height) & 1) return KV_INVALID_ARG;
  if (width % (ze ? 2 : 4) != 0) return KV_INVALID_ARG;
  // 2. The second set's row.
  uint32_t used = mode;
  if ((ztRowWord(ztModeRowOf(camera, mode), ztrow::dwRDO) & kZtRdoSecondSet) != 0 &&
      state->second_mode_set != 0) {
    used = mode + modes;
    if (used >= kZtModeTableRows) return KV_INVALID_ARG;
  }
  uint8_t* row = ztModeRowOf(camera, used);
  const uint32_t cx = ztRowWord(row, ztrow::dwCx);
  const uint32_t cy = ztRowWord(row, ztrow::dwCy);
  const uint32_t rdo = ztRowWord(row, ztrow::dwRDO);
  // 3. The window inside the row.
  if (width > cx || height > cy || uint64_t{offset_x} + width > cx ||
      uint64_t{offset_y} + height > cy) {
    return KV_INVALID_ARG;
  }
  // 5 (checked first so a refused clock leaves the context as it was). The
  // clock table of family 6 is the timing profile's high-speed timing
  // blocks: the block that runs at a quarter of the pixel clock is the one
  // every row's "HSSEL" must name.
  uint32_t clock_index = state->gain_clock_index;
  if (ze) {
    const int32_t block = zeTimingBlockOfClock(camera, camera->ze_pixel_clock_hz);
    if (block < 0) return KV_INVALID_ARG;
    clock_index = static_cast<uint32_t>(block);
  }
  // 4. The next record starts as a copy of the one before it.
  state->current_mode = mode;
  const uint32_t ring = RingIndex(camera);
  TGModeDescriptor* record = tgRingDescriptor(camera, ring);
  std::memcpy(record, tgRingDescriptor(camera, (ring + 255) & 0xFF), sizeof *record);
  // 5. Bit depth; family 6: re-initialisation and the clock.
  const uint32_t output_bits = *ztctx::output_bit_depth(camera);
  record->effective_bits = (rdo & kZtRdoEightBit) != 0 ? 8 : std::min(output_bits, ze ? 14u : 12u);
  if (ze) {
    state->reinitialise_request = 1;
    const uint32_t clock = camera->ze_pixel_clock_hz;
    const bool doubled = camera->ze_max_pixel_clock_hz == 2 * clock;
    state->gain_clock_index = clock_index;
    *ztctx::gain_index(camera) = clock_index;  // the family's current timing block
    for (uint32_t i = 0; i < kZtModeTableRows; ++i) {
      uint8_t* r = ztModeRowOf(camera, i);
      ztSetRowWord(r, ztrow::HSSEL, clock_index);
      ztSetRowReal(r, ztrow::TG_Freq, doubled ? clock / 2.0 : clock / 4.0);
      ztSetRowReal(r, ztrow::TG_FreqNext, clock / 4.0);
    }
  }
  // 6. The row, its mosaic corrected for the flips.
  std::memcpy(tgRowBytes(record), row, kZtModeRowSize);
  const bool hflip = *ztctx::HorizontalFlip(camera) != 0;
  const bool vflip = *ztctx::VerticalFlip(camera) != 0;
  ztSetRowWord(tgRowBytes(record), ztrow::ztMosaic,
               FlippedMosaic(ztRowWord(row, ztrow::ztMosaic), hflip, vflip));
  record->horizontal_flip = hflip;
  record->vertical_flip = vflip;
  // 7. Full size for 0.
  if (width == 0) width = cx;
  if (height == 0) height = cy;
  *ztctx::TransportBitsPerPixel(camera) = (rdo & kZtRdoEightBit) != 0 ? 8 : 16;
  // The mode the camera runs from now on, as the settings API reports it
  // and re-applies it (a trigger change, a gain without its own operation;
  // family 6 has no single setters, so its exposure or window change sets
  // this mode again with the one value replaced).
  ztRecordCurrentMode(camera, mode, exposure_us, offset_x, offset_y, width, height);
  // 8. Exposure, gain and the per-index values.
  const uint32_t i = std::min(state->gain_clock_index, 3u);
  record->mode_index = used;
  record->exposure_us = exposure_us;
  record->exposure_seconds = exposure_us / 1000000.0;
  record->gain_db = ztRowReal(row, ztrow::Gain + 8 * i) + *ztctx::api_gain(camera);
  record->vsub = ztRowReal(row, ztrow::Vsub + 8 * i);
  record->clamp = ztRowReal(row, ztrow::Clamp + 8 * i);
  record->multiplier = ztRowWord(row, ztrow::MULT + 4 * i);
  record->trigger_mode = static_cast<uint32_t>(*ztctx::TriggerMode(camera));
  record->trigger_negative = static_cast<uint32_t>(*ztctx::TriggerNegative(camera));
  // 9. What changed against region 0.
  const DeviceSalRegion& first = state->regions[0];
  if (offset_x != first.offset_x || width != first.width) state->horizontal_change = 1;
  if (offset_y != first.offset_y || height != first.height) state->vertical_change = 1;
  // 10. Geometry.
  if (camera->model_family == kFamilyZk && *ztctx::MultiRoiActive(camera) != 0) {
    const int32_t composed =
        ComposeRegions(camera, state, Factor(row, ztrow::dwBinX, ztrow::dwSkpX),
                       Factor(row, ztrow::dwBinY, ztrow::dwSkpY));
    if (composed != KV_OK) return composed;
    const uint32_t* last = state->last_region;
    DeviceSal_ComputeModeGeometry(camera, last[0], last[1], last[2], last[3], record);
  } else {
    if (camera->model_family == kFamilyZk) {
      state->regions[0] = DeviceSalRegion{offset_y, height, offset_x, width, 1};
      for (uint32_t r = 1; r < kDeviceSalRegionCount; ++r) {
        state->regions[r].width = width;
        state->regions[r].offset_x = offset_x;
      }
    }
    DeviceSal_ComputeModeGeometry(camera, offset_x, offset_y, width, height, record);
  }
  // 11. Requested bits, sequence, origins, the mode event.
  record->requested_bits = (rdo & kZtRdoEightBit) != 0 ? 8 : output_bits;
  record->sequence = state->mode_counter++;
  *ztctx::horigin(camera) = static_cast<int32_t>(ztRowWord(row, ztrow::Horigin));
  *ztctx::vorigin(camera) = static_cast<int32_t>(ztRowWord(row, ztrow::Vorigin));
  if (camera->event_63896 != nullptr) (void)ResetEvent(camera->event_63896);  // resetting a live event cannot fail
  // 12. Finish and keep.
  record->ring_slot = static_cast<uint8_t>(ring);
  record->reinitialise = state->reinitialise_request;
  state->reinitialise_request = 0;
  state->current = *record;
  state->previous =
      record->reinitialise != 0 ? *record : *tgRingDescriptor(camera, (ring + 255) & 0xFF);
  // 13.
  return DeviceSal_SetMode(handle, camera, record);
}

// ---- single changes ---------------------------------------------------------------

int32_t DeviceSal_SetExposure(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure_us) {
  return SingleChange(handle, camera, Change::kExposure, exposure_us, 0);
}
int32_t DeviceSal_SetOffsetX(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value) {
  return SingleChange(handle, camera, Change::kOffsetX, value, 0);
}
int32_t DeviceSal_SetOffsetY(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value) {
  return SingleChange(handle, camera, Change::kOffsetY, value, 0);
}
int32_t DeviceSal_SetWidth(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value) {
  return SingleChange(handle, camera, Change::kWidth, value, 0);
}
int32_t DeviceSal_SetHeight(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value) {
  return SingleChange(handle, camera, Change::kHeight, value, 0);
}
int32_t DeviceSal_SetGain(ZTDEVICEHANDLE* handle, _CAMERA* camera, double gain_db) {
  return SingleChange(handle, camera, Change::kGain, 0, gain_db);
}

// ---- regions --------------------------------------------------------------------------

int32_t DeviceSal_SelectRegion(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value) {
  if (!Usable(handle, camera)) return KV_INVALID_HANDLE;
  DeviceSalState* state = ztSalStateOf(camera);
  SAL_w5API_Handlers* h = HandlersOf(camera);
  if (h->GetMaxROIIndex != nullptr) {
    const int32_t count = h->GetMaxROIIndex(SensorOf(handle));
    state->region_count = count < 0 ? 0 : static_cast<uint32_t>(count);
  }
  // The region table holds eight regions, whatever the sensor answers.
  if (value > state->region_count || value >= kDeviceSalRegionCount) return KV_INVALID_ARG;
  *ztctx::RoiSelected(camera) = value;
  return KV_OK;
}

int32_t DeviceSal_SetRegionValue(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value) {
  if (!Usable(handle, camera)) return KV_INVALID_HANDLE;
  if (camera->model_family == kFamilyZe) return 12;
  DeviceSalState* state = ztSalStateOf(camera);
  const uint32_t selected = *ztctx::RoiSelected(camera);
  const uint32_t mode = state->current_mode;
  uint8_t* row = ztModeRowOf(camera, mode);
  if (selected >= kDeviceSalRegionCount || row == nullptr) return KV_INVALID_ARG;
  DeviceSalRegion& region = state->regions[selected];
  const uint32_t old = region.offset_y;
  region.offset_y = value;
  if (!RegionsAreSound(state, ztRowWord(row, ztrow::dwCy))) {
    region.offset_y = old;
    return KV_INVALID_ARG;
  }
  uint32_t active = 0;
  for (DeviceSalRegion& r : state->regions) {
    r.active = r.height != 0 ? 1 : 0;
    active += r.active;
  }
  *ztctx::MultiRoiActive(camera) = active > 1 ? 1 : 0;
  const uint32_t exposure = state->current.exposure_us;
  if (active > 1) {
    // The multi-region geometry: the whole span of the active regions.
    uint32_t top = UINT32_MAX;
    uint32_t bottom = 0;
    for (const DeviceSalRegion& r : state->regions) {
      if (r.active == 0) continue;
      top = std::min(top, r.offset_y);
      bottom = std::max(bottom, r.offset_y + r.height);
    }
    return DeviceSal_ApplyMode(handle, camera, exposure, mode, region.offset_x, top, region.width,
                               bottom - top);
  }
  const DeviceSalRegion& single = state->regions[0];
  return DeviceSal_ApplyMode(handle, camera, exposure, mode, single.offset_x, single.offset_y,
                             single.width, single.height);
}

int32_t DeviceSal_GetRegionCount(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t* count) {
  if (!Usable(handle, camera)) return KV_INVALID_HANDLE;
  SAL_w5API_Handlers* h = HandlersOf(camera);
  if (h->GetMaxROIIndex == nullptr) return KV_NOT_IMPLEMENTED;
  const int32_t answer = h->GetMaxROIIndex(SensorOf(handle));
  if (count != nullptr) *count = answer < 0 ? 0 : static_cast<uint32_t>(answer);
  return KV_OK;
}

}  // extern "C"
