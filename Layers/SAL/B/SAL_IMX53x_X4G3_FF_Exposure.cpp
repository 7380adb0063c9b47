// IMX53x on the X4G3 board: GMRWT values, exposure with the dual-trigger
// exposure zones, the sensor-mode update for binning and decimation, the
// horizontal window with the FPGA's padding and depadding, and the SLVS-EC
// data format.
#include "Layers/SAL/B/SAL_IMX53x_X4G3_FF_Exposure.h"

#include <algorithm>
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common_Exposure.h"
#include "Layers/SAL/B/SAL_IMX5xx_Internal.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_imx53x_x4g3_gmrwt.gen.h"
#include "platform/kv_log.h"

namespace {

// Translates the camera definition into register values for the sensor and the FPGA that receives
// its lines, and writes what was achieved back into the definition. The definition is the shared
// state: the mode update sets WidthMax and HeightMax, and the width and offset setters later size
// the FPGA window from WidthMax. Exposure also depends on the binning, decimation and dual-ADC
// mode in force when it is set. Functions return at the first failing step with that step's code,
// so the order of the register writes decides what a partial failure leaves behind.
constexpr const SAL_SensorFile& kFile = SAL_IMX53X_X4G3_FILE;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineGmrwtCtx = 1204;
constexpr int kLineGmrwtOut = 1208;
constexpr int kLineGetExposureCtx = 1262;
constexpr int kLineGetExposureOut = 1266;
constexpr int kLineSetExposureCtx = 1290;
constexpr int kLineSetExposureSettable = 1301;
constexpr int kLineSetExposureTiming = 1327;
constexpr int kLineSetExposureWrite = 1371;
constexpr int kLineModeCtx = 1420;
constexpr int kLineModeRead = 1425;
constexpr int kLineModeBracket = 1478;
constexpr int kLineModeSensor = 1486;
constexpr int kLineModeTiming = 1496;
constexpr int kLineModeLineFormat = 1532;
constexpr int kLineModeWindow = 1555;
constexpr int kLineModeReapply = 1577;
constexpr int kLineTransportCtx = 1602;
constexpr int kLineTransportFormat = 1616;
constexpr int kLineDepaddingCtx = 1630;
constexpr int kLineDepaddingOut = 1634;
constexpr int kLineWindowCtx = 1668;
constexpr int kLineWindowSettable = 1676;
constexpr int kLineWindowStep = 1702;

// Camera registers of the board used here.
constexpr uint32_t kRegUpdate = 65;       // bit 1: exposure update
constexpr uint32_t kRegShutterEnd = 69;   // shutter lines + 1
constexpr uint32_t kRegReadStart = 70;    // lines from the shutter to the read-out
constexpr uint32_t kRegFrameLines = 78;   // frame length in lines
constexpr uint32_t kRegZoneWord = 83;     // second zone's line difference
constexpr uint32_t kRegLineFormat = 94;   // line length, codes, padding
constexpr uint32_t kRegImageHeight = 121; // image height for the FPGA
constexpr uint32_t kExposureUpdateBit = 0x2;

// Set only when a divider position is configured; without one the whole word is written as 0.
constexpr uint32_t kZoneWordEnable = 0x80000000u;
constexpr uint32_t kZoneLongShift = 30;
// 28 bits, so the line difference can't run into bits 30 and 31 of the same word.
constexpr uint32_t kZoneLinesMask = 0x0FFFFFFFu;

// Bits 12-15, 19, 30 and 31 survive a mode update. Bit 30 is among them because the window code
// owns the padding bit and sets it separately.
constexpr uint32_t kLineFormatKeep = 0xC008F000u;
constexpr uint32_t kLineFormatFixed = 0xB0000000u;  // bits 28, 29, 31
constexpr uint32_t kLineFormatPadding = 0x40000000u; // bit 30
// The line length is counted in these units, rounded up: 2656 pixels give 166.
constexpr uint32_t kLineFormatUnitPixels = 16;

// Sensor registers of the mode update.
constexpr uint32_t kSensorReadoutMode = 0x23C;
// Mode code 1 becomes 0x08 and code 2 becomes 0x10; the register's other bits are carried over
// from the value read.
constexpr uint32_t kSensorReadoutModeBits = 0x18;  // bits 3-4: mode code
constexpr uint32_t kSensorWidthA = 0x2D0;          // 0x2D0/0x2D1 and 0x2D2/0x2D3
constexpr uint32_t kSensorWidthB = 0x2D2;
constexpr uint32_t kSensor2E0 = 0x2E0;
constexpr uint32_t kSensor2E1 = 0x2E1;
constexpr uint32_t kSensor2E5 = 0x2E5;
constexpr uint32_t kSensor43C = 0x43C;
constexpr uint32_t kSensor43E = 0x43E;

// Type 46 reads out 2656 pixels a line with horizontal binning or
// decimation, not half its width.
constexpr uint32_t kType46 = 46;
// Replaces the computed width maximum, so it also applies when horizontal binning and decimation
// are both 2.
constexpr uint32_t kType46HalfWidth = 2656;

// The FPGA moves whole words of 32 pixels.
constexpr uint32_t kFpgaWordPixels = 32;
constexpr uint32_t kFpgaTestPattern = SAL_TEST_PATTERN_LOGIC_COUNTER;  // 11

// Keys and value columns of IMX53x_X4G3_GmrwtTable.
enum GmrwtTable : uint32_t {
  // These values are compared with the row key, so they must keep matching the generated table.
  kGmrwtMono = 0,
  kGmrwtColour = 1,
  kGmrwtDualADC = 2,
};
// The column numbers follow the generated table's layout and must change together with it. The
// readout column is compared only for the mono and colour rows.
constexpr uint32_t kGmrwtColumnReadout = 0;
constexpr uint32_t kGmrwtColumnBits = 1;
constexpr uint32_t kGmrwtColumnGmrwt = 2;
constexpr uint32_t kGmrwtColumnGmtwt = 3;
constexpr uint32_t kGmrwtColumnGsdly = 4;

[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

using sal_imx5xx::ExposureLines;
using sal_imx5xx::IsMono;
using sal_imx5xx::SensorType;
using sal_imx5xx::Timing;
using sal_imx5xx::WriteCamera;
using sal_imx5xx::WriteSensor;

// True only when neither binning nor decimation acts horizontally. Vertical factors are not
// considered, so vertical binning alone still counts as full horizontal.
[[nodiscard]] bool FullHorizontal(const SAL_Context* ctx) {
  return ctx->definition.BinningHorizontal.value == 1 &&
         ctx->definition.DecimationHorizontal.value == 1;
}

[[nodiscard]] bool Combined(const SAL_Context* ctx) {
  return ctx->definition.DualADCMode.value == SAL_DUAL_ADC_COMBINED;
}
// Not the negation of Combined: for a DualADCMode equal to neither constant both answer false, and
// the code then takes its ordinary single-sample paths.
[[nodiscard]] bool NonCombined(const SAL_Context* ctx) {
  return ctx->definition.DualADCMode.value == SAL_DUAL_ADC_NON_COMBINED;
}

// Readout key of the GMRWT table: 2 with horizontal decimation by 2, else 3
// with horizontal binning by 2, else 1.
[[nodiscard]] uint32_t GmrwtReadoutKey(const SAL_Context* ctx) {
  // Decimation is tested first, so with both factors at 2 the key is 2. The mode update gives
  // decimation the same precedence in its mode code.
  if (ctx->definition.DecimationHorizontal.value == 2) return 2;
  if (ctx->definition.BinningHorizontal.value == 2) return 3;
  return 1;
}

// Computed in double and rounded to float once, at the end, so a large line count loses no
// precision in the product. For example, 1000 lines of 5.5 us with an error of 2 us give 5502 us.
float LinesToMicroseconds(uint32_t lines, float line_us, float error_us) {
  return static_cast<float>(static_cast<double>(lines) * static_cast<double>(line_us) +
                            static_cast<double>(error_us));
}

// The FPGA's horizontal window for SetWidth and SetOffsetX.
struct FpgaWindow {
  // Widths, offset and shift are in pixels at first and in samples once the non-combined doubling
  // has run. Both widths are whole multiples of 32 after the rounding.
  uint32_t width_max = 0;  // fwmax
  uint32_t width = 0;      // fw
  uint32_t offset = 0;     // off
  // 1 when the maximum line had to be rounded up to whole words; it ends up in bit 30 of register
  // 94.
  uint32_t padding = 0;
  uint32_t depadding = 0;
  // How many pixels of the last 32-pixel word are real; 0 when the last word is full.
  uint32_t shift = 0;
};

// Steps 1 and 2 of the window: the 32-pixel words, then the doubling of the
// non-combined dual-ADC mode (two samples a pixel).
[[nodiscard]] int32_t FpgaWindowOf(SAL_Context* ctx, uint32_t width, uint32_t offset, const char* function,
                     FpgaWindow* w) {
  // The next call rounds width_max and width in place, so they go in as plain pixel values. The
  // offset takes no part in the rounding.
  w->width_max = ctx->definition.WidthMax.value;
  w->width = width;
  w->offset = offset;
  const int32_t r = Expect(SAL_IMX53x_X4G3_FF_GetDepaddingSettings(
                               ctx, &w->width_max, &w->width, &w->padding, &w->depadding,
                               &w->shift),
                           function, kLineWindowStep);
  // Outside the non-combined mode a pixel is one sample and the rounded values are final.
  if (r != GC_ERR_SUCCESS || !NonCombined(ctx)) return r;
  // Kept from before the doubling, because the correction below is worked out from the rounded
  // width in pixels.
  const uint32_t words_width = w->width;
  w->width *= 2;
  w->width_max *= 2;
  // Twice the remainder may now exceed one word, which is why the branches below bring it back
  // under 32.
  w->shift *= 2;
  w->offset *= 2;
  // The doubled shift is even, so being below 34 means being at most 32: the two remainders
  // together fit into one word.
  constexpr uint32_t kShiftLimit = kFpgaWordPixels + 2;
  // Width 100 rounds to 128 with shift 4. Doubled, that is 256 with shift 8, but 200 samples need
  // only seven words, so the width becomes 224.
  if (w->shift < kShiftLimit) {
    // Twice a partial word fills at most one whole word: one word fewer.
    if (w->depadding != 0) w->width = 2 * words_width - kFpgaWordPixels;
    // Exactly one full word, so there is nothing left to strip. Width 112 has shift 16, which
    // doubles to 32: its 224 samples are seven whole words.
    if (w->shift == kFpgaWordPixels) {
      w->depadding = 0;
      w->shift = 0;
    }
  } else {
    // The two remainders spill into a second word, so the doubled width stands and only the excess
    // counts. Width 120 has shift 24, doubled 48, leaving 16: 240 samples lie in eight words, the
    // last half full.
    w->shift -= kFpgaWordPixels;
  }
  return GC_ERR_SUCCESS;
}

// Steps 3 and 4 of the window: the padding bit of register 94, then the
// window itself.
[[nodiscard]] int32_t ApplyFpgaWindow(SAL_Context* ctx, uint32_t is_width, uint32_t value,
                        const FpgaWindow& w, const char* function) {
  // Only bit 30 is changed, and it is cleared when no padding is needed, so an earlier window's
  // setting doesn't linger.
  int32_t r = SAL_Kit_ModifyCameraRegister(kFile, ctx, kRegLineFormat, kLineFormatPadding,
                                           w.padding != 0 ? kLineFormatPadding : 0, function,
                                           kLineWindowStep, kLineWindowStep);
  if (r != GC_ERR_SUCCESS) return r;
  // The value is passed in the caller's pixels, while the window fields may already be doubled.
  // Their width is a multiple of 32 in each case, so the word count divides without remainder.
  return Expect(SAL_IMX53x_SetHorizontalDimension(ctx, is_width, value, w.offset, w.width,
                                                  w.width_max, w.depadding, w.shift,
                                                  w.width / kFpgaWordPixels),
                function, kLineWindowStep);
}

// The entry checks of SetWidth and SetOffsetX: refused while acquiring,
// then the settable check of the feature.
template <typename Settable>
[[nodiscard]] int32_t WindowEntry(SAL_Context* ctx, const char* function, const char* acquiring,
                    Settable settable, uint32_t value) {
  // The guard must come first: the callers read the definition right after this function succeeds
  // and do no null check of their own there.
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, function, kLineWindowCtx, acquiring);
  if (r != GC_ERR_SUCCESS) return r;
  // The feature's own check sees the requested value before anything is computed or written, so a
  // refusal leaves the registers as they were.
  return Expect(SAL_Kit_CallSlot(settable, ctx, value), function, kLineWindowSettable);
}

}  // namespace

// ---- GMRWT values ----

int32_t SAL_IMX53x_X4G3_FF_GetSensorSpecificValues(SAL_Context* ctx, uint32_t /*selector*/,
                                                   uint32_t* gmrwt, uint32_t* gmtwt,
                                                   uint32_t* gsdly) {
  static constexpr const char* kFn = "SAL_IMX53x_X4G3_FF_GetSensorSpecificValues";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_GetSensorSpecificValues\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGmrwtCtx);
  // Each output is checked before the lookup, so that the three results can be stored together
  // without a further test.
  if (gmrwt == nullptr) return SAL_Kit_ArgumentZero(kFile, "gmrwt_value", kFn, kLineGmrwtOut);
  if (gmtwt == nullptr) return SAL_Kit_ArgumentZero(kFile, "gmtwt_value", kFn, kLineGmrwtOut);
  if (gsdly == nullptr) return SAL_Kit_ArgumentZero(kFile, "gsdly_value", kFn, kLineGmrwtOut);

  const SAL_KitProgram* p = &IMX53x_X4G3_GmrwtTable;
  const uint32_t bits = ctx->definition.SensorBitDepth.value;
  const bool combined = Combined(ctx);
  // The combined mode takes precedence over the mono and colour distinction, so both kinds of
  // sensor share the dual-ADC rows.
  const uint32_t table = combined ? kGmrwtDualADC : IsMono(ctx) ? kGmrwtMono : kGmrwtColour;
  const uint32_t type = SensorType(ctx);
  const uint32_t readout = GmrwtReadoutKey(ctx);
  uint32_t row = 0;
  // The first fitting row wins, so the row order in the table matters if two rows could match.
  // Without a match the answer is GC_ERR_NOT_IMPLEMENTED and the three outputs keep their old
  // contents.
  const int32_t r = SAL_Kit_FindRow(
      p->rows, p->row_count, SAL_KIT_FIRST_MATCH,
      [&](const SAL_KitProgramRow& candidate) {
        // The column values are fetched by row index, which is recovered from the candidate's
        // address. This works only while the search hands over references into p->rows and not
        // copies.
        const uint32_t i = static_cast<uint32_t>(&candidate - p->rows);
        if (candidate.key != table) return false;
        if (SAL_Kit_ProgramValue(p, i, kGmrwtColumnBits) != bits) return false;
        // The combined rows are keyed by the sensor type, the others by the
        // readout.
        if (combined) return candidate.address == type;
        return SAL_Kit_ProgramValue(p, i, kGmrwtColumnReadout) == readout;
      },
      SAL_KitNoMatch{GC_ERR_NOT_IMPLEMENTED, 0, nullptr, KV_DL_FATAL}, &row);
  if (r != GC_ERR_SUCCESS) return r;
  *gmrwt = SAL_Kit_ProgramValue(p, row, kGmrwtColumnGmrwt);
  *gmtwt = SAL_Kit_ProgramValue(p, row, kGmrwtColumnGmtwt);
  *gsdly = SAL_Kit_ProgramValue(p, row, kGmrwtColumnGsdly);
  return GC_ERR_SUCCESS;
}

// ---- exposure ----

int32_t SAL_IMX53x_X4G3_FF_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  static constexpr const char* kFn = "SAL_IMX53x_X4G3_FF_GetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_GetExposureTime\n");
  const int32_t r = SAL_Kit_Guard(kFile, ctx,
                                  {.function = kFn,
                                   .line_ctx = kLineGetExposureCtx,
                                   .output_name = "exposure_us",
                                   .output = exposure_us,
                                   .line_output = kLineGetExposureOut});
  if (r != GC_ERR_SUCCESS) return r;
  return sal_imx5xx::SelectedExposureTime(ctx, kFn, exposure_us);
}

int32_t SAL_IMX53x_X4G3_FF_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr const char* kFn = "SAL_IMX53x_X4G3_FF_SetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_SetExposureTime %.3f\n",
         static_cast<double>(exposure_us));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetExposureCtx);
  SAL_CameraDefinition& d = ctx->definition;
  float x = exposure_us;
  // A too short request is raised to the minimum with a warning and not refused. The settable
  // check that follows judges the raised value.
  if (x < d.ExposureTime.min) {
    x = d.ExposureTime.min;
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX53x_X4G3_FF_SetExposureTime Warning: Exposure time is limited by min "
           "(%.2f)\n",
           static_cast<double>(x));
  }
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsExposureTime_Settable, ctx, x), kFn,
                     kLineSetExposureSettable);
  if (r != GC_ERR_SUCCESS) return r;

  // The zones: the longer exposure is the main one, the shorter the second.
  const uint32_t selector = d.ExposureTimeSelector.value;
  // With any other selector the main and second exposure are both the requested time, and the
  // stored zone times are neither read nor changed.
  const bool zone_selected = selector == IMX5XX_EXPOSURE_TIME_SELECTOR_DUAL_TRG_EXP_ZONE_1 ||
                             selector == IMX5XX_EXPOSURE_TIME_SELECTOR_DUAL_TRG_EXP_ZONE_2;
  float main_us = x;
  float second_us = x;
  bool zone1_long = true;
  if (zone_selected) {
    // Only the selected zone's time is replaced; the other zone keeps its stored one. Setting zone
    // 2 to 200 us while zone 1 holds 800 us makes 800 the main exposure and 200 the second.
    ctx->zone_exposure_time[selector == IMX5XX_EXPOSURE_TIME_SELECTOR_DUAL_TRG_EXP_ZONE_1 ? 0
                                                                                          : 1] = x;
    const float zone1 = ctx->zone_exposure_time[0];
    const float zone2 = ctx->zone_exposure_time[1];
    // Equal times count as zone 1 being the longer, so the choice is fixed and the difference
    // comes out as zero.
    zone1_long = zone1 >= zone2;
    main_us = zone1_long ? zone1 : zone2;
    second_us = zone1_long ? zone2 : zone1;
  }

  float error_us = 0.0f;
  Timing t{};
  r = sal_imx5xx::ReadExposureTiming(kFile, ctx, kFn, kLineSetExposureTiming, &error_us, &t);
  if (r != GC_ERR_SUCCESS) return r;
  const float line_us = d.SensorLinePeriod.value;

  // Frame constants of the readout.
  uint32_t base = 100;
  // Doubled in the full-width non-combined mode, where each row of the height costs two line
  // periods of the frame.
  uint32_t row_factor = 1;
  uint32_t start_offset = 5;
  // The binned or decimated readouts ignore the dual-ADC mode here and depend only on mono or
  // colour.
  if (FullHorizontal(ctx)) {
    if (NonCombined(ctx)) {
      base = 164;
      row_factor = 2;
    }
  } else if (IsMono(ctx)) {
    base = 72;
    start_offset = 9;
  } else {
    base = 60;
  }

  // Under the short-interval shutter the shutter is one line long; the
  // lines of the exposure are kept for the read-back.
  const uint32_t lines = ExposureLines(main_us, error_us, line_us);
  const uint32_t shutter = d.ShortIntervalShutterMode.value == 1 ? 1 : lines;
  const bool divided = d.DualTriggerExposureZoneDividerPosition.value != 0;
  // The shortest frame that can hold the read-out. A configured zone divider adds the gsdly lines
  // a second time. With base 100, height 3000 and gmrwt, gmtwt and gsdly of 10, 8 and 4, it is
  // 3122 lines.
  const uint32_t frame = base + row_factor * d.Height.value + t.gmrwt + t.gmtwt + t.gsdly +
                         (divided ? t.gsdly : 0);
  // A long shutter stretches the frame to the shutter plus gmtwt, so the frame is never shorter
  // than the shutter and the subtraction below can't wrap. In the same example, 2000 shutter lines
  // keep 3122, while 5000 stretch the frame to 5008.
  const uint32_t frame_lines = shutter > frame - t.gmtwt ? shutter + t.gmtwt : frame;

  // The difference is raised to a minimum made of the start offset, gmrwt and gmtwt. In the
  // example, 2000 lines give 3122 - 2000 = 1122; 5000 lines give only 8, so the minimum of 5 + 10
  // + 8 = 23 is written.
  r = WriteCamera(kFile, ctx, kRegReadStart,
                  std::max(start_offset + t.gmrwt + t.gmtwt, frame_lines - shutter), kFn,
                  kLineSetExposureWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(kFile, ctx, kRegShutterEnd, shutter + 1, kFn, kLineSetExposureWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(kFile, ctx, kRegFrameLines, frame_lines, kFn, kLineSetExposureWrite);
  if (r != GC_ERR_SUCCESS) return r;

  // Converted with the same line period and error as the main exposure, so that the two line
  // counts can be subtracted.
  const uint32_t second_lines = ExposureLines(second_us, error_us, line_us);
  uint32_t zone_word = 0;
  if (divided) {
    // Which zone is exposed longer, as the sensor reads the rows.
    const bool zone_long_bit = d.ReverseY.value != 0 ? zone1_long : !zone1_long;
    // With no vertical flip, zone 1 longer, 1000 shutter lines and 400 second lines, the word is
    // 0x80000258 (600 lines). Were zone 2 the longer, bit 30 would make it 0xC0000258.
    zone_word = kZoneWordEnable | (zone_long_bit ? 1u << kZoneLongShift : 0) |
                ((shutter - second_lines) & kZoneLinesMask);
  }
  r = WriteCamera(kFile, ctx, kRegZoneWord, zone_word, kFn, kLineSetExposureWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // Requested last, when the four registers above belong to the same exposure. After an earlier
  // failure the update isn't requested.
  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, kRegUpdate, kExposureUpdateBit,
                                   kExposureUpdateBit, kFn, kLineSetExposureWrite,
                                   kLineSetExposureWrite);
  if (r != GC_ERR_SUCCESS) return r;

  // Built from the exposure lines and not from the shutter, which may be the single line of the
  // short-interval mode. The result is a whole number of lines, so it can differ slightly from the
  // request.
  const float achieved_us = LinesToMicroseconds(lines, line_us, error_us);
  d.ExposureTime.value = achieved_us;
  // Both stored zone times are replaced by what their line counts achieve. The definition then
  // reports the selected zone, which may be the shorter one and not the main exposure.
  if (zone_selected) {
    const float achieved_second_us = LinesToMicroseconds(second_lines, line_us, error_us);
    ctx->zone_exposure_time[0] = zone1_long ? achieved_us : achieved_second_us;
    ctx->zone_exposure_time[1] = zone1_long ? achieved_second_us : achieved_us;
    d.ExposureTime.value =
        ctx->zone_exposure_time[selector == IMX5XX_EXPOSURE_TIME_SELECTOR_DUAL_TRG_EXP_ZONE_1 ? 0
                                                                                            : 1];
  }
  d.LinesPerFrame.value = frame_lines;
  // Stored as a negative time: the gmtwt lines multiplied by the line period.
  d.PreciseFOT.value = -(line_us * static_cast<float>(t.gmtwt));
  return GC_ERR_SUCCESS;
}

// ---- sensor mode ----

int32_t SAL_IMX53x_X4G3_FF_UpdateSensorMode(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX53x_X4G3_FF_UpdateSensorMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_UpdateSensorMode\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineModeCtx);
  SAL_CameraDefinition& d = ctx->definition;
  uint32_t readout_mode = 0;
  // Read before the standby bracket opens, so a failure here needs no clean-up. The value is the
  // base for the readout mode written later.
  int32_t r = Expect(SAL_Kit_ReadSensorRegister(ctx, kSensorReadoutMode, &readout_mode), kFn,
                     kLineModeRead);
  if (r != GC_ERR_SUCCESS) return r;

  // The window maxima and the codes of the factors (each 1 or 2).
  const uint32_t bin_h = d.BinningHorizontal.value;
  const uint32_t bin_v = d.BinningVertical.value;
  const uint32_t dec_h = d.DecimationHorizontal.value;
  const uint32_t dec_v = d.DecimationVertical.value;
  // Starts from the sensor's full size; each factor of 2 halves it. Nothing is stored until all
  // four factors have been accepted, so an invalid one leaves the definition and the registers
  // untouched.
  uint32_t width_max = d.SensorWidth.max;
  uint32_t height_max = d.SensorHeight.max;
  uint32_t mode_code = 0;
  uint32_t vertical_code = 0;
  if (bin_h == 2) {
    width_max /= 2;
    mode_code = 2;
  } else if (bin_h != 1) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX53x_X4G3_FF_UpdateSensorMode Error: Invalid horizontal binning\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The vertical code is always assigned here, either for halved rows or by dual-ADC mode, and
  // vertical decimation may replace it below.
  if (bin_v == 2) {
    height_max /= 2;
    mode_code = 2;
    vertical_code = 32;
  } else if (bin_v == 1) {
    vertical_code = NonCombined(ctx) ? 128 : 64;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX53x_X4G3_FF_UpdateSensorMode Error: Invalid vertical binning\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Decimation is handled after binning and overwrites its mode code, so it wins when both are in
  // use; the maxima are divided by both.
  if (dec_h == 2) {
    width_max /= 2;
    mode_code = 1;
  } else if (dec_h != 1) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX53x_X4G3_FF_UpdateSensorMode Error: Invalid horizontal decimation\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (dec_v == 2) {
    height_max /= 2;
    mode_code = 1;
    vertical_code = 32;
  } else if (dec_v != 1) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX53x_X4G3_FF_UpdateSensorMode Error: Invalid vertical decimation\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const bool full_horizontal = bin_h == 1 && dec_h == 1;
  uint32_t horizontal_code = 0;
  // Only the FPGA line length and WidthMax take the fixed width; the sensor's own line registers
  // are computed separately from its full width.
  if (!full_horizontal && SensorType(ctx) == kType46) {
    width_max = kType46HalfWidth;
    horizontal_code = 2;
  }
  // Stored before the ranges are refreshed below, and later read by the horizontal window code as
  // the width to round to whole words.
  d.WidthMax.value = width_max;
  d.HeightMax.value = height_max;

  r = Expect(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFn, kLineModeBracket);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t saved65 = 0;
  // The value handed back in saved65 is needed by the closing call, so from here on each path has
  // to reach one of the two closes below.
  r = Expect(SAL_IMX5xx_OpenStandbyBracket(ctx, &saved65), kFn, kLineModeBracket);
  if (r != GC_ERR_SUCCESS) return r;

  // A failed step inside the bracket takes the sensor out of standby and
  // gives register 65 its value; the step's code is the answer.
  r = [&]() -> int32_t {
    // The sensor's line width and readout mode.
    const uint32_t line_pixels = d.SensorWidth.max / (bin_h * dec_h);
    // The width is cut to 16 bits and spread over two registers. A width of 4096 binned by 2 is
    // written as 2048, here and in the second pair.
    r = Expect(SAL_Kit_WriteWide(ctx, kSensorWidthA, line_pixels & 0xFFFFu, 2), kFn,
               kLineModeSensor);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_Kit_WriteWide(ctx, kSensorWidthB, line_pixels & 0xFFFFu, 2), kFn,
               kLineModeSensor);
    if (r != GC_ERR_SUCCESS) return r;
    // Clearing bits 3-4 first is needed because the old mode code may hold a bit the new one
    // lacks: going from 2 to 1 by OR alone would give 3.
    r = WriteSensor(kFile, ctx, kSensorReadoutMode,
                    (readout_mode & ~kSensorReadoutModeBits) | (mode_code << 3), kFn,
                    kLineModeSensor);
    if (r != GC_ERR_SUCCESS) return r;

    r = sal_imx5xx::ApplyModeTiming(kFile, ctx, kFn, kLineModeTiming);
    if (r != GC_ERR_SUCCESS) return r;

    const bool mono = IsMono(ctx);
    const bool combined = Combined(ctx);
    // The combined mode decides first. Otherwise only a mono sensor with reduced horizontal
    // readout gets 8; colour stays at 4 whatever its readout.
    const uint32_t value_2e5 = combined ? 2 : (mono && !full_horizontal) ? 8 : 4;
    r = WriteSensor(kFile, ctx, kSensor2E5, value_2e5, kFn, kLineModeSensor);
    if (r != GC_ERR_SUCCESS) return r;
    // Colour sensors skip these two registers, which keep whatever they held.
    if (mono) {
      // Both registers receive the same value: 8 only for reduced horizontal readout outside the
      // combined mode.
      const uint32_t value_2e0 = combined ? 4 : !full_horizontal ? 8 : 4;
      r = WriteSensor(kFile, ctx, kSensor2E0, value_2e0, kFn, kLineModeSensor);
      if (r != GC_ERR_SUCCESS) return r;
      r = WriteSensor(kFile, ctx, kSensor2E1, value_2e0, kFn, kLineModeSensor);
      if (r != GC_ERR_SUCCESS) return r;
    }
    uint32_t value_43e = 0;
    // The combined mode matters only at full horizontal readout; with a reduced one the sensor
    // kind alone selects the value.
    if (full_horizontal) {
      value_43e = combined ? 51 : 91;
    } else {
      value_43e = mono ? 75 : 59;
    }
    r = WriteSensor(kFile, ctx, kSensor43E, value_43e, kFn, kLineModeSensor);
    if (r != GC_ERR_SUCCESS) return r;
    // The default of 33 remains in one case only: a colour sensor outside the combined mode with
    // horizontal decimation by 2. Colour with binning alone gets 49, like mono.
    uint32_t value_43c = 33;
    if (combined) {
      value_43c = 25;
    } else if (mono || dec_h != 2) {
      value_43c = 49;
    }
    r = WriteSensor(kFile, ctx, kSensor43C, value_43c, kFn, kLineModeSensor);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_IMX5xx_UpdateSensorRegs0x0721(ctx), kFn, kLineModeSensor);
    if (r != GC_ERR_SUCCESS) return r;

    // The FPGA's line format: fixed bits, the codes and the line length in
    // 16-pixel units.
    uint32_t line_format = 0;
    r = Expect(SAL_Common_ReadReg(ctx, kRegLineFormat, &line_format), kFn, kLineModeLineFormat);
    if (r != GC_ERR_SUCCESS) return r;
    // The length field is rounded up by dividing one less and adding one: 2656 pixels give 2655 /
    // 16 + 1 = 166. The horizontal code starts at bit 16 and the vertical one at bit 20; even the
    // largest, 128, lands on bit 27, clear of the fixed bits.
    line_format = (line_format & kLineFormatKeep) | kLineFormatFixed | (horizontal_code << 16) |
                  (vertical_code << 20) | ((width_max - 1) / kLineFormatUnitPixels + 1);
    r = WriteCamera(kFile, ctx, kRegLineFormat, line_format, kFn, kLineModeLineFormat);
    if (r != GC_ERR_SUCCESS) return r;

    // The window restarts at full size with one region.
    const bool halved_rows = bin_v == 2 || dec_v == 2;
    // Rows halved by either factor halve the region too: a sensor height of 3000 gives 1500. The
    // old region layout was made for the previous mode's height and isn't kept.
    ctx->regions[0].height = halved_rows ? d.SensorHeight.value / 2 : d.SensorHeight.value;
    ctx->regions[0].offset_y = 0;
    for (uint32_t k = 1; k < SAL_REGIONS_IN_USE; ++k) ctx->regions[k] = {d.Height.min, 0, 0};
    d.RegionSelector.value = 0;
    static constexpr SAL_KitFullWindowRule kFullWindow = {0, 0, 1, SAL_KIT_UPDATE_MAX_RANGES};
    r = SAL_Kit_ResetFullWindow(kFile, ctx, &kFullWindow, kFn, kLineModeWindow);
    if (r != GC_ERR_SUCCESS) return r;
    r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFn,
                        kLineModeWindow);
    if (r != GC_ERR_SUCCESS) return r;
    // Read after the window reset, so that it uses the new height. Non-combined frames count two
    // rows for each image row: 3000 becomes 6000. Masking to 15 bits before the shift keeps the
    // result within 16 bits.
    const uint32_t image_height =
        NonCombined(ctx) ? (d.Height.value & 0x7FFFu) << 1 : d.Height.value & 0xFFFFu;
    r = WriteCamera(kFile, ctx, kRegImageHeight, image_height, kFn, kLineModeWindow);
    if (r != GC_ERR_SUCCESS) return r;
    return Expect(SAL_IMX_SLVS_EC_UpdatePacketLength(ctx), kFn, kLineModeWindow);
  }();
  // The lambda turns each early return above into this single exit. The result of closing is
  // dropped so that it can't hide the code of the step that failed first.
  if (r != GC_ERR_SUCCESS) {
    (void)SAL_IMX5xx_CloseStandbyBracket(ctx, saved65);
    return r;
  }

  // On the successful path a failed close is reported, and the formats and the line period are
  // then not applied.
  r = Expect(SAL_IMX5xx_CloseStandbyBracket(ctx, saved65), kFn, kLineModeBracket);
  if (r != GC_ERR_SUCCESS) return r;

  // The pixel format the new mode produces, then the line period, whose
  // minimum depends on the mode.
  r = sal_imx5xx::UpdateModeColourFormat(kFile, ctx, kFn, kLineModeReapply);
  if (r != GC_ERR_SUCCESS) return r;
  r = sal_imx5xx::SetModeDualAdcFormat(kFile, ctx, kFn, kLineModeReapply);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorLinePeriod, ctx, d.SensorLinePeriod.value),
                kFn, kLineModeReapply);
}

// ---- SLVS-EC data format ----

int32_t SAL_IMX53x_X4G3_FF_UpdateSensorTransport(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX53x_X4G3_FF_UpdateSensorTransport";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_UpdateSensorTransport\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTransportCtx);
  // Only three depths have a format code. Another depth is refused before the receiver is touched,
  // so the current format stays.
  const uint32_t bits = ctx->definition.SensorBitDepth.value;
  uint32_t format = 0;
  switch (bits) {
    case 8:
      format = 0;
      break;
    case 10:
      format = 1;
      break;
    case 12:
      format = 2;
      break;
    default:
      KV_LOG(KV_DL_FATAL,
             "SAL_IMX53x_X4G3_FF_UpdateSensorTransport Error: invalid SensorBitDepth:%d\n",
             static_cast<int>(bits));
      return GC_ERR_INVALID_VALUE;
  }
  return Expect(SAL_IMX_SLVS_EC_SetFormat(ctx, format), kFn, kLineTransportFormat);
}

// ---- horizontal window ----

int32_t SAL_IMX53x_X4G3_FF_GetDepaddingSettings(SAL_Context* ctx, uint32_t* fpga_width_max,
                                                uint32_t* fpga_width, uint32_t* padding_en,
                                                uint32_t* depadding_en,
                                                uint32_t* depadding_pixel_shift) {
  static constexpr const char* kFn = "SAL_IMX53x_X4G3_FF_GetDepaddingSettings";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_GetDepaddingSettings\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDepaddingCtx);
  // The names travel with the pointers so that the error can tell which argument was null. All
  // five are checked before the first one is written.
  const struct {
    const char* name;
    const void* pointer;
  } outputs[] = {{"fpga_width_max", fpga_width_max},
                 {"fpga_width", fpga_width},
                 {"padding_en", padding_en},
                 {"depadding_en", depadding_en},
                 {"depadding_pixel_shift", depadding_pixel_shift}};
  for (const auto& o : outputs) {
    if (o.pointer == nullptr) return SAL_Kit_ArgumentZero(kFile, o.name, kFn, kLineDepaddingOut);
  }
  // Word size minus one serves as a mask for the remainder, which works because 32 is a power of
  // two.
  constexpr uint32_t kPartial = kFpgaWordPixels - 1;
  *padding_en = 0;
  *depadding_en = 0;
  *depadding_pixel_shift = 0;
  // The maximum is rounded up in place and only flags padding: 5328 leaves 16 over, so it becomes
  // 5344. A multiple of 32 passes unchanged.
  if ((*fpga_width_max & kPartial) != 0) {
    *padding_en = 1;
    *fpga_width_max = (*fpga_width_max + kPartial) & ~kPartial;
  }
  *depadding_pixel_shift = *fpga_width & kPartial;
  // Width 1000 is 31 words and 8 pixels: the shift is 8, the width becomes 1024 and depadding is
  // switched on. The shift has to be taken before the width is rounded, or it would come out as 0.
  if (*depadding_pixel_shift != 0) {
    *depadding_en = 1;
    *fpga_width = (*fpga_width + kPartial) & ~kPartial;
  }
  // The FPGA's own pattern fills the whole words.
  if (ctx->definition.TestPattern.value == kFpgaTestPattern) *depadding_en = 0;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX53x_X4G3_FF_SetWidth(SAL_Context* ctx, uint32_t width) {
  static constexpr const char* kFn = "SAL_IMX53x_X4G3_FF_SetWidth";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_SetWidth %d\n", static_cast<int>(width));
  // The handler is looked up while the arguments are evaluated, before the guard inside can refuse
  // a null context, hence the test here.
  int32_t r = WindowEntry(ctx, kFn, "SAL_IMX53x_X4G3_FF_SetWidth ERROR: acquisition is running\n",
                          ctx != nullptr ? ctx->handlers.IsWidth_Settable : nullptr, width);
  if (r != GC_ERR_SUCCESS) return r;
  FpgaWindow w{};
  // The new width is combined with the offset already in the definition, because the FPGA needs
  // the complete window even if only one part changes.
  r = FpgaWindowOf(ctx, width, ctx->definition.OffsetX.value, kFn, &w);
  if (r != GC_ERR_SUCCESS) return r;
  return ApplyFpgaWindow(ctx, 1, width, w, kFn);
}

int32_t SAL_IMX53x_X4G3_FF_SetOffsetX(SAL_Context* ctx, uint32_t offset_x) {
  static constexpr const char* kFn = "SAL_IMX53x_X4G3_FF_SetOffsetX";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_SetOffsetX %d\n", static_cast<int>(offset_x));
  int32_t r =
      WindowEntry(ctx, kFn, "SAL_IMX53x_X4G3_FF_SetOffsetX ERROR: acquisition is running\n",
                  ctx != nullptr ? ctx->handlers.IsOffsetX_Settable : nullptr, offset_x);
  if (r != GC_ERR_SUCCESS) return r;
  FpgaWindow w{};
  // Mirrors SetWidth: the current width and the new offset go through the same rounding and
  // doubling, so both setters arrive at the same window for the same pair of values.
  r = FpgaWindowOf(ctx, ctx->definition.Width.value, offset_x, kFn, &w);
  if (r != GC_ERR_SUCCESS) return r;
  // The 0 marks the value as an offset and not a width.
  return ApplyFpgaWindow(ctx, 0, offset_x, w, kFn);
}
