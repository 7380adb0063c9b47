// Vendor bulk requests of USB3 Vision cameras (command 63 on the control
// endpoints): the packet, the acknowledge rules, the process-wide request id,
// the request mutex shared with GenCP register access.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/os_layer.h"
#include "tests/Layers/MAL/usb_flash_rigs.h"
#include "usb3vision/U3V_GenCP.h"

namespace test_mal_usb_u3v_test {
namespace {

using fakehw::U3vFlashResponder;
using fakehw::U3vUsbCamera;
using usbflash::Pattern;
using usbflash::U3vRig;

// Drives the vendor request function against a fake USB3 Vision camera and checks what the camera
// saw and how often the acknowledge was read. Answers are planned on the responder before the
// requests they belong to and are used up one per request, in order. The function returns 0 for
// success and 1 for failure. Request ids keep counting from one test to the next in a process, so
// tests first ask for the next id and compare against that instead of a fixed number.
class U3vRequests : public ::testing::Test {
 protected:
  size_t AckReads() { return rig_.device()->bulk_timeout_log[U3vUsbCamera::kControlIn].size(); }
  U3vRig rig_;
};

TEST_F(U3vRequests, PacketCarriesTheHeaderAndForReadsAsManyEmptyBytes) {
  uint8_t out[3] = {0x02, 0x00, 0x10};
  // Asking for the next id doesn't use it up: the write below is expected to carry this very
  // value.
  const uint16_t id = MAL_U3V_NextRequestId();
  ASSERT_EQ(MAL_U3V_VrReqBulk(rig_.mal(), 0xB0, 7, 9, out, 3, true), 0);
  uint8_t in[5] = {};
  ASSERT_EQ(MAL_U3V_VrReqBulk(rig_.mal(), 0xB1, 0, 0, in, 5, false), 0);
  const auto commands = rig_.responder().commands();
  ASSERT_EQ(commands.size(), 2u);
  const auto& w = commands[0];
  EXPECT_EQ(w.packet_size, 22u + 3u);
  EXPECT_EQ(w.flags, 0);
  // The length is the data plus 10 bytes and the packet the data plus 22: 13 and 25 for three
  // bytes, 15 and 27 for the read of five.
  EXPECT_EQ(w.length, 13);
  EXPECT_EQ(w.request_id, id);
  EXPECT_EQ(w.direction, 0);
  EXPECT_EQ(w.request, 0xB0);
  EXPECT_EQ(w.value, 7);
  EXPECT_EQ(w.index, 9);
  EXPECT_EQ(w.data_length, 3);
  EXPECT_EQ(w.data, std::vector<uint8_t>(out, out + 3));
  const auto& r = commands[1];
  EXPECT_EQ(r.packet_size, 22u + 5u);
  EXPECT_EQ(r.length, 15) << "the length counts the data for reads too";
  EXPECT_EQ(r.direction, 1);
  EXPECT_EQ(r.data_length, 5);
  EXPECT_EQ(r.request_id, static_cast<uint16_t>(id + 1));
  EXPECT_EQ(rig_.device()->bulk_timeouts[U3vUsbCamera::kControlIn], MAL_U3V_ACK_TIMEOUT_MS);
}

struct AckCase {
  const char* name;
  U3vFlashResponder::Plan plan;
  int32_t result;
  // Reads of the acknowledge, where each pending answer costs one and a final read that gets
  // nothing counts too: two pendings and silence make 3.
  size_t reads;
};

// Up to eight pendings are waited out, for nine reads in all. A ninth pending ends the request
// without a tenth read.
TEST_F(U3vRequests, AcknowledgeRules) {
  auto pend = [](uint32_t n, bool final_answer) {
    U3vFlashResponder::Plan p;
    p.pendings = n;
    p.final_answer = final_answer;
    return p;
  };
  U3vFlashResponder::Plan failure;
  failure.status = MAL_U3V_ACK_FAILED;
  U3vFlashResponder::Plan other_status;
  // MAL_U3V_ACK_FAILED is the one status here that fails the request; 5 passes as success.
  other_status.status = 5;
  U3vFlashResponder::Plan wrong_id;
  wrong_id.wrong_id = true;
  U3vFlashResponder::Plan silent;
  silent.silent = true;
  const AckCase cases[] = {
      {"answer at once", {}, 0, 1},
      {"three pendings then the answer", pend(3, true), 0, 4},
      {"eight pendings then the answer", pend(8, true), 0, 9},
      {"nine pendings and no answer", pend(9, false), 1, 9},
      {"two pendings then silence", pend(2, false), 1, 3},
      {"failure status", failure, 1, 1},
      {"any other status", other_status, 0, 1},
      {"wrong id echo", wrong_id, 1, 1},
      {"silence", silent, 1, 1},
  };
  for (const AckCase& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.responder().PlanNext(c.plan);
    const size_t before = AckReads();
    uint8_t status = 0;
    EXPECT_EQ(MAL_U3V_VrReqBulk(rig_.mal(), 0xB1, 0, 0, &status, 1, false), c.result);
    EXPECT_EQ(AckReads() - before, c.reads);
  }
}

// The bad echo still uses up its id, so the third request carries first + 2.
TEST_F(U3vRequests, IdsAreConsecutiveAndAdvancePastABadEcho) {
  U3vFlashResponder::Plan wrong_id;
  wrong_id.wrong_id = true;
  rig_.responder().PlanNext({});
  rig_.responder().PlanNext(wrong_id);
  rig_.responder().PlanNext({});
  const uint16_t first = MAL_U3V_NextRequestId();
  EXPECT_EQ(MAL_U3V_VrReqBulk(rig_.mal(), 0xBA, 0, 0, nullptr, 0, true), 0);
  EXPECT_EQ(MAL_U3V_VrReqBulk(rig_.mal(), 0xBA, 0, 0, nullptr, 0, true), 1);
  EXPECT_EQ(MAL_U3V_VrReqBulk(rig_.mal(), 0xBA, 0, 0, nullptr, 0, true), 0);
  const auto commands = rig_.responder().commands();
  ASSERT_EQ(commands.size(), 3u);
  // The sum is an int, so the cast is needed to follow the 16-bit id when it wraps from 65535 to
  // 0.
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(commands[i].request_id, uint16_t(first + i));
  EXPECT_EQ(MAL_U3V_NextRequestId(), uint16_t(first + 3));
}

TEST_F(U3vRequests, AcknowledgeDataNeverGoBeyondTheCallerOrTheAckBuffer) {
  // A data length that claims more than the caller asked for.
  U3vFlashResponder::Plan oversized;
  oversized.length_field = 2000;
  rig_.responder().PlanNext(oversized);
  uint8_t small[8];
  std::memset(small, 0xAA, sizeof(small));
  EXPECT_EQ(MAL_U3V_VrReqBulk(rig_.mal(), 0xB1, 0, 0, small, 4, false), 0);
  // Four bytes were asked for, so the four behind them must keep their 0xAA although the camera
  // claims 2000.
  for (int i = 4; i < 8; ++i) EXPECT_EQ(small[i], 0xAA) << i;
  // An answer as large as a request may ask for: only 1012 bytes fit behind
  // the acknowledge header.
  std::vector<uint8_t> big(MAL_U3V_MAX_DATA + 2, 0xAA);
  // The call succeeds although the request is larger than what an acknowledge can carry. Bytes
  // from index 1012 on keep what the caller had there.
  EXPECT_EQ(MAL_U3V_VrReqBulk(rig_.mal(), 0xB1, 0, 0, big.data(), MAL_U3V_MAX_DATA, false), 0);
  EXPECT_EQ(big[MAL_U3V_ACK_MAX_DATA - 1], 0x00) << "the status bytes that fit were copied";
  for (size_t i = MAL_U3V_ACK_MAX_DATA; i < big.size(); ++i) EXPECT_EQ(big[i], 0xAA) << i;
}

TEST_F(U3vRequests, WithoutTheRequestMutexNothingIsSent) {
  HANDLE mutex = rig_.handlers().u3v_gencp_ctx.request_mutex;
  ASSERT_NE(mutex, nullptr);
  std::atomic<bool> held{false}, release{false};
  // A Windows mutex can be taken again by the thread that owns it, so a second thread has to hold
  // it. It lets go only after the request has returned, which means the request has to give up
  // waiting by itself.
  std::thread holder([&] {
    ASSERT_EQ(WaitForSingleObject(mutex, 1000), WAIT_OBJECT_0);
    held = true;
    while (!release) std::this_thread::yield();
    ReleaseMutex(mutex);
  });
  while (!held) std::this_thread::yield();
  const uint16_t id = MAL_U3V_NextRequestId();
  EXPECT_EQ(MAL_U3V_VrReqBulk(rig_.mal(), 0xBA, 0, 0, nullptr, 0, true), 1);
  release = true;
  holder.join();
  EXPECT_TRUE(rig_.responder().commands().empty());
  EXPECT_EQ(MAL_U3V_NextRequestId(), id) << "no id is used by a request never sent";
  EXPECT_EQ(MAL_U3V_VrReqBulk(rig_.mal(), 0xBA, 0, 0, nullptr, 0, true), 0);
}

TEST_F(U3vRequests, WithoutADeviceObjectTheHandlersRefuse) {
  DAL_Context bare{};
  MAL_Context ctx{};
  ctx.DAL_context = &bare;
  MAL_U3V_Fill_Handlers(&ctx);
  uint8_t b[4] = {};
  EXPECT_EQ(ctx.handlers.Flash_Read(&ctx, 0, b, 4), GC_ERR_INVALID_PARAMETER);
  // The handler answers with a GC_ERR code, while the request function keeps to its plain 1.
  EXPECT_EQ(MAL_U3V_VrReqBulk(&ctx, 0xBA, 0, 0, nullptr, 0, true), 1);
}

TEST_F(U3vRequests, FlashReadsAndRegisterReadsOnOneCameraNeverInterleave) {
  const std::vector<uint8_t> image = Pattern(0x4000, 9);
  rig_.chip().Put(0x100000, image.data(), image.size());
  constexpr uint32_t kRegister = 0x20000;
  rig_.regs().WriteU32(kRegister, 0x5A5A1234);
  constexpr int kRounds = 8;
  constexpr int kRegisterReads = 400;
  // Every flash request is answered pending twice first: its acknowledge
  // reads leave room for the other thread between them.
  U3vFlashResponder::Plan pending;
  pending.pendings = 2;
  // A plan serves one request. The 0x4000 bytes take 64 pairs of set-up and data, so 128 requests
  // a round and 1024 over eight rounds.
  for (size_t i = 0; i < kRounds * 2u * (image.size() / 256); ++i)
    rig_.responder().PlanNext(pending);
  const uint16_t first_flash_id = MAL_U3V_NextRequestId();
  const size_t gencp_before = rig_.regs().commands().size();

  // Both threads start together and keep going until each has done its
  // share, so that their requests overlap in time.
  std::atomic<int> flash_failures{0}, register_failures{0};
  std::atomic<int> ready{0};
  // Neither thread goes on until both have arrived; otherwise the first could finish before the
  // second starts and nothing would overlap.
  auto start_together = [&ready] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
  };
  std::thread flash([&] {
    start_together();
    for (int round = 0; round < kRounds; ++round) {
      std::vector<uint8_t> out(image.size());
      if (rig_.mal()->handlers.Flash_Read(rig_.mal(), 0x100000, out.data(), out.size()) != 0 ||
          out != image) {
        ++flash_failures;
      }
    }
  });
  std::thread registers([&] {
    start_together();
    for (int i = 0; i < kRegisterReads; ++i) {
      uint32_t value = 0;
      if (GetCP_Register_Value32(&rig_.handlers().u3v_gencp_ctx, kRegister, &value) != 0 ||
          value != 0x5A5A1234) {
        ++register_failures;
      }
    }
  });
  flash.join();
  registers.join();
  EXPECT_EQ(flash_failures, 0);
  EXPECT_EQ(register_failures, 0);
  EXPECT_EQ(rig_.responder().interleaves(), 0);
  const auto vendor = rig_.responder().commands();
  ASSERT_EQ(vendor.size(), kRounds * 2u * (image.size() / 256));
  // An unbroken run of ids shows that register access draws on a counter of its own.
  for (size_t i = 0; i < vendor.size(); ++i) {
    ASSERT_EQ(vendor[i].request_id, uint16_t(first_flash_id + i)) << i;
  }
  const auto gencp = rig_.regs().commands();
  ASSERT_EQ(gencp.size() - gencp_before, size_t{kRegisterReads});
  // Starts at the second command of this test, so that each one has a predecessor sent by the
  // register thread.
  for (size_t i = gencp_before + 1; i < gencp.size(); ++i) {
    ASSERT_EQ(gencp[i].request_id, uint16_t(gencp[i - 1].request_id + 1)) << i;
  }
}

}  // namespace

}  // namespace test_mal_usb_u3v_test
