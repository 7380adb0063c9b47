// A generic simulated camera opened through the public entry points, with
// short frames, and access to what lies behind its handle: the device, the
// model, the simulated camera and the stages of the processing chain.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_GenTL.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"
#include "tests/API/kvFAPI/simulator_count.h"

namespace simdevice {

using toptest::SetSimulatorCount;

// The simulator's transport format at open, and its frame size.
using ::kMono12p;
inline constexpr uint32_t kSensorWidth = 1024;
inline constexpr uint32_t kSensorHeight = 512;
// An exposure in µs that gives the simulator's shortest frame period.
inline constexpr float kShortExposureUs = 10000.0f;
inline constexpr uint32_t kWaitMs = 5000;
// The value the simulator draws its counter with in 12-bit data.
inline constexpr uint32_t kDrawnValue12 = 0xEFC;

// An image record of the given size word, the rest zero.
inline KV_IMG Record(uint32_t size = sizeof(KV_IMG)) {
  KV_IMG image{};
  image.size = size;
  return image;
}
// A frame number as the simulator's counter shows it: eight digits.
inline std::string Digits(uint32_t number) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08u", number);
  return text;
}

// While the object lives, the camera API's GenTL client is the GenTL-style
// client itself, except that reads and writes of the listed feature
// addresses answer GC_ERR_ACCESS_DENIED.
class RefusedFeatures {
 public:
  explicit RefusedFeatures(std::initializer_list<uint64_t> addresses) {
    std::copy(addresses.begin(), addresses.end(), refused_);
    count_ = addresses.size();
    current_ = this;
    const kvFAPI_GenTLClient client = {
        Write,                  Read,                FGTL_DSStartAcquisition,
        FGTL_DSStopAcquisition, FGTL_AnnounceBuffer, FGTL_AllocAndAnnounceBuffer,
        FGTL_FlushQueue,        FGTL_QueueBuffer,    FGTL_RevokeBuffer,
        FGTL_GetBufferInfo,     FGTL_DSGetInfo,      FGTL_RegisterEvent,
        FGTL_UnregisterEvent,   FGTL_EventGetInfo,   FGTL_EventFlush,
        FGTL_EventKill,         FGTL_EventGetData,   FGTL_EventGetDataInfo,
    };
    client_ = client;
    previous_ = kvFAPI_SetGenTLClient(&client_);
  }
  ~RefusedFeatures() {
    kvFAPI_SetGenTLClient(previous_);
    current_ = nullptr;
  }
  RefusedFeatures(const RefusedFeatures&) = delete;
  RefusedFeatures& operator=(const RefusedFeatures&) = delete;

 private:
  static bool Refused(uint64_t address) {
    const RefusedFeatures* self = current_;
    if (self == nullptr) return false;
    for (size_t i = 0; i < self->count_; ++i) {
      if (self->refused_[i] == address) return true;
    }
    return false;
  }
  static GC_ERROR Write(fgentl_context_t* port, uint64_t address, const void* buffer,
                        size_t* size) {
    if (Refused(address)) return GC_ERR_ACCESS_DENIED;
    return FGTL_WritePort(port, address, buffer, size);
  }
  static GC_ERROR Read(fgentl_context_t* port, uint64_t address, void* buffer, size_t* size) {
    if (Refused(address)) return GC_ERR_ACCESS_DENIED;
    return FGTL_ReadPort(port, address, buffer, size);
  }
  static inline RefusedFeatures* current_ = nullptr;
  uint64_t refused_[8] = {};
  size_t count_ = 0;
  kvFAPI_GenTLClient client_{};
  const kvFAPI_GenTLClient* previous_ = nullptr;
};

// While the object lives, the camera API's GenTL client is the GenTL-style
// client itself, except that 4-byte writes of the listed feature addresses
// are taken without reaching the camera, as by a camera that has those
// features; the values taken are kept in order. Reads are the camera's.
class AcceptedWrites {
 public:
  explicit AcceptedWrites(std::initializer_list<uint64_t> addresses) {
    std::copy(addresses.begin(), addresses.end(), accepted_);
    count_ = addresses.size();
    current_ = this;
    const kvFAPI_GenTLClient client = {
        Write,                  FGTL_ReadPort,       FGTL_DSStartAcquisition,
        FGTL_DSStopAcquisition, FGTL_AnnounceBuffer, FGTL_AllocAndAnnounceBuffer,
        FGTL_FlushQueue,        FGTL_QueueBuffer,    FGTL_RevokeBuffer,
        FGTL_GetBufferInfo,     FGTL_DSGetInfo,      FGTL_RegisterEvent,
        FGTL_UnregisterEvent,   FGTL_EventGetInfo,   FGTL_EventFlush,
        FGTL_EventKill,         FGTL_EventGetData,   FGTL_EventGetDataInfo,
    };
    client_ = client;
    previous_ = kvFAPI_SetGenTLClient(&client_);
  }
  ~AcceptedWrites() {
    kvFAPI_SetGenTLClient(previous_);
    current_ = nullptr;
  }
  AcceptedWrites(const AcceptedWrites&) = delete;
  AcceptedWrites& operator=(const AcceptedWrites&) = delete;

  // The values written to address, in order.
  std::vector<uint32_t> ValuesOf(uint64_t address) const {
    std::vector<uint32_t> values;
    for (const auto& [where, value] : taken_) {
      if (where == address) values.push_back(value);
    }
    return values;
  }

 private:
  static GC_ERROR Write(fgentl_context_t* port, uint64_t address, const void* buffer,
                        size_t* size) {
    AcceptedWrites* self = current_;
    if (self != nullptr && *size == sizeof(uint32_t)) {
      for (size_t i = 0; i < self->count_; ++i) {
        if (self->accepted_[i] != address) continue;
        uint32_t value = 0;
        std::memcpy(&value, buffer, sizeof(value));
        self->taken_.emplace_back(address, value);
        return GC_ERR_SUCCESS;
      }
    }
    return FGTL_WritePort(port, address, buffer, size);
  }
  static inline AcceptedWrites* current_ = nullptr;
  uint64_t accepted_[8] = {};
  size_t count_ = 0;
  std::vector<std::pair<uint64_t, uint32_t>> taken_;
  kvFAPI_GenTLClient client_{};
  const kvFAPI_GenTLClient* previous_ = nullptr;
};

class SimulatedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    ASSERT_EQ(KV_OK, SetSimulatorCount(1));
    ASSERT_EQ(KV_OK, kvOpenDevice(0, &handle_));
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, SetFloat("exposure", kShortExposureUs));
  }
  void TearDown() override {
    if (handle_ != nullptr) kvCloseDevice(handle_);
    SetSimulatorCount(0);
    TraceLevel = saved_level_;
  }

  // Host-processed output in Mono8. The transport format is set first so
  // that the output settings follow it.
  void Mono8Output() {
    ASSERT_EQ(KV_OK, SetInt("transport_pixel_format", kMono12p));
    ASSERT_EQ(KV_OK, SetInt("imgdataformat", KV_MONO8));
  }

  int32_t SetInt(const char* name, int32_t value) {
    return kvSetParam(handle_, name, &value, sizeof(value), kvTypeInteger);
  }
  int32_t SetFloat(const char* name, float value) {
    return kvSetParam(handle_, name, &value, sizeof(value), kvTypeFloat);
  }
  int32_t GetInt(const char* name, int32_t* value) {
    uint32_t size = sizeof(*value);
    uint32_t type = kvTypeInteger;
    return kvGetParam(handle_, name, value, &size, &type);
  }

  kvFAPI_Device& device() { return static_cast<kvFAPI_TopContext*>(handle_)->device; }
  KvApiToGentlParamModel& model() { return device().model; }
  Cam_Simulator* simulator() { return model().gentl_.ctx_->cal_ctx->DAL_ctx.cam_simulator; }
  ImageProcessor* Stage(uint32_t type) {
    return device().processors_chain_.GetProcessorByType(type);
  }
  static double StageValue(const ImageProcessor* stage, const char* name) {
    double value = -1.0;
    EXPECT_EQ(KVPR_OK, stage->GetParamDouble(name, &value)) << name;
    return value;
  }
  // The last text command the bad-pixel stage was handed; "" for none.
  std::string BadPixelCommand() {
    const void* text = Stage(KVP_PROC_TYPE_BadPixelsCorrection)->params.BadPixelsCorrection;
    return text != nullptr ? static_cast<const char*>(text) : "";
  }
  void ForgetBadPixelCommand() {
    Stage(KVP_PROC_TYPE_BadPixelsCorrection)->params.BadPixelsCorrection = nullptr;
  }

  static KV_IMG Record() { return simdevice::Record(); }
  static std::string Digits(uint32_t number) { return simdevice::Digits(number); }

  KVHANDLE handle_ = nullptr;
  uint8_t saved_level_ = 2;
};

}  // namespace simdevice
