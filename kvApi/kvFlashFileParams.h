// The get side of the camera flash file parameters of the third-generation
// API: "read_file_ffs", "ffs_file_name", "ffs_file_size", "free_ffs_size"
// and "used_ffs_size" (the zf, zk and ze families keep flash files; other
// families answer 106). The file is the one whose name the state block
// keeps (set through "ffs_file_name").
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;
struct kv3API_State;

// True for the families with flash files (1, 5 and 6).
[[nodiscard]] bool kv3API_HasFlashFiles(const kv3API_State* state);

// The kept file read into the value buffer within the size word. With
// size_query the size word (and, given room, the value buffer's first word)
// receives the file size. 112 no kept name; 106 other families; 103 a read
// that does not ask for type 2; else the file access's code.
[[nodiscard]] int32_t kv3API_GetReadFileFFS(ZTDEVICEHANDLE* handle, kv3API_State* state, bool size_query,
                              void* value, uint32_t* size, uint32_t* type);
// The kept file name as text (type 2, without terminator): 0, 104 when it
// does not fit, 106 other families.
[[nodiscard]] int32_t kv3API_GetFfsFileName(kv3API_State* state, void* value, uint32_t* size,
                              uint32_t* type);
// The kept file's size as a 32-bit word: 0, 106, 104 no room for the word,
// or the file access's code.
[[nodiscard]] int32_t kv3API_GetFfsFileSize(ZTDEVICEHANDLE* handle, kv3API_State* state, void* value,
                              uint32_t* size);
// Free (used false) or used space of the flash volume as a 32-bit word,
// type 0: 0, 106, 104, or the file access's code.
[[nodiscard]] int32_t kv3API_GetFfsVolumeSize(ZTDEVICEHANDLE* handle, kv3API_State* state, bool used,
                                void* value, uint32_t* size, uint32_t* type);
