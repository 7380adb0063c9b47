// The set chain's handlers for colour management, white balance, gamma,
// sharpness and the colour-correction matrix, and the software auto exposure
// and gain settings of a third-generation camera.
//
// Each runs after the row's family test, reader and range (see
// kvApi/kv3SetChain.h) with the API mutex held, and keeps it through. With
// the new processing chain colour management runs in the camera context's
// colour processor; otherwise through ztInitCMS / ztUninitCMS. The colour
// processor is handed the state block's copies of the profile paths, never
// the caller's text.
#pragma once

#include <cstdint>

#include "kvApi/kv3SetChain.h"

[[nodiscard]] int32_t kv3Set_CmsMode(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_CmsIntent(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_ApplyCms(Kv3SetCall& call);
// The profile paths read their text themselves: type 2 only (else 103); an
// empty text, a size above 4096 or a text that does not fit the 4096-byte
// field with its terminating zero answers 101 and changes nothing.
[[nodiscard]] int32_t kv3Set_InputCmsProfile(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_OutputCmsProfile(Kv3SetCall& call);

// White-balance coefficients, gamma, sharpness and the sixteen matrix
// elements: each stores its float in the state's filter record when it lies
// in the name's inclusive range, else 101.
[[nodiscard]] int32_t kv3Set_FilterValue(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_ManualWb(Kv3SetCall& call);
// 1 on a mono camera answers 101.
[[nodiscard]] int32_t kv3Set_AutoWb(Kv3SetCall& call);
// The camera's default matrix, read back into the state's matrix.
[[nodiscard]] int32_t kv3Set_DefaultColourMatrix(Kv3SetCall& call);

[[nodiscard]] int32_t kv3Set_AeAg(Kv3SetCall& call);
// The offsets and size of the AE/AG window, which must lie inside the
// region of interest (101 otherwise).
[[nodiscard]] int32_t kv3Set_AeAgWindow(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_ExposurePriority(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_AeMaxLimit(Kv3SetCall& call);
// Above the state's gain maximum: 101.
[[nodiscard]] int32_t kv3Set_AgMaxLimit(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_AeAgLevel(Kv3SetCall& call);
