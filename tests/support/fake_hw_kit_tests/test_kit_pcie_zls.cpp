// The kit's ZLS cameras (the scientific PCIe models with a camera CPU: the
// GSENSE6060 and GMAX4651 models and the IMX455 scientific one), reached
// through the PCIe back end's register slots and the device access layer's
// mailbox calls: the command window with its feature flags, the FPGA's
// feature word, the leader log and a failing commit; the microcontroller
// with the leader template, the reset and configuration pages laid out as
// the calibration-data unit reads them; the sensor information file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/FAL/FAL_Common.h"
#include "Layers/MAL/MAL_ZL377.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/kit_zls_camera.h"
#include "tests/support/fake_hw/zls_window.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"
#include "tests/support/log_capture.h"

namespace test_kit_pcie_zls_test {
namespace {

using fakehw::ConfigField;
using fakehw::ZlsWindow;
using fakehw_kit_tests::KitDalCamera;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kUnit = 0;
constexpr uint32_t kGsense = 703;
constexpr uint32_t kGmax = 1050;
constexpr uint32_t kGsenseFlags = fakehw::kZlsFlagFixedBlackLevel | fakehw::kZlsFlagLeaderCorrections;

// A kit ZLS camera through its device access context, with the device's
// resource lock that the mailbox calls take.
class ZlsCamera {
 public:
  explicit ZlsCamera(uint32_t model, const fakehw::PcieKitOptions& options = {})
      : cam_(model, options) {
    lock_ = CreateMutex(nullptr, FALSE, nullptr);
    if (cam_.ready()) cam_.ctx()->resource_lock = lock_;
  }
  ~ZlsCamera() {
    if (cam_.ready()) cam_.ctx()->resource_lock = nullptr;
    CloseHandle(lock_);
  }
  ZlsCamera(const ZlsCamera&) = delete;
  ZlsCamera& operator=(const ZlsCamera&) = delete;

  bool ready() { return cam_.ready() && zls() != nullptr && mcu() != nullptr; }
  DAL_Context* dal() { return cam_.ctx(); }
  ZlsWindow* zls() { return cam_.kit().zls(); }
  fakehw::McuPersonality* mcu() { return cam_.kit().mcu(); }
  fakehw::VirtualClock& clock() { return cam_.clock(); }

  int32_t Write(uint32_t address, uint32_t value) {
    return dal()->handlers.SetReg(dal(), kUnit, address, value);
  }
  uint32_t Read(uint32_t address) {
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(GC_ERR_SUCCESS, dal()->handlers.GetReg(dal(), kUnit, address, &value)) << address;
    return value;
  }
  // Register 64 := code, then polled until it reads 0.
  int32_t Operation(uint32_t code) {
    const int32_t r = Write(64, code);
    if (r != GC_ERR_SUCCESS) return r;
    for (int i = 0; i < 20; ++i) {
      if (Read(64) == 0) return GC_ERR_SUCCESS;
    }
    ADD_FAILURE() << "operation " << code << " never finished";
    return GC_ERR_TIMEOUT;
  }
  // The host's leader write: open, index and value, commit.
  int32_t SetLeader(uint32_t index, uint32_t value) {
    int32_t r = Operation(1);
    if (r == GC_ERR_SUCCESS) r = Write(65, index);
    if (r == GC_ERR_SUCCESS) r = Write(66, value);
    if (r == GC_ERR_SUCCESS) r = Operation(2);
    return r;
  }
  uint32_t GetLeader(uint32_t index) {
    EXPECT_EQ(GC_ERR_SUCCESS, Operation(1));
    EXPECT_EQ(GC_ERR_SUCCESS, Operation(4));
    EXPECT_EQ(GC_ERR_SUCCESS, Write(65, index));
    return Read(66);
  }
  uint32_t GetCommand(uint32_t command) {
    EXPECT_EQ(GC_ERR_SUCCESS, Write(70, command));
    EXPECT_EQ(GC_ERR_SUCCESS, Operation(64));
    return Read(71);
  }
  // A mailbox request and its answer of `length` bytes.
  int32_t Request(uint8_t command, uint16_t length, uint16_t address, const Bytes& data,
                  Bytes* answer) {
    uint8_t frame[SL_MB_FRAME_SIZE] = {};
    SL_BuildMailboxHeader(frame, command, 0, length, address);
    if (!data.empty()) std::memcpy(frame + SL_MB_HEADER_SIZE, data.data(), data.size());
    const auto size = static_cast<uint32_t>(SL_MB_HEADER_SIZE + data.size());
    if (!SL_LockResourceAccess(dal())) return GC_ERR_BUSY;
    int32_t r = SL_SetDataMailBox(dal(), SL_MB_FLAGS_BOTH, frame, size, size);
    answer->assign(length, 0);
    if (r == GC_ERR_SUCCESS) r = SL_GetDataMailBox(dal(), SL_MB_FLAGS_BOTH, answer->data(), length);
    SL_unLockResourceAccess(dal());
    return r;
  }
  // The page in force as the header read answers it.
  Bytes HeaderRead(uint16_t length) {
    Bytes answer;
    EXPECT_EQ(GC_ERR_SUCCESS, Request(SL_CMD_HEADER_READ, length, 0, {}, &answer));
    return answer;
  }

 private:
  KitDalCamera cam_;
  HANDLE lock_ = nullptr;
};

// ---- the parts of a ZLS camera ----

// Every camera-CPU model carries the window and the microcontroller; the
// GSENSE6060 models answer flags 16 and 24 from command 3, the others none;
// the line timing and the full size of the model's image are the window's.
TEST(KitZlsCamera, ModelsCarryTheWindowAndTheMicrocontroller) {
  struct Case {
    uint32_t model;
    uint32_t flags;
    bool timed;  // leaders 19 and 20 hold the line timing
  };
  for (const Case c : {Case{703, kGsenseFlags, true}, Case{701, kGsenseFlags, true},
                       Case{1050, 0, true}, Case{1961, 0, false}}) {
    SCOPED_TRACE(c.model);
    ZlsCamera cam(c.model);
    ASSERT_TRUE(cam.ready());
    fakehw::PcieModelData data;
    ASSERT_TRUE(fakehw::FindPcieModelData(c.model, &data, nullptr));
    EXPECT_EQ(cam.GetCommand(3), c.flags);
    EXPECT_EQ(cam.Read(80), 0u);
    EXPECT_EQ(cam.GetLeader(19), c.timed ? fakehw::kZlsSensorClockKhz : 0u);
    EXPECT_EQ(cam.GetLeader(20), c.timed ? fakehw::kZlsLineClocks : 0u);
    if (c.timed) {
      ASSERT_NE(data.width, 0u);
      ASSERT_EQ(GC_ERR_SUCCESS, cam.SetLeader(0, 9999));
      ASSERT_EQ(GC_ERR_SUCCESS, cam.SetLeader(1, 9999));
      EXPECT_EQ(cam.GetLeader(0), data.width);
      EXPECT_EQ(cam.GetLeader(1), data.height);
    }
  }
}

TEST(KitZlsCamera, ModelPredicatesFollowTheSensorType) {
  struct Case {
    uint32_t model;
    bool gsense;
    bool gmax;
  };
  for (const Case c : {Case{703, true, false}, Case{901, true, false}, Case{900, true, false},
                       Case{1298, true, false}, Case{1119, false, true}, Case{1291, false, true},
                       Case{1961, false, false}, Case{198, false, false}}) {
    SCOPED_TRACE(c.model);
    fakehw::PcieModelData data;
    ASSERT_TRUE(fakehw::FindPcieModelData(c.model, &data, nullptr));
    EXPECT_EQ(fakehw::IsPcieGsense6060Model(data), c.gsense);
    EXPECT_EQ(fakehw::IsPcieGmax4651Model(data), c.gmax);
  }
}

// Options over the defaults: any flags word (the leader magic among them),
// the FPGA's feature word in register 80, and a flags change while the
// camera is presented.
TEST(KitZlsCamera, FlagsAndFpgaFeaturesAreSettable) {
  fakehw::PcieKitOptions options;
  ZlsWindow::Options window;
  window.feature_flags = fakehw::kZlsLeaderMagicWord;
  window.fpga_features = fakehw::kZlsFlagNoDecimation | fakehw::kZlsFlagFractionalBinning;
  options.zls_window = window;
  ZlsCamera cam(kGsense, options);
  ASSERT_TRUE(cam.ready());
  EXPECT_EQ(cam.GetCommand(3), fakehw::kZlsLeaderMagicWord);
  EXPECT_EQ(cam.Read(80), (1u << 19) | (1u << 26));
  cam.zls()->SetFeatureFlags(0);
  EXPECT_EQ(cam.GetCommand(3), 0u);
  EXPECT_EQ(cam.GetLeader(19), 0u) << "the window as given, not the model's default";
}

// ---- leaders ----

// The host's leader writes are logged in order; the committed exposure
// sets leader 21 in whole lines of 10 us.
TEST(KitZlsCamera, LeaderWritesAreLoggedInOrderAndTheExposureSetsTheLines) {
  ZlsCamera cam(kGsense);
  ASSERT_TRUE(cam.ready());
  for (auto [index, value] : {std::pair{10u, 0u}, {9u, 1u}, {14u, 2u}, {2u, 1000u}, {15u, 1u}}) {
    ASSERT_EQ(GC_ERR_SUCCESS, cam.SetLeader(index, value));
  }
  EXPECT_EQ(cam.zls()->leader_writes(),
            (std::vector<ZlsWindow::LeaderWrite>{{10, 0}, {9, 1}, {14, 2}, {2, 1000}, {15, 1}}));
  EXPECT_EQ(cam.GetLeader(21), 1000u / fakehw::kZlsLinePeriodUs);
}

// A commit chosen to fail answers an error to the host's register write;
// the leader keeps its value and later commits go through.
TEST(KitZlsCamera, AFailingCommitIsAnErrorOfTheHostsWrite) {
  ZlsCamera cam(kGsense);
  ASSERT_TRUE(cam.ready());
  ASSERT_EQ(GC_ERR_SUCCESS, cam.SetLeader(25, 1));
  cam.zls()->FailLeaderCommit(1, 25);
  EXPECT_EQ(GC_ERR_SUCCESS, cam.SetLeader(8, 2)) << "another leader";
  EXPECT_EQ(GC_ERR_SUCCESS, cam.SetLeader(25, 0)) << "skipped";
  int32_t failed = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { failed = cam.SetLeader(25, 1); });
  EXPECT_NE(GC_ERR_SUCCESS, failed);
  EXPECT_NE(log.find("PCIe_SetReg Error"), std::string::npos) << log;
  EXPECT_EQ(cam.GetLeader(25), 0u);
  EXPECT_EQ(GC_ERR_SUCCESS, cam.SetLeader(25, 1));
  EXPECT_EQ(cam.zls()->LeaderWritesTo(25), (std::vector<uint32_t>{1, 0, 1}));
}

// ---- the microcontroller ----

TEST(KitZlsCamera, LeaderMagicAndResetReachTheMicrocontroller) {
  ZlsCamera cam(kGmax);
  ASSERT_TRUE(cam.ready());
  uint8_t leader[SL_LEADER_SIZE] = {};
  ASSERT_EQ(GC_ERR_SUCCESS, SL_ReadLeaderMagic(cam.dal(), leader));
  EXPECT_EQ(0, std::memcmp(leader, "U3VL", 4));
  EXPECT_EQ(cam.mcu()->leader_reads(), 1u) << "the magic on the first read";
  ASSERT_EQ(GC_ERR_SUCCESS, SL_ResetDevice(cam.dal()));
  EXPECT_EQ(cam.mcu()->resets(), 1u);
}

// A command made slow costs its latency on the requesting thread's virtual
// clock; the other commands cost nothing.
TEST(KitZlsCamera, ASlowCommandCostsItsLatency) {
  ZlsCamera cam(kGmax);
  ASSERT_TRUE(cam.ready());
  cam.mcu()->SetRequestLatency(SL_CMD_PAGE_WRITE, 1200);
  Bytes answer;
  uint32_t start = cam.clock().Now();
  ASSERT_EQ(GC_ERR_SUCCESS, cam.Request(SL_CMD_HEADER_READ, 4, 0, {}, &answer));
  const uint32_t header_cost = cam.clock().Now() - start;
  EXPECT_LT(header_cost, 100u);
  start = cam.clock().Now();
  ASSERT_EQ(GC_ERR_SUCCESS, cam.Request(SL_CMD_PAGE_WRITE, 4, 0, {1, 2, 3, 4}, &answer));
  EXPECT_GE(cam.clock().Now() - start, 1200u);
  EXPECT_LT(cam.clock().Now() - start, 1200u + 100u);
}

// ---- configuration pages ----

// Pages of both layouts hold the named fields as the converter reads them
// back; the first byte names the page.
TEST(KitZlsConfigPage, NamedFieldsAreHeldInTheLayout) {
  struct Case {
    fakehw::ConfigPageLayout layout;
    std::vector<ConfigField> fields;
  };
  const Case cases[] = {
      {fakehw::kZetaPageLayout,
       {{"IMG_CTRL. 0 RC_OFF", 1}, {"IMG_CTRL. 4 CC_OFF", 0}, {"High/Low", 1060},
        {"MAX_GAIN", 3200}, {"P_OFFS", 400}}},
      {fakehw::kBetaPageLayout, {{"FFC_CTR", 0x201}, {"FFC_OB", 1600}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout.model_name);
    const Bytes page = fakehw::MakeConfigPage(c.layout, 5, c.fields);
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page[0], 5u);
    for (const ConfigField& f : c.fields) {
      EXPECT_EQ(fakehw::ConfigPageField(c.layout, page, f.name), f.value) << f.name;
    }
  }
  EXPECT_EQ(fakehw::ConfigPageFirmwareText(fakehw::kZetaPageLayout), "03.00");
}

// The bit fields of "IMG_CTRL" are bits 0 and 4 of the word.
TEST(KitZlsConfigPage, ImageControlBitsAreBitsOfTheWord) {
  const auto& zeta = fakehw::kZetaPageLayout;
  const Bytes page = fakehw::MakeConfigPage(
      zeta, 0, {{"IMG_CTRL", 0}, {"IMG_CTRL. 0 RC_OFF", 1}, {"IMG_CTRL. 4 CC_OFF", 1}});
  EXPECT_EQ(fakehw::ConfigPageField(zeta, page, "IMG_CTRL"), 0x11);
}

// A page put in force is what the header read answers; a change from
// outside moves to the next page number with the field changed and the
// others kept.
TEST(KitZlsConfigPage, AnOutsideChangeIsANewPageInForce) {
  const auto& zeta = fakehw::kZetaPageLayout;
  ZlsCamera cam(kGmax);
  ASSERT_TRUE(cam.ready());
  const Bytes page = fakehw::MakeConfigPage(zeta, 63, {{"IMG_CTRL. 0 RC_OFF", 0}, {"High/Low", 1060}});
  ASSERT_EQ(page.size(), 512u);
  cam.mcu()->PutConfigPage(page);
  EXPECT_EQ(cam.HeaderRead(512), page);
  EXPECT_EQ(cam.HeaderRead(1), Bytes{63});

  ASSERT_TRUE(fakehw::ChangeConfigPageFromOutside(*cam.mcu(), zeta, "IMG_CTRL. 0 RC_OFF", 1));
  const Bytes changed = cam.HeaderRead(512);
  EXPECT_EQ(changed[0], 0u) << "63 + 1 wraps to page 0";
  EXPECT_EQ(changed, cam.mcu()->ConfigPageInForce());
  EXPECT_EQ(fakehw::ConfigPageField(zeta, changed, "IMG_CTRL. 0 RC_OFF"), 1);
  EXPECT_EQ(fakehw::ConfigPageField(zeta, changed, "High/Low"), 1060);
  // The first page stays where it was.
  const Bytes eeprom = cam.mcu()->eeprom();
  EXPECT_EQ(Bytes(eeprom.begin() + 63 * 512, eeprom.begin() + 64 * 512), page);
}

// ---- the sensor information file ----

// The text sits in the flash file that the file access layer reads for
// camera file 2006.
TEST(KitZlsCamera, SensorInfoTextIsTheFlashFileOfFile2006) {
  const FAL_FFS_FileEntry* entry = FAL_FindFFSFile(2006);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->name, fakehw::kSensorInfoFileName);
  auto camera = fakehw::PresentPcieKitCamera(kGsense, fakehw::ZlsSensorInfoFiles("ABC 123"));
  ASSERT_NE(camera, nullptr);
  Bytes content;
  ASSERT_TRUE(camera->ReadFlashFile(fakehw::kSensorInfoFileName, &content));
  EXPECT_EQ(std::string(content.begin(), content.end()), "ABC 123");
}

}  // namespace
}  // namespace test_kit_pcie_zls_test
