// The image format of the common sensor handlers: the packing-code and
// granule tables, pixel formats under mirroring (GenICam PFNC codes as the
// oracle), the increments and ranges of the region of interest, its
// validation and forced correction, cropping, depadding and the stream
// image size, on a camera whose registers live on a kit board.
#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

#include "API/kvProc/kvProcCodes.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using sal_common_test::Attributes;
using sal_common_test::BoardCamera;
using sal_common_test::MakeEnum;

const uint32_t kBayerOptions[] = {SAL_PFNC_BayerRG8};
// The last option is deliberate: 0x8131000C may be selected but has no packing code. It lets a
// test get past the option check and reach the packing failure.
const uint32_t kMonoOptions[] = {SAL_PFNC_Mono8, SAL_PFNC_Mono10p, SAL_PFNC_Mono16, 0x8131000C};

Attributes Interface(uint32_t interface_type, uint32_t sensor_type = 1) {
  Attributes a;
  a.interface_type = interface_type;
  a.sensor_type = sensor_type;
  return a;
}

// A sensor of 4096 x 3072 with a region of interest, sensor increments and
// minimums of 1 and offsets in steps of 8; the sensor file's height and
// vertical offset setters store their values.
class FormatCamera : public BoardCamera {
 public:
  // Tests state just what differs from this valid starting point: 1024 x 768 in Mono8, no offset,
  // interface 1 and an 8-pixel data path. The attributes go to the base class because the camera
  // is set up from them; the model is filled in afterwards.
  explicit FormatCamera(const Attributes& attributes = Interface(1), uint32_t model_id = 1)
      : BoardCamera(attributes) {
    dal()->attributes.model_id = model_id;
    SAL_CameraDefinition& d = def();
    MakeEnum(d.PixelFormat, kMonoOptions);
    d.PixelFormat.value = SAL_PFNC_Mono8;
    d.PixelColorFilter.value = 1;
    d.WidthMax.value = d.WidthMax.max = 4096;
    d.HeightMax.value = d.HeightMax.max = 3072;
    d.SensorWidth.min = d.SensorWidth.inc = 1;
    d.SensorHeight.min = d.SensorHeight.inc = 1;
    d.SensorWidth.available = d.SensorHeight.available = 1;
    d.Width.value = 1024;
    d.Width.max = 4096;
    d.Height.value = 768;
    d.Height.max = 3072;
    d.OffsetX.inc = 8;
    d.OffsetY.inc = 8;
    slots().SetHeight = [](SAL_Context* ctx, uint32_t v) {
      ctx->definition.Height.value = v;
      // The braces give the lambda the return type int32_t. Returning the bare constant could
      // deduce another type, and the lambda would then not convert to the slot's function pointer.
      return int32_t{GC_ERR_SUCCESS};
    };
    slots().SetOffsetY = [](SAL_Context* ctx, uint32_t v) {
      ctx->definition.OffsetY.value = v;
      return int32_t{GC_ERR_SUCCESS};
    };
    dal()->handlers.SetActualImageSize = [](DAL_Context* dal, int32_t size) -> int {
      // Keeping the size in the DAL context lets tests compare the byte count passed down with the
      // word count in the camera's register.
      dal->actual_image_size = size;
      return GC_ERR_SUCCESS;
    };
  }
};

// ---- the tables ----

TEST(SalCommonFormat, PackingCodesFollowDataBitsAndPacking) {
  struct Case {
    uint32_t format;
    // A separate flag is needed because 0 is a real code, the one for 8-bit formats, and cannot
    // stand for "unknown".
    bool known;
    uint32_t code;
  } cases[] = {
      {SAL_PFNC_Mono8, true, 0},    {SAL_PFNC_BayerBG8, true, 0}, {0x8041040A, true, 3},
      {0x8041030A, true, 3},        {SAL_PFNC_Mono16, true, 1},   {0x01100031, true, 1},
      {0x8071000C, true, 2},        {SAL_PFNC_Mono10p, true, 8},  {0x8141020A, true, 8},
      {0x010C0059, true, 9},        {0x81000409, true, 10},       {0x8141000B, true, 11},
      {0x0110010C, true, 12},       {0x803A040E, true, 12},       {0x010E0108, true, 14},
      {0x813A000E, true, 14},       {0x8141000E, false, 0},       {0x8131000C, false, 0},
      {0x8041050A, false, 0},       {0x0110000B, false, 0},       {0x01100014, false, 0},
  };
  for (const Case& c : cases) {
    // 99 is none of the expected codes, so a lookup that reports success without writing its
    // result is caught.
    uint32_t code = 99;
    EXPECT_EQ(SAL_Common_PackingCode(c.format, &code), c.known) << std::hex << c.format;
    if (c.known) EXPECT_EQ(code, c.code) << std::hex << c.format;
  }
}

TEST(SalCommonFormat, GranulesFollowThePackingGroups) {
  struct Case {
    uint32_t format;
    uint32_t granule;  // 0: none
  } cases[] = {
      {0x8051020A, 2},        {0x8041000C, 4},  {0x8041041C, 0},  {SAL_PFNC_Mono8, 8},
      {0x803A0210, 8},        {0x8141030C, 8},  {0x8131000C, 16}, {0x8141040A, 16},
      {SAL_PFNC_Mono10p, 32}, {0x8138010E, 32}, {0x81000209, 64}, {0x8141040B, 64},
      {0x8141000E, 0},        {0x12345678, 0},
  };
  for (const Case& c : cases) {
    // Here 0 can mean "none", since no format in the table has a granule of 0. The result must
    // also still be 0 after a failed lookup. The two tables differ: 0x8131000C has a granule of 16
    // but no packing code.
    uint32_t granule = 0;
    EXPECT_EQ(SAL_Common_PixelGranule(c.format, &granule), c.granule != 0) << std::hex << c.format;
    EXPECT_EQ(granule, c.granule) << std::hex << c.format;
  }
}

// ---- pixel formats under mirroring ----

TEST(SalCommonFormat, MirroringMovesTheBayerPhaseOfStandardOptions) {
  struct Case {
    uint32_t reverse_x;
    uint32_t reverse_y;
    uint32_t accepted;
  } cases[] = {
      {0, 0, SAL_PFNC_BayerRG8},
      {1, 0, SAL_PFNC_BayerGR8},
      {0, 1, SAL_PFNC_BayerGB8},
      {1, 1, SAL_PFNC_BayerBG8},
  };
  const uint32_t all[] = {SAL_PFNC_BayerRG8, SAL_PFNC_BayerGR8, SAL_PFNC_BayerGB8,
                          SAL_PFNC_BayerBG8};
  for (const Case& c : cases) {
    FormatCamera cam;
    // The camera offers RG alone, and what it accepts is that option as seen after mirroring. A
    // row R G read from right to left begins G R, so with ReverseX the caller must ask for GR, and
    // RG itself is refused.
    MakeEnum(cam.def().PixelFormat, kBayerOptions);
    cam.def().ReverseX.value = c.reverse_x;
    cam.def().ReverseY.value = c.reverse_y;
    for (uint32_t format : all) {
      EXPECT_EQ(SAL_Common_IsPixelFormat_Settable(cam.ctx(), format),
                format == c.accepted ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE)
          << "x " << c.reverse_x << " y " << c.reverse_y << " format " << std::hex << format;
    }
  }
}

TEST(SalCommonFormat, MirroringMovesThePhaseBitsOfOwnOptionsByTheColorFilter) {
  // The phase sits in bits 8 to 10, and the result follows the color filter, not the phase bits of
  // the option. Filter 3 (BG) mirrored vertically gives 3 there, although the option itself holds
  // 4.
  const uint32_t options[] = {0x8041040A};
  struct Case {
    uint32_t color_filter;
    uint32_t reverse_x;
    uint32_t reverse_y;
    uint32_t accepted;
  } cases[] = {
      {3, 0, 1, 0x8041030A},  // BG, mirrored vertically: GR
      {3, 1, 0, 0x8041020A},  // BG, horizontally: GB
      {2, 1, 1, 0x8041010A},  // RG, both: BG
      {1, 0, 1, 0x8041040A},  // monochrome: the option itself
      {3, 0, 0, 0x8041040A},  // no mirroring: the option itself
  };
  for (const Case& c : cases) {
    FormatCamera cam;
    MakeEnum(cam.def().PixelFormat, options);
    cam.def().PixelColorFilter.value = c.color_filter;
    cam.def().ReverseX.value = c.reverse_x;
    cam.def().ReverseY.value = c.reverse_y;
    EXPECT_EQ(SAL_Common_IsPixelFormat_Settable(cam.ctx(), c.accepted), GC_ERR_SUCCESS)
        << "filter " << c.color_filter;
    // Where the accepted format is the option itself, this check would contradict the one above,
    // so it runs just for the rows that move the phase.
    if (c.accepted != 0x8041040A) {
      EXPECT_EQ(SAL_Common_IsPixelFormat_Settable(cam.ctx(), 0x8041040A),
                KVGC_ERR_PARAM_NOT_SETTABLE);
    }
  }
}

TEST(SalCommonFormat, PixelFormatIsNotSettableWhenTheFeatureIsNotAvailable) {
  FormatCamera cam;
  // Mono8 is an offered option and is otherwise settable, so the refusal can come from nothing but
  // the availability flag.
  cam.def().PixelFormat.available = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    EXPECT_EQ(SAL_Common_IsPixelFormat_Settable(cam.ctx(), SAL_PFNC_Mono8),
              KVGC_ERR_PARAM_NOT_SETTABLE);
  });
  EXPECT_NE(log.find("feature not available on this camera"), std::string::npos);
}

TEST(SalCommonFormat, NewPixelFormatTakesThePhaseOfTheColorFilterUnderMirroring) {
  struct Case {
    uint32_t format;
    // The phase is taken from the color filter and then mirrored; the phase of the current format
    // does not count. The third row shows it: the format says RG, but filter 5 (GB) mirrored
    // horizontally gives BG.
    uint32_t color_filter;
    uint32_t reverse_x;
    uint32_t reverse_y;
    uint32_t expected;
  } cases[] = {
      {SAL_PFNC_BayerRG8, 2, 0, 1, SAL_PFNC_BayerGB8},
      {SAL_PFNC_BayerRG8, 2, 0, 0, SAL_PFNC_BayerRG8},
      {SAL_PFNC_BayerRG8, 5, 1, 0, SAL_PFNC_BayerBG8},  // GB mirrored horizontally
      {SAL_PFNC_BayerRG8, 1, 1, 1, SAL_PFNC_BayerRG8},  // no filter: the current format
      {SAL_PFNC_Mono8, 3, 0, 0, SAL_PFNC_BayerBG8},     // a filter gives a mono format its phase
  };
  for (const Case& c : cases) {
    FormatCamera cam;
    cam.def().PixelFormat.value = c.format;
    cam.def().PixelColorFilter.value = c.color_filter;
    cam.def().ReverseX.value = c.reverse_x;
    cam.def().ReverseY.value = c.reverse_y;
    uint32_t out = 0;
    ASSERT_EQ(SAL_Common_GetNewPixelFormat(cam.ctx(), &out), GC_ERR_SUCCESS);
    EXPECT_EQ(out, c.expected) << "filter " << c.color_filter;
  }
  FormatCamera unknown;
  // No mirroring and no color filter are set, so even a request that would change nothing fails
  // when the current format is unknown.
  unknown.def().PixelFormat.value = 0x12345678;
  uint32_t out = 0;
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_GetNewPixelFormat(unknown.ctx(), &out), KVPR_UNKNOWN_DATA_FORMAT);
}

// ---- increments ----

TEST(SalCommonFormat, FindIncrementsTakesTheSmallestMultiplier) {
  FormatCamera cam;
  struct Case {
    // The result is the smallest i from 1 up to and including count for which a x i is a multiple
    // of b. For 6 and 4 that is 2, since 12 is the first multiple of 4. A zero in a or b gives 1,
    // and a count too small to reach a solution is an error.
    uint32_t a, b, count;
    int32_t result;
    uint32_t inc;
  } cases[] = {
      {4, 32, 100, GC_ERR_SUCCESS, 8}, {0, 32, 100, GC_ERR_SUCCESS, 1},
      {3, 0, 100, GC_ERR_SUCCESS, 1},  {6, 4, 100, GC_ERR_SUCCESS, 2},
      {1, 64, 1, GC_ERR_INVALID_VALUE, 0},  // only i = 1 is tried
      {1, 64, 0, GC_ERR_INVALID_VALUE, 0},
      {1, 64, 64, GC_ERR_SUCCESS, 64},
  };
  KvLogQuietScope quiet;
  for (const Case& c : cases) {
    uint32_t inc = 0;
    EXPECT_EQ(SAL_Common_FindIncrements(cam.ctx(), c.a, c.b, c.count, &inc), c.result)
        << c.a << " " << c.b << " " << c.count;
    if (c.result == GC_ERR_SUCCESS) EXPECT_EQ(inc, c.inc);
  }
  EXPECT_EQ(SAL_Common_FindIncrements(cam.ctx(), 1, 1, 1, nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST(SalCommonFormat, Mono10pAtHeight100NeedsWidthIncrement8AndWidth100HeightIncrement8) {
  FormatCamera cam;  // interface 1, sensor type 1: data-path alignment 8
  cam.def().PixelFormat.value = SAL_PFNC_Mono10p;
  cam.def().Width.value = 100;
  cam.def().Height.value = 100;
  // Mono10p needs a pixel count divisible by 32. 100 holds the factor 4, so the other side must
  // bring 8: 100 x 8 = 800 = 25 x 32. The minimums rise to 8 as well, because they may not be
  // below the increment.
  ASSERT_EQ(SAL_Common_UpdateDimensionsIncrementsAndRanges(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().Width.inc, 8u);
  EXPECT_EQ(cam.def().Height.inc, 8u);
  EXPECT_EQ(cam.def().Width.min, 8u);
  EXPECT_EQ(cam.def().Height.min, 8u);
  // Mono8 has a granule of 8: any height, widths by the data path.
  cam.def().PixelFormat.value = SAL_PFNC_Mono8;
  ASSERT_EQ(SAL_Common_UpdateDimensionsIncrementsAndRanges(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().Width.inc, 8u);
  // 100 is no multiple of the Mono8 granule of 8 but 200 is, hence 2. The width would get by with
  // 2 too, but the data path raises it to 8.
  EXPECT_EQ(cam.def().Height.inc, 2u);
}

TEST(SalCommonFormat, DataPathAlignmentFollowsInterfaceAndSensorType) {
  // Mono8 at height 1: the width increment is the data-path alignment.
  struct Case {
    uint32_t interface_type;
    uint32_t sensor_type;
    // Binning or decimation of 2 halves the path to 4 pixels for interface 3 with sensor 52 and
    // interface 7 with sensor 68, but not for interface 1 with sensor 1 or interface 6 with sensor
    // 55. Interface 8 depends on the sensor alone in these rows: 8 for 46 and 69, 32 for 49.
    uint32_t binning_horizontal;
    uint32_t decimation_horizontal;
    uint32_t alignment;
  } cases[] = {
      {2, 1, 1, 1, 32},  {9, 46, 1, 1, 32}, {8, 46, 1, 1, 8},  {8, 69, 1, 1, 8},
      {8, 49, 1, 1, 32}, {1, 1, 2, 1, 8},   {3, 52, 2, 1, 4},  {7, 68, 1, 2, 4},
      {5, 63, 1, 1, 8},  {6, 55, 2, 2, 8},
  };
  for (const Case& c : cases) {
    FormatCamera cam(Interface(c.interface_type, c.sensor_type));
    cam.def().Height.value = 1;
    cam.def().BinningHorizontal.value = c.binning_horizontal;
    cam.def().DecimationHorizontal.value = c.decimation_horizontal;
    ASSERT_EQ(SAL_Common_UpdateDimensionsIncrementsAndRanges(cam.ctx()), GC_ERR_SUCCESS);
    // An increment of 4 at height 1 shows that the granule of 8 pixels scales with the path; a
    // fixed granule would force at least 8.
    EXPECT_EQ(cam.def().Width.inc, c.alignment)
        << "interface " << c.interface_type << " sensor " << c.sensor_type;
  }
  FormatCamera unknown(Interface(10));
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_Common_UpdateDimensionsIncrementsAndRanges(unknown.ctx()), GC_ERR_INVALID_VALUE);
  });
  // The interface type is logged in hexadecimal, so type 10 appears as "a".
  EXPECT_NE(log.find("SAL_Common_UpdateDimensionsIncrementsAndRanges ERROR: unknown interface "
                     "type: a\n"),
            std::string::npos);
}

TEST(SalCommonFormat, ListedModelsDoNotStepTheWidthByDataPathWords) {
  // Mono8 at height 4 on an 8-pixel path: 2 keeps the pixel count whole,
  // whole path words make it 8.
  for (const auto& [model, inc] : {std::pair{1u, 8u}, std::pair{701u, 2u}, std::pair{1961u, 2u}}) {
    FormatCamera cam(Interface(1), model);
    cam.def().Height.value = 4;
    ASSERT_EQ(SAL_Common_UpdateDimensionsIncrementsAndRanges(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().Width.inc, inc) << "model " << model;
  }
}

TEST(SalCommonFormat, SensorIncrementsAndMinimumsComeThroughTheirSlots) {
  FormatCamera cam;
  cam.def().Height.value = 1;  // width increment 8 from the path
  cam.def().SensorWidth.inc = 12;
  cam.def().SensorWidth.min = 64;
  // The width takes its sensor values from the definition, the height from replaced slots. The 3
  // and 2 appear nowhere in the definition, so an expected height increment of 3 proves that the
  // slot was called.
  cam.slots().GetSensorHeight_Inc = [](SAL_Context*, uint32_t* v) {
    *v = 3;
    return int32_t{GC_ERR_SUCCESS};
  };
  cam.slots().GetSensorHeight_Min = [](SAL_Context*, uint32_t* v) {
    *v = 2;
    return int32_t{GC_ERR_SUCCESS};
  };
  ASSERT_EQ(SAL_Common_UpdateDimensionsIncrementsAndRanges(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().Width.inc, 24u);   // 8 x 3 is a multiple of 12
  EXPECT_EQ(cam.def().Height.inc, 3u);
  EXPECT_EQ(cam.def().Width.min, 64u);   // the sensor minimum is larger
  EXPECT_EQ(cam.def().Height.min, 3u);   // the increment is larger
}

// Stands in for the three data-processing selector checks, whose success lets the frame buffer
// register take part in the increments.
int32_t Settable(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }

TEST(SalCommonFormat, FrameBufferAlignsTheIncrementsToItsUnit) {
  // Mono8 36 x 36 on an 8-pixel path: height increment 2, width increment 8
  // before the frame buffer.
  struct Case {
    bool selectors_settable;
    // The code sits in the top three bits. Code 2 raises both increments to multiples of 16 and
    // code 3 to multiples of 8 (height 2 becomes 8, width 8 stays). Codes 0, 1 and 7 change
    // nothing here, nor does code 2 when the selector slots are left as they were.
    uint32_t register_74;
    uint32_t height_inc;
    uint32_t width_inc;
  } cases[] = {
      {true, 0u << 29, 2, 8},   {true, 1u << 29, 2, 8},  {true, 2u << 29, 16, 16},
      {true, 3u << 29, 8, 8},   {true, 7u << 29, 2, 8},  {false, 2u << 29, 2, 8},
  };
  for (const Case& c : cases) {
    FormatCamera cam;
    cam.def().Width.value = 36;
    cam.def().Height.value = 36;
    if (c.selectors_settable) {
      cam.slots().IsDPUnitSelector_Settable = Settable;
      cam.slots().IsDPProcSelector_Settable = Settable;
      cam.slots().IsDPParamSelector_Settable = Settable;
    }
    // The extra 0x1234 fills low bits of the register, which must not influence the unit that is
    // read.
    cam.SetReg(SAL_REG_FRAME_BUFFER, c.register_74 | 0x1234);
    ASSERT_EQ(SAL_Common_UpdateDimensionsIncrementsAndRanges(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().Height.inc, c.height_inc) << std::hex << c.register_74;
    EXPECT_EQ(cam.def().Width.inc, c.width_inc) << std::hex << c.register_74;
  }
}

TEST(SalCommonFormat, TwentyEightStorageBitsFailWithInvalidPacking) {
  FormatCamera cam;
  cam.def().PixelFormat.value = 0x8141020E;
  cam.def().Width.inc = 5;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_Common_UpdateDimensionsIncrementsAndRanges(cam.ctx()), GC_ERR_INVALID_VALUE);
    // Mono8 at this size would be valid, yet the check fails: it updates the increments first, and
    // those are worked out from the camera's current format, not from the format passed in.
    EXPECT_EQ(SAL_Common_IsROIValid(cam.ctx(), 1024, 768, 0, 0, SAL_PFNC_Mono8),
              GC_ERR_INVALID_VALUE);
  });
  EXPECT_NE(log.find("SAL_Common_UpdateDimensionsIncrementsAndRanges ERROR: invalid packing\n"),
            std::string::npos);
  EXPECT_EQ(cam.def().Width.inc, 5u);  // nothing written
}

// ---- maximums ----

TEST(SalCommonFormat, MaximumsFollowTheCurrentValuesTruncatedToTheIncrements) {
  FormatCamera cam;
  SAL_CameraDefinition& d = cam.def();
  d.Width.value = 1000;
  d.Width.inc = 16;
  d.Height.value = 700;
  d.Height.inc = 4;
  d.OffsetX.value = 13;
  d.OffsetY.value = 10;
  // Each maximum is the room that the partner value leaves: size limits offset and offset limits
  // size. The current values are taken as they are, so an offset of 13 counts in full although it
  // is not a multiple of 8.
  ASSERT_EQ(SAL_Common_UpdateDimensionsMAxRanges(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(d.OffsetX.max, 3096u);  // 4096 - 1000
  EXPECT_EQ(d.OffsetY.max, 2368u);  // 3072 - 700 = 2372, down to 8
  EXPECT_EQ(d.Width.max, 4080u);    // 4096 - 13 = 4083, down to 16
  EXPECT_EQ(d.Height.max, 3060u);   // 3072 - 10 = 3062, down to 4

  // The selected region's height counts when regions are available; an
  // increment of 0 truncates to 0.
  d.RegionSelector.available = 1;
  d.RegionSelector.value = 3;
  // The plain height is still 700 and would give 2368 again. The expected 3000 = 3072 - 72 can
  // come from region 3 alone.
  cam.ctx()->regions[3].height = 72;
  d.Width.inc = 0;
  ASSERT_EQ(SAL_Common_UpdateDimensionsMAxRanges(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(d.OffsetY.max, 3000u);
  EXPECT_EQ(d.Width.max, 0u);
}

// ---- validation ----

TEST(SalCommonFormat, RoiValidationChecksInItsOrder) {
  // Mono8 1024 x 768 on an 8-pixel path: width increment 8, height
  // increment 2 (sensor height increment 2), offsets by 8.
  struct Case {
    // Rows for the range errors use aligned values (4104 = 513 x 8, 3080 = 385 x 8, 2312 = 289 x
    // 8), otherwise the divisibility message could come first. The offset limits depend on the
    // size passed in: 4096 - 1024 = 3072 and 3072 - 768 = 2304.
    uint32_t w, h, x, y, format;
    const char* message;  // null: valid
  } cases[] = {
      {1024, 768, 8, 8, SAL_PFNC_Mono8, nullptr},
      {1020, 768, 0, 0, SAL_PFNC_Mono8, "width is not divisible by width increment (w:1020,inc:8)"},
      {1020, 767, 3, 3, 0x12345678, "width is not divisible"},  // first failure wins
      {1024, 768, 4, 0, SAL_PFNC_Mono8,
       "offset_x is not divisible by offset_x increment (w:4,inc:8)"},
      {4104, 768, 0, 0, SAL_PFNC_Mono8, "width out of range 4104 (8,4096)"},
      {1024, 768, 3080, 0, SAL_PFNC_Mono8, "offset_x out of range 3080 (0,3072)"},
      {1024, 767, 0, 0, SAL_PFNC_Mono8,
       "height is not divisible by height increment (h:767,inc:2)"},
      {1024, 768, 0, 12, SAL_PFNC_Mono8,
       "offset_y is not divisible by offset_y increment (offset_y:12,inc:8)"},
      {1024, 3074, 0, 0, SAL_PFNC_Mono8, "height out of range 3074 (2,3072)"},
      {1024, 768, 0, 2312, SAL_PFNC_Mono8, "offset_y out of range 2312 (0,2304)"},
      {1024, 768, 0, 0, 0x8141000E, "unsupported packed pixel format: 8141000e"},
      // Both values aligned, the pixel count not a multiple of 32.
      {1032, 2, 0, 0, SAL_PFNC_Mono10p,
       "pixel format incompatible with current ROI (w:1032,h2,"
       "format:10a0046)"},
      {1024, 2, 0, 0, SAL_PFNC_Mono10p, nullptr},
  };
  for (const Case& c : cases) {
    FormatCamera cam;
    // Mono8 at a width of 1024 would allow any height. The sensor's increment of 2 is what makes
    // 767 fail.
    cam.def().SensorHeight.inc = 2;
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      result = SAL_Common_IsROIValid(cam.ctx(), c.w, c.h, c.x, c.y, c.format);
    });
    if (c.message == nullptr) {
      EXPECT_EQ(result, GC_ERR_SUCCESS) << c.w << "x" << c.h << " " << log;
    } else {
      EXPECT_EQ(result, GC_ERR_INVALID_VALUE) << c.message;
      EXPECT_NE(log.find(c.message), std::string::npos) << c.message << "\n" << log;
    }
  }
}

TEST(SalCommonFormat, RoiRefusalIsFatalUnderItsOwnName) {
  FormatCamera cam;
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    result = SAL_Common_IsROIValid(cam.ctx(), 1024, 768, 0, 2312, SAL_PFNC_Mono8);
  });
  EXPECT_EQ(result, GC_ERR_INVALID_VALUE);
  // Comparing the whole log, not a part of it, also proves that a refusal logs a single fatal
  // line.
  EXPECT_EQ(log, "kvAPI: SAL_Common_IsROIValid error: offset_y out of range 2312 (0,2304)\n");
}

TEST(SalCommonFormat, ZeroOffsetIncrementRefusesEveryNonZeroOffset) {
  FormatCamera cam;
  // An increment of 0 cannot serve as a divisor, so the check has to treat it as its own case:
  // offset 0 passes, and 8, otherwise a valid step, is refused.
  cam.def().OffsetX.inc = 0;
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_IsROIValid(cam.ctx(), 1024, 768, 0, 0, SAL_PFNC_Mono8), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_Common_IsROIValid(cam.ctx(), 1024, 768, 8, 0, SAL_PFNC_Mono8),
            GC_ERR_INVALID_VALUE);
}

// ---- cropping, depadding, data path and image size ----

TEST(SalCommonFormat, CroppingNeedsStartBelowEndWithinTheTotal) {
  struct Case {
    uint32_t start, end, total;
    int32_t result;
  } cases[] = {
      {10, 10, 100, GC_ERR_INVALID_PARAMETER},
      {0, 100, 100, GC_ERR_SUCCESS},
      {20, 10, 100, GC_ERR_INVALID_PARAMETER},
      {0, 101, 100, GC_ERR_INVALID_PARAMETER},
      {0x12345, 0x12346, 0x12350, GC_ERR_SUCCESS},
  };
  for (const Case& c : cases) {
    FormatCamera cam;
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_Common_SetCropping(cam.ctx(), c.start, c.end, c.total), c.result);
    if (c.result == GC_ERR_SUCCESS) {
      // The limits are compared in full width, but the registers keep 16 bits of each value. Start
      // 0x12345 and end 0x12346 are stored as 0x23462345, and the total 0x12350 as 0x2350.
      EXPECT_EQ(cam.Reg(SAL_REG_CROP), (c.end << 16) | (c.start & 0xFFFF));
      EXPECT_EQ(cam.Reg(SAL_REG_LINE_LENGTH), c.total & 0xFFFF);
    } else {
      EXPECT_EQ(cam.WriteCount(), 0u);
    }
  }
  FormatCamera running;
  running.ctx()->acquisition_running = 1;
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_SetCropping(running.ctx(), 0, 100, 100), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(running.WriteCount(), 0u);
}

TEST(SalCommonFormat, DepaddingWritesItsThreeWordsInOrder) {
  FormatCamera cam;
  ASSERT_EQ(SAL_Common_SetDepadding(cam.ctx(), 0x11, 0x22, 0x33), GC_ERR_SUCCESS);
  // The second and third arguments go out first, under the numbers 1 and 2 in bits 16 and up, and
  // the first argument follows last under number 0. Swapping the order of the writes would fail
  // this comparison.
  EXPECT_EQ(cam.WritesTo(SAL_REG_DEPADDING),
            (std::vector<uint32_t>{0x1010022u, 0x1020033u, 0x1000011u}));
  cam.ctx()->acquisition_running = 1;
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_SetDepadding(cam.ctx(), 1, 2, 3), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(cam.WritesTo(SAL_REG_DEPADDING).size(), 3u);
}

TEST(SalCommonFormat, DataPathWidthByInterfaceAndModel) {
  struct Case {
    // Models 701 and 1980 widen the path to 512 bits whatever the interface, but the interface is
    // still checked: type 10 fails even with model 701. Model 1961 keeps 64 bits, although it
    // shares the width rule of 701.
    uint32_t interface_type;
    uint32_t model;
    int32_t result;
    uint32_t bits;
  } cases[] = {
      {1, 1, GC_ERR_SUCCESS, 64},    {2, 1, GC_ERR_SUCCESS, 256},  {8, 1, GC_ERR_SUCCESS, 256},
      {9, 1, GC_ERR_SUCCESS, 256},   {5, 1, GC_ERR_SUCCESS, 64},   {1, 701, GC_ERR_SUCCESS, 512},
      {2, 1980, GC_ERR_SUCCESS, 512}, {1, 1961, GC_ERR_SUCCESS, 64},
      {0, 1, GC_ERR_INVALID_VALUE, 0}, {10, 701, GC_ERR_INVALID_VALUE, 0},
  };
  for (const Case& c : cases) {
    FormatCamera cam(Interface(1), c.model);
    cam.dal()->attributes.interface_type = c.interface_type;  // 0 is refused at set-up
    uint32_t bits = 0;
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_Common_GetDataPipeSizeBits(cam.ctx(), &bits), c.result)
        << c.interface_type << " " << c.model;
    EXPECT_EQ(bits, c.bits) << c.interface_type << " " << c.model;
  }
}

TEST(SalCommonFormat, StreamImageSizeRoundsUpToWholePathWords) {
  struct Case {
    uint32_t interface_type;
    uint32_t width, height, format;
    // Rounding goes up to whole path words, while the register counts 64-bit words. Three Mono8
    // pixels are 24 bits: one word on a 64-bit path, but 256 bits and so 4 words on a 256-bit
    // path.
    uint32_t words;
  } cases[] = {
      {2, 1920, 1080, SAL_PFNC_Mono8, 259200},  // 2,073,600 bytes
      {1, 3, 1, SAL_PFNC_Mono8, 1},             // 24 bits in one 64-bit word
      {2, 3, 1, SAL_PFNC_Mono8, 4},             // one 256-bit word
      {1, 1920, 1080, SAL_PFNC_Mono16, 518400},
      {1, 10, 1, SAL_PFNC_Mono10p, 2},          // 100 bits
  };
  for (const Case& c : cases) {
    FormatCamera cam(Interface(c.interface_type));
    cam.def().Width.value = c.width;
    cam.def().Height.value = c.height;
    cam.def().PixelFormat.value = c.format;
    ASSERT_EQ(SAL_Common_UpdateStreamImageSize(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Reg(SAL_REG_IMAGE_SIZE), c.words) << c.width << "x" << c.height;
    // The camera register gets 64-bit words and the DAL gets bytes, so both must describe the same
    // rounded size.
    EXPECT_EQ(cam.dal()->actual_image_size, static_cast<int32_t>(c.words * 8));
  }
  FormatCamera running(Interface(2));
  running.ctx()->acquisition_running = 1;
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_UpdateStreamImageSize(running.ctx()), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(running.WriteCount(), 0u);
}

// ---- setters ----

TEST(SalCommonFormat, SetPixelFormatWritesThePackingCodeAndForcesTheRoi) {
  // A 256-bit path (alignment 32): Mono10p packs 128 pixels to a granule.
  FormatCamera cam(Interface(2));
  SAL_CameraDefinition& d = cam.def();
  d.Width.value = 96;
  d.Height.value = 66;
  d.OffsetX.value = 32;
  // 96 x 66 is 6336 pixels, or 49.5 groups of 128. At width 96 the height must be a multiple of 4
  // (384 = 3 x 128), so 66 drops to 64 and 6144 pixels make 48 groups. Width and offset already
  // fit and stay.
  ASSERT_EQ(SAL_Common_SetPixelFormat(cam.ctx(), SAL_PFNC_Mono10p), GC_ERR_SUCCESS);
  EXPECT_EQ(d.PixelFormat.value, SAL_PFNC_Mono10p);
  EXPECT_EQ(cam.Reg(SAL_REG_PACKING), 8u);
  // 96 x 66 x 10 bits is no whole number of 128-pixel groups: the height
  // comes down to 64.
  EXPECT_EQ(d.Height.value, 64u);
  EXPECT_EQ(d.Width.value, 96u);
  EXPECT_EQ(d.OffsetX.value, 32u);
  EXPECT_EQ(d.Height.inc, 4u);
  EXPECT_EQ(d.Width.inc, 32u);
  // The camera logic follows: crop (4, 16, 512), 96 x 64 x 10 bits.
  EXPECT_EQ(cam.Reg(SAL_REG_CROP), (16u << 16) | 4u);
  EXPECT_EQ(cam.Reg(SAL_REG_LINE_LENGTH), 512u);
  EXPECT_EQ(cam.Reg(SAL_REG_IMAGE_SIZE), 96u * 64u * 10u / 64u);
  EXPECT_EQ(cam.dal()->actual_image_size, static_cast<int32_t>(96 * 64 * 10 / 8));
  // The header words carry the new format and size.
  const std::vector<uint32_t> header = cam.WritesTo(SAL_REG_HEADER_DATA);
  // The header may be written more than once on the way, so the last six words are read from the
  // end. The assertion keeps the unsigned subtraction from wrapping around.
  ASSERT_GE(header.size(), 6u);
  EXPECT_EQ(header[header.size() - 6], SAL_PFNC_Mono10p);
  EXPECT_EQ(header[header.size() - 5], 96u);
  EXPECT_EQ(header[header.size() - 4], 64u);
}

TEST(SalCommonFormat, FormatWithoutPackingCodeLeavesTheFormatAndRegister44) {
  FormatCamera cam;
  cam.SetReg(SAL_REG_PACKING, 0);
  const uint32_t before = cam.def().PixelFormat.value;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    // The format is among the options, so the failure comes from the missing packing code. That
    // lookup must precede the register write and the change of the record.
    EXPECT_EQ(SAL_Common_SetPixelFormat(cam.ctx(), 0x8131000C), GC_ERR_INVALID_VALUE);
  });
  EXPECT_NE(log.find("SAL_Common_SetPixelFormat ERROR: unsupported packed pixel format: 8131000c"),
            std::string::npos);
  EXPECT_EQ(cam.def().PixelFormat.value, before);
  EXPECT_NE(before, 0x8131000Cu);
  EXPECT_TRUE(cam.WritesTo(SAL_REG_PACKING).empty());
}

TEST(SalCommonFormat, SetPixelFormatRefusals) {
  {
    FormatCamera cam;  // not an option
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_Common_SetPixelFormat(cam.ctx(), SAL_PFNC_BayerRG8), KVGC_ERR_PARAM_NOT_SETTABLE);
    EXPECT_EQ(cam.def().PixelFormat.value, SAL_PFNC_Mono8);
  }
  {
    FormatCamera cam;
    cam.ctx()->acquisition_running = 1;
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_Common_SetPixelFormat(cam.ctx(), SAL_PFNC_Mono16), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(cam.def().PixelFormat.value, SAL_PFNC_Mono8);
    EXPECT_EQ(cam.WriteCount(), 0u);
  }
  {
    FormatCamera cam;  // 1000 x 767 has no whole 32-pixel granule
    // 1000 x 767 is 767000 pixels, or 23968.75 granules of 32, and is refused outright. The 96 x
    // 66 region above holds 198 such granules, so it passes this check and is then corrected for
    // the wider path.
    cam.def().Width.value = 1000;
    cam.def().Height.value = 767;
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_Common_SetPixelFormat(cam.ctx(), SAL_PFNC_Mono10p), GC_ERR_INVALID_VALUE);
    EXPECT_EQ(cam.def().PixelFormat.value, SAL_PFNC_Mono8);
  }
}

TEST(SalCommonFormat, SetWidthProgramsCropImageSizeAndHeader) {
  FormatCamera cam;
  cam.def().OffsetX.value = 16;
  ASSERT_EQ(SAL_Common_SetWidth(cam.ctx(), 512), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().Width.value, 512u);
  // With an offset of 16 the crop runs from 16 / 8 = 2 to (16 + 512) / 8 = 66. The new width also
  // frees room for the offset, whose maximum becomes 3584.
  EXPECT_EQ(cam.Reg(SAL_REG_CROP), (66u << 16) | 2u);
  EXPECT_EQ(cam.Reg(SAL_REG_LINE_LENGTH), 512u);
  EXPECT_EQ(cam.Reg(SAL_REG_IMAGE_SIZE), 512u * 768u / 8u);
  EXPECT_EQ(cam.def().OffsetX.max, 4096u - 512u);

  KvLogQuietScope quiet;
  // Clearing the log drops the writes of the successful call, so the counts of 0 below belong to
  // the refused ones.
  cam.board().ClearLog();
  EXPECT_EQ(SAL_Common_SetWidth(cam.ctx(), 513), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(cam.def().Width.value, 512u);
  EXPECT_EQ(cam.WriteCount(), 0u);
  cam.ctx()->acquisition_running = 1;
  EXPECT_EQ(SAL_Common_SetWidth(cam.ctx(), 256), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(cam.def().Width.value, 512u);
  EXPECT_EQ(cam.WriteCount(), 0u);
}

TEST(SalCommonFormat, AFormatOrCropTheCameraRefusedIsNotKeptAndTheRetryWrites) {
  struct Case {
    const char* what;
    uint32_t reg;
    std::function<int32_t(SAL_Context*)> set;
    std::function<uint32_t(const SAL_CameraDefinition&)> kept;
    uint32_t before;
    uint32_t after;
  };
  const Case cases[] = {
      {"pixel format", SAL_REG_PACKING,
       [](SAL_Context* c) { return SAL_Common_SetPixelFormat(c, SAL_PFNC_Mono16); },
       [](const SAL_CameraDefinition& d) { return d.PixelFormat.value; }, SAL_PFNC_Mono8,
       SAL_PFNC_Mono16},
      {"width", SAL_REG_CROP, [](SAL_Context* c) { return SAL_Common_SetWidth(c, 512); },
       [](const SAL_CameraDefinition& d) { return d.Width.value; }, 1024u, 512u},
      {"offset x", SAL_REG_CROP, [](SAL_Context* c) { return SAL_Common_SetOffsetX(c, 64); },
       [](const SAL_CameraDefinition& d) { return d.OffsetX.value; }, 0u, 64u},
  };
  KvLogQuietScope quiet;
  for (const Case& c : cases) {
    FormatCamera cam;
    // The failure hits a single write to the register that the setter has to program, so the
    // second call with the same value goes through.
    cam.board().FailNext(sal_common_test::kUnit, c.reg, fakehw::Board::Access::kWrite);
    EXPECT_EQ(c.set(cam.ctx()), GC_ERR_IO) << c.what;
    // The record has to keep what the camera still uses. With the new width stored after a failed
    // crop write, the two would disagree: 512 in the record, a crop for 1024 in the camera.
    EXPECT_EQ(c.kept(cam.def()), c.before) << c.what;
    ASSERT_EQ(c.set(cam.ctx()), GC_ERR_SUCCESS) << c.what;
    EXPECT_EQ(c.kept(cam.def()), c.after) << c.what;
    // The failed write is not recorded, so a count of one means that the retry wrote the register
    // and did not take the value as already set.
    EXPECT_EQ(cam.WritesTo(c.reg).size(), 1u) << c.what << ": the retry reaches the camera";
  }
}

TEST(SalCommonFormat, SetOffsetXMovesTheCropAndKeepsTheImageSize) {
  FormatCamera cam;
  // 777 is a marker that no calculation here produces. It survives as long as moving the offset
  // leaves the image size alone.
  cam.SetReg(SAL_REG_IMAGE_SIZE, 777);
  ASSERT_EQ(SAL_Common_SetOffsetX(cam.ctx(), 64), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().OffsetX.value, 64u);
  EXPECT_EQ(cam.Reg(SAL_REG_CROP), (((64u + 1024u) >> 3) << 16) | 8u);
  EXPECT_EQ(cam.def().Width.max, 4096u - 64u);
  EXPECT_EQ(cam.Reg(SAL_REG_IMAGE_SIZE), 777u);
  EXPECT_TRUE(cam.WritesTo(SAL_REG_IMAGE_SIZE).empty());

  KvLogQuietScope quiet;
  // 3080 is a multiple of 8, so the step check passes. It fails on range: 3080 + 1024 = 4104
  // exceeds the sensor's 4096.
  EXPECT_EQ(SAL_Common_SetOffsetX(cam.ctx(), 3080), GC_ERR_INVALID_VALUE);  // beyond 4096
  EXPECT_EQ(cam.def().OffsetX.value, 64u);
  cam.ctx()->acquisition_running = 1;
  EXPECT_EQ(SAL_Common_SetOffsetX(cam.ctx(), 0), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(cam.def().OffsetX.value, 64u);
}

TEST(SalCommonFormat, ForceValidRoiOnlyShrinksAndAlignsDownward) {
  FormatCamera cam;
  SAL_CameraDefinition& d = cam.def();
  d.PixelFormat.value = SAL_PFNC_Mono10p;
  d.Width.value = 4000;
  d.Height.value = 3070;
  d.OffsetX.value = 200;   // with width 4000 the offset can be at most 96
  d.OffsetY.value = 5;
  int calls = 0;
  // The slot is a plain function pointer, so the lambda cannot capture the counter and reaches it
  // through a static pointer instead.
  static int* s_calls;
  s_calls = &calls;
  cam.slots().SetHeight = [](SAL_Context* ctx, uint32_t v) {
    ++*s_calls;
    ctx->definition.Height.value = v;
    return int32_t{GC_ERR_SUCCESS};
  };
  ASSERT_EQ(SAL_Common_ForceValidROI(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(calls, 1);
  // Height and vertical offset first (3067 fits below an offset of 5, the
  // offset then has no room), then width and horizontal offset by the
  // increment of the new height (32).
  EXPECT_EQ(d.Height.value, 3067u);
  EXPECT_EQ(d.OffsetY.value, 0u);
  // An odd height of 3067 forces a width step of 32. The offset of 200 leaves 4096 - 200 = 3896,
  // which comes down to 121 x 32 = 3872. The new offset of 96 is what the former width left free
  // (4096 - 4000), not the 224 that the new width would allow.
  EXPECT_EQ(d.Width.value, 3872u);
  EXPECT_EQ(d.OffsetX.value, 96u);
  // 96 / 8 = 12 and (96 + 3872) / 8 = 496, so the camera was programmed with the corrected region
  // and not with the requested one.
  EXPECT_EQ(cam.Reg(SAL_REG_CROP), (496u << 16) | 12u);
  EXPECT_EQ(SAL_Common_IsROIValid(cam.ctx(), d.Width.value, d.Height.value, d.OffsetX.value,
                                  d.OffsetY.value, SAL_PFNC_Mono10p),
            GC_ERR_SUCCESS);

  // A valid region is left alone and nothing is reprogrammed.
  calls = 0;
  cam.board().ClearLog();
  // A second run has to be a no-op: the corrected region satisfies the rules the first run
  // applied, so neither the height setter nor a register is touched.
  ASSERT_EQ(SAL_Common_ForceValidROI(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(cam.WriteCount(), 0u);
}

TEST(SalCommonFormat, TheCommonFillInstallsTheImageFormatSlots) {
  // A plain BoardCamera is used so that the slots hold what set-up installed. FormatCamera
  // replaces the height and vertical offset setters, which are not compared here.
  BoardCamera cam;
  const SAL_Handlers& h = cam.slots();
  EXPECT_EQ(h.SetWidth, &SAL_Common_SetWidth);
  EXPECT_EQ(h.IsWidth_Settable, &SAL_Common_IsWidth_Settable);
  EXPECT_EQ(h.SetPixelFormat, &SAL_Common_SetPixelFormat);
  EXPECT_EQ(h.IsPixelFormat_Settable, &SAL_Common_IsPixelFormat_Settable);
  EXPECT_EQ(h.SetOffsetX, &SAL_Common_SetOffsetX);
  EXPECT_EQ(h.IsOffsetX_Settable, &SAL_Common_IsOffsetX_Settable);
}

}  // namespace
