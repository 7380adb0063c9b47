// IMX54x and IMX53x sensors on the PCIe boards: the readout mode of the
// binning and decimation values (UpdateSensorMode) and the GMRWT, GMTWT and
// GSDLY values of the sensor type, readout mode and bit depth.
#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_IMX542_Handlers.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_IMX5xx_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_imx542_gmrwt.gen.h"
#include "platform/kv_log.h"

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX542_FILE;

// The three GMRWT tables hold every row their sensor types have.
static_assert(std::size(IMX542_GmrwtMono_rows) == 117,
              "sal_imx542_gmrwt_mono.csv must hold the 117 monochrome rows");
static_assert(std::size(IMX542_GmrwtColour_rows) == 72,
              "sal_imx542_gmrwt_colour.csv must hold the 72 colour rows");
static_assert(std::size(IMX542_GmrwtCombined_rows) == 14,
              "sal_imx542_gmrwt_combined.csv must hold the 14 combined dual-ADC rows");

// Source lines quoted by the failure forms of this file's handlers (the
// file's other sources keep to other ranges).
constexpr int kLineGmrwtCtx = 2012;
constexpr int kLineGmrwtOutput = 2016;
constexpr int kLineModeCtx = 2071;
constexpr int kLineModeReadout = 2128;
constexpr int kLineModeTiming = 2135;
constexpr int kLineModeSensor = 2151;
constexpr int kLineModeReadoutCode = 2188;
constexpr int kLineModeWindow = 2209;
constexpr int kLineModeFormat = 2231;
constexpr int kLineModeLinePeriod = 2246;

// Value columns of the GMRWT tables (the key is the readout mode, the
// address the sensor type).
constexpr uint32_t kGmrwtColumnBits = 0;
constexpr uint32_t kGmrwtColumnGmrwt = 1;
constexpr uint32_t kGmrwtColumnGmtwt = 2;
constexpr uint32_t kGmrwtColumnGsdly = 3;

// Sensor registers of the readout mode.
constexpr uint32_t kSensorReadoutMode = 0x23C;
constexpr uint32_t kSensorReadoutModeBits = 0x18;  // bits 3-4
constexpr uint32_t kSensorReadoutModeShift = 3;
constexpr uint32_t kSensor2E0 = 0x2E0;
constexpr uint32_t kSensor2E1 = 0x2E1;
constexpr uint32_t kSensor2E5 = 0x2E5;
constexpr uint32_t kSensor43C = 0x43C;
constexpr uint32_t kSensor43E = 0x43E;

// Readout codes of 0x23C bits 3-4.
constexpr uint32_t kReadoutFull = 0;
constexpr uint32_t kReadoutDecimation = 1;
constexpr uint32_t kReadoutBinning = 2;

using sal_imx5xx::IsMono;
using sal_imx5xx::SensorType;
using sal_imx5xx::WriteSensor;

[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

[[nodiscard]] bool Combined(const SAL_Context* ctx) {
  return ctx->definition.DualADCMode.value == SAL_DUAL_ADC_COMBINED;
}

[[nodiscard]] bool HorizontalReduction(const SAL_Context* ctx) {
  return ctx->definition.BinningHorizontal.value == 2 ||
         ctx->definition.DecimationHorizontal.value == 2;
}
[[nodiscard]] bool VerticalReduction(const SAL_Context* ctx) {
  return ctx->definition.BinningVertical.value == 2 ||
         ctx->definition.DecimationVertical.value == 2;
}

[[nodiscard]] bool IsType63To65(uint32_t type) { return type >= 63 && type <= 65; }
[[nodiscard]] bool IsType66To68(uint32_t type) { return type >= 66 && type <= 68; }

// The GMRWT mode key: 2 with horizontal decimation, else 3 with horizontal
// binning, else 1.
[[nodiscard]] uint32_t GmrwtModeKey(const SAL_Context* ctx) {
  if (ctx->definition.DecimationHorizontal.value == 2) return 2;
  if (ctx->definition.BinningHorizontal.value == 2) return 3;
  return 1;
}

// Step 3 of the mode update: the width increment of the types whose window
// steps by 8 pixels (4 with a horizontal reduction), and the height
// increment of types 66 to 68 (16 rows, 8 with a vertical reduction).
void UpdateIncrements(SAL_Context* ctx) {
  const uint32_t type = SensorType(ctx);
  SAL_CameraDefinition& d = ctx->definition;
  if (type == 52 || IsType63To65(type) || IsType66To68(type)) {
    d.SensorWidth.inc = HorizontalReduction(ctx) ? 4 : 8;
  }
  if (IsType66To68(type)) d.SensorHeight.inc = VerticalReduction(ctx) ? 8 : 16;
}

// One factor of step 4: 1 keeps the maximum, 2 halves it and sets the
// readout codes; another value is refused with its message.
[[nodiscard]] int32_t ApplyFactor(uint32_t factor, uint32_t code, const char* message, uint32_t* maximum,
                    uint32_t* readout, uint32_t* r70) {
  if (factor == 1) return GC_ERR_SUCCESS;
  if (factor != 2) {
    KV_LOG(KV_DL_FATAL, "%s", message);
    return GC_ERR_INVALID_PARAMETER;
  }
  *maximum /= 2;
  *readout = code;
  *r70 = SAL_IMX542_READOUT_REDUCED;
  return GC_ERR_SUCCESS;
}

// The readout values of the mode (steps 7 to 10).
struct ReadoutValues {
  uint32_t reg_2e5 = 0;
  bool write_2e0 = false;  // 0x2E0 and 0x2E1, IMX53x mono only
  uint32_t reg_2e0 = 0;
  uint32_t reg_43e = 0;
  uint32_t reg_43c = 0;
};

ReadoutValues ReadoutValuesOf(SAL_Context* ctx) {
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t type = SensorType(ctx);
  const bool imx53x = SAL_IMX54x_IsIMX53x(ctx) != 0;
  const bool mono = IsMono(ctx);
  const bool combined = Combined(ctx);
  const bool reduced = HorizontalReduction(ctx);
  ReadoutValues v;

  if (imx53x) {
    v.reg_2e5 = combined ? 2 : (mono && reduced) ? 8 : 4;
  } else {
    v.reg_2e5 = (mono && reduced) ? 4 : 2;
  }

  if (imx53x && mono) {
    v.write_2e0 = true;
    if (type == 52 || IsType66To68(type)) {
      v.reg_2e0 = 8;
    } else {
      v.reg_2e0 = (!combined && reduced) ? 8 : 4;
    }
  }

  if (!reduced) {
    v.reg_43e = (IsType63To65(type) || combined) ? 51 : 91;
  } else if (mono) {
    v.reg_43e = IsType63To65(type) ? 43 : 75;
  } else if (imx53x) {
    v.reg_43e = 59;
  } else {
    v.reg_43e = (type == 42 || IsType63To65(type)) ? 35 : 75;
  }

  if (combined) {
    v.reg_43c = 25;
  } else if (mono || d.DecimationHorizontal.value == 1) {
    v.reg_43c = imx53x ? 49 : 25;
  } else {
    v.reg_43c = imx53x ? 33 : 17;
  }
  return v;
}

[[nodiscard]] int32_t WriteReadoutValues(SAL_Context* ctx, const ReadoutValues& v, const char* function) {
  int32_t r = WriteSensor(kFile, ctx, kSensor2E5, v.reg_2e5, function, kLineModeSensor);
  if (r != GC_ERR_SUCCESS) return r;
  if (v.write_2e0) {
    r = WriteSensor(kFile, ctx, kSensor2E0, v.reg_2e0, function, kLineModeSensor);
    if (r != GC_ERR_SUCCESS) return r;
    r = WriteSensor(kFile, ctx, kSensor2E1, v.reg_2e0, function, kLineModeSensor);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = WriteSensor(kFile, ctx, kSensor43E, v.reg_43e, function, kLineModeSensor);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(kFile, ctx, kSensor43C, v.reg_43c, function, kLineModeSensor);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_IMX5xx_UpdateSensorRegs0x0721(ctx), function, kLineModeSensor);
}

}  // namespace

// ---- GMRWT values ----

int32_t SAL_IMX542_GetGMRWT_Values(SAL_Context* ctx, uint32_t /*selector*/,
                                   uint32_t* gmrwt_value, uint32_t* gmtwt_value,
                                   uint32_t* gsdly_value) {
  static constexpr const char* kFn = "SAL_IMX542_GetGMRWT_Values";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGmrwtCtx);
  if (gmrwt_value == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "gmrwt_value", kFn, kLineGmrwtOutput);
  }
  if (gmtwt_value == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "gmtwt_value", kFn, kLineGmrwtOutput);
  }
  if (gsdly_value == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "gsdly_value", kFn, kLineGmrwtOutput);
  }

  // The combined dual-ADC table serves mono and colour alike and does not
  // compare the mode.
  const bool combined = Combined(ctx);
  const SAL_KitProgram* table = combined        ? &IMX542_GmrwtCombined
                                : IsMono(ctx) ? &IMX542_GmrwtMono
                                              : &IMX542_GmrwtColour;
  const uint32_t type = SensorType(ctx);
  const uint32_t mode = GmrwtModeKey(ctx);
  const uint32_t bits = ctx->definition.SensorBitDepth.value;
  uint32_t row = 0;
  const int32_t r = SAL_Kit_FindRow(
      table->rows, table->row_count, SAL_KIT_FIRST_MATCH,
      [&](const SAL_KitProgramRow& candidate) {
        const uint32_t i = static_cast<uint32_t>(&candidate - table->rows);
        return candidate.address == type && (combined || candidate.key == mode) &&
               SAL_Kit_ProgramValue(table, i, kGmrwtColumnBits) == bits;
      },
      SAL_KitNoMatch{GC_ERR_NOT_IMPLEMENTED, 0, nullptr, KV_DL_FATAL}, &row);
  if (r != GC_ERR_SUCCESS) return r;
  *gmrwt_value = SAL_Kit_ProgramValue(table, row, kGmrwtColumnGmrwt);
  *gmtwt_value = SAL_Kit_ProgramValue(table, row, kGmrwtColumnGmtwt);
  *gsdly_value = SAL_Kit_ProgramValue(table, row, kGmrwtColumnGsdly);
  return GC_ERR_SUCCESS;
}

// ---- sensor mode ----

int32_t SAL_IMX542_UpdateSensorMode(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX542_UpdateSensorMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineModeCtx);
  SAL_CameraDefinition& d = ctx->definition;

  // The reduced maxima and the two readout codes. The maxima are stored as
  // the factors are checked, so a refused factor leaves the earlier halving.
  d.WidthMax.value = d.SensorWidth.max;
  d.HeightMax.value = d.SensorHeight.max;
  uint32_t r70 = d.DualADCMode.value == SAL_DUAL_ADC_NON_COMBINED
                     ? SAL_IMX542_READOUT_NON_COMBINED
                     : SAL_IMX542_READOUT_NORMAL;
  UpdateIncrements(ctx);
  // Decimation is checked last, so it wins over binning.
  uint32_t readout = kReadoutFull;
  const struct {
    uint32_t factor;
    uint32_t code;
    uint32_t* maximum;
    const char* message;
  } factors[] = {
      {d.BinningHorizontal.value, kReadoutBinning, &d.WidthMax.value,
       "SAL_IMX542_UpdateSensorMode Error: Invalid horizontal binning\n"},
      {d.BinningVertical.value, kReadoutBinning, &d.HeightMax.value,
       "SAL_IMX542_UpdateSensorMode Error: Invalid vertical binning\n"},
      {d.DecimationHorizontal.value, kReadoutDecimation, &d.WidthMax.value,
       "SAL_IMX542_UpdateSensorMode Error: Invalid horizontal decimation\n"},
      {d.DecimationVertical.value, kReadoutDecimation, &d.HeightMax.value,
       "SAL_IMX542_UpdateSensorMode Error: Invalid vertical decimation\n"},
  };
  int32_t r = GC_ERR_SUCCESS;
  for (const auto& f : factors) {
    r = ApplyFactor(f.factor, f.code, f.message, f.maximum, &readout, &r70);
    if (r != GC_ERR_SUCCESS) return r;
  }

  uint32_t mode_register = 0;
  r = Expect(SAL_Kit_ReadSensorRegister(ctx, kSensorReadoutMode, &mode_register), kFn,
             kLineModeReadout);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(kFile, ctx, kSensorReadoutMode,
                  (mode_register & ~kSensorReadoutModeBits) | (readout << kSensorReadoutModeShift),
                  kFn, kLineModeReadout);
  if (r != GC_ERR_SUCCESS) return r;

  // The global-shutter timing of the new mode, through the slot.
  r = sal_imx5xx::ApplyModeTiming(kFile, ctx, kFn, kLineModeTiming);
  if (r != GC_ERR_SUCCESS) return r;

  r = WriteReadoutValues(ctx, ReadoutValuesOf(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_WriteReg(ctx, SAL_IMX542_REG_READOUT, SAL_IMX542_READOUT_BASE | r70), kFn,
             kLineModeReadoutCode);
  if (r != GC_ERR_SUCCESS) return r;

  // The window restarts at the full reduced size with region 0 only.
  static constexpr SAL_KitFullWindowRule kFullWindow = {0, 0, 1, SAL_KIT_UPDATE_NONE};
  r = SAL_Kit_ResetFullWindow(kFile, ctx, &kFullWindow, kFn, kLineModeWindow);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->regions[0].height = VerticalReduction(ctx) ? d.SensorHeight.value / 2 : d.SensorHeight.value;
  ctx->regions[0].offset_y = 0;
  d.RegionSelector.value = 0;
  for (uint32_t k = 1; k < SAL_REGIONS_IN_USE; ++k) ctx->regions[k] = {d.Height.min, 0, 0};
  r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, kLineModeWindow);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFn,
                      kLineModeWindow);
  if (r != GC_ERR_SUCCESS) return r;

  // The pixel format the mode produces: the colour phase under horizontal
  // decimation, then the IMX53x group's dual-ADC form.
  r = sal_imx5xx::UpdateModeColourFormat(kFile, ctx, kFn, kLineModeFormat);
  if (r != GC_ERR_SUCCESS) return r;
  if (SAL_IMX54x_IsIMX53x(ctx) != 0) {
    r = sal_imx5xx::SetModeDualAdcFormat(kFile, ctx, kFn, kLineModeFormat);
  } else {
    // The camera logic labels every image with the header words, which the
    // window steps above wrote with the old mode's format: they take the new
    // one (the IMX53x group's SetPixelFormat rewrites them itself).
    r = Expect(SAL_Common_UpdateAPIHeaderDat(ctx), kFn, kLineModeFormat);
  }
  if (r != GC_ERR_SUCCESS) return r;

  // The minimum line length depends on the mode.
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorLinePeriod, ctx, d.SensorLinePeriod.value),
                kFn, kLineModeLinePeriod);
}
