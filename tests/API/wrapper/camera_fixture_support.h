// Helpers of the camera tests that open simulated cameras: opens without the
// automatic bandwidth measurement, and a camera object over a handle that a
// suite opened once.
#pragma once

#include <cstdint>

#include "API/wrapper/kvAPIplus_Camera.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvTypedParams.h"

namespace wrappertest {

// While it lives, opening a camera skips the automatic bandwidth
// measurement: the measurement streams frames for a few seconds of real
// time, has its own tests, and is no part of what the wrapper adds to an
// open. The setting found is put back at the end.
class OpensWithoutBandwidthMeasurement {
 public:
  OpensWithoutBandwidthMeasurement() {
    readable_ = kvGetParamInt(nullptr, "auto_bandwidth_calculation", &saved_) == KV_OK;
    kvSetParamInt(nullptr, "auto_bandwidth_calculation", 0);
  }
  ~OpensWithoutBandwidthMeasurement() {
    if (readable_) kvSetParamInt(nullptr, "auto_bandwidth_calculation", saved_);
  }
  OpensWithoutBandwidthMeasurement(const OpensWithoutBandwidthMeasurement&) = delete;
  OpensWithoutBandwidthMeasurement& operator=(const OpensWithoutBandwidthMeasurement&) = delete;

 private:
  bool readable_ = false;
  int32_t saved_ = 1;
};

// A camera object over a handle it does not own: it never closes it, also
// when a test ends early.
template <typename Base = kvAPIplus_Camera>
class BorrowedCamera : public Base {
 public:
  explicit BorrowedCamera(KVHANDLE handle) { this->SetHandle(handle); }
  ~BorrowedCamera() { this->SetHandle(nullptr); }
};

// The size and exposure of an open camera, to put back what a test changed
// on a camera that the next test uses too.
class SavedGeometry {
 public:
  explicit SavedGeometry(KVHANDLE handle) : handle_(handle) {
    kvGetParamFloat(handle_, "exposure", &exposure_);
    kvGetParamInt(handle_, "width", &width_);
    kvGetParamInt(handle_, "height", &height_);
  }
  void Restore() const {
    kvStopAcquisition(handle_);  // refused when none runs
    kvSetParamFloat(handle_, "exposure", exposure_);
    kvSetParamInt(handle_, "width", width_);
    kvSetParamInt(handle_, "height", height_);
  }

 private:
  KVHANDLE handle_;
  float exposure_ = 0.0f;
  int32_t width_ = 0;
  int32_t height_ = 0;
};

}  // namespace wrappertest
