// Which lines are log lines, and what each of them says.
#include "logline.h"

#include <ostream>
#include <string>

#include "gtest/gtest.h"

namespace {

using report::LineKind;

// One row of the table below; its values are given in the order of these fields, so a new field
// has to be added to the rows as well.
struct Recognised {
  // Becomes part of the test's name, so it must be unique in the table and hold nothing but
  // letters, digits and underscores.
  const char* name;
  std::string text;
  LineKind kind;
  // Empty for start and stop lines, which name no host. For the others it is the name without the
  // blanks that pad it.
  const char* host;
  // The time as it is written, with no zone applied. Months count from 1, so Mar is 3 and Dec is
  // 12.
  report::CivilTime when;
  // No value means that the line gives no cause, which is not the same as a cause of 0.
  std::optional<int> sockErrno;
};

// Rows show as their names in test lists, not as bytes.
void PrintTo(const Recognised& row, std::ostream* out) { *out << row.name; }

class RecognisedLine : public ::testing::TestWithParam<Recognised> {};

// Runs once for each row. The parts of the time are compared one by one, so that a failure names
// the part that is wrong.
TEST_P(RecognisedLine, IsReadWithItsKindHostTimeAndCause) {
  const Recognised& row = GetParam();
  const report::LogLine line = report::parseLogLine(row.text);
  EXPECT_EQ(line.kind, row.kind);
  EXPECT_EQ(line.host, row.host);
  EXPECT_EQ(line.when.year, row.when.year);
  EXPECT_EQ(line.when.month, row.when.month);
  EXPECT_EQ(line.when.day, row.when.day);
  EXPECT_EQ(line.when.hour, row.when.hour);
  EXPECT_EQ(line.when.minute, row.when.minute);
  EXPECT_EQ(line.when.second, row.when.second);
  EXPECT_EQ(line.sockErrno, row.sockErrno);
}

// The host is set to the right in 26 columns after "host ", and the event words end in the same
// column whether the line says appear or DISappear. The rows go to the edges of that layout: a
// name that fills the 26 columns, blanks inside a name, a day of one digit padded with a blank, 29
// February in a leap year, and a carriage return left at the end.
INSTANTIATE_TEST_SUITE_P(
    Lines, RecognisedLine,
    ::testing::Values(
        Recognised{"StartLine",
                   "--------------- KARVO started at Tue Mar  4 09:00:00 2003 -------------",
                   LineKind::kStart,
                   "",
                   {2003, 3, 4, 9, 0, 0},
                   std::nullopt},
        Recognised{"StopLine",
                   "--------------- KARVO stopped at Sun Dec 31 23:59:59 2023 -------------",
                   LineKind::kStop,
                   "",
                   {2023, 12, 31, 23, 59, 59},
                   std::nullopt},
        Recognised{"AppearLine",
                   "host                    gateway     appear on  Tue Mar  4 09:00:00 2003",
                   LineKind::kAppear,
                   "gateway",
                   {2003, 3, 4, 9, 0, 0},
                   std::nullopt},
        Recognised{"DisappearLine",
                   "host                  192.0.2.7  DISappear on  Tue Mar  4 09:10:03 2003",
                   LineKind::kDisappear,
                   "192.0.2.7",
                   {2003, 3, 4, 9, 10, 3},
                   std::nullopt},
        Recognised{"DisappearLineWithCause",
                   "host                  192.0.2.7  DISappear on  Tue Mar  4 09:10:03 2003 : "
                   "sock_errno = 10065",
                   LineKind::kDisappear,
                   "192.0.2.7",
                   {2003, 3, 4, 9, 10, 3},
                   10065},
        // IPv6 host text brings colons and a zone into the host field.
        Recognised{"Ipv6HostWithItsZone",
                   "host               fe80::1%eth0  DISappear on  Tue Mar  4 09:10:03 2003 : "
                   "sock_errno = 10101",
                   LineKind::kDisappear,
                   "fe80::1%eth0",
                   {2003, 3, 4, 9, 10, 3},
                   10101},
        Recognised{"Ipv6HostCutTo26Columns",
                   "host 2001:db8:aaaa:bbbb:cccc:dd     appear on  Tue Mar  4 09:00:00 2003",
                   LineKind::kAppear,
                   "2001:db8:aaaa:bbbb:cccc:dd",
                   {2003, 3, 4, 9, 0, 0},
                   std::nullopt},
        Recognised{"NameOfTwentySixCharacters",
                   "host abcdefghijklmnopqrstuvwxyz     appear on  Thu Feb 29 00:00:00 2024",
                   LineKind::kAppear,
                   "abcdefghijklmnopqrstuvwxyz",
                   {2024, 2, 29, 0, 0, 0},
                   std::nullopt},
        Recognised{"NameWithBlanksInside",
                   "host                 my gateway     appear on  Tue Mar  4 09:00:00 2003",
                   LineKind::kAppear,
                   "my gateway",
                   {2003, 3, 4, 9, 0, 0},
                   std::nullopt},
        Recognised{"LineEndingInCarriageReturn",
                   "host                    gateway     appear on  Tue Mar  4 09:00:00 2003\r",
                   LineKind::kAppear,
                   "gateway",
                   {2003, 3, 4, 9, 0, 0},
                   std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// A text that must not be taken for a log line; there is nothing else to expect of it, so the row
// has no further fields.
struct Junk {
  const char* name;
  // A std::string and not a char pointer, because one row holds a zero byte, where a plain C
  // string would end.
  std::string text;
};

// Rows show as their names in test lists, not as bytes.
void PrintTo(const Junk& row, std::ostream* out) { *out << row.name; }

// A fixture type of its own lets this table have its own test body, and lets both tables use the
// prefix Lines without a clash.
class JunkLine : public ::testing::TestWithParam<Junk> {};

// Just the kind is checked. What the other fields hold for such a line is left open.
TEST_P(JunkLine, IsNoLogLine) {
  EXPECT_EQ(report::parseLogLine(GetParam().text).kind, LineKind::kOther);
}

// Most rows are a valid line with one thing changed, so each guards one check of the parser. 29
// February fails for 2003 though the table above accepts it for 2024. 99999999999 does not fit a
// 32-bit int, whose largest value is 2147483647. A cause is refused on an appear line although the
// same ending is accepted after DISappear. The row with the zero byte passes its length, 71, since
// the string constructor would otherwise stop at that byte.
INSTANTIATE_TEST_SUITE_P(
    Lines, JunkLine,
    ::testing::Values(
        Junk{"EmptyLine", ""}, Junk{"Prose", "the monitor was restarted by hand"},
        Junk{"CutShort", "host                    gateway     appear on  Tue Mar  4 09:0"},
        Junk{"UnknownEvent",
             "host                    gateway     vanish on  Tue Mar  4 09:00:00 2003"},
        Junk{"BlankName",
             "host                                appear on  Tue Mar  4 09:00:00 2003"},
        Junk{"NameOffItsColumns", "host gateway     appear on  Tue Mar  4 09:00:00 2003"},
        Junk{"MonthUnknown",
             "host                    gateway     appear on  Tue Mzr  4 09:00:00 2003"},
        Junk{"DayNotInMonth",
             "host                    gateway     appear on  Fri Feb 29 09:00:00 2003"},
        Junk{"HourTooLarge",
             "host                    gateway     appear on  Tue Mar  4 24:00:00 2003"},
        Junk{"CauseOnAppearLine",
             "host                    gateway     appear on  Tue Mar  4 09:00:00 2003 : sock_errno "
             "= 1"},
        Junk{"CauseNotANumber",
             "host                    gateway  DISappear on  Tue Mar  4 09:00:00 2003 : sock_errno "
             "= x"},
        Junk{"CauseTooLarge",
             "host                    gateway  DISappear on  Tue Mar  4 09:00:00 2003 : sock_errno "
             "= "
             "99999999999"},
        Junk{"TextAfterTheTime",
             "host                    gateway     appear on  Tue Mar  4 09:00:00 2003x"},
        Junk{"StartLineWithoutItsDashes",
             "--------------- KARVO started at Tue Mar  4 09:00:00 2003"},
        Junk{
            "StartLineWithZeroByte",
            std::string("--------------- KARVO started at Tue Mar  4 09:00:00 2003 ------------\0-",
                        71)}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
