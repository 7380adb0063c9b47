// The kit's ZV GPE cameras opened by the USB enumerator with sensor
// initialisation on: a type-34, a type-39 and a type-4 model come out of the
// GPE variant's Initialize merged (timings 7 and 8) with trigger, test
// pattern and corrections off and shutter mode 1, and their data-path table
// goes with the close (the leak check sees it); a microcontroller that takes
// no memory write fails the open.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/EAL/EAL_IF_USB.h"
#include "Layers/SAL/B/SAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_USB_ZV_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Table.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/camera_models/usb_listed_camera_support.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_zv_gpe_open_test {
namespace {

constexpr uint8_t kMcuMemoryWrite = 0xEA;

// A ZV camera of the model listed by the enumerator and opened by it on
// virtual time; closed at the end.
class ZvUsbOpen {
 public:
  explicit ZvUsbOpen(uint32_t model_id) : kit_(fakehw::PresentUsbKitCamera(model_id)) {
    if (kit_ == nullptr || kit_->zv_mcu() == nullptr) return;
    folder_ = std::make_unique<kvtest::WorkingFolder>(kit_->working_files());
    device_ = usb_listed_camera_test::ListAndFind(usb_, kit_->serial());
  }
  ~ZvUsbOpen() {
    if (ctx_ != nullptr) {
      EXPECT_EQ(usb_.CloseDeviceHandler(ctx_), GC_ERR_SUCCESS);
    }
  }
  ZvUsbOpen(const ZvUsbOpen&) = delete;
  ZvUsbOpen& operator=(const ZvUsbOpen&) = delete;

  bool ready() const { return device_ != nullptr; }
  int32_t Open() {
    fakehw::VirtualClock clock;
    const int32_t r = usb_.OpenDeviceHandler(device_, reinterpret_cast<void**>(&ctx_));
    if (r != GC_ERR_SUCCESS) ctx_ = nullptr;
    return r;
  }
  SAL_Context* sal() { return ctx_ != nullptr ? &ctx_->SAL_ctx : nullptr; }
  CAL_Context* cal() { return ctx_; }
  fakehw::McuPersonality& mcu() { return *kit_->zv_mcu(); }
  fakehw::ZvFpgaRegisters& fpga() { return *kit_->zv_fpga(); }

 private:
  std::unique_ptr<fakehw::UsbKitCamera> kit_;
  std::unique_ptr<kvtest::WorkingFolder> folder_;
  EAL_IF_USB usb_;
  EAL_Device* device_ = nullptr;
  CAL_Context* ctx_ = nullptr;
};

TEST(ZvGpeOpen, EachSensorTypeOpensMergedWithTriggerAndTestPatternOff) {
  for (const uint32_t model : {500u, 888u, 887u}) {
    SCOPED_TRACE(model);
    ZvUsbOpen camera(model);
    ASSERT_TRUE(camera.ready());
    int32_t r = GC_ERR_ERROR;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { r = camera.Open(); });
    ASSERT_EQ(r, GC_ERR_SUCCESS) << log;
    SAL_Context* sal = camera.sal();
    EXPECT_EQ(sal->handlers.Initialize, SAL_USB_ZV_GPE_Initialize);
    EXPECT_EQ(SAL_USB_ZV_GP_GetPixSeq(sal), SAL_USB_ZV_PIXSEQ_TWO_VALUES);
    EXPECT_EQ(SAL_USB_ZV_GP_GetChMux(sal), SAL_USB_ZV_CHMUX_MERGED);
    EXPECT_EQ(SAL_USB_ZV_GP_GetChannelTiming(sal, SAL_USB_ZV_DP_PROC_CHANNEL_1), 7u);
    EXPECT_EQ(SAL_USB_ZV_GP_GetChannelTiming(sal, SAL_USB_ZV_DP_PROC_CHANNEL_2), 8u);
    EXPECT_EQ(camera.mcu().Leader()[29] & 0x40, 0) << "trigger on";
    EXPECT_EQ(camera.fpga().Get(SAL_USB_ZV_REG_CONTROL) & SAL_USB_ZV_GPE_TEST_PATTERN_ON, 0u);
    EXPECT_EQ(sal->definition.TestPattern.value, 0u);
    EXPECT_EQ(sal->definition.SensorShutterMode.value, 1u);
    uint32_t on = 9;
    ASSERT_EQ(USB_ZV_GetColumnCorrection(sal->DAL_context, &on), GC_ERR_SUCCESS);
    EXPECT_EQ(on, 0u);
    EXPECT_EQ(sal->spec_contexts.spec_context2.size, SAL_USB_ZV_SPEC_CONTEXT_SIZE);
  }
}

// Initialize answers the host's code at its first memory write; the
// enumerator fails the open and hands out no context.
TEST(ZvGpeOpen, AMicrocontrollerFailureFailsTheOpen) {
  ZvUsbOpen camera(888);
  ASSERT_TRUE(camera.ready());
  camera.mcu().FailCommand(kMcuMemoryWrite);
  int32_t r = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(4, [&] { r = camera.Open(); });
  EXPECT_EQ(r, GC_ERR_NOT_INITIALIZED);
  EXPECT_EQ(camera.cal(), nullptr);
  EXPECT_NE(log.find("SAL_USB_ZV_GPE_Initialize"), std::string::npos) << log;
  EXPECT_NE(log.find("EAL_IF_USB::InitializeContexts - Error: SAL Initialize\n"),
            std::string::npos)
      << log;
  for (const auto& [reg, value] : camera.fpga().writes()) {
    EXPECT_NE(reg, SAL_USB_ZV_REG_CONTROL) << "a later step ran";
  }
}

}  // namespace
}  // namespace test_zv_gpe_open_test
