// Every wait of the two FPGA-register back ends on a model part that never
// becomes ready: each ends with -1011 at its own bound on the virtual clock
// (or its count of reads), never hangs, and logs its line.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/Layers/MAL/mal_fpga_rig.h"
#include "tests/support/log_capture.h"

namespace {

using maltest::EmmcRig;
using maltest::Pattern;
using maltest::ZiRig;

// One row of the table: stick spoils one option of a model part before the rig is built, run
// starts the operation on the finished rig, and the result is held against the time bounds and the
// log line.
struct WaitCase {
  const char* name;
  // Gets the options of both boards, though a row changes only the one that its emmc flag selects.
  std::function<void(fakehw::SpiNorBoard::Options*, fakehw::EmmcModel::Options*)> stick;
  bool emmc;
  // The operation that runs into the wait.
  std::function<int32_t(MAL_Context* ctx)> run;
  uint32_t min_ms;  // virtual time the wait must have taken at least
  // Equal to min_ms where the wait is bounded by a count of reads; the waits bounded by the clock
  // get 4 ms of slack for their last polling step.
  uint32_t max_ms;
  const char* line;
};

TEST(MalWaits, StuckPartsEndAtEachWaitsBoundWithTimeout) {
  std::vector<uint8_t> data = Pattern(4096, 1);
  std::vector<uint8_t> out(4096);
  // The transfer size picks the wait. With the FIFO stuck, 2048 bytes hang while they are being
  // fed, but 512 bytes are all accepted and hang in the drain, as the count in the log line shows.
  // In the last row 128 words of four bytes are just the 512 bytes asked for, so the data arrives
  // and only the closing wait fails. The lambdas hold data and out by reference, so both must
  // outlive the loop.
  const WaitCase cases[] = {
      {"SPI engine busy: 2000 reads, 1950 yields",
       [](auto* zi, auto*) { zi->stuck_spi_busy = true; }, false,
       [](MAL_Context* ctx) { return ctx->handlers.Flash_Sector_Erase(ctx, 0); }, 1950, 1950,
       "WaitForSpiReady timeout stat:x"},
      {"flash status after an erase", [](auto* zi, auto*) { zi->stuck_flash_busy = true; }, false,
       [](MAL_Context* ctx) { return ctx->handlers.Flash_Sector_Erase(ctx, 0x10000); }, 5000, 5004,
       "kvFGenTL Error Timeout after 500"},
      {"flash status after a bulk program", [](auto* zi, auto*) { zi->stuck_flash_busy = true; },
       false,
       [&](MAL_Context* ctx) { return ctx->handlers.Flash_Write(ctx, 0x100, data.data(), 256); },
       5000, 5004, "in fn:MAL_Flash_WriteBulk"},
      {"FIFO feed while the FIFO stays full", [](auto* zi, auto*) { zi->stuck_fifo = true; },
       false,
       [&](MAL_Context* ctx) { return ctx->handlers.Flash_Write(ctx, 0, data.data(), 2048); },
       5000, 5004, "in fn:MAL_Flash_WriteBulk"},
      {"FIFO drain", [](auto* zi, auto*) { zi->stuck_fifo = true; }, false,
       [&](MAL_Context* ctx) { return ctx->handlers.Flash_Write(ctx, 0, data.data(), 512); },
       3000, 3004, "MAL_Flash_WriteBulk Error: timeout waiting on fifo empty. FIFO count:512"},
      {"eMMC initialisation: 2000 reads 1 ms apart",
       [](auto*, auto* emmc) { emmc->stuck_init = true; }, true,
       [](MAL_Context* ctx) { return ctx->handlers.Initialize(ctx); }, 2001, 2001,
       "WaitForEmmcInitialized timeout!"},
      {"eMMC write done", [](auto*, auto* emmc) { emmc->stuck_busy = true; }, true,
       [&](MAL_Context* ctx) { return ctx->handlers.Flash_Write(ctx, 0, data.data(), 512); },
       2000, 2004, "WaitForEmmcWriteDone timeout!"},
      {"eMMC erase command", [](auto*, auto* emmc) { emmc->stuck_busy = true; }, true,
       [](MAL_Context* ctx) { return ctx->handlers.Flash_Sector_Erase(ctx, 0); }, 2000, 2004,
       "WaitForEmmcWriteDone timeout!"},
      {"eMMC write FIFO stays full", [](auto*, auto* emmc) { emmc->stuck_write_fifo = true; },
       true,
       [&](MAL_Context* ctx) { return ctx->handlers.Flash_Write(ctx, 0, data.data(), 4096); },
       5000, 5004, "in fn:MAL_eMMC_Write_Blocks"},
      {"eMMC read FIFO stays empty", [](auto*, auto* emmc) { emmc->stuck_read_fifo = true; },
       true,
       [&](MAL_Context* ctx) { return ctx->handlers.Flash_Read(ctx, 0, out.data(), 512); }, 5000,
       5004, "in fn:MAL_eMMC_Read_Blocks"},
      {"eMMC read's closing wait when the stream stops",
       [](auto*, auto* emmc) { emmc->stream_limit_words = 128; }, true,
       [&](MAL_Context* ctx) { return ctx->handlers.Flash_Read(ctx, 0, out.data(), 512); }, 2000,
       2004, "WaitForEmmcWriteDone timeout!"},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakehw::SpiNorBoard::Options zi_options;
    fakehw::EmmcModel::Options emmc_options;
    emmc_options.trace = true;
    zi_options.trace = true;
    // The set-up runs on the stuck part too; only the eMMC initialisation
    // meets it there.
    std::unique_ptr<ZiRig> zi;
    // Both owners are declared outside the branches because ctx and clock point into the rig and
    // are used until the end of the pass.
    std::unique_ptr<EmmcRig> emmc;
    // The options are handed over when the rig is constructed, so the fault has to be set before
    // that.
    c.stick(&zi_options, &emmc_options);
    MAL_Context* ctx = nullptr;
    fakehw::VirtualClock* clock = nullptr;
    if (c.emmc) {
      const bool stuck_init = emmc_options.stuck_init;
      emmc = std::make_unique<EmmcRig>(0, 0x400000, 0x10000, emmc_options);
      // With a stuck initialisation the set-up has already timed out once; run then calls
      // Initialize again for the measured wait.
      ASSERT_EQ(emmc->init_result(), stuck_init ? GC_ERR_TIMEOUT : GC_ERR_SUCCESS);
      ctx = emmc->ctx();
      clock = &emmc->clock();
    } else {
      zi = std::make_unique<ZiRig>(1, zi_options);
      ASSERT_EQ(zi->init_result(), GC_ERR_SUCCESS);
      ctx = zi->ctx();
      clock = &zi->clock();
    }
    // Taken after the set-up, so time spent there, such as the first timeout of a stuck
    // initialisation, does not count towards the bounds.
    const uint32_t start = clock->Now();
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { r = c.run(ctx); });
    const uint32_t took = clock->Now() - start;
    EXPECT_EQ(r, GC_ERR_TIMEOUT);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LE(took, c.max_ms);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    if (zi != nullptr) {
      EXPECT_TRUE(zi->fpga().faults().empty());
      if (zi_options.stuck_spi_busy) {
        size_t reads = 0;
        // Time alone does not prove this bound: 2000 reads with 1950 yields take 1950 ms, so 50
        // reads cost no time. The polls of the status register are therefore counted one by one.
        for (const auto& a : zi->fpga().trace()) reads += !a.write && a.address == 31;
        EXPECT_EQ(reads, MAL_ZI_SPI_READY_READS);
      }
    } else {
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(emmc->card().faults().empty()) << emmc->card().faults().front();
    }
  }
}

}  // namespace
