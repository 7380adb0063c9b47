// USB3 Vision device-access back end (see DAL_U3V.h).
#include "Layers/DAL/DAL_U3V/DAL_U3V.h"

#include <cstring>
#include <new>

#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_Internal.h"
#include "USB30/UsbBackend.h"
#include "platform/kv_log.h"
#include "usb3vision/U3V_Handlers.h"

namespace {

// Connects a device-access context to a USB3 Vision camera by overwriting entries of its handler
// table, after which register, identity, acquisition and transport-size calls arrive here.
// U3V_Initialize creates the U3V_Handlers object, and the register, streaming and size-storing
// functions go through it without a null check, so it has to run first. The identity getters also
// work without that object, by reading USB descriptors through the driver handle. Raw statuses
// become GC_ERROR codes in U3V_StatusToGCError, and a lost acknowledge on a register access also
// resets the pipes and the device.
struct StatusRow {
  uint32_t status;
  GC_ERROR code;
};

// The rows come from the .def file, each expanded by the macro into one initialiser.
// U3V_StatusToGCError scans from the top, so the first of two rows with the same status would win.
constexpr StatusRow kStatusTable[] = {
#define U3V_STATUS_ROW(status, code) {static_cast<uint32_t>(status), static_cast<GC_ERROR>(code)},
#include "Layers/DAL/DAL_U3V/U3V_StatusTable.def"
#undef U3V_STATUS_ROW
};
// Stops the build when a row is added to or removed from the .def file without changing the
// expected count.
static_assert(sizeof(kStatusTable) / sizeof(kStatusTable[0]) == U3V_STATUS_TABLE_ROWS);

// Codes that a consumer call may hand back in place of a status.
constexpr int32_t kPassThroughLowest = -10100;
// Both bounds are inclusive and are compared after the low 16 bits of a status have been read as a
// signed number.
constexpr int32_t kPassThroughHighest = -1001;

// Source lines reported by the fatal lines of this file.
constexpr int kLineSetRegTimeout = 266;
constexpr int kLineGetRegTimeout = 279;
// Shared by the null-context checks of the four identity getters, so the function name in the
// message is what tells them apart.
constexpr int kLineIdentityCtx = 289;
constexpr int kLineSnOut = 293;
constexpr int kLineSneOut = 323;
constexpr int kLineUserIdOut = 345;
constexpr int kLineModelNameOut = 359;
constexpr int kLineSizeCtx = 395;
constexpr int kLineSizeSet = 399;
constexpr int kLineTransparent = 448;

// Sizes the text buffers and also the buffer for the whole configuration descriptor. These are
// stack arrays, so raising it raises the stack use of each identity getter that reads descriptors.
constexpr uint32_t kStringBuffer = 4096;
constexpr uint8_t kGetDescriptorType = 0x80;
constexpr uint8_t kGetDescriptorRequest = 6;
// The USB request carries the descriptor type in the high byte and the index in the low byte: 0x02
// is a configuration descriptor, 0x01 the index.
constexpr uint16_t kConfigurationIndex1 = 0x0201;
constexpr unsigned int kDescriptorTimeoutMs = 1000;

// The words argument must be a string literal, because it is joined to its neighbours at compile
// time. It becomes part of the format string, so a percent sign in it would be taken as a
// conversion.
#define U3V_FATAL(words, name, line)                                                     \
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: " words " in:../Layers/DAL/DAL_U3V %s/Line:%d\n", \
         name, line)

// Gives null when the context holds no driver handle, so callers test the result before using it.
USB_DeviceHandle* Device(const DAL_Context* ctx) {
  return static_cast<USB_DeviceHandle*>(ctx->os_driver_handle);
}

// Cancels the streaming transfers, resets the streaming and both control
// endpoints and then the device.
void ResetPipesAndDevice(DAL_Context* ctx) {
  // Cancelling comes first so that streaming transfers are not left queued on an endpoint while it
  // is being reset.
  USB_CancelAllTransfers(ctx);
  U3V_Handlers* u3v = ctx->u3v_handlers;
  // Recovery after a lost acknowledge that is answered already: each reset is best effort, and one
  // that fails shows at the next request.
  (void)u3v->usb_dev.ResetEndpoint(u3v->stream.Get_Endpoint());
  (void)u3v->usb_dev.ResetEndpoint(u3v->GetInEndpoint());
  (void)u3v->usb_dev.ResetEndpoint(u3v->GetOutEndpoint());
  (void)u3v->usb_dev.ResetDevice();
}

// Reads a string descriptor as ASCII into a cleared buffer of kStringBuffer
// bytes; false when the read failed.
[[nodiscard]] bool ReadString(DAL_Context* ctx, uint8_t index, char (&text)[kStringBuffer]) {
  // Clearing the whole buffer and offering the backend one byte less than its size keeps the last
  // byte zero, so a later strlen stays inside the array.
  std::memset(text, 0, sizeof(text));
  USB_DeviceHandle* dev = Device(ctx);
  if (dev == nullptr) return false;
  const int r = GetUsbBackend()->get_string_descriptor_ascii(
      dev->handle, index, reinterpret_cast<unsigned char*>(text),
      static_cast<int>(sizeof(text)) - 1);
  // A length of zero counts as a successful read and yields an empty text.
  return r >= 0;
}

// Copies a text into the caller's buffer of the given capacity, cut to fit
// and zero-terminated.
void CopyOut(const char* text, char* out, size_t capacity) {
  if (capacity == 0) return;
  const size_t n = std::strlen(text);
  // One byte is kept for the terminator: "CAM123" with a capacity of 4 is copied as "CAM" plus the
  // zero. With a capacity of 0 nothing is written at all.
  const size_t count = n < capacity ? n : capacity - 1;
  std::memcpy(out, text, count);
  out[count] = '\0';
}

// Keeps a missing string apart from a failed transfer: DeviceInfoString answers success for the
// first and an error for the second.
enum class StringIndexResult { kFound, kNone, kReadFailed };

// The string index at the given byte of the camera's device-info
// descriptor, found in configuration 1.
[[nodiscard]] StringIndexResult DeviceInfoStringIndex(DAL_Context* ctx, size_t byte, uint8_t* index) {
  // Fetches the configuration descriptor in one control transfer, then steps through the
  // descriptors packed behind it until one has the device-info type. The index is written only
  // when that descriptor is found.
  USB_DeviceHandle* dev = Device(ctx);
  if (dev == nullptr) return StringIndexResult::kReadFailed;
  unsigned char config[kStringBuffer] = {};
  const int r = GetUsbBackend()->control_transfer(dev->handle, kGetDescriptorType,
                                                  kGetDescriptorRequest, kConfigurationIndex1, 0,
                                                  config, sizeof(config), kDescriptorTimeoutMs);
  if (r < 0) {
    KV_LOG(KV_DL_FATAL, "U3V_GetCameraSNE: DeviceIoControl: IOCTL_GET_CONFIGURATION_DESCRIPTOR");
    return StringIndexResult::kReadFailed;
  }
  const size_t got = static_cast<size_t>(r);
  // The header fields used below reach up to byte 4, so a shorter answer cannot be interpreted.
  if (got < 5) return StringIndexResult::kNone;
  if (config[4] == 0) {
    KV_LOG(KV_DL_FATAL, "U3V_GetCameraSNE: Device does not have interfaces");
    return StringIndexResult::kNone;
  }
  // The total length is little-endian: bytes 0x2C and 0x01 give 0x012C, which is 300. It is then
  // cut to the bytes received, so the walk does not run into the unfilled rest of the buffer.
  size_t total = static_cast<size_t>(config[2]) | (static_cast<size_t>(config[3]) << 8);
  if (total > got) total = got;
  // Byte 0 is the configuration descriptor's own length, so the walk starts at the descriptor that
  // follows it.
  size_t at = config[0];
  while (at < total) {
    const size_t length = config[at];
    // A zero length would leave the position unchanged and the loop would never end.
    if (length == 0) break;
    // The type is the second byte of a descriptor; the bound check covers a length byte that is
    // the last one received.
    if (at + 1 < total && config[at + 1] == U3V_DEVICE_INFO_DESCRIPTOR_TYPE) {
      *index = (byte < length && at + byte < got) ? config[at + byte] : 0;
      // USB reserves string index 0 for "no string", so a zero index, or a requested byte beyond
      // the descriptor's length, is reported as none.
      return *index == 0 ? StringIndexResult::kNone : StringIndexResult::kFound;
    }
    at += length;
  }
  return StringIndexResult::kNone;
}

// The user id and model name handlers without a device object.
[[nodiscard]] GC_ERROR DeviceInfoString(DAL_Context* ctx, size_t byte, char* text, size_t capacity) {
  // Works in two transfers: the first finds the string index, the second reads the string with
  // that index.
  uint8_t index = 0;
  switch (DeviceInfoStringIndex(ctx, byte, &index)) {
    case StringIndexResult::kReadFailed:
      return GC_ERR_ERROR;
    case StringIndexResult::kNone:
      // The caller's buffer is not written here, so success alone does not mean that a text was
      // delivered.
      return GC_ERR_SUCCESS;
    case StringIndexResult::kFound:
      break;
  }
  char value[kStringBuffer];
  if (!ReadString(ctx, index, value)) {
    KV_LOG(KV_DL_FATAL,
           "U3V_GetCameraSNE: DeviceIoControl: IOCTL_GET_STRING_DESCRIPTOR iSerialNumber");
    return GC_ERR_ERROR;
  }
  CopyOut(value, text, capacity);
  return GC_ERR_SUCCESS;
}

// The limits are converted to signed for the comparison, so a negative size is not turned into a
// large unsigned one. Both limits are accepted.
[[nodiscard]] bool InTransportRange(int32_t bytes) {
  return bytes >= static_cast<int32_t>(U3V_TRANSPORT_BUFFER_MIN) &&
         bytes <= static_cast<int32_t>(U3V_TRANSPORT_BUFFER_MAX);
}

}  // namespace

// Looks for the full 32-bit status in the table first, and only then tries to read it as an error
// code. A status that fits neither, zero included, becomes GC_ERR_ERROR.
GC_ERROR U3V_StatusToGCError(uint32_t status) {
  for (const StatusRow& row : kStatusTable) {
    if (row.status == status) return row.code;
  }
  // Only the low half counts here and is sign-extended: 0xFC0D is 64525 unsigned and -1011 signed,
  // which lies in the pass-through range and is returned as it is. 0x800B reads as -32757 and
  // falls outside.
  const int32_t reading = static_cast<int16_t>(static_cast<uint16_t>(status & 0xFFFFu));
  if (reading >= kPassThroughLowest && reading <= kPassThroughHighest) return reading;
  return GC_ERR_ERROR;
}

void DAL_U3V_Fill_Handlers(DAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The general USB handlers go in first, so that the assignments below win. Entries not assigned
  // here keep what that call left in them.
  DAL_USB_Fill_Handlers(ctx);
  DAL_Handlers& h = ctx->handlers;
  h.SetReg = U3V_SetReg;
  h.GetReg = U3V_GetReg;
  h.DataStreamStartAcquisition = U3V_DataStreamStartAcquisition;
  h.DataStreamStopAcquisition = U3V_DataStreamStopAcquisition;
  h.GetCameraSN = U3V_GetCameraSN;
  h.GetCameraSNE = U3V_GetCameraSNE;
  h.GetCameraUserId = U3V_GetCameraUserId;
  h.GetCameraModelName = U3V_GetCameraModelName;
  h.Initialize = U3V_Initialize;
  h.AnnounceBuffer = U3V_AnnounceBuffer;
  h.WaitForEvent = U3V_WaitForEvent;
  h.DataStreamGetInfo = U3V_DataStreamGetInfo;
  h.SetAcquisitionTransportBufferSize = U3V_SetAcquisitionTransportBufferSize;
  h.SetAcquisitionTransportBufferSize_Settable = U3V_SetAcquisitionTransportBufferSize_Settable;
  h.GetAcquisitionTransportBufferSize = U3V_GetAcquisitionTransportBufferSize;
  h.GetAcquisitionTransportBufferSize_Min = U3V_GetAcquisitionTransportBufferSize_Min;
  h.GetAcquisitionTransportBufferSize_Max = U3V_GetAcquisitionTransportBufferSize_Max;
  h.Low_FlushQueue_AcqQueueAllDiscard = U3V_FlushQueue_AcqQueueAllDiscard;
  h.Low_CheckTimeout = U3V_CheckTimeout;
  h.SetU3VTransparentResults = U3V_SetU3VTransparentResults;
}

// Runs the opening steps in a fixed order and stops at the first non-zero status, returning its
// translation. The context must not be null.
GC_ERROR U3V_Initialize(DAL_Context* ctx) {
  U3V_Handlers* u3v = new (std::nothrow) U3V_Handlers();
  if (u3v == nullptr) return GC_ERR_OUT_OF_MEMORY;
  // Attached before opening because the U3V_SetReg call at the end reaches the object through the
  // context. The error returns below leave it attached, and from here on the identity getters no
  // longer take their descriptor path.
  ctx->u3v_handlers = u3v;
  u3v->usb_dev.Link(ctx);

  uint32_t status = u3v->Open();
  if (status != 0) {
    KV_LOG(KV_DL_ERROR, "Error on ctx->u3v_handlers->Open()");
    return U3V_StatusToGCError(status);
  }
  status = u3v->genapi.AddAll_Registers();
  if (status != 0) {
    KV_LOG(KV_DL_ERROR, "Error on ctx->u3v_handlers->genapi.AddAll_Registers()");
    return U3V_StatusToGCError(status);
  }
  // Must precede the next step, which builds registers from the description buffer filled here.
  status = u3v->Read_XML_Device_Description_from_Device_to_Buffer(nullptr);
  if (status != 0) {
    KV_LOG(KV_DL_ERROR,
           "Error on ctx->u3v_handlers->Read_XML_Device_Description_from_Device_to_Buffer(NULL)");
    return U3V_StatusToGCError(status);
  }
  status = u3v->genapi.AddAll_Registers_From_DevDescription_XML(u3v->GetDeviceDescriptionData());
  if (status != 0) {
    KV_LOG(KV_DL_ERROR,
           "Error on ctx->u3v_handlers->genapi.AddAll_Registers_From_DevDescription_XML((char "
           "*)ctx->u3v_handlers->GetDeviceDescriptionData())");
    return U3V_StatusToGCError(status);
  }
  // The three endpoint resets follow the opening steps, and unlike in ResetPipesAndDevice a
  // failure here ends the initialisation.
  status = u3v->usb_dev.ResetEndpoint(u3v->stream.Get_Endpoint());
  if (status != 0) {
    KV_LOG(KV_DL_ERROR,
           "Error on "
           "ctx->u3v_handlers->usb_dev.ResetEndpoint(ctx->u3v_handlers->stream.Get_Endpoint())");
    return U3V_StatusToGCError(status);
  }
  status = u3v->usb_dev.ResetEndpoint(u3v->GetInEndpoint());
  if (status != 0) {
    KV_LOG(KV_DL_ERROR,
           "Error on ctx->u3v_handlers->usb_dev.ResetEndpoint(ctx->u3v_handlers->GetInEndpoint())");
    return U3V_StatusToGCError(status);
  }
  status = u3v->usb_dev.ResetEndpoint(u3v->GetOutEndpoint());
  if (status != 0) {
    KV_LOG(KV_DL_ERROR,
           "Error on "
           "ctx->u3v_handlers->usb_dev.ResetEndpoint(ctx->u3v_handlers->GetOutEndpoint())");
    return U3V_StatusToGCError(status);
  }
  USB_DeviceHandle* dev = Device(ctx);
  // Copies the endpoints into the shared USB structures. Without a driver handle only the copy in
  // the context is made.
  if (dev != nullptr) {
    dev->command_out_endpoint = static_cast<uint8_t>(u3v->GetOutEndpoint());
    dev->command_in_endpoint = static_cast<uint8_t>(u3v->GetInEndpoint());
    dev->streaming_in_endpoint = static_cast<uint8_t>(u3v->stream.Get_Endpoint());
  }
  ctx->usb_streaming_endpoint = static_cast<uint8_t>(u3v->stream.Get_Endpoint());
  // Leaves streaming disabled after opening; U3V_DataStreamStartAcquisition is what switches the
  // flag on.
  status = u3v->stream.SetFlag(FLAG_STREAM_ENABLE, false);
  if (status != 0) {
    KV_LOG(KV_DL_ERROR,
           "Error on ctx->u3v_handlers->stream.SetFlag(ctx->u3v_handlers->stream.FLAG_STREAM_"
           "ENABLE, false)");
    return U3V_StatusToGCError(status);
  }
  // A camera without the init-to-defaults register keeps its own settings; the device opens all the
  // same.
  (void)U3V_SetReg(ctx, 0, U3V_KEY_DEVICE_INIT_TO_DEFAULTS, 1);
  // The stream layout is negotiated anew by the first buffer announce of
  // the frame path.
  return GC_ERR_SUCCESS;
}

// A register access answers -1011 for every time-out status; only an
// acknowledge that never came (the consumer's 0x800B) leaves the pipes in
// an unknown state and resets them and the device. A busy request mutex
// (0x4007) or a busy camera (0x8007) must not reset a device that may be
// streaming for another thread.
GC_ERROR U3V_SetReg(DAL_Context* ctx, uint32_t /*unit*/, uint32_t key, uint32_t value) {
  KV_LOG(KV_DL_DETAIL, "U3V_SetReg addr:x%x val:x%x\n", key, value);
  const uint32_t status = ctx->u3v_handlers->genapi.SetValue32(key, value);
  // Translated before any recovery, so the caller gets the code of the failed write whatever the
  // resets do. The write is not repeated.
  const GC_ERROR code = U3V_StatusToGCError(status);
  // Tests the raw status, since the translated code no longer tells one time-out from another.
  if (status == U3V_STATUS_ACK_TIMEOUT) {
    U3V_FATAL("DAL_U3V Expected U3V_GENCP_STAT_SUCCESS: on U3V_SetReg", "U3V_SetReg",
              kLineSetRegTimeout);
    ResetPipesAndDevice(ctx);
    KV_LOG(KV_DL_FATAL, "U3V_SetReg All endpoints have been reset due to timeout\n");
  }
  return code;
}

// Recovers from a lost acknowledge in the same way as U3V_SetReg. The read is not repeated
// afterwards, so the caller still sees the time-out code and has to ask again.
GC_ERROR U3V_GetReg(DAL_Context* ctx, uint32_t /*unit*/, uint32_t key, uint32_t* value) {
  KV_LOG(KV_DL_DETAIL, "U3V_GetReg addr:x%x\n", key);
  const uint32_t status = ctx->u3v_handlers->genapi.GetValue32(key, value);
  const GC_ERROR code = U3V_StatusToGCError(status);
  if (status == U3V_STATUS_ACK_TIMEOUT) {
    U3V_FATAL("DAL_U3V Expected U3V_GENCP_STAT_SUCCESS: on U3V_GetReg", "U3V_GetReg",
              kLineGetRegTimeout);
    ResetPipesAndDevice(ctx);
    KV_LOG(KV_DL_FATAL, "U3V_GetReg All endpoints have been reset due to timeout\n");
  }
  return code;
}

// Reads the serial number from a register once the device object exists, otherwise from the USB
// serial string. The user id argument is ignored and left unwritten.
GC_ERROR U3V_GetCameraSN(DAL_Context* ctx, uint32_t* camera_sn, uint32_t* /*camera_user_id*/) {
  if (ctx == nullptr) {
    U3V_FATAL("ctx is NULL", "U3V_GetCameraSN", kLineIdentityCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (camera_sn == nullptr) {
    U3V_FATAL("camera_sn is NULL", "U3V_GetCameraSN", kLineSnOut);
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "U3V_GetCameraSN\n");
  if (ctx->u3v_handlers != nullptr) {
    return U3V_GetReg(ctx, 0, U3V_KEY_DEVICE_ID, camera_sn);
  }
  char text[kStringBuffer];
  // The index 0 only avoids dereferencing a null device; ReadString then fails for that same
  // reason.
  if (!ReadString(ctx, Device(ctx) == nullptr ? 0 : Device(ctx)->descriptor.iSerialNumber,
                  text)) {
    KV_LOG(KV_DL_FATAL, "U3V_GetCameraSN: DeviceIoControl: IOCTL_GET_STRING_DESCRIPTOR");
    return GC_ERR_ERROR;
  }
  // Packs eight digits into four bytes, one digit per half byte, with the first pair going to the
  // highest byte. "12345678" gives 0x12 in bytes[3] down to 0x78 in bytes[0], so the result is
  // 0x12345678.
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) {
    const unsigned high = static_cast<unsigned char>(text[2 * i]) - 0x30u;
    const unsigned low = static_cast<unsigned char>(text[2 * i + 1]) - 0x30u;
    bytes[3 - i] = static_cast<uint8_t>(((high << 4) | low) & 0xFFu);
  }
  *camera_sn = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
               (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  return GC_ERR_SUCCESS;
}

GC_ERROR U3V_GetCameraSNE(DAL_Context* ctx, char* camera_sne, size_t capacity) {
  if (ctx == nullptr) {
    U3V_FATAL("ctx is NULL", "U3V_GetCameraSNE", kLineIdentityCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (camera_sne == nullptr) {
    U3V_FATAL("camera_sne is NULL", "U3V_GetCameraSNE", kLineSneOut);
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "U3V_GetCameraSNE\n");
  // The text form is served only from the USB string descriptor, and only while no device object
  // is attached.
  if (ctx->u3v_handlers != nullptr) return GC_ERR_NOT_IMPLEMENTED;
  char text[kStringBuffer];
  if (!ReadString(ctx, Device(ctx) == nullptr ? 0 : Device(ctx)->descriptor.iSerialNumber,
                  text)) {
    KV_LOG(KV_DL_FATAL,
           "U3V_GetCameraSNE: DeviceIoControl: IOCTL_GET_STRING_DESCRIPTOR iSerialNumber");
    return GC_ERR_ERROR;
  }
  // A serial longer than the buffer is cut without an error, so success does not prove that the
  // text is complete.
  CopyOut(text, camera_sne, capacity);
  return GC_ERR_SUCCESS;
}

GC_ERROR U3V_GetCameraUserId(DAL_Context* ctx, char* user_id, size_t capacity) {
  if (ctx == nullptr) {
    U3V_FATAL("ctx is NULL", "U3V_GetCameraUserId", kLineIdentityCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (user_id == nullptr) {
    U3V_FATAL("user_id is NULL", "U3V_GetCameraUserId", kLineUserIdOut);
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "U3V_GetCameraUserId\n");
  if (ctx->u3v_handlers != nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // The constant is a byte position inside the device-info descriptor; the byte found there is the
  // index of the string to read.
  return DeviceInfoString(ctx, U3V_DEVICE_INFO_USER_NAME_INDEX, user_id, capacity);
}

GC_ERROR U3V_GetCameraModelName(DAL_Context* ctx, char* model_name, size_t capacity) {
  if (ctx == nullptr) {
    U3V_FATAL("ctx is NULL", "U3V_GetCameraModelName", kLineIdentityCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (model_name == nullptr) {
    U3V_FATAL("model_name is NULL", "U3V_GetCameraModelName", kLineModelNameOut);
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "U3V_GetCameraModelName\n");
  if (ctx->u3v_handlers != nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // Differs from the user id only in the descriptor byte, so a camera without a model name string
  // also gives success with the buffer untouched.
  return DeviceInfoString(ctx, U3V_DEVICE_INFO_MODEL_NAME_INDEX, model_name, capacity);
}

// Neither the start flags nor the number of frames is looked at, so no frame limit is applied
// here. The grabbing flag is set only after the stream has been enabled; on failure it keeps its
// old value.
GC_ERROR U3V_DataStreamStartAcquisition(DAL_Context* ctx, uint32_t /*iStartFlags*/,
                                        uint64_t /*iNumToAcquire*/) {
  KV_LOG(KV_DL_DETAIL, "U3V_DataStreamStartAcquisition\n");
  const uint32_t status = ctx->u3v_handlers->stream.SetFlag(FLAG_STREAM_ENABLE, true);
  if (status != 0) {
    KV_LOG(KV_DL_ERROR,
           "Error on ctx->u3v_handlers->stream.SetFlag(U3V_Streaming::FLAG_STREAM_ENABLE, true)");
    return U3V_StatusToGCError(status);
  }
  // The stream thread polls the flag while it waits for a frame.
  usb_stream::StoreFlag(ctx->is_grabbing, 1);
  return GC_ERR_SUCCESS;
}

GC_ERROR U3V_DataStreamStopAcquisition(DAL_Context* ctx, uint32_t /*iStopFlags*/) {
  KV_LOG(KV_DL_DETAIL, "U3V_DataStreamStopAcquisition\n");
  // The stream is disabled before the grabbing flag is cleared. If disabling fails, the flag stays
  // as it was and the stream thread still sees acquisition as running.
  const uint32_t status = ctx->u3v_handlers->stream.SetFlag(FLAG_STREAM_ENABLE, false);
  if (status != 0) {
    KV_LOG(KV_DL_ERROR,
           "Error on ctx->u3v_handlers->stream.SetFlag(ctx->u3v_handlers->stream.FLAG_STREAM_"
           "ENABLE, false)");
    return U3V_StatusToGCError(status);
  }
  usb_stream::StoreFlag(ctx->is_grabbing, 0);
  return GC_ERR_SUCCESS;
}

GC_ERROR U3V_SetAcquisitionTransportBufferSize(DAL_Context* ctx, int32_t bytes) {
  if (ctx == nullptr) {
    U3V_FATAL("ctx is zero", "U3V_SetAcquisitionTransportBufferSize", kLineSizeCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Checked before the store, so a rejected size leaves the previous one in force.
  if (!InTransportRange(bytes)) {
    U3V_FATAL("Expected GC_ERR_SUCCESS", "U3V_SetAcquisitionTransportBufferSize", kLineSizeSet);
    return GC_ERR_INVALID_VALUE;
  }
  ctx->u3v_handlers->stream.transport_buffer_size = static_cast<uint32_t>(bytes);
  return GC_ERR_SUCCESS;
}

// Applies the same range test as the setter but stores nothing. It does not touch the device
// object, so it can be asked before U3V_Initialize.
GC_ERROR U3V_SetAcquisitionTransportBufferSize_Settable(DAL_Context* ctx, int32_t bytes) {
  if (ctx == nullptr) {
    U3V_FATAL("ctx is zero", "U3V_SetAcquisitionTransportBufferSize_Settable", kLineSizeCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  return InTransportRange(bytes) ? GC_ERR_SUCCESS : GC_ERR_INVALID_VALUE;
}

// Reads the stream's current setting and therefore needs the device object, unlike the two limit
// queries below. The output pointer must be valid, as only the context is checked.
GC_ERROR U3V_GetAcquisitionTransportBufferSize(DAL_Context* ctx, int32_t* bytes) {
  if (ctx == nullptr) {
    U3V_FATAL("ctx is zero", "U3V_GetAcquisitionTransportBufferSize", kLineSizeCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  *bytes = static_cast<int32_t>(ctx->u3v_handlers->stream.transport_buffer_size);
  return GC_ERR_SUCCESS;
}

// The limit is a constant; the context is checked for null but not otherwise used.
GC_ERROR U3V_GetAcquisitionTransportBufferSize_Min(DAL_Context* ctx, int32_t* bytes) {
  if (ctx == nullptr) {
    U3V_FATAL("ctx is zero", "U3V_GetAcquisitionTransportBufferSize_Min", kLineSizeCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  *bytes = static_cast<int32_t>(U3V_TRANSPORT_BUFFER_MIN);
  return GC_ERR_SUCCESS;
}

// Returns the largest size that the setter accepts, since the range test includes this limit.
GC_ERROR U3V_GetAcquisitionTransportBufferSize_Max(DAL_Context* ctx, int32_t* bytes) {
  if (ctx == nullptr) {
    U3V_FATAL("ctx is zero", "U3V_GetAcquisitionTransportBufferSize_Max", kLineSizeCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  *bytes = static_cast<int32_t>(U3V_TRANSPORT_BUFFER_MAX);
  return GC_ERR_SUCCESS;
}

GC_ERROR U3V_SetU3VTransparentResults(DAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) {
    U3V_FATAL("ctx is zero", "U3V_SetU3VTransparentResults", kLineSizeCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Going through U3V_SetReg means that a lost acknowledge here also resets the endpoints and the
  // device.
  const GC_ERROR code = U3V_SetReg(ctx, 0, U3V_KEY_TRANSPARENT_RESULTS, value);
  // The failure is only logged; the caller receives the code from the register write unchanged.
  if (code != GC_ERR_SUCCESS) {
    U3V_FATAL("Expected GC_ERR_SUCCESS", "U3V_SetU3VTransparentResults", kLineTransparent);
  }
  return code;
}
