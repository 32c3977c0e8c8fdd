/*
 * Checks that an injected fault fires as often as asked, stores its error code, leaves other sites
 * alone and then stops.
 */
#include "platform/faults.h"

#include "gtest/gtest.h"

TEST(Faults, CountsDownThenStops) {
  platform::failNext(platform::FaultSite::ThreadCreate, 2, ERROR_BUSY);
  APIRET rc = NO_ERROR;
  EXPECT_TRUE(platform::takeFault(platform::FaultSite::ThreadCreate, rc));
  EXPECT_EQ(rc, ERROR_BUSY);
  // A take at another site uses up none of the two.
  EXPECT_FALSE(platform::takeFault(platform::FaultSite::MemoryAlloc, rc));
  EXPECT_TRUE(platform::takeFault(platform::FaultSite::ThreadCreate, rc));
  EXPECT_FALSE(platform::takeFault(platform::FaultSite::ThreadCreate, rc));
}
