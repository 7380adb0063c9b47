// The calibration profile a zk camera keeps in flash sector 5: records
// {u16 length (header included), u16 type, data}, little-endian, from
// camera memory 0x51000 on (offset 0x1000 of the sector). The area ends at
// the first record of type 0xFFFF (an erased header reads 0xFFFF, 0xFFFF)
// or at a record that would end beyond offset 0x2FFF.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tests/support/fake_hw/nor_flash.h"

namespace fakehw {

constexpr uint32_t kZkAreaAddress = 0x51000;
constexpr uint32_t kZkAreaLastOffset = 0x2FFF;
constexpr uint32_t kZkAreaSectorAddress = 0x50000;
constexpr uint32_t kZkAreaSectorSize = 0x10000;

struct ZkAreaRecord {
  uint16_t type = 0;
  std::vector<uint8_t> data;
  // The length word as stored; -1: 4 + the data size.
  int length = -1;
  bool operator==(const ZkAreaRecord&) const = default;
};

// Data of 16-bit or 32-bit little-endian words, or of floats.
std::vector<uint8_t> ZkWords16(std::initializer_list<uint16_t> words);
std::vector<uint8_t> ZkWords16(const std::vector<uint16_t>& words);
std::vector<uint8_t> ZkWords32(std::initializer_list<uint32_t> words);
std::vector<uint8_t> ZkFloats(std::initializer_list<float> values);
// Data one after the other.
std::vector<uint8_t> ZkJoin(std::initializer_list<std::vector<uint8_t>> chunks);

// The stored bytes of the records, in order (no end marker).
std::vector<uint8_t> ZkAreaBytes(const std::vector<ZkAreaRecord>& records);
// Puts the records at 0x51000 of the chip, followed by an erased header
// when end_marker is set (the cells behind stay as they were).
void PutZkArea(kvtest::NorFlash& chip, const std::vector<ZkAreaRecord>& records,
               bool end_marker = true);
// The records stored from 0x51000 up to the area's end (an erased header
// or a record past offset 0x2FFF, neither included); a record shorter than
// its header ends the walk after it is listed.
std::vector<ZkAreaRecord> ZkAreaRecords(const kvtest::NorFlash& chip);

}  // namespace fakehw
