// The za family's profile set-up and its mode and exposure timing sets, on
// the kit's USB 2.0 camera through the product path (ztOpenDeviceById,
// ztInitializeHardware, then ztSetMode / ztSetExposure / ztSetModeEx).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB20/transport/Usb20Calculators.h"
#include "USB20/transport/Usb20Transport.h"
#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/zaFamily.h"
#include "legacy/zfModeQueue.h"
#include "legacy/zfSequence.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "platform/os_layer.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_za_profile.h"
#include "tests/support/log_capture.h"

namespace za_profile_test {

using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;
using kvtest::ZaTestMode;

constexpr uint32_t kModelCode = LegacyCameraHarness::kKitUsb2ModelCode;
constexpr uint8_t kSensor = kMt9p031Device;
// MT9P031 registers the set-mode calculator programs from a timing set.
constexpr uint16_t kSensorRowStart = 1;
constexpr uint16_t kSensorColumnStart = 2;
constexpr uint16_t kSensorRowSize = 3;
constexpr uint16_t kSensorColumnSize = 4;
constexpr uint16_t kSensorReset = 10;
constexpr uint16_t kSensorGain = 53;
constexpr uint16_t kSensorShutterUpper = 8;
constexpr uint16_t kSensorShutterLower = 9;
constexpr uint8_t kVendorWriteRegister = 0xB3;

std::string ConfigText(const std::string& keys) {
  return std::string("[") + kLegacyConfigSection + "]\n" + keys;
}

ZaTestMode Mode(int32_t width, int32_t height, int32_t min_height = 2) {
  ZaTestMode m;
  m.width = width;
  m.height = height;
  m.min_height = min_height;
  return m;
}

// The kit USB 2.0 camera with the real za family and `profile`, opened and
// initialised by Initialise(); closed when the test ends.
class ZaCamera {
 public:
  explicit ZaCamera(const std::string& profile, const std::string& config_keys = "")
      : harness_(LegacyHarnessCamera::kKitUsb2, kModelCode) {
    harness_.UseZaFamily(profile);
    if (!config_keys.empty()) harness_.AddFile(kLegacyConfigFileName, ConfigText(config_keys));
    fx2()->SetTemperature(25.0);
  }
  ~ZaCamera() {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
  }
  ZaCamera(const ZaCamera&) = delete;
  ZaCamera& operator=(const ZaCamera&) = delete;

  int32_t Initialise() {
    handle_ = harness_.Open();
    if (handle_ == nullptr) return -1;
    return ztInitializeHardware(handle_);
  }
  ZTDEVICEHANDLE* handle() { return handle_; }
  _CAMERA* camera() { return handle_->camera; }
  fakehw::LegacyFx2Camera* fx2() { return harness_.fx2_camera(); }
  LegacyCameraHarness& harness() { return harness_; }

  uint32_t RingIndex() { return *ztctx::descriptor_ring_index(camera()) & 0xFF; }
  TGModeDescriptor* Set(uint32_t index) { return tgRingDescriptor(camera(), index); }
  size_t RegisterWrites() { return fx2()->RequestsOf(kVendorWriteRegister).size(); }

 private:
  LegacyCameraHarness harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
};

// ---- the first parse ----------------------------------------------------------------

TEST(ZaProfileSetUp, FirstParseSetsUpPacketsSensorContextAndTimingSets) {
  struct Case {
    const char* config;
    int32_t sensor_init_disabled;
    uint32_t packet;
    bool sensor_started;
  };
  for (const Case& c : {Case{"", 0, 512, true}, Case{"usb20pktsize=1\n", 0, 1024, true},
                        Case{"usb20pktsize=1\n", 1, 1024, false}}) {
    SCOPED_TRACE(testing::Message() << c.config << " disabled " << c.sensor_init_disabled);
    const int32_t saved = kv3API_CamSensorInitDisabled;
    kv3API_CamSensorInitDisabled = c.sensor_init_disabled;
    // The larger mode second: the sensor's largest size is not the first mode's.
    ZaCamera za(kvtest::ZaProfile({Mode(320, 240), Mode(800, 600)}), c.config);
    const int32_t result = za.Initialise();
    kv3API_CamSensorInitDisabled = saved;
    ASSERT_EQ(KV_OK, result);
    _CAMERA* camera = za.camera();

    DWORD quadlet = 0;
    ASSERT_EQ(0u, za.handle()->transport.ReadQlet(za.handle(), kQlet20PacketSize, &quadlet));
    EXPECT_EQ(c.packet, quadlet);
    EXPECT_EQ(c.packet == 1024 ? 1u : 0u, *ztctx::za_large_packets(camera));
    EXPECT_EQ(c.packet == 1024 ? 1 : 0, camera->stream_usb20_packet_size_flag);
    EXPECT_EQ(c.packet, *ztctx::packet_size(camera));
    EXPECT_EQ(c.packet - *ztctx::packet_header_size(camera),
              *ztctx::za_first_packet_payload(camera));
    EXPECT_EQ(16u, *ztctx::packet_header_size(camera));
    // The sensor start-up (its reset word) and the packet size register.
    EXPECT_EQ(c.sensor_started ? 0x8000 : 0, za.fx2()->I2cWord(kSensor, kSensorReset));
    EXPECT_EQ(c.sensor_started ? c.packet : 0u, za.fx2()->Register(kZaRegPacketSize));

    EXPECT_EQ(384u, *ztctx::bus_speed(camera));
    EXPECT_EQ(256u, *ztctx::pptb(camera));
    EXPECT_EQ(256u, *ztctx::pptb_working(camera));
    EXPECT_EQ(256u, *ztctx::transfer_count(camera));
    EXPECT_EQ(4u, ztAcquisitionStateOf(camera)->field_buffer_count);
    const ZtSettingsState* settings = ztSettingsStateOf(camera);
    EXPECT_EQ(2, settings->shutter_type);
    EXPECT_EQ(0u, settings->min_exposure);
    EXPECT_EQ(10000000u, settings->max_exposure);
    EXPECT_EQ(12u, *ztctx::output_bit_depth(camera));
    EXPECT_EQ(800u, ztctx::za_sensor_max(camera)[0]);
    EXPECT_EQ(600u, ztctx::za_sensor_max(camera)[1]);
    EXPECT_EQ(1u, *ztctx::za_has_temperature_sensor(camera));
    EXPECT_EQ(1u, *ztctx::za_profile_applied(camera));
    EXPECT_EQ(1u, *ztctx::za_profile_parsed(camera));

    // The start mode took set 0 (the calculator moved on to set 1); every
    // other set is marked not valid. Without sensor initialisation the
    // overlay leaves no SetMode slot: no set is prepared.
    EXPECT_EQ(c.sensor_started ? 1u : 0u, za.RingIndex());
    EXPECT_EQ(c.sensor_started ? 0 : -1, za.Set(0)->sequence);
    if (c.sensor_started) {
      EXPECT_EQ(0u, za.Set(0)->mode_index);
      EXPECT_EQ(320u, za.Set(0)->width);
    }
    int valid = 0;
    for (uint32_t i = 1; i < kTgDescriptorRingSize; ++i) valid += za.Set(i)->sequence != -1;
    EXPECT_EQ(0, valid);
  }
}

TEST(ZaProfileSetUp, ConfigKeysDoBpcAndPptbWithTheirDefaults) {
  struct Case {
    const char* keys;
    uint32_t do_bpc;
    uint32_t pptb;
  };
  // 1234 is what an absent key reads as: a key set to it gives the default.
  for (const Case& c : {Case{"", 0, 256}, Case{"DoBPC=1\nPPTB=100\n", 1, 100},
                        Case{"DoBPC=1234\nPPTB=1234\n", 0, 256}}) {
    SCOPED_TRACE(c.keys);
    ZaCamera za(kvtest::ZaOneModeProfile(), c.keys);
    ASSERT_EQ(KV_OK, za.Initialise());
    EXPECT_EQ(c.do_bpc, *ztctx::do_bpc(za.camera()));
    EXPECT_EQ(c.pptb, *ztctx::pptb(za.camera()));
    EXPECT_EQ(c.pptb, *ztctx::pptb_working(za.camera()));
  }
}

// The active white balance takes the context's default coefficients once
// there are any; a context without defaults keeps its own.
TEST(ZaProfileSetUp, ActiveColourCoefficientsComeFromTheDefaults) {
  struct Case {
    double defaults[3];
    double expected[3];
  };
  for (const Case& c : {Case{{1.5, 1.0, 2.25}, {1.5, 1.0, 2.25}},
                        Case{{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}}}) {
    ZaCamera cam(kvtest::ZaOneModeProfile(Mode(64, 32)));
    ZTDEVICEHANDLE* handle = cam.harness().Open();
    ASSERT_NE(nullptr, handle);
    std::memcpy(ztAcquisitionStateOf(handle->camera)->default_white_balance, c.defaults,
                sizeof(c.defaults));
    EXPECT_EQ(KV_OK, ztInitializeHardware(handle));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(c.expected[i], ztOutputFilterOf(handle->camera)->white_balance[i]) << i;
    }
    EXPECT_EQ(KV_OK, ztUninitialize(handle));
  }
}

TEST(ZaProfileSetUp, SecondParseKeepsTheSetUpAndRereadsTheTemperatureSensorId) {
  const std::string profile = kvtest::ZaOneModeProfile();
  ZaCamera za(profile);
  ASSERT_EQ(KV_OK, za.Initialise());
  _CAMERA* camera = za.camera();
  *ztctx::output_bit_depth(camera) = 10;
  *ztctx::pptb(camera) = 7;
  *ztctx::bus_speed(camera) = 99;
  const int32_t counter = *ztctx::set_mode_counter(camera);
  const uint32_t ring = za.RingIndex();
  const size_t writes = za.RegisterWrites();
  const uint16_t reset_word = 0x1234;
  za.fx2()->SetI2cWord(kSensor, kSensorReset, reset_word);
  za.fx2()->SetI2cWord(kZaTemperatureDevice, 1, 0);  // no temperature sensor now

  EXPECT_EQ(KV_OK, za_ParseProfile(za.handle(), camera, profile.c_str()));
  EXPECT_EQ(10u, *ztctx::output_bit_depth(camera));
  EXPECT_EQ(7u, *ztctx::pptb(camera));
  EXPECT_EQ(99u, *ztctx::bus_speed(camera));
  EXPECT_EQ(counter, *ztctx::set_mode_counter(camera)) << "no start mode again";
  EXPECT_EQ(ring, za.RingIndex());
  EXPECT_EQ(writes, za.RegisterWrites()) << "no register written";
  EXPECT_EQ(reset_word, za.fx2()->I2cWord(kSensor, kSensorReset)) << "no sensor start-up";
  EXPECT_EQ(0u, *ztctx::za_has_temperature_sensor(camera));

  // A depth of 0 becomes 12; the sensor id is read every time.
  *ztctx::output_bit_depth(camera) = 0;
  za.fx2()->SetTemperature(20.0);
  EXPECT_EQ(KV_OK, za_ParseProfile(za.handle(), camera, profile.c_str()));
  EXPECT_EQ(12u, *ztctx::output_bit_depth(camera));
  EXPECT_EQ(1u, *ztctx::za_has_temperature_sensor(camera));
}

TEST(ZaProfileSetUp, SensorVariantChoosesTheEmbeddedProfile) {
  struct Case {
    uint32_t variant;
    int32_t result;
    uint32_t width;  // of the parsed profile's mode; 0: nothing parsed
  };
  for (const Case& c : {Case{7, KV_OK, 2 * 128}, Case{5, KV_OK, 2 * 103}, Case{3, KV_OK, 2 * 101},
                        Case{0, KV_NOT_SUPPORTED, 0}}) {
    SCOPED_TRACE(c.variant);
    LegacyCameraHarness harness(LegacyHarnessCamera::kKitUsb2, kModelCode);
    harness.UseRealFamily(LegacyCameraHarness::ZaModelRow());
    harness.UseLibraryEntrySet(kEntrySetCommon);
    // No profile files: each variant's embedded copy names its own width.
    for (uint32_t id : {kZtSensorVariant7Resource, kZtSensorVariant5Resource,
                        kZtSensorVariant3Resource}) {
      harness.AddResource(id, kvtest::ZaOneModeProfile(Mode(static_cast<int32_t>(2 * id), 100)));
    }
    harness.SetSensorVariant(c.variant);
    ZTDEVICEHANDLE* handle = harness.Open();
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(c.result, ztInitializeHardware(handle));
    _CAMERA* camera = handle->camera;
    ASSERT_NE(nullptr, camera);
    if (c.width != 0) {
      EXPECT_EQ(2u, camera->model_family);
      EXPECT_EQ(1u, *ztctx::za_profile_parsed(camera));
      EXPECT_EQ(c.width, ztctx::za_sensor_max(camera)[0]);
      EXPECT_EQ(static_cast<int32_t>(c.width), comModeRecordOf(camera, 0)->dwCx);
    } else {
      EXPECT_EQ(0u, *ztctx::za_profile_parsed(camera)) << "no initialiser ran";
      EXPECT_EQ(0u, *ztctx::mode_count(camera));
    }
    EXPECT_EQ(KV_OK, ztUninitialize(handle));
  }
}

// ---- SetModeEx --------------------------------------------------------------------------

TEST(ZaModeEx, PacketsPerBlockTakenOnlyFromFiveTo1024) {
  static_assert(offsetof(ZfModeExRecord, pptb) == offsetof(ZtModeEx, family_fields) + 4 * 4);
  struct Case {
    uint32_t asked;
    uint32_t kept;
  };
  ZaCamera za(kvtest::ZaOneModeProfile());
  ASSERT_EQ(KV_OK, za.Initialise());
  for (const Case& c : {Case{4, 77}, Case{5, 5}, Case{1024, 1024}, Case{1025, 77}, Case{0, 77}}) {
    SCOPED_TRACE(c.asked);
    *ztctx::pptb(za.camera()) = 77;
    *ztctx::pptb_working(za.camera()) = 77;
    ZtModeEx record{};
    record.size = sizeof(record);
    record.family_fields[4] = c.asked;
    EXPECT_EQ(KV_OK, ztSetModeEx(za.handle(), &record));
    EXPECT_EQ(c.kept, *ztctx::pptb(za.camera()));
    EXPECT_EQ(c.kept, *ztctx::pptb_working(za.camera())) << "not streaming: the active copy too";
  }
  EXPECT_EQ(1, za_IsSetModeComplete(za.handle(), za.camera()));
}

// ---- the TG lock --------------------------------------------------------------------------

TEST(ZaModeLock, SettersGiveUpAfterTheLockWaitWithTimeOut) {
  ZaCamera za(kvtest::ZaOneModeProfile());
  ASSERT_EQ(KV_OK, za.Initialise());
  _CAMERA* camera = za.camera();
  const int32_t timeouts = *ztctx::tg_lock_timeouts(camera);
  const int32_t counter = *ztctx::set_mode_counter(camera);
  const uint32_t ring = za.RingIndex();
  *ztctx::pptb(camera) = 77;
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ztTgLoadLock(camera), 0));

  int32_t answers[3] = {-1, -1, -1};
  const DWORD start = GetTickCount();
  const std::string log = kvtest::LoggedAt(4, [&] {
    ZtModeEx record{};
    record.family_fields[4] = 100;
    std::thread mode(
        [&] { answers[0] = za_SetMode(za.handle(), camera, 10, 0, nullptr, 0, 0, 0, 0); });
    std::thread exposure([&] { answers[1] = za_SetExposure(za.handle(), camera, 10); });
    std::thread ex([&] { answers[2] = za_SetModeEx(za.handle(), camera, &record); });
    mode.join();
    exposure.join();
    ex.join();
  });
  const DWORD waited = GetTickCount() - start;
  ReleaseMutex(ztTgLoadLock(camera));

  for (int32_t answer : answers) EXPECT_EQ(KV_TIMEOUT, answer);
  EXPECT_GE(waited, 4900u);
  EXPECT_EQ(timeouts + 3, *ztctx::tg_lock_timeouts(camera));
  EXPECT_EQ(3u, kvtest::Occurrences(log, "LoadTG dwLoadTGTimeout\r\n")) << log;
  EXPECT_EQ(counter, *ztctx::set_mode_counter(camera));
  EXPECT_EQ(ring, za.RingIndex());
  EXPECT_EQ(77u, *ztctx::pptb(camera));
  // The lock is free again: the setters work.
  EXPECT_EQ(KV_OK, za_SetExposure(za.handle(), camera, 10));
}

// ---- the timing set ------------------------------------------------------------------------

TEST(ZaApplyMode, RegionRulesOfTheTimingSet) {
  struct Case {
    uint32_t offset_x, offset_y, width, height;
    uint32_t set_offset_y, set_height;
  };
  // A 640 x 480 mode of at least 32 rows.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 480},          // no region: the whole mode
      {8, 100, 320, 0, 0, 480},      // a size of 0: the whole mode, offsets 0
      {8, 100, 0, 200, 0, 480},
      {8, 11, 320, 101, 10, 102},    // height raised, offset lowered to even
      {0, 0, 320, 10, 0, 32},        // at least the mode's minimum
      {0, 0, 320, 600, 0, 480},      // at most the mode's height
      {0, 400, 320, 200, 280, 200},  // the offset keeps the rows inside the mode
      {0, 301, 320, 100, 300, 100},
  };
  ZaTestMode mode = Mode(640, 480, 32);
  ZaCamera za(kvtest::ZaOneModeProfile(mode));
  ASSERT_EQ(KV_OK, za.Initialise());
  _CAMERA* camera = za.camera();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset_y << " " << c.width << "x" << c.height);
    const uint32_t index = za.RingIndex();
    ASSERT_EQ(KV_OK, ztSetMode(za.handle(), 1000, 0, c.offset_x, c.offset_y, c.width, c.height));
    const TGModeDescriptor* set = za.Set(index);
    EXPECT_EQ(c.set_offset_y, set->offset_y);
    EXPECT_EQ(c.set_height, set->height);
    // The line is always the mode's.
    EXPECT_EQ(0u, set->offset_x);
    EXPECT_EQ(640u, set->width);
    EXPECT_EQ(640u, set->columns);
    EXPECT_EQ(c.set_height, set->rows);
    EXPECT_EQ(c.set_height, set->frame_lines);
    EXPECT_EQ(640u, zaFrameWidth(set));
    EXPECT_EQ(c.set_height, zaFrameHeight(set));
    EXPECT_EQ(16u, set->first_column);
    EXPECT_EQ(54u, set->first_row);
    const uint32_t window[4] = {16, 640, 54 + c.set_offset_y, c.set_height};
    EXPECT_EQ(0, std::memcmp(window, set->sensor_window, sizeof(window)));
    EXPECT_EQ(16, ztctx::za_first_active(camera)[0]);
    EXPECT_EQ(54, ztctx::za_first_active(camera)[1]);
    // The set-mode calculator programmed the sensor's window from it.
    EXPECT_EQ(16, za.fx2()->I2cWord(kSensor, kSensorColumnStart));
    EXPECT_EQ(639, za.fx2()->I2cWord(kSensor, kSensorColumnSize));
    EXPECT_EQ(54 + c.set_offset_y, za.fx2()->I2cWord(kSensor, kSensorRowStart));
    EXPECT_EQ(c.set_height - 1, za.fx2()->I2cWord(kSensor, kSensorRowSize));
    // The request is what the camera's current values keep.
    const ZtSettingsState* settings = ztSettingsStateOf(camera);
    EXPECT_EQ(c.offset_x, settings->offset_x);
    EXPECT_EQ(c.offset_y, settings->offset_y);
    EXPECT_EQ(c.width, settings->width);
    EXPECT_EQ(c.height, settings->height);
  }
}

TEST(ZaApplyMode, ModeAtOrAboveTheModeCountChangesNothing) {
  ZaCamera za(kvtest::ZaTwoModeProfile());
  ASSERT_EQ(KV_OK, za.Initialise());
  _CAMERA* camera = za.camera();
  ASSERT_EQ(2u, *ztctx::mode_count(camera));
  ASSERT_EQ(KV_OK, za_SetMode(za.handle(), camera, 1000, 1, nullptr, 0, 0, 0, 0));
  const uint32_t ring = za.RingIndex();
  const int32_t counter = *ztctx::set_mode_counter(camera);
  const ZtSettingsState settings = *ztSettingsStateOf(camera);
  std::vector<uint8_t> sets(ztctx::descriptor_ring_size);
  std::memcpy(sets.data(), tgRingDescriptor(camera, 0), sets.size());
  const size_t writes = za.RegisterWrites();
  for (uint32_t mode : {2u, 3u, 64u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(KV_OK, za_SetMode(za.handle(), camera, 5000, mode, nullptr, 0, 0, 0, 0));
    EXPECT_EQ(KV_OK, za_ApplyMode(za.handle(), camera, 5000, mode, 0, 0, 0, 0, 1));
  }
  EXPECT_EQ(ring, za.RingIndex());
  EXPECT_EQ(counter, *ztctx::set_mode_counter(camera));
  EXPECT_EQ(0, std::memcmp(&settings, ztSettingsStateOf(camera), sizeof(settings)));
  EXPECT_EQ(0, std::memcmp(sets.data(), tgRingDescriptor(camera, 0), sets.size()));
  EXPECT_EQ(writes, za.RegisterWrites());
}

TEST(ZaApplyMode, SetModeAndSetExposureFillConsecutiveSets) {
  ZaCamera za(kvtest::ZaTwoModeProfile());
  ASSERT_EQ(KV_OK, za.Initialise());
  _CAMERA* camera = za.camera();
  *ztctx::tg_pending_switch(camera) = 0;

  const uint32_t first = za.RingIndex();
  const int32_t counter = *ztctx::set_mode_counter(camera);
  ASSERT_EQ(KV_OK, ztSetMode(za.handle(), 1500, 1, 0, 0, 0, 0));
  const TGModeDescriptor* mode_set = za.Set(first);
  EXPECT_EQ(0, std::memcmp(comModeRecordOf(camera, 1), &mode_set->row, sizeof(ZtModeRecord)));
  EXPECT_EQ(1u, mode_set->mode_index);
  EXPECT_EQ(counter, mode_set->sequence);
  EXPECT_EQ(counter + 1, *ztctx::set_mode_counter(camera));
  EXPECT_EQ(first, mode_set->ring_slot);
  EXPECT_EQ(1500u, mode_set->exposure_us);
  EXPECT_DOUBLE_EQ(0.0015, mode_set->exposure_seconds);
  EXPECT_EQ(0u, mode_set->keep_geometry);
  EXPECT_EQ(1u, *ztctx::tg_pending_switch(camera));
  EXPECT_EQ((first + 1) & 0xFF, za.RingIndex()) << "the calculator moves to the next set";

  // The exposure change: the next set, same geometry, kept by the sensor.
  const uint32_t second = za.RingIndex();
  ASSERT_EQ(KV_OK, ztSetExposure(za.handle(), 2500));
  const TGModeDescriptor* exposure_set = za.Set(second);
  EXPECT_EQ(1u, exposure_set->mode_index);
  EXPECT_EQ(counter + 1, exposure_set->sequence);
  EXPECT_EQ(second, exposure_set->ring_slot);
  EXPECT_EQ(1u, exposure_set->keep_geometry);
  EXPECT_EQ(2500u, exposure_set->exposure_us);
  EXPECT_EQ(mode_set->height, exposure_set->height);
  // Frames still in flight were taken with the set before: they report it.
  EXPECT_EQ(2500u, mode_set->exposure_us);
  EXPECT_DOUBLE_EQ(0.0025, mode_set->exposure_seconds);
}

TEST(ZaApplyMode, BitDepthOfTheSet) {
  struct Case {
    uint32_t depth;
    uint32_t effective;
  };
  ZaCamera za(kvtest::ZaOneModeProfile());
  ASSERT_EQ(KV_OK, za.Initialise());
  for (const Case& c : {Case{8, 8}, Case{10, 10}, Case{12, 12}, Case{14, 12}}) {
    SCOPED_TRACE(c.depth);
    *ztctx::output_bit_depth(za.camera()) = c.depth;
    const uint32_t index = za.RingIndex();
    ASSERT_EQ(KV_OK, ztSetMode(za.handle(), 1000, 0, 0, 0, 0, 0));
    EXPECT_EQ(c.depth, za.Set(index)->requested_bits);
    EXPECT_EQ(c.effective, za.Set(index)->effective_bits);
  }
}

TEST(ZaApplyMode, NewModeEventIsReset) {
  ZaCamera za(kvtest::ZaOneModeProfile());
  ASSERT_EQ(KV_OK, za.Initialise());
  HANDLE event = ztNewModeEvent(za.camera());
  for (int call = 0; call < 2; ++call) {
    SetEvent(event);
    ASSERT_EQ(KV_OK, call == 0 ? ztSetMode(za.handle(), 1000, 0, 0, 0, 0, 0)
                               : ztSetExposure(za.handle(), 2000));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0)) << call;
  }
}

// The exposure the settings report is the one the sensor's whole rows give
// (the MT9P031 timing reports it), not the request. A timing whose write the
// camera refused has sent the rest of its list: the camera runs the new
// exposure and the settings report it as after a clean change, unless the
// refused write was a shutter word. A failure before the camera was reached
// leaves the exposure in force.
TEST(ZaApplyMode, TheSettingsReportTheExposureTheSensorRowsGive) {
  using Request = fakehw::LegacyFx2Camera::Request;
  constexpr uint32_t kAsked = 10000000;
  struct Case {
    const char* name;
    std::function<bool(const Request&)> refuse;
    int32_t answer;
    bool runs_new;
  };
  const Case cases[] = {
      {"clean", nullptr, KV_OK, true},
      {"the hold refused",
       [](const Request& r) {
         return r.request == kVr20RegWrite && r.value == kReg20Sensor && r.index == 1;
       },
       KV_WRITEREG, true},
      {"the sensor's gain write refused",
       [](const Request& r) {
         return r.request == kVr20I2cWrite && r.value == kSensor && r.index == kSensorGain;
       },
       KV_WRITEREG, true},
      // A refused shutter word leaves the camera's word: the rows before it
      // where the words differ, the computed rows where the camera held the
      // same word (both exposures' rows fit the lower word here).
      {"the shutter's upper word refused",
       [](const Request& r) {
         return r.request == kVr20I2cWrite && r.value == kSensor && r.index == kSensorShutterUpper;
       },
       KV_WRITEREG, true},
      {"the shutter's lower word refused",
       [](const Request& r) {
         return r.request == kVr20I2cWrite && r.value == kSensor && r.index == kSensorShutterLower;
       },
       KV_WRITEREG, false},
      {"the read before the hold refused",
       [](const Request& r) { return r.request == kVr20RegRead && r.value == kReg20Sensor; },
       KV_READREG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZaCamera za(kvtest::ZaOneModeProfile());
    ASSERT_EQ(KV_OK, za.Initialise());
    ZTDEVICEHANDLE* h = za.handle();
    // The rows' exposure of the request, from a clean change.
    ASSERT_EQ(KV_OK, ztSetExposure(h, kAsked));
    const uint32_t rows_exposure = ztGetExposure(h);
    const uint32_t step = ztSettingsStateOf(za.camera())->exposure_step_us;
    EXPECT_NE(kAsked, rows_exposure);
    EXPECT_LE(kAsked - rows_exposure, step + 1);
    EXPECT_EQ(0, za.fx2()->I2cWord(kSensor, kSensorShutterUpper)) << "the rows fit the lower word";
    ASSERT_EQ(KV_OK, ztSetExposure(h, 1000));
    const uint32_t in_force = ztGetExposure(h);

    if (c.refuse) za.fx2()->FailWhen(c.refuse);
    EXPECT_EQ(c.answer, ztSetExposure(h, kAsked));
    za.fx2()->ClearFailures();
    EXPECT_EQ(c.runs_new ? rows_exposure : in_force, ztGetExposure(h));
    // The retry reports what the clean change does.
    ASSERT_EQ(KV_OK, ztSetExposure(h, kAsked));
    EXPECT_EQ(rows_exposure, ztGetExposure(h));
  }
}

// After a write of the timing the camera refused, the region the settings
// report is the one the camera runs: the new one once the camera took the
// sensor window (the refused write came after it, or refused a window word
// the camera held already), else the one in force, so that a retry still
// sees the change.
TEST(ZaApplyMode, TheSettingsReportTheRegionTheCameraTook) {
  using Request = fakehw::LegacyFx2Camera::Request;
  auto sensor_write = [](uint16_t reg) {
    return [reg](const Request& r) {
      return r.request == kVr20I2cWrite && r.value == kSensor && r.index == reg;
    };
  };
  struct Case {
    const char* name;
    std::function<bool(const Request&)> refuse;
    bool runs_new;
  };
  const Case cases[] = {
      {"the gain write after the window refused", sensor_write(kSensorGain), true},
      {"the row size refused", sensor_write(kSensorRowSize), false},
      // The column words stay the same for a height change.
      {"the column size refused, held already", sensor_write(kSensorColumnSize), true},
      {"the read before the hold refused",
       [](const Request& r) { return r.request == kVr20RegRead && r.value == kReg20Sensor; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZaCamera za(kvtest::ZaOneModeProfile(Mode(640, 480)));
    ASSERT_EQ(KV_OK, za.Initialise());
    ZTDEVICEHANDLE* h = za.handle();
    ASSERT_EQ(KV_OK, ztSetMode(h, 1000, 0, 0, 0, 640, 480));
    const ZtSettingsState* settings = ztSettingsStateOf(za.camera());
    ASSERT_EQ(480u, settings->height);

    za.fx2()->FailWhen(c.refuse);
    EXPECT_NE(KV_OK, ztSetHeight(h, 240));
    za.fx2()->ClearFailures();
    EXPECT_EQ(c.runs_new ? 239 : 479, za.fx2()->I2cWord(kSensor, kSensorRowSize));
    EXPECT_EQ(c.runs_new ? 240u : 480u, settings->height);
    // The retry takes the region as a clean change does.
    ASSERT_EQ(KV_OK, ztSetHeight(h, 240));
    EXPECT_EQ(239, za.fx2()->I2cWord(kSensor, kSensorRowSize));
    EXPECT_EQ(240u, settings->height);
  }
}

// After a mode apply that failed, the context's output bit depth (what
// extension 1005 reads and what the next timing writes) is the one the
// camera runs: the new depth once camera register 4 took its code (the
// refused write came elsewhere, or refused a code the camera held already),
// else the depth in force. A clean retry takes the new depth.
TEST(ZaApplyMode, TheOutputBitDepthIsTheOneTheCameraTook) {
  using Request = fakehw::LegacyFx2Camera::Request;
  constexpr uint8_t kCameraBitDepth = 4;
  constexpr uint8_t kCameraRingSlot = 7;
  constexpr uint32_t kExtBitDepth = 1005;
  auto camera_write = [](uint16_t reg) {
    return [reg](const Request& r) { return r.request == kVr20RegWrite && r.value == reg; };
  };
  struct Case {
    const char* name;
    uint32_t from, to;
    std::function<bool(const Request&)> refuse;
    bool runs_new;
  };
  const Case cases[] = {
      {"the ring slot after the output width refused", 12, 10, camera_write(kCameraRingSlot), true},
      {"the output width refused", 12, 10, camera_write(kCameraBitDepth), false},
      // 12 and 14 bits share the code 2.
      {"the output width refused, held already", 12, 14, camera_write(kCameraBitDepth), true},
      {"the read before the hold refused",
       12, 10,
       [](const Request& r) { return r.request == kVr20RegRead && r.value == kReg20Sensor; },
       false},
  };
  const uint16_t code_of[15] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZaCamera za(kvtest::ZaOneModeProfile(Mode(640, 480)));
    ASSERT_EQ(KV_OK, za.Initialise());
    ZTDEVICEHANDLE* h = za.handle();
    ASSERT_EQ(KV_OK, ztSetExtention(h, kExtBitDepth, c.from));
    ASSERT_EQ(KV_OK, ztSetMode(h, 1000, 0, 0, 0, 640, 480));
    ASSERT_EQ(code_of[c.from], za.fx2()->Register(kCameraBitDepth));

    ASSERT_EQ(KV_OK, ztSetExtention(h, kExtBitDepth, c.to));
    const uint32_t slot = za.RingIndex();
    za.fx2()->FailWhen(c.refuse);
    EXPECT_NE(KV_OK, ztSetMode(h, 1000, 0, 0, 0, 640, 480));
    za.fx2()->ClearFailures();
    const uint32_t runs = c.runs_new ? c.to : c.from;
    EXPECT_EQ(code_of[runs], za.fx2()->Register(kCameraBitDepth));
    uint32_t depth = 0;
    ASSERT_EQ(KV_OK, ztGetExtention(h, kExtBitDepth, &depth));
    EXPECT_EQ(runs, depth);
    // The timing set the apply handed to the worker reads its frames with
    // the depth the camera runs, and stays valid.
    EXPECT_EQ(runs, za.Set(slot)->requested_bits);
    EXPECT_EQ(std::min(runs, 12u), za.Set(slot)->effective_bits);
    EXPECT_NE(-1, za.Set(slot)->sequence);
    // The next apply keeps the camera on the depth it runs.
    ASSERT_EQ(KV_OK, ztSetMode(h, 1000, 0, 0, 0, 640, 480));
    EXPECT_EQ(code_of[runs], za.fx2()->Register(kCameraBitDepth));
    // The retry takes the new depth as a clean change does.
    ASSERT_EQ(KV_OK, ztSetExtention(h, kExtBitDepth, c.to));
    ASSERT_EQ(KV_OK, ztSetMode(h, 1000, 0, 0, 0, 640, 480));
    EXPECT_EQ(code_of[c.to], za.fx2()->Register(kCameraBitDepth));
    ASSERT_EQ(KV_OK, ztGetExtention(h, kExtBitDepth, &depth));
    EXPECT_EQ(c.to, depth);
  }
}

// After a mode apply that failed, the settings' trigger (what ztGetTrigger
// reads and the next timing writes) is the one the camera runs: the new
// trigger once the camera holds its trigger words (camera registers 8, 17,
// 19 and 20, sensor registers 48 and 30; the refused write came elsewhere,
// or refused a word the camera held already), else the trigger in force.
TEST(ZaApplyMode, TheSettingsTriggerIsTheOneTheCameraTook) {
  using Request = fakehw::LegacyFx2Camera::Request;
  constexpr uint8_t kCameraTriggerInput = 8;
  constexpr uint8_t kCameraTriggerControl = 17;
  constexpr uint16_t kSensorTriggerOutput = 48;
  auto camera_write = [](uint16_t reg) {
    return [reg](const Request& r) { return r.request == kVr20RegWrite && r.value == reg; };
  };
  auto sensor_write = [](uint16_t reg) {
    return [reg](const Request& r) {
      return r.request == kVr20I2cWrite && r.value == kSensor && r.index == reg;
    };
  };
  struct Trigger {
    uint32_t mode, negative;
    uint16_t input;  // camera register 8 for the trigger
  };
  const Trigger kOff{3, 0, 1}, kRising{1, 0, 0}, kSoftware{4, 0, 2};
  struct Case {
    const char* name;
    Trigger from, to;
    std::function<bool(const Request&)> refuse;
    bool runs_new;
  };
  const Case cases[] = {
      {"a window word after the trigger refused", kOff, kRising, sensor_write(kSensorRowSize), true},
      {"the trigger input refused", kOff, kRising, camera_write(kCameraTriggerInput), false},
      // The last of the trigger's words, after the window and the clock.
      {"the trigger control refused", kOff, kRising, camera_write(kCameraTriggerControl), false},
      // Rising and software triggers share the trigger output word.
      {"the trigger output refused, held already", kRising, kSoftware,
       sensor_write(kSensorTriggerOutput), true},
      {"the read before the hold refused", kOff, kRising,
       [](const Request& r) { return r.request == kVr20RegRead && r.value == kReg20Sensor; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZaCamera za(kvtest::ZaOneModeProfile(Mode(640, 480)));
    ASSERT_EQ(KV_OK, za.Initialise());
    ZTDEVICEHANDLE* h = za.handle();
    ASSERT_EQ(KV_OK, ztSetTrigger(h, c.from.mode, c.from.negative));
    ASSERT_EQ(KV_OK, ztSetMode(h, 1000, 0, 0, 0, 640, 480));
    ASSERT_EQ(c.from.input, za.fx2()->Register(kCameraTriggerInput));

    ASSERT_EQ(KV_OK, ztSetTrigger(h, c.to.mode, c.to.negative));
    za.fx2()->FailWhen(c.refuse);
    EXPECT_NE(KV_OK, ztSetMode(h, 1000, 0, 0, 0, 640, 480));
    za.fx2()->ClearFailures();
    const Trigger& runs = c.runs_new ? c.to : c.from;
    // (A refused trigger control leaves the camera between the two
    // triggers, the new input word with the old control: the settings keep
    // the trigger in force, which the next apply writes whole.)
    uint32_t mode = 0, negative = 0;
    ASSERT_EQ(KV_OK, ztGetTrigger(h, &mode, &negative));
    EXPECT_EQ(runs.mode, mode);
    EXPECT_EQ(runs.negative, negative);
    // The next apply keeps the camera on the trigger it runs.
    ASSERT_EQ(KV_OK, ztSetMode(h, 1000, 0, 0, 0, 640, 480));
    EXPECT_EQ(runs.input, za.fx2()->Register(kCameraTriggerInput));
    // The retry takes the new trigger as a clean change does.
    ASSERT_EQ(KV_OK, ztSetTrigger(h, c.to.mode, c.to.negative));
    ASSERT_EQ(KV_OK, ztSetMode(h, 1000, 0, 0, 0, 640, 480));
    EXPECT_EQ(c.to.input, za.fx2()->Register(kCameraTriggerInput));
    ASSERT_EQ(KV_OK, ztGetTrigger(h, &mode, &negative));
    EXPECT_EQ(c.to.mode, mode);
  }
}

std::atomic<int> g_timing_calls{0};
std::atomic<int32_t> g_timing_answer{0};
int32_t CountingModeTiming(ZTDEVICEHANDLE*, _CAMERA*, TGModeDescriptor*) {
  g_timing_calls += 1;
  return g_timing_answer.load();
}

TEST(ZaApplyMode, TheCalculatorsAnswerIsPassedOn) {
  ZaCamera za(kvtest::ZaOneModeProfile());
  ASSERT_EQ(KV_OK, za.Initialise());
  _CAMERA* camera = za.camera();
  void** place = &za.handle()->device->device_functions[kUsb20ModeTimingPlace];
  void* const kept = *place;
  *place = reinterpret_cast<void*>(&CountingModeTiming);
  g_timing_calls = 0;

  // An error comes back as it is; the set before keeps its exposure.
  g_timing_answer = 7;
  const uint32_t index = za.RingIndex();
  const uint32_t before = za.Set((index - 1) & 0xFF)->exposure_us;
  EXPECT_EQ(7, za_SetMode(za.handle(), camera, 4321, 0, nullptr, 0, 0, 0, 0));
  EXPECT_EQ(1, g_timing_calls.load());
  EXPECT_EQ(4321u, za.Set(index)->exposure_us) << "the set was prepared";
  EXPECT_EQ(before, za.Set((index - 1) & 0xFF)->exposure_us);

  // Without a calculator the set is prepared and the answer is 0.
  *place = nullptr;
  EXPECT_EQ(KV_OK, za_SetMode(za.handle(), camera, 1234, 0, nullptr, 0, 0, 0, 0));
  EXPECT_EQ(1234u, za.Set(index)->exposure_us);
  EXPECT_EQ(1, g_timing_calls.load());
  *place = kept;
}

}  // namespace za_profile_test
