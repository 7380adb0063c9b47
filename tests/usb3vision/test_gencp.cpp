// GenCP engine against the USB3 Vision device model: the bytes on the wire,
// request ids, the acknowledge wait with its pending extensions, stale and
// foreign transfers, device statuses, size limits, send retries and the
// request mutex.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/kv_log.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"
#include "tests/usb3vision/u3v_test_support.h"

namespace gencp_test {

namespace {

using fakehw::U3vDevice;
using u3vtest::Bytes;
using u3vtest::ReadMemCommand;
using u3vtest::WriteMemCommand;
using u3vtest::Wired;

// Reads four bytes and hands back the engine's status. The 0 is the upper half of the 64-bit
// address. The byte count lands in a local and is dropped, so a test that cares about a short
// answer has to call GetCP_Register_Value32 or look at the size itself.
uint32_t Read32(u3v_gencp_ctx* ctx, uint32_t address, uint32_t* value) {
  uint64_t size = 0;
  return GenCP_Read_Mem_Wait(ctx, 0, address, reinterpret_cast<u3v_data8*>(value), 4, &size);
}

// ---------------------------------------------------------------- wire bytes

TEST(GenCPWire, EveryCommandEqualsThePublishedLayout) {
  U3vDevice device;
  Wired wired(&device);
  u3v_gencp_ctx* ctx = wired.ctx();

  uint32_t value = 0;
  uint64_t size = 0;
  u3v_data8 text[64];
  ASSERT_EQ(0u, GetCP_Register_Value32(ctx, 0x1D8, &value));
  ASSERT_EQ(0u, GenCP_Read_Mem_Wait(ctx, 0, 0x44, text, 64, &size));
  ASSERT_EQ(0u, GenCP_Write_Value32(ctx, 0x8004, 0xA1B2C3D4u));
  // Ten characters are sent from an eleven-byte array, so the terminating zero stays off the wire.
  const char name[] = "kavri-cam1";
  ASSERT_EQ(0u, GenCP_Write_Mem_Wait(ctx, 0, 0x184, name, 10));
  // The second argument is the upper half of the address: 0x2 and 0x10 go out as
  // 0x0000000200000010.
  ASSERT_EQ(0u, GenCP_Read_Mem_Wait(ctx, 0x2, 0x10, text, 8, &size));

  // The ids follow the order of the calls above, starting at 0 for a new context, so a call added
  // in between shifts each later row. Values travel low byte first: 0xA1B2C3D4 becomes D4 C3 B2
  // A1.
  const std::vector<Bytes> expected = {
      ReadMemCommand(0, 0x1D8, 4),
      ReadMemCommand(1, 0x44, 64),
      WriteMemCommand(2, 0x8004, {0xD4, 0xC3, 0xB2, 0xA1}),
      WriteMemCommand(3, 0x184, Bytes(name, name + 10)),
      ReadMemCommand(4, 0x0000000200000010ull, 8),
  };
  const auto commands = device.commands();
  // This has to stop the test on a mismatch, because the loop below indexes commands by the
  // expected count.
  ASSERT_EQ(expected.size(), commands.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i], commands[i].bytes) << "command " << i;
  }
  EXPECT_EQ(0, device.malformed());
  // One send per packet with the 1024-byte transfer size.
  EXPECT_EQ(5, device.send_calls());
}

TEST(GenCPWire, ReadAndWriteMoveTheRegisterBytes) {
  U3vDevice device;
  device.WriteU32(0x9000, 0x12345678);
  Wired wired(&device);
  uint32_t value = 0;
  ASSERT_EQ(0u, GetCP_Register_Value32(wired.ctx(), 0x9000, &value));
  EXPECT_EQ(0x12345678u, value);
  ASSERT_EQ(0u, GenCP_Write_Value32(wired.ctx(), 0x9000, 0xCAFEF00Du));
  // The written value is taken straight from the device model's memory, so the check does not
  // depend on the engine's own read path.
  EXPECT_EQ(0xCAFEF00Du, device.ReadU32(0x9000));
}

TEST(GenCPWire, LowerTransferLimitSendsThePacketInPieces) {
  U3vDevice device;
  device.WriteU32(0x9000, 77);
  Wired wired(&device);
  GenCP_SetLowerTransferLimit(wired.ctx(), 16);
  uint32_t value = 0;
  ASSERT_EQ(0u, Read32(wired.ctx(), 0x9000, &value));
  EXPECT_EQ(77u, value);
  EXPECT_EQ(2, device.send_calls());  // 16 + 8 bytes
  // The device model puts the two pieces together again: two sends still count as one command,
  // with the same 24 bytes as an unsplit read.
  ASSERT_EQ(1u, device.commands().size());
  EXPECT_EQ(ReadMemCommand(0, 0x9000, 4), device.commands()[0].bytes);
}

TEST(GenCPWire, WriteOfMoreThan1003BytesIsRefusedWithNothingSent) {
  U3vDevice device;
  Wired wired(&device);
  std::vector<uint8_t> data(1004, 0x5A);
  // A write packet carries 20 bytes besides its data, so 1004 data bytes would make 1024, one more
  // than the limit.
  EXPECT_EQ(0x8FFFu, GenCP_Write_Mem_Wait(wired.ctx(), 0, 0xA000, data.data(), 1004));
  EXPECT_EQ(0, device.send_calls());

  // 1003 data bytes make a 1023-byte packet: the largest allowed.
  data.resize(1003);
  ASSERT_EQ(0u, GenCP_Write_Mem_Wait(wired.ctx(), 0, 0xA000, data.data(), 1003));
  ASSERT_EQ(1u, device.commands().size());
  EXPECT_EQ(1023u, device.commands()[0].bytes.size());
  EXPECT_EQ(data, device.ReadBytes(0xA000, 1003));
  // The refused write did not use up a request id.
  EXPECT_EQ(0, device.commands()[0].request_id);
}

// A length near 4 GiB must not wrap the packet size check around: each is
// refused before a byte is copied or sent (the data behind the pointer is
// far shorter than the length).
TEST(GenCPWire, WriteLengthsThatWouldWrapThePacketSizeAreRefused) {
  U3vDevice device;
  Wired wired(&device);
  std::vector<uint8_t> data(16, 0x5A);
  // With the 20 extra bytes, the first four lengths wrap in 32 bits to packet sizes of 0, 8, 12
  // and 19, which would all pass a plain upper limit check. 0x80000000 does not wrap but turns
  // negative when taken as a signed number.
  for (uint32_t length : {0xFFFFFFECu, 0xFFFFFFF4u, 0xFFFFFFF8u, 0xFFFFFFFFu, 0x80000000u}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(0x8FFFu, GenCP_Write_Mem_Wait(wired.ctx(), 0, 0xA000, data.data(), length));
  }
  EXPECT_EQ(0, device.send_calls());
  // A write-data source is not asked either.
  wired.ctx()->write_data_source = [](u3v_gencp_ctx*, u3v_data8*, uint32_t, uint32_t) -> uint32_t {
    ADD_FAILURE() << "the source was asked for data";
    return 0;
  };
  // The data pointer is null here, so the bytes would have to come from the source set above. The
  // refusal must come before that call, or its ADD_FAILURE fires.
  EXPECT_EQ(0x8FFFu, GenCP_Write_Mem_Wait(wired.ctx(), 0, 0xA000, nullptr, 0xFFFFFFF4u));
  EXPECT_EQ(0, device.send_calls());
}

// ---------------------------------------------------------------- request ids

TEST(GenCPRequestId, AdvancesWithEveryAcknowledgeAndAfterATimeOut) {
  // Declared ahead of the device and the engine so that it is destroyed after both of them.
  fakehw::VirtualClock clock;
  U3vDevice device;
  Wired wired(&device);
  uint32_t value = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0u, Read32(wired.ctx(), 0x9000, &value));
  U3vDevice::AnswerPlan silent;
  silent.silent = true;
  // The plan covers the next command and no more: the fourth read, id 3, gets no answer, and the
  // fifth is served normally.
  device.PlanNext(silent);
  EXPECT_EQ(0x800Bu, Read32(wired.ctx(), 0x9000, &value));
  ASSERT_EQ(0u, Read32(wired.ctx(), 0x9000, &value));

  const auto commands = device.commands();
  ASSERT_EQ(5u, commands.size());
  // Ids 0 to 2 were acknowledged, 3 timed out and 4 was acknowledged. If the time-out left the id
  // in place, the last command would carry 3 again and a late answer to the lost read could pass
  // for its own.
  for (uint16_t i = 0; i < 5; ++i) EXPECT_EQ(i, commands[i].request_id) << "command " << i;
}

TEST(GenCPRequestId, LateAckOfATimedOutReadIsStaleForTheNextRead) {
  fakehw::VirtualClock clock;
  U3vDevice device;
  device.WriteU32(0x9000, 0x11111111);
  device.WriteU32(0x9004, 0x22222222);
  Wired wired(&device);

  U3vDevice::AnswerPlan late;
  // Both flags are needed: silent lets the first read run into its time-out, and deliver_late
  // keeps its answer to be delivered during the next exchange.
  late.silent = true;
  late.deliver_late = true;
  device.PlanNext(late);
  uint32_t value = 0xEEEEEEEE;
  EXPECT_EQ(0x800Bu, Read32(wired.ctx(), 0x9000, &value));
  // A read that times out must leave the caller's value as it was.
  EXPECT_EQ(0xEEEEEEEEu, value);

  // The answer of the first read (id 0) now arrives ahead of the second's.
  ASSERT_EQ(0u, Read32(wired.ctx(), 0x9004, &value));
  // Taking the first acknowledge without comparing ids would give 0x11111111, the content of the
  // other register.
  EXPECT_EQ(0x22222222u, value);
  // The stale answer was taken off the queue and dropped, not left for a later read to trip over.
  EXPECT_EQ(0u, device.queued());

  // The next exchange still pairs correctly.
  ASSERT_EQ(0u, Read32(wired.ctx(), 0x9000, &value));
  EXPECT_EQ(0x11111111u, value);
}

// ---------------------------------------------------------------- waiting

struct WaitCase {
  // Becomes part of the generated test name, so it must be unique and made of letters and digits.
  const char* name;
  uint32_t ack_timeout_ms;  // context setting; 0 = 2000
  int32_t pending_ms;       // -1: no pending acknowledge
  uint32_t answer_after_ms;
  // Status of the read: 0 when the answer comes in time, 0x800B when the wait runs out first.
  uint32_t expected;
};

class GenCPWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(GenCPWait, AnswerTimeAgainstTheWait) {
  const WaitCase& c = GetParam();
  fakehw::VirtualClock clock(1000);
  U3vDevice device;
  device.WriteU32(0x9000, 0x600DF00D);
  Wired wired(&device);
  // Has to be set before the read. The 0 in most rows selects the engine's default.
  wired.ctx()->ack_timeout_ms = c.ack_timeout_ms;
  U3vDevice::AnswerPlan plan;
  plan.pending_ms = c.pending_ms;
  plan.delay_ms = c.answer_after_ms;
  device.PlanNext(plan);

  uint32_t value = 0;
  EXPECT_EQ(c.expected, Read32(wired.ctx(), 0x9000, &value));
  if (c.expected == 0) {
    EXPECT_EQ(0x600DF00Du, value);
  }
}

// The rows come in pairs around a limit. 1900 and 2100 lie on either side of the default 2000.
// With a pending acknowledge of 3000, 4500 and 5200 lie on either side of 5000, the sum of both.
// The last two rows show that the context setting can shorten the wait as well as lengthen it.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenCPWait,
    ::testing::Values(WaitCase{"DefaultTimeoutCatchesAnswerAt1900", 0, -1, 1900, 0},
                      WaitCase{"DefaultTimeoutMissesAnswerAt2100", 0, -1, 2100, 0x800B},
                      WaitCase{"Pending3000ExtendsTo4500", 0, 3000, 4500, 0},
                      WaitCase{"Pending3000DoesNotReach5200", 0, 3000, 5200, 0x800B},
                      WaitCase{"ContextTimeout500MissesAnswerAt600", 500, -1, 600, 0x800B},
                      WaitCase{"ContextTimeout3000CatchesAnswerAt2500", 3000, -1, 2500, 0}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST(GenCPWaitTransfers, ForeignTransfersDoNotEndTheWait) {
  struct Case {
    const char* name;
    // Runs once the engine is wired up but before the read, so what it queues is there ahead of
    // the real answer.
    std::function<void(U3vDevice&)> arrange;
  };
  const Case cases[] = {
      {"wrong prefix",
       [](U3vDevice& d) {
         U3vDevice::AnswerPlan plan;
         plan.wrong_prefix_first = true;
         d.PlanNext(plan);
       }},
      {"acknowledge of another request id",
       [](U3vDevice& d) { d.PushTransfer(U3vDevice::ReadAck(7, 0, {1, 2, 3, 4})); }},
      {"event channel acknowledge with the awaited id",
       [](U3vDevice& d) {
         // This differs from the awaited acknowledge in its prefix alone: status, command 0x0801,
         // length and id 0 all match. An engine that compared just the id would take these four
         // bytes as the register value.
         Bytes ack = U3vDevice::Header(U3vDevice::kPrefixEvent, 0, 0x0801, 4, 0);
         ack.insert(ack.end(), {1, 2, 3, 4});
         d.PushTransfer(ack);
       }},
      {"event command",
       [](U3vDevice& d) {
         Bytes event = U3vDevice::Header(U3vDevice::kPrefixEvent, 0x4000, 0x0C00, 12, 3);
         // The header announces 12 bytes, so the body is filled up to keep the transfer well
         // formed. It must be passed over for being an event, not for being cut short.
         event.resize(event.size() + 12, 0);
         d.PushTransfer(event);
       }},
      {"pending acknowledge of time-out 0",
       [](U3vDevice& d) { d.PushTransfer(U3vDevice::PendingAck(0, 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is built anew for each case, which makes the awaited request id 0 every time. The
    // queued transfers above rely on that.
    fakehw::VirtualClock clock;
    U3vDevice device;
    device.WriteU32(0x9000, 0xABCD0123);
    Wired wired(&device);
    c.arrange(device);
    uint32_t value = 0;
    EXPECT_EQ(0u, Read32(wired.ctx(), 0x9000, &value));
    EXPECT_EQ(0xABCD0123u, value);
    // Both the foreign transfer and the real acknowledge have been consumed.
    EXPECT_EQ(0u, device.queued());
  }
}

TEST(GenCPWaitTransfers, OnlyAStaleAcknowledgeEndsInTimeOut) {
  fakehw::VirtualClock clock;
  U3vDevice device;
  Wired wired(&device);
  U3vDevice::AnswerPlan silent;
  silent.silent = true;
  // Silencing the device leaves the acknowledge with id 9 as the one transfer in the queue, while
  // the read waits for id 0.
  device.PlanNext(silent);
  device.PushTransfer(U3vDevice::ReadAck(9, 0, {1, 2, 3, 4}));
  uint32_t value = 0x5555;
  EXPECT_EQ(0x800Bu, Read32(wired.ctx(), 0x9000, &value));
  // The stale payload 1, 2, 3, 4 would show up here as 0x04030201.
  EXPECT_EQ(0x5555u, value);
}

TEST(GenCPWaitTransfers, AcknowledgeInTwoTransfersFillsTheDestination) {
  fakehw::VirtualClock clock;
  U3vDevice device;
  Wired wired(&device);
  U3vDevice::AnswerPlan silent;
  silent.silent = true;
  // The device stays silent because the test supplies the acknowledge by hand, in two parts.
  device.PlanNext(silent);
  // The header promises 8 data bytes while its own transfer brings 4, so the engine has to go on
  // receiving before it can report success.
  Bytes first = U3vDevice::Header(U3vDevice::kPrefixControl, 0, 0x0801, 8, 0);
  first.insert(first.end(), {1, 2, 3, 4});
  device.PushTransfer(first);
  // This part is bare data without a header. It must be placed behind the first four bytes and not
  // be parsed as a new acknowledge.
  device.PushTransfer({5, 6, 7, 8}, 50);

  u3v_data8 data[8] = {};
  uint64_t size = 0;
  ASSERT_EQ(0u, GenCP_Read_Mem_Wait(wired.ctx(), 0, 0x9000, data, 8, &size));
  EXPECT_EQ(8u, size);
  const u3v_data8 expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, std::memcmp(expected, data, 8));
}

// ---------------------------------------------------------------- device answers

TEST(GenCPAnswers, StatusAndSizeFaults) {
  struct Case {
    const char* name;
    bool write;
    // Put into the acknowledge by the device model. A non-zero status is expected back from the
    // call unchanged.
    uint16_t status;
    // Data bytes beyond the number asked for: 4 extra turn the 4-byte read into an 8-byte answer,
    // which ends in 0x8005 although the device status is 0.
    uint32_t extra_bytes;
    uint32_t expected;
  };
  const Case cases[] = {
      {"read answered with invalid address", false, 0x8003, 0, 0x8003},
      {"read answered with a USB3 Vision status", false, 0xA001, 0, 0xA001},
      {"4-byte read answered with 8 bytes", false, 0, 4, 0x8005},
      {"write answered with write protect", true, 0x8004, 0, 0x8004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    U3vDevice device;
    device.WriteU32(0x9000, 0x01020304);
    Wired wired(&device);
    U3vDevice::AnswerPlan plan;
    plan.status = c.status;
    plan.extra_bytes = c.extra_bytes;
    device.PlanNext(plan);
    if (c.write) {
      EXPECT_EQ(c.expected, GenCP_Write_Value32(wired.ctx(), 0x9000, 0xFFFFFFFF));
      // A write the device refuses leaves the old register content in place.
      EXPECT_EQ(0x01020304u, device.ReadU32(0x9000));
    } else {
      uint32_t value = 0xDDDDDDDD;
      EXPECT_EQ(c.expected, Read32(wired.ctx(), 0x9000, &value));
      // Neither an error status nor an oversized answer may touch the destination, which has room
      // for just the four bytes asked for.
      EXPECT_EQ(0xDDDDDDDDu, value);
    }
    // The engine stays usable.
    uint32_t value = 0;
    // The plan was used up by the failed exchange, so this read gets a normal answer. It would
    // fail if the fault had left bytes behind in the queue or the ids out of step.
    EXPECT_EQ(0u, Read32(wired.ctx(), 0x9000, &value));
    EXPECT_EQ(0x01020304u, value);
  }
}

TEST(GenCPAnswers, Register32NeedsExactlyFourBytes) {
  U3vDevice device;
  Wired wired(&device);
  U3vDevice::AnswerPlan silent;
  silent.silent = true;
  device.PlanNext(silent);
  // A well-formed acknowledge with id 0 and status 0 but only two data bytes. The refusal
  // therefore comes from the byte count, which the log line repeats as read_count 2.
  device.PushTransfer(U3vDevice::ReadAck(0, 0, {9, 9}));
  uint32_t value = 0;
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(0x8005u, GetCP_Register_Value32(wired.ctx(), 0x9000, &value));
  });
  EXPECT_NE(std::string::npos,
            log.find("GetCP_Register_Value32 - Error reading register x9000 read_count 2"));
}

TEST(GenCPAnswers, NullResultSizeIsRefused) {
  U3vDevice device;
  Wired wired(&device);
  u3v_data8 data[4];
  EXPECT_EQ(0x8002u, GenCP_Read_Mem_Wait(wired.ctx(), 0, 0x9000, data, 4, nullptr));
  // The missing size pointer is noticed before anything is sent.
  EXPECT_EQ(0, device.send_calls());
}

// ---------------------------------------------------------------- send retries

TEST(GenCPSend, RetriesRefusedSendsOnlyWhileTheDeviceAnswers) {
  fakehw::VirtualClock clock;
  U3vDevice device;
  device.WriteU32(0x9000, 42);
  Wired wired(&device);
  uint32_t value = 0;

  device.RefuseSends(3);
  ASSERT_EQ(0u, Read32(wired.ctx(), 0x9000, &value));
  EXPECT_EQ(42u, value);
  // Three refused sends and the one that went through.
  EXPECT_EQ(4, device.send_calls());

  // A time-out marks the device as not answering ...
  U3vDevice::AnswerPlan silent;
  silent.silent = true;
  device.PlanNext(silent);
  EXPECT_EQ(0x800Bu, Read32(wired.ctx(), 0x9000, &value));
  EXPECT_EQ(0, wired.ctx()->device_answering);

  // ... so a refused send is not repeated and the wait is one receive.
  device.RefuseSends(1);
  // The counters run on from the earlier reads, so they are noted here and compared by difference.
  const int sends = device.send_calls();
  const int receives = device.receive_calls();
  EXPECT_EQ(0x800Bu, Read32(wired.ctx(), 0x9000, &value));
  EXPECT_EQ(sends + 1, device.send_calls());
  EXPECT_EQ(receives + 1, device.receive_calls());

  // An accepted acknowledge brings the device back.
  ASSERT_EQ(0u, Read32(wired.ctx(), 0x9000, &value));
  EXPECT_EQ(1, wired.ctx()->device_answering);
  // The retries are back: with the device still marked as not answering, the first of these two
  // refusals would have ended the read.
  device.RefuseSends(2);
  ASSERT_EQ(0u, Read32(wired.ctx(), 0x9000, &value));
}

// ---------------------------------------------------------------- request mutex

TEST(GenCPMutex, HeldElsewhereFor5000MsGives0x4007WithNothingSent) {
  U3vDevice device;
  Wired wired(&device);
  HANDLE mutex = wired.ctx()->request_mutex;
  // A mutex belongs to the thread that took it, and that thread can take it again at once. The
  // read therefore needs a thread of its own; made from the holder it would not block.
  std::thread holder([&] {
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    uint32_t value = 0;
    std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      std::thread reader([&] { EXPECT_EQ(0x4007u, Read32(wired.ctx(), 0x9000, &value)); });
      // Joined inside the capture so that the time-out line is written while the log is still
      // being collected and the mutex is still held.
      reader.join();
    });
    EXPECT_NE(std::string::npos, log.find("GenCP_Read_Mem_Wait Timeout Mutex"));
    // Must be called by the thread that owns the mutex, hence in the holder.
    ReleaseMutex(mutex);
  });
  holder.join();
  EXPECT_EQ(0, device.send_calls());
}

// ---------------------------------------------------------------- threads

TEST(GenCPThreads, TwoThreadsThroughOneContextEachGetTheirOwnValue) {
  U3vDevice device;
  device.WriteU32(0x9000, 0xAAAA0001);
  device.WriteU32(0x9100, 0xBBBB0002);
  Wired wired(&device);
  constexpr int kReads = 1000;
  // Each thread counts in its own slot and the totals are read after both joins, so the counters
  // need no lock.
  int wrong[2] = {0, 0};
  int failed[2] = {0, 0};
  auto run = [&](int index, uint32_t address, uint32_t expected) {
    for (int i = 0; i < kReads; ++i) {
      uint32_t value = 0;
      if (GetCP_Register_Value32(wired.ctx(), address, &value) != 0) {
        ++failed[index];
      } else if (value != expected) {
        // Counted apart from failed reads: a wrong value with status 0 would mean that one thread
        // was given the other's acknowledge.
        ++wrong[index];
      }
    }
  };
  std::thread first(run, 0, 0x9000, 0xAAAA0001);
  std::thread second(run, 1, 0x9100, 0xBBBB0002);
  first.join();
  second.join();
  EXPECT_EQ(0, failed[0]);
  EXPECT_EQ(0, failed[1]);
  EXPECT_EQ(0, wrong[0]);
  EXPECT_EQ(0, wrong[1]);
  // Exactly one command per read, 2000 in all, so no read was lost or sent twice.
  EXPECT_EQ(2u * kReads, device.commands().size());
  EXPECT_EQ(0, device.malformed());
}

}  // namespace

}  // namespace gencp_test
