// A family ZV USB camera on the kit's USB device model, for tests that call
// the ZV back end or the sensor handlers above it directly: the camera's
// microcontroller (McuPersonality behind mailbox request 145) and FPGA face
// (ZvFpgaRegisters: registers, readiness, vendor commands), the
// enumerator's part of the open with the ZV back end's table and the
// resource lock, the leader copy the back end's Initialize reads, and a
// zero-filled sensor-layer context linked to the device-access context
// (its table left for the test to fill).
//
// Header-only: the test executable links the layers it calls.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/usb_backend_context.h"

namespace fakehw {

class ZvUsbCamera : public UsbBackendContext {
 public:
  // The camera of the model id (the attributes' first word) and sensor
  // type, its leader image of the format code and size.
  explicit ZvUsbCamera(uint32_t model_id, uint32_t sensor_type = 0, uint16_t width = 2048,
                       uint16_t height = 1024, uint8_t format_code = 4, uint8_t address = 9)
      : UsbBackendContext(address) {
    record_.command_out_endpoint = 0x02;
    record_.command_in_endpoint = 0x82;
    record_.streaming_in_endpoint = 0x81;
    Open(sizeof(DAL_COMMON_Device), {model_id, sensor_type, 3, SL_INTERFACE_TYPE_ZV, 0, 0},
         DAL_USB_ZV_Fill_Handlers);
    ctx_->resource_lock = CreateMutex(nullptr, 0, nullptr);
    responder_->SetHandler(USB_ZV_MAILBOX_REQUEST, mcu_.UsbHandler());
    fpga_.Attach(responder_.get());
    mcu_.SetLeaders({McuPersonality::MakeLeader(format_code, width, height)});
    sal_ = static_cast<SAL_Context*>(std::calloc(1, sizeof(SAL_Context)));
    sal_->DAL_context = ctx_;
  }
  ~ZvUsbCamera() {
    std::free(sal_);
    CloseHandle(ctx_->resource_lock);
    Close();
  }

  // The leader copy as the back end's Initialize leaves it; the requests it
  // took are cleared from the microcontroller's log.
  GC_ERROR ReadLeaderCopy() {
    const GC_ERROR r = USB_ZV_ReadLDR(ctx_, ctx_->zv_leader_template);
    mcu_.ClearRequests();
    return r;
  }

  McuPersonality& mcu() { return mcu_; }
  ZvFpgaRegisters& fpga() { return fpga_; }
  SAL_Context* sal() { return sal_; }

 private:
  McuPersonality mcu_;
  ZvFpgaRegisters fpga_;
  SAL_Context* sal_ = nullptr;
};

}  // namespace fakehw
