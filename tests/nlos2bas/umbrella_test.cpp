// The umbrella headers compile on their own and together.
#include "nlos2bas/nlos2bas.h"
#include "platform/doscalls.h"

#include "gtest/gtest.h"

TEST(Umbrella, ReachesEveryFamily) {
  NEventSem event;
  NSubHeap heap;
  NServerQueue queue;
  EXPECT_EQ(statusCode(queue.close()), nst::NOT_OPEN);
}
