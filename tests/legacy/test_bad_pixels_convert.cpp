// The context's bad-pixel list converted into the bad-pixel processor's
// defect-list text and read back from the processor, on the harness's
// virtual camera with its real processors: each test writes the family, the
// mode records, the third-generation mode tables and the list it needs.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "kvApi/kv3Modes.h"
#include "kvApi/kv3State.h"
#include "legacy/BadPixels.h"
#include "legacy/BadPixelsConvert.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProcessing.h"
#include "legacy/comStuff.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztProfile.h"
#include "tests/support/legacy_camera_harness.h"

namespace bad_pixels_convert_test {

constexpr uint32_t kModelCode = ('B' << 24) | ('P' << 16) | ('C' << 8) | '1';
constexpr uint32_t kZt = 0;
constexpr uint32_t kZf = 1;
constexpr uint32_t kZa = 2;
constexpr uint32_t kZk = 5;
constexpr uint32_t kZe = 6;

// One entry as kind and position (the neighbours are not compared).
using Entry = std::tuple<uint32_t, int32_t, int32_t>;

// What the save entry saw of the context's list when the read-back ended.
struct SavedList {
  int calls = 0;
  std::vector<Entry> entries;
  int32_t points = 0, columns = 0, rows = 0;
};
SavedList& Saved() {
  static SavedList saved;
  return saved;
}
int32_t RecordSave(ZTDEVICEHANDLE*, _CAMERA* camera) {
  SavedList& saved = Saved();
  saved.calls += 1;
  const BADPIXELSTATISTICS* list = ztBadPixelsListOf(camera);
  saved.entries.clear();
  for (uint32_t i = 0; list->entries != nullptr && i < list->entry_count; ++i) {
    const BadPixelEntry& e = list->entries[i];
    saved.entries.emplace_back(e.kind, e.x, e.y);
  }
  saved.points = list->points;
  saved.columns = list->columns;
  saved.rows = list->rows;
  return 0;
}

// (Members are public: the case tables' set-up functions take the fixture.)
class BadPixelsConvert : public ::testing::Test {
 public:
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(kModelCode, true, 0, 0);
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    ASSERT_NE(nullptr, com_ProcessorAt(camera_, kComBadPixelProcessor));
    camera_->camera_ftbl.SaveBadPixelsList = RecordSave;
    Saved() = SavedList{};
    *ztctx::bpl_x_offset(camera_) = 0;
    *ztctx::bpl_y_offset(camera_) = 0;
    ztProfileStateOf(camera_)->bpl_active_area = 0;
    *ztctx::mode_count(camera_) = 4;
    for (uint32_t m = 0; m < 4; ++m) {
      ZtModeRecord& r = Row(m);
      r = ZtModeRecord{};
      // Full height 2 + 1 + 24 + 1 + 2 = 30 lines of 40 pixels.
      r.dwCy = 24;
      r.VblackT = 2;
      r.VgapT = 1;
      r.VgapB = 1;
      r.VblackB = 2;
      r.Htotal = 40;
      r.dwBinX = 1;
      r.dwBinY = 1;
      r.dwFields = 1;
    }
    comStateOf(camera_)->Vfield = 6;
    comStateOf(camera_)->Hfield = 8;
    *ztctx::vrecord(camera_) = 3;
    *ztctx::fields(camera_) = 2;
    *ztctx::hrecord(camera_) = 8;
    // Binning 1 in mode 0 only.
    kv3API_State* s = State();
    std::memset(s->DownsampleTable, kKv3NoMode, sizeof(s->DownsampleTable));
    s->DownsampleTable[kRow_B_ANY][1] = 0;
    s->BinningMax = 1;
    s->SkippingMax = 1;
    s->Taps = 1;
  }
  void TearDown() override {
    if (camera_ != nullptr) ztReleaseBadPixelsList(handle_, List());
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    harness_.reset();
  }

  // A fresh camera for the next case of a table.
  void Reopen() {
    TearDown();
    handle_ = nullptr;
    camera_ = nullptr;
    SetUp();
  }

  ZtModeRecord& Row(uint32_t m) { return *comModeRecordOf(camera_, m); }
  kv3API_State* State() { return reinterpret_cast<kv3API_State*>(camera_->v3api_state); }
  BADPIXELSTATISTICS* List() { return ztBadPixelsListOf(camera_); }
  ImageProcessor* Processor() { return com_ProcessorAt(camera_, kComBadPixelProcessor); }

  void Point(uint32_t kind, int32_t x, int32_t y) {
    ASSERT_EQ(KV_OK, ztAddBadPixelEntry(0, 0, &List()->entry_count, &List()->entries, x, y, kind));
  }
  void Column(int32_t x, int32_t length) {
    ASSERT_EQ(KV_OK, ztAddBadColumn(camera_, List(), x, length));
  }
  void RowLine(int32_t y, int32_t length) {
    ASSERT_EQ(KV_OK, ztAddBadRow(camera_, List(), y, length));
  }
  void EndMarker() { Point(kBplEnd, 0, 0); }

  std::string Text() {
    const char* text = bpl_DefectListTextOf(camera_);
    return text != nullptr ? text : "(none)";
  }
  // The listed entries other than the end marker, sorted.
  std::vector<Entry> Entries() {
    std::vector<Entry> out;
    for (uint32_t i = 0; i < List()->entry_count; ++i) {
      const BadPixelEntry& e = List()->entries[i];
      if (e.kind != kBplEnd) out.emplace_back(e.kind, e.x, e.y);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The processor's current list: points, columns, rows.
  std::vector<uint32_t> ProcessorCounts() {
    std::vector<uint32_t> counts;
    for (double type : {0.0, 1.0, 2.0}) {
      EXPECT_EQ(0, Processor()->SetParamDouble("image_correction_selector", 3));
      EXPECT_EQ(0, Processor()->SetParamDouble("image_correction_value", type));
      EXPECT_EQ(0, Processor()->SetParamDouble("image_correction_selector", 2));
      double value = -1;
      EXPECT_EQ(0, Processor()->GetParamDouble("image_correction_value", &value));
      counts.push_back(static_cast<uint32_t>(value));
    }
    return counts;
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

// The sections and their headers: which factors get a section, the first
// active pixel by family and the full size by factor.
TEST_F(BadPixelsConvert, SectionsFollowTheModeTablesAndTheFamily) {
  struct Case {
    const char* what;
    uint32_t family;
    std::function<void(BadPixelsConvert*)> setup;
    const char* text;
  };
  const Case cases[] = {
      {"zk: the mode's first active pixel", kZk,
       [](BadPixelsConvert* t) {
         t->Row(0).HactvStart = 4;
         t->Row(0).VactvStart = 2;
         t->Row(0).Horigin = 100;  // the active-area flag is clear
       },
       "[Mode]\nBinHor=1\nBinVer=1\nAZC=4,2\nH=30\nW=40\n[Points]\nDP=14,22\n"},
      {"zk with the active-area flag: the origins are added", kZk,
       [](BadPixelsConvert* t) {
         t->Row(0).HactvStart = 4;
         t->Row(0).VactvStart = 2;
         t->Row(0).Horigin = 100;
         t->Row(0).Vorigin = 50;
         ztProfileStateOf(t->camera_)->bpl_active_area = 1;
       },
       "[Mode]\nBinHor=1\nBinVer=1\nAZC=104,52\nH=30\nW=40\n[Points]\nDP=114,72\n"},
      {"za: the row follows the factor and VactvStart", kZa,
       [](BadPixelsConvert* t) { comStateOf(t->camera_)->VactvStart = 5; },
       "[Mode]\nBinHor=1\nBinVer=1\nAZC=0,6\nH=30\nW=40\n[Points]\nDP=10,26\n"},
      {"binning byte 255 gives no section; factor 3 is scaled", kZt,
       [](BadPixelsConvert* t) {
         t->State()->BinningMax = 3;
         t->State()->DownsampleTable[kRow_B_ANY][3] = 2;
         t->Row(2).Htotal = 20;
       },
       "[Mode]\nBinHor=1\nBinVer=1\nAZC=0,0\nH=30\nW=40\n[Points]\nDP=10,20\n"
       "[Mode]\nBinHor=3\nBinVer=3\nAZC=0,0\nH=90\nW=60\n[Points]\nDP=10,20\n"},
      {"the tap row's mode when the any-tap row has none", kZt,
       [](BadPixelsConvert* t) {
         t->State()->DownsampleTable[kRow_B_ANY][1] = kKv3NoMode;
         t->State()->DownsampleTable[kRow_B1][1] = 3;
         t->Row(3).Htotal = 50;
       },
       "[Mode]\nBinHor=1\nBinVer=1\nAZC=0,0\nH=30\nW=50\n[Points]\nDP=10,20\n"},
      {"decimation sections from factor 2 on", kZt,
       [](BadPixelsConvert* t) {
         t->State()->SkippingMax = 3;
         t->State()->DownsampleTable[kRow_S_ANY][1] = 1;  // factor 1 is never written
         t->State()->DownsampleTable[kRow_S_ANY][2] = 1;
       },
       "[Mode]\nBinHor=1\nBinVer=1\nAZC=0,0\nH=30\nW=40\n[Points]\nDP=10,20\n"
       "[Mode]\nDecHor=2\nDecVer=2\nAZC=0,0\nH=60\nW=80\n[Points]\nDP=10,20\n"},
      {"a camera without mode records (zt) has its sensor's size", kZt,
       [](BadPixelsConvert* t) {
         *ztctx::mode_count(t->camera_) = 0;
         *ztctx::htotal(t->camera_) = 52;
         *ztctx::vtotal(t->camera_) = 17;
       },
       "[Mode]\nBinHor=1\nBinVer=1\nAZC=0,0\nH=34\nW=52\n[Points]\nDP=10,20\n"},
      {"no binning: decimation sections only", kZt,
       [](BadPixelsConvert* t) {
         t->State()->BinningMax = 0;
         t->State()->SkippingMax = 2;
         t->State()->DownsampleTable[kRow_S_ANY][2] = 0;
       },
       "[Mode]\nDecHor=2\nDecVer=2\nAZC=0,0\nH=60\nW=80\n[Points]\nDP=10,20\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reopen();
    camera_->model_family = c.family;
    c.setup(this);
    Point(kBplDarkPoint, 10, 20);
    EndMarker();
    EXPECT_EQ(KV_OK, ParseBadPixelsListAndCreateNewFormat(handle_));
    EXPECT_EQ(c.text, Text());
  }
}

// Point kinds give their keys, clusters and the end marker nothing, and every
// column and row is written once however many of its pixels the list holds,
// with the entries after them still written.
TEST_F(BadPixelsConvert, ColumnsAndRowsAreWrittenOnceAndLaterEntriesFollow) {
  camera_->model_family = kZt;
  Point(kBplHotPoint, 1, 2);
  Column(5, 3);
  Point(kBplDarkPoint, 3, 4);
  RowLine(7, 3);
  Point(kBplClusterPixel, 9, 9);
  Column(11, 2);
  Point(kBplBrightPoint, 6, 8);
  EndMarker();
  ASSERT_EQ(KV_OK, ParseBadPixelsListAndCreateNewFormat(handle_));
  EXPECT_EQ(
      "[Mode]\nBinHor=1\nBinVer=1\nAZC=0,0\nH=30\nW=40\n[Points]\n"
      "HP=1,2\nDC=5\nDP=3,4\nDR=7\nDC=11\nBP=6,8\n",
      Text());
  // The processor holds them all in its full-resolution list.
  EXPECT_EQ((std::vector<uint32_t>{3, 2, 1}), ProcessorCounts());
}

// Without entries, and for the ze family, nothing is written or handed over.
TEST_F(BadPixelsConvert, NothingToConvertAnswersZeroWithoutText) {
  camera_->model_family = kZk;
  EXPECT_EQ(KV_OK, ParseBadPixelsListAndCreateNewFormat(handle_));
  EXPECT_EQ("(none)", Text());

  camera_->model_family = kZe;
  Point(kBplDarkPoint, 10, 20);
  EndMarker();
  EXPECT_EQ(KV_OK, ParseBadPixelsListAndCreateNewFormat(handle_));
  EXPECT_EQ("(none)", Text());
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0}), ProcessorCounts());
}

// A list far longer than the first block grows the text, and a new
// conversion replaces the text of the one before.
TEST_F(BadPixelsConvert, TheTextGrowsAndIsReplacedByTheNextConversion) {
  camera_->model_family = kZt;
  for (int32_t i = 0; i < 300; ++i) Point(kBplDarkPoint, i % 40, i / 40);
  EndMarker();
  ASSERT_EQ(KV_OK, ParseBadPixelsListAndCreateNewFormat(handle_));
  const std::string first = Text();
  size_t lines = 0;
  for (size_t at = first.find("\nDP="); at != std::string::npos; at = first.find("\nDP=", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(300u, lines);
  EXPECT_NE(std::string::npos, first.find("\nDP=19,7\n"));
  EXPECT_EQ((std::vector<uint32_t>{300, 0, 0}), ProcessorCounts());

  ztReleaseBadPixelsList(handle_, List());
  Point(kBplHotPoint, 2, 3);
  EndMarker();
  ASSERT_EQ(KV_OK, ParseBadPixelsListAndCreateNewFormat(handle_));
  EXPECT_EQ("[Mode]\nBinHor=1\nBinVer=1\nAZC=0,0\nH=30\nW=40\n[Points]\nHP=2,3\n", Text());
  // The processor's lists were released before the new text.
  EXPECT_EQ((std::vector<uint32_t>{1, 0, 0}), ProcessorCounts());
}

// List -> processor text -> processor -> list gives the same points, columns
// and rows for each family's origin, and the read-back ends in the family's
// save with the counts of the processor's items.
TEST_F(BadPixelsConvert, RoundTripThroughTheProcessorKeepsTheList) {
  struct Case {
    const char* what;
    uint32_t family;
    std::function<void(BadPixelsConvert*)> setup;
  };
  const Case cases[] = {
      {"zt at the origin", kZt, [](BadPixelsConvert*) {}},
      {"zt with list offsets", kZt,
       [](BadPixelsConvert* t) {
         *ztctx::bpl_x_offset(t->camera_) = 2;
         *ztctx::bpl_y_offset(t->camera_) = 1;
       }},
      {"za below its first active row", kZa,
       [](BadPixelsConvert* t) { comStateOf(t->camera_)->VactvStart = 3; }},
      {"zk at mode 0's first active pixel", kZk,
       [](BadPixelsConvert* t) {
         t->Row(0).HactvStart = 4;
         t->Row(0).VactvStart = 2;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reopen();
    camera_->model_family = c.family;
    c.setup(this);
    Point(kBplDarkPoint, 10, 20);
    Point(kBplBrightPoint, 12, 3);
    Point(kBplHotPoint, 30, 15);
    Column(25, 6);
    RowLine(17, 8);
    EndMarker();
    const std::vector<Entry> before = Entries();
    ASSERT_EQ(KV_OK, ParseBadPixelsListAndCreateNewFormat(handle_));
    ztProfileStateOf(camera_)->bpl_active_area = 1;
    EXPECT_EQ(KV_OK, ParseNewBadPixelsListAndCreateOldFormat(handle_));
    EXPECT_EQ(before, Entries());
    EXPECT_EQ(0u, ztProfileStateOf(camera_)->bpl_active_area);
    EXPECT_EQ(1, Saved().calls);
    EXPECT_EQ(3, Saved().points);
    EXPECT_EQ(1, Saved().columns);
    EXPECT_EQ(1, Saved().rows);
    EXPECT_EQ(before.size(), Saved().entries.size()) << "no end marker is added";
  }
}

// The zk read-back takes away the first active pixel of the mode the forward
// text used for binning 1; the common one always mode 0's.
TEST_F(BadPixelsConvert, ZkReadBackUsesTheBinningOneMode) {
  camera_->model_family = kZk;
  State()->DownsampleTable[kRow_B_ANY][1] = 2;
  Row(0).HactvStart = 1;
  Row(0).VactvStart = 1;
  Row(2).HactvStart = 6;
  Row(2).VactvStart = 3;
  Point(kBplDarkPoint, 10, 20);
  EndMarker();
  ASSERT_EQ(KV_OK, ParseBadPixelsListAndCreateNewFormat(handle_));
  EXPECT_NE(std::string::npos, Text().find("\nAZC=6,3\n"));
  EXPECT_EQ(KV_OK, zk_ParseNewBadPixelsListAndCreateOldFormat(handle_, camera_));
  EXPECT_EQ((std::vector<Entry>{{kBplDarkPoint, 10, 20}}), Entries());
  EXPECT_EQ(KV_OK, ParseNewBadPixelsListAndCreateOldFormat(handle_));
  EXPECT_EQ((std::vector<Entry>{{kBplDarkPoint, 15, 22}}), Entries());
}

// A processor failure stops the read-back with its code, before the save.
TEST_F(BadPixelsConvert, ReadBackStopsAtTheProcessorsError) {
  camera_->model_family = kZt;
  Point(kBplDarkPoint, 10, 20);
  EndMarker();
  ASSERT_EQ(KV_OK, ParseBadPixelsListAndCreateNewFormat(handle_));
  auto saved_slot = Processor()->slots.OnParameterChange;
  Processor()->slots.OnParameterChange = [](ImageProcessor*, const char* name) -> int32_t {
    return std::strcmp(name, "image_correction_selector") == 0 ? 77 : 0;
  };
  EXPECT_EQ(77, ParseNewBadPixelsListAndCreateOldFormat(handle_));
  Processor()->slots.OnParameterChange = saved_slot;
  EXPECT_EQ(0, Saved().calls);
  // The context's list is left as it was.
  EXPECT_EQ((std::vector<Entry>{{kBplDarkPoint, 10, 20}}), Entries());
}

// Reads of an item's x (selector 5) before the one that fails (-1: none
// fails).
int g_x_reads_before_failure = -1;
// The processor's own handler, which the failing one passes everything else to.
int32_t (*g_processor_slot)(ImageProcessor*, const char*) = nullptr;

// An error while the items are read back leaves the context's list, its
// totals and its area flag as they were, and nothing is saved: the
// half-read list never replaces the whole one.
TEST_F(BadPixelsConvert, AnErrorAmongTheItemsLeavesTheContextsListAsItWas) {
  camera_->model_family = kZt;
  Point(kBplDarkPoint, 10, 20);
  Point(kBplBrightPoint, 12, 3);
  Point(kBplHotPoint, 30, 15);
  Column(25, 6);
  EndMarker();
  ASSERT_EQ(KV_OK, ParseBadPixelsListAndCreateNewFormat(handle_));
  List()->points = 3;
  List()->columns = 1;
  ztProfileStateOf(camera_)->bpl_active_area = 1;
  const std::vector<Entry> before = Entries();
  auto saved_slot = Processor()->slots.OnParameterChange;
  // Fail while reading the third item (after two points), then the fourth
  // (the column, after three points).
  for (const int x_reads : {2, 3}) {
    SCOPED_TRACE(x_reads);
    g_x_reads_before_failure = x_reads;
    g_processor_slot = saved_slot;
    Processor()->slots.OnParameterChange = [](ImageProcessor* p, const char* name) -> int32_t {
      double selector = 0;
      if (std::strcmp(name, "image_correction_selector") == 0 &&
          p->GetParamDouble(name, &selector) == 0 && selector == 5 &&
          g_x_reads_before_failure-- == 0) {
        return 77;
      }
      return g_processor_slot != nullptr ? g_processor_slot(p, name) : 0;
    };
    EXPECT_EQ(77, ParseNewBadPixelsListAndCreateOldFormat(handle_));
    Processor()->slots.OnParameterChange = saved_slot;
    EXPECT_EQ(0, Saved().calls);
    EXPECT_EQ(before, Entries());
    EXPECT_EQ(3, List()->points);
    EXPECT_EQ(1, List()->columns);
    EXPECT_EQ(1u, ztProfileStateOf(camera_)->bpl_active_area);
  }
  // Without the error the read-back replaces the list.
  EXPECT_EQ(KV_OK, ParseNewBadPixelsListAndCreateOldFormat(handle_));
  EXPECT_EQ(1, Saved().calls);
  EXPECT_EQ(0u, ztProfileStateOf(camera_)->bpl_active_area);
}

}  // namespace bad_pixels_convert_test
