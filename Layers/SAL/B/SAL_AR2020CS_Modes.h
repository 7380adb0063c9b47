// The AR2020CS sensor's readout modes and its start: linear readout and the
// dual-ADC readout (DualADCMode 0 and 1) with their register lists,
// sequencer timing loads and analog settings; gain, the shutter mode, the
// bit depth and the binning and decimation factors, each of which
// re-applies the readout mode; and Initialize.
//
// The register lists are data (sal_ar2020cs_registers.csv, one key per
// list). A list is loaded row by row in order: the register is read and
// written only when it holds another value, so re-applying a mode costs
// mainly reads. A failing access stops a load or a sequence with its code
// (after the "Expected GC_ERR_SUCCESS" form); what was written stays, and
// feature values are stored only after their writes succeeded.
//
// The revision field is bits 4 to 6 of register 0x0022, read afresh
// wherever it is used.
//
// The mode sequences run before SetDualADCMode stores the new mode, so the
// gain range and the gain write inside them follow the previous mode; the
// next re-application (a change of binning, decimation, bit depth or
// shutter mode) brings them in line.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// The model whose readout mode always ends as linear (and whose shutter
// refuses GRR).
inline constexpr uint32_t SAL_AR2020CS_SINGLE_ADC_MODEL = 1833;

// ---- register lists (keys of the generated program) ----

enum AR2020CS_RegisterList : uint32_t {
  AR2020CS_LIST_TIMING_POR = 1,       // the sequencer program
  AR2020CS_LIST_TIMING_POR_TAIL = 2,  // after the program
  AR2020CS_LIST_TIMING_ERS = 3,       // rolling shutter
  AR2020CS_LIST_TIMING_GRR = 4,       // global reset release
  AR2020CS_LIST_LINEAR_MODE = 5,
  AR2020CS_LIST_LINEAR_MODE_GRR = 6,  // linear readout under GRR
  AR2020CS_LIST_LINEAR_ANALOG = 7,
  AR2020CS_LIST_DUAL_ADC_ANALOG = 8,
};

// ---- sensor registers of the modes ----

inline constexpr uint32_t SAL_AR2020CS_REG_REVISION = 0x0022;  // bits 4 to 6
inline constexpr uint32_t SAL_AR2020CS_REG_DUAL_ADC_GAIN = 0x020E;
inline constexpr uint32_t SAL_AR2020CS_REG_BINNING_ENABLE = 0x0900;  // 8-bit
inline constexpr uint32_t SAL_AR2020CS_REG_BINNING_CODE = 0x0901;    // 8-bit: h << 4 | v
inline constexpr uint32_t SAL_AR2020CS_REG_X_EVEN_INC = 0x0380;
inline constexpr uint32_t SAL_AR2020CS_REG_X_ODD_INC = 0x0382;
inline constexpr uint32_t SAL_AR2020CS_REG_Y_EVEN_INC = 0x0384;
inline constexpr uint32_t SAL_AR2020CS_REG_Y_ODD_INC = 0x0386;
inline constexpr uint32_t SAL_AR2020CS_REG_RESET = 0x301A;  // bit 3 guards the pedestal
inline constexpr uint32_t SAL_AR2020CS_REG_GAIN = 0x3062;
inline constexpr uint32_t SAL_AR2020CS_REG_READ_MODE = 0x3040;
inline constexpr uint32_t SAL_AR2020CS_REG_SHUTTER = 0x3294;
inline constexpr uint32_t SAL_AR2020CS_REG_GRR_RESET = 0x333A;
inline constexpr uint32_t SAL_AR2020CS_REG_EMBEDDED_DATA = 0x3EC6;

// Data pedestals of the two readouts.
inline constexpr uint32_t SAL_AR2020CS_PEDESTAL_LINEAR = 42;
inline constexpr uint32_t SAL_AR2020CS_PEDESTAL_DUAL_ADC = 168;

// Gain: code k (0 to 127) is k x 0.375.
inline constexpr float SAL_AR2020CS_GAIN_STEP = 0.375f;
inline constexpr uint32_t SAL_AR2020CS_GAIN_CODE_MAX = 127;
inline constexpr float SAL_AR2020CS_GAIN_MAX = 47.625f;

// ---- pure parts ----

// The revision field of a 0x0022 value.
[[nodiscard]] uint32_t SAL_AR2020CS_RevisionField(uint32_t reg_0x0022);
// The gain code of g: the k with k x 0.375 <= g < (k + 1) x 0.375, 127 at
// or above 47.625, 0 below 0. NaN has no code: false.
[[nodiscard]] bool SAL_AR2020CS_GainCode(float g, uint32_t* code);

// The skip increments of a subsampling factor and its binning code.
struct AR2020CS_Subsampling {
  uint32_t even;
  uint32_t odd;
  uint32_t code;
};
// Factor 1, 2 or 4 on a revision field (0 skips with even 1 and odd
// 2f - 1); false for any other factor.
[[nodiscard]] bool SAL_AR2020CS_SubsamplingFor(uint32_t factor, uint32_t revision, AR2020CS_Subsampling* out);

// ---- steps ----

// One register list: read, compare, write when different, in row order.
[[nodiscard]] int32_t SAL_AR2020CS_LoadRegisterList(SAL_Context* ctx, AR2020CS_RegisterList list);
// The sequencer program, then its tail.
[[nodiscard]] int32_t SAL_AR2020CS_Load_Timing_POR(SAL_Context* ctx);
// The GRR timing under SensorShutterMode 2, else the rolling one.
[[nodiscard]] int32_t SAL_AR2020CS_Load_Timing(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_AR2020CS_LinearMode(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_AR2020CS_CDGRMode(SAL_Context* ctx);
// The linear analog list, then the revision and binning patch.
[[nodiscard]] int32_t SAL_AR2020CS_LinearModeAnalogRecommended(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_AR2020CS_LiDGRModeAnalogRecommended(SAL_Context* ctx);
// Gain maximum 0 in dual-ADC mode 1, else 47.625.
[[nodiscard]] int32_t SAL_AR2020CS_UpdateGainRanges(SAL_Context* ctx);
// Maxima to the current size (with reset_minimums also the minimums and
// increments from the subsampling table), offsets to 0, the window slots
// again, then the readout mode in full and the payload.
[[nodiscard]] int32_t SAL_AR2020CS_UpdateSensorMode(SAL_Context* ctx, bool reset_minimums);

// ---- handlers (slots) ----

[[nodiscard]] int32_t SAL_AR2020CS_SetDualADCMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_AR2020CS_SetDualADCGainRatio(SAL_Context* ctx, float ratio);
// A NaN gain is refused with -1009.
[[nodiscard]] int32_t SAL_AR2020CS_SetGain(SAL_Context* ctx, float gain);
[[nodiscard]] int32_t SAL_AR2020CS_SetGainSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_AR2020CS_IsSensorShutterMode_Settable(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_AR2020CS_SetSensorShutterMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_AR2020CS_SetSensorBitDepth(SAL_Context* ctx, uint32_t depth);
[[nodiscard]] int32_t SAL_AR2020CS_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_AR2020CS_SetBinningVertical(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_AR2020CS_SetDecimationHorizontal(SAL_Context* ctx, uint32_t factor);
[[nodiscard]] int32_t SAL_AR2020CS_SetDecimationVertical(SAL_Context* ctx, uint32_t factor);
// The camera's start (with sensor_init_disabled: the I2C path, the back
// end, the bridge's common start and the line table only); a second call
// builds the line table afresh.
[[nodiscard]] int32_t SAL_AR2020CS_Initialize(SAL_Context* ctx);
