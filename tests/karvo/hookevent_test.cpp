// What the host steps hand to a hook, and the environment a hook program
// gets from it: every variable, for every kind of line.
#include "hookevent.h"

#include <map>
#include <string>
#include <vector>

#include "eventqueue.h"
#include "gtest/gtest.h"
#include "hoststeps.h"
#include "named_rows.h"
#include "worker_fakes.h"

namespace {

using Environment = std::map<std::string, std::string>;

// Rebuilds the environment as a map from the null-terminated array of "NAME=value" strings that
// build returns. Each string is split at its first '=', so a value may hold more of them:
// "KARVO_CAUSE=sock_errno = 10065" gives the name KARVO_CAUSE and the value "sock_errno = 10065".
Environment environmentOf(HookEnvironment& environment, const HookEvent& event) {
  Environment result;
  for (const char* const* entry = environment.build(event); *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    // Must run before the assignment below, which would quietly replace the earlier value and hide
    // a variable that is set twice.
    EXPECT_EQ(result.count(text.substr(0, equals)), 0u) << "set twice: " << text;
    result[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return result;
}

// Empties the queue in posting order. The tests post and take on one thread, so the first failed
// take means that nothing is left.
std::vector<HookEvent> drain(EventQueue& queue) {
  std::vector<HookEvent> events;
  HookEvent event;
  while (queue.take(event)) events.push_back(event);
  return events;
}

constexpr std::time_t kNine = 1046768400;  // Tue Mar  4 09:00:00 2003 UTC
// The address is kept in network byte order, so on a little-endian machine the lowest byte comes
// first in the dotted form: 0A, 00, 02, 01.
constexpr ULONG kGateway = 0x0102000Au;    // 10.0.2.1

// The monotonic clock of these tests: ten seconds before kNine it read 0.
std::uint64_t monotonicAt(std::time_t t) {
  // The ten seconds keep the earliest reading used here away from 0: kNine itself gives 10 s, or
  // 10000000000 ns. A time more than ten seconds before kNine would be negative and wrap in the
  // unsigned cast.
  return static_cast<std::uint64_t>(t - kNine + 10) * 1000000000u;
}

// The sender's step on the host at a sweep at t: the round before is judged,
// then a request goes out (sendErrno: its failure).
void sweep(HostDesc& host, const Pacing& pacing, std::time_t t, LONG sendErrno, std::FILE* log,
           EventQueue& queue) {
  HostStep step(host);
  // Comes before the new request is counted, so that the verdict, and any line and event it
  // brings, concerns the round that the previous sweep opened.
  step.endRound(pacing.cycles, log, &queue);
  const USHORT seq = step.takeSequence();
  step.countRequest(seq, monotonicAt(t), t, sendErrno, true);
}

// A reply to the host's latest request, read at t.
void answer(HostDesc& host, const Pacing& pacing, std::time_t t, std::FILE* log,
            EventQueue& queue) {
  // takeSequence has already moved seq past the number it gave out, so the latest request carries
  // seq - 1. The subtraction is done in int, and the cast brings it back to 16 bits: a seq that
  // has wrapped to 0 gives 65535.
  HostStep(host).countReply(static_cast<USHORT>(host.seq - 1), monotonicAt(t), t, pacing, log,
                            &queue);
}

// A host that answers, is gone for ten minutes with a failed send, and
// answers again: each line the steps write is posted as one event.
TEST(HookEvents, EachLineOfAHostBecomesOneEventWithTheFieldsOfItsLine) {
  fakes::UtcZone zone;
  fakes::LogFile log;
  EventQueue queue(16);
  HostDesc host("gateway", 1, kGateway, 3);
  const Pacing pacing{10, 3, 0};
  sweep(host, pacing, kNine, 0, log.get(), queue);
  answer(host, pacing, kNine, log.get(), queue);
  // Three rounds from 09:10:00 go unanswered, the second one's send fails.
  for (int i = 0; i < 4; ++i) {
    // Sends go out at 600, 610, 620 and 630 s. Each sweep judges the round before it, so three
    // lost rounds need this fourth sweep: at 630 s the round of 620 s is the third in a row, and
    // the host is gone as of 600 s.
    sweep(host, pacing, kNine + 600 + 10 * i, i == 1 ? 10065 : 0, log.get(), queue);
  }
  // The host is already gone, so judging another lost round writes nothing. The reply at 700 s
  // ends the outage, 100 s after it began at 600 s, and the one at 710 s finds the host present
  // and adds no line.
  sweep(host, pacing, kNine + 690, 0, log.get(), queue);
  answer(host, pacing, kNine + 700, log.get(), queue);
  answer(host, pacing, kNine + 710, log.get(), queue);

  ASSERT_EQ(log.lines().size(), 3u);
  const std::vector<HookEvent> events = drain(queue);
  ASSERT_EQ(events.size(), 3u) << "a line without its event, or an event without its line";
  HookEnvironment environment(nullptr, "/var/log/karvo.log");
  const Environment base = {
      {"KARVO_HOST", "gateway"}, {"KARVO_ADDRESS", "10.0.2.1"}, {"KARVO_LOG", "/var/log/karvo.log"},
      {"KARVO_CAUSE", ""},       {"KARVO_DOWN_SINCE", ""},      {"KARVO_DOWN_SECONDS", ""}};
  Environment firstAppear = base;
  firstAppear.insert({{"KARVO_EVENT", "appear"},
                      {"KARVO_TIME", "2003-03-04T09:00:00+00:00"},
                      {"KARVO_EPOCH", "1046768400"}});
  Environment gone = base;
  // insert leaves a key that is already in the map alone. The cause, empty in base, therefore has
  // to be assigned with [] below, as do the two outage values of the later appear event.
  gone.insert({{"KARVO_EVENT", "disappear"},
               {"KARVO_TIME", "2003-03-04T09:10:00+00:00"},
               {"KARVO_EPOCH", "1046769000"}});
  gone["KARVO_CAUSE"] = "sock_errno = 10065";
  Environment back = base;
  back.insert({{"KARVO_EVENT", "appear"},
               {"KARVO_TIME", "2003-03-04T09:11:40+00:00"},
               {"KARVO_EPOCH", "1046769100"}});
  back["KARVO_DOWN_SINCE"] = "2003-03-04T09:10:00+00:00";
  back["KARVO_DOWN_SECONDS"] = "100";
  // Whole maps are compared, so a variable too many fails as well as a missing one. PATH is
  // expected nowhere here because the environment was built with a null path.
  EXPECT_EQ(environmentOf(environment, events[0]), firstAppear);
  EXPECT_EQ(environmentOf(environment, events[1]), gone)
      << "the DISappear event shows the time and the cause of its line";
  EXPECT_EQ(environmentOf(environment, events[2]), back);
}

TEST(HookEvents, AHostNeverSeenThatAnswersAtLastEndsAnOutage) {
  fakes::UtcZone zone;
  fakes::LogFile log;
  EventQueue queue(16);
  HostDesc host("192.0.2.7", 1, 0x070200C0u, 2);
  const Pacing pacing{3, 2, 0};
  // With two cycles the sweep at 6 s judges the second lost round and logs the host gone as of
  // kNine. The first reply ever comes at 60 s, so the appear event, second in the queue, reports
  // an outage of 60 s.
  for (int i = 0; i < 3; ++i) sweep(host, pacing, kNine + 3 * i, 0, log.get(), queue);
  sweep(host, pacing, kNine + 57, 0, log.get(), queue);
  answer(host, pacing, kNine + 60, log.get(), queue);
  const std::vector<HookEvent> events = drain(queue);
  ASSERT_EQ(events.size(), 2u);
  HookEnvironment environment(nullptr, "karvo.log");
  const Environment back = environmentOf(environment, events[1]);
  EXPECT_EQ(back.at("KARVO_DOWN_SINCE"), "2003-03-04T09:00:00+00:00");
  EXPECT_EQ(back.at("KARVO_DOWN_SECONDS"), "60");
}

TEST(HookEvents, AnIpv6HostsAddressIsItsTextWithTheZoneByName) {
  fakes::UtcZone zone;
  HookEnvironment environment(nullptr, "karvo.log");
  // Parsing turns the zone "lo" into an interface index, and the environment has to turn the index
  // back into the name for the text to come out as it went in.
  for (const char* text : {"fd00::7", "fe80::1%lo"}) {
    os2::sockaddr_in6 address{};
    ASSERT_TRUE(platform::ipv6Address(text, &address)) << text;
    const HostDesc host(text, 1, address, 2);
    EXPECT_EQ(environmentOf(environment, disappearEvent(host)).at("KARVO_ADDRESS"), text);
  }
}

TEST(HookEvents, StartAndStopCarryOnlyTheirTimeAndPathIsKeptWhenThereIsOne) {
  fakes::UtcZone zone;
  HookEnvironment environment("/usr/bin:/bin", "/var/log/karvo/karvo.log");
  const Environment expected = {
      {"PATH", "/usr/bin:/bin"},     {"KARVO_LOG", "/var/log/karvo/karvo.log"},
      {"KARVO_EVENT", "stop"},       {"KARVO_HOST", ""},
      {"KARVO_ADDRESS", ""},         {"KARVO_TIME", "2003-03-04T09:00:00+00:00"},
      {"KARVO_EPOCH", "1046768400"}, {"KARVO_CAUSE", ""},
      {"KARVO_DOWN_SINCE", ""},      {"KARVO_DOWN_SECONDS", ""}};
  EXPECT_EQ(environmentOf(environment, markEvent(HookEvent::Kind::stop, kNine)), expected);
  EXPECT_EQ(environmentOf(environment, markEvent(HookEvent::Kind::start, kNine)).at("KARVO_EVENT"),
            "start");
}

TEST(HookEvents, HostTextIsWhatTheLogShowsAndReachesTheProgramUnchanged) {
  fakes::UtcZone zone;
  HookEnvironment environment(nullptr, "karvo.log");
  // Both names are cut to 26 characters, which drops the final 'z here and everything after
  // "than-th" from the longer name. Quotes, backquotes and the '=' inside the value must arrive as
  // they are, with no escaping added.
  HostDesc hostile("$(touch /tmp/x);`id`|x=\"y\"'z", 1, kGateway, 1);
  HostDesc longName("a-host-name-longer-than-the-log-shows.example.org", 2, kGateway, 1);
  EXPECT_EQ(environmentOf(environment, appearEvent(hostile, kNine, false)).at("KARVO_HOST"),
            "$(touch /tmp/x);`id`|x=\"y\"");
  EXPECT_EQ(environmentOf(environment, appearEvent(longName, kNine, false)).at("KARVO_HOST"),
            "a-host-name-longer-than-th");
}

struct ZoneRow {
  const char* name;
  const char* zone;
  const char* expected;
};

using testing_support::PrintTo;

class HookTimes : public testing::TestWithParam<ZoneRow> {};

TEST_P(HookTimes, LocalTimeCarriesItsOffsetInTheExtendedForm) {
  fakes::TimeZone zone(GetParam().zone);
  EXPECT_EQ(isoTime(kNine), GetParam().expected);
}

// In a POSIX TZ string the sign counts hours west of UTC, the reverse of the ISO offset.
// "IST-5:30" is thus east: 09:00 UTC becomes 14:30 with +05:30, while "EST5" gives 04:00 with
// -05:00.
INSTANTIATE_TEST_SUITE_P(
    Zones, HookTimes,
    testing::Values(ZoneRow{"Utc", "UTC0", "2003-03-04T09:00:00+00:00"},
                    ZoneRow{"AnHourEast", "CET-1", "2003-03-04T10:00:00+01:00"},
                    ZoneRow{"HalfHourEast", "IST-5:30", "2003-03-04T14:30:00+05:30"},
                    ZoneRow{"West", "EST5", "2003-03-04T04:00:00-05:00"}),
    [](const testing::TestParamInfo<ZoneRow>& row) { return std::string(row.param.name); });

}  // namespace
