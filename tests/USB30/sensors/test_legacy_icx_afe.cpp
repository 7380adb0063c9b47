// The analog front ends of CCD cameras (SAL type 7): the AFE image of a mode
// (gain split, black levels, pattern, edge and closing entries) decoded with
// a bit reader of its own, and the start-up packets and page clearing on the
// kit's legacy USB 3.0 camera.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/sensors/SAL_ZE_ICX_AFE.h"
#include "USB30/transport/Usb30Memory.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/ztApi.h"
#include "tests/support/legacy_camera_harness.h"

namespace icx_afe_test {
namespace {

using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;

// ---- an independent reader of image entries and packets ------------------------

struct Entry {
  uint32_t select;
  uint64_t payload;  // 37 bits
  bool operator==(const Entry& o) const { return select == o.select && payload == o.payload; }
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  os << "S" << e.select << " A" << (e.payload & 0xFFF) << " D0x" << std::hex
     << (e.payload >> 12) << " W0x" << e.payload << std::dec;
  return os;
}

std::vector<Entry> Decode(const uint8_t* page, uint32_t length) {
  std::vector<Entry> entries;
  for (uint32_t at = 0; at + 5 <= length; at += 5) {
    uint64_t v = 0;
    for (int i = 4; i >= 0; --i) v = v << 8 | page[at + i];
    entries.push_back({static_cast<uint32_t>(v & 7), v >> 3});
  }
  return entries;
}

// Expected entries: an AFE write (25 data bits) and an FPGA word.
Entry W(uint32_t select, uint32_t reg, uint32_t data) {
  return {select, reg | static_cast<uint64_t>(data & 0x1FFFFFF) << 12};
}
Entry Fpga(uint32_t select, uint64_t word) { return {select, word & ((1ull << 37) - 1)}; }

// The data layouts as the AFE's register map gives them.
uint32_t Edge(int32_t x, int32_t y, int32_t p) {
  return (x & 0x3F) | (y & 0x3F) << 8 | (p & 1) << 16;
}
uint32_t Nibbles(const int32_t* v, int sixth_bits) {
  return (v[0] & 0xF) | (v[1] & 0xF) << 4 | (v[2] & 0xF) << 8 | (v[3] & 0xF) << 12 |
         (v[4] & 0xF) << 16 | (v[5] & ((1 << sixth_bits) - 1)) << 20;
}
uint32_t Sixes(int32_t a, int32_t b, int32_t c) {
  return (a & 0x3F) | (b & 0x3F) << 6 | (c & 0x3F) << 12;
}
uint32_t Pat(int32_t e, int32_t f) { return (e & 0x1FFF) | static_cast<uint32_t>(f) << 13; }

// ---- fixture ---------------------------------------------------------------------

// A four-tap mode (FSEL 2, HSSEL 1) of a profile with three pattern entries,
// unity calibration and a 20 dB gain.
struct ImageFixture {
  ImageFixture() {
    program = std::make_unique<TGProgram>();
    std::memset(static_cast<void*>(program.get()), 0, sizeof *program);
    profile = std::make_unique<SAL_ZE_ICX_Profile>();
    std::memset(static_cast<void*>(profile.get()), 0, sizeof *profile);
    std::memset(&a, 0, sizeof a);
    SAL_ZE_ICX_Profile& p = *profile;
    for (int32_t i = 0; i < 84; ++i) p.ClockTable[1].w[i] = (i * 7 + 3) & 0x3F;
    for (int32_t n = 0; n < 36; ++n) p.PatternTable[2][n] = 10 + n;
    p.APatCnt = 3;
    p.FieldTable[2][9] = 6;
    p.PX0pos = 3;
    p.HBLKMASK = 0x1B;
    p.AfeReg6Value = 128;
    for (int32_t i = 0; i < 4; ++i) {
      p.AfeCalib[i] = 1.0f;
      p.AfeCalib[8 + i] = 1.0f;
    }
    p.AfeCalib[4] = 1.5f;
    p.AfeCalib[5] = -2.25f;
    p.AfeCalib[6] = 0.0f;
    p.AfeCalib[7] = -0.5f;
    p.VsubOffset = 0.5f;
    p.kVsub = 10.0;
    a.CH_REV = 0xB0;
    a.FSEL = 2;
    a.HSSEL = 1;
    a.SynPos = 100;
    a.HW_BinX = 2;
    a.HW_Aux = 5;
    a.HW_MB = 1000;
    a.ReadoutWidth = 2000;
    a.GainDb = 20.0;
    a.VsubSetting = 12.3;
    a.ClampSetting = 17.6;
    a.OutputBitDepth = 12;
    a.ContextId = 0x42;
    const int32_t window[6] = {0, 3, 7, 0, 0, 9};
    std::memcpy(a.ClampWindow, window, sizeof window);
    in.A = &a;
    in.profile = profile.get();
    program->Page = 4;
  }
  const uint8_t* Page(int32_t index) const { return program->AfePages[index]; }
  std::unique_ptr<TGProgram> program;
  std::unique_ptr<SAL_ZE_ICX_Profile> profile;
  SAL_ZE_ICX_Settings a;
  SAL_ZE_ICX_Inputs in{};
};

// The entry of register reg with one of the selects, from a decoded image.
const Entry* Find(const std::vector<Entry>& entries, uint32_t select, uint32_t reg) {
  for (const Entry& e : entries) {
    if (e.select == select && (e.payload & 0xFFF) == reg) return &e;
  }
  return nullptr;
}

// ---- the image --------------------------------------------------------------------

TEST(IcxAfePutBits, OrsBitsAcrossBytes) {
  uint8_t buffer[6] = {0x01, 0, 0, 0, 0, 0};
  SAL_ZE_ICX_PutBits(buffer, 0x1FFF, 13, 6);
  SAL_ZE_ICX_PutBits(buffer, 0xFF, 3, 37);  // only the low three bits
  EXPECT_EQ(0xC1, buffer[0]);
  EXPECT_EQ(0xFF, buffer[1]);
  EXPECT_EQ(0x07, buffer[2]);
  EXPECT_EQ(0x00, buffer[3]);
  EXPECT_EQ(0xE0, buffer[4]);
  EXPECT_EQ(0x00, buffer[5]);
}

// Every entry of a four-tap image, in order, as the register map lists it.
TEST(IcxAfeImage, FourTapEntriesDecodeToTheirRegisters) {
  ImageFixture f;
  f.profile->BlackLevelBypass = 1;
  ASSERT_EQ(0, SAL_ZE_ICX_ComputeAFEImage(&f.in, f.program.get()));
  const int32_t* w = f.profile->ClockTable[1].w;
  const int32_t* row = f.profile->PatternTable[2];
  // 20 dB on every tap: pre-amplifier 3, codes uint((15 - 5.75) x 27.93).
  const uint32_t c = 258;
  std::vector<Entry> expected = {W(5, 5, c), W(6, 5, c), W(1, 5, c), W(3, 5, c),
                                 W(7, 4, 3), W(7, 43, 2), W(7, 77, 103 | 0x4000)};
  for (int32_t k = 0; k < 6; ++k) {
    expected.push_back(W(7, 0x800 + 32 + k, Pat(row[2 * k] + row[18 + 2 * k],
                                                 row[2 * k + 1] + row[19 + 2 * k])));
  }
  const std::vector<Entry> rest = {
      W(7, 0x800 + 16 * 6 + 9, 0x1FFF | 0xB << 21),
      W(7, 0x800 + 16 * 5 + 9, Pat(0, 3)),
      W(7, 0x800 + 16 * 5 + 10, Pat(7, 0)),
      W(7, 0x800 + 16 * 5 + 11, Pat(0, 9)),
      W(7, 6, 17),
      W(5, 48, Edge(w[0], w[1], ~w[2])),    W(6, 48, Edge(w[3], w[4], ~w[5])),
      W(1, 48, Edge(w[6], w[7], ~w[8])),    W(3, 48, Edge(w[9], w[10], ~w[11])),
      W(5, 49, Edge(w[12], w[13], ~w[14])), W(6, 49, Edge(w[15], w[16], ~w[17])),
      W(1, 49, Edge(w[18], w[19], ~w[20])), W(3, 49, Edge(w[21], w[22], ~w[23])),
      W(5, 50, Edge(w[24], w[25], w[26])),  W(1, 50, Edge(w[30], w[31], w[32])),
      W(6, 50, Edge(w[27], w[28], w[29])),  W(3, 50, Edge(w[33], w[34], w[35])),
      W(5, 51, Edge(w[36], w[37], w[38])),  W(1, 51, Edge(w[42], w[43], w[44])),
      W(6, 51, Edge(w[39], w[40], w[41])),  W(3, 51, Edge(w[45], w[46], w[44])),
      W(5, 53, Nibbles(w + 60, 5)),         W(1, 53, Nibbles(w + 72, 5)),
      W(6, 53, Nibbles(w + 66, 5)),         W(3, 53, Nibbles(w + 78, 5)),
      W(5, 54, Sixes(w[48], w[49], w[50])), W(1, 54, Sixes(w[54], w[55], w[56])),
      W(6, 54, Sixes(w[51], w[52], w[53])), W(3, 54, Sixes(w[57], w[58], w[59])),
      // Offsets 1.5, -2.25, 0, -0.5: doubled magnitudes 3, 4, 0, 1, signs 0b0101.
      Fpga(2, 1 | 0ull << 12 | 4ull << 24),
      Fpga(2, 3 | 5ull << 12 | 1000ull << 18),
      Fpga(2, 1000 | 1000ull << 18),
      // 2000 / 2 / 2 pixels per tap pair; binning 2 and aux 5.
      Fpga(2, 500 | (1 | 5 << 3) << 12 | 1000ull << 19),
      W(7, 6, 128), W(7, 20, 0), W(7, 20, 1),
      Fpga(4, 128),  // 10 x (12.3 + 0.5) + 0.4
      Fpga(0, 0xBC | 0x42 << 8),
  };
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(255u, f.program->AfeImageLength);
  const std::vector<Entry> got = Decode(f.Page(4), f.program->AfeImageLength);
  ASSERT_EQ(expected.size(), got.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], got[i]) << "entry " << i;
}

// The offset trims come from the camera's calibration memory: a trim beyond
// its 12-bit field saturates, one that is no number counts as 0.
TEST(IcxAfeImage, OffsetTrimsBeyondTheirFieldSaturate) {
  ImageFixture f;
  f.profile->BlackLevelBypass = 1;
  f.profile->AfeCalib[4] = 1e30f;
  f.profile->AfeCalib[5] = std::numeric_limits<float>::quiet_NaN();
  f.profile->AfeCalib[6] = -3000.0f;
  f.profile->AfeCalib[7] = 7.0f;
  ASSERT_EQ(0, SAL_ZE_ICX_ComputeAFEImage(&f.in, f.program.get()));
  const std::vector<Entry> got = Decode(f.Page(4), f.program->AfeImageLength);
  // K 7, J -3000, I not a number; H 1e30, signs 0b0010, black level 1000.
  EXPECT_NE(got.end(), std::find(got.begin(), got.end(), Fpga(2, 14 | 4095ull << 12)));
  EXPECT_NE(got.end(),
            std::find(got.begin(), got.end(), Fpga(2, 4095 | 2ull << 12 | 1000ull << 18)));
}

// The image length by tap count; the rest of the page is zero and the page
// index advances (wrapping after 7).
TEST(IcxAfeImage, LengthByTapsFitsThePage) {
  struct Case {
    uint32_t ch_rev;
    uint16_t length;
    std::vector<uint32_t> gain_selects;
  };
  const Case cases[] = {{0x80, 255, {5, 6, 1, 3}}, {0x40, 185, {5, 6}}, {0x00, 155, {7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ch_rev);
    ImageFixture f;
    f.a.CH_REV = c.ch_rev;
    f.program->Page = 7;
    std::memset(f.program->AfePages[7], 0xEE, kIcxAfePageSize);
    ASSERT_EQ(0, SAL_ZE_ICX_ComputeAFEImage(&f.in, f.program.get()));
    EXPECT_EQ(c.length, f.program->AfeImageLength);
    EXPECT_EQ(0, f.program->Page);
    for (int32_t i = c.length; i < kIcxAfePageSize; ++i) ASSERT_EQ(0, f.Page(7)[i]) << i;
    const std::vector<Entry> got = Decode(f.Page(7), c.length);
    for (size_t i = 0; i < c.gain_selects.size(); ++i) {
      EXPECT_EQ(W(c.gain_selects[i], 5, 258), got[i]) << i;
    }
    EXPECT_EQ(W(7, 4, 3), got[c.gain_selects.size()]);
  }
}

// One tap: register 49 goes to the two AFEs with the p bit inverted for the
// first only; the black levels all come from the first tap.
TEST(IcxAfeImage, OneTapSplitsRegister49) {
  ImageFixture f;
  f.a.CH_REV = 0;
  f.profile->ClockTable[1].w[14] = 1;
  ASSERT_EQ(0, SAL_ZE_ICX_ComputeAFEImage(&f.in, f.program.get()));
  const std::vector<Entry> got = Decode(f.Page(4), f.program->AfeImageLength);
  const int32_t* w = f.profile->ClockTable[1].w;
  const Entry* first = Find(got, 5, 49);
  const Entry* second = Find(got, 6, 49);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(W(5, 49, Edge(w[12], w[13], 0)), *first);
  EXPECT_EQ(W(6, 49, Edge(w[12], w[13], 1)), *second);
  EXPECT_EQ(nullptr, Find(got, 7, 49));
  // w = 2000 / 2, the black levels f, g, h and b1 equal.
  const Entry& lines = got[got.size() - 6];
  EXPECT_EQ(1000u, lines.payload & 0xFFF);
  const uint64_t b1 = lines.payload >> 19 & 0x1FFFF;
  const Entry& fg = got[got.size() - 7];
  EXPECT_EQ(b1, fg.payload & 0x1FFFF);
  EXPECT_EQ(b1, fg.payload >> 18 & 0x1FFFF);
}

// The gain split: pre-amplifier code and per-tap linear codes.
TEST(IcxAfeImage, GainSplitsIntoPreAmplifierAndLinearCodes) {
  struct Case {
    double gain_db;
    float tap1_gain;
    uint32_t pre;
    uint32_t codes[4];
  };
  const Case cases[] = {
      {0.0, 1.0f, 0, {0, 0, 0, 0}},           // G = 3.05: 3.05 - 5 + 7.7 - 5.75 = 0
      {47.3, 1.0f, 3, {1020, 1020, 1020, 1020}},
      {60.0, 1.0f, 3, {1020, 1020, 1020, 1020}},
      {20.0, 1.0f, 3, {258, 258, 258, 258}},
      {10.0, 1.0f, 2, {37, 37, 37, 37}},      // (5 + 2.1 - 5.75) x 27.93
      {8.0, 1.0f, 1, {62, 62, 62, 62}},       // (3 + 5 - 5.75) x 27.93
      // Tap 1 6.02 dB higher: the lowest tap sets the pre-amplifier.
      {4.0, 2.0f, 0, {194, 26, 26, 26}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain_db);
    ImageFixture f;
    f.a.GainDb = c.gain_db;
    f.profile->AfeCalib[0] = c.tap1_gain;
    ASSERT_EQ(0, SAL_ZE_ICX_ComputeAFEImage(&f.in, f.program.get()));
    const std::vector<Entry> got = Decode(f.Page(4), f.program->AfeImageLength);
    const uint32_t selects[4] = {5, 6, 1, 3};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(W(selects[i], 5, c.codes[i]), got[i]) << i;
    EXPECT_EQ(W(7, 4, c.pre), got[4]);
  }
}

// The black levels follow the gain each tap misses, unless the bypass word
// is set: then every level is HW_MB.
TEST(IcxAfeImage, BypassMakesEveryBlackLevelTheBase) {
  for (int32_t bypass : {0, 0x10000, 1, 0x8000}) {
    SCOPED_TRACE(bypass);
    ImageFixture f;
    f.a.GainDb = 4.0;
    f.a.HW_MB = 10000;
    f.profile->AfeCalib[0] = 2.0f;
    f.profile->BlackLevelBypass = bypass;
    ASSERT_EQ(0, SAL_ZE_ICX_ComputeAFEImage(&f.in, f.program.get()));
    const std::vector<Entry> got = Decode(f.Page(4), f.program->AfeImageLength);
    const Entry& fh = got[got.size() - 8];    // h2 | s | f
    const Entry& gh = got[got.size() - 7];    // g | h
    const Entry& line = got[got.size() - 6];  // w | t | b1
    const bool on = (bypass & 0xFFFF) != 0;
    // Tap 1 reaches 9.9959 dB of 10.0206, the others 3.9809 of 4.
    const uint64_t b1 = on ? 10000 : 10028;
    const uint64_t rest = on ? 10000 : 10022;
    EXPECT_EQ(b1, line.payload >> 19 & 0x1FFFF);
    EXPECT_EQ(rest, fh.payload >> 18 & 0x1FFFF);
    EXPECT_EQ(rest, gh.payload & 0x1FFFF);
    EXPECT_EQ(rest, gh.payload >> 18 & 0x1FFFF);
  }
}

// A page index beyond the eight pages is refused: nothing is written.
TEST(IcxAfeImage, PageOutsideTheEightIsRefused) {
  for (int32_t page : {8, -1, 1000}) {
    SCOPED_TRACE(page);
    ImageFixture f;
    f.program->Page = page;
    f.program->AfeImageLength = 77;
    const auto before = std::make_unique<TGProgram>(*f.program);
    EXPECT_EQ(1, SAL_ZE_ICX_ComputeAFEImage(&f.in, f.program.get()));
    EXPECT_EQ(0, std::memcmp(before.get(), f.program.get(), sizeof(TGProgram)));
  }
}

// ---- traffic on the kit camera ----------------------------------------------------

constexpr uint32_t kKitModel = 0x534C3031;  // "SL01"

class IcxAfeKit : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = harness_.Open();
    ASSERT_NE(nullptr, handle_);
    kit_ = harness_.kit_camera();
    sensor_ = SAL_w5API_Sensor{handle_, handle_->camera, 7};
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
  }
  // The AFE packets ("A reg=data") and TG control bytes ("C byte") the
  // camera received, in order.
  std::vector<std::string> Traffic() const {
    std::vector<std::string> out;
    for (const std::vector<uint8_t>& f : kit_->DataOf(kVrRawFpgaWrite)) {
      if (f.size() == 10 && f[0] == TgRev(0x1C << 1)) {
        uint8_t b[5];
        for (int i = 0; i < 5; ++i) b[i] = TgRev(f[2 * i + 1]);
        const uint32_t reg = b[0] | (b[1] & 0xF) << 8;
        const uint32_t data =
            b[1] >> 4 | b[2] << 4 | b[3] << 12 | static_cast<uint32_t>(b[4]) << 20;
        out.push_back("A " + std::to_string(reg) + "=" + std::to_string(data));
      } else if (f.size() == 6 && f[0] == 0 && f[2] == 0) {
        out.push_back("C " + std::to_string(TgRev(f[5])));
      } else {
        out.push_back("? frame of " + std::to_string(f.size()));
      }
    }
    return out;
  }

  LegacyCameraHarness harness_{LegacyHarnessCamera::kKitUsb3, kKitModel};
  ZTDEVICEHANDLE* handle_ = nullptr;
  fakehw::LegacyUsb3Camera* kit_ = nullptr;
  SAL_w5API_Sensor sensor_{};
};

std::string A(uint32_t reg, uint32_t data) {
  return "A " + std::to_string(reg) + "=" + std::to_string(data);
}

// A profile with one pattern and one field entry.
std::unique_ptr<SAL_ZE_ICX_Profile> StartupProfile() {
  auto p = std::make_unique<SAL_ZE_ICX_Profile>();
  std::memset(static_cast<void*>(p.get()), 0, sizeof *p);
  int32_t* c = p->ClockTable[0].w;
  const int32_t h1[3] = {5, 9, 1}, h2[3] = {6, 10, 0}, hl[3] = {7, 11, 1}, rg[3] = {8, 12, 1};
  std::memcpy(c + 0, h1, sizeof h1);
  std::memcpy(c + 12, h2, sizeof h2);
  std::memcpy(c + 24, hl, sizeof hl);
  std::memcpy(c + 36, rg, sizeof rg);
  const int32_t sh[3] = {13, 14, 15}, hds[6] = {1, 2, 3, 4, 5, 0xAB};
  std::memcpy(c + 48, sh, sizeof sh);
  std::memcpy(c + 60, hds, sizeof hds);
  p->AfeReg6Value = 128;
  p->HCLKMODE = 0x21;
  p->HL_HBLKE = 0x30;
  p->LVDel = 0x12;  // only the low four bits: z = 2 x 8 + 643
  p->DOutPhase[0] = 5;
  p->DOutPhase[1] = 0x49;
  p->APatCnt = 1;
  p->AFldCnt = 1;
  p->PX0pos = 3;
  p->HBLKMASK = 0x25;
  for (int32_t n = 0; n < 30; ++n) p->PatternTable[0][n] = 10 + n;
  int32_t* fw = p->FieldTable[0];
  for (int32_t n = 0; n < 9; ++n) fw[n] = 20 + n;
  const int32_t sel1[4] = {1, 2, 3, 0x1C}, sel2[4] = {4, 5, 6, 7};
  std::memcpy(fw + 9, sel1, sizeof sel1);
  std::memcpy(fw + 14, sel2, sizeof sel2);
  for (int32_t n = 18; n < 24; ++n) fw[n] = 30 + n;
  return p;
}

// The start-up packets up to the per-AFE group: the 21 steps and the
// pattern registers.
std::vector<std::string> StartupPackets(const SAL_ZE_ICX_Profile& p) {
  std::vector<std::string> list = {
      A(16, 1), A(4, 1), A(5, 0), A(6, 128), A(13, 0), A(23, 0), A(33, 0), A(35, 0x21),
      A(40, 1), A(42, 1), A(43, 0), A(44, 0),
      A(48, 5 | 9 << 8 | 1 << 16), A(49, 6 | 10 << 8), A(50, 7 | 11 << 8 | 1 << 16),
      A(51, 8 | 12 << 8 | 1 << 16), A(52, 0x37),
      A(53, 1 | 2 << 4 | 3 << 8 | 4 << 12 | 5 << 16 | 0xAB << 20),
      A(54, 13 | 14 << 6 | 15 << 12), A(55, 0x4020), A(66, 0), A(67, 3), A(68, 0),
      A(69, 0xFFFF)};
  for (uint32_t r = 70; r <= 76; ++r) list.push_back(A(r, 0));
  for (const std::string& s : {A(77, 0x401C), A(78, 0), A(79, 0)}) list.push_back(s);
  // Pattern entry 0 at 0x800: words 30-35 become PX0pos = 3.
  const int32_t* row = p.PatternTable[0];
  for (uint32_t k = 0; k < 6; ++k) {
    list.push_back(
        A(0x800 + k, Pat(row[2 * k] + row[18 + 2 * k], row[2 * k + 1] + row[19 + 2 * k])));
  }
  const std::vector<std::string> tail = {
      A(0x806, 0x3FFFFFF), A(0x807, 0x1FFF), A(0x808, 0),
      A(0x809, 0x1FFF | 0x05 << 21), A(0x80A, 0x3FFFFFF), A(0x80B, 0x3FFFFFF),
      A(0x80C, Pat(22 + 3, 23 + 3)), A(0x80D, 0x3FFFFFF), A(0x80E, Pat(26 + 3, 27 + 3)),
      A(0x80F, 0x3FFFFFF),
      // Field entry 0 at 0x810.
      A(0x810, Pat(20, 21)), A(0x811, Pat(22, 23)), A(0x812, Pat(24, 25)),
      A(0x813, Pat(26, 27)), A(0x814, 28),
      A(0x815, 1 | 2 << 5 | 3 << 10 | 0x1C << 15 | 7 << 20),
      A(0x816, 4 | 5 << 5 | 6 << 10 | 7 << 15 | 1 << 20),
      A(0x817, 0x3FFFFFF), A(0x818, 0x1FFF), A(0x819, 0), A(0x81A, 0), A(0x81B, 0),
      A(0x81C, 0), A(0x81D, Pat(48, 49)), A(0x81E, Pat(50, 51)), A(0x81F, Pat(52, 53))};
  list.insert(list.end(), tail.begin(), tail.end());
  return list;
}

std::vector<std::string> Group() {
  return {A(0, 0xC8), A(1, 8),  A(65, 659), A(20, 0), A(20, 1), A(64, 2), A(17, 1),
          A(55, 5 | 9 << 6 | 0x4000)};
}

// FPGA 1 at 292: the group once to all AFEs; at 293: once per AFE, each
// selected by its cleared control bit, then the select released.
TEST_F(IcxAfeKit, InitAfeSendsTheStartupPacketsAndTheGroup) {
  for (uint32_t version : {292u, 293u}) {
    SCOPED_TRACE(version);
    auto profile = StartupProfile();
    kit_->SetFpga(1, version);
    kit_->ForgetHistory();
    ASSERT_EQ(0, SAL_ZE_ICX_InitAFE(&sensor_, profile.get()));
    std::vector<std::string> expected = StartupPackets(*profile);
    if (version == 292) {
      for (const std::string& s : Group()) expected.push_back(s);
    } else {
      for (uint32_t mask : {14u, 13u, 11u, 7u}) {
        expected.push_back("C " + std::to_string(32 + 16 + mask));
        for (const std::string& s : Group()) expected.push_back(s);
      }
      expected.push_back("C 48");
    }
    EXPECT_EQ(expected, Traffic());
    for (int32_t k = 30; k < 36; ++k) EXPECT_EQ(3, profile->PatternTable[0][k]) << k;
  }
}

// No device behind the sensor object: the first packet fails.
TEST_F(IcxAfeKit, InitAfeStopsAtTheFirstFailedPacket) {
  auto profile = StartupProfile();
  SAL_w5API_Sensor detached{nullptr, handle_->camera, 7};
  kit_->ForgetHistory();
  EXPECT_EQ(1, SAL_ZE_ICX_InitAFE(&detached, profile.get()));
  EXPECT_EQ(1, SAL_ZE_ICX_WriteTGPattern(&detached, profile.get()));
  EXPECT_TRUE(Traffic().empty());
}

// The page space is zeroed on the camera and the saved copy of the last
// written page in the program, the other pages kept.
TEST_F(IcxAfeKit, ClearTgPageZeroesTheSpaceAndTheLastPage) {
  const uint8_t mark = 0x5A;
  for (uint32_t address : {0u, 100u, 255u}) {
    ASSERT_EQ(0, SAL_WriteTGRegBytes(&sensor_, kIcxAfePageSpace, address, &mark, 1));
    uint8_t value = 0;
    ASSERT_TRUE(kit_->TgByte(kIcxAfePageSpace, address, &value)) << address;
    ASSERT_EQ(mark, value);
  }
  auto program = std::make_unique<TGProgram>();
  std::memset(static_cast<void*>(program.get()), 0xAA, sizeof *program);
  program->Page = 0;
  ASSERT_EQ(0, SAL_ZE_ICX_ClearTGPage(&sensor_, program.get()));
  for (uint32_t address = 0; address < 256; ++address) {
    uint8_t value = 0xFF;
    ASSERT_TRUE(kit_->TgByte(kIcxAfePageSpace, address, &value)) << address;
    EXPECT_EQ(0, value) << address;
  }
  for (int32_t page = 0; page < kIcxAfePages; ++page) {
    const uint8_t want = page == 7 ? 0 : 0xAA;
    for (int32_t i = 0; i < kIcxAfePageSize; ++i) {
      ASSERT_EQ(want, program->AfePages[page][i]) << page << " " << i;
    }
  }
}

}  // namespace
}  // namespace icx_afe_test

// ---- the timing context of the opened camera -----------------------------------------

namespace icx_afe_test {
namespace {

// The camera's timing context is made once, zero-filled, holds programs 0 to
// 2 only, and goes with the camera's last close (the leak checker of the
// build would report it otherwise).
TEST_F(IcxAfeKit, TimingContextIsMadeOnceAndHoldsThreePrograms) {
  _CAMERA* camera = handle_->camera;
  EXPECT_EQ(nullptr, SAL_ZE_ICX_TimingContextOf(camera));
  EXPECT_EQ(nullptr, SAL_ZE_ICX_TimingProgram(camera, 0));
  SAL_ZE_ICX_TimingContext* made = SAL_ZE_ICX_MakeTimingContext(camera);
  ASSERT_NE(nullptr, made);
  EXPECT_EQ(made, SAL_ZE_ICX_TimingContextOf(camera));
  const auto* bytes = reinterpret_cast<const uint8_t*>(made);
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(*made), [](uint8_t b) { return b == 0; }));
  made->programs[2].StepCount = 7;
  EXPECT_EQ(made, SAL_ZE_ICX_MakeTimingContext(camera)) << "made again";
  EXPECT_EQ(7, made->programs[2].StepCount) << "kept";
  for (int32_t which = 0; which < 3; ++which) {
    EXPECT_EQ(&made->programs[which], SAL_ZE_ICX_TimingProgram(camera, which)) << which;
  }
  for (int32_t which : {-1, 3, 1000}) {
    EXPECT_EQ(nullptr, SAL_ZE_ICX_TimingProgram(camera, which)) << which;
  }
  EXPECT_EQ(nullptr, SAL_ZE_ICX_MakeTimingContext(nullptr));
}

}  // namespace
}  // namespace icx_afe_test
