// The register list from the device description (see U3V_DevDescription.h).
#include "usb3vision/U3V_DevDescription.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"

// Every feature the GenTL feature map serves keeps the key the map gives it.
#define U3V_KNOWN_FEATURE(name, key, type)                   \
  static_assert(FGenTL_FID_##name == (key), "key of " #name \
                                            " differs from the feature map");
// Camera-only features expand to nothing here, so their keys are not compared with the feature
// map.
#define U3V_KNOWN_FEATURE_CAMERA_ONLY(name, key, type)
#include "usb3vision/U3V_KnownFeatures.def"
#undef U3V_KNOWN_FEATURE
#undef U3V_KNOWN_FEATURE_CAMERA_ONLY

namespace {

// Search order of GetGenAPIRegisterInfo: the first kind that yields both an address and a length
// wins.
constexpr const char* kRegisterKinds[] = {"IntReg", "FloatReg", "StringReg"};
constexpr const char* kNameVariable = "name";
// Longest register name that is looked up for Settable. The suffix takes 11 characters, so a
// feature name may have up to 188.
constexpr size_t kEntryNameLimit = 199;  // <feature>SettableReg

void LogErrorText(const char* text) {
  KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:\"%s\"\n", text);
}

// "0x%x" for text that contains an 'x', else a decimal integer.
[[nodiscard]] uint32_t ParseEnumValue(const char* text) {
  // Missing or unreadable text counts as 0. Decimals pass through a signed int, so "-1" becomes
  // 0xFFFFFFFF, while "0x10" gives 16 and "10" gives 10.
  if (text == nullptr) return 0;
  unsigned int value = 0;
  if (std::strchr(text, 'x') != nullptr) {
    if (std::sscanf(text, "0x%x", &value) != 1) return 0;
    return value;
  }
  int decimal = 0;
  if (std::sscanf(text, "%d", &decimal) != 1) return 0;
  return static_cast<uint32_t>(decimal);
}

// Adds the entries of an enumeration element; false when one is not stored.
[[nodiscard]] bool AddEnumEntries(Reg* reg, const pugi::xml_node& feature) {
  for (pugi::xml_node entry = feature.child("EnumEntry"); entry;
       entry = entry.next_sibling("EnumEntry")) {
    const pugi::xml_node value = entry.child("Value");
    // An entry without a Value element ends the list; the entries before it stay and the result is
    // still true.
    if (!value) break;
    const char* entry_name = entry.first_attribute().value();
    reg->AddEnumEntry(entry_name, ParseEnumValue(value.child_value()));
    // AddEnumEntry returns nothing, so looking the name up again is the only way to learn here
    // whether it was stored. An entry has room for U3V_MAX_ENUM_ENTRIES (100) of them.
    if (!reg->IsEnumEntryName(entry_name)) {
      LogErrorText("Error creating new consumer register\\n");
      return false;
    }
  }
  return true;
}

// A limit goes to the entry's constant or to its register address.
void StoreLimit(const pugi::xml_document& document, const pugi::xml_node& feature,
                const char* limit, uint32_t* constant, uint32_t* address) {
  // With U3V_LIMIT_NONE neither target is written, so the entry keeps the values it had when
  // NewRegister handed it out.
  uint32_t value = 0;
  const uint32_t source = GetLimitValueOrRegister(document, feature, limit, &value);
  if (source == U3V_LIMIT_CONSTANT) *constant = value;
  if (source == U3V_LIMIT_REGISTER) *address = value;
}

}  // namespace

const U3V_KnownFeature* U3V_FindKnownFeature(const char* name) {
  if (name == nullptr) return nullptr;
  // Exact, case-sensitive match. The result points into the table itself, so callers must not free
  // it.
  for (const U3V_KnownFeature& row : U3V_KNOWN_FEATURES) {
    if (std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

uint32_t ParseRegisterNumber(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  // An 'x' anywhere selects hexadecimal, and %x accepts the 0x prefix: "0x10" gives 16, "10" gives
  // 10.
  if (std::strchr(text, 'x') != nullptr) {
    unsigned int value = 0;
    if (std::sscanf(text, "%x", &value) != 1) return 0;
    return value;
  }
  // Read as 64 bits, then cut to the low 32: "4294967297" gives 1 and "-1" gives 0xFFFFFFFF.
  long long value = 0;
  if (std::sscanf(text, "%lld", &value) != 1) return 0;
  return static_cast<uint32_t>(value);
}

bool GetSelectedRegisterValue(const pugi::xml_document& document, const char* kind,
                              const char* name, const char* child, uint32_t* value) {
  if (kind == nullptr || name == nullptr || child == nullptr || value == nullptr) return false;
  char query_text[256];
  // For the kind IntReg and the child Address this gives
  // /RegisterDescription/Group/IntReg[@Name=$name]/Address, which matches only registers directly
  // inside a Group. The register name is bound as a variable, so quotes in it cannot change the
  // query. A path that does not fit the buffer is refused rather than run truncated.
  const int length = std::snprintf(query_text, sizeof query_text,
                                   "/RegisterDescription/Group/%s[@Name=$%s]/%s", kind,
                                   kNameVariable, child);
  if (length < 0 || static_cast<size_t>(length) >= sizeof query_text) return false;
  // The query keeps a pointer to this set, so the set must be declared first and outlive it.
  pugi::xpath_variable_set variables;
  variables.set(kNameVariable, name);
  const pugi::xpath_query query(query_text, &variables);
  if (!query) return false;
  const pugi::xpath_node found = query.evaluate_node(document);
  // Only a missing element counts as not found; one with empty text succeeds with the value 0.
  if (!found.node()) return false;
  *value = ParseRegisterNumber(found.node().child_value());
  return true;
}

uint32_t GetGenAPIRegisterInfo(const pugi::xml_document& document, const char* name,
                               uint32_t* address, uint32_t* length) {
  *address = 0;
  *length = 0;
  for (const char* kind : kRegisterKinds) {
    // Locals hold the pair until both parts are found, so a register with an address but no length
    // leaves the caller's zeros in place.
    uint32_t found_address = 0;
    uint32_t found_length = 0;
    if (GetSelectedRegisterValue(document, kind, name, "Address", &found_address) &&
        GetSelectedRegisterValue(document, kind, name, "Length", &found_length)) {
      *address = found_address;
      *length = found_length;
      return 0;
    }
  }
  KV_LOG(KV_DL_WARNING,
         "U3V_Consumer Warning: GetGenAPIRegisterInfo register address or length not found "
         "(name:'%s')\n",
         name != nullptr ? name : "");
  return U3V_DESCRIPTION_REGISTER_NOT_FOUND;
}

uint32_t GetLimitValueOrRegister(const pugi::xml_document& document, const pugi::xml_node& feature,
                                 const char* limit, uint32_t* value) {
  // A constant in the feature itself takes precedence over a register. When neither is found,
  // value is left untouched.
  const pugi::xml_node constant = feature.child(limit);
  if (constant) {
    *value = ParseRegisterNumber(constant.child_value());
    return U3V_LIMIT_CONSTANT;
  }
  // The length must exist for the lookup to succeed but is then dropped: GetValueLinked takes the
  // width of a limit from the entry's own type.
  uint32_t address = 0;
  uint32_t length = 0;
  if (std::strcmp(limit, "Settable") == 0) {
    // Settable has no pointer element; its register is found by naming convention, so a feature
    // "Gain" looks for "GainSettableReg".
    std::string register_name = feature.first_attribute().value();
    register_name += "SettableReg";
    if (register_name.size() > kEntryNameLimit) return U3V_LIMIT_NONE;
    if (GetGenAPIRegisterInfo(document, register_name.c_str(), &address, &length) != 0) {
      return U3V_LIMIT_NONE;
    }
    *value = address;
    return U3V_LIMIT_REGISTER;
  }
  // The other limits are linked by an element whose text names the register: "Max" is looked up
  // through "pMax".
  const std::string pointer_name = std::string("p") + limit;
  const pugi::xml_node pointer = feature.child(pointer_name.c_str());
  if (!pointer) return U3V_LIMIT_NONE;
  if (GetGenAPIRegisterInfo(document, pointer.child_value(), &address, &length) != 0) {
    return U3V_LIMIT_NONE;
  }
  *value = address;
  return U3V_LIMIT_REGISTER;
}

// Runs the queries in table order and appends one entry per known feature, first resolving its
// value register, then its limits. Names are copied into the entries, so nothing in the list
// refers to the document after the return.
uint32_t U3V_ConsumerRegisterList::AddAll_Registers_From_DevDescription_XML(
    const char* description) {
  // The document lives on this stack frame: it is released on every path.
  pugi::xml_document document;
  // strlen must not receive null, so a null description is parsed as empty text.
  const char* text = description != nullptr ? description : "";
  const pugi::xml_parse_result loaded = document.load_buffer(
      text, std::strlen(text), U3V_DESCRIPTION_PARSE_OPTIONS, pugi::encoding_auto);
  if (!loaded) {
    KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:XML Load Error - result: %s - mesh name %s\n",
           loaded.description(), document.child("mesh").attribute("name").value());
    return U3V_STAT_DESCRIPTION_ERROR;
  }

  for (const U3V_DescriptionQuery& query : U3V_DESCRIPTION_QUERIES) {
    const pugi::xpath_node_set features = document.select_nodes(query.xpath);
    for (const pugi::xpath_node& selected : features) {
      const pugi::xml_node feature = selected.node();
      // The name is the first attribute, whatever that attribute is called, so the attribute order
      // in the description matters.
      const char* feature_name = feature.first_attribute().value();
      const U3V_KnownFeature* known = U3V_FindKnownFeature(feature_name);
      if (known == nullptr) continue;

      Reg* reg = NewRegister();
      // Entries already in the list count towards the 199: after the 40 bootstrap registers, 159
      // are left for features.
      if (reg == nullptr) {
        LogErrorText("Error creating new consumer register");
        return U3V_STAT_DESCRIPTION_ERROR;
      }
      reg->type = known->type;
      reg->key = known->key;
      reg->name = feature_name;
      // Default width; only integer and string features with a pValue replace it below.
      reg->length = 4;

      const pugi::xml_node value_pointer = feature.child("pValue");
      if (value_pointer) {
        uint32_t address = 0;
        uint32_t length = 0;
        if (GetGenAPIRegisterInfo(document, value_pointer.child_value(), &address, &length) !=
            0) {
          KV_LOG(KV_DL_ERROR,
                 "U3V_Consumer Error:AddAll_Registers_From_DevDescription_XML - Error getting "
                 "address of register %s\n",
                 feature_name);
          // A value register that cannot be resolved ends the whole load, whereas an unresolved
          // limit is merely left out.
          return U3V_STAT_DESCRIPTION_ERROR;
        }
        reg->address = address;
        // For integers the register's length overrides the type from the feature table: 4 bytes
        // make it INT32, 8 bytes INT64. Any other length only logs a warning and keeps the table's
        // type with length 4.
        if (query.kind == U3V_KIND_INTEGER) {
          if (length == 4) {
            reg->type = U3V_REG_TYPE_INT32;
            reg->length = 4;
          } else if (length == 8) {
            reg->type = U3V_REG_TYPE_INT64;
            reg->length = 8;
          } else {
            KV_LOG(KV_DL_WARNING,
                   "U3V_Consumer Warning: AddAll_Registers_From_DevDescription_XML Warning: "
                   "register '%s' unsuported length:%d\n",
                   feature_name, static_cast<int>(length));
          }
        } else if (query.kind == U3V_KIND_STRING) {
          reg->length = length;
        }
      }

      switch (query.kind) {
        case U3V_KIND_INTEGER:
        case U3V_KIND_FLOAT:
          StoreLimit(document, feature, "Max", &reg->max_const, &reg->max_address);
          StoreLimit(document, feature, "Min", &reg->min_const, &reg->min_address);
          StoreLimit(document, feature, "Inc", &reg->inc_const, &reg->inc_address);
          StoreLimit(document, feature, "Settable", &reg->settable_const, &reg->settable_address);
          break;
        case U3V_KIND_ENUMERATION:
          if (!AddEnumEntries(reg, feature)) return U3V_STAT_DESCRIPTION_ERROR;
          // Enumerations take no Min, Max or Inc; their entries define the permitted values.
          StoreLimit(document, feature, "Settable", &reg->settable_const, &reg->settable_address);
          break;
        // The remaining kinds, strings among them, have no limits to read.
        default:
          break;
      }
    }
  }
  return U3V_GENCP_STAT_SUCCESS;
}
