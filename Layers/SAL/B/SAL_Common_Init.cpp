// Common sensor handlers: the common initialisation sequence, the start,
// stop and abort of the acquisition with the stream-stopped and
// transport-idle waits, the stream header size, the test pattern, the
// exposure mode, and the default set-up of lines, LEDs, triggers, the
// exposure pulse output, the acquisition counters, the serial (UART) module
// and the defect-pixel table of the camera logic.
#include <cstdlib>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "Layers/SAL/B/SAL_General.h"
#include "platform/hardware_wait.h"
#include "platform/os_layer.h"

using sal_common::ArgumentZero;
using sal_common::CallSlot;
using sal_common::CtxZero;
using sal_common::Expect;
using sal_common::Read;
using sal_common::ReadMember;
using sal_common::Write;
using sal_common::WriteMember;

namespace {

// The stream logic is reset by writing 64 and then 128 to SAL_REG_STREAM_RESET, with a pause of
// kStreamResetPauseMs in between; SAL_Common_Initialize keeps that order.
constexpr uint32_t kStreamResetFirst = 64;
constexpr uint32_t kStreamResetSecond = 128;
constexpr uint32_t kStreamResetPauseMs = 1;
// These two are whole-word values for SAL_REG_STREAM_CONTROL. The same register is read back by
// SAL_Common_GetStreamStopped, where bit 0 means stopped.
constexpr uint32_t kStreamStart = 0;
constexpr uint32_t kStreamAbort = 1;
// The enable bit (bit 0) and the exposure mode (bits 1 to 3, mask 0xE) share
// SAL_REG_ACQUISITION_CONTROL, so each must be changed by read-modify-write or it would overwrite
// the other.
constexpr uint32_t kAcquisitionEnable = 1u;
constexpr uint32_t kExposureModeMask = 0x7u << 1;
constexpr uint32_t kWaitPollMs = 10;

// Custom stream information: 1 while the transport is idle.
constexpr uint32_t kStreamInfoTransportIdle = 1004;
constexpr int32_t kInfoTypeUInt32 = 6;

constexpr uint32_t kHeaderSizeWords = 512;
constexpr uint32_t kUserHeaderMax = 1023;
constexpr uint32_t kUserHeaderDatMax = 0xFFFFFFFFu;
constexpr uint32_t kUserHeaderFirstCleared = 24;
constexpr uint32_t kUserHeaderLastCleared = 31;
constexpr uint32_t kExposurePulseDefault = 250;
constexpr uint32_t kTriggerOverlapDefault = 2;
constexpr uint32_t kColumnCorrectionReloadCount = 8;
constexpr uint32_t kDigitalGainBitDepth = 12;

constexpr uint32_t kTestPatternOff = 0;
constexpr uint32_t kTestPatternOn = 11;
constexpr uint32_t kTestPatternGeneratorFpga = 1;
// Lower bound in pixels for the largest test image: SAL_Common_SetTestPattern raises the height
// limit until WidthMax x HeightMax reaches at least this number.
constexpr uint32_t kTestImagePixels = 20000000;

// Both command bounds are inclusive, so 65 to 76 gives 12 commands, each written for channels 0 to
// 6.
constexpr uint32_t kUartFirstCommand = 65;
constexpr uint32_t kUartLastCommand = 76;
constexpr uint32_t kUartChannels = 7;
constexpr uint32_t kUartWriteFlag = 0x800000;
// The finishing words follow the same layout as the table words: 0x1800000 is (1 << 24) |
// kUartWriteFlag and 0x2800000 is (2 << 24) | kUartWriteFlag, both with channel 0.
constexpr uint32_t kUartFinishA = 0x1800000;
constexpr uint32_t kUartFinishB = 0x2800000;

// Both flags go into the defect-pixel index register: bit 30 on its own for the clear, bit 31
// together with the entry number for storing one entry.
constexpr uint32_t kBadPixelClear = 0x40000000u;
constexpr uint32_t kBadPixelStrobe = 0x80000000u;
constexpr uint32_t kBadPixelEntries = 2048;

constexpr uint32_t kAcqCounterReset = 0x80000000u;

// Test pattern image size factor of a pixel format: register 53 is
// ((Width x Height) >> 3) x numerator / denominator; formats not listed 1.
struct PatternFactor {
  uint32_t format;
  uint32_t numerator;
  uint32_t denominator;
};
constexpr PatternFactor kPatternFactors[] = {
    {0x8131000C, 12, 16}, {0x8132000C, 12, 16}, {0x8133000C, 12, 16}, {0x8133010C, 12, 16},
    {0x8135000C, 12, 16}, {0x8135010C, 12, 16}, {0x8135020C, 12, 16}, {0x8135030C, 12, 16},
    {0x8135040C, 12, 16},
    {0x80410008, 2, 1},   {0x8041000A, 2, 1},   {0x8041000C, 2, 1},   {0x80410208, 2, 1},
    {0x8041020A, 2, 1},   {0x8041020C, 2, 1},   {0x8141000A, 2, 1},   {0x8141000C, 2, 1},
    {0x8141020A, 2, 1},   {0x8141020C, 2, 1},
    {0x80710008, 3, 1},   {0x8071000A, 3, 1},   {0x8071000C, 3, 1},   {0x80710010, 3, 1},
    {0x8171000A, 3, 1},   {0x8171000C, 3, 1},
    {0x80510008, 4, 1},   {0x8051000A, 4, 1},   {0x80510208, 4, 1},   {0x8051020A, 4, 1},
    {0x80520008, 4, 1},   {0x8052000A, 4, 1},   {0x8151000A, 4, 1},   {0x8151020A, 4, 1},
};
// Guards against a row lost or added by accident; a deliberate change of the table has to change
// this count too.
static_assert(sizeof(kPatternFactors) / sizeof(kPatternFactors[0]) == 33);

// Digital-lines layouts: (line, mode) pairs, mode 1 output, 0 input.
struct LineInit {
  uint32_t line;
  uint32_t mode;
};
constexpr LineInit kLinesType1[] = {{4, 0}, {5, 0}, {6, 1}, {7, 1},
                                    {8, 0}, {9, 0}, {10, 0}, {11, 0}};
constexpr LineInit kLinesType2[] = {{4, 0}, {5, 1}, {6, 0}, {7, 0}};
constexpr LineInit kLinesType3[] = {{4, 0}, {5, 1}};
constexpr LineInit kLinesType5[] = {{5, 0},  {6, 0},  {7, 0},  {8, 1},  {9, 1},
                                    {10, 1}, {11, 0}, {12, 0}, {13, 0}, {14, 0},
                                    {15, 0}, {16, 0}, {17, 0}, {18, 0}};
constexpr LineInit kLinesType7[] = {{4, 0}, {5, 0}};
constexpr LineInit kLinesType8[] = {{4, 1}, {5, 1}, {6, 0}, {7, 0}};
constexpr LineInit kLinesType9[] = {{3, 0}, {4, 1}};

// A view of one of the static tables above; it owns nothing and stays valid for the life of the
// program.
struct LineLayout {
  const LineInit* lines;
  uint32_t count;
};

// Takes the array by reference so that N is deduced from the table itself, and the count cannot
// drift from the number of rows.
template <size_t N>
constexpr LineLayout Layout(const LineInit (&lines)[N]) {
  return {lines, static_cast<uint32_t>(N)};
}

// Maps the digital-lines type to its table; types 5 and 6 share one. For a type not listed it
// answers false and leaves *layout untouched, so the result must be checked before the layout is
// used.
[[nodiscard]] bool LineLayoutOf(uint32_t type, LineLayout* layout) {
  switch (type) {
    case 1: *layout = Layout(kLinesType1); return true;
    case 2: *layout = Layout(kLinesType2); return true;
    case 3: *layout = Layout(kLinesType3); return true;
    case 5:
    case 6: *layout = Layout(kLinesType5); return true;
    case 7: *layout = Layout(kLinesType7); return true;
    case 8: *layout = Layout(kLinesType8); return true;
    case 9: *layout = Layout(kLinesType9); return true;
    default: return false;
  }
}

// LED lines and their sources.
struct LedSource {
  uint32_t line;
  uint32_t source;
};
constexpr LedSource kLedSources[] = {{0, 1}, {1, 4}, {2, 2}, {3, 0}};
constexpr uint32_t kExtraLedLine = 4;

// The order in which the selectors are initialised. Selector 3 is not among them, and the last
// one, 6, stays selected until SAL_Common_Initialize selects 0 again.
constexpr uint32_t kTriggerOrder[] = {0, 2, 4, 1, 5, 6};
constexpr uint32_t kUserOutputs[] = {1, 2, 3};

// The common default FPGA binning table: factors 1, patterns 1.
constexpr BinDecEntry kDefaultFpgaBinTable[1] = {{1, 1, 1, 1, 1, 1}};

[[nodiscard]] uint32_t DigitalLinesType(const SAL_Context* ctx) {
  return DAL_GetAttrDigitalLinesType(ctx->DAL_context);
}

// Asks for both slots because the common sequence needs reads as well as writes: Modify, for one,
// reads a register before writing it back.
[[nodiscard]] bool HasRegisterAccess(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr && ctx->DAL_context->handlers.SetReg != nullptr &&
         ctx->DAL_context->handlers.GetReg != nullptr;
}

// Polls until *ready answers true, with kWaitPollMs between polls, bounded
// by op_timer (or the hardware wait's own bound when it is disarmed).
template <typename Poll>
[[nodiscard]] int32_t PollUntil(SAL_Context* ctx, const char* function, Poll&& poll) {
  return KvHardwareWait_Until(ctx->op_timer, function, [&](bool* done) -> int32_t {
    const int32_t r = poll(done);
    // The pause follows only a successful poll that was not yet ready, so a finished or failed
    // wait returns without a further 10 ms.
    if (r == GC_ERR_SUCCESS && !*done) Sleep(kWaitPollMs);
    return r;
  });
}

// The stop and abort share everything but the step after clearing the
// enable bit.
[[nodiscard]] int32_t EndAcquisition(SAL_Context* ctx, bool abort, const char* function) {
  // With the mask kAcquisitionEnable and bits 0, only bit 0 is cleared; the exposure mode in bits
  // 1 to 3 of the same register survives.
  int32_t r = sal_common::Modify(ctx, SAL_REG_ACQUISITION_CONTROL, kAcquisitionEnable, 0, function);
  if (r != GC_ERR_SUCCESS) return r;
  // The abort path writes the abort command and does not wait for the stopped bit; the stop path
  // lets the stream end by itself and waits for it. A caller that needs a stopped stream after an
  // abort has to wait separately, as SAL_Common_Initialize does.
  r = abort ? SAL_Common_StreamAbort(ctx) : SAL_Common_WaitForStreamStopped(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, function);
  r = SAL_Common_WaitForTransportIsIdle(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, function);
  // Cleared only after the transport is idle. On an earlier failure the flag keeps its value, so
  // after a failed stop the setters that test it still answer GC_ERR_ACCESS_DENIED.
  ctx->acquisition_running = 0;
  return GC_ERR_SUCCESS;
}

[[nodiscard]] int32_t SetPatterns(SAL_Context* ctx, uint32_t pattern) {
  SAL_CameraDefinition& d = ctx->definition;
  d.BinningHorizontalPattern.value = pattern;
  d.BinningVerticalPattern.value = pattern;
  d.DecimationHorizontalPattern.value = pattern;
  d.DecimationVerticalPattern.value = pattern;
  return GC_ERR_SUCCESS;
}

// Resets the bookkeeping in the context and writes no register. Table, count and index are set
// together so that the index stays within the table, and the factors and patterns are copied from
// its single entry.
void LoadDefaultFpgaBinning(SAL_Context* ctx) {
  const BinDecEntry& e = kDefaultFpgaBinTable[0];
  // Points at a constant with static lifetime; the context does not own this table and must not
  // free it.
  ctx->fpga_bin_mode_table = kDefaultFpgaBinTable;
  ctx->fpga_bin_mode_count = 1;
  ctx->fpga_bin_mode_index = 0;
  ctx->fpga_binning_vertical = e.binning_vertical;
  ctx->fpga_binning_horizontal = e.binning_horizontal;
  ctx->fpga_binning_vertical_pattern = e.binning_pattern;
  ctx->fpga_binning_horizontal_pattern = e.binning_pattern;
  ctx->fpga_binning_vertical_mode = 0;
  ctx->fpga_binning_horizontal_mode = 0;
}

// Steps 19: the identity look-up table through the shadow.
[[nodiscard]] int32_t InitializeLut(SAL_Context* ctx, const char* function) {
  SAL_SpecContext& shadow = ctx->spec_contexts.spec_context1;
  const uint32_t last = ctx->definition.LUTIndex.max;
  // An existing shadow is reused as it is; it is allocated only the first time. The size covers
  // indices 0 to last, two bytes each: last = 4095 gives 4096 x 2 = 8192 bytes.
  if (shadow.ptr == nullptr) {
    shadow.size = (last + 1) * static_cast<uint32_t>(sizeof(uint16_t));
    shadow.ptr = std::calloc(1, shadow.size);
    if (shadow.ptr == nullptr) {
      // Keeps size and pointer in agreement after a failed allocation, so that no length is
      // recorded for a missing buffer.
      shadow.size = 0;
      KV_LOG(KV_DL_ERROR,
             "SAL_Common_Initialize: error Couldn't allocate spec_contexts.spec_context1\n");
      return GC_ERR_OUT_OF_MEMORY;
    }
  }
  // The end test stands at the bottom of the loop because last is an index, not a count: entry
  // last must be written as well, and with last = 0 one entry is still written.
  for (uint32_t k = 0;; ++k) {
    int32_t r = SAL_Common_Set_LUT_Index(ctx, k);
    if (r != GC_ERR_SUCCESS) return Expect(r, function);
    // The value setter takes no index and relies on the one selected just before. Entry k receives
    // k, which makes the table an identity.
    r = SAL_Common_Set_LUT_Value(ctx, k);
    if (r != GC_ERR_SUCCESS) return Expect(r, function);
    if (k == last) break;
  }
  return Expect(SAL_Common_Set_LUT_Enable(ctx, 0), function);
}

}  // namespace

// ---- stream and acquisition control ----

int32_t SAL_Common_StreamStart(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_Common_StreamStart";
  if (ctx == nullptr) return CtxZero(kFn);
  return Write(ctx, SAL_REG_STREAM_CONTROL, kStreamStart, kFn);
}

int32_t SAL_Common_StreamAbort(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_Common_StreamAbort";
  if (ctx == nullptr) return CtxZero(kFn);
  return Write(ctx, SAL_REG_STREAM_CONTROL, kStreamAbort, kFn);
}

// Reports bit 0 of the stream control register as 0 or 1. On a failed read *stream_stopped is left
// unchanged.
int32_t SAL_Common_GetStreamStopped(SAL_Context* ctx, uint32_t* stream_stopped) {
  static constexpr char kFn[] = "SAL_Common_GetStreamStopped";
  if (ctx == nullptr) return CtxZero(kFn);
  if (stream_stopped == nullptr) return ArgumentZero("stream_stopped", kFn);
  uint32_t word = 0;
  const int32_t r = Read(ctx, SAL_REG_STREAM_CONTROL, &word, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *stream_stopped = word & 1u;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Common_WaitForStreamStopped(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_Common_WaitForStreamStopped";
  if (ctx == nullptr) return CtxZero(kFn);
  return PollUntil(ctx, kFn, [ctx](bool* done) -> int32_t {
    // Starts at 0 so that a failed read, which leaves it untouched, cannot be taken for a stopped
    // stream; the error itself is passed on through the return value.
    uint32_t stopped = 0;
    const int32_t r = SAL_Common_GetStreamStopped(ctx, &stopped);
    *done = stopped == 1;
    return r;
  });
}

int32_t SAL_Common_WaitForTransportIsIdle(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_Common_WaitForTransportIsIdle";
  if (ctx == nullptr) return CtxZero(kFn);
  DAL_Context* dal = ctx->DAL_context;
  // Checked once before the polling begins, so the lambda can call the slot without testing it on
  // each round.
  if (dal == nullptr || dal->handlers.DataStreamGetInfo == nullptr) {
    return Expect(GC_ERR_NOT_IMPLEMENTED, kFn);
  }
  return PollUntil(ctx, kFn, [dal](bool* done) -> int32_t {
    uint32_t idle = 0;
    // Type and size are passed by address, as in the GenTL information calls, so they are set
    // afresh for each poll instead of being carried over from the last answer.
    int32_t type = kInfoTypeUInt32;
    size_t size = sizeof(idle);
    const int32_t r =
        dal->handlers.DataStreamGetInfo(dal, kStreamInfoTransportIdle, &type, &idle, &size);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
    *done = idle != 0;
    return GC_ERR_SUCCESS;
  });
}

int32_t SAL_Common_AcquisitionStart(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_Common_AcquisitionStart";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_AcquisitionStart\n");
  // The stream is started before the enable bit is set, so that the stream logic is already
  // running when acquisition begins. The flag acquisition_running follows last, once both steps
  // have succeeded.
  int32_t r = SAL_Common_StreamStart(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  r = sal_common::Modify(ctx, SAL_REG_ACQUISITION_CONTROL, kAcquisitionEnable, kAcquisitionEnable,
                         kFn);
  if (r != GC_ERR_SUCCESS) {
    // No acquisition runs: the started stream is aborted again, so that the
    // camera is not left streaming while the setters take it for idle.
    (void)SAL_Common_StreamAbort(ctx);
    // Returns the error of the enable step; the result of the clean-up abort is dropped so that it
    // cannot hide the first cause.
    return r;
  }
  ctx->acquisition_running = 1;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Common_AcquisitionStop(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_Common_AcquisitionStop";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_AcquisitionStop\n");
  return EndAcquisition(ctx, false, kFn);
}

int32_t SAL_Common_AcquisitionAbort(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_Common_AcquisitionAbort";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_AcquisitionAbort\n");
  return EndAcquisition(ctx, true, kFn);
}

int32_t SAL_Common_SetStreamHeaderSize(SAL_Context* ctx, uint32_t words) {
  static constexpr char kFn[] = "SAL_Common_SetStreamHeaderSize";
  if (ctx == nullptr) return CtxZero(kFn);
  // Refused while running, before any register is touched. In the common initialisation the
  // preceding abort has cleared the flag.
  if (ctx->acquisition_running != 0) return GC_ERR_ACCESS_DENIED;
  const int32_t r = Write(ctx, SAL_REG_STREAM_HEADER_SIZE, words, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The successful Write above went through this context's device slots, so the pointer is used
  // here without a null test of its own.
  DAL_Context* dal = ctx->DAL_context;
  if (dal->handlers.SetActualHeaderSize == nullptr) return Expect(GC_ERR_NOT_IMPLEMENTED, kFn);
  // The register takes words, while the DAL handler takes eight times that number: 512 words
  // become 4096. Both must be told, or the two sides would disagree on the header length.
  return Expect(dal->handlers.SetActualHeaderSize(dal, static_cast<int32_t>(words * 8)), kFn);
}

// ---- test pattern and exposure mode ----

uint32_t SAL_Common_TestPatternImageSize(uint32_t format, uint32_t width, uint32_t height) {
  const uint32_t words = (width * height) >> 3;
  for (const PatternFactor& f : kPatternFactors) {
    if (f.format == format) return words * f.numerator / f.denominator;
  }
  return words;
}

int32_t SAL_Common_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static constexpr char kFn[] = "SAL_Common_SetTestPattern";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_SetTestPattern\n");
  SAL_CameraDefinition& d = ctx->definition;
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTestPattern ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  // Tests the selector held in the definition, so that selector has to be set to the camera logic
  // before this call, even to switch the pattern off.
  if (d.TestPatternGeneratorSelector.value != kTestPatternGeneratorFpga) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTestPattern - ERROR: invalid selector\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // An unsupported pattern is refused before any register changes.
  if (pattern != kTestPatternOff && pattern != kTestPatternOn) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTestPattern - ERROR: unsupported test pattern %d\n",
           static_cast<int>(pattern));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // The size is computed from the pixel format, width and height in force at this moment and is
  // written before the enable register, so the generator is not switched on with an old size.
  int32_t r = Write(ctx, SAL_REG_TEST_PATTERN_SIZE,
                    SAL_Common_TestPatternImageSize(d.PixelFormat.value, d.Width.value,
                                                    d.Height.value),
                    kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Write(ctx, SAL_REG_TEST_PATTERN_SELECTOR_A, d.TestPatternGeneratorSelector.value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Write(ctx, SAL_REG_TEST_PATTERN_SELECTOR_B, d.TestPatternGeneratorSelector.value, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  if (pattern == kTestPatternOff) {
    r = Write(ctx, SAL_REG_TEST_PATTERN_ENABLE, 0, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    // Takes back the enlargement made by the other branch. HeightMax.max is changed by neither
    // branch and serves as the unscaled base, for example from 10800 back to 1080, before the
    // dependent ranges are updated.
    d.Height.max = d.HeightMax.max;
    d.HeightMax.value = d.HeightMax.max;
    r = SAL_Common_UpdateDimensionsMAxRanges(ctx);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  } else {
    r = Write(ctx, SAL_REG_TEST_PATTERN_ENABLE, 1, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    const uint32_t pixels = d.WidthMax.value * d.HeightMax.value;
    // Enlarges the height limit for small sensors. With 1920 x 1080, pixels is 2073600, t is
    // 20000000 / 2073600 + 1 = 10, and the limit becomes 10800. Switching the pattern on again
    // then finds 1920 x 10800 = 20736000 pixels, which is above the threshold, so the limit is not
    // raised a second time.
    if (pixels < kTestImagePixels) {
      // Zero pixels would divide by zero; t = 1 leaves the height limit at HeightMax.max.
      const uint32_t t = pixels == 0 ? 1 : kTestImagePixels / pixels + 1;
      d.Height.max = t * d.HeightMax.max;
      d.HeightMax.value = t * d.HeightMax.max;
    }
  }
  // Both copies of the pattern are updated together, and only after every step before has
  // succeeded, so a failed call leaves the previous pattern recorded.
  d.TestPattern.value = pattern;
  ctx->fpga_test_pattern = pattern;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Common_SetExposureMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_Common_SetExposureMode";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_SetExposureMode %d\n", static_cast<int>(mode));
  // The camera's own check comes first, so an unsupported mode is refused with that check's code
  // even while acquisition is running.
  int32_t r = CallSlot(ctx->handlers.IsExposureMode_Settable, kFn, ctx, mode);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetExposureMode ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  uint32_t old = 0;
  r = ReadMember(ctx, SAL_REG_ACQUISITION_CONTROL, &old, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Replaces bits 1 to 3 and keeps the rest, including the enable bit. With old = 0x1 and mode = 3
  // the word becomes 0x1 | (3 << 1) = 0x7.
  r = WriteMember(ctx, SAL_REG_ACQUISITION_CONTROL,
                  (old & ~kExposureModeMask) | ((mode & 7u) << 1), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ExposureMode.value = mode;
  return GC_ERR_SUCCESS;
}

// ---- lines, LEDs, triggers ----

int32_t SAL_Common_InitializeLine(SAL_Context* ctx, uint32_t line, uint32_t mode) {
  static constexpr char kFn[] = "SAL_Common_InitializeLine";
  if (ctx == nullptr) return CtxZero(kFn);
  SAL_Handlers& h = ctx->handlers;
  // The selector must come first: the setters that follow take no line number and act on the
  // selected line. The line stays selected afterwards, and the first failure skips the remaining
  // steps.
  int32_t r = CallSlot(h.SetLineSelector, kFn, ctx, line);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineMode, kFn, ctx, mode);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineSource, kFn, ctx, 0u);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineInverter, kFn, ctx, 0u);
  // One exit for two cases: a failure returns its code, and an output returns success here because
  // the debounce times below concern inputs only.
  if (r != GC_ERR_SUCCESS || mode != 0) return r;
  // Inputs: debounce times that this camera can set go to 0.
  if (h.IsLineDebounceTimeRisingEdge_Settable != nullptr &&
      h.IsLineDebounceTimeRisingEdge_Settable(ctx, 0) == GC_ERR_SUCCESS) {
    // A camera whose Settable slot is missing or refuses 0 skips the debounce time without an
    // error, unlike the mandatory slots above, where an empty slot fails with -1003.
    r = CallSlot(h.SetLineDebounceTimeRisingEdge, kFn, ctx, 0u);
    if (r != GC_ERR_SUCCESS) return r;
  }
  if (h.IsLineDebounceTimeFallingEdge_Settable != nullptr &&
      h.IsLineDebounceTimeFallingEdge_Settable(ctx, 0) == GC_ERR_SUCCESS) {
    r = CallSlot(h.SetLineDebounceTimeFallingEdge, kFn, ctx, 0u);
  }
  return r;
}

int32_t SAL_Common_InitializeTrigger(SAL_Context* ctx, uint32_t selector) {
  static constexpr char kFn[] = "SAL_Common_InitializeTrigger";
  if (ctx == nullptr) return CtxZero(kFn);
  SAL_Handlers& h = ctx->handlers;
  // Selects the trigger first, since the setters below carry no selector of their own, and leaves
  // it selected on return.
  int32_t r = CallSlot(h.SetTriggerSelector, kFn, ctx, selector);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTriggerMode, kFn, ctx, 0u);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTriggerSource, kFn, ctx, 0u);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTriggerActivation, kFn, ctx, 0u);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTriggerOverlap, kFn, ctx, kTriggerOverlapDefault);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTriggerDelay, kFn, ctx, 0.0f);
  return r;
}

int32_t SAL_Common_InitializeAllCameraLines(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_Common_InitializeAllCameraLines";
  if (ctx == nullptr) return CtxZero(kFn);
  LineLayout layout{};
  // An unknown type is refused before any line is changed. Lines are then set in table order, and
  // a failure part-way leaves the earlier ones already configured.
  if (!LineLayoutOf(DigitalLinesType(ctx), &layout)) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_InitializeAllCameraLine Error: Undefined digital io type\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  for (uint32_t i = 0; i < layout.count; ++i) {
    const int32_t r = SAL_Common_InitializeLine(ctx, layout.lines[i].line, layout.lines[i].mode);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_Common_InitializeAllLEDs(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_Common_InitializeAllLEDs";
  if (ctx == nullptr) return CtxZero(kFn);
  SAL_Handlers& h = ctx->handlers;
  int32_t r = GC_ERR_SUCCESS;
  for (const LedSource& led : kLedSources) {
    r = SAL_Common_InitializeLine(ctx, led.line, 1);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  }
  for (const LedSource& led : kLedSources) {
    r = CallSlot(h.SetLineSelector, kFn, ctx, led.line);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineSource, kFn, ctx, led.source);
    if (r != GC_ERR_SUCCESS) return r;
  }
  const uint32_t type = DigitalLinesType(ctx);
  if (type == 5 || type == 6) {
    r = SAL_Common_InitializeLine(ctx, kExtraLedLine, 1);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
    r = CallSlot(h.SetLineSelector, kFn, ctx, kExtraLedLine);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineSource, kFn, ctx, 0u);
  }
  return r;
}

// ---- exposure pulse, counters, UART, defect pixels ----

int32_t SAL_Common_InitExposurePulseOutput(SAL_Context* ctx, uint32_t setting) {
  static constexpr char kFn[] = "SAL_Common_InitExposurePulseOutput";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_InitExposurePulseOutput: %d\n", static_cast<int>(setting));
  uint32_t old = 0;
  const int32_t r = ReadMember(ctx, SAL_REG_EXPOSURE_PULSE, &old, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Replaces the low byte and keeps the upper 24 bits: old 0x12345678 with setting 250 (0xFA)
  // gives 0x123456FA. The setting is not masked, so callers must pass at most 255 or it reaches
  // into the kept bits.
  return WriteMember(ctx, SAL_REG_EXPOSURE_PULSE, (old & 0xFFFFFF00u) | setting, kFn);
}

int32_t SAL_Common_ResetAcqCounter(SAL_Context* ctx, uint32_t counter) {
  static constexpr char kFn[] = "SAL_Common_ResetAcqCounter";
  if (ctx == nullptr) return CtxZero(kFn);
  // The counter number and the reset bit travel in one word: counter 2 is written as 0x80000002.
  return Write(ctx, SAL_REG_ACQ_COUNTER_RESET, counter | kAcqCounterReset, kFn);
}

int32_t SAL_Common_InitUARTModule(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_Common_InitUARTModule";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_InitUARTModule\n");
  int32_t r = GC_ERR_SUCCESS;
  // Writes 12 x 7 = 84 words, with the command in the top byte, the write flag in bit 23 and the
  // channel in the low bits: the first is 0x41800000, the last 0x4C800006. The two finishing words
  // are sent only when all of them were accepted.
  for (uint32_t i = kUartFirstCommand; i <= kUartLastCommand; ++i) {
    for (uint32_t j = 0; j < kUartChannels; ++j) {
      r = WriteMember(ctx, SAL_REG_UART, (i << 24) | kUartWriteFlag | j, kFn);
      if (r != GC_ERR_SUCCESS) return r;
    }
  }
  r = WriteMember(ctx, SAL_REG_UART, kUartFinishA, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteMember(ctx, SAL_REG_UART, kUartFinishB, kFn);
}

int32_t SAL_Common_Bad_Pixel_Set(SAL_Context* ctx, uint32_t index, uint32_t value, uint32_t extra,
                                 uint32_t flag) {
  static constexpr char kFn[] = "SAL_Common_Bad_Pixel_Set";
  if (ctx == nullptr) return CtxZero(kFn);
  // The index goes last because it carries the strobe bit: by then the extra and value registers
  // already hold the data of this entry. Index 5 is written as 0x80000005.
  int32_t r = Write(ctx, SAL_REG_BAD_PIXEL_EXTRA, extra, kFn);
  // The flag occupies bit 31, so value has to stay below 0x80000000 and flag has to be 0 or 1.
  if (r == GC_ERR_SUCCESS) r = Write(ctx, SAL_REG_BAD_PIXEL_VALUE, value + (flag << 31), kFn);
  if (r == GC_ERR_SUCCESS) r = Write(ctx, SAL_REG_BAD_PIXEL_INDEX, index + kBadPixelStrobe, kFn);
  return r;
}

int32_t SAL_Common_Bad_Pixel_Init(SAL_Context* ctx, uint32_t width, uint32_t height) {
  static constexpr char kFn[] = "SAL_Common_Bad_Pixel_Init";
  if (ctx == nullptr) return CtxZero(kFn);
  // The value register first takes the image size in units of eight pixels, 259200 for 1920 x
  // 1080, ahead of the clear command. The loop below then reuses the same register for the
  // entries.
  int32_t r = Write(ctx, SAL_REG_BAD_PIXEL_VALUE, (width * height) >> 3, kFn);
  if (r == GC_ERR_SUCCESS) r = Write(ctx, SAL_REG_BAD_PIXEL_INDEX, kBadPixelClear, kFn);
  // The success test in the loop condition ends the filling at the first failed write, and also
  // skips it when the size or the clear was refused.
  for (uint32_t i = 0; r == GC_ERR_SUCCESS && i < kBadPixelEntries; ++i) {
    r = SAL_Common_Bad_Pixel_Set(ctx, i, 0, 0, 0);
  }
  return r;
}

// ---- the common initialisation ----

int32_t SAL_Common_Initialize(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_Common_Initialize";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_Initialize started\n");
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  // Relaxes two points below: the wait for a stopped stream is left out, and an unknown colour
  // filter is no longer an error. All other steps still run.
  const bool init_disabled = ctx->sensor_init_disabled != 0;

  // 1. Register access.
  if (!HasRegisterAccess(ctx)) return Expect(GC_ERR_NOT_IMPLEMENTED, kFn);

  // 2 to 5. Stop whatever runs and reset the stream logic.
  int32_t r = SAL_Common_AcquisitionAbort(ctx);
  // The abort above waits for the transport but not for the stopped bit, so that wait is made here
  // before the stream control is written again.
  if (r == GC_ERR_SUCCESS && !init_disabled) r = SAL_Common_WaitForStreamStopped(ctx);
  // Writes 0 over the abort command, so the reset below is carried out with the abort taken back.
  if (r == GC_ERR_SUCCESS) r = SAL_Common_StreamStart(ctx);
  if (r == GC_ERR_SUCCESS) r = Write(ctx, SAL_REG_STREAM_RESET, kStreamResetFirst, kFn);
  if (r == GC_ERR_SUCCESS) {
    Sleep(kStreamResetPauseMs);
    r = Write(ctx, SAL_REG_STREAM_RESET, kStreamResetSecond, kFn);
  }
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);

  // 6 and 7. Acquisition modes and frame rate.
  d.AcquisitionTimingMode.value = 0;
  r = CallSlot(h.SetAcquisitionFrameCount, kFn, ctx, 0u);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetAcquisitionBurstFrameCount, kFn, ctx, 1u);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_SetAcquisitionTimingMode(ctx, 0), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  d.AcquisitionMode.value = 2;
  r = Expect(SAL_Common_SetAcquisitionFrameRate(ctx, d.AcquisitionFrameRate.value), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // 8. User header words 24 to 31 cleared.
  d.UserHeaderAddr.max = kUserHeaderMax;
  d.UserHeaderDat.max = kUserHeaderDatMax;
  // Both ends are included. The address is set before each data word because SetUserHeaderDat
  // carries no address of its own.
  for (uint32_t a = kUserHeaderFirstCleared; a <= kUserHeaderLastCleared; ++a) {
    r = CallSlot(h.SetUserHeaderAddr, kFn, ctx, a);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetUserHeaderDat, kFn, ctx, 0u);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // 9 to 11. Header size, device mode id, black-level header word.
  r = Expect(SAL_Common_SetStreamHeaderSize(ctx, kHeaderSizeWords), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Starts from 0 on each initialisation; the increment is optional, and a camera without the slot
  // simply keeps 0.
  ctx->device_mode_id = 0;
  if (h.IncrementDeviceModeID != nullptr) {
    r = Expect(h.IncrementDeviceModeID(ctx), kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(SAL_Common_SetHeaderBlackLevelOffset(ctx, 0), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // 12 to 14. LEDs, lines, user outputs, exposure pulse.
  r = Expect(SAL_Common_InitializeAllLEDs(ctx), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_InitializeAllCameraLines(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  for (uint32_t output : kUserOutputs) {
    r = CallSlot(h.SetUserOutputSelector, kFn, ctx, output);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetUserOutputValue, kFn, ctx, 0u);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(SAL_Common_InitExposurePulseOutput(ctx, kExposurePulseDefault), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // 15. Triggers.
  for (uint32_t selector : kTriggerOrder) {
    r = Expect(SAL_Common_InitializeTrigger(ctx, selector), kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The loop leaves the last selector, 6, in force; selecting 0 gives later trigger settings a
  // defined starting point.
  r = Expect(SAL_Common_SetTriggerSelector(ctx, 0), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // 16. Test pattern off, generated by the camera logic.
  d.TestPattern.value = kTestPatternOff;
  // SAL_Common_SetTestPattern refuses to work unless this value names the camera logic, so it is
  // set before that call.
  d.TestPatternGeneratorSelector.value = kTestPatternGeneratorFpga;
  r = Expect(SAL_Common_SetTestPatternGeneratorSelector(ctx, kTestPatternGeneratorFpga), kFn);
  // The selector copies the camera logic's pattern in force into the
  // TestPattern value; the initialisation switches it off whatever it was.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_SetTestPattern(ctx, kTestPatternOff), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // 17 and 18. Column correction off, unit digital gain, no defect pixels.
  r = Expect(SAL_Common_ColCor_Cfg(ctx, 0, kColumnCorrectionReloadCount), kFn);
  if (r == GC_ERR_SUCCESS) {
    // A linear gain of 1.0 is 0 dB, so the pixel values are neither raised nor lowered.
    r = Expect(SAL_Common_Set_Digital_Gain_Offset(ctx, 0, kDigitalGainBitDepth,
                                                  SAL_LinearToDecibel(1.0)),
               kFn);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_Bad_Pixel_Init(ctx, d.Width.value, d.Height.value), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // 19 and 20. Identity look-up table, switched off; row correction off.
  r = InitializeLut(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_RowCor_Cfg(ctx, 0, 0, 0), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // 21. Binning and decimation patterns by the colour filter.
  const uint32_t filter = d.PixelColorFilter.value;
  if (filter == 1) {
    // Only stores the patterns in the definition; it always answers success.
    (void)SetPatterns(ctx, 1);
  } else if (filter >= 2 && filter <= 5) {
    // Only stores the patterns in the definition; it always answers success.
    (void)SetPatterns(ctx, 2);
  } else if (!init_disabled) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_Initialize error: invalid PixelColorFormat set x%x\n", filter);
    return Expect(GC_ERR_INVALID_ID, kFn);
  }

  // 22. The camera logic's binning back to 1 x 1.
  LoadDefaultFpgaBinning(ctx);

  // 23 to 25. Timestamp reset, acquisition counters, serial module.
  r = d.TimestampResetSource.available != 0 ? CallSlot(h.SetTimestampResetSource, kFn, ctx, 0u)
                                             : GC_ERR_SUCCESS;
  // Unlike the reset source, these two do not depend on an availability flag, so a camera with
  // either slot empty fails the initialisation with -1003.
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTimestampResetSourceInvert, kFn, ctx, 0u);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTimestampResetMode, kFn, ctx, 0u);
  // Resets counters 0 to 2; the condition on r skips the loop when one of the timestamp steps has
  // failed.
  for (uint32_t counter = 0; r == GC_ERR_SUCCESS && counter < 3; ++counter) {
    r = Expect(SAL_Common_ResetAcqCounter(ctx, counter), kFn);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_InitUARTModule(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // 26. Buffer header check.
  if (h.SetBufferHeaderCheckEnabled != nullptr) {
    r = Expect(h.SetBufferHeaderCheckEnabled(ctx, d.BufferHeaderCheckEnabled.value), kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  KV_LOG(KV_DL_TRACE, "SAL_Common_Initialize finished\n");
  return GC_ERR_SUCCESS;
}
