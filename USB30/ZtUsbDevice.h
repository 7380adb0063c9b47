// The device record of a legacy USB camera, created zero-filled by the camera
// transport that opens it (its libusb handle then set to kZtUsbNoHandle).
#pragma once

#include <cstdint>

#include <libusb-1.0/libusb.h>

#include "platform/os_layer.h"

// Handle value of a record that has no device open.
inline libusb_device_handle* const kZtUsbNoHandle =
    reinterpret_cast<libusb_device_handle*>(~uintptr_t{0});

constexpr uint32_t kZtUsbMaxSlots = 2048;
constexpr uint32_t kZtUsbPathSize = 2048;
constexpr uint32_t kZtUsbDeviceFunctionCount = 23;

struct ZTUSBDEVICE {
  // kZtUsbNoHandle when none; null when the camera was busy in another
  // process (or already open for an exclusive open).
  libusb_device_handle* usb_handle;
  intptr_t second_word;                      // -1 at creation
  HANDLE slot_events[kZtUsbMaxSlots];
  void* transfer_slots;
  void* zero_copy_memory;                    // USB 3.0
  uint64_t zero_copy_size;
  uint32_t submit_index;
  uint32_t completion_index;
  uint16_t bus_address;                      // bus << 8 | address
  libusb_device_descriptor descriptor;
  uint32_t eeprom_size;                      // USB 2.0: 2048 or 16384
  int32_t bulk_protocol;
  int32_t usb2_link;
  HANDLE resource_mutex;
  int32_t usb20pktsize;                      // USB 2.0
  uint8_t firmware_version[2];               // minor, major (USB 3.0)
  char instance_path[kZtUsbPathSize];
  char location_path[kZtUsbPathSize];
  uint16_t stm32_request_id;                 // USB 3.0
  // USB 2.0: six sensor hooks (start, stop, ...); USB 3.0: the device SAL
  // function table (DeviceSalTable, legacy/ztSalBridge.h).
  void* device_functions[kZtUsbDeviceFunctionCount];
  // USB 2.0: the sensor clock mode of the MT9P031 calculator set (0: the
  // mode's "Frequency" maps to the next lower clock step).
  uint32_t usb20_clock_mode;
  // USB 2.0: set while the MT9P031 mode timing's hold of camera register 14
  // is still in the camera because its release was refused; the value the
  // release puts back is kept beside it (the register then reads the hold).
  uint32_t usb20_sensor_hold_left;
  uint16_t usb20_sensor_released;
  // USB 2.0: the MT9P031 shutter rows the camera took (sensor registers 8
  // and 9, bit n of the mask set once word n was taken), and whether the
  // last mode timing left the camera on other rows than it computed (a
  // refused shutter write; the timing sends the rest of its list all the
  // same).
  uint16_t usb20_shutter_words[2];
  uint32_t usb20_shutter_known;
  uint32_t usb20_shutter_refused;
  // The sensor-variant word (7, 5 or 3 choose among the profiles of one
  // model). The open does not learn it from the camera: it stays 0, which
  // picks no profile and runs no family initialiser.
  uint32_t sensor_variant;
  // The streaming pool's geometry, fixed when it is allocated and kept until
  // it is freed: slots (N), transfers kept in flight (M) and bytes per slot
  // (S). The camera context's figures may change meanwhile.
  uint32_t pool_slot_count;
  uint32_t pool_in_flight_count;
  uint32_t pool_buffer_size;
  // Failed transfers in a row that the stream passed over since its last
  // image.
  uint32_t stream_failures_in_row;
  // USB 2.0: the MT9P031 window words the camera took (the two address
  // modes, then column start and size, row start and size; bit n of the
  // mask set once word n was taken), and whether the last mode timing left
  // the camera on the window it computed (every word taken, or refused
  // where the camera held it already; a timing that keeps the window in
  // force sets it too). A refused write elsewhere in the list leaves the
  // camera on the new window.
  uint16_t usb20_window_words[6];
  uint32_t usb20_window_known;
  uint32_t usb20_window_taken;
  // USB 2.0: the output-width code the camera took (camera register 4;
  // usb20_depth_known set once a write of it was taken), and whether the
  // last mode timing left the camera on the code of the context's output
  // bit depth (the write taken, refused where the camera held that code
  // already, or no code to write). usb20_depth_in_force is the context's
  // output bit depth the camera runs (0 while not known): a failed mode
  // apply whose timing did not leave the camera on the new code puts it
  // back into the context.
  uint16_t usb20_depth_word;
  uint32_t usb20_depth_known;
  uint32_t usb20_depth_taken;
  uint32_t usb20_depth_in_force;
  // USB 2.0: the words of the trigger set-up the camera took (the trigger
  // input and output, the read mode, the trigger rows, delay and control
  // words of the mode timing; bit n of the mask set once word n was taken), and whether the last mode timing left the camera on
  // the trigger of its set (every trigger word it wrote taken, or refused
  // where the camera held that word already). usb20_trigger_in_force is the
  // settings' trigger mode and edge the camera runs (valid once
  // usb20_trigger_in_force_known is set): a failed mode apply whose timing
  // did not leave the camera on the new trigger puts it back into the
  // settings.
  uint16_t usb20_trigger_words[8];
  uint32_t usb20_trigger_known;
  uint32_t usb20_trigger_taken;
  uint32_t usb20_trigger_in_force[2];
  uint32_t usb20_trigger_in_force_known;
};

static_assert(sizeof(libusb_device_descriptor) == 18);
