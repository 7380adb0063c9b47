// The kit's CX3 bridge as the CX3 back end reaches it: a request set to
// fail is refused at its turn only (counted from when it was set), changes
// nothing on the bridge, and the back end hands the refusal to its caller;
// the MIPI IMX cameras' trigger, line and frame-size requests are kept and
// the line status word answers. The ToF cameras' VCSEL board on the
// bridge's I2C bus keeps its voltage codes and configuration word apart
// from the sensor chip, and a silent board refuses every transfer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "tests/support/fake_hw/cx3_camera.h"

namespace test_kit_cx3_test {
namespace {

using fakehw::Cx3Camera;

constexpr uint8_t kSensorDevice = 0x34;
constexpr uint32_t kSensorRegister = 0x3000;
constexpr uint16_t kNotServed = 77;  // no request the bridge knows

// The sensor's I2C path as the MIPI IMX cameras set it: device 0x34,
// 16-bit register addresses, one data byte.
void SetSensorPath(DAL_Context* ctx) {
  ctx->cx3_sensor_device_address = kSensorDevice;
  ctx->cx3_sensor_format = 2;
  ctx->cx3_sensor_data_width = 1;
  ctx->cx3_sensor_byte_swap = 0;
}

// One request of `request` through the back end's table carrying `value`;
// a read leaves its answer in *answer.
GC_ERROR Issue(DAL_Context* ctx, uint16_t request, uint32_t value, uint32_t* answer) {
  switch (request) {
    case CX3_REQUEST_I2C_WRITE:
      return ctx->handlers.SetReg(ctx, DAL_UNIT_SENSOR_I2C, kSensorRegister, value);
    case CX3_REQUEST_I2C_READ:
      return ctx->handlers.GetReg(ctx, DAL_UNIT_SENSOR_I2C, kSensorRegister, answer);
    case 119:
      return ctx->handlers.ReadData(ctx, DAL_UNIT_CPU, request, answer, 4);
    default:
      return ctx->handlers.WriteData(ctx, DAL_UNIT_CPU, request, &value, 4);
  }
}

bool IsRead(uint16_t request) { return request == CX3_REQUEST_I2C_READ || request == 119; }

struct FailCase {
  uint16_t request;
  std::set<uint32_t> failing;  // the turns set to fail, counted from the set-up
};

TEST(KitCx3Bridge, RequestSetToFailIsRefusedAtItsTurnOnly) {
  const FailCase cases[] = {
      {118, {1}},
      {120, {2}},
      {100, {1, 3}},
      {CX3_REQUEST_I2C_WRITE, {2}},
      {CX3_REQUEST_I2C_READ, {1}},
      {119, {3}},
      {88, {2}},
  };
  constexpr uint32_t kTurns = 4;
  for (const FailCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "request " << c.request);
    Cx3Camera cam(59);
    DAL_Context* ctx = cam.ctx();
    SetSensorPath(ctx);
    cam.bridge().SetValue(119, 0x5A5A5A5Au);
    cam.bridge().SetI2c(kSensorDevice, kSensorRegister, {0x5A});
    // A request before the set-up does not count.
    uint32_t answer = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, Issue(ctx, c.request, 0x10, &answer));
    for (uint32_t nth : c.failing) cam.bridge().FailRequest(c.request, nth);

    std::vector<std::vector<uint8_t>> kept;  // data the bridge should hold
    if (!IsRead(c.request)) kept = cam.bridge().WritesOf(c.request);
    for (uint32_t turn = 1; turn <= kTurns; ++turn) {
      SCOPED_TRACE(testing::Message() << "turn " << turn);
      const bool fails = c.failing.count(turn) != 0;
      const uint32_t value = 0x20 + turn;  // a new value each turn: no cached write
      const std::vector<uint8_t> before = cam.bridge().I2c(kSensorDevice, kSensorRegister);
      answer = 0xEEEEEEEEu;
      EXPECT_EQ(fails ? GC_ERR_ERROR : GC_ERR_SUCCESS, Issue(ctx, c.request, value, &answer));
      if (c.request == CX3_REQUEST_I2C_WRITE) {
        // A refused write leaves the sensor register as it was.
        EXPECT_EQ(fails ? before : std::vector<uint8_t>{static_cast<uint8_t>(value)},
                  cam.bridge().I2c(kSensorDevice, kSensorRegister));
      } else if (c.request == CX3_REQUEST_I2C_READ) {
        // The data width is one byte: a refused read answers nothing.
        EXPECT_EQ(fails ? 0xEEEEEEEEu : 0xEEEEEE5Au, answer);
      } else if (c.request == 119) {
        EXPECT_EQ(fails ? 0xEEEEEEEEu : 0x5A5A5A5Au, answer);
      }
      if (!IsRead(c.request) && !fails) {
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        if (c.request == CX3_REQUEST_I2C_WRITE) bytes.resize(1);
        kept.push_back(bytes);
      }
    }
    if (!IsRead(c.request)) {
      EXPECT_EQ(kept, cam.bridge().WritesOf(c.request));
    }
    // Every request reached the bridge, the refused ones too.
    const std::vector<uint16_t> requests = cam.Requests();
    EXPECT_EQ(kTurns + 1, static_cast<uint32_t>(
                              std::count(requests.begin(), requests.end(), c.request)));
  }
}

// A code the bridge's firmware does not serve is refused every time, read
// or written, keeps nothing and is recorded as a fault with its code.
TEST(KitCx3Bridge, ARequestItDoesNotServeIsRefusedEveryTimeAndRecorded) {
  Cx3Camera cam(59);
  DAL_Context* ctx = cam.ctx();
  const uint32_t value = 0x21;
  EXPECT_EQ(GC_ERR_ERROR, ctx->handlers.WriteData(ctx, DAL_UNIT_CPU, kNotServed, &value, 4));
  uint32_t answer = 0xEEEEEEEEu;
  EXPECT_EQ(GC_ERR_ERROR, ctx->handlers.ReadData(ctx, DAL_UNIT_CPU, kNotServed, &answer, 4));
  EXPECT_EQ(0xEEEEEEEEu, answer);
  EXPECT_TRUE(cam.bridge().WritesOf(kNotServed).empty());
  const std::vector<std::string> faults = cam.bridge().faults();
  ASSERT_EQ(2u, faults.size());
  for (const std::string& fault : faults) {
    EXPECT_NE(std::string::npos, fault.find("request 77 ")) << fault;
  }
  // A served code is no fault.
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.WriteData(ctx, DAL_UNIT_CPU, 88, &value, 4));
  EXPECT_EQ(2u, cam.bridge().faults().size());
}

TEST(KitCx3Bridge, MipiImxRequestsAreKeptAndTheLineStatusAnswers) {
  Cx3Camera cam(59);
  DAL_Context* ctx = cam.ctx();
  const uint8_t trigger[4] = {1, 2, 0, 1};
  const uint8_t line[4] = {3, 1, 7, 0};
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.WriteData(ctx, DAL_UNIT_CPU, 118, trigger, 4));
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.WriteData(ctx, DAL_UNIT_CPU, 120, line, 4));
  EXPECT_EQ((std::vector<std::vector<uint8_t>>{{1, 2, 0, 1}}), cam.bridge().WritesOf(118));
  EXPECT_EQ((std::vector<std::vector<uint8_t>>{{3, 1, 7, 0}}), cam.bridge().WritesOf(120));
  cam.bridge().SetValue(119, 0x00000402u);
  uint32_t status = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.ReadData(ctx, DAL_UNIT_CPU, 119, &status, 4));
  EXPECT_EQ(0x00000402u, status);
  // The log keeps each request's value and index (0 for these).
  for (const auto& c : cam.Commands()) {
    if (c.request == 118 || c.request == 119 || c.request == 120) {
      EXPECT_EQ(0u, c.value);
      EXPECT_EQ(0u, c.index);
    }
  }
}

// ---- the VCSEL board ----

using fakehw::Cx3Personality;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVcselValue = 0x9001;  // device 0x90, one-byte register addresses

// A board transfer the way the ToF sensor file sends it: straight through
// the command channel, two data bytes.
GC_ERROR VcselWrite(DAL_Context* ctx, uint16_t reg, Bytes bytes) {
  return USB_SendCommand(ctx, CX3_REQUEST_I2C_WRITE, kVcselValue, reg, bytes.data(),
                         static_cast<uint32_t>(bytes.size()), nullptr, 0, nullptr);
}
GC_ERROR VcselRead(DAL_Context* ctx, uint16_t reg, Bytes* answer) {
  return USB_SendCommand(ctx, CX3_REQUEST_I2C_READ, kVcselValue, reg, nullptr, 0, answer->data(),
                         static_cast<uint32_t>(answer->size()), nullptr);
}

TEST(KitCx3VcselBoard, KeepsTheVoltageCodesAndTheConfigurationWordApartFromTheSensor) {
  Cx3Camera cam(fakehw::kSensorTypeImx556, 1591);
  DAL_Context* ctx = cam.ctx();
  Cx3Personality& bridge = cam.bridge();
  EXPECT_EQ(std::nullopt, bridge.VcselCode());
  // The code x 16 in big-endian order: the board's drive codes.
  const struct {
    Bytes bytes;
    uint32_t code;
  } codes[] = {{{0x06, 0x90}, 105}, {{0x03, 0x40}, 52}, {{0x08, 0x90}, 137},
               {{0x0F, 0xF0}, 255}, {{0x00, 0x00}, 0}};
  std::vector<Bytes> sent;
  for (const auto& c : codes) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    ASSERT_EQ(GC_ERR_SUCCESS, VcselWrite(ctx, Cx3Personality::kVcselVoltageRegister, c.bytes));
    EXPECT_EQ(c.code, bridge.VcselCode());
    sent.push_back(c.bytes);
  }
  ASSERT_EQ(GC_ERR_SUCCESS,
            VcselWrite(ctx, Cx3Personality::kVcselConfigurationRegister, {0x01, 0xE7}));
  EXPECT_EQ(sent, bridge.I2cWrites(Cx3Personality::kVcselDevice,
                                   Cx3Personality::kVcselVoltageRegister));
  EXPECT_EQ((std::vector<Bytes>{{0x01, 0xE7}}),
            bridge.I2cWrites(Cx3Personality::kVcselDevice,
                             Cx3Personality::kVcselConfigurationRegister));
  // The configuration write is no voltage write.
  EXPECT_EQ(0u, bridge.VcselCode());
  Bytes answer(2, 0xEE);
  ASSERT_EQ(GC_ERR_SUCCESS, VcselRead(ctx, Cx3Personality::kVcselConfigurationRegister, &answer));
  EXPECT_EQ((Bytes{0x01, 0xE7}), answer);
  // Each transfer is logged with the board's value and register.
  const std::vector<Cx3Personality::Request> log = bridge.Log();
  ASSERT_GE(log.size(), 2u);
  const Cx3Personality::Request& config = log[log.size() - 2];
  EXPECT_EQ(CX3_REQUEST_I2C_WRITE, config.request);
  EXPECT_EQ(kVcselValue, config.value);
  EXPECT_EQ(Cx3Personality::kVcselConfigurationRegister, config.index);
  EXPECT_EQ((Bytes{0x01, 0xE7}), config.data);
  // None of it reached the sensor chip at 0xAE.
  ASSERT_NE(nullptr, cam.chip());
  EXPECT_TRUE(cam.chip()->writes().empty());
}

TEST(KitCx3VcselBoard, ASilentBoardRefusesEveryTransferAndKeepsNothing) {
  Cx3Camera cam(fakehw::kSensorTypeImx556, 1659);
  DAL_Context* ctx = cam.ctx();
  Cx3Personality& bridge = cam.bridge();
  ASSERT_EQ(GC_ERR_SUCCESS,
            VcselWrite(ctx, Cx3Personality::kVcselVoltageRegister, {0x06, 0x90}));
  bridge.SetI2cDeviceAnswers(Cx3Personality::kVcselDevice, false);
  EXPECT_NE(GC_ERR_SUCCESS,
            VcselWrite(ctx, Cx3Personality::kVcselVoltageRegister, {0x03, 0x40}));
  EXPECT_NE(GC_ERR_SUCCESS,
            VcselWrite(ctx, Cx3Personality::kVcselConfigurationRegister, {0x01, 0xE7}));
  Bytes answer(2, 0xEE);
  EXPECT_NE(GC_ERR_SUCCESS, VcselRead(ctx, Cx3Personality::kVcselVoltageRegister, &answer));
  EXPECT_EQ((Bytes{0xEE, 0xEE}), answer);
  EXPECT_EQ(105u, bridge.VcselCode());
  EXPECT_EQ((std::vector<Bytes>{{0x06, 0x90}}),
            bridge.I2cWrites(Cx3Personality::kVcselDevice,
                             Cx3Personality::kVcselVoltageRegister));
  EXPECT_TRUE(bridge.I2c(Cx3Personality::kVcselDevice,
                         Cx3Personality::kVcselConfigurationRegister)
                  .empty());
  const std::vector<Cx3Personality::Request> log = bridge.Log();
  ASSERT_GE(log.size(), 3u);
  for (size_t k = log.size() - 3; k < log.size(); ++k) EXPECT_TRUE(log[k].refused) << k;
  // The sensor on the same bus still answers.
  ctx->cx3_sensor_device_address = 0xAE;
  ctx->cx3_sensor_format = 2;
  ctx->cx3_sensor_data_width = 1;
  ctx->cx3_sensor_byte_swap = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, DAL_UNIT_SENSOR_I2C, 0x21D4, 0));
  EXPECT_EQ(1u, cam.chip()->WritesOf(0x21D4).size());
  // Answering again, the board takes the next transfer.
  bridge.SetI2cDeviceAnswers(Cx3Personality::kVcselDevice, true);
  EXPECT_EQ(GC_ERR_SUCCESS,
            VcselWrite(ctx, Cx3Personality::kVcselVoltageRegister, {0x03, 0x40}));
  EXPECT_EQ(52u, bridge.VcselCode());
}

}  // namespace
}  // namespace test_kit_cx3_test
