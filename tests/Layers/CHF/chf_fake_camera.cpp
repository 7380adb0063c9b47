/*
 * Builds an in-memory camera by filling the handlers of a device context and a sensor context with
 * functions that record what they are given in a FakeCamera or answer from its fields. The
 * functions find their camera from the context they receive: the device context holds its address
 * in backend_state, the sensor context leads there through DAL_context, and the CAL pointer is the
 * camera's own address under another type. Bridge calls go through an access table that the
 * constructor installs and the destructor withdraws. The result fields let a test make a chosen
 * operation fail.
 */
#include "chf_fake_camera.h"

#include <algorithm>

namespace chf_test {

FakeCamera* Of(DAL_Context* dal) { return static_cast<FakeCamera*>(dal->backend_state); }
FakeCamera* Of(SAL_Context* sal) { return Of(sal->DAL_context); }

namespace {

// This pointer leads to no CAL context: the constructor stored the FakeCamera's address in it.
// Only the functions in kAccess may look behind it, because reading it as a CAL_Context would read
// the camera's own members.
FakeCamera* OfCal(CAL_Context* cal) { return reinterpret_cast<FakeCamera*>(cal); }

// ---- device access ----

GC_ERROR SetReg(DAL_Context* dal, uint32_t unit, uint32_t address, uint32_t value) {
  Of(dal)->registers[{unit, address}] = value;
  return GC_ERR_SUCCESS;
}

// The map lookup inserts a 0 for a register that was never written, so such a read succeeds with 0
// and leaves an entry behind.
GC_ERROR GetReg(DAL_Context* dal, uint32_t unit, uint32_t address, uint32_t* value) {
  *value = Of(dal)->registers[{unit, address}];
  return GC_ERR_SUCCESS;
}

GC_ERROR WriteData(DAL_Context* dal, uint32_t unit, uint32_t address, const void* data,
                   uint32_t length) {
  FakeCamera* cam = Of(dal);
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The bytes are copied, so the record stays valid after the caller's buffer is gone. It is made
  // even when write_data_result is a failure.
  cam->writes.push_back({unit, address, std::vector<uint8_t>(bytes, bytes + length)});
  return cam->write_data_result;
}

GC_ERROR ReadData(DAL_Context* dal, uint32_t unit, uint32_t address, void* data,
                  uint32_t length) {
  FakeCamera* cam = Of(dal);
  // Logged before the result is looked at, so a test sees a refused read too. The byte list stays
  // empty for reads.
  cam->reads.push_back({unit, address, {}});
  if (cam->read_data_result != GC_ERR_SUCCESS) return cam->read_data_result;
  // With a length of 8 and 3 prepared bytes, 3 are copied, the other 5 keep their old content, and
  // the answer is still success.
  const size_t n = std::min<size_t>(length, cam->i2c_read_data.size());
  std::memcpy(data, cam->i2c_read_data.data(), n);
  return GC_ERR_SUCCESS;
}

GC_ERROR SetTransportDataTarget(DAL_Context* dal, int32_t target) {
  FakeCamera* cam = Of(dal);
  cam->transport_targets.push_back(target);
  return cam->transport_result;
}

// ---- sensor layer ----

int32_t GetSensorRegister(SAL_Context* sal, uint32_t address, uint32_t* value) {
  FakeCamera* cam = Of(sal);
  // A failing read leaves the caller's value alone, which lets tests check that nothing is
  // computed from it.
  if (cam->sensor_register_read_result != GC_ERR_SUCCESS) return cam->sensor_register_read_result;
  *value = cam->sensor_registers[address];
  return GC_ERR_SUCCESS;
}

int32_t SetSensorRegister(SAL_Context* sal, uint32_t address, uint32_t value) {
  Of(sal)->sensor_registers[address] = value;
  return GC_ERR_SUCCESS;
}

int32_t SetSensorLinePeriod(SAL_Context* sal, float period) {
  FakeCamera* cam = Of(sal);
  // The request is recorded even when it is then refused; the definition takes the new period only
  // on success.
  cam->line_periods_set.push_back(period);
  if (cam->line_period_result != GC_ERR_SUCCESS) return cam->line_period_result;
  sal->definition.SensorLinePeriod.value = period;
  return GC_ERR_SUCCESS;
}

int32_t SetBandwidthLimit(SAL_Context* sal, float rate) {
  Of(sal)->bandwidth_limits_set.push_back(rate);
  sal->definition.AcquisitionFrameRateLimitBandwidthBased.value = rate;
  return GC_ERR_SUCCESS;
}

// The sensor's own calculators: bandwidth x line period = 1e9.
int32_t LinePeriodFromBandwidth(SAL_Context*, float* period, uint64_t bandwidth) {
  *period = bandwidth == 0 ? 0.0f : static_cast<float>(1e9 / static_cast<double>(bandwidth));
  return GC_ERR_SUCCESS;
}

// Inverse of the calculator above: a period of 20 gives 50,000,000, which gives 20 again. Zero in
// either direction answers 0 instead of dividing by it, and so does a negative period.
int32_t BandwidthFromLinePeriod(SAL_Context*, uint64_t* bandwidth, float period) {
  *bandwidth = period <= 0 ? 0 : static_cast<uint64_t>(1e9 / period);
  return GC_ERR_SUCCESS;
}

// The getters made here share geometry_read_result, so one setting fails offsets, binning and
// decimation together and leaves the outputs untouched.
#define FAKE_U32_GETTER(name, member)                  \
  int32_t name(SAL_Context* sal, uint32_t* value) {    \
    FakeCamera* cam = Of(sal);                         \
    if (cam->geometry_read_result != GC_ERR_SUCCESS) { \
      return cam->geometry_read_result;                \
    }                                                  \
    *value = cam->member;                              \
    return GC_ERR_SUCCESS;                             \
  }
FAKE_U32_GETTER(GetOffsetX, offset_x)
FAKE_U32_GETTER(GetOffsetY, offset_y)
FAKE_U32_GETTER(GetBinningH, binning_h)
FAKE_U32_GETTER(GetBinningV, binning_v)
FAKE_U32_GETTER(GetDecimationH, decimation_h)
FAKE_U32_GETTER(GetDecimationV, decimation_v)
#undef FAKE_U32_GETTER

// ---- CAL stand-in ----

SAL_Context* SensorOf(CAL_Context* cal) {
  FakeCamera* cam = OfCal(cal);
  return cam->link_cal ? cam->sal : nullptr;
}

// Answers the device context even when link_cal is false; that switch hides only the sensor
// context.
DAL_Context* DeviceOf(CAL_Context* cal) { return OfCal(cal)->dal; }

GC_ERROR BridgeGet(CAL_Context* cal, uint32_t address, void* value, size_t* size) {
  FakeCamera* cam = OfCal(cal);
  // A wrong size is refused before the call is recorded, so it leaves no trace in bridge_calls,
  // unlike a failure set through bridge_result.
  if (*size != 4) return GC_ERR_INVALID_BUFFER;
  uint32_t bits = 0;
  // Width is the one feature with a real answer; a read of another address succeeds with 0.
  if (address == CHF_FID_Width) bits = cam->def().Width.value;
  cam->bridge_calls.push_back({false, address, bits});
  if (cam->bridge_result != GC_ERR_SUCCESS) return cam->bridge_result;
  std::memcpy(value, &bits, 4);
  return GC_ERR_SUCCESS;
}

GC_ERROR BridgeSet(CAL_Context* cal, uint32_t address, void* value, size_t* size) {
  FakeCamera* cam = OfCal(cal);
  if (*size != 4) return GC_ERR_INVALID_BUFFER;
  uint32_t bits = 0;
  std::memcpy(&bits, value, 4);
  cam->bridge_calls.push_back({true, address, bits});
  if (cam->bridge_result != GC_ERR_SUCCESS) return cam->bridge_result;
  // The value travels as the raw 4 bytes of a float, so it is copied and not converted. Writes to
  // other addresses are recorded but change nothing in the definition.
  if (address == CHF_FID_DeviceClockFrequency) {
    std::memcpy(&cam->def().DeviceClockFrequency.value, &bits, 4);
  }
  return GC_ERR_SUCCESS;
}

constexpr CHF_CalAccess kAccess = {SensorOf, DeviceOf, BridgeGet, BridgeSet};

}  // namespace

FakeCamera::FakeCamera() {
  dal = static_cast<DAL_Context*>(calloc(1, sizeof(DAL_Context)));
  sal = static_cast<SAL_Context*>(calloc(1, sizeof(SAL_Context)));
  SAL_ClearContext(sal);
  // The links and handlers are set after SAL_ClearContext, so nothing it resets can undo them.
  // Handlers not assigned below have no fake behind them.
  sal->DAL_context = dal;
  sal->CHF_context = &chf;
  dal->backend_state = this;
  dal->attributes.interface_type = 1;
  dal->attributes.sensor_type = 5;
  dal->attributes.digital_lines_type = 1;
  dal->handlers.SetReg = SetReg;
  dal->handlers.GetReg = GetReg;
  dal->handlers.WriteData = WriteData;
  dal->handlers.ReadData = ReadData;
  dal->handlers.SetTransportDataTarget = SetTransportDataTarget;

  SAL_Handlers& h = sal->handlers;
  h.GetSensorRegister = GetSensorRegister;
  h.SetSensorRegister = SetSensorRegister;
  h.SetSensorLinePeriod = SetSensorLinePeriod;
  h.SetAcquisitionFrameRateLimitBandwidthBased = SetBandwidthLimit;
  h.CalculateLinePeriodFromBandwidth = LinePeriodFromBandwidth;
  h.CalculateBandwidthFromLinePeriod = BandwidthFromLinePeriod;
  h.GetOffsetX = GetOffsetX;
  h.GetOffsetY = GetOffsetY;
  h.GetBinningHorizontal = GetBinningH;
  h.GetBinningVertical = GetBinningV;
  h.GetDecimationHorizontal = GetDecimationH;
  h.GetDecimationVertical = GetDecimationV;

  chf.cal_ctx = reinterpret_cast<CAL_Context*>(this);
  CHF_SetCalAccess(&kAccess);
}

FakeCamera::~FakeCamera() {
  // The access table is not tied to one camera: destroying a camera withdraws it for any other
  // still alive, so tests should keep one at a time.
  CHF_SetCalAccess(nullptr);
  free(sal);
  free(dal);
}

}  // namespace chf_test
