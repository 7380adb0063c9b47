// Checks that the tests of several sensor files share: a setter whose
// hardware write is refused once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "platform/kv_log.h"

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

}  // namespace sal_shared_test
