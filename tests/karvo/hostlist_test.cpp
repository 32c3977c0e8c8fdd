// The host list reader over small fixture files, the host records and the
// host table.
#include "hostlist.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "named_rows.h"

namespace {

ULONG ip(const char* dotted) { return os2::inet_addr(dotted); }

// Names resolve from a small table, dotted addresses as usual; every host text
// asked for is recorded, so a test sees what the reader resolved.
std::vector<std::string>& askedFor() {
  // One list serves the whole test program, so the fixture clears it before each test; otherwise
  // the texts of an earlier test would show up in the comparison.
  static std::vector<std::string> texts;
  return texts;
}
Resolution fakeResolve(const char* hostText) {
  // Recorded before any lookup, so texts that fail to resolve are in the list too.
  askedFor().emplace_back(hostText);
  static const std::map<std::string, ULONG> names{
      {"gateway", ip("10.0.0.1")}, {"printer", ip("10.0.0.9")}, {"in\x1bside", ip("10.0.0.5")}};
  const auto found = names.find(hostText);
  if (found != names.end()) return {found->second};
  // Text made only of the letter a resolves whatever its length, so the pieces of an overlong line
  // become hosts and their lengths can be checked.
  if (std::string(hostText).find_first_not_of('a') == std::string::npos) return {ip("10.0.0.10")};
  // Dotted and IPv6 texts take the real path, which asks no name service
  // for them.
  if (ip(hostText) != os2::kInaddrNone || std::string(hostText) == "255.255.255.255" ||
      std::string(hostText).find(':') != std::string::npos) {
    return resolveHost(hostText);
  }
  // The last value sets lookedUp, which marks the failure as one that a later lookup might mend.
  // The reader hands back only such hosts when it is asked to keep the unresolved ones.
  return {os2::kInaddrNone, "Unknown host", true};
}

// Holds what one read left behind, copied out of the host table so that tests can compare plain
// values; errors is the text written to stderr meanwhile.
struct Loaded {
  std::vector<std::string> names;
  std::vector<USHORT> ids;
  std::string errors;
  std::vector<UnresolvedHost> unresolved;
};

// The console's second line for a line that did not resolve.
std::string refused(int line, const std::string& reason) {
  return "karvo: hosts.ini line " + std::to_string(line) + ": " + reason + "\n";
}

class HostListReader : public testing::Test {
 protected:
  void SetUp() override { askedFor().clear(); }
  // The table holds bare pointers and does not delete the hosts, so the fixture does. removeAt
  // lowers the count each time, which ends the loop.
  void TearDown() override {
    while (list_.count() > 0) delete list_.removeAt(0);
  }

  // Reads `content` as karvo.ini from a real file.
  Loaded read(const std::string& content, USHORT identBase = 0x3400, bool keepUnresolved = false) {
    std::FILE* file = std::tmpfile();
    // Written by length and not as a C string, since the bound test puts NUL bytes in the content.
    std::fwrite(content.data(), 1, content.size(), file);
    // Moves back to the start for the reader; C also requires a repositioning between writing to a
    // stream and reading from it.
    std::rewind(file);
    testing::internal::CaptureStderr();
    Loaded loaded;
    loaded.unresolved = readHostList(
        file, list_, HostListReading{"hosts.ini", identBase, 20, fakeResolve, keepUnresolved});
    loaded.errors = testing::internal::GetCapturedStderr();
    std::fclose(file);
    // Walks the whole table, not just what this call added. A second read in the same test also
    // returns the hosts of the first, with their identifiers.
    for (ULONG i = 0; i < list_.count(); ++i) {
      loaded.names.emplace_back(list_.at(i)->name);
      loaded.ids.push_back(list_.at(i)->icmpId);
    }
    return loaded;
  }

  HostDescList list_{kHostTableCapacity};
};

using Names = std::vector<std::string>;

TEST_F(HostListReader, SemicolonInTheFirstColumnOnlyMakesAComment) {
  const Loaded loaded = read(";10.0.0.1\n ;10.0.0.2\ngateway\n");
  EXPECT_EQ(loaded.names, Names{"gateway"});
  EXPECT_EQ(loaded.ids, std::vector<USHORT>{0x3401}) << "the bad line takes no identifier";
  EXPECT_EQ(loaded.errors, "Invalid address for ;10.0.0.2\n" + refused(2, "Unknown host"));
}

TEST_F(HostListReader, BlanksAroundTheHostText) {
  const Loaded loaded = read("  gateway  \n\n \t \n\t10.0.0.2\t \nprinter");
  // Leading blanks stay in the name, trailing ones go; the bare text resolves.
  EXPECT_EQ(loaded.names, (Names{"  gateway", "\t10.0.0.2", "printer"}));
  // The three blank lines never reach the resolver, and the last host counts although its line has
  // no line end.
  EXPECT_EQ(askedFor(), (Names{"gateway", "10.0.0.2", "printer"}));
  EXPECT_EQ(list_.at(0)->addr.sin_addr, ip("10.0.0.1"));
  EXPECT_EQ(loaded.errors, "");
}

TEST_F(HostListReader, CrLfLineEnds) {
  const Loaded loaded = read("gateway\r\n\r\n  10.0.0.3 \r\n;note\r\n");
  EXPECT_EQ(loaded.names, (Names{"gateway", "  10.0.0.3"}));
  EXPECT_EQ(askedFor(), (Names{"gateway", "10.0.0.3"}));
}

// The 200 characters make a piece of 119 and one of 81. Each piece is handled as a line of its
// own, resolved separately and given its own identifier, and "gateway" follows with the third.
TEST_F(HostListReader, LongLineIsReadIn119CharacterPieces) {
  const Loaded loaded = read(std::string(200, 'a') + "\r\ngateway\n");
  EXPECT_EQ(askedFor(), (Names{std::string(119, 'a'), std::string(81, 'a'), "gateway"}));
  EXPECT_EQ(loaded.names, (Names{std::string(119, 'a'), std::string(81, 'a'), "gateway"}));
  EXPECT_EQ(loaded.ids, (std::vector<USHORT>{0x3401, 0x3402, 0x3403}));
}

// After 119 letters the "\r\n" is left over as a piece of its own. After 118 letters the '\r'
// still fits as the 119th character and only "\n" is left. Neither remainder may become a host,
// and the '\r' must not stay in the second name.
TEST_F(HostListReader, LineEndJustPastAFullPieceIsAnEmptyPiece) {
  const Loaded loaded = read(std::string(119, 'a') + "\r\n" + std::string(118, 'a') + "\r\n");
  EXPECT_EQ(loaded.names, (Names{std::string(119, 'a'), std::string(118, 'a')}));
}

using testing_support::PrintTo;  // rows print as their names

struct Unwatchable {
  std::string name;
  std::string address;
};

class UnwatchableAddress : public HostListReader,
                           public testing::WithParamInterface<Unwatchable> {};

// The valid address on the second line gets 0x3401, the first identifier, which shows that the
// rejected line before it used none up.
TEST_P(UnwatchableAddress, IsRejectedWithoutTakingAnIdentifier) {
  const std::string& address = GetParam().address;
  const Loaded loaded = read(address + "\n10.0.0.4\n");
  EXPECT_EQ(loaded.errors, "Invalid address for " + address + "\n" +
                               refused(1, "not an address that can be watched"));
  EXPECT_EQ(loaded.names, Names{"10.0.0.4"});
  EXPECT_EQ(loaded.ids, std::vector<USHORT>{0x3401});
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, UnwatchableAddress,
    testing::Values(Unwatchable{"AllOnes", "255.255.255.255"}, Unwatchable{"AllZeros", "0.0.0.0"},
                    Unwatchable{"Ipv6Unspecified", "::"}, Unwatchable{"Ipv6Multicast", "ff02::1"}),
    [](const testing::TestParamInfo<Unwatchable>& row) { return row.param.name; });

TEST_F(HostListReader, Ipv6AddressesTakeTheirPlaceInTheSameIdentifierSequence) {
  const Loaded loaded = read("fd00::1\n10.0.0.4\n  fe80::1%1 \n");
  EXPECT_EQ(loaded.errors, "");
  EXPECT_EQ(loaded.names, (Names{"fd00::1", "10.0.0.4", "  fe80::1%1"}));
  EXPECT_EQ(loaded.ids, (std::vector<USHORT>{0x3401, 0x3402, 0x3403}));
  ASSERT_EQ(list_.count(), 3u);
  EXPECT_TRUE(list_.at(0)->ipv6());
  EXPECT_FALSE(list_.at(1)->ipv6());
  EXPECT_EQ(list_.at(1)->addr.sin_addr, ip("10.0.0.4"));
  // The zone in the list is the number 1, which goes into the scope id as it stands and needs no
  // device name.
  EXPECT_EQ(list_.at(2)->addr6.sin6_scope_id, 1u);
  EXPECT_EQ(list_.findByAddr(list_.at(2)->addr6), list_.at(2));
  // Same address bytes with another scope id: the lookup has to compare both.
  os2::sockaddr_in6 otherZone = list_.at(2)->addr6;
  otherZone.sin6_scope_id = 2;
  EXPECT_EQ(list_.findByAddr(otherZone), nullptr)
      << "a link-local address is only itself on its link";
  // The ULONG type selects the IPv4 lookup. Address 0 is searched because an IPv6 host must not be
  // found through an IPv4 field that was never filled in.
  EXPECT_EQ(list_.findByAddr(ULONG{0}), nullptr) << "an IPv6 host has no IPv4 address";
}

TEST_F(HostListReader, DuplicatesGetConsecutiveIdentifiers) {
  const Loaded loaded = read("gateway\ngateway\n");
  EXPECT_EQ(loaded.names, (Names{"gateway", "gateway"}));
  EXPECT_EQ(loaded.ids, (std::vector<USHORT>{0x3401, 0x3402}));
}

TEST_F(HostListReader, EmptyFileAndCommentsOnlyGiveNoHost) {
  EXPECT_TRUE(read("").names.empty());
  EXPECT_TRUE(read("; only\n\n   \n\t\n").names.empty());
}

std::string numberedHosts(int count) {
  std::string content;
  for (int i = 0; i < count; ++i) {
    content += "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\n";
  }
  return content;
}

// The host at index i gets the base plus i + 1 in 16 bits. Index 254 gives 0xFF00 + 255 = 0xFFFF,
// and index 255 would be 0x10000, which wraps to 0. 256 hosts just fill the table, so no error
// stops the run early.
TEST_F(HostListReader, IdentifiersWrapFromBaseFF00) {
  const Loaded loaded = read(numberedHosts(256), 0xFF00);
  ASSERT_EQ(loaded.ids.size(), 256u);
  EXPECT_EQ(loaded.ids.front(), 0xFF01);
  EXPECT_EQ(loaded.ids[254], 0xFFFF);
  EXPECT_EQ(loaded.ids.back(), 0);
}

TEST_F(HostListReader, TableFullNamesTheFirstLineNotTakenAndStops) {
  // Line 1 is a comment and line 2 invalid; the hosts start on line 3.
  const std::string content =
      "; hosts\n255.255.255.255\n" + numberedHosts(256) + "gateway\nprinter\n";
  const Loaded loaded = read(content);
  EXPECT_EQ(list_.count(), kHostTableCapacity);
  EXPECT_EQ(loaded.names.back(), "10.1.1.6");
  EXPECT_EQ(loaded.errors,
            "Invalid address for 255.255.255.255\n" +
                refused(2, "not an address that can be watched") +
                "KARVO.INI - host table full (256 hosts): line 259 (gateway) and the lines after "
                "it are not watched\n");
  // "gateway" was resolved before the full table was noticed, while "printer" on the next line was
  // never asked for.
  EXPECT_EQ(askedFor().back(), "gateway") << "reading stopped there";
}

// Only the console text is masked. The resolver table holds "in\x1bside" with its escape byte, so
// that host is found only if the reader passes the name on unchanged.
TEST_F(HostListReader, ControlBytesShowAsQuestionMarksWhileTheNameKeepsThem) {
  const Loaded loaded = read("bad\x1b]0;title\x07\nin\x1bside\n");
  EXPECT_EQ(loaded.errors, "Invalid address for bad?]0;title?\n" + refused(1, "Unknown host"));
  EXPECT_EQ(loaded.names, Names{"in\x1bside"});
}

TEST_F(HostListReader, NamesThatDidNotResolveComeBackWithTheirLinesWhenAsked) {
  const std::string content = "gateway\nlate-one\n255.255.255.255\n  late-two  \n";
  const Loaded loaded = read(content, 0x3400, true);
  ASSERT_EQ(loaded.unresolved.size(), 2u) << "a dotted address never resolves otherwise";
  EXPECT_EQ(loaded.unresolved[0].name, "late-one");
  EXPECT_EQ(loaded.unresolved[0].line, 2u);
  // The name keeps its leading blanks, as for a watched host, while hostText holds the bare text
  // to look up.
  EXPECT_EQ(loaded.unresolved[1].name, "  late-two");
  EXPECT_EQ(loaded.unresolved[1].hostText, "late-two");
  EXPECT_EQ(loaded.unresolved[1].line, 4u);
  EXPECT_EQ(loaded.errors, "Invalid address for late-one\n" +
                               refused(2, "Unknown host; looked up again every 60 s") +
                               "Invalid address for 255.255.255.255\n" +
                               refused(3, "not an address that can be watched") +
                               "Invalid address for late-two\n" +
                               refused(4, "Unknown host; looked up again every 60 s"));
  // The table still holds "gateway" from the first read and gets it again here; only the
  // unresolved list matters for this check.
  EXPECT_TRUE(read(content).unresolved.empty()) << "not asked";
}

struct BoundRow {
  std::string name;
  std::size_t beyondBound;  // bytes of the last line past the bound
  Names watched;
  std::string errors;
};

class HostListBound : public HostListReader, public testing::WithParamInterface<BoundRow> {};

// Line 1 a host, line 2 NUL bytes (an empty line), line 3 the host "printer".
TEST_P(HostListBound, ReadsUpToTheBoundAndNoPartOfALineBeyondIt) {
  const BoundRow& row = GetParam();
  const std::string last = "printer\n";
  std::string content = "gateway\n";
  content +=
      std::string(kHostListMaxBytes - content.size() - last.size() + row.beyondBound - 1, '\0') +
      "\n" + last;
  const Loaded loaded = read(content);
  EXPECT_EQ(loaded.names, row.watched);
  EXPECT_EQ(loaded.errors, row.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, HostListBound,
    testing::Values(BoundRow{"EndingAtTheBound", 0, {"gateway", "printer"}, ""},
                    BoundRow{"OneByteLonger",
                             1,
                             {"gateway"},
                             "KARVO.INI - longer than 16 MiB: line 3 and the lines after it are "
                             "not read\n"}),
    [](const testing::TestParamInfo<BoundRow>& row) { return row.param.name; });

TEST(HostDesc, StartsUnseenWithAFullCountAndAClearAddress) {
  const HostDesc host("  gateway", 0x3401, ip("10.0.0.1"), 20);
  EXPECT_STREQ(host.name, "  gateway");
  EXPECT_EQ(host.icmpId, 0x3401);
  EXPECT_EQ(host.seq, 0);
  EXPECT_EQ(host.cyclesLeft, 20);
  EXPECT_EQ(host.state, HostDesc::kUnseen);
  EXPECT_EQ(host.sockErrno, 0);
  // 2 is AF_INET.
  EXPECT_EQ(host.addr.sin_family, 2);
  EXPECT_EQ(host.addr.sin_port, 0);
  EXPECT_EQ(host.addr.sin_addr, ip("10.0.0.1"));
  EXPECT_EQ(std::memcmp(host.addr.sin_zero, "\0\0\0\0\0\0\0\0", 8), 0);
}

// 119 is also the longest piece the reader takes from a line, so a name that comes from the list
// is not shortened here.
TEST(HostDesc, NameIsCutTo119Characters) {
  const std::string longName(150, 'n');
  const HostDesc host(longName.c_str(), 1, ip("10.0.0.1"), 1);
  EXPECT_EQ(std::string(host.name), longName.substr(0, 119));
}

TEST(HostDescList, LookupsRemovalAndCapacity) {
  // The records overlap on purpose: second and third share the identifier 8, first and third share
  // an address. Lookups therefore have to settle on the earliest in the table. The records live on
  // the stack, which works only because the list never deletes what it holds.
  HostDesc first("first", 7, ip("10.0.0.1"), 1);
  HostDesc second("second", 8, ip("10.0.0.2"), 1);
  HostDesc third("third", 8, ip("10.0.0.1"), 1);
  HostDescList list(3);
  EXPECT_EQ(list.findById(7), nullptr);
  EXPECT_TRUE(list.append(&first));
  EXPECT_TRUE(list.append(&second));
  EXPECT_TRUE(list.append(&third));
  EXPECT_FALSE(list.append(&first)) << "never above the capacity";
  EXPECT_EQ(list.count(), 3u);

  EXPECT_EQ(list.findById(8), &second) << "the first in table order";
  EXPECT_EQ(list.findById(9), nullptr);
  EXPECT_EQ(list.findByAddr(ip("10.0.0.1")), &first);
  EXPECT_EQ(list.findByAddr(ip("10.0.0.3")), nullptr);

  EXPECT_EQ(list.removeAt(0), &first);
  EXPECT_EQ(list.count(), 2u);
  EXPECT_EQ(list.at(0), &second);
  EXPECT_EQ(list.at(1), &third);
  // With the first record gone, the address it shared leads to the third, which has moved up from
  // place 2 to place 1.
  EXPECT_EQ(list.findByAddr(ip("10.0.0.1")), &third);
  // Two items are left, at places 0 and 1, so 2 is just past the end: the call returns null and
  // leaves the count alone.
  EXPECT_EQ(list.removeAt(2), nullptr) << "no item there";
  EXPECT_EQ(list.count(), 2u);
}

TEST(ResolveHost, DottedNamesAndInvalidTextsWithTheirReasons) {
  EXPECT_EQ(resolveHost("127.0.0.1").address, htonl(0x7F000001));
  EXPECT_EQ(resolveHost("localhost").address, htonl(0x7F000001));
  const Resolution broadcast = resolveHost("255.255.255.255");
  // The broadcast address has the same bits as kInaddrNone, so the address alone cannot tell it
  // from a failed lookup; the reason and lookedUp do.
  EXPECT_EQ(broadcast.address, os2::kInaddrNone);
  EXPECT_STREQ(broadcast.failure, "not an address that can be watched");
  EXPECT_FALSE(broadcast.lookedUp) << "it would never resolve otherwise";
  // Names under .invalid are reserved never to exist, so this fails on any machine. The reason
  // text depends on the system's resolver, so it is only checked not to be empty.
  const Resolution unknown = resolveHost("no such host.invalid");
  EXPECT_EQ(unknown.address, os2::kInaddrNone);
  EXPECT_STRNE(unknown.failure, "") << "the resolver's reason";
  EXPECT_TRUE(unknown.lookedUp);
}

TEST(ResolveHost, Ipv6TextsWithAndWithoutTheirZone) {
  const Resolution loopback = resolveHost("::1");
  ASSERT_TRUE(loopback.ipv6());
  const BYTE one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(loopback.address6.sin6_addr, one, sizeof one), 0);
  EXPECT_EQ(loopback.address6.sin6_scope_id, 0u);
  // A zone given by name becomes the index of that interface on this machine, so the expected
  // value is asked from the system and not written down.
  EXPECT_EQ(resolveHost("fe80::1%lo").address6.sin6_scope_id, if_nametoindex("lo"));
  // A zone in digits is taken as the index itself, whether or not an interface 7 exists.
  EXPECT_EQ(resolveHost("fe80::1%7").address6.sin6_scope_id, 7u);
  const Resolution noZone = resolveHost("fe80::1");
  EXPECT_FALSE(noZone.resolved());
  EXPECT_STREQ(noZone.failure, "a link-local address needs its zone, as in fe80::1%eth0");
  EXPECT_FALSE(noZone.lookedUp);
  // None is an address; each is left to the name service, which knows no
  // such name.
  for (const char* text : {"fe80::1%no-such-device", "fe80::1%", "1::2::3"}) {
    EXPECT_FALSE(resolveHost(text).resolved()) << text;
  }
}

}  // namespace
