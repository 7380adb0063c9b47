// The GenTL-style updater on the generic simulated camera, through the class
// wrapper and the camera API, with a flash whose partition table lists the
// FPGA1 firmware file and the operation log: an update is written and
// verified, a second process verifies and dumps it and finds the log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater_fapi.h"
#include "platform/kv_log.h"
#include "tests/Libs/firmware/update/fw_update_lib/fapi_test_support.h"

namespace {

using fwtest::Bytes;

constexpr uint32_t kFpgaBase = 0x100000;
constexpr uint32_t kLogBase = 0x200000;
// The first simulated camera's serial number.
constexpr const char* kSimulatorSerial = "00000001";

std::string Partition(const char* name, uint32_t id, uint32_t base, uint32_t maximum) {
  char text[512];
  std::snprintf(text, sizeof(text),
                "  <partition>\n    <name>%s</name>\n    <id>%u</id>\n"
                "    <base_offset>0x%x</base_offset>\n    <saved_data_size>0x0</saved_data_size>\n"
                "    <maximum_size>0x%x</maximum_size>\n    <flags>0x0</flags>\n  </partition>\n",
                name, id, base, maximum);
  return text;
}

class FapiOnSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    saved_flash_ = Simul_File_GetPath();
    flash_file_ = dir_.Path("flash_content.bin");
    std::string image(SIMUL_FLASH_SIZE, '\xFF');
    const std::string table = "<partitions_table>\n" +
                              Partition("fpga1", 201, kFpgaBase, 0x100000) +
                              Partition("fw_log", 703, kLogBase, 0x10000) + "</partitions_table>\n";
    image.replace(0, table.size(), table);
    std::ofstream(flash_file_, std::ios::binary)
        .write(image.data(), static_cast<std::streamsize>(image.size()));
    Simul_File_SetPath(flash_file_);
    // The opens skip the automatic bandwidth measurement, seconds of frames
    // that an update does not need (the reader process does the same).
    if (kvGetParam(nullptr, "auto_bandwidth_calculation", &saved_bandwidth_, &bandwidth_size_,
                   &bandwidth_type_) != KV_OK) {
      saved_bandwidth_ = 1;
    }
    SetGlobal("auto_bandwidth_calculation", 0);
    SetSimulators(1);
  }
  void TearDown() override {
    SetSimulators(0);
    SetGlobal("auto_bandwidth_calculation", saved_bandwidth_);
    Simul_File_SetPath(saved_flash_);
    TraceLevel = saved_level_;
  }
  static void SetSimulators(int32_t count) { SetGlobal("cam_simulators_count", count); }
  static void SetGlobal(const char* name, int32_t value) {
    kvSetParam(nullptr, name, &value, sizeof(value), kvTypeInteger);
  }

  kvtest::TempDir dir_{"fw_fapi_sim"};
  std::string flash_file_;
  std::string saved_flash_;
  uint8_t saved_level_ = 0;
  int32_t saved_bandwidth_ = 1;
  uint32_t bandwidth_size_ = sizeof(int32_t);
  uint32_t bandwidth_type_ = kvTypeInteger;
};

TEST_F(FapiOnSimulator, Fpga1IsWrittenVerifiedAndReadBackByANewProcessWithItsLogLines) {
  const Bytes plain = fwtest::Pattern(0x3000, 17);
  const std::string image_file = dir_.File("fpga1.bin", fwtest::AsText(fwtest::Scramble(plain)));
  const std::string plain_file = dir_.File("fpga1_plain.bin", fwtest::AsText(plain));

  std::vector<unsigned> progress;
  testing::internal::CaptureStdout();
  bool updated = false;
  std::string error;
  try {
    FW_Updater_FAPI updater;
    updater.SelectCameraBySN(kSimulatorSerial);
    updater.SetFirmwareType(10);
    updater.SetFileName(image_file.c_str());
    updater.SetProgressCallback(
        [](unsigned percent, void* context) {
          static_cast<std::vector<unsigned>*>(context)->push_back(percent);
          return 0;
        },
        &progress);
    updated = updater.UpdateFirmware();
  } catch (const FW_Exception& e) {
    error = e.Text();
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(updated) << error << "\n" << printed;
  EXPECT_NE(std::string::npos, printed.find("Compare done OK"));
  EXPECT_EQ(std::string::npos, printed.find("Failed to update firmware operation log"));
  EXPECT_EQ(std::string::npos, printed.find("kvAPIplus-Error")) << printed;
  // Whatever the camera API reports lies in the write's 20 to 100, rising,
  // and the operation ends at 100.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(100u, progress.back());
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_GE(progress[i], 20u);
    EXPECT_LE(progress[i], 100u);
    if (i > 0) {
      EXPECT_GE(progress[i], progress[i - 1]);
    }
  }

  // The bytes are in the simulated flash at the partition's base.
  std::ifstream flash(flash_file_, std::ios::binary);
  flash.seekg(kFpgaBase);
  Bytes stored(plain.size());
  flash.read(reinterpret_cast<char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
  EXPECT_EQ(plain, stored);

  // A new process verifies the item against the unscrambled bytes, dumps it
  // and prints the log.
  const std::string dump_file = dir_.Path("dump.bin");
  const std::string output_file = dir_.Path("reader.out");
  const std::string command = fwtest::Quoted(KV_FAPI_SIM_READER) + " " +
                              fwtest::Quoted(flash_file_) + " " + kSimulatorSerial + " " +
                              fwtest::Quoted(image_file) + " " + fwtest::Quoted(dump_file) + " > " +
                              fwtest::Quoted(output_file) + " 2>&1";
  const int status = fwtest::Run(command);
  const Bytes output_bytes = fwtest::ReadBytes(output_file);
  const std::string output(output_bytes.begin(), output_bytes.end());
  ASSERT_EQ(0, status) << output;
  EXPECT_NE(std::string::npos, output.find("Compare done OK"));
  const Bytes dumped = fwtest::ReadBytes(dump_file);
  ASSERT_GE(dumped.size(), plain.size());
  EXPECT_EQ(plain,
            Bytes(dumped.begin(), dumped.begin() + static_cast<std::ptrdiff_t>(plain.size())));

  const size_t log_start = output.find("LOG<");
  ASSERT_NE(std::string::npos, log_start) << output;
  const std::string log = output.substr(log_start + 4, output.find('>', log_start) - log_start - 4);
  const std::vector<std::string> lines = fwtest::SplitLines(log);
  ASSERT_EQ(2u, lines.size()) << log;
  EXPECT_EQ(0u, fwtest::MessageOf(lines[0]).find("FW prog of FPGA1 ["));
  EXPECT_NE(std::string::npos, fwtest::MessageOf(lines[0]).find("] started"));
  EXPECT_NE(std::string::npos, fwtest::MessageOf(lines[1]).find("] finished"));
}

}  // namespace
