// Product table and model identification: turns a camera's serial number
// (a 32-bit legacy serial number or an enhanced serial-number text) into its
// product record, and names products through the table of alternative names
// and the optional file "dev-alt.xml" in the working directory.
#pragma once

#include <cstddef>
#include <cstdint>

// Length of an enhanced-serial prefix.
constexpr uint32_t kSnePrefixLength = 5;
// Mask that turns a legacy serial number into its product's legacy code.
constexpr uint32_t kLegacySerialMask = 0xF00FF;
// Room for a model name read from "dev-alt.xml" (63 characters + zero).
constexpr size_t kDevAltNameSize = 64;
// Rows of the complete product data.
constexpr size_t kProductTableRows = 933;
constexpr size_t kAltProductTableRows = 710;

inline constexpr char kDevAltFileName[] = "dev-alt.xml";

struct ZTPRODUCTINFO {
  uint32_t legacy_code;          // 0: no legacy serial number
  char sne_prefix[6];            // 5 characters or empty
  uint32_t model_id;
  const char* model_name;
  uint32_t sensor_id;
  uint8_t cooled;
  uint8_t color;
  const char* life_cycle;
  uint32_t category;
};

struct ZTALTPRODUCTINFO {
  char sne_prefix[6];            // 5 characters
  const char* alt_model_name;
  uint32_t model_id;             // the parent product's model id
  uint32_t reserved;             // always 0
  const char* life_cycle;
};

// The tables the lookups scan.
struct ZtProductTables {
  const ZTPRODUCTINFO* products;
  size_t product_count;
  const ZTALTPRODUCTINFO* alternatives;
  size_t alternative_count;
};

// The built-in tables (compiled from legacy/ztProducts.def and
// legacy/ztAltProducts.def).
const ZtProductTables* ztBuiltInProductTables();
// Replaces the tables the lookups use (null restores the built-in ones) and
// answers the previous; for tests and tools.
const ZtProductTables* ztSetProductTables(const ZtProductTables* tables);

// Lookups over the product table: 0 found, 1 none, 2 a null argument.
[[nodiscard]] int32_t FindModelFromModelName(const char* model_name,
                               const ZTPRODUCTINFO** record);
[[nodiscard]] int32_t FindModelFromModelId(uint32_t model_id, const ZTPRODUCTINFO** record);
[[nodiscard]] int32_t FindModelFromLegacySerial(uint32_t serial, const ZTPRODUCTINFO** record);
[[nodiscard]] int32_t FindModelFromEnhancedSerial(const char* sne, uint32_t prefix_length,
                                    const ZTPRODUCTINFO** record);
[[nodiscard]] int32_t FindModelFromAnySerial(const char* serial, int32_t allow_3_letters,
                               const ZTPRODUCTINFO** record);
[[nodiscard]] int32_t GetDeviceNameBySerialNumber(uint32_t serial, char* name,
                                    uint32_t length);
[[nodiscard]] uint32_t GetModelIDFromSn(uint32_t serial);
[[nodiscard]] uint32_t GetSensorIDFromSn(uint32_t serial);
[[nodiscard]] uint32_t GetModelIDFromAnySn(const char* serial, int32_t allow_3_letters);
[[nodiscard]] uint32_t GetSensorIDFromAnySn(const char* serial, int32_t allow_3_letters);

// Lookups over the alternatives.
[[nodiscard]] int32_t FindModelAlternativeFromEnhancedSerial(const char* sne,
                                               uint32_t prefix_length,
                                               const ZTALTPRODUCTINFO** record);
[[nodiscard]] int32_t FindModelNameFromAlternativeName(const char* alt_model_name,
                                         const ZTPRODUCTINFO** record);
[[nodiscard]] int32_t GetDeviceNameByEnhancedSerialNumber(const char* sne, char* name,
                                            uint32_t length);
[[nodiscard]] int32_t GetDeviceNameByEnhancedSerialNumber(const char* sne, char* name,
                                            uint32_t length,
                                            uint32_t prefix_length);
// name must hold kDevAltNameSize characters.
[[nodiscard]] int32_t FindModelAlternativeFromSneInDevAltXml(const char* sne, char* name,
                                               uint32_t* model_id,
                                               uint32_t* sensor_id);
