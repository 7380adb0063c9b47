// Image retrieval over the fake producer: the worker is handed filled
// buffers one at a time and GetImage takes them. What the record receives
// by its size, the time-outs and refusals, lost frames, the frame numbers
// counted from the start, the black-level override, frame labels from the
// frame-context ring, both buffer policies with the safe policy's blocks,
// the slot held while an image is copied, and pushed images.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "tests/API/kvFAPI/acquisition_fixture.h"
#include "tests/support/log_capture.h"

namespace image_retrieval_test {
namespace {

using acqtest::AcquisitionFixture;

constexpr uint32_t kBuffers = 8;
constexpr uint32_t kFirstFrameId = 100;
constexpr uint32_t kUserDataInfo = 1006;
constexpr uint32_t kUserData = 31;
constexpr uint8_t kGuard = 0xA5;
// What the fixture's producer describes: 66 x 15 pixels of 12-bit packed
// data with 8 bytes of padding per line.
constexpr uint32_t kTotalWidth = 66;
constexpr uint32_t kTotalHeight = 15;
constexpr uint32_t kImageBytes = (8 + kTotalWidth * 3 / 2) * kTotalHeight;

class ImageRetrieval : public AcquisitionFixture {
 protected:
  void SetUp() override {
    Camera(4096, 0, 1000, kBuffers);
    Budget(kBuffers * 4096);
    ASSERT_EQ(KV_OK, device_->AllocateBuffers());
    handles_ = port_.announced();
    for (uint32_t i = 0; i < kBuffers; ++i) {
      port_.SetBufferInfoOf(handles_[i], acqtest::kInfoFrameId, kFirstFrameId + i);
    }
    port_.SetBufferInfo(kUserDataInfo, kUserData);
    model().acquisition_running = 1;
  }
  void TearDown() override { model().acquisition_running = 0; }

  // Fills ring buffer `index` with bytes counting up from `seed` and hands
  // it to the worker.
  void Deliver(uint32_t index, uint8_t seed = 0) {
    ImageBuffer* buffer = RingBuffer(index);
    for (uint32_t i = 0; i < 4096; ++i) buffer->data[i] = static_cast<uint8_t>(seed + i);
    ASSERT_EQ(KV_OK, ReceiveIndex(index));
  }
  static KV_IMG Guarded(uint32_t size) {
    KV_IMG image;
    std::memset(&image, kGuard, sizeof(image));
    image.size = size;
    return image;
  }
  static std::vector<uint8_t> Bytes(const void* data, size_t count) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + count);
  }
  std::vector<BUFFER_HANDLE> handles_;
};

// ---- the record by its size -------------------------------------------

TEST_F(ImageRetrieval, ARecordBelow36BytesIsRefusedAndLeftAlone) {
  Deliver(0);
  KV_IMG image = Guarded(35);
  const KV_IMG before = image;
  EXPECT_EQ(KV_INVALID_ARG, device_->GetImage(&image, 0));
  EXPECT_EQ(0, std::memcmp(&before, &image, sizeof(image)));
  EXPECT_EQ(1u, ring().GetFullCount());
  EXPECT_EQ(KV_INVALID_ARG, device_->GetImage(nullptr, 0));
}

TEST_F(ImageRetrieval, EveryFieldGroupIsWrittenOnlyWhenTheRecordReachesIt) {
  // Each size is the first that receives a further group of fields: the
  // record's bytes from the size on stay as they were, the last field
  // below the size is written.
  const struct {
    uint32_t size;
    size_t last_field;  // offset of a field the size makes written
  } cases[] = {
      {36, offsetof(KV_IMG, frame_number)},     {48, offsetof(KV_IMG, input_levels)},
      {52, offsetof(KV_IMG, black_level)},      {56, offsetof(KV_IMG, padding_x)},
      {64, offsetof(KV_IMG, AbsoluteOffsetY)},  {68, offsetof(KV_IMG, transport_frm)},
      {180, offsetof(KV_IMG, format)},          {192, offsetof(KV_IMG, downsampling_y)},
      {200, offsetof(KV_IMG, gain_value)},      {204, offsetof(KV_IMG, acquisition_frame_number)},
      {228, offsetof(KV_IMG, user_data)},       {240, offsetof(KV_IMG, saturation)},
      {252, offsetof(KV_IMG, wb_blue)},         {272, offsetof(KV_IMG, gain_ratio)},
      {280, offsetof(KV_IMG, downsampling_y_ratio)}, {284, offsetof(KV_IMG, cfa)},
      {296, offsetof(KV_IMG, concat_word)},     {300, offsetof(KV_IMG, data_sign)},
  };
  uint32_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Deliver(index % kBuffers);
    ++index;
    KV_IMG image = Guarded(c.size);
    ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&image);
    for (size_t at = c.size; at < sizeof(image); ++at) {
      ASSERT_EQ(kGuard, bytes[at]) << "byte " << at;
    }
    uint32_t field = 0;
    std::memcpy(&field, bytes + c.last_field, sizeof(field));
    EXPECT_NE(0xA5A5A5A5u, field);
    // The reserved word at 4 is never written.
    EXPECT_EQ(0xA5A5A5A5u, image.reserved0);
  }
}

TEST_F(ImageRetrieval, AFullRecordReceivesEveryField) {
  port_.SetBufferInfoOf(handles_[0], acqtest::kInfoConcatenatedCount, 2);
  worker().absolute_offset_x.store(16);
  worker().absolute_offset_y.store(4);
  Deliver(0);
  KV_IMG image = Guarded(sizeof(KV_IMG));
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 1000));
  ImageBuffer* buffer = RingBuffer(0);
  EXPECT_EQ(buffer->data, image.image_data);  // unsafe policy: into the ring
  EXPECT_EQ(kImageBytes, image.image_data_size);
  EXPECT_EQ(7u, image.frm);
  EXPECT_EQ(kTotalWidth, image.width);
  EXPECT_EQ(kTotalHeight, image.height);
  EXPECT_EQ(kFirstFrameId, image.frame_number);
  EXPECT_EQ(0u, image.timestamp_sec);  // 123456789 ns
  EXPECT_EQ(123456u, image.timestamp_usec);
  EXPECT_EQ(5u, image.input_levels);
  EXPECT_EQ(64u, image.black_level);
  EXPECT_EQ(8u, image.padding_x);
  EXPECT_EQ(16u, image.AbsoluteOffsetX);
  EXPECT_EQ(4u, image.AbsoluteOffsetY);
  EXPECT_EQ(acqtest::kMono12Packed, image.transport_frm);
  EXPECT_EQ(0u, image.Area0Left);
  EXPECT_EQ(0u, image.Area1Left);
  EXPECT_EQ(kTotalWidth, image.ActiveAreaWidth);
  EXPECT_EQ(0u, image.Area0Right);
  EXPECT_EQ(kTotalHeight, image.ActiveAreaHeight);
  EXPECT_EQ(0u, image.Area0Bottom);
  EXPECT_EQ(acqtest::kMono12Packed, image.format);
  EXPECT_EQ(0u, image.reserved1);
  EXPECT_EQ(0u, image.reserved2);
  EXPECT_EQ(1500u, image.exposure_us);
  EXPECT_EQ(2.5f, image.gain_value);
  EXPECT_EQ(1u, image.acquisition_frame_number);
  EXPECT_EQ(kUserData, image.user_data);
  EXPECT_EQ(0xA5A5A5A5u, image.reserved3);
  EXPECT_EQ(4095.0, image.saturation);
  EXPECT_EQ(1.0f, image.wb_red);
  EXPECT_EQ(model().wb_kg.value, image.wb_green);
  EXPECT_EQ(model().wb_kb.value, image.wb_blue);
  EXPECT_EQ(100u, image.lg_black_level);
  EXPECT_EQ(200u, image.hg_black_level);
  EXPECT_EQ(1000u, image.lg_range);
  EXPECT_EQ(3000u, image.hg_range);
  EXPECT_EQ(4.0f, image.gain_ratio);
  EXPECT_EQ(buffer->secondary.DownsamplingX, image.downsampling_x_ratio);
  EXPECT_EQ(0u, image.cfa);
  EXPECT_EQ(2u, image.concat_count);
  EXPECT_EQ(21u, image.concat_word);
  EXPECT_EQ(0u, image.concat_mode);
  EXPECT_EQ(0u, image.data_sign);
  EXPECT_EQ(22u, image.extra_word_0);
  EXPECT_EQ(23u, image.extra_word_1);
  EXPECT_EQ(24u, image.extra_word_2);
  // The image is released to the worker and remembered as the context.
  EXPECT_EQ(0u, ring().GetFullCount());
  EXPECT_EQ(ImageBuffer::kStateFree, buffer->state);
  EXPECT_EQ(0, std::memcmp(&image, &device_->image_context_cache_, sizeof(image)));
  EXPECT_EQ(64, model().image_black_level.value);
}

// The user-data word is the producer's answer for the frame as it arrived:
// a later change of the word reaches later frames only.
TEST_F(ImageRetrieval, TheUserDataWordIsTheProducersAnswerWhenTheFrameArrived) {
  Deliver(0);
  port_.SetBufferInfo(kUserDataInfo, 77);
  Deliver(1);
  KV_IMG image = Guarded(sizeof(KV_IMG));
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  EXPECT_EQ(kUserData, image.user_data);
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  EXPECT_EQ(77u, image.user_data);
}

// A frame of a sub-exposure acquisition carries the partial exposures the
// producer gave when it arrived; one the producer refuses leaves the record's
// word as it was, and outside a sub-exposure acquisition none is written.
TEST_F(ImageRetrieval, ASubExposureFrameCarriesThePartialExposuresTheProducerGave) {
  constexpr uint32_t kFirstPartialExposure = 1030;
  for (uint32_t i = 0; i < 4; ++i) port_.SetBufferInfo(kFirstPartialExposure + i, 100 + i);
  worker().sub_exposure = 1;
  Deliver(0);
  worker().sub_exposure = 0;
  Deliver(1);
  KV_IMG image = Guarded(sizeof(KV_IMG));
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(100 + i, image.partial_exposures_us[i]) << i;
  EXPECT_EQ(0xA5A5A5A5u, image.partial_exposures_us[4]);
  image = Guarded(sizeof(KV_IMG));
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  for (uint32_t word : image.partial_exposures_us) EXPECT_EQ(0xA5A5A5A5u, word);
}

// A producer that refuses the user-data word still delivers the frame; the
// retrieval of a record that holds the word fails with the producer's code
// and gives the slot back, a shorter record is filled.
TEST_F(ImageRetrieval, ARefusedUserDataWordFailsOnlyTheRecordsThatHoldIt) {
  struct Case {
    uint32_t size;
    int32_t result;
  };
  const Case cases[] = {{224, KV_OK}, {228, KV_IO_WRONG}, {sizeof(KV_IMG), KV_IO_WRONG}};
  port_.FailBufferInfo(kUserDataInfo, GC_ERR_IO);
  uint32_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Deliver(index++);
    ASSERT_EQ(1u, ring().GetFullCount());
    KV_IMG image = Guarded(c.size);
    EXPECT_EQ(c.result, device_->GetImage(&image, 0));
    EXPECT_EQ(0u, ring().GetFullCount());
  }
}

// ---- waiting, refusals and lost frames --------------------------------

TEST_F(ImageRetrieval, ATimeOutOfZeroPollsWithoutAWarning) {
  KV_IMG image = Guarded(36);
  int32_t result = -1;
  const std::string log =
      kvtest::LoggedAt(KV_DL_WARNING, [&] { result = device_->GetImage(&image, 0); });
  EXPECT_EQ(KV_TIMEOUT, result);
  EXPECT_EQ(std::string::npos, log.find("GetImage Warning")) << log;
}

TEST_F(ImageRetrieval, AShortTimeOutAnswers10WithItsWarning) {
  KV_IMG image = Guarded(36);
  int32_t result = -1;
  const std::string log =
      kvtest::LoggedAt(KV_DL_WARNING, [&] { result = device_->GetImage(&image, 50); });
  EXPECT_EQ(KV_TIMEOUT, result);
  EXPECT_NE(std::string::npos, log.find("GetImage Warning: timeout - waiting for image 50ms\n"))
      << log;
}

TEST_F(ImageRetrieval, WithoutAcquisitionTheAnswerIs45) {
  model().acquisition_running = 0;
  KV_IMG image = Guarded(36);
  EXPECT_EQ(KV_ACQUISITION_STOPED, device_->GetImage(&image, 100));
}

TEST_F(ImageRetrieval, LostFramesAreSkippedWithAWarningEach) {
  port_.SetBufferInfoOf(handles_[0], acqtest::kInfoIsIncomplete, 1);
  port_.SetBufferInfoOf(handles_[1], acqtest::kInfoNewData, 0);
  Deliver(0);
  Deliver(1);
  Deliver(2);
  KV_IMG image = Guarded(204);
  int32_t result = -1;
  const std::string log =
      kvtest::LoggedAt(KV_DL_WARNING, [&] { result = device_->GetImage(&image, 0); });
  ASSERT_EQ(KV_OK, result);
  EXPECT_EQ(kFirstFrameId + 2, image.frame_number);
  EXPECT_EQ(1u, image.acquisition_frame_number);
  size_t warnings = 0;
  for (size_t at = log.find("GetImage Warning: lost frame skipped\n"); at != std::string::npos;
       at = log.find("GetImage Warning: lost frame skipped\n", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(2u, warnings) << log;
  EXPECT_EQ(0u, ring().GetFullCount());
}

TEST_F(ImageRetrieval, AcquisitionFrameNumbersCountFromTheFirstImageOfTheStart) {
  for (uint32_t i = 0; i < 3; ++i) Deliver(i);
  for (uint32_t i = 0; i < 3; ++i) {
    KV_IMG image = Guarded(204);
    ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
    EXPECT_EQ(kFirstFrameId + i, image.frame_number);
    EXPECT_EQ(i + 1, image.acquisition_frame_number);
  }
}

TEST_F(ImageRetrieval, ABlackLevelOverrideAboveTheSaturationIsLoweredToIt) {
  model().trans_data_black_level_ovr_en.value = 1;
  model().trans_data_black_level_ovr.value = 5000.0f;
  Deliver(0);
  KV_IMG image = Guarded(52);
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  EXPECT_EQ(4095u, image.black_level);
  EXPECT_EQ(4095.0f, model().trans_data_black_level_ovr.value);
  EXPECT_EQ(4095, model().image_black_level.value);

  model().trans_data_black_level_ovr.value = 300.0f;
  Deliver(1);
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  EXPECT_EQ(300u, image.black_level);
}

TEST_F(ImageRetrieval, FramesWithoutTheirOwnExposureAreLabelledFromTheirFrameContext) {
  // The producer reports neither exposure nor gain; frames carry mode id 9.
  port_.SetBufferInfo(acqtest::kInfoExposure, 0);
  port_.FailBufferInfo(acqtest::kInfoFrameGain, GC_ERR_NOT_IMPLEMENTED);
  model().exposure.value = 1234.0f;
  model().gain.value = 6.0f;
  const struct {
    bool recorded;
    uint32_t exposure;
    float gain;
  } cases[] = {{false, 1234, 6.0f}, {true, 777, 1.5f}};
  uint32_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    if (c.recorded) {
      // An older entry with the same id further up the ring loses to the
      // one at the lower index.
      model().frame_context_[3] = {9, 777.9f, 1.5f};
      model().frame_context_[7] = {9, 555.0f, 9.0f};
    }
    Deliver(index++);
    KV_IMG image = Guarded(200);
    ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
    EXPECT_EQ(c.exposure, image.exposure_us);
    EXPECT_EQ(c.gain, image.gain_value);
  }
  EXPECT_EQ(9u, model().current_frame_context_.mode_id);
  EXPECT_EQ(1.5f, model().current_frame_context_.gain);
}

// ---- buffer policies -----------------------------------------------------

TEST_F(ImageRetrieval, TheSafePolicyAllocatesReusesAndGrowsItsBlocks) {
  model().buffer_policy.value = KV_BP_SAFE;
  for (uint32_t i = 0; i < 3; ++i) Deliver(i, static_cast<uint8_t>(i * 40));

  KV_IMG first = Guarded(36);
  first.image_data = nullptr;
  ASSERT_EQ(KV_OK, device_->GetImage(&first, 0));
  KV_IMG second = Guarded(36);
  second.image_data = nullptr;
  ASSERT_EQ(KV_OK, device_->GetImage(&second, 0));
  ASSERT_NE(nullptr, first.image_data);
  ASSERT_NE(nullptr, second.image_data);
  EXPECT_NE(first.image_data, second.image_data);
  EXPECT_EQ(kImageBytes, first.image_data_size);
  // Copies, not the ring's memory: the ring buffers are refilled below.
  EXPECT_NE(RingBuffer(0)->data, first.image_data);
  const std::vector<uint8_t> first_bytes = Bytes(first.image_data, kImageBytes);
  EXPECT_EQ(Bytes(RingBuffer(0)->data, kImageBytes), first_bytes);
  EXPECT_EQ(Bytes(RingBuffer(1)->data, kImageBytes), Bytes(second.image_data, kImageBytes));

  // Passed back, the first block is used again.
  void* block = first.image_data;
  ASSERT_EQ(KV_OK, device_->GetImage(&first, 0));
  EXPECT_EQ(block, first.image_data);
  EXPECT_EQ(Bytes(RingBuffer(2)->data, kImageBytes), Bytes(first.image_data, kImageBytes));

  // A larger image grows the block it is given.
  port_.SetBufferInfoOf(handles_[3], acqtest::kInfoWidth, 120);
  Deliver(3, 7);
  ASSERT_EQ(KV_OK, device_->GetImage(&first, 0));
  const uint32_t larger = (8 + (2 + 1 + 120 + 3) * 3 / 2) * kTotalHeight;
  EXPECT_EQ(larger, first.image_data_size);
  EXPECT_EQ(Bytes(RingBuffer(3)->data, larger), Bytes(first.image_data, larger));
  EXPECT_EQ(KV_TIMEOUT, device_->GetImage(&second, 0));
}

TEST_F(ImageRetrieval, TheSafePolicyRefusesCallerMemoryTooSmallAndStillReleasesTheSlot) {
  model().buffer_policy.value = KV_BP_SAFE;
  std::vector<uint8_t> memory(kImageBytes - 1, 0);
  const struct {
    uint32_t capacity;
  } cases[] = {{kImageBytes - 1}, {0}};
  uint32_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    Deliver(index++);
    KV_IMG image = Guarded(36);
    image.image_data = memory.data();
    image.image_data_size = c.capacity;
    EXPECT_EQ(KV_BUFFER_TOO_SMALL, device_->GetImage(&image, 0));
    EXPECT_EQ(0u, ring().GetFullCount());
    EXPECT_EQ(std::vector<uint8_t>(memory.size(), 0), memory);
  }
  // Memory that holds the image is filled.
  memory.resize(kImageBytes);
  Deliver(index);
  KV_IMG image = Guarded(36);
  image.image_data = memory.data();
  image.image_data_size = kImageBytes;
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  EXPECT_EQ(memory.data(), image.image_data);
  EXPECT_EQ(Bytes(RingBuffer(index)->data, kImageBytes), memory);
}

// The copy of the safe policy runs while the ring still holds the buffer
// as its tail in processing, so that the worker can neither drop nor
// refill it meanwhile.
struct CopyProbe {
  ImageBuffersChain* ring;
  std::vector<std::pair<uint32_t, uint32_t>> seen;  // full count, tail state
};

int32_t ProbeBeforeCopy(void* context) {
  auto* probe = static_cast<CopyProbe*>(context);
  ImageBuffer* tail = nullptr;
  probe->ring->Lock();
  const uint32_t full = probe->ring->GetFullCount();
  const uint32_t state = full != 0 && probe->ring->GetTail(&tail) == KVPR_OK ? tail->state : 0;
  probe->ring->Unlock();
  probe->seen.emplace_back(full, state);
  return KVPR_OK;
}

TEST_F(ImageRetrieval, TheSafeCopyRunsBeforeTheSlotGoesBackToTheWorker) {
  model().buffer_policy.value = KV_BP_SAFE;
  Deliver(0);
  Deliver(1);
  KV_IMG image = Guarded(36);
  image.image_data = nullptr;
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  ASSERT_NE(nullptr, device_->copy_processor_);
  CopyProbe probe{&ring(), {}};
  device_->copy_processor_->pre_process_user_data = &probe;
  device_->copy_processor_->pre_process_callback = ProbeBeforeCopy;
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  ASSERT_EQ(1u, probe.seen.size());
  EXPECT_EQ(1u, probe.seen[0].first);
  EXPECT_EQ(ImageBuffer::kStateProcessing, probe.seen[0].second);
  EXPECT_EQ(0u, ring().GetFullCount());
  device_->copy_processor_->pre_process_callback = nullptr;
}

TEST_F(ImageRetrieval, TheWorkerNeverDropsTheImageBeingRetrieved) {
  // Queue of one: a second full buffer would drop the first, unless it is
  // the one being retrieved.
  model().buffers_queue_size.value = 1;
  Deliver(0);
  ring().Lock();
  ImageBuffer* tail = nullptr;
  ASSERT_EQ(KVPR_OK, ring().GetTail(&tail));
  tail->SetStatus(ImageBuffer::kStateProcessing);
  ring().Unlock();
  Deliver(1);
  EXPECT_EQ(2u, ring().GetFullCount());
  tail->SetStatus(ImageBuffer::kStateFilled);
  KV_IMG image = Guarded(36);
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  EXPECT_EQ(kFirstFrameId, image.frame_number);
}

TEST_F(ImageRetrieval, AStopFreesTheSafePolicyBlocks) {
  model().buffer_policy.value = KV_BP_SAFE;
  Deliver(0);
  KV_IMG image = Guarded(36);
  image.image_data = nullptr;
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  ASSERT_NE(nullptr, device_->app_buffers_);
  device_->FreeSafePolicyBuffers();
  EXPECT_EQ(nullptr, device_->app_buffers_);
}

// ---- the image context cache and pushed images ------------------------

TEST(ImageContext, TheCacheStartsAsA2048SquareMono8ImageAndCopiesRecordsBySize) {
  kvFAPI_TopContext* top = kvFAPI_AllocateTopContext();
  ASSERT_NE(nullptr, top);
  const KV_IMG& cache = top->device.image_context_cache_;
  EXPECT_EQ(312u, cache.size);
  EXPECT_EQ(0x1080001u, cache.format);
  EXPECT_EQ(2048u, cache.width);
  EXPECT_EQ(2048u, cache.height);
  EXPECT_EQ(2048u, cache.ActiveAreaWidth);
  EXPECT_EQ(2048u, cache.ActiveAreaHeight);
  EXPECT_EQ(1u, cache.downsampling_x);
  EXPECT_EQ(1u, cache.downsampling_y);
  EXPECT_EQ(1.0f, cache.downsampling_x_ratio);
  EXPECT_EQ(1.0f, cache.downsampling_y_ratio);
  EXPECT_EQ(0u, cache.frm);
  EXPECT_EQ(0u, cache.Area0Left);

  KV_IMG record;
  std::memset(&record, 0x11, sizeof(record));
  record.size = 40;
  top->device.SetImageContextCache(&record);
  EXPECT_EQ(40u, cache.size);
  EXPECT_EQ(0x11111111u, cache.frame_number);
  EXPECT_EQ(0u, cache.input_levels);  // beyond 40 bytes: as it was
  EXPECT_EQ(2048u, cache.ActiveAreaWidth);
  kvFAPI_FreeTopContext(top);
}

TEST(ImageContextCache, AShortRecordDoesNotCutTheFullRecordsAfterIt) {
  kvFAPI_TopContext* top = kvFAPI_AllocateTopContext();
  ASSERT_NE(nullptr, top);
  const KV_IMG& cache = top->device.image_context_cache_;
  KV_IMG shorter;
  std::memset(&shorter, 0x11, sizeof(shorter));
  shorter.size = 40;
  top->device.SetImageContextCache(&shorter);
  ASSERT_EQ(40u, cache.size);

  // A whole record afterwards reaches every field of the cache.
  KV_IMG whole;
  std::memset(&whole, 0x22, sizeof(whole));
  whole.size = sizeof(KV_IMG);
  whole.ActiveAreaWidth = 8;
  whole.extra_word_2 = 0x33;
  top->device.SetImageContextCache(&whole);
  EXPECT_EQ(sizeof(KV_IMG), cache.size);
  EXPECT_EQ(8u, cache.ActiveAreaWidth);
  EXPECT_EQ(0x33u, cache.extra_word_2);
  EXPECT_EQ(0x22222222u, cache.input_levels);

  // A record that declares more than the cache holds fills it and no more.
  KV_IMG larger = whole;
  larger.size = sizeof(KV_IMG) + 64;
  larger.ActiveAreaWidth = 9;
  top->device.SetImageContextCache(&larger);
  EXPECT_EQ(sizeof(KV_IMG), cache.size);
  EXPECT_EQ(9u, cache.ActiveAreaWidth);
  kvFAPI_FreeTopContext(top);
}

class PushedImages : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    void* handle = nullptr;
    ASSERT_EQ(KV_OK, OpenProcessing(&handle));
    top_ = static_cast<kvFAPI_TopContext*>(handle);
    device_ = &top_->device;
    device_->model.top_context = top_;
  }
  void TearDown() override {
    CloseProcessing(top_);
    TraceLevel = saved_level_;
  }
  kvFAPI_TopContext* top_ = nullptr;
  kvFAPI_Device* device_ = nullptr;
  uint8_t saved_level_ = 2;
};

TEST_F(PushedImages, AnImageWithoutADescriptionIsRefused) {
  KV_IMG empty{};
  empty.size = sizeof(KV_IMG);
  device_->SetImageContextCache(&empty);
  std::vector<uint8_t> data(64, 1);
  int32_t result = -1;
  const std::string log =
      kvtest::LoggedAt(KV_DL_ERROR, [&] { result = device_->PushImage(data.data()); });
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_NE(std::string::npos, log.find("Image width is not initialized")) << log;
  EXPECT_EQ(0u, device_->buffers_chain_.GetTotalBuffersCount());
}

// The caller's area words are added without wrapping: a description whose
// width or height adds up past 2^31-1 is refused before anything is made,
// instead of wrapping to a small image whose areas point far outside it.
TEST_F(PushedImages, AnImageWhoseAreasAddUpPastTheRangeIsRefused) {
  const struct {
    const char* what;
    uint32_t active_width, left, active_height, top;
  } cases[] = {
      {"width wraps to 16", 0xFFFFFFF0u, 0x20, 4, 0},
      {"height wraps to 4", 16, 0, 0xFFFFFFFCu, 8},
      {"width of 2^31", 0x80000000u, 0, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KV_IMG description{};
    description.size = sizeof(KV_IMG);
    description.ActiveAreaWidth = c.active_width;
    description.Area0Left = c.left;
    description.ActiveAreaHeight = c.active_height;
    description.Area0Top = c.top;
    description.format = 0x01080001;  // Mono8
    description.frm = KV_FRM_TRANSPORT_DATA;
    device_->SetImageContextCache(&description);
    std::vector<uint8_t> data(64, 1);
    int32_t result = -1;
    const std::string log =
        kvtest::LoggedAt(KV_DL_ERROR, [&] { result = device_->PushImage(data.data()); });
    EXPECT_EQ(KV_INVALID_ARG, result);
    EXPECT_NE(std::string::npos, log.find("is out of range")) << log;
    EXPECT_EQ(0u, device_->buffers_chain_.GetTotalBuffersCount());
  }
}

TEST_F(PushedImages, APushedImageIsRetrievedWithoutFrameMetadata) {
  KV_IMG description{};
  description.size = sizeof(KV_IMG);
  description.ActiveAreaWidth = 16;
  description.ActiveAreaHeight = 4;
  description.format = 0x01080001;  // Mono8
  description.frm = KV_FRM_TRANSPORT_DATA;
  description.black_level = 12;
  description.downsampling_x_ratio = 1.0f;
  description.downsampling_y_ratio = 1.0f;
  device_->SetImageContextCache(&description);
  std::vector<uint8_t> data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(KV_OK, device_->PushImage(data.data()));
  EXPECT_EQ(3u, device_->buffers_chain_.GetTotalBuffersCount());
  EXPECT_EQ(1u, device_->buffers_chain_.GetFullCount());

  KV_IMG image;
  std::memset(&image, kGuard, sizeof(image));
  image.size = sizeof(KV_IMG);
  ASSERT_EQ(KV_OK, device_->GetImage(&image, 0));
  EXPECT_EQ(data.data(), image.image_data);
  EXPECT_EQ(64u, image.image_data_size);
  EXPECT_EQ(16u, image.width);
  EXPECT_EQ(4u, image.height);
  EXPECT_EQ(12u, image.black_level);
  EXPECT_EQ(0u, image.frame_number);
  // Processing-only images have mode id 0: the empty ring entry labels
  // them with exposure 0 and gain 0.
  EXPECT_EQ(0u, image.exposure_us);
  EXPECT_EQ(0.0f, image.gain_value);
  // No producer: the camera-only words stay as they were.
  EXPECT_EQ(0xA5A5A5A5u, image.user_data);
  EXPECT_EQ(0u, device_->buffers_chain_.GetFullCount());
  // Nothing more was pushed.
  EXPECT_NE(KV_OK, device_->GetImage(&image, 0));
}

}  // namespace
}  // namespace image_retrieval_test
