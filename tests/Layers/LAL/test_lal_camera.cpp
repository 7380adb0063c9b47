// A PCIe camera with a lens, built in the kit's CAL harness the way the PCIe
// enumerator builds one (the lens fill and initialisation at open) and
// driven through the GenTL-style client calls: switch on, aperture, focus,
// name and serial, switch off; a lens that goes silent and a missing
// switch-on acknowledge, each followed by a switch-on that starts over.
#include <fcntl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/LAL/LAL_EF.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/TAL/TAL_Default.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace {

using Kind = fakehw::LensControllerModel::Kind;

constexpr DAL_CameraAttributes kPcieAttributes = {700, 30, 3, 1, 0, 0};

// Each test calls Build first with the lens it wants; until then the client handle and the lens
// context are null. The client calls go through h_, while lens_ shows what the modelled lens
// really did, so a test can compare the two sides.
class LensCamera : public ::testing::Test {
 protected:
  void Build(const fakehw::LensControllerModel::Options& options) {
    camera_ = driver_.AddCamera(0x2301);
    lens_ = fakehw::InstallLensController(camera_->board, 0, options);
    fd_ = DAL_PCIe_GetDriver()->open(camera_->node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    fakehw::CalSetup setup;
    setup.attributes = kPcieAttributes;
    setup.fill_sal = SAL_Default_Fill_Handlers;
    setup.fill_dal = DAL_PCIe_Fill_Handlers;
    setup.fill_tal = TAL_Default_Fill_Handlers;
    // The descriptor itself travels in the pointer value, widened through intptr_t; there is no
    // object behind it to dereference or free.
    setup.driver_handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd_));
    setup.device_record_size = sizeof(DAL_PCIe_Device);
    // Initialize is called through the handler table, so the lens fill has to come before it. Its
    // code is returned, which lets a refused lens initialisation show up as a failed open.
    setup.after_check = [](CAL_Context* cal) -> int32_t {
      CHF_Common_Fill_Handlers(&cal->CHF_ctx);
      // The camera's row marks a lens: the fill, then the initialisation.
      LAL_EF_Fill_Handlers(&cal->LAL_ctx);
      return cal->LAL_ctx.handlers.Initialize(&cal->LAL_ctx);
    };
    // Runs in reverse of the set-up: the lens layer's exchange data goes first, the PCIe device
    // below it last.
    setup.at_release = [](CAL_Context* cal, bool) {
      LAL_EF_ReleaseCommData(&cal->LAL_ctx);
      PCIe_ReleaseDevice(&cal->DAL_ctx);
    };
    ASSERT_EQ(GC_ERR_SUCCESS, harness_.Open(setup)) << static_cast<int>(harness_.failed_step());
    h_ = harness_.handle();
    lal_ = &harness_.cal()->LAL_ctx;
  }
  // The harness closes before the descriptor, because its release step still works on the PCIe
  // device opened with it. The descriptor stays -1 when Build did not get as far as opening the
  // node, and is then not closed.
  void TearDown() override {
    // The maintenance thread stops on the real clock.
    clock_.reset();
    harness_.Close();
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
  }

  // The type argument decides how many bytes go to the port, so callers name it: a plain 8 for a
  // float feature would send the bit pattern of an integer.
  template <typename T>
  int32_t Write(uint64_t address, T value) {
    size_t size = sizeof(value);
    return FGTL_WritePort(h_, address, &value, &size);
  }
  // The value starts at zero and is returned also after a failure, so a test that expects an error
  // code should not rely on the result.
  template <typename T>
  T Read(uint64_t address, int32_t expected = GC_ERR_SUCCESS) {
    T value{};
    size_t size = sizeof(value);
    EXPECT_EQ(expected, FGTL_ReadPort(h_, address, &value, &size)) << std::hex << address;
    return value;
  }
  // The buffer is zeroed and the text is built up to the first zero byte, so the result does not
  // depend on the size the port reports back.
  std::string Text(uint64_t address) {
    char text[128] = {};
    size_t size = sizeof(text);
    EXPECT_EQ(GC_ERR_SUCCESS, FGTL_ReadPort(h_, address, text, &size)) << std::hex << address;
    return text;
  }

  // Held by pointer so that TearDown can end the virtual clock while the driver and the harness
  // still live. Being declared first, it exists before they are built.
  std::unique_ptr<fakehw::VirtualClock> clock_ = std::make_unique<fakehw::VirtualClock>();
  fakehw::PcieDriverModel driver_;
  fakehw::PcieDriverModel::Camera* camera_ = nullptr;
  std::shared_ptr<fakehw::LensControllerModel> lens_;
  int fd_ = -1;
  fakehw::CalHarness harness_;
  fgentl_context_t* h_ = nullptr;
  LAL_Context* lal_ = nullptr;
};

fakehw::LensControllerModel::Options RfLens() {
  fakehw::LensControllerModel::Options options;
  options.lens.mount = fakehw::LensControllerModel::Mount::kRF;
  options.status_bits = fakehw::kLensStatusRfReady;
  options.lens.name = "RF 24-70mm F2.8";
  options.lens.focal_min = 24;
  options.lens.focal_max = 70;
  options.lens.rf_power_info = true;
  options.lens.rf_power_down_required = true;
  return options;
}

// One lens carries its state through the whole sequence, so later steps rest on earlier ones: the
// focus run to its end makes the limit feature read 1, and the f/8 position is what the refused
// write at the end must leave alone.
TEST_F(LensCamera, SwitchOnCommandReadAndSwitchOff) {
  Build(RfLens());
  // After open the selector is 0 and the lens is off.
  EXPECT_EQ(0u, lal_->feature_selector);
  EXPECT_EQ(0, Read<int32_t>(FGenTL_FID_LensMode));

  ASSERT_EQ(GC_ERR_SUCCESS, Write<int32_t>(FGenTL_FID_LensMode, 1));
  EXPECT_EQ(1, Read<int32_t>(FGenTL_FID_LensMode));
  EXPECT_TRUE(lens_->supply_on());

  // Aperture by position, then by f-number.
  ASSERT_EQ(GC_ERR_SUCCESS, Write<int32_t>(FGenTL_FID_LensApertureIndex, 30));
  EXPECT_EQ(30, lens_->aperture_position());
  // Position 48 is f/8 in the aperture table, where f-numbers double every 16 positions: 1, 2, 4,
  // 8 at 0, 16, 32, 48.
  ASSERT_EQ(GC_ERR_SUCCESS, Write<float>(FGenTL_FID_LensApertureValue, 8.0f));
  EXPECT_EQ(48, lens_->aperture_position());
  EXPECT_EQ(48, Read<int32_t>(FGenTL_FID_LensApertureIndex));
  EXPECT_FLOAT_EQ(8.0f, Read<float>(FGenTL_FID_LensApertureValue));
  EXPECT_FLOAT_EQ(2.0f, Read<float>(FGenTL_FID_LensApertureValue_Min));
  EXPECT_FLOAT_EQ(22.0f, Read<float>(FGenTL_FID_LensApertureValue_Max));

  // Focus: a step count, then the move command.
  ASSERT_EQ(GC_ERR_SUCCESS, Write<int32_t>(FGenTL_FID_LensFocusMovementValue, -100));
  ASSERT_EQ(GC_ERR_SUCCESS, Write<int32_t>(FGenTL_FID_LensFocusMove, 1));
  // The modelled focus starts at 2500, and 2500 - 100 = 2400.
  EXPECT_EQ(2400, lens_->focus_position());
  // 10000 is the top of the movement range and means a run to the end, so the focus stops at the
  // model's limit of 5000.
  ASSERT_EQ(GC_ERR_SUCCESS, Write<int32_t>(FGenTL_FID_LensFocusMovementValue, 10000));
  ASSERT_EQ(GC_ERR_SUCCESS, Write<int32_t>(FGenTL_FID_LensFocusMove, 1));
  EXPECT_EQ(5000, lens_->focus_position());

  EXPECT_EQ("RF 24-70mm F2.8", Text(FGenTL_FID_LensModelName));
  EXPECT_EQ("1234567890", Text(FGenTL_FID_LensSerialNumber));
  EXPECT_FLOAT_EQ(50.0f, Read<float>(FGenTL_FID_LensFocalLength));
  EXPECT_FLOAT_EQ(24.0f, Read<float>(FGenTL_FID_LensFocalLength_Min));
  EXPECT_FLOAT_EQ(70.0f, Read<float>(FGenTL_FID_LensFocalLength_Max));

  // Selector 6 reads 1 for a zoom lens, which this one is with its 24 to 70 mm.
  ASSERT_EQ(GC_ERR_SUCCESS, Write<int32_t>(FGenTL_FID_LensFeatureSelector, 6));
  EXPECT_EQ(1.0f, Read<float>(FGenTL_FID_LensFeature));
  ASSERT_EQ(GC_ERR_SUCCESS, Write<int32_t>(FGenTL_FID_LensFeatureSelector, 2));
  EXPECT_EQ(1.0f, Read<float>(FGenTL_FID_LensFeature)) << "the focus stands at infinity";

  // The raw exchange.
  const uint8_t raw[4] = {0x0A, 0x00, 0x0A, 0x00};
  size_t size = sizeof raw;
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_WritePort(h_, FGenTL_FID_LensCommData, raw, &size));
  uint8_t answer[8] = {};
  size = sizeof answer;
  ASSERT_EQ(GC_ERR_SUCCESS, FGTL_ReadPort(h_, FGenTL_FID_LensCommData, answer, &size));
  // The size goes in as the room in the buffer, 8, and comes back as the count of the last
  // exchange, 4.
  EXPECT_EQ(4u, size);
  // The lens answers one byte late: the 0x0A bytes at 0 and 2 bring 0xAA at 1 and 3.
  EXPECT_EQ(0xAA, answer[1]);
  EXPECT_EQ(0xAA, answer[3]);

  ASSERT_EQ(GC_ERR_SUCCESS, Write<int32_t>(FGenTL_FID_LensMode, 0));
  EXPECT_EQ(0, Read<int32_t>(FGenTL_FID_LensMode));
  EXPECT_FALSE(lens_->supply_on());
  EXPECT_TRUE(lens_->powered_down());
  EXPECT_EQ(0, lens_->unsafe_cuts());
  EXPECT_TRUE(lens_->unknown_commands().empty());
  // Settings need the lens switched on.
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, Write<int32_t>(FGenTL_FID_LensApertureIndex, 40));
  EXPECT_EQ(48, lens_->aperture_position());
}

// 0x3F opens the aperture range query of an RF lens, so the silence sets in after the supply is
// on. The supply stays on, yet the mode reads 0, and the next switch-on must not build on that
// half-finished state.
TEST_F(LensCamera, LensSilentMidwayGivesIoWithTheSupplyOnAndTheNextSwitchOnStartsOver) {
  Build(RfLens());
  lens_->StopAnsweringAt(0x3F);
  EXPECT_EQ(GC_ERR_IO, Write<int32_t>(FGenTL_FID_LensMode, 1));
  EXPECT_TRUE(lens_->supply_on());
  EXPECT_EQ(0, Read<int32_t>(FGenTL_FID_LensMode));

  const size_t mark = lens_->transfer_count();
  ASSERT_EQ(GC_ERR_SUCCESS, Write<int32_t>(FGenTL_FID_LensMode, 1));
  const auto t = lens_->transfers();
  // Guards the two indexed reads below, which take the first entries logged after the mark.
  ASSERT_GT(t.size(), mark + 2);
  EXPECT_EQ(Kind::kSupplyOff, t[mark].kind);
  EXPECT_EQ(Kind::kSupplyOn, t[mark + 1].kind);
  EXPECT_EQ(1, Read<int32_t>(FGenTL_FID_LensMode));
  EXPECT_EQ("RF 24-70mm F2.8", Text(FGenTL_FID_LensModelName));

  // Silent in the middle of a command: the command fails, the lens stays on.
  lens_->StopAnsweringAt(0x44);
  ASSERT_EQ(GC_ERR_SUCCESS, Write<int32_t>(FGenTL_FID_LensFocusMovementValue, 10));
  // 0x44 opens the command for a counted focus move, so 10 steps run into the silence. Unlike a
  // failed switch-on, this leaves the mode alone.
  EXPECT_EQ(GC_ERR_IO, Write<int32_t>(FGenTL_FID_LensFocusMove, 1));
  EXPECT_TRUE(lens_->supply_on());
}

TEST_F(LensCamera, MissingSwitchOnAcknowledgeLeavesTheSupplyOffAndTheNextSwitchOnStartsOver) {
  fakehw::LensControllerModel::Options options;  // an EF lens
  Build(options);
  // The lens is silent from the first byte, so the switch-on fails at its acknowledge and takes
  // the supply away again, unlike a silence that sets in later.
  lens_->SetAnswering(false);
  EXPECT_EQ(GC_ERR_IO, Write<int32_t>(FGenTL_FID_LensMode, 1));
  EXPECT_FALSE(lens_->supply_on());
  EXPECT_EQ(0, Read<int32_t>(FGenTL_FID_LensMode));

  lens_->SetAnswering(true);
  const size_t mark = lens_->transfer_count();
  ASSERT_EQ(GC_ERR_SUCCESS, Write<int32_t>(FGenTL_FID_LensMode, 1));
  const auto t = lens_->transfers();
  ASSERT_GT(t.size(), mark + 2);
  // The supply is off already, but the switch-on still begins by switching it off, so it starts
  // from the same state whatever happened before.
  EXPECT_EQ(Kind::kSupplyOff, t[mark].kind);
  EXPECT_EQ(Kind::kSupplyOn, t[mark + 1].kind);
  EXPECT_TRUE(lens_->supply_on());
  ASSERT_EQ(GC_ERR_SUCCESS, Write<int32_t>(FGenTL_FID_LensApertureIndex, 40));
  EXPECT_EQ(40, lens_->aperture_position());
}

}  // namespace
