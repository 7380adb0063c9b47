// CX3 bridge back end: register and data access by unit, Initialize and
// DeInitialize, and the fill of the device table.
#include "Layers/DAL/DAL_USB_ZA_CX3.h"

#include <time.h>

#include <atomic>
#include <cstring>

#include "Layers/DAL/DAL_USB_Internal.h"
#include "Layers/DAL/SensorRegistersValuesCache.h"
#include "platform/kv_log.h"

namespace {

constexpr int kLineFatal = 0;  // the forms of this back end quote no line
// USB endpoint addresses; bit 7 marks the two that carry data to the host.
constexpr uint8_t kCommandOut = 0x02;
constexpr uint8_t kAckIn = 0x82;
constexpr uint8_t kStreamingIn = 0x81;

// Takes the name as an argument because __func__ in here would name this helper instead of the
// function that failed.
void ExpectFailed(const char* function) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/DAL/DAL_USB_ZA_CX3 "
         "%s/Line:%d\n",
         function, kLineFatal);
}

[[nodiscard]] GC_ERROR Send(DAL_Context* ctx, uint16_t request, uint16_t value, uint16_t index,
              const void* data, uint32_t length) {
  return USB_SendCommand(ctx, request, value, index, data, length, nullptr, 0, nullptr);
}

[[nodiscard]] GC_ERROR Ask(DAL_Context* ctx, uint16_t request, uint16_t value, uint16_t index, void* answer,
             uint32_t capacity) {
  return USB_SendCommand(ctx, request, value, index, nullptr, 0, answer, capacity, nullptr);
}

// Packs the device address into the high byte and the format into the low byte: address 0x20 with
// format 0x02 gives 0x2002. Both come from the context, so they must be set before the first
// sensor access.
[[nodiscard]] uint16_t SensorValue(const DAL_Context* ctx) {
  return static_cast<uint16_t>((ctx->cx3_sensor_device_address << 8) | ctx->cx3_sensor_format);
}

// Same packing as SensorValue, but from the fields of the prepared transfer.
[[nodiscard]] uint16_t PreparedValue(const DAL_Context* ctx) {
  return static_cast<uint16_t>((ctx->cx3_i2c_device_address << 8) | ctx->cx3_i2c_format);
}

// Limits the length to the context's own data array, so that neither a prepared write nor a
// prepared read can run past its end.
[[nodiscard]] uint32_t PreparedLength(const DAL_Context* ctx) {
  return ctx->cx3_i2c_length < sizeof(ctx->cx3_i2c_data) ? ctx->cx3_i2c_length
                                                         : sizeof(ctx->cx3_i2c_data);
}

// Sends one register value in the width set for the sensor. With width 2 exactly two bytes go out,
// a missing one being zero. On a little-endian host 0x1234 arrives here as 34 12 00 00, and the
// swap turns the first two bytes into 12 34. Other widths are sent in the caller's order without a
// swap.
[[nodiscard]] GC_ERROR SendSensor(DAL_Context* ctx, uint32_t address, const uint8_t* bytes, uint32_t size) {
  const uint32_t width = ctx->cx3_sensor_data_width;
  if (width == 2) {
    uint8_t word[2] = {size > 0 ? bytes[0] : uint8_t{0}, size > 1 ? bytes[1] : uint8_t{0}};
    if (ctx->cx3_sensor_byte_swap) std::swap(word[0], word[1]);
    return Send(ctx, CX3_REQUEST_I2C_WRITE, SensorValue(ctx), static_cast<uint16_t>(address), word,
                sizeof(word));
  }
  // Never more than the caller gave.
  const uint32_t n = width < size ? width : size;
  return Send(ctx, CX3_REQUEST_I2C_WRITE, SensorValue(ctx), static_cast<uint16_t>(address), bytes,
              n);
}

// Four-byte writes, the size SetReg uses, are first compared with the register cache to save slow
// I2C traffic. Other sizes are logged, then sent without consulting or updating the cache.
[[nodiscard]] GC_ERROR WriteSensor(DAL_Context* ctx, uint32_t address, const uint8_t* bytes, uint32_t size) {
  if (ctx->sensor_init_disabled) return GC_ERR_SUCCESS;
  if (size == 4) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, 4);
    // Starts as "write it", so the value is skipped only if the cache clears this.
    uint8_t needed = 1;
    const GC_ERROR r =
        SRVC_NewRegisterValueUpdate(&ctx->sensor_regs_cache, address, value, &needed);
    // An error from the cache ends the write before anything reaches the sensor.
    if (r != GC_ERR_SUCCESS) return r;
    if (!needed) {
      KV_LOG(KV_DL_TRACE,
             "DAL_USB_ZA_CX3_WriteData SENSOR1 addr:%04x val:%08x (same as cached - not written "
             "to sensor)\n",
             address, value);
      return GC_ERR_SUCCESS;
    }
    KV_LOG(KV_DL_TRACE, "DAL_USB_ZA_CX3_WriteData SENSOR1 addr:%04x val:%08x\n", address, value);
    const GC_ERROR sent = SendSensor(ctx, address, bytes, size);
    // A value the sensor did not take is not remembered as its own: the
    // retry of the same value must reach the sensor.
    if (sent != GC_ERR_SUCCESS && ctx->sensor_regs_cache.is_initialized &&
        address < ctx->sensor_regs_cache.size) {
      (void)SRVC_ForgetRegisterValue(&ctx->sensor_regs_cache, address);
    }
    return sent;
  } else {
    KV_LOG(KV_DL_TRACE,
           "DAL_USB_ZA_CX3_WriteData SENSOR1 register write size (%d) not supported\n",
           static_cast<int>(size));
  }
  return SendSensor(ctx, address, bytes, size);
}

// Reads from the sensor itself and never from the cache. While sensor access is disabled it
// returns success and leaves the buffer as it was.
[[nodiscard]] GC_ERROR ReadSensor(DAL_Context* ctx, uint32_t address, void* buffer, uint32_t size) {
  if (ctx->sensor_init_disabled) return GC_ERR_SUCCESS;
  const uint32_t width = ctx->cx3_sensor_data_width;
  if (width == 2) {
    uint8_t word[2] = {};
    const GC_ERROR r = Ask(ctx, CX3_REQUEST_I2C_READ, SensorValue(ctx),
                           static_cast<uint16_t>(address), word, sizeof(word));
    if (r != GC_ERR_SUCCESS) return r;
    // Undoes the swap made when writing, so a value reads back as it was written: 12 34 from the
    // sensor becomes 34 12, which is 0x1234 on a little-endian host.
    if (ctx->cx3_sensor_byte_swap) std::swap(word[0], word[1]);
    // At most two bytes are filled. A caller that reads into 32 bits must clear them first, or the
    // upper half keeps its old content.
    std::memcpy(buffer, word, size < 2 ? size : 2);
    return GC_ERR_SUCCESS;
  }
  // The smaller of the two sizes, so a wide register cannot overrun a small buffer.
  const uint32_t n = width < size ? width : size;
  return Ask(ctx, CX3_REQUEST_I2C_READ, SensorValue(ctx), static_cast<uint16_t>(address), buffer,
             n);
}

}  // namespace

namespace {
// Counts microseconds on a clock that changes of the system time do not move, which makes
// differences usable for timing. Nanoseconds are rounded down: 2 s and 1500999 ns give 2001500.
[[nodiscard]] uint64_t MonotonicClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}
// Atomic, so the clock can be exchanged while another thread is reading it.
std::atomic<USB_CX3_ClockFn> g_clock{MonotonicClock};
}  // namespace

uint64_t USB_CX3_MonotonicMicroseconds() { return g_clock.load()(); }

// Returns the clock that was in use, so the caller can put it back later. Null selects the
// monotonic clock, which keeps the stored pointer callable at all times.
USB_CX3_ClockFn USB_CX3_SetMicrosecondClock(USB_CX3_ClockFn clock) {
  return g_clock.exchange(clock != nullptr ? clock : MonotonicClock);
}

// Dispatches by unit, with the address serving as the request code for the CPU unit. A null data
// pointer is treated as an empty write whatever size was given.
GC_ERROR DAL_USB_ZA_CX3_WriteData(DAL_Context* ctx, uint32_t unit, uint32_t address,
                                  const void* data, uint32_t size) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (bytes == nullptr) {
    KV_LOG(KV_DL_DETAIL, "USB_ZA_CX3_WriteData unit:%d addr:x%x zero value ptr\n",
           static_cast<int>(unit), address);
  } else if (size == 0) {
    KV_LOG(KV_DL_DETAIL, "USB_ZA_CX3_WriteData unit:%d addr:x%x zero value size\n",
           static_cast<int>(unit), address);
  } else {
    KV_LOG(KV_DL_DETAIL, "USB_ZA_CX3_WriteData unit:%d addr:x%x val:x%x\n",
           static_cast<int>(unit), address, static_cast<unsigned>(bytes[0]));
  }
  // Stands in for a null pointer, because memcpy must not be given null even for zero bytes.
  static const uint8_t kNothing[4] = {};
  if (bytes == nullptr) {
    bytes = kNothing;
    size = 0;
  }
  GC_ERROR r = GC_ERR_SUCCESS;
  switch (unit) {
    case DAL_UNIT_CPU:
      r = Send(ctx, static_cast<uint16_t>(address), 0, 0, bytes, size);
      // A failed CPU request is logged as a warning and returned at once, so it does not reach the
      // fatal message that the other units share below.
      if (r != GC_ERR_SUCCESS) {
        KV_LOG(KV_DL_WARNING, "USB_ZA_CX3_WriteData error CPU1 addr:x%x\n", address);
        return r;
      }
      return r;
    case DAL_UNIT_SENSOR_I2C:
      r = WriteSensor(ctx, address, bytes, size);
      break;
    case DAL_UNIT_I2C_2: {
      uint16_t value = 0;
      // One byte alone becomes the low half of the value, with a zero high half. The bytes then go
      // out high half first, so 0x1234 is sent as 12 34.
      std::memcpy(&value, bytes, size < 2 ? size : 2);
      const uint8_t word[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
      r = Send(ctx, CX3_REQUEST_I2C_WRITE, CX3_I2C_SECOND_DEVICE, static_cast<uint16_t>(address),
               word, sizeof(word));
      break;
    }
    case DAL_UNIT_I2C_PREPARED:
      // Address, data and size of the call are ignored here: device, register, bytes and length
      // all come from the context and must be prepared beforehand.
      r = Send(ctx, CX3_REQUEST_I2C_WRITE, PreparedValue(ctx),
               static_cast<uint16_t>(ctx->cx3_i2c_register), ctx->cx3_i2c_data,
               PreparedLength(ctx));
      break;
    default:
      // An unknown unit is an error for the caller to handle and is not logged as fatal.
      return GC_ERR_NOT_IMPLEMENTED;
  }
  if (r != GC_ERR_SUCCESS) ExpectFailed("DAL_USB_ZA_CX3_WriteData");
  return r;
}

// The same units as WriteData, but here a failed CPU request does get the fatal message. Only a
// buffer of size 0 may be null.
GC_ERROR DAL_USB_ZA_CX3_ReadData(DAL_Context* ctx, uint32_t unit, uint32_t address, void* buffer,
                                 uint32_t size) {
  KV_LOG(KV_DL_DETAIL, "USB_ZA_CX3_ReadData addr:x%x\n", address);
  if (ctx == nullptr || (buffer == nullptr && size != 0)) return GC_ERR_INVALID_PARAMETER;
  GC_ERROR r = GC_ERR_SUCCESS;
  switch (unit) {
    case DAL_UNIT_CPU:
      r = Ask(ctx, static_cast<uint16_t>(address), 0, 0, buffer, size);
      break;
    case DAL_UNIT_SENSOR_I2C:
      r = ReadSensor(ctx, address, buffer, size);
      break;
    case DAL_UNIT_I2C_2: {
      // Reading into a local array first leaves the caller's buffer untouched if the request
      // fails.
      uint8_t word[2] = {};
      r = Ask(ctx, CX3_REQUEST_I2C_READ, CX3_I2C_SECOND_DEVICE, static_cast<uint16_t>(address),
              word, sizeof(word));
      if (r == GC_ERR_SUCCESS) {
        // The first byte received is the high one, so 12 34 becomes 0x1234. Bytes of the buffer
        // beyond the second are not written.
        const uint16_t value = static_cast<uint16_t>((word[0] << 8) | word[1]);
        std::memcpy(buffer, &value, size < 2 ? size : 2);
      }
      break;
    }
    case DAL_UNIT_I2C_PREPARED:
      // The answer lands in the context's cx3_i2c_data and not in the caller's buffer, so it has
      // to be picked up from there.
      r = Ask(ctx, CX3_REQUEST_I2C_READ, PreparedValue(ctx),
              static_cast<uint16_t>(ctx->cx3_i2c_register), ctx->cx3_i2c_data,
              PreparedLength(ctx));
      break;
    default:
      return GC_ERR_NOT_IMPLEMENTED;
  }
  if (r != GC_ERR_SUCCESS) ExpectFailed("DAL_USB_ZA_CX3_ReadData");
  return r;
}

GC_ERROR DAL_USB_ZA_CX3_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t address, uint32_t value) {
  KV_LOG(KV_DL_DETAIL, "CX3_SetReg addr:x%x val:x%x\n", address, value);
  return DAL_USB_ZA_CX3_WriteData(ctx, unit, address, &value, sizeof(value));
}

// Passes four bytes of room, but a 16-bit device fills only two of them, so the caller should set
// the value to zero beforehand.
GC_ERROR DAL_USB_ZA_CX3_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t address,
                               uint32_t* value) {
  KV_LOG(KV_DL_DETAIL, "CX3_GetReg addr:x%x\n", address);
  if (value == nullptr) return GC_ERR_INVALID_PARAMETER;
  return DAL_USB_ZA_CX3_ReadData(ctx, unit, address, value, sizeof(*value));
}

// The steps depend on their order: the endpoints must be known before they can be reset, and the
// command endpoints must be in place before the speed can be asked for. If a later step fails, the
// cache stays set up until DeInitialize or the next Initialize releases it.
GC_ERROR DAL_USB_ZA_CX3_Initialize(DAL_Context* ctx) {
  static constexpr char kFn[] = "DAL_USB_ZA_CX3_Initialize";
  USB_DeviceHandle* dev = USB_Device(ctx);
  if (dev == nullptr) return GC_ERR_INVALID_PARAMETER;
  // A second Initialize starts with a fresh cache.
  // the cache is initialised, so its release cannot fail
  if (ctx->sensor_regs_cache.is_initialized) (void)SRVC_DeInitialize(&ctx->sensor_regs_cache);
  GC_ERROR r = SRVC_Initialize(&ctx->sensor_regs_cache, CX3_SENSOR_CACHE_SIZE);
  if (r != GC_ERR_SUCCESS) {
    ExpectFailed(kFn);
    return r;
  }
  dev->command_out_endpoint = kCommandOut;
  dev->command_in_endpoint = kAckIn;
  dev->streaming_in_endpoint = kStreamingIn;
  // Clears what an earlier session may have left pending on the three endpoints before the first
  // command is sent.
  for (uint8_t ep : {kStreamingIn, kCommandOut, kAckIn}) {
    // The endpoint abort and reset are best effort: a stuck endpoint shows at the next transfer.
    (void)AbortEndpoint(ctx, ep);
    (void)Resetendpoint(ctx, ep);
  }
  ctx->configured_transfer_size = CX3_TRANSFER_SIZE;
  uint8_t speed = 0;
  r = DAL_USB_ZA_CX3_ReadData(ctx, DAL_UNIT_CPU, CX3_REQUEST_USB_SPEED, &speed, 1);
  if (r != GC_ERR_SUCCESS) {
    ExpectFailed(kFn);
    return r;
  }
  // Stored only after a successful answer, so a failed query does not overwrite the earlier speed.
  ctx->cx3_usb_speed = speed;
  r = USB_Initialize(ctx);
  if (r != GC_ERR_SUCCESS) ExpectFailed(kFn);
  return r;
}

// Releases just the register cache, and does nothing if Initialize never got as far as creating
// it.
GC_ERROR DAL_USB_ZA_CX3_DeInitialize(DAL_Context* ctx) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // The cache is initialised, so its release cannot fail.
  if (ctx->sensor_regs_cache.is_initialized) (void)SRVC_DeInitialize(&ctx->sensor_regs_cache);
  return GC_ERR_SUCCESS;
}

// Performs no recovery: it checks the context and touches neither the camera nor the queues.
GC_ERROR DAL_USB_ZA_CX3_CheckTimeout(DAL_Context* ctx) {
  return ctx == nullptr ? GC_ERR_INVALID_PARAMETER : GC_ERR_SUCCESS;
}

// Starts from the generic table and replaces the slots that differ. Besides register access and
// stream control, buffer announcing, queueing, revoking, flushing and waiting are replaced too, so
// these buffer handlers are installed as one set.
void DAL_USB_ZA_CX3_Fill_Handlers(DAL_Context* ctx) {
  if (ctx == nullptr) return;
  DAL_USB_Fill_Handlers(ctx);
  DAL_Handlers& h = ctx->handlers;
  h.Initialize = DAL_USB_ZA_CX3_Initialize;
  h.DeInitialize = DAL_USB_ZA_CX3_DeInitialize;
  h.WriteData = DAL_USB_ZA_CX3_WriteData;
  h.ReadData = DAL_USB_ZA_CX3_ReadData;
  h.SetReg = DAL_USB_ZA_CX3_SetReg;
  h.GetReg = DAL_USB_ZA_CX3_GetReg;
  h.AnnounceBuffer = USB_CX3_AnnounceBuffer;
  h.QueueBuffer = USB_CX3_QueueBuffer;
  h.DataStreamStartAcquisition = DAL_USB_ZA_CX3_DataStreamStartAcquisition;
  h.DataStreamStopAcquisition = DAL_USB_ZA_CX3_DataStreamStopAcquisition;
  h.WaitForEvent = USB_CX3_WaitForEvent;
  h.Low_RevokeBuffer = USB_CX3_RevokeBuffer;
  h.Low_FlushQueue_AcqQueueAllDiscard = USB_CX3_FlushQueue_AcqQueueAllDiscard;
  h.Low_CheckTimeout = DAL_USB_ZA_CX3_CheckTimeout;
}
