// The processing chain: adding and finding stages, parameters by name,
// running an image through the stages (buffers, skipped and failing stages,
// results and metadata passed between stages, the external destination) and
// resetting the stages.
//
// The stages are real ImageProcessor objects of the chain's types with test
// slot functions: every format is accepted, and the partition records what
// the stage saw and does what the test scripted.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace chain_processors_test {

namespace {

using namespace kvtest::pixel_formats;
// One Mono8 image is 8 * 4 = 32 bytes, the size that the external destination test reserves.
constexpr int32_t kWidth = 8;
constexpr int32_t kHeight = 4;

// What a stage saw when its partition ran.
struct Seen {
  // The pointers are kept only to compare addresses. The image's fields are copied, because the
  // buffers are reused and the chain may change them after the partition ran.
  ImageBuffer* input = nullptr;
  ImageBuffer* output = nullptr;
  // Starting from -1 tells a parameter that was never read from one that was read as 0.
  double black_level = -1;
  double gains[3] = {-1, -1, -1};
  uint8_t first_byte = 0;
  uint32_t frame_count = 0;
  uint8_t multi_frame = 0;
  uint32_t sequence_info[4] = {};
  uint32_t lg_black_level = 0;
  uint32_t hg_black_level = 0;
  uint32_t lg_range = 0;
  uint32_t hg_range = 0;
  float gain_ratio = 0;
};

// What a stage does and what happened to it.
struct Script {
  int32_t partition_result = KVPR_OK;
  bool measure_gains = false;         // writes gains made from the image's first byte
  uint32_t output_black_level = 0;    // non-zero: written into the output buffer
  int32_t notify_result = KVPR_OK;
  std::vector<Seen> seen;
  std::vector<std::string> notified;
};

// The slots are plain functions and cannot carry state, so they find their script by the stage's
// address. There is no lock, as the stages have no workers. Entries must not outlive a test,
// because a new stage may get the address of a deleted one.
std::map<const ImageProcessor*, Script> g_scripts;
// Counts the stages torn down through their slot, which is how the tests see that the chain
// destroyed what it owned.
int g_deinitialised = 0;

const char* const kGainNames[3] = {"WhiteBalanceGainRed", "WhiteBalanceGainGreen",
                                   "WhiteBalanceGainBlue"};

// The gains a measuring stage reports for an image.
double GainFor(uint8_t first_byte, int channel) { return 1.0 + first_byte / 10.0 + channel; }

int32_t SlotOk(ImageProcessor*) { return KVPR_OK; }
int32_t AnyPair(ImageProcessor*, uint32_t, uint32_t) { return KVPR_OK; }
int32_t SameFormat(ImageProcessor*, uint32_t input, uint32_t* output) {
  // The output pointer is optional here: a caller that only asks whether the format is accepted
  // may pass null.
  if (output != nullptr) *output = input;
  return KVPR_OK;
}
uint32_t Capable(ImageProcessor*, uint32_t) { return 1; }
int32_t CountDeInitialize(ImageProcessor*) {
  ++g_deinitialised;
  return KVPR_OK;
}

int32_t RecordingPartition(PartitionContext* context) {
  ImageProcessor* stage = context->owner;
  Script& script = g_scripts[stage];
  Seen seen;
  seen.input = stage->GetInputBuffer();
  seen.output = stage->GetOutputBuffer();
  // The parameters are read while the partition runs, so they show what the chain had handed to
  // the stage by then and not what a test set earlier.
  stage->GetParamDouble("ImageBlackLevel", &seen.black_level);
  for (int c = 0; c < 3; ++c) stage->GetParamDouble(kGainNames[c], &seen.gains[c]);
  const ImageBuffer& in = *seen.input;
  // MakeImage fills an image with one value starting at the same offset, so this single byte
  // identifies the image.
  if (in.data != nullptr) seen.first_byte = in.data[in.data_offset];
  seen.frame_count = in.frame_count;
  seen.multi_frame = in.multi_frame;
  std::memcpy(seen.sequence_info, in.sequence_info, sizeof(seen.sequence_info));
  seen.lg_black_level = in.lg_black_level;
  seen.hg_black_level = in.hg_black_level;
  seen.lg_range = in.lg_range;
  seen.hg_range = in.hg_range;
  seen.gain_ratio = in.gain_ratio;
  // Recorded before any scripted change below, so a measuring stage shows the gains it started
  // with and not those it is about to write.
  script.seen.push_back(seen);
  if (script.measure_gains) {
    // The gains are written to the measuring stage's own parameters. Carrying them to another
    // stage is left to the chain, and that is what the demosaic tests check.
    for (int c = 0; c < 3; ++c) stage->SetParamDouble(kGainNames[c], GainFor(seen.first_byte, c));
  }
  if (script.output_black_level != 0 && seen.output != nullptr) {
    // The record holds a pointer, so this changes the stage's real output buffer, from which the
    // next stage's black level is taken.
    seen.output->black_level = script.output_black_level;
  }
  return script.partition_result;
}

int32_t RecordingNotify(ImageProcessor* stage, const char* name) {
  Script& script = g_scripts[stage];
  // The name is recorded before the scripted result is returned, so a refused notification is
  // recorded as well.
  script.notified.push_back(name);
  return script.notify_result;
}

// A stage of the given type, initialised, with no workers, making Mono8.
ImageProcessor* MakeStage(uint32_t type, bool with_notify = false) {
  // The caller owns the stage until AddProcessor accepts it. From then on the chain deletes it,
  // and a refused stage has to be deleted by the caller.
  auto* stage = new ImageProcessor();
  EXPECT_EQ(KVPR_OK, stage->SetProcessorType(type));
  // Without workers a stage runs one partition per image, so the tests can count one record for
  // each image.
  EXPECT_EQ(KVPR_OK, stage->SetThreadsCount(0));
  // The initialiser is positional, so the order must follow the slot structure. A null notify slot
  // makes a stage that does not listen to parameter changes.
  stage->slots = ImageProcessorSlots{SlotOk,      SlotOk,  AnyPair,
                                     SameFormat,  Capable, SlotOk,
                                     SlotOk,      RecordingPartition,
                                     with_notify ? RecordingNotify : nullptr,
                                     CountDeInitialize};
  EXPECT_EQ(KVPR_OK, stage->SetParamDouble("ProcessOutputPixelFormat", kMono8));
  EXPECT_EQ(KVPR_OK, stage->Initialize());
  // The lookup alone creates an empty script, so a new stage starts with default behaviour and no
  // records.
  g_scripts[stage];
  return stage;
}

// An allocated Mono8 image whose bytes all hold one value.
void MakeImage(ImageBuffer* buffer, uint8_t value) {
  // The format and the dimensions come first, as the allocation depends on them. The assertions
  // leave only this helper when they fail, not the calling test.
  ASSERT_EQ(KVPR_OK, buffer->SetFormat(kMono8));
  ASSERT_EQ(KVPR_OK, buffer->SetDimensionsSimple(kWidth, kHeight, 0));
  ASSERT_EQ(KVPR_OK, buffer->Allocate());
  std::memset(buffer->data + buffer->data_offset, value, buffer->GetImageSize());
}

class ProcessorsChain : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared here as well as in TearDown, because a stage made outside this fixture also adds a
    // script.
    g_scripts.clear();
    g_deinitialised = 0;
  }
  // The chain is still alive here and destroys its stages later. That is harmless to the cleared
  // map, as CountDeInitialize touches only the counter, which the next SetUp sets back to zero.
  void TearDown() override { g_scripts.clear(); }
  // Adds a new stage of the type to the chain.
  ImageProcessor* Add(uint32_t type, bool with_notify = false) {
    // For stages that the chain must accept. Tests of a refusal call MakeStage themselves, because
    // they keep the ownership.
    ImageProcessor* stage = MakeStage(type, with_notify);
    EXPECT_EQ(KVPR_OK, chain_.AddProcessor(stage));
    return stage;
  }
  // The reference is to the live list, which grows with each further run of the stage.
  std::vector<Seen>& SeenBy(const ImageProcessor* stage) { return g_scripts[stage].seen; }

  ImageProcessorsChain chain_;
};

// --- stages --------------------------------------------------------------

TEST_F(ProcessorsChain, HoldsNineteenStagesInOrder) {
  std::vector<ImageProcessor*> added;
  for (uint32_t i = 0; i < ImageProcessorsChain::kMaxProcessors; ++i) {
    // The types run from 21 to 36 for the first sixteen stages, then 21, 22 and 23 again for
    // stages 16 to 18. Repeated types are accepted, so the limit is on stages and not on types.
    added.push_back(Add(21 + i % 16));
  }
  EXPECT_EQ(19u, chain_.GetProcessorsCount());
  for (uint32_t i = 0; i < 19; ++i) {
    EXPECT_EQ(added[i], chain_.GetProcessorByIndex(i));
    EXPECT_EQ(i, added[i]->chain_position);
  }
  // Index 19 is the first one past the end. It gives null, as does one far beyond it.
  EXPECT_EQ(nullptr, chain_.GetProcessorByIndex(19));
  EXPECT_EQ(nullptr, chain_.GetProcessorByIndex(1000));

  ImageProcessor* twentieth = MakeStage(22);
  int32_t result = KVPR_OK;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { result = chain_.AddProcessor(twentieth); });
  EXPECT_EQ(KVPR_NO_MORE_SPACE_IN_PROCESSORS_CHAIN, result);
  EXPECT_NE(std::string::npos,
            log.find("ImageProcessorsChain::AddProcessor Error: Too many processors added: 19\n"))
      << log;
  EXPECT_EQ(19u, chain_.GetProcessorsCount());
  EXPECT_EQ(added[16], chain_.GetProcessorByType(21));  // a refused stage is not indexed
  delete twentieth;  // a refused stage stays the caller's
}

TEST_F(ProcessorsChain, RefusesAStageTypeAbove36) {
  ImageProcessor* odd = MakeStage(22);
  // The field is written directly after the stage was set up, so the refusal tested here is the
  // one from AddProcessor.
  odd->processor_type = 40;
  int32_t result = KVPR_OK;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { result = chain_.AddProcessor(odd); });
  EXPECT_EQ(KVPR_INVALID_ARG, result);
  EXPECT_NE(std::string::npos,
            log.find("ImageProcessorsChain::AddProcessor Error: Unsupported processor type: 40\n"))
      << log;
  EXPECT_EQ(0u, chain_.GetProcessorsCount());
  EXPECT_EQ(nullptr, chain_.GetProcessorByType(40));
  delete odd;
}

TEST_F(ProcessorsChain, TypeIndexNamesTheStageAddedLast) {
  ImageProcessor* first = Add(22);
  ImageProcessor* flip = Add(36);
  ImageProcessor* second = Add(22);
  // A later stage of the same type replaces the earlier one in the type index. Parameter access by
  // type works the other way and uses the first such stage, as the parameter test below shows.
  EXPECT_EQ(second, chain_.GetProcessorByType(22));
  EXPECT_EQ(flip, chain_.GetProcessorByType(36));
  EXPECT_EQ(nullptr, chain_.GetProcessorByType(23));
  EXPECT_EQ(nullptr, chain_.GetProcessorByType(37));
  EXPECT_NE(first, second);
}

TEST_F(ProcessorsChain, RemovingAllDestroysTheStages) {
  ImageBuffer input;
  MakeImage(&input, 3);
  Add(22);
  Add(32);
  // The run gives the chain a current buffer, so the later check for null proves that removing the
  // stages cleared it. The pointer would otherwise lead into a deleted stage.
  ASSERT_EQ(KVPR_OK, chain_.Process(&input, nullptr));
  ASSERT_NE(nullptr, chain_.current_buffer);
  ASSERT_EQ(KVPR_OK, chain_.RemoveAllProcessors());
  EXPECT_EQ(2, g_deinitialised);
  EXPECT_EQ(0u, chain_.GetProcessorsCount());
  EXPECT_EQ(nullptr, chain_.GetProcessorByIndex(0));
  EXPECT_EQ(nullptr, chain_.GetProcessorByType(22));
  EXPECT_EQ(nullptr, chain_.GetProcessorByType(32));
  EXPECT_EQ(nullptr, chain_.current_buffer);
  EXPECT_EQ(KVPR_NO_PROCESSORS_AVAILABLE, chain_.Process(&input, nullptr));
  // The chain takes stages again.
  ImageProcessor* again = Add(36);
  // Positions start from 0 again and do not continue from the removed stages.
  EXPECT_EQ(0u, again->chain_position);
}

TEST(ProcessorsChainLifetime, DestroyingTheChainDestroysItsStages) {
  // This test has no fixture, so it resets the counter itself.
  g_deinitialised = 0;
  {
    // The inner scope ends the chain's life before the count is checked.
    ImageProcessorsChain chain;
    for (uint32_t type : {21u, 23u, 25u}) ASSERT_EQ(KVPR_OK, chain.AddProcessor(MakeStage(type)));
  }
  EXPECT_EQ(3, g_deinitialised);
  // MakeStage left entries under the addresses of stages that are now gone.
  g_scripts.clear();
}

// --- parameters ------------------------------------------------------------

TEST_F(ProcessorsChain, OneTypeParametersGoToTheFirstStageOfThatType) {
  ImageProcessor* first = Add(22);
  Add(36);
  ImageProcessor* second = Add(22);
  // The two stages of type 22 get different values, 0 by default and 5, so the value read back
  // tells which of them answered.
  ASSERT_EQ(KVPR_OK, second->SetParamDouble("Dithering", 5));

  double value = -1;
  ASSERT_EQ(KVPR_OK, chain_.GetProcessorParam("Dithering", 22, &value));
  EXPECT_EQ(0.0, value);

  ASSERT_EQ(KVPR_OK, chain_.SetProcessorParam("Dithering", 22, 3));
  ASSERT_EQ(KVPR_OK, first->GetParamDouble("Dithering", &value));
  EXPECT_EQ(3.0, value);
  ASSERT_EQ(KVPR_OK, chain_.GetProcessorParam("Dithering", 22, &value));
  EXPECT_EQ(3.0, value);
  ASSERT_EQ(KVPR_OK, second->GetParamDouble("Dithering", &value));
  EXPECT_EQ(5.0, value);

  EXPECT_EQ(KVPR_UNKNOWN_PARAM, chain_.GetProcessorParam("NoSuchName", 22, &value));
  EXPECT_EQ(KVPR_UNKNOWN_PARAM, chain_.SetProcessorParam("NoSuchName", 22, 1));
}

TEST_F(ProcessorsChain, MissingTypeGivesNotInitialised) {
  // The value 7 must survive, as a refused read leaves the out value alone.
  double value = 7;
  EXPECT_EQ(KVPR_PROCESSOR_NOT_INITIALIZED, chain_.GetProcessorParam("Gain", 27, &value));
  Add(22);
  EXPECT_EQ(KVPR_PROCESSOR_NOT_INITIALIZED, chain_.GetProcessorParam("Gain", 27, &value));
  EXPECT_EQ(KVPR_PROCESSOR_NOT_INITIALIZED, chain_.SetProcessorParam("Gain", 27, 1));
  EXPECT_EQ(7.0, value);
}

TEST_F(ProcessorsChain, NullNameIsRefusedByEveryParameterOperation) {
  // A stage of the requested type is present, so the null name is the only reason left for a
  // refusal.
  Add(22);
  double value = 0;
  const std::vector<std::pair<const char*, std::function<int32_t()>>> cases = {
      {"SetProcessorsParam", [&] { return chain_.SetProcessorsParam(nullptr, 1); }},
      {"SetProcessorParam", [&] { return chain_.SetProcessorParam(nullptr, 22, 1); }},
      {"GetProcessorParam", [&] { return chain_.GetProcessorParam(nullptr, 22, &value); }},
  };
  for (const auto& [operation, run] : cases) {
    int32_t result = KVPR_OK;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { result = run(); });
    EXPECT_EQ(KVPR_INVALID_ARG, result) << operation;
    EXPECT_NE(std::string::npos,
              log.find("kvProc Fatal error: value (param_name) is zero "
                       "in:../API/kvProc/processing/ImageProcessorsChain:"))
        << operation << ": " << log;
  }
}

TEST_F(ProcessorsChain, ParameterForAllStopsAtTheFirstRefusal) {
  ImageProcessor* first = Add(22, true);
  ImageProcessor* refusing = Add(32, true);
  ImageProcessor* last = Add(36, true);
  g_scripts[refusing].notify_result = KVPR_NOT_SUPPORTED;

  // The stages are handled in chain order, and each one stores the value before it is notified.
  // The first two therefore hold 2.5 and the third still 0: a failed call leaves the chain partly
  // changed, and nothing is rolled back.
  EXPECT_EQ(KVPR_NOT_SUPPORTED, chain_.SetProcessorsParam("Gain", 2.5));
  double value = 0;
  first->GetParamDouble("Gain", &value);
  EXPECT_EQ(2.5, value);
  refusing->GetParamDouble("Gain", &value);
  EXPECT_EQ(2.5, value);  // a refused change keeps the new value
  last->GetParamDouble("Gain", &value);
  EXPECT_EQ(0.0, value);
  EXPECT_EQ(std::vector<std::string>{"Gain"}, g_scripts[first].notified);
  EXPECT_TRUE(g_scripts[last].notified.empty());

  g_scripts[refusing].notify_result = KVPR_OK;
  // Once nobody refuses, repeating the call brings all stages to the same value.
  EXPECT_EQ(KVPR_OK, chain_.SetProcessorsParam("Gain", 4));
  last->GetParamDouble("Gain", &value);
  EXPECT_EQ(4.0, value);
}

TEST_F(ProcessorsChain, UnknownNameStopsAtTheFirstStage) {
  ImageProcessor* first = Add(22, true);
  ImageProcessor* second = Add(36, true);
  // An unknown name is refused before anything is notified, so no listener hears of it.
  EXPECT_EQ(KVPR_UNKNOWN_PARAM, chain_.SetProcessorsParam("NoSuchName", 1));
  EXPECT_TRUE(g_scripts[first].notified.empty());
  EXPECT_TRUE(g_scripts[second].notified.empty());
  // With no stage to refuse it, even an unknown name succeeds. The single-type calls differ, since
  // they report a missing stage.
  EXPECT_EQ(KVPR_OK, ImageProcessorsChain().SetProcessorsParam("NoSuchName", 1));  // empty chain
}

TEST_F(ProcessorsChain, NotifyCallsEveryStageThatListens) {
  ImageProcessor* listening = Add(22, true);
  Add(36, false);
  ImageProcessor* also = Add(32, true);
  EXPECT_EQ(KVPR_OK, chain_.NotifyProcessors());
  // A general notification passes an empty name, while a parameter change passes the parameter's
  // name. The stage without a notify slot is passed over and does not make the call fail.
  EXPECT_EQ(std::vector<std::string>{""}, g_scripts[listening].notified);
  EXPECT_EQ(std::vector<std::string>{""}, g_scripts[also].notified);
}

// --- running an image --------------------------------------------------------

TEST_F(ProcessorsChain, EmptyChainHasNothingToRun) {
  ImageBuffer input;
  // The refusal comes before any stage or buffer is used, so an input without memory is enough
  // here.
  EXPECT_EQ(KVPR_NO_PROCESSORS_AVAILABLE, chain_.Process(&input, nullptr));
  EXPECT_EQ(nullptr, chain_.current_buffer);
}

TEST_F(ProcessorsChain, EveryStageDisabledLeavesTheInputAsResult) {
  ImageBuffer input;
  MakeImage(&input, 1);
  ImageProcessor* a = Add(22);
  ImageProcessor* b = Add(32);
  ASSERT_EQ(KVPR_OK, a->SetExecutionEnabled(false));
  ASSERT_EQ(KVPR_OK, b->SetExecutionEnabled(false));
  EXPECT_EQ(KVPR_OK, chain_.Process(&input, nullptr));
  // A run starts with the input as its current buffer, and only a stage that runs replaces it.
  // With none enabled the caller gets its own buffer back, not a copy.
  EXPECT_EQ(&input, chain_.current_buffer);
  EXPECT_TRUE(SeenBy(a).empty());
  EXPECT_TRUE(SeenBy(b).empty());
}

TEST_F(ProcessorsChain, EachStageTakesThePreviousOutputAndDisabledStagesAreSkipped) {
  ImageBuffer input;
  MakeImage(&input, 9);
  ImageProcessor* crop = Add(22);
  ImageProcessor* resizer = Add(31);
  ImageProcessor* unpacker = Add(24);
  ImageProcessor* flip = Add(36);
  ASSERT_EQ(KVPR_OK, resizer->SetExecutionEnabled(false));
  ASSERT_EQ(KVPR_OK, unpacker->SetInPlaceProcessing(true));

  // The path is input, type 22 into its own buffer, type 31 skipped, type 24 in place on that same
  // buffer, then type 36 into a second buffer. A skipped stage leaves the buffer unchanged for the
  // one after it.
  ASSERT_EQ(KVPR_OK, chain_.Process(&input, nullptr));
  ASSERT_EQ(1u, SeenBy(crop).size());
  EXPECT_EQ(&input, SeenBy(crop)[0].input);
  ImageBuffer* crop_output = crop->GetOutputBuffer();
  ASSERT_NE(nullptr, crop_output);
  EXPECT_NE(&input, crop_output);
  EXPECT_TRUE(SeenBy(resizer).empty());
  ASSERT_EQ(1u, SeenBy(unpacker).size());
  EXPECT_EQ(crop_output, SeenBy(unpacker)[0].input);
  EXPECT_EQ(crop_output, SeenBy(unpacker)[0].output);  // in place
  ASSERT_EQ(1u, SeenBy(flip).size());
  EXPECT_EQ(crop_output, SeenBy(flip)[0].input);
  EXPECT_EQ(flip->GetOutputBuffer(), chain_.current_buffer);
  EXPECT_NE(crop_output, chain_.current_buffer);

  // The next image reuses the stages and their buffers.
  ASSERT_EQ(KVPR_OK, chain_.Process(&input, nullptr));
  EXPECT_EQ(2u, SeenBy(flip).size());
  // The same address as for the first image: the stage keeps its output buffer between runs, so a
  // result must be used or copied before the next image overwrites it.
  EXPECT_EQ(crop_output, crop->GetOutputBuffer());
}

TEST_F(ProcessorsChain, FailingStageStopsTheImage) {
  ImageBuffer input;
  MakeImage(&input, 2);
  ImageProcessor* crop = Add(22);
  ImageProcessor* failing = Add(23);
  ImageProcessor* flip = Add(36);
  g_scripts[failing].partition_result = KVPR_PROCESSING_ERROR;

  int32_t result = KVPR_OK;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { result = chain_.Process(&input, nullptr); });
  // The stage's own error code is handed on unchanged, although the log only says that KVPR_OK was
  // expected.
  EXPECT_EQ(KVPR_PROCESSING_ERROR, result);
  EXPECT_NE(std::string::npos,
            log.find("Fatal error: Expected KVPR_OK "
                     "in:../API/kvProc/processing/ImageProcessorsChain:Process line:"))
      << log;
  EXPECT_EQ(1u, SeenBy(failing).size());
  EXPECT_TRUE(SeenBy(flip).empty());
  // The current buffer moves on only after a stage succeeds, so a failed run leaves it set. A
  // caller must go by the return code and not take a non-null buffer for a finished image.
  EXPECT_EQ(crop->GetOutputBuffer(), chain_.current_buffer);  // the last good output
}

TEST_F(ProcessorsChain, TracesEveryStageWithItsPositionAndType) {
  ImageBuffer input;
  MakeImage(&input, 2);
  Add(22);
  Add(36);
  const std::string log =
      kvtest::LoggedAt(KV_DL_TRACE, [&] { EXPECT_EQ(KVPR_OK, chain_.Process(&input, nullptr)); });
  const size_t first = log.find("ImageProcessor::Process proc:0 type:22\n");
  const size_t second = log.find("ImageProcessor::Process proc:1 type:36\n");
  EXPECT_NE(std::string::npos, first) << log;
  EXPECT_NE(std::string::npos, second) << log;
  EXPECT_LT(first, second);
}

TEST_F(ProcessorsChain, DemosaicRunsWithTheGainsMeasuredOnTheSameImage) {
  ImageProcessor* balance = Add(25);
  ImageProcessor* demosaic = Add(32);
  ASSERT_EQ(KVPR_OK, balance->SetInPlaceProcessing(true));  // it only measures
  g_scripts[balance].measure_gains = true;

  // Every image gives other gains: for the first channel 10 makes 1 + 1 + 0 = 2 and 40 makes 1 + 4
  // + 0 = 5. Gains that lag one image behind would show 2 where 5 is expected.
  for (uint8_t value : {10, 40, 70}) {
    ImageBuffer input;
    MakeImage(&input, value);
    ASSERT_EQ(KVPR_OK, chain_.Process(&input, nullptr));
    ASSERT_FALSE(SeenBy(demosaic).empty());
    const Seen& seen = SeenBy(demosaic).back();
    // The balance stage works in place, so the demosaic stage receives the input buffer itself.
    EXPECT_EQ(&input, seen.input);
    EXPECT_EQ(value, seen.first_byte);
    // Exact comparison of doubles is sound here, as both sides come from the same GainFor
    // calculation and the values are only passed on.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(GainFor(value, c), seen.gains[c]) << int(value) << c;
  }
  // The gains stay readable from the demosaic stage through the chain.
  double red = 0;
  ASSERT_EQ(KVPR_OK, chain_.GetProcessorParam("WhiteBalanceGainRed", 32, &red));
  // The last image held 70, so this is 1 + 7 + 0 = 8.
  EXPECT_EQ(GainFor(70, 0), red);
}

TEST_F(ProcessorsChain, DemosaicKeepsItsGainsWithoutABalanceStage) {
  ImageBuffer input;
  MakeImage(&input, 5);
  ImageProcessor* demosaic = Add(32);
  // No stage of type 25 is in the chain, so nothing may overwrite a gain that was set by hand.
  ASSERT_EQ(KVPR_OK, demosaic->SetParamDouble("WhiteBalanceGainBlue", 1.75));
  ASSERT_EQ(KVPR_OK, chain_.Process(&input, nullptr));
  ASSERT_EQ(1u, SeenBy(demosaic).size());
  EXPECT_EQ(1.75, SeenBy(demosaic)[0].gains[2]);
}

TEST_F(ProcessorsChain, DisabledBalanceStageStillHandsOverItsLastGains) {
  ImageProcessor* balance = Add(25);
  ImageProcessor* demosaic = Add(32);
  ASSERT_EQ(KVPR_OK, balance->SetInPlaceProcessing(true));
  g_scripts[balance].measure_gains = true;
  ImageBuffer first;
  MakeImage(&first, 20);
  ASSERT_EQ(KVPR_OK, chain_.Process(&first, nullptr));
  // Disabling stops the measuring but not the handing over: the chain still reads the gains from
  // this stage's parameters.
  ASSERT_EQ(KVPR_OK, balance->SetExecutionEnabled(false));  // a one-time balance is done
  ImageBuffer second;
  MakeImage(&second, 90);
  ASSERT_EQ(KVPR_OK, chain_.Process(&second, nullptr));
  EXPECT_EQ(1u, SeenBy(balance).size());
  ASSERT_EQ(2u, SeenBy(demosaic).size());
  // The first image gives 1 + 2 + 1 = 4 for this channel. Measuring the second one would have
  // given 1 + 9 + 1 = 11.
  EXPECT_EQ(GainFor(20, 1), SeenBy(demosaic)[1].gains[1]);
}

TEST_F(ProcessorsChain, EachStageGetsTheBlackLevelOfTheBufferReachingIt) {
  ImageBuffer input;
  MakeImage(&input, 4);
  input.black_level = 7;
  ImageProcessor* measuring = Add(22);
  ImageProcessor* next = Add(32);
  ImageProcessor* last = Add(36);
  g_scripts[measuring].output_black_level = 11;
  // This value must not survive: the chain sets the parameter for each stage from the buffer that
  // reaches it, so a value set by hand is lost on the next run.
  ASSERT_EQ(KVPR_OK, next->SetParamDouble("ImageBlackLevel", 99));

  ASSERT_EQ(KVPR_OK, chain_.Process(&input, nullptr));
  ASSERT_EQ(1u, SeenBy(measuring).size());
  EXPECT_EQ(7.0, SeenBy(measuring)[0].black_level);
  // The first stage saw 7 and then wrote 11 into its output. The second stage therefore gets 11,
  // neither its own 99 nor the input's 7.
  EXPECT_EQ(11.0, SeenBy(next)[0].black_level);
  EXPECT_EQ(11.0, SeenBy(last)[0].black_level);  // inherited from stage to stage
}

TEST_F(ProcessorsChain, FrameDataFollowsTheImageAndDualGainDataGoesToTheMerge) {
  ImageBuffer input;
  MakeImage(&input, 6);
  input.frame_count = 5;
  input.multi_frame = 1;
  const uint32_t sequence[4] = {0x11, 0x22, 0x33, 0x44};
  std::memcpy(input.sequence_info, sequence, sizeof(sequence));
  input.lg_black_level = 10;
  input.hg_black_level = 20;
  input.lg_range = 30;
  input.hg_range = 40;
  input.gain_ratio = 2.5f;
  ImageProcessor* crop = Add(22);
  ImageProcessor* merge = Add(33);
  ImageProcessor* demosaic = Add(32);

  ASSERT_EQ(KVPR_OK, chain_.Process(&input, nullptr));
  ASSERT_EQ(1u, SeenBy(merge).size());
  ASSERT_EQ(1u, SeenBy(demosaic).size());
  // The first stage reads the caller's buffer directly. The two stages after it read intermediate
  // buffers, and only there can it be seen which fields the chain copied.
  EXPECT_EQ(&input, SeenBy(crop)[0].input);

  // The merge stage gets the dual-gain fields, not the frame data.
  const Seen& at_merge = SeenBy(merge)[0];
  // The input is the first stage's output, so the dual-gain values checked next were brought over
  // from the original image by the chain.
  EXPECT_NE(&input, at_merge.input);
  EXPECT_EQ(10u, at_merge.lg_black_level);
  EXPECT_EQ(20u, at_merge.hg_black_level);
  EXPECT_EQ(30u, at_merge.lg_range);
  EXPECT_EQ(40u, at_merge.hg_range);
  EXPECT_EQ(2.5f, at_merge.gain_ratio);
  EXPECT_EQ(0u, at_merge.frame_count);
  EXPECT_EQ(0u, at_merge.multi_frame);
  EXPECT_EQ(0u, at_merge.sequence_info[0]);

  // Every other stage gets the frame data, not the dual-gain fields.
  const Seen& at_demosaic = SeenBy(demosaic)[0];
  EXPECT_EQ(merge->GetOutputBuffer(), at_demosaic.input);
  // The merge stage's input held a frame count of 0, so this 5 cannot have travelled through it
  // from buffer to buffer.
  EXPECT_EQ(5u, at_demosaic.frame_count);
  EXPECT_EQ(1u, at_demosaic.multi_frame);
  EXPECT_EQ(0, std::memcmp(sequence, at_demosaic.sequence_info, sizeof(sequence)));
  EXPECT_EQ(0u, at_demosaic.lg_black_level);
  EXPECT_EQ(0u, at_demosaic.hg_range);
  // A gain ratio that was not passed on reads as 1 and not as 0, unlike the other dual-gain
  // fields.
  EXPECT_EQ(1.0f, at_demosaic.gain_ratio);
}

TEST_F(ProcessorsChain, ExternalDestinationReachesOnlyTheLastStageThatCanWriteThere) {
  ImageBuffer input;
  MakeImage(&input, 8);
  ImageBuffer outputs[3];
  // A marker address that is neither null nor the destination. It separates a stage that the chain
  // left alone from one whose pointer was cleared or set.
  uint8_t before[1] = {};
  alignas(32) uint8_t destination[kWidth * kHeight] = {};
  struct {
    uint32_t type;
    uint8_t can_output_to_external;
    uint8_t is_last_stage;
  } setups[3] = {{22, 1, 0}, {32, 1, 1}, {30, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    MakeImage(&outputs[i], 0);
    outputs[i].external_output = before;
    ImageProcessor* stage = Add(setups[i].type);
    stage->can_output_to_external = setups[i].can_output_to_external;
    stage->is_last_stage = setups[i].is_last_stage;
    // The stages get buffers owned by the test, so their external pointers can be set beforehand
    // and examined after the run.
    ASSERT_EQ(KVPR_OK, stage->SetOutputBuffer(&outputs[i]));
  }

  ASSERT_EQ(KVPR_OK, chain_.Process(&input, destination));
  EXPECT_EQ(before, outputs[0].external_output);
  EXPECT_EQ(destination, outputs[1].external_output);
  EXPECT_EQ(before, outputs[2].external_output);
  // The stage that wrote to the destination is followed by another here, and the chain's result is
  // still the last stage's buffer.
  EXPECT_EQ(&outputs[2], chain_.current_buffer);

  // Without a destination the stage writes into its own buffer again.
  ASSERT_EQ(KVPR_OK, chain_.Process(&input, nullptr));
  // The pointer is cleared on a run without a destination. Left in place, it would send the next
  // image into memory that the caller may have released. Stages that do not qualify keep their
  // pointer in both runs.
  EXPECT_EQ(nullptr, outputs[1].external_output);
  EXPECT_EQ(before, outputs[0].external_output);
}

// --- reset -----------------------------------------------------------------

TEST_F(ProcessorsChain, ResetMarksStagesInitialisedAndForgetsTheirInput) {
  ImageBuffer input;
  MakeImage(&input, 1);
  ImageProcessor* crop = Add(22);
  ImageProcessor* flip = Add(36);
  ASSERT_EQ(KVPR_OK, chain_.Process(&input, nullptr));
  // A finished run leaves a stage prepared, with its input still recorded. These checks make sure
  // that the reset has something to undo.
  ASSERT_EQ(ImageProcessor::kStatePrepared, crop->state);
  ASSERT_EQ(&input, crop->GetInputBuffer());
  ASSERT_NE(nullptr, flip->GetInputBuffer());
  // A stage that never leaves processing is forced back after ten waits.
  flip->state = ImageProcessor::kStateProcessing;

  ASSERT_EQ(KVPR_OK, chain_.ResetProcessors());
  // One stage is reset from the prepared state and the other from the processing state, and both
  // must end up the same.
  for (ImageProcessor* stage : {crop, flip}) {
    EXPECT_EQ(ImageProcessor::kStateInitialized, stage->state);
    EXPECT_EQ(nullptr, stage->GetInputBuffer());
  }
  // The chain runs again after the reset.
  ASSERT_EQ(KVPR_OK, chain_.Process(&input, nullptr));
  // The records add up over both runs, so 2 means that the stage forced out of processing ran once
  // more.
  EXPECT_EQ(2u, SeenBy(flip).size());
}

}  // namespace

}  // namespace chain_processors_test
