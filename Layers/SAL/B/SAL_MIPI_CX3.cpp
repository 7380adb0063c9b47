// The common sensor handlers of the CX3 bridge cameras.
#include "Layers/SAL/B/SAL_MIPI_CX3.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/MAL/MAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "platform/kv_log.h"

namespace {

constexpr int kLineFatal = 0;  // the forms of these handlers quote no line
// SAL_MIPI_CX3_Configuration divides a row's bit count by this to get the row's time in
// microseconds: 1920 pixels of 16 bits are 30720 bits, about 12.85 us.
constexpr float kGpifBytesPerUs = 2390.4f;
// Length of one timing count in microseconds. A count of n stands for n + 1 steps, which is why
// the configuration subtracts 1 after dividing by it.
constexpr float kTimingCountStepUs = 10.0401611328125f;
// Upper bound of the FIFO delay, whatever the row times ask for; it also keeps the value well
// inside the 16 bits sent to the bridge.
constexpr uint32_t kFifoDelayCeiling = 500;
// Bytes counted on top of the metadata length the bridge reports when the place of the metadata in
// a frame is worked out.
constexpr uint32_t kMetadataHeaderExtra = 16;
// Bridge code for each metadata sampling mode, indexed by the mode itself, so a mode has to be
// checked against 4 before the lookup.
constexpr uint32_t kSamplingCodes[] = {0, 3, 5, 7, 9};

// Logs at the fatal level and returns; it neither throws nor ends the process, so the caller still
// has to hand back an error code.
void Fatal(const char* words, const char* function) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: %s in:../Layers/SAL/B/SAL_MIPI_Common %s/Line:%d\n", words,
         function, kLineFatal);
}

[[nodiscard]] int32_t CtxZero(const char* function) {
  Fatal("ctx is zero", function);
  return GC_ERR_INVALID_PARAMETER;
}

// The name goes into the log as given and need not match the parameter's name in the code. Text
// beyond 63 characters is cut by snprintf.
[[nodiscard]] int32_t Missing(const char* name, const char* function) {
  char words[64];
  std::snprintf(words, sizeof(words), "%s is zero", name);
  Fatal(words, function);
  return GC_ERR_INVALID_PARAMETER;
}

// Passes the result through unchanged and logs it if it is a failure. Nested calls can therefore
// log one failure several times, once for each function it passes through.
[[nodiscard]] int32_t Expect(int32_t r, const char* function) {
  if (r != GC_ERR_SUCCESS) Fatal("Expected GC_ERR_SUCCESS", function);
  return r;
}

// Calls a handler from the context's table. An empty slot is answered with GC_ERR_NOT_IMPLEMENTED
// and logged as fatal, so a setter whose check slot was not filled refuses each value. Arguments
// are taken by value; results come back through pointers such as the &format of CurrentFormat.
template <typename Fn, typename... Args>
[[nodiscard]] int32_t CallSlot(Fn slot, const char* function, SAL_Context* ctx, Args... args) {
  if (slot == nullptr) return Expect(GC_ERR_NOT_IMPLEMENTED, function);
  return Expect(slot(ctx, args...), function);
}

// Tells whether bridge registers can be reached. It dereferences ctx, so callers test ctx first.
// WriteData is not part of the test; WriteBridge checks that slot itself.
[[nodiscard]] bool HasBridge(const SAL_Context* ctx) {
  const DAL_Context* dal = ctx->DAL_context;
  return dal != nullptr && dal->handlers.SetReg != nullptr && dal->handlers.GetReg != nullptr;
}

// Needs a context that passed HasBridge: neither the DAL context nor the slot is tested again
// here. The same holds for GetBridge.
[[nodiscard]] int32_t SetBridge(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function) {
  DAL_Context* dal = ctx->DAL_context;
  return Expect(dal->handlers.SetReg(dal, DAL_UNIT_CPU, address, value), function);
}

[[nodiscard]] int32_t GetBridge(SAL_Context* ctx, uint32_t address, uint32_t* value, const char* function) {
  DAL_Context* dal = ctx->DAL_context;
  return Expect(dal->handlers.GetReg(dal, DAL_UNIT_CPU, address, value), function);
}

// Sends size bytes exactly as they lie in memory, so the type of the caller's variable fixes the
// width and byte order on the bridge side. Callers here send 1, 2 or 4 bytes.
[[nodiscard]] int32_t WriteBridge(SAL_Context* ctx, uint32_t address, const void* data, uint32_t size,
                    const char* function) {
  DAL_Context* dal = ctx->DAL_context;
  if (dal->handlers.WriteData == nullptr) return Expect(GC_ERR_NOT_IMPLEMENTED, function);
  return Expect(dal->handlers.WriteData(dal, DAL_UNIT_CPU, address, data, size), function);
}

// Cuts text that does not fit and still ends it with a zero byte. With a length of 0 there is no
// room even for that, so nothing is written.
void PutText(char* out, size_t length, const char* text) {
  if (length == 0) return;
  std::snprintf(out, length, "%s", text);
}

[[nodiscard]] uint64_t Now() { return USB_CX3_MonotonicMicroseconds(); }

// Moves the zero point of the timestamps. The caller must have checked that cx3_open_time_us is
// not null. The atomic store keeps a thread that loads the value atomically from seeing half of
// it.
void WriteOpenTime(DAL_Context* dal, uint64_t now) {
  std::atomic_ref<uint64_t>(*dal->cx3_open_time_us).store(now);
}

// Fetches the flash access layer and guarantees that Flash_Read can be called. Code that writes or
// erases has to check those two slots on its own, as SAL_MIPI_CX3_SetDeviceUserID does.
[[nodiscard]] int32_t MalOf(SAL_Context* ctx, MAL_Context** mal, const char* function) {
  *mal = ctx->MAL_context;
  if (*mal == nullptr) return Missing("mal", function);
  if ((*mal)->handlers.Flash_Read == nullptr) return Missing("mal->Read", function);
  return GC_ERR_SUCCESS;
}

// The user-id area from the flash descriptor; -10009 when blank.
[[nodiscard]] int32_t UserIdArea(SAL_Context* ctx, MAL_Context* mal, uint32_t* address, uint32_t* size,
                   const char* function) {
  uint8_t descriptor[CX3_FLASH_DESCRIPTOR_SIZE] = {};
  const int32_t r = Expect(
      mal->handlers.Flash_Read(mal, CX3_FLASH_DESCRIPTOR, descriptor, sizeof(descriptor)),
      function);
  if (r != GC_ERR_SUCCESS) return r;
  // The descriptor holds the area's address at byte 72 and its size at byte 76, both as 32-bit
  // values in host byte order. memcpy avoids reading through a pointer of the wrong type or
  // alignment.
  std::memcpy(address, descriptor + 72, 4);
  std::memcpy(size, descriptor + 76, 4);
  (void)ctx;
  // One zero field is enough to count as having no area, so callers can rely on a non-zero address
  // and size after success.
  if (*address == 0 || *size == 0) {
    KV_LOG(KV_DL_ERROR, "%s Error: no user id area in the camera flash\n", function);
    return KVGC_ERR_NOT_SUPPORTED;
  }
  return GC_ERR_SUCCESS;
}

// The pixel-format description of the current PixelFormat.
[[nodiscard]] int32_t CurrentFormat(SAL_Context* ctx, pixel_format_info_t* info, const char* function) {
  // The stored value is the fallback; a GetPixelFormat handler, where there is one, has the last
  // word, and its failure ends the lookup.
  uint32_t format = ctx->definition.PixelFormat.value;
  if (ctx->handlers.GetPixelFormat != nullptr) {
    const int32_t r = CallSlot(ctx->handlers.GetPixelFormat, function, ctx, &format);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // A non-zero answer means the format has no description, in which case info must not be used.
  if (ImageBuffer::GetPixelInfoFromFormat(format, info) != 0) {
    return Expect(GC_ERR_INVALID_VALUE, function);
  }
  return GC_ERR_SUCCESS;
}

// Pixels the device adds to each row beyond the image width. Without a CX3 device behind the DAL
// context the answer is 0, so the plain width applies.
[[nodiscard]] uint32_t ExtraPixelsPerRow(SAL_Context* ctx) {
  const USB_CX3_Device* d = USB_CX3_DeviceOf(ctx->DAL_context);
  return d == nullptr ? 0 : d->extra_pixels_per_row;
}

}  // namespace

// ---- slots ----

int32_t SAL_MIPI_CX3_SetDeviceFirmwareVersionSelector(SAL_Context* ctx, uint32_t value) {
  // Stores the choice that SAL_MIPI_CX3_GetDeviceFirmwareVersion reads later; no register is
  // touched. A refusal by the check slot leaves the old selector in place.
  static constexpr char kFn[] = "SAL_MIPI_CX3_SetDeviceFirmwareVersionSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  const int32_t r = CallSlot(ctx->handlers.IsDeviceFirmwareVersionSelector_Settable, kFn, ctx, value);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_MIPI_CX3_SetDeviceFirmwareVersionSelector Value:%d \n",
         static_cast<int>(value));
  ctx->definition.DeviceFirmwareVersionSelector.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_MIPI_CX3_GetDeviceFirmwareVersion(SAL_Context* ctx, char* text, size_t length) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_GetDeviceFirmwareVersion";
  if (ctx == nullptr) return CtxZero(kFn);
  if (text == nullptr) return Missing("val", kFn);
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  const uint32_t selector = ctx->definition.DeviceFirmwareVersionSelector.value;
  // Selector 1 is the one value with a version behind it; anything else is refused before the
  // bridge is asked.
  if (selector != 1) {
    KV_LOG(KV_DL_WARNING,
           "SAL_MIPI_CX3_GetDeviceFirmwareVersion Warning: not implemented "
           "DeviceFirmwareVersionSelector:%d\n",
           static_cast<int>(selector));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  uint32_t version = 0;
  const int32_t r = GetBridge(ctx, CX3_BRIDGE_FIRMWARE_VERSION, &version, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  char formatted[16];
  // Prints the two low bytes in hexadecimal, high byte first, and ignores the upper half of the
  // register: 326 is 0x0146 and becomes "01.46".
  std::snprintf(formatted, sizeof(formatted), "%02x.%02x", (version >> 8) & 0xFFu, version & 0xFFu);
  PutText(text, length, formatted);
  KV_LOG(KV_DL_TRACE, "SAL_MIPI_CX3_GetDeviceFirmwareVersion %d %s \n",
         static_cast<int>(selector), formatted);
  return GC_ERR_SUCCESS;
}

// Reads the version block from the flash word by word and formats one 16-bit field of it. It goes
// through the MAL context alone, so it needs no bridge registers. The first word that fails ends
// the read, with text left untouched.
int32_t SAL_MIPI_CX3_GetDeviceVersion(SAL_Context* ctx, char* text, size_t length) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_GetDeviceVersion";
  if (ctx == nullptr) return CtxZero(kFn);
  if (text == nullptr) return Missing("val", kFn);
  uint8_t block[CX3_FLASH_VERSION_BLOCK_SIZE] = {};
  // The block size has to be a multiple of 4, as each pass copies a whole word to block + at.
  for (uint32_t at = 0; at < sizeof(block); at += 4) {
    uint32_t word = 0;
    const int32_t r = SAL_MIPI_CX3_Flash_Read32(ctx, CX3_FLASH_VERSION_BLOCK + at, &word);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn);
    std::memcpy(block + at, &word, 4);
  }
  uint16_t version = 0;
  // The version sits in bytes 286 and 287, the upper half of the word read at 284. A value of
  // 0x0102 is printed as "0102".
  std::memcpy(&version, block + 286, 2);
  char formatted[8];
  std::snprintf(formatted, sizeof(formatted), "%04x", static_cast<unsigned>(version));
  PutText(text, length, formatted);
  return GC_ERR_SUCCESS;
}

int32_t SAL_MIPI_CX3_GetDeviceID(SAL_Context* ctx, char* text, size_t) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_GetDeviceID";
  if (ctx == nullptr) return CtxZero(kFn);
  if (text == nullptr) return Missing("val", kFn);
  return GC_ERR_SUCCESS;
}

// Replaces the user id in flash by reading the affected sectors, erasing them and writing back the
// surrounding bytes and the new id. All slots, the area and the sector size are checked, and the
// old contents are read, before the first erase, so a refusal up to there leaves the flash as it
// was.
int32_t SAL_MIPI_CX3_SetDeviceUserID(SAL_Context* ctx, const char* text, size_t size) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_SetDeviceUserID";
  if (ctx == nullptr) return CtxZero(kFn);
  if (text == nullptr) return Missing("string", kFn);
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  MAL_Context* mal = nullptr;
  int32_t r = MalOf(ctx, &mal, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (mal->handlers.Flash_Write == nullptr) return Missing("mal->Write", kFn);
  if (mal->handlers.Flash_Sector_Erase == nullptr) return Missing("mal->EraseSector", kFn);
  // Longer text is cut to CX3_USER_ID_MAX without an error.
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, CX3_USER_ID_MAX));
  uint8_t buffer[CX3_USER_ID_MAX + 1] = {};
  // The buffer is one byte longer than the longest id and filled with zeros, so the copied text is
  // followed by a terminator. strnlen keeps the read inside size when text has no terminator of
  // its own.
  std::memcpy(buffer, text, strnlen(text, n));
  uint32_t area = 0;
  uint32_t area_size = 0;
  r = UserIdArea(ctx, mal, &area, &area_size, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint64_t sector = mal->memory_info.sector_size_bytes;
  // The size is a divisor below, so zero has to be refused here.
  if (sector == 0) return Expect(GC_ERR_INVALID_PARAMETER, kFn);
  // Every sector the area or the new text touches is erased, so that no
  // byte is ever programmed over unerased flash; what those sectors hold
  // outside the area is read first and put back.
  const uint64_t end = static_cast<uint64_t>(area) + std::max<uint64_t>(area_size, n + 1);
  // Rounds the start down and the end up to sector borders. With sectors of 4096, an area at 7936
  // and 300 bytes in size, end is 8236, first is 4096 and last is 12288: two sectors are saved and
  // erased.
  const uint64_t first = area - area % sector;
  const uint64_t last = (end + sector - 1) / sector * sector;
  std::vector<uint8_t> kept(static_cast<size_t>(last - first));
  r = Expect(mal->handlers.Flash_Read(mal, first, kept.data(), kept.size()), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  for (uint64_t at = first; at < last; at += sector) {
    r = Expect(mal->handlers.Flash_Sector_Erase(mal, at), kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Writes back a range of the saved bytes; from and to are flash addresses inside first to last.
  // A range of nothing but 0xFF is skipped, since erased flash already reads that way. An empty
  // range is skipped too, because all_of is true for it.
  auto restore = [&](uint64_t from, uint64_t to) -> int32_t {
    const uint8_t* bytes = kept.data() + (from - first);
    const size_t count = static_cast<size_t>(to - from);
    if (std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0xFF; })) return 0;
    return Expect(mal->handlers.Flash_Write(mal, from, bytes, count), kFn);
  };
  // The surroundings go back before the new id: first what lies in front of the area, then what
  // follows end. Each step runs only if the one before it succeeded, so r holds the first failure.
  r = restore(first, area);
  if (r == GC_ERR_SUCCESS) r = restore(end, last);
  // Writes the text and at least one zero byte. The rest of the area stays erased, and an empty
  // text is stored as a single zero.
  if (r == GC_ERR_SUCCESS) r = Expect(mal->handlers.Flash_Write(mal, area, buffer, n + 1), kFn);
  if (r != GC_ERR_SUCCESS) {
    // A write that failed after the erase: the sectors get back all they
    // held, the old user id included; the failure is reported.
    bool erased = true;
    // The sectors may be partly programmed by now, so they are erased again first. If one erase
    // fails the loop stops and nothing is written back, as that would program over unerased bytes.
    // The results here do not replace r.
    for (uint64_t at = first; at < last && erased; at += sector) {
      erased = mal->handlers.Flash_Sector_Erase(mal, at) == GC_ERR_SUCCESS;
    }
    if (erased) (void)restore(first, last);
  }
  return r;
}

// Reads the id that SAL_MIPI_CX3_SetDeviceUserID stored. The area's address comes from the same
// descriptor; the read length is fixed at CX3_USER_ID_MAX and does not depend on the area's size.
int32_t SAL_MIPI_CX3_GetDeviceUserID(SAL_Context* ctx, char* out, size_t size) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_GetDeviceUserID";
  if (ctx == nullptr) return CtxZero(kFn);
  if (out == nullptr) return Missing("val", kFn);
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  MAL_Context* mal = nullptr;
  int32_t r = MalOf(ctx, &mal, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t area = 0;
  uint32_t area_size = 0;
  r = UserIdArea(ctx, mal, &area, &area_size, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint8_t stored[CX3_USER_ID_MAX] = {};
  r = Expect(mal->handlers.Flash_Read(mal, area, stored, sizeof(stored)), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const size_t n = std::min<size_t>(size, CX3_USER_ID_MAX);
  // Erased flash reads as 0xFF, so an id never written is reported as an empty string. With a size
  // of 0 there is nothing to write, not even a terminator.
  if (n == 0 || std::all_of(stored, stored + n, [](uint8_t b) { return b == 0xFF; })) {
    if (size > 0) out[0] = '\0';
    return GC_ERR_SUCCESS;
  }
  const size_t text = strnlen(reinterpret_cast<const char*>(stored), n);
  std::memcpy(out, stored, text);
  // An id that fills out completely gets no terminator: with a size of 16 and 16 or more stored
  // characters, 16 bytes are copied and no zero follows. Callers have to go by size.
  if (text < size) out[text] = '\0';
  return GC_ERR_SUCCESS;
}

int32_t SAL_MIPI_CX3_SetAcquisitionBurstFrameCount(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_SetAcquisitionBurstFrameCount";
  if (ctx == nullptr) return CtxZero(kFn);
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  int32_t r = CallSlot(ctx->handlers.IsAcquisitionBurstFrameCount_Settable, kFn, ctx, value);
  if (r != GC_ERR_SUCCESS) return r;
  // The bridge is written first, so the definition keeps the old count when the write fails.
  r = SetBridge(ctx, CX3_BRIDGE_BURST_FRAME_COUNT, value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.AcquisitionBurstFrameCount.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_MIPI_CX3_SetTriggerDelay(SAL_Context* ctx, float delay_us) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_SetTriggerDelay";
  if (ctx == nullptr) return CtxZero(kFn);
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  // Tested ahead of the check slot and the register, so a running acquisition never sees the delay
  // change through this handler.
  if (ctx->acquisition_running) {
    KV_LOG(KV_DL_ERROR, "SAL_MIPI_CX3_SetTriggerDelay ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  const int32_t r = CallSlot(ctx->handlers.IsTriggerDelay_Settable, kFn, ctx, delay_us);
  if (r != GC_ERR_SUCCESS) return r;
  // The register takes whole microseconds and the cast drops the fraction: 12.9 is sent as 12.
  return SetBridge(ctx, CX3_BRIDGE_TRIGGER_DELAY, static_cast<uint32_t>(delay_us), kFn);
}

// The check slot decides whether a value is allowed; the feature flag decides whether it is sent.
// On a bridge without the flag an allowed value is answered with success and no register is
// written. The flags come from SAL_MIPI_CX3_InitializeCommon, which has to run first.
int32_t SAL_MIPI_CX3_SetTriggerOverlap(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_SetTriggerOverlap";
  if (ctx == nullptr) return CtxZero(kFn);
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  int32_t r = CallSlot(ctx->handlers.IsTriggerOverlap_Settable, kFn, ctx, value);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->DAL_context->cx3_feature_flags & CX3_FLAG_TRIGGER_OVERLAP) {
    r = SetBridge(ctx, CX3_BRIDGE_TRIGGER_OVERLAP, value, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_MIPI_CX3_TriggerSoftware(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_TriggerSoftware";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_MIPI_CX3_TriggerSoftware\n");
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  const uint8_t one = 1;
  const int32_t r = WriteBridge(ctx, CX3_BRIDGE_SOFTWARE_TRIGGER, &one, 1, kFn);
  // Among the failures of the write, a timeout is the one handed to the caller. Others are logged
  // by Expect, and the handler still answers with success.
  if (r == GC_ERR_TIMEOUT) {
    KV_LOG(KV_DL_ERROR, "SAL_MIPI_CX3_TriggerSoftware ERROR: software trigger command timeout\n");
    return r;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_MIPI_CX3_SetLineSelector(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_SetLineSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  const int32_t r = CallSlot(ctx->handlers.IsLineSelector_Settable, kFn, ctx, value);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.LineSelector.value = value;
  return GC_ERR_SUCCESS;
}

// Refuses 1 and accepts other values without writing them to the bridge or to the definition.
int32_t SAL_MIPI_CX3_SetLineInverter(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_SetLineInverter";
  if (ctx == nullptr) return CtxZero(kFn);
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  if (value == 1) {
    KV_LOG(KV_DL_ERROR, "SAL_MIPI_CX3_SetLineInverter Error: Invalid mode selected %d\n",
           static_cast<int>(value));
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_MIPI_CX3_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_SetTestPatternGeneratorSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_MIPI_CX3_SetTestPatternGeneratorSelector\n");
  // Just 0 and 2 exist as selectors here; a refused one changes neither field.
  if (selector != 0 && selector != 2) {
    KV_LOG(KV_DL_ERROR, "SAL_MIPI_CX3_SetTestPatternGeneratorSelector ERROR: invalid selector: %d\n",
           static_cast<int>(selector));
    return GC_ERR_INVALID_VALUE;
  }
  // Brings the visible TestPattern in line with the pattern kept in the context. Both selectors
  // load the same value.
  ctx->definition.TestPattern.value = ctx->sensor_test_pattern;
  ctx->definition.TestPatternGeneratorSelector.value = selector;
  return GC_ERR_SUCCESS;
}

int32_t SAL_MAPI_CX3_SetImageUserData(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_MAPI_CX3_SetImageUserData";
  if (ctx == nullptr) return CtxZero(kFn);
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  return SetBridge(ctx, CX3_BRIDGE_IMAGE_USER_DATA, value, kFn);
}

// Chooses what resets the timestamp. For the software source the choice itself performs a reset at
// once; for other sources it is merely stored. The result depends on TimestampResetMode, so the
// mode has to be set before the source.
int32_t SAL_MIPI_CX3_SetTimestampResetSource(SAL_Context* ctx, uint32_t source) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_SetTimestampResetSource";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_MIPI_CX3_SetTimestampResetSource: %d\n", static_cast<int>(source));
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  const int32_t r = CallSlot(ctx->handlers.IsTimestampResetSource_Settable, kFn, ctx, source);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t mode = ctx->definition.TimestampResetMode.value;
  // Modes 0 and 1 are the ones handled; a higher stored mode is refused before anything changes.
  if (mode > 1) return GC_ERR_NOT_IMPLEMENTED;
  if (source == CX3_TIMESTAMP_RESET_SOURCE_SOFTWARE) {
    DAL_Context* dal = ctx->DAL_context;
    if (dal->cx3_open_time_us == nullptr) return GC_ERR_NOT_INITIALIZED;
    // The reset makes the present moment the new open time; no bridge register is involved.
    WriteOpenTime(dal, Now());
    // In mode 0 the software source does not stay selected: the reset happens and the source falls
    // back to 0. In mode 1 it remains stored.
    ctx->definition.TimestampResetSource.value = mode != 0 ? source : 0;
    return GC_ERR_SUCCESS;
  }
  ctx->definition.TimestampResetSource.value = source;
  return GC_ERR_SUCCESS;
}

// Stores the mode without resetting anything; it takes effect when
// SAL_MIPI_CX3_SetTimestampResetSource is called next.
int32_t SAL_MIPI_CX3_SetTimestampResetMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_SetTimestampResetMode";
  if (ctx == nullptr) return CtxZero(kFn);
  const int32_t r = CallSlot(ctx->handlers.IsTimestampResetMode_Settable, kFn, ctx, mode);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_MIPI_CX3_SetTimestampResetMode: %d\n", static_cast<int>(mode));
  ctx->definition.TimestampResetMode.value = mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_MIPI_CX3_SetTimestampResetSourceInvert(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_SetTimestampResetSourceInvert";
  if (ctx == nullptr) return CtxZero(kFn);
  const int32_t r = CallSlot(ctx->handlers.IsTimestampResetSourceInvert_Settable, kFn, ctx, value);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_MIPI_CX3_SetTimestampResetSourceInvert: %d\n", static_cast<int>(value));
  ctx->definition.TimestampResetSourceInvert.value = value;
  return GC_ERR_SUCCESS;
}

// Does the same reset as choosing the software source, but asks no check slot and leaves the
// stored source and mode alone.
int32_t SAL_MIPI_CX3_TimestampReset(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_TimestampReset";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_MIPI_CX3_TimestampReset\n");
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  DAL_Context* dal = ctx->DAL_context;
  if (dal->cx3_open_time_us == nullptr) return GC_ERR_NOT_INITIALIZED;
  WriteOpenTime(dal, Now());
  return GC_ERR_SUCCESS;
}

int32_t SAL_MIPI_CX3_IncrementDeviceModeID(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_IncrementDeviceModeID";
  if (ctx == nullptr) {
    Fatal("ctx is NULL", kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  // Counts up to and including CX3_DEVICE_MODE_ID_MAX, then starts again at 0. The comparison with
  // >= also brings a value beyond the maximum back to 0.
  ctx->device_mode_id = ctx->device_mode_id >= CX3_DEVICE_MODE_ID_MAX ? 0 : ctx->device_mode_id + 1;
  DAL_Context* dal = ctx->DAL_context;
  // Read by the back end on the acquisition path.
  std::atomic_ref<uint32_t>(dal->device_mode_id).store(ctx->device_mode_id);
  // Exposure time and gain are published with the new id, taken from the definition, so they must
  // be up to date there before this call. Each store is atomic by itself; the three do not form
  // one atomic step.
  std::atomic_ref<float>(dal->cx3_exposure_time_us).store(ctx->definition.ExposureTime.value);
  std::atomic_ref<float>(dal->cx3_gain).store(ctx->definition.Gain.value);
  return GC_ERR_SUCCESS;
}

// Judges the new width together with the height and offsets as they stand in the definition now.
// The three handlers below do the same, each swapping in its own value.
int32_t SAL_MIPI_CX3_IsWidth_Settable(SAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return CtxZero("SAL_MIPI_CX3_IsWidth_Settable");
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_MIPI_CX3_IsROIValid(ctx, value, d.Height.value, d.OffsetX.value, d.OffsetY.value);
}

int32_t SAL_MIPI_CX3_IsHeight_Settable(SAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return CtxZero("SAL_MIPI_CX3_IsHeight_Settable");
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_MIPI_CX3_IsROIValid(ctx, d.Width.value, value, d.OffsetX.value, d.OffsetY.value);
}

int32_t SAL_MIPI_CX3_IsOffsetX_Settable(SAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return CtxZero("SAL_MIPI_CX3_IsOffsetX_Settable");
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_MIPI_CX3_IsROIValid(ctx, d.Width.value, d.Height.value, value, d.OffsetY.value);
}

int32_t SAL_MIPI_CX3_IsOffsetY_Settable(SAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return CtxZero("SAL_MIPI_CX3_IsOffsetY_Settable");
  const SAL_CameraDefinition& d = ctx->definition;
  return SAL_MIPI_CX3_IsROIValid(ctx, d.Width.value, d.Height.value, d.OffsetX.value, value);
}

int32_t SAL_MIPI_CX3_SetMetadataSamplingModeDefault(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_SetMetadataSamplingModeDefault";
  if (ctx == nullptr) return CtxZero(kFn);
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  // Narrower than SAL_MIPI_CX3_SetMetadataSamplingMode, which accepts 0 to 4: modes 1 to 3 are
  // refused here before the bridge is asked.
  if (mode != 0 && mode != 4) {
    KV_LOG(KV_DL_ERROR,
           "SAL_MIPI_CX3_SetMetadataSamplingModeDefault Error: Invalid metadata sampling point "
           "(%d)\n",
           static_cast<int>(mode));
    return GC_ERR_INVALID_PARAMETER;
  }
  // A bridge that refuses the mode is the answer: the mode stays as it was.
  return SAL_MIPI_CX3_SetMetadataSamplingMode(ctx, mode);
}

// Overwrites the slots listed here and leaves the others as they are, so a sensor's own version of
// one of them has to be installed after this call. Apart from the four for the image region, the
// _Settable slots the setters consult are not filled here; until something fills them, those
// setters answer GC_ERR_NOT_IMPLEMENTED.
void SAL_MIPI_CX3_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& h = ctx->handlers;
  h.SetDeviceFirmwareVersionSelector = SAL_MIPI_CX3_SetDeviceFirmwareVersionSelector;
  h.GetDeviceFirmwareVersion = SAL_MIPI_CX3_GetDeviceFirmwareVersion;
  h.GetDeviceVersion = SAL_MIPI_CX3_GetDeviceVersion;
  h.GetDeviceID = SAL_MIPI_CX3_GetDeviceID;
  h.SetDeviceUserID = SAL_MIPI_CX3_SetDeviceUserID;
  h.GetDeviceUserID = SAL_MIPI_CX3_GetDeviceUserID;
  h.GetAcquisitionFrameRate = SAL_Common_GetAcquisitionFrameRate;
  h.SetAcquisitionBurstFrameCount = SAL_MIPI_CX3_SetAcquisitionBurstFrameCount;
  h.SetTriggerDelay = SAL_MIPI_CX3_SetTriggerDelay;
  h.SetTriggerOverlap = SAL_MIPI_CX3_SetTriggerOverlap;
  h.TriggerSoftware = SAL_MIPI_CX3_TriggerSoftware;
  h.SetLineSelector = SAL_MIPI_CX3_SetLineSelector;
  h.SetLineInverter = SAL_MIPI_CX3_SetLineInverter;
  h.SetTestPatternGeneratorSelector = SAL_MIPI_CX3_SetTestPatternGeneratorSelector;
  h.SetImageUserData = SAL_MAPI_CX3_SetImageUserData;
  h.SetTimestampResetSource = SAL_MIPI_CX3_SetTimestampResetSource;
  h.SetTimestampResetMode = SAL_MIPI_CX3_SetTimestampResetMode;
  h.SetTimestampResetSourceInvert = SAL_MIPI_CX3_SetTimestampResetSourceInvert;
  h.TimestampReset = SAL_MIPI_CX3_TimestampReset;
  h.IncrementDeviceModeID = SAL_MIPI_CX3_IncrementDeviceModeID;
  h.IsWidth_Settable = SAL_MIPI_CX3_IsWidth_Settable;
  h.IsHeight_Settable = SAL_MIPI_CX3_IsHeight_Settable;
  h.IsOffsetX_Settable = SAL_MIPI_CX3_IsOffsetX_Settable;
  h.IsOffsetY_Settable = SAL_MIPI_CX3_IsOffsetY_Settable;
  // Installs the narrow variant that takes modes 0 and 4.
  h.SetMetadataSamplingMode = SAL_MIPI_CX3_SetMetadataSamplingModeDefault;
}

// ---- called by the sensor files ----

int32_t SAL_MIPI_CX3_InitializeCommon(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_InitializeCommon";
  if (ctx == nullptr) {
    Fatal("ctx is NULL", kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  DAL_Context* dal = ctx->DAL_context;
  // Cleared before the first read, so that a failure cannot leave the flags of an earlier
  // initialization in force.
  dal->cx3_feature_flags = 0;
  uint32_t version = 0;
  int32_t r = GetBridge(ctx, CX3_BRIDGE_FIRMWARE_VERSION, &version, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The register is compared as a plain number: 309 sets no flag, and 320 sets just this one.
  if (version > 309) dal->cx3_feature_flags |= CX3_FLAG_VERSION_ABOVE_309;
  if (version > 326) {
    uint32_t flags = 0;
    r = GetBridge(ctx, CX3_BRIDGE_FEATURE_FLAGS, &flags, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    // From 327 on the bridge describes itself, and its word replaces the flags instead of adding
    // to them. The flag set above survives only if the bridge's word contains it.
    dal->cx3_feature_flags = flags;
  }
  // SAL_IsImageSizeCorrectForDmaBuffers relies on both values when this flag is set. Without the
  // flag they are not read, and the fields keep what they held.
  if (dal->cx3_feature_flags & CX3_FLAG_DMA_BUFFER_MODE) {
    r = GetBridge(ctx, CX3_BRIDGE_DMA_BUFFER_SIZE, &dal->cx3_stream_dmabuff_size, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    r = GetBridge(ctx, CX3_BRIDGE_METADATA_LENGTH, &dal->metadata_length, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// Works out the bridge's FIFO delay, row length and timing count from the sensor's row times and
// the current pixel format, and writes them in that order. All range checks precede the first
// write; a failed write leaves the ones before it in force. It has to run again when the width or
// the format changes, as both enter the results.
int32_t SAL_MIPI_CX3_Configuration(SAL_Context* ctx, uint32_t clock_hz, uint32_t lanes,
                                   float row_time_cpi_cx3_mipi_us, float longest_row_time_us,
                                   float t_a_us, float t_b_us) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_Configuration";
  if (ctx == nullptr) return CtxZero(kFn);
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  pixel_format_info_t info{};
  int32_t r = CurrentFormat(ctx, &info, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t S = info.storage_bits;
  const uint32_t B = info.data_bits;
  // The flag of the formats that carry two samples per pixel.
  const bool P = info.multi_component != 0;
  // The added pixels travel through the bridge as well, so they count in the row time, the limits
  // and the row length.
  const uint32_t W = ctx->definition.Width.value + ExtraPixelsPerRow(ctx);
  // Time to move one row out of the bridge. Two-sample formats are counted with their data bits,
  // others with their storage bits.
  const float gpif = static_cast<float>(W) * static_cast<float>(P ? B : S) / kGpifBytesPerUs;
  // A row that takes longer to leave than to arrive cannot be kept up with, so the settings are
  // refused.
  if (gpif > row_time_cpi_cx3_mipi_us) {
    KV_LOG(KV_DL_ERROR, "SAL_MIPI_CX3_Configuration row_time_cx3_gpif_us > row_time_cpi_cx3_mipi_us\n");
    return GC_ERR_ERROR;
  }
  // The two ends of the allowed delay, each being the slack between a row time and the output
  // time. With an output time of 12.85 us and row times of 14 and 20 us they are 1.15 and 7.15 us.
  const float fifo_delay_max_us = longest_row_time_us - gpif;
  const float fifo_delay_min_us = row_time_cpi_cx3_mipi_us - gpif;
  if (fifo_delay_max_us < 0.0f || fifo_delay_min_us < 0.0f) {
    KV_LOG(KV_DL_ERROR,
           "SAL_MIPI_CX3_Configuration fifo_delay_max_us or fifo_delay_min_us can't be < 0\n");
    return GC_ERR_ERROR;
  }
  // Happens when the longest row time is below the row time on the MIPI side.
  if (fifo_delay_max_us < fifo_delay_min_us) {
    KV_LOG(KV_DL_ERROR, "SAL_MIPI_CX3_Configuration fifo_delay_max_us < fifo_delay_min_us\n");
    return GC_ERR_ERROR;
  }
  // Duration of 32 clock periods in microseconds: 0.32 at 100 MHz.
  const float t = 1000000.0f / static_cast<float>(clock_hz) * 32.0f;
  const float lanes_f = static_cast<float>(lanes);
  // Converts both ends to counts and takes their middle, with 2.5 counts taken off the sum first.
  // For 7.15 and 1.15 us, 4 lanes and t = 0.32 this is (178.7 - 2.5 + 28.7) / 2, about 102.
  const float x = ((fifo_delay_max_us * 2.0f * lanes_f) / t - 2.5f +
                   (fifo_delay_min_us * 2.0f * lanes_f) / t) *
                  0.5f;
  // Small and negative results become 1. The test comes before the cast because converting a
  // negative float to an unsigned type is undefined.
  uint32_t fifo = x < 1.0f ? 1u : static_cast<uint32_t>(x);
  // Caps the delay at the number of 32-bit words in a row, or at the ceiling if that is lower.
  // 1920 pixels of 16 bits give 960 words, so 500 applies; 640 pixels of 8 bits give 160.
  const uint32_t limit = (W * S) / 32;
  fifo = std::min(fifo, limit <= kFifoDelayCeiling ? limit : kFifoDelayCeiling);
  // Two-sample formats have a second cap based on the data bits, matching the way their row time
  // was computed.
  if (P) fifo = std::min(fifo, (W * B) / 32);
  const uint16_t fifo16 = static_cast<uint16_t>(fifo);
  r = WriteBridge(ctx, CX3_BRIDGE_FIFO_DELAY, &fifo16, 2, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Row length in units of data_bits: 1920 pixels stored in 16 bits with 12 data bits give 2560.
  // Two-sample formats use the width as it is. The test for B guards the division, and the low 16
  // bits are what is sent.
  const uint16_t row_length = static_cast<uint16_t>(P ? W : (B == 0 ? 0 : W * S / B));
  r = WriteBridge(ctx, CX3_BRIDGE_ROW_LENGTH, &row_length, 2, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Count for t_a plus half of t_b, less one because a count of 0 already spans one step.
  const float steps = (t_a_us + t_b_us / 2.0f) / kTimingCountStepUs - 1.0f;
  // Adding 0.5 before the cast rounds to the nearest count. For t_a = 90 and t_b = 20, 100 us are
  // 9.96 steps, steps is 8.96 and the count is 9. Two zero times give -0.5, which the cast turns
  // into 0.
  const int timing = static_cast<int>(static_cast<double>(steps) + 0.5);
  const uint8_t timing_byte = static_cast<uint8_t>(timing & 0xFF);
  return WriteBridge(ctx, CX3_BRIDGE_TIMING_COUNT, &timing_byte, 1, kFn);
}

// Writes four values in a fixed order and stops at the first failure, leaving the earlier ones in
// the bridge. period and its product with multiplier go out as raw 4-byte floats: 3 and 2.5 send
// 2.5 and 7.5.
int32_t SAL_MIPI_CX3_SetXHSsequence(SAL_Context* ctx, uint16_t first, uint32_t multiplier,
                                    uint16_t second, float period) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_SetXHSsequence";
  if (ctx == nullptr) return CtxZero(kFn);
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  int32_t r = WriteBridge(ctx, CX3_BRIDGE_XHS_FIRST, &first, 2, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteBridge(ctx, CX3_BRIDGE_XHS_PERIOD, &period, 4, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const float product = static_cast<float>(multiplier) * period;
  r = WriteBridge(ctx, CX3_BRIDGE_XHS_PRODUCT, &product, 4, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteBridge(ctx, CX3_BRIDGE_XHS_SECOND, &second, 2, kFn);
}

// Answers 1 for a usable size and 0 otherwise, not a GC_ERR code; errors also give 0. It is more
// than a query: in DMA buffer mode it stores the metadata offsets for the tested size in the DAL
// context, so the last call decides what they hold.
int32_t SAL_IsImageSizeCorrectForDmaBuffers(SAL_Context* ctx, uint32_t width, uint32_t height,
                                            uint32_t extra_lines, uint32_t extra_columns,
                                            const pixel_format_info_t* format) {
  if (ctx == nullptr || ctx->DAL_context == nullptr) {
    KV_LOG(KV_DL_ERROR, "SAL_IsImageSizeCorrectForDmaBuffers Error: DAL context is not available\n");
    return 0;
  }
  if (format == nullptr) return 0;
  DAL_Context* dal = ctx->DAL_context;
  const uint64_t S = format->storage_bits;
  // Frame size including the extra lines and columns. The product is formed in 64 bits and divided
  // by 8 once at the end, so packed formats lose no bits row by row.
  const uint64_t bytes =
      (static_cast<uint64_t>(height + extra_lines) * S * (width + extra_columns)) / 8;
  // 512 and 1024 bytes are the USB bulk packet sizes of high speed and SuperSpeed.
  const uint64_t packet = dal->cx3_usb_speed == 2 ? 512 : 1024;
  // A frame made of whole packets is refused. 1920 x 1080 at 8 bits is 2073600 bytes, exactly 2025
  // packets of 1024, so that size fails.
  if (bytes % packet == 0) return 0;
  // Without DMA buffer mode the packet test is the whole check, and the metadata fields are not
  // touched.
  if (!(dal->cx3_feature_flags & CX3_FLAG_DMA_BUFFER_MODE)) return 1;
  if (dal->cx3_stream_dmabuff_size == 0) {
    KV_LOG(KV_DL_ERROR,
           "SAL_IsImageSizeCorrectForDmaBuffers Error: stream_dmabuff_size_bytes is zero\n");
    return 0;
  }
  // Bytes left for the last DMA buffer. The metadata has to lie entirely inside it: 1936 x 1096 at
  // 8 bits is 2121856 bytes, which leaves 8320 with buffers of 16384. A remainder of 0 always
  // fails, since header is at least 16.
  const uint64_t rest = bytes % dal->cx3_stream_dmabuff_size;
  const uint64_t header = static_cast<uint64_t>(dal->metadata_length) + kMetadataHeaderExtra;
  // On this sensor the extra lines are counted as lying behind the metadata, so their bytes move
  // the offset further towards the start.
  const uint64_t extra = DAL_GetAttrSensorType(dal) == CX3_SENSOR_IMX556
                             ? (static_cast<uint64_t>(extra_lines) * S * width) / 8
                             : 0;
  if (rest < header + extra) return 0;
  // Cannot go below zero, because rest is at most bytes and has just been found large enough. With
  // 2121856 bytes and a header of 64 the offset is 2121792.
  const uint64_t offset = bytes - header - extra;
  dal->metadata_offset = static_cast<uint32_t>(offset);
  dal->skipped_header_bytes = 0;
  // Number of rows to step back for the bytes that replace the metadata. Two rows keep the same
  // row parity, which one row does not.
  const int64_t k = ctx->definition.PixelColorFilter.value == 1 ? 1 : 2;
  // Computed with a sign so that an image with too few rows shows up as negative. For an offset of
  // 2121792 and rows of 1936 bytes, two rows back is 2117920.
  const int64_t replacement =
      static_cast<int64_t>(offset) - k * static_cast<int64_t>((width + extra_columns) * S / 8);
  if (replacement < 0) {
    KV_LOG(KV_DL_ERROR,
           "SAL_IsImageSizeCorrectForDmaBuffers Error: source correction offset is negative (%d)\n",
           static_cast<int>(replacement));
    return 0;
  }
  dal->metadata_replacement_offset = static_cast<uint32_t>(replacement);
  return 1;
}

// Starts from the wanted size and shrinks it until SAL_IsImageSizeCorrectForDmaBuffers accepts it,
// then stores the result in the definition. The definition is left alone if no size is found.
int32_t SAL_MIPI_CX3_FindImageResolution(SAL_Context* ctx, uint32_t width, uint32_t height,
                                         uint32_t extra_lines, uint32_t extra_columns) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_FindImageResolution";
  if (ctx == nullptr) return CtxZero(kFn);
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  SAL_CameraDefinition& d = ctx->definition;
  if (width > d.WidthMax.value) {
    KV_LOG(KV_DL_ERROR, "SAL_MIPI_CX3_FindImageResolution desired width is too high\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (height > d.HeightMax.value) {
    KV_LOG(KV_DL_ERROR, "SAL_MIPI_CX3_FindImageResolution desired height is too high\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  pixel_format_info_t info{};
  int32_t r = CurrentFormat(ctx, &info, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // A successful call leaves the metadata offsets of exactly this size in the DAL context.
  // Therefore no other size may be tested between the first success and the register write at the
  // end.
  auto fits = [&](uint32_t w, uint32_t h) {
    return SAL_IsImageSizeCorrectForDmaBuffers(ctx, w, h, extra_lines, extra_columns, &info) == 1;
  };
  const uint32_t w_inc = d.Width.inc;
  const uint32_t h_inc = d.Height.inc;
  // The width is rounded down to its increment; a zero increment would divide by zero and is
  // skipped. The height is taken as given.
  if (w_inc != 0) width -= width % w_inc;
  bool found = fits(width, height);
  // Bounds the search even when no step is allowed: each pass spends one step of area. 1920 x 1080
  // with increments of 8 and 2 gives at most 129599 passes, and a zero increment gives none.
  uint64_t budget = static_cast<uint64_t>(width) * height;
  const uint64_t step = static_cast<uint64_t>(w_inc) * h_inc;
  while (!found && step != 0 && budget > step) {
    budget -= step;
    // Width is tried first. At 8 bits without DMA buffer mode, 1920 x 1080 fails and 1912 x 1080
    // passes, being 2064960 bytes or 576 more than 2016 packets of 1024. Comparing with the
    // increment first keeps the unsigned subtraction above zero.
    if (width > w_inc && ctx->handlers.IsWidth_Settable != nullptr &&
        ctx->handlers.IsWidth_Settable(ctx, width - w_inc) == GC_ERR_SUCCESS) {
      width -= w_inc;
      if (fits(width, height)) {
        found = true;
        break;
      }
    }
    // Reached with the width already reduced when that step was allowed but did not fit, so both
    // dimensions can shrink in one pass.
    if (height > h_inc && ctx->handlers.IsHeight_Settable != nullptr &&
        ctx->handlers.IsHeight_Settable(ctx, height - h_inc) == GC_ERR_SUCCESS) {
      height -= h_inc;
      if (fits(width, height)) found = true;
    }
  }
  if (!found) {
    KV_LOG(KV_DL_ERROR, "SAL_MIPI_CX3_FindImageResolution couldn't find appropriate resolution\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  d.Width.value = width;
  d.Height.value = height;
  DAL_Context* dal = ctx->DAL_context;
  dal->cx3_width_max = d.WidthMax.value;
  dal->cx3_height_max = d.HeightMax.value;
  // Tells the bridge where the metadata goes, using the offset the last successful test stored.
  if (dal->cx3_feature_flags & CX3_FLAG_DMA_BUFFER_MODE) {
    r = SetBridge(ctx, CX3_BRIDGE_METADATA_OFFSET, dal->metadata_offset, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// The four region checks above end here. It reads the definition alone, so it also works while no
// bridge is attached.
int32_t SAL_MIPI_CX3_IsROIValid(SAL_Context* ctx, uint32_t width, uint32_t height,
                                uint32_t offset_x, uint32_t offset_y) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_IsROIValid";
  if (ctx == nullptr) return CtxZero(kFn);
  return sal_common::CheckRoiGeometry(ctx->definition, width, height, offset_x, offset_y,
                                      KV_DL_ERROR, kFn);
}

// Covers the modes between 0 and 4 that SAL_MIPI_CX3_SetMetadataSamplingModeDefault refuses.
bool SAL_MIPI_CX3_IsMetadataSamplingModeValid(uint32_t mode) { return mode >= 1 && mode <= 3; }

int32_t SAL_MIPI_CX3_SetMetadataSamplingMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_SetMetadataSamplingMode";
  if (ctx == nullptr) return CtxZero(kFn);
  if (!HasBridge(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  // Protects the table lookup below, which has five entries.
  if (mode > 4) {
    KV_LOG(KV_DL_ERROR,
           "SAL_MIPI_CX3_SetMetadataSamplingMode Error: Invalid metadata sampling point (%d)\n",
           static_cast<int>(mode));
    return GC_ERR_INVALID_PARAMETER;
  }
  // Sends the code, not the mode: mode 3 goes out as 7. The definition and the DAL flag follow
  // only after the bridge has accepted it.
  const int32_t r = SetBridge(ctx, CX3_BRIDGE_METADATA_SAMPLING, kSamplingCodes[mode], kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.MetadataSamplingMode.value = mode;
  // Every mode except 0 marks the images as carrying metadata.
  ctx->DAL_context->metadata_in_image = mode != 0 ? 1 : 0;
  return GC_ERR_SUCCESS;
}

// Reads four flash bytes as one value in host byte order. On failure *value is left as it was, so
// callers must look at the result first.
int32_t SAL_MIPI_CX3_Flash_Read32(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  static constexpr char kFn[] = "SAL_MIPI_CX3_Flash_Read32";
  if (ctx == nullptr) return CtxZero(kFn);
  if (value == nullptr) return Missing("val", kFn);
  MAL_Context* mal = nullptr;
  const int32_t r = MalOf(ctx, &mal, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint8_t bytes[4] = {};
  const int32_t read = Expect(mal->handlers.Flash_Read(mal, address, bytes, sizeof(bytes)), kFn);
  if (read == GC_ERR_SUCCESS) std::memcpy(value, bytes, 4);
  return read;
}
