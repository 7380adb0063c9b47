// CCD analog front end programming: start-up packets, pattern registers and
// the per-mode AFE image.
#include "USB30/sensors/SAL_ZE_ICX_AFE.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "platform/os_layer.h"

namespace {

// Programs the CCD's analog front end along two paths: register packets sent at once through
// SAL_SetAFE, and a page of packed entries that is built in memory. SAL_ZE_ICX_InitAFE sends the
// start-up registers and, through SAL_ZE_ICX_WriteTGPattern, the register blocks from 0x800 up.
// SAL_ZE_ICX_ComputeAFEImage packs the settings of one mode, including new values for some of
// those registers, into the program's current page and then moves Page on, so
// SAL_ZE_ICX_ClearTGPage looks one page back. Both paths share the data-word builders, but a
// packet carries 28 data bits and an image entry 25, so some fields are narrower in the image.
constexpr double kLinearCodesPerDb = 27.93;
// Linear gain in dB is code / kLinearCodesPerDb + kLinearBaseDb, so code 0 stands for 5.75 dB and
// code 1023 for about 42.4 dB.
constexpr double kLinearBaseDb = 5.75;
// Lies just below kLinearBaseDb, so a tap that lands on the base within rounding does not ask for
// another pre-amplifier step.
constexpr double kPreAmpThreshold = 5.749;

// Folds every SAL_SetAFE failure into 1, the single error value its callers pass on.
[[nodiscard]] int32_t Send(SalSensor* sensor, uint32_t reg, uint32_t data) {
  uint8_t packet[kIcxAfePacketSize];
  SAL_ZE_ICX_AfePacket(packet, reg, data);
  return SAL_SetAFE(sensor, packet) == 0 ? 0 : 1;
}

[[nodiscard]] uint32_t Bit(int32_t value) { return static_cast<uint32_t>(value) & 1u; }
[[nodiscard]] uint32_t NotBit(int32_t value) { return ~static_cast<uint32_t>(value) & 1u; }

// The writer of one image page.
class Image {
 public:
  // The page must be zeroed beforehand, because entries are written by setting bits and nothing
  // here clears old ones.
  explicit Image(uint8_t* page) : page_(page) {}
  // Layout from bit 0: 3 bits of select, 12 of register, 25 of data, 40 in all. Data above bit 24
  // is cut, which is why the image uses narrower fields than the packets for registers 53 and 9.
  void Afe(uint32_t select, uint32_t reg, uint32_t data) {
    uint8_t* entry = Next();
    if (entry == nullptr) return;
    SAL_ZE_ICX_PutBits(entry, select, 3, 0);
    SAL_ZE_ICX_PutBits(entry, reg & 0xFFF, 12, 3);
    SAL_ZE_ICX_PutBits(entry, data & 0x1FFFFFF, 25, 15);
  }
  // An FPGA word: fields (value, bits, position in the payload).
  void Fpga(uint32_t select, std::initializer_list<std::array<uint64_t, 3>> fields) {
    uint8_t* entry = Next();
    if (entry == nullptr) return;
    SAL_ZE_ICX_PutBits(entry, select, 3, 0);
    for (const auto& field : fields) {
      // The payload is the 37 bits after the select, so a field is cut where it would run past
      // them. The position must not exceed 37, or the unsigned subtraction wraps.
      const uint32_t bits = static_cast<uint32_t>(std::min<uint64_t>(field[1], 37 - field[2]));
      SAL_ZE_ICX_PutBits(entry, field[0], bits, 3 + static_cast<uint32_t>(field[2]));
    }
  }
  [[nodiscard]] uint32_t length() const { return length_; }

 private:
  // Hands out entries back to back. Once the page is full it answers null and the entry is dropped
  // without an error; the length then simply stops growing. A four-tap image takes 51 entries, so
  // count them before adding more.
  uint8_t* Next() {
    if (length_ + kIcxImageEntrySize > static_cast<uint32_t>(kIcxAfePageSize)) return nullptr;
    uint8_t* entry = page_ + length_;
    length_ += kIcxImageEntrySize;
    return entry;
  }
  uint8_t* page_;
  uint32_t length_ = 0;
};

}  // namespace

// Writes the low n bits of value, lowest bit first, across byte borders. It only sets bits, so the
// target must be zero. Example: value 5, n 3, position 15 sets bits 15 and 17, which are bit 7 of
// byte 1 and bit 1 of byte 2.
void SAL_ZE_ICX_PutBits(uint8_t* buffer, uint64_t value, uint32_t n, uint32_t position) {
  for (uint32_t i = 0; i < n && i < 64; ++i) {
    if (((value >> i) & 1) != 0) {
      const uint32_t at = position + i;
      buffer[at / 8] |= static_cast<uint8_t>(1u << (at % 8));
    }
  }
}

// Packs 12 register bits and then 28 data bits, low bits first. Example: register 0x80C with data
// 0x123 gives the bytes 0C 38 12 00 00.
void SAL_ZE_ICX_AfePacket(uint8_t out[kIcxAfePacketSize], uint32_t reg, uint32_t data) {
  out[0] = static_cast<uint8_t>(reg);
  out[1] = static_cast<uint8_t>(((reg >> 8) & 0xF) | (data & 0xF) << 4);
  out[2] = static_cast<uint8_t>(data >> 4);
  out[3] = static_cast<uint8_t>(data >> 12);
  out[4] = static_cast<uint8_t>(data >> 20);
}

// x takes bits 0-5, y bits 8-13 and the low bit of p bit 16; higher bits are cut. Example: x 0, y
// 32, p 1 gives 0x12000.
uint32_t SAL_ZE_ICX_EdgeData(int32_t x, int32_t y, int32_t p) {
  return (static_cast<uint32_t>(x) & 0x3F) | (static_cast<uint32_t>(y) & 0x3F) << 8 |
         Bit(p) << 16;
}

// Five 4-bit values fill bits 0-19 and the sixth starts at bit 20. Its width depends on the
// carrier: 8 bits fill a packet's 28 data bits, 5 bits fill an image entry's 25.
uint32_t SAL_ZE_ICX_Reg53Data(const int32_t* v, uint32_t sixth_bits) {
  uint32_t data = 0;
  for (uint32_t i = 0; i < 5; ++i) data |= (static_cast<uint32_t>(v[i]) & 0xF) << (4 * i);
  return data | (static_cast<uint32_t>(v[5]) & ((1u << sixth_bits) - 1)) << 20;
}

uint32_t SAL_ZE_ICX_Reg54Data(int32_t a, int32_t b, int32_t c) {
  return (static_cast<uint32_t>(a) & 0x3F) | (static_cast<uint32_t>(b) & 0x3F) << 6 |
         (static_cast<uint32_t>(c) & 0x3F) << 12;
}

// Two positions share one word, the second from bit 13. Only the first is masked here; the second
// is cut by the carrier, to 15 bits in a packet and 12 in an image entry.
uint32_t SAL_ZE_ICX_PatternData(int32_t e, int32_t f) {
  return (static_cast<uint32_t>(e) & 0x1FFF) | static_cast<uint32_t>(f) << 13;
}

// Sends one block of 16 registers per pattern from 0x800 up, then one per field right behind them.
// It stops at the first refused write, leaving the earlier blocks sent.
int32_t SAL_ZE_ICX_WriteTGPattern(SalSensor* sensor, SAL_ZE_ICX_Profile* profile) {
  if (profile == nullptr) return 1;
  const int32_t patterns = std::clamp(profile->APatCnt, 0, kIcxTableEntries);
  // Fields get only the blocks the patterns leave over, so both kinds together stay within
  // kIcxTableEntries blocks.
  const int32_t fields = std::clamp(profile->AFldCnt, 0, kIcxTableEntries - patterns);
  for (int32_t i = 0; i < patterns; ++i) {
    int32_t* row = profile->PatternTable[i];
    // Words 0-17 of a row are positions and words 18-35 the shifts added to them. This stores
    // PX0pos as the last six shifts in the caller's profile, and it must come before registers 12
    // and 14 are computed from them below.
    for (int32_t k = 30; k < 36; ++k) row[k] = profile->PX0pos;
    // Example: pattern 2 starts at 0x820, so its register 12 is 0x82C.
    const uint32_t a = 0x800 + 16 * i;
    for (int32_t k = 0; k < 6; ++k) {
      if (Send(sensor, a + k, SAL_ZE_ICX_PatternData(row[2 * k] + row[18 + 2 * k],
                                                     row[2 * k + 1] + row[19 + 2 * k])) != 0) {
        return 1;
      }
    }
    // Registers 6 to 15 of the block. 0x3FFFFFF sets both 13-bit positions of a word to all ones,
    // and the HBLKMASK bits sit above the first position, at bits 21-25.
    const uint32_t rest[][2] = {
        {6, 0x3FFFFFF},
        {7, 0x1FFF},
        {8, 0},
        {9, 0x1FFF | (static_cast<uint32_t>(profile->HBLKMASK) & 0x1F) << 21},
        {10, 0x3FFFFFF},
        {11, 0x3FFFFFF},
        {12, SAL_ZE_ICX_PatternData(row[12] + row[30], row[13] + row[31])},
        {13, 0x3FFFFFF},
        {14, SAL_ZE_ICX_PatternData(row[16] + row[34], row[17] + row[35])},
        {15, 0x3FFFFFF},
    };
    for (const auto& r : rest) {
      if (Send(sensor, a + r[0], r[1]) != 0) return 1;
    }
  }
  for (int32_t j = 0; j < fields; ++j) {
    const int32_t* w = profile->FieldTable[j];
    // Field blocks start after the clamped pattern count. The image later rewrites registers 9 to
    // 11 of such a block, sent as 0 here, with the clamp window.
    const uint32_t a = 0x800 + 16 * (patterns + j);
    auto select = [](const int32_t* v) {
      return (static_cast<uint32_t>(v[0]) & 0x1F) | (static_cast<uint32_t>(v[1]) & 0x1F) << 5 |
             (static_cast<uint32_t>(v[2]) & 0x1F) << 10 |
             (static_cast<uint32_t>(v[3]) & 0x1F) << 15 |
             ((static_cast<uint32_t>(v[3]) >> 2) & 0x1F) << 20;
    };
    const uint32_t data[16] = {
        SAL_ZE_ICX_PatternData(w[0], w[1]), SAL_ZE_ICX_PatternData(w[2], w[3]),
        SAL_ZE_ICX_PatternData(w[4], w[5]), SAL_ZE_ICX_PatternData(w[6], w[7]),
        static_cast<uint32_t>(w[8]) & 0x1FFF, select(w + 9), select(w + 14), 0x3FFFFFF,
        0x1FFF, 0, 0, 0, 0,
        SAL_ZE_ICX_PatternData(w[18], w[19]), SAL_ZE_ICX_PatternData(w[20], w[21]),
        SAL_ZE_ICX_PatternData(w[22], w[23])};
    for (uint32_t k = 0; k < 16; ++k) {
      if (Send(sensor, a + k, data[k]) != 0) return 1;
    }
  }
  return 0;
}

// Sends the fixed start-up list, then the pattern blocks, then a closing group whose routing
// depends on the FPGA version. Any refused access ends it with 1.
int32_t SAL_ZE_ICX_InitAFE(SalSensor* sensor, SAL_ZE_ICX_Profile* profile) {
  if (profile == nullptr) return 1;
  // Start-up uses the first clock row and, of its per-tap values, those of the first tap; the
  // image later sets the row and taps of the mode.
  const int32_t* c = profile->ClockTable[0].w;
  const uint32_t steps[][2] = {
      {16, 1}, {4, 1}, {5, 0},
      {6, static_cast<uint32_t>(profile->AfeReg6Value)},
      {13, 0}, {23, 0}, {33, 0},
      {35, static_cast<uint32_t>(profile->HCLKMODE)},
      {40, static_cast<uint32_t>(profile->APatCnt)},
      {42, 1}, {43, 0}, {44, 0},
      {48, SAL_ZE_ICX_EdgeData(c[0], c[1], c[2])},
      {49, SAL_ZE_ICX_EdgeData(c[12], c[13], c[14])},
      {50, SAL_ZE_ICX_EdgeData(c[24], c[25], c[26])},
      {51, SAL_ZE_ICX_EdgeData(c[36], c[37], c[38])},
      {52, static_cast<uint32_t>(profile->HL_HBLKE) | 7},
      {53, SAL_ZE_ICX_Reg53Data(c + 60, 8)},
      {54, SAL_ZE_ICX_Reg54Data(c[48], c[49], c[50])},
      {55, 0x4020}, {66, 0}, {67, 3}, {68, 0}, {69, 0xFFFF},
      {70, 0}, {71, 0}, {72, 0}, {73, 0}, {74, 0}, {75, 0}, {76, 0},
      {77, 0x401C}, {78, 0}, {79, 0},
  };
  for (const auto& s : steps) {
    if (Send(sensor, s[0], s[1]) != 0) return 1;
  }
  if (SAL_ZE_ICX_WriteTGPattern(sensor, profile) != 0) return 1;
  uint16_t version = 0;
  if (SAL_GetFPGARegister(sensor, 1, &version) != 0) return 1;
  // The low four bits of LVDel count in steps of 8 above 643, so LVDel 2 gives 659.
  const uint32_t z = (static_cast<uint32_t>(profile->LVDel) & 0xF) * 8 + 643;
  // Two 6-bit phases below the fixed bit 14; phases 0 and 32 give 0x4800. It replaces the 0x4020
  // that the start-up list put in register 55.
  const uint32_t phase = (static_cast<uint32_t>(profile->DOutPhase[0]) & 0x3F) |
                         (static_cast<uint32_t>(profile->DOutPhase[1]) & 0x3F) << 6 | 0x4000;
  // The order matters: register 20 is written 0 and then 1, the same pair the image uses as its
  // AFE restart.
  const uint32_t group[][2] = {{0, 0xC8}, {1, 8}, {65, z},  {20, 0},
                               {20, 1},   {64, 2}, {17, 1}, {55, phase}};
  auto send_group = [&]() {
    for (const auto& s : group) {
      if (Send(sensor, s[0], s[1]) != 0) return 1;
    }
    return 0;
  };
  // FPGA versions up to kIcxPerAfeVersion get the group once, without touching the select lines.
  if (version <= kIcxPerAfeVersion) return send_group();
  // One AFE at a time: its select line (active low) is the cleared bit.
  for (uint32_t mask = 14, n = 0; n < 4; ++n, mask = (mask * 2 + 1) & 0xF) {
    if (SAL_SetTGCtrlField(sensor, 1, mask) != 0) return 1;
    if (send_group() != 0) return 1;
    Sleep(10);
  }
  // Clearing the whole field pulls all four active-low lines down, so later packets reach every
  // AFE again.
  return SAL_SetTGCtrlField(sensor, 1, 0) != 0 ? 1 : 0;
}

// Zeroes the page space byte by byte and passes on the first failing result as it is. The copy in
// the program is cleared only after all writes succeeded.
int32_t SAL_ZE_ICX_ClearTGPage(SalSensor* sensor, TGProgram* program) {
  const uint8_t zero = 0;
  for (uint32_t address = 0; address < static_cast<uint32_t>(kIcxAfePageSize); ++address) {
    const int32_t result = SAL_WriteTGRegBytes(sensor, kIcxAfePageSpace, address, &zero, 1);
    if (result != 0) return result;
  }
  if (program != nullptr) {
    // With eight pages, adding 7 steps one page back, to the page SAL_ZE_ICX_ComputeAFEImage
    // filled last; Page 0 gives 7. The second modulo keeps the index in range for a negative Page.
    const int32_t page = ((program->Page + 7) % kIcxAfePages + kIcxAfePages) % kIcxAfePages;
    std::memset(program->AfePages[page], 0, kIcxAfePageSize);
  }
  return 0;
}

namespace {

// Twice an offset trim's magnitude for its 12-bit field. The trims come from
// the camera's calibration memory: one beyond the field saturates, one that
// is not a number (an erased or damaged record) is 0.
[[nodiscard]] uint32_t DoubledTrim(double offset) {
  const double doubled = 2 * std::fabs(offset);
  // Written as a negated comparison because any comparison with a NaN is false; converting a NaN
  // to an integer would be undefined.
  if (!(doubled >= 0.0)) return 0;
  return doubled >= 4095.0 ? 4095u : static_cast<uint32_t>(doubled);
}

}  // namespace

// Builds the image without sending anything. On success the entries are in the page that was
// current, AfeImageLength holds their size in bytes and Page points to the next one. Refused
// arguments answer 1 and leave the program unchanged.
int32_t SAL_ZE_ICX_ComputeAFEImage(const SAL_ZE_ICX_Inputs* in, TGProgram* program) {
  if (in == nullptr || in->A == nullptr || in->profile == nullptr || program == nullptr) return 1;
  // A page index beyond the eight pages is refused.
  if (program->Page < 0 || program->Page >= kIcxAfePages) return 1;
  const SAL_ZE_ICX_Settings& a = *in->A;
  const SAL_ZE_ICX_Profile& prof = *in->profile;
  uint8_t* page = program->AfePages[program->Page];
  // Needed for more than tidiness: the bit writer only sets bits, so remains of an earlier image
  // would mix into the new entries.
  std::memset(page, 0, kIcxAfePageSize);

  // Tap gains in dB, clamped to the range the amplifiers reach.
  const float* cal = prof.AfeCalib;
  double G[4];
  for (int32_t i = 0; i < 4; ++i) {
    const double product = static_cast<double>(cal[i]) * cal[8 + i];
    // A product that is not positive has no logarithm and counts as 0 dB, which the next line
    // lifts to 3.05. Example: a product of 2 with GainDb 0 gives 6.02 dB.
    const double g = product > 0.0 ? 20.0 * std::log10(product) + a.GainDb : 0.0;
    G[i] = g >= 47.3 ? 47.3 : std::max(g, 3.05);
  }
  const double H = cal[4], I = cal[5], J = cal[6], K = cal[7];
  const uint32_t s = (H < 0) * 8 + (I < 0) * 4 + (J < 0) * 2 + (K < 0);
  const uint32_t h2 = DoubledTrim(H);
  const uint32_t i2 = DoubledTrim(I);
  const uint32_t j2 = DoubledTrim(J);
  const uint32_t k2 = DoubledTrim(K);

  // Gain split between the stepped pre-amplifier and the linear codes.
  const int32_t taps = (a.CH_REV & 0x80) != 0 ? 4 : ((a.CH_REV & 0x40) != 0 ? 2 : 1);
  double X[4];
  double P = 1e9;
  for (int32_t i = 0; i < taps; ++i) {
    X[i] = G[i] - 5.0;
    P = std::min(P, X[i]);
  }
  uint32_t pre = 3;
  double l = 5.0;
  const double raises[3] = {2.1, 2.9, 2.7};
  const double steps[3] = {2.9, 0.0, -2.7};
  // All taps share one pre-amplifier step, so the lowest tap decides. Each round lowers the step
  // and raises the linear part by the same dB, keeping X[i] + l equal to G[i]. Example: one tap at
  // G = 10 starts with X = 5, below the threshold, and ends with pre 2, X 7.1, l 2.9. At the
  // lowest G, 3.05, three rounds bring X to 5.75, which is code 0.
  for (int32_t n = 0; n < 3 && P < kPreAmpThreshold; ++n) {
    pre = 2 - n;
    for (int32_t i = 0; i < taps; ++i) X[i] += raises[n];
    P += raises[n];
    l = steps[n];
  }
  uint32_t code[4] = {};
  double reached[4] = {};
  for (int32_t i = 0; i < taps; ++i) {
    const double v = (X[i] - kLinearBaseDb) * kLinearCodesPerDb;
    // A tap far above the lowest one can exceed the linear range and saturates at 1023. Otherwise
    // the code is truncated: X = 7.1 gives 37.7 and so code 37, a reached gain of about 9.975 dB
    // instead of 10.
    code[i] = v < 0.0 ? 0u : (v > 1022.0 ? 1023u : static_cast<uint32_t>(v));
    reached[i] = code[i] / kLinearCodesPerDb + kLinearBaseDb + l;
  }

  Image image(page);
  for (int32_t i = 0; i < taps; ++i) {
    image.Afe(taps == 1 ? kIcxSelectAll : kIcxSelectTap[i], 5, code[i]);
  }

  // Black levels, corrected for the gain actually reached.
  const uint32_t B = static_cast<uint32_t>(a.HW_MB);
  uint32_t level[4] = {B, B, B, B};
  // A nonzero low half of BlackLevelBypass leaves every level at HW_MB.
  if ((prof.BlackLevelBypass & 0xFFFF) == 0) {
    for (int32_t i = 0; i < taps; ++i) {
      // Scales by the gain the codes missed. With 10 dB wanted and 9.975 reached, the factor is
      // about 1.003, so HW_MB 1000 becomes 1002.
      level[i] = static_cast<uint32_t>(a.HW_MB * std::pow(10.0, (G[i] - reached[i]) / 20.0));
    }
  }
  // The FPGA words have four level fields whatever the tap count. Two taps fill them in pairs (b1
  // and g, f and hh), and one tap fills all four.
  uint32_t b1 = level[0], f = 0, g = 0, hh = 0;
  if (taps == 4) {
    hh = level[1];
    g = level[2];
    f = level[3];
  } else if (taps == 2) {
    g = level[0];
    f = hh = level[1];
  } else {
    f = g = hh = level[0];
  }

  // Entries for all AFEs: pre-amplifier, pattern, window and clamp.
  const int32_t D = std::clamp(a.FSEL, 0, kIcxTableEntries - 1);
  const int32_t* row = prof.PatternTable[D];
  image.Afe(kIcxSelectAll, 4, pre);
  image.Afe(kIcxSelectAll, 43, static_cast<uint32_t>(a.FSEL) & 0x1F);
  image.Afe(kIcxSelectAll, 77, static_cast<uint32_t>(prof.PX0pos + a.SynPos) | 0x4000);
  for (int32_t k = 0; k < 6; ++k) {
    image.Afe(kIcxSelectAll, 0x800 + 16 * D + k,
              SAL_ZE_ICX_PatternData(row[2 * k] + row[18 + 2 * k],
                                     row[2 * k + 1] + row[19 + 2 * k]));
  }
  // This field word names a pattern block; the entry rewrites register 9 of that block. Only four
  // HBLKMASK bits fit here, against five in the packet.
  const int32_t r = prof.FieldTable[D][9];
  uint32_t blank = 0x1FFF | (static_cast<uint32_t>(prof.HBLKMASK) & 0xF) << 21;
  // The register number no longer fits 12 bits from field 128 on: the carry
  // takes the data's low bit.
  if (r >= 128) blank &= ~1u;
  image.Afe(kIcxSelectAll, 0x800 + 16 * r + 9, blank);
  // Registers 9 to 11 of field block D. The address agrees with SAL_ZE_ICX_WriteTGPattern as long
  // as APatCnt lies within the range that function clamps it to.
  const uint32_t clamp_base = 0x800 + 16 * (prof.APatCnt + D);
  for (int32_t k = 0; k < 3; ++k) {
    image.Afe(kIcxSelectAll, clamp_base + 9 + k,
              SAL_ZE_ICX_PatternData(a.ClampWindow[2 * k], a.ClampWindow[2 * k + 1]));
  }
  // Register 6 is written twice in one image: the clamp setting here and AfeReg6Value in the
  // closing entries, so the order of the two must be kept.
  image.Afe(kIcxSelectAll, 6, a.ClampSetting <= 0.0 ? 0u
                                                    : static_cast<uint32_t>(a.ClampSetting));

  // Edge positions of the tap clocks.
  const int32_t* w = prof.ClockTable[std::clamp(a.HSSEL, 0, kIcxTableEntries - 1)].w;
  auto edge = [&](uint32_t select, uint32_t reg, int32_t x, int32_t y, uint32_t p) {
    image.Afe(select, reg, SAL_ZE_ICX_EdgeData(x, y, static_cast<int32_t>(p)));
  };
  auto r53 = [&](uint32_t select, int32_t first) {
    image.Afe(select, 53, SAL_ZE_ICX_Reg53Data(w + first, 5));
  };
  auto r54 = [&](uint32_t select, int32_t first) {
    image.Afe(select, 54, SAL_ZE_ICX_Reg54Data(w[first], w[first + 1], w[first + 2]));
  };
  if (taps == 4) {
    for (int32_t i = 0; i < 4; ++i) edge(kIcxSelectTap[i], 48, w[3 * i], w[3 * i + 1],
                                         NotBit(w[3 * i + 2]));
    for (int32_t i = 0; i < 4; ++i) edge(kIcxSelectTap[i], 49, w[12 + 3 * i], w[13 + 3 * i],
                                         NotBit(w[14 + 3 * i]));
    // Registers 50-54 take the taps in the order 1, 3, 2, 4.
    const uint32_t sel[4] = {5, 1, 6, 3};
    // Triplet offsets in the order of sel: the third tap's words start 6 further on, the second's
    // 3. The six-word groups in hds follow the same order with doubled offsets.
    const int32_t at[4] = {0, 6, 3, 9};
    for (int32_t i = 0; i < 4; ++i) edge(sel[i], 50, w[24 + at[i]], w[25 + at[i]],
                                         Bit(w[26 + at[i]]));
    for (int32_t i = 0; i < 4; ++i) {
      // The fourth tap's p is read from the third tap's word 44.
      const int32_t p = i == 3 ? w[44] : w[38 + at[i]];
      edge(sel[i], 51, w[36 + at[i]], w[37 + at[i]], Bit(p));
    }
    const int32_t hds[4] = {60, 72, 66, 78};
    for (int32_t i = 0; i < 4; ++i) r53(sel[i], hds[i]);
    for (int32_t i = 0; i < 4; ++i) r54(sel[i], 48 + at[i]);
  } else if (taps == 2) {
    for (int32_t i = 0; i < 2; ++i) edge(kIcxSelectTap[i], 48, w[3 * i], w[3 * i + 1],
                                         NotBit(w[3 * i + 2]));
    for (int32_t i = 0; i < 2; ++i) edge(kIcxSelectTap[i], 49, w[12 + 3 * i], w[13 + 3 * i],
                                         NotBit(w[14 + 3 * i]));
    for (int32_t i = 0; i < 2; ++i) edge(kIcxSelectTap[i], 50, w[24 + 3 * i], w[25 + 3 * i],
                                         Bit(w[26 + 3 * i]));
    for (int32_t i = 0; i < 2; ++i) edge(kIcxSelectTap[i], 51, w[36 + 3 * i], w[37 + 3 * i],
                                         Bit(w[38 + 3 * i]));
    for (int32_t i = 0; i < 2; ++i) r53(kIcxSelectTap[i], 60 + 6 * i);
    for (int32_t i = 0; i < 2; ++i) r54(kIcxSelectTap[i], 48 + 3 * i);
  } else {
    edge(kIcxSelectAll, 48, w[0], w[1], NotBit(w[2]));
    // With one tap, register 49 gets the same positions under both selects but opposite p bits, so
    // these two entries cannot be merged into one.
    edge(5, 49, w[12], w[13], NotBit(w[14]));
    edge(6, 49, w[12], w[13], Bit(w[14]));
    edge(kIcxSelectAll, 50, w[24], w[25], Bit(w[26]));
    edge(kIcxSelectAll, 51, w[36], w[37], Bit(w[38]));
    r53(kIcxSelectAll, 60);
    r54(kIcxSelectAll, 48);
  }

  // Closing entries: offsets, black levels, line format, then the AFE
  // restart, the substrate voltage and the format tag.
  uint32_t width = (a.CH_REV & 0x40) != 0 ? (a.ReadoutWidth >> 2) & 0x7FF
                                           : (a.ReadoutWidth >> 1) & 0xFFF;
  if ((a.CH_REV & 0x80) != 0) width >>= 1;
  // Binning is sent less one in three bits, with HW_Aux above it: HW_BinX 2 and HW_Aux 1 give 9.
  const uint32_t t = (static_cast<uint32_t>(a.HW_BinX - 1) & 7) | (a.HW_Aux & 0xF) << 3;
  // These four words share select 2 and carry no register number, so keep their order and field
  // positions.
  image.Fpga(2, {{{k2, 12, 0}}, {{j2, 12, 12}}, {{i2, 12, 24}}});
  image.Fpga(2, {{{h2, 12, 0}}, {{s, 4, 12}}, {{f, 17, 18}}});
  image.Fpga(2, {{{g, 17, 0}}, {{hh, 17, 18}}});
  image.Fpga(2, {{{width, 12, 0}}, {{t, 7, 12}}, {{b1, 17, 19}}});
  image.Afe(kIcxSelectAll, 6, static_cast<uint32_t>(prof.AfeReg6Value));
  image.Afe(kIcxSelectAll, 20, 0);
  image.Afe(kIcxSelectAll, 20, 1);
  const double vsub = prof.kVsub * (a.VsubSetting + prof.VsubOffset) + 0.4;
  // The value is truncated to a whole code from 0 to 255. The inner limit of 1e6 keeps the
  // conversion to an integer defined for very large values.
  const uint32_t vcode = vsub <= 0.0 ? 0u : std::min(static_cast<uint32_t>(std::min(vsub, 1e6)),
                                                     255u);
  image.Fpga(4, {{{vcode, 8, 0}}});
  // The low byte combines the channel bits with the output bit depth. Example: CH_REV 0x40 at 12
  // bits gives 0x4C, and the added 0x20 makes it 0x6C. The low byte of ContextId follows at bit 8.
  uint32_t tag = (a.CH_REV & 0xF0) | static_cast<uint32_t>(a.OutputBitDepth);
  if ((a.CH_REV & 0x40) != 0) tag += 0x20;
  image.Fpga(0, {{{tag & 0xFF, 8, 0}}, {{a.ContextId & 0xFF, 8, 8}}});

  program->AfeImageLength = static_cast<uint16_t>(image.length());
  // Moves on only after the image is complete; after the last page it starts again at 0.
  program->Page = (program->Page + 1) % kIcxAfePages;
  return 0;
}
