// Feature identifiers of the GenTL-style port: FGenTL_FID_<feature> is the
// address of the feature's value register, with _Settable, _Min and _Max for
// its settable-check, minimum and maximum registers where it has them.
// Generated from the feature register map at build time.
#pragma once

#include "API/kvGenTL/Layer_03_bottom/fgentl_feature_ids.gen.h"
