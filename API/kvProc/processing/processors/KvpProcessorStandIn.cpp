// Stand-in for the processor types whose processor is not built yet: it
// installs the default slot set, so a stage of such a type refuses every
// format pair and cannot process. Each processor, once built, replaces its
// row of processor_types.def with its own fill function.
#include "API/kvProc/processing/ImageProcessor.h"

void KvpProcessorStandIn_Fill(ImageProcessor* stage) { ImageProcessor_Default_Fill(stage); }
