// The set chain's handlers for cooling and the temperature selector, HDR,
// image flips, the camera's flash files and the names that are accepted
// without effect.
//
// Each runs after the row's family test, guard, reader and range (see
// kvApi/kv3SetChain.h) with the API mutex held through the call.
#pragma once

#include <cstdint>

#include "kvApi/kv3SetChain.h"

// The temperature the selector names: 0 the sensor's raw reading, 1 the
// sensor temperature, 2 the second value of the extended reading. 0 and the
// reading, the read's code, or 12 for another selector (logged).
[[nodiscard]] int32_t kv3API_ReadTemperature(ZTDEVICEHANDLE* handle, uint32_t selector, float* reading);

[[nodiscard]] int32_t kv3Set_Cooling(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_TargetTemperature(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_TemperatureSelector(Kv3SetCall& call);

// Before the value is read: a camera without HDR answers 106.
[[nodiscard]] int32_t kv3Guard_HdrSupported(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_Hdr(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_HdrKneepointCount(Kv3SetCall& call);
// "hdr_t1" and "hdr_kneepoint1" read the kneepoint count before the value.
[[nodiscard]] int32_t kv3Set_HdrT1(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_HdrT2(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_HdrKneepoint1(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_HdrKneepoint2(Kv3SetCall& call);

// The flips take only an integer type (0): kv3Guard_IntegerOnly.
[[nodiscard]] int32_t kv3Set_HorizontalFlip(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_VerticalFlip(Kv3SetCall& call);

[[nodiscard]] int32_t kv3Set_FfsFileName(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_FfsFileId(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_WriteFileFfs(Kv3SetCall& call);

// Accepted, nothing done.
[[nodiscard]] int32_t kv3Set_Accepted(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_SensorOutputChannelCount(Kv3SetCall& call);
