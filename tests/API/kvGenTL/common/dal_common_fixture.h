// A camera's device-access context with a common device record and a small
// fake back end, for the event-queue tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "API/kvGenTL/common/DAL_Common.h"

// A back end's buffer record begins with the common head.
struct TestBuffer {
  DAL_COMMON_Buffer common;
  uint32_t frame;
};

class DalCommonFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ctx_ = static_cast<DAL_Context*>(calloc(1, sizeof(DAL_Context)));
    ASSERT_NE(ctx_, nullptr);
    ctx_->device_ctx = &dev_;
    DAL_COMMON_Fill_Handlers(ctx_);
    ctx_->handlers.QueueBuffer = &DalCommonFixture::FakeQueueBuffer;
    current_ = this;
  }

  void TearDown() override {
    DAL_COMMON_Device_Cleanup(&dev_);
    for (TestBuffer* b : owned_) free(b);
    free(ctx_);
    current_ = nullptr;
  }

  // Announces a new buffer; its memory and user pointer are recognisable.
  TestBuffer* Announce() {
    auto* b = static_cast<TestBuffer*>(calloc(1, sizeof(TestBuffer)));
    b->common.memory = &memory_[owned_.size() % kMemories];
    b->common.user_pointer = reinterpret_cast<void*>(0x1000 + owned_.size());
    owned_.push_back(b);
    EXPECT_EQ(DAL_COMMON_Device_AddAnnounced(&dev_, &b->common),
              GC_ERR_SUCCESS);
    return b;
  }

  // For buffers freed by a revoke.
  void Disown(TestBuffer* b) {
    owned_.erase(std::remove(owned_.begin(), owned_.end(), b), owned_.end());
  }

  EVENT_HANDLE Register() {
    EVENT_HANDLE ev = nullptr;
    EXPECT_EQ(COMMON_RegisterEvent(ctx_, EVENT_NEW_BUFFER, &ev), GC_ERR_SUCCESS);
    return ev;
  }

  GC_ERROR Post(TestBuffer* b, uint32_t kind = 1, int32_t has_data = 1) {
    return DAL_COMMON_Device_NewBufferEventComes(ctx_, kind, &b->common,
                                                 has_data);
  }

  // Takes one buffer; on success *taken is its handle and *user its user
  // pointer.
  GC_ERROR Take(EVENT_HANDLE ev, uint32_t timeout_ms, void** taken = nullptr,
                void** user = nullptr) {
    void* data[2] = {nullptr, nullptr};
    size_t size = sizeof(data);
    const GC_ERROR r = COMMON_EventGetData(ctx_, ev, data, &size, timeout_ms);
    if (taken != nullptr) *taken = data[0];
    if (user != nullptr) *user = data[1];
    return r;
  }

  uint64_t InfoValue(EVENT_HANDLE ev, int32_t cmd, int32_t* type = nullptr) {
    uint64_t value = 0;
    int32_t t = 0;
    size_t size = sizeof(value);
    EXPECT_EQ(COMMON_EventGetInfo(ctx_, ev, cmd, &t, &value, &size),
              GC_ERR_SUCCESS);
    if (type != nullptr) *type = t;
    return value;
  }

  std::vector<DAL_COMMON_Buffer*> ListOf(const DAL_BufferList& list) {
    std::vector<DAL_COMMON_Buffer*> out;
    for (DAL_BufferNode* n = list.head; n != nullptr; n = n->next) {
      out.push_back(n->buffer);
    }
    EXPECT_EQ(static_cast<size_t>(list.count), out.size());
    return out;
  }

  // A back end's QueueBuffer: appends to the input queue.
  static GC_ERROR FakeQueueBuffer(DAL_Context*, BUFFER_HANDLE h) {
    current_->queue_calls_.push_back(static_cast<DAL_COMMON_Buffer*>(h));
    if (current_->queue_result_ != GC_ERR_SUCCESS &&
        current_->queue_calls_.size() > current_->queue_accepted_first_) {
      return current_->queue_result_;
    }
    return DAL_COMMON_Device_InputQueueAppend(
        &current_->dev_, static_cast<DAL_COMMON_Buffer*>(h));
  }

  static constexpr size_t kMemories = 8;
  static inline DalCommonFixture* current_ = nullptr;

  DAL_Context* ctx_ = nullptr;
  DAL_COMMON_Device dev_{};
  std::vector<TestBuffer*> owned_;
  std::vector<DAL_COMMON_Buffer*> queue_calls_;
  GC_ERROR queue_result_ = GC_ERR_SUCCESS;
  size_t queue_accepted_first_ = 0;  // calls queued before queue_result_ applies
  char memory_[kMemories] = {};
};
