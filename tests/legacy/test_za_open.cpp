// A za (or zy) camera through the product path: the kit's USB 2.0 camera
// opened with ztOpenDeviceById and initialised with ztInitializeHardware from
// a model-table row that chooses by the sensor-variant word.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/comModeRecord.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/zaEntrySet.h"
#include "legacy/zaFamily.h"
#include "legacy/zfSequence.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_za_profile.h"

namespace za_open_test {

using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;
using Fx2 = fakehw::LegacyFx2Camera;

constexpr uint8_t kSensorDevice = 72;   // the MT9P031
constexpr uint16_t kOutputControl = 7;  // its output control register

// Each test sets up the harness first (family, profile, variant, EEPROM size), then calls Open and
// ztInitializeHardware. Tests that read the camera context acquire it, copy or check what they
// need, and release it before ztUninitialize.
class ZaOpen : public ::testing::Test {
 protected:
  ZaOpen() : harness_(LegacyHarnessCamera::kKitUsb2, LegacyCameraHarness::kKitUsb2ModelCode) {}

  // Slots of `family` that the camera's table does not hold.
  static std::vector<uint32_t> MissingEntries(const CameraFtbl* table, const CameraFtbl* family) {
    // The result holds slot numbers rather than a flag, so a failed comparison prints which
    // entries differ.
    std::vector<uint32_t> missing;
    for (uint32_t pos = 0; pos < kCameraFtblSlots; ++pos) {
      const ZtAnyEntry entry = ztFtblGetEntry(family, pos);
      // Slots the family leaves null are skipped. A slot counts as missing when the table holds
      // null there and also when it holds a different function.
      if (entry != nullptr && ztFtblGetEntry(table, pos) != entry) missing.push_back(pos);
    }
    return missing;
  }
  static bool ContextExists() {
    struct stat info;
    // Existence is judged by the shared-memory path alone, and any failure of stat reads as "no
    // context".
    return stat(LegacyCameraHarness::kKitUsb2ShmPath, &info) == 0;
  }

  LegacyCameraHarness harness_;
};

TEST_F(ZaOpen, SensorVariant3RunsTheZaInitialiserAndParsesTheProfileFile) {
  kvtest::ZaTestMode mode;
  // 320 by 240 is traced through the profile: the timing set checked below must carry 320 in
  // row.dwCx and 240 in height.
  mode.width = 320;
  mode.height = 240;
  harness_.UseZaFamily(kvtest::ZaTwoModeProfile(mode));
  // The embedded copy is not what variant 3 reads while the file is there.
  harness_.AddResource(kZtSensorVariant3Resource, kvtest::ZaOneModeProfile());
  // Gives the fake camera a temperature reading, so the sensor flag checked below must be nonzero.
  // The value 31.5 itself is not compared.
  harness_.fx2_camera()->SetTemperature(31.5);
  ZTDEVICEHANDLE* handle = harness_.Open();
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(3u, ztSensorVariantOf(handle));
  ASSERT_EQ(KV_OK, ztInitializeHardware(handle));

  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  ASSERT_NE(nullptr, camera);
  EXPECT_EQ(2u, camera->model_family);
  EXPECT_EQ(std::vector<uint32_t>{}, MissingEntries(&camera->camera_ftbl, zaFamilyEntrySet()));
  // The file's profile has two modes and the embedded one has one, so a count of 2 shows which of
  // them was parsed.
  EXPECT_EQ(2u, *ztctx::mode_count(camera));
  EXPECT_NE(0u, *ztctx::za_profile_parsed(camera));
  EXPECT_NE(0u, *ztctx::za_has_temperature_sensor(camera));
  // The first parse set mode 0 of the file's profile: the one valid timing set.
  std::vector<const TGModeDescriptor*> valid;
  for (uint32_t index = 0; index < 256; ++index) {
    const TGModeDescriptor* set = tgRingDescriptor(camera, index);
    // A sequence of -1 marks a descriptor that holds no timing set, so only filled ones are
    // collected.
    if (set->sequence != -1) valid.push_back(set);
  }
  // Stops the test here on an empty list, because the next checks index valid[0].
  ASSERT_EQ(1u, valid.size());
  EXPECT_EQ(0u, valid[0]->mode_index);
  EXPECT_EQ(320, valid[0]->row.dwCx);
  EXPECT_EQ(240u, valid[0]->height);
  // The register is compared with the computed size instead of a constant, so the check holds
  // whichever packet size applies.
  EXPECT_EQ(zaPacketSize(camera), harness_.fx2_camera()->Register(kZaRegPacketSize));
  ztReleaseCameraContext(handle, camera, 0);
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

TEST_F(ZaOpen, WithoutTheFileSensorVariant3ParsesTheEmbeddedCopy) {
  kvtest::ZaTestMode mode;
  mode.width = 200;
  mode.height = 100;
  // The model row and entry set are chosen separately here, with no profile passed, which leaves
  // the resource added below as the source to parse.
  harness_.UseRealFamily(LegacyCameraHarness::ZaModelRow());
  harness_.UseLibraryEntrySet(kEntrySetCommon);
  harness_.AddResource(kZtSensorVariant3Resource, kvtest::ZaOneModeProfile(mode));
  ZTDEVICEHANDLE* handle = harness_.Open();
  ASSERT_NE(nullptr, handle);
  ASSERT_EQ(KV_OK, ztInitializeHardware(handle));
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  ASSERT_NE(nullptr, camera);
  EXPECT_EQ(1u, *ztctx::mode_count(camera));
  // The width of 200 was given only to the embedded profile, so finding it in mode 0 shows that
  // copy was read.
  EXPECT_EQ(200, comModeRecordOf(camera, 0)->dwCx);
  // No temperature sensor answers at device 0x49.
  EXPECT_EQ(0u, *ztctx::za_has_temperature_sensor(camera));
  ztReleaseCameraContext(handle, camera, 0);
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

TEST_F(ZaOpen, AZyRowGivesFamily3WithTheZyFrameUpdatesOverTheZaEntries) {
  harness_.UseZyFamily(kvtest::ZaOneModeProfile());
  ZTDEVICEHANDLE* handle = harness_.Open();
  ASSERT_NE(nullptr, handle);
  ASSERT_EQ(KV_OK, ztInitializeHardware(handle));
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  ASSERT_NE(nullptr, camera);
  EXPECT_EQ(3u, camera->model_family);
  // Comparing function addresses shows the mix: the two frame updates come from zy, while profile
  // parsing and the worker thread stay with za.
  EXPECT_EQ(&zy_UpdateFrame, camera->camera_ftbl.UpdateFrame);
  EXPECT_EQ(&zy_UpdateBayerFrame, camera->camera_ftbl.UpdateBayerFrame);
  EXPECT_EQ(&za_ParseProfile, camera->camera_ftbl.ParseProfile);
  EXPECT_EQ(&za_WorkerThread, camera->camera_ftbl.WorkerThread);
  EXPECT_NE(0u, *ztctx::za_profile_parsed(camera));
  ztReleaseCameraContext(handle, camera, 0);
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

TEST_F(ZaOpen, SensorVariant0RunsNoInitialiserAndParsesNothing) {
  harness_.UseZaFamily(kvtest::ZaOneModeProfile());
  // Comes after UseZaFamily, whose set-up otherwise yields variant 3, as the first test shows.
  harness_.SetSensorVariant(0);
  ZTDEVICEHANDLE* handle = harness_.Open();
  ASSERT_NE(nullptr, handle);
  // Counted after Open, so the traffic examined below leaves out the requests made while opening.
  const size_t requests_before = harness_.fx2_camera()->request_count();
  // With no initialiser run, the ParseProfile slot stays null, and the expected result is the code
  // the table defines for that empty slot.
  EXPECT_EQ(ztFtblEmptyAnswer(kFtbl_ParseProfile)->code, ztInitializeHardware(handle));
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  ASSERT_NE(nullptr, camera);
  EXPECT_EQ(nullptr, camera->camera_ftbl.ParseProfile);
  EXPECT_EQ(nullptr, camera->camera_ftbl.UpdateFrame);
  EXPECT_EQ(0u, *ztctx::za_profile_parsed(camera));
  EXPECT_EQ(0u, *ztctx::mode_count(camera));
  ztReleaseCameraContext(handle, camera, 0);
  // Nothing of the za set-up reached the camera.
  for (const Fx2::TrafficEntry& entry : harness_.fx2_camera()->Traffic(requests_before)) {
    // Both packet sizes are ruled out, so a write of either 512 or 1024 to this register fails the
    // test.
    EXPECT_NE(Fx2::TrafficEntry::CameraWrite(kZaRegPacketSize, 512), entry);
    EXPECT_NE(Fx2::TrafficEntry::CameraWrite(kZaRegPacketSize, 1024), entry);
  }
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

TEST_F(ZaOpen, UninitializeStopsTheSensorAndClosesTheCameraAndItsContext) {
  harness_.UseZaFamily(kvtest::ZaOneModeProfile());
  ZTDEVICEHANDLE* handle = harness_.Open();
  ASSERT_NE(nullptr, handle);
  ASSERT_EQ(KV_OK, ztInitializeHardware(handle));
  // These two checks fix the state before closing. Without them, the absent context and zero
  // handles expected afterwards could hold even if nothing had been opened.
  EXPECT_TRUE(ContextExists());
  EXPECT_EQ(1, harness_.fx2_camera()->device()->live_handles);
  // Taken after initialisation, so a matching sensor write found later must have come from
  // ztUninitialize.
  const size_t requests_before = harness_.fx2_camera()->request_count();

  EXPECT_EQ(KV_OK, ztUninitialize(handle));
  EXPECT_FALSE(ContextExists());
  EXPECT_EQ(0, harness_.fx2_camera()->device()->live_handles);
  // The last close runs the sensor's stop-at-close calculator.
  const std::vector<Fx2::TrafficEntry> traffic =
      harness_.fx2_camera()->Traffic(requests_before);
  // The search accepts the write of 8064 (0x1F80) at any position in the closing traffic. Its
  // order among the other requests is not checked.
  EXPECT_NE(traffic.end(), std::find(traffic.begin(), traffic.end(),
                                     Fx2::TrafficEntry::SensorWrite(kSensorDevice, kOutputControl,
                                                                    8064)));
  EXPECT_TRUE(harness_.fx2_camera()->violations().empty());
}

TEST_F(ZaOpen, ALargeEepromCameraOpensAndInitialisesAlike) {
  // The size is set before Open so that the camera already has it when it is first accessed.
  harness_.SetEepromSize(16384);
  harness_.UseZaFamily(kvtest::ZaOneModeProfile());
  ZTDEVICEHANDLE* handle = harness_.Open();
  ASSERT_NE(nullptr, handle);
  ASSERT_EQ(KV_OK, ztInitializeHardware(handle));
  // The return value is 0 while the context's flash_size is 16384, so this result must not be read
  // as a size in bytes.
  EXPECT_EQ(0u, handle->transport.DetectEEPROMsize(handle));
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  ASSERT_NE(nullptr, camera);
  EXPECT_EQ(16384u, camera->flash_size);
  EXPECT_EQ(2u, camera->model_family);
  ztReleaseCameraContext(handle, camera, 0);
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

}  // namespace za_open_test
