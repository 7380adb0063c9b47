// What the kit's FX3 boot loaders take from the host: the RAM request and
// the check that RAM holds a whole boot image with the started entry.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/legacy_usb3_wire.h"

namespace legacy_usb3_wire_test {

namespace {

using fakehw::usb3wire::ImageInRam;
using fakehw::usb3wire::RamRequest;

using Bytes = std::vector<uint8_t>;
using Ram = std::map<uint32_t, uint8_t>;

constexpr uint32_t kEntry = 0x40001234;

// Writes v low byte first, so kEntry (0x40001234) goes out as 34 12 00 40.
void Put32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// "CY", two header bytes, a record of one word at 0x100, one of two words
// at 0x10200 and the entry record.
Bytes Image() {
  // The finished image is 40 bytes: header at 0, the one-word record at 4 with its data at 12, the
  // two-word record at 16 with its data at 24, and the entry record at 32. A record's length
  // counts words of four bytes. RamOf and the resize cases below depend on these offsets.
  Bytes image = {'C', 'Y', 0x1C, 0xB0};
  Put32(&image, 1);
  Put32(&image, 0x100);
  image.insert(image.end(), {1, 2, 3, 4});
  Put32(&image, 2);
  Put32(&image, 0x10200);
  image.insert(image.end(), {5, 6, 7, 8, 9, 10, 11, 12});
  Put32(&image, 0);
  Put32(&image, kEntry);
  return image;
}

// Builds the RAM a full download of Image() leaves. The offsets 12 and 24 are fixed, so call it
// with the unchanged image, before a case edits it. An address that was never written has no key
// in the map.
Ram RamOf(const Bytes& image) {
  Ram ram;
  for (uint8_t i = 0; i < 4; ++i) ram[0x100 + i] = image[12 + i];
  for (uint8_t i = 0; i < 8; ++i) ram[0x10200 + i] = image[24 + i];
  return ram;
}

struct ImageCase {
  std::string name;
  // Edits one of the three inputs in place. The lambdas capture nothing, as a plain function
  // pointer requires.
  void (*change)(Bytes* image, Ram* ram, uint32_t* entry);
  bool started;
};

TEST(LegacyUsb3Wire, ImageInRamNeedsEveryRecordAndItsEntry) {
  const std::vector<ImageCase> cases = {
      {"whole image", [](Bytes*, Ram*, uint32_t*) {}, true},
      {"other entry", [](Bytes*, Ram*, uint32_t* entry) { *entry = kEntry + 4; }, false},
      {"last byte differs", [](Bytes*, Ram* ram, uint32_t*) { (*ram)[0x10207] ^= 0xFF; }, false},
      {"first byte never written", [](Bytes*, Ram* ram, uint32_t*) { ram->erase(0x100); }, false},
      {"not CY", [](Bytes* image, Ram*, uint32_t*) { (*image)[1] = 'X'; }, false},
      {"no entry record", [](Bytes* image, Ram*, uint32_t*) { image->resize(image->size() - 8); },
       false},
      {"record longer than the image", [](Bytes* image, Ram*, uint32_t*) { image->resize(28); },
       false},
      {"empty image", [](Bytes* image, Ram*, uint32_t*) { image->clear(); }, false},
  };
  // Image, RAM and entry are built anew for each case, so one case's change can't reach the next.
  // Cutting the image to 28 bytes, for example, leaves 4 of the second record's 8 data bytes.
  for (const ImageCase& c : cases) {
    Bytes image = Image();
    Ram ram = RamOf(image);
    uint32_t entry = kEntry;
    c.change(&image, &ram, &entry);
    EXPECT_EQ(c.started, ImageInRam(image, ram, entry)) << c.name;
  }
}

TEST(LegacyUsb3Wire, OnlyVendorRequestA0OutIsARamRequest) {
  uint32_t address = 0;
  // The third argument supplies the low half of the address and the fourth the high half. The two
  // differ, so swapped halves would fail here.
  ASSERT_TRUE(RamRequest(LIBUSB_REQUEST_TYPE_VENDOR, 0xA0, 0x5678, 0x1234, &address));
  EXPECT_EQ(0x12345678u, address);

  struct Refused {
    uint8_t type;
    uint8_t request;
  };
  // The direction is bit 7 of the type: vendor alone is 0x40, host to device, and with the IN bit
  // it is 0xC0.
  constexpr uint8_t kVendorIn = LIBUSB_REQUEST_TYPE_VENDOR | static_cast<uint8_t>(LIBUSB_ENDPOINT_IN);
  for (const Refused& r : {Refused{kVendorIn, 0xA0},
                           Refused{LIBUSB_REQUEST_TYPE_STANDARD, 0xA0},
                           Refused{LIBUSB_REQUEST_TYPE_CLASS, 0xA0},
                           Refused{LIBUSB_REQUEST_TYPE_VENDOR, 0xA1}}) {
    // Set again for each case. The zero halves passed below would give address 0, so a 7
    // afterwards shows that nothing was stored.
    address = 7;
    EXPECT_FALSE(RamRequest(r.type, r.request, 0, 0, &address))
        << int(r.type) << " " << int(r.request);
    EXPECT_EQ(7u, address) << "a refused request leaves the address";
  }
}

}  // namespace

}  // namespace legacy_usb3_wire_test
