// The USB3 Vision device description (GenICam XML) read into the consumer's
// register list, as the device object does with the text it read from the
// camera's manifest.
#include <cstddef>
#include <cstdint>
#include <string>

#include "usb3vision/U3V_ConsumerRegisterList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  U3V_ConsumerRegisterList list;
  list.AddAll_Registers_From_DevDescription_XML(text.c_str());
  return 0;
}
