// Supported-parameter lookups: the indexed query against tables of 100 and
// 100,000 rows, next to a linear scan of the same rows as the baseline.
// Unpacking of a 2448 x 2048 12-bit field by the legacy families' unpacker,
// beside one memcpy of the unpacked byte count and the image-processing
// unpacker on the same packed bytes, in the same run.
// One load compile of the timing-generator sequence of a three-field mode
// that reloads the AFE (the camera status thread compiles every queued mode
// within its 100 ms poll), beside one memcpy of the builder it fills.
// The choice of correction neighbours for a list of 100,000 bad pixels on a
// 4096 x 4096 frame (redone at every mode set), beside one memset of the
// neighbour map it clears (4096 x 4096 16-bit cells), in the same run.
// The 8-bit colour conversion of a 2448 x 2048 12-bit RGGB frame by the
// legacy bitmap helpers (colour context build and packed 8-bit copy), beside
// OpenCV's Bayer to BGR conversion of the same frame in 8 bits.
// The recursive averaging filter (weight 50) of a 2448 x 2048 16-bit frame
// in place, its accumulator seeded before the timing, beside one memcpy of
// the frame's bytes, in the same run.
// The zf packet store on the 8176-byte payloads (8192-byte chunks) of a
// 2048 x 1024 12-bit field, groups running across packet boundaries, beside
// one memcpy of the same payload bytes, in the same run.
// The removal of the za stream scrambler from 5 MiB of payload in place, over
// 1024-byte segments as the stream's packets carry them, beside one memcpy of
// the same 5 MiB, in the same run.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection.h"
#include "kvApi/kv3SupportedParams.h"
#include "legacy/BadPixels.h"
#include "legacy/comFieldWorker.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProfileParser.h"
#include "legacy/zaFamily.h"
#include "legacy/zfFamily.h"
#include "legacy/zkFamily.h"
#include "legacy/zfModeQueue.h"
#include "legacy/zfSequence.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztAveraging.h"
#include "legacy/ztBitmap.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// A synthetic table: models of 50 parameters each, every tenth parameter
// enumerated with four values.
struct Fixture {
  std::vector<std::string> names;
  std::vector<Kv3SupportedParamRow> rows;
  Kv3SupportedParamTable table{};

  explicit Fixture(size_t count) {
    for (int i = 0; i < 50; ++i) names.push_back("param_" + std::to_string(i));
    for (uint32_t model = 1; rows.size() < count; ++model) {
      for (size_t p = 0; p < names.size() && rows.size() < count; ++p) {
        const bool enumerated = p % 10 == 0;
        const int values = enumerated ? 4 : 1;
        for (int v = 0; v < values && rows.size() < count; ++v) {
          rows.push_back({model, names[p].c_str(), enumerated ? 3u : 0u, v});
        }
      }
    }
    table = {rows.data(), rows.size()};
  }
  // The last row: the farthest for a scan.
  const Kv3SupportedParamRow& Last() const { return rows.back(); }
};

int32_t LinearScan(const Fixture& fixture, uint32_t model, const char* name,
                   int32_t value) {
  for (const Kv3SupportedParamRow& row : fixture.rows) {
    if (row.model_id == model && std::strcmp(row.name, name) == 0 &&
        (row.kind != 3 || row.value == value)) {
      return 0;
    }
  }
  return 114;
}

void BM_IsParamSupported(benchmark::State& state) {
  Fixture fixture(static_cast<size_t>(state.range(0)));
  const Kv3SupportedParamTable* previous =
      kv3API_SetSupportedParamTable(&fixture.table);
  const Kv3SupportedParamRow& last = fixture.Last();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kv3API_IsParamSupported(last.model_id, last.name, last.value));
  }
  kv3API_SetSupportedParamTable(previous);
}
BENCHMARK(BM_IsParamSupported)->Arg(100)->Arg(100000);

void BM_LinearScanBaseline(benchmark::State& state) {
  Fixture fixture(static_cast<size_t>(state.range(0)));
  const Kv3SupportedParamRow& last = fixture.Last();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        LinearScan(fixture, last.model_id, last.name, last.value));
  }
}
BENCHMARK(BM_LinearScanBaseline)->Arg(100)->Arg(100000);

// ---- unpacking of a 12-bit field ------------------------------------------------------
constexpr uint32_t kUnpackWidth = 2448;
constexpr uint32_t kUnpackHeight = 2048;
constexpr size_t kUnpackPixels = size_t{kUnpackWidth} * kUnpackHeight;
constexpr size_t kUnpackPackedBytes = kUnpackPixels * 12 / 8;
constexpr size_t kUnpackOutputBytes = kUnpackPixels * 2;

// The packed bytes (every page touched) and the unpacked pixels.
struct UnpackField {
  UnpackField() : packed(kUnpackPackedBytes), unpacked(kUnpackPixels, 0) {
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(i * 167u + 13u);
  }
  std::vector<uint8_t> packed;
  std::vector<uint16_t> unpacked;
};

void SetUnpackCounters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kUnpackOutputBytes));
}

void BM_UnpackLegacy12(benchmark::State& state) {
  UnpackField images;
  auto camera = std::make_unique<_CAMERA>();
  std::memset(camera.get(), 0, sizeof(_CAMERA));
  camera->model_family = 1;
  auto field = std::make_unique<ZtFieldRecord>();
  std::memset(field.get(), 0, sizeof(ZtFieldRecord));
  field->format = 12;
  field->image_width = kUnpackWidth;
  field->image_height = kUnpackHeight;
  field->data = images.packed.data();
  field->data_bytes = static_cast<uint32_t>(images.packed.size());
  field->unpacked = images.unpacked.data();
  for (auto _ : state) {
    if (com_UnpackRawData(camera.get(), field.get()) != 0) {
      state.SkipWithError("unpacking failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  SetUnpackCounters(state);
}
BENCHMARK(BM_UnpackLegacy12)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: copying as many bytes as the unpackers write.
void BM_UnpackBaselineMemcpy12(benchmark::State& state) {
  UnpackField images;
  std::vector<uint8_t> source(kUnpackOutputBytes, 0x3C);
  for (auto _ : state) {
    std::memcpy(images.unpacked.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
  SetUnpackCounters(state);
}
BENCHMARK(BM_UnpackBaselineMemcpy12)->UseRealTime()->Unit(benchmark::kMillisecond);

// The image-processing library's unpacker (Mono12p to 16 bits) on the calling
// thread, as the legacy unpacker runs.
void BM_UnpackImageProcessing12(benchmark::State& state) {
  UnpackField images;
  ImageBuffer input;
  ImageBuffer output;
  input.SetFormat(0x010C0047);
  input.SetDimensionsSimple(kUnpackWidth, kUnpackHeight, 0);
  input.data = images.packed.data();
  input.state = ImageBuffer::kStateFilled;
  output.SetFormat(0x01100005);
  output.SetDimensionsSimple(kUnpackWidth, kUnpackHeight, 0);
  output.data = reinterpret_cast<uint8_t*>(images.unpacked.data());
  ImageProcessor stage;
  if (stage.SetProcessorType(KVP_PROC_TYPE_UnPacker) != KVPR_OK ||
      stage.SetThreadsCount(0) != KVPR_OK || stage.Initialize() != KVPR_OK) {
    state.SkipWithError("unpacking stage set-up failed");
  } else {
    stage.SetInputBuffer(&input);
    stage.SetOutputBuffer(&output);
    for (auto _ : state) {
      if (stage.ProcessImage() != KVPR_OK) {
        state.SkipWithError("unpacking failed");
        break;
      }
      benchmark::ClobberMemory();
    }
    stage.SetInputBuffer(nullptr);
    stage.SetOutputBuffer(nullptr);
  }
  input.data = nullptr;
  output.data = nullptr;
  SetUnpackCounters(state);
}
BENCHMARK(BM_UnpackImageProcessing12)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- timing-generator sequence compile ------------------------------------------------

// A three-field mode with every sweep program, the shutter pulse and a Vsub
// change against the previous mode (so the AFE reloads and the frame loop is
// emitted twice).
constexpr const char* kSequenceProfile[] = {
    "-Vfield = 1100", "-NCR = 1", "-MinGain = 0", "-MaxGain = 36", "-kVsub = 10",
    ":ModeCnt = 0", ":dwCx = 1600", ":dwCy = 1200", ":dwFields = 3", ":HW_BinX = 1",
    ":HW_BinY = 1", ":Htotal = 1800", ":Vskip = 4", ":VblackT = 4", ":VgapT = 2",
    ":VgapB = 2", ":VblackB = 2", ":VdummyB = 1", ":TG_Freq = 40000000", ":RP_offs = 0.00001",
    ":RP0 = RP0F", ":RP1 = RP1F", ":RP2 = RP2F", ":RD = RD1", ":HSWP = HSW", ":HSSEL = 0",
    ":FSEL = 0", ":CH_REV = 1",
    "/H1US 2 40", ".00001 FFFFF", "/H10US 2 400", ".00002 FFFFF", "/SHT 2 80", ".00003 FFFFF",
    "/SWP1 2 60", ".00004 FFFFF", "/SWP2 2 120", ".00005 FFFFF", "/SWP4 2 240", ".00006 FFFFF",
    "/SWP8 2 480", ".00007 FFFFF", "/RD1 2 1800", ".00008 FFFFF", "/HSW 2 300", ".00009 FFFFF",
    "/RP0F 2 900", ".0000A FFFFF", "/RP1F 2 900", ".0000B FFFFF", "/RP2F 2 900", ".0000C FFFFF",
};

struct SequenceFixture {
  std::unique_ptr<_CAMERA> camera = std::make_unique<_CAMERA>();
  TGModeDescriptor previous{};
  TGModeDescriptor next{};

  SequenceFixture() {
    std::memset(camera.get(), 0, sizeof(_CAMERA));
    camera->model_family = 1;
    com_ParseModeTable(camera.get(), nullptr);
    for (const char* line : kSequenceProfile) com_ParseModeTable(camera.get(), line);
    *ztctx::packet_size(camera.get()) = 4096;
    *ztctx::pptb(camera.get()) = *ztctx::pptb_working(camera.get()) = 100;
    previous.row = next.row = *comModeRecordOf(camera.get(), 0);
    previous.rows = next.rows = 1200;
    previous.effective_bits = 12;
    previous.vsub = 1.0;
    next.vsub = 2.0;
    next.tuning_reload = 1;
    next.requested_bits = 12;
    next.exposure_seconds = 0.02;
    next.gain_db = 12.0;
  }
};

void BM_CompileTGSequence(benchmark::State& state) {
  SequenceFixture fixture;
  TGSequenceBuilder* builder = tgLoadBuilder(fixture.camera.get());
  for (auto _ : state) {
    int32_t result = zf_CompileTGSequence(fixture.camera.get(), &fixture.previous, &fixture.next,
                                          builder, 1);
    benchmark::DoNotOptimize(result);
  }
  state.counters["steps"] = builder->step_count;
}
BENCHMARK(BM_CompileTGSequence)->Unit(benchmark::kMicrosecond);

void BM_CompileBaselineMemcpy(benchmark::State& state) {
  SequenceFixture fixture;
  std::vector<uint8_t> copy(sizeof(TGSequenceBuilder));
  const TGSequenceBuilder* builder = tgLoadBuilder(fixture.camera.get());
  for (auto _ : state) {
    std::memcpy(copy.data(), builder, copy.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CompileBaselineMemcpy)->Unit(benchmark::kMicrosecond);

// ---- correction neighbours of a bad-pixel list --------------------------------------

constexpr uint32_t kNeighbourSide = 4096;
constexpr uint32_t kNeighbourPoints = 100000;
// The context's shared-memory object is w5api_BE4C0001, this benchmark's own.
constexpr uint32_t kNeighbourContextId = 0xBE4C0001u;

// A context of this process whose current mode 0 is an unbinned square of
// `side` pixels, answered by the library's mode queries: false when the
// context cannot be had.
bool MakeSquareModeContext(ZTDEVICEHANDLE* handle, uint32_t context_id, uint32_t side) {
  handle->signature = kZtHandleSignature;
  if (ztCreateCameraContext(handle, context_id, "bench") != KV_OK) return false;
  _CAMERA* camera = handle->camera;
  camera->camera_ftbl.GetModeEx = zf_GetModeEx;
  camera->camera_ftbl.GetModeDescriptor = com_GetModeDescriptor;
  camera->camera_ftbl.GetModeSkipping = com_GetModeSkipping;
  *ztctx::mode_count(camera) = 1;
  ztSettingsStateOf(camera)->mode = 0;
  ZtModeRecord* row = comModeRecordOf(camera, 0);
  row->dwBinX = row->dwBinY = 1;
  row->Htotal = row->total_lines = static_cast<int32_t>(side);
  return true;
}

// A context of this process whose current mode 0 has an unbinned 4096 x 4096
// frame, answered by the library's mode queries, and a list of 100,000
// distinct dark points spread over the frame by a fixed generator.
struct NeighbourFixture {
  std::unique_ptr<ZTDEVICEHANDLE> handle = std::make_unique<ZTDEVICEHANDLE>();
  BADPIXELSTATISTICS list{};
  bool ready = false;

  NeighbourFixture() {
    KvLogQuietScope quiet;
    if (!MakeSquareModeContext(handle.get(), kNeighbourContextId, kNeighbourSide)) return;
    // The entries as the parser leaves them (points, then the end marker),
    // written directly: adding 100,000 entries one by one with the duplicate
    // search would take far longer than the run.
    list.entries =
        static_cast<BadPixelEntry*>(std::calloc(kNeighbourPoints + 1, sizeof(BadPixelEntry)));
    if (list.entries == nullptr) return;
    std::vector<uint8_t> taken(size_t{kNeighbourSide} * kNeighbourSide);
    uint32_t state = 12345;
    uint32_t count = 0;
    while (count < kNeighbourPoints) {
      state = state * 1664525u + 1013904223u;
      const uint32_t cell = state >> 8;  // 24 bits: one of 4096 x 4096
      if (taken[cell] != 0) continue;
      taken[cell] = 1;
      const auto x = static_cast<int32_t>(cell % kNeighbourSide);
      const auto y = static_cast<int32_t>(cell / kNeighbourSide);
      list.entries[count++] = BadPixelEntry{kBplDarkPoint, x, y, 0, {}, {}};
    }
    list.entries[count] = BadPixelEntry{kBplEnd, 0, 0, 0, {}, {}};
    list.entry_count = count + 1;
    list.points = static_cast<int32_t>(count);
    ready = true;
  }
  ~NeighbourFixture() {
    KvLogQuietScope quiet;
    std::free(list.entries);
    if (handle->camera != nullptr) ztCleanupCameraContext(handle.get());
  }
};

void BM_EvaluateCorrectionPixels(benchmark::State& state) {
  NeighbourFixture fixture;
  if (!fixture.ready) {
    state.SkipWithError("the context or the list could not be made");
    return;
  }
  for (auto _ : state) {
    int32_t result = ztEvaluateCorrectionPixels(fixture.handle.get(), &fixture.list, 0);
    benchmark::DoNotOptimize(result);
    if (result != 0) {
      state.SkipWithError("the evaluation failed");
      break;
    }
  }
  state.counters["points"] = kNeighbourPoints;
}
BENCHMARK(BM_EvaluateCorrectionPixels)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EvaluateBaselineMemset(benchmark::State& state) {
  std::vector<uint16_t> map(size_t{kNeighbourSide} * kNeighbourSide);
  for (auto _ : state) {
    std::memset(map.data(), 0, map.size() * sizeof(uint16_t));
    benchmark::DoNotOptimize(map.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EvaluateBaselineMemset)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- averaging of a 16-bit frame --------------------------------------------------------

constexpr uint32_t kAverageWidth = 2448;
constexpr uint32_t kAverageHeight = 2048;

// A camera context of this process (not a shared one: the averaging reads
// only its own state) with the recursive filter at weight 50 and a 16-bit
// frame of the zf line as its current frame.
struct AverageFixture {
  struct Free {
    void operator()(_CAMERA* camera) const { std::free(camera); }
  };
  std::unique_ptr<_CAMERA, Free> camera{static_cast<_CAMERA*>(std::calloc(1, sizeof(_CAMERA)))};
  std::unique_ptr<ZTFRAMEBUFFER> frame = std::make_unique<ZTFRAMEBUFFER>();
  std::vector<uint16_t> samples;

  AverageFixture() : samples(size_t{kAverageWidth} * kAverageHeight) {
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<uint16_t>((i * 2654435761u) >> 16);
    }
    frame->head.data = samples.data();
    frame->head.width = kAverageWidth;
    frame->head.height = kAverageHeight;
    frame->head.line_pitch = kAverageWidth * 2;
    frame->fields[0].active_lines = static_cast<int32_t>(kAverageHeight);
    if (camera == nullptr) return;
    camera->model_family = 1;
    ZtAcquisitionState* state = ztAcquisitionStateOf(camera.get());
    state->current_frame = &frame->head;
    state->averaging = ZtAveragingParams{0, 1, 1, 0, 50};
  }
  ~AverageFixture() {
    if (camera != nullptr) ztFreeAveraging(camera.get());
  }
};

void BM_AverageRecursive16(benchmark::State& state) {
  AverageFixture fixture;
  if (fixture.camera == nullptr) {
    state.SkipWithError("no context");
    return;
  }
  // The first frame seeds the accumulator.
  ztAverageFrameBuffers(fixture.camera.get());
  if (ztAcquisitionStateOf(fixture.camera.get())->averaging_state.accumulator == nullptr) {
    state.SkipWithError("the accumulator could not be allocated");
    return;
  }
  for (auto _ : state) {
    ztAverageFrameBuffers(fixture.camera.get());
    benchmark::DoNotOptimize(fixture.samples.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAverageWidth *
                          kAverageHeight * 2);
}
BENCHMARK(BM_AverageRecursive16)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AverageBaselineMemcpy16(benchmark::State& state) {
  AverageFixture fixture;
  std::vector<uint16_t> copy(fixture.samples.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), fixture.samples.data(), copy.size() * sizeof(uint16_t));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAverageWidth *
                          kAverageHeight * 2);
}
BENCHMARK(BM_AverageBaselineMemcpy16)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- colour conversion of a 12-bit RGGB frame ----------------------------------------

constexpr int32_t kColourWidth = 2448;
constexpr int32_t kColourHeight = 2048;

// The frame's value at (x, y): smooth gradients per colour site, 12 bits.
uint16_t ColourSample(int32_t x, int32_t y) {
  const bool red = (x & 1) == 0 && (y & 1) == 0;
  const bool blue = (x & 1) == 1 && (y & 1) == 1;
  const int32_t base = red ? x : (blue ? y : (x + y) / 2);
  return static_cast<uint16_t>((base * 37 + (x ^ y) % 97) & 0xFFF);
}

// The frame buffer set over the frame in the split layout (even columns in
// the first half of a line, odd ones in the second).
struct ColourFrame {
  std::unique_ptr<ZTFRAMEBUFFER> frame = std::make_unique<ZTFRAMEBUFFER>();
  std::vector<uint16_t> split;
  ColourFrame() : split(size_t{kColourWidth} * kColourHeight) {
    const size_t half = kColourWidth / 2;
    for (int32_t y = 0; y < kColourHeight; ++y) {
      uint16_t* line = split.data() + static_cast<size_t>(y) * kColourWidth;
      for (int32_t x = 0; x < kColourWidth; ++x) {
        line[(x & 1) == 0 ? x / 2 : half + x / 2] = ColourSample(x, y);
      }
    }
    frame->head.data = split.data();
    frame->head.line_pitch = kColourWidth * 2;
    frame->head.format = 12;
    frame->head.black_level = 64.0;
    ZtFieldRecord& record = frame->fields[0];
    record.format = 12;
    record.mosaic = 1;
    record.bitmap_width = kColourWidth;
    record.active_lines = kColourHeight;
    record.buffer_lines = kColourHeight;
  }
};

void SetColourCounters(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kColourWidth *
                          kColourHeight);
}

void BM_ColorConvertLegacy8(benchmark::State& state) {
  ColourFrame source;
  ZtProcessingOptions options{};
  options.white_balance[0] = 1.6;
  options.white_balance[1] = 1.0;
  options.white_balance[2] = 1.4;
  for (int i = 0; i < 4; ++i) options.color_matrix[i * 5] = 1.0;
  options.gamma[0] = options.gamma[1] = 0.45;
  options.decimation = 1;
  options.bytes_per_pixel = 8;
  std::vector<uint8_t> output(size_t{3} * kColourWidth * kColourHeight);
  ZTGETBITMAP request{};
  request.data = output.data();
  request.pitch = kColourWidth;
  request.rows = kColourHeight;
  request.plane_height = kColourHeight;
  request.bytes_per_pixel = 3;
  ZtBitmapContext* context = nullptr;
  for (auto _ : state) {
    if (ztBuildColorBitmapContext(&context, source.frame.get(), &options, 0) != 0 ||
        ztCopyPacked8(&request, context) != 1) {
      state.SkipWithError("colour conversion failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  ztFreeBitmapContext(&context);
  SetColourCounters(state);
}
BENCHMARK(BM_ColorConvertLegacy8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: OpenCV's Bayer RG demosaic of the same frame in 8 bits.
void BM_ColorConvertOpenCV(benchmark::State& state) {
  cv::Mat bayer(kColourHeight, kColourWidth, CV_8UC1);
  for (int32_t y = 0; y < kColourHeight; ++y) {
    uint8_t* row = bayer.ptr<uint8_t>(y);
    for (int32_t x = 0; x < kColourWidth; ++x) {
      row[x] = static_cast<uint8_t>(ColourSample(x, y) >> 4);
    }
  }
  cv::Mat bgr(kColourHeight, kColourWidth, CV_8UC3);
  for (auto _ : state) {
    cv::cvtColor(bayer, bgr, cv::COLOR_BayerRG2BGR);
    benchmark::DoNotOptimize(bgr.data);
    benchmark::ClobberMemory();
  }
  state.counters["threads"] = cv::getNumThreads();
  SetColourCounters(state);
}
BENCHMARK(BM_ColorConvertOpenCV)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the zf packet store ----------------------------------------------------------------

constexpr uint32_t kStoreWidth = 2048;
constexpr uint32_t kStoreLines = 1024;
constexpr uint32_t kStoreChunk = 8192;
constexpr uint32_t kStorePayload = kStoreChunk - kZfPacketHeaderSize;
constexpr size_t kStorePackedBytes = size_t{kStoreWidth} * kStoreLines * 12 / 8;
constexpr uint32_t kStorePackets =
    static_cast<uint32_t>((kStorePackedBytes + kStorePayload - 1) / kStorePayload);

// The packets of one field back to back, as a transfer block holds them,
// and a field buffer of the family's layout for them.
struct PacketStoreFixture {
  struct Free {
    void operator()(void* block) const { std::free(block); }
  };
  std::unique_ptr<_CAMERA, Free> camera{static_cast<_CAMERA*>(std::calloc(1, sizeof(_CAMERA)))};
  std::vector<uint8_t> packets;
  std::unique_ptr<uint8_t, Free> block;
  ZtFieldRecord* field = nullptr;

  PacketStoreFixture() : packets(size_t{kStorePackets} * kStoreChunk) {
    for (uint32_t i = 0; i < kStorePackets; ++i) {
      uint8_t* packet = packets.data() + size_t{i} * kStoreChunk;
      ZfPacketHeader header{};
      header.index = i;
      header.flags = 12;
      header.field_number = 1;
      std::memcpy(packet, &header, sizeof(header));
      for (uint32_t b = 0; b < kStorePayload; ++b) {
        const uint32_t at = i * kStorePayload + b;
        packet[kZfPacketHeaderSize + b] = static_cast<uint8_t>(at * 167u + 13u);
      }
    }
    const size_t size = size_t{kStoreWidth} * kStoreLines * 2 + kZfFieldExtraBytes;
    block.reset(static_cast<uint8_t*>(GlobalAlloc(GMEM_ZEROINIT, size)));
    if (camera == nullptr || block == nullptr) return;
    *ztctx::packet_size(camera.get()) = kStoreChunk;
    field = reinterpret_cast<ZtFieldRecord*>(block.get());
    const uintptr_t start = reinterpret_cast<uintptr_t>(block.get());
    const uintptr_t pixels = (start + kZfFieldDataOffset + 63) & ~uintptr_t{63};
    field->unpacked = reinterpret_cast<uint16_t*>(pixels);
    field->data = reinterpret_cast<const uint8_t*>(pixels);
    field->allocated_size = static_cast<uint32_t>(size);
    field->format = 12;
    field->descriptor.row.Htotal = kStoreWidth;
    field->descriptor.lines_per_field = kStoreLines;
  }
};

void SetStoreCounters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStorePackets *
                          kStorePayload);
}

void BM_ZfPacketStore12(benchmark::State& state) {
  PacketStoreFixture fixture;
  if (fixture.field == nullptr) {
    state.SkipWithError("no context or field buffer");
    return;
  }
  for (auto _ : state) {
    // A new field in the same buffer, as the worker prepares it.
    fixture.field->packets_received = 0;
    fixture.field->packets_lost = 0;
    int32_t complete = 0;
    for (uint32_t i = 0; i < kStorePackets; ++i) {
      complete = zf_WorkerFrameHook(fixture.camera.get(), fixture.field,
                                    fixture.packets.data() + size_t{i} * kStoreChunk);
    }
    if (complete != 1 || fixture.field->packets_lost != 0) {
      state.SkipWithError("the field was not completed");
      break;
    }
    benchmark::ClobberMemory();
  }
  SetStoreCounters(state);
}
BENCHMARK(BM_ZfPacketStore12)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: copying the same payload bytes out of the same packets.
void BM_ZfPacketStoreBaselineMemcpy12(benchmark::State& state) {
  PacketStoreFixture fixture;
  std::vector<uint8_t> copy(size_t{kStorePackets} * kStorePayload);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kStorePackets; ++i) {
      std::memcpy(copy.data() + size_t{i} * kStorePayload,
                  fixture.packets.data() + size_t{i} * kStoreChunk + kZfPacketHeaderSize,
                  kStorePayload);
    }
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  SetStoreCounters(state);
}
BENCHMARK(BM_ZfPacketStoreBaselineMemcpy12)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- descrambling of the za stream ---------------------------------------------------
constexpr size_t kDescrambleBytes = size_t{5} << 20;
constexpr size_t kDescrambleSegment = 1024;

void SetDescrambleCounters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kDescrambleBytes));
}

// The payload (every page touched). Descrambling is its own inverse: the
// iterations alternate between the two forms of the same bytes.
std::vector<uint8_t> DescramblePayload() {
  std::vector<uint8_t> payload(kDescrambleBytes);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 151u + 7u);
  return payload;
}

void BM_ZaDescramble5MiB(benchmark::State& state) {
  std::vector<uint8_t> payload = DescramblePayload();
  zaScramblerBuild();
  for (auto _ : state) {
    for (size_t at = 0; at < payload.size(); at += kDescrambleSegment) {
      zaDescrambleSegment(payload.data() + at, kDescrambleSegment);
    }
    benchmark::DoNotOptimize(payload.data());
    benchmark::ClobberMemory();
  }
  SetDescrambleCounters(state);
}
BENCHMARK(BM_ZaDescramble5MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: copying the same 5 MiB.
void BM_ZaDescrambleBaselineMemcpy5MiB(benchmark::State& state) {
  const std::vector<uint8_t> payload = DescramblePayload();
  std::vector<uint8_t> copy(kDescrambleBytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  SetDescrambleCounters(state);
}
BENCHMARK(BM_ZaDescrambleBaselineMemcpy5MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the zk acquisition worker's frame walk ----------------------------------------------
// Four 1280 x 1024 12-bit packed zk frames laid out in a ring of 64 KiB
// transfers, walked by the shared field worker with the zk rules as fast as
// it takes them (the end markers the walk clears are put back first).
constexpr uint32_t kZkBenchTransfer = 65536;
constexpr uint32_t kZkBenchFrames = 4;
constexpr uint8_t kZkBenchSet = 3;

struct ZkBenchRing {
  ZkBenchRing() {
    camera = static_cast<_CAMERA*>(std::calloc(1, sizeof(_CAMERA)));
    camera->model_family = 5;
    camera->mutex_359512 = CreateMutex(nullptr, FALSE, nullptr);
    camera->event_359528 = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    camera->event_63896 = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    *ztctx::packet_header_size(camera) = 16;
    TGModeDescriptor* set = tgRingDescriptor(camera, kZkBenchSet);
    set->ring_slot = kZkBenchSet;
    set->sequence = 1;
    set->width = 1280;
    set->height = 1024;
    set->effective_bits = 12;
    set->row.dwBinX = 1;
    set->row.dwBinY = 1;
    ZtAcquisitionState* acquisition = ztAcquisitionStateOf(camera);
    acquisition->field_buffer_count = 4;
    acquisition->field_records = records;
    const uint8_t format = 12 | kZkFormatPacked;
    payload = zkExpectedPayload(set, format);
    per_frame = (payload + kZkHeaderSize + 2 + kZkBenchTransfer - 1) / kZkBenchTransfer;
    ring.assign(size_t{per_frame} * kZkBenchFrames * kZkBenchTransfer, 0);
    for (uint32_t f = 0; f < kZkBenchFrames; ++f) {
      uint8_t* at = ring.data() + size_t{f} * per_frame * kZkBenchTransfer;
      ZkFrameHeader header{};
      header.version = kZkHeaderVersion;
      header.time_low = f * 1000;
      header.format = format;
      header.timing_set = kZkBenchSet;
      header.magic = kZkMagicFrame;
      header.frame_number = f;
      std::memcpy(at, &header, sizeof(header));
      for (uint32_t i = 0; i < payload; ++i) {
        at[kZkHeaderSize + i] = static_cast<uint8_t>(i * 7 + f);
      }
    }
  }
  ~ZkBenchRing() {
    for (ZtFieldRecord* r : records) {
      if (r != nullptr) std::free(r->unpacked);
      std::free(r);
    }
    CloseHandle(camera->mutex_359512);
    CloseHandle(camera->event_359528);
    CloseHandle(camera->event_63896);
    std::free(camera);
  }
  void PutMarkers() {
    for (uint32_t f = 0; f < kZkBenchFrames; ++f) {
      uint8_t* at =
          ring.data() + size_t{f} * per_frame * kZkBenchTransfer + kZkHeaderSize + payload;
      const uint16_t marker = kZkEndMarker;
      std::memcpy(at, &marker, sizeof(marker));
    }
  }

  _CAMERA* camera = nullptr;
  ZtFieldRecord* records[4] = {};
  std::vector<uint8_t> ring;
  uint32_t payload = 0;
  uint32_t per_frame = 0;
};

void BM_ZkWorkerFrames(benchmark::State& state) {
  ZkBenchRing bench;
  ComFieldWalker walker(nullptr, bench.camera, zkWorkerRules(),
                        ztAcquisitionStateOf(bench.camera), kZkBenchTransfer, kZkPacketLarge,
                        bench.ring.data() + bench.ring.size());
  const size_t transfers = bench.ring.size() / kZkBenchTransfer;
  for (auto _ : state) {
    bench.PutMarkers();
    for (size_t t = 0; t < transfers; ++t) {
      walker.Walk(bench.ring.data() + t * kZkBenchTransfer);
    }
    benchmark::ClobberMemory();
  }
  const uint32_t completed = ztAcquisitionStateOf(bench.camera)->counters[2];
  if (completed != state.iterations() * kZkBenchFrames) state.SkipWithError("frames were lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kZkBenchFrames *
                          bench.payload);
  state.counters["frames"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kZkBenchFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZkWorkerFrames)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The baseline: copying the same frames' bytes.
void BM_ZkWorkerBaselineMemcpy(benchmark::State& state) {
  ZkBenchRing bench;
  std::vector<uint8_t> copy(bench.ring.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bench.ring.data(), bench.ring.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kZkBenchFrames *
                          bench.payload);
}
BENCHMARK(BM_ZkWorkerBaselineMemcpy)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- correction of the current frame ----------------------------------------------------

constexpr uint32_t kCorrectSide = 2048;
constexpr uint32_t kCorrectPoints = kCorrectSide * kCorrectSide / 1000;  // 0.1 %
// The context's shared-memory object is w5api_BE4C0002, this benchmark's own.
constexpr uint32_t kCorrectContextId = 0xBE4C0002u;

// The defect positions: distinct, spread over the frame by a fixed generator.
std::vector<std::pair<int32_t, int32_t>> CorrectPoints() {
  std::vector<uint8_t> taken(size_t{kCorrectSide} * kCorrectSide);
  std::vector<std::pair<int32_t, int32_t>> points;
  uint32_t state = 4711;
  while (points.size() < kCorrectPoints) {
    state = state * 1664525u + 1013904223u;
    const uint32_t cell = state >> 10;  // 22 bits: one of 2048 x 2048
    if (taken[cell] != 0) continue;
    taken[cell] = 1;
    points.emplace_back(static_cast<int32_t>(cell % kCorrectSide),
                        static_cast<int32_t>(cell / kCorrectSide));
  }
  return points;
}

// A context of this process with an unbinned 2048 x 2048 first-bank mode, its
// current frame (an unprocessed 16-bit frame buffer set) and the list with
// the neighbours the library chose for it.
struct CorrectFixture {
  std::unique_ptr<ZTDEVICEHANDLE> handle = std::make_unique<ZTDEVICEHANDLE>();
  BADPIXELSTATISTICS list{};
  ZTFRAMEBUFFER* frame = nullptr;
  size_t frame_bytes = size_t{kCorrectSide} * kCorrectSide * 2;
  bool ready = false;

  CorrectFixture() {
    KvLogQuietScope quiet;
    if (!MakeSquareModeContext(handle.get(), kCorrectContextId, kCorrectSide)) return;
    _CAMERA* camera = handle->camera;
    ZtModeRecord* row = comModeRecordOf(camera, 0);
    row->HW_BinX = row->HW_BinY = 1;
    row->dwCx = row->dwCy = static_cast<int32_t>(kCorrectSide);

    frame = static_cast<ZTFRAMEBUFFER*>(
        std::calloc(1, kZtFrameBufferHeaderSize + frame_bytes));
    if (frame == nullptr) return;
    auto* pixels = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(frame) +
                                               kZtFrameBufferHeaderSize);
    for (size_t i = 0; i < frame_bytes / 2; ++i) pixels[i] = static_cast<uint16_t>(i * 131u >> 3);
    frame->head.data = pixels;
    frame->head.width = frame->head.height = kCorrectSide;
    frame->head.line_pitch = kCorrectSide * 2;
    frame->field_count = 1;
    TGModeDescriptor& d = frame->fields[0].descriptor;
    d.row = *row;
    d.width = d.height = kCorrectSide;
    d.lines_per_field = kCorrectSide;
    ztAcquisitionStateOf(camera)->current_frame = &frame->head;

    // The entries as the parser leaves them, then the library's neighbours.
    list.entries =
        static_cast<BadPixelEntry*>(std::calloc(kCorrectPoints + 1, sizeof(BadPixelEntry)));
    if (list.entries == nullptr) return;
    uint32_t count = 0;
    for (const auto& [x, y] : CorrectPoints()) {
      list.entries[count++] = BadPixelEntry{kBplDarkPoint, x, y, 0, {}, {}};
    }
    list.entries[count] = BadPixelEntry{kBplEnd, 0, 0, 0, {}, {}};
    list.entry_count = count + 1;
    list.points = static_cast<int32_t>(count);
    ready = ztEvaluateCorrectionPixels(handle.get(), &list, 0) == KV_OK;
  }
  ~CorrectFixture() {
    KvLogQuietScope quiet;
    std::free(list.entries);
    if (handle->camera != nullptr) {
      ztAcquisitionStateOf(handle->camera)->current_frame = nullptr;
      ztCleanupCameraContext(handle.get());
    }
    std::free(frame);
  }
};

void BM_CorrectBadPixelsZk(benchmark::State& state) {
  CorrectFixture fixture;
  if (!fixture.ready) {
    state.SkipWithError("the context, frame or list could not be made");
    return;
  }
  for (auto _ : state) {
    const int32_t result = zk_CorrectBadPixels(fixture.handle.get(), &fixture.list);
    if (result != KV_OK) {
      state.SkipWithError("the correction failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.counters["defect_pixels"] = kCorrectPoints;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fixture.frame_bytes));
}
BENCHMARK(BM_CorrectBadPixelsZk)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CorrectBaselineMemcpy(benchmark::State& state) {
  std::vector<uint8_t> source(size_t{kCorrectSide} * kCorrectSide * 2, 7);
  std::vector<uint8_t> copy(source.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_CorrectBaselineMemcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

// The image-processing library's bad-pixel stage, in place on the calling
// thread, with the same points in its current list.
void BM_CorrectImageProcessingStage(benchmark::State& state) {
  constexpr uint32_t kMono16 = 0x01100007;
  std::vector<uint8_t> pixels(size_t{kCorrectSide} * kCorrectSide * 2);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 131u >> 3);
  ImageBuffer buffer;
  buffer.SetFormat(kMono16);
  buffer.SetDimensionsSimple(kCorrectSide, kCorrectSide, 0);
  buffer.data = pixels.data();
  buffer.state = ImageBuffer::kStateFilled;
  ImageProcessor stage;
  auto command = [&stage](uint32_t selector, uint32_t value) {
    return stage.SetParamDouble("image_correction_selector", selector) == KVPR_OK &&
           stage.SetParamDouble("image_correction_value", value) == KVPR_OK;
  };
  bool ready = stage.SetProcessorType(KVP_PROC_TYPE_BadPixelsCorrection) == KVPR_OK &&
               stage.SetThreadsCount(0) == KVPR_OK && stage.Initialize() == KVPR_OK &&
               stage.SetParamDouble("ImageWidthFull", kCorrectSide) == KVPR_OK &&
               stage.SetParamDouble("ImageHeightFull", kCorrectSide) == KVPR_OK;
  BADITEMSLIST* list = ready ? BPL_CurrentList(BPL_GetEnv(&stage)) : nullptr;
  ready = list != nullptr;
  for (const auto& [x, y] : ready ? CorrectPoints() : std::vector<std::pair<int32_t, int32_t>>{}) {
    // Distinct by construction: entered without the duplicate scan.
    if (AddPixel(&list->points, kBplTypePoint, 0, x, y, list->next_id, false) != KVPR_OK) {
      ready = false;
      break;
    }
    ++list->next_id;
  }
  // Bring the list up to date and switch the correction on.
  if (!ready || !command(9, 1) || !command(13, 1)) {
    state.SkipWithError("bad-pixel stage set-up failed");
    buffer.data = nullptr;
    return;
  }
  stage.SetInPlaceProcessing(true);
  stage.SetInputBuffer(&buffer);
  for (auto _ : state) {
    if (stage.ProcessImage() != KVPR_OK) {
      state.SkipWithError("bad-pixel stage failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  stage.SetInputBuffer(nullptr);
  buffer.data = nullptr;
  state.counters["defect_pixels"] = kCorrectPoints;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(pixels.size()));
}
BENCHMARK(BM_CorrectImageProcessingStage)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
