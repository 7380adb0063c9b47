// The set side of ext_feature by its selector over the fake producer:
// camera writes, the fan sequences, the simulated camera's lost-frame
// fields, processing stages, the buffer alignment and the chain rebuild;
// the float set; and the :max, :min and :inc limits by selector.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "model_fixture.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"

namespace {

using modeltest::ModelFixture;
using modeltest::ModelLine;

// The fan sets write this address and the next two in declared order: element, then mode, then
// value. The fan test checks that order.
constexpr uint32_t kTemperatureElementSelector = 0x272560;
constexpr uint32_t kTemperatureControlMode = 0x200820;
constexpr uint32_t kTemperatureElementValue = 0x272570;
// Only the float set with selector 18 is expected to write here, and the value travels as the four
// raw bytes of a float.
constexpr uint32_t kTargetMinimum = 0x274200;
// The :max of selector 7 writes 1 here as a question to the camera: the code of the write decides
// between 0 and 1.
constexpr uint32_t kOversamplingSettable = 0x27220E;

// Integer and float sets are expected to report a failed camera write with this same line, so both
// tests search for one string.
const std::string kSetFailed = ModelLine("SetExtendedFeature/Line:0");

// Each test picks the feature through the model's selector record and then goes through the named
// parameter "ext_feature". The selector stays as the last helper left it, so every helper sets it
// again before its call.
class ExtendedFeatureSet : public ModelFixture {
 protected:
  ExtendedFeatureSet() {
    // Transport data: a model without a device rebuilds no chain.
    model_->imgdataformat.value = 7;
    // Eight bits and a camera told to accept Mono8 give the chain rebuild behind selector 22 a
    // transport format to settle on, so the rebuild succeeds until a test spoils the data format.
    model_->output_bit_depth.value = 8;
    AcceptPixelFormats({kMono8});
  }
  // The selector goes straight into the record instead of through a second parameter set, so the
  // port records just the writes that ext_feature causes. Tests that count writes depend on this.
  int32_t Set(int32_t selector, int32_t value) {
    model_->ext_feature_selector.value = selector;
    return SetInt("ext_feature", value);
  }
  // The form is the suffix after the colon: "max" asks for "ext_feature:max". The selector decides
  // which limit is answered.
  int32_t Limit(int32_t selector, const char* form, uint32_t* value) {
    model_->ext_feature_selector.value = selector;
    return Get((std::string("ext_feature:") + form).c_str(), value, kvTypeInteger);
  }
  // The float getter needs its own helper because selector 18 has limits in float only; the
  // integer form refuses it.
  int32_t FloatLimit(int32_t selector, const char* form, float* value) {
    model_->ext_feature_selector.value = selector;
    return GetFloat((std::string("ext_feature:") + form).c_str(), value);
  }
  // Copying the bytes avoids reading a byte buffer through a float pointer. Four bytes are read
  // whatever the vector holds, so the caller must pass a write of at least that length.
  static float FloatOf(const std::vector<uint8_t>& bytes) {
    float value = 0.0f;
    std::memcpy(&value, bytes.data(), sizeof(value));
    return value;
  }
};

// These selectors pass the integer unchanged to one camera address each. The value differs per
// row, for example 305 for selector 5 and 307 for selector 7, so a leftover from another row
// cannot satisfy the check.
TEST_F(ExtendedFeatureSet, CameraSwitchesAreWrittenAndTheirFailuresReturned) {
  const struct {
    int32_t selector;
    uint32_t address;
  } rows[] = {{5, 0x271880}, {7, 0x272200}, {17, 0x274150}, {19, 0x274210}, {20, 0x274050}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.selector);
    port_.ClearWrites();
    ASSERT_EQ(KV_OK, Set(row.selector, 300 + row.selector));
    EXPECT_EQ(std::vector<uint32_t>{static_cast<uint32_t>(300 + row.selector)},
              WritesTo(row.address));
    EXPECT_EQ(300 + row.selector, model_->ext_feature.value);

    port_.Fail(row.address, GC_ERR_IO);
    int32_t result = KV_OK;
    // The second set uses 9, a value no successful row wrote, so finding it in the record
    // afterwards proves that caching does not wait for the camera's success.
    const std::string log = Logged([&] { result = Set(row.selector, 9); });
    EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
    EXPECT_NE(std::string::npos, log.find(kSetFailed)) << log;
    // The value was cached all the same.
    EXPECT_EQ(9, model_->ext_feature.value);
  }
}

TEST_F(ExtendedFeatureSet, FanSelectorsSelectTheElementSwitchToManualAndWriteAFloat) {
  const struct {
    int32_t selector;
    uint32_t element;
  } rows[] = {{9, 31}, {12, 32}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.selector);
    // The previous row leaves the control mode failing. Without this reset the next row would stop
    // at its second write instead of completing the sequence.
    port_.ClearFailures();
    port_.ClearWrites();
    ASSERT_EQ(KV_OK, Set(row.selector, 40));
    // The count comes first as an assertion, because the lines below index the three writes
    // directly.
    ASSERT_EQ(3u, port_.writes().size());
    EXPECT_EQ(kTemperatureElementSelector, port_.writes()[0].first);
    EXPECT_EQ(kTemperatureControlMode, port_.writes()[1].first);
    EXPECT_EQ(kTemperatureElementValue, port_.writes()[2].first);
    EXPECT_EQ(std::vector<uint32_t>{row.element}, WritesTo(kTemperatureElementSelector));
    EXPECT_EQ(std::vector<uint32_t>{2}, WritesTo(kTemperatureControlMode));
    EXPECT_EQ(40.0f, FloatOf(port_.writes()[2].second));

    // The first failing write ends the sequence.
    port_.ClearWrites();
    port_.Fail(kTemperatureControlMode, GC_ERR_IO);
    EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), Set(row.selector, 41));
    // The port records the refused write too, so two entries mean the element and the failed mode;
    // the value was never sent.
    EXPECT_EQ(2u, port_.writes().size());
  }
}

// Selector 4 keeps its number in the model as a float and raises a flag beside it. Selectors 8, 10
// and 22 act on a processing stage and need that stage to exist.
TEST_F(ExtendedFeatureSet, StoredValueAndStages) {
  ASSERT_EQ(KV_OK, Set(4, 12));
  EXPECT_EQ(12.0f, model_->ext_feature_values);
  EXPECT_EQ(1, model_->ext_feature_value_set);

  // No stage has been added yet, so each of the three must answer that it found no processor.
  // Adding the stages earlier would hide this path.
  for (int32_t selector : {8, 10, 22}) {
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = Set(selector, 1); });
    EXPECT_EQ(KV_NOT_INITIALIZED, result) << selector;
    EXPECT_NE(std::string::npos,
              log.find("KvApiToGentlParamModel::SetExtendedFeature - Error: Couldn't get "
                       "processor\n"))
        << log;
  }
  ImageProcessor* final_data = AddProcessor(KVP_PROC_TYPE_ApplyDataFinal);
  ImageProcessor* crop = AddProcessor(KVP_PROC_TYPE_CropAndShift);
  ImageProcessor* resizer = AddProcessor(KVP_PROC_TYPE_Resizer);
  ASSERT_TRUE(final_data != nullptr && crop != nullptr && resizer != nullptr);
  // Selector 8 switches the final-data stage by bit 0.
  ASSERT_EQ(KV_OK, Set(8, 2));
  // The value 2 is non-zero but has bit 0 clear, so a plain non-zero test would enable the stage
  // here. The 3 below has bit 0 set and enables it.
  EXPECT_EQ(0, final_data->execution_enabled);
  ASSERT_EQ(KV_OK, Set(8, 3));
  EXPECT_EQ(1, final_data->execution_enabled);
  ASSERT_EQ(KV_OK, Set(10, 1));
  EXPECT_EQ(1u, crop->params.Dithering);
  ASSERT_EQ(KV_OK, Set(22, 4));
  // The number reaches the stage's field as given, unlike selector 8, where just one bit counts.
  EXPECT_EQ(4u, resizer->params.ProcessOutputCropMSB);
}

// The value 2 is set twice. The second round changes nothing in the model, so a rebuild that ran
// only on a change would be skipped there and leave no format probes.
TEST_F(ExtendedFeatureSet, CropMsbRebuildsTheChainEvenWhenNothingElseChanged) {
  ASSERT_NE(nullptr, AddProcessor(KVP_PROC_TYPE_Resizer));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Dropping the earlier writes ties the probes found below to this round; those of round 0 must
    // not pass for those of round 1.
    port_.ClearWrites();
    ASSERT_EQ(KV_OK, Set(22, 2));
    // The transport format was chosen again for the rebuild.
    EXPECT_FALSE(ProbedPixelFormats().empty());
  }
  // A rebuild that fails is the set's answer.
  model_->imgdataformat.value = 0;
  // The value is the same one that just succeeded, so the error can come only from the rebuild,
  // which has no usable data format now.
  EXPECT_EQ(KV_NOT_IMPLEMENTED, Set(22, 2));
}

// The bound is inclusive: 4095 is refused and 4096 taken. The refused number still lands in the
// ext_feature record, but the alignment itself keeps its starting 0.
TEST_F(ExtendedFeatureSet, BufferAlignmentHasAMinimumOf4096) {
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = Set(21, 4095); });
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_NE(std::string::npos,
            log.find("SetExtendedFeature_Handler Error: "
                     "KV_EXT_FEATURE_SEL_TRANSPORT_IMAGE_BUFFER_SIZE_ALIGNMENT_BYTES minimum "
                     "value is 4096\n"))
      << log;
  EXPECT_EQ(0u, model_->buffer_size_alignment);
  EXPECT_EQ(4095, model_->ext_feature.value);
  ASSERT_EQ(KV_OK, Set(21, 4096));
  EXPECT_EQ(4096u, model_->GetBufferSizeAlignment());
  ASSERT_EQ(KV_OK, Set(21, 65536));
  EXPECT_EQ(65536u, model_->GetBufferSizeAlignment());
}

TEST_F(ExtendedFeatureSet, BufferAlignmentAboveItsAdvertisedMaximumIsRefused) {
  ASSERT_EQ(KV_OK, Set(21, 8192));
  uint32_t maximum = 0;
  ASSERT_EQ(KV_OK, Limit(21, "max", &maximum));
  // The limit is 2147483648, one more than a signed 32-bit integer can hold. It therefore passes
  // through the integer set as a negative number, and the range check has to compare it as
  // unsigned.
  ASSERT_EQ(0x80000000u, maximum);
  // The maximum itself is taken; anything above it (-1 is 0xFFFFFFFF) is
  // refused as a bad value and the alignment kept.
  ASSERT_EQ(KV_OK, Set(21, static_cast<int32_t>(maximum)));
  EXPECT_EQ(maximum, model_->GetBufferSizeAlignment());
  // A known alignment is put back first, so that the loop can tell a kept value from an
  // overwritten one.
  ASSERT_EQ(KV_OK, Set(21, 8192));
  // The three values are negative as signed integers. A signed comparison would refuse them too,
  // but as below the minimum.
  for (uint32_t value : {maximum + 1, 0xC0000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(value);
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = Set(21, static_cast<int32_t>(value)); });
    EXPECT_EQ(KV_INVALID_ARG, result);
    // Both bounds answer the same code, so only the message shows that the maximum was the reason
    // for the refusal.
    EXPECT_NE(std::string::npos, log.find("maximum value is 2147483648\n")) << log;
    EXPECT_EQ(8192u, model_->GetBufferSizeAlignment());
  }
}

// Selectors 0 and 23 lie just outside the range 1 to 22 used in these tests. Selector 14 has
// integer limits and 18 a float set, yet neither takes an integer set.
TEST_F(ExtendedFeatureSet, UnsupportedSelectorsAnswer12AndStillCacheTheValue) {
  for (int32_t selector : {6, 11, 13, 14, 15, 16, 18, 0, 23}) {
    SCOPED_TRACE(selector);
    int32_t result = KV_OK;
    // A different value per selector keeps the number cached by the previous pass from satisfying
    // the cache check.
    const std::string log = Logged([&] { result = Set(selector, 1000 + selector); });
    EXPECT_EQ(KV_NOT_SUPPORTED, result);
    EXPECT_EQ(1000 + selector, model_->ext_feature.value);
    EXPECT_NE(std::string::npos,
              log.find("SetExtendedFeature_Handler Error: feature selector not supported. "
                       "Selector:" +
                       std::to_string(selector) + "\n"))
        << log;
  }
  // Checked once after the loop, so it covers all nine selectors: a refused selector sends nothing
  // to the camera.
  EXPECT_TRUE(port_.writes().empty());
}

// The simulator is reached from the model through the producer context and its CAL context. The
// test supplies that path one link at a time, so each null check is met in turn and must name its
// own pointer. Selector 3 needs the path as well, although it ends in a camera write.
TEST_F(ExtendedFeatureSet, SimulatorSelectorsWriteTheLostFrameFields) {
  for (int32_t selector : {1, 2, 3}) {
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = Set(selector, 4); });
    EXPECT_EQ(KV_INVALID_ARG, result) << selector;
    EXPECT_NE(std::string::npos,
              log.find("kvAPI error: variable:gentl_.ctx_ is null  in:../API/kvFAPI/"
                       "camera_model/KvApiToGentlParamModel SetExtendedFeature/Line:0\n"))
        << log;
  }
  fgentl_context_t producer{};
  // The unique pointer keeps ownership for the whole test; the producer holds a plain pointer to
  // it.
  auto cal = std::make_unique<CAL_Context>();
  producer.cal_ctx = cal.get();
  model_->gentl_.ctx_ = &producer;
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = Set(1, 4); });
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_NE(std::string::npos,
            log.find("kvAPI error: variable:gentl_.ctx_->cal->DAL_ctx.cam_simulator is null  "
                     "in:../API/kvFAPI/camera_model/KvApiToGentlParamModel "
                     "SetExtendedFeature/Line:0\n"))
      << log;

  Cam_Simulator simulator;
  ASSERT_TRUE(Cam_Simulator_Create(&simulator, cal.get()));
  cal->DAL_ctx.cam_simulator = &simulator;
  // A non-zero countdown is planted before each set. It must read 0 afterwards, which shows that a
  // new period or spread restarts the count.
  simulator.lost_frame_countdown = 3;
  ASSERT_EQ(KV_OK, Set(1, 4));
  EXPECT_EQ(4u, simulator.GetLostFramePeriod());
  EXPECT_EQ(0u, simulator.lost_frame_countdown);
  simulator.lost_frame_countdown = 2;
  ASSERT_EQ(KV_OK, Set(2, 6));
  EXPECT_EQ(6u, simulator.GetLostFrameSpread());
  EXPECT_EQ(0u, simulator.lost_frame_countdown);
  // Selector 3 writes the pixel format straight to the camera; the model's
  // format settings stay.
  model_->output_bit_depth.value = 8;
  ASSERT_EQ(KV_OK, Set(3, 0x010C0005));
  EXPECT_EQ(std::vector<uint32_t>{0x010C0005}, WritesTo(FGenTL_FID_PixelFormat));
  EXPECT_EQ(8, model_->output_bit_depth.value);
  // The CAL context outlives the simulator's contents, so its pointer is cleared before the
  // simulator is destroyed.
  cal->DAL_ctx.cam_simulator = nullptr;
  Cam_Simulator_Destroy(&simulator);
}

// Selector 18 sends the float unrounded and leaves the integer record alone, here 77. Other
// selectors take the integer route, so 7.9 becomes 7 before the set runs.
TEST_F(ExtendedFeatureSet, TheFloatSetWritesTheTargetMinimumOrTruncates) {
  model_->ext_feature_selector.value = 18;
  model_->ext_feature.value = 77;
  ASSERT_EQ(KV_OK, SetFloat("ext_feature", -12.5f));
  ASSERT_EQ(1u, port_.writes().size());
  EXPECT_EQ(kTargetMinimum, port_.writes()[0].first);
  EXPECT_EQ(-12.5f, FloatOf(port_.writes()[0].second));
  EXPECT_EQ(77, model_->ext_feature.value);
  port_.Fail(kTargetMinimum, GC_ERR_IO);
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = SetFloat("ext_feature", 1.0f); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  EXPECT_NE(std::string::npos, log.find(kSetFailed)) << log;

  model_->ext_feature_selector.value = 4;
  ASSERT_EQ(KV_OK, SetFloat("ext_feature", 7.9f));
  EXPECT_EQ(7, model_->ext_feature.value);
  // The stored float is 7.0 and not 7.9: selector 4 turns the truncated integer back into a float.
  EXPECT_EQ(7.0f, model_->ext_feature_values);
}

TEST_F(ExtendedFeatureSet, LimitsBySelector) {
  // Selectors 5 and 14 take their limits from camera features, so the model goes online and those
  // features get values first.
  GoOnline();
  port_.Set<uint32_t>(0x271888, 900);
  port_.Set<uint32_t>(0x271884, 100);
  port_.Set<uint32_t>(0x273498, 24000);
  port_.Set<uint32_t>(0x273494, 9000);
  // The flag tells whether the getter also copies the limit into the ext_feature record. Limits
  // read from the camera and those of the alignment are answered without being copied.
  const struct {
    int32_t selector;
    uint32_t maximum;
    uint32_t minimum;
    bool stored;
  } rows[] = {
      {5, 900, 100, false},  {8, 1, 0, true},           {9, 100, 0, true},
      {10, 1, 0, true},      {12, 45, 10, true},        {14, 24000, 9000, false},
      {21, 0x80000000u, 4096, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.selector);
    // No row has 5 as its maximum or 3 as its minimum, so these marks show whether the record was
    // touched. After selector 12 it holds 45 and 10; after selector 5 it still holds 5 and 3.
    model_->ext_feature.maximum = 5;
    model_->ext_feature.minimum = 3;
    uint32_t value = 0;
    ASSERT_EQ(KV_OK, Limit(row.selector, "max", &value));
    EXPECT_EQ(row.maximum, value);
    ASSERT_EQ(KV_OK, Limit(row.selector, "min", &value));
    EXPECT_EQ(row.minimum, value);
    EXPECT_EQ(row.stored ? static_cast<int32_t>(row.maximum) : 5, model_->ext_feature.maximum);
    EXPECT_EQ(row.stored ? static_cast<int32_t>(row.minimum) : 3, model_->ext_feature.minimum);
    float real = 0.0f;
    ASSERT_EQ(KV_OK, FloatLimit(row.selector, "max", &real));
    // The comparison is exact even for the largest row, since 2147483648 is a power of two and a
    // float holds it without rounding.
    EXPECT_EQ(static_cast<float>(row.maximum), real);
  }
  // A failed limit read names the getter.
  port_.Fail(0x271888, GC_ERR_IO);
  uint32_t value = 0;
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = Limit(5, "max", &value); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  EXPECT_NE(std::string::npos, log.find(ModelLine("GetExtendedFeature_Max/Line:0"))) << log;
  // Unsupported selectors and the float-only target minimum.
  for (int32_t selector : {1, 4, 6, 18, 22}) {
    // Being settable does not imply limits: 1, 4 and 22 accept a set but have neither an integer
    // maximum nor a minimum.
    EXPECT_EQ(KV_NOT_SUPPORTED, Limit(selector, "max", &value)) << selector;
    EXPECT_EQ(KV_NOT_SUPPORTED, Limit(selector, "min", &value)) << selector;
  }
  float real = 0.0f;
  ASSERT_EQ(KV_OK, FloatLimit(18, "max", &real));
  EXPECT_EQ(100.0f, real);
  ASSERT_EQ(KV_OK, FloatLimit(18, "min", &real));
  EXPECT_EQ(-200.0f, real);
  EXPECT_EQ(KV_NOT_SUPPORTED, FloatLimit(6, "min", &real));
  // :inc is the record's.
  model_->ext_feature.increment = 3;
  // Selector 6 was refused for its limits just above, yet its increment is answered, so :inc does
  // not look at the selector.
  ASSERT_EQ(KV_OK, Limit(6, "inc", &value));
  EXPECT_EQ(3u, value);
}

// The maximum depends on whether the camera accepts a trial write of 1. A refusal as not settable
// is an answer, not an error: the call succeeds with 0.
TEST_F(ExtendedFeatureSet, OversamplingMaximumProbesTheCameraWithTheLogOff) {
  std::vector<uint8_t> log_state;
  GC_ERROR answer = KVGC_ERR_PARAM_NOT_SETTABLE;
  // The handler captures the answer by reference, so the later assignment changes the camera's
  // reply without installing it again. It also notes the log switch at the moment of the write.
  port_.AnswerWrites(kOversamplingSettable, [&](uint32_t value) {
    log_state.push_back(kvAPI_LogEnabled);
    EXPECT_EQ(1u, value);
    return answer;
  });
  model_->ext_feature.maximum = 9;
  uint32_t value = 7;
  ASSERT_EQ(KV_OK, Limit(7, "max", &value));
  EXPECT_EQ(0u, value);
  EXPECT_EQ(0, model_->ext_feature.maximum);
  // One entry of 0 proves two things: a single probe was made, and the log was off during it. The
  // next line checks that it was turned on again.
  EXPECT_EQ(std::vector<uint8_t>{0}, log_state);
  EXPECT_EQ(1, kvAPI_LogEnabled);
  answer = GC_ERR_SUCCESS;
  ASSERT_EQ(KV_OK, Limit(7, "max", &value));
  EXPECT_EQ(1u, value);
  EXPECT_EQ(1, model_->ext_feature.maximum);
  ASSERT_EQ(KV_OK, Limit(7, "min", &value));
  EXPECT_EQ(0u, value);
}

// Maximum and minimum must each log under their own getter. A failed read leaves the limits in the
// record as they were, here 5 and 3.
TEST_F(ExtendedFeatureSet, AFailedCameraLimitNamesItsOwnGetterAndKeepsTheRecord) {
  GoOnline();
  const struct {
    int32_t selector;
    const char* form;
    uint32_t feature;
    const char* getter;
  } cases[] = {
      {5, "max", 0x271888, "GetExtendedFeature_Max/Line:0"},
      {5, "min", 0x271884, "GetExtendedFeature_Min/Line:0"},
      {14, "max", 0x273498, "GetExtendedFeature_Max/Line:0"},
      {14, "min", 0x273494, "GetExtendedFeature_Min/Line:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.getter);
    // Only this row's feature may fail; the failure installed by the previous row is removed
    // first.
    port_.ClearFailures();
    port_.Fail(c.feature, GC_ERR_IO);
    model_->ext_feature.maximum = 5;
    model_->ext_feature.minimum = 3;
    uint32_t value = 0;
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = Limit(c.selector, c.form, &value); });
    EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
    EXPECT_NE(std::string::npos, log.find(ModelLine(c.getter))) << log;
    EXPECT_EQ(5, model_->ext_feature.maximum);
    EXPECT_EQ(3, model_->ext_feature.minimum);
  }
}

}  // namespace
