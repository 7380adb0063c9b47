// Transport pixel format and payload size of legacy cameras, directly and
// through the parameters "transport_pixel_format" and "imgpayloadsize".
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "kvApi/kv3State.h"
#include "kvApi/kv3Transport.h"
#include "kvApi/kvGetParam.h"
#include "legacy/ztApi.h"
#include "tests/legacy/fake_usb_camera.h"
#include "tests/support/legacy_recording_family.h"
#include "platform/kv_log.h"
#include "tests/support/log_capture.h"

namespace {

using kvtest::RecordingFamily;

// GenICam Pixel Format Naming Convention values of the formats a legacy
// camera can deliver single-tap or 8-bit.
const std::map<std::string, uint32_t>& Pfnc() {
  // The table is built on the first call and lives until the program ends, so iterators taken
  // through separate calls, such as find and end in the sweep below, belong to the same map and
  // can be compared.
  static const std::map<std::string, uint32_t> table = {
      {"Mono8", 0x01080001},     {"Mono10", 0x01100003},    {"Mono12", 0x01100005},
      {"Mono14", 0x01100025},    {"BayerGR8", 0x01080008},  {"BayerRG8", 0x01080009},
      {"BayerGB8", 0x0108000A},  {"BayerBG8", 0x0108000B},  {"BayerGR10", 0x0110000C},
      {"BayerRG10", 0x0110000D}, {"BayerGB10", 0x0110000E}, {"BayerBG10", 0x0110000F},
      {"BayerGR12", 0x01100010}, {"BayerRG12", 0x01100011}, {"BayerGB12", 0x01100012},
      {"BayerBG12", 0x01100013}, {"BayerGR14", 0x01100109}, {"BayerRG14", 0x0110010A},
      {"BayerGB14", 0x0110010B}, {"BayerBG14", 0x0110010C},
  };
  return table;
}

// The PFNC name of a colour filter code and depth (codes 1 and 3 are RGGB).
std::string PfncName(uint32_t filter, uint32_t depth) {
  // The index is the colour filter code, 0 to 6. Slot 2 is empty because the function under test
  // rejects filter 2. There is no range check, so a caller must rule out codes above 6 first.
  // Filter 5 with depth 10 gives "BayerGR10".
  const char* stem[] = {"Mono", "BayerRG", "", "BayerRG", "BayerBG", "BayerGR", "BayerGB"};
  return std::string(stem[filter]) + std::to_string(depth);
}

// Opens a legacy camera on the fake USB bus and swaps in the recording family, so a test can
// dictate what the camera reports. The inputs live in two places: packing, depth and taps in the
// API state, the colour filter in the recording family's current settings. Format() sets all four
// and calls the function directly; GetInt() reads a named parameter that draws on the same places.
class Kv3Transport : public ::testing::Test {
 protected:
  static constexpr uint32_t kSerial = 0x00C0DE19;

  void SetUp() override {
    // The camera has to be on the fake bus before the open call looks for its serial number.
    scope_.Add(kSerial, fake_usb::Scope::kKnownModel, 1);
    ASSERT_EQ(KV_OK, ztOpenDeviceById("", kSerial, &handle_));
    state_ = kv3API_GetState(handle_);
    ASSERT_NE(nullptr, state_);
    kvtest::InstallRecordingFamily(handle_->camera);
    state_->Family = 5;
  }
  // The device is closed here, while scope_ is still alive; members are destroyed only after
  // TearDown.
  void TearDown() override { EXPECT_EQ(KV_OK, ztUninitialize(handle_)); }

  // Returns the function's result and passes the caller's pointer straight through, so a test can
  // also see whether a failing call wrote to it.
  int32_t Format(uint32_t packing, uint32_t filter, uint32_t depth, uint32_t taps,
                 uint32_t* code) {
    state_->DataPacking = packing;
    state_->OutputBitDepth = static_cast<uint8_t>(depth);
    state_->Taps = taps;
    RecordingFamily().current.base.color_filter = filter;
    return GetCurrentTransportPixelFormat(handle_, code);
  }
  int32_t GetInt(const char* name, int32_t* value) {
    // Size and type go in by address, so both are set afresh for each call and nothing written
    // there can affect the next one.
    uint32_t size = sizeof(*value);
    uint32_t type = kvTypeInteger;
    return kv3API_GetParam(handle_, name, value, &size, &type);
  }

  fake_usb::Scope scope_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  kv3API_State* state_ = nullptr;
};

// Own codes read from the low end: depth, filter byte, then a upper half for the tap count or
// packing. 0x8001030A is two taps, filter byte 03 (GR) and 10 bits; 0x8200010A is packed, filter
// byte 01 (BG) and 10 bits.
TEST_F(Kv3Transport, EdgeCases) {
  struct Case {
    uint32_t packing, filter, depth, taps;
    int32_t result;
    uint32_t code;
  } cases[] = {
      {1, 0, 12, 1, KV_OK, 0x8200000C},
      {1, 0, 9, 1, KV_NOT_SUPPORTED_DATA_FORMAT, 0},
      {1, 4, 10, 4, KV_OK, 0x8200010A},  // packing ignores the taps
      {1, 3, 14, 1, KV_OK, 0x8200040E},
      {1, 6, 8, 2, KV_OK, Pfnc().at("BayerGB8")},
      {1, 0, 15, 1, KV_NOT_SUPPORTED_DATA_FORMAT, 0},
      {1, 7, 12, 1, KV_NOT_SUPPORTED_DATA_FORMAT, 0},
      {0, 5, 10, 1, KV_OK, Pfnc().at("BayerGR10")},
      {0, 5, 10, 2, KV_OK, 0x8001030A},
      {0, 5, 10, 3, KV_NOT_SUPPORTED_DATA_FORMAT, 0},
      {0, 1, 12, 4, KV_OK, 0x8003040C},
      {0, 0, 8, 0, KV_NOT_SUPPORTED_DATA_FORMAT, 0},
      {0, 0, 11, 1, KV_NOT_SUPPORTED_DATA_FORMAT, 0},
      {0, 0, 16, 1, KV_NOT_SUPPORTED_DATA_FORMAT, 0},
  };
  for (const Case& c : cases) {
    // The marker value shows whether the call wrote its output: after a failure it must still be
    // there.
    uint32_t code = 0xDEADBEEF;
    EXPECT_EQ(c.result, Format(c.packing, c.filter, c.depth, c.taps, &code))
        << c.packing << "/" << c.filter << "/" << c.depth << "/" << c.taps;
    EXPECT_EQ(c.result == KV_OK ? c.code : 0xDEADBEEF, code) << std::hex << c.code;
  }
  // Filter 2 fails whatever the rest.
  for (uint32_t packing : {0u, 1u}) {
    for (uint32_t depth : {8u, 10u, 12u, 14u}) {
      for (uint32_t taps : {1u, 2u, 4u}) {
        // These depths and tap counts all succeed with other filters, so a failure here is due to
        // the filter alone.
        uint32_t code = 0;
        EXPECT_EQ(KV_NOT_SUPPORTED_DATA_FORMAT, Format(packing, 2, depth, taps, &code));
      }
    }
  }
}

// Tries 2 x 9 x 11 x 6 = 1188 combinations, including values just outside the supported ranges,
// and checks the structure of each code produced. The closing count expects 72 + 144 = 216
// successes.
TEST_F(Kv3Transport, EveryCodeProducedIsAPfncOrOwnCode) {
  // Indexed by filter code, like the stems in PfncName. Entry 0 is the real byte for mono, while
  // entry 2 is only a filler that the assertion below keeps from being used.
  const uint32_t own_filter_byte[] = {0x00, 0x04, 0, 0x04, 0x01, 0x03, 0x02};
  const KvLogQuietScope quiet;  // most combinations fail, each with its message
  int served = 0;
  for (uint32_t packing : {0u, 1u}) {
    for (uint32_t filter = 0; filter <= 8; ++filter) {
      for (uint32_t depth = 6; depth <= 16; ++depth) {
        for (uint32_t taps = 0; taps <= 5; ++taps) {
          uint32_t code = 0;
          // Failures are skipped without a check, so only the total at the end notices a supported
          // combination that stops working.
          if (Format(packing, filter, depth, taps, &code) != KV_OK) continue;
          ++served;
          const std::string where = std::to_string(packing) + "/" + std::to_string(filter) +
                                    "/" + std::to_string(depth) + "/" + std::to_string(taps);
          // This must be an assertion that ends the test, because filter indexes two seven-entry
          // arrays below.
          ASSERT_TRUE(filter <= 6 && filter != 2) << where;
          // The top bit tells own codes from those of the standard.
          if ((code & 0x80000000u) == 0) {
            // Single tap, or 8 bits packed: the standard's code for it.
            EXPECT_TRUE(packing == 0 ? taps == 1 : depth == 8) << where;
            const auto found = Pfnc().find(PfncName(filter, depth));
            ASSERT_NE(Pfnc().end(), found) << where;
            EXPECT_EQ(found->second, code) << where << " " << found->first;
            continue;
          }
          EXPECT_EQ(depth, code & 0xFF) << where;
          EXPECT_EQ(own_filter_byte[filter], code >> 8 & 0xFF) << where;
          if (packing != 0) {
            EXPECT_EQ(0x82000000u, code & 0xFFFF0000u) << where;
          } else {
            EXPECT_EQ(taps == 2 ? 0x80010000u : 0x80030000u, code & 0xFFFF0000u) << where;
          }
        }
      }
    }
  }
  // Unpacked: 6 filters x 4 depths x taps 1, 2, 4; packed: 5 rows x 4 depths
  // of 6 filters (RGR shares RGGB's) for every tap count.
  EXPECT_EQ(6 * 4 * 3 + 6 * 4 * 6, served);
}

TEST_F(Kv3Transport, FailureIsLoggedWithItsInputs) {
  uint32_t code = 0;
  int32_t result = 0;
  // LoggedAt returns the captured text, so the call's own result leaves the lambda through a
  // captured reference.
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = Format(0, 2, 12, 1, &code); });
  EXPECT_EQ(KV_NOT_SUPPORTED_DATA_FORMAT, result);
  EXPECT_NE(std::string::npos,
            log.find("GetCurrentTransportPixelFormat error. Unsupported mode mosaic:2, "
                     "data_depth:12, packing:0\n"))
      << log;
  // Only one argument is null in each call, which ties each error code to its cause.
  EXPECT_EQ(KV_INVALID_ARG, GetCurrentTransportPixelFormat(handle_, nullptr));
  EXPECT_EQ(KV_INVALID_HANDLE, GetCurrentTransportPixelFormat(nullptr, &code));
}

// No camera is needed: the size follows from the feature words alone. Packed codes take their
// depth in bits per pixel, so 1000 x 1000 at 10 bits is 1250000 bytes. Standard codes take one or
// two whole bytes per pixel, and other codes give 0.
TEST(Kv3TransportPayload, BytesOfOneFrame) {
  struct Case {
    uint32_t width, height, format, bytes;
  } cases[] = {
      {1000, 1000, 0x8200000A, 1250000},
      {1000, 1000, 0x8200040A, 1250000},
      {1000, 1000, 0x8200010C, 1500000},
      {1000, 1000, 0x8200030E, 1750000},
      {1000, 1000, 0x01080001, 1000000},   // Mono8
      {1000, 1000, 0x0108000B, 1000000},   // BayerBG8
      {1000, 1000, 0x01100005, 2000000},   // Mono12
      {1000, 1000, 0x0110010B, 2000000},   // BayerGB14
      {1000, 1000, 0x8001040A, 0},         // two taps
      {1000, 1000, 0x8003000C, 0},         // four taps
      {1000, 1000, 0x8200050A, 0},         // no such filter byte
      {1000, 1000, 0x82000008, 0},
      {1000, 1000, 0x12345678, 0},
      // 30000 x 30000 packed 12-bit: 1350000000 kept to 29 bits.
      {30000, 30000, 0x8200000C, 1350000000u & 0x1FFFFFFFu},
  };
  for (const Case& c : cases) {
    Kv3InputImageFeatures features{};
    features.words[kKv3FeatureFullWidth] = c.width;
    features.words[kKv3FeatureFullHeight] = c.height;
    features.words[kKv3FeaturePixelFormat] = c.format;
    EXPECT_EQ(c.bytes, GetTransportPayloadSize(nullptr, &features)) << std::hex << c.format;
  }
  // Pins the expected number itself. The frame has 10800000000 bits; modulo 2^32 that leaves
  // 2210065408, and an eighth of it is 276258176, the same as keeping 29 bits of the byte count.
  EXPECT_EQ(276258176u, 1350000000u & 0x1FFFFFFFu);
  EXPECT_EQ(0u, GetTransportPayloadSize(nullptr, nullptr));
}

TEST_F(Kv3Transport, TransportPixelFormatParameter) {
  int32_t value = 0;
  state_->DataPacking = 0;
  state_->OutputBitDepth = 10;
  state_->Taps = 2;
  RecordingFamily().current.base.color_filter = 5;
  ASSERT_EQ(KV_OK, GetInt("transport_pixel_format", &value));
  // Codes with the top bit set are negative as int32_t, hence the cast before comparing.
  EXPECT_EQ(0x8001030Au, static_cast<uint32_t>(value));
  ASSERT_EQ(KV_OK, GetInt("transport_pixel_format:max", &value));
  EXPECT_EQ(0xFFFFFFFFu, static_cast<uint32_t>(value));
  ASSERT_EQ(KV_OK, GetInt("transport_pixel_format:inc", &value));
  EXPECT_EQ(1, value);
  // Only the camera's filter changes, so the failure shows that the parameter follows the current
  // settings and passes on the function's error code.
  RecordingFamily().current.base.color_filter = 2;
  EXPECT_EQ(KV_NOT_SUPPORTED_DATA_FORMAT, GetInt("transport_pixel_format", &value));
}

TEST_F(Kv3Transport, PayloadSizeParameter) {
  // Points into the recording family's own array, so later writes are seen by the next parameter
  // read.
  uint32_t* words = RecordingFamily().features;
  words[kKv3FeatureImageWidth] = 1000;  // 1024 once rounded to 64
  // The image and full heights differ on purpose, so a result shows which size was used. KV_RGB48
  // gives 1024 x 10 x 6 = 61440, while transport data uses the unrounded 1000 x 1000.
  words[kKv3FeatureImageHeight] = 10;
  words[kKv3FeatureFullWidth] = 1000;
  words[kKv3FeatureFullHeight] = 1000;
  struct Case {
    uint32_t data_format;
    uint32_t pixel_format;
    int32_t bytes;
  } cases[] = {
      {KV_MONO8, 0, 10240},         {KV_MONO16, 0, 20480},
      {KV_RGB24, 0, 30720},         {KV_RGB32, 0, 40960},
      {KV_RGB_PLANAR, 0, 30720},    {KV_RAW8, 0, 10240},
      {KV_RAW16, 0, 20480},         {KV_RGB48, 0, 61440},
      {KV_RGB64, 0, 81920},         {KV_RGB16_PLANAR, 0, 61440},
      // Transport data: the full frame in the transport format.
      {KV_FRM_TRANSPORT_DATA, 0x8200000C, 1500000},
      {KV_FRM_TRANSPORT_DATA, 0x8200000A, 1250000},
      {KV_FRM_TRANSPORT_DATA, 0x01080009, 1000000},
      {KV_FRM_TRANSPORT_DATA, 0x01100005, 2000000},
      {KV_FRM_TRANSPORT_DATA, 0x80010108, 1000000},  // two taps of 8 bits
  };
  for (const Case& c : cases) {
    state_->ImageFormat = c.data_format;
    words[kKv3FeaturePixelFormat] = c.pixel_format;
    int32_t value = 0;
    ASSERT_EQ(KV_OK, GetInt("imgpayloadsize", &value)) << c.data_format;
    EXPECT_EQ(c.bytes, value) << c.data_format << " " << std::hex << c.pixel_format;
  }
  // A format the pixel-format table does not know: two bytes a pixel.
  state_->ImageFormat = KV_FRM_TRANSPORT_DATA;
  words[kKv3FeaturePixelFormat] = 0x12345678;
  const KvLogQuietScope quiet;  // the table reports the unknown format
  int32_t value = 0;
  ASSERT_EQ(KV_OK, GetInt("imgpayloadsize", &value));
  // GetTransportPayloadSize gives 0 for this same format and size, so the parameter does not
  // simply hand on that zero.
  EXPECT_EQ(2000000, value);

  ASSERT_EQ(KV_OK, GetInt("imgpayloadsize:max", &value));
  EXPECT_EQ(0x80000000u, static_cast<uint32_t>(value));
  ASSERT_EQ(KV_OK, GetInt("imgpayloadsize:min", &value));
  EXPECT_EQ(0, value);
  // Kept for last because the answer stays set. The camera's KV_NOT_SUPPORTED reaches the caller
  // as KV_NOT_SUPPORTED_PARAM.
  RecordingFamily().features_answer = KV_NOT_SUPPORTED;
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, GetInt("imgpayloadsize", &value));
}

}  // namespace
