// A fake GenTL port behind the access object: feature registers by address
// (value, minimum, maximum, increment at + 0, 4, 8, 0xC), failures injected
// per address, every read and write recorded. Installed for the lifetime of the object.
#pragma once

#include <cstdint>
#include <cstring>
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
    port.registers_[address] = bytes;
    return GC_ERR_SUCCESS;
  }

  static inline FakeFeaturePort* current_ = nullptr;
  kvFAPI_GenTLClient client_{};
  const kvFAPI_GenTLClient* previous_ = nullptr;
  std::map<uint64_t, std::vector<uint8_t>> registers_;
  std::map<uint64_t, GC_ERROR> failures_;
  std::vector<std::pair<uint64_t, size_t>> reads_;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes_;
};
