// The CCD sensor handlers (legacy SAL type 7) on the kit's legacy USB 3.0
// camera: bit depth, the two readiness waits of the apply step on the
// virtual clock, the software trigger, the apply step's loads into the kit's
// timing-generator memory (changed AFE bytes and pattern words, the hold and
// release of a full reprogram, the full reprogram after a failed write and
// the page its retry loads, the new pattern variant of a changed data rate),
// the start-up, disable, stream and sensor start/stop traffic, and the
// bridge's mode application and frame-rate limits of a ze camera.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/sensors/SAL_ZE_ICX_AFE.h"
#include "USB30/sensors/SAL_ZE_ICX_Handlers.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30Memory.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSalBridge.h"
#include "tests/USB30/sensors/legacy_sensor_fixture.h"
#include "tests/support/fake_hw/legacy_sensor_chip.h"

// Named, not anonymous: the suite's files are compiled together in batches.
namespace legacy_icx_handlers_test {

using Chip = fakehw::LegacyPassiveChip;
using kvtest::Logged;

constexpr uint32_t kKitModel = 0x49435837;  // "ICX7"
constexpr uint32_t kType = 7;
constexpr double kClock = 20e6;
// TG control bytes of bit 3 (hold) set and cleared.
constexpr int kHold = 0x80 | 3;
constexpr int kRelease = 3;

// Appends a named row with its words at the next even word index.
void AddRow(TGProgram* p, int32_t* cursor, const char* name, std::vector<uint32_t> words,
            int32_t clocks) {
  IcxNamedRow& row = p->Named[p->NamedCount++];
  std::memset(&row, 0, sizeof row);
  std::memcpy(row.name, name, std::strlen(name));
  *cursor += *cursor % 2;
  row.start = static_cast<uint32_t>(*cursor / 2 + 256);
  row.length = static_cast<int32_t>(words.size());
  row.clocks = clocks;
  for (uint32_t w : words) p->PatternWords[(*cursor)++] = w;
}

std::vector<uint32_t> Pulse(int32_t at, int32_t clocks) {
  return {0x01000u | static_cast<uint32_t>(at), 0x02000u | static_cast<uint32_t>(at + 1),
          static_cast<uint32_t>(clocks - 1), kIcxPatternEnd};
}

class IcxHandlers : public kvtest::LegacySensorFixture<Chip> {
 protected:
  IcxHandlers()
      : LegacySensorFixture({.model = kKitModel,
                             .inits = {{kType, SAL_w5API_InitICXHandlers}},
                             .mapped_type = kType,
                             .clock_before_open = true}) {}

  void SetUp() override {
    LegacySensorFixture::SetUp();
    if (HasFatalFailure()) return;
    *ztctx::TriggerMode(camera_) = 0;
    *ztctx::AcqTimingMode(camera_) = 0;
    *ztctx::TriggerSelector(camera_) = 0;
    *ztctx::StreamingActive(camera_) = 0;
    *ztctx::BandwidthMbps(camera_) = 100;
    camera_->ze_pixel_clock_hz = 80000000;
    camera_->ze_max_pixel_clock_hz = 80000000;
    kit_->SetTgStatus(0);
    BuildTemplate();
  }

  // The catalogue and template of a camera with a 20 MHz free-run mode, and
  // a current record needing a full load.
  void BuildTemplate() {
    TGProgram* cat = SAL_ZE_ICX_GetTGProgram(sensor_, 0);
    TGProgram* tmpl = SAL_ZE_ICX_GetTGProgram(sensor_, 1);
    ASSERT_NE(nullptr, cat);
    ASSERT_NE(nullptr, tmpl);
    int32_t cursor = 0;
    AddRow(cat, &cursor, "H1US", Pulse(5, 20), 20);
    AddRow(cat, &cursor, "H10US", Pulse(50, 200), 200);
    AddRow(cat, &cursor, "SHT", Pulse(10, 40), 40);
    AddRow(cat, &cursor, "RS1", Pulse(10, 30), 30);
    AddRow(cat, &cursor, "RS2", Pulse(20, 60), 60);
    AddRow(cat, &cursor, "RS4", Pulse(40, 120), 120);
    AddRow(cat, &cursor, "VSWP", Pulse(7, 50), 50);
    AddRow(cat, &cursor, "RP0X", Pulse(9, 80), 80);
    AddRow(cat, &cursor, "RDA", {0x01005, 0x02010, 0x00100, kIcxPatternEnd}, 257);
    AddRow(cat, &cursor, "HSA", {0x01004, 0x01006, 0x00020, kIcxPatternEnd}, 33);
    const int32_t base = cursor + cursor % 2;
    std::memcpy(static_cast<void*>(tmpl), cat, sizeof *tmpl);
    for (const char* name : {"V0", "V1", "V2", "V3"}) AddRow(tmpl, &cursor, name, {}, 1);
    tmpl->BaseWords = base;
    tmpl->VariantCount = 2;
    tmpl->VariantWords = 32;

    SAL_ZE_ICX_Settings& a = *SAL_ZE_ICX_GetSettings(sensor_, 0);
    a.TG_Freq = kClock;
    a.ModeClock = kClock;
    a.RP_offs = 20e-6;
    a.Vskip = 2;
    a.HW_BinY = 1;
    a.SkipSteps = 1;
    a.VerticalTotal = 12;
    a.ReadoutLines = 4;
    a.ReadoutWidth = 1000;
    a.CH_REV = 0xB0;
    a.FSEL = 2;
    a.HSSEL = 1;
    a.OutputBitDepth = 12;
    a.GainDb = 6.0;
    std::strcpy(a.RD, "RDA");
    std::strcpy(a.HSWP, "HSA");
    std::strcpy(a.SWP, "VSWP");
    std::strcpy(a.RP0, "RP0X");
    SetExposure(500e-6);
    *SAL_ZE_ICX_GetSettings(sensor_, 1) = a;
    SAL_ZE_ICX_Profile& p = *SAL_ZE_ICX_GetProfile(sensor_);
    for (int32_t n = 0; n < 36; ++n) p.PatternTable[0][n] = 10 + n;
    p.APatCnt = 1;
    for (int32_t i = 0; i < 4; ++i) {
      p.AfeCalib[i] = 1.0f;
      p.AfeCalib[8 + i] = 1.0f;
    }
    p.AfeCalib[4] = 1.5f;
    p.kVsub = 10.0;
    SAL_ZE_ICX_RecordState& s = *SAL_ZE_ICX_GetRecordState(sensor_, 0);
    s = {.ModeChanged = 1, .ProgramValid = 1, .SequenceKind = 1};
    *SAL_ZE_ICX_GetRecordState(sensor_, 1) = s;
  }

  void SetExposure(double seconds) {
    SAL_ZE_ICX_Settings& a = *SAL_ZE_ICX_GetSettings(sensor_, 0);
    a.ExposureSeconds = seconds;
    a.ExposureUs = static_cast<uint32_t>(std::lround(seconds * 1e6));
  }

  // What the camera family's driver does between two applies: the current
  // record becomes the previous one and the next takes the mode-changed
  // flag, which it clears.
  void NextRecord() {
    SAL_ZE_ICX_CameraRecord* r = SAL_ZE_ICX_GetCameraRecord(sensor_);
    r->settings[1] = r->settings[0];
    r->state[1] = r->state[0];
    r->state[0].ModeChanged = r->mode_changed;
    r->mode_changed = 0;
  }

  TGProgram* Working() { return SAL_ZE_ICX_GetTGProgram(sensor_, 2); }

  // The TG traffic since the last ForgetHistory, decoded from the raw TG
  // writes: AFE page bytes written ("B" addr), pattern words (word
  // addresses from 0x400 on in space 8, "P") and step words (below it,
  // "S"), and control bytes ("C" byte).
  struct Traffic {
    std::vector<uint32_t> page_bytes;
    int pattern_words = 0;
    int step_words = 0;
    std::vector<int> control;  // control bytes in order
  };
  Traffic TgTraffic() const {
    Traffic t;
    for (const std::vector<uint8_t>& f : kit_->DataOf(kVrRawFpgaWrite)) {
      if (f.size() == 6 && f[0] == 0 && f[2] == 0 && f[4] == TgEnc(kIcxAfePageSpace)) {
        t.page_bytes.push_back(TgRev(f[1]) << 8 | TgRev(f[3]));
      } else if (f.size() == 6 && f[0] == 0 && f[2] == 0) {
        t.control.push_back(TgRev(f[5]));
      } else if (f.size() % 8 == 0 && f[0] == 0) {
        for (size_t g = 0; g < f.size(); g += 8) {
          const uint32_t word = TgRev(f[g + 1]) << 8 | TgRev(f[g + 3]);
          (word >= kIcxPatternAddress ? t.pattern_words : t.step_words) += 1;
        }
      }
    }
    return t;
  }
};

// ---- bit depth --------------------------------------------------------------------

TEST_F(IcxHandlers, BitDepthAcceptsEvenDepthsUpTo14AndWritesNothing) {
  const struct {
    uint32_t bits;
    int32_t answer;
  } cases[] = {{8, 0}, {10, 0}, {12, 0}, {14, 0}, {16, 1}, {9, 1}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    kit_->ForgetHistory();
    chip_.ClearLog();
    EXPECT_EQ(c.answer, camera_->sal_handlers.SetBitDepth(sensor_, c.bits));
    EXPECT_TRUE(chip_.fpga_writes().empty());
    EXPECT_TRUE(kit_->DataOf(kVrRawFpgaWrite).empty());
  }
}

// ---- the readiness waits ------------------------------------------------------------

// Free run with the low four status bits all set: 101 status reads, one
// millisecond after each, then 6 and the message; nothing is loaded.
TEST_F(IcxHandlers, FreeRunWithATgNeverReadyGivesUpAfter101Reads) {
  kit_->SetTgStatus(0x0F);
  kit_->ForgetHistory();
  const uint64_t slept = clock_->slept_ms();
  int32_t r = 0;
  const std::string log = Logged([&] { r = SAL_ZE_ICX_ApplyTiming(sensor_); });
  EXPECT_EQ(SAL_RET_NOT_READY, r);
  EXPECT_EQ(101u, Requests(0xE9));
  EXPECT_EQ(101u, clock_->slept_ms() - slept);
  EXPECT_NE(std::string::npos, log.find("Camera is not ready \n"));
  EXPECT_TRUE(TgTraffic().control.empty());
}

// A status that turns ready (any low nibble but 0xF) lets the apply go on.
TEST_F(IcxHandlers, FreeRunProceedsOnAReadyStatus) {
  kit_->SetTgStatus(0x07);
  EXPECT_EQ(0, SAL_ZE_ICX_ApplyTiming(sensor_));
}

// Triggered and streaming: FPGA 4 is polled once per whole millisecond of
// the frame period; below a millisecond it is still polled once.
TEST_F(IcxHandlers, TriggerModeWaitPollsForTheFramePeriod) {
  const struct {
    float fps;
    int polls;
  } cases[] = {{1.0f / 5.0000001e-3f, 5}, {2000.0f, 1}, {100.0f, 10}};
  *ztctx::TriggerMode(camera_) = 1;
  *ztctx::StreamingActive(camera_) = 1;
  kit_->SetFpga(4, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    *ztctx::FrameRate(camera_) = c.fps;
    chip_.ClearLog();
    const uint64_t slept = clock_->slept_ms();
    int32_t r = 0;
    const std::string log = Logged([&] { r = SAL_ZE_ICX_ApplyTiming(sensor_); });
    EXPECT_EQ(SAL_RET_NOT_READY, r);
    EXPECT_EQ(c.polls, chip_.FpgaReads(4));
    EXPECT_EQ(static_cast<uint64_t>(c.polls), clock_->slept_ms() - slept);
    EXPECT_NE(std::string::npos, log.find("Camera is not ready in trigger mode \n"));
  }
}

// A sub-millisecond period with the ready bit up is not refused.
TEST_F(IcxHandlers, TriggerModeShortPeriodAcceptsAReadyCamera) {
  *ztctx::TriggerMode(camera_) = 1;
  *ztctx::StreamingActive(camera_) = 1;
  *ztctx::FrameRate(camera_) = 2000.0f;
  kit_->SetFpga(4, 0x80);
  EXPECT_EQ(0, SAL_ZE_ICX_ApplyTiming(sensor_));
  EXPECT_EQ(1, chip_.FpgaReads(4));
}

// ---- the software trigger -------------------------------------------------------------

TEST_F(IcxHandlers, SoftwareTriggerNeedsTheReadyBit) {
  const struct {
    int trigger_mode;  // 1 hardware, 4 software
    int selector;
    uint16_t fpga4;
    int32_t flag;
    int32_t answer;
    std::vector<uint16_t> written;  // values written to FPGA 4
  } cases[] = {
      {1, 0, 0x0000, 1, SAL_RET_NOT_READY, {}},
      {1, 0, 0x0080, 1, 0, {0x0081}},
      {1, 0, 0x0000, 0, 0, {}},
      {4, 3, 0x0000, 1, 0, {2}},
      {4, 3, 0x0080, 0, 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.trigger_mode) + "/" + std::to_string(c.flag));
    *ztctx::TriggerMode(camera_) = c.trigger_mode;
    *ztctx::TriggerSelector(camera_) = c.selector;
    kit_->SetFpga(4, c.fpga4);
    chip_.ClearLog();
    EXPECT_EQ(c.answer, camera_->sal_handlers.SetSoftwareTrigger(sensor_, c.flag));
    EXPECT_EQ(c.written, chip_.FpgaValues(4));
  }
}

// ---- loading the program ------------------------------------------------------------------

// The first apply of a mode holds the TG before anything is loaded, loads
// the whole image, the variant patterns and the steps and releases it last;
// the mode's ModeChanged is cleared.
TEST_F(IcxHandlers, ModeChangeReprogramsFullyBetweenHoldAndRelease) {
  kit_->ForgetHistory();
  ASSERT_EQ(0, SAL_ZE_ICX_ApplyTiming(sensor_));
  const Traffic t = TgTraffic();
  ASSERT_GE(t.control.size(), 2u);
  EXPECT_EQ(kHold, t.control.front());
  EXPECT_EQ(kRelease, t.control.back());
  const TGProgram* w = Working();
  EXPECT_GT(w->StepCount, 0);
  EXPECT_EQ(w->StepCount * 4, t.step_words);
  EXPECT_EQ(w->VariantUsed, t.pattern_words);
  EXPECT_FALSE(t.page_bytes.empty());
  EXPECT_EQ(0, SAL_ZE_ICX_GetRecordState(sensor_, 0)->ModeChanged);
  EXPECT_EQ(0, SAL_ZE_ICX_ModeChangedFlag(sensor_));
  // The end bit on the last step in the kit's memory.
  fakehw::LegacyUsb3Camera::TgPair pair;
  const uint32_t last = static_cast<uint32_t>(w->StepCount - 1) * 8;
  ASSERT_TRUE(kit_->TgPairAt(kIcxTgWordSpace, last, &pair));
  EXPECT_EQ(w->StepWords[w->StepCount - 1][0] & 0xFF, pair.b0);
  EXPECT_NE(0, pair.flags & 2) << "bit 17";
}

// Later applies without a mode change load only what changed: the AFE
// bytes that differ from the page written before, no pattern words when the
// variants are unchanged, and no hold.
TEST_F(IcxHandlers, LaterAppliesLoadOnlyTheChangedBytesAndWords) {
  ASSERT_EQ(0, SAL_ZE_ICX_ApplyTiming(sensor_));
  const struct {
    const char* what;
    void (*change)(SAL_ZE_ICX_Settings*, _CAMERA*);
  } cases[] = {
      {"exposure",
       [](SAL_ZE_ICX_Settings* a, _CAMERA*) {
         a->ExposureSeconds = 900e-6;
         a->ExposureUs = 900;
       }},
      {"gain", [](SAL_ZE_ICX_Settings* a, _CAMERA*) { a->GainDb = 12.0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NextRecord();
    const TGProgram* w = Working();
    const int32_t before_page = (w->Page + 7) % kIcxAfePages;
    uint8_t before[kIcxAfePageSize];
    std::memcpy(before, w->AfePages[before_page], sizeof before);
    c.change(SAL_ZE_ICX_GetSettings(sensor_, 0), camera_);
    kit_->ForgetHistory();
    ASSERT_EQ(0, SAL_ZE_ICX_ApplyTiming(sensor_));
    const Traffic t = TgTraffic();
    const int32_t page = (w->Page + 7) % kIcxAfePages;
    std::vector<uint32_t> changed;
    for (uint32_t i = 0; i < w->AfeImageLength; ++i) {
      if (w->AfePages[page][i] != before[i]) changed.push_back(page * kIcxAfePageSize + i);
    }
    EXPECT_EQ(changed, t.page_bytes);
    if (std::string(c.what) == "gain") {
      EXPECT_FALSE(changed.empty());
    }
    EXPECT_LT(changed.size(), w->AfeImageLength);
    for (uint32_t address : t.page_bytes) {
      uint8_t value = 0;
      ASSERT_TRUE(kit_->TgByte(kIcxAfePageSpace, address, &value));
      EXPECT_EQ(w->AfePages[page][address % kIcxAfePageSize], value);
    }
    EXPECT_EQ(0, t.pattern_words);
    EXPECT_EQ(w->StepCount * 4, t.step_words);
    for (int byte : t.control) EXPECT_NE(kHold, byte) << "no hold";
  }
}

// A failed TG write after the start of the load marks the mode as changed;
// the next record then reprograms the TG fully.
TEST_F(IcxHandlers, FailedWriteMakesTheNextApplyReprogramFully) {
  ASSERT_EQ(0, SAL_ZE_ICX_ApplyTiming(sensor_));
  NextRecord();
  SAL_ZE_ICX_GetSettings(sensor_, 0)->GainDb = 12.0;
  // The first raw TG write is the pixel clock's AFE word; the second the
  // first changed image byte.
  kit_->FailTgWriteAt(2);
  EXPECT_EQ(SAL_RET_WRITE_ERROR, SAL_ZE_ICX_ApplyTiming(sensor_));
  EXPECT_EQ(1, SAL_ZE_ICX_ModeChangedFlag(sensor_));
  NextRecord();
  EXPECT_EQ(1, SAL_ZE_ICX_NeedsFullReprogram(sensor_));
  kit_->ForgetHistory();
  ASSERT_EQ(0, SAL_ZE_ICX_ApplyTiming(sensor_));
  const Traffic t = TgTraffic();
  ASSERT_FALSE(t.control.empty());
  EXPECT_EQ(kHold, t.control.front());
  EXPECT_EQ(kRelease, t.control.back());
  EXPECT_EQ(0, SAL_ZE_ICX_ModeChangedFlag(sensor_));
}

// A load that fails once its AFE image is built leaves the page ring where
// it was: the retry of the same values builds into the page a clean apply
// would have taken, the steps refer to that page, and the camera holds every
// byte in which the image differs from the page before it. Failed at the
// first page byte, the first step transfer and the last write (the run
// mode).
TEST_F(IcxHandlers, RetryAfterAFailedLoadTakesThePageACleanApplyTakes) {
  const double kGainBefore = 6.0;
  const double kGainAfter = 12.0;
  auto apply_gain = [&](double gain) {
    NextRecord();
    SAL_ZE_ICX_GetSettings(sensor_, 0)->GainDb = gain;
    return SAL_ZE_ICX_ApplyTiming(sensor_);
  };
  // A clean apply of the new gain from the old one: its raw TG writes (the
  // pixel clock's AFE word first), the page bytes among them.
  ASSERT_EQ(0, apply_gain(kGainBefore));
  ASSERT_EQ(0, apply_gain(kGainBefore));
  kit_->ForgetHistory();
  ASSERT_EQ(0, apply_gain(kGainAfter));
  const int writes = static_cast<int>(kit_->DataOf(kVrRawFpgaWrite).size());
  const Traffic clean = TgTraffic();
  const int page_bytes = static_cast<int>(clean.page_bytes.size());
  ASSERT_GT(page_bytes, 0);
  ASSERT_EQ(0, clean.pattern_words) << "the steps follow the page bytes";
  ASSERT_GT(writes, page_bytes + 2);

  const struct {
    const char* what;
    int nth;
  } cases[] = {
      {"first page byte", 2},
      {"first step transfer", 2 + page_bytes},
      {"last write", writes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, apply_gain(kGainBefore));
    const TGProgram* w = Working();
    const int32_t page = w->Page;
    uint8_t before[kIcxAfePageSize];
    std::memcpy(before, w->AfePages[(page + 7) % kIcxAfePages], sizeof before);

    kit_->FailTgWriteAt(c.nth);
    EXPECT_EQ(SAL_RET_WRITE_ERROR, apply_gain(kGainAfter));
    kit_->FailTgWriteAt(0);
    EXPECT_EQ(page, w->Page) << "the failed load moved the page ring";
    ASSERT_EQ(0, apply_gain(kGainAfter));

    EXPECT_EQ((page + 1) % kIcxAfePages, w->Page);
    const uint8_t* image = w->AfePages[page];
    int differing = 0;
    for (uint32_t i = 0; i < w->AfeImageLength; ++i) {
      if (image[i] == before[i]) continue;
      ++differing;
      uint8_t held = 0;
      const uint32_t address = static_cast<uint32_t>(page) * kIcxAfePageSize + i;
      EXPECT_TRUE(kit_->TgByte(kIcxAfePageSpace, address, &held) && held == image[i])
          << "page byte " << address;
    }
    EXPECT_EQ(page_bytes, differing);
    int32_t references = 0;
    for (int32_t k = 0; k < w->StepCount; ++k) {
      if ((w->StepWords[k][3] & 0xF000) != 0x8000) continue;
      ++references;
      EXPECT_EQ(static_cast<uint32_t>(page), w->StepWords[k][3] & 0x1F) << "step " << k;
    }
    EXPECT_GT(references, 0);
  }
}

// The full-reprogram test over the two records' state.
TEST_F(IcxHandlers, FullReprogramFollowsTheRecordsState) {
  const struct {
    SAL_ZE_ICX_RecordState a, b;
    int32_t full;
  } cases[] = {
      {{0, 1, 1}, {0, 1, 1}, 0}, {{1, 1, 1}, {0, 1, 1}, 1}, {{0, 0, 1}, {0, 1, 1}, 1},
      {{0, 1, 0}, {0, 1, 1}, 1}, {{0, 1, 3}, {0, 1, 2}, 1}, {{0, 1, 3}, {0, 1, 0}, 0},
      {{0, 1, 0}, {0, 1, 3}, 0},
  };
  for (const auto& c : cases) {
    *SAL_ZE_ICX_GetRecordState(sensor_, 0) = c.a;
    *SAL_ZE_ICX_GetRecordState(sensor_, 1) = c.b;
    EXPECT_EQ(c.full, SAL_ZE_ICX_NeedsFullReprogram(sensor_))
        << c.a.ModeChanged << c.a.ProgramValid << c.a.SequenceKind << "/" << c.b.SequenceKind;
  }
}

// ---- start-up, stop and the stream ------------------------------------------------------

// The camera's requests in order as short tokens: "M<code>" a microcontroller
// command, "F<reg>=<value>" an FPGA write, "C<byte>" a TG control byte, and
// one token for each run of AFE packets ("A"), AFE page bytes ("B"), pattern
// words ("P", word addresses from 0x400 on) and step words ("S").
std::vector<std::string> Events(const fakehw::LegacyUsb3Camera& kit) {
  std::vector<std::string> out;
  const std::vector<fakehw::LegacyUsb3Camera::McuCommand> mcu = kit.mcu_commands();
  size_t next_mcu = 0;
  auto add = [&](std::string token, bool merge) {
    if (merge && !out.empty() && out.back() == token) return;
    out.push_back(std::move(token));
  };
  for (const fakehw::LegacyUsb3Camera::Command& c : kit.commands()) {
    const std::vector<uint8_t>& f = c.data;
    if (c.request == kSalStreamStartRequest || c.request == kSalStreamStopRequest) {
      add(c.request == kSalStreamStartRequest ? "Start" : "Stop", false);
    } else if (c.request == 0x90) {
      add("M" + (next_mcu < mcu.size() ? std::to_string(mcu[next_mcu++].code) : "?"), false);
    } else if (c.request == 0xE3 && f.size() == 3) {
      add("F" + std::to_string(f[0] & 0x7F) + "=" + std::to_string(f[1] << 8 | f[2]), false);
    } else if (c.request == kVrRawFpgaWrite) {
      const bool tg = f.size() >= 6 && f[0] == 0 && f[2] == 0;
      if (tg && f.size() == 6 && f[4] == TgEnc(kIcxAfePageSpace)) {
        add("B", true);
      } else if (tg && f.size() == 6) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "C%02X", TgRev(f[5]));
        add(byte, false);
      } else if (tg && f.size() % 8 == 0) {
        const uint32_t word = TgRev(f[1]) << 8 | TgRev(f[3]);
        add(word >= kIcxPatternAddress ? "P" : "S", true);
      } else {
        add("A", true);
      }
    }
  }
  return out;
}

// The pattern word addresses written in word space 8, in order.
std::vector<uint32_t> PatternAddresses(const fakehw::LegacyUsb3Camera& kit) {
  std::vector<uint32_t> out;
  for (const std::vector<uint8_t>& f : kit.DataOf(kVrRawFpgaWrite)) {
    if (f.size() < 8 || f.size() % 8 != 0 || f[0] != 0 || f[2] != 0) continue;
    for (size_t g = 0; g < f.size(); g += 8) {
      const uint32_t word = TgRev(f[g + 1]) << 8 | TgRev(f[g + 3]);
      if (word >= kIcxPatternAddress) out.push_back(word);
    }
  }
  return out;
}

// The start-up in order: power-up (MCU 3, 100 ms, 2, then the pixel clock:
// FPGA 97, MCU 9 and 10, its AFE word), FPGA 96 = 0, the hold, control bit 8,
// the base pattern words between bit 7 set and cleared, bit 1 cleared, the
// AFE start-up packets, the page clear and FPGA 4 last.
TEST_F(IcxHandlers, EnableSensorRunsTheStartUpInOrder) {
  kit_->ForgetHistory();
  chip_.ClearLog();
  const uint64_t slept = clock_->slept_ms();
  ASSERT_EQ(0, camera_->sal_handlers.EnableSensor(sensor_));
  const std::string clock = "F97=" + std::to_string(kZeClockRegisterOther);
  const std::vector<std::string> expected = {
      "M3", "M2", clock, "M9", "M10", "A", "F96=0", "C83",
      "C08", "C87", "P", "C07", "C01", "A", "B", "F4=0"};
  EXPECT_EQ(expected, Events(*kit_));
  EXPECT_GE(clock_->slept_ms() - slept, 100u);

  // The template's base words, 0x400 on, two addresses per word, across the
  // 32-word transfer boundary.
  const TGProgram* tmpl = SAL_ZE_ICX_GetTGProgram(sensor_, 1);
  ASSERT_EQ(40, tmpl->BaseWords);
  std::vector<uint32_t> addresses;
  for (int32_t i = 0; i < tmpl->BaseWords; ++i) {
    const uint32_t address = kIcxPatternAddress + 2 * static_cast<uint32_t>(i);
    addresses.push_back(address);
    fakehw::LegacyUsb3Camera::TgPair pair;
    ASSERT_TRUE(kit_->TgPairAt(kIcxTgWordSpace, address, &pair)) << i;
    const uint32_t word = tmpl->PatternWords[i];
    EXPECT_EQ(word & 0xFF, pair.b0) << i;
    EXPECT_EQ(word >> 8 & 0xFF, pair.b1) << i;
    EXPECT_EQ(word >> 16 & 3, pair.flags) << i;
  }
  EXPECT_EQ(addresses, PatternAddresses(*kit_));

  // The first AFE page cleared byte by byte.
  const Traffic t = TgTraffic();
  ASSERT_EQ(static_cast<size_t>(kIcxAfePageSize), t.page_bytes.size());
  for (uint32_t i = 0; i < kIcxAfePageSize; ++i) {
    EXPECT_EQ(i, t.page_bytes[i]);
    uint8_t value = 0xFF;
    ASSERT_TRUE(kit_->TgByte(kIcxAfePageSpace, i, &value));
    EXPECT_EQ(0, value);
  }
}

// The start-up packets begin with AFE register 16 = 1: the first packet
// after bit 1 is cleared is the one that register write sends.
TEST_F(IcxHandlers, EnableSensorStartsTheAfeWithRegister16) {
  kit_->ForgetHistory();
  ASSERT_EQ(0, camera_->sal_handlers.EnableSensor(sensor_));
  const std::vector<std::vector<uint8_t>> frames = kit_->DataOf(kVrRawFpgaWrite);
  size_t release = frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::vector<uint8_t>& f = frames[i];
    if (f.size() == 6 && f[0] == 0 && f[2] == 0 && f[4] == TgEnc(3) && TgRev(f[5]) == 0x01) {
      release = i;
    }
  }
  ASSERT_LT(release + 1, frames.size());
  kit_->ForgetHistory();
  uint8_t packet[kIcxAfePacketSize];
  SAL_ZE_ICX_AfePacket(packet, 16, 1);
  ASSERT_EQ(0, SAL_SetAFE(sensor_, packet));
  const std::vector<std::vector<uint8_t>> reference = kit_->DataOf(kVrRawFpgaWrite);
  ASSERT_EQ(1u, reference.size());
  EXPECT_EQ(reference[0], frames[release + 1]);
}

// Capability 8 follows bit 0 of FPGA 55, over a cleared mask.
TEST_F(IcxHandlers, EnableSensorTakesCapability8FromFpga55) {
  const struct {
    uint16_t fpga55;
    bool capability;
  } cases[] = {{0x0001, true}, {0x0003, true}, {0x0000, false}, {0x0002, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fpga55);
    kit_->SetFpga(55, c.fpga55);
    SetCapability(sensor_, 3);
    SetCapability(sensor_, 8);
    ASSERT_EQ(0, camera_->sal_handlers.EnableSensor(sensor_));
    EXPECT_EQ(c.capability, TestCapability(sensor_, 8) != 0);
    EXPECT_EQ(0, TestCapability(sensor_, 3)) << "the mask is cleared first";
  }
}

// Control bit 8 is set only for a catalogue without an "SHT" pattern whose
// profile asks for NCR.
TEST_F(IcxHandlers, EnableSensorSetsBit8WithoutShutterPatternAndWithNcr) {
  const struct {
    bool shutter;
    int32_t ncr;
    int byte;
  } cases[] = {{true, 0, 0x08}, {true, 1, 0x08}, {false, 0, 0x08}, {false, 1, 0x88},
               {false, 7, 0x88}};
  TGProgram* cat = SAL_ZE_ICX_GetTGProgram(sensor_, 0);
  ASSERT_STREQ("SHT", cat->Named[2].name);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.shutter) + "/" + std::to_string(c.ncr));
    std::strcpy(cat->Named[2].name, c.shutter ? "SHT" : "SHX");
    SAL_ZE_ICX_GetCameraRecord(sensor_)->NCR = c.ncr;
    kit_->ForgetHistory();
    ASSERT_EQ(0, camera_->sal_handlers.EnableSensor(sensor_));
    const Traffic t = TgTraffic();
    ASSERT_GE(t.control.size(), 2u);
    EXPECT_EQ(kHold, t.control[0]);
    EXPECT_EQ(c.byte, t.control[1]);
  }
}

// A failing TG write from the hold to bit 1 ends the start-up with the
// adapter's 3 and nothing after it; failures of the AFE start-up and of the
// page clear are ignored and FPGA 4 is still written.
TEST_F(IcxHandlers, EnableSensorEndsAtAFailingStepAndIgnoresAfeAndPageFailures) {
  // Where each step's first raw TG write falls, from a start-up that works.
  kit_->ForgetHistory();
  ASSERT_EQ(0, camera_->sal_handlers.EnableSensor(sensor_));
  const std::vector<std::vector<uint8_t>> frames = kit_->DataOf(kVrRawFpgaWrite);
  auto control_at = [&](int byte) {
    for (size_t i = 0; i < frames.size(); ++i) {
      const std::vector<uint8_t>& f = frames[i];
      if (f.size() == 6 && f[0] == 0 && f[2] == 0 && f[4] == TgEnc(3) && TgRev(f[5]) == byte) {
        return static_cast<int>(i) + 1;
      }
    }
    return -1;
  };
  int first_page = -1;
  for (size_t i = 0; i < frames.size() && first_page < 0; ++i) {
    const std::vector<uint8_t>& f = frames[i];
    if (f.size() == 6 && f[0] == 0 && f[2] == 0 && f[4] == TgEnc(kIcxAfePageSpace)) {
      first_page = static_cast<int>(i) + 1;
    }
  }
  const int hold = control_at(kHold);
  const int release = control_at(0x01);
  ASSERT_GT(hold, 0);
  ASSERT_GT(release, hold);
  ASSERT_GT(first_page, release + 1);
  const struct {
    const char* step;
    int nth;
    int32_t answer;
  } cases[] = {
      {"hold", hold, SAL_RET_WRITE_ERROR},
      {"bit 8", control_at(0x08), SAL_RET_WRITE_ERROR},
      {"bit 7 set", control_at(0x87), SAL_RET_WRITE_ERROR},
      {"first pattern transfer", control_at(0x87) + 1, SAL_RET_WRITE_ERROR},
      {"second pattern transfer", control_at(0x87) + 5, SAL_RET_WRITE_ERROR},
      {"bit 7 cleared", control_at(0x07), SAL_RET_WRITE_ERROR},
      {"bit 1 cleared", release, SAL_RET_WRITE_ERROR},
      {"AFE start-up", release + 1, 0},
      {"page clear", first_page, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_GT(c.nth, 0);
    kit_->ForgetHistory();
    chip_.ClearLog();
    kit_->FailTgWriteAt(c.nth);
    EXPECT_EQ(c.answer, camera_->sal_handlers.EnableSensor(sensor_));
    kit_->FailTgWriteAt(0);
    if (c.answer != 0) {
      EXPECT_EQ(static_cast<size_t>(c.nth), kit_->DataOf(kVrRawFpgaWrite).size());
      EXPECT_TRUE(chip_.FpgaValues(4).empty());
    } else {
      EXPECT_EQ(std::vector<uint16_t>{0}, chip_.FpgaValues(4));
    }
  }
}

// The last write is FPGA 96's value read back with bit 0 cleared (a failed
// write of 96 = 0 leaves the old value to be read).
TEST_F(IcxHandlers, EnableSensorEndsWithFpga96WithoutBit0IntoFpga4) {
  kit_->SetFpga(96, 0x23);
  kit_->FailFpgaWriteAt(96, 1);
  chip_.ClearLog();
  EXPECT_EQ(0, camera_->sal_handlers.EnableSensor(sensor_));
  EXPECT_EQ(std::vector<uint16_t>{0x22}, chip_.FpgaValues(4));
}

// A failed read of FPGA 96 at the end of the start-up writes nothing into
// FPGA 4 (a value built on it would wipe the register's other bits) and is
// the answer.
TEST_F(IcxHandlers, EnableSensorWritesNoFpga4FromAFailedReadOf96) {
  kit_->SetFpga(4, 0x85);
  kit_->FailFpgaReads(96, true);
  chip_.ClearLog();
  EXPECT_EQ(SAL_RET_WRITE_ERROR, camera_->sal_handlers.EnableSensor(sensor_));
  kit_->FailFpgaReads(96, false);
  EXPECT_TRUE(chip_.FpgaValues(4).empty());
  EXPECT_EQ(0x85u, kit_->Fpga(4));
}

// DisableDevice: FPGA 96 with bit 0 set into FPGA 4, then the hold; the TG is
// held whatever failed before, and the first failure is the answer. A failed
// read of 96 writes nothing into FPGA 4. DisableSensor: hold then release,
// ending at the first failure. A failed request still shows in the events;
// what matters is what follows it.
TEST_F(IcxHandlers, DisableDeviceAndDisableSensorHoldTheTg) {
  const struct {
    const char* what;
    bool device;
    bool fail_read96;  // the reads of FPGA 96 fail
    int fail_fpga4;    // nth FPGA 4 write fails
    int fail_tg;       // nth raw TG write fails
    int32_t answer;
    std::vector<std::string> events;
  } cases[] = {
      {"device", true, false, 0, 0, 0, {"F4=35", "C83"}},
      {"device, read of 96 fails", true, true, 0, 0, SAL_RET_WRITE_ERROR, {"C83"}},
      {"device, FPGA 4 fails", true, false, 1, 0, SAL_RET_WRITE_ERROR, {"F4=35", "C83"}},
      {"device, hold fails", true, false, 0, 1, SAL_RET_WRITE_ERROR, {"F4=35", "C83"}},
      {"sensor", false, false, 0, 0, 0, {"C83", "C03"}},
      {"sensor, hold fails", false, false, 0, 1, SAL_RET_WRITE_ERROR, {"C83"}},
      {"sensor, release fails", false, false, 0, 2, SAL_RET_WRITE_ERROR, {"C83", "C03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kit_->SetFpga(96, 0x22);
    kit_->SetFpga(4, 0x85);
    kit_->ForgetHistory();
    kit_->FailFpgaReads(96, c.fail_read96);
    kit_->FailFpgaWriteAt(4, c.fail_fpga4);
    kit_->FailTgWriteAt(c.fail_tg);
    const int32_t r = c.device ? camera_->sal_handlers.DisableDevice(sensor_)
                               : camera_->sal_handlers.DisableSensor(sensor_);
    kit_->FailFpgaReads(96, false);
    kit_->FailFpgaWriteAt(4, 0);
    kit_->FailTgWriteAt(0);
    EXPECT_EQ(c.answer, r);
    EXPECT_EQ(c.events, Events(*kit_));
    if (c.fail_read96) EXPECT_EQ(0x85u, kit_->Fpga(4)) << "FPGA 4 kept its bits";
  }
}

// StartStream: FPGA 97 by the sensor clock (3 above 60 MHz, 1 above 40 MHz,
// else 0), the stream request, FPGA 2 = 91.
TEST_F(IcxHandlers, StartStreamSetsFpga97ByTheSensorClock) {
  const struct {
    uint32_t clock;
    int code;
  } cases[] = {{80000000, 3}, {60000001, 3}, {60000000, 1}, {40000001, 1},
               {40000000, 0}, {20000000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clock);
    *ztctx::SensorClock(camera_) = c.clock;
    kit_->ForgetHistory();
    EXPECT_EQ(0, camera_->sal_handlers.StartStream(sensor_));
    const std::vector<std::string> expected = {"F97=" + std::to_string(c.code), "Start", "F2=91"};
    EXPECT_EQ(expected, Events(*kit_));
  }
}

// A failed FPGA 97 ends StartStream before the stream request; the answer
// is otherwise FPGA 2's write. StopStream ignores FPGA 2 and still asks the
// stream to stop.
TEST_F(IcxHandlers, StreamFailuresFollowTheirWrites) {
  *ztctx::SensorClock(camera_) = 50000000;
  const struct {
    const char* what;
    bool start;
    uint8_t reg;
    int32_t answer;
    std::vector<std::string> events;
  } cases[] = {
      {"start, 97 fails", true, 97, SAL_RET_WRITE_ERROR, {"F97=1"}},
      {"start, 2 fails", true, 2, SAL_RET_WRITE_ERROR,
       {"F97=1", "Start", "F2=91"}},
      {"stop", false, 0, 0, {"F2=0", "Stop"}},
      {"stop, 2 fails", false, 2, 0, {"F2=0", "Stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kit_->ForgetHistory();
    if (c.reg != 0) kit_->FailFpgaWriteAt(c.reg, 1);
    const int32_t r = c.start ? camera_->sal_handlers.StartStream(sensor_)
                              : camera_->sal_handlers.StopStream(sensor_);
    if (c.reg != 0) kit_->FailFpgaWriteAt(c.reg, 0);
    EXPECT_EQ(c.answer, r);
    EXPECT_EQ(c.events, Events(*kit_));
  }
}

// StartSensor by trigger kind and frame-rate mode: FPGA 96 bit 5 set for a
// trigger or in frame-rate mode (which also sets bit 1 of FPGA 4), cleared
// in plain free run; FPGA 98 = 0xA000 last.
TEST_F(IcxHandlers, StartSensorSetsTheRunBitsByTriggerKind) {
  const struct {
    const char* what;
    int trigger_mode;
    int timing_mode;
    uint16_t fpga96;
    std::vector<std::string> events;
  } cases[] = {
      {"hardware", 1, 0, 0x41, {"F96=97", "F98=40960"}},
      {"hardware, frame rate", 1, 1, 0x41, {"F96=97", "F98=40960"}},
      {"software", 4, 0, 0x41, {"F96=97", "F98=40960"}},
      {"free run, frame rate", 0, 1, 0x41, {"F96=97", "F4=135", "F98=40960"}},
      {"free run", 0, 0, 0x61, {"F96=65", "F98=40960"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *ztctx::TriggerMode(camera_) = c.trigger_mode;
    *ztctx::AcqTimingMode(camera_) = c.timing_mode;
    kit_->SetFpga(96, c.fpga96);
    kit_->SetFpga(4, 0x85);
    kit_->ForgetHistory();
    EXPECT_EQ(0, camera_->sal_handlers.StartSensor(sensor_));
    EXPECT_EQ(c.events, Events(*kit_));
  }
}

// A failed step of StartSensor is its answer and the sensor is not started
// (no FPGA 98 write); a failed read of FPGA 96 writes nothing at all, so the
// register's other bits stay. (The events list the writes asked for.)
TEST_F(IcxHandlers, StartSensorStopsAtAFailedStep) {
  const struct {
    const char* what;
    int timing_mode;
    uint8_t reg;
    bool read;  // the reads of reg fail, else its first write
    std::vector<std::string> events;
  } cases[] = {
      {"read of 96", 0, 96, true, {}},
      {"write of 96", 0, 96, false, {"F96=65"}},
      {"timer bit of 4", 1, 4, false, {"F96=97", "F4=135"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *ztctx::TriggerMode(camera_) = 0;
    *ztctx::AcqTimingMode(camera_) = c.timing_mode;
    kit_->SetFpga(96, 0x41);
    kit_->SetFpga(4, 0x85);
    kit_->SetFpga(98, 0);
    kit_->ForgetHistory();
    if (c.read) {
      kit_->FailFpgaReads(c.reg, true);
    } else {
      kit_->FailFpgaWriteAt(c.reg, 1);
    }
    EXPECT_NE(0, camera_->sal_handlers.StartSensor(sensor_));
    kit_->FailFpgaReads(c.reg, false);
    kit_->FailFpgaWriteAt(c.reg, 0);
    EXPECT_EQ(c.events, Events(*kit_));
    EXPECT_EQ(0u, kit_->Fpga(98)) << "the sensor was not started";
    if (c.reg == 96) EXPECT_EQ(0x41u, kit_->Fpga(96));
  }
}

// StartSensor answers FPGA 98's write; StopSensor clears bit 1 of FPGA 4,
// writes 98 = 0x2000, clears the first AFE page and answers 98's write.
TEST_F(IcxHandlers, StopSensorClearsTheRunBitAndThePage) {
  kit_->SetFpga(4, 0x87);
  kit_->ForgetHistory();
  EXPECT_EQ(0, camera_->sal_handlers.StopSensor(sensor_, 0));
  EXPECT_EQ((std::vector<std::string>{"F4=133", "F98=8192", "B"}), Events(*kit_));
  EXPECT_EQ(static_cast<size_t>(kIcxAfePageSize), TgTraffic().page_bytes.size());

  kit_->ForgetHistory();
  kit_->FailFpgaWriteAt(98, 1);
  EXPECT_EQ(SAL_RET_WRITE_ERROR, camera_->sal_handlers.StopSensor(sensor_, 0));
  EXPECT_EQ(static_cast<size_t>(kIcxAfePageSize), TgTraffic().page_bytes.size());

  kit_->ForgetHistory();
  kit_->FailFpgaWriteAt(98, 1);
  EXPECT_EQ(SAL_RET_WRITE_ERROR, camera_->sal_handlers.StartSensor(sensor_));
}

// ---- pattern variants on later applies ----------------------------------------------------

// The line pattern is stretched to the data rate, so a new rate changes the
// pattern words: a later apply writes only the new variant's words, into the
// next variant slot, between bit 7 set and cleared and without a hold. A rate
// whose variant is already in the TG writes none.
TEST_F(IcxHandlers, DataRateChangeWritesOnlyTheNewPatternVariant) {
  ASSERT_EQ(0, SAL_ZE_ICX_ApplyTiming(sensor_));
  const TGProgram* w = Working();
  const int32_t used = w->VariantUsed;
  ASSERT_GT(used, 0);
  const struct {
    uint32_t mbps;
    int variant;  // the slot written, -1 none
    uint32_t stretch;  // the first readout count: 4 taps x 1000 x 20 MHz / rate
  } cases[] = {{200, 1, 3200}, {200, -1, 0}, {100, -1, 0}, {400, 1, 1600}, {250, 0, 2560}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mbps);
    NextRecord();
    *ztctx::BandwidthMbps(camera_) = c.mbps;
    kit_->ForgetHistory();
    ASSERT_EQ(0, SAL_ZE_ICX_ApplyTiming(sensor_));
    const Traffic t = TgTraffic();
    for (int byte : t.control) EXPECT_NE(kHold, byte) << "no hold";
    if (c.variant < 0) {
      EXPECT_TRUE(PatternAddresses(*kit_).empty());
      for (int byte : t.control) EXPECT_NE(0x87, byte);
      continue;
    }
    const uint32_t first = static_cast<uint32_t>(w->BaseWords + c.variant * w->VariantWords);
    std::vector<uint32_t> addresses;
    for (int32_t i = 0; i < used; ++i) addresses.push_back((first + i + 512) * 2);
    EXPECT_EQ(addresses, PatternAddresses(*kit_));
    const std::vector<std::string> events = Events(*kit_);
    const auto p = std::find(events.begin(), events.end(), "P");
    ASSERT_NE(events.end(), p);
    ASSERT_NE(events.begin(), p);
    ASSERT_NE(events.end(), p + 1);
    EXPECT_EQ("C87", *(p - 1));
    EXPECT_EQ("C07", *(p + 1));
    // The first readout pattern's count word (its third word) in the TG.
    fakehw::LegacyUsb3Camera::TgPair pair;
    ASSERT_TRUE(kit_->TgPairAt(kIcxTgWordSpace, (first + 2 + 512) * 2, &pair));
    EXPECT_EQ(c.stretch, static_cast<uint32_t>(pair.b1 & 0x0F) << 8 | pair.b0);
  }
}

// ---- through the bridge ------------------------------------------------------------------------

// A ze camera's mode record goes to slot 25, which loads the program, and
// the limits the bridge keeps are the working program's two pass times.
// The handlers read the record (and the context's previous one) as their
// settings records: a record of the fixture's mode gives them the fixture's
// settings again.
TEST_F(IcxHandlers, BridgeAppliesTheModeAndTakesTheLimitsFromThePassTimes) {
  camera_->model_family = 6;
  const SAL_ZE_ICX_Settings a = *SAL_ZE_ICX_GetSettings(sensor_, 0);
  TGModeDescriptor record{};
  record.row.TG_Freq = a.TG_Freq;
  record.row.TG_FreqNext = a.ModeClock;
  record.row.RP_offs = a.RP_offs;
  record.row.CH_REV = a.CH_REV;
  record.row.Vskip = a.Vskip;
  record.row.HW_BinY = a.HW_BinY;
  record.row.dwCy = a.VerticalTotal;
  record.row.FSEL = a.FSEL;
  record.row.HSSEL = a.HSSEL;
  std::strcpy(record.row.RD, a.RD);
  std::strcpy(record.row.HSWP, a.HSWP);
  std::strcpy(record.row.SWP, a.SWP);
  std::strcpy(record.row.RP0, a.RP0);
  record.columns = a.ReadoutWidth;
  record.first_row = static_cast<uint32_t>(a.SkipSteps);
  record.rows = a.ReadoutLines;
  record.exposure_us = a.ExposureUs;
  record.exposure_seconds = a.ExposureSeconds;
  record.gain_db = a.GainDb;
  record.effective_bits = static_cast<uint32_t>(a.OutputBitDepth);
  record.reinitialise = 1;
  ztSalStateOf(camera_)->previous = record;
  // What the handlers read must come from the record handed over.
  SAL_ZE_ICX_GetSettings(sensor_, 0)->RD[0] = '\0';
  kit_->ForgetHistory();
  DeviceSal_SetMode(handle_, camera_, &record);
  for (int32_t selector : {0, 1}) {
    const SAL_ZE_ICX_Settings& handed = *SAL_ZE_ICX_GetSettings(sensor_, selector);
    EXPECT_STREQ(a.RD, handed.RD) << selector;
    EXPECT_EQ(a.ReadoutWidth, handed.ReadoutWidth) << selector;
    EXPECT_EQ(a.SkipSteps, handed.SkipSteps) << selector;
    EXPECT_EQ(a.ReadoutLines, handed.ReadoutLines) << selector;
    EXPECT_EQ(a.VerticalTotal, handed.VerticalTotal) << selector;
    EXPECT_EQ(a.ExposureUs, handed.ExposureUs) << selector;
    EXPECT_DOUBLE_EQ(a.GainDb, handed.GainDb) << selector;
  }
  const Traffic t = TgTraffic();
  EXPECT_GT(t.step_words, 0);
  const TGProgram* w = Working();
  ASSERT_GT(w->FrameTime[0], 0.0f);
  ASSERT_NE(w->FrameTime[0], w->FrameTime[1]);
  DeviceSalState* state = ztSalStateOf(camera_);
  EXPECT_FLOAT_EQ(1.0f / w->FrameTime[1], state->limit_minimum);
  EXPECT_FLOAT_EQ(1.0f / w->FrameTime[0], state->limit_maximum);
}

}  // namespace legacy_icx_handlers_test
