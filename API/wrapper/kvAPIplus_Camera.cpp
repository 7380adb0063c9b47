// Camera object: open and close, acquisition, images, parameters by name and
// the result checks; the global companion.
#include "API/wrapper/kvAPIplus_Camera.h"

#include <cstdio>

namespace {

// The by-name result check's context buffer.
constexpr size_t kParamContextSize = 4096;

}  // namespace

// ---- kvAPIplus_Global ----

uint32_t kvAPIplus_Global::GetNumberOfConnectedCameras() {
  uint32_t count = 0;
  const int32_t code = kvGetNumberDevices(&count);
  // No camera object is involved, hence no trace flag: the code goes straight to
  // kvAPIplus_ThrowError and no "res:" line is printed.
  if (code != KV_OK) kvAPIplus_ThrowError(code, "GetNumberOfConnectedCameras");
  return count;
}

// ---- kvAPIplus_Camera ----

kvAPIplus_Camera::~kvAPIplus_Camera() {
  // Close throws through kvAPIplus_CheckResult, and an exception leaving a destructor would end
  // the process through std::terminate.
  try {
    Close();
  } catch (...) {
    // The camera API keeps a camera it failed to close; nothing to add.
  }
}

// Close accepts a null handle too; the test here only keeps an open on an empty object from
// printing a "Close" trace line.
void kvAPIplus_Camera::CloseHeldCamera() {
  if (handle_ != nullptr) Close();
}

void kvAPIplus_Camera::OpenByID(uint32_t index) {
  CloseHeldCamera();
  if (trace_) std::printf("vAPIp:%s\n", "OpenByID");
  // handle_ is null at this point, because CloseHeldCamera either cleared it or threw. The null
  // test below therefore judges what this call stored.
  const int32_t code = kvOpenDevice(index, &handle_);
  kvAPIplus_CheckResult(code, "OpenByID");
  // The first check has let only KV_OK through, so this one can fail only for a missing handle.
  // With tracing on, a successful open prints its result line twice, once for each check.
  kvAPIplus_CheckResult(handle_ != nullptr ? code : KV_INVALID_HANDLE, "OpenByID");
}

// Shared tail of the four opens by text; method is both the trace name and the error context.
// Callers must refuse a null identifier first, because the held camera is closed before the
// identifier is used.
void kvAPIplus_Camera::OpenBy(uint32_t selector, const char* identifier, const char* method) {
  CloseHeldCamera();
  if (trace_) std::printf("vAPIp:%s\n", method);
  const int32_t code = kvOpenDeviceBy(selector, identifier, &handle_);
  kvAPIplus_CheckResult(code, method);
  kvAPIplus_CheckResult(handle_ != nullptr ? code : KV_INVALID_HANDLE, method);
}

void kvAPIplus_Camera::OpenBySN(const char* serial_number) {
  // Tested before OpenBy, so a null text throws while the held camera is still open.
  if (serial_number == nullptr) {
    kvAPIplus_ThrowError(KV_WRONG_PARAM_VALUE, "kvAPIplus_Camera::OpenBySN()");
  }
  OpenBy(KV_OPEN_BY_SN, serial_number, "OpenBySN");
}

void kvAPIplus_Camera::OpenByPath(const char* instance_path) {
  if (instance_path == nullptr) {
    kvAPIplus_ThrowError(KV_WRONG_PARAM_VALUE, "kvAPIplus_Camera::OpenByPath()");
  }
  OpenBy(KV_OPEN_BY_INST_PATH, instance_path, "OpenByPath");
}

void kvAPIplus_Camera::OpenByUserID(const char* user_id) {
  if (user_id == nullptr) {
    kvAPIplus_ThrowError(KV_WRONG_PARAM_VALUE, "kvAPIplus_Camera::OpenByUserID()");
  }
  OpenBy(KV_OPEN_BY_USER_ID, user_id, "OpenByUserID");
}

void kvAPIplus_Camera::OpenByLocation(const char* location_path) {
  if (location_path == nullptr) {
    kvAPIplus_ThrowError(KV_WRONG_PARAM_VALUE, "kvAPIplus_Camera::OpenByLocation()");
  }
  OpenBy(KV_OPEN_BY_LOC_PATH, location_path, "OpenByLocation");
}

void kvAPIplus_Camera::Close() {
  if (trace_) std::printf("vAPIp:%s\n", "Close");
  if (handle_ != nullptr) kvAPIplus_CheckResult(kvCloseDevice(handle_), "Close");
  // Must stay behind the check: a failing close throws past this line, so the handle survives and
  // Close can be called again.
  handle_ = nullptr;
}

void kvAPIplus_Camera::StartAcquisition() {
  // Throws KV_INVALID_HANDLE when no camera is held, so the API call below never sees a null
  // handle.
  Prologue(Variant::kTraced, "StartAcquisition");
  kvAPIplus_CheckResult(kvStartAcquisition(handle_), "StartAcquisition");
  // Reached only if the check did not throw, so a failed start leaves the flag as it was.
  acquisition_started_ = true;
}

void kvAPIplus_Camera::StopAcquisition() {
  Prologue(Variant::kTraced, "StopAcquisition");
  kvAPIplus_CheckResult(kvStopAcquisition(handle_), "StopAcquisition");
  acquisition_started_ = false;
}

kvAPIplus_Image* kvAPIplus_Camera::GetNextImage(kvAPIplus_Image* image) {
  Prologue(Variant::kTraced, "GetNextImage");
  kvAPIplus_Image* const target = image != nullptr ? image : &image_;
  // Saved before the call, because kvGetImage may overwrite image_data in the record and the old
  // pointer would then be lost.
  void* const previous = target->GetKvImg()->image_data;
  const int32_t code =
      kvGetImage(handle_, static_cast<uint32_t>(image_timeout_ms_), target->GetKvImg());
  // Runs before the check on purpose: the check may throw, and a replaced buffer would then leak
  // while the image still counted itself as owner.
  target->ReleaseReplacedBuffer(previous);
  kvAPIplus_CheckResult(code, "GetNextImage");
  return target;
}

// ---- parameters by name ----

void kvAPIplus_Camera::GetKVAPIParamStr(const char* name, char* buffer, int32_t size) {
  // The handle check matters for the parameter methods in particular: the camera API takes a null
  // handle as a call on its global parameters, so a closed camera would otherwise reach those.
  Prologue(Variant::kTraced, "GetKVAPIParamStr");
  // size must not be negative: the cast would turn -1 into 4294967295.
  kvAPIplus_CheckResultWithParam(
      kvGetParamString(handle_, name, buffer, static_cast<uint32_t>(size)), "GetKVAPIParamStr",
      name);
}

void kvAPIplus_Camera::SetKVAPIParamStr(const char* name, const void* data, int32_t length) {
  Prologue(Variant::kTraced, "SetKVAPIParamStr");
  // The length is passed explicitly, so data may hold zero bytes; like the size above, it must not
  // be negative.
  kvAPIplus_CheckResultWithParam(kvSetParamString(handle_, name, static_cast<const char*>(data),
                                                  static_cast<uint32_t>(length)),
                                 "SetKVAPIParamStr", name);
}

void kvAPIplus_Camera::GetKVAPIParamInt(const char* name, int32_t* value) {
  Prologue(Variant::kTraced, "GetKVAPIParamInt");
  kvAPIplus_CheckResultWithParam(kvGetParamInt(handle_, name, value), "GetKVAPIParamInt", name);
}

void kvAPIplus_Camera::SetKVAPIParamInt(const char* name, int32_t value) {
  Prologue(Variant::kTraced, "SetKVAPIParamInt");
  kvAPIplus_CheckResultWithParam(kvSetParamInt(handle_, name, value), "SetKVAPIParamInt", name);
}

void kvAPIplus_Camera::GetKVAPIParamFloat(const char* name, float* value) {
  Prologue(Variant::kTraced, "GetKVAPIParamFloat");
  kvAPIplus_CheckResultWithParam(kvGetParamFloat(handle_, name, value), "GetKVAPIParamFloat",
                                 name);
}

void kvAPIplus_Camera::SetKVAPIParamFloat(const char* name, float value) {
  Prologue(Variant::kTraced, "SetKVAPIParamFloat");
  kvAPIplus_CheckResultWithParam(kvSetParamFloat(handle_, name, value), "SetKVAPIParamFloat",
                                 name);
}

void kvAPIplus_Camera::SetKVAPIParam(const char* name, const void* value, uint32_t size,
                                     uint32_t type) {
  Prologue(Variant::kTraced, "SetKVAPIParam");
  kvAPIplus_CheckResultWithParam(kvSetParam(handle_, name, value, size, type), "SetKVAPIParam",
                                 name);
}

void kvAPIplus_Camera::GetKVAPIParam(const char* name, void* value, uint32_t* size,
                                     uint32_t* type) {
  // size and type go in as pointers and should be set before the call, as the 64-bit TypedGet does
  // with 8 and kvTypeInteger64.
  Prologue(Variant::kTraced, "GetKVAPIParam");
  kvAPIplus_CheckResultWithParam(kvGetParam(handle_, name, value, size, type), "GetKVAPIParam",
                                 name);
}

// ---- result checks ----

void kvAPIplus_Camera::kvAPIplus_CheckResult(int32_t code, const char* method) {
  // Printed before the throw, so failures show up in the trace too. It completes the open line
  // left by TraceLine: "vAPIp:GetNextImage ... res: 0".
  if (trace_) std::printf("res: %d\n", code);
  if (code != KV_OK) kvAPIplus_ThrowError(code, method);
}

void kvAPIplus_Camera::kvAPIplus_CheckResultWithParam(int32_t code, const char* method,
                                                      const char* param) {
  if (trace_) std::printf("res: %d\n", code);
  if (code == KV_OK) return;
  // The text is built only on failure. A context of 174 or more characters fits here but is
  // replaced by "(descr_too_long)" in kvAPIplus_ThrowError when the code has a text.
  char context[kParamContextSize] = {};
  // Null names are replaced because passing null for %s is undefined.
  std::snprintf(context, sizeof(context), "%s - %s", method != nullptr ? method : "",
                param != nullptr ? param : "(null)");
  kvAPIplus_ThrowError(code, context);
}
