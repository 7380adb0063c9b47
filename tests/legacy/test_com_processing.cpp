// Frame processing through the image processors of an opened camera (the
// harness's virtual camera with a za model row, whose context owns its eight
// processors): com_ProcessFieldImage called directly with a field record, a
// request whose data the test owns and two image buffers. Covers the
// classification of the requested formats, the scratch buffer, the crop of
// the request's margins, demosaicing (with the camera's output settings) of
// colour and monochrome data, the flat-field and colour-management switches,
// processors that refuse their buffers, and com_SetImageDimensions.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProcessing.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zaEntrySet.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztHardwareInit.h"
#include "tests/support/legacy_camera_harness.h"

namespace com_processing_test {
namespace {

using kvtest::LegacyCameraHarness;

constexpr uint32_t kZaModel = 0x5A413031;  // "ZA01"

// Pixel formats.
constexpr uint32_t kMono8 = 0x01080001;
// Bits 16 to 23 of a code give the space one pixel takes: 0x10 is 16 bits, so 10-, 12- and 14-bit
// samples each sit in a 16-bit word and count as 2 bytes per pixel in the tests below.
constexpr uint32_t kMono10 = 0x01100003;
constexpr uint32_t kMono12 = 0x01100005;
constexpr uint32_t kMono14 = 0x01100025;
constexpr uint32_t kMono16 = 0x01100007;
constexpr uint32_t kBayerGR8 = 0x01080008;
constexpr uint32_t kBayerRG8 = 0x01080009;
constexpr uint32_t kBayerBG8 = 0x0108000B;
constexpr uint32_t kBayerRG10 = 0x0110000D;
constexpr uint32_t kBayerGB12 = 0x01100012;
constexpr uint32_t kBayerRG12 = 0x01100011;
constexpr uint32_t kBayerRG14 = 0x0110010A;
constexpr uint32_t kBayerBG14 = 0x0110010C;
// By the same bits, 0x18 is 3 bytes per pixel, 0x20 is 4, 0x30 is 6 and 0x40 is 8. These are the
// factors by which the scratch buffer is sized for the demosaiced formats.
constexpr uint32_t kRGB8 = 0x02180014;
constexpr uint32_t kBGR8 = 0x02180015;
constexpr uint32_t kRGB8Planar = 0x02180021;
constexpr uint32_t kBGRa8 = 0x02200017;
constexpr uint32_t kRGB16Planar = 0x02300024;
constexpr uint32_t kRGB16 = 0x02300033;
constexpr uint32_t kBGR16 = 0x0230004B;
constexpr uint32_t kBGRa16 = 0x02400051;

// Places of the processors in the context.
constexpr uint32_t kDemosaicPlace = 0;
// The places index camera_->processors through Processor(), so they have to follow the order in
// which the context holds its processors.
constexpr uint32_t kCropPlace = 2;
constexpr uint32_t kFlatFieldPlace = 4;
constexpr uint32_t kColourPlace = 7;

// Values for FieldOf. The refused cases also pass the bare mosaic numbers 2 and 7.
constexpr int32_t kMosaicNone = 0;
constexpr int32_t kMosaicRGGB = 1;

// Sample of column x, line y of the test images (12 bits).
uint16_t Gradient(uint32_t x, uint32_t y) { return static_cast<uint16_t>(100 + 3 * x + 50 * y); }

// A field record of a camera whose mode has the given mosaic.
std::unique_ptr<ZtFieldRecord> FieldOf(int32_t mosaic) {
  auto field = std::make_unique<ZtFieldRecord>();
  // Clears every byte, padding and any member with a default initialiser included, so a test
  // depends only on the two mosaic words set below. The cast to void* states that overwriting the
  // object as raw memory is intended.
  std::memset(static_cast<void*>(field.get()), 0, sizeof(ZtFieldRecord));
  // The mosaic is held both in the descriptor's row and in the field itself. Both get the same
  // value, so a result cannot depend on which of them is read.
  field->descriptor.row.ztMosaic = mosaic;
  field->mosaic = mosaic;
  return field;
}

// A request of a width x height image without margins, downsampling 1.
ZtProcessRequest RequestOf(uint32_t width, uint32_t height, uint32_t source, uint32_t wanted) {
  // Each axis has nine words: 0 to 3 are the leading margins, 4 the image size and 5 to 8 the
  // trailing margins. Zero-initialising therefore leaves an image without margins.
  ZtProcessRequest request{};
  request.horizontal[4] = width;
  request.vertical[4] = height;
  // The factors must not stay 0: com_SetImageDimensions refuses a downsampling of 0 on either axis
  // with 1001.
  request.secondary[2] = 1;
  request.secondary[3] = 1;
  request.source_format = source;
  request.output_format = wanted;
  return request;
}

// Image samples: 16-bit words, or bytes for 8-bit data.
struct Samples {
  // Only one of the two vectors is filled, and data() relies on that by taking the bytes when
  // there are no words. A request borrows the returned pointer, so the Samples must outlive the
  // Process call and must not grow in between.
  std::vector<uint16_t> words;
  std::vector<uint8_t> bytes;
  void* data() { return words.empty() ? static_cast<void*>(bytes.data()) : words.data(); }
};

// Stores the samples line by line without padding, so column x of line y is at index y * width +
// x.
Samples SamplesOf(uint32_t width, uint32_t height, uint32_t bits,
                  uint16_t (*value)(uint32_t, uint32_t)) {
  Samples samples;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (bits == 8) {
        samples.bytes.push_back(static_cast<uint8_t>(value(x, y)));
      } else {
        // The value is not masked to the bit depth, so the caller has to choose sizes that fit. At
        // 64 x 8 the largest Gradient is 100 + 189 + 350 = 639, within 10 bits; at 1000 x 12 it is
        // 100 + 2997 + 550 = 3647, within 12 bits.
        samples.words.push_back(value(x, y));
      }
    }
  }
  return samples;
}

Samples FlatSamples(uint32_t width, uint32_t height, uint16_t value) {
  Samples samples;
  // Widening to size_t first keeps the product from wrapping in 32 bits. The samples always go
  // into words, so this helper does not serve 8-bit data.
  samples.words.assign(size_t{width} * height, value);
  return samples;
}

// Replaces a processor's slots for the lifetime of the object.
class SlotsSwap {
 public:
  // The old slots are saved in the initialiser list, which runs before the body overwrites them.
  // The processor is borrowed and has to outlive the swap; a swap local to a test body ends before
  // TearDown closes the camera.
  SlotsSwap(ImageProcessor* processor, const ImageProcessorSlots& slots)
      : processor_(processor), saved_(processor->slots) {
    processor_->slots = slots;
  }
  ~SlotsSwap() { Restore(); }
  // May be called early and again by the destructor, since it writes back the same saved set each
  // time.
  void Restore() { processor_->slots = saved_; }
  // A copy would hold its own saved set and write it back at the end of its own lifetime, possibly
  // in the middle of another swap.
  SlotsSwap(const SlotsSwap&) = delete;
  SlotsSwap& operator=(const SlotsSwap&) = delete;

 private:
  ImageProcessor* processor_;
  ImageProcessorSlots saved_;
};

// Both capability queries are answered with a refusal in the tests, so the outcome does not depend
// on which of them the processing asks.
int32_t RefuseFormats(ImageProcessor*, uint32_t, uint32_t) { return KVPR_NOT_SUPPORTED; }
int32_t RefuseInput(ImageProcessor*, uint32_t, uint32_t*) { return KVPR_NOT_SUPPORTED; }

// A processor stand-in that records what it runs on and adds 7 to every
// 16-bit sample (or byte) of the active area of its buffer.
struct StandInRecord {
  // Counts calls of the partition function. With the single partition set by StandInPrepare that
  // is one per processed frame.
  int runs = 0;
  // The buffer pointers serve for comparison only, because the next Process call replaces the
  // buffers they point to. Format and dimensions are copied for the same reason.
  ImageBuffer* input = nullptr;
  ImageBuffer* output = nullptr;
  uint8_t* data = nullptr;
  uint32_t format = 0;
  ImageBufferDimensions dimensions{};
};
StandInRecord& StandIn() {
  // The slot functions receive only a processor or a partition context, so they reach the record
  // through this one static object. It outlives each test, which is why SetUp resets it.
  static StandInRecord record;
  return record;
}
int32_t StandInFormats(ImageProcessor*, uint32_t, uint32_t) { return KVPR_OK; }
int32_t StandInInput(ImageProcessor*, uint32_t input, uint32_t* output) {
  if (output != nullptr) *output = input;
  return KVPR_OK;
}
int32_t StandInPrepare(ImageProcessor* stage) {
  // One partition, because StandInPartition walks the whole image whatever partition it is given:
  // a second one would add 7 twice and count two runs.
  stage->active_partitions = 1;
  return KVPR_OK;
}
int32_t StandInPartition(PartitionContext* context) {
  ImageProcessor* stage = context->owner;
  StandInRecord& record = StandIn();
  // Counted before the output is checked, so a run without an output buffer still shows up in the
  // record.
  ++record.runs;
  record.input = stage->GetInputBuffer();
  record.output = stage->GetOutputBuffer();
  if (record.output == nullptr) return KVPR_INVALID_ARG;
  record.data = record.output->data;
  record.format = record.output->pixel_format;
  record.dimensions = record.output->dimensions;
  const ImageBufferDimensions& d = record.output->dimensions;
  const uint32_t bytes = record.output->bytes_per_pixel;
  // LinePadding is in bytes, not pixels: a 66 pixel BGR8 line with 6 bytes of padding has a pitch
  // of 66 * 3 + 6 = 204.
  const size_t pitch = size_t{static_cast<uint32_t>(d.TotalWidth)} * bytes + d.LinePadding;
  // The loops cover the total size, so margins still present in the buffer are changed along with
  // the image. Line padding is left alone.
  for (int32_t y = 0; y < d.TotalHeight; ++y) {
    uint8_t* line = record.output->data + y * pitch;
    if (bytes == 2) {
      for (int32_t x = 0; x < d.TotalWidth; ++x) {
        uint16_t v;
        // Copying through a local variable makes no demand on the alignment of the byte pointer
        // and avoids reading bytes through a uint16_t pointer.
        std::memcpy(&v, line + 2 * x, 2);
        v = static_cast<uint16_t>(v + 7);
        std::memcpy(line + 2 * x, &v, 2);
      }
    } else {
      // With other pixel sizes each byte is raised on its own, so for BGR8 all three channels of a
      // pixel go up by 7. A byte above 248 would wrap.
      for (size_t i = 0; i < size_t{static_cast<uint32_t>(d.TotalWidth)} * bytes; ++i) {
        line[i] = static_cast<uint8_t>(line[i] + 7);
      }
    }
  }
  return KVPR_OK;
}
ImageProcessorSlots StandInSlots(const ImageProcessorSlots& real) {
  ImageProcessorSlots slots = real;
  slots.IsCapableProcessingFormats = StandInFormats;
  slots.IsInputFormatSupported = StandInInput;
  slots.PrepareProcessing = StandInPrepare;
  slots.ProcessPartition = StandInPartition;
  return slots;
}

// The index counts 16-bit samples, not bytes, and the caller adds the line offset itself.
uint16_t WordAt(const void* data, size_t index) {
  uint16_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(data) + 2 * index, 2);
  return v;
}

// Opens a fresh camera for each test, with output settings under which a flat field has a
// predictable grey. Tests fill a request, call Process and then read the request, the two buffers,
// the scratch buffer and state_. A failed assertion in SetUp skips the test body but not TearDown.
class ComProcessing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the frame family is chosen before the camera is opened, and the hardware
    // is initialised before the processors are looked at.
    harness_ = std::make_unique<LegacyCameraHarness>(kZaModel);
    harness_->UseZaFrameFamily(kZaModel);
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    for (uint32_t place = 0; place < kContextProcessorCount; ++place) {
      ASSERT_NE(nullptr, camera_->processors[place]) << place;
    }
    state_ = ztAcquisitionStateOf(camera_);
    // Neutral output settings: unit gains, identity matrix, linear gamma.
    ZtFilterRecord* filter = ztOutputFilterOf(camera_);
    // The tests compare with FlatGrey, which knows only a linear gamma and no colour change, so
    // gains, matrix and gamma must not alter the grey by themselves.
    for (double& gain : filter->white_balance) gain = 1.0;
    // The matrix is 4 x 4, row by row, so its diagonal is at 0, 5, 10 and 15, the indices
    // divisible by 5.
    for (int i = 0; i < 16; ++i) filter->color_matrix[i] = i % 5 == 0 ? 1.0 : 0.0;
    filter->gamma[0] = 1.0;
    filter->gamma[1] = 1.0;
    filter->sharpness = 0.0;
    state_->black_level = 0;
    // Cleared so that a 1 after Process can only come from that call. A successful frame sets it
    // and a failed one leaves it at 0.
    state_->frame_processed = 0;
    *ztctx::extension_1402(camera_) = 0;
    *ztctx::extension_1404(camera_) = 0;
    StandIn() = StandInRecord{};
  }

  void TearDown() override {
    // TearDown also runs when Open failed in SetUp, and then there is no camera to uninitialise.
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    handle_ = nullptr;
    // Released last, since the camera behind the handle belongs to the harness and ztUninitialize
    // still needs it.
    harness_.reset();
  }

  ImageProcessor* Processor(uint32_t place) {
    // The context stores its processors as untyped pointers and keeps ownership, so the result
    // must not be deleted or used after the camera is closed.
    return static_cast<ImageProcessor*>(camera_->processors[place]);
  }
  // Read afresh on each call, because the buffer can be replaced when it grows and is null after
  // com_FreeProcessBuffer.
  void* Scratch() { return comStateOf(camera_)->process_buffer; }
  uint32_t ScratchSize() { return comStateOf(camera_)->process_buffer_size; }

  int32_t Process(const ZtFieldRecord& field, ZtProcessRequest* request, uint32_t bits) {
    // New buffers for each call keep settings of an earlier frame out of this one. They stay in
    // the fixture so that a test can inspect the output buffer afterwards.
    input_ = std::make_unique<ImageBuffer>();
    output_ = std::make_unique<ImageBuffer>();
    return com_ProcessFieldImage(handle_, camera_, &field, request, bits, input_.get(),
                                 output_.get());
  }

  // The BGR8 result of the request as an image (its line padding included).
  cv::Mat ResultImage(const ZtProcessRequest& request) {
    // The result words are the width in pixels, the number of lines and the padding per line in
    // bytes.
    const int width = static_cast<int>(request.result_words[0]);
    // The Mat only views the scratch buffer, so it has to be read before the next Process call.
    // Its step includes the padding, for example 66 * 3 + 6 = 204 bytes.
    return cv::Mat(static_cast<int>(request.result_words[1]), width, CV_8UC3, request.result,
                   static_cast<size_t>(width) * 3 + request.result_words[2]);
  }

  std::unique_ptr<LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  ZtAcquisitionState* state_ = nullptr;
  std::unique_ptr<ImageBuffer> input_;
  std::unique_ptr<ImageBuffer> output_;
};

// ---- the scratch buffer and the unconverted formats ----

TEST_F(ComProcessing, Mono12GrowsTheScratchBufferOnceAndKeepsIt) {
  // Starts without a buffer, so the size checked below is the one this first frame asks for.
  com_FreeProcessBuffer(camera_);
  auto field = FieldOf(kMosaicNone);
  Samples samples = SamplesOf(1000, 10, 12, Gradient);
  ZtProcessRequest request = RequestOf(1000, 10, kMono12, kMono12);
  request.data = samples.data();

  ASSERT_EQ(KV_OK, Process(*field, &request, 12));
  void* const scratch = Scratch();
  ASSERT_NE(nullptr, scratch);
  EXPECT_EQ(20320u, ScratchSize());  // 2 x (1000 + 16) x 10
  // The result is the scratch buffer itself, not a copy, so the next frame overwrites it.
  EXPECT_EQ(scratch, request.result);
  EXPECT_EQ(1000u, request.result_words[0]);
  EXPECT_EQ(10u, request.result_words[1]);
  // The 16 extra columns count only towards the allocation. The lines themselves are packed, which
  // is why the samples are found at y * 1000 + x.
  EXPECT_EQ(0u, request.result_words[2]);
  EXPECT_EQ(1, state_->frame_processed);
  EXPECT_EQ(kMono12, output_->pixel_format);
  for (uint32_t y : {0u, 5u, 9u}) {
    for (uint32_t x : {0u, 1u, 500u, 999u}) {
      EXPECT_EQ(Gradient(x, y), WordAt(request.result, size_t{y} * 1000 + x)) << x << "," << y;
    }
  }

  // The same size again, then a smaller image: the buffer stays.
  state_->frame_processed = 0;
  ASSERT_EQ(KV_OK, Process(*field, &request, 12));
  EXPECT_EQ(scratch, Scratch());
  EXPECT_EQ(20320u, ScratchSize());
  EXPECT_EQ(1, state_->frame_processed);
  ZtProcessRequest small = RequestOf(100, 4, kMono12, kMono12);
  // The 100 x 4 request reads just the first 400 of the 10000 words. It would need 2 x 116 x 4 =
  // 928 bytes, well within the 20320 already held.
  small.data = samples.data();
  ASSERT_EQ(KV_OK, Process(*field, &small, 12));
  EXPECT_EQ(scratch, Scratch());
  EXPECT_EQ(20320u, ScratchSize());

  // A larger one grows it.
  Samples large = SamplesOf(1000, 12, 12, Gradient);
  ZtProcessRequest larger = RequestOf(1000, 12, kMono12, kMono12);
  larger.data = large.data();
  ASSERT_EQ(KV_OK, Process(*field, &larger, 12));
  // 2 x (1000 + 16) x 12 bytes.
  EXPECT_EQ(24384u, ScratchSize());
  // Compared with the present scratch pointer and not the saved one, because growing may move the
  // buffer.
  EXPECT_EQ(Scratch(), larger.result);
}

TEST_F(ComProcessing, TheRequestsMarginsAreCroppedAway) {
  // Leading words 2, 0, 0, 1 and trailing 3, 0, 0, 0 across; 1 line above
  // and 2 below: the image is the 20 x 6 window at column 3, line 1.
  constexpr uint32_t kTotalWidth = 2 + 1 + 20 + 3;
  constexpr uint32_t kTotalHeight = 1 + 6 + 2;
  Samples samples = SamplesOf(kTotalWidth, kTotalHeight, 12, Gradient);
  ZtProcessRequest request = RequestOf(20, 6, kMono12, kMono12);
  // The leading words add up to the column offset, 2 + 1 = 3, and the leading lines to 1. The
  // trailing words enlarge the source to 26 x 9 without moving the window.
  request.horizontal[0] = 2;
  request.horizontal[3] = 1;
  request.horizontal[5] = 3;
  request.vertical[1] = 1;
  request.vertical[8] = 2;
  request.data = samples.data();
  auto field = FieldOf(kMosaicNone);

  ASSERT_EQ(KV_OK, Process(*field, &request, 12));
  EXPECT_EQ(20u, request.result_words[0]);
  EXPECT_EQ(6u, request.result_words[1]);
  for (uint32_t y = 0; y < 6; ++y) {
    for (uint32_t x = 0; x < 20; ++x) {
      // The first result sample is Gradient(3, 1) = 100 + 9 + 50 = 159. The result is indexed with
      // the cropped width of 20, not the 26 of the source.
      ASSERT_EQ(Gradient(x + 3, y + 1), WordAt(request.result, size_t{y} * 20 + x))
          << x << "," << y;
    }
  }
}

TEST_F(ComProcessing, TheSecondDataPointerIsUsedWhenItsFlagIsSet) {
  Samples first = FlatSamples(16, 4, 111);
  Samples second = FlatSamples(16, 4, 222);
  ZtProcessRequest request = RequestOf(16, 4, kMono12, kMono12);
  // Both pointers are set for both runs, so only the flag can decide between them.
  request.data = first.data();
  request.second_data = second.data();
  auto field = FieldOf(kMosaicNone);

  ASSERT_EQ(KV_OK, Process(*field, &request, 12));
  EXPECT_EQ(111u, WordAt(request.result, 17));
  request.flags = kZtProcessSecondData;
  ASSERT_EQ(KV_OK, Process(*field, &request, 12));
  EXPECT_EQ(222u, WordAt(request.result, 17));
}

// ---- the requested formats ----

struct RefusedCase {
  const char* what;
  uint32_t source;
  uint32_t wanted;
  int32_t mosaic;
  uint32_t bits;
  int32_t expected;
};

// Besides the error code, each case checks that the request is left as it was, that no frame is
// marked as processed and that no scratch buffer is allocated.
TEST_F(ComProcessing, RequestsThatCannotBeServedChangeNothing) {
  // Three kinds of refusal: a Bayer format that the field's mosaic does not allow, a wanted code
  // that is not served at all, and monochrome data of a depth, here 9 or 16 bits, that cannot be
  // demosaiced. The second kind returns the input format code although it is the wanted format
  // that is turned down.
  const RefusedCase cases[] = {
      {"BayerRG8 of a camera without mosaic", kBayerRG8, kBayerRG8, kMosaicNone, 8,
       KV_PROC_OUTPUT_FORMAT_UNSUPPORTED},
      {"BayerGB12 of a camera with mosaic 2", kBayerGB12, kBayerGB12, 2, 12,
       KV_PROC_OUTPUT_FORMAT_UNSUPPORTED},
      {"BayerBG14 of a camera with mosaic 7", kBayerBG14, kBayerBG14, 7, 14,
       KV_PROC_OUTPUT_FORMAT_UNSUPPORTED},
      {"Mono16", kMono12, kMono16, kMosaicNone, 12, KV_PROC_INPUT_FORMAT_UNSUPPORTED},
      {"an unknown code", kMono12, 0x12345678, kMosaicRGGB, 12, KV_PROC_INPUT_FORMAT_UNSUPPORTED},
      {"RGB8 of 16-bit monochrome data", kMono16, kRGB8, kMosaicNone, 16, KV_CANT_PROCESS},
      {"BGRa8 of 9-bit monochrome data", kMono12, kBGRa8, kMosaicNone, 9, KV_CANT_PROCESS},
  };
  com_FreeProcessBuffer(camera_);
  // 512 words cover a 64 x 8 image at each depth in the table; the 8-bit case needs only half of
  // the bytes.
  Samples samples = FlatSamples(64, 8, 1000);
  int marker = 0;
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto field = FieldOf(c.mosaic);
    ZtProcessRequest request = RequestOf(64, 8, c.source, c.wanted);
    request.data = samples.data();
    // The address serves as a sentinel and is never read through: a request that still holds it
    // was not given a result.
    request.result = &marker;
    request.result_words[0] = 0xDEAD;
    state_->frame_processed = 0;
    EXPECT_EQ(c.expected, Process(*field, &request, c.bits));
    EXPECT_EQ(0, state_->frame_processed);
    EXPECT_EQ(&marker, request.result);
    EXPECT_EQ(0xDEADu, request.result_words[0]);
    // Worth checking because demosaicing monochrome data does rewrite the source format of the
    // request when it succeeds.
    EXPECT_EQ(c.source, request.source_format);
    EXPECT_EQ(nullptr, Scratch());
  }
}

struct FormatCase {
  uint32_t source;
  uint32_t wanted;
  uint32_t bits;
  // Differs from the wanted format for the packed RGB ones: RGB8 comes out as BGR8 and RGB16 as
  // BGR16, so a caller has to go by the output buffer's format.
  uint32_t produced;
  uint32_t bytes_per_pixel;  // of the scratch buffer's size
};

TEST_F(ComProcessing, EachFormatProducesItsOutputInAScratchBufferOfItsSize) {
  constexpr uint32_t kWidth = 64;
  constexpr uint32_t kHeight = 8;
  // The first six cases pass the samples through unconverted, and the others demosaic BayerRG12.
  // BayerGR8 is served although the field's mosaic is RGGB.
  const FormatCase cases[] = {
      {kMono8, kMono8, 8, kMono8, 1},
      {kMono10, kMono10, 10, kMono10, 2},
      {kMono14, kMono14, 14, kMono14, 2},
      {kBayerGR8, kBayerGR8, 8, kBayerGR8, 1},
      {kBayerRG10, kBayerRG10, 10, kBayerRG10, 2},
      {kBayerRG14, kBayerRG14, 14, kBayerRG14, 2},
      {kBayerRG12, kRGB8, 12, kBGR8, 3},
      {kBayerRG12, kBGR8, 12, kBGR8, 3},
      {kBayerRG12, kRGB8Planar, 12, kRGB8Planar, 3},
      {kBayerRG12, kBGRa8, 12, kBGRa8, 4},
      {kBayerRG12, kRGB16Planar, 12, kRGB16Planar, 6},
      {kBayerRG12, kRGB16, 12, kBGR16, 6},
      {kBayerRG12, kBGR16, 12, kBGR16, 6},
      {kBayerRG12, kBGRa16, 12, kBGRa16, 8},
  };
  auto field = FieldOf(kMosaicRGGB);
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "wanted 0x" << c.wanted);
    // The scratch buffer does not shrink, so without this the BayerGR8 case would see the 2 x 80 x
    // 8 = 1280 bytes left by Mono14 instead of its own 640.
    com_FreeProcessBuffer(camera_);
    Samples samples = SamplesOf(kWidth, kHeight, c.bits, Gradient);
    ZtProcessRequest request = RequestOf(kWidth, kHeight, c.source, c.wanted);
    request.data = samples.data();
    state_->frame_processed = 0;
    ASSERT_EQ(KV_OK, Process(*field, &request, c.bits));
    EXPECT_EQ(c.produced, output_->pixel_format);
    // The width is counted with 16 extra columns: BGRa16 takes 8 x (64 + 16) x 8 = 5120 bytes.
    EXPECT_EQ(c.bytes_per_pixel * (kWidth + 16) * kHeight, ScratchSize());
    EXPECT_EQ(Scratch(), request.result);
    EXPECT_EQ(kWidth, request.result_words[0]);
    EXPECT_EQ(kHeight, request.result_words[1]);
    EXPECT_EQ(c.source, request.source_format);
    EXPECT_EQ(1, state_->frame_processed);
  }
}

// ---- demosaicing ----

TEST_F(ComProcessing, MonochromeDataIsDemosaicedAsBayerRGOfItsBits) {
  // Width 66: BGR8 lines are kept at a multiple of 4 pixels, 68, so each
  // line carries 2 x 3 bytes of padding.
  Samples samples = FlatSamples(66, 8, 2000);
  ZtProcessRequest request = RequestOf(66, 8, kMono12, kRGB8);
  request.data = samples.data();
  auto field = FieldOf(kMosaicNone);

  ASSERT_EQ(KV_OK, Process(*field, &request, 12));
  // The call writes the substituted format back into the request, so a caller that reuses the
  // request finds BayerRG12 where it had put Mono12.
  EXPECT_EQ(kBayerRG12, request.source_format);
  EXPECT_EQ(kBGR8, output_->pixel_format);
  EXPECT_EQ(Scratch(), request.result);
  EXPECT_EQ(66u, request.result_words[0]);
  EXPECT_EQ(8u, request.result_words[1]);
  EXPECT_EQ(6u, request.result_words[2]);
  EXPECT_EQ(1, state_->frame_processed);
  const cv::Scalar mean = cv::mean(ResultImage(request));
  // With neutral settings a flat field has to stay grey, so the three channel means agree to
  // within one level.
  EXPECT_NEAR(mean[0], mean[1], 1.0);
  EXPECT_NEAR(mean[2], mean[1], 1.0);
  // Rules out an all-black image, which would pass the two checks above. FlatGrey(2000) is about
  // 124.6.
  EXPECT_GT(mean[1], 50.0);
}

// The grey of a flat 12-bit field at linear gamma: value / 4096 of full
// scale, stretched by 1 / 0.999.
double FlatGrey(double value) { return value / 4096.0 * 255.0 / 0.999; }

struct ColourCase {
  const char* what;
  double gains[3];    // red, green, blue
  double red_row[4];  // first row of the colour matrix (the others: identity)
  // In the channel order of the BGR8 result, the reverse of the gains, so that factors[channel]
  // goes with mean[channel].
  double factors[3];  // expected blue, green, red of the grey
};

TEST_F(ComProcessing, AFlatColourFieldComesOutGreyThroughTheCamerasSettings) {
  // The gains act before the matrix. With a blue gain of 1.5 and red taken from blue, both
  // channels come to about 124.6 * 1.5 = 187; with a red gain instead, the raised red is no longer
  // read and the image stays grey.
  const ColourCase cases[] = {
      {"neutral", {1.0, 1.0, 1.0}, {1, 0, 0, 0}, {1.0, 1.0, 1.0}},
      {"red gain", {1.5, 1.0, 1.0}, {1, 0, 0, 0}, {1.0, 1.0, 1.5}},
      {"blue gain", {1.0, 1.0, 1.5}, {1, 0, 0, 0}, {1.5, 1.0, 1.0}},
      {"green gain", {1.0, 0.5, 1.0}, {1, 0, 0, 0}, {1.0, 0.5, 1.0}},
      // Red output from the blue input: rows apply to the input's colours.
      {"blue gain, red taken from blue", {1.0, 1.0, 1.5}, {0, 0, 1, 0}, {1.5, 1.0, 1.5}},
      {"red gain, red taken from blue", {1.5, 1.0, 1.0}, {0, 0, 1, 0}, {1.0, 1.0, 1.0}},
  };
  Samples samples = FlatSamples(128, 16, 2000);
  auto field = FieldOf(kMosaicRGGB);
  ZtFilterRecord* filter = ztOutputFilterOf(camera_);
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Gains and matrix are written in full for each case, so no case inherits the settings of the
    // one before.
    for (int i = 0; i < 3; ++i) filter->white_balance[i] = c.gains[i];
    for (int i = 0; i < 16; ++i) filter->color_matrix[i] = i % 5 == 0 ? 1.0 : 0.0;
    // Replaces only the first four entries, the row that produces red; the other rows keep the
    // identity set just above.
    for (int i = 0; i < 4; ++i) filter->color_matrix[i] = c.red_row[i];
    ZtProcessRequest request = RequestOf(128, 16, kBayerRG12, kRGB8);
    request.data = samples.data();
    ASSERT_EQ(KV_OK, Process(*field, &request, 12));
    const cv::Mat image = ResultImage(request);
    const cv::Scalar mean = cv::mean(image);
    cv::Scalar deviation;
    cv::Scalar ignored;
    // A mean alone could hide a pattern or a wrong border. The deviation below 1 shows that the
    // field stays flat in each channel.
    cv::meanStdDev(image, ignored, deviation);
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(FlatGrey(2000) * c.factors[channel], mean[channel], 1.0) << channel;
      EXPECT_LT(deviation[channel], 1.0) << channel;
    }
  }
}

TEST_F(ComProcessing, TheCamerasBlackLevelIsTakenOffBeforeDemosaicing) {
  Samples samples = FlatSamples(64, 8, 2000);
  auto field = FieldOf(kMosaicRGGB);
  ZtProcessRequest request = RequestOf(64, 8, kBayerRG12, kBGR8);
  request.data = samples.data();
  ASSERT_EQ(KV_OK, Process(*field, &request, 12));
  // The mean is taken now because the next Process call writes into the same scratch buffer.
  const double without = cv::mean(ResultImage(request))[1];

  state_->black_level = 1000;
  ASSERT_EQ(KV_OK, Process(*field, &request, 12));
  const double with = cv::mean(ResultImage(request))[1];
  // Asks for a clear drop from about 124.6, not for an exact scaling of the remaining 1000 levels.
  EXPECT_LT(with, without - 20.0);
}

// ---- processors that refuse ----

struct RefusingCase {
  const char* what;
  uint32_t place;
  uint32_t source;
  uint32_t wanted;
};

TEST_F(ComProcessing, AProcessorThatRefusesItsBuffersFailsTheFrameUntilItAcceptsThem) {
  // Cropping is refused once with and once without demosaicing, because both paths depend on it.
  const RefusingCase cases[] = {
      {"crop and shift", kCropPlace, kMono12, kMono12},
      {"crop and shift before demosaicing", kCropPlace, kBayerRG12, kRGB8},
      {"demosaic", kDemosaicPlace, kBayerRG12, kRGB8},
  };
  Samples samples = FlatSamples(64, 8, 1500);
  auto field = FieldOf(kMosaicRGGB);
  int marker = 0;
  for (const RefusingCase& c : cases) {
    SCOPED_TRACE(c.what);
    ImageProcessor* processor = Processor(c.place);
    // Works on a copy of the real slots and overrides only the two queries, so the failure comes
    // from the refusal and not from a missing function.
    ImageProcessorSlots refusing = processor->slots;
    refusing.IsCapableProcessingFormats = RefuseFormats;
    refusing.IsInputFormatSupported = RefuseInput;
    // Lives for one pass of the loop, so the next case starts with the real slots even when a
    // check fails.
    SlotsSwap swap(processor, refusing);

    ZtProcessRequest request = RequestOf(64, 8, c.source, c.wanted);
    request.data = samples.data();
    request.result = &marker;
    state_->frame_processed = 0;
    EXPECT_EQ(KV_CANT_PROCESS, Process(*field, &request, 12));
    EXPECT_EQ(0, state_->frame_processed);
    EXPECT_EQ(&marker, request.result);

    // The same request is then sent again without being rebuilt, which shows that the refused
    // frame left neither the request nor the camera in a state that blocks the next one.
    swap.Restore();
    EXPECT_EQ(KV_OK, Process(*field, &request, 12));
    EXPECT_EQ(1, state_->frame_processed);
    EXPECT_EQ(Scratch(), request.result);
  }
}

TEST_F(ComProcessing, AContextWithoutItsProcessorsCannotProcess) {
  Samples samples = FlatSamples(64, 8, 1500);
  auto field = FieldOf(kMosaicRGGB);
  for (uint32_t place : {kCropPlace, kDemosaicPlace}) {
    SCOPED_TRACE(place);
    void* const saved = camera_->processors[place];
    camera_->processors[place] = nullptr;
    ZtProcessRequest request = RequestOf(64, 8, kBayerRG12, kRGB8);
    request.data = samples.data();
    // A non-fatal check, so that the line restoring the pointer is reached whatever the outcome.
    // The context owns the processor and must have it back before the camera is closed.
    EXPECT_EQ(KV_CANT_PROCESS, Process(*field, &request, 12));
    EXPECT_EQ(0, state_->frame_processed);
    camera_->processors[place] = saved;
  }
}

// ---- the flat-field and colour-management switches ----

TEST_F(ComProcessing, TheFlatFieldSwitchRunsItsProcessorInPlaceOnTheCroppedImage) {
  Samples samples = SamplesOf(32, 4, 12, Gradient);
  auto field = FieldOf(kMosaicNone);
  ZtProcessRequest request = RequestOf(32, 4, kMono12, kMono12);
  request.data = samples.data();
  *ztctx::extension_1402(camera_) = 1;

  // The real processor has no reference images loaded: its run fails.
  EXPECT_EQ(KV_CANT_PROCESS, Process(*field, &request, 12));
  EXPECT_EQ(0, state_->frame_processed);

  ImageProcessor* flat_field = Processor(kFlatFieldPlace);
  {
    // The inner scope ends the swap, so the processor has its real slots again before the
    // switched-off run is set up.
    SlotsSwap swap(flat_field, StandInSlots(flat_field->slots));
    ASSERT_EQ(KV_OK, Process(*field, &request, 12));
    EXPECT_EQ(1, StandIn().runs);
    // Input and output are the same buffer, so the processor works in place on the cropped image
    // in the scratch buffer.
    EXPECT_EQ(output_.get(), StandIn().input);
    EXPECT_EQ(output_.get(), StandIn().output);
    EXPECT_EQ(Scratch(), static_cast<void*>(StandIn().data));
    EXPECT_EQ(kMono12, StandIn().format);
    EXPECT_EQ(32, StandIn().dimensions.TotalWidth);
    EXPECT_EQ(4, StandIn().dimensions.TotalHeight);
    // Its change is in the result.
    EXPECT_EQ(Gradient(5, 2) + 7, WordAt(request.result, 2 * 32 + 5));
    EXPECT_EQ(1, state_->frame_processed);
  }

  // Switched off it is not run.
  *ztctx::extension_1402(camera_) = 0;
  // Clears the count of 1 from the run above, so the check for 0 speaks for this frame alone.
  StandIn() = StandInRecord{};
  {
    // Installed again although it should not run: a run would be counted here, so the 0 shows that
    // the switch kept the processor out.
    SlotsSwap swap(flat_field, StandInSlots(flat_field->slots));
    ASSERT_EQ(KV_OK, Process(*field, &request, 12));
    EXPECT_EQ(0, StandIn().runs);
    // Gradient(5, 2) is 100 + 15 + 100 = 215; with the switch on, the same sample came out as 222.
    EXPECT_EQ(Gradient(5, 2), WordAt(request.result, 2 * 32 + 5));
  }
}

TEST_F(ComProcessing, TheFlatFieldRunsOnTheMosaicDataAheadOfDemosaicing) {
  Samples samples = FlatSamples(64, 8, 2000);
  auto field = FieldOf(kMosaicRGGB);
  ZtProcessRequest request = RequestOf(64, 8, kBayerRG12, kBGR8);
  request.data = samples.data();
  *ztctx::extension_1402(camera_) = 1;
  ImageProcessor* flat_field = Processor(kFlatFieldPlace);
  SlotsSwap swap(flat_field, StandInSlots(flat_field->slots));

  ASSERT_EQ(KV_OK, Process(*field, &request, 12));
  EXPECT_EQ(1, StandIn().runs);
  // When demosaicing follows, the flat field works directly on the request's data, so the caller's
  // samples are overwritten.
  EXPECT_EQ(static_cast<void*>(samples.data()), static_cast<void*>(StandIn().data));
  // The format seen by the processor is still the Bayer one, so it ran ahead of demosaicing.
  EXPECT_EQ(kBayerRG12, StandIn().format);
  // 2000 + 7, written into the test's own vector. Processing the same samples again would add
  // another 7.
  EXPECT_EQ(2007u, samples.words[100]);
  EXPECT_EQ(kBGR8, output_->pixel_format);
  EXPECT_NEAR(FlatGrey(2007), cv::mean(ResultImage(request))[1], 1.0);
}

TEST_F(ComProcessing, TheColourManagementSwitchRunsItsProcessorOnTheDemosaicedImage) {
  Samples samples = FlatSamples(64, 8, 2000);
  auto field = FieldOf(kMosaicRGGB);
  ZtProcessRequest request = RequestOf(64, 8, kBayerRG12, kRGB8);
  request.data = samples.data();
  *ztctx::extension_1404(camera_) = 1;

  // The real processor has no transform opened: its run fails.
  EXPECT_EQ(KV_CANT_PROCESS, Process(*field, &request, 12));
  EXPECT_EQ(0, state_->frame_processed);

  ImageProcessor* colour = Processor(kColourPlace);
  // Stays in place to the end of the test, so the monochrome request at the end would be counted
  // if it reached this processor.
  SlotsSwap swap(colour, StandInSlots(colour->slots));
  ASSERT_EQ(KV_OK, Process(*field, &request, 12));
  EXPECT_EQ(1, StandIn().runs);
  EXPECT_EQ(output_.get(), StandIn().input);
  EXPECT_EQ(output_.get(), StandIn().output);
  EXPECT_EQ(Scratch(), static_cast<void*>(StandIn().data));
  EXPECT_EQ(kBGR8, StandIn().format);
  EXPECT_NEAR(FlatGrey(2000) + 7, cv::mean(ResultImage(request))[1], 1.0);
  EXPECT_EQ(1, state_->frame_processed);

  // Formats that are not demosaiced never reach it.
  StandIn() = StandInRecord{};
  ZtProcessRequest mono = RequestOf(64, 8, kMono12, kMono12);
  mono.data = samples.data();
  ASSERT_EQ(KV_OK, Process(*field, &mono, 12));
  EXPECT_EQ(0, StandIn().runs);
}

// ---- com_SetImageDimensions ----

ZtProcessRequest GeometryRequest() {
  ZtProcessRequest request{};
  // No margin value occurs twice, so a word copied to the wrong place shows. The sums are 136
  // across and 150 down, the totals expected below.
  const uint32_t across[9] = {1, 2, 3, 4, 100, 5, 6, 7, 8};
  const uint32_t down[9] = {9, 10, 11, 12, 50, 13, 14, 15, 16};
  std::memcpy(request.horizontal, across, sizeof(across));
  std::memcpy(request.vertical, down, sizeof(down));
  request.secondary[0] = 21;  // offset x
  request.secondary[1] = 22;  // offset y
  request.secondary[2] = 2;   // downsampling x
  request.secondary[3] = 4;   // downsampling y
  return request;
}

struct DimensionsCase {
  const char* what;
  // Selects the form together with total: plain takes the image size alone, total takes the sum
  // with the margins as the active area, and with both 0 the margins are kept as separate areas.
  int32_t plain;
  int32_t total;
  ImageBufferDimensions expected;
};

// A dimension block with the given words set and every other word 0.
using DimensionWord = std::pair<int32_t ImageBufferDimensions::*, int32_t>;
ImageBufferDimensions Block(std::initializer_list<DimensionWord> words) {
  // Starts from zeros, so words a case does not name are expected to be 0 and are not left
  // unchecked.
  ImageBufferDimensions d{};
  for (const auto& [member, value] : words) d.*member = value;
  return d;
}

TEST(ComSetImageDimensions, PlainTotalAndFullFormsFillTheBlock) {
  using D = ImageBufferDimensions;
  // In the full form the trailing words run from the inside outwards: word 5 goes to Area4Right,
  // next to the image, and word 8 to Area1Right at the edge. The leading words run from the
  // outside inwards.
  const DimensionsCase cases[] = {
      {"plain", 1, 0,
       Block({{&D::ActiveAreaWidth, 100}, {&D::TotalWidth, 100}, {&D::ActiveAreaHeight, 50},
              {&D::TotalHeight, 50}})},
      {"plain wins over total", 1, 1,
       Block({{&D::ActiveAreaWidth, 100}, {&D::TotalWidth, 100}, {&D::ActiveAreaHeight, 50},
              {&D::TotalHeight, 50}})},
      {"total", 0, 1,
       Block({{&D::ActiveAreaWidth, 136}, {&D::TotalWidth, 136}, {&D::ActiveAreaHeight, 150},
              {&D::TotalHeight, 150}})},
      {"full", 0, 0,
       Block({{&D::Area1Left, 1}, {&D::Area2Left, 2}, {&D::Area3Left, 3}, {&D::Area4Left, 4},
              {&D::ActiveAreaWidth, 100},
              {&D::Area4Right, 5}, {&D::Area3Right, 6}, {&D::Area2Right, 7}, {&D::Area1Right, 8},
              {&D::Area1Top, 9}, {&D::Area2Top, 10}, {&D::Area3Top, 11}, {&D::Area4Top, 12},
              {&D::ActiveAreaHeight, 50},
              {&D::Area4Bottom, 13}, {&D::Area3Bottom, 14}, {&D::Area2Bottom, 15},
              {&D::Area1Bottom, 16},
              {&D::TotalWidth, 136}, {&D::TotalHeight, 150}})},
  };
  const ZtProcessRequest request = GeometryRequest();
  for (const DimensionsCase& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuffer buffer;
    buffer.dimensions.LinePadding = 12;  // replaced: the block is written whole
    EXPECT_EQ(KVPR_OK, com_SetImageDimensions(&buffer, &request, c.plain, c.total));
    ImageBufferDimensions got{};
    buffer.GetDimensions(&got);
    // Comparing the whole block also catches a word that should have been cleared, such as the
    // LinePadding of 12 set above.
    EXPECT_EQ(0, std::memcmp(&c.expected, &got, sizeof(got)))
        << "active " << got.ActiveAreaWidth << "x" << got.ActiveAreaHeight << " total "
        << got.TotalWidth << "x" << got.TotalHeight << " padding " << got.LinePadding;
  }
}

TEST(ComSetImageDimensions, SecondaryDataTakesTheWordsThirdFourthFirstSecond) {
  const ZtProcessRequest request = GeometryRequest();
  ImageBuffer buffer;
  // Recognisable values in the members that the call has to leave alone.
  buffer.secondary.frame_word = 77;
  buffer.secondary.timestamp_ns = 123456789;
  buffer.secondary.value = 2.5;
  EXPECT_EQ(KVPR_OK, com_SetImageDimensions(&buffer, &request, 1, 0));
  // Words 2 and 3 of the request are integers and become floats here. Small whole numbers convert
  // exactly, so testing for equality is sound.
  EXPECT_EQ(2.0f, buffer.secondary.DownsamplingX);
  EXPECT_EQ(4.0f, buffer.secondary.DownsamplingY);
  EXPECT_EQ(21u, buffer.secondary.AbsoluteOffsetX);
  EXPECT_EQ(22u, buffer.secondary.AbsoluteOffsetY);
  // The rest of the buffer's information stays.
  EXPECT_EQ(77u, buffer.secondary.frame_word);
  EXPECT_EQ(123456789u, buffer.secondary.timestamp_ns);
  EXPECT_EQ(2.5, buffer.secondary.value);
}

TEST(ComSetImageDimensions, ADownsamplingOfZeroIsRefusedAndKeepsTheSecondaryData) {
  // Tries a zero in each factor on its own, so either one is enough for the refusal.
  for (int word : {2, 3}) {
    SCOPED_TRACE(word);
    ZtProcessRequest request = GeometryRequest();
    request.secondary[word] = 0;
    ImageBuffer buffer;
    EXPECT_EQ(1001, com_SetImageDimensions(&buffer, &request, 0, 0));
    // 1.0 is what a new buffer starts with. The valid factor of the other axis is not stored
    // either, so the secondary data is taken over as a whole or not at all.
    EXPECT_EQ(1.0f, buffer.secondary.DownsamplingX);
    EXPECT_EQ(1.0f, buffer.secondary.DownsamplingY);
    EXPECT_EQ(0u, buffer.secondary.AbsoluteOffsetX);
    // The dimensions were still set.
    EXPECT_EQ(136, buffer.dimensions.TotalWidth);
  }
}

}  // namespace
}  // namespace com_processing_test
