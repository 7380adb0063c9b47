// A device over the fake producer (the fake feature port), offline, set up
// for transport data so that no processing chain is needed: a camera whose
// payload, stream alignment, announce limit, queue size and transport data
// target the test chooses, and a producer that answers every buffer
// information the image worker reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/camera_model/fake_feature_port.h"

namespace acqtest {

inline constexpr uint32_t kPayloadSizeFeature = 0x200660;
inline constexpr uint32_t kTransportDataTargetFeature = 0x272130;
inline constexpr uint32_t kAcquisitionStartFeature = 0x200310;
inline constexpr uint32_t kAcquisitionStopFeature = 0x200320;
inline constexpr uint32_t kStreamBufferAlignment = 13;
inline constexpr uint32_t kStreamAnnounceLimit = 1001;
inline constexpr uint32_t kStreamQueueSizeMax = 1003;
inline constexpr uint32_t kAllDiscard = 4;
inline constexpr int32_t kTransportDataFormat = 7;
inline constexpr uint64_t kMiB = uint64_t{1} << 20;

// Buffer information the worker reads.
inline constexpr uint32_t kInfoTimestamp = 3;
inline constexpr uint32_t kInfoNewData = 4;
inline constexpr uint32_t kInfoIsIncomplete = 7;
inline constexpr uint32_t kInfoWidth = 10;
inline constexpr uint32_t kInfoHeight = 11;
inline constexpr uint32_t kInfoXPadding = 14;
inline constexpr uint32_t kInfoFrameId = 16;
inline constexpr uint32_t kInfoImageOffset = 18;
inline constexpr uint32_t kInfoPixelFormat = 20;
inline constexpr uint32_t kInfoFrameContext = 1001;
inline constexpr uint32_t kInfoBlackLevel = 1002;
inline constexpr uint32_t kInfoExposure = 1003;
inline constexpr uint32_t kInfoGainRatio = 1004;
inline constexpr uint32_t kInfoSaturation = 1005;
inline constexpr uint32_t kInfoDimensionWord = 1035;
inline constexpr uint32_t kInfoInputLevels = 1036;
inline constexpr uint32_t kInfoArea0Top = 1037;
inline constexpr uint32_t kInfoArea0Bottom = 1038;
inline constexpr uint32_t kInfoArea0Left = 1039;
inline constexpr uint32_t kInfoArea0Right = 1040;
inline constexpr uint32_t kInfoLowGainBlack = 1041;
inline constexpr uint32_t kInfoHighGainBlack = 1042;
inline constexpr uint32_t kInfoHighGainRange = 1043;
inline constexpr uint32_t kInfoLowGainRange = 1044;
inline constexpr uint32_t kInfoFrameGain = 1045;
inline constexpr uint32_t kInfoConcatenatedCount = 1050;
inline constexpr uint32_t kInfoProducerWord = 1051;
inline constexpr uint32_t kInfoConcatenatedMode = 1052;
inline constexpr uint32_t kInfoArea1Left = 1055;
inline constexpr uint32_t kInfoFurtherWords[3] = {1057, 1058, 1059};
inline constexpr uint32_t kMono12Packed = 0x010C0047;

class AcquisitionFixture : public ::testing::Test {
 protected:
  AcquisitionFixture() {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    top_ = kvFAPI_AllocateTopContext();
    device_ = &top_->device;
    model().top_context = top_;
    model().imgdataformat.value = kTransportDataFormat;
    model().width.value = 64;
    model().height.value = 16;
    Camera(4096);
    AnswerEveryBufferInformation();
  }
  ~AcquisitionFixture() override {
    kvFAPI_FreeTopContext(top_);
    TraceLevel = saved_level_;
  }

  KvApiToGentlParamModel& model() { return device_->model; }
  kvFAPI_ImageWorker& worker() { return *device_->worker_; }
  ImageBuffersChain& ring() { return device_->buffers_chain_; }

  // The camera's payload and the producer's stream figures; the transport
  // data target is CPU memory.
  void Camera(uint32_t payload, uint64_t alignment = 0, uint32_t announce_limit = 1000,
              uint32_t queue_size_max = 1000) {
    port_.Set<uint32_t>(kPayloadSizeFeature, payload);
    port_.SetStreamInfo(kStreamBufferAlignment, alignment);
    port_.SetStreamInfo(kStreamAnnounceLimit, announce_limit);
    port_.SetStreamInfo(kStreamQueueSizeMax, queue_size_max);
    port_.Set<uint32_t>(kTransportDataTargetFeature, 0);
  }
  // The byte budget, in KiB units when it does not fit 31 bits.
  void Budget(uint64_t bytes) {
    const bool kib = bytes > 0x7FFFFFFF;
    model().acq_buffer_size.value = static_cast<int32_t>(kib ? bytes / 1024 : bytes);
    model().acq_buffer_size_unit.value = kib ? 1024 : 1;
  }
  // A complete full frame for every buffer: frame number 0 unless a buffer
  // has its own.
  void AnswerEveryBufferInformation() {
    const std::pair<uint32_t, uint64_t> values[] = {
        {kInfoNewData, 1},          {kInfoIsIncomplete, 0},     {kInfoWidth, 60},
        {kInfoArea0Left, 2},        {kInfoArea0Right, 3},       {kInfoHeight, 14},
        {kInfoArea0Top, 1},         {kInfoArea0Bottom, 0},      {kInfoXPadding, 8},
        {kInfoArea1Left, 1},        {kInfoDimensionWord, 0},    {kInfoPixelFormat, kMono12Packed},
        {kInfoTimestamp, 123456789}, {kInfoFrameId, 0},         {kInfoFrameContext, 9},
        {kInfoBlackLevel, 64},      {kInfoExposure, 1500},      {kInfoInputLevels, 5},
        {kInfoSaturation, 4095},    {kInfoConcatenatedCount, 0}, {kInfoProducerWord, 21},
        {kInfoConcatenatedMode, 0}, {kInfoFurtherWords[0], 22}, {kInfoFurtherWords[1], 23},
        {kInfoFurtherWords[2], 24}, {kInfoImageOffset, 0},
    };
    for (const auto& [command, value] : values) port_.SetBufferInfo(command, value);
    port_.SetBufferInfoFloat(kInfoGainRatio, 4.0);
    port_.SetBufferInfoFloat(kInfoLowGainBlack, 100.0);
    port_.SetBufferInfoFloat(kInfoHighGainBlack, 200.0);
    port_.SetBufferInfoFloat(kInfoLowGainRange, 1000.0);
    port_.SetBufferInfoFloat(kInfoHighGainRange, 3000.0);
    port_.SetBufferInfoFloat(kInfoFrameGain, 2.5);
  }

  ImageBuffer* RingBuffer(uint32_t index) {
    ImageBuffer* buffer = nullptr;
    EXPECT_EQ(KVPR_OK, ring().GetBufferByIndex(index, &buffer));
    return buffer;
  }
  // Hands the worker the delivery of a buffer, as its thread does; the
  // queue's size is the model's, as a start would have given it.
  int32_t Receive(BUFFER_HANDLE handle, void* user) {
    ++worker().received_count;
    worker().queue_limit = model().buffers_queue_size.value;
    const kvFAPI_NewBufferEventData data = {handle, user};
    ring().Lock();
    const int32_t result = worker().NewBufferReceived(&data);
    ring().Unlock();
    return result;
  }
  // The delivery of the buffer at a ring index.
  int32_t ReceiveIndex(uint32_t index) {
    return Receive(port_.announced().at(index), RingBuffer(index));
  }
  uint32_t Skipped() {
    return std::atomic_ref<uint32_t>(device_->gentl_->skipped_frames).load();
  }
  // The ring index of every handle queued since position `from`.
  std::vector<uint32_t> QueuedIndices(size_t from = 0) {
    std::vector<uint32_t> indices;
    const std::vector<BUFFER_HANDLE> queued = port_.queued_copy();
    const std::vector<BUFFER_HANDLE>& announced = port_.announced();
    for (size_t i = from; i < queued.size(); ++i) {
      for (uint32_t index = 0; index < announced.size(); ++index) {
        if (announced[index] == queued[i]) indices.push_back(index);
      }
    }
    return indices;
  }

  FakeFeaturePort port_;
  kvFAPI_TopContext* top_ = nullptr;
  kvFAPI_Device* device_ = nullptr;
  uint8_t saved_level_ = 2;
};

}  // namespace acqtest
