// GenTL-style client calls: handle checks, the CAL locks in their order, and
// the hand-over to the feature bridges or the device-access table.
#include "Include/kvFGenTL/kvgentl_client.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL.h"
#include "Layers/CAL/CAL_Common.h"
#include "platform/kv_log.h"
#include "platform/discard.h"

namespace {

// Source lines quoted by the fixed failure lines; no numbers are fixed for
// them, so they read 0.
constexpr int kLineCheckCtx = 0;
constexpr int kLineCheckEvent = 0;
constexpr int kLineLocks = 0;
constexpr int kLineCalls = 0;
constexpr int kLineRegister = 0;

// Failure lines quoting the client's own source and its header.
void FatalTop(const char* words, const char* function, int line) {
  // The first %s is the failure text and the second is the calling function's name, joined to the
  // quoted path. A caller passing function before words would still compile, as both are plain
  // strings.
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:../API/kvGenTL/Layer_01_top/kvgentl_client %s/Line:%d\n",
         words, function, line);
}
void FatalHeader(const char* words, const char* function, int line) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:../Include/kvFGenTL/kvgentl_client %s/Line:%d\n",
         words, function, line);
}
void ExpectedSuccess(const char* function) {
  FatalHeader("Expected GC_ERR_SUCCESS", function, kLineCalls);
}

// Neither helper tests the handle or its cal_ctx, so call them after the handle has passed its
// NULL and magic tests. The wrappers below do so by using them inside the work that runs after the
// checks.
CAL_Context* CalOf(fgentl_context_t* handle) { return handle->cal_ctx; }
// The DAL context is a member of the CAL context, not a separate object, so this address holds
// just as long as the CAL context does.
DAL_Context* DalOf(fgentl_context_t* handle) { return &handle->cal_ctx->DAL_ctx; }

// For kBoth the order is fixed: transaction first, then buffering. New code that needs both locks
// must keep that order, or two threads could each hold one lock and wait for the other.
enum class Locks { kNone, kTransaction, kBuffering, kBoth };

// Runs one stream or buffer call: NULL test, magic test, the locks in
// order, the work, the releases in reverse order.
template <class Work>
[[nodiscard]] int32_t StreamCall(fgentl_context_t* handle, const char* short_name, const char* function,
                   Locks locks, Work work) {
  // NULL is tested before anything else because the magic test reads through the pointer.
  if (handle == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: hDataStream is NULL on \"%s\" in:../Include/kvFGenTL/"
           "kvgentl_client %s/Line:%d\n",
           short_name, function, kLineCalls);
    return GC_ERR_INVALID_PARAMETER;
  }
  // A matching magic leaves this at success, so the usual path skips both the formatting and the
  // failure return below.
  int32_t result = GC_ERR_SUCCESS;
  // The quoted name is formatted only for the message about a foreign
  // handle: every image retrieval passes here several times.
  if (handle->magic != FGENTL_CONTEXT_MAGIC) {
    // snprintf cuts a name that does not fit and still ends the string. "QueueBuffer" has 11
    // characters and takes 13 with its quotes, so the names used here fit easily.
    char label[64];
    std::snprintf(label, sizeof label, "\"%s\"", short_name);
    // The check repeats the magic test that has just failed, which logs the message and gives
    // GC_ERR_INVALID_HANDLE in one place for stream calls and direct callers alike.
    result = FGTL_CheckFGenTLCtxMagic(handle, label);
  }
  if (result != GC_ERR_SUCCESS) {
    ExpectedSuccess(function);
    return result;
  }
  const bool transaction = locks == Locks::kTransaction || locks == Locks::kBoth;
  const bool buffering = locks == Locks::kBuffering || locks == Locks::kBoth;
  if (transaction) {
    // The lock call goes through LockCal, which tests the magic again; its own failure is logged
    // there before the header-style line is added here.
    result = LockFGenTlTransaction(handle, short_name);
    if (result != GC_ERR_SUCCESS) {
      ExpectedSuccess(function);
      return result;
    }
  }
  if (buffering) {
    result = LockFGenTlBuffering(handle, short_name);
    if (result != GC_ERR_SUCCESS) {
      ExpectedSuccess(function);
      // clean-up after a failure whose code is already answered
      if (transaction) (void)UnLockFGenTlTransaction(handle, short_name);
      return result;
    }
  }
  // The work runs while the requested locks are held, and the releases are plain statements after
  // it. It must therefore come back by returning, not by throwing, and must not release these
  // locks itself.
  result = work();
  // Releasing locks this call took cannot fail (the lock layer logs it if
  // it ever did); the work's result is the answer.
  if (buffering) (void)UnLockFGenTlBuffering(handle, short_name);
  if (transaction) (void)UnLockFGenTlTransaction(handle, short_name);
  return result;
}

// An empty device-access slot answers "not implemented" instead of being
// called.
template <class Fn, class... Args>
[[nodiscard]] int32_t CallSlot(Fn fn, DAL_Context* dal, Args... args) {
  // A missing handler is thus a normal answer that callers handle like any other error code. In a
  // wait loop or a registration it ends the operation without the device being touched.
  if (fn == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // The device context goes first in front of the caller's arguments. Those are taken by value, so
  // an output has to be passed as a pointer, as phBuffer or &cal_handle are.
  return fn(dal, args...);
}

// Event calls: NULL test and the event check.
[[nodiscard]] int32_t CheckEventCall(gentl_event_context_t* event, const char* short_name,
                       const char* function) {
  if (event == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: hEvent is NULL on \"%s\" in:../Include/kvFGenTL/kvgentl_client "
           "%s/Line:%d\n",
           short_name, function, kLineCalls);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Unlike in StreamCall, the quoted label is built on each event call, because
  // FGTL_CheckEventMagic has several different failures that may quote it.
  char label[64];
  std::snprintf(label, sizeof label, "\"%s\"", short_name);
  // Success here proves the event, its owner and the owner's CAL context, which is what lets the
  // callers follow hEvent->owner down to the device table without further tests.
  const int32_t result = FGTL_CheckEventMagic(event, label);
  if (result != GC_ERR_SUCCESS) ExpectedSuccess(function);
  return result;
}

// The two flags choose one of four CAL calls: buffering picks the lock, lock picks taking or
// releasing. UnLockFGenTlBuffering, for example, passes true and false and so ends in
// CAL_UnLockBuffering.
[[nodiscard]] int32_t LockCal(fgentl_context_t* handle, const char* oper, const char* function, bool buffering,
                bool lock) {
  if (handle == nullptr) {
    FatalTop("ctx is NULL", function, kLineLocks);
    return GC_ERR_INVALID_PARAMETER;
  }
  const int32_t magic = FGTL_CheckFGenTLCtxMagic(handle, oper);
  // Returned without another line here, since the check has already logged the reason.
  if (magic != GC_ERR_SUCCESS) return magic;
  CAL_Context* cal = CalOf(handle);
  int32_t result;
  if (buffering) {
    result = lock ? CAL_LockBuffering(cal, oper) : CAL_UnLockBuffering(cal, oper);
  } else {
    result = lock ? CAL_LockTransaction(cal, oper) : CAL_UnLockTransaction(cal, oper);
  }
  // Failed releases are logged here too, so callers that discard the result of an unlock still
  // leave a trace in the log.
  if (result != GC_ERR_SUCCESS) FatalTop("Expected GC_ERR_SUCCESS", function, kLineLocks);
  return result;
}

}  // namespace

// ---- handle checks and locks ----

int32_t FGTL_CheckFGenTLCtxMagic(fgentl_context_t* handle, const char* label) {
  // NULL and a wrong magic get different codes: GC_ERR_INVALID_PARAMETER for the first,
  // GC_ERR_INVALID_HANDLE for the second.
  if (handle == nullptr) {
    FatalTop("hDataStream is NULL", "FGTL_CheckFGenTLCtxMagic", kLineCheckCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (handle->magic != FGENTL_CONTEXT_MAGIC) {
    KV_LOG(KV_DL_FATAL,
           "FGTL_CheckFGenTLCtxMagic error handle is not referencing existing fgentl_context_t "
           "in:%s\n",
           label ? label : "");
    return GC_ERR_INVALID_HANDLE;
  }
  return GC_ERR_SUCCESS;
}

int32_t FGTL_CheckEventMagic(gentl_event_context_t* event, const char* label) {
  const char* text = label ? label : "";
  // The order of the tests matters: each one reads only through pointers that the tests before it
  // have accepted, from the event to its owner and on to the CAL context.
  if (event == nullptr) {
    FatalTop("hEvent is NULL", "FGTL_CheckEventMagic", kLineCheckEvent);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (event->magic != GENTL_EVENT_CONTEXT_MAGIC) {
    KV_LOG(KV_DL_FATAL,
           "FGTL_CheckEventMagic error handle is not referencing existing gentl_event_context_t "
           "in:%s\n",
           text);
    return GC_ERR_INVALID_HANDLE;
  }
  // Unregistering clears this flag but leaves the magic, so a handle used after its event was
  // unregistered is stopped here and gets its own message.
  if (event->registered == 0) {
    KV_LOG(KV_DL_FATAL, "FGTL_CheckEventMagic error handle is not registered in:%s\n", text);
    return GC_ERR_INVALID_HANDLE;
  }
  if (event->owner == nullptr || event->owner->magic != FGENTL_CONTEXT_MAGIC) {
    KV_LOG(KV_DL_FATAL,
           "FGTL_CheckEventMagic error handle does not contain valid gentl handle in:%s\n", text);
    return GC_ERR_INVALID_HANDLE;
  }
  // Last link of the chain. Event calls take their device table from this CAL context, so it must
  // be present and carry its own magic.
  if (event->owner->cal_ctx == nullptr || event->owner->cal_ctx->api_magic != CAL_API_MAGIC) {
    KV_LOG(KV_DL_FATAL,
           "FGTL_CheckEventMagic error handle does not contain valid CAL handle in:%s\n", text);
    return GC_ERR_INVALID_HANDLE;
  }
  return GC_ERR_SUCCESS;
}

int32_t LockFGenTlTransaction(fgentl_context_t* handle, const char* oper) {
  // The "-st" line comes before the attempt and the "-on" line after success. An "-st" with no
  // matching "-on" in the log marks a call that is still waiting for the lock or failed to get it.
  KV_LOG(KV_DL_DETAIL, "LockFGenTlTransaction-st Oper:%s\n", oper ? oper : "");
  const int32_t result = LockCal(handle, oper, "LockFGenTlTransaction", false, true);
  if (result == GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_DETAIL, "LockFGenTlTransaction-on Oper:%s\n", oper ? oper : "");
  }
  return result;
}

// Call this once for each successful lock, with the same handle. The handle is checked again, so
// its magic must still be intact at release time.
int32_t UnLockFGenTlTransaction(fgentl_context_t* handle, const char* oper) {
  KV_LOG(KV_DL_DETAIL, "UnLockFGenTlTransaction Oper:%s\n", oper ? oper : "");
  return LockCal(handle, oper, "UnLockFGenTlTransaction", false, false);
}

// When both locks are needed, take the transaction lock before calling this, as StreamCall does.
int32_t LockFGenTlBuffering(fgentl_context_t* handle, const char* oper) {
  KV_LOG(KV_DL_TRACE, "LockFGenTlBuffering-st Oper:%s\n", oper ? oper : "");
  const int32_t result = LockCal(handle, oper, "LockFGenTlBuffering", true, true);
  if (result == GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_TRACE, "LockFGenTlBuffering-on Oper:%s\n", oper ? oper : "");
  }
  return result;
}

int32_t UnLockFGenTlBuffering(fgentl_context_t* handle, const char* oper) {
  KV_LOG(KV_DL_TRACE, "UnLockFGenTlBuffering Oper:%s\n", oper ? oper : "");
  return LockCal(handle, oper, "UnLockFGenTlBuffering", true, false);
}

// ---- port ----

int32_t FGTL_WritePort(fgentl_context_t* hPort, uint64_t iAddress, const void* pBuffer,
                       size_t* piSize) {
  if (hPort == nullptr) {
    FatalHeader("hPort is NULL", "FGTL_WritePort", kLineCalls);
    return GC_ERR_INVALID_PARAMETER;
  }
  // No magic test is needed before this line, because LockCal makes it; a foreign handle comes
  // back as GC_ERR_INVALID_HANDLE before its CAL context is used.
  int32_t result = LockFGenTlTransaction(hPort, "WritePort");
  if (result != GC_ERR_SUCCESS) {
    ExpectedSuccess("FGTL_WritePort");
    return result;
  }
  // Address, buffer and size pointer are handed on untested; the feature bridge answers for them,
  // and its code is returned unchanged.
  result = FGTL_SetParam_to_CAL(CalOf(hPort), iAddress, pBuffer, piSize);
  // releasing the lock this call took cannot fail; the call's result is the answer
  (void)UnLockFGenTlTransaction(hPort, "WritePort");
  return result;
}

int32_t FGTL_ReadPort(fgentl_context_t* hPort, uint64_t iAddress, void* pBuffer,
                      size_t* piSize) {
  if (hPort == nullptr) {
    FatalHeader("hPort is NULL", "FGTL_ReadPort", kLineCalls);
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t result = LockFGenTlTransaction(hPort, "ReadPort");
  if (result != GC_ERR_SUCCESS) {
    ExpectedSuccess("FGTL_ReadPort");
    return result;
  }
  // The read holds the same transaction lock as FGTL_WritePort, so reads and writes on one handle
  // do not overlap.
  result = FGTL_GetParam_from_CAL(CalOf(hPort), iAddress, pBuffer, piSize);
  // releasing the lock this call took cannot fail; the call's result is the answer
  (void)UnLockFGenTlTransaction(hPort, "ReadPort");
  return result;
}

// ---- data stream and buffers ----

int32_t FGTL_DSStartAcquisition(fgentl_context_t* h, uint32_t iStartFlags,
                                uint64_t iNumToAcquire) {
  // The lambda captures by reference, which is sound because StreamCall runs it before returning.
  // It also delays DalOf(h) until the handle has been checked, so keep that expression inside the
  // lambda.
  return StreamCall(h, "DSStartAcquisition", "FGTL_DSStartAcquisition", Locks::kTransaction, [&] {
    return CallSlot(DalOf(h)->handlers.DataStreamStartAcquisition, DalOf(h), iStartFlags,
                    iNumToAcquire);
  });
}

int32_t FGTL_DSStopAcquisition(fgentl_context_t* h, uint32_t iStopFlags) {
  return StreamCall(h, "DSStopAcquisition", "FGTL_DSStopAcquisition", Locks::kTransaction, [&] {
    return CallSlot(DalOf(h)->handlers.DataStreamStopAcquisition, DalOf(h), iStopFlags);
  });
}

int32_t FGTL_AnnounceBuffer(fgentl_context_t* h, void* pBuffer, size_t iSize, void* pPrivate,
                            BUFFER_HANDLE* phBuffer) {
  return StreamCall(h, "AnnounceBuffer", "FGTL_AnnounceBuffer", Locks::kBoth, [&] {
    DAL_Context* dal = DalOf(h);
    // The announce state is set to 0 around the device call and back to 1 afterwards. The slot is
    // optional: a device table without it still announces buffers.
    if (dal->handlers.SetAnnounceState != nullptr) dal->handlers.SetAnnounceState(dal, 0);
    const int32_t result =
        CallSlot(dal->handlers.AnnounceBuffer, dal, pBuffer, iSize, pPrivate, phBuffer);
    // This runs whether or not the announcement succeeded, so a failed call does not leave the
    // state at 0. The result is saved first so that this step cannot change the answer.
    if (dal->handlers.SetAnnounceState != nullptr) dal->handlers.SetAnnounceState(dal, 1);
    return result;
  });
}

int32_t FGTL_AllocAndAnnounceBuffer(fgentl_context_t* h, size_t iSize, void* pPrivate,
                                    BUFFER_HANDLE* phBuffer) {
  return StreamCall(h, "AllocAndAnnounceBuffer", "FGTL_AllocAndAnnounceBuffer", Locks::kBoth,
                    [&] {
                      return CallSlot(DalOf(h)->handlers.AllocAndAnnounceBuffer, DalOf(h), iSize,
                                      pPrivate, phBuffer);
                    });
}

int32_t FGTL_FlushQueue(fgentl_context_t* h, uint32_t iOperation) {
  // Flushing takes both locks, so it overlaps neither the calls that queue buffers nor those that
  // start or stop acquisition.
  return StreamCall(h, "FlushQueue", "FGTL_FlushQueue", Locks::kBoth, [&] {
    return CallSlot(DalOf(h)->handlers.FlushQueue, DalOf(h), iOperation);
  });
}

int32_t FGTL_QueueBuffer(fgentl_context_t* h, BUFFER_HANDLE hBuffer) {
  // Queueing takes the buffering lock alone, so it does not ask for the transaction lock that port
  // access and event registration hold.
  return StreamCall(h, "QueueBuffer", "FGTL_QueueBuffer", Locks::kBuffering, [&] {
    return CallSlot(DalOf(h)->handlers.QueueBuffer, DalOf(h), hBuffer);
  });
}

int32_t FGTL_RevokeBuffer(fgentl_context_t* h, BUFFER_HANDLE hBuffer, void** ppBuffer,
                          void** ppPrivate) {
  // Revoking holds both locks, like announcing, so a buffer is not withdrawn while another call
  // under either lock is at work on the stream.
  return StreamCall(h, "RevokeBuffer", "FGTL_RevokeBuffer", Locks::kBoth, [&] {
    return CallSlot(DalOf(h)->handlers.RevokeBuffer, DalOf(h), hBuffer, ppBuffer, ppPrivate);
  });
}

int32_t FGTL_GetBufferInfo(fgentl_context_t* h, BUFFER_HANDLE hBuffer, uint32_t iInfoCmd,
                           int32_t* piType, void* pBuffer, size_t* piSize) {
  // With kNone only the handle checks run; the query takes neither lock and may overlap with
  // queueing or a port access on the same handle.
  return StreamCall(h, "GetBufferInfo", "FGTL_GetBufferInfo", Locks::kNone, [&] {
    return CallSlot(DalOf(h)->handlers.GetBufferInfo, DalOf(h), hBuffer, iInfoCmd, piType,
                    pBuffer, piSize);
  });
}

int32_t FGTL_DSGetInfo(fgentl_context_t* h, uint32_t iInfoCmd, int32_t* piType, void* pBuffer,
                       size_t* piSize) {
  return StreamCall(h, "DSGetInfo", "FGTL_DSGetInfo", Locks::kBuffering, [&] {
    return CallSlot(DalOf(h)->handlers.DataStreamGetInfo, DalOf(h), iInfoCmd, piType, pBuffer,
                    piSize);
  });
}

// ---- events ----

int32_t RegisterEventInternal(fgentl_context_t* h, uint32_t iEventID,
                              EVENT_HANDLE* phEvent) {
  // A free entry is found first: a device registration that no entry could
  // hold would stay in place with no handle to unregister it.
  gentl_event_context_t* entry = std::find_if(
      std::begin(h->events), std::end(h->events),
      [](const gentl_event_context_t& e) { return e.registered == 0; });
  // The caller must hold the transaction lock and have checked h and phEvent. With the table full,
  // the call ends before the device is asked, so there is nothing to undo.
  if (entry == std::end(h->events)) {
    KV_LOG(KV_DL_FATAL, "RegisterEvent error no free event context available\n");
    return GC_ERR_INVALID_HANDLE;
  }
  DAL_Context* dal = DalOf(h);
  EVENT_HANDLE cal_handle = nullptr;
  const int32_t result = CallSlot(dal->handlers.RegisterEvent, dal, iEventID, &cal_handle);
  // The entry has not been written yet, so after a refusal by the device it is still free for the
  // next registration.
  if (result != GC_ERR_SUCCESS) {
    FatalTop("Expected GC_ERR_SUCCESS", "RegisterEventInternal", kLineRegister);
    return result;
  }
  if (cal_handle == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: cal_handle is NULL after RegisterEvent\n "
           "in:../API/kvGenTL/Layer_01_top/kvgentl_client %s/Line:%d\n",
           "RegisterEventInternal", kLineRegister);
    // The device registered all the same, and no entry will hold it: it is
    // taken back there, so that it does not stay registered for good.
    if (CallSlot(dal->handlers.UnRegisterEvent, dal, iEventID) != GC_ERR_SUCCESS) {
      // A failed take-back is only logged; the caller gets GC_ERR_INVALID_PARAMETER for the
      // missing handle either way.
      FatalTop("Expected GC_ERR_SUCCESS", "RegisterEventInternal", kLineRegister);
    }
    return GC_ERR_INVALID_PARAMETER;
  }
  // Event calls receive just the event, so the owner link is their way back to the locks and the
  // device table. The handle given out is the address of this entry inside h and must not be used
  // after h is gone.
  entry->owner = h;
  entry->cal_handle = cal_handle;
  entry->event_id = iEventID;
  entry->registered = 1;
  entry->magic = GENTL_EVENT_CONTEXT_MAGIC;
  *phEvent = entry;
  return GC_ERR_SUCCESS;
}

int32_t UnregisterEventInternal(fgentl_context_t* h, uint32_t iEventID) {
  gentl_event_context_t* entry = std::find_if(
      std::begin(h->events), std::end(h->events), [iEventID](const gentl_event_context_t& e) {
        // Both conditions are needed because a freed entry keeps its old ID. After event 5 is
        // unregistered its entry still reads 5, and without the flag test a second call would find
        // it again. If several registered entries share an ID, the first one is taken.
        return e.event_id == iEventID && e.registered != 0;
      });
  if (entry == std::end(h->events)) {
    KV_LOG(KV_DL_FATAL, "UnregisterEvent ERROR: no registerd content found for hEventSrc\n");
    return GC_ERR_INVALID_HANDLE;
  }
  DAL_Context* dal = DalOf(h);
  const int32_t result = CallSlot(dal->handlers.UnRegisterEvent, dal, iEventID);
  // On failure the entry stays registered, matching the device's side, so the event can still be
  // used and the unregistration tried again.
  if (result != GC_ERR_SUCCESS) {
    FatalTop("Expected GC_ERR_SUCCESS", "UnregisterEventInternal", kLineRegister);
    return result;
  }
  entry->registered = 0;  // the magic stays: a later use finds it unregistered
  return GC_ERR_SUCCESS;
}

int32_t FGTL_RegisterEvent(fgentl_context_t* hEventSrc, uint32_t iEventID,
                           EVENT_HANDLE* phEvent) {
  KV_LOG(KV_DL_TRACE, "RegisterEvent event id:%d\n", static_cast<int>(iEventID));
  if (hEventSrc == nullptr) {
    FatalHeader("hEventSrc is NULL", "FGTL_RegisterEvent", kLineCalls);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (hEventSrc->magic != FGENTL_CONTEXT_MAGIC) {
    KV_LOG(KV_DL_FATAL, "RegisterEvent error handle is not referencing existing FGenTL-Module\n");
    return GC_ERR_INVALID_HANDLE;
  }
  // Tested before the device is involved, since the handle is written only at the very end, when a
  // registration would already be in place.
  if (phEvent == nullptr) {
    FatalHeader("phEvent is NULL", "FGTL_RegisterEvent", kLineCalls);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The lock covers both the search for a free entry and the filling of it. Without it, two
  // threads could pick the same entry and one registration would lose its handle.
  int32_t result = LockFGenTlTransaction(hEventSrc, "RegisterEvent");
  if (result != GC_ERR_SUCCESS) {
    ExpectedSuccess("FGTL_RegisterEvent");
    return result;
  }
  result = RegisterEventInternal(hEventSrc, iEventID, phEvent);
  // releasing the lock this call took cannot fail; the call's result is the answer
  (void)UnLockFGenTlTransaction(hEventSrc, "RegisterEvent");
  return result;
}

int32_t FGTL_UnregisterEvent(fgentl_context_t* hEventSrc, uint32_t iEventID) {
  KV_LOG(KV_DL_TRACE, "UnregisterEvent event id:%d\n", static_cast<int>(iEventID));
  if (hEventSrc == nullptr) {
    FatalHeader("hEventSrc is NULL", "FGTL_UnregisterEvent", kLineCalls);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (hEventSrc->magic != FGENTL_CONTEXT_MAGIC) {
    KV_LOG(KV_DL_FATAL,
           "UnregisterEvent ERROR: handle is not referencing existing FGenTL-Module\n");
    return GC_ERR_INVALID_HANDLE;
  }
  // Taken before the table is searched, so the entry cannot be freed or refilled by another
  // registration call between the search and the clearing of its flag.
  int32_t result = LockFGenTlTransaction(hEventSrc, "UnregisterEvent");
  if (result != GC_ERR_SUCCESS) {
    ExpectedSuccess("FGTL_UnregisterEvent");
    return result;
  }
  result = UnregisterEventInternal(hEventSrc, iEventID);
  // releasing the lock this call took cannot fail; the call's result is the answer
  (void)UnLockFGenTlTransaction(hEventSrc, "UnregisterEvent");
  return result;
}

int32_t FGTL_EventGetInfo(EVENT_HANDLE event_handle, int32_t iInfoCmd, int32_t* piType,
                          void* pBuffer, size_t* piSize) {
  auto* hEvent = static_cast<gentl_event_context_t*>(event_handle);
  int32_t result = CheckEventCall(hEvent, "EventGetInfo", "FGTL_EventGetInfo");
  if (result != GC_ERR_SUCCESS) return result;
  DAL_Context* dal = DalOf(hEvent->owner);
  // The device is given its own cal_handle, not the client's event handle, which is the address of
  // a table entry the device layer did not hand out.
  return CallSlot(dal->handlers.EventGetInfo, dal, hEvent->cal_handle, iInfoCmd, piType, pBuffer,
                  piSize);
}

namespace {

// Flush and kill: the event check, then the slot under the owner's
// transaction lock.
template <class Work>
[[nodiscard]] int32_t LockedEventCall(gentl_event_context_t* hEvent, const char* short_name,
                        const char* function, Work work) {
  int32_t result = CheckEventCall(hEvent, short_name, function);
  if (result != GC_ERR_SUCCESS) return result;
  // The owner is kept in a local so that the release goes to the handle that was locked, whatever
  // the work does to the event.
  fgentl_context_t* owner = hEvent->owner;
  result = LockFGenTlTransaction(owner, short_name);
  if (result != GC_ERR_SUCCESS) {
    ExpectedSuccess(function);
    return result;
  }
  result = work(DalOf(owner));
  // releasing the lock this call took cannot fail; the work's result is the answer
  (void)UnLockFGenTlTransaction(owner, short_name);
  return result;
}

}  // namespace

int32_t FGTL_EventFlush(EVENT_HANDLE event_handle) {
  auto* hEvent = static_cast<gentl_event_context_t*>(event_handle);
  // A NULL handle survives the cast as NULL and is answered by the event check, so the lambda
  // reads cal_handle only from a checked event.
  return LockedEventCall(hEvent, "EventFlush", "FGTL_EventFlush", [&](DAL_Context* dal) {
    return CallSlot(dal->handlers.EventFlush, dal, hEvent->cal_handle);
  });
}

int32_t FGTL_EventKill(EVENT_HANDLE event_handle) {
  auto* hEvent = static_cast<gentl_event_context_t*>(event_handle);
  // This needs the owner's transaction lock. FGTL_EventGetData does not hold that lock while it
  // waits, so a kill from another thread can get through and end the wait.
  return LockedEventCall(hEvent, "EventKill", "FGTL_EventKill", [&](DAL_Context* dal) {
    return CallSlot(dal->handlers.EventKill, dal, hEvent->cal_handle);
  });
}

// The call may first poll for a notification, then waits in short steps until an event arrives,
// the event is killed or the time is used up, and finally fetches the data without waiting.
int32_t FGTL_EventGetData(EVENT_HANDLE event_handle, void* pBuffer, size_t* piSize,
                          uint64_t iTimeout) {
  auto* hEvent = static_cast<gentl_event_context_t*>(event_handle);
  int32_t result = CheckEventCall(hEvent, "EventGetData", "FGTL_EventGetData");
  if (result != GC_ERR_SUCCESS) return result;
  fgentl_context_t* owner = hEvent->owner;
  CAL_Context* cal = CalOf(owner);
  DAL_Context* dal = &cal->DAL_ctx;

  // The sensor-correction notification, at most once a second, from
  // waiting callers only.
  if (cal->SCM_ctx.handlers.NotificationPoll != nullptr) {
    // The timer belongs to the handle, so all its events share one period. The first call only
    // arms it; a poll happens in a later call that finds it expired. The timer is restarted before
    // the lock is requested.
    TimeoutTimer* timer = &owner->scm_notify_timer;
    // Starting a timer answers only its start tick, which is not needed here.
    if (!TimeoutTimer_IsArmed(timer)) {
      (void)TimeoutTimer_Start(timer, FGENTL_SCM_NOTIFY_PERIOD_MS);
    } else if (TimeoutTimer_IsExpired(timer)) {
      (void)TimeoutTimer_Start(timer, FGENTL_SCM_NOTIFY_PERIOD_MS);
      // The poll needs the transaction lock, which is released again before the wait starts. If it
      // cannot be taken, the whole call ends with that error and no event is waited for.
      result = LockFGenTlTransaction(owner, "WaitForEvent-SCM-Notif");
      if (result != GC_ERR_SUCCESS) {
        ExpectedSuccess("FGTL_EventGetData");
        return result;
      }
      // The slot is tested again because the first test was made without the lock and the slot
      // could have been cleared in between.
      if (cal->SCM_ctx.handlers.NotificationPoll != nullptr) {
        // The corrections log what they could not follow and are polled
        // again at the next event.
        kv_discard(cal->SCM_ctx.handlers.NotificationPoll(&cal->SCM_ctx, GetTickCount()));
      }
      // releasing the lock taken just above cannot fail
      (void)UnLockFGenTlTransaction(owner, "WaitForEvent-SCM-Notif");
    }
  }

  uint64_t remaining = iTimeout;
  // The minimum is taken in 64 bits, so the cast cannot cut a long timeout. The step is not
  // shortened for the last pass: with a step of 100 ms, say, a 250 ms timeout leaves 150, then 50,
  // and ends after about 300 ms. A timeout of 0 gives one pass with a zero wait.
  const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(iTimeout, FGENTL_EVENT_WAIT_STEP_MS));
  DWORD start = GetTickCount();
  for (;;) {
    // Flag, type and size are set afresh for each pass, since the device receives pointers to all
    // three and may change them.
    int32_t killed = 0;
    int32_t type = INFO_DATATYPE_INT32;
    size_t size = sizeof killed;
    // The killed flag is only a shortcut: when it cannot be read it stays 0
    // and the wait below answers for the event.
    (void)CallSlot(dal->handlers.EventGetInfo, dal, hEvent->cal_handle, FGENTL_EVENT_INFO_KILLED,
             &type, static_cast<void*>(&killed), &size);
    // A killed event goes on to EventGetData as well, so the device decides which code the caller
    // sees.
    if (killed != 0) break;

    const int32_t r = CallSlot(dal->handlers.WaitForEvent, dal, step);
    if (r == GC_ERR_SUCCESS) break;
    // These three codes mean that nothing has arrived yet, so the loop goes on while time remains.
    // Other errors, including the one for an empty WaitForEvent slot, leave at once with their own
    // code.
    if (r == GC_ERR_TIMEOUT || r == GC_ERR_NO_DATA || r == GC_ERR_NOT_INITIALIZED) {
      // This answer may come back without any waiting, so the pause keeps the loop from spinning
      // at full speed until the timeout.
      if (r == GC_ERR_NOT_INITIALIZED) Sleep(1);
      const DWORD now = GetTickCount();
      // Unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFFF0 and a
      // now of 0x10 give 0x20, which is 32 ms.
      const DWORD elapsed = now - start;
      // The strict comparison keeps the subtraction below from wrapping under zero. With both at
      // 0, as for a zero timeout, it is false and the call ends.
      if (remaining > elapsed) {
        remaining -= elapsed;
        // Moving the start forward makes each pass subtract only its own time; otherwise earlier
        // passes would be counted again.
        start = now;
        continue;
      }
      // The device's timeout hook runs once, when the whole time is used up, and only if the last
      // wait really timed out. The other two codes skip it but are still reported to the caller as
      // GC_ERR_TIMEOUT.
      if (r == GC_ERR_TIMEOUT && dal->handlers.CheckTimeout != nullptr) {
        dal->handlers.CheckTimeout(dal);
      }
      return GC_ERR_TIMEOUT;
    }
    return r;
  }
  // The trailing 0 is the timeout for the fetch: the waiting is already done. If another caller
  // took the data in the meantime, the device's answer is passed on as it is.
  return CallSlot(dal->handlers.EventGetData, dal, hEvent->cal_handle, pBuffer, piSize, 0u);
}

int32_t FGTL_EventGetDataInfo(EVENT_HANDLE event_handle, void* pInBuffer, size_t iInSize,
                              int32_t iInfoCmd, int32_t* piType, void* pOutBuffer,
                              size_t* piOutSize) {
  auto* hEvent = static_cast<gentl_event_context_t*>(event_handle);
  int32_t result = CheckEventCall(hEvent, "EventGetDataInfo", "FGTL_EventGetDataInfo");
  // Past this point the query works on data the caller already holds in pInBuffer; it takes no
  // lock and does not wait for an event.
  if (result != GC_ERR_SUCCESS) return result;
  DAL_Context* dal = DalOf(hEvent->owner);
  return CallSlot(dal->handlers.EventGetDataInfo, dal, hEvent->cal_handle,
                  static_cast<const void*>(pInBuffer), iInSize, iInfoCmd, piType, pOutBuffer,
                  piOutSize);
}
