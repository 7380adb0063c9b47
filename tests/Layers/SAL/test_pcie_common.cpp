// PCIe common sensor handlers over a kit board: payload size, device mode
// id, the data-processing selectors over the frame buffer, the frame-buffer
// functions and their tolerant wait, identity words in a NOR flash, probes
// and the supply voltage drop compensation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/nor_flash_mal.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace {

using sal_common_test::Attributes;
using sal_common_test::BoardCamera;
using sal_common_test::kUnit;

// Concatenation state of the camera's device-access layer.
int32_t g_concat_mode = 0;
// One image and mode 0 are the defaults that the PcieCamera constructor restores, so a value set
// by one test does not leak into the next camera.
int32_t g_concat_count = 1;
// Reports whatever the global holds at the moment of the call, so a test can change the
// concatenation state of a camera that is already built.
GC_ERROR ConcatMode(DAL_Context*, int32_t* value) {
  *value = g_concat_mode;
  return GC_ERR_SUCCESS;
}
GC_ERROR ConcatCount(DAL_Context*, int32_t* value) {
  *value = g_concat_count;
  return GC_ERR_SUCCESS;
}

// A PCIe camera on a kit board with the PCIe common fill.
class PcieCamera {
 public:
  // Resets both concatenation globals, so a test that needs other values must assign them after it
  // has constructed the camera. The controller type lands in the device context and drives cases
  // such as controller 4, where the payload has neither concatenation nor trailer.
  explicit PcieCamera(const Attributes& attributes = {1, 1, 1}, uint32_t controller = 0)
      : cam_(attributes) {
    g_concat_mode = 0;
    g_concat_count = 1;
    cam_.dal()->attributes.controller_type = controller;
    cam_.dal()->handlers.GetConcatenatedImagesMode = ConcatMode;
    cam_.dal()->handlers.GetConcatenatedImagesCount = ConcatCount;
    SAL_PCIe_Common_Fill_Handlers(cam_.ctx());
  }
  // Gives two ways in: cam-> reaches the board camera with its slots, registers and write log,
  // while cam.ctx() gives the context that the handlers take as their first argument.
  BoardCamera* operator->() { return &cam_; }
  SAL_Context* ctx() { return cam_.ctx(); }

 private:
  BoardCamera cam_;
};

// ---- payload size ----

TEST(SalPCIePayloadSize, StorageBitsImagesRoundingAndTrailer) {
  // The expected size is the image bytes, rounded up to 8 for interface type 1 or to 32 for type
  // 2, times the image count, plus 4096 for each gap between images, plus a 32768 trailer. For
  // 1003 x 3 at 8 bits that is 3009 bytes, rounded to 3016 or 3040. Three concatenated 1 MiB
  // images need two gaps: 3145728 + 8192 + 32768 = 3186688.
  struct Case {
    const char* what;
    uint32_t format, width, height;
    uint32_t interface_type, controller;
    int32_t concat_mode, concat_count;
    uint32_t expected;
  };
  const Case cases[] = {
      {"8 bits, 64-bit path", SAL_PFNC_Mono8, 1024, 1024, 1, 0, 0, 3, 1048576 + 32768},
      {"concatenation of 3", SAL_PFNC_Mono8, 1024, 1024, 1, 0, 1, 3,
       3 * 1048576 + 2 * 4096 + 32768},
      {"mode off ignores the count", SAL_PFNC_Mono8, 1024, 1024, 1, 0, 0, 3, 1048576 + 32768},
      {"16-bit storage", SAL_PFNC_Mono16, 100, 10, 1, 0, 0, 1, 2000 + 32768},
      {"rounded to 8 bytes", SAL_PFNC_Mono8, 1003, 3, 1, 0, 0, 1, 3016 + 32768},
      {"rounded to 32 bytes", SAL_PFNC_Mono8, 1003, 3, 2, 0, 0, 1, 3040 + 32768},
      {"controller 4: no concatenation, no trailer", SAL_PFNC_Mono8, 1024, 1024, 1, 4, 1, 3,
       1048576},
  };
  for (const Case& c : cases) {
    PcieCamera cam({1, 1, c.interface_type}, c.controller);
    // These assignments must follow the construction of cam, because its constructor puts both
    // globals back to 0 and 1.
    g_concat_mode = c.concat_mode;
    g_concat_count = c.concat_count;
    SAL_CameraDefinition& d = cam->def();
    d.PixelFormat.value = c.format;
    d.Width.value = c.width;
    d.Height.value = c.height;
    uint32_t size = 0;
    uint32_t size_max = 0;
    // The current and the maximum size share one expectation per case, and the computed value must
    // also end up in the PayloadSize feature, not just in the output argument.
    ASSERT_EQ(cam->slots().GetPayloadSize(cam.ctx(), &size), GC_ERR_SUCCESS) << c.what;
    ASSERT_EQ(cam->slots().GetPayloadSize_Max(cam.ctx(), &size_max), GC_ERR_SUCCESS) << c.what;
    EXPECT_EQ(size, c.expected) << c.what;
    EXPECT_EQ(size_max, c.expected) << c.what;
    EXPECT_EQ(d.PayloadSize.value, c.expected) << c.what;
  }
}

TEST(SalPCIePayloadSize, OverrideAnswersButTheComputedSizeIsStored) {
  PcieCamera cam;
  cam->def().PixelFormat.value = SAL_PFNC_Mono8;
  cam->def().Width.value = 1024;
  cam->def().Height.value = 1024;
  // With the custom flag set, the caller receives usb_image_size, here 777, while the definition
  // still gets the computed 1048576 + 32768 = 1081344. Code that reads PayloadSize.value can
  // therefore see a different number from the caller of the getter.
  cam->dal()->custom_payload_size = 1;
  cam->dal()->usb_image_size = 777;
  uint32_t size = 0;
  ASSERT_EQ(SAL_Common_GetPayloadSize(cam.ctx(), &size), GC_ERR_SUCCESS);
  EXPECT_EQ(size, 777u);
  EXPECT_EQ(cam->def().PayloadSize.value, 1081344u);
}

TEST(SalPCIePayloadSize, UnknownFormatAndMissingOutputAreRefused) {
  PcieCamera cam;
  cam->def().PixelFormat.value = 0x12345678;
  // The 5 here and the 9 below are sentinels: a refused call must leave both the stored feature
  // and the caller's variable as they were.
  cam->def().PayloadSize.value = 5;
  uint32_t size = 9;
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_GetPayloadSize(cam.ctx(), &size), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(cam->def().PayloadSize.value, 5u);
  EXPECT_EQ(SAL_Common_GetPayloadSize(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
}

// One image is 33554432 bytes, or 2^25, so 128 images make exactly 2^32. In 32-bit arithmetic
// their image part would vanish and leave 127 x 4096 + 32768 = 552960, a plausible but far too
// small size. The sum has to be checked in a wider type before it is stored or returned.
TEST(SalPCIePayloadSize, APayloadBeyond32BitsIsRefusedNotWrapped) {
  // 4096 x 4096 x 16 bits is 32 MiB; 200 such images need more than 4 GiB,
  // and 127 of them with the gaps and the trailer just do.
  for (const int32_t count : {200, 128}) {
    PcieCamera cam;
    g_concat_mode = 1;
    g_concat_count = count;
    SAL_CameraDefinition& d = cam->def();
    d.PixelFormat.value = SAL_PFNC_Mono16;
    d.Width.value = 4096;
    d.Height.value = 4096;
    d.PayloadSize.value = 5;
    uint32_t size = 9;
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_Common_GetPayloadSize(cam.ctx(), &size), GC_ERR_INVALID_PARAMETER) << count;
    EXPECT_EQ(size, 9u) << count;
    EXPECT_EQ(d.PayloadSize.value, 5u) << count;
  }
  PcieCamera cam;
  // 127 images are the largest count that fits: 4261412864 + 516096 + 32768 = 4261961728, which is
  // below 2^32 = 4294967296. This pins the limit from the accepted side.
  g_concat_mode = 1;
  g_concat_count = 127;
  SAL_CameraDefinition& d = cam->def();
  d.PixelFormat.value = SAL_PFNC_Mono16;
  d.Width.value = 4096;
  d.Height.value = 4096;
  uint32_t size = 0;
  ASSERT_EQ(SAL_Common_GetPayloadSize(cam.ctx(), &size), GC_ERR_SUCCESS);
  // The expected value is computed in unsigned 32-bit arithmetic, which is valid because neither
  // the products nor the sum reach 2^32.
  EXPECT_EQ(size, 127u * 33554432u + 126u * 4096u + 32768u);
}

// ---- device mode id ----

TEST(SalPCIeDeviceMode, IncrementWritesTheNewIdIntoHeaderWord16) {
  PcieCamera cam;
  // The increment starts from the id in the context: 6 becomes 7, which goes to the header data
  // register after word 16 is selected through the address register. The getter afterwards returns
  // the new id.
  cam.ctx()->device_mode_id = 6;
  cam->def().UserHeaderAddr.max = 1023;  // as the common initialisation leaves them
  cam->def().UserHeaderDat.max = 0xFFFFFFFFu;
  ASSERT_EQ(cam->slots().IncrementDeviceModeID(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam->WritesTo(SAL_REG_HEADER_ADDRESS), (std::vector<uint32_t>{16}));
  EXPECT_EQ(cam->WritesTo(SAL_REG_HEADER_DATA), (std::vector<uint32_t>{7}));
  uint32_t id = 0;
  ASSERT_EQ(cam->slots().GetDeviceModeID(cam.ctx(), &id), GC_ERR_SUCCESS);
  EXPECT_EQ(id, 7u);
}

// ---- frame buffer ----

uint32_t TypeBits(uint32_t type) { return type << 29; }

// Types 1, 2 and 3 have a fixed size word, and the byte size is that word times 72, 64 or 32.
// Controller 4 halves the type 2 word: 16384000 x 64 = 1048576000. Other type bits, such as 5,
// count as no buffer; the byte size then depends on the interface and, for interface 7, on the
// sensor.
TEST(SalPCIeFrameBuffer, SizeWordAndBytesByTypeControllerAndInterface) {
  struct Case {
    const char* what;
    uint32_t type_bits;  // bits 29..31 of register 74
    uint32_t controller, interface_type, sensor;
    int32_t result;
    uint32_t word;
    float bytes;
  };
  const Case cases[] = {
      {"type 1", 1, 0, 1, 1, 0, 1165040, 1165040.0f * 72},
      {"type 2", 2, 0, 1, 1, 0, 32768000, 32768000.0f * 64},
      {"type 2 on controller 4", 2, 4, 1, 1, 0, 16384000, 1048576000.0f},
      {"type 3", 3, 0, 1, 1, 0, 6553600, 6553600.0f * 32},
      {"bits 5: none, interface 1", 5, 0, 1, 1, 0, 0, 81920},
      {"none, interface 2", 0, 0, 2, 1, 0, 0, 12288},
      {"none, interface 7, sensor 24", 0, 0, 7, 24, 0, 0, 81920},
      {"none, interface 7, sensor 30", 0, 0, 7, 30, 0, 0, 32768},
      {"none, interface 3", 0, 0, 3, 1, GC_ERR_NOT_AVAILABLE, 0, -1.0f},
  };
  for (const Case& c : cases) {
    PcieCamera cam({c.sensor, 1, c.interface_type}, c.controller);
    // Bits 0 and 1 are set on purpose, so that a type decoded without masking the low bits would
    // come out wrong.
    cam->SetReg(SAL_REG_FRAME_BUFFER, TypeBits(c.type_bits) | 0x3);
    uint32_t type = 99;
    ASSERT_EQ(SAL_Common_GetFrameBufferType(cam.ctx(), &type), GC_ERR_SUCCESS) << c.what;
    EXPECT_EQ(type, c.type_bits <= 3 ? c.type_bits : 0u) << c.what;
    uint32_t word = 99;
    ASSERT_EQ(SAL_Common_GetFrameBufferSizeWord(cam.ctx(), &word), GC_ERR_SUCCESS) << c.what;
    EXPECT_EQ(word, c.word) << c.what;
    // Starts at -1 because the interface 3 case expects the failed call to leave the output
    // untouched.
    float bytes = -1.0f;
    EXPECT_EQ(SAL_Common_GetFrameBufferSizeBytes(cam.ctx(), &bytes), c.result) << c.what;
    // Exact comparison of floats works here because each expected size is a whole number that a
    // float can hold without rounding.
    EXPECT_EQ(bytes, c.bytes) << c.what;
  }
}

TEST(SalPCIeFrameBuffer, DPSelectorsReportTheFrameBufferAndRefuseOthers) {
  // Controller 4 is chosen so that the type 2 size read further down is 1048576000 and not twice
  // that.
  PcieCamera cam({1, 1, 1}, 4);
  SAL_Handlers& h = cam->slots();
  SAL_CameraDefinition& d = cam->def();
  EXPECT_EQ(h.SetDPUnitSelector(cam.ctx(), 1), GC_ERR_SUCCESS);
  // A refused selector must not replace the stored one, which is why the definition is checked
  // after both calls: unit stays 1 and processing selector stays 5.
  EXPECT_EQ(h.SetDPUnitSelector(cam.ctx(), 2), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(d.DPUnitSelector.value, 1u);
  EXPECT_EQ(h.SetDPProcSelector(cam.ctx(), 5), GC_ERR_SUCCESS);
  EXPECT_EQ(h.SetDPProcSelector(cam.ctx(), 4), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(d.DPProcSelector.value, 5u);

  // Parameter 6 is the on/off state and is reported as 10 for on and 9 for off, taken from bit 0
  // of the register.
  cam->SetReg(SAL_REG_FRAME_BUFFER, TypeBits(2) | 1u);
  ASSERT_EQ(h.SetDPParamSelector(cam.ctx(), 6), GC_ERR_SUCCESS);
  EXPECT_EQ(d.DPParamValue.value, 10.0f);
  cam->SetReg(SAL_REG_FRAME_BUFFER, TypeBits(2));
  // The same parameter is selected again because choosing the selector is what refreshes
  // DPParamValue; changing the register alone leaves the old 10 in the definition.
  ASSERT_EQ(h.SetDPParamSelector(cam.ctx(), 6), GC_ERR_SUCCESS);
  EXPECT_EQ(d.DPParamValue.value, 9.0f);
  ASSERT_EQ(h.SetDPParamSelector(cam.ctx(), 7), GC_ERR_SUCCESS);
  EXPECT_EQ(d.DPParamValue.value, 1048576000.0f);
  // Parameter 7, the size, is a fixed quantity, so minimum and maximum collapse onto the value
  // itself.
  EXPECT_EQ(d.DPParamValue.min, 1048576000.0f);
  EXPECT_EQ(d.DPParamValue.max, 1048576000.0f);
  EXPECT_EQ(d.DPParamSelector.value, 7u);
  EXPECT_EQ(h.SetDPParamSelector(cam.ctx(), 8), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(d.DPParamSelector.value, 7u);

  KvLogQuietScope quiet;
  cam->board().ClearLog();
  // This relies on the refused selector 8 having left parameter 7 active. The order matters: after
  // the switch to parameter 6, the same value 5 is refused for another reason, being neither 9 nor
  // 10.
  EXPECT_EQ(h.SetDPParamValue(cam.ctx(), 5.0f), GC_ERR_ACCESS_DENIED);  // size is read-only
  ASSERT_EQ(h.SetDPParamSelector(cam.ctx(), 6), GC_ERR_SUCCESS);
  EXPECT_EQ(h.SetDPParamValue(cam.ctx(), 5.0f), GC_ERR_INVALID_VALUE);
  // ClearLog above emptied the record, so this shows that neither refusal reached the register.
  EXPECT_EQ(cam->WritesTo(SAL_REG_FRAME_BUFFER).size(), 0u);
}

TEST(SalPCIeFrameBuffer, EnableWritesTheSizeWordAndWaitsForTheBuffer) {
  // Declared before the camera, so the clock outlives the board that is attached to it.
  fakehw::VirtualClock clock;
  PcieCamera cam({1, 1, 1}, 4);
  // The camera logic reports enabled and initialised 40 ms after the enable.
  cam->board().AttachClock(&clock);
  cam->board().OnWrite(kUnit, SAL_REG_FRAME_BUFFER, [](fakehw::Board& b, uint32_t value) {
    const uint32_t kept = TypeBits(2) | (value & ~0xE0000003u);
    b.Set(kUnit, SAL_REG_FRAME_BUFFER, kept);
    if (value & 1u) {
      // The value is captured by copy because the callback runs 40 ms later, when the write
      // handler has long returned.
      b.After(40, [kept](fakehw::Board& board) {
        board.Set(kUnit, SAL_REG_FRAME_BUFFER, kept | 0x3u);
      });
    }
  });
  cam->SetReg(SAL_REG_FRAME_BUFFER, TypeBits(2));
  ASSERT_EQ(cam->slots().SetDPParamSelector(cam.ctx(), 6), GC_ERR_SUCCESS);
  const uint32_t began = clock.Now();
  ASSERT_EQ(cam->slots().SetDPParamValue(cam.ctx(), 10.0f), GC_ERR_SUCCESS);
  // At least 40 ms of virtual time must pass inside the call, which proves that it returns after
  // the ready bits appear and not straight after the write.
  EXPECT_GE(clock.Now() - began, 40u);
  // The word starts at bit 1 with the enable in bit 0, so the single expected write is 16384000 x
  // 2 + 1 = 32768001.
  EXPECT_EQ(cam->WritesTo(SAL_REG_FRAME_BUFFER), (std::vector<uint32_t>{(16384000u << 1) | 1u}));
  EXPECT_EQ(cam->def().DPParamValue.value, 10.0f);

  ASSERT_EQ(cam->slots().SetDPParamValue(cam.ctx(), 9.0f), GC_ERR_SUCCESS);
  // Switching off writes the same size word with bit 0 clear, so the size field survives the
  // disable.
  EXPECT_EQ(cam->WritesTo(SAL_REG_FRAME_BUFFER).back(), 16384000u << 1);
  EXPECT_EQ(cam->def().DPParamValue.value, 9.0f);
  cam->board().DetachClock();
}

TEST(SalPCIeFrameBuffer, ABufferThatNeverComesUpTimesOutUnlessTolerated) {
  for (uint8_t tolerate : {0, 1}) {
    fakehw::VirtualClock clock;
    PcieCamera cam({1, 1, 1}, 0);
    // A buffer type is present, but no write handler is installed to raise the initialised bit, so
    // the wait has to run to its end.
    cam->SetReg(SAL_REG_FRAME_BUFFER, TypeBits(3));
    cam.ctx()->tolerate_frame_buffer_init_failure = tolerate;
    cam.ctx()->op_timer = nullptr;  // no feature access: the wait's own bound
    KvLogQuietScope quiet;
    const uint32_t began = clock.Now();
    const int32_t r = SAL_Common_FrameBufferControl(cam.ctx(), 1, 6553600);
    // The window of 5000 to 5100 ms pins the wait's own limit: both the strict and the tolerant
    // path must spend it in full before they decide.
    EXPECT_GE(clock.Now() - began, 5000u);
    EXPECT_LT(clock.Now() - began, 5100u);
    if (tolerate != 0) {
      EXPECT_EQ(r, GC_ERR_SUCCESS);
      // In tolerant mode the failure is turned into success, but a second write with bit 0 clear
      // switches the buffer off again: 13107201 is followed by 13107200. In strict mode the error
      // is returned with no such second write.
      EXPECT_EQ(cam->WritesTo(SAL_REG_FRAME_BUFFER),
                (std::vector<uint32_t>{(6553600u << 1) | 1u, 6553600u * 2}));
    } else {
      EXPECT_EQ(r, KVGC_ERR_FRAME_BUFFER_RAM_INIT);
      EXPECT_EQ(cam->WritesTo(SAL_REG_FRAME_BUFFER),
                (std::vector<uint32_t>{(6553600u << 1) | 1u}));
    }
  }
}

TEST(SalPCIeFrameBuffer, ControlWithoutABufferOrSwitchedOff) {
  PcieCamera cam;
  cam->SetReg(SAL_REG_FRAME_BUFFER, 0);
  // With type 0 there is nothing to enable, so the passed word 1234 is dropped and 0 is written,
  // with no wait for a ready bit. Switching off still writes the given word, 1234 x 2 = 2468.
  ASSERT_EQ(SAL_Common_FrameBufferControl(cam.ctx(), 1, 1234), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_Common_FrameBufferControl(cam.ctx(), 0, 1234), GC_ERR_SUCCESS);
  EXPECT_EQ(cam->WritesTo(SAL_REG_FRAME_BUFFER), (std::vector<uint32_t>{0, 1234u << 1}));
}

// ---- identity in flash ----

constexpr uint32_t kSector = 0x10000;
// With sectors of 0x10000 bytes, the user id is 8 bytes into sector 2 and the version opens sector
// 3. The user id thus has neighbours on both sides within its sector, which the rewrite tests use.
constexpr uint32_t kUserIdAddress = 0x20008;
constexpr uint32_t kVersionAddress = 0x30000;

class FlashCamera : public ::testing::Test {
 protected:
  // Four sectors of 64 KiB are enough to hold both identity words. The contexts hold plain
  // pointers to members of this fixture, and cam_ is declared last so that it is destroyed before
  // the memory it refers to.
  FlashCamera() : flash_(4 * kSector, kSector) {
    // The flash slots of the kit's NOR memory context (no geometry query).
    mal_.flash = &flash_;
    mal_.memory_info = {0, 0, flash_.size(), flash_.block_size()};
    mal_.handlers.Flash_Write = kvtest::NorMalWrite;
    mal_.handlers.Flash_Read = kvtest::NorMalRead;
    mal_.handlers.Flash_Sector_Erase = kvtest::NorMalErase;
    cam_.ctx()->MAL_context = &mal_;
    cam_.ctx()->user_id_memory_address = kUserIdAddress;
    cam_.ctx()->version_memory_address = kVersionAddress;
  }
  // Programs without erasing first. NOR programming can clear bits but not set them, so the target
  // word must be in the erased state. A failed assertion leaves just this helper, not the calling
  // test.
  void Put(uint32_t address, uint32_t word) {
    ASSERT_TRUE(flash_.Program(address, &word, sizeof(word)));
  }
  // Uses EXPECT because a fatal assertion needs a function that returns void.
  uint32_t At(uint32_t address) {
    uint32_t word = 0;
    EXPECT_TRUE(flash_.Read(address, &word, sizeof(word)));
    return word;
  }
  std::string UserId() {
    char text[16];
    // The buffer is filled with 'x' so that a handler which forgets the terminator yields extra
    // characters instead of passing on a lucky zero.
    std::memset(text, 'x', sizeof(text));
    EXPECT_EQ(cam_->slots().GetDeviceUserID(cam_.ctx(), text, sizeof(text)), GC_ERR_SUCCESS);
    return text;
  }

  kvtest::NorFlash flash_;
  kvtest::NorMalContext mal_{};
  PcieCamera cam_;
};

TEST_F(FlashCamera, UserIdWordsReadAsTextUpToZeroOrErasedByte) {
  struct Case {
    uint32_t word;
    const char* text;
  };
  // The first character is in the highest byte of the word, and reading stops at 0x00 or 0xFF. So
  // 0x41FF4243 gives "A", although valid letters follow the erased byte, and 0x41424344 fills all
  // four places with no terminator in flash.
  const Case cases[] = {
      {0x41420000, "AB"}, {0xFF414243, ""}, {0x41424344, "ABCD"}, {0x41FF4243, "A"},
  };
  for (const Case& c : cases) {
    // Each round needs a fresh erase, because the next word may have bits set that the previous
    // one cleared.
    ASSERT_TRUE(flash_.Erase(0x20000, kSector));
    Put(kUserIdAddress, c.word);
    EXPECT_EQ(UserId(), c.text) << std::hex << c.word;
  }
}

TEST_F(FlashCamera, SettingTheUserIdKeepsTheRestOfItsSector) {
  Put(0x20000, 0x11111111);
  Put(0x20004, 0x22222222);
  Put(0x2FFFC, 0x33333333);
  Put(kUserIdAddress, 0x41424344);
  Put(0x30000, 0x0000010A);  // the next sector is not touched at all
  // The text has five characters but the flash word holds four, so the last one is cut off and the
  // call still succeeds.
  const char text[] = "ABCDE";
  ASSERT_EQ(cam_->slots().SetDeviceUserID(cam_.ctx(), text, sizeof(text)), GC_ERR_SUCCESS);
  EXPECT_EQ(At(kUserIdAddress), 0x41424344u);
  EXPECT_EQ(At(0x20000), 0x11111111u);
  EXPECT_EQ(At(0x20004), 0x22222222u);
  EXPECT_EQ(At(0x2FFFC), 0x33333333u);
  // One erase of sector 2 is the expected cost of an update: its contents are saved, the sector is
  // erased, and everything is programmed back with the new word.
  EXPECT_EQ(flash_.erase_count(2), 1u);
  EXPECT_EQ(flash_.erase_count(3), 0u);

  const char ab[] = "AB";
  ASSERT_EQ(cam_->slots().SetDeviceUserID(cam_.ctx(), ab, sizeof(ab)), GC_ERR_SUCCESS);
  EXPECT_EQ(At(kUserIdAddress), 0x41420000u);
  EXPECT_EQ(UserId(), "AB");
  EXPECT_EQ(At(0x2FFFC), 0x33333333u);
  // An empty id is stored as the word 0, which is distinct from the erased 0xFFFFFFFF, although
  // both read back as empty text.
  ASSERT_EQ(cam_->slots().SetDeviceUserID(cam_.ctx(), "", 1), GC_ERR_SUCCESS);
  EXPECT_EQ(At(kUserIdAddress), 0u);
  EXPECT_EQ(UserId(), "");
}

TEST_F(FlashCamera, AFailedUserIdWriteBringsTheSectorBack) {
  Put(0x20000, 0x11111111);
  Put(0x2FFFC, 0x33333333);
  Put(kUserIdAddress, 0x41420000);
  // Makes one program operation fail during the update. The handler must then restore the old
  // contents, including the previous id "AB", while still returning the I/O error.
  flash_.RefuseNextPrograms(1);
  {
    KvLogQuietScope quiet;
    EXPECT_EQ(cam_->slots().SetDeviceUserID(cam_.ctx(), "CD", 3), GC_ERR_IO);
  }
  EXPECT_EQ(At(0x20000), 0x11111111u);
  EXPECT_EQ(At(0x2FFFC), 0x33333333u);
  EXPECT_EQ(UserId(), "AB");
  // The retry shows that the failed attempt left the sector in a state from which a normal update
  // works.
  ASSERT_EQ(cam_->slots().SetDeviceUserID(cam_.ctx(), "CD", 3), GC_ERR_SUCCESS);
  EXPECT_EQ(UserId(), "CD");
  EXPECT_EQ(At(0x2FFFC), 0x33333333u);
}

TEST_F(FlashCamera, DeviceVersionIsTwoHexBytes) {
  // Bits 8 to 15 give the part before the dot and bits 0 to 7 the part after it, each as two
  // lower-case hex digits: 0x01 and 0x0A become "01.0a".
  Put(kVersionAddress, 0x0000010A);
  char text[16] = {};
  ASSERT_EQ(cam_->slots().GetDeviceVersion(cam_.ctx(), text, sizeof(text)), GC_ERR_SUCCESS);
  EXPECT_STREQ(text, "01.0a");
}

TEST_F(FlashCamera, MissingAddressOrMemoryIsRefused) {
  char text[16] = {};
  KvLogQuietScope quiet;
  // Address 0 stands for "not configured" and gives GC_ERR_ERROR, whereas a missing memory context
  // or a missing slot gives GC_ERR_INVALID_PARAMETER.
  cam_.ctx()->user_id_memory_address = 0;
  cam_.ctx()->version_memory_address = 0;
  EXPECT_EQ(SAL_Common_GetDeviceUserID(cam_.ctx(), text, sizeof(text)), GC_ERR_ERROR);
  EXPECT_EQ(SAL_Common_SetDeviceUserID(cam_.ctx(), "AB", 3), GC_ERR_ERROR);
  EXPECT_EQ(SAL_Common_GetDeviceVersion(cam_.ctx(), text, sizeof(text)), GC_ERR_ERROR);
  EXPECT_EQ(flash_.erases(), 0u);

  cam_.ctx()->user_id_memory_address = kUserIdAddress;
  cam_.ctx()->MAL_context = nullptr;
  EXPECT_EQ(SAL_Common_GetDeviceUserID(cam_.ctx(), text, sizeof(text)),
            GC_ERR_INVALID_PARAMETER);
  cam_.ctx()->MAL_context = &mal_;
  // The set needs the erase slot, so it must be refused before the first program operation. The
  // zero program count confirms this, and holds because this test does not call Put.
  mal_.handlers.Flash_Sector_Erase = nullptr;
  EXPECT_EQ(SAL_Common_SetDeviceUserID(cam_.ctx(), "AB", 3), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(flash_.programs(), 0u);
}

TEST_F(FlashCamera, MissingAddressOrMemoryIsLoggedUnderTheCallersName) {
  // Pairs the name expected in the message with the call that should produce it, because the error
  // line has to name the public function and not a shared helper.
  struct Case {
    const char* function;
    std::function<int32_t(SAL_Context*)> call;
  };
  char text[16] = {};
  const Case cases[] = {
      {"SAL_Common_GetDeviceVersion",
       [&](SAL_Context* ctx) { return SAL_Common_GetDeviceVersion(ctx, text, sizeof(text)); }},
      {"SAL_Common_GetDeviceUserID",
       [&](SAL_Context* ctx) { return SAL_Common_GetDeviceUserID(ctx, text, sizeof(text)); }},
      {"SAL_Common_SetDeviceUserID",
       [](SAL_Context* ctx) { return SAL_Common_SetDeviceUserID(ctx, "AB", 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    cam_.ctx()->user_id_memory_address = 0;
    cam_.ctx()->version_memory_address = 0;
    int32_t r = 0;
    // The return code leaves the lambda by reference, since LoggedAt hands back the captured log
    // text.
    std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { r = c.call(cam_.ctx()); });
    EXPECT_EQ(GC_ERR_ERROR, r);
    EXPECT_EQ("kvAPI: " + std::string(c.function) +
                  " Error: memory address zero (probably invalid partition table)\n",
              log);
    // Errors are below the fatal level: a fatal-only trace shows nothing.
    log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = c.call(cam_.ctx()); });
    EXPECT_EQ("", log);
  }
  // With an address but no memory, the read failure carries the caller's
  // expected-success form after the flash read's own.
  cam_.ctx()->version_memory_address = kVersionAddress;
  cam_.ctx()->MAL_context = nullptr;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    r = SAL_Common_GetDeviceVersion(cam_.ctx(), text, sizeof(text));
  });
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r);
  EXPECT_NE(std::string::npos,
            log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                     "SAL_PCIe_Common SAL_Common_GetDeviceVersion/Line:0\n"))
      << log;
  cam_.ctx()->MAL_context = &mal_;
}

// ---- serial number and connection status ----

GC_ERROR NoExtendedSerial(DAL_Context*, char*, size_t) { return GC_ERR_NOT_AVAILABLE; }
// Uses the capacity it is given, so the text is cut and terminated if the caller's buffer is
// small.
GC_ERROR ExtendedSerial(DAL_Context*, char* text, size_t capacity) {
  std::snprintf(text, capacity, "EXT-42");
  return GC_ERR_SUCCESS;
}
// The serial has leading zeros on purpose: the test expects "00ABCDEF", so a conversion without
// padding to eight digits would be noticed.
GC_ERROR Serial(DAL_Context*, uint32_t* sn, uint32_t* user_id) {
  *sn = 0x00ABCDEF;
  *user_id = 0;
  return GC_ERR_SUCCESS;
}
GC_ERROR NoSerial(DAL_Context*, uint32_t*, uint32_t*) { return GC_ERR_IO; }
GC_ERROR Connected(DAL_Context*, int32_t* status) {
  *status = 3;
  return GC_ERR_SUCCESS;
}

TEST(SalPCIeIdentity, SerialNumberPrefersTheExtendedTextThenEightHexDigits) {
  PcieCamera cam;
  DAL_Handlers& dal = cam->dal()->handlers;
  char text[16] = {};
  dal.GetCameraSNE = ExtendedSerial;
  // The plain serial is made to fail while the extended one works, which shows that the fallback
  // plays no part once extended text is available.
  dal.GetCameraSN = NoSerial;
  ASSERT_EQ(cam->slots().GetDeviceSerialNumber(cam.ctx(), text, sizeof(text)), GC_ERR_SUCCESS);
  EXPECT_STREQ(text, "EXT-42");
  dal.GetCameraSNE = NoExtendedSerial;
  dal.GetCameraSN = Serial;
  ASSERT_EQ(cam->slots().GetDeviceSerialNumber(cam.ctx(), text, sizeof(text)), GC_ERR_SUCCESS);
  EXPECT_STREQ(text, "00ABCDEF");
  // Room for four characters and the terminator, so the eight digits are cut to "00AB" and the
  // call still succeeds.
  char small[5] = {};
  ASSERT_EQ(SAL_Common_GetDeviceSerialNumber(cam.ctx(), small, sizeof(small)), GC_ERR_SUCCESS);
  EXPECT_STREQ(small, "00AB");
  // The extended text is still unavailable, so now both sources fail. The caller gets the general
  // GC_ERR_ERROR, not the GC_ERR_IO of the device handler.
  dal.GetCameraSN = NoSerial;
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_GetDeviceSerialNumber(cam.ctx(), text, sizeof(text)), GC_ERR_ERROR);

  dal.GetDeviceConnectionStatus = Connected;
  uint32_t status = 0;
  ASSERT_EQ(cam->slots().GetDeviceConnectionStatus(cam.ctx(), &status), GC_ERR_SUCCESS);
  EXPECT_EQ(status, 3u);
}

// The PCIe back end answers success and writes nothing; other back ends
// write their own word or fail.
GC_ERROR WritesNothing(DAL_Context*, int32_t*) { return GC_ERR_SUCCESS; }
GC_ERROR Disconnected(DAL_Context*, int32_t* status) {
  *status = 0;
  return GC_ERR_SUCCESS;
}
GC_ERROR FailsWritingNothing(DAL_Context*, int32_t*) { return GC_ERR_IO; }

TEST(SalPCIeIdentity, ConnectionStatusIsTheDeviceAnswerOverTheCallersValue) {
  // The start value matters because a device may answer success without writing. The handler must
  // pass the caller's value down and bring it back, so 1 stays 1 and 0 stays 0, and it must also
  // leave it alone on failure or when the device slot is null.
  struct Case {
    const char* what;
    GC_ERROR (*device)(DAL_Context*, int32_t*);
    uint32_t start;
    int32_t code;
    uint32_t expected;
  };
  const Case cases[] = {
      {"device writes 3", Connected, 1, GC_ERR_SUCCESS, 3},
      {"device writes 0", Disconnected, 1, GC_ERR_SUCCESS, 0},
      {"device writes nothing, caller starts at 1", WritesNothing, 1, GC_ERR_SUCCESS, 1},
      {"device writes nothing, caller starts at 0", WritesNothing, 0, GC_ERR_SUCCESS, 0},
      {"device fails", FailsWritingNothing, 1, GC_ERR_IO, 1},
      {"no device slot", nullptr, 1, GC_ERR_NOT_IMPLEMENTED, 1},
  };
  for (const Case& c : cases) {
    PcieCamera cam;
    cam->dal()->handlers.GetDeviceConnectionStatus = c.device;
    uint32_t status = c.start;
    EXPECT_EQ(cam->slots().GetDeviceConnectionStatus(cam.ctx(), &status), c.code) << c.what;
    EXPECT_EQ(status, c.expected) << c.what;
  }
}

TEST(SalPCIeIdentity, BufferHeaderCheckKeepsBitZeroInTheDeviceContext) {
  PcieCamera cam;
  // The value 3 is stored whole in the definition, but the device context takes bit 0 alone,
  // giving 1. The value 2 has that bit clear and therefore switches the check off.
  ASSERT_EQ(cam->slots().SetBufferHeaderCheckEnabled(cam.ctx(), 3), GC_ERR_SUCCESS);
  EXPECT_EQ(cam->dal()->buffer_check_enabled, 1);
  EXPECT_EQ(cam->def().BufferHeaderCheckEnabled.value, 3u);
  ASSERT_EQ(cam->slots().SetBufferHeaderCheckEnabled(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(cam->dal()->buffer_check_enabled, 0);
}

// ---- probes ----

int32_t AnySelector(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }

TEST(SalPCIeProbes, ReadingsConvertByProbeGroup) {
  struct Case {
    uint32_t probe;
    uint32_t reading;
    float expected;
  };
  // Three scales are covered: probes 0 and 6 use 0.0001 per count, 1 and 7 use 0.000488, and 8, 9
  // and 11 use 0.00025. For probe 7, 2000 counts give 0.976.
  const Case cases[] = {
      {0, 1000, 0.1f},  {6, 1000, 0.1f},   {1, 1000, 0.488f}, {7, 2000, 0.976f},
      {9, 1000, 0.25f}, {11, 4000, 1.0f},  {8, 1000, 0.25f},
  };
  for (const Case& c : cases) {
    PcieCamera cam;
    // The settable check is replaced by one that accepts every selector, so the conversion of each
    // group can be tested on the same camera.
    cam->slots().IsProbeSelector_Settable = AnySelector;
    // The upper half of the register is filled with 0xABCD to show that just the low 16 bits enter
    // the conversion.
    cam->board().OnRead(kUnit, SAL_REG_PROBE,
                        [&c](fakehw::Board&, uint32_t) { return 0xABCD0000u | c.reading; });
    ASSERT_EQ(SAL_ZL_X4G3_FF_SetProbeSelector(cam.ctx(), c.probe), GC_ERR_SUCCESS);
    float value = -1.0f;
    ASSERT_EQ(SAL_ZL_X4G3_FF_GetProbeValue(cam.ctx(), &value), GC_ERR_SUCCESS) << c.probe;
    EXPECT_NEAR(value, c.expected, 1e-6) << c.probe;
    EXPECT_EQ(cam->def().ProbeValue.value, value);
    // The probe number is written to the register from bit 24 up, so probe 11 becomes 0x0B000000.
    // A single write is expected for selecting and reading together.
    EXPECT_EQ(cam->WritesTo(SAL_REG_PROBE), (std::vector<uint32_t>{c.probe << 24})) << c.probe;
  }
}

TEST(SalPCIeProbes, SelectorsAboveElevenAreRefusedAndOtherProbesReadZero) {
  PcieCamera cam;
  // The selector is put straight into the definition, bypassing its setter, so that the getter's
  // own range check is what refuses it. The write count of 0 shows that the hardware is not
  // addressed first.
  cam->def().ProbeSelector.value = 12;
  float value = -1.0f;
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_ZL_X4G3_FF_GetProbeValue(cam.ctx(), &value), GC_ERR_ERROR);
  EXPECT_EQ(cam->WriteCount(), 0u);
  cam->board().OnRead(kUnit, SAL_REG_PROBE, [](fakehw::Board&, uint32_t) { return 1000u; });
  // The lower-level function takes the probe as an argument and accepts 12, but has no scale for
  // it: the reading of 1000 turns into 0 and the call succeeds.
  ASSERT_EQ(SAL_GetProbeValue(cam.ctx(), &value, 12), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 0.0f);
}

// ---- voltage drop compensation ----

// The IMX411 power-up table (select, address, channel, calculator, volts,
// LDAC, mask, wait): its channel-8 item makes the nominal voltage 1.3 V.
const PowerStageStep kImx411PowerUp[] = {
    {0, 0, 0, 0, 0.0, 0, 0, 0}, {1, 0, 1, 8, 1.4, 1, 0, 0}, {1, 0, 2, 9, 4.7, 1, 0, 0},
    {1, 0, 4, 8, 4.8, 1, 0, 0}, {1, 0, 8, 9, 1.3, 1, 0, 0}, {0, 0, 0, 0, 0.0, 0, 3, 0},
};
// The share of the cable drop added to channels 2 and 4; the next constant does the same for
// channels 1 and 8.
constexpr float kK24 = 0.51f;
constexpr float kK18 = 0.89f;

// The DAC codes of the four DAC items (channels 1, 2, 4, 8) in the words
// written to register 76: calculators 8 and 9 give 5.6 V - v, select 1
// codes trunc(dac x 1024 / 5) << 6.
struct Codes {
  // Codes are kept already shifted left by 6, as they appear in the low half of a written word.
  // For channel 1 of the plain table, 4.2 x 1024 / 5 = 860.16, which is truncated to 860.
  uint32_t ch1, ch2, ch4, ch8;
};
// The table as it stands: 4.2, 0.9, 0.8 and 4.3 V at the DAC.
constexpr Codes kPlainCodes = {860u << 6, 184u << 6, 163u << 6, 880u << 6};

// Passes the table length in bytes, not in steps, and the loaded voltage before the open one.
int32_t Compensate(PcieCamera& cam, float loaded, float open) {
  return SAL_Common_X4G3_Adjustment_VoltageDropCompensation(
      cam.ctx(), kImx411PowerUp, sizeof(kImx411PowerUp), loaded, open, kK24, kK18);
}

// Expects one word per table row: a zero word for the first row, four DAC words, and the mask 3
// shifted to bit 27 for the last. Callers must give the codes in channel order 1, 2, 4, 8, which
// is also the row order.
void ExpectTableApplied(const std::vector<uint32_t>& words, const Codes& codes) {
  ASSERT_EQ(words.size(), 6u);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[5], 3u << 27);
  const uint32_t channels[] = {1, 2, 4, 8};
  const uint32_t want[] = {codes.ch1, codes.ch2, codes.ch4, codes.ch8};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(channels[i]);
    // Start bit, select 1 and the item's channel above the code.
    EXPECT_EQ(words[i + 1] >> 16, 1u | (channels[i] + 128u) << 1);
    // The upper half was checked above, for example (8 + 128) x 2 + 1 = 273 for channel 8, so here
    // the code is compared by itself.
    EXPECT_EQ(words[i + 1] & 0xFFFFu, want[i]);
  }
}

// Open 1.3 V, loaded 1.25 V: I = 1.25 / 10.06 = 0.12425 A, R = 0.05 / I =
// 0.4024 ohm; channels 1 and 8 rise by R x 0.89 = 0.3581 V (1.7581 and
// 1.6581 V), channels 2 and 4 by R x 0.51 = 0.2052 V (4.9052 and 5.0052 V).
TEST(SalPCIeVoltageDrop, ItemsRiseByTheCableDropTimesTheirCoefficient) {
  fakehw::VirtualClock clock;
  PcieCamera cam;
  auto dac = fakehw::InstallPowerStageDac(cam->board(), kUnit, {0, false});
  ASSERT_EQ(Compensate(cam, 1.25f, 1.3f), GC_ERR_SUCCESS);
  // DAC 3.8419, 0.6948, 0.5948 and 3.9419 V.
  ExpectTableApplied(dac->words(), {786u << 6, 142u << 6, 121u << 6, 807u << 6});
  EXPECT_EQ(kImx411PowerUp[1].voltage, 1.4);  // the table itself is unchanged
}

// A loaded reading at or above the open one is a switching fault: the
// table is applied as it stands. A drop of 0.2 V (R = 1.829 ohm) raises
// channels 2 and 4 past 5.6 V: they are clipped there (DAC 0 V) with the
// warning, channels 1 and 8 rise to 3.0279 and 2.9279 V.
TEST(SalPCIeVoltageDrop, NoDropAppliesTheTableAndALargeOneClipsAt56Volts) {
  fakehw::VirtualClock clock;
  {
    PcieCamera cam;
    auto dac = fakehw::InstallPowerStageDac(cam->board(), kUnit, {0, false});
    int32_t r = -1;
    // The loaded voltage is above the open one, so no cable resistance can be derived. The call
    // warns and still writes the table uncorrected, unlike the implausible readings tested below,
    // which write nothing.
    const std::string log = kvtest::LoggedAt(2, [&] { r = Compensate(cam, 1.32f, 1.3f); });
    ASSERT_EQ(r, GC_ERR_SUCCESS);
    EXPECT_NE(log.find("MOSFET switching error or timing issue."), std::string::npos) << log;
    ExpectTableApplied(dac->words(), kPlainCodes);
  }
  {
    PcieCamera cam;
    auto dac = fakehw::InstallPowerStageDac(cam->board(), kUnit, {0, false});
    int32_t r = -1;
    const std::string log = kvtest::LoggedAt(2, [&] { r = Compensate(cam, 1.1f, 1.3f); });
    ASSERT_EQ(r, GC_ERR_SUCCESS);
    EXPECT_NE(log.find("DAC voltage clipped at max value."), std::string::npos) << log;
    // Channel 1 rises to 3.0279 V, leaving 2.5721 V at the DAC: 2.5721 x 1024 / 5 = 526.8,
    // truncated to 526. The clipped channels get code 0 because 5.6 - 5.6 = 0, where an unclipped
    // value would go negative.
    ExpectTableApplied(dac->words(), {526u << 6, 0u, 0u, 547u << 6});
  }
}

// Readings that cannot come from a sensor board behind a plausible cable
// change nothing: an open voltage outside 10 % of the nominal 1.3 V, a
// loaded one near 0 (no board, or the measurement failed), or a drop above
// 0.25 V, which would raise the 1.3 V and 1.4 V sensor rails by 2 V and
// more.
TEST(SalPCIeVoltageDrop, ImplausibleReadingsSkipTheCompensation) {
  // The accepted open range is 1.17 to 1.43 V. The last two cases keep the open voltage within it,
  // so that the drop limit is what stops them. Messages are matched letter for letter, so their
  // spelling has to follow the logged text.
  struct Case {
    const char* name;
    float open;
    float loaded;
    const char* message;
  };
  const Case cases[] = {
      {"open above 110 %", 1.45f, 1.4f, "Voltage level is out of 10% tolerance."},
      {"open below 90 %", 1.15f, 1.1f, "Voltage level is out of 10% tolerance."},
      {"loaded 0 V", 1.3f, 0.0f, "Measuremnt malfunction or no sensor board connected."},
      {"loaded 0.05 V", 1.3f, 0.05f, "Measuremnt malfunction or no sensor board connected."},
      {"drop 0.3 V", 1.3f, 1.0f, "Cable resistance might be out of compensation range."},
      {"drop 0.5 V", 1.35f, 0.85f, "Cable resistance might be out of compensation range."},
  };
  fakehw::VirtualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcieCamera cam;
    auto dac = fakehw::InstallPowerStageDac(cam->board(), kUnit, {0, false});
    int32_t r = -1;
    // The case lists open before loaded, while Compensate takes loaded first, so the two must not
    // be swapped here.
    const std::string log = kvtest::LoggedAt(2, [&] { r = Compensate(cam, c.loaded, c.open); });
    // Skipping counts as success, so the return code alone does not tell a caller whether the
    // table was written; the log message and the empty word list do.
    EXPECT_EQ(r, GC_ERR_SUCCESS);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_TRUE(dac->words().empty());
  }
  // At a drop of 0.24 V (R = 2.278 ohm) the items are still raised.
  PcieCamera cam;
  auto dac = fakehw::InstallPowerStageDac(cam->board(), kUnit, {0, false});
  KvLogQuietScope quiet;
  // Just inside the 0.25 V limit: channel 1 rises by 2.278 x 0.89 = 2.027 V to 3.427 V, so the DAC
  // gets 2.173 V and code 444. Channels 2 and 4 are clipped again.
  ASSERT_EQ(Compensate(cam, 1.06f, 1.3f), GC_ERR_SUCCESS);
  ExpectTableApplied(dac->words(), {444u << 6, 0u, 0u, 465u << 6});
}

TEST(SalPCIeVoltageDrop, AFailingStepIsReturned) {
  fakehw::VirtualClock clock;
  PcieCamera cam;
  auto dac = fakehw::InstallPowerStageDac(cam->board(), kUnit, {0, false});
  // One write is set to fail. Since later writes would go through and be recorded, the empty word
  // list shows that the sequence stops at the first error instead of carrying on with the
  // remaining rails.
  cam->board().FailNext(kUnit, SAL_REG_POWER_STAGE, fakehw::Board::Access::kWrite, 1);
  KvLogQuietScope quiet;
  EXPECT_EQ(Compensate(cam, 1.25f, 1.3f), GC_ERR_IO);
  EXPECT_TRUE(dac->words().empty());
}

}  // namespace
