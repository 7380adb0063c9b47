// Whole cameras of the kit, each put on its bus for the life of the object
// the way a user has it plugged in: a PCIe camera behind the driver model, a
// USB camera behind the USB device model, a USB3 Vision camera, a legacy USB
// camera. A program reaches them only through the product's own paths
// (device list, open, parameters, acquisition).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_hw/access_failure_point.h"
#include "tests/support/fake_hw/board.h"

namespace fakehw {

class KitCamera {
 public:
  virtual ~KitCamera() = default;
  // The serial number the product should list the camera under; empty when
  // the camera has none the product can read.
  virtual std::string serial() const = 0;
  // Product data a real installation keeps beside the program for this
  // camera, in the form the product reads it at run time (file name ->
  // content, e.g. "dev-alt.xml"); written into the working folder before
  // the device list is read.
  virtual std::map<std::string, std::string> working_files() const { return {}; }
  // The width, height and pixel format (PFNC) of the camera's image, 0
  // where the kit does not fix it; never what the host wrote into the
  // camera. A PCIe camera answers the image its model's definition gives, a
  // ZW camera its sensor's whole image in the model's format; a ZV or CX3
  // camera its sensor's whole image (a ZV sensor's active area) in the
  // format of its model's definition the camera opens in: the default one,
  // or the one of the readout mode the model opens in (a ZV camera's merged
  // readout, an IMX556 camera's A values), listed in the definition
  // (kit_usb_definitions.h).
  virtual uint32_t width() const { return 0; }
  virtual uint32_t height() const { return 0; }
  virtual uint32_t pixel_format() const { return 0; }
  // The pixel format the camera's sensor sends now, as the camera's own
  // state gives it (a ZV camera's microcontroller picks it for the readout
  // mode in force, a CX3 camera's sensor registers hold it); 0 where the
  // kit keeps none beside pixel_format().
  virtual uint32_t sensor_pixel_format() const { return 0; }
  // Bytes of image data of each frame the camera has sent so far, oldest
  // first; empty where the kit does not count them.
  virtual std::vector<uint64_t> frame_bytes() const { return {}; }
  // What the camera refused so far, with its reasons (a DMA chain it could
  // not walk, a request it does not take); empty where the kit keeps none.
  virtual std::vector<std::string> faults() const { return {}; }
  // The camera's one failure point for every device access it takes (see
  // access_failure_point.h); null where the kit gives the camera none.
  virtual AccessFailurePoint* failure_point() { return nullptr; }
  // What the camera holds now: its boards' registers, its sensor chips' and
  // personalities' state; empty where the kit gives none. What is not
  // state (window registers holding the last word written, counters,
  // temperatures) is in it too: a comparison leaves that out itself.
  virtual DeviceState device_state() const { return {}; }
};

// The product-alternatives file "dev-alt.xml" that names a camera's
// enhanced-serial prefix (its first five characters are used) with its model
// name, model id and sensor id, as working_files() hands it over.
std::map<std::string, std::string> DevAltFile(const std::string& prefix, const std::string& name,
                                              uint32_t model_id, uint32_t sensor_id);

// The working files of several cameras plugged in at once, as one
// installation keeps them: the "model" elements of every camera's
// "dev-alt.xml" in one file (in the order of the cameras), other files as
// the cameras hand them over (a later camera's file of the same name wins).
std::map<std::string, std::string> InstallationWorkingFiles(
    const std::vector<const KitCamera*>& cameras);

// A PCIe camera of the model id (a row of the camera device definition
// table) behind the kit's PCIe driver model, its flash file system
// formatted as a camera leaves the factory (PcieShippedFlashFiles).
std::unique_ptr<KitCamera> PresentPcieCamera(uint32_t model_id);

// A USB camera of the model id (a row of the USB enumerator's model groups)
// behind the kit's USB device model.
std::unique_ptr<KitCamera> PresentUsbCamera(uint32_t model_id);

// The kit's USB3 Vision camera behind the USB device model, with the
// "dev-alt.xml" entry an installation keeps for its serial-number prefix.
std::unique_ptr<KitCamera> PresentU3vCamera();

// The same camera as plugged into an installation that has no entry for it:
// neither the product's tables nor "dev-alt.xml" know its serial number.
std::unique_ptr<KitCamera> PresentUnlistedU3vCamera();

// A legacy USB camera of the family ("za": USB 2.0; "zk", "ze": USB 3.0)
// behind the USB device model.
std::unique_ptr<KitCamera> PresentLegacyCamera(const std::string& family);

}  // namespace fakehw
