// Hosts whose names resolve only later: looked up again on a thread of their
// own and joined to the host table while another thread reads the table
// without its lock, as the workers do.
#include "latehosts.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace {

using namespace std::chrono_literals;

// Atomic because the test's thread sets it while the lookup thread reads it.
std::atomic<bool> lateResolves{false};

// Only the exact text "late" can resolve. The first test's entry is shown as "  late" with its
// indent, so it joins only if the lookup gets the second, bare text.
Resolution lateResolve(const char* hostText) {
  if (lateResolves.load() && std::string(hostText) == "late") return {os2::inet_addr("10.0.0.7")};
  return {os2::kInaddrNone, "Unknown host", true};
}

// Waits for the round that runs to end (5 s at most), then takes it in.
bool finishRound(LateHosts& late) {
  // A descriptor exists only while a round runs. Without one the function fails at once, since
  // poll would ignore a negative descriptor and sit out its 5 s.
  pollfd ready{late.readyDescriptor(), POLLIN, 0};
  if (ready.fd < 0 || ::poll(&ready, 1, 5000) != 1) return false;
  late.serve();
  return late.readyDescriptor() < 0;
}

class LateHostsJoining : public testing::Test {
 protected:
  // The flag is shared by the tests, and each of them leaves it true.
  void SetUp() override { lateResolves = false; }
  void TearDown() override {
    while (table_.count() > 0) delete table_.removeAt(0);
  }

  HostDescList table_{kHostTableCapacity};
};

TEST_F(LateHostsJoining, AHostJoinsWithTheNextIdentifierWhileTheTableIsRead) {
  table_.append(new HostDesc("first", 0x3401, os2::inet_addr("10.0.0.1"), 20));
  table_.append(new HostDesc("second", 0x3402, os2::inet_addr("10.0.0.2"), 20));
  // Reads as a worker does: every record it can see must be whole.
  std::atomic<bool> done{false};
  std::atomic<int> badRecords{0};
  std::thread reader([&] {
    // The sweep limit ends the reader even if done is never set.
    for (int sweep = 0; !done.load() && sweep < 1'000'000; ++sweep) {
      // The count is read afresh at each step, so a record that joins during a sweep is visited
      // too.
      for (ULONG i = 0; i < table_.count(); ++i) {
        const HostDesc* host = table_.at(i);
        // An empty address or name would mean that the record was counted in before it was filled.
        if (host->addr.sin_addr == 0 || host->name[0] == '\0') ++badRecords;
      }
      std::this_thread::yield();
    }
  });

  LateHosts late(table_);
  // 3 and 5 are the entries' line numbers in hosts.ini, as the message checked below shows.
  late.await({{"  late", "late", 3}, {"never", "never", 5}},
             LateHosts::Joining{"hosts.ini", 0x3400, 20, lateResolve, 20ms});
  EXPECT_GT(late.msUntilDue(), 0) << "the first round waits one period";
  for (int i = 0; i < 500 && late.msUntilDue() != 0; ++i) std::this_thread::sleep_for(5ms);
  testing::internal::CaptureStderr();
  // The wait has run out, so this call starts the round that finishRound then waits for.
  late.serve();
  EXPECT_TRUE(finishRound(late)) << "the due round did not start or end";
  EXPECT_EQ(table_.count(), 2u) << "nothing resolved yet";
  EXPECT_GT(late.msUntilDue(), 0) << "a failed round waits another period";

  lateResolves = true;
  late.lookUpNow();
  EXPECT_TRUE(finishRound(late));
  const std::string said = testing::internal::GetCapturedStderr();
  // The reader is joined before the ASSERT below: a failing ASSERT returns from the test, and
  // destroying a thread not yet joined ends the process.
  done = true;
  reader.join();

  ASSERT_EQ(table_.count(), 3u);
  EXPECT_STREQ(table_.at(2)->name, "  late");
  // Identifiers count up from the base 0x3400, so the third host gets 0x3403.
  EXPECT_EQ(table_.at(2)->icmpId, 0x3403);
  EXPECT_EQ(table_.findById(0x3403), table_.at(2)) << "the receiver finds it";
  EXPECT_EQ(said, "karvo: now watching   late (hosts.ini line 3)\n");
  EXPECT_EQ(badRecords.load(), 0);
  EXPECT_FALSE(late.empty()) << "the name that never resolves still waits";
}

TEST_F(LateHostsJoining, AHostThatFindsTheTableFullIsNamedAndNoLongerLookedUp) {
  // Its one record lives on the stack and never enters table_, whose records TearDown deletes.
  HostDescList full(1);
  HostDesc only("only", 0x3401, os2::inet_addr("10.0.0.1"), 20);
  full.append(&only);
  lateResolves = true;
  LateHosts late(full);
  late.await({{"late", "late", 9}}, LateHosts::Joining{"hosts.ini", 0x3400, 20, lateResolve});
  testing::internal::CaptureStderr();
  late.lookUpNow();
  EXPECT_TRUE(finishRound(late));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "karvo: host table full (1 hosts): hosts.ini line 9 (late) is not watched\n");
  EXPECT_EQ(full.count(), 1u);
  EXPECT_TRUE(late.empty());
  // -1 means that no round is due, as no name is left to look up.
  EXPECT_EQ(late.msUntilDue(), -1);
}

}  // namespace
