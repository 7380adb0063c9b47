// Data linked into the legacy library (timing profiles, cooling settings, the
// USB controller's reset image and the camera manifest text), found by a
// numeric resource id, and the reader that cuts one camera model's register
// description out of the manifest text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os_layer.h"

struct ZTDEVICEHANDLE;

// Resource ids with a meaning.
constexpr uint32_t kResourceManifest = 140;
constexpr uint32_t kResourceFx3ResetImage = 141;

// True for an id that can carry a resource: 4 to 6, 101 to 116, 122 to 124
// and 127 to 141.
[[nodiscard]] bool ztIsResourceId(uint32_t id);

// One linked data block: its bytes run from start to end. Each block is
// followed in memory by one zero byte that is not part of it.
struct ZtResource {
  uint32_t id;
  const uint8_t* start;
  const uint8_t* end;
};

struct ZtResourceTable {
  const ZtResource* entries;
  size_t count;
};

// The table linked into the library (generated from data/legacy/resources.txt).
extern "C" const ZtResourceTable kvLegacyBuiltInResources;

// Replaces the table the look-ups use (null restores the linked one) and
// answers the previous; for tests and tools.
const ZtResourceTable* ztSetResourceTable(const ZtResourceTable* table);

extern "C" {

// Address of the resource, or null.
const void* FindResource(uint32_t id);
// Size in bytes, 0 for an id without a resource. The module is ignored.
[[nodiscard]] DWORD SizeofResource(void* module, uint32_t id);
// Address of the resource (as FindResource).
const void* LoadResource(void* module, uint32_t id);

}  // extern "C"

// The reader of the camera manifest text.
struct ManifestResource {
  void* module;          // always null
  const char* text;      // the loaded manifest text
  uint32_t camera_id;    // model id to look for
  size_t size;           // bytes of the text (searches stay inside it)
};

[[nodiscard]] int32_t ManifestResource_Load(ManifestResource* reader);
[[nodiscard]] int32_t ManifestResource_SetCameraId(ManifestResource* reader, uint32_t id);
// Copies the document of the reader's camera id, preceded by an XML
// declaration, into buffer; with a null buffer only the needed size is
// written to *size.
[[nodiscard]] int32_t ManifestResource_Extract(ManifestResource* reader, char* buffer,
                                 uint32_t* size);
void ManifestResource_Free(ManifestResource* reader);

extern "C" {

// The manifest of the handle's camera model (size query with a null buffer).
[[nodiscard]] int32_t ztGetDeviceManifest(ZTDEVICEHANDLE* handle, char* buffer,
                            uint32_t* size);
// The numeric model id of the handle's camera.
[[nodiscard]] int32_t ztGetModelID(ZTDEVICEHANDLE* handle, uint32_t* model_id);

}  // extern "C"
