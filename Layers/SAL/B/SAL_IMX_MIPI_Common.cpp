// The MIPI IMX common handlers of the CX3 bridge cameras.
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/buffers/PixelFormats.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_IMX_MIPI_Common"};
constexpr int kLine = 0;  // the forms of these handlers quote no line

// The guard of a handler that talks to the bridge: the context, then
// SetReg and GetReg of the device-access context.
[[nodiscard]] int32_t GuardBridge(SAL_Context* ctx, const char* function) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function, .line_ctx = kLine, .needs_registers = true});
}

// The code passes through unchanged, so handlers can nest these calls freely. A failed trigger
// write reached from SetTriggerSource goes through here in SetBridge under the name of
// SetTriggerActivationLocal, then again under SetTriggerSource's own name, which gives the log a
// trail from the inner step to the outer one.
[[nodiscard]] int32_t Expect(int32_t code, const char* function) {
  return SAL_Kit_Expect(kFile, code, function, kLine);
}

// Slot and value types are both deduced, so one helper serves the integer slots as well as the
// trigger delay, which takes a float. It reads ctx only to pass it on; the callers have already
// dereferenced ctx to fetch the slot, so their null check must come first.
template <typename Slot, typename Value>
[[nodiscard]] int32_t CallSlot(Slot slot, SAL_Context* ctx, Value value, const char* function) {
  return Expect(SAL_Kit_CallSlot(slot, ctx, value), function);
}

// One bridge value (unit 1); the CX3 back end sends it as four bytes, low
// byte first.
[[nodiscard]] int32_t SetBridge(SAL_Context* ctx, uint32_t request, uint32_t value, const char* function) {
  // Nothing is checked here: DAL_context and its SetReg are used as they are, so a caller has to
  // pass GuardBridge before it gets this far.
  DAL_Context* dal = ctx->DAL_context;
  return Expect(dal->handlers.SetReg(dal, DAL_UNIT_CPU, request, value), function);
}

// Packs four bytes with b0 lowest, which makes b0 the first byte on the wire. Each byte is widened
// before its shift, because a uint8_t would otherwise promote to signed int and a b3 of 0x80 or
// more would land in the sign bit. Example: Word(1, 2, 0, 1) is 0x01000201.
[[nodiscard]] constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return static_cast<uint32_t>(b0) | static_cast<uint32_t>(b1) << 8 |
         static_cast<uint32_t>(b2) << 16 | static_cast<uint32_t>(b3) << 24;
}

// The table row of a format in a cleared record: an id the table does not
// hold leaves every field 0.
pixel_format_info_t FormatInfo(uint32_t format) {
  // The lookup's result is dropped below, so these zeros are the only sign of an unknown id.
  // Callers rely on them: 0 data bits fail the depth comparison against a non-zero SensorBitDepth,
  // and 0 storage bits give a width step of 0.
  pixel_format_info_t info{};
  (void)ImageBuffer::GetPixelInfoFromFormat(format, &info);
  return info;
}

}  // namespace

// ---- sensor registers over the bridge's I2C master ----

int32_t SAL_IMX_Common_I2C_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value) {
  static constexpr char kFn[] = "SAL_IMX_Common_I2C_SetSensorRegister";
  const int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  // One call carries one byte: a value of 0x1FF reaches the register as 0xFF, without an error. A
  // setting that spans several registers has to be split by the caller.
  return Expect(dal->handlers.SetReg(dal, DAL_UNIT_SENSOR_I2C, address, value & 0xFFu), kFn);
}

int32_t SAL_IMX_Common_I2C_GetSensorRegister(SAL_Context* ctx, uint32_t address,
                                             uint32_t* value) {
  static constexpr char kFn[] = "SAL_IMX_Common_I2C_GetSensorRegister";
  const int32_t r = SAL_Kit_Guard(kFile, ctx,
                                  {.function = kFn,
                                   .line_ctx = kLine,
                                   .output_name = "value",
                                   .output = value,
                                   .line_output = kLine,
                                   .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  // The caller's pointer goes straight to the device access, with no local in between as in
  // GetLineStatus, so bytes that the read does not write keep whatever the caller had in them.
  return Expect(dal->handlers.GetReg(dal, DAL_UNIT_SENSOR_I2C, address, value), kFn);
}

// ---- slots ----

int32_t SAL_IMX_MIPI_Common_GetLineStatus(SAL_Context* ctx, uint32_t* line_status) {
  static constexpr char kFn[] = "SAL_IMX_MIPI_Common_GetLineStatus";
  int32_t r = SAL_Kit_Guard(kFile, ctx,
                            {.function = kFn,
                             .line_ctx = kLine,
                             .output_name = "line_status",
                             .output = line_status,
                             .line_output = kLine,
                             .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  // Cleared first because a read may fill only part of the word, and kept local so that a failed
  // read leaves *line_status untouched. The modulo further down keeps the shift below 32, as a
  // shift by the full width is undefined. Example: with LineSelector 2 and a word of 0x6, (0x6 >>
  // 2) & 1 gives 1; selector 33 would pick bit 1.
  uint32_t word = 0;
  r = Expect(dal->handlers.GetReg(dal, DAL_UNIT_CPU, CX3_BRIDGE_LINE_STATUS, &word), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *line_status = (word >> (ctx->definition.LineSelector.value % 32u)) & 1u;
  return GC_ERR_SUCCESS;
}

// The answer is a constant from the lambda, which ignores the context it is given, so no line
// state is read from the bridge.
int32_t SAL_IMX_MIPI_Common_GetLineInverter(SAL_Context* ctx, uint32_t* line_inverter) {
  return SAL_Kit_Answer(kFile, ctx, line_inverter,
                        {"SAL_IMX_MIPI_Common_GetLineInverter", kLine, kLine, "line_inverter"},
                        [](const SAL_Context&) { return 0u; });
}

// Only the flag in the context changes. No register is written, so unlike the bridge handlers this
// one needs no device-access context, and calling it twice does no harm.
int32_t SAL_IMX_MIPI_AcquisitionStop(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, "SAL_IMX_MIPI_AcquisitionStop", kLine);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_MIPI_AcquisitionStop\n");
  ctx->acquisition_running = 0;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX_MIPI_SetAcquisitionTimingMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_IMX_MIPI_SetAcquisitionTimingMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_MIPI_SetAcquisitionTimingMode Value:%d \n", static_cast<int>(mode));
  // Mode 1 is refused along with everything above 2. The check comes before the store, so the
  // stored mode can only become 0 or 2 through this handler.
  if (mode != 0 && mode != 2) {
    KV_LOG(KV_DL_ERROR, "SAL_IMX_MIPI_SetAcquisitionTimingMode ERROR: invalid timing mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Stored before the frame rate slot runs, so that the slot finds the new mode in the context. If
  // the slot then fails, its code is returned and the new mode stays stored.
  ctx->definition.AcquisitionTimingMode.value = mode;
  // The sensor timing follows the new mode.
  return CallSlot(ctx->handlers.SetAcquisitionFrameRate, ctx,
                  ctx->definition.AcquisitionFrameRate.value, kFn);
}

int32_t SAL_IMX_MIPI_SetPixelFormat(SAL_Context* ctx, uint32_t format) {
  static constexpr char kFn[] = "SAL_IMX_MIPI_SetPixelFormat";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_MIPI_SetPixelFormat: %x\n", format);
  // This handler does not switch the sensor's bit depth; it only accepts formats that fit the
  // current one. With SensorBitDepth 12, a format of 8 data bits is refused here, before the
  // settable slot is asked.
  if (FormatInfo(format).data_bits != ctx->definition.SensorBitDepth.value) {
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  const int32_t r = CallSlot(ctx->handlers.IsPixelFormat_Settable, ctx, format, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The store has to precede the payload update, which takes the format from the definition and
  // not from an argument. Should that update fail, the new format remains stored.
  ctx->definition.PixelFormat.value = format;
  return SAL_IMX_MIPI_UpdatePayloadSize(ctx);
}

int32_t SAL_IMX_MIPI_Common_SetTriggerSource(SAL_Context* ctx, uint32_t source) {
  static constexpr char kFn[] = "SAL_IMX_MIPI_Common_SetTriggerSource";
  // Needed although SetTriggerActivationLocal guards the context itself, because the settable slot
  // is fetched from ctx before that call.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  int32_t r = CallSlot(ctx->handlers.IsTriggerSource_Settable, ctx, source, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CameraDefinition& d = ctx->definition;
  // The bridge takes all four trigger values in one word, so changing the source means sending the
  // other three again from the definition. They must be current there, or this call puts stale
  // values on the bridge.
  r = Expect(SAL_IMX_MIPI_Common_SetTriggerActivationLocal(ctx, d.TriggerSelector.value, source,
                                                           d.TriggerActivation.value,
                                                           d.TriggerMode.value),
             kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored last, so a refused source or a failed bridge write leaves the previous source in the
  // definition.
  ctx->definition.TriggerSource.value = source;
  return GC_ERR_SUCCESS;
}

void SAL_IMX_MIPI_Common_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // Order matters: the two base fills run first and the assignments below replace whatever they
  // put in the same slots. Moving either fill down would let it overwrite the handlers of this
  // file.
  SAL_USB_Fill_Handlers(ctx);
  SAL_MIPI_CX3_Fill_Handlers(ctx);
  SAL_Handlers& h = ctx->handlers;
  h.GetLineStatus = SAL_IMX_MIPI_Common_GetLineStatus;
  h.GetLineInverter = SAL_IMX_MIPI_Common_GetLineInverter;
  h.AcquisitionStop = SAL_IMX_MIPI_AcquisitionStop;
  // Abort shares the stop handler, since stopping here amounts to clearing a flag and there is
  // nothing to cut short.
  h.AcquisitionAbort = SAL_IMX_MIPI_AcquisitionStop;
  h.SetAcquisitionTimingMode = SAL_IMX_MIPI_SetAcquisitionTimingMode;
  h.SetPixelFormat = SAL_IMX_MIPI_SetPixelFormat;
  h.SetTriggerSource = SAL_IMX_MIPI_Common_SetTriggerSource;
  h.SetSensorRegister = SAL_IMX_Common_I2C_SetSensorRegister;
  h.GetSensorRegister = SAL_IMX_Common_I2C_GetSensorRegister;
  h.AcquisitionStart = SAL_USB_AcquisitionStart;
  h.SetBinningSelector = SAL_SetBinningSelector;
  h.SetDecimationSelector = SAL_SetDecimationSelector;
  h.SetBinningHorizontal = SAL_SetBinningHorizontal;
  h.SetBinningVertical = SAL_SetBinningVertical;
  h.SetDecimationHorizontal = SAL_SetDecimationHorizontal;
  h.SetDecimationVertical = SAL_SetDecimationVertical;
  h.SetBinningHorizontalPattern = SAL_SetBinningHorizontalPattern;
  h.SetBinningVerticalPattern = SAL_SetBinningVerticalPattern;
  h.SetDecimationHorizontalPattern = SAL_SetDecimationHorizontalPattern;
  h.SetDecimationVerticalPattern = SAL_SetDecimationVerticalPattern;
  h.SetBinningHorizontalMode = SAL_Common_SetBinningHorizontalMode;
  h.SetBinningVerticalMode = SAL_Common_SetBinningVerticalMode;
  h.GetBinningHorizontal = SAL_GetBinningHorizontal;
  h.GetBinningVertical = SAL_GetBinningVertical;
  h.GetBinningHorizontalPattern = SAL_GetBinningHorizontalPattern;
  h.GetBinningVerticalPattern = SAL_GetBinningVerticalPattern;
  h.GetDecimationHorizontal = SAL_GetDecimationHorizontal;
  h.GetDecimationVertical = SAL_GetDecimationVertical;
  h.GetDecimationHorizontalPattern = SAL_GetDecimationHorizontalPattern;
  h.GetDecimationVerticalPattern = SAL_GetDecimationVerticalPattern;
}

// ---- called by the sensor files ----

int32_t SAL_IMX_MIPI_UpdatePayloadSize(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX_MIPI_UpdatePayloadSize";
  KV_LOG(KV_DL_TRACE, "SAL_IMX_MIPI_UpdatePayloadSize\n");
  // Run this again after a change of format, width or height: all sizes below are derived from the
  // definition as it stands at the call.
  int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  USB_CX3_Device* dev = USB_CX3_DeviceOf(dal);
  if (dev == nullptr) return SAL_Kit_ArgumentZero(kFile, "device_ctx", kFn, kLine);
  SAL_CameraDefinition& d = ctx->definition;
  const pixel_format_info_t info = FormatInfo(d.PixelFormat.value);

  // 32-bit unsigned arithmetic throughout, as the bridge counts.
  const uint32_t bits_per_line = (d.Width.value + dev->extra_pixels_per_row) * info.storage_bits;
  // The bits of the whole frame are summed before the division, so lines that do not end on a byte
  // boundary lose nothing. Example: 1001 pixels of 12 bits are 12012 bits per line; two lines give
  // 24024 >> 3 = 3003 bytes, while line_size is rounded down to 1501. The product wraps at 2^32
  // bits, so an image has to stay below 512 MiB.
  const uint32_t image_size = (bits_per_line * d.Height.value) >> 3;
  const uint32_t embedded = dev->header_bytes + dev->footer_bytes;
  // This size counts the image alone; the header and footer bytes are added only to the
  // PayloadSize record. It is stored together with line_size before the bridge writes, so a
  // failing write leaves both at their new values and PayloadSize at its old one.
  dal->payload_size = image_size;
  dev->line_size = bits_per_line / 8;

  if (dal->cx3_test_pattern_on) {
    r = SetBridge(ctx, CX3_BRIDGE_EMBEDDED_BYTES, embedded, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    r = SetBridge(ctx, CX3_BRIDGE_IMAGE_BYTES, image_size, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }

  const uint32_t payload = image_size + embedded;
  // Example: 1920 x 1080 at 12 storage bits without extra pixels is 3110400 image bytes; with 64
  // embedded bytes the record reads 3110464. Equal min and max make it a fixed value that follows
  // the format and window.
  d.PayloadSize.value = payload;
  d.PayloadSize.min = payload;
  d.PayloadSize.max = payload;
  d.PayloadSize.inc = 0;
  return Expect(USB_CX3_UpdateAcqBufferMetadata(dal, d.Width.value, d.Height.value,
                                                d.PixelFormat.value, info.data_bits,
                                                d.SensorBlackLevelOffsetRaw.value),
                kFn);
}

int32_t SAL_IMX_MIPI_Common_WidthIncrement(SAL_Context* ctx, uint32_t bits, uint32_t sensor_inc,
                                           uint32_t width, uint32_t* inc) {
  static constexpr char kFn[] = "SAL_IMX_MIPI_Common_WidthIncrement";
  const int32_t guard = SAL_Kit_Guard(kFile, ctx,
                                      {.function = kFn,
                                       .line_ctx = kLine,
                                       .output_name = "inc",
                                       .output = inc,
                                       .line_output = kLine});
  if (guard != GC_ERR_SUCCESS) return guard;
  uint32_t units = 0;
  // Works in bits, because a valid width must fill whole line units and also respect the sensor's
  // own step. Example: 10-bit pixels on a sensor stepping by 4 need a multiple of 40 bits; the
  // smallest multiple of 24 that fits is 120, so units is 5 and the step is 120 / 10 = 12 pixels.
  // The zero test below guards that division.
  const int32_t r = Expect(SAL_Common_FindIncrements(ctx, IMX_MIPI_LINE_UNIT_BITS,
                                                     bits * sensor_inc, bits * width, &units),
                           kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *inc = bits == 0 ? 0 : units * IMX_MIPI_LINE_UNIT_BITS / bits;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_MIPI_Common_UpdateWidthIncrementsAndRanges\n");
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t bits = FormatInfo(d.PixelFormat.value).storage_bits;
  uint32_t inc = 0;
  const int32_t r =
      Expect(SAL_IMX_MIPI_Common_WidthIncrement(ctx, bits, d.SensorWidth.inc, d.Width.value, &inc),
             kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Written only after the search succeeded, so a failure keeps the old step. The new step is in
  // place before the maximum ranges are updated.
  d.Width.inc = inc;
  return Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn);
}

int32_t SAL_IMX_MIPI_Common_InitializeTrigger(SAL_Context* ctx, uint32_t selector) {
  static constexpr char kFn[] = "SAL_IMX_MIPI_Common_InitializeTrigger";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  const SAL_Handlers& h = ctx->handlers;
  // Each step runs only while r is still success, so the first failing code is the one returned
  // and the later slots are not called. The settings made up to that point stay.
  int32_t r = CallSlot(h.SetTriggerSelector, ctx, selector, kFn);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTriggerMode, ctx, 0u, kFn);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTriggerSource, ctx, 0u, kFn);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTriggerActivation, ctx, 0u, kFn);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTriggerDelay, ctx, 0.0f, kFn);
  return r;
}

int32_t SAL_IMX_MIPI_Common_SetTriggerActivationLocal(SAL_Context* ctx, uint32_t selector,
                                                      uint32_t source, uint32_t activation,
                                                      uint32_t mode) {
  static constexpr char kFn[] = "SAL_IMX_MIPI_Common_SetTriggerActivationLocal";
  int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_IMX_MIPI_Common_SetTriggerActivationLocal\n");
  // Only the activation is checked here. The source has to be checked by the caller, as
  // SetTriggerSource does, while the selector and mode go out as given. Each value is cut to its
  // low byte when the word is built.
  r = CallSlot(ctx->handlers.IsTriggerActivation_Settable, ctx, activation, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The bridge firmware gives the values their meaning; they pass unchanged.
  const uint32_t word =
      Word(static_cast<uint8_t>(source), static_cast<uint8_t>(activation),
           static_cast<uint8_t>(selector), static_cast<uint8_t>(mode));
  return SetBridge(ctx, CX3_BRIDGE_TRIGGER_WORD, word, kFn);
}

int32_t SAL_IMX_MIPI_Common_SetLine(SAL_Context* ctx, uint8_t line, uint8_t mode, uint8_t source) {
  static constexpr char kFn[] = "SAL_IMX_MIPI_Common_SetLine";
  const int32_t r = GuardBridge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_IMX_MIPI_Common_SetLine\n");
  return SetBridge(ctx, CX3_BRIDGE_LINE_WORD, Word(line, mode, source, 0), kFn);
}

int32_t SAL_IMX_MIPI_SetSensorStandby(SAL_Context* ctx, uint32_t standby) {
  static constexpr char kFn[] = "SAL_IMX_MIPI_SetSensorStandby";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLine);
  KV_LOG(KV_DL_TRACE, "SAL_IMX_MIPI_SetSensorStandby\n");
  // Taken from the slot and not called directly, so that a sensor file which replaces
  // SetSensorRegister is honoured here too. An empty slot turns into GC_ERR_NOT_IMPLEMENTED.
  const auto write = ctx->handlers.SetSensorRegister;
  const int32_t r = Expect(
      write != nullptr ? write(ctx, IMX_MIPI_REG_STANDBY, standby) : GC_ERR_NOT_IMPLEMENTED, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The pause blocks the calling thread, and only after a successful write that enters standby;
  // leaving standby returns at once.
  if (standby != 0) Sleep(IMX_MIPI_STANDBY_PAUSE_MS);
  return GC_ERR_SUCCESS;
}
