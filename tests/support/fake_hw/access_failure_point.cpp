// The kit's one failure point for device accesses.
#include "tests/support/fake_hw/access_failure_point.h"

#include <cstdio>
#include <cstdlib>

// The sanitizers' stack printer, where the program runs under one.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace fakehw {

namespace {

// KV_FAILURE_POINT_TRACE=1 prints where each failed access came from (the
// stack, under the sanitizers), to find the step that dropped the failure.
bool TraceFailures() {
  // The variable is looked up once, when the first armed failure fires, and the answer is kept for
  // the rest of the process, so changing it later has no effect.
  static const bool trace = [] {
    const char* v = std::getenv("KV_FAILURE_POINT_TRACE");
    return v != nullptr && v[0] == '1';
  }();
  return trace;
}

// Accesses of this thread open now (any camera's).
thread_local int open_accesses = 0;

}  // namespace

void AccessFailurePoint::Count() { FailAt(0); }

void AccessFailurePoint::FailAt(uint64_t k) {
  std::lock_guard<std::mutex> guard(lock_);
  thread_ = std::this_thread::get_id();
  armed_ = true;
  // Each arming starts from zero and binds to the calling thread, so k counts from this call and
  // not from an earlier one.
  counted_ = 0;
  fail_at_ = k;
  failed_ = false;
  active_.store(true);
}

// Leaves counted_, failed_ and failed_kind_ as they are, so a program can disarm first and read
// the results afterwards.
void AccessFailurePoint::Disarm() {
  std::lock_guard<std::mutex> guard(lock_);
  armed_ = false;
  fail_at_ = 0;
  active_.store(false);
}

void AccessFailurePoint::CountEveryThread(bool every) {
  std::lock_guard<std::mutex> guard(lock_);
  every_thread_ = every;
}

uint64_t AccessFailurePoint::counted() const {
  std::lock_guard<std::mutex> guard(lock_);
  return counted_;
}

bool AccessFailurePoint::failed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_;
}

AccessFailurePoint::Kind AccessFailurePoint::failed_kind() const {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_kind_;
}

bool AccessFailurePoint::Take(Kind kind) {
  // Lets an unarmed point cost one atomic load. Relaxed order is enough because armed_ is checked
  // again under the lock.
  if (!active_.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (!armed_ || (!every_thread_ && thread_ != std::this_thread::get_id())) return false;
  ++counted_;
  if (fail_at_ == 0 || counted_ != fail_at_) return false;
  failed_ = true;
  failed_kind_ = kind;
  // Makes the failure single-use: after FailAt(3), accesses 1 and 2 pass, 3 fails, and 4 is
  // counted but passes.
  fail_at_ = 0;
  if (TraceFailures()) {
    std::fprintf(stderr, "-- access %llu fails (%s)\n", static_cast<unsigned long long>(counted_),
                 KindName(kind));
    if (__sanitizer_print_stack_trace != nullptr) __sanitizer_print_stack_trace();
  }
  return true;
}

AccessFailurePoint::Access::Access(AccessFailurePoint* point, Kind kind) {
  // The depth goes up even for a null point, so the destructor's decrement always balances it. A
  // register write inside a USB command sees depth 1, skips Take and keeps fails_ false.
  if (open_accesses++ == 0 && point != nullptr) fails_ = point->Take(kind);
}

AccessFailurePoint::Access::~Access() { --open_accesses; }

const char* AccessFailurePoint::KindName(Kind kind) {
  switch (kind) {
    case Kind::kRegisterRead:
      return "register read";
    case Kind::kRegisterWrite:
      return "register write";
    case Kind::kUsbCommand:
      return "USB command";
    case Kind::kGenCpCommand:
      return "GenCP command";
    case Kind::kLegacyRequest:
      return "legacy request";
  }
  return "access";
}

}  // namespace fakehw
