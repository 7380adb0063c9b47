// Image width, height and offsets with their limits, read through the
// device-level get and the built-in getter table: cached records offline,
// the camera's registers online, failures returned with the getter's
// message; the host resize factors of the resizer stage; the size and
// offset setters with the demosaicing minimum and the bad-pixel stage.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_GenTL.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "fake_feature_port.h"
#include "model_fixture.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"

namespace {

// Checks how image size and offsets travel between the caller, the model's cache, the camera's
// registers and the processing chain. A set multiplies by the resizer's factor for its axis,
// writes the camera if online and caches the sensor value; a read divides again. ImageSize has its
// own model with known records and no resizer, so its numbers pass through unchanged. ResizedImage
// adds resizer, demosaicing and bad-pixel stages to the chain of the shared model fixture. Failure
// tests compare the code, the logged location and the values that must stay untouched.
constexpr uint32_t kWidthRegister = 0x200210;
constexpr uint32_t kHeightRegister = 0x200220;
constexpr uint32_t kOffsetXRegister = 0x200280;
constexpr uint32_t kOffsetYRegister = 0x200290;

struct SizeForm {
  const char* name;
  uint32_t address;  // register read while online
};

// Each quantity has four consecutive 32-bit registers: value, minimum at +4, maximum at +8 and
// increment at +0xC. For example, "width:max" is read from 0x200210 + 8 = 0x200218.
const SizeForm kForms[] = {
    {"width", kWidthRegister},         {"width:min", kWidthRegister + 4},
    {"width:max", kWidthRegister + 8}, {"width:inc", kWidthRegister + 0xC},
    {"height", kHeightRegister},       {"height:min", kHeightRegister + 4},
    {"height:max", kHeightRegister + 8}, {"height:inc", kHeightRegister + 0xC},
    {"offsetX", kOffsetXRegister},         {"offsetX:min", kOffsetXRegister + 4},
    {"offsetX:max", kOffsetXRegister + 8}, {"offsetX:inc", kOffsetXRegister + 0xC},
    {"offsetY", kOffsetYRegister},         {"offsetY:min", kOffsetYRegister + 4},
    {"offsetY:max", kOffsetYRegister + 8}, {"offsetY:inc", kOffsetYRegister + 0xC},
};

class ImageSize : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_unique<KvApiToGentlParamModel>();
    // The order is value, minimum, maximum, increment. Within each record the four numbers differ,
    // so a getter that returns the wrong field is caught.
    model_->width = {640, 16, 4096, 8};
    model_->height = {480, 2, 3072, 4};
    model_->offsetX = {32, 0, 3456, 16};
    model_->offsetY = {24, 0, 2592, 2};
  }

  int32_t GetInt(const char* name, int32_t* value) {
    uint64_t size = sizeof(*value);
    return KvParamModel_GetParam(model_.get(), &invalid_handle_, name, value,
                                 &size, kvTypeInteger);
  }
  // Being online has two sides here: the model's own flag and the connection status that the port
  // reports. Both are set together.
  void GoOnline() {
    model_->online = 1;
    port_.Set<int32_t>(FGenTL_FID_DeviceConnectionStatus, 1);
  }

  // Declared before the model so that it is destroyed after it; members go in reverse order of
  // declaration.
  FakeFeaturePort port_;
  std::unique_ptr<KvApiToGentlParamModel> model_;
  // Its address is passed to each get, and a failing register read is expected to leave it at 0.
  uint8_t invalid_handle_ = 0;
};

TEST_F(ImageSize, OfflineAnswersTheCachedRecordUndivided) {
  const std::pair<const char*, int32_t> cases[] = {
      {"width", 640},      {"width:min", 16},   {"width:max", 4096},
      {"width:inc", 8},    {"height", 480},     {"height:min", 2},
      {"height:max", 3072}, {"height:inc", 4},  {"offsetX", 32},
      {"offsetX:min", 0},  {"offsetX:max", 3456}, {"offsetX:inc", 16},
      {"offsetY", 24},     {"offsetY:min", 0},  {"offsetY:max", 2592},
      {"offsetY:inc", 2}};
  for (const auto& [name, expected] : cases) {
    int32_t value = -1;
    ASSERT_EQ(KV_OK, GetInt(name, &value)) << name;
    EXPECT_EQ(expected, value) << name;
  }
  // An offline read must not even ask the port, so the list of reads stays empty over all sixteen
  // forms.
  EXPECT_TRUE(port_.reads().empty());
}

TEST_F(ImageSize, OnlineEachFormReadsItsOwnRegister) {
  GoOnline();
  // Each register gets its own number, 1001 to 1016 in table order. The second loop counts again
  // from 1000, so a form that read a neighbour's register would return the wrong marker.
  int32_t marker = 1000;
  for (const SizeForm& form : kForms) {
    port_.Set<int32_t>(form.address, ++marker);
  }
  marker = 1000;
  for (const SizeForm& form : kForms) {
    port_.ClearReads();
    int32_t value = -1;
    ASSERT_EQ(KV_OK, GetInt(form.name, &value)) << form.name;
    EXPECT_EQ(++marker, value) << form.name;
    ASSERT_FALSE(port_.reads().empty());
    // Only the last read is compared, so the getter may read other features before it, as long as
    // the form's own register comes last.
    EXPECT_EQ(form.address, port_.reads().back().first) << form.name;
    EXPECT_EQ(sizeof(int32_t), port_.reads().back().second) << form.name;
  }
  // Reads leave the cache as it was.
  EXPECT_EQ(640, model_->width.value);
  EXPECT_EQ(3072, model_->height.maximum);
}

TEST_F(ImageSize, OnlineValueCanBeAskedInAnotherType) {
  GoOnline();
  port_.Set<int32_t>(kWidthRegister, 1024);
  // The register holds an integer, but the caller asks for a float and passes the float's size;
  // 1024 must arrive as 1024.0f, not as the raw integer bits.
  float value = 0.0f;
  uint64_t size = sizeof(value);
  ASSERT_EQ(KV_OK, KvParamModel_GetParam(model_.get(), &invalid_handle_,
                                         "width", &value, &size, kvTypeFloat));
  EXPECT_EQ(1024.0f, value);
}

TEST_F(ImageSize, ARegisterFailureIsReturnedWithTheGettersMessage) {
  GoOnline();
  // The line numbers are part of the logged text and serve to tell the getters apart. A change to
  // a number the model logs needs the same change here.
  const struct {
    const char* name;
    uint32_t address;
    const char* where;
  } cases[] = {
      {"width", kWidthRegister, "GetWidth/Line:1130"},
      {"width:max", kWidthRegister + 8, "GetWidth_Max/Line:1143"},
      {"width:min", kWidthRegister + 4, "GetWidth_Min/Line:1188"},
      {"width:inc", kWidthRegister + 0xC, "GetWidth_Inc/Line:1200"},
      {"height", kHeightRegister, "GetHeight/Line:1268"},
      {"height:max", kHeightRegister + 8, "GetHeight_Max/Line:1281"},
      {"height:min", kHeightRegister + 4, "GetHeight_Min/Line:1326"},
      {"height:inc", kHeightRegister + 0xC, "GetHeight_Inc/Line:1338"},
      {"offsetX", kOffsetXRegister, "GetOffsetX/Line:1397"},
      {"offsetX:max", kOffsetXRegister + 8, "GetOffsetX_Max/Line:1411"},
      {"offsetX:min", kOffsetXRegister + 4, "GetOffsetX_Min/Line:1425"},
      {"offsetX:inc", kOffsetXRegister + 0xC, "GetOffsetX_Inc/Line:1438"},
      {"offsetY", kOffsetYRegister, "GetOffsetY/Line:1497"},
      {"offsetY:max", kOffsetYRegister + 8, "GetOffsetY_Max/Line:1510"},
      {"offsetY:min", kOffsetYRegister + 4, "GetOffsetY_Min/Line:1523"},
      {"offsetY:inc", kOffsetYRegister + 0xC, "GetOffsetY_Inc/Line:1535"},
  };
  const int32_t expected = GenTLCodeToKvApi(GC_ERR_IO);
  // If the translation gave KV_OK, the loop below would expect success and prove nothing.
  ASSERT_NE(KV_OK, expected);
  const uint8_t saved = GetTraceLevel();
  // The level is changed for the capture and put back after the loop. The loop uses only EXPECT,
  // so a failed check cannot skip the restore; an ASSERT there could.
  SetTraceLevel(0);
  for (const auto& c : cases) {
    // Removes the failure of the row before, so exactly one register fails in each round.
    port_.ClearFailures();
    port_.Fail(c.address, GC_ERR_IO);
    int32_t value = 0;
    ::testing::internal::CaptureStderr();
    const int32_t result = GetInt(c.name, &value);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(expected, result) << c.name;
    EXPECT_NE(std::string::npos,
              log.find("kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/"
                       "KvApiToGentlParamModel " + std::string(c.where) + "\n"))
        << c.name << "\n" << log;
  }
  SetTraceLevel(saved);
  // A failed read of one form does not touch the others.
  port_.ClearFailures();
  port_.Set<int32_t>(kWidthRegister, 800);
  int32_t value = 0;
  ASSERT_EQ(KV_OK, GetInt("width", &value));
  EXPECT_EQ(800, value);
  EXPECT_EQ(0, invalid_handle_);
}

TEST_F(ImageSize, WithoutAResizerBothFactorsAreOne) {
  uint32_t factor = 0;
  ASSERT_EQ(KV_OK, model_->GetHorizontalResizeFactor(&factor));
  EXPECT_EQ(1u, factor);
  // Reset to 0 so that the 1 must come from the vertical getter and is not left over from the
  // horizontal one.
  factor = 0;
  ASSERT_EQ(KV_OK, model_->GetVerticalResizeFactor(&factor));
  EXPECT_EQ(1u, factor);
}

// ---- host resize factors, setters, demosaicing minimum, offsets ----

using modeltest::HeaderLine;
using modeltest::ModelFixture;
using modeltest::ModelLine;

constexpr uint32_t kPixelFormatRegister = 0x200230;

// Takes the place of a stage's OnParameterChange hook and refuses whatever name it is given, the
// offsets included.
int32_t RefuseEveryParameter(ImageProcessor*, const char*) { return KVPR_INVALID_ARG; }
// A stage that takes values but refuses the command to rebuild its lists.
int32_t RefuseListCommands(ImageProcessor*, const char* name) {
  return std::strcmp(name, "BadPixelsCorrection") == 0 ? KVPR_INVALID_ARG : KVPR_OK;
}

class ResizedImage : public ModelFixture {
 protected:
  // Each axis gets binning times decimation as its factor, so the arguments 2, 2, 1, 1 mean 4
  // across and 1 down. The factors are set explicitly because a newly added resizer has factors of
  // 0.
  ImageProcessor* AddResizer(uint32_t binning_x, uint32_t decimation_x, uint32_t binning_y,
                             uint32_t decimation_y) {
    ImageProcessor* resizer = AddProcessor(KVP_PROC_TYPE_Resizer);
    EXPECT_NE(nullptr, resizer);
    if (resizer == nullptr) return nullptr;
    resizer->params.BinningHorizontal = binning_x;
    resizer->params.DecimationHorizontal = decimation_x;
    resizer->params.BinningVertical = binning_y;
    resizer->params.DecimationVertical = decimation_y;
    return resizer;
  }
  // Returns -1 when the get fails, so the caller's comparison usually fails along with the
  // recorded error.
  int32_t IntOf(const char* name) {
    int32_t value = -1;
    EXPECT_EQ(KV_OK, GetInt(name, &value)) << name;
    return value;
  }
};

TEST_F(ResizedImage, FactorsAreTheResizersBinningTimesDecimation) {
  ImageProcessor* resizer = AddResizer(1, 1, 1, 1);
  ASSERT_NE(nullptr, resizer);
  const struct {
    uint32_t binning_x, decimation_x, binning_y, decimation_y;
    uint32_t horizontal, vertical;
  } cases[] = {{2, 2, 1, 3, 4, 3}, {1, 1, 1, 1, 1, 1}, {4, 1, 2, 2, 4, 4}, {0, 2, 3, 0, 0, 0}};
  for (const auto& c : cases) {
    resizer->params.BinningHorizontal = c.binning_x;
    resizer->params.DecimationHorizontal = c.decimation_x;
    resizer->params.BinningVertical = c.binning_y;
    resizer->params.DecimationVertical = c.decimation_y;
    // 99 is not expected in any row, so a getter that returned KV_OK without storing would be
    // noticed.
    uint32_t horizontal = 99;
    uint32_t vertical = 99;
    ASSERT_EQ(KV_OK, model_->GetHorizontalResizeFactor(&horizontal));
    ASSERT_EQ(KV_OK, model_->GetVerticalResizeFactor(&vertical));
    EXPECT_EQ(c.horizontal, horizontal) << c.binning_x << "x" << c.decimation_x;
    EXPECT_EQ(c.vertical, vertical) << c.binning_y << "x" << c.decimation_y;
  }
}

// Transport data passes the chain by: the image is delivered as the camera
// sends it, so its size and offsets are the camera's whatever the resizer
// holds; a processed format divides by the resizer's factors again.
TEST_F(ResizedImage, TransportDataIsNotResized) {
  // Horizontal is 2 x 2 and vertical 4 x 1, so both factors are 4 although their operands differ.
  ASSERT_NE(nullptr, AddResizer(2, 2, 4, 1));
  GoOnline();
  port_.Set<uint32_t>(FGenTL_FID_Width, 1600);
  port_.Set<uint32_t>(FGenTL_FID_Height, 1200);
  model_->imgdataformat.value = KV_FRM_TRANSPORT_DATA;
  uint32_t horizontal = 0;
  uint32_t vertical = 0;
  ASSERT_EQ(KV_OK, model_->GetHorizontalResizeFactor(&horizontal));
  ASSERT_EQ(KV_OK, model_->GetVerticalResizeFactor(&vertical));
  EXPECT_EQ(1u, horizontal);
  EXPECT_EQ(1u, vertical);
  EXPECT_EQ(1600, IntOf("width"));
  EXPECT_EQ(1200, IntOf("height"));

  model_->imgdataformat.value = 0;  // MONO8
  // Nothing but the format changed, and the same registers now give 1600 / 4 = 400 and 1200 / 4 =
  // 300.
  EXPECT_EQ(400, IntOf("width"));
  EXPECT_EQ(300, IntOf("height"));
}

TEST_F(ResizedImage, WidthIsWrittenAndCachedInSensorUnitsAndReadInImageUnits) {
  GoOnline();
  ASSERT_NE(nullptr, AddResizer(2, 2, 1, 1));
  port_.Set<uint32_t>(kPixelFormatRegister, kMono8);
  ASSERT_EQ(KV_OK, SetInt("width", 640));
  // The horizontal factor is 4, so 640 image pixels become 2560 sensor pixels in the register and
  // in the cache. The read then divides 2560 by 4 and gives 640 back.
  EXPECT_EQ(std::vector<uint32_t>{2560}, WritesTo(kWidthRegister));
  EXPECT_EQ(2560, model_->width.value);
  EXPECT_EQ(640, IntOf("width"));
  port_.Set<int32_t>(kWidthRegister + 8, 4096);
  // The maximum is divided like the value: 4096 / 4 = 1024.
  EXPECT_EQ(1024, IntOf("width:max"));
  port_.Set<int32_t>(kWidthRegister + 0xC, 8);
  EXPECT_EQ(8, IntOf("width:inc"));  // the increment is not divided
  // The vertical factor is 1.
  ASSERT_EQ(KV_OK, SetInt("height", 480));
  EXPECT_EQ(std::vector<uint32_t>{480}, WritesTo(kHeightRegister));

  // Offline only the cache takes the sensor size.
  model_->online = 0;
  port_.ClearWrites();
  ASSERT_EQ(KV_OK, SetInt("width", 100));
  EXPECT_TRUE(port_.writes().empty());
  // 100 x 4 = 400 goes into the cache without a write, and the offline read divides the cached
  // number back to 100.
  EXPECT_EQ(400, model_->width.value);
  EXPECT_EQ(100, IntOf("width"));
}

TEST_F(ResizedImage, SizeSetterFailuresKeepTheCacheAndNameTheirLine) {
  GoOnline();
  // With this format the setter asks for the sensor's colour before it writes, which gives it an
  // earlier point to fail than the size register itself.
  model_->imgdataformat.value = 2;  // RGB24: the sensor's colour is asked
  port_.Set<uint32_t>(kPixelFormatRegister, kMono8);
  const struct {
    const char* name;
    uint32_t failing;
    const char* where;
    const char* header_where;
  } cases[] = {
      {"width", kWidthRegister, "SetWidth/Line:1108", nullptr},
      {"height", kHeightRegister, "SetHeight/Line:1246", nullptr},
      {"width", kPixelFormatRegister, "SetWidth/Line:1087",
       "GetSensorColor_Handler/Line:5007"},
      {"height", kPixelFormatRegister, "SetHeight/Line:1226",
       "GetSensorColor_Handler/Line:5007"},
  };
  const int32_t expected = GenTLCodeToKvApi(GC_ERR_IO);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // Set anew for each row and different from the 64 being set, so any store on the failure path
    // would show.
    model_->width.value = 111;
    model_->height.value = 222;
    port_.ClearFailures();
    port_.Fail(c.failing, GC_ERR_IO);
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = SetInt(c.name, 64); });
    EXPECT_EQ(expected, result);
    EXPECT_NE(std::string::npos, log.find(ModelLine(c.where))) << log;
    if (c.header_where != nullptr) {
      EXPECT_NE(std::string::npos, log.find(HeaderLine(c.header_where))) << log;
    }
    EXPECT_EQ(111, model_->width.value);
    EXPECT_EQ(222, model_->height.value);
  }
}

// A size or offset whose sensor count (times the host factor) is negative
// or passes the record's range is refused before the camera is written,
// instead of wrapping to a small value that is then answered as set.
TEST_F(ResizedImage, ASizeOrOffsetThatWrapsInSensorPixelsIsRefused) {
  GoOnline();
  ASSERT_NE(nullptr, AddResizer(2, 2, 1, 1));  // horizontal 4, vertical 1
  port_.Set<uint32_t>(kPixelFormatRegister, kMono8);
  const struct {
    const char* name;
    int32_t value;
    uint32_t address;
  } cases[] = {
      {"width", 0x40000001, kWidthRegister},  // times 4 wraps to 4
      {"width", 0x20000000, kWidthRegister},  // 2^31: past the record
      {"width", -1, kWidthRegister},
      {"height", -640, kHeightRegister},
      {"offsetX", 0x40000000, kOffsetXRegister},
      {"offsetY", -2, kOffsetYRegister},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.value);
    model_->width.value = 111;
    model_->height.value = 222;
    model_->offsetX.value = 3;
    model_->offsetY.value = 4;
    // Clears what was recorded before, so the empty list checked below speaks for this row alone.
    port_.ClearWrites();
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = SetInt(c.name, c.value); });
    EXPECT_EQ(KV_WRONG_PARAM_VALUE, result);
    EXPECT_NE(std::string::npos, log.find("is out of range")) << log;
    EXPECT_TRUE(WritesTo(c.address).empty());
    EXPECT_EQ(111, model_->width.value);
    EXPECT_EQ(222, model_->height.value);
    EXPECT_EQ(3, model_->offsetX.value);
    EXPECT_EQ(4, model_->offsetY.value);
  }
  // The largest width that fits is taken.
  ASSERT_EQ(KV_OK, SetInt("width", 0x1FFFFFFF));
  EXPECT_EQ(std::vector<uint32_t>{0x7FFFFFFCu}, WritesTo(kWidthRegister));
}

TEST_F(ResizedImage, ADemosaicedImageIsNotSmallerThanTheDemosaicingStage) {
  // There is no resizer in this chain, so the factors are 1 and the sizes set are compared with
  // the stage's minimum as they stand.
  ImageProcessor* demosaic = AddProcessor(KVP_PROC_TYPE_Demosaic);
  ASSERT_NE(nullptr, demosaic);
  demosaic->minimum_width = 64;
  demosaic->minimum_height = 32;
  const struct {
    const char* what;
    int32_t format;
    bool online;
    uint32_t sensor_format;
    // True where the minimum applies. RGB formats have it even offline or with a mono sensor.
    // MONO16 has it with a colour sensor online, while MONO8 offline ignores the Bayer format in
    // the register. RAW8 and transport data are not checked.
    bool checked;
  } cases[] = {
      {"RGB24 offline", 2, false, kMono8, true},
      {"RGB48 online, mono sensor", 8, true, kMono8, true},
      {"MONO16 online, colour sensor", 1, true, kBayerRG8, true},
      {"MONO8 online, mono sensor", 0, true, kMono8, false},
      {"MONO8 offline", 0, false, kBayerRG8, false},
      {"RAW8", 5, true, kBayerRG8, false},
      {"transport data", 7, false, kBayerRG8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GoOnline();
    // GoOnline has set both the flag and the connection status; the offline rows then take back
    // only the flag.
    model_->online = c.online ? 1 : 0;
    model_->imgdataformat.value = c.format;
    port_.Set<uint32_t>(kPixelFormatRegister, c.sensor_format);
    model_->width.value = 1000;
    model_->height.value = 1000;
    int32_t width_result = KV_OK;
    // 63 and 31 are one below the stage's 64 and 32. The last two sets of the round use the limits
    // themselves, which must be taken in every row.
    const std::string log = Logged([&] { width_result = SetInt("width", 63); });
    const int32_t height_result = SetInt("height", 31);
    if (c.checked) {
      EXPECT_EQ(KV_WRONG_PARAM_VALUE, width_result);
      EXPECT_EQ(KV_WRONG_PARAM_VALUE, height_result);
      EXPECT_NE(std::string::npos,
                log.find("KvApiToGentlParamModel::SetWidth - Error: value is too small\n"))
          << log;
      EXPECT_EQ(1000, model_->width.value);
      EXPECT_EQ(1000, model_->height.value);
    } else {
      EXPECT_EQ(KV_OK, width_result);
      EXPECT_EQ(KV_OK, height_result);
      EXPECT_EQ(63, model_->width.value);
    }
    EXPECT_EQ(KV_OK, SetInt("width", 64));
    EXPECT_EQ(KV_OK, SetInt("height", 32));
  }
}

TEST_F(ResizedImage, MinimumOfADemosaicedImageIsTheLargerOneUndivided) {
  // Both factors are 2, so a minimum that was divided by mistake would come out as half.
  ASSERT_NE(nullptr, AddResizer(2, 1, 2, 1));
  ImageProcessor* demosaic = AddProcessor(KVP_PROC_TYPE_Demosaic);
  ASSERT_NE(nullptr, demosaic);
  demosaic->minimum_width = 64;
  demosaic->minimum_height = 32;
  // This cached minimum matters offline; online the camera's register is read instead.
  model_->width.minimum = 48;
  GoOnline();
  port_.Set<uint32_t>(kPixelFormatRegister, kBayerRG8);
  model_->imgdataformat.value = 0;  // MONO8 from a colour sensor is demosaiced
  // The larger of the camera's and the stage's minimum wins: 16 against 64 gives 64, and 100
  // against 64 gives 100. The 100 is not halved to 50, which shows that the factor is left out
  // here.
  port_.Set<int32_t>(kWidthRegister + 4, 16);
  EXPECT_EQ(64, IntOf("width:min"));
  port_.Set<int32_t>(kWidthRegister + 4, 100);
  EXPECT_EQ(100, IntOf("width:min"));
  port_.Set<int32_t>(kHeightRegister + 4, 8);
  EXPECT_EQ(32, IntOf("height:min"));
  // Camera data: the camera's minimum, divided.
  model_->imgdataformat.value = 5;
  // This format is not demosaiced, so the stage's 64 no longer counts and the camera's 100 / 2 =
  // 50 is answered.
  EXPECT_EQ(50, IntOf("width:min"));
  // Offline a host-processed colour format counts the camera as 0; a mono
  // format divides the cached minimum.
  model_->online = 0;
  model_->imgdataformat.value = 2;
  EXPECT_EQ(64, IntOf("width:min"));
  model_->imgdataformat.value = 0;
  // The cached 48 divided by the factor 2.
  EXPECT_EQ(24, IntOf("width:min"));
  // A failed read of the camera's minimum names its line.
  model_->online = 1;
  // Format 2 takes the demosaiced path, whose read of the minimum logs another line than the plain
  // path checked in the ImageSize tests.
  model_->imgdataformat.value = 2;
  port_.Fail(kWidthRegister + 4, GC_ERR_IO);
  port_.Fail(kHeightRegister + 4, GC_ERR_IO);
  int32_t value = 0;
  std::string log = Logged([&] { GetInt("width:min", &value); });
  EXPECT_NE(std::string::npos, log.find(ModelLine("GetWidth_Min/Line:1176"))) << log;
  log = Logged([&] { GetInt("height:min", &value); });
  EXPECT_NE(std::string::npos, log.find(ModelLine("GetHeight_Min/Line:1314"))) << log;
  // The two earlier failures are still in force. That the log now names 1170 and 1308 shows that
  // the pixel format is asked before the minimum registers are read.
  port_.Fail(kPixelFormatRegister, GC_ERR_IO);
  log = Logged([&] { GetInt("width:min", &value); });
  EXPECT_NE(std::string::npos, log.find(ModelLine("GetWidth_Min/Line:1170"))) << log;
  log = Logged([&] { GetInt("height:min", &value); });
  EXPECT_NE(std::string::npos, log.find(ModelLine("GetHeight_Min/Line:1308"))) << log;
}

TEST_F(ResizedImage, ZeroHorizontalFactorRefusesOffsetXAndZeroesOffsetY) {
  ASSERT_NE(nullptr, AddProcessor(KVP_PROC_TYPE_Resizer));  // factors 0
  // The value, minimum and maximum are all non-zero in both records, so a 0 read below cannot come
  // from the cache.
  model_->offsetX = {32, 4, 3456, 16};
  model_->offsetY = {24, 4, 2592, 2};
  for (const auto& [name, where] : {std::pair{"offsetX", "GetOffsetX/Line:1400"},
                                    std::pair{"offsetX:max", "GetOffsetX_Max/Line:1414"},
                                    std::pair{"offsetX:min", "GetOffsetX_Min/Line:1428"}}) {
    int32_t value = -1;
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = GetInt(name, &value); });
    EXPECT_EQ(KV_INVALID_ARG, result) << name;
    EXPECT_NE(std::string::npos,
              log.find("kvAPI error: Subsampling is zero in:../API/kvFAPI/camera_model/"
                       "KvApiToGentlParamModel " + std::string(where) + "\n"))
        << log;
  }
  // The vertical factor is 0 as well, yet these reads succeed: IntOf expects KV_OK, and the answer
  // is 0 instead of an error.
  for (const char* name : {"offsetY", "offsetY:max", "offsetY:min"}) {
    EXPECT_EQ(0, IntOf(name)) << name;
  }
  // The increments are not divided, so a factor of 0 does not affect them.
  EXPECT_EQ(16, IntOf("offsetX:inc"));
  EXPECT_EQ(2, IntOf("offsetY:inc"));
}

TEST_F(ResizedImage, OffsetWithoutABadPixelStageReachesOnlyTheCamera) {
  GoOnline();
  ASSERT_NE(nullptr, AddResizer(2, 1, 1, 1));
  model_->offsetX.value = 6;
  model_->offsetY.value = 8;
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = SetInt("offsetX", 10); });
  // The camera is written before the stage is looked up. The set therefore fails with 10 x 2 = 20
  // already in the register, while the cache keeps its old 6 because it is stored last.
  EXPECT_EQ(KV_NOT_INITIALIZED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::SetBPCprocessor - Error: Couldn't get processor\n"))
      << log;
  EXPECT_EQ(KV_NOT_INITIALIZED, SetInt("offsetY", 7));
  EXPECT_EQ(std::vector<uint32_t>{20}, WritesTo(kOffsetXRegister));
  EXPECT_EQ(std::vector<uint32_t>{7}, WritesTo(kOffsetYRegister));
  EXPECT_EQ(6, model_->offsetX.value);
  EXPECT_EQ(8, model_->offsetY.value);
}

TEST_F(ResizedImage, OffsetIsHandedToTheBadPixelStage) {
  GoOnline();
  ASSERT_NE(nullptr, AddResizer(2, 1, 1, 1));
  ImageProcessor* bad_pixels = AddProcessor(KVP_PROC_TYPE_BadPixelsCorrection);
  ASSERT_NE(nullptr, bad_pixels);
  // Reads back the text last given to the stage, copied into a string so that a later set cannot
  // change what is being compared.
  auto stage_text = [&] {
    void* text = nullptr;
    EXPECT_EQ(KVPR_OK, bad_pixels->GetParamPointer("BadPixelsCorrection", &text));
    return text != nullptr ? std::string(static_cast<const char*>(text)) : std::string();
  };
  auto stage_value = [&](const char* name) {
    double value = -1.0;
    EXPECT_EQ(KVPR_OK, bad_pixels->GetParamDouble(name, &value));
    return value;
  };

  // One set has to reach three places in sensor units, 10 x 2 = 20: the register, the stage's
  // OffsetX and the cache. The stage is also told to rebuild its lists.
  ASSERT_EQ(KV_OK, SetInt("offsetX", 10));
  EXPECT_EQ(std::vector<uint32_t>{20}, WritesTo(kOffsetXRegister));
  EXPECT_EQ(20.0, stage_value("OffsetX"));
  EXPECT_EQ("update_current_bpls\n", stage_text());
  EXPECT_EQ(20, model_->offsetX.value);
  EXPECT_EQ(10, IntOf("offsetX"));

  // The same offset again: the camera is written, the stage not asked to
  // rebuild its lists.
  ASSERT_EQ(KVPR_OK, bad_pixels->SetParamPointer("BadPixelsCorrection", "unchanged"));
  ASSERT_EQ(KV_OK, SetInt("offsetX", 10));
  EXPECT_EQ((std::vector<uint32_t>{20, 20}), WritesTo(kOffsetXRegister));
  EXPECT_EQ("unchanged", stage_text());

  // The vertical factor is 1, so 5 stays 5. The marker is still in place from the step before, so
  // the command found afterwards must come from this set.
  ASSERT_EQ(KV_OK, SetInt("offsetY", 5));
  EXPECT_EQ(5.0, stage_value("OffsetY"));
  EXPECT_EQ("update_current_bpls\n", stage_text());
  EXPECT_EQ(5, model_->offsetY.value);

  // Offline the camera is left alone.
  model_->online = 0;
  port_.ClearWrites();
  ASSERT_EQ(KV_OK, SetInt("offsetX", 3));
  EXPECT_TRUE(port_.writes().empty());
  // The stage and the cache follow an offline set too: 3 x 2 = 6. Only the register is skipped.
  EXPECT_EQ(6.0, stage_value("OffsetX"));
  EXPECT_EQ(6, model_->offsetX.value);
}

TEST_F(ResizedImage, AnOffsetWhoseListRebuildIsRefusedIsRebuiltByTheSameSetAgain) {
  ImageProcessor* bad_pixels = AddProcessor(KVP_PROC_TYPE_BadPixelsCorrection);
  ASSERT_NE(nullptr, bad_pixels);
  double before = -1.0;
  ASSERT_EQ(KVPR_OK, bad_pixels->GetParamDouble("OffsetX", &before));
  // The set below must be a real change, because an offset equal to the stage's own does not ask
  // for a rebuild.
  ASSERT_NE(3.0, before);
  bad_pixels->state = ImageProcessor::kStateInitialized;
  bad_pixels->slots.OnParameterChange = RefuseListCommands;
  int32_t result = KV_OK;
  // The model is offline and has no resizer, so 3 is passed to the stage unscaled and its refusal
  // is the only possible failure.
  Logged([&] { result = SetInt("offsetX", 3); });
  EXPECT_EQ(KV_PROC_PROCESSING_ERROR, result);
  // The stage holds the old offset again.
  double offset = -1.0;
  ASSERT_EQ(KVPR_OK, bad_pixels->GetParamDouble("OffsetX", &offset));
  // This roll-back is what makes a retry work. If the stage kept 3, the same set would look
  // unchanged and the lists would never be rebuilt.
  EXPECT_EQ(before, offset);

  // Once the stage takes the command, the same set rebuilds its lists.
  bad_pixels->slots.OnParameterChange = nullptr;
  // The marker shows whether the retry sends the command; a skipped rebuild would leave it
  // standing.
  ASSERT_EQ(KVPR_OK, bad_pixels->SetParamPointer("BadPixelsCorrection", "unchanged"));
  ASSERT_EQ(KV_OK, SetInt("offsetX", 3));
  void* text = nullptr;
  ASSERT_EQ(KVPR_OK, bad_pixels->GetParamPointer("BadPixelsCorrection", &text));
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("update_current_bpls\n", static_cast<const char*>(text));
  ASSERT_EQ(KVPR_OK, bad_pixels->GetParamDouble("OffsetX", &offset));
  EXPECT_EQ(3.0, offset);
}

TEST_F(ResizedImage, OffsetSetterFailures) {
  ImageProcessor* bad_pixels = AddProcessor(KVP_PROC_TYPE_BadPixelsCorrection);
  ASSERT_NE(nullptr, bad_pixels);
  model_->offsetX.value = 6;
  // A stage that refuses the new offset.
  bad_pixels->state = ImageProcessor::kStateInitialized;
  // Here the new offset itself is refused, unlike the test before, where only the rebuild command
  // was.
  bad_pixels->slots.OnParameterChange = RefuseEveryParameter;
  int32_t result = KV_OK;
  std::string log = Logged([&] { result = SetInt("offsetX", 3); });
  EXPECT_EQ(KV_PROC_PROCESSING_ERROR, result);
  EXPECT_NE(std::string::npos,
            log.find("SetBPCprocessor ERROR: couldn't set processor parameter\n"))
      << log;
  EXPECT_EQ(6, model_->offsetX.value);

  // A camera that refuses it: the stage is not reached.
  bad_pixels->slots.OnParameterChange = nullptr;
  GoOnline();
  const int32_t expected = GenTLCodeToKvApi(GC_ERR_IO);
  for (const auto& [name, address, where] :
       {std::tuple{"offsetX", kOffsetXRegister, "SetOffsetX/Line:1357"},
        std::tuple{"offsetY", kOffsetYRegister, "SetOffsetY/Line:1457"}}) {
    port_.ClearFailures();
    port_.Fail(address, GC_ERR_IO);
    log = Logged([&] { result = SetInt(name, 9); });
    EXPECT_EQ(expected, result) << name;
    EXPECT_NE(std::string::npos, log.find(ModelLine(where))) << log;
  }
  double offset = -1.0;
  ASSERT_EQ(KVPR_OK, bad_pixels->GetParamDouble("OffsetX", &offset));
  // 9 was the value set in both rounds. Its absence from the stage shows that the setter returned
  // right after the failed write.
  EXPECT_NE(9.0, offset);
  EXPECT_EQ(6, model_->offsetX.value);
}

}  // namespace
