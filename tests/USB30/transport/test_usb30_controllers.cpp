// FX3 boot images and the STM32 and C2 programming interfaces of legacy USB
// 3.0 cameras against the kit's FX3 boot loader and second controllers.
#include <atomic>
#include <cstring>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/ztGlobalParams.h"
#include "tests/USB30/transport/usb30_controllers_fixture.h"
#include "tests/support/log_capture.h"

namespace usb30_controllers_test {

namespace {

using usb30test::Bytes;
using usb30test::Fx3BootLoader;
using usb30test::Fx3Image;
using usb30test::ImageRecord;
using usb30test::ResetImageResource;

// Fills n words from a fixed formula, so a given seed gives the same data on each run. Unsigned
// arithmetic wraps modulo 2^32, which keeps the large multiplier well defined.
std::vector<uint32_t> Words(size_t n, uint32_t seed) {
  std::vector<uint32_t> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = seed * 2654435761u + static_cast<uint32_t>(i) * 40503u;
  return w;
}

// Lays each word out low byte first, whatever the byte order of the host, so 0x12345678 becomes 78
// 56 34 12. This is the form in which a loaded record is compared with RAM.
Bytes AsBytes(const std::vector<uint32_t>& words) {
  Bytes out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  // On its own, i * 7 would repeat every 256 bytes, and a piece stored 256 bytes off could pass
  // unnoticed. Adding i >> 8 shifts each block by one: with seed 3, byte 0 is 3 and byte 256 is 4.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

// A image of two records, the first spanning several 64-byte pieces.
const std::vector<ImageRecord> kRecords = {{0x40003000, Words(100, 1)}, {0x10000000, Words(3, 2)}};
// The entry lies 16 bytes into the first record instead of at its start, so a loader that started
// the record's address would not pass for one that starts the entry.
constexpr uint32_t kEntry = 0x40003010;

// Adds nothing to the fixture; TEST_F takes the suite name from the class, so this gives the tests
// below a name of their own.
class Usb30Controllers : public usb30test::Usb30ControllerCamera {};

// ---- FX3 boot images ----

TEST_F(Usb30Controllers, ImageRecordsGoToRamInPiecesThenTheFx3Starts) {
  Fx3BootLoader* loader = AddBootLoader({});
  ZTDEVICEHANDLE* h = OpenBootLoader(loader);
  ASSERT_NE(nullptr, h);
  const Bytes image = Fx3Image(kRecords, kEntry);
  EXPECT_EQ(0u, LoadFW_From_Buffer(h, image.data(), static_cast<uint32_t>(image.size())));

  std::vector<std::pair<uint32_t, size_t>> pieces;
  for (const auto& w : loader->writes()) pieces.emplace_back(w.address, w.data.size());
  // The first record is 400 bytes, which makes six pieces of 64 and one of 16, the last at
  // 0x40003000 + 384 = 0x40003180. The second record begins a new piece at its own address, so a
  // piece never joins data of two records.
  const std::vector<std::pair<uint32_t, size_t>> expected = {
      {0x40003000, 64}, {0x40003040, 64}, {0x40003080, 64}, {0x400030C0, 64},
      {0x40003100, 64}, {0x40003140, 64}, {0x40003180, 16}, {0x10000000, 12}};
  EXPECT_EQ(expected, pieces);
  EXPECT_EQ(AsBytes(kRecords[0].words), loader->Ram(0x40003000, 400));
  EXPECT_EQ(AsBytes(kRecords[1].words), loader->Ram(0x10000000, 12));
  // Exactly one start, at the entry address and not at the address of a record.
  EXPECT_EQ(std::vector<uint32_t>{kEntry}, loader->starts());
}

// Each image is an exactly sized heap buffer, so that a read past it is an
// AddressSanitizer report.
TEST_F(Usb30Controllers, ABadImageIsNeitherWrittenNorStarted) {
  const Bytes good = Fx3Image(kRecords, kEntry);
  // The signature is read as a little-endian 16-bit value: 'M' is 0x4D and 'Z' is 0x5A, hence the
  // x5a4d in the expected message.
  Bytes signature = good;
  signature[0] = 'M';
  signature[1] = 'Z';
  // Records that run past the length without an end record.
  Bytes no_end(good.begin(), good.begin() + 4 + 8 + 400 + 8 + 12);
  // After the 4 leading bytes and the 8-byte record header, only 200 of the 400 bytes that the
  // header announces are present.
  Bytes cut_data(good.begin(), good.begin() + 4 + 8 + 200);
  Bytes cut_end(good.begin(), good.end() - 4);  // end record without its checksum
  // Bytes 4 to 7 are the word count of the first record, low byte first. They become 0x3FFFFFFF,
  // which is 0xFFFFFFFC bytes: the product still fits 32 bits, but adding the 12 bytes before the
  // data wraps to 8. A bounds check done with a 32-bit sum would therefore accept this image.
  Bytes huge_count = good;
  huge_count[4] = 0xFF;
  huge_count[5] = 0xFF;
  huge_count[6] = 0xFF;
  huge_count[7] = 0x3F;
  struct Row {
    const char* name;
    Bytes image;
    // Null where the row checks only the result and the absence of writes, not the log text.
    const char* message;
  };
  const Row rows[] = {
      {"wrong checksum", Fx3Image(kRecords, kEntry, 1), "invalid checksum"},
      {"wrong signature", signature, "LoadFW_From_Buffer: invalid signature x5a4d\n"},
      {"no end record", no_end, nullptr},
      {"data cut", cut_data, nullptr},
      {"end record cut", cut_end, nullptr},
      {"word count past the image", huge_count, nullptr},
      {"only the signature", Bytes{'C', 'Y', 0, 0}, nullptr},
      {"two bytes", Bytes{'C', 'Y'}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new boot loader for each row, so writes or starts of an earlier row cannot be mistaken for
    // this one's.
    Fx3BootLoader* loader = AddBootLoader({});
    ZTDEVICEHANDLE* h = OpenBootLoader(loader);
    ASSERT_NE(nullptr, h);
    std::vector<uint8_t>* heap = new std::vector<uint8_t>(row.image);
    heap->shrink_to_fit();
    DWORD r = 0;
    const std::string log = kvtest::LoggedAt(4, [&] {
      r = LoadFW_From_Buffer(h, heap->data(), static_cast<uint32_t>(heap->size()));
    });
    delete heap;
    EXPECT_EQ(255u, r);
    // The image has to be checked to its end before the first piece goes out. The records in the
    // wrong-checksum and no-end-record rows are complete, so a loader that wrote while it parsed
    // would leave writes here.
    EXPECT_TRUE(loader->writes().empty());
    EXPECT_TRUE(loader->starts().empty());
    if (row.message != nullptr) {
      EXPECT_NE(std::string::npos, log.find(row.message)) << log;
    }
  }
}

TEST_F(Usb30Controllers, AFailedPieceEndsTheLoadWithoutAStart) {
  // The 3 makes the third write fail. The two pieces before it are recorded and stay in RAM, as
  // the count of 2 below shows; the load does not undo them.
  Fx3BootLoader* loader = AddBootLoader({}, 3);
  ZTDEVICEHANDLE* h = OpenBootLoader(loader);
  ASSERT_NE(nullptr, h);
  const Bytes image = Fx3Image(kRecords, kEntry);
  DWORD r = 0;
  const std::string log = kvtest::LoggedAt(4, [&] {
    r = LoadFW_From_Buffer(h, image.data(), static_cast<uint32_t>(image.size()));
  });
  EXPECT_EQ(255u, r);
  EXPECT_NE(std::string::npos, log.find("LoadFW_From_Buffer: write memory error\n"));
  EXPECT_EQ(2u, loader->writes().size());
  // A partly written image must not be run, so the start is held back once a write has failed.
  EXPECT_TRUE(loader->starts().empty());
}

TEST_F(Usb30Controllers, TheResetImageIsLoadedOnlyWhenItIsWhole) {
  struct Row {
    const char* name;
    bool linked;
    Bytes image;
    // LoadFX3ResetImage reports each failure as 1, whereas LoadFW_From_Buffer returns 255.
    DWORD result;
    bool started;
    const char* message;
  };
  const Bytes good = Fx3Image(kRecords, kEntry);
  // The truncated row keeps 30 bytes: 4 leading bytes, 8 of record header and 18 of the 400 data
  // bytes.
  const Row rows[] = {
      {"good image", true, good, 0, true, nullptr},
      {"wrong checksum", true, Fx3Image(kRecords, kEntry, 7), 1, false, "ERROR: Wrong checksum\r\n"},
      {"wrong signature", true, Bytes{'X', 'Y', 0, 0, 0, 0, 0, 0}, 1, false, nullptr},
      {"truncated", true, Bytes(good.begin(), good.begin() + 30), 1, false, nullptr},
      {"no resource linked", false, {}, 1, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared inside the loop, so the resource of one row is gone before the next begins. The
    // last row depends on this, since it needs to run with no resource present.
    std::unique_ptr<ResetImageResource> resource;
    if (row.linked) resource = std::make_unique<ResetImageResource>(row.image);
    Fx3BootLoader* loader = AddBootLoader({});
    ZTDEVICEHANDLE* h = OpenBootLoader(loader);
    ASSERT_NE(nullptr, h);
    DWORD r = 0;
    const std::string log = kvtest::LoggedAt(3, [&] { r = LoadFX3ResetImage(h); });
    EXPECT_EQ(row.result, r);
    EXPECT_EQ(row.started, !loader->starts().empty());
    if (row.started) {
      EXPECT_EQ(AsBytes(kRecords[0].words), loader->Ram(0x40003000, 400));
    } else {
      // As with an image from a buffer, a rejected one must leave RAM untouched and not merely go
      // unstarted.
      EXPECT_TRUE(loader->writes().empty());
    }
    if (row.message != nullptr) {
      EXPECT_NE(std::string::npos, log.find(row.message)) << log;
    }
  }
}

// ---- the boot-loader branch of the camera open ----

class Usb30BootLoaderOpen : public usb30test::Usb30ControllerCamera {
 protected:
  // The reset flag is a global of the library, so its value is kept before a test changes it. The
  // base set-up runs first, and TearDown goes in the opposite order.
  void SetUp() override {
    Usb30ControllerCamera::SetUp();
    saved_ = kv3API_ResetUsbIfBootloader;
  }
  void TearDown() override {
    // Put back here and not at the end of each test, because a failed ASSERT leaves the test body
    // early while TearDown still runs.
    kv3API_ResetUsbIfBootloader = saved_;
    Usb30ControllerCamera::TearDown();
  }
  int32_t saved_ = 0;
};

TEST_F(Usb30BootLoaderOpen, WithTheResetFlagTheBootLoaderComesBackAsACamera) {
  const Bytes image = Fx3Image(kRecords, kEntry);
  ResetImageResource resource(image);
  kv3API_ResetUsbIfBootloader = 1;
  Fx3BootLoader* loader = AddBootLoader(image);
  const uint16_t at = loader->bus_address();

  // The open fails even though the reset image was loaded and started: the device returns at
  // another bus address, so the address passed in no longer leads to it. A caller has to enumerate
  // again and open what it finds.
  EXPECT_EQ(kUsb30OpenFailed, OpenDeviceUSB30(at));
  EXPECT_EQ(std::vector<uint32_t>{kEntry}, loader->starts());
  ASSERT_NE(nullptr, loader->camera());
  // The handle used to load the image must be closed on this path too, since the caller gets no
  // record through which to close it.
  EXPECT_EQ(0, loader->device()->live_handles);

  uint16_t found[8] = {};
  ASSERT_EQ(1u, EnumerateDevicesUSB30(found, 8));
  EXPECT_EQ(loader->camera()->bus_address(), found[0]);
  EXPECT_NE(at, found[0]);
  ZTUSBDEVICE* record = OpenDeviceUSB30(found[0]);
  ASSERT_NE(nullptr, record);
  // OpenDeviceUSB30 has a failure value besides null, so a null check alone would let a failed
  // open through to the dereference below.
  ASSERT_NE(kUsb30OpenFailed, record);
  handles_.push_back(usb30test::NewHandle(record));
  EXPECT_EQ(7, record->firmware_version[0]);
}

TEST_F(Usb30BootLoaderOpen, WithoutTheResetFlagItStaysABootLoader) {
  const Bytes image = Fx3Image(kRecords, kEntry);
  // The image is available here as well, so the flag alone accounts for the different outcome.
  ResetImageResource resource(image);
  kv3API_ResetUsbIfBootloader = 0;
  Fx3BootLoader* loader = AddBootLoader(image);
  const uint16_t at = loader->bus_address();

  EXPECT_EQ(kUsb30OpenFailed, OpenDeviceUSB30(at));
  EXPECT_TRUE(loader->writes().empty());
  EXPECT_TRUE(loader->starts().empty());
  EXPECT_EQ(nullptr, loader->camera());
  EXPECT_EQ(0, loader->device()->live_handles);
  // Only the boot loader is on the bus; no camera is listed.
  uint16_t found[8] = {};
  ASSERT_EQ(1u, EnumerateDevicesUSB30(found, 8));
  EXPECT_EQ(at, found[0]);
  // A second attempt gives the same result, so the first one left the boot loader as it was.
  EXPECT_EQ(kUsb30OpenFailed, OpenDeviceUSB30(at));
}

// ---- the STM32 flash ----

std::vector<uint8_t> Requests(const std::vector<usb30test::Camera::Command>& commands) {
  std::vector<uint8_t> out;
  for (const auto& c : commands) out.push_back(c.request);
  return out;
}

TEST_F(Usb30Controllers, Stm32ImagesReadBackEqualInPiecesOfTheLink) {
  struct Row {
    const char* name;
    bool bulk;
    size_t piece;
  };
  // The same 600 bytes are sent over both links. Bulk commands split them into 240, 240 and 120;
  // control transfers into nine pieces of 64 and one of 24.
  for (const Row& row : {Row{"bulk commands", true, 240}, Row{"control transfers", false, 64}}) {
    SCOPED_TRACE(row.name);
    ZTDEVICEHANDLE* h = OpenStm32(row.bulk);
    ASSERT_NE(nullptr, h);
    kit_->PutStm32(0x08000000, Bytes(0x8000, 0x00));  // sectors 0 and 1 programmed
    // Both sectors hold zeros and have to be erased first, because programming over unerased cells
    // fails.
    EXPECT_EQ(0u, PageEraseSTM32F4XX(h, 0, 1));
    EXPECT_EQ(0u, PageEraseSTM32F4XX(h, 1, 0));
    const Bytes image = Pattern(600, 3);
    // Sector 1 begins at 0x08004000, so 256 bytes land in sector 0 and the other 344 in sector 1.
    const uint32_t address = 0x08003F00;  // across the two sectors
    // Marks the current request count, so that the lookups below see the requests of the write and
    // not those of the open and the erases.
    size_t from = Sent();
    ASSERT_EQ(0u, WriteSTM32F4XX(h, address, image.data(), 600, 1));
    std::vector<size_t> written;
    for (const auto& d : DataFrom(from, 0xEB)) written.push_back(d.size());
    size_t left = 600;
    std::vector<size_t> expected;
    while (left > 0) {
      expected.push_back(std::min(left, row.piece));
      left -= expected.back();
    }
    EXPECT_EQ(expected, written);
    // One address header serves the whole transfer and the data pieces follow on from it. The
    // address goes low byte first: 0x08003F00 is 00 3F 00 08.
    const std::vector<std::vector<uint8_t>> header = DataFrom(from, 0xE4);
    ASSERT_EQ(1u, header.size());
    EXPECT_EQ((Bytes{0x00, 0x3F, 0x00, 0x08}), Bytes(header[0].begin(), header[0].begin() + 4));

    // Looks at the flash directly before reading it back. Otherwise a wrong address used by both
    // the write and the read would cancel out.
    EXPECT_EQ(image, kit_->Stm32(address, 600));
    Bytes back(600, 0);
    from = Sent();
    ASSERT_EQ(0u, ReadSTM32F4XX(h, address, back.data(), 600, 1));
    EXPECT_EQ(image, back);
    // The lengths asked for by the read split in the same way as the pieces of the write.
    EXPECT_EQ(expected, AskedFrom(from, 0xEC));
    const std::vector<std::vector<uint8_t>> read_header = DataFrom(from, 0xE4);
    ASSERT_EQ(1u, read_header.size());
    EXPECT_EQ((Bytes{0x00, 0x3F, 0x00, 0x08, 8, 0, 0, 0}), read_header[0]);
    EXPECT_TRUE(camera_->violations().empty());
    EXPECT_TRUE(kit_->violations().empty());
  }
}

TEST_F(Usb30Controllers, AnErasedStm32SectorReadsFF) {
  ZTDEVICEHANDLE* h = OpenStm32();
  ASSERT_NE(nullptr, h);
  // Sector 4 has 64 KB, and sectors 5 and 6 have 128 KB each: 0x10000 + 0x20000 + 0x20000 =
  // 0x50000.
  kit_->PutStm32(0x08010000, Bytes(0x50000, 0x5A));  // sectors 4 to 6
  ASSERT_EQ(0u, PageEraseSTM32F4XX(h, 5, 1));
  EXPECT_EQ(std::vector<uint32_t>{5}, kit_->erased_sectors());
  // The first and the last 256 bytes of sector 5, which runs from 0x08020000 to 0x0803FFFF, so an
  // erase that stops short shows up.
  for (uint32_t at : {0x08020000u, 0x0803FF00u}) {
    Bytes back(256, 0);
    ASSERT_EQ(0u, ReadSTM32F4XX(h, at, back.data(), 256, 0));
    EXPECT_EQ(Bytes(256, 0xFF), back);
  }
  // The neighbours keep their content.
  Bytes before(16, 0);
  ASSERT_EQ(0u, ReadSTM32F4XX(h, 0x0801FFF0, before.data(), 16, 0));
  EXPECT_EQ(Bytes(16, 0x5A), before);
  // Sector 6 begins here, directly after the erased range; the read above covered the last 16
  // bytes of sector 4.
  EXPECT_EQ(Bytes(16, 0x5A), kit_->Stm32(0x08040000, 16));
}

TEST_F(Usb30Controllers, TheInterfaceStartDirectionFollowsTheOperation) {
  // Reads and writes of the STM32 start the interface host to device; the
  // C2 operations and the sector erase ask it device to host.
  struct Row {
    const char* name;
    bool stm32;
    std::function<DWORD(ZTDEVICEHANDLE*)> run;
    uint16_t direction;
    std::vector<uint8_t> requests;
  };
  // The lambdas capture this by reference, so it has to outlive the rows. The C2 rows move all 100
  // bytes, as 64 and 36, and so expect two data requests, while the STM32 rows move 10 bytes in
  // one.
  uint8_t buffer[100] = {};
  const Row rows[] = {
      {"STM32 write", true, [&](ZTDEVICEHANDLE* h) { return WriteSTM32F4XX(h, 0x08000000, buffer, 10, 1); },
       0, {0xEA, 0xE4, 0xEB}},
      {"STM32 read", true, [&](ZTDEVICEHANDLE* h) { return ReadSTM32F4XX(h, 0x08000000, buffer, 10, 1); },
       0, {0xEA, 0xE4, 0xEC}},
      {"STM32 sector erase", true, [](ZTDEVICEHANDLE* h) { return PageEraseSTM32F4XX(h, 2, 1); },
       1, {0xEA, 0xE4, 0xEE}},
      {"C2 read", false, [&](ZTDEVICEHANDLE* h) { return C2iReadUSB30(h, 0x200, buffer, 100, 1); },
       1, {0xEA, 0xE4, 0xEC, 0xEC}},
      {"C2 write", false, [&](ZTDEVICEHANDLE* h) { return C2iWriteUSB30(h, 0x200, buffer, 100, 1); },
       1, {0xEA, 0xE4, 0xEB, 0xEB}},
      {"C2 page erase", false, [](ZTDEVICEHANDLE* h) { return C2iPageEraseUSB30(h, 3); },
       1, {0xEA, 0xE4, 0xEE}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ZTDEVICEHANDLE* h = row.stm32 ? OpenStm32() : OpenC2();
    ASSERT_NE(nullptr, h);
    // Taken after the open, so the first command counted is the interface start, whose direction
    // is checked below.
    const size_t from = Sent();
    EXPECT_EQ(0u, row.run(h));
    const auto commands = CommandsFrom(from);
    EXPECT_EQ(row.requests, Requests(commands));
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(row.direction, commands[0].direction);
  }
}

TEST_F(Usb30Controllers, C2ImagesReadBackEqualAndPagesEraseAt512) {
  ZTDEVICEHANDLE* h = OpenC2();
  ASSERT_NE(nullptr, h);
  kit_->PutC51Flash(0, Bytes(0x800, 0x11));
  size_t from = Sent();
  ASSERT_EQ(0u, C2iPageEraseUSB30(h, 1));
  ASSERT_EQ(0u, C2iPageEraseUSB30(h, 2));
  const std::vector<Bytes> headers = DataFrom(from, 0xE4);
  ASSERT_EQ(2u, headers.size());
  // The header carries a byte address and not the page number: page 1 is 1 * 512 = 0x200, sent as
  // 00 02, and page 2 is 0x400, sent as 00 04.
  EXPECT_EQ((Bytes{0x00, 0x02, 0, 0}), Bytes(headers[0].begin(), headers[0].begin() + 4));
  EXPECT_EQ((Bytes{0x00, 0x04, 0, 0}), Bytes(headers[1].begin(), headers[1].begin() + 4));
  EXPECT_EQ((std::vector<uint32_t>{512, 1024}), kit_->erased_sectors());

  const Bytes image = Pattern(700, 9);
  from = Sent();
  // The 700 bytes cover 0x2A0 to 0x55B, which lies within the erased pages 1 and 2 (0x200 to
  // 0x5FF).
  ASSERT_EQ(0u, C2iWriteUSB30(h, 0x2A0, image.data(), 700, 1));
  std::vector<size_t> pieces;
  for (const auto& d : DataFrom(from, 0xEB)) pieces.push_back(d.size());
  // Ten pieces of 64 make 640 bytes, and one of 60 completes the 700.
  std::vector<size_t> expected(10, 64);
  expected.push_back(60);
  EXPECT_EQ(expected, pieces);
  Bytes back(700, 0);
  from = Sent();
  const std::string log = kvtest::LoggedAt(3, [&] {
    EXPECT_EQ(0u, C2iReadUSB30(h, 0x2A0, back.data(), 700, 0));
  });
  EXPECT_NE(std::string::npos, log.find("KAV 5 enter\r\n"));
  EXPECT_EQ(image, back);
  EXPECT_EQ(expected, AskedFrom(from, 0xEC));
  EXPECT_EQ((Bytes{0xA0, 0x02, 0, 0, 8, 0, 0, 0}), DataFrom(from, 0xE4).at(0));
  // Page 0 was not erased: the bytes before the write keep their content.
  EXPECT_EQ(Bytes(16, 0x11), kit_->C51Flash(0x1F0, 16));
  EXPECT_TRUE(camera_->violations().empty());
  EXPECT_TRUE(kit_->violations().empty());
}

TEST_F(Usb30Controllers, ProgrammingOverUnerasedCellsFails) {
  ZTDEVICEHANDLE* h = OpenStm32();
  ASSERT_NE(nullptr, h);
  // Programming flash can only clear bits, so cells that hold 0x00 cannot take the pattern without
  // an erase. The call has to report this, and the cells keep their zeros.
  kit_->PutStm32(0x08000000, Bytes(64, 0x00));
  const Bytes image = Pattern(64, 1);
  EXPECT_NE(0u, WriteSTM32F4XX(h, 0x08000000, image.data(), 64, 1));
  EXPECT_EQ(Bytes(64, 0x00), kit_->Stm32(0x08000000, 64));
}

TEST_F(Usb30Controllers, TheStm32ResetLineGetsTheLevelByte) {
  ZTDEVICEHANDLE* h = OpenStm32();
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0u, SetToResetSTM32F4XX(h, 0));
  EXPECT_EQ(0u, SetToResetSTM32F4XX(h, 1));
  EXPECT_EQ((Bytes{0, 1}), kit_->reset_levels());
}

// ---- STM32 commands ----

TEST_F(Usb30Controllers, TheUniqueIdComesHighByteFirstAndNeedsTwelveBytes) {
  ZTDEVICEHANDLE* h = OpenStm32();
  ASSERT_NE(nullptr, h);
  // The 0xEE filler tells bytes that were written from bytes left alone. It matters most for the
  // short buffer below, which must come back unchanged.
  Bytes id(12, 0xEE);
  EXPECT_EQ(0u, GetSID_From_STM32F4XX(h, id.data(), 12));
  EXPECT_EQ((Bytes{2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11}), id);
  const auto commands = camera_->mcu_commands();
  ASSERT_EQ(1u, commands.size());
  EXPECT_EQ(16, commands[0].code);
  EXPECT_EQ(10, commands[0].length);
  EXPECT_EQ(0xF30C, commands[0].prefix);

  const size_t from = Sent();
  Bytes small(11, 0xEE);
  DWORD r = 0;
  const std::string log = kvtest::LoggedAt(3, [&] { r = GetSID_From_STM32F4XX(h, small.data(), 11); });
  EXPECT_EQ(1u, r);
  EXPECT_NE(std::string::npos, log.find("GetSID_From_STM32F4XX small buffer for SID\n"));
  // The size is checked before anything is sent, so a buffer that is too small causes no traffic.
  EXPECT_EQ(from, Sent());
  EXPECT_EQ(Bytes(11, 0xEE), small);
}

TEST_F(Usb30Controllers, StmCommandsCarryTheRecordsOwnRequestId) {
  ZTDEVICEHANDLE* h = OpenStm32();
  ASSERT_NE(nullptr, h);
  // Two below the 16-bit wrap, so three commands carry 0xFFFE, 0xFFFF and 0x0000. Each sends the
  // current value and then advances it, which leaves 1 in the record.
  h->device->stm32_request_id = 0xFFFE;
  Bytes answer(4096, 0);
  for (int i = 0; i < 3; ++i) {
    // Only the last two bytes, the parameter 0x1234 with its low byte first, come from the caller.
    // The first ten go in as zeros, yet the command arrives with its code, length and request id,
    // so the call fills in the header itself. The packet is declared inside the loop so that each
    // round begins with a blank header.
    uint8_t packet[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12};
    EXPECT_EQ(0u, SendCommandToStmMcuUSB30(h, 9, answer.data(), 4096, packet, 12));
  }
  const auto commands = camera_->mcu_commands();
  ASSERT_EQ(3u, commands.size());
  EXPECT_EQ(0xFFFE, commands[0].request_id);
  EXPECT_EQ(0xFFFF, commands[1].request_id);
  EXPECT_EQ(0x0000, commands[2].request_id);
  EXPECT_EQ(9, commands[0].code);
  EXPECT_EQ(12, commands[0].length);
  EXPECT_EQ(0x1234, commands[0].parameter());
  EXPECT_EQ(1, h->device->stm32_request_id);
}

TEST_F(Usb30Controllers, StmCommandAnswersAreChecked) {
  struct Row {
    const char* name;
    std::function<void(usb30test::Camera::McuAnswer*)> change;
    const char* message;
  };
  // Each row spoils one field of a default answer. The result is 1 in all four cases, so only the
  // log message tells which check refused the answer.
  const Row rows[] = {
      {"failed request", [](auto* a) { a->fail_request = true; },
       "SendCommandToStmMcu error on u3VrReqBulkBid\n"},
      {"wrong prefix", [](auto* a) { a->prefix = 0xF30D; }, "SendCommandToStmMcu wrong FX3_MCU_PREFIX\n"},
      {"status 2", [](auto* a) { a->status = 2; }, "SendCommandToStmMcu ack is not FX3_MCU_ACK_OK\n"},
      {"wrong request id", [](auto* a) { a->request_id = 0x7777; },
       "CameraFW::SendCommandToStmMcu ack-req_id is not cmd-req_id\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ZTDEVICEHANDLE* h = OpenStm32();
    ASSERT_NE(nullptr, h);
    usb30test::Camera::McuAnswer answer;
    row.change(&answer);
    camera_->SetMcuAnswer(answer);
    Bytes id(12, 0);
    DWORD r = 0;
    const std::string log = kvtest::LoggedAt(3, [&] { r = GetSID_From_STM32F4XX(h, id.data(), 12); });
    EXPECT_EQ(1u, r);
    EXPECT_NE(std::string::npos, log.find(row.message)) << log;
  }
}

// ---- failures and removal ----

struct Operation {
  const char* name;
  bool stm32;
  std::function<DWORD(ZTDEVICEHANDLE*)> run;
  int remove_at = 2;  // a request inside the operation
};

// The lambdas keep the bare pointer, so the buffer must outlive the returned list and hold at
// least 500 bytes, the largest transfer here. The last two operations set remove_at to 1 instead
// of the default 2.
std::vector<Operation> Operations(uint8_t* buffer) {
  return {
      {"C2 read", false, [=](ZTDEVICEHANDLE* h) { return C2iReadUSB30(h, 0, buffer, 200, 1); }},
      {"C2 write", false, [=](ZTDEVICEHANDLE* h) { return C2iWriteUSB30(h, 0, buffer, 200, 1); }},
      {"C2 page erase", false, [](ZTDEVICEHANDLE* h) { return C2iPageEraseUSB30(h, 4); }},
      {"STM32 sector erase", true, [](ZTDEVICEHANDLE* h) { return PageEraseSTM32F4XX(h, 3, 1); }},
      {"STM32 write", true,
       [=](ZTDEVICEHANDLE* h) { return WriteSTM32F4XX(h, 0x08000000, buffer, 500, 1); }},
      {"STM32 read", true,
       [=](ZTDEVICEHANDLE* h) { return ReadSTM32F4XX(h, 0x08000000, buffer, 500, 1); }},
      {"STM32 reset line", true, [](ZTDEVICEHANDLE* h) { return SetToResetSTM32F4XX(h, 0); }, 1},
      {"STM32 unique id", true,
       [=](ZTDEVICEHANDLE* h) { return GetSID_From_STM32F4XX(h, buffer, 12); }, 1},
  };
}

TEST_F(Usb30Controllers, AFailureAtAnyRequestEndsTheOperationAndReleasesTheLock) {
  // 0xFF is what an erased cell reads, so the write operations can be repeated over the same cells
  // without an erase in between.
  Bytes buffer(600, 0xFF);
  for (const Operation& op : Operations(buffer.data())) {
    SCOPED_TRACE(op.name);
    ZTDEVICEHANDLE* h = op.stm32 ? OpenStm32() : OpenC2();
    ASSERT_NE(nullptr, h);
    size_t from = Sent();
    ASSERT_EQ(0u, op.run(h));
    // A run without faults gives the number of requests, and the loop then fails each one in turn.
    // An operation of three requests gets three rounds, which must stop after 1, 2 and 3 requests,
    // so a longer operation is covered without changing the test.
    const size_t requests = Sent() - from;
    ASSERT_GT(requests, 0u);
    for (size_t n = 1; n <= requests; ++n) {
      SCOPED_TRACE("failing request " + std::to_string(n));
      kit_->FailAt(static_cast<int>(n));
      from = Sent();
      EXPECT_NE(0u, op.run(h));
      EXPECT_EQ(n, Sent() - from);  // nothing after the failing request
      // Disarmed before the lock check, so that the other thread's own request does not meet the
      // planned failure.
      kit_->FailAt(0);
      // The check needs another thread: if the lock were recursive, this thread could take it
      // again even when the operation had failed to release it.
      EXPECT_TRUE(OtherThreadGetsThrough(h));
    }
  }
}

TEST_F(Usb30Controllers, ACameraRemovedMidWayEndsEachOperationAndLeavesNoHandle) {
  Bytes buffer(600, 0xFF);
  for (const Operation& op : Operations(buffer.data())) {
    SCOPED_TRACE(op.name);
    ZTDEVICEHANDLE* h = op.stm32 ? OpenStm32() : OpenC2();
    ASSERT_NE(nullptr, h);
    kit_->RemoveAt(op.remove_at);
    EXPECT_NE(0u, op.run(h));
    EXPECT_NE(0u, op.run(h));  // and so does the next one
    // Closing must work on a device that has already gone, and only then can the count of live
    // handles be expected to reach zero.
    Close(h);
    EXPECT_EQ(0, camera_->device()->live_handles);
  }
  // A boot loader that leaves during a load.
  Fx3BootLoader* loader = AddBootLoader({}, 2, true);
  ZTDEVICEHANDLE* h = OpenBootLoader(loader);
  ASSERT_NE(nullptr, h);
  const Bytes image = Fx3Image(kRecords, kEntry);
  EXPECT_EQ(255u, LoadFW_From_Buffer(h, image.data(), static_cast<uint32_t>(image.size())));
  EXPECT_TRUE(loader->starts().empty());
  Close(h);
  EXPECT_EQ(0, loader->device()->live_handles);
}

// The device lock makes an operation one transaction: another thread's
// register reads between its header and data would move the address.
TEST_F(Usb30Controllers, AnOperationIsNotInterleavedWithOtherRequests) {
  ZTDEVICEHANDLE* h = OpenStm32();
  ASSERT_NE(nullptr, h);
  // Long enough to need many pieces, 20 of 240 bytes or 75 of 64, which gives the other thread
  // many gaps to slip into if the lock were not held throughout.
  const Bytes image = Pattern(4800, 5);
  kit_->PutStm32(0x08000000, image);
  std::atomic<bool> done{false};
  // Reads registers without pause for as long as the main loop runs. The results are ignored,
  // since these reads serve only to compete for the device.
  std::thread other([&] {
    while (!done.load()) {
      uint8_t value[2] = {};
      ReadMemoryUSB30(h, 5, value, 2, kUsb30UnitFpga, 0);
    }
  });
  for (int i = 0; i < 20; ++i) {
    Bytes back(4800, 0);
    const DWORD r = ReadSTM32F4XX(h, 0x08000000, back.data(), 4800, 0 == i ? 1 : 0);
    // EXPECT and a break instead of ASSERT: an ASSERT would return with the thread still joinable,
    // and destroying such a std::thread ends the whole process.
    EXPECT_EQ(0u, r);
    EXPECT_EQ(image, back);
    if (r != 0 || image != back) break;
  }
  // Must come before the join, which would otherwise wait forever for a loop that is never told to
  // stop.
  done = true;
  other.join();
  EXPECT_TRUE(camera_->violations().empty());
}

}  // namespace

}  // namespace usb30_controllers_test
