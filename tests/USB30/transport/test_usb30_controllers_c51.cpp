// The ZV family's C8051 packet channel and the flash and EEPROM of its boot
// loader against the kit's old and new C8051 boot loaders.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/USB30/transport/usb30_controllers_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/soak.h"

namespace usb30_controllers_c51_test {

namespace {

using usb30test::Bytes;
using usb30test::Camera;
using Loader = usb30test::Fx3Controllers::Loader;
using Packet = usb30test::Fx3Controllers::ChannelPacket;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return out;
}

// command, phase, length and carried bytes of each packet.
std::vector<std::vector<int>> Shape(const std::vector<Packet>& packets) {
  std::vector<std::vector<int>> out;
  for (const Packet& p : packets) {
    out.push_back({p.command, p.phase, p.length, static_cast<int>(p.data_size)});
  }
  return out;
}

class Usb30C51 : public usb30test::Usb30ControllerCamera {};

TEST_F(Usb30C51, EepromWritesGoInPiecesOf512SplitByTheLinksPart) {
  struct Row {
    const char* name;
    int speed;
    std::vector<std::vector<int>> packets;
  };
  const Row rows[] = {
      {"SuperSpeed", LIBUSB_SPEED_SUPER,
       {{0, 3, 520, 520}, {1, 3, 512, 0}, {0, 3, 196, 196}, {1, 3, 512, 0}}},
      {"USB 2.0 link", LIBUSB_SPEED_HIGH,
       {{0, 1, 432, 432}, {0, 2, 88, 88}, {1, 1, 432, 0}, {1, 2, 80, 0},
        {0, 3, 196, 196}, {1, 1, 432, 0}, {1, 2, 80, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ZTDEVICEHANDLE* h = OpenZv(Loader::kNew, row.speed);
    ASSERT_NE(nullptr, h);
    const Bytes data = Pattern(700, 1);
    ASSERT_EQ(0u, WriteEepromC51_ZV(h, 0x100, data.data(), 700));
    EXPECT_EQ(row.packets, Shape(kit_->packets()));
    const auto requests = kit_->loader_requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(0xE1, requests[0].op);
    EXPECT_EQ(512, requests[0].length);
    EXPECT_EQ(0x100, requests[0].address);
    EXPECT_EQ(188, requests[1].length);
    EXPECT_EQ(0x300, requests[1].address);
    EXPECT_EQ(data, kit_->C51Eeprom(0x100, 700));
    EXPECT_TRUE(kit_->violations().empty());
    EXPECT_TRUE(camera_->violations().empty());
  }
}

TEST_F(Usb30C51, EepromReadsBackWhatWasWritten) {
  ZTDEVICEHANDLE* h = OpenZv(Loader::kOld);
  ASSERT_NE(nullptr, h);
  const Bytes data = Pattern(1100, 4);
  ASSERT_EQ(0u, WriteEepromC51_ZV(h, 0x40, data.data(), 1100));
  Bytes back(1100, 0);
  ASSERT_EQ(0u, ReadEepromC51_ZV(h, 0x40, back.data(), 1100));
  EXPECT_EQ(data, back);
  std::vector<std::pair<int, int>> reads;
  for (const auto& r : kit_->loader_requests()) {
    if (r.op == 0xE0) reads.emplace_back(r.length, r.address);
  }
  EXPECT_EQ((std::vector<std::pair<int, int>>{{512, 0x40}, {512, 0x240}, {76, 0x440}}), reads);
}

TEST_F(Usb30C51, FlashWritesGoToStartAndStartPlus512ThenTheEndPayload) {
  ZTDEVICEHANDLE* h = OpenZv(Loader::kNew);
  ASSERT_NE(nullptr, h);
  // The new boot loader erases each page it writes: old content is no
  // obstacle.
  kit_->PutC51Flash(0x1000, Bytes(0x400, 0x00));
  const Bytes image = Pattern(1000, 7);
  ASSERT_EQ(0u, WriteC51Falsh_ZV(h, 0x1000, image.data(), 1000, 0));
  std::vector<std::vector<int>> requests;
  for (const auto& r : kit_->loader_requests()) {
    requests.push_back({r.op, r.length, r.address, static_cast<int>(r.data.size())});
  }
  EXPECT_EQ((std::vector<std::vector<int>>{{0xFD, 256, 0, 0},
                                           {0xF1, 512, 0x1000, 512},
                                           {0xF1, 488, 0x1200, 488},
                                           {0xF1, 0, 0, 0}}),
            requests);
  EXPECT_EQ(image, kit_->C51Flash(0x1000, 1000));
  Bytes back(1000, 0);
  ASSERT_EQ(0u, ReadC51Flash_ZV(h, 0x1000, back.data(), 1000));
  EXPECT_EQ(image, back);
  EXPECT_TRUE(kit_->violations().empty());
}

TEST_F(Usb30C51, TheOldBootLoaderIsWrittenDirectlyAfterAGlobalErase) {
  ZTDEVICEHANDLE* h = OpenZv(Loader::kOld);
  ASSERT_NE(nullptr, h);
  kit_->PutC51Flash(0, Bytes(0x2000, 0x00));
  ASSERT_EQ(0u, GlobalEraseFlashC51_ZV(h, 0x1234, 1));
  const auto erase = kit_->loader_requests().at(0);
  EXPECT_EQ(0xF0, erase.op);
  EXPECT_EQ(3, erase.length);
  EXPECT_EQ((Bytes{0x02, 0x12, 0x34}), erase.data);
  EXPECT_EQ(Bytes(0x2000, 0xFF), kit_->C51Flash(0, 0x2000));

  const Bytes image = Pattern(1500, 2);
  ASSERT_EQ(0u, WriteC51Falsh_ZV(h, 0x800, image.data(), 1500, 1));
  EXPECT_EQ(image, kit_->C51Flash(0x800, 1500));
  // After the end payload the answers are drained: 768 + 732 bytes.
  std::vector<std::vector<int>> tail;
  const auto packets = kit_->packets();
  for (size_t i = packets.size() - 3; i < packets.size(); ++i) {
    tail.push_back({packets[i].command, packets[i].length});
  }
  EXPECT_EQ((std::vector<std::vector<int>>{{0, 8}, {1, 768}, {1, 768}}), tail);
}

TEST_F(Usb30C51, TheProbeTellsTheBootLoadersApart) {
  struct Row {
    const char* name;
    Loader loader;
    DWORD probe;
    DWORD erase;   // not direct
    DWORD write;   // not direct
    const char* message;
  };
  const Row rows[] = {
      {"new boot loader", Loader::kNew, 0, 0, 0, nullptr},
      {"old boot loader", Loader::kOld, 1, 1, 1, "can't be updated due to old bootloader\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ZTDEVICEHANDLE* h = OpenZv(row.loader);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(row.probe, ProbeBootloaderZV(h));
    const auto probe = kit_->loader_requests().at(0);
    EXPECT_EQ(0xFD, probe.op);
    EXPECT_EQ(256, probe.length);
    DWORD erase = 9;
    std::string log = kvtest::LoggedAt(3, [&] { erase = GlobalEraseFlashC51_ZV(h, 0x4000, 0); });
    EXPECT_EQ(row.erase, erase);
    if (row.message != nullptr) {
      EXPECT_NE(std::string::npos, log.find("GlobalEraseFlashC51_ZV: camera MCU " +
                                            std::string(row.message)));
    }
    const Bytes image = Pattern(600, 3);
    DWORD write = 9;
    log = kvtest::LoggedAt(3, [&] { write = WriteC51Falsh_ZV(h, 0, image.data(), 600, 0); });
    EXPECT_EQ(row.write, write);
    if (row.message != nullptr) {
      EXPECT_NE(std::string::npos,
                log.find("WriteC51Falsh_ZV: camera MCU " + std::string(row.message)));
    }
    // Not direct, neither sends an erase packet; the old boot loader gets no
    // flash write either.
    int erases = 0;
    int writes = 0;
    for (const auto& r : kit_->loader_requests()) {
      erases += r.op == 0xF0;
      writes += r.op == 0xF1;
    }
    EXPECT_EQ(0, erases);
    EXPECT_EQ(row.loader == Loader::kNew ? 3 : 0, writes);
  }
}

// The camera stops answering after the end payload: the drain gives up at
// its limit on the clock seam instead of waiting for ever.
TEST_F(Usb30C51, ADirectWriteWhoseAnswersStopEndsAfterTheDrainLimit) {
  struct Row {
    const char* name;
    int answered;
    DWORD result;
  };
  for (const Row& row : {Row{"all answered", -1, 0}, Row{"100 of 1000 answered", 100, 1},
                         Row{"nothing answered", 0, 1}}) {
    SCOPED_TRACE(row.name);
    ZTDEVICEHANDLE* h = OpenZv(Loader::kOld, LIBUSB_SPEED_SUPER, row.answered);
    ASSERT_NE(nullptr, h);
    const Bytes image = Pattern(1000, 8);
    const uint32_t before = clock_.Now();
    EXPECT_EQ(row.result, WriteC51Falsh_ZV(h, 0, image.data(), 1000, 1));
    if (row.result != 0) {
      EXPECT_GE(clock_.Now() - before, kC51DrainLimitMs);
    }
  }
}

TEST_F(Usb30C51, TransactionsReadOnWhileAnswersFillWholePieces) {
  ZTDEVICEHANDLE* h = OpenZv(Loader::kNew);
  ASSERT_NE(nullptr, h);
  // Three flash pieces; the end payload then answers 1536 bytes.
  for (uint16_t at : {0, 512, 1024}) {
    Bytes piece = {0xF1, 0xA5, 0xF1, 0x01, 0x00, 0x02, static_cast<uint8_t>(at),
                   static_cast<uint8_t>(at >> 8)};
    piece.resize(8 + 512, 0x3C);
    uint8_t ack[768];
    ASSERT_EQ(0u, McuTransactionZV(h, piece.data(), ack, static_cast<uint32_t>(piece.size()), 768, 1));
  }
  const Bytes end = {0xF1, 0xA5, 0xF1, 0x01, 0, 0, 0, 0};
  const size_t from = kit_->packets().size();
  Bytes answer(4096, 0);
  ASSERT_EQ(0u, McuTransactionZV(h, end.data(), answer.data(), 8, 4096, 1));
  EXPECT_EQ(Bytes(1536, 0xA5), Bytes(answer.begin(), answer.begin() + 1536));
  EXPECT_EQ(0, answer[1536]);
  const auto packets = kit_->packets();
  EXPECT_EQ((std::vector<std::vector<int>>{{0, 3, 8, 8}, {1, 3, 768, 0}, {1, 3, 768, 0},
                                           {1, 3, 768, 0}}),
            Shape(std::vector<Packet>(packets.begin() + static_cast<long>(from), packets.end())));
}

TEST_F(Usb30C51, TheChannelSplitsLongReadsAndRefusesLongData) {
  ZTDEVICEHANDLE* h = OpenZv(Loader::kNew);
  ASSERT_NE(nullptr, h);
  // An end payload answered 1000 bytes stay queued; one read of 1000 takes
  // them in two packets.
  const Bytes image = Pattern(1000, 1);
  ASSERT_EQ(0u, WriteC51Falsh_ZV(h, 0, image.data(), 1000, 0));
  size_t from = kit_->packets().size();
  Bytes answer(1000, 0);
  uint32_t received = 0;
  ASSERT_EQ(0u, USB_ZV_SendCommandUSB30(h, 1, nullptr, 0, answer.data(), 1000, &received));
  EXPECT_EQ(1000u, received);
  EXPECT_EQ(Bytes(1000, 0xA5), answer);
  auto packets = kit_->packets();
  EXPECT_EQ((std::vector<std::vector<int>>{{1, 1, 944, 0}, {1, 2, 56, 0}}),
            Shape(std::vector<Packet>(packets.begin() + static_cast<long>(from), packets.end())));

  from = Sent();
  const Bytes data(763, 0);
  EXPECT_EQ(1u, USB_ZV_SendCommandUSB30(h, 0, data.data(), 763, nullptr, 0, nullptr));
  EXPECT_EQ(from, Sent());
}

// ---- failures and removal ----

struct Operation {
  const char* name;
  Loader loader;
  std::function<DWORD(ZTDEVICEHANDLE*)> run;
};

std::vector<Operation> Operations(uint8_t* buffer) {
  return {
      {"global erase direct", Loader::kOld,
       [](ZTDEVICEHANDLE* h) { return GlobalEraseFlashC51_ZV(h, 0x100, 1); }},
      {"global erase probed", Loader::kNew,
       [](ZTDEVICEHANDLE* h) { return GlobalEraseFlashC51_ZV(h, 0x100, 0); }},
      {"flash write", Loader::kNew,
       [=](ZTDEVICEHANDLE* h) { return WriteC51Falsh_ZV(h, 0, buffer, 1200, 0); }},
      {"flash write direct", Loader::kOld,
       [=](ZTDEVICEHANDLE* h) {
         GlobalEraseFlashC51_ZV(h, 0, 1);
         return WriteC51Falsh_ZV(h, 0, buffer, 1200, 1);
       }},
      {"flash read", Loader::kNew,
       [=](ZTDEVICEHANDLE* h) { return ReadC51Flash_ZV(h, 0, buffer, 1200); }},
      {"EEPROM write", Loader::kNew,
       [=](ZTDEVICEHANDLE* h) { return WriteEepromC51_ZV(h, 0, buffer, 1200); }},
      {"EEPROM read", Loader::kNew,
       [=](ZTDEVICEHANDLE* h) { return ReadEepromC51_ZV(h, 0, buffer, 1200); }},
  };
}

// The kind of each channel request of the log from `from` on: 'S' a send,
// 'R' a read of the answers.
std::string KindsFrom(const std::vector<Camera::Command>& log, size_t from) {
  std::string kinds;
  for (size_t i = from; i < log.size(); ++i) {
    const auto& data = log[i].data;
    kinds += data.size() >= 2 && data[0] == 1 && data[1] == 0 ? 'R' : 'S';
  }
  return kinds;
}

// The requests (1 the first) to fail: every one when soaking; otherwise the
// first, middle and last request of the operation and the first of each
// kind none of those is. Each failed request costs the operation's whole
// run of attempts (up to 10001 requests), so the short form stays small.
std::vector<size_t> FailurePoints(const std::string& kinds) {
  const size_t count = kinds.size();
  std::vector<size_t> points;
  for (size_t n = 1; n <= count; ++n) {
    const bool edge = n == 1 || n == (1 + count) / 2 || n == count;
    if (kvtest::Soaking() || edge) points.push_back(n);
  }
  for (char kind : {'S', 'R'}) {
    bool met = false;
    for (size_t n : points) met = met || kinds[n - 1] == kind;
    const size_t first = kinds.find(kind);
    if (!met && first != std::string::npos) points.push_back(first + 1);
  }
  return points;
}

// Every later request fails too, so that the retries end.
TEST_F(Usb30C51, AFailureAtAnyRequestEndsTheOperationAndReleasesTheLock) {
  Bytes buffer(1200, 0x42);
  for (const Operation& op : Operations(buffer.data())) {
    SCOPED_TRACE(op.name);
    ZTDEVICEHANDLE* h = OpenZv(op.loader);
    ASSERT_NE(nullptr, h);
    const size_t from = Sent();
    ASSERT_EQ(0u, op.run(h));
    const std::string kinds = KindsFrom(camera_->commands(), from);
    ASSERT_GT(kinds.size(), 0u);
    // Short form: the operation's first, middle and last request and each
    // kind (send, read) at least once; soaking, every request.
    for (size_t n : FailurePoints(kinds)) {
      SCOPED_TRACE("failing from request " + std::to_string(n) + " of " + kinds);
      camera_->ForgetHistory();  // a failed request is retried thousands of times
      kit_->FailAt(static_cast<int>(n), -1);
      EXPECT_NE(0u, op.run(h));
      kit_->FailAt(0);
      EXPECT_TRUE(OtherThreadGetsThrough(h));
    }
  }
}

TEST_F(Usb30C51, ACameraRemovedMidWayEndsEachOperationAndLeavesNoHandle) {
  Bytes buffer(1200, 0x42);
  for (const Operation& op : Operations(buffer.data())) {
    SCOPED_TRACE(op.name);
    ZTDEVICEHANDLE* h = OpenZv(op.loader);
    ASSERT_NE(nullptr, h);
    kit_->RemoveAt(2);
    EXPECT_NE(0u, op.run(h));
    Close(h);
    EXPECT_EQ(0, camera_->device()->live_handles);
  }
}

}  // namespace

}  // namespace usb30_controllers_c51_test
