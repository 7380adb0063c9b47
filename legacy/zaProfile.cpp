// The za family's profile set-up (sensor start-up, packet size, the timing
// profile, the scrambler sequence, the calculator hooks, the configuration
// keys and the defaults) and the mode and exposure timing sets: every mode
// or exposure change prepares the current set of the context's ring of 256
// and lets the sensor's set-mode calculator program the camera from it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB20/transport/Usb20Calculators.h"
#include "USB20/transport/Usb20Transport.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProfileParser.h"
#include "legacy/comStuff.h"
#include "legacy/zaFamily.h"
#include "legacy/zfModeQueue.h"
#include "legacy/zfSequence.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// How long a mode or exposure change waits for the TG lock.

constexpr int32_t kDefaultDoBpc = 0;
constexpr uint32_t kDefaultBitDepth = 12;
constexpr uint32_t kMaxExposureUs = 10000000;
constexpr int32_t kShutterType = 2;
// The bit depth a set's data carries: 14 bits travel as 12.
constexpr uint32_t kLargestCarriedDepth = 12;

// SetModeEx's packets-per-block values the worker can stream with.
constexpr uint32_t kMinPptb = 5;
constexpr uint32_t kMaxPptb = 1024;

// A device record the open really filled (null or the failed-open mark are not).
ZTUSBDEVICE* DeviceOf(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr || handle->device == nullptr || handle->device == kUsb20OpenFailed) {
    return nullptr;
  }
  return handle->device;
}

// The record's device function at `place`, or null.
void* DeviceFunction(ZTDEVICEHANDLE* handle, uint32_t place) {
  ZTUSBDEVICE* device = DeviceOf(handle);
  return device != nullptr ? device->device_functions[place] : nullptr;
}

// The largest width and height among the profile's modes: the size of a
// field record must hold the largest frame.
void StoreSensorMax(_CAMERA* camera) {
  const uint32_t modes = std::min(*ztctx::mode_count(camera), kZtModeRecordCount);
  uint32_t width = 0;
  uint32_t height = 0;
  for (uint32_t m = 0; m < modes; ++m) {
    const ZtModeRecord* row = comModeRecordOf(camera, m);
    width = std::max(width, static_cast<uint32_t>(std::max(row->dwCx, 0)));
    height = std::max(height, static_cast<uint32_t>(std::max(row->dwCy, 0)));
  }
  ztctx::za_sensor_max(camera)[0] = width;
  ztctx::za_sensor_max(camera)[1] = height;
}

// No timing set was prepared yet: frames naming one are not taken.
void InvalidateTimingSets(_CAMERA* camera) {
  for (uint32_t i = 0; i < kTgDescriptorRingSize; ++i) tgRingDescriptor(camera, i)->sequence = -1;
}

// Releasing the TG load lock this thread holds cannot fail.
void ReleaseTgLock(_CAMERA* camera) { (void)ReleaseMutex(ztTgLoadLock(camera)); }

[[nodiscard]] int64_t NonNegative(int32_t value) { return value > 0 ? value : 0; }

// A set already handed to the worker whose depth the camera did not take
// carries the depth the camera runs, so that its frames are read with that
// depth. The worker reads the sets without the lock: the set is not valid
// while it changes, as while it is filled.
void CarryDepthInForce(TGModeDescriptor* set, uint32_t depth) {
  if (set->requested_bits == depth) return;
  const int32_t sequence = set->sequence;
  set->sequence = -1;
  std::atomic_thread_fence(std::memory_order_release);
  set->requested_bits = depth;
  set->effective_bits = std::min(depth, kLargestCarriedDepth);
  std::atomic_thread_fence(std::memory_order_release);
  set->sequence = sequence;
}

}  // namespace

extern "C" {

int32_t za_ParseProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const bool parsed_before = *ztctx::za_profile_parsed(camera) != 0;
  int32_t result = KV_OK;
  if (parsed_before) {
    // A second initialisation keeps what the first set up.
    if (*ztctx::output_bit_depth(camera) == 0) *ztctx::output_bit_depth(camera) = kDefaultBitDepth;
  } else {
    const bool sensor_init = kv3API_CamSensorInitDisabled == 0;
    ZTUSBDEVICE* device = DeviceOf(handle);
    const uint32_t large = device != nullptr && device->usb20pktsize != 0 ? 1 : 0;
    *ztctx::za_large_packets(camera) = large;
    camera->stream_usb20_packet_size_flag = static_cast<int32_t>(large);
    const uint32_t packet = zaPacketSize(camera);
    if (sensor_init) {
      auto start = reinterpret_cast<Usb20SensorHookFn>(
          DeviceFunction(handle, kUsb20SensorStartPlace));
      if (start != nullptr) start(handle, camera);
      // A packet size the camera refused would show only later, as a stream
      // that does not start: the parse answers it now, before it is marked
      // done, as a failed sensor initialisation is.
      if (handle != nullptr) {
        const uint8_t written =
            WriteRegUSB20(handle, kZaRegPacketSize, static_cast<uint16_t>(packet));
        if (written != 0) return written;
      }
    }

    auto* parse = camera->camera_ftbl.ParseTGProfileText;
    if (parse == nullptr) parse = com_ParseTGProfileText;
    result = parse(handle, camera, text);

    zaScramblerBuild();
    *ztctx::bus_speed(camera) = kZaBusSpeedMbps;

    if (sensor_init) {
      auto initialise = reinterpret_cast<Usb20SensorHookFn>(
          DeviceFunction(handle, kUsb20InitialisePlace));
      if (initialise != nullptr) {
        const int32_t answer = initialise(handle, camera);
        if (answer != 0) return answer;
      }
    }

    *ztctx::do_bpc(camera) = static_cast<uint32_t>(com_GetConfigKeyTwice("DoBPC", kDefaultDoBpc));
    const auto pptb =
        static_cast<uint32_t>(com_GetConfigKeyTwice("PPTB", static_cast<int32_t>(kZaDefaultPptb)));
    *ztctx::pptb(camera) = pptb;
    *ztctx::pptb_working(camera) = pptb;

    ztTakeDefaultWhiteBalance(camera);
    ztAcquisitionStateOf(camera)->field_buffer_count = kZaFieldBuffers;
    ZtSettingsState* settings = ztSettingsStateOf(camera);
    settings->max_exposure = kMaxExposureUs;
    settings->min_exposure = 0;
    settings->shutter_type = kShutterType;
    *ztctx::transfer_count(camera) = kZaDefaultTransfers;
    if (*ztctx::output_bit_depth(camera) == 0) *ztctx::output_bit_depth(camera) = kDefaultBitDepth;

    *ztctx::packet_size(camera) = packet;
    const uint32_t header = *ztctx::packet_header_size(camera);
    *ztctx::za_first_packet_payload(camera) = packet > header ? packet - header : 0;
    StoreSensorMax(camera);

    InvalidateTimingSets(camera);
    if (camera->camera_ftbl.SetMode != nullptr) {
      camera->camera_ftbl.SetMode(handle, camera, 0, 0, nullptr, 0, 0, 0, 0);
    }
  }

  *ztctx::za_profile_applied(camera) = 1;
  const uint16_t sensor_id =
      handle != nullptr ? ReadI2CWordUSB20(handle, kZaTemperatureDevice, 1) : 0;
  *ztctx::za_has_temperature_sensor(camera) = sensor_id == kZaTemperatureSensorId ? 1 : 0;

  if (result == KV_OK) *ztctx::za_profile_parsed(camera) = 1;
  return result;
}

int32_t za_SetMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure, uint32_t mode,
                   ZtModeDescriptor* /*descriptor*/, uint32_t offset_x, uint32_t offset_y,
                   uint32_t width, uint32_t height) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (!tgTakeApiLock(camera)) return KV_TIMEOUT;
  const int32_t result =
      za_ApplyMode(handle, camera, exposure, mode, offset_x, offset_y, width, height, 0);
  ReleaseTgLock(camera);
  return result;
}

int32_t za_SetExposure(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (!tgTakeApiLock(camera)) return KV_TIMEOUT;
  const ZtSettingsState current = *ztSettingsStateOf(camera);
  const int32_t result = za_ApplyMode(handle, camera, exposure, current.mode, current.offset_x,
                                      current.offset_y, current.width, current.height, 1);
  ReleaseTgLock(camera);
  return result;
}

int32_t za_SetModeEx(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, ZtModeEx* mode) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (mode == nullptr) return KV_INVALID_ARG;
  // The extended record of the legacy lines: the packets per block sit
  // where the zf family reads them.
  ZfModeExRecord record;
  std::memcpy(&record, mode, sizeof(record));
  if (!tgTakeApiLock(camera)) return KV_TIMEOUT;
  if (record.pptb >= kMinPptb && record.pptb <= kMaxPptb) {
    *ztctx::pptb(camera) = record.pptb;
    // A running stream keeps the block size it started with.
    if (ztAcquisitionStateOf(camera)->running == 0) *ztctx::pptb_working(camera) = record.pptb;
  }
  ReleaseTgLock(camera);
  return KV_OK;
}

int32_t za_IsSetModeComplete(ZTDEVICEHANDLE* /*handle*/, _CAMERA* /*camera*/) { return 1; }

int32_t za_ApplyMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure, uint32_t mode,
                     uint32_t offset_x, uint32_t offset_y, uint32_t width, uint32_t height,
                     uint32_t update) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (mode >= *ztctx::mode_count(camera) || mode >= kZtModeRecordCount) return KV_OK;

  ZtSettingsState* settings = ztSettingsStateOf(camera);
  const bool changed = mode != settings->mode || width != settings->width ||
                       height != settings->height;

  const uint32_t index = *ztctx::descriptor_ring_index(camera) & 0xFF;
  TGModeDescriptor* set = tgRingDescriptor(camera, index);
  // The worker reads the sets without the lock: the set is not valid while
  // it is filled.
  set->sequence = -1;
  std::atomic_thread_fence(std::memory_order_release);
  {
    TGModeDescriptor fresh{};
    fresh.sequence = -1;
    std::memcpy(set, &fresh, sizeof(fresh));
  }
  set->row = *comModeRecordOf(camera, mode);
  set->mode_index = mode;
  set->reinitialise = changed ? 1 : 0;

  // The region: the request when it names both sizes, else the whole mode.
  // Rows come in pairs (the colour pattern), at least the mode's minimum
  // and at most its height; the line is always the mode's whole line.
  const int64_t mode_width = NonNegative(set->row.dwCx);
  const int64_t mode_height = NonNegative(set->row.dwCy);
  const int64_t min_height = NonNegative(set->row.minCy);
  const bool region = width != 0 && height != 0;
  const int64_t asked_height = region ? height : mode_height;
  const int64_t asked_y = region ? offset_y : 0;
  const int64_t rows =
      std::min(std::max((asked_height + 1) & ~int64_t{1}, min_height), mode_height);
  const int64_t first_y = std::max<int64_t>(std::min(asked_y & ~int64_t{1}, mode_height - rows), 0);
  set->offset_x = 0;
  set->width = static_cast<uint32_t>(mode_width);
  set->offset_y = static_cast<uint32_t>(first_y);
  set->height = static_cast<uint32_t>(rows);

  // The sensor window in sensor pixels: the image's columns and rows times
  // the decimation, from the mode's first active column and row.
  const uint32_t d = zaDecimation(set);
  set->first_column = static_cast<uint32_t>(NonNegative(set->row.HactvStart));
  set->first_row = static_cast<uint32_t>(NonNegative(set->row.VactvStart));
  set->sensor_window[0] = set->first_column;
  set->sensor_window[1] = static_cast<uint32_t>(mode_width) * d;
  set->sensor_window[2] = set->first_row + static_cast<uint32_t>(first_y) * d;
  set->sensor_window[3] = static_cast<uint32_t>(rows) * d;
  set->columns = set->sensor_window[1];
  set->rows = set->sensor_window[3];
  set->frame_lines = set->rows;
  set->lines_per_field = set->rows;
  set->h_unit = d;
  set->v_unit = d;

  set->exposure_us = exposure;
  set->exposure_seconds = static_cast<double>(exposure) / 1e6;
  const uint32_t depth = *ztctx::output_bit_depth(camera);
  set->requested_bits = depth;
  set->effective_bits = std::min(depth, kLargestCarriedDepth);
  set->max_bits = kLargestCarriedDepth;
  set->gain_db = set->row.Gain[0];
  set->trigger_mode = settings->trigger_mode;
  set->trigger_negative = settings->trigger_negative;
  set->flash_mode = settings->flash_mode;
  set->horizontal_flip = *ztctx::HorizontalFlip(camera) != 0 ? 1 : 0;
  set->vertical_flip = *ztctx::VerticalFlip(camera) != 0 ? 1 : 0;
  set->keep_geometry = update;
  set->ring_slot = static_cast<uint8_t>(index);

  int32_t* counter = ztctx::set_mode_counter(camera);
  const int32_t sequence = *counter;
  *counter = sequence + 1;
  std::atomic_thread_fence(std::memory_order_release);
  set->sequence = sequence;
  *ztctx::tg_pending_switch(camera) = 1;
  KV_LOG(KV_DL_TRACE, "ztSetMode %d\r\n", static_cast<int>(mode));

  // Clearing the camera's own event cannot fail.
  (void)ResetEvent(ztNewModeEvent(camera));
  ztctx::za_first_active(camera)[0] = static_cast<int32_t>(set->first_column);
  ztctx::za_first_active(camera)[1] = static_cast<int32_t>(set->first_row);

  // The mode the settings report is the one the camera runs: it is kept
  // once the camera took the timing.
  auto timing = reinterpret_cast<Usb20ModeTimingFn>(DeviceFunction(handle, kUsb20ModeTimingPlace));
  if (timing == nullptr) {
    ztRecordCurrentMode(camera, mode, exposure, offset_x, offset_y, width, height);
    return KV_OK;
  }
  // The exposure the settings report is the request, unless the timing
  // replaces it with the exposure the sensor's rows give. A timing that
  // answers a refused write has sent its whole list, so the camera runs the
  // new exposure and the context keeps it, unless the refused write was the
  // shutter's; any other failure came before the camera was reached and
  // leaves the exposure in force. In the same way mode, offsets and sizes
  // are kept after a refused write once the camera took the timing's
  // window (it runs the new region), else only once the whole timing was
  // taken. The context's output bit depth is the one the camera runs
  // afterwards: a failed timing that did not leave the camera on the new
  // depth's code puts back the depth in force.
  const uint32_t exposure_in_force = settings->exposure;
  settings->exposure = exposure;
  ZTUSBDEVICE* const device = handle->device != kUsb20OpenFailed ? handle->device : nullptr;
  if (device != nullptr) {
    device->usb20_shutter_refused = 0;
    device->usb20_window_taken = 0;
    device->usb20_depth_taken = 0;
    device->usb20_trigger_taken = 0;
  }
  const int32_t answer = timing(handle, camera, set);
  if (device != nullptr) {
    uint32_t* const context_depth = ztctx::output_bit_depth(camera);
    if (answer == 0 || device->usb20_depth_taken != 0) {
      device->usb20_depth_in_force = *context_depth;
    } else if (device->usb20_depth_in_force != 0) {
      *context_depth = device->usb20_depth_in_force;
      CarryDepthInForce(set, *context_depth);
    }
    // The settings' trigger is the one the camera runs afterwards: a failed
    // timing that did not leave the camera on the set's trigger puts back
    // the trigger in force. A timing that wrote no trigger word (one that
    // keeps the geometry) leaves the trigger as it is.
    if (device->usb20_trigger_taken != 0) {
      device->usb20_trigger_in_force[0] = set->trigger_mode;
      device->usb20_trigger_in_force[1] = set->trigger_negative;
      device->usb20_trigger_in_force_known = 1;
    } else if (answer != 0 && device->usb20_trigger_in_force_known != 0) {
      settings->trigger_mode = device->usb20_trigger_in_force[0];
      settings->trigger_negative = device->usb20_trigger_in_force[1];
    }
  }
  if (answer != 0) {
    const bool shutter_refused = device != nullptr && device->usb20_shutter_refused != 0;
    if (answer != KV_WRITEREG || shutter_refused) settings->exposure = exposure_in_force;
    if (answer == KV_WRITEREG && device != nullptr && device->usb20_window_taken != 0) {
      ztRecordCurrentMode(camera, mode, settings->exposure, offset_x, offset_y, width, height);
    }
    return answer;
  }
  ztRecordCurrentMode(camera, mode, settings->exposure, offset_x, offset_y, width, height);
  // Frames still in flight were taken with the set before this one: they
  // report the new exposure too.
  TGModeDescriptor* previous = tgRingDescriptor(camera, (index - 1) & 0xFF);
  previous->exposure_us = exposure;
  previous->exposure_seconds = set->exposure_seconds;
  return KV_OK;
}

}  // extern "C"
