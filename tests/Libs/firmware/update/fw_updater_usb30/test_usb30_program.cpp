// The USB 3.0 updater's flash maps and item placement, programming and
// verifying each memory of the kit camera, the dump, the versions and the
// refusals that come before anything is erased.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <set>

#include "tests/Libs/firmware/update/fw_updater_usb30/usb30_updater_fixture.h"

namespace usb30updater {
namespace {

// ---- maps and placement (independent of the data files) ----

TEST(Usb30FlashMap, ItemsSitWhereTheMapsOfEachCameraTypePutThem) {
  // A size of 0 in a row means that the camera type has no room for the item although the item
  // number itself is known: placing it gives an empty region and throws nothing. The refusal by
  // exception is tested separately below.
  struct Row {
    int32_t camera_type;
    int32_t item;
    uint32_t start;
    uint32_t size;
  };
  // Starts are relative to the memory that holds the item, so several rows can share start 0
  // without overlapping. Items 2 and 5 start at 0x8000000 in a controller's own address space, and
  // items 3, 4 and 6 also live outside the SPI flash.
  const Row rows[] = {
      {0, 1, 0, 0x40000},        {1, 1, 0, 0x40000},        {4, 1, 0, 0x40000},
      {0, 10, 0x60000, 0xA0000}, {1, 10, 0x60000, 0x300000}, {2, 10, 0x60000, 0xA0000},
      {3, 10, 0x60000, 0xA0000}, {4, 10, 0, 0},             {0, 11, 0x240000, 0xA0000},
      {2, 11, 0x240000, 0xA0000}, {3, 11, 0, 0},            {4, 11, 0, 0},
      {0, 20, 0x200000, 0x40000}, {1, 20, 0x560000, 0x80000}, {3, 20, 0x300000, 0x40000},
      {4, 20, 0x200000, 0x80000}, {2, 30, 0x40000, 0x10000}, {1, 50, 0x50000, 0x10000},
      {3, 53, 0x50000, 0x10000}, {0, 2, 0x8000000, 0x80000}, {1, 5, 0x8000000, 0x80000},
      {0, 3, 0, 0x10000},        {0, 4, 0, 0x10000},        {0, 6, 0, 0x2000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "camera type " << row.camera_type << " item " << row.item);
    const Usb30ItemRegion region = PlaceUsb30Item(BuildUsb30FlashMap(row.camera_type), row.item);
    EXPECT_EQ(row.start, region.start);
    EXPECT_EQ(row.size, region.size);
  }
}

// Camera types run from 0 to 4, so 5 and -1 probe both sides of the range. The negative one
// matters because a check of the upper bound alone would let it through.
TEST(Usb30FlashMap, UnknownTypesAndFpga2OnCameraType1AreRefused) {
  EXPECT_EQ("Unsupported camera type", Thrown([] { BuildUsb30FlashMap(5); }));
  EXPECT_EQ("Unsupported camera type", Thrown([] { BuildUsb30FlashMap(-1); }));
  const FlashMap map = BuildUsb30FlashMap(1);
  // Its words name FPGA1's region.
  EXPECT_EQ(map.words[10], map.words[16]);
  // Since words 10 and 16 are equal, a placement that merely read the map would put FPGA2 on top
  // of FPGA1. The item therefore has to be refused by an exception and not by an empty region.
  EXPECT_EQ("Unsupported firmware type", Thrown([&] { PlaceUsb30Item(map, 11); }));
  // Having no flash region does not make a number meaningless elsewhere: 100 is refused here, yet
  // the version query further down accepts it.
  for (int32_t type : {0, 7, 12, 15, 100, 200}) {
    EXPECT_EQ("Unsupported firmware type", Thrown([&] { PlaceUsb30Item(map, type); })) << type;
  }
  // 0x280000 equals the end of item 20 on this camera type, 0x200000 + 0x80000. The 96 is also the
  // number of bytes that the descriptor test below compares.
  const FlashMap type4 = BuildUsb30FlashMap(4);
  EXPECT_EQ(0x280000u, type4.words[18]);
  EXPECT_EQ(96u, type4.words[1]);
}

// ---- programming on the kit camera ----

class Usb30Program : public Usb30UpdaterTest {
 protected:
  // The sectors the flash erased, in order.
  static std::vector<uint32_t> Erased(Camera* camera) {
    // Addresses become 64 KiB sector numbers, and both order and repeats are kept. Comparing the
    // result with Sectors() thus also catches a sector erased twice or out of turn.
    std::vector<uint32_t> out;
    for (const auto& op : camera->spi().ops()) {
      if (op.kind == fakehw::UsbSpiFlash::Op::kErase) out.push_back(op.address / 0x10000);
    }
    return out;
  }
  // Lists the sectors of a region in ascending order, with the end excluded. Start and size must
  // be multiples of 0x10000, as the divisions round down. For example, start 0x60000 and size
  // 0xA0000 give sectors 6 to 15, ten in all.
  static std::vector<uint32_t> Sectors(uint32_t start, uint32_t size) {
    std::vector<uint32_t> out;
    for (uint32_t s = start / 0x10000; s < (start + size) / 0x10000; ++s) out.push_back(s);
    return out;
  }
};

TEST_F(Usb30Program, EachSpiItemErasesItsWholeRegionAndLandsAtItsStart) {
  struct Row {
    int32_t camera_type;
    int32_t item;
  };
  // The rows mix regions of different sizes and starts: item 10 on camera type 1 spans 0x300000
  // bytes, 48 sectors, while item 1 on type 0 begins at address 0, where nothing lies before the
  // region.
  const Row rows[] = {{0, 10}, {1, 10}, {2, 11}, {3, 20}, {1, 20}, {4, 20}, {0, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "camera type " << row.camera_type << " item " << row.item);
    Camera* camera = NewCamera(OfType(row.camera_type));
    const Usb30ItemRegion region = PlaceUsb30Item(BuildUsb30FlashMap(row.camera_type), row.item);
    // The first 8 MiB are kept so that the bytes on both sides of the region can be compared after
    // the update.
    const Bytes before = camera->flash().Bytes(0, 8u << 20);
    // 1000 bytes are not a multiple of the 64-byte pieces the updater writes (fifteen pieces and
    // 40 bytes), so the short last piece is exercised too. Seeding the pattern with the item
    // number makes images of different items differ.
    const Bytes image = Pattern(1000, static_cast<uint8_t>(row.item));
    // Clearing the log just before the update makes Erased() report the update's own erases and
    // nothing from setting up the camera.
    camera->spi().ClearLogs();
    auto u = UpdaterFor(camera, row.camera_type, row.item, FileOf("item.bin", image));
    EXPECT_TRUE(u->UpdateFirmware());
    EXPECT_EQ(Sectors(region.start, region.size), Erased(camera));
    EXPECT_EQ(image, camera->flash().Bytes(region.start, image.size()));
    // The rest of the region must read as erased cells: a short image still costs the whole
    // region, and no old data may remain behind it.
    EXPECT_EQ(Bytes(region.size - image.size(), 0xFF),
              camera->flash().Bytes(region.start + image.size(), region.size - image.size()));
    // Nothing outside the region changed.
    const Bytes after = camera->flash().Bytes(0, 8u << 20);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + region.start, before.begin()));
    EXPECT_TRUE(std::equal(after.begin() + region.start + region.size, after.end(),
                           before.begin() + region.start + region.size));
    EXPECT_TRUE(u->VerifyFirmware());
  }
}

// The camera is built as type 2 while the updater is told type 1, and the file holds only zeros.
// The bytes found in flash can therefore come only from the updater's own map for type 1.
TEST_F(Usb30Program, TheDescriptorIsTheUpdatersMapWhateverTheFileSays) {
  Camera* camera = NewCamera(OfType(2));
  const FlashMap type1 = BuildUsb30FlashMap(1);
  camera->spi().ClearLogs();
  auto u = UpdaterFor(camera, 1, 30, FileOf("ignored.bin", Bytes(96, 0x00)));
  EXPECT_TRUE(u->UpdateFirmware());
  // The words are compared as they lie in the host's memory, so this expectation depends on the
  // host having the byte order used in the flash.
  const Bytes expected(reinterpret_cast<const uint8_t*>(type1.words),
                       reinterpret_cast<const uint8_t*>(type1.words) + 96);
  EXPECT_EQ(expected, camera->flash().Bytes(0x40000, 96));
  EXPECT_EQ(Bytes(0x10000 - 96, 0xFF), camera->flash().Bytes(0x40000 + 96, 0x10000 - 96));
  EXPECT_EQ(Sectors(0x40000, 0x10000), Erased(camera));
}

TEST_F(Usb30Program, RefusalsComeBeforeAnyErase) {
  // A file_size of 0 means that no file is made. The updater then gets the text "1" in place of a
  // path, which items 50 and 53 take as their value.
  struct Row {
    const char* name;
    int32_t camera_type;
    int32_t item;
    uint32_t info_format;
    size_t file_size;
    const char* text;
  };
  // The first two sizes are one byte over the limit: 0x40001 against 0x40000 and 0x2001 against
  // 0x2000. Item 10 on camera type 4 has an empty region, so even 16 bytes are too many and the
  // size message appears, whereas item 11 on type 1 is refused by its type.
  const Row rows[] = {
      {"file larger than CPU1", 0, 1, 3, 0x40001, "Error invalid file size for selected firmware"},
      {"file larger than MCU1", 0, 6, 3, 0x2001, "Error invalid file size for selected firmware"},
      {"FPGA1 on camera type 4", 4, 10, 3, 16, "Error invalid file size for selected firmware"},
      {"FPGA2 on camera type 1", 1, 11, 3, 16, "Unsupported firmware type"},
      // CPU3's length comes from its bytes 1 and 2 (here 0x1212).
      {"CPU3 length beyond its image", 0, 3, 3, 16, "Error invalid file size for selected firmware"},
      {"device information format 4", 0, 50, 4, 0, "Format of current partition is not supported"},
      {"device information format 0", 0, 53, 0, 0, "Format of current partition is not supported"},
      {"camera type 7", 7, 1, 3, 16, "Unsupported camera type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Setup setup;
    // The kit camera is built only for types 0 to 4. For the row with type 7 it falls back to type
    // 0, and only the updater is told the unsupported number.
    setup.camera_type = row.camera_type < 5 ? row.camera_type : 0;
    setup.info_format = row.info_format;
    Camera* camera = NewCamera(setup);
    const Bytes before = camera->flash().Bytes(0, 8u << 20);
    camera->spi().ClearLogs();
    // The fill value 0x12 matters to the CPU3 row: bytes 1 and 2 then give a length of 0x1212, or
    // 4626, far beyond the 16 bytes of the file.
    const std::string file = row.file_size != 0 ? FileOf("big.bin", Bytes(row.file_size, 0x12))
                                                : std::string("1");
    auto u = UpdaterFor(camera, row.camera_type, row.item, file);
    EXPECT_EQ(row.text, Thrown([&] { u->UpdateFirmware(); }));
    // Unchanged contents alone would not reveal an erase of sectors that were already blank, so
    // the erase log is checked along with the bytes.
    EXPECT_TRUE(Erased(camera).empty());
    EXPECT_EQ(before, camera->flash().Bytes(0, 8u << 20));
    EXPECT_EQ(0, camera->flash_changes());
  }
}

// The signature is the first two bytes of the image. The updater first writes them as FF FF and
// puts the real values in at the end, so an update that stops halfway leaves a camera that starts
// its boot loader instead of a partial firmware. Erased NOR flash cells can still be programmed,
// so the second write needs no further erase.
TEST_F(Usb30Program, Cpu1IsBootableOnlyWithItsSignatureWrittenLast) {
  for (bool no_signature : {false, true}) {
    SCOPED_TRACE(no_signature ? "no signature" : "signed");
    Camera* camera = NewCamera(OfType(0));
    const Bytes image = Pattern(700, 0x77);
    auto u = UpdaterFor(camera, 0, 1, FileOf("cpu1.bin", image));
    u->SetNoSignature(no_signature);
    camera->spi().ClearLogs();
    EXPECT_TRUE(u->UpdateFirmware());
    const Bytes flash = camera->flash().Bytes(0, image.size());
    // The first two bytes are left out here because they differ between the two passes; the
    // branches below check them.
    EXPECT_TRUE(std::equal(image.begin() + 2, image.end(), flash.begin() + 2));
    // The log is copied before the camera is powered on, so the count covers the update alone.
    const std::vector<fakehw::UsbSpiFlash::Op> ops = camera->spi().ops();
    std::vector<uint32_t> programs_at_0;
    for (const auto& op : ops) {
      if (op.kind == fakehw::UsbSpiFlash::Op::kProgram && op.address == 0) {
        programs_at_0.push_back(op.length);
      }
    }
    // What the camera runs is decided at power-on from the flash contents, so the restart has to
    // come before running() is read.
    camera->PowerOn();
    if (no_signature) {
      EXPECT_EQ(Bytes({0xFF, 0xFF}), Bytes(flash.begin(), flash.begin() + 2));
      EXPECT_EQ(1u, programs_at_0.size());
      EXPECT_EQ(Camera::Running::kBootLoader, camera->running());
    } else {
      EXPECT_EQ(image, flash);
      // The first piece twice: with FF FF, then with the signature.
      EXPECT_EQ(2u, programs_at_0.size());
      EXPECT_EQ(Camera::Running::kFirmware, camera->running());
    }
  }
}

TEST_F(Usb30Program, AVerifyFindsTheFirstDifference) {
  Camera* camera = NewCamera(OfType(0));
  const Bytes image = Pattern(300, 0x21);
  EXPECT_TRUE(UpdaterFor(camera, 0, 10, FileOf("fpga.bin", image))->UpdateFirmware());
  // Masking clears the upper four bits, which changes the byte only if one of them was set. A
  // different pattern or offset must keep image[130] at 0x10 or above, or the verify would find no
  // difference.
  uint8_t changed = static_cast<uint8_t>(image[130] & 0x0F);
  camera->flash().Put(0x60000 + 130, &changed, 1);
  testing::internal::CaptureStdout();
  // files_.back() is the file made for the update above, so the verify compares against the same
  // image. Capturing has to begin before this call because the details go to standard output,
  // while the exception carries only the general text.
  auto u = UpdaterFor(camera, 0, 10, files_.back());
  EXPECT_EQ("FW verify check error", Thrown([&] { u->VerifyFirmware(); }));
  const std::string printed = testing::internal::GetCapturedStdout();
  char line[128];
  // The printed address counts from the start of the region and not of the flash: byte 130 appears
  // as x82, not x60082. The size is hexadecimal as well, 300 being x12c.
  std::snprintf(line, sizeof(line), "FW verify check error addr x82 read x%02x, exp x%02x\n",
                changed, image[130]);
  EXPECT_NE(std::string::npos, printed.find(line)) << printed;
  EXPECT_NE(std::string::npos, printed.find("FW flash verifying size:x12c\n"));
}

// The dump covers all 65536 bytes of the region and not just the 96 that hold the map. Other item
// types are refused, as item 10 shows, and a path in a folder that does not exist fails when the
// output is opened.
TEST_F(Usb30Program, TheDescriptorDumpIsItsWholeRegion) {
  Camera* camera = NewCamera(OfType(0));
  const std::string out = dir_.Path("descriptor.dump");
  auto u = UpdaterFor(camera, 0, 30, out);
  EXPECT_TRUE(u->DumpFlash());
  const Bytes dump = ReadFile(out);
  ASSERT_EQ(65536u, dump.size());
  EXPECT_EQ(camera->flash().Bytes(0x40000, 65536), dump);
  auto other = UpdaterFor(camera, 0, 10, out);
  EXPECT_EQ("Invalid file type", Thrown([&] { other->DumpFlash(); }));
  auto unopenable = UpdaterFor(camera, 0, 30, dir_.Path("no/such/folder/x"));
  EXPECT_EQ("WriteFile - Can not open output file", Thrown([&] { unopenable->DumpFlash(); }));
}

// A dump whose last bytes cannot be stored fails, also when they are
// refused only as the stream writes them out at its close: a child process
// whose files may not grow to the dump's full size dumps the descriptor.
TEST_F(Usb30Program, ADumpCutShortAtItsCloseFails) {
  Camera* camera = NewCamera(OfType(0));
  const std::string out = dir_.Path("short.dump");
  auto u = UpdaterFor(camera, 0, 30, out);
  // Output still buffered at the fork would be copied into the child and could appear twice, so it
  // is flushed first.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);  // a child that hangs ends and fails the test
    // By default SIGXFSZ kills a process that writes past its file size limit. With the signal
    // ignored the write fails with an error instead, which is the case the updater has to report.
    std::signal(SIGXFSZ, SIG_IGN);
    // One byte less than the 65536 of the dump, so only the very last byte cannot be stored and
    // the failure may not show until the stream is flushed.
    const rlimit limit{65535, 65535};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    // The child leaves through _exit so that it runs neither the fixture's cleanup nor the
    // remaining tests. Its status tells the parent the outcome: 0 for the expected exception, 1
    // for anything else, 3 if the limit could not be set.
    const std::string thrown = Thrown([&] { u->DumpFlash(); });
    ::_exit(thrown == "WriteFile - Can not open output file" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  // A child ended by the alarm or another signal has no exit status to read, so this has to hold
  // before WEXITSTATUS is used.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the cut dump was reported as done";
  // A file of exactly 65535 bytes shows that the child really ran into the limit and did not fail
  // earlier, for instance at opening the file.
  EXPECT_EQ(65535u, ReadFile(out).size());
}

TEST_F(Usb30Program, DeviceInformationFlagsAndTheFormatUpgrade) {
  struct Row {
    const char* name;
    int32_t item;
    const char* value;
    uint32_t format;
    uint32_t flags;
    uint32_t format_after;
    uint32_t size_after;
    uint32_t flags_after;
  };
  // Item 50 controls bit 0 of the flags and item 51 bit 1, and a value other than "0", such as
  // "5", sets the bit. The other bit is kept: 0x3 with bit 0 cleared gives 0x2. Format 1 is the
  // exception, as its old flags 0xF0 are dropped before the bit is set, leaving 0x1. Item 53
  // rewrites the block with its flags unchanged.
  const Row rows[] = {
      {"set the USB3 Vision flag", 50, "1", 3, 0x2, 3, 304, 0x3},
      {"clear it", 50, "0", 3, 0x3, 3, 304, 0x2},
      {"second flag on format 2", 51, "5", 2, 0x0, 2, 304, 0x2},
      {"format 1 is upgraded, flags cleared first", 50, "1", 1, 0xF0, 2, 304, 0x1},
      {"rewrite without a flag", 53, "1", 3, 0x6, 3, 304, 0x6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Setup setup;
    setup.info_format = row.format;
    setup.info_flags = row.flags;
    Camera* camera = NewCamera(setup);
    const Bytes before = camera->flash().Bytes(0x50000, 0x10000);
    auto u = UpdaterFor(camera, 0, row.item, row.value);
    EXPECT_TRUE(u->UpdateFirmware());
    // Only three little-endian words may differ from the old contents: the format at offset 0, the
    // size at 4 and the flags at 288. All other bytes of the 64 KiB sector must survive its erase
    // and rewrite.
    Bytes expected = before;
    PutLe32(&expected, 0, row.format_after);
    PutLe32(&expected, 4, row.size_after);
    PutLe32(&expected, 288, row.flags_after);
    EXPECT_EQ(expected, camera->flash().Bytes(0x50000, 0x10000));
    // Starting from 7, which is neither 0 nor 1, exposes a call that returns true without storing
    // the flag.
    char flag = 7;
    EXPECT_TRUE(UpdaterFor(camera, 0, 50)->GetU3VFlag(&flag));
    EXPECT_EQ(row.flags_after & 1, static_cast<uint32_t>(flag));
  }
}

// Both rewrites erase a sector with data belonging to this one camera, so the previous 64 KiB are
// saved first. The backup is compared with a copy taken before the update, which shows that it
// holds the old contents and not the new.
TEST_F(Usb30Program, DataRewritesKeepABackupNamedAfterTheSerialNumber) {
  Setup setup;
  setup.serial = "HJKMP0731F2C";
  Camera* camera = NewCamera(setup);
  const Bytes before = camera->flash().Bytes(0x50000, 0x10000);
  auto u = UpdaterFor(camera, 0, 50, "1");
  EXPECT_TRUE(u->UpdateFirmware());
  EXPECT_EQ(dir_.Path("usb3_device_info_backup_HJKMP0731F2C.bin"), u->last_backup_file());
  EXPECT_EQ(before, ReadFile(u->last_backup_file()));

  // A serial number that is not a valid extended one: the older one names it.
  Setup older;
  older.serial = "7AAAA0000000";
  Camera* second = NewCamera(older);
  const Bytes descriptor = second->flash().Bytes(0x40000, 0x10000);
  auto d = UpdaterFor(second, 0, 30);
  EXPECT_TRUE(d->UpdateFirmware());
  EXPECT_EQ(dir_.Path("usb3_descriptor_backup_00A1B2C3.bin"), d->last_backup_file());
  EXPECT_EQ(descriptor, ReadFile(d->last_backup_file()));
}

TEST_F(Usb30Program, StmC2AndC8051MemoriesProgramAndVerify) {
  // CPU5 on the STM32F4xx: all eight sectors, then reset.
  Setup stm;
  // Which controller sits behind the camera decides the path an item takes, so each part of this
  // test builds a new camera with its own setup.
  stm.controllers.second = Fx3Controllers::Second::kStm32;
  Camera* camera = NewCamera(stm);
  const Bytes cpu5 = Pattern(0x5000, 0x55);
  auto u5 = UpdaterFor(camera, 0, 5, FileOf("cpu5.bin", cpu5));
  EXPECT_TRUE(u5->UpdateFirmware());
  EXPECT_EQ(cpu5, kit_->Stm32(Fx3Controllers::kStm32Base, cpu5.size()));
  EXPECT_EQ(8u, kit_->erased_sectors().size());
  EXPECT_EQ(1, camera->reset_requests());
  EXPECT_EQ(Bytes{0}, kit_->reset_levels());

  // MCU1 through C2: a short image is padded with erased cells.
  Setup c2;
  c2.controllers.second = Fx3Controllers::Second::kC2;
  camera = NewCamera(c2);
  // Filling the memory with zeros beforehand makes the FF bytes behind the short image proof that
  // the update produced them.
  kit_->PutC51Flash(0, Bytes(0x2000, 0x00));
  const Bytes mcu1 = Pattern(1000, 0x61);
  auto u6 = UpdaterFor(camera, 0, 6, FileOf("mcu1.bin", mcu1));
  EXPECT_TRUE(u6->UpdateFirmware());
  EXPECT_EQ(mcu1, kit_->C51Flash(0, mcu1.size()));
  EXPECT_EQ(Bytes(0x2000 - mcu1.size(), 0xFF), kit_->C51Flash(mcu1.size(), 0x2000 - mcu1.size()));
  EXPECT_EQ(16u, kit_->erased_sectors().size());
  EXPECT_TRUE(UpdaterFor(camera, 0, 6, files_.back())->VerifyFirmware());

  // CPU3 and CPU4 through the C8051 boot loader.
  Setup c51;
  c51.controllers.loader = Fx3Controllers::Loader::kNew;
  camera = NewCamera(c51);
  Bytes cpu3 = Pattern(0x900, 0x33);
  // Byte 1 is the high half of the length and byte 2 the low half. The length 0x880 is below the
  // file's 0x900 bytes, so the header and not the file size decides how much is compared.
  cpu3[1] = 0x08;  // length 0x0880 from bytes 1 and 2
  cpu3[2] = 0x80;
  auto u3 = UpdaterFor(camera, 0, 3, FileOf("cpu3.bin", cpu3));
  // The camera must be back at the same bus address once its controller has been programmed, so
  // that it can still be found there for CPU4.
  const uint16_t address_before = camera->bus_address();
  EXPECT_TRUE(u3->UpdateFirmware());
  EXPECT_EQ(Bytes(cpu3.begin(), cpu3.begin() + 0x880), kit_->C51Flash(0, 0x880));
  EXPECT_EQ(address_before, camera->bus_address());
  const Bytes cpu4 = Pattern(0x300, 0x44);
  auto u4 = UpdaterFor(camera, 0, 4, FileOf("cpu4.bin", cpu4));
  // Start and end pick the same offsets in the file and in the EEPROM: file bytes 0x100 to 0x1FF
  // land at EEPROM address 0x100, not at 0. The 0x100 bytes before the start stay at FF.
  u4->SetFirmwareStart(0x100);
  u4->SetFirmwareEnd(0x200);
  EXPECT_TRUE(u4->UpdateFirmware());
  EXPECT_EQ(Bytes(cpu4.begin() + 0x100, cpu4.begin() + 0x200), kit_->C51Eeprom(0x100, 0x100));
  EXPECT_EQ(Bytes(0x100, 0xFF), kit_->C51Eeprom(0, 0x100));
}

TEST_F(Usb30Program, ProgressClimbsThroughEraseWriteAndVerify) {
  Camera* camera = NewCamera(OfType(0));
  std::vector<unsigned> reports;
  auto u = UpdaterFor(camera, 0, 10, FileOf("fpga.bin", Pattern(640, 3)));
  // A lambda without captures can be passed as a plain function pointer, so the vector travels
  // through the context argument.
  u->SetProgressCallback(
      [](unsigned percent, void* context) {
        static_cast<std::vector<unsigned>*>(context)->push_back(percent);
        return 0;
      },
      &reports);
  EXPECT_TRUE(u->UpdateFirmware());
  // Ten sectors (0, 3, ... 29), ten pieces (33 ... 62), ten reads (67 ... 96), 100.
  std::vector<unsigned> expected;
  // The order of the operations matters because the divisions are integer ones: with i = 1 a piece
  // reports 33 + 64 * 33 / 640 = 33 + 3 = 36, while dividing 33 by 640 first would always add 0.
  // The sectors scale by ten, as the region of 0xA0000 bytes has ten of them.
  for (unsigned i = 0; i < 10; ++i) expected.push_back(i * 33 / 10);
  for (unsigned i = 0; i < 10; ++i) expected.push_back(33 + i * 64 * 33 / 640);
  for (unsigned i = 0; i < 10; ++i) expected.push_back(67 + i * 64 * 33 / 640);
  expected.push_back(100);
  EXPECT_EQ(expected, reports);
}

TEST_F(Usb30Program, TheOperationLogGetsStartedAndFinished) {
  Camera* camera = NewCamera(OfType(0));
  // The log is kept on a separate fake bus. Its camera has the same serial number that the updater
  // selects below, which ties the two together.
  fakehw::FakeFlashFileCamera& log_camera = log_bus_.Add();
  log_camera.serial = "HJKMP0731F2C";
  log_camera.PutFile("FwOperationLog.zip", {});
  auto u = std::make_unique<FW_Updater_USB30>();
  u->SetFirmwareRunning(true);
  u->SetFirmwareType(10);
  u->SetFileNotScrambled();
  const std::string file = FileOf("fpga.bin", Pattern(100, 9));
  u->SetFileName(file.c_str());
  u->SelectCameraBySN("HJKMP0731F2C");
  EXPECT_TRUE(u->UpdateFirmware());
  ASSERT_TRUE(log_camera.HasFile("FwOperationLog.zip"));
  const Bytes& archive = log_camera.FileBytes("FwOperationLog.zip");
  char* text = nullptr;
  size_t size = 0;
  FW_Updater::UnpackFwLog(archive.data(), archive.size(), &text, &size);
  // Building a std::string from a null pointer is undefined, so the test has to stop here if
  // nothing was unpacked. The caller owns the text and releases it with free() after copying it.
  ASSERT_NE(nullptr, text);
  const std::string log(text);
  free(text);
  EXPECT_NE(std::string::npos, log.find("FW prog of FPGA1 ["));
  EXPECT_NE(std::string::npos, log.find("] started\n"));
  EXPECT_NE(std::string::npos, log.find("] finished"));
  EXPECT_EQ(Pattern(100, 9), camera->flash().Bytes(0x60000, 100));
}

// ---- versions ----

TEST_F(Usb30Program, VersionsPerTypeFitTenBytesButTheCameraIdNeedsTwenty) {
  Setup setup;
  setup.camera_type = 3;
  setup.controllers.second = Fx3Controllers::Second::kStm32;
  setup.controllers.loader = Fx3Controllers::Loader::kNew;
  Camera* camera = NewCamera(setup);
  // The version of item 3 is read from address 5 with the low byte first, so 34 12 comes out as
  // "12.34".
  kit_->PutC51Flash(5, {0x34, 0x12, 0x00, 0x00});
  Camera::McuAnswer answer;
  answer.version = 0x0312;
  camera->SetMcuAnswer(answer);
  camera->SetFpga(1, 0x00000A0B);
  // The manifest of camera type 3 sits at 0x300000.
  Bytes manifest(72, 0);
  // Bytes 11 and 10 are the first two fields, and bytes 8 and 9 form a little-endian number
  // printed in decimal: 0x0039 is 57, which gives "04.07.57".
  manifest[11] = 4;
  manifest[10] = 7;
  manifest[8] = 0x39;
  manifest[9] = 0x00;
  camera->flash().Put(0x300000, manifest.data(), manifest.size());
  // Address 0x200000 is where camera types 0 and 4 keep item 20. Filling it with other values
  // makes a lookup through the wrong map show up as a wrong version.
  const Bytes elsewhere(72, 0x63);
  camera->flash().Put(0x200000, elsewhere.data(), elsewhere.size());
  struct Row {
    int32_t type;
    const char* text;
  };
  const Row rows[] = {
      {1, "02.07"}, {2, "03.12"}, {5, "03.12"}, {10, "0A.0B"}, {11, "0A.0B"},
      {20, "04.07.57"}, {50, "0"}, {3, "12.34"}, {4, "ff.ff"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    // Ten bytes are enough for the longest text here, "04.07.57", which takes nine with its
    // terminator.
    char buffer[10] = {};
    auto u = UpdaterFor(camera, 3, row.type);
    EXPECT_TRUE(u->GetCurrentFirmwareVersion(buffer, sizeof(buffer)));
    EXPECT_STREQ(row.text, buffer);
    EXPECT_FALSE(camera->device()->live_handles);
  }
  // The unique id: 24 digits, cut to what 10 bytes hold.
  char sid[30] = {};
  char sid_cut[10] = {};
  EXPECT_TRUE(UpdaterFor(camera, 3, 101)->GetCurrentFirmwareVersion(sid, sizeof(sid)));
  EXPECT_TRUE(UpdaterFor(camera, 3, 101)->GetCurrentFirmwareVersion(sid_cut, sizeof(sid_cut)));
  EXPECT_EQ(24u, std::string(sid).size());
  // A buffer of 10 bytes holds 9 digits and the terminator, so the unique id is shortened without
  // an error, unlike the camera id below.
  EXPECT_EQ(std::string(sid, 9), sid_cut);
  char small[10] = {};
  auto id = UpdaterFor(camera, 3, 100);
  // Two limits apply in turn. Fewer than 10 bytes are refused with the general message, and 10
  // bytes pass that check but are still too few for the id, which has 12 digits.
  EXPECT_EQ("Small buffer for id", Thrown([&] { id->GetCurrentFirmwareVersion(small, 10); }));
  EXPECT_EQ("Version buffer is too small",
            Thrown([&] { id->GetCurrentFirmwareVersion(small, 9); }));
  char big[20] = {};
  EXPECT_TRUE(id->GetCurrentFirmwareVersion(big, sizeof(big)));
  EXPECT_EQ(12u, std::string(big).size());
  // The unlock sequence went to registers 0x1D, 0x1E, 0x1F.
  for (uint8_t reg : {0x1D, 0x1E, 0x1F}) EXPECT_EQ(1u, camera->FpgaValues(reg).size()) << +reg;
  auto unsupported = UpdaterFor(camera, 3, 30);
  EXPECT_EQ("GetCurrentFirmwareVersion: Unsupported firmware type",
            Thrown([&] { unsupported->GetCurrentFirmwareVersion(big, sizeof(big)); }));
  auto fpga_on_4 = UpdaterFor(camera, 4, 10);
  EXPECT_EQ("GetCurrentFirmwareVersion: Unsupported camera type",
            Thrown([&] { fpga_on_4->GetCurrentFirmwareVersion(big, sizeof(big)); }));
  // The updaters created above are still alive at this point, so the handles must have been closed
  // by the calls themselves, including those that ended in an exception.
  EXPECT_EQ(0, camera->device()->live_handles);
}

}  // namespace
}  // namespace usb30updater
