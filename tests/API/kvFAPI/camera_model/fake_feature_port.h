// A fake GenTL port behind the access object: feature registers by address
// (value, minimum, maximum, increment at + 0, 4, 8, 0xC), failures injected
// per address, every read and write recorded; per-address answers to
// 4-byte writes (settable checks); data-stream information by command.
// Installed for the lifetime of the object.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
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
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    registers_[address] = bytes;
  }
  void Fail(uint32_t address, GC_ERROR code) { failures_[address] = code; }
  void ClearFailures() { failures_.clear(); }
  // 4-byte writes to address are answered by answer(value) (recorded, the
  // register keeps nothing), as a camera answers its settable checks.
  void AnswerWrites(uint32_t address, std::function<GC_ERROR(uint32_t)> answer) {
    write_answers_[address] = std::move(answer);
  }

  // Data-stream information: the value of a command (answered in the size
  // the caller gives) or its failure; every request recorded.
  struct StreamRequest {
    uint32_t command;
    int32_t type;  // the type the caller passed in
    size_t size;   // the size the caller passed in
  };
  void SetStreamInfo(uint32_t command, uint64_t value) { stream_values_[command] = value; }
  void FailStreamInfo(uint32_t command, GC_ERROR code) { stream_failures_[command] = code; }
  const std::vector<StreamRequest>& stream_requests() const { return stream_requests_; }

  // The bytes a register without a set value answers: a pattern of its
  // address, so that every register reads differently.
  static uint8_t PatternByte(uint64_t address, size_t index) {
    return static_cast<uint8_t>((address >> (8 * (index % 3))) + 17 * index + 1);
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
    port.reads_.emplace_back(address, *size);
    const auto failure = port.failures_.find(address);
    if (failure != port.failures_.end()) return failure->second;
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
    const auto* in = static_cast<const uint8_t*>(buffer);
    std::vector<uint8_t> bytes(in, in + *size);
    port.writes_.emplace_back(address, bytes);
    const auto failure = port.failures_.find(address);
    if (failure != port.failures_.end()) return failure->second;
    const auto answer = port.write_answers_.find(address);
    if (answer != port.write_answers_.end() && *size == sizeof(uint32_t)) {
      uint32_t value = 0;
      std::memcpy(&value, in, sizeof(value));
      return answer->second(value);
    }
    port.registers_[address] = bytes;
    return GC_ERR_SUCCESS;
  }
  static GC_ERROR StreamInfo(fgentl_context_t*, uint32_t command, int32_t* type,
                             void* value, size_t* size) {
    FakeFeaturePort& port = *current_;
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

  static inline FakeFeaturePort* current_ = nullptr;
  kvFAPI_GenTLClient client_{};
  const kvFAPI_GenTLClient* previous_ = nullptr;
  std::map<uint64_t, std::vector<uint8_t>> registers_;
  std::map<uint64_t, GC_ERROR> failures_;
  std::map<uint64_t, std::function<GC_ERROR(uint32_t)>> write_answers_;
  std::map<uint32_t, uint64_t> stream_values_;
  std::map<uint32_t, GC_ERROR> stream_failures_;
  std::vector<StreamRequest> stream_requests_;
  std::vector<std::pair<uint64_t, size_t>> reads_;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes_;
};
