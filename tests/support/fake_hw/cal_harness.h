// A CAL context built the way the interface enumerators build one, for
// tests of back ends and sensor handlers: attributes, the DAL fill the test
// names (and optionally the sensor and temperature fills), the device record,
// the resource lock and communication mutexes, the device itself (a driver
// handle, or a USB device opened with OpenDeviceUSB on the USB model), the
// test's own steps, the context check, then the producer's part (both CAL
// mutexes, the maintenance thread, the producer handle). Close undoes it in
// the producer's and then the enumerator's order.
//
// Header-only: the test executable links the layers it names.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>

#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Common.h"
#include "Layers/DAL/DAL_Context.h"
#include "USB30/UsbDeviceAccess.h"
#include "USB30/ZtUsbDevice.h"
#include "API/kvGenTL/common/DAL_Common.h"
#include "platform/os_layer.h"

namespace fakehw {

struct CalSetup {
  DAL_CameraAttributes attributes{};
  void (*fill_dal)(DAL_Context* ctx) = nullptr;
  void (*fill_sal)(SAL_Context* ctx) = nullptr;
  int32_t (*fill_tal)(TAL_Context* ctx) = nullptr;
  // The device: a driver handle (a PCIe descriptor as a pointer-sized word),
  // or a USB device opened by bus address with the table and filter given.
  void* driver_handle = nullptr;
  bool open_usb = false;
  uint16_t usb_bus_address = 0;
  int usb_table = kUsbTableUsb30;
  bool (*usb_filter)(uint16_t vendor, uint16_t product) = IsUSB30CameraId;
  // Size of the device record (a back end's record begins with the common
  // one); zero-filled as the enumerators make it.
  size_t device_record_size = sizeof(DAL_COMMON_Device);
  // Test steps after the fills and the device, before the check (simulator,
  // file layer, back-end members such as the resource lock): 0 or a code.
  std::function<int32_t(CAL_Context* cal)> before_check;
  // Runs CAL_InitContext and CAL_CheckContext.
  bool check = true;
  // Test steps between CAL_InitContext and the check (sensor defaults), and
  // after the check (late initialisations): 0 or a code.
  std::function<int32_t(CAL_Context* cal)> after_init;
  std::function<int32_t(CAL_Context* cal)> after_check;
  // Undoes the test steps at close; opened is false after a failed open.
  std::function<void(CAL_Context* cal, bool opened)> at_release;
  // Starts the producer's part.
  bool producer = true;
};

class CalHarness {
 public:
  enum class Step {
    kNone, kAllocate, kUsbOpen, kAttributes, kTestSteps, kInitContext, kAfterInit, kCheck,
    kAfterCheck
  };

  CalHarness() = default;
  ~CalHarness() { Close(); }
  CalHarness(const CalHarness&) = delete;
  CalHarness& operator=(const CalHarness&) = delete;

  int32_t Open(const CalSetup& setup) {
    setup_ = setup;
    const int32_t r = Build();
    if (r != GC_ERR_SUCCESS) {
      Release();
      return r;
    }
    if (setup_.producer) {
      cal_->mutex_cal_transaction = CreateMutex(nullptr, 0, nullptr);
      cal_->mutex_cal_buffering = CreateMutex(nullptr, 0, nullptr);
      start_result_ = CAL_Start(cal_);
      handle_ = new fgentl_context_t();
      handle_->cal_ctx = cal_;
      handle_->sub_interface = 0;
      handle_->magic = FGENTL_CONTEXT_MAGIC;
    }
    return GC_ERR_SUCCESS;
  }

  int32_t Close() {
    int32_t stop = GC_ERR_SUCCESS;
    if (handle_ != nullptr) {
      stop = CAL_Shutdown(cal_);
      delete handle_;
      handle_ = nullptr;
    }
    Release();
    return stop;
  }

  CAL_Context* cal() { return cal_; }
  fgentl_context_t* handle() { return handle_; }
  HANDLE resource_mutex() const { return resource_mutex_; }
  HANDLE communication_mutex() const { return communication_mutex_; }
  ZTUSBDEVICE* usb_record() { return usb_record_; }
  Step failed_step() const { return failed_; }
  int32_t start_result() const { return start_result_; }

 private:
  int32_t Fail(Step step, int32_t code) {
    failed_ = step;
    return code;
  }

  int32_t Build() {
    failed_ = Step::kNone;
    cal_ = new (std::nothrow) CAL_Context();
    if (cal_ == nullptr) return Fail(Step::kAllocate, GC_ERR_OUT_OF_MEMORY);
    record_ = std::calloc(1, setup_.device_record_size);
    resource_mutex_ = CreateMutex(nullptr, 0, nullptr);
    if (record_ == nullptr || resource_mutex_ == nullptr) {
      return Fail(Step::kAllocate, GC_ERR_OUT_OF_MEMORY);
    }
    cal_->DAL_ctx.device_ctx = static_cast<DAL_COMMON_Device*>(record_);
    cal_->DAL_ctx.os_driver_handle = setup_.driver_handle;
    cal_->DAL_ctx.resource_lock = resource_mutex_;
    if (setup_.open_usb) {
      usb_record_ = static_cast<ZTUSBDEVICE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTUSBDEVICE)));
      usb_record_->usb_handle = kZtUsbNoHandle;
      usb_record_->second_word = -1;
      if (!OpenDeviceUSB(setup_.usb_bus_address, usb_record_, nullptr, &communication_mutex_,
                         nullptr, nullptr, setup_.usb_table, setup_.usb_filter, false)) {
        return Fail(Step::kUsbOpen, GC_ERR_RESOURCE_IN_USE);
      }
      usb_open_ = true;
      cal_->DAL_ctx.os_driver_handle = usb_record_->usb_handle;
    }
    if (setup_.fill_sal != nullptr) setup_.fill_sal(&cal_->SAL_ctx);
    if (setup_.fill_dal != nullptr) setup_.fill_dal(&cal_->DAL_ctx);
    if (setup_.fill_tal != nullptr) setup_.fill_tal(&cal_->TAL_ctx);
    if (DAL_SetAttributes(&cal_->DAL_ctx, &setup_.attributes) == 0) {
      return Fail(Step::kAttributes, GC_ERR_INVALID_ID);
    }
    if (setup_.before_check) {
      const int32_t r = setup_.before_check(cal_);
      if (r != GC_ERR_SUCCESS) return Fail(Step::kTestSteps, r);
    }
    if (setup_.check) {
      int32_t r = CAL_InitContext(cal_);
      if (r != GC_ERR_SUCCESS) return Fail(Step::kInitContext, r);
      if (setup_.after_init) {
        r = setup_.after_init(cal_);
        if (r != GC_ERR_SUCCESS) return Fail(Step::kAfterInit, r);
      }
      r = CAL_CheckContext(cal_);
      if (r != GC_ERR_SUCCESS) return Fail(Step::kCheck, r);
    }
    if (setup_.after_check) {
      const int32_t r = setup_.after_check(cal_);
      if (r != GC_ERR_SUCCESS) return Fail(Step::kAfterCheck, r);
    }
    return GC_ERR_SUCCESS;
  }

  void Release() {
    if (cal_ != nullptr && setup_.at_release) setup_.at_release(cal_, failed_ == Step::kNone);
    if (usb_open_) {
      CloseDeviceUSB(usb_record_, &communication_mutex_, setup_.usb_table);
      usb_open_ = false;
    }
    if (usb_record_ != nullptr) {
      std::free(usb_record_);
      usb_record_ = nullptr;
    }
    if (resource_mutex_ != nullptr) {
      CloseHandle(resource_mutex_);
      resource_mutex_ = nullptr;
    }
    if (cal_ != nullptr) {
      // The sensor layer's four buffers (the look-up table shadow among
      // them), as the enumerators free them with the context.
      SAL_SpecContexts& spec = cal_->SAL_ctx.spec_contexts;
      for (SAL_SpecContext* block : {&spec.spec_context1, &spec.spec_context2,
                                     &spec.spec_context3, &spec.spec_context4}) {
        std::free(block->ptr);
        block->ptr = nullptr;
        block->size = 0;
      }
      if (cal_->mutex_cal_transaction != nullptr) CloseHandle(cal_->mutex_cal_transaction);
      if (cal_->mutex_cal_buffering != nullptr) CloseHandle(cal_->mutex_cal_buffering);
      delete cal_;
      cal_ = nullptr;
    }
    std::free(record_);
    record_ = nullptr;
    communication_mutex_ = nullptr;
  }

  CalSetup setup_;
  CAL_Context* cal_ = nullptr;
  void* record_ = nullptr;
  fgentl_context_t* handle_ = nullptr;
  HANDLE resource_mutex_ = nullptr;
  HANDLE communication_mutex_ = nullptr;
  ZTUSBDEVICE* usb_record_ = nullptr;
  bool usb_open_ = false;
  Step failed_ = Step::kNone;
  int32_t start_result_ = GC_ERR_SUCCESS;
};

}  // namespace fakehw
