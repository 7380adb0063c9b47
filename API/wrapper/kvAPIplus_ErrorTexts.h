// The table of return-code texts of the camera API and the image-processing
// library, in table order (data: kvAPIplus_ErrorTexts.csv). The enumerator
// names stand in Include/kvFAPI/kvApiCodes.h and in the image-processing
// library; the table holds code and text only.
#pragma once

#include <cstddef>
#include <cstdint>

struct kvAPIplus_ErrorText {
  int32_t code;
  const char* text;
};

inline constexpr size_t kvAPIplus_ErrorTextCount = 118;

// Code 0 has two rows, "Function call succeeded" first; codes without a row
// are listed nowhere.
extern const kvAPIplus_ErrorText kvAPIplus_ErrorTexts[kvAPIplus_ErrorTextCount];

// The text of the first row whose code matches, or null.
const char* kvAPIplus_FindErrorText(int32_t code);
