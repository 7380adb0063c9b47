// The windows the zk line's sensors read out, as their registers hold them
// (decoders for LegacyUsb3Camera::StreamOnAcquisition). Each reads only the
// camera's FPGA register file and its sensor bank: what the host wrote.
//
// - VITA and PYTHON sensors (16-bit registers): register 256 the first
//   (low byte) and last (high byte) 8-pixel column block, 257 the first and
//   258 the last row, in sensor pixels; bit 7 of the sequencer register 192
//   reads every second pixel and row (subsampling), so the frame has half
//   the window's columns and rows.
// - EV76C5x0 sensors (16-bit registers): register 21 the columns and 19 the
//   rows read out.
// - CMV sensors (8-bit registers): registers 1 (low) and 2 (high) the lines
//   read out; FPGA register 50 the first and 51 the last column (bits 0-10,
//   bit 15 set when the host set the columns; a last column of
//   `whole_width` - 2, which the host writes for a window that reaches the
//   row's end, reads through the row's last column); without a last column
//   set the whole row of `whole_width` columns.
// A register never written makes no window (the decoder answers false).
#pragma once

#include <cstdint>

#include "tests/support/fake_hw/legacy_usb3_camera.h"

namespace fakehw {

LegacyUsb3Camera::WindowDecoder VitaSensorWindow();
LegacyUsb3Camera::WindowDecoder Ev76SensorWindow();
LegacyUsb3Camera::WindowDecoder CmvSensorWindow(uint32_t whole_width);

}  // namespace fakehw
