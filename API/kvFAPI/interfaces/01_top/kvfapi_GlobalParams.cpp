// Global parameters set with a null handle.
#include "API/kvFAPI/interfaces/01_top/kvfapi_GlobalParams.h"

#include <atomic>
#include <cstring>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Helpers.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "Layers/EAL/EAL_DeviceEnumerator.h"
#include "kvApi/kvSetParam.h"
#include "platform/kv_log.h"

// Applies settings that belong to the process and not to one camera. SetParamWithZeroHandle
// refuses null arguments, turns the value into a 32-bit integer and then compares the name with
// one known setting after another. A match is handled here, forwarded to the third-generation API
// with a null handle, written through the installed targets, or a mix of these. The extended
// settings take two calls in order: "ext_feature_selector" stores which one is meant, and
// "ext_feature" then applies a value to that stored choice.
int32_t global_ext_feature_selector = 1;
// Switched by extended setting 23: selecting 23 and then setting "ext_feature" to 1 makes this
// true, and 0 makes it false again.
bool call_log_enabled = false;

namespace {

// Source lines quoted by the failed-check messages.
constexpr int kNameNullLine = 675;
constexpr int kValueNullLine = 676;
constexpr int kConvertLine = 682;
constexpr int kAutoBandwidthLine = 693;
constexpr int kProcNumThreadsLine = 700;
constexpr int kSensorInitLine = 716;
constexpr int kNewProcessChainLine = 720;
constexpr int kGoldenLine = 724;
constexpr int kExtSelectorLine = 728;
constexpr int kExtValueLine = 732;

// Extended global settings.
constexpr int32_t kExtPcieIoctlLock = 13;
constexpr int32_t kExtTolerateSensorBoardId = 15;
constexpr int32_t kExtTolerateFrameBufferInit = 16;
constexpr int32_t kExtCallLog = 23;

// Stands in when nothing is installed, so that g_targets never holds null and readers need to test
// only the members.
const kvFAPI_GlobalTargets kNoTargets = {nullptr, nullptr, nullptr};
// Holds the address and not a copy, so an installed struct must stay alive until another one
// replaces it.
std::atomic<const kvFAPI_GlobalTargets*> g_targets{&kNoTargets};

// Hands the result back unchanged and only adds a log line on failure, so it can be wrapped around
// any call without altering what the caller gets.
[[nodiscard]] int32_t ExpectOk(int32_t result, int line) {
  if (result != KV_OK) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/01_top/"
           "kvfapi_Top %s/Line:%d\n",
           "SetParamWithZeroHandle", line);
  }
  return result;
}

// Passes on the caller's original value, size and type, not the converted integer, so the
// third-generation API does its own reading of them.
[[nodiscard]] int32_t Forward(const char* name, const void* value, uint32_t size,
                uint32_t type, int line) {
  return ExpectOk(kv3API_SetParam(nullptr, name, value, size, type), line);
}

}  // namespace

// The answer is not null even on the first call, when it points to the empty targets. A caller can
// keep it and pass it back later to restore the earlier state.
const kvFAPI_GlobalTargets* kvFAPI_SetGlobalTargets(
    const kvFAPI_GlobalTargets* targets) {
  return g_targets.exchange(targets != nullptr ? targets : &kNoTargets);
}

int32_t HandleGlobalExtendedFeatureSelector(int32_t selector) {
  switch (selector) {
    case kExtPcieIoctlLock:
    case kExtTolerateSensorBoardId:
    case kExtTolerateFrameBufferInit:
    case kExtCallLog:
      // Stored only for an accepted number, so a refused one keeps the earlier choice: after 13, a
      // request for 14 fails and 13 stays selected.
      global_ext_feature_selector = selector;
      return KV_OK;
    default:
      KV_LOG(KV_DL_ERROR,
             "HandleGlobalExtendedFeatureSelector - Unsupported global "
             "ExtendedFeatureSelector:%d\n",
             selector);
      return KV_WRONG_PARAM_VALUE;
  }
}

int32_t HandleGlobalExtendedFeatureValue(int32_t value) {
  // Any nonzero value switches the setting on, so 2 and -1 count the same as 1.
  const bool on = value != 0;
  EAL_DeviceEnumerator* root = g_targets.load()->root;
  switch (global_ext_feature_selector) {
    // An enumerator that cannot pass the setting to all of its
    // sub-enumerators answers why: some cameras would open without it.
    case kExtPcieIoctlLock:
      return root != nullptr ? root->SetGlobalPcieeIoctlLockEnabled(on) : KV_OK;
    case kExtTolerateSensorBoardId:
      return root != nullptr ? root->SetTolerateInvalidSensorBoardIdChecksum(on) : KV_OK;
    case kExtTolerateFrameBufferInit:
      return root != nullptr ? root->SetTolerateFrameBufferInitError(on) : KV_OK;
    case kExtCallLog:
      call_log_enabled = on;
      return KV_OK;
    // The start value 1 matches no case, so a value given before any successful selection ends
    // here.
    default:
      KV_LOG(KV_DL_ERROR,
             "HandleGlobalExtendedFeatureValue - Unsupported global "
             "ExtendedFeatureSelector:%d\n",
             global_ext_feature_selector);
      return KV_WRONG_PARAM_VALUE;
  }
}

int32_t SetParamWithZeroHandle(const char* name, const void* value,
                               uint32_t size, uint32_t type) {
  if (name == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: param_name is NULL in:../API/kvFAPI/interfaces/"
           "01_top/kvfapi_Top %s/Line:%d\n",
           "SetParamWithZeroHandle", kNameNullLine);
    return KV_INVALID_ARG;
  }
  if (value == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: val is NULL in:../API/kvFAPI/interfaces/01_top/"
           "kvfapi_Top %s/Line:%d\n",
           "SetParamWithZeroHandle", kValueNullLine);
    return KV_INVALID_ARG;
  }
  // Conversion comes before the name is looked at, so a value that cannot be converted fails with
  // the conversion's code even when the name is unknown.
  int32_t number = 0;
  const int32_t converted = ExpectOk(
      ParseValueToInt(nullptr, value, size, type, &number), kConvertLine);
  if (converted != KV_OK) return converted;
  const bool flag = number != 0;
  // Loaded once, so the whole call works with one set of targets even if another is installed
  // meanwhile.
  const kvFAPI_GlobalTargets* targets = g_targets.load();

  if (std::strcmp(name, "debug_level") == 0) {
    SetTraceLevel(number);
    return KV_OK;
  }
  // The settings the third-generation API keeps too are checked there
  // first: a value it refuses is not taken here either, so a failed set
  // leaves the next camera with the setting it had.
  if (std::strcmp(name, "auto_bandwidth_calculation") == 0) {
    const int32_t result = Forward(name, value, size, type, kAutoBandwidthLine);
    if (result == KV_OK && targets->auto_bandwidth_calculation != nullptr) {
      *targets->auto_bandwidth_calculation = flag;
    }
    return result;
  }
  if (std::strcmp(name, "proc_num_threads") == 0) {
    const int32_t result = Forward(name, value, size, type, kProcNumThreadsLine);
    if (result == KV_OK && targets->proc_num_threads != nullptr) {
      *targets->proc_num_threads = number;
    }
    return result;
  }
  // Accepted without any effect, though the value still had to pass the null check and the
  // conversion above.
  if (std::strcmp(name, "proc_engine") == 0) return KV_OK;
  if (std::strcmp(name, "cam_simulators_count") == 0) {
    // An enumerator that cannot pass the count to all of its
    // sub-enumerators answers why.
    if (targets->root != nullptr) return targets->root->SetNumberOfSimulators(number);
    return KV_OK;
  }
  if (std::strcmp(name, "cam_sensor_init_disabled") == 0) {
    const int32_t result = Forward(name, value, size, type, kSensorInitLine);
    // The root is asked only after the third-generation API has accepted the value, and its answer
    // becomes the result. With a root installed, KV_OK therefore means that both took it.
    if (result == KV_OK && targets->root != nullptr) {
      return targets->root->SetSensorInitializationDisable(flag);
    }
    return result;
  }
  if (std::strcmp(name, "new_process_chain_enable") == 0) {
    return Forward(name, value, size, type, kNewProcessChainLine);
  }
  if (std::strcmp(name, "cam_enum_golden_enabled") == 0) {
    return Forward(name, value, size, type, kGoldenLine);
  }
  if (std::strcmp(name, "ext_feature_selector") == 0) {
    // A refused selector is logged twice, first by the handler with the number and then here with
    // the line.
    return ExpectOk(HandleGlobalExtendedFeatureSelector(number),
                    kExtSelectorLine);
  }
  if (std::strcmp(name, "ext_feature") == 0) {
    return ExpectOk(HandleGlobalExtendedFeatureValue(number), kExtValueLine);
  }
  KV_LOG(KV_DL_ERROR, "Unsupported parameter zero handle type par:%s\n", name);
  return KV_WRONG_PARAM_TYPE;
}
