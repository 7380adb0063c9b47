// The pixel and transport format model over the fake feature port: the
// transport format handler and its set, imgdataformat, the output, sensor
// and image data bit depths, packing, shutter, taps, iscolor and cfa.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "fake_model_getters.h"
#include "fake_model_setters.h"
#include "kvApi/kv3SupportedParams.h"
#include "model_fixture.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"

namespace {

using modeltest::HeaderLine;
using modeltest::ModelFixture;
using modeltest::ModelLine;

// Port addresses used directly by the tests: a test sets the value the camera answers there, makes
// the access fail, or looks at what was written. They serve beside the FGenTL_FID_ constants of
// the included header.
constexpr uint32_t kSensorBitDepth = 0x201740;
constexpr uint32_t kShutterMode = 0x272310;
constexpr uint32_t kLinkLimitMode = 0x201130;

// Transport formats that complement those of pixel_format_codes.h. The tests expect kGrouped12 to
// mean 12 bits packed with packing type 0, and kTwoTaps8 to mean 8 bits on two taps, unpacked.
constexpr uint32_t kGrouped12 = 0x8400000C;
constexpr uint32_t kTwoTaps8 = 0x80020108;
constexpr uint32_t kTwoTaps12 = 0x8002000C;

// Output formats (imgdataformat).
constexpr int32_t kImgMono8 = 0;
constexpr int32_t kImgMono16 = 1;
constexpr int32_t kImgRgb24 = 2;
constexpr int32_t kImgRaw8 = 5;
constexpr int32_t kImgRaw16 = 6;
constexpr int32_t kImgTransportData = 7;
constexpr int32_t kImgRgb48 = 8;
constexpr int32_t kImgRgb64 = 9;
constexpr int32_t kImgRgb16Planar = 10;
constexpr int32_t kImgRaw16x2 = 13;
constexpr int32_t kImgRaw32 = 15;
constexpr int32_t kImgRaw32Float = 16;
constexpr int32_t kImgRaw8x3 = 17;
constexpr int32_t kImgRaw16x3 = 18;

// Supported-parameter rows of two camera models: one takes every
// imgdataformat and image_data_bit_depth value, the other lists the values
// it takes.
constexpr uint32_t kAnyFormatModel = 9000;
constexpr uint32_t kListedFormatModel = 9001;
// A row with 0 in its third column takes any value, and a row with 3 takes just the value in its
// fourth. So kListedFormatModel takes imgdataformat 0 and 1, which makes RGB24 (2) a refused
// value, and depths 8, 10 and 12.
const Kv3SupportedParamRow kAnyFormatRows[] = {
    {kAnyFormatModel, "imgdataformat", 0, 0},
    {kAnyFormatModel, "image_data_bit_depth", 0, 0},
    {kListedFormatModel, "imgdataformat", 3, 0},
    {kListedFormatModel, "imgdataformat", 3, 1},
    {kListedFormatModel, "image_data_bit_depth", 3, 8},
    {kListedFormatModel, "image_data_bit_depth", 3, 10},
    {kListedFormatModel, "image_data_bit_depth", 3, 12},
};
// The table holds a pointer to the rows and their count, and its own address is what gets
// installed, so both objects need static lifetime.
const Kv3SupportedParamTable kAnyFormatTable = {kAnyFormatRows, std::size(kAnyFormatRows)};

// Fixture for a model connected to a scripted camera port. Tests change formats by parameter name,
// then compare three places that must agree: the model's records, the camera's registers and the
// writes the port recorded. Tests start offline and call GoOnline when the camera is to take part.
class PixelFormatModel : public ModelFixture {
 protected:
  void SetUp() override {
    // The call returns the table it replaces. TearDown puts that one back, because the setting
    // outlives the fixture and would otherwise leak into later tests of the same process.
    previous_table_ = kv3API_SetSupportedParamTable(&kAnyFormatTable);
    model_->device_model_id.value = kAnyFormatModel;
    // With 0 here the link bandwidth limit is off, so a format change does not read and write the
    // limit again. The two tests about the limit set it to 1.
    port_.Set<uint32_t>(kLinkLimitMode, 0);
    // Not a time-of-flight camera.
    port_.AnswerWrites(FGenTL_FID_TofReadoutMode_Settable,
                       [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
  }
  void TearDown() override { kv3API_SetSupportedParamTable(previous_table_); }

  // Starting from -1 keeps a failed read from looking like a real 0. ASSERT cannot be used in a
  // helper that returns a value, so a failure is recorded and the test goes on.
  int32_t IntOf(const char* name) {
    int32_t value = -1;
    EXPECT_EQ(KV_OK, GetInt(name, &value)) << name;
    return value;
  }
  // Reads the register itself rather than transport_pixel_format, so a test can tell a format that
  // reached the camera from one that was merely cached. The size argument carries the buffer's
  // size in, which is why it is set before the call.
  uint32_t CameraFormat() {
    uint32_t format = 0;
    uint64_t size = sizeof(format);
    EXPECT_EQ(KV_OK, model_->gentl_.GetReg(FGenTL_FID_PixelFormat, &format, &size));
    return format;
  }
  uint32_t CameraSensorDepth() {
    uint32_t depth = 0;
    EXPECT_EQ(KV_OK, model_->gentl_.GetReg(kSensorBitDepth, &depth));
    return depth;
  }
  // Runs a set and answers its result together with the log it wrote.
  std::pair<int32_t, std::string> LoggedSet(const char* name, int32_t value) {
    // The lambda stores the result by reference while Logged captures the text, so both come from
    // the same single call. A set must not be repeated just to get its log, since it has effects
    // on the camera.
    int32_t result = -1;
    std::string log = Logged([&] { result = SetInt(name, value); });
    return {result, log};
  }
  static bool Has(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
  }

  const Kv3SupportedParamTable* previous_table_ = nullptr;
};

// ---- transport format ----

TEST_F(PixelFormatModel, ATransportFormatSetsTapsDepthAndPacking) {
  const struct {
    uint32_t format;
    int32_t depth, taps, packed, packing_type;
  } cases[] = {
      {kMono12p, 12, 1, 1, 1},
      {kGrouped10, 10, 1, 1, 0},
      {kMono16, 16, 1, 0, 7},  // unpacked: the packing type is kept
      {kTwoTaps8, 8, 2, 0, 7},
  };
  for (const auto& c : cases) {
    // The marker 7 is neither packing type. A packed format overwrites it with 1 (kMono12p) or 0
    // (kGrouped10), while the unpacked formats leave it, which shows that the type is kept for a
    // later packing.
    model_->output_bit_packing_type.value = 7;
    ASSERT_EQ(KV_OK, model_->UpdateKvApiParamByPixelFormat(c.format)) << std::hex << c.format;
    EXPECT_EQ(c.depth, model_->output_bit_depth.value);
    EXPECT_EQ(c.taps, model_->sensor_taps.value);
    EXPECT_EQ(c.packed, model_->output_bit_packing.value);
    EXPECT_EQ(c.packing_type, model_->output_bit_packing_type.value);
  }
  // The unknown format is refused before a record changes: depth 8 and two taps are still those of
  // kTwoTaps8, the last case of the loop.
  EXPECT_EQ(KVPR_UNKNOWN_DATA_FORMAT, model_->UpdateKvApiParamByPixelFormat(kUnknownFormat));
  EXPECT_EQ(8, model_->output_bit_depth.value);
  EXPECT_EQ(2, model_->sensor_taps.value);
}

TEST_F(PixelFormatModel, TransportPixelFormatSetReachesCameraModelAndChain) {
  ImageProcessor* stage = AddProcessor(KVP_PROC_TYPE_Copy);
  ASSERT_NE(nullptr, stage);
  GoOnline();
  // SetInt carries an int32_t, so a format code with its top bit set travels as a negative number.
  // The bits are unchanged, and the record and the register hold the code as uint32_t.
  ASSERT_EQ(KV_OK, SetInt("transport_pixel_format", static_cast<int32_t>(kMono12p)));
  EXPECT_EQ(kMono12p, CameraFormat());
  EXPECT_EQ(kMono12p, model_->transport_pixel_format.value);
  EXPECT_EQ(12, model_->output_bit_depth.value);
  EXPECT_EQ(1, model_->output_bit_packing.value);
  double input = 0.0;
  // Stage parameters are read as doubles. A double holds each 32-bit integer exactly, so the
  // equality check below needs no tolerance.
  ASSERT_EQ(KVPR_OK, stage->GetParamDouble("ProcessInputImageFormat", &input));
  EXPECT_EQ(static_cast<double>(kMono12p), input);

  // Offline nothing reaches the camera.
  model_->online = 0;
  // Clearing the recorded writes first makes the empty list below speak for the offline call
  // alone. The records still follow the format: the grouped one sets the packing type to 0.
  port_.ClearWrites();
  ASSERT_EQ(KV_OK, SetInt("transport_pixel_format", static_cast<int32_t>(kGrouped10)));
  EXPECT_TRUE(WritesTo(FGenTL_FID_PixelFormat).empty());
  EXPECT_EQ(kGrouped10, model_->transport_pixel_format.value);
  EXPECT_EQ(0, model_->output_bit_packing_type.value);
}

TEST_F(PixelFormatModel, TransportPixelFormatFailures) {
  GoOnline();
  model_->transport_pixel_format.value = kMono8;
  // A format the table does not know still reaches the camera first.
  auto [result, log] = LoggedSet("transport_pixel_format", static_cast<int32_t>(kUnknownFormat));
  EXPECT_EQ(KVPR_UNKNOWN_DATA_FORMAT, result);
  EXPECT_EQ(kUnknownFormat, CameraFormat());
  // The record is updated after the format has been looked up, so a failed lookup leaves kMono8
  // here while the camera already holds the new code.
  EXPECT_EQ(kMono8, model_->transport_pixel_format.value);
  EXPECT_TRUE(Has(log, HeaderLine("SetTransportPixelFormat/Line:13071"))) << log;

  // While acquiring nothing is written.
  model_->acquisition_running = 1;
  // The acquisition check comes before the camera write, unlike the table lookup above. Dropping
  // the earlier write of the unknown format lets the empty list prove it.
  port_.ClearWrites();
  std::tie(result, log) = LoggedSet("transport_pixel_format", static_cast<int32_t>(kMono12));
  EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, result);
  EXPECT_TRUE(Has(log, "KvApiToGentlParamModel::SetTransportPixelFormat_Handler - error: kvFAPI "
                       "acquisition is running\n"))
      << log;
  EXPECT_TRUE(WritesTo(FGenTL_FID_PixelFormat).empty());
  EXPECT_EQ(kMono8, model_->transport_pixel_format.value);
}

TEST_F(PixelFormatModel, TransportPixelFormatSettableAsksTheCameraOnline) {
  AcceptPixelFormats({kMono12});
  // Offline the check answers KV_OK without a probe, even for kMono8, which this camera would
  // refuse. The answer is meaningful only when online.
  EXPECT_EQ(KV_OK, SetInt("transport_pixel_format:settable", static_cast<int32_t>(kMono8)));
  EXPECT_TRUE(ProbedPixelFormats().empty());
  GoOnline();
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE,
            SetInt("transport_pixel_format:settable", static_cast<int32_t>(kMono8)));
  EXPECT_EQ(KV_OK, SetInt("transport_pixel_format:settable", static_cast<int32_t>(kMono12)));
  // The camera was asked once per online call, in order. A settable check probes and must not
  // write, so the camera's format is untouched.
  EXPECT_EQ((std::vector<uint32_t>{kMono8, kMono12}), ProbedPixelFormats());
  EXPECT_TRUE(WritesTo(FGenTL_FID_PixelFormat).empty());
}

// Every path that would change the transport format is refused while
// acquiring, and the camera's format stays.
TEST_F(PixelFormatModel, EveryTransportFormatChangeAnswers41WhileAcquiring) {
  GoOnline();
  // The camera accepts the formats these changes would lead to, so a refusal cannot come from a
  // rejected format and has to come from the running acquisition.
  AcceptPixelFormats({kMono8, kMono10, kMono12, kMono12p, kTwoTaps12});
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono8);
  port_.Set<uint32_t>(FGenTL_FID_SensorBitDepth_Max, 12);
  // The records start away from the values set below, such as depth 12 against 10, packing 0
  // against 1 and packing type 1 against 0. A change that slipped through would therefore show.
  model_->output_bit_depth = {12, 8, 16, 2};
  model_->output_bit_packing = {0, 0, 1, 1};
  model_->output_bit_packing_type = {1, 0, 1, 1};
  model_->imgdataformat.value = kImgTransportData;
  model_->acquisition_running = 1;
  const struct {
    const char* name;
    int32_t value;
    // A pointer to member lets one loop check the record that belongs to each parameter name.
    KvParamRecord<int32_t> KvApiToGentlParamModel::*record;
  } changes[] = {
      {"output_bit_depth", 10, &KvApiToGentlParamModel::output_bit_depth},
      {"output_bit_packing", 1, &KvApiToGentlParamModel::output_bit_packing},
      {"output_bit_packing_type", 0, &KvApiToGentlParamModel::output_bit_packing_type},
      {"sensor_bit_depth", 10, &KvApiToGentlParamModel::sensor_bit_depth},
      {"shutter_type", 1, &KvApiToGentlParamModel::shutter_type},
      {"sensor_taps", 2, &KvApiToGentlParamModel::sensor_taps},
      {"imgdataformat", kImgMono16, &KvApiToGentlParamModel::imgdataformat},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // The operator ->* needs the raw pointer, hence the get(). The value is taken before the set,
    // so the loop does not depend on the defaults of records that were not seeded above.
    const int32_t before = (model_.get()->*change.record).value;
    port_.ClearWrites();
    const auto [result, log] = LoggedSet(change.name, change.value);
    EXPECT_EQ(KV_ACQUISITION_ALREADY_UP, result);
    EXPECT_TRUE(WritesTo(FGenTL_FID_PixelFormat).empty());
    EXPECT_EQ(kMono8, CameraFormat());
    EXPECT_EQ(before, (model_.get()->*change.record).value);
  }
}

// ---- imgdataformat ----

TEST_F(PixelFormatModel, ImageDataFormatIsCheckedAgainstTheSupportedTableAndTofMode) {
  // This model lists formats 0 and 1, so RGB24 (2) has no row and is refused, with the record left
  // at 0.
  model_->device_model_id.value = kListedFormatModel;
  auto [result, log] = LoggedSet("imgdataformat", kImgRgb24);
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, result);
  EXPECT_TRUE(Has(log, ModelLine("SetImageDataFormatF/Line:0"))) << log;
  EXPECT_EQ(0, model_->imgdataformat.value);

  model_->device_model_id.value = kAnyFormatModel;
  model_->tof_readout_mode.value = 2;  // A minus B takes only the 16-bit outputs
  for (int32_t value : {kImgMono8, kImgTransportData, kImgRaw32, kImgRgb48}) {
    std::tie(result, log) = LoggedSet("imgdataformat", value);
    EXPECT_EQ(KV_WRONG_PARAM_VALUE, result) << value;
    EXPECT_TRUE(Has(log, "SetImageDataFormatF Error: incorrect image_data_format for "
                         "KV_TOF_READOUT_MODE_A_MINUS_B tof readout mode\n"))
        << log;
  }
  for (int32_t value : {kImgMono16, kImgRaw16}) {
    // Only the time-of-flight refusal is ruled out here. These formats need a processing chain
    // that the fixture cannot build, so the set may still fail later with another code.
    EXPECT_NE(KV_WRONG_PARAM_VALUE, SetInt("imgdataformat", value)) << value;
  }
  // Mode 3 does not carry the restriction: transport data, refused in mode 2 above, is taken.
  model_->tof_readout_mode.value = 3;
  EXPECT_EQ(KV_OK, SetInt("imgdataformat", kImgTransportData));
}

TEST_F(PixelFormatModel, TransportDataTouchesNeitherCameraNorChain) {
  ImageProcessor* stage = AddProcessor(KVP_PROC_TYPE_Copy);
  ASSERT_NE(nullptr, stage);
  GoOnline();
  AcceptPixelFormats({kMono8, kMono12});
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono12);
  model_->output_bit_depth = {12, 8, 16, 2};
  model_->image_data_bit_depth = {8, 8, 8, 1};
  port_.ClearWrites();
  ASSERT_EQ(KV_OK, SetInt("imgdataformat", kImgTransportData));
  EXPECT_EQ(kImgTransportData, model_->imgdataformat.value);
  EXPECT_EQ(12, model_->output_bit_depth.value);
  // Transport data is handed on as it comes, so the image data depth is no choice: value, minimum
  // and maximum all become the output depth of 12, replacing the 8 seeded above.
  EXPECT_EQ(12, IntOf("image_data_bit_depth"));
  EXPECT_EQ(12, IntOf("image_data_bit_depth:min"));
  EXPECT_EQ(12, IntOf("image_data_bit_depth:max"));
  EXPECT_TRUE(WritesTo(FGenTL_FID_PixelFormat).empty());
  EXPECT_TRUE(ProbedPixelFormats().empty());
  double input = -1.0;
  ASSERT_EQ(KVPR_OK, stage->GetParamDouble("ProcessInputImageFormat", &input));
  // The -1 shows that the getter wrote its answer, and the 0 that the stage was never given an
  // input format.
  EXPECT_EQ(0.0, input);

  // The same format again keeps the depth and chooses the transport format
  // for it.
  ASSERT_EQ(KV_OK, SetInt("imgdataformat", kImgTransportData));
  EXPECT_EQ(kMono12, CameraFormat());
  // Setting the format already in force takes the other path: 12 bits unpacked leads to kMono12,
  // and it is written even though the camera has that format already.
  EXPECT_EQ((std::vector<uint32_t>{kMono12}), WritesTo(FGenTL_FID_PixelFormat));
  EXPECT_EQ(12, model_->output_bit_depth.value);
}

// The chain cannot be built over this fixture, so each change below is
// taken back after it reached the camera: what was written shows the
// choice, the state afterwards shows the change went back whole.
TEST_F(PixelFormatModel, AnEightBitOutputTakesTheSensorsLeastDepth) {
  GoOnline();
  AcceptPixelFormats({kMono8, kMono12});
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono12);
  port_.Set<uint32_t>(kSensorBitDepth, 12);
  port_.Set<uint32_t>(FGenTL_FID_SensorBitDepth_Min, 8);
  model_->output_bit_depth = {12, 8, 16, 2};
  // Packing 1 does not go with the unpacked kMono12 on the camera. Deriving the old format again
  // from 12 bits packed would not give kMono12, so the change can only be taken back from saved
  // values.
  model_->output_bit_packing = {1, 0, 1, 1};
  // The record puts the least sensor depth at 12, yet 8 is written below. The limit comes from the
  // camera's FGenTL_FID_SensorBitDepth_Min, not from the cached range.
  model_->sensor_bit_depth = {12, 12, 12, 1};
  model_->transport_pixel_format.value = kMono12;
  model_->image_data_bit_depth = {12, 9, 16, 1};
  const auto [result, log] = LoggedSet("imgdataformat", kImgRaw8);
  EXPECT_EQ(KV_NOT_IMPLEMENTED, result);
  EXPECT_TRUE(Has(log, ModelLine("SetImageDataFormatF/Line:0"))) << log;
  EXPECT_EQ(0, model_->imgdataformat.value);
  // The sensor went to its least depth (the format the camera then had is
  // written with it) and the camera to 8 bits; both went back when the
  // chain could not be built.
  EXPECT_EQ((std::vector<uint32_t>{8, 12}), WritesTo(kSensorBitDepth));
  EXPECT_EQ((std::vector<uint32_t>{kMono12, kMono8, kMono12}), WritesTo(FGenTL_FID_PixelFormat));
  EXPECT_EQ(12, model_->sensor_bit_depth.value);
  EXPECT_EQ(12, model_->output_bit_depth.value);
  EXPECT_EQ(1, model_->output_bit_packing.value);
  EXPECT_EQ(kMono12, CameraFormat());
  EXPECT_EQ(kMono12, model_->transport_pixel_format.value);
  EXPECT_EQ(12, model_->image_data_bit_depth.value);
  EXPECT_EQ(16, model_->image_data_bit_depth.maximum);
}

TEST_F(PixelFormatModel, ADeeperOutputTakesTheSensorsGreatestDepthAndMayDropPacking) {
  GoOnline();
  AcceptPixelFormats({kMono8, kMono12, kMono12p});
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono8);
  port_.Set<uint32_t>(kSensorBitDepth, 8);
  model_->output_bit_depth = {8, 8, 16, 2};
  model_->output_bit_packing = {0, 0, 1, 1};
  model_->output_bit_packing_type = {1, 0, 1, 1};
  // An all-zero range is one that no output format gives, so finding it again after the failure
  // shows that the former record was put back rather than computed anew.
  model_->image_data_bit_depth = {0, 0, 0, 1};
  // A sensor of 12 bits: 12 bits packed.
  port_.Set<uint32_t>(FGenTL_FID_SensorBitDepth_Max, 12);
  EXPECT_EQ(KV_NOT_IMPLEMENTED, SetInt("imgdataformat", kImgMono16));
  EXPECT_EQ((std::vector<uint32_t>{12, 8}), WritesTo(kSensorBitDepth));
  // The camera accepts kMono12 too and the packing record says 0, yet kMono12p is chosen: a deeper
  // output asks for packing first. The kMono8 before it goes out with the sensor depth, and the
  // one after it is the former format returning.
  EXPECT_EQ((std::vector<uint32_t>{kMono8, kMono12p, kMono8}), WritesTo(FGenTL_FID_PixelFormat));
  EXPECT_EQ(8, model_->output_bit_depth.value);
  EXPECT_EQ(0, model_->output_bit_packing.value);
  EXPECT_EQ(kMono8, CameraFormat());
  EXPECT_EQ(0, model_->image_data_bit_depth.value);
  EXPECT_EQ(0, model_->image_data_bit_depth.maximum);
  // A sensor of 8 bits: no packed 8-bit format, so unpacked.
  port_.Set<uint32_t>(FGenTL_FID_SensorBitDepth_Max, 8);
  port_.ClearWrites();
  EXPECT_EQ(KV_NOT_IMPLEMENTED, SetInt("imgdataformat", kImgRaw16));
  // The former depth and format equal the new ones, 8 and kMono8. The two lists therefore lack the
  // closing write that takes the 12-bit case above back.
  EXPECT_EQ((std::vector<uint32_t>{8}), WritesTo(kSensorBitDepth));
  EXPECT_EQ((std::vector<uint32_t>{kMono8, kMono8}), WritesTo(FGenTL_FID_PixelFormat));
  EXPECT_EQ(8, model_->output_bit_depth.value);
  EXPECT_EQ(0, model_->output_bit_packing.value);
  EXPECT_EQ(kMono8, CameraFormat());
}

// A format change that fails after it reached the camera leaves the model
// and the camera as they were, so the former format set again derives the
// transport format from the settings really in force.
TEST_F(PixelFormatModel, AFailedFormatChangeLeavesTheFormerFormatWhole) {
  const struct {
    const char* what;
    int32_t value;
  } cases[] = {
      {"an 8-bit output", kImgRaw8},
      {"a deeper output", kImgMono16},
      {"a 32-bit output", kImgRaw32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GoOnline();
    // Each case starts from the same full state, since the one before has changed it. The accepted
    // set covers what the three outputs can ask for, so the failure comes from the chain and not
    // from the choice of a format.
    AcceptPixelFormats({kMono8, kMono12, kMono12p, kMono16, kRaw32Only});
    port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono12);
    port_.Set<uint32_t>(kSensorBitDepth, 12);
    port_.Set<uint32_t>(FGenTL_FID_SensorBitDepth_Min, 8);
    // With a least depth of 8 and a greatest of 16, both directions move the sensor away from the
    // 12 in force, so a depth that was not restored would be seen.
    port_.Set<uint32_t>(FGenTL_FID_SensorBitDepth_Max, 16);
    model_->imgdataformat.value = kImgTransportData;
    model_->transport_pixel_format.value = kMono12;
    model_->output_bit_depth = {12, 8, 16, 2};
    model_->output_bit_packing = {0, 0, 1, 1};
    model_->output_bit_packing_type = {1, 0, 1, 1};
    model_->sensor_bit_depth = {12, 8, 16, 1};
    model_->image_data_bit_depth = {12, 12, 12, 1};
    // The chain of a processed output cannot be built here.
    EXPECT_EQ(KV_NOT_IMPLEMENTED, SetInt("imgdataformat", c.value));
    EXPECT_EQ(kMono12, CameraFormat());
    EXPECT_EQ(12, CameraSensorDepth());

    port_.ClearWrites();
    // Transport data is the format still in force, so this set derives the transport format from
    // the depth and packing records. A depth of 8 left behind by the failed RAW8 change would lead
    // to an 8-bit format here instead of kMono12.
    ASSERT_EQ(KV_OK, SetInt("imgdataformat", kImgTransportData));
    EXPECT_EQ(kMono12, CameraFormat());
    EXPECT_EQ(kMono12, model_->transport_pixel_format.value);
    EXPECT_EQ(12, CameraSensorDepth());
    EXPECT_EQ(12, model_->sensor_bit_depth.value);
    EXPECT_EQ(12, model_->output_bit_depth.value);
    EXPECT_EQ(0, model_->output_bit_packing.value);
    EXPECT_EQ(12, IntOf("image_data_bit_depth"));
    EXPECT_EQ(12, IntOf("image_data_bit_depth:min"));
    EXPECT_EQ(12, IntOf("image_data_bit_depth:max"));
  }
}

TEST_F(PixelFormatModel, ImageDataFormatChoiceFailures) {
  GoOnline();
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono8);
  model_->imgdataformat.value = kImgMono16;
  // Setting the format already in force keeps the depth of 9. No transport format exists for it,
  // so the choice fails with KV_NOT_SUPPORTED whether packing is 0 or 1, before the camera
  // matters.
  model_->output_bit_depth = {9, 8, 16, 1};
  // The same format keeps a depth without a case: 12, unpacked or packed.
  model_->output_bit_packing.value = 0;
  auto [result, log] = LoggedSet("imgdataformat", kImgMono16);
  EXPECT_EQ(KV_NOT_SUPPORTED, result);
  EXPECT_TRUE(Has(log, "kvAPI error: Format is not supported. GetFormatFromKvApiParams "
                       "Expected KV_OK in:../API/kvFAPI/camera_model/KvApiToGentlParamModel "
                       "SetImageDataFormatF/Line:0\n"))
      << log;
  model_->output_bit_packing.value = 1;
  std::tie(result, log) = LoggedSet("imgdataformat", kImgMono16);
  EXPECT_EQ(KV_NOT_SUPPORTED, result);
  EXPECT_EQ(1, model_->output_bit_packing.value);  // the unpacked try is not kept
  EXPECT_TRUE(Has(log, ModelLine("SetImageDataFormatF/Line:0"))) << log;
  // A camera accepting no candidate.
  AcceptPixelFormats({});
  // Ten bits does have transport formats, so candidates exist this time and it is the camera that
  // refuses them. That is why the code differs from the KV_NOT_SUPPORTED above.
  model_->output_bit_depth.value = 10;
  std::tie(result, log) = LoggedSet("imgdataformat", kImgMono16);
  EXPECT_EQ(KV_PROC_INPUT_FORMAT_UNSUPPORTED, result);
  EXPECT_TRUE(Has(log, "kvAPI error: Error on GetFormatFromKvApiParams Expected KV_OK "
                       "in:../API/kvFAPI/camera_model/KvApiToGentlParamModel "
                       "SetImageDataFormatF/Line:0\n"))
      << log;
  // The writes were not cleared between the three attempts, so this covers them all: a choice that
  // fails leaves the camera's format alone.
  EXPECT_TRUE(WritesTo(FGenTL_FID_PixelFormat).empty());
}

TEST_F(PixelFormatModel, Raw32OutputsAskForThe32BitTransportFormat) {
  GoOnline();
  AcceptPixelFormats({kRaw32Only, kMono16});
  // Without this feature the sensor depth is not written, and neither is the format that would go
  // with it. The lists below therefore hold two entries, the choice and the restored format,
  // instead of three.
  port_.Fail(kSensorBitDepth, GC_ERR_NOT_AVAILABLE);  // no sensor bit depth
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono8);
  model_->sensor_bit_depth.value = 16;
  model_->output_bit_depth = {8, 8, 16, 2};
  model_->image_data_bit_depth = {8, 8, 8, 1};
  // The chain cannot be built here: the format chosen is written, then the
  // camera's former one goes back.
  for (int32_t value : {kImgRaw32, kImgRaw32Float}) {
    // The record is moved to another format so that the set counts as a change and not as the same
    // format again, which would keep the current depth.
    model_->imgdataformat.value = kImgMono8;
    port_.ClearWrites();
    EXPECT_EQ(KV_NOT_IMPLEMENTED, SetInt("imgdataformat", value));
    EXPECT_EQ((std::vector<uint32_t>{kRaw32Only, kMono8}), WritesTo(FGenTL_FID_PixelFormat))
        << value;
    EXPECT_EQ(kMono8, CameraFormat()) << value;
    EXPECT_EQ(8, model_->image_data_bit_depth.value);
    EXPECT_EQ(8, model_->image_data_bit_depth.maximum);
  }
  EXPECT_TRUE(WritesTo(kSensorBitDepth).empty());
  port_.ClearWrites();
  // The camera still accepts kRaw32Only, but a 16-bit output does not ask for it and goes to
  // kMono16.
  EXPECT_EQ(KV_NOT_IMPLEMENTED, SetInt("imgdataformat", kImgRaw16));
  EXPECT_EQ((std::vector<uint32_t>{kMono16, kMono8}), WritesTo(FGenTL_FID_PixelFormat));
}

// A colour output from an image smaller than the demosaicing stage takes:
// offsets to 0 and the size to its maximum, in this order.
TEST_F(PixelFormatModel, ColourOutputsFitTheImageToTheDemosaicingStage) {
  GoOnline();
  AcceptPixelFormats({kMono8, kBayerRG8});
  port_.Fail(kSensorBitDepth, GC_ERR_NOT_AVAILABLE);
  port_.Set<uint32_t>(FGenTL_FID_Width_Max, 2048);
  port_.Set<uint32_t>(FGenTL_FID_Height_Max, 1024);
  model_->output_bit_depth = {8, 8, 16, 2};
  model_->sensor_bit_depth.value = 8;
  // The stage set up below takes at least 64 by 8 pixels. An image of 32 by 100 is too narrow, 640
  // by 4 too low, and 640 by 480 large enough. MONO8 needs demosaicing only when the camera sends
  // a colour filter format, here kBayerRG8, and without a demosaicing stage there is no minimum to
  // meet.
  const struct {
    const char* what;
    int32_t value;
    uint32_t camera_format;
    uint32_t width, height;
    bool with_demosaic;
    bool fitted;
  } cases[] = {
      {"RGB24 from a narrow image", kImgRgb24, kMono8, 32, 100, true, true},
      {"RGB24 from a low image", kImgRgb24, kMono8, 640, 4, true, true},
      {"RGB24 from a large image", kImgRgb24, kMono8, 640, 480, true, false},
      {"MONO8 from a colour camera", kImgMono8, kBayerRG8, 32, 100, true, true},
      {"MONO8 from a mono camera", kImgMono8, kMono8, 32, 100, true, false},
      {"RGB24 without a demosaicing stage", kImgRgb24, kMono8, 32, 100, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stages stay in the chain from one case to the next, so a leftover demosaicing stage would
    // spoil the last case, which needs a chain without one.
    chain_.RemoveAllProcessors();
    if (c.with_demosaic) {
      ImageProcessor* demosaic = AddProcessor(KVP_PROC_TYPE_Demosaic);
      ASSERT_NE(nullptr, demosaic);
      demosaic->minimum_width = 64;
      demosaic->minimum_height = 8;
    }
    model_->imgdataformat.value = kImgTransportData;
    port_.Set<uint32_t>(FGenTL_FID_PixelFormat, c.camera_format);
    port_.Set<uint32_t>(FGenTL_FID_Width, c.width);
    port_.Set<uint32_t>(FGenTL_FID_Height, c.height);
    port_.ClearWrites();
    // The set fails at the chain in each case, but the image has been fitted by then, so the
    // recorded writes still show the decision.
    EXPECT_EQ(KV_NOT_IMPLEMENTED, SetInt("imgdataformat", c.value));
    std::vector<std::pair<uint32_t, uint32_t>> geometry;
    for (const auto& [address, bytes] : port_.writes()) {
      if (address != FGenTL_FID_OffsetX && address != FGenTL_FID_Width && address != FGenTL_FID_OffsetY && address != FGenTL_FID_Height) {
        continue;
      }
      uint32_t value = 0;
      // The port records each write as raw bytes. Copying them out avoids reading an integer from
      // a buffer that may not be aligned for it; the four geometry values are 32 bits wide.
      std::memcpy(&value, bytes.data(), sizeof(value));
      geometry.emplace_back(static_cast<uint32_t>(address), value);
    }
    // The sequence is compared, not just the values. Offset and size together must fit the sensor,
    // so a width of 2048 is valid only once OffsetX is 0, and the same goes for the height.
    const std::vector<std::pair<uint32_t, uint32_t>> fitted = {
        {FGenTL_FID_OffsetX, 0}, {FGenTL_FID_Width, 2048}, {FGenTL_FID_OffsetY, 0}, {FGenTL_FID_Height, 1024}};
    const std::vector<std::pair<uint32_t, uint32_t>> expected =
        c.fitted ? fitted : std::vector<std::pair<uint32_t, uint32_t>>();
    EXPECT_EQ(expected, geometry);
  }
  chain_.RemoveAllProcessors();
}

TEST_F(PixelFormatModel, TheLinkBandwidthLimitIsAppliedAgainWhenItIsOn) {
  FakeModelGetters getters;
  FakeModelSetters setters;
  GoOnline();
  AcceptPixelFormats({kMono8});
  port_.Fail(kSensorBitDepth, GC_ERR_NOT_AVAILABLE);
  model_->output_bit_depth = {8, 8, 8, 2};
  model_->sensor_bit_depth.value = 8;
  for (uint32_t mode : {0u, 1u}) {
    port_.Set<uint32_t>(kLinkLimitMode, mode);
    setters.Clear();
    getters.calls = 0;
    model_->imgdataformat.value = kImgTransportData;
    // The method is called directly rather than by parameter name, so the calls the fakes count
    // are those the format change makes itself.
    EXPECT_EQ(KV_NOT_IMPLEMENTED, model_->SetImageDataFormat(kImgMono8));
    if (mode == 0) {
      // With the limit off the change must not even read it.
      EXPECT_EQ(0, getters.calls);
      EXPECT_TRUE(setters.setter_calls.empty());
      continue;
    }
    // Once for the new format, once more for the former one the failed
    // chain build brought back.
    EXPECT_EQ(KV_GETTER_LIMIT_BANDWIDTH, getters.last_slot);
    ASSERT_EQ(2u, setters.setter_calls.size());
    for (const auto& call : setters.setter_calls) {
      EXPECT_EQ(KV_SETTER_LIMIT_BANDWIDTH, call.slot);
      // The marker is the value the fake getter answers for this slot. Finding it in the setter
      // call proves that the limit is read and that same value written back.
      EXPECT_EQ(FakeModelGetters::Marker(KV_GETTER_LIMIT_BANDWIDTH), call.integer);
    }
  }
  // A failed read of the limit writes nothing and fails nothing.
  getters.FailSlot(KV_GETTER_LIMIT_BANDWIDTH, KV_NOT_SUPPORTED);
  setters.Clear();
  model_->imgdataformat.value = kImgTransportData;
  EXPECT_EQ(KV_NOT_IMPLEMENTED, model_->SetImageDataFormat(kImgMono8));
  EXPECT_TRUE(setters.setter_calls.empty());
}

// A limit the camera does not take for the new format (its sensor timing
// may stand half rewritten) is the format change's answer, before anything
// after it runs, and the format stays the former one.
TEST_F(PixelFormatModel, ALimitTheCameraDoesNotTakeIsTheFormatChangesAnswer) {
  FakeModelGetters getters;
  FakeModelSetters setters;
  GoOnline();
  AcceptPixelFormats({kMono8});
  port_.Fail(kSensorBitDepth, GC_ERR_NOT_AVAILABLE);
  model_->output_bit_depth = {8, 8, 8, 2};
  model_->sensor_bit_depth.value = 8;
  port_.Set<uint32_t>(kLinkLimitMode, 1);
  // KV_IO_WRONG differs from the KV_NOT_IMPLEMENTED that the chain build gives in this fixture.
  // Getting it back from the set shows that the change stopped at the limit. Reading the limit may
  // fail quietly, as in the test above, but writing it may not.
  setters.FailSetter(KV_SETTER_LIMIT_BANDWIDTH, KV_IO_WRONG);
  model_->imgdataformat.value = kImgTransportData;
  EXPECT_EQ(KV_IO_WRONG, model_->SetImageDataFormat(kImgMono8));
  EXPECT_EQ(kImgTransportData, model_->imgdataformat.value);
}

TEST_F(PixelFormatModel, AProcessingOnlyDeviceRecordsTheFormatInItsImageContext) {
  // This device has no camera, so the format is recorded in the device behind top_context. While
  // that link is null the set fails and has to undo the depth range it has already changed from 8
  // to 12.
  model_->processing_only = 1;
  model_->output_bit_depth.value = 12;
  model_->image_data_bit_depth = {8, 8, 8, 1};
  auto [result, log] = LoggedSet("imgdataformat", kImgTransportData);
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_TRUE(Has(log, "kvAPI error: variable:dev is null  in:../API/kvFAPI/camera_model/"
                       "KvApiToGentlParamModel SetImageDataFormatF/Line:0\n"))
      << log;
  // The image data depth range the format would have given goes back.
  EXPECT_EQ(8, model_->image_data_bit_depth.minimum);
  EXPECT_EQ(8, model_->image_data_bit_depth.maximum);
  EXPECT_NE(kImgTransportData, model_->imgdataformat.value);

  kvFAPI_TopContext* top = kvFAPI_AllocateTopContext();
  ASSERT_NE(nullptr, top);
  model_->top_context = top;
  // With its device the format goes into the device's image context,
  // which describes the images the device will be given.
  std::tie(result, log) = LoggedSet("imgdataformat", kImgTransportData);
  EXPECT_EQ(KV_OK, result) << log;
  // The image context keeps the format as an unsigned number, hence the cast.
  EXPECT_EQ(static_cast<uint32_t>(kImgTransportData), top->device.image_context_cache_.frm);
  EXPECT_EQ(kImgTransportData, model_->imgdataformat.value);
  EXPECT_EQ(12, model_->image_data_bit_depth.minimum);
  EXPECT_EQ(12, model_->image_data_bit_depth.maximum);
  EXPECT_TRUE(port_.writes().empty());
  // The test owns the top context and the model merely points at it. The link is cleared before
  // the context is freed, so the model is never left with a pointer to released memory.
  model_->top_context = nullptr;
  kvFAPI_FreeTopContext(top);
}

// ---- image data bit depth ----

TEST_F(PixelFormatModel, TheImageDataDepthRangeFollowsTheOutputFormat) {
  // A depth already within the new range is kept, as 28 is in 24 to 32. Otherwise the output depth
  // is taken if it fits: 4 becomes 14 for RAW16. If neither fits, the minimum is used: for RAW16X2
  // both 20 and 8 lie outside 9 to 16, which gives 9. The other formats have a fixed depth: 16, 8
  // or, for transport data, the output depth.
  const struct {
    int32_t format;
    int32_t output_depth;
    int32_t value_before;
    KvParamRecord<int32_t> expected;  // value, minimum, maximum, increment
  } cases[] = {
      {kImgMono16, 12, 12, {12, 9, 16, 1}},
      {kImgRaw16, 14, 4, {14, 9, 16, 1}},
      {kImgRaw16x2, 8, 20, {9, 9, 16, 1}},
      {kImgRaw16x3, 10, 17, {10, 9, 16, 1}},
      {kImgRaw32, 16, 28, {28, 24, 32, 1}},
      {kImgRaw32Float, 16, 8, {24, 24, 32, 1}},
      {kImgRaw32, 30, 8, {30, 24, 32, 1}},
      {kImgRgb48, 12, 9, {16, 16, 16, 1}},
      {kImgRgb16Planar, 8, 9, {16, 16, 16, 1}},
      {kImgTransportData, 10, 8, {10, 10, 10, 1}},
      {kImgMono8, 12, 12, {8, 8, 8, 1}},
      {kImgRgb24, 12, 12, {8, 8, 8, 1}},
      {kImgRaw8x3, 12, 12, {8, 8, 8, 1}},
      {19, 12, 5, {5, 1, 2, 1}},  // no output format: unchanged
  };
  for (const auto& c : cases) {
    // The range of 1 to 2 belongs to no output format, so a stale limit is noticed. It must
    // survive in the last case, where 19 names no format.
    model_->image_data_bit_depth = {c.value_before, 1, 2, 1};
    model_->output_bit_depth.value = c.output_depth;
    ASSERT_EQ(KV_OK, model_->UpdateImageDataBitDepthRange(c.format)) << c.format;
    const KvParamRecord<int32_t>& record = model_->image_data_bit_depth;
    EXPECT_EQ(c.expected.value, record.value) << c.format;
    EXPECT_EQ(c.expected.minimum, record.minimum) << c.format;
    EXPECT_EQ(c.expected.maximum, record.maximum) << c.format;
  }
}

TEST_F(PixelFormatModel, ImageDataDepthSettableRules) {
  // These rules are separate from the record's range and can be wider: RAW32FLOAT allows 17
  // although its range starts at 24, and transport data allows 3. RAW16X2 refuses 9 and takes 10,
  // because its depth has to be even.
  const struct {
    int32_t format;
    int32_t depth;
    int32_t result;
  } cases[] = {
      {kImgMono16, 8, KV_PARAM_NOT_SETTABLE},   {kImgMono16, 9, KV_OK},
      {kImgRaw16, 16, KV_OK},                   {kImgRaw16x2, 9, KV_PARAM_NOT_SETTABLE},
      {kImgRaw16x2, 10, KV_OK},                 {kImgRaw16x2, 8, KV_PARAM_NOT_SETTABLE},
      {kImgRaw16x3, 11, KV_PARAM_NOT_SETTABLE}, {kImgRgb48, 16, KV_OK},
      {kImgRgb64, 12, KV_PARAM_NOT_SETTABLE},   {kImgRaw32, 16, KV_PARAM_NOT_SETTABLE},
      {kImgRaw32Float, 17, KV_OK},              {kImgMono8, 8, KV_OK},
      {kImgMono8, 10, KV_PARAM_NOT_SETTABLE},   {kImgRaw8x3, 9, KV_PARAM_NOT_SETTABLE},
      {kImgRgb24, 8, KV_OK},                    {kImgTransportData, 3, KV_OK},
      {19, 77, KV_OK},
  };
  for (const auto& c : cases) {
    model_->imgdataformat.value = c.format;
    EXPECT_EQ(c.result, SetInt("image_data_bit_depth:settable", c.depth))
        << c.format << " " << c.depth;
  }
  // Online a depth the rules allow still needs a row of the camera model.
  GoOnline();
  // Depth 10 passes the MONO16 rule and has a row. Depth 14 lies within the 9 to 16 of MONO16 but
  // has no row for this model, so it is refused.
  model_->device_model_id.value = kListedFormatModel;  // depths 8, 10 and 12
  model_->imgdataformat.value = kImgMono16;
  EXPECT_EQ(KV_OK, SetInt("image_data_bit_depth:settable", 10));
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt("image_data_bit_depth:settable", 14));
}

TEST_F(PixelFormatModel, ImageDataDepthSetChecksRulesThenRange) {
  model_->imgdataformat.value = kImgRaw16x2;
  model_->image_data_bit_depth = {12, 9, 16, 1};
  // The value 9 lies inside the range of 9 to 16, so the rule for even depths must be what refuses
  // it; the missing range message confirms that. The set answers KV_INVALID_ARG where the settable
  // check answers KV_PARAM_NOT_SETTABLE.
  auto [result, log] = LoggedSet("image_data_bit_depth", 9);  // odd
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_FALSE(Has(log, "out of range")) << log;
  ASSERT_EQ(KV_OK, SetInt("image_data_bit_depth", 10));
  EXPECT_EQ(10, IntOf("image_data_bit_depth"));
  // As an even depth above 8, 18 gets past the rules and is stopped by the range check, which
  // names the value and the limits. The 10 set before stays.
  std::tie(result, log) = LoggedSet("image_data_bit_depth", 18);
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_TRUE(Has(log, "kvSetParam Error: parameter image_data_bit_depth value 18 is out of "
                       "range (9:16)\n"))
      << log;
  EXPECT_EQ(10, model_->image_data_bit_depth.value);
}

// ---- output bit depth ----

TEST_F(PixelFormatModel, OutputDepthTriesCurrentPackingThenUnpackedGroupedAndPfnc) {
  GoOnline();
  model_->imgdataformat.value = kImgTransportData;  // the chain needs nothing
  // The rows fix the order of the tries. In the second, kMono12p is refused and kMono12 taken, so
  // packing drops to 0 while the type stays 1. In the fourth, kMono12 is refused and kGrouped12
  // wins although kMono12p would be accepted too, so the type becomes 0.
  const struct {
    const char* what;
    std::set<uint32_t> accepted;
    int32_t packed, packing_type;  // before
    uint32_t format;
    int32_t packed_after, type_after;
  } cases[] = {
      {"current packing (PFNC)", {kMono12p, kMono12}, 1, 1, kMono12p, 1, 1},
      {"unpacked after the current packing", {kMono12, kGrouped12}, 1, 1, kMono12, 0, 1},
      {"grouped", {kGrouped12}, 0, 1, kGrouped12, 1, 0},
      {"grouped before PFNC", {kMono12p, kGrouped12}, 0, 1, kGrouped12, 1, 0},
      {"PFNC packed last", {kMono12p}, 0, 0, kMono12p, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AcceptPixelFormats(c.accepted);
    port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono8);
    model_->output_bit_depth = {8, 8, 16, 2};
    // A successful set rewrites packing and type, so both are seeded again for each case.
    model_->output_bit_packing = {c.packed, 0, 1, 1};
    model_->output_bit_packing_type = {c.packing_type, 0, 1, 1};
    ASSERT_EQ(KV_OK, SetInt("output_bit_depth", 12));
    EXPECT_EQ(c.format, CameraFormat());
    EXPECT_EQ(c.format, model_->transport_pixel_format.value);
    EXPECT_EQ(12, model_->output_bit_depth.value);
    EXPECT_EQ(c.packed_after, model_->output_bit_packing.value);
    EXPECT_EQ(c.type_after, model_->output_bit_packing_type.value);
  }
}

TEST_F(PixelFormatModel, OutputDepthSettableLeavesTheCamerasFormat) {
  GoOnline();
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono10);
  // The cached format differs from the camera's kMono10. The check has to bring back what the
  // camera really had, so it must read the register first; restoring from the record would leave
  // kMono8.
  model_->transport_pixel_format.value = kMono8;
  model_->output_bit_depth = {10, 8, 16, 2};
  model_->output_bit_packing = {0, 0, 1, 1};
  // The packing type chosen for a later packing, kept while unpacked.
  model_->output_bit_packing_type = {0, 0, 1, 1};
  const struct {
    std::set<uint32_t> accepted;
    int32_t depth;
    int32_t result;
  } cases[] = {
      {{kMono12p}, 12, KV_OK},                   // settable with a packing change
      {{kMono8}, 12, KV_PARAM_NOT_SETTABLE},     // no 12-bit format
      {{kMono8}, 20, KV_PARAM_NOT_SETTABLE},     // out of range
  };
  for (const auto& c : cases) {
    AcceptPixelFormats(c.accepted);
    port_.ClearWrites();
    EXPECT_EQ(c.result, SetInt("output_bit_depth:settable", c.depth)) << c.depth;
    EXPECT_EQ(kMono10, CameraFormat()) << c.depth;
    // Restored by a write of its own.
    const std::vector<uint32_t> writes = WritesTo(FGenTL_FID_PixelFormat);
    // The restoring write is expected in each case, also for depth 20, which is refused as out of
    // range. The last write is what counts, since a try may write formats before it.
    ASSERT_FALSE(writes.empty()) << c.depth;
    EXPECT_EQ(kMono10, writes.back()) << c.depth;
    EXPECT_EQ(0, model_->output_bit_packing.value) << c.depth;
    EXPECT_EQ(0, model_->output_bit_packing_type.value) << c.depth;
    EXPECT_EQ(10, model_->output_bit_depth.value) << c.depth;
  }
  // A failed read of the format to restore is returned before anything.
  port_.Fail(FGenTL_FID_PixelFormat, GC_ERR_IO);
  port_.ClearWrites();
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), SetInt("output_bit_depth:settable", 12));
  // Without knowing which format to bring back, the check must not try another one, so the camera
  // is not probed at all.
  EXPECT_TRUE(ProbedPixelFormats().empty());
}

TEST_F(PixelFormatModel, OutputDepthFailures) {
  GoOnline();
  model_->imgdataformat.value = kImgTransportData;
  model_->output_bit_depth = {8, 8, 16, 2};
  AcceptPixelFormats({kMono8});
  auto [result, log] = LoggedSet("output_bit_depth", 20);
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_TRUE(Has(log, "SetDeviceOutputDataBitDepth Error: parameter output_bit_depth value 20 "
                       "is out of range (8:16)\n"))
      << log;
  // The range of 8 to 16 is checked first, so a depth of 20 is refused without asking the camera.
  EXPECT_TRUE(ProbedPixelFormats().empty());
  // All four attempts refused: the last one's code.
  std::tie(result, log) = LoggedSet("output_bit_depth", 14);
  EXPECT_EQ(KV_PROC_INPUT_FORMAT_UNSUPPORTED, result);
  EXPECT_TRUE(Has(log, ModelLine("IsSettable_DeviceOutputDataBitDepth_Helper/Line:0"))) << log;
  EXPECT_TRUE(Has(log, ModelLine("SetDeviceOutputDataBitDepth/Line:0"))) << log;
  EXPECT_EQ(8, model_->output_bit_depth.value);
  EXPECT_TRUE(WritesTo(FGenTL_FID_PixelFormat).empty());
  // The chosen format is written; a chain that cannot be built fails the set.
  model_->imgdataformat.value = kImgMono8;
  EXPECT_EQ(KV_NOT_IMPLEMENTED, SetInt("output_bit_depth", 8));
  EXPECT_EQ(kMono8, CameraFormat());
}

TEST_F(PixelFormatModel, AProcessingOnlyDeviceKeepsItsTransportFormat) {
  model_->processing_only = 1;
  model_->imgdataformat.value = kImgTransportData;
  model_->transport_pixel_format.value = kMono12;
  model_->output_bit_depth = {12, 8, 16, 2};
  // The depth record moves to 10 while the transport format stays kMono12: without a camera there
  // is no format to choose, and a depth or packing set changes just its own record.
  ASSERT_EQ(KV_OK, SetInt("output_bit_depth", 10));
  EXPECT_EQ(10, model_->output_bit_depth.value);
  EXPECT_EQ(kMono12, model_->transport_pixel_format.value);
  EXPECT_TRUE(port_.writes().empty());
  ASSERT_EQ(KV_OK, SetInt("output_bit_packing", 1));
  ASSERT_EQ(KV_OK, SetInt("output_bit_packing_type", 0));
  EXPECT_EQ(1, model_->output_bit_packing.value);
  EXPECT_EQ(0, model_->output_bit_packing_type.value);
  EXPECT_TRUE(port_.writes().empty());
}

TEST_F(PixelFormatModel, OutputDepthIsTheDataBitsOfTheTransportFormat) {
  // The seeded 3 is never returned: the getter works the depth out from the transport format, so
  // kMono12p gives 12. A format it does not know gives 0 and still KV_OK, so callers must be ready
  // for 0.
  model_->output_bit_depth = {3, 8, 16, 2};
  model_->transport_pixel_format.value = kMono12p;
  EXPECT_EQ(12, IntOf("output_bit_depth"));
  model_->transport_pixel_format.value = kUnknownFormat;
  EXPECT_EQ(0, IntOf("output_bit_depth"));
  GoOnline();
  // Online the format comes from the camera, so the answer is 10 while the model's record still
  // holds the unknown format. The limits and the increment keep coming from the record.
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kGrouped10);
  EXPECT_EQ(10, IntOf("output_bit_depth"));
  EXPECT_EQ(8, IntOf("output_bit_depth:min"));
  EXPECT_EQ(16, IntOf("output_bit_depth:max"));
  EXPECT_EQ(2, IntOf("output_bit_depth:inc"));
  port_.Fail(FGenTL_FID_PixelFormat, GC_ERR_IO);
  int32_t value = 0;
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), GetInt("output_bit_depth", &value));
}

// ---- packing ----

TEST_F(PixelFormatModel, PackingSettersChooseTheFormatAndCache) {
  GoOnline();
  AcceptPixelFormats({kMono12, kMono12p, kGrouped12});
  // The three sets walk through the 12-bit formats: packed with type 1 gives kMono12p, type 0 then
  // gives kGrouped12, and unpacked gives kMono12. Unpacking leaves the type at 0, ready for the
  // next packing.
  model_->output_bit_depth = {12, 8, 16, 2};
  model_->output_bit_packing = {0, 0, 1, 1};
  model_->output_bit_packing_type = {1, 0, 1, 1};
  ASSERT_EQ(KV_OK, SetInt("output_bit_packing", 1));
  EXPECT_EQ(kMono12p, CameraFormat());
  EXPECT_EQ(1, model_->output_bit_packing.value);
  ASSERT_EQ(KV_OK, SetInt("output_bit_packing_type", 0));
  EXPECT_EQ(kGrouped12, CameraFormat());
  EXPECT_EQ(0, model_->output_bit_packing_type.value);
  ASSERT_EQ(KV_OK, SetInt("output_bit_packing", 0));
  EXPECT_EQ(kMono12, CameraFormat());
  EXPECT_EQ(0, model_->output_bit_packing.value);
  EXPECT_EQ(0, model_->output_bit_packing_type.value);

  // A depth without a packed case: nothing written, nothing cached.
  model_->output_bit_depth.value = 16;
  port_.ClearWrites();
  auto [result, log] = LoggedSet("output_bit_packing", 1);
  EXPECT_EQ(KV_NOT_SUPPORTED, result);
  EXPECT_TRUE(Has(log, ModelLine("SetDeviceOutputDataPacking_Handler/Line:0"))) << log;
  EXPECT_EQ(0, model_->output_bit_packing.value);
  EXPECT_TRUE(WritesTo(FGenTL_FID_PixelFormat).empty());
}

TEST_F(PixelFormatModel, PackingSettersCheckTheirRanges) {
  model_->processing_only = 1;  // no format to choose
  model_->output_bit_packing = {0, 0, 1, 1};
  model_->output_bit_packing_type = {1, 0, 1, 1};
  int32_t result = KV_OK;
  // Packing compares unsigned: -1 is a very large value.
  std::string log = Logged([&] { result = model_->SetDeviceOutputDataPacking_Handler(-1); });
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_TRUE(Has(log, "kvSetParam Error: parameter output_bit_packing value -1 is out of "
                       "range (0:1)\n"))
      << log;
  // The packing type is compared signed instead. With the minimum lowered to -2, a type of -1 is
  // in range and is stored, while 2 exceeds the maximum of 1.
  model_->output_bit_packing_type = {1, -2, 1, 1};
  EXPECT_EQ(KV_OK, model_->SetDeviceOutputDataPackingType_Handler(-1));
  log = Logged([&] { result = model_->SetDeviceOutputDataPackingType_Handler(2); });
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_TRUE(Has(log, "kvSetParam Error: parameter output_bit_packing_type value 2 is out of "
                       "range (-2:1)\n"))
      << log;
  EXPECT_EQ(-1, model_->output_bit_packing_type.value);
  EXPECT_EQ(0, model_->output_bit_packing.value);
}

// ---- sensor bit depth, shutter, taps ----

TEST_F(PixelFormatModel, SensorDepthAndShutterTakeTheFormatBackFromTheCamera) {
  // Both settings can make the camera change its transport format, so their handlers share one
  // sequence: write the feature, read the format back, pass it on to records and chain, and store
  // the new value last. One loop checks both.
  const struct {
    const char* name;
    uint32_t feature;
    KvParamRecord<int32_t> KvApiToGentlParamModel::*record;
    int32_t value;
    const char* handler;
  } settings[] = {
      {"sensor_bit_depth", kSensorBitDepth, &KvApiToGentlParamModel::sensor_bit_depth, 10,
       "SetSensorDataBitDepth"},
      {"shutter_type", kShutterMode, &KvApiToGentlParamModel::shutter_type, 1,
       "SetShutterType_Handler"},
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    ImageProcessor* stage = AddProcessor(KVP_PROC_TYPE_Copy);
    ASSERT_NE(nullptr, stage);
    GoOnline();
    model_->rescan_pixel_formats = 1;
    AcceptPixelFormats({kMono8, kMono10});
    // The maximum of 8 is out of date on purpose: with rescan_pixel_formats set, the handler looks
    // for accepted formats again and finds kMono10, which raises it to 10.
    model_->output_bit_depth = {8, 8, 8, 2};
    model_->transport_pixel_format.value = kMono8;
    (model_.get()->*s.record).value = 0;
    // The camera changed its format after the write.
    port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono10);
    port_.ClearWrites();
    ASSERT_EQ(KV_OK, SetInt(s.name, s.value));
    EXPECT_EQ((std::vector<uint32_t>{static_cast<uint32_t>(s.value)}), WritesTo(s.feature));
    // The port was set to kMono10 beforehand, so the one write shows that the format read back is
    // also sent to the camera again. The cached kMono8 is not used.
    EXPECT_EQ((std::vector<uint32_t>{kMono10}), WritesTo(FGenTL_FID_PixelFormat));
    EXPECT_EQ(kMono10, model_->transport_pixel_format.value);
    EXPECT_EQ(10, model_->output_bit_depth.value);
    EXPECT_EQ(10, model_->output_bit_depth.maximum);  // rescanned
    EXPECT_EQ(s.value, (model_.get()->*s.record).value);
    double input = 0.0;
    ASSERT_EQ(KVPR_OK, stage->GetParamDouble("ProcessInputImageFormat", &input));
    EXPECT_EQ(static_cast<double>(kMono10), input);

    // A failed read back: the handler's line too, the value not cached.
    (model_.get()->*s.record).value = 0;
    port_.Fail(FGenTL_FID_PixelFormat, GC_ERR_IO);
    auto [result, log] = LoggedSet(s.name, s.value);
    EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
    EXPECT_TRUE(Has(log, HeaderLine("GetTransportPixelFormat/Line:13128"))) << log;
    EXPECT_TRUE(Has(log, ModelLine(std::string(s.handler) + "/Line:0"))) << log;
    // The value is cached after the format has been read back, so a failed read leaves the record
    // at 0 although the feature write came before it.
    EXPECT_EQ(0, (model_.get()->*s.record).value);
    // A format that is unavailable for now gets its own result code, and GetTransportPixelFormat
    // logs nothing for it; the handler still adds its line.
    port_.Fail(FGenTL_FID_PixelFormat, KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE);
    std::tie(result, log) = LoggedSet(s.name, s.value);
    EXPECT_EQ(KV_PARAM_CONDITIONALLY_NOT_AVAILABLE, result);
    EXPECT_FALSE(Has(log, "GetTransportPixelFormat")) << log;
    EXPECT_TRUE(Has(log, ModelLine(std::string(s.handler) + "/Line:0"))) << log;
    port_.ClearFailures();

    // Offline: the cached format, no camera access.
    model_->rescan_pixel_formats = 0;
    model_->online = 0;
    // Offline there is nothing to read back, so the depth follows the cached format: kMono12p
    // gives 12.
    model_->transport_pixel_format.value = kMono12p;
    port_.ClearWrites();
    ASSERT_EQ(KV_OK, SetInt(s.name, s.value));
    EXPECT_TRUE(port_.writes().empty());
    EXPECT_EQ(12, model_->output_bit_depth.value);
    EXPECT_EQ(s.value, (model_.get()->*s.record).value);
    chain_.RemoveAllProcessors();
    model_->rescan_pixel_formats = 0;
  }
}

TEST_F(PixelFormatModel, SensorTapsChooseATapFormatOnline) {
  model_->output_bit_depth = {8, 8, 16, 2};
  model_->output_bit_packing = {0, 0, 1, 1};
  // Offline the number of taps is just cached, with no format chosen and nothing written.
  ASSERT_EQ(KV_OK, SetInt("sensor_taps", 2));
  EXPECT_EQ(2, model_->sensor_taps.value);
  EXPECT_TRUE(port_.writes().empty());

  GoOnline();
  model_->sensor_taps.value = 1;
  // An empty set makes the camera refuse each probe. The taps record is stored after the choice
  // succeeds, so it stays at 1.
  AcceptPixelFormats({});
  auto [result, log] = LoggedSet("sensor_taps", 2);
  EXPECT_EQ(KV_PROC_INPUT_FORMAT_UNSUPPORTED, result);
  EXPECT_TRUE(Has(log, ModelLine("SetSensorTaps_Handler/Line:0"))) << log;
  EXPECT_EQ(1, model_->sensor_taps.value);
  // Both 8-bit formats are accepted, so the requested two taps decide for kTwoTaps8.
  AcceptPixelFormats({kMono8, kTwoTaps8});
  ASSERT_EQ(KV_OK, SetInt("sensor_taps", 2));
  EXPECT_EQ(kTwoTaps8, CameraFormat());
  EXPECT_EQ(2, model_->sensor_taps.value);
  // Out of the record's range: refused before the handler.
  EXPECT_EQ(KV_INVALID_ARG, SetInt("sensor_taps", 5));
}

TEST_F(PixelFormatModel, SensorDepthGetterAndLimits) {
  // Record and camera differ in value, minimum and maximum (10, 8, 14 against 12, 6, 16), so each
  // answer shows its source. The increment of 2 is the record's in both states.
  model_->sensor_bit_depth = {10, 8, 14, 2};
  port_.Set<uint32_t>(kSensorBitDepth, 12);
  port_.Set<uint32_t>(FGenTL_FID_SensorBitDepth_Min, 6);
  port_.Set<uint32_t>(FGenTL_FID_SensorBitDepth_Max, 16);
  EXPECT_EQ(10, IntOf("sensor_bit_depth"));
  EXPECT_EQ(8, IntOf("sensor_bit_depth:min"));
  EXPECT_EQ(14, IntOf("sensor_bit_depth:max"));
  EXPECT_EQ(2, IntOf("sensor_bit_depth:inc"));
  GoOnline();
  EXPECT_EQ(12, IntOf("sensor_bit_depth"));
  EXPECT_EQ(6, IntOf("sensor_bit_depth:min"));
  EXPECT_EQ(16, IntOf("sensor_bit_depth:max"));
  EXPECT_EQ(2, IntOf("sensor_bit_depth:inc"));
  EXPECT_EQ(10, model_->sensor_bit_depth.value);  // reads do not cache
  port_.Fail(kSensorBitDepth, GC_ERR_IO);
  int32_t value = 0;
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = GetInt("sensor_bit_depth", &value); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  EXPECT_TRUE(Has(log, ModelLine("GetSensorDataBitDepth/Line:0"))) << log;
}

// ---- colour ----

TEST_F(PixelFormatModel, IsColorAsksTheCameraOnlyOnline) {
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kBayerRG8);
  // The record and the camera's format both say colour, yet the offline answer is 0 and the
  // register is not read. The getter uses neither of them until the model is online.
  model_->iscolor.value = 1;
  EXPECT_EQ(0, IntOf("iscolor"));
  EXPECT_FALSE(ReadFrom(FGenTL_FID_PixelFormat));
  GoOnline();
  EXPECT_EQ(1, IntOf("iscolor"));
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono12p);
  EXPECT_EQ(0, IntOf("iscolor"));
}

TEST_F(PixelFormatModel, CfaIsTheColourFilterWithToFTypesRenumbered) {
  const struct {
    uint32_t format;
    int32_t cfa;
  } cases[] = {
      {kMono8, 0},      {kBayerRG8, 1},   {kBayerBG8, 4},   {0x84AB0F0C, 9},  // A and B
      {0x84A05F0C, 10}, {0x84A10F0C, 11}, {0x84A20F0C, 12}, {0x84A30F0C, 13},
  };
  for (const auto& c : cases) {
    // Each format is tried twice, first offline from the model's record and then online from the
    // camera. GoOnline further down sets the flag again, so it has to be cleared at the start of
    // each pass.
    model_->online = 0;
    model_->transport_pixel_format.value = c.format;
    EXPECT_EQ(c.cfa, IntOf("cfa")) << std::hex << c.format;
    GoOnline();
    // A mono format in the record would give 0, so for the other formats a right answer can only
    // have come from the camera.
    model_->transport_pixel_format.value = kMono8;
    port_.Set<uint32_t>(FGenTL_FID_PixelFormat, c.format);
    EXPECT_EQ(c.cfa, IntOf("cfa")) << std::hex << c.format;
  }
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kUnknownFormat);
  int32_t value = 0;
  // An unknown format is an error here, because 0 already means a camera without a colour filter.
  // The offline output_bit_depth read answers 0 for such a format instead.
  EXPECT_EQ(KVPR_UNKNOWN_DATA_FORMAT, GetInt("cfa", &value));
}

}  // namespace
