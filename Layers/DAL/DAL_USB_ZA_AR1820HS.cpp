/*
 * Drives one camera model by turning unit-based register and data accesses into USB commands, and
 * builds stream start, stop and recovery on top of them. Register calls go through SetReg and
 * GetReg to WriteData and ReadData, which pick the command and byte order for the unit and pass it
 * to USB_SendCommand. Starting writes the transfer layout before the stream is switched on, and
 * stopping undoes the switching in reverse order. CheckTimeout and WaitForEvent share one restart
 * routine, which parks the stream control register and puts its old value back. The state that
 * outlives a call is kept in DAL_Context.
 */
#include "Layers/DAL/DAL_USB_ZA_AR1820HS.h"

#include <cstring>

#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_Internal.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// Only logs, so the caller still has to return its error code. Being a macro, it lets __func__
// name the function that failed.
#define AR1820HS_EXPECT_FAILED()                                                               \
  KV_LOG(KV_DL_FATAL,                                                                          \
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/DAL/DAL_USB_ZA_AR1820HS " \
         "%s/Line:%d\n",                                                                       \
         __func__, kLineFatal)

namespace {

constexpr int kLineFatal = 0;  // the forms of this back end quote no line

// A unit that is neither of the two named cases gets the EEPROM's value.
[[nodiscard]] uint16_t I2cDevice(uint32_t unit) {
  switch (unit) {
    case DAL_UNIT_SENSOR_I2C:
      return AR1820HS_I2C_SENSOR;
    case DAL_UNIT_I2C_2:
      return AR1820HS_I2C_SECOND;
    default:
      return AR1820HS_I2C_EEPROM;
  }
}

// Sends five bytes: the register number with its top bit set, then the value, most significant
// byte first. Register 2 with value 0x33 goes out as 82 00 00 00 33. Since the top bit is taken,
// register numbers have to stay below 128.
[[nodiscard]] GC_ERROR WriteFpga(DAL_Context* ctx, uint32_t reg, uint32_t value) {
  const uint8_t data[5] = {static_cast<uint8_t>(reg | 0x80), static_cast<uint8_t>(value >> 24),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value)};
  return USB_SendCommand(ctx, AR1820HS_FPGA_WRITE_REQUEST, 0, 0, data, sizeof(data), nullptr, 0,
                         nullptr);
}

// Takes two commands, one to select the register and one to fetch its four bytes, so no other FPGA
// select may come between them. The buffer is written only when both succeed, and never beyond
// four bytes.
[[nodiscard]] GC_ERROR ReadFpga(DAL_Context* ctx, uint32_t reg, void* buffer, uint32_t size) {
  uint8_t select[8] = {};
  // Both words are laid out least significant byte first, so register 113 (0x71) gives 00 00 00 71
  // 08 00 00 00.
  const uint32_t words[2] = {reg << 24, 8};
  for (uint32_t w = 0; w < 2; ++w) {
    for (uint32_t b = 0; b < 4; ++b) select[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  }
  GC_ERROR r = USB_SendCommand(ctx, AR1820HS_FPGA_SELECT_REQUEST, 0, 0, select, sizeof(select),
                               nullptr, 0, nullptr);
  if (r != GC_ERR_SUCCESS) return r;
  uint8_t answer[4] = {};
  r = USB_SendCommand(ctx, AR1820HS_FPGA_READ_REQUEST, 0, 0, nullptr, 0, answer, sizeof(answer),
                      nullptr);
  if (r == GC_ERR_SUCCESS) std::memcpy(buffer, answer, size < 4 ? size : 4);
  return r;
}

[[nodiscard]] GC_ERROR Request(DAL_Context* ctx, uint16_t request) {
  return USB_SendCommand(ctx, request, 0, 0, nullptr, 0, nullptr, 0, nullptr);
}

}  // namespace

// For the CPU unit the address is itself the USB request code; for the other units it is a
// register or memory address behind a fixed request. A failed command is logged here once and its
// code returned, so callers need not log it to make it visible.
GC_ERROR DAL_USB_ZA_AR1820HS_WriteData(DAL_Context* ctx, uint32_t unit, uint32_t address,
                                       const void* data, uint32_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  KV_LOG(KV_DL_DETAIL, "USB_ZA_AR1820HS_WriteData addr:x%x val:x%x\n", address,
         bytes != nullptr && size != 0 ? static_cast<unsigned>(bytes[0]) : 0u);
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  GC_ERROR r = GC_ERR_SUCCESS;
  switch (unit) {
    case DAL_UNIT_CPU:
      r = USB_SendCommand(ctx, static_cast<uint16_t>(address), 0, 0, data, size, nullptr, 0,
                          nullptr);
      break;
    case DAL_UNIT_CAMERA_REG: {
      uint32_t value = 0;
      // Fewer than four bytes leave the rest of the value zero, and a null pointer writes zero.
      if (bytes != nullptr) std::memcpy(&value, bytes, size < 4 ? size : 4);
      r = WriteFpga(ctx, address, value);
      break;
    }
    case DAL_UNIT_SENSOR_I2C:
    case DAL_UNIT_I2C_2: {
      // Reports success without sending anything, so callers run on unchanged while sensor access
      // is disabled. The second I2C device is not affected by the flag.
      if (unit == DAL_UNIT_SENSOR_I2C && ctx->sensor_init_disabled) return GC_ERR_SUCCESS;
      uint32_t value = 0;
      if (bytes != nullptr) std::memcpy(&value, bytes, size < 4 ? size : 4);
      // The device takes 16 bits, most significant byte first: 0x1234 goes out as 12 34. The upper
      // half of a 32-bit value is dropped.
      const uint8_t word[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
      r = USB_SendCommand(ctx, AR1820HS_I2C_WRITE_REQUEST, I2cDevice(unit),
                          static_cast<uint16_t>(address), word, sizeof(word), nullptr, 0, nullptr);
      break;
    }
    case DAL_UNIT_I2C_EEPROM:
      // EEPROM content is a plain byte string, so it is passed on in the caller's order and
      // length, without the swap made for registers.
      r = USB_SendCommand(ctx, AR1820HS_I2C_WRITE_REQUEST, AR1820HS_I2C_EEPROM,
                          static_cast<uint16_t>(address), data, size, nullptr, 0, nullptr);
      break;
    default:
      // A unit this camera does not have counts as success and nothing is sent.
      return GC_ERR_SUCCESS;
  }
  if (r != GC_ERR_SUCCESS) AR1820HS_EXPECT_FAILED();
  return r;
}

// Counterpart of WriteData with the same units. A null buffer is accepted only together with size
// 0. Success does not prove that the buffer was filled: a disabled sensor and an unknown unit both
// return success and leave it as it was, so callers should preset it.
GC_ERROR DAL_USB_ZA_AR1820HS_ReadData(DAL_Context* ctx, uint32_t unit, uint32_t address,
                                      void* buffer, uint32_t size) {
  KV_LOG(KV_DL_DETAIL, "USB_ZA_AR1820HS_ReadData addr:x%x\n", address);
  if (ctx == nullptr || (buffer == nullptr && size != 0)) return GC_ERR_INVALID_PARAMETER;
  GC_ERROR r = GC_ERR_SUCCESS;
  switch (unit) {
    case DAL_UNIT_CPU:
      r = USB_SendCommand(ctx, static_cast<uint16_t>(address), 0, 0, nullptr, 0, buffer, size,
                          nullptr);
      break;
    case DAL_UNIT_CAMERA_REG:
      r = ReadFpga(ctx, address, buffer, size);
      break;
    case DAL_UNIT_SENSOR_I2C:
    case DAL_UNIT_I2C_2: {
      if (unit == DAL_UNIT_SENSOR_I2C && ctx->sensor_init_disabled) return GC_ERR_SUCCESS;
      uint8_t answer[2] = {};
      r = USB_SendCommand(ctx, AR1820HS_I2C_READ_REQUEST, I2cDevice(unit),
                          static_cast<uint16_t>(address), nullptr, 0, answer, sizeof(answer),
                          nullptr);
      if (r == GC_ERR_SUCCESS) {
        // The answer comes most significant byte first; the caller gets a
        // host value (16 bits, zero-extended when it asked for more).
        const uint32_t value = (static_cast<uint32_t>(answer[0]) << 8) | answer[1];
        if (size >= 4) {
          std::memcpy(buffer, &value, 4);
        } else if (size >= 2) {
          // For the answer 12 34 a caller asking for two bytes gets 0x1234, and one asking for a
          // single byte gets 0x34. With size 3 the third byte stays untouched.
          const auto v16 = static_cast<uint16_t>(value);
          std::memcpy(buffer, &v16, 2);
        } else if (size == 1) {
          *static_cast<uint8_t*>(buffer) = static_cast<uint8_t>(value);
        }
      }
      break;
    }
    case DAL_UNIT_I2C_EEPROM:
      r = USB_SendCommand(ctx, AR1820HS_I2C_READ_REQUEST, AR1820HS_I2C_EEPROM,
                          static_cast<uint16_t>(address), nullptr, 0, buffer, size, nullptr);
      break;
    default:
      return GC_ERR_SUCCESS;
  }
  if (r != GC_ERR_SUCCESS) AR1820HS_EXPECT_FAILED();
  return r;
}

GC_ERROR AR1820HS_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t value) {
  KV_LOG(KV_DL_DETAIL, "AR1820HS_SetReg addr:x%x val:x%x\n", reg, value);
  return DAL_USB_ZA_AR1820HS_WriteData(ctx, unit, reg, &value, sizeof(value));
}

// The value keeps its old content when the read fails or is skipped, which is why the callers in
// this back end start from zero.
GC_ERROR AR1820HS_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t* value) {
  KV_LOG(KV_DL_DETAIL, "AR1820HS_GetReg addr:x%x\n", reg);
  if (value == nullptr) return GC_ERR_INVALID_PARAMETER;
  return DAL_USB_ZA_AR1820HS_ReadData(ctx, unit, reg, value, sizeof(*value));
}

GC_ERROR DAL_USB_ZA_AR1820HS_Initialize(DAL_Context* ctx) {
  USB_DeviceHandle* dev = USB_Device(ctx);
  if (dev == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Bit 7 of a USB endpoint address marks the direction towards the host, hence 0x82 and 0x81 for
  // reading and 0x02 for sending. The addresses and the transfer size are stored before the
  // generic initialisation runs.
  dev->command_out_endpoint = 0x02;
  dev->command_in_endpoint = 0x82;
  dev->streaming_in_endpoint = 0x81;
  ctx->configured_transfer_size = USB_DEFAULT_TRANSFER_SIZE;
  return USB_Initialize(ctx);
}

// The start flags and the number of frames are ignored. The payload fields of the context must be
// filled in before the call, because they are copied to the camera here.
GC_ERROR DAL_USB_ZA_AR1820HS_DataStreamStartAcquisition(DAL_Context* ctx, uint32_t, uint64_t) {
  KV_LOG(KV_DL_DETAIL, "USB_ZA_AR1820HS_DataStreamStartAcquisition\n");
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Pairs of FPGA register and value, written in this order.
  const uint32_t layout[][2] = {{114, 152},
                                {115, 32},
                                {116, ctx->payload_transfer_size},
                                {117, ctx->payload_transfer_count},
                                {118, ctx->payload_ftransfer1_size},
                                {119, ctx->payload_ftransfer2_size}};
  GC_ERROR r = GC_ERR_SUCCESS;
  // The first failure ends the loop, and the checks below then skip the start request and the
  // stream control.
  for (const auto& step : layout) {
    r = AR1820HS_SetReg(ctx, DAL_UNIT_CAMERA_REG, step[0], step[1]);
    if (r != GC_ERR_SUCCESS) break;
  }
  if (r == GC_ERR_SUCCESS) r = Request(ctx, AR1820HS_START_STREAMING_REQUEST);
  if (r == GC_ERR_SUCCESS) {
    r = AR1820HS_SetReg(ctx, DAL_UNIT_CAMERA_REG, AR1820HS_REG_STREAM_CONTROL, AR1820HS_STREAM_ON);
  }
  if (r != GC_ERR_SUCCESS) {
    AR1820HS_EXPECT_FAILED();
    return r;
  }
  // The image thread polls the flag (WaitForEvent) meanwhile.
  usb_stream::StoreFlag(ctx->is_grabbing, 1);
  return GC_ERR_SUCCESS;
}

// Switches the stream control off before sending the stop request, the reverse of the start. The
// grabbing flag is cleared only if both succeed, so after a failure it still reads as grabbing.
GC_ERROR DAL_USB_ZA_AR1820HS_DataStreamStopAcquisition(DAL_Context* ctx, uint32_t) {
  KV_LOG(KV_DL_DETAIL, "USB_ZA_AR1820HS_DataStreamStopAcquisition\n");
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  GC_ERROR r =
      AR1820HS_SetReg(ctx, DAL_UNIT_CAMERA_REG, AR1820HS_REG_STREAM_CONTROL, AR1820HS_STREAM_OFF);
  if (r == GC_ERR_SUCCESS) r = Request(ctx, AR1820HS_STOP_STREAMING_REQUEST);
  if (r != GC_ERR_SUCCESS) {
    AR1820HS_EXPECT_FAILED();
    return r;
  }
  usb_stream::StoreFlag(ctx->is_grabbing, 0);
  return GC_ERR_SUCCESS;
}

namespace {

// Stops the camera's stream, puts every queued buffer's transfers back in
// flight from the start and starts the camera's stream again, so that the
// next block the host reads is the leader of a whole frame; the frame the
// restart cuts counts as incomplete.
[[nodiscard]] GC_ERROR RestartCameraStream(DAL_Context* ctx) {
  // Holds the control value found at entry; it is written back in place of AR1820HS_STREAM_ON, so
  // the camera returns to the setting it had.
  uint32_t saved = 0;
  GC_ERROR r = AR1820HS_GetReg(ctx, DAL_UNIT_CAMERA_REG, AR1820HS_REG_STREAM_CONTROL, &saved);
  if (r != GC_ERR_SUCCESS) {
    AR1820HS_EXPECT_FAILED();
    return r;
  }
  r = AR1820HS_SetReg(ctx, DAL_UNIT_CAMERA_REG, AR1820HS_REG_STREAM_CONTROL, AR1820HS_STREAM_OFF);
  if (r == GC_ERR_SUCCESS) {
    // The stop and start requests are handed over as callbacks, so that the requeueing of the
    // transfers takes place between them while the camera is not streaming.
    r = usb_stream::RestartBetweenRequests(
        ctx, [ctx] { return Request(ctx, AR1820HS_STOP_STREAMING_REQUEST); },
        [ctx] { return Request(ctx, AR1820HS_START_STREAMING_REQUEST); });
  }
  if (r == GC_ERR_SUCCESS) {
    r = AR1820HS_SetReg(ctx, DAL_UNIT_CAMERA_REG, AR1820HS_REG_STREAM_CONTROL, saved);
  }
  if (r != GC_ERR_SUCCESS) {
    AR1820HS_EXPECT_FAILED();
    // The stream control was parked at "off": give the camera back its saved
    // control value (best effort; a stopped stream was started again), so
    // that the next recovery does not take the parked value for the one to
    // restore.
    // best effort: the failure is answered below
    (void)AR1820HS_SetReg(ctx, DAL_UNIT_CAMERA_REG, AR1820HS_REG_STREAM_CONTROL, saved);
    return r;
  }
  // The lock guards the counter and is held until the function returns; it is taken only now,
  // after the USB commands are done.
  usb_stream::DeviceQueueLock lock(ctx);
  ctx->frames_incomplete += 1;
  return GC_ERR_SUCCESS;
}

}  // namespace

GC_ERROR DAL_USB_ZA_AR1820HS_CheckTimeout(DAL_Context* ctx) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  uint32_t status = 0;
  GC_ERROR r = AR1820HS_GetReg(ctx, DAL_UNIT_CAMERA_REG, AR1820HS_REG_STREAM_STATUS, &status);
  if (r != GC_ERR_SUCCESS) {
    AR1820HS_EXPECT_FAILED();
    return r;
  }
  // A restart needs bit 9 set and bit 8 clear: status 0x2A0 qualifies, 0x300 and 0x100 do not.
  // With no committed buffers there is nothing to put back in flight, so the stream is left alone.
  if ((status & 0x300) != 0x200 || ctx->committed_count == 0) return GC_ERR_SUCCESS;
  r = RestartCameraStream(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_FATAL, "DAL_AR1820HS_CheckTimeout: Streaming endpoint has been reset\n");
  return GC_ERR_SUCCESS;
}

// The check for a cut frame is made only after a timeout. The timeout is returned even when the
// stream was restarted, so the caller simply waits again for the next frame.
GC_ERROR DAL_USB_ZA_AR1820HS_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms) {
  const GC_ERROR r = USB_WaitForEvent(ctx, timeout_ms);
  if (r == GC_ERR_TIMEOUT && usb_stream::RestartWhenOutOfStep(ctx, RestartCameraStream)) {
    KV_LOG(KV_DL_ERROR, "DAL_AR1820HS_WaitForEvent: frame cut on the way, stream restarted\n");
  }
  return r;
}

// Erased EEPROM cells read as 0xFF; turning them into zeros makes an id that was never written
// look like an empty string. No terminator is added, so an id that fills the whole length comes
// back without one.
GC_ERROR DAL_USB_ZA_AR1820HS_ReadUserId(DAL_Context* ctx, void* buffer, uint32_t length) {
  if (buffer == nullptr) return GC_ERR_INVALID_PARAMETER;
  const GC_ERROR r = DAL_USB_ZA_AR1820HS_ReadData(ctx, DAL_UNIT_I2C_EEPROM,
                                                  AR1820HS_USER_ID_ADDRESS, buffer, length);
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] == 0xFF) bytes[i] = 0;
  }
  return r;
}

// Always writes the full 32-byte block, padded with zeros, so nothing of a longer earlier id
// remains. Null text clears the id, longer text is cut, and text of exactly 32 characters is
// stored without a terminating zero.
GC_ERROR DAL_USB_ZA_AR1820HS_WriteUserId(DAL_Context* ctx, const char* text) {
  uint8_t block[AR1820HS_USER_ID_SIZE] = {};
  if (text != nullptr) {
    const size_t n = strnlen(text, AR1820HS_USER_ID_SIZE);
    std::memcpy(block, text, n);
  }
  const GC_ERROR r = DAL_USB_ZA_AR1820HS_WriteData(ctx, DAL_UNIT_I2C_EEPROM,
                                                   AR1820HS_USER_ID_ADDRESS, block, sizeof(block));
  // An EEPROM is busy for some milliseconds while it stores a write and may not answer meanwhile,
  // so the pause keeps the next access from coming too early.
  Sleep(10);
  return r;
}

// The generic table is filled first and then partly replaced; in the other order the generic
// entries would overwrite these.
void DAL_USB_ZA_AR1820HS_Fill_Handlers(DAL_Context* ctx) {
  if (ctx == nullptr) return;
  DAL_USB_Fill_Handlers(ctx);
  DAL_Handlers& h = ctx->handlers;
  h.Initialize = DAL_USB_ZA_AR1820HS_Initialize;
  h.WriteData = DAL_USB_ZA_AR1820HS_WriteData;
  h.ReadData = DAL_USB_ZA_AR1820HS_ReadData;
  h.SetReg = AR1820HS_SetReg;
  h.GetReg = AR1820HS_GetReg;
  h.DataStreamStartAcquisition = DAL_USB_ZA_AR1820HS_DataStreamStartAcquisition;
  h.DataStreamStopAcquisition = DAL_USB_ZA_AR1820HS_DataStreamStopAcquisition;
  h.WaitForEvent = DAL_USB_ZA_AR1820HS_WaitForEvent;
  h.Low_CheckTimeout = DAL_USB_ZA_AR1820HS_CheckTimeout;
}
