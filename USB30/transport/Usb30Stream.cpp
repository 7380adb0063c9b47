// Image streaming of legacy USB cameras (see the header): the pool, the
// submission and completion of transfers, the endpoint abort, and the
// streaming slots of the USB 3.0 transport.
#include "USB30/transport/Usb30Stream.h"

#include <errno.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "USB30/UsbBackend.h"
#include "USB30/transport/Usb30Memory.h"
#include "USB30/transport/Usb30Transport.h"
#include "platform/kernel_release.h"
#include "platform/kv_log.h"

const char* const kUsbfsHintLine1 =
    "Check that /sys/module/usbcore/parameters/usbfs_memory_mb is set to 0.\n";
const char* const kUsbfsHintLine2 =
    "See the camera installation guide, section \"USB buffer memory\", on how to enlarge the "
    "memory the kernel grants to USB transfers.\n";

namespace {

// A slot's previous completion may still be finishing when the worker
// resubmits it: the submitter waits this long (real time) for its flag.
constexpr auto kResubmitWait = std::chrono::milliseconds(200);
// Slot array alignment inside a one-block pool.
constexpr size_t kSlotArrayAlign = 64;

std::atomic<LegacyKernelReleaseFn> g_kernel_release{KvReadKernelRelease};

ZTUSBDEVICE* Record(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr || handle == kZtInvalidHandle) return nullptr;
  ZTUSBDEVICE* record = handle->device;
  if (record == nullptr || record == kUsb30OpenFailed) return nullptr;
  return record;
}

[[nodiscard]] size_t SlotArrayBytes(uint32_t count) {
  const size_t bytes = sizeof(LegacyTransferSlot) * count;
  return (bytes + kSlotArrayAlign - 1) / kSlotArrayAlign * kSlotArrayAlign;
}

[[nodiscard]] bool FirmwareFrom27(const ZTUSBDEVICE* record) {
  const unsigned version = record->firmware_version[1] << 8 | record->firmware_version[0];
  return version >= 0x0207;
}

void CloseEvents(ZTUSBDEVICE* record, uint32_t count) {
  for (uint32_t i = 0; i < count && i < kZtUsbMaxSlots; ++i) {
    // Closing an event this record owns; nothing follows from it.
    if (record->slot_events[i] != nullptr) (void)CloseHandle(record->slot_events[i]);
    record->slot_events[i] = nullptr;
  }
}

// The pool's slot count, kept in the record from its allocation on.
[[nodiscard]] uint32_t SlotCount(const ZTUSBDEVICE* record) { return record->pool_slot_count; }

// Waits (bounded) until a slot's previous completion has cleared its flag.
[[nodiscard]] bool WaitSlotIdle(LegacyTransferSlot* slot) {
  const auto deadline = std::chrono::steady_clock::now() + kResubmitWait;
  while (slot->in_flight.load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// After a cancel: waits until the slot's completion ran, at most
// kStreamAbortSteps steps of kStreamAbortStepMs. The slot's event may still
// be set from an earlier completion, so the wait is on the flag itself, in
// real time (the event thread completes in real time, whatever clock the
// caller's thread reads).
void WaitCancelledSlot(LegacyTransferSlot& slot) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kStreamAbortSteps * kStreamAbortStepMs);
  while (slot.in_flight.load(std::memory_order_acquire) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The shared body of BeginDataXfer20 and BeginDataXfer30.
[[nodiscard]] int32_t BeginDataXfer(ZTDEVICEHANDLE* handle, LegacyTransferSlot* slot, uint32_t length,
                      bool usb3) {
  ZTUSBDEVICE* record = Record(handle);
  if (record == nullptr || slot == nullptr) return 0;
  const UsbBackend* backend = GetUsbBackend();
  if (slot->transfer == nullptr) {
    slot->transfer = backend->alloc_transfer(0);
    if (slot->transfer == nullptr) {
      if (usb3) KV_LOG(KV_DL_FATAL, "BeginDataXfer30 error\n");
      return 0;
    }
  }
  if (!WaitSlotIdle(slot)) {
    if (usb3) {
      KV_LOG(KV_DL_FATAL, "BeginDataXfer30 error %d\n", LIBUSB_ERROR_BUSY);
    } else {
      KV_LOG(KV_DL_ERROR, "PROBLEM: AttachBuffers Failed3\n");
    }
    return 0;
  }
  libusb_transfer* t = slot->transfer;
  slot->outcome.store(LIBUSB_TRANSFER_COMPLETED, std::memory_order_relaxed);
  t->dev_handle = record->usb_handle;
  t->flags = 0;
  t->endpoint = slot->endpoint;
  t->type = LIBUSB_TRANSFER_TYPE_BULK;
  t->timeout = 0;
  t->buffer = slot->buffer;
  t->length = static_cast<int>(length);
  t->actual_length = 0;
  t->callback = TransferDoneUSB;
  t->user_data = slot;
  t->num_iso_packets = 0;
  slot->in_flight.store(1, std::memory_order_release);
  errno = 0;
  const int result = backend->submit_transfer(t);
  const int error = errno;
  if (result == 0) return 1;
  slot->in_flight.store(0, std::memory_order_release);
  if (usb3) {
    KV_LOG(KV_DL_FATAL, "BeginDataXfer30 error %d\n", result);
  } else {
    KV_LOG(KV_DL_ERROR, "PROBLEM: AttachBuffers Failed3\n");
  }
  if (error == ENOMEM || result == LIBUSB_ERROR_NO_MEM) {
    KV_LOG(KV_DL_FATAL, "%s", kUsbfsHintLine1);
    KV_LOG(KV_DL_FATAL, "%s", kUsbfsHintLine2);
    Sleep(kStreamUsbfsPauseMs);
  }
  return 0;
}

// Puts the slot handed out by the last take back in flight when it was held
// back there: the reader is done with its image once it waits for or takes
// the next one. False when the resubmission failed.
[[nodiscard]] bool GiveBackHeldSlot(ZTDEVICEHANDLE* handle, ZTUSBDEVICE* record, LegacyTransferSlot* slots,
                      uint32_t n, uint32_t length) {
  if (n == 0 || record->completion_index >= n) return true;
  LegacyTransferSlot& held = slots[(record->completion_index + n - 1) % n];
  if (!held.held_back) return true;
  held.held_back = false;
  return BeginDataXfer(handle, &held, length, held.endpoint == kUsb30StreamEndpoint) == 1;
}

// Moves the ring past the slot at the completion index and puts the next
// slot in flight. A slot handed out to the reader while every slot is in
// flight is held back; one passed over (it holds no image) is resubmitted
// at once. False when the resubmission failed.
[[nodiscard]] bool StepRing(ZTDEVICEHANDLE* handle, ZTUSBDEVICE* record, LegacyTransferSlot* slots,
              uint32_t n, uint32_t length, bool usb3, bool hand_out) {
  const uint32_t completed = record->completion_index;
  record->completion_index = (completed + 1) % n;
  const uint32_t next = record->submit_index % n;
  // The completed slot is out of flight: its event is cleared before it can
  // be submitted again.
  // Resetting an event this record owns cannot fail.
  (void)ResetEvent(slots[completed].event);
  bool submitted = true;
  if (next == completed && hand_out) {
    // Every slot is in flight (N = M): resubmitting the slot handed out
    // would let the next transfer overwrite the image while it is read.
    slots[next].held_back = true;
  } else {
    const int32_t result = usb3 ? BeginDataXfer30(handle, &slots[next], length)
                                : BeginDataXfer20(handle, &slots[next], length);
    submitted = result == 1;
  }
  KV_LOG(KV_DL_TRACE, "next %d\n", static_cast<int>(next));
  record->submit_index = (next + 1) % n;
  return submitted;
}

}  // namespace

LegacyKernelReleaseFn LegacyStreamSetKernelReleaseSource(LegacyKernelReleaseFn source) {
  return g_kernel_release.exchange(source != nullptr ? source : KvReadKernelRelease);
}

LegacyTransferSlot* LegacyStreamSlots(ZTUSBDEVICE* record) {
  if (record == nullptr || record == kUsb30OpenFailed) return nullptr;
  return static_cast<LegacyTransferSlot*>(record->transfer_slots);
}

DWORD LegacyStreamPoolAlloc(ZTDEVICEHANDLE* handle, _CAMERA* camera, bool usb3) {
  ZTUSBDEVICE* record = Record(handle);
  if (record == nullptr || camera == nullptr) return kStreamInvalid;
  const uint32_t n = camera->stream_buffer_count;
  const size_t s = camera->stream_max_buffer_size > 0
                       ? static_cast<size_t>(camera->stream_max_buffer_size)
                       : 0;
  // A pool needs buffers, at most one event per slot, and room for the
  // transfers it keeps in flight.
  if (n == 0 || n > kZtUsbMaxSlots || s == 0 || record->transfer_slots != nullptr) {
    return kStreamInvalid;
  }
  if (!usb3 && n < kUsb20InFlight) return kStreamInvalid;
  if (usb3 && (camera->stream_in_flight_count == 0 || camera->stream_in_flight_count > n)) {
    return kStreamInvalid;
  }
  for (uint32_t i = 0; i < n; ++i) {
    record->slot_events[i] = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (record->slot_events[i] == nullptr) {
      CloseEvents(record, i);
      return kStreamEventFailed;
    }
  }
  const size_t reserve = !usb3 ? kUsb20PoolReserve
                         : record->usb2_link != 0 ? kUsb30PoolReserveUsb2Link
                                                  : kUsb30PoolReserve;
  const size_t data_bytes = s * n + reserve;
  void* slots_block = nullptr;
  uint8_t* buffers = nullptr;
  if (usb3) {
    char release[256] = {};
    if (g_kernel_release.load()(release, sizeof(release)) && KvKernelReleaseNewerThan4_9_139(release)) {
      buffers = GetUsbBackend()->dev_mem_alloc(record->usb_handle, data_bytes);
    }
    if (buffers != nullptr) {
      slots_block = std::calloc(1, SlotArrayBytes(n));
      if (slots_block == nullptr) {
        GetUsbBackend()->dev_mem_free(record->usb_handle, buffers, data_bytes);
        CloseEvents(record, n);
        return kStreamNoMemory;
      }
      record->zero_copy_memory = buffers;
      record->zero_copy_size = data_bytes;
    } else {
      KV_LOG(KV_DL_WARNING, "PoolAllocUSB30: zerocopy not available\n");
    }
  }
  if (slots_block == nullptr) {
    slots_block = std::calloc(1, SlotArrayBytes(n) + data_bytes);
    if (slots_block == nullptr) {
      CloseEvents(record, n);
      return kStreamNoMemory;
    }
    buffers = static_cast<uint8_t*>(slots_block) + SlotArrayBytes(n);
  }
  auto* slots = static_cast<LegacyTransferSlot*>(slots_block);
  for (uint32_t i = 0; i < n; ++i) {
    LegacyTransferSlot* slot = new (&slots[i]) LegacyTransferSlot{};
    slot->buffer = buffers + i * s;
    slot->event = record->slot_events[i];
    slot->endpoint = usb3 ? kUsb30StreamEndpoint : kUsb20StreamEndpoint;
  }
  record->transfer_slots = slots;
  record->pool_slot_count = n;
  record->pool_in_flight_count = usb3 ? camera->stream_in_flight_count : kUsb20InFlight;
  record->pool_buffer_size = static_cast<uint32_t>(s);
  record->stream_failures_in_row = 0;
  record->submit_index = 0;
  record->completion_index = 0;
  camera->stream_area_start = buffers;
  camera->stream_area_end = buffers + data_bytes;
  return 0;
}

DWORD LegacyStreamPoolFree(ZTDEVICEHANDLE* handle, bool usb3) {
  ZTUSBDEVICE* record = Record(handle);
  LegacyTransferSlot* slots = LegacyStreamSlots(record);
  if (slots == nullptr) return 0;
  _CAMERA* camera = handle->camera;
  const uint32_t n = SlotCount(record);
  const UsbBackend* backend = GetUsbBackend();
  // A transfer still in flight is cancelled and waited for; one whose
  // completion never ran keeps its transfer and the pool alive.
  bool pool_in_use = false;
  for (uint32_t i = 0; i < n; ++i) {
    LegacyTransferSlot& slot = slots[i];
    if (slot.in_flight.load(std::memory_order_acquire) != 0 && slot.transfer != nullptr) {
      backend->cancel_transfer(slot.transfer);
      WaitCancelledSlot(slot);
    }
    if (slot.in_flight.load(std::memory_order_acquire) != 0) {
      pool_in_use = true;
      continue;
    }
    if (slot.transfer != nullptr) backend->free_transfer(slot.transfer);
    slot.transfer = nullptr;
  }
  if (pool_in_use) {
    KV_LOG(KV_DL_FATAL, "PoolFree: transfers did not finish, pool kept\n");
  } else {
    CloseEvents(record, n);
    if (usb3 && record->zero_copy_memory != nullptr) {
      backend->dev_mem_free(record->usb_handle, static_cast<unsigned char*>(record->zero_copy_memory),
                            record->zero_copy_size);
    }
    for (uint32_t i = 0; i < n; ++i) slots[i].~LegacyTransferSlot();
    std::free(slots);
  }
  record->zero_copy_memory = nullptr;
  record->zero_copy_size = 0;
  record->transfer_slots = nullptr;
  record->pool_slot_count = 0;
  record->pool_in_flight_count = 0;
  record->pool_buffer_size = 0;
  record->stream_failures_in_row = 0;
  if (camera != nullptr) {
    camera->stream_area_start = nullptr;
    camera->stream_area_end = nullptr;
    camera->stream_current_buffer = nullptr;
  }
  return 0;
}

void LegacyStreamCancelEndpoint(ZTDEVICEHANDLE* handle, uint8_t endpoint) {
  ZTUSBDEVICE* record = Record(handle);
  LegacyTransferSlot* slots = LegacyStreamSlots(record);
  if (slots == nullptr) return;
  const uint32_t n = SlotCount(record);
  const UsbBackend* backend = GetUsbBackend();
  for (uint32_t i = 0; i < n; ++i) {
    LegacyTransferSlot& slot = slots[i];
    // A slot held back for its reader is not resubmitted after an abort.
    if (slot.endpoint == endpoint) slot.held_back = false;
    if (slot.in_flight.load(std::memory_order_acquire) == 0 || slot.transfer == nullptr ||
        slot.transfer->endpoint != endpoint) {
      continue;
    }
    backend->cancel_transfer(slot.transfer);
    WaitCancelledSlot(slot);
  }
}

DWORD LegacyStreamAcquireFirst(ZTDEVICEHANDLE* handle, _CAMERA* camera, bool usb3) {
  ZTUSBDEVICE* record = Record(handle);
  LegacyTransferSlot* slots = LegacyStreamSlots(record);
  if (slots == nullptr || camera == nullptr) return kStreamInvalid;
  const uint32_t n = SlotCount(record);
  const uint32_t completed = record->completion_index;
  if (completed >= n) return kStreamBadIndex;
  const uint32_t length = record->pool_buffer_size;
  // A take without a wait before it gives back the slot held since the last
  // take (with one slot that is the slot about to be handed out: it stays).
  bool submitted = n == 1 || GiveBackHeldSlot(handle, record, slots, n, length);
  KV_LOG(KV_DL_TRACE, "cur %d\n", static_cast<int>(completed));
  submitted = StepRing(handle, record, slots, n, length, usb3, true) && submitted;
  camera->stream_current_buffer = slots[completed].buffer;
  return submitted ? 0 : kStreamSubmitFailed;
}

int32_t LegacyStreamBufferBytes(int32_t packet_bytes, DWORD packets) {
  const int64_t bytes = int64_t{packet_bytes} * packets;
  return bytes > 0 && bytes <= INT32_MAX ? static_cast<int32_t>(bytes) : 0;
}

bool LegacyStreamPoolExists(ZTDEVICEHANDLE* handle) {
  return LegacyStreamSlots(Record(handle)) != nullptr;
}

DWORD LegacyStreamWait(ZTDEVICEHANDLE* handle, DWORD milliseconds) {
  ZTUSBDEVICE* record = Record(handle);
  LegacyTransferSlot* slots = LegacyStreamSlots(record);
  const uint32_t n = slots != nullptr ? SlotCount(record) : 0;
  if (slots == nullptr || record->completion_index >= n) return WAIT_TIMEOUT;
  const uint32_t length = record->pool_buffer_size;
  const bool usb3 = slots[0].endpoint == kUsb30StreamEndpoint;
  // A failed resubmission was logged; the slot's own wait then times out.
  (void)GiveBackHeldSlot(handle, record, slots, n, length);
  const DWORD start = GetTickCount();
  for (;;) {
    DWORD left = milliseconds;
    if (milliseconds != INFINITE) {
      const DWORD spent = GetTickCount() - start;
      left = spent >= milliseconds ? 0 : milliseconds - spent;
    }
    LegacyTransferSlot& slot = slots[record->completion_index];
    const DWORD waited = WaitForSingleObject(slot.event, left);
    if (waited != WAIT_OBJECT_0) return waited;
    const int32_t outcome = slot.outcome.load(std::memory_order_acquire);
    if (outcome == LIBUSB_TRANSFER_COMPLETED) {
      record->stream_failures_in_row = 0;
      return WAIT_OBJECT_0;
    }
    // The slot's transfer failed or was cancelled: its buffer holds no
    // image. A stalled endpoint is cleared once per run of failures, then
    // the ring moves on so that M transfers stay in flight.
    const bool failed = outcome != LIBUSB_TRANSFER_CANCELLED;
    if (outcome == LIBUSB_TRANSFER_STALL && record->stream_failures_in_row == 0) {
      // The halt is cleared even when the slot is still busy: its completion then comes as a
      // failure of its own.
      (void)WaitSlotIdle(&slot);
      GetUsbBackend()->clear_halt(record->usb_handle, slot.endpoint);
    }
    if (!StepRing(handle, record, slots, n, length, usb3, false)) return WAIT_FAILED;
    if (failed && ++record->stream_failures_in_row >= n) {
      KV_LOG(KV_DL_FATAL, "USB stream: %u transfers in a row failed\n",
             static_cast<unsigned>(record->stream_failures_in_row));
      record->stream_failures_in_row = 0;
      return WAIT_FAILED;
    }
  }
}

extern "C" {

int32_t BeginDataXfer20(ZTDEVICEHANDLE* handle, LegacyTransferSlot* slot, uint32_t length) {
  return BeginDataXfer(handle, slot, length, false);
}

int32_t BeginDataXfer30(ZTDEVICEHANDLE* handle, LegacyTransferSlot* slot, uint32_t length) {
  return BeginDataXfer(handle, slot, length, true);
}

void LIBUSB_CALL TransferDoneUSB(libusb_transfer* transfer) {
  auto* slot = static_cast<LegacyTransferSlot*>(transfer->user_data);
  if (transfer->status != LIBUSB_TRANSFER_COMPLETED &&
      transfer->status != LIBUSB_TRANSFER_CANCELLED) {
    KV_LOG(KV_DL_FATAL, "USB transfer type %d endpt %d length %d (out of %d) failed with status %d!\n",
           static_cast<int>(transfer->type), static_cast<int>(transfer->endpoint),
           transfer->actual_length, transfer->length, static_cast<int>(transfer->status));
  }
  // A failed transfer signals its slot too, marked by its status, so that
  // the waiting reader passes over it and the stream goes on.
  slot->outcome.store(static_cast<int32_t>(transfer->status), std::memory_order_release);
  // Signalling an event this slot owns cannot fail.
  (void)SetEvent(slot->event);
  // The last access of the slot: after this the submitter may reuse it and
  // the pool may free it.
  slot->in_flight.store(0, std::memory_order_release);
}

void AbortEndpointUSB20(ZTDEVICEHANDLE* handle, uint8_t endpoint) {
  ZTUSBDEVICE* record = Record(handle);
  if (record == nullptr || record->transfer_slots == nullptr) return;
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) return;
  LegacyStreamCancelEndpoint(handle, endpoint);
  ztReleaseCameraContext(handle, camera, 0);
}

DWORD CalculateResourcesUSB30(ZTDEVICEHANDLE* handle, _CAMERA* camera, DWORD packets) {
  ZTUSBDEVICE* record = Record(handle);
  if (camera == nullptr) return 0;
  const bool usb2_link = record != nullptr && record->usb2_link != 0;
  camera->stream_packets_per_buffer = packets;
  camera->stream_max_bytes = usb2_link ? kStreamPacketSmall : kStreamPacketLarge;
  camera->stream_max_buffer_size = LegacyStreamBufferBytes(camera->stream_max_bytes, packets);
  KV_LOG(KV_DL_FATAL, "CalculateResources : Context %08X ID %08X m_maxBytes=%d m_maxBufferSize=%d\n",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(camera)), camera->context_id,
         camera->stream_max_bytes, camera->stream_max_buffer_size);
  return 0;
}

DWORD PoolAllocUSB30(ZTDEVICEHANDLE* handle, _CAMERA* camera, DWORD, DWORD, DWORD) {
  return LegacyStreamPoolAlloc(handle, camera, true);
}

DWORD PoolFreeUSB30(ZTDEVICEHANDLE* handle, _CAMERA*) {
  return LegacyStreamPoolFree(handle, true);
}

DWORD IsochStartImageAcquisitionUSB30(ZTDEVICEHANDLE* handle, _CAMERA* camera, DWORD) {
  ZTUSBDEVICE* record = Record(handle);
  LegacyTransferSlot* slots = LegacyStreamSlots(record);
  if (slots == nullptr || camera == nullptr) return kStreamInvalid;
  const bool reset = FirmwareFrom27(record);
  AbortEndpointUSB30(handle, kUsb30StreamEndpoint);
  if (reset) ResetEndpointUSB30(handle, kUsb30StreamEndpoint);
  const uint32_t m = record->pool_in_flight_count;
  const uint32_t length = record->pool_buffer_size;
  for (uint32_t i = 0; i < m; ++i) {
    if (BeginDataXfer30(handle, &slots[i], length) != 1) {
      AbortEndpointUSB30(handle, kUsb30StreamEndpoint);
      if (reset) ResetEndpointUSB30(handle, kUsb30StreamEndpoint);
      return kStreamSubmitFailed;
    }
  }
  record->submit_index = m % SlotCount(record);
  record->completion_index = 0;
  return 0;
}

DWORD IsochStopImageAcquisitionUSB30(ZTDEVICEHANDLE* handle, _CAMERA*) {
  KV_LOG(KV_DL_TRACE, "IsochStopImageAcquisitionUSB30\r\n");
  ZTUSBDEVICE* record = Record(handle);
  AbortEndpointUSB30(handle, kUsb30StreamEndpoint);
  if (record != nullptr && FirmwareFrom27(record)) {
    ResetEndpointUSB30(handle, kUsb30StreamEndpoint);
  }
  Sleep(kStreamStopPauseMs);
  return 0;
}

DWORD IsochAcquireFirstImageUSB30(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  return LegacyStreamAcquireFirst(handle, camera, true);
}

DWORD WaitForImageUSB30(ZTDEVICEHANDLE* handle, _CAMERA*, DWORD milliseconds) {
  const DWORD result = LegacyStreamWait(handle, milliseconds);
  if (result != WAIT_TIMEOUT) return result;
  ZTUSBDEVICE* record = Record(handle);
  if (record == nullptr) return result;
  // A time-out: is the camera's stream stalled?
  if (VrReqUSB30(handle, kVrProbe, 0, 0, nullptr, 0, 1, 1) != 0) return result;
  uint16_t status = 0;
  if (ReadMemoryUSB30(handle, kUsb30StallRegister, &status, sizeof(status), kUsb30UnitFpga, 0) !=
      0) {
    return result;
  }
  if ((status & kUsb30StallBit) != 0) {
    KV_LOG(KV_DL_FATAL, "WaitForImageUSB30 reset-endpoint started\n");
    AbortEndpointUSB30(handle, kUsb30StreamEndpoint);
    ResetEndpointUSB30(handle, kUsb30StreamEndpoint);
    GetUsbBackend()->reset_device(record->usb_handle);
  }
  return result;
}

}  // extern "C"
