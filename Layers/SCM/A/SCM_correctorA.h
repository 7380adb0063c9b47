// The correctors of the legacy cameras: a corrector with a calibration
// document, bound to one legacy device handle, that loads its coefficient
// tables through the legacy sensor handler table of the camera context.
//
// Calibration documents are those of the newer correctors with tighter
// rules: the root is "adc_blo_calibration" or "fpn_correction", file_format
// 1, calibration_data/sensor_modes; a mode must not carry conditions (every
// lookup that meets one fails), and its values must be its last child.
// Values are looked up by name in the modes in document order.
//
// Return codes are the camera API's (KV_OK, KV_INVALID_ARG,
// KV_MEMORY_ALLOCATION, KV_NOT_IMPLEMENTED, KV_INVALID_DATA). Document
// errors are thrown as std::runtime_error texts; Update catches them.
//
// ScmCorrectorA has no virtual destructor (its operations keep their slot
// order); its destructor is protected, so a corrector is always destroyed
// as its own class. The subclasses (correctors/SCMC_column_fpnA.h,
// correctors/SCMC_row_fpnA.h) are final; a camera context keeps them as
// ScmCorrectorA pointers (SCM_correctorsA_context.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "XML/parse/browser/XMLBrowser.h"

struct ZTDEVICEHANDLE;
struct SAL_w5API_Sensor;
struct SAL_w5API_Handlers;

// Read buffer of a calibration file.
constexpr uint32_t SCM_A_CONFIG_FILE_BUFFER_SIZE = 2000000;
constexpr size_t SCM_A_NAME_SIZE = 50;

// The calibration file of the legacy FPN correctors.
inline constexpr const char* SCM_A_FPN_FILE_NAME = "SensFPNCorrections";

class ScmCorrectorA {
 public:
  ScmCorrectorA(const ScmCorrectorA&) = delete;
  ScmCorrectorA& operator=(const ScmCorrectorA&) = delete;

  // The two operations, in this slot order.
  // The base answers KV_NOT_IMPLEMENTED.
  [[nodiscard]] virtual int32_t Update(const char* parameter_name);
  // Type 0 sets enabled to value > 0 (KV_OK); other types KV_NOT_IMPLEMENTED.
  [[nodiscard]] virtual int32_t SetValue(uint32_t value_type, double value);

  // Reads the named file of the camera's flash volume (at most 2,000,000
  // bytes) and parses it. KV_INVALID_ARG without device or name,
  // KV_MEMORY_ALLOCATION, KV_INVALID_DATA when the file cannot be read,
  // else the parse's code.
  [[nodiscard]] int32_t LoadAndParseConfigurationFile(const char* file_name);
  // KV_INVALID_ARG for a null text, length 0 or a text that is not a
  // document with a root element.
  [[nodiscard]] int32_t ParseConfigurationData(const char* text, uint32_t length);
  // Leaves the cursor on the model of the first mode's value of that name;
  // KV_INVALID_DATA when no mode holds it. Throws for document errors and
  // for a mode with conditions.
  [[nodiscard]] int32_t GetModeledValueContext(const char* value_name);
  // Appends the items of a ListFloatComma value up to the first item that is
  // not a number. KV_INVALID_DATA for a missing or empty list; throws for
  // another model type.
  [[nodiscard]] int32_t GetModeledListFloat(const char* value_name, std::vector<float>* values);

  ZTDEVICEHANDLE* w5api_device_ = nullptr;
  SAL_w5API_Sensor* sensor_ = nullptr;
  SAL_w5API_Handlers* SAL_sens_handlers_ = nullptr;
  uint8_t enabled = 0;
  XMLBrowser xml;
  char name[SCM_A_NAME_SIZE] = {};

 protected:
  ScmCorrectorA() = default;
  ~ScmCorrectorA() = default;

  // Takes the device's sensor object and the handler table of its camera
  // context; a missing handle or context is logged at fatal level with the
  // source and function of the subclass. False then.
  [[nodiscard]] bool AttachDevice(ZTDEVICEHANDLE* device, const char* source, const char* function);

  // The four coefficient lists of one corrector (odd ones empty when the
  // document has no odd gains).
  struct FpnLists {
    std::vector<float> gain_even;
    std::vector<float> offset_even;
    std::vector<float> gain_odd;
    std::vector<float> offset_odd;
  };
  // Value names in the order even gain, even offset, odd gain, odd offset.
  // Throws when a required list is missing or the odd and even sizes differ
  // (with the given texts).
  void ReadFpnLists(const char* const value_names[4], const char* gain_sizes_text,
                    const char* offset_sizes_text, FpnLists* lists);

  // The FPN correctors' SetValue: type 0 sets enabled to value != 0 and
  // answers Update(""); other types KV_OK. When the update fails, enabled
  // is 0 if the update switched the unit off (unit_switched_off_), else
  // what it was before the call.
  [[nodiscard]] int32_t SetEnabledAndUpdate(uint32_t value_type, double value);
  // Set by an FPN corrector's Update when a switch-off of its unit succeeded.
  bool unit_switched_off_ = false;
  // The FPN correctors' first Update checks: the device handle and the
  // handler table. A missing one is logged at fatal level with the
  // subclass's source and "Update"; false then.
  [[nodiscard]] bool UpdateLinksPresent(const char* source, int line) const;
  // Throws a std::runtime_error with the format filled with a and b.
  [[noreturn]] static void ThrowText(const char* format, unsigned a, unsigned b);
};
