// A stage's type, initialisation, the calling order of ProcessImage, its
// own output buffer and the format checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "tests/API/kvProc/stage_test_support.h"
#include "tests/support/log_capture.h"

namespace stage_run_test {

namespace {

using kvtest::AttachedImage;
using kvtest::kBayerRG8;
using kvtest::kMono16;
using kvtest::kMono8;
using kvtest::kRGB8;

// Exercises one ImageProcessor at a time by replacing entries of its slot table with small
// functions that count calls, record events or fail on purpose. Tests of types, initialisation and
// formats build their own stage. The StageRun fixture wires a stage so that callbacks and slots
// append to one Trace, whose event list then shows how far ProcessImage got. Slots without a user
// pointer reach their counters and the Trace through globals, so these must be reset or set before
// a stage runs. Error paths are checked by return code and by captured log text.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- processor types ----

int32_t MarkerPartition(PartitionContext*) { return 777; }

// The ids sit around the accepted values: 0 and 2 beside 1, 20 and 37 just outside 21 to 36, and
// the largest uint32_t.
TEST(StageType, UnknownIdsAreRefusedAndChangeNothing) {
  for (uint32_t type : {0u, 2u, 20u, 37u, 0xFFFFFFFFu}) {
    ImageProcessor stage;
    ASSERT_EQ(stage.SetProcessorType(34), KVPR_OK);
    // Overwriting one slot after type 34 is installed means that a refused call which merely
    // reinstalled type 34's set would also fail the comparison below.
    stage.slots.ProcessPartition = MarkerPartition;
    const ImageProcessorSlots before = stage.slots;
    std::string log;
    int32_t result = KVPR_OK;
    log = kvtest::LoggedAt(4, [&] { result = stage.SetProcessorType(type); });
    EXPECT_EQ(result, KVPR_INVALID_ARG) << type;
    EXPECT_EQ(std::memcmp(&before, &stage.slots, sizeof(before)), 0) << type;
    EXPECT_EQ(stage.GetProcessorType(), 34u);
    // The id is logged as a signed int, so 0xFFFFFFFF is expected as -1.
    EXPECT_TRUE(Contains(log, "ImageProcessor::SetProcessorType - Error - unknown processor type " +
                                  std::to_string(static_cast<int>(type)) + "\n"))
        << log;
  }
}

// Every accepted id installs its processor's own set and is stored; the
// example and copy processors take Mono8.
TEST(StageType, AcceptsOneAndTwentyOneToThirtySix) {
  std::vector<uint32_t> ids = {1};
  for (uint32_t id = 21; id <= 36; ++id) ids.push_back(id);
  // A stage that never had a type set supplies the default slots. An accepted id must move away
  // from these as well as from the marker, or it installed nothing of its own.
  const ImageProcessor fresh;
  for (uint32_t id : ids) {
    ImageProcessor stage;
    stage.slots.ProcessPartition = MarkerPartition;
    // Starting from null proves that SetProcessorType fills this slot itself and doesn't rely on
    // what the constructor put there.
    stage.slots.IsCapableProcessingFormats = nullptr;
    ASSERT_EQ(stage.SetProcessorType(id), KVPR_OK) << id;
    EXPECT_EQ(stage.GetProcessorType(), id);
    EXPECT_NE(stage.slots.ProcessPartition, MarkerPartition) << id;
    EXPECT_NE(stage.slots.ProcessPartition, fresh.slots.ProcessPartition) << id;
    ASSERT_NE(stage.slots.IsCapableProcessingFormats, nullptr) << id;
    EXPECT_NE(stage.slots.IsCapableProcessingFormats, fresh.slots.IsCapableProcessingFormats) << id;
    if (id == 1 || id == 34) {
      stage.report_format_errors = 0;
      EXPECT_EQ(stage.slots.IsCapableProcessingFormats(&stage, kMono8, kMono8), KVPR_OK) << id;
    }
  }
}

// Tries all 25 pairs, including equal formats and an unknown one: with the default set, no pair is
// acceptable.
TEST(StageType, DefaultSetRefusesEveryPair) {
  AttachedImage input(kMono8, 8, 4);
  const uint32_t formats[] = {kMono8, kMono16, kRGB8, kBayerRG8, 0x12345678};
  for (uint32_t in : formats) {
    for (uint32_t out : formats) {
      ImageProcessor stage;
      // Only the format field is changed while the storage stays an 8 x 4 Mono8 image. This has to
      // happen before SetInputBuffer, which copies the format into the stage's parameters.
      input.buffer.pixel_format = in;
      AttachedImage output(kMono8, 8, 4);
      output.buffer.pixel_format = out;
      kvtest::LoggedAt(100, [&] { stage.SetInputBuffer(&input.buffer); });
      stage.SetOutputBuffer(&output.buffer);
      std::string log;
      int32_t result = KVPR_OK;
      log = kvtest::LoggedAt(4, [&] { result = stage.PrepareProcessing(); });
      EXPECT_EQ(result, KVPR_NOT_SUPPORTED);
      // The longest text has two 8-digit hex formats and takes 113 characters plus the terminator,
      // so 160 is enough.
      char expected[160];
      std::snprintf(expected, sizeof(expected),
                    "ImageProcessor::PrepareProcessing Error - format combination not supported "
                    "x%x to x%x by proc type:0\n",
                    in, out);
      EXPECT_TRUE(Contains(log, expected)) << log;
    }
  }
  // Initialize succeeds even with the default set, so a stage without a processor type is first
  // refused at the format check or, if its partition slot is called directly, with
  // KVPR_NOT_IMPLEMENTED.
  ImageProcessor stage;
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  EXPECT_EQ(stage.slots.ProcessPartition(&stage.partition_contexts[0]), KVPR_NOT_IMPLEMENTED);
  EXPECT_EQ(stage.slots.CheckCapability(&stage, 99), 1u);
  EXPECT_EQ(stage.slots.OnParameterChange, nullptr);
}

// ---- initialisation ----

int g_calls[2];
// g_calls[0] counts PreInitialize and g_calls[1] counts Initialize. The slots are plain function
// pointers and can't capture locals, hence the global counters, which each case zeroes before it
// runs.
int32_t FailingPre(ImageProcessor*) {
  ++g_calls[0];
  return KVPR_INVALID_REQUIREMENTS;
}
int32_t CountingPre(ImageProcessor*) {
  ++g_calls[0];
  return KVPR_OK;
}
int32_t FailingInit(ImageProcessor*) {
  ++g_calls[1];
  return KVPR_ERROR_MEMORY_ALLOCATE;
}
int32_t CountingInit(ImageProcessor*) {
  ++g_calls[1];
  return KVPR_OK;
}

// The failing slot's own code is returned unchanged. If PreInitialize fails, Initialize isn't
// called (counts 1 and 0), and after either failure the state stays kStateCreated.
TEST(StageInitialize, RunsBothSlotsInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    int32_t (*pre)(ImageProcessor*);
    int32_t (*init)(ImageProcessor*);
    int32_t result;
    int pre_calls, init_calls;
    uint32_t state;
  } cases[] = {
      {FailingPre, CountingInit, KVPR_INVALID_REQUIREMENTS, 1, 0, ImageProcessor::kStateCreated},
      {CountingPre, FailingInit, KVPR_ERROR_MEMORY_ALLOCATE, 1, 1, ImageProcessor::kStateCreated},
      {CountingPre, CountingInit, KVPR_OK, 1, 1, ImageProcessor::kStateInitialized},
  };
  for (const Case& c : cases) {
    ImageProcessor stage;
    stage.slots.PreInitialize = c.pre;
    stage.slots.Initialize = c.init;
    g_calls[0] = g_calls[1] = 0;
    int32_t result = KVPR_OK;
    std::string log = kvtest::LoggedAt(4, [&] { result = stage.Initialize(); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(g_calls[0], c.pre_calls);
    EXPECT_EQ(g_calls[1], c.init_calls);
    EXPECT_EQ(stage.state, c.state);
    // Comparing two booleans checks both directions: the message must appear on failure and must
    // be absent on success.
    EXPECT_EQ(Contains(log, "Fatal error: Expected KVPR_OK in:../API/kvProc/processing/"
                            "ImageProcessor_ProcessImage:Initialize line:"),
              c.result != KVPR_OK)
        << log;
  }
  // Initialize again runs both slots again.
  ImageProcessor stage;
  // Being initialised already is no shortcut, so a processor's two slots have to tolerate repeated
  // calls on the same stage.
  stage.slots.PreInitialize = CountingPre;
  stage.slots.Initialize = CountingInit;
  g_calls[0] = g_calls[1] = 0;
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  EXPECT_EQ(g_calls[0], 2);
  EXPECT_EQ(g_calls[1], 2);
}

// ---- ProcessImage calling order ----

struct Trace {
  // Events are appended without a lock, which suits the single partition these stages run.
  // Partitions on several worker threads would need synchronisation here.
  std::vector<std::string> events;
  int32_t pre_result = KVPR_OK;
  int32_t post_result = KVPR_OK;
};
// The callbacks receive their Trace as user data, but the prepare and partition slots have no such
// argument and use this pointer. It is valid only between SetUp and TearDown.
Trace* g_trace = nullptr;

// The event is recorded before the result is returned, so a refusing callback still shows up in
// the list.
int32_t TracePre(void* user) {
  auto* trace = static_cast<Trace*>(user);
  trace->events.push_back("pre");
  return trace->pre_result;
}
int32_t TracePost(void* user) {
  auto* trace = static_cast<Trace*>(user);
  trace->events.push_back("post");
  return trace->post_result;
}
// Replaces the default format check, which refuses every pair and would end each run before the
// prepare slot.
int32_t AcceptAll(ImageProcessor*, uint32_t, uint32_t) { return KVPR_OK; }
int32_t TracePrepare(ImageProcessor*) {
  g_trace->events.push_back("prepare");
  return KVPR_OK;
}
int32_t TracePartition(PartitionContext* context) {
  g_trace->events.push_back("partition" + std::to_string(context->index));
  return KVPR_OK;
}

class StageRun : public ::testing::Test {
 protected:
  // Initialize is left to each test, because running an uninitialised stage is one of the cases.
  void SetUp() override {
    g_trace = &trace;
    stage.slots.IsCapableProcessingFormats = AcceptAll;
    stage.slots.PrepareProcessing = TracePrepare;
    stage.slots.ProcessPartition = TracePartition;
    stage.pre_process_callback = TracePre;
    stage.pre_process_user_data = &trace;
    stage.post_process_callback = TracePost;
    stage.post_process_user_data = &trace;
    input.FillPattern();
    stage.SetInputBuffer(&input.buffer);
    // No output buffer is set here, so the stage allocates its own, and this parameter decides
    // that buffer's format.
    stage.SetParamDouble("ProcessOutputPixelFormat", kMono8);
  }
  void TearDown() override { g_trace = nullptr; }

  Trace trace;
  // 16 pixels wide, 6 lines high, with a line padding of 3 that the stage's own output has to take
  // over.
  AttachedImage input{kMono8, 16, 6, 3};
  // Declared last and therefore destroyed first, while the trace and the input image it points to
  // still exist.
  ImageProcessor stage;
};

TEST_F(StageRun, RunsPreparePartitionAndCallbacksInOrder) {
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  EXPECT_EQ(stage.ProcessImage(), KVPR_OK);
  EXPECT_EQ(trace.events, (std::vector<std::string>{"pre", "prepare", "partition0", "post"}));
  EXPECT_EQ(stage.state, ImageProcessor::kStatePrepared);
}

// The enabled flag is tested ahead of everything else: even the pre callback stays silent and no
// output is allocated.
TEST_F(StageRun, DisabledStageAnswers1028AndCallsNothing) {
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  ASSERT_EQ(stage.SetExecutionEnabled(false), KVPR_OK);
  EXPECT_EQ(stage.ProcessImage(), KVPR_PROCESSOR_EXECUTION_DISABLED);
  EXPECT_TRUE(trace.events.empty());
  EXPECT_EQ(stage.GetOutputBuffer(), nullptr);  // buffers untouched
}

// The check for initialisation comes after the pre callback and the output allocation, so a
// refused call still leaves both effects behind: one "pre" event and a buffer owned by the stage.
TEST_F(StageRun, UninitialisedStageRunsPreCallbackAndAllocationThenRefuses) {
  int32_t result = KVPR_OK;
  std::string log = kvtest::LoggedAt(4, [&] { result = stage.ProcessImage(); });
  EXPECT_EQ(result, KVPR_PROCESSOR_NOT_INITIALIZED);
  EXPECT_EQ(trace.events, (std::vector<std::string>{"pre"}));
  ASSERT_NE(stage.GetOutputBuffer(), nullptr);
  EXPECT_EQ(stage.params.ProcessOutputImageBufferAllocatedAutomaticaly, 1u);
  EXPECT_TRUE(Contains(log, "Fatal error: Processor is not initialized in:../API/kvProc/processing/"
                            "ImageProcessor_ProcessImage:ProcessImage line:"))
      << log;
}

TEST_F(StageRun, PreCallbackRefusalAbortsAndPostCallbackDecides) {
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  trace.pre_result = KVPR_TIMEOUT_WAITING_FOR_EVENT;
  EXPECT_EQ(stage.ProcessImage(), KVPR_TIMEOUT_WAITING_FOR_EVENT);
  EXPECT_EQ(trace.events, (std::vector<std::string>{"pre"}));

  // Assigning a fresh Trace clears the events and both results but keeps the object's address, so
  // g_trace and the callbacks' user data stay valid.
  trace = Trace{};
  // The partitions succeed here, so the post callback's code alone turns the image into a failure.
  trace.post_result = KVPR_IMAGE_INTENSITY_OUT_OF_RANGE;
  EXPECT_EQ(stage.ProcessImage(), KVPR_IMAGE_INTENSITY_OUT_OF_RANGE);
  EXPECT_EQ(trace.events.back(), "post");
}

// Records no event, which is why the expected list ends at "prepare" although the partition slot
// did run.
int32_t FailingPartition(PartitionContext*) { return KVPR_UNKNOWN_CFA_PATTERN; }

TEST_F(StageRun, FailedProcessingSkipsThePostCallback) {
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  stage.slots.ProcessPartition = FailingPartition;
  EXPECT_EQ(stage.ProcessImage(), KVPR_UNKNOWN_CFA_PATTERN);
  EXPECT_EQ(trace.events, (std::vector<std::string>{"pre", "prepare"}));
}

// Three runs reach three different checks. Automatic allocation without an input gives
// KVPR_INPUT_BUFFER_NOT_ALLOCATED, no output with allocation off gives
// KVPR_OUTPUT_BUFFER_NOT_ALLOCATED, and an output without an input gets as far as
// PrepareProcessing and gives KVPR_INVALID_ARG.
TEST_F(StageRun, MissingBuffersAreRefusedBeforeAnyProcessorSlot) {
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  stage.SetInputBuffer(nullptr);
  std::string log;
  int32_t result = KVPR_OK;
  log = kvtest::LoggedAt(4, [&] { result = stage.ProcessImage(); });
  EXPECT_EQ(result, KVPR_INPUT_BUFFER_NOT_ALLOCATED);
  stage.params.OutputImageBufferAllocationAuto = 0;
  log = kvtest::LoggedAt(4, [&] { result = stage.ProcessImage(); });
  EXPECT_EQ(result, KVPR_OUTPUT_BUFFER_NOT_ALLOCATED);
  EXPECT_TRUE(Contains(log, "ImageProcessor::CheckOutputBufferAllocation - output buffer not "
                            "allocated\n"));
  AttachedImage output(kMono8, 16, 6);
  stage.SetOutputBuffer(&output.buffer);
  log = kvtest::LoggedAt(4, [&] { result = stage.ProcessImage(); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_TRUE(Contains(log, "ImageProcessor::PrepareProcessing Error - no input buffer\n"));
  // One "pre" per run and no "prepare": the callback runs before the buffers are checked, the
  // processor's slot only after.
  EXPECT_EQ(trace.events, (std::vector<std::string>{"pre", "pre", "pre"}));
}

// In place, the output pointer is the input buffer itself, and the flag stays 0 because the stage
// allocated nothing.
TEST_F(StageRun, InPlaceStageProcessesIntoItsInput) {
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  ASSERT_EQ(stage.SetInPlaceProcessing(true), KVPR_OK);
  EXPECT_EQ(stage.ProcessImage(), KVPR_OK);
  EXPECT_EQ(stage.GetOutputBuffer(), &input.buffer);
  EXPECT_EQ(stage.params.ProcessOutputImageBufferAllocatedAutomaticaly, 0u);
}

// ---- the stage's own output buffer ----

TEST_F(StageRun, OwnOutputIsFilledWithABThenReusedThenReplacedWhenTooSmall) {
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  // Distinct values show that the black level and saturation are carried from the input to the
  // stage's own output.
  input.buffer.black_level = 64;
  input.buffer.saturation = 1023.0;
  ASSERT_EQ(stage.ProcessImage(), KVPR_OK);  // the partition writes nothing
  ImageBuffer* own = stage.GetOutputBuffer();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->pixel_format, kMono8);
  EXPECT_EQ(own->dimensions.TotalWidth, 16);
  EXPECT_EQ(own->dimensions.TotalHeight, 6);
  EXPECT_EQ(own->dimensions.LinePadding, 3);
  EXPECT_EQ(own->black_level, 64u);
  EXPECT_EQ(own->saturation, 1023.0);
  const uint64_t size = own->GetBufferSize();
  ASSERT_GE(own->allocated_size, size);
  // Because the partition writes nothing, the fill is still visible and must cover every byte up
  // to GetBufferSize, not just the first line.
  for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(own->data[i], 0xAB) << i;
  const uint32_t first_size = own->allocated_size;

  ASSERT_EQ(stage.ProcessImage(), KVPR_OK);
  EXPECT_EQ(stage.GetOutputBuffer(), own);
  EXPECT_EQ(own->allocated_size, first_size);

  // A smaller image still fits; a larger one needs a new buffer.
  AttachedImage small(kMono8, 8, 2);
  // For 8 x 2 the buffer is kept and only its dimensions change, so allocated_size is a capacity
  // and may exceed GetBufferSize.
  stage.SetInputBuffer(&small.buffer);
  ASSERT_EQ(stage.ProcessImage(), KVPR_OK);
  EXPECT_EQ(stage.GetOutputBuffer(), own);
  EXPECT_EQ(own->dimensions.TotalWidth, 8);

  AttachedImage large(kMono8, 200, 100);
  stage.SetInputBuffer(&large.buffer);
  ASSERT_EQ(stage.ProcessImage(), KVPR_OK);
  // The pointer is fetched again, as the old buffer may be gone and "own" must not be used any
  // more. Growth is checked by allocated_size, since a new buffer could land at the old address.
  ImageBuffer* replaced = stage.GetOutputBuffer();
  ASSERT_NE(replaced, nullptr);
  EXPECT_GT(replaced->allocated_size, first_size);
  EXPECT_EQ(replaced->dimensions.TotalWidth, 200);
  EXPECT_EQ(replaced->dimensions.TotalHeight, 100);
  EXPECT_EQ(replaced->data[replaced->GetBufferSize() - 1], 0xAB);
  EXPECT_EQ(stage.params.ProcessOutputImageBufferAllocatedAutomaticaly, 1u);
}

// The image size stays the same, so the format alone forces the larger buffer: RGB8 takes three
// bytes per pixel where Mono8 takes one.
TEST_F(StageRun, AFormatChangeOfTheOwnOutputResizesIt) {
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  ASSERT_EQ(stage.ProcessImage(), KVPR_OK);
  const uint32_t mono8_size = stage.GetOutputBuffer()->allocated_size;
  stage.SetParamDouble("ProcessOutputPixelFormat", kRGB8);
  ASSERT_EQ(stage.CheckOutputBufferAllocation(), KVPR_OK);
  ImageBuffer* own = stage.GetOutputBuffer();
  EXPECT_EQ(own->pixel_format, kRGB8);
  EXPECT_GE(own->allocated_size, 3 * mono8_size);
}

// The caller's 3 x 3 Mono16 image differs from the 16 x 6 Mono8 input in size and format, so any
// reshaping would show. SetOutputBuffer also overrides the output format chosen in SetUp and
// clears the flag that marks the output as the stage's own.
TEST_F(StageRun, CallerOutputIsUsedUnchangedAndNeverReleasedByTheStage) {
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  ASSERT_EQ(stage.ProcessImage(), KVPR_OK);  // the stage's own first
  ASSERT_EQ(stage.params.ProcessOutputImageBufferAllocatedAutomaticaly, 1u);
  AttachedImage caller(kMono16, 3, 3);
  ASSERT_EQ(stage.SetOutputBuffer(&caller.buffer), KVPR_OK);
  EXPECT_EQ(stage.params.ProcessOutputImageBufferAllocatedAutomaticaly, 0u);
  EXPECT_EQ(stage.params.ProcessOutputPixelFormat, kMono16);
  ASSERT_EQ(stage.ProcessImage(), KVPR_OK);
  EXPECT_EQ(stage.GetOutputBuffer(), &caller.buffer);
  EXPECT_EQ(caller.buffer.dimensions.TotalWidth, 3);  // not reshaped
  // Leaving in-place processing off forgets the caller's buffer.
  ASSERT_EQ(stage.SetInPlaceProcessing(false), KVPR_OK);
  EXPECT_EQ(stage.GetOutputBuffer(), nullptr);
}

TEST(StageBuffers, InputSetsFormatAndColourFilter) {
  ImageProcessor stage;
  AttachedImage bayer(kBayerRG8, 4, 4);
  stage.SetInputBuffer(&bayer.buffer);
  EXPECT_EQ(stage.params.ProcessInputImageFormat, kBayerRG8);
  EXPECT_EQ(stage.params.ProcessInputImageColorMosaic, 1u);
  AttachedImage unknown(kMono8, 4, 4);
  unknown.buffer.pixel_format = 0x12345678;
  kvtest::LoggedAt(100, [&] { stage.SetInputBuffer(&unknown.buffer); });
  EXPECT_EQ(stage.params.ProcessInputImageFormat, 0x12345678u);
  EXPECT_EQ(stage.params.ProcessInputImageColorMosaic, 0u);
  stage.SetInputBuffer(nullptr);
  EXPECT_EQ(stage.GetInputBuffer(), nullptr);
  // A null input clears only the pointer. The last format remains, so a format in the parameters
  // doesn't mean that an input is set.
  EXPECT_EQ(stage.params.ProcessInputImageFormat, 0x12345678u);
}

TEST(StageBuffers, AutoAllocationFailureLeavesNoOutput) {
  ImageProcessor stage;
  AttachedImage input(kMono8, 4, 4);
  stage.SetInputBuffer(&input.buffer);
  // Written directly into the parameters, so the failure arises in the allocation itself and not
  // while a buffer is being set.
  stage.params.ProcessOutputPixelFormat = 0x12345678;  // no bytes per pixel
  int32_t result = KVPR_OK;
  std::string log = kvtest::LoggedAt(4, [&] { result = stage.CheckOutputBufferAllocation(); });
  EXPECT_NE(result, KVPR_OK);
  EXPECT_EQ(stage.GetOutputBuffer(), nullptr);
  // Pointer and flag must agree after a failure: no buffer, and none recorded as the stage's own.
  EXPECT_EQ(stage.params.ProcessOutputImageBufferAllocatedAutomaticaly, 0u);
  EXPECT_TRUE(Contains(log, "ImageProcessor_ProcessImage:AllocationAuto line:")) << log;
}

// ---- format checks ----

TEST(StageFormats, MismatchIsLoggedAtFourOrAtOneByTheReportFlag) {
  // Order matters: Mono8 is listed with two outputs, and a query for an output format gets the
  // first one.
  const FormatPair pairs[] = {{kMono8, kMono8}, {kMono8, kRGB8}, {kMono16, kMono16}};
  ImageProcessor stage;
  uint32_t output = 0;
  EXPECT_EQ(stage.IsFormatSupported("DIRI_Test", kMono8, kRGB8, pairs, 3), KVPR_OK);
  EXPECT_EQ(stage.IsFormatSupported("DIRI_Test", kMono8, &output, pairs, 3), KVPR_OK);
  EXPECT_EQ(output, kMono8);  // the first pair listed
  // With a null output pointer only the input format is checked, and nothing is written.
  EXPECT_EQ(stage.IsFormatSupported("DIRI_Test", kMono16, nullptr, pairs, 3), KVPR_OK);

  // Formats are logged in hex without leading zeros. The pair text names both formats, while the
  // query by input has no output to name.
  const std::string pair_text = "ImageProcessor::IsFormatSupported id:DIRI_Test Error: in:x1080001 "
                                "out:x1100007\n";
  const std::string input_text = "ImageProcessor::IsFormatSupported id:DIRI_Test Error: in:x2180014\n";
  for (uint8_t report : {0, 1}) {
    stage.report_format_errors = report;
    const uint8_t visible_at = report != 0 ? 4 : 1;
    for (uint8_t level : {uint8_t{1}, uint8_t{2}, uint8_t{4}}) {
      int32_t a = KVPR_OK, b = KVPR_OK;
      // A recognisable value shows that a refused query leaves the caller's variable alone.
      output = 0x55;
      std::string log = kvtest::LoggedAt(level, [&] {
        a = stage.IsFormatSupported("DIRI_Test", kMono8, kMono16, pairs, 3);
        b = stage.IsFormatSupported("DIRI_Test", kRGB8, &output, pairs, 3);
      });
      EXPECT_EQ(a, KVPR_NOT_SUPPORTED);
      EXPECT_EQ(b, KVPR_NOT_SUPPORTED);
      EXPECT_EQ(output, 0x55u);
      // The capture level is a threshold, and a message appears when that level is no higher than
      // its own. With the flag at 1 the message has level 4 and shows at 1, 2 and 4; with 0 it has
      // level 1 and shows only at 1.
      const bool shown = level <= visible_at;
      EXPECT_EQ(Contains(log, pair_text), shown) << int(report) << " at " << int(level) << log;
      EXPECT_EQ(Contains(log, input_text), shown) << int(report) << " at " << int(level) << log;
    }
  }
}

}  // namespace

}  // namespace stage_run_test
