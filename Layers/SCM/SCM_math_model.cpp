// The expression model of the calibration values.
#include <cstdarg>
#include <cstdio>

#include "Layers/SCM/SCM_corrector.h"

namespace {

[[noreturn]] void Throw(const char* format, ...) {
  char text[SCM_ERROR_TEXT_SIZE];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 199 characters and the terminator. ScmError copies the text, so the
  // local buffer may end with this function.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  throw ScmError(text);
}

}  // namespace

// Reserving all 64 places up front keeps push_back from moving the elements, whose value addresses
// and symbol texts the variables point to.
mathematical_model_t::mathematical_model_t() { elements.reserve(SCM_MAX_MODEL_ELEMENTS); }

mathematical_model_t::~mathematical_model_t() { Expr_Free(compiled); }

void mathematical_model_t::SetExpressionString(const char* text) {
  if (is_compiled) {
    Throw("mathematical_model_t::SetExpressionString() error in %s : expression already compiled",
          name.c_str());
  }
  const std::string value = text != nullptr ? text : "";
  // Exactly 1023 characters pass; 1024 are refused and the earlier expression stays.
  if (value.size() > SCM_MAX_EXPRESSION_LENGTH) {
    Throw("mathematical_model_t::SetExpressionString() error in %s : expression of %zu characters, "
          "more than %zu",
          name.c_str(), value.size(), SCM_MAX_EXPRESSION_LENGTH);
  }
  expression = value;
}

void mathematical_model_t::AddElement(const ScmModelElement& element) {
  // A compiled tree knows just the variables bound in Compile, so an element added later would not
  // be part of it.
  if (is_compiled || elements.size() >= SCM_MAX_MODEL_ELEMENTS) {
    Throw("mathematical_model_t::AddElement() error in %s : can not add another element",
          name.c_str());
  }
  if (element.name.size() > SCM_MAX_TEXT_LENGTH || element.symbol.size() > SCM_MAX_TEXT_LENGTH) {
    Throw("mathematical_model_t::AddElement() error in %s : element name or symbol longer than "
          "%zu characters",
          name.c_str(), SCM_MAX_TEXT_LENGTH);
  }
  elements.push_back(element);
}

void mathematical_model_t::Compile() {
  if (is_compiled && expression.empty()) {
    Throw("mathematical_model_t::GetModeledValue() error in %s : cannot compile", name.c_str());
  }
  const int count = static_cast<int>(elements.size());
  for (int i = 0; i < count; ++i) {
    // The variable takes the address of the element's value, not the number, so writing that value
    // changes the next evaluation without another Compile.
    variables[i] = Expr_Variable{elements[i].symbol.c_str(), &elements[i].value, EXPR_VARIABLE,
                                 nullptr};
  }
  int error = 0;
  Expr_Node* tree = Expr_Compile(expression.c_str(), variables, count, &error);
  if (tree == nullptr) {
    Throw("mathematical_model_t::Compile() parse error in %s (location: %d)", name.c_str(), error);
  }
  // The earlier tree is freed only once the new one exists; a parse error leaves it and
  // is_compiled as they were.
  Expr_Free(compiled);
  compiled = tree;
  is_compiled = true;
}

double mathematical_model_t::GetModeledValue() const {
  if (!is_compiled) {
    Throw("mathematical_model_t::GetModeledValue() error in %s : expression not compiled",
          name.c_str());
  }
  return Expr_Evaluate(compiled);
}

void mathematical_model_t::Reset() {
  // The tree goes before the elements it reads from. Clearing the flag lets the model be filled
  // again, and clearing the vector keeps its reserved places.
  Expr_Free(compiled);
  compiled = nullptr;
  is_compiled = false;
  expression.clear();
  name.clear();
  parser_version = 0;
  elements.clear();
  for (Expr_Variable& variable : variables) variable = Expr_Variable{};
}

bool mathematical_model_t::IsGenTLFeatureUsed(uint32_t feature_address) const {
  for (const ScmModelElement& element : elements) {
    // The kind is tested too because gentl_fid defaults to 0 in elements that read no feature, and
    // address 0 would match them.
    if (element.kind == SCM_ELEMENT_GENTL_FEATURE && element.gentl.gentl_fid == feature_address) {
      return true;
    }
  }
  return false;
}
