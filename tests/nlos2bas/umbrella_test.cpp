// The umbrella headers compile on their own and together.
#include "gtest/gtest.h"
#include "nlos2bas/nlos2bas.h"
#include "platform/doscalls.h"

TEST(Umbrella, ReachesEveryFamily) {
  NEventSem event;
  NSubHeap heap;
  NServerQueue queue;
  EXPECT_EQ(statusCode(queue.close()), nst::NOT_OPEN);
}
