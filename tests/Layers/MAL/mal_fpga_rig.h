// The firmware flash and the eMMC card of a PCIe camera behind its FPGA
// registers, on the kit's board and virtual clock, with a memory context
// filled by the back end under test. The camera registers reach the board
// through a device-access context whose register slots go straight to it
// (unit 4), so tests read the board's write log as the back end made it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/MAL/MAL_Geometry.h"
#include "Layers/MAL/MAL_ZI.h"
#include "Layers/MAL/MAL_eMMC.h"
#include "tests/Layers/FAL/fal_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/emmc_model.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/spi_nor_board.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace maltest {

inline constexpr uint32_t kUnit = 4;

// A device-access context whose GetReg and SetReg reach a board.
class BoardCamera {
 public:
  BoardCamera() {
    dal_.backend_state = &board_;
    dal_.handlers.GetReg = GetReg;
    dal_.handlers.SetReg = SetReg;
  }
  BoardCamera(const BoardCamera&) = delete;
  BoardCamera& operator=(const BoardCamera&) = delete;

  DAL_Context* dal() { return &dal_; }
  fakehw::Board& board() { return board_; }

 private:
  static GC_ERROR GetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t* value) {
    auto* board = static_cast<fakehw::Board*>(ctx->backend_state);
    return board->Read(unit, reg, value) ? GC_ERR_SUCCESS : GC_ERR_IO;
  }
  static GC_ERROR SetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t value) {
    auto* board = static_cast<fakehw::Board*>(ctx->backend_state);
    return board->WriteReg(unit, reg, value) ? GC_ERR_SUCCESS : GC_ERR_IO;
  }

  fakehw::Board board_;
  DAL_Context dal_{};
};

// The pseudo-random fill of the flash tests' data.
using kvtest::Pattern;

// Firmware flash of the given flash model (1: 16 MiB, 2: 32 MiB, 3: 64 MiB
// with 256 KiB sectors); Initialize has run.
class ZiRig {
 public:
  explicit ZiRig(uint32_t flash_model = 1, const fakehw::SpiNorBoard::Options& options = {}) {
    MAL_GetPcieFlashGeometry(flash_model, &info_);
    flash_ = std::make_unique<kvtest::NorFlash>(info_.flash_size_bytes,
                                                static_cast<uint32_t>(info_.sector_size_bytes));
    fpga_ = fakehw::InstallSpiNorBoard(camera_.board(), kUnit, flash_.get(), options);
    ctx_.DAL_context = camera_.dal();
    init_result_ = MAL_SetupMemory(&ctx_, MAL_ZI_Fill_Handlers, &info_);
    camera_.board().ClearLog();
    fpga_->ClearTrace();
  }

  MAL_Context* ctx() { return &ctx_; }
  MAL_Handlers& h() { return ctx_.handlers; }
  fakehw::Board& board() { return camera_.board(); }
  fakehw::SpiNorBoard& fpga() { return *fpga_; }
  kvtest::NorFlash& flash() { return *flash_; }
  fakehw::VirtualClock& clock() { return clock_; }
  int32_t init_result() const { return init_result_; }

 private:
  fakehw::VirtualClock clock_;
  BoardCamera camera_;
  MAL_MemoryInfo info_{};
  std::unique_ptr<kvtest::NorFlash> flash_;
  std::shared_ptr<fakehw::SpiNorBoard> fpga_;
  MAL_Context ctx_{};
  int32_t init_result_ = 0;
};

// The card a partition from offset over size bytes needs: unless the test
// chose a card size, one that ends 1 MiB past the partition rather than the
// model's 64 MiB, whose filling would cost more than most tests themselves.
// Accesses past the partition's end still find cells there.
inline fakehw::EmmcModel::Options CardFor(uint64_t offset, uint64_t size,
                                          fakehw::EmmcModel::Options options) {
  const uint64_t needed = offset + size + 0x100000;
  if (options.card_bytes == fakehw::EmmcModel::Options{}.card_bytes &&
      needed < options.card_bytes) {
    options.card_bytes = needed;
  }
  return options;
}

// eMMC partition of a card: the partition from offset over size bytes with
// the given sector size; Initialize has run.
class EmmcRig {
 public:
  explicit EmmcRig(uint64_t offset = 0, uint64_t size = 0x400000, uint64_t sector = 0x10000,
                   const fakehw::EmmcModel::Options& options = {}) {
    card_ = fakehw::InstallEmmcModel(camera_.board(), kUnit, CardFor(offset, size, options));
    ctx_.DAL_context = camera_.dal();
    const MAL_MemoryInfo info = {offset, size, size, sector};
    init_result_ = MAL_SetupMemory(&ctx_, MAL_eMMC_Fill_Handlers, &info);
    camera_.board().ClearLog();
    card_->ClearTrace();
  }

  MAL_Context* ctx() { return &ctx_; }
  MAL_Handlers& h() { return ctx_.handlers; }
  fakehw::Board& board() { return camera_.board(); }
  fakehw::EmmcModel& card() { return *card_; }
  fakehw::VirtualClock& clock() { return clock_; }
  int32_t init_result() const { return init_result_; }

 private:
  fakehw::VirtualClock clock_;
  BoardCamera camera_;
  std::shared_ptr<fakehw::EmmcModel> card_;
  MAL_Context ctx_{};
  int32_t init_result_ = 0;
};

}  // namespace maltest
