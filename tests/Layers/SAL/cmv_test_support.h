// Pieces of the CMV sensor tests: the firmware and transport answers a CMV
// camera's Initialize asks for, the chip's write log searched, the init
// table's depth key and channel column, a CMV camera of a model row of the
// device table on a kit board, and the base of the other sensor files' test
// cameras of a model row.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace cmv_test {

using Writes = std::vector<fakehw::CmvChip::RegWrite>;

// Firmware with enhanced sensor training (capability 4).
inline uint32_t EnhancedTraining(DAL_Context*, uint32_t mask) {
  return (mask & 4) != 0 ? 1 : 0;
}

// The data stream's transport answers idle (info 1004, four bytes).
inline GC_ERROR TransportIdle(DAL_Context*, uint32_t info, int32_t* type, void* buffer,
                              size_t* size) {
  if (info != 1004 || type == nullptr || size == nullptr || *size != 4) {
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t idle = 1;
  std::memcpy(buffer, &idle, sizeof(idle));
  return GC_ERR_SUCCESS;
}

inline GC_ERROR StoreHeaderSize(DAL_Context* dal, int32_t size) {
  dal->actual_header_size = size;
  return GC_ERR_SUCCESS;
}

inline GC_ERROR StoreImageSize(DAL_Context*, int32_t) { return GC_ERR_SUCCESS; }

// The init table's depth key of a bit depth and its value column of an
// output channel count, as the sensors' data sheets lay the table out.
inline uint32_t DepthKey(uint32_t depth) { return depth == 8 ? 0 : depth == 10 ? 1 : 2; }
inline uint32_t Column(uint32_t channels) {
  switch (channels) {
    case 48: case 64: return 0;
    case 24: case 32: return 1;
    case 16: return 2;
    case 8: return 3;
    case 4: return 4;
    default: return 5;
  }
}

// Keeps the logger at its lowest level while it lives.
class Quiet {
 public:
  Quiet() : saved_(TraceLevel) { TraceLevel = 5; }
  ~Quiet() { TraceLevel = saved_; }

 private:
  uint8_t saved_;
};

// The sensor register window a CMV Initialize sets: addresses 0 to 127,
// values of value_bits bits (8 or 16).
inline void OpenSensorRegisterWindow(SAL_Context* c, uint32_t value_bits) {
  c->sensor_register_addr_min = 0;
  c->sensor_register_addr_max = 127;
  c->sensor_register_value_min = 0;
  c->sensor_register_value_max = (1u << value_bits) - 1;
  c->sensor_register_value_bits = value_bits;
}

// A banked register's name in the chip's log: bank * 256 + register.
constexpr uint32_t Name(uint32_t bank, uint32_t reg) { return bank * 256 + reg; }

// The board camera's attributes a row of the device table gives; the
// defaults (with the sensor type given) without a row.
inline sal_common_test::Attributes AttributesOf(const CameraDeviceDefinition* row,
                                                uint32_t sensor_type_without_row = 1) {
  sal_common_test::Attributes a;
  a.sensor_type = sensor_type_without_row;
  if (row != nullptr) {
    a.sensor_type = row->attributes.sensor_type;
    a.digital_lines_type = row->attributes.digital_lines_type;
    a.interface_type = row->attributes.interface_type;
  }
  return a;
}

// The output channels of a model's definition, as its select leaves them;
// 16 without a row or a count.
inline uint32_t ModelChannels(uint32_t model_id) {
  const CameraDeviceDefinition* row = FindCameraDeviceDefinition(model_id);
  sal_common_test::BoardCamera probe(AttributesOf(row));
  if (row != nullptr) row->FillSalHandlers(probe.ctx());
  const uint32_t channels = probe.def().SensorOutputChannelCount.value;
  return channels != 0 ? channels : 16;
}

// A banked chip of 8-bit registers with the model's output channels.
inline fakehw::CmvChip::Options BankedChipOptions(uint32_t model_id) {
  fakehw::CmvChip::Options options;
  options.data_bits = 8;
  options.banked = true;
  options.channels = ModelChannels(model_id);
  return options;
}

// A CMV camera of a row of the device table on a kit board: the chip
// answers on the serial interface and the clock manager's port beside it;
// the firmware has enhanced training, the transport is idle and the stream
// stopped; the product's select of the row (when there is one) builds the
// context; the operation timer is armed on the virtual clock.
class CmvModelCamera {
 public:
  CmvModelCamera(const CameraDeviceDefinition* row, const sal_common_test::Attributes& attributes,
                 const fakehw::CmvChip::Options& chip)
      : cam_(attributes) {
    cam_.board().AttachClock(&clock_);
    chip_ = fakehw::InstallCmvChip(cam_.board(), sal_common_test::kUnit, chip);
    clock_port_ = fakehw::InstallClockManagerPort(cam_.board(), sal_common_test::kUnit, {});
    DAL_Context* dal = cam_.dal();
    dal->handlers.HasCapability = &EnhancedTraining;
    dal->handlers.DataStreamGetInfo = &TransportIdle;
    dal->handlers.SetActualHeaderSize = &StoreHeaderSize;
    dal->handlers.SetActualImageSize = &StoreImageSize;
    cam_.SetReg(SAL_REG_STREAM_CONTROL, 1);  // stream stopped
    if (row != nullptr) row->FillSalHandlers(ctx());
    TimeoutTimer_Start(&timer_, 5000);
    ctx()->op_timer = &timer_;
  }
  // The camera of a model's row; the model must have one.
  CmvModelCamera(uint32_t model_id, const fakehw::CmvChip::Options& chip)
      : CmvModelCamera(FindCameraDeviceDefinition(model_id),
                       AttributesOf(FindCameraDeviceDefinition(model_id)), chip) {
    EXPECT_NE(FindCameraDeviceDefinition(model_id), nullptr) << model_id;
  }
  ~CmvModelCamera() {
    std::free(ctx()->spec_contexts.spec_context1.ptr);
    ctx()->spec_contexts.spec_context1.ptr = nullptr;
  }
  CmvModelCamera(const CmvModelCamera&) = delete;
  CmvModelCamera& operator=(const CmvModelCamera&) = delete;

  // The next write fails: the command word of the sensor register when
  // sensor, else the write of the camera register.
  void FailNextWrite(bool sensor, uint32_t address) {
    if (sensor) {
      chip_->FailNextSensorWrite(address);
    } else {
      cam_.board().FailNext(sal_common_test::kUnit, address, fakehw::Board::Access::kWrite);
    }
  }

  // A value over consecutive registers of a bank, low byte first.
  uint32_t SensorValue(uint32_t bank, uint32_t reg, uint32_t length = 1) {
    uint32_t value = 0;
    for (uint32_t k = 0; k < length; ++k) value |= chip_->Reg(Name(bank, reg + k)) << (8 * k);
    return value;
  }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  sal_common_test::BoardCamera& cam() { return cam_; }
  fakehw::CmvChip& chip() { return *chip_; }
  fakehw::VirtualClock& clock() { return clock_; }
  TimeoutTimer& timer() { return timer_; }

 private:
  fakehw::VirtualClock clock_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<fakehw::CmvChip> chip_;
  std::shared_ptr<fakehw::ClockManagerPort> clock_port_;
  TimeoutTimer timer_{};
};

// The base of a sensor file's test camera of a model of the device table on
// a kit board, the virtual clock attached. The camera installs its chips on
// the board, then Select(): the clock manager's port, an idle transport, the
// stream stopped, the product's select of the row (when there is one)
// building the context and the operation timer armed with 5000 ms on the
// virtual clock. The select's sensor record is freed at the end.
class SensorFileCamera {
 public:
  SensorFileCamera(const SensorFileCamera&) = delete;
  SensorFileCamera& operator=(const SensorFileCamera&) = delete;

  const CameraDeviceDefinition* row() const { return row_; }
  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  DAL_Context* dal() { return cam_.dal(); }
  sal_common_test::BoardCamera& cam() { return cam_; }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::VirtualClock& clock() { return clock_; }
  TimeoutTimer& timer() { return timer_; }

  // The sensor register window as the sensor file's Initialize sets it:
  // addresses and values from 0; the value width only when given.
  void SetRegisterWindow(uint32_t addr_max, uint32_t value_max,
                         std::optional<uint32_t> value_bits = std::nullopt) {
    SAL_Context* c = ctx();
    c->sensor_register_addr_min = 0;
    c->sensor_register_addr_max = addr_max;
    c->sensor_register_value_min = 0;
    c->sensor_register_value_max = value_max;
    if (value_bits.has_value()) c->sensor_register_value_bits = *value_bits;
  }

 protected:
  // The camera of a model's row, with the row's attributes (the defaults
  // with sensor_type_without_row without a row); the model must have one.
  explicit SensorFileCamera(uint32_t model_id, uint32_t sensor_type_without_row = 1)
      : SensorFileCamera(model_id,
                         AttributesOf(FindCameraDeviceDefinition(model_id), sensor_type_without_row)) {}
  // The same with the board camera's attributes given.
  SensorFileCamera(uint32_t model_id, const sal_common_test::Attributes& attributes)
      : row_(FindCameraDeviceDefinition(model_id)), cam_(attributes) {
    EXPECT_NE(row_, nullptr) << model_id;
    cam_.board().AttachClock(&clock_);
  }
  ~SensorFileCamera() {
    std::free(ctx()->spec_contexts.spec_context1.ptr);
    ctx()->spec_contexts.spec_context1.ptr = nullptr;
    cam_.board().DetachClock();
  }

  // Once the chips are installed; has_capability: the firmware's capability
  // answer, when the sensor file asks for one.
  void Select(uint32_t (*has_capability)(DAL_Context*, uint32_t) = nullptr) {
    clock_port_ = fakehw::InstallClockManagerPort(cam_.board(), sal_common_test::kUnit, {});
    DAL_Context* dal = cam_.dal();
    if (has_capability != nullptr) dal->handlers.HasCapability = has_capability;
    dal->handlers.DataStreamGetInfo = &TransportIdle;
    dal->handlers.SetActualHeaderSize = &StoreHeaderSize;
    dal->handlers.SetActualImageSize = &StoreImageSize;
    cam_.SetReg(SAL_REG_STREAM_CONTROL, 1);  // stream stopped
    if (row_ != nullptr) row_->FillSalHandlers(ctx());
    TimeoutTimer_Start(&timer_, 5000);
    ctx()->op_timer = &timer_;
  }

 private:
  const CameraDeviceDefinition* row_;
  fakehw::VirtualClock clock_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<fakehw::ClockManagerPort> clock_port_;
  TimeoutTimer timer_{};
};

}  // namespace cmv_test
