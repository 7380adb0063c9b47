// The firmware update tests' setting: kvADM run in this process on the
// generic simulated camera, with a private working folder, the package's
// version file, firmware definitions with a "fapi" series for the simulated
// camera, a local update server on 127.0.0.1 that serves the product and
// software lists and records the event reports, and a simulated flash whose
// partition table lists the FPGA1 file, the operation log and two files no
// update touches.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "app/app_dialog.h"
#include "app/app_settings.h"
#include "app/command_line.h"
#include "platform/kv_log.h"
#include "tests/Libs/firmware/update/fw_update_lib/fw_test_support.h"
#include "tests/app/app_test_support.h"
#include "tests/app/update_server_support.h"
#include "tests/support/temp_dir.h"

namespace kvfwtest {

using Bytes = std::vector<uint8_t>;

// The partitions of the simulated flash: the table text at offset 0.
struct FlashPartition {
  const char* name;
  uint32_t id;
  uint32_t base;
  uint32_t maximum;
  uint32_t saved;
};
inline constexpr FlashPartition kFpga1 = {"fpga1", 201, 0x100000, 0x100000, 0};
inline constexpr FlashPartition kCpu1 = {"cpu1", 101, 0x300000, 0x10000, 0x800};
inline constexpr FlashPartition kUser = {"user_id", 401, 0x310000, 0x10000, 0x40};
inline constexpr FlashPartition kLog = {"fw_log", 703, 0x200000, 0x10000, 0};
inline constexpr FlashPartition kPartitions[] = {kFpga1, kLog, kCpu1, kUser};
// Bytes that hold the table: its first sector.
inline constexpr uint32_t kTableSize = 0x10000;

inline constexpr const char* kSerial = "00000001";
inline constexpr const char* kModel = "Camera_Simulator";

inline std::string PartitionText(const FlashPartition& p) {
  char text[512];
  std::snprintf(text, sizeof(text),
                "  <partition>\n    <name>%s</name>\n    <id>%u</id>\n"
                "    <base_offset>0x%x</base_offset>\n    <saved_data_size>0x%x</saved_data_size>\n"
                "    <maximum_size>0x%x</maximum_size>\n    <flags>0x0</flags>\n  </partition>\n",
                p.name, p.id, p.base, p.saved, p.maximum);
  return text;
}

inline std::string TableText() {
  std::string text = "<partitions_table>\n";
  for (const FlashPartition& p : kPartitions) text += PartitionText(p);
  return text + "</partitions_table>\n";
}

// A fresh 16 MiB image: the table, and patterns in the files that hold data.
inline std::string FreshFlashImage() {
  std::string image(SIMUL_FLASH_SIZE, '\xFF');
  const std::string table = TableText();
  image.replace(0, table.size(), table);
  for (const FlashPartition& p : {kCpu1, kUser}) {
    const Bytes data = fwtest::Pattern(p.saved, p.id);
    image.replace(p.base, data.size(), std::string(data.begin(), data.end()));
  }
  return image;
}

// The whole file in one read (a flash image is 16 MiB).
inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return "";
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(0);
  in.read(bytes.data(), size);
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// The saved size of a partition in the table text of an image; -1 when the
// table or the record cannot be read (the table is lost).
inline int64_t SavedSize(const std::string& image, uint32_t id) {
  const std::string area = image.substr(0, kTableSize);
  const size_t end = area.find("</partitions_table>");
  if (end == std::string::npos || area.rfind("<partitions_table>", 0) != 0) return -1;
  const std::regex record("<id>" + std::to_string(id) +
                          "</id>\\s*<base_offset>[^<]*</base_offset>\\s*<saved_data_size>(0x[0-9a-fA-F]+)"
                          "</saved_data_size>");
  std::smatch match;
  const std::string table = area.substr(0, end);
  if (!std::regex_search(table, match, record)) return -1;
  return static_cast<int64_t>(std::strtoull(match[1].str().c_str(), nullptr, 16));
}

// Whether every record of the table can be read.
inline bool TableIntact(const std::string& image) {
  for (const FlashPartition& p : kPartitions) {
    if (SavedSize(image, p.id) < 0) return false;
  }
  return true;
}

// The camera's operation log text as the image holds it ("" when empty).
inline std::string CameraLog(const std::string& image) {
  const int64_t size = SavedSize(image, kLog.id);
  if (size <= 0) return "";
  const std::string archive = image.substr(kLog.base, static_cast<size_t>(size));
  char* text = nullptr;
  size_t text_size = 0;
  FW_Updater::UnpackFwLog(archive.data(), archive.size(), &text, &text_size);
  if (text == nullptr) return "";
  std::string log(text, strnlen(text, text_size));
  std::free(text);
  return log;
}

// The update server: the camera read fixtures by their file name, and a
// plain "OK" for event reports. Every request is recorded.
inline kvupdtest::Reply ServeUpdateFiles(const kvupdtest::Request& request) {
  static const std::string fixtures = std::string(KV_APP_FIXTURES) + "/camera_read/";
  kvupdtest::Reply reply;
  for (const char* name : {"products_info.xml", "software_info.xml"}) {
    if (request.target.find(std::string("file=") + name) != std::string::npos) {
      reply.body = kvupdtest::ReadFile(fixtures + name);
      return reply;
    }
  }
  if (request.target.rfind("/event?action=fwprog", 0) == 0) {
    reply.body = "OK";
    return reply;
  }
  reply.status = 404;
  return reply;
}

// Definitions: the simulated camera's series, programmed the GenTL way, with
// its CPU version from the camera API and an FPGA1 item.
inline constexpr const char* kDefinitions = R"(<?xml version="1.0" encoding="UTF-8"?>
<firmware_update_settings>
  <serie>
    <name>^Camera_Sim</name>
    <updater_type>fapi</updater_type>
    <programming_steps>
      <step>
        <kvapi_par>version_mcu1</kvapi_par>
        <kvadm_par>firmware CPU</kvadm_par>
        <updater_par>1</updater_par>
        <assoc_fw_type>firmware CPU</assoc_fw_type>
      </step>
      <step>
        <kvadm_par>firmware FPGA</kvadm_par>
        <updater_par>10</updater_par>
        <updater_desc>FPGA1</updater_desc>
        <updater_fname>fpga1.bin</updater_fname>
        <pub_file>fpga1</pub_file>
        <assoc_fw_type>firmware FPGA</assoc_fw_type>
      </step>
    </programming_steps>
  </serie>
</firmware_update_settings>
)";

// The whole setting for one test.
class SimulatedCameraUpdate : public ::testing::Test {
 protected:
  SimulatedCameraUpdate()
      : settings_(kvupdtest::FastTransfers(kvapptest::PrivateSettings(dir_))),
        runner_(kvapptest::LshwRunner(kvapptest::HostXml(kvapptest::HostShape()))),
        server_([this](const kvupdtest::Request& request) {
          // A firmware image, when the test has one to offer.
          if (!firmware_.empty() && request.target.find("file=fw_") != std::string::npos) {
            kvupdtest::Reply reply;
            reply.body = firmware_;
            return reply;
          }
          return kvfwtest::ServeUpdateFiles(request);
        }) {
    Settings().update_server_host = server_.HostPort();
    dir_.File("version_LINUX_SP.txt", "LINUX_SP_V4_33_28 rest of the file\n");
    dir_.File("fw_update_tools_map.xml", kDefinitions);
    flash_file_ = dir_.Path("flash_content.bin");
    saved_flash_ = Simul_File_GetPath();
    Simul_File_SetPath(flash_file_);
    WriteFlash(FreshFlashImage());
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
  }
  ~SimulatedCameraUpdate() override {
    TraceLevel = saved_level_;
    Simul_File_StopTrace();
    Simul_File_SetPath(saved_flash_);
  }

  void WriteFlash(const std::string& image) {
    std::ofstream(flash_file_, std::ios::binary | std::ios::trunc)
        .write(image.data(), static_cast<std::streamsize>(image.size()));
    Simul_File_Read();
  }
  std::string Flash() const { return ReadWhole(flash_file_); }

  // A scrambled image file of the plain bytes, and one whose check word is
  // wrong.
  std::string GoodFile(const Bytes& plain, const char* name = "fpga1_new.bin") {
    return dir_.File(name, fwtest::AsText(fwtest::Scramble(plain)));
  }
  std::string CorruptFile(const Bytes& plain) {
    Bytes scrambled = fwtest::Scramble(plain);
    scrambled[scrambled.size() / 2] ^= 0x5A;
    return dir_.File("fpga1_bad.bin", fwtest::AsText(scrambled));
  }

  // The event reports the server got, as their query texts.
  std::vector<std::string> Events() {
    std::vector<std::string> events;
    for (const kvupdtest::Request& request : server_.Requests()) {
      if (request.target.rfind("/event?action=fwprog", 0) == 0) events.push_back(request.target);
    }
    return events;
  }

  // Files left in the working folder whose names begin with the prefix.
  std::vector<std::string> WorkingFiles(const std::string& prefix) const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(Settings().working_dir)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(Settings().working_dir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
  }

  // The image the update server sends for any firmware request ("" none).
  std::string firmware_;
  kvtest::TempDir dir_{"fwupdate"};
  ScopedAppSettings settings_;
  ScopedShellRunner runner_;
  kvupdtest::TestHttpServer server_;
  kvapptest::ScopedSimulators simulators_{1};
  std::string flash_file_;
  std::string saved_flash_;
  uint8_t saved_level_ = 0;
};

// The bytes of a partition in an image.
inline std::string PartitionBytes(const std::string& image, const FlashPartition& p, size_t length) {
  return image.substr(p.base, length);
}

}  // namespace kvfwtest
