// The close of a USB camera answers the first layer step that refuses it (the
// temperature layer's end, the sensor's switch-off, the correction layer's
// close, the user-set layer's end) and still runs the steps after it and
// gives back everything the camera held.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/EAL/EAL_IF_USB.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/USL/USL_Context.h"
#include "legacy/ztProducts.h"
#include "platform/kv_log.h"
#include "USB30/UsbBackend.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/imx811_board.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/usb_spi_flash.h"
#include "tests/support/fake_hw/zw_personality.h"

namespace test_usb_close_answers_first_refusal_test {
namespace {

const ZTPRODUCTINFO kProducts[] = {
    {0x10048, "", 2048, "ZW-2048", 70, 0, 1, "", 0},
};
constexpr uint8_t kSerialIndex = 3;

// The kit's ZW MIPI camera of model 2048: the USB device, its command
// responder, the firmware flash behind the SPI relay, the ZW personality
// and the IMX811 board.
struct Camera {
  explicit Camera(fakehw::UsbBus* bus) : chip(0x400000, 0x1000), relay(&chip) {
    device = bus->Add(1, 5, kEalUsbVendorId, 0x3002, {1});
    device->descriptor.iSerialNumber = kSerialIndex;
    device->strings[kSerialIndex] = "00010048";
    device->instant_in_timeouts = true;
    responder = std::make_unique<fakehw::UsbCommandResponder>(device);
    fakehw::AttachSpiFlash(responder.get(), &relay);
    personality.Attach(responder.get());
    parts.emplace(fakehw::InstallImx811BoardParts(
        board, fakehw::ZwPersonality::kBoardUnit, fakehw::Imx811Board::kUsb,
        fakehw::Imx811DefaultBoardOptions(fakehw::Imx811Board::kUsb)));
    personality.UseBoard(&board);
  }
  fakehw::UsbDevice* device = nullptr;
  std::unique_ptr<fakehw::UsbCommandResponder> responder;
  kvtest::NorFlash chip;
  fakehw::UsbSpiFlash relay;
  fakehw::ZwPersonality personality;
  fakehw::Board board;
  std::optional<fakehw::Imx811BoardParts> parts;
};
const ZtProductTables kTables = {kProducts, std::size(kProducts), nullptr, 0};

// The close steps a case may make refuse, each counting its calls.
enum Step { kTemperatureEnd, kSensorSwitchOff, kCorrectionClose, kUserSetEnd, kSteps };
int g_calls[kSteps] = {};
Step g_refused = kSteps;

int32_t Answer(Step s) {
  ++g_calls[s];
  return s == g_refused ? GC_ERR_IO : GC_ERR_SUCCESS;
}
GC_ERROR TemperatureEnd(TAL_Context*) { return Answer(kTemperatureEnd); }
int32_t SensorSwitchOff(SAL_Context*) { return Answer(kSensorSwitchOff); }
int32_t CorrectionClose(SCM_Context*) { return Answer(kCorrectionClose); }
GC_ERROR UserSetEnd(USL_Context*) { return Answer(kUserSetEnd); }

class UsbCloseSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    previous_tables_ = ztSetProductTables(&kTables);
    usb_.SetSensorInitializationDisable(true);
  }
  void TearDown() override {
    ztSetProductTables(previous_tables_);
    TraceLevel = saved_level_;
  }
  // The kit camera, opened, with the close steps replaced.
  CAL_Context* OpenWithCountedCloseSteps() {
    EXPECT_EQ(0, usb_.Enumerate());
    EAL_Device* device = usb_.GetEnumeratedDevice(0);
    if (device == nullptr) return nullptr;
    CAL_Context* ctx = nullptr;
    if (usb_.OpenDeviceHandler(device, reinterpret_cast<void**>(&ctx)) != GC_ERR_SUCCESS) {
      return nullptr;
    }
    ctx->TAL_ctx.handlers.Deinitialize = TemperatureEnd;
    ctx->SAL_ctx.handlers.DisableSensor = SensorSwitchOff;
    ctx->SCM_ctx.handlers.Close = CorrectionClose;
    ctx->USL_ctx.handlers.Deinitialize = UserSetEnd;
    return ctx;
  }

  fakehw::UsbBus bus_;
  Camera camera_{&bus_};
  EAL_IF_USB usb_;
  uint8_t saved_level_ = 0;
  const ZtProductTables* previous_tables_ = nullptr;
};

TEST_F(UsbCloseSteps, ARefusedStepIsTheAnswerAndEveryStepStillRuns) {
  struct Case {
    const char* what;
    Step refused;
    int32_t expected;
  };
  const Case cases[] = {
      {"nothing refused", kSteps, GC_ERR_SUCCESS},
      {"temperature layer end", kTemperatureEnd, GC_ERR_IO},
      {"sensor switch-off", kSensorSwitchOff, GC_ERR_IO},
      {"correction layer close", kCorrectionClose, GC_ERR_IO},
      {"user-set layer end", kUserSetEnd, GC_ERR_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CAL_Context* ctx = OpenWithCountedCloseSteps();
    ASSERT_NE(nullptr, ctx);
    std::fill(std::begin(g_calls), std::end(g_calls), 0);
    g_refused = c.refused;
    EXPECT_EQ(c.expected, usb_.CloseDeviceHandler(ctx));
    for (int s = 0; s < kSteps; ++s) EXPECT_EQ(1, g_calls[s]) << "step " << s;
    // The camera is given back whatever the step answered.
    EXPECT_EQ(0, bus_.counts().live_handles);
    EXPECT_EQ(0, UsbUsageCount());
    EXPECT_FALSE(UsbEventThreadRunning());
  }
  g_refused = kSteps;
}

}  // namespace
}  // namespace test_usb_close_answers_first_refusal_test
