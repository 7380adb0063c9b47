// A USB3 Vision camera on the kit's USB bus, opened the way the USB3 Vision
// enumerator opens one: the sensor table filled with the USB3 Vision fill,
// the device-access table with the USB3 Vision back end, the USB device
// opened through the legacy device table, the context checked, and the
// sensor slot Initialize run (which opens the device object, reads the
// device description from the camera and builds the register list).
//
// Device descriptions are written with DescriptionBuilder: every register
// of a feature sits at the feature's address (minimum +4, maximum +8,
// increment +12, settable +14), as the register list keys them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/DAL_U3V/DAL_U3V.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/SAL/B/SAL_U3V.h"
#include "Layers/TAL/TAL_Default.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/u3v_device_model.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "usb3vision/U3V_Handlers.h"

namespace u3vcam {

inline bool AcceptCamera(uint16_t vendor, uint16_t product) {
  return vendor == fakehw::U3vUsbCamera::kVendorId && product == fakehw::U3vUsbCamera::kProductId;
}

// The limit and settable registers a numeric feature has.
struct Limits {
  bool min = false, max = false, inc = false, settable = false;
};

class DescriptionBuilder {
 public:
  using Limits = u3vcam::Limits;

  DescriptionBuilder& Integer(const std::string& name, uint32_t address, Limits l = {},
                              uint32_t length = 4) {
    features_ << "<Integer Name=\"" << name << "\"><pValue>" << name << "Reg</pValue>";
    if (l.min) features_ << "<pMin>" << name << "MinReg</pMin>";
    if (l.max) features_ << "<pMax>" << name << "MaxReg</pMax>";
    if (l.inc) features_ << "<pInc>" << name << "IncReg</pInc>";
    features_ << "</Integer>\n";
    Registers("IntReg", name, address, l, length);
    return *this;
  }
  DescriptionBuilder& Float(const std::string& name, uint32_t address, Limits l = {}) {
    features_ << "<Float Name=\"" << name << "\"><pValue>" << name << "Reg</pValue>";
    if (l.min) features_ << "<pMin>" << name << "MinReg</pMin>";
    if (l.max) features_ << "<pMax>" << name << "MaxReg</pMax>";
    features_ << "</Float>\n";
    Registers("FloatReg", name, address, l, 4);
    return *this;
  }
  DescriptionBuilder& Enumeration(const std::string& name, uint32_t address,
                                  const std::vector<uint32_t>& values, bool settable) {
    features_ << "<Enumeration Name=\"" << name << "\">";
    for (uint32_t v : values) {
      features_ << "<EnumEntry Name=\"E" << v << "\"><Value>" << v << "</Value></EnumEntry>";
    }
    features_ << "<pValue>" << name << "Reg</pValue></Enumeration>\n";
    Limits l;
    l.settable = settable;
    Registers("IntReg", name, address, l, 4);
    return *this;
  }
  DescriptionBuilder& String(const std::string& name, uint32_t address, uint32_t length) {
    features_ << "<String Name=\"" << name << "\"><pValue>" << name << "Reg</pValue></String>\n";
    Registers("StringReg", name, address, Limits{}, length);
    return *this;
  }
  DescriptionBuilder& Command(const std::string& name, uint32_t address) {
    features_ << "<Command Name=\"" << name << "\"><pValue>" << name
              << "Reg</pValue><CommandValue>1</CommandValue></Command>\n";
    Registers("IntReg", name, address, Limits{}, 4);
    return *this;
  }

  std::string Text() const {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<RegisterDescription ModelName=\"U3VBackEndTest\" VendorName=\"Kavri\" "
           "SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" SchemaSubMinorVersion=\"0\" "
           "MajorVersion=\"1\" MinorVersion=\"0\" SubMinorVersion=\"0\">\n<Group>\n" +
           features_.str() + registers_.str() +
           "</Group>\n<Port Name=\"Device\" NameSpace=\"Standard\"/>\n</RegisterDescription>\n";
  }

 private:
  void Register(const char* kind, const std::string& name, uint32_t address, uint32_t length) {
    registers_ << "<" << kind << " Name=\"" << name << "\"><Address>0x" << std::hex << address
               << std::dec << "</Address><Length>" << length
               << "</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></" << kind << ">\n";
  }
  void Registers(const char* kind, const std::string& name, uint32_t address, const Limits& l,
                 uint32_t length) {
    Register(kind, name + "Reg", address, length);
    if (l.min) Register(kind, name + "MinReg", address + 4, length);
    if (l.max) Register(kind, name + "MaxReg", address + 8, length);
    if (l.inc) Register(kind, name + "IncReg", address + 12, length);
    if (l.settable) Register(kind, name + "SettableReg", address + 14, 4);
  }
  std::ostringstream features_;
  std::ostringstream registers_;
};

class U3vCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = std::make_unique<fakehw::U3vUsbCamera>(&bus_, &regs_, 3, 5);
  }
  void TearDown() override { harness_.Close(); }

  // Opens the camera with the description; answers the open's result.
  int32_t Open(const std::string& description) {
    regs_.SetDeviceDescription(description);
    fakehw::CalSetup setup;
    setup.attributes = {800, 30, 3, 2, 0, 0};
    setup.fill_sal = SAL_U3V_FillSalHandlers;
    setup.fill_dal = DAL_U3V_Fill_Handlers;
    setup.fill_tal = TAL_Default_Fill_Handlers;
    setup.open_usb = true;
    setup.usb_bus_address = camera_->bus_address();
    setup.usb_filter = AcceptCamera;
    setup.producer = producer_;
    setup.before_check = [this](CAL_Context* cal) -> int32_t {
      DAL_Context& dal = cal->DAL_ctx;
      record_.handle = static_cast<libusb_device_handle*>(dal.os_driver_handle);
      record_.descriptor = camera_->usb()->descriptor;
      dal.os_driver_handle = &record_;
      dal.comm_mutex = harness_.communication_mutex();
      return 0;
    };
    setup.after_check = [](CAL_Context* cal) -> int32_t {
      return cal->SAL_ctx.handlers.Initialize(&cal->SAL_ctx);
    };
    // The enumerator's close destroys the device object; the device
    // record's event and queue lock go with it.
    setup.at_release = [](CAL_Context* cal, bool) {
      delete cal->DAL_ctx.u3v_handlers;
      cal->DAL_ctx.u3v_handlers = nullptr;
      DAL_COMMON_Device_Cleanup(cal->DAL_ctx.device_ctx);
    };
    const int32_t r = harness_.Open(setup);
    if (harness_.cal() != nullptr) {
      sal_ = &harness_.cal()->SAL_ctx;
      dal_ = &harness_.cal()->DAL_ctx;
    }
    return r;
  }

  // Commands the camera took since the mark.
  size_t Mark() const { return regs_.commands().size(); }
  std::vector<fakehw::U3vDevice::Command> Since(size_t mark) const {
    auto all = regs_.commands();
    return std::vector<fakehw::U3vDevice::Command>(all.begin() + static_cast<long>(mark),
                                                   all.end());
  }
  static constexpr uint16_t kReadMem = 0x0800;
  static constexpr uint16_t kWriteMem = 0x0802;

  fakehw::UsbBus bus_;
  fakehw::U3vDevice regs_;
  std::unique_ptr<fakehw::U3vUsbCamera> camera_;
  fakehw::CalHarness harness_;
  USB_DeviceHandle record_{};
  SAL_Context* sal_ = nullptr;
  DAL_Context* dal_ = nullptr;
  bool producer_ = false;  // start the producer's part (for the client calls)
};

}  // namespace u3vcam
