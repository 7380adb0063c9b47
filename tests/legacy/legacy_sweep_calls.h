// The legacy library's exported calls that set or read camera state, as the
// failure sweep takes them: each setting with two values (the camera's
// present one, read back where a getter reads it, and another it takes),
// each getter with the bytes it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "legacy/ztApi.h"

namespace legacy_sweep {

// One value of a setting: the call that sets it.
struct SetCall {
  std::string text;
  std::function<int32_t(ZTDEVICEHANDLE*)> call;
};

struct Setting {
  std::string name;  // "ztSetExposure", "ztSetExtention 1013", ...
  SetCall a;         // the present value
  // Second values in the order they are tried: the first the camera takes
  // in a clean run is swept.
  std::vector<SetCall> b;
};

struct Getter {
  std::string name;
  size_t size = 0;  // the bytes the call writes into
  // Puts the call's inputs into the bytes (a record's size word) before it.
  std::function<void(uint8_t*)> prepare;
  std::function<int32_t(ZTDEVICEHANDLE*, uint8_t*)> get;
  // The call answers the value itself (no status): exempt from the check of
  // a failed read, its value still part of the state.
  bool returns_value = false;
};

// The settings of the open camera with their values, and the getters that
// answer it in a clean run.
std::vector<Setting> SettingsOf(ZTDEVICEHANDLE* handle);
// usb2: the camera is the USB 2.0 one, whose auxiliary registers ztReadReg
// reads (on the USB 3.0 cameras the call sends the USB 2.0 camera's request,
// which they do not take).
std::vector<Getter> GettersOf(ZTDEVICEHANDLE* handle, bool usb2);

}  // namespace legacy_sweep
