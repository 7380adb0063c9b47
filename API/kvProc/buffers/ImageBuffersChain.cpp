// The ring of image buffers between the image producer and the consumer.
//
// Counts and indices change only under mutex_buffers_chain_structure_. The
// counts are also read without the lock (GetFreeCount, GetFullCount,
// GetTotalBuffersCount, WrapIndex), so every access to total_ and full_ goes
// through an atomic reference: a reader sees either the old or the new value.
#include "API/kvProc/buffers/ImageBuffersChain.h"

#include <atomic>
#include <new>

#include "platform/kv_log.h"

namespace {

constexpr const char* kValueIsZero =
    "Fatal error: value (%s) is zero in:../API/kvProc/buffers/ImageBuffersChain:%d\n";
constexpr const char* kMaximumReached =
    "Fatal error: Error: Maximum number of buffers reached "
    "in:../API/kvProc/buffers/ImageBuffersChain:%d\n";
constexpr const char* kNoFreeBuffer =
    "Fatal error: ImageBuffersChain::GoNextHead - error: no free buffers available for "
    "GoNextHead in:../API/kvProc/buffers/ImageBuffersChain:%d\n";
constexpr const char* kInvalidIndex =
    "Fatal error: GetBufferByIndex - invalid index in:../API/kvProc/buffers/ImageBuffersChain:%d\n";

// Source lines printed by the failure messages.
constexpr int kLineListMissing = 27;
constexpr int kLineMutexMissing = 33;
constexpr int kLineHeadEventMissing = 39;
constexpr int kLineTailEventMissing = 45;
constexpr int kLineAddNoList = 81;
constexpr int kLineAddNullBuffer = 87;
constexpr int kLineAddMaximum = 92;
constexpr int kLineHeadNullOut = 139;
constexpr int kLineHeadEmptyRing = 144;
constexpr int kLineTailNullOut = 155;
constexpr int kLineTailEmptyRing = 160;
constexpr int kLineTailNothingFull = 165;
constexpr int kLineNextHeadEmptyRing = 176;
constexpr int kLineNextHeadNoFree = 181;
constexpr int kLineNextTailEmptyRing = 197;
constexpr int kLineNextTailNothingFull = 202;
constexpr int kLineByIndexNullOut = 236;
constexpr int kLineByIndexInvalid = 241;

[[nodiscard]] uint32_t Load(const uint32_t& value) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(value)).load();
}

void Store(uint32_t& value, uint32_t new_value) {
  std::atomic_ref<uint32_t>(value).store(new_value);
}

void ValueIsZero(const char* what, int line) { KV_LOG(KV_DL_FATAL, kValueIsZero, what, line); }

}  // namespace

ImageBuffersChain::ImageBuffersChain() {
  buffers_list_ = new (std::nothrow) ImageBuffer*[kListSize]();
  if (buffers_list_ == nullptr) {
    ValueIsZero("buffers_list_", kLineListMissing);
    return;
  }
  mutex_buffers_chain_structure_ = CreateMutex(nullptr, FALSE, nullptr);
  if (mutex_buffers_chain_structure_ == nullptr) {
    ValueIsZero("mutex_buffers_chain_structure_", kLineMutexMissing);
    return;
  }
  head_moved_event_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (head_moved_event_ == nullptr) {
    ValueIsZero("head_moved_event_", kLineHeadEventMissing);
    return;
  }
  // A new event, made unset: the reset only restates that.
  (void)ResetEvent(head_moved_event_);
  tail_moved_event_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (tail_moved_event_ == nullptr) {
    ValueIsZero("tail_moved_event_", kLineTailEventMissing);
    return;
  }
  (void)ResetEvent(tail_moved_event_);
}

ImageBuffersChain::~ImageBuffersChain() {
  if (mutex_buffers_chain_structure_ != nullptr) {
    Lock();
    Unlock();
    // A destructor has no one to answer to: closing is best effort.
    (void)CloseHandle(mutex_buffers_chain_structure_);
  }
  if (head_moved_event_ != nullptr) (void)CloseHandle(head_moved_event_);
  if (tail_moved_event_ != nullptr) (void)CloseHandle(tail_moved_event_);
  delete[] buffers_list_;
}

int32_t ImageBuffersChain::AddBuffer(ImageBuffer* buffer) {
  if (buffers_list_ == nullptr) {
    ValueIsZero("buffers_list_", kLineAddNoList);
    return KVPR_INVALID_ARG;
  }
  MutexHold hold(mutex_buffers_chain_structure_);
  if (buffer == nullptr) {
    ValueIsZero("buffer", kLineAddNullBuffer);
    return KVPR_INVALID_ARG;
  }
  const uint32_t total = Load(total_);
  if (total >= kMaxBuffers) {
    KV_LOG(KV_DL_FATAL, kMaximumReached, kLineAddMaximum);
    return KVPR_INVALID_ARG;
  }
  buffers_list_[total] = buffer;
  Store(total_, total + 1);
  head_ = 0;
  tail_ = 0;
  // The moved events are wake-up hints of the chain's own; they fail only
  // when they could not be made, which construction has logged.
  (void)ResetEvent(head_moved_event_);
  (void)ResetEvent(tail_moved_event_);
  return KVPR_OK;
}

int32_t ImageBuffersChain::Clear() {
  MutexHold hold(mutex_buffers_chain_structure_);
  head_ = 0;
  tail_ = 0;
  // The moved events are wake-up hints of the chain's own; they fail only
  // when they could not be made, which construction has logged.
  (void)ResetEvent(head_moved_event_);
  (void)ResetEvent(tail_moved_event_);
  Store(total_, 0);
  Store(full_, 0);
  return KVPR_OK;
}

int32_t ImageBuffersChain::ResetPositions() {
  head_ = 0;
  tail_ = 0;
  // The moved events are wake-up hints of the chain's own; they fail only
  // when they could not be made, which construction has logged.
  (void)ResetEvent(head_moved_event_);
  (void)ResetEvent(tail_moved_event_);
  return KVPR_OK;
}

uint32_t ImageBuffersChain::WrapIndex(uint32_t index) const {
  const uint32_t total = Load(total_);
  return total == 0 ? 0 : index % total;
}

int32_t ImageBuffersChain::GetHead(ImageBuffer** buffer) {
  MutexHold hold(mutex_buffers_chain_structure_);
  if (buffer == nullptr) {
    ValueIsZero("head", kLineHeadNullOut);
    return KVPR_INVALID_ARG;
  }
  if (Load(total_) == 0) {
    ValueIsZero("GetTotalBuffersCount()", kLineHeadEmptyRing);
    return KVPR_INVALID_ARG;
  }
  *buffer = buffers_list_[head_];
  return KVPR_OK;
}

int32_t ImageBuffersChain::GetTail(ImageBuffer** buffer) {
  MutexHold hold(mutex_buffers_chain_structure_);
  if (buffer == nullptr) {
    ValueIsZero("tail", kLineTailNullOut);
    return KVPR_INVALID_ARG;
  }
  if (Load(total_) == 0) {
    ValueIsZero("GetTotalBuffersCount()", kLineTailEmptyRing);
    return KVPR_INVALID_ARG;
  }
  if (Load(full_) == 0) {
    ValueIsZero("GetFullCount()", kLineTailNothingFull);
    return KVPR_INVALID_ARG;
  }
  *buffer = buffers_list_[tail_];
  return KVPR_OK;
}

uint32_t ImageBuffersChain::GetTailIndex() {
  MutexHold hold(mutex_buffers_chain_structure_);
  return tail_;
}

int32_t ImageBuffersChain::GoNextHead() {
  MutexHold hold(mutex_buffers_chain_structure_);
  const uint32_t total = Load(total_);
  if (total == 0) {
    ValueIsZero("GetTotalBuffersCount()", kLineNextHeadEmptyRing);
    return KVPR_INVALID_ARG;
  }
  const uint32_t full = Load(full_);
  if (total - full == 1) {
    KV_LOG(KV_DL_FATAL, kNoFreeBuffer, kLineNextHeadNoFree);
    return KVPR_INVALID_ARG;
  }
  Store(full_, full + 1);
  head_ = (head_ + 1) % total;
  // wake-up hints on the chain's own events (see ResetPositions)
  (void)SetEvent(head_moved_event_);
  (void)ResetEvent(tail_moved_event_);
  return KVPR_OK;
}

int32_t ImageBuffersChain::GoNextTail() {
  MutexHold hold(mutex_buffers_chain_structure_);
  const uint32_t total = Load(total_);
  if (total == 0) {
    ValueIsZero("GetTotalBuffersCount()", kLineNextTailEmptyRing);
    return KVPR_INVALID_ARG;
  }
  const uint32_t full = Load(full_);
  if (full == 0) {
    ValueIsZero("GetFullCount()", kLineNextTailNothingFull);
    return KVPR_INVALID_ARG;
  }
  Store(full_, full - 1);
  tail_ = (tail_ + 1) % total;
  // wake-up hints on the chain's own events (see ResetPositions)
  (void)ResetEvent(head_moved_event_);
  (void)SetEvent(tail_moved_event_);
  return KVPR_OK;
}

uint32_t ImageBuffersChain::GetFreeCount() const {
  const uint32_t total = Load(total_);
  if (total == 0) return 0;
  return total - Load(full_) - 1;
}

uint32_t ImageBuffersChain::GetFullCount() const { return Load(full_); }

uint32_t ImageBuffersChain::GetTotalBuffersCount() const { return Load(total_); }

int32_t ImageBuffersChain::GetBufferByIndex(uint32_t index, ImageBuffer** buffer) {
  MutexHold hold(mutex_buffers_chain_structure_);
  if (buffer == nullptr) {
    ValueIsZero("buffer", kLineByIndexNullOut);
    return KVPR_INVALID_ARG;
  }
  if (index >= Load(total_)) {
    KV_LOG(KV_DL_FATAL, kInvalidIndex, kLineByIndexInvalid);
    return KVPR_INVALID_ARG;
  }
  *buffer = buffers_list_[index];
  return KVPR_OK;
}

int32_t ImageBuffersChain::WaitHeadMoved(uint32_t timeout_ms) {
  return WaitForSingleObject(head_moved_event_, timeout_ms) == WAIT_TIMEOUT
             ? KVPR_TIMEOUT_WAITING_FOR_EVENT
             : KVPR_OK;
}

int32_t ImageBuffersChain::WaitTailMoved(uint32_t timeout_ms) {
  return WaitForSingleObject(tail_moved_event_, timeout_ms) == WAIT_TIMEOUT
             ? KVPR_TIMEOUT_WAITING_FOR_EVENT
             : KVPR_OK;
}

// As MutexHold: the endless wait on the chain's own mutex, and the release of
// the mutex this thread holds, fail only when the mutex could not be made.
void ImageBuffersChain::Lock() {
  (void)WaitForSingleObject(mutex_buffers_chain_structure_, INFINITE);
}

void ImageBuffersChain::Unlock() { (void)ReleaseMutex(mutex_buffers_chain_structure_); }
