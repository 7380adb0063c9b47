#include "API/kvGenTL/common/DAL_Common.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "API/kvGenTL/common/BufferCopy.h"
#include "platform/kv_log.h"

namespace {

// Line numbers quoted by the fixed failure messages of this file.
constexpr int kLineCtxZero = 0;
constexpr int kLineDeviceZero = 0;
constexpr int kLineEventZero = 0;
constexpr int kLineEventForeign = 0;
constexpr int kLineLockFailed = 0;
constexpr int kLineHandleOutZero = 0;
constexpr int kLineSizeZero = 0;
constexpr int kLineBuffZero = 0;
constexpr int kLineHBufferZero = 0;
constexpr int kLineEventCreate = 0;
constexpr int kLineOutOfMemory = 0;
constexpr int kLineQueueBufferMissing = 0;
constexpr int kLineLowHook = 0;

#define COMMON_FATAL_AT(function, words, line)                         \
  KV_LOG(KV_DL_FATAL,                                                  \
         "kvFGenTL Fatal error: " words                                \
         " in:../Layers/DAL/DAL_Common %s/Line:%d\n",                  \
         function, line)
#define COMMON_FATAL(words, line) COMMON_FATAL_AT(__func__, words, line)

constexpr const char* kFlushQueue = "DAL_COMMON_FlushQueue";

// The queue lock of a record: made on first use under a process-wide lock,
// so that two first users agree on one mutex.
HANDLE QueueMutex(DAL_COMMON_Device* dev) {
  std::atomic_ref<HANDLE> slot(dev->kvEventNewBuffer.mutex);
  HANDLE mutex = slot.load(std::memory_order_acquire);
  if (mutex != nullptr) return mutex;
  static HANDLE creation_lock = CreateMutex(nullptr, FALSE, nullptr);
  const bool locked = creation_lock != nullptr &&
                      WaitForSingleObject(creation_lock, INFINITE) ==
                          WAIT_OBJECT_0;
  mutex = slot.load(std::memory_order_acquire);
  if (mutex == nullptr) {
    mutex = CreateMutex(nullptr, FALSE, nullptr);
    slot.store(mutex, std::memory_order_release);
  }
  if (locked) (void)ReleaseMutex(creation_lock);  // held by this thread: cannot fail
  return mutex;
}

class QueueLock {
 public:
  explicit QueueLock(DAL_COMMON_Device* dev) {
    mutex_ = QueueMutex(dev);
    held_ = mutex_ != nullptr &&
            WaitForSingleObject(mutex_, INFINITE) == WAIT_OBJECT_0;
  }
  ~QueueLock() {
    if (held_) (void)ReleaseMutex(mutex_);  // held by this thread: cannot fail
  }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

// The device record of a context, with the fixed messages for what is
// missing.
#define COMMON_GET_DEVICE(ctx, dev)                 \
  if ((ctx) == nullptr) {                           \
    COMMON_FATAL("ctx is zero", kLineCtxZero);      \
    return GC_ERR_INVALID_PARAMETER;                \
  }                                                 \
  DAL_COMMON_Device* dev = (ctx)->device_ctx;       \
  if (dev == nullptr) {                             \
    COMMON_FATAL("device_ctx is zero", kLineDeviceZero); \
    return GC_ERR_INVALID_PARAMETER;                \
  }

// The event record of a handle, which must be the record's own event.
#define COMMON_GET_EVENT(dev, hEvent, ev)                               \
  if ((hEvent) == nullptr) {                                            \
    COMMON_FATAL("hEvent is zero", kLineEventZero);                     \
    return GC_ERR_INVALID_PARAMETER;                                    \
  }                                                                     \
  if ((hEvent) != static_cast<void*>(&(dev)->kvEventNewBuffer)) {       \
    COMMON_FATAL("hEvent is not the device's event", kLineEventForeign); \
    return GC_ERR_INVALID_PARAMETER;                                    \
  }                                                                     \
  DAL_COMMON_EventRecord* ev = &(dev)->kvEventNewBuffer;

#define COMMON_LOCK(dev, name)                                  \
  QueueLock name(dev);                                          \
  if (!name.held()) {                                           \
    COMMON_FATAL("queue lock not obtained", kLineLockFailed);   \
    return GC_ERR_ABORT;                                        \
  }

}  // namespace

// ---- event registration ----

GC_ERROR COMMON_RegisterEvent(DAL_Context* ctx, uint32_t iEventID,
                              EVENT_HANDLE* phEvent) {
  KV_LOG(KV_DL_TRACE, "COMMON_RegisterEvent started\n");
  COMMON_GET_DEVICE(ctx, dev);
  if (iEventID != EVENT_NEW_BUFFER) {
    KV_LOG(KV_DL_FATAL, "COMMON_RegisterEvent ERROR: iEventID not implemented: %d\n",
           static_cast<int>(iEventID));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  if (phEvent == nullptr) {
    COMMON_FATAL("phEvent is zero", kLineHandleOutZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  DAL_COMMON_EventRecord* ev = &dev->kvEventNewBuffer;
  {
    COMMON_LOCK(dev, lock);
    if (ev->IsRegistered == 1) {
      KV_LOG(KV_DL_FATAL,
             "COMMON_RegisterEvent ERROR: comm_dev.kvEventNewBuffer "
             "IsRegistered == 1\n");
      return GC_ERR_RESOURCE_IN_USE;
    }
    // The event of an earlier registration is reused, not signalled: a
    // thread may still be on its way out of a wait on it.
    if (ev->event == nullptr) {
      ev->event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
      if (ev->event == nullptr) {
        COMMON_FATAL("CreateEvent failed", kLineEventCreate);
        return GC_ERR_OUT_OF_MEMORY;
      }
    } else {
      // the record's own live event: resetting it cannot fail
      (void)ResetEvent(ev->event);
    }
    ev->kill = 0;
    ev->IsRegistered = 1;
    ev->type = EVENT_NEW_BUFFER;
    ev->num_fired = 0;
    ev->size_max = DAL_COMMON_EVENT_DATA_SIZE;
    ev->info_data_size_max = 4;
    DAL_BufferList_Clear(&dev->output_queue);
  }
  *phEvent = ev;
  if (ctx->handlers.Low_RegisterEvent != nullptr) {
    const GC_ERROR result = ctx->handlers.Low_RegisterEvent(ctx, iEventID);
    if (result != GC_ERR_SUCCESS) {
      COMMON_FATAL("Expected GC_ERR_SUCCESS", kLineLowHook);
      // The caller keeps no handle of a failed registration and could never
      // unregister it: it is taken back, so that a retry can register.
      COMMON_LOCK(dev, lock);
      ev->IsRegistered = 0;
      return result;
    }
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR COMMON_UnRegisterEvent(DAL_Context* ctx, uint32_t iEventID) {
  KV_LOG(KV_DL_TRACE, "COMMON_UnRegisterEvent started\n");
  if (iEventID != EVENT_NEW_BUFFER) {
    KV_LOG(KV_DL_ERROR, "COMMON_UnRegisterEvent Error: unknown event type: %d\n",
           static_cast<int>(iEventID));
    return GC_ERR_INVALID_ID;
  }
  COMMON_GET_DEVICE(ctx, dev);
  DAL_COMMON_EventRecord* ev = &dev->kvEventNewBuffer;
  {
    COMMON_LOCK(dev, lock);
    if (!ev->IsRegistered) return GC_ERR_SUCCESS;
    ev->IsRegistered = 0;
    // Wake a waiter; it finds the event unregistered and gives up. The
    // event and the lock stay open until the record is cleaned up, so
    // signalling it cannot fail.
    (void)SetEvent(ev->event);
  }
  if (ctx->handlers.Low_UnRegisterEvent != nullptr) {
    const GC_ERROR result = ctx->handlers.Low_UnRegisterEvent(ctx, iEventID);
    if (result != GC_ERR_SUCCESS) {
      COMMON_FATAL("Expected GC_ERR_SUCCESS", kLineLowHook);
      return result;
    }
  }
  KV_LOG(KV_DL_TRACE, "COMMON_UnRegisterEvent finished\n");
  return GC_ERR_SUCCESS;
}

// ---- posting and taking ----

GC_ERROR DAL_COMMON_Device_NewBufferEventComes(DAL_Context* ctx, uint32_t kind,
                                               DAL_COMMON_Buffer* buff,
                                               int32_t has_data) {
  COMMON_GET_DEVICE(ctx, dev);
  if (buff == nullptr) {
    COMMON_FATAL("buff is zero", kLineBuffZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (kind == 1) {
    buff->new_data = 1;
    buff->incomplete = 0;
  } else if (kind == 2) {
    buff->new_data = has_data != 0 ? 1 : 0;
    buff->incomplete = 1;
  }
  KV_LOG(KV_DL_TRACE, "DAL_COMMON_Device_NewBufferEventComes incomplete:%d\n",
         buff->incomplete);
  DAL_COMMON_EventRecord* ev = &dev->kvEventNewBuffer;
  {
    COMMON_LOCK(dev, lock);
    if (!ev->IsRegistered) return GC_ERR_SUCCESS;
  }
  if (ctx->handlers.Low_Device_NewBufferEventComes != nullptr) {
    const GC_ERROR result =
        ctx->handlers.Low_Device_NewBufferEventComes(ctx, kind, buff);
    if (result != GC_ERR_SUCCESS) {
      COMMON_FATAL("Expected GC_ERR_SUCCESS", kLineLowHook);
      return result;
    }
  }
  COMMON_LOCK(dev, lock);
  if (!ev->IsRegistered) return GC_ERR_SUCCESS;  // unregistered meanwhile
  if (!DAL_BufferList_Append(&dev->output_queue, buff)) {
    COMMON_FATAL("no memory for the output queue", kLineOutOfMemory);
    return GC_ERR_OUT_OF_MEMORY;
  }
  ++ev->num_fired;
  (void)SetEvent(ev->event);  // the record's own live event: cannot fail
  return GC_ERR_SUCCESS;
}

GC_ERROR COMMON_EventGetData(DAL_Context* ctx, EVENT_HANDLE hEvent,
                             void* pBuffer, size_t* piSize,
                             uint32_t timeout_ms) {
  KV_LOG(KV_DL_TRACE, "COMMON_EventGetData started\n");
  COMMON_GET_DEVICE(ctx, dev);
  COMMON_GET_EVENT(dev, hEvent, ev);
  if (pBuffer != nullptr && piSize == nullptr) {
    COMMON_FATAL("piSize is zero", kLineSizeZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  HANDLE event = nullptr;
  {
    COMMON_LOCK(dev, lock);
    if (ev->type != EVENT_NEW_BUFFER) {
      KV_LOG(KV_DL_ERROR, "COMMON_EventGetData Error: unknown event type: %d\n",
             static_cast<int>(ev->type));
      return GC_ERR_INVALID_PARAMETER;
    }
    if (!ev->IsRegistered) return GC_ERR_NOT_INITIALIZED;
    event = ev->event;
  }

  const DWORD start = GetTickCount();
  for (;;) {
    DWORD wait_ms = INFINITE;
    if (timeout_ms != INFINITE) {
      const DWORD elapsed = GetTickCount() - start;
      wait_ms = elapsed >= timeout_ms ? 0 : timeout_ms - elapsed;
    }
    // No lock is held while waiting, so a post, a kill or an unregistration
    // from another thread wakes the wait.
    const DWORD waited = WaitForSingleObject(event, wait_ms);
    KV_LOG(KV_DL_TRACE, "EventGetData WaitForSingleObject finished with result %d\n",
           static_cast<int>(waited));

    COMMON_LOCK(dev, lock);
    if (ev->kill) {  // a kill wins over a time-out
      ev->kill = 0;
      return GC_ERR_ABORT;
    }
    if (!ev->IsRegistered) {
      (void)SetEvent(event);  // pass the wake on; the record's live event cannot refuse
      return GC_ERR_ABORT;
    }
    if (ev->type != EVENT_NEW_BUFFER) return GC_ERR_INVALID_PARAMETER;
    if (dev->output_queue.count > 0) {
      if (pBuffer != nullptr && *piSize < DAL_COMMON_EVENT_DATA_SIZE) {
        KV_LOG(KV_DL_FATAL, "EventGetData small piSize\n");
        (void)SetEvent(event);  // the buffer stays queued for the next call; cannot refuse
        return GC_ERR_INVALID_VALUE;
      }
      DAL_COMMON_Buffer* buffer = DAL_BufferList_PopFront(&dev->output_queue);
      if (pBuffer != nullptr) {
        void* data[2] = {buffer, buffer->user_pointer};
        std::memcpy(pBuffer, data, sizeof(data));
      }
      // The event holds one signal for any number of posts: keep it set
      // while buffers remain.
      // (the record's own live event: signalling it cannot fail)
      if (dev->output_queue.count > 0) (void)SetEvent(event);
      return GC_ERR_SUCCESS;
    }
    if (waited == WAIT_FAILED) {
      KV_LOG(KV_DL_ERROR, "COMMON_EventGetData Error: wait failed\n");
      return GC_ERR_ERROR;
    }
    if (waited != WAIT_OBJECT_0) return GC_ERR_TIMEOUT;
    if (timeout_ms != INFINITE && GetTickCount() - start >= timeout_ms) {
      return GC_ERR_TIMEOUT;
    }
    // Signalled with nothing queued (the buffer went to another taker or
    // was flushed): wait for the rest of the time.
  }
}

// ---- event information, flush and kill ----

GC_ERROR COMMON_EventGetInfo(DAL_Context* ctx, EVENT_HANDLE hEvent,
                             int32_t iInfoCmd, int32_t* piType, void* pBuffer,
                             size_t* piSize) {
  KV_LOG(KV_DL_TRACE, "COMMON_EventGetInfo started\n");
  if (pBuffer == nullptr) return GC_ERR_INVALID_BUFFER;
  COMMON_GET_DEVICE(ctx, dev);
  COMMON_GET_EVENT(dev, hEvent, ev);
  COMMON_LOCK(dev, lock);
  if (ev->type != EVENT_NEW_BUFFER) {
    KV_LOG(KV_DL_ERROR, "COMMON_EventGetInfo Error: unknown event type: %d\n",
           static_cast<int>(ev->type));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!ev->IsRegistered) return GC_ERR_NOT_INITIALIZED;
  BufferCopy value;
  switch (iInfoCmd) {
    case EVENT_EVENT_TYPE:
      value.SetInteger(EVENT_NEW_BUFFER, INFO_DATATYPE_INT32);
      break;
    case EVENT_NUM_IN_QUEUE:
      value.SetInteger(dev->output_queue.count, INFO_DATATYPE_SIZET);
      break;
    case EVENT_NUM_FIRED:
      value.SetInteger(ev->num_fired, INFO_DATATYPE_UINT64);
      break;
    case EVENT_SIZE_MAX:
      value.SetInteger(ev->size_max, INFO_DATATYPE_SIZET);
      break;
    case EVENT_INFO_DATA_SIZE_MAX:
      value.SetInteger(ev->info_data_size_max, INFO_DATATYPE_SIZET);
      break;
    case EVENT_INFO_KILLED:
      value.SetInteger(ev->kill, INFO_DATATYPE_INT32);
      break;
    default:
      KV_LOG(KV_DL_ERROR,
             "COMMON_EventGetInfo Error: unknown info command type: %d\n",
             static_cast<int>(iInfoCmd));
      return GC_ERR_INVALID_VALUE;
  }
  return value.CopyValue(piType, pBuffer, piSize);
}

GC_ERROR COMMON_EventFlush(DAL_Context* ctx, EVENT_HANDLE hEvent) {
  KV_LOG(KV_DL_TRACE, "COMMON_EventFlush started\n");
  COMMON_GET_DEVICE(ctx, dev);
  COMMON_GET_EVENT(dev, hEvent, ev);
  COMMON_LOCK(dev, lock);
  if (ev->type != EVENT_NEW_BUFFER) {
    KV_LOG(KV_DL_ERROR, "COMMON_EventFlush Error: unknown event type: %d\n",
           static_cast<int>(ev->type));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!ev->IsRegistered) return GC_ERR_NOT_INITIALIZED;
  DAL_BufferList_Clear(&dev->output_queue);  // the buffers stay announced
  (void)ResetEvent(ev->event);  // the record's own live event: cannot fail
  return GC_ERR_SUCCESS;
}

GC_ERROR COMMON_EventKill(DAL_Context* ctx, EVENT_HANDLE hEvent) {
  KV_LOG(KV_DL_TRACE, "COMMON_EventKill started\n");
  COMMON_GET_DEVICE(ctx, dev);
  COMMON_GET_EVENT(dev, hEvent, ev);
  COMMON_LOCK(dev, lock);
  if (ev->type != EVENT_NEW_BUFFER) {
    KV_LOG(KV_DL_ERROR, "COMMON_EventKill Error: unknown event type: %d\n",
           static_cast<int>(ev->type));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!ev->IsRegistered) return GC_ERR_NOT_INITIALIZED;
  ev->kill = 1;
  (void)SetEvent(ev->event);  // the record's own live event: cannot fail
  return GC_ERR_SUCCESS;
}

GC_ERROR COMMON_EventGetDataInfo(DAL_Context*, EVENT_HANDLE, const void*,
                                 size_t, int32_t, int32_t*, void*, size_t*) {
  KV_LOG(KV_DL_TRACE, "COMMON_EventGetDataInfo started\n");
  return GC_ERR_NOT_IMPLEMENTED;
}

// ---- queue operations ----

namespace {

[[nodiscard]] GC_ERROR FlushInputToOutput(DAL_COMMON_Device* dev) {
  COMMON_LOCK(dev, lock);
  DAL_COMMON_EventRecord* ev = &dev->kvEventNewBuffer;
  DAL_BufferNode* node = dev->input_queue.head;
  while (node != nullptr) {
    DAL_BufferNode* next = node->next;
    DAL_COMMON_Buffer* buffer = node->buffer;
    if (buffer->queued == 0) {  // buffers the device owns stay
      if (!DAL_BufferList_Append(&dev->output_queue, buffer)) {
        COMMON_FATAL_AT(kFlushQueue, "no memory for the output queue", kLineOutOfMemory);
        return GC_ERR_OUT_OF_MEMORY;
      }
      // The buffer was found on this list under the lock held, so the
      // removal cannot miss; the record's live event cannot refuse a signal.
      (void)DAL_BufferList_Remove(&dev->input_queue, buffer);
      if (ev->IsRegistered) (void)SetEvent(ev->event);
    }
    node = next;
  }
  return GC_ERR_SUCCESS;
}

[[nodiscard]] GC_ERROR FlushOutputDiscard(DAL_COMMON_Device* dev) {
  COMMON_LOCK(dev, lock);
  DAL_BufferList_Clear(&dev->output_queue);
  // the record's own live event: resetting it cannot fail
  if (dev->kvEventNewBuffer.IsRegistered) (void)ResetEvent(dev->kvEventNewBuffer.event);
  return GC_ERR_SUCCESS;
}

[[nodiscard]] GC_ERROR FlushAllToInput(DAL_Context* ctx, DAL_COMMON_Device* dev) {
  if (ctx->handlers.QueueBuffer == nullptr) {
    COMMON_FATAL_AT(kFlushQueue, "handlers.QueueBuffer is zero", kLineQueueBufferMissing);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  std::vector<DAL_COMMON_Buffer*> announced;
  {
    COMMON_LOCK(dev, lock);
    announced.reserve(static_cast<size_t>(dev->announced.count));
    for (DAL_BufferNode* n = dev->announced.head; n != nullptr; n = n->next) {
      announced.push_back(n->buffer);
    }
  }
  // The back end's QueueBuffer takes the queue lock itself; it is called
  // without holding it.
  GC_ERROR result = GC_ERR_SUCCESS;
  for (DAL_COMMON_Buffer* buffer : announced) {
    bool was_posted = false;
    DAL_COMMON_Buffer* follower = nullptr;  // the posted buffer behind it
    {
      COMMON_LOCK(dev, lock);
      if (buffer->queued != 0 ||
          DAL_BufferList_Contains(&dev->input_queue, buffer)) {
        continue;
      }
      for (DAL_BufferNode* n = dev->output_queue.head; n != nullptr; n = n->next) {
        if (n->buffer == buffer) {
          was_posted = true;
          follower = n->next != nullptr ? n->next->buffer : nullptr;
          break;
        }
      }
      // found on the list just above, under the same lock: cannot miss
      if (was_posted) (void)DAL_BufferList_Remove(&dev->output_queue, buffer);
    }
    result = ctx->handlers.QueueBuffer(ctx, buffer);
    if (result != GC_ERR_SUCCESS) {
      COMMON_FATAL_AT(kFlushQueue, "Expected GC_ERR_SUCCESS", kLineLowHook);
      if (was_posted) {
        // A refused buffer stays posted, in its place: ahead of the buffer
        // that followed it, or at the head when a taker has taken that one
        // meanwhile (the buffers before it went first).
        COMMON_LOCK(dev, lock);
        bool restored = DAL_BufferList_InsertBefore(&dev->output_queue, follower, buffer);
        if (!restored && follower != nullptr) {
          restored = DAL_BufferList_InsertBefore(
              &dev->output_queue,
              dev->output_queue.head != nullptr ? dev->output_queue.head->buffer : nullptr,
              buffer);
        }
        if (!restored) {
          COMMON_FATAL_AT(kFlushQueue, "no memory for the output queue", kLineOutOfMemory);
        }
      }
      break;
    }
  }
  // The event is signalled exactly while posted buffers remain, after a
  // refusal too.
  COMMON_LOCK(dev, lock);
  DAL_COMMON_EventRecord* ev = &dev->kvEventNewBuffer;
  if (ev->IsRegistered) {
    // the record's own live event: neither step can fail
    (void)ResetEvent(ev->event);
    if (dev->output_queue.count > 0) (void)SetEvent(ev->event);
  }
  return result;
}

[[nodiscard]] GC_ERROR FlushAllDiscard(DAL_Context* ctx, DAL_COMMON_Device* dev) {
  if (ctx->handlers.Low_FlushQueue_AcqQueueAllDiscard != nullptr) {
    const GC_ERROR result = ctx->handlers.Low_FlushQueue_AcqQueueAllDiscard(ctx);
    if (result != GC_ERR_SUCCESS) {
      COMMON_FATAL_AT(kFlushQueue, "Expected GC_ERR_SUCCESS", kLineLowHook);
      return result;
    }
  }
  COMMON_LOCK(dev, lock);
  DAL_BufferList_Clear(&dev->input_queue);
  DAL_BufferList_Clear(&dev->output_queue);
  for (DAL_BufferNode* n = dev->announced.head; n != nullptr; n = n->next) {
    n->buffer->queued = 0;
  }
  // the record's own live event: resetting it cannot fail
  if (dev->kvEventNewBuffer.IsRegistered) (void)ResetEvent(dev->kvEventNewBuffer.event);
  return GC_ERR_SUCCESS;
}

}  // namespace

GC_ERROR DAL_COMMON_FlushQueue(DAL_Context* ctx, uint32_t iOperation) {
  KV_LOG(KV_DL_TRACE, "DAL_COMMON_FlushQueue started, iOperation:%d\n",
         static_cast<int>(iOperation));
  COMMON_GET_DEVICE(ctx, dev);
  GC_ERROR result;
  switch (iOperation) {
    case ACQ_QUEUE_INPUT_TO_OUTPUT:
      result = FlushInputToOutput(dev);
      break;
    case ACQ_QUEUE_OUTPUT_DISCARD:
      result = FlushOutputDiscard(dev);
      break;
    case ACQ_QUEUE_ALL_TO_INPUT:
      result = FlushAllToInput(ctx, dev);
      break;
    case ACQ_QUEUE_ALL_DISCARD:
      result = FlushAllDiscard(ctx, dev);
      break;
    default:
      KV_LOG(KV_DL_FATAL,
             "DAL_COMMON_FlushQueue - ERROR: Operation not implemented "
             "iOperation:%d\n",
             static_cast<int>(iOperation));
      return GC_ERR_NOT_IMPLEMENTED;
  }
  if (result == GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_TRACE, "DAL_COMMON_FlushQueue finished, iOperation:%d\n",
           static_cast<int>(iOperation));
  }
  return result;
}

GC_ERROR DAL_COMMON_RevokeBuffer(DAL_Context* ctx, BUFFER_HANDLE hBuffer,
                                 void** ppBuffer, void** ppPrivate) {
  COMMON_GET_DEVICE(ctx, dev);
  auto* buffer = static_cast<DAL_COMMON_Buffer*>(hBuffer);
  // Held throughout, so the buffer cannot be queued between the checks and
  // its removal.
  COMMON_LOCK(dev, lock);
  if (buffer == nullptr || !DAL_BufferList_Contains(&dev->announced, buffer)) {
    KV_LOG(KV_DL_FATAL, "DAL_COMMON_RevokeBuffer - ERROR: Buffer not found\n");
    return GC_ERR_INVALID_BUFFER;
  }
  if (DAL_BufferList_Contains(&dev->input_queue, buffer)) {
    KV_LOG(KV_DL_FATAL,
           "DAL_COMMON_RevokeBuffer - ERROR: Buffer is still input queued\n");
    return GC_ERR_INVALID_BUFFER;
  }
  if (DAL_BufferList_Contains(&dev->output_queue, buffer)) {
    KV_LOG(KV_DL_FATAL,
           "DAL_COMMON_RevokeBuffer - ERROR: Buffer is still output queued\n");
    return GC_ERR_INVALID_BUFFER;
  }
  if (ppBuffer != nullptr) *ppBuffer = buffer->memory;
  if (ppPrivate != nullptr) *ppPrivate = buffer->user_pointer;
  if (ctx->handlers.Low_RevokeBuffer != nullptr) {
    const GC_ERROR result = ctx->handlers.Low_RevokeBuffer(ctx, buffer);
    if (result != GC_ERR_SUCCESS) {
      COMMON_FATAL("Expected GC_ERR_SUCCESS", kLineLowHook);
      return result;
    }
  }
  // Indexes stay equal to list positions after the removal.
  DAL_BufferNode* node = dev->announced.head;
  while (node->buffer != buffer) node = node->next;
  for (DAL_BufferNode* later = node->next; later != nullptr; later = later->next) {
    --later->buffer->index;
  }
  (void)DAL_BufferList_Remove(&dev->announced, buffer);  // found above under this lock
  free(buffer);
  return GC_ERR_SUCCESS;
}

GC_ERROR COMMON_GetBufferID(DAL_Context* ctx, uint32_t iIndex,
                            BUFFER_HANDLE* phBuffer) {
  KV_LOG(KV_DL_TRACE, "COMMON_GetBufferID started\n");
  if (ctx == nullptr) {
    COMMON_FATAL("ctx is zero", kLineCtxZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (phBuffer == nullptr) {
    COMMON_FATAL("hBuffer is zero", kLineHBufferZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  COMMON_GET_DEVICE(ctx, dev);
  COMMON_LOCK(dev, lock);
  for (DAL_BufferNode* n = dev->input_queue.head; n != nullptr; n = n->next) {
    if (n->buffer->index == iIndex) {
      *phBuffer = n->buffer;
      return GC_ERR_SUCCESS;
    }
  }
  KV_LOG(KV_DL_FATAL, "COMMON_GetBufferID Error: buffer index not valid:%d\n",
         static_cast<int>(iIndex));
  return GC_ERR_INVALID_ID;
}

GC_ERROR DAL_COMMON_CheckTimeout(DAL_Context* ctx) {
  if (ctx == nullptr) {
    COMMON_FATAL("ctx is zero", kLineCtxZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->handlers.Low_CheckTimeout == nullptr) return GC_ERR_SUCCESS;
  const GC_ERROR result = ctx->handlers.Low_CheckTimeout(ctx);
  if (result != GC_ERR_SUCCESS) {
    COMMON_FATAL("Expected GC_ERR_SUCCESS", kLineLowHook);
  }
  return result;
}

void DAL_COMMON_Fill_Handlers(DAL_Context* ctx) {
  if (ctx == nullptr) return;
  DAL_Handlers& h = ctx->handlers;
  h.FlushQueue = DAL_COMMON_FlushQueue;
  h.RevokeBuffer = DAL_COMMON_RevokeBuffer;
  h.GetBufferID = COMMON_GetBufferID;
  h.CheckTimeout = DAL_COMMON_CheckTimeout;
  h.RegisterEvent = COMMON_RegisterEvent;
  h.UnRegisterEvent = COMMON_UnRegisterEvent;
  h.EventGetInfo = COMMON_EventGetInfo;
  h.EventFlush = COMMON_EventFlush;
  h.EventKill = COMMON_EventKill;
  h.EventGetData = COMMON_EventGetData;
  h.EventGetDataInfo = COMMON_EventGetDataInfo;
}

// ---- list changes for the back ends ----

GC_ERROR DAL_COMMON_Device_AddAnnounced(DAL_COMMON_Device* dev,
                                        DAL_COMMON_Buffer* buffer) {
  if (dev == nullptr || buffer == nullptr) return GC_ERR_INVALID_PARAMETER;
  COMMON_LOCK(dev, lock);
  buffer->index = static_cast<uint32_t>(dev->announced.count);
  if (!DAL_BufferList_Append(&dev->announced, buffer)) {
    return GC_ERR_OUT_OF_MEMORY;
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR DAL_COMMON_Device_InputQueueAppend(DAL_COMMON_Device* dev,
                                            DAL_COMMON_Buffer* buffer) {
  if (dev == nullptr || buffer == nullptr) return GC_ERR_INVALID_PARAMETER;
  COMMON_LOCK(dev, lock);
  if (!DAL_BufferList_Append(&dev->input_queue, buffer)) {
    return GC_ERR_OUT_OF_MEMORY;
  }
  return GC_ERR_SUCCESS;
}

bool DAL_COMMON_Device_InputQueueRemove(DAL_COMMON_Device* dev,
                                        DAL_COMMON_Buffer* buffer) {
  if (dev == nullptr) return false;
  QueueLock lock(dev);
  if (!lock.held()) return false;
  return DAL_BufferList_Remove(&dev->input_queue, buffer);
}

DAL_COMMON_Buffer* DAL_COMMON_Device_InputQueueTakeFirst(
    DAL_COMMON_Device* dev) {
  if (dev == nullptr) return nullptr;
  QueueLock lock(dev);
  if (!lock.held()) return nullptr;
  return DAL_BufferList_PopFront(&dev->input_queue);
}

bool DAL_COMMON_Device_Lock(DAL_COMMON_Device* dev) {
  if (dev == nullptr) return false;
  HANDLE mutex = QueueMutex(dev);
  return mutex != nullptr &&
         WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0;
}

void DAL_COMMON_Device_Unlock(DAL_COMMON_Device* dev) {
  if (dev == nullptr) return;
  HANDLE mutex = std::atomic_ref<HANDLE>(dev->kvEventNewBuffer.mutex)
                     .load(std::memory_order_acquire);
  // The caller holds the lock (DAL_COMMON_Device_Lock answered true):
  // releasing it cannot fail.
  if (mutex != nullptr) (void)ReleaseMutex(mutex);
}

void DAL_COMMON_Device_Cleanup(DAL_COMMON_Device* dev) {
  if (dev == nullptr) return;
  DAL_COMMON_EventRecord* ev = &dev->kvEventNewBuffer;
  DAL_BufferList_Clear(&dev->announced);
  DAL_BufferList_Clear(&dev->input_queue);
  DAL_BufferList_Clear(&dev->output_queue);
  // Clean-up: closing a handle this record made cannot fail, and nothing
  // is left to answer to.
  if (ev->event != nullptr) (void)CloseHandle(ev->event);
  ev->event = nullptr;
  ev->IsRegistered = 0;
  ev->kill = 0;
  HANDLE mutex = std::atomic_ref<HANDLE>(ev->mutex).exchange(nullptr);
  if (mutex != nullptr) (void)CloseHandle(mutex);
}
