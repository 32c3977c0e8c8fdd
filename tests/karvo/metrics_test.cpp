// What the monitor counts per host (requests, replies, round trips, changes)
// and the page that shows it in the Prometheus text format.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "hostmetrics.h"
#include "hoststeps.h"
#include "metricspage.h"
#include "named_rows.h"
#include "worker_fixture.h"

namespace {

using namespace fakes;           // NOLINT(google-build-using-namespace): the fixture's own words
using testing_support::PrintTo;  // rows print as their names

struct BucketCase {
  const char* name;
  std::uint64_t rttNs;
  std::size_t bucket;
};

class RttBuckets : public testing::TestWithParam<BucketCase> {};

TEST_P(RttBuckets, TakeATimeIntoTheFirstBucketWhoseBoundItDoesNotExceed) {
  EXPECT_EQ(rttBucket(GetParam().rttNs), GetParam().bucket);
}

// A bound belongs to its own bucket: 50000 ns falls into bucket 0 and 50001 into bucket 1. Times
// above the last bound go to one more bucket, at index kRttBounds, so an array of counts needs
// kRttBounds + 1 places.
INSTANTIATE_TEST_SUITE_P(
    Bounds, RttBuckets,
    testing::Values(BucketCase{"Zero", 0, 0}, BucketCase{"FirstBound", 50000, 0},
                    BucketCase{"JustAboveFirstBound", 50001, 1},
                    BucketCase{"SecondBound", 100000, 1}, BucketCase{"OneMillisecond", 1000000, 5},
                    BucketCase{"LastBound", 6553600000u, kRttBounds - 1},
                    BucketCase{"AboveLastBound", 6553600001u, kRttBounds},
                    BucketCase{"Huge", UINT64_MAX, kRttBounds}),
    [](const testing::TestParamInfo<BucketCase>& row) { return std::string(row.param.name); });

struct TripCase {
  const char* name;
  std::uint64_t sentNs;
  std::uint64_t stampNs;
  std::uint64_t readNs;
  std::uint64_t expected;
};

class RoundTrips : public testing::TestWithParam<TripCase> {};

TEST_P(RoundTrips, UseTheStampOnlyWhereItLiesBetweenSendAndReading) {
  const TripCase& row = GetParam();
  EXPECT_EQ(roundTripNs(row.sentNs, row.stampNs, row.readNs), row.expected);
}

// With a usable stamp the trip is 1040 - 1000 = 40, otherwise 1900 - 1000 = 900. A stamp of 0
// means none even when the send was at 0 too, where a plain range check would accept it and give
// 0. A reading before the send gives 0, because the unsigned difference would wrap to a huge time.
INSTANTIATE_TEST_SUITE_P(
    Clocks, RoundTrips,
    testing::Values(TripCase{"StampBetween", 1000, 1040, 1900, 40},
                    TripCase{"NoStamp", 1000, 0, 1900, 900},
                    TripCase{"NoStampAtClockZero", 0, 0, 1900, 1900},
                    // A calendar clock stepped between arrival and reading moves the
                    // stamp outside: the reading bounds the time instead.
                    TripCase{"StampBeforeTheSend", 1000, 400, 1900, 900},
                    TripCase{"StampAfterTheReading", 1000, 5000, 1900, 900},
                    TripCase{"ReadingBeforeTheSend", 1000, 0, 900, 0}),
    [](const testing::TestParamInfo<TripCase>& row) { return std::string(row.param.name); });

TEST(ReceiveStamps, MoveToTheMonotonicClockByTheirAgeAndOnlyWhenInThePast) {
  // The arguments are the calendar stamp, the monotonic time now and the calendar time now. The
  // stamp's age, 9100 - 9000 = 100, is taken off the monotonic 500.
  EXPECT_EQ(monotonicReceiveNs(9000, 500, 9100), 400u) << "100 ns before the reading";
  EXPECT_EQ(monotonicReceiveNs(0, 500, 9100), 0u) << "no stamp";
  EXPECT_EQ(monotonicReceiveNs(9200, 500, 9100), 0u) << "a stamp after the reading";
  // The age of 9000 exceeds the monotonic 500, so the subtraction would wrap. The result 0 is what
  // roundTripNs takes as no stamp.
  EXPECT_EQ(monotonicReceiveNs(100, 500, 9100), 0u) << "older than the monotonic clock";
}

TEST_F(Workers, CountsRequestsAndEachRequestsFirstReplyWithItsRealRoundTrip) {
  HostDesc& quick = addHost("quick", 1, kHostA, 3);
  HostDesc& late = addHost("late", 2, kHostB, 3);
  EchoSweeper s = sweeper(1, 3);
  ReplyReader r = reader(3, 1);
  receiveWith(r);
  // Runs as each request goes out, so the newest entry in sent is the one to answer. A reply is
  // queued under the fake clock's time at which it arrives.
  io_.onSend = [&] {
    const Datagram& request = io_.sent.back();
    if (request.from == kHostA) {
      // Answered twice: the duplicate answers nothing new.
      io_.inFlight.emplace(io_.nowMs + 3, replyTo(request));
      io_.inFlight.emplace(io_.nowMs + 4, replyTo(request));
    } else {
      // Answered after two and a half intervals, within the three that count.
      io_.inFlight.emplace(io_.nowMs + 2500, replyTo(request));
    }
  };
  // Sweeps at 0 .. 4 s, each followed by a rest of one interval in which
  // what arrives is read: the late replies at 2.5, 3.5 and 4.5 s are in.
  runSweeps(s, 5);

  EXPECT_EQ(quick.metrics.requests, 5u);
  EXPECT_EQ(quick.metrics.replies, 5u) << "one per request, duplicates left out";
  EXPECT_EQ(quick.metrics.lastRttNs, 3000000u);
  EXPECT_EQ(quick.metrics.rttCounts[rttBucket(3000000)], 5u);
  // Five trips of 3 ms. The duplicates, each 4 ms after its request, would have raised the sum had
  // they been counted.
  EXPECT_EQ(quick.metrics.rttSumNs, 15000000u);

  EXPECT_EQ(late.metrics.requests, 5u);
  // The requests sent at 3 and 4 s are answered at 5.5 and 6.5 s, after the run has ended.
  EXPECT_EQ(late.metrics.replies, 3u);
  // Each reply is measured from the request it answers. Measured from the newest request, sent
  // half a second before it arrives, it would show 0.5 s.
  EXPECT_EQ(late.metrics.lastRttNs, 2500000000u) << "the late reply's own time";
  EXPECT_EQ(late.metrics.rttCounts[rttBucket(2500000000u)], 3u);
}

TEST(HostStepCounts, LeaveOutFailedSendsAndNoteEachChangeOfState) {
  UtcZone zone;
  LogFile log;
  HostDesc host("h", 1, kHostA, 1);
  const Pacing pacing{1, 1};
  {
    HostStep step(host);
    // The nonzero fourth argument is the send's error code; 0 further down stands for a send that
    // worked. The failed send still uses up sequence number 0.
    step.countRequest(step.takeSequence(), 1000, 1046768400, 10065, true);
  }
  EXPECT_EQ(host.metrics.requests, 0u) << "a request the system refused was never sent";
  {
    HostStep step(host);
    // endRound is given no time of its own, so the change is dated with the seconds countRequest
    // was given, 1046768400.
    step.endRound(1, log.get());
    EXPECT_EQ(host.metrics.changedAt, 1046768400) << "gone, dated as its DISappear line";
    step.countRequest(step.takeSequence(), 2000, 1046768401, 0, true);
  }
  EXPECT_EQ(host.metrics.requests, 1u);
  // The reply names sequence 1, the number the second request took. The request went out at 2000
  // and the receive stamp is 2100, so the trip is 100 and not the 500 up to the reading at 2500.
  HostStep(host).countReply(1, 2500, 1046768402, pacing, log.get(), nullptr, 2100);
  EXPECT_EQ(host.metrics.changedAt, 1046768402) << "up again, dated as its appear line";
  EXPECT_EQ(host.metrics.lastRttNs, 100u) << "to the system's receive time";
  // One line for the host going and one for its return.
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(HostStepCounts, CountLogLinesThatCouldNotBeWritten) {
  UtcZone zone;
  // Writes to this device fail as if the disk were full.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without a buffer each write fails at once. With one, the text would be accepted and the error
  // would come only at a later flush. It has to be set before the stream is first written to.
  std::setbuf(full, nullptr);
  HostDesc host("h", 1, kHostA, 1);
  {
    HostStep step(host);
    step.countRequest(step.takeSequence(), 1000, 1046768400, 0, true);
  }
  // The first reply makes the host appear, which calls for a log line, and that is the line that
  // gets lost.
  HostStep(host).countReply(0, 1500, 1046768400, Pacing{1, 1}, full);
  EXPECT_EQ(host.metrics.linesLost, 1u);
  std::fclose(full);
}

// The table the page is made from: one host of each state.
class Page : public testing::Test {
 protected:
  // The page is written once, after all three records are set up, and the tests only search its
  // text. A test that changes a record has to write the page again.
  Page() {
    // The state is left as constructed, which is how a host not yet heard from looks.
    unseen_.metrics.requests = 2;
    up_.state = HostDesc::kUp;
    up_.metrics.requests = 10;
    up_.metrics.replies = 3;
    up_.metrics.rttCounts[0] = 1;  // 40 µs
    up_.metrics.rttCounts[5] = 2;  // 1 ms, 1.5 ms
    // 40 + 1000 + 1500 µs make 2540000 ns. The sum, the bucket counts and the three replies have
    // to agree by hand, as nothing here derives one from another.
    up_.metrics.rttSumNs = 2540000;
    up_.metrics.lastRttNs = 1500000;
    up_.metrics.changedAt = 1046768400;
    gone_.state = HostDesc::kGone;
    gone_.downSince = 1046768300;
    gone_.metrics.changedAt = 1046768300;
    gone_.metrics.linesLost = 2;
    // The list gets the addresses of the members below. It is declared after them and so is
    // destroyed before them.
    list_.append(&unseen_);
    list_.append(&up_);
    list_.append(&gone_);
    writeMetricsPage(page_, list_, MonitorFacts{"1.2.3", 1046760000});
  }
  // The line feeds on both sides make this match whole lines only, so a value of 1 isn't found in
  // 10. The page's very first line can't be found this way, as no line feed precedes it.
  bool has(const std::string& line) const {
    return page_.find("\n" + line + "\n") != std::string::npos;
  }
  std::size_t count(const std::string& text) const {
    std::size_t found = 0;
    for (std::size_t at = page_.find(text); at != std::string::npos; at = page_.find(text, at + 1))
      ++found;
    return found;
  }

  HostDesc unseen_{"unseen", 1, kHostA, 1};
  HostDesc up_{"up", 2, kHostB, 1};
  // The address is held in network byte order: in memory the bytes are 7F 00 00 03, which is
  // 127.0.0.3.
  HostDesc gone_{"gone", 3, 0x0300007Fu, 1};
  HostDescList list_{kHostTableCapacity};
  std::string page_;
};

TEST_F(Page, ShowsStateOnlyOnceSeenAndTheOutageOnlyWhileGone) {
  EXPECT_TRUE(has("karvo_host_up{host=\"up\",address=\"127.0.0.6\"} 1")) << page_;
  EXPECT_TRUE(has("karvo_host_up{host=\"gone\",address=\"127.0.0.3\"} 0"));
  // The text stops before the address, so a line for this host would be counted whatever address
  // or value it showed.
  EXPECT_EQ(count("karvo_host_up{host=\"unseen\""), 0u);
  EXPECT_TRUE(
      has("karvo_outage_start_timestamp_seconds{host=\"gone\",address=\"127.0.0.3\"} "
          "1046768300"));
  EXPECT_EQ(count("karvo_outage_start_timestamp_seconds{"), 1u);
  EXPECT_TRUE(
      has("karvo_host_last_change_timestamp_seconds{host=\"up\",address=\"127.0.0.6\"} "
          "1046768400"));
  EXPECT_EQ(count("karvo_host_last_change_timestamp_seconds{"), 2u) << "none while unseen";
  EXPECT_TRUE(has("karvo_requests_total{host=\"unseen\",address=\"127.0.0.5\"} 2"));
  EXPECT_TRUE(has("karvo_replies_total{host=\"up\",address=\"127.0.0.6\"} 3"));
}

TEST_F(Page, ShowsTheRoundTripsAsACumulativeHistogramInSeconds) {
  // The closing brace is left off so that the bucket lines can add their le label.
  const std::string up = "{host=\"up\",address=\"127.0.0.6\"";
  EXPECT_TRUE(has("karvo_rtt_seconds_bucket" + up + ",le=\"0.00005\"} 1")) << page_;
  EXPECT_TRUE(has("karvo_rtt_seconds_bucket" + up + ",le=\"0.0008\"} 1"));
  // Each bucket counts all the trips up to its bound: the one of 40 µs alone up to 0.0008, and the
  // two of bucket 5 as well from 0.0016 on.
  EXPECT_TRUE(has("karvo_rtt_seconds_bucket" + up + ",le=\"0.0016\"} 3"));
  EXPECT_TRUE(has("karvo_rtt_seconds_bucket" + up + ",le=\"6.5536\"} 3"));
  EXPECT_TRUE(has("karvo_rtt_seconds_bucket" + up + ",le=\"+Inf\"} 3"));
  EXPECT_TRUE(has("karvo_rtt_seconds_sum" + up + "} 0.002540000"));
  EXPECT_TRUE(has("karvo_rtt_seconds_count" + up + "} 3"));
  EXPECT_TRUE(has("karvo_rtt_last_seconds" + up + "} 0.001500000"));
  EXPECT_EQ(count("karvo_rtt_last_seconds{"), 1u) << "only hosts that answered";
  // Hosts that never answered get the full set of buckets too, the +Inf one included.
  EXPECT_EQ(count("karvo_rtt_seconds_bucket{"), 3 * (kRttBounds + 1));
}

TEST_F(Page, ShowsTheMonitorsOwnFiguresAndTypesEveryFamily) {
  EXPECT_TRUE(has("karvo_build_info{version=\"1.2.3\"} 1"));
  EXPECT_TRUE(has("karvo_start_time_seconds 1046760000"));
  EXPECT_TRUE(has("karvo_hosts 3"));
  // The figure is for the whole table; here only the gone host has lost lines.
  EXPECT_TRUE(has("karvo_log_lines_lost_total 2"));
  for (const char* family :
       {"karvo_host_up gauge", "karvo_requests_total counter", "karvo_replies_total counter",
        "karvo_rtt_seconds histogram", "karvo_rtt_last_seconds gauge",
        "karvo_host_last_change_timestamp_seconds gauge",
        "karvo_outage_start_timestamp_seconds gauge", "karvo_build_info gauge",
        "karvo_start_time_seconds gauge", "karvo_hosts gauge",
        "karvo_log_lines_lost_total counter"}) {
    // The line feed at the end makes the type part of the match, so a family with a longer type
    // name or a second TYPE line would fail.
    EXPECT_EQ(count(std::string("# TYPE ") + family + "\n"), 1u) << family;
  }
  // One for each of the eleven families listed above. A new family has to be added to the list and
  // to this number.
  EXPECT_EQ(count("# HELP "), 11u);
  // The text format requires the last line to end with a line feed.
  EXPECT_EQ(page_.back(), '\n');
}

struct LabelCase {
  const char* name;
  std::string value;
  std::string shown;
};

class LabelValues : public testing::TestWithParam<LabelCase> {};

TEST_P(LabelValues, AreEscapedAndKeptValidUtf8) {
  std::string out;
  appendLabelValue(out, GetParam().value);
  EXPECT_EQ(out, GetParam().shown);
}

// Each byte that isn't part of a well-formed sequence becomes one question mark: two for the cut
// E2 82, three for an encoded surrogate. The overlong C0 AF is refused although it would decode to
// a slash. The stray byte's literal is split because the b after it would be read as another hex
// digit.
INSTANTIATE_TEST_SUITE_P(Text, LabelValues,
                         testing::Values(LabelCase{"Plain", "router-1.example", "router-1.example"},
                                         LabelCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
                                         LabelCase{"LineFeed", "a\nb", "a\\nb"},
                                         LabelCase{"WellFormedUtf8", "r\xC3\xA4um\xE2\x82\xAC",
                                                   "r\xC3\xA4um\xE2\x82\xAC"},
                                         LabelCase{"StrayContinuation",
                                                   "a\x80"
                                                   "b",
                                                   "a?b"},
                                         LabelCase{"CutSequence", "a\xE2\x82", "a??"},
                                         LabelCase{"Overlong", "\xC0\xAF", "??"},
                                         LabelCase{"Surrogate", "\xED\xA0\x80", "???"}),
                         [](const testing::TestParamInfo<LabelCase>& row) {
                           return std::string(row.param.name);
                         });

// The page of a full table goes out in small pieces, each family whole and
// in order, so its text never sits whole in memory.
TEST(PagePieces, StaySmallForAFullTableAndMakeTheWholePage) {
  // The records are owned here and the list only points to them; declared first, they outlive it.
  std::vector<std::unique_ptr<HostDesc>> hosts;
  HostDescList list{kHostTableCapacity};
  for (ULONG i = 0; i < kHostTableCapacity; ++i) {
    const std::string name = "host-with-a-long-name-" + std::to_string(i);
    hosts.push_back(std::make_unique<HostDesc>(name.c_str(), static_cast<USHORT>(i + 1),
                                               0x0100007Fu + (i << 24), 1));
    hosts.back()->state = HostDesc::kUp;
    hosts.back()->metrics.replies = 1;
    list.append(hosts.back().get());
  }
  MetricsPage page(list, MonitorFacts{"1", 1});
  std::string whole;
  std::string chunk;
  std::size_t largest = 0;
  // The limit ends the test even if the page never reports its last piece.
  for (int pieces = 0; pieces < 10000; ++pieces) {
    // Emptied each time, so that the size below is that of one piece.
    chunk.clear();
    const bool more = page.next(chunk);
    largest = std::max(largest, chunk.size());
    // Added before more is looked at, as the last call may bring text as well.
    whole += chunk;
    if (!more) break;
  }
  EXPECT_LE(largest, 16384u);
  std::string expected;
  writeMetricsPage(expected, list, MonitorFacts{"1", 1});
  EXPECT_EQ(whole, expected);
  EXPECT_GT(whole.size(), 200000u) << "a page worth writing in pieces";
  // First and last place are the same, so the header came once although the family's lines may
  // spread over several pieces.
  EXPECT_EQ(whole.find("# TYPE karvo_host_up gauge\n"),
            whole.rfind("# TYPE karvo_host_up gauge\n"));
}

TEST(PageHostLabel, IsTheNameAsTheLogShowsIt) {
  HostDesc host("a-name-longer-than-the-log-column\x1b[31m", 1, kHostA, 1);
  host.state = HostDesc::kUp;
  HostDescList list{kHostTableCapacity};
  list.append(&host);
  std::string page;
  writeMetricsPage(page, list, MonitorFacts{});
  // The label stops after 26 characters, so the rest of the name, its escape sequence included,
  // doesn't reach the page.
  EXPECT_NE(page.find("karvo_host_up{host=\"a-name-longer-than-the-log\",address=\"127.0.0.5\"} 1"),
            std::string::npos)
      << page;
}

}  // namespace
