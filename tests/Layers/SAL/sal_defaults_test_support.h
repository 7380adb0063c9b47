// Helpers of the default-handler tests: a zero-allocated sensor-layer
// context, a capture of the logger's output at a chosen trace level, and a
// typed call of any table slot by its row descriptor.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "platform/kv_log.h"

namespace sal_test {

struct FreeDeleter {
  void operator()(SAL_Context* ctx) const { std::free(ctx); }
};
using ContextPtr = std::unique_ptr<SAL_Context, FreeDeleter>;

// Allocated zero-filled, as the open path allocates it.
inline ContextPtr MakeZeroContext() {
  return ContextPtr(static_cast<SAL_Context*>(std::calloc(1, sizeof(SAL_Context))));
}

// Captures what the logger writes while it lives, at the given trace level.
class LogCapture {
 public:
  explicit LogCapture(uint8_t level = KV_DL_DETAIL) : saved_level_(TraceLevel) {
    TraceLevel = level;
    testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!taken_) testing::internal::GetCapturedStderr();
    TraceLevel = saved_level_;
  }
  // Ends the capture and puts the trace level back.
  std::string Take() {
    taken_ = true;
    TraceLevel = saved_level_;
    return testing::internal::GetCapturedStderr();
  }

 private:
  uint8_t saved_level_;
  bool taken_ = false;
};

// The raw function pointer held in a slot.
inline void* SlotPointer(const SAL_Context& ctx, uint32_t slot) {
  void* fn = nullptr;
  std::memcpy(&fn, reinterpret_cast<const unsigned char*>(&ctx.handlers) + slot * sizeof(fn),
              sizeof(fn));
  return fn;
}

template <typename Fn>
Fn SlotAs(const SAL_Context& ctx, uint32_t slot) {
  Fn fn = nullptr;
  void* raw = SlotPointer(ctx, slot);
  std::memcpy(&fn, &raw, sizeof(fn));
  return fn;
}

// Slot number of one operation of a row.
inline uint32_t SlotOf(const SAL_FeatureDescriptor& row, uint16_t op) {
  uint32_t slot = row.first_slot;
  for (uint16_t bit = 1; bit < op; bit = static_cast<uint16_t>(bit << 1)) {
    if (row.operations & bit) ++slot;
  }
  return slot;
}

// Result of a getter called with a sentinel-filled output.
struct GetResult {
  int32_t code;
  bool output_untouched;
  double value;  // the output read as a number (0 for texts)
};

inline GetResult CallGetter(SAL_Context& ctx, const SAL_FeatureDescriptor& row, uint32_t slot) {
  GetResult r{};
  switch (row.type) {
    case SAL_VALUE_TEXT: {
      char buf[8];
      std::memset(buf, 0x5A, sizeof(buf));
      r.code = SlotAs<SAL_GetTextFn>(ctx, slot)(&ctx, buf, sizeof(buf));
      r.output_untouched = buf[0] == 0x5A;
      break;
    }
    case SAL_VALUE_F32: {
      float out = -12345.0f;
      r.code = SlotAs<SAL_GetF32Fn>(ctx, slot)(&ctx, &out);
      r.output_untouched = out == -12345.0f;
      r.value = out;
      break;
    }
    case SAL_VALUE_U64: {
      uint64_t out = 0xA5A5A5A5A5A5A5A5ull;
      r.code = SlotAs<SAL_GetU64Fn>(ctx, slot)(&ctx, &out);
      r.output_untouched = out == 0xA5A5A5A5A5A5A5A5ull;
      r.value = static_cast<double>(out);
      break;
    }
    default: {
      uint32_t out = 0xA5A5A5A5u;
      r.code = SlotAs<SAL_GetU32Fn>(ctx, slot)(&ctx, &out);
      r.output_untouched = out == 0xA5A5A5A5u;
      r.value = out;
      break;
    }
  }
  return r;
}

// The settable check of a row with a value of its type.
inline int32_t CallSettable(SAL_Context& ctx, const SAL_FeatureDescriptor& row, double value) {
  const uint32_t slot = SlotOf(row, SAL_OP_IS_SETTABLE);
  if (row.type == SAL_VALUE_F32) {
    return SlotAs<SAL_IsSettableF32Fn>(ctx, slot)(&ctx, static_cast<float>(value));
  }
  return SlotAs<SAL_IsSettableU32Fn>(ctx, slot)(&ctx, static_cast<uint32_t>(value));
}

}  // namespace sal_test
