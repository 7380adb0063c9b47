// A second process for the simulated-camera test of the GenTL-style updater:
// opens the simulated camera over the given flash file, verifies the FPGA1
// item against an image file, dumps the item and prints the camera's
// operation log text.
//
//   fapi_sim_reader <flash file> <serial number> <image file> <dump file>
//
// Exit status 0 when all of it worked; 1 with the error on standard error.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Libs/firmware/update/fw_update_lib/fw_camera_kvapi.h"
#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater_fapi.h"
#include "platform/kv_log.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fapi_sim_reader <flash> <serial> <image> <dump>\n");
    return 2;
  }
  TraceLevel = KV_DL_DISABLED;
  Simul_File_SetPath(argv[1]);
  // No bandwidth measurement at the opens: seconds of frames it does not need.
  int32_t measure = 0;
  kvSetParam(nullptr, "auto_bandwidth_calculation", &measure, sizeof(measure), kvTypeInteger);
  int32_t count = 1;
  kvSetParam(nullptr, "cam_simulators_count", &count, sizeof(count), kvTypeInteger);
  try {
    {
      FW_Updater_FAPI verifier;
      verifier.SelectCameraBySN(argv[2]);
      verifier.SetFirmwareType(10);
      verifier.SetFileName(argv[3]);
      verifier.VerifyFirmware();
    }
    {
      FW_Updater_FAPI dumper;
      dumper.SelectCameraBySN(argv[2]);
      dumper.SetFirmwareType(10);
      dumper.SetFileName(argv[4]);
      dumper.DumpFlash();
    }
    FwKvApiCamera camera;
    camera.OpenBySN(argv[2]);
    camera.SetFFSFileName(FW_Updater::kLogFlashFile);
    const int32_t size = camera.GetFFSFileSize();
    std::vector<char> archive(static_cast<size_t>(size > 0 ? size : 1));
    if (size > 0) camera.GetReadFileFFS(archive.data(), size);
    camera.Close();
    char* text = nullptr;
    size_t text_size = 0;
    FW_Updater::UnpackFwLog(archive.data(), static_cast<size_t>(size), &text, &text_size);
    if (text == nullptr) throw FW_Exception("the operation log does not unpack");
    std::printf("\nLOG<%s>\n", text);
    std::free(text);
  } catch (const FW_Exception& error) {
    std::fprintf(stderr, "%s\n", error.Text());
    return 1;
  } catch (const kvAPIplus_Exception& error) {
    error.PrintError();
    return 1;
  }
  count = 0;
  kvSetParam(nullptr, "cam_simulators_count", &count, sizeof(count), kvTypeInteger);
  return 0;
}
