// The ZV USB camera family's general-purpose handlers: the data-path table
// and its accessors, the bandwidth call and the GP fill with its handlers.
#include "Layers/SAL/B/SAL_USB_ZV_GP.h"

#include <cstdlib>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_USB_ZV.h"
#include "platform/kv_log.h"

// slot member, handler
#define SAL_USB_ZV_GP_SLOTS(X)                                      \
  X(SetPixelFormat, SAL_USB_ZV_GP_SetPixelFormat)                   \
  X(IsPixelFormat_Settable, SAL_USB_ZV_GP_IsPixelFormat_Settable)   \
  X(SetBinningHorizontal, SAL_USB_ZV_GP_SetBinningHorizontal)       \
  X(GetBinningHorizontal, SAL_USB_ZV_GP_GetBinningHorizontal)       \
  X(SetBinningVertical, SAL_USB_ZV_GP_SetBinningVertical)           \
  X(GetBinningVertical, SAL_USB_ZV_GP_GetBinningVertical)           \
  X(SetDecimationVertical, SAL_USB_ZV_GP_SetDecimationVertical)     \
  X(GetDecimationVertical, SAL_USB_ZV_GP_GetDecimationVertical)     \
  X(SetBinningSelector, SAL_USB_ZV_GP_SetBinningSelector)           \
  X(SetReverseY, SAL_USB_ZV_GP_SetReverseY)                         \
  X(SetDPUnitSelector, SAL_USB_ZV_GP_SetDPUnitSelector)             \
  X(GetDPUnitSelector, SAL_USB_ZV_GP_GetDPUnitSelector)             \
  X(SetDPProcSelector, SAL_USB_ZV_GP_SetDPProcSelector)             \
  X(GetDPProcSelector, SAL_USB_ZV_GP_GetDPProcSelector)             \
  X(SetDPParamSelector, SAL_USB_ZV_GP_SetDPParamSelector)           \
  X(GetDPParamSelector, SAL_USB_ZV_GP_GetDPParamSelector)           \
  X(SetDPParamValue, SAL_USB_ZV_GP_SetDPParamValue)                 \
  X(GetDPParamValue, SAL_USB_ZV_GP_GetDPParamValue)                 \
  X(SetExposureTime, SAL_USB_ZV_GP_SetExposureTime)                 \
  X(GetExposureTime, SAL_USB_ZV_GP_GetExposureTime)                 \
  X(SetMultiSlopeMode, SAL_USB_ZV_GP_SetMultiSlopeMode)             \
  X(SetGainSelector, SAL_USB_ZV_GP_SetGainSelector)                 \
  X(SetGain, SAL_USB_ZV_GP_SetGain)                                 \
  X(GetGain, SAL_USB_ZV_GP_GetGain)                                 \
  X(Initialize, SAL_USB_ZV_GP_Initialize)

namespace {

#define SAL_USB_ZV_GP_SLOT_NUMBER(member, handler) SAL_SLOT_##member,
// Built from the same list as the fill, so the count check below covers exactly the slots that
// SAL_USB_ZV_GP_Fill_Handlers writes.
constexpr SAL_HandlerSlot kGpSlots[] = {SAL_USB_ZV_GP_SLOTS(SAL_USB_ZV_GP_SLOT_NUMBER)};
#undef SAL_USB_ZV_GP_SLOT_NUMBER
static_assert(std::size(kGpSlots) == SAL_USB_ZV_GP_SLOT_COUNT, "the GP fill writes 25 slots");

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_USB_ZV_GP"};
// The failure forms of this file quote no source line.
constexpr int kLine = 0;

[[nodiscard]] int32_t Expect(int32_t code, const char* function) {
  return SAL_Kit_Expect(kFile, code, function, kLine);
}

// The context, then (where named) the output, then register access.
[[nodiscard]] int32_t Guard(SAL_Context* ctx, const char* function, bool registers,
              const void* output = nullptr) {
  // The output is named when it is non-null, or when no register access is asked for. A null
  // output with registers false is therefore named and refused, and GetGain relies on that.
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function,
                        .line_ctx = kLine,
                        .output_name = output != nullptr || !registers ? "value" : nullptr,
                        .output = output,
                        .line_output = kLine,
                        .needs_registers = registers});
}

// Names no output at all. GetExposureTime uses it as well, because its output pointer may be null.
[[nodiscard]] int32_t GuardSetter(SAL_Context* ctx, const char* function, bool registers) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function, .line_ctx = kLine, .needs_registers = registers});
}

// Truncation toward zero, saturating at 0 and 2^32 - 1; NaN gives 0.
[[nodiscard]] uint32_t ToU32(float value) {
  // The negated test also catches NaN, for which the cast below would be undefined.
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

// The single way into the table's values: null when there is no table or an index is out of range,
// so callers test the pointer only. It points into the context's own block and goes stale when
// CreateSpecContext replaces that block.
float* EntryOf(const SAL_Context* ctx, uint32_t unit, uint32_t proc, uint32_t param) {
  SAL_USB_ZV_SpecContext* table = SAL_USB_ZV_GP_GetSpecContext(ctx);
  if (table == nullptr || !SAL_USB_ZV_GP_IsDPSelectionValid(unit, proc, param)) return nullptr;
  return &table->value[unit][proc][param];
}

// Comparing floats exactly works here because the table holds small whole numbers, which a float
// stores without rounding. With no table every such test is false, so "not one value" does not
// prove "two values".
[[nodiscard]] bool PixSeqIs(const SAL_Context* ctx, float expected) {
  const float* entry = EntryOf(ctx, SAL_USB_ZV_DP_UNIT_SENSOR, SAL_USB_ZV_DP_PROC_PIXEL_SEQUENCER,
                               SAL_USB_ZV_DP_PARAM_PIXSEQ_SELECTOR);
  return entry != nullptr && *entry == expected;
}

// ---- the leader ----

constexpr uint32_t kLeaderBinningByte = 29;   // low nibble BinH, bit 4, bit 5, bit 7
constexpr uint32_t kLeaderVerticalByte = 30;  // low nibble BinV x DecV
// Set by ApplySubsampling on each binning or decimation change, whichever of the two bytes holds
// the factor.
constexpr uint8_t kBinningWritten = 0x10;
constexpr uint8_t kReverseY = 0x20;
constexpr uint8_t kMultiSlope = 0x80;
constexpr uint32_t kLeaderExposure = 56;  // 4 bytes
// A gain of 12.5 is held as 1250, which is 0x04E2, in the bytes E2 04.
constexpr uint32_t kLeaderGain = 60;      // 2 bytes, hundredths
// Deliberately a request and not a size to store: RefreshSizes reads the leader back afterwards
// and takes Width and Height from there.
constexpr uint32_t kRoiReset = 9999;

// Follows both pointers unchecked. It is the one working copy that setters edit and getters read.
uint8_t* Leader(SAL_Context* ctx) { return ctx->DAL_context->zv_leader_template; }

[[nodiscard]] uint32_t ReadLE(const uint8_t* bytes, uint32_t count) {
  uint32_t value = 0;
  // The test runs before the decrement, so the body sees count - 1 down to 0 and the unsigned
  // index still ends the loop. The bytes E2 04 give 0x04 and then 0x04E2, which is 1250. The
  // result holds at most four bytes.
  for (uint32_t i = count; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

// Bits above count bytes are dropped without notice: 70000 put into two bytes leaves 4464. Callers
// have to keep the value within the field.
void PutLE(uint8_t* bytes, uint32_t value, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Sends count bytes of the leader copy from byte on, applied.
[[nodiscard]] int32_t SendLeader(SAL_Context* ctx, uint32_t byte, uint16_t count, const char* function) {
  // The byte number serves as both camera address and offset into the copy, so what is sent is
  // what stands at that place in the copy.
  return Expect(USB_ZV_WriteMcuMemory(ctx->DAL_context, SAL_USB_ZV_LeaderAddress(byte), count,
                                      Leader(ctx) + byte, SAL_USB_ZV_LEADER_APPLY),
                function);
}

// Sends the whole control word even when one bit changed, so the neighbouring settings go out
// again as the copy has them. The copy must therefore match the camera apart from the intended
// change.
[[nodiscard]] int32_t SendControlWord(SAL_Context* ctx, const char* function) {
  return SendLeader(ctx, SAL_USB_ZV_LEADER_CONTROL, SAL_USB_ZV_LEADER_CONTROL_LENGTH, function);
}

// Reads into the same copy that the setters edit. Call it only with no unsent change pending, or
// that change is overwritten.
[[nodiscard]] int32_t ReadLeader(SAL_Context* ctx, const char* function) {
  return Expect(USB_ZV_GP_ReadLDR(ctx->DAL_context, Leader(ctx)), function);
}

// The payload size from the leader, then the sizes and the multi-slope
// mode as the camera now reports them.
[[nodiscard]] int32_t RefreshSizes(SAL_Context* ctx, const char* function) {
  // Runs first because the payload size copied into the definition further down comes from the DAL
  // context, which this call brings up to date.
  int32_t r = Expect(USB_ZV_UpdatePayloadSize(ctx->DAL_context), function);
  if (r != GC_ERR_SUCCESS) return r;
  r = ReadLeader(ctx, function);
  if (r != GC_ERR_SUCCESS) return r;
  const uint8_t* leader = Leader(ctx);
  SAL_CameraDefinition& d = ctx->definition;
  d.Width.value = ReadLE(leader + SAL_USB_ZV_LEADER_WIDTH, 2);
  d.Height.value = ReadLE(leader + SAL_USB_ZV_LEADER_HEIGHT, 2);
  d.PayloadSize.value = ctx->DAL_context->payload_size;
  // Taken from the leader just read, so the stored mode follows what the camera reports and not
  // what was last requested.
  d.MultiSlopeMode.value = (leader[kLeaderBinningByte] & kMultiSlope) != 0 ? 1 : 0;
  return GC_ERR_SUCCESS;
}

// A binning or decimation change, its factor already in the copy under
// `edit`: the control word, the region of interest reset to the largest the
// camera accepts, then the new sizes. The factor is stored once the camera
// took the control word that carries it; a refused write gives the copy its
// bytes back.
[[nodiscard]] int32_t ApplySubsampling(SAL_Context* ctx, SAL_USB_ZV_LeaderEdit& edit, uint32_t& stored,
                         uint32_t factor, const char* function) {
  uint8_t* leader = Leader(ctx);
  // The caller has already put the factor into byte 29 or 30; this bit goes out in the same
  // control word.
  leader[kLeaderBinningByte] |= kBinningWritten;
  int32_t r = SendControlWord(ctx, function);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Taken();
  // stored refers to the caller's field in the definition. It is set before the region writes,
  // since the camera already has the new factor even if one of those fails.
  stored = factor;
  const uint32_t roi[][2] = {{SAL_USB_ZV_LEADER_WIDTH, kRoiReset},
                             {SAL_USB_ZV_LEADER_HEIGHT, kRoiReset},
                             {SAL_USB_ZV_LEADER_OFFSET_X, 0},
                             {SAL_USB_ZV_LEADER_OFFSET_Y, 0}};
  // Each field is a separate write with its own Again and Taken. When one is refused, its bytes go
  // back, while the fields the camera has already taken stay as sent.
  for (const auto& [byte, value] : roi) {
    edit.Again();
    PutLE(leader + byte, value, SAL_USB_ZV_LEADER_FIELD_LENGTH);
    r = SendLeader(ctx, byte, SAL_USB_ZV_LEADER_FIELD_LENGTH, function);
    if (r != GC_ERR_SUCCESS) return r;
    edit.Taken();
  }
  return RefreshSizes(ctx, function);
}

// These are the factors a 4-bit field can carry under the rule below, with 16 stored as 0. Factors
// 0, 3 and 32 are refused.
[[nodiscard]] bool IsPowerOfTwoFactor(uint32_t factor) {
  return factor == 1 || factor == 2 || factor == 4 || factor == 8 || factor == 16;
}

// A factor of 16 is written as 0 in a 4-bit field and read back as 16.
[[nodiscard]] uint8_t Nibble(uint32_t factor) { return static_cast<uint8_t>(factor & 0x0F); }
// Never returns 0, so the result can be divided without a further test; nibble 0 gives 16 and
// nibble 4 gives 4.
[[nodiscard]] uint32_t FactorOf(uint8_t nibble) { return (nibble & 0x0F) == 0 ? 16u : (nibble & 0x0F); }

// A setter's entry: the guard, then the table's check of the value.
template <typename Check, typename Value>
[[nodiscard]] int32_t GuardAndCheck(SAL_Context* ctx, Check SAL_Handlers::*check, Value value,
                      const char* function, bool registers) {
  // The guard has to pass before the next step, because looking up the check slot already follows
  // ctx.
  const int32_t r = GuardSetter(ctx, function, registers);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Kit_CallSlot(ctx->handlers.*check, ctx, value), function);
}

// ---- pixel formats ----

constexpr uint32_t kMono16 = 0x01100007;
constexpr uint32_t kTwoValues16 = 0x80004010;
constexpr uint32_t kArranged33 = 0x80310010;
constexpr uint32_t kArranged34 = 0x80320010;
constexpr uint32_t kMono12 = 0x8100100C;
constexpr uint32_t kArranged33p = 0x8131000C;
constexpr uint32_t kArranged34p = 0x8132000C;

struct FormatRule {
  uint32_t format;
  // Goes into the low nibble of the leader's format byte, so it must stay below 16.
  uint8_t taps;
  // 0: any camera; 26, 33, 34: the CMux-2 refusal (26) or the sensor type
  // the format needs (33, 34).
  uint32_t sensor_type;
  bool arranged;  // needs no subsampling and CMux setting 2
};

// A format counts as known only if it has a row here, since both the settable check and
// SetPixelFormat look it up in this table. A new format therefore needs just a row.
constexpr FormatRule kFormats[] = {
    {kMono16, 4, 26, false},     {kMono12, 2, 26, false},     {kTwoValues16, 6, 0, false},
    {kArranged33, 5, 33, true},  {kArranged33p, 1, 33, true}, {kArranged34, 5, 34, true},
    {kArranged34p, 1, 34, true},
};

// Null means unknown. Otherwise the pointer is into the constant table and stays valid.
const FormatRule* FindFormat(uint32_t format) {
  for (const FormatRule& rule : kFormats) {
    if (rule.format == format) return &rule;
  }
  return nullptr;
}

// A missing DAL context and a type outside the three cases both give false. Type 0 in a rule means
// any camera, so the caller has to test for it before asking here.
[[nodiscard]] bool IsSensorType(const SAL_Context* ctx, uint32_t type) {
  const DAL_Context* dal = ctx->DAL_context;
  if (dal == nullptr) return false;
  switch (type) {
    case 26: return DAL_IsUsbSensorType26Model(dal) != 0;
    case 33: return DAL_IsUsbSensorType33Model(dal) != 0;
    case 34: return DAL_IsUsbSensorType34Model(dal) != 0;
    default: return false;
  }
}

// ---- data-path selections ----

using Selection = SAL_USB_ZV_DPSelection;

[[nodiscard]] int32_t RefuseSelection(const Selection& s, const char* function) {
  KV_LOG(KV_DL_FATAL, "%s error: data-path selection out of range (unit:%u,proc:%u,param:%u)\n",
         function, s.unit, s.proc, s.param);
  return GC_ERR_INVALID_PARAMETER;
}

// The CMux commands of unit 1. What a command sets besides the mode stays
// as it was when the camera does not take the mode.
[[nodiscard]] int32_t CMuxCommand(SAL_Context* ctx, uint32_t command, const char* function) {
  // Read before the SetMultiSlopeMode slot runs, because the GP handler for mode 1 rewrites the
  // pixel sequence in the table.
  const bool one_value = SAL_USB_ZV_GP_IsPixSeqOneValue(ctx);
  SAL_CameraDefinition& d = ctx->definition;
  switch (command) {
    case SAL_USB_ZV_CHMUX_CHANNEL_1_2: {
      if (!one_value) {
        KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_GP SetCMuxCH2 wrong sensor settings \n");
        return GC_ERR_INVALID_PARAMETER;
      }
      // Any binning or decimation blocks this output: binning 2 in one direction already gives a
      // product of 2.
      if (SAL_USB_ZV_GP_GetSubsamplingProduct(ctx) > 1) {
        KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_GP SetCMuxCH2 can't be set due to downsampling \n");
        return GC_ERR_INVALID_PARAMETER;
      }
      // The old range is kept because the new one is written before the slot runs; if the slot
      // fails, both limits go back. Gain.value is not touched here.
      const SAL_FeatureRangeF32 gain = d.Gain;
      d.Gain.min = 0.0f;
      d.Gain.max = 40.0f;
      const int32_t r =
          Expect(SAL_Kit_CallSlot(ctx->handlers.SetMultiSlopeMode, ctx, 0u), function);
      if (r != GC_ERR_SUCCESS) {
        d.Gain.min = gain.min;
        d.Gain.max = gain.max;
      }
      return r;
    }
    case SAL_USB_ZV_CHMUX_MERGED:
      if (one_value) {
        KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_GP SetCMuxMerged wrong sensor settings \n");
        return GC_ERR_INVALID_PARAMETER;
      }
      // Mode 1 does the rest in the handler: the GP version sets the merge bit and, once the
      // camera has taken it, writes the two-value sequence and the merged output into the table.
      return Expect(SAL_Kit_CallSlot(ctx->handlers.SetMultiSlopeMode, ctx, 1u), function);
    case SAL_USB_ZV_CHMUX_CMS: {
      if (one_value) {
        KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_GP SetCMuxCMS wrong sensor settings \n");
        return GC_ERR_INVALID_PARAMETER;
      }
      const int32_t r =
          Expect(SAL_Kit_CallSlot(ctx->handlers.SetMultiSlopeMode, ctx, 0u), function);
      // Set only after the camera took the mode, so a refused command leaves the oversampling
      // value alone.
      if (r == GC_ERR_SUCCESS) d.ImageOversampling.value = 1;
      return r;
    }
    default:
      KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_GP SAL_USB_ZV_GP_SetDPParamValue wrong value %d \n",
             command);
      return GC_ERR_INVALID_PARAMETER;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The data-path table and its accessors.

SAL_USB_ZV_DPSelection SAL_USB_ZV_GP_CurrentSelection(const SAL_Context* ctx) {
  // Taken from the definition and not from the table, so it works before the table exists. ctx
  // must not be null.
  const SAL_CameraDefinition& d = ctx->definition;
  return {d.DPUnitSelector.value, d.DPProcSelector.value, d.DPParamSelector.value};
}

// Guards the array index in EntryOf. The arguments are unsigned, so testing the upper bounds is
// enough.
bool SAL_USB_ZV_GP_IsDPSelectionValid(uint32_t unit, uint32_t proc, uint32_t param) {
  return unit < SAL_USB_ZV_DP_UNITS && proc < SAL_USB_ZV_DP_PROCS && param < SAL_USB_ZV_DP_PARAMS;
}

SAL_USB_ZV_SpecContext* SAL_USB_ZV_GP_GetSpecContext(const SAL_Context* ctx) {
  if (ctx == nullptr) return nullptr;
  const SAL_SpecContext& block = ctx->spec_contexts.spec_context2;
  // The size must match as well as the pointer, so a block of another size in this slot is not
  // read as this table.
  if (block.ptr == nullptr || block.size != SAL_USB_ZV_SPEC_CONTEXT_SIZE) return nullptr;
  return static_cast<SAL_USB_ZV_SpecContext*>(block.ptr);
}

int32_t SAL_USB_ZV_GP_CreateSpecContext(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, "SAL_USB_ZV_GP_CreateSpecContext", kLine);
  SAL_SpecContext& block = ctx->spec_contexts.spec_context2;
  // An earlier table is dropped, so pointers taken from it before this call are no longer valid.
  // Freeing null is harmless on the first call.
  std::free(block.ptr);
  // Zeroed memory means that no pixel sequence is selected yet: the tests for 5, 6 and 11 all fail
  // until a value is written.
  block.ptr = std::calloc(1, SAL_USB_ZV_SPEC_CONTEXT_SIZE);
  // A failed allocation leaves a null pointer with size 0, which GetSpecContext reports as no
  // table.
  block.size = block.ptr != nullptr ? SAL_USB_ZV_SPEC_CONTEXT_SIZE : 0;
  return block.ptr != nullptr ? GC_ERR_SUCCESS : GC_ERR_OUT_OF_MEMORY;
}

// A missing table, an index out of range and a stored 0 all give 0; callers that need to tell them
// apart must look at the table itself.
uint32_t SAL_USB_ZV_GP_GetDPValue(const SAL_Context* ctx, uint32_t unit, uint32_t proc,
                                  uint32_t param) {
  const float* entry = EntryOf(ctx, unit, proc, param);
  return entry != nullptr ? ToU32(*entry) : 0;
}

// Changes the table only and skips an invalid place without an error. The value is kept as a
// float, which is exact up to 16777216.
void SAL_USB_ZV_GP_SetDPValue(SAL_Context* ctx, uint32_t unit, uint32_t proc, uint32_t param,
                              uint32_t value) {
  float* entry = EntryOf(ctx, unit, proc, param);
  if (entry != nullptr) *entry = static_cast<float>(value);
}

// The three tests accept exactly 5, 6 and 11. Each is false for a null context or a missing table.
bool SAL_USB_ZV_GP_IsPixSeqOneValue(const SAL_Context* ctx) { return PixSeqIs(ctx, 5.0f); }
bool SAL_USB_ZV_GP_IsPixSeqTwoValues(const SAL_Context* ctx) { return PixSeqIs(ctx, 6.0f); }
bool SAL_USB_ZV_GP_IsPixSeqFourValues(const SAL_Context* ctx) { return PixSeqIs(ctx, 11.0f); }

uint32_t SAL_USB_ZV_GP_GetPixSeq(const SAL_Context* ctx) {
  return SAL_USB_ZV_GP_GetDPValue(ctx, SAL_USB_ZV_DP_UNIT_SENSOR,
                                  SAL_USB_ZV_DP_PROC_PIXEL_SEQUENCER,
                                  SAL_USB_ZV_DP_PARAM_PIXSEQ_SELECTOR);
}

uint32_t SAL_USB_ZV_GP_GetChMux(const SAL_Context* ctx) {
  return SAL_USB_ZV_GP_GetDPValue(ctx, SAL_USB_ZV_DP_UNIT_FPGA, SAL_USB_ZV_DP_PROC_CHANNEL_MUXER,
                                  SAL_USB_ZV_DP_PARAM_CHMUX_CHANNEL_SELECTOR);
}

uint32_t SAL_USB_ZV_GP_GetChannelTiming(const SAL_Context* ctx, uint32_t proc) {
  return SAL_USB_ZV_GP_GetDPValue(ctx, SAL_USB_ZV_DP_UNIT_SENSOR, proc,
                                  SAL_USB_ZV_DP_PARAM_CHANNEL_TIMING);
}

// A result of 1 means no subsampling. Horizontal binning 2 with vertical binning 2 and decimation
// 2 gives 8; callers only ask whether it is above 1.
uint32_t SAL_USB_ZV_GP_GetSubsamplingProduct(const SAL_Context* ctx) {
  return SAL_USB_ZV_GP_GetHorizontalSubsampling(ctx) * SAL_USB_ZV_GP_GetVerticalSubsampling(ctx);
}

uint32_t SAL_USB_ZV_GP_GetVerticalSubsampling(const SAL_Context* ctx) {
  return ctx->definition.BinningVertical.value * ctx->definition.DecimationVertical.value;
}

uint32_t SAL_USB_ZV_GP_GetHorizontalSubsampling(const SAL_Context* ctx) {
  return ctx->definition.BinningHorizontal.value * ctx->definition.DecimationHorizontal.value;
}

// ---------------------------------------------------------------------------
// Bandwidth.

int32_t SAL_USB_ZV_SetBandwidth(SAL_Context* ctx, uint32_t bandwidth) {
  static constexpr const char* kFn = "SAL_USB_ZV_SetBandwidth";
  const int32_t r = GuardSetter(ctx, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  const int32_t sent = Expect(USB_ZV_SetMcuBandwidth(ctx->DAL_context, bandwidth), kFn);
  if (sent != GC_ERR_SUCCESS) return sent;
  // The stored exposure is sent again after the new bandwidth, through the slot so that a
  // variant's own handler does it. A failure here is returned although the bandwidth has already
  // been accepted.
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx,
                                 ctx->definition.ExposureTime.value),
                kFn);
}

// ---------------------------------------------------------------------------
// The fill.

void SAL_USB_ZV_GP_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
#define SAL_USB_ZV_GP_WRITE_SLOT(member, handler) ctx->handlers.member = handler;
  // Expands to 25 assignments and leaves other slots as they were. A variant that wants its own
  // handler in one of them has to write it after this call.
  SAL_USB_ZV_GP_SLOTS(SAL_USB_ZV_GP_WRITE_SLOT)
#undef SAL_USB_ZV_GP_WRITE_SLOT
}

// ---------------------------------------------------------------------------
// Pixel format.

int32_t SAL_USB_ZV_GP_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_IsPixelFormat_Settable";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  const FormatRule* rule = FindFormat(format);
  if (rule == nullptr) {
    // Logged as trace only, because asking about an unknown format is an ordinary question here;
    // SetPixelFormat logs the same case as fatal.
    KV_LOG(KV_DL_TRACE, "SAL_USB_ZV_GP_IsPixelFormat_Settable Unknown pixel format :%X \n",
           format);
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  const bool ch12 = SAL_USB_ZV_GP_GetChMux(ctx) == SAL_USB_ZV_CHMUX_CHANNEL_1_2;
  if (!rule->arranged) {
    // The plain formats: refused with CMux 2 (on type 26 only, except the
    // two-values format).
    const bool type_matters = rule->sensor_type != 0;
    // With muxer output 1+2, kMono16 is refused on sensor type 26 and allowed on others, while
    // kTwoValues16 has type 0 and is refused on any camera. With another output all three plain
    // formats pass.
    return ch12 && (!type_matters || IsSensorType(ctx, rule->sensor_type)) ? KVGC_ERR_PARAM_NOT_SETTABLE
                                                                          : GC_ERR_SUCCESS;
  }
  // Subsampling is tested before the output and the sensor type, so with binning on the caller
  // gets the invalid-parameter code whatever the camera.
  if (SAL_USB_ZV_GP_GetSubsamplingProduct(ctx) > 1) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_GP_IsPixelFormat_Settable can't be set due to downsampling \n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The reverse of the plain formats: these need output 1+2, and the sensor type named in their
  // row.
  return ch12 && IsSensorType(ctx, rule->sensor_type) ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
}

int32_t SAL_USB_ZV_GP_SetPixelFormat(SAL_Context* ctx, uint32_t format) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_SetPixelFormat";
  int32_t r = GuardAndCheck(ctx, &SAL_Handlers::IsPixelFormat_Settable, format, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  // Looked up again because the slot just asked may hold another handler, which could accept a
  // format that has no row here.
  const FormatRule* rule = FindFormat(format);
  if (rule == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_GP_SetPixelFormat Unknown pixel format :%X \n", format);
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_USB_ZV_LeaderEdit edit(ctx);
  uint8_t& format_byte = Leader(ctx)[SAL_USB_ZV_LEADER_FORMAT_BYTE];
  // Only the low nibble changes: 0xA3 with taps 6 becomes 0xA6, and the high nibble goes out as it
  // was.
  format_byte = static_cast<uint8_t>((format_byte & 0xF0) | rule->taps);
  r = SendControlWord(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Taken();
  // Stored once the camera has the format; if the size refresh below fails, the new format stays
  // stored.
  ctx->definition.PixelFormat.value = format;
  return RefreshSizes(ctx, kFn);
}

// ---------------------------------------------------------------------------
// Binning and decimation.

int32_t SAL_USB_ZV_GP_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_SetBinningHorizontal";
  int32_t r = GuardAndCheck(ctx, &SAL_Handlers::IsBinningHorizontal_Settable, factor, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  if (!IsPowerOfTwoFactor(factor)) return GC_ERR_INVALID_PARAMETER;
  SAL_USB_ZV_LeaderEdit edit(ctx);
  uint8_t& byte = Leader(ctx)[kLeaderBinningByte];
  // The high nibble holds the flags of this byte and is kept: 0x90 with factor 4 becomes 0x94, and
  // with factor 16 it stays 0x90.
  byte = static_cast<uint8_t>((byte & 0xF0) | Nibble(factor));
  return ApplySubsampling(ctx, edit, ctx->definition.BinningHorizontal.value, factor, kFn);
}

int32_t SAL_USB_ZV_GP_GetBinningHorizontal(SAL_Context* ctx, uint32_t* factor) {
  // Answered from the definition, whereas the vertical getter works from the leader copy, where
  // binning and decimation share one nibble.
  return SAL_Kit_Answer(kFile, ctx, factor, {"SAL_USB_ZV_GP_GetBinningHorizontal", kLine, kLine},
                        [](const SAL_Context& c) { return c.definition.BinningHorizontal.value; });
}

namespace {

// BinV x DecV into byte 30, then as for horizontal binning.
[[nodiscard]] int32_t WriteVertical(SAL_Context* ctx, uint32_t product, uint32_t& stored, uint32_t factor,
                      const char* function) {
  SAL_USB_ZV_LeaderEdit edit(ctx);
  uint8_t& byte = Leader(ctx)[kLeaderVerticalByte];
  // Takes the product and not the changed factor alone, because one nibble carries both;
  // ApplySubsampling stores the single factor.
  byte = static_cast<uint8_t>((byte & 0xF0) | Nibble(product));
  return ApplySubsampling(ctx, edit, stored, factor, function);
}

// The vertical getters: the byte-30 product divided by the other factor.
[[nodiscard]] int32_t GetVertical(SAL_Context* ctx, uint32_t* out, uint32_t other, const char* function) {
  // Works from the copy with no camera traffic. Nibble 8 with the other factor at 4 gives 2, and
  // nibble 0 counts as 16. A zero factor is taken as 1 to avoid dividing by zero.
  const int32_t r = Guard(ctx, function, false, out);
  if (r != GC_ERR_SUCCESS) return r;
  *out = FactorOf(Leader(ctx)[kLeaderVerticalByte]) / (other != 0 ? other : 1);
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_USB_ZV_GP_SetBinningVertical(SAL_Context* ctx, uint32_t factor) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_SetBinningVertical";
  int32_t r = GuardAndCheck(ctx, &SAL_Handlers::IsBinningVertical_Settable, factor, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  if (!IsPowerOfTwoFactor(factor)) return GC_ERR_INVALID_PARAMETER;
  if (ctx->definition.DecimationVertical.value > 1) {
    // Decimation needs the binning it was set with: only 1 passes, unwritten.
    return factor == 1 ? GC_ERR_SUCCESS : GC_ERR_INVALID_PARAMETER;
  }
  // Decimation is not above 1 at this point, so the binning factor is itself the product to write.
  return WriteVertical(ctx, factor, ctx->definition.BinningVertical.value, factor, kFn);
}

int32_t SAL_USB_ZV_GP_GetBinningVertical(SAL_Context* ctx, uint32_t* factor) {
  // The null test is needed here because this argument is evaluated before GetVertical gets to its
  // own guard.
  return GetVertical(ctx, factor, ctx != nullptr ? ctx->definition.DecimationVertical.value : 1,
                     "SAL_USB_ZV_GP_GetBinningVertical");
}

int32_t SAL_USB_ZV_GP_SetDecimationVertical(SAL_Context* ctx, uint32_t factor) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_SetDecimationVertical";
  int32_t r = GuardAndCheck(ctx, &SAL_Handlers::IsDecimationVertical_Settable, factor, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  // The product decides what fits: decimation 8 with binning 2 gives 16 and passes, while 16 with
  // 2 gives 32 and is refused.
  const uint32_t binning = ctx->definition.BinningVertical.value;
  // The product shares one 4-bit field: at most 16.
  if (!IsPowerOfTwoFactor(factor) || factor * binning > 16) return GC_ERR_INVALID_PARAMETER;
  // Outside multi-slope, decimation works only on top of vertical binning, so with binning 1 a
  // factor of 2 or more is refused. Factor 1 passes in either case.
  if (factor >= 2 && binning <= 1 && ctx->definition.MultiSlopeMode.value == 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_USB_ZV SAL_USB_ZV_GP_SetBinningVertical: Couldn't set decimation due to binning "
           "= 1\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Decimation 8 with binning 2 sends 16, stored as nibble 0, while the definition keeps 8.
  return WriteVertical(ctx, factor * binning, ctx->definition.DecimationVertical.value, factor,
                       kFn);
}

int32_t SAL_USB_ZV_GP_GetDecimationVertical(SAL_Context* ctx, uint32_t* factor) {
  return GetVertical(ctx, factor, ctx != nullptr ? ctx->definition.BinningVertical.value : 1,
                     "SAL_USB_ZV_GP_GetDecimationVertical");
}

int32_t SAL_USB_ZV_GP_SetBinningSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_SetBinningSelector";
  const int32_t r =
      GuardAndCheck(ctx, &SAL_Handlers::IsBinningSelector_Settable, selector, kFn, false);
  // Only the definition changes, which is why the guard above does not ask for register access.
  if (r == GC_ERR_SUCCESS) ctx->definition.BinningSelector.value = selector;
  return r;
}

int32_t SAL_USB_ZV_GP_SetReverseY(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_SetReverseY";
  int32_t r = GuardAndCheck(ctx, &SAL_Handlers::IsReverseY_Settable, value, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_USB_ZV_LeaderEdit edit(ctx);
  uint8_t& byte = Leader(ctx)[kLeaderBinningByte];
  // Touches bit 5 alone, since the same byte also holds the horizontal binning and the multi-slope
  // bit.
  byte = static_cast<uint8_t>((value & 1) != 0 ? byte | kReverseY : byte & ~kReverseY);
  r = SendControlWord(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Taken();
  ctx->definition.ReverseY.value = value;  // the camera's now
  return Expect(USB_ZV_UpdatePayloadSize(ctx->DAL_context), kFn);
}

// ---------------------------------------------------------------------------
// Data-path selectors and values.

int32_t SAL_USB_ZV_GP_SetDPUnitSelector(SAL_Context* ctx, uint32_t unit) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_SetDPUnitSelector";
  const int32_t r = GuardAndCheck(ctx, &SAL_Handlers::IsDPUnitSelector_Settable, unit, kFn, false);
  if (r != GC_ERR_SUCCESS) return r;
  // Checked after the slot because the number is about to index arrays in the table, and the slot
  // may hold any check.
  if (!SAL_USB_ZV_GP_IsDPSelectionValid(unit, 0, 0)) return RefuseSelection({unit, 0, 0}, kFn);
  SAL_CameraDefinition& d = ctx->definition;
  d.DPUnitSelector.value = unit;
  // Processor and parameter go back to 0 so that the three selectors always form a valid triple;
  // an old processor number might not suit the new unit.
  d.DPProcSelector.value = 0;
  d.DPParamSelector.value = 0;
  // The table remembers a processor for each unit and a parameter for each processor, and is kept
  // in line with the definition. Without a table the selection still succeeds.
  if (SAL_USB_ZV_SpecContext* table = SAL_USB_ZV_GP_GetSpecContext(ctx)) {
    table->proc_selector[unit] = 0;
    table->param_selector[unit][0] = 0;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GP_SetDPProcSelector(SAL_Context* ctx, uint32_t proc) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_SetDPProcSelector";
  const int32_t r = GuardAndCheck(ctx, &SAL_Handlers::IsDPProcSelector_Settable, proc, kFn, false);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t unit = ctx->definition.DPUnitSelector.value;
  if (!SAL_USB_ZV_GP_IsDPSelectionValid(unit, proc, 0)) return RefuseSelection({unit, proc, 0}, kFn);
  ctx->definition.DPProcSelector.value = proc;
  // A new processor starts at parameter 0, in the definition and in the table, as the old
  // parameter belonged to another processor.
  ctx->definition.DPParamSelector.value = 0;
  if (SAL_USB_ZV_SpecContext* table = SAL_USB_ZV_GP_GetSpecContext(ctx)) {
    table->proc_selector[unit] = proc;
    table->param_selector[unit][proc] = 0;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GP_SetDPParamSelector(SAL_Context* ctx, uint32_t param) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_SetDPParamSelector";
  const int32_t r = GuardAndCheck(ctx, &SAL_Handlers::IsDPParamSelector_Settable, param, kFn, false);
  if (r != GC_ERR_SUCCESS) return r;
  // Joins the new parameter to the stored unit and processor, so all three are checked together
  // before any of them is used as an index.
  const Selection s = {ctx->definition.DPUnitSelector.value, ctx->definition.DPProcSelector.value,
                       param};
  if (!SAL_USB_ZV_GP_IsDPSelectionValid(s.unit, s.proc, s.param)) return RefuseSelection(s, kFn);
  ctx->definition.DPParamSelector.value = param;
  if (SAL_USB_ZV_SpecContext* table = SAL_USB_ZV_GP_GetSpecContext(ctx)) {
    table->param_selector[s.unit][s.proc] = param;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GP_GetDPUnitSelector(SAL_Context* ctx, uint32_t* unit) {
  return SAL_Kit_Answer(kFile, ctx, unit, {"SAL_USB_ZV_GP_GetDPUnitSelector", kLine, kLine},
                        [](const SAL_Context& c) { return c.definition.DPUnitSelector.value; });
}

int32_t SAL_USB_ZV_GP_GetDPProcSelector(SAL_Context* ctx, uint32_t* proc) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_GetDPProcSelector";
  const int32_t r = Guard(ctx, kFn, false, proc);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t unit = ctx->definition.DPUnitSelector.value;
  const SAL_USB_ZV_SpecContext* table = SAL_USB_ZV_GP_GetSpecContext(ctx);
  // The answer comes from the table, so a missing table is refused here although the unit getter
  // would still answer.
  if (table == nullptr || unit >= SAL_USB_ZV_DP_UNITS) return RefuseSelection({unit, 0, 0}, kFn);
  *proc = table->proc_selector[unit];
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GP_GetDPParamSelector(SAL_Context* ctx, uint32_t* param) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_GetDPParamSelector";
  const int32_t r = Guard(ctx, kFn, false, param);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_USB_ZV_SpecContext* table = SAL_USB_ZV_GP_GetSpecContext(ctx);
  const uint32_t unit = ctx->definition.DPUnitSelector.value;
  // Without a table, or with a unit out of range, proc becomes one past the last processor. The
  // check below then refuses it, and the table pointer is never followed when null.
  const uint32_t proc = table != nullptr && unit < SAL_USB_ZV_DP_UNITS ? table->proc_selector[unit]
                                                                        : SAL_USB_ZV_DP_PROCS;
  if (!SAL_USB_ZV_GP_IsDPSelectionValid(unit, proc, 0)) return RefuseSelection({unit, proc, 0}, kFn);
  *param = table->param_selector[unit][proc];
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GP_SetDPParamValue(SAL_Context* ctx, float value) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_SetDPParamValue";
  int32_t r = GuardSetter(ctx, kFn, false);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsDPParamValue_Settable, ctx, value), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The stored parameter selector is checked again as well, because it may have become unsettable
  // since it was chosen.
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsDPParamSelector_Settable, ctx,
                              ctx->definition.DPParamSelector.value),
             kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const Selection s = SAL_USB_ZV_GP_CurrentSelection(ctx);
  if (!SAL_USB_ZV_GP_IsDPSelectionValid(s.unit, s.proc, s.param)) return RefuseSelection(s, kFn);
  const uint32_t v = ToU32(value);
  // A pixel sequence is only recorded in the table; no camera write happens in this branch. The
  // other unit goes through CMuxCommand, which does write.
  if (s.unit == SAL_USB_ZV_DP_UNIT_SENSOR) {
    if (v != SAL_USB_ZV_PIXSEQ_ONE_VALUE && v != SAL_USB_ZV_PIXSEQ_TWO_VALUES) {
      KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_GP_SetDPParamValue wrong value %d \n", v);
      return GC_ERR_INVALID_PARAMETER;
    }
  } else {
    r = CMuxCommand(ctx, v, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Comes last, so a refused value or a failed command leaves the selected entry as it was.
  SAL_USB_ZV_GP_SetDPValue(ctx, s.unit, s.proc, s.param, v);
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GP_GetDPParamValue(SAL_Context* ctx, float* value) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_GetDPParamValue";
  const int32_t r = Guard(ctx, kFn, false, value);
  if (r != GC_ERR_SUCCESS) return r;
  const Selection s = SAL_USB_ZV_GP_CurrentSelection(ctx);
  // Returns the entry as stored, with no truncation. A null entry stands for a bad selection or a
  // missing table, and both are refused the same way.
  const float* entry = EntryOf(ctx, s.unit, s.proc, s.param);
  if (entry == nullptr) return RefuseSelection(s, kFn);
  *value = *entry;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Exposure, multi-slope mode and gain.

int32_t SAL_USB_ZV_GP_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_SetExposureTime";
  int32_t r = GuardSetter(ctx, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_USB_ZV_LeaderEdit edit(ctx);
  // Fractions are cut off, and negative or NaN input becomes 0. No settable check is made in this
  // handler, unlike in SetGain.
  PutLE(Leader(ctx) + kLeaderExposure, ToU32(exposure_us), 4);
  r = SendLeader(ctx, kLeaderExposure, 4, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Taken();
  // Reads the leader back to refresh the stored ExposureTime; the null output is allowed by the GP
  // getter.
  return Expect(SAL_Kit_CallSlot(ctx->handlers.GetExposureTime, ctx, static_cast<float*>(nullptr)),
                kFn);
}

int32_t SAL_USB_ZV_GP_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_GetExposureTime";
  int32_t r = GuardSetter(ctx, kFn, true);  // the output may be null
  if (r != GC_ERR_SUCCESS) return r;
  r = ReadLeader(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const float exposure = static_cast<float>(ReadLE(Leader(ctx) + kLeaderExposure, 4));
  // Updated on every successful read, even with a null output. A float is exact only up to
  // 16777216, so longer exposures may be rounded.
  ctx->definition.ExposureTime.value = exposure;
  if (exposure_us != nullptr) *exposure_us = exposure;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GP_SetMultiSlopeMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_SetMultiSlopeMode";
  int32_t r = GuardSetter(ctx, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  if (mode > 1) return GC_ERR_INVALID_PARAMETER;
  SAL_USB_ZV_LeaderEdit edit(ctx);
  uint8_t& byte = Leader(ctx)[kLeaderBinningByte];
  byte = static_cast<uint8_t>(mode != 0 ? byte | kMultiSlope : byte & ~kMultiSlope);
  r = SendControlWord(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Taken();
  // Keeps the table in line with the camera when this mode is set directly and not through the
  // data-path value. Mode 0 leaves the table alone, since more than one output uses it.
  if (mode == 1) {
    // Multi-slope reads two values per pixel, merged.
    SAL_USB_ZV_GP_SetDPValue(ctx, SAL_USB_ZV_DP_UNIT_SENSOR, SAL_USB_ZV_DP_PROC_PIXEL_SEQUENCER,
                             SAL_USB_ZV_DP_PARAM_PIXSEQ_SELECTOR, SAL_USB_ZV_PIXSEQ_TWO_VALUES);
    SAL_USB_ZV_GP_SetDPValue(ctx, SAL_USB_ZV_DP_UNIT_FPGA, SAL_USB_ZV_DP_PROC_CHANNEL_MUXER,
                             SAL_USB_ZV_DP_PARAM_CHMUX_CHANNEL_SELECTOR, SAL_USB_ZV_CHMUX_MERGED);
  }
  SAL_CameraDefinition& d = ctx->definition;
  // Must precede the SetGainSelector call, which reads this value to choose the gain range: mode 1
  // holds the gain at 0, mode 0 opens it up.
  d.MultiSlopeMode.value = mode;
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetGainSelector, ctx, 1u), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Both pairs stay within the shared 4-bit product: 1 times 16 and 2 times 8 each reach 16. The
  // limits stay as they were if the gain selector step failed.
  d.BinningVertical.max = mode != 0 ? 1 : 2;
  d.DecimationVertical.max = mode != 0 ? 16 : 8;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GP_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_SetGainSelector";
  const int32_t r = GuardSetter(ctx, kFn, false);
  if (r != GC_ERR_SUCCESS) return r;
  if (selector > 1) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_GP_SetGainSelector ERROR: unsupported gain selector\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  SAL_CameraDefinition& d = ctx->definition;
  d.GainSelector.value = selector;
  d.Gain.min = 0.0f;
  // In multi-slope mode the gain is fixed: the range collapses to 0 and the stored gain goes with
  // it. Otherwise only the limits change and the stored value is kept.
  if (d.MultiSlopeMode.value != 0) {
    d.Gain.max = 0.0f;
    d.Gain.value = 0.0f;
    return GC_ERR_SUCCESS;
  }
  const DAL_Context* dal = ctx->DAL_context;
  // The default holds for any sensor type not tested below, and also when there is no DAL context
  // to ask.
  float maximum = 24.0f;
  if (dal != nullptr && DAL_IsUsbSensorType26Model(dal) != 0) maximum = 25.0f;
  if (dal != nullptr && DAL_IsUsbSensorType33or34Model(dal) != 0) maximum = 40.0f;
  d.Gain.max = maximum;
  return GC_ERR_SUCCESS;
}

namespace {

// Asked before each gain access, because the selector in the definition may have been set by
// something other than SetGainSelector.
[[nodiscard]] bool GainSelectorKnown(const SAL_Context* ctx) { return ctx->definition.GainSelector.value <= 1; }

}  // namespace

int32_t SAL_USB_ZV_GP_SetGain(SAL_Context* ctx, float gain) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_SetGain";
  int32_t r = GuardAndCheck(ctx, &SAL_Handlers::IsGain_Settable, gain, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  if (!GainSelectorKnown(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  SAL_USB_ZV_LeaderEdit edit(ctx);
  // Cut to hundredths, not rounded: 1.239 is sent as 123. The largest maximum set in this file,
  // 40.0, gives 4000 and fits the two bytes.
  PutLE(Leader(ctx) + kLeaderGain, ToU32(gain * 100.0f), 2);
  r = SendLeader(ctx, kLeaderGain, 2, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Taken();
  // Keeps the gain as requested, so 1.239 stays here while GetGain reports 1.23 from the leader
  // copy.
  ctx->definition.Gain.value = gain;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GP_GetGain(SAL_Context* ctx, float* gain) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_GetGain";
  // A null output is refused as the other getters refuse it, not read into.
  if (gain == nullptr) return Guard(ctx, kFn, false, gain);
  // The value comes from the leader copy and not from a fresh camera read, so it is as current as
  // the last read or accepted write.
  const int32_t r = Guard(ctx, kFn, true, gain);
  if (r != GC_ERR_SUCCESS) return r;
  if (!GainSelectorKnown(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  *gain = static_cast<float>(ReadLE(Leader(ctx) + kLeaderGain, 2)) / 100.0f;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Initialize.

int32_t SAL_USB_ZV_GP_Initialize(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_USB_ZV_GP_Initialize";
  int32_t r = GuardSetter(ctx, kFn, true);
  if (r != GC_ERR_SUCCESS) return r;
  // Comes first because the steps below write into the table, and a repeated Initialize starts
  // from a zeroed one.
  if (SAL_USB_ZV_GP_CreateSpecContext(ctx) != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL,
           "SAL_USB_ZV_GP SAL_USB_ZV_GP_Initialize Couldn't allocate memory for spec SAL context "
           "\n");
    return GC_ERR_OUT_OF_MEMORY;
  }
  DAL_Context* dal = ctx->DAL_context;
  // This DAL handler is optional. Where there is one, it runs before the leader is read, so the
  // values taken below are those it left.
  if (dal->handlers.Initialize != nullptr) {
    r = Expect(dal->handlers.Initialize(dal), kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = ReadLeader(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.ExposureTime.value = static_cast<float>(ReadLE(Leader(ctx) + kLeaderExposure, 4));
  d.Gain.value = static_cast<float>(ReadLE(Leader(ctx) + kLeaderGain, 2)) / 100.0f;
  d.DeviceClockFrequency.value = 26000000.0f;
  // Acquisition is stopped, where a handler exists, before the sizes are worked out and the mode
  // is changed.
  if (ctx->handlers.AcquisitionStop != nullptr) {
    r = Expect(ctx->handlers.AcquisitionStop(ctx), kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = RefreshSizes(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  struct Entry {
    uint32_t unit, proc, param, value;
  };
  // The starting state is two values a pixel into the merger, with channel 1 on high-gain and
  // channel 2 on low-gain timing, which is the combination that the 150 variant's merged mode
  // requires.
  static constexpr Entry kInitial[] = {
      {0, SAL_USB_ZV_DP_PROC_PIXEL_SEQUENCER, SAL_USB_ZV_DP_PARAM_PIXSEQ_SELECTOR,
       SAL_USB_ZV_PIXSEQ_TWO_VALUES},
      {1, SAL_USB_ZV_DP_PROC_CHANNEL_MUXER, SAL_USB_ZV_DP_PARAM_CHMUX_CHANNEL_SELECTOR,
       SAL_USB_ZV_CHMUX_MERGED},
      {0, SAL_USB_ZV_DP_PROC_CHANNEL_1, SAL_USB_ZV_DP_PARAM_CHANNEL_TIMING,
       SAL_USB_ZV_CHTIM_HIGH_GAIN},
      {0, SAL_USB_ZV_DP_PROC_CHANNEL_2, SAL_USB_ZV_DP_PARAM_CHANNEL_TIMING,
       SAL_USB_ZV_CHTIM_LOW_GAIN},
  };
  // Done before the command below, which reads the pixel sequence from the table and refuses the
  // merger for one value a pixel.
  for (const Entry& e : kInitial) SAL_USB_ZV_GP_SetDPValue(ctx, e.unit, e.proc, e.param, e.value);
  r = CMuxCommand(ctx, SAL_USB_ZV_CHMUX_MERGED, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Not tested for null, because CreateSpecContext succeeded earlier in this call.
  SAL_USB_ZV_SpecContext* table = SAL_USB_ZV_GP_GetSpecContext(ctx);
  // Each unit gets its own starting processor and parameter, and the definition below gets the
  // sensor unit's, so table and definition agree from the start.
  table->proc_selector[0] = SAL_USB_ZV_DP_PROC_PIXEL_SEQUENCER;
  table->param_selector[0][SAL_USB_ZV_DP_PROC_PIXEL_SEQUENCER] = SAL_USB_ZV_DP_PARAM_PIXSEQ_SELECTOR;
  table->proc_selector[1] = SAL_USB_ZV_DP_PROC_CHANNEL_MUXER;
  table->param_selector[1][SAL_USB_ZV_DP_PROC_CHANNEL_MUXER] =
      SAL_USB_ZV_DP_PARAM_CHMUX_CHANNEL_SELECTOR;
  d.DPUnitSelector.value = SAL_USB_ZV_DP_UNIT_SENSOR;
  d.DPProcSelector.value = SAL_USB_ZV_DP_PROC_PIXEL_SEQUENCER;
  d.DPParamSelector.value = SAL_USB_ZV_DP_PARAM_PIXSEQ_SELECTOR;
  d.DPParamValue.min = 0.0f;
  // Equals the two-value pixel sequence, the larger of the two values that SetDPParamValue accepts
  // for the sensor unit.
  d.DPParamValue.max = 6.0f;
  return GC_ERR_SUCCESS;
}
