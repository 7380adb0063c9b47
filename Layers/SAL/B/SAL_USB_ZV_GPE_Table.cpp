// The GPE variant of the ZV USB camera family: the handler table, Initialize
// and the image geometry.
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Table.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/FAL/FAL_Context.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"
#include "Layers/SAL/B/SAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_USB_ZV_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Timing.h"
#include "platform/kv_log.h"

// slot member, handler
#define SAL_USB_ZV_GPE_SLOTS(X)                                                              \
  X(GetDeviceID, SAL_USB_ZV_GPE_GetDeviceID)                                                 \
  X(GetTimeStamp, SAL_USB_ZV_GPE_GetTimestamp)                                               \
  X(SetSensorTimingMode, SAL_USB_ZV_GPE_SetSensorTimingMode)                                 \
  X(GetExternalPowerSourceVoltage, SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage)             \
  X(GetExternalPowerSourceVoltage_Min, SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Min)     \
  X(GetExternalPowerSourceVoltage_Max, SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Max)     \
  X(GetExternalPowerSourceVoltage_Inc, SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Inc)     \
  X(SetSensorLowPowerMode, SAL_USB_ZV_GPE_SensorLowPowerMode)                                \
  X(SetWidth, SAL_USB_ZV_GPE_SetWidth)                                                       \
  X(SetHeight, SAL_USB_ZV_GPE_SetHeight)                                                     \
  X(SetPixelFormat, SAL_USB_ZV_GPE_SetPixelFormat)                                           \
  X(IsPixelFormat_Settable, SAL_USB_ZV_GPE_IsPixelFormat_Settable)                           \
  X(SetBinningHorizontal, SAL_USB_ZV_GPE_SetBinningHorizontal)                               \
  X(GetBinningHorizontal, SAL_USB_ZV_GPE_GetBinningHorizontal)                               \
  X(SetBinningVertical, SAL_USB_ZV_GPE_SetBinningVertical)                                   \
  X(GetBinningVertical, SAL_USB_ZV_GPE_GetBinningVertical)                                   \
  X(SetDecimationVertical, SAL_USB_ZV_GPE_SetDecimationVertical)                             \
  X(GetDecimationVertical, SAL_USB_ZV_GPE_GetDecimationVertical)                             \
  X(SetTestPattern, SAL_USB_ZV_GPE_SetTestPattern)                                           \
  X(SetTestPatternGeneratorSelector, SAL_USB_ZV_GPE_SetTestPatternGeneratorSelector)         \
  X(SetBinningSelector, SAL_USB_ZV_GPE_SetBinningSelector)                                   \
  X(SetImageUserData, SAL_USB_ZV_GPE_SetImageUserData)                                       \
  X(SetSensorShutterMode, SAL_USB_ZV_GPE_SetSensorShutterMode)                               \
  X(SetReverseY, SAL_USB_ZV_GPE_SetReverseY)                                                 \
  X(SetDPUnitSelector, SAL_USB_ZV_GPE_SetDPUnitSelector)                                     \
  X(GetDPUnitSelector, SAL_USB_ZV_GPE_GetDPUnitSelector)                                     \
  X(SetDPProcSelector, SAL_USB_ZV_GPE_SetDPProcSelector)                                     \
  X(GetDPProcSelector, SAL_USB_ZV_GPE_GetDPProcSelector)                                     \
  X(SetDPParamSelector, SAL_USB_ZV_GPE_SetDPParamSelector)                                   \
  X(GetDPParamSelector, SAL_USB_ZV_GPE_GetDPParamSelector)                                   \
  X(SetDPParamValue, SAL_USB_ZV_GPE_SetDPParamValue)                                         \
  X(GetDPParamValue, SAL_USB_ZV_GPE_GetDPParamValue)                                         \
  X(SetExposureTime, SAL_USB_ZV_GPE_SetExposureTime)                                         \
  X(IsExposureTime_Settable, SAL_USB_ZV_GPE_IsExposureTime_Settable)                         \
  X(GetExposureTime, SAL_USB_ZV_GPE_GetExposureTime)                                         \
  X(SetTriggerSelector, SAL_USB_ZV_GPE_SetTriggerSelector)                                   \
  X(SetTriggerMode, SAL_USB_ZV_GPE_SetTriggerMode)                                           \
  X(SetTriggerSource, SAL_USB_ZV_GPE_SetTriggerSource)                                       \
  X(SetTriggerActivation, SAL_USB_ZV_GPE_SetTriggerActivation)                               \
  X(SetAcquisitionFrameRate, SAL_USB_ZV_GPE_SetAcquisitionFrameRate)                         \
  X(SetAcquisitionBurstFrameCount, SAL_USB_ZV_GPE_SetAcquisitionBurstFrameCount)             \
  X(SetAcquisitionTimingMode, SAL_USB_ZV_GPE_SetAcquisitionTimingMode)                       \
  X(SetMultiSlopeMode, SAL_USB_ZV_GPE_SetMultiSlopeMode)                                     \
  X(GetSensorLinePeriod, SAL_USB_ZV_GPE_GetSensorLinePeriod)                                 \
  X(SetTimestampResetSource, SAL_USB_ZV_GPE_SetTimestampResetSource)                         \
  X(SetTimestampResetMode, SAL_USB_ZV_GPE_SetTimestampResetMode)                             \
  X(TimestampReset, SAL_USB_ZV_GPE_TimestampReset)                                           \
  X(SetTimestampResetSourceInvert, SAL_USB_ZV_GPE_SetTimestampResetSourceInvert)             \
  X(SetGainSelector, SAL_USB_ZV_GPE_SetGainSelector)                                         \
  X(SetGain, SAL_USB_ZV_GPE_SetGain)                                                         \
  X(GetGain, SAL_USB_ZV_GPE_GetGain)                                                         \
  X(SetImageArea, SAL_USB_ZV_GPE_SetImageArea)                                               \
  X(Initialize, SAL_USB_ZV_GPE_Initialize)

namespace {

// The slot list is expanded twice: here into slot numbers for the compile-time checks, and in
// SAL_USB_ZV_GPE_Fill_Handlers into assignments. A row added to the list therefore reaches both
// the checks and the fill.
#define SAL_USB_ZV_GPE_SLOT_NUMBER(member, handler) SAL_SLOT_##member,
constexpr SAL_HandlerSlot kGpeSlots[] = {SAL_USB_ZV_GPE_SLOTS(SAL_USB_ZV_GPE_SLOT_NUMBER)};
#undef SAL_USB_ZV_GPE_SLOT_NUMBER

// Adding or removing a row in the list also means changing SAL_USB_ZV_GPE_SLOT_COUNT, or the build
// stops here.
static_assert(std::size(kGpeSlots) == SAL_USB_ZV_GPE_SLOT_COUNT, "the GPE fill writes 53 slots");
// With a member listed twice, the later assignment in the fill would silently replace the earlier
// one. This turns such a row into a compile error.
static_assert(SAL_SlotsDistinct(kGpeSlots), "each slot is written once");

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_USB_ZV_GPE"};
// The failure forms of this file quote no source line.
constexpr int kLine = 0;

SAL_KIT_CHECKED_STEPS(kFile);

// InitializeDevice stores this as the pixel format when the DAL has sensor initialization
// disabled.
constexpr uint32_t kMono16 = 0x01100007u;
// SAL_USB_ZV_GPE_UpdatePayloadSizeRange rounds the payload up to a multiple of this many bytes.
constexpr uint32_t kPayloadGranule = 1024;
constexpr uint8_t kNoFlags = 0;
constexpr float kDPParamValueMaxType26 = 12.0f;
constexpr float kDPParamValueMax = 8.0f;
constexpr uint32_t kLowPowerAtInitialize = 2;
constexpr uint32_t kShutterAtInitialize = 1;
// The leader fields of the full-resolution update: the absolute offsets,
// width, height, OffsetX and OffsetY (bytes 34 to 45).
constexpr uint32_t kAreaFieldsBegin = SAL_USB_ZV_GPE_LEADER_ABSOLUTE_X;
// One past the last byte of OffsetY, so the range is half open and end minus begin is its length:
// 46 - 34 = 12 bytes, six fields of two bytes.
constexpr uint32_t kAreaFieldsEnd = SAL_USB_ZV_LEADER_OFFSET_Y + SAL_USB_ZV_LEADER_FIELD_LENGTH;
// Extra zeroed bytes behind the device id file's copy.
constexpr uint32_t kIdBufferSlack = 16;

// The pointer leads into the DAL context's own copy of the leader, so a write through it changes
// state shared with the other setters at once, before the camera has seen it.
uint8_t* Leader(SAL_Context* ctx) { return ctx->DAL_context->zv_leader_template; }

// Builds a little-endian number from the last byte down, whatever the host's byte order or the
// alignment of the bytes. The bytes 10 27 00 00 (hex) with count 4 give 0x2710, which is 10000.
// The result holds 32 bits, so count must not exceed 4.
[[nodiscard]] uint32_t ReadLE(const uint8_t* bytes, uint32_t count) {
  uint32_t value = 0;
  for (uint32_t i = count; i > 0; --i) value = value << 8 | bytes[i - 1];
  return value;
}

// Replaces just the bits under the mask; bits of the new value outside the mask are dropped, so
// they cannot spill into neighbouring fields. For byte 0xF1, mask 0x0F and bits 0x12 the result is
// 0xF2. A flag named in the mask but absent from the bits is cleared, which several callers below
// rely on.
void SetBits(uint8_t& byte, uint8_t mask, uint32_t bits) {
  byte = static_cast<uint8_t>((byte & ~mask) | (bits & mask));
}

// Leader bytes [byte, byte + length) of the copy, sent to their address.
[[nodiscard]] int32_t WriteLeader(SAL_Context* ctx, uint32_t byte, uint16_t length, uint8_t flags,
                    const char* function) {
  // The target address and the source bytes come from the same offset, so the copy and the camera
  // stay aligned. The caller edits the copy first; this only sends what is already there.
  return Expect(USB_ZV_WriteMcuMemory(ctx->DAL_context, SAL_USB_ZV_LeaderAddress(byte), length,
                                      Leader(ctx) + byte, flags),
                function, kLine);
}
// Sends the whole control field from the copy, not a single changed bit, so the other settings in
// that field go out again with whatever the copy holds.
[[nodiscard]] int32_t WriteControlWord(SAL_Context* ctx, uint8_t flags, const char* function) {
  return WriteLeader(ctx, SAL_USB_ZV_LEADER_CONTROL, SAL_USB_ZV_LEADER_CONTROL_LENGTH, flags,
                     function);
}

[[nodiscard]] int32_t CallCommand(SAL_CommandFn slot, SAL_Context* ctx, const char* function) {
  // An empty slot counts as a failure with GC_ERR_NOT_IMPLEMENTED, not as a step to skip.
  return Expect(slot != nullptr ? slot(ctx) : GC_ERR_NOT_IMPLEMENTED, function, kLine);
}

[[nodiscard]] bool IsType33or34(const SAL_Context* ctx) {
  return DAL_IsUsbSensorType33or34Model(ctx->DAL_context);
}
[[nodiscard]] bool IsType26(const SAL_Context* ctx) { return DAL_IsUsbSensorType26Model(ctx->DAL_context); }

// ---- width and height ----

struct Dimension {
  const char* name;  // "SAL_USB_ZV_GPE_SetWidth"
  // Pointers to members let WriteDimension and SetDimension serve both width and height: the row
  // picks the feature, the check slot and the leader field.
  SAL_FeatureRangeU32 SAL_CameraDefinition::*feature;
  SAL_IsSettableU32Fn SAL_Handlers::*check;
  uint32_t leader_byte;
};
constexpr Dimension kWidth = {"SAL_USB_ZV_GPE_SetWidth", &SAL_CameraDefinition::Width,
                              &SAL_Handlers::IsWidth_Settable, SAL_USB_ZV_LEADER_WIDTH};
constexpr Dimension kHeight = {"SAL_USB_ZV_GPE_SetHeight", &SAL_CameraDefinition::Height,
                               &SAL_Handlers::IsHeight_Settable, SAL_USB_ZV_LEADER_HEIGHT};

// Puts the value into the leader copy and sends that one field. It neither asks the settable slot
// nor updates the feature's value in the definition; SetDimension does both around this call, and
// callers of the underscore variants get neither.
[[nodiscard]] int32_t WriteDimension(const Dimension& d, SAL_Context* ctx, uint32_t value, uint32_t reread) {
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, d.name, true);
  if (r != GC_ERR_SUCCESS) return r;
  // The edit object is created before the first byte of the copy changes, so it spans the whole
  // change up to Taken.
  SAL_USB_ZV_LeaderEdit edit(ctx);
  uint8_t* field = Leader(ctx) + d.leader_byte;
  field[0] = static_cast<uint8_t>(value);
  // The field is two bytes, low byte first, so 1920 (0x0780) is stored as 0x80, 0x07. Bits above
  // 16 are not sent, so the range has to be checked before this point.
  field[1] = static_cast<uint8_t>(value >> 8);
  r = WriteLeader(ctx, d.leader_byte, SAL_USB_ZV_LEADER_FIELD_LENGTH, SAL_USB_ZV_LEADER_APPLY,
                  d.name);
  if (r != GC_ERR_SUCCESS) return r;
  // Reached only after a successful write; on the failure return above, the edit ends without
  // being marked as taken.
  edit.Taken();
  if (reread == 0) return r;
  // The read-back goes straight into the leader copy. If it fails the caller sees an error
  // although the camera has already accepted the size.
  return Expect(USB_ZV_GP_ReadLDR(ctx->DAL_context, Leader(ctx)), d.name, kLine);
}

// Checks, writes, stores the value and then refreshes what depends on the size: the leader copy,
// the payload size, its range and the dimension maxima. The first failure ends the sequence, so an
// error does not tell by itself whether the new size is in force; the feature's value does.
[[nodiscard]] int32_t SetDimension(const Dimension& d, SAL_Context* ctx, uint32_t value) {
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, d.name, true);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.*d.check, ctx, value, d.name, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // Asks for no read-back here because the value has to be stored between the write and the
  // read-back, which follows below.
  r = WriteDimension(d, ctx, value, 0);
  if (r != GC_ERR_SUCCESS) return r;
  // The camera took the size: the value says so also when a read-back
  // below fails.
  (ctx->definition.*d.feature).value = value;
  r = Expect(USB_ZV_GP_ReadLDR(ctx->DAL_context, Leader(ctx)), d.name, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // This has to precede the range update, which takes the payload_size held in the DAL context and
  // rounds it.
  r = Expect(USB_ZV_UpdatePayloadSize(ctx->DAL_context), d.name, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_USB_ZV_GPE_UpdatePayloadSizeRange(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), d.name, kLine);
}

// The full read-out the camera settles on after a change of the control
// word or the image area, and the pixel format and payload that follow.
[[nodiscard]] int32_t RereadFullSize(SAL_Context* ctx, const char* function) {
  // The pixel format is updated only once the full-resolution update has succeeded, and the
  // payload_size range is not touched here.
  const int32_t r = Expect(SAL_USB_ZV_GPE_FullResolutionUpdateParameters(ctx), function, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_USB_ZV_GPE_UpdatePixelFormat(ctx), function, kLine);
}

// ---- binning and decimation ----

enum class Axis { kHorizontalBinning, kVerticalBinning, kVerticalDecimation };

// One row describes one factor to SetSubsampling and GetSubsampling. The field `other` has a
// second role: when it is null, the setter skips the table of vertical maxima and the getter skips
// the selector check. SAL_USB_ZV_GPE_SetBinningSteps copies a row and changes a few fields to get
// a variant's behaviour.
struct Subsampling {
  const char* name;
  // Decides which byte and which flag bits PutFactor changes.
  Axis axis;
  SAL_FeatureRangeU32 SAL_CameraDefinition::*feature;
  SAL_IsSettableU32Fn SAL_Handlers::*check;
  // The selector checked first: its slot and the feature holding its value.
  SAL_IsSettableU32Fn SAL_Handlers::*selector_check;
  // The stored selection is handed to selector_check, so a factor can be refused because of the
  // current selector and not just because of its own value.
  SAL_FeatureEnum SAL_CameraDefinition::*selector;
  // The other vertical factor (null for the horizontal binning).
  SAL_FeatureRangeU32 SAL_CameraDefinition::*other;
  // A variant's own maxima after the factor (none when null).
  void (*maxima)(SAL_Context* ctx, uint32_t factor) = nullptr;
};
constexpr Subsampling kBinningHorizontal = {
    "SAL_USB_ZV_GPE_SetBinningHorizontal",   Axis::kHorizontalBinning,
    &SAL_CameraDefinition::BinningHorizontal, &SAL_Handlers::IsBinningHorizontal_Settable,
    &SAL_Handlers::IsBinningSelector_Settable, &SAL_CameraDefinition::BinningSelector,
    nullptr};
// This row and kDecimationVertical name each other's feature in `other`, which is how a change of
// one adjusts the maximum of both.
constexpr Subsampling kBinningVertical = {
    "SAL_USB_ZV_GPE_SetBinningVertical",      Axis::kVerticalBinning,
    &SAL_CameraDefinition::BinningVertical,    &SAL_Handlers::IsBinningVertical_Settable,
    &SAL_Handlers::IsBinningSelector_Settable, &SAL_CameraDefinition::BinningSelector,
    &SAL_CameraDefinition::DecimationVertical};
constexpr Subsampling kDecimationVertical = {
    "SAL_USB_ZV_GPE_SetDecimationVertical",      Axis::kVerticalDecimation,
    &SAL_CameraDefinition::DecimationVertical,    &SAL_Handlers::IsDecimationVertical_Settable,
    &SAL_Handlers::IsDecimationSelector_Settable, &SAL_CameraDefinition::DecimationSelector,
    &SAL_CameraDefinition::BinningVertical};

// The factor's bits in the leader copy.
void PutFactor(SAL_Context* ctx, Axis axis, uint32_t factor) {
  // Changes only the copy; the caller must then send the control word. Binning and decimation in
  // the vertical direction use the same factor bits of one byte, and the decimation bit tells them
  // apart.
  uint8_t* leader = Leader(ctx);
  uint8_t& horizontal = leader[SAL_USB_ZV_GPE_HORIZONTAL_BYTE];
  uint8_t& vertical = leader[SAL_USB_ZV_GPE_VERTICAL_BYTE];
  switch (axis) {
    case Axis::kHorizontalBinning:
      // Only the factor bits are replaced, so other settings kept in this byte, such as reverse Y,
      // survive.
      SetBits(horizontal, SAL_USB_ZV_GPE_FACTOR_MASK, factor);
      horizontal |= SAL_USB_ZV_GPE_HORIZONTAL_BINNING_BIT;
      break;
    case Axis::kVerticalBinning:
      // The decimation bit is in the mask but is not added to the new bits, so setting vertical
      // binning switches the byte from decimation back to binning.
      SetBits(vertical, SAL_USB_ZV_GPE_FACTOR_MASK | SAL_USB_ZV_GPE_DECIMATION_BIT, factor);
      // Vertical binning also raises the binning bit in the horizontal byte, while the horizontal
      // factor itself stays as it was.
      horizontal |= SAL_USB_ZV_GPE_HORIZONTAL_BINNING_BIT;
      break;
    case Axis::kVerticalDecimation:
      // The decimation bit is added for every factor, so a factor of 1 also leaves the byte in
      // decimation mode.
      SetBits(vertical, SAL_USB_ZV_GPE_FACTOR_MASK | SAL_USB_ZV_GPE_DECIMATION_BIT,
              factor | SAL_USB_ZV_GPE_DECIMATION_BIT);
      break;
  }
}

// The vertical maxima after a change to `value` with the other factor at
// `other`: a factor above 1 keeps the other at 1. Combinations outside the
// table leave them.
struct VerticalMaxima {
  // The two flags are the key of a row and the two maxima its result. "Own" is the factor being
  // set and "other" its vertical counterpart, so the same rows work for binning and for
  // decimation.
  bool value_above_1;
  bool other_above_1;
  uint32_t own_max;
  uint32_t other_max;
};
// Setting vertical binning to 2 while decimation is 1 matches the third row: binning keeps the
// full maximum and the maximum of decimation drops to 1. Setting binning back to 1 matches the
// first row and gives both the full maximum again.
constexpr VerticalMaxima kVerticalMaxima[] = {
    {false, false, SAL_USB_ZV_GPE_VERTICAL_FACTOR_MAX, SAL_USB_ZV_GPE_VERTICAL_FACTOR_MAX},
    {false, true, 1, SAL_USB_ZV_GPE_VERTICAL_FACTOR_MAX},
    {true, false, SAL_USB_ZV_GPE_VERTICAL_FACTOR_MAX, 1},
};

void SetVerticalMaxima(SAL_Context* ctx, const Subsampling& s, uint32_t value) {
  SAL_FeatureRangeU32& own = ctx->definition.*s.feature;
  SAL_FeatureRangeU32& other = ctx->definition.*s.other;
  // A factor of 0 would otherwise count as "not above 1" and match a row meant for 1, so the
  // maxima are left alone.
  if (value == 0 || other.value == 0) return;
  for (const VerticalMaxima& m : kVerticalMaxima) {
    // No row has both flags true. If both factors are above 1 the loop ends without a match and
    // the maxima stay as they were.
    if (m.value_above_1 == (value > 1) && m.other_above_1 == (other.value > 1)) {
      own.max = m.own_max;
      other.max = m.other_max;
      return;
    }
  }
}

// The shared setter for the three factors. All checks come before the first change to the leader
// copy, so a refused factor leaves the copy, the definition and the camera untouched.
[[nodiscard]] int32_t SetSubsampling(const Subsampling& s, SAL_Context* ctx, uint32_t factor) {
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, s.name, true);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The selector is checked with its stored value, not with the factor; the factor gets its own
  // check next.
  r = CheckSettable(ctx->handlers.*s.selector_check, ctx, (d.*s.selector).value, s.name, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.*s.check, ctx, factor, s.name, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // Accepts 1 and even numbers: 2 and 4 pass, 3 is refused. 0 is even and also gets past this
  // test.
  if (factor != 1 && factor % 2 != 0) {
    KV_LOG(KV_DL_ERROR, "%s: Can't set odd subsampling %d\n", s.name, factor);
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_USB_ZV_LeaderEdit edit(ctx);
  PutFactor(ctx, s.axis, factor);
  r = WriteControlWord(ctx, SAL_USB_ZV_LEADER_APPLY, s.name);
  if (r != GC_ERR_SUCCESS) return r;
  // Any return before this line leaves the edit unconfirmed; from here on the changed copy stands,
  // whatever the read-back does.
  edit.Taken();
  // The camera subsamples by the factor from here: the value and the
  // maxima say so also when the read-back below fails.
  (d.*s.feature).value = factor;
  // The two ways of setting maxima are alternatives: the constant rows carry no `maxima` function,
  // and SetBinningSteps clears `other` before it sets one.
  if (s.other != nullptr) SetVerticalMaxima(ctx, s, factor);
  if (s.maxima != nullptr) s.maxima(ctx, factor);
  return RereadFullSize(ctx, s.name);
}

// The getters: register access, the selector's slot (vertical only), the
// stored factor.
[[nodiscard]] int32_t GetSubsampling(const Subsampling& s, SAL_Context* ctx, uint32_t* factor,
                       const char* function) {
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, function, true, "value", factor);
  if (r != GC_ERR_SUCCESS) return r;
  // `other` serves as the mark of a vertical factor here: the horizontal row has none, so its
  // getter returns the stored value without asking the selector's slot.
  if (s.other != nullptr) {
    r = CheckSettable(ctx->handlers.*s.selector_check, ctx,
                      (ctx->definition.*s.selector).value, function, kLine);
    if (r != GC_ERR_SUCCESS) return r;
  }
  *factor = (ctx->definition.*s.feature).value;
  return GC_ERR_SUCCESS;
}

// ---- test pattern ----

// A test pattern: the kind of register 56 it selects (on: register 2 bit 6).
struct TestPattern {
  // The value of the TestPattern feature, looked up by SetTestPattern; the kind is what goes into
  // the masked bits of the register.
  uint32_t pattern;
  bool on;
  uint32_t kind;
};
// A pattern without a row is refused by SetTestPattern, so values in the gaps, such as 1 or 2, are
// not accepted. Supporting another pattern takes a row here.
constexpr TestPattern kTestPatterns[] = {
    {0, false, 0},  // off: the kind stays
    {3, true, 3},   // grey horizontal ramp
    {4, true, 2},   // grey vertical ramp
    {11, true, 0},  // counter
};
// The one generator selection accepted by the selector's setter, and the one SetTestPattern
// requires.
constexpr uint32_t kFpgaGenerator = 1;

// ---- Initialize ----

// Step 2: the data-path table, the previous one freed.
[[nodiscard]] int32_t AllocateTable(SAL_Context* ctx) {
  // Whatever error the creation returns, the caller sees GC_ERR_OUT_OF_MEMORY. This step comes
  // first because MergedMode and ResetSelections work on the table.
  if (SAL_USB_ZV_GP_CreateSpecContext(ctx) == GC_ERR_SUCCESS) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_FATAL,
         "SAL_USB_ZV_GP SAL_USB_ZV_GPE_Initialize Couldn't allocate memory for spec SAL context "
         "\n");
  return GC_ERR_OUT_OF_MEMORY;
}

// Steps 3-6: the DAL's Initialize with the full sensor size, the leader
// length and the values the camera holds.
[[nodiscard]] int32_t InitializeDevice(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_Initialize";
  DAL_Context* dal = ctx->DAL_context;
  SAL_CameraDefinition& d = ctx->definition;
  // The DAL's Initialize gets only the context, so the sensor size has to be in it before the
  // call.
  dal->sensor_width = d.WidthMax.value;
  dal->sensor_height = d.HeightMax.value;
  // A DAL without an Initialize handler is accepted and the step goes on, unlike the slots called
  // later, where a missing AcquisitionStop, for example, is an error.
  if (dal->handlers.Initialize != nullptr) {
    const int32_t r = Expect(dal->handlers.Initialize(dal), kFn, kLine);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // With the sensor's initialization disabled the format is fixed in the definition; otherwise the
  // value already there stays.
  if (dal->sensor_init_disabled != 0) d.PixelFormat.value = kMono16;
  dal->leader_size = SAL_USB_ZV_GPE_STREAM_LEADER_SIZE;
  const uint8_t* leader = Leader(ctx);
  // A four-byte integer from the leader becomes a float, which is exact up to 16777216. It is
  // stored now for the Exposure step at the end of the sequence, which passes on no value of its
  // own.
  d.ExposureTime.value = static_cast<float>(ReadLE(leader + SAL_USB_ZV_GPE_LEADER_EXPOSURE, 4));
  // In hundredths of a dB as the camera holds it; the mode replaces it.
  d.Gain.value = static_cast<float>(ReadLE(leader + SAL_USB_ZV_GPE_LEADER_GAIN, 2));
  return GC_ERR_SUCCESS;
}

// Step 7: binning 1 both ways, shutter bit off, vertical binning.
[[nodiscard]] int32_t ResetControlWord(SAL_Context* ctx) {
  uint8_t* leader = Leader(ctx);
  // The shutter and decimation bits are in the mask while the new value is 1, so both are cleared
  // and the factor becomes 1.
  SetBits(leader[SAL_USB_ZV_GPE_VERTICAL_BYTE],
          SAL_USB_ZV_GPE_FACTOR_MASK | SAL_USB_ZV_GPE_SHUTTER_BIT | SAL_USB_ZV_GPE_DECIMATION_BIT,
          1);
  // Here the binning bit is given in the mask and in the value, so it is set, not cleared. Bits
  // outside the mask keep what the copy holds.
  SetBits(leader[SAL_USB_ZV_GPE_HORIZONTAL_BYTE],
          SAL_USB_ZV_GPE_FACTOR_MASK | SAL_USB_ZV_GPE_HORIZONTAL_BINNING_BIT,
          1 | SAL_USB_ZV_GPE_HORIZONTAL_BINNING_BIT);
  // The word goes out without the apply flag that the run-time setters of binning, decimation and
  // reverse Y pass.
  return WriteControlWord(ctx, kNoFlags, "SAL_USB_ZV_GPE_Initialize");
}

// Step 8.
[[nodiscard]] int32_t ResetControlRegister(SAL_Context* ctx) {
  ctx->definition.ImageOversampling.max = 0;
  // Writes a complete fixed value, so all earlier bits of the register are replaced.
  // SetTestPattern, in contrast, reads the same register and changes one setting in it.
  return WriteCamera(ctx, SAL_USB_ZV_REG_CONTROL, SAL_USB_ZV_GPE_CONTROL_AT_INITIALIZE,
                     "SAL_USB_ZV_GPE_Initialize", kLine);
}

// Step 9.
[[nodiscard]] int32_t StopAndTriggerOff(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_Initialize";
  // The stop has to come before TestPatternOff, because SetTestPattern returns
  // GC_ERR_ACCESS_DENIED while acquisition_running is nonzero.
  const int32_t r = CallCommand(ctx->handlers.AcquisitionStop, ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The call goes through the slot and not to the GPE function directly, so a handler installed
  // over it is the one that runs. The later steps that use CallSlot work the same way.
  return CallSlot(ctx->handlers.SetTriggerMode, ctx, 0u, kFn, kLine);
}

// Step 10.
[[nodiscard]] int32_t FullSize(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_Initialize";
  // The order carries the data: the full-resolution update sets up the geometry, the DAL then
  // recomputes its payload size, and the range update rounds that size into the definition.
  int32_t r = Expect(SAL_USB_ZV_GPE_FullResolutionUpdateParameters(ctx), kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(USB_ZV_UpdatePayloadSize(ctx->DAL_context), kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_USB_ZV_GPE_UpdatePayloadSizeRange(ctx);
}

// Step 11: the merged mode, channel 1 high gain, channel 2 low gain.
[[nodiscard]] int32_t MergedMode(SAL_Context* ctx) {
  struct Entry {
    uint32_t unit, proc, param, value;
  };
  static constexpr Entry kDefaults[] = {
      {SAL_USB_ZV_DP_UNIT_SENSOR, SAL_USB_ZV_DP_PROC_PIXEL_SEQUENCER,
       SAL_USB_ZV_DP_PARAM_PIXSEQ_SELECTOR, SAL_USB_ZV_PIXSEQ_TWO_VALUES},
      {SAL_USB_ZV_DP_UNIT_FPGA, SAL_USB_ZV_DP_PROC_CHANNEL_MUXER,
       SAL_USB_ZV_DP_PARAM_CHMUX_CHANNEL_SELECTOR, SAL_USB_ZV_CHMUX_MERGED},
      {SAL_USB_ZV_DP_UNIT_SENSOR, SAL_USB_ZV_DP_PROC_CHANNEL_1, SAL_USB_ZV_DP_PARAM_CHANNEL_TIMING,
       SAL_USB_ZV_CHTIM_HIGH_GAIN},
      {SAL_USB_ZV_DP_UNIT_SENSOR, SAL_USB_ZV_DP_PROC_CHANNEL_2, SAL_USB_ZV_DP_PARAM_CHANNEL_TIMING,
       SAL_USB_ZV_CHTIM_LOW_GAIN},
  };
  // All four values are set before the single SetMode call, so the mode is worked out from the
  // complete set and not from a half-changed one.
  for (const Entry& e : kDefaults) SAL_USB_ZV_GP_SetDPValue(ctx, e.unit, e.proc, e.param, e.value);
  return Expect(SAL_USB_ZV_GPE_SetMode(ctx), "SAL_USB_ZV_GPE_Initialize", kLine);
}

// Step 12: the selections back to the start.
[[nodiscard]] int32_t ResetSelections(SAL_Context* ctx) {
  SAL_CameraDefinition& d = ctx->definition;
  // Runs after MergedMode and clears just the selections; the parameter values entered there are
  // not touched.
  d.DPUnitSelector.value = 0;
  d.DPProcSelector.value = 0;
  d.DPParamSelector.value = 0;
  // Without a table only the definition's selectors are reset, and the step still succeeds.
  if (SAL_USB_ZV_SpecContext* table = SAL_USB_ZV_GP_GetSpecContext(ctx)) {
    table->proc_selector[SAL_USB_ZV_DP_UNIT_SENSOR] = 0;
    table->proc_selector[SAL_USB_ZV_DP_UNIT_FPGA] = 0;
    // Parameter selections are kept per unit and processor. Just these two entries are reset; the
    // others keep their values.
    table->param_selector[SAL_USB_ZV_DP_UNIT_SENSOR][SAL_USB_ZV_DP_PROC_NONE] = 0;
    table->param_selector[SAL_USB_ZV_DP_UNIT_FPGA][SAL_USB_ZV_DP_PROC_CHANNEL_MUXER] = 0;
  }
  d.DPParamValue.min = 0.0f;
  // The upper limit of the parameter value depends on the sensor: 12 on type 26 and 8 on the rest.
  d.DPParamValue.max = IsType26(ctx) ? kDPParamValueMaxType26 : kDPParamValueMax;
  return GC_ERR_SUCCESS;
}

// Steps 13 and 14: corrections off (the row correction not on types 33/34).
[[nodiscard]] int32_t CorrectionsOff(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_Initialize";
  const int32_t r = Expect(USB_ZV_SetColumnCorrection(ctx->DAL_context, 0), kFn, kLine);
  // One return covers two cases: a failed column correction, and types 33 and 34, where r is
  // success and the row correction is skipped.
  if (r != GC_ERR_SUCCESS || IsType33or34(ctx)) return r;
  return Expect(SAL_USB_ZV_GPE_SetRowCorrection(ctx, 0), kFn, kLine);
}

// Step 15.
[[nodiscard]] int32_t ShutterMode(SAL_Context* ctx) {
  return CallSlot(ctx->handlers.SetSensorShutterMode, ctx, kShutterAtInitialize,
                  "SAL_USB_ZV_GPE_Initialize", kLine);
}

// Step 16.
[[nodiscard]] int32_t TestPatternOff(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_Initialize";
  ctx->definition.TestPattern.value = 0;
  // SetTestPattern refuses to work unless this selector holds the FPGA generator, so it is set
  // before either slot is called.
  ctx->definition.TestPatternGeneratorSelector.value = kFpgaGenerator;
  const int32_t r =
      CallSlot(ctx->handlers.SetTestPatternGeneratorSelector, ctx, kFpgaGenerator, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // Pattern 0 is the "off" row: the enable bit is cleared and the kind register is written back as
  // it was read.
  return CallSlot(ctx->handlers.SetTestPattern, ctx, 0u, kFn, kLine);
}

// Step 17: not on types 26 and 33/34, nor on a camera whose definition has
// no low-power mode (887): its settable check would refuse it and fail the
// open.
[[nodiscard]] int32_t LowPower(SAL_Context* ctx) {
  if (IsType26(ctx) || IsType33or34(ctx)) return GC_ERR_SUCCESS;
  if (ctx->definition.SensorLowPowerMode.available == 0) return GC_ERR_SUCCESS;
  return CallSlot(ctx->handlers.SetSensorLowPowerMode, ctx, kLowPowerAtInitialize,
                  "SAL_USB_ZV_GPE_Initialize", kLine);
}

// Step 18: the exposure the camera held.
[[nodiscard]] int32_t Exposure(SAL_Context* ctx) {
  return ApplyExposure(ctx, "SAL_USB_ZV_GPE_Initialize", kLine);
}

// The order matters. The table is created before it is filled, the device is initialized before
// the leader copy is read or edited, and acquisition stops before the test pattern is set. A step
// may cover more than one of the step numbers given above the functions.
constexpr int32_t (*kInitializeSteps[])(SAL_Context*) = {
    AllocateTable, InitializeDevice, ResetControlWord, ResetControlRegister,
    StopAndTriggerOff, FullSize,     MergedMode,       ResetSelections,
    CorrectionsOff, ShutterMode,     TestPatternOff,   LowPower,
    Exposure,
};

}  // namespace

// ---------------------------------------------------------------------------
// The fill.

void SAL_USB_ZV_GPE_Fill_Handlers(SAL_Context* ctx) {
  // A null context is ignored without a message, since the function has no result to report it
  // with.
  if (ctx == nullptr) return;
// Only the listed members are assigned; the other slots keep what they held. A more general fill
// must therefore run before this one, or it would overwrite these entries.
#define SAL_USB_ZV_GPE_WRITE_SLOT(member, handler) ctx->handlers.member = handler;
  SAL_USB_ZV_GPE_SLOTS(SAL_USB_ZV_GPE_WRITE_SLOT)
#undef SAL_USB_ZV_GPE_WRITE_SLOT
}

// ---------------------------------------------------------------------------
// Initialize.

int32_t SAL_USB_ZV_GPE_Initialize(SAL_Context* ctx) {
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, "SAL_USB_ZV_GPE_Initialize", true);
  // The guard's result seeds the loop, so a failed guard runs no step at all. The first failing
  // step ends the sequence and its code is returned; what earlier steps changed is not undone
  // here.
  for (auto step : kInitializeSteps) {
    if (r != GC_ERR_SUCCESS) break;
    r = step(ctx);
  }
  return r;
}

int32_t SAL_USB_ZV_GPE_UpdatePayloadSizeRange(SAL_Context* ctx) {
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, "SAL_USB_ZV_GPE_UpdatePayloadSizeRange", true);
  if (r != GC_ERR_SUCCESS) return r;
  // The size comes from the camera's leader: rounded up in 64 bits, a size
  // the 32-bit payload cannot hold is refused rather than wrapped to 0.
  const uint64_t size = ctx->DAL_context->payload_size;
  // Rounds up to whole granules: 1000000 bytes give (1000000 + 1023) / 1024 = 977 granules, or
  // 1000448 bytes. A size that is already a multiple, such as 2048, stays the same, and 0 stays 0.
  const uint64_t rounded = (size + kPayloadGranule - 1) / kPayloadGranule * kPayloadGranule;
  // The largest rounded size that passes is 4294966272. One byte more in the DAL's size would
  // round to 4294967296, which no longer fits. The refusal comes before the definition is touched,
  // so the old range stays.
  if (rounded > UINT32_MAX) {
    KV_LOG(KV_DL_ERROR,
           "SAL_USB_ZV_GPE_UpdatePayloadSizeRange ERROR: payload of %llu bytes is too large\n",
           static_cast<unsigned long long>(size));
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_FeatureRangeU32& payload = ctx->definition.PayloadSize;
  // Value, minimum and maximum are all set to the same number and the increment to 0, so the range
  // describes exactly one possible size.
  payload.value = rounded;
  payload.min = rounded;
  payload.max = rounded;
  payload.inc = 0;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Width and height.

int32_t SAL_USB_ZV_GPE_SetWidth(SAL_Context* ctx, uint32_t width) {
  return SetDimension(kWidth, ctx, width);
}
int32_t SAL_USB_ZV_GPE_SetHeight(SAL_Context* ctx, uint32_t height) {
  return SetDimension(kHeight, ctx, height);
}
// For callers that manage the definition themselves: the settable check is skipped and the Width
// value is not updated. A nonzero reread also refreshes the leader copy from the camera.
int32_t SAL_USB_ZV_GPE_SetWidth_(SAL_Context* ctx, uint32_t width, uint32_t reread) {
  return WriteDimension(kWidth, ctx, width, reread);
}
// The height counterpart, with the same duties left to the caller.
int32_t SAL_USB_ZV_GPE_SetHeight_(SAL_Context* ctx, uint32_t height, uint32_t reread) {
  return WriteDimension(kHeight, ctx, height, reread);
}

// ---------------------------------------------------------------------------
// Binning and decimation.

int32_t SAL_USB_ZV_GPE_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor) {
  return SetSubsampling(kBinningHorizontal, ctx, factor);
}
int32_t SAL_USB_ZV_GPE_SetBinningSteps(SAL_Context* ctx, uint32_t factor, bool vertical,
                                       const char* function,
                                       void (*maxima)(SAL_Context*, uint32_t)) {
  // Works on a local copy of the row, so the changes below do not affect the plain binning
  // setters. The caller's function name replaces the row's name in messages.
  Subsampling s = vertical ? kBinningVertical : kBinningHorizontal;
  s.name = function;
  s.other = nullptr;  // the caller sets its own maxima
  s.maxima = maxima;
  return SetSubsampling(s, ctx, factor);
}
int32_t SAL_USB_ZV_GPE_GetBinningHorizontal(SAL_Context* ctx, uint32_t* factor) {
  return GetSubsampling(kBinningHorizontal, ctx, factor, "SAL_USB_ZV_GPE_GetBinningHorizontal");
}
int32_t SAL_USB_ZV_GPE_SetBinningVertical(SAL_Context* ctx, uint32_t factor) {
  return SetSubsampling(kBinningVertical, ctx, factor);
}
int32_t SAL_USB_ZV_GPE_GetBinningVertical(SAL_Context* ctx, uint32_t* factor) {
  return GetSubsampling(kBinningVertical, ctx, factor, "SAL_USB_ZV_GPE_GetBinningVertical");
}
int32_t SAL_USB_ZV_GPE_SetDecimationVertical(SAL_Context* ctx, uint32_t factor) {
  return SetSubsampling(kDecimationVertical, ctx, factor);
}
int32_t SAL_USB_ZV_GPE_GetDecimationVertical(SAL_Context* ctx, uint32_t* factor) {
  return GetSubsampling(kDecimationVertical, ctx, factor, "SAL_USB_ZV_GPE_GetDecimationVertical");
}

int32_t SAL_USB_ZV_GPE_SetBinningSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetBinningSelector";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn, false);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.IsBinningSelector_Settable, ctx, selector, kFn, kLine);
  // The selection is only stored and nothing is sent to the camera. It takes effect later, when
  // SetSubsampling and the vertical binning getter pass it to the selector's check.
  if (r == GC_ERR_SUCCESS) ctx->definition.BinningSelector.value = selector;
  return r;
}

// ---------------------------------------------------------------------------
// Image area and reverse Y.

int32_t SAL_USB_ZV_GPE_SetImageArea(SAL_Context* ctx, uint32_t area) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetImageArea";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn, false);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.IsImageArea_Settable, ctx, area, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // The update reads the area for its absolute offsets. When it fails
  // before any of its fields reached the camera, the camera keeps the old
  // area and so does the value: a later update (binning, row correction)
  // must not carry the refused one.
  uint32_t& stored = ctx->definition.ImageArea.value;
  // Kept for the failure path below, because the new area has to be stored before the update runs.
  const uint32_t before = stored;
  const uint8_t* leader = Leader(ctx);
  uint8_t fields[kAreaFieldsEnd - kAreaFieldsBegin];
  // A snapshot of the leader fields that depend on the area. Comparing it afterwards shows whether
  // the failed update got as far as changing any of them.
  std::memcpy(fields, leader + kAreaFieldsBegin, sizeof fields);
  stored = area;
  r = Expect(SAL_USB_ZV_GPE_FullResolutionUpdateParameters(ctx), kFn, kLine);
  if (r != GC_ERR_SUCCESS) {
    // Unchanged fields mean the update stopped early, so the old area is put back. If some field
    // differs, the new area stays stored, matching the fields that have changed. The test relies
    // on the update leaving these bytes of the copy alone until the camera has taken them.
    if (std::memcmp(fields, leader + kAreaFieldsBegin, sizeof fields) == 0) stored = before;
    return r;
  }
  // A failure here leaves the new area stored, since the geometry update has already succeeded.
  return Expect(SAL_USB_ZV_GPE_UpdatePixelFormat(ctx), kFn, kLine);
}

int32_t SAL_USB_ZV_GPE_SetReverseY(SAL_Context* ctx, uint32_t reverse) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetReverseY";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.IsReverseY_Settable, ctx, reverse, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_USB_ZV_LeaderEdit edit(ctx);
  // Bit 0 of the argument decides: 1 sets the flag and 0 clears it. The binning factor and binning
  // bit in the same byte are left alone.
  SetBits(Leader(ctx)[SAL_USB_ZV_GPE_HORIZONTAL_BYTE], SAL_USB_ZV_GPE_REVERSE_Y_BIT,
          (reverse & 1) != 0 ? SAL_USB_ZV_GPE_REVERSE_Y_BIT : 0);
  r = WriteControlWord(ctx, SAL_USB_ZV_LEADER_APPLY, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Taken();
  ctx->definition.ReverseY.value = reverse;  // the camera took it
  // Runs after the value is stored, so an error from here does not mean that the old direction is
  // still in force.
  return Expect(USB_ZV_UpdatePayloadSize(ctx->DAL_context), kFn, kLine);
}

// ---------------------------------------------------------------------------
// Test pattern.

int32_t SAL_USB_ZV_GPE_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t generator) {
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, "SAL_USB_ZV_GPE_SetTestPatternGeneratorSelector", false);
  if (r != GC_ERR_SUCCESS) return r;
  // Any other generator is refused with the stored selection unchanged. Only the definition is
  // written; no register is involved.
  if (generator != kFpgaGenerator) {
    KV_LOG(KV_DL_ERROR, "SAL_USB_ZV_GPE_SetTestPatternGeneratorSelector ERROR: invalid selector: %d\n",
           generator);
    return GC_ERR_INVALID_VALUE;
  }
  ctx->definition.TestPatternGeneratorSelector.value = kFpgaGenerator;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_SetupTestPattern(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetupTestPattern";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CameraDefinition& d = ctx->definition;
  // Takes the size from the definition, so Width and Height must be current when this is called.
  // Bits above the register's size mask are cut off.
  r = WriteCamera(ctx, SAL_USB_ZV_GPE_REG_TEST_PATTERN_WIDTH,
                  d.Width.value & SAL_USB_ZV_GPE_TEST_PATTERN_SIZE_MASK, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(ctx, SAL_USB_ZV_GPE_REG_TEST_PATTERN_HEIGHT,
                  d.Height.value & SAL_USB_ZV_GPE_TEST_PATTERN_SIZE_MASK, kFn, kLine);
  // Returns here for two reasons: a failed height write, or success on a camera whose sensor
  // initialization is enabled, which needs no further step.
  if (r != GC_ERR_SUCCESS || ctx->DAL_context->sensor_init_disabled == 0) return r;
  // The microcontroller does not apply the leader: the FPGA gets it here.
  return Expect(USB_ZV_UpdateLeaderInFPGA(ctx->DAL_context), kFn, kLine);
}

int32_t SAL_USB_ZV_GPE_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetTestPattern";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  // Checked before any register is read, so a call during acquisition has no effect on the camera.
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_GPE_SetTestPattern ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  if (ctx->definition.TestPatternGeneratorSelector.value != kFpgaGenerator) {
    KV_LOG(KV_DL_FATAL,
           "SAL_USB_ZV_GPE_SetTestPattern - ERROR: invalid selector of "
           "FAPI_list_GenTL_TestPatternGeneratorSelector\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // Both registers are read before anything is written, because the new values are merged into the
  // old ones and the unrelated bits must survive.
  uint32_t control = 0;
  uint32_t kind = 0;
  r = ReadCamera(ctx, SAL_USB_ZV_REG_CONTROL, &control, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  r = ReadCamera(ctx, SAL_USB_ZV_GPE_REG_TEST_PATTERN_KIND, &kind, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  const TestPattern* chosen = nullptr;
  for (const TestPattern& p : kTestPatterns) {
    if (p.pattern == pattern) chosen = &p;
  }
  // The lookup fails before the first write, so an unknown pattern leaves the registers and the
  // stored value as they were.
  if (chosen == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "SAL_USB_ZV_GPE_SetTestPattern - ERROR: invalid selector of "
           "FAPI_list_GenTL_TestPattern\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  if (chosen->on) {
    control |= SAL_USB_ZV_GPE_TEST_PATTERN_ON;
    // Only the masked kind bits are replaced: for pattern 4 they become 2, whatever kind was
    // selected before.
    kind = (kind & ~SAL_USB_ZV_GPE_TEST_PATTERN_KIND_MASK) | chosen->kind;
    // The generator gets the image size before it is switched on. A failure here returns with the
    // kind and control registers still unwritten.
    r = SAL_USB_ZV_GPE_SetupTestPattern(ctx);
    if (r != GC_ERR_SUCCESS) return r;
  } else {
    control &= ~SAL_USB_ZV_GPE_TEST_PATTERN_ON;
  }
  // The kind goes first and the control register with the enable bit second, so a pattern being
  // switched on already has its kind selected. For "off" the kind is written back as read.
  r = WriteCamera(ctx, SAL_USB_ZV_GPE_REG_TEST_PATTERN_KIND, kind, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(ctx, SAL_USB_ZV_REG_CONTROL, control, kFn, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored only after both writes succeeded, so on an error the value still names the previous
  // pattern.
  ctx->definition.TestPattern.value = pattern;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Device id.

int32_t SAL_USB_ZV_GPE_GetDeviceID(SAL_Context* ctx, char* text, size_t length) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_GetDeviceID";
  // Checks its own arguments instead of using the guard. The length must be at least 1, which
  // guarantees room for the terminator written at the end.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  if (text == nullptr) return SAL_Kit_ArgumentZero(kFile, "val", kFn, kLine);
  if (length == 0) return SAL_Kit_ArgumentZero(kFile, "size", kFn, kLine);
  const uint32_t file = SAL_USB_ZV_GPE_DEVICE_ID_FILE;
  FAL_Context* fal = ctx->FAL_context;
  // A missing FAL context or selector slot is treated like a missing file: both end as
  // GC_ERR_NO_DATA with a warning. The reads below act on the file selected here.
  const int32_t selected = fal == nullptr || fal->handlers.SetFileSelector == nullptr
                               ? GC_ERR_NOT_IMPLEMENTED
                               : fal->handlers.SetFileSelector(fal, file);
  if (selected != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_WARNING, "SAL_USB_ZV_GPE_GetDeviceID Warning: Info file:%d not found\n", file);
    return GC_ERR_NO_DATA;
  }
  uint32_t size = 0;
  // The first call passes no buffer and serves only to learn the size. An empty file is reported
  // as no data.
  if (FAL_ReadSelectedFileToBuffer(fal, nullptr, nullptr, &size) != GC_ERR_SUCCESS || size == 0) {
    KV_LOG(KV_DL_WARNING, "SAL_USB_ZV_GPE_GetDeviceID Warning: Couldn't get %d file size\n", file);
    return GC_ERR_NO_DATA;
  }
  // The size comes from the camera's flash: one whose buffer with its slack
  // would not fit 32 bits is a damaged file, refused before anything is
  // allocated or read.
  if (size > UINT32_MAX - kIdBufferSlack) {
    KV_LOG(KV_DL_WARNING, "SAL_USB_ZV_GPE_GetDeviceID Warning: Info file:%d size %u is damaged\n",
           file, size);
    return GC_ERR_NO_DATA;
  }
  // The zeroed buffer with its slack keeps zero bytes behind the file's content. The sum is formed
  // in size_t, not in 32 bits.
  char* info = static_cast<char*>(std::calloc(size_t{size} + kIdBufferSlack, 1));
  if (info == nullptr) return SAL_Kit_ArgumentZero(kFile, "info_file_buffer_", kFn, kLine);
  // The capacity given to the read is the file size without the slack, so the extra bytes are not
  // offered to it.
  uint32_t capacity = size;
  uint32_t read = 0;
  if (FAL_ReadSelectedFileToBuffer(fal, reinterpret_cast<uint8_t*>(info), &capacity, &read) !=
      GC_ERR_SUCCESS) {
    // The buffer belongs to this function and is freed on both ways out after the allocation, here
    // and after the copy.
    std::free(info);
    KV_LOG(KV_DL_WARNING, "SAL_USB_ZV_GPE_GetDeviceID Warning: Info file selector:%d not found\n",
           file);
    return GC_ERR_NO_DATA;
  }
  // The first word, cut to the caller's length with room for the terminator.
  size_t n = 0;
  // Stops at the first space or zero byte, at the end of the data read, or when one place is left
  // in the caller's buffer. "AB12 x" gives "AB12" with length 16 but "AB1" with length 4. A length
  // of 1, or a file that starts with a space, gives an empty string and still returns success.
  while (n + 1 < length && n < read && info[n] != ' ' && info[n] != '\0') {
    text[n] = info[n];
    ++n;
  }
  text[n] = '\0';
  std::free(info);
  return GC_ERR_SUCCESS;
}
