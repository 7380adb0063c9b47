// The firmware flash of the ZV and AR1820HS USB cameras, whose controller
// serves the flash's read set-up and the FPGA register select with the same
// request (0xE4, 228): the partition descriptor and flash bytes read through
// the USB back end, between FPGA register reads of the family's device
// access, each reaching its own part.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "Layers/DAL/DAL_USB_ZA_AR1820HS.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "platform/os_layer.h"
#include "tests/Layers/MAL/usb_flash_rigs.h"
#include "tests/support/fake_hw/ar1820hs_personality.h"
#include "tests/support/fake_hw/mcu_personality.h"

namespace test_mal_usb_fpga_cameras_test {
namespace {

using fakehw::UsbSpiFlash;
using usbflash::Pattern;

constexpr uint32_t kFpgaRegister = 4;
constexpr uint32_t kDataArea = 0x300000;
constexpr uint32_t kDataSize = 0x80000;
constexpr uint64_t kBytesAt = 0x123456;

struct Family {
  const char* name;
  void (*fill)(DAL_Context*);
  uint32_t fpga_value;  // what the camera's register holds (ZV: 16 bits)
};
void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

class FpgaCameraFlash : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    fakehw::UsbCommandResponder* responder = &camera_.responder();
    fakehw::AttachSpiFlash(responder, &relay_);
    if (std::string(GetParam().name) == "ZV") {
      zv_.Attach(responder, &relay_);
      zv_.Set(kFpgaRegister, GetParam().fpga_value);
    } else {
      ar_.Attach(responder, &relay_);
      ar_.SetFpga(kFpgaRegister, GetParam().fpga_value);
    }
    DAL_Context* dal = camera_.ctx();
    dal->resource_lock = CreateMutex(nullptr, 0, nullptr);
    GetParam().fill(dal);
    mal_.DAL_context = dal;
    MAL_USB_Fill_Handlers(&mal_);

    std::vector<uint8_t> d(MAL_USB_DESCRIPTOR_SIZE, 0);
    auto put = [&](size_t at, uint32_t v) { std::memcpy(d.data() + at, &v, 4); };
    put(4, MAL_USB_DESCRIPTOR_SIZE);
    put(48, kDataArea);
    put(52, kDataSize);
    chip_.Put(MAL_USB_DESCRIPTOR_ADDRESS, d.data(), d.size());
    chip_.Put(kBytesAt, bytes_.data(), bytes_.size());
  }
  void TearDown() override { CloseHandle(camera_.ctx()->resource_lock); }

  uint32_t ReadFpga() {
    uint32_t value = 0;
    DAL_Context* dal = camera_.ctx();
    EXPECT_EQ(GC_ERR_SUCCESS, dal->handlers.GetReg(dal, DAL_UNIT_CAMERA_REG, kFpgaRegister, &value));
    return value;
  }

  size_t ReadSetups() const {
    size_t n = 0;
    for (const UsbSpiFlash::Request& r : relay_.requests()) n += r.code == UsbSpiFlash::kReadSetup;
    return n;
  }

  usbtest::UsbTestCamera camera_;
  kvtest::NorFlash chip_{usbflash::kChipSize, usbflash::kChipBlock};
  UsbSpiFlash relay_{&chip_};
  fakehw::ZvFpgaRegisters zv_;
  fakehw::Ar1820hsPersonality ar_;
  MAL_Context mal_{};
  const std::vector<uint8_t> bytes_ = Pattern(600, 7);
};

TEST_P(FpgaCameraFlash, FlashReadsAndFpgaRegisterReadsEachReachTheirPart) {
  EXPECT_EQ(ReadFpga(), GetParam().fpga_value);

  ASSERT_EQ(GC_ERR_SUCCESS, USB_GetDevice_Partitions(&mal_, nullptr, nullptr));
  EXPECT_EQ(mal_.memory_info.data_area_offset, kDataArea);
  EXPECT_EQ(mal_.memory_info.data_area_size, kDataSize);
  EXPECT_EQ(mal_.memory_info.sector_size_bytes, MAL_USB_SECTOR_SIZE);

  EXPECT_EQ(ReadFpga(), GetParam().fpga_value);

  std::vector<uint8_t> got(bytes_.size(), 0);
  ASSERT_EQ(GC_ERR_SUCCESS, mal_.handlers.Flash_Read(&mal_, kBytesAt, got.data(), got.size()));
  EXPECT_EQ(got, bytes_);
  EXPECT_EQ(ReadFpga(), GetParam().fpga_value);

  // One set-up for the descriptor, three for the 600 bytes: the register
  // selects never reached the flash.
  EXPECT_EQ(ReadSetups(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Families, FpgaCameraFlash,
                         ::testing::Values(Family{"ZV", DAL_USB_ZV_Fill_Handlers, 0x1234},
                                           Family{"AR1820HS", DAL_USB_ZA_AR1820HS_Fill_Handlers,
                                                  0x12345678}),
                         [](const ::testing::TestParamInfo<Family>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

}  // namespace test_mal_usb_fpga_cameras_test
