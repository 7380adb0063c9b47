// Image delivery building blocks of the third-generation API (see the
// header).
#include "kvApi/kv3ImageDelivery.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include "platform/os_layer.h"

namespace {

// Family whose legacy path reports BGGR data as GRBG.
constexpr uint32_t kGrbgForBggrFamily = 2;

// A node of the caller-buffer list. Nodes and buffers come from GlobalAlloc
// and go back with free().
struct CallerBufferNode {
  CallerBufferNode* previous;
  void* data;
  CallerBufferNode* next;
};

// The head pointer is kept as raw bytes in CallerBuffers, and memcpy reads it without relying on
// the field's type or alignment. A null head means an empty list.
CallerBufferNode* ListHead(const kv3API_State* state) {
  CallerBufferNode* head = nullptr;
  std::memcpy(&head, state->CallerBuffers, sizeof(head));
  return head;
}

void SetListHead(kv3API_State* state, CallerBufferNode* head) {
  std::memcpy(state->CallerBuffers, &head, sizeof(head));
}

// Matches the start address only: a pointer into the middle of a listed buffer is not found.
CallerBufferNode* FindNode(const kv3API_State* state, const void* data) {
  for (CallerBufferNode* node = ListHead(state); node != nullptr; node = node->next) {
    if (node->data == data) return node;
  }
  return nullptr;
}

// Takes the node out of the chain but frees neither it nor its buffer; that stays with the caller.
// A null previous marks the first node, so the head moves on instead.
void Unlink(kv3API_State* state, CallerBufferNode* node) {
  if (node->previous != nullptr) {
    node->previous->next = node->next;
  } else {
    SetListHead(state, node->next);
  }
  if (node->next != nullptr) node->next->previous = node->previous;
}

// Only the unpacked 8, 10 and 12 bit codes are exchanged; 14 bit and packed BG codes come back
// unchanged.
[[nodiscard]] uint32_t BayerGrForBg(uint32_t format) {
  switch (format) {
    case kKv3PfncBayerBG8: return kKv3PfncBayerGR8;
    case kKv3PfncBayerBG10: return kKv3PfncBayerGR10;
    case kKv3PfncBayerBG12: return kKv3PfncBayerGR12;
    default: return format;
  }
}

// Significant bits of the codes the API handles.
struct PfncBits {
  uint32_t code;
  uint32_t bits;
};
constexpr PfncBits kSignificantBits[] = {
    {kKv3PfncMono8, 8},       {kKv3PfncBayerGR8, 8},    {kKv3PfncBayerRG8, 8},
    {kKv3PfncBayerGB8, 8},    {kKv3PfncBayerBG8, 8},    {kKv3PfncRGB8, 8},
    {kKv3PfncBGR8, 8},        {kKv3PfncRGB8Planar, 8},  {kKv3PfncBGRa8, 8},
    {kKv3PfncMono10, 10},     {kKv3PfncBayerGR10, 10},  {kKv3PfncBayerRG10, 10},
    {kKv3PfncBayerGB10, 10},  {kKv3PfncBayerBG10, 10},  {kKv3PfncMono10p, 10},
    {kKv3PfncBayerBG10p, 10}, {kKv3PfncBayerGB10p, 10}, {kKv3PfncBayerGR10p, 10},
    {kKv3PfncBayerRG10p, 10}, {kKv3PfncMono12, 12},     {kKv3PfncMono12p, 12},
    {kKv3PfncBayerGR12, 12},  {kKv3PfncBayerRG12, 12},  {kKv3PfncBayerGB12, 12},
    {kKv3PfncBayerBG12, 12},  {kKv3PfncBayerBG12p, 12}, {kKv3PfncBayerGB12p, 12},
    {kKv3PfncBayerGR12p, 12}, {kKv3PfncBayerRG12p, 12}, {kKv3PfncMono14, 14},
    {kKv3PfncBayerGR14, 14},  {kKv3PfncBayerRG14, 14},  {kKv3PfncBayerGB14, 14},
    {kKv3PfncBayerBG14, 14},  {kKv3PfncMono14p, 14},    {kKv3PfncBayerGR14p, 14},
    {kKv3PfncBayerRG14p, 14}, {kKv3PfncBayerGB14p, 14}, {kKv3PfncBayerBG14p, 14},
};
// Adding or dropping a row without adjusting this number stops the build. A repeated code would
// still compile, and the lookup would then use its first row.
static_assert(std::size(kSignificantBits) == 39);

}  // namespace

extern "C" {

int32_t kv3API_DeliverToCallerBuffer(bool may_reallocate, KV_IMG* img, const void* source,
                                     uint32_t width, uint32_t height, int32_t padding,
                                     kv3API_State* state) {
  // The pixel size comes from the state's format, not from the caller's record, and a format
  // without one is refused before the record is touched.
  const uint32_t bytes_per_pixel = kv3API_DeliveryBytesPerPixel(state->ImageFormat);
  if (bytes_per_pixel == 0) return KV_NOT_SUPPORTED_DATA_FORMAT;
  // In 64 bits: a product that wraps in 32 would pass for a small buffer.
  const uint64_t need64 = static_cast<uint64_t>(width) * height * bytes_per_pixel;
  // For example 40000 x 40000 pixels of 3 bytes need 4,800,000,000 bytes; in 32 bits that would
  // wrap to 505,032,704 and the copy would run past the buffer.
  if (need64 > std::numeric_limits<uint32_t>::max()) return KV_MEMORY_ALLOCATION;
  const auto need = static_cast<uint32_t>(need64);
  const int32_t rc = kv3API_EnsureCallerBuffer(may_reallocate, img, need, state);
  if (rc != KV_OK) return rc;
  kv3API_CopyImageLines(source, img->image_data, width, height, padding, bytes_per_pixel);
  // Records the image size, not the capacity. After a smaller image has gone into a large buffer,
  // a later larger one is compared with the smaller size and counts as not fitting.
  img->image_data_size = need;
  return KV_OK;
}

void kv3API_CopyImageLines(const void* source, void* destination, uint32_t width,
                           uint32_t height, int32_t padding, uint32_t bytes_per_pixel) {
  const auto* from = static_cast<const uint8_t*>(source);
  auto* to = static_cast<uint8_t*>(destination);
  const size_t line = static_cast<size_t>(width) * bytes_per_pixel;
  // Without padding the lines are contiguous, so a single copy does. This path also takes negative
  // padding as none.
  if (padding <= 0) {
    std::memcpy(to, from, line * height);
    return;
  }
  // The padding is skipped in whole pixels.
  const size_t source_line =
      (static_cast<size_t>(width) + static_cast<uint32_t>(padding) / bytes_per_pixel) *
      bytes_per_pixel;
  // The destination advances by the packed line and the source by the padded one. With width 100,
  // 2 bytes per pixel and padding 8, that is 200 bytes against (100 + 4) * 2 = 208.
  // bytes_per_pixel must not be 0 here, because the padding is divided by it.
  for (uint32_t row = 0; row < height; ++row) {
    std::memcpy(to, from, line);
    to += line;
    from += source_line;
  }
}

void* kv3API_AllocCallerBuffer(size_t size, kv3API_State* state) {
  // The zeroed memory leaves next null, which ends the list at this node once it is linked.
  auto* node = static_cast<CallerBufferNode*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(CallerBufferNode)));
  if (node == nullptr) return nullptr;
  CallerBufferNode* tail = ListHead(state);
  while (tail != nullptr && tail->next != nullptr) tail = tail->next;
  node->previous = tail;
  if (tail != nullptr) {
    tail->next = node;
  } else {
    SetListHead(state, node);
  }
  // The node is already linked at this point, so a failure here has to unlink it before freeing
  // it; otherwise the list would keep a dangling node.
  node->data = GlobalAlloc(GMEM_ZEROINIT, size);
  if (node->data == nullptr) {
    Unlink(state, node);
    free(node);
    return nullptr;
  }
  return node->data;
}

void* kv3API_ReallocCallerBuffer(void* old_buffer, size_t size, kv3API_State* state) {
  CallerBufferNode* node = FindNode(state, old_buffer);
  if (node == nullptr) return nullptr;
  // The new buffer is obtained before the old one is freed, so a failure leaves the node as it
  // was. The old contents are not carried over, and the old address is invalid after success: the
  // caller must store the returned one.
  void* buffer = GlobalAlloc(GMEM_ZEROINIT, size);
  if (buffer == nullptr) return nullptr;
  free(node->data);
  node->data = buffer;
  return buffer;
}

void kv3API_FreeCallerBuffers(kv3API_State* state) {
  CallerBufferNode* node = ListHead(state);
  while (node != nullptr) {
    // The successor is read before the node is freed, since the node cannot be read afterwards.
    CallerBufferNode* next = node->next;
    free(node->data);
    free(node);
    node = next;
  }
  // With the head cleared, a second call finds nothing to free. Image records that still point to
  // one of these buffers are not updated.
  SetListHead(state, nullptr);
}

uint32_t kv3API_BitsOfPixelFormat(uint32_t format) {
  for (const PfncBits& entry : kSignificantBits) {
    if (entry.code == format) return entry.bits;
  }
  return 0;
}

}  // extern "C"

int32_t kv3API_EnsureCallerBuffer(bool may_reallocate, KV_IMG* img, uint32_t size,
                                  kv3API_State* state) {
  // A null pointer gets a buffer whatever may_reallocate says; the flag matters only for a buffer
  // that is too small.
  if (img->image_data == nullptr) {
    img->image_data = kv3API_AllocCallerBuffer(size, state);
    if (img->image_data == nullptr) return KV_MEMORY_ALLOCATION;
  } else if (img->image_data_size < size) {
    if (!may_reallocate) return KV_BUFFER_TOO_SMALL;
    // Only a listed buffer can be replaced. For a caller's own buffer this returns null, so the
    // answer is KV_MEMORY_ALLOCATION and the record keeps its pointer.
    void* grown = kv3API_ReallocCallerBuffer(img->image_data, size, state);
    if (grown == nullptr) return KV_MEMORY_ALLOCATION;
    img->image_data = grown;
  }
  return KV_OK;
}

bool kv3API_IsCallerBuffer(const kv3API_State* state, const void* data) {
  return data != nullptr && FindNode(state, data) != nullptr;
}

// Planar formats count the bytes of all planes together, so they need as much room as the
// interleaved format of the same depth.
uint32_t kv3API_DeliveryBytesPerPixel(uint32_t image_format) {
  switch (image_format) {
    case KV_MONO8: case KV_RAW8: return 1;
    case KV_MONO16: case KV_RAW16: return 2;
    case KV_RGB24: case KV_RGB_PLANAR: return 3;
    case KV_RGB32: return 4;
    case KV_RGB48: case KV_RGB16_PLANAR: return 6;
    case KV_RGB64: return 8;
    default: return 0;
  }
}

uint32_t kv3API_PfncOfCfa(uint32_t cfa, uint32_t bits, uint32_t family) {
  const int column = Kv3PfncDepthColumn(bits);
  // Both indices are checked before the table is read; a negative column means that the depth is
  // not in the table.
  if (cfa >= kKv3CfaCount || column < 0) return 0;
  const uint32_t code = kKv3PfncByCfa[cfa][column];
  return family == kGrbgForBggrFamily ? BayerGrForBg(code) : code;
}

// A code of 0 means no table entry, and the record's earlier format is then kept. For family 2
// that format is converted too: a record holding BayerBG10 ends up with BayerGR10.
uint32_t kv3API_LegacyImagePfnc(uint32_t previous, uint32_t cfa, uint32_t bits,
                                uint32_t family) {
  const uint32_t code = kv3API_PfncOfCfa(cfa, bits, family);
  if (code != 0) return code;
  return family == kGrbgForBggrFamily ? BayerGrForBg(previous) : previous;
}

uint32_t kv3API_PfncOfRgbFormat(uint32_t image_format) {
  switch (image_format) {
    // The 8 bit interleaved formats map to blue-first codes despite the RGB in their names.
    case KV_RGB24: return kKv3PfncBGR8;
    case KV_RGB32: return kKv3PfncBGRa8;
    case KV_RGB_PLANAR: return kKv3PfncRGB8Planar;
    case KV_RGB48: return kKv3PfncRGB48;
    case KV_RGB64: return kKv3PfncRGB64;
    case KV_RGB16_PLANAR: return kKv3PfncRGB16Planar;
    default: return 0;
  }
}
