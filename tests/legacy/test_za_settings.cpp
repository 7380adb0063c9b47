// The za family's temperature, factory texts and settings slots through the
// legacy API (ztGetTemperatureEx, ztGetFactoryInfo, ztSetTS_RST, ztSetGPIO,
// ztGetGPIO, ztReadRegEx) on the kit's USB 2.0 camera, opened and
// initialised with a za model-table row.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/w5api.h"
#include "legacy/zaFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "tests/support/fake_hw/legacy_fx2_camera.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_za_profile.h"
#include "tests/support/log_capture.h"

namespace za_settings_test {

using Harness = kvtest::LegacyCameraHarness;

class ZaSettingsProduct : public ::testing::Test {
 protected:
  void TearDown() override { Close(); }

  // Opens and initialises the kit camera as a za camera; `setup` prepares
  // the camera before the open (temperature sensor, EEPROM contents).
  void Init(uint32_t eeprom_size, const std::function<void(fakehw::LegacyFx2Camera*)>& setup) {
    harness_ = std::make_unique<Harness>(kvtest::LegacyHarnessCamera::kKitUsb2,
                                         Harness::kKitUsb2ModelCode);
    fx2_ = eeprom_size == 2048 ? harness_->fx2_camera() : harness_->SetEepromSize(eeprom_size);
    ASSERT_NE(nullptr, fx2_);
    if (setup) setup(fx2_);
    harness_->UseZaFamily(kvtest::ZaProfile({kvtest::ZaTestMode{}}));
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    ASSERT_EQ(&za_GetTemperatureEx, handle_->camera->camera_ftbl.GetTemperatureEx);
  }
  void Close() {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    handle_ = nullptr;
    harness_.reset();
  }

  std::unique_ptr<Harness> harness_;
  fakehw::LegacyFx2Camera* fx2_ = nullptr;
  ZTDEVICEHANDLE* handle_ = nullptr;
};

// ---- temperature ------------------------------------------------------------------------

// The sensor's 1/16 degC steps read back exactly, below zero too.
TEST_F(ZaSettingsProduct, TemperaturesReadBackExactly) {
  Init(2048, [](fakehw::LegacyFx2Camera* camera) { camera->SetTemperature(25.0); });
  for (double celsius : {-20.0, 0.0, 60.0, -0.0625, -55.5, 127.9375}) {
    fx2_->SetTemperature(celsius);
    float housing = 1000, chip = 1000;
    EXPECT_EQ(KV_OK, ztGetTemperatureEx(handle_, &housing, &chip)) << celsius;
    EXPECT_EQ(static_cast<float>(celsius), housing) << celsius;
    EXPECT_EQ(static_cast<float>(celsius), chip) << celsius;
  }
}

TEST_F(ZaSettingsProduct, TemperatureTrace) {
  Init(2048, [](fakehw::LegacyFx2Camera* camera) { camera->SetTemperature(25.0); });
  fx2_->SetTemperature(-0.0625);
  float housing = 0, chip = 0;
  const std::string log = kvtest::LoggedAt(
      KV_DL_TRACE, [&] { EXPECT_EQ(KV_OK, ztGetTemperatureEx(handle_, &housing, &chip)); });
  EXPECT_NE(std::string::npos, log.find("kvAPI: zt40GetTemperatureEx : 0FFF\n"
                                        "kvAPI: zt40GetTemperatureEx : Thousing=-0.1, "
                                        "Tchip=-0.1\n"))
      << log;
}

// Without the sensor's identification at profile time there is no
// temperature, and the sensor is not read.
TEST_F(ZaSettingsProduct, NoTemperatureSensorAnswers12) {
  Init(2048, nullptr);
  fx2_->SetI2cWord(fakehw::LegacyFx2Camera::kTemperatureDevice, 0, 0x1900);
  const size_t before = fx2_->request_count();
  float housing = 7, chip = 7;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztGetTemperatureEx(handle_, &housing, &chip));
  EXPECT_EQ(7.0f, housing);
  EXPECT_EQ(7.0f, chip);
  for (const auto& e : fx2_->Traffic(before)) {
    EXPECT_FALSE(e.kind == fakehw::LegacyFx2Camera::TrafficEntry::kSensorRead &&
                 e.device == fakehw::LegacyFx2Camera::kTemperatureDevice)
        << e;
  }
}

// ---- factory texts ----------------------------------------------------------------------

// The factory record at the start of the EEPROM: the number at 12, texts at
// 32 (b, up to 32 characters), 64 (c, up to 32) and 96 (d, up to 160).
std::vector<uint8_t> FactoryRecord(uint32_t number, const std::string& b, const std::string& c,
                                   const std::string& d) {
  std::vector<uint8_t> record(256 - 12, 0);
  for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(number >> (8 * i));
  auto put = [&record](size_t offset, const std::string& text, size_t room) {
    std::memcpy(record.data() + offset - 12, text.data(), std::min(text.size(), room));
  };
  put(32, b, 32);
  put(64, c, 32);
  put(96, d, 160);
  return record;
}

struct Texts {
  std::unique_ptr<char[]> t[4];
  Texts() {
    for (auto& p : t) {
      p = std::make_unique<char[]>(kZtFactoryInfoTextSize);
      std::memset(p.get(), '?', kZtFactoryInfoTextSize);
    }
  }
  std::string operator[](int i) const { return std::string(t[i].get()); }
};

int32_t GetFactoryInfo(ZTDEVICEHANDLE* handle, Texts& texts, uint32_t* number) {
  return ztGetFactoryInfo(handle, texts.t[0].get(), texts.t[1].get(), texts.t[2].get(),
                          texts.t[3].get(), number);
}

// Both EEPROM sizes; the first text is not the family's (the API's "Empty").
TEST_F(ZaSettingsProduct, FactoryTextsFromTheEeprom) {
  const std::string long_text(200, 'd');
  const std::string full_b(32, 'b');  // no terminator before the next text
  for (uint32_t size : {2048u, 16384u}) {
    Init(size, [&](fakehw::LegacyFx2Camera* camera) {
      camera->SetEeprom(12, FactoryRecord(0xA1B2C3D4u, full_b, "MT9P031 rev 2", long_text));
    });
    Texts texts;
    uint32_t number = 0;
    EXPECT_EQ(KV_OK, GetFactoryInfo(handle_, texts, &number)) << size;
    EXPECT_EQ("Empty", texts[0]) << size;
    EXPECT_EQ(full_b, texts[1]) << size;
    EXPECT_EQ("MT9P031 rev 2", texts[2]) << size;
    EXPECT_EQ(std::string(160, 'd'), texts[3]) << size;
    EXPECT_EQ(0xA1B2C3D4u, number) << size;
    EXPECT_EQ(size, handle_->camera->flash_size) << size;
    Close();
  }
}

// An erased text (first byte 0xFF) reads "Not set"; the others are kept.
TEST_F(ZaSettingsProduct, ErasedFactoryTextsAreNotSet) {
  Init(2048, [](fakehw::LegacyFx2Camera* camera) {
    std::vector<uint8_t> record = FactoryRecord(5, "", "chip", "");
    std::fill(record.begin() + (32 - 12), record.begin() + (64 - 12), 0xFF);
    std::fill(record.begin() + (96 - 12), record.end(), 0xFF);
    camera->SetEeprom(12, record);
  });
  Texts texts;
  uint32_t number = 0;
  EXPECT_EQ(KV_OK, GetFactoryInfo(handle_, texts, &number));
  EXPECT_EQ("Not set", texts[1]);
  EXPECT_EQ("chip", texts[2]);
  EXPECT_EQ("Not set", texts[3]);
  EXPECT_EQ(5u, number);
}

// A failed EEPROM read: the read's answer, the caller's texts and number as
// they were.
TEST_F(ZaSettingsProduct, FailedFactoryReadLeavesNotSet) {
  Init(2048, [](fakehw::LegacyFx2Camera* camera) {
    camera->SetEeprom(12, FactoryRecord(5, "b", "c", "d"));
  });
  fx2_->FailWhen([](const fakehw::LegacyFx2Camera::Request& r) {
    return r.request == 0xB1 && (r.value & 0xF8) == 0x50;
  });
  Texts texts;
  uint32_t number = 77;
  const int32_t result = GetFactoryInfo(handle_, texts, &number);
  EXPECT_EQ(1, result);  // the transport's failed EEPROM read
  for (int i = 0; i < 4; ++i) EXPECT_EQ('?', texts.t[i][0]) << i;
  EXPECT_EQ(77u, number);
}

// ---- settings slots through the API -------------------------------------------------------

TEST_F(ZaSettingsProduct, TimestampResetAndGpioThroughTheApi) {
  Init(2048, nullptr);
  EXPECT_EQ(KV_OK, ztSetTS_RST(handle_, 1, 1, 1, 3));
  EXPECT_EQ(1, fx2_->Register(kZaRegTsValue));
  EXPECT_EQ(7, fx2_->Register(kZaRegTsCode));
  EXPECT_EQ(KV_INVALID_ARG, ztSetTS_RST(handle_, 2, 0, 0, 1));

  fx2_->SetRegister(kZaRegGpioModes, 0x0F01);
  fx2_->SetRegister(kZaRegGpioLevels, 0x0004);
  EXPECT_EQ(KV_OK, ztSetGPIO(handle_, 3, 4));
  EXPECT_EQ(0x0401, fx2_->Register(kZaRegGpioModes));
  uint32_t mode = 0, level = 0;
  EXPECT_EQ(KV_OK, ztGetGPIO(handle_, 3, &mode, &level));
  EXPECT_EQ(0x40000u, mode);
  EXPECT_EQ(1u, level);

  // The register value parameter's buffer is a whole 32-bit integer.
  fx2_->SetRegister(0x30, 0xBEEF);
  uint32_t value = 0xFFFFFFFFu;
  EXPECT_EQ(KV_OK, ztReadRegEx(handle_, 1, 0x30, reinterpret_cast<uint8_t*>(&value)));
  EXPECT_EQ(0xBEEFu, value);
}

}  // namespace za_settings_test
