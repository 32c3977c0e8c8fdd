// The sender's and the receiver's steps on the same hosts from two threads at
// once: every line whole, and each host's lines strictly alternating.
#include <atomic>
#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "hoststeps.h"
#include "worker_fakes.h"

namespace {

TEST(HostSteps, ConcurrentStepsKeepLinesWholeAndAlternating) {
  fakes::UtcZone zone;
  fakes::LogFile log;
  constexpr int kHosts = 4;
  constexpr int kRounds = 2000;
  std::vector<std::unique_ptr<HostDesc>> hosts;
  for (int i = 0; i < kHosts; ++i) {
    const std::string name = "host-" + std::to_string(i);
    hosts.push_back(
        std::make_unique<HostDesc>(name.c_str(), static_cast<USHORT>(i + 1), 0x0100007Fu, 1));
  }
  std::latch start(2);
  std::thread sender([&] {
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
      HostStep step(*hosts[static_cast<std::size_t>(round % kHosts)]);
      step.endRound(1, log.get());
      const USHORT seq = step.takeSequence();
      step.countRequest(seq, static_cast<std::uint64_t>(round) + 1, 1046768400,
                        round % 3 == 0 ? 10065 : 0, true);
    }
  });
  std::thread receiver([&] {
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
      HostDesc& host = *hosts[static_cast<std::size_t>(round % kHosts)];
      HostStep step(host);
      // A reply to the host's latest request, whatever the sender has done.
      step.countReply(static_cast<USHORT>(host.seq - 1), static_cast<std::uint64_t>(round),
                      1046768400, Pacing{1, 1}, log.get());
    }
  });
  sender.join();
  receiver.join();

  const std::regex format(
      "host +host-([0-9])  (DISappear|   appear) on  Tue Mar  4 09:00:00 2003"
      "( : sock_errno = 10065)?\n");
  std::map<std::string, std::string> lastEvent;
  int lines = 0;
  for (const std::string& line : log.lines()) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, format)) << line;
    ASSERT_NE(lastEvent[match[1]], match[2].str()) << "two lines of one kind in a row: " << line;
    EXPECT_FALSE(match[2] == "   appear" && match[3].matched) << line;
    lastEvent[match[1]] = match[2];
    ++lines;
  }
  EXPECT_GT(lines, 0);
  for (const auto& host : hosts) {
    // The last line written agrees with the state the steps left behind.
    const std::string& last = lastEvent[std::string(1, host->name[5])];
    EXPECT_EQ(host->state, last == "DISappear" ? HostDesc::kGone : HostDesc::kUp);
  }
}

}  // namespace
