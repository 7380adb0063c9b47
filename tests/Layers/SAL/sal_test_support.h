// Checks that the tests of several sensor files share: a setter whose
// hardware write is refused once, and a device id read from a flash file
// whose size a damaged partition table gives.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "platform/kv_log.h"
#include "tests/Layers/FAL/fal_test_support.h"

namespace sal_shared_test {

// A setter whose hardware write is refused once (refuse() arms the refusal)
// answers a failure, quietly, and `stored` keeps the value the camera has;
// the retry answers success and `stored` holds the new value. Call it
// inside ASSERT_NO_FATAL_FAILURE: a failed retry ends the test.
template <typename Refuse>
void ExpectRefusedWriteNotKept(SAL_Context* ctx, SAL_SetU32Fn set, const uint32_t& stored,
                               uint32_t value, Refuse&& refuse) {
  const uint32_t before = stored;
  refuse();
  {
    KvLogQuietScope quiet;
    EXPECT_NE(set(ctx, value), GC_ERR_SUCCESS);
  }
  EXPECT_EQ(stored, before);
  ASSERT_EQ(set(ctx, value), GC_ERR_SUCCESS);
  EXPECT_EQ(stored, value);
}

// A device id file's size comes from the camera's flash, and a damaged
// partition table can give any 32-bit size. The file (partition `name`,
// `file`) holds "ABC 123" at 0x600000, under three saved sizes: a sane one
// gives the id; one whose buffer with its slack would pass 32 bits is
// refused with -1008 before anything is allocated or read, nothing written
// to the caller's text. get_id(fal, text, length) answers the getter with
// fal as the context's file access.
template <typename GetId>
void ExpectDamagedFileSizeRefused(const char* name, uint32_t file, GetId&& get_id) {
  struct Case {
    const char* what;
    uint64_t saved;
    int32_t code;
    const char* id;
  };
  const Case cases[] = {
      {"sane size", 7, GC_ERR_SUCCESS, "ABC"},
      {"size + slack wraps to 0", 0xFFFFFFF0u, GC_ERR_NO_DATA, nullptr},
      {"largest size", 0xFFFFFFFFu, GC_ERR_NO_DATA, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<kvtest::PartitionSpec> table = kvtest::DefaultPartitions();
    table.push_back({name, file, 0x600000, c.saved, 0x10000, 0});
    kvtest::FlashCamera flash(kvtest::TableXml(table));
    ASSERT_EQ(flash.init_result, GC_ERR_SUCCESS);
    flash.flash.Put(0x600000, "ABC 123");
    std::string text(16, '#');
    EXPECT_EQ(get_id(&flash.partitions, text.data(), text.size()), c.code);
    if (c.id != nullptr) {
      EXPECT_STREQ(text.c_str(), c.id);
    } else {
      EXPECT_EQ(text, std::string(16, '#'));
    }
  }
}

}  // namespace sal_shared_test
