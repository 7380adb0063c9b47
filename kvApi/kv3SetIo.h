// The set chain's handlers for triggers, the timing mode and frame bursts,
// the general-purpose inputs and outputs with their debouncing, the status
// LEDs and the timestamp reset of a third-generation camera.
//
// Each runs after the row's family test, guard, reader and range (see
// kvApi/kv3SetChain.h) with the API mutex held, and keeps it through.
#pragma once

#include <cstdint>

#include "kvApi/kv3SetChain.h"

[[nodiscard]] int32_t kv3Set_TriggerSource(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_TriggerSelector(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_AcqTimingMode(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_FrameBurstCount(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_TriggerSoftware(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_TriggerDelay(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_GpiSelector(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_GpiMode(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_GpoSelector(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_GpoMode(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_LedSelector(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_LedMode(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_DebounceEnable(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_DebounceT0(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_DebounceT1(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_DebouncePolarity(Kv3SetCall& call);
// Before the value is read: the camera must report timestamp reset support
// (extension 1344), else KV_NOT_SUPPORTED_PARAM.
[[nodiscard]] int32_t kv3Guard_TimestampReset(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_TimestampResetMode(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_TimestampResetSource(Kv3SetCall& call);
