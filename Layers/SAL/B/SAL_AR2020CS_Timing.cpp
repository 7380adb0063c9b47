// The AR2020CS camera's clock tree, D-PHY timing, line length and period,
// frame blanking, bridge FIFO delay, exposure and the line period that a
// throughput limit allows.
#include "Layers/SAL/B/SAL_AR2020CS_Timing.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Layers/SAL/B/SAL_AR2020CS.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "platform/kv_log.h"

namespace {

const SAL_SensorFile& kFile = SAL_AR2020CS_FILE;
// The failure forms of this file quote no source line.
constexpr int kLine = 0;

// The shutter value that selects the counter-based exposure; other values take the row-based path
// in SAL_AR2020CS_UpdateExposureTimeRanges and SAL_AR2020CS_SetExposureTime.
constexpr uint32_t kShutterGrr = 2;
constexpr uint32_t kDualAdcFixedLine = 1;  // DualADCMode with the fixed line length
constexpr uint32_t kLanesCode = 3;         // 0x0114: four lanes
// Passed by address with a length of 1, so it has to stay a one-byte object.
constexpr uint8_t kBridgeClocking = 3;     // the byte written to address 132
constexpr float kFrameBlankingUs = 350.0f;
constexpr uint32_t kFrameBlankingMin = 14;
constexpr double kGrrRowHoldUs = 380.0;  // rows of the GRR integration register
// 24 bits, the width that WriteGrrPair can store: 8 bits in the high part and 16 in the low part.
constexpr uint32_t kGrrCountMax = 0xFFFFFF;
constexpr uint32_t kFrameLengthMax = 0xFFFF;
// The byte count of a frame and LinesPerFrame take these lines in unconditionally, while the
// sensor's frame time counts them when SAL_AR2020CS_MetadataSize is not 0.
constexpr uint32_t kMetadataLines = 2;   // lines of embedded data in a frame
// One below the largest 16-bit count, so an exposure at the rolling maximum still fits the 0xFFFF
// mask in SAL_AR2020CS_SetExposureTime.
constexpr uint32_t kRollingRowsMax = 65534;

// ---- arithmetic: no division by 0, no undefined conversion ----

// a / b; a division by 0 gives 0.
double Quotient(double a, double b) { return b != 0.0 ? a / b : 0.0; }
// The single-precision twin of Quotient. Swapping one for the other can move a result across an
// integer boundary, and with it the truncated register value.
float QuotientF(float a, float b) { return b != 0.0f ? a / b : 0.0f; }
[[nodiscard]] uint32_t QuotientU(uint32_t a, uint32_t b) { return b != 0 ? a / b : 0; }

// A value truncated to 32 bits: NaN and negative values give 0, values past
// the range 0xFFFFFFFF.
[[nodiscard]] uint32_t ToU32(double value) {
  // Written as a negated comparison because NaN compares false with everything, so this one test
  // catches NaN, 0 and negative values.
  if (!(value > 0.0)) return 0;
  // Converting a floating value outside the target's range is undefined in C++, so the limit is
  // tested before the cast.
  if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// A value for a "%d" message, saturated to the int range.
[[nodiscard]] int ToInt(float value) {
  if (std::isnan(value)) return 0;
  // As a float, 2147483647 rounds up to 2147483648, so >= catches exactly the values that no
  // longer fit an int.
  if (value >= 2147483647.0f) return std::numeric_limits<int>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

// ---- guards and access ----

[[nodiscard]] int32_t Guard(SAL_Context* ctx, const char* function, const char* output_name = nullptr,
              const void* output = nullptr) {
  // The callers all go on to sensor registers, which is why needs_registers is set here once and
  // not by them.
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function,
                        .line_ctx = kLine,
                        .output_name = output_name,
                        .output = output,
                        .line_output = kLine,
                        .needs_registers = true});
}

// The function argument is the outer function's kFn, handed down so that a failure in a shared
// helper is still reported under the handler that ran it.
[[nodiscard]] int32_t Write(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function) {
  return SAL_AR2020CS_WriteRegister(ctx, address, value, function);
}
[[nodiscard]] int32_t Read(SAL_Context* ctx, uint32_t address, uint32_t* value, const char* function) {
  return SAL_AR2020CS_ReadRegister(ctx, address, value, function);
}
[[nodiscard]] int32_t Write8(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function) {
  return SAL_AR2020CS_WriteRegister8(ctx, address, value, function);
}
[[nodiscard]] int32_t Read8(SAL_Context* ctx, uint32_t address, uint32_t* value, const char* function) {
  return SAL_AR2020CS_ReadRegister8(ctx, address, value, function);
}

// The description of a pixel format; an unknown format fails as an invalid
// value.
[[nodiscard]] int32_t FormatInfo(uint32_t format, pixel_format_info_t* info, const char* function) {
  if (ImageBuffer::GetPixelInfoFromFormat(format, info) != 0) {
    return SAL_AR2020CS_Expect(GC_ERR_INVALID_VALUE, function);
  }
  return GC_ERR_SUCCESS;
}

// The entry guard, then the description of the PixelFormat value.
[[nodiscard]] int32_t GuardWithFormat(SAL_Context* ctx, pixel_format_info_t* info, const char* function) {
  // The guard must pass before ctx->definition is touched in the last line.
  const int32_t r = Guard(ctx, function);
  if (r != GC_ERR_SUCCESS) return r;
  return FormatInfo(ctx->definition.PixelFormat.value, info, function);
}

// A snapshot calculated from the registers. It goes stale as soon as a divider or multiplier is
// written, so each step reads its own instead of taking one from its caller.
struct Clocks {
  uint32_t vt = 0;      // vt_pixel_clock, kHz
  // In kHz like vt, since both come from the kHz input clock;
  // SAL_AR2020CS_CalculateAndSetCX3fifoDelay multiplies it by 1000 to pass Hz.
  uint32_t op_sys = 0;  // op_sys_clock
  uint32_t op_pix = 0;  // op_pixel_clock
};

[[nodiscard]] int32_t ReadClocks(SAL_Context* ctx, Clocks* c, const char* function) {
  return SAL_AR2020CS_Expect(
      SAL_AR2020CS_Calculate_VT_OP_PIXEL_CLOCK(ctx, &c->vt, &c->op_sys, &c->op_pix), function);
}

// The entry guard, then the clocks.
[[nodiscard]] int32_t GuardWithClocks(SAL_Context* ctx, Clocks* c, const char* function) {
  const int32_t r = Guard(ctx, function);
  if (r != GC_ERR_SUCCESS) return r;
  return ReadClocks(ctx, c, function);
}

// The lane count: register 0x0114's byte plus one.
[[nodiscard]] int32_t ReadLanes(SAL_Context* ctx, uint32_t* lanes, const char* function) {
  uint32_t code = 0;
  const int32_t r = Read8(ctx, SAL_AR2020CS_SREG_LANE_MODE, &code, function);
  // The register holds the count less one, so 3 means four lanes, and a successful read never
  // gives 0 lanes. On a failed read the output is left alone.
  if (r == GC_ERR_SUCCESS) *lanes = code + 1;
  return r;
}

[[nodiscard]] bool DualAdcFixedLine(const SAL_Context* ctx) {
  return ctx->definition.DualADCMode.value == kDualAdcFixedLine;
}

// Line period in µs of a line length: length x 1000 / (8 x vt).
float PeriodOfLength(uint32_t line_length, uint32_t vt) {
  // vt is in kHz and the line length advances 8 units per clock. A length of 1600 at 100000 kHz is
  // 1600000 / 800000 = 2 µs. The exposure code uses the same relation as length x 125 / vt.
  return static_cast<float>(
      Quotient(static_cast<double>(line_length) * 1000.0, 8.0 * static_cast<double>(vt)));
}

// The time in µs that one line of Width pixels of data_bits takes over the
// lanes: data_bits x Width / ((lanes x op_sys) div 500).
float MipiRowTime(uint32_t data_bits, uint32_t width, uint32_t lanes, uint32_t op_sys) {
  // Dividing by 500 is x 2 / 1000: two bits per clock on a lane, in bits per µs. Four lanes at
  // 500000 kHz carry 4000 bits per µs, so 4000 pixels of 10 bits take 10 µs.
  const uint32_t per_us = QuotientU(lanes * op_sys, 500);
  return QuotientF(static_cast<float>(data_bits * width), static_cast<float>(per_us));
}

// floor(op_pix x t / 1000000) in integers.
[[nodiscard]] uint32_t ClockCycles(uint32_t op_pix, uint32_t t) {
  // kHz times ns over 1000000 is a cycle count, rounded down: at 200000 kHz, 125 ns is 25 cycles
  // and 63 ns is 12 (from 12.6). The 64-bit product cannot wrap for 32-bit inputs.
  return static_cast<uint32_t>(static_cast<uint64_t>(op_pix) * t / 1000000u);
}

// ---- fixed tables ----

struct RegisterValue {
  uint32_t address;
  // In kDividers this is the raw register value, but in kDphyTimes it is a time in ns that must
  // pass through ClockCycles first, so that table must not be given to WriteAll.
  uint32_t value;
};

// The dividers common to every bit depth, in the order they are written.
constexpr RegisterValue kDividers[] = {
    {SAL_AR2020CS_SREG_VT_PIX_CLK_DIV, 6}, {SAL_AR2020CS_SREG_VT_SYS_CLK_DIV, 1},
    {SAL_AR2020CS_SREG_PRE_PLL_CLK_DIV, 2}, {SAL_AR2020CS_SREG_OP_SYS_CLK_DIV, 2},
    {SAL_AR2020CS_SREG_PRE_PLL_CLK_DIV2, 6},
};

// PLL multiplier, output pixel divider and second multiplier by data bits.
struct DepthClocks {
  uint32_t data_bits;
  uint32_t pll_multiplier;
  // Half of data_bits in each row, which makes one output pixel clock the time of one pixel on one
  // lane, at two bits per op_sys cycle.
  uint32_t op_pix_clk_div;
  uint32_t pll_multiplier2;
};
// The multipliers are the same in all rows and the pixel divider alone differs, so a change of bit
// depth moves op_pixel_clock and leaves the other two clocks as they are.
constexpr DepthClocks kDepthClocks[] = {{8, 97, 4, 186}, {10, 97, 5, 186}, {12, 97, 6, 186}};

// D-PHY timing registers (8-bit) and their times in ns, in write order.
constexpr RegisterValue kDphyTimes[] = {
    {0x0800, 125}, {0x0801, 63},  {0x0802, 100}, {0x0803, 88},  {0x0804, 100}, {0x0805, 63},
    {0x0806, 300}, {0x0807, 63},  {0x082A, 125}, {0x082B, 100}, {0x082C, 113},
};

// Readout timing pair (times in ns) without and with subsampling.
constexpr uint32_t kReadoutFull[2] = {1038, 650};
// Used as soon as one direction is subsampled by 2 or 4, even when the other stays at 1.
constexpr uint32_t kReadoutSubsampled[2] = {1013, 625};

// GRR counter clock by 0x3294 bits 4 and 5, over vt_pixel_clock.
constexpr float kGrrCounterClock[4] = {256000.0f, 1024000.0f, 64000.0f, 16000.0f};

// N is deduced from the array, so the fixed tables and the local rows in
// SAL_AR2020CS_CalculateAndSetSensorClocking both fit. A failing row ends the loop, and the rows
// before it stay written.
template <size_t N>
[[nodiscard]] int32_t WriteAll(SAL_Context* ctx, const RegisterValue (&rows)[N], const char* function) {
  for (const RegisterValue& row : rows) {
    const int32_t r = Write(ctx, row.address, row.value, function);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// One GRR counter pair: the 8-bit high part, then the 16-bit low part.
[[nodiscard]] int32_t WriteGrrPair(SAL_Context* ctx, uint32_t high_address, uint32_t low_address,
                     uint32_t value, const char* function) {
  // 0x012345 goes out as 0x01 and then 0x2345. Bits above 24 are dropped, so a wrapped 0xFFFFFFFF
  // is stored as 0xFF and 0xFFFF.
  int32_t r = Write8(ctx, high_address, (value >> 16) & 0xFF, function);
  if (r != GC_ERR_SUCCESS) return r;
  return Write(ctx, low_address, value & 0xFFFF, function);
}

}  // namespace

// ---- pure parts ----

uint32_t SAL_AR2020CS_LineLengthForLineTime(uint32_t vt_pixel_clock, float line_time_us,
                                            bool dual_adc_mode1) {
  static constexpr char kFn[] = "SAL_AR2020CS_CalculateLineLenght";
  // The inverse of PeriodOfLength. Adding 1 before truncating rounds up, so that the line is not
  // shorter than the time asked for: 2.5 µs at 100000 kHz is 2000 + 1 = 2001.
  uint32_t length = ToU32(static_cast<double>(8.0f * static_cast<float>(vt_pixel_clock) *
                                              line_time_us / 1000.0f + 1.0f));
  if (length > SAL_AR2020CS_LINE_LENGTH_MAX) {
    KV_LOG(KV_DL_TRACE, "%s line_lenght_pck clipped to max\n", kFn);
    length = SAL_AR2020CS_LINE_LENGTH_MAX;
  } else if (length < SAL_AR2020CS_LINE_LENGTH_MIN) {
    KV_LOG(KV_DL_TRACE, "%s line_lenght_pck clipped to min\n", kFn);
    length = SAL_AR2020CS_LINE_LENGTH_MIN;
  }
  // Tested last so that the fixed length replaces whatever the limits above produced; a clip
  // message may therefore precede this one.
  if (dual_adc_mode1) {
    KV_LOG(KV_DL_TRACE, "%s line_lenght_pck is constant eDR mode\n", kFn);
    length = SAL_AR2020CS_LINE_LENGTH_DUAL_ADC;
  }
  return length;
}

// Turns a fixed blanking time into lines, rounded up. Lines of 10 µs need 35 + 1 = 36; lines of 30
// µs would need 12 and are raised to 14. A line time of 0 also ends at 14, because the quotient is
// then 0.
uint32_t SAL_AR2020CS_FrameBlankingForLineTime(float line_time_us) {
  const uint32_t lines =
      ToU32(static_cast<double>(QuotientF(kFrameBlankingUs, line_time_us) + 1.0f));
  return std::max(lines, kFrameBlankingMin);
}

// ---- steps ----

GC_ERROR SAL_AR2020CS_Calculate_VT_OP_PIXEL_CLOCK(SAL_Context* ctx, uint32_t* vt_pixel_clock,
                                                  uint32_t* op_sys_clock,
                                                  uint32_t* op_pixel_clock) {
  static constexpr char kFn[] = "SAL_AR2020CS_Calculate_VT_OP_PIXEL_CLOCK";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  if (vt_pixel_clock == nullptr) return SAL_Kit_ArgumentZero(kFile, "vt_pixel_clock", kFn, kLine);
  if (op_sys_clock == nullptr) return SAL_Kit_ArgumentZero(kFile, "op_sys_clock", kFn, kLine);
  if (op_pixel_clock == nullptr) return SAL_Kit_ArgumentZero(kFile, "op_pixel_clock", kFn, kLine);
  // Tested after the pointers, so a null output is reported even when there is no register access.
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  static constexpr uint32_t kRegisters[] = {0x0300, 0x0302, 0x0304, 0x0306,
                                            0x0308, 0x030A, 0x030C, 0x030E};
  uint32_t v[std::size(kRegisters)] = {};
  // The values land in v in the order of kRegisters, which the names below rely on. The outputs
  // are written after all eight reads have succeeded, so a failure leaves them untouched.
  for (size_t i = 0; i < std::size(kRegisters); ++i) {
    const int32_t r = Read(ctx, kRegisters[i], &v[i], kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // With r306 = 100, r300 = 6 and r304 = 2 the pixel clock is 100 / 12 of the input clock. A
  // divider that reads 0 gives a clock of 0 through QuotientF, and the later steps carry that 0 on
  // without dividing by it.
  const uint32_t r300 = v[0], r302 = v[1], r304 = v[2], r306 = v[3];
  const uint32_t r308 = v[4], r30a = v[5], r30c = v[6], r30e = v[7];
  // Products in 32 bits, divided in single precision.
  const float vt_top = static_cast<float>(r306 * SAL_AR2020CS_INPUT_CLOCK_KHZ);
  const float op_top = static_cast<float>(r30e * SAL_AR2020CS_INPUT_CLOCK_KHZ);
  *vt_pixel_clock = ToU32(QuotientF(vt_top, static_cast<float>(r300 * r304)));
  *op_sys_clock = ToU32(QuotientF(op_top, static_cast<float>(r302 * r30a * r30c)));
  *op_pixel_clock = ToU32(QuotientF(op_top, static_cast<float>(r302 * r30a * r30c * r308)));
  return GC_ERR_SUCCESS;
}

// Writes the clock tree for the current pixel format, then recalculates what depends on it. The
// helpers read the new clocks back from the sensor, so the divider and multiplier writes have to
// be complete before the first of them runs. A failure stops the sequence and leaves the earlier
// writes in place.
int32_t SAL_AR2020CS_CalculateAndSetSensorClocking(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_CalculateAndSetSensorClocking";
  pixel_format_info_t info{};
  int32_t r = GuardWithFormat(ctx, &info, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t d = info.data_bits;
  // The bit depth goes into both bytes of the register: 10 gives 10 + 2560 = 0x0A0A.
  r = Write(ctx, SAL_AR2020CS_SREG_DATA_FORMAT, d + d * 256, kFn);
  if (r == GC_ERR_SUCCESS) r = Write8(ctx, SAL_AR2020CS_SREG_LANE_MODE, kLanesCode, kFn);
  if (r == GC_ERR_SUCCESS) r = WriteAll(ctx, kDividers, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  for (const DepthClocks& depth : kDepthClocks) {
    // A depth other than 8, 10 or 12 matches no row, and the two multipliers and the pixel divider
    // then keep what they held.
    if (depth.data_bits != d) continue;
    const RegisterValue rows[] = {{SAL_AR2020CS_SREG_PLL_MULTIPLIER, depth.pll_multiplier},
                                  {SAL_AR2020CS_SREG_OP_PIX_CLK_DIV, depth.op_pix_clk_div},
                                  {SAL_AR2020CS_SREG_PLL_MULTIPLIER2, depth.pll_multiplier2}};
    r = WriteAll(ctx, rows, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = SAL_AR2020CS_WriteController(ctx, SAL_AR2020CS_CTRL_CLOCKING, &kBridgeClocking, 1, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The order matters: the line length has to be in its register before the FIFO step reads it
  // back, and the exposure comes last because its row count and its limits depend on that length.
  r = SAL_AR2020CS_Expect(SAL_AR2020CS_CalculateAndSetSensorTiming(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = SAL_AR2020CS_Expect(SAL_AR2020CS_CalculateAndSetLineLenght(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = SAL_AR2020CS_Expect(SAL_AR2020CS_CalculateAndSetCX3fifoDelay(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Passing the stored value lets SAL_AR2020CS_SetExposureTime recognise a re-application and
  // start from the exposure first asked for.
  return SAL_AR2020CS_Expect(
      SAL_AR2020CS_SetExposureTime(ctx, ctx->definition.ExposureTime.value), kFn);
}

// Converts the fixed ns tables to cycles of the current output pixel clock, then sets the limits
// of SensorLinePeriod. It must run again after a change of clocks, subsampling, width, pixel
// format or DualADCMode, since all of these enter the results.
int32_t SAL_AR2020CS_CalculateAndSetSensorTiming(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_CalculateAndSetSensorTiming";
  Clocks c;
  int32_t r = GuardWithClocks(ctx, &c, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  for (const RegisterValue& row : kDphyTimes) {
    r = Write8(ctx, row.address, ClockCycles(c.op_pix, row.value), kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  const int32_t h = AR2020CS_GetSubsamplingHorizontal(ctx);
  const int32_t v = AR2020CS_GetSubsamplingVertical(ctx);
  // Stays null when neither factor is 2 or 4 and they are not both 1; the readout timing pair is
  // then left as it was.
  const uint32_t* readout = nullptr;
  if (h == 1 && v == 1) {
    readout = kReadoutFull;
  } else if (h == 4 || v == 4 || h == 2 || v == 2) {
    readout = kReadoutSubsampled;
  }
  if (readout != nullptr) {
    r = Write(ctx, SAL_AR2020CS_SREG_READOUT_TIMING_A, ClockCycles(c.op_pix, readout[0]), kFn);
    if (r == GC_ERR_SUCCESS) {
      r = Write(ctx, SAL_AR2020CS_SREG_READOUT_TIMING_B, ClockCycles(c.op_pix, readout[1]), kFn);
    }
    if (r != GC_ERR_SUCCESS) return r;
  }
  SAL_FeatureRangeF32& period = ctx->definition.SensorLinePeriod;
  // With the fixed line length both limits are computed from that one length, so before the MIPI
  // check below the minimum equals the maximum.
  const bool fixed = DualAdcFixedLine(ctx);
  period.min = PeriodOfLength(fixed ? SAL_AR2020CS_LINE_LENGTH_DUAL_ADC : SAL_AR2020CS_LINE_LENGTH_MIN,
                              c.vt);
  uint32_t lanes = 0;
  r = ReadLanes(ctx, &lanes, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  pixel_format_info_t info{};
  r = FormatInfo(ctx->definition.PixelFormat.value, &info, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const float mipi = MipiRowTime(info.data_bits, ctx->definition.Width.value, lanes, c.op_sys);
  // The lanes must be able to carry a line before the next one arrives. If the shortest line takes
  // 2 µs but its data needs 10 µs on the lanes, the minimum becomes 10 µs.
  if (mipi > period.min) period.min = mipi;
  period.max = PeriodOfLength(fixed ? SAL_AR2020CS_LINE_LENGTH_DUAL_ADC : SAL_AR2020CS_LINE_LENGTH_MAX,
                              c.vt);
  return GC_ERR_SUCCESS;
}

// Works out the shortest line that the lanes can carry at the current width, without writing a
// register. The bandwidth and blanking calculations can therefore call it without disturbing the
// line length in force.
int32_t SAL_AR2020CS_CalculateLineLenght(SAL_Context* ctx, uint32_t* line_length,
                                         float* line_time_us) {
  static constexpr char kFn[] = "SAL_AR2020CS_CalculateLineLenght";
  int32_t r = Guard(ctx, kFn, "line_lenght_pck", line_length);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t lanes = 0;
  r = ReadLanes(ctx, &lanes, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  Clocks c;
  r = ReadClocks(ctx, &c, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const float op_pix = static_cast<float>(c.op_pix);
  // Ten output pixel clocks plus 427 ns, turned into µs. At 200000 kHz a clock is 5 ns, so the
  // overhead is 50 + 427 = 477 ns, or 0.477 µs.
  const float overhead = (QuotientF(1000000.0f, op_pix) * 10.0f + 427.0f) / 1000.0f;
  // Each lane carries one pixel per output pixel clock: 4000 pixels on four lanes at 200000 kHz
  // take 5 µs, 5.477 µs with the overhead.
  const float t =
      QuotientF(static_cast<float>(ctx->definition.Width.value) * 1000.0f,
                op_pix * static_cast<float>(lanes)) +
      overhead;
  *line_length = SAL_AR2020CS_LineLengthForLineTime(c.vt, t, DualAdcFixedLine(ctx));
  // The time is optional and is the one before clipping, so it can differ from the period of the
  // returned length when a limit or the fixed dual-ADC length applied.
  if (line_time_us != nullptr) *line_time_us = t;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_CalculateAndSetLineLenght(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_CalculateAndSetLineLenght";
  Clocks c;
  int32_t r = GuardWithClocks(ctx, &c, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t length = 0;
  r = SAL_AR2020CS_Expect(SAL_AR2020CS_CalculateLineLenght(ctx, &length, nullptr), kFn);
  if (r == GC_ERR_SUCCESS) r = Write(ctx, SAL_AR2020CS_SREG_LINE_LENGTH, length, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Stores the period of the length actually written, not the time that led to it. At 100000 kHz a
  // wanted 5.477 µs becomes length 4382 if no limit applies, and the stored period is 5.4775 µs.
  ctx->definition.SensorLinePeriod.value = PeriodOfLength(length, c.vt);
  // Has to follow the write, since the rolling limits are computed from the length register.
  return SAL_AR2020CS_Expect(SAL_AR2020CS_UpdateExposureTimeRanges(ctx), kFn);
}

int32_t SAL_AR2020CS_CalculateFrameBlankingLines(SAL_Context* ctx,
                                                 uint32_t* frame_blanking_lines) {
  static constexpr char kFn[] = "SAL_AR2020CS_CalculateFrameBlankingLines";
  int32_t r = Guard(ctx, kFn, "frame_blanking_lines", frame_blanking_lines);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t length = 0;
  float t = 0.0f;
  // The blanking is based on the unclipped line time t; the length is required by the call but not
  // used.
  r = SAL_AR2020CS_Expect(SAL_AR2020CS_CalculateLineLenght(ctx, &length, &t), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *frame_blanking_lines = SAL_AR2020CS_FrameBlankingForLineTime(t);
  return GC_ERR_SUCCESS;
}

// Gives the bridge the two row times it has to reconcile, the one on the lanes and the one of the
// sensor, together with the lane clock and two D-PHY times. All are derived from registers read
// back here, so it has to run after those have been written.
int32_t SAL_AR2020CS_CalculateAndSetCX3fifoDelay(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_CalculateAndSetCX3fifoDelay";
  pixel_format_info_t info{};
  int32_t r = GuardWithFormat(ctx, &info, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t lanes = 0;
  uint32_t length = 0;
  Clocks c;
  uint32_t prepare = 0;
  uint32_t zero = 0;
  r = ReadLanes(ctx, &lanes, kFn);
  // Read from the sensor rather than recalculated, so that a length set through
  // SAL_AR2020CS_SetSensorLinePeriod is honoured too.
  if (r == GC_ERR_SUCCESS) r = Read(ctx, SAL_AR2020CS_SREG_LINE_LENGTH, &length, kFn);
  if (r == GC_ERR_SUCCESS) r = ReadClocks(ctx, &c, kFn);
  if (r == GC_ERR_SUCCESS) r = Read8(ctx, SAL_AR2020CS_SREG_DPHY_PREPARE, &prepare, kFn);
  if (r == GC_ERR_SUCCESS) r = Read8(ctx, SAL_AR2020CS_SREG_DPHY_ZERO, &zero, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  length &= 0xFFFF;
  const float mipi = MipiRowTime(info.data_bits, ctx->definition.Width.value, lanes, c.op_sys);
  const float sensor = PeriodOfLength(length, c.vt);
  const float op_pix = static_cast<float>(c.op_pix);
  // The reverse of ClockCycles, from cycles back to ns: 25 cycles at 200000 kHz are 125 ns. The
  // rounding down made when the register was written stays in the result.
  const float t_prepare = QuotientF(static_cast<float>(prepare) * 1000000.0f, op_pix);
  const float t_zero = QuotientF(static_cast<float>(zero) * 1000000.0f, op_pix);
  return SAL_AR2020CS_Expect(SAL_MIPI_CX3_Configuration(ctx, c.op_sys * 1000u, lanes, mipi,
                                                        sensor, t_prepare, t_zero),
                             kFn);
}

// Gives the length of one GRR counter tick in µs. The clock is a parameter, so callers that have
// already read the clocks do not read them a second time.
int32_t SAL_AR2020CS_GettGrrClk(SAL_Context* ctx, uint32_t vt_pixel_clock, float* tGrrClk) {
  static constexpr char kFn[] = "SAL_AR2020CS_GettGrrClk";
  int32_t r = Guard(ctx, kFn, "tGrrClk", tGrrClk);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  // Bits 4 and 5 choose the table entry. A word of 0x0010 selects 1024000, which at 100000 kHz is
  // a tick of 10.24 µs; 0x0000 selects 256000 and gives 2.56 µs.
  r = Read(ctx, SAL_AR2020CS_SREG_GRR_CLOCK, &word, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *tGrrClk = QuotientF(kGrrCounterClock[(word >> 4) & 3], static_cast<float>(vt_pixel_clock));
  return GC_ERR_SUCCESS;
}

// Refreshes the exposure limits but not the exposure itself, so callers follow it with
// SAL_AR2020CS_SetExposureTime to bring the value within them. Under GRR it also writes the delay
// register.
int32_t SAL_AR2020CS_UpdateExposureTimeRanges(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_UpdateExposureTimeRanges";
  Clocks c;
  int32_t r = GuardWithClocks(ctx, &c, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_FeatureRangeF32& exposure = ctx->definition.ExposureTime;
  const float vt = static_cast<float>(c.vt);
  if (ctx->definition.SensorShutterMode.value != kShutterGrr) {
    uint32_t length = 0;
    r = Read(ctx, SAL_AR2020CS_SREG_LINE_LENGTH, &length, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    // Divided by vt this is the row time in µs. With rows of 2 µs the limits become 2 µs and 65534
    // x 2 = 131068 µs.
    const float row = static_cast<float>(length) * 125.0f;
    exposure.min = QuotientF(row, vt);
    exposure.max = QuotientF(row * static_cast<float>(kRollingRowsMax), vt);
    return GC_ERR_SUCCESS;
  }
  float t_grr = 0.0f;
  uint32_t widths = 0;
  r = SAL_AR2020CS_Expect(SAL_AR2020CS_GettGrrClk(ctx, c.vt, &t_grr), kFn);
  if (r == GC_ERR_SUCCESS) r = Read(ctx, SAL_AR2020CS_SREG_GRR_RESET_WIDTHS, &widths, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const float low = static_cast<float>(widths & 0xFF);
  const float high = static_cast<float>((widths >> 8) & 0xFF);
  // With a low byte of 10, vt 100000 and a tick of 2.56 µs: (12.8 + 100) x 2 = 225.6, over 2.56 is
  // 88.125, less 1 is 87.125, written as 87.
  const float delay = QuotientF((QuotientF(low * 128000.0f, vt) + 100.0f) * 2.0f, t_grr) - 1.0f;
  // When the tick is 0 the delay comes out as -1, which ToU32 turns into 0 instead of a wrapped
  // value.
  r = Write(ctx, SAL_AR2020CS_SREG_GRR_DELAY, ToU32(delay) & 0xFFFF, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The integer division truncates first: 16777215 / 100000 is 167, so a tick of 2.56 µs gives
  // 167000 ticks, or 427520 µs.
  exposure.max = static_cast<float>(QuotientU(kGrrCountMax, c.vt)) * 1000.0f * t_grr;
  // At least three ticks, so an exposure within the limits never reaches a count of 0, where the
  // end counter would wrap. A high byte of 10 at 100000 kHz with ticks of 2.56 µs gives 15.8 x
  // 2.56 = 40.448 µs.
  exposure.min = (QuotientF(high * 128000.0f, vt) + 3.0f) * t_grr;
  return GC_ERR_SUCCESS;
}

namespace {

// The GRR steps that run under the sensor's register hold: the hold rows,
// the counter pairs in the order that never leaves an end before the start,
// then the stored exposure.
[[nodiscard]] int32_t WriteGrrExposure(SAL_Context* ctx, uint32_t vt, float t, float t_grr,
                         const char* function) {
  SAL_FeatureRangeF32& exposure = ctx->definition.ExposureTime;
  uint32_t length = 0;
  int32_t r = Read(ctx, SAL_AR2020CS_SREG_LINE_LENGTH, &length, function);
  if (r != GC_ERR_SUCCESS) return r;
  // The number of whole rows in 380 µs: at 100000 kHz and a length of 1600 a row is 2 µs, which
  // gives 190. A length of 0 gives 0 rows.
  const uint32_t hold_rows = ToU32(Quotient(static_cast<double>(vt) * kGrrRowHoldUs,
                                             static_cast<double>(length) * 125.0)) &
                             0xFFFF;
  r = Write(ctx, SAL_AR2020CS_SREG_COARSE_INTEGRATION, hold_rows, function);
  if (r != GC_ERR_SUCCESS) return r;
  // Whole ticks, rounded down: 1000 µs in ticks of 2.56 µs is 390, with an end of 389. The cap
  // keeps the count within the 24 bits of the register pair.
  const uint32_t count = std::min(ToU32(QuotientF(t, t_grr)), kGrrCountMax);
  const uint32_t end = count - 1;  // wraps for a count of 0, as the counter does
  // The pair that shortens the exposure goes first, so the counters never
  // hold an end before the start.
  if (t < exposure.value) {
    r = WriteGrrPair(ctx, SAL_AR2020CS_SREG_GRR_END_HIGH, SAL_AR2020CS_SREG_GRR_END_LOW, end,
                     function);
    if (r == GC_ERR_SUCCESS) {
      r = WriteGrrPair(ctx, SAL_AR2020CS_SREG_GRR_COUNT_HIGH, SAL_AR2020CS_SREG_GRR_COUNT_LOW,
                       count, function);
    }
  } else {
    r = WriteGrrPair(ctx, SAL_AR2020CS_SREG_GRR_COUNT_HIGH, SAL_AR2020CS_SREG_GRR_COUNT_LOW, count,
                     function);
    if (r == GC_ERR_SUCCESS) {
      r = WriteGrrPair(ctx, SAL_AR2020CS_SREG_GRR_END_HIGH, SAL_AR2020CS_SREG_GRR_END_LOW, end,
                       function);
    }
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Reached after both pairs were written. Unlike the rolling path, this stores the time itself
  // and not the time of the truncated count.
  exposure.value = t;
  KV_LOG(KV_DL_FATAL, "%s GRR EXP %f us, REG %X , tGrrClk %f\n", function,
         static_cast<double>(t), end, static_cast<double>(t_grr));
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---- handlers ----

int32_t SAL_AR2020CS_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetExposureTime";
  // Checked here because sensor_init_disabled is read before Guard runs.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  SAL_FeatureRangeF32& exposure = ctx->definition.ExposureTime;
  // Without a started sensor the value is stored as given; no limit is applied and no register is
  // touched.
  if (ctx->sensor_init_disabled != 0) {
    exposure.value = exposure_us;
    return GC_ERR_SUCCESS;
  }
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The exposure in force given again (a change of the line length or of
  // the shutter applies it anew) is rounded from the exposure asked for, so
  // that going to and fro between line lengths does not move it.
  const bool again = exposure_us == exposure.value && ctx->exposure_request_us > 0.0f &&
                     exposure.value == ctx->exposure_request_gave_us;
  // If 100 µs was asked for and 101 µs resulted, a call with 101 computes from 100 again.
  const float asked = again ? ctx->exposure_request_us : exposure_us;
  // t takes the limits below while asked keeps the original. A request cut to the maximum is
  // therefore tried in full again when a longer line raises that maximum.
  float t = asked;
  if (t < exposure.min) {
    t = exposure.min;
    exposure.value = t;
  }
  if (t > exposure.max) {
    KV_LOG(KV_DL_WARNING, "%s Warning: ExposureTime %d us was limited by max %d us\n", kFn,
           ToInt(exposure_us), ToInt(exposure.max));
    t = exposure.max;
    exposure.value = t;
  }
  Clocks c;
  r = ReadClocks(ctx, &c, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const float vt = static_cast<float>(c.vt);
  if (ctx->definition.SensorShutterMode.value != kShutterGrr) {
    uint32_t length = 0;
    r = Read(ctx, SAL_AR2020CS_SREG_LINE_LENGTH, &length, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    const float row = static_cast<float>(length) * 125.0f;
    // Whole rows, rounded down; the limits above keep the count within 16 bits. 100 µs with rows
    // of 2 µs gives 50.
    const uint32_t coarse = ToU32(QuotientF(vt * t, row)) & 0xFFFF;
    r = Write(ctx, SAL_AR2020CS_SREG_COARSE_INTEGRATION, coarse, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    // The value reported is half a row above the count: 50 rows of 2 µs read back as 101 µs. This
    // differs from the request, which is why the request is remembered separately below.
    exposure.value = QuotientF((static_cast<float>(coarse) + 0.5f) * row, vt);
    ctx->exposure_request_us = asked;
    ctx->exposure_request_gave_us = exposure.value;
    return GC_ERR_SUCCESS;
  }
  float t_grr = 0.0f;
  // The tick is read before the hold is taken, so a failed read returns with nothing to release.
  r = SAL_AR2020CS_Expect(SAL_AR2020CS_GettGrrClk(ctx, c.vt, &t_grr), kFn);
  if (r == GC_ERR_SUCCESS) r = Write8(ctx, SAL_AR2020CS_SREG_GROUPED_HOLD, 1, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Once the sensor holds its register changes, the hold is released on
  // every exit; a failed step's code is the answer then.
  r = WriteGrrExposure(ctx, c.vt, t, t_grr, kFn);
  const int32_t released = Write8(ctx, SAL_AR2020CS_SREG_GROUPED_HOLD, 0, kFn);
  // The request is remembered when both the steps and the release succeeded; otherwise the
  // previous pair stays.
  if (r == GC_ERR_SUCCESS && released == GC_ERR_SUCCESS) {
    ctx->exposure_request_us = asked;
    ctx->exposure_request_gave_us = exposure.value;
  }
  return r != GC_ERR_SUCCESS ? r : released;
}

// Sets the line length from a period, then renews what hangs on it: the exposure limits, the
// bridge's FIFO delay and the exposure. The period features are stored at the end, so a failing
// step leaves them at their old values although registers may have changed.
int32_t SAL_AR2020CS_SetSensorLinePeriod(SAL_Context* ctx, float line_period_us) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetSensorLinePeriod";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "%s: %f\n", kFn, static_cast<double>(line_period_us));
  SAL_FeatureRangeF32& period = ctx->definition.SensorLinePeriod;
  float t = line_period_us;
  if (t < period.min) {
    t = period.min;
    KV_LOG(KV_DL_WARNING, "%s Warning: line period limited by min %f\n", kFn,
           static_cast<double>(period.min));
  }
  // The slot is asked about the period after it was raised to the minimum, and its refusal ends
  // the call before a register is written.
  r = SAL_AR2020CS_Expect(SAL_Kit_CallSlot(ctx->handlers.IsSensorLinePeriod_Settable, ctx, t), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  Clocks c;
  r = ReadClocks(ctx, &c, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The conversion of SAL_AR2020CS_LineLengthForLineTime without its clipping or its fixed
  // dual-ADC length: 2 µs at 100000 kHz gives 1601.
  const uint32_t length =
      ToU32(static_cast<double>(static_cast<float>(c.vt) * (t * 8.0f) / 1000.0f + 1.0f));
  r = Write(ctx, SAL_AR2020CS_SREG_LINE_LENGTH, length, kFn);
  // The limits come first because the exposure applied below is held to them, and both need the
  // new length in its register.
  if (r == GC_ERR_SUCCESS) r = SAL_AR2020CS_Expect(SAL_AR2020CS_UpdateExposureTimeRanges(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = SAL_AR2020CS_Expect(SAL_AR2020CS_CalculateAndSetCX3fifoDelay(ctx), kFn);
  if (r == GC_ERR_SUCCESS) {
    r = SAL_AR2020CS_Expect(SAL_AR2020CS_SetExposureTime(ctx, ctx->definition.ExposureTime.value),
                            kFn);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // The period asked for, after the minimum, is stored here; the one rounded to the register's
  // length is not.
  period.value = t;
  ctx->definition.PreciseLinePeriod.value = t;
  return GC_ERR_SUCCESS;
}

// Finds the line period at which frames stay within throughput_limit, by lengthening the line
// first and the frame second. It returns the period without writing the line length, but it does
// write the frame length register and update LinesPerFrame, MaxTheoreticalFrameRate and the
// maximum of SensorLinePeriod.
int32_t SAL_AR2020CS_Calculate_line_period_from_bandwidth_bps(SAL_Context* ctx,
                                                              float* calculated_line_period_us,
                                                              uint64_t throughput_limit) {
  static constexpr char kFn[] = "SAL_AR2020CS_Calculate_line_period_from_bandwidth_bps";
  int32_t r = Guard(ctx, kFn, "calculated_line_period_us", calculated_line_period_us);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  uint32_t format = d.PixelFormat.value;
  r = SAL_AR2020CS_Expect(SAL_Kit_CallSlot(ctx->handlers.GetPixelFormat, ctx, &format), kFn);
  pixel_format_info_t info{};
  if (r == GC_ERR_SUCCESS) r = FormatInfo(format, &info, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t height = d.Height.value;
  // A provisional value that stays in force when a later step fails or a rate comes out as 0;
  // otherwise the frame count near the end replaces it.
  d.LinesPerFrame.value = height + kMetadataLines;
  Clocks c;
  uint32_t blanking = 0;
  r = ReadClocks(ctx, &c, kFn);
  if (r == GC_ERR_SUCCESS) {
    r = SAL_AR2020CS_Expect(SAL_AR2020CS_CalculateFrameBlankingLines(ctx, &blanking), kFn);
  }
  if (r == GC_ERR_SUCCESS) r = Write(ctx, SAL_AR2020CS_SREG_FRAME_LENGTH, height + blanking, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t metadata = SAL_AR2020CS_MetadataSize(ctx) != 0 ? kMetadataLines : 0;
  // Metadata lines cost time on the sensor, so they count here, although the frame length register
  // written above leaves them out.
  uint32_t frame = metadata + height + blanking;
  uint32_t length = 0;
  r = SAL_AR2020CS_Expect(SAL_AR2020CS_CalculateLineLenght(ctx, &length, nullptr), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const double vt_ticks = static_cast<double>(c.vt) * 8000.0;  // pixel clocks per ms
  // Bits times 0.125 are bytes, so throughput_limit is taken as bytes per second and rate_limit
  // comes out in frames per second.
  const double frame_bytes = static_cast<double>(info.storage_bits) *
                             static_cast<double>(height + kMetadataLines) *
                             static_cast<double>(d.Width.value) * 0.125;
  const double rate_limit = Quotient(static_cast<double>(throughput_limit), frame_bytes);
  // Also in frames per second: at 100000 kHz, 2000 lines of length 4000 give 800000000 / 8000000 =
  // 100.
  const double rate_sensor =
      Quotient(vt_ticks, static_cast<double>(frame) * static_cast<double>(length));
  // The limit is the tighter bound, so the line is stretched until the rates match. In the example
  // of 100 frames per second, a limit of 50 turns length 4000 into 8000. When the sensor is the
  // slower side, the shortest length stays.
  if (rate_limit < rate_sensor) {
    length = ToU32(Quotient(vt_ticks, static_cast<double>(frame) * rate_limit));
    if (length > SAL_AR2020CS_LINE_LENGTH_MAX) {
      KV_LOG(KV_DL_WARNING, "%s line_lenght_pck (%d) clipped to max\n", kFn,
             static_cast<int>(std::min<uint32_t>(length, std::numeric_limits<int>::max())));
      // The line cannot grow further, so the remaining slowdown has to come from more lines per
      // frame.
      length = SAL_AR2020CS_LINE_LENGTH_MAX;
      const uint32_t lines =
          ToU32(Quotient(vt_ticks, rate_limit * SAL_AR2020CS_LINE_LENGTH_MAX) + 1.0);
      // The register excludes metadata lines, so they are taken off the total: 3001 lines with 2
      // of metadata give 2999. The comparison keeps the unsigned subtraction from wrapping.
      frame = lines > metadata ? lines - metadata : 0;
      if (frame > kFrameLengthMax) {
        KV_LOG(KV_DL_WARNING, "%s frame_length_lines (%d) clipped to max\n", kFn,
               static_cast<int>(std::min<uint32_t>(frame, std::numeric_limits<int>::max())));
        frame = kFrameLengthMax;
      }
      // Replaces the height plus blanking written earlier in this call.
      r = Write(ctx, SAL_AR2020CS_SREG_FRAME_LENGTH, frame, kFn);
      if (r != GC_ERR_SUCCESS) return r;
    }
    // A rate_limit of 0 also arrives here, because Quotient then gives a length of 0.
    if (length < SAL_AR2020CS_LINE_LENGTH_MIN) {
      KV_LOG(KV_DL_WARNING, "%s line_lenght_pck clipped to min\n", kFn);
      length = SAL_AR2020CS_LINE_LENGTH_MIN;
    }
  }
  // With a rate of 0 there is no meaningful frame rate, so the previous maximum rate is kept.
  if (rate_sensor > 0.0 && rate_limit > 0.0 && frame != 0) {
    d.LinesPerFrame.value = frame;
    d.MaxTheoreticalFrameRate.value = static_cast<float>(std::min(rate_limit, rate_sensor));
  }
  if (DualAdcFixedLine(ctx)) {
    // The length worked out above has no effect on the result in this mode; the period follows
    // from the fixed length alone.
    d.SensorLinePeriod.max = PeriodOfLength(SAL_AR2020CS_LINE_LENGTH_DUAL_ADC, c.vt);
    *calculated_line_period_us = d.SensorLinePeriod.max;
  } else {
    // Recomputed because the longest period depends on the pixel clock read in this call.
    d.SensorLinePeriod.max = PeriodOfLength(SAL_AR2020CS_LINE_LENGTH_MAX, c.vt);
    *calculated_line_period_us = PeriodOfLength(length, c.vt);
  }
  return GC_ERR_SUCCESS;
}
