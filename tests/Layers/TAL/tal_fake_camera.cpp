/*
 * Plays a camera for temperature code, with registers, sensor readings and commands served from
 * memory. The constructor allocates both contexts, points their handlers at the functions here and
 * stores the object in backend_state, through which each handler finds its camera again. Tests
 * steer the answers through the object's fields and read its logs of camera register writes and
 * commands. The external ops are installed without a context, so they are shared: destroying one
 * camera removes them for another that is still alive.
 */
#include "tal_fake_camera.h"

namespace tal_test {

namespace {

FakeTemperatureCamera* Of(DAL_Context* dal) {
  return static_cast<FakeTemperatureCamera*>(dal->backend_state);
}
FakeTemperatureCamera* Of(SAL_Context* sal) { return Of(sal->DAL_context); }

GC_ERROR SetReg(DAL_Context* dal, uint32_t unit, uint32_t address, uint32_t value) {
  FakeTemperatureCamera* cam = Of(dal);
  cam->registers[{unit, address}] = value;
  if (unit == DAL_UNIT_CAMERA_REG) {
    cam->register_writes.emplace_back(address, value);
    // The log keeps the written command, while the register now holds the reading that the next
    // GetReg returns.
    if (address == 0x56 && value == 0x40000000u) cam->registers[{unit, address}] = cam->interface_reading;
    // The scientific camera's operation register: every operation finishes at once.
    if (address == 64) cam->registers[{unit, address}] = 0;
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR GetReg(DAL_Context* dal, uint32_t unit, uint32_t address, uint32_t* value) {
  FakeTemperatureCamera* cam = Of(dal);
  // A planted error leaves the output untouched. Otherwise a register never written reads as 0,
  // because the map creates it on access.
  if (cam->get_reg_result != GC_ERR_SUCCESS) return cam->get_reg_result;
  *value = cam->registers[{unit, address}];
  return GC_ERR_SUCCESS;
}

int32_t DieRaw(SAL_Context* sal, float* value) {
  *value = Of(sal)->die_raw;
  return GC_ERR_SUCCESS;
}

int32_t Die(SAL_Context* sal, float* value) {
  *value = Of(sal)->die;
  return GC_ERR_SUCCESS;
}

GC_ERROR UnitValue(DAL_Context* dal, uint32_t unit, uint32_t* value) {
  FakeTemperatureCamera* cam = Of(dal);
  if (unit != 512) return GC_ERR_INVALID_PARAMETER;
  if (cam->aux_result != GC_ERR_SUCCESS) return cam->aux_result;
  *value = cam->aux_flags;
  return GC_ERR_SUCCESS;
}

GC_ERROR Command(SAL_Context* sal, uint32_t command, uint32_t value) {
  FakeTemperatureCamera* cam = Of(sal);
  // Logged before the result is returned, so refused commands appear too.
  cam->commands.emplace_back(command, value);
  return cam->command_result;
}

GC_ERROR Status(SAL_Context* sal, uint32_t index, uint32_t* value) {
  *value = Of(sal)->status_words[index];
  return GC_ERR_SUCCESS;
}

constexpr TAL_ExternalOps kOps = {UnitValue, Command, Status};

}  // namespace

FakeTemperatureCamera::FakeTemperatureCamera(uint32_t model_id, uint32_t sensor_type,
                                             uint32_t interface_type) {
  dal = static_cast<DAL_Context*>(calloc(1, sizeof(DAL_Context)));
  sal = static_cast<SAL_Context*>(calloc(1, sizeof(SAL_Context)));
  // Has to run before the fields below are set, or it could clear them.
  SAL_ClearContext(sal);
  sal->DAL_context = dal;
  dal->backend_state = this;
  dal->attributes.model_id = model_id;
  dal->attributes.sensor_type = sensor_type;
  dal->attributes.interface_type = interface_type;
  dal->attributes.digital_lines_type = 1;
  dal->handlers.SetReg = SetReg;
  dal->handlers.GetReg = GetReg;
  sal->handlers.GetTemperatureImageSensorDieRaw = DieRaw;
  sal->handlers.GetTemperatureImageSensorDie = Die;
  tal.dal_ctx = dal;
  tal.sal_ctx = sal;
  TAL_SetExternalOps(&kOps);
}

FakeTemperatureCamera::~FakeTemperatureCamera() {
  TAL_SetExternalOps(nullptr);
  free(sal);
  free(dal);
}

}  // namespace tal_test
