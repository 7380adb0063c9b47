// The microcontroller data mailbox over the PCIe back end and the kit's
// board with its microcontroller personality: the word transfer, the polls,
// the requests built on it, the unit values, the configuration pages, the
// version text and two threads sharing the mailbox.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/SAL/B/SAL_BorinCamsSandbox.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/TAL/TAL_Context.h"
#include "platform/os_layer.h"
#include "tests/Layers/DAL/pcie_test_camera.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace {

using fakehw::Board;
using fakehw::McuPersonality;
using pcietest::PcieCamera;

// With 701 the unit-value reads ask for 4 bytes, with 219 for 2 or 1. The self-test accepts both
// ids and refuses 700, which the error tests use as the unlisted model.
constexpr uint32_t kScientificModel = 701;
constexpr uint32_t kListedUsbModel = 219;

// Counts the reads of one register through the context's GetReg slot.
std::atomic<int> g_data_reads{0};
// Has to hold the original slot before CountingGetReg is installed, because the wrapper forwards
// every read through it.
DAL_GetReg_fn g_real_get_reg = nullptr;
GC_ERROR CountingGetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t* value) {
  // Counted before the call is forwarded, so a refused read would count too. The unit is not
  // looked at.
  if (reg == SL_MB_REG_DATA) ++g_data_reads;
  return g_real_get_reg(ctx, unit, reg, value);
}

// Fixture joining the PCIe camera, the microcontroller personality on its board and a SAL context
// over the same DAL context. Members are built in declaration order, so model_ exists before cam_
// takes its address and outlives it. The camera context starts with model 701 and an unowned
// resource_lock, which the requests take; a test that needs another model changes
// attributes.model_id itself.
class MailboxTest : public ::testing::Test {
 protected:
  explicit MailboxTest(McuPersonality::BoardOptions options = {}) : cam_(&model_) {
    mcu_.Install(&cam_.board(), options);
    // The second argument 0 leaves the mutex unowned. Were it owned by the constructing thread,
    // requests from the other threads in these tests could not get it.
    cam_.ctx()->resource_lock = CreateMutex(nullptr, 0, nullptr);
    cam_.ctx()->attributes.model_id = kScientificModel;
    sal_.DAL_context = cam_.ctx();
  }
  ~MailboxTest() override {
    // The destructor body runs before cam_ is destroyed, so the handle is closed and cleared while
    // the context still exists, and the camera's teardown finds no stale handle.
    CloseHandle(cam_.ctx()->resource_lock);
    cam_.ctx()->resource_lock = nullptr;
  }
  DAL_Context* ctx() { return cam_.ctx(); }
  Board& board() { return cam_.board(); }

  fakehw::PcieDriverModel model_;
  PcieCamera cam_;
  McuPersonality mcu_;
  SAL_Context sal_{};
};

// ---- the word transfer ----

TEST_F(MailboxTest, RequestGoesAsLittleEndianWordsWithAPartialLastWord) {
  // Thirteen bytes make three full words and one byte over, so both the byte order and the padding
  // of the last word can be seen.
  std::vector<uint8_t> frame(13);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(0xA0 + i);
  frame[0] = 0x77;  // a command without an answer
  board().ClearLog();
  ASSERT_EQ(SL_SetDataMailBox(ctx(), SL_MB_FLAGS_BOTH, frame.data(), 13, 13), GC_ERR_SUCCESS);
  // A single pointer write of 0 covers all four data writes, so the transfer relies on the
  // position moving on with each word.
  EXPECT_EQ(board().WritesTo(0, SL_MB_REG_POINTER), std::vector<uint32_t>{0});
  const std::vector<uint32_t> words = board().WritesTo(0, SL_MB_REG_DATA);
  ASSERT_EQ(words.size(), 4u);
  // Bytes 77 A1 A2 A3 with the first one lowest give 0xA3A2A177.
  EXPECT_EQ(words[0], 0xA3A2A177u);
  EXPECT_EQ(words[1], 0xA7A6A5A4u);
  EXPECT_EQ(words[2], 0xABAAA9A8u);
  EXPECT_EQ(words[3], 0x000000ACu);  // byte 12 alone, zeros above
  // The control word is bit 15 plus the byte count: 0x8000 | 13 is 0x800D. It carries the true
  // length, so the three padding bytes of the last word are not part of the request.
  EXPECT_EQ(board().WritesTo(0, SL_MB_REG_REQUEST), std::vector<uint32_t>{0x8000u | 13});
  const std::vector<uint8_t> taken = mcu_.LastRequest();
  EXPECT_EQ(taken, frame);
}

TEST_F(MailboxTest, FlagsChooseThePointerAndControlWrites) {
  const uint8_t frame[8] = {0x77};
  board().ClearLog();
  // With no flags only the payload moves: 8 bytes as two data words, with no positioning before
  // them and no control write to post them.
  ASSERT_EQ(SL_SetDataMailBox(ctx(), 0, frame, 8, 8), GC_ERR_SUCCESS);
  EXPECT_TRUE(board().WritesTo(0, SL_MB_REG_POINTER).empty());
  EXPECT_TRUE(board().WritesTo(0, SL_MB_REG_REQUEST).empty());
  EXPECT_EQ(board().WritesTo(0, SL_MB_REG_DATA).size(), 2u);
}

TEST_F(MailboxTest, BusyMailboxRefusesAtOnceWithoutWriting) {
  board().Set(0, SL_MB_REG_REQUEST, 0x8000);
  // Cleared after the busy bit is set up, so that the empty write log at the end speaks for the
  // refused call alone.
  board().ClearLog();
  const uint8_t frame[8] = {0xEE, 0, 0, 0, 0, 0};
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SL_SetDataMailBox(ctx(), SL_MB_FLAGS_BOTH, frame, 8, 8), GC_ERR_BUSY);
  });
  EXPECT_NE(log.find("SL_SetDataMailBox: Error - Mailbox busy\n"), std::string::npos);
  EXPECT_TRUE(board().write_log().empty());
}

TEST_F(MailboxTest, AnswerLengthIsCutToTheCapacity) {
  // The camera answers 600 bytes (status 0x8000 | 600) whatever is asked.
  mcu_.SetForcedAnswerLength(600);
  // The real reader is saved first, then the slot is replaced; the other way round the wrapper
  // would forward to itself.
  g_real_get_reg = ctx()->handlers.GetReg;
  ctx()->handlers.GetReg = CountingGetReg;
  struct Case {
    uint32_t capacity;
    int words;
  };
  // The answer claims 600 bytes, but the capacity decides: 128 bytes take 32 words, and 6 bytes
  // take 2 words, of which the second gives only its two low bytes.
  for (const Case c : {Case{128, 32}, Case{6, 2}}) {
    SCOPED_TRACE(c.capacity);
    // The 0xEE fill marks untouched memory. With capacity 6, bytes 6 and 7 arrive in the second
    // word but must not be stored.
    std::vector<uint8_t> out(256, 0xEE);
    const uint8_t frame[8] = {0x77};
    // Each case posts its own request, because the read before it ended by writing 0 to the answer
    // register.
    ASSERT_EQ(SL_SetDataMailBox(ctx(), SL_MB_FLAGS_BOTH, frame, 8, 8), GC_ERR_SUCCESS);
    EXPECT_EQ(board().Get(0, SL_MB_REG_ANSWER), 0x8000u | 600);
    g_data_reads = 0;
    board().ClearLog();
    ASSERT_EQ(SL_GetDataMailBox(ctx(), SL_MB_FLAGS_BOTH, out.data(), c.capacity),
              GC_ERR_SUCCESS);
    EXPECT_EQ(g_data_reads.load(), c.words);
    for (uint32_t i = 0; i < c.capacity; ++i) ASSERT_EQ(out[i], 0x5A) << i;
    for (uint32_t i = c.capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
    // Answers are read from pointer 256 while requests are written from 0, so the two directions
    // use different parts of the mailbox.
    EXPECT_EQ(board().WritesTo(0, SL_MB_REG_POINTER), std::vector<uint32_t>{256});
    EXPECT_EQ(board().WritesTo(0, SL_MB_REG_ANSWER), std::vector<uint32_t>{0});
  }
}

class SlowMailboxTest : public MailboxTest {
 protected:
  // The 5 and the 7 are the poll counts that the test below turns into time: 5 times 3 ms, 7 times
  // 1 ms and a 3 ms settle make at least 25 ms.
  SlowMailboxTest() : MailboxTest({0, 5, 7}) {}
};

TEST_F(SlowMailboxTest, PollsUntilTakenAndReady) {
  fakehw::VirtualClock clock;
  uint8_t in[4] = {1, 2, 3, 4};
  uint8_t out[4] = {};
  ASSERT_EQ(USB_MailBoxTest(ctx(), in, out, 4), GC_ERR_SUCCESS);
  // The loopback command answers each byte plus one, so 1 comes back as 2 and 4 as 5. An echo of
  // the input would therefore not pass.
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[3], 5);
  // Five polls of 3 ms, seven of 1 ms and the 3 ms settle before the read.
  EXPECT_GE(clock.Now(), 5u * 3 + 7 + 3);
}

TEST_F(MailboxTest, RequestNeverTakenOrAnswerNeverReadyGivesBusy) {
  fakehw::VirtualClock clock;
  const uint8_t frame[8] = {0x77};
  // Every read shows bit 15 whatever is stored, so the 0 set below stays hidden and the call gives
  // up at its first check.
  board().OnRead(0, SL_MB_REG_REQUEST, [](Board&, uint32_t stored) { return stored | 0x8000; });
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    board().Set(0, SL_MB_REG_REQUEST, 0);
    // The first read (busy check) already shows the bit: busy at once.
    EXPECT_EQ(SL_SetDataMailBox(ctx(), SL_MB_FLAGS_BOTH, frame, 8, 8), GC_ERR_BUSY);
  });
  EXPECT_NE(log.find("Mailbox busy"), std::string::npos);

  // Pending only once posted: 1000 polls, then "not cleared".
  int reads = 0;
  // This handler shows the stored value unchanged and counts the reads. The register holds 0 until
  // the call posts its own control word, so the busy check passes this time.
  board().OnRead(0, SL_MB_REG_REQUEST, [&reads](Board&, uint32_t stored) {
    ++reads;
    return stored;
  });
  // With an empty write handler nothing takes the posted request, so the pending bit stays set
  // through all the polls.
  board().OnWrite(0, SL_MB_REG_REQUEST, [](Board&, uint32_t) {});
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SL_SetDataMailBox(ctx(), SL_MB_FLAGS_BOTH, frame, 8, 8), GC_ERR_BUSY);
  });
  EXPECT_NE(log.find("SL_SetDataMailBox: Error - MDATA is not cleared\n"), std::string::npos);
  // One read for the busy check, then 1000 polls before the call gives up.
  EXPECT_EQ(reads, 1 + 1000);

  // Bit 15 of the answer register signals a ready answer; at 0 the read side runs out of polls
  // too, with its own log text.
  board().Set(0, SL_MB_REG_ANSWER, 0);
  uint8_t out[8];
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SL_GetDataMailBox(ctx(), SL_MB_FLAGS_BOTH, out, 8), GC_ERR_BUSY);
  });
  EXPECT_NE(log.find("SL_GetDataMailBox: Error - Mailbox is not ready\n"), std::string::npos);
}

TEST_F(MailboxTest, RefusedRegisterAccessIsReturned) {
  // The frame needs two data writes and the first is refused. The caller sees GC_ERR_IO, which
  // stays distinct from the GC_ERR_BUSY of an occupied mailbox.
  board().FailNext(0, SL_MB_REG_DATA, Board::Access::kWrite);
  const uint8_t frame[8] = {0x77};
  EXPECT_EQ(SL_SetDataMailBox(ctx(), SL_MB_FLAGS_BOTH, frame, 8, 8), GC_ERR_IO);
}

// ---- requests ----

TEST_F(MailboxTest, ReadsSendTheirHeaderAndReturnTheAnswer) {
  mcu_.SetRam(0x20, {1, 2, 3, 4, 5});
  mcu_.SetXram(0x300, {9, 8, 7});
  uint8_t out[5] = {};
  ASSERT_EQ(SL_ReadRAM(ctx(), 0x20, out, 5), GC_ERR_SUCCESS);
  // The 8-byte header holds the command in byte 0, the length in bytes 4 and 5 and the address in
  // bytes 6 and 7, low byte first. Address 0x300 in the second read thus goes out as 00 03.
  EXPECT_EQ(mcu_.LastRequest(), (std::vector<uint8_t>{0xF3, 0, 0, 0, 5, 0, 0x20, 0}));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(SL_ReadXRAM(ctx(), 0x300, out, 3), GC_ERR_SUCCESS);
  EXPECT_EQ(mcu_.LastRequest(), (std::vector<uint8_t>{0xF5, 0, 0, 0, 3, 0, 0x00, 0x03}));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{9, 8, 7}));
}

TEST_F(MailboxTest, LockNotObtainedGivesBusyAndSendsNothing) {
  std::atomic<bool> held{false}, release{false};
  // The lock is held by another thread because a mutex of this kind lets its owner take it again,
  // so a hold by the test thread would not block the request. The same thread must also release
  // it.
  std::thread holder([&] {
    WaitForSingleObject(ctx()->resource_lock, INFINITE);
    held = true;
    while (!release) Sleep(1);
    ReleaseMutex(ctx()->resource_lock);
  });
  while (!held) Sleep(1);
  board().ClearLog();
  uint8_t out[4];
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(SL_ReadRAM(ctx(), 0, out, 4), GC_ERR_BUSY);
  });
  // Set only after the request has given up, and before the join, which would otherwise wait for
  // ever.
  release = true;
  holder.join();
  EXPECT_NE(log.find("KAV Timeout Mutex"), std::string::npos);
  EXPECT_NE(log.find("SL_ReadRAM  locked\r\n"), std::string::npos);
  EXPECT_TRUE(board().write_log().empty());
}

TEST_F(MailboxTest, LeaderMagicIsTriedTenTimesTenMsApart) {
  fakehw::VirtualClock clock;
  std::vector<uint8_t> no_magic(128, 0x11);
  // A single leader answers all ten reads. When the tries run out the call still returns success
  // with the last data read, so a caller has to check for the magic itself.
  mcu_.SetLeaders({no_magic});
  uint8_t out[128] = {};
  const uint32_t start = clock.Now();
  ASSERT_EQ(SL_ReadLeaderMagic(ctx(), out), GC_ERR_SUCCESS);
  EXPECT_EQ(mcu_.leader_reads(), 10u);
  EXPECT_GE(clock.Now() - start, 10u * 10);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 128), no_magic);

  // The magic on the third read ends the tries.
  mcu_.SetLeaders({no_magic, no_magic, McuPersonality::MakeLeader(4, 64, 32)});
  // The read counter runs on from the ten reads above, so the second part compares a difference.
  const uint32_t before = mcu_.leader_reads();
  ASSERT_EQ(SL_ReadLeaderMagic(ctx(), out), GC_ERR_SUCCESS);
  EXPECT_EQ(mcu_.leader_reads() - before, 3u);
  EXPECT_EQ(std::memcmp(out, "U3VL", 4), 0);
}

TEST_F(MailboxTest, LoopbackLengthOutOfRangeIsRefused) {
  uint8_t buffer[800] = {};
  // Both lengths lie just outside the accepted range and are refused before a request is sent. The
  // self-test below stays inside it, with payloads of at most 759 bytes (767 less the 8-byte
  // header).
  for (uint32_t n : {0u, 761u}) {
    EXPECT_EQ(USB_MailBoxTest(ctx(), buffer, buffer, n), GC_ERR_INVALID_PARAMETER) << n;
  }
  EXPECT_TRUE(mcu_.requests().empty());
}

TEST_F(MailboxTest, SelfTestSendsBetween10And767BytesAndChecksPlusOne) {
  for (uint32_t model : {kScientificModel, kListedUsbModel}) {
    ctx()->attributes.model_id = model;
    // Starts the count afresh for each model, so that 20 rounds must give exactly 20 requests.
    mcu_.ClearRequests();
    for (int round = 0; round < 20; ++round) {
      ASSERT_EQ(SL_SetUnitValue(ctx(), SL_UNIT_SELF_TEST), GC_ERR_SUCCESS);
    }
    for (const auto& request : mcu_.requests()) {
      ASSERT_GE(request.size(), 10u);
      ASSERT_LE(request.size(), 767u);
      EXPECT_EQ(request[0], SL_CMD_LOOPBACK);
      // The length field counts the payload without the header: a request of 10 bytes carries the
      // value 2.
      EXPECT_EQ(request[4] | (request[5] << 8), static_cast<int>(request.size() - 8));
    }
    EXPECT_EQ(mcu_.requests().size(), 20u);
  }
  // A wrong echo gives GC_ERR_INVALID_VALUE, a code of its own beside those for an unknown unit
  // and an unlisted model.
  mcu_.SetBrokenLoopback(true);
  EXPECT_EQ(SL_SetUnitValue(ctx(), SL_UNIT_SELF_TEST), GC_ERR_INVALID_VALUE);
}

TEST_F(MailboxTest, SelfTestRefusesOtherUnitsAndModels) {
  kvtest::LoggedAt(KV_DL_ERROR, [&] {
    // The model is still 701 here, so this refusal comes from the unit alone; the next one has a
    // good unit and comes from the model alone.
    EXPECT_EQ(SL_SetUnitValue(ctx(), 512), GC_ERR_INVALID_ADDRESS);
    ctx()->attributes.model_id = 700;
    EXPECT_EQ(SL_SetUnitValue(ctx(), SL_UNIT_SELF_TEST), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_TRUE(mcu_.requests().empty());
}

// ---- unit values ----

TEST_F(MailboxTest, UnitValuesByModelGroup) {
  mcu_.SetXram(0, {0x34, 0x12, 0x99, 0x88});
  mcu_.SetXram(8, {0x01, 0x02, 0x03, 0x04});
  mcu_.SetXram(16, {0x11, 0x22, 0x33, 0x44});
  // Overwrites the last two bytes set at 16, leaving 11 22 at 16 and 55 66 at 18. The overheat
  // unit is read from 18 with model 701 and from 16 with 219, so a mixed-up address shows as
  // 0x6655 against 0x2211.
  mcu_.SetXram(18, {0x55, 0x66, 0x77, 0x00});
  mcu_.SetRam(33, {0xAB, 0xCD, 0xEF, 0x01});
  struct Case {
    uint32_t model;
    uint32_t unit;
    uint8_t command;
    uint16_t address;
    uint16_t length;
    uint32_t value;
  };
  // Requested length and used length differ for model 701: it fetches 34 12 99 88 but returns
  // 0x1234, and of AB CD EF 01 it keeps only 0xAB. The filler bytes would show up if the value
  // were not narrowed.
  const Case cases[] = {
      {kScientificModel, SL_XR_TEC_TP, 0xF5, 0, 4, 0x1234},
      {kScientificModel, SL_XR_FAN_TP, 0xF5, 8, 4, 0x0201},
      {kScientificModel, SL_XR_FAN_OVH, 0xF5, 18, 4, 0x6655},
      {kScientificModel, SL_R_AuxFLG, 0xF3, 33, 4, 0xAB},
      {kListedUsbModel, SL_XR_TEC_TP, 0xF5, 0, 2, 0x1234},
      {kListedUsbModel, SL_XR_FAN_OVH, 0xF5, 16, 2, 0x2211},
      {kListedUsbModel, SL_R_AuxFLG, 0xF3, 33, 1, 0xAB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " unit " << c.unit);
    ctx()->attributes.model_id = c.model;
    // Zeroed for each case, since a short read fills only the low bytes and an earlier value would
    // remain above them.
    uint32_t value = 0;
    ASSERT_EQ(SL_GetUnitValue(ctx(), c.unit, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, c.value);
    const std::vector<uint8_t> request = mcu_.LastRequest();
    EXPECT_EQ(request[0], c.command);
    EXPECT_EQ(request[4] | (request[5] << 8), c.length);
    EXPECT_EQ(request[6] | (request[7] << 8), c.address);
  }
  // A 2-byte read leaves the upper bytes of the output as they were.
  ctx()->attributes.model_id = kListedUsbModel;
  uint32_t value = 0xFFFF0000u;
  ASSERT_EQ(SL_GetUnitValue(ctx(), SL_XR_TEC_TP, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0xFFFF1234u);
}

TEST_F(MailboxTest, UnitValueErrors) {
  uint32_t value = 0;
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(SL_GetUnitValue(ctx(), 300, &value), GC_ERR_INVALID_ADDRESS);
    ctx()->attributes.model_id = 700;
    EXPECT_EQ(SL_GetUnitValue(ctx(), SL_XR_FAN_OVH, &value), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("SL_GetUnitValue: Error: unsupported register (300)\n"), std::string::npos);
  EXPECT_NE(log.find("SL_GetUnitValue: Error: reg not supported SL_XR_FAN_OVH\n"),
            std::string::npos);
  EXPECT_TRUE(mcu_.requests().empty());
}

TEST_F(MailboxTest, TemperatureLayerReadsTheAuxiliaryFlagsThroughTheMailbox) {
  // After a null table TAL_GetExternalOps still returns one with SL_GetUnitValue filled in, and
  // that entry reads RAM byte 33 through the mailbox.
  TAL_SetExternalOps(nullptr);
  mcu_.SetRam(33, {0x30});
  uint32_t flags = 0;
  ASSERT_EQ(TAL_GetExternalOps()->SL_GetUnitValue(ctx(), SL_R_AuxFLG, &flags), GC_ERR_SUCCESS);
  EXPECT_EQ(flags, 0x30u);
}

// ---- configuration pages and version ----

uint32_t PageSize40(SAL_Context*) { return 40; }

// Installs a page size of 40 for the life of a test. The source is not part of the context, so the
// destructor puts the previous one back; otherwise the test that expects no page size would depend
// on the order of the tests.
class ConfigPageTest : public MailboxTest {
 protected:
  ConfigPageTest() { previous_ = SL_SetPackedPageSizeSource(PageSize40); }
  ~ConfigPageTest() override { SL_SetPackedPageSizeSource(previous_); }
  SL_PackedPageSizeFn previous_ = nullptr;
};

TEST_F(MailboxTest, WithoutAPageSizeConfigurationPagesAreRefused) {
  // The same length of 40 is accepted under ConfigPageTest, so the refusal here comes from the
  // missing page size.
  std::vector<uint8_t> page(40);
  kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SL_ReadConfig(&sal_, page.data(), 40), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(SL_WriteConfig(&sal_, page.data(), 40), GC_ERR_INVALID_BUFFER);
  });
  EXPECT_TRUE(mcu_.requests().empty());
}

TEST_F(ConfigPageTest, HeaderSetsThePageThatTheWriteUses) {
  std::vector<uint8_t> header(40, 0);
  // Byte 0 of the header is the page number; reading the header stores it in config_page, which
  // the following write then uses.
  header[0] = 3;
  mcu_.SetConfigHeader(header);
  std::vector<uint8_t> out(40);
  ASSERT_EQ(SL_ReadConfig(&sal_, out.data(), 40), GC_ERR_SUCCESS);
  // The header is asked for at address 0xFFFF instead of at a page offset.
  EXPECT_EQ(mcu_.LastRequest(), (std::vector<uint8_t>{0xEB, 0, 0, 0, 40, 0, 0xFF, 0xFF}));
  EXPECT_EQ(ctx()->config_page, 3u);

  std::vector<uint8_t> page(40);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 3);
  ASSERT_EQ(SL_WriteConfig(&sal_, page.data(), 40), GC_ERR_SUCCESS);
  const std::vector<uint8_t> request = mcu_.LastRequest();
  // Eight header bytes and the 40-byte page. Bytes 6 and 7 carry the page number 3 itself, not a
  // byte offset.
  ASSERT_EQ(request.size(), 48u);
  EXPECT_EQ(std::vector<uint8_t>(request.begin(), request.begin() + 8),
            (std::vector<uint8_t>{0xEC, 0, 0, 0x81, 40, 0, 3, 0}));
  EXPECT_EQ(mcu_.written_pages().at(3), page);

  header[0] = 5;
  mcu_.SetConfigHeader(header);
  uint8_t byte = 0;
  // Reading one byte is enough to refresh the page number: config_page goes from 3 to 5 with a
  // request of length 1.
  ASSERT_EQ(SL_ReadConfigByte(&sal_, &byte), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx()->config_page, 5u);
  EXPECT_EQ(mcu_.LastRequest()[4], 1);
}

TEST_F(ConfigPageTest, PageReadAddressesPageTimesSizeAndWrongLengthsAreRefused) {
  mcu_.SetConfigMemory(2 * 40, std::vector<uint8_t>(40, 0x42));
  std::vector<uint8_t> out(40);
  ASSERT_EQ(SL_ReadPage(&sal_, out.data(), 40, 2), GC_ERR_SUCCESS);
  // Page 2 of 40 bytes starts at 80, so a page read sends a byte address where the write above
  // sends a page number.
  EXPECT_EQ(mcu_.LastRequest(), (std::vector<uint8_t>{0xE0, 0, 0, 0, 40, 0, 80, 0}));
  EXPECT_EQ(out, std::vector<uint8_t>(40, 0x42));
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SL_ReadConfig(&sal_, out.data(), 39), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(SL_WriteConfig(&sal_, out.data(), 39), GC_ERR_INVALID_BUFFER);
  });
  EXPECT_NE(log.find("SL_WriteConfig: Error: buffer size is equal to 40\n"), std::string::npos);
}

TEST_F(MailboxTest, VersionTextParse) {
  struct Case {
    const char* text;
    uint32_t type;
    GC_ERROR code;
    uint32_t version;
  };
  // Type 2 picks the FW part, 0 the BL part and 1 the AuxBL part. Each number keeps its decimal
  // digits in one byte, so 1.12.3 becomes 0x011203 and 99.10.9 becomes 0x991009. A fourth number
  // is ignored, and "FW:1.2" is too short.
  const Case cases[] = {
      {"BL:2.0.1 FW:1.12.3", 2, GC_ERR_SUCCESS, 0x011203},
      {"BL:2.0.1 FW:1.2", 2, GC_ERR_NOT_IMPLEMENTED, 0xDEAD},
      {"BL 7", 0, GC_ERR_SUCCESS, 0},
      {"BL:2.0.1 FW:1.12.3", 0, GC_ERR_SUCCESS, 0x020001},
      {"AuxBL:4.5.6 FW:1.1.1", 1, GC_ERR_SUCCESS, 0x040506},
      {"AuxBL:4.5.6 FW:1.1.1", 0, GC_ERR_NOT_IMPLEMENTED, 0xDEAD},  // aux bootloader running
      {"FW:1.2.3.4", 2, GC_ERR_SUCCESS, 0x010203},
      {"FW:99.10.9", 2, GC_ERR_SUCCESS, 0x991009},
      {"XX:1.2.3", 2, GC_ERR_NOT_IMPLEMENTED, 0xDEAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    mcu_.SetVersionText(c.text);
    // A failed parse must leave the output alone, which 0xDEAD makes visible; "BL 7" counts as
    // success and does write 0.
    uint32_t version = 0xDEAD;
    kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(SL_ZV_GetMCUverInt(&sal_, c.type, &version), c.code);
    });
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(mcu_.LastRequest()[0], SL_CMD_VERSION_TEXT);
  }
}

// ---- two threads ----

TEST_F(MailboxTest, TwoThreadsNeverInterleaveARequestAndItsAnswer) {
  // Both threads share one mailbox, so resource_lock has to be held from the request to the end of
  // its answer; otherwise one thread could read the other's reply. Model 219 makes the flag read a
  // single byte.
  ctx()->attributes.model_id = kListedUsbModel;
  mcu_.SetRam(33, {0x5C});
  std::atomic<int> api_failures{0}, poll_failures{0};
  std::thread api([&] {
    for (int i = 0; i < 60; ++i) {
      uint8_t in[64], out[64] = {};
      // The pattern shifts with every round, so an answer left over from an earlier round would
      // not match.
      for (int k = 0; k < 64; ++k) in[k] = static_cast<uint8_t>(i + k);
      if (USB_MailBoxTest(ctx(), in, out, 64) != GC_ERR_SUCCESS) ++api_failures;
      for (int k = 0; k < 64; ++k) {
        if (out[k] != static_cast<uint8_t>(in[k] + 1)) {
          ++api_failures;
          // Counts one failure for a damaged round, not one for each wrong byte.
          break;
        }
      }
    }
  });
  std::thread poller([&] {
    for (int i = 0; i < 60; ++i) {
      uint32_t flags = 0;
      if (SL_GetUnitValue(ctx(), SL_R_AuxFLG, &flags) != GC_ERR_SUCCESS || flags != 0x5C) {
        ++poll_failures;
      }
    }
  });
  api.join();
  poller.join();
  EXPECT_EQ(api_failures.load(), 0);
  EXPECT_EQ(poll_failures.load(), 0);
  EXPECT_EQ(mcu_.refused_requests(), 0u);
  // Sixty loopbacks and sixty flag reads, each sent exactly once.
  EXPECT_EQ(mcu_.requests().size(), 120u);
}

}  // namespace
