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

int32_t kv3Set_DeviceUserId(Kv3SetCall& call);
int32_t kv3Set_DeviceReset(Kv3SetCall& call);
int32_t kv3Set_Exposure(Kv3SetCall& call);
int32_t kv3Set_Gain(Kv3SetCall& call);
int32_t kv3Set_SensorMode(Kv3SetCall& call);
int32_t kv3Set_ShutterType(Kv3SetCall& call);
int32_t kv3Set_Downsampling(Kv3SetCall& call);
int32_t kv3Set_DownsamplingType(Kv3SetCall& call);
int32_t kv3Set_SensorTaps(Kv3SetCall& call);
int32_t kv3Set_SensorClockHz(Kv3SetCall& call);
int32_t kv3Set_SensorClockIndex(Kv3SetCall& call);
int32_t kv3Set_ImageFormat(Kv3SetCall& call);
int32_t kv3Set_Rgb32Alpha(Kv3SetCall& call);
int32_t kv3Set_ImageDataBitDepth(Kv3SetCall& call);
int32_t kv3Set_SensorBitDepth(Kv3SetCall& call);
int32_t kv3Set_OutputBitDepth(Kv3SetCall& call);
// Before the value is read: a mono camera with 8-bit mono output, or 8-bit
// raw output, has no packing (101).
int32_t kv3Guard_OutputBitPacking(Kv3SetCall& call);
int32_t kv3Set_OutputBitPacking(Kv3SetCall& call);
int32_t kv3Set_OutputBitPackingType(Kv3SetCall& call);
int32_t kv3Set_FrameRate(Kv3SetCall& call);
int32_t kv3Set_LimitBandwidth(Kv3SetCall& call);
int32_t kv3Set_OffsetX(Kv3SetCall& call);
int32_t kv3Set_OffsetY(Kv3SetCall& call);
int32_t kv3Set_Width(Kv3SetCall& call);
int32_t kv3Set_Height(Kv3SetCall& call);
int32_t kv3Set_RegionSelector(Kv3SetCall& call);
int32_t kv3Set_RegionMode(Kv3SetCall& call);
