// The processing interface: a processing-only device behind kvProcOpen with
// the global thread count and its own parameters, refused by the camera
// entry points; images described by a record pushed in and pulled out; and
// the processor form's buffers and single processors, including their
// refusals of missing objects and arguments.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvProcApi.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/mono12p_samples.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"
#include "tests/support/log_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using toptest::PackMono12p;
using toptest::TwelveBitValues;

// A type number that kvProcOpenProcessor must refuse, so that its failure path can be tested with
// a valid place for the result.
constexpr uint32_t kNoSuchProcessorType = 99;

// Leaks at this moment, found by LeakSanitizer; builds without it find none.
bool LeaksNow() {
#if defined(__SANITIZE_ADDRESS__)
  // The recoverable check returns nonzero on a leak and lets the process go on, so it can be
  // called twice in one test and the answers compared.
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

// Builds the exact tail of the message logged when an inner call did not answer KV_OK.
// ExpectedOk(79, "kvProcSetParam") ends in "kvProcSetParam/Line:79" and a newline; the newline
// keeps 79 from matching 790. The number is part of the logged text, so the messages and these
// tests have to change together.
std::string ExpectedOk(int line, const char* function) {
  return "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/01_top/kvfapi_Top_Processing " +
         std::string(function) + "/Line:" + std::to_string(line) + "\n";
}

// Gives each test its own open processing handle and keeps the log quiet. Tests that look at
// messages raise the level around a single call with LoggedAt. TraceLevel is global, so it is
// saved first and put back last.
class ProcessingInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    // A fatal failure here skips the test body, but gtest still runs TearDown, which is why
    // TearDown looks at handle_ before closing it.
    ASSERT_EQ(KV_OK, kvProcOpen(&handle_));
    ASSERT_NE(nullptr, handle_);
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, kvProcClose(handle_));
    }
    TraceLevel = saved_level_;
  }

  // Looks behind the C interface: the handle is the top context itself, and the device inside it
  // holds the model, the chain and the cached image description that the tests inspect.
  kvFAPI_Device& device() { return static_cast<kvFAPI_TopContext*>(handle_)->device; }
  int32_t SetInt(const char* name, int32_t value) {
    return kvProcSetParam(handle_, name, &value, sizeof(value), kvTypeInteger);
  }
  int32_t GetInt(const char* name, int32_t* value) {
    return kvProcGetParam(handle_, name, value, sizeof(*value), kvTypeInteger);
  }
  // A record describing a width x height image of the format delivered as
  // frm, with its pixels at data.
  static KV_IMG Describe(uint32_t format, uint32_t frm, uint32_t width, uint32_t height,
                         void* data) {
    // Value initialization leaves each field not assigned below at zero, among them the plain
    // width and height; only the active area carries the size. The record keeps just the pointer
    // to the pixels, so they must outlive its use.
    KV_IMG record{};
    record.size = sizeof(KV_IMG);
    record.image_data = data;
    record.ActiveAreaWidth = width;
    record.ActiveAreaHeight = height;
    record.format = format;
    record.frm = frm;
    // Zero initialization would leave both ratios at 0, so they are set to 1 explicitly.
    record.downsampling_x_ratio = 1.0f;
    record.downsampling_y_ratio = 1.0f;
    return record;
  }

  KVHANDLE handle_ = nullptr;
  uint8_t saved_level_ = 2;
};

// ---- the device form ----

TEST(ProcessingInterfaceEntry, NullHandlesAnswer11WithTheirMessages) {
  KV_IMG record{};
  record.size = sizeof(record);
  int32_t value = 0;
  // One row for each entry point whose message follows the common pattern, with the line number it
  // must report. The lambdas hold references to value and record, so both are declared before the
  // table.
  struct Case {
    const char* function;
    int line;
    std::function<int32_t()> call;
  } cases[] = {
      {"kvProcOpen", 25, [] { return kvProcOpen(nullptr); }},
      {"kvProcClose", 45, [] { return kvProcClose(nullptr); }},
      {"kvProcPushImage", 56, [&] { return kvProcPushImage(nullptr, &value); }},
      {"kvProcSetParam", 77,
       [&] { return kvProcSetParam(nullptr, "gammaY", &value, sizeof(value), kvTypeInteger); }},
      {"kvProcPullImage", 98, [&] { return kvProcPullImage(nullptr, 0, &record); }},
  };
  for (const Case& c : cases) {
    // Starts with a code the test does not expect, so a call that never ran would be noticed.
    int32_t result = KV_OK;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { result = c.call(); });
    EXPECT_EQ(KV_INVALID_ARG, result) << c.function;
    EXPECT_NE(std::string::npos,
              log.find("kvAPI error: " + std::string(c.function) +
                       " Handle is NULL in:../API/kvFAPI/interfaces/01_top/kvfapi_Top_Processing " +
                       c.function + "/Line:" + std::to_string(c.line) + "\n"))
        << log;
  }
  // Two more refuse a null handle after a message of their own.
  for (const auto& call : std::vector<std::function<int32_t()>>{
           [&] { return kvProcGetParam(nullptr, "gammaY", &value, sizeof(value), kvTypeInteger); },
           [&] { return kvProcPushKvImg(nullptr, &record); }}) {
    int32_t result = KV_OK;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { result = call(); });
    EXPECT_EQ(KV_INVALID_ARG, result);
    // Only the shared phrase is checked, because the rest of the wording differs from the pattern
    // in the table above.
    EXPECT_NE(std::string::npos, log.find("Handle is NULL")) << log;
  }
}

TEST(ProcessingInterfaceEntry, OpenTakesTheGlobalThreadCount) {
  int32_t saved = 0;
  // A null handle addresses the global parameters here. The value outlives this test, so it is
  // read first and written back at the end.
  ASSERT_EQ(KV_OK, kvGetParamInt(nullptr, "proc_num_threads", &saved));
  // Two different counts are tried, because a fixed default could match one of them by chance but
  // not both.
  for (int32_t threads : {3, 1}) {
    ASSERT_EQ(KV_OK, kvSetParamInt(nullptr, "proc_num_threads", threads));
    KVHANDLE handle = nullptr;
    ASSERT_EQ(KV_OK, kvProcOpen(&handle));
    // -1 is neither of the counts, so a read that wrote nothing fails the comparison.
    int32_t read = -1;
    EXPECT_EQ(KV_OK, kvProcGetParam(handle, "proc_num_threads", &read, sizeof(read), kvTypeInteger));
    EXPECT_EQ(threads, read);
    EXPECT_EQ(KV_OK, kvProcClose(handle));
  }
  ASSERT_EQ(KV_OK, kvSetParamInt(nullptr, "proc_num_threads", saved));
}

TEST_F(ProcessingInterface, TheHandleIsAProcessingOnlyTopContextWithImageFormatZero) {
  const auto* top = static_cast<const kvFAPI_TopContext*>(handle_);
  // The zero magic and the missing mutex mark this context as one without a camera, and the
  // model's processing_only flag says the same. The next test shows how the camera entry points
  // answer such a handle.
  EXPECT_EQ(0u, top->api_magic);
  EXPECT_EQ(nullptr, top->mutex_kvfapi_used);
  EXPECT_EQ(1, device().model.processing_only);
  EXPECT_EQ(top, device().model.top_context);
  EXPECT_EQ(nullptr, device().gentl_->ctx_);
  int32_t format = -1;
  ASSERT_EQ(KV_OK, GetInt("imgdataformat", &format));
  EXPECT_EQ(KV_MONO8, format);
  // The default format must also be in the cached image description, not only in the answer to the
  // parameter read.
  EXPECT_EQ(static_cast<uint32_t>(KV_MONO8), device().image_context_cache_.frm);
}

TEST_F(ProcessingInterface, CameraEntryPointsRefuseTheHandleAndLeaveItOpen) {
  // Closing answers a different code from the parameter and image calls below. It must also leave
  // the context alive, since the rest of the test and TearDown go on using the handle.
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, kvCloseDevice(handle_));
  int32_t value = 0;
  EXPECT_EQ(KV_INVALID_HANDLE, kvSetParamInt(handle_, "gammaY", 1));
  EXPECT_EQ(KV_INVALID_HANDLE, kvGetParamInt(handle_, "imgdataformat", &value));
  KV_IMG record{};
  record.size = sizeof(record);
  EXPECT_EQ(KV_INVALID_HANDLE, kvGetImage(handle_, 0, &record));
  // Still open: its own calls work, and kvProcClose (TearDown) closes it.
  EXPECT_EQ(KV_OK, SetInt("proc_engine", 2));
  EXPECT_EQ(KV_OK, GetInt("imgdataformat", &value));
}

TEST_F(ProcessingInterface, ParametersAreSetAndReadWithoutALockOrACallerSizeChange) {
  // 0.625 is 5/8 and exact in binary, so it survives conversions between float and double and can
  // be compared for equality.
  const float gamma = 0.625f;
  ASSERT_EQ(KV_OK, kvProcSetParam(handle_, "gammaY", &gamma, sizeof(gamma), kvTypeFloat));
  float read = 0.0f;
  ASSERT_EQ(KV_OK, kvProcGetParam(handle_, "gammaY", &read, sizeof(read), kvTypeFloat));
  EXPECT_EQ(gamma, read);

  // A size too small for the value: the device-level answer, and the
  // caller's size as it was.
  uint32_t size = 2;
  int32_t value = 0;
  // The device-level call takes the size by pointer and may change it, so it gets a copy. The 2
  // bytes offered are fewer than the 4 of an int32_t.
  uint32_t device_size = size;
  // The expected code is taken from the device itself, so the test demands that the entry point
  // passes it on unchanged, whatever the code is.
  const int32_t expected = device().GetParam("imgdataformat", &value, &device_size, kvTypeInteger);
  EXPECT_NE(KV_OK, expected);
  EXPECT_EQ(expected, kvProcGetParam(handle_, "imgdataformat", &value, size, kvTypeInteger));
  EXPECT_EQ(2u, size);

  // A failed set names its line.
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, SetInt("no_such_parameter", 1));
  });
  EXPECT_NE(std::string::npos, log.find(ExpectedOk(79, "kvProcSetParam"))) << log;
  log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, GetInt("no_such_parameter", &value));
  });
  EXPECT_NE(std::string::npos, log.find(ExpectedOk(90, "kvProcGetParam"))) << log;
}

TEST_F(ProcessingInterface, BlackLevelSetDescribesTheNextImageButCannotBeRead) {
  ASSERT_EQ(KV_OK, SetInt("image_black_level", 64));
  // The value can't be read back through the interface, so the test looks at the cached
  // description directly.
  EXPECT_EQ(64u, device().image_context_cache_.black_level);
  int32_t read = -1;
  EXPECT_EQ(KV_INVALID_ARG, GetInt("image_black_level", &read));
}

TEST_F(ProcessingInterface, ARecordPushedWithItsImageIsPulledBack) {
  constexpr uint32_t kWidth = 16;
  constexpr uint32_t kHeight = 3;
  std::vector<uint8_t> pixels(kWidth * kHeight);
  // The step of 7 is odd, so no value repeats within 256 pixels, and shifted or swapped rows would
  // show. Row 1 starts at i = 16 with 113; the last pixel, i = 47, gives 330, cut to 74.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + 1);
  KV_IMG record = Describe(kMono8, KV_MONO8, kWidth, kHeight, pixels.data());
  ASSERT_EQ(KV_OK, kvProcPushKvImg(handle_, &record));
  KV_IMG pulled{};
  pulled.size = sizeof(pulled);
  ASSERT_EQ(KV_OK, kvProcPullImage(handle_, 0, &pulled));
  // The record's own width and height were left at 0, so 16 and 3 can only come from its active
  // area.
  EXPECT_EQ(kWidth, pulled.width);
  EXPECT_EQ(kHeight, pulled.height);
  // Fatal on purpose: the comparison below reads this many bytes from the pulled image. 16 x 3
  // pixels of one byte make 48, so the rows have no padding.
  ASSERT_EQ(pixels.size(), pulled.image_data_size);
  EXPECT_EQ(0, std::memcmp(pixels.data(), pulled.image_data, pixels.size()));

  // Nothing more was pushed: the pull fails and names its line.
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    // One push yields one pull; the image pulled before is not handed out a second time.
    EXPECT_NE(KV_OK, kvProcPullImage(handle_, 0, &pulled));
  });
  EXPECT_NE(std::string::npos, log.find(ExpectedOk(100, "kvProcPullImage"))) << log;
  // A missing record describes nothing and pushes nothing.
  EXPECT_EQ(KV_INVALID_ARG, kvProcPushKvImg(handle_, nullptr));
}

// ---- the processor form ----

TEST(ProcessorForm, NewBufferDescribesItsImage) {
  KVIMAGEBUFFER buffer = nullptr;
  ASSERT_EQ(KV_OK, kvProcNewImageBuffer(&buffer, 100, 10, kMono12));
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ(kMono12, kvProcImageBufferGetFormat(buffer));
  // The 12 data bits are stored in two bytes. That makes 100 * 2 = 200 bytes a line and 200 * 10 =
  // 2000 bytes for the image, while the pixel bits below still count 12.
  EXPECT_EQ(2u, kvProcImageBufferGetBytesPerPixel(buffer));
  EXPECT_EQ(100u, kvProcImageBufferGetWidth(buffer));
  EXPECT_EQ(10u, kvProcImageBufferGetHeight(buffer));
  EXPECT_EQ(200u, kvProcImageBufferGetLineSize(buffer));
  EXPECT_EQ(2000u, kvProcImageBufferGetImageSize(buffer));
  EXPECT_EQ(12u, kvProcImageBufferGetPixelBits(buffer));
  // The active area is taken from the totals.
  EXPECT_EQ(100, static_cast<ImageBuffer*>(buffer)->dimensions.ActiveAreaWidth);
  EXPECT_EQ(10, static_cast<ImageBuffer*>(buffer)->dimensions.ActiveAreaHeight);
  kvProcImageBufferSetBlackLevel(buffer, 240);
  EXPECT_EQ(240u, kvProcImageBufferGetBlackLevel(buffer));
  // 4095 is the largest 12-bit value, 2^12 - 1, and exact as a double.
  kvProcImageBufferSetSaturation(buffer, 4095.0);
  EXPECT_EQ(4095.0, kvProcImageBufferGetSaturation(buffer));
  EXPECT_EQ(KV_OK, kvProcFreeImageBuffer(buffer));
  // Freeing nothing counts as success, unlike closing a null processor, which is refused with
  // KV_INVALID_ARG.
  EXPECT_EQ(KV_OK, kvProcFreeImageBuffer(nullptr));
}

TEST(ProcessorForm, FailedCreationsAnswerTheLibraryCodeAndKeepNothing) {
  const uint8_t saved = TraceLevel;
  TraceLevel = KV_DL_DISABLED;
  // The leak check looks at the whole process, so a leak left by an earlier test would spoil the
  // result. The check after the failures counts only if this one found nothing.
  const bool leaks_before = LeaksNow();
  KVIMAGEBUFFER buffer = nullptr;
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(KVPR_INVALID_ARG, kvProcNewImageBuffer(&buffer, 0, 0, kMono8));
  });
  // A failed creation leaves the caller's pointer null, so there is nothing to free.
  EXPECT_EQ(nullptr, buffer);
  EXPECT_NE(std::string::npos, log.find(ExpectedOk(115, "kvProcNewImageBuffer"))) << log;
  KVPROCESSOR processor = nullptr;
  log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(KVPR_INVALID_ARG, kvProcOpenProcessor(&processor, kNoSuchProcessorType));
  });
  EXPECT_EQ(nullptr, processor);
  EXPECT_NE(std::string::npos, log.find(ExpectedOk(226, "kvProcOpenProcessor"))) << log;
  // The objects made before the failing step were released.
  if (!leaks_before) {
    EXPECT_FALSE(LeaksNow());
  }

  // A missing place for the result is answered with the interface's own KV_ code; the failures
  // above passed on KVPR_ codes from the processing library.
  EXPECT_EQ(KV_INVALID_ARG, kvProcNewImageBuffer(nullptr, 4, 4, kMono8));
  EXPECT_EQ(KV_INVALID_ARG, kvProcOpenProcessor(nullptr, KVP_PROC_TYPE_UnPacker));
  TraceLevel = saved;
}

TEST(ProcessorForm, AccessorsOfAMissingBufferAnswerWithoutReading) {
  EXPECT_EQ(KV_INVALID_ARG, kvProcImageBufferSetDataPointer(nullptr, nullptr));
  EXPECT_EQ(0u, kvProcImageBufferGetFormat(nullptr));
  EXPECT_EQ(0u, kvProcImageBufferGetBytesPerPixel(nullptr));
  EXPECT_EQ(0u, kvProcImageBufferGetWidth(nullptr));
  EXPECT_EQ(0u, kvProcImageBufferGetHeight(nullptr));
  EXPECT_EQ(0u, kvProcImageBufferGetLineSize(nullptr));
  EXPECT_EQ(0u, kvProcImageBufferGetImageSize(nullptr));
  EXPECT_EQ(0u, kvProcImageBufferGetPixelBits(nullptr));
  EXPECT_EQ(0u, kvProcImageBufferGetBlackLevel(nullptr));
  EXPECT_EQ(0.0, kvProcImageBufferGetSaturation(nullptr));
  // The setters have no result to check here; the test only needs both calls to return.
  kvProcImageBufferSetBlackLevel(nullptr, 5);
  kvProcImageBufferSetSaturation(nullptr, 5.0);
  // -1 rather than 0, because 0 is a valid pixel value.
  EXPECT_EQ(-1, kvProcImageBufferGetPixelValue(nullptr, 0, 0, 0));
}

TEST(ProcessorForm, PixelValuesAreReadAsWideAsTheFormatsDataBits) {
  // Little-endian bytes 0x00, 0x01, ... of a 4 x 2 image, 4 bytes a pixel
  // at most.
  std::vector<uint8_t> memory(4 * 2 * 4);
  // Each byte holds its own offset, so a value that was read tells where it was read. All formats
  // share these 32 bytes, enough for 4 x 2 pixels of 4 bytes.
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i);
  struct Case {
    uint32_t format;
    // index counts elements of the format's width, not bytes. For kMono12 at x 0, y 1, index 1,
    // the element number is 4 + 0 + 1 = 5, at byte 10. Bytes 0x0A and 0x0B read little-endian give
    // 0x0B0A.
    uint32_t x, y, index;
    // 64 bits wide, so a full unsigned 32-bit pixel and the refusal value -1 can't be confused.
    int64_t expected;
  } cases[] = {
      {kMono8, 1, 1, 0, 5},               // a byte per pixel
      {kMono8, 0, 0, 2, 2},               // elements counted from the pixel
      {kMono12, 1, 0, 0, 0x0302},         // 12 data bits: 16-bit elements
      {kMono12, 0, 1, 1, 0x0B0A},
      {kMono32, 1, 0, 0, 0x07060504},     // 32 data bits: 32-bit elements
      {kMono32, 3, 1, 0, 0x1F1E1D1C},
      {kMono8, 4, 0, 0, -1},              // x beyond the image: nothing read
      {kMono8, 0, 2, 0, -1},              // y beyond the image
      {kMono12, 3, 1, 1, -1},             // an element past the image data
      {kMono32, 3, 1, 1, -1},
  };
  for (const Case& c : cases) {
    KVIMAGEBUFFER buffer = nullptr;
    ASSERT_EQ(KV_OK, kvProcNewImageBuffer(&buffer, 4, 2, c.format));
    // A new buffer describes an image but has no pixel memory until a pointer is set.
    EXPECT_EQ(-1, kvProcImageBufferGetPixelValue(buffer, 0, 0, 0)) << "no pixels yet";
    ASSERT_EQ(KV_OK, kvProcImageBufferSetDataPointer(buffer, memory.data()));
    EXPECT_EQ(c.expected, kvProcImageBufferGetPixelValue(buffer, c.x, c.y, c.index))
        << std::hex << c.format << " " << c.x << "," << c.y << " [" << c.index << "]";
    // Freeing the buffer leaves the caller's memory alone; the next case uses the same vector.
    kvProcFreeImageBuffer(buffer);
  }
}

TEST(ProcessorForm, TheUnpackerRunsOnceOnTheCallersBuffer) {
  constexpr uint32_t kWidth = 64;
  constexpr uint32_t kHeight = 4;
  const std::vector<uint16_t> values = TwelveBitValues(kWidth * kHeight);
  // Two 12-bit pixels share three bytes, so 256 values take 384 bytes. The input buffer will point
  // into this vector, which must live until the run is over.
  std::vector<uint8_t> packed = PackMono12p(values);
  KVIMAGEBUFFER input = nullptr;
  ASSERT_EQ(KV_OK, kvProcNewImageBuffer(&input, kWidth, kHeight, kMono12p));
  ASSERT_EQ(KV_OK, kvProcImageBufferSetDataPointer(input, packed.data()));
  KVPROCESSOR unpacker = nullptr;
  ASSERT_EQ(KV_OK, kvProcOpenProcessor(&unpacker, KVP_PROC_TYPE_UnPacker));
  EXPECT_EQ(0u, static_cast<ImageProcessor*>(unpacker)->requested_workers);

  KVIMAGEBUFFER output = nullptr;
  ASSERT_EQ(KV_OK, kvProcessorProcessImageBuffer(unpacker, input, kMono12, &output));
  ASSERT_NE(nullptr, output);
  EXPECT_EQ(kMono12, kvProcImageBufferGetFormat(output));
  // Unpacked, each pixel takes two bytes, 512 in all. A wrong size stops the test before the pixel
  // loop.
  ASSERT_EQ(kWidth * kHeight * 2u, kvProcImageBufferGetImageSize(output));
  for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
    // The running index is turned into coordinates: i = 70 is x 6 in row 1. The first wrong pixel
    // ends the test instead of logging up to 256 failures.
    ASSERT_EQ(values[i], kvProcImageBufferGetPixelValue(output, i % kWidth, i / kWidth, 0)) << i;
  }
  double format = 0.0;
  ASSERT_EQ(KV_OK, kvProcessorGetParamDouble(unpacker, "ProcessOutputPixelFormat", &format));
  // The format asked for in the run is also left in the processor's parameter. A 32-bit code fits
  // a double exactly.
  EXPECT_EQ(static_cast<double>(kMono12), format);

  // A name the processor does not know is refused with its line.
  const uint8_t saved = TraceLevel;
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_NE(KV_OK, kvProcessorSetParamDouble(unpacker, "NoSuchParameter", 1.0));
  });
  EXPECT_NE(std::string::npos, log.find(ExpectedOk(242, "kvProcessorSetParamDouble"))) << log;
  log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_NE(KV_OK, kvProcessorGetParamDouble(unpacker, "NoSuchParameter", &format));
  });
  EXPECT_NE(std::string::npos, log.find(ExpectedOk(249, "kvProcessorGetParamDouble"))) << log;
  TraceLevel = saved;

  EXPECT_EQ(KV_OK, kvProcCloseProcessor(unpacker));
  kvProcFreeImageBuffer(input);
}

TEST(ProcessorForm, ARunStopsAtTheFirstRefusedStep) {
  const uint8_t saved = TraceLevel;
  KVIMAGEBUFFER input = nullptr;
  std::vector<uint8_t> packed = PackMono12p(TwelveBitValues(8 * 2));
  ASSERT_EQ(KV_OK, kvProcNewImageBuffer(&input, 8, 2, kMono12p));
  ASSERT_EQ(KV_OK, kvProcImageBufferSetDataPointer(input, packed.data()));
  KVPROCESSOR unpacker = nullptr;
  ASSERT_EQ(KV_OK, kvProcOpenProcessor(&unpacker, KVP_PROC_TYPE_UnPacker));
  KVIMAGEBUFFER output = nullptr;
  // The unpacker makes Mono12 of Mono12p, not Mono16: the run itself
  // refuses.
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(KVPR_NOT_SUPPORTED, kvProcessorProcessImageBuffer(unpacker, input, kMono16, &output));
  });
  // The refused run must not hand out a buffer, so the pointer keeps its null.
  EXPECT_EQ(nullptr, output);
  EXPECT_NE(std::string::npos, log.find(ExpectedOk(260, "kvProcessorProcessImageBuffer"))) << log;
  // The missing-object refusals come before the unpacker is closed, since the first of them still
  // passes it in.
  EXPECT_EQ(KV_INVALID_ARG, kvProcessorProcessImageBuffer(unpacker, nullptr, kMono12, &output));
  EXPECT_EQ(KV_INVALID_ARG, kvProcessorProcessImageBuffer(nullptr, input, kMono12, &output));
  EXPECT_EQ(KV_INVALID_ARG, kvProcCloseProcessor(nullptr));
  EXPECT_EQ(KV_OK, kvProcCloseProcessor(unpacker));
  kvProcFreeImageBuffer(input);
  TraceLevel = saved;
}

}  // namespace
