// The cameras of the legacy failure sweep: one kit camera per legacy family
// and sensor variant, opened the way the product opens it (ztOpenDeviceById,
// through the legacy camera harness) and initialised; its status thread
// runs as the product runs it. The failure point counts the sweep's own
// thread, and for the zf line, whose status thread loads the modes a call
// queues, every thread's accesses while it is armed. The kit camera (and the
// direct TG port of the families that take one) carries the sweep's failure
// point; State() is the kit's comparable device state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "legacy/comStatusThread.h"
#include "legacy/ztApi.h"
#include "tests/support/fake_hw/access_failure_point.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/legacy_sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_camera_harness.h"

namespace legacy_sweep {

enum class Family { kZk, kZe, kZt, kZf, kZl, kZa, kZy };
const char* FamilyName(Family family);

struct CameraSpec {
  std::string key;    // "zk:cmv4000", "za", ...
  Family family = Family::kZk;
  // zk: the sensor type the camera's model code maps to, and the chip the
  // kit puts behind its sensor bank.
  uint32_t sal_type = 5;
};

// Every camera the sweep knows.
const std::vector<CameraSpec>& Cameras();

class SweepCamera {
 public:
  explicit SweepCamera(const CameraSpec& spec);
  ~SweepCamera();
  SweepCamera(const SweepCamera&) = delete;
  SweepCamera& operator=(const SweepCamera&) = delete;

  // Opens and initialises the camera (closing an open one first); "" or why
  // it did not open. The open runs on the real clock (it waits for the
  // camera's own threads); the calling thread's waits afterwards run on a
  // virtual clock that speeds the camera's hardware waits.
  std::string Open();
  // Closes the camera; false when the close answered non-zero.
  bool Close();
  // Waits until the work a call left to the camera's own threads is done:
  // for the zf line, until the modes queued are loaded (at most a few
  // seconds; a load that never completes shows in the state read next).
  void Settle();

  ZTDEVICEHANDLE* handle() const { return handle_; }
  // The handle whose camera State() wakes the status thread of, where the
  // camera was opened by another path than Open() (the camera API's open):
  // null again before that handle is closed.
  void SetPollHandle(ZTDEVICEHANDLE* handle) { poll_handle_ = handle; }
  const CameraSpec& spec() const { return spec_; }
  // The size of the largest mode of the camera's timing profile (the image
  // of the whole sensor the profile defines); 0 where the sweep does not
  // note it (zt, zf, zl).
  uint32_t whole_width() const { return whole_width_; }
  uint32_t whole_height() const { return whole_height_; }
  fakehw::AccessFailurePoint& point() { return point_; }
  kvtest::LegacyCameraHarness& harness() { return *harness_; }
  // The kit's device state: the camera's and, where the family takes it,
  // the direct port's. For the zt and zf lines it is read after a whole poll
  // of the status thread begun after the last call (the zt poll sends the
  // sequence a mode set built; the zf cooler poll applies the cooling
  // settings; the status thread is woken for it).
  fakehw::DeviceState State() const;

 private:
  void Whole(int32_t width, int32_t height) {
    whole_width_ = static_cast<uint32_t>(width);
    whole_height_ = static_cast<uint32_t>(height);
  }
  // Wakes the zt or zf line's status thread and waits for a whole poll of it.
  void AwaitPoll() const;

  CameraSpec spec_;
  fakehw::AccessFailurePoint point_;
  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  std::unique_ptr<fakehw::LegacySensorChip> chip_;
  uint32_t chip_format_ = 0;
  ZtModelCodeRow type_row_{};
  ZtModelCodeTable types_{};
  const ZtModelCodeTable* previous_types_ = nullptr;
  bool types_set_ = false;
  const ComStatusThreadTestSeam* previous_seam_ = nullptr;
  bool seam_set_ = false;
  fakehw::LegacyDirectTgPort* port_ = nullptr;
  ZTDEVICEHANDLE* handle_ = nullptr;
  ZTDEVICEHANDLE* poll_handle_ = nullptr;
  std::unique_ptr<fakehw::VirtualClock> clock_;
  uint32_t whole_width_ = 0, whole_height_ = 0;
};

}  // namespace legacy_sweep
