// Recording fake handlers for the feature bridge tests: a handler of any
// table form that records its call (context, arguments, operation timer
// state) and answers a chosen code; getters store a known value.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL.h"
#include "Layers/CAL/CAL_Common.h"
#include "platform/kv_log.h"

namespace bridge_test {

struct Call {
  const void* ctx = nullptr;
  bool arg0_is_pointer = false;
  double arg0 = 0;               // arithmetic first argument
  const void* arg0_ptr = nullptr;
  double arg0_pointee = 0;       // value behind an arithmetic pointer, before the write
  bool arg1_is_pointer = false;
  double arg1 = 0;
  const void* arg1_ptr = nullptr;
  bool timer_armed = false;
};

struct Recording {
  std::vector<Call> calls;
  int32_t answer = 0;          // what every recorder answers
  double stored_value = 42;    // what getters store
  CAL_Context* cal = nullptr;  // to see the operation timer
  std::vector<std::string> order;  // names of the notification calls, in order
};

inline Recording& Rec() {
  static Recording recording;
  return recording;
}

template <class A>
void RecordArg(A a, bool* is_pointer, double* value, const void** ptr, double* pointee) {
  if constexpr (std::is_pointer_v<A>) {
    *is_pointer = true;
    *ptr = reinterpret_cast<const void*>(a);
    using P = std::remove_cv_t<std::remove_pointer_t<A>>;
    if constexpr (std::is_arithmetic_v<P>) {
      if (a != nullptr && pointee != nullptr) *pointee = static_cast<double>(*a);
    }
  } else if constexpr (std::is_arithmetic_v<A>) {
    *value = static_cast<double>(a);
  }
}

template <class A>
void StoreValue(A a) {
  if constexpr (std::is_pointer_v<A>) {
    using P = std::remove_pointer_t<A>;
    if constexpr (std::is_arithmetic_v<P> && !std::is_const_v<P>) {
      if (a != nullptr) *a = static_cast<P>(Rec().stored_value);
    }
  }
}

template <class Fn>
struct Recorder;

template <class R, class Ctx, class... Args>
struct Recorder<R (*)(Ctx*, Args...)> {
  static R Handler(Ctx* ctx, Args... args) {
    Call call;
    call.ctx = ctx;
    call.timer_armed =
        Rec().cal != nullptr && TimeoutTimer_IsArmed(&Rec().cal->operation_timer) != 0;
    if constexpr (sizeof...(Args) >= 1) {
      auto tuple = std::make_tuple(args...);
      RecordArg(std::get<0>(tuple), &call.arg0_is_pointer, &call.arg0, &call.arg0_ptr,
                &call.arg0_pointee);
      StoreValue(std::get<0>(tuple));
      if constexpr (sizeof...(Args) >= 2) {
        RecordArg(std::get<1>(tuple), &call.arg1_is_pointer, &call.arg1, &call.arg1_ptr,
                  nullptr);
      }
    }
    Rec().calls.push_back(call);
    return static_cast<R>(Rec().answer);
  }
};

// Puts a recorder into a handler slot.
template <class Fn>
void Install(Fn* slot) {
  *slot = &Recorder<Fn>::Handler;
}

// A CAL context linked by CAL_InitContext, with empty handler tables.
struct CalFixture {
  std::unique_ptr<CAL_Context> cal = std::make_unique<CAL_Context>();
  uint8_t saved_level = TraceLevel;

  CalFixture() {
    CAL_InitContext(cal.get());
    Rec() = Recording{};
    Rec().cal = cal.get();
    TraceLevel = KV_DL_DISABLED;  // the sweeps go through thousands of failures
  }
  ~CalFixture() {
    TraceLevel = saved_level;
    Rec() = Recording{};
  }
  CalFixture(const CalFixture&) = delete;
  CalFixture& operator=(const CalFixture&) = delete;
};

}  // namespace bridge_test
