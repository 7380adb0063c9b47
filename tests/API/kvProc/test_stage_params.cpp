// Named parameters of a processing stage: the table, the u32 conversion, the
// pointer and text names, and when a change reaches the processor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "tests/support/log_capture.h"

namespace stage_params_test {

namespace {

// Checks the named parameters of a stage against the list in ImageProcessorParams.def. The list is
// included twice with different macros: once to build the table of names and kinds, once to
// compare each field of the parameter block. Most tests write by name and read back by name or
// from the field, each on a stage of its own. The last ones follow a change to the processor's
// slot, through two globals that record the call.
enum class Kind { kU32, kF64, kPtr, kText };

// The kind decides which setter and getter accept the name: numbers use the double calls, buffers
// and texts the pointer calls.
struct Name {
  const char* name;
  Kind kind;
};

// Every name of the block, read from the same data as the stage.
const std::vector<Name>& AllNames() {
  // Each line of the list expands to one name and kind, in the list's order, and the default value
  // is dropped. The macros are undefined afterwards so the list can be included again with other
  // meanings.
  static const std::vector<Name> names = {
#define KVP_PARAM_U32(name, default_value) {#name, Kind::kU32},
#define KVP_PARAM_F64(name, default_value) {#name, Kind::kF64},
#define KVP_PARAM_PTR(name) {#name, Kind::kPtr},
#define KVP_PARAM_TEXT(name) {#name, Kind::kText},
#include "API/kvProc/processing/ImageProcessorParams.def"
#undef KVP_PARAM_U32
#undef KVP_PARAM_F64
#undef KVP_PARAM_PTR
#undef KVP_PARAM_TEXT
  };
  return names;
}

TEST(StageParamsTable, HoldsEveryNameOnceWithTheDocumentedPointerNames) {
  const auto& names = AllNames();
  // A parameter added to the list or taken from it changes this count, and may also move the
  // positions checked at the end of this test.
  EXPECT_EQ(names.size(), 122u);
  std::vector<std::string> pointers;
  std::vector<std::string> texts;
  for (size_t i = 0; i < names.size(); ++i) {
    // Compares each pair of names once. A repeated name would leave one of its two fields out of
    // reach.
    for (size_t j = i + 1; j < names.size(); ++j) {
      EXPECT_STRNE(names[i].name, names[j].name);
    }
    if (names[i].kind == Kind::kPtr) pointers.push_back(names[i].name);
    if (names[i].kind == Kind::kText) texts.push_back(names[i].name);
  }
  EXPECT_EQ(pointers, (std::vector<std::string>{"ProcessInputImageBuffer", "ProcessOutputImageBuffer"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"FlatFieldPath", "DarkFieldPath",
                                             "UpdateFlatFieldCorrection", "CMS_InputProfilePath",
                                             "CMS_OutputProfilePath", "BadPixelsCorrection"}));
  // Table order, spot-checked where the block interleaves kinds.
  EXPECT_STREQ(names[0].name, "ProcessingStatus");
  EXPECT_STREQ(names[2].name, "ProcessInputImageBuffer");
  EXPECT_STREQ(names[44].name, "ProcessOutputImageBuffer");
  EXPECT_STREQ(names[45].name, "ProcessOutputPixelFormat");
  EXPECT_STREQ(names[121].name, "WB_roi_height");
}

TEST(StageParamsTable, StartsAtZeroExceptTheTwoDefaults) {
  ImageProcessor stage;
  for (const Name& n : AllNames()) {
    if (n.kind == Kind::kPtr || n.kind == Kind::kText) {
      // Starts as a non-null value, so a getter that reports success without writing is noticed.
      // The -1 below does the same for numbers.
      void* pointer = reinterpret_cast<void*>(0x1);
      ASSERT_EQ(stage.GetParamPointer(n.name, &pointer), KVPR_OK) << n.name;
      EXPECT_EQ(pointer, nullptr) << n.name;
      continue;
    }
    double value = -1;
    ASSERT_EQ(stage.GetParamDouble(n.name, &value), KVPR_OK) << n.name;
    // These two start at 1 and every other number at 0. A new default in the list has to be added
    // here too.
    const bool is_one = std::strcmp(n.name, "ProcessInputNumberImageTaps") == 0 ||
                        std::strcmp(n.name, "OutputImageBufferAllocationAuto") == 0;
    EXPECT_EQ(value, is_one ? 1.0 : 0.0) << n.name;
  }
}

// Each name reaches its own field: distinct values written to all names
// read back distinct, and land in the member of the same name.
TEST(StageParamsTable, EveryNameReachesItsOwnField) {
  ImageProcessor stage;
  const auto& names = AllNames();
  // One byte per name gives each pointer name an address of its own. The bytes are zero, so for
  // text names each one is also a complete, empty string.
  std::vector<char> markers(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].kind == Kind::kPtr || names[i].kind == Kind::kText) {
      ASSERT_EQ(stage.SetParamPointer(names[i].name, &markers[i]), KVPR_OK) << names[i].name;
    } else {
      // The value carries the position, so the name at index 5 gets 1005. Two names sharing a
      // field would read back the later value for both.
      ASSERT_EQ(stage.SetParamDouble(names[i].name, 1000.0 + i), KVPR_OK) << names[i].name;
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].kind == Kind::kPtr) {
      void* pointer = nullptr;
      ASSERT_EQ(stage.GetParamPointer(names[i].name, &pointer), KVPR_OK);
      EXPECT_EQ(pointer, &markers[i]) << names[i].name;
    } else if (names[i].kind != Kind::kText) {
      // Texts are left out of this loop because the stage keeps a copy, whose address is not the
      // marker's.
      double value = 0;
      ASSERT_EQ(stage.GetParamDouble(names[i].name, &value), KVPR_OK);
      EXPECT_EQ(value, 1000.0 + i) << names[i].name;
    }
  }
  // Counts along while the list expands below, so i must step exactly once per entry to stay in
  // line with the values written above.
  size_t i = 0;
#define KVP_PARAM_U32(name, default_value) EXPECT_EQ(stage.params.name, 1000u + i++) << #name;
#define KVP_PARAM_F64(name, default_value) EXPECT_EQ(stage.params.name, 1000.0 + i++) << #name;
#define KVP_PARAM_PTR(name) EXPECT_EQ(stage.params.name, &markers[i++]) << #name;
// The address of the copy is not known, so the field is just checked for null. The step is still
// needed, or the entries after it would be compared with the wrong value.
#define KVP_PARAM_TEXT(name)                     \
  {                                              \
    EXPECT_NE(stage.params.name, nullptr) << #name; \
    ++i;                                         \
  }
#include "API/kvProc/processing/ImageProcessorParams.def"
#undef KVP_PARAM_U32
#undef KVP_PARAM_F64
#undef KVP_PARAM_PTR
#undef KVP_PARAM_TEXT
  // Shows that the expansion covered as many entries as the table of names holds.
  EXPECT_EQ(i, names.size());
  // The markers are no buffers the stage could release.
  stage.params.ProcessOutputImageBufferAllocatedAutomaticaly = 0;
  // The loop above stored a marker's address here and a non-zero number in the flag, which
  // together would look like a buffer the stage allocated itself.
  stage.params.ProcessOutputImageBuffer = nullptr;
}

// The value set and the value expected back.
struct U32Case {
  double in;
  double out;
};

// In C++, converting a double outside the range of the target integer is undefined, so the limits
// must be applied before the cast. 12.9 becomes 12, 4294967295.7 still fits once its fraction is
// dropped, and 4294967296 is held at 4294967295. NaN and negative numbers give 0.
TEST(StageParamsConversion, U32DropsTheFractionAndClampsToTheRange) {
  const U32Case cases[] = {
      {-3.0, 0.0},
      {12.9, 12.0},
      {0.99, 0.0},
      {-0.5, 0.0},
      {std::numeric_limits<double>::quiet_NaN(), 0.0},
      {-std::numeric_limits<double>::infinity(), 0.0},
      {4294967295.0, 4294967295.0},
      {4294967295.7, 4294967295.0},
      {4294967296.0, 4294967295.0},
      {1e300, 4294967295.0},
      {std::numeric_limits<double>::infinity(), 4294967295.0},
      {2147483648.5, 2147483648.0},
  };
  ImageProcessor stage;
  for (const U32Case& c : cases) {
    ASSERT_EQ(stage.SetParamDouble("ImageBlackLevel", c.in), KVPR_OK);
    // A u32 parameter can never read back as -1, so an untouched value would fail the comparison.
    double value = -1;
    ASSERT_EQ(stage.GetParamDouble("ImageBlackLevel", &value), KVPR_OK);
    EXPECT_EQ(value, c.out) << "set " << c.in;
  }
}

TEST(StageParamsConversion, RealsAreStoredAsGiven) {
  ImageProcessor stage;
  // Exact comparison is right here: the same double is stored and returned without arithmetic,
  // even for 0.1, which has no exact binary form.
  for (double v : {-1.25, 0.1, 1e-300, 123456789.123}) {
    ASSERT_EQ(stage.SetParamDouble("Gain", v), KVPR_OK);
    double value = 0;
    ASSERT_EQ(stage.GetParamDouble("Gain", &value), KVPR_OK);
    EXPECT_EQ(value, v);
  }
}

TEST(StageParamsNames, WrongKindOrUnknownNameIsRefusedAndStoresNothing) {
  ImageProcessor stage;
  EXPECT_EQ(stage.SetParamDouble("FlatFieldPath", 5.0), KVPR_UNKNOWN_PARAM);
  EXPECT_EQ(stage.SetParamDouble("ProcessInputImageBuffer", 5.0), KVPR_UNKNOWN_PARAM);
  // The refusal must come before the store: a number written into a pointer field would later be
  // used as an address.
  EXPECT_EQ(stage.params.ProcessInputImageBuffer, nullptr);
  int target = 0;
  EXPECT_EQ(stage.SetParamPointer("Gain", &target), KVPR_UNKNOWN_PARAM);
  EXPECT_EQ(stage.params.Gain, 0.0);
  EXPECT_EQ(stage.SetParamDouble("NoSuchParameter", 1.0), KVPR_UNKNOWN_PARAM);
  EXPECT_EQ(stage.SetParamDouble("gain", 1.0), KVPR_UNKNOWN_PARAM);  // names are exact
  // Names next to a real one in name order, and before the first or past
  // the last of them.
  for (const char* near : {"Gai", "GainX", "Gain ", "", "A", "zzz"}) {
    // Gai and GainX would pass a comparison that stops at the shorter name, and the others land at
    // or beyond the ends of a sorted search.
    EXPECT_EQ(stage.SetParamDouble(near, 1.0), KVPR_UNKNOWN_PARAM) << '"' << near << '"';
  }
  // A null name is refused like an unknown one, so it must be caught before any string comparison.
  EXPECT_EQ(stage.SetParamDouble(nullptr, 1.0), KVPR_UNKNOWN_PARAM);
  EXPECT_EQ(stage.SetParamPointer(nullptr, &target), KVPR_UNKNOWN_PARAM);

  double value = 42.0;
  EXPECT_EQ(stage.GetParamDouble("NoSuchParameter", &value), KVPR_UNKNOWN_PARAM);
  EXPECT_EQ(stage.GetParamDouble("FlatFieldPath", &value), KVPR_UNKNOWN_PARAM);
  // A refused read leaves the caller's variable alone, so callers must look at the result and not
  // at the value.
  EXPECT_EQ(value, 42.0);
  void* pointer = &target;
  EXPECT_EQ(stage.GetParamPointer("Gain", &pointer), KVPR_UNKNOWN_PARAM);
  EXPECT_EQ(pointer, &target);
}

TEST(StageParamsNames, TextNamesKeepACopyBufferNamesKeepThePointer) {
  ImageProcessor stage;
  char path[] = "/calibration/flat.tif";
  ASSERT_EQ(stage.SetParamPointer("FlatFieldPath", path), KVPR_OK);
  // Overwrites the caller's text in place. If the stage had kept the pointer, the new text would
  // show below.
  std::strcpy(path, "/changed");
  void* stored = nullptr;
  ASSERT_EQ(stage.GetParamPointer("FlatFieldPath", &stored), KVPR_OK);
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored, static_cast<void*>(path));
  EXPECT_STREQ(static_cast<const char*>(stored), "/calibration/flat.tif");

  // Each text name has its own copy; a new text replaces the old one.
  ASSERT_EQ(stage.SetParamPointer("DarkFieldPath", "dark.tif"), KVPR_OK);
  ASSERT_EQ(stage.SetParamPointer("BadPixelsCorrection", "update_current_bpls\n"), KVPR_OK);
  ASSERT_EQ(stage.SetParamPointer("FlatFieldPath", "second.tif"), KVPR_OK);
  EXPECT_STREQ(static_cast<const char*>(stage.params.FlatFieldPath), "second.tif");
  EXPECT_STREQ(static_cast<const char*>(stage.params.DarkFieldPath), "dark.tif");
  EXPECT_STREQ(static_cast<const char*>(stage.params.BadPixelsCorrection), "update_current_bpls\n");

  // Setting the value read back is safe.
  ASSERT_EQ(stage.SetParamPointer("FlatFieldPath", stage.params.FlatFieldPath), KVPR_OK);
  // The argument was the stage's own copy, so the new text has to be taken before the old one is
  // released.
  EXPECT_STREQ(static_cast<const char*>(stage.params.FlatFieldPath), "second.tif");

  // A null pointer clears the text and does not store an empty one.
  ASSERT_EQ(stage.SetParamPointer("FlatFieldPath", nullptr), KVPR_OK);
  EXPECT_EQ(stage.params.FlatFieldPath, nullptr);

  ImageBuffer buffer;
  ASSERT_EQ(stage.SetParamPointer("ProcessInputImageBuffer", &buffer), KVPR_OK);
  // Buffer names keep the caller's address, so the buffer must stay alive for as long as the stage
  // may use it.
  EXPECT_EQ(stage.GetInputBuffer(), &buffer);
}

// Written by RefusingChange. The test sets the counter to zero before it starts counting.
int g_changes = 0;
std::string g_changed_name;
// Refuses each change, so the setter's own result shows whether the processor was asked and its
// answer passed on.
int32_t RefusingChange(ImageProcessor*, const char* name) {
  ++g_changes;
  g_changed_name = name;
  return KVPR_NOT_SUPPORTED;
}

// Before Initialize a change is stored and accepted without a call. Afterwards each one goes to
// the slot, and its answer becomes the setter's result.
TEST(StageParamsChange, ReachesTheProcessorOnlyOnceInitialised) {
  ImageProcessor stage;
  stage.slots.OnParameterChange = RefusingChange;
  g_changes = 0;
  EXPECT_EQ(stage.SetParamDouble("Gain", 2.0), KVPR_OK);
  EXPECT_EQ(stage.SetParamPointer("CMS_InputProfilePath", "in.icc"), KVPR_OK);
  EXPECT_EQ(g_changes, 0);

  // The slot was filled before this call, so Initialize must keep it. No processor type is chosen
  // here.
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  EXPECT_EQ(stage.SetParamDouble("Gain", 3.0), KVPR_NOT_SUPPORTED);
  EXPECT_EQ(g_changes, 1);
  EXPECT_EQ(g_changed_name, "Gain");
  EXPECT_EQ(stage.params.Gain, 3.0);  // a refused change keeps the new value
  // Text parameters take the same path to the slot as numbers do.
  EXPECT_EQ(stage.SetParamPointer("CMS_OutputProfilePath", "out.icc"), KVPR_NOT_SUPPORTED);
  EXPECT_EQ(g_changed_name, "CMS_OutputProfilePath");
  EXPECT_EQ(g_changes, 2);

  stage.slots.OnParameterChange = nullptr;  // empty slot: accepted
  EXPECT_EQ(stage.SetParamDouble("Gain", 4.0), KVPR_OK);
}

// The stage is never initialised here, yet both notification lines are expected: they are logged
// even when no processor is told.
TEST(StageParamsChange, LogsTheNameAtTraceLevel) {
  ImageProcessor stage;
  std::string log = kvtest::LoggedAt(1, [&] { stage.SetParamDouble("RGBAlpha", 255); });
  EXPECT_NE(log.find("ImageProcessor::SetParamDouble par:RGBAlpha\n"), std::string::npos);
  EXPECT_NE(log.find("ImageProcessor::NotifyParameterChange par:RGBAlpha started\n"),
            std::string::npos);
  EXPECT_NE(log.find("ImageProcessor::NotifyParameterChange par:RGBAlpha finished\n"),
            std::string::npos);
  log = kvtest::LoggedAt(1, [&] { stage.SetParamPointer("DarkFieldPath", "d"); });
  EXPECT_NE(log.find("ImageProcessor::SetParamPointer par:DarkFieldPath"), std::string::npos);
  // One level higher the same call must log nothing at all, so the trace lines stay out of less
  // detailed logs.
  EXPECT_EQ(kvtest::LoggedAt(2, [&] { stage.SetParamDouble("RGBAlpha", 1); }), "");
}

}  // namespace

}  // namespace stage_params_test
