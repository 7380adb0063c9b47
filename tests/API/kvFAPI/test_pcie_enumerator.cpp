// The PCIe enumerator on the kit's driver model: listing of device nodes
// (location from the class link, user id, serial number), the special model
// 914 told apart by its FPGA type, the sensor board serial checksum, the
// model table rows, the exclusive open, and that a failing open leaves
// nothing behind.
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator_PCIe.h"
#include "Layers/EAL/EAL_IF_PCIe.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "legacy/ztProducts.h"
#include "platform/kv_log.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/log_capture.h"

namespace pcie_enumerator_test {
namespace {

// Legacy serial numbers of the product rows below (serial & 0xF00FF).
constexpr uint32_t kSerial914 = 0x00010091;
constexpr uint32_t kSerial133 = 0x00010033;
constexpr uint32_t kSerialFlash4 = 0x00010044;
constexpr uint32_t kSerialUnknown = 0x00020077;
constexpr uint32_t kFlash4Model = 4444;

const ZTPRODUCTINFO kProducts[] = {
    {0x10091, "", 914, "QRL-914", 40, 0, 0, "", 0},
    {0x10033, "", 133, "CMV-133", 6, 0, 0, "", 0},
    {0x10044, "", kFlash4Model, "FLASH-4", 6, 0, 0, "", 0},
    {0, "", 1044, "QRL-1044", 45, 0, 0, "", 0},
    {0, "", 1799, "QRL-1799", 70, 0, 0, "", 0},
};
const ZtProductTables kTables = {kProducts, std::size(kProducts), nullptr, 0};

// Rows for the opens that need a model the product table lacks: one with
// firmware-flash model 4, then the fallback row.
const CameraDeviceDefinition kRowsWithFlash4[] = {
    {{kFlash4Model, 6, 1, 1, 0, 1}, SAL_Default_Fill_Handlers, 1, 4},
    {{914, 40, 7, 7, 0, 1}, SAL_Default_Fill_Handlers, 1, 1},
    {{133, 6, 1, 1, 0, 1}, SAL_Default_Fill_Handlers, 1, 2},
};

// Line settings the checksum fault makes, recorded by a scratch sensor fill.
struct LineState {
  uint32_t mode = 99;
  uint32_t source = 99;
  uint32_t inverter = 99;
};
std::array<LineState, 4> g_lines;
uint32_t g_selected = 0;
int32_t RecordSelector(SAL_Context*, uint32_t v) { g_selected = v; return 0; }
int32_t RecordMode(SAL_Context*, uint32_t v) { g_lines.at(g_selected).mode = v; return 0; }
int32_t RecordSource(SAL_Context*, uint32_t v) { g_lines.at(g_selected).source = v; return 0; }
int32_t RecordInverter(SAL_Context*, uint32_t v) { g_lines.at(g_selected).inverter = v; return 0; }
void RecordingLineFill(SAL_Context* ctx) {
  SAL_Default_Fill_Handlers(ctx);
  ctx->handlers.SetLineSelector = RecordSelector;
  ctx->handlers.SetLineMode = RecordMode;
  ctx->handlers.SetLineSource = RecordSource;
  ctx->handlers.SetLineInverter = RecordInverter;
}

// Resource mutexes made and closed by the open.
int g_mutexes_made = 0;
int g_mutexes_closed = 0;
HANDLE CountedMutex() {
  ++g_mutexes_made;
  return CreateMutex(nullptr, FALSE, nullptr);
}
BOOL CountedClose(HANDLE h) {
  ++g_mutexes_closed;
  return CloseHandle(h);
}

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

// The 56 bits and the checksum byte of a sensor board serial number as the
// FPGA's registers 12 (low) and 13 (high) hold them.
// FPGA's registers 12 (low) and 13 (high) answer; a write of 1 to register
// 12 latches them (the write itself is kept in the register).
void SetBoardSerial(fakehw::PcieDriverModel::Camera* camera, uint64_t value56, uint8_t crc) {
  const auto low = static_cast<uint32_t>(value56);
  camera->board.OnRead(0, 12, [low](fakehw::Board&, uint32_t) { return low; });
  camera->board.Set(0, 13, static_cast<uint32_t>((value56 >> 32) & 0xFFFFFF) | (uint32_t{crc} << 24));
}

class PcieEnumeratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    previous_tables_ = ztSetProductTables(&kTables);
    g_lines = {};
    g_mutexes_made = g_mutexes_closed = 0;
    ops_.scratch_sensor_fill = RecordingLineFill;
    ops_.create_mutex = CountedMutex;
    ops_.close_mutex = CountedClose;
    EAL_IF_PCIe_SetOps(&ops_);
    simulators_before_ = Cam_Simulator_CPC_LiveCount();
  }
  void TearDown() override {
    EAL_IF_PCIe_SetOps(nullptr);
    ztSetProductTables(previous_tables_);
    TraceLevel = saved_level_;
  }

  fakehw::PcieDriverModel::Camera* AddCamera(uint32_t serial, uint32_t uid = 0) {
    auto* camera = model_.AddCamera();
    camera->board.Set(0, 10, Swap32(serial));
    camera->board.Set(0, 9, Swap32(uid));
    camera->board.Set(0, 96, 0xCDCDCDCDu);
    camera->board.Set(0, 97, 0xCDCDCDCDu);
    camera->exclusive = true;
    return camera;
  }

  std::string Feature(uint32_t index, uint32_t id) {
    char text[4096] = {};
    pcie_.GetEnumeratedDevice(index)->GetFeature(id, text, sizeof(text));
    return text;
  }

  // Opens device `index` of the list; the context when it opened.
  int32_t Open(uint32_t index, CAL_Context** ctx) {
    *ctx = nullptr;
    return pcie_.OpenDeviceHandler(pcie_.GetEnumeratedDevice(index), reinterpret_cast<void**>(ctx));
  }

  // Nothing of a failed open stays: descriptors, mutexes, simulators.
  void ExpectNothingLeft(const char* what) {
    EXPECT_EQ(0, model_.open_count()) << what;
    EXPECT_EQ(g_mutexes_made, g_mutexes_closed) << what;
    EXPECT_EQ(simulators_before_, Cam_Simulator_CPC_LiveCount()) << what;
  }

  fakehw::PcieDriverModel model_;
  EAL_IF_PCIe pcie_;
  EAL_PCIeOps ops_{};
  uint8_t saved_level_ = 0;
  const ZtProductTables* previous_tables_ = nullptr;
  int32_t simulators_before_ = 0;
};

TEST_F(PcieEnumeratorTest, NoNodeListsNothing) {
  EXPECT_EQ(KV_OK, pcie_.Enumerate());
  EXPECT_EQ(0u, pcie_.GetNumberOfEnumeratedDevices());
}

TEST_F(PcieEnumeratorTest, ListsNodesWithSerialUserIdAndPaths) {
  AddCamera(kSerial133, 0x4142FF00);  // 'A', 'B', then the end byte 0xFF
  AddCamera(kSerialUnknown, 0);
  model_.SysLink("class/kavri_cam_pcie/kavri0/device", "../../../0000:05:00.0");
  ASSERT_EQ(KV_OK, pcie_.Enumerate());
  ASSERT_EQ(2u, pcie_.GetNumberOfEnumeratedDevices());
  EXPECT_EQ("00010033", Feature(0, EAL_FEATURE_SERIAL_NUMBER));
  EXPECT_EQ("AB", Feature(0, EAL_FEATURE_USER_ID));
  EXPECT_EQ("pci@0000:05:00.0", Feature(0, EAL_FEATURE_LOCATION_PATH));
  EXPECT_EQ(model_.dev_root() + "/kavri0", Feature(0, EAL_FEATURE_INSTANCE_PATH));
  EXPECT_EQ("CMV-133", Feature(0, EAL_FEATURE_NAME));
  EXPECT_EQ("PCIe", Feature(0, EAL_FEATURE_TYPE));
  EXPECT_EQ("PCIe", Feature(0, EAL_FEATURE_INTERFACE));
  EXPECT_EQ("0", Feature(0, EAL_FEATURE_INTERFACE_INDEX));
  EXPECT_EQ("0", Feature(0, EAL_FEATURE_DRIVER_VERSION));
  // No class link: the node path; unknown serial: the placeholder name;
  // a uid of 0: no user id.
  EXPECT_EQ(model_.dev_root() + "/kavri1", Feature(1, EAL_FEATURE_LOCATION_PATH));
  EXPECT_EQ("PCIeCamera(undef)", Feature(1, EAL_FEATURE_NAME));
  EXPECT_EQ("", Feature(1, EAL_FEATURE_USER_ID));
  EXPECT_EQ("1", Feature(1, EAL_FEATURE_INTERFACE_INDEX));
  // Enumeration closes every descriptor it opened.
  EXPECT_EQ(0, model_.open_count());
}

TEST_F(PcieEnumeratorTest, CameraWhoseSerialCannotBeReadIsLeftOut) {
  AddCamera(kSerial133);
  model_.Remove(0);
  AddCamera(kSerial133);
  ASSERT_EQ(KV_OK, pcie_.Enumerate());
  ASSERT_EQ(1u, pcie_.GetNumberOfEnumeratedDevices());
  EXPECT_EQ(model_.dev_root() + "/kavri1", Feature(0, EAL_FEATURE_INSTANCE_PATH));
}

// The class link of a real PCI device of this host, copied under the
// model's sysfs root, gives the address lspci prints.
TEST_F(PcieEnumeratorTest, LocationFromTheClassLinkOfARealPciDevice) {
  std::string target;
  std::string address;
  const std::regex pci(R"(.*/([0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7])$)");
  if (DIR* classes = opendir("/sys/class")) {
    while (dirent* c = readdir(classes)) {
      if (c->d_name[0] == '.' || !target.empty()) continue;
      const std::string folder = std::string("/sys/class/") + c->d_name;
      DIR* devices = opendir(folder.c_str());
      if (devices == nullptr) continue;
      while (dirent* d = readdir(devices)) {
        char link[4096] = {};
        const std::string path = folder + "/" + d->d_name + "/device";
        const ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
        std::smatch m;
        const std::string text(link, n > 0 ? static_cast<size_t>(n) : 0);
        if (n > 0 && std::regex_match(text, m, pci)) {
          target = text;
          address = m[1];
          break;
        }
      }
      closedir(devices);
    }
    closedir(classes);
  }
  // Otherwise the bus's own link of a PCI device, which ends the same way.
  if (target.empty()) {
    if (DIR* bus = opendir("/sys/bus/pci/devices")) {
      while (dirent* d = readdir(bus)) {
        char link[4096] = {};
        const std::string path = std::string("/sys/bus/pci/devices/") + d->d_name;
        const ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
        std::smatch m;
        const std::string text(link, n > 0 ? static_cast<size_t>(n) : 0);
        if (n > 0 && std::regex_match(text, m, pci)) {
          target = text;
          address = m[1];
          break;
        }
      }
      closedir(bus);
    }
  }
  if (target.empty()) GTEST_SKIP() << "no PCI device on this host";
  std::string listed;
  if (FILE* lspci = popen("lspci -D 2>/dev/null", "r")) {
    char line[512];
    while (fgets(line, sizeof(line), lspci) != nullptr) {
      if (std::strncmp(line, address.c_str(), address.size()) == 0) listed = address;
    }
    pclose(lspci);
  }
  if (listed.empty()) GTEST_SKIP() << "lspci does not list " << address;
  AddCamera(kSerial133);
  model_.SysLink("class/kavri_cam_pcie/kavri0/device", target);
  ASSERT_EQ(KV_OK, pcie_.Enumerate());
  ASSERT_EQ(1u, pcie_.GetNumberOfEnumeratedDevices());
  EXPECT_EQ("pci@" + listed, Feature(0, EAL_FEATURE_LOCATION_PATH));
}

TEST_F(PcieEnumeratorTest, SimulatorCountListsSimulatedDevicesOnly) {
  AddCamera(kSerial133);
  pcie_.SetNumberOfSimulators(0x20);
  ASSERT_EQ(KV_OK, pcie_.Enumerate());
  ASSERT_EQ(2u, pcie_.GetNumberOfEnumeratedDevices());
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ("PCIeSim", Feature(i, EAL_FEATURE_TYPE));
    EXPECT_EQ("PCIeCameraSimulator", Feature(i, EAL_FEATURE_NAME));
    EXPECT_EQ("Camera_Simulator_Path", Feature(i, EAL_FEATURE_INSTANCE_PATH));
    EXPECT_EQ("PCIe", Feature(i, EAL_FEATURE_INTERFACE));
  }
  pcie_.SetNumberOfSimulators(0x02);
  ASSERT_EQ(KV_OK, pcie_.Enumerate());
  // The generic simulators are the simulator enumerator's; the driver's
  // node is listed again.
  ASSERT_EQ(1u, pcie_.GetNumberOfEnumeratedDevices());
  EXPECT_EQ("PCIe", Feature(0, EAL_FEATURE_TYPE));
}

struct FpgaCase {
  uint32_t type_register;
  const char* name;
  const char* sensor_id;
  const char* model_id;
};

TEST_F(PcieEnumeratorTest, Model914IsToldApartByFpgaType) {
  const FpgaCase cases[] = {{0x00000000, "QRL-914", "", "914"},
                            {0x10000000, "QRL-1044", "70", "1044"},
                            {0x2ABCDEF0, "QRL-1799", "95", "1799"}};
  for (const FpgaCase& c : cases) {
    fakehw::PcieDriverModel model;
    auto* camera = model.AddCamera();
    camera->board.Set(0, 10, Swap32(kSerial914));
    camera->board.Set(0, 96, 0xCDCDCDCDu);
    camera->board.Set(0, 97, 0xCDCDCDCDu);
    camera->board.Set(0, 64, c.type_register);
    EAL_IF_PCIe pcie;
    // The listed name is already the told-apart model's.
    ASSERT_EQ(KV_OK, pcie.Enumerate());
    ASSERT_EQ(1u, pcie.GetNumberOfEnumeratedDevices());
    char text[100] = {};
    pcie.GetEnumeratedDevice(0)->GetFeature(EAL_FEATURE_NAME, text, sizeof(text));
    EXPECT_STREQ(c.name, text);
    // The open's association picks the row and writes the overrides.
    DAL_Context dal{};
    const int fd = DAL_PCIe_GetDriver()->open(camera->node.c_str(), 2);
    dal.os_driver_handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
    EAL_Device device;
    const CameraDeviceDefinition* row = nullptr;
    EXPECT_EQ(KV_OK, pcie.AssociateSpecialCameras(&device, "00010091", &dal, &row));
    DAL_PCIe_GetDriver()->close(fd);
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(std::to_string(row->attributes.model_id), c.model_id);
    device.GetFeature(EAL_FEATURE_SENSOR_ID, text, sizeof(text));
    EXPECT_STREQ(c.sensor_id, text);
    device.GetFeature(EAL_FEATURE_MODEL_ID, text, sizeof(text));
    EXPECT_STREQ(c.model_id, text);
  }
}

TEST_F(PcieEnumeratorTest, UnsupportedFpgaTypeFailsTheOpen) {
  auto* camera = AddCamera(kSerial914);
  camera->board.Set(0, 64, 0x30000000);
  ASSERT_EQ(KV_OK, pcie_.Enumerate());
  CAL_Context* ctx = nullptr;
  std::string log;
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] { EXPECT_EQ(KV_INCORRECT_FPGA_TYPE, Open(0, &ctx)); });
  EXPECT_EQ(nullptr, ctx);
  EXPECT_NE(std::string::npos, log.find("FPGA.Type (3) is not supported"));
  ExpectNothingLeft("fpga type 3");
}

TEST_F(PcieEnumeratorTest, UnreadableFpgaTypeFailsTheAssociationWithoutARow) {
  // The type register says 1044; its read fails once.
  auto* camera = AddCamera(kSerial914);
  camera->board.Set(0, 64, 0x10000000);
  ASSERT_EQ(KV_OK, pcie_.Enumerate());
  DAL_Context dal{};
  const int fd = DAL_PCIe_GetDriver()->open(camera->node.c_str(), 2);
  dal.os_driver_handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  EAL_Device device;
  const CameraDeviceDefinition* row = nullptr;
  camera->board.FailNext(0, 64, fakehw::Board::Access::kRead);
  EXPECT_NE(KV_OK, pcie_.AssociateSpecialCameras(&device, "00010091", &dal, &row));
  EXPECT_EQ(nullptr, row);
  char text[100] = {};
  device.GetFeature(EAL_FEATURE_MODEL_ID, text, sizeof(text));
  EXPECT_STREQ("", text);
  // Read again, the type picks model 1044.
  EXPECT_EQ(KV_OK, pcie_.AssociateSpecialCameras(&device, "00010091", &dal, &row));
  DAL_PCIe_GetDriver()->close(fd);
  ASSERT_NE(nullptr, row);
  EXPECT_EQ(1044u, row->attributes.model_id);
}

TEST(PcieChecksum, OneWireCrcOfTheApplicationNoteRom) {
  // Family 0x02, serial 1C B8 01 00 00 00, checksum 0xA2.
  EXPECT_EQ(0xA2, EAL_PCIe_OneWireCrc8(0x000001B81C02ull));
  EXPECT_EQ(0x00, EAL_PCIe_OneWireCrc8(0));
  EXPECT_NE(0xA2, EAL_PCIe_OneWireCrc8(0x000001B81C03ull));
}

TEST_F(PcieEnumeratorTest, SensorBoardSerialChecksum) {
  struct Case {
    const char* name;
    uint64_t value;
    int crc_delta;  // added to the right checksum
    bool tolerate;
    int32_t result;
  };
  const Case cases[] = {
      {"family_1_right_crc", 0x000001B81C01ull, 0, false, KV_OK},
      {"family_1_wrong_crc", 0x000001B81C01ull, 1, false, KV_INCORRECT_SENS_ID_CHECK},
      // The application note's ROM: its checksum is right, but a sensor
      // board's family code must be 1.
      {"family_2_right_crc", 0x000001B81C02ull, 0, false, KV_INCORRECT_SENS_ID_CHECK},
      {"wrong_crc_tolerated", 0x000001B81C01ull, 1, true, KV_OK},
  };
  for (const Case& c : cases) {
    fakehw::PcieDriverModel model;
    auto* camera = model.AddCamera();
    const auto crc = static_cast<uint8_t>(EAL_PCIe_OneWireCrc8(c.value) + c.crc_delta);
    SetBoardSerial(camera, c.value, crc);
    EAL_IF_PCIe pcie;
    pcie.SetTolerateInvalidSensorBoardIdChecksum(c.tolerate);
    g_lines = {};
    DAL_Context dal{};
    dal.os_driver_handle = reinterpret_cast<void*>(static_cast<intptr_t>(
        DAL_PCIe_GetDriver()->open(camera->node.c_str(), 2)));
    EAL_Device device;
    EXPECT_EQ(c.result, pcie.VerifyUniqueIdChecksum(&device, &dal)) << c.name;
    DAL_PCIe_GetDriver()->close(static_cast<int>(reinterpret_cast<intptr_t>(dal.os_driver_handle)));
    // The latch write reached the FPGA.
    EXPECT_EQ(1u, camera->board.Get(0, 12)) << c.name;
    const bool faulty = c.crc_delta != 0 || (c.value & 0xFF) != 1;
    for (uint32_t line = 0; line < 4; ++line) {
      if (!faulty) {
        EXPECT_EQ(99u, g_lines[line].source) << c.name << " line " << line;
        continue;
      }
      EXPECT_EQ(1u, g_lines[line].mode) << c.name << " line " << line;
      EXPECT_EQ(0u, g_lines[line].inverter) << c.name << " line " << line;
      EXPECT_EQ(line < 3 ? 11u : 0u, g_lines[line].source) << c.name << " line " << line;
    }
  }
}

TEST_F(PcieEnumeratorTest, BadChecksumFailsTheOpenOfModel914) {
  auto* camera = AddCamera(kSerial914);
  SetBoardSerial(camera, 0x1234501, static_cast<uint8_t>(EAL_PCIe_OneWireCrc8(0x1234501) ^ 0x5A));
  ASSERT_EQ(KV_OK, pcie_.Enumerate());
  CAL_Context* ctx = nullptr;
  EXPECT_EQ(KV_INCORRECT_SENS_ID_CHECK, Open(0, &ctx));
  EXPECT_EQ(nullptr, ctx);
  ExpectNothingLeft("checksum");
}

TEST_F(PcieEnumeratorTest, RowLookupFailures) {
  ops_.rows = kRowsWithFlash4;
  ops_.row_count = std::size(kRowsWithFlash4);
  EAL_IF_PCIe_SetOps(&ops_);
  AddCamera(kSerialFlash4);
  AddCamera(kSerialUnknown);
  ASSERT_EQ(KV_OK, pcie_.Enumerate());
  ASSERT_EQ(2u, pcie_.GetNumberOfEnumeratedDevices());
  CAL_Context* ctx = nullptr;
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { EXPECT_EQ(KV_INVALID_DATA, Open(0, &ctx)); });
  EXPECT_EQ(nullptr, ctx);
  EXPECT_NE(std::string::npos, log.find("Camera memory flash model is not defined (4)"));
  ExpectNothingLeft("flash model 4");
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] { EXPECT_EQ(KV_INVALID_DATA, Open(1, &ctx)); });
  EXPECT_EQ(nullptr, ctx);
  EXPECT_NE(std::string::npos, log.find("Camera model was not recognized from SN:00020077"));
  ExpectNothingLeft("unknown model");
}

TEST_F(PcieEnumeratorTest, OpenHoldsTheNodeUntilClose) {
  // The camera logic finishes every sensor command at once: a bare board
  // would keep the busy bit (31) of the sensor command register (64) as the
  // open writes it, and each open would spin out the wait's whole time-out.
  AddCamera(kSerial133)->board.OnRead(
      0, 64, [](fakehw::Board&, uint32_t stored) { return stored & 0x7FFFFFFFu; });
  pcie_.SetSensorInitializationDisable(true);
  ASSERT_EQ(KV_OK, pcie_.Enumerate());
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(KV_OK, Open(0, &ctx));
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ(1, model_.open_count());
  EXPECT_EQ(1, g_mutexes_made);
  EXPECT_EQ(133u, ctx->DAL_ctx.attributes.model_id);
  EXPECT_NE(nullptr, ctx->DAL_ctx.resource_lock);
  // The sensor-initialisation switch of unit 2 was written before the start.
  EXPECT_EQ(1, ctx->SAL_ctx.sensor_init_disabled);
  EXPECT_EQ(1, ctx->DAL_ctx.stream_reset_disabled);
  CAL_Context* second = nullptr;
  EXPECT_EQ(KV_RESOURCE_OR_FUNCTION_LOCKED, Open(0, &second));
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(1, model_.open_count());
  EXPECT_EQ(KV_OK, pcie_.CloseDeviceHandler(ctx));
  ExpectNothingLeft("closed");
  ASSERT_EQ(KV_OK, Open(0, &ctx));
  EXPECT_EQ(KV_OK, pcie_.CloseDeviceHandler(ctx));
  ExpectNothingLeft("closed again");
}

// Sensor start-up failures of a camera whose table row's select makes the
// sensor layer's Initialize answer a given code.
int32_t g_initialize_result = 0;
int32_t FailingInitialize(SAL_Context*) { return g_initialize_result; }
void FailingStartFill(SAL_Context* ctx) {
  SAL_Default_Fill_Handlers(ctx);
  ctx->handlers.Initialize = FailingInitialize;
}
const CameraDeviceDefinition kRowsFailingStart[] = {
    {{133, 6, 1, 1, 0, 1}, FailingStartFill, 1, 1},
    {{133, 6, 1, 1, 0, 1}, SAL_Default_Fill_Handlers, 1, 2},
};

TEST_F(PcieEnumeratorTest, SensorStartFailureMapsTheCodeAndReleasesTheCamera) {
  ops_.rows = kRowsFailingStart;
  ops_.row_count = std::size(kRowsFailingStart);
  EAL_IF_PCIe_SetOps(&ops_);
  AddCamera(kSerial133);
  ASSERT_EQ(KV_OK, pcie_.Enumerate());
  const std::pair<int32_t, int32_t> cases[] = {
      {-10011, KV_ERR_FRAME_BUFFER_RAM_INIT}, {-10012, KV_INCORRECT_FPGA_TYPE},
      {-1003, KV_NOT_INITIALIZED}, {-1, KV_NOT_INITIALIZED}};
  for (const auto& [sensor_code, open_code] : cases) {
    g_initialize_result = sensor_code;
    CAL_Context* ctx = nullptr;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { EXPECT_EQ(open_code, Open(0, &ctx)) << sensor_code; });
    EXPECT_NE(std::string::npos, log.find("InitializeContexts - Error: SAL Initialize"));
    // Handed out, then closed by the open itself: the caller gets nothing.
    EXPECT_EQ(nullptr, ctx);
    ExpectNothingLeft("sensor start");
  }
  g_initialize_result = 0;
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(KV_OK, Open(0, &ctx));
  EXPECT_EQ(KV_OK, pcie_.CloseDeviceHandler(ctx));
  ExpectNothingLeft("started");
}

TEST_F(PcieEnumeratorTest, ArgumentsOfOpenAndClose) {
  EAL_Device device;
  EXPECT_EQ(KV_INVALID_ARG, pcie_.OpenDeviceHandler(&device, nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE,
            pcie_.OpenDeviceHandler(&device, reinterpret_cast<void**>(UINTPTR_MAX)));
  EXPECT_EQ(KV_INVALID_ARG, pcie_.CloseDeviceHandler(nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE, pcie_.CloseDeviceHandler(reinterpret_cast<void*>(UINTPTR_MAX)));
  auto zeroed = std::make_unique<CAL_Context>();
  EXPECT_EQ(KV_INVALID_HANDLE, pcie_.CloseDeviceHandler(zeroed.get()));
  // A node that does not exist: invalid handle, nothing made.
  device.SetFeature(EAL_FEATURE_INSTANCE_PATH, (model_.dev_root() + "/kavri9").c_str());
  CAL_Context* ctx = nullptr;
  EXPECT_EQ(KV_INVALID_HANDLE, pcie_.OpenDeviceHandler(&device, reinterpret_cast<void**>(&ctx)));
  ExpectNothingLeft("missing node");
}

TEST_F(PcieEnumeratorTest, SimulatedCameraOpensOnlyWithSensorInitDisabled) {
  pcie_.SetNumberOfSimulators(0x10);
  ASSERT_EQ(KV_OK, pcie_.Enumerate());
  CAL_Context* ctx = nullptr;
  EXPECT_EQ(KV_INVALID_DATA, Open(0, &ctx));
  EXPECT_EQ(nullptr, ctx);
  ExpectNothingLeft("simulator without sensor-init-disabled");

  pcie_.SetSensorInitializationDisable(true);
  ASSERT_EQ(KV_OK, Open(0, &ctx));
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ(simulators_before_ + 1, Cam_Simulator_CPC_LiveCount());
  // The fallback row: model 133, sensor type 6.
  EXPECT_EQ(133u, ctx->DAL_ctx.attributes.model_id);
  EXPECT_EQ(6u, ctx->DAL_ctx.attributes.sensor_type);
  // The stream was opened: streaming flag and state register.
  uint32_t value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->DAL_ctx.handlers.GetReg(&ctx->DAL_ctx, 4, 23, &value));
  EXPECT_EQ(0x10u, value);
  EXPECT_EQ(0u, ctx->DAL_ctx.handlers.HasCapability(&ctx->DAL_ctx, 1));
  // The device record is a whole common record: the common event handlers
  // use all of it.
  EVENT_HANDLE event = nullptr;
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->DAL_ctx.handlers.RegisterEvent(&ctx->DAL_ctx, 1, &event));
  EXPECT_EQ(static_cast<void*>(&ctx->DAL_ctx.device_ctx->kvEventNewBuffer), event);
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->DAL_ctx.handlers.UnRegisterEvent(&ctx->DAL_ctx, 1));
  // The flush walks the output queue, the record's last member.
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->DAL_ctx.handlers.FlushQueue(&ctx->DAL_ctx, ACQ_QUEUE_OUTPUT_DISCARD));
  EXPECT_EQ(0, ctx->DAL_ctx.device_ctx->output_queue.count);
  EXPECT_EQ(KV_OK, pcie_.CloseDeviceHandler(ctx));
  ExpectNothingLeft("simulator closed");
}

}  // namespace
}  // namespace pcie_enumerator_test
