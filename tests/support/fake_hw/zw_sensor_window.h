// The image a ZW camera's sensor and FPGA put out, read from their
// registers as the host programmed them (never from the payload size the
// host wrote into the formatter):
//   width   the FPGA's horizontal crop, register 42 (end in bits 16-31,
//           start in bits 0-15, both in 8-pixel units);
//   pixels  the FPGA's packing code, register 44: 0 eight bits; 1, 2, 3
//           and 12 sixteen bits (16, 12, 10 and 14 data bits unpacked);
//           8, 9, 10, 11 and 14 packed at 10, 12, 9, 11 and 14 bits; any
//           other code packs nothing (an empty payload);
//   height  the sensor's vertical window:
//             IMX174  0x307 (low 8 bits) and 0x308 (bits 8-12);
//             IMX811  0x1889 (low 8 bits) and 0x188A (bits 8-13), the
//                     rows read out in the active area (ImageArea 0,
//                     no vertical FPGA binning);
//             IMX927  0x0326 (low 8 bits) and 0x0327 (bits 8-14), the
//                     window, less the 32 rows the sensor reads ahead of
//                     the image (ImageArea 0, no vertical binning or
//                     decimation).
// The payload is width x height pixels packed so, in whole 64-bit words of
// the FPGA's data path.
//
// At power-up the registers hold the sensor's whole image in the model's
// pixel format (Install presets them); the host's writes replace them.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/sensor_chip.h"

namespace fakehw {

struct ZwImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits_per_pixel = 0;
  // Bytes of the payload: the pixels' bits in whole 64-bit words.
  uint32_t PayloadBytes() const;
};

enum class ZwSensor { kImx174, kImx811, kImx927 };

class ZwSensorWindow {
 public:
  static constexpr uint32_t kFpgaCrop = 42;
  static constexpr uint32_t kFpgaLineLength = 43;
  static constexpr uint32_t kFpgaPacking = 44;
  // Rows the IMX927 reads ahead of the image in its window.
  static constexpr uint32_t kImx927LeadRows = 32;

  ZwSensorWindow(ZwSensor sensor, Board* board, uint32_t unit, std::shared_ptr<SensorChip> chip)
      : sensor_(sensor), board_(board), unit_(unit), chip_(std::move(chip)) {}

  // Presets the registers to the sensor's whole image in the pixel format.
  void PresetPowerUp(uint32_t width, uint32_t height, uint32_t pixel_format);
  // The image the registers give now.
  ZwImage Image() const;

  // The packing code of a pixel format (0xFF for one the FPGA does not
  // pack) and the bits a pixel of a packing code takes (0 for none).
  static uint32_t PackingCode(uint32_t pixel_format);
  static uint32_t BitsOfPacking(uint32_t code);

 private:
  uint32_t Rows() const;
  void SetRows(uint32_t rows);

  ZwSensor sensor_;
  Board* board_;
  uint32_t unit_;
  std::shared_ptr<SensorChip> chip_;
};

}  // namespace fakehw
