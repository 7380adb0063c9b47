// Writes of the legacy camera families that the camera refuses, and what the
// callers see of them: the cooler polls (zl and zf), the zf profile's
// control bits, the zf ToF arming's trigger pulse and the za profile's
// packet size. The zf and zl cameras are the kit USB 3.0 camera with the
// real family and the direct TG port (whose nth write fails on request); the
// za camera is the kit USB 2.0 camera, whose requests stall on request.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB20/transport/Usb20Transport.h"
#include "legacy/comStatusThread.h"
#include "legacy/w5api.h"
#include "legacy/zaFamily.h"
#include "legacy/zfFamily.h"
#include "legacy/zfModeQueue.h"
#include "legacy/zlFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "tests/support/fake_hw/legacy_direct_port.h"
#include "tests/support/fake_hw/legacy_tg_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_za_profile.h"
#include "tests/support/legacy_zf_profile.h"

namespace test_legacy_family_refused_writes_test {

namespace {

constexpr uint32_t kZfCode = ('Z' << 24) | ('F' << 16) | ('0' << 8) | '1';
constexpr uint32_t kZlCode = ('Z' << 24) | ('L' << 16) | ('0' << 8) | '1';
constexpr int32_t kPortFailure = static_cast<int32_t>(fakehw::LegacyDirectTgPort::kFailed);

// The kit USB 3.0 camera with the zf family (or the zl family over it),
// cooled, initialised, its status thread stopped, on a virtual clock that
// the thermal model follows.
class TgCamera {
 public:
  explicit TgCamera(bool zl) {
    const uint32_t code = zl ? kZlCode : kZfCode;
    const char* profile = zl ? "ZL01.TM" : "ZF01.TM";
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb3, code, true, 0, 1);
    const ZtModelRow row = zl ? ZtModelRow{{code, 0, 0}, profile, 0, zl_InitFtbl, 3,
                                           kZtModelChoiceNone}
                              : ZtModelRow{{code, 0, 0}, profile, 0, zf_InitFtbl, 1,
                                           kZtModelChoiceNone};
    harness_->UseRealFamily(row);
    harness_->AddFile(profile, kvtest::ZfOneModeProfile({}));
    port_ = &harness_->UseDirectPort();
  }
  ~TgCamera() {
    port_->FailTgWriteAt(0);
    if (model_ != nullptr) model_->SetClock(nullptr);
    clock_.reset();
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    harness_.reset();
  }
  TgCamera(const TgCamera&) = delete;
  TgCamera& operator=(const TgCamera&) = delete;

  // Opens and initialises the camera; the status thread is stopped and the
  // modes the parse queued are loaded.
  void Open() {
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    ASSERT_EQ(KV_OK, com_CameraStatusThreadControl(handle_, camera_, 0));
    ASSERT_EQ(KV_OK, camera_->camera_ftbl.PollStatus(handle_, camera_));
    clock_ = std::make_unique<fakehw::VirtualClock>(100000);
    model_ = harness_->tg_model();
    fakehw::VirtualClock* clock = clock_.get();
    model_->SetClock([clock] { return clock->Now(); });
  }

  // The zf regulation's tables: a chip that follows the wanted difference,
  // drive 0 below -20 degrees of difference, rising above.
  void SetUpRegulation() {
    double* tadj = ztctx::tadj(camera_);
    for (int i = 0; i < 6; ++i) tadj[i] = 0.0;
    tadj[4] = 4.0;  // "TADJ_T"
    *ztctx::ptd000(camera_) = 0.0;
    *ztctx::ptd255(camera_) = 0.0;
    const double t[6] = {-100, -20, 0, 20, 40, 100};
    const double v[6] = {10, 0, 50, 120, 200, 255};
    std::memcpy(ztctx::ptbl_t(camera_), t, sizeof(t));
    std::memcpy(ztctx::ptbl_v(camera_), v, sizeof(v));
    *ztctx::housing_max_temperature(camera_) = 0.0;
    *ztctx::cooling_target_min(camera_) = -1000.0;
    *ztctx::cooler_difference(camera_) = 0.0;
    *ztctx::peltier_drive(camera_) = 0;
    *ztctx::cooling_on(camera_) = 1;
    *ztctx::cooling_target(camera_) = 0.0f;
    model_->SetHousing(30.0);
    // The next poll a second from now runs a step.
    *ztctx::cooler_step_time(camera_) = clock_->Now();
  }

  // A second later: the status read, then the family's cooler poll.
  int32_t PollCooler() {
    clock_->Advance(1000);
    EXPECT_EQ(KV_OK, camera_->camera_ftbl.PollStatus(handle_, camera_));
    return camera_->camera_ftbl.PollCooler(handle_, camera_);
  }

  // The TG writes the port saw since access `from`.
  std::vector<fakehw::LegacyDirectTgPort::TgAccess> WritesSince(size_t from) const {
    std::vector<fakehw::LegacyDirectTgPort::TgAccess> writes;
    const auto all = port_->tg_accesses();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].write) writes.push_back(all[i]);
    }
    return writes;
  }
  size_t accesses() const { return port_->tg_accesses().size(); }

  ZTDEVICEHANDLE* h() const { return handle_; }
  _CAMERA* c() const { return camera_; }
  fakehw::LegacyDirectTgPort& port() { return *port_; }
  fakehw::LegacyTgModel& model() { return *model_; }

 private:
  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  fakehw::LegacyDirectTgPort* port_ = nullptr;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  fakehw::LegacyTgModel* model_ = nullptr;
  std::unique_ptr<fakehw::VirtualClock> clock_;
};

// ---- the cooler polls ------------------------------------------------------------------

struct CoolerCase {
  const char* name;
  bool zl;
  bool cooling;  // zl: ztSetCooling's switch (zf: always cooling)
  int failing_write;
  // What the camera holds afterwards; the next poll (nothing failing).
  std::function<void(TgCamera&)> check;
};

TEST(LegacyDroppedResults, ACoolerPollAnswersAWriteTheCameraRefused) {
  const CoolerCase cases[] = {
      {"zl, cooling off: the control byte", true, false, 1,
       [](TgCamera& cam) {
         EXPECT_EQ(KV_OK, cam.PollCooler());
         EXPECT_TRUE(cam.model().ControlBit(0));
       }},
      {"zl, cooling on: the control byte after both sets", true, true, 3,
       [](TgCamera& cam) {
         EXPECT_FALSE(cam.model().CoolerSet(1).empty());
         EXPECT_FALSE(cam.model().CoolerSet(2).empty());
         EXPECT_EQ(KV_OK, cam.PollCooler());
         EXPECT_FALSE(cam.model().ControlBit(0));
       }},
      {"zf, the drive starts: the control bit", false, true, 1,
       [](TgCamera& cam) {
         // Nothing is kept: the next poll sends the change again.
         EXPECT_EQ(0u, *ztctx::peltier_drive(cam.c()));
         EXPECT_EQ(0u, cam.model().peltier_drive());
         const size_t from = cam.accesses();
         EXPECT_EQ(KV_OK, cam.PollCooler());
         const auto writes = cam.WritesSince(from);
         ASSERT_EQ(2u, writes.size());
         EXPECT_EQ(kZfControlAddress, writes[0].address);
         EXPECT_EQ(kZfPeltierAddress, writes[1].address);
         EXPECT_NE(0u, *ztctx::peltier_drive(cam.c()));
         EXPECT_EQ(*ztctx::peltier_drive(cam.c()), cam.model().peltier_drive());
       }},
      {"zf, the drive starts: the Peltier byte", false, true, 2,
       [](TgCamera& cam) {
         EXPECT_EQ(0u, *ztctx::peltier_drive(cam.c()));
         const size_t from = cam.accesses();
         EXPECT_EQ(KV_OK, cam.PollCooler());
         const auto writes = cam.WritesSince(from);
         ASSERT_FALSE(writes.empty());
         EXPECT_EQ(kZfPeltierAddress, writes.back().address);
         EXPECT_NE(0u, *ztctx::peltier_drive(cam.c()));
         EXPECT_EQ(*ztctx::peltier_drive(cam.c()), cam.model().peltier_drive());
       }},
  };
  for (const CoolerCase& k : cases) {
    SCOPED_TRACE(k.name);
    TgCamera cam(k.zl);
    ASSERT_NO_FATAL_FAILURE(cam.Open());
    if (k.zl) {
      ASSERT_EQ(KV_OK, ztSetCooling(cam.h(), k.cooling ? 1 : 0, 15.0f));
    } else {
      cam.SetUpRegulation();
    }
    const size_t from = cam.accesses();
    cam.port().FailTgWriteAt(k.failing_write);
    EXPECT_EQ(kPortFailure, cam.PollCooler());
    EXPECT_EQ(static_cast<size_t>(k.failing_write), cam.WritesSince(from).size());
    cam.port().FailTgWriteAt(0);
    k.check(cam);
  }
}

// ---- the zf profile's control bits and the ToF arming ------------------------------------

TEST(LegacyDroppedResults, AZfProfileParseAnswersRefusedControlBits) {
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE("control write " + std::to_string(failing));
    TgCamera cam(false);
    ASSERT_NO_FATAL_FAILURE(cam.Open());
    // A later parse of an applied profile writes only the control bits (and
    // reads the time stamp offset).
    ASSERT_NE(0u, *ztctx::profile_applied_once(cam.c()));
    const size_t from = cam.accesses();
    cam.port().FailTgWriteAt(failing);
    EXPECT_EQ(kPortFailure, zf_ParseProfile(cam.h(), cam.c(), nullptr));
    // The writes stop at the refused one.
    const auto writes = cam.WritesSince(from);
    EXPECT_EQ(static_cast<size_t>(failing), writes.size());
    for (const auto& w : writes) EXPECT_EQ(kZfControlAddress, w.address);
    cam.port().FailTgWriteAt(0);
    EXPECT_EQ(KV_OK, zf_ParseProfile(cam.h(), cam.c(), nullptr));
  }
}

// The status thread's part while the ToF arming waits: it loads what is
// pending from its own thread; the second time, the next TG write (the
// trigger pulse) is made to fail.
struct TofScript {
  fakehw::LegacyDirectTgPort* port = nullptr;
  int calls = 0;
};
TofScript& Tof() {
  static TofScript script;
  return script;
}
int32_t LoadAndFailThePulse(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  std::thread([&] { (void)zf_LoadTG(handle, camera); }).join();
  if (++Tof().calls == 2) Tof().port->FailTgWriteAt(1);
  return *ztctx::in_flight_counter(camera) == 0 ? 1 : 0;
}

TEST(LegacyDroppedResults, AZfTofSetModeAnswersAPulseThatNeverReachedTheCamera) {
  TgCamera cam(false);
  ASSERT_NO_FATAL_FAILURE(cam.Open());
  _CAMERA* c = cam.c();
  *ztctx::do_tof(c) = 1;
  *ztctx::gpio_mode(c) = 5;
  *ztctx::trigger_mode(c) = 1;
  cam.model().SetReadyBits(0x10);
  Tof() = TofScript{&cam.port(), 0};
  ztCameraFtblOf(c)->IsSetModeComplete = &LoadAndFailThePulse;
  const size_t controls = cam.model().control_log().size();
  EXPECT_EQ(kPortFailure, zf_SetMode(cam.h(), c, 8000, 0, nullptr, 0, 0, 0, 0));
  EXPECT_EQ(2, Tof().calls);
  // The pulse's lowering still went out; its raising did not.
  const std::vector<uint8_t> log = cam.model().control_log();
  ASSERT_GT(log.size(), controls);
  EXPECT_EQ(0x05, log.back());
  for (size_t i = controls; i < log.size(); ++i) EXPECT_NE(0x85, log[i]) << i;
  // The trigger mode is the caller's again.
  EXPECT_EQ(1u, *ztctx::trigger_mode(c));
  ztCameraFtblOf(c)->IsSetModeComplete = nullptr;
}

// ---- the za profile's packet size ----------------------------------------------------------

TEST(LegacyDroppedResults, AZaProfileAnswersARefusedPacketSize) {
  kvtest::ZaTestMode mode;
  mode.width = 320;
  mode.height = 240;
  kvtest::LegacyCameraHarness harness(kvtest::LegacyHarnessCamera::kKitUsb2,
                                      kvtest::LegacyCameraHarness::kKitUsb2ModelCode);
  harness.UseZaFamily(kvtest::ZaProfile({mode}));
  harness.fx2_camera()->SetTemperature(25.0);
  harness.fx2_camera()->FailWhen([](const fakehw::LegacyFx2Camera::Request& r) {
    return r.request == kVr20RegWrite && r.value == kZaRegPacketSize;
  });
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  EXPECT_NE(KV_OK, ztInitializeHardware(handle));
  // Not marked parsed: the next initialisation sets the camera up again.
  EXPECT_EQ(0u, *ztctx::za_profile_parsed(handle->camera));
  EXPECT_EQ(0u, harness.fx2_camera()->Register(kZaRegPacketSize));

  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

}  // namespace

}  // namespace test_legacy_family_refused_writes_test
