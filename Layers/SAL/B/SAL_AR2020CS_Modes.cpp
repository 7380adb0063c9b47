// The AR2020CS readout modes, gain, shutter mode, bit depth, binning and
// decimation, and Initialize.
#include "Layers/SAL/B/SAL_AR2020CS_Modes.h"

#include <cmath>
#include <initializer_list>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_AR2020CS.h"
#include "Layers/SAL/B/SAL_AR2020CS_Lines.h"
#include "Layers/SAL/B/SAL_AR2020CS_Timing.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/sal_ar2020cs_registers.gen.h"
#include "platform/kv_log.h"

namespace {

using Write = std::pair<uint32_t, uint32_t>;  // register, value

[[nodiscard]] int32_t Expect(int32_t code, const char* function) { return SAL_AR2020CS_Expect(code, function); }

// The value type is deduced from the argument, so callers spell out 0u, 1u or 0.0f to suit the
// slot. Going through the slot runs whatever handler the table holds at that moment, which need
// not be the function of the same name in this layer.
template <typename Slot, typename Value>
[[nodiscard]] int32_t CallSlot(Slot slot, SAL_Context* ctx, Value value, const char* function) {
  return Expect(SAL_Kit_CallSlot(slot, ctx, value), function);
}

// Writes go out in list order and stop at the first failure, whose code is returned. Registers
// written before the failure keep their new values, so a caller has to treat the whole list as not
// applied.
[[nodiscard]] int32_t WriteAll(SAL_Context* ctx, std::initializer_list<Write> writes, const char* function) {
  for (const auto& [address, value] : writes) {
    const int32_t r = SAL_AR2020CS_WriteRegister(ctx, address, value, function);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// On a failed read *revision keeps what the caller put there, so the return code must be tested
// before the revision is used. The field is bits 4 to 6 of the register: a register value of
// 0x0025 gives revision 2.
[[nodiscard]] int32_t ReadRevision(SAL_Context* ctx, uint32_t* revision, const char* function) {
  uint32_t reg = 0;
  const int32_t r = SAL_AR2020CS_ReadRegister(ctx, SAL_AR2020CS_REG_REVISION, &reg, function);
  if (r == GC_ERR_SUCCESS) *revision = SAL_AR2020CS_RevisionField(reg);
  return r;
}

// Answers 0 rather than an error when there is no DAL context. A caller that must tell a missing
// context from a model has to test the pointer itself, as
// SAL_AR2020CS_IsSensorShutterMode_Settable does.
[[nodiscard]] uint32_t ModelId(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr ? ctx->DAL_context->attributes.model_id : 0;
}

// 0x3980 by the revision field.
[[nodiscard]] uint32_t AdcRange(uint32_t revision) { return revision == 2 ? 0x0001 : 0x0003; }

// The pedestal between clearing and setting bit 3 of 0x301A.
[[nodiscard]] int32_t WritePedestal(SAL_Context* ctx, uint32_t pedestal, const char* function) {
  constexpr uint32_t kPedestalLock = 1u << 3;
  uint32_t reset = 0;
  int32_t r = SAL_AR2020CS_ReadRegister(ctx, SAL_AR2020CS_REG_RESET, &reset, function);
  if (r != GC_ERR_SUCCESS) return r;
  // Both reset values derive from the single read above, so the other bits of the register
  // survive. Bit 3 ends up set whatever it was before: a register at 0x0050 gets 0x0050, then the
  // pedestal is written, then 0x0058.
  return WriteAll(ctx,
                  {{SAL_AR2020CS_REG_RESET, reset & ~kPedestalLock},
                   {SAL_AR2020CS_REG_DATA_PEDESTAL, pedestal},
                   {SAL_AR2020CS_REG_RESET, reset | kPedestalLock}},
                  function);
}

// The start of both mode sequences (the dual-ADC one sets the read mode
// 0x3040, the linear one clears 0x3042).
[[nodiscard]] int32_t ModePreamble(SAL_Context* ctx, bool dual_adc, const char* function) {
  // The last entry is picked by the readout while the five before it are common, so both sequences
  // make the same number of writes here.
  int32_t r = WriteAll(ctx,
                       {{0x3F06, 0x00C0},
                        {0x3F0A, 0xA000},
                        {0x3F0C, 0x0007},
                        {0x3F20, 0x8000},
                        {0x3F1E, 0x0000},
                        dual_adc ? Write{SAL_AR2020CS_REG_READ_MODE, 0x0011} : Write{0x3042, 0x0000}},
                       function);
  if (r != GC_ERR_SUCCESS) return r;
  // This register takes an 8-bit access, so it cannot join the lists of WriteAll, which uses the
  // ordinary register write.
  r = SAL_AR2020CS_WriteRegister8(ctx, 0x0220, dual_adc ? 0x01 : 0x30, function);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_AR2020CS_WriteRegister(ctx, 0x3F18, 0x3B30, function);
}

// 0x3040 on a revision-1 sensor at the end of a mode sequence.
[[nodiscard]] int32_t ReadModeOnRevision1(SAL_Context* ctx, uint32_t value, const char* function) {
  uint32_t revision = 0;
  const int32_t r = ReadRevision(ctx, &revision, function);
  // A failed read and a revision other than 1 leave by the same return: r is the error in the
  // first case and success in the second, where nothing is written.
  if (r != GC_ERR_SUCCESS || revision != 1) return r;
  return SAL_AR2020CS_WriteRegister(ctx, SAL_AR2020CS_REG_READ_MODE, value, function);
}

// ---- the linear analog patch by revision and binning ----

enum class BinningFactor { kNone, kTwo, kFour };

// Reads the code that WriteBinningRegisters writes: horizontal factor in the high four bits,
// vertical in the low four, 0 for an axis that is not binned. 0x20, 0x02 and 0x22 all count as
// two. A mixed code such as 0x24 matches neither group and is treated as no binning, as is any
// code while the enable register is not 1.
[[nodiscard]] BinningFactor FactorOfCode(uint32_t enable, uint32_t code) {
  if (enable != 1) return BinningFactor::kNone;
  if (code == 0x02 || code == 0x20 || code == 0x22) return BinningFactor::kTwo;
  if (code == 0x04 || code == 0x40 || code == 0x44) return BinningFactor::kFour;
  return BinningFactor::kNone;
}

// Picks the register values that go on top of the linear analog list. The sensor's own binning
// registers decide the factor, so those must be up to date before this runs.
[[nodiscard]] int32_t AnalogPatch(SAL_Context* ctx, uint32_t revision, BinningFactor factor,
                    const char* function) {
  if (revision == 0 && factor == BinningFactor::kTwo) {
    return WriteAll(ctx, {{0x44E6, 0xA03F}, {0x44C8, 0xAA43}, {0x5498, 0x0000}}, function);
  }
  if (revision == 0 && factor == BinningFactor::kFour) {
    return WriteAll(ctx,
                    {{0x44E6, 0xE03F},
                     {0x44C8, 0xEE43},
                     {0x5464, 0x0987},
                     {0x5466, 0x0987},
                     {0x549E, 0xBAAA},
                     {0x5480, 0x2260},
                     {0x5482, 0x0070},
                     {0x5484, 0x4070},
                     {0x5486, 0x4070}},
                    function);
  }
  // Revision 0 without a recognised factor also leaves here, as do revisions above 1. For them the
  // list and the common writes stand unpatched, and that counts as success.
  if (revision != 1) return GC_ERR_SUCCESS;
  if (factor == BinningFactor::kTwo) {
    return WriteAll(ctx,
                    {{0x44E6, 0x503F},
                     {0x44C8, 0xBA43},
                     {0x5480, 0x2263},
                     {0x5482, 0x17C2},
                     {0x5484, 0x17C2},
                     {0x5486, 0x17E2}},
                    function);
  }
  if (factor == BinningFactor::kFour) {
    return WriteAll(ctx,
                    {{0x44E6, 0xE03F},
                     {0x44C8, 0x5F43},
                     {0x5464, 0x0983},
                     {0x5480, 0x2263},
                     {0x5482, 0x17C2},
                     {0x5484, 0x17C2},
                     {0x5486, 0x17E2}},
                    function);
  }
  // Revision 1 without a recognised factor still gets a patch. The two registers here are written
  // in each of the revision 1 cases, so values left from an earlier binning are replaced when
  // binning goes away.
  return WriteAll(ctx, {{0x44E6, 0x703F}, {0x44C8, 0xAA43}}, function);
}

// The analog writes both readouts share after their list.
[[nodiscard]] int32_t AnalogCommon(SAL_Context* ctx, bool then_gain_off, const char* function) {
  uint32_t revision = 0;
  int32_t r = ReadRevision(ctx, &revision, function);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteAll(ctx,
               {{0x3600, 0x94DF},
                {0x3616, 0x0001},
                {0x3700, 0x0001},
                {0x3980, AdcRange(revision)},
                {0x36C0, 0x0001},
                {0x36DE, 0x002A}},
               function);
  // The linear readout clears 0x3060 here, applies its patch and then writes 0xFF01 to the same
  // register as its last step. The dual-ADC readout passes false and leaves the register alone.
  if (r != GC_ERR_SUCCESS || !then_gain_off) return r;
  return SAL_AR2020CS_WriteRegister(ctx, 0x3060, 0x0000, function);
}

// ---- binning and decimation ----

[[nodiscard]] uint32_t CodeOf(uint32_t factor) { return factor == 2 || factor == 4 ? factor : 0; }

// Describes one of the four factor setters, so that SetFactor can hold the whole sequence once.
// The messages are log formats that take the factor as their single %d.
struct FactorSetter {
  const char* function;
  const char* start_message;
  const char* refusal_message;
  bool horizontal;
  // True for binning, false for decimation. Together with the axis it decides which half of the
  // binning code changes in WriteBinningRegisters.
  bool binning;
  // Member pointer to the definition field holding the factor in force. SetFactor reads the
  // previous factor through it and stores the new one.
  SAL_FeatureRangeU32 SAL_CameraDefinition::*feature;
  // Member pointer to the handler slot that must accept the factor before anything is changed.
  SAL_IsSettableU32Fn SAL_Handlers::*check;
};

// The two flags after the texts are the axis and then the kind. The four descriptors cover the
// four combinations, and a flag that disagrees with the member pointers beside it would program
// one axis and record another.
const FactorSetter kBinningHorizontal = {
    "SAL_AR2020CS_SetBinningHorizontal", "SAL_SetBinningHorizontal: %d\n",
    "SAL_AR2020CS_SetBinningHorizontal not supported: %d\n", true, true,
    &SAL_CameraDefinition::BinningHorizontal, &SAL_Handlers::IsBinningHorizontal_Settable};
const FactorSetter kBinningVertical = {
    "SAL_AR2020CS_SetBinningVertical", "SAL_SetBinningVertical: %d\n",
    "SAL_AR2020CS_SetBinningVertical not supported: %d\n", false, true,
    &SAL_CameraDefinition::BinningVertical, &SAL_Handlers::IsBinningVertical_Settable};
const FactorSetter kDecimationHorizontal = {
    "SAL_AR2020CS_SetDecimationHorizontal", "SAL_AR2020CS_SetDecimationHorizontal: %d\n",
    "SAL_AR2020CS_SetDecimationHorizontal not supported: %d\n", true, false,
    &SAL_CameraDefinition::DecimationHorizontal, &SAL_Handlers::IsDecimationHorizontal_Settable};
const FactorSetter kDecimationVertical = {
    "SAL_AR2020CS_SetDecimationVertical", "SAL_SetDecimationVertical: %d\n",
    "SAL_SetDecimationVertical not supported: %d\n", false, false,
    &SAL_CameraDefinition::DecimationVertical, &SAL_Handlers::IsDecimationVertical_Settable};

// The binning registers of a factor setter: binning sets both codes,
// decimation clears its own axis's (and binning altogether while the other
// axis is not binned).
[[nodiscard]] int32_t WriteBinningRegisters(SAL_Context* ctx, const FactorSetter& s, uint32_t factor) {
  const SAL_CameraDefinition& d = ctx->definition;
  uint32_t enable = 1;
  uint32_t code = 0;
  if (s.binning) {
    // The other axis comes from the definition and not from the sensor. Setting horizontal 2 while
    // the definition holds vertical 4 gives 0x20 | 0x04 = 0x24. Factor 1 contributes 0, so its
    // half of the code becomes empty.
    code = s.horizontal ? CodeOf(factor) << 4 | CodeOf(d.BinningVertical.value)
                        : CodeOf(d.BinningHorizontal.value) << 4 | CodeOf(factor);
  } else {
    const uint32_t other_binning =
        s.horizontal ? d.BinningVertical.value : d.BinningHorizontal.value;
    // With the other axis at binning 1 nothing is left to bin, so the enable register gets 0 and
    // the code stays at 0.
    if (other_binning == 1) {
      enable = 0;
    } else {
      // The other axis is still binned, so its half of the code is taken from the sensor and kept.
      // Horizontal decimation turns 0x24 into 0x04, vertical decimation turns it into 0x20.
      const int32_t r =
          SAL_AR2020CS_ReadRegister8(ctx, SAL_AR2020CS_REG_BINNING_CODE, &code, s.function);
      if (r != GC_ERR_SUCCESS) return r;
      code &= s.horizontal ? 0x0Fu : 0xF0u;
    }
  }
  const int32_t r =
      SAL_AR2020CS_WriteRegister8(ctx, SAL_AR2020CS_REG_BINNING_ENABLE, enable, s.function);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_AR2020CS_WriteRegister8(ctx, SAL_AR2020CS_REG_BINNING_CODE, code, s.function);
}

// The size fields of the setter's axis for a new factor.
void SetSizeFields(SAL_CameraDefinition& d, bool horizontal, uint32_t factor) {
  // The row holds sizes before subsampling, so full size and minimum are divided by the factor
  // below. The increment is taken from the row as it stands.
  const AR2020CS_SubsamplingRow& row = AR2020CS_SubsamplingRowFor(factor);
  if (horizontal) {
    // The value itself is set to the full size as well as its limits, so a smaller width the user
    // had chosen does not survive a change of factor. The height branch works the same way.
    const uint32_t full = row.full_width / factor;
    d.Width.value = full;
    d.Width.max = full;
    d.WidthMax.value = full;
    d.Width.min = row.minimum_width / factor;
    d.Width.inc = row.width_increment;
  } else {
    const uint32_t full = row.full_height / factor;
    d.Height.value = full;
    d.Height.max = full;
    d.HeightMax.value = full;
    d.Height.min = row.minimum_height / factor;
    d.Height.inc = row.height_increment;
  }
}

// The image and timing follow-up of every size or format change.
[[nodiscard]] int32_t ApplyImageSize(SAL_Context* ctx, const char* function) {
  const SAL_CameraDefinition& d = ctx->definition;
  // Works from the width and height already in the definition, so callers must store the new size
  // before they come here. The metadata lines are passed as their own argument and are not part of
  // the height.
  int32_t r = Expect(SAL_MIPI_CX3_FindImageResolution(ctx, d.Width.value, d.Height.value,
                                                      SAL_AR2020CS_METADATA_LINES, 0),
                     function);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_AR2020CS_SetWidthAndHeight(ctx), function);
  if (r != GC_ERR_SUCCESS) return r;
  // Clocking comes after the resolution and the size have been accepted, so a size that is refused
  // never reaches this step.
  return Expect(SAL_AR2020CS_CalculateAndSetSensorClocking(ctx), function);
}

// Runs one factor change from start to end: the checks, the binning and increment registers, the
// definition's size fields, then the image size, the sensor mode and the ranges. The factors that
// pass are 1, 2 and 4. The definition takes the factor after the registers do, because the steps
// that follow read it from there.
[[nodiscard]] int32_t SetFactor(SAL_Context* ctx, const FactorSetter& s, uint32_t factor) {
  int32_t r = SAL_AR2020CS_GuardDevice(ctx, s.function);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, s.start_message, static_cast<int>(factor));
  // The member pointer selects the slot out of the context's live handler table, so each of the
  // four setters asks its own check.
  r = CallSlot(ctx->handlers.*s.check, ctx, factor, s.function);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t revision = 0;
  r = ReadRevision(ctx, &revision, s.function);
  if (r != GC_ERR_SUCCESS) return r;
  AR2020CS_Subsampling sub{};
  // A second barrier behind the slot's check. It stands before the first register write, so a
  // factor refused here leaves the registers and the size fields as they were.
  if (!SAL_AR2020CS_SubsamplingFor(factor, revision, &sub)) {
    KV_LOG(KV_DL_FATAL, s.refusal_message, static_cast<int>(factor));
    return GC_ERR_INVALID_PARAMETER;
  }
  // Has to come before the analog step further down, which reads the enable and code registers
  // back from the sensor to choose its patch.
  r = WriteBinningRegisters(ctx, s, factor);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteAll(ctx,
               {{s.horizontal ? SAL_AR2020CS_REG_X_EVEN_INC : SAL_AR2020CS_REG_Y_EVEN_INC, sub.even},
                {s.horizontal ? SAL_AR2020CS_REG_X_ODD_INC : SAL_AR2020CS_REG_Y_ODD_INC, sub.odd}},
               s.function);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t previous = (d.*s.feature).value;
  // A repeated factor keeps the size fields as they are and skips the analog list here. The
  // registers above and the follow-up below still run.
  if (previous != factor) {
    SetSizeFields(d, s.horizontal, factor);
    r = Expect(SAL_AR2020CS_LinearModeAnalogRecommended(ctx), s.function);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The size, the clocking and the ranges read the new factor from the
  // definition; until they all took it, the factor the camera ran with is
  // kept, so that the same factor again runs the whole change again.
  (d.*s.feature).value = factor;
  r = ApplyImageSize(ctx, s.function);
  // False keeps the minimum and increment that SetSizeFields has just stored. With true they would
  // be worked out again from the binning factors alone, which would lose those of a decimation.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_UpdateSensorMode(ctx, false), s.function);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_SetSubsamplingRanges(ctx), s.function);
  if (r != GC_ERR_SUCCESS) (d.*s.feature).value = previous;
  return r;
}

// ---- bit depth ----

constexpr uint32_t kFormats8[] = {0x01080001, 0x01080009, 0x0108000B, 0x0108000A, 0x01080008};
// The order within each format list is the order of preference, since the first format the check
// accepts is taken.
constexpr uint32_t kFormats10[] = {0x8400000A, 0x8400040A, 0x8400010A, 0x8400020A, 0x8400030A};
constexpr uint32_t kFormats12[] = {0x8400000C, 0x8400040C, 0x8400010C, 0x8400020C, 0x8400030C};

// The first format of the depth's list the IsPixelFormat_Settable slot
// accepts; 0 when none does or the depth has no list.
[[nodiscard]] uint32_t FirstSettableFormat(SAL_Context* ctx, uint32_t depth) {
  // Any depth other than 8 or 10 falls to the last list here, and the next line turns away those
  // that are not 12 before the list is read.
  const uint32_t* formats = depth == 8 ? kFormats8 : depth == 10 ? kFormats10 : kFormats12;
  if (depth != 8 && depth != 10 && depth != 12) return 0;
  // The bound is the length of each of the three lists. A list that changes its length needs this
  // number changed with it.
  for (uint32_t i = 0; i < 5; ++i) {
    if (SAL_Kit_CallSlot(ctx->handlers.IsPixelFormat_Settable, ctx, formats[i]) ==
        GC_ERR_SUCCESS) {
      return formats[i];
    }
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure parts.

uint32_t SAL_AR2020CS_RevisionField(uint32_t reg_0x0022) { return (reg_0x0022 >> 4) & 0x7; }

// Turns a gain into a register step, rounding down and clamping at both ends: below 0 gives code
// 0, and the maximum or more gives the top code. A gain of 2.0 divided by 0.375 is 5.33, so the
// code is 5. Gains under the maximum are held one below the top code, which keeps that code for
// the maximum itself.
bool SAL_AR2020CS_GainCode(float g, uint32_t* code) {
  // Not-a-number has to leave first: both comparisons below are false for it, so it would reach
  // the conversion to an integer, which has no defined result. *code is not written in this case.
  if (std::isnan(g)) return false;
  if (g < 0.0f) {
    *code = 0;
  } else if (g >= SAL_AR2020CS_GAIN_MAX) {
    *code = SAL_AR2020CS_GAIN_CODE_MAX;
  } else {
    // 0.375 is exact in binary, so the quotient's floor is the step.
    const auto k = static_cast<uint32_t>(std::floor(g / SAL_AR2020CS_GAIN_STEP));
    *code = k < SAL_AR2020CS_GAIN_CODE_MAX ? k : SAL_AR2020CS_GAIN_CODE_MAX - 1;
  }
  return true;
}

bool SAL_AR2020CS_SubsamplingFor(uint32_t factor, uint32_t revision, AR2020CS_Subsampling* out) {
  // Other factors leave *out untouched. For factor 4 the increments become 1 and 7 on revision 0
  // (2 * 4 - 1 = 7) and 4 and 4 on the others. For factor 1 both forms give 1 and 1, and the code
  // is 0.
  if (factor != 1 && factor != 2 && factor != 4) return false;
  // Revision 0 skips by reading every line of one parity only.
  *out = revision == 0 ? AR2020CS_Subsampling{1, 2 * factor - 1, CodeOf(factor)}
                       : AR2020CS_Subsampling{factor, factor, CodeOf(factor)};
  return true;
}

// ---------------------------------------------------------------------------
// Steps.

int32_t SAL_AR2020CS_LoadRegisterList(SAL_Context* ctx, AR2020CS_RegisterList list) {
  static constexpr char kFn[] = "SAL_AR2020CS_LoadRegisterList";
  int32_t r = SAL_AR2020CS_GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_KitProgram& program = AR2020CS_RegisterLists;
  // All lists share one table, and a row belongs to the list its key names. The rows of a list are
  // applied in table order, and a list without rows ends in success with nothing written.
  for (uint32_t i = 0; i < program.row_count; ++i) {
    if (program.rows[i].key != list) continue;
    const uint32_t address = program.rows[i].address;
    const uint32_t value = SAL_Kit_ProgramWord(&program, i, 0);
    uint32_t held = 0;
    // The register is read first and written when it holds something else, so loading a list again
    // leaves registers that already match untouched. A failed read or write ends the load with the
    // remaining rows not applied.
    r = SAL_AR2020CS_ReadRegister(ctx, address, &held, kFn);
    if (r == GC_ERR_SUCCESS && held != value) {
      r = SAL_AR2020CS_WriteRegister(ctx, address, value, kFn);
    }
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_Load_Timing_POR(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_Load_Timing_POR";
  // The tail list follows the main one and is not started when the main one fails.
  const int32_t r = Expect(SAL_AR2020CS_LoadRegisterList(ctx, AR2020CS_LIST_TIMING_POR), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_AR2020CS_LoadRegisterList(ctx, AR2020CS_LIST_TIMING_POR_TAIL), kFn);
}

int32_t SAL_AR2020CS_Load_Timing(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_AR2020CS_CtxZero("SAL_AR2020CS_Load_Timing");
  // The shutter mode comes from the definition, so it must be stored there before this is called.
  // Mode 2 takes the GRR timing and any other value the ERS timing.
  const bool grr = ctx->definition.SensorShutterMode.value == 2;
  return Expect(SAL_AR2020CS_LoadRegisterList(
                    ctx, grr ? AR2020CS_LIST_TIMING_GRR : AR2020CS_LIST_TIMING_ERS),
                "SAL_AR2020CS_Load_Timing");
}

// Programs the complete linear readout, each step running while the ones before it succeeded. The
// steps take the shutter mode and the dual-ADC mode from the definition and the binning from the
// sensor, so all three have to be in place beforehand. A failure midway leaves the sensor with
// part of the sequence.
int32_t SAL_AR2020CS_LinearMode(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_LinearMode";
  int32_t r = SAL_AR2020CS_GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = ModePreamble(ctx, false, kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_Load_Timing_POR(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_Load_Timing(ctx), kFn);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_AR2020CS_LoadRegisterList(ctx, AR2020CS_LIST_LINEAR_MODE), kFn);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_UpdateGainRanges(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_LinearModeAnalogRecommended(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = WriteAll(ctx, {{0x3340, 0x1800}, {0x36C0, 0x0001}}, kFn);
  if (r == GC_ERR_SUCCESS) r = WritePedestal(ctx, SAL_AR2020CS_PEDESTAL_LINEAR, kFn);
  if (r == GC_ERR_SUCCESS) r = ReadModeOnRevision1(ctx, 0x1010, kFn);
  // This list goes last, on top of all the values set above, and applies to shutter mode 2 alone.
  // In other modes the function ends here with the result it has.
  if (r != GC_ERR_SUCCESS || ctx->definition.SensorShutterMode.value != 2) return r;
  return Expect(SAL_AR2020CS_LoadRegisterList(ctx, AR2020CS_LIST_LINEAR_MODE_GRR), kFn);
}

int32_t SAL_AR2020CS_CDGRMode(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_CDGRMode";
  int32_t r = SAL_AR2020CS_GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = ModePreamble(ctx, true, kFn);
  // The sequencer program itself stays.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_Load_Timing(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_LiDGRModeAnalogRecommended(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_UpdateGainRanges(ctx), kFn);
  // Zero is the one gain SAL_AR2020CS_SetGain accepts while the definition says dual-ADC.
  // SAL_AR2020CS_SetDualADCMode therefore stores the mode before it starts this sequence.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_SetGain(ctx, 0.0f), kFn);
  if (r == GC_ERR_SUCCESS) {
    r = WriteAll(ctx,
                 {{0x3340, 0x1800},
                  {0x36C0, 0x0001},
                  {0x31D2, 0x0784},
                  {0x31D4, 0x110D},
                  {0x31D6, 0x01F4},
                  {0x31DA, 0x03D5}},
                 kFn);
  }
  if (r == GC_ERR_SUCCESS) r = WritePedestal(ctx, SAL_AR2020CS_PEDESTAL_DUAL_ADC, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // On revision 1 this replaces the 0x0011 that the preamble wrote to the same register. Other
  // revisions keep the preamble's value.
  return ReadModeOnRevision1(ctx, 0x1011, kFn);
}

// Loads the linear analog list, adds the common writes and then the patch for this revision and
// binning. It depends on the binning registers being current, which is why SetFactor writes them
// before calling it.
int32_t SAL_AR2020CS_LinearModeAnalogRecommended(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_LinearModeAnalogRecommended";
  int32_t r = Expect(SAL_AR2020CS_LoadRegisterList(ctx, AR2020CS_LIST_LINEAR_ANALOG), kFn);
  if (r == GC_ERR_SUCCESS) r = AnalogCommon(ctx, true, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t revision = 0;
  uint32_t enable = 0;
  uint32_t code = 0;
  r = ReadRevision(ctx, &revision, kFn);
  if (r == GC_ERR_SUCCESS) {
    r = SAL_AR2020CS_ReadRegister8(ctx, SAL_AR2020CS_REG_BINNING_ENABLE, &enable, kFn);
  }
  if (r == GC_ERR_SUCCESS) {
    r = SAL_AR2020CS_ReadRegister8(ctx, SAL_AR2020CS_REG_BINNING_CODE, &code, kFn);
  }
  if (r == GC_ERR_SUCCESS) r = AnalogPatch(ctx, revision, FactorOfCode(enable, code), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Ends the stretch that began when AnalogCommon cleared this register, so the patch is written
  // in between.
  return SAL_AR2020CS_WriteRegister(ctx, 0x3060, 0xFF01, kFn);
}

int32_t SAL_AR2020CS_LiDGRModeAnalogRecommended(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_LiDGRModeAnalogRecommended";
  const int32_t r =
      Expect(SAL_AR2020CS_LoadRegisterList(ctx, AR2020CS_LIST_DUAL_ADC_ANALOG), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return AnalogCommon(ctx, false, kFn);
}

int32_t SAL_AR2020CS_UpdateGainRanges(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_AR2020CS_CtxZero("SAL_AR2020CS_UpdateGainRanges");
  SAL_CameraDefinition& d = ctx->definition;
  // In dual-ADC mode the upper limit drops to 0, which matches the single gain
  // SAL_AR2020CS_SetGain takes there. The gain value itself is not touched.
  d.Gain.max = d.DualADCMode.value == 1 ? 0.0f : SAL_AR2020CS_GAIN_MAX;
  return GC_ERR_SUCCESS;
}

// Makes the current size the new maximum, zeroes the offsets and sends offsets, size and readout
// mode to the camera again, with the payload size last. Callers must have put the full size for
// the new setting into the definition, since the maxima are copied from the current values.
int32_t SAL_AR2020CS_UpdateSensorMode(SAL_Context* ctx, bool reset_minimums) {
  static constexpr char kFn[] = "SAL_AR2020CS_UpdateSensorMode";
  int32_t r = SAL_AR2020CS_GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.Width.max = d.Width.value;
  d.Height.max = d.Height.value;
  if (reset_minimums) {
    // Minimum and increment are derived from the binning factors, and the decimation factors are
    // not looked at. A factor of 0 gives a minimum of 0 instead of a division by zero.
    const uint32_t h = d.BinningHorizontal.value;
    const uint32_t v = d.BinningVertical.value;
    const AR2020CS_SubsamplingRow& row_h = AR2020CS_SubsamplingRowFor(h);
    const AR2020CS_SubsamplingRow& row_v = AR2020CS_SubsamplingRowFor(v);
    d.Width.inc = row_h.width_increment;
    d.Height.inc = row_v.height_increment;
    d.Width.min = h != 0 ? row_h.minimum_width / h : 0;
    d.Height.min = v != 0 ? row_v.minimum_height / v : 0;
  }
  d.OffsetX.value = 0;
  d.OffsetX.min = 0;
  // The offset steps copy the size increments, so they have to follow the block above, which may
  // just have changed those.
  d.OffsetX.inc = d.Width.inc;
  d.OffsetY.value = 0;
  d.OffsetY.min = 0;
  d.OffsetY.inc = d.Height.inc;
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn);
  SAL_Handlers& h = ctx->handlers;
  // Both offsets are reset before the width and the height are sent, so the size is applied from
  // offset 0.
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetOffsetX, ctx, 0u, kFn);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetOffsetY, ctx, 0u, kFn);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetWidth, ctx, d.Width.value, kFn);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetHeight, ctx, d.Height.value, kFn);
  // Runs the whole readout sequence again for the mode already in the definition, so a change of
  // size or binning also reloads timing and analog settings.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_SetDualADCMode(ctx, d.DualADCMode.value), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_AR2020CS_UpdatePayloadSize(ctx), kFn);
}

// ---------------------------------------------------------------------------
// Readout mode and gain.

int32_t SAL_AR2020CS_SetDualADCMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetDualADCMode";
  if (ctx == nullptr) return SAL_AR2020CS_CtxZero(kFn);
  // Mode 2 gets the same refusal as an unknown mode, but without the log entry.
  if (mode == 2) return KVGC_ERR_PARAM_NOT_SETTABLE;
  if (mode != 0 && mode != 1) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_SetDualADCMode Error: Wrong DUAL ADC mode (%d)\n",
           static_cast<int>(mode));
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  // The gain range and the gain write inside the sequences follow the mode
  // being set; a sequence that fails gives the previous mode and its range
  // back.
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t previous = d.DualADCMode.value;
  d.DualADCMode.value = ModelId(ctx) == SAL_AR2020CS_SINGLE_ADC_MODEL ? 0 : mode;
  const int32_t r = mode == 1 ? Expect(SAL_AR2020CS_CDGRMode(ctx), kFn)
                              : Expect(SAL_AR2020CS_LinearMode(ctx), kFn);
  if (r != GC_ERR_SUCCESS) {
    d.DualADCMode.value = previous;
    (void)SAL_AR2020CS_UpdateGainRanges(ctx);  // fails only without a context
  }
  return r;
}

int32_t SAL_AR2020CS_SetDualADCGainRatio(SAL_Context* ctx, float ratio) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetDualADCGainRatio";
  if (ctx == nullptr) return SAL_AR2020CS_CtxZero(kFn);
  // The check slot decides on the ratio. After that it is just kept in the definition, as no
  // register is written here.
  const int32_t r = CallSlot(ctx->handlers.IsDualADCGainRatio_Settable, ctx, ratio, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.DualADCGainRatio.value = ratio;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_SetGain(SAL_Context* ctx, float gain) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetGain";
  const int32_t r = SAL_AR2020CS_GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // This branch leaves Gain.value alone and writes a different gain register than the linear
  // readout below.
  if (d.DualADCMode.value == 1) {
    // The dual-ADC readout runs at its fixed gain only.
    if (gain != 0.0f) return GC_ERR_INVALID_PARAMETER;
    return SAL_AR2020CS_WriteRegister(ctx, SAL_AR2020CS_REG_DUAL_ADC_GAIN, 0x0100, kFn);
  }
  uint32_t code = 0;
  if (!SAL_AR2020CS_GainCode(gain, &code)) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_SetGain Error: gain is not a number\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The definition receives the gain the sensor can really give and not the one asked for. A
  // request of 1.0 becomes code 2 and is stored as 2 * 0.375 = 0.75.
  d.Gain.value = static_cast<float>(code) * SAL_AR2020CS_GAIN_STEP;
  return SAL_AR2020CS_WriteRegister(ctx, SAL_AR2020CS_REG_GAIN, code, kFn);
}

int32_t SAL_AR2020CS_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  if (ctx == nullptr) return SAL_AR2020CS_CtxZero("SAL_AR2020CS_SetGainSelector");
  if (selector != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_SetGainSelector ERROR: unsupported gain selector\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // The range is refreshed on this path too, so after selecting gain 0 the maximum fits the
  // current readout mode.
  const int32_t r = SAL_AR2020CS_UpdateGainRanges(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.GainSelector.value = 0;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Shutter mode.

int32_t SAL_AR2020CS_IsSensorShutterMode_Settable(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_AR2020CS_IsSensorShutterMode_Settable";
  if (ctx == nullptr) return SAL_AR2020CS_CtxZero(kFn);
  // Tested here because ModelId would answer 0 for a missing DAL context, and mode 2 would then be
  // judged on a model that was never read.
  if (ctx->DAL_context == nullptr) {
    return SAL_Kit_ArgumentZero(SAL_AR2020CS_FILE, "dalctx", kFn, 0);
  }
  // Mode 1 is open to all models and mode 2 to those other than the single-ADC one.
  if (mode == 1) return GC_ERR_SUCCESS;
  if (mode == 2 && ModelId(ctx) != SAL_AR2020CS_SINGLE_ADC_MODEL) return GC_ERR_SUCCESS;
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

// Writes the shutter registers, records the mode and then brings everything that depends on it
// back in line: trigger, readout mode and exposure. If one of these later steps fails, the error
// is returned while the new mode stays in the definition.
int32_t SAL_AR2020CS_SetSensorShutterMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetSensorShutterMode";
  int32_t r = SAL_AR2020CS_GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.IsSensorShutterMode_Settable, ctx, mode, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_AR2020CS_SetSensorShutterMode Value:%d \n", static_cast<int>(mode));
  if (mode == 1) {
    r = SAL_AR2020CS_WriteRegister(ctx, SAL_AR2020CS_REG_SHUTTER, 0, kFn);
  } else if (mode == 2) {
    // Repeats the model test of the standard check, so it holds even when another function sits in
    // the check slot.
    if (ModelId(ctx) == SAL_AR2020CS_SINGLE_ADC_MODEL) return KVGC_ERR_PARAM_NOT_SETTABLE;
    r = WriteAll(ctx, {{SAL_AR2020CS_REG_SHUTTER, 0x7008}, {SAL_AR2020CS_REG_GRR_RESET, 0x6448}},
                 kFn);
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_SetSensorShutterMode Wrong Value:%d \n",
           static_cast<int>(mode));
    return GC_ERR_INVALID_VALUE;
  }
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Stored before the follow-up, because the timing load inside the readout sequence chooses its
  // list by this field.
  d.SensorShutterMode.value = mode;
  // The trigger state, the readout mode with the new timing, the exposure.
  r = Expect(SAL_AR2020CS_SetTriggerMode(ctx, d.TriggerMode.value), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_SetDualADCMode(ctx, d.DualADCMode.value), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_UpdateExposureTimeRanges(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The exposure already set is applied again after its range has been recalculated for the new
  // shutter mode.
  return CallSlot(ctx->handlers.SetExposureTime, ctx, d.ExposureTime.value, kFn);
}

// ---------------------------------------------------------------------------
// Bit depth.

int32_t SAL_AR2020CS_SetSensorBitDepth(SAL_Context* ctx, uint32_t depth) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetSensorBitDepth";
  int32_t r = SAL_AR2020CS_GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, depth, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // A depth is set by way of a pixel format. The formats of that depth are tried in order, and
  // without an accepted one the call ends before the definition or the sensor changes.
  const uint32_t format = FirstSettableFormat(ctx, depth);
  if (format == 0) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_SetSensorBitDepth bitdepht not supported\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t previous = d.PixelFormat.value;
  // The format is stored ahead of the steps below so that they run for the new one. The depth
  // field follows after they have all succeeded.
  d.PixelFormat.value = format;
  r = ApplyImageSize(ctx, kFn);
  // True here, unlike in the factor setters: no size fields were prepared for this change, so
  // minimum and increment are worked out again from the binning factors.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_UpdateSensorMode(ctx, true), kFn);
  if (r != GC_ERR_SUCCESS) {
    // The format goes back with the depth that was not taken, and the sensor
    // is clocked for it again, so format, depth and sensor agree.
    d.PixelFormat.value = previous;
    (void)ApplyImageSize(ctx, kFn);
    // Returns the error that stopped the change. The result of the re-application above is dropped
    // so that it cannot hide that first error.
    return r;
  }
  d.SensorBitDepth.value = depth;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Binning and decimation.

int32_t SAL_AR2020CS_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor) {
  return SetFactor(ctx, kBinningHorizontal, factor);
}
int32_t SAL_AR2020CS_SetBinningVertical(SAL_Context* ctx, uint32_t factor) {
  return SetFactor(ctx, kBinningVertical, factor);
}
int32_t SAL_AR2020CS_SetDecimationHorizontal(SAL_Context* ctx, uint32_t factor) {
  return SetFactor(ctx, kDecimationHorizontal, factor);
}
int32_t SAL_AR2020CS_SetDecimationVertical(SAL_Context* ctx, uint32_t factor) {
  return SetFactor(ctx, kDecimationVertical, factor);
}

// ---------------------------------------------------------------------------
// Initialize.

int32_t SAL_AR2020CS_Initialize(SAL_Context* ctx) {
  // Brings the camera up in a fixed order: sensor access settings, bridge, acquisition stopped,
  // sensor registers, line table, then the start values of the features. Any failure ends the call
  // at once with what was done so far left in place.
  static constexpr char kFn[] = "SAL_AR2020CS_Initialize";
  int32_t r = SAL_AR2020CS_GuardDevice(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_AR2020CS_Initialize started\n");
  DAL_Context* dal = ctx->DAL_context;
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;

  // The sensor's I2C path, then the bridge's back end and its common start.
  dal->cx3_sensor_byte_swap = SAL_AR2020CS_I2C_BYTE_SWAP;
  // The four access settings are stored before the back end is initialized and before the first
  // sensor register access below.
  dal->cx3_sensor_device_address = SAL_AR2020CS_I2C_DEVICE;
  dal->cx3_sensor_format = SAL_AR2020CS_I2C_ADDRESS_WIDTH;
  dal->cx3_sensor_data_width = SAL_AR2020CS_I2C_DATA_WIDTH;
  // Both slots are tested before either is called, so a missing one is reported without the bridge
  // having been started.
  if (dal->handlers.Initialize == nullptr || dal->handlers.DataStreamStopAcquisition == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  r = Expect(dal->handlers.Initialize(dal), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_MIPI_CX3_InitializeCommon(ctx), kFn);
  if (r == GC_ERR_SUCCESS) {
    // Acquisition is stopped at the camera level and then at the data stream before any of the
    // sensor programming below.
    r = Expect(h.AcquisitionStop != nullptr ? h.AcquisitionStop(ctx) : GC_ERR_NOT_IMPLEMENTED, kFn);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(dal->handlers.DataStreamStopAcquisition(dal, 1), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // With sensor initialization disabled, both register blocks are skipped. The bridge start, the
  // line table and the final definition values still take place.
  if (ctx->sensor_init_disabled == 0) {
    USB_CX3_Device* dev = USB_CX3_DeviceOf(dal);
    if (dev == nullptr) return SAL_Kit_ArgumentZero(SAL_AR2020CS_FILE, "device_ctx", kFn, 0);
    r = SAL_AR2020CS_WriteRegister8(ctx, SAL_AR2020CS_REG_ORIENTATION, 2, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    dal->cx3_test_pattern_on = 0;
    // Set before the embedded-data register is written further down, where a non-zero value here
    // becomes a 1.
    dev->header_bytes = 1;
    // The lookup starts from the largest size the definition names and not from the current width
    // and height.
    r = Expect(SAL_MIPI_CX3_FindImageResolution(ctx, d.WidthMax.value, d.HeightMax.value,
                                                SAL_AR2020CS_METADATA_LINES, 0),
               kFn);
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_SetWidthAndHeight(ctx), kFn);
    if (r != GC_ERR_SUCCESS) return r;
    // The maxima are taken back from the width and height that the two steps above left in the
    // definition. The mode update that follows uses those same values as its limits.
    d.WidthMax.value = d.Width.value;
    d.HeightMax.value = d.Height.value;
    r = Expect(SAL_AR2020CS_UpdateSensorMode(ctx, true), kFn);
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_CalculateAndSetSensorClocking(ctx), kFn);
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_Load_Timing_POR(ctx), kFn);
    // This sequence loads the POR timing once more after its preamble. As the list loader compares
    // before writing, the second pass writes just the registers that no longer hold their listed
    // value.
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_LinearMode(ctx), kFn);
    if (r == GC_ERR_SUCCESS) {
      r = SAL_AR2020CS_WriteRegister(ctx, SAL_AR2020CS_REG_EMBEDDED_DATA,
                                     dev->header_bytes != 0 ? 1 : 0, kFn);
    }
  }
  // Runs with or without the sensor block. The line and trigger handlers refuse to work until this
  // table exists.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR2020CS_InitializeAllCameraLines(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  if (ctx->sensor_init_disabled == 0) {
    r = SAL_AR2020CS_WriteRegister8(ctx, 0x0138, 1, kFn);
    // The start values go through the handler slots, so they take the same path as a later change
    // of the feature. The first call that fails stops the rest.
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetAcquisitionFrameCount, ctx, 0u, kFn);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetAcquisitionBurstFrameCount, ctx, 1u, kFn);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetReverseX, ctx, 0u, kFn);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetGain, ctx, 0.0f, kFn);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTestPattern, ctx, d.TestPattern.value, kFn);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetBinningSelector, ctx, d.BinningSelector.value, kFn);
    if (r == GC_ERR_SUCCESS) {
      r = CallSlot(h.SetBinningHorizontalPattern, ctx, d.BinningHorizontalPattern.value, kFn);
    }
    if (r == GC_ERR_SUCCESS) {
      r = CallSlot(h.SetBinningVerticalPattern, ctx, d.BinningVerticalPattern.value, kFn);
    }
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetBinningVertical, ctx, d.BinningVertical.value, kFn);
    if (r == GC_ERR_SUCCESS) {
      r = CallSlot(h.SetBinningHorizontal, ctx, d.BinningHorizontal.value, kFn);
    }
    uint32_t value = 0;
    if (r == GC_ERR_SUCCESS) r = SAL_AR2020CS_ReadRegister(ctx, 0x30C4, &value, kFn);
    // Read, change and write back: bits 1 and 5 are set and the others stay as the sensor had
    // them.
    if (r == GC_ERR_SUCCESS) r = SAL_AR2020CS_WriteRegister(ctx, 0x30C4, value | 0x22, kFn);
    if (r == GC_ERR_SUCCESS) r = SAL_AR2020CS_ReadRegister(ctx, 0x30C2, &value, kFn);
    if (r == GC_ERR_SUCCESS) {
      // Replaces bits 7 to 9 and keeps the rest. 0x280 sets bits 9 and 7 and leaves bit 8 clear,
      // so a register at 0x0100 becomes 0x0280.
      r = SAL_AR2020CS_WriteRegister(ctx, 0x30C2, (value & ~0x380u) | 0x280u, kFn);
    }
    if (r != GC_ERR_SUCCESS) return r;
  }

  d.DualADCMode.value = 0;
  ctx->absolute_offset_x = 8;
  ctx->absolute_offset_y = 8;
  KV_LOG(KV_DL_TRACE, "SAL_AR2020CS_Initialize finished\n");
  return GC_ERR_SUCCESS;
}
