// Controller firmware upload and FPGA configuration of legacy USB 2.0
// cameras from the sections of a timing profile.
#include <bitset>
#include <cstring>
#include <string>

#include "tests/USB20/usb20_camera_fixture.h"
#include "tests/support/log_capture.h"

namespace usb20test {
namespace {

// A profile text in a heap block of exactly its size and a zero byte, so
// that a read past it is caught.
class Text {
 public:
  // Copies by length, not up to a zero byte, so binary section data with zeros in it arrives
  // whole. The block ends right after the terminator.
  explicit Text(const std::string& text) : size_(text.size()) {
    bytes_ = static_cast<char*>(std::malloc(size_ + 1));
    std::memcpy(bytes_, text.data(), size_);
    bytes_[size_] = '\0';
  }
  ~Text() { std::free(bytes_); }
  // The destructor frees bytes_, so a copied Text would free the same block twice.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  const char* data() const { return bytes_; }
  // The terminating zero is not counted, so a parser given this size must stop before it.
  size_t size() const { return size_; }

 private:
  char* bytes_;
  size_t size_;
};

// Builds a section's header line: both lengths as eight uppercase hex digits with a blank between.
// Header(100, 50) gives "00000064 00000032" and CR LF, 19 characters, which leaves room in the
// 32-byte buffer. The numbers are written as given, so the malformed cases can state lengths that
// do not match their data.
std::string Header(uint32_t decoded, uint32_t encoded) {
  char header[32];
  std::snprintf(header, sizeof(header), "%08X %08X\r\n", decoded, encoded);
  return header;
}

// One bad profile: name only labels a failed expectation, text is the whole profile handed to the
// loader.
struct Malformed {
  const char* name;
  std::string text;
};

// Sections that must be refused; marker is the section asked for.
std::vector<Malformed> MalformedSections(const std::string& marker) {
  // The other kind of section, well formed. The "no marker" case holds it so that a loader which
  // takes the first section it finds, whatever its marker, is caught.
  const std::string other = marker == kFirmwareMarker ? kBitstreamMarker : kFirmwareMarker;
  // The lengths drive most cases: 100 encoded bytes are announced where 10 follow, or 20000 plain
  // bytes are announced to decode into 10. In "bad escape" the literal is split before "b" because
  // b is a hex digit and would otherwise be read as part of \x41. The "//CYPRESSX" line in the
  // last case checks that a line which merely begins like a marker is not taken for one.
  return {
      {"encoded length beyond the text", marker + "\r\n" + Header(100, 100) + std::string(10, 'a')},
      {"decodes past its buffer", marker + "\r\n" + Header(10, 20000) + std::string(20000, 'b')},
      {"bad escape", marker + "\r\n" + Header(3, 4) + "a\xDB\x41" "b"},
      {"escape as the last byte", marker + "\r\n" + Header(2, 2) + "a\xDB"},
      {"decoded above encoded", marker + "\r\n" + Header(100, 50) + std::string(50, 'c')},
      {"decoded count differs", marker + "\r\n" + Header(5, 4) + "abcd"},
      {"no header", marker + "\r\nnot a header line\r\n" + std::string(64, 'd')},
      {"text ends after the marker", "// profile\r\n" + marker + "\r\n"},
      {"no marker", "// profile\r\n" + Section(other, Pattern(64)) + "//CYPRESSX\r\n"},
  };
}

// Bit reversal written independently of the transport's.
uint8_t Reversed(uint8_t byte) {
  // to_string puts the highest bit first, so reversing the string swaps bit 7 with bit 0 and so
  // on: 0x01 becomes "00000001", then "10000000", which is 0x80.
  std::string bits = std::bitset<8>(byte).to_string();
  std::reverse(bits.begin(), bits.end());
  return static_cast<uint8_t>(std::bitset<8>(bits).to_ulong());
}

// Fixture for the firmware upload. Its cameras start as an FX2 without firmware, and the tests
// judge the upload by the RAM write requests the camera recorded and by the RAM contents they
// leave.
class Firmware : public Usb20Camera {
 protected:
  // The address option keeps its default, so a test that needs several of these must remove one
  // before it adds the next.
  Camera* AddBareFx2() {
    Camera::Options options;
    options.firmware = false;
    options.bcd_device = 0x0002;
    return AddCamera(options);
  }
  // 0xA0 requests: (address, bytes).
  static std::vector<std::pair<uint16_t, std::vector<uint8_t>>> RamWrites(Camera* camera) {
    // Keeps the order in which the requests arrived, which the tests rely on to find the hold
    // first and the run last. Requests that were made to fail are in the list too.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
    for (const auto& r : camera->RequestsOf(kVr20RamWrite)) out.push_back({r.value, r.data});
    return out;
  }
};

// Follows one upload from the profile text to the controller's RAM: hold the processor, write the
// image piece by piece, let the processor run.
TEST_F(Firmware, UploadsTheImageIn64BytePiecesBetweenHoldAndRun) {
  Camera* camera = AddBareFx2();
  ZTDEVICEHANDLE* handle = OpenRaw(camera);
  ASSERT_NE(nullptr, handle);
  const std::vector<uint8_t> image = Pattern(1000);
  const Text text("// timing profile\r\n" + Section(kFirmwareMarker, image));
  ASSERT_EQ(0, ParseFirmwareFileUSB20(handle, text.data(), text.size()));

  const auto writes = RamWrites(camera);
  // 1000 bytes are 15 pieces of 64 and one of 40, so 16 writes, with one write before them and one
  // after.
  ASSERT_EQ(1u + 16u + 1u, writes.size());
  // 0xE600 is the FX2's CPU control register, whose bit 0 holds the processor in reset. It must be
  // set before the first piece, since code must not run while its RAM is being replaced.
  EXPECT_EQ(0xE600, writes.front().first);
  EXPECT_EQ(std::vector<uint8_t>{1}, writes.front().second);
  for (size_t i = 0; i < 16; ++i) {
    // Each piece starts where the one before ended. The last goes to 960 and carries the remaining
    // 40 bytes, which ends the image at 1000.
    EXPECT_EQ(64 * i, writes[1 + i].first);
    EXPECT_EQ(i < 15 ? 64u : 40u, writes[1 + i].second.size());
  }
  // Writing 0 to the same register releases the processor, so it has to be the last request, after
  // the whole image is in place.
  EXPECT_EQ(0xE600, writes.back().first);
  EXPECT_EQ(std::vector<uint8_t>{0}, writes.back().second);
  const std::vector<uint8_t> ram = camera->ram();
  EXPECT_EQ(image, std::vector<uint8_t>(ram.begin(), ram.begin() + 1000));
  // The running firmware takes the controller off the bus; it returns.
  EXPECT_TRUE(camera->left_bus());
  EXPECT_TRUE(camera->came_back());
}

// The upper limit of the image size: 16384 bytes are accepted, one byte more is refused in the
// malformed cases below. The image makes 256 full pieces, 258 writes with hold and run.
TEST_F(Firmware, AnImageOfTheWholeRamFits) {
  Camera* camera = AddBareFx2();
  ZTDEVICEHANDLE* handle = OpenRaw(camera);
  ASSERT_NE(nullptr, handle);
  const std::vector<uint8_t> image = Pattern(kFx2RamSize, 3);
  const Text text(Section(kFirmwareMarker, image));
  ASSERT_EQ(0, ParseFirmwareFileUSB20(handle, text.data(), text.size()));
  EXPECT_EQ(image, camera->ram());
  EXPECT_EQ(2u + kFx2RamSize / 64, RamWrites(camera).size());
}

TEST_F(Firmware, FindsItsSectionAmongOtherLines) {
  Camera* camera = AddBareFx2();
  ZTDEVICEHANDLE* handle = OpenRaw(camera);
  ASSERT_NE(nullptr, handle);
  // Data that starts with a carriage return, a header line ended by a line
  // feed alone, a blank and a tab line before the header, another section
  // before this one.
  std::vector<uint8_t> image = Pattern(300, 11);
  // A loader that skips every CR and LF after the header would swallow this byte and shift the
  // whole image by one.
  image[0] = 0x0D;
  // The section is put together by hand here, so the encoded length is needed for the header. It
  // is taken from the encoded data and not from the 300 image bytes, because escapes make the data
  // longer.
  const std::string encoded = Encode(image);
  // substr(0, 17) keeps the two numbers and the blank, 8 + 1 + 8 characters, and drops CR LF so
  // that a lone line feed can follow. "Tail 1" stands directly behind the data: the end of the
  // section comes from the encoded length, not from the end of the text.
  const std::string profile = "ModeCnt 2\n// comment / with slashes\n" +
                              Section(kBitstreamMarker, Pattern(70)) + "//CYPRESS\n  \n\t\n" +
                              Header(300, static_cast<uint32_t>(encoded.size())).substr(0, 17) +
                              "\n" + encoded + "\nTail 1\n";
  const Text text(profile);
  ASSERT_EQ(0, ParseFirmwareFileUSB20(handle, text.data(), text.size()));
  const std::vector<uint8_t> ram = camera->ram();
  EXPECT_EQ(image, std::vector<uint8_t>(ram.begin(), ram.begin() + 300));
}

TEST_F(Firmware, MalformedSectionsAnswer255WithoutTraffic) {
  std::vector<Malformed> cases = MalformedSections(kFirmwareMarker);
  // Beyond the 16384 bytes of the controller's RAM.
  cases.push_back({"larger than the RAM",
                   std::string(kFirmwareMarker) + "\r\n" + Header(16385, 16385) +
                       std::string(16385, 'e')});
  Camera* camera = AddBareFx2();
  ZTDEVICEHANDLE* handle = OpenRaw(camera);
  ASSERT_NE(nullptr, handle);
  // One camera serves every case, since a refused section sends nothing that could disturb the
  // next one. The check for RAM writes after the loop therefore covers them all.
  for (const Malformed& c : cases) {
    const Text text(c.text);
    EXPECT_EQ(kLoadFailed, ParseFirmwareFileUSB20(handle, text.data(), text.size())) << c.name;
  }
  EXPECT_TRUE(RamWrites(camera).empty());
  EXPECT_EQ(kLoadFailed, ParseFirmwareFileUSB20(handle, nullptr, 0));
}

// Makes one RAM write fail at the start, in the middle or at the end of an upload and checks that
// nothing is sent after it.
TEST_F(Firmware, EveryFailedWriteAnswers255) {
  const Text text(Section(kFirmwareMarker, Pattern(200)));
  struct Case {
    const char* name;
    std::function<bool(const Camera::Request&)> fails;
    size_t writes;  // 0xA0 requests seen, the failed one included
  };
  // 200 bytes are three pieces of 64 and one of 8, so a full upload is 1 + 4 + 1 = 6 writes. A
  // failed hold ends it at 1, the piece at address 64 at 3 (hold, piece at 0, piece at 64), and
  // the run at 6.
  const Case cases[] = {
      {"hold", [](const Camera::Request& r) { return r.value == 0xE600 && r.data == std::vector<uint8_t>{1}; }, 1},
      {"second piece", [](const Camera::Request& r) { return r.value == 64; }, 3},
      {"run", [](const Camera::Request& r) { return r.value == 0xE600 && r.data == std::vector<uint8_t>{0}; }, 6},
  };
  for (const Case& c : cases) {
    Camera* camera = AddBareFx2();
    ZTDEVICEHANDLE* handle = OpenRaw(camera);
    ASSERT_NE(nullptr, handle);
    // The case's test looks only at address and data, so the request number is checked here. The
    // lambda refers to c, which is why the camera has to be gone before the loop moves on.
    camera->FailWhen([&](const Camera::Request& r) { return r.request == kVr20RamWrite && c.fails(r); });
    EXPECT_EQ(kLoadFailed, ParseFirmwareFileUSB20(handle, text.data(), text.size())) << c.name;
    EXPECT_EQ(c.writes, RamWrites(camera).size()) << c.name;
    // Without a successful run write the firmware never starts, so the controller has no reason to
    // leave the bus, even when the whole image was written.
    EXPECT_FALSE(camera->left_bus()) << c.name;
    // The handle is closed before its device is taken from the bus. Removing the device frees the
    // default address for the next case.
    CloseAll();
    bus_->Remove(camera->device());
  }
}

// Fixture for the FPGA load. The cameras begin in streaming setting 4, so the tests can see the
// load switch to setting 0 for its bulk transfers and back again afterwards.
class Bitstream : public Usb20Camera {
 protected:
  // bitstream_bytes counts the padded blocks, not the section's data: 3 * 8192 for 16384 bytes of
  // data, 8192 for 1000. An empty endpoint list keeps the camera's default endpoints.
  Camera* AddUnconfigured(size_t bitstream_bytes, std::vector<Camera::Endpoint> endpoints = {}) {
    Camera::Options options;
    options.alt_setting = 4;  // streaming before the load
    options.bitstream_bytes = bitstream_bytes;
    if (!endpoints.empty()) options.load_endpoints = std::move(endpoints);
    return AddCamera(options);
  }
  // Lists the controller writes as (request, value, index). Both request kinds are gathered in one
  // pass because their order relative to each other matters and separate lists would lose it. The
  // parameter makes this a different function from the fixture's virtual SetUp(), which the test
  // framework still calls through the base class.
  static std::vector<std::tuple<uint8_t, uint16_t, uint16_t>> SetUp(Camera* camera) {
    std::vector<std::tuple<uint8_t, uint16_t, uint16_t>> out;
    for (const auto& r : camera->requests()) {
      if (r.request == kVr20Fx2Write || r.request == kVr20SfrWrite) {
        out.emplace_back(r.request, r.value, r.index);
      }
    }
    return out;
  }
};

// Data that ends exactly on a block boundary still gets a further block, all ones. The number of
// blocks is size / 8192 + 1: 16384 / 8192 + 1 = 3.
TEST_F(Bitstream, A16384ByteBitstreamGoesAsThreeReversedBlocksTheLastAllOnes) {
  Camera* camera = AddUnconfigured(3 * 8192);
  ZTDEVICEHANDLE* handle = OpenRaw(camera);
  ASSERT_NE(nullptr, handle);
  const std::vector<uint8_t> bits = Pattern(16384, 5);
  const Text text(Section(kBitstreamMarker, bits));
  ASSERT_EQ(0, LoadBit(handle, text.data(), text.size(), false));

  const auto blocks = camera->load_blocks();
  ASSERT_EQ(3u, blocks.size());
  for (size_t b = 0; b < 2; ++b) {
    ASSERT_EQ(8192u, blocks[b].size());
    for (size_t i = 0; i < 8192; ++i) {
      // Every byte goes out with its bits in reverse order, while the order of the bytes stays the
      // same.
      ASSERT_EQ(Reversed(bits[b * 8192 + i]), blocks[b][i]) << "block " << b << " byte " << i;
    }
  }
  EXPECT_EQ(std::vector<uint8_t>(8192, 0xFF), blocks[2]);
  EXPECT_EQ(0x02, camera->load_endpoint_used());
  EXPECT_TRUE(camera->fpga_configured());
  // Loaded in setting 0, back to the streaming setting (4: no packet size).
  EXPECT_EQ((std::vector<uint8_t>{0, 4}), camera->alt_selections());
}

// 1000 / 8192 + 1 is one block: 1000 reversed data bytes, then 7192 bytes of 0xFF. The filler
// reads the same in either bit order.
TEST_F(Bitstream, TheBlockWithTheEndIsPaddedWithOnes) {
  Camera* camera = AddUnconfigured(8192);
  ZTDEVICEHANDLE* handle = OpenRaw(camera);
  ASSERT_NE(nullptr, handle);
  const std::vector<uint8_t> bits = Pattern(1000, 9);
  const Text text(Section(kBitstreamMarker, bits));
  ASSERT_EQ(0, LoadBit(handle, text.data(), text.size(), false));
  const auto blocks = camera->load_blocks();
  ASSERT_EQ(1u, blocks.size());
  ASSERT_EQ(8192u, blocks[0].size());
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(Reversed(bits[i]), blocks[0][i]) << i;
  EXPECT_EQ(std::vector<uint8_t>(8192 - 1000, 0xFF), std::vector<uint8_t>(blocks[0].begin() + 1000, blocks[0].end()));
}

// The last argument of LoadBit picks one of two fixed write sequences. The whole list is compared,
// so a missing, extra or reordered write fails the test.
TEST_F(Bitstream, ControllerSetUpOfBothKinds) {
  using Step = std::tuple<uint8_t, uint16_t, uint16_t>;
  const std::vector<Step> usual = {
      {0xB7, 0x80, 0x00}, {0xB5, 0xE601, 0xD3}, {0xB7, 0x80, 0x08}, {0xB5, 0xE601, 0xF3}};
  const std::vector<Step> alternative = {
      {0xB7, 0x80, 0x00},   {0xB7, 0xB5, 0x50}, {0xB5, 0xE618, 0x11}, {0xB5, 0xE601, 0xD0},
      {0xB7, 0xB0, 0x10},   {0xB7, 0x80, 0x08}, {0xB5, 0xE618, 0x10}, {0xB5, 0xE601, 0xF3}};
  for (bool alt : {false, true}) {
    Camera::Options options;
    // The first camera is still on the bus when the second is added, so each needs its own
    // address.
    options.address = alt ? 2 : 1;
    options.alt_setting = 4;
    options.bitstream_bytes = 8192;
    Camera* camera = AddCamera(options);
    ZTDEVICEHANDLE* handle = OpenRaw(camera);
    ASSERT_NE(nullptr, handle);
    const Text text(Section(kBitstreamMarker, Pattern(500)));
    ASSERT_EQ(0, LoadBit(handle, text.data(), text.size(), alt));
    EXPECT_EQ(alt ? alternative : usual, SetUp(camera)) << alt;
  }
}

TEST_F(Bitstream, LoadsOnTheLastBulkOutEndpointOfSettingZero) {
  struct Case {
    const char* name;
    std::vector<Camera::Endpoint> endpoints;
    bool descriptor;
    uint8_t result;
    uint8_t endpoint;
    const char* message;
  };
  // Each endpoint is an address and a USB transfer type, 2 for bulk and 3 for interrupt. Bit 7 of
  // the address marks an IN endpoint, so 0x86 never qualifies, and 0x01 fails by its type. Of 0x02
  // and 0x04 the later one wins.
  const Case cases[] = {
      {"two bulk OUT", {{0x02, 2}, {0x04, 2}, {0x86, 2}}, true, 0, 0x04, ""},
      {"no bulk OUT", {{0x86, 2}, {0x01, 3}}, true, kLoadFailed, 0, "LoadBit: Could not find endpoint!!!"},
      {"no descriptor", {{0x02, 2}}, false, kLoadFailed, 0, "LoadBit: Could not get config descriptor!!!"},
  };
  uint8_t address = 1;
  for (const Case& c : cases) {
    Camera::Options options;
    options.address = address++;
    options.load_endpoints = c.endpoints;
    options.configuration_descriptor = c.descriptor;
    options.alt_setting = 4;
    options.bitstream_bytes = 8192;
    Camera* camera = AddCamera(options);
    ZTDEVICEHANDLE* handle = OpenRaw(camera);
    ASSERT_NE(nullptr, handle);
    const Text text(Section(kBitstreamMarker, Pattern(100)));
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      EXPECT_EQ(c.result, LoadBit(handle, text.data(), text.size(), false)) << c.name;
    });
    EXPECT_EQ(c.endpoint, camera->load_endpoint_used()) << c.name;
    // An empty message is found in any log, so the successful case checks nothing here.
    EXPECT_NE(std::string::npos, log.find(c.message)) << c.name << log;
    // The endpoint is looked up before anything is changed, so these failures leave the controller
    // registers and the interface setting as they were.
    if (c.result != 0) {
      EXPECT_TRUE(SetUp(camera).empty()) << c.name;
      EXPECT_TRUE(camera->alt_selections().empty()) << c.name;
    }
  }
}

TEST_F(Bitstream, FailuresAndTheSettingLeftBehind) {
  struct Case {
    const char* name;
    std::function<void(Camera*)> arrange;
    uint8_t result;
    std::vector<uint8_t> selections;
    const char* message;
  };
  // The lists of selections show how far each load got. After a write error the camera is still
  // put back to 4. If that last switch is refused, the load fails although its data was sent, and
  // the camera stays in 0. The message then names 3, the setting asked for, which goes out as 4
  // when no packet size is set.
  const Case cases[] = {
      {"setting 0 refused",
       [](Camera* c) { c->FailWhen([](const Camera::Request& r) { return r.type == 0x01 && r.value == 0; }); },
       kLoadFailed, {}, "LoadBit: Could not set interface 0!!!"},
      {"endpoint stalls",
       [](Camera* c) { c->device()->halted.insert(0x02); },
       kLoadUsbWriteError, {0, 4}, "LoadBit: USB  writing error!!!"},
      {"streaming setting refused",
       [](Camera* c) { c->FailWhen([](const Camera::Request& r) { return r.type == 0x01 && r.value == 4; }); },
       kLoadFailed, {0}, "LoadBit: Could not set interface 3!!!"},
  };
  uint8_t address = 1;
  for (const Case& c : cases) {
    Camera::Options options;
    options.address = address++;
    options.alt_setting = 4;
    options.bitstream_bytes = 8192;
    Camera* camera = AddCamera(options);
    ZTDEVICEHANDLE* handle = OpenRaw(camera);
    ASSERT_NE(nullptr, handle);
    // Arranged after the handle is open, so the fault meets the load and not the open.
    c.arrange(camera);
    const Text text(Section(kBitstreamMarker, Pattern(100)));
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      EXPECT_EQ(c.result, LoadBit(handle, text.data(), text.size(), false)) << c.name;
    });
    EXPECT_EQ(c.selections, camera->alt_selections()) << c.name;
    EXPECT_NE(std::string::npos, log.find(c.message)) << c.name << log;
  }
}

TEST_F(Bitstream, MalformedSectionsAnswer255WithoutBulkTraffic) {
  Camera* camera = AddUnconfigured(8192);
  ZTDEVICEHANDLE* handle = OpenRaw(camera);
  ASSERT_NE(nullptr, handle);
  // The cases share one camera, so each one must leave it in setting 4 for the next, and no block
  // may have been sent by the end.
  for (const Malformed& c : MalformedSections(kBitstreamMarker)) {
    const Text text(c.text);
    EXPECT_EQ(kLoadFailed, LoadBit(handle, text.data(), text.size(), false)) << c.name;
    // Always back in the streaming setting.
    EXPECT_EQ(4, camera->alt_setting()) << c.name;
  }
  EXPECT_TRUE(camera->load_blocks().empty());
  EXPECT_FALSE(camera->fpga_configured());
}

}  // namespace
}  // namespace usb20test
