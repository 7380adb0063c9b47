// The kit's AR2020CS cameras (1566 colour, 1567 mono, 1833 colour without
// the dual-ADC features) opened by the USB enumerator on the kit's CX3
// camera with the sensor's register bank, sensor initialisation disabled
// (the sensor's start is not written yet): the table the AR2020CS entry
// builds per model over the bridge's common handlers, streaming on and off
// through the sensor, and a refused sensor write in the clocking that ends
// SetWidth.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/EAL/EAL_IF_USB.h"
#include "Layers/SAL/B/SAL_AR2020CS.h"
#include "Layers/SAL/B/SAL_AR2020CS_StandIns.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "platform/kv_log.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/camera_models/usb_listed_camera_support.h"
#include "tests/Layers/SAL/slot_table_support.h"
#include "tests/support/fake_hw/ar2020cs_bank.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_ar2020cs_open_test {
namespace {

using slot_table_test::SlotAt;

// A kit AR2020CS camera listed by the enumerator and opened by it with
// sensor initialisation disabled, on virtual time, the log silenced.
class Ar2020csCamera {
 public:
  explicit Ar2020csCamera(uint32_t model_id) : kit_(fakehw::PresentUsbKitCamera(model_id)) {
    if (kit_ == nullptr || kit_->cx3() == nullptr || kit_->cx3()->ar2020cs() == nullptr) return;
    folder_ = std::make_unique<kvtest::WorkingFolder>(kit_->working_files());
    device_ = usb_listed_camera_test::ListAndFind(usb_, kit_->serial());
    if (device_ == nullptr) return;
    usb_.SetSensorInitializationDisable(true);
    open_code_ = usb_.OpenDeviceHandler(device_, reinterpret_cast<void**>(&ctx_));
    if (open_code_ != GC_ERR_SUCCESS) ctx_ = nullptr;
  }
  ~Ar2020csCamera() {
    if (ctx_ != nullptr) EXPECT_EQ(GC_ERR_SUCCESS, usb_.CloseDeviceHandler(ctx_));
  }
  Ar2020csCamera(const Ar2020csCamera&) = delete;
  Ar2020csCamera& operator=(const Ar2020csCamera&) = delete;

  int32_t open_code() const { return open_code_; }
  bool open() const { return ctx_ != nullptr; }
  SAL_Context* sal() { return &ctx_->SAL_ctx; }
  DAL_Context* dal() { return &ctx_->DAL_ctx; }
  SAL_Handlers& slots() { return ctx_->SAL_ctx.handlers; }
  fakehw::Ar2020csBank& bank() { return *kit_->cx3()->ar2020cs(); }
  fakehw::Cx3Personality& bridge() { return *kit_->cx3(); }

 private:
  fakehw::VirtualClock clock_;  // first: the open sleeps
  KvLogQuietScope quiet_;
  std::unique_ptr<fakehw::UsbKitCamera> kit_;
  std::unique_ptr<kvtest::WorkingFolder> folder_;
  EAL_IF_USB usb_;
  EAL_Device* device_ = nullptr;
  CAL_Context* ctx_ = nullptr;
  int32_t open_code_ = GC_ERR_ERROR;
};

// The slots the bridge's common fill writes, with their handlers.
std::vector<std::pair<uint32_t, const void*>> BridgeSlots() {
  SAL_Context bare{};
  SAL_MIPI_CX3_Fill_Handlers(&bare);
  std::vector<std::pair<uint32_t, const void*>> out;
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    if (SlotAt(bare.handlers, slot) != nullptr) out.emplace_back(slot, SlotAt(bare.handlers, slot));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The table per model.

TEST(Ar2020csOpen, EveryModelGetsTheFileOverTheBridgeAndOnly1833LacksTheDualAdcSetters) {
  SAL_Context defaults{};
  SAL_Default_Fill_Handlers(&defaults);
  const auto bridge = BridgeSlots();
  ASSERT_EQ(25u, bridge.size());
  struct Case {
    uint32_t model;
    bool dual_adc;
  };
  for (const Case c : {Case{1566, true}, Case{1567, true}, Case{1833, false}}) {
    SCOPED_TRACE(c.model);
    Ar2020csCamera cam(c.model);
    ASSERT_TRUE(cam.open()) << cam.open_code();
    const SAL_Handlers& h = cam.slots();
    EXPECT_EQ(&SAL_AR2020CS_Initialize_StandIn, h.Initialize);
    EXPECT_EQ(&SAL_AR2020CS_AcquisitionStop, h.AcquisitionAbort);
    EXPECT_EQ(&SAL_AR2020CS_SetWidth, h.SetWidth);
    const SAL_CameraDefinition& d = cam.sal()->definition;
    if (c.dual_adc) {
      EXPECT_EQ(&SAL_AR2020CS_SetDualADCMode_StandIn, h.SetDualADCMode);
      EXPECT_EQ(&SAL_AR2020CS_SetDualADCGainRatio_StandIn, h.SetDualADCGainRatio);
      EXPECT_NE(0, d.DualADCMode.available);
      EXPECT_NE(0, d.DualADCGainRatio.available);
    } else {
      EXPECT_EQ(defaults.handlers.SetDualADCMode, h.SetDualADCMode);
      EXPECT_EQ(defaults.handlers.SetDualADCGainRatio, h.SetDualADCGainRatio);
      EXPECT_EQ(0, d.DualADCMode.available);
      EXPECT_EQ(0, d.DualADCGainRatio.available);
    }
    // The bridge's handlers stay but where the file writes its own.
    std::vector<uint32_t> replaced;
    for (const auto& [slot, handler] : bridge) {
      if (SlotAt(h, slot) != handler) replaced.push_back(slot);
    }
    EXPECT_EQ(std::vector<uint32_t>{SAL_SLOT_SetMetadataSamplingMode}, replaced);
  }
}

// ---------------------------------------------------------------------------
// Streaming.

TEST(Ar2020csOpen, AbortStopsStreamingAndStartOnAStreamingSensorOnlyStartsTheCounters) {
  Ar2020csCamera cam(1566);
  ASSERT_TRUE(cam.open()) << cam.open_code();

  cam.bank().SetReg(0x0100, 0x0100);
  cam.sal()->acquisition_running = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, cam.slots().AcquisitionAbort(cam.sal()));
  EXPECT_FALSE(cam.bank().Streaming());
  EXPECT_EQ(0, cam.sal()->acquisition_running);

  cam.bank().SetReg(0x0100, 0x0100);
  cam.bank().ClearLog();
  cam.dal()->frames_delivered = 5;
  cam.dal()->frames_incomplete = 2;
  ASSERT_EQ(GC_ERR_SUCCESS, cam.slots().AcquisitionStart(cam.sal()));
  EXPECT_TRUE(cam.bank().Writes().empty());
  EXPECT_EQ(std::vector<uint16_t>{0x0100}, cam.bank().Reads());
  EXPECT_EQ(1, cam.sal()->acquisition_running);
  EXPECT_EQ(0u, cam.dal()->frames_delivered);
  EXPECT_EQ(0u, cam.dal()->frames_incomplete);
}

// ---------------------------------------------------------------------------
// A refused sensor write in the clocking.

TEST(Ar2020csOpen, ARefusedClockingWriteEndsSetWidthWithItsCodeAndNothingAfter) {
  Ar2020csCamera cam(1566);
  ASSERT_TRUE(cam.open()) << cam.open_code();
  SAL_Context* sal = cam.sal();
  sal->definition.OffsetX.value = 0;
  const uint32_t width = 100 * sal->definition.Width.inc;

  // The code that the refused write answers on its own.
  cam.bank().FailWrite(0x0112);
  const int32_t refused = cam.slots().SetSensorRegister(sal, 0x0112, 0x0A0A);
  ASSERT_NE(GC_ERR_SUCCESS, refused);

  cam.bank().ClearLog();
  cam.bridge().ClearLog();
  cam.bank().FailWrite(0x0112);
  EXPECT_EQ(refused, cam.slots().SetWidth(sal, width));
  const auto accesses = cam.bank().Accesses();
  ASSERT_FALSE(accesses.empty());
  EXPECT_TRUE(accesses.back().refused) << "nothing after the refused write";
  EXPECT_EQ(0x0112, accesses.back().address);
  EXPECT_FALSE(cam.bank().WritesOf(0x034C).empty()) << "the window came first";
  for (const auto& r : cam.bridge().ControllerWrites()) {
    EXPECT_NE(132, r.request) << "the clocking's bridge byte";
  }
}

}  // namespace
}  // namespace test_ar2020cs_open_test
