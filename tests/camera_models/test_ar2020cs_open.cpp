// The kit's AR2020CS cameras (1566 colour, 1567 mono, 1833 colour without
// the dual-ADC features) opened by the USB enumerator on the kit's CX3
// camera with the sensor's register bank: the table the AR2020CS entry
// builds per model over the bridge's common handlers, the state Initialize
// leaves with and without sensor initialisation (and a second Initialize
// on an open camera), streaming on and off through the sensor, and a
// refused sensor write in the clocking that ends SetWidth.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/EAL/EAL_IF_USB.h"
#include "Layers/SAL/B/SAL_AR2020CS.h"
#include "Layers/SAL/B/SAL_AR2020CS_Lines.h"
#include "Layers/SAL/B/SAL_AR2020CS_Modes.h"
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

// A kit AR2020CS camera listed by the enumerator and opened by it (sensor
// initialisation disabled unless asked for), on virtual time, the log
// silenced.
enum class SensorInit { kDisabled, kEnabled };

class Ar2020csCamera {
 public:
  explicit Ar2020csCamera(uint32_t model_id, SensorInit init = SensorInit::kDisabled)
      : kit_(fakehw::PresentUsbKitCamera(model_id)) {
    if (kit_ == nullptr || kit_->cx3() == nullptr || kit_->cx3()->ar2020cs() == nullptr) return;
    folder_ = std::make_unique<kvtest::WorkingFolder>(kit_->working_files());
    device_ = usb_listed_camera_test::ListAndFind(usb_, kit_->serial());
    if (device_ == nullptr) return;
    usb_.SetSensorInitializationDisable(init == SensorInit::kDisabled);
    open_code_ = usb_.OpenDeviceHandler(device_, reinterpret_cast<void**>(&ctx_));
    if (open_code_ != GC_ERR_SUCCESS) ctx_ = nullptr;
  }
  ~Ar2020csCamera() {
    if (ctx_ != nullptr) {
      EXPECT_EQ(GC_ERR_SUCCESS, usb_.CloseDeviceHandler(ctx_));
    }
  }
  Ar2020csCamera(const Ar2020csCamera&) = delete;
  Ar2020csCamera& operator=(const Ar2020csCamera&) = delete;

  int32_t open_code() const { return open_code_; }
  bool open() const { return ctx_ != nullptr; }
  SAL_Context* sal() { return &ctx_->SAL_ctx; }
  DAL_Context* dal() { return &ctx_->DAL_ctx; }
  SAL_Handlers& slots() { return ctx_->SAL_ctx.handlers; }
  // Sensor initialisation on again, as a service tool switches it: unit 2,
  // register 4097, value 0 (while it is off no camera write goes out).
  void EnableSensorWrites() {
    CHF_Context* chf = &ctx_->CHF_ctx;
    ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitSelector(chf, 2));
    ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegisterSelector(chf, 4097));
    ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegister(chf, 0));
  }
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
    EXPECT_EQ(&SAL_AR2020CS_Initialize, h.Initialize);
    EXPECT_EQ(&SAL_AR2020CS_AcquisitionStop, h.AcquisitionAbort);
    EXPECT_EQ(&SAL_AR2020CS_SetWidth, h.SetWidth);
    const SAL_CameraDefinition& d = cam.sal()->definition;
    if (c.dual_adc) {
      EXPECT_EQ(&SAL_AR2020CS_SetDualADCMode, h.SetDualADCMode);
      EXPECT_EQ(&SAL_AR2020CS_SetDualADCGainRatio, h.SetDualADCGainRatio);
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
// Initialize.

TEST(Ar2020csOpen, InitializeRunsToItsEndOnEveryModel) {
  for (const uint32_t model : {1566u, 1567u, 1833u}) {
    SCOPED_TRACE(model);
    Ar2020csCamera cam(model, SensorInit::kEnabled);
    ASSERT_TRUE(cam.open()) << cam.open_code();
    const SAL_Context* sal = cam.sal();
    const SAL_CameraDefinition& d = sal->definition;
    EXPECT_EQ(0u, d.DualADCMode.value);
    EXPECT_EQ(8u, sal->absolute_offset_x);
    EXPECT_EQ(8u, sal->absolute_offset_y);
    EXPECT_FLOAT_EQ(0.0f, d.Gain.value);
    EXPECT_FLOAT_EQ(47.625f, d.Gain.max);
    EXPECT_NE(nullptr, SAL_AR2020CS_LineRecordAt(cam.sal(), 0)) << "the line table";
    fakehw::Ar2020csBank& bank = cam.bank();
    // Linear readout with its pedestal, then the closing register steps.
    EXPECT_EQ(42, bank.Reg(0x0008));
    EXPECT_NE(0, bank.Reg(0x301A) & 0x0008);
    EXPECT_EQ(0xFF01, bank.Reg(0x3060));
    EXPECT_EQ(0x0114, bank.Reg(0x4000)) << "the sequencer program";
    EXPECT_EQ(0x0030, bank.Reg(0x551E)) << "its tail";
    EXPECT_EQ(1, bank.Reg(0x3EC6)) << "embedded data on";
    EXPECT_EQ(1, bank.Byte(0x0138));
    EXPECT_EQ(0x0022, bank.Reg(0x30C4) & 0x0022);
    EXPECT_EQ(0x0280, bank.Reg(0x30C2) & 0x0380);
    EXPECT_EQ(0, bank.Reg(0x3062)) << "gain code 0";
  }
}

TEST(Ar2020csOpen, WithSensorInitDisabledOnlyTheStartAndTheLineTableRunAndAgainFreesTheOld) {
  Ar2020csCamera cam(1566);
  ASSERT_TRUE(cam.open()) << cam.open_code();
  SAL_Context* sal = cam.sal();
  // Registers of the sensor set-up (orientation, program, mode list,
  // pedestal, embedded data, gain, the closing steps): none written.
  const auto expect_no_set_up = [&cam] {
    for (const uint16_t address :
         {0x0101, 0x4000, 0x5400, 0x0008, 0x3EC6, 0x0138, 0x3062, 0x30C2}) {
      EXPECT_TRUE(cam.bank().WritesOf(address).empty()) << std::hex << address;
    }
  };
  expect_no_set_up();
  EXPECT_NE(nullptr, SAL_AR2020CS_LineRecordAt(sal, 0));
  EXPECT_EQ(0u, sal->definition.DualADCMode.value);
  EXPECT_EQ(8u, sal->absolute_offset_x);
  EXPECT_EQ(8u, sal->absolute_offset_y);

  // Again on the open camera: a new line table (the old one freed: the
  // sanitizer's leak check at exit holds the close to it).
  sal->definition.DualADCMode.value = 1;
  sal->absolute_offset_x = 0;
  cam.bank().ClearLog();
  ASSERT_EQ(GC_ERR_SUCCESS, cam.slots().Initialize(sal));
  expect_no_set_up();
  EXPECT_NE(nullptr, SAL_AR2020CS_LineRecordAt(sal, 0));
  EXPECT_EQ(0u, sal->definition.DualADCMode.value);
  EXPECT_EQ(8u, sal->absolute_offset_x);
}

// ---------------------------------------------------------------------------
// Streaming.

TEST(Ar2020csOpen, AbortStopsStreamingAndStartOnAStreamingSensorOnlyStartsTheCounters) {
  Ar2020csCamera cam(1566);
  ASSERT_TRUE(cam.open()) << cam.open_code();
  cam.EnableSensorWrites();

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
  cam.EnableSensorWrites();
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
