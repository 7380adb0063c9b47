// Selecting the camera (exact serial number, path and location), finding it
// again after it re-enumerated, the emergency boot from the FX3 boot loader
// (and when nothing comes back), a reset starting the camera from its
// flash, the CPU2 update through its reset and waits, and power cuts in
// every step of an item's update (at every flash-changing request when
// soaking).
#include <map>
#include <vector>

#include "tests/Libs/firmware/update/fw_updater_usb30/usb30_updater_fixture.h"
#include "tests/support/soak.h"

namespace usb30updater {
namespace {

class Usb30Select : public Usb30UpdaterTest {};

TEST_F(Usb30Select, CamerasWhoseSerialNumbersShareAPrefixEachSelectThemselves) {
  Setup first;
  first.serial = "HJKMP0731F2C";
  Camera* a = NewCamera(first);
  // The older serial number 00A1B2C3 of the second camera starts like the
  // text given for the third.
  Setup second;
  second.serial = "7AAAA0000000";
  Camera* b = NewCamera(second);
  Setup third;
  third.serial = "HJKMP0731F2D";
  Camera* c = NewCamera(third);
  const std::map<std::string, Camera*> rows = {
      {"HJKMP0731F2C", a}, {"00A1B2C3", b}, {"HJKMP0731F2D", c}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    FW_Updater_USB30 u;
    u.SetFirmwareRunning(true);
    testing::internal::CaptureStdout();
    u.SelectCameraBySN(row.first.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(row.second->bus_address(), u.selected_bus_address());
  }
  for (const char* prefix : {"HJKMP0731F2", "00A1B2", "HJKMP0731F2C0"}) {
    FW_Updater_USB30 u;
    u.SetFirmwareRunning(true);
    testing::internal::CaptureStdout();
    EXPECT_EQ("SelectCameraBySN - Camera not found",
              Thrown([&] { u.SelectCameraBySN(prefix); }))
        << prefix;
    testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(0, UsbUsageCount());
}

TEST_F(Usb30Select, PathAndLocationMatchWholeTexts) {
  Camera* a = NewCamera(OfType(0));
  Camera* b = NewCamera(OfType(0));
  char path[64];
  std::snprintf(path, sizeof(path), "/dev/bus/usb/%03d/%03d", b->device()->bus,
                b->device()->address);
  FW_Updater_USB30 u;
  testing::internal::CaptureStdout();
  u.SelectCameraByPath(path);
  EXPECT_EQ(b->bus_address(), u.selected_bus_address());
  u.SelectCameraByLocation(LocationOf(a).c_str());
  EXPECT_EQ(a->bus_address(), u.selected_bus_address());
  const std::string shortened(path, path + std::strlen(path) - 1);
  EXPECT_EQ("SelectCameraByPath - Camera not found",
            Thrown([&] { u.SelectCameraByPath(shortened.c_str()); }));
  EXPECT_EQ("SelectCameraByLocation - Camera not found",
            Thrown([&] { u.SelectCameraByLocation("usb@"); }));
  testing::internal::GetCapturedStdout();
  FW_Updater_USB30 other_driver;
  other_driver.SetDriver(2);
  EXPECT_EQ("SelectCameraByLocation - Selected driver is not USB3_DRV_KAVRI_USB",
            Thrown([&] { other_driver.SelectCameraByLocation(LocationOf(a).c_str()); }));
  EXPECT_EQ("SelectCameraBySN - Selected driver is not USB3_DRV_KAVRI_USB",
            Thrown([&] { other_driver.SelectCameraBySN("x"); }));
  // By index; an index past the count selects nothing that opens.
  FW_Updater_USB30 by_index;
  by_index.SelectCameraOnBus(5);
  EXPECT_EQ(0, by_index.selected_bus_address());
  EXPECT_EQ("Can not open USB3 device using kavri driver",
            Thrown([&] { by_index.ResetCamera(); }));
  EXPECT_EQ("Function ListOfCamerasLocations is not implemented. Try --kvapi",
            Thrown([&] { by_index.ListOfCamerasLocations(); }));
  EXPECT_EQ("FW_Updater_USB30::UpgradeFirmware ERROR: Operation is not supported",
            Thrown([&] { by_index.UpgradeFirmware(); }));
}

TEST_F(Usb30Select, AResetCameraIsFoundAgainAtItsNewAddress) {
  NewCamera(OfType(0));  // another camera: index 0 alone would be ambiguous
  Camera* camera = NewCamera(OfType(0));
  auto u = UpdaterFor(camera, 0, 10, FileOf("fpga.bin", Pattern(200, 1)));
  const uint16_t before = camera->bus_address();
  u->ResetCamera();
  EXPECT_NE(before, camera->bus_address());
  EXPECT_EQ(1, camera->reset_requests());
  EXPECT_TRUE(u->UpdateFirmware());
  EXPECT_EQ(camera->bus_address(), u->selected_bus_address());
  EXPECT_EQ(Pattern(200, 1), camera->flash().Bytes(0x60000, 200));
}

TEST_F(Usb30Select, WithoutALocationOnlyASingleDeviceStandsIn) {
  FW_Updater_USB30 u;
  u.SetFirmwareRunning(true);
  u.SelectCameraOnBus(0);  // nothing on the bus yet
  EXPECT_EQ("", u.selected_location());
  Camera* camera = NewCamera(OfType(0));
  u.ResetCamera();
  EXPECT_EQ(1, camera->reset_requests());
  EXPECT_EQ(LocationOf(camera), u.selected_location());
  // With two cameras and no location, nothing is guessed.
  Unplug(camera);
  NewCamera(OfType(0));
  NewCamera(OfType(0));
  FW_Updater_USB30 w;
  w.SelectCameraOnBus(7);
  EXPECT_EQ("Can not open USB3 device using kavri driver", Thrown([&] { w.ResetCamera(); }));
}

// ---- the CPU2 update ----

TEST_F(Usb30Select, Cpu2UpdateSetsTheRequestBitResetsAndWaits) {
  Setup setup;
  setup.camera_type = 1;
  setup.controllers.second = Fx3Controllers::Second::kStm32;
  NewCamera(OfType(0));
  Camera* camera = NewCamera(setup);
  const Bytes cpu2 = Pattern(0x1000, 0x22);
  auto u = UpdaterFor(camera, 1, 2, FileOf("cpu2.bin", cpu2));
  const uint32_t start = clock_.Now();
  EXPECT_TRUE(u->UpdateFirmware());
  // 20 s after the reset, 21 s after programming, the 1 s before the erase.
  EXPECT_GE(clock_.Now() - start, 42000u);
  EXPECT_EQ(1, camera->reset_requests());
  const Bytes info = camera->flash().Bytes(0x50000 + 288, 4);
  EXPECT_EQ(0x4, info[0] & 0x4);
  EXPECT_EQ(cpu2, kit_->Stm32(Fx3Controllers::kStm32Base, cpu2.size()));
  // Camera type 1 holds the STM32 in reset first.
  EXPECT_EQ(Bytes{0}, kit_->reset_levels());
}

// ---- emergency boot ----

TEST_F(Usb30Select, EmergencyBootBringsABootLoaderBackAsTheCameraAtItsNewAddress) {
  NewCamera(OfType(0));
  Camera* camera = NewCamera(OfType(0));
  const Bytes blank(2, 0xFF);
  camera->flash().Put(0, blank.data(), 2);
  camera->PowerOn();
  ASSERT_EQ(Camera::Running::kBootLoader, camera->running());
  const uint16_t loader_address = camera->bus_address();
  auto boot = UpdaterFor(camera, 0, 1, FileOf("ram.img", RamImage()));
  std::vector<unsigned> reports;
  boot->SetProgressCallback(
      [](unsigned percent, void* context) {
        static_cast<std::vector<unsigned>*>(context)->push_back(percent);
        return 0;
      },
      &reports);
  EXPECT_TRUE(boot->EmergencyBoot());
  EXPECT_EQ(Camera::Running::kFirmware, camera->running());
  EXPECT_NE(loader_address, camera->bus_address());
  EXPECT_EQ(camera->bus_address(), boot->selected_bus_address());
  EXPECT_EQ(1, camera->boot_loader_starts());
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(100u, reports.back());
  EXPECT_EQ(0, UsbUsageCount());
}

TEST_F(Usb30Select, EmergencyBootFailures) {
  // A camera that never appears again.
  Camera* camera = NewCamera(OfType(0));
  const Bytes blank(2, 0xFF);
  camera->flash().Put(0, blank.data(), 2);
  camera->PowerOn();
  auto boot = UpdaterFor(camera, 0, 1, FileOf("wrong.img", usb30test::Fx3Image(
                                                                {{0x40003000, {9}}}, 0x40003000)));
  // A wrong image leaves the boot loader on the bus; it never answers the
  // readiness probe, which closes it each time.
  const uint32_t start = clock_.Now();
  EXPECT_EQ("Can not open OpenDeviceUSB30", Thrown([&] { boot->EmergencyBoot(); }));
  EXPECT_GE(clock_.Now() - start, 40000u);
  EXPECT_EQ(Camera::Running::kBootLoader, camera->running());
  EXPECT_EQ(0, UsbUsageCount());

  // The firmware comes up but never tells it is ready.
  Setup never;
  never.ready_after_ms = Camera::kNeverReady;
  Camera* slow = NewCamera(never);
  slow->flash().Put(0, blank.data(), 2);
  slow->PowerOn();
  auto again = UpdaterFor(slow, 0, 1, FileOf("ram.img", RamImage()));
  EXPECT_EQ("Timeout re-opening device", Thrown([&] { again->EmergencyBoot(); }));
  EXPECT_EQ(Camera::Running::kFirmware, slow->running());
  EXPECT_EQ(0, UsbUsageCount());
}

TEST_F(Usb30Select, EmergencyBootWithoutTheCameraOnTheBus) {
  const Bytes blank(2, 0xFF);
  // Nothing there at all: the open fails before any request.
  {
    Camera* camera = NewCamera(OfType(0));
    camera->flash().Put(0, blank.data(), 2);
    camera->PowerOn();
    auto boot = UpdaterFor(camera, 0, 1, FileOf("ram.img", RamImage()));
    Unplug(camera);
    EXPECT_EQ("Can not open USB3 device using kavri driver",
              Thrown([&] { boot->EmergencyBoot(); }));
    EXPECT_EQ(0, camera->boot_loader_starts());
    EXPECT_EQ(0, UsbUsageCount());
  }
  // The boot loader takes the image and leaves, and nothing comes back.
  struct Row {
    const char* name;
    bool other_camera;
    const char* text;
  };
  const Row rows[] = {
      {"alone on the bus", false, "Camera not connected"},
      // The other camera ends the polls but is never taken for this one.
      {"beside another camera", true, "Can not open OpenDeviceUSB30"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Camera* other = row.other_camera ? NewCamera(OfType(0)) : nullptr;
    Camera* camera = NewCamera(OfType(0));
    camera->flash().Put(0, blank.data(), 2);
    camera->PowerOn();
    camera->LoseRamStarts(true);
    auto boot = UpdaterFor(camera, 0, 1, FileOf("ram.img", RamImage()));
    std::vector<unsigned> reports;
    boot->SetProgressCallback(
        [](unsigned percent, void* context) {
          static_cast<std::vector<unsigned>*>(context)->push_back(percent);
          return 0;
        },
        &reports);
    const size_t other_commands = other != nullptr ? other->commands().size() : 0;
    const uint32_t start = clock_.Now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(row.text, Thrown([&] { boot->EmergencyBoot(); }));
    testing::internal::GetCapturedStdout();
    const uint32_t spent = clock_.Now() - start;
    EXPECT_EQ(1, camera->boot_loader_starts());
    EXPECT_EQ(Camera::Running::kOff, camera->running());
    if (other == nullptr) {
      // 41 empty polls a second apart, each but the last reporting.
      EXPECT_GE(spent, 40000u);
      EXPECT_LT(spent, 41000u);
      ASSERT_EQ(40u, reports.size());
      EXPECT_EQ(2u, reports.front());
      EXPECT_EQ(100u, reports.back());
    } else {
      // The wait for the camera's own return runs out instead.
      EXPECT_GE(spent, 40000u);
      EXPECT_EQ(other_commands, other->commands().size());
      Unplug(other);
    }
    EXPECT_EQ(0, UsbUsageCount());
    Unplug(camera);
  }
}

TEST_F(Usb30Select, AResetStartsTheCameraFromItsFlash) {
  Camera* camera = NewCamera(OfType(0));
  const Bytes image = Pattern(500, 0x19);
  const std::string file = FileOf("cpu1.bin", image);
  // Programmed without its signature, CPU1 does not start at the reset.
  auto unsigned_update = UpdaterFor(camera, 0, 1, file);
  unsigned_update->SetNoSignature(true);
  EXPECT_TRUE(unsigned_update->UpdateFirmware());
  const uint16_t before = camera->bus_address();
  unsigned_update->ResetCamera();
  EXPECT_EQ(1, camera->reset_requests());
  EXPECT_NE(before, camera->bus_address());
  EXPECT_EQ(Camera::Running::kBootLoader, camera->running());
  // Back through the boot loader, a signed update and a reset start it.
  EXPECT_TRUE(UpdaterFor(camera, 0, 1, FileOf("ram.img", RamImage()))->EmergencyBoot());
  EXPECT_EQ(Camera::Running::kFirmware, camera->running());
  auto update = UpdaterFor(camera, 0, 1, file);
  EXPECT_TRUE(update->UpdateFirmware());
  update->ResetCamera();
  EXPECT_EQ(2, camera->reset_requests());
  EXPECT_EQ(Camera::Running::kFirmware, camera->running());
  EXPECT_EQ(image, camera->flash().Bytes(0, image.size()));
  EXPECT_TRUE(UpdaterFor(camera, 0, 1, file)->VerifyFirmware());
  EXPECT_EQ(0, UsbUsageCount());
}

// ---- power cuts ----

class Usb30PowerCut : public Usb30UpdaterTest {
 protected:
  struct Item {
    const char* name;
    int32_t type;
    size_t image_size;
  };

  // The flash outside [start, start + size).
  static Bytes Outside(Camera* camera, uint32_t start, uint32_t size) {
    Bytes all = camera->flash().Bytes(0, 8u << 20);
    all.erase(all.begin() + start, all.begin() + start + size);
    return all;
  }

  // The memories of a camera with second controllers. Copying the large
  // ones is slow: a campaign checks them once at its end instead of after
  // each cut (a change would stay, as nothing puts them back).
  struct Memories {
    Bytes spi, stm32, c51_flash, c51_eeprom;
  };
  Memories Snapshot(Camera* camera, bool large) const {
    Memories m{{},
               {},
               kit_->C51Flash(0, Fx3Controllers::kC51FlashSize),
               kit_->C51Eeprom(0, Fx3Controllers::kC51EepromSize)};
    if (large) {
      m.spi = camera->flash().Bytes(0, 8u << 20);
      m.stm32 = kit_->Stm32(Fx3Controllers::kStm32Base, Fx3Controllers::kStm32Size);
    }
    return m;
  }
  // The names of the memories that differ ("" when none does).
  static std::string Differing(const Memories& a, const Memories& b) {
    std::string out;
    if (a.spi != b.spi) out += " spi";
    if (a.stm32 != b.stm32) out += " stm32";
    if (a.c51_flash != b.c51_flash) out += " c51_flash";
    if (a.c51_eeprom != b.c51_eeprom) out += " c51_eeprom";
    return out;
  }

  // The kinds of the flash-changing requests of a whole update of the item
  // (one letter each, see flash_change_kinds).
  std::string ChangesOf(const Item& item, const std::string& file) {
    Camera* camera = NewCamera(OfType(0));
    auto u = UpdaterFor(camera, 0, item.type, file);
    EXPECT_TRUE(u->UpdateFirmware());
    Unplug(camera);
    return camera->flash_change_kinds();
  }

  // The changes (numbered from 1) a campaign cuts the power at, given the
  // kinds of a whole update's changes. Under CTest: of each run of changes
  // of one kind (the sector erases, the program pieces, the signature
  // after them, ...) its first, its middle and its last, so that every
  // step of the update is cut at its start, inside and at its end. Soaking:
  // every change.
  static std::vector<int> CutsOf(const std::string& kinds) {
    std::vector<int> cuts;
    const int count = static_cast<int>(kinds.size());
    for (int first = 0; first < count;) {
      int last = first;
      while (last + 1 < count && kinds[last + 1] == kinds[first]) ++last;
      for (int n = first; n <= last; ++n) {
        if (kvtest::Soaking() || n == first || n == last || n == (first + last) / 2) {
          cuts.push_back(n + 1);
        }
      }
      first = last + 1;
    }
    return cuts;
  }
};

TEST_F(Usb30PowerCut, SpiItemsEndOldNewOrProgrammableAgain) {
  const Item items[] = {
      {"CPU1", 1, 200}, {"FPGA1", 10, 300}, {"FPGA2", 11, 300}, {"manifest", 20, 100}};
  for (const Item& item : items) {
    const Bytes image = Pattern(item.image_size, static_cast<uint8_t>(0x90 + item.type));
    const std::string file = FileOf(std::string(item.name) + ".bin", image);
    const Usb30ItemRegion region = PlaceUsb30Item(BuildUsb30FlashMap(0), item.type);
    const std::string kinds = ChangesOf(item, file);
    const int changes = static_cast<int>(kinds.size());
    ASSERT_GT(changes, 2) << item.name;
    // One camera per item, its region put back before each cut.
    Camera* camera = NewCamera(OfType(0));
    const Bytes old_region = camera->flash().Bytes(region.start, region.size);
    const Bytes old(old_region.begin(), old_region.begin() + item.image_size);
    const Bytes outside = Outside(camera, region.start, region.size);
    // Short form: each step's first, middle and last change (CutsOf).
    for (int n : CutsOf(kinds)) {
      SCOPED_TRACE(testing::Message() << item.name << " cut at change " << n << " of " << changes
                                      << " (" << kinds << ")");
      camera->ForgetHistory();
      camera->flash().Put(region.start, old_region.data(), old_region.size());
      camera->PowerOn();
      ASSERT_EQ(Camera::Running::kFirmware, camera->running());
      camera->CutPowerAtFlashChange(n);
      auto u = UpdaterFor(camera, 0, item.type, file);
      EXPECT_NE("", Thrown([&] { u->UpdateFirmware(); }));
      EXPECT_EQ(Camera::Running::kOff, camera->running());
      camera->PowerOn();
      const Bytes now = camera->flash().Bytes(region.start, item.image_size);
      if (camera->running() == Camera::Running::kFirmware) {
        if (item.type == 1) {
          // Only a whole image carries the signature.
          EXPECT_TRUE(now == old || now == image);
        }
      } else {
        ASSERT_EQ(1, item.type) << "only CPU1 decides the boot";
        EXPECT_EQ(Bytes({0xFF, 0xFF}), Bytes(now.begin(), now.begin() + 2));
        auto boot = UpdaterFor(camera, 0, 1, FileOf("ram.img", RamImage()));
        EXPECT_TRUE(boot->EmergencyBoot());
      }
      // A second run ends on the new item.
      auto again = UpdaterFor(camera, 0, item.type, file);
      EXPECT_TRUE(again->UpdateFirmware());
      camera->PowerOn();
      EXPECT_EQ(Camera::Running::kFirmware, camera->running());
      EXPECT_EQ(image, camera->flash().Bytes(region.start, item.image_size));
      if (HasFailure()) break;
    }
    // Nothing outside the region changed in any run (only the region is put
    // back before each cut, so a stray change would still be there).
    EXPECT_EQ(outside, Outside(camera, region.start, region.size)) << item.name;
    Unplug(camera);
  }
}

TEST_F(Usb30PowerCut, CameraDataEndsOldOrNewNeverErasedWhenTheCameraReturns) {
  struct DataItem {
    const char* name;
    int32_t type;
    const char* value;
    uint32_t start;
    uint32_t info_format;  // of the camera's device-information record
  };
  // The rewrite of type 53 sets no flag: a record of format 1 makes it
  // change the region (the upgrade to format 2).
  const DataItem items[] = {{"descriptor", 30, "", 0x40000, 3},
                            {"USB3 Vision flag", 50, "1", 0x50000, 3},
                            {"second flag", 51, "1", 0x50000, 3},
                            {"device-information rewrite", 53, "0", 0x50000, 1}};
  for (const DataItem& item : items) {
    // One camera per item, its flash put back before each cut.
    Setup setup = OfType(2);
    setup.info_format = item.info_format;
    Camera* camera = NewCamera(setup);
    // The map in flash is another type's: the rewrite changes it.
    const FlashMap other = BuildUsb30FlashMap(1);
    camera->flash().Put(0x40000, other.words, sizeof(other));
    const Bytes old = camera->flash().Bytes(item.start, 0x10000);
    const Bytes outside = Outside(camera, item.start, 0x10000);
    // Flash-changing requests of a whole rewrite.
    const int before = camera->flash_changes();
    EXPECT_TRUE(UpdaterFor(camera, 2, item.type, item.value)->UpdateFirmware());
    const int changes = camera->flash_changes() - before;
    const std::string kinds = camera->flash_change_kinds().substr(before);
    const Bytes expected_new = camera->flash().Bytes(item.start, 0x10000);
    ASSERT_NE(old, expected_new) << item.name;
    ASSERT_GT(changes, 2) << item.name;
    // Short form: the erase, and the first, a middle and the last program
    // piece (CutsOf); soaking, every change.
    for (int n : CutsOf(kinds)) {
      SCOPED_TRACE(testing::Message() << item.name << " cut at change " << n << " of " << changes);
      camera->ForgetHistory();  // thousands of requests a run
      camera->flash().Put(item.start, old.data(), old.size());
      camera->CutPowerAtFlashChange(n);
      // The camera is back three seconds after the cut.
      uint32_t cut_at = 0;
      const int listener = clock_.AddListener([&](uint32_t now) {
        if (camera->running() == Camera::Running::kOff) {
          if (cut_at == 0) cut_at = now;
          if (now - cut_at >= 3000) camera->PowerOn();
        }
      });
      auto u = UpdaterFor(camera, 2, item.type, item.value);
      testing::internal::CaptureStdout();
      const std::string thrown = Thrown([&] { u->UpdateFirmware(); });
      const std::string printed = testing::internal::GetCapturedStdout();
      clock_.RemoveListener(listener);
      EXPECT_NE("", thrown);
      EXPECT_EQ(Camera::Running::kFirmware, camera->running());
      EXPECT_NE(std::string::npos, printed.find("The camera data was written back")) << printed;
      const Bytes now = camera->flash().Bytes(item.start, 0x10000);
      EXPECT_TRUE(now == old || now == expected_new);
      EXPECT_EQ(old, ReadFile(u->last_backup_file()));
      if (HasFailure()) break;
    }
    // Nothing outside the region changed in any run (only the region is put
    // back before each cut, so a stray change would still be there).
    EXPECT_EQ(outside, Outside(camera, item.start, 0x10000)) << item.name;
    Unplug(camera);
  }
}

TEST_F(Usb30PowerCut, Stm32ItemEndsOldNewOrProgrammableAgain) {
  Setup setup;
  setup.controllers.second = Fx3Controllers::Second::kStm32;
  const Bytes image = Pattern(0x600, 0x5A);
  const std::string file = FileOf("cpu5.bin", image);
  std::string kinds;
  {
    Camera* camera = NewCamera(setup);
    EXPECT_TRUE(UpdaterFor(camera, 0, 5, file)->UpdateFirmware());
    kinds = camera->flash_change_kinds();
    Unplug(camera);
  }
  // Eight sector erases, then the program pieces.
  ASSERT_EQ(std::string(8, 'E'), kinds.substr(0, 8)) << kinds;
  ASSERT_GT(kinds.size(), 8u);
  // Short form: the first, a middle and the last erase and program piece
  // (CutsOf); soaking, every change.
  for (int n : CutsOf(kinds)) {
    SCOPED_TRACE(testing::Message() << "cut at change " << n << " of " << kinds);
    Camera* camera = NewCamera(setup);
    const Bytes old = Pattern(0x600, 0x11);
    kit_->PutStm32(Fx3Controllers::kStm32Base, old);
    const Bytes spi = camera->flash().Bytes(0, 8u << 20);
    camera->CutPowerAtFlashChange(n);
    EXPECT_NE("", Thrown([&] { UpdaterFor(camera, 0, 5, file)->UpdateFirmware(); }));
    camera->PowerOn();
    EXPECT_EQ(Camera::Running::kFirmware, camera->running());
    EXPECT_TRUE(UpdaterFor(camera, 0, 5, file)->UpdateFirmware());
    EXPECT_EQ(image, kit_->Stm32(Fx3Controllers::kStm32Base, image.size()));
    EXPECT_EQ(spi, camera->flash().Bytes(0, 8u << 20));
    Unplug(camera);
  }
}

TEST_F(Usb30PowerCut, Cpu2EndsOldNewOrProgrammableAgainThroughItsRequestAndReset) {
  Setup setup;
  setup.camera_type = 1;
  setup.controllers.second = Fx3Controllers::Second::kStm32;
  Camera* camera = NewCamera(setup);
  const Bytes old_cpu2 = Pattern(0x600, 0x12);
  kit_->PutStm32(Fx3Controllers::kStm32Base, old_cpu2);
  const Bytes old_stm32 = kit_->Stm32(Fx3Controllers::kStm32Base, 0x80000);
  const Bytes image = Pattern(0x600, 0x2C);
  const std::string file = FileOf("cpu2.bin", image);
  const Bytes old_info = camera->flash().Bytes(0x50000, 0x10000);
  const Bytes outside = Outside(camera, 0x50000, 0x10000);
  // A whole update: the request-bit rewrite, the reset, then the STM32F4xx
  // (whose own changes a CPU5 update of the same image counts).
  int before = camera->flash_changes();
  EXPECT_TRUE(UpdaterFor(camera, 1, 2, file)->UpdateFirmware());
  const int changes = camera->flash_changes() - before;
  const std::string kinds = camera->flash_change_kinds().substr(before);
  const Bytes new_info = camera->flash().Bytes(0x50000, 0x10000);
  ASSERT_EQ(0x4, new_info[288] & 0x4);
  before = camera->flash_changes();
  EXPECT_TRUE(UpdaterFor(camera, 1, 5, file)->UpdateFirmware());
  const int rewrite = changes - (camera->flash_changes() - before);
  ASSERT_GT(rewrite, 2);
  ASSERT_GT(changes, rewrite + 8);
  // Of the rewrite (every change of which the device-information campaign
  // cuts) its first two and its last; of the STM32F4xx every change when
  // soaking, else the first, a middle and the last erase and program piece
  // (CutsOf).
  std::vector<int> cuts;
  for (int n : CutsOf(kinds.substr(rewrite))) cuts.push_back(rewrite + n);
  cuts.insert(cuts.begin(), {1, 2, rewrite});
  for (int n : cuts) {
    SCOPED_TRACE(testing::Message() << "cut at change " << n << " of " << changes << ", "
                                    << rewrite << " in the rewrite");
    camera->ForgetHistory();
    camera->flash().Put(0x50000, old_info.data(), old_info.size());
    kit_->PutStm32(Fx3Controllers::kStm32Base, old_stm32);
    camera->CutPowerAtFlashChange(n);
    // The camera is back three seconds after the cut.
    uint32_t cut_at = 0;
    const int listener = clock_.AddListener([&](uint32_t now) {
      if (camera->running() == Camera::Running::kOff) {
        if (cut_at == 0) cut_at = now;
        if (now - cut_at >= 3000) camera->PowerOn();
      }
    });
    testing::internal::CaptureStdout();
    EXPECT_NE("", Thrown([&] { UpdaterFor(camera, 1, 2, file)->UpdateFirmware(); }));
    testing::internal::GetCapturedStdout();
    clock_.RemoveListener(listener);
    if (camera->running() == Camera::Running::kOff) camera->PowerOn();
    EXPECT_EQ(Camera::Running::kFirmware, camera->running());
    const Bytes info = camera->flash().Bytes(0x50000, 0x10000);
    EXPECT_TRUE(info == old_info || info == new_info);
    // A second run ends on the new CPU2 with the request bit set.
    EXPECT_TRUE(UpdaterFor(camera, 1, 2, file)->UpdateFirmware());
    EXPECT_EQ(image, kit_->Stm32(Fx3Controllers::kStm32Base, image.size()));
    EXPECT_EQ(new_info, camera->flash().Bytes(0x50000, 0x10000));
    if (HasFailure()) break;
  }
  EXPECT_EQ(outside, Outside(camera, 0x50000, 0x10000));
}

TEST_F(Usb30PowerCut, MicrocontrollerItemsEndOldNewOrProgrammableAgain) {
  Fx3Controllers::Options c51;
  c51.loader = Fx3Controllers::Loader::kNew;
  Fx3Controllers::Options c2;
  c2.second = Fx3Controllers::Second::kC2;
  struct Row {
    const char* name;
    int32_t type;
    Fx3Controllers::Options controllers;
    size_t image_size;
    uint32_t first;  // CPU4's range in the image (end 0: the image's end)
    uint32_t end;
    const char* memory;  // the one memory a cut may leave changed
  };
  const Row rows[] = {
      {"CPU3", 3, c51, 0x900, 0, 0, " c51_flash"},
      {"CPU4", 4, c51, 0x700, 0x40, 0x640, " c51_eeprom"},
      {"MCU1", 6, c2, 3000, 0, 0, " c51_flash"},
  };
  for (const Row& row : rows) {
    Setup setup;
    setup.controllers = row.controllers;
    Camera* camera = NewCamera(setup);
    // Old contents in every memory of the camera.
    kit_->PutStm32(Fx3Controllers::kStm32Base, Pattern(0x8000, 0x2B));
    kit_->PutC51Flash(0, Pattern(Fx3Controllers::kC51FlashSize, 0xC3));
    kit_->PutC51Eeprom(0, Pattern(Fx3Controllers::kC51EepromSize, 0xE4));
    Bytes image = Pattern(row.image_size, static_cast<uint8_t>(0x70 + row.type));
    if (row.type == 3) {
      image[1] = 0x08;  // CPU3 length 0x0880 from bytes 1 and 2
      image[2] = 0x80;
    }
    const std::string file = FileOf(std::string(row.name) + ".bin", image);
    auto update = [&] {
      auto u = UpdaterFor(camera, 0, row.type, file);
      u->SetFirmwareStart(row.first);
      u->SetFirmwareEnd(row.end);
      return u->UpdateFirmware();
    };
    const Memories old = Snapshot(camera, true);
    // A whole update: its flash-changing requests and what it leaves.
    const int before = camera->flash_changes();
    EXPECT_TRUE(update());
    const int changes = camera->flash_changes() - before;
    const std::string kinds = camera->flash_change_kinds().substr(before);
    const Memories updated = Snapshot(camera, true);
    ASSERT_EQ(row.memory, Differing(old, updated)) << row.name;
    ASSERT_GT(changes, 1) << row.name;
    Memories small_old = old;
    Memories small_updated = updated;
    small_old.spi = small_old.stm32 = small_updated.spi = small_updated.stm32 = {};
    // Short form: the first, a middle and the last change of each step
    // (CutsOf); soaking, every change.
    for (int n : CutsOf(kinds)) {
      SCOPED_TRACE(testing::Message() << row.name << " cut at change " << n << " of " << changes
                                      << " (" << kinds << ")");
      camera->ForgetHistory();
      kit_->PutC51Flash(0, old.c51_flash);
      kit_->PutC51Eeprom(0, old.c51_eeprom);
      camera->CutPowerAtFlashChange(n);
      EXPECT_NE("", Thrown([&] { update(); }));
      EXPECT_EQ(Camera::Running::kOff, camera->running());
      camera->PowerOn();
      EXPECT_EQ(Camera::Running::kFirmware, camera->running());
      // Old, new or torn: only the item's own memory may have changed.
      const std::string changed = Differing(small_old, Snapshot(camera, false));
      EXPECT_TRUE(changed.empty() || changed == row.memory) << changed;
      // A second run programs it.
      EXPECT_TRUE(update());
      EXPECT_EQ("", Differing(small_updated, Snapshot(camera, false)));
      EXPECT_EQ(Camera::Running::kFirmware, camera->running());
      if (HasFailure()) break;
    }
    // The SPI flash and the STM32F4xx were never touched.
    EXPECT_EQ("", Differing(updated, Snapshot(camera, true))) << row.name;
    Unplug(camera);
  }
}

}  // namespace
}  // namespace usb30updater
