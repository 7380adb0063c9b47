// Exposure and gain writes and the frame-context ring they keep.
#include <atomic>
#include <cstring>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"

namespace {

// Lines of the accessors in the model's generated header that the failure
// messages carry; the model's header gives them no fixed line.
constexpr int kSetExposureTimeHandlerLine = 0;
constexpr int kSetGainHandlerLine = 0;
constexpr int kUpdateFrameContextLine = 0;

void LogModelFailure(const char* accessor, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../Include/kvFAPI/camera_model/"
         "KvApiToGentlParamModel-gen %s/Line:%d\n",
         accessor, line);
}

// Holds the frame-context lock of a model for one scope.
class FrameContextHold {
 public:
  // An exchange that returns 0 means the flag was free and is now taken. While it is held, the
  // inner loop only reads, so waiting threads do not keep writing to the shared byte. The lock is
  // not recursive: a second hold on the same flag in one thread spins forever.
  explicit FrameContextHold(uint8_t& flag) : flag_(flag) {
    while (flag_.exchange(1, std::memory_order_acquire) != 0) {
      while (flag_.load(std::memory_order_relaxed) != 0) {
      }
    }
  }
  // The release store pairs with the acquire exchange, so the next holder sees every write made
  // under the lock.
  ~FrameContextHold() { flag_.store(0, std::memory_order_release); }
  // A copy would clear the flag a second time, possibly while another thread holds it.
  FrameContextHold(const FrameContextHold&) = delete;
  FrameContextHold& operator=(const FrameContextHold&) = delete;

 private:
  std::atomic_ref<uint8_t> flag_;
};

}  // namespace

int32_t KvApiToGentlParamModel::CheckSetParam(const char*, int32_t, bool) {
  return KV_OK;
}

// Offline the value is dropped and KV_OK answered. Online the camera is written first, because
// UpdateFrameContext reads the exposure back from it. A failed refresh is answered as a failure
// although the camera has already accepted the value.
int32_t KvApiToGentlParamModel::SetExposureTime_Handler(float value) {
  if (online == 0) return KV_OK;
  int32_t result = gentl_.SetReg(FGenTL_FID_ExposureTime, value);
  if (result == KV_OK) result = UpdateFrameContext(false);
  if (result != KV_OK) {
    LogModelFailure("SetExposureTime_Handler", kSetExposureTimeHandlerLine);
  }
  return result;
}

int32_t KvApiToGentlParamModel::SetGain_Handler(float value) {
  if (online == 0) return KV_OK;
  int32_t result = gentl_.SetReg(FGenTL_FID_Gain, value);
  if (result == KV_OK) result = UpdateFrameContext(false);
  if (result != KV_OK) LogModelFailure("SetGain_Handler", kSetGainHandlerLine);
  return result;
}

// The camera is read before the lock is taken, so no other thread spins during register access. A
// failed exposure or mode id read returns before the ring is touched.
int32_t KvApiToGentlParamModel::UpdateFrameContext(bool make_current) {
  if (online == 0) return KV_OK;
  float exposure_value = 0.0f;
  uint64_t size = sizeof(exposure_value);
  int32_t result = gentl_.GetReg(FGenTL_FID_ExposureTime, &exposure_value, &size);
  if (result != KV_OK) {
    LogModelFailure("UpdateFrameContext", kUpdateFrameContextLine);
    return result;
  }
  float gain_value = 0.0f;
  // GetReg receives the size by pointer, so it is set again before the second read.
  size = sizeof(gain_value);
  result = gentl_.GetReg(FGenTL_FID_Gain, &gain_value, &size);
  // A failed gain read does not end the update; the entry records a gain of 0.
  if (result != KV_OK) {
    gain_value = 0.0f;
    if (result == KV_NOT_SUPPORTED) {
      KV_LOG(KV_DL_TRACE, "Camera desn't support gain\n");
    }
  }
  uint32_t mode_id = 0;
  result = gentl_.GetReg(FGenTL_FID_DeviceModeID, &mode_id);
  if (result != KV_OK) {
    LogModelFailure("UpdateFrameContext", kUpdateFrameContextLine);
    return result;
  }
  // The index is taken and advanced under the lock: two writers never
  // share an entry and a reader never sees half an entry.
  FrameContextHold hold(frame_context_lock_);
  if (frame_context_index_ >= kKvFrameContextCount) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel::UpdateFrameContext ERROR "
           "frame_context_index_ out of range:%d\n",
           static_cast<int>(frame_context_index_));
    return KV_INVALID_ARG;
  }
  FrameContext& entry = frame_context_[frame_context_index_];
  entry.mode_id = mode_id;
  entry.exposure = exposure_value;
  entry.gain = gain_value;
  // Both setters pass false, so their new entry becomes current only once GetFrameContext selects
  // it.
  if (make_current) current_frame_context_ = entry;
  // After the last slot the index returns to 0 and the oldest entry is overwritten next.
  frame_context_index_ = (frame_context_index_ + 1) % kKvFrameContextCount;
  if (top_context != nullptr) {
    std::atomic_ref<uint32_t>(top_context->device.last_mode_id).store(mode_id);
  }
  return KV_OK;
}

// Searches in slot order and makes the first match current, even when output is null. Without a
// match, the current context and output stay unchanged.
int32_t KvApiToGentlParamModel::GetFrameContext(uint32_t mode_id, FrameContext* output) {
  FrameContextHold hold(frame_context_lock_);
  for (const FrameContext& entry : frame_context_) {
    if (entry.mode_id != mode_id) continue;
    current_frame_context_ = entry;
    // The output may be the model's own current context, which the line above has already filled.
    if (output != nullptr && output != &current_frame_context_) *output = entry;
    return KV_OK;
  }
  return KV_ERRORCAMCONTEXT;
}

void KvApiToGentlParamModel::SetImageBlackLevelCache(int32_t value) {
  image_black_level.value = value;
}
