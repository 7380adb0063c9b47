// GPIO lines of legacy USB 3.0 cameras driven through the sensor layer.
//
// Each of the two lines keeps an output mode and an input mode in the camera
// context. Applying a line turns its modes into the sensor handlers' GPO
// source, GPO inversion and GPI mode, then commits with ApplyTriggerMode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/ztFamilyContext.h"

struct ZTDEVICEHANDLE;
struct _CAMERA;

// The GPIO state of the two lines (index 0 is line 1, port 0).
struct ZtSalGpioState {
  uint32_t output_mode[2];
  uint32_t input_mode[2];
  // Level of the current GPI kept with the mode in effect (GetGPIO line -1).
  uint32_t gpi_level;
  uint32_t reserved[3];
};
static_assert(sizeof(ZtSalGpioState) == 32);

// Place of the GPIO state in the camera context: the family context table's
// "sal_gpio_state" block, just before the sensor handler table.
constexpr size_t kZtSalGpioStateOffset = ztctx::sal_gpio_state_offset;
static_assert(sizeof(ZtSalGpioState) <= ztctx::sal_gpio_state_size);

// The GPIO state of a context (null for a null context).
ZtSalGpioState* ztSalGpioStateOf(_CAMERA* camera);

// Highest GPIO mode and the number of lines.
constexpr uint32_t kZtSalGpioModeCount = 15;
constexpr uint32_t kZtSalGpioLines = 2;

// GPO source code of an output mode (0 above the table).
[[nodiscard]] uint32_t ztSalGpoSourceOf(uint32_t output_mode);
// Whether an output mode drives its line inverted.
[[nodiscard]] bool ztSalGpoInvertedOf(uint32_t output_mode);

// Applies the stored modes of line `port` + 1 (port 0 or 1) through the
// sensor handlers: GPO level (source code 1 only), GPO source, GPO inversion,
// GPI mode, then ApplyTriggerMode. Answers 0, 1 when the GPO level, source
// or inversion entry is empty, 11 for a port other than 0 or 1, and 49 when
// a step fails.
[[nodiscard]] int32_t DeviceSal_UpdateGpio(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t port);
