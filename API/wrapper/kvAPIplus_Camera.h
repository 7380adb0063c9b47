// The object face of the camera API: one kvAPIplus_Camera per camera, holding
// the handle that the API's open calls return. Every failure of the API is
// thrown as kvAPIplus_Exception with the API's code and a text that names
// the failing method. With tracing on, methods print their name and the
// API's result code to standard output.
//
// kvAPIplus_Global acts on the camera API as a whole; make a temporary and
// call the method on it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "API/wrapper/kvAPIplus_Exception.h"
#include "API/wrapper/kvAPIplus_Image.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvTypedParams.h"

// A progress function for camera flash file transfers: receives the progress
// in percent. The camera API keeps one for the whole process (its
// "api_progress_callback" parameter).
typedef void (*kvAPIplus_ProgressCallback)(int percent);

class kvAPIplus_Global {
 public:
  // kvGetNumberDevices; a failure is thrown.
  [[nodiscard]] uint32_t GetNumberOfConnectedCameras();

  // Sets the global "cam_enum_golden_enabled" to 1; needs no camera.
  void EnableCamEnumGoldenEnabled() {
    AccessGlobalSet("EnableCamEnumGoldenEnabled", "cam_enum_golden_enabled", 1);
  }

 private:
  // The global form of the accessor template: the value goes to the global
  // parameter (null handle) without trace line or handle check, and a
  // non-zero code is thrown at once under the method's name.
  static void AccessGlobalSet(const char* method, const char* param, int32_t value) {
    const int32_t code = kvSetParamInt(nullptr, param, value);
    if (code != KV_OK) kvAPIplus_ThrowError(code, method);
  }
};

class kvAPIplus_Camera {
 public:
  static constexpr int32_t kDefaultImageTimeoutMs = 2000;

  kvAPIplus_Camera() = default;
  // Closes the camera; a failing close is not reported and never escapes.
  ~kvAPIplus_Camera();
  kvAPIplus_Camera(const kvAPIplus_Camera&) = delete;
  kvAPIplus_Camera& operator=(const kvAPIplus_Camera&) = delete;

  // ---- open and close ----
  // Each open closes the camera the object holds first (a failing close is
  // thrown and the object keeps that camera), then opens and keeps the new
  // handle. An open that reports success without a handle throws 1; a null
  // text throws 101 before anything else happens.
  void OpenFirst() { OpenByID(0); }
  void OpenByID(uint32_t index);
  void OpenBySN(const char* serial_number);
  void OpenByPath(const char* instance_path);
  void OpenByUserID(const char* user_id);
  void OpenByLocation(const char* location_path);
  // Closes a held camera; a failing close is thrown and the handle kept.
  void Close();

  // The held handle (null when closed), and its replacement by a handle the
  // caller already holds; the replaced handle is not closed.
  KVHANDLE GetHandle() const { return handle_; }
  void SetHandle(KVHANDLE handle) { handle_ = handle; }

  // Tracing: off at construction.
  void SetTraceEnabled(bool enabled) { trace_ = enabled; }

  // ---- acquisition and images ----
  void StartAcquisition();
  void StopAcquisition();
  // Follows successful starts and stops only.
  [[nodiscard]] bool IsAcquisitionStarted() const { return acquisition_started_; }
  // Fills image (null: the camera's own image) through kvGetImage with the
  // image time-out and returns it. The camera API points the record's
  // buffer at its memory or the caller's as the buffer policy says; a
  // buffer the image owned and the call replaced is freed.
  kvAPIplus_Image* GetNextImage(kvAPIplus_Image* image = nullptr);
  kvAPIplus_Image* GetOwnImage() { return &image_; }
  void SetNextImageTimeout(int32_t timeout_ms) { image_timeout_ms_ = timeout_ms; }
  [[nodiscard]] int32_t GetNextImageTimeout() const { return image_timeout_ms_; }

  [[nodiscard]] uint32_t GetNumberOfConnectedCameras() { return kvAPIplus_Global().GetNumberOfConnectedCameras(); }

  // ---- parameters by name ----
  // Arguments go to the camera API unchanged; a failure's text names the
  // method and the parameter ("GetKVAPIParamInt - width").
  void GetKVAPIParamStr(const char* name, char* buffer, int32_t size);
  void SetKVAPIParamStr(const char* name, const void* data, int32_t length);
  void GetKVAPIParamInt(const char* name, int32_t* value);
  void SetKVAPIParamInt(const char* name, int32_t value);
  void GetKVAPIParamFloat(const char* name, float* value);
  void SetKVAPIParamFloat(const char* name, float value);
  void SetKVAPIParam(const char* name, const void* value, uint32_t size, uint32_t type);
  void GetKVAPIParam(const char* name, void* value, uint32_t* size, uint32_t* type);

  // ---- result checks ----
  // With tracing on prints "res: <code>" and a line end; a non-zero code is
  // thrown with the method's name as context.
  void kvAPIplus_CheckResult(int32_t code, const char* method);
  // As kvAPIplus_CheckResult, the context being "<method> - <parameter>"
  // (cut to 4095 characters).
  void kvAPIplus_CheckResultWithParam(int32_t code, const char* method, const char* param);

  // ---- parameter members ----
  // One group per camera parameter, generated from kvAPIplus_CameraAccessors.csv:
  // Get<Name>, Get<Name>_Maximum/_Minimum/_Increment, Set<Name>, Is<Name>,
  // Enable<Name>, Disable<Name> and the buffer forms.
#include "API/wrapper/kvAPIplus_CameraAccessors.gen.h"

 protected:
  // ---- building blocks of the accessor template ----
  // The generated parameter members are made of these. A member runs: trace
  // line, handle check (the prologue; traced members only), one typed call
  // with the held handle, result check.

  // kTraced: prologue, call, result check. kDoubledPrologue: as kTraced, and
  // after its own prologue the prologue of its value getter (range getters).
  // kUntraced: no trace line; without a handle the member is refused with
  // code 1 (its result line when tracing) before any call. kUntracedGlobal:
  // no trace line and no handle check; the held handle goes to the call even
  // when null, which the camera API takes as a call on its global
  // parameters. Only members of global parameters are of this variant.
  enum class Variant { kTraced, kDoubledPrologue, kUntraced, kUntracedGlobal };

  // 1. "vAPIp:<method> ... " without a line end; integer setters show the
  // value to be set: "vAPIp:<method>(<value>) ... ".
  void TraceLine(const char* method) const {
    if (trace_) std::printf("vAPIp:%s ... ", method);
  }
  void TraceLine(const char* method, int32_t value) const {
    if (trace_) std::printf("vAPIp:%s(%d) ... ", method, value);
  }
  // 2. Without a handle: the result check of code 1 under the method's name.
  void CheckHandle(const char* method) {
    if (handle_ == nullptr) kvAPIplus_CheckResult(KV_INVALID_HANDLE, method);
  }
  void Prologue(Variant variant, const char* method, const char* value_getter = nullptr) {
    switch (variant) {
      case Variant::kUntracedGlobal:
        return;
      case Variant::kUntraced:
        CheckHandle(method);
        return;
      case Variant::kTraced:
      case Variant::kDoubledPrologue:
        TraceLine(method);
        CheckHandle(method);
        if (variant == Variant::kDoubledPrologue && value_getter != nullptr) {
          TraceLine(value_getter);
          CheckHandle(value_getter);
        }
        return;
    }
  }

  // 3. The typed calls. 64-bit values go through kvGetParam with size 8 and
  // kvTypeInteger64.
  [[nodiscard]] static int32_t TypedGet(KVHANDLE handle, const char* param, int32_t* value) {
    return kvGetParamInt(handle, param, value);
  }
  [[nodiscard]] static int32_t TypedGet(KVHANDLE handle, const char* param, float* value) {
    return kvGetParamFloat(handle, param, value);
  }
  [[nodiscard]] static int32_t TypedGet(KVHANDLE handle, const char* param, int64_t* value) {
    uint32_t size = sizeof(*value);
    uint32_t type = kvTypeInteger64;
    return kvGetParam(handle, param, value, &size, &type);
  }
  [[nodiscard]] static int32_t TypedSet(KVHANDLE handle, const char* param, int32_t value) {
    return kvSetParamInt(handle, param, value);
  }
  [[nodiscard]] static int32_t TypedSet(KVHANDLE handle, const char* param, float value) {
    return kvSetParamFloat(handle, param, value);
  }

  // 4. is kvAPIplus_CheckResult.

  // ---- the forms ----
  // Value and range getters (param carries ":max", ":min" or ":inc" for the
  // range getters; value_getter names the value getter of a doubled
  // prologue). The value starts at 0.
  template <typename T>
  T AccessGet(Variant variant, const char* method, const char* param,
              const char* value_getter = nullptr) {
    Prologue(variant, method, value_getter);
    T value = 0;
    kvAPIplus_CheckResult(TypedGet(handle_, param, &value), method);
    return value;
  }
  // Setters: integer setters trace their value, float setters their name.
  void AccessSet(Variant variant, const char* method, const char* param, int32_t value) {
    if (variant == Variant::kTraced || variant == Variant::kDoubledPrologue) {
      TraceLine(method, value);
      CheckHandle(method);
    } else {
      Prologue(variant, method);
    }
    kvAPIplus_CheckResult(TypedSet(handle_, param, value), method);
  }
  void AccessSet(Variant variant, const char* method, const char* param, float value) {
    Prologue(variant, method);
    kvAPIplus_CheckResult(TypedSet(handle_, param, value), method);
  }
  // Is<Name>: the read's code is ignored (no result line, no throw after
  // the prologue); a failed read answers false.
  [[nodiscard]] bool AccessIs(Variant variant, const char* method, const char* param) {
    Prologue(variant, method);
    int32_t value = 0;
    (void)TypedGet(handle_, param, &value);  // the code is ignored by contract (see above)
    return value != 0;
  }
  // Enable<Name> (1) and Disable<Name> (0).
  void AccessSwitch(Variant variant, const char* method, const char* param, int32_t value) {
    Prologue(variant, method);
    kvAPIplus_CheckResult(TypedSet(handle_, param, value), method);
  }
  // Text getter: the buffer holds what the camera API wrote, also when the
  // result check throws. A text that fills the buffer without a terminator
  // gets one in the buffer's last byte, and a successful read then fails
  // with KV_BUFFER_SIZE_TOO_SMALL under the method's name.
  void AccessGetText(Variant variant, const char* method, const char* param, char* buffer,
                     int32_t size) {
    Prologue(variant, method);
    int32_t code = kvGetParamString(handle_, param, buffer, static_cast<uint32_t>(size));
    if (buffer != nullptr && size > 0 &&
        std::memchr(buffer, '\0', static_cast<size_t>(size)) == nullptr) {
      buffer[size - 1] = '\0';
      if (code == KV_OK) code = KV_BUFFER_SIZE_TOO_SMALL;
    }
    kvAPIplus_CheckResult(code, method);
  }
  // Data getter: as the text getter, but the bytes are left as the camera
  // API wrote them (no terminator is looked for).
  void AccessGetData(Variant variant, const char* method, const char* param, char* buffer,
                     int32_t size) {
    Prologue(variant, method);
    kvAPIplus_CheckResult(
        kvGetParamString(handle_, param, buffer, static_cast<uint32_t>(size)), method);
  }
  // Buffer setter: the text with its length, measured once before the call
  // (a null text goes on with length 0).
  void AccessSetText(Variant variant, const char* method, const char* param, const char* text) {
    Prologue(variant, method);
    const uint32_t length = text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0;
    kvAPIplus_CheckResult(kvSetParamString(handle_, param, text, length), method);
  }
  // Progress function setter: the function's address is the value, with the
  // size of the pointer (null clears the camera API's progress function).
  void AccessSetCallback(Variant variant, const char* method, const char* param,
                         kvAPIplus_ProgressCallback callback) {
    Prologue(variant, method);
    kvAPIplus_CheckResult(kvSetParamString(handle_, param, reinterpret_cast<const char*>(callback),
                                           static_cast<uint32_t>(sizeof(callback))),
                          method);
  }

 private:
  // The open steps after the argument check.
  void OpenBy(uint32_t selector, const char* identifier, const char* method);
  void CloseHeldCamera();

  KVHANDLE handle_ = nullptr;
  int32_t image_timeout_ms_ = kDefaultImageTimeoutMs;
  kvAPIplus_Image image_;
  bool acquisition_started_ = false;
  bool trace_ = false;
};
