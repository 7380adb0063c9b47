/*
 * Encodes calibration records into a little-endian byte image, puts that image into a fake NOR
 * chip and parses it back, and plans faults for tests of a sector rewrite. Data built by the word
 * and float helpers goes into records, which ZkAreaBytes flattens and PutZkArea stores;
 * ZkAreaRecords later walks the same address range on the chip. The fault helpers hand
 * PlanFaultWhen a predicate over relay requests, and those that must remember earlier requests
 * keep that state behind a shared pointer.
 */
#include "tests/support/fake_hw/zk_profile_area.h"

#include <cstring>
#include <memory>

namespace fakehw {

namespace {

// Shifting, rather than copying memory, gives low byte first on any host: uint16_t 0x1234 appends
// 34 12.
template <typename T>
void PutLittle(std::vector<uint8_t>* out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> ZkWords16(std::initializer_list<uint16_t> words) {
  // The explicit vector selects the other overload; passing `words` on unchanged would call this
  // function again without end.
  return ZkWords16(std::vector<uint16_t>(words));
}

std::vector<uint8_t> ZkWords16(const std::vector<uint16_t>& words) {
  std::vector<uint8_t> out;
  for (uint16_t w : words) PutLittle(&out, w);
  return out;
}

std::vector<uint8_t> ZkWords32(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) PutLittle(&out, w);
  return out;
}

std::vector<uint8_t> ZkFloats(std::initializer_list<float> values) {
  std::vector<uint8_t> out;
  for (float v : values) {
    // The bit pattern is copied, not the value converted: 1.0f becomes 0x3F800000 and is stored as
    // 00 00 80 3F.
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof(bits));
    PutLittle(&out, bits);
  }
  return out;
}

std::vector<uint8_t> ZkJoin(std::initializer_list<std::vector<uint8_t>> chunks) {
  std::vector<uint8_t> out;
  for (const auto& bytes : chunks) out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::vector<uint8_t> ZkAreaBytes(const std::vector<ZkAreaRecord>& records) {
  std::vector<uint8_t> out;
  for (const ZkAreaRecord& r : records) {
    // A length of 0 or more is stored as given even when it disagrees with the data, which lets a
    // test build a malformed record. With -1 and 6 data bytes the word is 10.
    const uint16_t length =
        static_cast<uint16_t>(r.length >= 0 ? r.length : 4 + static_cast<int>(r.data.size()));
    PutLittle(&out, length);
    PutLittle(&out, r.type);
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return out;
}

void PutZkArea(kvtest::NorFlash& chip, const std::vector<ZkAreaRecord>& records,
               bool end_marker) {
  std::vector<uint8_t> bytes = ZkAreaBytes(records);
  if (end_marker) bytes.insert(bytes.end(), 4, 0xFF);
  chip.Put(kZkAreaAddress, bytes.data(), bytes.size());
}

std::vector<ZkAreaRecord> ZkAreaRecords(const kvtest::NorFlash& chip) {
  std::vector<ZkAreaRecord> out;
  uint32_t offset = 0;
  while (offset <= kZkAreaLastOffset) {
    const std::vector<uint8_t> header = chip.Bytes(kZkAreaAddress + offset, 4);
    const uint32_t length = header[0] | header[1] << 8;
    const uint16_t type = static_cast<uint16_t>(header[2] | header[3] << 8);
    // The type is tested first, so an erased header ends the walk whatever its length says. A
    // record may end exactly at 0x2FFF: at offset 0x2FF0 a length of 0x0F is listed and 0x10 stops
    // the walk.
    if (type == 0xFFFF || offset + length > kZkAreaLastOffset) break;
    ZkAreaRecord record;
    record.type = type;
    // The subtraction is unsigned, so a length below 4 would wrap to a huge read without this
    // test.
    if (length >= 4) record.data = chip.Bytes(kZkAreaAddress + offset + 4, length - 4);
    // `length` stays -1 here, so a parsed record compares equal to one built with the default
    // length, but not to one built with an explicit length.
    out.push_back(record);
    // A length below 4 does not step past its own header, and 0 would repeat the same offset
    // forever.
    if (length < 4) break;
    offset += length;
  }
  return out;
}

bool IsZkReadSetup(const UsbSpiFlash::Request& request, uint32_t address) {
  const std::vector<uint8_t>& d = request.data;
  // The size test comes before the indexing. The address follows the 0x03 command high byte first,
  // so 0x51000 is matched as 03 05 10 00; the last four bytes are not compared.
  return request.code == UsbSpiFlash::kReadSetup && d.size() == 8 && d[0] == 0x03 &&
         static_cast<uint32_t>(d[1] << 16 | d[2] << 8 | d[3]) == address;
}

void FailZkReadAt(UsbSpiFlash& spi, uint32_t address, int reads_before) {
  // Held by pointer so that copies of the predicate share one count, which also outlives this
  // call.
  auto seen = std::make_shared<int>(0);
  spi.PlanFaultWhen(
      [address, reads_before, seen](const UsbSpiFlash::Request& r) {
        // The count moves only on a matching set-up, because && stops early. With reads_before 2
        // the first two matches see 0 and 1 and pass, and the third sees 2 and is refused.
        return IsZkReadSetup(r, address) && (*seen)++ == reads_before;
      },
      UsbSpiFlash::Fault::kRefuse);
}

void FailZkSectorErase(UsbSpiFlash& spi) {
  spi.PlanFaultWhen(
      [](const UsbSpiFlash::Request& r) {
        return r.code == UsbSpiFlash::kSend && !r.data.empty() && r.data[0] == 0xD8;
      },
      UsbSpiFlash::Fault::kRefuse);
}

void FailZkProgram(UsbSpiFlash& spi) {
  spi.PlanFaultWhen(
      [](const UsbSpiFlash::Request& r) { return r.code == UsbSpiFlash::kProgramData; },
      UsbSpiFlash::Fault::kRefuse);
}

void LoseZkBitOnReadBack(UsbSpiFlash& spi, kvtest::NorFlash& chip, uint32_t address,
                         unsigned bit) {
  auto programmed = std::make_shared<bool>(false);
  // A plain pointer: the chip must outlive the planned fault.
  kvtest::NorFlash* cells = &chip;
  spi.PlanFaultWhen(
      [programmed, cells, address, bit](const UsbSpiFlash::Request& r) {
        if (r.code == UsbSpiFlash::kProgramData) *programmed = true;
        // Program data arms the flag, and the next set-up at the sector start flips the bit and
        // disarms it, so reads of the sector before programming leave the chip alone. The
        // predicate returns false throughout: it is used for its side effect and refuses no
        // request.
        if (*programmed && IsZkReadSetup(r, kZkAreaSectorAddress)) {
          cells->FlipBit(address, bit);
          *programmed = false;
        }
        return false;
      },
      UsbSpiFlash::Fault::kRefuse);
}

void ClearZkFault(UsbSpiFlash& spi) { spi.PlanFaultWhen(nullptr, UsbSpiFlash::Fault::kNone); }

}  // namespace fakehw
