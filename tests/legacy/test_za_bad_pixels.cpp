// The za family's bad-pixel list: the list the kit's USB 2.0 camera keeps in
// its EEPROM (both EEPROM sizes) read into list text, the requests the read
// makes, counts the EEPROM cannot hold, failed requests, the text's lines;
// the list text the family writes; the texts parsed back by the library's
// list-text parser; and the list taken by a za camera's profile through the
// product path.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/zaFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProfile.h"
#include "platform/os_layer.h"
#include "tests/USB20/usb20_camera_fixture.h"
#include "tests/support/fake_hw/za_eeprom_list.h"
#include "tests/support/legacy_bad_pixel_list.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_za_profile.h"
#include "tests/support/legacy_square_mode.h"
#include "tests/support/log_capture.h"

namespace za_bad_pixels_test {

using Point = fakehw::ZaEepromPoint;
using Request = fakehw::LegacyFx2Camera::Request;

constexpr uint32_t kSmall = 2048;
constexpr uint32_t kLarge = 16384;
constexpr uint32_t kSerial = 0x00C0FFEE;
// EEPROM byte 8 as the transport's hardware-number word reads it: 'X' and
// 'Y' name an MT9P031 sensor.
constexpr uint32_t kHwnByte = 8;

// The points of "HighDPIX Point at x, y" lines, in order; other lines are
// collected apart.
struct TextPoints {
  std::vector<Point> points;
  std::vector<std::string> other_lines;
};

TextPoints ReadTextPoints(const std::string& text) {
  TextPoints out;
  static const std::regex kPoint("HighDPIX Point at (\\d+), (\\d+)");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    std::smatch match;
    if (std::regex_match(line, match, kPoint)) {
      out.points.push_back({static_cast<uint16_t>(std::stoi(match[1])),
                            static_cast<uint16_t>(std::stoi(match[2]))});
    } else {
      out.other_lines.push_back(line);
    }
    start = end + 1;
  }
  return out;
}

// A list text as the library's list-text parser reads it: its answer, the
// entries (the end marker left out), the header values and the context's
// active-area flag after it.
struct Parsed {
  int32_t result = -1;
  std::vector<uint32_t> kinds;
  std::vector<Point> points;
  int32_t points_total = -1;
  std::string sensor;
  std::string serial;
  uint32_t active_area = 0;
};

// Parses the texts on the harness's virtual camera (the parser takes a
// camera context and chooses neighbours in the camera's mode), on a thread
// of its own: the camera's start-up waits keep the real clock there, while
// a test thread of the USB 2.0 fixture runs on its virtual clock.
std::vector<Parsed> ParseTexts(const std::vector<std::string>& texts) {
  std::vector<Parsed> parsed(texts.size());
  std::thread([&] {
    constexpr uint32_t kZtCode = ('Z' << 24) | ('T' << 16) | ('0' << 8) | '3';
    kvtest::LegacyCameraHarness harness(kZtCode);
    ZTDEVICEHANDLE* handle = harness.Open();
    ASSERT_NE(nullptr, handle);
    _CAMERA* camera = handle->camera;
    camera->model_family = 0;
    *ztctx::bpl_x_offset(camera) = 0;
    *ztctx::bpl_y_offset(camera) = 0;
    kvtest::InstallSquareMode(camera, 16);
    for (size_t i = 0; i < texts.size(); ++i) {
      BADPIXELSTATISTICS list{};
      Parsed& out = parsed[i];
      out.result = ztParseBadPixelsList(handle, texts[i].c_str(), &list, 0);
      for (uint32_t e = 0; list.entries != nullptr && e < list.entry_count; ++e) {
        const BadPixelEntry& entry = list.entries[e];
        if (entry.kind == kBplEnd) continue;
        out.kinds.push_back(entry.kind);
        out.points.push_back({static_cast<uint16_t>(entry.x), static_cast<uint16_t>(entry.y)});
      }
      out.points_total = list.points;
      out.sensor = list.sensor;
      out.serial = list.serial;
      out.active_area = ztProfileStateOf(camera)->bpl_active_area;
      std::free(list.entries);
    }
    EXPECT_EQ(KV_OK, ztUninitialize(handle));
  }).join();
  return parsed;
}

// ---- the kit's stored list ----------------------------------------------------------

TEST(ZaEepromListKit, PacksTheCountHighByteFirstAndTheGroupsMostSignificantBitFirst) {
  // x 0xABC = 1010 1011 1100, y 0x5A5 = 101 1010 0101; then x 1, y 2047.
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x01, 0xAB, 0xCB, 0x4A}),
            fakehw::ZaEepromListImage({{0xABC, 0x5A5}}));
  // The second group starts at bit 23 (the last bit of byte 2): 0000 0000
  // 0001 111 1111 1111, then two bits of padding.
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x02, 0xAB, 0xCB, 0x4A, 0x00, 0x3F, 0xFC}),
            fakehw::ZaEepromListImage({{0xABC, 0x5A5}, {1, 2047}}));
}

TEST(ZaEepromListKit, CapacitiesAreTheLargestListsEndingInsideTheEeprom) {
  for (uint32_t size : {kSmall, kLarge}) {
    const uint32_t capacity = fakehw::ZaEepromListCapacity(size);
    EXPECT_LE(258 + fakehw::ZaEepromListBytes(capacity), size);
    EXPECT_GT(258 + fakehw::ZaEepromListBytes(capacity + 1), size);
    EXPECT_EQ(capacity, zaBplCapacity(size)) << size;
  }
  EXPECT_EQ(622u, fakehw::ZaEepromListCapacity(kSmall));
  EXPECT_EQ(5609u, fakehw::ZaEepromListCapacity(kLarge));
}

// ---- the read, on the kit camera behind the USB 2.0 transport ------------------------

// A kit camera opened with a bare handle, and a zero-filled context block
// that the read takes as the camera.
class ZaBadPixelsRead : public usb20test::Usb20Camera {
 protected:
  void SetUp() override {
    Usb20Camera::SetUp();
    context_ = static_cast<_CAMERA*>(GlobalAlloc(GMEM_ZEROINIT, kCameraContextSize));
    ASSERT_NE(nullptr, context_);
    context_->context_id = kSerial;
    text_.assign(kZtBadPixelsTextSize, '\x5A');
  }
  void TearDown() override {
    std::free(context_);
    Usb20Camera::TearDown();
  }

  // A camera with this EEPROM; its hardware-number byte names the MT9P031
  // unless told otherwise. The context knows the EEPROM's size.
  ZTDEVICEHANDLE* OpenCamera(uint32_t size, uint8_t hwn = 'X') {
    camera_ = AddReadyCamera(size, ++address_);
    camera_->SetEeprom(kHwnByte, {hwn});
    context_->flash_size = size;
    return Open(camera_);
  }

  int32_t Read(ZTDEVICEHANDLE* handle) {
    return za_ReadBadPixelsListText(handle, context_, text_.data());
  }
  std::string text() const { return text_.data(); }

  // An EEPROM read as the camera received it, with the EEPROM byte it
  // addressed.
  struct EepromRead {
    uint8_t request;
    uint8_t device;
    uint32_t address;
    uint16_t length;
  };
  // The reads of bytes 256 and up (the list's part of the EEPROM) the camera
  // received from request `from` on.
  std::vector<EepromRead> ListReads(size_t from) const {
    std::vector<EepromRead> reads;
    const std::vector<Request> all = camera_->requests();
    for (size_t i = from; i < all.size(); ++i) {
      const Request& r = all[i];
      if (r.value < 0x50 || r.value > 0x57) continue;
      uint32_t address = 0;
      if (r.request == kVr20I2cRead16) {
        address = static_cast<uint16_t>(r.index << 8 | r.index >> 8);
      } else if (r.request == kVr20I2cRead) {
        address = (r.value - 0x50u) * 256 + r.index;
      } else {
        continue;
      }
      if (address >= 256) {
        reads.push_back({r.request, static_cast<uint8_t>(r.value), address, r.length});
      }
    }
    return reads;
  }

  _CAMERA* context_ = nullptr;
  usb20test::Camera* camera_ = nullptr;
  uint8_t address_ = 0;  // every camera of a test at its own bus address
  std::vector<char> text_;
};

TEST_F(ZaBadPixelsRead, RandomListsUpToTheCapacityReadBackExactlyAndParseToTheSamePoints) {
  struct Case {
    uint32_t size;
    uint32_t count;  // 0: the capacity
  };
  // Around the switch to 16-byte requests (6 points), lists that end in a
  // partial request, and full EEPROMs.
  const Case cases[] = {{kSmall, 1},  {kSmall, 5},   {kSmall, 6},  {kSmall, 41},
                        {kSmall, 0},  {kLarge, 3},   {kLarge, 7},  {kLarge, 500},
                        {kLarge, 0}};
  std::vector<std::string> texts;
  std::vector<std::vector<Point>> stored;
  uint32_t seed = 1940;
  for (const Case& c : cases) {
    ZTDEVICEHANDLE* handle = OpenCamera(c.size);
    ASSERT_NE(nullptr, handle);
    const uint32_t count = c.count != 0 ? c.count : fakehw::ZaEepromListCapacity(c.size);
    std::vector<Point> points = fakehw::ZaRandomEepromPoints(count, ++seed);
    // The corners of the coordinate range exercise every bit of a group.
    if (count >= 3) {
      points[0] = {4095, 2047};
      points[1] = {4095, 0};
      points[2] = {0, 2047};
    }
    ASSERT_TRUE(fakehw::ZaStoreEepromList(camera_, points));

    ASSERT_EQ(KV_OK, Read(handle)) << c.size << " / " << count;
    const TextPoints read = ReadTextPoints(text());
    EXPECT_EQ(points, read.points) << c.size << " / " << count;
    EXPECT_EQ("POINTS total : " + std::to_string(count), read.other_lines.at(2));
    EXPECT_TRUE(camera_->violations().empty()) << camera_->violations()[0];
    // The parser takes seconds for the full large EEPROM's 5609 points (its
    // entry array grows one entry at a time); the lists up to the small
    // EEPROM's capacity show what the parser makes of the read's text.
    if (count <= fakehw::ZaEepromListCapacity(kSmall)) {
      texts.push_back(text());
      stored.push_back(points);
    }
    Close(handle);
  }

  const std::vector<Parsed> parsed = ParseTexts(texts);
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(KV_OK, parsed[i].result) << texts[i].substr(0, 200);
    EXPECT_EQ(stored[i], parsed[i].points) << "case " << i;
    EXPECT_EQ(std::vector<uint32_t>(stored[i].size(), kBplHotPoint), parsed[i].kinds);
    EXPECT_EQ(static_cast<int32_t>(stored[i].size()), parsed[i].points_total);
    EXPECT_EQ("MT9P031", parsed[i].sensor);
    EXPECT_EQ("00C0FFEE", parsed[i].serial);
  }
}

TEST_F(ZaBadPixelsRead, TheTextNamesTheSensorTheSerialAndTheCount) {
  struct Case {
    uint8_t hwn;  // EEPROM byte 8
    const char* header;
  };
  const Case cases[] = {{'X', "MICRON MT9P031 CMOS Image Sensor\n"},
                        {'Y', "MICRON MT9P031 CMOS Image Sensor\n"},
                        {0xFF, "MICRON  CMOS Image Sensor\n"}};
  for (const Case& c : cases) {
    ZTDEVICEHANDLE* handle = OpenCamera(kSmall, c.hwn);
    ASSERT_NE(nullptr, handle);
    ASSERT_TRUE(fakehw::ZaStoreEepromList(camera_, {{4095, 2047}, {1, 0}}));
    ASSERT_EQ(KV_OK, Read(handle));
    EXPECT_EQ(std::string(c.header) +
                  "Serial Number 00C0FFEE\n"
                  "POINTS total : 2\n"
                  "HighDPIX Point at 4095, 2047\n"
                  "HighDPIX Point at 1, 0\n",
              text());
    Close(handle);
  }
}

TEST_F(ZaBadPixelsRead, CountsTheEepromCannotHoldAnswer30WithoutReadingTheList) {
  struct Case {
    uint32_t size;
    uint16_t count;
  };
  // 623 and 5610 are one past the capacities; 16383 passed the old bound on
  // a 2048-byte EEPROM and read far past its end.
  const Case cases[] = {{kSmall, 0},    {kSmall, 623},  {kSmall, 5609}, {kSmall, 16383},
                        {kLarge, 0},    {kLarge, 5610}, {kLarge, 16383}, {kLarge, 0xFFFF}};
  for (const Case& c : cases) {
    ZTDEVICEHANDLE* handle = OpenCamera(c.size);
    ASSERT_NE(nullptr, handle);
    // A full list behind the count: only the count keeps the read from it.
    ASSERT_TRUE(fakehw::ZaStoreEepromList(
        camera_, fakehw::ZaRandomEepromPoints(fakehw::ZaEepromListCapacity(c.size), 7)));
    fakehw::ZaStoreEepromCount(camera_, c.count);
    const size_t before = camera_->request_count();
    std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
      EXPECT_EQ(KV_INVALID_BPL, Read(handle)) << c.size << " / " << c.count;
    });
    EXPECT_NE(std::string::npos, log.find("ZA: number of bp (" + std::to_string(c.count) + ")"))
        << log;
    const std::vector<EepromRead> reads = ListReads(before);
    ASSERT_EQ(1u, reads.size()) << "the count word alone";
    EXPECT_EQ(256u, reads[0].address);
    EXPECT_TRUE(camera_->violations().empty()) << camera_->violations()[0];
    Close(handle);
  }
}

TEST_F(ZaBadPixelsRead, TheCountAndTheListAreReadWhereEachEepromSizeKeepsThem) {
  // Request lengths of the list read: single bytes below six points or for
  // the rest under 16 bytes.
  struct Case {
    uint32_t size;
    uint32_t count;
    std::vector<uint16_t> lengths;
  };
  const Case cases[] = {
      {kSmall, 3, std::vector<uint16_t>(9, 1)},  // 3 x 23 / 8 + 1
      {kLarge, 3, std::vector<uint16_t>(9, 1)},
      {kSmall, 5, std::vector<uint16_t>(15, 1)},
      {kSmall, 6, {16, 1, 1}},
      {kLarge, 12, {16, 16, 1, 1, 1}},  // 35 bytes
  };
  for (const Case& c : cases) {
    ZTDEVICEHANDLE* handle = OpenCamera(c.size);
    ASSERT_NE(nullptr, handle);
    ASSERT_TRUE(fakehw::ZaStoreEepromList(camera_, fakehw::ZaRandomEepromPoints(c.count, 3)));
    const size_t before = camera_->request_count();
    ASSERT_EQ(KV_OK, Read(handle));
    const std::vector<EepromRead> reads = ListReads(before);
    ASSERT_EQ(c.lengths.size() + 1, reads.size()) << c.size << " / " << c.count;
    // The count word: on the small EEPROM byte 0 of device 0x51 (the block
    // of byte 256); on the large one the wide read of address 256.
    const EepromRead& word = reads[0];
    EXPECT_EQ(256u, word.address);
    EXPECT_EQ(2u, word.length);
    EXPECT_EQ(0x51u, word.device);
    EXPECT_EQ(c.size == kSmall ? kVr20I2cRead : kVr20I2cRead16, word.request);
    uint32_t address = 258;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      EXPECT_EQ(c.lengths[i], reads[i + 1].length) << "request " << i;
      EXPECT_EQ(address, reads[i + 1].address) << "request " << i;
      address += reads[i + 1].length;
    }
    Close(handle);
  }
}

TEST_F(ZaBadPixelsRead, AFailedListRequestAnswers2WithItsLine) {
  struct Case {
    uint32_t count;
    uint16_t failing_address;  // the list request that stalls
  };
  const Case cases[] = {{3, 258}, {3, 266}, {40, 258 + 32}, {40, 258 + 112}};
  for (const Case& c : cases) {
    ZTDEVICEHANDLE* handle = OpenCamera(kSmall);
    ASSERT_NE(nullptr, handle);
    ASSERT_TRUE(fakehw::ZaStoreEepromList(camera_, fakehw::ZaRandomEepromPoints(c.count, 5)));
    camera_->FailWhen([failing = c.failing_address](const Request& r) {
      return r.request == kVr20I2cRead && r.value == 0x50 && r.index == failing;
    });
    const size_t before = camera_->request_count();
    std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
      EXPECT_EQ(KV_READREG, Read(handle)) << c.count << " / " << c.failing_address;
    });
    EXPECT_NE(std::string::npos, log.find("ZA: read EEPROM error\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("BPL parsed")) << log;
    EXPECT_EQ(c.failing_address, ListReads(before).back().address) << "no request after it";
    Close(handle);
  }
}

TEST_F(ZaBadPixelsRead, AnUnknownEepromSizeNeedsTheTransportsDetection) {
  ZTDEVICEHANDLE* handle = OpenCamera(kSmall);
  ASSERT_NE(nullptr, handle);
  ASSERT_TRUE(fakehw::ZaStoreEepromList(camera_, {{1, 2}}));
  context_->flash_size = 0;
  // Without a detection there is no size to read by.
  const auto detect = handle->transport.DetectEEPROMsize;
  handle->transport.DetectEEPROMsize = nullptr;
  const size_t before = camera_->request_count();
  EXPECT_EQ(KV_NOT_SUPPORTED, Read(handle));
  EXPECT_EQ(before, camera_->request_count());
  // The transport's detection fills the size of the context the handle
  // names; this handle names none, so the size stays unknown and the
  // EEPROM holds no list the read may take.
  handle->transport.DetectEEPROMsize = detect;
  EXPECT_EQ(KV_INVALID_BPL, Read(handle));
  EXPECT_EQ(0u, context_->flash_size);
}

// ---- the written text ----------------------------------------------------------------

class ZaBadPixelsWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = static_cast<_CAMERA*>(GlobalAlloc(GMEM_ZEROINIT, kCameraContextSize));
    ASSERT_NE(nullptr, context_);
  }
  void TearDown() override {
    std::free(ztBadPixelsListOf(context_)->entries);
    std::free(context_);
  }
  void SetList(const std::vector<kvtest::LegacyBadPixel>& pixels) {
    BADPIXELSTATISTICS* list = ztBadPixelsListOf(context_);
    for (const auto& p : pixels) {
      ASSERT_EQ(KV_OK, ztAddBadPixelEntry(0, 0, &list->entry_count, &list->entries, p.x, p.y,
                                          p.kind));
    }
  }
  std::string Write(size_t size, int32_t* result, const std::string& before = "") {
    std::vector<char> buffer(size, '\0');
    std::memcpy(buffer.data(), before.c_str(), before.size() + 1);
    *result = za_WriteBadPixelsListText(context_, buffer.data(), size, "MT9P031", 0x1A2B);
    return buffer.data();
  }

  _CAMERA* context_ = nullptr;
};

// "#List created 2024.05.06 07:08:09": the date line matched apart.
const std::regex kCreated("#List created \\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:\\d{2}\n");

TEST_F(ZaBadPixelsWrite, TheZaHeaderThenThePointLinesByKind) {
  SetList({{kBplHotPoint, 10, 20},
           {kBplDark | kBplCorrect, 1, 2},
           {kBplHot | kBplBright | kBplCorrect, 300, 400},
           {kBplColumnPixel, 7, 0},  // columns are not written
           {kBplEnd, 0, 0}});
  struct Case {
    uint32_t active_area;
    const char* area_line;
  };
  for (const Case c : {Case{1, "Active area\n"}, Case{0, "#Not Active area\n"}}) {
    *ztctx::za_bpl_active_area(context_) = c.active_area;
    int32_t result = -1;
    const std::string text = Write(4096, &result);
    ASSERT_EQ(KV_OK, result);
    EXPECT_EQ(std::string("#Pixel correction list\n#Camera chip MT9P031\n{created}"
                          "Serial Number 00001A2B\n") +
                  c.area_line +
                  "POINTS total : 4\n"
                  "HighDPIX Point at 10, 20\n"
                  "Dark Point at 1, 2\n"
                  "HighDPIX Point at 300, 400\n"
                  "Bright Point at 300, 400\n",
              std::regex_replace(text, kCreated, "{created}"));
  }
}

TEST_F(ZaBadPixelsWrite, AListWithoutPointsIsTheHeaderAloneAndAShortBufferKeepsTheText) {
  SetList({{kBplRowPixel, 0, 3}, {kBplEnd, 0, 0}});
  int32_t result = -1;
  const std::string empty = Write(4096, &result, "kept\n");
  EXPECT_EQ(KV_OK, result);
  EXPECT_EQ(
      "kept\n#Pixel correction list\n#Camera chip MT9P031\n{created}Serial Number 00001A2B\n"
      "#Not Active area\n",
      std::regex_replace(empty, kCreated, "{created}"));

  SetList({{kBplHotPoint, 10, 20}});
  EXPECT_EQ("kept\n", Write(empty.size() + 10, &result, "kept\n"));
  EXPECT_EQ(KV_BUFFER_SIZE_TOO_SMALL, result);
}

TEST_F(ZaBadPixelsWrite, TheTextParsesToTheListsPoints) {
  std::vector<kvtest::LegacyBadPixel> pixels;
  std::vector<Point> points = fakehw::ZaRandomEepromPoints(300, 11);
  const uint32_t kinds[] = {kBplDarkPoint, kBplHotPoint, kBplBrightPoint};
  for (size_t i = 0; i < points.size(); ++i) {
    pixels.push_back({kinds[i % 3], points[i].x, points[i].y});
  }
  SetList(pixels);
  SetList({{kBplEnd, 0, 0}});
  // "Active area" sets the parser's flag; "#Not Active area" is a comment.
  std::vector<std::string> texts;
  for (uint32_t active_area : {1u, 0u}) {
    *ztctx::za_bpl_active_area(context_) = active_area;
    int32_t result = -1;
    texts.push_back(Write(1 << 16, &result));
    ASSERT_EQ(KV_OK, result);
  }
  const std::vector<Parsed> parsed = ParseTexts(texts);
  for (size_t t = 0; t < texts.size(); ++t) {
    ASSERT_EQ(KV_OK, parsed[t].result) << texts[t].substr(0, 300);
    EXPECT_EQ(points, parsed[t].points);
    for (size_t i = 0; i < parsed[t].kinds.size(); ++i) {
      EXPECT_EQ(kinds[i % 3], parsed[t].kinds[i]) << i;
    }
    EXPECT_EQ("00001A2B", parsed[t].serial);
    EXPECT_EQ(t == 0 ? 1u : 0u, parsed[t].active_area);
  }
}

// ---- the product path -----------------------------------------------------------------

// The kit's USB 2.0 camera opened and initialised as a za camera; applying
// the camera profile reads the EEPROM list through the table's
// ReadBadPixelsListText and makes it the camera's list.
TEST(ZaBadPixelsProduct, TheCameraProfileTakesTheEepromListOrAnswers30ForACountPastTheCapacity) {
  struct Case {
    uint32_t size;
    uint32_t count;
    bool past_capacity;  // the count word one past the capacity
  };
  const Case cases[] = {{kSmall, 622, false}, {kLarge, 300, false}, {kSmall, 622, true},
                        {kLarge, 300, true}};
  uint32_t seed = 77;
  for (const Case& c : cases) {
    kvtest::LegacyCameraHarness harness(kvtest::LegacyHarnessCamera::kKitUsb2,
                                        kvtest::LegacyCameraHarness::kKitUsb2ModelCode);
    fakehw::LegacyFx2Camera* fx2 = harness.SetEepromSize(c.size);
    harness.UseZaFamily(kvtest::ZaOneModeProfile());
    const std::vector<Point> points = fakehw::ZaRandomEepromPoints(c.count, ++seed);
    ASSERT_TRUE(fakehw::ZaStoreEepromList(fx2, points));
    if (c.past_capacity) {
      fakehw::ZaStoreEepromCount(fx2,
                                 static_cast<uint16_t>(fakehw::ZaEepromListCapacity(c.size) + 1));
    }
    ZTDEVICEHANDLE* handle = harness.Open();
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle));

    EXPECT_EQ(c.past_capacity ? KV_INVALID_BPL : KV_OK, ztApplyCameraProfile(handle))
        << c.size << (c.past_capacity ? " past the capacity" : "");
    BADPIXELSTATISTICS* list = nullptr;
    ASSERT_EQ(KV_OK, ztGetBadPixelsList(handle, &list));
    std::vector<Point> taken;
    for (uint32_t i = 0; list->entries != nullptr && i < list->entry_count; ++i) {
      const BadPixelEntry& entry = list->entries[i];
      if (entry.kind == kBplEnd) continue;
      EXPECT_EQ(kBplHotPoint, entry.kind);
      taken.push_back({static_cast<uint16_t>(entry.x), static_cast<uint16_t>(entry.y)});
    }
    EXPECT_EQ(c.past_capacity ? std::vector<Point>{} : points, taken) << c.size;
    if (!c.past_capacity) {
      char serial[16];
      std::snprintf(serial, sizeof(serial), "%08X", kvtest::LegacyCameraHarness::kKitUsb2Serial);
      EXPECT_STREQ(serial, list->serial);
    }
    EXPECT_TRUE(fx2->violations().empty()) << fx2->violations()[0];
    // The list's entries are the process's memory: the test lets them go.
    ztReleaseBadPixelsList(handle, list);
    EXPECT_EQ(KV_OK, ztUninitialize(handle));
  }
}

}  // namespace za_bad_pixels_test
