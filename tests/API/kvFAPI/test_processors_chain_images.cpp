// Images through the processing chain of a processing-only device: a 12-bit
// packed frame delivered as 16-bit words with exactly the values that were
// packed, the output sign answered from the chain's output, and the stage
// that writes into the caller's memory only when that memory holds the whole
// result.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApi.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/mono12p_samples.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace processors_chain_images_test {
namespace {

using toptest::PackMono12p;
using toptest::TwelveBitValues;

constexpr uint8_t kGuard = 0xA5;

class ChainImages : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    void* handle = nullptr;
    ASSERT_EQ(KV_OK, OpenProcessing(&handle));
    top_ = static_cast<kvFAPI_TopContext*>(handle);
    device_ = &top_->device;
    device_->model.top_context = top_;
    // The pushed format decides the depth.
    device_->model.image_data_bit_depth.value = 0;
  }
  void TearDown() override {
    CloseProcessing(top_);
    TraceLevel = saved_level_;
  }

  // Describes the next image (width x height of `format`, delivered as
  // `frm`) and pushes its data.
  int32_t Push(uint32_t format, uint32_t frm, uint32_t width, uint32_t height, void* data) {
    KV_IMG description{};
    description.size = sizeof(KV_IMG);
    description.ActiveAreaWidth = width;
    description.ActiveAreaHeight = height;
    description.format = format;
    description.frm = frm;
    description.downsampling_x_ratio = 1.0f;
    description.downsampling_y_ratio = 1.0f;
    device_->SetImageContextCache(&description);
    return device_->PushImage(data);
  }
  int32_t GetInt(const char* name, int32_t* value) {
    uint32_t size = sizeof(*value);
    return device_->GetParam(name, value, &size, kvTypeInteger);
  }
  ImageProcessor* Stage(uint32_t type) {
    return device_->processors_chain_.GetProcessorByType(type);
  }

  kvFAPI_TopContext* top_ = nullptr;
  kvFAPI_Device* device_ = nullptr;
  uint8_t saved_level_ = 2;
};

// ---- values through the chain ------------------------------------------

class PackedFrame : public ChainImages, public ::testing::WithParamInterface<int32_t> {};

TEST_P(PackedFrame, DeliversExactlyThePackedTwelveBitValuesAsSixteenBitWords) {
  device_->model.buffer_policy.value = GetParam();
  constexpr uint32_t kWidth = 64;
  constexpr uint32_t kHeight = 6;
  const std::vector<uint16_t> values = TwelveBitValues(kWidth * kHeight);
  std::vector<uint8_t> packed = PackMono12p(values);
  ASSERT_EQ(KV_OK, Push(kMono12p, KV_MONO16, kWidth, kHeight, packed.data()));

  KV_IMG image{};
  image.size = sizeof(image);
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  EXPECT_EQ(static_cast<uint32_t>(KV_MONO16), image.frm);
  EXPECT_EQ(kWidth, image.width);
  EXPECT_EQ(kHeight, image.height);
  EXPECT_EQ(kMono12, image.format);
  EXPECT_EQ(kMono12p, image.transport_frm);
  ASSERT_EQ(kWidth * kHeight * 2, image.image_data_size);
  std::vector<uint16_t> delivered(values.size());
  std::memcpy(delivered.data(), image.image_data, image.image_data_size);
  EXPECT_EQ(values, delivered);

  int32_t depth = 0;
  ASSERT_EQ(KV_OK, GetInt("image_data_bit_depth", &depth));
  EXPECT_EQ(12, depth);
  int32_t sign = -1;
  ASSERT_EQ(KV_OK, GetInt("image_data_sign", &sign));
  EXPECT_EQ(0, sign);
}

INSTANTIATE_TEST_SUITE_P(Policies, PackedFrame, ::testing::Values(KV_BP_UNSAFE, KV_BP_SAFE));

TEST_F(ChainImages, TheOutputSignIsAnsweredFromTheChainsRecordedOutput) {
  int32_t sign = -1;
  // No chain yet: no output to answer from.
  device_->model.imgdataformat.value = KV_MONO16;
  EXPECT_EQ(KV_PROC_OUTPUT_FORMAT_UNSUPPORTED, GetInt("image_data_sign", &sign));

  // A signed time-of-flight difference stays signed.
  device_->model.image_data_bit_depth.value = 12;
  ASSERT_EQ(KV_OK, CreateProcessorsChain(device_, {0x80A05F0C, KV_MONO16, 12, 0, 0, 0, 0}, false));
  ASSERT_EQ(KV_OK, GetInt("image_data_sign", &sign));
  EXPECT_EQ(1, sign);

  // Images larger than the chain was built for make the stages replace
  // their buffers; the record stays valid.
  constexpr uint32_t kWidth = 640;
  constexpr uint32_t kHeight = 48;
  std::vector<uint8_t> packed = PackMono12p(TwelveBitValues(kWidth * kHeight));
  ASSERT_EQ(KV_OK, Push(kMono12p, KV_MONO16, kWidth, kHeight, packed.data()));
  KV_IMG image{};
  image.size = sizeof(image);
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  ASSERT_EQ(KV_OK, GetInt("image_data_sign", &sign));
  EXPECT_EQ(0, sign);
  EXPECT_EQ(kMono12, device_->processors_chain_.output_buffer->pixel_format);
}

// A mono image from a Bayer frame is demosaiced at the depths the
// demosaicing converts to mono; at 13 bits it has no such conversion and
// the pushed image is refused instead of handing out the Bayer samples as
// mono.
TEST_F(ChainImages, AMonoImageFromABayerFrameIsDemosaicedOrRefused) {
  constexpr uint32_t kWidth = 64;
  constexpr uint32_t kHeight = 8;
  std::vector<uint16_t> frame(kWidth * kHeight);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint16_t>((i * 97) & 0xFFFF);

  device_->model.image_data_bit_depth.value = 12;
  ASSERT_EQ(KV_OK, Push(SAL_PFNC_BayerRG16, KV_MONO16, kWidth, kHeight, frame.data()));
  KV_IMG image{};
  image.size = sizeof(image);
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  EXPECT_EQ(kMono12, image.format);
  EXPECT_NE(0, Stage(KVP_PROC_TYPE_Demosaic)->execution_enabled);

  device_->model.image_data_bit_depth.value = 13;
  EXPECT_EQ(KV_CANT_PROCESS, Push(SAL_PFNC_BayerRG16, KV_MONO16, kWidth, kHeight, frame.data()));
  image = KV_IMG{};
  image.size = sizeof(image);
  // Nothing was pushed to be taken.
  EXPECT_NE(KV_OK, device_->GetImage(&image, 0));
  EXPECT_EQ(nullptr, image.image_data);
}

// ---- the caller's memory as the last stage's destination ----------------

// A colour image from a Bayer frame, under the safe policy: the
// demosaicing writes the result. 64 x 8 is the smallest image it takes.
class DirectDestination : public ChainImages {
 protected:
  static constexpr uint32_t kWidth = 64;
  static constexpr uint32_t kHeight = 8;
  static constexpr uint32_t kResultBytes = kWidth * kHeight * 3;

  void SetUp() override {
    ChainImages::SetUp();
    device_->model.buffer_policy.value = KV_BP_SAFE;
    frame_.resize(kWidth * kHeight);
    for (size_t i = 0; i < frame_.size(); ++i) frame_[i] = static_cast<uint8_t>(i * 7);
  }
  int32_t Take(void* memory, uint32_t capacity, KV_IMG* image) {
    if (Push(kBayerRG8, KV_RGB24, kWidth, kHeight, frame_.data()) != KV_OK) return -1;
    *image = KV_IMG{};
    image->size = sizeof(KV_IMG);
    image->image_data = memory;
    image->image_data_size = capacity;
    return device_->GetImage(image, 0);
  }
  // Marks the demosaicing stage's own buffer, to see whether it was
  // written.
  void MarkStageBuffer(uint8_t mark) {
    ImageBuffer* own = Stage(KVP_PROC_TYPE_Demosaic)->GetOutputBuffer();
    ASSERT_NE(nullptr, own);
    std::memset(own->data, mark, own->allocated_size);
  }
  bool StageBufferStillMarked(uint8_t mark) {
    ImageBuffer* own = Stage(KVP_PROC_TYPE_Demosaic)->GetOutputBuffer();
    for (uint32_t i = 0; i < own->allocated_size; ++i) {
      if (own->data[i] != mark) return false;
    }
    return true;
  }

  std::vector<uint8_t> frame_;
};

TEST_F(DirectDestination, MemoryOneByteShortIsRefusedAndNothingIsWrittenIntoIt) {
  // The reference: the device's own block.
  KV_IMG image{};
  ASSERT_EQ(KV_OK, Take(nullptr, 0, &image));
  ASSERT_EQ(kResultBytes, image.image_data_size);
  EXPECT_EQ(kBgr8, image.format);
  ASSERT_NE(nullptr, Stage(KVP_PROC_TYPE_Demosaic));
  EXPECT_NE(0, Stage(KVP_PROC_TYPE_Demosaic)->is_last_stage);

  // Caller memory aligned to 32 bytes, one byte short of the image, with
  // guard bytes behind it.
  constexpr uint32_t kGuardBytes = 4096;
  alignas(32) static uint8_t memory[kResultBytes + kGuardBytes];
  std::memset(memory, kGuard, sizeof(memory));
  int32_t result = -1;
  const std::string log = kvtest::LoggedAt(
      KV_DL_ERROR, [&] { result = Take(memory, kResultBytes - 1, &image); });
  EXPECT_EQ(KV_BUFFER_TOO_SMALL, result);
  EXPECT_NE(std::string::npos, log.find("GetImage Error: Buffer too small.\n")) << log;
  for (uint32_t i = 0; i < sizeof(memory); ++i) ASSERT_EQ(kGuard, memory[i]) << "byte " << i;
}

TEST_F(DirectDestination, TheLastStageWritesIntoCallerMemoryOnlyWhenItHoldsWhateverItMayWrite) {
  KV_IMG image{};
  ASSERT_EQ(KV_OK, Take(nullptr, 0, &image));
  const std::vector<uint8_t> reference(static_cast<uint8_t*>(image.image_data),
                                       static_cast<uint8_t*>(image.image_data) + kResultBytes);

  // Exactly the image's size: less than the stage may write for this
  // input, so it works in its own buffer and the image is copied.
  alignas(32) static uint8_t exact[kResultBytes];
  MarkStageBuffer(0x3C);
  ASSERT_EQ(KV_OK, Take(exact, kResultBytes, &image));
  EXPECT_EQ(kResultBytes, image.image_data_size);
  EXPECT_FALSE(StageBufferStillMarked(0x3C));
  EXPECT_EQ(reference, std::vector<uint8_t>(exact, exact + kResultBytes));

  // Room for everything the stage may write: it writes there directly and
  // leaves its own buffer alone.
  constexpr uint32_t kRoomy = 4 * kResultBytes;
  alignas(32) static uint8_t roomy[kRoomy];
  MarkStageBuffer(0x3C);
  ASSERT_EQ(KV_OK, Take(roomy, kRoomy, &image));
  EXPECT_EQ(roomy, image.image_data);
  EXPECT_EQ(kResultBytes, image.image_data_size);
  EXPECT_TRUE(StageBufferStillMarked(0x3C));
  EXPECT_EQ(reference, std::vector<uint8_t>(roomy, roomy + kResultBytes));

  // The same memory at an address off the 32-byte boundary: copied.
  MarkStageBuffer(0x3C);
  ASSERT_EQ(KV_OK, Take(roomy + 16, kRoomy - 16, &image));
  EXPECT_FALSE(StageBufferStillMarked(0x3C));
  EXPECT_EQ(reference, std::vector<uint8_t>(roomy + 16, roomy + 16 + kResultBytes));
}

TEST_F(DirectDestination, NoDirectWriteWhenAnEnabledStageFollowsTheLastOwnBufferStage) {
  KV_IMG image{};
  ASSERT_EQ(KV_OK, Take(nullptr, 0, &image));
  const std::vector<uint8_t> reference(static_cast<uint8_t*>(image.image_data),
                                       static_cast<uint8_t*>(image.image_data) + kResultBytes);
  // An in-place stage after the demosaicing works on the demosaicing's own
  // buffer: that buffer must hold the image. A test stage that leaves the
  // pixels as they are stands for it.
  ImageProcessor* follower = new ImageProcessor();
  ASSERT_EQ(KVPR_OK, follower->SetProcessorType(1));
  follower->slots.IsCapableProcessingFormats = [](ImageProcessor*, uint32_t, uint32_t) {
    return static_cast<int32_t>(KVPR_OK);
  };
  follower->slots.PrepareProcessing = nullptr;
  follower->slots.ProcessPartition = [](PartitionContext*) { return static_cast<int32_t>(KVPR_OK); };
  ASSERT_EQ(KVPR_OK, follower->Initialize());
  ASSERT_EQ(KVPR_OK, follower->SetInPlaceProcessing(true));
  ASSERT_EQ(KVPR_OK, device_->processors_chain_.AddProcessor(follower));

  constexpr uint32_t kRoomy = 4 * kResultBytes;
  alignas(32) static uint8_t roomy[kRoomy];
  MarkStageBuffer(0x3C);
  ASSERT_EQ(KV_OK, Take(roomy, kRoomy, &image));
  EXPECT_FALSE(StageBufferStillMarked(0x3C));
  EXPECT_EQ(reference, std::vector<uint8_t>(roomy, roomy + kResultBytes));
}

}  // namespace
}  // namespace processors_chain_images_test
