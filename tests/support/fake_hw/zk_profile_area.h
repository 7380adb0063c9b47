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
#include "tests/support/fake_hw/usb_spi_flash.h"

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

// Faults of a sector-5 rewrite, planned on the camera's SPI flash relay
// (each for the first matching request from now):
// - the controller's read set-up of `address` (after reads_before of them
//   were let through) is refused; reads go in chunks from the asked
//   address, so a chunk start of a longer read can be named too;
// - the sector erase (command 0xD8) is refused;
// - the program data is refused;
// - once programmed, one bit at `address` of the chip turns over as the
//   sector's read-back starts (a cell that did not keep its value).
bool IsZkReadSetup(const UsbSpiFlash::Request& request, uint32_t address);
void FailZkReadAt(UsbSpiFlash& spi, uint32_t address, int reads_before = 0);
void FailZkSectorErase(UsbSpiFlash& spi);
void FailZkProgram(UsbSpiFlash& spi);
void LoseZkBitOnReadBack(UsbSpiFlash& spi, kvtest::NorFlash& chip, uint32_t address,
                         unsigned bit);
// No planned fault any more.
void ClearZkFault(UsbSpiFlash& spi);

}  // namespace fakehw
