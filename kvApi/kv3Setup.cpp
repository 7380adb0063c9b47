// Camera set-up of the third-generation open (see the header).
#include "kvApi/kv3Setup.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "kvApi/kv3Modes.h"
#include "kvApi/kvSetParam.h"
#include "legacy/BadPixelsConvert.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"

namespace {

constexpr uint32_t kExtOutputBitDepth = 1005;
constexpr uint32_t kExtHdrOn = 1070;
// The HDR defaults are written in this order of extensions.
constexpr uint32_t kHdrExtensions[5] = {1076, 1074, 1075, 1071, 1072};
constexpr uint32_t kHdrDefaults[2][5] = {
    {1, 0, 60, 0, 80},   // model ids 51 and 52: one kneepoint
    {2, 40, 60, 60, 80}, // the rest of group G: two kneepoints
};

// The family-3 model whose sensor delivers 12 bits (the others 10).
constexpr uint32_t kZy12BitModelCode = 0x5A593132;  // "ZY12"

constexpr uint32_t kDefaultAcqBufferSize = 53248000;
constexpr uint32_t kDefaultFieldBuffers = 4;
// LED modes: 4 lit while acquiring, 8 always on.
constexpr uint32_t kLedAcquisition = 4;
constexpr uint32_t kLedOn = 8;
constexpr uint32_t kSelectorCount = 3;
constexpr uint32_t kLedDefaults[kSelectorCount] = {kLedAcquisition, kLedOn, kLedOn};

[[nodiscard]] bool IsModel51Or52(uint32_t model_id) { return model_id == 51 || model_id == 52; }

void SetIntParam(ZTDEVICEHANDLE* handle, const char* name, uint32_t value) {
  const int32_t v = static_cast<int32_t>(value);
  // A default the model does not take stays as the camera has it.
  (void)kv3API_SetParam(handle, name, &v, sizeof(v), kvTypeInteger);
}

void SetAllBandwidths(kv3API_State* state, uint32_t value) {
  state->BandwidthMeasured = value;
  state->BandwidthAvailable = value;
  state->BandwidthLimit = value;
  state->BandwidthMax = value;
  state->BandwidthMin = value;
}

void SetDepths(kv3API_State* state, uint8_t sensor, uint8_t output, uint8_t output_min,
               uint8_t output_max) {
  state->SensorBitDepth[0] = state->SensorBitDepth[1] = state->SensorBitDepth[2] = sensor;
  state->OutputBitDepth = output;
  state->OutputBitDepth16 = output;
  state->OutputBitDepthMin = output_min;
  state->OutputBitDepthMax = output_max;
}

// The mode for factor 1 and the region, the measuring window and the
// descriptor that follow from it.
void ChooseFirstMode(ZTDEVICEHANDLE* handle, kv3API_State* state) {
  uint8_t mode = state->DownsampleTable[kRow_B_ANY][1];
  if (mode == kKv3NoMode && state->Taps <= 4) {
    mode = state->DownsampleTable[kRow_B0 + state->Taps][1];
  }
  // A first mode the camera does not describe leaves the region empty; the
  // open's mode set answers for the mode.
  ZtModeDescriptor descriptor{};
  (void)ztGetModeDescriptor(handle, mode, &descriptor);
  state->SensorMode = mode;
  kv3API_TakeModeRegion(state, descriptor);
}

void SetIoDefaults(ZTDEVICEHANDLE* handle, kv3API_State* state) {
  state->GpiSelector = 1;
  state->GpoSelector = 1;
  state->LedSelector = 1;
  std::memset(state->GpiModes, 0, sizeof(state->GpiModes));  // KV_GPI_OFF
  std::memset(state->GpoModes, 0, sizeof(state->GpoModes));  // KV_GPO_OFF
  SetIntParam(handle, "gpi_mode", state->GpiModes[1]);
  SetIntParam(handle, "gpo_mode", state->GpoModes[1]);
  if (state->Family != 5 && state->Family != 6) return;
  for (uint32_t selector = 1; selector <= kSelectorCount; ++selector) {
    state->LedModes[selector] = kLedDefaults[selector - 1];
  }
  for (uint32_t selector = 1; selector <= kSelectorCount; ++selector) {
    SetIntParam(handle, "led_selector", selector);
    SetIntParam(handle, "led_mode", state->LedModes[selector]);
  }
}

void SetProcessingDefaults(ZTDEVICEHANDLE* handle, kv3API_State* state) {
  static_assert(sizeof(ZtFilterRecord) == sizeof(Kv3Filter));
  // The library's filter when it can be read, zeros otherwise; the API's
  // own defaults are set below either way.
  ZtFilterRecord record{};
  (void)ztGetFilter(handle, &record);
  std::memcpy(&state->Filter, &record, sizeof(state->Filter));
  Kv3Filter& filter = state->Filter;
  filter.sharpness = 0.0;
  filter.gamma_y = 0.47;
  filter.gamma_c = 0.8;
  constexpr double kMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0};
  std::memcpy(filter.color_matrix, kMatrix, sizeof(kMatrix));
  state->ExposurePriority = 0.8f;
  state->AeMaxExposure = 100000;
  state->AeAgLevel = 40;
  state->ImageDataBitDepth[0] = state->ImageDataBitDepth[1] = state->ImageDataBitDepth[2] = 8;
  state->DeviceUnitSelector = 1;
}

// Bandwidth, bit depths and temperature of the family; 0 or the error of
// the automatic bandwidth set-up.
[[nodiscard]] int32_t SetFamilyDefaults(ZTDEVICEHANDLE* handle, kv3API_State* state) {
  int32_t bandwidth = KV_OK;
  const bool wide = IsModel51Or52(state->ModelId);
  switch (state->Family) {
    case 0:
    case 1:
      SetAllBandwidths(state, 400);
      SetDepths(state, 14, 12, 8, 14);
      state->TemperatureSelector = 2;
      state->SensorFeatureSelector = 4;
      break;
    case 2:
      bandwidth = AutoSetBandwidth(handle, state, 5);
      SetDepths(state, 12, 12, 8, 14);
      state->TemperatureSelector = 2;
      break;
    case 3:
      SetAllBandwidths(state, 800);
      SetDepths(state, state->ModelCode == kZy12BitModelCode ? 12 : 10, 12, 8, 14);
      break;
    case 5:
      kv3API_SetMinBandwidth(handle, state, 1);
      bandwidth = AutoSetBandwidth(handle, state, 10);
      SetDepths(state, wide ? 12 : 10, wide ? 12 : 10, 8, 12);
      state->TemperatureSelector = 2;
      break;
    case 6:
      SetAllBandwidths(state, 3600);
      state->BandwidthMin = 200;
      bandwidth = AutoSetBandwidth(handle, state, 10);
      SetDepths(state, 14, 12, 10, 14);
      state->TemperatureSelector = 2;
      break;
    default:
      break;
  }
  if ((state->Family == 3 || state->Family == 5) && state->IsColor == 0) {
    state->OutputBitDepth = 8;
  }
  if (bandwidth != KV_OK && bandwidth != KV_NOT_ENOUGH_PRIVILEGES) return bandwidth;
  // An extension a family lacks is refused; the setting is kept in the
  // state block for the families that have it.
  (void)ztSetExtention(handle, kExtOutputBitDepth, state->OutputBitDepth);
  return KV_OK;
}

}  // namespace

uint32_t kv3API_DefaultFieldBuffers(kv3API_State* state, uint32_t packet_size) {
  // The packet size and the mode's size come from the camera: products are
  // taken in 64 bits, and a size the 32-bit fields cannot hold is held at
  // their largest value.
  const auto limited = [](uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
  };
  state->AcqBufferSize = kDefaultAcqBufferSize;
  using Wide = unsigned __int128;  // a frame of two 32-bit sides, 2 bytes a pixel
  const Wide pixel_bytes = state->OutputBitDepth >= 9 ? 2 : 1;
  Wide frame_bytes = 0;
  switch (state->Family) {
    case 1:
      state->FieldBufferCount = kDefaultFieldBuffers;
      state->TransferSize = limited(uint64_t{100} * packet_size);
      state->AcqBufferSize = limited(uint64_t{1000} * packet_size);
      return kDefaultFieldBuffers;
    case 2:
      state->TransferSize = limited(uint64_t{256} * packet_size);
      state->AcqBufferSize = limited(uint64_t{65536} * packet_size);
      frame_bytes = Wide{state->Width} * state->Height * pixel_bytes;
      break;
    case 5:
    case 6:
      state->TransferSize = limited(uint64_t{1024} * packet_size);
      state->AcqBufferSize = limited(uint64_t{129024} * packet_size);
      frame_bytes = Wide{state->ModeDescriptor[0]} * state->ModeDescriptor[1] * pixel_bytes;
      break;
    default:
      return state->FieldBufferCount;
  }
  state->FieldBufferCount = kDefaultFieldBuffers;
  Wide count = 0;
  if (state->TransferSize != 0) {
    const Wide chunk = (frame_bytes / state->TransferSize + 1) * state->TransferSize;
    count = state->AcqBufferSize / chunk;
  }
  if (count < kDefaultFieldBuffers) {
    state->FieldBufferCount = static_cast<uint32_t>(count);
    return static_cast<uint32_t>(count);
  }
  return kDefaultFieldBuffers;
}

extern "C" int32_t kv3API_ApplyHdrDefaults(ZTDEVICEHANDLE* handle, uint32_t row) {
  if (row >= std::size(kHdrDefaults)) return KV_INVALID_ARG;
  for (size_t i = 0; i < std::size(kHdrExtensions); ++i) {
    const int32_t written = ztSetExtention(handle, kHdrExtensions[i], kHdrDefaults[row][i]);
    if (written != KV_OK) return written;
  }
  return KV_OK;
}

void kv3API_SetUpHdrDefaults(ZTDEVICEHANDLE* handle, kv3API_State* state) {
  const uint32_t id = state->ModelId;
  uint32_t row = 0;
  if (IsModel51Or52(id)) {
    state->HdrMaxKneepoints = 1;
    row = 0;
  } else if (kv3API_IsGroupG(id)) {
    state->HdrMaxKneepoints = 2;
    row = 1;
  } else {
    state->HdrMaxKneepoints = 0;
    state->HdrSupported = 0;
    return;
  }
  state->HdrSupported = 1;
  // Defaults of the open: a model that refuses one keeps its own value, and
  // HDR off is the camera's state after reset.
  (void)kv3API_ApplyHdrDefaults(handle, row);
  (void)ztSetExtention(handle, kExtHdrOn, 0);
}

int32_t kv3API_SetUpCamera(ZTDEVICEHANDLE* handle, kv3API_State* state,
                           int32_t hardware_result) {
  // The camera profile needs privileges on the context; a handle without
  // them goes on with the camera as it is.
  if (hardware_result == KV_OK) (void)ztApplyCameraProfile(handle);
  std::memset(state->FileBuffer, 0, sizeof(state->FileBuffer));

  int32_t result = ztGetModelFamily(handle, &state->Family);
  if (result != KV_OK) return result;
  state->Taps = 1;
  state->DownsamplingType = 0;
  if (!UpdateDownsampleTable(handle, state)) return KV_UNKNOWN_HARDWARE;
  state->Downsampling = 1;
  state->DownsamplingMax =
      state->DownsamplingType == 1 ? state->SkippingMax : state->BinningMax;
  state->ImageFormat = KV_MONO8;
  state->IsColor = ztIsColorCamera(handle);
  result = ztGetModelName(handle, &state->ModelCode);
  if (result != KV_OK) return result;
  kv3API_ConfigureLUT(handle, state);
  ChooseFirstMode(handle, state);

  SetIoDefaults(handle, state);
  SetProcessingDefaults(handle, state);
  result = SetFamilyDefaults(handle, state);
  if (result != KV_OK) return result;

  // Library-side defaults of the open. A transport without the packet
  // register answers "not supported" and 0 is the size the field-buffer
  // count is made for then; the field-buffer count and the LUT switch are
  // stored by the library, and a family without them goes on as it is.
  uint32_t packet_size = 0;
  (void)ztGetPacketSize(handle, &packet_size);
  (void)ztSetNumberFieldBuffers(handle, kv3API_DefaultFieldBuffers(state, packet_size));
  (void)ztSetLUTenable(handle, 0);

  kv3API_SetUpHdrDefaults(handle, state);

  state->FrameBurstCount = 1;
  state->TriggerSource = 0;
  state->TriggerSelector = 0;
  state->AcquisitionTimingMode = 0;
  // best effort: free run is the camera's state after reset
  (void)ztSetTrigger(handle, 3, 0);

  // The API mutex was made by this open a moment ago and no other handle
  // uses the block yet: the wait cannot time out.
  (void)kv3API_BlockIt(1, state);
  result = ztSetMode(handle, state->Exposure, state->SensorMode, state->OffsetX,
                     state->OffsetY, state->Width, state->Height);
  if (result != KV_OK && result != KV_NOT_ENOUGH_PRIVILEGES) {
    kv3API_UnblockIt(1, state);
    return result;
  }
  // The open goes on with a camera that did not finish the mode in time.
  if (!kv3API_WaitForMode(handle)) {
    KV_LOG(KV_DL_WARNING, "kvOpenDevice Warning: sensor mode not complete\n");
  }
  state->Exposure = ztGetExposure(handle);
  kv3API_UnblockIt(1, state);

  float minimum = 0;
  float maximum = 0;
  uint32_t steps = 0;
  uint32_t base = 0;
  if (ztGetGainInfo(handle, &minimum, &maximum, &steps, &base) == KV_OK) {
    state->GainMax = maximum;
    state->AgMaxGain = maximum;
    state->GainMin = minimum;
  }
  state->Cooling = 0;
  state->TargetTemperature = 20.0f;
  HANDLE acquisition = CreateMutex(nullptr, FALSE, nullptr);
  if (acquisition == nullptr) {
    return KV_MEMORY_ALLOCATION;
  }
  kv3API_SetAcquisitionMutex(state, acquisition);

  // A camera without a defect list opens all the same; the chain then runs
  // without one.
  if (kv3API_NewProcessChainEnable != 0) (void)ParseBadPixelsListAndCreateNewFormat(handle);
  state->TimestampResetMode = 0;
  state->TimestampResetSource = 0;
  return KV_OK;
}
