// The parameter-context text: its table, the line writer, the export over a
// parameter store installed behind the public entry points (with selectors
// and ":settable"), the line parser, and export/parse round trips.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "kvApi/kvTypedParams.h"
#include "kvApi/kvApiEntry.h"
#include "kvApi/kvapihelpers.h"
#include "platform/kv_log.h"
#include "platform/text_convert.h"
#include "tests/support/log_capture.h"

namespace {

// An arbitrary non-null value that the fake store only compares. A call that reaches the store
// with another handle gets KV_INVALID_ARG.
KVHANDLE const kHandle = reinterpret_cast<KVHANDLE>(0x5252);

// Copies the object representation, so comparisons through it are exact: 0.0f and -0.0f compare
// equal as floats but differ here.
uint32_t FloatBits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

float BitsFloat(uint32_t bits) {
  float value = 0;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Walks the table until GetRow refuses the index, so it needs no row count. It compares names
// without their domain and returns the first match. For an absent name it returns -1, which GetRow
// and WriteRow refuse in turn.
int RowIndex(const char* name) {
  kvApiParametersContextRow row{};
  for (int i = 0; kvApiParametersContext_GetRow(nullptr, i, &row); ++i) {
    if (std::strcmp(row.name, name) == 0) return i;
  }
  return -1;
}

// getline drops each "\n", and a text ending in "\n" adds no empty last element, so the size of
// the result is the number of exported lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// ---------------------------------------------------------------------------
// A camera's parameters as the public entry points see them: plain values,
// two selectors with the positions they offer, and the binning and
// decimation values kept per selector position.

struct Store {
  // Kept as bits and not as floats, so one map serves a 4-byte read of either type and the round
  // trip can compare without rounding.
  std::map<std::string, uint32_t> values;  // plain parameters, raw 4 bytes
  // A name counts as a selector exactly when it is a key here. The set holds the positions that
  // StoreSet accepts, and clearing the map gives a camera without selectors.
  std::map<std::string, std::set<int32_t>> positions;  // per selector
  // The current position, which decides the group that StoreGet reads from. A ":settable" query
  // leaves it alone.
  std::map<std::string, int32_t> selected;             // per selector
  // (selector, position) -> readable values of that position
  std::map<std::pair<std::string, int32_t>, std::map<std::string, int32_t>> grouped;
  // Affects reads only: StoreSet does not look here, so a selector can be unreadable and still be
  // moved.
  std::map<std::string, int32_t> failing;  // name -> code of its read
  // Recorded before the name and position are judged, so refused sets and ":settable" queries
  // appear here too, in call order.
  std::vector<std::string> sets;           // "name=value" of each set
  std::vector<std::string> type_errors;    // reads with an unexpected type
};
// The entry table holds plain functions with no argument for the store, so they reach it through
// this pointer. It must be set before a call goes through the table, because StoreGet and StoreSet
// dereference it unchecked.
Store* g_store = nullptr;

// Goes by prefix alone, so "binning_selector" itself also maps to "binning_selector". StoreGet
// therefore has to look at the selectors before it asks here.
const char* SelectorOf(const std::string& name) {
  if (name.rfind("binning_", 0) == 0) return "binning_selector";
  if (name.rfind("decimation_", 0) == 0) return "decimation_selector";
  return nullptr;
}

// Takes the expected type from the same table that the export uses. Image rows and unlisted names
// give false, so StoreGet expects an integer read for them.
bool IsFloatParam(const std::string& name) {
  const int index = RowIndex(name.c_str());
  kvApiParametersContextRow row{};
  return index >= 0 && kvApiParametersContext_GetRow(nullptr, index, &row) &&
         row.domain == kvApiPar && row.type == kvTypeFloat;
}

int32_t StoreGet(KVHANDLE handle, const char* name, void* value, uint32_t* size,
                 uint32_t* type) {
  Store& s = *g_store;
  if (handle != kHandle || value == nullptr || *size != 4) return KV_INVALID_ARG;
  const std::string key(name);
  // An injected failure comes before the type check and the lookups, so it works for plain values,
  // selectors and grouped values alike, and the caller's buffer stays unwritten.
  if (auto f = s.failing.find(key); f != s.failing.end()) return f->second;
  const uint32_t expected_type = IsFloatParam(key) ? kvTypeFloat : kvTypeInteger;
  // A wrong type is noted but the read still succeeds, so the export runs to its end and a test
  // can look at the whole list afterwards.
  if (*type != expected_type) s.type_errors.push_back(key);
  if (s.positions.count(key) != 0) {
    std::memcpy(value, &s.selected[key], 4);
    return KV_OK;
  }
  // The same name answers differently as the selector moves: binning_vertical reads 101 at
  // position 0 and 201 at position 1. A value missing from the current group is unsupported, while
  // a missing plain value is unknown.
  if (const char* selector = SelectorOf(key)) {
    const auto& group = s.grouped[{selector, s.selected[selector]}];
    auto found = group.find(key);
    if (found == group.end()) return KV_NOT_SUPPORTED_PARAM;
    std::memcpy(value, &found->second, 4);
    return KV_OK;
  }
  auto found = s.values.find(key);
  if (found == s.values.end()) return KV_UNKNOWN_PARAM;
  std::memcpy(value, &found->second, 4);
  return KV_OK;
}

int32_t StoreSet(KVHANDLE handle, const char* name, const void* value, uint32_t size,
                 uint32_t type) {
  Store& s = *g_store;
  if (handle != kHandle || size != 4 || type != kvTypeInteger) return KV_INVALID_ARG;
  int32_t number = 0;
  std::memcpy(&number, value, 4);
  std::string key(name);
  s.sets.push_back(key + "=" + std::to_string(number));
  bool settable_query = false;
  // The suffix is cut off so that a query is judged by the same rules as a real set:
  // "binning_selector:settable" becomes "binning_selector". Another suffix is an invalid argument.
  if (const size_t colon = key.find(':'); colon != std::string::npos) {
    if (key.substr(colon) != ":settable") return KV_INVALID_ARG;
    key.resize(colon);
    settable_query = true;
  }
  auto offered = s.positions.find(key);
  // Two different refusals: a name that is no selector gives KV_NOT_SUPPORTED, a selector without
  // this position gives KV_NOT_SUPPORTED_PARAM. The restore test relies on the second code coming
  // back from the export.
  if (offered == s.positions.end()) return KV_NOT_SUPPORTED;
  if (offered->second.count(number) == 0) return KV_NOT_SUPPORTED_PARAM;
  // A query must not move the selector, or an export that only asks would change which group is
  // read.
  if (!settable_query) s.selected[key] = number;
  return KV_OK;
}

// A colour camera with every position of both selectors, the binning
// selector at 1 and the decimation selector at 2.
Store FullStore() {
  Store s;
  for (int i = 0; i < kvApiParametersContext_RowCount(); ++i) {
    kvApiParametersContextRow row{};
    kvApiParametersContext_GetRow(nullptr, i, &row);
    if (row.domain == kvApiPar && !row.skip_export) {
      // Multiples of 0.25 this small are exact floats with short texts: row 0 holds 0.25 and row
      // 21 holds 0.25 * 22 = 5.5. The row number can thus be told from the value.
      s.values[row.name] = FloatBits(0.25f * static_cast<float>(i + 1));
    }
  }
  s.positions["binning_selector"] = {0, 1, 2};
  s.positions["decimation_selector"] = {0, 1, 2};
  s.selected["binning_selector"] = 1;
  s.selected["decimation_selector"] = 2;
  // Each value encodes its position and its place in the group. n runs on from the first list to
  // the second, so binning takes 1 to 6 and decimation 7 to 10, negated. Position 0 gives
  // binning_vertical = 101, position 2 gives decimation_horizontal_pattern = -(300 + 10) = -310. A
  // value read under the wrong position shows at once.
  for (int32_t p = 0; p < 3; ++p) {
    int32_t n = 1;
    for (const char* name : {"binning_vertical", "binning_vertical_mode",
                             "binning_vertical_pattern", "binning_horizontal",
                             "binning_horizontal_mode", "binning_horizontal_pattern"}) {
      s.grouped[{"binning_selector", p}][name] = 100 * (p + 1) + n++;
    }
    for (const char* name : {"decimation_vertical", "decimation_vertical_pattern",
                             "decimation_horizontal", "decimation_horizontal_pattern"}) {
      s.grouped[{"decimation_selector", p}][name] = -(100 * (p + 1) + n++);
    }
  }
  return s;
}

// Random bytes make neighbouring fields differ, so a read at a wrong offset is very likely to
// show. A seed gives the same record on each run. Pointer, size and gain_ratio are overwritten
// afterwards, since random bits there could be a wild address, a refused size or a NaN.
KV_IMG FilledRecord(uint32_t seed) {
  KV_IMG img{};
  std::mt19937 random(seed);
  auto* bytes = reinterpret_cast<uint8_t*>(&img);
  for (size_t i = 0; i < sizeof(img); ++i) bytes[i] = static_cast<uint8_t>(random());
  img.image_data = nullptr;
  img.size = sizeof(KV_IMG);
  img.gain_ratio = 1.75f;
  return img;
}

// Puts the fake store behind the public entry points for the length of one test. Each test starts
// from a fresh FullStore, which it may alter before it exports.
class ParametersContextExport : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = FullStore();
    // The store must be in place before the table is installed, because its functions read g_store
    // on their first call.
    g_store = &store_;
    previous_ = KvApiSetEntryTable(&table_);
    img_ = FilledRecord(7);
  }
  void TearDown() override {
    // The earlier table goes back first, and only then is the pointer cleared, so at no point is
    // StoreGet or StoreSet installed over a null store. Both happen before store_ and table_ are
    // destroyed.
    KvApiSetEntryTable(previous_);
    g_store = nullptr;
  }

  // The whole text through a buffer of the size a query reports.
  std::string Export() {
    // Two calls, the first with a null buffer to learn the size. Together they go over the camera
    // three times, which the test of the recorded sets counts on.
    uint32_t size = 0;
    EXPECT_EQ(KV_OK, kvParametersContextListExport(kHandle, nullptr, &size, &img_));
    std::vector<char> text(size);
    EXPECT_EQ(KV_OK, kvParametersContextListExport(kHandle, text.data(), &size, &img_));
    return std::string(text.data());
  }

  Store store_;
  KV_IMG img_{};
  const KvApiEntryTable table_ = {StoreGet, StoreSet, nullptr, nullptr};
  const KvApiEntryTable* previous_ = nullptr;
};

// ---------------------------------------------------------------------------
// Table

TEST(ParametersContextTable, RowsInOrderWithTheirPlaces) {
  // The rows fall into three runs: 0 to 21 are the 22 plain parameters, 22 to 59 the 38 fields of
  // the image record, and 60 to 71 the 12 selector and grouped rows. The line counts in the export
  // tests are built from these numbers.
  EXPECT_EQ(72, kvApiParametersContext_RowCount());
  struct Expect {
    int index;
    int32_t domain;
    const char* name;
    int32_t type;
    int32_t offset;
    uint8_t skip;
  } expected[] = {
      {0, kvApiPar, "wb_kr", kvTypeFloat, 0, 0},
      {21, kvApiPar, "ccMTX33", kvTypeFloat, 0, 0},
      {22, kvApiImg, "Area0Left", kvTypeInteger, 68, 0},
      {28, kvApiImg, "ActiveAreaWidth", kvTypeInteger, 92, 0},
      {41, kvApiImg, "ActiveAreaHeight", kvTypeInteger, 144, 0},
      {48, kvApiImg, "format", kvTypeInteger, 172, 0},
      {50, kvApiImg, "frm", kvTypeInteger, 20, 0},
      {54, kvApiImg, "transport_frm", kvTypeInteger, 64, 0},
      {59, kvApiImg, "gain_ratio", kvTypeFloat, 268, 0},
      {60, kvApiPar, "binning_selector", kvTypeInteger, 0, 1},
      {71, kvApiPar, "decimation_horizontal_pattern", kvTypeInteger, 0, 1},
  };
  for (const Expect& e : expected) {
    kvApiParametersContextRow row{};
    ASSERT_TRUE(kvApiParametersContext_GetRow(nullptr, e.index, &row)) << e.index;
    EXPECT_EQ(e.domain, row.domain) << e.name;
    EXPECT_STREQ(e.name, row.name);
    EXPECT_EQ(e.type, row.type) << e.name;
    // Only image rows have a place in the record; a parameter is read by name, so its offset is
    // not checked.
    if (e.domain == kvApiImg) {
      EXPECT_EQ(e.offset, row.offset) << e.name;
    }
    EXPECT_EQ(e.skip, row.skip_export) << e.name;
  }
  kvApiParametersContextRow row{};
  // 72 is the first index past the end. Loops such as RowIndex depend on GetRow returning false
  // there.
  EXPECT_FALSE(kvApiParametersContext_GetRow(nullptr, 72, &row));
  EXPECT_FALSE(kvApiParametersContext_GetRow(nullptr, -1, &row));

  // The parser takes the first row of a name: names are unique per domain.
  std::set<std::pair<int32_t, std::string>> seen;
  for (int i = 0; kvApiParametersContext_GetRow(nullptr, i, &row); ++i) {
    EXPECT_TRUE(seen.insert({row.domain, row.name}).second) << row.name;
  }
}

// ---------------------------------------------------------------------------
// Float text

TEST(ParametersContextFloatText, ShortestTextThatReadsBack) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {{0.5f, "0.5"},          {1.0f, "1"},
               {0.1f, "0.1"},          {1234.567f, "1234.567"},
               {1.2345678f, "1.2345678"}, {0.00390625f, "0.00390625"},
               {1e-06f, "1e-06"},      {100000.0f, "1e+05"},
               {-2.75f, "-2.75"},      {-0.0f, "-0"},
               {16777217.0f, "16777216"},  // not a float: its neighbour
               {3.4028235e38f, "3.4028235e+38"}};
  for (const Case& c : cases) {
    // The shared size constant has to hold the longest text of a float and its terminator.
    char text[kParametersContextFloatTextSize];
    const size_t length = FloatToRoundTripString(text, sizeof(text), c.value);
    EXPECT_STREQ(c.text, text) << c.text;
    EXPECT_EQ(std::strlen(c.text), length);
  }
  // Only when the text and its terminator fit.
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  // "0.25" takes 4 characters and a terminator. With 3 bytes nothing is written and the result is
  // 0; with exactly 5 it succeeds and returns 4, the length without the terminator.
  EXPECT_EQ(0u, FloatToRoundTripString(small, 3, 0.25f));
  EXPECT_EQ('x', small[0]);
  EXPECT_EQ(4u, FloatToRoundTripString(small, 5, 0.25f));
  EXPECT_EQ(0u, FloatToRoundTripString(nullptr, 32, 0.25f));
}

// Samples 50000 finite bit patterns from a fixed seed, so tiny, huge and subnormal values all get
// their turn and a failure can be repeated.
TEST(ParametersContextFloatText, EveryFloatReadsBackBitForBit) {
  std::mt19937 random(52);
  int tested = 0;
  while (tested < 50000) {
    const float value = BitsFloat(static_cast<uint32_t>(random()));
    // Infinities and NaNs are drawn again and not counted, since the round trip is only asked of
    // finite values.
    if (!std::isfinite(value)) continue;
    ++tested;
    char text[kParametersContextFloatTextSize];
    ASSERT_NE(0u, FloatToRoundTripString(text, sizeof(text), value));
    float back = 0;
    ASSERT_EQ(1, StringToFloat(text, &back)) << text;
    // Compared as bits, so a lost sign of -0.0f would fail here although the two floats compare
    // equal.
    ASSERT_EQ(FloatBits(value), FloatBits(back)) << text;
    // At most 9 significant digits (leading zeros are not).
    int digits = 0;
    // Stops at the exponent and passes over the sign and the point. A zero counts only once a
    // nonzero digit has been seen: "0.00390625" has 6 digits (3, 9, 0, 6, 2, 5). Nine significant
    // digits are enough to tell any two floats apart.
    for (const char* p = text; *p != '\0' && *p != 'e'; ++p) {
      const bool significant = (*p >= '1' && *p <= '9') || (*p == '0' && digits > 0);
      digits += significant ? 1 : 0;
    }
    ASSERT_LE(digits, 9) << text;
  }
}

// ---------------------------------------------------------------------------
// Writing lines

TEST(ParametersContextWrite, LinesOfEachTypeAndTheirLimits) {
  char buffer[400] = {};
  kvApiParametersContext ctx;
  kvApiParametersContext_Clear(&ctx);
  kvApiParametersContext_Attach(&ctx, buffer, sizeof(buffer));
  const float gain = 1.2345678f;
  const int32_t left = -17;
  const int32_t frm = 7;
  // WriteRow takes domain, name and type from the table row, while WriteParam takes name and type
  // from the caller and writes under kvApiPar, even for a name the table does not list.
  EXPECT_EQ(KV_OK, kvApiParametersContext_WriteRow(&ctx, RowIndex("wb_kg"), &gain));
  EXPECT_EQ(KV_OK, kvApiParametersContext_WriteRow(&ctx, RowIndex("Area3Left"), &left));
  EXPECT_EQ(KV_OK, kvApiParametersContext_WriteParam(&ctx, "any_name", &frm, kvTypeInteger));
  EXPECT_EQ(KV_OK, kvApiParametersContext_WriteParam(&ctx, "label", "abc", kvTypeString));
  // A command has no value to write: the call answers KV_OK but adds no line, so the expected text
  // ends with the label.
  EXPECT_EQ(KV_OK, kvApiParametersContext_WriteParam(&ctx, "cmd", &frm, kvTypeCommand));
  EXPECT_STREQ(
      "kvApiPar:wb_kg=1.2345678\nkvApiImg:Area3Left=-17\nkvApiPar:any_name=7\n"
      "kvApiPar:label=abc\n",
      buffer);

  // Indexes on both sides of the table and a null value are refused before anything is written.
  EXPECT_EQ(KV_INVALID_ARG, kvApiParametersContext_WriteRow(&ctx, 72, &frm));
  EXPECT_EQ(KV_INVALID_ARG, kvApiParametersContext_WriteRow(&ctx, -1, &frm));
  EXPECT_EQ(KV_INVALID_ARG, kvApiParametersContext_WriteRow(&ctx, 0, nullptr));
  kvApiParametersContext empty;
  kvApiParametersContext_Clear(&empty);
  // A valid buffer pointer with no capacity is refused as well.
  kvApiParametersContext_Attach(&empty, buffer, 0);
  EXPECT_EQ(KV_INVALID_ARG, kvApiParametersContext_WriteRow(&empty, 0, &gain));
}

TEST(ParametersContextWrite, StopsWhenFewerThan100BytesRemain) {
  // 150 bytes: the first line leaves more than 100, the second less.
  std::vector<char> buffer(150, '\0');
  kvApiParametersContext ctx;
  kvApiParametersContext_Clear(&ctx);
  kvApiParametersContext_Attach(&ctx, buffer.data(), 150);
  const std::string long_name(40, 'n');
  const int32_t one = 1;
  // The line takes 9 + 40 + 3 = 52 bytes: "kvApiPar:", the name, then "=1" and the newline. That
  // leaves 98 of the 150 bytes.
  EXPECT_EQ(KV_OK, kvApiParametersContext_WriteParam(&ctx, long_name.c_str(), &one,
                                                     kvTypeInteger));
  const size_t used = std::strlen(buffer.data());
  // More than 50 bytes used means fewer than 100 left, which is what the next write needs in order
  // to fail.
  ASSERT_GT(used, 50u);
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    // This line would be only 13 bytes and would fit into the 98 left. It is refused all the same,
    // because the writer asks for 100 free bytes whatever the length of the line.
    result = kvApiParametersContext_WriteParam(&ctx, "x", &one, kvTypeInteger);
  });
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_NE(std::string::npos,
            log.find("kvApiParametersContext Error: buffer too small for all context "
                     "(150 bytes)"))
      << log;
  // A refused write leaves the earlier text as it was, with no partial line after it.
  EXPECT_EQ(used, std::strlen(buffer.data()));
}

// ---------------------------------------------------------------------------
// Export

TEST_F(ParametersContextExport, SizeQueryExactBufferAndShortBuffer) {
  // The scratch buffer is large enough for the whole text, so this direct call gives the reference
  // that the public call is compared with.
  std::vector<char> big(kParametersContextScratchSize);
  uint32_t big_size = static_cast<uint32_t>(big.size());
  ASSERT_EQ(KV_OK, kvParametersContextListExportInternal(kHandle, big.data(), &big_size, &img_));
  const std::string reference(big.data());
  const uint32_t length = static_cast<uint32_t>(reference.size());
  // The reported sizes are larger than the text: a write reports its length plus 100, and a size
  // query adds another 100. The margin matters because the line writer wants 100 free bytes before
  // each line.
  EXPECT_EQ(length + 100, big_size);

  uint32_t size = 0;
  EXPECT_EQ(KV_OK, kvParametersContextListExport(kHandle, nullptr, &size, &img_));
  EXPECT_EQ(length + 200, size);

  for (uint32_t capacity : {length + 200, length + 100}) {
    // The filler shows that the export writes its own terminator; without one, the string built
    // from the buffer would run on into the '#' bytes.
    std::vector<char> text(capacity, '#');
    size = capacity;
    EXPECT_EQ(KV_OK, kvParametersContextListExport(kHandle, text.data(), &size, &img_))
        << capacity;
    EXPECT_EQ(length + 100, size);
    EXPECT_EQ(reference, std::string(text.data()));
  }

  // One byte below the smallest accepted capacity, length + 100.
  std::vector<char> text(length + 99, '#');
  size = length + 99;
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    result = kvParametersContextListExport(kHandle, text.data(), &size, &img_);
  });
  EXPECT_EQ(KV_BUFFER_SIZE_TOO_SMALL, result);
  // On this failure the size is set to what a query would report, so the caller can allocate and
  // call again.
  EXPECT_EQ(length + 200, size);
  EXPECT_NE(std::string::npos,
            log.find("kvParametersContextListExport error: buffer size is too small\n"))
      << log;
  EXPECT_EQ('#', text[0]);  // untouched
}

TEST_F(ParametersContextExport, RecordTooShortForTheGeometry) {
  // One byte below the smallest record size that the export accepts. The check uses the size the
  // caller put into the record.
  img_.size = 179;
  uint32_t size = 0;
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    result = kvParametersContextListExport(kHandle, nullptr, &size, &img_);
  });
  EXPECT_EQ(KV_INVALID_ARG, result);
  // No size is reported on failure, so a caller must look at the result before it allocates.
  EXPECT_EQ(0u, size);
  EXPECT_NE(std::string::npos,
            log.find("kvParametersContextListExport error: imgsize is small:179 "
                     "SIZE_KV_IMG_V7:180\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("parameter pre-export error:11\n")) << log;

  // The limit itself is accepted.
  img_.size = 180;
  EXPECT_EQ(KV_OK, kvParametersContextListExport(kHandle, nullptr, &size, &img_));
}

TEST_F(ParametersContextExport, FailingParameterReadIsAnswered) {
  // A plain parameter is required: when its read fails, the export stops and hands the read's own
  // code to the caller. Values kept per selector position are treated differently and are just
  // left out.
  store_.failing["gammaC"] = KV_NOT_SUPPORTED_PARAM_INFO;
  uint32_t size = 0;
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    result = kvParametersContextListExport(kHandle, nullptr, &size, &img_);
  });
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM_INFO, result);
  EXPECT_NE(std::string::npos, log.find("Fatal error: Expected KV_OK in:kvApi/kvapihelpers"))
      << log;

  // Straight into a buffer: the lines before it stay, none after it.
  std::vector<char> text(4096);
  size = 4096;
  kvtest::LoggedAt(KV_DL_FATAL, [&] {
    result = kvParametersContextListExportInternal(kHandle, text.data(), &size, &img_);
  });
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM_INFO, result);
  const std::vector<std::string> lines = Lines(text.data());
  // The rows are written as they are read. Four lines stand before the failing one, the last being
  // gammaY, and the zero-filled buffer ends the text there.
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ(0u, lines[3].rfind("kvApiPar:gammaY=", 0)) << lines[3];
}

TEST_F(ParametersContextExport, RowsThenSelectorGroupsUnderEachPosition) {
  const std::vector<std::string> lines = Lines(Export());
  // Each read of the three passes asked for the type the table gives: float for the plain values,
  // integer for the selectors and their groups.
  EXPECT_TRUE(store_.type_errors.empty());
  // 22 plain rows, 38 image rows, three binning groups of 7 lines and three decimation groups of
  // 5, so 96 lines.
  ASSERT_EQ(22u + 38u + 3 * 7 + 3 * 5, lines.size());
  EXPECT_EQ("kvApiPar:wb_kr=0.25", lines[0]);
  EXPECT_EQ("kvApiPar:ccMTX33=5.5", lines[21]);
  EXPECT_EQ("kvApiImg:gain_ratio=1.75", lines[59]);
  // Binning: selector line, then its six values, for 0, 1 and 2.
  size_t at = 60;
  for (int32_t p = 0; p < 3; ++p) {
    EXPECT_EQ("kvApiPar:binning_selector=" + std::to_string(p), lines[at++]);
    for (int n = 1; n <= 6; ++n) {
      // The value shows which position the camera stood at when it was read: n = 1 under position
      // 1 must be 201. Reading a group before moving the selector would repeat the previous
      // group's numbers.
      const std::string value = std::to_string(100 * (p + 1) + n);
      EXPECT_NE(std::string::npos, lines[at].find("binning_")) << lines[at];
      EXPECT_EQ(value, lines[at].substr(lines[at].find('=') + 1));
      ++at;
    }
  }
  EXPECT_EQ("kvApiPar:binning_vertical=101", lines[61]);
  EXPECT_EQ("kvApiPar:binning_horizontal_pattern=106", lines[66]);
  for (int32_t p = 0; p < 3; ++p) {
    EXPECT_EQ("kvApiPar:decimation_selector=" + std::to_string(p), lines[at++]);
    for (int n = 7; n <= 10; ++n) {
      EXPECT_EQ(std::to_string(-(100 * (p + 1) + n)),
                lines[at].substr(lines[at].find('=') + 1))
          << lines[at];
      ++at;
    }
  }
  EXPECT_EQ("kvApiPar:decimation_horizontal_pattern=-310", lines.back());
}

TEST_F(ParametersContextExport, SettableAskedBeforeTheSelectorIsSetAndBothRestored) {
  // The only position offered is also the current one, so the set and the restore of this selector
  // both write 0.
  store_.positions["binning_selector"] = {0};
  store_.selected["binning_selector"] = 0;
  const std::vector<std::string> lines = Lines(Export());

  // One selector line for binning, its six values, nothing for 1 and 2.
  std::vector<std::string> binning;
  for (const std::string& line : lines) {
    if (line.rfind("kvApiPar:binning_", 0) == 0) binning.push_back(line);
  }
  ASSERT_EQ(7u, binning.size());
  EXPECT_EQ("kvApiPar:binning_selector=0", binning[0]);
  EXPECT_EQ("kvApiPar:binning_horizontal_pattern=106", binning[6]);

  // The sets of one export pass, in order.
  const std::vector<std::string> pass = {
      "binning_selector:settable=0", "binning_selector=0",
      "binning_selector:settable=1", "binning_selector:settable=2",
      "decimation_selector:settable=0", "decimation_selector=0",
      "decimation_selector:settable=1", "decimation_selector=1",
      "decimation_selector:settable=2", "decimation_selector=2",
      "binning_selector=0", "decimation_selector=2"};
  // Each pass asks, moves and restores on its own: 12 sets a pass, 36 in all. Positions 1 and 2 of
  // the binning selector are asked for but never set, because the query was refused.
  ASSERT_EQ(3 * pass.size(), store_.sets.size());  // measure, query, write
  for (size_t i = 0; i < store_.sets.size(); ++i) {
    EXPECT_EQ(pass[i % pass.size()], store_.sets[i]) << i;
  }
  EXPECT_EQ(0, store_.selected["binning_selector"]);
  EXPECT_EQ(2, store_.selected["decimation_selector"]);

  // Reads the position back through the public getter, so the restore is seen from the caller's
  // side and not only inside the store.
  int32_t value = -1;
  EXPECT_EQ(KV_OK, kvGetParamInt(kHandle, "decimation_selector", &value));
  EXPECT_EQ(2, value);
}

TEST_F(ParametersContextExport, SelectorsRestoredAndUnreadableValuesLeftOut) {
  // Taken from position 1 alone, so the value must still appear under 0 and 2. The failing read in
  // the next line has no position and drops its value from all three groups.
  store_.grouped[{"binning_selector", 1}].erase("binning_vertical_mode");
  store_.failing["decimation_horizontal"] = KV_NOT_SUPPORTED;
  const std::string text = Export();
  EXPECT_EQ(1, store_.selected["binning_selector"]);
  EXPECT_EQ(2, store_.selected["decimation_selector"]);

  const std::vector<std::string> lines = Lines(text);
  // One line is missing from the binning groups and one from each of the three decimation groups:
  // 60 + 20 + 12 = 92.
  EXPECT_EQ(22u + 38u + 3 * 7 - 1 + 3 * 4, lines.size());
  // The "=" belongs to the search, since decimation_horizontal_pattern is still exported and
  // begins with the same characters.
  EXPECT_EQ(std::string::npos, text.find("decimation_horizontal="));
  int mode_lines = 0;
  for (const std::string& line : lines) {
    mode_lines += line.rfind("kvApiPar:binning_vertical_mode=", 0) == 0;
  }
  EXPECT_EQ(2, mode_lines);
  // 201 is followed directly by 203: the unreadable 202 leaves neither an empty line nor a
  // placeholder, and the group goes on.
  EXPECT_NE(std::string::npos,
            text.find("kvApiPar:binning_selector=1\nkvApiPar:binning_vertical=201\n"
                      "kvApiPar:binning_vertical_pattern=203\n"));
}

// Selector-group lines that do not fit the buffer fail the export (the
// lines before them stay), and both selectors are still restored.
TEST_F(ParametersContextExport, GroupLinesThatDoNotFitFailTheExport) {
  std::vector<char> big(kParametersContextScratchSize);
  uint32_t big_size = static_cast<uint32_t>(big.size());
  ASSERT_EQ(KV_OK, kvParametersContextListExportInternal(kHandle, big.data(), &big_size, &img_));
  const std::string full(big.data());
  // Room for the 60 rows and a few group lines, not for all of them.
  const size_t rows_end = full.find("kvApiPar:binning_selector=0\n");
  ASSERT_NE(std::string::npos, rows_end);
  const size_t last_group = full.find("kvApiPar:decimation_selector=2\n");
  ASSERT_NE(std::string::npos, last_group);
  // The three sizes stop the export at different depths. With last_group + 50 the line at
  // last_group would have just 50 bytes left, below the 100 that the writer demands.
  for (const size_t room : {rows_end + 100, rows_end + 300, last_group + 50}) {
    SCOPED_TRACE(room);
    store_.sets.clear();
    std::vector<char> text(room);
    uint32_t size = static_cast<uint32_t>(room);
    int32_t result = KV_OK;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      result = kvParametersContextListExportInternal(kHandle, text.data(), &size, &img_);
    });
    EXPECT_EQ(KV_INVALID_ARG, result);
    EXPECT_NE(std::string::npos, log.find("buffer too small for all context")) << log;
    const std::string written(text.data());
    // rfind with position 0 is a prefix test: whatever was written must match the start of the
    // full text, with no line skipped and a later one squeezed in.
    EXPECT_EQ(0u, full.rfind(written, 0)) << "a beginning of the full text";
    EXPECT_LT(written.size(), full.size());
    // The restore must also run when writing stopped halfway through a group, while the selector
    // stood elsewhere.
    EXPECT_EQ(1, store_.selected["binning_selector"]);
    EXPECT_EQ(2, store_.selected["decimation_selector"]);
  }
}

// A selector that cannot be set back is answered: the export does not
// report success over a camera left at another selector position.
TEST_F(ParametersContextExport, ASelectorThatCannotBeRestoredFailsTheExport) {
  // The camera reports the binning selector at 1, but position 1 can no
  // longer be set: the groups of 0 and 2 move it, the restore fails.
  store_.positions["binning_selector"] = {0, 2};
  uint32_t size = 0;
  int32_t result = KV_OK;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    result = kvParametersContextListExport(kHandle, nullptr, &size, &img_);
  });
  // The code of the refused restore itself, as StoreSet gives it for a position that is not
  // offered.
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, result);
  EXPECT_NE(std::string::npos, log.find("Fatal error: Expected KV_OK in:kvApi/kvapihelpers"))
      << log;
  // Binning is restored first and refused, decimation comes after it. The store records refused
  // sets too, which is why the attempt can be seen here.
  EXPECT_EQ("binning_selector=1", store_.sets[store_.sets.size() - 2]);
  EXPECT_EQ("decimation_selector=2", store_.sets.back()) << "the other one is still restored";
  EXPECT_EQ(2, store_.selected["decimation_selector"]);
}

// A camera without selectors: nothing is moved, so nothing is set back.
TEST_F(ParametersContextExport, ACameraWithoutSelectorsExportsItsRowsAlone) {
  // With no selectors listed, StoreSet refuses each ":settable" query with KV_NOT_SUPPORTED, so no
  // position is ever entered.
  store_.positions.clear();
  // Needed because the name starts with "binning_": without this entry StoreGet would look for the
  // selector among the grouped values and answer KV_NOT_SUPPORTED_PARAM, not that it is unknown.
  store_.failing["binning_selector"] = KV_UNKNOWN_PARAM;
  store_.failing["decimation_selector"] = KV_UNKNOWN_PARAM;
  const std::vector<std::string> lines = Lines(Export());
  EXPECT_EQ(22u + 38u, lines.size());
  for (const std::string& set : store_.sets) {
    // Only queries were sent, with no real set among them, not even a restore.
    EXPECT_NE(std::string::npos, set.find(":settable=")) << set;
  }
}

TEST_F(ParametersContextExport, UnreadableSelectorsCountAsZero) {
  // Reads fail but the positions are still offered, so the groups are exported and the selectors
  // do move. Unlike the case without selectors, something has to be set back.
  store_.failing["binning_selector"] = KV_NOT_SUPPORTED;
  store_.failing["decimation_selector"] = KV_NOT_SUPPORTED;
  Export();
  // Restored to 0, the value a failed read leaves.
  EXPECT_EQ("binning_selector=0", store_.sets[store_.sets.size() - 2]);
  EXPECT_EQ("decimation_selector=0", store_.sets.back());
}

// ---------------------------------------------------------------------------
// Line parser

struct ParseCase {
  std::string text;
  // 1 means the line names a known row, 2 that it was skipped and parsing can go on, 0 that no
  // complete line is left.
  int32_t result;
  const char* row;        // row expected for result 1
  // Separate from the result: "frm=abc" still finds its row with result 1 but has no value, so a
  // caller must check both before using the number.
  bool value_present;
  // Stays 0 for float rows and for lines without a value.
  int32_t int_value;
  const char* float_text; // expected float, read as StringToFloat reads it
  // Null demands an empty log, so a silent skip is checked as strictly as a reported one.
  const char* log;        // expected in the log at level 4, or null
};

TEST(ParametersContextParse, OneLine) {
  const std::string long_line(300, 'x');
  // This line and the next two exceed 100 characters as a whole, but the expected message names
  // the part that is too long and gives that part's length.
  const std::string long_name = "kvApiPar:" + std::string(150, 'n') + "=1";
  const std::string long_domain = std::string(150, 'd') + ":wb_kr=1";
  const std::string long_value = "kvApiPar:wb_kr=" + std::string(120, '1');
  // "kvApiImg:frm=" is 13 characters, so 13 + 85 + 1 = 99, the longest line accepted here; the
  // next one has 100 and is skipped. Leading zeros fill the length without changing the value 7.
  const std::string line_99 = "kvApiImg:frm=" + std::string(85, '0') + "7";
  const std::string line_100 = "kvApiImg:frm=" + std::string(86, '0') + "7";
  ASSERT_EQ(99u, line_99.size());
  // Some rules in the cases: a number is read up to the first character that does not belong to it
  // ("12abc" gives 12), leading blanks and a "\r" do no harm, a name must stand in its own domain,
  // and a good line without its "\n" gives 0, not a value.
  const ParseCase cases[] = {
      {"kvApiXyz:wb_kr=1\n", 2, nullptr, false, 0, nullptr,
       "ParseNextParamFromBuffer - Unknown domain kvApiXyz\n"},
      {"kvApiPar:wb_kr 1\n", 2, nullptr, false, 0, nullptr, nullptr},
      {"kvApiPar:wb_kr=\n", 2, nullptr, false, 0, nullptr, nullptr},
      {":wb_kr=1\n", 2, nullptr, false, 0, nullptr, nullptr},
      {"\n", 2, nullptr, false, 0, nullptr, nullptr},
      // A name the table does not list in its domain is skipped, not the end.
      {"kvApiPar:no_such_name=1\n", 2, nullptr, false, 0, nullptr,
       "ParseNextParamFromBuffer - Unknown parameter kvApiPar:no_such_name\n"},
      {"kvApiImg:wb_kr=1\n", 2, nullptr, false, 0, nullptr,
       "ParseNextParamFromBuffer - Unknown parameter kvApiImg:wb_kr\n"},
      {"kvApiPar:frm=1\n", 2, nullptr, false, 0, nullptr,
       "ParseNextParamFromBuffer - Unknown parameter kvApiPar:frm\n"},
      {"kvApiPar:wb_kr=1.5", 0, nullptr, false, 0, nullptr, nullptr},
      {"", 0, nullptr, false, 0, nullptr, nullptr},
      {"kvApiImg:frm=12abc\n", 1, "frm", true, 12, nullptr, nullptr},
      {"kvApiImg:Area0Left=-2147483648\n", 1, "Area0Left", true, INT32_MIN, nullptr,
       nullptr},
      {"kvApiPar:binning_selector= 2\r\n", 1, "binning_selector", true, 2, nullptr,
       nullptr},
      {"kvApiImg:frm=abc\n", 1, "frm", false, 0, nullptr, nullptr},
      {"kvApiPar:wb_kr=1.2345678\n", 1, "wb_kr", true, 0, "1.2345678", nullptr},
      {"kvApiPar:ccMTX12=-3.5e-2junk\n", 1, "ccMTX12", true, 0, "-3.5e-2", nullptr},
      {"kvApiImg:gain_ratio=2.5\n", 1, "gain_ratio", true, 0, "2.5", nullptr},
      {"kvApiPar:sharpness=sharp\n", 1, "sharpness", false, 0, nullptr, nullptr},
      {line_99 + "\n", 1, "frm", true, 7, nullptr, nullptr},
      {line_100 + "\n", 2, nullptr, false, 0, nullptr, "line too long (100 characters"},
      {long_line + "\n", 2, nullptr, false, 0, nullptr, "line too long (300 characters"},
      {long_name + "\n", 2, nullptr, false, 0, nullptr, "name too long (150 characters"},
      {long_domain + "\n", 2, nullptr, false, 0, nullptr,
       "domain too long (150 characters"},
      {long_value + "\n", 2, nullptr, false, 0, nullptr, "value too long (120 characters"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // Exactly the text's bytes, no terminator: nothing past them is read.
    std::unique_ptr<char[]> text(new char[c.text.size() + 1]);
    std::memcpy(text.get(), c.text.data(), c.text.size());
    kvApiParametersContext ctx;
    kvApiParametersContext_Clear(&ctx);
    kvApiParametersContext_Attach(&ctx, text.get(), static_cast<int32_t>(c.text.size()));
    // Stale values on purpose: the parser has to reset both fields itself, also when it skips a
    // line or finds none.
    ctx.row_index = 99;
    ctx.value_present = 1;
    int32_t result = -1;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { result = ParseNextParamFromBuffer(&ctx); });
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.value_present, ctx.value_present != 0);
    if (c.row != nullptr) {
      EXPECT_EQ(RowIndex(c.row), ctx.row_index);
    } else {
      // 0 is also the index of a real row, wb_kr, so the index means something only together with
      // result 1.
      EXPECT_EQ(0, ctx.row_index);
    }
    EXPECT_EQ(c.int_value, ctx.int_value);
    float expected_float = 0;
    if (c.float_text != nullptr) {
      // The expectation goes through the same conversion as the parser, so the bits can be
      // compared without a rounding difference.
      ASSERT_EQ(1, StringToFloat(c.float_text, &expected_float));
    }
    EXPECT_EQ(FloatBits(expected_float), FloatBits(ctx.float_value));
    if (c.log != nullptr) {
      EXPECT_NE(std::string::npos, log.find(c.log)) << log;
    } else {
      EXPECT_EQ("", log);
    }
  }
}

TEST(ParametersContextParse, WalksLinesAndStopsAtTheLastNewline) {
  // Five pieces: a good line, one too long, one without separators, another good line, and a last
  // one with no newline.
  const std::string text =
      "kvApiImg:frm=5\n" + std::string(200, 'z') + "\nno separators\n"
      "kvApiPar:binning_selector=1\nkvApiImg:format=9";
  std::unique_ptr<char[]> copy(new char[text.size()]);
  std::memcpy(copy.get(), text.data(), text.size());
  kvApiParametersContext ctx;
  kvApiParametersContext_Clear(&ctx);
  kvApiParametersContext_Attach(&ctx, copy.get(), static_cast<int32_t>(text.size()));
  // The skipped lines would print errors, so logging is turned off for the walk. TraceLevel is
  // global and has to be put back for the tests that follow.
  const int saved = TraceLevel;
  TraceLevel = KV_DL_DISABLED;
  EXPECT_EQ(1, ParseNextParamFromBuffer(&ctx));
  EXPECT_EQ(5, ctx.int_value);
  // A skipped line is consumed: the next call starts after its newline, so one bad line does not
  // hide those behind it.
  EXPECT_EQ(2, ParseNextParamFromBuffer(&ctx));
  EXPECT_EQ(2, ParseNextParamFromBuffer(&ctx));
  EXPECT_EQ(1, ParseNextParamFromBuffer(&ctx));
  EXPECT_EQ(RowIndex("binning_selector"), ctx.row_index);
  EXPECT_EQ(0, ParseNextParamFromBuffer(&ctx));  // "format=9" has no "\n"
  // The end is stable: asking again gives 0 again.
  EXPECT_EQ(0, ParseNextParamFromBuffer(&ctx));
  TraceLevel = static_cast<uint8_t>(saved);

  // The text ends at a zero byte before its capacity, too.
  char zero[] = "kvApiImg:frm=1\n\0kvApiImg:frm=2\n";
  // The literal's own terminator is left out of the capacity, so the second line lies within it
  // and only the zero byte in the middle can stop the parser.
  kvApiParametersContext_Attach(&ctx, zero, sizeof(zero) - 1);
  EXPECT_EQ(1, ParseNextParamFromBuffer(&ctx));
  EXPECT_EQ(0, ParseNextParamFromBuffer(&ctx));

  kvApiParametersContext_Clear(&ctx);
  EXPECT_EQ(0, ParseNextParamFromBuffer(&ctx));  // nothing attached
  EXPECT_EQ(0, ParseNextParamFromBuffer(nullptr));
}

// ---------------------------------------------------------------------------
// Round trip: every exported line parses back to its row and value.

// A float with 8 (or 9) significant digits somewhere in [1e-6, 1e6).
float EightDigitFloat(std::mt19937& random) {
  // Eight digits times a power of ten: 10000000 * 10^-13 is the lower end, 1e-6. The product is
  // formed in double, so the digits are still intact when it is narrowed to float.
  const int64_t mantissa = std::uniform_int_distribution<int64_t>(10000000, 99999999)(random);
  const int exponent = std::uniform_int_distribution<int>(-13, -2)(random);
  const float value = static_cast<float>(static_cast<double>(mantissa) * std::pow(10.0, exponent));
  return (random() & 1) ? -value : value;
}

TEST_F(ParametersContextExport, RoundTripBitForBit) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // Mixes three kinds of value: many-digit decimals, ordinary small numbers and raw bit
    // patterns. The reference changes the store itself, which then serves as the expected result.
    for (auto& [name, bits] : store_.values) {
      switch (random() % 3) {
        case 0:
          bits = FloatBits(EightDigitFloat(random));
          break;
        case 1:
          bits = FloatBits(std::uniform_real_distribution<float>(-8.0f, 8.0f)(random));
          break;
        default: {
          float any = BitsFloat(static_cast<uint32_t>(random()));
          // A pattern that is NaN or infinite is replaced by 1, as only finite values are promised
          // to read back.
          bits = FloatBits(std::isfinite(any) ? any : 1.0f);
        }
      }
    }
    for (auto& [key, group] : store_.grouped) {
      // Takes the full 32-bit range, negative numbers included.
      for (auto& [name, value] : group) value = static_cast<int32_t>(random());
    }
    img_ = FilledRecord(seed);
    // The last free choice in the record: it replaces the fixed 1.75 so that the float row of the
    // image domain is tested with many digits too.
    img_.gain_ratio = EightDigitFloat(random);

    kvApiParametersContext ctx;
    kvApiParametersContext_Clear(&ctx);
    std::string text = Export();
    // The capacity is the text length without the terminator. The last exported line is still
    // parsed, since it ends in a newline.
    kvApiParametersContext_Attach(&ctx, text.data(), static_cast<int32_t>(text.size()));
    int parsed = 0;
    std::map<std::string, int32_t> position;  // selector -> position of its last line
    for (int32_t result; (result = ParseNextParamFromBuffer(&ctx)) != 0; ++parsed) {
      // Result 2 would mean that the export wrote a line its own parser does not accept.
      ASSERT_EQ(1, result) << parsed;
      ASSERT_EQ(1, ctx.value_present);
      kvApiParametersContextRow row{};
      ASSERT_TRUE(kvApiParametersContext_GetRow(&ctx, ctx.row_index, &row));
      if (row.domain == kvApiImg) {
        // The expected value comes straight from the record at the row's offset. Comparing four
        // raw bytes serves integer and float fields alike.
        const auto* field = reinterpret_cast<const uint8_t*>(&img_) + row.offset;
        const void* parsed_value = row.type == kvTypeFloat
                                       ? static_cast<const void*>(&ctx.float_value)
                                       : static_cast<const void*>(&ctx.int_value);
        EXPECT_EQ(0, std::memcmp(field, parsed_value, 4)) << row.name;
      } else if (!row.skip_export) {
        EXPECT_EQ(store_.values[row.name], FloatBits(ctx.float_value)) << row.name;
      } else if (store_.positions.count(row.name) != 0) {
        // Group lines do not say which position they belong to, so the reader has to remember the
        // latest selector line. This works only because the export writes that line before its
        // group.
        position[row.name] = ctx.int_value;
      } else {
        const char* selector = SelectorOf(row.name);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((store_.grouped[{selector, position[selector]}][row.name]), ctx.int_value)
            << row.name;
      }
    }
    // All 96 lines were parsed, so none was lost at the end of the text.
    EXPECT_EQ(22 + 38 + 3 * 7 + 3 * 5, parsed);
  }
}

}  // namespace
