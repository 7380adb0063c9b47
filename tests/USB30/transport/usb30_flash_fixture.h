// The kit's legacy USB 3.0 camera opened through the transport, at a bus and
// address of this process (shared camera contexts are named after them and
// tests of other processes run at the same time), with a camera context
// when a test needs one, and helpers that pick requests out of the
// camera's log.
#pragma once

#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "tests/USB30/transport/usb30_camera_fixture.h"

namespace usb30test {

class Usb30FlashCamera : public Usb30Camera {
 protected:
  void TearDown() override {
    OffTheVirtualClock([this] {
      for (ZTDEVICEHANDLE* h : contexts_) ztCleanupCameraContext(h);
    });
    contexts_.clear();
    Usb30Camera::TearDown();
  }

  static Camera::Options At(uint8_t minor, uint8_t major, uint8_t slot = 0) {
    const unsigned pid = static_cast<unsigned>(getpid());
    Camera::Options options;
    options.bus = static_cast<uint8_t>(100 + pid % 150);
    options.address = static_cast<uint8_t>(1 + (pid / 150 + slot * 37u) % 250);
    options.firmware_minor = minor;
    options.firmware_major = major;
    return options;
  }

  // Adds and opens a camera; null (and a failure) when it did not open.
  ZTDEVICEHANDLE* OpenCamera(const Camera::Options& options) {
    camera_ = AddCamera(options);
    ZTDEVICEHANDLE* h = Open(camera_);
    if (h != nullptr) std::memcpy(h->instance_path, h->device->instance_path, kZtPathSize);
    return h;
  }

  // A camera context for the handle (removed at the end of the test).
  bool CreateContext(ZTDEVICEHANDLE* h, uint32_t id) {
    int32_t created = -1;
    OffTheVirtualClock([&] { created = ztCreateCameraContext(h, id, ""); });
    if (created != KV_OK) return false;
    contexts_.push_back(h);
    return true;
  }

  // Runs on a thread of the real clock: a context starts and stops the
  // image processors' worker threads, whose start-up handshake waits on the
  // real clock.
  static void OffTheVirtualClock(const std::function<void()>& run) {
    std::thread thread(run);
    thread.join();
  }

  // The data of the camera's requests with this code from command `from` on.
  std::vector<std::vector<uint8_t>> DataFrom(size_t from, uint8_t request) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& c : CommandsFrom(from)) {
      if (c.request == request) out.push_back(c.data);
    }
    return out;
  }
  // The sizes asked for by the camera's reads with this code from `from` on.
  std::vector<size_t> AskedFrom(size_t from, uint8_t request) const {
    std::vector<size_t> out;
    for (const auto& c : CommandsFrom(from)) {
      if (c.request == request) out.push_back(c.data_length);
    }
    return out;
  }
  size_t Sent() const { return camera_->commands().size(); }

  std::vector<ZTDEVICEHANDLE*> contexts_;
};

}  // namespace usb30test
