// Slot functions that many processor types install unchanged: the slot with
// nothing to do, the release of a private block that owns nothing else,
// and the two format checks over one fixed list of conversions.
#pragma once

#include <cstdint>
#include <iterator>

#include "API/kvProc/processing/ImageProcessor.h"

// Does nothing and answers KVPR_OK.
[[nodiscard]] int32_t ProcessorSlots_Ok(ImageProcessor* stage);

// Frees the stage's private block and forgets it; answers KVPR_OK.
[[nodiscard]] int32_t ProcessorSlots_FreePrivateData(ImageProcessor* stage);

// The format slots of a processor whose conversions are the pair list
// `Pairs`; `Id` names the processor in the refusal messages.
template <const char* Id, const auto& Pairs>
struct FormatPairSlots {
  [[nodiscard]] static int32_t IsCapableProcessingFormats(ImageProcessor* stage, uint32_t input,
                                            uint32_t output) {
    return stage->IsFormatSupported(Id, input, output, Pairs, std::size(Pairs));
  }

  [[nodiscard]] static int32_t IsInputFormatSupported(ImageProcessor* stage, uint32_t input, uint32_t* output) {
    return stage->IsFormatSupported(Id, input, output, Pairs, std::size(Pairs));
  }
};
