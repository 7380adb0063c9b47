// The fast 8-bit workers and their transform plug-in: which worker the
// factory chooses, that the library's default context never gets them, the
// declined table when its memory cannot be had, runs of equal pixels (black
// first), the grid interpolation against the six-case formula, and the
// table lookups' vector path against the scalar one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/API/kvProc/colour_management_test_support.h"

namespace colour_management_workers_test {

namespace {

using cmstest::Env;
using cmstest::kBGR8;
using cmstest::kBGRa8;
using cmstest::LibraryTransform;
using cmstest::LibraryType;
using cmstest::MakeCmsStage;
using cmstest::PixelBytes;
using cmstest::Profiles;
using cmstest::WorkerOf;

// The grid count sits inside the flags word, so a choice made on single bits sees 48 as 32 + 16
// and 17 as 16 + 1. The rows of kChoices that spell out their own count rely on this.
constexpr cmsUInt32Number kGrid16 = cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_GRIDPOINTS(16);
constexpr cmsUInt32Number kGrid32 = cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_GRIDPOINTS(32);

// A context carrying the fast workers, as the stage makes one, optionally
// behind a memory plug-in; its error messages are collected.
class FastContext {
 public:
  // Without the fast workers (with_workers false) it is a plain context
  // like the library's default one.
  explicit FastContext(cmsPluginMemHandler* memory = nullptr, bool with_workers = true) {
    // Plug-ins reach the library as one linked list. Null is a valid list and gives a context with
    // the library's own workers only.
    void* plugins = with_workers ? CmsFastWorkersPlugin() : nullptr;
    if (memory != nullptr) {
      // The memory plug-in becomes the head of the list and the workers follow it. This writes
      // into the caller's handler, so a handler used for several contexts gets its link set anew
      // each time, and it becomes null when no workers are wanted.
      memory->base.Next = static_cast<cmsPluginBase*>(plugins);
      plugins = memory;
    }
    // The context keeps the address of data_, not a copy, so data_ has to live as long as the
    // context. This is also why the class can't be copied.
    context_ = cmsCreateContext(plugins, &data_);
    // The handler can only be set on an existing context, so messages raised while the context is
    // being created are not collected.
    cmsSetLogErrorHandlerTHR(context_, Collect);
  }
  // The order matters: the transform and the profiles were allocated through the context, so they
  // go first and the context last. The members themselves, data_ among them, are destroyed only
  // after this body has run.
  ~FastContext() {
    if (transform_ != nullptr) cmsDeleteTransform(transform_);
    for (cmsHPROFILE p : profiles_) cmsCloseProfile(p);
    cmsDeleteContext(context_);
  }
  FastContext(const FastContext&) = delete;
  FastContext& operator=(const FastContext&) = delete;

  // A transform, soft-proofed against a third profile when one is named.
  cmsHTRANSFORM Create(const std::string& input, const std::string& output, cmsUInt32Number in_type,
                       cmsUInt32Number out_type, uint32_t intent, cmsUInt32Number flags,
                       const std::string& proofing = "") {
    // The list is shared by all objects of the class, so it is emptied here. After Create it holds
    // only what was reported since this call began.
    messages().clear();
    cmsHPROFILE in = cmsOpenProfileFromFileTHR(context_, input.c_str(), "r");
    cmsHPROFILE out = cmsOpenProfileFromFileTHR(context_, output.c_str(), "r");
    cmsHPROFILE proof =
        proofing.empty() ? nullptr : cmsOpenProfileFromFileTHR(context_, proofing.c_str(), "r");
    // A profile that failed to open, or a proof that was not asked for, is null and is left out,
    // so the destructor closes only real handles.
    for (cmsHPROFILE p : {in, out, proof}) {
      if (p != nullptr) profiles_.push_back(p);
    }
    // The library asks the plug-in's factory for a worker during the creation call below, so the
    // intent must already be in the context's data by then.
    data_.intent = intent;
    // One intent serves for both the rendering and the proofing step. Without the soft-proofing or
    // gamut-check flag the library ignores the proof profile, so a null proof is fine for the
    // plain cases. The object holds one transform, so call Create once per object.
    transform_ = cmsCreateProofingTransformTHR(context_, in, in_type, out, out_type, proof, intent,
                                               intent, flags);
    return transform_;
  }
  // The list is static because the library's error callback is a plain function without an object
  // to write to.
  static std::vector<std::string>& messages() {
    static std::vector<std::string> m;
    return m;
  }

 private:
  static void Collect(cmsContext, cmsUInt32Number, const char* text) {
    messages().emplace_back(text);
  }
  CmsFastContextData data_{};
  cmsContext context_ = nullptr;
  cmsHTRANSFORM transform_ = nullptr;
  std::vector<cmsHPROFILE> profiles_;
};

// ---- choice of worker ----

struct ChoiceCase {
  const char* label;
  bool camera;  // camera -> sRGB-like (grid form), else sRGB-like -> Adobe-like
  cmsUInt32Number in_type, out_type, flags;
  // Null stands for the library's own worker, matching what WorkerOf gives for a transform the
  // factory declined.
  _cmsTransform2Fn expected;
  // Rows that leave this out run without a proof profile.
  bool proofed = false;  // soft-proofed against the Adobe-like profile
};

// The label becomes part of the test's name, so labels must be unique and made of letters and
// digits only.
std::string PrintChoice(const ::testing::TestParamInfo<ChoiceCase>& info) {
  return info.param.label;
}

// Most rows change one thing against a row that gets a fast worker. Grid bit 32 asks for the
// table, also for a matrix-shaper pair, and wins when bit 16 is set too. Bit 16 alone asks for the
// tetrahedral worker, which needs the grid form, the cache and no gamut check.
const ChoiceCase kChoices[] = {
    {"TableBGR", true, TYPE_BGR_8, TYPE_BGR_8, kGrid32, &FastEvalBGR8Lut},
    {"TableBGRA", true, TYPE_BGRA_8, TYPE_BGRA_8, kGrid32, &FastEvalBGRA8Lut},
    {"TableForAMatrixShaperPair", false, TYPE_BGR_8, TYPE_BGR_8, kGrid32, &FastEvalBGR8Lut},
    {"TableWhenBothGridBitsAreSet", true, TYPE_BGR_8, TYPE_BGR_8, cmsFLAGS_GRIDPOINTS(48),
     &FastEvalBGR8Lut},
    {"TetrahedralBGR", true, TYPE_BGR_8, TYPE_BGR_8, kGrid16, &FastEvalBGR8Tetrahedral},
    {"TetrahedralBGRA", true, TYPE_BGRA_8, TYPE_BGRA_8, kGrid16, &FastEvalBGRA8Tetrahedral},
    {"TetrahedralFor17GridPoints", true, TYPE_BGR_8, TYPE_BGR_8, cmsFLAGS_GRIDPOINTS(17),
     &FastEvalBGR8Tetrahedral},
    {"LibraryForTheMatrixShaperForm", false, TYPE_BGR_8, TYPE_BGR_8, kGrid16, nullptr},
    {"LibraryWithoutCache", true, TYPE_BGR_8, TYPE_BGR_8, kGrid16 | cmsFLAGS_NOCACHE, nullptr},
    {"TetrahedralProofedWithoutGamutCheck", true, TYPE_BGR_8, TYPE_BGR_8,
     kGrid16 | cmsFLAGS_SOFTPROOFING, &FastEvalBGR8Tetrahedral, true},
    {"LibraryWithGamutCheck", true, TYPE_BGR_8, TYPE_BGR_8,
     kGrid16 | cmsFLAGS_SOFTPROOFING | cmsFLAGS_GAMUTCHECK, nullptr, true},
    {"LibraryWithoutGridBits", true, TYPE_BGR_8, TYPE_BGR_8, cmsFLAGS_HIGHRESPRECALC, nullptr},
    {"LibraryWithoutOptimisation", true, TYPE_BGR_8, TYPE_BGR_8, kGrid32 | cmsFLAGS_NOOPTIMIZE,
     nullptr},
    {"LibraryForMixedLayouts", true, TYPE_BGR_8, TYPE_BGRA_8, kGrid32, nullptr},
    {"LibraryForRGB", true, TYPE_RGB_8, TYPE_RGB_8, kGrid32, nullptr},
    {"LibraryFor16Bits", true, TYPE_BGR_16, TYPE_BGR_16, kGrid32, nullptr},
};

class CmsWorkerChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CmsWorkerChoice, FactoryChoosesByFormatsFlagsAndOptimisedForm) {
  const ChoiceCase& c = GetParam();
  const cmstest::ProfileFiles& files = Profiles();
  const std::string& input = c.camera ? files.camera : files.srgb_like;
  const std::string& output = c.camera ? files.srgb_like : files.adobe_like;
  const std::string proofing = c.proofed ? files.adobe_like : std::string();
  FastContext context;
  cmsHTRANSFORM transform =
      context.Create(input, output, c.in_type, c.out_type, 1, c.flags, proofing);
  ASSERT_NE(transform, nullptr);
  // The worker is checked by its function address, since equal pixels alone could not tell a fast
  // worker from the library's.
  EXPECT_EQ(WorkerOf(transform), c.expected);

  // Whatever runs, the result is the library's (the fast grid worker within
  // its rounding).
  if (T_BYTES(c.in_type) != 1 || T_BYTES(c.out_type) != 1) return;
  // The extra channel counts as a byte of the pixel: BGR is 3 + 0 and BGRA is 3 + 1. Input and
  // output are sized apart because the mixed-layout row reads 3 bytes and writes 4.
  const uint32_t in_bytes = T_CHANNELS(c.in_type) + T_EXTRA(c.in_type);
  const uint32_t out_bytes = T_CHANNELS(c.out_type) + T_EXTRA(c.out_type);
  std::vector<uint8_t> pixels = cmstest::NodesAndRandomColours(in_bytes, 20000);
  const size_t count = pixels.size() / in_bytes;
  // Both outputs start at zero, so a byte that neither worker writes compares equal.
  std::vector<uint8_t> ours(count * out_bytes, 0);
  std::vector<uint8_t> theirs(count * out_bytes, 0);
  // The reference uses the same profiles, flags and intent, and differs only in the missing
  // plug-in. The null worker checked below shows that the comparison is not a fast worker against
  // itself.
  FastContext plain_context(nullptr, false);
  cmsHTRANSFORM library =
      plain_context.Create(input, output, c.in_type, c.out_type, 1, c.flags, proofing);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(WorkerOf(library), nullptr);
  cmsDoTransform(transform, pixels.data(), ours.data(), static_cast<cmsUInt32Number>(count));
  cmsDoTransform(library, pixels.data(), theirs.data(), static_cast<cmsUInt32Number>(count));
  const bool grid =
      c.expected == &FastEvalBGR8Tetrahedral || c.expected == &FastEvalBGRA8Tetrahedral;
  // The grid worker cuts its 16-bit result to the high byte where the library rounds, so it may
  // differ by one step. The table and the declined cases must match exactly.
  EXPECT_LE(cmstest::Compare(ours.data(), theirs.data(), count, out_bytes).largest, grid ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CmsWorkerChoice, ::testing::ValuesIn(kChoices), PrintChoice);

// The stage's context carries the plug-in; the library's default context
// does not, before or after stages exist.
TEST(CmsWorkers, TheLibrarysDefaultContextNeverGetsTheFastWorkers) {
  const cmstest::ProfileFiles& files = Profiles();
  // An ASSERT inside the lambda leaves only the lambda, so a failure in one check does not stop
  // the rest of the test.
  auto check_default = [&] {
    // Both flag sets are ones for which a context with the plug-in picks a fast worker, so a null
    // worker here shows that the plug-in is absent.
    for (cmsUInt32Number flags : {kGrid16, kGrid32}) {
      LibraryTransform library(files.camera, files.srgb_like, TYPE_BGR_8, TYPE_BGR_8, 1, flags);
      ASSERT_TRUE(library.ok());
      EXPECT_EQ(WorkerOf(library.get()), nullptr) << std::hex << flags;
    }
  };
  check_default();
  // Both stages stay alive until the end of the test, so the second check_default runs while their
  // contexts still exist. Mode 2 leads to the table worker and mode 1 to the grid worker.
  auto table = MakeCmsStage(0, files.camera, files.srgb_like, kBGR8, 2, 1);
  auto grid = MakeCmsStage(0, files.camera, files.srgb_like, kBGR8, 1, 1);
  EXPECT_EQ(WorkerOf(Env(*table)->transform), &FastEvalBGR8Lut);
  EXPECT_EQ(WorkerOf(Env(*grid)->transform), &FastEvalBGR8Tetrahedral);
  EXPECT_NE(Env(*table)->context, nullptr);
  // Each stage has a context of its own, so the data behind one stage's plug-in is not shared with
  // the other.
  EXPECT_NE(Env(*table)->context, Env(*grid)->context);
  check_default();
}

// ---- the table's memory ----

constexpr cmsUInt32Number kLargestAllocation = 32u << 20;

void* SmallMalloc(cmsContext, cmsUInt32Number size) {
  // A table with an entry for every three-byte colour has 2^24 entries, which is 48 MiB at 3 bytes
  // and 64 MiB at 4. Both exceed the 32 MiB limit, while the smaller requests for profiles and
  // pipelines still succeed.
  return size >= kLargestAllocation ? nullptr : std::malloc(size);
}
void SmallFree(cmsContext, void* pointer) { std::free(pointer); }
void* SmallRealloc(cmsContext, void* pointer, cmsUInt32Number size) {
  // A refused request leaves the old block valid, as realloc itself does, so the caller can still
  // free it.
  return size >= kLargestAllocation ? nullptr : std::realloc(pointer, size);
}

TEST(CmsWorkers, WithoutMemoryForTheTableTheFactoryDeclinesAndReportsIt) {
  // The members not set below stay null. The library requires malloc, free and realloc and builds
  // the optional functions from them. The handler is declared outside the loop so that it outlives
  // each context made from it.
  cmsPluginMemHandler memory{};
  memory.base.Magic = cmsPluginMagicNumber;
  memory.base.ExpectedVersion = LCMS_VERSION;
  memory.base.Type = cmsPluginMemHandlerSig;
  memory.MallocPtr = SmallMalloc;
  memory.FreePtr = SmallFree;
  memory.ReallocPtr = SmallRealloc;
  const cmstest::ProfileFiles& files = Profiles();
  for (cmsUInt32Number type : {TYPE_BGR_8, TYPE_BGRA_8}) {
    SCOPED_TRACE(type);
    FastContext context(&memory);
    cmsHTRANSFORM transform =
        context.Create(files.srgb_like, files.adobe_like, type, type, 1, kGrid32);
    // Declining is not a failure: the transform must still be created, with the library's worker
    // in it.
    ASSERT_NE(transform, nullptr);
    EXPECT_EQ(WorkerOf(transform), nullptr);
    // Exactly one message is expected, so a silent refusal fails here and so does one that is
    // reported twice.
    ASSERT_EQ(FastContext::messages().size(), 1u);
    EXPECT_EQ(FastContext::messages()[0], kCmsLutAllocationError);

    const uint32_t bytes = T_CHANNELS(type) + T_EXTRA(type);
    std::vector<uint8_t> pixels = cmstest::NodesAndRandomColours(bytes, 20000);
    const size_t count = pixels.size() / bytes;
    std::vector<uint8_t> ours(pixels.size(), 0);
    std::vector<uint8_t> theirs(pixels.size(), 0);
    LibraryTransform library(files.srgb_like, files.adobe_like, type, type, 1, kGrid32);
    cmsDoTransform(transform, pixels.data(), ours.data(), static_cast<cmsUInt32Number>(count));
    library.Run(pixels.data(), theirs.data(), count);
    // The whole buffers are compared, the fourth byte of BGRA included. Both began as zeros.
    EXPECT_EQ(ours, theirs);
  }
}

// ---- runs of equal pixels ----

// The camera profile lifts black, so black does not map to black; the grid
// worker's one-pixel cache must not answer black for black.
TEST(CmsWorkers, RunsOfEqualPixelsBlackFirstComeOutAsTheLibraryMapsThem) {
  const cmstest::ProfileFiles& files = Profiles();
  struct Run {
    uint8_t b, g, r;
    int length;
  };
  // Black comes first, then again after another colour and as a single pixel. A cache that starts
  // out as black, or that keeps an old answer across a change of colour, would show in one of
  // these places.
  const Run runs[] = {{0, 0, 0, 5},     {255, 255, 255, 3}, {0, 0, 0, 4},
                      {30, 200, 10, 7}, {0, 0, 0, 1},       {30, 200, 10, 2}};
  for (uint32_t format : {kBGR8, kBGRa8}) {
    const uint32_t bytes = PixelBytes(format);
    std::vector<uint8_t> pixels;
    for (const Run& run : runs) {
      for (int i = 0; i < run.length; ++i) {
        pixels.insert(pixels.end(), {run.b, run.g, run.r});
        // The fourth byte is the buffer's length at that moment, 3, 7, 11 and so on, so pixels of
        // equal colour still differ in it. A worker that copied the whole previous pixel would be
        // caught.
        if (bytes == 4) pixels.push_back(static_cast<uint8_t>(pixels.size()));
      }
    }
    const size_t count = pixels.size() / bytes;
    for (uint32_t mode : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::to_string(bytes) + " bytes, mode " + std::to_string(mode));
      // The library's own result, at 8 bits and (for the grid worker, which
      // takes the high byte) at 16 bits.
      LibraryTransform narrow(files.camera, files.srgb_like, LibraryType(format),
                              LibraryType(format), 1, DIRI_CMS_TransformFlags(mode));
      // The expected image starts as a copy of the input, so the fourth bytes that the transform
      // leaves alone keep their input values, as they do in the stage's in-place run.
      std::vector<uint8_t> expected(pixels);
      narrow.Run(pixels.data(), expected.data(), count);
      // The first pixel is black. If the profile mapped it to black, a wrong cached answer would
      // look right and the test would prove nothing.
      ASSERT_FALSE(expected[0] == 0 && expected[1] == 0 && expected[2] == 0)
          << "the profile no longer lifts black";
      if (mode == 1) {
        LibraryTransform wide(files.camera, files.srgb_like, LibraryType(format),
                              format == kBGR8 ? TYPE_BGR_16 : TYPE_BGRA_16, 1,
                              DIRI_CMS_TransformFlags(mode));
        std::vector<uint16_t> values(count * bytes);
        wide.Run(pixels.data(), values.data(), count);
        for (size_t i = 0; i < count; ++i) {
          for (uint32_t c = 0; c < 3; ++c) {
            // Only the high byte is kept, without rounding: 0x12FF gives 0x12, where the library's
            // own 8-bit output would give 0x13. The loop covers the three colours and leaves the
            // fourth byte from the copy.
            expected[i * bytes + c] = static_cast<uint8_t>(values[i * bytes + c] >> 8);
          }
        }
      }
      // Each run on its own (a run starting the call) and all in one call.
      auto stage = MakeCmsStage(0, files.camera, files.srgb_like, format, mode, 1);
      std::vector<uint8_t> image = pixels;
      ASSERT_EQ(cmstest::RunInPlace(*stage, format, static_cast<int32_t>(count), 1, image),
                KVPR_OK);
      EXPECT_EQ(image, expected);
      // These five pixels are exactly the first run, so this call sees no colour but black. It
      // follows the full image on the same stage, so it also shows that nothing carries over from
      // one call to the next.
      std::vector<uint8_t> black(pixels.begin(), pixels.begin() + 5 * bytes);
      ASSERT_EQ(cmstest::RunInPlace(*stage, format, 5, 1, black), KVPR_OK);
      EXPECT_EQ(black, std::vector<uint8_t>(expected.begin(), expected.begin() + 5 * bytes));
    }
  }
}

// ---- the grid interpolation ----

// Straight from the six-case formula: the worker's own grid, offsets,
// fractions and steps give each output byte.
void ReferenceTetrahedral(const CmsFastWorkerData& d, int r, int g, int b, uint8_t out[3]) {
  // The tables are indexed by the 8-bit input value, one table per channel, and already hold the
  // split into a grid node and the fraction towards the next one.
  const int rx = static_cast<int>(d.fractions[0][r]);
  const int ry = static_cast<int>(d.fractions[1][g]);
  const int rz = static_cast<int>(d.fractions[2][b]);
  const int X0 = static_cast<int>(d.offsets[0][r]);
  const int Y0 = static_cast<int>(d.offsets[1][g]);
  const int Z0 = static_cast<int>(d.offsets[2][b]);
  // With a fraction of zero the upper node is the lower one, so a colour on the last node does not
  // read beyond the grid. The result is unaffected, since the differences that use the upper node
  // then have zero weight.
  const int X1 = X0 + (rx == 0 ? 0 : static_cast<int>(d.steps[0]));
  const int Y1 = Y0 + (ry == 0 ? 0 : static_cast<int>(d.steps[1]));
  const int Z1 = Z0 + (rz == 0 ? 0 : static_cast<int>(d.steps[2]));
  for (int j = 0; j < 3; ++j) {
    // The offsets and steps already count in grid elements, so a node is the plain sum of its
    // three offsets and j selects the output channel.
    auto D = [&](int x, int y, int z) { return static_cast<int>(d.grid[x + y + z + j]); };
    const int c0 = D(X0, Y0, Z0);
    int c1 = 0, c2 = 0, c3 = 0;
    // Each case walks from the lower to the upper corner of the cell, taking the axis with the
    // largest fraction first, and weights each step by its axis's fraction. On a tie two cases
    // apply, but both give the same sum, so the order of the tests does not matter. Some case
    // always applies, so the zeros above are never used as a result.
    if (rx >= ry && ry >= rz) {
      c1 = D(X1, Y0, Z0) - c0;
      c2 = D(X1, Y1, Z0) - D(X1, Y0, Z0);
      c3 = D(X1, Y1, Z1) - D(X1, Y1, Z0);
    } else if (rx >= rz && rz >= ry) {
      c1 = D(X1, Y0, Z0) - c0;
      c2 = D(X1, Y1, Z1) - D(X1, Y0, Z1);
      c3 = D(X1, Y0, Z1) - D(X1, Y0, Z0);
    } else if (rz >= rx && rx >= ry) {
      c1 = D(X1, Y0, Z1) - D(X0, Y0, Z1);
      c2 = D(X1, Y1, Z1) - D(X1, Y0, Z1);
      c3 = D(X0, Y0, Z1) - c0;
    } else if (ry >= rx && rx >= rz) {
      c1 = D(X1, Y1, Z0) - D(X0, Y1, Z0);
      c2 = D(X0, Y1, Z0) - c0;
      c3 = D(X1, Y1, Z1) - D(X1, Y1, Z0);
    } else if (ry >= rz && rz >= rx) {
      c1 = D(X1, Y1, Z1) - D(X0, Y1, Z1);
      c2 = D(X0, Y1, Z0) - c0;
      c3 = D(X0, Y1, Z1) - D(X0, Y1, Z0);
    } else if (rz >= ry && ry >= rx) {
      c1 = D(X1, Y1, Z1) - D(X0, Y1, Z1);
      c2 = D(X0, Y1, Z1) - D(X0, Y0, Z1);
      c3 = D(X0, Y0, Z1) - c0;
    }
    // This divides by 65535 with rounding, using shifts only. For c1 = 100 and rx = 65535 with the
    // other fractions zero, rest is 6586269, rest >> 16 is 100, and the second shift gives 100,
    // the full difference. For rx = 32768 it gives 50. The differences may be negative, so the
    // arithmetic is signed.
    const int rest = c1 * rx + c2 * ry + c3 * rz + 0x8001;
    const int value = c0 + ((rest + (rest >> 16)) >> 16);
    // The high byte is taken without rounding, which is where the worker parts from the library's
    // 8-bit output.
    out[j] = static_cast<uint8_t>((value >> 8) & 0xFF);
  }
}

TEST(CmsWorkers, GridWorkerFollowsTheSixCaseFormulaWithItsChannelOrder) {
  const cmstest::ProfileFiles& files = Profiles();
  for (uint32_t format : {kBGR8, kBGRa8}) {
    const uint32_t bytes = PixelBytes(format);
    auto stage = MakeCmsStage(3, files.camera, files.adobe_like, format, 1, 0);
    // The data comes from the stage's own transform, so the reference reads the very grid the
    // worker reads. A difference then lies in the interpolation and not in how the grid was built.
    const auto* data = static_cast<const CmsFastWorkerData*>(_cmsGetTransformUserData(
        static_cast<struct _cmstransform_struct*>(Env(*stage)->transform)));
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->worker, format == kBGR8 ? &FastEvalBGR8Tetrahedral : &FastEvalBGRA8Tetrahedral);
    std::vector<uint8_t> pixels = cmstest::NodesAndRandomColours(bytes, 300000, 777);
    // Ties between the fractions: grey and two-equal-channel colours.
    for (uint32_t v = 0; v < 256; ++v) {
      pixels.insert(pixels.end(),
                    {static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v)});
      if (bytes == 4) pixels.push_back(1);
      pixels.insert(pixels.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v),
                                   static_cast<uint8_t>(v)});
      if (bytes == 4) pixels.push_back(2);
    }
    const size_t count = pixels.size() / bytes;
    std::vector<uint8_t> image = pixels;
    ASSERT_EQ(cmstest::RunInPlace(*stage, format, static_cast<int32_t>(count), 1, image), KVPR_OK);
    size_t wrong = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* p = &pixels[i * bytes];
      uint8_t rgb[3];
      // The pixel is stored as B, G, R while the reference takes r, g, b, hence the reversed
      // indices.
      ReferenceTetrahedral(*data, p[2], p[1], p[0], rgb);
      const uint8_t* q = &image[i * bytes];
      // Output channel j goes to byte 2 - j; the fourth byte stays.
      if (q[0] != rgb[2] || q[1] != rgb[1] || q[2] != rgb[0] || (bytes == 4 && q[3] != p[3])) {
        // Only the first five wrong pixels are reported one by one, but all are counted, so a
        // broken worker does not flood the log.
        if (wrong++ < 5) ADD_FAILURE() << "pixel " << i;
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// ---- table lookups: vector path against scalar ----

// A table whose entries name their own index (B, G, R bytes of a hash).
const std::vector<uint8_t>& SyntheticTable(uint32_t entry) {
  static std::vector<uint8_t> tables[2];
  std::vector<uint8_t>& t = tables[entry == 4 ? 1 : 0];
  if (t.empty()) {
    // The four spare bytes keep a load wider than three bytes at the last entry inside the vector.
    // In the 4-byte table the fourth byte of each entry stays zero, so copying it into a pixel
    // would show.
    t.assign(size_t{cmstest::kColours} * entry + 4, 0);
    for (uint32_t i = 0; i < cmstest::kColours; ++i) {
      // The multiplication wraps at 32 bits and spreads neighbouring indices far apart, so a
      // lookup that is off by one entry gives other bytes. Index 1 gives 0x9E3779B1, stored as
      // 0x79, 0x37, 0x9E.
      const uint32_t h = i * 2654435761u;
      t[size_t{i} * entry] = static_cast<uint8_t>(h >> 8);
      t[size_t{i} * entry + 1] = static_cast<uint8_t>(h >> 16);
      t[size_t{i} * entry + 2] = static_cast<uint8_t>(h >> 24);
    }
  }
  return t;
}

TEST(CmsWorkers, TableRunsEqualTheScalarLookupAtEveryWidthAndAlignment) {
  for (uint32_t entry : {3u, 4u}) {
    SCOPED_TRACE(entry);
    const std::vector<uint8_t>& table = SyntheticTable(entry);
    // Starting from zero covers the empty run, and the steps of one cover each remainder a vector
    // loop can leave for its tail.
    for (uint32_t width = 0; width <= 40; ++width) {
      for (uint32_t align = 0; align < 4; ++align) {
        const size_t size = size_t{width} * entry;
        // Exact memory after the alignment offset, so reads past the run
        // would be seen.
        std::vector<uint8_t> in_memory(align + size);
        std::vector<uint8_t> out_memory(align + size);
        for (size_t i = 0; i < in_memory.size(); ++i) {
          in_memory[i] = static_cast<uint8_t>(i * 37 + width);
          // The output is filled with a pattern of its own, so a write to the alignment bytes or
          // to a fourth byte stands out.
          out_memory[i] = static_cast<uint8_t>(i * 11 + 1);
        }
        const std::vector<uint8_t> out_before = out_memory;
        // The scalar output starts from the same bytes as the vector one, so bytes that neither
        // path writes compare equal and the whole buffers can be compared.
        std::vector<uint8_t> scalar = out_memory;
        std::vector<uint8_t> in_place = in_memory;
        const uint8_t* in = in_memory.data() + align;
        if (entry == 4) {
          CmsLutRunBGRA8(table.data(), in, out_memory.data() + align, width);
          CmsLutRunBGRA8Scalar(table.data(), in, scalar.data() + align, width);
          // Source and destination are the same memory here, so a path that writes a pixel before
          // it has read it would go wrong.
          CmsLutRunBGRA8(table.data(), in_place.data() + align, in_place.data() + align, width);
        } else {
          CmsLutRunBGR8(table.data(), in, out_memory.data() + align, width);
          CmsLutRunBGR8Scalar(table.data(), in, scalar.data() + align, width);
          CmsLutRunBGR8(table.data(), in_place.data() + align, in_place.data() + align, width);
        }
        ASSERT_EQ(out_memory, scalar) << width << " at " << align;
        for (uint32_t p = 0; p < width; ++p) {
          const uint8_t* src = in + size_t{p} * entry;
          // Blue is the low byte of the index: the pixel 1, 2, 3 looks up entry 1 + 512 + 196608 =
          // 197121.
          const size_t index = src[0] + (size_t{src[1]} << 8) + (size_t{src[2]} << 16);
          for (uint32_t c = 0; c < 3; ++c) {
            ASSERT_EQ(scalar[align + p * entry + c], table[index * entry + c]) << p;
            ASSERT_EQ(in_place[align + p * entry + c], table[index * entry + c]) << p;
          }
          if (entry == 4) {
            // The fourth byte belongs to the destination. With separate buffers it keeps the old
            // output byte and not the input's, and in place the two are the same byte.
            ASSERT_EQ(scalar[align + p * 4 + 3], out_before[align + p * 4 + 3]);
            ASSERT_EQ(in_place[align + p * 4 + 3], in_memory[align + p * 4 + 3]);
          }
        }
      }
    }
  }
}

}  // namespace

}  // namespace colour_management_workers_test
