// The PCIe common sensor handlers and functions.
#include "Layers/SAL/B/SAL_PCIe_Common.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Layers/MAL/MAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "platform/hardware_wait.h"
#include "platform/os_layer.h"
#include "platform/discard.h"

namespace {

constexpr int kLineFatal = 0;  // the forms of this file quote no line

// Only logs; control returns to the caller, so each check must still return its own error code.
// The format takes the message first and the function name second.
void Fatal(const char* words, const char* function) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:../Layers/SAL/B/SAL_PCIe_Common %s/Line:%d\n",
         words, function, kLineFatal);
}

// Returns the error code as well as logging it, so a null check fits in one statement: return
// Missing("ctx", kFn) logs "ctx is zero" and answers GC_ERR_INVALID_PARAMETER. A name too long for
// the 64-byte buffer is cut off by snprintf.
[[nodiscard]] int32_t Missing(const char* name, const char* function) {
  char words[64];
  std::snprintf(words, sizeof(words), "%s is zero", name);
  Fatal(words, function);
  return GC_ERR_INVALID_PARAMETER;
}

// Passes the code through unchanged and logs when it is not success. Nested calls each wrap their
// result in this, so one failed register access leaves a line per level in the log and shows the
// call path.
[[nodiscard]] int32_t Expect(int32_t r, const char* function) {
  if (r != GC_ERR_SUCCESS) Fatal("Expected GC_ERR_SUCCESS", function);
  return r;
}

// Goes through the WriteReg slot of the context, not through the device-access handlers that
// HasRegisterAccess looks at. An empty slot becomes GC_ERR_NOT_IMPLEMENTED and is logged like a
// failed write.
[[nodiscard]] int32_t WriteReg(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function) {
  if (ctx->WriteReg == nullptr) return Expect(GC_ERR_NOT_IMPLEMENTED, function);
  return Expect(ctx->WriteReg(ctx, address, value), function);
}

[[nodiscard]] int32_t ReadReg(SAL_Context* ctx, uint32_t address, uint32_t* value, const char* function) {
  if (ctx->ReadReg == nullptr) return Expect(GC_ERR_NOT_IMPLEMENTED, function);
  return Expect(ctx->ReadReg(ctx, address, value), function);
}

// Tests the device-access slots, while WriteReg and ReadReg use the context's own slots, so both
// levels have to be filled for a register access to work. Callers answer GC_ERR_NOT_IMPLEMENTED
// without a log line when this is false.
[[nodiscard]] bool HasRegisterAccess(const SAL_Context* ctx) {
  const DAL_Context* dal = ctx->DAL_context;
  return dal != nullptr && dal->handlers.SetReg != nullptr && dal->handlers.GetReg != nullptr;
}

// Controller type 4 differs in two places: its payload has neither concatenation nor trailer, and
// its type 2 frame buffer has the smaller size word.
constexpr uint32_t kControllerNoConcatenation = 4;
constexpr float kStorageBitToByte = 0.125f;
// Lies between two neighbouring images, so n concatenated images carry n - 1 gaps.
constexpr uint32_t kConcatenationGapBytes = 4096;
constexpr uint32_t kPayloadTrailerBytes = 32768;

constexpr uint32_t kDPUnitFrameBuffer = 1;
constexpr uint32_t kDPProcFrameBuffer = 5;
constexpr uint32_t kDPParamEnable = 6;
constexpr uint32_t kDPParamSize = 7;
// These two values travel through the float DPParamValue. Both are whole numbers that a float
// holds exactly, which is why SetDPParamValue can compare them with == and !=.
constexpr float kDPEnabled = 10.0f;
constexpr float kDPDisabled = 9.0f;

constexpr uint32_t kUserHeaderDeviceModeId = 16;

// The type sits in the top three bits of the frame-buffer register, above the size word that is
// written from bit 1 upwards.
constexpr uint32_t kFrameBufferTypeShift = 29;
constexpr uint32_t kFrameBufferReady = 0x3;  // enabled and initialised
constexpr uint32_t kFrameBufferPollMs = 10;

// Size word and bytes per word of each frame-buffer type.
constexpr uint32_t kSizeWordType1 = 1165040;
// Counted in words of 64 bytes for type 2: 16384000 * 64 is 1048576000 bytes, and the larger word
// below gives 2097152000 bytes.
constexpr uint32_t kSizeWordType2Controller4 = 16384000;
constexpr uint32_t kSizeWordType2 = 32768000;
constexpr uint32_t kSizeWordType3 = 6553600;
// Indexed by the frame-buffer type. Entry 0 only keeps the index aligned, because
// GetFrameBufferSizeBytes takes another path for type 0. A new type needs an entry here, a size
// word and a wider range check in GetFrameBufferType.
constexpr uint32_t kBytesPerWord[4] = {0, 72, 64, 32};

// Frame-buffer size in bytes when the camera has none, by interface.
constexpr float kNoBufferBytesLarge = 81920.0f;
constexpr float kNoBufferBytesInterface2 = 12288.0f;
constexpr float kNoBufferBytesInterface7Other = 32768.0f;
constexpr uint32_t kInterface7LargeSensors[] = {11, 12, 19, 22, 24, 25, 50};

constexpr uint32_t kProbeSelectorMax = 11;

constexpr double kVoltageDropLoadOhms = 10.06;
constexpr double kVoltageDropMax = 0.25;  // volts across the cable under the load
constexpr double kNominalVoltageDefault = 1.3;
// The step on this channel supplies the nominal voltage. The compensation loop tests the same
// channel as a literal 8, so the two have to change together.
constexpr uint32_t kNominalChannel = 8;
constexpr double kDacVoltageMax = 5.6;

// Sets the output even on failure, to null, so the caller must test the returned code before using
// the pointer.
[[nodiscard]] int32_t MalOf(SAL_Context* ctx, MAL_Context** mal, const char* function) {
  *mal = ctx->MAL_context;
  if (*mal == nullptr) return Missing("mal", function);
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---- payload size and device mode ----

int32_t SAL_Common_GetPayloadSize(SAL_Context* ctx, uint32_t* size) {
  // Computes bits per pixel / 8 * width * height * images plus the gaps, rounds up to a whole
  // data-pipe word and adds the trailer. For 8 bits, 1920 x 1080, two concatenated images and a
  // 256-bit pipe: 4147200 + 4096 = 4151296, already a multiple of 32, then + 32768 = 4184064
  // bytes.
  static constexpr char kFn[] = "SAL_Common_GetPayloadSize";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (size == nullptr) return Missing("size", kFn);
  SAL_CameraDefinition& d = ctx->definition;
  // Zero bits marks a pixel format without a known storage size; it is refused here because it
  // would otherwise yield a payload made of gaps and trailer alone.
  const uint32_t bits = ImageBuffer::GetStorageBitsPerPixel(d.PixelFormat.value);
  if (bits == 0) {
    KV_LOG(KV_DL_ERROR, "SAL_Common_GetPayloadSize ERROR: unsuported format:%d \n",
           static_cast<int>(d.PixelFormat.value));
    return GC_ERR_INVALID_PARAMETER;
  }
  DAL_Context* dal = ctx->DAL_context;
  const bool controller4 = DAL_GetAttrControllerType(dal) == kControllerNoConcatenation;
  uint32_t factor = 1;
  uint32_t extra = 0;
  if (!controller4) {
    // For controllers other than type 4 both slots are required, even if no concatenation is in
    // use, since the mode can only be learned by asking.
    if (dal->handlers.GetConcatenatedImagesMode == nullptr ||
        dal->handlers.GetConcatenatedImagesCount == nullptr) {
      return Expect(GC_ERR_NOT_IMPLEMENTED, kFn);
    }
    int32_t mode = 0;
    int32_t count = 0;
    int32_t r = Expect(dal->handlers.GetConcatenatedImagesMode(dal, &mode), kFn);
    if (r == GC_ERR_SUCCESS) r = Expect(dal->handlers.GetConcatenatedImagesCount(dal, &count), kFn);
    if (r != GC_ERR_SUCCESS) return r;
    // Any other mode, or a count of zero or less, leaves factor at 1 and extra at 0, which is the
    // size of a single image. The sign test also comes before the cast to unsigned.
    if (mode == 1 && count > 0) {
      factor = static_cast<uint32_t>(count);
      extra = (factor - 1) * kConcatenationGapBytes;
    }
  }
  const float raw = static_cast<float>(bits) * kStorageBitToByte *
                        static_cast<float>(d.Width.value) * static_cast<float>(d.Height.value) *
                        static_cast<float>(factor) +
                    static_cast<float>(extra);
  uint32_t pipe_bits = 0;
  const int32_t r = SAL_Common_GetDataPipeSizeBits(ctx, &pipe_bits);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  // A payload of 4 GiB or more (many concatenated images of a large frame)
  // has no 32-bit size: refused rather than wrapped.
  uint64_t bytes = 0;
  // The range is tested before the cast because converting a float outside the range of the target
  // integer is undefined in C++. UINT64_MAX then marks "too large", and the next two steps skip it
  // so that adding to it cannot wrap around to a small number.
  if (raw >= 0.0f && raw < 4294967296.0f) bytes = static_cast<uint64_t>(raw);
  else bytes = UINT64_MAX;
  // A pipe width under 8 bits gives a word of 0, which skips the rounding and so avoids a division
  // by zero. With a 32-byte word, 1000 bytes become (1000 + 31) / 32 * 32 = 1024.
  const uint32_t word = pipe_bits / 8;
  if (bytes != UINT64_MAX && word != 0) bytes = (bytes + word - 1) / word * word;
  // Added after the rounding, so the trailer itself is not aligned to the pipe word.
  if (bytes != UINT64_MAX && !controller4) bytes += kPayloadTrailerBytes;
  // Catches the marker value as well as a size that passed 32 bits only through rounding or the
  // trailer. Neither the stored PayloadSize nor the caller's output has been touched at this
  // point.
  if (bytes > UINT32_MAX) {
    KV_LOG(KV_DL_ERROR, "SAL_Common_GetPayloadSize ERROR: payload exceeds 4 GiB\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The computed size is stored in the definition even when a custom payload is set; in that case
  // the caller receives usb_image_size instead, and the two values can differ.
  d.PayloadSize.value = static_cast<uint32_t>(bytes);
  *size = dal->custom_payload_size != 0 ? dal->usb_image_size : d.PayloadSize.value;
  KV_LOG(KV_DL_DETAIL, "SAL_Common_GetPayloadSize Value:%d \n", static_cast<int>(*size));
  return GC_ERR_SUCCESS;
}

// Raises the counter in the context first, then passes header address 16 and, if that succeeded,
// the new id. The address has to go first because the data call carries no address of its own. A
// failure leaves the counter raised, so a repeated call sends the next number, not the same one.
int32_t SAL_Common_IncrementDeviceModeID(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_Common_IncrementDeviceModeID";
  if (ctx == nullptr) return Missing("ctx", kFn);
  ctx->device_mode_id += 1;
  int32_t r = sal_common::CallSlot(ctx->handlers.SetUserHeaderAddr, kFn, ctx,
                                   kUserHeaderDeviceModeId);
  if (r == GC_ERR_SUCCESS) {
    r = sal_common::CallSlot(ctx->handlers.SetUserHeaderDat, kFn, ctx, ctx->device_mode_id);
  }
  return r;
}

// Answers from the counter in the context without touching the device, so it also works for a
// camera without register access.
int32_t SAL_Common_GetDeviceModeID(SAL_Context* ctx, uint32_t* device_mode_id) {
  static constexpr char kFn[] = "SAL_Common_GetDeviceModeID";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (device_mode_id == nullptr) return Missing("device_mode_id", kFn);
  *device_mode_id = ctx->device_mode_id;
  return GC_ERR_SUCCESS;
}

// ---- data-processing selectors ----

int32_t SAL_Common_SetDPUnitSelector(SAL_Context* ctx, uint32_t selector) {
  // Unit 1 is the sole accepted value. Anything else is refused without a log line and the stored
  // selector stays as it was.
  if (ctx == nullptr) return Missing("ctx", "SAL_Common_SetDPUnitSelector");
  if (selector != kDPUnitFrameBuffer) return GC_ERR_INVALID_VALUE;
  ctx->definition.DPUnitSelector.value = selector;
  return GC_ERR_SUCCESS;
}

// Works like the unit selector with 5 as the sole accepted value; it does not check which unit is
// selected.
int32_t SAL_Common_SetDPProcSelector(SAL_Context* ctx, uint32_t selector) {
  if (ctx == nullptr) return Missing("ctx", "SAL_Common_SetDPProcSelector");
  if (selector != kDPProcFrameBuffer) return GC_ERR_INVALID_VALUE;
  ctx->definition.DPProcSelector.value = selector;
  return GC_ERR_SUCCESS;
}

// Selecting a parameter also loads its present value from the camera into DPParamValue, so a
// reader of that field sees the value that belongs to the selector. Parameter 6 gives 10 or 9,
// parameter 7 the size in bytes.
int32_t SAL_Common_SetDPParamSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr char kFn[] = "SAL_Common_SetDPParamSelector";
  if (ctx == nullptr) return Missing("ctx", kFn);
  SAL_CameraDefinition& d = ctx->definition;
  if (selector == kDPParamEnable) {
    float enabled = 0.0f;
    const int32_t r = SAL_Common_GetFrameBufferEnabled(ctx, &enabled);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
    d.DPParamValue.value = enabled != 0.0f ? kDPEnabled : kDPDisabled;
  } else if (selector == kDPParamSize) {
    float bytes = 0.0f;
    const int32_t r = SAL_Common_GetFrameBufferSizeBytes(ctx, &bytes);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
    d.DPParamValue.value = bytes;
    // Minimum and maximum are set to the value itself, which leaves no range to choose from;
    // SetDPParamValue refuses writes to this parameter.
    d.DPParamValue.min = bytes;
    d.DPParamValue.max = bytes;
  } else {
    return GC_ERR_INVALID_VALUE;
  }
  // Stored last, so an unknown selector or a failed read keeps the previous selection.
  d.DPParamSelector.value = selector;
  return GC_ERR_SUCCESS;
}

// What the value means depends on the selector stored by SetDPParamSelector, so that call must
// come first. A failed read of the frame-buffer register is reported before the selector or the
// value is looked at.
int32_t SAL_Common_SetDPParamValue(SAL_Context* ctx, float value) {
  static constexpr char kFn[] = "SAL_Common_SetDPParamValue";
  if (ctx == nullptr) return Missing("ctx", kFn);
  uint32_t type = 0;
  int32_t r = SAL_Common_GetFrameBufferType(ctx, &type);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t selector = d.DPParamSelector.value;
  if (selector == kDPParamEnable) {
    if (value != kDPEnabled && value != kDPDisabled) {
      KV_LOG(KV_DL_ERROR, "SAL_Common_SetDPParamValue Error: invalid value %f\n",
             static_cast<double>(value));
      return GC_ERR_INVALID_VALUE;
    }
    // The hardware is switched first and the definition follows only on success, so a failed
    // switch keeps the old DPParamValue.
    r = SAL_Common_SetFrameBufferEnabled(ctx, value == kDPEnabled ? 1 : 0);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
    d.DPParamValue.value = value;
    return GC_ERR_SUCCESS;
  }
  if (selector == kDPParamSize) {
    KV_LOG(KV_DL_ERROR, "SAL_Common_SetDPParamValue Error: FrameBufferSize is read-only\n");
    return GC_ERR_ACCESS_DENIED;
  }
  KV_LOG(KV_DL_ERROR, "SAL_Common_SetDPParamValue Error: invalid selector %d\n",
         static_cast<int>(selector));
  return GC_ERR_INVALID_VALUE;
}

// ---- frame buffer ----

int32_t SAL_Common_GetFrameBufferType(SAL_Context* ctx, uint32_t* type) {
  // Reads the top three bits of the register: 0x40000000 >> 29 is 2. Values 4 to 7 are folded into
  // 0, which the other frame-buffer functions treat as "no frame buffer", so callers see a type
  // from 0 to 3 and can index kBytesPerWord with it.
  static constexpr char kFn[] = "SAL_Common_GetFrameBufferType";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (type == nullptr) return Missing("value", kFn);
  if (!HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  uint32_t word = 0;
  const int32_t r = ReadReg(ctx, SAL_REG_FRAME_BUFFER, &word, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t bits = word >> kFrameBufferTypeShift;
  *type = bits >= 1 && bits <= 3 ? bits : 0;
  return GC_ERR_SUCCESS;
}

// Yields the size in the unit the register expects, not in bytes. Type 0 gives 0 with a success
// code, so callers must not take success as proof that a frame buffer is fitted.
int32_t SAL_Common_GetFrameBufferSizeWord(SAL_Context* ctx, uint32_t* word) {
  static constexpr char kFn[] = "SAL_Common_GetFrameBufferSizeWord";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (word == nullptr) return Missing("value", kFn);
  uint32_t type = 0;
  const int32_t r = SAL_Common_GetFrameBufferType(ctx, &type);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  switch (type) {
    case 1: *word = kSizeWordType1; break;
    case 2:
      *word = DAL_GetAttrControllerType(ctx->DAL_context) == kControllerNoConcatenation
                  ? kSizeWordType2Controller4
                  : kSizeWordType2;
      break;
    case 3: *word = kSizeWordType3; break;
    default: *word = 0; break;
  }
  return GC_ERR_SUCCESS;
}

// With a frame buffer the size is the size word times the bytes per word of its type, for example
// 6553600 * 32 = 209715200 for type 3. Without one a fixed size is chosen by interface type, and
// for interface 7 by sensor as well. Other interfaces answer GC_ERR_NOT_AVAILABLE and leave the
// output unwritten.
int32_t SAL_Common_GetFrameBufferSizeBytes(SAL_Context* ctx, float* bytes) {
  static constexpr char kFn[] = "SAL_Common_GetFrameBufferSizeBytes";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (bytes == nullptr) return Missing("value", kFn);
  uint32_t type = 0;
  int32_t r = SAL_Common_GetFrameBufferType(ctx, &type);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  if (type != 0) {
    uint32_t word = 0;
    r = SAL_Common_GetFrameBufferSizeWord(ctx, &word);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
    *bytes = static_cast<float>(static_cast<double>(word) * kBytesPerWord[type]);
    return GC_ERR_SUCCESS;
  }
  const DAL_Context* dal = ctx->DAL_context;
  switch (DAL_GetAttrInterfaceType(dal)) {
    case 1: *bytes = kNoBufferBytesLarge; return GC_ERR_SUCCESS;
    case 2: *bytes = kNoBufferBytesInterface2; return GC_ERR_SUCCESS;
    case 7: {
      const uint32_t sensor = DAL_GetAttrSensorType(dal);
      *bytes = kNoBufferBytesInterface7Other;
      // A sensor in the list replaces the default set just before: sensor 19 gives 81920 bytes,
      // sensor 13 stays at 32768.
      for (uint32_t s : kInterface7LargeSensors) {
        if (s == sensor) *bytes = kNoBufferBytesLarge;
      }
      return GC_ERR_SUCCESS;
    }
    default: return GC_ERR_NOT_AVAILABLE;
  }
}

// Reports bit 0 as read back from the register, not a remembered setting. The result is a float of
// 1 or 0, which SetDPParamSelector turns into 10 or 9.
int32_t SAL_Common_GetFrameBufferEnabled(SAL_Context* ctx, float* enabled) {
  static constexpr char kFn[] = "SAL_Common_GetFrameBufferEnabled";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (enabled == nullptr) return Missing("value", kFn);
  if (!HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  uint32_t word = 0;
  const int32_t r = ReadReg(ctx, SAL_REG_FRAME_BUFFER, &word, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *enabled = (word & 1u) != 0 ? 1.0f : 0.0f;
  return GC_ERR_SUCCESS;
}

// Polls the register until bits 0 and 1 are both set. On a read bit 1 is the initialised flag,
// whereas on a write the size word starts at that bit. It is meant to follow a write that sets the
// enable bit; with bit 0 clear the condition cannot be met.
int32_t Wait_FrameBufferInitialize(SAL_Context* ctx) {
  static constexpr char kFn[] = "Wait_FrameBufferInitialize";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (!HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  const int32_t r = KvHardwareWait_Until(ctx->op_timer, kFn, [ctx](bool* done) -> int32_t {
    uint32_t word = 0;
    const int32_t rr = ReadReg(ctx, SAL_REG_FRAME_BUFFER, &word, kFn);
    if (rr != GC_ERR_SUCCESS) return rr;
    *done = (word & kFrameBufferReady) == kFrameBufferReady;
    // Sleeps only after a negative answer, so a buffer that is already initialised adds no delay
    // here.
    if (!*done) Sleep(kFrameBufferPollMs);
    return GC_ERR_SUCCESS;
  });
  // Only a timeout gets the frame-buffer code, which Wait_FrameBufferInitializeAndTolerate looks
  // for. A failed register read keeps its own code and is therefore not tolerated.
  return r == GC_ERR_TIMEOUT ? KVGC_ERR_FRAME_BUFFER_RAM_INIT : r;
}

// Turns an initialisation timeout into a normal result when the context allows it.
int32_t Wait_FrameBufferInitializeAndTolerate(SAL_Context* ctx, uint32_t size_word) {
  static constexpr char kFn[] = "Wait_FrameBufferInitializeAndTolerate";
  if (ctx == nullptr) return Missing("ctx", kFn);
  const int32_t r = Wait_FrameBufferInitialize(ctx);
  if (r == KVGC_ERR_FRAME_BUFFER_RAM_INIT && ctx->tolerate_frame_buffer_init_failure != 0) {
    // Doubling the size word equals shifting it left by one, so this writes the same size with the
    // enable bit clear. The caller then gets the code of this write: success can mean that the
    // buffer was switched off again.
    return WriteReg(ctx, SAL_REG_FRAME_BUFFER, size_word * 2, kFn);
  }
  return r;
}

// Builds the register value from the size word for the fitted type and the enable bit: for type 3,
// 6553600 << 1 | 1 = 13107201. Only bit 0 of the argument counts, so 2 switches off and 3 switches
// on.
int32_t SAL_Common_SetFrameBufferEnabled(SAL_Context* ctx, uint32_t on) {
  static constexpr char kFn[] = "SAL_Common_SetFrameBufferEnabled";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (!HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  uint32_t word = 0;
  int32_t r = SAL_Common_GetFrameBufferSizeWord(ctx, &word);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  r = WriteReg(ctx, SAL_REG_FRAME_BUFFER, (on & 1u) | (word << 1), kFn);
  // Switching off has nothing to wait for. Waiting would run into the timeout, since the ready
  // test also demands the enable bit.
  if (r != GC_ERR_SUCCESS || (on & 1u) == 0) return r;
  return Expect(Wait_FrameBufferInitializeAndTolerate(ctx, word), kFn);
}

// Differs from SetFrameBufferEnabled in that the caller supplies the size word and that control
// must be exactly 1 to switch on; 3 switches off here.
int32_t SAL_Common_FrameBufferControl(SAL_Context* ctx, uint32_t control, uint32_t size_word) {
  static constexpr char kFn[] = "SAL_Common_FrameBufferControl";
  if (ctx == nullptr) return Missing("ctx", kFn);
  KV_LOG(KV_DL_DETAIL, "SAL_Common_FrameBufferControl: %d %d\n", static_cast<int>(control),
         static_cast<int>(size_word));
  if (!HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  if (control != 1) return WriteReg(ctx, SAL_REG_FRAME_BUFFER, size_word << 1, kFn);
  uint32_t type = 0;
  int32_t r = SAL_Common_GetFrameBufferType(ctx, &type);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  // Without a frame buffer a request to switch on clears the whole register and reports the result
  // of that write. Waiting for an initialisation would end in a timeout.
  if (type == 0) return WriteReg(ctx, SAL_REG_FRAME_BUFFER, 0, kFn);
  r = WriteReg(ctx, SAL_REG_FRAME_BUFFER, (size_word << 1) | 1u, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(Wait_FrameBufferInitializeAndTolerate(ctx, size_word), kFn);
}

// ---- identity in flash ----

int32_t SAL_Common_Flash_Read32(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  // Reads four bytes and copies them into the value in host byte order, the counterpart of
  // Flash_Write32, so a word written there reads back unchanged. The caller's value is written
  // only after a successful read.
  static constexpr char kFn[] = "SAL_Common_Flash_Read32";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (value == nullptr) return Missing("value", kFn);
  MAL_Context* mal = nullptr;
  int32_t r = MalOf(ctx, &mal, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (mal->handlers.Flash_Read == nullptr) return Missing("mal->Read", kFn);
  uint8_t bytes[4] = {};
  r = Expect(mal->handlers.Flash_Read(mal, address, bytes, sizeof(bytes)), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  std::memcpy(value, bytes, sizeof(bytes));
  return GC_ERR_SUCCESS;
}

// Writes the four bytes without erasing. Flash normally has to be erased before it can take new
// data, so callers erase the sector first, as SetDeviceUserID does.
int32_t SAL_Common_Flash_Write32(SAL_Context* ctx, uint32_t address, uint32_t value) {
  static constexpr char kFn[] = "SAL_Common_Flash_Write32";
  if (ctx == nullptr) return Missing("ctx", kFn);
  MAL_Context* mal = nullptr;
  const int32_t r = MalOf(ctx, &mal, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (mal->handlers.Flash_Write == nullptr) return Missing("mal->Write", kFn);
  uint8_t bytes[4];
  std::memcpy(bytes, &value, sizeof(bytes));
  return Expect(mal->handlers.Flash_Write(mal, address, bytes, sizeof(bytes)), kFn);
}

// Passes the address on as given, without aligning it to the start of a sector. The erase takes
// the neighbouring data with it, so whoever calls this must have saved what is to be kept.
int32_t SAL_Common_Flash_EraseSector(SAL_Context* ctx, uint32_t address) {
  static constexpr char kFn[] = "SAL_Common_Flash_EraseSector";
  if (ctx == nullptr) return Missing("ctx", kFn);
  MAL_Context* mal = nullptr;
  const int32_t r = MalOf(ctx, &mal, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (mal->handlers.Flash_Sector_Erase == nullptr) return Missing("mal->EraseSector", kFn);
  return Expect(mal->handlers.Flash_Sector_Erase(mal, address), kFn);
}

// Puts the first character into the top byte and leaves unused bytes zero: "AB" becomes
// 0x41420000. It stops at the terminator, at length or after four characters, so longer text is
// cut without an error. The cast through uint8_t keeps a character above 0x7F from being
// sign-extended into the other bytes.
uint32_t SAL_Common_PackUserID(const char* text, size_t length) {
  uint32_t word = 0;
  for (size_t i = 0; i < 4 && i < length && text[i] != '\0'; ++i) {
    word |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (24 - 8 * i);
  }
  return word;
}

// Reverses PackUserID, top byte first: 0x41420000 gives "AB". A zero byte ends the text, and so
// does 0xFF, the state of erased flash, so a word that was never written gives an empty string. At
// most four characters and the terminator fit the five bytes of out.
void SAL_Common_UnpackUserID(uint32_t word, char out[5]) {
  size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint8_t byte = static_cast<uint8_t>(word >> shift);
    if (byte == 0 || byte == 0xFF) break;
    out[n++] = static_cast<char>(byte);
  }
  out[n] = '\0';
}

namespace {

void CopyText(const char* source, char* text, size_t length) {
  // With a length of 0 there is no room even for the terminator, and length - 1 would wrap to a
  // huge unsigned count.
  if (length == 0) return;
  std::strncpy(text, source, length - 1);
  // strncpy adds no terminator when the source fills the space, so it is set by hand; text that is
  // too long is cut without an error.
  text[length - 1] = '\0';
}

// The flash address of a stored device value: 0 when the partition table
// gave none, which is logged for `function`.
[[nodiscard]] bool FlashAddressMissing(uint32_t address, const char* function) {
  if (address != 0) return false;
  KV_LOG(KV_DL_ERROR, "%s Error: memory address zero (probably invalid partition table)\n",
         function);
  return true;
}

// Reads the flash word of a stored device value; -1 without an address.
[[nodiscard]] int32_t ReadStoredWord(SAL_Context* ctx, uint32_t address, uint32_t* word, const char* function) {
  if (FlashAddressMissing(address, function)) return GC_ERR_ERROR;
  return Expect(SAL_Common_Flash_Read32(ctx, address, word), function);
}

}  // namespace

// Asks for the serial number as text first. If that slot is empty or fails, it falls back without
// logging to the numeric one and prints it as eight hex digits, so 0x1A2B becomes "00001A2B". The
// fallback needs nine bytes of space to arrive whole.
int32_t SAL_Common_GetDeviceSerialNumber(SAL_Context* ctx, char* text, size_t length) {
  static constexpr char kFn[] = "SAL_Common_GetDeviceSerialNumber";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (text == nullptr) return Missing("string", kFn);
  DAL_Context* dal = ctx->DAL_context;
  if (dal->handlers.GetCameraSNE != nullptr &&
      dal->handlers.GetCameraSNE(dal, text, length) == GC_ERR_SUCCESS) {
    return GC_ERR_SUCCESS;
  }
  uint32_t sn = 0;
  uint32_t user_id = 0;
  if (dal->handlers.GetCameraSN == nullptr ||
      dal->handlers.GetCameraSN(dal, &sn, &user_id) != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_ERROR, "SAL_Common_GetDeviceSerialNumber error getting camera SN\n");
    return GC_ERR_ERROR;
  }
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%08X", sn);
  CopyText(buffer, text, length);
  return GC_ERR_SUCCESS;
}

// Prints the two low bytes of the stored word as hex: 0x0A1F gives "0a.1f". The upper two bytes
// are ignored.
int32_t SAL_Common_GetDeviceVersion(SAL_Context* ctx, char* text, size_t length) {
  static constexpr char kFn[] = "SAL_Common_GetDeviceVersion";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (text == nullptr) return Missing("string", kFn);
  uint32_t word = 0;
  const int32_t r = ReadStoredWord(ctx, ctx->version_memory_address, &word, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%02x.%02x", (word >> 8) & 0xFFu, word & 0xFFu);
  CopyText(buffer, text, length);
  return GC_ERR_SUCCESS;
}

// Reads the word that SetDeviceUserID stores and unpacks it, so at most four characters come back
// however long the text given to the setter was.
int32_t SAL_Common_GetDeviceUserID(SAL_Context* ctx, char* text, size_t length) {
  static constexpr char kFn[] = "SAL_Common_GetDeviceUserID";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (text == nullptr) return Missing("string", kFn);
  uint32_t word = 0;
  const int32_t r = ReadStoredWord(ctx, ctx->user_id_memory_address, &word, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  char id[5];
  SAL_Common_UnpackUserID(word, id);
  CopyText(id, text, length);
  return GC_ERR_SUCCESS;
}

// Replaces four bytes inside a flash sector by reading the sector, erasing it and writing it back
// with the new word in place.
int32_t SAL_Common_SetDeviceUserID(SAL_Context* ctx, const char* text, size_t length) {
  static constexpr char kFn[] = "SAL_Common_SetDeviceUserID";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (text == nullptr) return Missing("string", kFn);
  const uint32_t word = SAL_Common_PackUserID(text, length);
  const uint32_t address = ctx->user_id_memory_address;
  if (FlashAddressMissing(address, kFn)) return GC_ERR_ERROR;
  MAL_Context* mal = nullptr;
  int32_t r = MalOf(ctx, &mal, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // All three flash operations are checked before the first one runs, so a missing write handler
  // cannot be discovered after the sector is already erased.
  if (mal->handlers.Flash_Read == nullptr) return Missing("mal->Read", kFn);
  if (mal->handlers.Flash_Write == nullptr) return Missing("mal->Write", kFn);
  if (mal->handlers.Flash_Sector_Erase == nullptr) return Missing("mal->EraseSector", kFn);

  // The sector is read first and written back whole, so that the rest of
  // what it holds survives the erase.
  const uint64_t sector_size = mal->memory_info.sector_size_bytes;
  // Without a usable sector size there is no telling what to save, so this path erases and writes
  // back the id word alone.
  if (sector_size == 0 || sector_size > UINT32_MAX) {
    r = SAL_Common_Flash_EraseSector(ctx, address);
    if (r == GC_ERR_SUCCESS) r = SAL_Common_Flash_Write32(ctx, address, word);
    return Expect(r, kFn);
  }
  // Rounds down to the start of the sector: address 0x50010 with sectors of 0x10000 bytes gives
  // base 0x50000 and an offset of 0x10 for the word.
  const uint64_t base = address - address % sector_size;
  std::vector<uint8_t> sector(static_cast<size_t>(sector_size));
  r = Expect(mal->handlers.Flash_Read(mal, base, sector.data(), sector.size()), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Taken before the new word goes in, because this copy is what gets written back if the write
  // fails.
  const std::vector<uint8_t> original = sector;
  // Copies the word in host byte order, as Flash_Write32 does, so that GetDeviceUserID reads it
  // back correctly through Flash_Read32.
  std::memcpy(sector.data() + (address - base), &word, sizeof(word));
  r = SAL_Common_Flash_EraseSector(ctx, address);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  r = mal->handlers.Flash_Write(mal, base, sector.data(), sector.size());
  if (r != GC_ERR_SUCCESS) {
    // The erased sector gets its old content back; the write's code is
    // reported.
    if (SAL_Common_Flash_EraseSector(ctx, address) == GC_ERR_SUCCESS) {
      // The outcome of the restore is dropped on purpose: the caller should see why the write
      // failed, and r still holds that code.
      kv_discard(mal->handlers.Flash_Write(mal, base, original.data(), original.size()));
    }
  }
  return Expect(r, kFn);
}

// ---- connection status, buffer header check ----

int32_t SAL_PCIe_Common_GetDeviceConnectionStatus(SAL_Context* ctx, uint32_t* status) {
  // The output is handed on through a cast from uint32_t to int32_t, which C++ permits for the
  // signed and unsigned forms of one type. The device's code is returned without going through
  // Expect, so a failure is not logged here.
  static constexpr char kFn[] = "SAL_PCIe_Common_GetDeviceConnectionStatus";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (status == nullptr) return Missing("value", kFn);
  DAL_Context* dal = ctx->DAL_context;
  if (dal == nullptr || dal->handlers.GetDeviceConnectionStatus == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // The device writes its answer straight into the caller's value; a device
  // that answers without writing leaves the caller's value as it was.
  return dal->handlers.GetDeviceConnectionStatus(dal, reinterpret_cast<int32_t*>(status));
}

// The definition keeps the value as given, but the device context receives only bit 0, so 2 is
// stored as 2 and disables the check there. Without a device context the value is still stored and
// the call succeeds.
int32_t SAL_Common_SetBufferHeaderCheckEnabled(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_Common_SetBufferHeaderCheckEnabled";
  if (ctx == nullptr) return Missing("ctx", kFn);
  ctx->definition.BufferHeaderCheckEnabled.value = value;
  if (ctx->DAL_context != nullptr) {
    ctx->DAL_context->buffer_check_enabled = static_cast<uint8_t>(value & 1u);
  }
  KV_LOG(KV_DL_DETAIL, "SAL_Common_SetBufferHeaderCheckEnabled Value:%d\n",
         static_cast<int>(value));
  return GC_ERR_SUCCESS;
}

// ---- probes ----

int32_t SAL_GetProbeValue(SAL_Context* ctx, float* value, uint32_t probe) {
  // Selects a probe and converts its raw reading. The selection goes into the top byte of the same
  // register the result is read from, so the write must come first: probe 3 writes 0x03000000.
  static constexpr char kFn[] = "SAL_GetProbeValue";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (value == nullptr) return Missing("value", kFn);
  KV_LOG(KV_DL_DETAIL, "SAL_GetProbeValue\n");
  if (!HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  int32_t r = WriteReg(ctx, SAL_REG_PROBE, probe << 24, kFn);
  uint32_t word = 0;
  if (r == GC_ERR_SUCCESS) r = ReadReg(ctx, SAL_REG_PROBE, &word, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Only the low 16 bits are the reading, so it ranges from 0 to 65535.
  const double reading = static_cast<double>(word & 0xFFFFu);
  double result = 0.0;
  // The scale depends on the probe number. For a raw reading of 1000, an even probe up to 6 gives
  // 1000 * 1.5e-6 / 0.015 = 0.1, an odd one up to 7 gives 0.488, and probes 8 to 11 give 2 * 1000
  // * 0.000125 = 0.25. A higher number gives 0 with a success code, so callers check the range
  // themselves.
  if (probe <= 7) {
    result = (probe % 2 == 0) ? reading * 1.5e-6 / 0.015 : reading * 0.000488;
  } else if (probe <= 11) {
    result = 2.0 * reading * 0.000125;
  }
  *value = static_cast<float>(result);
  ctx->definition.ProbeValue.value = *value;
  return GC_ERR_SUCCESS;
}

// Which selectors are valid is decided by the camera's IsProbeSelector_Settable slot; its error
// code is returned as is and the old selector is kept.
int32_t SAL_ZL_X4G3_FF_SetProbeSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr char kFn[] = "SAL_ZL_X4G3_FF_SetProbeSelector";
  if (ctx == nullptr) return Missing("ctx", kFn);
  KV_LOG(KV_DL_DETAIL, "SSAL_ZL_X4G3_FF_SetProbeSelector\n");
  const int32_t r = sal_common::CallSlot(ctx->handlers.IsProbeSelector_Settable, kFn, ctx,
                                         selector);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ProbeSelector.value = selector;
  return GC_ERR_SUCCESS;
}

int32_t SAL_ZL_X4G3_FF_GetProbeValue(SAL_Context* ctx, float* value) {
  static constexpr char kFn[] = "SAL_ZL_X4G3_FF_GetProbeValue";
  if (ctx == nullptr) return Missing("ctx", kFn);
  if (value == nullptr) return Missing("value", kFn);
  KV_LOG(KV_DL_DETAIL, "SAL_ZL_X4G3_FF_GetProbeValue\n");
  const uint32_t selector = ctx->definition.ProbeSelector.value;
  // Checked again here because the setter relies on a slot that may allow other numbers, and
  // SAL_GetProbeValue would answer 0 for a probe above 11.
  if (selector > kProbeSelectorMax) {
    KV_LOG(KV_DL_ERROR, "SAL_ZL_X4G3_FF_GetProbeValue Error: Unsupported ProbeSelector\n");
    return GC_ERR_ERROR;
  }
  return SAL_GetProbeValue(ctx, value, selector);
}

// ---- supply voltage drop compensation ----

int32_t SAL_Common_X4G3_Adjustment_VoltageDropCompensation(SAL_Context* ctx,
                                                           const PowerStageStep* steps,
                                                           uint32_t size, float loaded_voltage,
                                                           float open_voltage, float current_2_4,
                                                           float current_1_8) {
  // Estimates the supply resistance from the voltage with and without a known load, then raises
  // each supply by the drop expected at its current. With open 1.30 and loaded 1.25: drop 0.05,
  // load current 1.25 / 10.06 = 0.124, resistance 0.402; at a current_1_8 of 0.2 the channels 1
  // and 8 go up by about 0.08.
  static constexpr char kFn[] = "SAL_Common_X4G3_Adjustment_VoltageDropCompensation";
  if (ctx == nullptr) return Missing("ctx", kFn);
  KV_LOG(KV_DL_DETAIL, "SAL_Common_X4G3_Adjustment_VoltageDropCompensation\n");
  // The size is in bytes, not in steps. A null table counts as empty, so the checks below still
  // run with the default nominal voltage but no supply is set.
  const uint32_t n = steps == nullptr ? 0 : size / static_cast<uint32_t>(sizeof(PowerStageStep));

  double nominal = kNominalVoltageDefault;
  for (uint32_t i = 0; i < n; ++i) {
    // If several steps use this channel, the last one in the table sets the nominal voltage.
    if (steps[i].dac_channel == kNominalChannel) nominal = steps[i].voltage;
  }
  const double open = open_voltage;
  const double loaded = loaded_voltage;
  // For a nominal 1.3 the accepted range is 1.17 to 1.43. Outside it the function returns success
  // without setting a single supply, so success does not mean that the steps were applied.
  if (open < 0.9 * nominal || open > 1.1 * nominal) {
    KV_LOG(KV_DL_ERROR,
           "SAL_IMX4xx_VoltageDropCompensation: Error - Voltage level is out of 10%% tolerance. "
           "Skipping voltage drop compensation. \n");
    return GC_ERR_SUCCESS;
  }
  const double drop = open - loaded;
  double resistance = 0.0;
  // No measurable drop leaves the resistance at 0. Unlike the skipped cases, the loop below still
  // runs and sets every step to its own table voltage.
  if (drop <= 0.0) {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX4xx_VoltageDropCompensation: Warning - MOSFET switching error or timing "
           "issue. \n");
  } else {
    // A loaded reading that no sensor board behind a usable cable gives (a
    // load current outside its working range, or a drop beyond what can be
    // made up) leaves the supplies as they are: the resistance taken from it
    // would raise the sensor rails of 1.2 to 1.5 V by volts.
    const double current = loaded / kVoltageDropLoadOhms;
    // Collected in a flag so that both warnings can be logged before the function gives up.
    bool implausible = false;
    if (drop > kVoltageDropMax) {
      KV_LOG(KV_DL_WARNING,
             "SAL_IMX4xx_VoltageDropCompensation: Warning - Cable resistance might be out of "
             "compensation range. \n");
      implausible = true;
    }
    // The load resistance cancels out, so the limits are really on the loaded voltage: for a
    // nominal 1.3, below 0.104 or above 1.56 is implausible. The lower limit also rules out a
    // current of zero before the division below.
    if (current > 1.2 * nominal / kVoltageDropLoadOhms ||
        current < 0.08 * nominal / kVoltageDropLoadOhms) {
      KV_LOG(KV_DL_WARNING,
             "SAL_IMX4xx_VoltageDropCompensation: Warning - Measuremnt malfunction or no sensor "
             "board connected. Calculated current is out of expected working range. \n");
      implausible = true;
    }
    if (implausible) return GC_ERR_SUCCESS;
    resistance = drop / current;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const PowerStageStep& s = steps[i];
    double offset = 0.0;
    // Channels 1 and 8 are raised for current_1_8, channels 2 and 4 for current_2_4. Other
    // channels keep an offset of 0 and are set to their table voltage.
    if (s.dac_channel == 1 || s.dac_channel == 8) offset = resistance * current_1_8;
    if (s.dac_channel == 2 || s.dac_channel == 4) offset = resistance * current_2_4;
    double voltage = s.voltage + offset;
    if (voltage > kDacVoltageMax) {
      KV_LOG(KV_DL_WARNING,
             "SAL_IMX4xx_PowerSupplyAdjustOverride: Warning - Cable resistance out of "
             "compensation range. DAC voltage clipped at max value. \n");
      // An excessive voltage is limited, not treated as an error, so the remaining steps are still
      // set.
      voltage = kDacVoltageMax;
    }
    // Supplies are set in table order, so the table determines the power sequence. The first
    // failure ends the loop, and the steps before it stay applied.
    const int32_t r = SAL_CMV_PowerStageSet(ctx, s.dac_select, s.dac_addr, s.dac_channel,
                                            s.voltage_calculator, s.ldac, s.power_enable, voltage);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
  }
  return GC_ERR_SUCCESS;
}

// ---- the PCIe common fill ----

void SAL_PCIe_Common_Fill_Handlers(SAL_Context* ctx) {
  // Overwrites these slots whatever they held before, so a camera's own version of one of them has
  // to be assigned after this call. Other slots are left alone.
  if (ctx == nullptr) return;
  SAL_Handlers& h = ctx->handlers;
  h.SetDeviceUserID = SAL_Common_SetDeviceUserID;
  h.GetDeviceUserID = SAL_Common_GetDeviceUserID;
  h.GetDeviceVersion = SAL_Common_GetDeviceVersion;
  h.GetDeviceSerialNumber = SAL_Common_GetDeviceSerialNumber;
  h.GetDeviceConnectionStatus = SAL_PCIe_Common_GetDeviceConnectionStatus;
  h.SetBufferHeaderCheckEnabled = SAL_Common_SetBufferHeaderCheckEnabled;
  h.GetDeviceModeID = SAL_Common_GetDeviceModeID;
  h.SetDPUnitSelector = SAL_Common_SetDPUnitSelector;
  h.SetDPProcSelector = SAL_Common_SetDPProcSelector;
  // The frame-buffer functions have no slot in this list; the two parameter handlers lead to them.
  h.SetDPParamSelector = SAL_Common_SetDPParamSelector;
  h.SetDPParamValue = SAL_Common_SetDPParamValue;
  h.GetPayloadSize = SAL_Common_GetPayloadSize;
  // Shares the function with GetPayloadSize, so a call through this slot also works from the
  // current width, height and format, and updates the stored PayloadSize.
  h.GetPayloadSize_Max = SAL_Common_GetPayloadSize;
  h.IncrementDeviceModeID = SAL_Common_IncrementDeviceModeID;
}
