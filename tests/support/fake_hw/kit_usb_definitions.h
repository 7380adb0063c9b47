// The image a USB camera model's definition gives it, read by the kit from
// the definition tables the product ships (the ZV and AR2020CS columns of
// camera_models/usb_camera_definitions.csv, the IMX675, IMX568 and IMX556
// groups of camera_models/definitions/usb_single_sensor_*.csv; pixel
// formats named by the pixel-format table), not through the product: what
// a kit camera is checked against where the host writes the rest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fakehw {

struct UsbModelDefinition {
  // Width and Height (their values).
  uint32_t width = 0;
  uint32_t height = 0;
  // The PixelFormat value (the default format) and its option list.
  uint32_t pixel_format = 0;
  std::vector<uint32_t> pixel_formats;
};

// The definition of the model id, or false (with the reason) when no table
// defines it or a table cannot be read.
bool FindUsbModelDefinition(uint32_t model_id, UsbModelDefinition* definition, std::string* why);

}  // namespace fakehw
