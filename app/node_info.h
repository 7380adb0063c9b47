// One entry of a camera's hardware path and one node of the hardware
// summary tree: a device between the host's root and a camera, or the
// camera itself, with its PCIe link figures and the marks of a link that
// runs below what the camera can use.
#pragma once

#include <cstdint>

struct nodeInfo {
  char identifier[128] = {};  // camera: serial number; device: scan node id
  uint8_t low_version = 0;
  uint8_t low_width = 0;
  uint8_t low_speed = 0;
  char device[128] = {};
  char user_id[128] = {};      // camera entry only
  char location_path[256] = {};  // camera entry only
  char version[32] = {};
  char width[32] = {};
  char max_width[32] = {};
  char speed[32] = {};
  char max_speed[32] = {};
  char payload[32] = {};
  char max_payload[32] = {};
  uint8_t is_camera = 0;
};

// Copies text into a field of the record: cut to size - 1, always terminated.
void CopyNodeText(char* field, unsigned size, const char* text);
template <unsigned N>
inline void CopyNodeText(char (&field)[N], const char* text) {
  CopyNodeText(field, N, text);
}
