// What several of the USB3 Vision tests share: the engine's success status,
// the device description fixture, and configuration descriptors put together
// by hand for the descriptor walks.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <libusb-1.0/libusb.h>

namespace u3vtest {

constexpr uint32_t kOk = 0;

// The device description the fixture folder holds, as text.
inline std::string Fixture() {
  std::ifstream in(std::string(KV_U3V_FIXTURES) + "/device_description.xml", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A configuration descriptor header; Finish fills in the total length once
// the interfaces and endpoints follow it.
inline std::vector<uint8_t> Config(uint8_t interfaces) {
  return {9, LIBUSB_DT_CONFIG, 0, 0, interfaces, 1, 0, 0x80, 50};
}
inline void Endpoint(std::vector<uint8_t>& out, uint8_t address,
                     uint8_t attributes = LIBUSB_TRANSFER_TYPE_BULK) {
  out.insert(out.end(), {7, LIBUSB_DT_ENDPOINT, address, attributes, 0x00, 0x04, 0});
}
inline std::vector<uint8_t> Finish(std::vector<uint8_t> config) {
  config[2] = static_cast<uint8_t>(config.size());
  config[3] = static_cast<uint8_t>(config.size() >> 8);
  return config;
}

}  // namespace u3vtest
