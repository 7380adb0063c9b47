// The camera set-up of the third-generation open: what the first open of a
// camera does after its hardware initialisation to bring the camera and the
// state block to their defaults (camera profile, family and sensor-mode
// tables, LUT, first mode, I/O, processing, family, buffer, HDR and trigger
// defaults, the first mode set and its wait, gain information, the
// acquisition mutex and the processing chain's bad-pixel list).
#pragma once

#include <cstdint>

#include "kvApi/kv3State.h"

// hardware_result is 0 (the profile is applied) or 52 (a handle without
// privileges on the context: no profile). Answers 0; 21 when the mode tables
// do not know the model id; the code of the legacy call that failed; an
// error of the automatic bandwidth set-up other than 52; or the code of the
// first mode set other than 52, with the API mutex released. On success the
// block holds a new AcquisitionMutex.
[[nodiscard]] int32_t kv3API_SetUpCamera(ZTDEVICEHANDLE* handle, kv3API_State* state,
                           int32_t hardware_result);

// Field buffers of the acquisition for the state's family, output depth and
// mode (sets AcqBufferSize, TransferSize and FieldBufferCount); answers the
// count handed to the camera. packet_size is the transport's packet size.
[[nodiscard]] uint32_t kv3API_DefaultFieldBuffers(kv3API_State* state, uint32_t packet_size);

// The open's HDR set-up by the state's model id: HdrSupported and
// HdrMaxKneepoints follow the model, whose defaults row is written and HDR
// switched off.
void kv3API_SetUpHdrDefaults(ZTDEVICEHANDLE* handle, kv3API_State* state);

extern "C" {

// Writes the HDR kneepoint defaults of row 0 (one kneepoint) or 1 (two) to
// the camera's extensions in their order; the first failing write ends the
// row and its code is answered.
[[nodiscard]] int32_t kv3API_ApplyHdrDefaults(ZTDEVICEHANDLE* handle, uint32_t row);

}  // extern "C"
