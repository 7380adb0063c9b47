// The legacy bad-pixel list: its tokens and entries, the list-text parser on
// the harness's virtual camera (its state table, totals and coordinates
// that do not fit, the context's switches and offsets), the zt writer with
// its bound and its "POINTS total", and texts written and read back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/BadPixelsText.h"
#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/zfModeQueue.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFamilyEntrySet.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSettings.h"
#include "tests/support/legacy_bad_pixel_list.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_square_mode.h"

namespace bad_pixels_list_test {
namespace {

// Four characters packed into one word, the first in the top byte: 0x5A543033. The harness camera
// is created with this code.
constexpr uint32_t kZtCode = ('Z' << 24) | ('T' << 16) | ('0' << 8) | '3';
// The family decides how far a bad column reaches: family 0 multiplies the context's vrecord by
// fields, family 1 takes Vfield.
constexpr uint32_t kZtFamily = 0;
constexpr uint32_t kZfFamily = 1;

using Pixel = kvtest::LegacyBadPixel;

// Copies kind and position only, so comparisons ignore the correction offsets. A null entry array
// gives an empty vector whatever entry_count says, which lets a refused parse be compared with {}.
std::vector<Pixel> Pixels(const BADPIXELSTATISTICS& list) {
  std::vector<Pixel> pixels;
  for (uint32_t i = 0; list.entries != nullptr && i < list.entry_count; ++i) {
    pixels.push_back({list.entries[i].kind, list.entries[i].x, list.entries[i].y});
  }
  return pixels;
}

// The end marker of a list read with offsets (0, 0).
constexpr Pixel kEnd{kBplEnd, 0, 0};

// ---- tokens and words ---------------------------------------------------------

TEST(BadPixelsListTokens, TokensAreSplitAtTheDelimitersAndCutToTheDestination) {
  struct Case {
    const char* line;
    // Counted from 1: in "Dark Point at 12, 34" the words are tokens 1 to 3, 12 is token 4 and 34
    // token 5. Token 0 is not found.
    int32_t n;
    // Includes the terminator, so size 4 keeps "abc" of "abcdefgh" and size 1 leaves room for an
    // empty string alone.
    size_t size;
    int32_t found;
    const char* token;
  };
  const Case cases[] = {
      {"Dark Point at 12, 34", 4, 16, 1, "12"},
      {"Dark Point at 12, 34", 5, 16, 1, "34"},
      {"Dark Point at 12, 34", 6, 16, 0, ""},
      {"  \t:(Serial,Number):\t 77)", 3, 16, 1, "77"},
      {"POINTS total : 5", 0, 16, 0, ""},
      {"", 1, 16, 0, ""},
      {"abcdefgh", 1, 4, 1, "abc"},  // cut, terminated within the four bytes
      {"abcdefgh", 1, 1, 1, ""},
  };
  for (const Case& c : cases) {
    char out[32];
    // The fill serves two checks: a token that is not found must still leave an empty string, and
    // the byte at out[size] must keep its 'Z'.
    std::memset(out, 'Z', sizeof(out));
    EXPECT_EQ(c.found, bpl_GetToken(c.line, c.n, out, c.size)) << c.line << " #" << c.n;
    EXPECT_STREQ(c.token, out) << c.line << " #" << c.n;
    EXPECT_EQ('Z', out[c.size]) << "written past the destination's size";
  }
}

TEST(BadPixelsListTokens, IntegersReadLikePercentDAndRefuseWhatDoesNotFit) {
  struct Case {
    const char* line;
    int32_t found;
    int32_t value;  // when found
  };
  const Case cases[] = {
      {"at 17", 1, 17},
      {"at -17", 1, -17},
      {"at +5x", 1, 5},  // what follows the digits is ignored, as by sscanf
      {"at 2147483647", 1, 2147483647},
      {"at -2147483648", 1, INT32_MIN},
      {"at 0000000000000000000000012", 1, 12},
      {"at 2147483648", 0, 0},
      {"at -2147483649", 0, 0},
      {"at 99999999999", 0, 0},
      {"at 99999999999999999999999999999", 0, 0},
      {"at x12", 0, 0},
      {"at -", 0, 0},
      {"at", 0, 0},
  };
  for (const Case& c : cases) {
    // A value that no case expects, so a refused token is seen to leave the caller's variable as
    // it was.
    int32_t value = -555;
    // Token 2 is the one after "at". The limits are exact: 2147483647 is read and 2147483648 is
    // refused instead of wrapping to a negative number.
    EXPECT_EQ(c.found, bpl_GetTokenInt(c.line, 2, &value)) << c.line;
    EXPECT_EQ(c.found == 1 ? c.value : -555, value) << c.line;
  }
}

TEST(BadPixelsListTokens, WordsMatchAnywhereIgnoringCase) {
  struct Case {
    const char* line;
    const char* phrase;
    // 1 when each word of the phrase occurs somewhere in the line. A phrase that is empty or made
    // of delimiters has no words to miss, so it matches.
    int32_t match;
  };
  const Case cases[] = {
      {"Kodak KAI-2020 CCD Image Sensor", "Kodak KAI-", 1},
      {"SONY icx-285 CCD Image Sensor", "SONY ICX-", 1},
      {"kai-2020 made by KODAK", "Kodak KAI-", 1},  // any order
      {"Kodak ICX-285", "Kodak KAI-", 0},
      {"POINTS total : 3", "POINTS total", 1},
      {"Dark Point at 1, 2", "Bright Point at", 0},
      {"anything", "", 1},
      {"anything", " :,() ", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.match, bpl_LineHasWords(c.line, c.phrase)) << c.line << " / " << c.phrase;
    // The sensor match must give the same answers as the word match, since the writer picks the
    // maker's name by such phrases regardless of case.
    EXPECT_EQ(c.match, zt_MatchSensorName(c.line, c.phrase)) << c.line << " / " << c.phrase;
  }
}

// ---- entries -------------------------------------------------------------------

TEST(BadPixelsListEntries, APositionIsAddedOnceWithTheOffsets) {
  // The list starts as a null array with count 0; the call grows it through these two pointers,
  // and the caller frees it with std::free.
  uint32_t count = 0;
  BadPixelEntry* entries = nullptr;
  // The offsets come first and the position near the end: 10 + 3 = 13 and 20 - 4 = 16 are what is
  // stored.
  ASSERT_EQ(KV_OK, ztAddBadPixelEntry(3, -4, &count, &entries, 10, 20, kBplDarkPoint));
  ASSERT_EQ(KV_OK, ztAddBadPixelEntry(3, -4, &count, &entries, 11, 20, kBplHotPoint));
  // Duplicates are judged after the offsets are added: 13 + 0 and 16 + 0 meet the first entry at
  // (13, 16). The call still answers KV_OK, and the first entry keeps its kind.
  ASSERT_EQ(KV_OK, ztAddBadPixelEntry(0, 0, &count, &entries, 13, 16, kBplBrightPoint))
      << "the position of the first entry: not added";
  ASSERT_EQ(2u, count);
  EXPECT_EQ((Pixel{kBplDarkPoint, 13, 16}), (Pixel{entries[0].kind, entries[0].x, entries[0].y}));
  EXPECT_EQ((Pixel{kBplHotPoint, 14, 16}), (Pixel{entries[1].kind, entries[1].x, entries[1].y}));
  EXPECT_EQ(0u, entries[1].correction_count);
  std::free(entries);
}

TEST(BadPixelsListEntries, ColumnsAndRowsFillTheirLengthWithTheContextsOffsetsAndNoDuplicates) {
  // Adding columns and rows needs no open handle: a zeroed camera record with its family and
  // offsets set is enough.
  auto camera = std::make_unique<_CAMERA>();
  std::memset(static_cast<void*>(camera.get()), 0, sizeof(_CAMERA));
  camera->model_family = kZtFamily;
  *ztctx::bpl_x_offset(camera.get()) = 100;
  *ztctx::bpl_y_offset(camera.get()) = 200;
  BADPIXELSTATISTICS list{};
  // The arguments are the position, then the length: column 5 with length 3 becomes x = 105 and y
  // = 200 to 202.
  ASSERT_EQ(KV_OK, ztAddBadColumn(camera.get(), &list, 5, 3));
  // Row 1 with length 7 covers x = 100 to 106 at y = 201. The cell (105, 201) is already listed as
  // a column pixel, so 3 + 7 - 1 = 9 entries remain and the crossing keeps the column's kind.
  ASSERT_EQ(KV_OK, ztAddBadRow(camera.get(), &list, 1, 7));  // crosses the column at (5, 1)
  EXPECT_EQ((std::vector<Pixel>{{kBplColumnPixel, 105, 200},
                                {kBplColumnPixel, 105, 201},
                                {kBplColumnPixel, 105, 202},
                                {kBplRowPixel, 100, 201},
                                {kBplRowPixel, 101, 201},
                                {kBplRowPixel, 102, 201},
                                {kBplRowPixel, 103, 201},
                                {kBplRowPixel, 104, 201},
                                {kBplRowPixel, 106, 201}}),
            Pixels(list));
  ASSERT_EQ(KV_OK, ztAddBadColumn(camera.get(), &list, 9, 0));
  EXPECT_EQ(9u, list.entry_count) << "a column of no length";
  std::free(list.entries);
}

// ---- the parser ------------------------------------------------------------------

// The harness's virtual camera, whose context the parser takes.
class BadPixelsListCamera : public ::testing::Test {
 protected:
  // The camera pointer comes from the opened handle, so the geometry and the mode rows can be
  // written only after Open has succeeded.
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(kZtCode);
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    SetGeometry(Geometry{});
    // The evaluation after a parse queries the current mode: one unbinned
    // 16 x 16 mode from the context's mode rows.
    kvtest::InstallSquareMode(camera_, 16);
  }
  // Runs even when SetUp stopped at a null handle, hence the check. Both lists are freed while the
  // camera still exists, then the handle is closed, and the harness goes last.
  void TearDown() override {
    if (handle_ != nullptr) {
      std::free(list_.entries);
      ztReleaseBadPixelsList(handle_, ztBadPixelsListOf(camera_));
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    harness_.reset();
  }

  // The context values the parser reads.
  struct Geometry {
    uint32_t family = kZtFamily;
    int32_t x_offset = 0;
    int32_t y_offset = 0;
    // With fields this gives the length of a column for the zt family: 3 x 2 makes rows 0 to 5.
    int32_t vrecord = 0;
    int32_t fields = 0;
    // The length of a column for the other families; the zt family ignores it.
    int32_t vfield = 0;
  };
  void SetGeometry(const Geometry& g) {
    camera_->model_family = g.family;
    *ztctx::bpl_x_offset(camera_) = g.x_offset;
    *ztctx::bpl_y_offset(camera_) = g.y_offset;
    *ztctx::vrecord(camera_) = g.vrecord;
    *ztctx::fields(camera_) = g.fields;
    comStateOf(camera_)->Vfield = g.vfield;
  }

  // Parses into the test's list (its earlier entries freed first).
  int32_t Parse(const std::string& text, uint32_t colour = 0) {
    // The test owns the entries of list_, which are malloc'ed memory. Only the pointer is cleared
    // here; the counts of the previous parse stay until the parser starts the record afresh.
    std::free(list_.entries);
    list_.entries = nullptr;
    return ztParseBadPixelsList(handle_, text.c_str(), &list_, colour);
  }

  // Makes the context's list hold these entries.
  void SetContextList(const std::vector<Pixel>& pixels, bool active_area) {
    ASSERT_TRUE(kvtest::SetLegacyBadPixelList(handle_, camera_, pixels, active_area));
  }

  // The zt writer's text for the context's list, in a roomy buffer.
  std::string Write(const char* sensor, uint32_t serial, int32_t* result) {
    // The writer appends to the text already in the buffer, so the zero fill makes it start from
    // an empty one.
    std::vector<char> buffer(1 << 20, '\0');
    *result = zt_WriteBadPixelsListText(camera_, buffer.data(), buffer.size(), sensor, serial);
    // Copies up to the first terminator, whatever the result was; callers check the result
    // themselves.
    return buffer.data();
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  // Borrowed from the handle, so it must not be used after ztUninitialize.
  _CAMERA* camera_ = nullptr;
  // Separate from the list inside the camera's context: parses go here, while the writer reads the
  // context's list.
  BADPIXELSTATISTICS list_{};
};

using BadPixelsListParser = BadPixelsListCamera;

// Two header lines, from which the cases below count on: "Active area" makes three, after which a
// foreign line is refused. With a points total as the fourth, a foreign line ends the list without
// an error.
const std::string kHead = "Kodak KAI-2020 CCD Image Sensor\nSerial Number 12\n";

TEST_F(BadPixelsListParser, TheStateTable) {
  using G = Geometry;
  struct Case {
    const char* what;
    std::string text;
    int32_t result;
    // In the order of the text, with the end marker last; empty for each refused text. A position
    // named twice appears once, with the kind of its first line.
    std::vector<Pixel> pixels;
    // By default no offsets and zero lengths. With offsets (3, -4) a point at (5, 5) is stored as
    // (8, 1) and the end marker as (3, -4).
    G geometry = G{};
  };
  // The refused numbers sit where a careless conversion would go wrong: 4294967297 is 2^32 + 1 and
  // would become 1 in 32 bits, and 2147483647 fits by itself but not once the offset 3 is added.
  // Each section must also hold as many items as its total says, so a text that ends early is
  // refused.
  const Case cases[] = {
      {"three header lines, then another line", kHead + "Active area\nsomething else\n",
       KV_INVALID_BPL, {}},
      {"a points total of 0 as the fourth header line, then another line ends the list",
       kHead + "Active area\nPOINTS total : 0\nDark Point at 1, 2\nnot (a list\n", KV_OK, {kEnd}},
      {"points after three header lines, then another line",
       kHead + "POINTS total : 1\nDark Point at 1, 2\nno key here\n", KV_INVALID_BPL, {}},
      {"blank lines and CR LF are skipped",
       "\r\n  \t \r\n" + kHead + "\t\nPOINTS total : 1\r\n\r\nDark Point at 1, 2\r\n", KV_OK,
       {{kBplDarkPoint, 1, 2}, kEnd}},
      {"two point lines at one position give one entry",
       kHead + "POINTS total : 3\nDark Point at 5, 6\nBright Point at 5, 6\n"
               "HighDPIX Point at 7, 8\n",
       KV_OK, {{kBplDarkPoint, 5, 6}, {kBplHotPoint, 7, 8}, kEnd}},
      {"clusters, then a section after them",
       kHead + "CLUSTERS total : 2\nCluster at (10, 10)\n10 10\n11 10\nCluster at (20, 20)\n"
               "20 20\nPOINTS total : 1\nBright Point at 1, 1\n",
       KV_OK,
       {{kBplClusterPixel, 10, 10}, {kBplClusterPixel, 11, 10}, {kBplClusterPixel, 20, 20},
        {kBplBrightPoint, 1, 1}, kEnd}},
      {"a cluster section without its head", kHead + "CLUSTERS total : 1\n10 10\n",
       KV_INVALID_BPL, {}},
      {"a cluster section with a stray line", kHead + "CLUSTERS total : 2\nCluster at 1, 1\n"
                                                      "1 1\nColumn at 4\n",
       KV_INVALID_BPL, {}},
      {"a column fills Vrecord x Fields (zt)", kHead + "COLUMNS total : 1\nColumn at 7\n", KV_OK,
       {{kBplColumnPixel, 7, 0}, {kBplColumnPixel, 7, 1}, {kBplColumnPixel, 7, 2},
        {kBplColumnPixel, 7, 3}, {kBplColumnPixel, 7, 4}, {kBplColumnPixel, 7, 5}, kEnd},
       G{kZtFamily, 0, 0, 3, 2, 50}},
      {"a column fills Vfield (other families)", kHead + "COLUMNS total : 1\nColumn at 7\n",
       KV_OK,
       {{kBplColumnPixel, 7, 0}, {kBplColumnPixel, 7, 1}, {kBplColumnPixel, 7, 2}, kEnd},
       G{kZfFamily, 0, 0, 30, 2, 3}},
      {"a stray line among the columns", kHead + "COLUMNS total : 2\nColumn at 7\nRow at 3\n",
       KV_INVALID_BPL, {}, G{kZtFamily, 0, 0, 3, 2, 0}},
      {"offsets move every entry and the end marker, which is last",
       kHead + "POINTS total : 2\nDark Point at 1, 2\nDark Point at 5, 5\n", KV_OK,
       {{kBplDarkPoint, 4, -2}, {kBplDarkPoint, 8, 1}, {kBplEnd, 3, -4}},
       G{kZtFamily, 3, -4, 0, 0, 0}},
      {"a point line that is not one", kHead + "POINTS total : 2\nDark Point at 1, 2\n"
                                               "Column at 4\n",
       KV_INVALID_BPL, {}},
      {"a points section cut short by the end of the text",
       kHead + "POINTS total : 2\nDark Point at 1, 2\n", KV_INVALID_BPL, {}},
      {"a points total too big for its type", kHead + "POINTS total : 99999999999\n",
       KV_INVALID_BPL, {}},
      {"a negative points total", kHead + "POINTS total : -1\n", KV_INVALID_BPL, {}},
      {"a columns total too big for its type", kHead + "COLUMNS total : 4294967297\n",
       KV_INVALID_BPL, {}},
      {"a coordinate too big for its type", kHead + "POINTS total : 1\n"
                                                    "Dark Point at 99999999999, 1\n",
       KV_INVALID_BPL, {}},
      {"a coordinate beyond int32 with the offset",
       kHead + "POINTS total : 1\nDark Point at 2147483647, 1\n", KV_INVALID_BPL, {},
       G{kZtFamily, 3, 0, 0, 0, 0}},
      {"a VAB beyond float", kHead + "VAB 1e39\n", KV_INVALID_BPL, {}},
      {"a VAB that is no number", kHead + "VAB nan\n", KV_INVALID_BPL, {}},
      {"an infinite VAB", kHead + "VAB -inf\n", KV_INVALID_BPL, {}},
      {"a VAB without value", kHead + "VAB\n", KV_INVALID_BPL, {}},
      {"a sensor line without the sensor", "#\n", KV_INVALID_BPL, {}},
      {"a serial line without the serial", "Serial Number\n", KV_INVALID_BPL, {}},
      {"a total without its count", kHead + "POINTS total\n", KV_INVALID_BPL, {}},
      {"an empty text", "", KV_OK, {kEnd}},
  };
  for (const Case& c : cases) {
    // Must come before the parse, which reads family, offsets and lengths from the context.
    SetGeometry(c.geometry);
    EXPECT_EQ(c.result, Parse(c.text)) << c.what;
    EXPECT_EQ(c.pixels, Pixels(list_)) << c.what;
    // Pixels() is empty when either the pointer is null or the count is 0, so the two are checked
    // one by one: a refused parse must clear both.
    if (c.result != KV_OK) {
      EXPECT_EQ(nullptr, list_.entries) << c.what << ": the entries are freed";
      EXPECT_EQ(0u, list_.entry_count) << c.what;
    }
  }
}

TEST_F(BadPixelsListParser, HeaderLinesFillTheRecordAndTheContext) {
  // Both switches start opposite to what the first text should leave, so a parser that did not
  // touch them would be noticed.
  ztProfileStateOf(camera_)->bpl_active_area = 1;
  *ztctx::do_bpc(camera_) = 0;
  // The text has no "Active area" line, so that switch must end up 0. The second DoBPCauto line
  // carries a word instead of a number and must keep the 1 set by the line before.
  ASSERT_EQ(KV_OK, Parse("SONY ICX-285AL CCD Image Sensor\nEastman Kodak Co.\n"
                         "Serial Number : 4711\nVAB 12.5\nDoBPCauto 1\nDoBPCauto on\n"
                         "CLUSTERS total : 1\nCluster at 3, 3\n3 3\n4 4\n"
                         "POINTS total : 1\nHighDPIX Point at 9, 9\n",
                         7));
  EXPECT_STREQ("ICX-285AL", list_.sensor);
  EXPECT_STREQ("4711", list_.serial);
  EXPECT_EQ(12.5f, list_.vab);
  EXPECT_EQ(7u, list_.colour);
  EXPECT_EQ(1, list_.points);
  EXPECT_EQ(1, list_.clusters);
  EXPECT_EQ(2, list_.cluster_pixels);
  EXPECT_EQ(0, list_.columns);
  // Two cluster pixels, one point and the end marker. The marker is an entry but no pixel to
  // correct, hence 3 corrected pixels.
  EXPECT_EQ(4u, list_.entry_count);
  EXPECT_EQ(3u, bpl_CorrectedPixels(&list_));
  EXPECT_EQ(1u, *ztctx::do_bpc(camera_)) << "DoBPCauto sets the switch; a word leaves it";
  EXPECT_EQ(0u, ztProfileStateOf(camera_)->bpl_active_area) << "cleared at the start";

  // Neither a serial line nor any section is required, and the second parse turns both switches
  // the other way.
  ASSERT_EQ(KV_OK, Parse("MICRON MT9 sensor\nActive area\nDoBPCauto 0\n"));
  EXPECT_STREQ("MT9", list_.sensor);
  EXPECT_EQ(1u, ztProfileStateOf(camera_)->bpl_active_area);
  EXPECT_EQ(0u, *ztctx::do_bpc(camera_));
}

TEST_F(BadPixelsListParser, AParsedListHasItsNeighboursChosen) {
  // The two points are side by side, so each is a listed cell for the other and can't serve as its
  // neighbour.
  const std::string text = kHead + "POINTS total : 2\nDark Point at 5, 5\nDark Point at 6, 5\n";
  struct Case {
    uint32_t colour;
    std::vector<std::pair<int32_t, int32_t>> offsets;  // of the point at (5, 5)
  };
  // Colour 0 looks at distance 1 first, where (6, 5) is listed, so (1, 0) drops out and three
  // offsets remain. Colour 1 starts at distance 2, where all four straight cells around (5, 5) are
  // free.
  const Case cases[] = {{0, {{-1, 0}, {0, 1}, {0, -1}}}, {1, {{2, 0}, {-2, 0}, {0, 2}, {0, -2}}}};
  for (const Case& c : cases) {
    ASSERT_EQ(KV_OK, Parse(text, c.colour));
    std::vector<std::pair<int32_t, int32_t>> offsets;
    for (uint32_t k = 0; k < list_.entries[0].correction_count; ++k) {
      offsets.emplace_back(list_.entries[0].dx[k], list_.entries[0].dy[k]);
    }
    EXPECT_EQ(c.offsets, offsets) << "colour " << c.colour;
  }
  // The evaluation's error is the parse's answer.
  camera_->camera_ftbl.GetModeEx = nullptr;
  // The list text is the one accepted above; without GetModeEx the current mode can't be queried,
  // and that error must reach the caller.
  EXPECT_NE(KV_OK, Parse(text));
}

TEST_F(BadPixelsListParser, WithoutAContextNothingIsDone) {
  BADPIXELSTATISTICS* out = nullptr;
  EXPECT_EQ(KV_ERRORCAMCONTEXT, ztParseBadPixelsList(nullptr, kHead.c_str(), &list_, 0));
  EXPECT_EQ(KV_ERRORCAMCONTEXT, ztReleaseBadPixelsList(nullptr, &list_));
  EXPECT_EQ(KV_ERRORCAMCONTEXT, ztGetBadPixelsList(nullptr, &out));
  EXPECT_EQ(KV_ERRORCAMCONTEXT, ztSaveBadPixelsList(nullptr));
  ASSERT_EQ(KV_OK, ztGetBadPixelsList(handle_, &out));
  // The caller gets a pointer to the context's own list and not a copy, so changes made through it
  // change the camera's list.
  EXPECT_EQ(ztBadPixelsListOf(camera_), out);
}

// File-level variables, because the function table takes a plain function pointer that can't carry
// test state.
int32_t g_saves = 0;
_CAMERA* g_saved_camera = nullptr;
int32_t RecordSave(ZTDEVICEHANDLE*, _CAMERA* camera) {
  ++g_saves;
  g_saved_camera = camera;
  // An arbitrary answer, different from the codes tested here, to show that the entry's result is
  // passed on unchanged.
  return 44;
}

TEST_F(BadPixelsListParser, TheSaveGoesToTheFamilysEntry) {
  // An empty table entry is answered with KV_NOT_SUPPORTED and not called.
  camera_->camera_ftbl.SaveBadPixelsList = nullptr;
  EXPECT_EQ(KV_NOT_SUPPORTED, ztSaveBadPixelsList(handle_));
  camera_->camera_ftbl.SaveBadPixelsList = RecordSave;
  g_saves = 0;
  EXPECT_EQ(44, ztSaveBadPixelsList(handle_));
  EXPECT_EQ(1, g_saves);
  EXPECT_EQ(camera_, g_saved_camera);
  // Takes the recorder out of the table before TearDown closes the handle.
  camera_->camera_ftbl.SaveBadPixelsList = nullptr;
}

TEST_F(BadPixelsListParser, AReleaseFreesAndZeroesTheRecord) {
  // Gives the record a value, a count and an entry array, so that the release has something to
  // clear.
  ASSERT_EQ(KV_OK, Parse(kHead + "VAB 2\nPOINTS total : 1\nDark Point at 1, 1\n"));
  ASSERT_EQ(KV_OK, ztReleaseBadPixelsList(handle_, &list_));
  const BADPIXELSTATISTICS zero{};
  // Compares the whole record bytewise, including the entries pointer. A null pointer there also
  // means that the free in TearDown does nothing.
  EXPECT_EQ(0, std::memcmp(&zero, &list_, sizeof(list_)));
}

// ---- the zt writer and texts read back ---------------------------------------------

using BadPixelsText = BadPixelsListCamera;

TEST_F(BadPixelsText, TheZtFamilysEntrySetHoldsTheWriter) {
  // Ties the function called directly in these tests to the one reached through the family's entry
  // set.
  EXPECT_EQ(&zt_WriteBadPixelsListText, ztFamilyEntrySet()->WriteBadPixelsListText);
}

TEST_F(BadPixelsText, RandomListsReadBackToTheSameEntries) {
  // Point kinds only: the writer puts out no columns, so a list holding those would not read back
  // equal.
  const uint32_t kinds[] = {kBplDarkPoint, kBplHotPoint, kBplBrightPoint};
  struct Case {
    const char* sensor;
    const char* maker;
    bool active_area;
  };
  const Case cases[] = {{"KAI-2020", "Kodak", false}, {"KAI-4022M", "Kodak", true},
                        {"ICX-285AL", "SONY", true},  {"icx-674", "SONY", false}};
  // A fixed seed gives the same lists on each run, so a failure can be repeated.
  std::mt19937 random(189);
  for (const Case& c : cases) {
    for (int round = 0; round < 5; ++round) {
      const size_t count = 1 + random() % 300;
      // Positions must be distinct: the parser drops a repeated one, and the list read back would
      // be shorter than the one written.
      std::set<std::pair<int32_t, int32_t>> used;
      std::vector<Pixel> pixels;
      while (pixels.size() < count) {
        // (0, 0) is where the end marker goes.
        const int32_t x = 1 + static_cast<int32_t>(random() % 4000);
        const int32_t y = static_cast<int32_t>(random() % 3000);
        if (!used.insert({x, y}).second) continue;
        pixels.push_back({kinds[random() % 3], x, y});
      }
      // The parser adds the marker after the points, so the expected list needs it last too.
      pixels.push_back(kEnd);
      SetContextList(pixels, c.active_area);
      const uint32_t serial = random();
      int32_t written = -1;
      const std::string text = Write(c.sensor, serial, &written);
      ASSERT_EQ(KV_OK, written) << c.sensor;
      EXPECT_EQ(0u, text.find(std::string(c.maker) + " " + c.sensor + " CCD Image Sensor\n"))
          << text.substr(0, 80);

      // Set to the opposite of what the text says, so the check after the parse can't pass on a
      // value left over from the writing.
      ztProfileStateOf(camera_)->bpl_active_area = c.active_area ? 0 : 1;
      ASSERT_EQ(KV_OK, Parse(text)) << c.sensor << "\n" << text.substr(0, 200);
      EXPECT_EQ(pixels, Pixels(list_)) << c.sensor;
      EXPECT_EQ(static_cast<int32_t>(count), list_.points);
      EXPECT_EQ(count, bpl_CorrectedPixels(&list_));
      EXPECT_STREQ(c.sensor, list_.sensor);
      // The serial is written as a signed number: 4294967295 appears as -1. About half of the
      // random serials take that form.
      EXPECT_EQ(std::to_string(static_cast<int32_t>(serial)), list_.serial);
      EXPECT_EQ(c.active_area ? 1u : 0u, ztProfileStateOf(camera_)->bpl_active_area);
    }
  }
}

TEST_F(BadPixelsText, AListWhoseDuplicateLinesCollapsedReloadsEqual) {
  // Four lines but two positions. The first line at each position decides the kind: dark at (5, 6)
  // and hot at (7, 8).
  ASSERT_EQ(KV_OK, Parse(kHead + "POINTS total : 4\nDark Point at 5, 6\nBright Point at 5, 6\n"
                                 "HighDPIX Point at 7, 8\nDark Point at 7, 8\n"));
  // The record keeps the total stated in the text, not the number of entries that were added.
  ASSERT_EQ(4, list_.points);
  const std::vector<Pixel> read = Pixels(list_);
  ASSERT_EQ((std::vector<Pixel>{{kBplDarkPoint, 5, 6}, {kBplHotPoint, 7, 8}, kEnd}), read);
  // The camera's list becomes the one read.
  BADPIXELSTATISTICS* context = ztBadPixelsListOf(camera_);
  // The context's old entries are freed before its record is overwritten, as the pointer to them
  // would otherwise be lost.
  ztReleaseBadPixelsList(handle_, context);
  *context = list_;
  // The copy above took over the entry array. Clearing list_ leaves one owner, so the next Parse
  // does not free what the context now holds.
  list_ = BADPIXELSTATISTICS{};

  int32_t written = -1;
  const std::string text = Write("KAI-2020", 12, &written);
  ASSERT_EQ(KV_OK, written);
  // The writer counts what it writes, 2, and not the stored points value of 4. With the old total
  // the parser would expect two more lines and refuse the text.
  EXPECT_NE(std::string::npos, text.find("POINTS total : 2\n")) << text;
  ASSERT_EQ(KV_OK, Parse(text)) << text;
  EXPECT_EQ(read, Pixels(list_));
}

TEST_F(BadPixelsText, AnEntryWithTwoKindsWritesTwoLinesAndReadsBackAsOne) {
  // One entry with two kind bits gives one line for each kind, and the written total counts lines,
  // so it is 2.
  SetContextList({{kBplDark | kBplBright | kBplCorrect, 1, 2}, kEnd}, true);
  const std::string before = "an earlier text\n";
  std::vector<char> buffer(4096, '\0');
  // The copy includes the terminator, which marks where the writer appends.
  std::memcpy(buffer.data(), before.c_str(), before.size() + 1);
  ASSERT_EQ(KV_OK, zt_WriteBadPixelsListText(camera_, buffer.data(), buffer.size(), "KAI-1", 7));
  const std::string text = buffer.data();
  EXPECT_EQ(before +
                "Kodak KAI-1 CCD Image Sensor\nSerial Number 7\nActive area\nPOINTS total : 2\n"
                "Dark Point at 1, 2\nBright Point at 1, 2\n",
            text);
  // The earlier text is cut off so that the parser sees the list alone. Its second line repeats
  // the position, so one dark point is left.
  ASSERT_EQ(KV_OK, Parse(text.substr(before.size())));
  EXPECT_EQ((std::vector<Pixel>{{kBplDarkPoint, 1, 2}, kEnd}), Pixels(list_));
  EXPECT_EQ(1u, ztProfileStateOf(camera_)->bpl_active_area);
}

TEST_F(BadPixelsText, AListWithoutPointsIsTheHeaderAlone) {
  // A column pixel gives neither a line nor a total, and the writer still succeeds.
  SetContextList({{kBplColumnPixel, 4, 0}, kEnd}, false);
  int32_t written = -1;
  // The serial 0xFFFFFFFF is written as a signed number, hence -1.
  EXPECT_EQ("SONY ICX-1 CCD Image Sensor\nSerial Number -1\n",
            Write("ICX-1", 0xFFFFFFFFu, &written));
  EXPECT_EQ(KV_OK, written);
}

TEST_F(BadPixelsText, AnotherSensorOrAShortBufferLeavesTheTextAsItWas) {
  SetContextList({{kBplHotPoint, 10, 20}, {kBplDarkPoint, 30, 40}, kEnd}, true);
  const std::string before = "kept\n";
  const std::string list =
      "Kodak KAI-2020 CCD Image Sensor\nSerial Number 9\nActive area\nPOINTS total : 2\n"
      "HighDPIX Point at 10, 20\nDark Point at 30, 40\n";
  // The smallest size that works: the earlier text, the new text and one terminator.
  const size_t exact = before.size() + list.size() + 1;
  struct Case {
    const char* what;
    const char* sensor;
    size_t size;
    int32_t result;
    std::string text;
  };
  const Case cases[] = {
      {"another sensor", "MT9P031", exact, KV_INVALID_BPL, before},
      {"no sensor", nullptr, exact, KV_INVALID_BPL, before},
      {"a buffer one byte short", "KAI-2020", exact - 1, KV_BUFFER_SIZE_TOO_SMALL, before},
      {"a buffer no longer than the text", "KAI-2020", before.size(), KV_BUFFER_SIZE_TOO_SMALL,
       ""},
      {"a buffer just large enough", "KAI-2020", exact, KV_OK, before + list},
  };
  for (const Case& c : cases) {
    // The memory is 16 bytes longer than the largest size passed in, so a write beyond the given
    // size lands on a '#' and not outside the vector.
    std::vector<char> buffer(exact + 16, '#');
    std::memcpy(buffer.data(), before.c_str(), before.size() + 1);
    EXPECT_EQ(c.result, zt_WriteBadPixelsListText(camera_, buffer.data(), c.size, c.sensor, 9))
        << c.what;
    // When the size equals the text's length, the terminator lies outside the stated buffer. That
    // case therefore compares the bytes of the earlier text, and its empty expected string is not
    // used.
    if (c.size > before.size()) {
      EXPECT_EQ(c.text, std::string(buffer.data())) << c.what;
    } else {
      EXPECT_EQ(0, std::memcmp(before.data(), buffer.data(), before.size())) << c.what;
    }
    // Starts past the terminator that the test itself copied in: with size 5 and the 5 characters
    // of "kept\n", index 5 holds that terminator and the check begins at 6.
    for (size_t i = std::max(c.size, before.size() + 1); i < buffer.size(); ++i) {
      ASSERT_EQ('#', buffer[i]) << c.what << ": written past the size at " << i;
    }
  }
}

}  // namespace
}  // namespace bad_pixels_list_test
