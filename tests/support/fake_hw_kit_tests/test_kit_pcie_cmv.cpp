// The kit's PCIe cameras of the CMV models (CMV4000, CMV12000, CMV20000,
// CMV50000, COMPIS): the CMV sensor of the model's width, the clock manager,
// the stream status, the CMV12000 frame buffer, the CMV50000 pattern compare
// and the COMPIS timing generator on the register board, reached through the
// PCIe back end's own register slots; the firmware version word with or
// without enhanced sensor training; the camera whose serial names no model.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"

namespace test_kit_pcie_cmv_test {
namespace {

using fakehw::Board;
using fakehw::CmvChip;
using fakehw::VirtualClock;
using fakehw_kit_tests::KitDal;
using W = CmvChip::RegWrite;

constexpr uint32_t kBusy = 0x80000000u;

TEST(KitPcieCmv, Cmv4000ModelsCarryTheChipAndOthersDoNot) {
  struct Case {
    uint32_t model_id;
    bool chip;
    bool stream_status;
  };
  // 200: GSENSE2020, 149: IMX174 and 160: IMX250, each with a stream status
  // of its own; 1594: IMX990, without one.
  const Case cases[] = {{194, true, true},  {248, true, true},  {1005, true, true},
                        {2030, true, true}, {200, false, true}, {149, false, true},
                        {160, false, true}, {1594, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_id);
    fakehw::PcieModelData data;
    ASSERT_TRUE(fakehw::FindPcieModelData(c.model_id, &data, nullptr));
    EXPECT_EQ(c.chip, fakehw::IsPcieCmv4000Model(data));
    fakehw::PcieKitCamera camera(data);
    EXPECT_EQ(c.chip, camera.cmv_chip() != nullptr);
    // The stream logic reports a started stream as stopped while
    // acquisition is off; cameras without it read back the word written.
    Board& board = camera.camera().board;
    uint32_t word = 0;
    ASSERT_TRUE(board.WriteReg(0, 46, 0));
    ASSERT_TRUE(board.Read(0, 46, &word));
    EXPECT_EQ(c.stream_status ? 1u : 0u, word & 1u);
  }
}

TEST(KitPcieCmv, TheChipAnswersThroughTheCameraRegistersOfTheDal) {
  fakehw::PcieModelData data;
  ASSERT_TRUE(fakehw::FindPcieModelData(194, &data, nullptr));
  EXPECT_EQ(16u, data.output_channels);  // the CMV4000 definition's default
  VirtualClock clock;
  fakehw::PcieKitCamera camera(data);
  camera.camera().board.AttachClock(&clock);
  CmvChip* chip = camera.cmv_chip();
  ASSERT_NE(nullptr, chip);
  KitDal dal(camera);
  ASSERT_GE(dal.fd(), 0);
  DAL_Handlers& h = dal.ctx()->handlers;

  uint32_t word = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(dal.ctx(), 4, 64, CmvChip::ReadWord(8, 73)));
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(dal.ctx(), 4, 64, &word));
  EXPECT_EQ(8u, word & 0xFFu);  // the frame overhead the camera starts with
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(dal.ctx(), 4, 64, CmvChip::WriteWord(8, 86, 14)));
  EXPECT_EQ((std::vector<W>{{86, 14}}), chip->writes());

  // The first training locks with the 16-channel word.
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(dal.ctx(), 4, 65, 3));
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(dal.ctx(), 4, 65, 1));
  clock.Advance(1);
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(dal.ctx(), 4, 65, &word));
  EXPECT_EQ(1u, word & 1u);
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(dal.ctx(), 4, 66, &word));
  EXPECT_EQ(0x1FFFFu, word);
  camera.camera().board.DetachClock();
}

TEST(KitPcieCmv, ChosenChipOptionsReplaceTheModelDefaults) {
  fakehw::PcieKitOptions options;
  options.cmv_chip = CmvChip::Options{};
  options.cmv_chip->stuck_busy = true;
  auto camera = fakehw::PresentPcieKitCamera(249, {}, options);
  ASSERT_NE(nullptr, camera);
  Board& board = camera->camera().board;
  uint32_t word = 0;
  ASSERT_TRUE(board.Read(0, 64, &word));
  EXPECT_EQ(kBusy, word & kBusy);
}

TEST(KitPcieCmv, FirmwareWithOrWithoutEnhancedTraining) {
  for (bool enhanced : {true, false}) {
    SCOPED_TRACE(enhanced);
    fakehw::PcieKitOptions options;
    options.enhanced_training = enhanced;
    auto camera = fakehw::PresentPcieKitCamera(194, {}, options);
    ASSERT_NE(nullptr, camera);
    KitDal dal(*camera);
    ASSERT_EQ(GC_ERR_SUCCESS, PCIe_BuildCameraCapabilities(dal.ctx()));
    EXPECT_EQ(enhanced ? 1u : 0u, dal.ctx()->handlers.HasCapability(dal.ctx(), 4));
    // Streaming and the capabilities before enhanced training stay.
    EXPECT_EQ(1u, dal.ctx()->handlers.HasCapability(dal.ctx(), 1));
    EXPECT_EQ(1u, dal.ctx()->handlers.HasCapability(dal.ctx(), 2));
  }
}

// The CMV12000 and CMV20000 models of the device table.
const uint32_t kCmv12000Models[] = {152, 153, 161, 163, 171, 172, 173, 174, 222,
                                    223, 224, 905, 906, 907, 1238, 1239};
const uint32_t kCmv20000Models[] = {132, 133, 150, 151, 220, 221, 920};

TEST(KitPcieCmv, Cmv12000AndCmv20000ModelsCarryChipsOfTheirWidth) {
  struct Family {
    const uint32_t* models;
    size_t count;
    uint32_t data_bits;
    bool cmv12000;
  };
  const Family families[] = {
      {kCmv12000Models, std::size(kCmv12000Models), 16, true},
      {kCmv20000Models, std::size(kCmv20000Models), 8, false},
  };
  int with_frame_buffer = 0;
  for (const Family& f : families) {
    for (size_t i = 0; i < f.count; ++i) {
      const uint32_t model = f.models[i];
      SCOPED_TRACE(model);
      fakehw::PcieModelData data;
      ASSERT_TRUE(fakehw::FindPcieModelData(model, &data, nullptr));
      EXPECT_TRUE(fakehw::IsPcieCmvModel(data));
      EXPECT_EQ(f.cmv12000, fakehw::IsPcieCmv12000Model(data));
      EXPECT_EQ(!f.cmv12000, fakehw::IsPcieCmv20000Model(data));
      EXPECT_FALSE(fakehw::IsPcieCmv4000Model(data));
      ASSERT_NE(0u, data.output_channels);  // every definition stores its count

      const CmvChip::Options o = fakehw::PcieKitCmvOptions(data);
      EXPECT_EQ(f.data_bits, o.data_bits);
      EXPECT_EQ(data.output_channels, o.channels);
      EXPECT_EQ(1, o.lock_on_training);
      const bool frame_buffer = f.cmv12000 && data.output_channels == 64;
      EXPECT_EQ(frame_buffer ? 1u : 0u, o.frame_buffer_kind);
      with_frame_buffer += frame_buffer ? 1 : 0;

      // The camera holds that chip: a command word of the other width is
      // not executed, one of its own is.
      fakehw::PcieKitCamera camera(data);
      CmvChip* chip = camera.cmv_chip();
      ASSERT_NE(nullptr, chip);
      Board& board = camera.camera().board;
      const uint32_t other_bits = f.data_bits == 16 ? 8 : 16;
      ASSERT_TRUE(board.WriteReg(0, 64, CmvChip::WriteWord(other_bits, 100, 0x12)));
      ASSERT_TRUE(board.WriteReg(0, 64, CmvChip::WriteWord(f.data_bits, 101, 0xA5)));
      EXPECT_EQ((std::vector<W>{{101, 0xA5}}), chip->writes());
      EXPECT_EQ(1u, chip->ignored_words().size());
      // The frame overhead registers the exposure conversions read.
      if (f.cmv12000) {
        EXPECT_EQ(0u, chip->Reg(82));
        EXPECT_EQ(0u, chip->Reg(85));
      } else {
        EXPECT_EQ(fakehw::kPcieCmv20000PowerUpFot, chip->Reg(82));
      }
      uint32_t word = 0;
      ASSERT_TRUE(board.Read(0, 74, &word));
      EXPECT_EQ(frame_buffer ? 1u : 0u, word >> 29);
      // The stream logic reports a stopped stream while acquisition is off.
      ASSERT_TRUE(board.WriteReg(0, 46, 0));
      ASSERT_TRUE(board.Read(0, 46, &word));
      EXPECT_EQ(1u, word & 1u);
    }
  }
  EXPECT_GT(with_frame_buffer, 0);  // some CMV12000 model has 64 outputs
}

TEST(KitPcieCmv, TheCmv12000FrameBufferAnswersThroughTheDal) {
  // A 32-output CMV12000 model given the kind-1 frame buffer by option.
  fakehw::PcieModelData data;
  ASSERT_TRUE(fakehw::FindPcieModelData(153, &data, nullptr));
  fakehw::PcieKitOptions options;
  options.cmv_chip = fakehw::PcieKitCmvOptions(data);
  options.cmv_chip->frame_buffer_kind = 1;
  VirtualClock clock;
  fakehw::PcieKitCamera camera(data, {}, options);
  camera.camera().board.AttachClock(&clock);
  CmvChip* chip = camera.cmv_chip();
  ASSERT_NE(nullptr, chip);
  KitDal dal(camera);
  ASSERT_GE(dal.fd(), 0);
  DAL_Handlers& h = dal.ctx()->handlers;

  uint32_t word = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(dal.ctx(), 4, 74, 0x2EAAABu));
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(dal.ctx(), 4, 74, &word));
  EXPECT_EQ(0x2EAAA8u | (1u << 29), word);
  clock.Advance(CmvChip::kFrameBufferReadyMs);
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(dal.ctx(), 4, 74, &word));
  EXPECT_EQ(0x2EAAABu | (1u << 29), word);
  EXPECT_EQ((std::vector<uint32_t>{0x2EAAABu}), chip->frame_buffer_words());

  // A 16-bit sensor register through the serial command word.
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(dal.ctx(), 4, 64, CmvChip::WriteWord(16, 115, 0x1234)));
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(dal.ctx(), 4, 64, CmvChip::ReadWord(16, 115)));
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(dal.ctx(), 4, 64, &word));
  EXPECT_EQ(0x1234u, word & 0xFFFFu);
  camera.camera().board.DetachClock();
}

TEST(KitPcieCmv, ACameraWhoseSerialNamesNoModelIsTheFallbackRow) {
  const fakehw::PcieModelData fallback = fakehw::PcieFallbackModelData();
  fakehw::PcieModelData model133;
  ASSERT_TRUE(fakehw::FindPcieModelData(133, &model133, nullptr));
  // Model 133's device attributes with a lens and a flash of its own.
  EXPECT_EQ(133u, fallback.model_id);
  EXPECT_EQ(model133.sensor_type, fallback.sensor_type);
  EXPECT_EQ(model133.interface_type, fallback.interface_type);
  EXPECT_EQ(model133.controller_type, fallback.controller_type);
  EXPECT_EQ(model133.output_channels, fallback.output_channels);
  EXPECT_EQ(1u, fallback.lens_type);
  EXPECT_EQ(2u, fallback.flash_model);
  EXPECT_NE(model133.flash_model, fallback.flash_model);

  auto camera = fakehw::PresentPcieKitFallbackCamera();
  ASSERT_NE(nullptr, camera);
  EXPECT_EQ(fakehw::PcieKitNoModelSerial(), camera->serial());
  // No product data beside the program names the serial, and no model's
  // kit camera has it.
  EXPECT_TRUE(camera->working_files().empty());
  for (uint32_t model : kCmv20000Models) EXPECT_NE(fakehw::PcieKitSerial(model), camera->serial());
  EXPECT_EQ(0x2000000u, camera->flash().size());  // flash model 2
  ASSERT_NE(nullptr, camera->cmv_chip());
  EXPECT_EQ(fakehw::kPcieCmv20000PowerUpFot, camera->cmv_chip()->Reg(82));
  Board& board = camera->camera().board;
  ASSERT_TRUE(board.WriteReg(0, 64, CmvChip::WriteWord(8, 82, 80)));
  EXPECT_EQ(80u, camera->cmv_chip()->Reg(82));

  // A model's own camera keeps naming its model.
  fakehw::PcieKitCamera named(model133);
  EXPECT_EQ(fakehw::PcieKitSerial(133), named.serial());
  EXPECT_FALSE(named.working_files().empty());
}

// ---- the banked sensors: CMV50000 and COMPIS ----

const uint32_t kCmv50000Models[] = {198, 256, 855, 197, 253};
const uint32_t kCompisModels[] = {251, 1004};

// Sends a command word through the DAL and waits out bit 31 of register 64:
// the word register 64 shows then.
uint32_t SensorCommand(DAL_Context* ctx, uint32_t word) {
  DAL_Handlers& h = ctx->handlers;
  EXPECT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, 4, 64, word));
  uint32_t shown = kBusy;
  for (int i = 0; i < 10 && (shown & kBusy) != 0; ++i) {
    EXPECT_EQ(GC_ERR_SUCCESS, h.GetReg(ctx, 4, 64, &shown));
  }
  return shown;
}

TEST(KitPcieCmv, Cmv50000AndCompisModelsCarryBankedChips) {
  struct Family {
    const uint32_t* models;
    size_t count;
    bool cmv50000;
  };
  const Family families[] = {
      {kCmv50000Models, std::size(kCmv50000Models), true},
      {kCompisModels, std::size(kCompisModels), false},
  };
  for (const Family& f : families) {
    for (size_t i = 0; i < f.count; ++i) {
      const uint32_t model = f.models[i];
      SCOPED_TRACE(model);
      fakehw::PcieModelData data;
      ASSERT_TRUE(fakehw::FindPcieModelData(model, &data, nullptr));
      EXPECT_TRUE(fakehw::IsPcieCmvModel(data));
      EXPECT_EQ(f.cmv50000, fakehw::IsPcieCmv50000Model(data));
      EXPECT_EQ(!f.cmv50000, fakehw::IsPcieCompisModel(data));
      EXPECT_FALSE(fakehw::IsPcieCmv4000Model(data) || fakehw::IsPcieCmv12000Model(data) ||
                   fakehw::IsPcieCmv20000Model(data));
      // No camera CPU window: nothing but the chip claims FPGA register 70.
      EXPECT_FALSE(data.camera_cpu);

      const CmvChip::Options o = fakehw::PcieKitCmvOptions(data);
      EXPECT_EQ(8u, o.data_bits);
      EXPECT_TRUE(o.banked);
      EXPECT_EQ(data.output_channels != 0 ? data.output_channels : 16u, o.channels);
      EXPECT_EQ(1, o.lock_on_training);
      EXPECT_EQ(1, o.pll_lock_from_read);
      EXPECT_EQ(-1, o.pll_locked_reads);
      EXPECT_EQ(f.cmv50000, o.pattern_compare);
      EXPECT_EQ(!f.cmv50000, o.timing_generator);
      EXPECT_EQ(0u, o.frame_buffer_kind);

      fakehw::PcieKitCamera camera(data);
      CmvChip* chip = camera.cmv_chip();
      ASSERT_NE(nullptr, chip);
      Board& board = camera.camera().board;
      ASSERT_TRUE(board.WriteReg(0, 64, CmvChip::WriteWord(8, 0, 2)));
      ASSERT_TRUE(board.WriteReg(0, 64, CmvChip::WriteWord(8, 5, 0x5A)));
      EXPECT_EQ((std::vector<W>{{0, 2}, {2 * 256 + 5, 0x5A}}), chip->writes());
      EXPECT_EQ(0u, chip->Reg(5));
      // FPGA 70: a compare on the CMV50000 camera, a plain register on COMPIS.
      uint32_t word = 0;
      ASSERT_TRUE(board.WriteReg(0, 70, 10));
      ASSERT_TRUE(board.WriteReg(0, 70, 11));
      ASSERT_TRUE(board.Read(0, 70, &word));
      EXPECT_EQ(f.cmv50000 ? 2u : 11u, word);
      EXPECT_EQ(f.cmv50000 ? 1 : 0, chip->compares());
      // FPGA 81/82: the timing generator on COMPIS, plain on the CMV50000.
      ASSERT_TRUE(board.WriteReg(0, 82, 1));
      ASSERT_TRUE(board.WriteReg(0, 81, 0));
      ASSERT_TRUE(board.WriteReg(0, 82, 0xCAFE));
      ASSERT_TRUE(board.WriteReg(0, 81, 1 | 0x8000));
      EXPECT_EQ(f.cmv50000 ? 0u : 1u, chip->spi_transfers().size());
      EXPECT_EQ(f.cmv50000 ? 0u : 0xFEu, chip->Reg(55));
      ASSERT_TRUE(board.Read(0, 81, &word));
      EXPECT_EQ(0x8001u, word);
      // The stream logic reports a stopped stream while acquisition is off.
      ASSERT_TRUE(board.WriteReg(0, 46, 0));
      ASSERT_TRUE(board.Read(0, 46, &word));
      EXPECT_EQ(1u, word & 1u);
    }
  }
}

TEST(KitPcieCmv, TheCmv50000ChipLocksItsPllAndComparesThroughTheDal) {
  fakehw::PcieModelData data;
  ASSERT_TRUE(fakehw::FindPcieModelData(198, &data, nullptr));
  fakehw::PcieKitOptions options;
  options.cmv_chip = fakehw::PcieKitCmvOptions(data);
  options.cmv_chip->pattern_mismatches = 1;
  VirtualClock clock;
  fakehw::PcieKitCamera camera(data, {}, options);
  camera.camera().board.AttachClock(&clock);
  CmvChip* chip = camera.cmv_chip();
  ASSERT_NE(nullptr, chip);
  KitDal dal(camera);
  ASSERT_GE(dal.fd(), 0);
  DAL_Context* ctx = dal.ctx();
  DAL_Handlers& h = ctx->handlers;

  SensorCommand(ctx, CmvChip::WriteWord(8, 0, 0));
  EXPECT_EQ(3u, SensorCommand(ctx, CmvChip::ReadWord(8, 115)) & 0xFFu);
  EXPECT_EQ(1, chip->pll_reads());
  SensorCommand(ctx, CmvChip::WriteWord(8, 81, 2));  // the ramp

  // The first compare mismatches, the second matches.
  for (uint32_t verdict : {1u, 0u}) {
    SCOPED_TRACE(verdict);
    uint32_t word = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, 4, 70, 2 * 16 - 2));
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, 4, 70, 2 * 16 - 1));
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(ctx, 4, 70, &word));
      EXPECT_EQ(2u, word);
    }
    ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(ctx, 4, 70, &word));
    EXPECT_EQ(verdict, word);
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, 4, 70, 0));
  }
  EXPECT_EQ(2, chip->compares());
  EXPECT_EQ((std::vector<uint32_t>{30, 31, 0, 30, 31, 0}), chip->compare_words());
  camera.camera().board.DetachClock();
}

TEST(KitPcieCmv, TheCompisTimingGeneratorCarriesSpiDataThroughTheDal) {
  auto camera = fakehw::PresentPcieKitCamera(251, {});
  ASSERT_NE(nullptr, camera);
  CmvChip* chip = camera->cmv_chip();
  ASSERT_NE(nullptr, chip);
  KitDal dal(*camera);
  ASSERT_GE(dal.fd(), 0);
  DAL_Context* ctx = dal.ctx();
  DAL_Handlers& h = ctx->handlers;

  // Line 0 sends line 1 (0x123456789), line 2 ends the program.
  const uint32_t lines[][2] = {{0x0207, 0}, {0x23456789, 1 | (1u << 11)}, {0x0216, 2 | 0x8000}};
  for (const auto& line : lines) {
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, 4, 82, line[0]));
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, 4, 81, line[1]));
  }
  EXPECT_EQ((std::vector<uint64_t>{0x123456789}), chip->spi_transfers());
  EXPECT_EQ(3u, chip->tg_writes().size());
  EXPECT_EQ((CmvChip::TgLine{0x23456789, 0x801}), chip->tg_line(1));
  SensorCommand(ctx, CmvChip::WriteWord(8, 0, 0));
  uint64_t received = 0;
  for (uint32_t k = 0; k < 5; ++k) {
    received |= uint64_t{SensorCommand(ctx, CmvChip::ReadWord(8, 55 + k)) & 0xFFu} << (8 * k);
  }
  EXPECT_EQ(0x123456789u, received);
}

}  // namespace
}  // namespace test_kit_pcie_cmv_test
