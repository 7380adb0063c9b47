// A GenCP context wired to the USB3 Vision device model, and packets built
// from the published GenCP / USB3 Vision layout, independently of the engine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tests/support/fake_hw/u3v_device_model.h"
#include "usb3vision/U3V_GenCP.h"

namespace u3vtest {

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Command header: "U3VC", flags 0x4000 (acknowledge requested), command id,
// length of the command-specific data, request id; all little-endian.
inline Bytes CommandHeader(uint16_t command_id, uint16_t length, uint16_t request_id) {
  Bytes out = {'U', '3', 'V', 'C', 0x00, 0x40};
  Append(out, command_id, 2);
  Append(out, length, 2);
  Append(out, request_id, 2);
  return out;
}

// READMEM_CMD 0x0800: u64 address, u16 reserved 0, u16 bytes to read.
inline Bytes ReadMemCommand(uint16_t request_id, uint64_t address, uint16_t count) {
  Bytes out = CommandHeader(0x0800, 12, request_id);
  Append(out, address, 8);
  Append(out, 0, 2);
  Append(out, count, 2);
  return out;
}

// WRITEMEM_CMD 0x0802: u64 address, then the data.
inline Bytes WriteMemCommand(uint16_t request_id, uint64_t address, const Bytes& data) {
  Bytes out = CommandHeader(0x0802, static_cast<uint16_t>(8 + data.size()), request_id);
  Append(out, address, 8);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Owns a consumer context whose send and receive go to a device model.
class Wired {
 public:
  explicit Wired(fakehw::U3vDevice* device) : device_(device) {
    ctx_ = std::make_unique<u3v_gencp_ctx>();
    EXPECT_TRUE(GenCP_InitConsumerContext(ctx_.get(), SendFn, ReceiveFn, this));
  }
  ~Wired() { GenCP_DestroyContext(ctx_.get()); }
  Wired(const Wired&) = delete;
  Wired& operator=(const Wired&) = delete;

  u3v_gencp_ctx* ctx() { return ctx_.get(); }
  fakehw::U3vDevice* device() { return device_; }
  // Runs at every receive call before the model answers.
  void OnReceive(std::function<void()> hook) { on_receive_ = std::move(hook); }

 private:
  static uint32_t SendFn(u3v_gencp_ctx* ctx, const u3v_data8* bytes, uint32_t count) {
    return static_cast<Wired*>(ctx->owner)->device_->Send(bytes, count);
  }
  static uint32_t ReceiveFn(u3v_gencp_ctx* ctx, u3v_data8* buffer, uint32_t capacity,
                            uint32_t timeout_ms) {
    auto* self = static_cast<Wired*>(ctx->owner);
    if (self->on_receive_) self->on_receive_();
    return self->device_->Receive(buffer, capacity, timeout_ms);
  }

  fakehw::U3vDevice* device_;
  std::unique_ptr<u3v_gencp_ctx> ctx_;
  std::function<void()> on_receive_;
};

}  // namespace u3vtest
