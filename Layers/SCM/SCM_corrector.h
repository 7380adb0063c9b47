// The corrector with a calibration document: loads the document from a
// camera file (or takes a built-in one), keeps it parsed and answers modeled
// values, named numbers that depend on the current sensor mode: a constant,
// a polynomial, a list of numbers, a sensor-register setting or an
// expression over live camera values (mathematical_model_t).
//
// Calibration document: a root element ("adc_blo_calibration",
// "fpn_correction", "lghg_merge_calibration" or "capabilities") holding
// file_format 1 and calibration_data/sensor_modes, whose modes are searched
// in document order. A mode holds optional conditions (each a name, an
// optional type, optional GenTL-feature fields and a range) and its values
// (each a name and a model). The first mode whose conditions all hold and
// that names the wanted value decides.
//
// Document and model errors are thrown as ScmError (the XML browser throws
// std::runtime_error); the correctors' Update catches both. Texts longer than
// their limits (49 characters for names, types and numbers, 1023 for
// expressions, 99 for parameter values) are refused, never cut.
//
// Lookups move the one cursor of the document: lookups on one corrector must
// not interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Layers/SCM/SCM_corrector_base.h"
#include "XML/parse/browser/XMLBrowser.h"
#include "expression/Expr_Evaluator.h"

struct SAL_Context;
struct TAL_Context;
struct CAL_Context;
struct FAL_Context;

// Read buffer of a calibration file, and the largest zip member taken.
constexpr uint32_t SCM_CONFIG_FILE_BUFFER_SIZE = 10000000;
// Longest texts of a document.
constexpr size_t SCM_MAX_TEXT_LENGTH = 49;
constexpr size_t SCM_MAX_EXPRESSION_LENGTH = 1023;
constexpr size_t SCM_MAX_PARAMETER_VALUE_LENGTH = 99;
// Elements of one expression model.
constexpr uint32_t SCM_MAX_MODEL_ELEMENTS = 64;
// Thrown texts hold at most 199 characters.
constexpr size_t SCM_ERROR_TEXT_SIZE = 200;
// Name prefix of the sensor-register values ("SensReg_83").
inline constexpr const char* SCM_SENSOR_REGISTER_PREFIX = "SensReg_";

// ExposureTime and its minimum and maximum: read as floats even where a
// document calls them integers.
constexpr uint32_t SCM_FID_ExposureTime_Min = 0x200344;
constexpr uint32_t SCM_FID_ExposureTime_Max = 0x200348;

// A document or model error.
class ScmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One selector of a GenTL feature: written before the feature is read and
// given its saved value back afterwards.
struct ScmGenTLSelector {
  uint32_t gentl_fid = 0;
  int32_t value = 0;
  uint32_t saved = 0;
};

// A GenTL feature read through the bridge.
struct ScmGenTLFeature {
  uint32_t gentl_fid = 0;
  std::string gentl_type;  // "float", "integer" or "enum"
  double gentl_value = 0;
  std::vector<ScmGenTLSelector> selectors;
};

enum ScmElementKind : int {
  SCM_ELEMENT_PARAMETER = 0,  // a number of the document, or an unknown type (0)
  SCM_ELEMENT_SENSOR_VALUE = 1,
  SCM_ELEMENT_GENTL_FEATURE = 2,
};

// One named input of an expression model.
struct ScmModelElement {
  int kind = SCM_ELEMENT_PARAMETER;
  std::string name;
  std::string symbol;  // the identifier the expression uses
  double value = 0;    // the number the expression sees
  ScmGenTLFeature gentl;
};

// An expression over up to 64 named inputs, compiled once by the expression
// evaluator and evaluated as often as needed; the inputs are read through
// their elements' values at every evaluation. Failures are thrown as
// ScmError.
class mathematical_model_t {
 public:
  mathematical_model_t();
  ~mathematical_model_t();
  mathematical_model_t(const mathematical_model_t&) = delete;
  mathematical_model_t& operator=(const mathematical_model_t&) = delete;

  // Refused once compiled, and for texts over 1023 characters.
  void SetExpressionString(const char* text);
  // Refused once compiled, when 64 elements are held, and for a name or
  // symbol over 49 characters.
  void AddElement(const ScmModelElement& element);
  // Binds every element's symbol to its value and compiles the expression;
  // replaces a tree compiled before.
  void Compile();
  double GetModeledValue() const;
  // Frees the tree and clears everything.
  void Reset();
  // Whether an element reads the GenTL feature at this address.
  [[nodiscard]] bool IsGenTLFeatureUsed(uint32_t feature_address) const;

  std::string expression;
  Expr_Variable variables[SCM_MAX_MODEL_ELEMENTS] = {};
  Expr_Node* compiled = nullptr;
  // Never holds more than 64: the variables point into it.
  std::vector<ScmModelElement> elements;
  std::string name;
  int parser_version = 0;
  bool is_compiled = false;
};

class ScmCorrector : public ScmCorrectorBase {
 public:
  ScmCorrector() = default;
  ~ScmCorrector() override = default;

  // ---- the document ----

  // Reads the camera file into file_buffer through the file access layer; a
  // zip archive whose first member unzips to at most 10,000,000 bytes is
  // replaced by that member. -1009 without fal_, -1008 for a missing,
  // unreadable or empty file, -1019 for a file larger than the read buffer.
  [[nodiscard]] int32_t LoadConfigurationFile(uint32_t file_id);
  // Parses the text as the document; -1009 for a null text or length 0,
  // -1019 (and no document kept) when it is not a document.
  [[nodiscard]] int32_t ParseConfigurationData(const char* text, uint32_t length);
  // Load, parse when the load succeeded, free file_buffer; the last code.
  // A failed load empties the document as a failed parse does.
  [[nodiscard]] int32_t LoadAndParseConfigurationFile(uint32_t file_id);
  void FreeFileBuffer();

  // ---- modeled values ----

  // Finds the first mode whose conditions hold and that names the value;
  // the cursor is left on the value's model. -1008 when no mode has it.
  [[nodiscard]] int32_t GetModeledValueContext(const char* value_name);
  // Evaluates the Constant or Polynom model under the cursor at x.
  [[nodiscard]] int32_t GetModeledValueForCurrentMode(const char* value_name, float* value, float x);
  // The two above.
  [[nodiscard]] int32_t GetModeledValue(const char* value_name, float* value, float x);
  // Appends the numbers of a ListFloatComma model.
  [[nodiscard]] int32_t GetModeledListFloat(const char* value_name, std::vector<float>* values);
  // Whether every condition of the mode under the cursor holds.
  [[nodiscard]] int32_t AreAllModeConditionsMet(bool* all_conditions_met);

  // ---- live values ----

  // The sensor-layer value of that name (the table of supported names);
  // -1019 for another name.
  [[nodiscard]] int32_t GetCustomParam(const char* name, double* value);
  [[nodiscard]] static bool IsSupportedCustomParam(const char* name);
  // Reads the feature under its selectors into gentl_value; every selector
  // gets its saved value back on every path.
  [[nodiscard]] int32_t UpdateGenTLFeatureValue(ScmGenTLFeature* feature);

  // ---- expression models ----

  [[nodiscard]] int32_t GetMathModelForCurrentMode(const char* value_name, mathematical_model_t* model);
  [[nodiscard]] int32_t UpdateMathModelVariables(mathematical_model_t* model);

  // ---- sensor-register models ----

  [[nodiscard]] int32_t FindFirstRegisterModelContext(const char* prefix, std::string* name_found,
                                        uint32_t* register_found);
  [[nodiscard]] int32_t FindNextRegisterModelContext(const char* prefix, std::string* name_found,
                                       uint32_t* register_found);
  // Writes every register value of the current modes, evaluated at x.
  [[nodiscard]] int32_t SetRegisterModelValues(float x);

  FAL_Context* fal_ = nullptr;
  SAL_Context* sal_ = nullptr;
  TAL_Context* tal_ = nullptr;
  CAL_Context* cal_ = nullptr;
  XMLBrowser xml;
  uint8_t first_search = 0;
  std::unique_ptr<char[]> file_buffer;
  uint32_t file_length = 0;
  int32_t type_id = 0;  // ScmCorrectorType

 private:
  // Cursor to the first mode of a document with one of the given roots;
  // false when sensor_modes holds no mode.
  [[nodiscard]] bool GoFirstMode(const char* function, bool register_roots);
  // From the mode under the cursor: on the model of the first value whose
  // name passes the test (true), or back on the mode (false).
  template <typename Match>
  [[nodiscard]] bool GoValueInMode(Match match);
  // Reads the GenTL-feature fields below the cursor.
  void ParseGenTLFeature(ScmGenTLFeature* feature);
  // Empties the document.
  void ClearDocument();
};

// Feature access through the bridge (a 4-byte value). -1009 for a null CAL
// context; a failing call is logged and returned.
[[nodiscard]] int32_t SCM2FGenTL_GetParamFloat(CAL_Context* cal_ctx, uint32_t feature_address, float* value);
[[nodiscard]] int32_t SCM2FGenTL_GetParamInt(CAL_Context* cal_ctx, uint32_t feature_address, uint32_t* value);
[[nodiscard]] int32_t SCM2FGenTL_SetParamInt(CAL_Context* cal_ctx, uint32_t feature_address, uint32_t value);

// The built-in calibration documents.
enum class ScmBuiltinDocument { kA, kB, kC, kD };
// The document's text (not terminated within length) and its length.
const char* SCM_GetBuiltinDocument(ScmBuiltinDocument document, uint32_t* length);
