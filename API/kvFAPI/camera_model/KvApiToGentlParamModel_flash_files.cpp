// Camera flash files through parameters, and the bandwidth measurement.
//
// Flash files: the table of files the model knows by name and GenTL file
// selector, the list of files the connected camera has (a file id is the
// position of a present file in table order), and whole-file reads and
// writes of the selected file through the file-access features.
//
// Bandwidth: available_bandwidth streams test-pattern frames through the
// data stream into buffers of its own and computes the rate from the
// buffers' timestamps; limit_bandwidth converts between Mbit/s and the
// camera's throughput limit in bytes per second.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_model_slots.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvGenTL/common/GenTL_types.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "platform/timeout_timer.h"

using Model = KvApiToGentlParamModel;
using namespace kvfapi_slots;

// ---- the flash file table ----

const Model::FFSFileSelectorRow Model::FFSFileSelectorTable[Model::kFFSFileCount] = {
#define KV_FFS_FILE(row, name, selector) {name, selector},
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_flash_files.def"
#undef KV_FFS_FILE
};

namespace {

// The table's rows are numbered 0 to 37 in order, and every name fits its
// 32-character field with its terminator.
constexpr uint32_t kDefinedFiles = 0
#define KV_FFS_FILE(row, name, selector) +1
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_flash_files.def"
#undef KV_FFS_FILE
    ;
static_assert(kDefinedFiles == Model::kFFSFileCount, "the flash file table has 38 rows");
[[nodiscard]] constexpr bool RowsInOrder() {
  uint32_t expected = 0;
  bool in_order = true;
#define KV_FFS_FILE(row, name, selector) in_order = in_order && (row) == expected++;
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_flash_files.def"
#undef KV_FFS_FILE
  return in_order;
}
static_assert(RowsInOrder(), "the flash file rows are numbered in order");
#define KV_FFS_FILE(row, name, selector) \
  static_assert(sizeof(name) <= 32, "flash file names hold at most 31 characters");
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_flash_files.def"
#undef KV_FFS_FILE
static_assert(Model::kFFSFileCount <= Model::kFFSPresentIdsSize);

constexpr uint8_t kAbsentFile = 0xFF;

// No source lines are known for the failed checks of this module; they
// print 0.
constexpr int kFileAccessLine = 0;
constexpr int kBandwidthLine = 0;

void LogFileAccessNull(const char* variable, const char* operation) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: variable:%s is null  in:../API/kvFAPI/camera_model/"
         "kg_model_file_access %s/Line:%d\n",
         variable, operation, kFileAccessLine);
}

[[nodiscard]] int32_t FileAccessFail(int32_t code, const char* operation) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/"
         "kg_model_file_access %s/Line:%d\n",
         operation, kFileAccessLine);
  return code;
}

[[nodiscard]] int32_t BandwidthFail(int32_t code, const char* operation) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/"
         "kg_model_bandwidth %s/Line:%d\n",
         operation, kBandwidthLine);
  return code;
}

// A failed call of the measurement, logged with the call's own text.
[[nodiscard]] int32_t BandwidthCallFail(int32_t code, const char* call) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK result of func %s in:../API/kvFAPI/camera_model/"
         "kg_model_bandwidth %s/Line:%d\n",
         call, "GetBandwidthAvailable", kBandwidthLine);
  return code;
}

void LogBandwidthCheck(const char* variable) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: %s in:../API/kvFAPI/camera_model/kg_model_bandwidth %s/Line:%d\n",
         variable, "GetBandwidthAvailable", kBandwidthLine);
}

// The first row with exactly that name, or null.
const Model::FFSFileSelectorRow* FindRowByName(const char* name) {
  for (const Model::FFSFileSelectorRow& row : Model::FFSFileSelectorTable) {
    if (std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

// The first row with that selector, or null.
const Model::FFSFileSelectorRow* FindRowBySelector(uint32_t selector) {
  for (const Model::FFSFileSelectorRow& row : Model::FFSFileSelectorTable) {
    if (row.selector == selector) return &row;
  }
  return nullptr;
}

// ---- bandwidth constants ----

// Test pattern and generators of the measurement.
constexpr uint32_t kTestPatternOff = 0;
constexpr uint32_t kTestPatternDeviceCounter = 11;  // KV_TESTPAT_DEVICE_SPEC_COUNTER
constexpr uint32_t kGeneratorFpga = 1;              // KV_TESTPAT_GEN_FPGA
constexpr uint32_t kGeneratorMcu = 2;               // KV_TESTPAT_GEN_MCU
constexpr uint32_t kTimingModeFreeRun = 0;
constexpr uint32_t kTriggerOff = 0;
constexpr uint32_t kLimitModeOff = 0;
// The data pipe's frame buffer mode.
constexpr uint32_t kDpUnitFpga = 1;            // KV_DP_UNIT_FPGA
constexpr uint32_t kDpProcFrameBuffer = 5;     // KV_DP_PROC_FRAME_BUFFER
constexpr uint32_t kDpParamFrameBufferMode = 6;  // KV_DP_PARAM_FRAMEBUF_MODE
constexpr float kFrameBufferDisabled = 9.0f;   // KV_DP_PARAM_VALUE_FRAMEBUF_MODE_DISABLED
constexpr float kFrameBufferEnabled = 10.0f;   // KV_DP_PARAM_VALUE_FRAMEBUF_MODE_ENABLED

// Data-stream and buffer information.
constexpr uint32_t kStreamInfoBufferAlignment = 13;
constexpr uint32_t kStreamInfoAnnounceLimit = 1001;
constexpr uint32_t kStreamInfoQueueSizeMax = 1003;  // STREAM_KV_INFO_BUF_QUEUE_SIZE_MAX
constexpr uint32_t kBufferInfoTimestamp = 3;        // nanoseconds
constexpr uint32_t kAcqStartFlagsDefault = 0;
constexpr uint32_t kAcqStopFlagsDefault = 0;

constexpr uint64_t kEventWaitMs = 1000;
constexpr int32_t kEventRetries = 10;
// Bytes received before frames count.
constexpr uint64_t kWarmUpBytes = 0x600000;
constexpr uint32_t kTimestampRingSize = 5000;
constexpr uint32_t kDisplayPeriodMs = 1000;
constexpr double kNanosecondsPerSecond = 1e9;
constexpr double kBytesPerMegabyte = 1e6;
constexpr double kExtraSeconds = 2.0;
// limit_bandwidth: Mbit/s to bytes per second and back.
constexpr uint64_t kBytesPerSecondPerMbit = 125000;
constexpr uint64_t kBytesPerMegabyteLimit = 1000000;
constexpr uint32_t kBitsPerByte = 8;

// Bits of BandwidthMeasurement::changed.
constexpr uint32_t kChangedTimingMode = 1u << 0;
constexpr uint32_t kChangedTestPattern = 1u << 1;  // test pattern and its generator
constexpr uint32_t kChangedTriggerSelector = 1u << 2;
constexpr uint32_t kChangedTriggerMode = 1u << 3;
constexpr uint32_t kChangedLimitMode = 1u << 4;
constexpr uint32_t kChangedFrameBuffer = 1u << 5;

constexpr const char kRelease[] = "BandwidthMeasurementDealocateBuffers";
constexpr const char kMeasure[] = "GetBandwidthAvailable";

// The 16 bytes of a new-buffer event.
struct NewBufferEvent {
  BUFFER_HANDLE buffer;
  void* user_pointer;
};
static_assert(sizeof(NewBufferEvent) == 16, "a new-buffer event carries 16 bytes");

// What a monitoring measurement prints once a second.
constexpr const char* kFrameRateFormat = "Frame rate: %000.1f FPS Transfer %0000f MBps delta:%d\n";

// Prints to standard output (the format carries redundant flags that the
// format checks would flag).
void PrintFrameRate(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
}

// 26 counts as success for the calls of the data stream.
[[nodiscard]] bool StreamOk(int32_t result) { return result == KV_OK || result == KV_NOT_IMPLEMENTED; }

double ElapsedSeconds(const TimeoutTimer* timer) {
  return static_cast<double>(TimeoutTimer_ElapsedMs(timer)) / 1000.0;
}

[[nodiscard]] uint32_t MbitFromBytesPerSecond(uint64_t bytes_per_second) {
  return static_cast<uint32_t>(bytes_per_second / kBytesPerMegabyteLimit * kBitsPerByte);
}

// A camera setting written for the measurement or written back. A camera
// that does not implement the feature (26) keeps it as it is: there is
// nothing to change, and the measurement goes on.
[[nodiscard]] int32_t WriteSetting(Model* model, uint32_t address, uint32_t value) {
  const int32_t result = model->gentl_.SetReg(address, value);
  return result == KV_NOT_IMPLEMENTED ? KV_OK : result;
}
[[nodiscard]] int32_t WriteSetting(Model* model, uint32_t address, float value) {
  const int32_t result = model->gentl_.SetReg(address, value);
  return result == KV_NOT_IMPLEMENTED ? KV_OK : result;
}

// Writes the settings the measurement saved back to the camera: the test
// pattern off with the saved generator, the trigger mode and selector, the
// normal height maximum, the frame buffer, the throughput limit mode. The
// release step restores the frame buffer whenever a measurement ever
// disabled it; a measurement that ends before its buffers exist restores
// it only when it disabled it itself. The first failing write ends it.
[[nodiscard]] int32_t RestoreCamera(Model* model, bool release_step, const char* operation) {
  Model::BandwidthMeasurement& state = model->bandwidth_measurement;
  // Every setting goes back even when one of them cannot: a failed write
  // is logged, the others are still written, and the first failure is
  // answered.
  int32_t first_failure = KV_OK;
  const auto note = [&](int32_t result) {
    if (result == KV_OK) return;
    // Only the message: the first failure is answered below.
    (void)BandwidthFail(result, operation);
    if (first_failure == KV_OK) first_failure = result;
  };
  if ((state.changed & kChangedTestPattern) != 0) {
    note(WriteSetting(model, FGenTL_FID_TestPattern, kTestPatternOff));
    note(WriteSetting(model, FGenTL_FID_TestPatternGeneratorSelector,
                      state.saved_test_pattern_generator_selector));
  }
  if ((state.changed & kChangedTriggerMode) != 0) {
    note(WriteSetting(model, FGenTL_FID_TriggerMode, state.saved_trigger_mode));
  }
  if ((state.changed & kChangedTriggerSelector) != 0) {
    note(WriteSetting(model, FGenTL_FID_TriggerSelector, state.saved_trigger_selector));
  }
  if (state.height_increased != 0) {
    uint32_t height = 0;
    int32_t result = model->gentl_.GetReg(FGenTL_FID_Height_Max, &height);
    if (result == KV_OK) result = WriteSetting(model, FGenTL_FID_Height, height);
    note(result);
  }
  const bool frame_buffer = release_step ? state.frame_buffer_disabled != 0
                                         : (state.changed & kChangedFrameBuffer) != 0;
  if (frame_buffer) {
    // The data-pipe selectors still point at the frame buffer mode.
    note(WriteSetting(model, FGenTL_FID_DPParamValue, kFrameBufferEnabled));
  }
  if ((state.changed & kChangedLimitMode) != 0) {
    note(WriteSetting(model, FGenTL_FID_DeviceLinkThroughputLimitMode, state.saved_limit_mode));
  }
  return first_failure;
}

// Writes the saved timing mode back when the measurement changed it.
[[nodiscard]] int32_t RestoreTimingMode(Model* model) {
  const Model::BandwidthMeasurement& state = model->bandwidth_measurement;
  if ((state.changed & kChangedTimingMode) == 0) return KV_OK;
  const int32_t result =
      WriteSetting(model, FGenTL_FID_AcquisitionTimingMode, state.saved_timing_mode);
  if (result != KV_OK) return BandwidthFail(result, kMeasure);
  return KV_OK;
}

// A measurement that fails before its buffers exist: what it changed goes
// back, then its code is answered.
[[nodiscard]] int32_t FailBeforeBuffers(Model* model, int32_t code) {
  // Clean-up after a failure whose code is answered; each restore logs its
  // own failure.
  (void)RestoreCamera(model, false, kMeasure);
  (void)RestoreTimingMode(model);
  return code;
}

// A measurement that fails once its buffers exist: the buffers are
// released (which restores the camera), then the timing mode.
[[nodiscard]] int32_t FailWithBuffers(Model* model, int32_t code) {
  // Clean-up after a failure whose code is answered; each step logs its
  // own failure.
  (void)model->BandwidthMeasurementDealocateBuffers();
  (void)RestoreTimingMode(model);
  return code;
}

// A measurement that fails while the camera streams: the acquisition is
// aborted and stopped, the buffers released, the event given back.
[[nodiscard]] int32_t FailWhileStreaming(Model* model, int32_t code) {
  // Clean-up after a failure whose code is answered: every step is tried
  // whatever the one before it answered.
  (void)model->gentl_.SetReg(FGenTL_FID_AcquisitionAbort, static_cast<uint32_t>(0));
  (void)model->gentl_.DataStreamStopAcquisition(kAcqStopFlagsDefault);
  (void)model->BandwidthMeasurementDealocateBuffers();
  (void)model->gentl_.UnregisterEvent(EVENT_NEW_BUFFER);
  (void)RestoreTimingMode(model);
  return code;
}

// Puts the camera into the measurement's test mode: the full sensor area,
// free run, the camera's counter test pattern, triggers and throughput
// limit off, the frame buffer off. Each setting is saved (and marked in
// changed) before it is changed. 41 when the camera can generate no test
// pattern the measurement uses.
[[nodiscard]] int32_t PrepareCamera(Model* model) {
  Model::BandwidthMeasurement& state = model->bandwidth_measurement;
  kvFAPI_GenTL& gentl = model->gentl_;

  uint32_t width = 0;
  int32_t result = gentl.GetReg(FGenTL_FID_Width_Max, &width);
  if (result == KV_OK) result = WriteSetting(model, FGenTL_FID_OffsetX, 0u);
  if (result == KV_OK) result = WriteSetting(model, FGenTL_FID_Width, width);
  uint32_t height = 0;
  if (result == KV_OK) result = gentl.GetReg(FGenTL_FID_Height_Max, &height);
  if (result == KV_OK) result = WriteSetting(model, FGenTL_FID_OffsetY, 0u);
  if (result == KV_OK) result = WriteSetting(model, FGenTL_FID_Height, height);
  if (result != KV_OK) return BandwidthFail(result, kMeasure);

  if (gentl.SetReg(FGenTL_FID_AcquisitionTimingMode_Settable, kTimingModeFreeRun) == KV_OK) {
    result = gentl.GetReg(FGenTL_FID_AcquisitionTimingMode, &state.saved_timing_mode);
    if (result != KV_OK) return BandwidthFail(result, kMeasure);
    state.changed |= kChangedTimingMode;
    result = WriteSetting(model, FGenTL_FID_AcquisitionTimingMode, kTimingModeFreeRun);
    if (result != KV_OK) return BandwidthFail(result, kMeasure);
  }

  // The counter test pattern, made by the FPGA or else the microcontroller.
  result = gentl.GetReg(FGenTL_FID_TestPatternGeneratorSelector,
                        &state.saved_test_pattern_generator_selector);
  if (result != KV_OK) return BandwidthFail(result, kMeasure);
  uint32_t generator = kGeneratorFpga;
  if (gentl.SetReg(FGenTL_FID_TestPatternGeneratorSelector_Settable, kGeneratorFpga) != KV_OK) {
    generator = kGeneratorMcu;
    if (gentl.SetReg(FGenTL_FID_TestPatternGeneratorSelector_Settable, kGeneratorMcu) != KV_OK) {
      KV_LOG(KV_DL_WARNING,
             "KvApiToGentlParamModel::Camera doesn't support bandwidth measurement\n");
      return KV_ACQUISITION_ALREADY_UP;
    }
  }
  state.changed |= kChangedTestPattern;
  result = WriteSetting(model, FGenTL_FID_TestPatternGeneratorSelector, generator);
  if (result == KV_OK) {
    result = WriteSetting(model, FGenTL_FID_TestPattern, kTestPatternDeviceCounter);
  }
  if (result != KV_OK) return BandwidthFail(result, kMeasure);

  // A test pattern may allow a taller image.
  uint32_t test_height = 0;
  result = gentl.GetReg(FGenTL_FID_Height_Max, &test_height);
  if (result != KV_OK) return BandwidthFail(result, kMeasure);
  if (test_height > height) {
    KV_LOG(KV_DL_TRACE, "Using increased height for bandwidth measurement: %d instead of %d\n",
           static_cast<int>(test_height), static_cast<int>(height));
    state.height_increased = 1;
    result = WriteSetting(model, FGenTL_FID_Height, test_height);
    if (result == KV_OK) {
      result = WriteSetting(model, FGenTL_FID_TestPattern, kTestPatternDeviceCounter);
    }
    if (result != KV_OK) return BandwidthFail(result, kMeasure);
  }

  result = gentl.GetReg(FGenTL_FID_TriggerSelector, &state.saved_trigger_selector);
  if (result == KV_OK) {
    state.changed |= kChangedTriggerSelector;
    result = WriteSetting(model, FGenTL_FID_TriggerSelector, kTriggerOff);
  }
  if (result == KV_OK) result = gentl.GetReg(FGenTL_FID_TriggerMode, &state.saved_trigger_mode);
  if (result == KV_OK) {
    state.changed |= kChangedTriggerMode;
    result = WriteSetting(model, FGenTL_FID_TriggerMode, kTriggerOff);
  }
  if (result == KV_OK) {
    result = gentl.GetReg(FGenTL_FID_DeviceLinkThroughputLimitMode, &state.saved_limit_mode);
  }
  if (result == KV_OK) {
    state.changed |= kChangedLimitMode;
    result = WriteSetting(model, FGenTL_FID_DeviceLinkThroughputLimitMode, kLimitModeOff);
  }
  if (result != KV_OK) return BandwidthFail(result, kMeasure);

  if (gentl.SetReg(FGenTL_FID_DPUnitSelector_Settable, kDpUnitFpga) == KV_OK &&
      gentl.SetReg(FGenTL_FID_DPProcSelector_Settable, kDpProcFrameBuffer) == KV_OK &&
      gentl.SetReg(FGenTL_FID_DPParamSelector_Settable, kDpParamFrameBufferMode) == KV_OK) {
    KV_LOG(KV_DL_WARNING, "Bandwidth measurement - disabling frame buffer before measurement\n");
    result = WriteSetting(model, FGenTL_FID_DPUnitSelector, kDpUnitFpga);
    if (result == KV_OK) result = WriteSetting(model, FGenTL_FID_DPProcSelector, kDpProcFrameBuffer);
    if (result == KV_OK) {
      result = WriteSetting(model, FGenTL_FID_DPParamSelector, kDpParamFrameBufferMode);
    }
    if (result == KV_OK) {
      state.changed |= kChangedFrameBuffer;
      state.frame_buffer_disabled = 1;
      result = WriteSetting(model, FGenTL_FID_DPParamValue, kFrameBufferDisabled);
    }
    if (result != KV_OK) return BandwidthFail(result, kMeasure);
    KV_LOG(KV_DL_WARNING, "Bandwidth measurement - frame buffer disabled OK\n");
  }
  return KV_OK;
}

// The bytes per buffer (the payload rounded up to the stream's alignment)
// and the number of buffers: as many as the acquisition budget holds,
// within the producer's announce limit.
[[nodiscard]] int32_t SizeBuffers(Model* model, uint32_t* payload, uint32_t* count) {
  kvFAPI_GenTL& gentl = model->gentl_;
  int32_t result = gentl.GetReg(FGenTL_FID_PayloadSize, payload);
  if (result != KV_OK) return BandwidthFail(result, kMeasure);
  uint64_t alignment = 0;
  int32_t type = INFO_DATATYPE_SIZET;
  size_t size = sizeof(alignment);
  result = gentl.DataStreamGetInfo(kStreamInfoBufferAlignment, &type, &alignment, &size);
  if (result != KV_OK) return BandwidthFail(result, kMeasure);
  const auto align = static_cast<uint32_t>(alignment);
  if (align != 0 && *payload % align != 0) *payload = (*payload + align) / align * align;
  if (*payload == 0) {
    LogBandwidthCheck("payload_size is zero");
    return KV_INVALID_ARG;
  }
  uint32_t pixel_format = 0;
  result = gentl.GetReg(FGenTL_FID_PixelFormat, &pixel_format);
  if (result != KV_OK) return BandwidthFail(result, kMeasure);

  const uint64_t budget =
      static_cast<uint64_t>(static_cast<uint32_t>(model->acq_buffer_size.value)) *
      static_cast<uint32_t>(model->acq_buffer_size_unit.value);
  if (budget == 0) {
    LogBandwidthCheck("model_total_buffers_size is zero");
    return KV_INVALID_ARG;
  }
  const uint64_t whole_buffers = budget / *payload;
  *count = whole_buffers > INT32_MAX ? INT32_MAX : static_cast<uint32_t>(whole_buffers);
  uint32_t announce_limit = 0;
  type = INFO_DATATYPE_UINT32;
  size = sizeof(announce_limit);
  result = gentl.DataStreamGetInfo(kStreamInfoAnnounceLimit, &type, &announce_limit, &size);
  if (result != KV_OK) return BandwidthFail(result, kMeasure);
  if (announce_limit < *count) {
    KV_LOG(KV_DL_WARNING,
           "KvApiToGentlParamModel::GetBandwidthAvailable Warning: buffers_count:%d is limited "
           "by FGenTL_Announce limit:%d\n",
           static_cast<int>(*count), static_cast<int>(announce_limit));
    *count = announce_limit;
  }
  if (*count == 0) {
    // Not even one payload fits the budget or the announce limit.
    LogBandwidthCheck("buffers_count is zero");
    return KV_INVALID_ARG;
  }
  KV_LOG(KV_DL_TRACE,
         "KvApiToGentlParamModel::GetBandwidthAvailable Allocating buffers: count:%d "
         "size_of_one:%dKiB\n",
         static_cast<int>(*count), static_cast<int>(*payload / 1024));
  return KV_OK;
}

// The pointer array, the page-allocated buffers (not inherited by child
// processes) and the handle array. On failure what exists stays in the
// state for the release step.
[[nodiscard]] int32_t AllocateBuffers(Model* model, uint32_t payload, uint32_t count) {
  Model::BandwidthMeasurement& state = model->bandwidth_measurement;
  state.buffer_size = payload;
  state.buffers = static_cast<void**>(std::calloc(count, sizeof(void*)));
  if (state.buffers == nullptr) {
    LogBandwidthCheck("ctx->buffers allocation error");
    return KV_INVALID_ARG;
  }
  state.buffers_count = static_cast<int32_t>(count);
  for (uint32_t i = 0; i < count; ++i) {
    state.buffers[i] = PageAlloc(payload);
    if (state.buffers[i] == nullptr) return KV_MEMORY_ALLOCATION;
  }
  state.dal_buff_handles = static_cast<BUFFER_HANDLE*>(std::calloc(count, sizeof(BUFFER_HANDLE)));
  if (state.dal_buff_handles == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::GetBandwidthAvailable dal_buff_handles is NULL\n");
    return KV_MEMORY_ALLOCATION;
  }
  return KV_OK;
}

// Announces every buffer and queues as many as the producer takes at once
// (*queued of them). 26 counts as success.
[[nodiscard]] int32_t AnnounceAndQueue(Model* model, uint32_t* queued) {
  Model::BandwidthMeasurement& state = model->bandwidth_measurement;
  kvFAPI_GenTL& gentl = model->gentl_;
  const auto count = static_cast<uint32_t>(state.buffers_count);
  int32_t result = gentl.FlushQueue(ACQ_QUEUE_ALL_DISCARD);
  if (!StreamOk(result)) return BandwidthCallFail(result, "gentl_.FlushQueue(ACQ_QUEUE_ALL_DISCARD)");
  for (uint32_t i = 0; i < count; ++i) {
    result = gentl.AnnounceBuffer(state.buffers[i], static_cast<int32_t>(state.buffer_size),
                                  nullptr, &state.dal_buff_handles[i]);
    if (!StreamOk(result)) {
      return BandwidthCallFail(result,
                               "gentl_.AnnounceBuffer(ctx->buffers[i], ctx->buffer_size, NULL, "
                               "&ctx->dal_buff_handles[i])");
    }
  }
  uint32_t queue_limit = 0;
  int32_t type = INFO_DATATYPE_UINT32;
  size_t size = sizeof(queue_limit);
  result = gentl.DataStreamGetInfo(kStreamInfoQueueSizeMax, &type, &queue_limit, &size);
  if (!StreamOk(result)) {
    return BandwidthCallFail(result,
                             "gentl_.DataStreamGetInfo(STREAM_KV_INFO_BUF_QUEUE_SIZE_MAX)");
  }
  if (queue_limit == 0) {
    LogBandwidthCheck("STREAM_KV_INFO_BUF_QUEUE_SIZE_MAX reported zero");
    return KV_INVALID_ARG;
  }
  *queued = queue_limit < count ? queue_limit : count;
  for (uint32_t i = 0; i < *queued; ++i) {
    result = gentl.QueueBuffer(state.dal_buff_handles[i]);
    if (!StreamOk(result)) {
      return BandwidthCallFail(result, "gentl_.QueueBuffer(ctx->dal_buff_handles[i])");
    }
  }
  return KV_OK;
}

// The measurement loop: waits for delivered buffers, answers each with the
// next buffer in round-robin order, records the timestamps after the
// warm-up and computes the rate; ends after the duration, at the time
// limit or after ten time-outs (retries 0). valid: a rate was computed.
struct MeasureLoop {
  EVENT_HANDLE event;
  uint32_t next_queue;
  int32_t retries;
  bool valid;
};

[[nodiscard]] int32_t RunMeasureLoop(Model* model, MeasureLoop* loop, uint32_t* output) {
  Model::BandwidthMeasurement& state = model->bandwidth_measurement;
  kvFAPI_GenTL& gentl = model->gentl_;
  const uint32_t payload = state.buffer_size;
  const auto count = static_cast<uint32_t>(state.buffers_count);
  const double duration = static_cast<double>(model->ext_feature_values);
  const bool monitoring = model->ext_feature_value_set != 0;

  // The timers keep their start themselves; the tick they answer is not
  // needed.
  TimeoutTimer clock{};
  (void)TimeoutTimer_Start(&clock, 0);
  state.frame_timestamps =
      static_cast<uint64_t*>(std::calloc(kTimestampRingSize, sizeof(uint64_t)));
  if (state.frame_timestamps == nullptr) return KV_MEMORY_ALLOCATION;
  TimeoutTimer display{};
  (void)TimeoutTimer_Start(&display, kDisplayPeriodMs);
  TimeoutTimer processing{};
  bool processing_started = false;
  uint64_t received = 0;
  uint32_t recorded = 0;
  uint32_t ring_position = 0;
  uint64_t last_timestamp = 0;
  for (;;) {
    NewBufferEvent data{};
    size_t data_size = sizeof(data);
    int32_t result = gentl.EventGetData(loop->event, &data, &data_size, kEventWaitMs);
    KV_LOG(KV_DL_TRACE, "KvApiToGentlParamModel::GetBandwidthAvailable - event received res:%d\n",
           result);
    if (result == KV_TIMEOUT) {
      KV_LOG(KV_DL_ERROR,
             "KvApiToGentlParamModel::GetBandwidthAvailable - EventGetData - Error: timeout "
             "detected. Remaining retries %d\n",
             loop->retries);
      --loop->retries;
    } else if (result != KV_OK) {
      KV_LOG(KV_DL_ERROR,
             "kvAPI error: KvApiToGentlParamModel::GetBandwidthAvailable Error: unknown event "
             "result in:../API/kvFAPI/camera_model/kg_model_bandwidth %s/Line:%d\n",
             kMeasure, kBandwidthLine);
    } else {
      uint64_t timestamp = 0;
      int32_t type = INFO_DATATYPE_UINT64;
      size_t size = sizeof(timestamp);
      result = gentl.GetBufferInfo(data.buffer, kBufferInfoTimestamp, &type, &timestamp, &size);
      if (result != KV_OK) return BandwidthFail(result, kMeasure);
      result = gentl.QueueBuffer(state.dal_buff_handles[loop->next_queue]);
      if (!StreamOk(result)) {
        return BandwidthCallFail(result,
                                 "gentl_.QueueBuffer(ctx->dal_buff_handles[next_queue_frame_id])");
      }
      loop->next_queue = (loop->next_queue + 1) % count;
      received += payload;
      // The timestamps are the camera's: one that goes back (its clock was
      // reset, or a frame of an earlier stream) starts the record again,
      // instead of an interval that would wrap round.
      if (recorded != 0 && timestamp < last_timestamp) {
        recorded = 0;
        ring_position = 0;
        processing_started = false;
      }
      last_timestamp = timestamp;
      if (received > kWarmUpBytes) {
        ++recorded;
        state.frame_timestamps[ring_position] = last_timestamp;
        ring_position = (ring_position + 1) % kTimestampRingSize;
      }
    }

    const double elapsed = ElapsedSeconds(&clock);
    if (elapsed > duration + kExtraSeconds) {
      if (monitoring) {
        KV_LOG(KV_DL_WARNING,
               "KvApiToGentlParamModel::GetBandwidthAvailable - Monitoring Finished after "
               "duration %f sec\n",
               elapsed);
      } else if (loop->valid) {
        KV_LOG(KV_DL_TRACE,
               "KvApiToGentlParamModel::GetBandwidthAvailable - Measurement Finished after "
               "duration %f sec\n",
               elapsed);
      } else {
        KV_LOG(KV_DL_ERROR,
               "KvApiToGentlParamModel::GetBandwidthAvailable - Error: Measurement finished "
               "after timeout %f sec without valid result\n",
               elapsed);
      }
      return KV_OK;
    }
    if (recorded > 2) {
      if (!processing_started) {
        (void)TimeoutTimer_Start(&processing, 0);  // the timer keeps its start
        processing_started = true;
      }
      const double processed = ElapsedSeconds(&processing);
      // The rate over the recorded frames, at most the newest 4999
      // intervals of the ring.
      uint32_t intervals = recorded - 1;
      uint64_t first_timestamp = state.frame_timestamps[0];
      if (intervals > kTimestampRingSize) {
        intervals = kTimestampRingSize - 1;
        first_timestamp = state.frame_timestamps[ring_position];
      }
      const double period = static_cast<double>(last_timestamp - first_timestamp) /
                            kNanosecondsPerSecond / intervals;
      if (period > 0.0) {
        const double rate = static_cast<double>(payload) / period / kBytesPerMegabyte;
        // The timestamps are the camera's: frames stamped a few nanoseconds
        // apart give a rate past what the record holds, which is held at
        // its end instead of wrapping.
        const double mbit = rate * kBitsPerByte;
        *output = mbit >= static_cast<double>(INT32_MAX) ? static_cast<uint32_t>(INT32_MAX)
                                                          : static_cast<uint32_t>(mbit);
        model->available_bandwidth.value = static_cast<int32_t>(*output);
        loop->valid = true;
        if (monitoring && TimeoutTimer_IsExpired(&display) != 0) {
          PrintFrameRate(kFrameRateFormat, 1.0 / period, rate, static_cast<int>(intervals));
          (void)TimeoutTimer_Start(&display, kDisplayPeriodMs);  // the timer keeps its start
        }
      }
      // The processing time ends the measurement only after the frames
      // received so far gave their rate: a short duration still answers one.
      if (processed > duration) {
        KV_LOG(KV_DL_TRACE,
               "KvApiToGentlParamModel::GetBandwidthAvailable - Measurement Finished after "
               "processing duration %f sec\n",
               processed);
        return KV_OK;
      }
    }
    if (loop->retries <= 0) return KV_OK;
  }
}

// ---- slots ----

[[nodiscard]] int32_t FileNameSlot(Model* model, void* buffer, uint64_t* size) {
  return model->GetFFSFileName(static_cast<char*>(buffer), size);
}
[[nodiscard]] int32_t WriteFileGetSlot(Model* model, void* buffer, uint64_t*) {
  return model->GetWriteFileFFS(buffer);
}

[[nodiscard]] int32_t SetFileNameSlot(Model* model, const void* value, uint32_t size) {
  return model->SetFFSFileName(static_cast<const char*>(value), size);
}

}  // namespace

// ---- flash files ----

int32_t Model::GetFGentlFileSelectorFromKvFFSFileName(const char* name, uint32_t* selector) {
  const FFSFileSelectorRow* row = FindRowByName(name);
  if (row == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "GetFGentlFileSelectorFromKvFFSFileName error: unknown filename selected:%s\n", name);
    return KV_INVALID_ARG;
  }
  *selector = row->selector;
  return KV_OK;
}

int32_t Model::GetFGentlFileSelectorFromKvFFSFileId(uint32_t id, uint32_t* selector) {
  if (id >= ffs_present_count) {
    KV_LOG(KV_DL_FATAL, "GetFGentlFileSelectorFromKvFFSFileId error: unknown file id:%d\n",
           static_cast<int>(id));
    return KV_INVALID_ARG;
  }
  for (uint32_t row = 0; row < kFFSFileCount; ++row) {
    if (ffs_present_ids[row] == id) {
      *selector = FFSFileSelectorTable[row].selector;
      return KV_OK;
    }
  }
  KV_LOG(KV_DL_FATAL, "GetFGentlFileSelectorFromKvFFSFileId error: unknown id selected:%d\n",
         static_cast<int>(id));
  return KV_INVALID_ARG;
}

int32_t Model::GetFFSFileSize(uint32_t* output) {
  const int32_t result = gentl_.GetReg(FGenTL_FID_FileSize, output);
  if (result != KV_OK) return FileAccessFail(result, "GetFFSFileSize");
  return KV_OK;
}

namespace {

// Rebuilds the present-file list; `listed` tells whether the list was
// stored (a failure to give the camera its selection back comes after).
[[nodiscard]] int32_t RebuildFilesList(Model* model, bool* listed) {
  constexpr const char* kOperation = "UpdateFilesListId";
  Model& m = *model;
  *listed = false;
  std::memset(m.ffs_present_ids, kAbsentFile, sizeof(m.ffs_present_ids));
  m.ffs_present_count = 0;

  uint32_t kept_selector = 0;
  int32_t result = m.gentl_.GetReg(FGenTL_FID_FileSelector, &kept_selector);
  if (result != KV_OK) return FileAccessFail(result, kOperation);

  uint8_t count = 0;
  int32_t failure = KV_OK;
  for (uint32_t row = 0; row < Model::kFFSFileCount; ++row) {
    {
      // A camera refuses the selectors of files it does not have; only this
      // thread's messages are silenced meanwhile.
      KvLogQuietScope quiet;
      result =
          m.gentl_.SetReg(FGenTL_FID_FileSelector, Model::FFSFileSelectorTable[row].selector);
    }
    if (result != KV_OK) continue;
    uint32_t size = static_cast<uint32_t>(m.ffs_file_size.value);
    if (m.online != 0) {
      result = m.GetFFSFileSize(&size);
      if (result != KV_OK) {
        failure = result;
        break;
      }
    }
    if (size != 0) m.ffs_present_ids[row] = count++;
  }

  if (failure == KV_OK) {
    m.ffs_present_count = count;
    if (static_cast<uint32_t>(m.ffs_file_id.value) >= count) m.ffs_file_id.value = 0;
    *listed = true;
  } else {
    std::memset(m.ffs_present_ids, kAbsentFile, sizeof(m.ffs_present_ids));
  }
  // The camera's selection is given back whatever the probes found.
  result = m.gentl_.SetReg(FGenTL_FID_FileSelector, kept_selector);
  if (failure != KV_OK) return failure;
  if (result != KV_OK) return FileAccessFail(result, kOperation);
  return KV_OK;
}

}  // namespace

int32_t Model::UpdateFilesListId() {
  bool listed = false;
  return RebuildFilesList(this, &listed);
}

int32_t Model::SetFFSFileName(const char* name, uint32_t size) {
  constexpr const char* kOperation = "SetFFSFileName";
  if (name == nullptr) {
    LogFileAccessNull("filename_selected", kOperation);
    return KV_INVALID_ARG;
  }
  // The caller's bytes end at its terminator or its size.
  const std::string text(name, strnlen(name, size));
  if (online != 0) {
    uint32_t selector = 0;
    int32_t result = GetFGentlFileSelectorFromKvFFSFileName(text.c_str(), &selector);
    if (result != KV_OK) return result;
    result = gentl_.SetReg(FGenTL_FID_FileSelector, selector);
    if (result != KV_OK) return FileAccessFail(result, kOperation);
  }
  KvModelSetText(ffs_file_name_text, text.c_str());
  return KV_OK;
}

int32_t Model::GetFFSFileName(char* buffer, uint64_t* length) {
  if (buffer == nullptr) {
    LogFileAccessNull("string_value", "GetFFSFileName");
    return KV_INVALID_ARG;
  }
  std::strncpy(buffer, ffs_file_name_text, *length);
  *length = strnlen(ffs_file_name_text, kKvParamTextSize);
  return KV_OK;
}

int32_t Model::SetFFSFileId(uint32_t id) {
  if (ffs_present_count == 0) {
    // A camera that could not give its list has no list yet: its failure
    // is the answer, not "out of range". Offline there is no camera to ask
    // and the list stays empty.
    bool listed = false;
    const int32_t rebuilt = RebuildFilesList(this, &listed);
    if (!listed && online != 0) return rebuilt;
  }
  if (id < static_cast<uint32_t>(ffs_file_id.minimum) || id >= ffs_present_count) {
    KV_LOG(KV_DL_ERROR,
           "kvSetParam Error: parameter ffs_file_id value %d is out of range (%d:%d)\n",
           static_cast<int>(id), ffs_file_id.minimum, ffs_file_id.maximum);
    return KV_INVALID_ARG;
  }
  if (online != 0) {
    uint32_t selector = 0;
    int32_t result = GetFGentlFileSelectorFromKvFFSFileId(id, &selector);
    if (result != KV_OK) return result;
    result = gentl_.SetReg(FGenTL_FID_FileSelector, selector);
    if (result != KV_OK) return FileAccessFail(result, "SetFFSFileId");
    KvModelSetText(ffs_file_name_text, FindRowBySelector(selector)->name);
  }
  ffs_file_id.value = static_cast<int32_t>(id);
  return KV_OK;
}

int32_t Model::GetFFSFileId(uint32_t* output) {
  *output = static_cast<uint32_t>(ffs_file_id.value);
  return KV_OK;
}

int32_t Model::GetFFSFileId_Max(uint32_t* output) {
  // A list the camera could not give is no answer of "no file" (all ones);
  // offline the list is empty.
  bool listed = false;
  const int32_t rebuilt = RebuildFilesList(this, &listed);
  if (!listed && online != 0) return rebuilt;
  *output = static_cast<uint32_t>(ffs_present_count) - 1u;
  return KV_OK;
}

int32_t Model::GetFFSFileId_Min(uint32_t* output) {
  *output = static_cast<uint32_t>(ffs_file_id.minimum);
  return KV_OK;
}

int32_t Model::GetFFSFileId_Inc(uint32_t* output) {
  *output = static_cast<uint32_t>(ffs_file_id.increment);
  return KV_OK;
}

int32_t Model::SetFFSFileSize(int32_t value) {
  if (online != 0) return KV_READ_ONLY_PARAM;
  ffs_file_size.value = value;
  return KV_OK;
}

int32_t Model::GetFFSFileSizeParam(uint32_t* output) {
  *output = static_cast<uint32_t>(ffs_file_size.value);
  if (online == 0) return KV_OK;
  return GetFFSFileSize(output);
}

int32_t Model::GetFFSFileSize_Max(uint32_t* output) {
  *output = static_cast<uint32_t>(ffs_file_size.maximum);
  if (online == 0) return KV_OK;
  uint64_t partition_size = 0;
  const int32_t result = gentl_.GetReg(FGenTL_FID_PartitionSize, &partition_size);
  if (result != KV_OK) return FileAccessFail(result, "GetFFSFileSize_Max");
  if (partition_size <= UINT32_MAX) {
    *output = static_cast<uint32_t>(partition_size);
  } else {
    KV_LOG(KV_DL_WARNING,
           "GetFFSFileSize_Max: Partition size is bigger then 32bits of parameter value\n");
  }
  return KV_OK;
}

int32_t Model::GetFFSFileSize_Min(uint32_t* output) {
  *output = static_cast<uint32_t>(ffs_file_size.minimum);
  return KV_OK;
}

int32_t Model::GetFFSFileSize_Inc(uint32_t* output) {
  *output = static_cast<uint32_t>(ffs_file_size.increment);
  return KV_OK;
}

int32_t Model::GetReadFileFFS(void* buffer, uint64_t* length) {
  constexpr const char* kOperation = "GetReadFileFFS";
  if (length == nullptr) {
    LogFileAccessNull("content_size", kOperation);
    return KV_INVALID_ARG;
  }
  const int32_t result = gentl_.GetReg(FGenTL_FID_SelectedFileContent, buffer, length);
  if (result != KV_OK) return FileAccessFail(result, kOperation);
  return KV_OK;
}

int32_t Model::GetReadFileFFS_Size(uint64_t* length) {
  constexpr const char* kOperation = "GetReadFileFFS_Size";
  if (length == nullptr) {
    LogFileAccessNull("content_size", kOperation);
    return KV_INVALID_ARG;
  }
  const int32_t result = gentl_.GetReg(FGenTL_FID_SelectedFileContent, nullptr, length);
  if (result != KV_OK) return FileAccessFail(result, kOperation);
  return KV_OK;
}

int32_t Model::SetWriteFileFFS(const void* buffer, uint32_t length) {
  const uint64_t size = length;
  const int32_t result = gentl_.SetReg(FGenTL_FID_SelectedFileContent, buffer, size);
  if (result != KV_OK) return FileAccessFail(result, "SetWriteFileFFS");
  // The file is written; a list that cannot be read now is logged and read
  // again when its size is next asked.
  (void)UpdateFilesListId();
  return KV_OK;
}

int32_t Model::GetWriteFileFFS(void* buffer) {
  if (buffer == nullptr) {
    LogFileAccessNull("string_value", "GetWriteFileFFS");
    return KV_INVALID_ARG;
  }
  KV_LOG(KV_DL_FATAL,
         "KvApiToGentlParamModel::GetWriteFileFFS Error: Using Get WriteFileFFS not supported\n");
  return KV_NOT_SUPPORTED;
}

int32_t Model::GetFreeFFSSize_Handler(int64_t* output) {
  *output = free_ffs_size.value;
  if (online == 0) return KV_OK;
  uint64_t value = 0;
  const int32_t result = gentl_.GetReg(FGenTL_FID_PartitionFree, &value);
  if (result != KV_OK) return FileAccessFail(result, "GetFreeFFSSize_Handler");
  *output = static_cast<int64_t>(value);
  return KV_OK;
}

int32_t Model::GetUsedFFSSize_Handler(int64_t* output) {
  *output = used_ffs_size.value;
  if (online == 0) return KV_OK;
  uint64_t value = 0;
  const int32_t result = gentl_.GetReg(FGenTL_FID_PartitionUsed, &value);
  if (result != KV_OK) return FileAccessFail(result, "GetUsedFFSSize_Handler");
  *output = static_cast<int64_t>(value);
  return KV_OK;
}

// ---- bandwidth measurement ----

int32_t Model::BandwidthMeasurementDealocateBuffers() {
  BandwidthMeasurement& state = bandwidth_measurement;
  // Every buffer is given back and every setting restored even when a step
  // fails; the first failure is answered.
  int32_t first_failure = KV_OK;
  const auto note = [&first_failure](int32_t result, const char* call) {
    if (StreamOk(result)) return;
    (void)BandwidthCallFail(result, call);  // only the message
    if (first_failure == KV_OK) first_failure = result;
  };
  note(gentl_.FlushQueue(ACQ_QUEUE_ALL_DISCARD), "gentl_.FlushQueue(ACQ_QUEUE_ALL_DISCARD)");
  const auto count = static_cast<uint32_t>(state.buffers_count > 0 ? state.buffers_count : 0);
  if (state.dal_buff_handles != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      if (state.dal_buff_handles[i] != nullptr) {
        note(gentl_.RevokeBuffer(state.dal_buff_handles[i], nullptr, nullptr),
             "gentl_.RevokeBuffer(handle, NULL, NULL)");
      }
    }
    std::free(state.dal_buff_handles);
    state.dal_buff_handles = nullptr;
  }
  if (state.buffers != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      if (state.buffers[i] != nullptr) PageFree(state.buffers[i], state.buffer_size);
    }
    std::free(state.buffers);
    state.buffers = nullptr;
  }
  std::free(state.frame_timestamps);
  state.frame_timestamps = nullptr;
  state.buffers_count = 0;
  const int32_t restored = RestoreCamera(this, true, kRelease);
  return first_failure != KV_OK ? first_failure : restored;
}

int32_t Model::GetBandwidthAvailable(uint32_t* output) {
  BandwidthMeasurement& state = bandwidth_measurement;
  state.buffers_count = 0;
  state.buffer_size = 0;
  state.dal_buff_handles = nullptr;
  state.frame_timestamps = nullptr;
  state.height_increased = 0;
  state.saved_test_pattern_generator_selector = 0;
  state.changed = 0;
  if (output == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: available_bandwidth is NULL in:../API/kvFAPI/camera_model/"
           "kg_model_bandwidth %s/Line:%d\n",
           kMeasure, kBandwidthLine);
    return KV_INVALID_ARG;
  }
  *output = 0;
  KV_LOG(KV_DL_TRACE, "KvApiToGentlParamModel::GetBandwidthAvailable\n");
  // The image worker's thread reads the flag as well.
  if (std::atomic_ref<uint8_t>(acquisition_running).load() != 0) {
    KV_LOG(KV_DL_FATAL, "KvApiToGentlParamModel::GetBandwidthAvailable - error: already running\n");
    return KV_ACQUISITION_ALREADY_UP;
  }

  int32_t result = PrepareCamera(this);
  if (result != KV_OK) return FailBeforeBuffers(this, result);
  uint32_t payload = 0;
  uint32_t count = 0;
  result = SizeBuffers(this, &payload, &count);
  if (result != KV_OK) return FailBeforeBuffers(this, result);
  result = AllocateBuffers(this, payload, count);
  if (result != KV_OK) return FailWithBuffers(this, result);
  uint32_t queued = 0;
  result = AnnounceAndQueue(this, &queued);
  if (result != KV_OK) return FailWithBuffers(this, result);

  MeasureLoop loop = {nullptr, queued % count, kEventRetries, false};
  result = gentl_.RegisterEvent(EVENT_NEW_BUFFER, &loop.event);
  if (!StreamOk(result)) {
    return FailWithBuffers(
        this, BandwidthCallFail(result, "gentl_.RegisterEvent(EVENT_NEW_BUFFER, &event_handle)"));
  }
  result = gentl_.DataStreamStartAcquisition(kAcqStartFlagsDefault, kGenTLInfinite);
  if (!StreamOk(result)) {
    return FailWhileStreaming(
        this, BandwidthCallFail(result, "gentl_.DataStreamStartAcquisition("
                                        "ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE)"));
  }
  result = gentl_.SetReg(FGenTL_FID_AcquisitionStart, static_cast<uint32_t>(0));
  if (!StreamOk(result)) {
    return FailWhileStreaming(
        this, BandwidthCallFail(result, "gentl_.SetReg(FGenTL_FID_AcquisitionStart, 0)"));
  }

  result = RunMeasureLoop(this, &loop, output);
  if (result != KV_OK) return FailWhileStreaming(this, result);

  // Stop and give everything back: every step is tried, and the first
  // failure is answered once the camera's settings are back.
  int32_t stop_failure = gentl_.SetReg(FGenTL_FID_AcquisitionAbort, static_cast<uint32_t>(0));
  if (!StreamOk(stop_failure)) {
    (void)BandwidthCallFail(stop_failure, "gentl_.SetReg(FGenTL_FID_AcquisitionAbort, 0)");
  } else {
    stop_failure = KV_OK;
  }
  result = gentl_.DataStreamStopAcquisition(kAcqStopFlagsDefault);
  if (!StreamOk(result)) {
    (void)BandwidthCallFail(result, "gentl_.DataStreamStopAcquisition(ACQ_STOP_FLAGS_DEFAULT)");
    if (stop_failure == KV_OK) stop_failure = result;
  }
  result = BandwidthMeasurementDealocateBuffers();
  if (result != KV_OK && stop_failure == KV_OK) stop_failure = result;
  result = gentl_.UnregisterEvent(EVENT_NEW_BUFFER);
  if (!StreamOk(result)) {
    return FailWithBuffers(
        this, BandwidthCallFail(result, "gentl_.UnregisterEvent(EVENT_NEW_BUFFER)"));
  }
  result = WriteSetting(this, FGenTL_FID_TestPattern, kTestPatternOff);
  if (result == KV_OK) {
    result = WriteSetting(this, FGenTL_FID_TestPatternGeneratorSelector,
                          state.saved_test_pattern_generator_selector);
  }
  if (result != KV_OK) {
    // Clean-up after a failure whose code is answered; the restore logs its
    // own failure.
    (void)BandwidthFail(result, kMeasure);
    (void)RestoreTimingMode(this);
    return result;
  }
  if (stop_failure != KV_OK) {
    (void)RestoreTimingMode(this);  // as above
    return stop_failure;
  }
  if (loop.retries <= 0) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::GetBandwidthAvailable - Error: Timeout or error while "
           "measurement\n");
    (void)RestoreTimingMode(this);  // as above: the timeout is answered
    return KV_TIMEOUT;
  }
  result = RestoreTimingMode(this);
  if (result != KV_OK) return result;
  return loop.valid ? KV_OK : KV_TIMEOUT;
}

int32_t Model::GetBandwidthAvailable_Max(uint32_t* output) {
  *output = static_cast<uint32_t>(available_bandwidth.value);
  return KV_OK;
}

int32_t Model::GetBandwidthAvailable_Min(uint32_t* output) {
  *output = 0;
  return KV_OK;
}

int32_t Model::GetBandwidthAvailable_Inc(uint32_t* output) {
  *output = 1;
  return KV_OK;
}

// ---- limit_bandwidth ----

int32_t Model::SetBandwidthLimit(int32_t value) {
  if (online != 0) {
    const uint64_t bytes_per_second =
        static_cast<uint64_t>(static_cast<uint32_t>(value)) * kBytesPerSecondPerMbit;
    const int32_t result = gentl_.SetReg(FGenTL_FID_DeviceLinkThroughputLimit, bytes_per_second);
    if (result != KV_OK) return BandwidthFail(result, "SetBandwidthLimit");
  }
  limit_bandwidth.value = value;
  return KV_OK;
}

int32_t Model::GetBandwidthLimit(uint32_t* output) {
  constexpr const char* kOperation = "GetBandwidthLimit";
  *output = static_cast<uint32_t>(limit_bandwidth.value);
  if (online == 0) return KV_OK;
  uint32_t mode = 0;
  int32_t result = gentl_.GetReg(FGenTL_FID_DeviceLinkThroughputLimitMode, &mode);
  if (result != KV_OK) return BandwidthFail(result, kOperation);
  uint64_t bytes_per_second = 0;
  result = gentl_.GetReg(mode != 0 ? FGenTL_FID_DeviceLinkThroughputLimit
                                   : FGenTL_FID_DeviceLinkThroughputLimit_Max,
                         &bytes_per_second);
  if (result != KV_OK) return BandwidthFail(result, kOperation);
  *output = MbitFromBytesPerSecond(bytes_per_second);
  return KV_OK;
}

int32_t Model::GetBandwidthLimit_Max(uint32_t* output) {
  *output = static_cast<uint32_t>(limit_bandwidth.maximum);
  if (online == 0) return KV_OK;
  uint64_t bytes_per_second = 0;
  const int32_t result =
      gentl_.GetReg(FGenTL_FID_DeviceLinkThroughputLimit_Max, &bytes_per_second);
  if (result != KV_OK) return BandwidthFail(result, "GetBandwidthLimit_Max");
  *output = MbitFromBytesPerSecond(bytes_per_second);
  return KV_OK;
}

int32_t Model::GetBandwidthLimit_Min(uint32_t* output) {
  *output = static_cast<uint32_t>(limit_bandwidth.minimum);
  if (online == 0) return KV_OK;
  uint64_t bytes_per_second = 0;
  const int32_t result =
      gentl_.GetReg(FGenTL_FID_DeviceLinkThroughputLimit_Min, &bytes_per_second);
  if (result != KV_OK) return BandwidthFail(result, "GetBandwidthLimit_Min");
  *output = MbitFromBytesPerSecond(bytes_per_second);
  return KV_OK;
}

int32_t Model::GetBandwidthLimit_Inc(uint32_t* output) {
  *output = 1;
  return KV_OK;
}

// ---- table fills ----

void KvModelGetters_Fill_FlashFiles(KvModelGetterTable* table) {
  table->getters[KV_GETTER_FFS_FILE_ID] = UIntSlot<&Model::GetFFSFileId>;
  table->getters[KV_GETTER_FFS_FILE_ID_MAX] = UIntSlot<&Model::GetFFSFileId_Max>;
  table->getters[KV_GETTER_FFS_FILE_ID_MIN] = UIntSlot<&Model::GetFFSFileId_Min>;
  table->getters[KV_GETTER_FFS_FILE_ID_INC] = UIntSlot<&Model::GetFFSFileId_Inc>;
  table->getters[KV_GETTER_FFS_FILE_SIZE] = UIntSlot<&Model::GetFFSFileSizeParam>;
  table->getters[KV_GETTER_FFS_FILE_SIZE_MAX] = UIntSlot<&Model::GetFFSFileSize_Max>;
  table->getters[KV_GETTER_FFS_FILE_SIZE_MIN] = UIntSlot<&Model::GetFFSFileSize_Min>;
  table->getters[KV_GETTER_FFS_FILE_SIZE_INC] = UIntSlot<&Model::GetFFSFileSize_Inc>;
  table->getters[KV_GETTER_FREE_FFS_SIZE] = Int64Slot<&Model::GetFreeFFSSize_Handler>;
  table->getters[KV_GETTER_USED_FFS_SIZE] = Int64Slot<&Model::GetUsedFFSSize_Handler>;
  table->getters[KV_GETTER_READ_FILE_FFS] = TextSlot<&Model::GetReadFileFFS>;
  table->getters[KV_GETTER_READ_FILE_FFS_SIZE] = SizeSlot<&Model::GetReadFileFFS_Size>;
  table->getters[KV_GETTER_WRITE_FILE_FFS] = WriteFileGetSlot;
  table->getters[KV_GETTER_FFS_FILE_NAME] = FileNameSlot;
  table->getters[KV_GETTER_AVAILABLE_BANDWIDTH] = UIntSlot<&Model::GetBandwidthAvailable>;
  table->getters[KV_GETTER_AVAILABLE_BANDWIDTH_MAX] =
      UIntSlot<&Model::GetBandwidthAvailable_Max>;
  table->getters[KV_GETTER_AVAILABLE_BANDWIDTH_MIN] =
      UIntSlot<&Model::GetBandwidthAvailable_Min>;
  table->getters[KV_GETTER_AVAILABLE_BANDWIDTH_INC] =
      UIntSlot<&Model::GetBandwidthAvailable_Inc>;
  table->getters[KV_GETTER_LIMIT_BANDWIDTH] = UIntSlot<&Model::GetBandwidthLimit>;
  table->getters[KV_GETTER_LIMIT_BANDWIDTH_MAX] = UIntSlot<&Model::GetBandwidthLimit_Max>;
  table->getters[KV_GETTER_LIMIT_BANDWIDTH_MIN] = UIntSlot<&Model::GetBandwidthLimit_Min>;
  table->getters[KV_GETTER_LIMIT_BANDWIDTH_INC] = UIntSlot<&Model::GetBandwidthLimit_Inc>;
}

void KvModelSetters_Fill_FlashFiles(KvModelSetterTable* table) {
  table->setters[KV_SETTER_FFS_FILE_ID] = UIntSetterSlot<&Model::SetFFSFileId>;
  table->setters[KV_SETTER_FFS_FILE_SIZE] = IntSetterSlot<&Model::SetFFSFileSize>;
  table->setters[KV_SETTER_LIMIT_BANDWIDTH] = IntSetterSlot<&Model::SetBandwidthLimit>;
  KvModelSetters_FillStrings(table, {
      {"ffs_file_name", SetFileNameSlot},
      {"write_file_ffs", StringSetterSlot<&Model::SetWriteFileFFS>},
  });
}
