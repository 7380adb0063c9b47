// The shared CAL harness of the hardware kit: a context built as the
// enumerators build one, over a USB device of the USB model, with the
// simulated camera's fills as the test's own steps.
#include <gtest/gtest.h>

#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "Layers/SAL/B/SAL_Simulator_Handlers.h"
#include "Layers/TAL/TAL_Default.h"
#include "Layers/SCM/SCM_sensor_CMV.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "camera_models/SAL_Definition_Simulator.h"
#include "tests/Layers/CAL/simulated_cal_camera.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/temp_dir.h"

namespace {

// The simulated camera's own steps: simulator, file layer over the
// simulated flash, sensor defaults.
fakehw::CalSetup SimulatorSetup(Cam_Simulator** simulator) {
  // Nothing is built here. The hooks run later, when the harness opens or releases the setup, and
  // they write through the caller's `simulator` pointer, so that variable must outlive the
  // harness.
  fakehw::CalSetup setup;
  setup.attributes = caltest::kSimulatorAttributes;
  setup.fill_sal = SAL_Simulator_Fill_Handlers;
  setup.fill_dal = DAL_Simulator_Fill_Handlers;
  setup.fill_tal = TAL_Default_Fill_Handlers;
  setup.before_check = [simulator](CAL_Context* cal) -> int32_t {
    // The pointer is handed to the caller before Cam_Simulator_Create can fail. The release hook
    // also runs after a failed step and finds the object there to delete.
    auto* sim = new Cam_Simulator();
    *simulator = sim;
    cal->DAL_ctx.cam_simulator = sim;
    if (!Cam_Simulator_Create(sim, cal)) return GC_ERR_RESOURCE_IN_USE;
    cal->MAL_ctx_fw_flash.memory_info.flash_size_bytes = 1;
    cal->MAL_ctx_fw_flash.memory_info.sector_size_bytes = 1;
    int32_t r = FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&cal->FAL_ctx, &cal->MAL_ctx_fw_flash);
    if (r != GC_ERR_SUCCESS) return r;
    r = FAL_SetSimulatedMalContext(&cal->FAL_ctx);
    if (r != GC_ERR_SUCCESS) return r;
    // These are plain copies that do not follow later changes to FAL_ctx, so they come after both
    // calls that set it up.
    cal->FAL_ctx_partitions.handlers.GetFileSelector = cal->FAL_ctx.handlers.GetFileSelector;
    cal->FAL_ctx_partitions.Read_Buffer = cal->FAL_ctx.Read_Buffer;
    cal->FAL_ctx_partitions._low.Flash_Read = cal->FAL_ctx._low.Flash_Read;
    ScmSensorCMV_Fill_Handlers(&cal->SCM_ctx);
    return GC_ERR_SUCCESS;
  };
  setup.after_init = [](CAL_Context* cal) { return SAL_Set_Cam_SimulatorDefaults(&cal->SAL_ctx); };
  setup.after_check = [](CAL_Context* cal) -> int32_t {
    // An SCM table may leave Open or Close empty, hence the null test here and at release.
    if (cal->SCM_ctx.handlers.Open != nullptr) cal->SCM_ctx.handlers.Open(&cal->SCM_ctx);
    CHF_Common_Fill_Handlers(&cal->CHF_ctx);
    cal->TAL_ctx.handlers.Initialize(&cal->TAL_ctx);
    return GC_ERR_SUCCESS;
  };
  // `opened` is false when Open failed part way. The layer handlers are then skipped, and only
  // what before_check may have made is taken down.
  setup.at_release = [simulator](CAL_Context* cal, bool opened) {
    if (opened) {
      cal->TAL_ctx.handlers.Deinitialize(&cal->TAL_ctx);
      cal->SAL_ctx.handlers.DisableSensor(&cal->SAL_ctx);
      cal->DAL_ctx.handlers.DataStreamClose(&cal->DAL_ctx);
      if (cal->SCM_ctx.handlers.Close != nullptr) cal->SCM_ctx.handlers.Close(&cal->SCM_ctx);
    }
    FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&cal->FAL_ctx);
    // Still null if a step before before_check failed. The layers above are shut down first, while
    // the simulator they work on still exists.
    if (*simulator != nullptr) {
      Cam_Simulator_Destroy(*simulator);
      delete *simulator;
      *simulator = nullptr;
      cal->DAL_ctx.cam_simulator = nullptr;
    }
    SCM_DeleteAllCorrectors(&cal->SCM_ctx);
  };
  return setup;
}

// The USB handle comes from the bus model while the sensor, stream and flash come from the
// simulator, so one context exercises both.
TEST(CalHarness, BuildsAContextOverAUsbDeviceOfTheModel) {
  kvtest::TempDir dir("calharness");
  const std::string saved_flash = Simul_File_GetPath();
  // The flash path is a global setting, so it is pointed at the temporary directory before Open
  // and put back at the end.
  Simul_File_SetPath(dir.Path("flash_content.bin"));
  fakehw::UsbBus bus;
  fakehw::UsbDevice* device = bus.Add(4, 2, kCameraVendorId, kUsb30CameraProductId, {1});
  Cam_Simulator* simulator = nullptr;
  fakehw::CalSetup setup = SimulatorSetup(&simulator);
  setup.open_usb = true;
  // Bus number in the high byte, device address in the low one: bus 4, device 2 gives 0x0402. It
  // must match the device added above.
  setup.usb_bus_address = static_cast<uint16_t>(4 << 8 | 2);
  {
    // The inner block destroys the harness before the last checks, which expect its release to
    // have closed the handle and ended the event thread.
    fakehw::CalHarness harness;
    ASSERT_EQ(GC_ERR_SUCCESS, harness.Open(setup)) << static_cast<int>(harness.failed_step());
    EXPECT_EQ(GC_ERR_SUCCESS, harness.start_result());
    CAL_Context* cal = harness.cal();
    // Opened over USB, the driver handle is the USB handle, not the context itself as in the plain
    // simulator open.
    EXPECT_EQ(harness.usb_record()->usb_handle, cal->DAL_ctx.os_driver_handle);
    EXPECT_NE(nullptr, cal->DAL_ctx.device_ctx);
    EXPECT_NE(nullptr, harness.resource_mutex());
    EXPECT_NE(nullptr, harness.communication_mutex());
    EXPECT_NE(nullptr, cal->mutex_cal_transaction);
    EXPECT_EQ(142u, cal->DAL_ctx.attributes.model_id);
    EXPECT_EQ(1, device->live_handles);
    EXPECT_EQ(1u, device->claimed.count(0));
    EXPECT_TRUE(UsbEventThreadRunning());
    EXPECT_EQ(cal, harness.handle()->cal_ctx);
  }
  EXPECT_EQ(0, device->live_handles);
  EXPECT_FALSE(UsbEventThreadRunning());
  Simul_File_SetPath(saved_flash);
}

TEST(CalHarness, AFailedStepReleasesWhatWasBuilt) {
  fakehw::UsbBus bus;
  fakehw::UsbDevice* device = bus.Add(4, 3, kCameraVendorId, kUsb30CameraProductId, {1});
  fakehw::CalSetup setup;
  setup.attributes = caltest::kSimulatorAttributes;
  setup.open_usb = true;
  setup.usb_bus_address = static_cast<uint16_t>(4 << 8 | 3);
  bool released = false;
  // Fails after the USB device is open, so there is a live handle to give back.
  setup.before_check = [](CAL_Context*) { return int32_t{GC_ERR_NOT_INITIALIZED}; };
  // Becomes true only if the hook is called, and called with `opened` false; a skipped hook leaves
  // it false.
  setup.at_release = [&released](CAL_Context*, bool opened) { released = !opened; };
  fakehw::CalHarness harness;
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, harness.Open(setup));
  EXPECT_EQ(fakehw::CalHarness::Step::kTestSteps, harness.failed_step());
  EXPECT_TRUE(released);
  // The harness is still alive here, so these checks show that the failed Open cleaned up by
  // itself without waiting for the destructor.
  EXPECT_EQ(nullptr, harness.cal());
  EXPECT_EQ(0, device->live_handles);
  EXPECT_FALSE(UsbEventThreadRunning());

  // The same harness is opened again after its failure. before_check would still fail, so kUsbOpen
  // as the failed step shows that the USB open comes first.
  setup.usb_bus_address = static_cast<uint16_t>(9 << 8 | 9);  // no such device
  EXPECT_EQ(GC_ERR_RESOURCE_IN_USE, harness.Open(setup));
  EXPECT_EQ(fakehw::CalHarness::Step::kUsbOpen, harness.failed_step());
}

}  // namespace
