// The SPI NOR flash of legacy USB 3.0 cameras through the transport against
// the kit's camera: the requests of each firmware generation, chunk sizes,
// sector erase and its busy wait, the exported EEPROM functions and the
// flash geometry read from the partition descriptor.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/transport/Usb30Flash.h"
#include "tests/USB30/transport/usb30_flash_fixture.h"
#include "tests/support/soak.h"
#include "tests/support/temp_dir.h"

namespace usb30_flash_test {

namespace {

using usb30test::Camera;
using Bytes = std::vector<uint8_t>;

// The tests open a model camera with At(minor, major), so At(34, 4) is firmware 4.34. They note
// Sent() before the operation and then look only at requests logged after that mark, which keeps
// the traffic of opening the camera out of the counts.
class Usb30Flash : public usb30test::Usb30FlashCamera {};

// The same seed gives the same bytes on each run. Callers in a loop derive the seed from the slot,
// so data left from an earlier row cannot pass for the current row's.
Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// Compares whole frames: {0x04} counts a lone write disable but not a longer data frame that
// happens to begin with 04.
size_t Count(const std::vector<Bytes>& frames, const Bytes& frame) {
  size_t n = 0;
  for (const Bytes& f : frames) n += f == frame ? 1 : 0;
  return n;
}

std::vector<size_t> Sizes(const std::vector<Bytes>& frames) {
  std::vector<size_t> out;
  for (const Bytes& f : frames) out.push_back(f.size());
  return out;
}

// ---- program and read by firmware generation ----

TEST_F(Usb30Flash, ProgramChunksAndFramesFollowTheFirmwareGeneration) {
  // An empty program_chunks means the firmware gets no 0xE8 request at all. Its data goes out as
  // page programs in bus frames, which page_programs counts instead.
  struct Row {
    const char* name;
    uint8_t minor, major;
    bool bulk;
    int speed;
    std::vector<size_t> program_chunks;  // 0xE8 data sizes
    size_t write_disables;
    size_t page_programs;                // 02 frames on the flash bus
  };
  // The 2000 bytes of each row split into 31 chunks of 64 (1984 bytes) and a last one of 16, hence
  // the 32 write disables or page programs in the rows below.
  const std::vector<size_t> small(31, 64);
  std::vector<size_t> small_tail = small;
  small_tail.push_back(16);
  const Row rows[] = {
      {"2.6: page programs on the flash bus", 6, 2, true, LIBUSB_SPEED_SUPER, {}, 0, 32},
      {"2.7: 64-byte chunks and a write disable each", 7, 2, true, LIBUSB_SPEED_SUPER,
       small_tail, 32, 0},
      {"4.33: a write disable after every chunk", 33, 4, true, LIBUSB_SPEED_SUPER, small_tail,
       32, 0},
      {"4.34: 960-byte chunks, no write disable", 34, 4, true, LIBUSB_SPEED_SUPER,
       {960, 960, 80}, 0, 0},
      {"4.34 on a USB 2.0 link: 448-byte chunks", 34, 4, true, LIBUSB_SPEED_HIGH,
       {448, 448, 448, 448, 208}, 0, 0},
      {"5.0 without the bulk protocol: 64-byte chunks", 0, 5, false, LIBUSB_SPEED_SUPER,
       small_tail, 0, 0},
  };
  uint8_t slot = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Camera::Options options = At(row.minor, row.major, slot++);
    options.bulk_endpoints = row.bulk;
    options.speed = row.speed;
    ZTDEVICEHANDLE* h = OpenCamera(options);
    ASSERT_NE(nullptr, h);
    // The slot was already advanced above, so the seeds run from 1 upwards and differ by row.
    const Bytes data = Pattern(2000, slot);
    // 64-byte aligned, so that no 64-byte page program crosses a page.
    const uint32_t at = 0x100040;
    const size_t before = Sent();
    ASSERT_EQ(0u, ztWriteEEPROMUSB30(h, at, static_cast<DWORD>(data.size()), data.data()));
    EXPECT_EQ(row.program_chunks, Sizes(DataFrom(before, kVrFlashProgram)));
    const auto bus_frames = DataFrom(before, kVrBusWrite);
    EXPECT_EQ(row.write_disables, Count(bus_frames, {0x04}));
    size_t page_programs = 0;
    // A page program's command frame is exactly four bytes, 02 and a three-byte address, and its
    // data travels in separate frames. The length check keeps a 64-byte or 16-byte data frame that
    // begins with 02 out of the count.
    for (const Bytes& f : bus_frames) page_programs += f.size() == 4 && f[0] == 0x02 ? 1 : 0;
    EXPECT_EQ(row.page_programs, page_programs);
    if (!row.program_chunks.empty()) {
      // Each chunk has its program header: 02, the address high byte first,
      // a bit count of 32.
      const auto headers = DataFrom(before, kVrSerialHeader);
      ASSERT_EQ(row.program_chunks.size(), headers.size());
      EXPECT_EQ((Bytes{0x02, 0x10, 0x00, 0x40, 32, 0, 0, 0}), headers[0]);
      // The second header shows that the address advances by the size of the chunk before it.
      // After 960 bytes it is 0x100040 + 0x3C0 = 0x100400, sent as 10 04 00; after 64 bytes it is
      // 0x100080.
      const uint32_t second = at + static_cast<uint32_t>(row.program_chunks[0]);
      EXPECT_EQ((Bytes{0x02, static_cast<uint8_t>(second >> 16), static_cast<uint8_t>(second >> 8),
                       static_cast<uint8_t>(second), 32, 0, 0, 0}),
                headers[1]);
    }
    EXPECT_EQ(data, camera_->flash().Bytes(at, data.size()));
    EXPECT_TRUE(camera_->violations().empty());
    EXPECT_EQ(0, camera_->spi().unselected_sends());
    EXPECT_EQ(0, camera_->spi().page_wraps());
  }
}

TEST_F(Usb30Flash, ReadChunksFollowTheFirmwareGeneration) {
  struct Row {
    const char* name;
    uint8_t minor, major;
    bool bulk;
    int speed;
    uint8_t request;             // the request that carries the data
    std::vector<size_t> chunks;  // bytes asked for by each
  };
  std::vector<size_t> small(31, 64);
  small.push_back(16);
  const Row rows[] = {
      {"2.6: reads on the flash bus", 6, 2, true, LIBUSB_SPEED_SUPER, kVrBusRead, small},
      {"2.7: 960-byte reads", 7, 2, true, LIBUSB_SPEED_SUPER, kVrFlashReadData, {960, 960, 80}},
      {"2.7 on a USB 2.0 link: 448-byte reads", 7, 2, true, LIBUSB_SPEED_HIGH, kVrFlashReadData,
       {448, 448, 448, 448, 208}},
      {"4.34 without the bulk protocol: 64-byte reads", 34, 4, false, LIBUSB_SPEED_SUPER,
       kVrFlashReadData, small},
  };
  uint8_t slot = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Camera::Options options = At(row.minor, row.major, slot++);
    options.bulk_endpoints = row.bulk;
    options.speed = row.speed;
    ZTDEVICEHANDLE* h = OpenCamera(options);
    ASSERT_NE(nullptr, h);
    const Bytes data = Pattern(2000, 40 + slot);
    // Reads need no alignment, so this address lies in the middle of a page. Its three bytes all
    // differ, so a header with the bytes in the wrong order would not match.
    camera_->flash().Put(0x123456, data.data(), data.size());
    Bytes out(2000, 0);
    const size_t before = Sent();
    ASSERT_EQ(0u, ztReadEEPROMUSB30(h, 0x123456, 2000, out.data()));
    EXPECT_EQ(data, out);
    EXPECT_EQ(row.chunks, AskedFrom(before, row.request));
    // The read command 03 reaches the flash in one of two ways: as a serial header with a bit
    // count ahead of the data requests, or, before 2.7, as a plain four-byte frame on the bus.
    if (row.request == kVrFlashReadData) {
      EXPECT_EQ((Bytes{0x03, 0x12, 0x34, 0x56, 32, 0, 0, 0}),
                DataFrom(before, kVrSerialHeader).at(0));
    } else {
      EXPECT_EQ((Bytes{0x03, 0x12, 0x34, 0x56}), DataFrom(before, kVrBusWrite).at(0));
    }
    EXPECT_TRUE(camera_->violations().empty());
  }
}

TEST_F(Usb30Flash, ZeroBytesMoveNothing) {
  ZTDEVICEHANDLE* h = OpenCamera(At(34, 4));
  ASSERT_NE(nullptr, h);
  const size_t before = Sent();
  uint8_t byte = 0x5A;
  EXPECT_EQ(0u, ztWriteEEPROMUSB30(h, 0x100000, 0, &byte));
  EXPECT_EQ(0u, ztReadEEPROMUSB30(h, 0x100000, 0, &byte));
  EXPECT_EQ(before, Sent());
  // The byte keeps its value, so a read of no bytes leaves the caller's buffer alone.
  EXPECT_EQ(0x5A, byte);
}

TEST_F(Usb30Flash, TheFirstFailingChunkEndsTheWriteAndTheExportsAnswer2Or3) {
  struct Row {
    const char* name;
    uint8_t minor, major;
    uint8_t refused;  // the request the relay refuses the second time
    bool write;
    DWORD result;
    size_t data_requests;  // requests of the data's code sent in all
  };
  // 3000 bytes need at least four chunks in every row (960 + 960 + 960 + 120 for 4.34), so
  // stopping at the second request leaves work undone. A failed write answers 3 and a failed read
  // 2.
  const Row rows[] = {
      {"4.34 program", 34, 4, kVrFlashProgram, true, 3, 2},
      {"2.7 read", 7, 2, kVrFlashReadData, false, 2, 2},
      {"2.6 read", 6, 2, kVrBusRead, false, 2, 2},
  };
  uint8_t slot = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ZTDEVICEHANDLE* h = OpenCamera(At(row.minor, row.major, slot++));
    ASSERT_NE(nullptr, h);
    int seen = 0;
    const uint8_t code = row.refused;
    // The code is compared first, so seen counts only the requests that carry data, not the
    // headers and status reads between them. It is declared inside the loop and starts from zero
    // for each row.
    camera_->spi().PlanFaultWhen(
        [&seen, code](const fakehw::UsbSpiFlash::Request& r) { return r.code == code && ++seen == 2; },
        fakehw::UsbSpiFlash::Fault::kRefuse);
    Bytes data = Pattern(3000, 7);
    const size_t before = Sent();
    const DWORD r = row.write ? ztWriteEEPROMUSB30(h, 0x100000, 3000, data.data())
                              : ztReadEEPROMUSB30(h, 0x100000, 3000, data.data());
    EXPECT_EQ(row.result, r);
    // Two requests mean that the refused chunk was neither retried nor followed by the next one.
    EXPECT_EQ(row.data_requests, DataFrom(before, row.refused).size());
  }
}

TEST_F(Usb30Flash, OldFirmwareGivesUpAProgramAfter300BusyStatusReads) {
  ZTDEVICEHANDLE* h = OpenCamera(At(6, 2));
  ASSERT_NE(nullptr, h);
  camera_->spi().SetStuckBusy(true);
  const Bytes data = Pattern(200, 3);
  const size_t before = Sent();
  EXPECT_EQ(3u, ztWriteEEPROMUSB30(h, 0x100000, 200, data.data()));
  const auto frames = DataFrom(before, kVrBusWrite);
  EXPECT_EQ(300u, Count(frames, {0x05}));
  // 200 bytes would take four chunks of at most 64. Only the program command for 0x100000 is on
  // the bus, because the first chunk never became idle.
  EXPECT_EQ(1u, Count(frames, {0x02, 0x10, 0x00, 0x00})) << "the first chunk ends the write";
}

TEST_F(Usb30Flash, FlashOperationsOfTwoThreadsNeverInterleave) {
  // Firmware before 2.7: every chunk is a chip-select frame of several
  // requests, which another thread's requests must not split.
  ZTDEVICEHANDLE* h = OpenCamera(At(6, 2));
  ASSERT_NE(nullptr, h);
  // The reader works at 0x100000 and the main thread erases and writes at 0x200000. The ranges do
  // not overlap, so the bytes expected from the reader stay the same throughout.
  const Bytes first = Pattern(4096, 11);
  camera_->flash().Put(0x100000, first.data(), first.size());
  Bytes erase_and_write = Pattern(1000, 13);
  Bytes read_back(4096, 0);
  // 99 is none of the answers a read gives in these tests, so a reader that never ran would fail
  // the check for 0.
  DWORD read_result = 99;
  std::thread reader([&] {
    // The loop stops at the first failed read, answer 2, so that a later successful pass cannot
    // overwrite the failure.
    for (int i = 0; i < 4 && read_result != 2; ++i) {
      read_result = ztReadEEPROMUSB30(h, 0x100000, 4096, read_back.data());
    }
  });
  DWORD erased = ztEraseEEPROMUSB30(h, 0x200000, 1);
  DWORD written = ztWriteEEPROMUSB30(h, 0x200000, 1000, erase_and_write.data());
  // The join must come before the checks: until then the reader thread still writes read_result
  // and read_back.
  reader.join();
  EXPECT_EQ(0u, erased);
  EXPECT_EQ(0u, written);
  EXPECT_EQ(0u, read_result);
  EXPECT_EQ(first, read_back);
  EXPECT_EQ(erase_and_write, camera_->flash().Bytes(0x200000, 1000));
  EXPECT_TRUE(camera_->violations().empty());
  EXPECT_EQ(0, camera_->spi().unselected_sends());
}

// ---- sector erase ----

TEST_F(Usb30Flash, EraseTakesTheSectorOfTheAddressWhateverTheSize) {
  struct Row {
    uint32_t address, size;
    uint8_t sector;
  };
  // The sector is the address shifted right by 16 bits: 0x12F000 gives 0x12, and 0x3FFFFF gives
  // 0x3F, the last sector of 4 MiB. The size of 0x100000 would span 16 sectors, yet one erase
  // command is expected, and a size of 0 still erases.
  const Row rows[] = {{0x12F000, 0, 0x12}, {0x12F000, 0x100000, 0x12}, {0x120000, 1, 0x12},
                      {0x3FFFFF, 0x10000, 0x3F}};
  ZTDEVICEHANDLE* h = OpenCamera(At(34, 4));
  ASSERT_NE(nullptr, h);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const uint32_t base = static_cast<uint32_t>(row.sector) << 16;
    const Bytes zeros(3 * Camera::kSector, 0);
    const uint32_t from = base >= Camera::kSector ? base - Camera::kSector : 0;
    // Clears the sector together with its neighbours on both sides, cut off at the end of the 4
    // MiB. For sector 0x3F the range starts at 0x3E0000 and only two sectors fit.
    camera_->flash().Put(from, zeros.data(), std::min<size_t>(zeros.size(), (4u << 20) - from));
    const size_t before = Sent();
    ASSERT_EQ(0u, ztEraseEEPROMUSB30(h, row.address, row.size));
    const auto frames = DataFrom(before, kVrBusWrite);
    // The sequence is write enable, sector erase, status reads, write disable. The number of
    // status reads is left open, so the frames are checked from both ends.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ((Bytes{0x06}), frames.front());
    EXPECT_EQ((Bytes{0xD8, row.sector, 0x00, 0x00}), frames[1]);
    EXPECT_EQ((Bytes{0x04}), frames.back());
    EXPECT_EQ(1u, Count(frames, {0xD8, row.sector, 0x00, 0x00}));
    EXPECT_EQ(Bytes(Camera::kSector, 0xFF), camera_->flash().Bytes(base, Camera::kSector));
    // The last byte below the sector and the first one above it must still be zero; an erase
    // reaching too far would make them 0xFF. Sector 0x3F has nothing above it to check.
    if (base >= Camera::kSector) EXPECT_EQ(0, camera_->flash().At(base - 1));
    if (base + Camera::kSector < (4u << 20)) EXPECT_EQ(0, camera_->flash().At(base + Camera::kSector));
  }
  EXPECT_TRUE(camera_->violations().empty());
  EXPECT_EQ(0, camera_->spi().ignored_without_enable());
}

TEST_F(Usb30Flash, EraseWaitsOnTheClockUntilThePartIsIdle) {
  ZTDEVICEHANDLE* h = OpenCamera(At(34, 4));
  ASSERT_NE(nullptr, h);
  camera_->spi().SetBusyReads(0, 0);
  // Makes the erase busy for 700 ms of the fixture's clock instead of for a number of status
  // reads, so the wait can be measured below.
  camera_->spi().SetBusyTimes([this] { return clock_.Now(); }, 0, 700);
  const uint32_t start = clock_.Now();
  EXPECT_EQ(0u, SectorEraseUSB30(h, 0x20));
  const uint32_t waited = clock_.Now() - start;
  EXPECT_GE(waited, 700u);
  // The wait may run past the end of the erase by less than two poll intervals, which shows that
  // the status is polled rather than a fixed time slept.
  EXPECT_LT(waited, 700u + 2 * kUsb30EraseBusyPollMs);
  // The write disable came once the part was idle, so it was not ignored.
  EXPECT_EQ(0, camera_->spi().ignored_while_busy());
  EXPECT_FALSE(camera_->spi().write_enabled());
}

TEST_F(Usb30Flash, AnEraseThatNeverEndsIsGivenUpAfter5000msWith3) {
  ZTDEVICEHANDLE* h = OpenCamera(At(7, 2));
  ASSERT_NE(nullptr, h);
  camera_->spi().SetStuckBusy(true);
  const uint32_t start = clock_.Now();
  EXPECT_EQ(3u, SectorEraseUSB30(h, 0x20));
  const uint32_t waited = clock_.Now() - start;
  EXPECT_GE(waited, kUsb30EraseBusyLimitMs);
  // The limit is checked between polls, so the wait may overshoot it by up to one interval.
  EXPECT_LE(waited, kUsb30EraseBusyLimitMs + kUsb30EraseBusyPollMs);
  // The exported erase passes on the same answer as the sector erase beneath it.
  EXPECT_EQ(3u, ztEraseEEPROMUSB30(h, 0x200000, 0x10000));
}

TEST_F(Usb30Flash, AnEraseWhoseStatusCannotBeReadEndsAtOnce) {
  ZTDEVICEHANDLE* h = OpenCamera(At(7, 2));
  ASSERT_NE(nullptr, h);
  camera_->spi().SetStuckBusy(true);
  // The part is also stuck busy, so if a failed status read were taken for a busy one, the erase
  // would go on to its 5000 ms limit. Ending within one poll interval shows that the two are told
  // apart.
  camera_->spi().PlanFaultWhen(
      [](const fakehw::UsbSpiFlash::Request& r) { return r.code == fakehw::UsbSpiFlash::kReceive; },
      fakehw::UsbSpiFlash::Fault::kRefuse);
  const uint32_t start = clock_.Now();
  EXPECT_NE(0u, SectorEraseUSB30(h, 0x20));
  EXPECT_LT(clock_.Now() - start, kUsb30EraseBusyPollMs);
}

TEST_F(Usb30Flash, ALockThatCannotBeHadFailsEveryFlashOperationWithoutTraffic) {
  ZTDEVICEHANDLE* h = OpenCamera(At(34, 4));
  ASSERT_NE(nullptr, h);
  const size_t before = Sent();
  const HANDLE mutex = h->resource_mutex;
  // Without its mutex the handle cannot be locked, so each export has to answer with its own
  // failure code and send nothing. The real mutex is kept aside and put back before the handle is
  // used again.
  h->resource_mutex = nullptr;
  uint8_t data[16] = {};
  EXPECT_EQ(3u, ztWriteEEPROMUSB30(h, 0x100000, 16, data));
  EXPECT_EQ(2u, ztReadEEPROMUSB30(h, 0x100000, 16, data));
  EXPECT_EQ(3u, ztEraseEEPROMUSB30(h, 0x100000, 16));
  h->resource_mutex = mutex;
  EXPECT_EQ(before, Sent());
}

// ---- a whole image on every generation ----

std::string Md5Of(const std::string& path) {
  const std::string command = "md5sum '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {};
  const bool read = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  // md5sum prints 32 hex digits and then the file name. Cutting the name off lets the digests of
  // two differently named files be compared. A failed run gives an empty string.
  return read ? std::string(line).substr(0, 32) : "";
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // result counts too, because buffered bytes may fail to reach the disk only then.
  return fclose(f) == 0 && ok;
}

TEST_F(Usb30Flash, AMultiSectorImageReadsBackOnEveryFirmwareGeneration) {
  if (system("command -v md5sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "md5sum is not installed";
  kvtest::TempDir dir;
  struct Row {
    uint8_t minor, major;
  };
  const Row rows[] = {{6, 2}, {7, 2}, {33, 4}, {34, 4}};
  constexpr uint32_t kAt = 0x100000;
  // Short form: a sector and a half (many chunks of every size, a short
  // last chunk of the large sizes, a sector crossing, a half-used last
  // sector) on every generation; soaking, a whole mebibyte.
  const uint32_t kSize = kvtest::Soaking() ? 1u << 20 : Camera::kSector * 3 / 2;
  // The image's last sector, erased again at the end.
  const uint32_t kLastSector = kAt + (kSize - 1) / Camera::kSector * Camera::kSector;
  uint8_t slot = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor));
    ZTDEVICEHANDLE* h = OpenCamera(At(row.minor, row.major, slot++));
    ASSERT_NE(nullptr, h);
    camera_->spi().SetBusyReads(0, 3);
    // The cells start programmed, so the image needs its sectors erased.
    const Bytes used(kSize, 0x00);
    camera_->flash().Put(kAt, used.data(), used.size());
    // Each call erases one sector whatever size it is given, so the image needs a call per sector,
    // including the half-used last one: two calls in the short form.
    for (uint32_t s = 0; s < kSize; s += Camera::kSector) {
      ASSERT_EQ(0u, ztEraseEEPROMUSB30(h, kAt + s, Camera::kSector));
    }
    const Bytes image = Pattern(kSize, 1000 + slot);
    ASSERT_EQ(0u, ztWriteEEPROMUSB30(h, kAt, kSize, image.data()));
    Bytes back(kSize, 0);
    ASSERT_EQ(0u, ztReadEEPROMUSB30(h, kAt, kSize, back.data()));
    // Comparing inside EXPECT_TRUE keeps a failure to one line instead of printing both buffers.
    EXPECT_TRUE(back == image) << "the image read back differs";

    // The model's flash file against the image it should hold.
    Bytes expected = camera_->flash().Bytes(0, camera_->flash().size());
    // Everything outside the image is taken from the model itself, so the digests compare the
    // image range and the saving of the file, not what the cells around the image hold.
    std::memcpy(expected.data() + kAt, image.data(), kSize);
    const std::string model = dir.path().string() + "/model_" + std::to_string(slot) + ".bin";
    const std::string reference = dir.path().string() + "/expected_" + std::to_string(slot) + ".bin";
    ASSERT_TRUE(camera_->flash().SaveImage(model));
    ASSERT_TRUE(WriteFile(reference, expected));
    const std::string digest = Md5Of(model);
    // Md5Of answers an empty string on failure, and two empty strings would compare equal, so the
    // length is checked first.
    EXPECT_EQ(32u, digest.size());
    EXPECT_EQ(Md5Of(reference), digest);

    // An erased sector reads 0xFF.
    ASSERT_EQ(0u, ztEraseEEPROMUSB30(h, kLastSector, 1));
    Bytes sector(Camera::kSector, 0);
    ASSERT_EQ(0u, ztReadEEPROMUSB30(h, kLastSector, Camera::kSector, sector.data()));
    EXPECT_EQ(Bytes(Camera::kSector, 0xFF), sector);
    EXPECT_TRUE(camera_->violations().empty());
    EXPECT_EQ(0u, camera_->flash().violations());
    Close(h);
  }
}

TEST_F(Usb30Flash, TheKitRefusesProgramsWithoutTheirSetUpOrEnable) {
  // Checks of the camera model itself, so that the clean runs above mean
  // something: a data phase without its header, and a page program on the
  // flash bus without the write enable, change no cell.
  ZTDEVICEHANDLE* h = OpenCamera(At(34, 4));
  ASSERT_NE(nullptr, h);
  uint8_t data[4] = {0, 0, 0, 0};
  // No serial header was sent before this data phase, so the model refuses the request itself.
  EXPECT_EQ(1u, VrReqUSB30(h, kVrFlashProgram, 0, 0, data, 4, 1, 1));
  // A page program at 0x100000 with four zero data bytes. Zeros would clear the cells if the
  // program took effect, so the 0xFF found below proves that it did not.
  const uint8_t program[8] = {0x02, 0x10, 0x00, 0x00, 0, 0, 0, 0};
  ASSERT_EQ(0u, VrReqUSB30(h, kVrFlashSelect, 0, 0, nullptr, 0, 1, 1));
  // The request succeeds because the relay only passes bytes on. That the flash ignored the
  // command shows in its cells and in ignored_without_enable.
  ASSERT_EQ(0u, VrReqUSB30(h, kVrBusWrite, 0, 0, const_cast<uint8_t*>(program), 8, 1, 1));
  ASSERT_EQ(0u, VrReqUSB30(h, kVrFlashRelease, 0, 0, nullptr, 0, 1, 1));
  EXPECT_EQ(Bytes(8, 0xFF), camera_->flash().Bytes(0x100000, 8));
  EXPECT_EQ(1, camera_->spi().ignored_without_enable());
}

// ---- flash geometry ----

Camera::Descriptor Sample() {
  // The sizes and addresses all differ, so a field taken from the wrong place shows in the checks.
  // size_word keeps its default, which size detection accepts.
  Camera::Descriptor d;
  d.flash_size = 0x400000;
  d.factory_address = 0x60000;
  d.fpga_address = 0x80000;
  d.ffs_address = 0x200000;
  d.ffs_size = 0x180000;
  return d;
}

TEST_F(Usb30Flash, SizeDetectionTakesTheGeometryFromAValidDescriptor) {
  ZTDEVICEHANDLE* h = OpenCamera(At(34, 4));
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(CreateContext(h, 0x1234));
  camera_->PutDescriptor(Sample());
  _CAMERA* c = h->camera;
  // The fill makes a word that detection fails to write stand out, even one whose expected value
  // is zero.
  std::memset(c->flash_geometry, 0xEE, sizeof c->flash_geometry);
  ASSERT_EQ(0u, h->transport.DetectEEPROMsize(h));
  EXPECT_EQ(0x400000u, c->flash_size);
  EXPECT_EQ(0x10000u, c->flash_sector_size);
  EXPECT_EQ(0x80000u, c->fpga_image_address);
  // The descriptor holds one factory address, and detection stores it in both entries.
  EXPECT_EQ(0x60000u, c->factory_info_address[0]);
  EXPECT_EQ(0x60000u, c->factory_info_address[1]);
  // What the flash file system reads: read, its block size, its partition
  // first and an empty second one.
  const uint32_t geometry[6] = {1, 0x10000, 0x200000, 0x180000, 0, 0};
  EXPECT_EQ(0, std::memcmp(geometry, c->flash_geometry, sizeof geometry));
  EXPECT_EQ(0u, c->open_count) << "the context use is released";
}

TEST_F(Usb30Flash, AnInvalidOrUnreadableDescriptorLeavesTheContextAndAnswers2) {
  struct Row {
    const char* name;
    uint32_t size_word;
    bool refuse_reads;
  };
  // 96 in the last row is a valid size word, so there only the refused reads can cause the answer
  // 2. The other two rows can be read but carry a wrong size.
  const Row rows[] = {{"size word 95", 95, false},
                      {"size word 0", 0, false},
                      {"unreadable flash", 96, true}};
  ZTDEVICEHANDLE* h = OpenCamera(At(34, 4));
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(CreateContext(h, 0x1235));
  _CAMERA* c = h->camera;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Camera::Descriptor d = Sample();
    d.size_word = row.size_word;
    camera_->PutDescriptor(d);
    if (row.refuse_reads) {
      // Nothing in the loop lifts this plan, and all rows share one camera, so the row that
      // refuses reads comes last.
      camera_->spi().PlanFaultWhen(
          [](const fakehw::UsbSpiFlash::Request& r) {
            return r.code == fakehw::UsbSpiFlash::kReadData;
          },
          fakehw::UsbSpiFlash::Fault::kRefuse);
    }
    std::memset(c->flash_geometry, 0xEE, 44);  // the geometry words and the four after
    ASSERT_EQ(2u, ztDetectEEPROMsizeUSB30(h));
    const Bytes untouched(44, 0xEE);
    EXPECT_EQ(0, std::memcmp(untouched.data(), c->flash_geometry, untouched.size()));
  }
}

TEST_F(Usb30Flash, SizeDetectionWithoutACameraContextAnswers20) {
  ZTDEVICEHANDLE* h = OpenCamera(At(34, 4));
  ASSERT_NE(nullptr, h);
  camera_->PutDescriptor(Sample());
  const size_t before = Sent();
  // The descriptor is valid and readable, so the answer 20 comes from the missing context alone.
  // The unchanged request count shows that it is noticed before the flash is read.
  EXPECT_EQ(20u, ztDetectEEPROMsizeUSB30(h));
  EXPECT_EQ(before, Sent());
}

}  // namespace

}  // namespace usb30_flash_test
