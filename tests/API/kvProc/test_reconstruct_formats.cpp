// The reconstruction stage's format pairs, the kernel it chooses for each
// and the refusals of preparation.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "API/kvProc/processing/processors/DIRI_Reconstruct_formats.gen.h"
#include "tests/API/kvProc/bad_input_harness.h"
#include "tests/API/kvProc/reconstruct_test_support.h"

namespace reconstruct_formats_test {

namespace {

using namespace kvtest;
namespace rk = reconstruct;

// The ASSERT macros only work in functions returning void, so a refused format is recorded as a
// failure and the caller goes on. Starting from 0 gives it a defined value even when the lookup
// writes nothing.
uint32_t BytesPerPixel(uint32_t format) {
  uint32_t bytes = 0;
  EXPECT_EQ(ImageBuffer::GetBytesPerPixelFromPixelFormat(format, &bytes), KVPR_OK) << format;
  return bytes;
}

// Pins rows by index, so inserting, removing or reordering pairs fails here first. The ASSERT on
// the count stops the test before the fixed indexes, which go up to 196, could read past a shorter
// table.
TEST(ReconstructFormats, TwoHundredPairsInLookupOrder) {
  ASSERT_EQ(kDIRI_ReconstructFormatPairCount, 200u);
  // Row positions the lookups depend on.
  EXPECT_EQ(kDIRI_ReconstructFormatPairs[0].input, 0x80510008u);
  EXPECT_EQ(kDIRI_ReconstructFormatPairs[0].output, kMono16);
  EXPECT_EQ(kDIRI_ReconstructFormatPairs[1].output, 0x80520008u);
  EXPECT_EQ(kDIRI_ReconstructFormatPairs[33].input, 0x80001010u);
  EXPECT_EQ(kDIRI_ReconstructFormatPairs[37].input, 0x80310008u);
  // Only the upper 16 bits are compared here, so this row may hold any member of the 0x8033
  // family; the same goes for row 87 and 0x803A.
  EXPECT_EQ(kDIRI_ReconstructFormatPairs[43].input & 0xFFFF0000u, 0x80330000u);
  EXPECT_EQ(kDIRI_ReconstructFormatPairs[87].input & 0xFFFF0000u, 0x803A0000u);
  EXPECT_EQ(kDIRI_ReconstructFormatPairs[162].input, kMono8);
  EXPECT_EQ(kDIRI_ReconstructFormatPairs[187].input, 0x8061000Cu);
  EXPECT_EQ(kDIRI_ReconstructFormatPairs[191].input, 0x80AB0F0Cu);
  EXPECT_EQ(kDIRI_ReconstructFormatPairs[196].input, 0x80710008u);
  // Every line-layout and widening pair keeps the colour filter and depth.
  for (size_t i = 37; i < 187; ++i) {
    // Both records start zeroed, so two failed lookups would leave them equal and let the
    // comparisons pass. The ASSERTs on the lookups rule that out.
    pixel_format_info_t in{}, out{};
    const FormatPair& pair = kDIRI_ReconstructFormatPairs[i];
    ASSERT_EQ(ImageBuffer::GetPixelInfoFromFormat(pair.input, &in), KVPR_OK);
    ASSERT_EQ(ImageBuffer::GetPixelInfoFromFormat(pair.output, &out), KVPR_OK);
    EXPECT_EQ(in.cfa_type, out.cfa_type) << "row " << i;
    EXPECT_EQ(in.data_bits, out.data_bits) << "row " << i;
  }
}

// Calls the slots directly on a stage that has a processor type but was neither initialized nor
// given buffers, so the answers can depend on the format list alone. Three questions are asked: is
// this pair allowed, which output belongs to this input, and what is logged on refusal.
TEST(ReconstructFormats, SlotsAnswerFromTheList) {
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Reconstruct), KVPR_OK);
  for (const FormatPair& pair : kDIRI_ReconstructFormatPairs) {
    EXPECT_EQ(stage.slots.IsCapableProcessingFormats(&stage, pair.input, pair.output), KVPR_OK);
  }
  // An input and the output the stage proposes when the caller names none.
  struct Default {
    uint32_t input, output;
  };
  // An input with several outputs answers with one of them: 0x80510008 pairs with both kMono16 and
  // 0x80520008, and the answer is kMono16, the output of row 0. The last row, 0x80710010, is
  // answered with itself although preparation has no kernel for that family.
  const Default defaults[] = {{0x80510008, kMono16},   {0x8051000A, kMono16},
                              {0x80001010, kMono16},   {0x80004010, kFloat32},
                              {0x8061000C, kMono16},   {0x8061040C, kBayerRG16},
                              {0x80330108, 0x0108000B}, {0x8038020E, 0x0110010B},
                              {kMono14, 0x8041000E},   {0x80710010, 0x80710010}};
  for (const Default& row : defaults) {
    // Reset for every row, so a slot that returns success without writing cannot pass on the
    // previous row's answer.
    uint32_t output = 0;
    EXPECT_EQ(stage.slots.IsInputFormatSupported(&stage, row.input, &output), KVPR_OK);
    EXPECT_EQ(output, row.output) << std::hex << row.input;
  }
  std::string log = LoggedAt(0, [&] {
    // Both formats occur in the list, but in different pairs: 0x80510208 goes with 0x01100030, and
    // 0x80520008 with 0x80510008. Matching the two sides separately would wrongly accept them.
    EXPECT_EQ(stage.slots.IsCapableProcessingFormats(&stage, 0x80510208, 0x80520008),
              KVPR_NOT_SUPPORTED);
    // 0x8041000E is an output of kMono14 and not an input of its own, so the direction of a pair
    // matters.
    EXPECT_EQ(stage.slots.IsCapableProcessingFormats(&stage, 0x8041000E, kMono16),
              KVPR_NOT_SUPPORTED);
    // The output pointer may be null when the caller only wants to know whether the input is
    // supported.
    EXPECT_EQ(stage.slots.IsInputFormatSupported(&stage, 0x8041000E, nullptr),
              KVPR_NOT_SUPPORTED);
  });
  EXPECT_NE(log.find("IsFormatSupported id:DIRI_Reconstruct Error: in:x8041000e"),
            std::string::npos)
      << log;
  EXPECT_EQ(stage.slots.CheckCapability(&stage, 7), 1u);
  EXPECT_EQ(stage.slots.OnParameterChange, nullptr);
}

// The kernel each pair runs, what it writes per pixel and how the image is
// split.
struct KernelRow {
  // One input can lead to different kernels depending on the output, so a row needs both formats
  // to identify its kernel.
  uint32_t input, output;
  ReconstructKernel kernel;
};

// A selection of pairs that reaches each kernel at least once. 0x80510008 shows the choice by
// output: kMono16 merges the two samples, while 0x80520008 only interleaves them. In the other
// direction, DecodeFloatCode16ToFloat serves both kFloat32 and 0x80000018.
const KernelRow kKernelRows[] = {
    {0x80510008, kMono16, rk::MergeDualSamplePlanar8},
    {0x80510008, 0x80520008, rk::InterleaveDualSample8},
    {0x80520008, kMono16, rk::MergeDualSampleInterleaved8},
    {0x80410008, kMono16, rk::MergeDualGain8},
    {0x80510208, 0x01100030, rk::MergeDualSamplePlanar8},
    {0x80410408, kBayerRG16, rk::MergeDualGain8},
    {0x8051000A, kMono16, rk::MergeDualSamplePlanar16},
    {0x8051000A, 0x8052000A, rk::InterleaveDualSample16},
    {0x8052000A, kMono16, rk::MergeDualSampleInterleaved16},
    {0x80410010, kMono16, rk::MergeDualGain16},
    {0x8041000B, kMono16, rk::MergeDualGain16},
    {0x8051020A, 0x01100030, rk::MergeDualSamplePlanar16},
    {0x8041010A, 0x01100031, rk::MergeDualGain16},
    {0x80001010, kMono16, rk::DecodeFloatCode12ToInt},
    {0x80001010, kFloat32, rk::DecodeFloatCode12ToFloat},
    {0x80004010, kFloat32, rk::DecodeFloatCode16ToFloat},
    {0x80004010, 0x80000018, rk::DecodeFloatCode16ToFloat},
    {0x80310008, kMono8, rk::LinePairsEvenUpper8},
    {0x8031000C, kMono12, rk::LinePairsEvenUpper16},
    {0x80320010, kMono16, rk::LinePairsEvenLower16},
    {0x80320008, kMono8, rk::LinePairsEvenLower8},
    {0x80330008, kMono8, rk::Blocks8033},
    {0x8034010C, 0x01100013, rk::Blocks8034},
    {0x8035030A, 0x0110000C, rk::Blocks8035},
    {0x80360110, 0x01100031, rk::Blocks8036},
    {0x803A020E, 0x0110010B, rk::SplitFields},
    {0x8037040A, 0x0110000D, rk::AlternateLines},
    {0x80380008, kMono8, rk::AlternateLineGroups},
    {kMono8, 0x80410008, rk::ExpandToTwoComponents8},
    {0x0108000B, 0x80410108, rk::ExpandToTwoComponents8},
    {kMono14, 0x8041000E, rk::ExpandToTwoComponents16},
    {0x0110000E, 0x8041020A, rk::ExpandToTwoComponents16},
    {0x8061000C, kMono16, rk::MergeDualGainLineSequential},
    {0x8061040C, kBayerRG16, rk::MergeDualGainLineSequential},
    {0x8061000C, 0x8041000C, rk::InterleaveLineSequential},
    {0x8061040C, 0x8041040C, rk::InterleaveLineSequential},
    {0x80AB0F0C, 0x80A20F0C, rk::KeepFirstComponent},
    {0x80A05F0C, 0x80A05F0C, rk::SignExtend},
    {0x80A10F0C, 0x80AB0F0C, rk::ExpandToTwoComponents16},
    {0x80A30F0C, 0x80AB0F0C, rk::ExpandToTwoComponents16},
};

// Prepares one image on the stage, as ProcessImage does before it runs the
// partitions.
int32_t Prepare(ImageProcessor* stage, AttachedImage* input, AttachedImage* output) {
  // The stage keeps pointers to both buffers after this returns. Callers set them back to null
  // before the images go out of scope.
  stage->SetInputBuffer(&input->buffer);
  stage->SetOutputBuffer(&output->buffer);
  int32_t result = KVPR_OK;
  // LoggedAt returns the captured log text, which is dropped here; the result code has to leave
  // the lambda through the captured variable.
  LoggedAt(100, [&] { result = stage->PrepareProcessing(); });
  return result;
}

// Compares the function pointer stored in the first partition's record with the expected kernel,
// without running it. Zero workers are enough, because the choice depends on the formats and
// record 0 exists for any worker count.
TEST(ReconstructFormats, EachPairRunsItsKernel) {
  for (const KernelRow& row : kKernelRows) {
    auto stage = MakeReconstructStage(0);
    // 64 lines are an even number and two whole 32-line blocks, so no layout in the table is
    // refused for its height.
    AttachedImage input(row.input, 64, 64);
    AttachedImage output(row.output, 64, 64);
    ASSERT_EQ(Prepare(stage.get(), &input, &output), KVPR_OK)
        << std::hex << row.input << " " << row.output;
    const ReconstructPartition& record = Record(*stage, 0);
    EXPECT_EQ(record.kernel, row.kernel) << std::hex << row.input << " -> " << row.output;
    // The context must point at the record itself, not at a copy, since it is what hands the
    // record to the partition.
    EXPECT_EQ(stage->partition_contexts[0].data, &record);
    // The images are declared after the stage and are destroyed before it, so the stage lets go of
    // them here.
    stage->SetInputBuffer(nullptr);
    stage->SetOutputBuffer(nullptr);
  }
}

// Every pair but the three-component ones prepares, and its kernel's
// output matches the output format: pixel ranges end at the image's end,
// line layouts move samples of the output's size.
TEST(ReconstructFormats, EveryPairPreparesWithinItsOutput) {
  // These kernels move whole samples between lines. They are checked by sample size, because their
  // output positions depend on the image height and are not one running range.
  const std::set<ReconstructKernel> line_kernels = {
      rk::LinePairsEvenUpper8, rk::LinePairsEvenUpper16, rk::LinePairsEvenLower8,
      rk::LinePairsEvenLower16, rk::Blocks8033, rk::Blocks8034, rk::Blocks8035, rk::Blocks8036,
      rk::SplitFields, rk::AlternateLines, rk::AlternateLineGroups};
  // These kernels work from a line count and a width rather than from an end pointer, so those two
  // values are what is checked for them.
  const std::set<ReconstructKernel> sequential = {rk::MergeDualGainLineSequential,
                                                  rk::InterleaveLineSequential};
  // Collects each kernel once, however many pairs use it. The final count of 28 is 11 line
  // kernels, 2 line-sequential ones and 15 that run over a pixel range; adding or removing a
  // kernel changes it.
  std::set<ReconstructKernel> kernels;
  for (const FormatPair& pair : kDIRI_ReconstructFormatPairs) {
    auto stage = MakeReconstructStage(0);
    AttachedImage input(pair.input, 8, 64);
    AttachedImage output(pair.output, 8, 64);
    const int32_t result = Prepare(stage.get(), &input, &output);
    // Detached before the checks, because an ASSERT below can leave the test early. The record
    // read later still points into the output image, which lives until the end of the iteration.
    stage->SetInputBuffer(nullptr);
    stage->SetOutputBuffer(nullptr);
    // The 0x8071 pairs are in the list and pass the format check, so preparation itself has to
    // turn them away, and it must leave the partition context empty.
    if ((pair.input >> 16) == 0x8071) {
      EXPECT_EQ(result, KVPR_UNSUPPORTED_INPUT_FORMAT);
      EXPECT_EQ(stage->partition_contexts[0].data, nullptr);
      continue;
    }
    ASSERT_EQ(result, KVPR_OK) << std::hex << pair.input << " -> " << pair.output;
    const ReconstructPartition& record = Record(*stage, 0);
    // Checked before the insert, as a null pointer would otherwise be counted as one of the
    // kernels.
    ASSERT_NE(record.kernel, nullptr);
    kernels.insert(record.kernel);
    const uint32_t out_bytes = BytesPerPixel(pair.output);
    if (line_kernels.count(record.kernel) != 0) {
      // Samples are moved without conversion, so the input pixel, the output pixel and the sample
      // size of the record must all have the same number of bytes.
      EXPECT_EQ(record.params.sample_bytes, out_bytes) << std::hex << pair.input;
      EXPECT_EQ(BytesPerPixel(pair.input), out_bytes) << std::hex << pair.input;
    } else if (sequential.count(record.kernel) != 0) {
      // With no workers, the single partition covers all 64 lines at the full width of 8.
      EXPECT_EQ(record.params.lines, 64u);
      EXPECT_EQ(record.params.width, 8u);
      EXPECT_EQ(BytesPerPixel(pair.input), 4u);
    } else {
      // The one partition starts at the first byte of the image and ends just behind the last.
      // With 2-byte output pixels that is 8 * 64 * 2 = 1024 bytes; a wrong pixel size would move
      // the end and let the kernel stop early or run past the image.
      EXPECT_EQ(record.output, output.first());
      EXPECT_EQ(record.output_end - record.output, static_cast<ptrdiff_t>(8 * 64 * out_bytes))
          << std::hex << pair.input << " -> " << pair.output;
    }
  }
  // Every kernel is reached by some pair.
  EXPECT_EQ(kernels.size(), 28u);
}

// Runs the whole stage instead of preparation alone, with equal input and output formats as the
// list has them, to see that the refusal reaches the caller and leaves the output at its 0x5A
// fill.
TEST(ReconstructFormats, ThreeComponentInputsFailPreparation) {
  for (uint32_t format : {0x80710008u, 0x8071000Au, 0x8071000Cu, 0x80710010u}) {
    std::vector<uint8_t> bytes(4 * 2 * BytesPerPixel(format), 7);
    StageRun run = RunReconstruct(format, format, 4, 2, bytes, 0);
    EXPECT_EQ(run.result, KVPR_UNSUPPORTED_INPUT_FORMAT);
    // The newline is part of the search, so the message must end right there.
    EXPECT_NE(run.log.find("PrepareProcessing: unknown input data format\n"), std::string::npos)
        << run.log;
    // Nothing was written.
    EXPECT_EQ(run.output, std::vector<uint8_t>(run.output.size(), 0x5A));
  }
}

// Slot 6 reached directly (as after a refused pair): the 0x80A...
// conversions name a wrong output, other unknown inputs the input.
TEST(ReconstructFormats, PreparationRefusesWhatItHasNoKernelFor) {
  // The expected code tells which side is to blame: the output if the input has a kernel for some
  // other output, the input if it has none at all.
  struct Case {
    uint32_t input, output;
    int32_t code;
    const char* message;
  };
  // The first four inputs each have a kernel for a different output, for example 0x80AB0F0C for
  // 0x80A20F0C. The last three are refused whatever the output is.
  const Case cases[] = {
      {0x80AB0F0C, 0x80AB0F0C, KVPR_UNSUPPORTED_OUTPUT_FORMAT, "unknown output data format"},
      {0x80A05F0C, kMono16, KVPR_UNSUPPORTED_OUTPUT_FORMAT, "unknown output data format"},
      {0x80A10F0C, 0x80A20F0C, KVPR_UNSUPPORTED_OUTPUT_FORMAT, "unknown output data format"},
      {0x80A30F0C, kMono16, KVPR_UNSUPPORTED_OUTPUT_FORMAT, "unknown output data format"},
      {0x8041000E, kMono16, KVPR_UNSUPPORTED_INPUT_FORMAT, "unknown input data format"},
      {kRGB8, kMono16, KVPR_UNSUPPORTED_INPUT_FORMAT, "unknown input data format"},
      {0x12345678, kMono16, KVPR_UNSUPPORTED_INPUT_FORMAT, "unknown input data format"},
  };
  for (const Case& c : cases) {
    auto stage = MakeReconstructStage(2);
    AttachedImage input(c.input, 4, 4);
    AttachedImage output(c.output, 4, 4);
    stage->SetInputBuffer(&input.buffer);
    stage->SetOutputBuffer(&output.buffer);
    // The slot is called directly, so the test sets the requested output format itself, in step
    // with the attached buffer.
    stage->params.ProcessOutputPixelFormat = c.output;
    int32_t result = KVPR_OK;
    const std::string log =
        LoggedAt(4, [&] { result = stage->slots.PrepareProcessing(stage.get()); });
    EXPECT_EQ(result, c.code) << std::hex << c.input << " -> " << c.output;
    EXPECT_NE(log.find(std::string("PrepareProcessing: ") + c.message + "\n"), std::string::npos)
        << log;
    // Looks at every context and not just the first, since the stage was made for two workers and
    // none of its partitions may be left with a record.
    for (const PartitionContext& context : stage->partition_contexts) {
      EXPECT_EQ(context.data, nullptr);
    }
    stage->SetInputBuffer(nullptr);
    stage->SetOutputBuffer(nullptr);
  }
}

// The expected value is (whole part of input + 1) * 2^(output bits - input bits) - 1. From 12 to
// 16 bits, 4095 gives 4096 * 16 - 1 = 65535. The fraction is cut before scaling: 200.7 counts as
// 200, where rounding to 201 would give 51711 instead of 51455. At equal depth or with float
// output the value passes unchanged.
TEST(ReconstructFormats, OutputSaturationFollowsTheDepths) {
  struct Case {
    uint32_t input, output;
    double in_saturation, out_saturation;
  };
  const Case cases[] = {
      {0x8041000C, kMono16, 4095, 65535},   // 12 to 16 bits
      {0x80410008, kMono16, 200.7, 51455},  // (200 + 1) * 256 - 1
      {0x80330008, kMono8, 250, 250},       // same depth
      {kMono10, 0x8041000A, 1023, 1023},
      {0x80001010, kFloat32, 4095, 4095},   // float output: the input's value stays
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(4 * 32 * BytesPerPixel(c.input), 0);
    auto stage = MakeReconstructStage(0);
    // The 0x80330008 case needs 32 lines, the smallest height its block layout accepts.
    AttachedImage input(c.input, 4, 32);
    input.buffer.saturation = c.in_saturation;
    // Gain ratio and range are the same in every case and do not enter the expected saturation.
    input.buffer.gain_ratio = 2.0f;
    input.buffer.lg_range = 1000;
    AttachedImage output(c.output, 4, 32);
    stage->SetInputBuffer(&input.buffer);
    stage->SetOutputBuffer(&output.buffer);
    int32_t result = KVPR_OK;
    // Runs the full ProcessImage, unlike Prepare above, and reads the saturation from the output
    // buffer afterwards.
    LoggedAt(100, [&] { result = stage->ProcessImage(); });
    EXPECT_EQ(result, KVPR_OK);
    EXPECT_DOUBLE_EQ(output.buffer.saturation, c.out_saturation) << std::hex << c.input;
    stage->SetInputBuffer(nullptr);
    stage->SetOutputBuffer(nullptr);
  }
}

// Follows the life of the records: none after the type is set, allocated by Initialize, kept by a
// second Initialize, and gone after DeInitialize. A second allocation would lose the first block
// and any pointers into it.
TEST(ReconstructFormats, InitializeAllocatesTheRecordsOnce) {
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Reconstruct), KVPR_OK);
  EXPECT_EQ(stage.private_data, nullptr);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  void* records = stage.private_data;
  ASSERT_NE(records, nullptr);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  EXPECT_EQ(stage.private_data, records);
  EXPECT_EQ(stage.slots.DeInitialize(&stage), KVPR_OK);
  EXPECT_EQ(stage.private_data, nullptr);
  // Without records preparation does nothing.
  AttachedImage input(0x8041000C, 4, 4);
  // The pair is a supported one and both images are attached, so the absent records are the only
  // reason left for the refusal.
  AttachedImage output(kMono16, 4, 4);
  stage.SetInputBuffer(&input.buffer);
  stage.SetOutputBuffer(&output.buffer);
  EXPECT_EQ(stage.slots.PrepareProcessing(&stage), KVPR_PROCESSOR_NOT_INITIALIZED);
  stage.SetInputBuffer(nullptr);
  stage.SetOutputBuffer(nullptr);
}

// Buffers that cannot hold what the kernel would touch are refused before
// any partition runs.
TEST(ReconstructFormats, BuffersTooSmallOrEmptyAreRefused) {
  auto stage = MakeReconstructStage(4);
  AttachedImage input(0x8041000C, 16, 16);
  // The kernel would write 16 * 16 * 2 = 512 bytes, but this image holds only 16 * 8 * 2 = 256.
  AttachedImage small(kMono16, 16, 8);  // half the lines
  stage->SetInputBuffer(&input.buffer);
  stage->SetOutputBuffer(&small.buffer);
  int32_t result = KVPR_OK;
  std::string log = LoggedAt(4, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_NE(log.find("bytes of the output buffer"), std::string::npos) << log;

  AttachedImage output(kMono16, 16, 16);
  // The output now has the right size, so the null data pointer alone decides the result.
  output.buffer.data = nullptr;
  stage->SetOutputBuffer(&output.buffer);
  log = LoggedAt(4, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_OUTPUT_BUFFER_NOT_ALLOCATED);

  // The output data is still null as well. Getting the input's code shows that the input is
  // checked first.
  input.buffer.data = nullptr;
  log = LoggedAt(4, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_INPUT_BUFFER_NOT_ALLOCATED);
  stage->SetInputBuffer(nullptr);
  stage->SetOutputBuffer(nullptr);
}

// One pair of each kernel family through the bad-input shapes: a code each
// time, nothing touched outside the buffers.
TEST(ReconstructFormats, BadShapesOfEveryFamilyGiveACode) {
  // The last row is a pair that preparation refuses for want of a kernel, so a stage that has just
  // refused a format also meets every shape.
  const BadInputType rows[] = {
      {KVP_PROC_TYPE_Reconstruct, 0x80330008, kMono8, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x8036010C, 0x01100013, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x8031000C, kMono12, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x80320008, kMono8, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x803A0010, kMono16, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x80370008, kMono8, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x8038000C, kMono12, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x80510008, kMono16, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x80510008, 0x80520008, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x8051000A, 0x8052000A, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x8052000A, kMono16, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x80410008, kMono16, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x8061000C, kMono16, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x8061040C, 0x8041040C, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x80001010, kFloat32, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x80004010, 0x80000018, 8},
      {KVP_PROC_TYPE_Reconstruct, kMono8, 0x80410008, 8},
      {KVP_PROC_TYPE_Reconstruct, kMono14, 0x8041000E, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x80A10F0C, 0x80AB0F0C, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x80AB0F0C, 0x80A20F0C, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x80A05F0C, 0x80A05F0C, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x8071000C, 0x8071000C, 8},
  };
  // One started stage per worker count and output kind runs every family's
  // pair through every shape; each run brings its own formats. The stage's
  // own output is asked for through a parameter, so the runs into the
  // caller's output have a stage that never got one.
  for (uint32_t workers : {0u, 3u, 8u}) {
    // The stage is created inside both loops, so no output setting carries over from one kind of
    // run to the other.
    for (bool own : {false, true}) {
      LoggedAt(100, [&] {
        BadInputStage stage(KVP_PROC_TYPE_Reconstruct, workers);
        for (const BadInputType& row : rows) {
          for (const BadInputShape& shape : BadInputShapes()) {
            // The same stage takes every shape in turn, so whatever a refused run leaves behind is
            // there when the next one starts.
            const BadInputOutcome outcome =
                stage.Run(shape, row.input_format, row.output_format, own);
            // Asks only that the result is one of the KVPR codes, not which one, because the right
            // answer differs by shape and family.
            EXPECT_TRUE(IsKvprResult(outcome.result)) << outcome.what << ": " << outcome.result;
          }
        }
      });
    }
  }
}

}  // namespace

}  // namespace reconstruct_formats_test
