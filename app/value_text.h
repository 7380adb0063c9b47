// Number and version texts as the diagnosis reads them.
#pragma once

// Skips one leading "x", then reads a decimal number with sscanf ("%d" /
// "%f"). Throws std::runtime_error "Error: couldn't convert the value %s to
// int" (or "... to float") with the whole text when none can be read.
[[nodiscard]] int ParseIntText(const char* text);
float ParseFloatText(const char* text);

// Compares dotted versions token by token as decimal integers (atoi); the
// shorter token count decides how many are compared; mode 1 compares only
// the first token. Answers -1, 0 or 1; a null text prints
// "kvCam_Controller::CompareVersionString ERROR: Invalid parameter" and
// answers -1.
[[nodiscard]] int CompareVersionString(const char* a, const char* b, int mode);
