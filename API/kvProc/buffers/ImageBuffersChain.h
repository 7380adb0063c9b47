// The ring of image buffers between a producer (fills the head buffer and
// advances the head) and a consumer (takes the tail buffer and advances the
// tail). One buffer, the one at the head, is always kept free for the
// producer. The ring does not own its buffers.
#pragma once

#include <cstdint>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "platform/os_layer.h"

class ImageBuffersChain {
 public:
  static constexpr uint32_t kListSize = 256000;
  static constexpr uint32_t kMaxBuffers = kListSize - 1;

  ImageBuffersChain();
  ~ImageBuffersChain();
  ImageBuffersChain(const ImageBuffersChain&) = delete;
  ImageBuffersChain& operator=(const ImageBuffersChain&) = delete;

  [[nodiscard]] int32_t AddBuffer(ImageBuffer* buffer);
  [[nodiscard]] int32_t Clear();
  [[nodiscard]] int32_t ResetPositions();
  [[nodiscard]] uint32_t WrapIndex(uint32_t index) const;
  [[nodiscard]] int32_t GetHead(ImageBuffer** buffer);
  [[nodiscard]] int32_t GetTail(ImageBuffer** buffer);
  // Index of the tail buffer in the order the buffers were added (the
  // buffer GetTail answers while something is full).
  [[nodiscard]] uint32_t GetTailIndex();
  [[nodiscard]] int32_t GoNextHead();
  [[nodiscard]] int32_t GoNextTail();
  [[nodiscard]] uint32_t GetFreeCount() const;
  [[nodiscard]] uint32_t GetFullCount() const;
  [[nodiscard]] uint32_t GetTotalBuffersCount() const;
  [[nodiscard]] int32_t GetBufferByIndex(uint32_t index, ImageBuffer** buffer);
  [[nodiscard]] int32_t WaitHeadMoved(uint32_t timeout_ms);
  [[nodiscard]] int32_t WaitTailMoved(uint32_t timeout_ms);
  void Lock();
  void Unlock();

 private:
  uint32_t total_ = 0;
  uint32_t full_ = 0;
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
  ImageBuffer** buffers_list_ = nullptr;
  HANDLE mutex_buffers_chain_structure_ = nullptr;
  HANDLE head_moved_event_ = nullptr;
  HANDLE tail_moved_event_ = nullptr;
};
