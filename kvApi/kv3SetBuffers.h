// The set chain's handlers for the look-up table, the acquisition and
// transport buffers, the sensor features, the raw device-unit registers and
// the extended feature of a third-generation camera.
//
// Each runs after the row's family test, guard, reader and range (see
// kvApi/kv3SetChain.h) with the API mutex held; the zf sensor feature value
// and the extended feature release it before their downsampling is applied.
#pragma once

#include <cstdint>

#include "kvApi/kv3SetChain.h"

struct kv3API_State;

// The bytes one frame takes in whole transport buffers: the transport buffer
// size times (1 + frame bytes / transport buffer size), so a frame that fills
// its buffers exactly takes one more; 0 when the transport buffer size is 0.
// The frame is the region of interest on the za and zk families and the
// whole mode on the others.
[[nodiscard]] uint64_t kv3API_FrameFootprint(const kv3API_State* state);

// Before the value is read: a zk camera without LUT support (extension 1345)
// answers 26.
[[nodiscard]] int32_t kv3Guard_ZkLut(Kv3SetCall& call);
// Before the value is read: 41 while acquisition runs.
[[nodiscard]] int32_t kv3Guard_AcquisitionIdle(Kv3SetCall& call);
// Before the value is read: 103 for any value type but a 32-bit integer.
[[nodiscard]] int32_t kv3Guard_IntegerOnly(Kv3SetCall& call);

[[nodiscard]] int32_t kv3Set_LutEnable(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_LutIndex(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_LutValue(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_AcqBufferSize(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_AcqBufferSizeUnit(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_TransportBufferSize(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_TransportPacketSize(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_TransportBufferCommit(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_BuffersQueueSize(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_RecentFrame(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_SensorFeatureSelector(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_SensorFeatureValue(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_DeviceUnitSelector(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_DeviceUnitRegisterSelector(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_DeviceUnitRegisterValue(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_ExtFeatureSelector(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_ExtFeature(Kv3SetCall& call);
