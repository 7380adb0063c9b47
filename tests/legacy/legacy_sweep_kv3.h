// The third-generation API's calls as a source of the failure sweep
// (legacy_sweep.h): the sweep's kit camera opened through the camera API's
// enumerator (kvGetNumberDevices, kvOpenDevice by its index), and every
// name of the API's parameter-name table that the API lists for the camera:
// the names the supported-parameter table gives the camera's model (the
// ":settable" query answers 0) or, for a model the table has no rows for,
// the names whose read answers in a clean run. Each listed name is a getter
// (kvGetParam with the name's own value type); each that takes a number
// (integer, float, enumeration, boolean) is a setting with two values: its
// present value and another inside the range the API answers for it
// (":min", ":max", ":inc"; an enumeration without limits: its neighbours).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApiTypes.h"
#include "tests/legacy/legacy_sweep.h"

namespace legacy_sweep {

// One name of the parameter-name table: the name and its value kind
// (0 integer, 1 float, 2 text, 3 enumeration, 4 boolean, 5 command,
// 6 64-bit integer).
struct Kv3Name {
  std::string name;
  uint32_t kind = 0;
};

// The rows of the parameter-name table file (columns name,kind).
std::vector<Kv3Name> Kv3NamesFrom(const std::string& path);

// What the source found on the camera's first open.
struct Kv3Listing {
  bool from_table = false;  // the supported-parameter table lists the model
  std::vector<std::string> listed;    // the names listed for the camera
  std::vector<std::string> unsteady;  // listed names whose reads differ unprovoked
};

// The setting's and the getter's call names of a parameter name.
std::string Kv3SetName(const std::string& name);
std::string Kv3GetName(const std::string& name);

// Names that set process-wide values, not the camera's: neither the sweep
// nor the sequences set them.
bool Kv3Global(const std::string& name);

// Names whose read measures over real time (the bus bandwidth: the
// bus-speed thread streams for a second): a sample leaves them out.
const std::vector<std::string>& Kv3MeasuringNames();

// The sweep camera's place in the camera API's enumerator list, the kit's
// product row naming a model the API serves; false when it is not listed.
bool Kv3Index(SweepCamera& camera, uint32_t* index);

// Opens the sweep camera through the camera API's enumerator
// (kvGetNumberDevices, kvOpenDevice by the camera's index), the kit's
// product row naming a model the API serves: "" and the handle in *handle,
// or why it did not open. The caller's clock is the one the open's waits
// run on.
std::string Kv3Open(SweepCamera& camera, KVHANDLE* handle);

// The names the API lists for the open camera, of `names`.
Kv3Listing Kv3List(KVHANDLE handle, const std::vector<Kv3Name>& names);

// The source over `names`; `listing` (may be null) receives what the first
// open found and must outlive the source. The names in `no_getter` get no
// getter (they are neither read for the state nor swept as getters).
CallSource Kv3Source(std::vector<Kv3Name> names, Kv3Listing* listing,
                     std::vector<std::string> no_getter = {});

}  // namespace legacy_sweep
