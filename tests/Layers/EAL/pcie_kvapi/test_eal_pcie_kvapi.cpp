// The PCIe enumerator's open and close of a kit PCIe camera through the
// public C interface: the camera's flash file system is mounted at open
// (and a partition it cannot use leaves the camera without one, the open
// going on), files move through the flash-file parameters, and the close
// leaves no DMA buffer locked in the driver and no lens memory behind, also
// after the camera was pulled out while it streamed.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/kvapi_params.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using fakehw::PcieFlashFiles;
using Bytes = std::vector<uint8_t>;
using Volume = PcieFlashFiles::Volume;

// A model with a lens controller, the firmware flash of 16 MiB in 64 KiB
// sectors and the common temperature layer.
constexpr uint32_t kModel = 198;
// A CMV4000 model (sensor type 9), whose correction layer reads the sensor
// calibration file and the FPN correction file at open.
constexpr uint32_t kCmv4000Model = 1010;
constexpr uint8_t kWarningLevel = 2;
constexpr char kNoFileSystem[] = "FAL_KV_Flash_Files_Univ_Init Warning: FFS partition open failed\n";
constexpr char kStaleDescriptor[] = "request on a descriptor the driver did not open";

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + seed);
  return bytes;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

using kvtest::GetInt;
using kvtest::SetInt;

int32_t SelectFile(KVHANDLE h, const std::string& name) {
  return kvSetParam(h, "ffs_file_name", name.c_str(), static_cast<uint32_t>(name.size() + 1),
                    kvTypeString);
}

// The selected file's content through "read_file_ffs".
int32_t ReadSelected(KVHANDLE h, Bytes* content) {
  Bytes buffer(64 * 1024);
  uint32_t size = static_cast<uint32_t>(buffer.size());
  uint32_t type = kvTypeString;
  const int32_t r = kvGetParam(h, "read_file_ffs", buffer.data(), &size, &type);
  if (r == KV_OK) content->assign(buffer.begin(), buffer.begin() + std::min<size_t>(size, buffer.size()));
  return r;
}

int32_t WriteSelected(KVHANDLE h, const Bytes& content) {
  return kvSetParam(h, "write_file_ffs", content.data(), static_cast<uint32_t>(content.size()),
                    kvTypeString);
}

// Global settings of the camera API, back to their defaults at the end.
class Globals {
 public:
  Globals() {
    Set("auto_bandwidth_calculation", 0);
    Set("cam_simulators_count", 0);
    // No PCIe sensor start-up exists yet: the cameras open without it.
    Set("cam_sensor_init_disabled", 1);
  }
  ~Globals() {
    Set("cam_sensor_init_disabled", 0);
    Set("auto_bandwidth_calculation", 1);
  }

 private:
  static void Set(const char* name, int32_t value) { SetInt(nullptr, name, value); }
};

class PcieKvApi : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override {
    if (handle_ != nullptr) kvCloseDevice(handle_);
    handle_ = nullptr;
    camera_.reset();
    std::filesystem::current_path(previous_);
  }

  // Puts the camera on its bus with the product data a real installation
  // keeps beside the program.
  void Present(const PcieFlashFiles& files, uint32_t model = kModel) {
    camera_ = fakehw::PresentPcieKitCamera(model, files);
    ASSERT_NE(nullptr, camera_);
    for (const auto& [name, content] : camera_->working_files()) {
      std::ofstream(name, std::ios::binary | std::ios::trunc) << content;
    }
  }

  // Opens the camera by its serial number.
  int32_t Open() {
    uint32_t count = 0;
    const int32_t r = kvGetNumberDevices(&count);
    if (r != KV_OK) return r;
    return kvOpenDeviceBy(KV_OPEN_BY_SN, camera_->serial().c_str(), &handle_);
  }

  int32_t Close() {
    const int32_t r = kvCloseDevice(handle_);
    handle_ = nullptr;
    return r;
  }

  kvtest::TempDir dir_{"kv_pcie_kvapi"};
  std::filesystem::path previous_;
  Globals globals_;
  std::unique_ptr<fakehw::PcieKitCamera> camera_;
  KVHANDLE handle_ = nullptr;
};

// ---- the flash file system at open ----

TEST_F(PcieKvApi, AFileWrittenIntoTheFlashVolumeIsReadThroughTheFlashFileParameters) {
  const Bytes log = Pattern(3000, 5);
  PcieFlashFiles files;
  files.volume = Volume::kFormatted;
  files.files["FwOperationLog.zip"] = log;
  Present(files);
  ASSERT_EQ(KV_OK, Open());

  ASSERT_EQ(KV_OK, SelectFile(handle_, "FwOperationLog.zip"));
  int32_t size = 0;
  EXPECT_EQ(KV_OK, GetInt(handle_, "ffs_file_size", &size));
  EXPECT_EQ(static_cast<int32_t>(log.size()), size);
  Bytes read;
  ASSERT_EQ(KV_OK, ReadSelected(handle_, &read));
  EXPECT_EQ(log, read);
}

TEST_F(PcieKvApi, AFileWrittenThroughKvApiIsThereAfterCloseAndReopen) {
  PcieFlashFiles files;
  files.volume = Volume::kFormatted;
  Present(files);
  const Bytes user = Pattern(1500, 9);
  ASSERT_EQ(KV_OK, Open());
  ASSERT_EQ(KV_OK, SelectFile(handle_, "User1"));
  ASSERT_EQ(KV_OK, WriteSelected(handle_, user));
  ASSERT_EQ(KV_OK, Close());

  // The close unmounted the volume cleanly: the file system itself finds
  // the file on the flash.
  Bytes on_flash;
  ASSERT_TRUE(camera_->ReadFlashFile("User1", &on_flash));
  EXPECT_EQ(user, on_flash);

  ASSERT_EQ(KV_OK, Open());
  ASSERT_EQ(KV_OK, SelectFile(handle_, "User1"));
  Bytes read;
  ASSERT_EQ(KV_OK, ReadSelected(handle_, &read));
  EXPECT_EQ(user, read);
}

// A camera as it leaves the factory holds its own calibration files, which
// the kit cannot give: without them the open takes the correction layer's
// built-in defaults, with its warnings, on a mounted file system.
TEST_F(PcieKvApi, ACameraWithoutItsCalibrationFilesOpensOnTheBuiltInCorrections) {
  Present(fakehw::PcieShippedFlashFiles(), kCmv4000Model);
  // The correction layer opens with the sensor.
  ASSERT_EQ(KV_OK, SetInt(nullptr, "cam_sensor_init_disabled", 0));
  int32_t opened = -1;
  const std::string log = kvtest::LoggedAt(kWarningLevel, [&] { opened = Open(); });
  ASSERT_EQ(KV_OK, opened) << log;

  const char* const kFallback[] = {
      "ScmCorrector::LoadAndParseConfigurationFile Error: Config file selector:2001 not found\n",
      "ScmSensorCMV_Open Warning:SensCalib  file is not available.\n",
      "ScmSensorCMV_Open Warning:Using default correction for sensor:9\n",
      "ScmCorrector::LoadAndParseConfigurationFile Error: Config file selector:2003 not found\n",
      "ScmSensorCMV_Open Warning:FPN correction file is not available.\n",
  };
  size_t at = 0;
  for (const char* line : kFallback) {
    at = log.find(line, at);
    ASSERT_NE(std::string::npos, at) << "missing, or out of order: " << line << log;
  }
  EXPECT_EQ(std::string::npos, log.find("FFS partition mount failure")) << log;
  EXPECT_EQ(std::string::npos, log.find("FFS is not mounted")) << log;

  // The file system serves the camera's files; the calibration file is not
  // among them.
  ASSERT_EQ(KV_OK, SelectFile(handle_, "SensCalib"));
  int32_t size = -1;
  EXPECT_EQ(KV_OK, GetInt(handle_, "ffs_file_size", &size));
  EXPECT_EQ(0, size);
}

struct Unusable {
  const char* name;
  Volume volume;
};

class PcieKvApiWithoutFileSystem : public PcieKvApi,
                                   public ::testing::WithParamInterface<Unusable> {};

// A partition the file system cannot be set up on opens the camera as one
// without a partition does: no files, the warning once.
TEST_P(PcieKvApiWithoutFileSystem, OpensAndAnswersTheFlashFileParametersWithNotFound) {
  PcieFlashFiles files;
  files.volume = GetParam().volume;
  Present(files);
  int32_t opened = -1;
  const std::string log = kvtest::LoggedAt(kWarningLevel, [&] { opened = Open(); });
  ASSERT_EQ(KV_OK, opened) << log;
  EXPECT_EQ(1u, Count(log, kNoFileSystem)) << log;

  // No file-system file can be selected or read; the camera's other files
  // are still there.
  EXPECT_EQ(KV_NOT_INITIALIZED, SelectFile(handle_, "FwOperationLog.zip"));
  EXPECT_EQ(KV_NOT_INITIALIZED, SelectFile(handle_, "User1"));
  Bytes read;
  EXPECT_NE(KV_OK, ReadSelected(handle_, &read));
  EXPECT_EQ(KV_OK, Close());
}

INSTANTIATE_TEST_SUITE_P(Partitions, PcieKvApiWithoutFileSystem,
                         ::testing::Values(Unusable{"NotWholeSectors", Volume::kPartialSectors},
                                           Unusable{"NoPartition1001", Volume::kNoPartition}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the close ----

TEST_F(PcieKvApi, PulledOutWhileStreamingTheCloseLeavesNoBufferLockedInTheDriver) {
  Present({});
  ASSERT_EQ(KV_OK, Open());
  ASSERT_EQ(KV_OK, SetInt(handle_, "buffer_policy", KV_BP_SAFE));
  const int32_t started = kvStartAcquisition(handle_);
  if (started != KV_OK) {
    // The stand-in sensor layer of the model cannot size the stream's
    // buffers yet.
    GTEST_SKIP() << "the camera's stream does not start yet (" << started << ")";
  }
  // The stream's buffers are pinned in the driver.
  ASSERT_FALSE(camera_->driver().locked_regions().empty());

  camera_->Remove();
  kvStopAcquisition(handle_);
  EXPECT_EQ(KV_OK, Close());

  // Every buffer was taken out through the camera's own descriptor (which
  // refuses, the camera being gone) before the descriptor was closed; the
  // close of the descriptor released the pages.
  EXPECT_TRUE(camera_->driver().locked_regions().empty());
  EXPECT_EQ(0, camera_->driver().open_count());
  for (const std::string& fault : camera_->driver().faults()) {
    EXPECT_EQ(std::string::npos, fault.find(kStaleDescriptor)) << fault;
  }
}

// The lens layer's exchange memory is freed at close: a leak would be
// reported when the program ends.
TEST_F(PcieKvApi, LensExchangeDataIsFreedAtClose) {
  Present({});
  ASSERT_EQ(KV_OK, Open());
  const Bytes command = {0x0A, 0x00, 0x00, 0x00};
  // The exchange memory is kept whatever the lens answers.
  kvSetParam(handle_, "lens_comm_data", command.data(), static_cast<uint32_t>(command.size()),
             kvTypeString);
  Bytes back(16);
  uint32_t size = static_cast<uint32_t>(back.size());
  uint32_t type = kvTypeString;
  ASSERT_EQ(KV_OK, kvGetParam(handle_, "lens_comm_data", back.data(), &size, &type));
  EXPECT_EQ(command.size(), size) << "the exchange memory holds the last exchange";
  EXPECT_EQ(KV_OK, Close());
}

// ---- temperatures ----

// The kvAPI temperature selector values (parameter "temp_selector").
constexpr int32_t kTempSensorBoard = 2;
constexpr int32_t kTempInterfaceBoard = 3;
constexpr int32_t kTempImageSensorDieRaw = 0;
// The sensor board temperature in camera register 8 (unit 4, the board's
// unit 0): 0x190 is 25.0 degrees in the 12-bit form, 0xFF0 -1.0 degrees.
constexpr uint32_t kBoardUnit = 0;
constexpr uint32_t kRegBoardTemperature = 8;

// A camera of the common temperature set whose model lists only its sensor
// board (model 198: CMV50000) reads that board through the camera API and
// refuses the sources it does not have.
TEST_F(PcieKvApi, TheSensorBoardTemperatureIsReadAndOtherSourcesAreRefused) {
  Present(fakehw::PcieShippedFlashFiles(), kModel);
  camera_->camera().board.Set(kBoardUnit, kRegBoardTemperature, 0x190);
  ASSERT_EQ(KV_OK, Open());

  float board = 0.0f;
  ASSERT_EQ(KV_OK, kvtest::GetFloat(handle_, "sensor_board_temp", &board));
  EXPECT_FLOAT_EQ(25.0f, board);

  ASSERT_EQ(KV_OK, SetInt(handle_, "temp_selector", kTempSensorBoard));
  int32_t selector = -1;
  ASSERT_EQ(KV_OK, GetInt(handle_, "temp_selector", &selector));
  EXPECT_EQ(kTempSensorBoard, selector);
  camera_->camera().board.Set(kBoardUnit, kRegBoardTemperature, 0xFF0);
  float t = 0.0f;
  ASSERT_EQ(KV_OK, kvtest::GetFloat(handle_, "temp", &t));
  EXPECT_FLOAT_EQ(-1.0f, t);

  EXPECT_NE(KV_OK, SetInt(handle_, "temp_selector", kTempInterfaceBoard));
  EXPECT_NE(KV_OK, SetInt(handle_, "temp_selector", kTempImageSensorDieRaw));
  ASSERT_EQ(KV_OK, GetInt(handle_, "temp_selector", &selector));
  EXPECT_EQ(kTempSensorBoard, selector);
  EXPECT_EQ(KV_OK, Close());
}

// A camera with an interface board (model 1205: interface type 8, sensor
// type 40) selects it beside the sensor board.
TEST_F(PcieKvApi, AnInterfaceBoardCameraSelectsItsInterfaceBoard) {
  Present(fakehw::PcieShippedFlashFiles(), 1205);
  camera_->camera().board.Set(kBoardUnit, kRegBoardTemperature, 0x190);
  ASSERT_EQ(KV_OK, Open());
  ASSERT_EQ(KV_OK, SetInt(handle_, "temp_selector", kTempInterfaceBoard));
  int32_t selector = -1;
  ASSERT_EQ(KV_OK, GetInt(handle_, "temp_selector", &selector));
  EXPECT_EQ(kTempInterfaceBoard, selector);
  float t = 0.0f;
  EXPECT_EQ(KV_OK, kvtest::GetFloat(handle_, "temp", &t));
  ASSERT_EQ(KV_OK, SetInt(handle_, "temp_selector", kTempSensorBoard));
  ASSERT_EQ(KV_OK, kvtest::GetFloat(handle_, "temp", &t));
  EXPECT_FLOAT_EQ(25.0f, t);
  EXPECT_NE(KV_OK, SetInt(handle_, "temp_selector", kTempImageSensorDieRaw));
  EXPECT_EQ(KV_OK, Close());
}

}  // namespace
