// Handlers of colour management, black level, lens texts, trigger delay,
// processing engine and the parameter-context list.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_model_slots.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Helpers.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "kvApi/kvapihelpers.h"
#include "platform/kv_log.h"

using namespace kvfapi_slots;

namespace {

using Model = KvApiToGentlParamModel;

// Source lines of the failed checks of this block: none are fixed.
constexpr int kImageSettingsLine = 0;

// Lens-layer text features.
constexpr uint32_t kLensCommData = FGenTL_FID_LensCommData;
constexpr uint32_t kLensModelName = FGenTL_FID_LensModelName;
constexpr uint32_t kLensSerialNumber = FGenTL_FID_LensSerialNumber;

// What proc_engine answers whatever was set.
constexpr int32_t kProcEngine = 1;
// The limits describe a range of 0 to 1, although the value slot answers 1 whatever the record
// holds.
constexpr int32_t kProcEngineMaximum = 1;
constexpr int32_t kProcEngineMinimum = 0;

// Logs and gives the code back unchanged, so handlers can report a failure and return it in one
// statement.
[[nodiscard]] int32_t Fail(int32_t code, const char* operation) {
  return KvModelFail(code, operation, kImageSettingsLine);
}

// "variable:<name> is null" of a handler; 11.
[[nodiscard]] int32_t NullVariable(const char* variable, const char* operation) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: variable:%s is null  in:../API/kvFAPI/camera_model/"
         "KvApiToGentlParamModel %s/Line:%d\n",
         variable, operation, kImageSettingsLine);
  return KV_INVALID_ARG;
}

// The device is a member of the top context, so the returned address is valid just as long as that
// context. A model without one yields null, which callers must test before use.
kvFAPI_Device* DeviceOf(Model* model) {
  return model->top_context != nullptr ? &model->top_context->device : nullptr;
}

// A float register value as whole µs: truncated, negative values and NaN
// as 0, values past 32 bits as the largest.
[[nodiscard]] uint32_t TruncateToUnsigned(float value) {
  // Written as a negated comparison because each comparison with NaN is false, so NaN also takes
  // this exit. A plain test for value <= 0 would let it through to the cast.
  if (!(value > 0.0f)) return 0;
  // The work is done in double because a float cannot hold 4294967295 exactly. Capping before the
  // cast matters, since converting an out-of-range value to an integer is undefined. For example,
  // 12.7 gives 12, 0.9 gives 0 and 5e9 gives 4294967295.
  const double whole = std::trunc(static_cast<double>(value));
  if (whole >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(whole);
}

// A float register read online as whole µs.
[[nodiscard]] int32_t ReadMicroseconds(Model* model, uint32_t feature, uint32_t* output,
                         const char* operation) {
  float value = 0.0f;
  uint64_t size = sizeof(value);
  // On failure the output is not written. GetTriggerDelay depends on this, as it has already
  // placed the recorded value there.
  const int32_t result = model->gentl_.GetReg(feature, &value, &size);
  if (result != KV_OK) return Fail(result, operation);
  *output = TruncateToUnsigned(value);
  return KV_OK;
}

// The checks every lens text access makes before it reaches the camera.
[[nodiscard]] int32_t CheckLensArguments(const void* buffer, bool size_missing, const char* operation) {
  if (buffer == nullptr) return NullVariable("buffer", operation);
  if (size_missing) return NullVariable("buffer_size", operation);
  return KV_OK;
}

[[nodiscard]] int32_t ReadLensText(Model* model, uint32_t feature, void* buffer, uint64_t* size,
                     const char* operation) {
  const int32_t checked = CheckLensArguments(buffer, size == nullptr, operation);
  if (checked != KV_OK) return checked;
  // The caller's size pointer goes straight to the register read, so it is both the capacity
  // offered and the place where that read can report a length.
  const int32_t result = model->gentl_.GetReg(feature, buffer, size);
  if (result != KV_OK) return Fail(result, operation);
  return KV_OK;
}

// ---- slots ----

[[nodiscard]] int32_t AnswerInt(void* buffer, int32_t value) {
  // Copied as bytes because the untyped buffer need not be aligned for an integer. The caller must
  // provide at least 4 bytes; the slots below ignore the size argument and do not update it.
  std::memcpy(buffer, &value, sizeof(value));
  return KV_OK;
}

[[nodiscard]] int32_t ProcEngineSlot(Model*, void* buffer, uint64_t*) { return AnswerInt(buffer, kProcEngine); }
[[nodiscard]] int32_t ProcEngineMaxSlot(Model*, void* buffer, uint64_t*) {
  return AnswerInt(buffer, kProcEngineMaximum);
}
[[nodiscard]] int32_t ProcEngineMinSlot(Model*, void* buffer, uint64_t*) {
  return AnswerInt(buffer, kProcEngineMinimum);
}

// The parameter-context text applied to the model's device.
[[nodiscard]] int32_t ContextListSlot(Model* model, const void* value, uint32_t size) {
  kvFAPI_Device* device = DeviceOf(model);
  // Without a top context there is no device to apply the text to, so the slot fails before
  // parsing anything.
  if (device == nullptr) return NullVariable("kvfapi_top_context_", "ParseAPIContextList");
  return ParseAPIContextList(device, static_cast<const char*>(value), size);
}

}  // namespace

// ---- colour management ----

int32_t KvApiToGentlParamModel::SetColorManagementApply_Handler(int32_t value) {
  constexpr const char* kHandler = "SetColorManagementApply_Handler";
  // Starts as not colour. With online at 0 the camera is not asked, so the request ends in the
  // branch that switches the stage off and answers KV_INVALID_ARG.
  int32_t colour = 0;
  if (online != 0) {
    const int32_t result = GetSensorColor_Handler(&colour);
    if (result != KV_OK) return Fail(result, kHandler);
  }
  KvChainHold chain(this);
  ImageProcessor* cms = FindProcessor(KVP_PROC_TYPE_CMS);
  if (cms == nullptr) {
    KV_LOG(KV_DL_TRACE,
           "KvApiToGentlParamModel::SetColorManagementApply_Handler - Error: Couldn't get "
           "processor\n");
    return KV_NOT_INITIALIZED;
  }
  if (colour == 0) {
    // Colour management needs colour: the stage stays off. Switching off
    // cannot fail.
    (void)cms->SetExecutionEnabled(false);
    return KV_INVALID_ARG;
  }
  // A stage whose workers do not start is not switched on.
  return cms->SetExecutionEnabled((value & 1) != 0);
}

// ---- black level ----

int32_t KvApiToGentlParamModel::SetImageBlackLevel(int32_t value) {
  // In processing-only mode the level is also kept in the device's image context cache, the one
  // GetApiContextList exports. The device is checked before either copy changes, so a failure
  // leaves the cache and the record in step. A negative level is stored in the cache modulo 2^32,
  // so -1 becomes 4294967295.
  if (processing_only != 0) {
    kvFAPI_Device* device = DeviceOf(this);
    if (device == nullptr) return NullVariable("kvfapi_top_context_", "SetImageBlackLevel");
    device->image_context_cache_.black_level = static_cast<uint32_t>(value);
  }
  image_black_level.value = value;
  return KV_OK;
}

// Writes 0 first, so each refusal below leaves a defined level in the output. The checks follow
// the pointer path from stream context to calibration context to its flag, and each one guards the
// next dereference.
int32_t KvApiToGentlParamModel::GetImageBlackLevel(int32_t* output) {
  constexpr const char* kHandler = "GetImageBlackLevel";
  *output = 0;
  if (gentl_.ctx_ == nullptr) return NullVariable("gentl_.ctx_", kHandler);
  if (gentl_.ctx_->cal_ctx == nullptr) return NullVariable("gentl_.ctx_->cal", kHandler);
  if (gentl_.ctx_->cal_ctx->image_black_level_unsupported != 0) return KV_NOT_SUPPORTED;
  *output = image_black_level.value;
  return KV_OK;
}

// ---- lens texts ----

int32_t KvApiToGentlParamModel::SetLensCommData(const void* buffer, uint32_t size) {
  constexpr const char* kHandler = "SetLensCommData";
  // An empty write is treated as a missing size and refused with KV_INVALID_ARG, so it cannot be
  // used to clear the text.
  const int32_t checked = CheckLensArguments(buffer, size == 0, kHandler);
  if (checked != KV_OK) return checked;
  // The register write takes a pointer to a 64-bit count, hence the widened local copy. Whatever
  // the call stores there is not passed back to the caller.
  uint64_t count = size;
  const int32_t result = gentl_.SetReg(kLensCommData, buffer, &count);
  if (result != KV_OK) return Fail(result, kHandler);
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetLensCommData(void* buffer, uint64_t* size) {
  return ReadLensText(this, kLensCommData, buffer, size, "GetLensCommData");
}

int32_t KvApiToGentlParamModel::GetLensModelName(void* buffer, uint64_t* size) {
  return ReadLensText(this, kLensModelName, buffer, size, "GetLensModelName");
}

int32_t KvApiToGentlParamModel::GetLensSerialNumber(void* buffer, uint64_t* size) {
  return ReadLensText(this, kLensSerialNumber, buffer, size, "GetLensSerialNumber");
}

// ---- trigger delay ----

int32_t KvApiToGentlParamModel::SetTriggerDelay(uint32_t value) {
  if (online != 0) {
    // The register is a float, which holds whole numbers exactly only up to 2^24. A delay of
    // 16777217 is sent as 16777216, while the record below keeps the number that was asked for.
    const int32_t result = gentl_.SetReg(FGenTL_FID_TriggerDelay, static_cast<float>(value));
    if (result != KV_OK) return Fail(result, "SetTriggerDelay");
  }
  // Reached offline or after the camera accepted the delay, so a rejected value does not enter the
  // record. Values above 2147483647 turn negative in the signed field, and the cast in
  // GetTriggerDelay turns them back.
  trigger_delay.value = static_cast<int32_t>(value);
  return KV_OK;
}

// The recorded delay goes out first and serves as the answer offline. Online the camera's value
// replaces it, truncated to whole µs; if that read fails, the output keeps the recorded delay
// beside the error code. The record itself is not refreshed by a read.
int32_t KvApiToGentlParamModel::GetTriggerDelay(uint32_t* output) {
  *output = static_cast<uint32_t>(trigger_delay.value);
  if (online == 0) return KV_OK;
  return ReadMicroseconds(this, FGenTL_FID_TriggerDelay, output, "GetTriggerDelay");
}

int32_t KvApiToGentlParamModel::GetTriggerDelay_Max(uint32_t* output) {
  // Offline the limit comes from the record. Online the camera is asked, and unlike in
  // GetTriggerDelay the output stays unwritten if that read fails.
  if (online == 0) {
    *output = static_cast<uint32_t>(trigger_delay.maximum);
    return KV_OK;
  }
  return ReadMicroseconds(this, FGenTL_FID_TriggerDelay_Max, output, "GetTriggerDelay_Max");
}

int32_t KvApiToGentlParamModel::GetTriggerDelay_Min(uint32_t* output) {
  if (online == 0) {
    *output = static_cast<uint32_t>(trigger_delay.minimum);
    return KV_OK;
  }
  return ReadMicroseconds(this, FGenTL_FID_TriggerDelay_Min, output, "GetTriggerDelay_Min");
}

// ---- parameter-context list ----

int32_t KvApiToGentlParamModel::GetApiContextList(void* buffer, uint64_t* size) {
  constexpr const char* kHandler = "GetApiContextList";
  kvFAPI_Device* device = DeviceOf(this);
  if (device == nullptr) return NullVariable("kvfapi_top_context_", kHandler);
  // The export takes a 32-bit count, so larger capacities are capped instead of cut. A size of
  // 4294967301 would otherwise shrink to 5.
  uint32_t count = *size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*size);
  // The count is copied back before the result is checked, so the caller sees what the export left
  // in it even when the call fails.
  const int32_t result = kvParametersContextListExport(
      top_context, static_cast<char*>(buffer), &count, &device->image_context_cache_);
  *size = count;
  if (result != KV_OK) return Fail(result, kHandler);
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetApiContextList_Size(uint64_t* size) {
  constexpr const char* kHandler = "GetApiContextList_Size";
  kvFAPI_Device* device = DeviceOf(this);
  if (device == nullptr) return NullVariable("kvfapi_top_context_", kHandler);
  uint32_t count = 0;
  // Same export with no buffer and a count of 0, which asks for the length alone. It uses the same
  // image context cache as GetApiContextList, so both describe the same state. Here the size is
  // written on success only.
  const int32_t result = kvParametersContextListExport(top_context, nullptr, &count,
                                                       &device->image_context_cache_);
  if (result != KV_OK) return Fail(result, kHandler);
  *size = count;
  return KV_OK;
}

// ---- table fills ----

void KvModelGetters_Fill_ImageSettings(KvModelGetterTable* table) {
  KvModelGetter* g = table->getters;
  g[KV_GETTER_IMAGE_BLACK_LEVEL] = IntSlot<&Model::GetImageBlackLevel>;
  // The limits come straight from the record, so they are answered even where GetImageBlackLevel
  // returns KV_NOT_SUPPORTED.
  g[KV_GETTER_IMAGE_BLACK_LEVEL_MAX] = IntField<&Model::image_black_level, kMaximum>;
  g[KV_GETTER_IMAGE_BLACK_LEVEL_MIN] = IntField<&Model::image_black_level, kMinimum>;
  g[KV_GETTER_IMAGE_BLACK_LEVEL_INC] = IntField<&Model::image_black_level, kIncrement>;

  g[KV_GETTER_LENS_COMM_DATA] = TextSlot<&Model::GetLensCommData>;
  g[KV_GETTER_LENS_MODEL_NAME] = TextSlot<&Model::GetLensModelName>;
  g[KV_GETTER_LENS_SERIAL_NUMBER] = TextSlot<&Model::GetLensSerialNumber>;

  g[KV_GETTER_TRIGGER_DELAY] = UIntSlot<&Model::GetTriggerDelay>;
  g[KV_GETTER_TRIGGER_DELAY_MAX] = UIntSlot<&Model::GetTriggerDelay_Max>;
  g[KV_GETTER_TRIGGER_DELAY_MIN] = UIntSlot<&Model::GetTriggerDelay_Min>;
  // Value, maximum and minimum can come from the camera, but the step is the recorded one, online
  // as well as offline.
  g[KV_GETTER_TRIGGER_DELAY_INC] = IntField<&Model::trigger_delay, kIncrement>;

  g[KV_GETTER_PROC_ENGINE] = ProcEngineSlot;
  g[KV_GETTER_PROC_ENGINE_MAX] = ProcEngineMaxSlot;
  g[KV_GETTER_PROC_ENGINE_MIN] = ProcEngineMinSlot;
  // The step is read from the proc_engine record, unlike the three constant answers above it.
  g[KV_GETTER_PROC_ENGINE_INC] = IntField<&Model::proc_engine, kIncrement>;

  g[KV_GETTER_KVAPI_CONTEXT_LIST] = TextSlot<&Model::GetApiContextList>;
  g[KV_GETTER_KVAPI_CONTEXT_LIST_SIZE] = SizeSlot<&Model::GetApiContextList_Size>;
}

// Integer setters are stored by index, while text setters are registered by parameter name. A name
// must match the one callers pass, so changing it here breaks the lookup without a compile error.
void KvModelSetters_Fill_ImageSettings(KvModelSetterTable* table) {
  KvModelSetter* s = table->setters;
  s[KV_SETTER_APPLY_CMS] = IntSetterSlot<&Model::SetColorManagementApply_Handler>;
  s[KV_SETTER_IMAGE_BLACK_LEVEL] = IntSetterSlot<&Model::SetImageBlackLevel>;
  s[KV_SETTER_TRIGGER_DELAY] = UIntSetterSlot<&Model::SetTriggerDelay>;

  KvModelSetters_FillStrings(table, {
      {"kvapi_context_list", ContextListSlot},
      {"lens_comm_data", StringSetterSlot<&Model::SetLensCommData>},
  });
}
