// Building a device's processing chain: the output format chosen for each
// request, which stages run, which stage may write into the caller's memory
// and the answer, for the main paths and the refusals; the stages created
// once in their order with their worker counts; a request built only once
// unless forced; an incomplete chain built again next time; transport data
// leaving everything as it was; the probes' quiet format refusals; release
// and destruction of the stages.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_ProcessingPush.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApi.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace {

// Pixel formats of the cases.
constexpr uint32_t kMono11Packed = 0x8100000B;
// The low byte of the ToF and pair codes carries the sample depth, so a depth change alters that
// byte alone: kTofB12 0x80A30F0C becomes kTofB16 0x80A30F10, and kPairs8 0x80410008 becomes
// kPairs10 0x8041000A. The table below relies on this when it pairs an input with its expected
// output.
constexpr uint32_t kMono11 = 0x8000000B;
constexpr uint32_t kBayerRG11 = 0x8000040B;
constexpr uint32_t kPolarised8 = 0x80000508;
constexpr uint32_t kPolarisedBggr8 = 0x80000608;   // polarisation over BGGR
constexpr uint32_t kPolarisedBggr12 = 0x8000060C;
constexpr uint32_t kTofAMinusB12 = 0x80A05F0C;
constexpr uint32_t kTofB12 = 0x80A30F0C;
constexpr uint32_t kTofB16 = 0x80A30F10;
constexpr uint32_t kTofA12 = 0x80A20F0C;
constexpr uint32_t kTofA8 = 0x80A20F08;
constexpr uint32_t kPairs8 = 0x80410008;
constexpr uint32_t kPairs10 = 0x8041000A;
constexpr uint32_t kFloat12 = 0x80001010;
constexpr uint32_t kFloat32 = 0x80003020;

// Stage types in chain order.
constexpr uint32_t kChainOrder[] = {24, 33, 21, 29, 31, 36, 23, 27, 22, 28, 25, 32, 30};
// Stages whose workers come from proc_num_threads; the others have none.
constexpr uint32_t kSingleThreaded[] = {21, 23, 27, 25};

// The prefix is joined to the text, so a search for the result matches only where the text
// directly follows "kvAPI: " in the log.
std::string ExpectedMessage(const std::string& text) { return "kvAPI: " + text; }

// Each test gets a fresh device context with no stages in its chain. Builds within one test share
// that device, so a later build meets the stages and the recorded request the earlier ones left.
class ChainBuild : public ::testing::Test {
 protected:
  // The level is saved before it is changed, and the model gets its link to the context as soon as
  // there is one, before any build is asked for.
  ChainBuild() {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    top_ = kvFAPI_AllocateTopContext();
    device_ = &top_->device;
    device_->model.top_context = top_;
    // No camera: the bad-pixel stage gets the default geometry.
    device_->model.processing_only = 1;
  }
  // The context goes first, while tracing is still disabled, and only then does the saved level
  // return for the tests that follow.
  ~ChainBuild() override {
    kvFAPI_FreeTopContext(top_);
    TraceLevel = saved_level_;
  }

  ImageProcessorsChain& chain() { return device_->processors_chain_; }
  // The key goes through unchanged and the model's own depth is not touched. A test that calls
  // this directly therefore sets image_data_bit_depth itself, to the same depth as the key, before
  // a build that is to configure stages.
  int32_t Build(const kvFAPI_ChainKey& key, bool force = false) {
    return CreateProcessorsChain(device_, key, force);
  }
  // The request with the model's depth set to the key's.
  int32_t BuildAtDepth(uint32_t input, uint32_t format, uint32_t depth, std::string* log) {
    // The depth lives in two places, the model and the key, and both get the same number here. The
    // build runs inside the capture, so the log holds only what this one request wrote at error
    // level.
    device_->model.image_data_bit_depth.value = static_cast<int32_t>(depth);
    int32_t result = -1;
    *log = kvtest::LoggedAt(KV_DL_ERROR,
                            [&] { result = Build({input, format, depth, 0, 0, 0, 0}); });
    return result;
  }
  // Walking by index keeps chain order, so comparing the result with an expected vector checks the
  // order of the stages as well as which ones run.
  std::vector<uint32_t> EnabledTypes() {
    std::vector<uint32_t> types;
    for (uint32_t i = 0; i < chain().GetProcessorsCount(); ++i) {
      const ImageProcessor* stage = chain().GetProcessorByIndex(i);
      if (stage->execution_enabled != 0) types.push_back(stage->GetProcessorType());
    }
    return types;
  }
  // A stage that is switched off but still carries the in-place flag from an earlier build is left
  // out, because the flag has no effect on a stage that does not run.
  std::vector<uint32_t> InPlaceTypes() {
    std::vector<uint32_t> types;
    for (uint32_t i = 0; i < chain().GetProcessorsCount(); ++i) {
      const ImageProcessor* stage = chain().GetProcessorByIndex(i);
      if (stage->execution_enabled != 0 && stage->in_place != 0) {
        types.push_back(stage->GetProcessorType());
      }
    }
    return types;
  }
  // Type of the stage carrying the direct-output flag; 0 for none.
  uint32_t DirectType() {
    // The walk does not stop at the first flagged stage, so a second one is noticed and fails the
    // test. The enabled state is not asked for: a flag left on a disabled stage would be reported
    // too.
    uint32_t type = 0;
    for (uint32_t i = 0; i < chain().GetProcessorsCount(); ++i) {
      const ImageProcessor* stage = chain().GetProcessorByIndex(i);
      if (stage->is_last_stage != 0) {
        EXPECT_EQ(0u, type) << "a second flagged stage";
        type = stage->GetProcessorType();
      }
    }
    return type;
  }
  ImageProcessor* Stage(uint32_t type) { return chain().GetProcessorByType(type); }

  // The fixture owns this context and frees it in the destructor. device_ points into it, so a
  // test that replaces the context must take device_ again and repeat the model settings of the
  // constructor.
  kvFAPI_TopContext* top_ = nullptr;
  kvFAPI_Device* device_ = nullptr;
  uint8_t saved_level_ = 2;
};

// ---- requests: output format, stages, direct output, answer ---------------

struct ChainCase {
  const char* what;
  uint32_t input;
  uint32_t format;  // image data format
  // Goes into both the model and the key, through BuildAtDepth.
  uint32_t depth;
  int32_t answer;
  // Zero means the request is refused before an output format is recorded, and then no output
  // buffer may exist. An incomplete chain still has its format here, although its answer is
  // KV_CANT_PROCESS.
  uint32_t output;                // the chain's recorded output format
  std::vector<uint32_t> enabled;  // enabled stage types, chain order
  std::vector<uint32_t> in_place; // of those, the ones working in place
  uint32_t direct;                // stage with the direct-output flag
  // Searched for as a part of the log, with the "kvAPI: " prefix in front. Null skips the search,
  // it does not demand an empty log.
  const char* message;            // a text of the log, or null
};

// In every row the direct stage is the last enabled one that is missing from in_place, or 0 when
// there is none. RAW16 from BayerRG12 enables 29, 31, 23, 22 with 29 and 23 in place; 31 and 22
// remain, and 22 comes last. For MONO8 from Mono8 the crop 22 is in place as well, so the flag
// moves back to 31 and the later stages work on in the memory that 31 wrote. A new row should keep
// this relation.
const ChainCase kCases[] = {
    {"MONO8 from Mono8: no conversion, every own-buffer stage before the crop",
     kMono8, KV_MONO8, 8, KV_OK, kMono8, {29, 31, 23, 22}, {29, 23, 22}, 31, nullptr},
    {"MONO16 from Mono12p: unpacked first", kMono12p, KV_MONO16, 12, KV_OK, kMono12,
     {24, 29, 31, 23, 22}, {29, 23, 22}, 31, nullptr},
    {"MONO16 of odd depth from an odd-depth packed input", kMono11Packed, KV_MONO16, 11, KV_OK,
     kMono11, {24, 31, 23, 22}, {23, 22}, 31, nullptr},
    {"RAW16 from BayerRG12 with depth 11: the custom Bayer code", kBayerRG12, KV_RAW16, 11,
     KV_OK, kBayerRG11, {29, 31, 23, 22}, {29, 23}, 22, nullptr},
    {"RGB24 from BayerRG8: the demosaicing completes the chain", kBayerRG8, KV_RGB24, 8, KV_OK,
     kBgr8, {29, 31, 23, 32}, {29, 23}, 32, nullptr},
    {"MONO8 from BayerRG8: conversion, the crop keeps the filter at 8 bits", kBayerRG8,
     KV_MONO8, 8, KV_OK, kMono8, {29, 31, 23, 22, 32}, {29, 23, 22}, 32, nullptr},
    {"MONO8 from BayerRG12: the crop makes BayerRG8 for the demosaicing", kBayerRG12, KV_MONO8,
     8, KV_OK, kMono8, {29, 31, 23, 22, 32}, {29, 23}, 32, nullptr},
    {"RAW32 from Mono32: every enabled stage in place, no direct output", kMono32, KV_RAW32, 32,
     KV_OK, kMono32, {23, 22}, {23, 22}, 0, nullptr},
    {"RAW16 from ToF B of 12 bits at depth 16", kTofB12, KV_RAW16, 16, KV_OK, kTofB16, {23, 22},
     {23}, 22, nullptr},
    {"MONO8 from ToF A: TOF(0x80A20F) at depth 8", kTofA12, KV_MONO8, 8, KV_OK, kTofA8,
     {23, 22}, {23}, 22, nullptr},
    {"MONO16 from ToF A-B of the same depth: reconstructed, signed", kTofAMinusB12, KV_MONO16,
     12, KV_OK, kTofAMinusB12, {33, 23, 22}, {23, 22}, 33, nullptr},
    {"RAW16X2 from 8-bit pairs: the depth byte follows D", kPairs8, KV_RAW16X2, 10, KV_OK,
     kPairs10, {23, 22}, {23}, 22, nullptr},
    {"RAW32FLOAT from 12-bit floating data: reconstructed to 32-bit float", kFloat12,
     KV_RAW32FLOAT, 32, KV_OK, kFloat32, {33, 31, 22}, {}, 22, nullptr},
    {"RAW8 from a polarised input: no stage can finish it", kPolarised8, KV_RAW8, 8,
     KV_CANT_PROCESS, kPolarised8, {23}, {23}, 0,
     "CreateProcessorsChain ERROR: Image processing processors chain is not complete\n"},
    {"MONO8 from 12-bit polarisation over BGGR: cropped to 8 bits, but no demosaicing takes "
     "that filter", kPolarisedBggr12, KV_MONO8, 8, KV_CANT_PROCESS, kPolarisedBggr8, {23, 22},
     {23}, 22, "CreateProcessorsChain ERROR: Image processing processors chain is not complete\n"},
    {"RAW32 at depth 16: no output format", kMono8, KV_RAW32, 16,
     KV_PROC_OUTPUT_FORMAT_UNSUPPORTED, 0, {}, {}, 0,
     "CreateProcessorsChain error: chain output kvAPI format not found\n"},
    {"RAW32 from a filter it has no output for (polarised)", kPolarised8, KV_RAW32, 24,
     KV_PROC_INPUT_FORMAT_UNSUPPORTED, 0, {}, {}, 0,
     "CreateProcessorsChain error: Input kvAPI format not supported (kvapi:0x80000508)\n"},
    {"an input format the table does not know", kUnknownFormat, KV_MONO8, 8,
     KV_PROC_INPUT_FORMAT_UNSUPPORTED, 0, {}, {}, 0,
     "CreateProcessorsChain error: Input kvAPI format not supported (kvapi:0x12345678)\n"},
    {"ToF A-B of 12 bits at depth 10: no signed depth conversion", kTofAMinusB12, KV_MONO16, 10,
     KV_PROC_INPUT_FORMAT_UNSUPPORTED, 0, {}, {}, 0,
     "CreateProcessorsChain error: Input ToF A-B format 12-bit signed can not be converted to "
     "required output 10-bit signed. Signed bit conversion not implemented.\n"},
    {"RAW8 from ToF X1X2X3 samples: a filter the raw outputs refuse", 0x80710008, KV_RAW8, 8,
     KV_PROC_INPUT_FORMAT_UNSUPPORTED, 0, {}, {}, 0,
     "CreateProcessorsChain error: Input kvAPI cfa not supported (kvapi:14)\n"},
    {"image data format 19", kMono8, 19, 8, KV_PROC_OUTPUT_FORMAT_UNSUPPORTED, 0, {}, {}, 0,
     "CreateProcessorsChain error: Output kvAPI format not supported (kvapi:0x13)\n"},
};

TEST_F(ChainBuild, EachRequestGetsItsOutputStagesAndDirectOutput) {
  for (const ChainCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // A device of its own per request: no earlier build shapes this one.
    kvFAPI_FreeTopContext(top_);
    // device_ pointed into the freed context, so it is taken again along with the model's link and
    // the processing_only switch. Leaving one out would run the case on a device unlike the
    // fixture's.
    top_ = kvFAPI_AllocateTopContext();
    device_ = &top_->device;
    device_->model.top_context = top_;
    device_->model.processing_only = 1;

    std::string log;
    EXPECT_EQ(c.answer, BuildAtDepth(c.input, c.format, c.depth, &log)) << log;
    if (c.message != nullptr) {
      EXPECT_NE(std::string::npos, log.find(ExpectedMessage(c.message))) << log;
    }
    // For a request refused before its output format is known these lists are empty, since a fresh
    // device has no enabled stages. For an incomplete chain they show the stages configured before
    // the build gave up.
    EXPECT_EQ(c.enabled, EnabledTypes());
    EXPECT_EQ(c.in_place, InPlaceTypes());
    EXPECT_EQ(c.direct, DirectType());
    if (c.output != 0) {
      ASSERT_NE(nullptr, chain().output_buffer);
      EXPECT_EQ(c.output, chain().output_buffer->pixel_format);
      // The chain's own pointer to the output stage has to agree with the flag on the stages. A
      // null pointer counts as 0, which matches rows such as RAW32 from Mono32 where every stage
      // works in place.
      EXPECT_EQ(c.direct, chain().output_processor != nullptr
                              ? chain().output_processor->GetProcessorType()
                              : 0u);
    } else {
      EXPECT_EQ(nullptr, chain().output_buffer);
    }
    // Only a successful build records its request. The comparison covers the whole key, so input,
    // format, depth and the four values after them must all have been stored.
    if (c.answer == KV_OK) {
      const kvFAPI_ChainKey key = {c.input, c.format, c.depth, 0, 0, 0, 0};
      EXPECT_EQ(0, std::memcmp(&key, &device_->chain_format_, sizeof(key)));
    } else {
      // After any failure the key still has the values a new device starts with. This can be
      // written as a constant only because the device is new for each row; on a reused one the
      // previous successful request would stand here.
      const kvFAPI_ChainKey initial = {kMono8, 0, 8, 0, 0, 0, 0};
      EXPECT_EQ(0, std::memcmp(&initial, &device_->chain_format_, sizeof(initial)));
    }
  }
}

// A mono output from colour-filter data is made by the demosaicing. Where
// its format pairs have no conversion of the filter's format at that depth
// to mono (13 and 15 bits: 0x80000X0D and 0x80000X0F go to Mono8..Mono16
// only), the request is refused as incomplete; it never ends with the
// colour-filter samples handed out as a mono image.
TEST_F(ChainBuild, AMonoOutputFromAColourFilterIsDemosaicedOrRefused) {
  const struct {
    const char* filter;
    uint32_t input;
  } filters[] = {
      {"RGGB", SAL_PFNC_BayerRG16},
      {"BGGR", SAL_PFNC_BayerBG16},
      {"GRBG", SAL_PFNC_BayerGR16},
      {"GBRG", SAL_PFNC_BayerGB16},
  };
  // MONO(D) for D = 9 .. 16.
  const uint32_t mono[] = {0x80000009, kMono10, 0x8000000B, kMono12,
                           0x8000000D, SAL_PFNC_Mono14, 0x8000000F, kMono16};
  // One device per filter: each depth is a request of its own on the
  // stages the earlier depths left configured.
  for (const auto& filter : filters) {
    kvFAPI_FreeTopContext(top_);
    top_ = kvFAPI_AllocateTopContext();
    device_ = &top_->device;
    device_->model.top_context = top_;
    device_->model.processing_only = 1;
    // Depths run upwards on one device, so the refused 13 follows the successful 12 and the
    // refused 15 follows 14. Stage 32 is thus already enabled when a refusal has to switch it off.
    for (uint32_t depth = 9; depth <= 16; ++depth) {
      SCOPED_TRACE(std::string(filter.filter) + " at " + std::to_string(depth) + " bits");
      std::string log;
      const int32_t result = BuildAtDepth(filter.input, KV_MONO16, depth, &log);
      const bool has_pair = depth != 13 && depth != 15;
      const kvFAPI_ChainKey key = {filter.input, KV_MONO16, depth, 0, 0, 0, 0};
      if (has_pair) {
        ASSERT_EQ(KV_OK, result) << log;
        const std::vector<uint32_t> enabled = EnabledTypes();
        // A correct output format alone would not show that the filter was resolved, so stage 32
        // must be among the running stages too.
        EXPECT_NE(enabled.end(), std::find(enabled.begin(), enabled.end(), 32u));
        ASSERT_NE(nullptr, chain().output_buffer);
        // The array starts at depth 9, hence the shift: depth 14 reads index 5, the Mono14 code.
        EXPECT_EQ(mono[depth - 9], chain().output_buffer->pixel_format);
        EXPECT_EQ(0, std::memcmp(&key, &device_->chain_format_, sizeof(key)));
      } else {
        EXPECT_EQ(KV_CANT_PROCESS, result);
        EXPECT_NE(std::string::npos,
                  log.find(ExpectedMessage(
                      "CreateProcessorsChain ERROR: Image processing processors chain is not "
                      "complete\n")))
            << log;
        // The depth before this one left stage 32 enabled, so the refused build must have disabled
        // it.
        EXPECT_EQ(0, Stage(32)->execution_enabled);
        // The refused request must not be recorded, or a repeat of it would count as already built
        // and answer KV_OK.
        EXPECT_NE(0, std::memcmp(&key, &device_->chain_format_, sizeof(key)));
      }
    }
  }
}

// ---- the stages themselves ---------------------------------------------------

TEST_F(ChainBuild, TheThirteenStagesAreCreatedOnceInOrderWithTheirWorkerCounts) {
  // Any number but 0 would do: it has to differ from the 0 expected of the stages listed in
  // kSingleThreaded, so that the two groups can be told apart.
  device_->model.proc_num_threads.value = 2;
  device_->model.image_data_bit_depth.value = 8;
  ASSERT_EQ(KV_OK, Build({kBayerRG8, KV_RGB24, 8, 0, 0, 0, 0}));
  ASSERT_EQ(13u, chain().GetProcessorsCount());
  // Keeps the addresses, so that the second build can be shown to reuse the same objects and not
  // merely the same types in the same order.
  std::vector<ImageProcessor*> first;
  for (uint32_t i = 0; i < 13; ++i) {
    ImageProcessor* stage = chain().GetProcessorByIndex(i);
    SCOPED_TRACE(kChainOrder[i]);
    EXPECT_EQ(kChainOrder[i], stage->GetProcessorType());
    bool single = false;
    for (uint32_t type : kSingleThreaded) single = single || type == kChainOrder[i];
    EXPECT_EQ(single ? 0u : 2u, stage->requested_workers);
    first.push_back(stage);
  }
  // Other requests reconfigure the same stages.
  device_->model.image_data_bit_depth.value = 16;
  ASSERT_EQ(KV_OK, Build({kMono12p, KV_MONO16, 16, 0, 0, 0, 0}));
  ASSERT_EQ(13u, chain().GetProcessorsCount());
  for (uint32_t i = 0; i < 13; ++i) EXPECT_EQ(first[i], chain().GetProcessorByIndex(i)) << i;
}

// With the model's default switches neither stage is enabled by this request, as the RGB24 row of
// the table shows. The callbacks are expected all the same, so a stage switched on later without a
// new build already has its device.
TEST_F(ChainBuild, CallbacksGoOnTheAutoExposureAndWhiteBalanceStagesWithTheDevice) {
  device_->model.image_data_bit_depth.value = 8;
  ASSERT_EQ(KV_OK, Build({kBayerRG8, KV_RGB24, 8, 0, 0, 0, 0}));
  const ImageProcessor* exposure = Stage(27);
  ASSERT_NE(nullptr, exposure);
  EXPECT_EQ(&AEAG_ProcessorPreCallback, exposure->pre_process_callback);
  EXPECT_EQ(&AEAG_ProcessorPostCallback, exposure->post_process_callback);
  EXPECT_EQ(device_, exposure->pre_process_user_data);
  EXPECT_EQ(device_, exposure->post_process_user_data);
  const ImageProcessor* balance = Stage(25);
  ASSERT_NE(nullptr, balance);
  EXPECT_EQ(&AWB_ProcessorPreCallback, balance->pre_process_callback);
  EXPECT_EQ(device_, balance->pre_process_user_data);
}

TEST_F(ChainBuild, ModelSwitchesEnableTheirStagesWhenTheFormatAllowsThem) {
  device_->model.image_data_bit_depth.value = 8;
  // Both switches stay set for the first two builds, so the difference between their results comes
  // from the input format alone: stage 25 drops out for the mono input although auto_wb is still
  // 1.
  device_->model.aeag.value = 1;
  device_->model.auto_wb.value = 1;
  ASSERT_EQ(KV_OK, Build({kBayerRG8, KV_RGB24, 8, 0, 0, 0, 0}));
  EXPECT_EQ((std::vector<uint32_t>{29, 31, 23, 27, 25, 32}), EnabledTypes());
  // A mono input: no white balance to measure.
  ASSERT_EQ(KV_OK, Build({kMono8, KV_MONO8, 8, 0, 0, 0, 0}));
  EXPECT_EQ((std::vector<uint32_t>{29, 31, 23, 27, 22}), EnabledTypes());
  device_->model.aeag.value = 0;
  // The aeag switch is not part of the key. Without force this request would equal the recorded
  // one and stage 27 would stay enabled.
  ASSERT_EQ(KV_OK, Build({kMono8, KV_MONO8, 8, 0, 0, 0, 0}, true));
  EXPECT_EQ((std::vector<uint32_t>{29, 31, 23, 22}), EnabledTypes());
}

TEST_F(ChainBuild, TheCropWorksInPlaceOnlyWithoutMarginsAndFormatChange) {
  device_->model.image_data_bit_depth.value = 12;
  // Mono12 at depth 12 needs no change of format, and there are no margins, so the crop can work
  // in place and the direct output falls to 31.
  ASSERT_EQ(KV_OK, Build({kMono12, KV_MONO16, 12, 0, 0, 0, 0}));
  EXPECT_NE(0, Stage(22)->in_place);
  EXPECT_EQ(31u, DirectType());
  // The crop's input with margins: its own buffer, and the direct output.
  device_->own_image_buffer_.SetDimensionsSimple(0, 0, 0);
  // The margin and the active width add up to the total, 2 + 14 = 16, while the height has no
  // margin: 16 of 16 rows are active.
  ImageBufferDimensions dimensions{};
  dimensions.Area0Left = 2;
  dimensions.ActiveAreaWidth = 14;
  dimensions.ActiveAreaHeight = 16;
  dimensions.TotalWidth = 16;
  dimensions.TotalHeight = 16;
  ASSERT_EQ(KVPR_OK, device_->own_image_buffer_.SetDimensions(&dimensions));
  // The fourth value of the key repeats the left margin of 2. That makes it a new request, so it
  // is built without force.
  ASSERT_EQ(KV_OK, Build({kMono12, KV_MONO16, 12, 2, 0, 0, 0}));
  EXPECT_EQ(0, Stage(22)->in_place);
  EXPECT_EQ(22u, DirectType());
  // The crop takes its depth from the request even though the format stays the same.
  double depth = 0.0;
  ASSERT_EQ(KVPR_OK, Stage(22)->GetParamDouble("ImageBitDepth", &depth));
  EXPECT_EQ(12.0, depth);
}

TEST_F(ChainBuild, FormatRefusalsWhileDecidingAreLoggedAtTraceLevelOnly) {
  device_->model.image_data_bit_depth.value = 8;
  // The first build is captured at fatal level, where a refusal met while probing must leave no
  // trace. The second needs force, because an unchanged request would return before a single probe
  // ran and the trace log would prove nothing.
  const std::string fatal =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { Build({kMono8, KV_MONO8, 8, 0, 0, 0, 0}); });
  EXPECT_EQ(std::string::npos, fatal.find("IsFormatSupported")) << fatal;
  const std::string trace = kvtest::LoggedAt(
      KV_DL_TRACE, [&] { Build({kMono8, KV_MONO8, 8, 0, 0, 0, 0}, true); });
  EXPECT_NE(std::string::npos, trace.find("IsFormatSupported")) << "the probes ran";
  // Quiet probing must not outlast the build: each stage has to report format errors again
  // afterwards, or a real refusal during processing would go unlogged.
  for (uint32_t i = 0; i < chain().GetProcessorsCount(); ++i) {
    EXPECT_EQ(1, chain().GetProcessorByIndex(i)->report_format_errors) << i;
  }
}

TEST_F(ChainBuild, TheBadPixelStageGetsTheSensorGeometryAndTheInputsFilter) {
  device_->model.image_data_bit_depth.value = 8;
  ASSERT_EQ(KV_OK, Build({kBayerRG8, KV_RAW8, 8, 0, 0, 0, 0}));
  double value = 0.0;
  ASSERT_EQ(KVPR_OK, Stage(23)->GetParamDouble("ImageWidthFull", &value));
  // The full sensor size falls back to 8192 by 8192 because the fixture sets processing_only and
  // has no camera to ask.
  EXPECT_EQ(8192.0, value);
  ASSERT_EQ(KVPR_OK, Stage(23)->GetParamDouble("ImageHeightFull", &value));
  EXPECT_EQ(8192.0, value);
  ASSERT_EQ(KVPR_OK, Stage(23)->GetParamDouble("ProcessInputImageColorMosaic", &value));
  EXPECT_EQ(1.0, value);  // RGGB
}

// A stage whose processor refuses every format (as a processor type
// without its processor does) is passed over.
TEST_F(ChainBuild, AStageThatRefusesEveryFormatIsSkipped) {
  device_->model.image_data_bit_depth.value = 8;
  const kvFAPI_ChainKey key = {kBayerRG8, KV_RGB24, 8, 0, 0, 0, 0};
  ASSERT_EQ(KV_OK, Build(key));
  // The processors' own slots come back before the stages are destroyed.
  const ImageProcessorSlots demosaic = Stage(32)->slots;
  // These are copies, so they survive the refusing slots written over the originals. From here to
  // the restoring lines only EXPECT checks are used, which do not leave the test on failure, so
  // the slots do come back.
  const ImageProcessorSlots resizer = Stage(31)->slots;
  ImageProcessor_Default_Fill(Stage(32));
  // Force is needed since this very request was built just above. Without stage 32 nothing can
  // turn the Bayer data into RGB24, so the chain is incomplete.
  EXPECT_EQ(KV_CANT_PROCESS, Build(key, true));
  EXPECT_EQ(0, Stage(32)->execution_enabled);
  ImageProcessor_Default_Fill(Stage(31));
  // Losing 31 is harmless for Mono8 to MONO8: the input already has the output's format. The three
  // stages left all work in place, so none can carry the direct-output flag, and the answer is
  // still KV_OK.
  EXPECT_EQ(KV_OK, Build({kMono8, KV_MONO8, 8, 0, 0, 0, 0}));
  EXPECT_EQ((std::vector<uint32_t>{29, 23, 22}), EnabledTypes());
  EXPECT_EQ(0u, DirectType());
  Stage(32)->slots = demosaic;
  Stage(31)->slots = resizer;
}

// ---- when a build happens ------------------------------------------------------

TEST_F(ChainBuild, TheSameRequestIsBuiltOnceUnlessForced) {
  device_->model.image_data_bit_depth.value = 12;
  const kvFAPI_ChainKey key = {kMono12p, KV_MONO16, 12, 0, 0, 0, 0};
  ASSERT_EQ(KV_OK, Build(key));
  ImageProcessor* crop = Stage(22);
  // Switching the crop off by hand serves as a marker. A build of this request enables it again,
  // so finding it still off proves that the call returned early, and finding it on proves that a
  // build ran.
  ASSERT_EQ(KVPR_OK, crop->SetExecutionEnabled(false));
  // Unchanged: nothing is touched.
  ASSERT_EQ(KV_OK, Build(key));
  EXPECT_EQ(0, crop->execution_enabled);
  // Margins alone make another request.
  ASSERT_EQ(KV_OK, Build({kMono12p, KV_MONO16, 12, 0, 0, 0, 1}));
  EXPECT_NE(0, crop->execution_enabled);
  ASSERT_EQ(KV_OK, Build({kMono12p, KV_MONO16, 12, 0, 0, 0, 1}));
  ASSERT_EQ(KVPR_OK, crop->SetExecutionEnabled(false));
  // The changed key has been recorded in its turn, so the marker now survives a repeat of it.
  ASSERT_EQ(KV_OK, Build({kMono12p, KV_MONO16, 12, 0, 0, 0, 1}));
  EXPECT_EQ(0, crop->execution_enabled);
  // Forced: built again.
  ASSERT_EQ(KV_OK, Build({kMono12p, KV_MONO16, 12, 0, 0, 0, 1}, true));
  EXPECT_NE(0, crop->execution_enabled);
}

TEST_F(ChainBuild, AnIncompleteChainKeepsTheOldRequestSoTheNextCallBuildsAgain) {
  device_->model.image_data_bit_depth.value = 8;
  const kvFAPI_ChainKey good = {kMono8, KV_MONO8, 8, 0, 0, 0, 0};
  ASSERT_EQ(KV_OK, Build(good));
  const kvFAPI_ChainKey incomplete = {kPolarised8, KV_RAW8, 8, 0, 0, 0, 0};
  EXPECT_EQ(KV_CANT_PROCESS, Build(incomplete));
  // The recorded request is still the good one, although the stages are by now set up for the
  // failed one. The key alone therefore cannot tell whether the chain is usable.
  EXPECT_EQ(0, std::memcmp(&good, &device_->chain_format_, sizeof(good)));
  // The same request again is decided again (and fails again), not taken
  // as built.
  ASSERT_EQ(KVPR_OK, Stage(23)->SetExecutionEnabled(false));
  std::string log;
  EXPECT_EQ(KV_CANT_PROCESS, BuildAtDepth(kPolarised8, KV_RAW8, 8, &log));
  EXPECT_NE(std::string::npos, log.find("chain is not complete")) << log;
  EXPECT_NE(0, Stage(23)->execution_enabled);
  // The stages were reconfigured for the failed request: the earlier one,
  // though still the recorded one, is built again.
  ASSERT_EQ(KV_OK, Build(good));
  EXPECT_EQ((std::vector<uint32_t>{29, 31, 23, 22}), EnabledTypes());
  EXPECT_EQ(31u, DirectType());
  EXPECT_EQ(kMono8, chain().output_buffer->pixel_format);
}

TEST_F(ChainBuild, TransportDataLeaveTheChainAndItsRequestAsTheyWere) {
  // Before any build: no stage is made.
  EXPECT_EQ(KV_OK, Build({kMono12p, KV_FRM_TRANSPORT_DATA, 12, 0, 0, 0, 0}));
  // The chain stays empty, so the answer comes before the stages are created.
  EXPECT_EQ(0u, chain().GetProcessorsCount());
  EXPECT_EQ(nullptr, chain().output_buffer);

  device_->model.image_data_bit_depth.value = 8;
  const kvFAPI_ChainKey built = {kBayerRG8, KV_RGB24, 8, 0, 0, 0, 0};
  ASSERT_EQ(KV_OK, Build(built));
  // Taken before the second transport request, to compare with the state after it.
  const std::vector<uint32_t> enabled = EnabledTypes();
  const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    // Even force does not make transport data build anything. The input and depth differ from the
    // built request too, so a partial reconfiguration would show in the checks below.
    EXPECT_EQ(KV_OK, Build({kMono12p, KV_FRM_TRANSPORT_DATA, 12, 0, 0, 0, 0}, true));
  });
  EXPECT_NE(std::string::npos,
            log.find("CreateProcessorsChain TransportData format selected - no processors "
                     "needed\n"))
      << log;
  EXPECT_EQ(13u, chain().GetProcessorsCount());
  EXPECT_EQ(enabled, EnabledTypes());
  EXPECT_EQ(32u, DirectType());
  EXPECT_EQ(kBgr8, chain().output_buffer->pixel_format);
  // The older request stays recorded and still describes the chain as it stands.
  EXPECT_EQ(0, std::memcmp(&built, &device_->chain_format_, sizeof(built)));
}

TEST_F(ChainBuild, AModelWithoutADeviceHasNoChainToBuild) {
  // Transport data is answered before the device is looked at, so a null device gives KV_OK here.
  // Any format that needs stages gets KV_NOT_IMPLEMENTED, from the setter's variant as well.
  EXPECT_EQ(KV_OK, CreateProcessorsChain(nullptr, {kMono8, KV_FRM_TRANSPORT_DATA, 8, 0, 0, 0, 0}, false));
  EXPECT_EQ(KV_NOT_IMPLEMENTED, CreateProcessorsChain(nullptr, {kMono8, KV_MONO8, 8, 0, 0, 0, 0}, false));
  EXPECT_EQ(KV_NOT_IMPLEMENTED,
            CreateProcessorsChainForSetter(nullptr, {kMono8, KV_MONO8, 8, 0, 0, 0, 0}, false));
}

// ---- release and destruction ---------------------------------------------------

TEST_F(ChainBuild, ReleaseKeepsTheStagesAndDestructionEmptiesTheChain) {
  device_->model.image_data_bit_depth.value = 8;
  const kvFAPI_ChainKey key = {kBayerRG8, KV_RGB24, 8, 0, 0, 0, 0};
  ASSERT_EQ(KV_OK, Build(key));
  std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    // Release gives up what the stages hold for processing but not the stages: all 13 remain, back
    // in the initialized state and without an input buffer, ready to be configured again.
    EXPECT_EQ(KV_OK, ReleaseAllProcessorsResources(device_));
  });
  EXPECT_NE(std::string::npos, log.find("ReleaseAllProcessorsResources\n"));
  ASSERT_EQ(13u, chain().GetProcessorsCount());
  for (uint32_t i = 0; i < 13; ++i) {
    const ImageProcessor* stage = chain().GetProcessorByIndex(i);
    EXPECT_EQ(ImageProcessor::kStateInitialized, stage->state.load()) << i;
    EXPECT_EQ(nullptr, stage->GetInputBuffer()) << i;
  }

  log = kvtest::LoggedAt(KV_DL_TRACE, [&] { EXPECT_EQ(KV_OK, DestroyProcessorsChain(device_)); });
  EXPECT_NE(std::string::npos, log.find("DestroyProcessorsChain\n"));
  // Destruction also clears the output buffer pointer, so nothing in the chain refers to a stage
  // that is gone.
  EXPECT_EQ(0u, chain().GetProcessorsCount());
  EXPECT_EQ(nullptr, chain().output_buffer);
  // The same request builds the stages anew.
  ASSERT_EQ(KV_OK, Build(key));
  EXPECT_EQ(13u, chain().GetProcessorsCount());
  EXPECT_EQ(32u, DirectType());
}

}  // namespace
