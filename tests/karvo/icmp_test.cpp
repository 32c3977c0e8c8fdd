// The echo requests' bytes and checksum, and the reply parsers' limits.
#include "icmp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "named_rows.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

TEST(EchoRequest, MatchesTheKnownBytesForId0x1234Seq1) {
  std::array<unsigned char, kEchoRequestLength> packet{};
  // The fill with 0xAA makes a byte the builder leaves unwritten show up, above all the four zero
  // data bytes at the end.
  packet.fill(0xAA);
  buildEchoRequest(packet.data(), 0x1234, 1);
  // The words, low byte first, are 0x0008, 0x1234 and 0x0001. They add to 0x123D, whose complement
  // 0xEDC2 goes out as C2 ED.
  const std::array<unsigned char, 12> expected = {0x08, 0x00, 0xC2, 0xED, 0x34, 0x12,
                                                  0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(packet, expected);
  // A message with its checksum in place sums to zero.
  EXPECT_EQ(inetChecksum(packet.data(), kEchoRequestLength), 0);
}

TEST(EchoRequest, SequenceAndIdentifierGoOutLeastSignificantByteFirst) {
  std::array<unsigned char, kEchoRequestLength> packet{};
  // These values also make the checksum carry: 0x0008 + 0xFF01 + 0xFFFF is 0x1FF08, which folds to
  // 0xFF09.
  buildEchoRequest(packet.data(), 0xFF01, 0xFFFF);
  EXPECT_EQ(packet[4], 0x01);
  EXPECT_EQ(packet[5], 0xFF);
  EXPECT_EQ(packet[6], 0xFF);
  EXPECT_EQ(packet[7], 0xFF);
  EXPECT_EQ(inetChecksum(packet.data(), kEchoRequestLength), 0);
}

TEST(InetChecksum, OddLengthCountsALastZeroByte) {
  const unsigned char odd[] = {0x01, 0x02, 0x03};
  const unsigned char padded[] = {0x01, 0x02, 0x03, 0x00};
  // The lone last byte is the low half of its word, so both sides sum 0x0201 + 0x0003. Taken as
  // the high half it would add 0x0300 and the two would differ.
  EXPECT_EQ(inetChecksum(odd, 3), inetChecksum(padded, 4));
  const unsigned char one[] = {0xFF};
  const unsigned char onePadded[] = {0xFF, 0x00};
  EXPECT_EQ(inetChecksum(one, 1), inetChecksum(onePadded, 2));
  // With nothing to add the sum stays 0, and its complement is 0xFFFF.
  EXPECT_EQ(inetChecksum(one, 0), 0xFFFF);
}

TEST(InetChecksum, CarriesFoldBackIn) {
  // 0xFFFF + 0xFFFF + 0x0002 needs both folds.
  const unsigned char data[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00};
  USHORT expectedSum = 0;
  {
    ULONG sum = 0xFFFFu + 0xFFFFu + 0x0002u;
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum += sum >> 16;
    // The complement also sets the bits above the low 16; the cast drops them.
    expectedSum = static_cast<USHORT>(~sum);
  }
  EXPECT_EQ(inetChecksum(data, 6), expectedSum);
}

// A row without a reply is one the parser must refuse. The name becomes part of the test's name,
// so it must be unique within the suite and hold no spaces or dashes.
struct ReplyCase {
  std::string name;
  std::vector<unsigned char> datagram;
  std::optional<EchoReply> reply;
};

// All four bytes differ, so swapped bytes or swapped fields can't pass unnoticed.
constexpr EchoReply kReply{0x1234, 0x5678};

// An IPv4 header of the length firstByte announces, then an ICMP message of
// `type` carrying kReply and data bytes, totalLength in all, its checksum
// right.
std::vector<unsigned char> datagram(BYTE firstByte, int totalLength, BYTE type) {
  // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24 and 0x4F gives 60.
  const std::size_t hl = 4u * (firstByte & 0x0Fu);
  const auto length = static_cast<std::size_t>(totalLength);
  // The builder writes its full 12 bytes even where the caller wants fewer, so the buffer starts
  // large enough and is cut afterwards: a total of 27 starts as 32. The filler is not zero because
  // zero bytes cut off the end would leave the checksum right.
  std::vector<unsigned char> bytes(std::max(length, hl + kEchoRequestLength), 0x5A);
  bytes[0] = firstByte;
  buildEchoRequest(bytes.data() + hl, kReply.id, kReply.seq);
  bytes[hl] = type;
  // The builder's checksum was made for the request's type. The field must be zero while the new
  // sum is taken, or the old value would be counted in.
  bytes[hl + 2] = bytes[hl + 3] = 0;
  bytes.resize(length);
  // This comes after the resize, so the sum covers just the bytes that remain, and a short message
  // is refused for its length alone. totalLength must be at least hl + 4, or the subtraction wraps
  // or the copy below runs past the end.
  const USHORT sum = inetChecksum(bytes.data() + hl, static_cast<int>(length - hl));
  std::memcpy(bytes.data() + hl + 2, &sum, sizeof sum);
  return bytes;
}

// The checksum field keeps the value made for the whole message, so it no longer fits what is
// left.
std::vector<unsigned char> cut(std::vector<unsigned char> bytes, std::size_t length) {
  bytes.resize(length);
  return bytes;
}

// The same with one bit of the ICMP message flipped at offset `at` from its start.
std::vector<unsigned char> damaged(std::size_t at) {
  // The message is the 12 bytes after the 20-byte header, so `at` may run from 0 to 11. One
  // flipped bit shifts the sum by 0x10 or 0x1000, which can't cancel out.
  std::vector<unsigned char> bytes = datagram(0x45, 32, kIcmpEchoReply);
  bytes[20 + at] ^= 0x10;
  return bytes;
}

class ParseReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(ParseReply, GivesIdentifierAndSequenceOnlyForAWholeSoundEchoReply) {
  const ReplyCase& c = GetParam();
  // The empty row may pass a null pointer with length 0, so the parser has to check the length
  // before it reads.
  EXPECT_EQ(parseReply(c.datagram.data(), static_cast<int>(c.datagram.size())), c.reply);
}

// The rows bracket the shortest message, 8 bytes, behind two header lengths: 27 and 28 bytes in
// all with a 20-byte header, 31 and 36 with a 24-byte one. The request and unreachable rows have
// right checksums, so only their type can refuse them.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, ParseReply,
    testing::Values(ReplyCase{"Empty", {}, std::nullopt},
                    ReplyCase{"OneByte", {0x45}, std::nullopt},
                    ReplyCase{"HeaderPlus7", datagram(0x45, 27, 0), std::nullopt},
                    ReplyCase{"HeaderPlus8", datagram(0x45, 28, 0), kReply},
                    ReplyCase{"OurRequestsReply", datagram(0x45, 32, 0), kReply},
                    ReplyCase{"FullEcho", datagram(0x45, 84, 0), kReply},
                    ReplyCase{"OptionsHeaderPlus7", datagram(0x46, 31, 0), std::nullopt},
                    ReplyCase{"OptionsHeader0x46", datagram(0x46, 36, 0), kReply},
                    ReplyCase{"EchoRequest", datagram(0x45, 32, 8), std::nullopt},
                    ReplyCase{"Unreachable", datagram(0x45, 56, 3), std::nullopt},
                    // A zero header length puts the ICMP type at offset 0.
                    ReplyCase{"ZeroHeaderLength", {0x40, 0, 0, 0, 0x34, 0x12, 0, 0}, std::nullopt},
                    ReplyCase{"LongestHeader", datagram(0x4F, 72, 0), kReply},
                    ReplyCase{"BadChecksum", damaged(2), std::nullopt},
                    ReplyCase{"DamagedSequence", damaged(7), std::nullopt},
                    ReplyCase{"DamagedData", damaged(11), std::nullopt},
                    // Cut by the receive buffer: the checksum covered more.
                    ReplyCase{"CutShort", cut(datagram(0x45, 84, 0), 40), std::nullopt}),
    [](const testing::TestParamInfo<ReplyCase>& row) { return row.param.name; });

// An ICMP datagram socket hands over the message without its IPv4 header;
// the checksum is still ours to check.
TEST(ParseEchoReply, ReadsTheMessageAloneAndStillChecksItsSum) {
  const std::vector<unsigned char> whole = datagram(0x45, 32, kIcmpEchoReply);
  const std::vector<unsigned char> message(whole.begin() + 20, whole.end());
  EXPECT_EQ(parseEchoReply(message.data(), static_cast<int>(message.size())), kReply);
  std::vector<unsigned char> flipped = message;
  flipped[7] ^= 0x01;
  EXPECT_EQ(parseEchoReply(flipped.data(), static_cast<int>(flipped.size())), std::nullopt);
  // The pointer is to a sound message; the stated length of 7 alone must make the parser refuse
  // it.
  EXPECT_EQ(parseEchoReply(message.data(), 7), std::nullopt);
}

TEST(EchoRequest6, IsType128WithTheFieldsOfTheIpv4RequestAndTheSumLeftToTheSystem) {
  unsigned char packet[kEchoRequestLength];
  // Stale bytes in the buffer show that the builder writes the zeros itself, the checksum field's
  // included.
  std::memset(packet, 0xA5, sizeof packet);
  buildEchoRequest6(packet, 0x1234, 0x0001);
  const unsigned char expected[kEchoRequestLength] = {128,  0, 0, 0, 0x34, 0x12,
                                                      0x01, 0, 0, 0, 0,    0};
  EXPECT_EQ(std::memcmp(packet, expected, sizeof packet), 0);
}

struct Reply6Case {
  std::string name;
  std::vector<unsigned char> message;
  std::optional<EchoReply> reply;
};

class ParseReply6 : public testing::TestWithParam<Reply6Case> {};

TEST_P(ParseReply6, GivesIdentifierAndSequenceOnlyForAnEchoReplyOfEightBytesOrMore) {
  const Reply6Case& c = GetParam();
  EXPECT_EQ(parseReply6(c.message.data(), static_cast<int>(c.message.size())), c.reply);
}

// The checksum bytes here are arbitrary, such as AB CD, and the replies are still accepted: this
// parser leaves the sum unchecked. Seven and eight bytes bracket the length limit.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseReply6,
    testing::Values(
        Reply6Case{"Empty", {}, std::nullopt},
        Reply6Case{"Seven", {129, 0, 0, 0, 0x34, 0x12, 0x78}, std::nullopt},
        Reply6Case{"EightBytes", {129, 0, 0xAB, 0xCD, 0x34, 0x12, 0x78, 0x56}, kReply},
        Reply6Case{"OurRequestsReply", {129, 0, 1, 2, 0x34, 0x12, 0x78, 0x56, 0, 0, 0, 0}, kReply},
        Reply6Case{"EchoRequest", {128, 0, 1, 2, 0x34, 0x12, 0x78, 0x56, 0, 0, 0, 0}, std::nullopt},
        // The IPv4 reply's type means something else in ICMPv6.
        Reply6Case{"Ipv4ReplyType", {0, 0, 1, 2, 0x34, 0x12, 0x78, 0x56}, std::nullopt},
        Reply6Case{"Unreachable", {1, 4, 1, 2, 0, 0, 0, 0, 0x60, 0, 0, 0}, std::nullopt}),
    [](const testing::TestParamInfo<Reply6Case>& row) { return row.param.name; });

}  // namespace
