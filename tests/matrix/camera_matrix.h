// The camera matrix: every camera model the product knows, put on its bus by
// the kit and driven through the public C interface the way a user program
// drives it. Each row ends at the first step that fails, with that step's
// code; a row that passes every step ends at "done" with 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fake_hw/kit_cameras.h"
#include "tests/support/kvapi_params.h"

namespace matrix {

// The steps of a row, in the order they run.
enum class Step {
  kEnumerate,        // listed by kvGetNumberDevices under its serial number
  kOpenByIndex,      // kvOpenDevice, then kvCloseDevice
  kOpenBySerial,     // kvOpenDeviceBy with the serial number
  kSupported,        // the supported-parameter table agrees with the opened camera
  kRead,             // width, height, pixel format, exposure, device serial
  kExposure,         // exposure set and read back
  kStart,            // kvStartAcquisition under the safe buffer policy
  kImages,           // 20 images (a large frame's light form: enough to wrap the ring):
                     // frame numbers in order, sizes as the format says
  kStop,             // kvStopAcquisition
  kClose,            // kvCloseDevice
  kThirdGeneration,  // legacy cameras: listed, opened and closed by the third-generation calls
  kDone,
};

const char* StepName(Step step);
bool StepFromName(const std::string& name, Step* step);

// Codes of the runner's own findings (the product answered 0 but the result
// is wrong); product codes are the camera API's.
constexpr int32_t kNotListed = -9001;      // no device with the row's serial number
constexpr int32_t kWrongValue = -9002;     // a value read differs from what the camera holds
constexpr int32_t kOutOfOrder = -9003;     // frame numbers not rising
constexpr int32_t kWrongSize = -9004;      // image size not as format and line padding say
constexpr int32_t kNotReadBack = -9005;    // exposure set but another value read back
constexpr int32_t kListedTwice = -9006;    // more than one device with the row's serial number
constexpr int32_t kNoRows = -9007;         // the model has no supported-parameter rows
constexpr int32_t kNotRefused = -9008;     // a value or name without a row was not refused
constexpr int32_t kKitFaults = -9009;      // the camera refused requests on the row's steps

struct Row {
  std::string model;      // model id, or the family / kind for rows without one
  std::string interface;  // "PCIe", "USB", "U3V", "USB2.0", "USB3.0", "virtual", "simulated"
  std::string name;       // model select, group or family
};

// How gtest shows a row.
inline void PrintTo(const Row& row, std::ostream* out) {
  *out << row.interface << ":" << row.model << " (" << row.name << ")";
}

struct Outcome {
  Step step = Step::kEnumerate;
  int32_t code = 0;
  std::string detail;  // what the runner saw, for the printout
  // The row's images were taken in the light form (large frames).
  bool light = false;
};

// Kit cameras whose frames have more pixels than this run every step, but
// take their images in a light form unless the run sets
// KV_MATRIX_LARGE_FRAMES=1: as transport data (no conversion on the host)
// and only as many as wrap the ring of buffers once. Their 20 images in the
// camera's own format take the sanitizer build from a quarter of a minute
// to two minutes each row (every frame filled by the kit and processed,
// most of them demosaiced, by the host), more than the suite's time allows
// for every run.
constexpr uint64_t kLargeFramePixels = 40'000'000;

// True when the run takes large frames in their full form.
bool LargeFramesInFull();

struct Expectation {
  Step step = Step::kDone;
  int32_t code = 0;
  std::string owner;
};

// All rows, generated from the product's tables plus the kit's other cameras.
std::vector<Row> AllRows();
std::string RowKey(const Row& row);  // "<interface>:<model>"

// expected.csv: model id, interface, step, code, owner. Throws on a
// malformed line or a key listed twice.
std::map<std::string, Expectation> ReadExpectations(const std::string& path);

// The cells of one line of a table file (a quoted cell may hold commas, a
// doubled quote inside quotes is one quote).
std::vector<std::string> SplitCsv(const std::string& line);

// One row of the product's built-in supported-parameter table, as the build
// generated it; SupportedRows() holds them all, in table order.
struct SupportedRow {
  uint32_t model_id;
  const char* name;
  uint32_t kind;
  int32_t value;
};
const std::vector<SupportedRow>& SupportedRows();

// How the row's camera is put on its bus and found in the device list.
struct Presentation {
  std::unique_ptr<fakehw::KitCamera> kit;
  std::string serial;       // found by this serial number when not empty
  std::string device_type;  // otherwise by this device type (the first one listed)
  bool third_generation = false;
};
// Puts the row's camera on its bus (null kit for the rows without a kit
// camera) with the global settings the matrix runs it under, set back when
// globals ends.
Presentation PresentRow(const Row& row, kvtest::ScopedGlobals* globals);

// Bytes of a delivered image of the format (KV_FRM_*) and pixel count, with
// the camera's transport format for transport data; 0 for a format the
// check does not know.
uint64_t ImageDataBytes(uint32_t frm, uint32_t transport_format, uint64_t pixels);

// Puts the row's camera on its bus, runs every step through the public
// interface and takes the camera away again.
Outcome RunRow(const Row& row);

// The outcome of a row with the requests the kit's camera refused on the
// way: each goes into the detail, and the row fails with kKitFaults at the
// step it reached (a row that stopped keeps its code in the detail).
Outcome WithKitFaults(Outcome outcome, const std::vector<std::string>& faults);

// The exposure check of a camera that sets the exposure it is asked for.
// The camera realises a point of its exposure grid, one step of which is
// `step` (us): each read-back lies within one step of its target, at least
// 1 us (the exposure is set and read in microseconds), or 1 % of the target
// when the camera has no grid (step 0). Two targets are set: another value
// inside [low, high] (half the present one, else twice it, else the middle
// of the range; on a grid too coarse to tell that from the present value,
// three steps away, else the end of the range furthest from it), then the
// present value again; the one further up reads back further up (or, a
// range too narrow for targets more than two steps apart, not lower).
// set_and_read sets a target and answers the value read back; its false
// stops the check with no failure text of its own (the caller reports the
// failed call).
struct ExposureCheck {
  std::string failure;   // what the camera did; "" when it passes
  bool stopped = false;  // set_and_read failed
};
ExposureCheck CheckExposure(float value, float low, float high, float step,
                            const std::function<bool(float target, float* back)>& set_and_read);

// One step of the exposure grid of a camera whose sensor counts the
// exposure in a unit coarser than the 1 us increment it reports: the unit
// its sensor file computes from the sensor clock (Hz), the bit depth and
// the number of output channels; 0 for any other model, or when a value it
// needs is 0 (not known).
double ExposureCountUs(int32_t model_id, double clock_hz, int32_t bit_depth, int32_t channels);

// The supported-parameter agreement check: the rows it covers are the
// first row of each handler family (a PCIe model select without its model
// id, a USB model group) that streams in the expectations.
std::string FamilyOf(const Row& row);
std::vector<Row> AgreementRows(const std::map<std::string, Expectation>& expected);

// What the agreement check of one row found: every disagreement between
// the model's rows of the built-in supported-parameter table and what the
// opened camera takes, each naming the model, the name and the value.
struct Agreement {
  std::string failure;  // the check could not run: the step and its code
  std::vector<std::string> disagreements;
  std::string images_skipped;  // why no image was taken (frames too large)
};

// Opens the row's camera with a table in force that lets every name and
// value through, so the camera alone answers, and compares: the image
// formats it takes with the model's listed ones; the downsampling factors
// it takes (the set answers 0, width and height shrink by the factor, and
// so does a delivered image) with the listed factors; and after each image
// format it takes, that the current image data bit depth, packing type and
// tap count answer ":settable" 0 from the built-in table.
Agreement CheckAgreement(const Row& row);

}  // namespace matrix
