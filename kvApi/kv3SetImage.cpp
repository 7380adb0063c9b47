// The set chain's image-format, mode and geometry handlers (see the header).
#include "kvApi/kv3SetImage.h"

#include <cstring>
#include <initializer_list>

#include "API/kvProc/processing/ImageProcessor.h"
#include "kvApi/kv3ModelGroups.h"
#include "kvApi/kv3Modes.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvSetParam.h"
#include "kvApi/kvapihelpers.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"

namespace {

// Changes exposure, gain, sensor mode, downsampling, clock, pixel format, bit depth, packing and
// region of a camera. A handler typically checks the value against limits from the state block,
// the library or the family's rules, writes it to the library and, where needed, sets the mode
// again. The state block is the shared record: mode calls are built from its exposure, region,
// factor, type and depth, so its fields have to agree with the camera. Handlers therefore record a
// value after success, put the old one back on failure or read back what the library holds. Some
// paths release the API mutex before the downsampling mode is set, others keep it.
enum Family : uint32_t { kZt = 0, kZf = 1, kZa = 2, kZy = 3, kZk = 5, kZe = 6 };

constexpr uint32_t kExtOutputBitDepth = 1005;
constexpr uint32_t kExtDirectUpdate = 1100;
constexpr uint32_t kExtRegionSelector = 1105;
constexpr uint32_t kExtLastRegion = 1106;
constexpr uint32_t kExtRegionMode = 1107;
constexpr uint32_t kExtRoiWidth = 1112;
constexpr uint32_t kExtRoiHeight = 1113;
constexpr uint32_t kExtRoiOffsetX = 1114;
constexpr uint32_t kExtRoiOffsetY = 1115;
constexpr uint32_t kExtMultiRegion = 1117;
constexpr uint32_t kExtHorizontalRoi = 1325;
constexpr uint32_t kExtPackingSupported = 1326;
// On the zk and ze families packing can be switched on at this output depth and no other.
constexpr uint32_t kPackedDepth = 10;

// A refused read looks like the value 0, so callers treat an extension the camera lacks as
// switched off.
[[nodiscard]] uint32_t ReadExtension(ZTDEVICEHANDLE* handle, uint32_t id) {
  uint32_t value = 0;
  if (ztGetExtention(handle, id, &value) != KV_OK) return 0;
  return value;
}

// The first two words of the mode descriptor are the limits that the region checks below measure
// against.
[[nodiscard]] uint32_t MaxWidth(const kv3API_State* s) { return s->ModeDescriptor[0]; }
[[nodiscard]] uint32_t MaxHeight(const kv3API_State* s) { return s->ModeDescriptor[1]; }

[[nodiscard]] bool IsMono(const kv3API_State* s) { return s->IsColor == 0; }

// A mono camera giving 8-bit mono, or any camera giving 8-bit raw.
[[nodiscard]] bool IsEightBitOnly(const kv3API_State* s) {
  return s->ImageFormat == KV_RAW8 || (s->ImageFormat == KV_MONO8 && IsMono(s));
}

// ztSetMode with the state's mode and region, the completion wait and the
// exposure the camera took.

// The mode of the state's factor, type and depth; the API mutex held or not
// as the caller left it.
[[nodiscard]] int32_t ApplyDownsampling(Kv3SetCall& call, uint32_t factor, uint32_t type) {
  // The depth comes from the state block. A handler that wants a depth not yet recorded there has
  // to call kv3API_ApplyDownsampling itself, as kv3Set_OutputBitDepth does.
  return kv3API_ApplyDownsampling(call.handle, factor, type, call.state->OutputBitDepth);
}

[[nodiscard]] int32_t ApplyDownsamplingUnlocked(Kv3SetCall& call, uint32_t factor, uint32_t type) {
  // State that must change under the mutex has to be written before this point.
  kv3API_ReleaseApiMutex(call);
  return ApplyDownsampling(call, factor, type);
}

// The ":direct_update" switch and the reset of an untriggered camera that
// come before an exposure or gain set.
[[nodiscard]] int32_t PrepareExposureOrGain(Kv3SetCall& call) {
  // The match is exact. A camera that refuses the switch ends the set here, before any reset and
  // before the exposure or gain is sent.
  if (std::strcmp(call.modifier, ":direct_update") == 0 &&
      ztSetExtention(call.handle, kExtDirectUpdate, 1) != KV_OK) {
    return KV_NOT_SUPPORTED_PARAM_INFO;
  }
  // The reset only restarts a free-running frame; the set that follows
  // answers for the camera.
  if (call.state->TriggerSource == 0) (void)ztResetHardware(call.handle);
  return KV_OK;
}

// Type 1 is skipping; any other value is taken as binning.
[[nodiscard]] uint32_t TypeMaximum(const kv3API_State* s, uint32_t type) {
  return type == 1 ? s->SkippingMax : s->BinningMax;
}

// True when the type's tables hold a camera mode for the factor, in the
// any-tap row or the row of the current taps.
[[nodiscard]] bool TypeHasMode(const kv3API_State* s, uint32_t type, uint32_t factor) {
  const uint32_t any_row = type == 1 ? kRow_S_ANY : kRow_B_ANY;
  if (s->DownsampleTable[any_row][factor] != kKv3NoMode) return true;
  // The row of a tap count lies that many rows plus one below the any-tap row, so 2 taps use
  // any_row + 3. The limit of 4 keeps the row index inside the type's group. The caller must have
  // limited factor to kKv3MaxFactor.
  return s->Taps <= 4 && s->DownsampleTable[any_row + 1 + s->Taps][factor] != kKv3NoMode;
}

// After a region change of a zk camera in multi-region mode the camera's
// own region is the one in force.
void ReadBackRegion(ZTDEVICEHANDLE* handle, kv3API_State* s) {
  // Replaces all four items at once, because a change to one of them can leave the camera with a
  // different region than the state block describes.
  s->Width = ReadExtension(handle, kExtRoiWidth);
  s->Height = ReadExtension(handle, kExtRoiHeight);
  s->OffsetX = ReadExtension(handle, kExtRoiOffsetX);
  s->OffsetY = ReadExtension(handle, kExtRoiOffsetY);
}

// One region item as the library's settings record it.
void FollowLibraryRegion(ZTDEVICEHANDLE* handle, kv3API_State* s, uint32_t kv3API_State::*item) {
  // Starts from the value already held, so an item that matches none of the four comparisons
  // leaves the state block unchanged.
  uint32_t recorded = s->*item;
  const int32_t read = kv3API_InCameraContext(handle, [&](_CAMERA* camera) {
    const ZtSettingsState* settings = ztSettingsStateOf(camera);
    if (item == &kv3API_State::Width) recorded = settings->width;
    if (item == &kv3API_State::Height) recorded = settings->height;
    if (item == &kv3API_State::OffsetX) recorded = settings->offset_x;
    if (item == &kv3API_State::OffsetY) recorded = settings->offset_y;
  });
  if (read == KV_OK) s->*item = recorded;
}

// Keep and restore of one region item around its camera call, then what
// follows a successful region change.
[[nodiscard]] int32_t SetRegionItem(Kv3SetCall& call, uint32_t kv3API_State::*item,
                      int32_t (*set)(ZTDEVICEHANDLE*, uint32_t)) {
  kv3API_State* s = call.state;
  const uint32_t value = static_cast<uint32_t>(call.number);
  const uint32_t previous = s->*item;
  // Stored ahead of the camera call and put back if that fails; previous has to be saved first.
  s->*item = value;
  const int32_t result = set(call.handle, value);
  if (result != KV_OK) {
    s->*item = previous;
    // The USB 2.0 lines keep the region the camera took also where a later
    // write of the mode failed: the item follows the library's record.
    if (s->Family == kZa || s->Family == kZy) FollowLibraryRegion(call.handle, s, item);
    return result;
  }
  const bool size = item == &kv3API_State::Width || item == &kv3API_State::Height;
  // On this family the exposure is read again after a size change, so that the state block holds
  // what the library now reports.
  if (size && s->Family == kZa) s->Exposure = ztGetExposure(call.handle);
  // The auto exposure window may not be larger than the region: a window 1000 wide shrinks to 640
  // when the width is set to 640.
  if (item == &kv3API_State::Width && s->AeRoiWidth > s->Width) s->AeRoiWidth = s->Width;
  if (item == &kv3API_State::Height && s->AeRoiHeight > s->Height) {
    s->AeRoiHeight = s->Height;
  }
  // Comes last, because it overwrites the item just stored with the camera's own answer.
  if (s->Family == kZk && ReadExtension(call.handle, kExtMultiRegion) != 0) {
    ReadBackRegion(call.handle, s);
  }
  return KV_OK;
}

// The zk multi-region mode lifts the vertical region checks.
[[nodiscard]] bool MultiRegion(Kv3SetCall& call) {
  return call.state->Family == kZk && ReadExtension(call.handle, kExtMultiRegion) != 0;
}

}  // namespace

int32_t kv3Set_DeviceUserId(Kv3SetCall& call) {
  return ztSetDeviceUserID(call.handle, call.text);
}

int32_t kv3Set_DeviceReset(Kv3SetCall& call) { return ztResetCamera(call.handle); }

int32_t kv3Set_Exposure(Kv3SetCall& call) {
  const int32_t value = call.number;
  // Both limits are asked of the library at each set instead of being taken from the state block;
  // they are inclusive and in microseconds.
  const int32_t minimum = static_cast<int32_t>(ztGetMinExposure(call.handle));
  const int32_t maximum = static_cast<int32_t>(ztGetMaxExposure(call.handle));
  KV_LOG(KV_DL_TRACE, "exposures min %d us max %d us set %d us\n", minimum, maximum, value);
  if (value < minimum || value > maximum) {
    KV_LOG(KV_DL_FATAL, "KVA(%04x):kvSetParam exposure out of range\n",
           kv3API_LogTag(call.handle));
    return KV_INVALID_ARG;
  }
  // Follows the range check, so a refused value neither switches direct update on nor resets the
  // camera.
  const int32_t prepared = PrepareExposureOrGain(call);
  if (prepared != KV_OK) return prepared;
  const int32_t set = ztSetExposure(call.handle, static_cast<uint32_t>(value));
  // The library's settings keep the exposure the camera runs, also where a
  // step after the sensor took the new one failed: the state follows them
  // either way, so the getter never reports an exposure the camera left.
  call.state->Exposure = ztGetExposure(call.handle);
  if (set != KV_OK) {
    KV_LOG(KV_DL_FATAL, "KVA(%04x):kvSetParam ztSetExposure error %d\n",
           kv3API_LogTag(call.handle), set);
    return set;
  }
  return KV_OK;
}

int32_t kv3Set_Gain(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  float minimum = 0;
  float maximum = 0;
  uint32_t steps = 0;
  uint32_t base = 0;
  const int32_t info = ztGetGainInfo(call.handle, &minimum, &maximum, &steps, &base);
  if (info != KV_OK) return info;
  // The limits are refreshed before the value is judged, so they are current even when the gain is
  // refused. An automatic gain limit of 24 drops to 12 if the camera's maximum is now 12.
  if (s->AgMaxGain > maximum) s->AgMaxGain = maximum;
  s->GainMax = maximum;
  s->GainMin = minimum;
  if (call.real < minimum || call.real > maximum) return KV_INVALID_ARG;
  const int32_t prepared = PrepareExposureOrGain(call);
  if (prepared != KV_OK) return prepared;
  const int32_t set = ztSetGainAsync(call.handle, call.real);
  if (set != KV_OK) return set;
  // The requested gain is recorded, not one read back from the camera.
  s->Gain = call.real;
  return KV_OK;
}

int32_t kv3Set_SensorMode(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  // Two bounds: the number of listed modes, and the capacity of the table, which keeps the index
  // inside the array whatever the count says.
  if (value < 0 || static_cast<uint32_t>(value) >= s->ModeListCount ||
      static_cast<uint32_t>(value) >= kKv3ModeListCapacity) {
    return KV_WRONG_PARAM_VALUE;
  }
  const uint32_t index = static_cast<uint32_t>(value);
  if (index == s->ModeListIndex) return KV_OK;
  // The choice counts only once its mode is set: a failed set puts the
  // previous choice back, so that the same choice again reaches the camera.
  const uint32_t previous[] = {s->Taps, s->ModeListIndex, s->Downsampling, s->DownsamplingType,
                               s->DownsamplingMax};
  // An entry holds the downsampling factor, its type and the tap count, in that order.
  const uint32_t* entry = s->ModeList[index];
  s->Taps = entry[2];
  s->ModeListIndex = index;
  s->Downsampling = entry[0];
  s->DownsamplingType = entry[1];
  s->DownsamplingMax = TypeMaximum(s, s->DownsamplingType == 1 ? 1 : 0);
  // The limit belongs to the newly chosen type: an entry with factor 4 is cut to 2 where that
  // type's maximum is 2.
  if (s->Downsampling > s->DownsamplingMax) s->Downsampling = s->DownsamplingMax;
  const int32_t result = ApplyDownsamplingUnlocked(call, s->Downsampling, s->DownsamplingType);
  if (result != KV_OK) {
    // The indexes follow the order of the initializer above; a field added there has to be
    // restored here as well.
    s->Taps = previous[0];
    s->ModeListIndex = previous[1];
    s->Downsampling = previous[2];
    s->DownsamplingType = previous[3];
    s->DownsamplingMax = previous[4];
  }
  return result;
}

int32_t kv3Set_ShutterType(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  // Other families have a single shutter type, so 0 is accepted without any action and the rest is
  // refused.
  if (s->Family != kZa) return value == 0 ? KV_OK : KV_WRONG_PARAM_VALUE;
  // A za camera takes a new type only with a trigger source set, and 0 cannot be chosen here.
  if (s->TriggerSource == 0 || value == 0) return KV_WRONG_PARAM_VALUE;
  // The context's shutter type is the camera's one record of it.
  const int32_t kept = kv3API_InCameraContext(call.handle, [value](_CAMERA* camera) {
    ztSettingsStateOf(camera)->shutter_type = value;
  });
  if (kept != KV_OK) return kept;
  const int32_t set = ztSetMode(call.handle, s->Exposure, s->SensorMode, s->OffsetX,
                                s->OffsetY, s->Width, s->Height);
  if (set != KV_OK) return set;
  // The downsampling mode below is a second mode change, so the first has to be complete before it
  // is sent.
  if (!kv3API_WaitForMode(call.handle)) return KV_TIMEOUT;
  return ApplyDownsamplingUnlocked(call, s->Downsampling, s->DownsamplingType);
}

int32_t kv3Set_Downsampling(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  // The second bound keeps the factor inside the downsampling tables that TypeHasMode indexes with
  // it.
  if (value < 1 || value > static_cast<int32_t>(s->DownsamplingMax) ||
      static_cast<uint32_t>(value) > kKv3MaxFactor) {
    return KV_WRONG_PARAM_VALUE;
  }
  const uint32_t factor = static_cast<uint32_t>(value);
  const uint32_t type = s->DownsamplingType == 1 ? 1 : 0;
  const uint32_t other = 1 - type;
  // Changes type only when the current one has no mode for the factor and the other has: with
  // binning selected and factor 3 present just in the skipping rows, the type becomes 1 and the
  // maximum becomes SkippingMax.
  if (!TypeHasMode(s, type, factor) && TypeHasMode(s, other, factor)) {
    s->DownsamplingType = other;
    s->DownsamplingMax = TypeMaximum(s, other);
  }
  if (factor == s->Downsampling) return KV_OK;
  return ApplyDownsamplingUnlocked(call, factor, s->DownsamplingType);
}

int32_t kv3Set_DownsamplingType(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  if (value == 1) {
    // The order decides the answer: with SkippingMax 1, a current factor of 2 gives
    // KV_WRONG_PARAM_VALUE, while a current factor of 1 passes this test and gives
    // KV_NOT_SUPPORTED_PARAM.
    if (s->SkippingMax < s->Downsampling) return KV_WRONG_PARAM_VALUE;
    if (s->SkippingMax == 1) return KV_NOT_SUPPORTED_PARAM;
  } else if (s->BinningMax < s->Downsampling) {
    return KV_WRONG_PARAM_VALUE;
  }
  // Written before the mutex is released by the call below.
  s->DownsamplingMax = TypeMaximum(s, value == 1 ? 1 : 0);
  return ApplyDownsamplingUnlocked(call, s->Downsampling, static_cast<uint32_t>(value));
}

int32_t kv3Set_SensorTaps(Kv3SetCall& call) {
  const int32_t value = call.number;
  if (value != 1 && value != 2 && value != 4) return KV_WRONG_PARAM_VALUE;
  // The tap count is not an argument of the downsampling call, so it is stored before that call is
  // made.
  call.state->Taps = static_cast<uint32_t>(value);
  return ApplyDownsampling(call, call.state->Downsampling, call.state->DownsamplingType);
}

namespace {

// The context's sensor clock; answers 20 when the context cannot be taken.
[[nodiscard]] int32_t WriteClock(ZTDEVICEHANDLE* handle, uint32_t hz, uint32_t* previous) {
  return kv3API_InCameraContext(handle, [hz, previous](_CAMERA* camera) {
    // The old clock is read and the new one written in one context entry, so no other user of the
    // context can change it in between. Pass null when no roll-back is planned.
    if (previous != nullptr) *previous = camera->ze_pixel_clock_hz;
    camera->ze_pixel_clock_hz = hz;
  });
}

[[nodiscard]] uint32_t ClockCount(const kv3API_State* s) {
  // The state block holds the highest index, not a count: an index of 3 means four clocks. The
  // result is limited to the array's size, so it can be used as a loop bound. The sizeof
  // expressions do not read through s.
  const uint32_t count = s->SensorClockMaxIndex + 1;
  constexpr uint32_t kCapacity = sizeof(s->SensorClocks) / sizeof(s->SensorClocks[0]);
  return count < kCapacity ? count : kCapacity;
}

}  // namespace

int32_t kv3Set_SensorClockHz(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const uint32_t hz = static_cast<uint32_t>(call.number);
  uint32_t index = 0;
  while (index < ClockCount(s) && s->SensorClocks[index] != hz) ++index;
  // The frequency must match a table entry exactly; there is no rounding to the nearest. With
  // equal entries the lowest index is used.
  if (index >= ClockCount(s)) return KV_WRONG_PARAM_VALUE;
  // Tested before the clock is written, so a running acquisition keeps its clock.
  if (isAcquisitionIsUp(call.handle) != 0) return KV_ACQUISITION_ALREADY_UP;
  const int32_t written = WriteClock(call.handle, hz, nullptr);
  if (written != KV_OK) return written;
  const int32_t result = ApplyDownsampling(call, s->Downsampling, s->DownsamplingType);
  if (result == KV_OK) s->SensorClockIndex = index;
  return result;
}

int32_t kv3Set_SensorClockIndex(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  if (value < 0 || static_cast<uint32_t>(value) >= ClockCount(s)) {
    return KV_WRONG_PARAM_VALUE;
  }
  const uint32_t index = static_cast<uint32_t>(value);
  uint32_t previous = 0;
  // The previous clock is kept for the roll-back, because the mode is set with the new clock
  // already in the context.
  const int32_t written = WriteClock(call.handle, s->SensorClocks[index], &previous);
  if (written != KV_OK) return written;
  const int32_t result = ApplyDownsampling(call, s->Downsampling, s->DownsamplingType);
  if (result != KV_OK) {
    (void)WriteClock(call.handle, previous, nullptr);  // roll-back after a failure answered below
    return result;
  }
  s->SensorClockIndex = index;
  return KV_OK;
}

int32_t kv3Set_ImageFormat(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const uint32_t format = static_cast<uint32_t>(call.number);
  // Formats 8 to 10 exist only with the new processing chain.
  if (kv3API_NewProcessChainEnable == 0 && format >= 8 && format <= 10) {
    return KV_NOT_SUPPORTED_DATA_FORMAT;
  }
  // The highest format depends on the family: 6 for za, zf and zy, 10 for zk and ze.
  switch (s->Family) {
    case kZa:
    case kZf:
    case kZy:
      if (format > 6) return KV_WRONG_PARAM_VALUE;
      break;
    case kZk:
    case kZe:
      if (format > 10) return KV_WRONG_PARAM_VALUE;
      break;
    default:
      return KV_NOT_SUPPORTED_PARAM;
  }
  // Saved before the depth changes; the black level further down is rescaled from this depth to
  // the new one.
  const uint8_t old_depth = s->OutputBitDepth;
  // Only zy and zk drop to an output depth of 8 for these formats. The other families stay at the
  // depth held in OutputBitDepth16.
  const bool eight_bit = (s->Family == kZy || s->Family == kZk) &&
                         (format == KV_RAW8 || (format == KV_MONO8 && IsMono(s)));
  if (eight_bit) {
    s->OutputBitDepth = 8;
    // A word of the library's own context: it fails only when the context
    // is gone, which the context call below answers.
    (void)ztEnableDataPacking(call.handle, 0);
    s->DataPacking = 0;
  } else if (format != KV_FRM_TRANSPORT_DATA) {
    // Returning from an 8-bit format restores the deeper output depth. The transport format is
    // left out and keeps the depth in force.
    s->OutputBitDepth = s->OutputBitDepth16;
  }
  // Compared before ImageFormat is overwritten below; afterwards the two would always be equal.
  if (format != s->ImageFormat) s->ModeResetPending = 1;
  // An extension a family lacks is refused; the setting is kept in the
  // state block for the families that have it.
  (void)ztSetExtention(call.handle, kExtOutputBitDepth, s->OutputBitDepth);
  s->ImageFormat = format;
  const uint8_t new_depth = s->OutputBitDepth;
  const int32_t rescaled = kv3API_InCameraContext(call.handle, [old_depth, new_depth](_CAMERA* camera) {
    uint32_t& level = ztAcquisitionStateOf(camera)->black_level;
    // Keeps the black level at the same share of full scale: 64 at 12 bits becomes (64 << 8) >> 12
    // = 4 at 8 bits. Shifting left first preserves the low bits, and the 64-bit type gives that
    // shift room. Equal depths leave the level unchanged.
    level = static_cast<uint32_t>((uint64_t{level} << new_depth) >> old_depth);
  });
  if (rescaled != KV_OK) return rescaled;
  return ApplyDownsamplingUnlocked(call, s->Downsampling, s->DownsamplingType);
}

int32_t kv3Set_Rgb32Alpha(Kv3SetCall& call) {
  if (kv3API_NewProcessChainEnable == 0) return KV_WRONG_PARAM_VALUE;
  const uint32_t alpha = static_cast<uint32_t>(call.number);
  return kv3API_InCameraContext(call.handle, [alpha](_CAMERA* camera) {
    ztSettingsStateOf(camera)->rgb32_alpha = alpha;
    auto* processor = static_cast<ImageProcessor*>(camera->processors[0]);
    // The alpha is stored in the context above; the stage's copy is stored
    // before it is told, so a refused notification loses nothing.
    if (processor != nullptr) {
      (void)processor->SetParamDouble("RGBAlpha", static_cast<double>(alpha));
    }
  });
}

int32_t kv3Set_ImageDataBitDepth(Kv3SetCall& call) {
  const kv3API_State* s = call.state;
  const int32_t value = call.number;
  const uint32_t format = s->ImageFormat;
  // Nothing is set here; the value is just compared with what the current format delivers. Formats
  // 0 and 2 to 5 accept 8, formats 8 to 10 accept 16, and the output depth in force is accepted
  // with any format.
  const bool eight = value == 8 && (format == 0 || (format >= 2 && format <= 5));
  const bool sixteen = value == 16 && format >= 8 && format <= 10;
  if (eight || sixteen || value == s->OutputBitDepth) return KV_OK;
  return KV_INVALID_ARG;
}

int32_t kv3Set_SensorBitDepth(Kv3SetCall& call) {
  // A check without effect: the depth cannot be changed by this name, and the first listed depth
  // is the one accepted.
  return call.number == call.state->SensorBitDepth[0] ? KV_OK : KV_INVALID_ARG;
}

int32_t kv3Set_OutputBitDepth(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  const auto one_of = [value](std::initializer_list<int32_t> depths) {
    for (int32_t depth : depths) {
      if (depth == value) return true;
    }
    return false;
  };
  bool accepted = false;
  switch (s->Family) {
    case kZf:
      accepted = one_of({8, 10, 12, 14});
      break;
    case kZa:
      accepted = one_of({8, 10, 12});
      break;
    case kZk:
      // Packing is switched off first unless the camera packs at this depth.
      if (!(kv3API_IsExtensionSet(call.handle, kExtPackingSupported) &&
            s->OutputBitDepth == kPackedDepth)) {
        (void)ztEnableDataPacking(call.handle, 0);  // a word of the library's context, as above
        s->DataPacking = 0;
      }
      // After the packing step zk follows the same depth rule as zy.
      [[fallthrough]];
    case kZy:
      // While the image format is an 8-bit one, 10 and 12 are refused; the format has to be
      // changed first.
      accepted = one_of({8, 10, 12}) && (value == 8 || !IsEightBitOnly(s));
      break;
    case kZe:
      accepted = one_of({10, 12, 14});
      break;
    default:
      return KV_NOT_SUPPORTED_PARAM;
  }
  if (!accepted) return KV_WRONG_PARAM_VALUE;
  const int32_t extension =
      ztSetExtention(call.handle, kExtOutputBitDepth, static_cast<uint32_t>(value));
  if (extension != KV_OK) return extension;
  // The new depth is passed explicitly, since the state block still holds the old one until the
  // mode has been set.
  const int32_t applied = kv3API_ApplyDownsampling(call.handle, s->Downsampling,
                                                   s->DownsamplingType,
                                                   static_cast<uint32_t>(value));
  if (applied != KV_OK) {
    // The USB 2.0 lines send their whole mode timing past a refused write,
    // and the library's depth is the one the camera took: the new one, or
    // the one in force put back. The state's depth follows the library's.
    if ((s->Family == kZa || s->Family == kZy) &&
        ReadExtension(call.handle, kExtOutputBitDepth) == static_cast<uint32_t>(value)) {
      s->OutputBitDepth = static_cast<uint8_t>(value);
    }
    return applied;
  }
  s->OutputBitDepth = static_cast<uint8_t>(value);
  return KV_OK;
}

int32_t kv3Guard_OutputBitPacking(Kv3SetCall& call) {
  // Refuses the name whatever the value, 0 included, while the image format is an 8-bit one.
  return IsEightBitOnly(call.state) ? KV_WRONG_PARAM_VALUE : KV_OK;
}

int32_t kv3Set_OutputBitPacking(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int32_t value = call.number;
  switch (s->Family) {
    case kZa:
    case kZf:
      // These two families accept any value and do nothing with it.
      return KV_OK;
    case kZk:
    case kZe:
      // Three cases: without packing support or at a depth other than 10, only 0 passes, with
      // different codes for a refusal; at depth 10 with support, 0 and 1 pass. At depth 12 a value
      // of 1 therefore answers KV_WRONG_PARAM_VALUE.
      if (!kv3API_IsExtensionSet(call.handle, kExtPackingSupported)) {
        if (value != 0) return KV_NOT_SUPPORTED;
      } else if (s->OutputBitDepth != kPackedDepth) {
        if (value != 0) return KV_WRONG_PARAM_VALUE;
      } else if (static_cast<uint32_t>(value) > 1) {
        return KV_WRONG_PARAM_VALUE;
      }
      break;
    default:
      return KV_NOT_SUPPORTED_PARAM;
  }
  // Packing is written ahead of the mode, so that the mode is set with it; the state block follows
  // last and still holds the old value for the roll-back.
  const int32_t packed = ztEnableDataPacking(call.handle, static_cast<uint32_t>(value));
  if (packed != KV_OK) return packed;
  const int32_t applied = ApplyDownsampling(call, s->Downsampling, s->DownsamplingType);
  if (applied != KV_OK) {
    // The packing held before goes back to the library's context (a word of
    // it, as above); the mode's failure is the answer.
    (void)ztEnableDataPacking(call.handle, s->DataPacking);
    return applied;
  }
  s->DataPacking = static_cast<uint32_t>(value);
  return KV_OK;
}

int32_t kv3Set_OutputBitPackingType(Kv3SetCall& call) {
  return call.number != 0 ? KV_NOT_SUPPORTED_PARAM : KV_OK;
}

int32_t kv3Set_FrameRate(Kv3SetCall& call) {
  const int32_t set = ztSetFPS(call.handle, call.real);
  if (set != KV_OK) return set;
  // The new rate is followed by a full mode set with its wait, which also refreshes the exposure
  // in the state block.
  return kv3API_ApplyMode(call);
}

int32_t kv3Set_LimitBandwidth(Kv3SetCall& call) {
  kv3API_State* s = call.state;
  const int64_t value = call.number;
  // Compared as 64-bit signed numbers: -1 stays below the minimum instead of turning into
  // 4294967295, and limits beyond the signed 32-bit range keep their value.
  if (value < int64_t{s->BandwidthMin} || value > int64_t{s->BandwidthMax}) {
    return KV_WRONG_PARAM_VALUE;
  }
  const int32_t set = ztSetBusSpeed(call.handle, static_cast<uint32_t>(value));
  if (set != KV_OK) return set;
  const int32_t applied = kv3API_ApplyMode(call);
  if (applied != KV_OK) return applied;
  s->BandwidthLimit = static_cast<uint32_t>(value);
  return KV_OK;
}

int32_t kv3Set_OffsetX(Kv3SetCall& call) {
  const kv3API_State* s = call.state;
  const uint32_t offset = static_cast<uint32_t>(call.number);
  // The 64-bit sum cannot wrap, so a negative number such as -2, which becomes 4294967294, fails
  // here. Odd offsets are refused for all families.
  if (uint64_t{offset} + s->Width > MaxWidth(s) || offset % 2 != 0) {
    return KV_WRONG_PARAM_VALUE;
  }
  if (s->Family == kZk) {
    // Steps for zk depend on the model: with the region extension switched off only 0 is possible,
    // otherwise the step is 4, or 16 for one model group. An offset of 24 passes the step of 4 but
    // not the step of 16.
    if (kv3API_IsZkModelIn(s->ModelCode, kKv3ZkRoiExtension)) {
      if (!kv3API_IsExtensionSet(call.handle, kExtHorizontalRoi)) {
        if (offset != 0) return KV_WRONG_PARAM_VALUE;
      } else if (offset % 4 != 0) {
        return KV_WRONG_PARAM_VALUE;
      }
    } else if (kv3API_IsZkModelIn(s->ModelCode, kKv3ZkStep16)) {
      if (offset % 16 != 0) return KV_WRONG_PARAM_VALUE;
    } else if (offset % 4 != 0) {
      return KV_WRONG_PARAM_VALUE;
    }
  } else if (s->Family == kZe && offset % 4 != 0) {
    return KV_WRONG_PARAM_VALUE;
  }
  return SetRegionItem(call, &kv3API_State::OffsetX, ztSetOffsetX);
}

int32_t kv3Set_OffsetY(Kv3SetCall& call) {
  const kv3API_State* s = call.state;
  const uint32_t offset = static_cast<uint32_t>(call.number);
  // In multi-region mode the evenness test is skipped along with the limits. Otherwise, with a
  // maximum of 1024, an offset of 1022 still passes for a height of 2, since 1023 is below 1024.
  if (!MultiRegion(call)) {
    if (uint64_t{offset} + s->Height > MaxHeight(s) ||
        int64_t{static_cast<int32_t>(offset)} + 1 >=
            int64_t{static_cast<int32_t>(MaxHeight(s))} ||
        offset % 2 != 0) {
      return KV_WRONG_PARAM_VALUE;
    }
  }
  return SetRegionItem(call, &kv3API_State::OffsetY, ztSetOffsetY);
}

int32_t kv3Set_Width(Kv3SetCall& call) {
  const kv3API_State* s = call.state;
  const uint32_t width = static_cast<uint32_t>(call.number);
  const uint32_t maximum = MaxWidth(s);
  // Measured with the current offset, so a wider region may need its offset lowered first.
  if (uint64_t{width} + s->OffsetX > maximum) return KV_WRONG_PARAM_VALUE;
  const bool by4 = width % 4 == 0;
  bool accepted = false;
  switch (s->Family) {
    case kZk:
      if (kv3API_IsZkModelIn(s->ModelCode, kKv3ZkRoiExtension)) {
        // Without the horizontal region extension the full width is the single choice, and it
        // still has to be a multiple of 4.
        accepted = (kv3API_IsExtensionSet(call.handle, kExtHorizontalRoi) || width == maximum) &&
                   by4;
      } else if (kv3API_IsZkModelIn(s->ModelCode, kKv3ZkStep16)) {
        accepted = width % 16 == 0 && width >= 16;
      } else {
        accepted = by4;
      }
      accepted = accepted && width >= 4;
      break;
    case kZe:
    case kZt:
      accepted = by4 && width >= 64;
      break;
    case kZf:
      // The full width is allowed even when it is no multiple of 4: with a maximum of 1282, both
      // 1282 and 1280 pass but 1278 does not.
      accepted = (by4 || width == maximum) && width >= 64;
      break;
    default:
      accepted = by4 && width >= 4;
      break;
  }
  if (!accepted) return KV_WRONG_PARAM_VALUE;
  return SetRegionItem(call, &kv3API_State::Width, ztSetWidth);
}

int32_t kv3Set_Height(Kv3SetCall& call) {
  const kv3API_State* s = call.state;
  const uint32_t height = static_cast<uint32_t>(call.number);
  const uint32_t maximum = MaxHeight(s);
  // Multi-region mode lifts just this limit; the step and minimum below apply in both cases.
  if (!MultiRegion(call)) {
    if (uint64_t{height} + s->OffsetY > maximum ||
        static_cast<int32_t>(height) > static_cast<int32_t>(maximum)) {
      return KV_WRONG_PARAM_VALUE;
    }
  }
  const bool even = height % 2 == 0;
  bool accepted = false;
  switch (s->Family) {
    case kZf:
      // As with the width, the full height is exempt from the step, so an odd maximum can be
      // reached.
      accepted = (even || height == maximum) && height >= 32;
      break;
    case kZt:
    case kZe:
      accepted = even && height >= 32;
      break;
    default:
      accepted = even && height >= 2;
      break;
  }
  if (!accepted) return KV_WRONG_PARAM_VALUE;
  return SetRegionItem(call, &kv3API_State::Height, ztSetHeight);
}

namespace {

// A region extension write; any refusal of the camera is a wrong value.
[[nodiscard]] int32_t WriteRegionExtension(Kv3SetCall& call, uint32_t id) {
  const int32_t written = ztSetExtention(call.handle, id, static_cast<uint32_t>(call.number));
  return written == KV_OK ? KV_OK : KV_WRONG_PARAM_VALUE;
}

}  // namespace

int32_t kv3Set_RegionSelector(Kv3SetCall& call) {
  const int32_t last = static_cast<int32_t>(ReadExtension(call.handle, kExtLastRegion));
  // A last region that cannot be read counts as 0, which leaves nothing above region 0 to select.
  if (call.number > last) return KV_WRONG_PARAM_VALUE;
  return WriteRegionExtension(call, kExtRegionSelector);
}

int32_t kv3Set_RegionMode(Kv3SetCall& call) {
  // A region other than 0 must be selected first; region 0, or a selector that cannot be read, has
  // no mode to set.
  if (ReadExtension(call.handle, kExtRegionSelector) == 0) return KV_WRONG_PARAM_VALUE;
  const int32_t written = WriteRegionExtension(call, kExtRegionMode);
  if (written != KV_OK) return written;
  // The mode may change which region is in force, so the state block takes over the camera's size
  // and offsets.
  ReadBackRegion(call.handle, call.state);
  return KV_OK;
}

int32_t kv3API_SetModeOnly(Kv3SetCall& call) {
  const kv3API_State* s = call.state;
  // Sends the state's values as they are and returns without waiting or reading anything back. Use
  // kv3API_ApplyMode where the next step needs the mode to be complete.
  return ztSetMode(call.handle, s->Exposure, s->SensorMode, s->OffsetX, s->OffsetY, s->Width,
                   s->Height);
}

int32_t kv3API_ApplyMode(Kv3SetCall& call) {
  const int32_t set = kv3API_SetModeOnly(call);
  if (set != KV_OK) return set;
  if (!kv3API_WaitForMode(call.handle)) return KV_TIMEOUT;
  // Read after the wait, so it is the exposure of the finished mode. After a failure or a timeout
  // the recorded exposure stays as it was.
  call.state->Exposure = ztGetExposure(call.handle);
  return KV_OK;
}

int32_t kv3API_KeepAndRestore(Kv3SetCall& call, uint32_t* item, uint32_t value,
                              int32_t (*apply)(Kv3SetCall&)) {
  // The new value is stored before apply runs, so that apply finds it in the state block; on
  // failure the old value returns. The item has to stay valid through the whole call.
  const uint32_t previous = *item;
  *item = value;
  const int32_t result = apply(call);
  if (result != KV_OK) *item = previous;
  return result;
}

int32_t kv3API_ReapplyDownsamplingUnlocked(Kv3SetCall& call) {
  // The state block is read after the release, so factor, type and depth are those held at that
  // moment. None of them is changed here.
  kv3API_ReleaseApiMutex(call);
  const kv3API_State* s = call.state;
  return kv3API_ApplyDownsampling(call.handle, s->Downsampling, s->DownsamplingType,
                                  s->OutputBitDepth);
}
