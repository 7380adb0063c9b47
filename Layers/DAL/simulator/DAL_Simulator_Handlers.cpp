// Device-table handlers of the generic simulated camera.
#include <cstring>
#include <limits>

#include "API/kvGenTL/common/BufferCopy.h"
#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_Default_Handlers.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "platform/kv_log.h"

namespace {

// Line numbers quoted by the fixed failure messages of this file; none is
// given for them, so each carries 0.
constexpr int kLineNullArgument = 0;
constexpr int kLineEventAlreadyRegistered = 0;
constexpr int kLineInvalidEventMagic = 0;
constexpr int kLineEventNotRegistered = 0;

// The words are pasted into the format string, so they must be a string literal, and a percent
// sign in them would be read as a conversion. __func__ expands where the macro is used, so the
// message names the handler that failed.
#define SIMH_FATAL(words, line)                                                        \
  KV_LOG(KV_DL_FATAL,                                                                   \
         "kvFGenTL Fatal error: " words " in:../Layers/DAL/DAL_Simulator_Handlers %s/Line:%d\n", \
         __func__, line)

// Answers -1009 after the fixed form naming the argument.
#define SIMH_REQUIRE(pointer, words)             \
  do {                                           \
    if ((pointer) == nullptr) {                  \
      SIMH_FATAL(words, kLineNullArgument);      \
      return GC_ERR_INVALID_PARAMETER;           \
    }                                            \
  } while (0)

// Declares sim in the scope of the handler, which is why it is not wrapped in do/while like
// SIMH_REQUIRE. It must therefore stand as a statement of its own, not as the body of an unbraced
// if, and comes before the first use of sim. A null context is refused before cam_simulator is
// read through it.
#define SIMH_GET_SIMULATOR(ctx, sim)               \
  SIMH_REQUIRE(ctx, "ctx is NULL");                \
  Cam_Simulator* sim = (ctx)->cam_simulator;       \
  SIMH_REQUIRE(sim, "cam_simulator is NULL")

constexpr uint32_t kDriverVersion = 256;
constexpr char kDriverVersionText[] = "1.00.00";  // eight bytes with the zero
// The single answer for the current, lowest and highest commit value, so a client that reads the
// range sees 10 to 10.
constexpr int32_t kTransportCommit = 10;
// Must stay equal to sizeof(Cam_Simulator_Delivery): clients size their buffer by this answer, and
// DAL_Simulator_EventGetData refuses a smaller one.
constexpr uint32_t kEventDataSize = 16;
constexpr uint32_t kStreamCustomQueueDepth = 10;  // data-stream info 1003
constexpr uint32_t kStreamCustomOne = 1;          // data-stream info 1004
// Scales the millisecond tick of an entry to nanoseconds: a tick of 2500 is reported as
// 2500000000.
constexpr uint64_t kNanosecondsPerMillisecond = 1000000;

// Information ids of buffers and streams (GenTL standard and own ones).
enum : uint32_t {
  // The numbers are what clients pass in iInfoCmd, so they cannot be renumbered. Ids missing here,
  // such as 8 or 23 to 25, reach the default branch of DAL_Simulator_GetBufferInfo and are passed
  // on to DEF_GetBufferInfo.
  kBufBase = 0, kBufSize = 1, kBufUserPtr = 2, kBufTimestamp = 3, kBufNewData = 4,
  kBufIsQueued = 5, kBufIsAcquiring = 6, kBufIsIncomplete = 7, kBufSizeFilled = 9,
  kBufWidth = 10, kBufHeight = 11, kBufXOffset = 12, kBufYOffset = 13, kBufXPadding = 14,
  kBufYPadding = 15, kBufFrameId = 16, kBufImagePresent = 17, kBufImageOffset = 18,
  kBufPayloadType = 19, kBufPixelFormat = 20, kBufPixelFormatNamespace = 21,
  kBufDeliveredImageHeight = 22, kBufPixelEndianness = 26, kBufDataSize = 27,
  kBufTimestampNs = 28, kBufDataLargerThanBuffer = 29, kBufContainsChunkData = 30,
  kBufDeviceModeId = 1001, kBufConstantWord = 1002,
};
// Ids missing here are refused by DAL_Simulator_DataStreamGetInfo, which has no fallback handler
// as the buffer query has.
enum : uint32_t {
  kStreamNumDelivered = 1, kStreamNumUnderrun = 2, kStreamNumAnnounced = 3,
  kStreamIsGrabbing = 8, kStreamDefinesPayloadSize = 9, kStreamBufAlignment = 13,
  kStreamBufferCount = 1001, kStreamIncomplete = 1002, kStreamQueueDepth = 1003,
  kStreamOne = 1004,
};

// Tested before the entry is read, so an id added here no longer reaches the switch. The range has
// a gap: 1034 and 1036 answer 0, while 1035 goes on to the common default handler.
[[nodiscard]] bool IsZeroU32BufferInfo(uint32_t id) {
  return id == 1003 || id == 1006 || (id >= 1030 && id <= 1034) || id == 1036;
}
// Ids refused outright instead of being offered to DEF_GetBufferInfo, for example 1004 or 1043. It
// is consulted only after no case of the switch has matched.
[[nodiscard]] bool IsNotImplementedBufferInfo(uint32_t id) {
  return id == 1004 || (id >= 1041 && id <= 1045);
}

// The event slot of a handle with its magic checked; logs and answers the
// failure code otherwise.
[[nodiscard]] GC_ERROR CheckedEvent(Cam_Simulator* sim, EVENT_HANDLE hEvent, Cam_Simulator_Event** out) {
  Cam_Simulator_Event* event = sim->GetEventByHandle(hEvent);
  // The null test comes first, so the magic is read only from one of the simulator's own slots and
  // never through a foreign handle. Neither the slot lock nor the registered flag is looked at
  // here; callers do that themselves.
  if (event == nullptr || event->magic != CAM_SIMULATOR_EVENT_MAGIC) {
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: DAL_Simulator_EventGetData ERROR: Invalid event magic\n"
           " in:../Layers/DAL/DAL_Simulator_Handlers %s/Line:%d\n",
           "DAL_Simulator_EventGetData", kLineInvalidEventMagic);
    return GC_ERR_INVALID_ID;
  }
  *out = event;
  return GC_ERR_SUCCESS;
}

// The registered event slot of a handle, locked for the caller to unlock;
// logs (naming `function`) and answers the failure code otherwise.
[[nodiscard]] GC_ERROR LockRegisteredEvent(Cam_Simulator* sim, EVENT_HANDLE hEvent, const char* function,
                             Cam_Simulator_Event** out) {
  const GC_ERROR checked = CheckedEvent(sim, hEvent, out);
  if (checked != GC_ERR_SUCCESS) return checked;
  Cam_Simulator_Event* event = *out;
  // The registered flag is tested only once the lock is held. Tested earlier, an unregister on
  // another thread could clear the slot between the test and its use. On success the lock stays
  // held and the caller must release it on every path; on failure it is already released.
  event->Lock();
  if (event->registered == 0) {
    event->Unlock();
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: Event is not registered in:../Layers/DAL/DAL_Simulator_Handlers "
           "%s/Line:%d\n",
           function, kLineEventNotRegistered);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Device and register slots

GC_ERROR DAL_Simulator_DevOpenDataStream(DAL_Context* ctx, const char* sDataStreamID,
                                         DS_HANDLE* phDataStream) {
  // The context doubles as the data-stream handle. The stream name is checked for null and
  // otherwise ignored, so every name opens the same stream, and opening it again yields the same
  // handle.
  SIMH_REQUIRE(ctx, "ctx is NULL");
  SIMH_REQUIRE(sDataStreamID, "sDataStreamID is NULL");
  SIMH_REQUIRE(phDataStream, "phDataStream is NULL");
  *phDataStream = ctx;
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_DevOpenDataStream\n");
  return GC_ERR_SUCCESS;
}

// Nothing to prepare at this point: the generator is not started here, and the context is not even
// checked.
GC_ERROR DAL_Simulator_Initialize(DAL_Context*) { return GC_ERR_SUCCESS; }

// Fails without looking at its arguments. The answer buffer and answer_length are left as the
// caller had them, so they must not be read after this code.
GC_ERROR DAL_Simulator_SendCommand(DAL_Context*, uint16_t, const void*, uint32_t, void*,
                                   uint32_t, uint32_t*) {
  KV_LOG(KV_DL_FATAL, "DAL_Simulator_SendCommand Error: not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}

GC_ERROR DAL_Simulator_WriteData(DAL_Context*, uint32_t, uint32_t, const void*, uint32_t) {
  KV_LOG(KV_DL_FATAL, "DAL_Simulator_WriteData Error: not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}

GC_ERROR DAL_Simulator_ReadData(DAL_Context*, uint32_t, uint32_t, void*, uint32_t) {
  KV_LOG(KV_DL_FATAL, "DAL_Simulator_ReadData Error: not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}

// Accepts and logs the write but keeps nothing. Writing 5 to an address and reading it back
// through DAL_Simulator_GetReg gives 0.
GC_ERROR DAL_Simulator_SetReg(DAL_Context* ctx, uint32_t, uint32_t address, uint32_t value) {
  SIMH_REQUIRE(ctx, "ctx is NULL");
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_Handlers_SetReg addr:x%x value:x%x\n", address, value);
  return GC_ERR_SUCCESS;
}

// Each address reads as 0 with a success code, so a caller cannot tell an unknown register from
// one that holds 0.
GC_ERROR DAL_Simulator_GetReg(DAL_Context* ctx, uint32_t, uint32_t address, uint32_t* value) {
  SIMH_REQUIRE(ctx, "ctx is NULL");
  SIMH_REQUIRE(value, "value is NULL");
  *value = 0;
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_Handlers_GetReg addr:x%x value:x%x\n", address, *value);
  return GC_ERR_SUCCESS;
}

// The serial number is 1 and the user id 0 for every context, so these values cannot tell two
// simulated cameras apart.
GC_ERROR DAL_Simulator_GetCameraSN(DAL_Context* ctx, uint32_t* camera_sn,
                                   uint32_t* camera_user_id) {
  SIMH_REQUIRE(ctx, "ctx is NULL");
  SIMH_REQUIRE(camera_sn, "camera_sn is NULL");
  SIMH_REQUIRE(camera_user_id, "camera_user_id is NULL");
  *camera_sn = 1;
  *camera_user_id = 0;
  return GC_ERR_SUCCESS;
}

namespace {
// Stands in the slots for the extended serial number, the user id and the model name. The text
// buffer is not written, not even with a terminating zero.
[[nodiscard]] GC_ERROR NotImplementedText(DAL_Context*, char*, size_t) { return GC_ERR_NOT_IMPLEMENTED; }

[[nodiscard]] GC_ERROR LC_SPI_Transfer(DAL_Context* ctx, uint32_t data, uint32_t* read_dat, uint32_t,
                         uint32_t, uint32_t, uint32_t, uint32_t clock) {
  SIMH_REQUIRE(ctx, "ctx is NULL");
  SIMH_REQUIRE(read_dat, "read_dat is NULL");
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_LC_SPI_Transfer write_dat:%d, spi_clock:%d\n",
         static_cast<int>(data), static_cast<int>(clock));
  return GC_ERR_SUCCESS;
}

[[nodiscard]] GC_ERROR LC_Read_Status(DAL_Context* ctx, uint32_t* status) {
  SIMH_REQUIRE(ctx, "ctx is NULL");
  SIMH_REQUIRE(status, "value is NULL");
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_LC_Read_Status\n");
  return GC_ERR_SUCCESS;
}

// Answers 1 for any capability id, including ids that the rest of this table has no support for,
// so a 1 does not promise that the matching handler is implemented.
[[nodiscard]] uint32_t HasCapability(DAL_Context*, uint32_t) { return 1; }

// Reports 1 at all times, whether or not the generator is running.
[[nodiscard]] GC_ERROR GetDeviceConnectionStatus(DAL_Context* ctx, int32_t* status) {
  SIMH_REQUIRE(ctx, "ctx is NULL");
  SIMH_REQUIRE(status, "value is NULL");
  *status = 1;
  return GC_ERR_SUCCESS;
}

// The whole constant is copied with its terminating zero, and no capacity is passed in, so text
// must have room for at least eight bytes.
[[nodiscard]] GC_ERROR GetDriverVersion(DAL_Context* ctx, uint32_t* version, char* text) {
  SIMH_REQUIRE(ctx, "ctx is NULL");
  SIMH_REQUIRE(version, "value is NULL");
  SIMH_REQUIRE(text, "value is NULL");
  *version = kDriverVersion;
  std::memcpy(text, kDriverVersionText, sizeof(kDriverVersionText));
  return GC_ERR_SUCCESS;
}

[[nodiscard]] GC_ERROR AcceptTarget(DAL_Context*, int32_t) { return GC_ERR_SUCCESS; }
// Serves both the commit setters and their Settable queries, since the slots share one signature.
// The value is neither checked nor stored: after setting 20, GetCommitValue still answers 10.
[[nodiscard]] GC_ERROR AcceptValue(DAL_Context*, int32_t) { return GC_ERR_SUCCESS; }
[[nodiscard]] GC_ERROR GetCommitValue(DAL_Context* ctx, int32_t* value) {
  SIMH_REQUIRE(ctx, "ctx is NULL");
  SIMH_REQUIRE(value, "value is NULL");
  *value = kTransportCommit;
  return GC_ERR_SUCCESS;
}
// The buffer-size slots refuse both ways, unlike the commit slots: setting fails instead of being
// silently accepted, and the getters leave *value untouched.
[[nodiscard]] GC_ERROR NotImplementedSet(DAL_Context*, int32_t) { return GC_ERR_NOT_IMPLEMENTED; }
[[nodiscard]] GC_ERROR NotImplementedGet(DAL_Context*, int32_t*) { return GC_ERR_NOT_IMPLEMENTED; }
}  // namespace

// ---------------------------------------------------------------------------
// Buffer slots

GC_ERROR DAL_Simulator_AnnounceBuffer(DAL_Context* ctx, void* pBuffer, size_t iSize,
                                      void* pPrivate, BUFFER_HANDLE* phBuffer) {
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_AnnounceBuffer\n");
  // The buffer handlers only check pointers and sizes and then pass the call on. The buffer table
  // takes its own lock inside Cam_Simulator, so none is taken here.
  SIMH_GET_SIMULATOR(ctx, sim);
  // The memory stays the caller's in this variant, so it has to exist; the allocating variant has
  // no such argument. pPrivate may be null, as it is only a value handed back with each delivery.
  SIMH_REQUIRE(pBuffer, "pBuffer is null");
  SIMH_REQUIRE(phBuffer, "phBuffer is null");
  // The table records sizes of 32 bits; a larger buffer cannot be described.
  if (iSize > std::numeric_limits<uint32_t>::max()) return GC_ERR_INVALID_BUFFER;
  return sim->AnnounceBuffer(pBuffer, static_cast<uint32_t>(iSize), pPrivate, phBuffer);
}

GC_ERROR DAL_Simulator_AllocAndAnnounceBuffer(DAL_Context* ctx, size_t iSize, void* pPrivate,
                                              BUFFER_HANDLE* phBuffer) {
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_AllocAndAnnounceBuffer\n");
  SIMH_GET_SIMULATOR(ctx, sim);
  SIMH_REQUIRE(phBuffer, "phBuffer is null");
  // Without this test the cast below would cut the size down: a request for 4294967312 bytes would
  // turn into an allocation of 16.
  if (iSize > std::numeric_limits<uint32_t>::max()) return GC_ERR_INVALID_BUFFER;
  return sim->AllocAndAnnounceBuffer(static_cast<uint32_t>(iSize), pPrivate, phBuffer);
}

GC_ERROR DAL_Simulator_FlushQueue(DAL_Context* ctx, uint32_t iOperation) {
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_FlushQueue iOperation:%d\n", static_cast<int>(iOperation));
  SIMH_GET_SIMULATOR(ctx, sim);
  // The operation code is passed on unchecked; whether it is valid is for FlushBuffer to decide.
  return sim->FlushBuffer(iOperation);
}

GC_ERROR DAL_Simulator_QueueBuffer(DAL_Context* ctx, BUFFER_HANDLE hBuffer) {
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_QueueBuffer\n");
  SIMH_GET_SIMULATOR(ctx, sim);
  // Only null is caught here. A non-null handle that is not an entry of the table is left to
  // QueueBuffer.
  SIMH_REQUIRE(hBuffer, "hBuffer is null");
  return sim->QueueBuffer(hBuffer);
}

GC_ERROR DAL_Simulator_RevokeBuffer(DAL_Context* ctx, BUFFER_HANDLE hBuffer, void** ppBuffer,
                                    void** ppPrivate) {
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_RevokeBuffer\n");
  SIMH_GET_SIMULATOR(ctx, sim);
  SIMH_REQUIRE(hBuffer, "hBuffer is null");
  // Both outputs are passed on without a null check because they are optional for
  // Cam_Simulator::RevokeBuffer. A buffer that is still queued is refused there, so a client has
  // to flush it out of the queue or let it be delivered first.
  return sim->RevokeBuffer(hBuffer, ppBuffer, ppPrivate);
}

GC_ERROR DAL_Simulator_GetBufferInfo(DAL_Context* ctx, BUFFER_HANDLE hBuffer, uint32_t iInfoCmd,
                                     int32_t* piType, void* pBuffer, size_t* piSize) {
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_GetBufferInfo id:%d\n", static_cast<int>(iInfoCmd));
  SIMH_GET_SIMULATOR(ctx, sim);
  SIMH_REQUIRE(hBuffer, "hBuffer is null");
  SIMH_REQUIRE(piType, "piType is null");
  SIMH_REQUIRE(piSize, "piSize is null");
  // The handle is the address of an entry in the simulator's fixed array, so the pointer found
  // here stays valid memory until the lock is taken below, even if the buffer is revoked in
  // between.
  Cam_Simulator_Buffer* found = sim->GetBufferByHandle(hBuffer);
  if (found == nullptr) return GC_ERR_INVALID_BUFFER;
  BufferCopy value;
  // Words that are always 0 need nothing of the entry: they are answered
  // without waiting for the buffer lock (the image retrieval asks for one
  // with every image).
  if (IsZeroU32BufferInfo(iInfoCmd)) {
    value.SetInteger(0, INFO_DATATYPE_UINT32);
    return value.CopyValue(piType, pBuffer, piSize);
  }
  // The entry is read under the buffer lock so that a frame being made is
  // never seen half-stamped.
  // The simulator's own lock: an endless wait and its release cannot fail.
  (void)WaitForSingleObject(sim->buffer_lock, INFINITE);
  // The whole entry is copied so that the lock is held only for the copy and not while client
  // memory is written. One call sees one consistent state, but two calls for the same handle may
  // straddle a delivery and describe different frames.
  const Cam_Simulator_Buffer entry = *found;
  (void)ReleaseMutex(sim->buffer_lock);
  const uint32_t device_mode_id = entry.device_mode_id;

  // Each case only sets the value together with its data type; the copy to the client happens
  // once, after the switch. The type is part of the answer the client receives in piType, so a
  // changed tag also changes the size a client has to provide.
  switch (iInfoCmd) {
    case kBufBase: value.SetPointer(entry.data); break;
    // All three ids answer the one size field of the entry. The filled size is therefore not
    // reduced for an incomplete frame; kBufIsIncomplete is what tells the two apart.
    case kBufSize:
    case kBufSizeFilled:
    case kBufDataSize: value.SetInteger(entry.size, INFO_DATATYPE_SIZET); break;
    case kBufUserPtr: value.SetPointer(entry.user_pointer); break;
    case kBufTimestamp:
      // Buffer timestamps are nanoseconds for every reader (the image
      // worker, the bandwidth measurement); the entry keeps its tick.
      value.SetInteger(static_cast<int64_t>(entry.timestamp * kNanosecondsPerMillisecond),
                       INFO_DATATYPE_UINT64);
      break;
    case kBufNewData: value.SetBool8(entry.new_data); break;
    case kBufIsQueued: value.SetBool8(entry.queued); break;
    case kBufIsAcquiring: value.SetBool8(0); break;
    case kBufIsIncomplete: value.SetBool8(entry.incomplete); break;
    case kBufWidth: value.SetInteger(entry.width, INFO_DATATYPE_SIZET); break;
    // The delivered height is the full height of the frame even when the frame is marked
    // incomplete.
    case kBufHeight:
    case kBufDeliveredImageHeight: value.SetInteger(entry.height, INFO_DATATYPE_SIZET); break;
    case kBufXOffset: value.SetInteger(entry.x_offset, INFO_DATATYPE_SIZET); break;
    case kBufYOffset: value.SetInteger(entry.y_offset, INFO_DATATYPE_SIZET); break;
    case kBufXPadding:
    case kBufYPadding:
    case kBufImageOffset: value.SetInteger(0, INFO_DATATYPE_SIZET); break;
    case kBufFrameId: value.SetInteger(entry.frame_id, INFO_DATATYPE_UINT64); break;
    case kBufImagePresent: value.SetBool8(1); break;
    case kBufPayloadType: value.SetInteger(1, INFO_DATATYPE_SIZET); break;
    case kBufPixelFormat: value.SetInteger(static_cast<int64_t>(entry.pixel_format), INFO_DATATYPE_UINT64); break;
    case kBufPixelFormatNamespace: value.SetInteger(1, INFO_DATATYPE_UINT64); break;
    case kBufPixelEndianness: value.SetInteger(1, INFO_DATATYPE_INT32); break;
    case kBufTimestampNs:
      value.SetInteger(static_cast<int64_t>(entry.timestamp * 1000u), INFO_DATATYPE_UINT64);
      break;
    case kBufDataLargerThanBuffer:
    case kBufContainsChunkData: value.SetBool8(0); break;
    case kBufDeviceModeId: value.SetInteger(device_mode_id, INFO_DATATYPE_UINT32); break;
    case kBufConstantWord: value.SetInteger(entry.constant_word, INFO_DATATYPE_UINT32); break;
    // The fallback gets the caller's original arguments and fills the outputs itself, so this
    // branch returns directly. Breaking out instead would copy a value that was never set.
    default:
      if (IsNotImplementedBufferInfo(iInfoCmd)) return GC_ERR_NOT_IMPLEMENTED;
      return DEF_GetBufferInfo(ctx, hBuffer, iInfoCmd, piType, pBuffer, piSize);
  }
  return value.CopyValue(piType, pBuffer, piSize);
}

GC_ERROR DAL_Simulator_DataStreamGetInfo(DAL_Context* ctx, uint32_t iInfoCmd, int32_t* piType,
                                         void* pBuffer, size_t* piSize) {
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_DataStreamGetInfo id:%d\n", static_cast<int>(iInfoCmd));
  SIMH_GET_SIMULATOR(ctx, sim);
  SIMH_REQUIRE(piType, "piType is null");
  SIMH_REQUIRE(piSize, "piSize is null");
  BufferCopy value;
  switch (iInfoCmd) {
    // The number of delivered frames is the simulator's sequence number, read through a snapshot
    // call because the generator thread advances it.
    case kStreamNumDelivered: value.SetInteger(sim->GetSequenceNumber(), INFO_DATATYPE_UINT64); break;
    case kStreamNumUnderrun:
      value.SetInteger(sim->GetEventCounter(CAM_SIM_EVENT_UNDERRUN), INFO_DATATYPE_UINT64);
      break;
    case kStreamNumAnnounced:
      value.SetInteger(static_cast<int64_t>(sim->GetAnnouncedCount()), INFO_DATATYPE_SIZET);
      break;
    // This is the flag of the context, not the generator's own running state.
    case kStreamIsGrabbing: value.SetBool8(ctx->is_grabbing); break;
    case kStreamDefinesPayloadSize: value.SetBool8(0); break;
    case kStreamBufAlignment: value.SetInteger(1, INFO_DATATYPE_SIZET); break;
    // The size of the buffer table, 32, whatever number of buffers is announced at the moment;
    // kStreamNumAnnounced gives that number.
    case kStreamBufferCount: value.SetInteger(CAM_SIMULATOR_BUFFER_COUNT, INFO_DATATYPE_UINT32); break;
    case kStreamIncomplete:
      value.SetInteger(sim->GetEventCounter(CAM_SIM_EVENT_INCOMPLETE), INFO_DATATYPE_UINT32);
      break;
    case kStreamQueueDepth: value.SetInteger(kStreamCustomQueueDepth, INFO_DATATYPE_UINT32); break;
    case kStreamOne: value.SetInteger(kStreamCustomOne, INFO_DATATYPE_UINT32); break;
    default:
      KV_LOG(KV_DL_WARNING, "DAL_Simulator_DataStreamGetInfo Warning: not implemented infoCmd:%d\n",
             static_cast<int>(iInfoCmd));
      return GC_ERR_NOT_IMPLEMENTED;
  }
  return value.CopyValue(piType, pBuffer, piSize);
}

// The ids are those of the stream enum above, but the answers differ from the generic camera:
// alignment 4096 instead of 1, and 500 instead of 10 for id 1003. Ids 1005 to 1007 are answered
// only here. Neither pointer is checked, so the caller must pass valid ones, and *value is left
// untouched when the result is false.
bool DAL_Simulator_FixedStreamInfo(const DAL_Context* ctx, uint32_t iInfoCmd, BufferCopy* value) {
  switch (iInfoCmd) {
    case 1:
    case 2: value->SetInteger(0, INFO_DATATYPE_UINT64); break;
    case 3: value->SetInteger(100000, INFO_DATATYPE_SIZET); break;
    case 8: value->SetBool8(ctx->is_grabbing); break;
    case 9: value->SetBool8(0); break;
    case 13: value->SetInteger(4096, INFO_DATATYPE_SIZET); break;
    case 1001: value->SetInteger(100000, INFO_DATATYPE_UINT32); break;
    case 1003: value->SetInteger(500, INFO_DATATYPE_UINT32); break;
    case 1004: value->SetInteger(1, INFO_DATATYPE_UINT32); break;
    case 1002:
    case 1005:
    case 1006:
    case 1007: value->SetInteger(0, INFO_DATATYPE_UINT32); break;
    default: return false;
  }
  return true;
}

GC_ERROR DAL_Simulator_DataStreamClose(DAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_DataStreamClose\n");
  SIMH_GET_SIMULATOR(ctx, sim);
  // Closing only stops the generator. This handler neither revokes buffers nor unregisters events,
  // so a client does that with calls of its own.
  return sim->StopGenerator();
}

// ---------------------------------------------------------------------------
// Event slots

GC_ERROR DAL_Simulator_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms) {
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_WaitForEvent timeout:%d\n", static_cast<int>(timeout_ms));
  SIMH_GET_SIMULATOR(ctx, sim);
  // This handler waits but takes nothing: the delivery stays in the ring for the
  // DAL_Simulator_EventGetData call that follows. It has no handle argument, so it looks up the
  // slot registered for new buffers.
  Cam_Simulator_Event* event = sim->FindNewBufferEvent();
  // Nothing to wait for: the caller's take reports the missing event.
  if (event == nullptr) return GC_ERR_SUCCESS;
  event->Lock();
  if (event->killed != 0) {
    // The kill left the wake-up signalled for the take that follows.
    event->Unlock();
    return GC_ERR_SUCCESS;
  }
  // Counted under the lock before the wait starts, so that an unregister knows a thread has to be
  // woken. The lock is then released, because a delivery or a kill needs it and could otherwise
  // never end this wait.
  ++event->waiters;
  event->Unlock();
  const DWORD result = WaitForSingleObject(event->wake_event, timeout_ms);
  event->Lock();
  // The count can already be 0 here, because Reset clears it when the slot is registered anew
  // during the wait. Without the test the unsigned count would wrap from 0 to 4294967295.
  if (event->waiters > 0) --event->waiters;
  // The wake-up event is auto reset, so the wait above has used up the signal. If it were not set
  // again, the take that follows would sit out its timeout although a delivery is ready.
  if (result == WAIT_OBJECT_0) {
    // Hand the wake-up on to the take that follows (EventGetData).
    (void)SetEvent(event->wake_event);  // signalling the slot's own event cannot fail
  }
  event->Unlock();
  // A wake-up caused by a kill also ends in success here; the killed code is reported by the take
  // that follows.
  if (result == WAIT_OBJECT_0) return GC_ERR_SUCCESS;
  if (result == WAIT_TIMEOUT) return GC_ERR_TIMEOUT;
  KV_LOG(KV_DL_FATAL, "DAL_Simulator_WaitForEvent ERROR: wait failed\n");
  return GC_ERR_INVALID_VALUE;
}

GC_ERROR DAL_Simulator_RegisterEvent(DAL_Context* ctx, uint32_t iEventID, EVENT_HANDLE* phEvent) {
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_RegisterEvent iEventID:%d\n", static_cast<int>(iEventID));
  SIMH_GET_SIMULATOR(ctx, sim);
  SIMH_REQUIRE(phEvent, "phEvent is NULL");
  // First pass: one event id may occupy only one slot, so all ten are searched before a free one
  // is claimed. Ending the search at the first free slot would miss a registration further on.
  for (Cam_Simulator_Event& event : sim->events) {
    event.Lock();
    const bool same = event.registered != 0 &&
                      event.event_type == static_cast<int32_t>(iEventID);
    event.Unlock();
    if (same) {
      SIMH_FATAL("DAL_Simulator_RegisterEvent error - event already registered",
                 kLineEventAlreadyRegistered);
      return GC_ERR_NOT_AVAILABLE;
    }
  }
  for (Cam_Simulator_Event& event : sim->events) {
    event.Lock();
    if (event.registered != 0) {
      event.Unlock();
      continue;
    }
    // Reset has to come before the two assignments, since it clears every field including these.
    // It also drains a wake-up left over from the slot's previous use, which would otherwise end
    // the first wait at once.
    event.Reset();
    event.event_type = static_cast<int32_t>(iEventID);
    event.registered = 1;
    *phEvent = &event;
    event.Unlock();
    return GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_FATAL, "DAL_Simulator_RegisterEvent no empty event found\n");
  return GC_ERR_NOT_AVAILABLE;
}

GC_ERROR DAL_Simulator_UnRegisterEvent(DAL_Context* ctx, uint32_t iEventID) {
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_UnRegisterEvent iEventID:%d\n", static_cast<int>(iEventID));
  SIMH_GET_SIMULATOR(ctx, sim);
  for (Cam_Simulator_Event& event : sim->events) {
    event.Lock();
    if (event.registered == 0 || event.event_type != static_cast<int32_t>(iEventID)) {
      event.Unlock();
      continue;
    }
    // Saved before Reset, which sets the count to 0. For the same reason the wake-up below is set
    // after Reset, which would drain it.
    const uint32_t waiting = event.waiters;
    event.Reset();
    if (waiting > 0) {
      // Threads still waiting on the slot end with the killed code rather
      // than waiting out their time on an event that is gone.
      event.waiters = waiting;
      event.killed = 1;
      (void)SetEvent(event.wake_event);  // signalling the slot's own event cannot fail
    }
    event.Unlock();
    return GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_FATAL, "DAL_Simulator_UnRegisterEvent error: event not found\n");
  // Unregistering an id twice ends here the second time, as the slot no longer counts as
  // registered.
  return GC_ERR_NOT_AVAILABLE;
}

GC_ERROR DAL_Simulator_EventGetInfo(DAL_Context* ctx, EVENT_HANDLE hEvent, int32_t iInfoCmd,
                                    int32_t*, void* pBuffer, size_t*) {
  SIMH_GET_SIMULATOR(ctx, sim);
  SIMH_REQUIRE(hEvent, "hEvent is NULL");
  SIMH_REQUIRE(pBuffer, "pBuffer is NULL");
  Cam_Simulator_Event* event = nullptr;
  const GC_ERROR checked = CheckedEvent(sim, hEvent, &event);
  if (checked != GC_ERR_SUCCESS) return checked;
  event->Lock();
  // Filled under the lock and copied to the client after its release. Every answer is a 32-bit
  // word, so pBuffer must have room for four bytes; on failure it is not written.
  uint32_t value = 0;
  GC_ERROR result = GC_ERR_SUCCESS;
  if (event->registered == 0) {
    SIMH_FATAL("Event is not registered", kLineEventNotRegistered);
    result = GC_ERR_INVALID_PARAMETER;
  } else {
    switch (iInfoCmd) {
      case EVENT_EVENT_TYPE: value = static_cast<uint32_t>(event->event_type); break;
      // After three deliveries and one take, the queue count is 2 while the fired count below
      // remains 3, since a take lowers only the first.
      case EVENT_NUM_IN_QUEUE: value = event->queued; break;
      case EVENT_NUM_FIRED: value = event->fired; break;
      case EVENT_SIZE_MAX: value = kEventDataSize; break;
      // The kill flag, so that a waiting client sees a kill at once.
      case EVENT_INFO_KILLED: value = event->killed; break;
      case EVENT_INFO_DATA_SIZE_MAX:
        KV_LOG(KV_DL_FATAL,
               "DAL_Simulator_EventGetInfo error: EVENT_INFO_DATA_SIZE_MAX not available\n");
        result = GC_ERR_NOT_AVAILABLE;
        break;
      default:
        KV_LOG(KV_DL_FATAL, "DAL_Simulator_EventGetInfo error: invalid iInfoCmd:%d\n",
               static_cast<int>(iInfoCmd));
        result = GC_ERR_INVALID_PARAMETER;
    }
  }
  event->Unlock();
  if (result == GC_ERR_SUCCESS) std::memcpy(pBuffer, &value, sizeof(value));
  return result;
}

GC_ERROR DAL_Simulator_EventFlush(DAL_Context* ctx, EVENT_HANDLE hEvent) {
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_EventFlush\n");
  SIMH_GET_SIMULATOR(ctx, sim);
  SIMH_REQUIRE(hEvent, "hEvent is NULL");
  Cam_Simulator_Event* event = nullptr;
  // Returns with the slot lock held. Passing __func__ makes the failure message name this handler
  // rather than the helper.
  const GC_ERROR locked = LockRegisteredEvent(sim, hEvent, __func__, &event);
  if (locked != GC_ERR_SUCCESS) return locked;
  // A timeout of 0 polls without blocking, which is why this may run under the slot lock. An
  // auto-reset event remembers a single signal, so the loop normally ends on its second test.
  while (WaitForSingleObject(event->wake_event, 0) == WAIT_OBJECT_0) {
  }
  event->Unlock();
  return GC_ERR_SUCCESS;
}

GC_ERROR DAL_Simulator_EventKill(DAL_Context* ctx, EVENT_HANDLE hEvent) {
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_EventKill\n");
  SIMH_GET_SIMULATOR(ctx, sim);
  SIMH_REQUIRE(hEvent, "hEvent is NULL");
  Cam_Simulator_Event* event = nullptr;
  const GC_ERROR locked = LockRegisteredEvent(sim, hEvent, __func__, &event);
  if (locked != GC_ERR_SUCCESS) return locked;
  // The kill ends every thread waiting now; with nobody waiting it ends the
  // next wait, so a kill that falls between two waits is not lost.
  event->killed = 1;
  (void)SetEvent(event->wake_event);  // signalling the slot's own event cannot fail
  event->Unlock();
  return GC_ERR_SUCCESS;
}

GC_ERROR DAL_Simulator_EventGetData(DAL_Context* ctx, EVENT_HANDLE hEvent, void* pBuffer,
                                    size_t* piSize, uint32_t timeout_ms) {
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_EventGetData (TO:%dms)\n", static_cast<int>(timeout_ms));
  SIMH_GET_SIMULATOR(ctx, sim);
  SIMH_REQUIRE(hEvent, "hEvent is NULL");
  // A null pBuffer is allowed and means that the next delivery is taken and dropped, in which case
  // piSize is not needed. The macro expands to a single do/while statement, so it can follow the
  // if without braces.
  if (pBuffer != nullptr) SIMH_REQUIRE(piSize, "piSize is NULL");
  Cam_Simulator_Event* event = nullptr;
  const GC_ERROR checked = CheckedEvent(sim, hEvent, &event);
  if (checked != GC_ERR_SUCCESS) return checked;

  event->Lock();
  if (event->registered == 0) {
    event->Unlock();
    SIMH_FATAL("Event is not registered", kLineEventNotRegistered);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Announces this thread to the kill and unregister handlers, then gives up the lock for the wait
  // so that they and the generator can reach the slot.
  ++event->waiters;
  event->Unlock();
  const DWORD result = WaitForSingleObject(event->wake_event, timeout_ms);
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_EventGetData WaitForSingleObject finished with result %d\n",
         static_cast<int>(result));
  event->Lock();
  if (event->waiters > 0) --event->waiters;

  // Tested before the result of the wait, so a kill wins over a timeout and over deliveries still
  // in the ring, which are not taken by this call.
  if (event->killed != 0) {
    // One kill reaches all waiters by being passed along. With two threads waiting, the first to
    // wake lowers the count to 1 and signals again; the second lowers it to 0 and clears the flag,
    // so that later waits work normally.
    if (event->waiters > 0) {
      // The next waiter sees the kill too  // signalling the slot's own event cannot fail.
      (void)SetEvent(event->wake_event);
    } else {
      event->killed = 0;
    }
    event->Unlock();
    KV_LOG(KV_DL_TRACE, "DAL_Simulator_EventGetData Event-killed\n");
    return KVGC_ERR_EVENT_KILLED;
  }
  if (result == WAIT_TIMEOUT) {
    event->Unlock();
    KV_LOG(KV_DL_TRACE, "DAL_Simulator_EventGetData Event-timeout\n");
    return GC_ERR_TIMEOUT;
  }
  if (result != WAIT_OBJECT_0) {
    event->Unlock();
    KV_LOG(KV_DL_FATAL, "DAL_Simulator_EventGetData ERROR: wait failed\n");
    return GC_ERR_INVALID_VALUE;
  }
  // The wake-up is a signal separate from the queue count, so it can arrive with nothing to take.
  // Without this test a stale ring entry would be handed out and the decrement below would wrap
  // the count past 0.
  if (event->generated == 0 || event->queued == 0) {
    event->Unlock();
    KV_LOG(KV_DL_TRACE,
           "DAL_Simulator_EventGetData ERROR: Event-new captured but it was not generated\n");
    return GC_ERR_INVALID_VALUE;
  }
  KV_LOG(KV_DL_TRACE, "DAL_Simulator_EventGetData Event-new\n");
  const Cam_Simulator_Delivery delivery = event->ring[event->read_index];
  if (pBuffer != nullptr) {
    // Refused before the count and the read index move, so the delivery remains at the head of the
    // ring.
    if (*piSize < sizeof(delivery)) {
      event->Unlock();
      KV_LOG(KV_DL_FATAL, "DAL_Simulator_EventGetData ERROR: small piSize\n");
      return GC_ERR_NO_DATA;
    }
    // The format takes 32-bit values, so the log shows only the low half of a 64-bit pointer; two
    // different buffers may look alike in it.
    KV_LOG(KV_DL_TRACE, "DAL_Simulator_EventGetData buffer index %d, buff:x%x user:x%x\n",
           static_cast<int>(event->read_index),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(delivery.buffer)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(delivery.user_pointer)));
    std::memcpy(pBuffer, &delivery, sizeof(delivery));
  }
  // However many deliveries came in, the event holds just one signal. With three queued, this take
  // leaves two and has to signal again below, or the next wait would block with deliveries still
  // in the ring.
  --event->queued;
  // Wraps at the end of the ring: after slot 4095 the next read is slot 0.
  event->read_index = (event->read_index + 1) % CAM_SIMULATOR_EVENT_RING_SIZE;
  // Signalling the slot's own event cannot fail.
  if (event->queued > 0) (void)SetEvent(event->wake_event);
  event->Unlock();
  return GC_ERR_SUCCESS;
}

GC_ERROR DAL_Simulator_EventGetDataInfo(DAL_Context* ctx, EVENT_HANDLE hEvent, const void*,
                                        size_t, int32_t, int32_t* piType, void*,
                                        size_t* piOutSize) {
  // The arguments are checked first, so a null pointer is reported as an invalid parameter and
  // only a well-formed call gets the not-implemented code.
  SIMH_GET_SIMULATOR(ctx, sim);
  SIMH_REQUIRE(hEvent, "hEvent is NULL");
  SIMH_REQUIRE(piType, "piType is NULL");
  SIMH_REQUIRE(piOutSize, "piSize is NULL");
  KV_LOG(KV_DL_FATAL, "DAL_Simulator_EventGetDataInfo - not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------------------
// Fill

void DAL_Simulator_Fill_Handlers(DAL_Context* ctx) {
  // There is no result to report a null context with, so the call simply does nothing.
  if (ctx == nullptr) return;
  // The order matters: each step overwrites slots set by the one before. Moved after the
  // assignments below, either fill call could replace the simulator's handlers with general ones.
  // A slot not assigned below keeps what these two calls put there.
  DAL_Default_Fill_Handlers(ctx);
  DAL_COMMON_Fill_Handlers(ctx);
  DAL_Handlers& h = ctx->handlers;
  h.DevOpenDataStream = DAL_Simulator_DevOpenDataStream;
  h.Initialize = DAL_Simulator_Initialize;
  h.SendCommand = DAL_Simulator_SendCommand;
  h.WriteData = DAL_Simulator_WriteData;
  h.ReadData = DAL_Simulator_ReadData;
  h.SetReg = DAL_Simulator_SetReg;
  h.GetReg = DAL_Simulator_GetReg;
  h.GetCameraSN = DAL_Simulator_GetCameraSN;
  // These three share one handler because their signatures match; a client can identify the camera
  // only by the numbers from GetCameraSN.
  h.GetCameraSNE = NotImplementedText;
  h.GetCameraUserId = NotImplementedText;
  h.GetCameraModelName = NotImplementedText;
  h.AnnounceBuffer = DAL_Simulator_AnnounceBuffer;
  h.AllocAndAnnounceBuffer = DAL_Simulator_AllocAndAnnounceBuffer;
  h.FlushQueue = DAL_Simulator_FlushQueue;
  h.QueueBuffer = DAL_Simulator_QueueBuffer;
  h.RevokeBuffer = DAL_Simulator_RevokeBuffer;
  h.GetBufferInfo = DAL_Simulator_GetBufferInfo;
  h.DataStreamGetInfo = DAL_Simulator_DataStreamGetInfo;
  h.DataStreamClose = DAL_Simulator_DataStreamClose;
  h.WaitForEvent = DAL_Simulator_WaitForEvent;
  h.RegisterEvent = DAL_Simulator_RegisterEvent;
  h.UnRegisterEvent = DAL_Simulator_UnRegisterEvent;
  h.EventGetInfo = DAL_Simulator_EventGetInfo;
  h.EventFlush = DAL_Simulator_EventFlush;
  h.EventKill = DAL_Simulator_EventKill;
  h.EventGetData = DAL_Simulator_EventGetData;
  h.EventGetDataInfo = DAL_Simulator_EventGetDataInfo;
  // The remaining slots use the file-local helpers, which work without the Cam_Simulator object
  // and so succeed or fail the same way whether or not the context holds one.
  h.LC_SPI_Transfer = LC_SPI_Transfer;
  h.LC_Read_Status = LC_Read_Status;
  h.HasCapability = HasCapability;
  h.GetDeviceConnectionStatus = GetDeviceConnectionStatus;
  h.GetDriverVersion = GetDriverVersion;
  h.SetTransportDataTarget = AcceptTarget;
  h.SetAcquisitionTransportBufferCommit = AcceptValue;
  h.SetAcquisitionTransportBufferCommit_Settable = AcceptValue;
  h.GetAcquisitionTransportBufferCommit = GetCommitValue;
  // Current, lowest and highest value come from the same function, which keeps the range
  // consistent with the value. Making the commit adjustable would need separate functions here and
  // a setter that stores.
  h.GetAcquisitionTransportBufferCommit_Min = GetCommitValue;
  h.GetAcquisitionTransportBufferCommit_Max = GetCommitValue;
  h.SetAcquisitionTransportDataCommit = AcceptValue;
  h.SetAcquisitionTransportDataCommit_Settable = AcceptValue;
  h.GetAcquisitionTransportDataCommit = GetCommitValue;
  h.GetAcquisitionTransportDataCommit_Min = GetCommitValue;
  h.GetAcquisitionTransportDataCommit_Max = GetCommitValue;
  h.SetAcquisitionTransportBufferSize = NotImplementedSet;
  h.SetAcquisitionTransportBufferSize_Settable = NotImplementedSet;
  h.GetAcquisitionTransportBufferSize = NotImplementedGet;
  h.GetAcquisitionTransportBufferSize_Min = NotImplementedGet;
  h.GetAcquisitionTransportBufferSize_Max = NotImplementedGet;
}
