// counter_value by its selector over the fake port's data-stream
// information, and the read side of ext_feature (integer, float and the
// float settable query) by its selector: camera registers, the simulated
// camera's lost-frame fields, processing stages and model members.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "model_fixture.h"

namespace {

using modeltest::ModelFixture;
using modeltest::ModelLine;

// Type codes the model is expected to pass with a stream information request; the table below
// pairs them with buffer sizes of 4 and 8 bytes.
constexpr uint32_t kInfoUint32 = 6;
constexpr uint32_t kInfoUint64 = 8;

// Reads counter_value for a chosen selector. The answer comes from one of three places: a constant
// 0 offline, the stream information of the port, or a field of the access object for selector 1.
class CounterValue : public ModelFixture {
 protected:
  // The selector is written straight into its record, so a test can also choose one that the model
  // does not support. The result code is returned unchecked for the caller to compare.
  int32_t Counter(int32_t selector, uint32_t* value) {
    model_->counter_selector.value = selector;
    return Get("counter_value", value, kvTypeInteger);
  }
};

TEST_F(CounterValue, OfflineEveryCounterIsZero) {
  // The stored 77 must not be answered: offline the result is 0, whatever the record holds.
  // Selector 8 is included, although online it is refused.
  model_->counter_value.value = 77;
  for (int32_t selector = 0; selector <= 8; ++selector) {
    uint32_t value = 1;
    ASSERT_EQ(KV_OK, Counter(selector, &value)) << selector;
    EXPECT_EQ(0u, value) << selector;
  }
  // The zeros may not come from the port either, so no stream request may have been made.
  EXPECT_TRUE(port_.stream_requests().empty());
}

// Checks command, type code and buffer size of each request, since a wrong size would let a 64-bit
// answer overrun a 32-bit variable. Selector 1 is not in the table because it asks nothing of the
// stream.
TEST_F(CounterValue, OnlineEachSelectorReadsItsStreamInformation) {
  GoOnline();
  const struct {
    int32_t selector;
    uint32_t command;
    uint32_t type;
    size_t size;
    // The number expected after "Line:" in the error log. It tells which read failed, and it has
    // to be updated here when the reported position in the handler changes.
    int line;
  } rows[] = {
      {0, 1002, kInfoUint64, 8, 1566}, {2, 1, kInfoUint64, 8, 1580},
      {3, 1005, kInfoUint32, 4, 1590}, {4, 1006, kInfoUint32, 4, 1600},
      {5, 1007, kInfoUint32, 4, 1610}, {6, 2, kInfoUint64, 8, 1621},
      {7, 1008, kInfoUint32, 4, 1631},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.selector);
    // 64-bit counters keep their low 32 bits.
    port_.SetStreamInfo(row.command, 0x500000000ull + 1000u + row.command);
    uint32_t value = 0;
    ASSERT_EQ(KV_OK, Counter(row.selector, &value));
    EXPECT_EQ(1000u + row.command, value);
    ASSERT_FALSE(port_.stream_requests().empty());
    const auto& request = port_.stream_requests().back();
    EXPECT_EQ(row.command, request.command);
    EXPECT_EQ(static_cast<int32_t>(row.type), request.type);
    EXPECT_EQ(row.size, request.size);

    // The failure stays set after this row, which does no harm because each row uses a command of
    // its own.
    port_.FailStreamInfo(row.command, GC_ERR_IO);
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = Counter(row.selector, &value); });
    EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
    EXPECT_NE(std::string::npos,
              log.find(ModelLine("GetCounterValue_Handler/Line:" + std::to_string(row.line))))
        << log;
  }
}

TEST_F(CounterValue, ApiSkippedFramesComeFromTheAccessObject) {
  GoOnline();
  uint32_t value = 1;
  ASSERT_EQ(KV_OK, Counter(1, &value));
  EXPECT_EQ(0u, value);
  // The field is a plain uint32_t, so the test writes it atomically through atomic_ref.
  std::atomic_ref<uint32_t>(model_->gentl_.skipped_frames).store(17);
  ASSERT_EQ(KV_OK, Counter(1, &value));
  EXPECT_EQ(17u, value);
  // The model is online here, so the empty list shows that selector 1 takes its value from the
  // access object alone.
  EXPECT_TRUE(port_.stream_requests().empty());
}

TEST_F(CounterValue, AnUnknownSelectorAnswers12) {
  GoOnline();
  uint32_t value = 0;
  int32_t result = KV_OK;
  // Selector 8 is one past the last supported counter. Online it is refused, and the log names the
  // selector.
  const std::string log = Logged([&] { result = Counter(8, &value); });
  EXPECT_EQ(KV_NOT_SUPPORTED, result);
  EXPECT_NE(std::string::npos,
            log.find("GetCounterValue_Handler Error: counter selector not supported. "
                     "Selector:8\n"))
      << log;
}

// ---- ext_feature ----

class ExtendedFeature : public ModelFixture {
 protected:
  // Integer read of ext_feature. The selector is set directly in its record, so unsupported ones
  // can be asked as well.
  int32_t IntFeature(int32_t selector, uint32_t* value) {
    model_->ext_feature_selector.value = selector;
    return Get("ext_feature", value, kvTypeInteger);
  }
  // Float read of the same parameter. It answers the integer features converted to float, and in
  // addition selectors 18 and 21, which the integer read refuses.
  int32_t FloatFeature(int32_t selector, float* value) {
    model_->ext_feature_selector.value = selector;
    return Get("ext_feature", value, kvTypeFloat);
  }
  std::string FailedWhere(int line) {
    return ModelLine("GetExtendedFeature/Line:" + std::to_string(line));
  }
};

// Each register gets 4000 + selector, for example 4005 for selector 5, so a read from a
// neighbour's address would be noticed. The float read must give the same number converted.
TEST_F(ExtendedFeature, CameraRegistersBySelector) {
  const struct {
    int32_t selector;
    uint32_t address;
    int line;
  } rows[] = {
      {5, 0x271880, 1822}, {7, 0x272200, 1828}, {14, 0x273490, 1825},
      {17, 0x274150, 1866}, {20, 0x274050, 1831},
  };
  // Read whether or not the model is online.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.selector);
    port_.Set<uint32_t>(row.address, 4000u + row.selector);
    uint32_t value = 0;
    ASSERT_EQ(KV_OK, IntFeature(row.selector, &value));
    EXPECT_EQ(4000u + row.selector, value);
    float real = 0.0f;
    ASSERT_EQ(KV_OK, FloatFeature(row.selector, &real));
    EXPECT_EQ(static_cast<float>(4000 + row.selector), real);
    // Set only after both good reads, so the same address first proves that it works and then that
    // its error is passed on.
    port_.Fail(row.address, GC_ERR_IO);
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = IntFeature(row.selector, &value); });
    EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
    EXPECT_NE(std::string::npos, log.find(FailedWhere(row.line))) << log;
  }
}

// These selectors take two steps: write the temperature element to 0x272560, then read the float
// at 0x272570. The order matters because the second address answers for the element chosen last.
TEST_F(ExtendedFeature, FanSelectorsSelectATemperatureElementAndTruncateItsValue) {
  const struct {
    int32_t selector;
    uint32_t element;
    int select_line;
    int read_line;
  } rows[] = {{9, 31, 1834, 1835}, {12, 32, 1838, 1839}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.selector);
    port_.ClearFailures();
    port_.ClearWrites();
    port_.Set<float>(0x272570, 3456.75f);
    uint32_t value = 0;
    ASSERT_EQ(KV_OK, IntFeature(row.selector, &value));
    // The fraction is dropped and not rounded: 3456.75 gives 3456.
    EXPECT_EQ(3456u, value);
    EXPECT_EQ(std::vector<uint32_t>{row.element}, WritesTo(0x272560));
    // Fails the two steps one at a time. The failures are cleared at the start of each pass;
    // otherwise the failing selection would stop the read step from ever being reached.
    for (const auto& [address, line] :
         {std::pair{0x272560u, row.select_line}, std::pair{0x272570u, row.read_line}}) {
      port_.ClearFailures();
      port_.Fail(address, GC_ERR_IO);
      int32_t result = KV_OK;
      const std::string log = Logged([&] { result = IntFeature(row.selector, &value); });
      EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
      EXPECT_NE(std::string::npos, log.find(FailedWhere(line))) << log;
    }
  }
}

TEST_F(ExtendedFeature, StageValuesBySelectorAnd60WithoutTheStage) {
  model_->ext_feature.value = 55;
  uint32_t value = 0;
  // No stage is in the chain yet, so each of these selectors has nothing to ask and answers
  // KV_NOT_INITIALIZED.
  for (int32_t selector : {8, 10, 22}) {
    EXPECT_EQ(KV_NOT_INITIALIZED, IntFeature(selector, &value)) << selector;
  }
  ImageProcessor* final_data = AddProcessor(KVP_PROC_TYPE_ApplyDataFinal);
  ImageProcessor* crop = AddProcessor(KVP_PROC_TYPE_CropAndShift);
  ImageProcessor* resizer = AddProcessor(KVP_PROC_TYPE_Resizer);
  ASSERT_TRUE(final_data != nullptr && crop != nullptr && resizer != nullptr);
  // The stages hold these settings as doubles, while the integer read answers 2 and 4. The values
  // differ so that selectors 10 and 22 cannot be mixed up unnoticed.
  ASSERT_EQ(KVPR_OK, crop->SetParamDouble("Dithering", 2.0));
  ASSERT_EQ(KVPR_OK, resizer->SetParamDouble("ProcessOutputCropMSB", 4.0));
  // Selector 8 answers whether the final stage is enabled. Both states are read, since a constant
  // answer would pass with only one of them.
  final_data->execution_enabled = 0;
  ASSERT_EQ(KV_OK, IntFeature(8, &value));
  EXPECT_EQ(0u, value);
  final_data->execution_enabled = 1;
  ASSERT_EQ(KV_OK, IntFeature(8, &value));
  EXPECT_EQ(1u, value);
  ASSERT_EQ(KV_OK, IntFeature(10, &value));
  EXPECT_EQ(2u, value);
  ASSERT_EQ(KV_OK, IntFeature(22, &value));
  EXPECT_EQ(4u, value);
}

TEST_F(ExtendedFeature, StoredValueAndModelMembers) {
  model_->ext_feature_values = 7.9f;
  uint32_t value = 0;
  ASSERT_EQ(KV_OK, IntFeature(4, &value));
  EXPECT_EQ(7u, value);  // truncated
  float real = 0.0f;
  ASSERT_EQ(KV_OK, FloatFeature(4, &real));
  // 7.0 and not 7.9: the float read of selector 4 gives the truncated integer value converted to
  // float.
  EXPECT_EQ(7.0f, real);
  // The transport buffer alignment is a float-only answer.
  model_->buffer_size_alignment = 8192;
  ASSERT_EQ(KV_OK, FloatFeature(21, &real));
  EXPECT_EQ(8192.0f, real);
  EXPECT_EQ(KV_NOT_SUPPORTED, IntFeature(21, &value));
}

// The value is negative and has a fraction, neither of which the unsigned integer read could
// carry. Selector 18 is answered as a float only.
TEST_F(ExtendedFeature, TemperatureTargetMinimumIsAFloatOnlyFeature) {
  port_.Set<float>(0x274200, -12.5f);
  float real = 0.0f;
  ASSERT_EQ(KV_OK, FloatFeature(18, &real));
  EXPECT_EQ(-12.5f, real);
  uint32_t value = 0;
  EXPECT_EQ(KV_NOT_SUPPORTED, IntFeature(18, &value));
  port_.Fail(0x274200, GC_ERR_IO);
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = FloatFeature(18, &real); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  EXPECT_NE(std::string::npos, log.find(ModelLine("GetExtendedFeatureFloat/Line:1786"))) << log;
}

TEST_F(ExtendedFeature, UnsupportedSelectorsAnswer12) {
  // 18 and 21 are in this list because they have a float answer only.
  for (int32_t selector : {0, 6, 11, 13, 15, 16, 18, 19, 21, 23}) {
    uint32_t value = 0;
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = IntFeature(selector, &value); });
    EXPECT_EQ(KV_NOT_SUPPORTED, result) << selector;
    EXPECT_NE(std::string::npos,
              log.find("GetExtendedFeature_Handler Error: Not supported Selector:" +
                       std::to_string(selector) + "\n"))
        << log;
  }
  float real = 0.0f;
  EXPECT_EQ(KV_NOT_SUPPORTED, FloatFeature(6, &real));
}

// The simulator selectors follow a chain of pointers from the access object to the simulated
// camera. Each link is left null in turn, and the log must name the link that is null; only then
// is a full chain set up.
TEST_F(ExtendedFeature, SimulatorSelectorsNeedAProducerWithASimulatedCamera) {
  const struct {
    int32_t selector;
    int no_producer_line;
    int no_simulator_line;
  } rows[] = {{1, 1804, 1805}, {2, 1809, 1810}, {3, 1814, 1815}};
  fgentl_context_t producer{};
  // The unique_ptr owns the context and the producer only borrows it, so it has to outlive the
  // reads below.
  auto cal = std::make_unique<CAL_Context>();
  producer.cal_ctx = cal.get();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.selector);
    uint32_t value = 0;
    int32_t result = KV_OK;
    model_->gentl_.ctx_ = nullptr;
    std::string log = Logged([&] { result = IntFeature(row.selector, &value); });
    EXPECT_EQ(KV_INVALID_ARG, result);
    EXPECT_NE(std::string::npos,
              log.find("kvAPI error: variable:gentl_.ctx_ is null  in:../API/kvFAPI/"
                       "camera_model/KvApiToGentlParamModel GetExtendedFeature/Line:" +
                       std::to_string(row.no_producer_line) + "\n"))
        << log;
    // Now the producer is present but its context has no simulator, so the second check is the one
    // that must refuse.
    model_->gentl_.ctx_ = &producer;
    log = Logged([&] { result = IntFeature(row.selector, &value); });
    EXPECT_EQ(KV_INVALID_ARG, result);
    EXPECT_NE(std::string::npos,
              log.find("kvAPI error: variable:gentl_.ctx_->cal->DAL_ctx.cam_simulator is null  "
                       "in:../API/kvFAPI/camera_model/KvApiToGentlParamModel "
                       "GetExtendedFeature/Line:" +
                       std::to_string(row.no_simulator_line) + "\n"))
        << log;
  }

  // From here the chain is complete. Selectors 1 and 2 answer the period 5 and the spread 3 just
  // set in the simulator.
  Cam_Simulator simulator;
  ASSERT_TRUE(Cam_Simulator_Create(&simulator, cal.get()));
  cal->DAL_ctx.cam_simulator = &simulator;
  simulator.SetLostFramePeriod(5);
  simulator.SetLostFrameSpread(3);
  uint32_t value = 0;
  ASSERT_EQ(KV_OK, IntFeature(1, &value));
  EXPECT_EQ(5u, value);
  ASSERT_EQ(KV_OK, IntFeature(2, &value));
  EXPECT_EQ(3u, value);
  // Selector 3 also needs the simulator to be present, but its value comes from a camera register
  // through the port. That is why it can still fail with an I/O error.
  port_.Set<uint32_t>(0x200230, 0x010C0047);
  ASSERT_EQ(KV_OK, IntFeature(3, &value));
  EXPECT_EQ(0x010C0047u, value);
  port_.Fail(0x200230, GC_ERR_IO);
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = IntFeature(3, &value); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  EXPECT_NE(std::string::npos, log.find(FailedWhere(1816))) << log;
  // Unhooked before it is destroyed, so that the context never points to a destroyed simulator.
  cal->DAL_ctx.cam_simulator = nullptr;
  Cam_Simulator_Destroy(&simulator);
}

// The query does not set anything: the candidate is written to 0x27420E and the result of that
// write is the answer. The lambda records each candidate, whose float bits arrive as a uint32_t.
TEST_F(ExtendedFeature, FloatSettableQueryAsksOnlyTheTemperatureTargetMinimum) {
  std::vector<float> asked;
  GC_ERROR answer = GC_ERR_SUCCESS;
  port_.AnswerWrites(0x27420E, [&](uint32_t bits) {
    float candidate = 0.0f;
    std::memcpy(&candidate, &bits, sizeof(candidate));
    asked.push_back(candidate);
    return answer;
  });
  model_->ext_feature_selector.value = 18;
  EXPECT_EQ(KV_OK, SetFloat("ext_feature:settable", -20.5f));
  EXPECT_EQ(std::vector<float>{-20.5f}, asked);
  // The lambda captured answer by reference, so assigning it here changes the reply to the next
  // query.
  answer = KVGC_ERR_PARAM_NOT_SETTABLE;
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetFloat("ext_feature:settable", -300.0f));
  answer = GC_ERR_IO;
  int32_t result = KV_OK;
  std::string log = Logged([&] { result = SetFloat("ext_feature:settable", 1.0f); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  EXPECT_NE(std::string::npos, log.find(ModelLine("IsSettable_ExtendedFeature/Line:1660")))
      << log;

  model_->ext_feature_selector.value = 4;
  // Emptied so that the last check can show that selector 4 was refused without asking the camera.
  asked.clear();
  log = Logged([&] { result = SetFloat("ext_feature:settable", 1.0f); });
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, result);
  EXPECT_NE(std::string::npos,
            log.find("IsSettable_ExtendedFeature Error: feature value not settable\n"))
      << log;
  EXPECT_TRUE(asked.empty());
}

}  // namespace
