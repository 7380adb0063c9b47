// A fake GenTL port behind the access object: feature registers by address
// (value, minimum, maximum, increment at + 0, 4, 8, 0xC), failures injected
// per address, every read and write recorded; per-address answers to
// 4-byte writes (settable checks); data-stream information by command.
// Installed for the lifetime of the object.
//
// It is also a producer: buffers announced (with the caller's memory) or
// allocated and announced, queued, revoked and flushed, each call recorded
// and each operation's failure injectable; buffer information per buffer
// and command; the new-buffer event, whose waits end with the deliveries
// the test hands in, an injected result or a time-out. Every call takes the
// fake's lock, so an image worker thread may use it while the test waits
// for it (WaitFor).
//
// Registers can also be answered by handlers of the test (OnRead, OnWrite),
// and the producer can stream: every buffer queued is delivered back with
// a timestamp of the test's choosing (StreamQueuedBuffers). FakeCameraFiles
// below models a camera's flash files on these handlers.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_GenTL.h"

class FakeFeaturePort {
 public:
  FakeFeaturePort() {
    current_ = this;
    kvFAPI_GenTLClient client{};
    client.ReadPort = &FakeFeaturePort::Read;
    client.WritePort = &FakeFeaturePort::Write;
    client.DSGetInfo = &FakeFeaturePort::StreamInfo;
    client.DSStartAcquisition = &FakeFeaturePort::StreamStart;
    client.DSStopAcquisition = &FakeFeaturePort::StreamStop;
    client.AnnounceBuffer = &FakeFeaturePort::Announce;
    client.AllocAndAnnounceBuffer = &FakeFeaturePort::AllocAndAnnounce;
    client.FlushQueue = &FakeFeaturePort::Flush;
    client.QueueBuffer = &FakeFeaturePort::Queue;
    client.RevokeBuffer = &FakeFeaturePort::Revoke;
    client.GetBufferInfo = &FakeFeaturePort::BufferInfo;
    client.RegisterEvent = &FakeFeaturePort::Register;
    client.UnregisterEvent = &FakeFeaturePort::Unregister;
    client.EventGetData = &FakeFeaturePort::EventData;
    client_ = client;
    previous_ = kvFAPI_SetGenTLClient(&client_);
  }
  ~FakeFeaturePort() {
    kvFAPI_SetGenTLClient(previous_);
    current_ = nullptr;
  }
  FakeFeaturePort(const FakeFeaturePort&) = delete;
  FakeFeaturePort& operator=(const FakeFeaturePort&) = delete;

  template <typename T>
  void Set(uint32_t address, T value) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    registers_[address] = bytes;
  }
  void Fail(uint32_t address, GC_ERROR code) {
    std::lock_guard<std::mutex> hold(lock_);
    failures_[address] = code;
  }
  void ClearFailures() {
    std::lock_guard<std::mutex> hold(lock_);
    failures_.clear();
  }
  // 4-byte writes to address are answered by answer(value) (recorded, the
  // register keeps nothing), as a camera answers its settable checks.
  void AnswerWrites(uint32_t address, std::function<GC_ERROR(uint32_t)> answer) {
    std::lock_guard<std::mutex> hold(lock_);
    write_answers_[address] = std::move(answer);
  }

  // Reads of address are answered by answer(buffer, size) (after an
  // injected failure), as a camera answers a register that depends on
  // others; answer may change *size (a file content read). It runs under
  // the fake's lock and must not call the port.
  void OnRead(uint32_t address, std::function<GC_ERROR(void*, size_t*)> answer) {
    std::lock_guard<std::mutex> hold(lock_);
    read_handlers_[address] = std::move(answer);
  }
  // Writes of any size to address are answered by answer(bytes, size)
  // (after an injected failure); a write it accepts is stored as well.
  // answer runs under the fake's lock and must not call the port.
  void OnWrite(uint32_t address, std::function<GC_ERROR(const uint8_t*, size_t)> answer) {
    std::lock_guard<std::mutex> hold(lock_);
    write_handlers_[address] = std::move(answer);
  }

  // A write to address that the port takes also stores value at other, as
  // a camera whose feature changes another one (a binning factor that
  // changes the pixel format).
  template <typename T>
  void AlsoSetOnWrite(uint32_t address, uint32_t other, T value) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    also_set_[address] = {other, bytes};
  }

  // Data-stream information: the value of a command (answered in the size
  // the caller gives) or its failure; every request recorded.
  struct StreamRequest {
    uint32_t command;
    int32_t type;  // the type the caller passed in
    size_t size;   // the size the caller passed in
  };
  void SetStreamInfo(uint32_t command, uint64_t value) {
    std::lock_guard<std::mutex> hold(lock_);
    stream_values_[command] = value;
  }
  void FailStreamInfo(uint32_t command, GC_ERROR code) {
    std::lock_guard<std::mutex> hold(lock_);
    stream_failures_[command] = code;
  }
  const std::vector<StreamRequest>& stream_requests() const { return stream_requests_; }

  // The bytes a register without a set value answers: a pattern of its
  // address, so that every register reads differently.
  static uint8_t PatternByte(uint64_t address, size_t index) {
    return static_cast<uint8_t>((address >> (8 * (index % 3))) + 17 * index + 1);
  }

  // ---- producer ----

  // One announced buffer: the memory (the caller's, or the fake's own for
  // an allocated one), its size and the user pointer.
  struct Buffer {
    void* memory;
    size_t size;
    void* user;
  };
  // Operations whose failure can be injected: "DSStartAcquisition",
  // "DSStopAcquisition", "AnnounceBuffer", "AllocAndAnnounceBuffer",
  // "FlushQueue", "QueueBuffer", "RevokeBuffer", "RegisterEvent",
  // "UnregisterEvent".
  void FailOperation(const std::string& operation, GC_ERROR code) {
    std::lock_guard<std::mutex> hold(lock_);
    operation_failures_[operation] = code;
  }
  void ClearOperationFailure(const std::string& operation) {
    std::lock_guard<std::mutex> hold(lock_);
    operation_failures_.erase(operation);
  }
  // Revoking this buffer fails with code.
  void FailRevokeOf(BUFFER_HANDLE buffer, GC_ERROR code) {
    std::lock_guard<std::mutex> hold(lock_);
    revoke_failures_[buffer] = code;
  }
  void ClearRevokeFailures() {
    std::lock_guard<std::mutex> hold(lock_);
    revoke_failures_.clear();
  }
  // Every injected failure of the producer and the registers goes.
  void ClearAllFailures() {
    std::lock_guard<std::mutex> hold(lock_);
    operation_failures_.clear();
    revoke_failures_.clear();
    info_failures_.clear();
    failures_.clear();
    register_without_handle_ = false;
  }
  // RegisterEvent succeeds without handing out an event handle.
  void RegisterWithoutHandle() {
    std::lock_guard<std::mutex> hold(lock_);
    register_without_handle_ = true;
  }

  // Buffer information: the value of a command for one buffer, or for
  // every buffer without a value of its own (answered in the size the
  // caller gives: 1, 4 or 8 bytes); a float value is kept as a double's
  // bits. A command without a value answers -1003; a failing one its code.
  // BUFFER_INFO_BASE (0) answers the buffer's memory.
  void SetBufferInfo(uint32_t command, uint64_t value) {
    std::lock_guard<std::mutex> hold(lock_);
    info_defaults_[command] = value;
  }
  void SetBufferInfoFloat(uint32_t command, double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    SetBufferInfo(command, bits);
  }
  void SetBufferInfoOf(BUFFER_HANDLE buffer, uint32_t command, uint64_t value) {
    std::lock_guard<std::mutex> hold(lock_);
    info_values_[buffer][command] = value;
  }
  void FailBufferInfo(uint32_t command, GC_ERROR code) {
    std::lock_guard<std::mutex> hold(lock_);
    info_failures_[command] = code;
  }
  void ClearBufferInfoFailures() {
    std::lock_guard<std::mutex> hold(lock_);
    info_failures_.clear();
  }

  // The new-buffer event: a delivery ends the oldest wait (or the next
  // one) with success and the 16 bytes {buffer, user}; an injected result
  // ends the next wait with that code; without either a wait ends after
  // its time-out with -1011. With a hold, every wait lasts at least that
  // long whatever comes.
  void Deliver(BUFFER_HANDLE buffer, void* user) {
    std::lock_guard<std::mutex> hold(lock_);
    event_queue_.push_back({buffer, user, GC_ERR_SUCCESS});
    changed_.notify_all();
  }
  void InjectEventResult(GC_ERROR code) {
    std::lock_guard<std::mutex> hold(lock_);
    event_queue_.push_back({nullptr, nullptr, code});
    changed_.notify_all();
  }
  // A streaming camera: from the next data-stream start on, every buffer
  // queued (those queued before the start first, in queue order) is
  // delivered back at once, stamped with information command =
  // stamp(frame number from 0), until frames deliveries were made (0: no
  // end). A stop or a flush discards what was not yet delivered.
  void StreamQueuedBuffers(uint32_t command, std::function<uint64_t(uint64_t)> stamp,
                           uint64_t frames) {
    std::lock_guard<std::mutex> hold(lock_);
    stream_command_ = command;
    stream_stamp_ = std::move(stamp);
    stream_frames_ = frames;
    stream_delivered_ = 0;
  }
  uint64_t streamed_frames() const {
    std::lock_guard<std::mutex> hold(lock_);
    return stream_delivered_;
  }

  // Answers the number of waits begun before the hold applies.
  uint32_t HoldEventWaits(std::chrono::milliseconds hold_time) {
    std::lock_guard<std::mutex> hold(lock_);
    event_hold_ = hold_time;
    return event_waits_;
  }
  // Waits (up to a generous limit) until the condition, checked under the
  // fake's lock after every call, holds; false when it never did.
  bool WaitFor(const std::function<bool(const FakeFeaturePort&)>& condition) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return condition(*this); });
  }
  // True while a thread waits for an event with no delivery left for it:
  // an image worker is then done with everything handed in before.
  bool EventIdle() const { return event_waiters_ > 0 && event_queue_.empty(); }

  // Records, valid under the fake's lock (inside WaitFor) or while no
  // other thread uses the fake.
  const std::vector<BUFFER_HANDLE>& announced() const { return announced_; }
  const Buffer& buffer(BUFFER_HANDLE handle) const { return buffers_.at(handle); }
  const std::vector<BUFFER_HANDLE>& queued() const { return queued_; }
  const std::vector<BUFFER_HANDLE>& revoked() const { return revoked_; }
  const std::vector<uint32_t>& flushes() const { return flushes_; }
  const std::vector<uint32_t>& info_requests() const { return info_requests_; }
  uint32_t stream_starts() const { return stream_starts_; }
  uint32_t stream_stops() const { return stream_stops_; }
  uint32_t registrations() const { return registrations_; }
  uint32_t unregistrations() const { return unregistrations_; }
  uint32_t event_waits() const { return event_waits_; }
  // Buffer operations (revoke, flush, unregister) that came while a
  // thread was inside an event wait.
  uint32_t operations_during_event_wait() const { return operations_during_wait_; }
  // Locked copies for a test thread while a worker runs.
  std::vector<BUFFER_HANDLE> queued_copy() const {
    std::lock_guard<std::mutex> hold(lock_);
    return queued_;
  }
  std::vector<uint32_t> info_requests_copy() const {
    std::lock_guard<std::mutex> hold(lock_);
    return info_requests_;
  }
  void ClearInfoRequests() {
    std::lock_guard<std::mutex> hold(lock_);
    info_requests_.clear();
  }

  const std::vector<std::pair<uint64_t, size_t>>& reads() const { return reads_; }
  void ClearReads() { reads_.clear(); }
  // Every write in order: address and the bytes written.
  const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& writes() const {
    return writes_;
  }
  void ClearWrites() { writes_.clear(); }

 private:
  static GC_ERROR Read(fgentl_context_t*, uint64_t address, void* buffer,
                       size_t* size) {
    FakeFeaturePort& port = *current_;
    std::lock_guard<std::mutex> hold(port.lock_);
    port.reads_.emplace_back(address, *size);
    const auto failure = port.failures_.find(address);
    if (failure != port.failures_.end()) return failure->second;
    const auto handler = port.read_handlers_.find(address);
    if (handler != port.read_handlers_.end()) return handler->second(buffer, size);
    auto* out = static_cast<uint8_t*>(buffer);
    const auto found = port.registers_.find(address);
    if (found != port.registers_.end()) {
      if (found->second.size() != *size) return GC_ERR_INVALID_BUFFER;
      std::memcpy(out, found->second.data(), *size);
      return GC_ERR_SUCCESS;
    }
    for (size_t i = 0; i < *size; ++i) out[i] = PatternByte(address, i);
    return GC_ERR_SUCCESS;
  }
  // Records the write; a failing address answers its code and keeps its
  // bytes, any other takes the written bytes.
  static GC_ERROR Write(fgentl_context_t*, uint64_t address, const void* buffer,
                        size_t* size) {
    FakeFeaturePort& port = *current_;
    std::lock_guard<std::mutex> hold(port.lock_);
    const auto* in = static_cast<const uint8_t*>(buffer);
    std::vector<uint8_t> bytes(in, in + *size);
    port.writes_.emplace_back(address, bytes);
    const auto failure = port.failures_.find(address);
    if (failure != port.failures_.end()) return failure->second;
    const auto handler = port.write_handlers_.find(address);
    if (handler != port.write_handlers_.end()) {
      const GC_ERROR code = handler->second(in, *size);
      if (code == GC_ERR_SUCCESS) port.registers_[address] = bytes;
      return code;
    }
    const auto answer = port.write_answers_.find(address);
    if (answer != port.write_answers_.end() && *size == sizeof(uint32_t)) {
      uint32_t value = 0;
      std::memcpy(&value, in, sizeof(value));
      return answer->second(value);
    }
    port.registers_[address] = bytes;
    const auto also = port.also_set_.find(address);
    if (also != port.also_set_.end()) port.registers_[also->second.first] = also->second.second;
    return GC_ERR_SUCCESS;
  }
  static GC_ERROR StreamInfo(fgentl_context_t*, uint32_t command, int32_t* type,
                             void* value, size_t* size) {
    FakeFeaturePort& port = *current_;
    std::lock_guard<std::mutex> hold(port.lock_);
    port.stream_requests_.push_back({command, *type, *size});
    const auto failure = port.stream_failures_.find(command);
    if (failure != port.stream_failures_.end()) return failure->second;
    const auto found = port.stream_values_.find(command);
    if (found == port.stream_values_.end()) return GC_ERR_NOT_IMPLEMENTED;
    const uint64_t wide = found->second;
    if (*size == sizeof(uint64_t)) {
      std::memcpy(value, &wide, sizeof(wide));
    } else if (*size == sizeof(uint32_t)) {
      const auto narrow = static_cast<uint32_t>(wide);
      std::memcpy(value, &narrow, sizeof(narrow));
    } else {
      return GC_ERR_BUFFER_TOO_SMALL;
    }
    return GC_ERR_SUCCESS;
  }


  // ---- producer calls ----

  // The injected failure of an operation (0 for none); counts the call
  // when it comes during an event wait. Call with the lock held.
  GC_ERROR Operation(const char* name, bool buffer_operation) {
    if (buffer_operation && event_waiters_ > 0) ++operations_during_wait_;
    const auto failure = operation_failures_.find(name);
    return failure != operation_failures_.end() ? failure->second : GC_ERR_SUCCESS;
  }
  template <typename Call>
  static GC_ERROR Locked(Call&& call) {
    FakeFeaturePort& port = *current_;
    std::lock_guard<std::mutex> hold(port.lock_);
    const GC_ERROR result = call(port);
    port.changed_.notify_all();
    return result;
  }
  static GC_ERROR StreamStart(fgentl_context_t*, uint32_t, uint64_t) {
    return Locked([](FakeFeaturePort& port) -> GC_ERROR {
      ++port.stream_starts_;
      const GC_ERROR failure = port.Operation("DSStartAcquisition", false);
      if (failure == GC_ERR_SUCCESS && port.stream_stamp_) {
        port.streaming_ = true;
        while (!port.stream_pending_.empty()) {
          port.StreamDeliver(port.stream_pending_.front());
          port.stream_pending_.pop_front();
        }
      }
      return failure;
    });
  }
  static GC_ERROR StreamStop(fgentl_context_t*, uint32_t) {
    return Locked([](FakeFeaturePort& port) -> GC_ERROR {
      ++port.stream_stops_;
      port.streaming_ = false;
      port.stream_pending_.clear();
      return port.Operation("DSStopAcquisition", false);
    });
  }
  BUFFER_HANDLE AddBuffer(void* memory, size_t size, void* user) {
    // Handles are opaque to the caller: numbers that are no address.
    auto* handle = reinterpret_cast<BUFFER_HANDLE>(uintptr_t{0xB0000} + announced_.size() * 16);
    buffers_[handle] = {memory, size, user};
    announced_.push_back(handle);
    return handle;
  }
  static GC_ERROR Announce(fgentl_context_t*, void* memory, size_t size, void* user,
                           BUFFER_HANDLE* handle) {
    return Locked([&](FakeFeaturePort& port) -> GC_ERROR {
      const GC_ERROR failure = port.Operation("AnnounceBuffer", false);
      if (failure != GC_ERR_SUCCESS) return failure;
      *handle = port.AddBuffer(memory, size, user);
      return GC_ERR_SUCCESS;
    });
  }
  static GC_ERROR AllocAndAnnounce(fgentl_context_t*, size_t size, void* user,
                                   BUFFER_HANDLE* handle) {
    return Locked([&](FakeFeaturePort& port) -> GC_ERROR {
      const GC_ERROR failure = port.Operation("AllocAndAnnounceBuffer", false);
      if (failure != GC_ERR_SUCCESS) return failure;
      port.own_memory_.push_back(std::make_unique<uint8_t[]>(size));
      *handle = port.AddBuffer(port.own_memory_.back().get(), size, user);
      return GC_ERR_SUCCESS;
    });
  }
  static GC_ERROR Flush(fgentl_context_t*, uint32_t operation) {
    return Locked([&](FakeFeaturePort& port) -> GC_ERROR {
      port.flushes_.push_back(operation);
      port.stream_pending_.clear();
      return port.Operation("FlushQueue", true);
    });
  }
  static GC_ERROR Queue(fgentl_context_t*, BUFFER_HANDLE buffer) {
    return Locked([&](FakeFeaturePort& port) -> GC_ERROR {
      const GC_ERROR failure = port.Operation("QueueBuffer", false);
      if (failure != GC_ERR_SUCCESS) return failure;
      port.queued_.push_back(buffer);
      if (port.streaming_) {
        port.StreamDeliver(buffer);
      } else if (port.stream_stamp_) {
        port.stream_pending_.push_back(buffer);
      }
      return GC_ERR_SUCCESS;
    });
  }
  static GC_ERROR Revoke(fgentl_context_t*, BUFFER_HANDLE buffer, void**, void**) {
    return Locked([&](FakeFeaturePort& port) -> GC_ERROR {
      const GC_ERROR failure = port.Operation("RevokeBuffer", true);
      if (failure != GC_ERR_SUCCESS) return failure;
      const auto refused = port.revoke_failures_.find(buffer);
      if (refused != port.revoke_failures_.end()) return refused->second;
      if (port.buffers_.count(buffer) == 0) return GC_ERR_INVALID_HANDLE;
      port.revoked_.push_back(buffer);
      return GC_ERR_SUCCESS;
    });
  }
  static GC_ERROR BufferInfo(fgentl_context_t*, BUFFER_HANDLE buffer, uint32_t command,
                             int32_t*, void* value, size_t* size) {
    return Locked([&](FakeFeaturePort& port) -> GC_ERROR {
      port.info_requests_.push_back(command);
      const auto failure = port.info_failures_.find(command);
      if (failure != port.info_failures_.end()) return failure->second;
      const auto found = port.buffers_.find(buffer);
      if (found == port.buffers_.end()) return GC_ERR_INVALID_HANDLE;
      uint64_t answer = 0;
      if (command == kBufferInfoBase) {
        answer = reinterpret_cast<uintptr_t>(found->second.memory);
      } else {
        const auto own = port.info_values_.find(buffer);
        if (own != port.info_values_.end() && own->second.count(command) != 0) {
          answer = own->second.at(command);
        } else if (port.info_defaults_.count(command) != 0) {
          answer = port.info_defaults_.at(command);
        } else {
          return GC_ERR_NOT_IMPLEMENTED;
        }
      }
      if (*size != 1 && *size != 4 && *size != 8) return GC_ERR_BUFFER_TOO_SMALL;
      std::memcpy(value, &answer, *size);
      return GC_ERR_SUCCESS;
    });
  }
  static GC_ERROR Register(fgentl_context_t*, uint32_t, EVENT_HANDLE* event) {
    return Locked([&](FakeFeaturePort& port) -> GC_ERROR {
      const GC_ERROR failure = port.Operation("RegisterEvent", false);
      if (failure != GC_ERR_SUCCESS) return failure;
      ++port.registrations_;
      *event = port.register_without_handle_ ? nullptr : &port.event_token_;
      return GC_ERR_SUCCESS;
    });
  }
  static GC_ERROR Unregister(fgentl_context_t*, uint32_t) {
    return Locked([](FakeFeaturePort& port) -> GC_ERROR {
      const GC_ERROR failure = port.Operation("UnregisterEvent", true);
      if (failure != GC_ERR_SUCCESS) return failure;
      ++port.unregistrations_;
      return GC_ERR_SUCCESS;
    });
  }
  static GC_ERROR EventData(EVENT_HANDLE event, void* buffer, size_t* size,
                            uint64_t timeout_ms) {
    FakeFeaturePort& port = *current_;
    std::unique_lock<std::mutex> hold(port.lock_);
    if (event != &port.event_token_) return GC_ERR_INVALID_HANDLE;
    ++port.event_waits_;
    ++port.event_waiters_;
    port.changed_.notify_all();
    const auto now = std::chrono::steady_clock::now();
    const auto until = now + std::chrono::milliseconds(timeout_ms);
    const auto held_until = now + port.event_hold_;
    port.changed_.wait_until(hold, until, [&] { return !port.event_queue_.empty(); });
    // A held wait lasts its whole hold, deliveries or not.
    while (std::chrono::steady_clock::now() < held_until) {
      port.changed_.wait_until(hold, held_until);
    }
    --port.event_waiters_;
    port.changed_.notify_all();
    if (port.event_queue_.empty()) return GC_ERR_TIMEOUT;
    const EventEntry entry = port.event_queue_.front();
    port.event_queue_.pop_front();
    if (entry.result != GC_ERR_SUCCESS) return entry.result;
    if (entry.stamped) port.info_values_[entry.buffer][entry.command] = entry.value;
    const void* data[2] = {entry.buffer, entry.user};
    if (*size < sizeof(data)) return GC_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, data, sizeof(data));
    *size = sizeof(data);
    return GC_ERR_SUCCESS;
  }

  struct EventEntry {
    BUFFER_HANDLE buffer;
    void* user;
    GC_ERROR result;
    bool stamped = false;  // sets information command to value when taken
    uint32_t command = 0;
    uint64_t value = 0;
  };
  // One delivery of the streaming camera. Call with the lock held.
  void StreamDeliver(BUFFER_HANDLE buffer) {
    if (stream_frames_ != 0 && stream_delivered_ >= stream_frames_) return;
    const auto found = buffers_.find(buffer);
    void* user = found != buffers_.end() ? found->second.user : nullptr;
    event_queue_.push_back(
        {buffer, user, GC_ERR_SUCCESS, true, stream_command_, stream_stamp_(stream_delivered_)});
    ++stream_delivered_;
  }
  static constexpr uint32_t kBufferInfoBase = 0;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, GC_ERROR> operation_failures_;
  std::map<BUFFER_HANDLE, GC_ERROR> revoke_failures_;
  std::map<BUFFER_HANDLE, Buffer> buffers_;
  std::vector<std::unique_ptr<uint8_t[]>> own_memory_;
  std::vector<BUFFER_HANDLE> announced_;
  std::vector<BUFFER_HANDLE> queued_;
  std::vector<BUFFER_HANDLE> revoked_;
  std::vector<uint32_t> flushes_;
  std::map<uint32_t, uint64_t> info_defaults_;
  std::map<BUFFER_HANDLE, std::map<uint32_t, uint64_t>> info_values_;
  std::map<uint32_t, GC_ERROR> info_failures_;
  std::vector<uint32_t> info_requests_;
  std::deque<EventEntry> event_queue_;
  std::chrono::milliseconds event_hold_{0};
  uint8_t event_token_ = 0;
  bool register_without_handle_ = false;
  uint32_t stream_starts_ = 0;
  uint32_t stream_stops_ = 0;
  uint32_t registrations_ = 0;
  uint32_t unregistrations_ = 0;
  uint32_t event_waits_ = 0;
  uint32_t event_waiters_ = 0;
  uint32_t operations_during_wait_ = 0;

  static inline FakeFeaturePort* current_ = nullptr;
  kvFAPI_GenTLClient client_{};
  const kvFAPI_GenTLClient* previous_ = nullptr;
  std::map<uint64_t, std::vector<uint8_t>> registers_;
  std::map<uint64_t, GC_ERROR> failures_;
  std::map<uint64_t, std::function<GC_ERROR(uint32_t)>> write_answers_;
  std::map<uint64_t, std::pair<uint64_t, std::vector<uint8_t>>> also_set_;
  std::map<uint32_t, uint64_t> stream_values_;
  std::map<uint32_t, GC_ERROR> stream_failures_;
  std::vector<StreamRequest> stream_requests_;
  std::map<uint64_t, std::function<GC_ERROR(void*, size_t*)>> read_handlers_;
  std::map<uint64_t, std::function<GC_ERROR(const uint8_t*, size_t)>> write_handlers_;
  uint32_t stream_command_ = 0;
  std::function<uint64_t(uint64_t)> stream_stamp_;
  uint64_t stream_frames_ = 0;
  uint64_t stream_delivered_ = 0;
  bool streaming_ = false;
  std::deque<BUFFER_HANDLE> stream_pending_;
  std::vector<std::pair<uint64_t, size_t>> reads_;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes_;
};

// A camera's flash files behind the fake port: files by GenTL file
// selector, each with its content and its partition's size. The file
// selector refuses selectors the camera has no file for (-1007) and keeps
// the last one accepted; the file size, the content (a read with a null
// buffer answers the size; a write replaces the content, refused with
// -1019 beyond the partition) and the partition size, free and used bytes
// follow the selected file.
class FakeCameraFiles {
 public:
  static constexpr uint32_t kFileSelector = 0x201380;
  static constexpr uint32_t kFileContent = 0x201400;
  static constexpr uint32_t kFileSize = 0x271770;
  static constexpr uint32_t kPartitionUsed = 0x273380;
  static constexpr uint32_t kPartitionFree = 0x273390;
  static constexpr uint32_t kPartitionSize = 0x273400;
  static constexpr uint64_t kDefaultPartition = 0x10000;

  explicit FakeCameraFiles(FakeFeaturePort& port) {
    port.OnWrite(kFileSelector, [this](const uint8_t* bytes, size_t size) -> GC_ERROR {
      if (size != sizeof(uint32_t)) return GC_ERR_INVALID_BUFFER;
      uint32_t selector = 0;
      std::memcpy(&selector, bytes, sizeof(selector));
      if (files_.count(selector) == 0) return GC_ERR_INVALID_ID;
      selected_ = selector;
      return GC_ERR_SUCCESS;
    });
    port.OnRead(kFileSelector, [this](void* buffer, size_t* size) -> GC_ERROR {
      return Answer<uint32_t>(selected_, buffer, size);
    });
    port.OnRead(kFileSize, [this](void* buffer, size_t* size) -> GC_ERROR {
      const File* file = Selected();
      if (file == nullptr) return GC_ERR_NOT_AVAILABLE;
      if (file->size_word_erased) return Answer<uint32_t>(0xFFFFFFFFu, buffer, size);
      return Answer<uint32_t>(static_cast<uint32_t>(file->content.size()), buffer, size);
    });
    port.OnRead(kFileContent, [this](void* buffer, size_t* size) -> GC_ERROR {
      const File* file = Selected();
      if (file == nullptr) return GC_ERR_NOT_AVAILABLE;
      if (buffer == nullptr) {
        *size = file->content.size();
        return GC_ERR_SUCCESS;
      }
      const size_t count = std::min(*size, file->content.size());
      std::memcpy(buffer, file->content.data(), count);
      *size = count;
      return GC_ERR_SUCCESS;
    });
    port.OnWrite(kFileContent, [this](const uint8_t* bytes, size_t size) -> GC_ERROR {
      File* file = Selected();
      if (file == nullptr) return GC_ERR_NOT_AVAILABLE;
      if (size > file->partition) return GC_ERR_INVALID_VALUE;
      file->content.assign(bytes, bytes + size);
      ++content_writes_;
      return GC_ERR_SUCCESS;
    });
    port.OnRead(kPartitionSize, [this](void* buffer, size_t* size) -> GC_ERROR {
      const File* file = Selected();
      return Answer<uint64_t>(file != nullptr ? file->partition : 0, buffer, size);
    });
    port.OnRead(kPartitionUsed, [this](void* buffer, size_t* size) -> GC_ERROR {
      const File* file = Selected();
      return Answer<uint64_t>(file != nullptr ? file->content.size() : 0, buffer, size);
    });
    port.OnRead(kPartitionFree, [this](void* buffer, size_t* size) -> GC_ERROR {
      const File* file = Selected();
      return Answer<uint64_t>(file != nullptr ? file->partition - file->content.size() : 0,
                              buffer, size);
    });
  }
  FakeCameraFiles(const FakeCameraFiles&) = delete;
  FakeCameraFiles& operator=(const FakeCameraFiles&) = delete;

  // Set up before the model runs (not while it uses the port).
  void Add(uint32_t selector, std::vector<uint8_t> content,
           uint64_t partition = kDefaultPartition) {
    files_[selector] = {std::move(content), partition, false};
  }
  // A file whose size word reads as erased flash (all ones) while its
  // content is still there.
  void EraseSizeWord(uint32_t selector) { files_.at(selector).size_word_erased = true; }
  void Select(uint32_t selector) { selected_ = selector; }
  const std::vector<uint8_t>& Content(uint32_t selector) const {
    return files_.at(selector).content;
  }
  uint32_t content_writes() const { return content_writes_; }

 private:
  struct File {
    std::vector<uint8_t> content;
    uint64_t partition;
    bool size_word_erased;
  };
  File* Selected() {
    const auto found = files_.find(selected_);
    return found != files_.end() ? &found->second : nullptr;
  }
  template <typename T>
  static GC_ERROR Answer(T value, void* buffer, size_t* size) {
    if (*size != sizeof(T)) return GC_ERR_INVALID_BUFFER;
    std::memcpy(buffer, &value, sizeof(T));
    return GC_ERR_SUCCESS;
  }

  std::map<uint32_t, File> files_;
  uint32_t selected_ = 0xFFFFFFFFu;
  uint32_t content_writes_ = 0;
};
