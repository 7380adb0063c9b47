// A PCIe camera of the kit whose board carries the SPI NOR firmware flash
// (and, when asked, an eMMC card) behind the FPGA registers: reached through
// the kit's driver model and the device-access layer's PCIe back end (board
// unit 0), or, for transfers of many megabytes, through register slots that
// go straight to the board (unit 4). The firmware-flash memory context is
// filled by the back end, with the fixed-partition file context and the
// universal file context in front of it, as the PCIe open binds them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/FAL/FAL_KV_Flash_Universal.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "Layers/MAL/MAL_Geometry.h"
#include "Layers/MAL/MAL_ZI.h"
#include "Layers/MAL/MAL_eMMC.h"
#include "tests/Layers/DAL/pcie_test_camera.h"
#include "tests/Layers/MAL/mal_fpga_rig.h"
#include "tests/support/fake_hw/emmc_model.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/nor_flash_mal.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/fake_hw/spi_nor_board.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace maltest {

// The board unit that the driver model's register requests reach.
inline constexpr uint32_t kDriverUnit = 0;

// Where the firmware flash keeps its partition table: the start of the
// firmware area at 8 MiB.
inline constexpr uint64_t kTableAddress = 0x800000;

class KitCamera {
 public:
  // flash: the cells, kept by the caller so that they outlive the camera.
  enum class Route { kDriver, kDirect };

  KitCamera(uint32_t flash_model, kvtest::NorFlash* flash,
            const fakehw::SpiNorBoard::Options& options = {}, Route route = Route::kDriver)
      : route_(route) {
    if (route == Route::kDriver) pcie_ = std::make_unique<pcietest::PcieCamera>(&driver_);
    fpga_ = fakehw::InstallSpiNorBoard(board(), unit(), flash, options);
    MAL_GetPcieFlashGeometry(flash_model, &info_);
    fw_.DAL_context = dal();
    setup_result_ = MAL_SetupMemory(&fw_, MAL_ZI_Fill_Handlers, &info_);
  }
  ~KitCamera() { Unbind(); }
  KitCamera(const KitCamera&) = delete;
  KitCamera& operator=(const KitCamera&) = delete;

  // The eMMC card and its memory context over the partition given.
  int32_t AddEmmc(uint64_t offset, uint64_t size, uint64_t sector,
                  const fakehw::EmmcModel::Options& options = {}) {
    card_ = fakehw::InstallEmmcModel(board(), unit(), CardFor(offset, size, options));
    emmc_.DAL_context = dal();
    const MAL_MemoryInfo info = {offset, size, size, sector};
    return MAL_SetupMemory(&emmc_, MAL_eMMC_Fill_Handlers, &info);
  }

  // Binds the file contexts to the firmware flash.
  int32_t Bind() {
    const int32_t r = FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&partitions_, &fw_);
    universal_.partitions_ctx = &partitions_;
    universal_.cpu1_ctx = &partitions_;
    FAL_KV_Flash_Files_Univ_Init(&universal_);
    bound_ = true;
    return r;
  }
  void Unbind() {
    if (bound_) FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&partitions_);
    bound_ = false;
  }

  int32_t Key(uint32_t level) {
    return universal_.handlers.SetFileAccessKey(&universal_, FAL_GetFileAccessKeyForLevel(level));
  }
  int32_t Select(uint32_t id) { return universal_.handlers.SetFileSelector(&universal_, id); }
  int32_t Write(const std::vector<uint8_t>& data) {
    return FAL_WriteBufferToSelectedFile(&universal_, data.data(),
                                         static_cast<uint32_t>(data.size()));
  }
  int32_t Read(std::vector<uint8_t>* out, uint32_t size) {
    out->assign(size, 0);
    uint32_t bytes_read = 0;
    uint32_t room = size;
    const int32_t rc = FAL_ReadSelectedFileToBuffer(&universal_, out->data(), &room, &bytes_read);
    out->resize(bytes_read);
    return rc;
  }

  MAL_Context* fw() { return &fw_; }
  MAL_Context* emmc() { return &emmc_; }
  FAL_Context* partitions() { return &partitions_; }
  fakehw::SpiNorBoard& fpga() { return *fpga_; }
  fakehw::EmmcModel& card() { return *card_; }
  fakehw::Board& board() { return pcie_ != nullptr ? pcie_->board() : direct_.board(); }
  DAL_Context* dal() { return pcie_ != nullptr ? pcie_->ctx() : direct_.dal(); }
  uint32_t unit() const { return route_ == Route::kDriver ? kDriverUnit : kUnit; }
  fakehw::VirtualClock& clock() { return clock_; }
  int32_t setup_result() const { return setup_result_; }

 private:
  fakehw::VirtualClock clock_;
  fakehw::PcieDriverModel driver_;
  std::unique_ptr<pcietest::PcieCamera> pcie_;
  BoardCamera direct_;
  Route route_;
  std::shared_ptr<fakehw::SpiNorBoard> fpga_;
  std::shared_ptr<fakehw::EmmcModel> card_;
  MAL_MemoryInfo info_{};
  MAL_Context fw_{};
  MAL_Context emmc_{};
  FAL_Context partitions_{};
  FAL_Context universal_{};
  bool bound_ = false;
  int32_t setup_result_ = 0;
};

// The saved size of a partition as the flash holds it now, read through a
// fixed-partition context of its own straight over the cells.
inline bool SavedSizeInCells(kvtest::NorFlash* flash, uint64_t table_address, uint32_t id,
                             uint64_t* saved) {
  kvtest::NorMalContext cells;
  kvtest::AttachNorFlash(&cells, flash, table_address, 0x10000);
  FAL_Context ctx{};
  FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&ctx, &cells);
  KVPAF_PartitionRecord record{};
  const bool found = KVPAF_GetPartitionInfo(&ctx, id, &record) == GC_ERR_SUCCESS;
  FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&ctx);
  *saved = record.saved_data_size;
  return found;
}

}  // namespace maltest
