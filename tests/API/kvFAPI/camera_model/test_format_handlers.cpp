// Image format, debug level, GenTL stream and payload handlers of the
// parameter model and its camera accessors (pixel format, sensor colour,
// sensor bit depth, float binning), and the pixel-format scan, over the
// fake feature port.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvProc/buffers/PixelFormats.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "model_fixture.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"

namespace {

using modeltest::HeaderLine;
using modeltest::ModelFixture;
using modeltest::ModelLine;

// The float binning accessors write the bits of a candidate factor to these addresses, and the
// result code of the write says whether the camera would take it.
constexpr uint32_t kBinningHorizontalFloatSettable = 0x27377E;
constexpr uint32_t kBinningVerticalFloatSettable = 0x27378E;

constexpr uint32_t kFloat32 = 0x80003020;  // signed, floating point
constexpr uint32_t kSigned12 = 0x80A05F0C;  // signed, two's complement

class FormatHandlers : public ModelFixture {
 protected:
  // The value starts at -1, so a failed read that leaves it alone does not look like a valid 0. A
  // failure is reported but does not stop the test. The name may carry a suffix such as ":max" to
  // ask for a limit instead of the value.
  int32_t IntOf(const char* name) {
    int32_t value = -1;
    EXPECT_EQ(KV_OK, GetInt(name, &value)) << name;
    return value;
  }
};

// ---- image data format, sign, alpha ----

TEST_F(FormatHandlers, ImageDataFormatIsCachedAndItsLimitsAreFixed) {
  // The fields are value, minimum, maximum and increment. All three limits differ from the fixed
  // answers 0, 7 and 1, so a limit taken from the record would show.
  model_->imgdataformat = {3, 2, 16, 5};
  EXPECT_EQ(3, IntOf("imgdataformat"));
  EXPECT_EQ(7, IntOf("imgdataformat:max"));  // not the record's 16
  EXPECT_EQ(0, IntOf("imgdataformat:min"));
  EXPECT_EQ(1, IntOf("imgdataformat:inc"));
  GoOnline();
  // Reads made while going online are dropped here, so the check below concerns only the getter.
  port_.ClearReads();
  EXPECT_EQ(3, IntOf("imgdataformat"));
  EXPECT_FALSE(ReadFrom(FGenTL_FID_PixelFormat));
}

TEST_F(FormatHandlers, ImageDataSignFollowsTheFormatTheCallerReceives) {
  // Transport data: the transport format, from the camera while online.
  model_->imgdataformat.value = 7;
  const std::pair<uint32_t, int32_t> cases[] = {
      {kMono8, 0}, {kSigned12, 1}, {kFloat32, 2}};
  for (const auto& [format, sign] : cases) {
    // The model is taken offline again on each pass, because the pass before left it online and
    // the first answer must come from the cached transport format.
    model_->online = 0;
    model_->transport_pixel_format.value = format;
    EXPECT_EQ(sign, IntOf("image_data_sign")) << std::hex << format;
    GoOnline();
    // The cached format is reset so that it disagrees with the camera for the two signed formats;
    // their signs 1 and 2 can then only come from a camera read.
    model_->transport_pixel_format.value = kMono8;
    port_.Set<uint32_t>(FGenTL_FID_PixelFormat, format);
    EXPECT_EQ(sign, IntOf("image_data_sign")) << std::hex << format;
  }

  // Processed data: the format of the chain's output, 204 before a build.
  model_->imgdataformat.value = 0;
  int32_t value = -1;
  EXPECT_EQ(KV_PROC_OUTPUT_FORMAT_UNSUPPORTED, GetInt("image_data_sign", &value));
  ImageBuffer output;
  // The camera still holds kFloat32 (sign 2) and the cached transport format is kMono8 (sign 0).
  // The answers 2 and then 0 below fit neither source alone, only the output buffer as it changes.
  output.pixel_format = kFloat32;
  chain_.output_buffer = &output;
  EXPECT_EQ(2, IntOf("image_data_sign"));
  output.pixel_format = kMono12;
  EXPECT_EQ(0, IntOf("image_data_sign"));
  // The buffer is a local of this test while chain_ belongs to the fixture, so the pointer is
  // cleared before the buffer goes away.
  chain_.output_buffer = nullptr;
}

TEST_F(FormatHandlers, ImageDataSignPassesAFailedFormatReadOn) {
  GoOnline();
  model_->imgdataformat.value = 7;
  // The 2 is a marker: it must still be there after both failed reads, which shows that the
  // handler stores a sign only when it has a format.
  model_->image_data_sign.value = 2;
  port_.Fail(FGenTL_FID_PixelFormat, GC_ERR_IO);
  int32_t value = -1;
  int32_t result = KV_OK;
  std::string log = Logged([&] { result = GetInt("image_data_sign", &value); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  // One failure leaves two log lines, one from the accessor that read the port and one from the
  // handler that passed the code on.
  EXPECT_NE(std::string::npos, log.find(HeaderLine("GetTransportPixelFormat/Line:13128"))) << log;
  EXPECT_NE(std::string::npos, log.find(ModelLine("GetImageDataSign_Handler/Line:478"))) << log;
  // A format the current configuration does not allow is answered quietly.
  port_.Fail(FGenTL_FID_PixelFormat, KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE);
  // The handler is called directly here, so the log holds only what it and the calls beneath it
  // write.
  log = Logged([&] { result = model_->GetImageDataSign_Handler(&value); });
  EXPECT_EQ(KV_PARAM_CONDITIONALLY_NOT_AVAILABLE, result);
  EXPECT_TRUE(log.empty()) << log;
  EXPECT_EQ(2, model_->image_data_sign.value);
}

TEST_F(FormatHandlers, Rgb32AlphaGoesToTheDemosaicingStage) {
  model_->imgdataformatrgb32alpha.value = 7;
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = SetInt("imgdataformatrgb32alpha", 255); });
  EXPECT_EQ(KV_NOT_INITIALIZED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::SetImageDataFormatRGB32Alpha_Handler - Error: "
                     "Couldn't get processor\n"))
      << log;
  // Without a demosaicing stage the set fails as a whole, and the record keeps its old value.
  EXPECT_EQ(7, model_->imgdataformatrgb32alpha.value);

  ImageProcessor* demosaic = AddProcessor(KVP_PROC_TYPE_Demosaic);
  ASSERT_NE(nullptr, demosaic);
  ASSERT_EQ(KV_OK, SetInt("imgdataformatrgb32alpha", 255));
  // The integer 255 reaches the stage as a double parameter, 255.0, and the record follows once
  // the stage has taken it.
  double alpha = 0.0;
  ASSERT_EQ(KVPR_OK, demosaic->GetParamDouble("RGBAlpha", &alpha));
  EXPECT_EQ(255.0, alpha);
  EXPECT_EQ(255, model_->imgdataformatrgb32alpha.value);
}

// ---- camera accessors ----

TEST_F(FormatHandlers, SensorColourIsTheColourFilterOfTheCamerasFormat) {
  // Read whether or not the model is online.
  const std::pair<uint32_t, int32_t> cases[] = {
      {kMono8, 0}, {kBayerRG8, 1}, {kMono12p, 0}, {kUnknownFormat, 0}};
  // kUnknownFormat is answered with KV_OK and colour 0, the same as a monochrome format, so a
  // caller cannot tell the two apart by the result. Only a failed read is an error.
  for (const auto& [format, colour] : cases) {
    port_.Set<uint32_t>(FGenTL_FID_PixelFormat, format);
    int32_t value = -1;
    ASSERT_EQ(KV_OK, model_->GetSensorColor_Handler(&value)) << std::hex << format;
    EXPECT_EQ(colour, value) << std::hex << format;
  }
  port_.Fail(FGenTL_FID_PixelFormat, GC_ERR_IO);
  int32_t value = -1;
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = model_->GetSensorColor_Handler(&value); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  EXPECT_NE(std::string::npos, log.find(HeaderLine("GetSensorColor_Handler/Line:5007"))) << log;
}

TEST_F(FormatHandlers, TransportFormatAndSensorBitDepthAreReadFromTheCamera) {
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono12p);
  port_.Set<uint32_t>(FGenTL_FID_SensorBitDepth_Min, 8);
  port_.Set<uint32_t>(FGenTL_FID_SensorBitDepth_Max, 12);
  uint32_t value = 0;
  ASSERT_EQ(KV_OK, model_->GetTransportPixelFormat(&value));
  EXPECT_EQ(kMono12p, value);
  ASSERT_EQ(KV_OK, model_->GetSensorDataBitDepth_Min(&value));
  EXPECT_EQ(8u, value);
  ASSERT_EQ(KV_OK, model_->GetSensorDataBitDepth_Max(&value));
  EXPECT_EQ(12u, value);

  using Accessor = int32_t (KvApiToGentlParamModel::*)(uint32_t*);
  const struct {
    Accessor accessor;
    uint32_t address;
    const char* where;
  } failures[] = {
      {&KvApiToGentlParamModel::GetTransportPixelFormat, FGenTL_FID_PixelFormat,
       "GetTransportPixelFormat/Line:13128"},
      {&KvApiToGentlParamModel::GetSensorDataBitDepth_Min, FGenTL_FID_SensorBitDepth_Min,
       "GetSensorDataBitDepth_Min/Line:2836"},
      {&KvApiToGentlParamModel::GetSensorDataBitDepth_Max, FGenTL_FID_SensorBitDepth_Max,
       "GetSensorDataBitDepth_Max/Line:2824"},
  };
  for (const auto& f : failures) {
    // Failures stay in force until cleared. Clearing them leaves exactly one failing address per
    // pass, so the logged place belongs to the accessor under test.
    port_.ClearFailures();
    port_.Fail(f.address, GC_ERR_IO);
    int32_t result = KV_OK;
    // The raw pointer is needed because the standard smart pointers have no ->* operator.
    const std::string log = Logged([&] { result = (model_.get()->*f.accessor)(&value); });
    EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result) << f.where;
    EXPECT_NE(std::string::npos, log.find(HeaderLine(f.where))) << log;
  }
}

TEST_F(FormatHandlers, FloatBinningFactorsAskTheCameraAndCacheTheAnswer) {
  using Accessor = int32_t (KvApiToGentlParamModel::*)(float*);
  // Both axes run through the same steps; the member pointers pick the accessor and the record it
  // caches into, so a mix-up between horizontal and vertical shows as a wrong record or log line.
  const struct {
    Accessor accessor;
    uint32_t feature;
    uint32_t settable;
    KvParamRecord<float> KvApiToGentlParamModel::*record;
    const char* unsupported;
    const char* where;
  } axes[] = {
      {&KvApiToGentlParamModel::GetBinningHorizontalFloat, FGenTL_FID_BinningHorizontalFloat,
       kBinningHorizontalFloatSettable, &KvApiToGentlParamModel::binning_horizontal_float,
       "KvApiToGentlParamModel::GetBinningHorizontalFloat - feature is not supported by camera\n",
       "GetBinningHorizontalFloat/Line:5743"},
      {&KvApiToGentlParamModel::GetBinningVerticalFloat, FGenTL_FID_BinningVerticalFloat,
       kBinningVerticalFloatSettable, &KvApiToGentlParamModel::binning_vertical_float,
       "KvApiToGentlParamModel::GetBinningVerticalFloat - feature is not supported by camera\n",
       "GetBinningVerticalFloat/Line:5844"},
  };
  for (const auto& axis : axes) {
    SCOPED_TRACE(axis.where);
    KvApiToGentlParamModel& model = *model_;
    std::vector<float> probes;
    bool settable = true;
    // The callback holds references to probes and settable, which live for one pass of the loop,
    // so writes to this address must end with the pass. The other axis uses its own address.
    port_.AnswerWrites(axis.settable, [&](uint32_t bits) {
      float candidate = 0.0f;
      // The port carries the factor as raw 32 bits; 0x3F800000, for example, becomes 1.0f. Copying
      // the bytes avoids both a numeric conversion and an aliasing violation.
      std::memcpy(&candidate, &bits, sizeof(candidate));
      probes.push_back(candidate);
      return settable ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });
    model.binning_selector.value = 0;
    // Offline the value passed in is cached.
    model.online = 0;
    float value = 3.0f;
    ASSERT_EQ(KV_OK, (model.*axis.accessor)(&value));
    EXPECT_EQ(3.0f, (model.*axis.record).value);
    // Even offline the camera is asked once whether the feature can be set, and always with the
    // factor 1.0, not with the 3.0 passed in.
    EXPECT_EQ(std::vector<float>{1.0f}, probes);
    // Online the camera's value, 0 read as 1.
    model.online = 1;
    port_.Set<float>(axis.feature, 2.0f);
    ASSERT_EQ(KV_OK, (model.*axis.accessor)(&value));
    // The camera's 2.0 replaces the caller's 3.0 as well as the cached value, so online the
    // argument is purely an output.
    EXPECT_EQ(2.0f, value);
    EXPECT_EQ(2.0f, (model.*axis.record).value);
    port_.Set<float>(axis.feature, 0.0f);
    ASSERT_EQ(KV_OK, (model.*axis.accessor)(&value));
    EXPECT_EQ(1.0f, value);
    EXPECT_EQ(1.0f, (model.*axis.record).value);
    // Refusals: host binning, a camera without the feature.
    model.binning_selector.value = 2;
    // The probe would still be accepted at this point, so the refusal comes from the selector
    // value alone.
    EXPECT_EQ(KV_NOT_SUPPORTED, (model.*axis.accessor)(&value));
    model.binning_selector.value = 0;
    // Now the selector is back at 0 and only the probe fails. The accessor turns the port's "not
    // settable" code into KV_NOT_SUPPORTED and logs it.
    settable = false;
    int32_t result = KV_OK;
    std::string log = Logged([&] { result = (model.*axis.accessor)(&value); });
    EXPECT_EQ(KV_NOT_SUPPORTED, result);
    EXPECT_NE(std::string::npos, log.find(axis.unsupported)) << log;
    // A failed read.
    settable = true;
    // The probe has to succeed again, otherwise the accessor would stop there and never reach the
    // failing read.
    port_.Fail(axis.feature, GC_ERR_IO);
    (model.*axis.record).value = 5.0f;
    log = Logged([&] { result = (model.*axis.accessor)(&value); });
    EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
    EXPECT_NE(std::string::npos, log.find(HeaderLine(axis.where))) << log;
    // The marker 5.0 survives, so the record is written only after a good read.
    EXPECT_EQ(5.0f, (model.*axis.record).value);
  }
}

// ---- debug level, GenTL stream, payload ----

TEST_F(FormatHandlers, DebugLevelIsTheProcessWideTraceLevel) {
  ASSERT_EQ(KV_OK, SetInt("debug_level", 3));
  EXPECT_EQ(3, TraceLevel);
  EXPECT_EQ(3, model_->debug_level.value);
  // The global and the record now differ, 4 against 3. The getter must answer the global and must
  // not copy it into the record.
  TraceLevel = 4;  // changed behind the model's back
  EXPECT_EQ(4, IntOf("debug_level"));
  EXPECT_EQ(3, model_->debug_level.value);
  // The level is shared by the whole process and outlives this test, so it is not left at 4 for
  // the tests that follow.
  TraceLevel = KV_DL_DISABLED;
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = model_->GetDebugLevel_Handler(nullptr); });
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_NE(std::string::npos, log.find("GetDebugLevel_Handler Error: null variable debug_level\n"))
      << log;
}

class StreamHandlers : public FormatHandlers {
 protected:
  // The stream context as the text getter answers it.
  int32_t StreamContext(void** pointer, uint64_t* size) {
    uint8_t buffer[16] = {};
    uint32_t type = 0;
    const int32_t result =
        GetParamInternal(model_.get(), "gentl_stream_context", buffer, size, &type);
    std::memcpy(pointer, buffer, sizeof(*pointer));
    return result;
  }
  // Value-initialised, so low-level streaming starts switched off.
  fgentl_context_t producer_{};
};

TEST_F(StreamHandlers, StreamSwitchSetsTheProducersFlagAndContext) {
  // The model is pointed at the fixture's own context; no producer is opened, and the flag can be
  // checked directly in producer_.
  model_->gentl_.ctx_ = &producer_;
  EXPECT_EQ(0, model_->IsGenTLLowLevelStreamingEnabled());
  ASSERT_EQ(KV_OK, SetInt("gentl_stream_en", 1));
  EXPECT_EQ(1, producer_.low_level_streaming);
  EXPECT_EQ(1, model_->IsGenTLLowLevelStreamingEnabled());
  EXPECT_EQ(1, model_->gentl_stream_en.value);
  EXPECT_EQ(1, IntOf("gentl_stream_en"));
  void* pointer = nullptr;
  uint64_t size = 16;
  ASSERT_EQ(KV_OK, StreamContext(&pointer, &size));
  EXPECT_EQ(&producer_, pointer);
  // The claimed 16 bytes are cut to the 8 of a pointer, so the test expects a 64-bit build.
  EXPECT_EQ(8u, size);
  size = 4;
  EXPECT_EQ(KV_BUFFER_SIZE_TOO_SMALL, StreamContext(&pointer, &size));

  ASSERT_EQ(KV_OK, SetInt("gentl_stream_en", 0));
  EXPECT_EQ(0, producer_.low_level_streaming);
  // Starting from a non-null pointer makes the check meaningful: the null can only come from the
  // bytes copied out of the model. Switching off has to clear the stored context as well as the
  // flag.
  void* stored = &producer_;
  std::memcpy(&stored, model_->gentl_stream_context, sizeof(stored));
  EXPECT_EQ(nullptr, stored);
  size = 16;
  // The producer handle is still set here; with streaming off the getter refuses all the same.
  EXPECT_EQ(KV_NOT_INITIALIZED, StreamContext(&pointer, &size));
}

TEST_F(StreamHandlers, StreamSwitchAndContextRefusals) {
  // Without a producer handle.
  int32_t result = KV_OK;
  std::string log = Logged([&] { result = SetInt("gentl_stream_en", 1); });
  EXPECT_EQ(KV_NOT_INITIALIZED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::SetGenTLStreamEn_Handler - error: kvFAPI GenTL "
                     "stream context is NULL\n"))
      << log;
  // A refused switch leaves the record at 0, so it does not claim a state the producer never got.
  EXPECT_EQ(0, model_->gentl_stream_en.value);
  void* pointer = nullptr;
  uint64_t size = 8;
  log = Logged([&] { result = StreamContext(&pointer, &size); });
  EXPECT_EQ(KV_NOT_INITIALIZED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::GetGenTLStreamContext - error: kvFAPI GenTL "
                     "stream context is NULL\n"))
      << log;
  // The plain query has no error result: a missing handle simply counts as not enabled.
  EXPECT_EQ(0, model_->IsGenTLLowLevelStreamingEnabled());

  // While acquiring.
  model_->gentl_.ctx_ = &producer_;
  // The flag is set directly in the producer, bypassing the switch, so that a refused attempt to
  // clear it can be seen.
  producer_.low_level_streaming = 1;
  model_->acquisition_running = 1;
  log = Logged([&] { result = SetInt("gentl_stream_en", 0); });
  EXPECT_EQ(KV_NOT_SUPPORTED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::SetGenTLStreamEn_Handler - error: kvFAPI "
                     "acquisition is running\n"))
      << log;
  EXPECT_EQ(1, producer_.low_level_streaming);
  log = Logged([&] { result = StreamContext(&pointer, &size); });
  // A running acquisition blocks reading the context too, although streaming is on and the handle
  // is present.
  EXPECT_EQ(KV_NOT_SUPPORTED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::GetGenTLStreamContext - error: kvFAPI "
                     "acquisition is running\n"))
      << log;

  // Not switched on; then a buffer too small for the pointer.
  model_->acquisition_running = 0;
  // Handle present and acquisition stopped: only the flag is left as a reason to refuse.
  producer_.low_level_streaming = 0;
  log = Logged([&] { result = StreamContext(&pointer, &size); });
  EXPECT_EQ(KV_NOT_INITIALIZED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::GetGenTLStreamContext - error: GenTL Stream "
                     "context is not initialized\n"))
      << log;
  producer_.low_level_streaming = 1;
  size = 4;
  log = Logged([&] { result = StreamContext(&pointer, &size); });
  EXPECT_EQ(KV_BUFFER_SIZE_TOO_SMALL, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::GetGenTLStreamContext - error: buffer for "
                     "stream context is too small\n"))
      << log;
  // The size stays at the caller's 4; the getter does not report the 8 bytes it would need.
  EXPECT_EQ(4u, size);
}

TEST_F(FormatHandlers, PayloadSizeIsFrozenWhileAcquiring) {
  port_.Set<uint32_t>(FGenTL_FID_PayloadSize, 786432);
  uint32_t payload = 0;
  ASSERT_EQ(KV_OK, model_->GetPayloadSize(&payload));
  EXPECT_EQ(786432u, payload);
  EXPECT_EQ(786432u, model_->payload_size_cache);
  // Acquiring: the cache answers, the camera is not asked.
  model_->acquisition_running = 1;
  // The camera now reports 1000, so an answer of 786432 can only be the cached one.
  port_.Set<uint32_t>(FGenTL_FID_PayloadSize, 1000);
  port_.ClearReads();
  ASSERT_EQ(KV_OK, model_->GetPayloadSize(&payload));
  EXPECT_EQ(786432u, payload);
  EXPECT_FALSE(ReadFrom(FGenTL_FID_PayloadSize));
  // Not acquiring: the camera again.
  model_->acquisition_running = 0;
  ASSERT_EQ(KV_OK, model_->GetPayloadSize(&payload));
  EXPECT_EQ(1000u, payload);
  // Acquiring with an empty cache also asks the camera.
  model_->acquisition_running = 1;
  // A cached 0 means that no size is known yet, so it does not count as an answer even during
  // acquisition.
  model_->payload_size_cache = 0;
  ASSERT_EQ(KV_OK, model_->GetPayloadSize(&payload));
  EXPECT_EQ(1000u, model_->payload_size_cache);

  model_->acquisition_running = 0;
  // A payload of 0 is refused although the read itself succeeds, and the cache must keep the last
  // good size, 1000.
  port_.Set<uint32_t>(FGenTL_FID_PayloadSize, 0);
  int32_t result = KV_OK;
  std::string log = Logged([&] { result = model_->GetPayloadSize(&payload); });
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::UpdateQueueSize Error: imgpayloadsize is zero\n"))
      << log;
  EXPECT_EQ(1000u, model_->payload_size_cache);
  port_.Fail(FGenTL_FID_PayloadSize, GC_ERR_IO);
  log = Logged([&] { result = model_->GetPayloadSize(&payload); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  EXPECT_NE(std::string::npos, log.find(ModelLine("GetPayloadSize/Line:858"))) << log;
}

TEST_F(FormatHandlers, PayloadLimitsAreCachedWithAStepOfOne) {
  // The limits 64 and 4096 are taken from the record, but its increment of 16 is not: the step is
  // always 1.
  model_->imgpayloadsize = {100, 64, 4096, 16};
  GoOnline();
  EXPECT_EQ(4096, IntOf("imgpayloadsize:max"));
  EXPECT_EQ(64, IntOf("imgpayloadsize:min"));
  EXPECT_EQ(1, IntOf("imgpayloadsize:inc"));
  EXPECT_FALSE(ReadFrom(FGenTL_FID_PayloadSize + 8));
  // 100 lies between the cached limits, so the refusal is not about range: this set is not
  // supported at all.
  EXPECT_EQ(KV_NOT_SUPPORTED, SetInt("imgpayloadsize", 100));
}

// The record's initial maximum 0xFFFFFFFF is no byte count a camera sends:
// :max answers the largest count the 32-bit getter holds, never one below
// :min.
TEST_F(FormatHandlers, ThePayloadMaximumIsAByteCountNotBelowTheMinimum) {
  GoOnline();
  // 0x80000000 is 2147483648, one more than INT32_MAX and so the smallest count that does not fit.
  // Simply reinterpreted as signed, the two values would read as -1 and -2147483648, both below
  // the minimum of 0.
  for (const uint32_t cached : {0xFFFFFFFFu, 0x80000000u}) {
    model_->imgpayloadsize = {100, 0, cached, 1};
    EXPECT_EQ(INT32_MAX, IntOf("imgpayloadsize:max")) << cached;
    EXPECT_LE(IntOf("imgpayloadsize:min"), IntOf("imgpayloadsize:max")) << cached;
  }
}

// ---- pixel-format scan ----

class PixelFormatScan : public ModelFixture {
 protected:
  void SetUp() override {
    model_->rescan_pixel_formats = 1;
    // The callback looks up accepted_ at the time of each probe, so a test can change the set
    // between scans without registering a new answer. Left empty, it refuses every format.
    port_.AnswerWrites(FGenTL_FID_PixelFormat_Settable, [this](uint32_t format) {
      return accepted_.count(format) != 0 ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });
  }
  std::set<uint32_t> accepted_;
};

TEST_F(PixelFormatScan, AcceptedFormatsSetTheDepthRangeAndPackingCapabilities) {
  // The record {5, 5, 5, 1} is the starting one and must survive when no packed format is
  // accepted. Otherwise PFNC packing stands for 1 and grouped packing for 0. With both accepted
  // the range is 0 to 1 and the value is 1, while the depths 12, 10 and 8 give a range of 8 to 12.
  const struct {
    const char* what;
    std::set<uint32_t> accepted;
    int32_t minimum, maximum, packing_maximum;
    KvParamRecord<int32_t> packing_type;
  } cases[] = {
      {"unpacked only", {kMono10, kMono12}, 10, 12, 0, {5, 5, 5, 1}},
      {"PFNC packing", {kMono8, kMono12, kMono12p}, 8, 12, 1, {1, 1, 1, 1}},
      {"grouped packing", {kGrouped10}, 10, 10, 1, {0, 0, 0, 1}},
      {"both packings", {kMono12p, kGrouped10, kMono8}, 8, 12, 1, {1, 0, 1, 1}},
      {"one format", {kMono8}, 8, 8, 0, {5, 5, 5, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    accepted_ = c.accepted;
    // The starting ranges are deliberately wrong, depth 2 to 3 and packing maximum 9, so a scan
    // that leaves them alone fails in every case.
    model_->output_bit_depth = {10, 2, 3, 2};
    model_->output_bit_packing = {0, 0, 9, 1};
    model_->output_bit_packing_type = {5, 5, 5, 1};
    // Clearing here leaves only the last case's probes for the order check after the loop.
    port_.ClearWrites();
    // The rescan flag is set once in SetUp and not again between cases, so the loop depends on a
    // scan leaving it set.
    ASSERT_EQ(KV_OK, model_->UpdateKvApiParamByPixelFormatSettable());
    EXPECT_EQ(c.minimum, model_->output_bit_depth.minimum);
    EXPECT_EQ(c.maximum, model_->output_bit_depth.maximum);
    // The scan moves the limits but not the value: the depth stays 10 even in the last case, where
    // the range becomes 8 to 8.
    EXPECT_EQ(10, model_->output_bit_depth.value);
    EXPECT_EQ(c.packing_maximum, model_->output_bit_packing.maximum);
    const KvParamRecord<int32_t>& type = model_->output_bit_packing_type;
    EXPECT_EQ(c.packing_type.value, type.value);
    EXPECT_EQ(c.packing_type.minimum, type.minimum);
    EXPECT_EQ(c.packing_type.maximum, type.maximum);
  }
  // Every row of the table is asked, in table order.
  const std::vector<uint32_t> probed = WritesTo(FGenTL_FID_PixelFormat_Settable);
  // The count is asserted first because the loop below indexes probed by table row.
  ASSERT_EQ(kPixelFormatCount, probed.size());
  for (uint32_t row = 0; row < kPixelFormatCount; ++row) {
    EXPECT_EQ(PixelFormatTable[row].format, probed[row]) << row;
  }
}

TEST_F(PixelFormatScan, ACameraAcceptingNoFormatAnswers12) {
  // accepted_ is empty in this test, so each probe is refused and the scan has no depth to build a
  // range from.
  model_->output_bit_depth = {10, 8, 12, 2};
  int32_t result = KV_OK;
  const std::string log =
      Logged([&] { result = model_->UpdateKvApiParamByPixelFormatSettable(); });
  EXPECT_EQ(KV_NOT_SUPPORTED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::InitializeParameters Error: Camera does not "
                     "report any known format - see GetKnownFormatForId\n"))
      << log;
}

TEST_F(PixelFormatScan, NothingHappensWithoutTheRescanFlag) {
  model_->rescan_pixel_formats = 0;
  model_->output_bit_depth = {10, 2, 3, 2};
  ASSERT_EQ(KV_OK, model_->UpdateKvApiParamByPixelFormatSettable());
  // With the flag off the call succeeds without writing a single probe, and the odd limits 2 and 3
  // stay as they were set.
  EXPECT_TRUE(port_.writes().empty());
  EXPECT_EQ(2, model_->output_bit_depth.minimum);
  EXPECT_EQ(3, model_->output_bit_depth.maximum);
}

}  // namespace
