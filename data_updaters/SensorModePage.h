// One page of a camera's modes table: the packed bytes as the EEPROM holds
// them and the unpacked field list (a copy of the layout's field table whose
// `value` members hold the page's values).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "data_updaters/CalibStructureDefinition.h"

class SensorModePage {
 public:
  // A new page: packed, no buffers, sizes 0, index 0.
  SensorModePage() = default;
  // Copies own copies of both buffers.
  SensorModePage(const SensorModePage& other);
  SensorModePage& operator=(const SensorModePage& other);
  SensorModePage(SensorModePage&&) noexcept = default;
  SensorModePage& operator=(SensorModePage&&) noexcept = default;
  ~SensorModePage() = default;

  // Frees both buffers, then allocates both zero-filled.
  void AllocateBuffers(uint32_t packed_size, uint32_t unpacked_size);
  void FreeBuffers();
  // Copy length bytes to the start of the buffer; is_packed is not changed.
  void SetPackedData(const void* data, uint32_t length);
  void SetUnPackedData(const void* data, uint32_t length);
  // A zero-filled field list of the new size; the old entries are gone.
  void ReAllocUnapckedDataBuffer(uint32_t new_size);

  uint8_t* GetPackedData() { return packed_data.get(); }
  const uint8_t* GetPackedData() const { return packed_data.get(); }
  CalibFieldDefinition* GetUnpackedData() { return unpacked_data.get(); }
  const CalibFieldDefinition* GetUnpackedData() const { return unpacked_data.get(); }
  [[nodiscard]] uint32_t GetPackedSize() const { return packed_size; }
  [[nodiscard]] uint32_t GetUnpackedSize() const { return unpacked_size; }
  // 1: the packed bytes are current; 0: the field list is current.
  [[nodiscard]] uint8_t IsPacked() const { return is_packed; }
  void SetPacked(uint8_t packed) { is_packed = packed; }
  [[nodiscard]] uint32_t GetPageIndex() const { return page_index; }
  void SetPageIndex(uint32_t index) { page_index = index; }

 private:
  uint8_t is_packed = 1;
  std::unique_ptr<uint8_t[]> packed_data;
  // unpacked_size bytes, rounded up to whole entries.
  std::unique_ptr<CalibFieldDefinition[]> unpacked_data;
  uint32_t packed_size = 0;
  uint32_t unpacked_size = 0;
  uint32_t page_index = 0;
};

// The pages of a camera modes table, in page order.
using SensorModePageList = std::vector<std::unique_ptr<SensorModePage>>;
