// The feature register map: its counts, the register layout around each
// base address, the handler member names and the feature identifiers.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "API/kvGenTL/Layer_03_bottom/kvgentl_feature_map.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"

namespace {

// Gives the distance of a register from its feature's base. With Width based at 0x200210, the
// minimum lands at 0x200214, the settable check at 0x20021E and the capability at 0x20021F.
uint32_t Offset(FGTL_RegisterKind kind) {
  switch (kind) {
    case FGTL_REG_VALUE: return 0x0;
    case FGTL_REG_MIN: return 0x4;
    case FGTL_REG_MAX: return 0x8;
    case FGTL_REG_INC: return 0xC;
    case FGTL_REG_SETTABLE: return 0xE;
    case FGTL_REG_CAPAB: return 0xF;
  }
  // A kind missing from the switch gets a distance beyond the feature's 16 bytes, so it cannot
  // pass for one of the registers in that block.
  return 0xFF;
}

TEST(FeatureMap, FeaturesPerLayerAndFlags) {
  // Indexing creates a zero entry only for a layer that some feature uses. Comparing whole maps
  // therefore also fails on a layer that should not appear at all.
  std::map<FGTL_Layer, int> per_layer;
  int acq = 0;
  int same = 0;
  for (const FGTL_FeatureInfo& f : FGTL_Features) {
    ++per_layer[f.layer];
    // The flags are added up directly, so the totals count features only while each flag is 0 or
    // 1.
    acq += f.acquisition_guard;
    same += f.same_value;
    // A base on a 16-byte boundary leaves the last hex digit free for the kind, which is what lets
    // Offset be added without running into the next block.
    EXPECT_EQ(f.base % 16, 0u) << f.name;
  }
  // The counts add up to 201 features. Adding a feature or moving one to another layer means
  // changing this table as well.
  const std::map<FGTL_Layer, int> expected = {
      {FGTL_LAYER_SAL, 145}, {FGTL_LAYER_CHF, 15}, {FGTL_LAYER_LAL, 12},
      {FGTL_LAYER_FAL, 8},   {FGTL_LAYER_TAL, 7},  {FGTL_LAYER_DAL, 6},
      {FGTL_LAYER_USL, 4},   {FGTL_LAYER_SCM, 2},  {FGTL_LAYER_CAL, 2}};
  EXPECT_EQ(per_layer, expected);
  EXPECT_EQ(acq, 56);
  EXPECT_EQ(same, 12);
}

TEST(FeatureMap, RegisterCountsByKind) {
  // Counted per direction, because one address can carry both a write and a read register: 289
  // writes and 461 reads in total.
  std::map<FGTL_RegisterKind, int> writes, reads;
  int write_commands = 0, read_commands = 0;
  for (const FGTL_RegisterInfo& r : FGTL_WriteRegisters) {
    ++writes[r.kind];
    write_commands += r.form == FGTL_FORM_COMMAND;
  }
  for (const FGTL_RegisterInfo& r : FGTL_ReadRegisters) {
    ++reads[r.kind];
    read_commands += r.form == FGTL_FORM_COMMAND;
  }
  // Exact map equality also states that minimum, maximum, increment and capability have no write
  // registers, since a key for any of them would break the match.
  EXPECT_EQ(writes, (std::map<FGTL_RegisterKind, int>{{FGTL_REG_VALUE, 158},
                                                      {FGTL_REG_SETTABLE, 131}}));
  EXPECT_EQ(reads, (std::map<FGTL_RegisterKind, int>{{FGTL_REG_VALUE, 198},
                                                     {FGTL_REG_MIN, 70},
                                                     {FGTL_REG_MAX, 70},
                                                     {FGTL_REG_INC, 18},
                                                     {FGTL_REG_CAPAB, 105}}));
  // Commands are counted per direction too. DeviceInitToDefaults is one that can be written but
  // not read.
  EXPECT_EQ(write_commands, 10);
  EXPECT_EQ(read_commands, 9);
}

TEST(FeatureMap, EveryRegisterSitsAtItsOffsetFromTheFeatureBase) {
  for (const FGTL_RegisterInfo& r : FGTL_WriteRegisters) {
    // The register holds an index into FGTL_Features, not a pointer. Reordering that table without
    // updating the indexes pairs registers with the wrong base and fails the address check below.
    const FGTL_FeatureInfo& f = FGTL_Features[r.feature];
    EXPECT_EQ(r.address, f.base + Offset(r.kind)) << r.member;
    EXPECT_TRUE(r.kind == FGTL_REG_VALUE || r.kind == FGTL_REG_SETTABLE) << r.member;
    // Only the value register takes over the feature's acquisition guard. The settable check must
    // stay unguarded even when its feature is guarded.
    EXPECT_EQ(r.acquisition_guard, r.kind == FGTL_REG_VALUE && f.acquisition_guard) << r.member;
  }
  for (const FGTL_RegisterInfo& r : FGTL_ReadRegisters) {
    const FGTL_FeatureInfo& f = FGTL_Features[r.feature];
    EXPECT_EQ(r.address, f.base + Offset(r.kind)) << r.member;
    EXPECT_NE(r.kind, FGTL_REG_SETTABLE) << r.member;
    // These two kinds are 32-bit integers whatever the feature's own type:
    // DeviceLinkThroughputLimit has a 64-bit value but a 32-bit capability.
    if (r.kind == FGTL_REG_INC || r.kind == FGTL_REG_CAPAB) {
      EXPECT_EQ(r.type, FGTL_TYPE_I32) << r.member;
    }
  }
}

// One expected lookup. The direction is part of the key, since 0x200210 means SetWidth when
// written and GetWidth when read.
struct MemberCase {
  uint32_t address;
  bool write;
  const char* member;
  FGTL_Layer layer;
  FGTL_Form form;
  FGTL_ValueType type;
};

TEST(FeatureMap, RegistersNameTheirHandlerMembers) {
  // The rows favour irregular entries. AcquisitionStart has the same member in both directions but
  // no layer on the read side, the transport buffer size uses a Set prefix for its settable check
  // where Width uses Is, and 0x201400 names two unrelated-looking file members.
  const MemberCase cases[] = {
      {0x200210, true, "SetWidth", FGTL_LAYER_SAL, FGTL_FORM_NUMBER, FGTL_TYPE_I32},
      {0x20021E, true, "IsWidth_Settable", FGTL_LAYER_SAL, FGTL_FORM_NUMBER, FGTL_TYPE_I32},
      {0x200210, false, "GetWidth", FGTL_LAYER_SAL, FGTL_FORM_NUMBER, FGTL_TYPE_I32},
      {0x200214, false, "GetWidth_Min", FGTL_LAYER_SAL, FGTL_FORM_NUMBER, FGTL_TYPE_I32},
      {0x200218, false, "GetWidth_Max", FGTL_LAYER_SAL, FGTL_FORM_NUMBER, FGTL_TYPE_I32},
      {0x20021C, false, "GetWidth_Inc", FGTL_LAYER_SAL, FGTL_FORM_NUMBER, FGTL_TYPE_I32},
      {0x20021F, false, "GetWidth_Capab", FGTL_LAYER_SAL, FGTL_FORM_NUMBER, FGTL_TYPE_I32},
      {0x20014E, true, "IsDeviceTemperatureSelector_Settable", FGTL_LAYER_TAL, FGTL_FORM_NUMBER,
       FGTL_TYPE_I32},
      {0x20014F, false, "GetDeviceTemperatureSelector_Capab", FGTL_LAYER_TAL, FGTL_FORM_NUMBER,
       FGTL_TYPE_I32},
      {0x272578, false, "GetDeviceTemperatureElementValue_Max", FGTL_LAYER_TAL,
       FGTL_FORM_NUMBER, FGTL_TYPE_F32},
      {0x200310, true, "AcquisitionStart", FGTL_LAYER_SAL, FGTL_FORM_COMMAND, FGTL_TYPE_CMD},
      {0x200310, false, "AcquisitionStart", FGTL_LAYER_NONE, FGTL_FORM_COMMAND, FGTL_TYPE_CMD},
      {0x272350, true, "DeviceInitToDefaults", FGTL_LAYER_CAL, FGTL_FORM_COMMAND, FGTL_TYPE_CMD},
      {0x274150, true, "U3VTransparentResults", FGTL_LAYER_CAL, FGTL_FORM_TRANSPARENT,
       FGTL_TYPE_I32},
      {0x20120E, true, "SetAcquisitionTransportBufferSize_Settable", FGTL_LAYER_DAL,
       FGTL_FORM_DAL, FGTL_TYPE_I32},
      {0x201204, false, "GetAcquisitionTransportBufferSize_Min", FGTL_LAYER_DAL, FGTL_FORM_DAL,
       FGTL_TYPE_I32},
      {0x201400, true, "FAL_WriteBufferToSelectedFile", FGTL_LAYER_FALFILE, FGTL_FORM_FILE,
       FGTL_TYPE_BYTES},
      {0x201400, false, "FAL_ReadSelectedFileToBuffer", FGTL_LAYER_FALFILE, FGTL_FORM_FILE,
       FGTL_TYPE_BYTES},
      {0x271960, true, "SetLensCommData", FGTL_LAYER_LAL, FGTL_FORM_LENS_BYTES, FGTL_TYPE_BYTES},
      {0x200130, true, "SetDeviceUserID", FGTL_LAYER_SAL, FGTL_FORM_TEXT, FGTL_TYPE_TEXT},
      {0x273740, false, "GetDeviceUnitRegisterSelectorName", FGTL_LAYER_CHF, FGTL_FORM_TEXT,
       FGTL_TYPE_TEXT},
      {0x201140, true, "SetDeviceLinkThroughputLimit", FGTL_LAYER_CHF, FGTL_FORM_NUMBER,
       FGTL_TYPE_I64},
      {0x20114F, false, "GetDeviceLinkThroughputLimit_Capab", FGTL_LAYER_CHF, FGTL_FORM_NUMBER,
       FGTL_TYPE_I32},
      {0x201310, false, "GetTimeStamp", FGTL_LAYER_SAL, FGTL_FORM_NUMBER, FGTL_TYPE_I64},
  };
  for (const MemberCase& c : cases) {
    const FGTL_RegisterInfo* r =
        c.write ? FGTL_FindWriteRegister(c.address) : FGTL_FindReadRegister(c.address);
    // Must be an ASSERT: the lines below dereference the result, so a missing register has to end
    // the test here.
    ASSERT_NE(r, nullptr) << c.member;
    EXPECT_STREQ(r->member, c.member);
    EXPECT_EQ(r->layer, c.layer) << c.member;
    EXPECT_EQ(r->form, c.form) << c.member;
    EXPECT_EQ(r->type, c.type) << c.member;
  }
}

TEST(FeatureMap, AddressesWithoutARegisterInTheirDirection) {
  struct Case {
    uint32_t address;
    bool write;
  };
  const Case none[] = {
      {0x20021E, false},  // settable check: write only
      {0x20021F, true},   // capability: read only
      {0x200214, true},   // minimum: read only
      {0x20034C, false},  // no float feature has an increment
      {0x20034F, false},  // ... nor a capability
      {0x272350, false},  // DeviceInitToDefaults cannot be read
      {0x200170, true},   // SensorWidth is read-only
      {0x273550, false},  // AcquisitionTransportDataCommit has write registers only
      {0x273554, false},
      {0x273558, false},
      {0x200211, true},   // inside a feature's 16 bytes
      {0x20008F, false},  // just before the first block
      {0x276040, false},  // just after the second block
  };
  for (const Case& c : none) {
    // The direction picks the table searched. A row such as 0x20021E is refused as a read although
    // the same address is found as a write.
    EXPECT_EQ(c.write ? FGTL_FindWriteRegister(c.address) : FGTL_FindReadRegister(c.address),
              nullptr)
        << std::hex << c.address;
  }
}

// Callers can pass an identifier wherever an address is expected only while both are the same
// number, for example Width_Settable = 0x200210 + 0xE = 0x20021E.
TEST(FeatureMap, IdentifiersAreTheRegisterAddresses) {
  EXPECT_EQ(FGenTL_FID_Width, 0x200210u);
  EXPECT_EQ(FGenTL_FID_Width_Settable, 0x20021Eu);
  EXPECT_EQ(FGenTL_FID_DeviceTemperatureControlTarget_Min, 0x200834u);
  EXPECT_EQ(FGenTL_FID_DeviceTemperatureElementValue_Max, 0x272578u);
  EXPECT_EQ(FGenTL_FID_U3VTransparentResults, 0x274150u);
  EXPECT_EQ(FGenTL_FID_DeviceInitToDefaults, 0x272350u);
  EXPECT_EQ(FGenTL_FID_ImageCorrectionValue_Min, 0x201834u);
  // Closes the loop between the two headers: the identifier goes straight into the lookup and must
  // find the member that the table test expects at 0x272578.
  EXPECT_STREQ(FGTL_FindReadRegister(FGenTL_FID_DeviceTemperatureElementValue_Max)->member,
               "GetDeviceTemperatureElementValue_Max");
}

}  // namespace
