// The cross-layer set of the maker's USB cameras on kit cameras: the link
// throughput limit (defaults, bounds, the sensor types' frame-rate
// operations, re-application after geometry writes), absolute offsets, the
// device units by model family, the unit registers, and the print of the
// ZV camera's status record.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/CHF/CHF_USB.h"
#include "Layers/CHF/CHF_common.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "tests/Layers/CHF/test_chf_usb_kit.h"
#include "tests/support/log_capture.h"

namespace {

using usbkit::Family;
using usbkit::Options;
using usbkit::UsbKitCamera;

// The second number is the sensor type, which the code under test uses to choose how a limit is
// applied and which sensor file gives the offsets.
constexpr DAL_CameraAttributes kZvType39 = {888, 39, 3, 5, 0, 0};
constexpr DAL_CameraAttributes kZvType26 = {219, 26, 3, 5, 0, 0};
constexpr DAL_CameraAttributes kAr1820hs = {257, 31, 3, 5, 0, 0};
// Two bytes for each Mono16 pixel. kImageSizeBytes below is the same size computed from 16 bits
// times 0.125 bytes per bit, as a float.
constexpr uint32_t kPayload = usbkit::kWidth * usbkit::kHeight * 2;
// The frame size of the kit's Mono16 geometry.
constexpr float kImageSizeBytes = usbkit::kWidth * usbkit::kHeight * 16 * 0.125f;

Options ZvOptions(DAL_CameraAttributes a = kZvType39) {
  Options o;
  o.family = Family::kZv;
  o.attributes = a;
  return o;
}
Options Ar1820hsOptions() {
  Options o;
  o.family = Family::kAr1820hs;
  o.attributes = kAr1820hs;
  return o;
}

// Builds expected log text with the printf rules. Arguments have to match the format, since the
// compiler is not told to check them, and text beyond 4095 characters is cut off.
std::string Format(const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// Opens a ZV camera with sensor type 39 for each test. Tests may change the sensor type, the
// recorded calls or the answer in cam_, because the next test gets a new camera.
class ChfUsbZv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening the kit and initialising its layers are reported separately, so all three results
    // are checked. A failed ASSERT in SetUp keeps the test body from running on a half-opened
    // camera.
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.Open(ZvOptions()));
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.chf_initialize_result());
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.tal_initialize_result());
  }
  uint32_t ReadU32(uint64_t address) {
    // A read that succeeds without writing its output leaves this pattern, so it cannot pass for a
    // register that reads as 0.
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(GC_ERR_SUCCESS, cam_.Read(address, &v)) << std::hex << address;
    return v;
  }
  UsbKitCamera cam_;
};

// ---- link throughput limit ----

TEST_F(ChfUsbZv, InitToDefaultsTurnsTheLimitOnAtTheMaximumAndSelectsUnitOneRegisterZero) {
  // The open's Initialize applied the maximum once.
  ASSERT_EQ(1u, cam_.calls_.fps.size());
  // The limit in bytes a second divided by the bytes of one frame gives the frame rate that the
  // sensor operation is asked for.
  EXPECT_FLOAT_EQ(396000000.0f / kPayload, cam_.calls_.fps[0]);
  uint64_t limit = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Read(FGenTL_FID_DeviceLinkThroughputLimit, &limit));
  EXPECT_EQ(396000000u, limit);
  EXPECT_EQ(1u, ReadU32(FGenTL_FID_DeviceLinkThroughputLimitMode));
  EXPECT_EQ(1u, ReadU32(FGenTL_FID_DeviceUnitSelector));
  EXPECT_EQ(0u, ReadU32(FGenTL_FID_DeviceUnitRegisterSelector));

  // Again after the selectors and the mode were changed.
  CHF_Context* chf = cam_.chf();
  // Each value is moved away from its default, so the second run has to write all of them and
  // cannot pass on what the open left behind.
  chf->unit_selector = 5;
  chf->unit_register_selector = 77;
  chf->link_throughput_limit_mode = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.DeviceInitToDefaults(chf));
  EXPECT_EQ(1u, chf->link_throughput_limit_mode);
  EXPECT_EQ(396000000u, chf->link_throughput_limit);
  EXPECT_EQ(1u, chf->unit_selector);
  EXPECT_EQ(0u, chf->unit_register_selector);
}

TEST_F(ChfUsbZv, LimitWriteSetsTheFrameSizeAndTheFrameRateAndAWidthWriteReappliesIt) {
  cam_.calls_.fps.clear();
  // Cleared so that the frame size checked below must come from the limit write itself and not
  // from the open.
  cam_.sal()->definition.ImageSizeBytes.value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Write<uint64_t>(FGenTL_FID_DeviceLinkThroughputLimit, 200000000));
  EXPECT_FLOAT_EQ(kImageSizeBytes, cam_.sal()->definition.ImageSizeBytes.value);
  ASSERT_EQ(1u, cam_.calls_.fps.size());
  EXPECT_FLOAT_EQ(200000000.0f / kPayload, cam_.calls_.fps[0]);

  // The stored limit of 200000000 stays the same while the payload shrinks to 128 pixels a row, so
  // the same bandwidth gives a new frame rate and a new frame size.
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Write<uint32_t>(FGenTL_FID_Width, 128));
  ASSERT_EQ(2u, cam_.calls_.fps.size()) << "the Width write re-applies the limit";
  EXPECT_FLOAT_EQ(200000000.0f / (128 * usbkit::kHeight * 2), cam_.calls_.fps[1]);
  EXPECT_FLOAT_EQ(128 * usbkit::kHeight * 2.0f, cam_.sal()->definition.ImageSizeBytes.value);
}

TEST_F(ChfUsbZv, LimitIsStoredWithTheModeOffAndIsNotClamped) {
  cam_.calls_.fps.clear();
  // With the mode off, the limit is only remembered. The two handler calls below succeed and store
  // their values without asking for a frame rate.
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Write<uint32_t>(FGenTL_FID_DeviceLinkThroughputLimitMode, 0));
  CHF_Context* chf = cam_.chf();
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceLinkThroughputLimit(chf, 1000));
  EXPECT_EQ(1000u, chf->link_throughput_limit) << "below the minimum, kept as given";
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceLinkThroughputLimit(chf, 500000000));
  EXPECT_EQ(500000000u, chf->link_throughput_limit) << "above the maximum, kept as given";
  EXPECT_TRUE(cam_.calls_.fps.empty()) << "nothing is applied with the mode off";

  // Switching the mode on applies the stored limit.
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Write<uint32_t>(FGenTL_FID_DeviceLinkThroughputLimitMode, 3));
  EXPECT_EQ(1u, chf->link_throughput_limit_mode) << "bit 0 only";
  ASSERT_EQ(1u, cam_.calls_.fps.size());
  EXPECT_FLOAT_EQ(500000000.0f / kPayload, cam_.calls_.fps[0]);
}

// Switching the limit on through the feature write takes effect only when
// the sensor files applied the stored limit; switching it off is taken
// whatever they answer.
TEST_F(ChfUsbZv, SwitchingTheLimitOnAnswersAFrameRateOperationThatFailed) {
  CHF_Context* chf = cam_.chf();
  // The open left the mode on, so it is switched off first. Otherwise a failed switch to on could
  // not be told apart from the mode simply staying as it was.
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Write<uint32_t>(FGenTL_FID_DeviceLinkThroughputLimitMode, 0));
  cam_.calls_.answer = GC_ERR_IO;
  {
    KvLogQuietScope quiet;
    // Through the feature write only a failure is required; the exact code, GC_ERR_IO, is checked
    // further down on the handler itself.
    EXPECT_NE(GC_ERR_SUCCESS,
              cam_.Write<uint32_t>(FGenTL_FID_DeviceLinkThroughputLimitMode, 1));
  }
  EXPECT_EQ(0u, ReadU32(FGenTL_FID_DeviceLinkThroughputLimitMode)) << "the rate is not limited";
  EXPECT_EQ(396000000u, chf->link_throughput_limit);
  EXPECT_EQ(GC_ERR_IO, chf->handlers.SetDeviceLinkThroughputLimitMode(chf, 1));
  EXPECT_EQ(0u, chf->link_throughput_limit_mode);

  // The retry once the sensor files take the rate.
  cam_.calls_.answer = GC_ERR_SUCCESS;
  cam_.calls_.fps.clear();
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Write<uint32_t>(FGenTL_FID_DeviceLinkThroughputLimitMode, 1));
  EXPECT_EQ(1u, ReadU32(FGenTL_FID_DeviceLinkThroughputLimitMode));
  ASSERT_EQ(1u, cam_.calls_.fps.size());
  EXPECT_FLOAT_EQ(396000000.0f / kPayload, cam_.calls_.fps[0]);

  // Off on a sensor type the set does not know: taken all the same.
  cam_.dal()->attributes.sensor_type = 99;
  KvLogQuietScope quiet;
  EXPECT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceLinkThroughputLimitMode(chf, 0));
  EXPECT_EQ(0u, chf->link_throughput_limit_mode);
}

TEST_F(ChfUsbZv, EachSensorTypeAppliesTheLimitItsOwnWay) {
  // The counts tell which operation a type uses: a frame-rate call, a PLL call for type 31, or
  // neither for types 20, 21, 27 and 28, which merely store the limit. Types 59 and 99 are refused
  // and store nothing.
  struct Case {
    uint32_t type;
    GC_ERROR result;
    size_t fps_calls, pll_calls;
    bool stored;
  };
  const Case cases[] = {
      {4, GC_ERR_SUCCESS, 1, 0, true},  {26, GC_ERR_SUCCESS, 1, 0, true},
      {33, GC_ERR_SUCCESS, 1, 0, true}, {34, GC_ERR_SUCCESS, 1, 0, true},
      {39, GC_ERR_SUCCESS, 1, 0, true}, {31, GC_ERR_SUCCESS, 0, 1, true},
      {20, GC_ERR_SUCCESS, 0, 0, true}, {21, GC_ERR_SUCCESS, 0, 0, true},
      {27, GC_ERR_SUCCESS, 0, 0, true}, {28, GC_ERR_SUCCESS, 0, 0, true},
      {59, GC_ERR_ERROR, 0, 0, false},  {99, GC_ERR_ERROR, 0, 0, false},
  };
  CHF_Context* chf = cam_.chf();
  for (const Case& c : cases) {
    cam_.dal()->attributes.sensor_type = c.type;
    cam_.calls_.fps.clear();
    cam_.calls_.pll_fps.clear();
    // 7 is a marker that no successful call would leave, so a refused type must still show it and
    // an accepted one must show 300000000.
    chf->link_throughput_limit = 7;
    EXPECT_EQ(c.result, CHF_USB_SetDeviceLinkThroughputLimitLocal(chf, 300000000, 1)) << c.type;
    EXPECT_EQ(c.fps_calls, cam_.calls_.fps.size()) << c.type;
    EXPECT_EQ(c.pll_calls, cam_.calls_.pll_fps.size()) << c.type;
    EXPECT_EQ(c.stored ? 300000000u : 7u, chf->link_throughput_limit) << c.type;
  }
  // Type 31 divides by the current PayloadSize value.
  cam_.dal()->attributes.sensor_type = 31;
  // 300000000 divided by this stored payload of 1000000 gives 300 frames a second. The kit's
  // geometry would give another number, so the result shows which payload was used.
  cam_.sal()->definition.PayloadSize.value = 1000000;
  cam_.calls_.pll_fps.clear();
  ASSERT_EQ(GC_ERR_SUCCESS, CHF_USB_SetDeviceLinkThroughputLimitLocal(chf, 300000000, 1));
  ASSERT_EQ(1u, cam_.calls_.pll_fps.size());
  EXPECT_FLOAT_EQ(300.0f, cam_.calls_.pll_fps[0]);
}

TEST_F(ChfUsbZv, AFailingFrameRateOperationIsPassedOnAndTheLimitIsNotStored) {
  CHF_Context* chf = cam_.chf();
  // The error has to reach the caller both from the limit write and from the geometry event, and
  // the limit must keep the 396000000 applied at open. Storing it first would report a limit the
  // sensor never took.
  cam_.calls_.answer = GC_ERR_IO;
  EXPECT_EQ(GC_ERR_IO, chf->handlers.SetDeviceLinkThroughputLimit(chf, 250000000));
  EXPECT_EQ(396000000u, chf->link_throughput_limit);
  EXPECT_EQ(GC_ERR_IO, chf->handlers.EventParameterUpdated(chf, CHF_FID_Height));

  // The sensor file's own frame-rate operation answers "not implemented"
  // here: this fixture's sensor layer has no register access.
  CHF_USB_SetSensorOps(nullptr);
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, chf->handlers.SetDeviceLinkThroughputLimit(chf, 250000000));
  // The operations are set without a context and so apply to every camera in the process. Without
  // this line, later tests would no longer see their calls recorded.
  CHF_USB_SetSensorOps(&usbkit::kRecordingOps);
}

TEST_F(ChfUsbZv, GeometryEventsReapplyTheLimitAndOtherAddressesDoNot) {
  CHF_Context* chf = cam_.chf();
  const uint32_t geometry[] = {CHF_FID_Width,           CHF_FID_Height,
                               CHF_FID_PixelFormat,     CHF_FID_BinningHorizontal,
                               CHF_FID_BinningVertical, CHF_FID_DecimationHorizontal,
                               CHF_FID_DecimationVertical, CHF_FID_DualADCMode,
                               CHF_FID_TofReadoutMode};
  for (uint32_t address : geometry) {
    // Cleared for each address, so the count of 1 belongs to this event alone.
    cam_.calls_.fps.clear();
    EXPECT_EQ(GC_ERR_SUCCESS, chf->handlers.EventParameterUpdated(chf, address)) << address;
    EXPECT_EQ(1u, cam_.calls_.fps.size()) << std::hex << address;
  }
  cam_.calls_.fps.clear();
  const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    // An address outside the list is accepted without touching the frame rate. The log level is
    // opened up to trace so that the message looked for below would be seen if it were written.
    EXPECT_EQ(GC_ERR_SUCCESS, chf->handlers.EventParameterUpdated(chf, 0x200540));
  });
  EXPECT_TRUE(cam_.calls_.fps.empty());
  EXPECT_EQ(std::string::npos, log.find("Unsupported sensor type")) << "type 39 is known";

  // For type 31 the same event still answers success but logs the unsupported type, so the result
  // code alone does not show that nothing was applied.
  cam_.dal()->attributes.sensor_type = 31;
  const std::string other = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    EXPECT_EQ(GC_ERR_SUCCESS, chf->handlers.EventParameterUpdated(chf, 0x200540));
  });
  EXPECT_NE(std::string::npos,
            other.find("CHF_USB_EventParameterUpdated: Unsupported sensor type.\n"));
}

// The frame rate of a limit is the limit over the payload: with no payload
// (an empty geometry) the sensor files are not asked for a frame rate the
// division cannot give, and the limit stays as it was.
TEST(ChfUsbLimit, NoPayloadRefusesTheLimitAndAsksNoSensorFile) {
  struct Case {
    const char* what;
    Options options;
  };
  const Case cases[] = {{"ZV, payload from the sensor layer", ZvOptions()},
                        {"AR1820HS, the stored payload", Ar1820hsOptions()}};
  for (const Case& c : cases) {
    // The camera is created inside the loop and closed at the end of each pass, so only one kit
    // camera exists at a time.
    UsbKitCamera cam;
    ASSERT_EQ(GC_ERR_SUCCESS, cam.Open(c.options)) << c.what;
    CHF_Context* chf = cam.chf();
    const uint64_t before = chf->link_throughput_limit;
    // The two cases take their payload from different places: one computes it from the geometry,
    // the other reads the stored PayloadSize. Both are set to zero so that each case divides by
    // nothing.
    cam.sal()->definition.Width.value = 0;  // the kit's GetPayloadSize answers 0
    cam.sal()->definition.PayloadSize.value = 0;
    // Drops the frame rates recorded during the open, so the empty lists below speak for this one
    // limit write. Both lists are checked because the two models use different operations.
    cam.calls_.fps.clear();
    cam.calls_.pll_fps.clear();
    EXPECT_EQ(GC_ERR_ERROR, chf->handlers.SetDeviceLinkThroughputLimit(chf, 250000000)) << c.what;
    EXPECT_TRUE(cam.calls_.fps.empty()) << c.what;
    EXPECT_TRUE(cam.calls_.pll_fps.empty()) << c.what;
    EXPECT_EQ(before, chf->link_throughput_limit) << c.what;
  }
}

TEST(ChfUsbBounds, MinimumByFamilyAndOneMaximum) {
  struct Case {
    Options options;
    uint64_t min;
  };
  const Case cases[] = {{ZvOptions(kZvType39), 160000000},
                        {ZvOptions(kZvType26), 160000000},
                        {Ar1820hsOptions(), 80000000}};
  for (const Case& c : cases) {
    UsbKitCamera cam;
    ASSERT_EQ(GC_ERR_SUCCESS, cam.Open(c.options));
    uint64_t min = 0, max = 0;
    // The bounds are read at 4 and 8 above the feature's own address. Each is a full 64-bit value
    // there, so the offsets select a property of the feature and are not byte positions in it.
    ASSERT_EQ(GC_ERR_SUCCESS, cam.Read(FGenTL_FID_DeviceLinkThroughputLimit + 4, &min));
    ASSERT_EQ(GC_ERR_SUCCESS, cam.Read(FGenTL_FID_DeviceLinkThroughputLimit + 8, &max));
    EXPECT_EQ(c.min, min) << c.options.attributes.model_id;
    EXPECT_EQ(396000000u, max);
  }
}

// ---- absolute offsets ----

TEST_F(ChfUsbZv, AbsoluteOffsetsComeFromTheSensorFileOfTheType) {
  struct Case {
    uint32_t type;
    const char* file;  // nullptr: no file asked
    uint32_t x, y;
  };
  // The recorder offers 32 and 16 throughout. Type 39 takes only X from its file and answers 0 for
  // Y, while type 33 asks no file and answers 0 for both.
  const Case cases[] = {{26, "ZV150", 32, 16}, {31, "AR1820HS", 32, 16},
                        {39, "GPE", 32, 0},    {33, nullptr, 0, 0}};
  CHF_Context* chf = cam_.chf();
  cam_.calls_.offset_x = 32;
  cam_.calls_.offset_y = 16;
  for (const Case& c : cases) {
    cam_.dal()->attributes.sensor_type = c.type;
    cam_.calls_.offsets.clear();
    // 99 is not an expected answer, so the zeros of type 33 must really be written.
    uint32_t x = 99, y = 99;
    ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.GetImageAbsoluteOffsetX(chf, &x)) << c.type;
    ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.GetImageAbsoluteOffsetY(chf, &y)) << c.type;
    EXPECT_EQ(c.x, x) << c.type;
    EXPECT_EQ(c.y, y) << c.type;
    if (c.file != nullptr) {
      ASSERT_FALSE(cam_.calls_.offsets.empty()) << c.type;
      EXPECT_EQ(c.file, cam_.calls_.offsets[0]);
    } else {
      EXPECT_TRUE(cam_.calls_.offsets.empty());
    }
  }
  cam_.dal()->attributes.sensor_type = 26;
  // An error from the sensor file is passed to the caller rather than turned into an offset of 0.
  cam_.calls_.answer = GC_ERR_INVALID_PARAMETER;
  uint32_t x = 0;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, chf->handlers.GetImageAbsoluteOffsetX(chf, &x));
}

// ---- device units ----

TEST(ChfUsbUnits, SelectableUnitsDependOnTheFamily) {
  struct Case {
    uint32_t unit;
    // Expected results for the ZV camera and for the AR1820HS camera. Units 7 and 32 exist on the
    // ZV camera only, and unit 9 is refused on both, but with different codes.
    GC_ERROR zv, other;
  };
  const Case cases[] = {
      {0, GC_ERR_SUCCESS, GC_ERR_SUCCESS},       {1, GC_ERR_SUCCESS, GC_ERR_SUCCESS},
      {2, GC_ERR_SUCCESS, GC_ERR_SUCCESS},       {3, GC_ERR_INVALID_VALUE, GC_ERR_INVALID_VALUE},
      {4, GC_ERR_INVALID_VALUE, GC_ERR_INVALID_VALUE},
      {5, GC_ERR_SUCCESS, GC_ERR_SUCCESS},       {6, GC_ERR_SUCCESS, GC_ERR_SUCCESS},
      {7, GC_ERR_SUCCESS, GC_ERR_INVALID_VALUE}, {8, GC_ERR_SUCCESS, GC_ERR_SUCCESS},
      {9, GC_ERR_ERROR, GC_ERR_INVALID_VALUE},  // ZV: sensor initialisation disabled
      {11, GC_ERR_INVALID_VALUE, GC_ERR_INVALID_VALUE},
      {32, GC_ERR_SUCCESS, GC_ERR_INVALID_VALUE},
  };
  // One kit bus at a time: the ZV camera, then the AR1820HS camera.
  for (bool zv_family : {true, false}) {
    UsbKitCamera cam;
    ASSERT_EQ(GC_ERR_SUCCESS, cam.Open(zv_family ? ZvOptions() : Ar1820hsOptions()));
    // This flag is what makes unit 9 on the ZV camera answer GC_ERR_ERROR: the unit belongs to the
    // family but cannot be used now. The other model answers that it has no such unit.
    cam.sal()->sensor_init_disabled = 1;
    for (const Case& c : cases) {
      const GC_ERROR expected = zv_family ? c.zv : c.other;
      // Reset before each write so that a refused unit must leave 1 behind, whatever the case
      // before had selected.
      cam.chf()->unit_selector = 1;
      EXPECT_EQ(expected, cam.Write<uint32_t>(FGenTL_FID_DeviceUnitSelector, c.unit))
          << c.unit << (zv_family ? " ZV" : " AR1820HS");
      EXPECT_EQ(expected == GC_ERR_SUCCESS ? c.unit : 1u, cam.chf()->unit_selector) << c.unit;
    }
    // Repeats one refused selection per family to compare the message: unit 9 for the disabled
    // initialisation, unit 3 for a unit the device does not have.
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      cam.Write<uint32_t>(FGenTL_FID_DeviceUnitSelector, zv_family ? 9 : 3);
    });
    EXPECT_NE(std::string::npos,
              log.find(zv_family
                           ? "CHF_ZL377_USB_SetDeviceUnitSelector sensor initialization is disabled\n"
                           : "CHF_USB_SetDeviceUnitSelector Device doesn't have unit \n"))
        << log;
  }
}

TEST(ChfUsbUnits, UnitSixReadsFourBytesAtAddress104OfTheCpuUnitOnRegisterZeroOnly) {
  UsbKitCamera cam;
  ASSERT_EQ(GC_ERR_SUCCESS, cam.Open(Ar1820hsOptions()));
  // The four bytes are put together with the lowest first, so 78 56 34 12 reads as 0x12345678.
  // Register 0 is the one that leads to this address; register 1 is answered as not implemented.
  cam.responder_->SetAnswer(104, {0x78, 0x56, 0x34, 0x12});
  CHF_Context* chf = cam.chf();
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitSelector(chf, 6));
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegisterSelector(chf, 0));
  uint32_t v = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, cam.Read(FGenTL_FID_DeviceUnitRegister, &v));
  EXPECT_EQ(0x12345678u, v);
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegisterSelector(chf, 1));
  v = 0;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, chf->handlers.GetDeviceUnitRegister(chf, &v));
  EXPECT_EQ(0u, v);
}

TEST_F(ChfUsbZv, UnitsWithoutAReadPathSucceedWithZero) {
  CHF_Context* chf = cam_.chf();
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitSelector(chf, 32));
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegisterSelector(chf, 5));
  EXPECT_EQ(0u, ReadU32(FGenTL_FID_DeviceUnitRegister)) << "the output is written with 0";
  // Unit 3 cannot be selected; a context left on it reads the same way.
  chf->unit_selector = 3;
  uint32_t v = 0xDEADBEEF;
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.GetDeviceUnitRegister(chf, &v));
  EXPECT_EQ(0u, v);
}

TEST_F(ChfUsbZv, UnitEightGivesTheStoredLimitAndTheSharedTimingValues) {
  CHF_Context* chf = cam_.chf();
  // Written straight into the context, so no frame rate is applied. In this set 4096 and 4097
  // derive from the stored limit: 123456789 gives 123 in millions and 123456 in thousands, both
  // cut and not rounded.
  chf->link_throughput_limit = 123456789;
  cam_.sal()->definition.ImageSizeBytes.value = 65536.0f;
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitSelector(chf, 8));
  struct Case {
    uint32_t reg;
    GC_ERROR result;
    uint32_t value;
  };
  const Case cases[] = {{4096, GC_ERR_SUCCESS, 123},
                        {4097, GC_ERR_SUCCESS, 123456},
                        {4102, GC_ERR_SUCCESS, 65},
                        {4103, GC_ERR_INVALID_PARAMETER, 0},
                        {0, GC_ERR_INVALID_PARAMETER, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegisterSelector(chf, c.reg));
    uint32_t v = 0;
    EXPECT_EQ(c.result, chf->handlers.GetDeviceUnitRegister(chf, &v)) << c.reg;
    // The value counts only for registers that answer success; for a refused one the result code
    // is the whole check. 65536 bytes give 65 in register 4102, again with the fraction dropped.
    if (c.result == GC_ERR_SUCCESS) EXPECT_EQ(c.value, v) << c.reg;
  }
}

TEST_F(ChfUsbZv, UnitRegisterWritesByUnit) {
  CHF_Context* chf = cam_.chf();
  // Unit 1: the FPGA register.
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitSelector(chf, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegisterSelector(chf, 0x21));
  // Goes through the feature address, so the whole path from feature write to the FPGA register is
  // covered; the neighbouring checks call the handlers directly.
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.Write<uint32_t>(FGenTL_FID_DeviceUnitRegister, 0xCAFE));
  EXPECT_EQ(0xCAFEu, cam_.fpga_.Get(0x21));
  // Unit 2: 4097 switches sensor initialisation for both layers.
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitSelector(chf, 2));
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegisterSelector(chf, 4097));
  // One write sets the flag in the sensor layer and in the device-access layer. Register 4098 of
  // the same unit is refused for writing.
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegister(chf, 1));
  EXPECT_EQ(1, cam_.sal()->sensor_init_disabled);
  EXPECT_EQ(1, cam_.dal()->stream_reset_disabled);
  EXPECT_EQ(1u, ReadU32(FGenTL_FID_DeviceUnitRegister));
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegisterSelector(chf, 4098));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, chf->handlers.SetDeviceUnitRegister(chf, 1));
  // Unit 7: 1003 is accepted, nothing else.
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitSelector(chf, 7));
  // Register 1003 accepts a write although the unit answers reads with an invalid parameter, as
  // the end of this block shows with register 3 selected.
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegisterSelector(chf, 1003));
  EXPECT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegister(chf, 5));
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitRegisterSelector(chf, 3));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, chf->handlers.SetDeviceUnitRegister(chf, 5));
  uint32_t v = 0;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, chf->handlers.GetDeviceUnitRegister(chf, &v));
  // Units 6 and 8 have no writes.
  for (uint32_t unit : {6u, 8u}) {
    ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.SetDeviceUnitSelector(chf, unit));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, chf->handlers.SetDeviceUnitRegister(chf, 1)) << unit;
  }
}

// Register 4097 of unit 2 (what the enumerators' open writes when sensor
// initialisation is disabled) reaches the device-access layer too: the
// family back end then sends no write to the sensor or the
// microcontroller, and answers success. Value 0 lets them through again.
TEST(ChfUsbUnits, SensorInitialisationDisabledStopsEveryCameraWriteOfTheFamily) {
  Options cx3;
  cx3.family = Family::kCx3;
  cx3.attributes = {1566, 32, 3, 5, 0, 3};
  struct Case {
    const char* what;
    Options options;
    // One write of the family to its sensor or microcontroller.
    GC_ERROR (*write)(DAL_Context* dal);
  };
  const Case cases[] = {
      {"ZV microcontroller memory", ZvOptions(),
       [](DAL_Context* dal) {
         const uint8_t bytes[2] = {1, 0};
         return USB_ZV_WriteMcuMemory(dal, 0x4008, 2, bytes, 0x81);
       }},
      {"ZV bandwidth", ZvOptions(), [](DAL_Context* dal) { return USB_ZV_SetMcuBandwidth(dal, 300); }},
      {"AR1820HS sensor", Ar1820hsOptions(),
       [](DAL_Context* dal) {
         const uint32_t value = 0x1234;
         return dal->handlers.WriteData(dal, DAL_UNIT_SENSOR_I2C, 0x3040, &value, 4);
       }},
      {"CX3 sensor", cx3,
       [](DAL_Context* dal) {
         const uint32_t value = 0x1234;
         return dal->handlers.WriteData(dal, DAL_UNIT_SENSOR_I2C, 0x3040, &value, 4);
       }},
  };
  for (const Case& c : cases) {
    UsbKitCamera cam;
    ASSERT_EQ(GC_ERR_SUCCESS, cam.Open(c.options)) << c.what;
    ASSERT_EQ(GC_ERR_SUCCESS, cam.Write<uint32_t>(FGenTL_FID_DeviceUnitSelector, 2)) << c.what;
    ASSERT_EQ(GC_ERR_SUCCESS, cam.Write<uint32_t>(FGenTL_FID_DeviceUnitRegisterSelector, 4097))
        << c.what;
    ASSERT_EQ(GC_ERR_SUCCESS, cam.Write<uint32_t>(FGenTL_FID_DeviceUnitRegister, 1)) << c.what;
    // Opening and the selector writes may have sent commands of their own, so the count is taken
    // here and compared, rather than expected to be zero.
    const size_t before = cam.responder_->commands().size();
    EXPECT_EQ(GC_ERR_SUCCESS, c.write(cam.dal())) << c.what;
    // The success code alone would also fit a write that went out, so the unchanged command count
    // is what shows that it was held back.
    EXPECT_EQ(before, cam.responder_->commands().size()) << c.what << ": a write went out";
    // Sensor initialisation on again: the same write reaches the camera.
    ASSERT_EQ(GC_ERR_SUCCESS, cam.Write<uint32_t>(FGenTL_FID_DeviceUnitRegister, 0)) << c.what;
    EXPECT_EQ(GC_ERR_SUCCESS, c.write(cam.dal())) << c.what;
    EXPECT_LT(before, cam.responder_->commands().size()) << c.what << ": nothing went out";
  }
}

// Unit 11 on a CX3-bridge camera: the window's transfer reaches the
// bridge's I2C requests with the device in the value's high byte, the
// format in its low byte, the register as index and the bytes written;
// a read hands out the device's bytes one by one.
TEST(ChfUsbUnits, UnitElevenTransfersReachTheBridgesI2cDevice) {
  Options cx3;
  cx3.family = Family::kCx3;
  cx3.attributes = {1566, 32, 3, 5, 0, 3};
  constexpr uint8_t kDevice = 0x50;
  constexpr uint8_t kFormat = 1;
  constexpr uint16_t kRegister = 0x0102;
  UsbKitCamera cam;
  ASSERT_EQ(GC_ERR_SUCCESS, cam.Open(cx3));
  // Selects the register and writes its value, leaving the register selected. The unit is chosen
  // once before the first call, and the reads below depend on register 4 remaining selected from
  // the last one.
  auto set = [&](uint32_t reg, uint32_t value) {
    EXPECT_EQ(GC_ERR_SUCCESS, cam.Write<uint32_t>(FGenTL_FID_DeviceUnitRegisterSelector, reg));
    return cam.Write<uint32_t>(FGenTL_FID_DeviceUnitRegister, value);
  };
  ASSERT_EQ(GC_ERR_SUCCESS, cam.Write<uint32_t>(FGenTL_FID_DeviceUnitSelector, 11));
  ASSERT_EQ(GC_ERR_SUCCESS, set(0, kDevice));
  ASSERT_EQ(GC_ERR_SUCCESS, set(1, kFormat));
  ASSERT_EQ(GC_ERR_SUCCESS, set(2, kRegister));
  ASSERT_EQ(GC_ERR_SUCCESS, set(3, 3));
  // Removes the requests made while opening and setting up, so that the log holds just the
  // transfer of the data bytes.
  cam.cx3_->ClearLog();
  for (uint32_t byte : {0xA1u, 0xB2u, 0xC3u}) ASSERT_EQ(GC_ERR_SUCCESS, set(4, byte));
  const std::vector<fakehw::Cx3Personality::Request> log = cam.cx3_->Log();
  // Three register writes lead to one request, since the window gathers bytes until the length of
  // 3 is reached. The request's value is 0x50 times 256 plus 1, or 0x5001.
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(CX3_REQUEST_I2C_WRITE, log[0].request);
  EXPECT_EQ(kDevice * 256u + kFormat, log[0].value);
  EXPECT_EQ(kRegister, log[0].index);
  EXPECT_EQ((std::vector<uint8_t>{0xA1, 0xB2, 0xC3}), log[0].data);

  // The finished write has set the window back to its start, so the first read below begins a new
  // transfer with the same device, register and length.
  cam.cx3_->SetI2c(kDevice, kRegister, {0x11, 0x22, 0x33});
  cam.cx3_->ClearLog();
  std::vector<uint32_t> read;
  for (int i = 0; i < 3; ++i) {
    uint32_t v = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, cam.Read(FGenTL_FID_DeviceUnitRegister, &v));
    read.push_back(v);
  }
  EXPECT_EQ((std::vector<uint32_t>{0x11, 0x22, 0x33}), read);
  // The first read fetched three bytes at once and the other two were served from the window, so
  // the bridge saw a single request.
  ASSERT_EQ(1u, cam.cx3_->Log().size());
  EXPECT_EQ(CX3_REQUEST_I2C_READ, cam.cx3_->Log()[0].request);
  EXPECT_EQ(kRegister, cam.cx3_->Log()[0].index);
}

TEST(ChfUsbUnits, ZvOnlyUnitsAnswerNoUnitOnOtherModels) {
  UsbKitCamera cam;
  ASSERT_EQ(GC_ERR_SUCCESS, cam.Open(Ar1820hsOptions()));
  CHF_Context* chf = cam.chf();
  for (uint32_t unit : {7u, 9u, 32u}) {
    // Set directly, because the selector refuses these units on this model. The register functions
    // have to check the model again and cannot rely on the selector having done so.
    chf->unit_selector = unit;
    EXPECT_EQ(GC_ERR_INVALID_VALUE, chf->handlers.SetDeviceUnitRegister(chf, 1)) << unit;
  }
  chf->unit_selector = 7;
  uint32_t v = 0;
  EXPECT_EQ(GC_ERR_INVALID_VALUE, chf->handlers.GetDeviceUnitRegisterSelector(chf, &v));
  // Reading the register of unit 7 answers not implemented, while its selector, and unit 9
  // throughout, answer that there is no such unit. The codes differ by function, so they are
  // compared one by one.
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, chf->handlers.GetDeviceUnitRegister(chf, &v));
  chf->unit_selector = 9;
  EXPECT_EQ(GC_ERR_INVALID_VALUE, chf->handlers.GetDeviceUnitRegister(chf, &v));
  EXPECT_EQ(GC_ERR_INVALID_VALUE, chf->handlers.GetDeviceUnitRegisterSelector_Max(chf, &v));
  EXPECT_EQ(GC_ERR_INVALID_VALUE, chf->handlers.GetDeviceUnitRegisterType(chf, &v));
  // Named registers are the calibration unit's: other units answer -1003.
  chf->unit_selector = 1;
  // A usable call on unit 1 is answered as not implemented, but type 0 and a null output are
  // refused as invalid parameters.
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, chf->handlers.GetDeviceUnitRegisterType(chf, &v));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, chf->handlers.SetDeviceUnitRegisterType(chf, 0));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, chf->handlers.GetDeviceUnitRegisterType(chf, nullptr));
  // Selector bounds of the other units.
  ASSERT_EQ(GC_ERR_SUCCESS, chf->handlers.GetDeviceUnitRegisterSelector_Max(chf, &v));
  EXPECT_EQ(0x0FFFFFFFu, v);
}

// ---- camera status ----

class ChfUsbStatus : public ChfUsbZv {
 protected:
  static double Scaled(int16_t w, double scale) { return w * scale; }
  // The 22 words of the status record as the microcontroller sends them, unscaled. Small and
  // negative values are included so that sign and padding show in the text; for example 2345
  // prints as 23.45 and word 4 as -12.34.
  std::vector<int16_t> words_ = {2345, 1500, 12000, 5550, -1234, 250,  5000, 3300,
                                 2890, 4200, 5012,  900,  3100,  1,    -2,   300,
                                 4000, 5,    6,     7,    8,     -9};
  // Hundredths except the currents and voltages (words 1, 2, 5, 6, 10, 11).
  double W(size_t i) const {
    // The test on the index must match the scaling in the code that prints: word 1 is 1500 and
    // stands for 1.5, while word 0 uses hundredths.
    const bool thousandths = i == 1 || i == 2 || i == 5 || i == 6 || i == 10 || i == 11;
    return Scaled(words_[i], thousandths ? 0.001 : 0.01);
  }
  std::string HexDump() const {
    std::vector<uint8_t> bytes;
    for (int16_t w : words_) {
      // The low byte comes first, so 2345, which is 0x0929, appears as 29 09. Going through
      // uint16_t keeps the shift of a negative word free of sign bits: -1234 gives 2E FB.
      bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(w) & 0xFF));
      bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(w) >> 8));
    }
    // The first byte is followed by one space and the others by two, so it is formatted apart from
    // the loop. 44 is the 22 words at two bytes each.
    std::string text = Format("CHF_USB_SetPrintCameraStatus: %02X ", bytes[0]);
    for (size_t i = 1; i < 44; ++i) text += Format("%02X  ", bytes[i]);
    return "kvAPI: " + text + "\n";
  }
  std::string Print() {
    // Loads the record just before printing, so a test changes words_ first and then calls this.
    // Capturing at the fatal level also shows that the lines are written even when the log is
    // turned down that far.
    cam_.mcu_.SetCameraStatus(words_);
    return kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(GC_ERR_SUCCESS, cam_.Write<uint32_t>(FGenTL_FID_PrintCameraStatus, 1));
    });
  }
};

TEST_F(ChfUsbStatus, LongLineWithTheThPowerValuesThenTheHexDump) {
  const std::string expected =
      "kvAPI: " +
      Format("CHF_USB_SetPrintCameraStatus: Tc:%5.2f<%4.1f%% %5.2fV %5.2fA>\t Th:%5.2f<%4.1f%% "
             "%5.2fV %5.2fA> Tramp:%5.2f Tf:%5.2f<%4.1f%%>  Vbus:%5.3f(%5.3fA) t1:%5.2f  "
             "t2:%5.2f  t3:%5.2f  t4:%5.2f  t5:%5.2f  t6:%5.2f  x1:%5.2f  x2:%5.2f x3:%5.2f\n",
             W(0), W(3), W(2), W(1), W(4), W(7), W(6), W(5), W(12), W(8), W(9), W(10), W(11),
             W(13), W(14), W(15), W(16), W(17), W(18), W(19), W(20), W(21));
  const std::string log = Print();
  // The arguments above follow the order of the text, not of the record: word 12 is printed
  // between words 5 and 8. The position is kept so that it can be compared with that of the hex
  // dump.
  const size_t line = log.find(expected);
  ASSERT_NE(std::string::npos, line) << log;
  const size_t dump = log.find(HexDump());
  ASSERT_NE(std::string::npos, dump) << log;
  EXPECT_LT(line, dump) << "the line comes first";
}

TEST_F(ChfUsbStatus, ShortLineWhenThereIsNoThPowerChannel) {
  // -1 in word 7 marks the missing channel. The line then leaves out words 7, 6 and 5 together,
  // although 6 and 5 still hold values, and the hex dump still shows the whole record.
  words_[7] = -1;
  const std::string expected =
      "kvAPI: " +
      Format("CHF_USB_SetPrintCameraStatus: Tc:%5.2f<%4.1f%% %5.2fV %5.2fA>\t Th:%5.2f "
             "Tramp:%5.2f Tf:%5.2f<%4.1f%%>  Vbus:%5.3f(%5.3fA) t1:%5.2f  t2:%5.2f  t3:%5.2f  "
             "t4:%5.2f  t5:%5.2f  t6:%5.2f  x1:%5.2f  x2:%5.2f x3:%5.2f\n",
             W(0), W(3), W(2), W(1), W(4), W(12), W(8), W(9), W(10), W(11), W(13), W(14), W(15),
             W(16), W(17), W(18), W(19), W(20), W(21));
  const std::string log = Print();
  EXPECT_NE(std::string::npos, log.find(expected)) << log;
  EXPECT_NE(std::string::npos, log.find(HexDump())) << log;
}

TEST_F(ChfUsbStatus, ARemovedCameraAnswersAnErrorAndPrintsNothing) {
  // The record can no longer be fetched, so the call must report the error and must not print a
  // line built from values it never received.
  cam_.Remove();
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_NE(GC_ERR_SUCCESS, cam_.chf()->handlers.SetPrintCameraStatus(cam_.chf(), 1));
  });
  EXPECT_EQ(std::string::npos, log.find("Tc:")) << log;
}

TEST(ChfUsbStatusOtherModels, NothingToPrintAlsoWhereTheCommonSetReplacedTheRest) {
  Options cx3;
  cx3.family = Family::kCx3;
  cx3.attributes = {1566, 32, 3, 5, 0, 3};
  for (const Options& options : {Ar1820hsOptions(), cx3}) {
    UsbKitCamera cam;
    ASSERT_EQ(GC_ERR_SUCCESS, cam.Open(options));
    // Only the CX3 camera needs this check. It confirms that the status print is still the USB
    // set's function while the unit selector is not, so the message below really comes from the
    // mixed table.
    if (options.family == Family::kCx3) {
      // A CX3-bridge camera: the common set replaced every USB slot but the
      // status print.
      ASSERT_EQ(&CHF_USB_SetPrintCameraStatus, cam.chf()->handlers.SetPrintCameraStatus);
      EXPECT_NE(&CHF_USB_SetDeviceUnitSelector, cam.chf()->handlers.SetDeviceUnitSelector);
    }
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(GC_ERR_SUCCESS, cam.Write<uint32_t>(FGenTL_FID_PrintCameraStatus, 1));
    });
    EXPECT_NE(std::string::npos, log.find("CHF_USB_SetPrintCameraStatus Nothing to print \n"))
        << log;
  }
}

}  // namespace
