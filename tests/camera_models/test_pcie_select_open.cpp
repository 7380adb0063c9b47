// PCIe cameras of the kit opened through the public camera API while sensor
// initialisation is disabled: the model select of the camera's row installs
// the common and the PCIe common handlers, so the open camera, whose
// connection status the camera API asks before each read, answers its image
// format and its serial number. The program reaches the product only
// through libkvapi.so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/support/fake_hw/kit_cameras.h"
#include "tests/support/kvapi_params.h"

namespace {

using kvtest::SetGlobal;
using kvtest::WorkingFolder;
using kvtest::GetInt;

std::string GetText(KVHANDLE h, const char* name, int32_t* code) {
  char text[256] = {};
  uint32_t size = sizeof(text);
  uint32_t type = kvTypeString;
  *code = kvGetParam(h, name, text, &size, &type);
  return text;
}

// Sensor initialisation disabled, and no open that measures the bus by
// streaming, for the life of the object; the defaults afterwards.
class SensorInitDisabled {
 public:
  SensorInitDisabled() {
    SetGlobal("auto_bandwidth_calculation", 0);
    SetGlobal("cam_sensor_init_disabled", 1);
  }
  ~SensorInitDisabled() {
    SetGlobal("cam_sensor_init_disabled", 0);
    SetGlobal("auto_bandwidth_calculation", 1);
  }
};

struct Case {
  uint32_t model_id;
  const char* what;
  // The image the open camera answers when its sensor file sets its own at
  // Initialize (0: the kit camera's, the definition's power-up image).
  uint32_t width = 0;
  uint32_t height = 0;
};

// Selects of different sensor files: one that stores itself for the rebuild,
// a LUX330 select that does not, the two whose sensor fill runs the PCIe
// common handlers, a scientific model with a camera CPU (whose Initialize
// stores the sensor's 9472 x 6380 image, also with sensor initialisation
// disabled) and the fallback row's model.
const Case kCases[] = {
    {1373, "IMX542 family"},     {154, "LUX330"},          {1867, "GCINE4349"},
    {1846, "HYDRA 3DP"},         {1961, "scientific IMX455", 9472, 6380}, {133, "CMV20000"},
    {2027, "IMX927"},
};

class PcieSelectOpen : public ::testing::TestWithParam<Case> {};

TEST_P(PcieSelectOpen, AnswersTheImageFormatAndTheCameraIdentity) {
  const Case& c = GetParam();
  SensorInitDisabled init_disabled;
  SetGlobal("cam_simulators_count", 0);
  std::unique_ptr<fakehw::KitCamera> kit = fakehw::PresentPcieCamera(c.model_id);
  ASSERT_NE(kit, nullptr) << c.what;
  ASSERT_FALSE(kit->serial().empty()) << c.what;
  WorkingFolder folder(kit->working_files());

  uint32_t count = 0;
  ASSERT_EQ(kvGetNumberDevices(&count), KV_OK);
  uint32_t index = count;
  for (uint32_t i = 0; i < count; ++i) {
    char serial[256] = {};
    if (kvGetDeviceInfoString(i, "device_sn", serial, sizeof(serial)) == KV_OK &&
        kit->serial() == serial) {
      index = i;
    }
  }
  ASSERT_LT(index, count) << c.what << ": serial " << kit->serial() << " not listed";

  KVHANDLE h = nullptr;
  ASSERT_EQ(kvOpenDevice(index, &h), KV_OK) << c.what;
  int32_t width = 0, height = 0, format = 0;
  EXPECT_EQ(GetInt(h, "width", &width), KV_OK) << c.what;
  EXPECT_EQ(GetInt(h, "height", &height), KV_OK) << c.what;
  EXPECT_EQ(GetInt(h, "transport_pixel_format", &format), KV_OK) << c.what;
  EXPECT_EQ(static_cast<uint32_t>(width), c.width != 0 ? c.width : kit->width()) << c.what;
  EXPECT_EQ(static_cast<uint32_t>(height), c.height != 0 ? c.height : kit->height()) << c.what;
  EXPECT_EQ(static_cast<uint32_t>(format), kit->pixel_format()) << c.what;
  // The serial number as the PCIe common handler reads it from the camera.
  int32_t code = -1;
  EXPECT_EQ(GetText(h, "device_sn", &code), kit->serial()) << c.what;
  EXPECT_EQ(code, KV_OK) << c.what;
  EXPECT_EQ(kvCloseDevice(h), KV_OK) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Rows, PcieSelectOpen, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "Model" + std::to_string(info.param.model_id);
                         });

}  // namespace
