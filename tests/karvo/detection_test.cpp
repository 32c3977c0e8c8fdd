// When a host is logged gone and back: each round judged when its interval
// is over, which replies answer a round, and retries within it, with the
// sender and the receiver on a simulated network and clock.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "hoststeps.h"
#include "named_rows.h"
#include "worker_fixture.h"

namespace {

using namespace fakes;           // NOLINT(google-build-using-namespace): the fixture's own words
using testing_support::PrintTo;  // rows print as their names

// What the network does with a request that went out at sentAtMs (the first
// sweep at 0): the delays after which replies to it come back; none: lost.
using Network = std::function<std::vector<int>(std::uint64_t sentAtMs)>;

Network answerAfter(int ms) {
  return [ms](std::uint64_t) { return std::vector<int>{ms}; };
}

Network lostFrom(std::uint64_t fromMs, std::uint64_t toMs) {
  return [=](std::uint64_t at) {
    return at >= fromMs && at < toMs ? std::vector<int>{} : std::vector<int>{10};
  };
}

enum class Kind { appear, gone };

struct Event {
  Kind kind;
  int second;  // of the time on the line, after the first sweep
};

struct RoundCase {
  std::string name;
  ULONG cycles;
  ULONG retries;
  Network network;
  std::uint64_t runMs;
  std::vector<Event> events;
  std::size_t requests = 0;  // requests sent in the run; 0: not checked
};

class Rounds : public Workers, public testing::WithParamInterface<RoundCase> {};

// One host, interval 1 s, watched until runMs.
TEST_P(Rounds, LogOnlyWhatTheRepliesTimingCallsFor) {
  const RoundCase& c = GetParam();
  addHost("h", 0x3401, kHostA, c.cycles);
  EchoSweeper s = sweeper(1, c.cycles, c.retries);
  ReplyReader r = reader(c.cycles);
  receiveWith(r);
  io_.onSend = [&] {
    const std::uint64_t at = io_.sentAtMs.back();
    for (int delay : c.network(at)) io_.inFlight.emplace(at + delay, replyTo(io_.sent.back()));
  };
  runUntil(s, c.runMs);
  std::vector<std::string> expected;
  for (const Event& e : c.events) {
    expected.push_back(e.kind == Kind::gone ? disappear("h", sweepTime(e.second))
                                            : appear("h", sweepTime(e.second)));
  }
  EXPECT_EQ(log_.lines(), expected);
  if (c.requests != 0) {
    EXPECT_EQ(io_.sent.size(), c.requests) << "requests sent";
  }
}

const Kind kAppear = Kind::appear;
const Kind kGone = Kind::gone;

INSTANTIATE_TEST_SUITE_P(
    ReplyTimings, Rounds,
    testing::Values(
        // Replies read while the request's own send still runs.
        RoundCase{
            "AnsweredAtOnceNeverGoneWithCyclesOne", 1, 0, answerAfter(0), 5000, {{kAppear, 0}}, 5},
        RoundCase{"ReplyJustBeforeTheRoundEndsAnswersIt",
                  1,
                  0,
                  [](std::uint64_t at) { return std::vector<int>{at == 0 ? 999 : 0}; },
                  3000,
                  {{kAppear, 0}}},
        // It arrives while the next sweep's send runs: the round is over,
        // and the reply answers the next one.
        RoundCase{"ReplyDuringTheDecidingSendIsLateForItsRound",
                  1,
                  0,
                  [](std::uint64_t at) { return std::vector<int>{at == 0 ? 1000 : 0}; },
                  3000,
                  {{kGone, 0}, {kAppear, 1}}},
        RoundCase{"SilentFromTheStartGoneOnceDatedAtTheFirstRound",
                  3,
                  0,
                  [](std::uint64_t) { return std::vector<int>{}; },
                  10000,
                  {{kGone, 0}},
                  10},
        RoundCase{"ThreeRoundsLostInARowGoneDatedAtTheFirst",
                  3,
                  0,
                  lostFrom(2000, 5000),
                  8000,
                  {{kAppear, 0}, {kGone, 2}, {kAppear, 5}}},
        RoundCase{"TwoRoundsLostInARowNotGone", 3, 0, lostFrom(2000, 4000), 8000, {{kAppear, 0}}},
        RoundCase{"EveryReplyLateByMoreThanAnIntervalNotGone",
                  3,
                  0,
                  answerAfter(1500),
                  10000,
                  {{kAppear, 1}}},
        RoundCase{"JitterThatReordersRepliesNotGone",
                  3,
                  0,
                  [](std::uint64_t at) { return std::vector<int>{at / 1000 % 2 ? 100 : 1900}; },
                  10000,
                  {{kAppear, 1}}},
        RoundCase{"DuplicatesWriteNothingMore",
                  3,
                  0,
                  [](std::uint64_t) {
                    return std::vector<int>{10, 10, 400};
                  },
                  5000,
                  {{kAppear, 0}}},
        RoundCase{
            "LateReplyToAnEarlierRequestAnswersALaterRound",
            2,
            0,
            [](std::uint64_t at) { return at == 0 ? std::vector<int>{1800} : std::vector<int>{}; },
            6000,
            {{kAppear, 1}, {kGone, 2}}},
        RoundCase{"RepliesOlderThanCyclesIntervalsAnswerNothing",
                  2,
                  0,
                  answerAfter(2500),
                  10000,
                  {{kGone, 0}}},
        // Retries 250 ms apart while the round is unanswered.
        RoundCase{"AnsweredRetrySavesTheRound",
                  1,
                  2,
                  [](std::uint64_t at) {
                    return at % 1000 == 0 ? std::vector<int>{} : std::vector<int>{0};
                  },
                  4000,
                  {{kAppear, 0}},
                  8},
        RoundCase{"RoundWithEveryRetryLostCountsUnanswered",
                  1,
                  2,
                  lostFrom(1000, 2000),
                  4000,
                  {{kAppear, 0}, {kGone, 1}, {kAppear, 2}},
                  6},
        RoundCase{"RetriesStayWithinTheInterval",
                  5,
                  10,
                  [](std::uint64_t) { return std::vector<int>{}; },
                  2000,
                  {},
                  8}),
    [](const testing::TestParamInfo<RoundCase>& row) { return row.param.name; });

TEST_F(Workers, RetriesGoOnlyToHostsWhoseRoundIsUnansweredAtTheSpacing) {
  addHost("answers", 1, kHostA, 3);
  addHost("silent", 2, kHostB, 3);
  EchoSweeper s = sweeper(3, 3, 2);
  ReplyReader r = reader(3, 3);
  receiveWith(r);
  io_.onSend = [&] {
    if (io_.sent.back().from == kHostA)
      io_.inFlight.emplace(io_.nowMs + 5, replyTo(io_.sent.back()));
  };
  runUntil(s, 3000);
  std::vector<std::pair<std::uint64_t, ULONG>> sends;
  for (std::size_t i = 0; i < io_.sent.size(); ++i)
    sends.emplace_back(io_.sentAtMs[i], io_.sent[i].from);
  EXPECT_EQ(sends, (std::vector<std::pair<std::uint64_t, ULONG>>{
                       {0, kHostA}, {0, kHostB}, {250, kHostB}, {500, kHostB}}));
  // Each retry carries the host's next sequence number.
  EXPECT_EQ(io_.sent[3].bytes[6], 2);
  EXPECT_EQ(io_.sleeps, (std::vector<ULONG>{250, 250, 2500}));
}

TEST(RetrySpacing, IsAQuarterSecondOrAQuarterIntervalWhenShorter) {
  EXPECT_EQ(retrySpacingMs(1), 250u);
  EXPECT_EQ(retrySpacingMs(60), 250u);
  EXPECT_EQ(retrySpacingMs(0), 0u);
}

TEST(AnswerWindow, IsCyclesIntervalsAndNeverOverflows) {
  EXPECT_EQ(answerWindowNs(Pacing{3, 20}), 60000000000u);
  EXPECT_EQ(answerWindowNs(Pacing{0xFFFFFFFFu, 0xFFFFFFFFu}), UINT64_MAX);
}

}  // namespace
