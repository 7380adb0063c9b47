// The register list from a USB3 Vision camera's device description.
//
// The description is the camera's GenApi-style XML file. Only the features
// the camera stack knows by name (U3V_KnownFeatures.def) are looked at: for
// each, the register element its pValue names gives the camera address and
// length, its Min/Max/Inc/Settable children (or pMin/pMax/pInc and the
// <Feature>SettableReg register) give constants or limit registers, and an
// enumeration's EnumEntry children give its entries. The list itself is
// filled by U3V_ConsumerRegisterList::AddAll_Registers_From_DevDescription_XML.
//
// Register names taken out of the description never become XPath text: every
// lookup by name binds the name as an XPath variable.
#pragma once

#include <cstdint>

#include <pugixml.hpp>

#include "usb3vision/U3V_ConsumerRegisterList.h"

// ---- statuses ----
inline constexpr uint32_t U3V_STAT_DESCRIPTION_ERROR = 0x4011;
// GetGenAPIRegisterInfo: no register element of that name with an address
// and a length.
inline constexpr uint32_t U3V_DESCRIPTION_REGISTER_NOT_FOUND = 203;

// pugixml's default parse options (parse_cdata | parse_escapes |
// parse_wconv_attribute | parse_eol).
inline constexpr unsigned int U3V_DESCRIPTION_PARSE_OPTIONS = 116;
static_assert(U3V_DESCRIPTION_PARSE_OPTIONS == pugi::parse_default,
              "the description loads with pugixml's default options");

// Query kinds: the treatment a feature element gets.
enum U3V_DescriptionKind : uint32_t {
  U3V_KIND_INTEGER = 1,  // Integer and Boolean
  U3V_KIND_FLOAT = 3,
  U3V_KIND_STRING = 4,
  U3V_KIND_COMMAND = 5,
  U3V_KIND_ENUMERATION = 6,
};

struct U3V_DescriptionQuery {
  const char* xpath;
  uint32_t kind;
};

// In the order they are processed.
inline constexpr U3V_DescriptionQuery U3V_DESCRIPTION_QUERIES[] = {
    {"/RegisterDescription/Group/Integer", U3V_KIND_INTEGER},
    {"/RegisterDescription/Group/Boolean", U3V_KIND_INTEGER},
    {"/RegisterDescription/Group/Float", U3V_KIND_FLOAT},
    {"/RegisterDescription/Group/String", U3V_KIND_STRING},
    {"/RegisterDescription/Group/Command", U3V_KIND_COMMAND},
    {"/RegisterDescription/Group/Enumeration", U3V_KIND_ENUMERATION},
};

// ---- the known features ----

struct U3V_KnownFeature {
  const char* name;
  uint32_t key;
  uint32_t type;
};

inline constexpr U3V_KnownFeature U3V_KNOWN_FEATURES[] = {
#define U3V_KNOWN_FEATURE(name, key, type) {#name, key, type},
#define U3V_KNOWN_FEATURE_CAMERA_ONLY(name, key, type) {#name, key, type},
#include "usb3vision/U3V_KnownFeatures.def"
#undef U3V_KNOWN_FEATURE
#undef U3V_KNOWN_FEATURE_CAMERA_ONLY
};
inline constexpr uint32_t U3V_KNOWN_FEATURE_COUNT = 124;

// Rows of one register type in the table.
[[nodiscard]] constexpr uint32_t U3V_KnownFeatureCount(uint32_t type) {
  uint32_t count = 0;
  for (const U3V_KnownFeature& row : U3V_KNOWN_FEATURES) count += row.type == type ? 1 : 0;
  return count;
}

static_assert(sizeof(U3V_KNOWN_FEATURES) / sizeof(U3V_KNOWN_FEATURES[0]) ==
                  U3V_KNOWN_FEATURE_COUNT,
              "124 known features");
static_assert(U3V_KnownFeatureCount(U3V_REG_TYPE_INT32) == 53, "53 32-bit integer features");
static_assert(U3V_KnownFeatureCount(U3V_REG_TYPE_INT64) == 2, "2 64-bit integer features");
static_assert(U3V_KnownFeatureCount(U3V_REG_TYPE_FLOAT) == 9, "9 float features");
static_assert(U3V_KnownFeatureCount(U3V_REG_TYPE_STRING) == 10, "10 string features");
static_assert(U3V_KnownFeatureCount(U3V_REG_TYPE_COMMAND) == 8, "8 command features");
static_assert(U3V_KnownFeatureCount(U3V_REG_TYPE_ENUM) == 42, "42 enumeration features");

// The row of a feature name, or null.
const U3V_KnownFeature* U3V_FindKnownFeature(const char* name);

// ---- lookups in a loaded description ----

// Reads a number: hexadecimal when the text contains an 'x' (a leading "0x"
// is accepted), else decimal; an empty or missing text gives 0.
[[nodiscard]] uint32_t ParseRegisterNumber(const char* text);

// Finds /RegisterDescription/Group/<kind>[@Name = name]/<child> and parses
// the child's text; false when there is no such element. kind and child are
// the caller's own element names; the register name is bound as a variable.
[[nodiscard]] bool GetSelectedRegisterValue(const pugi::xml_document& document, const char* kind,
                              const char* name, const char* child, uint32_t* value);

// Address and length of the IntReg, FloatReg or StringReg (tried in that
// order) named name that has both; 0, or 203 with a warning line. Both
// outputs start at 0.
[[nodiscard]] uint32_t GetGenAPIRegisterInfo(const pugi::xml_document& document, const char* name,
                               uint32_t* address, uint32_t* length);

enum U3V_LimitSource : uint32_t {
  U3V_LIMIT_NONE = 0,
  U3V_LIMIT_CONSTANT = 1,
  U3V_LIMIT_REGISTER = 2,
};

// A limit of a feature element ("Max", "Min", "Inc" or "Settable"): a child
// of that name gives a constant; else pMax/pMin/pInc, or for "Settable" the
// register <feature name>SettableReg, gives a register address.
[[nodiscard]] uint32_t GetLimitValueOrRegister(const pugi::xml_document& document, const pugi::xml_node& feature,
                                 const char* limit, uint32_t* value);
