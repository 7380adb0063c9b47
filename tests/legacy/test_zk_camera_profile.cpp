// The zk family's camera-memory calibration profile on the kit's USB 3.0
// camera: the record area at camera memory 0x51000 read into the context's
// calibration places (zk_ParseProfileNFFS) and written back from them with
// its text lines (zk_SaveCameraProfile), on the camera's SPI flash.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/zkFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFlashFiles.h"
#include "legacy/ztProfile.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/zk_profile_area.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_recording_sensor.h"
#include "tests/support/legacy_za_profile.h"

namespace zk_camera_profile_test {

using fakehw::ZkAreaRecord;
using fakehw::ZkFloats;
using fakehw::ZkJoin;
using fakehw::ZkWords16;
using fakehw::ZkWords32;
using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;

constexpr uint32_t kModel = 0x5A4B3031;  // "ZK01"
// The area starts 0x1000 bytes into the 64 KiB erase sector at 0x50000 (sector 5) and spans
// offsets 0 to 0x2FFF. A save therefore has to carry the sector's other bytes across its own
// erase.
constexpr uint32_t kArea = 0x51000;
constexpr uint32_t kSector = 0x50000;
constexpr uint32_t kSectorSize = 0x10000;

// A stable digest of flash bytes (64-bit FNV-1a).
uint64_t Digest(const std::vector<uint8_t>& bytes) {
  // The byte is mixed in before the multiply, which is what makes this FNV-1a; an empty vector
  // gives the start value.
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

// The calibration a profile carries, as the context keeps it.
struct Calibration {
  // The order is fixed: Store() and Held() copy these four words as one block to and from the
  // context's header.
  uint16_t header[4] = {};  // freq_min, freq_max, freq_max_16bit, freq_step
  // Both tables must hold one entry per step of the header's range, since Held() takes their
  // length from the range and not from the tables.
  std::vector<uint16_t> table_a;  // three words per entry
  std::vector<uint16_t> table_b;  // four words per entry
  int32_t bl_1p = 0;
  int32_t bl_2p_990ms = 0;
  // A type 8 record carries these as base, xms, kpe, offs, while the context keeps kpe before xms
  // in its ext values and the other two in places of their own.
  int32_t base = 0, xms = 0, kpe = 0, offs = 0;
  // The save writes the floats with 15 here; with 7 it leaves their record out, even though the
  // floats are set.
  uint64_t mask = 0;
  float floats[4] = {};
};

class ZkCameraProfile : public ::testing::Test {
 public:
  void SetUp() override {
    harness_ = std::make_unique<LegacyCameraHarness>(LegacyHarnessCamera::kKitUsb3, kModel);
    OpenCamera();
  }
  void TearDown() override {
    // The handle came from the harness, so the camera is closed while the harness still exists.
    CloseCamera();
    harness_.reset();
  }
  void OpenCamera() {
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
  }
  // A null handle makes this do nothing, so a test may close the camera itself before TearDown
  // does. The kit and its flash belong to the harness and outlive the close, which lets a test
  // reopen and read back what it saved.
  void CloseCamera() {
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    handle_ = nullptr;
    camera_ = nullptr;
  }
  fakehw::LegacyUsb3Camera& Kit() { return *harness_->kit_camera(); }
  kvtest::NorFlash& Flash() { return Kit().flash(); }

  int32_t Parse() { return zk_ParseProfileNFFS(handle_, nullptr); }
  // Parses on a thread; a scan that does not end within seconds fails the
  // whole run (it would never return).
  int32_t ParseWithin(std::chrono::seconds limit) {
    auto parse = std::async(std::launch::async, [this] { return Parse(); });
    // The abort must come before this scope is left: the destructor of a future from std::async
    // waits for its thread, so an ordinary test failure would hang on an endless scan.
    if (parse.wait_for(limit) != std::future_status::ready) {
      GTEST_LOG_(FATAL) << "the profile scan did not end";
    }
    return parse.get();
  }
  int32_t Save(std::string* text) {
    // The text goes in and comes back through one zero-filled 1 MiB buffer. Only the characters
    // are copied, so the zero fill supplies the terminator, and the text must stay shorter than
    // the buffer.
    std::vector<char> buffer(1 << 20, '\0');
    std::memcpy(buffer.data(), text->c_str(), text->size());
    const int32_t result = zk_SaveCameraProfile(handle_, camera_, buffer.data());
    *text = buffer.data();
    return result;
  }

  uint16_t* Header() { return ztctx::CalibHeader(camera_); }
  const uint16_t* TableA() { return *ztctx::CalibTable(camera_); }
  // The context keeps the second table as a byte pointer, so reads cast it to words here and
  // Store() casts it back.
  const uint16_t* TableB() {
    return reinterpret_cast<const uint16_t*>(*ztctx::CalibTable2(camera_));
  }
  uint32_t* Ext() { return ztctx::CalibExtValues(camera_); }

  // Puts the calibration into the context (tables allocated as the context
  // owns them).
  void Store(const Calibration& c) {
    std::memcpy(Header(), c.header, sizeof(c.header));
    // An empty table becomes a null pointer, which Held() turns back into an empty vector, so a
    // calibration without tables compares equal after a round trip.
    auto copy = [](const std::vector<uint16_t>& words) -> uint16_t* {
      if (words.empty()) return nullptr;
      auto* block = static_cast<uint16_t*>(std::malloc(words.size() * 2));
      std::memcpy(block, words.data(), words.size() * 2);
      return block;
    };
    // The old tables are released before their pointers are overwritten; otherwise each further
    // Store() in a loop of cases would leak the previous pair. A null pointer is fine for free.
    std::free(const_cast<uint16_t*>(TableA()));
    std::free(const_cast<uint16_t*>(TableB()));
    *ztctx::CalibTable(camera_) = copy(c.table_a);
    *ztctx::CalibTable2(camera_) = reinterpret_cast<const uint8_t*>(copy(c.table_b));
    // The ext values run bl_1p, bl_2p_990ms, kpe, xms. Negative values keep their bits through the
    // cast: -5 is stored as 0xFFFFFFFB.
    Ext()[0] = static_cast<uint32_t>(c.bl_1p);
    Ext()[1] = static_cast<uint32_t>(c.bl_2p_990ms);
    Ext()[2] = static_cast<uint32_t>(c.kpe);
    Ext()[3] = static_cast<uint32_t>(c.xms);
    *ztctx::zk_bl_base(camera_) = c.base;
    *ztctx::BlackLevelBase(camera_) = static_cast<uint32_t>(c.offs);
    *ztctx::zk_bl_mask(camera_) = c.mask;
    std::memcpy(ztctx::zk_bl_floats(camera_), c.floats, sizeof(c.floats));
  }
  // The calibration the context holds now (tables by the stored range).
  Calibration Held() {
    Calibration c;
    std::memcpy(c.header, Header(), sizeof(c.header));
    const uint32_t step = c.header[3];
    // Both ends of the range count: 100 to 120 in steps of 10 gives (20 + 10) / 10 = 3 entries,
    // and equal ends give 1. A zero step or a maximum below the minimum gives 0, which avoids the
    // division by zero and an unsigned wrap.
    const uint32_t count =
        step == 0 || c.header[1] < c.header[0] ? 0 : (c.header[1] - c.header[0] + step) / step;
    if (TableA() != nullptr) c.table_a.assign(TableA(), TableA() + count * 3);
    if (TableB() != nullptr) c.table_b.assign(TableB(), TableB() + count * 4);
    c.bl_1p = static_cast<int32_t>(Ext()[0]);
    c.bl_2p_990ms = static_cast<int32_t>(Ext()[1]);
    c.kpe = static_cast<int32_t>(Ext()[2]);
    c.xms = static_cast<int32_t>(Ext()[3]);
    c.base = *ztctx::zk_bl_base(camera_);
    c.offs = static_cast<int32_t>(*ztctx::BlackLevelBase(camera_));
    c.mask = *ztctx::zk_bl_mask(camera_);
    std::memcpy(c.floats, ztctx::zk_bl_floats(camera_), sizeof(c.floats));
    return c;
  }
  void ExpectHeld(const Calibration& want) {
    const Calibration got = Held();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(want.header[i], got.header[i]) << "header word " << i;
    EXPECT_EQ(want.table_a, got.table_a);
    EXPECT_EQ(want.table_b, got.table_b);
    EXPECT_EQ(want.bl_1p, got.bl_1p);
    EXPECT_EQ(want.bl_2p_990ms, got.bl_2p_990ms);
    EXPECT_EQ(want.base, got.base);
    EXPECT_EQ(want.xms, got.xms);
    EXPECT_EQ(want.kpe, got.kpe);
    EXPECT_EQ(want.offs, got.offs);
    EXPECT_EQ(want.mask, got.mask);
    for (int i = 0; i < 4; ++i) {
      // Compared bit by bit, with no tolerance, because the profile stores the raw float and not
      // its printed text.
      EXPECT_EQ(0, std::memcmp(&want.floats[i], &got.floats[i], sizeof(float))) << "float " << i;
    }
  }

  // Fails the first flash read set-up at `address` (with reads_before reads
  // of that address let through first).
  void FailReadAt(uint32_t address, int reads_before = 0) {
    // The planned check runs after this method has returned, so its counter lives on the heap and
    // is shared by copies of the lambda.
    auto seen = std::make_shared<int>(0);
    Kit().spi().PlanFaultWhen(
        [address, reads_before, seen](const fakehw::UsbSpiFlash::Request& r) {
          if (!IsReadSetup(r, address)) return false;
          // True for a single matching read: with reads_before at 1 the first match compares 0
          // with 1 and passes, the second compares 1 with 1 and is refused, and later ones no
          // longer match.
          return (*seen)++ == reads_before;
        },
        fakehw::UsbSpiFlash::Fault::kRefuse);
  }
  static bool IsReadSetup(const fakehw::UsbSpiFlash::Request& r, uint32_t address) {
    // A read set-up carries the SPI read command 0x03 and then a 24-bit address, high byte first,
    // so 0x51004 arrives as 05 10 04. Only a read that starts exactly at the address matches, not
    // a longer one that runs across it.
    return r.code == fakehw::UsbSpiFlash::kReadSetup && r.data.size() == 8 && r.data[0] == 0x03 &&
           static_cast<uint32_t>(r.data[1] << 16 | r.data[2] << 8 | r.data[3]) == address;
  }
  // Flash requests that program or erase.
  int Changes() {
    // Counts from the last ClearLogs(), so a test clears the logs just before the call it wants to
    // measure.
    int n = 0;
    for (const fakehw::UsbSpiFlash::Op& op : Kit().spi().ops()) {
      if (op.kind != fakehw::UsbSpiFlash::Op::kRead) ++n;
    }
    return n;
  }

  std::unique_ptr<LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

// A small calibration with every record: range 100..120 step 10 (three
// entries).
Calibration Small() {
  // The range's maximum (120) and its 16-bit maximum (118) differ, and the table words are all
  // distinct, so swapped or shifted words show up. The floats are exact in binary and in six
  // decimals, so the same values serve for the flash and text checks.
  Calibration c;
  c.header[0] = 100;
  c.header[1] = 120;
  c.header[2] = 118;
  c.header[3] = 10;
  c.table_a = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  c.table_b = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  c.bl_1p = -5;
  c.bl_2p_990ms = 7;
  c.base = 11;
  c.xms = 12;
  c.kpe = 13;
  c.offs = 14;
  c.mask = 15;
  c.floats[0] = 1.5f;
  c.floats[1] = -0.25f;
  c.floats[2] = 2.0f;
  c.floats[3] = 0.125f;
  return c;
}

Calibration Random(std::mt19937& rng) {
  auto any = [&](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  // Zero stands for a missing value: a save leaves out the pair record when bl_2p_990ms is 0 and
  // the two-point record when kpe is 0. A zero drawn here could drop a record and upset the size
  // the round-trip test works out.
  auto nonzero = [&] {
    int32_t v = 0;
    while (v == 0) v = static_cast<int32_t>(rng());
    return v;
  };
  Calibration c;
  // The limits keep the range valid: the highest maximum is 20000 + 59 * 40 = 22360, which fits 16
  // bits, and at least two entries keep the maximum above the minimum, without which no range
  // record is written. The largest profile is 60 * 14 + 80 = 920 bytes, far below the area's size.
  const uint32_t step = any(1, 40);
  const uint32_t count = any(2, 60);
  c.header[0] = static_cast<uint16_t>(any(0, 20000));
  c.header[1] = static_cast<uint16_t>(c.header[0] + (count - 1) * step);
  c.header[2] = static_cast<uint16_t>(any(0, 65535));
  c.header[3] = static_cast<uint16_t>(step);
  for (uint32_t i = 0; i < count * 3; ++i) c.table_a.push_back(static_cast<uint16_t>(rng()));
  for (uint32_t i = 0; i < count * 4; ++i) c.table_b.push_back(static_cast<uint16_t>(rng()));
  c.bl_1p = nonzero();
  c.bl_2p_990ms = nonzero();
  c.base = nonzero();
  c.xms = nonzero();
  c.kpe = nonzero();
  c.offs = static_cast<int32_t>(rng());
  c.mask = 15;
  for (float& f : c.floats) f = std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(rng);
  return c;
}

// ---- reading the record area ----------------------------------------------

TEST_F(ZkCameraProfile, AnErasedAreaGivesNoCalibrationAndASaveWritesNothing) {
  Header()[1] = 500;  // left from before: the parse starts from no range
  EXPECT_EQ(KV_OK, Parse());
  EXPECT_EQ(0, Header()[1]);
  EXPECT_EQ(nullptr, TableA());
  EXPECT_EQ(nullptr, TableB());

  // Drops the requests made by opening and parsing, so the empty log below speaks for the save
  // alone.
  Kit().spi().ClearLogs();
  std::string text = "kept\n";
  EXPECT_EQ(KV_OK, Save(&text));
  EXPECT_EQ("kept\n", text);
  EXPECT_TRUE(Kit().spi().requests().empty()) << "nothing to write: the flash is not touched";
}

// The tables belong to the context: its owner's last close (TearDown)
// frees them, which the sanitised build's leak check holds to.
TEST_F(ZkCameraProfile, ARangeGivesTablesOfItsEntryCount) {
  // The range 100 to 200 in steps of 10 has 11 entries: 33 words at three per entry and 44 at
  // four. The range record comes first because the parser sizes the tables from it.
  std::vector<uint16_t> a(33), b(44);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint16_t>(1000 + i);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint16_t>(2000 + i);
  fakehw::PutZkArea(Flash(), {{1, ZkWords16({100, 200, 190, 10})},
                              {2, ZkWords16(a)},
                              {7, ZkWords16(b)}});
  ASSERT_EQ(KV_OK, Parse());
  EXPECT_EQ(100, Header()[0]);
  EXPECT_EQ(200, Header()[1]);
  EXPECT_EQ(190, Header()[2]);
  EXPECT_EQ(10, Header()[3]);
  ASSERT_NE(nullptr, TableA());
  ASSERT_NE(nullptr, TableB());
  EXPECT_EQ(a, std::vector<uint16_t>(TableA(), TableA() + 33));
  EXPECT_EQ(b, std::vector<uint16_t>(TableB(), TableB() + 44));
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the usable size is the size asked for, so 33 * 2 and 44 * 2 bytes can
  // be checked exactly. The ordinary allocator may round up, which leaves only a lower bound to
  // check.
  EXPECT_EQ(66u, malloc_usable_size(const_cast<uint16_t*>(TableA())));
  EXPECT_EQ(88u, malloc_usable_size(const_cast<uint16_t*>(TableB())));
#else
  EXPECT_GE(malloc_usable_size(const_cast<uint16_t*>(TableA())), 66u);
  EXPECT_GE(malloc_usable_size(const_cast<uint16_t*>(TableB())), 88u);
#endif
}

// Each record type lands in its places; other types are skipped by their
// length, and a table before any range gives no table.
TEST_F(ZkCameraProfile, RecordsLandInTheirPlaces) {
  struct Case {
    const char* name;
    std::vector<ZkAreaRecord> records;
    std::function<void(ZkCameraProfile&)> check;
  };
  // The cases share one context and run in order, so each sees what earlier ones left unless the
  // loop below resets it.
  const std::vector<Case> cases = {
      {"type 3 derives bl_2p_990ms",
       {{3, ZkWords32({400})}},
       [](ZkCameraProfile& t) {
         EXPECT_EQ(400u, t.Ext()[0]);
         EXPECT_EQ(525u, t.Ext()[1]);
       }},
      {"type 4 and type 6 carry both values",
       {{4, ZkWords32({1, 2})}, {6, ZkWords32({0xFFFFFFFB, 9})}},
       [](ZkCameraProfile& t) {
         // The type 6 record comes second and overwrites the 1 and 2 of type 4: the last record to
         // set a place wins.
         EXPECT_EQ(0xFFFFFFFBu, t.Ext()[0]);
         EXPECT_EQ(9u, t.Ext()[1]);
       }},
      {"type 8 is the two-point set",
       {{8, ZkWords32({21, 22, 23, 24})}},
       [](ZkCameraProfile& t) {
         // The four words land in three separate places, and the second and third swap order on
         // the way: xms goes to ext value 3 and kpe to ext value 2.
         EXPECT_EQ(21, *ztctx::zk_bl_base(t.camera_));
         EXPECT_EQ(22u, t.Ext()[3]);  // xms
         EXPECT_EQ(23u, t.Ext()[2]);  // kpe
         EXPECT_EQ(24u, *ztctx::BlackLevelBase(t.camera_));
       }},
      {"type 5 reads the mask and the floats",
       {{5, ZkJoin({ZkWords32({15, 0}), ZkFloats({0.5f, 1.5f, 2.5f, 3.5f})})}},
       [](ZkCameraProfile& t) {
         // The mask is 64 bits wide, stored as two 32-bit words with the low one first, and the
         // floats follow it.
         EXPECT_EQ(15u, *ztctx::zk_bl_mask(t.camera_));
         EXPECT_EQ(3.5f, ztctx::zk_bl_floats(t.camera_)[3]);
       }},
      {"a short type 5 reads only what it holds",
       {{5, ZkJoin({ZkWords32({1, 0}), ZkFloats({0.75f})})}},
       [](ZkCameraProfile& t) {
         EXPECT_EQ(1u, *ztctx::zk_bl_mask(t.camera_));
         EXPECT_EQ(0.75f, ztctx::zk_bl_floats(t.camera_)[0]);
         // The record ends after one float, so the second must still hold the 9.0 put there before
         // the parse.
         EXPECT_EQ(9.0f, ztctx::zk_bl_floats(t.camera_)[1]);
       }},
      {"a short type 1 reads only what it holds",
       {{1, ZkWords16({30, 40})}},
       [](ZkCameraProfile& t) {
         EXPECT_EQ(30, t.Header()[0]);
         EXPECT_EQ(40, t.Header()[1]);
         // The 77 was set before the parse, so it also shows that a parse does not clear the step
         // word when it starts.
         EXPECT_EQ(77, t.Header()[3]);
       }},
      {"other types are skipped by their length",
       {{9, std::vector<uint8_t>(10, 0x03)},
        {0x1234, ZkWords32({3, 3})},
        {11, {}},
        {3, ZkWords32({600})}},
       [](ZkCameraProfile& t) { EXPECT_EQ(600u, t.Ext()[0]); }},
      {"a table before the range gives none",
       {{2, ZkWords16({1, 2, 3})}, {1, ZkWords16({10, 20, 20, 10})}},
       [](ZkCameraProfile& t) {
         // The table is met while the maximum is still 0, and the later range does not bring it
         // back. This leans on the parse clearing the old maximum: the earlier 30 to 40 with step
         // 77 would count as (10 + 77) / 77 = 1 entry and give a table.
         EXPECT_EQ(nullptr, t.TableA());
         EXPECT_EQ(20, t.Header()[1]);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(Ext(), 0, 16);
    *ztctx::zk_bl_mask(camera_) = 0;
    // This float and the step below are marker values: a short record that writes beyond its own
    // data would replace them.
    ztctx::zk_bl_floats(camera_)[1] = 9.0f;
    Header()[3] = 77;
    fakehw::PutZkArea(Flash(), c.records);
    EXPECT_EQ(KV_OK, Parse());
    c.check(*this);
  }
}

// A record that would end past offset 0x2FFF, or that is shorter than its
// own header, ends the scan with 34; what came before it is taken.
TEST_F(ZkCameraProfile, ARecordPastTheAreaOrShorterThanItsHeaderEndsTheScan) {
  struct Case {
    const char* name;
    ZkAreaRecord bad;
  };
  // The stated length includes the 4-byte header, so anything under 4 is invalid, and a length of
  // 0 would leave the scan on the same record for good. The oversized one starts at offset 8,
  // behind the first record, and would end at 0x3008.
  const std::vector<Case> cases = {
      {"past the area", {3, ZkWords32({1}), 0x3000}},
      {"length 2", {3, {}, 2}},
      {"length 0", {4, {}, 0}},
      {"length 3", {1, {}, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ext()[0] = 0;
    Ext()[3] = 0;
    fakehw::PutZkArea(Flash(), {{3, ZkWords32({250})}, c.bad, {8, ZkWords32({1, 2, 3, 4})}});
    EXPECT_EQ(KV_INVALID_PROFILE, ParseWithin(std::chrono::seconds(10)));
    EXPECT_EQ(250u, Ext()[0]);
    EXPECT_EQ(0u, Ext()[3]) << "nothing behind the bad record is taken";
  }
}

// With its header the filler takes 0x2FF0 bytes and the type 3 record runs to 0x2FF7, so the end
// marker sits at 0x2FF8 to 0x2FFB. Those are the last bytes a scan may look at here without the
// bounds check turning a valid end into an error.
TEST_F(ZkCameraProfile, AnEndMarkerNearTheAreasEndIsNoError) {
  // A filler record up to offset 0x2FF0, then an erased header: the scan
  // ends with the area.
  fakehw::PutZkArea(Flash(), {{9, std::vector<uint8_t>(0x2FF0 - 4, 0)}, {3, ZkWords32({5})}});
  EXPECT_EQ(KV_OK, Parse());
  EXPECT_EQ(5u, Ext()[0]);
}

// A failed data read answers 2, leaves that record's places alone and the
// scan goes on with the records behind it.
TEST_F(ZkCameraProfile, AFailedDataReadAnswers2AndLaterRecordsAreTaken) {
  // The fault addresses below depend on these sizes: 4 + 8 bytes put the next header at 0x0C and
  // its data at 0x10, 4 + 18 more put the pair's data at 0x26. A changed record shifts every
  // address behind it.
  const std::vector<ZkAreaRecord> records = {
      {1, ZkWords16({10, 30, 30, 10})},   // data at 0x51004
      {2, ZkWords16({1, 2, 3, 4, 5, 6, 7, 8, 9})},  // data at 0x51010
      {4, ZkWords32({70, 80})},          // data at 0x51026
      {8, ZkWords32({5, 6, 7, 8})},      // data at 0x51032
  };
  struct Case {
    const char* name;
    uint32_t address;
    std::function<void(ZkCameraProfile&)> check;
  };
  const std::vector<Case> cases = {
      {"the range", kArea + 0x04,
       [](ZkCameraProfile& t) {
         // With the range unread the maximum stays 0, so table A has no entry count and is not
         // built although its own data could be read.
         EXPECT_EQ(0, t.Header()[1]);
         EXPECT_EQ(nullptr, t.TableA());
         EXPECT_EQ(70u, t.Ext()[0]);
       }},
      {"table A", kArea + 0x10,
       [](ZkCameraProfile& t) {
         EXPECT_EQ(30, t.Header()[1]);
         EXPECT_EQ(nullptr, t.TableA()) << "a half-read table is not kept";
         EXPECT_EQ(70u, t.Ext()[0]);
       }},
      {"the bl pair", kArea + 0x26,
       [](ZkCameraProfile& t) {
         ASSERT_NE(nullptr, t.TableA());
         EXPECT_EQ(9, t.TableA()[8]);
         EXPECT_EQ(0u, t.Ext()[0]);
         EXPECT_EQ(5, *ztctx::zk_bl_base(t.camera_));
       }},
  };
  fakehw::PutZkArea(Flash(), records);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(Ext(), 0, 16);
    *ztctx::zk_bl_base(camera_) = 0;
    FailReadAt(c.address);
    EXPECT_EQ(KV_READREG, Parse());
    c.check(*this);
    EXPECT_EQ(5, *ztctx::zk_bl_base(camera_)) << "the last record is taken";
    EXPECT_EQ(8u, *ztctx::BlackLevelBase(camera_));
  }
}

// A header that cannot be read gives no length to go on with: 2, and the
// scan ends there.
TEST_F(ZkCameraProfile, AnUnreadableHeaderEndsTheScanWith2) {
  fakehw::PutZkArea(Flash(), {{3, ZkWords32({40})}, {8, ZkWords32({5, 6, 7, 8})}});
  // The first record is 4 + 4 bytes long, so offset 8 is the header of the second.
  FailReadAt(kArea + 8);
  EXPECT_EQ(KV_READREG, ParseWithin(std::chrono::seconds(10)));
  EXPECT_EQ(40u, Ext()[0]);
  EXPECT_EQ(0, *ztctx::zk_bl_base(camera_));
}

// ---- writing the record area --------------------------------------------------

TEST_F(ZkCameraProfile, TheSaveWritesEveryRecordAndAppendsItsLines) {
  Store(Small());
  std::string text = "before\n";
  ASSERT_EQ(KV_OK, Save(&text));
  // The bl_1p line appears twice: -5 is the value of the pair record, 11 is the base of the
  // two-point record. Text already in the buffer stays in front.
  EXPECT_EQ(
      "before\n"
      ": freq_min= 100\n: freq_max= 120\n: freq_max_16bit= 118\n: freq_step= 10\n"
      "1 2 3\n4 5 6\n7 8 9\n"
      "10 11 12 13\n14 15 16 17\n18 19 20 21\n"
      "bl_1p=-5\nbl_2p_990ms=7\n"
      "bl_1p=11\nbl_2p_xms=12\nbl_2p_kpe=13\nbl_2p_offs=14\n"
      "BL25_offset=1.500000\nBL25_slope=-0.250000\nBL48_offset=2.000000\n"
      "BL48_slope=0.125000\n",
      text);
  // The records do not follow their type numbers. What matters to a reader is that the range (type
  // 1) stands before the tables (types 2 and 7), because a table met without a range is dropped.
  const std::vector<ZkAreaRecord> want = {
      {1, ZkWords16({100, 120, 118, 10})},
      {2, ZkWords16({1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {7, ZkWords16({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21})},
      {4, ZkWords32({0xFFFFFFFB, 7})},
      {8, ZkWords32({11, 12, 13, 14})},
      {5, ZkJoin({ZkWords32({15, 0}), ZkFloats({1.5f, -0.25f, 2.0f, 0.125f})})},
  };
  EXPECT_EQ(want, fakehw::ZkAreaRecords(Flash()));
  // The six records take 12 + 22 + 28 + 12 + 20 + 28 = 122 bytes, so the marker is expected at
  // offset 122.
  const size_t end = fakehw::ZkAreaBytes(want).size();
  EXPECT_EQ(std::vector<uint8_t>(4, 0xFF), Flash().Bytes(kArea + end, 4)) << "the end marker";
}

// A record is written (and its lines appended) only when its values are
// there.
TEST_F(ZkCameraProfile, ARecordWithoutItsValuesIsLeftOut) {
  struct Case {
    const char* name;
    std::function<void(Calibration&)> change;
    // The record types expected in the flash, in the order they are written.
    std::vector<uint16_t> types;
    const char* absent_line;
  };
  const std::vector<Case> cases = {
      {"no step", [](Calibration& c) { c.header[3] = 0; c.table_a.clear(); c.table_b.clear(); },
       {4, 8, 5}, ": freq_min="},
      {"max not above min",
       [](Calibration& c) {
         // Equal ends still mean one entry, (0 + 10) / 10, so the tables shrink to 3 and 4 words.
         // The range record is left out but both tables are still written.
         c.header[1] = 100;
         c.table_a.resize(3);
         c.table_b.resize(4);
       },
       {2, 7, 4, 8, 5}, ": freq_max="},
      {"no bl_2p_990ms", [](Calibration& c) { c.bl_2p_990ms = 0; }, {1, 2, 7, 8, 5},
       "bl_2p_990ms="},
      {"no kpe", [](Calibration& c) { c.kpe = 0; }, {1, 2, 7, 4, 5}, "bl_2p_kpe="},
      {"three floats", [](Calibration& c) { c.mask = 7; }, {1, 2, 7, 4, 8}, "BL25_offset="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calibration cal = Small();
    c.change(cal);
    Store(cal);
    std::string text;
    // Each save lands on the previous case's profile: the case without kpe writes 102 bytes over
    // 110. The end marker has to cut off the leftover, or old records would show up in the list
    // below.
    ASSERT_EQ(KV_OK, Save(&text));
    std::vector<uint16_t> types;
    for (const ZkAreaRecord& r : fakehw::ZkAreaRecords(Flash())) types.push_back(r.type);
    EXPECT_EQ(c.types, types);
    EXPECT_EQ(std::string::npos, text.find(c.absent_line)) << text;
  }
}

TEST_F(ZkCameraProfile, RandomCalibrationComesBackExactlyOnAFreshContext) {
  // The seed differs on each run and is part of the failure trace, so a failing run can be
  // repeated by putting that number here.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (bool longer_before : {false, true}) {
    SCOPED_TRACE(longer_before ? "over a longer earlier profile" : "on an erased area");
    const Calibration saved = Random(rng);
    Store(saved);
    // The records the save will write, to place the earlier profile's
    // record boundaries right behind them.
    const size_t written = 12 + (saved.table_a.size() + saved.table_b.size()) * 2 + 8 + 12 +
                           20 + 28;
    // The sum above is the range record, two tables with 4-byte headers, then the pair, two-point
    // and float records. The filler has exactly that size, so the next old header lies where the
    // new end marker must go. Without the marker the parse would run on and take 777 and the range
    // 1 to 9, whose table is 9 * 6 = 54 bytes.
    if (longer_before) {
      fakehw::PutZkArea(Flash(), {{9, std::vector<uint8_t>(written - 4, 0x5A)},
                                  {3, ZkWords32({777})},
                                  {1, ZkWords16({1, 9, 9, 1})},
                                  {2, std::vector<uint8_t>(54, 0x11)}});
    } else {
      const std::vector<uint8_t> erased(0x3000, 0xFF);
      Flash().Put(kArea, erased.data(), erased.size());
    }
    // Fills the sector from the end of the area (0x54000) to its last byte with random data, which
    // a rewrite that forgot to restore the sector would lose.
    std::vector<uint8_t> rest(kSectorSize - 0x4000);
    for (uint8_t& b : rest) b = static_cast<uint8_t>(rng());
    Flash().Put(kSector + 0x4000, rest.data(), rest.size());
    const uint64_t below = Digest(Flash().Bytes(0, kArea));
    // Starts 4 bytes past the records because the end marker takes those. Both digests are taken
    // after the flash is prepared and before the save; the part below includes the sector's first
    // 0x1000 bytes.
    const uint64_t above =
        Digest(Flash().Bytes(kArea + written + 4, Flash().size() - kArea - written - 4));

    std::string text;
    ASSERT_EQ(KV_OK, Save(&text));
    EXPECT_EQ(below, Digest(Flash().Bytes(0, kArea)));
    EXPECT_EQ(above,
              Digest(Flash().Bytes(kArea + written + 4, Flash().size() - kArea - written - 4)));

    // Closing drops the context, so the flash is the only place the values compared below can come
    // from.
    CloseCamera();
    OpenCamera();
    ASSERT_EQ(nullptr, TableA()) << "a fresh context";
    ASSERT_EQ(0u, Ext()[0]);
    ASSERT_EQ(KV_OK, Parse());
    ExpectHeld(saved);
  }
}

// The sector is rewritten only from an image read whole; every failure of
// the rewrite is answered, and once the erase was asked for the sector's old
// content (the device-information record with it) is put back.
TEST_F(ZkCameraProfile, AFailedSectorRewriteIsAnswered) {
  struct Case {
    const char* name;
    std::function<void(ZkCameraProfile&)> plan;
    int32_t answer;
    // True where the erase went through and a later step failed, so that the sector has to be
    // erased again to restore it.
    bool erased;
  };
  // The image read fails at 0x50000 + 30 * 960 = 0x57080. The read-back starts at the same address
  // as the image read, so its case lets one read of the sector start pass and refuses the second.
  const std::vector<Case> cases = {
      // A chunk in the middle of the sector (reads go in 960-byte chunks).
      {"the image read", [](ZkCameraProfile& t) { t.FailReadAt(kSector + 30 * 960); },
       KV_READREG, false},
      {"the erase",
       [](ZkCameraProfile& t) {
         t.Kit().spi().PlanFaultWhen(
             [](const fakehw::UsbSpiFlash::Request& r) {
               // 0xD8 is the SPI flash command for a 64 KiB block erase.
               return r.code == fakehw::UsbSpiFlash::kSend && !r.data.empty() &&
                      r.data[0] == 0xD8;
             },
             fakehw::UsbSpiFlash::Fault::kRefuse);
       },
       KV_WRITEREG, false},
      {"the write",
       [](ZkCameraProfile& t) {
         t.Kit().spi().PlanFaultWhen(
             [](const fakehw::UsbSpiFlash::Request& r) {
               return r.code == fakehw::UsbSpiFlash::kProgramData;
             },
             fakehw::UsbSpiFlash::Fault::kRefuse);
       },
       KV_WRITEREG, true},
      {"the read-back", [](ZkCameraProfile& t) { t.FailReadAt(kSector, 1); }, KV_READREG, true},
      {"a cell that did not keep its value",
       [](ZkCameraProfile& t) {
         // When the read-back starts, one bit of the written area is lost.
         auto programmed = std::make_shared<bool>(false);
         kvtest::NorFlash* chip = &t.Flash();
         t.Kit().spi().PlanFaultWhen(
             [programmed, chip](const fakehw::UsbSpiFlash::Request& r) {
               // The image read also starts at the sector, so the flip waits until something has
               // been programmed. Clearing the flag afterwards prevents another flip before the
               // next program request.
               if (r.code == fakehw::UsbSpiFlash::kProgramData) *programmed = true;
               if (*programmed && IsReadSetup(r, kSector)) {
                 chip->FlipBit(kArea + 5, 3);
                 *programmed = false;
               }
               // No request is refused here: the plan serves only to watch the traffic, so the
               // lost bit can be noticed only by comparing the data read back.
               return false;
             },
             fakehw::UsbSpiFlash::Fault::kRefuse);
       },
       KV_WRITEREG, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> old(kSectorSize);
    // Multiplying by the odd number 7 makes each run of 256 bytes take every value once, so bytes
    // lost or moved by less than 256 places change the comparison.
    for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 7 + 3);
    Flash().Put(kSector, old.data(), old.size());
    const uint32_t erases = Flash().erase_count(kSector / kSectorSize);
    Store(Small());
    // Planned after the sector and the context are prepared, so it is the save's requests that
    // meet the fault.
    c.plan(*this);
    std::string text;
    // A failed image read leaves the erase count alone, a refused erase adds one for the restore,
    // and a failure after the erase adds two.
    EXPECT_EQ(c.answer, Save(&text));
    // The rewrite's erase (refused in the erase case) and the restore's.
    EXPECT_EQ(c.erased ? erases + 2 : (c.answer == KV_WRITEREG ? erases + 1 : erases),
              Flash().erase_count(kSector / kSectorSize));
    EXPECT_EQ(old, Flash().Bytes(kSector, kSectorSize)) << "sector 5 as it was";
    // Takes the plan away so it cannot reach the next case or the close of the camera.
    Kit().spi().PlanFaultWhen(nullptr, fakehw::UsbSpiFlash::Fault::kNone);
  }
}

// Records that the area cannot hold are not written at all.
TEST_F(ZkCameraProfile, AProfileLargerThanTheAreaIsNotWritten) {
  Calibration c = Small();
  c.header[0] = 0;
  c.header[1] = 3000;  // 3001 entries: table A alone takes 18010 bytes
  c.header[3] = 1;
  // 3001 entries of three words are 18006 bytes, plus the 4-byte header, against an area of 0x3000
  // = 12288 bytes.
  c.table_a.assign(3001 * 3, 0x1234);
  c.table_b.clear();
  Store(c);
  Kit().spi().ClearLogs();
  std::string text;
  EXPECT_EQ(KV_INVALID_PROFILE, Save(&text));
  // Only programs and erases are ruled out; the save may still read the flash before it refuses.
  EXPECT_EQ(0, Changes());
}

// ---- the product path -------------------------------------------------------

// The kit camera as a zk camera of the library: ztInitializeHardware runs
// the family's set-up, which reads the record area; ztSaveCameraProfile
// calls the family's save. The sensor handlers are the recording table's
// (they answer 0 and touch no register).
class ZkCameraProfileProduct : public ZkCameraProfile {
 public:
  // Unlike the base set-up this does not open the camera. The test must first fill the record
  // area, because the set-up run by ztInitializeHardware is what reads it.
  void SetUp() override {
    harness_ = std::make_unique<LegacyCameraHarness>(LegacyHarnessCamera::kKitUsb3, kModel);
    sensor_ = std::make_unique<kvtest::RecordingSensorType>(LegacyCameraHarness::kKitSalType);
    kvtest::ZaTestMode mode;
    mode.width = 640;
    mode.height = 480;
    harness_->UseZkFamily(kvtest::ZaProfile({mode}, "-Sensor = CMV\n"));
  }
  void TearDown() override {
    // The base closes the camera and drops the harness first, so the recording sensor is still
    // there during the close.
    ZkCameraProfile::TearDown();
    sensor_.reset();
  }
  void OpenAndInitialise() {
    OpenCamera();
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    ASSERT_EQ(5u, camera_->model_family);
  }

  std::unique_ptr<kvtest::RecordingSensorType> sensor_;
};

TEST_F(ZkCameraProfileProduct, TheSetUpReadsTheAreaAndTheSaveWritesItAndTheProfileFile) {
  // Used only as the expected result: the records are put into the flash directly, so the set-up's
  // reading is checked without relying on the save.
  const Calibration stored = Small();
  fakehw::PutZkArea(
      Flash(), {{1, ZkWords16({100, 120, 118, 10})},
                {2, ZkWords16(stored.table_a)},
                {7, ZkWords16(stored.table_b)},
                {4, ZkWords32({0xFFFFFFFB, 7})},
                {8, ZkWords32({11, 12, 13, 14})},
                {5, ZkJoin({ZkWords32({15, 0}), ZkFloats({1.5f, -0.25f, 2.0f, 0.125f})})}});
  OpenAndInitialise();
  ExpectHeld(stored);

  // A fixed seed, so this test uses the same calibration on each run with the same library.
  std::mt19937 rng(195);
  const Calibration saved = Random(rng);
  Store(saved);
  // Shows that the set-up installed the family's save in the function table before the public call
  // is made through the library.
  ASSERT_EQ(&zk_SaveCameraProfile, camera_->camera_ftbl.SaveCameraProfile);
  ASSERT_EQ(KV_OK, kvWriteFileFFS(handle_, kZtFlashPartitionName, nullptr, 0));
  ASSERT_EQ(KV_OK, ztSaveCameraProfile(handle_));
  char name[32];
  // The profile file is named after the context id as eight upper-case hex digits, which with the
  // extension and terminator needs 13 characters.
  std::snprintf(name, sizeof(name), "%08X.txt", camera_->context_id);
  std::vector<char> file(1 << 16, '\0');
  // Goes in as the buffer's capacity and comes back as the file's length, which then bounds the
  // string instead of a terminator.
  uint32_t size = static_cast<uint32_t>(file.size());
  ASSERT_EQ(KV_OK, kvReadFileFFS(handle_, name, file.data(), &size));
  const std::string lines(file.data(), size);
  // Position 0 is required, so the file has to begin with the calibration lines.
  EXPECT_EQ(0u, lines.find(": freq_min= " + std::to_string(saved.header[0]) + "\n")) << lines;
  EXPECT_NE(std::string::npos, lines.find("bl_2p_offs=" + std::to_string(saved.offs) + "\n"))
      << lines;

  // The second set-up must find the saved values in the flash, since the context that held them is
  // gone.
  CloseCamera();
  OpenAndInitialise();
  ExpectHeld(saved);
}

}  // namespace zk_camera_profile_test
