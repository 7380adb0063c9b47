// INI profiles read through the profile-string calls (config.ini and the
// legacy library's settings files).
#include <cstddef>
#include <cstdint>

#include "platform/os_layer.h"
#include "tests/fuzz/fuzz_support.h"

// Saves the input to a scratch file and looks up four fixed section and key pairs in it, each as a
// string with two sizes of room and as an integer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = kvfuzz::WriteScratchFile("profile.ini", data, size);
  char out[256];
  static const char* const kKeys[][2] = {
      {"TrelNova\\zt40api", "usb20pktsize"}, {"general", "debug_level"}, {"section", "key"}, {"a", "b"}};
  for (const auto& key : kKeys) {
    GetPrivateProfileString(key[0], key[1], "none", out, sizeof(out), path.c_str());
    // The default "none" needs 5 bytes with its terminator, so even a missing key does not fit
    // this room of 4.
    GetPrivateProfileString(key[0], key[1], "none", out, 4, path.c_str());
    GetPrivateProfileInt(key[0], key[1], -1, path.c_str());
  }
  return 0;
}
