/*
 * Keeps the camera's SLVS-EC receiver registers in step with the sensor settings. The lane count
 * and the format share one control register, so each setter reads it, replaces its own field and
 * writes it back, then recomputes the two packet lengths. Those lengths come from the context's
 * definition and not from the setter's argument, so the bit depth, channel count and width
 * settings must be up to date there before a setter is called. The reset pulses a bit in the same
 * control register and leaves the packet lengths alone.
 */
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers"};

// Source lines quoted by the failure forms, one per check.
constexpr int kLinePacketCtx = 58;
constexpr int kLinePacketWrite81 = 78;
constexpr int kLinePacketWrite82 = 81;
constexpr int kLineLanesCtx = 86;
constexpr int kLineLanesRead = 90;
constexpr int kLineLanesWrite = 94;
constexpr int kLineFormatCtx = 101;
constexpr int kLineFormatRead = 105;
constexpr int kLineFormatWrite = 109;
constexpr int kLineResetCtx = 116;
constexpr int kLineResetRead = 120;
constexpr int kLineResetSet = 124;
constexpr int kLineResetClear = 128;

// The wait after a reset pulse, on a timer of its own.
constexpr uint32_t kResetSettleMs = 1;
// The receiver's packet share that is split over the lanes.
constexpr uint32_t kPacketOverhead = 24;

// The line number tells the failing access apart from the others in the same function; the code
// itself comes back unchanged.
[[nodiscard]] int32_t Step(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// Bits per pixel on the link: 11-bit data travels as 12; 0 for a depth
// the receiver does not take.
[[nodiscard]] uint32_t LinkBitsPerPixel(uint32_t depth) {
  switch (depth) {
    case 8: case 10: case 12: case 14: case 16: return depth;
    case 11: return 12;
    default: return 0;
  }
}

// A non-zero slvs_ec_line_length wins over the computed width. Otherwise the sensor width is
// reduced by both factors: 4096 pixels with binning 2 and decimation 2 give 1024. A factor of 0
// yields 0 pixels instead of a division by zero.
[[nodiscard]] uint32_t PixelsPerLine(const SAL_Context& ctx) {
  if (ctx.slvs_ec_line_length != 0) return ctx.slvs_ec_line_length;
  const SAL_CameraDefinition& d = ctx.definition;
  const uint32_t divisor = d.BinningHorizontal.value * d.DecimationHorizontal.value;
  return divisor != 0 ? d.SensorWidth.value / divisor : 0;
}

}  // namespace

int32_t SAL_IMX_SLVS_EC_UpdatePacketLength(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX_SLVS_EC_UpdatePacketLength";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLinePacketCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_SLVS_EC_UpdatePacketLength\n");
  const uint32_t pixels = PixelsPerLine(*ctx);
  const uint32_t depth = ctx->definition.SensorBitDepth.value;
  const uint32_t bits = LinkBitsPerPixel(depth);
  // Leaves before either length register is written. When a setter led here, its control register
  // write has already taken place.
  if (bits == 0) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX_SLVS_EC_UpdatePacketLength ERROR - Unsupported SensorBitDepth %d\n",
           static_cast<int>(depth));
    return GC_ERR_INVALID_VALUE;
  }
  // The product is formed in 64 bits so that it cannot wrap, then padded to a multiple of 16
  // bytes. Example: 1000 pixels of 10 bits are 1250 bytes, padded by 14 to 1264; the outer modulo
  // keeps an already aligned size from gaining 16 more. Over 4 lanes, first is 316 + 24 / 4 = 322
  // and second is 316.
  const uint32_t bytes = static_cast<uint32_t>((static_cast<uint64_t>(pixels) * bits) / 8);
  const uint32_t bytes16 = bytes + ((16 - bytes % 16) % 16);
  const uint32_t lanes = ctx->definition.SensorOutputChannelCount.value;
  uint32_t first = 0;
  uint32_t second = 0;
  // With no lanes the division is skipped, and both registers are written as 0.
  if (lanes != 0) {
    first = (bytes16 + lanes - 1) / lanes + kPacketOverhead / lanes;
    second = bytes16 / lanes;
  }
  int32_t r = Step(SAL_Kit_WriteCameraRegister(ctx, SAL_SLVS_EC_REG_PACKET_LENGTH_1, first),
                   kFunc, kLinePacketWrite81);
  if (r != GC_ERR_SUCCESS) return r;
  return Step(SAL_Kit_WriteCameraRegister(ctx, SAL_SLVS_EC_REG_PACKET_LENGTH_2, second), kFunc,
              kLinePacketWrite82);
}

int32_t SAL_IMX_SLVS_EC_SetNumLanes(SAL_Context* ctx, uint32_t num_lanes) {
  static const char* const kFunc = "SAL_IMX_SLVS_EC_SetNumLanes";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineLanesCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_SLVS_EC_SetNumLanes: %d\n", static_cast<int>(num_lanes));
  uint32_t v = 0;
  int32_t r = Step(SAL_Kit_ReadCameraRegister(ctx, SAL_SLVS_EC_REG_CONTROL, &v), kFunc,
                   kLineLanesRead);
  if (r != GC_ERR_SUCCESS) return r;
  // The word is built from the two fields alone, so control bits outside both masks are written as
  // 0.
  const uint32_t word = (num_lanes & SAL_SLVS_EC_LANE_MASK) | (v & SAL_SLVS_EC_FORMAT_MASK);
  r = Step(SAL_Kit_WriteCameraRegister(ctx, SAL_SLVS_EC_REG_CONTROL, word), kFunc,
           kLineLanesWrite);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_IMX_SLVS_EC_UpdatePacketLength(ctx);
}

int32_t SAL_IMX_SLVS_EC_SetFormat(SAL_Context* ctx, uint32_t set_format) {
  static const char* const kFunc = "SAL_IMX_SLVS_EC_SetFormat";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineFormatCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_SLVS_EC_SetFormat: %d\n", static_cast<int>(set_format));
  uint32_t v = 0;
  int32_t r = Step(SAL_Kit_ReadCameraRegister(ctx, SAL_SLVS_EC_REG_CONTROL, &v), kFunc,
                   kLineFormatRead);
  if (r != GC_ERR_SUCCESS) return r;
  // The format field starts at bit 3, hence the shift; the mask then drops bits that do not fit,
  // so an oversized format cannot spill into the lane field.
  const uint32_t word = ((set_format << 3) & SAL_SLVS_EC_FORMAT_MASK) | (v & SAL_SLVS_EC_LANE_MASK);
  r = Step(SAL_Kit_WriteCameraRegister(ctx, SAL_SLVS_EC_REG_CONTROL, word), kFunc,
           kLineFormatWrite);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_IMX_SLVS_EC_UpdatePacketLength(ctx);
}

int32_t SAL_IMX_SLVS_EC_GTP_Reset(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX_SLVS_EC_GTP_Reset";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineResetCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_SLVS_EC_GTP_Reset\n");
  uint32_t v = 0;
  int32_t r = Step(SAL_Kit_ReadCameraRegister(ctx, SAL_SLVS_EC_REG_CONTROL, &v), kFunc,
                   kLineResetRead);
  if (r != GC_ERR_SUCCESS) return r;
  // Both writes of the pulse use this value, so the lane and format settings survive the reset.
  const uint32_t kept = v & (SAL_SLVS_EC_LANE_MASK | SAL_SLVS_EC_FORMAT_MASK);
  r = Step(SAL_Kit_WriteCameraRegister(ctx, SAL_SLVS_EC_REG_CONTROL, kept | SAL_SLVS_EC_GTP_RESET),
           kFunc, kLineResetSet);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(0);
  r = Step(SAL_Kit_WriteCameraRegister(ctx, SAL_SLVS_EC_REG_CONTROL, kept), kFunc,
           kLineResetClear);
  if (r != GC_ERR_SUCCESS) return r;
  // The wait's own code is the result, so success means that the settle time was waited out as
  // well.
  return SAL_Common_BusyWaitMs(kResetSettleMs);
}
