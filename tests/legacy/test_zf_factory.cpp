// The zf family's factory texts through ztGetFactoryInfo on the kit USB 3.0
// camera (the factory block in the camera's SPI flash, where its partition
// descriptor places it), and the zf writer of the bad-pixel list text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/w5api.h"
#include "legacy/zfFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSettings.h"
#include "tests/support/legacy_bad_pixel_list.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/legacy_camera_harness.h"

namespace zf_factory_test {

// Checks two text producers of the zf family against literal strings. The ZfFactory tests write a
// factory block into the simulated camera's flash and read it back through the public call,
// covering the kept flash address, erased and full-length texts and a transport that cannot detect
// the size. The ZfBadPixelsText tests put a pixel list into an opened camera and call the writer
// directly on a buffer that may already hold text. Both fixtures close the handle before they drop
// the harness.
constexpr uint32_t kZfCode = ('Z' << 24) | ('F' << 16) | ('0' << 8) | '1';
constexpr size_t kBlockSize = 4096;
// Each text has 256 bytes, so the last one ends at 1024 + 256 = 1280, the offset where
// FactoryBlock starts its 0xFF filler. Change the two together.
constexpr size_t kTextOffsets[4] = {256, 512, 768, 1024};

// A factory block: the number at offset 12 and the four texts.
std::vector<uint8_t> FactoryBlock(uint32_t number, const std::vector<std::string>& texts) {
  // The zero fill gives a text shorter than 256 bytes its terminator and makes a text that was not
  // passed an empty one. A text of exactly 256 bytes has no terminator in the block.
  std::vector<uint8_t> block(kBlockSize, 0);
  // The number is stored low byte first: 0x12345678 becomes 78 56 34 12 at offsets 12 to 15.
  for (int i = 0; i < 4; ++i) block[12 + i] = static_cast<uint8_t>(number >> (8 * i));
  for (size_t i = 0; i < texts.size() && i < 4; ++i) {
    // Cut at 256 bytes so that a long text cannot run into the next one.
    std::memcpy(block.data() + kTextOffsets[i], texts[i].data(),
                std::min<size_t>(texts[i].size(), 256));
  }
  // The rest of the block as an erased flash leaves it.
  std::fill(block.begin() + 1280, block.end(), 0xFF);
  return block;
}

// The caller's four texts, each exactly 256 bytes of its own allocation so
// that a text without a terminator shows as a read past it.
struct Texts {
  std::unique_ptr<char[]> t[4];
  Texts() {
    for (auto& p : t) {
      p = std::make_unique<char[]>(kZtFactoryInfoTextSize);
      // The marks let a test tell a text the call left alone from one it set to an empty string.
      std::memset(p.get(), '?', kZtFactoryInfoTextSize);
    }
  }
  // Reads up to the first zero byte, so use it only after a call that filled the texts. Before
  // that the buffer holds 256 question marks and no terminator, and the read would run past its
  // end.
  std::string operator[](int i) const { return std::string(t[i].get()); }
};

class ZfFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(
        kvtest::LegacyHarnessCamera::kKitUsb3, kZfCode);
    const ZtModelRow row{{kZfCode, 0, 0}, "ZF01.TM", 0, zf_InitFtbl, 1, kZtModelChoiceNone};
    harness_->UseRealFamily(row);
    harness_->AddFile("ZF01.TM", "; zf\n");
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    // Makes sure the public call reaches the zf handler; otherwise the tests below would be
    // checking some other one.
    ASSERT_EQ(&zf_GetFactoryInfo, camera_->camera_ftbl.GetFactoryInfo);
  }
  void TearDown() override {
    // SetUp may have stopped before a handle existed, and TearDown still runs then.
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    handle_ = nullptr;
    harness_.reset();
  }

  // The default address is the one in a default-constructed descriptor. A test that moves the
  // block has to pass the new address itself.
  void PutBlock(const std::vector<uint8_t>& block,
                uint32_t address = fakehw::LegacyUsb3Camera::Descriptor{}.factory_address) {
    harness_->kit_camera()->flash().Put(address, block.data(), block.size());
  }
  int32_t Get(Texts* texts, uint32_t* number) {
    return ztGetFactoryInfo(handle_, texts->t[0].get(), texts->t[1].get(), texts->t[2].get(),
                            texts->t[3].get(), number);
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

TEST_F(ZfFactory, TheTextsAndTheNumberComeFromTheBlockTheDescriptorPlaces) {
  PutBlock(FactoryBlock(0x12345678, {"ZF-1000 camera", "Sensor KAI-4022", "Rev C", "QA ok"}));
  // Initialisation has not detected the flash size, so the first call below is the one that does
  // it.
  ASSERT_EQ(0u, *ztctx::eeprom_size(camera_));
  Texts texts;
  uint32_t number = 0;
  ASSERT_EQ(KV_OK, Get(&texts, &number));
  EXPECT_EQ("ZF-1000 camera", texts[0]);
  EXPECT_EQ("Sensor KAI-4022", texts[1]);
  EXPECT_EQ("Rev C", texts[2]);
  EXPECT_EQ("QA ok", texts[3]);
  EXPECT_EQ(0x12345678u, number);
  // The detection's flash size and factory address are kept in the context.
  const fakehw::LegacyUsb3Camera::Descriptor descriptor;
  EXPECT_EQ(descriptor.flash_size, *ztctx::eeprom_size(camera_));
  EXPECT_EQ(descriptor.factory_address, *ztctx::eeprom_factory_address(camera_));

  // Once known, the size is not detected again: a descriptor that moves the
  // block is not read, and the block at the kept address answers.
  fakehw::LegacyUsb3Camera::Descriptor moved;
  moved.factory_address = 0x70000;
  harness_->kit_camera()->PutDescriptor(moved);
  PutBlock(FactoryBlock(7, {"moved", "moved", "moved", "moved"}), moved.factory_address);
  PutBlock(FactoryBlock(8, {"kept", "b", "c", "d"}));
  // The texts of the first call are reused on purpose: "kept" is shorter than "ZF-1000 camera", so
  // the comparison also shows that the new text was terminated.
  ASSERT_EQ(KV_OK, Get(&texts, &number));
  EXPECT_EQ("kept", texts[0]);
  EXPECT_EQ(8u, number);
}

TEST_F(ZfFactory, ATextStartingWithAnErasedByteIsNotSetAlone) {
  for (int erased = 0; erased < 4; ++erased) {
    std::vector<uint8_t> block = FactoryBlock(5, {"first", "second", "third", "fourth"});
    // Only the first byte is erased and the rest of the word stays, so "Not set" has to follow
    // from that one byte. The three neighbours must come back unchanged.
    block[kTextOffsets[erased]] = 0xFF;
    // The same camera serves all four rounds. From the second on the flash size is already known,
    // yet the block's contents have to be read afresh.
    PutBlock(block);
    Texts texts;
    uint32_t number = 0;
    ASSERT_EQ(KV_OK, Get(&texts, &number)) << erased;
    const char* expected[4] = {"first", "second", "third", "fourth"};
    expected[erased] = "Not set";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(expected[i], texts[i]) << erased << " text " << i;
    EXPECT_EQ(5u, number);
  }
}

TEST_F(ZfFactory, ATextFillingAll256BytesEndsTerminatedWithinThem) {
  const std::string full(256, 'A');
  // The text of 256 characters loses its last one to the terminator and comes back as 255. The
  // text of 255 fits exactly, with the block's zero byte behind it. The short texts on either side
  // show that neither spills over.
  PutBlock(FactoryBlock(1, {"one", full, std::string(255, 'B'), "four"}));
  Texts texts;
  uint32_t number = 0;
  ASSERT_EQ(KV_OK, Get(&texts, &number));
  EXPECT_EQ("one", texts[0]);
  EXPECT_EQ(std::string(255, 'A'), texts[1]);
  EXPECT_EQ(std::string(255, 'B'), texts[2]);
  EXPECT_EQ("four", texts[3]);
}

// Without an answer of 0 the caller's texts and number stay as they were.
TEST_F(ZfFactory, ATransportWithoutSizeDetectionAnswers12AndLeavesTheTexts) {
  PutBlock(FactoryBlock(9, {"a", "b", "c", "d"}));
  // Has to happen before the first call, since a flash size that is already known is not detected
  // again.
  handle_->transport.DetectEEPROMsize = nullptr;
  Texts texts;
  uint32_t number = 99;
  EXPECT_EQ(KV_NOT_SUPPORTED, Get(&texts, &number));
  for (int i = 0; i < 4; ++i) EXPECT_EQ('?', texts.t[i][0]) << i;
  EXPECT_EQ(99u, number);
}

// ---- the bad-pixel list text ----------------------------------------------------------

using Pixel = kvtest::LegacyBadPixel;

// Needs neither a model row nor hardware initialisation, because the writer is called directly and
// not through the camera's function table.
class ZfBadPixelsText : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(kZfCode);
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      // The list is released while the handle it is released through is still open.
      ztReleaseBadPixelsList(handle_, ztBadPixelsListOf(camera_));
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    harness_.reset();
  }

  void SetContextList(const std::vector<Pixel>& pixels, bool active_area) {
    // A failed ASSERT in a helper returns from the helper only; the test that called it carries
    // on.
    ASSERT_TRUE(kvtest::SetLegacyBadPixelList(handle_, camera_, pixels, active_area));
  }

  // The writer's text after `before`, in a buffer of `size` bytes.
  std::string Write(const std::string& before, const char* sensor, uint32_t serial,
                    int32_t* result, size_t size = 4096) {
    std::vector<char> buffer(size, '\0');
    // Copies the terminator too if there is room, and never more than the buffer holds.
    std::memcpy(buffer.data(), before.c_str(), std::min(before.size() + 1, size));
    *result = zf_WriteBadPixelsListText(camera_, buffer.data(), buffer.size(), sensor, serial);
    // The bounded length keeps the read inside the buffer even if the writer left no terminator.
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

// Closes each list in these tests; alone it makes an empty list.
constexpr Pixel kEnd{kBplEnd, 0, 0};

TEST_F(ZfBadPixelsText, PointsAreFollowedByTheColumnAndRowSections) {
  // The point at 3, 4 carries three flags but gives two lines, one for hot and one for bright,
  // which with the dark point makes a total of 3. Columns are merged by their first coordinate, so
  // 5, 5, 7 gives two, and rows by their second, so 9, 9, 12 gives two. The "Active area" line
  // comes from the true passed as the last argument.
  SetContextList({{kBplDarkPoint, 1, 2},
                  {kBplHot | kBplBright | kBplCorrect, 3, 4},
                  {kBplColumnPixel, 5, 10},
                  {kBplColumnPixel, 5, 11},
                  {kBplColumnPixel, 7, 10},
                  {kBplRowPixel, 20, 9},
                  {kBplRowPixel, 21, 9},
                  {kBplRowPixel, 20, 12},
                  kEnd},
                 true);
  int32_t result = -1;
  const std::string text = Write("kept\n", "KAI-4022", 1234, &result);
  ASSERT_EQ(KV_OK, result);
  EXPECT_EQ(
      "kept\n"
      "Kodak KAI-4022 CCD Image Sensor\n"
      "Serial Number 1234\n"
      "Active area\n"
      "POINTS total : 3\n"
      "Dark Point at 1, 2\n"
      "HighDPIX Point at 3, 4\n"
      "Bright Point at 3, 4\n"
      "COLUMNS total : 2\n"
      "Column at 5\n"
      "Column at 7\n"
      "ROWS total : 2\n"
      "Row at 9\n"
      "Row at 12\n",
      text);
}

TEST_F(ZfBadPixelsText, TheSectionsWrittenDependOnWhatTheListHolds) {
  struct Case {
    const char* what;
    const char* sensor;
    std::vector<Pixel> pixels;
    std::string text;
  };
  // Without a point the column and row sections are left out even if the list holds such pixels,
  // and a section with nothing in it is dropped, not written with a total of 0. The sensor name is
  // matched in either case and also inside brackets, and is printed as it was given.
  const Case cases[] = {
      {"columns without points", "ICX-285AL",
       {{kBplColumnPixel, 5, 0}, {kBplRowPixel, 1, 3}, kEnd},
       "SONY ICX-285AL CCD Image Sensor\nSerial Number 7\n"},
      {"points and rows, no columns", "(icx-414)",
       {{kBplBrightPoint, 8, 9}, {kBplRowPixel, 1, 3}, kEnd},
       "SONY (icx-414) CCD Image Sensor\nSerial Number 7\nPOINTS total : 1\n"
       "Bright Point at 8, 9\nROWS total : 1\nRow at 3\n"},
      {"points and columns, no rows", "kai-2020",
       {{kBplDarkPoint, 8, 9}, {kBplColumnPixel, 4, 0}, kEnd},
       "Kodak kai-2020 CCD Image Sensor\nSerial Number 7\nPOINTS total : 1\n"
       "Dark Point at 8, 9\nCOLUMNS total : 1\nColumn at 4\n"},
      {"an empty list", "KAI-1", {kEnd}, "Kodak KAI-1 CCD Image Sensor\nSerial Number 7\n"},
  };
  for (const Case& c : cases) {
    SetContextList(c.pixels, false);
    int32_t result = -1;
    EXPECT_EQ(c.text, Write("", c.sensor, 7, &result)) << c.what;
    EXPECT_EQ(KV_OK, result) << c.what;
  }
}

TEST_F(ZfBadPixelsText, AnotherSensorOrAShortBufferLeavesTheTextAsItWas) {
  SetContextList({{kBplDarkPoint, 1, 2}, {kBplColumnPixel, 5, 0}, kEnd}, false);
  const std::string before = "kept\n";
  const std::string full =
      "kept\nKodak KAI-4022 CCD Image Sensor\nSerial Number 3\nPOINTS total : 1\n"
      "Dark Point at 1, 2\nCOLUMNS total : 1\nColumn at 5\n";
  struct Case {
    const char* what;
    const char* sensor;
    size_t size;
    int32_t result;
    std::string text;
  };
  // The size counts the whole buffer, including the text already there and the terminator. So
  // full.size() is one byte short and full.size() + 1 just fits. A refused call must not leave
  // part of its output behind.
  const Case cases[] = {
      {"a sensor neither KAI nor ICX", "MT9P031", 4096, KV_INVALID_BPL, before},
      {"no sensor", nullptr, 4096, KV_INVALID_BPL, before},
      {"a buffer one byte short", "KAI-4022", full.size(), KV_BUFFER_SIZE_TOO_SMALL, before},
      {"a buffer just large enough", "KAI-4022", full.size() + 1, KV_OK, full},
  };
  for (const Case& c : cases) {
    int32_t result = -1;
    EXPECT_EQ(c.text, Write(before, c.sensor, 3, &result, c.size)) << c.what;
    EXPECT_EQ(c.result, result) << c.what;
  }
}

}  // namespace zf_factory_test
