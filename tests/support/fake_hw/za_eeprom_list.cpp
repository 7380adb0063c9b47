/*
 * Builds the EEPROM image of a bad-pixel list and writes it into a fake camera. The size function
 * feeds both the capacity count and the image builder, so the two agree on how much room a list
 * takes. Storing builds the whole image first, checks it against the camera's EEPROM and only then
 * writes. A separate generator supplies repeatable test points.
 */
#include "tests/support/fake_hw/za_eeprom_list.h"

#include <random>
#include <set>
#include <utility>

#include "tests/support/fake_hw/legacy_fx2_camera.h"

namespace fakehw {

namespace {

constexpr uint32_t kGroupBits = 23;
constexpr uint32_t kYBits = 11;

}  // namespace

// The division rounds down and the added byte covers the rest: 1 point gives 23 / 8 + 1 = 3 bytes,
// while 8 points fill 23 bytes exactly and still take 24.
size_t ZaEepromListBytes(uint32_t count) { return static_cast<size_t>(count) * kGroupBits / 8 + 1; }

uint32_t ZaEepromListCapacity(uint32_t eeprom_size) {
  // Counted from the bytes: the largest count whose list still ends inside.
  uint32_t count = 0;
  while (kZaEepromListAddress + ZaEepromListBytes(count + 1) <= eeprom_size) ++count;
  return count;
}

std::vector<uint8_t> ZaEepromListImage(const std::vector<ZaEepromPoint>& points) {
  const auto count = static_cast<uint32_t>(points.size());
  std::vector<uint8_t> image(2 + ZaEepromListBytes(count), 0);
  image[0] = static_cast<uint8_t>(count >> 8);
  image[1] = static_cast<uint8_t>(count);
  size_t bit = 0;
  for (const ZaEepromPoint& p : points) {
    const uint32_t group = static_cast<uint32_t>(p.x & kZaEepromMaxX) << kYBits |
                           (p.y & kZaEepromMaxY);
    // Points follow each other without byte alignment: the second one starts at bit 23, the lowest
    // bit of image[4].
    for (int b = kGroupBits - 1; b >= 0; --b, ++bit) {
      if ((group >> b) & 1u) image[2 + bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
    }
  }
  return image;
}

bool ZaStoreEepromList(LegacyFx2Camera* camera, const std::vector<ZaEepromPoint>& points) {
  const std::vector<uint8_t> image = ZaEepromListImage(points);
  // The size of the camera's EEPROM: what it gives back from its last byte.
  const size_t size = camera->Eeprom(0, 1u << 16).size();
  if (kZaEepromCountAddress + image.size() > size) return false;
  camera->SetEeprom(kZaEepromCountAddress, image);
  return true;
}

void ZaStoreEepromCount(LegacyFx2Camera* camera, uint16_t count) {
  camera->SetEeprom(kZaEepromCountAddress,
                    {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
}

std::vector<ZaEepromPoint> ZaRandomEepromPoints(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::set<std::pair<uint16_t, uint16_t>> used;
  std::vector<ZaEepromPoint> points;
  while (points.size() < count) {
    const auto x = static_cast<uint16_t>(random() % (kZaEepromMaxX + 1u));
    const auto y = static_cast<uint16_t>(random() % (kZaEepromMaxY + 1u));
    if (x == 0 && y == 0) continue;
    // A repeated pair is drawn again, so the loop ends only if count is at most 4096 * 2048 - 1.
    if (!used.insert({x, y}).second) continue;
    points.push_back({x, y});
  }
  return points;
}

}  // namespace fakehw
