// The conversion of USB3 Vision consumer statuses to GenTL codes, the
// transport buffer size range, and the camera identity that the back end
// reads from USB descriptors while no device object exists.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_U3V/DAL_U3V.h"
#include "Layers/DAL/DAL_USB.h"
#include "tests/support/log_capture.h"
#include "tests/usb3vision/u3v_usb_harness.h"
#include "usb3vision/U3V_Handlers.h"

namespace {

// A row pairs a raw status with the result expected of U3V_StatusToGCError. The status is
// unsigned, so a negative GenTL code needs a cast when it is used as input.
struct StatusCase {
  uint32_t status;
  int32_t code;
};

// GenCP statuses by their published numbers, with the GenTL codes by theirs.
constexpr StatusCase kGenCpStatuses[] = {
    {0x0000, 0},      // GENCP_SUCCESS -> GC_ERR_SUCCESS
    {0x8001, -1003},  // NOT_IMPLEMENTED -> GC_ERR_NOT_IMPLEMENTED
    {0x8002, -1009},  // INVALID_PARAMETER -> GC_ERR_INVALID_PARAMETER
    {0x8003, -1007},  // INVALID_ADDRESS -> GC_ERR_INVALID_ID
    {0x8004, -1005},  // WRITE_PROTECT -> GC_ERR_ACCESS_DENIED
    {0x8005, -1013},  // BAD_ALIGNMENT -> GC_ERR_INVALID_BUFFER
    {0x8006, -1005},  // ACCESS_DENIED -> GC_ERR_ACCESS_DENIED
    {0x8007, -1011},  // BUSY -> GC_ERR_TIMEOUT
    {0x800B, -1011},  // MSG_TIMEOUT -> GC_ERR_TIMEOUT
    {0x800E, -1007},  // INVALID_HEADER -> GC_ERR_INVALID_ID
    {0x800F, -1001},  // WRONG_CONFIG -> GC_ERR_ERROR
    {0x8FFF, -1001},  // ERROR -> GC_ERR_ERROR
};

// USB3 Vision statuses by their published numbers.
constexpr StatusCase kU3vStatuses[] = {
    {0xA001, -1001},  // RESEND_NOT_SUPPORTED
    {0xA002, -1001},  // DSI_ENDPOINT_HALTED
    {0xA003, -1001},  // SI_PAYLOAD_SIZE_NOT_ALIGNED
    {0xA004, -1001},  // SI_REGISTERS_INCONSISTENT
    {0xA100, -1001},  // DATA_DISCARDED
    {0xA101, -1001},  // DATA_OVERRUN
};

// The consumer's own statuses and the further numeric statuses.
constexpr StatusCase kOtherStatuses[] = {
    {0x4001, -1007}, {0x4004, -1007}, {0x4005, -1001}, {0x4007, -1011}, {0x4011, -1001},
    {0x8FF0, -1001}, {1000, -1002},   {102, -1005},    {103, -1011},    {101, -1019},
    {1016, -1022},   {1017, -1023},   {1018, -10001},  {1020, -10003},  {1027, -10010},
};

// Statuses no row holds: the signed 16-bit reading passes through when it
// is a GenTL code between -10100 and -1001.
constexpr StatusCase kUnlisted[] = {
    {static_cast<uint32_t>(-1016), -1016},
    {static_cast<uint32_t>(-10100), -10100},
    {static_cast<uint32_t>(-10101), -1001},
    {static_cast<uint32_t>(-1000), -1001},
    {static_cast<uint32_t>(-1001), -1001},
    {0x1234, -1001},
    {0xFC18, -1001},  // 16-bit reading -1000
    {0xFC17, -1001},  // 16-bit reading -1001
    {0xFC16, -1002},  // 16-bit reading -1002: a GenTL code in a wider word
    {0x0004D8EA, -10006},  // low 16 bits 0xD8EA = -10006
};

TEST(U3vStatusToGCError, PublishedGenCpStatusesGiveTheirGenTlCodes) {
  for (const StatusCase& c : kGenCpStatuses) {
    EXPECT_EQ(c.code, U3V_StatusToGCError(c.status)) << std::hex << c.status;
  }
}

TEST(U3vStatusToGCError, PublishedUsb3VisionStatusesGiveGenericError) {
  for (const StatusCase& c : kU3vStatuses) {
    EXPECT_EQ(c.code, U3V_StatusToGCError(c.status)) << std::hex << c.status;
  }
}

TEST(U3vStatusToGCError, ConsumerAndNumericStatusesFollowTheTable) {
  for (const StatusCase& c : kOtherStatuses) {
    EXPECT_EQ(c.code, U3V_StatusToGCError(c.status)) << std::dec << c.status;
  }
}

// The signed 16-bit reading decides. The input -10101 has the low word 0xD88B, 55435, which reads
// as 55435 - 65536 = -10101. That lies one below the range, so -1001 comes back, while -10100
// passes unchanged.
TEST(U3vStatusToGCError, UnlistedStatusesPassGenTlCodesThroughOrBecomeErrors) {
  for (const StatusCase& c : kUnlisted) {
    EXPECT_EQ(c.code, U3V_StatusToGCError(c.status)) << std::hex << c.status;
  }
}

// ---------------------------------------------------------------- transport buffer size

class TransportBufferSize : public ::testing::Test {
 protected:
  // The table is filled while the context already points at a U3V_Handlers object, unlike in the
  // Identity fixture below, where the pointer is null at that moment.
  void SetUp() override {
    u3v_ = std::make_unique<U3V_Handlers>();
    dal_.u3v_handlers = u3v_.get();
    DAL_U3V_Fill_Handlers(&dal_);
  }
  // The context only borrows the object that u3v_ owns, so the borrowed pointer is cleared before
  // the members are destroyed.
  void TearDown() override { dal_.u3v_handlers = nullptr; }
  std::unique_ptr<U3V_Handlers> u3v_;
  DAL_Context dal_{};
};

// Checks the range through the query, the setter and the two limit getters, which must agree. Both
// ends are inclusive: 32768 and 4194304 pass, while one byte less or more gives -1019.
TEST_F(TransportBufferSize, AcceptsExactlyThirtyTwoKiBToFourMiB) {
  struct Case {
    int32_t bytes;
    int32_t code;
  };
  // The order matters. The accepted sizes come first and end with 65536, which is neither the
  // default nor a limit, so the read after the refusals can only match if none of them changed the
  // stored size.
  const Case cases[] = {{32768, 0}, {4194304, 0}, {65536, 0},
                        {32767, -1019}, {4194305, -1019}, {0, -1019}, {-1, -1019}};
  DAL_Handlers& h = dal_.handlers;
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, h.SetAcquisitionTransportBufferSize_Settable(&dal_, c.bytes)) << c.bytes;
  }
  // This read has to follow the _Settable loop and precede the first set: it shows that asking
  // about a size, even an acceptable one, stores nothing.
  int32_t value = 0;
  ASSERT_EQ(0, h.GetAcquisitionTransportBufferSize(&dal_, &value));
  EXPECT_EQ(1048576, value) << "1 MiB until set";
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, h.SetAcquisitionTransportBufferSize(&dal_, c.bytes)) << c.bytes;
    if (c.code == 0) {
      ASSERT_EQ(0, h.GetAcquisitionTransportBufferSize(&dal_, &value));
      EXPECT_EQ(c.bytes, value);
    }
  }
  // A refused size leaves the last accepted one.
  ASSERT_EQ(0, h.GetAcquisitionTransportBufferSize(&dal_, &value));
  EXPECT_EQ(65536, value);
  ASSERT_EQ(0, h.GetAcquisitionTransportBufferSize_Min(&dal_, &value));
  EXPECT_EQ(32768, value);
  ASSERT_EQ(0, h.GetAcquisitionTransportBufferSize_Max(&dal_, &value));
  EXPECT_EQ(4194304, value);
  EXPECT_EQ(-1009, U3V_SetAcquisitionTransportBufferSize(nullptr, 65536));
}

TEST_F(TransportBufferSize, FramePathSlotsAreTheUsb3VisionOnes) {
  DAL_Handlers& h = dal_.handlers;
  EXPECT_EQ(&U3V_AnnounceBuffer, h.AnnounceBuffer);
  EXPECT_EQ(&U3V_WaitForEvent, h.WaitForEvent);
  EXPECT_EQ(&U3V_DataStreamGetInfo, h.DataStreamGetInfo);
  EXPECT_EQ(&U3V_FlushQueue_AcqQueueAllDiscard, h.Low_FlushQueue_AcqQueueAllDiscard);
  EXPECT_EQ(&U3V_CheckTimeout, h.Low_CheckTimeout);
  // The slots the USB back end keeps.
  EXPECT_EQ(&USB_QueueBuffer, h.QueueBuffer);
  EXPECT_EQ(&USB_AllocAndAnnounceBuffer, h.AllocAndAnnounceBuffer);
  EXPECT_EQ(&USB_GetBufferInfo, h.GetBufferInfo);
  EXPECT_EQ(&USB_SetAcquisitionTransportDataCommit, h.SetAcquisitionTransportDataCommit);
  EXPECT_EQ(&U3V_SetU3VTransparentResults, h.SetU3VTransparentResults);
  // Reads the table as a plain array of pointers, so it relies on the first 64 members of
  // DAL_Handlers being pointer-sized and contiguous. An unfilled slot is reported by its index,
  // which has to be counted off in the struct.
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_NE(nullptr, reinterpret_cast<void* const*>(&h)[i]) << "slot " << i;
  }
}

// ---------------------------------------------------------------- identity

using Bytes = std::vector<uint8_t>;

// A configuration with one control interface whose device-info descriptor
// holds the given model-name and user-name string indexes.
Bytes ConfigurationWithDeviceInfo(uint8_t model_index, uint8_t user_index, uint8_t info_length) {
  // Bytes 2 and 3, the total length, stay 0 until the whole configuration is assembled. Byte 4 is
  // the interface count, which a later test sets to 0.
  Bytes config = {9, LIBUSB_DT_CONFIG, 0, 0, 1, 1, 0, 0x80, 50};
  config.insert(config.end(), {9, LIBUSB_DT_INTERFACE, 0, 0, 2, 0xEF, 0x05, 0, 0});
  Bytes info(info_length, 0);
  info[0] = info_length;
  info[1] = 0x24;
  // An index is stored only if the descriptor reaches its offset. With a length of 16, offset 13
  // exists and takes the model index, but offset 18 does not, so the user index is dropped. Bytes
  // 0 and 1 are written unconditionally, so info_length must be at least 2.
  if (info_length > 13) info[13] = model_index;
  if (info_length > 18) info[18] = user_index;
  config.insert(config.end(), info.begin(), info.end());
  // The endpoint follows the device-info bytes, which places them between the interface descriptor
  // and its first endpoint, as class-specific interface data.
  config.insert(config.end(), {7, LIBUSB_DT_ENDPOINT, 0x01, LIBUSB_TRANSFER_TYPE_BULK, 0, 4, 0});
  // The total length is little-endian and depends on info_length, so it is set last. For a length
  // of 20 it is 9 + 9 + 20 + 7 = 45, giving bytes 45 and 0.
  config[2] = static_cast<uint8_t>(config.size());
  config[3] = static_cast<uint8_t>(config.size() >> 8);
  return config;
}

// Runs the identity handlers against a simulated device whose strings sit at known indexes: 3 for
// the serial number, 20 for the model and 21 for the user name. Each test then alters the strings,
// the configuration or the device object.
class Identity : public u3vtest::UsbCameraHarness {
 protected:
  void SetUp() override {
    UsbCameraHarness::SetUp();
    device()->descriptor.iSerialNumber = 3;
    device()->strings[3] = "12345678";
    device()->strings[20] = "ModelFromInfo";
    device()->strings[21] = "UserFromInfo";
    // The handle record keeps its own copy of the descriptor, so the copy is taken after the
    // serial index is set; otherwise the record would hold the earlier index.
    handle_record_.descriptor = device()->descriptor;
    // The enumerator's scratch context: the back end's table over the
    // opened device, no device object.
    dal_->u3v_handlers = nullptr;
    DAL_U3V_Fill_Handlers(dal_.get());
  }
  // Calls a text handler on a buffer prefilled with '#', so a handler that writes nothing yields
  // 4095 of them. The last byte is zeroed, which keeps the conversion to a string inside the
  // array.
  std::string Call(GC_ERROR (*fn)(DAL_Context*, char*, size_t), int32_t* code) {
    char text[4096];
    std::memset(text, '#', sizeof(text));
    text[sizeof(text) - 1] = 0;
    *code = fn(dal_.get(), text, sizeof(text));
    return text;
  }
};

// Each decimal digit takes four bits, so the text "12345678" becomes 0x12345678 and not the number
// 12345678.
TEST_F(Identity, SerialNumberTextIsPackedAsDecimalDigits) {
  uint32_t sn = 0;
  ASSERT_EQ(0, dal_->handlers.GetCameraSN(dal_.get(), &sn, nullptr));
  EXPECT_EQ(0x12345678u, sn);
  // Starts at a nonzero value so that the 0 checked below must come from the handler.
  int32_t code = 1;
  EXPECT_EQ("12345678", Call(dal_->handlers.GetCameraSNE, &code));
  EXPECT_EQ(0, code);
  EXPECT_EQ(-1009, dal_->handlers.GetCameraSN(dal_.get(), nullptr, nullptr));
  EXPECT_EQ(-1009, dal_->handlers.GetCameraSN(nullptr, &sn, nullptr));
  char text[8];
  EXPECT_EQ(-1009, dal_->handlers.GetCameraSNE(nullptr, text, sizeof(text)));
  EXPECT_EQ(-1009, dal_->handlers.GetCameraModelName(nullptr, text, sizeof(text)));
  EXPECT_EQ(-1009, dal_->handlers.GetCameraUserId(dal_.get(), nullptr, sizeof(text)));
}

// The descriptor still names string 3, but the device no longer has it. The numeric getter must
// fail without touching the caller's value, hence the 7.
TEST_F(Identity, MissingSerialStringIsAnError) {
  device()->strings.erase(3);
  uint32_t sn = 7;
  EXPECT_EQ(-1001, dal_->handlers.GetCameraSN(dal_.get(), &sn, nullptr));
  EXPECT_EQ(7u, sn);
  int32_t code = 0;
  Call(dal_->handlers.GetCameraSNE, &code);
  EXPECT_EQ(-1001, code);
}

// A length of 20 covers both offsets, 13 and 18, so the two getters resolve indexes 20 and 21 to
// the strings set up by the fixture.
TEST_F(Identity, ModelNameAndUserIdComeFromTheDeviceInfoDescriptor) {
  device()->configurations[1] = ConfigurationWithDeviceInfo(20, 21, 20);
  int32_t code = 1;
  EXPECT_EQ("ModelFromInfo", Call(dal_->handlers.GetCameraModelName, &code));
  EXPECT_EQ(0, code);
  EXPECT_EQ("UserFromInfo", Call(dal_->handlers.GetCameraUserId, &code));
  EXPECT_EQ(0, code);
}

// A camera that offers no name is not an error: the handler returns 0 and writes nothing, not even
// a terminator, so a caller must initialise its buffer beforehand.
TEST_F(Identity, NoStringIndexLeavesTheBufferAndSucceeds) {
  const std::string untouched(4095, '#');
  struct Case {
    const char* what;
    Bytes configuration;
  };
  const Case cases[] = {
      {"model index 0", ConfigurationWithDeviceInfo(0, 0, 20)},
      {"user index beyond a short descriptor", ConfigurationWithDeviceInfo(20, 21, 16)},
      {"no interfaces", [] {
         // Only the interface count is cleared. The interface and device-info bytes stay in place,
         // so a search that ignored the count would still find the user name.
         Bytes c = ConfigurationWithDeviceInfo(20, 21, 20);
         c[4] = 0;
         return c;
       }()},
      {"no device-info descriptor", Bytes{9, LIBUSB_DT_CONFIG, 9, 0, 1, 1, 0, 0x80, 50}},
  };
  for (const Case& c : cases) {
    device()->configurations[1] = c.configuration;
    int32_t code = 1;
    // The first case exercises the model getter and the others the user-id getter, chosen by the
    // label, so renaming that label silently changes which handler is tested.
    const bool model_case = std::string(c.what) == "model index 0";
    const std::string text = model_case ? Call(dal_->handlers.GetCameraModelName, &code)
                                        : Call(dal_->handlers.GetCameraUserId, &code);
    EXPECT_EQ(0, code) << c.what;
    EXPECT_EQ(untouched, text) << c.what;
  }
}

// Unlike an absent name, an unreadable configuration gives -1001. The buffer stays untouched here
// too, so only the return code tells the two apart.
TEST_F(Identity, FailedConfigurationReadIsAnError) {
  device()->configurations.clear();
  device()->OnControl([](uint8_t, uint8_t, uint16_t, uint16_t, uint8_t*, uint16_t) {
    return static_cast<int>(LIBUSB_ERROR_PIPE);
  });
  int32_t code = 0;
  const std::string untouched(4095, '#');
  EXPECT_EQ(untouched, Call(dal_->handlers.GetCameraModelName, &code));
  EXPECT_EQ(-1001, code);
  EXPECT_EQ(untouched, Call(dal_->handlers.GetCameraUserId, &code));
  EXPECT_EQ(-1001, code);
}

// The table from SetUp is not filled again, so the same handlers that answered without a device
// object must notice it when called and return -1003.
TEST_F(Identity, WithADeviceObjectTheTextHandlersRefuse) {
  auto u3v = std::make_unique<U3V_Handlers>();
  dal_->u3v_handlers = u3v.get();
  int32_t code = 0;
  Call(dal_->handlers.GetCameraSNE, &code);
  EXPECT_EQ(-1003, code);
  Call(dal_->handlers.GetCameraUserId, &code);
  EXPECT_EQ(-1003, code);
  Call(dal_->handlers.GetCameraModelName, &code);
  EXPECT_EQ(-1003, code);
  // The context outlives this test body, so the pointer is cleared before the local object is
  // destroyed.
  dal_->u3v_handlers = nullptr;
}

}  // namespace
