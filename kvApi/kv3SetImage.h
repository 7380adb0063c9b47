// The set chain's handlers for the device names, exposure and gain, sensor
// mode, shutter and downsampling, image format and bit depths, frame rate
// and bandwidth, and the region of interest of a third-generation camera.
//
// Each runs after the row's family test, reader and range (see
// kvApi/kv3SetChain.h) with the API mutex held; the handlers that change the
// camera's mode through kv3API_ApplyDownsampling from a format or mode choice
// release the mutex before that call, the others keep it through.
#pragma once

#include <cstdint>

#include "kvApi/kv3SetChain.h"
#include "legacy/ztApi.h"

// Runs fn on the camera context taken in its blocking form; 20 when it
// cannot be taken.
template <typename Fn>
[[nodiscard]] int32_t kv3API_InCameraContext(ZTDEVICEHANDLE* handle, Fn fn) {
  _CAMERA* camera = ztAcquireCameraContext(handle, 1);
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  fn(camera);
  ztReleaseCameraContext(handle, camera, 1);
  return KV_OK;
}

// Releases the API mutex and applies the state's downsampling, type and
// output bit depth again.
[[nodiscard]] int32_t kv3API_ReapplyDownsamplingUnlocked(Kv3SetCall& call);
// The common steps of the handlers. The mode set with the state's exposure,
// mode and region (its code); the same followed by the wait for the mode
// (10 when it never completes) and the exposure read back.
[[nodiscard]] int32_t kv3API_SetModeOnly(Kv3SetCall& call);
[[nodiscard]] int32_t kv3API_ApplyMode(Kv3SetCall& call);
// Stores `value` in `item`, runs `apply` and puts the previous value back
// when it fails; the code of `apply`.
[[nodiscard]] int32_t kv3API_KeepAndRestore(Kv3SetCall& call, uint32_t* item, uint32_t value,
                              int32_t (*apply)(Kv3SetCall&));

[[nodiscard]] int32_t kv3Set_DeviceUserId(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_DeviceReset(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_Exposure(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_Gain(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_SensorMode(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_ShutterType(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_Downsampling(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_DownsamplingType(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_SensorTaps(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_SensorClockHz(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_SensorClockIndex(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_ImageFormat(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_Rgb32Alpha(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_ImageDataBitDepth(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_SensorBitDepth(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_OutputBitDepth(Kv3SetCall& call);
// Before the value is read: a mono camera with 8-bit mono output, or 8-bit
// raw output, has no packing (101).
[[nodiscard]] int32_t kv3Guard_OutputBitPacking(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_OutputBitPacking(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_OutputBitPackingType(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_FrameRate(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_LimitBandwidth(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_OffsetX(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_OffsetY(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_Width(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_Height(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_RegionSelector(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_RegionMode(Kv3SetCall& call);
