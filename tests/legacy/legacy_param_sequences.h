// The legacy kit cameras in the random parameter sequences
// (tests/matrix/param_sequences.h): each camera of the legacy failure sweep
// that the third-generation API opens on the kit, presented anew for every
// sequence the way the sweep presents it (legacy_sweep_camera.h) and opened
// the way its third-generation part opens it (legacy_sweep_kv3.h): through
// the camera API's enumerator, with the open's bandwidth measurement off.
// The sequences set the numeric names the API lists for the camera, with
// values from their ":min", ":max" and ":inc", and check the same
// invariants after every step (I4 only where images come: the kit streams
// a legacy camera's frames only for a test that starts its frame source or
// lets it stream by itself, which the sequences do for the zk line; the
// other families' acquisitions run without frames). Each camera is the row
// "kv3:<camera>" of the sequences' tables.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/legacy/legacy_sweep_camera.h"
#include "tests/legacy/legacy_sweep_kv3.h"
#include "tests/matrix/camera_matrix.h"

namespace legacy_sequences {

// The camera's row: "kv3" and the sweep camera's key ("kv3:zk_vita1300").
matrix::Row RowOf(const legacy_sweep::CameraSpec& spec);

// A sweep camera presented for one sequence: the kit camera behind the
// legacy harness and, while it is there, the open's bandwidth measurement
// off (as a user switches it off: the kit camera's transfers are not timed,
// so the measurement finds nothing).
class Presented {
 public:
  explicit Presented(const legacy_sweep::CameraSpec& spec);
  ~Presented();
  Presented(const Presented&) = delete;
  Presented& operator=(const Presented&) = delete;

  // Opens the camera through the API; "" or why not.
  std::string Open(KVHANDLE* handle);
  // Lets the kit camera stream by itself where its family's does (the zk
  // line: from the library's start of the data path, the frames the
  // camera's registers make, LegacyUsb3Camera::StreamOnAcquisition); false
  // for the other families.
  bool StreamFrames();
  legacy_sweep::SweepCamera& camera() { return camera_; }

 private:
  legacy_sweep::SweepCamera camera_;
  int32_t measure_ = 0;
  bool restore_ = false;
};

// The sweep cameras the API opens on the kit: every camera but the zf line
// (its sets wait for a mode load that does not complete on the kit camera)
// and those whose kvOpenDevice the sweep's table of open violations lists
// (`sweep_open`: "kv3:<camera>|open|kvOpenDevice").
std::vector<legacy_sweep::CameraSpec> Cameras(const std::map<std::string, std::string>& sweep_open);

// Hands the camera to the sequences (seq::Present): the camera is opened
// once to list its names, which are the numeric names of `names` the API
// lists for it less the process-wide and the measuring ones; the sensor's
// size is the camera's whole profile mode. "" or why that open failed.
std::string PresentToSequences(const legacy_sweep::CameraSpec& spec,
                               const std::vector<legacy_sweep::Kv3Name>& names);

}  // namespace legacy_sequences
