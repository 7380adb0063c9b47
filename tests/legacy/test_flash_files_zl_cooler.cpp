// The zl family's copy of the loaded cooler settings in the camera's flash:
// "<serial>.tng" on volume "mmf1" of the kit camera's SPI flash, written once
// after a load from the settings file and never over an existing copy.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comStuff.h"
#include "legacy/zlFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFlashFiles.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztResources.h"
#include "tests/legacy/flash_camera_fixture.h"
#include "tests/support/temp_dir.h"

namespace zl_cooler_flash_test {

constexpr uint32_t kZlCode = ('Z' << 24) | ('L' << 16) | ('0' << 8) | '1';
constexpr char kCopyName[] = "00A1B2C3.tng";  // the fixture camera's serial code
static_assert(flashtest::kSerial == 0x00A1B2C3);

// Every word the flash copy holds differs from its default, and the offsets
// have fractions, signs and more than one integer digit.
const std::string kSettings =
    "[Settings]\nSerialNumber = 0\n"
    "[Camera]\nTTP = 1\nTKF = 2\nTKP = 3\nTKI = 4\nTKD = 5\nTMAX0 = 6\nTMAX1 = 7\n"
    "FTP = 8\nFKP = 9\nFKF = 10\nFMAX = 11\n"
    "[Cooler]\nTTP = 21\nTKF = 22\nTKP = 23\nTKI = 24\nTKD = 25\nTMAX0 = 26\nTMAX1 = 27\n"
    "FTP = 28\nFKP = 29\nFKF = 30\nFMAX = 65535\n"
    "[Cooler_00A1B2C3]\nTTP = 40000\n"
    "[TADJ]\nTADJ_00A1B2C3 = 0.5 -1.25 2 3 4 5 60.125 -7\n";
const std::string kCopy =
    "TADJ=0.500000-1.2500002.0000003.0000004.0000005.00000060.125000-7.000000\n"
    "XC_TTP=1\nXC_TKF=2\nXC_TKP=3\nXC_TKI=4\nXC_TKD=5\nXC_TMAX0=6\nXC_TMAX1=7\n"
    "XC_FTP=8\nXC_FKP=9\nXC_FKF=10\nXC_TMAX=11\n"
    "XH_TTP=40000\nXH_TKF=22\nXH_TKP=23\nXH_TKI=24\nXH_TKD=25\nXH_TMAX0=26\nXH_TMAX1=27\n"
    "XH_FTP=28\nXH_FKP=29\nXH_FKF=30\nXH_TMAX=65535\n";

// The fixture camera as a zl camera with cooler settings, a formatted
// volume and a private install directory.
class FlashFilesZlCooler : public flashtest::FlashCamera {
 protected:
  void SetUp() override {
    FlashCamera::SetUp();
    ASSERT_TRUE(OpenCamera(1));
    camera_ctx_ = handle_->camera;
    *ztctx::model_code(camera_ctx_) = kZlCode;
    install_dir_ = install_.path().string() + "/";
    previous_install_ = com_SetInstallDirectory(install_dir_.c_str());
    previous_models_ = zlSetCoolerModels(&models_);
    previous_resources_ = ztSetResourceTable(&resources_);
    Format();
  }
  void TearDown() override {
    ztSetResourceTable(previous_resources_);
    zlSetCoolerModels(previous_models_);
    com_SetInstallDirectory(previous_install_);
    FlashCamera::TearDown();
  }

  // The copy's text, or the read's answer when it fails.
  std::string ReadCopy() {
    std::vector<char> buffer(4096);
    uint32_t size = static_cast<uint32_t>(buffer.size());
    const int32_t result = kvReadFileFFS(handle_, kCopyName, buffer.data(), &size);
    if (result != KV_OK) return "<" + std::to_string(result) + ">";
    return std::string(buffer.data(), size);
  }
  int32_t Load() { return zl_LoadCoolerSettings(handle_, camera_ctx_); }

  kvtest::TempDir install_{"zl_cooler_flash"};
  std::string install_dir_;
  const char* previous_install_ = nullptr;
  ZlCoolerModelRow rows_[1] = {{kZlCode, 139}};
  ZlCoolerModelTable models_{rows_, 1};
  const ZlCoolerModelTable* previous_models_ = nullptr;
  // One built-in copy (139) that the loads without a file read.
  const std::string builtin_ = "[Camera]\nTTP\t= 1234\n";
  ZtResource resource_{139, reinterpret_cast<const uint8_t*>(builtin_.data()),
                       reinterpret_cast<const uint8_t*>(builtin_.data()) + builtin_.size()};
  ZtResourceTable resources_{&resource_, 1};
  const ZtResourceTable* previous_resources_ = nullptr;
  _CAMERA* camera_ctx_ = nullptr;
};

TEST_F(FlashFilesZlCooler, ALoadFromTheFileWritesTheCopyOnceWithTheLoadedSettings) {
  install_.File("ZL01.tng", kSettings);
  ASSERT_EQ(KV_OK, Load());
  EXPECT_EQ(kCopy, ReadCopy());

  // A later load from another file leaves the copy as it was.
  install_.File("ZL01.tng", "[Camera]\nTTP = 555\n");
  ASSERT_EQ(KV_OK, Load());
  EXPECT_EQ(555, ztctx::regulation_set_1(camera_ctx_)[0]) << "the load itself goes on";
  EXPECT_EQ(kCopy, ReadCopy());
}

TEST_F(FlashFilesZlCooler, AnExistingCopyIsLeftAlone) {
  const std::string old = "TADJ=old\n";
  ASSERT_EQ(KV_OK,
            kvWriteFileFFS(handle_, kCopyName, old.data(), static_cast<uint32_t>(old.size())));
  install_.File("ZL01.tng", kSettings);
  ASSERT_EQ(KV_OK, Load());
  EXPECT_EQ(1, ztctx::regulation_set_1(camera_ctx_)[0]);
  EXPECT_EQ(old, ReadCopy());
}

TEST_F(FlashFilesZlCooler, OnlyALoadFromTheFileWritesACopy) {
  const std::string missing = "<" + std::to_string(KV_FFS_FILE_NOT_FOUND) + ">";
  // No settings file: the built-in copy is read, nothing goes to the flash.
  ASSERT_EQ(KV_OK, Load());
  EXPECT_EQ(1234, ztctx::regulation_set_1(camera_ctx_)[0]);
  EXPECT_EQ(missing, ReadCopy());
  // A file of another camera is refused before the flash.
  std::string other = kSettings;
  other.replace(other.find("SerialNumber = 0"), 16, "SerialNumber = 1");
  install_.File("ZL01.tng", other);
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, Load());
  EXPECT_EQ(missing, ReadCopy());
}

TEST_F(FlashFilesZlCooler, WithoutAFileSystemTheLoadAnswers0AndWritesNoCopy) {
  install_.File("ZL01.tng", kSettings);
  SetFamily(2);  // a family without flash files: no file system instance
  const size_t requests = Requests();
  EXPECT_EQ(KV_OK, Load());
  EXPECT_EQ(1, ztctx::regulation_set_1(camera_ctx_)[0]);
  EXPECT_EQ(requests, Requests()) << "the flash is not touched";
  SetFamily(1);
  EXPECT_EQ("<" + std::to_string(KV_FFS_FILE_NOT_FOUND) + ">", ReadCopy());
}

// A copy the flash does not take whole (a refused program, a power cut)
// never stands under the copy's name, where a later load would keep it for
// good: the next load from the file writes the whole copy.
TEST_F(FlashFilesZlCooler, ACopyCutShortIsWrittenWholeByTheNextLoad) {
  using Fault = fakehw::UsbSpiFlash::Fault;
  for (const bool power_cut : {false, true}) {
    SCOPED_TRACE(power_cut ? "a power cut" : "a refused program");
    Format();
    install_.File("ZL01.tng", kSettings);
    kvtest::NorFlash* flash = &camera_->flash();
    // The copy's second set reaches the flash in the page that holds it.
    camera_->spi().PlanFaultWhen(
        [power_cut, flash](const fakehw::UsbSpiFlash::Request& r) {
          const std::string sent(r.data.begin(), r.data.end());
          if (sent.find("XH_TKF=22") == std::string::npos) return false;
          if (power_cut) flash->CutPowerAfter(0);
          return true;
        },
        Fault::kRefuse);
    ASSERT_EQ(KV_OK, Load()) << "the load itself goes on";
    if (power_cut) flash->PowerOn();
    EXPECT_NE(kCopy, ReadCopy());
    ASSERT_EQ(KV_OK, Load());
    EXPECT_EQ(kCopy, ReadCopy());
  }
}

}  // namespace zl_cooler_flash_test
