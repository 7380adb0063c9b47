// The bad-pixel list as a za camera stores it in its configuration EEPROM:
// the point count at byte 256 as a 16-bit word, high byte first (as the I2C
// word read answers it), and from byte 258 on the points packed as 23-bit
// groups, most significant bit first: 12 bits x, then 11 bits y. The list
// takes count x 23 / 8 + 1 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fakehw {

class LegacyFx2Camera;

struct ZaEepromPoint {
  uint16_t x;  // 0 .. 4095
  uint16_t y;  // 0 .. 2047
  bool operator==(const ZaEepromPoint&) const = default;
};

constexpr uint32_t kZaEepromCountAddress = 256;
constexpr uint32_t kZaEepromListAddress = 258;
constexpr uint16_t kZaEepromMaxX = 4095;
constexpr uint16_t kZaEepromMaxY = 2047;

// The bytes the list of `count` points takes from byte 258.
size_t ZaEepromListBytes(uint32_t count);
// The most points whose list ends inside an EEPROM of `eeprom_size` bytes.
uint32_t ZaEepromListCapacity(uint32_t eeprom_size);

// The EEPROM bytes from byte 256 on: the count word and the packed points.
std::vector<uint8_t> ZaEepromListImage(const std::vector<ZaEepromPoint>& points);

// Stores the list in the camera's EEPROM; false (nothing stored) when it
// does not fit.
bool ZaStoreEepromList(LegacyFx2Camera* camera, const std::vector<ZaEepromPoint>& points);
// Stores a count word alone (a list the EEPROM cannot hold, or none).
void ZaStoreEepromCount(LegacyFx2Camera* camera, uint16_t count);

// `count` distinct points over the whole coordinate range but (0, 0) (where a
// parsed list keeps its end marker), the same for the same seed.
std::vector<ZaEepromPoint> ZaRandomEepromPoints(size_t count, uint32_t seed);

}  // namespace fakehw
