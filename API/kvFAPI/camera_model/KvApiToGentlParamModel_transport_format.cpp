// The choice of the camera's transport pixel format from the output
// settings: an ordered candidate list per case, each candidate probed with
// the camera's pixel format settable check until one is accepted.
#include <cstdint>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/camera_model/kvfapi_format_candidates.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"

namespace {

constexpr int32_t kPackingTypePfnc = 1;  // KV_DATA_PACK_PFNC_LSB_PACKING
constexpr int32_t kShutterRolling = 1;   // KV_SHUTTER_ROLLING
// The ToF readout mode read fails without a source line of its own.
constexpr int kGetTofReadoutModeLine = 0;

// The transport format of each ToF readout mode (KV_TOF_READOUT_MODE_A_ONLY
// 0 to KV_TOF_READOUT_MODE_A_AND_B 4), taken without a probe.
constexpr uint32_t kTofReadoutModeCount = 5;
constexpr uint32_t kTofFormats[kTofReadoutModeCount] = {
    0x84A20F0C,  // A only
    0x84A30F0C,  // B only
    0x84A05F0C,  // A minus B
    0x84A10F0C,  // A plus B
    0x84AB0F0C,  // A and B
};

void LogListMessage(const KvFormatCandidateList& list) {
  KV_LOG(list.severity, "KvApiToGentlParamModel::GetFormatFromKvApiParams %s", list.message);
}

[[nodiscard]] bool IsTaken(const KvFormatCandidate& candidate, int32_t shutter_type, bool raw32) {
  switch (candidate.condition) {
    case KV_CANDIDATE_RAW32_ONLY:
      return raw32;
    case KV_CANDIDATE_ROLLING_ONLY:
      return shutter_type == kShutterRolling;
    case KV_CANDIDATE_ALWAYS:
      break;
  }
  return true;
}

}  // namespace

int32_t KvApiToGentlParamModel::GetFormatFromKvApiParams(uint32_t* output, int32_t taps,
                                                         int32_t depth, int32_t packed,
                                                         int32_t packing_type,
                                                         int32_t shutter_type, bool raw32) {
  const KvCandidatePacking packing =
      packed == 0 ? KV_CANDIDATES_UNPACKED
                  : (packing_type == kPackingTypePfnc ? KV_CANDIDATES_PFNC : KV_CANDIDATES_GROUPED);
  // A depth has a case when some list of its packing serves it; the tap
  // count then selects among the unpacked lists.
  bool depth_has_case = false;
  const KvFormatCandidateList* list = nullptr;
  for (const KvFormatCandidateList& candidates : kKvFormatCandidateLists) {
    if (candidates.packing != packing || candidates.depth != depth) continue;
    depth_has_case = true;
    if (packing != KV_CANDIDATES_UNPACKED || candidates.taps == taps) {
      list = &candidates;
      break;
    }
  }
  if (!depth_has_case) {
    if (packed == 0) {
      KV_LOG(KV_DL_ERROR,
             "KvApiToGentlParamModel::GetFormatFromKvApiParams Error: unsupported "
             "unpacked bit depth:%d\n",
             depth);
    } else {
      KV_LOG(KV_DL_ERROR,
             "KvApiToGentlParamModel::GetFormatFromKvApiParams Error: unsupported "
             "packed bit depth:%d\n",
             depth);
    }
    return KV_NOT_SUPPORTED;
  }
  // No list for this tap count: the caller's format stands.
  if (list == nullptr) return KV_OK;

  for (uint32_t index = list->first; index < list->first + list->count; ++index) {
    const KvFormatCandidate& candidate = kKvFormatCandidates[index];
    // A refused probe only moves the search on.
    if (gentl_.SetReg(FGenTL_FID_PixelFormat_Settable, candidate.code) != KV_OK) continue;
    if (!IsTaken(candidate, shutter_type, raw32)) continue;
    *output = candidate.code;
    return KV_OK;
  }
  if (!list->tof_readout_step) {
    LogListMessage(*list);
    return KV_PROC_INPUT_FORMAT_UNSUPPORTED;
  }

  // A time-of-flight camera: every readout mode is probed; the current mode
  // then names the format.
  bool readout_modes = false;
  for (uint32_t mode = 0; mode < kTofReadoutModeCount; ++mode) {
    if (gentl_.SetReg(FGenTL_FID_TofReadoutMode_Settable, mode) == KV_OK) readout_modes = true;
  }
  if (!readout_modes) {
    LogListMessage(*list);
    return KV_PROC_INPUT_FORMAT_UNSUPPORTED;
  }
  int32_t mode = tof_readout_mode.value;
  if (online != 0) {
    const int32_t result = gentl_.GetReg(FGenTL_FID_TofReadoutMode, &mode);
    if (result != KV_OK) {
      if (result != KV_PARAM_CONDITIONALLY_NOT_AVAILABLE) {
        // Only the message: the list's own code is answered below.
        (void)KvModelHeaderFail(result, "GetTofReadoutMode", kGetTofReadoutModeLine);
      }
      LogListMessage(*list);
      return KV_PROC_INPUT_FORMAT_UNSUPPORTED;
    }
  }
  if (mode >= 0 && static_cast<uint32_t>(mode) < kTofReadoutModeCount) {
    *output = kTofFormats[mode];
  }
  return KV_OK;
}
