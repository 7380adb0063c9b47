// Register list against the USB3 Vision device model: the bootstrap table
// and its placement, lookups, typed conversions, strings, limits, the list's
// capacity and the probes that must stay quiet without touching the logger.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "platform/kv_log.h"
#include "tests/support/log_capture.h"
#include "tests/usb3vision/u3v_test_support.h"
#include "usb3vision/U3V_ConsumerRegisterList.h"

namespace register_list_test {

namespace {

using fakehw::U3vDevice;
using u3vtest::Wired;

// A list over a device model.
struct Camera {
  // The arguments say where the device model places its SBRM and SIRM blocks. The list starts out
  // empty: a test fills it with Add or AddAll_Registers.
  explicit Camera(uint32_t sbrm = 0x4000, uint32_t sirm = 0x8000)
      : device(sbrm, sirm), wired(&device) {
    // Gives the list the engine context that its register reads and writes go through, so it comes
    // before any access.
    list.SetContext(wired.ctx());
  }
  // Appends a hand-made entry. The key is what lookups use and the address is what goes out on the
  // wire, so tests can give them unrelated values. The linked addresses and constants are left for
  // the caller to set on the returned entry. Needs a free slot in the list.
  Reg* Add(uint64_t key, uint32_t type, uint32_t address, uint32_t length = 4,
           const char* name = "Feature") {
    Reg* reg = list.NewRegister();
    EXPECT_NE(nullptr, reg);
    reg->key = key;
    reg->type = type;
    reg->address = address;
    reg->length = length;
    reg->name = name;
    return reg;
  }
  // The order of these members matters. Wired takes the device's address, so the device is built
  // first, and destruction runs backwards: the list goes before the engine, and the engine before
  // the device.
  U3vDevice device;
  Wired wired;
  U3V_ConsumerRegisterList list;
};

// ---------------------------------------------------------------- bootstrap table

// Offsets of the bootstrap registers in their blocks as the USB3 Vision
// standard publishes them (ABRM, SBRM, SIRM).
struct PublishedOffset {
  // Joins this table with U3V_BOOTSTRAP_REGISTERS, so it has to match the name there to the
  // letter.
  const char* name;
  // A key is this base plus the offset: U3V_SIRM_CONTROL has the key 0x20000 + 0x04 = 0x20004,
  // wherever the camera really keeps the block.
  uint64_t block_base;  // key base of the block in the list
  uint32_t offset;
};
// 21 ABRM, 10 SBRM and 9 SIRM rows, 40 together. Several tests below count on these numbers, so a
// row added or removed changes their expectations too.
const PublishedOffset kPublished[] = {
    {"U3V_ABRM_GENCP_VERSION", 0, 0x0000},
    {"U3V_ABRM_VENDOR_NAME", 0, 0x0004},  // manufacturer name
    {"U3V_ABRM_MODEL_NAME", 0, 0x0044},
    {"U3V_ABRM_FAMILY_NAME", 0, 0x0084},
    {"U3V_ABRM_DEVICE_VERSION", 0, 0x00C4},
    {"U3V_ABRM_MANUFACTURER_INFO", 0, 0x0104},
    {"U3V_ABRM_SERIAL_NUMBER", 0, 0x0144},
    {"U3V_ABRM_USER_DEFINED_NAME", 0, 0x0184},
    {"U3V_ABRM_DEVICE_CAPABILITY", 0, 0x01C4},
    {"U3V_ABRM_MAX_RESPONSE_TIME", 0, 0x01CC},
    {"U3V_ABRM_MANIFEST_TABLE_OFFSET", 0, 0x01D0},
    {"U3V_ABRM_SBRM_OFFSET", 0, 0x01D8},
    {"U3V_ABRM_DEVICE_CONFIGURATION", 0, 0x01E0},
    {"U3V_ABRM_HEARTBEAT_TIMEOUT", 0, 0x01E8},
    {"U3V_ABRM_MESSAGE_CHANNEL_ID", 0, 0x01EC},
    {"U3V_ABRM_TIMESTAMP", 0, 0x01F0},
    {"U3V_ABRM_TIMESTAMP_LATCH", 0, 0x01F8},
    {"U3V_ABRM_TIMESTAMP_INCREMENT", 0, 0x01FC},
    {"U3V_ABRM_ACCESS_PRIVILEGE", 0, 0x0204},
    {"U3V_ABRM_PROTOCOL_ENDIANESS", 0, 0x0208},
    {"U3V_ABRM_IMPLEMENTATION_ENDIANESS", 0, 0x020C},
    {"U3V_SBRM_U3V_VERSION", 0x10000, 0x00},
    {"U3V_SBRM_U3VCP_CAPABILITY_REG", 0x10000, 0x04},
    {"U3V_SBRM_U3VCP_CONFIG_REG", 0x10000, 0x0C},
    {"U3V_SBRM_MAX_COMMAND_TRANSFER_LENGTH", 0x10000, 0x14},
    {"U3V_SBRM_MAX_ACKNOWLEDGE_TRANSFER_LENGTH", 0x10000, 0x18},
    {"U3V_SBRM_NUMBER_OF_STREAM_CHANNELS", 0x10000, 0x1C},
    {"U3V_SBRM_SIRM_OFFSET", 0x10000, 0x20},
    {"U3V_SBRM_SIRM_LENGTH", 0x10000, 0x28},
    {"U3V_SBRM_IIDC2_OFFSET", 0x10000, 0x38},
    {"U3V_SBRM_CURRENT_SPEED", 0x10000, 0x40},
    {"U3V_SIRM_INFO", 0x20000, 0x00},
    {"U3V_SIRM_CONTROL", 0x20000, 0x04},
    {"U3V_SIRM_REQUIRED_PAYLOAD_SIZE", 0x20000, 0x08},
    {"U3V_SIRM_MAXIMUM_LEADER_SIZE", 0x20000, 0x18},
    {"U3V_SIRM_PAYLOAD_TRANSFER_SIZE", 0x20000, 0x1C},
    {"U3V_SIRM_PAYLOAD_TRANSFER_COUNT", 0x20000, 0x20},
    {"U3V_SIRM_PAYLOAD_FTRANSFER1_SIZE", 0x20000, 0x24},
    {"U3V_SIRM_PAYLOAD_FTRANSFER2_SIZE", 0x20000, 0x28},
    {"U3V_SIRM_MAXIMUM_TRAILER_SIZE", 0x20000, 0x2C},
};

TEST(U3VBootstrap, KeysMinusBlockBaseAreThePublishedOffsets) {
  std::map<std::string, const PublishedOffset*> published;
  for (const auto& row : kPublished) published[row.name] = &row;
  // Equal sizes, together with the lookup of each list row by name below, catch a row that is
  // missing on either side.
  ASSERT_EQ(std::size(kPublished), std::size(U3V_BOOTSTRAP_REGISTERS));
  for (const auto& row : U3V_BOOTSTRAP_REGISTERS) {
    SCOPED_TRACE(row.name);
    auto it = published.find(row.name);
    ASSERT_NE(published.end(), it);
    // Both numbers are unsigned, so a key below its block base would wrap to a huge offset in the
    // subtraction. The test stops here instead.
    ASSERT_GE(row.key, it->second->block_base);
    EXPECT_EQ(it->second->offset, row.key - it->second->block_base);
  }
}

struct Layout {
  uint32_t sbrm;
  uint32_t sirm;
};

class U3VAddAll : public ::testing::TestWithParam<Layout> {};

// Builds the table against a camera with the given block positions, then checks the addresses, the
// values read through them and the number of offset reads this took.
TEST_P(U3VAddAll, PlacesSbrmAndSirmAtTheAnnouncedOffsets) {
  const Layout layout = GetParam();
  Camera camera(layout.sbrm, layout.sirm);
  // Values are planted relative to the announced SIRM position, so the reads further down succeed
  // only if the list worked out the same addresses.
  camera.device.WriteU32(layout.sirm + 0x2C, 0x400);
  camera.device.WriteU64(layout.sirm + 0x08, 0x123456789ull);
  ASSERT_EQ(0u, camera.list.AddAll_Registers());
  ASSERT_EQ(40, camera.list.Count());

  std::map<std::string, const PublishedOffset*> published;
  for (const auto& row : kPublished) published[row.name] = &row;
  for (int32_t i = 0; i < camera.list.Count(); ++i) {
    const Reg* reg = camera.list.Entry(i);
    SCOPED_TRACE(reg->name);
    // Throws for a name that is not in the published table, which fails the test.
    const PublishedOffset* row = published.at(reg->name);
    // ABRM sits at address 0, while the other two blocks start where the camera says. For the
    // layout 0x4000/0x8000, U3V_SIRM_CONTROL must end up at 0x8000 + 0x04 = 0x8004, though its key
    // stays 0x20004.
    const uint64_t start = row->block_base == 0        ? 0
                           : row->block_base == 0x10000 ? layout.sbrm
                                                        : layout.sirm;
    EXPECT_EQ(start + row->offset, reg->address);
    // Entries stand in the list in the order of the bootstrap table, and their keys do not move
    // with the layout.
    EXPECT_EQ(U3V_BOOTSTRAP_REGISTERS[i].key, reg->key);
  }

  // The values come from the blocks where the camera keeps them.
  uint32_t value = 0;
  ASSERT_EQ(0u, camera.list.GetValue32(U3V_SIRM_MAXIMUM_TRAILER_SIZE, &value));
  EXPECT_EQ(0x400u, value);
  ASSERT_EQ(0u, camera.list.GetValue32(U3V_SBRM_NUMBER_OF_STREAM_CHANNELS, &value));
  EXPECT_EQ(1u, value);
  uint64_t wide = 0;
  ASSERT_EQ(0u, camera.list.GetValue64(U3V_SIRM_REQUIRED_PAYLOAD_SIZE, &wide));
  // The value needs more than 32 bits, so reading just the low half would be noticed.
  EXPECT_EQ(0x123456789ull, wide);
  char model[64] = {};
  uint64_t size = 0;
  ASSERT_EQ(0u, camera.list.GetValueString(U3V_ABRM_MODEL_NAME, model, sizeof model, &size));
  EXPECT_STREQ("U3V model", model);

  // The offset register is read again for every row that needs it.
  int sbrm_reads = 0, sirm_reads = 0;
  // The commands of the value reads above are in this record too, but none of them goes to either
  // offset register, so the counts belong to AddAll_Registers alone.
  for (const auto& command : camera.device.commands()) {
    if (command.address == 0x1D8) ++sbrm_reads;
    if (command.address == layout.sbrm + 0x20u) ++sirm_reads;
  }
  // One read for each SBRM row. The SIRM rows add none, since they reuse the SBRM position already
  // found.
  EXPECT_EQ(10, sbrm_reads);
  EXPECT_EQ(9, sirm_reads);
}

// In the second layout the blocks sit exactly at their key bases, so there addresses equal keys.
// The other two tell a computed address from a copied key, and the last one puts SIRM below SBRM.
INSTANTIATE_TEST_SUITE_P(Layouts, U3VAddAll,
                         ::testing::Values(Layout{0x4000, 0x8000}, Layout{0x10000, 0x20000},
                                           Layout{0x1F0000, 0x300}));

TEST(U3VBootstrap, FailedOffsetReadPassesTheDeviceStatusUp) {
  Camera camera;
  U3vDevice::AnswerPlan plan;
  plan.status = 0x8003;
  // ABRM rows need no read to be placed, so the first command that AddAll_Registers sends, and the
  // one this plan hits, is the read of the SBRM offset.
  camera.device.PlanNext(plan);
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(0x8003u, camera.list.AddAll_Registers());
  });
  EXPECT_NE(std::string::npos, log.find("GetValue32(U3V_ABRM_SBRM_OFFSET, &sbrm_offset)"));
  // The 21 ABRM rows plus the SBRM row whose offset could not be read: its entry already exists
  // when the read fails, and it stays in the list.
  EXPECT_EQ(22, camera.list.Count());  // up to the first SBRM row
}

TEST(U3VBootstrap, ShowAllRegValuesPrintsEveryNumberAndStringEntry) {
  Camera camera;
  ASSERT_EQ(0u, camera.list.AddAll_Registers());
  Reg* gain = camera.list.NewRegister();
  // A float entry makes the list 41 long. The walk is expected to pass over it.
  gain->type = U3V_REG_TYPE_FLOAT;
  gain->name = "Gain";
  // A failed read does not stop the walk.
  U3vDevice::AnswerPlan refuse;
  refuse.status = 0x8006;
  // Planned after the table is complete, so it falls on the first read of the walk and not on an
  // offset read.
  camera.device.PlanNext(refuse);
  std::string out;
  // The values are printed to standard output and not through the logger, so the log is switched
  // off and the output captured separately.
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    ::testing::internal::CaptureStdout();
    camera.list.ShowAllRegValues();
    out = ::testing::internal::GetCapturedStdout();
  });
  size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  // 40 lines from 41 entries: the float is left out, while the entry whose read was refused still
  // gets its line.
  EXPECT_EQ(40u, lines);
  EXPECT_NE(std::string::npos,
            out.find("U3V_ConsumerRegisterList ShowAllRegValues U3V_ABRM_MODEL_NAME(x44) = 'U3V model'\n"));
  // Shows the resolved address, 0x4000 + 0x20, and not the key 0x10020.
  EXPECT_NE(std::string::npos,
            out.find("U3V_ConsumerRegisterList ShowAllRegValues U3V_SBRM_SIRM_OFFSET(x4020) = x8000\n"));
  EXPECT_NE(std::string::npos,
            out.find("U3V_ConsumerRegisterList ShowAllRegValues U3V_SBRM_U3V_VERSION(x4000) = x10000\n"));
  EXPECT_EQ(std::string::npos, out.find("Gain"));
}

// ---------------------------------------------------------------- capacity

TEST(U3VCapacity, The200thEntryIsRefused) {
  Camera camera;
  for (int i = 0; i < 199; ++i) ASSERT_NE(nullptr, camera.list.NewRegister()) << i;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, camera.list.NewRegister());
  EXPECT_EQ("MAX_CONSUMER_REGISTERS reached\n", ::testing::internal::GetCapturedStdout());
  // The refused call must not advance the count.
  EXPECT_EQ(199, camera.list.Count());
}

TEST(U3VCapacity, AddAllRegistersIntoANearlyFullListStopsAt199) {
  Camera camera;
  // 160 entries leave room for 39, so the last of the 40 bootstrap rows is the one that fails. The
  // keys from 0x300000 up stay clear of the bootstrap keys.
  for (int i = 0; i < 160; ++i) camera.Add(0x300000 + i, U3V_REG_TYPE_INT32, 0x9000);
  std::string out;
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(0x4001u, camera.list.AddAll_Registers());
    out = ::testing::internal::GetCapturedStdout();
  });
  EXPECT_NE(std::string::npos, out.find("MAX_CONSUMER_REGISTERS reached"));
  EXPECT_NE(std::string::npos, log.find("AddAll_Registers: Error creating new consumer register"));
  // The rows added before the failure are kept; nothing is rolled back.
  EXPECT_EQ(199, camera.list.Count());
}

// ---------------------------------------------------------------- lookups

TEST(U3VFind, KeyOrLinkedAddressFindsTheFirstEntry) {
  // Three entries with distinct keys. Width carries all four linked addresses, and one of them is
  // also the key of Shadow.
  Camera camera;
  Reg* width = camera.Add(0x200210, U3V_REG_TYPE_INT32, 0x1000, 4, "Width");
  width->min_address = 0x1100;
  width->max_address = 0x1104;
  width->inc_address = 0x1108;
  width->settable_address = 0x110C;
  camera.Add(0x1104, U3V_REG_TYPE_INT32, 0x2000, 4, "Shadow");  // another entry's max address
  camera.Add(0x200220, U3V_REG_TYPE_INT32, 0x1010, 4, "Height");

  struct Case {
    uint64_t key;
    const char* expected;  // null: not found
  };
  // 0x1104 gives Width because it was added before Shadow and the first match wins. 0x1000 is
  // Width's own address, which is not searched. Key 0 must not match entries whose linked
  // addresses were never set.
  const Case cases[] = {
      {0x200210, "Width"},  {0x1100, "Width"},  {0x1104, "Width"}, {0x1108, "Width"},
      {0x110C, "Width"},    {0x200220, "Height"}, {0x1000, nullptr}, {0x0, nullptr},
      {0x999999, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Reg* found = nullptr;
    std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { found = camera.list.FindRegister(c.key); });
    if (c.expected == nullptr) {
      EXPECT_EQ(nullptr, found);
      EXPECT_NE(std::string::npos, log.find("U3V_ConsumerRegisterList can not find register address x"));
    } else {
      ASSERT_NE(nullptr, found);
      EXPECT_EQ(c.expected, found->name);
      // A successful lookup writes nothing to the log.
      EXPECT_EQ("", log);
    }
  }
}

TEST(U3VFind, MissingKeyLogsTheOperationLine) {
  Camera camera;
  uint32_t value = 0;
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(0x4001u, camera.list.GetValue32(0x200210, &value));
  });
  EXPECT_NE(std::string::npos, log.find("can not find register address x200210"));
  EXPECT_NE(std::string::npos,
            log.find("U3V_Consumer Error:\"GetValue32 - Couldn't find register\""));
  // Without an entry there is no address to ask for, so the device sees no command.
  EXPECT_EQ(0u, camera.device.commands().size());
}

// ---------------------------------------------------------------- conversions

TEST(U3VConversions, TypedReadsAndWritesConvertByTheRegisterType) {
  enum Op { kGetInt, kGetFloat, kSetInt, kSetFloat };
  struct Case {
    const char* name;
    uint32_t type;
    // The size of this vector also becomes the length of the register.
    std::vector<uint8_t> stored;  // register bytes before
    Op op;
    uint64_t int_arg;
    float float_arg;
    uint32_t expected_status;
    uint64_t expected_int;        // kGetInt
    float expected_float;         // kGetFloat
    std::vector<uint8_t> after;   // register bytes after a set (and the byte behind)
  };
  auto f32 = [](float v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  // Low byte first, n bytes: le(5, 4) is 05 00 00 00.
  auto le = [](uint64_t v, int n) {
    std::vector<uint8_t> b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
  };
  // Adds the byte expected right behind the register. It must still be 0xEE after a set, so a
  // write wider than the register shows up.
  auto with_tail = [](std::vector<uint8_t> b) {
    b.push_back(0xEE);
    return b;
  };
  // Floats are cut off, not rounded: 2.9 reads as 2 and 3.7 is written as 3. Integers are widened
  // without sign, so 0xFFFFFFFF stays 4294967295. 2^40 is a power of two and exact as a float,
  // which allows the plain comparison. Types without a numeric meaning, such as strings and
  // commands, are refused with 0x4001.
  const Case cases[] = {
      {"float 2.9 read as integer", U3V_REG_TYPE_FLOAT, f32(2.9f), kGetInt, 0, 0, 0, 2, 0, {}},
      {"32-bit read as integer is not sign-extended", U3V_REG_TYPE_INT32, le(0xFFFFFFFF, 4), kGetInt,
       0, 0, 0, 0xFFFFFFFFull, 0, {}},
      {"64-bit read as integer", U3V_REG_TYPE_INT64, le(0x1122334455667788ull, 8), kGetInt, 0, 0, 0,
       0x1122334455667788ull, 0, {}},
      {"32-bit read as float", U3V_REG_TYPE_INT32, le(7, 4), kGetFloat, 0, 0, 0, 0, 7.0f, {}},
      {"64-bit read as float", U3V_REG_TYPE_INT64, le(1ull << 40, 8), kGetFloat, 0, 0, 0, 0,
       1099511627776.0f, {}},
      {"3.7 written to a 32-bit integer writes 3", U3V_REG_TYPE_INT32, le(0, 4), kSetFloat, 0, 3.7f,
       0, 0, 0, with_tail(le(3, 4))},
      {"3.7 written to a 64-bit integer writes 3", U3V_REG_TYPE_INT64, le(~0ull, 8), kSetFloat, 0,
       3.7f, 0, 0, 0, with_tail(le(3, 8))},
      {"integer written to a float", U3V_REG_TYPE_FLOAT, le(0, 4), kSetInt, 5, 0, 0, 0, 0,
       with_tail(f32(5.0f))},
      {"integer written to a 32-bit register keeps the low half", U3V_REG_TYPE_INT32, le(0, 4),
       kSetInt, 0x100000005ull, 0, 0, 0, 0, with_tail(le(5, 4))},
      {"string read as integer", U3V_REG_TYPE_STRING, le(0, 4), kGetInt, 0, 0, 0x4001, 0, 0, {}},
      {"command written as float", U3V_REG_TYPE_COMMAND, le(0, 4), kSetFloat, 0, 1.0f, 0x4001, 0, 0,
       with_tail(le(0, 4))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera camera;
    camera.device.WriteBytes(0x9000, c.stored.data(), c.stored.size());
    // Places the guard bytes directly behind the register. An 8-byte write to a 4-byte register
    // would overwrite them.
    camera.device.WriteU32(0x9000 + c.stored.size(), 0xEEEEEEEE);
    camera.Add(0x200340, c.type, 0x9000, static_cast<uint32_t>(c.stored.size()));
    uint64_t int_out = 0xDEAD;
    float float_out = -1;
    uint32_t status = 0;
    switch (c.op) {
      case kGetInt: status = camera.list.GetValueInt(0x200340, &int_out); break;
      case kGetFloat: status = camera.list.GetValueFloat(0x200340, &float_out); break;
      case kSetInt: status = camera.list.SetValueInt(0x200340, c.int_arg); break;
      case kSetFloat: status = camera.list.SetValueFloat(0x200340, c.float_arg); break;
    }
    EXPECT_EQ(c.expected_status, status);
    if (c.expected_status != 0) {
      // The type is checked before the wire is used, so a refused conversion cannot have changed
      // the register.
      EXPECT_TRUE(camera.device.commands().empty());
      continue;
    }
    if (c.op == kGetInt) {
      EXPECT_EQ(c.expected_int, int_out);
    }
    if (c.op == kGetFloat) {
      EXPECT_EQ(c.expected_float, float_out);
    }
    if (c.op == kSetInt || c.op == kSetFloat) {
      // Reads one byte more than the register has, to take in the guard byte.
      EXPECT_EQ(c.after, camera.device.ReadBytes(0x9000, c.after.size()));
    }
  }
}

// A number register whose acknowledge brings fewer bytes than the number has
// is not read: the device's alignment status comes back and the output is
// left as it was, for the register's own value and for a linked limit. A
// data read answered short fails the same way (its bytes land in the
// caller's block as they come).
TEST(U3VConversions, ShortAnswersToNumberReadsAreFailures) {
  enum Op { kGet32, kGet64, kGetFloat, kMin32, kMax64, kData };
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t length;
    Op op;
  };
  const Case cases[] = {
      {"32-bit value", U3V_REG_TYPE_INT32, 4, kGet32},
      {"64-bit value", U3V_REG_TYPE_INT64, 8, kGet64},
      {"float value", U3V_REG_TYPE_FLOAT, 4, kGetFloat},
      {"linked 32-bit minimum", U3V_REG_TYPE_INT32, 4, kMin32},
      {"linked 64-bit maximum", U3V_REG_TYPE_INT64, 8, kMax64},
      {"data block", U3V_REG_TYPE_INT64, 8, kData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera camera;
    // The value and its linked limit hold the same number, so each operation has plausible data
    // waiting and fails for the missing bytes alone.
    camera.device.WriteU64(0x9000, 0x1122334455667788ull);
    camera.device.WriteU64(0x9100, 0x1122334455667788ull);
    Reg* reg = camera.Add(0x200340, c.type, 0x9000, c.length);
    reg->min_address = 0x9100;
    reg->max_address = 0x9100;
    U3vDevice::AnswerPlan short_answer;
    // Two bytes short of what was asked: a 4-byte read receives 2 and an 8-byte read receives 6.
    short_answer.missing_bytes = 2;
    camera.device.PlanNext(short_answer);
    // Patterns that no shortened answer could produce, so even a partly filled output would be
    // seen below.
    uint32_t u32 = 0xAAAAAAAA;
    uint64_t u64 = 0xAAAAAAAAAAAAAAAAull;
    float real = -1.0f;
    uint32_t status = 0;
    switch (c.op) {
      case kGet32: status = camera.list.GetValue32(0x200340, &u32); break;
      case kGet64: status = camera.list.GetValueInt(0x200340, &u64); break;
      case kGetFloat: status = camera.list.GetValueFloat(0x200340, &real); break;
      case kMin32: status = camera.list.GetMinUint32(0x200340, &u32); break;
      case kMax64: status = camera.list.GetMaxUint64(0x200340, &u64); break;
      case kData: {
        // The block is local to this case and its content is not checked, because a short data
        // read may already have filled part of it.
        uint8_t block[8] = {};
        status = camera.list.GetData(0x200340, block, sizeof block);
        break;
      }
    }
    EXPECT_EQ(static_cast<uint32_t>(U3V_GENCP_STAT_BAD_ALIGNMENT), status);
    EXPECT_EQ(0xAAAAAAAAu, u32);
    EXPECT_EQ(0xAAAAAAAAAAAAAAAAull, u64);
    EXPECT_EQ(-1.0f, real);
  }
}

// ---------------------------------------------------------------- strings

TEST(U3VStrings, WritesAreBoundByTheRegisterLength) {
  Camera camera;
  // Filling the whole register with x makes visible which bytes a later write touches.
  camera.device.WriteString(0x184, std::string(64, 'x'), 64);
  camera.Add(U3V_ABRM_USER_DEFINED_NAME, U3V_REG_TYPE_STRING, 0x184, 64);
  const std::string text(65, 'a');

  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    // 65 bytes are one more than the register length. The text is refused whole and not cut to
    // fit.
    EXPECT_EQ(0x8002u, camera.list.SetValueString(U3V_ABRM_USER_DEFINED_NAME, text.data(), 65));
  });
  EXPECT_NE(std::string::npos, log.find("SetValueString - Couldn't set register size is too big"));
  EXPECT_TRUE(camera.device.commands().empty());

  ASSERT_EQ(0u, camera.list.SetValueString(U3V_ABRM_USER_DEFINED_NAME, "0123456789", 10));
  ASSERT_EQ(1u, camera.device.commands().size());
  // Just the ten characters go out, with neither a terminating zero nor padding up to 64.
  EXPECT_EQ(10u, camera.device.commands()[0].data.size());
  std::string stored(64, '\0');
  const auto bytes = camera.device.ReadBytes(0x184, 64);
  std::memcpy(stored.data(), bytes.data(), 64);
  // The rest of the old content survives a shorter write: 54 of the 64 x are still there.
  EXPECT_EQ("0123456789" + std::string(54, 'x'), stored);
}

TEST(U3VStrings, ReadTakesTheSmallerOfCapacityAndLength) {
  Camera camera;
  camera.device.WriteString(0x44, "Model-Z", 64);
  camera.Add(U3V_ABRM_MODEL_NAME, U3V_REG_TYPE_STRING, 0x44, 64);
  struct Case {
    int32_t capacity;
    uint32_t asked;
  };
  // With room for 200 the register length of 64 decides; with room for 16 the buffer does. The
  // size handed back is the number of bytes read, not the length of the text.
  for (const Case c : {Case{200, 64}, Case{16, 16}}) {
    std::vector<char> buffer(static_cast<size_t>(c.capacity), '\0');
    uint64_t size = 0;
    ASSERT_EQ(0u, camera.list.GetValueString(U3V_ABRM_MODEL_NAME, buffer.data(), c.capacity, &size));
    EXPECT_EQ(c.asked, camera.device.commands().back().read_length);
    EXPECT_EQ(c.asked, size);
    EXPECT_STREQ("Model-Z", buffer.data());
  }
}

// ---------------------------------------------------------------- limits

TEST(U3VLimits, MinMaxOnlyThroughLinkedRegistersAndIncrementFallsBack) {
  Camera camera;
  camera.device.WriteU32(0x1100, 16);      // Width minimum register
  camera.device.WriteU32(0x1104, 4096);    // Width maximum register
  camera.device.WriteU32(0x1108, 8);       // Width increment register
  camera.device.WriteFloat(0x1204, 1e6f);  // ExposureTime maximum register
  // The four entries cover the ways a limit can be given: through linked registers, as a constant
  // minimum, as a constant increment, and as a linked float maximum.
  Reg* width = camera.Add(0x200210, U3V_REG_TYPE_INT32, 0x1000);
  width->min_address = 0x1100;
  width->max_address = 0x1104;
  width->inc_address = 0x1108;
  Reg* height = camera.Add(0x200220, U3V_REG_TYPE_INT32, 0x1010);
  height->min_const = 16;  // a constant minimum from the description
  Reg* offset = camera.Add(0x200280, U3V_REG_TYPE_INT32, 0x1020);
  offset->inc_const = 4;
  Reg* exposure = camera.Add(0x200340, U3V_REG_TYPE_FLOAT, 0x1200);
  exposure->max_address = 0x1204;

  uint32_t u32 = 0;
  EXPECT_EQ(0u, camera.list.GetMinUint32(0x200210, &u32));
  EXPECT_EQ(16u, u32);
  EXPECT_EQ(0u, camera.list.GetMaxUint32(0x200210, &u32));
  EXPECT_EQ(4096u, u32);
  float real = 0;
  // The linked register is read by the type of its entry and then converted: the integer 4096
  // comes back as 4096.0.
  EXPECT_EQ(0u, camera.list.GetMaxFloat(0x200210, &real));
  EXPECT_EQ(4096.0f, real);
  EXPECT_EQ(0u, camera.list.GetMaxFloat(0x200340, &real));
  EXPECT_EQ(1e6f, real);

  // A 32-bit limit fills only the low half of a 64-bit destination.
  uint64_t u64 = 0xAAAAAAAA00000000ull;
  EXPECT_EQ(0u, camera.list.GetMaxUint64(0x200210, &u64));
  // 4096 is 0x1000. The upper half keeps what the caller had there, so a caller who wants a plain
  // number must clear the destination first.
  EXPECT_EQ(0xAAAAAAAA00001000ull, u64);

  u32 = 77;
  // Height has a constant minimum but no linked register. The constant is not handed out: the call
  // gives 0x8001 and leaves the output alone.
  EXPECT_EQ(0x8001u, camera.list.GetMinUint32(0x200220, &u32));
  EXPECT_EQ(77u, u32);
  EXPECT_EQ(0x8001u, camera.list.GetMinFloat(0x200220, &real));

  struct IncCase {
    uint64_t key;
    uint32_t expected;
  };
  // The increment does fall back: Width reads 8 from its linked register, Offset has the constant
  // 4, and Height, with neither, gets 1.
  for (const IncCase c : {IncCase{0x200210, 8}, IncCase{0x200220, 1}, IncCase{0x200280, 4}}) {
    SCOPED_TRACE(c.key);
    uint32_t inc = 0;
    EXPECT_EQ(0u, camera.list.GetInc32(c.key, &inc));
    EXPECT_EQ(c.expected, inc);
  }
}

// ---------------------------------------------------------------- enumerations

TEST(U3VEnum, EntriesByNameAndValue) {
  Camera camera;
  Reg* format = camera.Add(0x200230, U3V_REG_TYPE_ENUM, 0x1300);
  format->AddEnumEntry("Mono8", 0x01080001);
  format->AddEnumEntry("Mono12", 0x01100005);
  EXPECT_TRUE(camera.list.IsEnumEntryValid(0x200230, 0x01100005));
  EXPECT_FALSE(camera.list.IsEnumEntryValid(0x200230, 7));
  EXPECT_TRUE(camera.list.HasEnumEntryName(0x200230, "Mono8"));

  // The name is translated through the entry's own table, and the number belonging to it is what
  // gets written.
  ASSERT_EQ(0u, camera.list.SetValueEnum(0x200230, "Mono12"));
  EXPECT_EQ(0x01100005u, camera.device.ReadU32(0x1300));

  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    // An unknown name in a known register gives 0x4001 and a log line. An unknown register, below,
    // gives 0x8001 and stays quiet.
    EXPECT_EQ(0x4001u, camera.list.SetValueEnum(0x200230, "RGB8"));
  });
  EXPECT_NE(std::string::npos,
            log.find("U3V_Consumer Error:SetValueEnum - unknown enumeratator name RGB8 for "
                     "key_address x200230"));
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(0x8001u, camera.list.SetValueEnum(0x999999, "Mono8"));
  });
  EXPECT_EQ("", log);

  // At most 100 entries are kept.
  for (int i = 0; i < 120; ++i) format->AddEnumEntry(("E" + std::to_string(i)).c_str(), 1000 + i);
  // The two formats came first, so 98 of the 120 fit: E0 to E97 are kept, and E98 onwards are
  // dropped without disturbing the earlier ones.
  EXPECT_EQ(100, format->enum_count);
  EXPECT_TRUE(format->IsEnumEntryName("E97"));
  EXPECT_FALSE(format->IsEnumEntryName("E98"));
}

// ---------------------------------------------------------------- quiet probes

TEST(U3VQuietProbes, CheckRegisterExistsLogsNothingAndLeavesTheLoggerAlone) {
  Camera camera;
  camera.Add(0x200210, U3V_REG_TYPE_INT32, 0x1000);
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    // A missing key gives the same 0x4001 as a failed read by key, but without the "can not find"
    // line that FindRegister writes.
    EXPECT_EQ(0x4001u, camera.list.CheckRegisterExists(0x200999));
    EXPECT_EQ(0u, camera.list.CheckRegisterExists(0x200210));
  });
  EXPECT_EQ("", log);

  // A logger someone else switched off stays off.
  kvAPI_LogDisable();
  camera.list.CheckRegisterExists(0x200999);
  // The probe must not switch the logger back on as a side effect of keeping itself quiet.
  EXPECT_EQ(0, kvAPI_LogEnabled);
  // The switch is global, so it is turned on again for the tests that follow.
  kvAPI_LogEnable();
}

TEST(U3VQuietProbes, SetSettableSilencesOnlyItsOwnLines) {
  Camera camera;
  Reg* width = camera.Add(0x200210, U3V_REG_TYPE_INT32, 0x1000);
  width->settable_address = 0x1010;
  Reg* gain = camera.Add(0x200540, U3V_REG_TYPE_FLOAT, 0x1020);
  gain->settable_address = 0x1030;

  // The integer or the float value by type.
  ASSERT_EQ(0u, camera.list.SetSettable(0x200210, 1, 0.5f));
  EXPECT_EQ(1u, camera.device.ReadU32(0x1010));
  ASSERT_EQ(0u, camera.list.SetSettable(0x200540, 1, 0.5f));
  EXPECT_EQ(0.5f, camera.device.ReadFloat(0x1030));

  // While the probe runs, another thread's line still gets out; the probe's
  // own GenCP failure line does not, its caller's line does.
  U3vDevice::AnswerPlan refuse;
  refuse.status = 0x8004;
  camera.device.PlanNext(refuse);
  bool other_thread_logged = false;
  // The hook runs inside the engine's receive, which is the middle of the probe, when its own
  // lines are being held back.
  camera.wired.OnReceive([&] {
    if (other_thread_logged) return;
    // Set before the thread starts, so the hook does its work once however many receives the
    // engine makes.
    other_thread_logged = true;
    std::thread other([] { KV_LOG(KV_DL_ERROR, "line of another thread\n"); });
    // Waiting here makes sure the line is written before the receive goes on, and so while the
    // probe is still silent.
    other.join();
  });
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(0x8004u, camera.list.SetSettable(0x200210, 0, 0.0f));
  });
  // Without this check the test could pass its log comparisons without the hook ever having run.
  EXPECT_TRUE(other_thread_logged);
  EXPECT_NE(std::string::npos, log.find("line of another thread"));
  // Silence has to be limited to the probing thread: the engine's status line is missing while the
  // other thread's line, written at the same moment, is there.
  EXPECT_EQ(std::string::npos, log.find("Producer respond with error status"));
  EXPECT_NE(std::string::npos, log.find("reg->SetSettable(ivalue_set, fvalue_set)"));

  // A logger switched off elsewhere stays off.
  camera.wired.OnReceive(nullptr);
  kvAPI_LogDisable();
  EXPECT_EQ(0u, camera.list.SetSettable(0x200210, 1, 0.0f));
  // As with CheckRegisterExists, ending the probe must not turn on a logger that was off before it
  // began.
  EXPECT_EQ(0, kvAPI_LogEnabled);
  kvAPI_LogEnable();
}

}  // namespace

}  // namespace register_list_test
