// Product lookups over the built-in tables and "dev-alt.xml".
#include "legacy/ztProducts.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "XML/parse/browser/XMLBrowser.h"
#include "platform/kv_log.h"

namespace {

// Each table ends with an unused row so that an empty data file still gives
// a valid array.
#define ZT_PRODUCT(code, prefix, id, name, sensor, cooled, color, life, cat) \
  {code, prefix, id, name, sensor, cooled, color, life, cat},
// The rows are positional initialisers, so the field order of ZTPRODUCTINFO and the argument order
// of ZT_PRODUCT must change together. Row order matters too: the lookups answer the first matching
// row.
const ZTPRODUCTINFO kProducts[] = {
#include "legacy/ztProducts.def"
    {0, "", 0, nullptr, 0, 0, 0, nullptr, 0}};
#undef ZT_PRODUCT

// The data rows give four values; the macro puts the 0 for the reserved field between the model id
// and the life cycle, as the field order of ZTALTPRODUCTINFO needs.
#define ZT_ALT_PRODUCT(prefix, name, id, life) {prefix, name, id, 0, life},
const ZTALTPRODUCTINFO kAltProducts[] = {
#include "legacy/ztAltProducts.def"
    {"", nullptr, 0, 0, nullptr}};
#undef ZT_ALT_PRODUCT

// The closing row is left out of the count, so no lookup over the built-in tables reaches its null
// name.
constexpr size_t kProductCount = sizeof(kProducts) / sizeof(kProducts[0]) - 1;
constexpr size_t kAltProductCount =
    sizeof(kAltProducts) / sizeof(kAltProducts[0]) - 1;
// Catches a data file that lost or gained rows at build time; 0 passes as well, for a build with
// an empty data file.
static_assert(kProductCount == 0 || kProductCount == kProductTableRows,
              "the product data has 933 rows");
static_assert(kAltProductCount == 0 || kAltProductCount == kAltProductTableRows,
              "the alternative-name data has 710 rows");

const ZtProductTables kBuiltIn = {kProducts, kProductCount, kAltProducts,
                                  kAltProductCount};
// Holds a borrowed pointer, never null: it starts at the built-in tables, and ztSetProductTables
// swaps null for them. An installed set must outlive its use, because found records point into its
// rows.
std::atomic<const ZtProductTables*> g_tables{&kBuiltIn};

// Each table scan calls this once and keeps the reference, so its row count and its rows come from
// the same set even if the tables are replaced during the loop.
const ZtProductTables& Tables() { return *g_tables.load(); }

// Characters of a prefix compared for a lookup with the given length.
[[nodiscard]] size_t ComparedLength(const char* prefix, uint32_t prefix_length) {
  // The bounded length also serves a prefix shorter than five characters: only the characters it
  // has are compared.
  const size_t full = strnlen(prefix, kSnePrefixLength);
  if (prefix_length == 0) return full;
  // A longer request is cut to the prefix: for "ABCDE", 3 compares "ABC", while 9 compares all
  // five characters.
  return std::min<size_t>(prefix_length, full);
}

// True when the serial begins with the compared part of the prefix. A serial shorter than that
// part fails, because its terminating zero differs from the prefix character there.
[[nodiscard]] bool MatchesPrefix(const char* sne, const char* prefix,
                   uint32_t prefix_length) {
  // An empty prefix would compare zero characters and so match every serial.
  if (prefix[0] == '\0') return false;
  return std::strncmp(sne, prefix, ComparedLength(prefix, prefix_length)) == 0;
}

// Reads the hexadecimal digits at the start of text. False when the text
// does not begin with one.
[[nodiscard]] bool ParseLegacySerial(const char* text, uint32_t* value) {
  // The cast keeps characters above 127 from reaching isxdigit as negative values, for which its
  // behaviour is undefined.
  if (!std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
  // Reading stops at the first other character, so "12G4" gives 0x12. There is no overflow check
  // here; the caller passes at most 8 characters, and 8 hexadecimal digits just fill 32 bits.
  uint32_t result = 0;
  for (const char* p = text; std::isxdigit(static_cast<unsigned char>(*p));
       ++p) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    // After toupper the digits sort below the letters, so one comparison tells them apart: "1A"
    // gives 1, then 1 * 16 + 10 = 26.
    result = result * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  *value = result;
  return true;
}

[[nodiscard]] bool ParseDecimal(const char* text, uint32_t* value) {
  if (text == nullptr) return false;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  // strtoul leaves end at the start when it converted nothing. Text behind the digits is accepted:
  // "12abc" reads as 12.
  if (end == text) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

// One "model" element of "dev-alt.xml".
struct AltModel {
  bool sne_matches = false;
  bool name_too_long = false;
  bool number_unreadable = false;  // an id element whose text is no number
  char name[kDevAltNameSize] = {};
  uint32_t model_id = 0;
  uint32_t sensor_id = 0;
};

// Reads the children of the "model" element at the cursor and returns the
// cursor to it.
void ParseXmlAltModelInfo(XMLBrowser& browser, const char* sne,
                          AltModel* model) {
  // Without children the cursor has not moved and the model keeps its defaults; sne_matches stays
  // false, so the caller skips it.
  if (!browser.GoChild()) return;
  do {
    const char* name = browser.GetNodeName();
    const char* data = browser.GetNodeData();
    // In a do-while loop, continue goes on to the GoNext condition, so the walk still moves to the
    // next sibling.
    if (name == nullptr || data == nullptr) continue;  // element without text
    if (std::strcmp(name, "sne") == 0) {
      // Five characters are always compared, whatever prefix length the caller used for the
      // tables. A shorter text here has to equal the whole serial, as its terminating zero is
      // compared too.
      model->sne_matches = std::strncmp(sne, data, kSnePrefixLength) == 0;
    } else if (std::strcmp(name, "name") == 0) {
      const size_t length = std::strlen(data);
      // 63 characters and the zero just fill the buffer; 64 are refused, and the name then stays
      // as it was.
      model->name_too_long = length >= kDevAltNameSize;
      if (!model->name_too_long) std::memcpy(model->name, data, length + 1);
    } else if (std::strcmp(name, "pdb_prod_id") == 0) {
      // The flag is only ever set, never cleared, so one unreadable id spoils the element even if
      // the other id reads well.
      if (!ParseDecimal(data, &model->model_id)) model->number_unreadable = true;
    } else if (std::strcmp(name, "sensor_id") == 0) {
      if (!ParseDecimal(data, &model->sensor_id)) model->number_unreadable = true;
    } else {
      KV_LOG(KV_DL_FATAL,
             "ParseXmlAltModelInfo Warning: Unknown XML element %s in "
             "dev-alt.xml.\n",
             name);
    }
  } while (browser.GoNext());
  // The cursor went one level down above: going back up cannot fail.
  (void)browser.GoParent();
}

// Looks the serial up in "dev-alt.xml"; true and the model when found.
[[nodiscard]] bool FindInDevAltXml(const char* sne, AltModel* found) {
  try {
    XMLBrowser browser;
    browser.OpenXMLFile(kDevAltFileName);
    // The cursor goes from the root to its first child, which must be "product_alternatives", and
    // then down to the first "model".
    if (!browser.GoRoot() || !browser.GoChild()) return false;
    const char* root = browser.GetNodeName();
    if (root == nullptr || std::strcmp(root, "product_alternatives") != 0) {
      return false;
    }
    if (!browser.GoChild()) return false;
    do {
      const char* name = browser.GetNodeName();
      if (name == nullptr || std::strcmp(name, "model") != 0) continue;
      // A fresh record for each element keeps flags and ids of an earlier one from leaking into
      // the next.
      AltModel model;
      ParseXmlAltModelInfo(browser, sne, &model);
      // Tested before the faults, so only a faulty element for this very serial is logged.
      if (!model.sne_matches) continue;
      if (model.name_too_long) {
        KV_LOG(KV_DL_FATAL,
               "FindModelAlternativeFromSneInDevAltXml Error: model name of "
               "%.5s is longer than %d characters in dev-alt.xml.\n",
               sne, static_cast<int>(kDevAltNameSize - 1));
        // The search goes on, so a later element for the same serial can still answer.
        continue;
      }
      // An id that does not read would name model (or sensor) 0.
      if (model.number_unreadable) {
        KV_LOG(KV_DL_FATAL,
               "FindModelAlternativeFromSneInDevAltXml Error: an id of %.5s is no "
               "number in dev-alt.xml.\n",
               sne);
        continue;
      }
      *found = model;
      return true;
    } while (browser.GoNext());
    return false;
  } catch (const std::exception& error) {
    KV_LOG(KV_DL_TRACE, "FindModelAlternativeFromSneInDevAltXml Error: %s\n",
           error.what());
    return false;
  } catch (...) {
    KV_LOG(KV_DL_TRACE,
           "FindModelAlternativeFromSneInDevAltXml Error: Failed to parse "
           "device alternatives XML.");
    return false;
  }
}

// A null text is copied as an empty one. strncpy fills the rest of the buffer with zeros up to
// length, so length must not exceed the room in out.
void CopyBounded(char* out, const char* text, uint32_t length) {
  std::strncpy(out, text != nullptr ? text : "", length);
}

// Lets the lookups take a null record from callers that only want to know whether a row exists.
// Without a match it is not called, and the caller's pointer keeps its value.
void Store(const ZTPRODUCTINFO* found, const ZTPRODUCTINFO** record) {
  if (record != nullptr) *record = found;
}

}  // namespace

const ZtProductTables* ztBuiltInProductTables() { return &kBuiltIn; }

// The previous set is answered so that a caller can put it back afterwards.
const ZtProductTables* ztSetProductTables(const ZtProductTables* tables) {
  return g_tables.exchange(tables != nullptr ? tables : &kBuiltIn);
}

// The name must match exactly, upper and lower case included.
int32_t FindModelFromModelName(const char* model_name,
                               const ZTPRODUCTINFO** record) {
  if (model_name == nullptr) {
    KV_LOG(KV_DL_FATAL, "FindModelFromModelName Error: model_name is NULL\n");
    return 2;
  }
  const ZtProductTables& t = Tables();
  for (size_t i = 0; i < t.product_count; ++i) {
    const ZTPRODUCTINFO& row = t.products[i];
    // Rows without a name are passed over; strcmp must not get a null, and an empty search name is
    // thus never found.
    if (row.model_name == nullptr || row.model_name[0] == '\0') continue;
    if (std::strcmp(row.model_name, model_name) == 0) {
      Store(&row, record);
      return 0;
    }
  }
  return 1;
}

int32_t FindModelFromModelId(uint32_t model_id, const ZTPRODUCTINFO** record) {
  const ZtProductTables& t = Tables();
  for (size_t i = 0; i < t.product_count; ++i) {
    if (t.products[i].model_id == model_id) {
      Store(&t.products[i], record);
      return 0;
    }
  }
  return 1;
}

int32_t FindModelFromLegacySerial(uint32_t serial,
                                  const ZTPRODUCTINFO** record) {
  const ZtProductTables& t = Tables();
  for (size_t i = 0; i < t.product_count; ++i) {
    const ZTPRODUCTINFO& row = t.products[i];
    // The mask keeps bits 0 to 7 and 16 to 19: serial 0x12345678 gives 0x40078. The test for 0 is
    // needed because a serial such as 0x00105600 masks to 0 and would otherwise match the first
    // product without a legacy code.
    if (row.legacy_code != 0 && (serial & kLegacySerialMask) == row.legacy_code) {
      Store(&row, record);
      return 0;
    }
  }
  return 1;
}

// With a shortened prefix several rows can match, and the first in table order wins. A
// prefix_length of 0 compares the whole prefix.
int32_t FindModelFromEnhancedSerial(const char* sne, uint32_t prefix_length,
                                    const ZTPRODUCTINFO** record) {
  if (sne == nullptr) {
    KV_LOG(KV_DL_FATAL, "FindModelFromEnhancedSerial Error: sne is NULL\n");
    return 2;
  }
  const ZtProductTables& t = Tables();
  for (size_t i = 0; i < t.product_count; ++i) {
    if (MatchesPrefix(sne, t.products[i].sne_prefix, prefix_length)) {
      Store(&t.products[i], record);
      return 0;
    }
  }
  return 1;
}

int32_t FindModelFromAnySerial(const char* serial, int32_t allow_3_letters,
                               const ZTPRODUCTINFO** record) {
  if (serial == nullptr) {
    KV_LOG(KV_DL_FATAL, "FindModelFromAnySerial Error: sn is NULL\n");
    return 2;
  }
  // The length alone decides the kind: more than 8 characters is an enhanced serial, anything else
  // is read as a hexadecimal legacy number.
  if (std::strlen(serial) > 8) {
    if (FindModelFromEnhancedSerial(serial, 0, record) == 0) {
      KV_LOG(KV_DL_TRACE,
             "FindModelFromAnySerial Warning: full SNE is used for "
             "identification sn:%s\n",
             serial);
      return 0;
    }
    if (allow_3_letters == 0) {
      KV_LOG(KV_DL_FATAL,
             "FindModelFromAnySerial Error: product with unknown sne:%s\n",
             serial);
      return 1;
    }
    KV_LOG(KV_DL_WARNING,
           "FindModelFromAnySerial Warning: full serial number was not "
           "identified. Trying to match first 3 from sn:%s\n",
           serial);
    // Tried only after the full prefix failed, as three letters may name a related product rather
    // than the exact one.
    if (FindModelFromEnhancedSerial(serial, 3, record) == 0) {
      KV_LOG(KV_DL_WARNING,
             "FindModelFromAnySerial Warning: partial first 3 digits from SNE "
             "is used for identification sn:%s\n",
             serial);
      return 0;
    }
    KV_LOG(KV_DL_FATAL,
           "FindModelFromAnySerial Error: product with unknown sne:%s (even "
           "first 3 letters are unknown)\n",
           serial);
    return 1;
  }
  uint32_t legacy = 0;
  if (!ParseLegacySerial(serial, &legacy)) {
    KV_LOG(KV_DL_FATAL,
           "FindModelFromAnySerial Error: product with unknown sn:%s\n",
           serial);
    // Here 2 also means a text that does not start with a hexadecimal digit, such as an empty one,
    // not just a null argument.
    return 2;
  }
  KV_LOG(KV_DL_WARNING,
         "FindModelFromAnySerial Warning: legacy SN is used for "
         "identification sn:%s\n",
         serial);
  return FindModelFromLegacySerial(legacy, record);
}

int32_t GetDeviceNameBySerialNumber(uint32_t serial, char* name,
                                    uint32_t length) {
  if (name == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "GetDeviceNameBySerialNumber Error: name is NULL\n");
    return 2;
  }
  const ZTPRODUCTINFO* record = nullptr;
  if (FindModelFromLegacySerial(serial, &record) != 0) return 1;
  CopyBounded(name, record->model_name, length);
  return 0;
}

// Answers 0 for an unknown serial, without logging it.
uint32_t GetModelIDFromSn(uint32_t serial) {
  const ZTPRODUCTINFO* record = nullptr;
  return FindModelFromLegacySerial(serial, &record) == 0 ? record->model_id : 0;
}

uint32_t GetSensorIDFromSn(uint32_t serial) {
  const ZTPRODUCTINFO* record = nullptr;
  if (FindModelFromLegacySerial(serial, &record) == 0) return record->sensor_id;
  KV_LOG(KV_DL_FATAL, "GetSensorIDFromSn Error: unknown sensor %d\n",
         static_cast<int>(serial));
  return 0;
}

uint32_t GetModelIDFromAnySn(const char* serial, int32_t allow_3_letters) {
  if (serial == nullptr) {
    KV_LOG(KV_DL_FATAL, "GetModelIDFromAnySn Error: sn is NULL\n");
    return 0;
  }
  const ZTPRODUCTINFO* record = nullptr;
  // The product table goes first, and any failure leads on to the file. With allow_3_letters set,
  // a three-letter match in the table therefore wins over an exact entry in the file.
  if (FindModelFromAnySerial(serial, allow_3_letters, &record) == 0) {
    return record->model_id;
  }
  AltModel model;
  if (FindInDevAltXml(serial, &model)) return model.model_id;
  KV_LOG(KV_DL_FATAL, "GetModelIDFromAnySn Error: unknown sn %s\n", serial);
  return 0;
}

// Searches in the same order as GetModelIDFromAnySn, so both ids of a serial come from the same
// source as long as tables, file and allow_3_letters stay the same.
uint32_t GetSensorIDFromAnySn(const char* serial, int32_t allow_3_letters) {
  if (serial == nullptr) {
    KV_LOG(KV_DL_FATAL, "GetSensorIDFromAnySn Error: sn is NULL\n");
    return 0;
  }
  const ZTPRODUCTINFO* record = nullptr;
  if (FindModelFromAnySerial(serial, allow_3_letters, &record) == 0) {
    return record->sensor_id;
  }
  AltModel model;
  if (FindInDevAltXml(serial, &model)) return model.sensor_id;
  KV_LOG(KV_DL_FATAL, "GetSensorIDFromAnySn Error: unknown sn %s\n", serial);
  return 0;
}

int32_t FindModelAlternativeFromEnhancedSerial(const char* sne,
                                               uint32_t prefix_length,
                                               const ZTALTPRODUCTINFO** record) {
  if (sne == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "FindModelAlternativeFromEnhancedSerial Error: sne is NULL\n");
    return 2;
  }
  const ZtProductTables& t = Tables();
  for (size_t i = 0; i < t.alternative_count; ++i) {
    if (MatchesPrefix(sne, t.alternatives[i].sne_prefix, prefix_length)) {
      if (record != nullptr) *record = &t.alternatives[i];
      return 0;
    }
  }
  return 1;
}

// Goes from the alternative name to its model id and from there to the product row, so the record
// answered is the parent's.
int32_t FindModelNameFromAlternativeName(const char* alt_model_name,
                                         const ZTPRODUCTINFO** record) {
  if (alt_model_name == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "FindModelNameFromAlternativeName Error: model_alt_name is NULL\n");
    return 2;
  }
  const ZtProductTables& t = Tables();
  for (size_t i = 0; i < t.alternative_count; ++i) {
    const ZTALTPRODUCTINFO& alt = t.alternatives[i];
    if (alt.alt_model_name == nullptr || alt.alt_model_name[0] == '\0') continue;
    if (std::strcmp(alt.alt_model_name, alt_model_name) != 0) continue;
    const ZTPRODUCTINFO* parent = nullptr;
    if (FindModelFromModelId(alt.model_id, &parent) != 0) {
      KV_LOG(KV_DL_FATAL,
             "FindModelNameFromAlternativeName Error: parent model not found "
             "by model_id %d\n",
             static_cast<int>(alt.model_id));
      // The first row with the name decides: if its parent is missing, no later row is tried, and
      // the answer is 2 rather than 1.
      return 2;
    }
    KV_LOG(KV_DL_TRACE,
           "FindModelNameFromAlternativeName: Alternative model name '%s' "
           "recognized as '%s'\n",
           alt_model_name, parent->model_name);
    Store(parent, record);
    return 0;
  }
  return 1;
}

int32_t GetDeviceNameByEnhancedSerialNumber(const char* sne, char* name,
                                            uint32_t length) {
  return GetDeviceNameByEnhancedSerialNumber(sne, name, length, 0);
}

// Searches only the alternatives, first the table and then the file; a serial known just to the
// product table answers 1. prefix_length affects the table alone.
int32_t GetDeviceNameByEnhancedSerialNumber(const char* sne, char* name,
                                            uint32_t length,
                                            uint32_t prefix_length) {
  if (name == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "GetDeviceNameByEnhancedSerialNumber Error: name is NULL\n");
    return 2;
  }
  if (sne == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "GetDeviceNameByEnhancedSerialNumber Error: sne is NULL\n");
    return 2;
  }
  const ZTALTPRODUCTINFO* alt = nullptr;
  if (FindModelAlternativeFromEnhancedSerial(sne, prefix_length, &alt) == 0) {
    CopyBounded(name, alt->alt_model_name, length);
    return 0;
  }
  AltModel model;
  if (FindInDevAltXml(sne, &model)) {
    CopyBounded(name, model.name, length);
    return 0;
  }
  return 1;
}

int32_t FindModelAlternativeFromSneInDevAltXml(const char* sne, char* name,
                                               uint32_t* model_id,
                                               uint32_t* sensor_id) {
  // Every output is required here, unlike the optional record of the table lookups; the first null
  // in argument order picks the message.
  const char* refusal = nullptr;
  if (sne == nullptr) {
    refusal = "FindModelAlternativeFromSneInDevAltXml Error: sne is NULL\n";
  } else if (name == nullptr) {
    refusal = "FindModelAlternativeFromSneInDevAltXml Error: MOdel name is NULL\n";
  } else if (model_id == nullptr) {
    refusal = "FindModelAlternativeFromSneInDevAltXml Error: MOdel ID is NULL\n";
  } else if (sensor_id == nullptr) {
    refusal = "FindModelAlternativeFromSneInDevAltXml Error: Sensor ID is NULL\n";
  }
  if (refusal != nullptr) {
    KV_LOG(KV_DL_FATAL, "%s", refusal);
    return 2;
  }
  KV_LOG(KV_DL_WARNING,
         "FindModelnfoAltInDevAltXml searching... for model info from "
         "dev-alt.xml SN:\n");
  AltModel model;
  if (!FindInDevAltXml(sne, &model)) return 1;
  // Copies at most 64 bytes, zero included, because FindInDevAltXml refuses longer names. The
  // outputs are written only after a match.
  std::memcpy(name, model.name, std::strlen(model.name) + 1);
  *model_id = model.model_id;
  *sensor_id = model.sensor_id;
  return 0;
}
