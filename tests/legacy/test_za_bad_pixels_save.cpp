// The za family's save of the bad-pixel list into the kit USB 2.0 camera's
// EEPROM: where each byte goes for both EEPROM sizes, the count written last
// so that a save cut short reads as no list, the pause the EEPROM needs per
// byte, what is packed (points only, duplicates once, up to the capacity),
// the list read back by the family's EEPROM reader, and the list size the
// family reports.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/zaFamily.h"
#include "legacy/ztProfile.h"
#include "tests/USB20/usb20_camera_fixture.h"
#include "tests/support/fake_hw/za_eeprom_list.h"
#include "tests/support/log_capture.h"

namespace za_bad_pixels_save_test {

using Point = fakehw::ZaEepromPoint;
using Request = fakehw::LegacyFx2Camera::Request;

constexpr uint32_t kSmall = 2048;
constexpr uint32_t kLarge = 16384;
constexpr uint32_t kSerial = 0x00C0FFEE;

// One EEPROM write as the camera received it: the device and register of
// the request, the EEPROM address it names and the bytes it carries.
struct EepromWrite {
  uint8_t device;
  uint16_t index;
  uint32_t address;
  std::vector<uint8_t> bytes;
  uint32_t at_ms;
};

class ZaBadPixelsSave : public usb20test::Usb20Camera {
 protected:
  void SetUp() override {
    Usb20Camera::SetUp();
    context_ = static_cast<_CAMERA*>(GlobalAlloc(GMEM_ZEROINIT, kCameraContextSize));
    ASSERT_NE(nullptr, context_);
    context_->context_id = kSerial;
  }
  void TearDown() override {
    std::free(List()->entries);
    std::free(context_);
    Usb20Camera::TearDown();
  }

  // A ready camera with an EEPROM of `size` bytes on the test's clock; the
  // context knows the size (the reader takes it from there).
  ZTDEVICEHANDLE* OpenCamera(uint32_t size) {
    usb20test::Camera::Options options;
    options.address = ++address_;
    options.fpga_configured = true;
    options.eeprom_size = size;
    options.clock = &clock_;
    WriteProfile(options.bcd_device, "//NOTHING HERE\r\n");
    camera_ = AddCamera(options);
    size_ = size;
    context_->flash_size = size;
    return Open(camera_);
  }

  BADPIXELSTATISTICS* List() { return ztBadPixelsListOf(context_); }

  // Replaces the context's list by these entries; `points` is its "POINTS
  // total" (the number of entries when negative).
  void SetList(const std::vector<Point>& entries, uint32_t kind = kBplHotPoint,
               int32_t points = -1) {
    BADPIXELSTATISTICS* list = List();
    std::free(list->entries);
    *list = BADPIXELSTATISTICS{};
    for (const Point& p : entries) AddEntry(p, kind);
    list->points = points >= 0 ? points : static_cast<int32_t>(entries.size());
  }
  void AddEntry(const Point& p, uint32_t kind) {
    BADPIXELSTATISTICS* list = List();
    ASSERT_EQ(KV_OK, ztAddBadPixelEntry(0, 0, &list->entry_count, &list->entries, p.x, p.y, kind));
  }

  int32_t Save(ZTDEVICEHANDLE* handle) { return za_SaveBadPixelsList(handle, context_); }

  // The EEPROM writes the camera received from request `from` on.
  std::vector<EepromWrite> EepromWrites(size_t from) const {
    std::vector<EepromWrite> writes;
    const bool large = size_ == kLarge;
    const std::vector<Request> all = camera_->requests();
    for (size_t i = from; i < all.size(); ++i) {
      const Request& r = all[i];
      if (r.request != kVr20I2cWrite || r.value < 0x50 || r.value > 0x57) continue;
      const size_t skip = large ? 2 : 1;
      if (r.data.size() < skip) continue;
      const uint32_t address = large ? static_cast<uint32_t>(r.data[0] << 8 | r.data[1])
                                     : (r.value - 0x50u) * 256 + r.index;
      std::vector<uint8_t> bytes(r.data.begin() + static_cast<long>(skip), r.data.end());
      writes.push_back({static_cast<uint8_t>(r.value), r.index, address, bytes, r.at_ms});
    }
    return writes;
  }

  // The list the family's EEPROM reader finds: its answer and the points of
  // its text.
  struct ReadBack {
    int32_t result;
    std::vector<Point> points;
  };
  ReadBack ReadList(ZTDEVICEHANDLE* handle) {
    std::vector<char> text(kZtBadPixelsTextSize, '\0');
    ReadBack out{za_ReadBadPixelsListText(handle, context_, text.data()), {}};
    static const std::regex kPoint("HighDPIX Point at (\\d+), (\\d+)");
    const std::string all = text.data();
    for (std::sregex_iterator it(all.begin(), all.end(), kPoint), end; it != end; ++it) {
      out.points.push_back({static_cast<uint16_t>(std::stoi((*it)[1])),
                            static_cast<uint16_t>(std::stoi((*it)[2]))});
    }
    return out;
  }

  _CAMERA* context_ = nullptr;
  usb20test::Camera* camera_ = nullptr;
  uint32_t size_ = 0;
  uint8_t address_ = 0;  // every camera of a test at its own bus address
};

TEST_F(ZaBadPixelsSave, CountZeroThenThePointsPacedThenTheCountForBothEepromSizes) {
  const std::vector<Point> points = {{0xABC, 0x5A5}, {1, 2047}, {4095, 0}};
  // The count word and the nine stream bytes of 3 x 23 bits.
  const std::vector<uint8_t> image = fakehw::ZaEepromListImage(points);
  ASSERT_EQ(2u + 9u, image.size());
  for (uint32_t size : {kSmall, kLarge}) {
    ZTDEVICEHANDLE* handle = OpenCamera(size);
    ASSERT_NE(nullptr, handle);
    SetList(points);
    const size_t before = camera_->request_count();
    const uint64_t slept = clock_.slept_ms();
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { ASSERT_EQ(KV_OK, Save(handle)); });
    EXPECT_NE(std::string::npos, log.find("Successfully created camera bpl file\n")) << log;

    const std::vector<EepromWrite> writes = EepromWrites(before);
    ASSERT_EQ(1u + 9u + 1u, writes.size()) << size;
    EXPECT_EQ(256u, writes.front().address);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00}), writes.front().bytes) << "count 0 first";
    for (uint32_t i = 0; i < 9; ++i) {
      const EepromWrite& w = writes[1 + i];
      EXPECT_EQ(258u + i, w.address) << size << " byte " << i;
      EXPECT_EQ(std::vector<uint8_t>{image[2 + i]}, w.bytes) << size << " byte " << i;
      // The EEPROM takes 5 ms per written byte before it answers again.
      EXPECT_GE(w.at_ms, writes[i].at_ms + 5) << size << " byte " << i;
    }
    EXPECT_EQ(256u, writes.back().address);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x03}), writes.back().bytes) << "the count last";
    EXPECT_GE(writes.back().at_ms, writes[9].at_ms + 5);
    EXPECT_GE(clock_.slept_ms() - slept, 10u * 5u) << "the pauses are the virtual clock's";
    EXPECT_EQ(image, camera_->Eeprom(256, image.size()));

    if (size == kSmall) {
      // One address byte: byte 256 is register 0 of device 0x51, byte 258
      // its register 2.
      EXPECT_EQ(0x51, writes.front().device);
      EXPECT_EQ(0u, writes.front().index);
      EXPECT_EQ(0x51, writes[1].device);
      EXPECT_EQ(2u, writes[1].index);
    }
    Close(handle);
  }
}

TEST_F(ZaBadPixelsSave, SavedListsReadBackAsTheSamePoints) {
  struct Case {
    uint32_t size;
    uint32_t count;
  };
  // A count of 8 fills its last byte exactly; 41 and 300 end inside one.
  const Case cases[] = {{kSmall, 1}, {kSmall, 8}, {kSmall, 41}, {kLarge, 300}};
  uint32_t seed = 77;
  for (const Case& c : cases) {
    ZTDEVICEHANDLE* handle = OpenCamera(c.size);
    ASSERT_NE(nullptr, handle);
    // An older, longer list is there first.
    ASSERT_TRUE(fakehw::ZaStoreEepromList(camera_, fakehw::ZaRandomEepromPoints(c.count + 9, 5)));
    std::vector<Point> points = fakehw::ZaRandomEepromPoints(c.count, ++seed);
    points[0] = {4095, 2047};
    SetList(points);
    ASSERT_EQ(KV_OK, Save(handle)) << c.size << " / " << c.count;
    const ReadBack back = ReadList(handle);
    EXPECT_EQ(KV_OK, back.result) << c.size << " / " << c.count;
    EXPECT_EQ(points, back.points) << c.size << " / " << c.count;
    Close(handle);
  }
}

TEST_F(ZaBadPixelsSave, ASaveCutShortReadsAsNoListAndAnswers3) {
  struct Case {
    const char* what;
    uint32_t failing_address;  // the EEPROM write that stalls
    std::vector<uint8_t> failing_bytes;  // and what it carries (empty: anything)
  };
  const Case cases[] = {
      {"the count after the points", 256, {0x00, 0x03}},
      {"a point byte", 258 + 4, {}},
  };
  for (const Case& c : cases) {
    ZTDEVICEHANDLE* handle = OpenCamera(kSmall);
    ASSERT_NE(nullptr, handle);
    const std::vector<Point> old_points = fakehw::ZaRandomEepromPoints(5, 3);
    ASSERT_TRUE(fakehw::ZaStoreEepromList(camera_, old_points));
    ASSERT_EQ(KV_OK, ReadList(handle).result) << "the old list reads";
    SetList({{10, 20}, {30, 40}, {50, 60}});
    camera_->FailWhen([address = c.failing_address, failing = c.failing_bytes](const Request& r) {
      if (r.request != kVr20I2cWrite || r.value < 0x50 || r.value > 0x57) return false;
      const std::vector<uint8_t> bytes(r.data.begin() + 1, r.data.end());
      return (r.value - 0x50u) * 256 + r.index == address &&
             (failing.empty() || bytes == failing);
    });
    EXPECT_EQ(KV_WRITEREG, Save(handle)) << c.what;
    const ReadBack back = ReadList(handle);
    EXPECT_EQ(KV_INVALID_BPL, back.result) << c.what << ": neither the old nor a mixed list";
    EXPECT_TRUE(back.points.empty()) << c.what;
    Close(handle);
  }
}

TEST_F(ZaBadPixelsSave, OnlyThePointsPresentArePackedAndCounted) {
  ZTDEVICEHANDLE* handle = OpenCamera(kSmall);
  ASSERT_NE(nullptr, handle);
  // Five point lines of which two repeat a position, a column pixel and the
  // end marker: the list holds three points.
  SetList({{7, 8}, {9, 10}}, kBplDarkPoint, 5);
  AddEntry({7, 8}, kBplBrightPoint);
  AddEntry({11, 12}, kBplHotPoint);
  AddEntry({9, 10}, kBplHotPoint);
  AddEntry({300, 1}, kBplColumnPixel);
  AddEntry({0, 0}, kBplEnd);
  const size_t before = camera_->request_count();
  ASSERT_EQ(KV_OK, Save(handle));
  const std::vector<EepromWrite> writes = EepromWrites(before);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x03}), writes.back().bytes);
  EXPECT_EQ(1u + 9u + 1u, writes.size()) << "the stream of three points";
  const ReadBack back = ReadList(handle);
  ASSERT_EQ(KV_OK, back.result);
  EXPECT_EQ((std::vector<Point>{{7, 8}, {9, 10}, {11, 12}}), back.points);
}

TEST_F(ZaBadPixelsSave, AListBeyondTheCapacityIsCutToItInsideTheEeprom) {
  ZTDEVICEHANDLE* handle = OpenCamera(kSmall);
  ASSERT_NE(nullptr, handle);
  const uint32_t capacity = fakehw::ZaEepromListCapacity(kSmall);
  const std::vector<Point> points = fakehw::ZaRandomEepromPoints(capacity + 8, 11);
  SetList(points);
  ASSERT_EQ(KV_OK, Save(handle));
  EXPECT_TRUE(camera_->violations().empty()) << camera_->violations()[0];
  const ReadBack back = ReadList(handle);
  ASSERT_EQ(KV_OK, back.result);
  EXPECT_EQ(std::vector<Point>(points.begin(), points.begin() + capacity), back.points);
}

TEST_F(ZaBadPixelsSave, TheReportedListSizeFollowsTheEepromSize) {
  struct Case {
    uint32_t size;
    uint32_t max;
  };
  // ((S - 258) x 8) / 23 - 2.
  const Case cases[] = {{kSmall, 620}, {kLarge, 5607}};
  for (const Case& c : cases) {
    ZTDEVICEHANDLE* handle = OpenCamera(c.size);
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(c.max, za_GetMaxBPLSize(handle)) << c.size;
    Close(handle);
  }
}

}  // namespace za_bad_pixels_save_test
