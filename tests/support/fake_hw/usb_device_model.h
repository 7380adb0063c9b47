// A USB device model installed behind the USB seam (UsbBackend) for the life
// of a UsbBus object. Header-only, so that every test executable that
// reaches USB through the seam can use it without a link change.
//
// The bus holds devices with descriptors, strings, bus number, address,
// ports, speed, configuration and claimed interfaces. Endpoint handlers
// answer bulk OUT and IN transfers (a handler, or data pushed with PushIn;
// without either an IN transfer waits its time-out in real time and answers
// LIBUSB_ERROR_TIMEOUT). Asynchronous transfers complete in submit order, and
// only inside handle_events, on the thread that calls it; a cancelled one
// completes with LIBUSB_TRANSFER_CANCELLED. GET_STATUS, clear-halt, speed and
// reset are modelled, and so is the standard GET_DESCRIPTOR of a
// configuration the device holds (configurations, by index); other control
// requests go to the device's control handler, and so does the selection of
// an alternate setting (as a standard SET_INTERFACE). A removed device completes its pending transfers with
// LIBUSB_TRANSFER_NO_DEVICE, leaves the device list and fails later calls
// with LIBUSB_ERROR_NO_DEVICE. A handle closed while transfers on it are
// still pending is counted (closed_with_transfers): its storage stays until
// the bus goes, those transfers complete with LIBUSB_TRANSFER_NO_DEVICE and
// later submissions on it are refused. Protocol personalities set the handlers.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "USB30/UsbBackend.h"

namespace fakehw {

class UsbBus;

// One IN packet a device sends: bytes of its own, or size bytes at offset in
// memory the device holds (a camera's frame memory), read from there by the
// transfer that takes the packet.
struct UsbInPacket {
  std::vector<uint8_t> bytes;
  std::shared_ptr<const std::vector<uint8_t>> memory;
  size_t offset = 0;
  size_t size = 0;

  UsbInPacket() = default;
  explicit UsbInPacket(std::vector<uint8_t> own) : bytes(std::move(own)), size(bytes.size()) {}
  UsbInPacket(std::shared_ptr<const std::vector<uint8_t>> from, size_t at, size_t count)
      : memory(std::move(from)), offset(at), size(count) {}
};

// A camera's frame memory: the buffers its frames are written into and read
// out from, piece by piece, by the packets that hold them. A buffer no queued
// or held packet holds any more is written again, so a stream of frames
// keeps using the same memory. Take and the packets' release both run under
// the bus lock.
class UsbFrameMemory {
 public:
  // A buffer of bytes bytes with what an earlier frame left in it.
  std::shared_ptr<std::vector<uint8_t>> Take(size_t bytes) {
    for (auto& buffer : buffers_) {
      if (buffer.use_count() == 1) {
        buffer->resize(bytes);
        return buffer;
      }
    }
    auto buffer = std::make_shared<std::vector<uint8_t>>(bytes);
    if (buffers_.size() < kKept) buffers_.push_back(buffer);
    return buffer;
  }

 private:
  static constexpr size_t kKept = 8;
  std::vector<std::shared_ptr<std::vector<uint8_t>>> buffers_;
};

class UsbDevice {
 public:
  // Bulk OUT: the bytes written; answers a libusb code and the count taken.
  using OutHandler = std::function<int(const uint8_t* data, int length, int* transferred)>;
  // Bulk IN: fills up to length bytes; answers a libusb code and the count.
  using InHandler = std::function<int(uint8_t* data, int length, int* transferred)>;
  // Control requests not modelled by the bus: answers the byte count or a
  // libusb error.
  using ControlHandler = std::function<int(uint8_t request_type, uint8_t request, uint16_t value,
                                           uint16_t index, uint8_t* data, uint16_t length)>;

  libusb_device_descriptor descriptor{};
  uint8_t bus = 1;
  uint8_t address = 1;
  std::vector<uint8_t> ports;
  int speed = LIBUSB_SPEED_SUPER;
  int configuration = 0;
  std::map<uint8_t, std::string> strings;  // string descriptors by index
  int descriptor_error = 0;                // answer of the descriptor read
  int claim_error = 0;                     // answer of every claim
  std::set<int> claimed;
  std::set<uint8_t> halted;                // endpoints that answer STALL
  // Halted endpoints that a clear-halt request leaves halted (the device
  // stalls them again at once); a device reset still clears them.
  std::set<uint8_t> sticky_halts;
  // Raw configuration descriptors by index, answered to GET_DESCRIPTOR.
  std::map<uint8_t, std::vector<uint8_t>> configurations;
  // The time-out of the last synchronous bulk transfer on each endpoint.
  std::map<uint8_t, unsigned int> bulk_timeouts;
  // Every synchronous bulk transfer's time-out on each endpoint, in order.
  std::map<uint8_t, std::vector<unsigned int>> bulk_timeout_log;
  // A synchronous IN transfer with nothing to read answers
  // LIBUSB_ERROR_TIMEOUT at once instead of after its time-out.
  bool instant_in_timeouts = false;
  // The endpoints asked for their status with GET_STATUS, in order.
  std::vector<uint16_t> status_queries;
  // Answer of every asynchronous submit while not 0 (a libusb code).
  int submit_error = 0;
  int resets = 0;
  int clear_halts = 0;
  int live_handles = 0;
  bool removed = false;

  void OnBulkOut(uint8_t endpoint, OutHandler handler) { out_[endpoint] = std::move(handler); }
  void OnBulkIn(uint8_t endpoint, InHandler handler) { in_[endpoint] = std::move(handler); }
  void OnControl(ControlHandler handler) { control_ = std::move(handler); }
  // Queues one IN packet on an endpoint (completes a waiting transfer).
  void PushIn(uint8_t endpoint, std::vector<uint8_t> bytes);
  void PushIn(uint8_t endpoint, UsbInPacket packet);
  // Queues one IN packet of size bytes at offset in memory the device holds
  // (a camera's frame memory): the transfer that reads it copies them from
  // there, nothing is copied before. The device leaves the memory alone
  // until the packet is read (queued_in).
  void PushIn(uint8_t endpoint, std::shared_ptr<const std::vector<uint8_t>> memory,
              size_t offset, size_t size);
  // Drops the IN packets queued on an endpoint and not yet read.
  void ClearIn(uint8_t endpoint);
  // Stalls an endpoint or clears its stall under the bus lock: the event
  // thread reads `halted` while it completes transfers, so a test with
  // transfers in flight changes it only this way. A sticky stall outlasts
  // clear-halt requests.
  void SetHalted(uint8_t endpoint, bool halted_now, bool sticky = false);
  size_t queued_in(uint8_t endpoint) const;
  // Bytes written to an OUT endpoint without a handler, in order.
  std::vector<std::vector<uint8_t>> written(uint8_t endpoint) const;

 private:
  friend class UsbBus;
  // One transfer's data step; LIBUSB_ERROR_TIMEOUT when no data is there yet.
  int ReadIn(uint8_t endpoint, uint8_t* data, int length, int* transferred, bool sync);
  int WriteOut(uint8_t endpoint, const uint8_t* data, int length, int* transferred);
  std::map<uint8_t, OutHandler> out_;
  std::map<uint8_t, InHandler> in_;
  ControlHandler control_;
  std::map<uint8_t, std::deque<UsbInPacket>> in_data_;
  std::map<uint8_t, std::vector<std::vector<uint8_t>>> out_data_;
  UsbBus* bus_ = nullptr;
};

class UsbBus {
 public:
  struct Counts {
    int inits = 0, exits = 0, lists = 0, opens = 0, closes = 0, live_handles = 0;
    int submits = 0, completions = 0, dev_mem_blocks = 0;
    int live_transfers = 0;  // allocated and not yet freed
    int closed_with_transfers = 0;  // handles closed with transfers pending
  };

  UsbBus() {
    Current() = this;
    previous_ = SetUsbBackend(&Table());
  }
  ~UsbBus() {
    SetUsbBackend(previous_);
    Current() = nullptr;
    for (auto& entry : dev_mem_) std::free(entry.first);
  }
  UsbBus(const UsbBus&) = delete;
  UsbBus& operator=(const UsbBus&) = delete;

  // The next `count` event-handling calls end early with
  // LIBUSB_ERROR_INTERRUPTED, as a signal delivered to the event thread
  // cuts its wait short.
  void InterruptEvents(int count) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    interrupts_ += count;
    cv_.notify_all();
  }
  // The next `count` event-handling calls fail with `error` (a libusb error
  // other than an interruption), as libusb answers when its event handling
  // breaks down.
  void FailEvents(int count, int error = LIBUSB_ERROR_OTHER) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    event_failures_ += count;
    event_failure_code_ = error;
    cv_.notify_all();
  }

  UsbDevice* Add(uint8_t bus, uint8_t address, uint16_t vendor, uint16_t product,
                 std::vector<uint8_t> ports = {}) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    devices_.push_back(std::make_unique<UsbDevice>());
    UsbDevice* d = devices_.back().get();
    d->bus_ = this;
    d->bus = bus;
    d->address = address;
    d->ports = std::move(ports);
    d->descriptor.bLength = 18;
    d->descriptor.bDescriptorType = LIBUSB_DT_DEVICE;
    d->descriptor.bcdUSB = 0x0300;
    d->descriptor.idVendor = vendor;
    d->descriptor.idProduct = product;
    d->descriptor.bNumConfigurations = 1;
    return d;
  }
  // Unplugs a device: pending transfers complete with NO_DEVICE at the next
  // handle_events, later calls fail.
  void Remove(UsbDevice* device) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    device->removed = true;
    cv_.notify_all();
  }
  std::vector<std::unique_ptr<UsbDevice>>& devices() { return devices_; }
  Counts counts() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return counts_;
  }
  // Threads that ran handle_events (the only ones that run completions).
  std::set<std::thread::id> event_threads() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return event_threads_;
  }
  size_t pending_transfers() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return pending_.size();
  }
  // Submitted and not yet completed transfers of one device's endpoint.
  size_t pending_on(const UsbDevice* device, uint8_t endpoint) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    size_t count = 0;
    for (const Pending& p : pending_) {
      if (!p.cancelled && Dev(p.transfer->dev_handle) == device && p.transfer->endpoint == endpoint) {
        ++count;
      }
    }
    return count;
  }
  // The length of the oldest submitted and not yet completed transfer of
  // one device's endpoint (0 when none waits).
  int pending_length_on(const UsbDevice* device, uint8_t endpoint) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const Pending& p : pending_) {
      if (!p.cancelled && Dev(p.transfer->dev_handle) == device && p.transfer->endpoint == endpoint) {
        return p.transfer->length;
      }
    }
    return 0;
  }
  std::recursive_mutex& lock() const { return lock_; }

  static UsbBus*& Current() {
    static UsbBus* current = nullptr;
    return current;
  }
  static UsbDevice* Dev(libusb_device* device) { return reinterpret_cast<UsbDevice*>(device); }
  static UsbDevice* Dev(libusb_device_handle* handle) {
    return reinterpret_cast<Handle*>(handle)->device;
  }

 private:
  friend class UsbDevice;
  struct Handle {
    UsbDevice* device;
    bool closed = false;
  };
  struct Pending {
    libusb_transfer* transfer;
    bool cancelled;
  };

  static const UsbBackend& Table() {
    static const UsbBackend table = {
        Init, Exit, GetList, FreeList, Descriptor, BusNumber, Address, Ports, Open, Close,
        SetConfiguration, GetConfiguration, Claim, Release, HandleEvents, Bulk, Control,
        StringAscii, Speed, Reset, ClearHalt, AllocTransfer, Submit, Cancel, FreeTransfer,
        DevMemAlloc, DevMemFree, GetDevice, SetAltSetting};
    return table;
  }
  static UsbBus& B() { return *Current(); }

  static int Init(libusb_context** context) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    ++B().counts_.inits;
    *context = reinterpret_cast<libusb_context*>(&B());
    return 0;
  }
  static void Exit(libusb_context*) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    ++B().counts_.exits;
  }
  static ssize_t GetList(libusb_context*, libusb_device*** list) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    ++B().counts_.lists;
    std::vector<libusb_device*> present;
    for (auto& d : B().devices_) {
      if (!d->removed) present.push_back(reinterpret_cast<libusb_device*>(d.get()));
    }
    auto* array = new libusb_device*[present.size() + 1];
    std::copy(present.begin(), present.end(), array);
    array[present.size()] = nullptr;
    *list = array;
    return static_cast<ssize_t>(present.size());
  }
  static void FreeList(libusb_device** list, int) { delete[] list; }
  static int Descriptor(libusb_device* device, libusb_device_descriptor* out) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    if (Dev(device)->descriptor_error != 0) return Dev(device)->descriptor_error;
    *out = Dev(device)->descriptor;
    return 0;
  }
  static uint8_t BusNumber(libusb_device* device) { return Dev(device)->bus; }
  static uint8_t Address(libusb_device* device) { return Dev(device)->address; }
  static int Ports(libusb_device* device, uint8_t* ports, int length) {
    const auto& list = Dev(device)->ports;
    if (static_cast<int>(list.size()) > length) return LIBUSB_ERROR_OVERFLOW;
    std::copy(list.begin(), list.end(), ports);
    return static_cast<int>(list.size());
  }
  static int Open(libusb_device* device, libusb_device_handle** handle) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    if (Dev(device)->removed) return LIBUSB_ERROR_NO_DEVICE;
    ++B().counts_.opens;
    ++B().counts_.live_handles;
    ++Dev(device)->live_handles;
    B().handles_.push_back(std::make_unique<Handle>(Handle{Dev(device)}));
    *handle = reinterpret_cast<libusb_device_handle*>(B().handles_.back().get());
    return 0;
  }
  // The handle's storage stays until the bus goes: a transfer still pending
  // on it (a fault of the caller, counted) completes with NO_DEVICE.
  static void Close(libusb_device_handle* handle) {
    UsbBus& bus = B();
    std::lock_guard<std::recursive_mutex> guard(bus.lock_);
    Handle* h = reinterpret_cast<Handle*>(handle);
    if (h->closed) return;
    h->closed = true;
    ++bus.counts_.closes;
    --bus.counts_.live_handles;
    --h->device->live_handles;
    h->device->claimed.clear();
    for (const Pending& p : bus.pending_) {
      if (p.transfer->dev_handle == handle) {
        ++bus.counts_.closed_with_transfers;
        break;
      }
    }
    bus.cv_.notify_all();
  }
  static bool Closed(libusb_device_handle* handle) {
    return reinterpret_cast<Handle*>(handle)->closed;
  }
  static int SetConfiguration(libusb_device_handle* handle, int configuration) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    if (Dev(handle)->removed) return LIBUSB_ERROR_NO_DEVICE;
    Dev(handle)->configuration = configuration;
    return 0;
  }
  static int GetConfiguration(libusb_device_handle* handle, int* configuration) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    if (Dev(handle)->removed) return LIBUSB_ERROR_NO_DEVICE;
    *configuration = Dev(handle)->configuration;
    return 0;
  }
  static int Claim(libusb_device_handle* handle, int interface_number) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    UsbDevice* d = Dev(handle);
    if (d->removed) return LIBUSB_ERROR_NO_DEVICE;
    if (d->claim_error != 0) return d->claim_error;
    d->claimed.insert(interface_number);
    return 0;
  }
  static int Release(libusb_device_handle* handle, int interface_number) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    UsbDevice* d = Dev(handle);
    if (d->removed) return LIBUSB_ERROR_NO_DEVICE;
    return d->claimed.erase(interface_number) == 1 ? 0 : LIBUSB_ERROR_NOT_FOUND;
  }

  // Completes what can complete, in submit order; waits up to 10 ms of real
  // time for work when there is none.
  static int HandleEvents(libusb_context*) {
    UsbBus& bus = B();
    std::vector<std::pair<libusb_transfer*, libusb_transfer_status>> done;
    {
      std::unique_lock<std::recursive_mutex> hold(bus.lock_);
      bus.event_threads_.insert(std::this_thread::get_id());
      if (bus.interrupts_ > 0) {
        --bus.interrupts_;
        return LIBUSB_ERROR_INTERRUPTED;
      }
      if (bus.event_failures_ > 0) {
        --bus.event_failures_;
        return bus.event_failure_code_;
      }
      if (!bus.CanComplete()) bus.cv_.wait_for(hold, std::chrono::milliseconds(10));
      bus.Collect(&done);
    }
    // Callbacks run outside the bus lock (they may submit again).
    for (auto& entry : done) {
      entry.first->status = entry.second;
      {
        std::lock_guard<std::recursive_mutex> guard(bus.lock_);
        ++bus.counts_.completions;
      }
      if (entry.first->callback != nullptr) entry.first->callback(entry.first);
    }
    return 0;
  }
  bool CanComplete() {
    for (const Pending& p : pending_) {
      UsbDevice* d = Dev(p.transfer->dev_handle);
      if (p.cancelled || d->removed || Closed(p.transfer->dev_handle)) return true;
      if (p.transfer->endpoint & LIBUSB_ENDPOINT_IN) {
        if (d->in_.count(p.transfer->endpoint) || !d->in_data_[p.transfer->endpoint].empty()) {
          return true;
        }
      } else {
        return true;
      }
    }
    return false;
  }
  void Collect(std::vector<std::pair<libusb_transfer*, libusb_transfer_status>>* done) {
    std::set<uint8_t> blocked;  // an IN endpoint whose head waits keeps order
    for (auto it = pending_.begin(); it != pending_.end();) {
      libusb_transfer* t = it->transfer;
      UsbDevice* d = Dev(t->dev_handle);
      libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
      bool complete = false;
      if (it->cancelled) {
        status = LIBUSB_TRANSFER_CANCELLED;
        t->actual_length = 0;
        complete = true;
      } else if (d->removed || Closed(t->dev_handle)) {
        status = LIBUSB_TRANSFER_NO_DEVICE;
        t->actual_length = 0;
        complete = true;
      } else if (blocked.count(t->endpoint) == 0) {
        int transferred = 0;
        int r = (t->endpoint & LIBUSB_ENDPOINT_IN)
                    ? d->ReadIn(t->endpoint, t->buffer, t->length, &transferred, false)
                    : d->WriteOut(t->endpoint, t->buffer, t->length, &transferred);
        if (r == LIBUSB_ERROR_TIMEOUT) {
          blocked.insert(t->endpoint);
        } else {
          complete = true;
          t->actual_length = transferred;
          status = r == 0 ? LIBUSB_TRANSFER_COMPLETED
                          : (r == LIBUSB_ERROR_PIPE ? LIBUSB_TRANSFER_STALL : LIBUSB_TRANSFER_ERROR);
        }
      }
      if (complete) {
        done->push_back({t, status});
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }

  static int Bulk(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                  int length, int* transferred, unsigned int timeout_ms) {
    UsbBus& bus = B();
    std::unique_lock<std::recursive_mutex> hold(bus.lock_);
    UsbDevice* d = Dev(handle);
    d->bulk_timeouts[endpoint] = timeout_ms;
    d->bulk_timeout_log[endpoint].push_back(timeout_ms);
    int count = 0;
    int r = LIBUSB_ERROR_NO_DEVICE;
    if ((endpoint & 0x0F) == 0) {
      // The control endpoint takes no bulk transfer: the host refuses it.
      r = d->removed ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_IO;
    } else if (endpoint & LIBUSB_ENDPOINT_IN) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      for (;;) {
        if (d->removed) break;
        r = d->ReadIn(endpoint, data, length, &count, true);
        if (r != LIBUSB_ERROR_TIMEOUT || d->instant_in_timeouts) break;
        if (timeout_ms != 0 && bus.cv_.wait_until(hold, deadline) == std::cv_status::timeout) {
          if (!d->removed) r = d->ReadIn(endpoint, data, length, &count, true);
          break;
        }
        if (timeout_ms == 0) bus.cv_.wait(hold);
      }
      if (d->removed) r = LIBUSB_ERROR_NO_DEVICE;
    } else if (!d->removed) {
      r = d->WriteOut(endpoint, data, length, &count);
    }
    if (transferred != nullptr) *transferred = count;
    return r;
  }

  static int Control(libusb_device_handle* handle, uint8_t type, uint8_t request, uint16_t value,
                     uint16_t index, unsigned char* data, uint16_t length, unsigned int) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    UsbDevice* d = Dev(handle);
    if (d->removed) return LIBUSB_ERROR_NO_DEVICE;
    if (request == LIBUSB_REQUEST_GET_STATUS && (type & LIBUSB_ENDPOINT_IN) &&
        (type & 0x60) == LIBUSB_REQUEST_TYPE_STANDARD) {
      if (length < 2) return LIBUSB_ERROR_OVERFLOW;
      uint16_t status = 0;
      if ((type & 0x1F) == LIBUSB_RECIPIENT_ENDPOINT) {
        d->status_queries.push_back(index);
        status = d->halted.count(static_cast<uint8_t>(index)) ? 1 : 0;
      }
      data[0] = static_cast<uint8_t>(status);
      data[1] = static_cast<uint8_t>(status >> 8);
      return 2;
    }
    if (request == LIBUSB_REQUEST_GET_DESCRIPTOR && type == LIBUSB_ENDPOINT_IN &&
        (value >> 8) == LIBUSB_DT_CONFIG) {
      auto it = d->configurations.find(static_cast<uint8_t>(value & 0xFF));
      if (it != d->configurations.end()) {
        const int n = std::min<int>(length, static_cast<int>(it->second.size()));
        if (n > 0) std::memcpy(data, it->second.data(), static_cast<size_t>(n));
        return n;
      }
    }
    if (d->control_) return d->control_(type, request, value, index, data, length);
    return LIBUSB_ERROR_PIPE;
  }
  static int StringAscii(libusb_device_handle* handle, uint8_t index, unsigned char* data,
                         int length) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    UsbDevice* d = Dev(handle);
    if (d->removed) return LIBUSB_ERROR_NO_DEVICE;
    auto it = d->strings.find(index);
    if (index == 0 || it == d->strings.end()) return LIBUSB_ERROR_PIPE;
    if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    const int n = std::min<int>(static_cast<int>(it->second.size()), length - 1);
    std::memcpy(data, it->second.data(), static_cast<size_t>(n));
    data[n] = 0;
    return n;
  }
  static int Speed(libusb_device* device) { return Dev(device)->speed; }
  static libusb_device* GetDevice(libusb_device_handle* handle) {
    return reinterpret_cast<libusb_device*>(Dev(handle));
  }
  // Selecting an alternate setting reaches the device's control handler as
  // the standard SET_INTERFACE request (bmRequestType 0x01, request 11).
  static int SetAltSetting(libusb_device_handle* handle, int interface_number,
                           int alternate_setting) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    UsbDevice* d = Dev(handle);
    if (d->removed) return LIBUSB_ERROR_NO_DEVICE;
    if (d->claimed.count(interface_number) == 0) return LIBUSB_ERROR_NOT_FOUND;
    if (!d->control_) return LIBUSB_ERROR_PIPE;
    const int r = d->control_(LIBUSB_RECIPIENT_INTERFACE, LIBUSB_REQUEST_SET_INTERFACE,
                              static_cast<uint16_t>(alternate_setting),
                              static_cast<uint16_t>(interface_number), nullptr, 0);
    return r < 0 ? r : 0;
  }
  static int Reset(libusb_device_handle* handle) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    UsbDevice* d = Dev(handle);
    if (d->removed) return LIBUSB_ERROR_NO_DEVICE;
    ++d->resets;
    d->halted.clear();
    d->sticky_halts.clear();
    return 0;
  }
  static int ClearHalt(libusb_device_handle* handle, unsigned char endpoint) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    UsbDevice* d = Dev(handle);
    if (d->removed) return LIBUSB_ERROR_NO_DEVICE;
    ++d->clear_halts;
    if (d->sticky_halts.count(endpoint) == 0) d->halted.erase(endpoint);
    return 0;
  }
  static libusb_transfer* AllocTransfer(int iso_packets) {
    const size_t size = sizeof(libusb_transfer) +
                        sizeof(libusb_iso_packet_descriptor) * static_cast<size_t>(std::max(0, iso_packets));
    auto* transfer = static_cast<libusb_transfer*>(std::calloc(1, size));
    if (transfer != nullptr && Current() != nullptr) {
      std::lock_guard<std::recursive_mutex> guard(B().lock_);
      ++B().counts_.live_transfers;
    }
    return transfer;
  }
  static int Submit(libusb_transfer* transfer) {
    UsbBus& bus = B();
    std::lock_guard<std::recursive_mutex> guard(bus.lock_);
    if (transfer == nullptr || transfer->dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    if (Dev(transfer->dev_handle)->removed || Closed(transfer->dev_handle)) {
      return LIBUSB_ERROR_NO_DEVICE;
    }
    if (Dev(transfer->dev_handle)->submit_error != 0) return Dev(transfer->dev_handle)->submit_error;
    for (const Pending& p : bus.pending_) {
      if (p.transfer == transfer) return LIBUSB_ERROR_BUSY;
    }
    ++bus.counts_.submits;
    bus.pending_.push_back({transfer, false});
    bus.cv_.notify_all();
    return 0;
  }
  static int Cancel(libusb_transfer* transfer) {
    UsbBus& bus = B();
    std::lock_guard<std::recursive_mutex> guard(bus.lock_);
    for (Pending& p : bus.pending_) {
      if (p.transfer == transfer && !p.cancelled) {
        p.cancelled = true;
        bus.cv_.notify_all();
        return 0;
      }
    }
    return LIBUSB_ERROR_NOT_FOUND;
  }
  static void FreeTransfer(libusb_transfer* transfer) {
    if (transfer == nullptr) return;
    if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) std::free(transfer->buffer);
    std::free(transfer);
    if (Current() != nullptr) {
      std::lock_guard<std::recursive_mutex> guard(B().lock_);
      --B().counts_.live_transfers;
    }
  }
  static unsigned char* DevMemAlloc(libusb_device_handle* handle, size_t length) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    if (Dev(handle)->removed || length == 0) return nullptr;
    auto* block = static_cast<unsigned char*>(std::calloc(1, length));
    B().dev_mem_[block] = length;
    ++B().counts_.dev_mem_blocks;
    return block;
  }
  static int DevMemFree(libusb_device_handle*, unsigned char* buffer, size_t length) {
    std::lock_guard<std::recursive_mutex> guard(B().lock_);
    auto it = B().dev_mem_.find(buffer);
    if (it == B().dev_mem_.end() || it->second != length) return LIBUSB_ERROR_INVALID_PARAM;
    B().dev_mem_.erase(it);
    --B().counts_.dev_mem_blocks;
    std::free(buffer);
    return 0;
  }

  mutable std::recursive_mutex lock_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<UsbDevice>> devices_;
  std::vector<std::unique_ptr<Handle>> handles_;  // open and closed
  std::deque<Pending> pending_;
  std::set<std::thread::id> event_threads_;
  std::map<unsigned char*, size_t> dev_mem_;
  Counts counts_;
  const UsbBackend* previous_ = nullptr;

 public:
  // Used by UsbDevice (under the bus lock).
  int interrupts_ = 0;
  int event_failures_ = 0;
  int event_failure_code_ = LIBUSB_ERROR_OTHER;
  void Wake() { cv_.notify_all(); }
};

// ---- UsbDevice inline members (need UsbBus) ----

inline void UsbDevice::PushIn(uint8_t endpoint, UsbInPacket packet) {
  std::lock_guard<std::recursive_mutex> guard(bus_->lock());
  in_data_[endpoint].push_back(std::move(packet));
  bus_->Wake();
}

inline void UsbDevice::PushIn(uint8_t endpoint, std::vector<uint8_t> bytes) {
  PushIn(endpoint, UsbInPacket(std::move(bytes)));
}

inline void UsbDevice::PushIn(uint8_t endpoint, std::shared_ptr<const std::vector<uint8_t>> memory,
                              size_t offset, size_t size) {
  PushIn(endpoint, UsbInPacket(std::move(memory), offset, size));
}

inline void UsbDevice::ClearIn(uint8_t endpoint) {
  std::lock_guard<std::recursive_mutex> guard(bus_->lock());
  in_data_[endpoint].clear();
}

inline void UsbDevice::SetHalted(uint8_t endpoint, bool halted_now, bool sticky) {
  std::lock_guard<std::recursive_mutex> guard(bus_->lock());
  if (halted_now) {
    halted.insert(endpoint);
    if (sticky) sticky_halts.insert(endpoint);
  } else {
    halted.erase(endpoint);
    sticky_halts.erase(endpoint);
  }
  bus_->Wake();
}

inline size_t UsbDevice::queued_in(uint8_t endpoint) const {
  std::lock_guard<std::recursive_mutex> guard(bus_->lock());
  auto it = in_data_.find(endpoint);
  return it == in_data_.end() ? 0 : it->second.size();
}

inline std::vector<std::vector<uint8_t>> UsbDevice::written(uint8_t endpoint) const {
  std::lock_guard<std::recursive_mutex> guard(bus_->lock());
  auto it = out_data_.find(endpoint);
  return it == out_data_.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
}

inline int UsbDevice::ReadIn(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                             bool /*sync*/) {
  *transferred = 0;
  if (halted.count(endpoint)) return LIBUSB_ERROR_PIPE;
  auto handler = in_.find(endpoint);
  if (handler != in_.end()) return handler->second(data, length, transferred);
  auto& queue = in_data_[endpoint];
  if (queue.empty()) return LIBUSB_ERROR_TIMEOUT;
  UsbInPacket packet = std::move(queue.front());
  queue.pop_front();
  const uint8_t* bytes =
      packet.memory != nullptr ? packet.memory->data() + packet.offset : packet.bytes.data();
  const int n = std::min<int>(length, static_cast<int>(packet.size));
  if (n > 0) std::memcpy(data, bytes, static_cast<size_t>(n));
  *transferred = n;
  return static_cast<int>(packet.size) > length ? LIBUSB_ERROR_OVERFLOW : 0;
}

inline int UsbDevice::WriteOut(uint8_t endpoint, const uint8_t* data, int length,
                               int* transferred) {
  *transferred = 0;
  if (halted.count(endpoint)) return LIBUSB_ERROR_PIPE;
  auto handler = out_.find(endpoint);
  if (handler != out_.end()) return handler->second(data, length, transferred);
  out_data_[endpoint].emplace_back(data, data + length);
  *transferred = length;
  return 0;
}

}  // namespace fakehw
