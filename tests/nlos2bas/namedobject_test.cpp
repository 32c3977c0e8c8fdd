// System names: prefixes by kind, the marker, naming and copying parts out.
#include "nlos2bas/namedobject.h"

#include <string>

#include "gtest/gtest.h"
#include "named_rows.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

// A named object whose renaming can be switched off, as an open one refuses.
class LockableName : public NNamedObject {
 public:
  using NNamedObject::NNamedObject;
  // Setting is refused exactly while open is true, so one object can be tried in both states by
  // flipping the flag between two setName calls.
  bool canSetName() const override { return !open; }
  bool open = false;
};

struct KindCase {
  const char* name;
  BYTE kind;
  const char* prefix;
};

class NamedObjectKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(NamedObjectKind, PrefixComesFromTheKind) {
  // The cast lets rows carry bytes such as 4 or 255 that are not among the four kinds named in the
  // table; those rows expect the marker prefix.
  const NNamedObject object(static_cast<NNameKind>(GetParam().kind));
  EXPECT_STREQ(object.prefix(), GetParam().prefix);
  // The length leaves out the terminator: "\PIPE\" counts as 6.
  EXPECT_EQ(object.prefixLength(), std::string(GetParam().prefix).size());
  EXPECT_STREQ(object.fullName(), "");  // unnamed until setName
}

INSTANTIATE_TEST_SUITE_P(Table, NamedObjectKind,
                         ::testing::Values(KindCase{"Pipe", nkPipe, "\\PIPE\\"},
                                           KindCase{"Queue", nkQueue, "\\QUEUES\\"},
                                           KindCase{"SharedMem", nkSharedMem, "\\SHAREMEM\\"},
                                           KindCase{"Sem32", nkSem32, "\\SEM32\\"},
                                           KindCase{"Four", 4, "\\_BAD_PREFIX_\\"},
                                           KindCase{"Five", 5, "\\_BAD_PREFIX_\\"},
                                           KindCase{"Max", 255, "\\_BAD_PREFIX_\\"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(NamedObject, PrefixTextConstructorCopiesOrTakesTheMarker) {
  char prefix[] = "\\MINE\\";
  const NNamedObject own(prefix);
  prefix[1] = 'X';  // the object keeps its own copy
  EXPECT_STREQ(own.prefix(), "\\MINE\\");
  // The cast makes the argument a text pointer, which selects the constructor taking prefix text
  // rather than a kind.
  const NNamedObject marker(static_cast<const char*>(nullptr));
  EXPECT_STREQ(marker.prefix(), "\\_BAD_PREFIX_\\");
}

TEST(NamedObject, NameIsPrefixFollowedByTheGivenText) {
  NNamedObject queue(nkQueue);
  EXPECT_TRUE(queue.setName("x"));
  EXPECT_STREQ(queue.fullName(), "\\QUEUES\\x");
  // The terminator is not counted: 8 characters of "\QUEUES\" plus 1 for "x" make 9.
  EXPECT_EQ(queue.fullNameLength(), 9u);
  EXPECT_STREQ(queue.givenName(), "x");

  EXPECT_TRUE(queue.setName("\\y"));  // no correction of a leading backslash
  EXPECT_STREQ(queue.fullName(), "\\QUEUES\\\\y");

  NNamedObject copy(nkQueue);  // naming one object after another never doubles the prefix
  // givenName() returns only the part after the prefix, here "\y", so setName can put the prefix
  // in front again and get the same full name.
  copy.setName(queue.givenName());
  EXPECT_STREQ(copy.fullName(), queue.fullName());
}

TEST(NamedObject, NullOrEmptyTextLeavesItUnnamed) {
  // Without the cast the list would mix nullptr_t with a string, and no common element type could
  // be deduced.
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    NNamedObject sem(nkSem32);
    // The object is named first, so the empty results below show that setName cleared an existing
    // name.
    sem.setName("before");
    EXPECT_TRUE(sem.setName(text));
    EXPECT_STREQ(sem.fullName(), "");
    EXPECT_EQ(sem.fullNameLength(), 0u);
    EXPECT_STREQ(sem.givenName(), "");
  }
}

TEST(NamedObject, RefusedRenameKeepsTheName) {
  LockableName sem(nkSem32);
  ASSERT_TRUE(sem.setName("first"));
  sem.open = true;
  EXPECT_FALSE(sem.setName("second"));
  // Null text would clear the name, and that counts as a rename too, so it is refused in the same
  // way.
  EXPECT_FALSE(sem.setName(nullptr));
  EXPECT_STREQ(sem.fullName(), "\\SEM32\\first");
  sem.open = false;
  EXPECT_TRUE(sem.setName("second"));
  EXPECT_STREQ(sem.givenName(), "second");
}

TEST(NamedObject, CopiesOfANamedObject) {
  NNamedObject sem(nkSem32);
  sem.setName("abc");
  char buffer[32];
  // 7 prefix characters plus 3 of "abc" give 10; the terminator is written but not counted.
  EXPECT_EQ(sem.copyFullName(buffer), 10u);
  EXPECT_STREQ(buffer, "\\SEM32\\abc");
  // The buffer still holds the longer full name, so the comparison below passes only if the copy
  // writes its own terminator.
  EXPECT_EQ(sem.copyPrefix(buffer), 7u);
  EXPECT_STREQ(buffer, "\\SEM32\\");
  EXPECT_EQ(sem.copyGivenName(buffer), 3u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(sem.copyFullName(nullptr), 0u);
}

TEST(NamedObject, CopiesOfAnUnnamedObjectAreEmpty) {
  const NNamedObject sem(nkSem32);
  char buffer[32] = "garbage";
  EXPECT_EQ(sem.copyPrefix(buffer), 0u);  // although the prefix is set
  EXPECT_STREQ(buffer, "");
  // The previous call left an empty string; a non-zero first byte makes the next check depend on
  // what copyFullName writes.
  buffer[0] = 'g';
  EXPECT_EQ(sem.copyFullName(buffer), 0u);
  EXPECT_STREQ(buffer, "");
  buffer[0] = 'g';
  EXPECT_EQ(sem.copyGivenName(buffer), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(sem.copyPrefix(nullptr), 0u);
}

}  // namespace
