// The enumerators' refusal of a null or invalid handle argument of their
// open and close: the code each interface answers and the fixed message,
// with the source file, the function and the quoted line.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/EAL/EAL_CalContext.h"
#include "Layers/EAL/EAL_DeviceEnumerator.h"
#include "Layers/EAL/EAL_IF_FGenTL.h"
#include "Layers/EAL/EAL_IF_PCIe.h"
#include "Layers/EAL/EAL_IF_Simulator.h"
#include "Layers/EAL/EAL_IF_U3V.h"
#include "Layers/EAL/EAL_IF_USB.h"
#include "Layers/EAL/EAL_IF_kv3API.h"
#include "Layers/EAL/EAL_IF_kvFAPI_Top.h"
#include "tests/support/log_capture.h"

namespace test_eal_handle_argument_test {
namespace {

using Factory = std::function<EAL_DeviceEnumerator*()>;

struct Interface {
  const char* source;  // the file named in the message
  Factory make;
  bool kv_api;  // the camera API's codes and message, else the producer's
  int open_lines[2];   // quoted for a null and for an invalid handle
  int close_lines[2];
};

const Interface kInterfaces[] = {
    {"EAL_IF_Simulator", EAL_IF_Simulator::Create, true, {61, 62}, {135, 136}},
    {"EAL_IF_kv3API", EAL_IF_kv3API::Create, true, {87, 88}, {115, 116}},
    {"EAL_IF_PCIe", EAL_IF_PCIe::Create, true, {948, 949}, {1621, 1622}},
    {"EAL_IF_kvFAPI_Top", [] { return new EAL_IF_kvFAPI_Top(nullptr, nullptr); }, true,
     {66, 67}, {272, 273}},
    {"EAL_IF_USB", EAL_IF_USB::Create, false, {420, 421}, {1092, 1093}},
    {"EAL_IF_U3V", EAL_IF_U3V::Create, false, {307, 308}, {623, 624}},
    {"EAL_IF_FGenTL", [] { return new EAL_IF_FGenTL(nullptr, 0); }, false, {66, 67},
     {137, 138}},
};

void* AllOnes() { return reinterpret_cast<void*>(UINTPTR_MAX); }

std::string Expected(const Interface& i, bool null, const char* function, int line) {
  const std::string what = null ? "device_handle is NULL" : "device_handle is invalid";
  const std::string kind = i.kv_api ? "kvAPI error: " : "kvFGenTL Fatal error: ";
  // Every message of the logger starts with its "kvAPI: " tag.
  return "kvAPI: " + kind + what + " in:../Layers/EAL/" + i.source + " " + function +
         "/Line:" + std::to_string(line) + "\n";
}

int32_t ExpectedCode(const Interface& i, bool null) {
  if (i.kv_api) return null ? KV_INVALID_ARG : KV_INVALID_HANDLE;
  return null ? GC_ERR_INVALID_PARAMETER : GC_ERR_INVALID_HANDLE;
}

TEST(EalHandleArgument, OpenRefusesANullOrInvalidHandleArgument) {
  for (const Interface& i : kInterfaces) {
    std::unique_ptr<EAL_DeviceEnumerator> e(i.make());
    EAL_Device device;
    for (bool null : {true, false}) {
      SCOPED_TRACE(std::string(i.source) + (null ? " null" : " invalid"));
      int32_t r = 0;
      const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
        r = e->OpenDeviceHandler(&device, null ? nullptr : reinterpret_cast<void**>(AllOnes()));
      });
      EXPECT_EQ(ExpectedCode(i, null), r);
      EXPECT_EQ(Expected(i, null, "OpenDeviceHandler", i.open_lines[null ? 0 : 1]), log);
    }
  }
}

TEST(EalHandleArgument, CloseRefusesANullOrInvalidHandleArgument) {
  for (const Interface& i : kInterfaces) {
    std::unique_ptr<EAL_DeviceEnumerator> e(i.make());
    for (bool null : {true, false}) {
      SCOPED_TRACE(std::string(i.source) + (null ? " null" : " invalid"));
      int32_t r = 0;
      const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
        r = e->CloseDeviceHandler(null ? nullptr : AllOnes());
      });
      EXPECT_EQ(ExpectedCode(i, null), r);
      EXPECT_EQ(Expected(i, null, "CloseDeviceHandler", i.close_lines[null ? 0 : 1]), log);
    }
  }
}

// The error-level message of the camera API is silent at fatal level; the
// producer's fatal message is not.
TEST(EalHandleArgument, MessagesKeepTheirLevel) {
  std::unique_ptr<EAL_DeviceEnumerator> kv_api(EAL_IF_Simulator::Create());
  std::unique_ptr<EAL_DeviceEnumerator> producer(EAL_IF_USB::Create());
  EXPECT_EQ("", kvtest::LoggedAt(KV_DL_FATAL, [&] { kv_api->CloseDeviceHandler(nullptr); }));
  EXPECT_NE("", kvtest::LoggedAt(KV_DL_FATAL, [&] { producer->CloseDeviceHandler(nullptr); }));
}

// A close of something that is no open camera's context is refused and the
// context is left alone.
TEST(EalHandleArgument, CloseRefusesAContextWithoutTheCameraMagic) {
  const Factory kCameraInterfaces[] = {EAL_IF_Simulator::Create, EAL_IF_PCIe::Create,
                                       EAL_IF_USB::Create, EAL_IF_U3V::Create};
  for (const Factory& make : kCameraInterfaces) {
    std::unique_ptr<EAL_DeviceEnumerator> e(make());
    CAL_Context* ctx = EAL_CreateCalContext();
    ASSERT_NE(nullptr, ctx);
    ctx->api_magic = CAL_API_MAGIC + 1;
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_WARNING, [&] { r = e->CloseDeviceHandler(ctx); });
    EXPECT_EQ(KV_INVALID_HANDLE, r);
    EXPECT_EQ("kvAPI: EAL_IF_FGenTL::CloseDeviceHandler wrong magic\n", log);
    EXPECT_EQ(CAL_API_MAGIC + 1, ctx->api_magic);
    EAL_FreeCalContext(ctx);
  }
}

TEST(EalHandleArgument, OpenDeviceRefusesTheHandleBeforeLookingForTheDevice) {
  EAL_DeviceEnumerator e;
  for (bool null : {true, false}) {
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
      r = e.OpenDevice(0, "0", null ? nullptr : reinterpret_cast<void**>(AllOnes()));
    });
    EXPECT_EQ(null ? KV_INVALID_ARG : KV_INVALID_HANDLE, r);
    const std::string what = null ? "NULL" : "invalid";
    EXPECT_EQ("kvAPI: kvAPI error: device_handle is " + what +
                  " in:../Layers/EAL/EAL_DeviceEnumerator OpenDevice/Line:" +
                  (null ? "91" : "92") + "\n",
              log);
  }
}

}  // namespace
}  // namespace test_eal_handle_argument_test
