// Device event queue: the common device record of every camera (announced
// buffers, input queue, output queue and the new-buffer event) and the
// common handlers that work on it.
//
// Locking: every change of the three lists and of the event record happens
// under the record's queue lock (the event record's mutex). The lock is made
// on first use and lives until DAL_COMMON_Device_Cleanup, so a waiter is
// never left blocked on a closed handle when the event is unregistered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvGenTL/common/DAL_BufferList.h"
#include "API/kvGenTL/common/GenTL_types.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "platform/os_layer.h"

// Common head of every back end's buffer record. Back ends allocate their
// record with the C allocator (calloc/malloc); DAL_COMMON_RevokeBuffer frees
// it with free(). A BUFFER_HANDLE is the record's address.
struct DAL_COMMON_Buffer {
  uint8_t queued;       // 1 while the device owns the buffer
  uint32_t index;       // position in the announced list
  void* memory;         // the image memory
  void* user_pointer;   // the caller's pPrivate of the announce
  uint8_t new_data;     // the posted buffer holds new data
  uint8_t incomplete;   // the frame was incomplete
};

// The new-buffer event. Its address is the event handle.
struct DAL_COMMON_EventRecord {
  uint32_t type;                // 1 (EVENT_NEW_BUFFER) once registered
  uint32_t num_fired;           // buffers posted since registration
  uint32_t size_max;            // 16
  uint32_t info_data_size_max;  // 4
  HANDLE event;                 // auto-reset event
  uint8_t kill;                 // set by a kill, cleared by the taker
  HANDLE mutex;                 // the queue lock
  uint8_t IsRegistered;
};

// A zeroed record is a valid, empty, unregistered record.
struct DAL_COMMON_Device {
  DAL_COMMON_EventRecord kvEventNewBuffer;
  DAL_BufferList announced;     // every announced buffer, in announce order
  DAL_BufferList input_queue;   // handed to the device, in queue order
  DAL_BufferList output_queue;  // filled and posted, oldest first
};

// Size of the data of one new-buffer event: the buffer handle, then the
// buffer's user pointer.
constexpr size_t DAL_COMMON_EVENT_DATA_SIZE = 16;

// ---- common handlers (slots 14, 16, 17, 23, 25 to 31) ----

[[nodiscard]] GC_ERROR DAL_COMMON_FlushQueue(DAL_Context* ctx, uint32_t iOperation);
[[nodiscard]] GC_ERROR DAL_COMMON_RevokeBuffer(DAL_Context* ctx, BUFFER_HANDLE hBuffer,
                                 void** ppBuffer, void** ppPrivate);
[[nodiscard]] GC_ERROR COMMON_GetBufferID(DAL_Context* ctx, uint32_t iIndex,
                            BUFFER_HANDLE* phBuffer);
[[nodiscard]] GC_ERROR DAL_COMMON_CheckTimeout(DAL_Context* ctx);
[[nodiscard]] GC_ERROR COMMON_RegisterEvent(DAL_Context* ctx, uint32_t iEventID,
                              EVENT_HANDLE* phEvent);
[[nodiscard]] GC_ERROR COMMON_UnRegisterEvent(DAL_Context* ctx, uint32_t iEventID);
[[nodiscard]] GC_ERROR COMMON_EventGetInfo(DAL_Context* ctx, EVENT_HANDLE hEvent,
                             int32_t iInfoCmd, int32_t* piType, void* pBuffer,
                             size_t* piSize);
[[nodiscard]] GC_ERROR COMMON_EventFlush(DAL_Context* ctx, EVENT_HANDLE hEvent);
[[nodiscard]] GC_ERROR COMMON_EventKill(DAL_Context* ctx, EVENT_HANDLE hEvent);
[[nodiscard]] GC_ERROR COMMON_EventGetData(DAL_Context* ctx, EVENT_HANDLE hEvent,
                             void* pBuffer, size_t* piSize,
                             uint32_t timeout_ms);
[[nodiscard]] GC_ERROR COMMON_EventGetDataInfo(DAL_Context* ctx, EVENT_HANDLE hEvent,
                                 const void* pInBuffer, size_t iInSize,
                                 int32_t iInfoCmd, int32_t* piType,
                                 void* pOutBuffer, size_t* piOutSize);

// Stores the eleven common handlers into their slots.
void DAL_COMMON_Fill_Handlers(DAL_Context* ctx);

// Posts a filled buffer: kind 1 complete, 2 incomplete (new data when
// has_data is not 0). Called by the back ends' wait functions.
[[nodiscard]] GC_ERROR DAL_COMMON_Device_NewBufferEventComes(DAL_Context* ctx, uint32_t kind,
                                               DAL_COMMON_Buffer* buff,
                                               int32_t has_data);

// ---- list changes for the back ends, each under the queue lock ----

// Appends to the announced list with index = its position.
[[nodiscard]] GC_ERROR DAL_COMMON_Device_AddAnnounced(DAL_COMMON_Device* dev,
                                        DAL_COMMON_Buffer* buffer);
// Appends to the input queue.
[[nodiscard]] GC_ERROR DAL_COMMON_Device_InputQueueAppend(DAL_COMMON_Device* dev,
                                            DAL_COMMON_Buffer* buffer);
// Removes one buffer from the input queue; false when it was not there.
[[nodiscard]] bool DAL_COMMON_Device_InputQueueRemove(DAL_COMMON_Device* dev,
                                        DAL_COMMON_Buffer* buffer);
// Takes the head of the input queue; null when it is empty.
DAL_COMMON_Buffer* DAL_COMMON_Device_InputQueueTakeFirst(
    DAL_COMMON_Device* dev);

// The queue lock itself, for a back end's compound change of the lists.
// Recursive; false when it could not be taken.
[[nodiscard]] bool DAL_COMMON_Device_Lock(DAL_COMMON_Device* dev);
void DAL_COMMON_Device_Unlock(DAL_COMMON_Device* dev);

// At device close, once no thread uses the record any more: closes the event
// and the queue lock and empties the lists. The buffer records are not
// freed (their owner frees them).
void DAL_COMMON_Device_Cleanup(DAL_COMMON_Device* dev);
