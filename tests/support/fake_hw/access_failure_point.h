// One failure point for every device access a kit camera takes: board
// register reads and writes (which carry the sensor chips' windows and the
// PCIe flash), USB commands, GenCP commands and the legacy cameras'
// requests. A program counts the accesses one call makes, then arms "the
// k-th access from now fails once": that access answers the error the
// hardware gives for its kind (a refused register access, a failed command
// status, a GenCP error status) and changes nothing.
//
// Only the accesses of the thread that armed the point count: the camera's
// own maintenance thread goes on polling in the background untouched. A
// camera whose calls leave part of their work to a thread of the camera's
// own (a status thread that loads into the device what a call queued) has
// the point count every thread's accesses while it is armed
// (CountEveryThread): that thread's work for the call counts then, and so do
// its background polls that fall in the same time. An
// access counts where it enters the camera; what the camera does for it
// inside (a USB command that writes a board register, a register write
// whose behaviour reads another) is part of it and never counts again.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace fakehw {

class AccessFailurePoint {
 public:
  enum class Kind { kRegisterRead, kRegisterWrite, kUsbCommand, kGenCpCommand, kLegacyRequest };

  // Counts the calling thread's accesses from now on, none failing.
  void Count();
  // Counts as Count(), and the k-th access from now (1 the next) fails once.
  void FailAt(uint64_t k);
  // Stops counting and takes back a failure not yet used.
  void Disarm();
  // Whether the accesses of every thread count while the point is armed,
  // or only the arming thread's (the default). Stays over Count, FailAt
  // and Disarm.
  void CountEveryThread(bool every);
  // The accesses counted since the last Count() or FailAt().
  uint64_t counted() const;
  // Whether the armed failure was used, and the kind of the access it failed.
  bool failed() const;
  Kind failed_kind() const;

  // Where an access enters the camera: counts it when it is the calling
  // thread's outermost access and the point is armed for this thread, and
  // tells whether it fails. Accesses made while one is open are inside it.
  // A null point counts nothing but still marks the nesting.
  class Access {
   public:
    Access(AccessFailurePoint* point, Kind kind);
    ~Access();
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    bool fails() const { return fails_; }

   private:
    bool fails_ = false;
  };

  static const char* KindName(Kind kind);

 private:
  bool Take(Kind kind);

  mutable std::mutex lock_;
  std::thread::id thread_;
  bool every_thread_ = false;
  bool armed_ = false;
  uint64_t counted_ = 0;
  uint64_t fail_at_ = 0;  // 0: none
  bool failed_ = false;
  Kind failed_kind_ = Kind::kRegisterRead;
  // Read without the lock on every access: whether any thread is armed.
  std::atomic<bool> active_{false};
};

}  // namespace fakehw
