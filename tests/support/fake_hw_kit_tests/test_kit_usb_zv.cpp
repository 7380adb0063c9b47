// The ZV camera's microcontroller and FPGA face as the ZV back end speaks to
// them: the leader image written by word address and read back, a word the
// camera stores differently, the trigger readiness of register 4, the
// streaming vendor commands and the failures a test can give them, the
// microcontroller's words, bandwidth commands and failing commands, the
// configuration page the calibration-data unit reads; and the kit's whole
// ZV camera handing both out.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/CHF/CHF_CalibDataStructure.h"
#include "Layers/CHF/CHF_Context.h"
#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/MAL/MAL_Context.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zv_usb_camera.h"

namespace test_kit_usb_zv_test {
namespace {

using fakehw::McuPersonality;
using fakehw::ZvFpgaRegisters;
using fakehw::ZvUsbCamera;
using MemoryWrite = McuPersonality::MemoryWrite;

constexpr uint32_t kZvModel = 500;
constexpr uint8_t kFlags = 0x81;

// The kit's ZV camera with the calls a test of its face makes.
class ZvFace : public fakehw::ZvUsbCamera {
 public:
  ZvFace() : ZvUsbCamera(kZvModel, 34) {}

  GC_ERROR WriteWords(uint16_t address, std::vector<uint8_t> bytes, uint8_t flags = kFlags) {
    return USB_ZV_WriteMcuMemory(ctx_, address, static_cast<uint16_t>(bytes.size()), bytes.data(),
                                 flags);
  }
  // The leader as the back end reads it (two agreeing reads).
  std::vector<uint8_t> ReadLeader() {
    std::vector<uint8_t> leader(SL_LEADER_SIZE, 0);
    EXPECT_EQ(GC_ERR_SUCCESS, USB_ZV_ReadLDR(ctx_, leader.data()));
    return leader;
  }
  GC_ERROR Vendor(uint16_t request) {
    return ctx_->handlers.SendCommand(ctx_, request, nullptr, 0, nullptr, 0, nullptr);
  }
  GC_ERROR GetReg(uint32_t reg, uint32_t* value) {
    return USB_ZV_GetReg(ctx_, DAL_UNIT_CAMERA_REG, reg, value);
  }
  GC_ERROR SetReg(uint32_t reg, uint32_t value) {
    return USB_ZV_SetReg(ctx_, DAL_UNIT_CAMERA_REG, reg, value);
  }
};

uint16_t Word(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// ---- leader memory ----

TEST(KitUsbZvLeader, AWriteByWordAddressLandsInTheImageTheNextReadsAnswer) {
  struct Case {
    const char* field;
    uint16_t address;
    std::vector<uint8_t> bytes;
    size_t leader_byte;
  };
  const Case cases[] = {
      {"Width", 0x4010, {0x00, 0x04}, 32},
      {"OffsetX", 0x4014, {0x34, 0x12}, 40},
      {"OffsetY", 0x4016, {0x08, 0x00}, 44},
      // Both words of the control word: byte 29 bit 6 and format code 5.
      {"control", 0x400E, {0x00, 0x40, 0x00, 0x05}, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ZvFace zv;
    const std::vector<uint8_t> before = zv.ReadLeader();
    ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(c.address, c.bytes));
    std::vector<uint8_t> expected = before;
    std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + c.leader_byte);
    EXPECT_EQ(expected, zv.ReadLeader()) << "only the written bytes change";
    EXPECT_EQ(expected, zv.mcu().Leader());
    EXPECT_EQ(Word(c.bytes, 0), zv.mcu().MemoryWord(c.address));
  }
}

TEST(KitUsbZvLeader, WritesAreLoggedInOrderWithTheirFlagsAndOthersKeepTheirOwnWords) {
  ZvFace zv;
  const std::vector<uint8_t> before = zv.ReadLeader();
  ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x102A, {0x21, 0x03}));
  ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4012, {0x00, 0x02}, 0x00));
  ASSERT_EQ(GC_ERR_SUCCESS, USB_ZV_WriteOffset(zv.ctx(), 1, 0x0456));
  const std::vector<MemoryWrite> expected = {{0x102A, kFlags, {0x21, 0x03}},
                                             {0x4012, 0x00, {0x00, 0x02}},
                                             {0x002A, kFlags, {0x56, 0x04}}};
  EXPECT_EQ(expected, zv.mcu().memory_writes());
  EXPECT_EQ(0x0321, zv.mcu().MemoryWord(0x102A));
  EXPECT_EQ(0x0456, zv.mcu().MemoryWord(0x002A));
  EXPECT_EQ(0, zv.mcu().MemoryWord(0x102C)) << "never written";
  std::vector<uint8_t> leader = zv.ReadLeader();
  EXPECT_EQ(512, Word(leader, 36)) << "the height word";
  leader[36] = before[36];
  leader[37] = before[37];
  EXPECT_EQ(before, leader) << "words outside the image leave it alone";
  zv.mcu().ClearRequests();
  EXPECT_TRUE(zv.mcu().memory_writes().empty());
}

TEST(KitUsbZvLeader, AWriteReachesEveryTemplateOfASequence) {
  ZvFace zv;
  // A first read that differs from the rest (a template still settling).
  std::vector<uint8_t> settling = McuPersonality::MakeLeader(4, 2048, 1024);
  settling[100] = 0x77;
  zv.mcu().SetLeaders({settling, McuPersonality::MakeLeader(4, 2048, 1024)});
  ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4010, {0x80, 0x00}));
  const std::vector<uint8_t> leader = zv.ReadLeader();
  EXPECT_EQ(128, Word(leader, 32));
  EXPECT_EQ(0, leader[100]) << "the agreeing reads are of the later template";
  EXPECT_EQ(3u, zv.mcu().leader_reads());
}

TEST(KitUsbZvLeader, AnEchoedWordStoresItsOwnValueUntilCleared) {
  ZvFace zv;
  zv.mcu().EchoWord(0x4010, 2040);
  // Width and height in one write: only the echoed word differs.
  ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4010, {0x00, 0x08, 0x00, 0x00}));
  // (0x4011 is leader bytes 34-35.)
  std::vector<uint8_t> leader = zv.ReadLeader();
  EXPECT_EQ(2040, Word(leader, 32)) << "the camera holds another word than written";
  EXPECT_EQ(0, Word(leader, 34));
  ASSERT_EQ(1u, zv.mcu().memory_writes().size());
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x08, 0x00, 0x00}), zv.mcu().memory_writes()[0].data)
      << "the log keeps what was sent";
  zv.mcu().EchoWord(0x102A, 7);
  ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x102A, {0x01, 0x00}));
  EXPECT_EQ(7, zv.mcu().MemoryWord(0x102A)) << "outside the image too";

  zv.mcu().ClearEchoes();
  ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4010, {0x00, 0x08}));
  EXPECT_EQ(2048, Word(zv.ReadLeader(), 32));
}

// ---- the leader as the camera applies it ----

std::vector<uint8_t> Le16(uint16_t value) {
  return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}
std::vector<uint8_t> Le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}
uint32_t Word32(const std::vector<uint8_t>& bytes, size_t at) {
  return Word(bytes, at) | static_cast<uint32_t>(Word(bytes, at + 2)) << 16;
}

TEST(KitUsbZvLeaderApply, AFullSizeRequestBecomesTheSizeThatFitsBesideTheAbsoluteOffset) {
  struct Case {
    const char* what;
    uint16_t absolute_x, absolute_y, width, height;
    uint16_t width_after, height_after;
  };
  // The camera is 2048 x 1024.
  const Case cases[] = {
      {"both full at offset 0", 0, 0, 9999, 9999, 2048, 1024},
      {"full beside offsets", 24, 100, 9999, 9999, 2024, 924},
      {"an ordinary size stays", 24, 0, 640, 9999, 640, 1024},
      {"an offset past the sensor", 3000, 0, 9999, 480, 0, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZvFace zv;
    zv.ApplyLeaderLikeCamera();
    // In the order the full-resolution update writes them: offsets first.
    ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4011, Le16(c.absolute_x), 0));
    ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4013, Le16(c.absolute_y), 0));
    ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4010, Le16(c.width), 0));
    ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4012, Le16(c.height)));
    const std::vector<uint8_t> leader = zv.ReadLeader();
    EXPECT_EQ(c.width_after, Word(leader, 32));
    EXPECT_EQ(c.height_after, Word(leader, 36));
    EXPECT_EQ(c.absolute_x, Word(leader, 34));
    EXPECT_EQ(c.absolute_y, Word(leader, 38));
  }
}

// The camera bins or decimates as the control word says: a full-size request
// then gets the binned size (factor across in byte 29, down in byte 30, low
// four bits each; the flag bits above them do not count).
TEST(KitUsbZvLeaderApply, FullSizeRequestFollowsTheBinningFactors) {
  struct Case {
    const char* what;
    uint8_t byte29, byte30;
    uint16_t width_after, height_after;
  };
  // The camera is 2048 x 1024; absolute offsets 24 and 100.
  const Case cases[] = {
      {"factor 1 both ways", 0x11, 0x01, 2024, 924},
      {"binning 2 across, 4 down", 0x12, 0x04, 1012, 231},
      {"decimation 2 down (bit 5)", 0x11, 0x22, 2024, 462},
      {"factor 0 counts as none", 0x10, 0x00, 2024, 924},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZvFace zv;
    zv.ApplyLeaderLikeCamera();
    ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x400E, {0x00, c.byte29, c.byte30, 0x00}, 0x81));
    ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4011, Le16(24), 0));
    ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4013, Le16(100), 0));
    ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4010, Le16(9999), 0));
    ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4012, Le16(9999)));
    const std::vector<uint8_t> leader = zv.ReadLeader();
    EXPECT_EQ(c.width_after, Word(leader, 32));
    EXPECT_EQ(c.height_after, Word(leader, 36));
  }
}

TEST(KitUsbZvLeaderApply, ExposureLinesFollowTheRequestedTimeLineLengthAndClock) {
  struct Case {
    uint16_t line_length, clock_khz;
    uint32_t exposure_us, lines;
  };
  const Case cases[] = {
      {100, 10000, 40, 4},     // 10 us lines
      {100, 10000, 35, 4},     // 3.5 lines round up
      {100, 10000, 34, 3},
      {100, 10000, 0, 0},
      {1500, 50000, 300000, 10000},  // 30 us lines
      {100, 50000, 200000, 100000},  // lines above 16 bits keep all 32
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exposure_us);
    ZvFace zv;
    zv.ApplyLeaderLikeCamera(c.line_length, c.clock_khz);
    ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x401C, Le32(c.exposure_us)));
    const std::vector<uint8_t> leader = zv.ReadLeader();
    EXPECT_EQ(c.exposure_us, Word32(leader, 56));
    EXPECT_EQ(c.lines, Word32(leader, 92));
    EXPECT_EQ(c.line_length, Word(leader, 80));
    EXPECT_EQ(c.clock_khz, Word(leader, 68));
  }
}

TEST(KitUsbZvLeaderApply, WithoutTimingOrWithoutTheModelTheLeaderKeepsWhatWasWritten) {
  {
    // No clock: the lines the leader held stay.
    ZvFace no_clock;
    std::vector<uint8_t> held = McuPersonality::MakeLeader(4, 2048, 1024);
    held[92] = 7;
    no_clock.mcu().SetLeaders({held});
    no_clock.ApplyLeaderLikeCamera();
    ASSERT_EQ(GC_ERR_SUCCESS, no_clock.WriteWords(0x401C, Le32(500)));
    EXPECT_EQ(7u, Word32(no_clock.ReadLeader(), 92));
  }
  // A plain memory (the default): 9999 is stored as written and the lines
  // do not move.
  ZvFace plain;
  plain.mcu().SetLeaderTiming(100, 10000);
  ASSERT_EQ(GC_ERR_SUCCESS, plain.WriteWords(0x4010, Le16(9999)));
  ASSERT_EQ(GC_ERR_SUCCESS, plain.WriteWords(0x401C, Le32(40)));
  const std::vector<uint8_t> leader = plain.ReadLeader();
  EXPECT_EQ(9999, Word(leader, 32));
  EXPECT_EQ(0u, Word32(leader, 92));
}

TEST(KitUsbZvLeaderApply, OnlyAWriteIntoTheImageSettlesIt) {
  ZvFace zv;
  // A template that holds a full-size request and an exposure of 40 us
  // with no lines yet.
  std::vector<uint8_t> pending = McuPersonality::MakeLeader(4, 9999, 1024);
  pending[56] = 40;
  zv.mcu().SetLeaders({pending});
  zv.ApplyLeaderLikeCamera(100, 10000);
  ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x102A, {0x01, 0x00}));
  EXPECT_EQ(9999, Word(zv.mcu().Leader(), 32)) << "a word outside the image";
  EXPECT_EQ(0u, Word32(zv.mcu().Leader(), 92));
  ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4014, {0x00, 0x00}));
  EXPECT_EQ(2048, Word(zv.mcu().Leader(), 32));
  EXPECT_EQ(4u, Word32(zv.mcu().Leader(), 92));
}

TEST(KitUsbZvLeaderApply, TheCameraPicksTheDataFormatOfTheReadoutMode) {
  struct Case {
    const char* what;
    bool channel_pair_readout;
    uint8_t byte29, byte30;
    uint8_t code;
  };
  const Case cases[] = {
      {"merged", true, 0x81, 0x01, 4},
      {"CMS", true, 0x01, 0x41, 4},
      {"channel 1+2 without subsampling", true, 0x01, 0x01, 1},
      {"channel 1+2, horizontal binning alone", true, 0x02, 0x01, 5},
      {"channel 1+2, vertical binning", true, 0x01, 0x02, 4},
      {"merged on the averaging sensor", false, 0x81, 0x01, 4},
      {"CMS averaging", false, 0x01, 0x01, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZvFace zv;
    zv.mcu().PickDataFormatLikeCamera(c.channel_pair_readout);
    // The host writes the control word with code 2 and timing code 3.
    ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x400E, {0x00, c.byte29, c.byte30, 0x32}, 0));
    const std::vector<uint8_t> leader = zv.ReadLeader();
    EXPECT_EQ(c.code, leader[31] & 0x0F);
    EXPECT_EQ(0x30, leader[31] & 0xF0) << "the timing code stays";
  }
  // Without the pick the code stays as written.
  ZvFace plain;
  ASSERT_EQ(GC_ERR_SUCCESS, plain.WriteWords(0x400E, {0x00, 0x81, 0x01, 0x32}, 0));
  EXPECT_EQ(0x32, plain.ReadLeader()[31]);
}

TEST(KitUsbZvLeader, WithMicrocontrollerWritesSkippedNothingReachesTheImage) {
  ZvFace zv;
  zv.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4010, {0x80, 0x00}));
  EXPECT_TRUE(zv.mcu().requests().empty());
  EXPECT_EQ(2048, zv.mcu().MemoryWord(0x4010));
}

// ---- trigger readiness ----

TEST(KitUsbZvReadiness, RegisterFourAnswersBusyForTheGivenReadsThenReady) {
  struct Case {
    const char* name;
    uint32_t busy_reads;
    std::vector<GC_ERROR> answers;
  };
  const Case cases[] = {
      {"ready", 0, {GC_ERR_SUCCESS, GC_ERR_SUCCESS}},
      {"after 2", 2,
       {GC_ERR_RESOURCE_IN_USE, GC_ERR_RESOURCE_IN_USE, GC_ERR_SUCCESS, GC_ERR_SUCCESS}},
      {"never", ZvFpgaRegisters::kNeverReady, std::vector<GC_ERROR>(25, GC_ERR_RESOURCE_IN_USE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZvFace zv;
    zv.fpga().SetTriggerReadiness(c.busy_reads);
    std::vector<GC_ERROR> answers;
    for (size_t i = 0; i < c.answers.size(); ++i) answers.push_back(USB_ZV_GetIsReady(zv.ctx(), 0));
    EXPECT_EQ(c.answers, answers);
    EXPECT_EQ(c.answers.size(), zv.fpga().reads(4));
  }
}

TEST(KitUsbZvReadiness, TheReadinessBitsOverlayWhatRegisterFourHolds) {
  ZvFace zv;
  // Without a readiness the register answers what it holds.
  zv.fpga().Set(4, 0x0008);
  EXPECT_EQ(GC_ERR_RESOURCE_IN_USE, USB_ZV_GetIsReady(zv.ctx(), 0));

  zv.fpga().Set(4, 0xE002);
  zv.fpga().SetTriggerReadiness(1);
  uint32_t value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, zv.GetReg(4, &value));
  EXPECT_EQ(0xE00Au, value) << "busy: bit 3 set, bit 7 clear, the rest as held";
  ASSERT_EQ(GC_ERR_SUCCESS, zv.GetReg(4, &value));
  EXPECT_EQ(0xE08Au, value) << "ready: bits 3 and 7 set";
  // A ping writes back what it read with bit 0 set; the next read still
  // carries the readiness.
  ASSERT_EQ(GC_ERR_SUCCESS, USB_ZV_SetPing(zv.ctx()));
  EXPECT_EQ(0xE08Bu, zv.fpga().Get(4));
  zv.fpga().Set(4, 0x0002);
  ASSERT_EQ(GC_ERR_SUCCESS, zv.GetReg(4, &value));
  EXPECT_EQ(0x008Au, value);
}

// ---- vendor commands and failures ----

TEST(KitUsbZvLines, LineLevelsAreRegisterFourBitsAndTheDebounceBitSurvivesHostWrites) {
  ZvFace zv;
  uint32_t value = 0;
  for (uint32_t line = 0; line < 5; ++line) {
    zv.fpga().SetLineLevel(line, true);
    ASSERT_EQ(GC_ERR_SUCCESS, zv.GetReg(4, &value));
    EXPECT_EQ(value, 1u << ZvFpgaRegisters::kLineLevelBits[line]) << line;
    zv.fpga().SetLineLevel(line, false);
  }
  zv.fpga().SetDebounceCapable(true);
  ASSERT_EQ(GC_ERR_SUCCESS, zv.SetReg(2, 0x0018));
  ASSERT_EQ(GC_ERR_SUCCESS, zv.GetReg(2, &value));
  EXPECT_EQ(value, 0x4018u);
  zv.fpga().SetDebounceCapable(false);
  ASSERT_EQ(GC_ERR_SUCCESS, zv.SetReg(2, 0x4000));
  ASSERT_EQ(GC_ERR_SUCCESS, zv.GetReg(2, &value));
  EXPECT_EQ(value, 0u);
}

TEST(KitUsbZvUserId, TheUserIdAnswersItsOwnRequestWordsOnly) {
  ZvFace zv;
  uint8_t id[16] = {};
  ASSERT_EQ(GC_ERR_SUCCESS, USB_SendCommand(zv.ctx(), 0xB5, 0xA001, 0x40, nullptr, 0, id,
                                            sizeof(id), nullptr));
  EXPECT_EQ(std::vector<uint8_t>(id, id + 16), std::vector<uint8_t>(16, 0xFF));
  const uint8_t written[16] = {'k', 'v'};
  ASSERT_EQ(GC_ERR_SUCCESS, USB_SendCommand(zv.ctx(), 0xB4, 0xA001, 0x40, written,
                                            sizeof(written), nullptr, 0, nullptr));
  EXPECT_EQ(zv.fpga().UserIdBytes(), std::vector<uint8_t>(written, written + 16));
  EXPECT_EQ(GC_ERR_ERROR, USB_SendCommand(zv.ctx(), 0xB5, 0xA002, 0x40, nullptr, 0, id,
                                          sizeof(id), nullptr));
  EXPECT_EQ(GC_ERR_ERROR, USB_SendCommand(zv.ctx(), 0xB4, 0xA001, 0x41, written,
                                          sizeof(written), nullptr, 0, nullptr));
  uint32_t version = 0;
  zv.fpga().SetControllerVersion(0x0302);
  ASSERT_EQ(GC_ERR_SUCCESS, USB_ZV_GetReg(zv.ctx(), DAL_UNIT_CPU, 0xC0, &version));
  EXPECT_EQ(version, 0x0302u);
}

TEST(KitUsbZvFlash, TheDeviceVersionRecordIsReadThroughTheFlashContext) {
  ZvFace zv;
  zv.SetDeviceVersion(0xBEEF);
  std::vector<uint8_t> record(ZvUsbCamera::kVersionRecordSize, 0xAA);
  MAL_Context* mal = zv.sal()->MAL_context;
  ASSERT_NE(mal, nullptr);
  ASSERT_EQ(0, mal->handlers.Flash_Read(mal, ZvUsbCamera::kVersionRecordAddress, record.data(),
                                        record.size()));
  EXPECT_EQ(Word(record, ZvUsbCamera::kVersionWordOffset), 0xBEEF);
  EXPECT_EQ(record[0], 0);
}

TEST(KitUsbZvRemoval, TheCameraGoesAfterTheGivenMailboxBlocks) {
  ZvFace zv;
  uint16_t word = 0;
  zv.RemoveAfterMailboxBlocks(2);
  EXPECT_EQ(GC_ERR_SUCCESS, USB_ZV_ReadMcuStatusWord(zv.ctx(), &word));
  EXPECT_NE(GC_ERR_SUCCESS, USB_ZV_ReadMcuStatusWord(zv.ctx(), &word));
  uint32_t value = 0;
  EXPECT_NE(GC_ERR_SUCCESS, zv.GetReg(4, &value));
}

TEST(KitUsbZvCommands, StartAndStopCommandsAreRecordedInOrder) {
  ZvFace zv;
  EXPECT_EQ(GC_ERR_SUCCESS, zv.Vendor(0xD0));
  EXPECT_EQ(GC_ERR_SUCCESS, zv.Vendor(0xD1));
  EXPECT_EQ(GC_ERR_SUCCESS, zv.Vendor(0xD1));
  EXPECT_EQ((std::vector<uint16_t>{0xD0, 0xD1, 0xD1}), zv.fpga().vendor_commands());
}

TEST(KitUsbZvCommands, AnInjectedFailureAnswersFailedOnceAtItsTurn) {
  enum Access { kVendor, kRead, kWrite };
  struct Case {
    const char* name;
    Access access;
    uint32_t skip;
  };
  const Case cases[] = {{"vendor 0xD1", kVendor, 0}, {"vendor 0xD1 second", kVendor, 1},
                        {"read 2", kRead, 0},         {"read 2 second", kRead, 1},
                        {"write 2", kWrite, 0},       {"write 2 second", kWrite, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZvFace zv;
    zv.fpga().Set(2, 0x001A);
    uint32_t value = 0;
    uint32_t next_value = 0x0100;
    // Another command or register is never hit.
    auto other = [&] {
      EXPECT_EQ(GC_ERR_SUCCESS, zv.Vendor(0xD0));
      EXPECT_EQ(GC_ERR_SUCCESS, zv.GetReg(3, &value));
      EXPECT_EQ(GC_ERR_SUCCESS, zv.SetReg(3, 1));
    };
    auto access = [&]() -> GC_ERROR {
      switch (c.access) {
        case kVendor: return zv.Vendor(0xD1);
        case kRead: return zv.GetReg(2, &value);
        case kWrite: return zv.SetReg(2, next_value++);
      }
      return GC_ERR_SUCCESS;
    };
    switch (c.access) {
      case kVendor: zv.fpga().FailVendorCommand(0xD1, c.skip); break;
      case kRead: zv.fpga().FailRead(2, c.skip); break;
      case kWrite: zv.fpga().FailWrite(2, c.skip); break;
    }
    other();
    std::vector<GC_ERROR> answers;
    for (uint32_t i = 0; i < c.skip + 2; ++i) answers.push_back(access());
    std::vector<GC_ERROR> expected(c.skip + 2, GC_ERR_SUCCESS);
    expected[c.skip] = GC_ERR_ERROR;
    EXPECT_EQ(expected, answers);
    if (c.access == kRead) {
      EXPECT_EQ(0x001Au, value) << "the read after the failure answers";
    }
    other();
    if (c.access == kWrite) {
      // The failed write left the register; the writes log only those taken.
      EXPECT_EQ(next_value - 1, zv.fpga().Get(2));
      size_t taken = 0;
      for (const auto& w : zv.fpga().writes()) taken += w.first == 2 ? 1 : 0;
      EXPECT_EQ(c.skip + 1, taken);
    }
  }
}

TEST(KitUsbZvCommands, ARefusedMemoryWriteIsNeitherLoggedNorApplied) {
  ZvFace zv;
  zv.mcu().RefuseRequest(0);
  zv.mcu().EchoWord(0x4011, 0x5555);
  ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4010, {0x80, 0x00})) << "the back end tries again";
  EXPECT_EQ(1u, zv.mcu().refused_requests());
  EXPECT_EQ((std::vector<MemoryWrite>{{0x4010, kFlags, {0x80, 0x00}}}), zv.mcu().memory_writes());
  EXPECT_EQ(128, zv.mcu().MemoryWord(0x4010));
  EXPECT_EQ(0, zv.mcu().MemoryWord(0x4011)) << "an echo applies only to the word written";
}

// ---- microcontroller words, bandwidth and failing commands ----

TEST(KitUsbZvWords, TheStatusWordAndTheBlackOffsetWordAnswerWhatWasSet) {
  struct Case {
    const char* name;
    bool set;
    uint16_t status;
    uint16_t offset;
  };
  const Case cases[] = {{"bit 0 set", true, 0x0001, 0x0123},
                        {"bit 0 clear, others set", true, 0xFFFE, 0xFFFF},
                        {"never set", false, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZvFace zv;
    if (c.set) {
      zv.mcu().SetWord(0x40, c.status);
      zv.mcu().SetWord(0x41, c.offset);
    }
    uint16_t status = 0xAAAA;
    uint16_t offset = 0xAAAA;
    ASSERT_EQ(GC_ERR_SUCCESS, USB_ZV_ReadMcuStatusWord(zv.ctx(), &status));
    ASSERT_EQ(GC_ERR_SUCCESS, USB_ZV_ReadMcuWord(zv.ctx(), 0x41, &offset));
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.offset, offset);
    const std::vector<std::vector<uint8_t>> requests = zv.mcu().requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(0x40, requests[0][0]);
    EXPECT_EQ(0x41, requests[1][0]);
  }
}

TEST(KitUsbZvWords, BandwidthCommandsAreRecordedWithTheirValuesInOrder) {
  ZvFace zv;
  ASSERT_EQ(GC_ERR_SUCCESS, USB_ZV_SetMcuBandwidth(zv.ctx(), 300));
  ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4010, {0x80, 0x00}));
  ASSERT_EQ(GC_ERR_SUCCESS, USB_ZV_SetMcuBandwidth(zv.ctx(), 0x1234));
  EXPECT_EQ((std::vector<uint16_t>{300, 0x1234}), zv.mcu().BandwidthCommands())
      << "other commands are not bandwidths";
  EXPECT_EQ(0x1234u, zv.ctx()->mcu_bandwidth);
  zv.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, USB_ZV_SetMcuBandwidth(zv.ctx(), 7));
  EXPECT_EQ(2u, zv.mcu().BandwidthCommands().size()) << "microcontroller writes skipped";
  zv.mcu().ClearRequests();
  EXPECT_TRUE(zv.mcu().BandwidthCommands().empty());
}

TEST(KitUsbZvFailures, AFailedCommandIsNotTakenAndTheHostRetriesOrGivesUp) {
  struct Case {
    const char* name;
    uint32_t attempts;
    bool host_gives_up;
  };
  const Case cases[] = {{"one attempt", 1, false},
                        {"three attempts", 3, false},
                        {"every attempt", McuPersonality::kEveryAttempt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host's retries wait a millisecond each: on the virtual clock.
    fakehw::VirtualClock clock;
    ZvFace zv;
    // The second memory write fails; the bandwidth command is never hit.
    zv.mcu().FailCommand(0xEA, 1, c.attempts);
    ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4010, {0x80, 0x00}));
    ASSERT_EQ(GC_ERR_SUCCESS, USB_ZV_SetMcuBandwidth(zv.ctx(), 5));
    const GC_ERROR second = zv.WriteWords(0x4012, {0x00, 0x02});
    std::vector<MemoryWrite> taken = {{0x4010, kFlags, {0x80, 0x00}}};
    if (c.host_gives_up) {
      EXPECT_NE(GC_ERR_SUCCESS, second);
      EXPECT_EQ(1024, zv.mcu().MemoryWord(0x4012)) << "the image keeps its height";
      EXPECT_GT(zv.mcu().refused_requests(), 1000u) << "every retry failed";
    } else {
      EXPECT_EQ(GC_ERR_SUCCESS, second);
      taken.push_back({0x4012, kFlags, {0x00, 0x02}});
      EXPECT_EQ(512, zv.mcu().MemoryWord(0x4012));
      EXPECT_EQ(c.attempts, zv.mcu().refused_requests());
    }
    EXPECT_EQ(taken, zv.mcu().memory_writes()) << "a failed attempt is not logged";
    EXPECT_EQ((std::vector<uint16_t>{5}), zv.mcu().BandwidthCommands());

    zv.mcu().ClearFailures();
    ASSERT_EQ(GC_ERR_SUCCESS, zv.WriteWords(0x4014, {0x10, 0x00}));
    EXPECT_EQ(16, zv.mcu().MemoryWord(0x4014)) << "taken again once cleared";
  }
}

// ---- the configuration page ----

TEST(KitUsbZvPage, TheCalibrationDataUnitReadsTheBlackOffsetFromTheCamerasPage) {
  const CHF_CalAccess* before = CHF_GetCalAccess();
  {
    fakehw::ZvUsbCamera zv(888, 39);
    ASSERT_TRUE(zv.PutCalibrationPage({{"T_OFFS", 300}}));
    ASSERT_NE(nullptr, zv.chf());
    EXPECT_EQ(zv.chf(), zv.sal()->CHF_context);
    EXPECT_EQ(nullptr, zv.sal()->handlers.GetDeviceModelName) << "the test's slots are left";
    EXPECT_EQ(nullptr, zv.sal()->handlers.GetDeviceFirmwareVersion);
    auto read_offset = [&zv](uint32_t* value) {
      zv.mcu().ClearRequests();
      GC_ERROR r = CDS_InitUnitAccess(zv.chf());
      if (r == GC_ERR_SUCCESS) r = CDS_SetDeviceUnitRegisterSelectorName(zv.chf(), "T_OFFS");
      if (r == GC_ERR_SUCCESS) r = CDS_GetDeviceUnitRegister(zv.chf(), value);
      return r;
    };
    uint32_t value = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, read_offset(&value));
    EXPECT_EQ(300u, value);
    ASSERT_FALSE(zv.mcu().requests().empty());
    EXPECT_EQ(0xEB, zv.mcu().requests()[0][0]) << "read from the camera, as a header read";

    // The camera's page changes: the next read sees it.
    ASSERT_TRUE(zv.PutCalibrationPage({{"T_OFFS", 37}}));
    EXPECT_EQ(37, zv.CalibrationField("T_OFFS"));
    ASSERT_EQ(GC_ERR_SUCCESS, read_offset(&value));
    EXPECT_EQ(37u, value);
  }
  EXPECT_EQ(before, CHF_GetCalAccess()) << "the feature layer's access comes back";
}

// ---- the cameras ----

TEST(KitUsbZvCamera, TheCameraOpensWithTheLeaderCopyAndALinkedSensorContext) {
  fakehw::ZvUsbCamera zv(1353, 34, 1024, 768, 5);
  EXPECT_EQ(zv.ctx(), zv.sal()->DAL_context);
  EXPECT_EQ(1353u, zv.ctx()->attributes.model_id);
  ASSERT_EQ(GC_ERR_SUCCESS, zv.ReadLeaderCopy());
  const uint8_t* copy = zv.ctx()->zv_leader_template;
  EXPECT_EQ(std::vector<uint8_t>(copy, copy + SL_LEADER_SIZE), zv.mcu().Leader());
  EXPECT_EQ(5, copy[31]);
  EXPECT_EQ(1024, copy[32] | copy[33] << 8);
  EXPECT_TRUE(zv.mcu().requests().empty()) << "the test starts with a clean log";
}


TEST(KitUsbZvCamera, AZvCameraHandsOutItsMicrocontrollerAndFpgaOthersNone) {
  std::unique_ptr<fakehw::UsbKitCamera> zv = fakehw::PresentUsbKitCamera(219);
  ASSERT_NE(nullptr, zv);
  ASSERT_NE(nullptr, zv->zv_mcu());
  ASSERT_NE(nullptr, zv->zv_fpga());
  std::unique_ptr<fakehw::UsbKitCamera> zw = fakehw::PresentUsbKitCamera(1982);
  ASSERT_NE(nullptr, zw);
  EXPECT_EQ(nullptr, zw->zv_mcu());
  EXPECT_EQ(nullptr, zw->zv_fpga());
}

// The leader at power-up holds the whole sensor in the model's own data
// format, which the sensor sends until the host changes the readout mode;
// the image the camera is checked against is the whole sensor in the
// merged readout's Mono16, the mode the model opens in.
TEST(KitUsbZvCamera, AtPowerUpTheLeaderHoldsTheModelsWholeSensorInItsOwnFormat) {
  struct Case {
    uint32_t model;
    uint16_t width, height;
    uint8_t format_code;
    uint32_t sensor_format;
  };
  const Case cases[] = {
      {219, 5120, 2968, 2, 0x8100100Cu},   // sensor type 26
      {1251, 5120, 2968, 2, 0x8100100Cu},
      {499, 2048, 2048, 2, 0x8100100Cu},   // type 33
      {1353, 2048, 2048, 2, 0x8100100Cu},  // type 34
      {887, 2048, 2048, 1, 0x8131000Cu},   // type 4
      {1553, 2048, 2048, 1, 0x8132000Cu},  // type 39
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    std::unique_ptr<fakehw::UsbKitCamera> zv = fakehw::PresentUsbKitCamera(c.model);
    ASSERT_NE(nullptr, zv);
    const std::vector<uint8_t> leader = zv->zv_mcu()->Leader();
    EXPECT_EQ(c.width, Word(leader, 32));
    EXPECT_EQ(c.height, Word(leader, 36));
    EXPECT_EQ(c.format_code, leader[31] & 0x0F);
    EXPECT_EQ(c.sensor_format, zv->sensor_pixel_format());
    // The active area: the type 26 sensor's starts at column 32, row 16.
    const uint32_t masked_x = c.width == 5120 ? 32 : 0;
    const uint32_t masked_y = c.width == 5120 ? 16 : 0;
    EXPECT_EQ(c.width - masked_x, zv->width());
    EXPECT_EQ(c.height - masked_y, zv->height());
    EXPECT_EQ(0x01100007u, zv->pixel_format());
    EXPECT_TRUE(zv->faults().empty()) << zv->faults().front();
  }
}

TEST(KitUsbZvCamera, WhatItSendsFollowsTheLeaderTheHostWritesTheImageItIsCheckedAgainstDoesNot) {
  std::unique_ptr<fakehw::UsbKitCamera> zv = fakehw::PresentUsbKitCamera(219);
  ASSERT_NE(nullptr, zv);
  const fakehw::UsbCommandResponder::Handler mailbox = zv->zv_mcu()->UsbHandler();
  // The full-resolution update of the active area (absolute offsets 32 and
  // 16), then merged mode: the camera limits the size and sends Mono16.
  // Each memory write is one whole mailbox block (direction 0, part 3).
  const auto write = [&](uint16_t address, std::vector<uint8_t> bytes) {
    const auto count = static_cast<uint8_t>(bytes.size());
    fakehw::UsbCommandResponder::Command block;
    block.data = {0, 0, 3, 0, static_cast<uint8_t>(8 + count), 0,
                  0xEA, 0, 0, 0x81, count, 0,
                  static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8)};
    block.data.insert(block.data.end(), bytes.begin(), bytes.end());
    mailbox(block);
  };
  write(0x4011, Le16(32));
  write(0x4013, Le16(16));
  write(0x4010, Le16(9999));
  write(0x4012, Le16(9999));
  write(0x400E, {0x00, 0x81, 0x01, 0x02});  // byte 29 bit 7: merged
  const std::vector<uint8_t> leader = zv->zv_mcu()->Leader();
  EXPECT_EQ(5088u, Word(leader, 32));
  EXPECT_EQ(2952u, Word(leader, 36));
  EXPECT_EQ(0x01100007u, zv->sensor_pixel_format());
  // A size the host asks for is sent as asked; the image the camera is
  // checked against stays the sensor's active area.
  write(0x4010, Le16(1024));
  write(0x400E, {0x00, 0x01, 0x01, 0x01});  // neither merged nor CMS
  EXPECT_EQ(1024u, Word(zv->zv_mcu()->Leader(), 32));
  EXPECT_EQ(0x010C0047u, zv->sensor_pixel_format()) << "CMS averaging: Mono12p";
  EXPECT_EQ(5088u, zv->width());
  EXPECT_EQ(2952u, zv->height());
  EXPECT_EQ(0x01100007u, zv->pixel_format());
}

// The microcontroller serves the commands the host sends it; one its
// firmware does not know is recorded as the camera's fault (and answers
// nothing of use), the ones without a useful answer are not.
TEST(KitUsbZvCamera, AMicrocontrollerCommandItDoesNotServeIsAFault) {
  std::unique_ptr<fakehw::UsbKitCamera> zv = fakehw::PresentUsbKitCamera(499);
  ASSERT_NE(nullptr, zv);
  const fakehw::UsbCommandResponder::Handler mailbox = zv->zv_mcu()->UsbHandler();
  const auto send = [&](uint8_t command, uint16_t value) {
    fakehw::UsbCommandResponder::Command block;
    block.data = {0, 0, 3, 0, 8, 0, command, 0, 0, 0, 2, 0,
                  static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return mailbox(block);
  };
  for (uint8_t served : {0xDF, 0xFE, 0xE4, 0x02, 0x01, 0x03, 0x40, 0xF7}) {
    EXPECT_EQ(fakehw::UsbCommandResponder::Reply::kDone, send(served, 0).kind);
  }
  EXPECT_TRUE(zv->faults().empty()) << zv->faults().front();
  send(0x77, 0x1234);
  const std::vector<std::string> faults = zv->faults();
  ASSERT_EQ(1u, faults.size());
  EXPECT_NE(std::string::npos, faults[0].find("command 0x77")) << faults[0];
  EXPECT_NE(std::string::npos, faults[0].find("address 0x1234")) << faults[0];
}

// A host's transfers on the streaming endpoint of a kit camera, opened
// through the USB seam; nothing completes them (no event thread), so what
// the camera sends stays queued on the endpoint.
class StreamingHost {
 public:
  StreamingHost(const std::string& serial, size_t transfers, int length) {
    bus_ = fakehw::UsbBus::Current();
    for (auto& d : bus_->devices()) {
      if (d->strings[3] == serial) device_ = d.get();
    }
    if (device_ == nullptr) return;
    libusb_device** list = nullptr;
    const ssize_t n = usb()->get_device_list(nullptr, &list);
    for (ssize_t i = 0; i < n && handle_ == nullptr; ++i) {
      if (usb()->get_bus_number(list[i]) == device_->bus &&
          usb()->get_device_address(list[i]) == device_->address) {
        if (usb()->open(list[i], &handle_) != 0) handle_ = nullptr;
      }
    }
    usb()->free_device_list(list, 1);
    if (handle_ == nullptr) return;
    buffers_.assign(transfers, std::vector<uint8_t>(static_cast<size_t>(length)));
    for (std::vector<uint8_t>& buffer : buffers_) {
      libusb_transfer* t = usb()->alloc_transfer(0);
      t->dev_handle = handle_;
      t->endpoint = 0x81;
      t->type = LIBUSB_TRANSFER_TYPE_BULK;
      t->buffer = buffer.data();
      t->length = length;
      t->callback = [](libusb_transfer*) {};
      transfers_.push_back(t);
      if (usb()->submit_transfer(t) != 0) return;
    }
    ready_ = true;
  }
  ~StreamingHost() {
    for (libusb_transfer* t : transfers_) usb()->cancel_transfer(t);
    if (handle_ != nullptr) usb()->close(handle_);
    for (libusb_transfer* t : transfers_) usb()->free_transfer(t);
  }
  bool ready() const { return ready_; }
  size_t queued() const { return device_->queued_in(0x81); }
  // Waits (real time, bounded) until something is queued.
  bool WaitQueued(uint32_t ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (queued() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return queued() != 0;
  }

 private:
  static const UsbBackend* usb() { return GetUsbBackend(); }
  fakehw::UsbBus* bus_ = nullptr;
  fakehw::UsbDevice* device_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<libusb_transfer*> transfers_;
  bool ready_ = false;
};

TEST(KitUsbZvCamera, TheFpgaStreamsOnlyWhileBothEnableBitsOfRegister2AreSet) {
  std::unique_ptr<fakehw::UsbKitCamera> zv = fakehw::PresentUsbKitCamera(1353);
  ASSERT_NE(nullptr, zv);
  ZvFpgaRegisters* fpga = zv->zv_fpga();
  // The host's transfer size of 1 MiB (registers 17 and 16): a frame of
  // 2048 x 2048 twelve-bit pixels is six pieces, the leader and the trailer.
  constexpr int kTransfer = 1 << 20;
  fpga->Set(17, 0x10);
  fpga->Set(16, 0);
  StreamingHost host(zv->serial(), 8, kTransfer);
  ASSERT_TRUE(host.ready());
  // Stopped (0), and as the back end's stop leaves it (0x10): nothing comes.
  for (uint32_t stopped : {0x00u, 0x10u, 0x08u}) {
    fpga->Set(2, stopped);
    EXPECT_FALSE(host.WaitQueued(25)) << "register 2 = " << stopped;
  }
  fpga->Set(2, 0x1B);  // the back end's bits 0, 1 and 4, the handler's 3 and 4
  ASSERT_TRUE(host.WaitQueued(5000));
  // One whole frame in pieces of the host's size.
  EXPECT_EQ(8u, host.queued());
}

}  // namespace
}  // namespace test_kit_usb_zv_test
