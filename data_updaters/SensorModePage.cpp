/*
 * Manages the two buffers of a mode page, each owned by the page and paired with a size in bytes.
 * AllocateBuffers has to come first, because the setters and the resize report an error through
 * ThrowCDSError on a page without buffers. The setters then copy into the existing memory and
 * never grow it. A copied page gets buffers of its own.
 */
#include "data_updaters/SensorModePage.h"

#include <cstring>
#include <new>

#include "data_updaters/CalibDataStructureConverter.h"

namespace {

// Entries that hold at least the given number of bytes.
[[nodiscard]] size_t EntriesFor(uint32_t bytes) {
  // Rounds up to whole entries: with 24-byte entries, 100 bytes give (100 + 23) / 24 = 5 entries,
  // and 0 bytes give none.
  return (size_t{bytes} + sizeof(CalibFieldDefinition) - 1) / sizeof(CalibFieldDefinition);
}

// Returns null when memory runs out instead of throwing, so each caller tests the result.
std::unique_ptr<CalibFieldDefinition[]> NewFieldList(uint32_t bytes) {
  // Value-initialised: every entry zero.
  return std::unique_ptr<CalibFieldDefinition[]>(new (std::nothrow)
                                                     CalibFieldDefinition[EntriesFor(bytes)]());
}

}  // namespace

SensorModePage::SensorModePage(const SensorModePage& other)
    : is_packed(other.is_packed), page_index(other.page_index) {
  // The buffer decides, not the size: a moved-from page keeps its old sizes but has no buffers,
  // and its copy gets size 0.
  if (other.packed_data) {
    packed_data.reset(new uint8_t[other.packed_size]);
    std::memcpy(packed_data.get(), other.packed_data.get(), other.packed_size);
    packed_size = other.packed_size;
  }
  if (other.unpacked_data) {
    unpacked_data.reset(new CalibFieldDefinition[EntriesFor(other.unpacked_size)]());
    std::memcpy(unpacked_data.get(), other.unpacked_data.get(), other.unpacked_size);
    unpacked_size = other.unpacked_size;
  }
}

SensorModePage& SensorModePage::operator=(const SensorModePage& other) {
  if (this != &other) {
    // The copy is complete before this page changes, so a failed allocation leaves the old
    // contents intact.
    SensorModePage copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void SensorModePage::AllocateBuffers(uint32_t new_packed_size, uint32_t new_unpacked_size) {
  FreeBuffers();
  packed_data.reset(new (std::nothrow) uint8_t[new_packed_size]());
  if (!packed_data) {
    CalibDataStructureConverter::ThrowCDSError("AllocateBuffers",
                                               "Failed to allocate packed data buffer", "");
  }
  // Set only once the buffer exists, so a failure above leaves the size at 0.
  packed_size = new_packed_size;
  unpacked_data = NewFieldList(new_unpacked_size);
  if (!unpacked_data) {
    CalibDataStructureConverter::ThrowCDSError("AllocateBuffers",
                                               "Failed to allocate unpacked data buffer", "");
  }
  unpacked_size = new_unpacked_size;
}

void SensorModePage::FreeBuffers() {
  packed_data.reset();
  unpacked_data.reset();
  packed_size = 0;
  unpacked_size = 0;
}

void SensorModePage::SetPackedData(const void* data, uint32_t length) {
  if (data == nullptr) {
    CalibDataStructureConverter::ThrowCDSError("SetPackedData", "Invalid data pointer.", "");
  }
  // Before any allocation the size is 0, so every length is refused here.
  if (length == 0 || length > packed_size) {
    CalibDataStructureConverter::ThrowCDSError("SetPackedData", "Invalid data size.", "");
  }
  // Reached with no buffer after a move, which leaves packed_size as it was.
  if (!packed_data) {
    CalibDataStructureConverter::ThrowCDSError("SetPackedData",
                                               "Packed data buffer was not allocated", "");
  }
  std::memcpy(packed_data.get(), data, length);
}

void SensorModePage::SetUnPackedData(const void* data, uint32_t length) {
  if (data == nullptr) {
    CalibDataStructureConverter::ThrowCDSError("SetUnPackedData", "Invalid data pointer.", "");
  }
  // The limit is the requested byte size, not the rounded-up capacity of the list.
  if (length == 0 || length > unpacked_size) {
    CalibDataStructureConverter::ThrowCDSError("SetUnPackedData", "Invalid data size.", "");
  }
  if (!unpacked_data) {
    CalibDataStructureConverter::ThrowCDSError("SetUnPackedData",
                                               "Unpacked data buffer was not allocated.", "");
  }
  std::memcpy(static_cast<void*>(unpacked_data.get()), data, length);
}

void SensorModePage::ReAllocUnapckedDataBuffer(uint32_t new_size) {
  if (!unpacked_data) {
    CalibDataStructureConverter::ThrowCDSError("ReAllocUnapckedDataBuffer",
                                               "Unpacked data buffer was not allocated", "");
  }
  // The old list is released only after the new one exists; pointers obtained from GetUnpackedData
  // before then become invalid.
  std::unique_ptr<CalibFieldDefinition[]> resized = NewFieldList(new_size);
  if (!resized) {
    CalibDataStructureConverter::ThrowCDSError("ReAllocUnapckedDataBuffer",
                                               "Failed to re-allocate unpacked data buffer", "");
  }
  unpacked_data = std::move(resized);
  unpacked_size = new_size;
}
