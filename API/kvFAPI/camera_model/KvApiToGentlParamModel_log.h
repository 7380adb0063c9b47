// Failure messages of the parameter model's handlers: the failed call's
// code is returned as it came, after the source path, the operation and the
// source line. Handlers of the model's source and the generated accessors of
// its header print different paths.
#pragma once

#include <cstdint>

// "kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/
// KvApiToGentlParamModel <operation>/Line:<line>", then code.
[[nodiscard]] int32_t KvModelFail(int32_t code, const char* operation, int line);
// The same with the generated header's path
// ("../Include/kvFAPI/camera_model/KvApiToGentlParamModel-gen").
[[nodiscard]] int32_t KvModelHeaderFail(int32_t code, const char* operation, int line);
// The same with the initialisation source's path
// ("../API/kvFAPI/camera_model/KvApiToGentlParamInitaialize").
[[nodiscard]] int32_t KvModelInitFail(int32_t code, const char* operation, int line);
