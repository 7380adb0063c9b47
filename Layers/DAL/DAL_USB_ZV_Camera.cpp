// Family ZV: microcontroller commands, the leader template and its image
// correction bits, the payload size, stream start and stop, the stalled
// stream recovery, buffer information and the table fill.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "API/kvGenTL/common/BufferCopy.h"
#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/DAL/DAL_Default_Handlers.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_Internal.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// Being a macro rather than a function, it expands inside the failing function, so __func__ and
// __LINE__ name that place.
#define ZV_FAILED()                                                                        \
  KV_LOG(KV_DL_FATAL,                                                                      \
         "kvAPI error: Expected KV_OK in:../Layers/DAL/DAL_USB_ZV %s/Line:%d\n", __func__, \
         __LINE__)

namespace {

// The kCmd codes go into the command field of the mailbox header; the timeouts and retry counts
// are chosen by each caller, not by the code.
constexpr uint8_t kCmdStatusWord = 0x40;
constexpr uint8_t kCmdTriggerMode = 0xDF;
constexpr uint8_t kCmdBandwidth = 0xFE;
constexpr uint8_t kCmdInitialize = 0xE4;
constexpr uint8_t kCmdWriteMemory = 0xEA;
constexpr uint8_t kCmdCameraStatus = 0xF7;
constexpr uint8_t kCmdTecTarget = 0x02;
constexpr uint8_t kCmdTecMode = 0x01;
constexpr uint8_t kCmdFanRpm = 0x03;
constexpr uint32_t kCameraStatusSize = 44;
// Microcontroller address that takes bytes 16 and 17 of the leader template as one two-byte write.
constexpr uint16_t kCorrectionAddress = 0x4008;
// Indexed by the index argument of USB_ZV_WriteOffset, whose check against 3 must follow the
// length of this table. The addresses are not in ascending order, so the position in the table
// matters.
constexpr uint16_t kOffsetAddresses[4] = {0x102A, 0x002A, 0x002C, 0x102C};
constexpr uint8_t kMemoryFlag = 0x81;
// This request and the next carry no data; RestartCameraStream sends them around the moment the
// host's transfers are queued again.
constexpr uint16_t kStopStreamingRequest = 209;
constexpr uint16_t kStartStreamingRequest = 208;
constexpr uint32_t kInitBlockBytes = 33;

// Assembles the value byte by byte, low byte first, so it works at any alignment and on any host
// byte order: bytes 00 10 give 0x1000, or 4096.
[[nodiscard]] uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to 32 bits unsigned before the shift; otherwise a top byte of 0x80 or more
// would be shifted into the sign bit of an int.
[[nodiscard]] uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// The inverse of Read16: 0x4008 is stored as 08 40.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A command whose answer is not used: it goes to the scratch area.
[[nodiscard]] GC_ERROR CommandDiscardingAnswer(DAL_Context* ctx, const uint8_t* frame, uint32_t frame_length,
                                 uint32_t retries) {
  // The 32768 bytes live on the heap to spare the caller's stack, and the deleter frees them on
  // every return path.
  std::unique_ptr<uint8_t, decltype(&std::free)> scratch(
      static_cast<uint8_t*>(std::malloc(USB_ZV_SCRATCH)), &std::free);
  if (!scratch) return GC_ERR_OUT_OF_MEMORY;
  // The answer still has to be read to its end although nobody looks at it; the large capacity
  // keeps a long answer from being refused with -1016.
  return USB_ZV_TxRx(ctx, frame, scratch.get(), frame_length, USB_ZV_SCRATCH, retries);
}

// For commands that consist of the header alone: the 16-bit value travels in the header and no
// data follows. The outcome is that of the exchange, and the answer's content is not examined.
[[nodiscard]] GC_ERROR HeaderCommand(DAL_Context* ctx, uint8_t command, uint8_t flag, uint16_t length,
                       uint16_t value, uint32_t retries) {
  uint8_t frame[SL_MB_HEADER_SIZE] = {};
  SL_BuildMailboxHeader(frame, command, flag, length, value);
  return CommandDiscardingAnswer(ctx, frame, sizeof(frame), retries);
}

// Goes through the handler table and not straight to USB_ZV_SetReg, so whatever function is
// installed in the slot is the one used. The table must be filled before any caller of this runs.
[[nodiscard]] GC_ERROR SetFpga(DAL_Context* ctx, uint32_t reg, uint32_t value) {
  return ctx->handlers.SetReg(ctx, DAL_UNIT_CAMERA_REG, reg, value);
}
[[nodiscard]] GC_ERROR GetFpga(DAL_Context* ctx, uint32_t reg, uint32_t* value) {
  return ctx->handlers.GetReg(ctx, DAL_UNIT_CAMERA_REG, reg, value);
}

// Writes the edited correction bytes 16 and 17 of the cached template; when
// the camera does not take them the cache gets the bytes it had before, so
// the getters keep reporting what the camera holds.
[[nodiscard]] GC_ERROR WriteCorrectionBytes(DAL_Context* ctx, uint8_t old16, uint8_t old17) {
  const GC_ERROR r = USB_ZV_WriteMcuMemory(ctx, kCorrectionAddress, 2,
                                           ctx->zv_leader_template + 16, kMemoryFlag);
  if (r != GC_ERR_SUCCESS) {
    ctx->zv_leader_template[16] = old16;
    ctx->zv_leader_template[17] = old17;
  }
  return r;
}

// is_grabbing is a plain byte in the context; storing through atomic_ref lets another thread read
// it the same way without a data race.
void StoreGrabbing(DAL_Context* ctx, uint8_t value) {
  std::atomic_ref<uint8_t>(ctx->is_grabbing).store(value);
}

}  // namespace

// ---- microcontroller commands ----

GC_ERROR USB_ZV_ReadMcuWord(DAL_Context* ctx, uint8_t command, uint16_t* value) {
  if (ctx == nullptr || value == nullptr) return GC_ERR_INVALID_PARAMETER;
  uint8_t frame[SL_MB_HEADER_SIZE] = {};
  SL_BuildMailboxHeader(frame, command, 0, 2, 0);
  uint8_t answer[2] = {};
  const GC_ERROR r = USB_ZV_TxRxWhole(ctx, frame, answer, sizeof(frame), sizeof(answer), 500);
  if (r == GC_ERR_SUCCESS) *value = Read16(answer);
  return r;
}

GC_ERROR USB_ZV_ReadMcuStatusWord(DAL_Context* ctx, uint16_t* value) {
  return USB_ZV_ReadMcuWord(ctx, kCmdStatusWord, value);
}

// Any nonzero value counts as on and is sent as 0x80 in the flag field; the value field stays 0.
GC_ERROR USB_ZV_SetMcuTriggerMode(DAL_Context* ctx, uint32_t on) {
  return HeaderCommand(ctx, kCmdTriggerMode, on ? 0x80 : 0, 0, 0, 3000);
}

GC_ERROR USB_ZV_SetMcuBandwidth(DAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // With sensor initialisation disabled nothing is sent, yet the call succeeds, and mcu_bandwidth
  // keeps its former value.
  if (ctx->sensor_init_disabled) return GC_ERR_SUCCESS;
  const GC_ERROR r = HeaderCommand(ctx, kCmdBandwidth, 0, 0, static_cast<uint16_t>(value), 3000);
  // Cached only once the exchange has succeeded, so a failed command does not change what the
  // context reports. The command itself carries the low 16 bits.
  if (r == GC_ERR_SUCCESS) ctx->mcu_bandwidth = value;
  return r;
}

GC_ERROR USB_ZV_McuInitialize(DAL_Context* ctx) {
  return HeaderCommand(ctx, kCmdInitialize, 0, 0, 0, 3000);
}

// Builds one message of header plus data, with the address in the header's value field. data must
// point to at least length bytes, and may be null only when length is 0.
GC_ERROR USB_ZV_WriteMcuMemory(DAL_Context* ctx, uint16_t address, uint16_t length,
                               const void* data, uint8_t flag_byte) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (ctx->sensor_init_disabled) return GC_ERR_SUCCESS;
  // Header and data share one message of at most 996 bytes; this check also keeps the copy below
  // inside frame.
  if (length > USB_ZV_MAX_MESSAGE - SL_MB_HEADER_SIZE) return GC_ERR_INVALID_PARAMETER;
  uint8_t frame[USB_ZV_MAX_MESSAGE] = {};
  SL_BuildMailboxHeader(frame, kCmdWriteMemory, flag_byte, length, address);
  if (length != 0) std::memcpy(frame + SL_MB_HEADER_SIZE, data, length);
  return CommandDiscardingAnswer(ctx, frame, SL_MB_HEADER_SIZE + length, 5000);
}

// destination must have room for 44 bytes, the capacity passed to the exchange.
GC_ERROR USB_ZV_ReadCameraStatus(DAL_Context* ctx, void* destination) {
  if (ctx == nullptr || destination == nullptr) return GC_ERR_INVALID_PARAMETER;
  uint8_t frame[SL_MB_HEADER_SIZE] = {};
  SL_BuildMailboxHeader(frame, kCmdCameraStatus, 0, 0, 0);
  return USB_ZV_TxRx(ctx, frame, destination, sizeof(frame), kCameraStatusSize, 1000);
}

GC_ERROR USB_ZV_SetTecTargetTemperature(DAL_Context* ctx, float degrees) {
  // The target is sent in hundredths of a degree. Going through a signed integer first makes
  // negative targets well defined: -5.5 becomes -550, which the 16-bit field carries as 0xFDDA in
  // two's complement.
  const auto value = static_cast<int32_t>(degrees * 100.0);
  return HeaderCommand(ctx, kCmdTecTarget, 0, 0, static_cast<uint16_t>(value), 5000);
}

GC_ERROR USB_ZV_SetTecMode(DAL_Context* ctx, uint32_t mode) {
  return HeaderCommand(ctx, kCmdTecMode, 0, 0, static_cast<uint16_t>(mode), 5000);
}

GC_ERROR USB_ZV_SetFanRPM(DAL_Context* ctx, uint32_t rpm) {
  // The argument is in hundreds: 30 sends 3000. The field has 16 bits, so 655 (65500) is the
  // largest argument that fits.
  return HeaderCommand(ctx, kCmdFanRpm, 0, 0, static_cast<uint16_t>(rpm * 100), 5000);
}

// Reports 1 only when bits 4 and 5 of the flags are both set: 0x30 gives 1, while 0x10 or 0x20
// gives 0. *overheat is written whatever the outcome, so the return code must be checked before
// using it.
GC_ERROR USB_ZV_GetFanOverheat(DAL_Context* ctx, uint32_t* overheat) {
  if (overheat == nullptr) return GC_ERR_INVALID_PARAMETER;
  uint32_t flags = 0;
  const GC_ERROR r = SL_GetUnitValue(ctx, SL_R_AuxFLG, &flags);
  *overheat = (flags & 0x30) == 0x30 ? 1 : 0;
  return r;
}

// ---- camera state ----

GC_ERROR USB_ZV_GetIsReady(DAL_Context* ctx, uint32_t report) {
  uint32_t value = 0;
  const GC_ERROR r = GetFpga(ctx, 4, &value);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "Camera ready %08X\n", value);
  if ((value & 0x08) != 0 && (value & 0x80) == 0) {
    if (report) KV_LOG(KV_DL_FATAL, "Camera is not ready for software trigger\n");
    return GC_ERR_RESOURCE_IN_USE;
  }
  return GC_ERR_SUCCESS;
}

// Sets bit 0 of register 4 by reading it first, so the other bits are written back as they were
// read; if the read fails nothing is written.
GC_ERROR USB_ZV_SetPing(DAL_Context* ctx) {
  uint32_t value = 0;
  const GC_ERROR r = GetFpga(ctx, 4, &value);
  if (r != GC_ERR_SUCCESS) return r;
  return SetFpga(ctx, 4, value | 1);
}

// Copies the cached template word by word: register 11 takes the byte offset, 12 the low half and
// 13 the high half. The first word, "U3VL", reads as 0x4C563355, so 12 gets 0x3355 and 13 gets
// 0x4C56. The first failure ends the loop, leaving the words before it already written.
GC_ERROR USB_ZV_UpdateLeaderInFPGA(DAL_Context* ctx) {
  for (uint32_t offset = 0; offset < SL_LEADER_SIZE; offset += 4) {
    const uint32_t word = Read32(ctx->zv_leader_template + offset);
    GC_ERROR r = SetFpga(ctx, 11, offset);
    if (r == GC_ERR_SUCCESS) r = SetFpga(ctx, 12, word & 0xFFFF);
    if (r == GC_ERR_SUCCESS) r = SetFpga(ctx, 13, word >> 16);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// Refreshes the cached template from the camera and derives payload_size from its width (bytes 32
// and 33), height (36 and 37) and format (byte 31). On any error, or for a format without a size
// rule, payload_size keeps its value.
GC_ERROR USB_ZV_UpdatePayloadSize(DAL_Context* ctx) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  uint8_t* leader = ctx->zv_leader_template;
  GC_ERROR r = USB_ZV_ReadLDR(ctx, leader);
  if (r != GC_ERR_SUCCESS) return r;
  // A height above 8192 is taken as a doubtful read and the template is fetched once more; the
  // second result is used whatever height it gives.
  if (Read16(leader + 36) > 8192) {
    r = USB_ZV_ReadLDR(ctx, leader);
    if (r != GC_ERR_SUCCESS) return r;
  }
  const uint32_t byte31 = leader[31];
  const uint32_t f = byte31 & 0x0F;
  // Multiplied in 64 bits because two 16-bit sizes times two bytes can exceed 32 bits: 65535 x
  // 65535 x 2 is about 8.6 billion.
  const uint64_t pixels = static_cast<uint64_t>(Read16(leader + 32)) * Read16(leader + 36);
  uint64_t payload = 0;
  // Formats 4, 5 and 6 take two bytes a pixel: 4096 x 3000 gives 24,576,000 bytes.
  if (f == 4 || f == 5 || f == 6) {
    payload = pixels * 2;
  } else if ((byte31 & 0x0D) == 0) {
    // The mask 0x0D ignores bit 1, so this branch takes formats 0 and 2, at 12 bits a pixel: 4096
    // x 3000 gives 18,432,000 bytes. Multiplying before dividing keeps the half byte from being
    // lost early.
    payload = pixels * 3 / 2;
  } else if (f == 1) {
    // For format 1, bits 4 to 6 of byte 31 choose the packing: the value 1 means one byte a pixel,
    // and any other value 12 bits. A byte of 0x11 therefore gives pixels, and 0x01 gives pixels *
    // 3 / 2.
    payload = ((byte31 >> 4) & 0x7) == 1 ? pixels : pixels * 3 / 2;
  } else {
    return GC_ERR_SUCCESS;  // a format without a size rule keeps the payload size
  }
  // The template's sizes come from the camera: a payload the 32-bit size
  // cannot hold is refused rather than wrapped into a smaller one.
  if (payload > UINT32_MAX) {
    KV_LOG(KV_DL_ERROR, "USB_ZV_UpdatePayloadSize: payload of %llu bytes is too large\n",
           static_cast<unsigned long long>(payload));
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->payload_size = static_cast<uint32_t>(payload);
  return GC_ERR_SUCCESS;
}

GC_ERROR USB_ZV_WriteOffset(DAL_Context* ctx, uint32_t index, uint32_t value) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // An index without an address is ignored and reported as success, with neither the cache nor the
  // camera touched.
  if (index > 3) return GC_ERR_SUCCESS;
  const uint32_t previous = ctx->zv_offsets[index];
  // The cache is changed before the write and put back if the write fails. It holds the full
  // 32-bit value, while the camera is sent the low 16 bits.
  ctx->zv_offsets[index] = value;
  uint8_t bytes[2];
  Put16(bytes, static_cast<uint16_t>(value));
  const GC_ERROR r = USB_ZV_WriteMcuMemory(ctx, kOffsetAddresses[index], 2, bytes, kMemoryFlag);
  if (r != GC_ERR_SUCCESS) ctx->zv_offsets[index] = previous;  // the camera keeps the old one
  return r;
}

// Row correction is bit 3 of byte 16 with bit 4 clear, so both bits are cleared before bit 3 is
// set: 0x35 becomes 0x2D for on and 0x25 for off. Bit 4 is shared with the column getter, which
// also reads off while it is set.
GC_ERROR USB_ZV_SetRowCorrection(DAL_Context* ctx, uint32_t on) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  uint8_t& b16 = ctx->zv_leader_template[16];
  const uint8_t old16 = b16;
  const uint8_t old17 = ctx->zv_leader_template[17];
  b16 = static_cast<uint8_t>((b16 & ~0x18) | (on ? 0x08 : 0));
  return WriteCorrectionBytes(ctx, old16, old17);
}

// The sense is inverted here: bit 6 of byte 17 set means off. Bit 3 of that byte and bit 4 of byte
// 16 are cleared in both cases, so a byte 17 of 0x48 becomes 0x00 for on and 0x40 for off.
GC_ERROR USB_ZV_SetColumnCorrection(DAL_Context* ctx, uint32_t on) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  uint8_t& b16 = ctx->zv_leader_template[16];
  uint8_t& b17 = ctx->zv_leader_template[17];
  const uint8_t old16 = b16;
  const uint8_t old17 = b17;
  b16 = static_cast<uint8_t>(b16 & ~0x10);
  b17 = static_cast<uint8_t>((b17 & ~0x48) | (on ? 0 : 0x40));
  return WriteCorrectionBytes(ctx, old16, old17);
}

// Answers from the cached template without asking the camera, so it is as fresh as the last
// template read or successful correction write.
GC_ERROR USB_ZV_GetRowCorrection(DAL_Context* ctx, uint32_t* on) {
  if (ctx == nullptr || on == nullptr) return GC_ERR_INVALID_PARAMETER;
  *on = (ctx->zv_leader_template[16] & 0x18) == 0x08 ? 1 : 0;
  return GC_ERR_SUCCESS;
}

GC_ERROR USB_ZV_GetColumnCorrection(DAL_Context* ctx, uint32_t* on) {
  if (ctx == nullptr || on == nullptr) return GC_ERR_INVALID_PARAMETER;
  *on = (ctx->zv_leader_template[17] & 0x40) == 0 && (ctx->zv_leader_template[16] & 0x10) == 0;
  return GC_ERR_SUCCESS;
}

// The sensor type matters for codes 1 and 5 only; codes without an entry, such as 3, give 0.
uint32_t USB_ZV_PixelFormat(const DAL_Context* ctx, uint32_t format_code) {
  const bool type34or39 = DAL_IsUsbSensorType34Model(ctx) || DAL_IsUsbSensorType39Model(ctx);
  switch (format_code) {
    case 0: return 0x010C0047u;
    case 1: return type34or39 ? 0x8132000Cu : 0x8131000Cu;
    case 2: return 0x8100100Cu;
    case 4: return 0x01100007u;
    case 5:
      // Of the two special sensor types, only type 34 gets a different value here; type 39 shares
      // the one used by all other models.
      if (!type34or39) return 0x80310010u;
      return DAL_IsUsbSensorType39Model(ctx) ? 0x80310010u : 0x80320010u;
    case 6: return 0x80004010u;
    default: return 0;
  }
}

// ---- table slots ----

GC_ERROR USB_ZV_Initialize(DAL_Context* ctx) {
  USB_DeviceHandle* dev = USB_Device(ctx);
  if (dev == nullptr) return GC_ERR_INVALID_PARAMETER;
  // The endpoints must be known before the loop below clears them. In USB addressing bit 7 marks
  // the device-to-host direction, so 0x81 and 0x82 are read and 0x02 is written.
  dev->streaming_in_endpoint = 0x81;
  dev->command_out_endpoint = 0x02;
  dev->command_in_endpoint = 0x82;
  ctx->leader_size = SL_LEADER_SIZE;
  ctx->trailer_size = 32;
  ctx->configured_transfer_size = USB_DEFAULT_TRANSFER_SIZE;
  for (uint8_t endpoint : {uint8_t{0x81}, uint8_t{0x02}, uint8_t{0x82}}) {
    // The endpoint abort and reset are best effort: a stuck endpoint shows at the next transfer.
    (void)AbortEndpoint(ctx, endpoint);
    (void)Resetendpoint(ctx, endpoint);
  }
  uint8_t* leader = ctx->zv_leader_template;
  // Without sensor initialisation the microcontroller is not asked for a template, so a minimal
  // one is built: the signature, the leader's size, the configured width and height, and format
  // code 4.
  if (ctx->sensor_init_disabled) {
    std::memset(leader, 0, SL_LEADER_SIZE);
    std::memcpy(leader, "U3VL", 4);
    Put16(leader + 6, SL_LEADER_SIZE);
    Put16(leader + 32, static_cast<uint16_t>(ctx->sensor_width));
    Put16(leader + 36, static_cast<uint16_t>(ctx->sensor_height));
    leader[31] = static_cast<uint8_t>((leader[31] & 0xF0) | 4);
  } else {
    // A wake-up block towards the microcontroller; its outcome does not matter.
    uint8_t block[USB_ZV_BLOCK_HEADER + kInitBlockBytes] = {};
    // The block is the 6-byte header (direction, part, length) followed by 33 zero bytes, 39 in
    // all.
    Put16(block, USB_ZV_DIR_FROM_MCU);
    Put16(block + 2, USB_ZV_PART_WHOLE);
    Put16(block + 4, kInitBlockBytes);
    // A wake-up only: the initialisation below answers a camera that does not answer.
    (void)USB_SendRequest(ctx, USB_ZV_MAILBOX_REQUEST, block, sizeof(block), nullptr, 0, nullptr);
    // The template is read only after the initialise command has succeeded, and its outcome
    // decides whether the camera counts as usable.
    GC_ERROR r = USB_ZV_McuInitialize(ctx);
    if (r == GC_ERR_SUCCESS) r = USB_ZV_ReadLDR(ctx, leader);
    if (r != GC_ERR_SUCCESS) {
      ZV_FAILED();
      return r;
    }
  }
  return USB_Initialize(ctx);
}

// Gives the FPGA the block sizes and transfer counts, then switches the stream on through register
// 2. The sizes in the context must be final by then, as they are read here once. A failure returns
// at once, leaving the registers written so far as they are.
GC_ERROR USB_ZV_DataStreamStartAcquisition(DAL_Context* ctx, uint32_t, uint64_t) {
  KV_LOG(KV_DL_DETAIL, "USB_ZV_DataStreamStartAcquisition\n");
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Each 32-bit value is split over two 16-bit registers, the high half in the odd one: a transfer
  // size of 0x00100000 puts 0x0010 in 17 and 0 in 16. Leader and trailer sizes have one register
  // each, so they must fit 16 bits.
  const struct {
    uint32_t reg;
    uint32_t value;
  } writes[] = {
      {14, ctx->leader_size & 0xFFFF},
      {15, ctx->trailer_size & 0xFFFF},
      {17, ctx->payload_transfer_size >> 16},
      {16, ctx->payload_transfer_size & 0xFFFF},
      {19, ctx->payload_transfer_count >> 16},
      {18, ctx->payload_transfer_count & 0xFFFF},
      {21, ctx->payload_ftransfer1_size >> 16},
      {20, ctx->payload_ftransfer1_size & 0xFFFF},
      {23, ctx->payload_ftransfer2_size >> 16},
      {22, ctx->payload_ftransfer2_size & 0xFFFF},
      {8, 2},
  };
  for (const auto& w : writes) {
    const GC_ERROR r = SetFpga(ctx, w.reg, w.value);
    if (r != GC_ERR_SUCCESS) {
      ZV_FAILED();
      return r;
    }
  }
  uint32_t control = 0;
  GC_ERROR r = GetFpga(ctx, 2, &control);
  // Sets bits 0, 1 and 4 and keeps the others as read. It comes after the whole table so that the
  // stream does not start with sizes from an earlier run.
  if (r == GC_ERR_SUCCESS) r = SetFpga(ctx, 2, control | 0x13);
  if (r != GC_ERR_SUCCESS) {
    ZV_FAILED();
    return r;
  }
  // Set last, so the context does not claim to be grabbing after a start that failed halfway.
  StoreGrabbing(ctx, 1);
  return GC_ERR_SUCCESS;
}

GC_ERROR USB_ZV_DataStreamStopAcquisition(DAL_Context* ctx, uint32_t) {
  KV_LOG(KV_DL_DETAIL, "USB_ZV_DataStreamStopAcquisition\n");
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Writes the whole register, leaving bit 4 as the only bit set; bits 0 and 1, which the start
  // sets, are cleared. If this write fails the context still counts as grabbing.
  const GC_ERROR r = SetFpga(ctx, 2, 0x10);
  if (r == GC_ERR_SUCCESS) StoreGrabbing(ctx, 0);
  return r;
}

namespace {

// Stops the camera's stream, puts every queued buffer's transfers back in
// flight from the start and starts the camera's stream again, so that the
// next block the host reads is the leader of a whole frame; the frame the
// restart cuts counts as incomplete.
[[nodiscard]] GC_ERROR RestartCameraStream(DAL_Context* ctx) {
  uint32_t saved = 0;
  // The control value is saved before anything is changed, so a failure here can return without
  // undoing anything.
  GC_ERROR r = GetFpga(ctx, 2, &saved);
  if (r != GC_ERR_SUCCESS) {
    ZV_FAILED();
    return r;
  }
  // Register 98 is set to 0x2000 and the stream control to 0 before the transfers are touched; on
  // the way back the control is restored first and register 98 gets 0xA000 last.
  r = SetFpga(ctx, 98, 0x2000);
  if (r == GC_ERR_SUCCESS) r = SetFpga(ctx, 2, 0);
  if (r == GC_ERR_SUCCESS) {
    const auto request = [ctx](uint16_t code) {
      return USB_SendRequest(ctx, code, nullptr, 0, nullptr, 0, nullptr);
    };
    // The stop and start requests are passed as callbacks so that the generic code can place its
    // requeueing of the host's transfers between them.
    r = usb_stream::RestartBetweenRequests(
        ctx, [&] { return request(kStopStreamingRequest); },
        [&] { return request(kStartStreamingRequest); });
  }
  if (r == GC_ERR_SUCCESS) r = SetFpga(ctx, 2, saved);
  if (r == GC_ERR_SUCCESS) r = SetFpga(ctx, 98, 0xA000);
  if (r != GC_ERR_SUCCESS) {
    ZV_FAILED();
    // The stream control was parked at 0: give the camera back its saved
    // control value and register 98 (best effort; a stopped stream was
    // started again), so that the next recovery does not take the parked
    // value for the one to restore.
    (void)SetFpga(ctx, 2, saved);  // best effort: the failure is answered below
    (void)SetFpga(ctx, 98, 0xA000);  // best effort: the failure is answered below
    return r;
  }
  // Taken for the counter alone, after all camera exchanges, so the queue lock is not held by this
  // function across USB traffic.
  usb_stream::DeviceQueueLock lock(ctx);
  ctx->frames_incomplete += 1;
  return GC_ERR_SUCCESS;
}

}  // namespace

// Looks at bits 8 and 9 of register 10 and restarts the stream when bit 9 is set and bit 8 is
// clear: 0x200 restarts, 0x300 and 0x000 do not. With no committed buffers there is nothing to put
// back in flight, so success is returned without a restart.
GC_ERROR USB_ZV_CheckTimeout(DAL_Context* ctx) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  uint32_t status = 0;
  GC_ERROR r = GetFpga(ctx, 10, &status);
  if (r != GC_ERR_SUCCESS) {
    ZV_FAILED();
    return r;
  }
  if ((status & 0x300) != 0x200 || ctx->committed_count == 0) return GC_ERR_SUCCESS;
  r = RestartCameraStream(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_FATAL, "USB_ZV_CheckTimeout: Streaming endpoint has been reseted\n");
  return GC_ERR_SUCCESS;
}

GC_ERROR USB_ZV_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms) {
  const GC_ERROR r = USB_WaitForEvent(ctx, timeout_ms);
  // The out-of-step test runs only after a timeout, so an event that did arrive is handed over
  // without delay. The caller still gets GC_ERR_TIMEOUT after a restart and has to wait again.
  if (r == GC_ERR_TIMEOUT && usb_stream::RestartWhenOutOfStep(ctx, RestartCameraStream)) {
    KV_LOG(KV_DL_ERROR, "USB_ZV_WaitForEvent: frame cut on the way, stream restarted\n");
  }
  return r;
}

// Answers from the buffer's own leader where this family's layout matters and passes the other
// queries on. Each value goes into v with its type, and the single CopyValue at the end hands it
// to the caller.
GC_ERROR USB_ZV_GetBufferInfo(DAL_Context* ctx, BUFFER_HANDLE hBuffer, uint32_t iInfoCmd,
                              int32_t* piType, void* pBuffer, size_t* piSize) {
  switch (iInfoCmd) {
    case 0: case 1: case 3: case 4: case 5: case 7: case 17: case 19:
    case 26: case 27: case 28: case 29: case 30:
      return USB_GetBufferInfo(ctx, hBuffer, iInfoCmd, piType, pBuffer, piSize);
    default:
      break;
  }
  // Calls with missing pointers go to the generic function, so its error answers apply and the
  // code below can use these pointers freely. pBuffer is not tested here.
  if (ctx == nullptr || hBuffer == nullptr || piType == nullptr || piSize == nullptr) {
    return USB_GetBufferInfo(ctx, hBuffer, iInfoCmd, piType, pBuffer, piSize);
  }
  auto* b = static_cast<ACQ_BUFFER_USB*>(hBuffer);
  static const uint8_t kZeroBlock[USB_BLOCK_AREA] = {};
  // A buffer without a leader is read as all zeros, so its width and height come out as 0 and its
  // format code as 0.
  const uint8_t* leader = b->leader != nullptr ? b->leader : kZeroBlock;
  // The leader is read only for the answers it carries: a buffer the stream
  // is filling may be asked the others meanwhile.
  const auto format_code = [leader] { return static_cast<uint32_t>(leader[31] & 0x0F); };
  BufferCopy v;
  switch (iInfoCmd) {
    case 9: v.SetInteger(b->received_payload, INFO_DATATYPE_SIZET); break;
    case 10: v.SetInteger(Read16(leader + 32), INFO_DATATYPE_SIZET); break;
    case 11: case 22: v.SetInteger(Read16(leader + 36), INFO_DATATYPE_SIZET); break;
    case 12: v.SetInteger(Read16(leader + 40), INFO_DATATYPE_SIZET); break;
    case 13: v.SetInteger(Read16(leader + 44), INFO_DATATYPE_SIZET); break;
    case 14: case 15: case 18: case 1038: v.SetInteger(0, INFO_DATATYPE_SIZET); break;
    case 16: {
      usb_stream::DeviceQueueLock lock(ctx);  // the stream's thread counts under it
      v.SetInteger(ctx->frames_delivered, INFO_DATATYPE_UINT64);
      break;
    }
    case 20: v.SetInteger(USB_ZV_PixelFormat(ctx, format_code()), INFO_DATATYPE_UINT32); break;
    case 21: v.SetInteger(1, INFO_DATATYPE_UINT64); break;
    case 1001: v.SetInteger(std::atomic_ref<uint32_t>(ctx->device_mode_id).load(), INFO_DATATYPE_UINT32); break;
    case 1002: {
      const uint32_t f = format_code();
      uint32_t value = 0;
      // The shift depends on format and model: a word of 1600 gives 100 for formats 0 and 1.
      // Formats 4 and 5 need bit 7 of byte 29 as well, and then give 800 on type 26 and 400 on
      // type 39; every other combination answers 0.
      if (f == 0 || f == 1) {
        value = ctx->mcu_word_41 >> 4;
      } else if ((f == 4 || f == 5) && (leader[29] & 0x80) != 0) {
        if (DAL_IsUsbSensorType26Model(ctx)) {
          value = ctx->mcu_word_41 >> 1;
        } else if (DAL_IsUsbSensorType39Model(ctx)) {
          value = ctx->mcu_word_41 >> 2;
        }
      }
      v.SetInteger(value, INFO_DATATYPE_UINT32);
      break;
    }
    case 1003: v.SetInteger(Read32(leader + 56), INFO_DATATYPE_UINT32); break;
    case 1005: v.SetInteger(0xFFFF, INFO_DATATYPE_UINT32); break;
    case 1006: v.SetInteger(Read32(leader + 128), INFO_DATATYPE_UINT32); break;
    case 1035: v.SetInteger(7, INFO_DATATYPE_UINT32); break;
    case 1036: v.SetInteger(Read16(leader + 122), INFO_DATATYPE_UINT32); break;
    case 1004: case 1030: case 1031: case 1032: case 1033: case 1034:
    case 1041: case 1042: case 1043: case 1044: case 1045:
      return GC_ERR_NOT_IMPLEMENTED;
    default:
      return DEF_GetBufferInfo(ctx, hBuffer, iInfoCmd, piType, pBuffer, piSize);
  }
  return v.CopyValue(piType, pBuffer, piSize);
}

// The order matters: defaults first, then the generic USB functions, then this family's own, since
// a later assignment replaces an earlier one. Slots not named here keep what the two fills put
// there. SetReg and GetReg are also the slots that SetFpga and GetFpga call.
void DAL_USB_ZV_Fill_Handlers(DAL_Context* ctx) {
  if (ctx == nullptr) return;
  DAL_Default_Fill_Handlers(ctx);
  DAL_USB_Fill_Handlers(ctx);
  DAL_Handlers& h = ctx->handlers;
  h.Initialize = USB_ZV_Initialize;
  h.SetReg = USB_ZV_SetReg;
  h.GetReg = USB_ZV_GetReg;
  h.GetBufferInfo = USB_ZV_GetBufferInfo;
  h.DataStreamStartAcquisition = USB_ZV_DataStreamStartAcquisition;
  h.DataStreamStopAcquisition = USB_ZV_DataStreamStopAcquisition;
  h.WaitForEvent = USB_ZV_WaitForEvent;
  h.Low_CheckTimeout = USB_ZV_CheckTimeout;
}
