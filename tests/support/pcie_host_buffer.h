// A host's image buffer on the kit's PCIe driver model, made the way the
// PCIe back end makes one through the driver seam: raw register requests,
// pages pinned with the lock request, the descriptor chain (header page
// first, then the image pages, linked on every 255th entry) and the queue
// registers 38-41.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/pcie_driver_model.h"

namespace pciehost {

namespace pcie = fakehw::pcie;

inline const DAL_PCIe_Driver* Seam() { return DAL_PCIe_GetDriver(); }

// One request block: the record followed by the 8-byte user pointer.
inline int Request(int fd, unsigned long number, const void* record, size_t size,
                   const void* user) {
  std::vector<uint8_t> block(size + 8);
  std::memcpy(block.data(), record, size);
  const uint64_t pointer = reinterpret_cast<uintptr_t>(user);
  std::memcpy(block.data() + size, &pointer, 8);
  return Seam()->ioctl(fd, number, block.data());
}

inline int SetReg(int fd, uint32_t reg, uint32_t value) {
  uint32_t record[5] = {0, reg * 4, 4, 1, value};
  return Request(fd, pcie::kSetReg, record, 20, nullptr);
}
inline uint32_t GetReg(int fd, uint32_t reg, int* result = nullptr) {
  uint32_t record[4] = {0, reg * 4, 4, 1};
  uint32_t value = 0xFFFFFFFF;
  int r = Request(fd, pcie::kGetReg, record, 16, &value);
  if (result != nullptr) *result = r;
  return value;
}

// A pinned region as the back end keeps it.
struct Region {
  uint8_t* memory = nullptr;
  uint32_t length = 0;
  uint32_t pages = 0;
  uint8_t lock[24] = {};
  std::vector<uint8_t> list;  // page entries
};

inline bool Lock(int fd, Region* r, uint8_t kind) {
  r->pages = (r->length + 4095) / 4096;
  const uint64_t address = reinterpret_cast<uintptr_t>(r->memory);
  std::memset(r->lock, 0, sizeof(r->lock));
  std::memcpy(r->lock, &address, 8);
  std::memcpy(r->lock + 8, &r->length, 4);
  std::memcpy(r->lock + 12, &r->pages, 4);
  r->lock[16] = kind;
  r->list.assign(r->pages * 40u, 0);
  return Request(fd, pcie::kLockMemory, r->lock, 24, r->list.data()) == 0;
}
inline int Unlock(int fd, Region* r) {
  return Request(fd, pcie::kUnlockMemory, r->list.data(), r->list.size(), r->lock);
}
inline uint64_t BusAddress(const Region& r, uint32_t page) {
  uint64_t bus;
  std::memcpy(&bus, r.list.data() + page * 40u + 8, 8);
  return bus;
}
inline uint32_t PieceLength(const Region& r, uint32_t page) {
  uint32_t length;
  std::memcpy(&length, r.list.data() + page * 40u, 4);
  return length;
}

struct Buffer {
  Region image, header, descriptors;
  ~Buffer() {
    if (image.memory) PageFree(image.memory, image.length);
    if (header.memory) PageFree(header.memory, header.length);
    if (descriptors.memory) PageFree(descriptors.memory, descriptors.length);
  }
};

inline void PutDescriptor(uint8_t* page, uint32_t index, uint64_t bus, uint32_t length,
                          uint16_t flags) {
  uint8_t* d = page + index * 16u;
  const uint32_t low = static_cast<uint32_t>(bus), high = static_cast<uint32_t>(bus >> 32);
  std::memcpy(d, &low, 4);
  std::memcpy(d + 4, &high, 4);
  std::memcpy(d + 8, &length, 4);
  std::memcpy(d + 12, &flags, 2);
  d[14] = d[15] = 0;
}

// Locks a buffer of pages image pages and writes its descriptor chain (the
// back end's layout); with_last false leaves the last flag off.
inline void Build(int fd, Buffer* b, uint32_t image_pages, bool with_last = true) {
  b->image.length = image_pages * 4096u;
  b->image.memory = static_cast<uint8_t*>(PageAlloc(b->image.length));
  b->header.length = 4096;
  b->header.memory = static_cast<uint8_t*>(PageAlloc(4096));
  const uint32_t n = (image_pages + 1) / 255 + 1;
  b->descriptors.length = n * 4096u;
  b->descriptors.memory = static_cast<uint8_t*>(PageAlloc(b->descriptors.length));
  ASSERT_TRUE(Lock(fd, &b->image, 0));
  ASSERT_TRUE(Lock(fd, &b->header, 0));
  ASSERT_TRUE(Lock(fd, &b->descriptors, 1));
  uint32_t page = 0, index = 0;
  auto at = [&](uint32_t p) { return b->descriptors.memory + p * 4096u; };
  PutDescriptor(at(0), index++, BusAddress(b->header, 0), 4096, 0);
  for (uint32_t i = 0; i < image_pages; ++i) {
    const bool last = i + 1 == image_pages;
    if (index == 255 && !last) {
      PutDescriptor(at(page), 255, BusAddress(b->descriptors, page + 1), 4096, pcie::kDescriptorLink);
      ++page;
      index = 0;
    }
    PutDescriptor(at(page), index++, BusAddress(b->image, i), PieceLength(b->image, i),
                  last && with_last ? pcie::kDescriptorLast : 0);
  }
  ASSERT_EQ(0, Request(fd, pcie::kSyncForDevice, b->descriptors.list.data(),
                       b->descriptors.list.size(), nullptr));
}

inline void Queue(int fd, const Buffer& b, uint32_t slot) {
  const uint64_t first = BusAddress(b.descriptors, 0);
  ASSERT_EQ(0, SetReg(fd, 38, static_cast<uint32_t>(first)));
  ASSERT_EQ(0, SetReg(fd, 39, static_cast<uint32_t>(first >> 32)));
  ASSERT_EQ(0, SetReg(fd, 40, b.image.length / 8));
  ASSERT_EQ(0, SetReg(fd, 41, 0x20000000u + 1u + slot * 0x4000u + 0x4000000u));
}

}  // namespace pciehost
