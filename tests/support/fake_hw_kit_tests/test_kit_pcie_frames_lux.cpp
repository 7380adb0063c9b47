// The frames of the kit's PCIe LUX and GLT5009BSI cameras follow what the
// host programmed: on the LUX13HS, LUX19HS and LUX160 the sensor rows of
// the timing generator's program, on the LUX330 and GLT5009BSI the model's
// own height, each through the logic's crop (register 42) and packing
// (register 44); and they flow only once the sensor is powered and started
// as the host brings it up.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw_kit_tests/kit_pcie_frames_checks.h"

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "platform/discard.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/glt_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/lux_chip.h"
#include "tests/support/kvapi_params.h"
#include "tests/support/temp_dir.h"

namespace test_kit_pcie_frames_lux_test {
namespace {

using kit_pcie_frames_checks::CropWord;
using kit_pcie_frames_checks::kCrop;
using kit_pcie_frames_checks::kPacking;
using fakehw::Board;
using fakehw::Lux330Bus;
using fakehw::LuxChip;

constexpr uint32_t kPowerStage = 76;
constexpr uint32_t kPowerEnableShift = 27;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;


// A kit camera of the model with its board and its frame shape.
class Camera {
 public:
  explicit Camera(uint32_t model_id, const fakehw::PcieKitOptions& options = {}) {
    EXPECT_TRUE(fakehw::FindPcieModelData(model_id, &data_, nullptr));
    camera_ = std::make_unique<fakehw::PcieKitCamera>(data_, fakehw::PcieFlashFiles{}, options);
  }
  fakehw::PcieKitCamera& kit() { return *camera_; }
  const fakehw::PcieModelData& data() const { return data_; }
  Board& board() { return camera_->camera().board; }
  void Write(uint32_t reg, uint32_t value) { ASSERT_TRUE(board().WriteReg(0, reg, value)); }
  fakehw::PcieDriverModel::Camera::FrameShape Shape() {
    EXPECT_TRUE(camera_->camera().frame_shape) << "the model has a frame shape";
    if (!camera_->camera().frame_shape) return {};
    return camera_->camera().frame_shape();
  }
  void Power(uint32_t supplies) { Write(kPowerStage, supplies << kPowerEnableShift); }

  // ---- LUX13HS, LUX19HS, LUX160 ----
  // Delay d into every channel, strobed as the sensor layer does.
  void LoadDelay(uint32_t d) {
    Write(LuxChip::kDelayCommand, LuxChip::DelayWord(d));
    for (uint32_t reg : {82u, 83u, 84u, 85u}) Write(reg, kAllOnes);
    for (uint32_t reg : {82u, 83u, 84u, 85u}) Write(reg, 0);
  }
  // Alignment step 0 strobing both groups.
  void Align() {
    Write(LuxChip::kDelayCommand, LuxChip::AlignWord(0));
    for (uint32_t reg : {84u, 85u, 82u, 83u}) Write(reg, kAllOnes);
    for (uint32_t reg : {84u, 85u, 82u, 83u}) Write(reg, 0);
  }
  void ProgramWrite(uint32_t address, uint32_t word) {
    Write(LuxChip::kProgramAddress, address);
    Write(LuxChip::kProgramData, word);
  }
  // The timing generator's program of `rows` program rows from sensor row
  // first, as the sensor layer writes it: two header rows, rows - 2 body
  // rows, a tail of two rows on the last body row.
  void Program(uint32_t first, uint32_t rows) {
    constexpr uint32_t kWait = 100u << 16;
    ProgramWrite(0, 0x3F000 + first);
    ProgramWrite(1, 0x4D000 + first);
    ProgramWrite(2, kWait + 0xF000 + first);
    ProgramWrite(3, 0x3F001 + first);
    ProgramWrite(4, 0x4E001 + first);
    ProgramWrite(5, kWait + 0xF001 + first);
    const uint32_t body = rows - 2;
    for (uint32_t j = 0; j < body; ++j) {
      const uint32_t r = first + 2 + j, t = 6 + 3 * j;
      ProgramWrite(t, 0x3F000 + r);
      ProgramWrite(t + 1, 0x40000 + r + (j % 2 == 0 ? 0x5000 : 0xA000));
      ProgramWrite(t + 2, kWait + 0xF000 + r);
    }
    const uint32_t u = first + 1 + body, t = 6 + 3 * body;
    const uint32_t p = body % 2 == 0 ? 0x4000 : 0x8000, q = 0xC000 - p;
    ProgramWrite(t, 0x3F000 + u);
    ProgramWrite(t + 1, 0x43000 + u + p);
    ProgramWrite(t + 2, kWait + 0xF000 + u);
    ProgramWrite(t + 3, 0x3F000 + u);
    ProgramWrite(t + 4, 0x43000 + u + q);
    ProgramWrite(t + 5, kWait + 0xF000 + u);
  }
  // Powered, delays in the window, both groups aligned, interface running.
  void BringUpLux() {
    Power(0x3);
    Write(LuxChip::kDelayCommand, 1);
    Write(LuxChip::kDelayCommand, 0);
    LoadDelay(22);
    Align();
    Write(LuxChip::kInterface, LuxChip::RunWord(data_.sensor_type, true));
  }

  // ---- LUX330 ----
  void SetRail(uint32_t rail, uint32_t code) {
    Write(Lux330Bus::kBus, Lux330Bus::StartWord(Lux330Bus::kDacAddress, false));
    const std::vector<uint8_t> bytes = Lux330Bus::RailBytes(rail, code);
    for (size_t i = 0; i < bytes.size(); ++i) {
      Write(Lux330Bus::kBus, Lux330Bus::DataWord(bytes[i], i + 1 == bytes.size()));
    }
  }

 private:
  fakehw::PcieModelData data_;
  std::unique_ptr<fakehw::PcieKitCamera> camera_;
};

struct LuxCase {
  const char* name;
  uint32_t model_id;
  uint32_t first_row, program_rows;  // the timing generator's program
  uint32_t crop_first, crop_end;     // units of 8 pixels
  uint32_t packing;
  uint64_t bytes;  // 0: a fault naming `fault`
  const char* fault;
};

// A LUX13HS (201), LUX19HS (228) and LUX160 (230) camera brought up: its
// frames hold the sensor rows the program walks (two per program row on the
// LUX13HS and LUX19HS, one on the LUX160) through the crop and packing; the
// byte counts worked out by hand (1024-pixel lines end on whole words of
// any data path).
TEST(KitPcieFramesLux, ALuxFrameFollowsTheTimingProgramTheCropAndThePacking) {
  const LuxCase kCases[] = {
      {"LUX13HS 1024 x 1000 Mono8", 201, 0, 500, 0, 128, 0, 1024u * 1000u, ""},
      {"LUX13HS 10 bits packed", 201, 0, 500, 0, 128, 8, 1024u * 1000u * 10u / 8u, ""},
      {"LUX13HS 12 bits unpacked", 201, 0, 500, 16, 144, 2, 1024u * 1000u * 2u, ""},
      {"LUX19HS offset 10, 600 lines", 228, 5, 300, 0, 128, 0, 1024u * 600u, ""},
      {"LUX19HS the least program", 228, 0, 2, 0, 128, 0, 1024u * 4u, ""},
      {"LUX160 999 lines", 230, 0, 999, 0, 128, 0, 1024u * 999u, ""},
      {"LUX160 crop ends at its start", 230, 0, 999, 8, 8, 0, 0, "crop"},
      {"LUX160 packing the logic lacks", 230, 0, 999, 0, 128, 5, 0, "packing code"},
  };
  for (const LuxCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Camera camera(c.model_id);
    ASSERT_NE(nullptr, camera.kit().lux_chip());
    camera.Program(c.first_row, c.program_rows);
    camera.Write(kCrop, CropWord(c.crop_first, c.crop_end));
    camera.Write(kPacking, c.packing);
    camera.BringUpLux();
    const auto shape = camera.Shape();
    EXPECT_TRUE(shape.sending);
    if (c.bytes != 0) {
      EXPECT_EQ(c.bytes, shape.bytes) << shape.made_of;
      EXPECT_EQ("", shape.fault);
    } else {
      EXPECT_NE(std::string::npos, shape.fault.find(c.fault)) << shape.fault;
    }
  }
}

// A program row of no form the sensor reads, and a cleared program, make no
// frame: both are the shape's faults.
TEST(KitPcieFramesLux, AProgramOfNoRowOrABadRowMakesNoFrame) {
  Camera camera(228);
  camera.Write(kCrop, CropWord(0, 128));
  camera.Write(kPacking, 0);
  camera.BringUpLux();
  EXPECT_NE(std::string::npos, camera.Shape().fault.find("no line")) << camera.Shape().fault;
  camera.Program(0, 300);
  EXPECT_EQ("", camera.Shape().fault);
  camera.ProgramWrite(3 * 7 + 1, 0x45008);  // row 7's second word off its row
  const auto shape = camera.Shape();
  EXPECT_NE(std::string::npos, shape.fault.find("program row 7")) << shape.fault;
}

// No LUX frame until the sensor is powered, every channel holds a delay in
// its window, both groups are aligned and the interface runs with the
// sensor's field; each undone again stops the frames.
TEST(KitPcieFramesLux, NoLuxFrameUntilTheSensorIsPoweredTrainedAlignedAndRunning) {
  Camera camera(228);  // LUX19HS: n = 8, on firmware with a readable 65
  LuxChip* chip = camera.kit().lux_chip();
  ASSERT_NE(nullptr, chip);
  camera.Program(0, 300);
  camera.Write(kCrop, CropWord(0, 128));
  camera.Write(kPacking, 0);
  const auto sending = [&camera] { return camera.Shape().sending; };
  const uint32_t run = LuxChip::RunWord(15, true);
  ASSERT_EQ((8u << 12) + (8u << 7) + 51u, run);
  EXPECT_FALSE(sending()) << "as presented";
  camera.Write(LuxChip::kInterface, run);
  camera.LoadDelay(22);
  camera.Align();
  EXPECT_FALSE(sending()) << "trained and running, never powered";
  camera.Power(0x1);
  EXPECT_FALSE(sending()) << "one supply of two";
  camera.Power(0x3);
  EXPECT_TRUE(sending()) << "powered, trained, aligned, running";
  EXPECT_EQ(1024u * 600u, camera.Shape().bytes);
  camera.Write(LuxChip::kInterface, run - 51 + 3);
  EXPECT_FALSE(sending()) << "interface not running";
  camera.Write(LuxChip::kInterface, LuxChip::RunWord(15, false));
  EXPECT_FALSE(sending()) << "the older firmware's field";
  camera.Write(LuxChip::kInterface, run);
  EXPECT_TRUE(sending());
  camera.LoadDelay(5);
  EXPECT_FALSE(sending()) << "delays outside the window";
  camera.LoadDelay(22);
  EXPECT_TRUE(sending());
  camera.Write(LuxChip::kDelayCommand, 1);
  EXPECT_FALSE(sending()) << "the link started over: unaligned";
  camera.Align();
  EXPECT_TRUE(sending());
  camera.Power(0);
  EXPECT_FALSE(sending()) << "powered down";

  // Firmware without a readable 65 runs the interface with the older field.
  fakehw::PcieKitOptions options;
  options.lux_chip = fakehw::PcieKitLuxOptions(camera.data());
  options.lux_chip->reg65_readable = false;
  Camera older(228, options);
  older.Program(0, 300);
  older.Write(kCrop, CropWord(0, 128));
  older.Write(kPacking, 0);
  older.BringUpLux();
  EXPECT_FALSE(older.Shape().sending) << "the current field on the older firmware";
  older.Write(LuxChip::kInterface, LuxChip::RunWord(15, false));
  EXPECT_TRUE(older.Shape().sending);
  // A sensor whose channels never align sends nothing.
  options.lux_chip->reg65_readable = true;
  options.lux_chip->never_aligns = true;
  Camera unaligned(228, options);
  unaligned.Program(0, 300);
  unaligned.BringUpLux();
  EXPECT_FALSE(unaligned.Shape().sending);
}

// The LUX330 (155): its sensor has no window the host programs, so its
// frames hold the model's own height through the crop and packing, once
// every rail is set and register 65 reads 7. Its logic powers up cropping
// the model's whole line, which its Initialize never changes.
TEST(KitPcieFramesLux, ALux330FrameHoldsTheModelsHeightOnceItsSensorRuns) {
  Camera camera(155);
  Lux330Bus* bus = camera.kit().lux330_bus();
  ASSERT_NE(nullptr, bus);
  const uint32_t width = camera.data().width, height = camera.data().height;
  ASSERT_EQ(640u, width) << "the LUX330's line";
  ASSERT_NE(0u, height);
  const auto sending = [&camera] { return camera.Shape().sending; };
  EXPECT_FALSE(sending()) << "as presented";
  camera.Write(Lux330Bus::kControl, 1);
  for (uint32_t rail = 0; rail + 1 < Lux330Bus::kRails; ++rail) camera.SetRail(rail, 1000);
  camera.Write(Lux330Bus::kControl, Lux330Bus::kRun);
  EXPECT_FALSE(sending()) << "rail 7 never set";
  camera.SetRail(7, 491);
  EXPECT_TRUE(sending()) << "every rail set, 65 reads 7";
  EXPECT_EQ(uint64_t{width} * height, camera.Shape().bytes) << camera.Shape().made_of;
  camera.Write(kCrop, CropWord(0, 64));  // 512 pixels
  EXPECT_EQ(uint64_t{512} * height, camera.Shape().bytes) << camera.Shape().made_of;
  camera.Write(kPacking, 1);
  EXPECT_EQ(uint64_t{1024} * height, camera.Shape().bytes) << camera.Shape().made_of;
  camera.Write(Lux330Bus::kControl, 1);
  EXPECT_FALSE(sending()) << "65 back to 1";
}

// The GLT5009BSI (1344): frames of the model's own height through the crop
// and packing, once the sensor is powered (enables 0-3), configured
// (register 81 = 1) and started (bit 0 of sensor registers 382 and 0). Its
// logic powers up cropping the model's whole line.
TEST(KitPcieFramesLux, AGltFrameHoldsTheModelsHeightOnceItsSensorIsStarted) {
  Camera camera(1344);
  fakehw::GltChip* chip = camera.kit().glt_chip();
  ASSERT_NE(nullptr, chip);
  const uint32_t width = camera.data().width, height = camera.data().height;
  ASSERT_EQ(9280u, width) << "the GLT5009BSI's line";
  ASSERT_NE(0u, height);
  uint32_t crop = 0;
  ASSERT_TRUE(camera.board().Read(0, kCrop, &crop));
  EXPECT_EQ(CropWord(0, 9280 / 8), crop) << "the crop as the logic powers up";
  const auto sending = [&camera] { return camera.Shape().sending; };
  EXPECT_FALSE(sending()) << "as presented";
  camera.Power(0xF);
  camera.Write(81, 1);
  chip->SetReg(0, 1);
  EXPECT_FALSE(sending()) << "register 382 bit 0 clear";
  chip->SetReg(382, 0x81);
  EXPECT_TRUE(sending()) << "powered, configured, started";
  EXPECT_EQ(uint64_t{width} * height, camera.Shape().bytes) << camera.Shape().made_of;
  camera.Write(kCrop, CropWord(0, 256));  // 2048 pixels
  camera.Write(kPacking, 8);              // 10 bits packed
  EXPECT_EQ(uint64_t{2048} * height * 10 / 8, camera.Shape().bytes) << camera.Shape().made_of;
  chip->SetReg(0, 0x80);
  EXPECT_FALSE(sending()) << "register 0 bit 0 clear";
  chip->SetReg(0, 1);
  camera.Write(81, 0);
  EXPECT_FALSE(sending()) << "configuration word 0";
  camera.Write(81, 1);
  camera.Power(0xD);
  EXPECT_FALSE(sending()) << "the power-down's supplies";
}

// The working folder, for the life of the object (the installation's files
// are written there).
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(previous_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// An opened camera, closed when the object goes unless taken.
class Opened {
 public:
  Opened() = default;
  ~Opened() {
    if (handle_ != nullptr) kv_discard(kvCloseDevice(handle_));
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  KVHANDLE* out() { return &handle_; }
  KVHANDLE get() const { return handle_; }
  KVHANDLE Take() {
    KVHANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  KVHANDLE handle_ = nullptr;
};

// Streams one image through the public C interface; answers kvGetImage's
// code (or the first failing call's).
int32_t StreamOneImage(KVHANDLE handle) {
  int32_t r = kvtest::SetInt(handle, "buffer_policy", KV_BP_SAFE);
  if (r != KV_OK) return r;
  r = kvStartAcquisition(handle);
  if (r != KV_OK) return r;
  KV_IMG image{};
  image.size = sizeof(KV_IMG);
  constexpr uint32_t kWaitMs = 10000;
  const int32_t got = kvGetImage(handle, kWaitMs, &image);
  r = kvStopAcquisition(handle);
  return got != KV_OK ? got : r;
}

// Through the product's own open (the public C interface), a camera of each
// family gets its sensor started: frames flow, each of the size the sensor
// and logic make of what the host programmed, which register 45 agrees
// with. A crop one unit short written behind the host's back (register 45
// still the whole line's) is the kit's fault.
TEST(KitPcieFramesLux, TheProductsOpenStartsTheSensorAndARegister45OffTheFrameIsAFault) {
  kvtest::TempDir dir("kv_frames_lux");
  const InFolder folder(dir.path());
  kvtest::ScopedGlobals globals;
  globals.Set("auto_bandwidth_calculation", 0, 1);
  globals.Set("cam_simulators_count", 0, 0);
  globals.Set("cam_sensor_init_disabled", 0, 0);
  constexpr char kDisagrees[] = "frame size (register 45)";
  // LUX19HS, LUX330, GLT5009BSI.
  for (uint32_t model : {228u, 155u, 1344u}) {
    SCOPED_TRACE(model);
    auto camera = fakehw::PresentPcieKitCamera(model, fakehw::PcieShippedFlashFiles());
    ASSERT_NE(nullptr, camera);
    kvtest::ScopedWorkingFiles files(camera->working_files());
    uint32_t count = 0;
    ASSERT_EQ(KV_OK, kvGetNumberDevices(&count));
    Opened opened;
    ASSERT_EQ(KV_OK, kvOpenDeviceBy(KV_OPEN_BY_SN, camera->serial().c_str(), opened.out()));
    const KVHANDLE handle = opened.get();
    EXPECT_TRUE(camera->camera().frame_shape().sending) << "the open started the sensor";
    EXPECT_EQ(KV_OK, StreamOneImage(handle));
    ASSERT_FALSE(camera->frame_bytes().empty());
    EXPECT_EQ(camera->camera().frame_shape().bytes, camera->frame_bytes().back());
    EXPECT_EQ(uint64_t{camera->width()} * camera->height(), camera->frame_bytes().back())
        << "the model's image in 8 bits";
    EXPECT_TRUE(camera->faults().empty()) << camera->faults().front();
    fakehw::Board& board = camera->camera().board;
    ASSERT_TRUE(board.WriteReg(0, kCrop, board.Get(0, kCrop) - (1u << 16)));
    // Whatever the product makes of the shorter frame: the disagreement is
    // the kit's.
    kv_discard(StreamOneImage(handle));
    const std::vector<std::string> faults = camera->faults();
    ASSERT_EQ(1u, faults.size());
    EXPECT_NE(std::string::npos, faults[0].find(kDisagrees)) << faults[0];
    EXPECT_EQ(KV_OK, kvCloseDevice(opened.Take()));
  }
}

}  // namespace
}  // namespace test_kit_pcie_frames_lux_test
