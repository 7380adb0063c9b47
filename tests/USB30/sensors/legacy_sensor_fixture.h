// The fixture the legacy sensor type tests share: a kit USB 3.0 camera of one
// model code, opened through the legacy core with the sensor types' handler
// initialisers registered, the model code mapped to its sensor type, a sensor
// chip attached behind the camera's sensor bank and the test thread on a
// virtual clock. TearDown closes the camera and puts every registration back.
//
// A test file derives its fixture from LegacySensorFixture<Chip>, passes the
// camera's set-up to the constructor, calls SetUp() first in its own SetUp
// (returning when it failed) and TearDown() last in its own TearDown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/sensors/SAL_w5API_Ftbl.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "platform/kv_log.h"
#include "tests/support/fake_hw/access_failure_point.h"
#include "tests/support/fake_hw/legacy_sensor_chip.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_camera_harness.h"

namespace kvtest {

struct LegacySensorSetup {
  // The model code the kit camera reports.
  uint32_t model = 0;
  // The type initialisers to register for the test, by sensor type.
  std::vector<std::pair<uint32_t, SAL_TypeInitFn>> inits;
  // The sensor type the model code maps to (none: the core's own table
  // decides).
  std::optional<uint32_t> mapped_type;
  // The serial format of the sensor bank the chip sits behind.
  uint32_t format = 0;
  // The chip sees the open's traffic (the sensor enable of the open).
  bool attach_before_open = true;
  // The open's waits already run on the virtual clock.
  bool clock_before_open = false;
};

template <typename Chip>
class LegacySensorFixture : public ::testing::Test {
 protected:
  explicit LegacySensorFixture(LegacySensorSetup setup)
      : setup_(std::move(setup)), harness_{LegacyHarnessCamera::kKitUsb3, setup_.model} {}

  void SetUp() override {
    for (const auto& [type, init] : setup_.inits) {
      previous_inits_.emplace_back(type, SAL_w5API_RegisterTypeInit(type, init));
    }
    if (setup_.mapped_type.has_value()) {
      type_row_ = ZtModelCodeRow{setup_.model, *setup_.mapped_type};
      types_ = ZtModelCodeTable{&type_row_, 1};
      previous_types_ = ztSetSalSensorTypes(&types_);
      types_set_ = true;
    }
    kit_ = harness_.kit_camera();
    if (setup_.attach_before_open) Attach();
    if (setup_.clock_before_open) clock_ = std::make_unique<fakehw::VirtualClock>();
    handle_ = harness_.Open();
    ASSERT_NE(nullptr, handle_);
    if (!setup_.attach_before_open) Attach();
    if (clock_ == nullptr) clock_ = std::make_unique<fakehw::VirtualClock>();
    camera_ = handle_->camera;
    sensor_ = &handle_->sensor;
  }

  void TearDown() override {
    if (point_on_ && kit_ != nullptr) kit_->SetFailurePoint(nullptr);
    clock_.reset();
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    if (kit_ != nullptr) kit_->AttachSensorChip(nullptr, setup_.format);
    if (types_set_) ztSetSalSensorTypes(previous_types_);
    for (const auto& [type, previous] : previous_inits_) {
      SAL_w5API_RegisterTypeInit(type, previous);
    }
  }

  // The kit camera's failure point for this test: the test thread's
  // accesses count through it from the first call on (see
  // AccessFailurePoint); TearDown takes it off the camera.
  fakehw::AccessFailurePoint& Point() {
    if (!point_on_) kit_->SetFailurePoint(&point_);
    point_on_ = true;
    return point_;
  }
  // The accesses `change` makes, none failing, and its answer.
  template <typename Change>
  uint64_t Accesses(Change change, int32_t* answer) {
    Point().Count();
    *answer = change();
    const uint64_t n = Point().counted();
    Point().Disarm();
    return n;
  }
  // `change` with its k-th access failing; whether that access was reached.
  template <typename Change>
  int32_t WithFailedAccess(uint64_t k, Change change, bool* reached) {
    Point().FailAt(k);
    const int32_t answer = change();
    *reached = Point().failed();
    Point().Disarm();
    return answer;
  }

  // A sensor register of the camera's bank.
  uint16_t Reg(uint16_t reg) const { return kit_->Sensor(setup_.format, reg); }
  // Vendor requests of one code the camera has received.
  size_t Requests(uint8_t request) const {
    size_t n = 0;
    for (const auto& c : kit_->commands()) n += c.request == request ? 1 : 0;
    return n;
  }
  // HDR on with knee_count knees, the two knee times and the two knee
  // levels (in percent).
  void SetHdr(uint8_t knee_count, uint32_t t1, uint32_t t2, uint32_t kp1, uint32_t kp2) {
    *ztctx::HdrEnable(camera_) = 1;
    ztctx::HdrKneeCount(camera_)[0] = knee_count;
    uint32_t* v = ztctx::HdrKneeValues(camera_);
    v[0] = t1;
    v[1] = t2;
    v[2] = kp1;
    v[3] = kp2;
  }

  LegacySensorSetup setup_;
  LegacyCameraHarness harness_;
  Chip chip_;
  fakehw::LegacyUsb3Camera* kit_ = nullptr;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  SAL_w5API_Sensor* sensor_ = nullptr;
  std::unique_ptr<fakehw::VirtualClock> clock_;

 private:
  void Attach() { kit_->AttachSensorChip(&chip_, setup_.format); }

  fakehw::AccessFailurePoint point_;
  bool point_on_ = false;

  std::vector<std::pair<uint32_t, SAL_TypeInitFn>> previous_inits_;
  ZtModelCodeRow type_row_{};
  ZtModelCodeTable types_{};
  const ZtModelCodeTable* previous_types_ = nullptr;
  bool types_set_ = false;
};

// Runs call with the messages of every level shown and answers what went to
// standard error.
template <typename Call>
std::string Logged(Call call) {
  const uint8_t level = GetTraceLevel();
  const uint8_t enabled = kvAPI_LogEnabled;
  SetTraceLevel(KV_DL_TRACE);
  kvAPI_LogEnable();
  ::testing::internal::CaptureStderr();
  call();
  std::string text = ::testing::internal::GetCapturedStderr();
  SetTraceLevel(level);
  if (enabled == 0) kvAPI_LogDisable();
  return text;
}

// Register writes as the kit's sensor chips log them, for whole-traffic
// comparisons: S a sensor register write, F an FPGA register write, Show the
// list as text ("F2=91 S16=3 ...") for failure messages.
namespace chip_writes {
using Write = fakehw::LegacyLoggingChip::Write;
inline Write S(uint16_t reg, uint16_t value) { return Write{Write::kSensor, reg, value}; }
inline Write F(uint16_t reg, uint16_t value) { return Write{Write::kFpga, reg, value}; }
inline std::string Show(const std::vector<Write>& writes) {
  std::string text;
  for (const Write& w : writes) {
    text += (w.kind == Write::kFpga ? "F" : "S") + std::to_string(w.reg) + "=" +
            std::to_string(w.value) + " ";
  }
  return text;
}
}  // namespace chip_writes

}  // namespace kvtest
