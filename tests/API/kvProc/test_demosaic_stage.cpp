// The demosaic stage: its format table and colour-filter check, what
// Initialize and parameter changes leave, the image checks with their
// messages, buffers, partitions, the output description and placement,
// inputs with margins, DeInitialize.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "API/kvProc/processing/processors/DIRI_Demosaic.h"
#include "API/kvProc/processing/processors/DIRI_Demosaic_formats.gen.h"
#include "tests/API/kvProc/demosaic_reference.h"
#include "tests/API/kvProc/demosaic_run.h"
#include "tests/support/log_capture.h"

namespace demosaic_stage_test {

namespace {

using namespace demosaic_test;

// ---- formats ----

TEST(DemosaicFormats, EveryInputDefaultsToItsFirstListedOutput) {
  DemosaicStage ds(StageSettings{});
  std::vector<uint32_t> inputs;
  for (const FormatPair& pair : kDIRI_DemosaicFormatPairs) {
    // Comparing with the last entry finds the distinct inputs as long as the rows of one input
    // stand together in the table. An input split over two places would be counted twice and break
    // the total of 47 below.
    if (inputs.empty() || inputs.back() != pair.input) inputs.push_back(pair.input);
  }
  ASSERT_EQ(inputs.size(), 36u + 11u);
  for (uint32_t input : inputs) {
    uint32_t output = 0;
    ASSERT_EQ(ds.stage.slots.IsInputFormatSupported(&ds.stage, input, &output), KVPR_OK);
    const uint32_t cfa = Cfa(input);
    const bool bayer = cfa == KV_PF_CFA_RGGB || cfa == KV_PF_CFA_BGGR || cfa == KV_PF_CFA_GRBG ||
                       cfa == KV_PF_CFA_GBRG;
    // The default depends on the filter pattern alone: the four Bayer patterns give kBGRa8, and
    // the remaining inputs of the table give kRGB8Planar.
    EXPECT_EQ(output, bayer ? kBGRa8 : kRGB8Planar) << std::hex << input;
  }
  uint32_t output = 0;
  int32_t code = KVPR_OK;
  kvtest::LoggedAt(100, [&] { code = ds.stage.slots.IsInputFormatSupported(&ds.stage, kRGB8, &output); });
  EXPECT_EQ(code, KVPR_NOT_SUPPORTED);
}

TEST(DemosaicFormats, PairsOfTheTableAreAcceptedAndOthersRefused) {
  DemosaicStage ds(StageSettings{});
  int accepted = 0;
  kvtest::LoggedAt(100, [&] {
    for (const FormatPair& pair : kDIRI_DemosaicFormatPairs) {
      if (ds.stage.slots.IsCapableProcessingFormats(&ds.stage, pair.input, pair.output) == KVPR_OK) {
        ++accepted;
      }
    }
  });
  // All but the 30 pairs of the three time-of-flight inputs.
  EXPECT_EQ(accepted, 610 - 30);
  // Here the text matters as well as the code. The message prints both formats as lower-case
  // hexadecimal after a bare x.
  const std::string log = kvtest::LoggedAt(4, [&] {
    EXPECT_EQ(ds.stage.slots.IsCapableProcessingFormats(&ds.stage, kBayerRG10, kMono12),
              KVPR_NOT_SUPPORTED);
  });
  EXPECT_NE(log.find("ImageProcessor::IsFormatSupported id:DIRI_Demosaic Error: in:x110000d out:x1100005"),
            std::string::npos)
      << log;
}

TEST(DemosaicFormats, ColourFilterCheckComesBeforeThePairLookup) {
  DemosaicStage ds(StageSettings{});
  struct Row {
    uint32_t input;
    int32_t code;
    const char* message;
  };
  // Both inputs come back with the pattern error rather than KVPR_NOT_SUPPORTED, which shows that
  // the pair lookup was not what refused them.
  const Row rows[] = {
      {0x80000508, KVPR_UNKNOWN_CFA_PATTERN,
       "DIRI_Demosaic: IsCapableProcessingFormats unknown cfa pattern\n"},
      {0x80A20F0C, KVPR_UNKNOWN_CFA_PATTERN,
       "DIRI_Demosaic: IsCapableProcessingFormats unknown cfa pattern\n"},
  };
  for (const Row& row : rows) {
    int32_t code = 0;
    const std::string log = kvtest::LoggedAt(4, [&] {
      code = ds.stage.slots.IsCapableProcessingFormats(&ds.stage, row.input, kRGB8Planar);
    });
    EXPECT_EQ(code, row.code);
    EXPECT_NE(log.find(row.message), std::string::npos) << log;
  }
  int32_t code = KVPR_OK;
  const std::string log = kvtest::LoggedAt(4, [&] {
    code = ds.stage.slots.IsCapableProcessingFormats(&ds.stage, 0x12345678, kBGRa8);
  });
  EXPECT_NE(code, KVPR_OK);
  // The path and the line number are fixed parts of the expected text. They do not follow edits to
  // the stage's source, so a change to either in the message has to be made here too.
  EXPECT_NE(log.find("Fatal error: Expected KVPR_OK in:../API/kvProc/processing/processors/"
                     "Demosaic/DIRI_Demosaic:IsCapableProcessingFormats line:786\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(ds.stage.slots.CheckCapability(&ds.stage, 5), 1u);
}

// ---- Initialize and parameters ----

TEST(DemosaicInitialize, SetsTheBlockDefaultsTheStagePropertiesAndTheWorkingCopies) {
  // A bare ImageProcessor is used so that what Initialize leaves can be seen before any helper
  // applies settings. The type has to be set first, as it decides which stage Initialize sets up.
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Demosaic), KVPR_OK);
  // Three values that differ from the defaults go in beforehand. The two matrix fields must be
  // overwritten by Initialize, while the gamma intensity must survive in the block.
  stage.params.ColorCorrectionMatrix01 = 7;
  stage.params.ColorCorrectionMatrixNorm = 1;
  stage.params.GammaCorrectionIntensity = 0.3;
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  const ImageProcessorParams& p = stage.params;
  EXPECT_EQ(p.WhiteBalanceGainRed, 1.0);
  EXPECT_EQ(p.WhiteBalanceGainGreen, 1.0);
  EXPECT_EQ(p.WhiteBalanceGainBlue, 1.0);
  const double m[16] = {p.ColorCorrectionMatrix00, p.ColorCorrectionMatrix01, p.ColorCorrectionMatrix02,
                        p.ColorCorrectionMatrix03, p.ColorCorrectionMatrix10, p.ColorCorrectionMatrix11,
                        p.ColorCorrectionMatrix12, p.ColorCorrectionMatrix13, p.ColorCorrectionMatrix20,
                        p.ColorCorrectionMatrix21, p.ColorCorrectionMatrix22, p.ColorCorrectionMatrix23,
                        p.ColorCorrectionMatrix30, p.ColorCorrectionMatrix31, p.ColorCorrectionMatrix32,
                        p.ColorCorrectionMatrix33};
  for (int i = 0; i < 16; ++i) {
    // The index is 4 * row + column, so the ones lie at (0,0), (1,1), (2,2) and (3,2). The last
    // row has its one in column 2, not on the diagonal, and entry 15 is zero.
    const bool one = i == 0 || i == 5 || i == 10 || i == 14;
    EXPECT_EQ(m[i], one ? 1.0 : 0.0) << i;
  }
  EXPECT_EQ(p.ColorCorrectionMatrixNorm, 0u);
  EXPECT_EQ(p.GammaCorrectionIntensity, 0.3);  // the block keeps its value
  EXPECT_EQ(stage.minimum_width, 64u);
  EXPECT_EQ(stage.minimum_height, 8u);
  EXPECT_EQ(stage.can_output_to_external, 1);
  const auto* env = static_cast<const DemosaicEnv*>(stage.private_data);
  ASSERT_NE(env, nullptr);
  // The working copy starts from its own 0.47 although the block holds 0.3. The two agree once a
  // parameter change copies the block, as the next test shows.
  EXPECT_EQ(env->gamma_intensity, 0.47);
  EXPECT_EQ(env->gamma_color, 0.8);
  EXPECT_EQ(env->sharpening, 1.0);
  ASSERT_NE(env->coefficients, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(env->coefficients) % 32, 0u);
}

TEST(DemosaicInitialize, AnyParameterChangeCopiesTheWholeBlock) {
  ImageProcessor stage;
  stage.SetProcessorType(KVP_PROC_TYPE_Demosaic);
  stage.Initialize();
  // These writes go straight into the block and do not touch the working copies. The
  // SetParamDouble call further down names just RGBAlpha, yet it has to bring the other fields
  // across as well.
  stage.params.GammaCorrectionIntensity = 0.6;
  stage.params.GammaCorrectionColor = 0.5;
  stage.params.SharpeningStrength = -1.0;
  stage.params.ColorCorrectionMatrix23 = 0.25;
  stage.params.ColorCorrectionMatrixNorm = 3;
  stage.params.WhiteBalanceGainBlue = 1.5;
  ASSERT_EQ(stage.SetParamDouble("RGBAlpha", 0x1ABCD), KVPR_OK);
  const auto* env = static_cast<const DemosaicEnv*>(stage.private_data);
  EXPECT_EQ(env->gamma_intensity, 0.6);
  EXPECT_EQ(env->gamma_color, 0.5);
  EXPECT_EQ(env->sharpening, -1.0);
  EXPECT_EQ(env->matrix[2][3], 0.25);
  EXPECT_EQ(env->matrix[3][2], 1.0);
  // The norm field of 3 becomes 1: the working copy holds a flag, not the number.
  EXPECT_EQ(env->normalize, 1);
  EXPECT_EQ(env->gain_blue, 1.5);
  EXPECT_EQ(env->gain_red, 1.0);
  // Alpha keeps the low 16 bits, so 0x1ABCD becomes 0xABCD.
  EXPECT_EQ(env->alpha, 0xABCD);
}

TEST(DemosaicInitialize, DeInitializeLogsAndFreesEverything) {
  // Held by pointer so that reset can destroy the stage inside the log capture. The input image is
  // a local and outlives that call, so the stage never holds a buffer that is already gone.
  auto stage = std::make_unique<ImageProcessor>();
  stage->SetProcessorType(KVP_PROC_TYPE_Demosaic);
  stage->SetThreadsCount(2);
  stage->Initialize();
  Apply(*stage, StageSettings{});
  // Run once so that every buffer exists; AddressSanitizer reports leaks.
  kvtest::AttachedImage input(kBayerRG8, 64, 40);
  stage->SetInputBuffer(&input.buffer);
  stage->SetParamDouble("ProcessOutputPixelFormat", kBGR8);
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  const std::string log = kvtest::LoggedAt(1, [&] { stage.reset(); });
  EXPECT_NE(log.find("DIRI_Demosaic DeInitialize\n"), std::string::npos) << log;
}

// ---- image checks ----

struct CheckCase {
  const char* label;
  int32_t width, height;
  int32_t left_margin;  // Area0Left, to make the total width odd
  // Bytes by which the output start misses a 16-byte boundary; 0 gives an aligned output and 8 the
  // misaligned case.
  uint32_t output_offset;
  int32_t code;
  // Null means that the run is expected to succeed.
  const char* message;
};

class DemosaicChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(DemosaicChecks, RefuseInOrderWithTheirMessageAndChangeNothing) {
  const CheckCase cc = GetParam();
  DemosaicStage ds(StageSettings{});
  kvtest::AttachedImage input(kBayerRG8, cc.width, cc.height);
  // The margin is added to the total width and leaves the active width alone: 64 with a margin of
  // 1 gives 65, which fails the parity check. A margin of 2 gives 66, passes it and is then
  // refused as an unsupported margin.
  if (cc.left_margin != 0) {
    ImageBufferDimensions d = input.buffer.dimensions;
    d.Area0Left = cc.left_margin;
    d.TotalWidth = cc.width + cc.left_margin;
    ASSERT_EQ(input.buffer.SetDimensions(&d), KVPR_OK);
  }
  // The dimensions may have grown above, so the input gets fresh memory sized from the buffer as
  // it now stands.
  std::vector<uint8_t> input_memory(size_t(input.buffer.GetImageSize()) + 1);
  input.buffer.data = input_memory.data();
  ds.stage.SetInputBuffer(&input.buffer);
  kvtest::AttachedImage caller(kBGRa8, 80, 80, 0, cc.output_offset + 16);
  // The caller's first byte lies output_offset bytes past a 16-byte boundary.
  const uintptr_t memory = reinterpret_cast<uintptr_t>(caller.memory().data());
  // Moves up to the next boundary, then past it by the wanted offset: an address ending in 4
  // modulo 16 moves by 12 + output_offset. The outer modulo keeps an address already on the
  // boundary from moving by 16.
  caller.buffer.data_offset = uint32_t((16 - memory % 16) % 16 + cc.output_offset);
  ds.stage.SetOutputBuffer(&caller.buffer);
  int32_t code = 0;
  const std::string log = kvtest::LoggedAt(4, [&] { code = ds.stage.ProcessImage(); });
  EXPECT_EQ(code, cc.code);
  if (cc.message != nullptr) {
    EXPECT_NE(log.find(cc.message), std::string::npos) << log;
    // A refusal must come before any allocation and before the output is described, so both work
    // buffers are still null and the caller's image keeps its 80 columns.
    EXPECT_EQ(ds.env()->inter_buffer, nullptr);
    EXPECT_EQ(ds.env()->inter_buffer_rgb, nullptr);
    EXPECT_EQ(caller.buffer.dimensions.ActiveAreaWidth, 80);
  } else {
    EXPECT_EQ(caller.buffer.dimensions.ActiveAreaWidth, cc.width);
  }
}

// Rows that break several rules at once pin the order of the checks: 63 x 7 reports the odd width,
// 64 x 5 the odd height before the low one, and 10 x 4 the low height before the narrow width.
// Moving a size check in the stage changes which message these rows see.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DemosaicChecks,
    ::testing::Values(
        CheckCase{"Smallest", 64, 8, 0, 0, KVPR_OK, nullptr},
        CheckCase{"Narrow", 62, 8, 0, 0, KVPR_INVALID_REQUIREMENTS,
                  "PrepareProcessing: error Output image width must be higher that "
                  "MIN_INPUT_IMAGE_WIDTH\n"},
        CheckCase{"Low", 64, 6, 0, 0, KVPR_INVALID_REQUIREMENTS,
                  "PrepareProcessing: error Output image height must be higher that "
                  "MIN_INPUT_IMAGE_HEIGHT\n"},
        CheckCase{"OddHeight", 64, 9, 0, 0, KVPR_INVALID_REQUIREMENTS,
                  "PrepareProcessing: error Output image height must be even\n"},
        CheckCase{"OddWidthFirst", 63, 7, 0, 0, KVPR_INVALID_REQUIREMENTS,
                  "PrepareProcessing: error Output image width must be even\n"},
        CheckCase{"OddHeightBeforeLow", 64, 5, 0, 0, KVPR_INVALID_REQUIREMENTS,
                  "PrepareProcessing: error Output image height must be even\n"},
        CheckCase{"LowBeforeNarrow", 10, 4, 0, 0, KVPR_INVALID_REQUIREMENTS,
                  "PrepareProcessing: error Output image height must be higher that "
                  "MIN_INPUT_IMAGE_HEIGHT\n"},
        CheckCase{"MisalignedOutput", 64, 8, 0, 8, KVPR_INVALID_REQUIREMENTS,
                  "PrepareProcessing: error output buffer pointer is not aligned to 0x10\n"},
        CheckCase{"OddTotalWidth", 64, 8, 1, 0, KVPR_INVALID_REQUIREMENTS,
                  "PrepareProcessing: error Input image has to be aligned by 2\n"},
        CheckCase{"OtherMargins", 64, 8, 2, 0, KVPR_INVALID_REQUIREMENTS,
                  "PrepareProcessing: error Input image margins are not supported\n"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.label); });

TEST(DemosaicChecks, GammaNotAboveZeroAndAZeroMatrixAreRefused) {
  const Raw raw = RandomRaw(64, 8, 8, 1);
  for (double gamma : {0.0, -0.5}) {
    StageSettings s;
    s.gamma = gamma;
    StageResult r;
    kvtest::LoggedAt(100, [&] { r = RunOnce(s, raw, kBayerRG8, kBGR8); });
    EXPECT_EQ(r.code, KVPR_INVALID_REQUIREMENTS) << gamma;
  }
  DemosaicStage ds(StageSettings{});
  // These are the four ones that Initialize leaves in the matrix, so clearing them makes it all
  // zero. Entry 32 belongs to the set because the last row has its one in column 2.
  for (const char* name : {"ColorCorrectionMatrix00", "ColorCorrectionMatrix11",
                           "ColorCorrectionMatrix22", "ColorCorrectionMatrix32"}) {
    ds.stage.SetParamDouble(name, 0.0);
  }
  std::string log;
  StageResult r;
  log = kvtest::LoggedAt(4, [&] { r = RunOwn(ds, raw, kBayerRG8, kBGR8); });
  EXPECT_EQ(r.code, KVPR_INVALID_REQUIREMENTS);
  EXPECT_NE(log.find("PrepareProcessing: error GammaCorrectionIntensity must be above 0"),
            std::string::npos);
  // A mono output ignores the matrix, so it still runs.
  EXPECT_EQ(RunOwn(ds, raw, kBayerRG8, kMono8).code, KVPR_OK);
}

// ---- output description ----

struct StrideCase {
  uint32_t output;
  // Line distance in pixels, not bytes; the padding below is in bytes.
  uint32_t stride;
  int32_t padding;  // bytes
  double saturation;
};

// The 66 pixels grow to 68 for the colour outputs and to 80 for the mono ones. Padding is the
// surplus times the pixel size: 2 x 4 = 8 for kBGRa8 and 14 x 2 = 28 for kMono12. The planar
// outputs count three planes, hence 2 x 3 = 6 for kRGB8Planar. Saturation follows the output depth
// and not the 12-bit input, so kBGR16 reports 65535.
TEST(DemosaicOutput, StrideAndPaddingFor66PixelsAndTheSaturation) {
  const StrideCase cases[] = {
      {kRGB8, 68, 6, 255},        {kBGRa8, 68, 8, 255},     {kBGR16, 68, 12, 65535},
      {kRGBa16, 68, 16, 65535},   {kMono8, 80, 14, 255},    {kMono12, 80, 28, 4095},
      {kMono16, 80, 28, 65535},   {kRGB8Planar, 68, 6, 255}, {kRGB16Planar, 68, 12, 65535},
  };
  const Raw raw = RandomRaw(66, 10, 12, 3);
  for (const StrideCase& sc : cases) {
    StageSettings s;
    const StageResult r = RunOnce(s, raw, kBayerGB12, sc.output);
    ASSERT_EQ(r.code, KVPR_OK) << std::hex << sc.output;
    EXPECT_EQ(r.stride, sc.stride);
    EXPECT_EQ(r.dims.ActiveAreaWidth, 66);
    EXPECT_EQ(r.dims.TotalWidth, 66);
    EXPECT_EQ(r.dims.ActiveAreaHeight, 10);
    EXPECT_EQ(r.dims.LinePadding, sc.padding) << std::hex << sc.output;
    EXPECT_EQ(r.black_level, 0u);
    EXPECT_EQ(r.saturation, sc.saturation);
  }
}

TEST(DemosaicOutput, WritesIntoTheExternalOutputWhenOneIsSet) {
  const Raw raw = SceneRaw(66, 10, 8, KV_PF_CFA_GRBG, 5);
  StageSettings s;
  s.gamma = 0.47;
  // An ordinary run with the same settings and input supplies the bytes that the external memory
  // must receive.
  const StageResult plain = RunOnce(s, raw, kBayerGR8, kBGR8);
  ASSERT_EQ(plain.code, KVPR_OK);

  DemosaicStage ds(s);
  kvtest::AttachedImage input(kBayerGR8, 66, 10);
  StoreRaw(raw, 1, input.first(), 66);
  ds.stage.SetInputBuffer(&input.buffer);
  ImageBuffer output;
  output.SetFormat(kBGR8);
  output.SetDimensionsSimple(66, 10, 0);
  ASSERT_EQ(output.Allocate(), KVPR_OK);
  // The pattern shows up any write to the buffer's own memory, which must stay untouched while an
  // external output is set.
  std::memset(output.data, 0x5A, output.allocated_size);
  std::vector<uint8_t, std::allocator<uint8_t>> external(68 * 10 * 3 + 32, 0);
  // The stage refuses an output that is not on a 16-byte boundary. Moving up takes at most 15
  // bytes, which the 32 extra bytes of the vector cover.
  uint8_t* aligned = external.data() + (16 - reinterpret_cast<uintptr_t>(external.data()) % 16) % 16;
  output.external_output = aligned;
  ds.stage.SetOutputBuffer(&output);
  ASSERT_EQ(ds.stage.ProcessImage(), KVPR_OK);
  ASSERT_EQ(plain.bytes.size(), 68u * 10u * 3u);
  for (size_t i = 0; i < plain.bytes.size(); ++i) {
    if (i % (68 * 3) >= 66 * 3) continue;  // line padding is not written
    ASSERT_EQ(aligned[i], plain.bytes[i]) << i;
  }
  for (uint32_t i = 0; i < output.allocated_size; ++i) ASSERT_EQ(output.data[i], 0x5A) << i;
  // The external memory belongs to the vector, so the buffer lets go of it before it is
  // deallocated.
  output.external_output = nullptr;
  output.Deallocate();
}

TEST(DemosaicOutput, RefusesACallerBufferTooSmallForTheStride) {
  DemosaicStage ds(StageSettings{});
  kvtest::AttachedImage input(kBayerRG8, 66, 10);
  ds.stage.SetInputBuffer(&input.buffer);
  ImageBuffer output;
  output.SetFormat(kMono8);
  output.SetDimensionsSimple(66, 10, 0);
  output.data = static_cast<uint8_t*>(AlignedAlloc(66 * 10, 32));
  // Setting these fields by hand presents the memory as the buffer's own allocation, of 660 bytes
  // for 66 x 10 mono pixels. The stride of 80 needs 800, so the run has to be refused.
  output.allocated = 1;
  output.allocated_size = 66 * 10;
  ds.stage.SetOutputBuffer(&output);
  int32_t code = 0;
  kvtest::LoggedAt(100, [&] { code = ds.stage.ProcessImage(); });
  EXPECT_EQ(code, KVPR_INVALID_REQUIREMENTS);  // needs 80 x 10 bytes
  std::free(output.data);
  // The memory was freed by hand, so the pointer and the flag are cleared before the buffer object
  // is destroyed.
  output.data = nullptr;
  output.allocated = 0;
}

// ---- partitions and buffers ----

struct PartitionCase {
  int32_t height;
  uint32_t workers;
  std::vector<uint32_t> lines;
};

// There are as many bands as workers, but no more than whole groups of 16 lines and at least one.
// Bands share the lines evenly, rounded down to an even count, and the last takes the rest: 100
// lines for 8 workers allow 6 bands, 100 / 6 rounds down to 16, and the last gets 100 - 80 = 20.
TEST(DemosaicPartitions, WholeEvenBandsOfAtLeastSixteenLines) {
  const PartitionCase cases[] = {
      {50, 3, {16, 16, 18}}, {32, 8, {16, 16}}, {8, 8, {8}},  {40, 0, {40}},
      {100, 8, {16, 16, 16, 16, 16, 20}}, {34, 2, {16, 18}}, {64, 1, {64}},
  };
  for (const PartitionCase& pc : cases) {
    StageSettings s;
    s.workers = pc.workers;
    DemosaicStage ds(s);
    const Raw raw = RandomRaw(64, pc.height, 8, 7);
    ASSERT_EQ(RunOwn(ds, raw, kBayerBG8, kBGRa8).code, KVPR_OK);
    ASSERT_EQ(ds.stage.active_partitions, pc.lines.size()) << pc.height << "/" << pc.workers;
    uint32_t first = 0;
    for (size_t i = 0; i < pc.lines.size(); ++i) {
      const DemosaicPartition& part = ds.env()->partitions[i];
      // A worker reaches its band through the context, so entry i must point at the partition
      // stored in the stage's environment and not at a copy.
      EXPECT_EQ(ds.stage.partition_contexts[i].data, &part);
      EXPECT_EQ(part.partition_lines, pc.lines[i]) << pc.height << "/" << pc.workers << " #" << i;
      EXPECT_EQ(part.partition_index, i);
      EXPECT_EQ(part.inter_line, ds.env()->inter_buffer + size_t(first + 2) * ds.env()->line_size);
      first += pc.lines[i];
    }
    EXPECT_EQ(first, uint32_t(pc.height));
  }
}

TEST(DemosaicBuffers, LineSizeIsA64ByteMultipleAndBuffersOnlyGrow) {
  DemosaicStage ds(StageSettings{});
  ASSERT_EQ(RunOwn(ds, RandomRaw(200, 100, 8, 1), kBayerRG8, kBGR8).code, KVPR_OK);
  const DemosaicEnv* env = ds.env();
  EXPECT_EQ(env->line_size, 448u);  // 2 x 200 + 16 = 416 -> 448
  EXPECT_EQ(env->plane_size, 224u);
  // 100 image lines plus two padding lines above and two below.
  EXPECT_EQ(env->line_count, 104u);
  EXPECT_EQ(env->inter_capacity, 448u * 104u);
  EXPECT_EQ(env->rgb_capacity, 4u * 448u * 104u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(env->inter_buffer) % 32, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(env->inter_buffer_rgb) % 32, 0u);
  const uint8_t* inter = env->inter_buffer;
  const uint8_t* rgb = env->inter_buffer_rgb;
  ASSERT_EQ(RunOwn(ds, RandomRaw(64, 8, 8, 2), kBayerRG8, kBGR8).code, KVPR_OK);
  // The smaller image must reuse both buffers, so the pointers and the capacity stay while
  // line_size follows the new width.
  EXPECT_EQ(env->inter_buffer, inter);
  EXPECT_EQ(env->inter_buffer_rgb, rgb);
  EXPECT_EQ(env->inter_capacity, 448u * 104u);
  EXPECT_EQ(env->line_size, 192u);  // 2 x 64 + 16 = 144 -> 192
  ASSERT_EQ(RunOwn(ds, RandomRaw(400, 8, 8, 3), kBayerRG8, kBGR8).code, KVPR_OK);
  // The 400-pixel lines take 832 bytes, but 832 x 12 = 9984 is still below 448 x 104 = 46592.
  // Wider lines alone therefore do not enlarge the buffer; the total size decides.
  EXPECT_EQ(env->inter_capacity, 832u * 12u > 448u * 104u ? 832u * 12u : 448u * 104u);
  EXPECT_NE(env->inter_buffer_raw, nullptr);
}

// The line-pair kernels read one element before the first and after the
// last intermediate element: the buffer keeps a spare vector at each end,
// inside its own allocation, which nothing writes.
TEST(DemosaicBuffers, IntermediateBufferHasASpareVectorAtEachEnd) {
  for (uint32_t format : {kBayerGR8, kBayerBG8}) {
    DemosaicStage ds(StageSettings{});
    ASSERT_EQ(RunOwn(ds, RandomRaw(64, 8, 8, 4), format, kBGR8).code, KVPR_OK);
    const DemosaicEnv* env = ds.env();
    EXPECT_EQ(env->inter_buffer, env->inter_allocation + kDemosaicSpareBytes);
    EXPECT_GE(kDemosaicSpareBytes, 16u);
    // Both spare vectors must still read zero after a run. The first lies just before inter_buffer
    // and the second starts inter_capacity bytes after it, so a write past either end shows up
    // here.
    for (size_t i = 0; i < kDemosaicSpareBytes; ++i) {
      EXPECT_EQ(env->inter_allocation[i], 0);
      EXPECT_EQ(env->inter_buffer[env->inter_capacity + i], 0);
    }
  }
}

// ---- inputs with margins ----

// A reference over the margin pixels: the padding comes from the input.
std::vector<Bgr> ReferenceWithMargins(const Raw& full, int left, int top, int w, int h,
                                      uint32_t pattern_format, const DemosaicCoefficients& k) {
  Padded in;
  in.w = w;
  in.h = h;
  in.v.assign(size_t(h + 4) * (w + 8), 0);
  for (int y = -2; y < h + 2; ++y) {
    // Reads two lines and four columns beyond the active area on each side, so the full image must
    // have margins at least that large. With w = 64, the pixel at y = -2 and x = -4 lands at index
    // 0 and the first active pixel at 2 * 72 + 4 = 148.
    for (int x = -4; x < w + 4; ++x) in.v[size_t(y + 2) * (w + 8) + (x + 4)] = int32_t(full.at(top + y, left + x));
  }
  std::vector<Bgr> out(size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) out[size_t(y) * w + x] = ReferencePixel(in, Cfa(pattern_format), k, y, x);
  }
  return out;
}

TEST(DemosaicMargins, MarginPixelsPadTheImageAndAnOddTopShiftsThePattern) {
  struct Case {
    int top;
    uint32_t buffer_format;
    uint32_t active_pattern;
  };
  // With 3 lines above it the active area starts on the second line of the pattern, which turns GR
  // over BG into BG over GR. The left margin of 6 is even, so the columns keep their colours.
  const Case cases[] = {{2, kBayerGR8, kBayerGR8}, {3, kBayerGR8, kBayerBG8}, {3, kBayerRG8, kBayerGB8}};
  for (const Case& c : cases) {
    const int w = 64, h = 10, left = 6, right = 4, bottom = 2;
    const int total_w = left + w + right, total_h = c.top + h + bottom;
    const Raw full = RandomRaw(total_w, total_h, 8, uint32_t(c.top) * 7 + c.buffer_format);
    kvtest::AttachedImage input(c.buffer_format, total_w, total_h);
    ImageBufferDimensions d{};
    // The areas add up to the margins: 2 + 4 = 6 columns on the left, and c.top - 2 plus 2 lines
    // on top. The Area4 parts are as wide as the padding the reference reads: 4 columns at the
    // sides and 2 lines above and below.
    d.Area0Left = 2;
    d.Area4Left = 4;
    d.ActiveAreaWidth = w;
    d.Area4Right = right;
    d.Area0Top = c.top - 2;
    d.Area4Top = 2;
    d.ActiveAreaHeight = h;
    d.Area4Bottom = bottom;
    d.TotalWidth = total_w;
    d.TotalHeight = total_h;
    ASSERT_EQ(input.buffer.SetDimensions(&d), KVPR_OK);
    StoreRaw(full, 1, input.first(), total_w);
    StageSettings s;
    s.gamma = 0.47;
    DemosaicStage ds(s);
    ds.stage.SetInputBuffer(&input.buffer);
    ds.stage.SetParamDouble("ProcessOutputPixelFormat", kBGRa8);
    ASSERT_EQ(ds.stage.ProcessImage(), KVPR_OK);
    const ImageBuffer* out = ds.stage.GetOutputBuffer();
    const std::vector<Bgr> ref =
        ReferenceWithMargins(full, left, c.top, w, h, c.active_pattern, *ds.env()->coefficients);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // A width of 64 needs no line padding for this output, so the stride equals the width.
        const uint8_t* px = out->data + out->data_offset + (size_t(y) * 64 + x) * 4;
        const Bgr& r = ref[size_t(y) * w + x];
        ASSERT_EQ(px[0], r.b) << c.top << " " << x << "," << y;
        ASSERT_EQ(px[1], r.g) << c.top << " " << x << "," << y;
        ASSERT_EQ(px[2], r.r) << c.top << " " << x << "," << y;
      }
    }
  }
}

}  // namespace

}  // namespace demosaic_stage_test
