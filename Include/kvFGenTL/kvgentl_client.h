// GenTL-style client of one camera opened through the GenTL-style path:
// feature register reads and writes (port), the data stream, buffers and
// events. Every call checks its handle, takes the camera's CAL locks in a
// fixed order (transaction before buffering), hands the work to the feature
// bridges or to the camera's device-access table and answers a GenTL code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvGenTL/common/GenTL_types.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "platform/timeout_timer.h"

struct CAL_Context;
struct fgentl_context_t;

inline constexpr uint32_t FGENTL_CONTEXT_MAGIC = 0x41504947;
inline constexpr uint32_t GENTL_EVENT_CONTEXT_MAGIC = 0x1020409;
// Event registrations per camera.
inline constexpr uint32_t FGENTL_EVENT_CONTEXT_COUNT = 8;
// Longest single wait of FGTL_EventGetData, and the pace of the sensor
// correction notification.
inline constexpr uint32_t FGENTL_EVENT_WAIT_STEP_MS = 100;
inline constexpr uint32_t FGENTL_SCM_NOTIFY_PERIOD_MS = 1000;
// Information id of EventGetInfo: the event's kill flag.
inline constexpr int32_t FGENTL_EVENT_INFO_KILLED = 1001;

// An event registration: the handle FGTL_RegisterEvent hands out. Lives
// inside the events array of its camera handle.
struct gentl_event_context_t {
  uint32_t magic;            // GENTL_EVENT_CONTEXT_MAGIC once the entry was used
  fgentl_context_t* owner;   // the camera handle
  void* cal_handle;          // event handle of the device-access RegisterEvent
  uint32_t event_id;         // 1 = EVENT_NEW_BUFFER
  uint8_t registered;        // 1 while registered; 0 = free entry
};

// The camera handle; allocated zero-filled and filled by the opener.
struct fgentl_context_t {
  uint32_t magic;            // FGENTL_CONTEXT_MAGIC while the handle is valid
  CAL_Context* cal_ctx;
  int32_t sub_interface;     // 0 simulator, 1 PCIe, 2 USB3 Vision, 3 USB3
  gentl_event_context_t events[FGENTL_EVENT_CONTEXT_COUNT];
  // 1 while the caller streams through the GenTL calls itself
  // (gentl_stream_en); the camera API's acquisition then stays out.
  uint8_t low_level_streaming;
  TimeoutTimer scm_notify_timer;  // disarmed at open
};

// ---- handle checks and locks (label: the caller's name for messages) ----

[[nodiscard]] int32_t FGTL_CheckFGenTLCtxMagic(fgentl_context_t* handle, const char* label);
[[nodiscard]] int32_t FGTL_CheckEventMagic(gentl_event_context_t* event, const char* label);
[[nodiscard]] int32_t LockFGenTlTransaction(fgentl_context_t* handle, const char* oper);
[[nodiscard]] int32_t UnLockFGenTlTransaction(fgentl_context_t* handle, const char* oper);
[[nodiscard]] int32_t LockFGenTlBuffering(fgentl_context_t* handle, const char* oper);
[[nodiscard]] int32_t UnLockFGenTlBuffering(fgentl_context_t* handle, const char* oper);

// ---- port ----

[[nodiscard]] int32_t FGTL_WritePort(fgentl_context_t* hPort, uint64_t iAddress, const void* pBuffer,
                       size_t* piSize);
[[nodiscard]] int32_t FGTL_ReadPort(fgentl_context_t* hPort, uint64_t iAddress, void* pBuffer,
                      size_t* piSize);

// ---- data stream and buffers ----

[[nodiscard]] int32_t FGTL_DSStartAcquisition(fgentl_context_t* hDataStream, uint32_t iStartFlags,
                                uint64_t iNumToAcquire);
[[nodiscard]] int32_t FGTL_DSStopAcquisition(fgentl_context_t* hDataStream, uint32_t iStopFlags);
[[nodiscard]] int32_t FGTL_AnnounceBuffer(fgentl_context_t* hDataStream, void* pBuffer, size_t iSize,
                            void* pPrivate, BUFFER_HANDLE* phBuffer);
[[nodiscard]] int32_t FGTL_AllocAndAnnounceBuffer(fgentl_context_t* hDataStream, size_t iSize,
                                    void* pPrivate, BUFFER_HANDLE* phBuffer);
[[nodiscard]] int32_t FGTL_FlushQueue(fgentl_context_t* hDataStream, uint32_t iOperation);
[[nodiscard]] int32_t FGTL_QueueBuffer(fgentl_context_t* hDataStream, BUFFER_HANDLE hBuffer);
[[nodiscard]] int32_t FGTL_RevokeBuffer(fgentl_context_t* hDataStream, BUFFER_HANDLE hBuffer,
                          void** ppBuffer, void** ppPrivate);
[[nodiscard]] int32_t FGTL_GetBufferInfo(fgentl_context_t* hDataStream, BUFFER_HANDLE hBuffer,
                           uint32_t iInfoCmd, int32_t* piType, void* pBuffer, size_t* piSize);
[[nodiscard]] int32_t FGTL_DSGetInfo(fgentl_context_t* hDataStream, uint32_t iInfoCmd, int32_t* piType,
                       void* pBuffer, size_t* piSize);

// ---- events ----

// The event handle handed out is the address of a gentl_event_context_t.
[[nodiscard]] int32_t FGTL_RegisterEvent(fgentl_context_t* hEventSrc, uint32_t iEventID,
                           EVENT_HANDLE* phEvent);
[[nodiscard]] int32_t FGTL_UnregisterEvent(fgentl_context_t* hEventSrc, uint32_t iEventID);
[[nodiscard]] int32_t FGTL_EventGetInfo(EVENT_HANDLE hEvent, int32_t iInfoCmd, int32_t* piType,
                          void* pBuffer, size_t* piSize);
[[nodiscard]] int32_t FGTL_EventFlush(EVENT_HANDLE hEvent);
[[nodiscard]] int32_t FGTL_EventKill(EVENT_HANDLE hEvent);
// Waits up to iTimeout ms (in steps of at most 100 ms, without holding a
// CAL lock) for the next event and hands out its data.
[[nodiscard]] int32_t FGTL_EventGetData(EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize,
                          uint64_t iTimeout);
[[nodiscard]] int32_t FGTL_EventGetDataInfo(EVENT_HANDLE hEvent, void* pInBuffer, size_t iInSize,
                              int32_t iInfoCmd, int32_t* piType, void* pOutBuffer,
                              size_t* piOutSize);

// The registration work of FGTL_RegisterEvent and FGTL_UnregisterEvent,
// run under the transaction lock.
[[nodiscard]] int32_t RegisterEventInternal(fgentl_context_t* hEventSrc, uint32_t iEventID,
                              EVENT_HANDLE* phEvent);
[[nodiscard]] int32_t UnregisterEventInternal(fgentl_context_t* hEventSrc, uint32_t iEventID);
