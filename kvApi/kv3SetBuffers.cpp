// The set chain's LUT, buffer, sensor-feature, register and extended-feature
// handlers (see the header).
#include "kvApi/kv3SetBuffers.h"

#include <algorithm>
#include <cstring>

#include "kvApi/kv3AcqBufferParams.h"
#include "kvApi/kv3ModelGroups.h"
#include "kvApi/kv3Modes.h"
#include "kvApi/kv3SetImage.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvSetParam.h"
#include "kvApi/kvapihelpers.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"

namespace {

// These values are matched against the state's Family and also number the bits of a chain row's
// families mask: zk is 5, so its bit is 32. No family here has the value 4, so
// FeatureFamilyRefusal answers such a state as unknown hardware.
enum Family : uint32_t { kZt = 0, kZf = 1, kZa = 2, kZy = 3, kZk = 5, kZe = 6 };

constexpr uint32_t kExtLutSupported = 1345;
constexpr uint32_t kExtRecentFrame = 1052;
constexpr uint32_t kExtZkSensorFeature = 1104;
// The zy LUT sizes, by device name.
constexpr uint32_t kZyLargeLut = 4096;
constexpr uint32_t kZySmallLut = 1024;
constexpr int32_t kZyLutValueMax = 255;
constexpr uint32_t kDeviceNameSize = 4096;
// Queue sizes: the fixed limit of the zt, zf and zy families, and the least.
constexpr uint64_t kFixedQueueLimit = 128;
constexpr int32_t kQueueMin = 3;
constexpr int32_t kCommitMin = 3;
// The zf timing-mode sensor feature, and the only extended feature.
constexpr int32_t kZfTimingFeature = 4;
constexpr uint32_t kExtFeatureSelector = 6;
// Words of the extended mode record after the region (see ztSettings.h): the
// packets per transport buffer and the packet-size index (low 16 bits).
constexpr size_t kModeExPackets = 4;
constexpr size_t kModeExPacketSizeIndex = 5;

// The LUT message of a name refused during acquisition.
[[nodiscard]] int32_t RefuseDuringAcquisition(Kv3SetCall& call, const char* what) {
  KV_LOG(KV_DL_FATAL, "KVA(%04x):kvSetParam %s can't be changed when acquisition is active\n",
         kv3API_LogTag(call.handle), what);
  return KV_ACQUISITION_ALREADY_UP;
}

// The zk LUT has 2^depth entries, the depth being the sensor's highest.
[[nodiscard]] uint64_t ZkLutEntries(const kv3API_State* s) {
  // Depth 12 gives 4096 entries. The cap at 31 keeps the 64-bit shift defined, and 2^31 already
  // lies above the largest int32_t, so a greater depth would admit no further value.
  return uint64_t{1} << std::min<uint32_t>(s->SensorBitDepth[2], 31);
}

// One bound serves both the index and the value of a zk LUT: at depth 12 each runs 0 .. 4095.
[[nodiscard]] bool InZkLut(const kv3API_State* s, int32_t value) {
  return value >= 0 && static_cast<uint64_t>(value) < ZkLutEntries(s);
}

// ztSetMode with the state's mode and region and the completion wait, the
// exposure left as it was.
[[nodiscard]] int32_t SetModeAndWait(Kv3SetCall& call) {
  const kv3API_State* s = call.state;
  const int32_t set = ztSetMode(call.handle, s->Exposure, s->SensorMode, s->OffsetX,
                                s->OffsetY, s->Width, s->Height);
  // A refused mode set returns at once, because there is no new mode to wait for.
  if (set != KV_OK) return set;
  return kv3API_WaitForMode(call.handle) ? KV_OK : KV_TIMEOUT;
}

[[nodiscard]] bool AcquisitionUp(Kv3SetCall& call) { return isAcquisitionIsUp(call.handle) != 0; }

}  // namespace

uint64_t kv3API_FrameFootprint(const kv3API_State* s) {
  const uint64_t buffer = s->TransferSize;
  // Zero keeps the division below defined and tells callers that no footprint is known:
  // kv3Set_AcqBufferSize then leaves the field buffer count alone, and kv3Set_BuffersQueueSize
  // refuses every count.
  if (buffer == 0) return 0;
  const bool roi = s->Family == kZa || s->Family == kZk;
  // Held in 64 bits so that the product of width, height and bytes per pixel is not cut to 32.
  const uint64_t width = roi ? s->Width : s->ModeDescriptor[0];
  const uint64_t height = roi ? s->Height : s->ModeDescriptor[1];
  const uint64_t bytes = width * height * kv3API_BytesPerPixel(s);
  // With 1000-byte buffers, a frame of 2500 bytes gives 1000 * (1 + 2) = 3000.
  return buffer * (1 + bytes / buffer);
}

int32_t kv3Guard_ZkLut(Kv3SetCall& call) {
  // The extension is asked for on zk only; every other family passes, and the handlers decide what
  // the name does there.
  if (call.state->Family == kZk && !kv3API_IsExtensionSet(call.handle, kExtLutSupported)) {
    return KV_NOT_IMPLEMENTED;
  }
  return KV_OK;
}

int32_t kv3Guard_AcquisitionIdle(Kv3SetCall& call) {
  return AcquisitionUp(call) ? KV_ACQUISITION_ALREADY_UP : KV_OK;
}

int32_t kv3Guard_IntegerOnly(Kv3SetCall& call) {
  return call.type == kvTypeInteger ? KV_OK : KV_WRONG_PARAM_TYPE;
}

// ---------------------------------------------------------------------------
// Look-up table.

int32_t kv3Set_LutEnable(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const uint32_t value = static_cast<uint32_t>(call.number);
  if (s->Family == kZk) {
    // The step has no captures and sends LutEnable from the state, not the call's number, so the
    // field must already hold the new value when the step runs.
    return kv3API_KeepAndRestore(call, &s->LutEnable, value, [](Kv3SetCall& c) {
      if (c.state->AcquisitionRunning != 0) return RefuseDuringAcquisition(c, "LUT)EN");
      return ztSetLUTenable(c.handle, c.state->LutEnable);
    });
  }
  if (s->Family == kZy) {
    // The LUT is configured from the state before the mode is applied, and the mode's code is the
    // answer.
    return kv3API_KeepAndRestore(call, &s->LutEnable, value, [](Kv3SetCall& c) {
      kv3API_ConfigureLUT(c.handle, c.state);
      return kv3API_ApplyMode(c);
    });
  }
  // On the remaining families the flag is only recorded; no camera call follows.
  s->LutEnable = value;
  return KV_OK;
}

int32_t kv3Set_LutIndex(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  if (s->Family == kZk) {
    if (!InZkLut(s, value)) return KV_WRONG_PARAM_VALUE;
    if (s->AcquisitionRunning != 0) return RefuseDuringAcquisition(call, "LUT index");
  } else if (s->Family == kZy) {
    char name[kDeviceNameSize] = {};
    // The table size follows from the device name, so a name that cannot be read ends the set with
    // the index unchanged.
    const int32_t named = ztGetDeviceName(call.handle, name, sizeof(name));
    if (named != KV_OK) return named;
    const uint32_t entries = kv3API_IsZyLargeLutName(name) ? kZyLargeLut : kZySmallLut;
    // The unsigned comparison refuses negatives too: -1 becomes 4294967295. With the small table
    // 1023 passes and 1024 does not.
    if (static_cast<uint32_t>(value) >= entries) return KV_WRONG_PARAM_VALUE;
  } else {
    // Other families accept the name but ignore it; LutIndex keeps its old value.
    return KV_OK;
  }
  s->LutIndex = static_cast<uint16_t>(value);
  return KV_OK;
}

int32_t kv3Set_LutValue(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  // The remainder keeps the position below kKv3LutValueCount whatever LutIndex holds.
  const uint32_t index = s->LutIndex % kKv3LutValueCount;
  if (s->Family == kZk) {
    if (!InZkLut(s, value)) return KV_WRONG_PARAM_VALUE;
    if (s->AcquisitionRunning != 0) return RefuseDuringAcquisition(call, "LUT value");
    // The camera is set first, so a point it refuses never reaches the copy that the get side
    // answers from.
    const int32_t set = ztSetLUTpoint(call.handle, s->LutIndex, static_cast<uint32_t>(value));
    if (set != KV_OK) return set;
    // The get side answers the point from the block's copy of the table.
    const auto point = static_cast<uint16_t>(value);
    // Entries are two bytes wide, so index 10 lies 20 bytes past kKv3LutValuesOffset.
    std::memcpy(reinterpret_cast<uint8_t*>(s) + kKv3LutValuesOffset + 2 * index, &point,
                sizeof(point));
    return KV_OK;
  }
  if (s->Family != kZy) return KV_OK;
  // An entry holds 0 .. 255: a negative value would be stored as its low
  // byte (-1 as 255).
  if (value < 0 || value > kZyLutValueMax) return KV_WRONG_PARAM_VALUE;
  Kv3LutRecord* record = kv3API_LutRecordOf(s);
  record->count = 1;
  record->size = static_cast<uint16_t>(kKv3LutRecordSize);
  record->values[index] = static_cast<uint8_t>(value);
  // While the LUT is off, the value is only kept in the record and no ztSetLUT call is made.
  if (s->LutEnable != 0) {
    record->first_index = static_cast<uint16_t>(index);
    record->entries = static_cast<uint16_t>(index);
    record->identity = 0;
    // The record in the block is the table in force, whatever the camera
    // made of it.
    (void)ztSetLUT(call.handle, record);
  }
  return KV_OK;
}

// ---------------------------------------------------------------------------
// Buffers and transport.

int32_t kv3Set_AcqBufferSize(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const uint32_t size = static_cast<uint32_t>(call.number);
  // The state takes the size only after the library has accepted it.
  const int32_t set = ztSetAcquisitionBufferSize(call.handle, size);
  if (set != KV_OK) return set;
  s->AcqBufferSize = size;
  const uint64_t footprint = kv3API_FrameFootprint(s);
  // The count is only ever lowered here, never raised. With a footprint of 3000 and 10 field
  // buffers, 30000 bytes are needed: a size of 30000 or more changes nothing further, while 20000
  // cuts the count to 6.
  if (footprint == 0 || size >= footprint * s->FieldBufferCount) return KV_OK;
  const uint32_t fields = static_cast<uint32_t>(size / footprint);
  const int32_t counted = ztSetNumberFieldBuffers(call.handle, fields);
  if (counted != KV_OK) return counted;
  s->FieldBufferCount = fields;
  return KV_OK;
}

// Any unit is accepted and none is kept; kv3Set_AcqBufferSize uses its number as given.
int32_t kv3Set_AcqBufferSizeUnit(Kv3SetCall& /*call*/) { return KV_OK; }

int32_t kv3Set_TransportBufferSize(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  ZtModeEx record{};
  if (s->Family == kZf) {
    // The zf record is read first so that its other words go back unchanged. The other families
    // start from a zeroed record holding just the mode.
    const int32_t read = ztGetModeEx(call.handle, &record);
    if (read != KV_OK) return read;
  } else {
    record.mode = s->SensorMode;
  }
  // The get side's range, its maximum brought down to whole packets.
  Kv3IntRange range{};
  const int32_t ranged = kv3API_TransportBufferSizeRange(call.handle, s, &range);
  if (ranged != KV_OK) return ranged;
  const uint32_t packet = static_cast<uint32_t>(range.step);
  const uint32_t minimum = static_cast<uint32_t>(range.minimum);
  // A maximum of 10000 with packets of 4096 comes down to 8192. A packet size of 0 makes the
  // maximum 0 instead of dividing by it.
  const uint32_t maximum =
      packet == 0 ? 0 : static_cast<uint32_t>(range.maximum) / packet * packet;
  const uint32_t size = static_cast<uint32_t>(call.number);
  if (call.number < 0 || size < minimum || size > maximum) return KV_WRONG_PARAM_VALUE;
  // Rounded up so that the packets cover the whole size: 10000 bytes in packets of 4096 take 14095
  // / 4096 = 3.
  record.family_fields[kModeExPackets] = packet == 0 ? 0 : (size + packet - 1) / packet;
  const int32_t set = ztSetModeEx(call.handle, &record);
  if (set != KV_OK) return set;
  // The size is kept as requested, not rounded to packets, and kv3API_FrameFootprint works from
  // it.
  s->TransferSize = size;
  return KV_OK;
}

int32_t kv3Set_TransportPacketSize(Kv3SetCall& call) {
  uint32_t position = 0;
  // The packet size must be one the list knows; the record takes its position there, not the size
  // itself.
  const int32_t listed =
      kv3API_PacketSizeIndex(&position, static_cast<uint32_t>(call.number));
  if (listed != KV_OK) return listed;
  ZtModeEx record{};
  // The current record is changed and written back, so the fields not touched here keep their
  // values.
  const int32_t read = ztGetModeEx(call.handle, &record);
  if (read != KV_OK) return read;
  uint32_t& index_word = record.family_fields[kModeExPacketSizeIndex];
  // Only the low half is replaced: 0x00030001 with position 4 becomes 0x00030004.
  index_word = (index_word & 0xFFFF0000u) | position;
  record.family_fields[kModeExPackets] =
      position == 0 ? 0 : call.state->TransferSize / position;
  return ztSetModeEx(call.handle, &record);
}

int32_t kv3Set_TransportBufferCommit(Kv3SetCall& call) {
  if (AcquisitionUp(call)) return KV_ACQUISITION_ALREADY_UP;
  const uint32_t family = call.state->Family;
  if (family != kZk && family != kZe) return KV_NOT_SUPPORTED_PARAM;
  const int32_t count = call.number;
  // The lower bound comes first, so the cast never sees a negative count. The product is taken in
  // 64 bits: 3000 buffers of 2000000 bytes make 6000000000, which would wrap in 32.
  if (count < kCommitMin ||
      static_cast<uint64_t>(count) * call.state->TransferSize > kKv3TransportMemoryLimit) {
    return KV_WRONG_PARAM_VALUE;
  }
  // The count is written inside the camera context; the code of taking that context is the answer.
  return kv3API_InCameraContext(call.handle, [count](_CAMERA* camera) {
    ztTransportBufferCommitCount(camera) = static_cast<uint32_t>(count);
  });
}

int32_t kv3Set_BuffersQueueSize(Kv3SetCall& call) {
  if (AcquisitionUp(call)) return KV_ACQUISITION_ALREADY_UP;
  kv3API_State* s = call.state;
  uint64_t limit = kFixedQueueLimit;
  if (s->Family != kZt && s->Family != kZf && s->Family != kZy) {
    // Without a transport buffer size no frame fits the acquisition buffer.
    const uint64_t footprint = kv3API_FrameFootprint(s);
    // An acquisition buffer of 20000 with a footprint of 3000 allows 6, the same quotient
    // kv3Set_AcqBufferSize uses. A quotient below 3 leaves no acceptable count.
    limit = footprint == 0 ? 0 : s->AcqBufferSize / footprint;
  }
  const int32_t count = call.number;
  if (count < kQueueMin || static_cast<uint64_t>(count) > limit) return KV_WRONG_PARAM_VALUE;
  const int32_t set = ztSetNumberFieldBuffers(call.handle, static_cast<uint32_t>(count));
  if (set != KV_OK) return set;
  s->FieldBufferCount = static_cast<uint32_t>(count);
  return KV_OK;
}

int32_t kv3Set_RecentFrame(Kv3SetCall& call) {
  call.state->RecentFrame = static_cast<uint32_t>(call.number);
  return ztSetExtention(call.handle, kExtRecentFrame, static_cast<uint32_t>(call.number));
}

// ---------------------------------------------------------------------------
// Sensor features.

namespace {

[[nodiscard]] bool IsZkFeatureModel(const kv3API_State* s) {
  // A test of the model within the family: the selector set answers KV_NOT_SUPPORTED_PARAM for a
  // zk model outside the group, the value set KV_UNKNOWN_HARDWARE.
  return kv3API_IsZkModelIn(s->ModelCode, kKv3ZkSensorFeature);
}

// The families without sensor features (106) and those not known (21).
[[nodiscard]] int32_t FeatureFamilyRefusal(const kv3API_State* s) {
  // Shared by the selector and value sets so that both refuse the same families. KV_OK does not
  // settle the matter for zk, whose model is still tested by the callers.
  switch (s->Family) {
    case kZt:
    case kZa:
    case kZy:
      return KV_NOT_SUPPORTED_PARAM;
    case kZf:
    case kZk:
    case kZe:
      return KV_OK;
    default:
      return KV_UNKNOWN_HARDWARE;
  }
}

}  // namespace

int32_t kv3Set_SensorFeatureSelector(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  const int32_t refused = FeatureFamilyRefusal(s);
  if (refused != KV_OK) return refused;
  // The selectors are 4 on zf, 0 on zk, and 1 or 2 on ze, the one family left for the last branch.
  // A refusal leaves the stored selector as it was.
  if (s->Family == kZf) {
    if (value != kZfTimingFeature) return KV_INVALID_ARG;
  } else if (s->Family == kZk) {
    if (!IsZkFeatureModel(s)) return KV_NOT_SUPPORTED_PARAM;
    if (value != 0) return KV_INVALID_ARG;
  } else if (value != 1 && value != 2) {
    return KV_INVALID_ARG;
  }
  s->SensorFeatureSelector = static_cast<uint32_t>(value);
  return KV_OK;
}

int32_t kv3Set_SensorFeatureValue(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  const uint32_t selector = s->SensorFeatureSelector;
  const int32_t refused = FeatureFamilyRefusal(s);
  if (refused != KV_OK) return refused;
  if (s->Family == kZf) {
    // The selector is tested again because a value can be set before any selector was.
    if (selector != static_cast<uint32_t>(kZfTimingFeature)) return KV_INVALID_ARG;
    s->SensorFeatureValue = static_cast<uint32_t>(value);
    // The timing mode chooses among the mode tables.
    if (!UpdateDownsampleTable(call.handle, s)) return KV_NOT_SUPPORTED;
    return kv3API_ReapplyDownsamplingUnlocked(call);
  }
  if (s->Family == kZk) {
    if (!IsZkFeatureModel(s)) return KV_UNKNOWN_HARDWARE;
    if (selector != 0) return KV_NOT_SUPPORTED_PARAM;
    if (value < 0) return KV_WRONG_PARAM_VALUE;
    // The feature is set first, then the unchanged mode is set again and its completion awaited.
    const int32_t set =
        ztSetExtention(call.handle, kExtZkSensorFeature, static_cast<uint32_t>(value));
    if (set != KV_OK) return set;
    return SetModeAndWait(call);
  }
  if (selector != 1 && selector != 2) return KV_INVALID_ARG;
  const int32_t kept = kv3API_InCameraContext(call.handle, [selector, value](_CAMERA* camera) {
    ZtSettingsState* settings = ztSettingsStateOf(camera);
    if (selector == 1) {
      settings->ze_feature_value = static_cast<uint32_t>(value);
    } else {
      // Selector 2 is a switch: any non-zero value, such as 5, is kept as 1. Selector 1 keeps the
      // number as given.
      settings->ze_feature_switch = value != 0 ? 1 : 0;
    }
  });
  if (kept != KV_OK) return kept;
  // The mode is set again after the settings have changed; unlike the zk branch, this one does not
  // wait for completion.
  return ztSetMode(call.handle, s->Exposure, s->SensorMode, s->OffsetX, s->OffsetY, s->Width,
                   s->Height);
}

// ---------------------------------------------------------------------------
// Device-unit registers.

int32_t kv3Set_DeviceUnitSelector(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const uint32_t unit = static_cast<uint32_t>(call.number);
  // Units 0 and 1 exist for zk and za, only unit 1 for ze. A negative number becomes a large
  // unsigned one and is refused.
  const bool accepted = ((s->Family == kZk || s->Family == kZa) && unit <= 1) ||
                        (s->Family == kZe && unit == 1);
  if (!accepted) return KV_NOT_SUPPORTED_PARAM;
  s->DeviceUnitSelector = unit;
  return KV_OK;
}

int32_t kv3Set_DeviceUnitRegisterSelector(Kv3SetCall& call) {
  // Kept without a range test and used by the next register value set.
  call.state->RegisterSelector = static_cast<uint32_t>(call.number);
  return KV_OK;
}

int32_t kv3Set_DeviceUnitRegisterValue(Kv3SetCall& call) {
  const kv3API_State* s = call.state;
  // Writes to the unit and register chosen by the two selector sets, so those come first. Only the
  // low 16 bits go out: 0x12345 is written as 0x2345.
  return ztWriteRegEx(call.handle, s->DeviceUnitSelector, s->RegisterSelector,
                      static_cast<uint32_t>(call.number) & 0xFFFFu);
}

// ---------------------------------------------------------------------------
// Extended feature.

int32_t kv3Set_ExtFeatureSelector(Kv3SetCall& call) {
  if (call.number != static_cast<int32_t>(kExtFeatureSelector)) return KV_NOT_SUPPORTED_PARAM;
  // The block keeps the selector where the get side reads it.
  call.state->ExtFeatureValue = kExtFeatureSelector;
  return KV_OK;
}

int32_t kv3Set_ExtFeature(Kv3SetCall& call) {
  // ExtFeatureValue holds the selector here, not the feature's value, so the selector set must
  // have come first.
  if (call.state->ExtFeatureValue != kExtFeatureSelector) return KV_NOT_SUPPORTED_PARAM;
  const uint32_t value = static_cast<uint32_t>(call.number);
  // The value goes into the camera's settings before the downsampling is applied again; if the
  // context cannot be taken, nothing is applied.
  const int32_t kept = kv3API_InCameraContext(call.handle, [value](_CAMERA* camera) {
    ztSettingsStateOf(camera)->zf_ext_feature_value = value;
  });
  if (kept != KV_OK) return kept;
  return kv3API_ReapplyDownsamplingUnlocked(call);
}
