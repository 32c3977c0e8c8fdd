// Report records: layout, text packing limits, handlers, forwarding and
// fixing, event reports and the report settings.
#include "nlos2bas/report.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "named_rows.h"
#include "nlos2bas/exception.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

// Packed fields are misaligned: tests compare copies, never references.
template <class T>
T val(T value) {
  // T is deduced as a plain value type, so the misaligned load happens here, before EXPECT_EQ
  // binds its const reference parameters.
  return value;
}

// What the last handler call received; handlers are plain functions.
struct Captured {
  int calls = 0;
  ULONG size = 0;
  const BYTE* address = nullptr;
  // The copy keeps the sender's address fields, so file, function and messages still lead into the
  // sender's record. Tests read its strings through the offsets and test the copied addresses for
  // null at most.
  ErrorReport error{};
  EventReport event{};
};
Captured captured;

LONG captureError(const BYTE* record, ULONG size) {
  ++captured.calls;
  captured.size = size;
  captured.address = record;
  // Copying bytes also works for a record at an odd address, such as the one inside an exception.
  // The length is that of the destination and not the size argument, so a wrong size cannot
  // overrun the copy; tests check the size on its own.
  std::memcpy(&captured.error, record, sizeof captured.error);
  // 42 here and 43 for events let a test see whose result came back, and tell both from the 0
  // given when no capturing handler runs.
  return 42;
}

LONG captureEvent(const BYTE* record, ULONG size) {
  ++captured.calls;
  captured.size = size;
  captured.address = record;
  std::memcpy(&captured.event, record, sizeof captured.event);
  return 43;
}

// Installs the capturing handlers for one test and restores the old ones.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured = Captured{};
    previousError_ = setErrorReportHandler(captureError);
    previousEvent_ = setEventReportHandler(captureEvent);
  }
  void TearDown() override {
    // The handlers are process-wide, so without this the capturing ones would stay installed for
    // tests outside the fixture.
    setErrorReportHandler(previousError_);
    setEventReportHandler(previousEvent_);
  }

 private:
  ReportHandler previousError_ = nullptr;
  ReportHandler previousEvent_ = nullptr;
};

// The strings of a record as its offsets give them.
std::vector<std::string> messagesOf(const ErrorReport& record) {
  std::vector<std::string> messages;
  // Going through text and offsets also works on a record whose message addresses are stale. The
  // count must not exceed kReportMessageMax, or the loop would read past the offsets.
  for (int i = 0; i < record.messageCount; ++i) {
    messages.emplace_back(record.text + record.messageOffsets[i]);
  }
  return messages;
}

// Two records built from the same arguments are equal but for time and for
// where their addresses point.
void expectSameContent(const ErrorReport& a, const ErrorReport& b) {
  ErrorReport left = a;
  ErrorReport right = b;
  left.time = right.time = 0;
  // Compares bytes 0 to 430, from code to the end of text (47 + 384 = 431), and leaves out the
  // addresses behind them. The unused tail of text is compared too, so the builder has to fill it
  // the same way each time.
  EXPECT_EQ(std::memcmp(&left, &right, offsetof(ErrorReport, file)), 0);
}

// --- layout -----------------------------------------------------------------

struct LayoutCase {
  const char* name;
  std::size_t offset;
  std::size_t size;
  std::size_t wantOffset;
  std::size_t wantSize;
};

// Turns FIELD(ErrorReport, code, 0, 2) into a row named ErrorReport_code, with the compiler's
// offset and size beside the wanted ones. The name becomes the gtest parameter name, which may
// hold only letters, digits and underscores.
#define FIELD(record, field, wantOffset, wantSize)                                           \
  LayoutCase {                                                                               \
#record "_" #field, offsetof(record, field), sizeof(record::field), wantOffset, wantSize \
  }

class RecordLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RecordLayout, FieldSitsWhereTheRecordSays) {
  EXPECT_EQ(GetParam().offset, GetParam().wantOffset);
  EXPECT_EQ(GetParam().size, GetParam().wantSize);
}

// The wanted numbers describe records without padding: a field starts where the one before it
// ends, as time does at 2 + 4 = 6 after origin. The last fields give the totals, 447 + 72 = 519
// and 456 + 72 = 528. Nine 2-byte offsets make the 18 and nine 8-byte addresses the 72, so the
// table needs a 64-bit build.
INSTANTIATE_TEST_SUITE_P(
    Fields, RecordLayout,
    ::testing::Values(
        FIELD(ErrorReport, code, 0, 2), FIELD(ErrorReport, origin, 2, 4),
        FIELD(ErrorReport, time, 6, 4), FIELD(ErrorReport, line, 10, 4),
        FIELD(ErrorReport, causeCode, 14, 4), FIELD(ErrorReport, causeOrigin, 18, 4),
        FIELD(ErrorReport, fileOffset, 22, 2), FIELD(ErrorReport, functionOffset, 24, 2),
        FIELD(ErrorReport, messageCount, 26, 1), FIELD(ErrorReport, messageOffsets, 27, 18),
        FIELD(ErrorReport, textLength, 45, 2), FIELD(ErrorReport, text, 47, 384),
        FIELD(ErrorReport, file, 431, 8), FIELD(ErrorReport, function, 439, 8),
        FIELD(ErrorReport, messages, 447, 72), FIELD(EventReport, ident1, 0, 2),
        FIELD(EventReport, ident2, 2, 4), FIELD(EventReport, ident3, 6, 2),
        FIELD(EventReport, ident4, 8, 2), FIELD(EventReport, identName, 10, 21),
        FIELD(EventReport, identTag, 31, 1), FIELD(EventReport, identExtra, 32, 4),
        FIELD(EventReport, eventKind, 36, 1), FIELD(EventReport, eventCode, 37, 2),
        FIELD(EventReport, eventValue, 39, 4), FIELD(EventReport, time, 43, 4),
        FIELD(EventReport, eventExtra, 47, 4), FIELD(EventReport, messageCount, 51, 1),
        FIELD(EventReport, messageOffsets, 52, 18), FIELD(EventReport, textLength, 70, 2),
        FIELD(EventReport, text, 72, 384), FIELD(EventReport, messages, 456, 72),
        LayoutCase{"ErrorReport_size", 0, sizeof(ErrorReport), 0, 519},
        LayoutCase{"EventReport_size", 0, sizeof(EventReport), 0, 528}),
    [](const auto& row) { return std::string(row.param.name); });

#undef FIELD

// --- text packing -------------------------------------------------------------

struct PackingCase {
  std::string name;
  const char* file;
  const char* function;
  std::vector<const char*> messages;  // passed as given, nulls included
  std::string wantFile;
  std::string wantFunction;
  std::vector<std::string> wantMessages;
  // Counts the terminating zero of every string: "k" and "f" with the message "a" give 2 + 2 + 2 =
  // 6.
  std::size_t wantTextLength;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Long texts live here so that the cases can point at them.
const std::string k200 = repeat('f', 200);
// After the 4 bytes of "k" and "f", 300 characters and a zero end at byte 305. That leaves 79 of
// the 384: 78 characters of the next message and its zero.
const std::string k300 = repeat('a', 300);
const std::string k100 = repeat('b', 100);
const std::string k78 = repeat('c', 78);
// 4 + 379 = 383 leaves a single byte, which can hold just the terminating zero of the next
// message.
const std::string k378 = repeat('d', 378);

// Strings are packed in the order file, function, messages, each with its zero. The file is what
// follows the last slash or backslash, cut to 12 characters. The function is cut to 127, so
// "k.cpp" and 200 f give 6 + 128 = 134. Messages stop at a null, after nine, or once the 384 bytes
// are full; a cut message still counts, and not even an empty one is taken after it.
std::vector<PackingCase> packingCases() {
  return {
      {"NoSlashKeptWholeCutTo12", "abcdefghijklmnop.cpp", "f", {}, "abcdefghijkl", "f", {}, 15},
      {"BaseNameOf12Kept", "C:\\src\\nlos2bas.cpp", "f", {}, "nlos2bas.cpp", "f", {}, 15},
      {"BaseNameOf13LosesLast", "src/nlos2bas.cppx", "f", {}, "nlos2bas.cpp", "f", {}, 15},
      {"LastSeparatorOfEitherKindCounts", "a/b\\c/d.cpp", "f", {}, "d.cpp", "f", {}, 8},
      {"TrailingSeparatorGivesEmpty", "dir/", "f", {}, "", "f", {}, 3},
      {"NullFileAndFunction", nullptr, nullptr, {}, "", "", {}, 2},
      {"EmptyFileFunctionAtOffset1", "", "Karvo::done()", {}, "", "Karvo::done()", {}, 15},
      {"FunctionOf200KeepsFirst127", "k.cpp", k200.c_str(), {}, "k.cpp", repeat('f', 127), {}, 134},
      {"EmptyMessageCounts", "k", "f", {"", "x"}, "k", "f", {"", "x"}, 7},
      {"TenMessagesNineTaken",
       "k",
       "f",
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       "k",
       "f",
       {"1", "2", "3", "4", "5", "6", "7", "8", "9"},
       22},
      {"NullEndsTheList", "k", "f", {"a", nullptr, "b"}, "k", "f", {"a"}, 6},
      {"CrossingMessageCutToEndOfText",
       "k",
       "f",
       {k300.c_str(), k100.c_str(), ""},
       "k",
       "f",
       {k300, repeat('b', 78)},
       384},
      {"MessageEndingAtByte384TakenWholeNextNot",
       "k",
       "f",
       {k300.c_str(), k78.c_str(), ""},
       "k",
       "f",
       {k300, k78},
       384},
      {"OneByteLeftGivesEmptyCutMessage",
       "k",
       "f",
       {k378.c_str(), "xyz", "next"},
       "k",
       "f",
       {k378, ""},
       384},
  };
}

class ReportPacking : public ::testing::TestWithParam<PackingCase> {};

TEST_P(ReportPacking, TextHoldsWhatFitsAndEveryStringEndsInside) {
  const PackingCase& c = GetParam();
  ErrorReport record;
  buildErrorReport(record, c.file, c.function, 7, 1, 0, 0, 0, c.messages.data(), c.messages.size());

  EXPECT_EQ(val(record.fileOffset), 0);
  EXPECT_EQ(val(record.file), record.text);
  EXPECT_EQ(std::string(record.file), c.wantFile);
  // The function follows the zero of the file name: offset 13 after "nlos2bas.cpp", and 1 when the
  // file is empty.
  EXPECT_EQ(val(record.functionOffset), c.wantFile.size() + 1);
  EXPECT_EQ(val(record.function), val(record.text + record.functionOffset));
  EXPECT_EQ(std::string(record.function), c.wantFunction);
  EXPECT_EQ(messagesOf(record), c.wantMessages);
  EXPECT_EQ(val(record.textLength), c.wantTextLength);
  for (std::size_t i = 0; i < kReportMessageMax; ++i) {
    if (i < record.messageCount) {
      EXPECT_EQ(val(record.messages[i]), record.text + record.messageOffsets[i]) << i;
    } else {
      // Offset 0 is also the place of the file name, so the offset alone does not mark an entry as
      // unused; the count and the null address do.
      EXPECT_EQ(val(record.messageOffsets[i]), 0) << i;
      EXPECT_EQ(val(record.messages[i]), nullptr) << i;
    }
  }
  // The last counted byte is a zero even when textLength is 384, so no string runs into the
  // address fields. The index cannot go below 0, because file and function take at least one byte
  // each, also when null.
  EXPECT_EQ(val(record.text[record.textLength - 1]), '\0');
}

INSTANTIATE_TEST_SUITE_P(Limits, ReportPacking, ::testing::ValuesIn(packingCases()),
                         [](const auto& row) { return row.param.name; });

// --- reportError, handlers, forwarding ----------------------------------------------

TEST_F(ReportTest, ReportErrorHandsTheBuiltRecordToTheHandler) {
  // After file and function come line, code, origin, causeCode and causeOrigin, then the messages,
  // ended by a null.
  const LONG result = reportError("src\\karvo", "Karvo::done()", 218, 1, 0, 85, 0,
                                  "psp->waitKill()", "second", nullptr);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(captured.calls, 1);
  EXPECT_EQ(captured.size, sizeof(ErrorReport));

  const char* const messages[] = {"psp->waitKill()", "second"};
  ErrorReport expected;
  buildErrorReport(expected, "src\\karvo", "Karvo::done()", 218, 1, 0, 85, 0, messages, 2);
  expectSameContent(captured.error, expected);
  EXPECT_EQ(val(captured.error.code), 1);
  EXPECT_EQ(val(captured.error.line), 218u);
  EXPECT_EQ(val(captured.error.causeCode), 85u);
}

TEST_F(ReportTest, ReportErrorWithoutMessagesHasNone) {
  reportError("k", "f", 1, 1, 0, 0, 0, nullptr);
  EXPECT_EQ(val(captured.error.messageCount), 0);
  for (std::size_t i = 0; i < kReportMessageMax; ++i) {
    EXPECT_EQ(val(captured.error.messageOffsets[i]), 0);
    EXPECT_EQ(val(captured.error.messages[i]), nullptr);
  }
}

TEST_F(ReportTest, NullHandlerInstallsIgnoreReportAndReturnsThePreviousOne) {
  EXPECT_EQ(setErrorReportHandler(nullptr), &captureError);
  EXPECT_EQ(reportError("k", "f", 1, 1, 0, 0, 0, "dropped", nullptr), 0);
  EXPECT_EQ(captured.calls, 0);
  // Getting ignoreReport back shows that a null argument is replaced by a real function and is not
  // stored as null.
  EXPECT_EQ(setErrorReportHandler(captureError), &ignoreReport);

  EXPECT_EQ(setEventReportHandler(nullptr), &captureEvent);
  EXPECT_EQ(reportEvent(1, 2, 3, nullptr), 0);
  EXPECT_EQ(captured.calls, 0);
}

TEST_F(ReportTest, ForwardingANullRecordCallsNothing) {
  EXPECT_EQ(forwardErrorReport(nullptr), 0);
  EXPECT_EQ(forwardEventReport(nullptr), 0);
  EXPECT_EQ(captured.calls, 0);
}

TEST_F(ReportTest, ForwardingHandsTheSameRecordOn) {
  ErrorReport error;
  buildErrorReport(error, "k", "f", 1, 1, 0, 0, 0, nullptr, 0);
  EXPECT_EQ(forwardErrorReport(&error), 42);
  // Equal addresses show that forwarding passes on the caller's record and makes no copy.
  EXPECT_EQ(captured.address, reinterpret_cast<const BYTE*>(&error));
  EXPECT_EQ(captured.size, sizeof(ErrorReport));

  EventReport event{};
  EXPECT_EQ(forwardEventReport(&event), 43);
  EXPECT_EQ(captured.address, reinterpret_cast<const BYTE*>(&event));
  EXPECT_EQ(captured.size, sizeof(EventReport));
}

// --- fixing copied records ---------------------------------------------------------

TEST(FixReport, CopiedRecordPointsIntoTheCopy) {
  const char* const messages[] = {"one", "two", "three"};
  ErrorReport original;
  buildErrorReport(original, "dir/file.cpp", "fn()", 1, 1, 0, 0, 0, messages, 3);
  std::vector<unsigned char> buffer(sizeof(ErrorReport) + 3);
  auto* copy = reinterpret_cast<ErrorReport*>(buffer.data() + 3);  // also unaligned
  // From here on the address fields of the copy still lead into original; fixErrorReport must
  // rebuild them from the offsets.
  std::memcpy(copy, &original, sizeof original);

  fixErrorReport(copy);
  EXPECT_EQ(val(copy->file), copy->text);
  EXPECT_STREQ(copy->function, "fn()");
  EXPECT_EQ(val(copy->function), val(copy->text + copy->functionOffset));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(val(copy->messages[i]), copy->text + copy->messageOffsets[i]);
    EXPECT_STREQ(copy->messages[i], messages[i]);
  }
  for (std::size_t i = 3; i < kReportMessageMax; ++i) EXPECT_EQ(val(copy->messages[i]), nullptr);
  // Null must be accepted. The step has no check, as a crash is how it would fail.
  fixErrorReport(nullptr);
}

TEST(FixReport, EventCopyPointsIntoTheCopy) {
  EventReport original{};
  original.messageCount = 2;
  // "abc" and its zero take bytes 0 to 3, so the second string starts at 4. The first message has
  // offset 0 from the empty braces above.
  original.messageOffsets[1] = 4;
  std::memcpy(original.text, "abc\0de", 7);
  original.messages[5] = original.text;  // stale entry past the count

  EventReport copy = original;
  fixEventReport(&copy);
  EXPECT_EQ(val(copy.messages[0]), copy.text);
  EXPECT_STREQ(copy.messages[1], "de");
  // Entry 5 is past the count of 2, so it is cleared and not redirected into the copy.
  EXPECT_EQ(val(copy.messages[5]), nullptr);
  fixEventReport(nullptr);
}

TEST(FixReport, DamagedRecordNeverPointsOutsideItsText) {
  ErrorReport damaged{};
  // Far more than the nine entries, so a loop that went by this count would run past both arrays.
  damaged.messageCount = 200;
  damaged.functionOffset = 999;
  // Offsets into text run from 0 to 383. 384 is the first one outside, 383 the last one inside,
  // and the 999 of the function is far past the end; the outside ones must come out as null.
  for (std::size_t i = 0; i < kReportMessageMax; ++i) damaged.messageOffsets[i] = 384;
  damaged.messageOffsets[0] = 383;

  fixErrorReport(&damaged);
  EXPECT_EQ(val(damaged.function), nullptr);
  EXPECT_EQ(val(damaged.messages[0]), val(damaged.text + 383));
  for (std::size_t i = 1; i < kReportMessageMax; ++i) EXPECT_EQ(val(damaged.messages[i]), nullptr);
}

// --- exceptions -----------------------------------------------------------------------

TEST_F(ReportTest, CaughtExceptionsGiveTheHandlerTheRecordReportErrorBuilds) {
  reportError("src/karvo", "SendPing::SendPing()", 66, 66, 0, 0, 0, "malloc() - error", nullptr);
  // Copied out, because the next report overwrites captured.
  const ErrorReport fromReport = captured.error;

  struct Case {
    BYTE kind;
    bool external;
  };
  for (const Case c : {Case{SException::kInternal, false}, Case{SException::kExternal, true}}) {
    try {
      if (c.external)
        throw SExExternal("src/karvo", "SendPing::SendPing()", 66, 66, 0, 0, 0, "malloc() - error");
      throw SExInternal("src/karvo", "SendPing::SendPing()", 66, 66, 0, 0, 0, "malloc() - error");
    } catch (const SException& caught) {
      EXPECT_EQ(caught.kind(), c.kind);
      EXPECT_EQ(caught.report(), 42);
      // The handler gets the bytes right behind `kind`.
      EXPECT_EQ(captured.address, reinterpret_cast<const BYTE*>(&caught) + 1);
      EXPECT_EQ(captured.size, sizeof(ErrorReport));
      expectSameContent(captured.error, fromReport);
      // An exception object may be copied on its way to the handler, so its addresses must lead
      // into the object that was caught.
      EXPECT_EQ(val(caught.record().messages[0]),
                caught.record().text + caught.record().messageOffsets[0]);
    }
  }
}

TEST(Exception, CopyPointsIntoItsOwnText) {
  auto original =
      std::make_unique<SExExternal>("a/b.cpp", "f()", 3, 91, 0, 81, 640, "m1", "m2", "m3", "m4");
  const SExExternal copy = *original;
  original.reset();  // the copy must not refer to freed memory
  const ErrorReport& record = copy.record();
  // A plain copy of the bytes would still hold an address in the freed original here.
  EXPECT_EQ(val(record.file), record.text);
  EXPECT_STREQ(record.file, "b.cpp");
  EXPECT_STREQ(record.function, "f()");
  ASSERT_EQ(val(record.messageCount), 4);
  EXPECT_STREQ(record.messages[3], "m4");
  EXPECT_EQ(val(record.messages[3]), record.text + record.messageOffsets[3]);
  EXPECT_EQ(val(record.causeOrigin), 640u);
}

TEST(Exception, NullMessageEndsTheList) {
  const SExInternal ex("k", "f", 1, 1, 0, 0, 0, "a", nullptr, "c");
  // The "c" after the null is dropped, so the count is 1 and not 2.
  EXPECT_EQ(val(ex.record().messageCount), 1);
}

// --- event reports and settings ----------------------------------------------------------

TEST_F(ReportTest, EventCarriesTheSettingsAndArguments) {
  reportEvent(7, 0xBEEF, 0xDEADBEEF, "m1", nullptr);
  EXPECT_EQ(captured.size, sizeof(EventReport));
  // These start values need settings that no earlier test in the process has changed, as SetUp
  // does not reset them.
  EXPECT_EQ(val(captured.event.ident1), 0);
  EXPECT_EQ(val(captured.event.ident3), 100);  // the value at start
  EXPECT_STREQ(captured.event.identName, "");

  setReportIdentity(1, 0xFFFF, 3);
  // The 4 travels in the event as ident4. The 40 characters are cut to 32, which reportText()
  // gives back below.
  setReportText(4, "0123456789012345678901234567890123456789");
  // The 9 travels as identTag. identName has 21 bytes, so 20 of the 26 letters fit before the
  // zero, up to t.
  setReportName(9, "abcdefghijklmnopqrstuvwxyz");
  setReportValues(10, 20, 30);
  EXPECT_EQ(reportEvent(7, 0xBEEF, 0xDEADBEEF, "m1", "m2", nullptr), 43);

  const EventReport& event = captured.event;
  EXPECT_EQ(val(event.ident1), 1);
  EXPECT_EQ(val(event.ident2), 0xFFFFu);
  EXPECT_EQ(val(event.ident3), 3);
  EXPECT_EQ(val(event.ident4), 4);
  EXPECT_STREQ(event.identName, "abcdefghijklmnopqrst");
  EXPECT_EQ(reinterpret_cast<const char*>(&event)[30], '\0');
  EXPECT_EQ(val(event.identTag), 9);
  EXPECT_EQ(val(event.identExtra), 0u);
  EXPECT_EQ(val(event.eventKind), 7);
  EXPECT_EQ(val(event.eventCode), 0xBEEF);
  EXPECT_EQ(val(event.eventValue), 0xDEADBEEFu);
  EXPECT_EQ(val(event.eventExtra), 0u);
  ASSERT_EQ(val(event.messageCount), 2);
  EXPECT_STREQ(event.text + event.messageOffsets[1], "m2");
  // The text of an event holds messages alone, with no file or function before them. The first
  // therefore starts at 0, and "m1" and "m2" take 3 + 3 = 6 bytes.
  EXPECT_EQ(val(event.messageOffsets[0]), 0);
  EXPECT_EQ(val(event.textLength), 6);

  EXPECT_STREQ(reportText(), "01234567890123456789012345678901");
  ULONG values[3] = {};
  getReportValues(values[0], values[1], values[2]);
  EXPECT_EQ(values[0] + values[1] + values[2], 60u);
}

TEST_F(ReportTest, EventTextFillsToTheLastByte) {
  const std::string long1 = repeat('x', 200);
  const std::string long2 = repeat('y', 200);
  reportEvent(1, 1, 1, long1.c_str(), long2.c_str(), "", nullptr);
  const EventReport& event = captured.event;
  // The first message takes 201 bytes and leaves 183, so the second keeps 182 characters and a
  // zero. The text is then full, and the empty third message is not taken.
  ASSERT_EQ(val(event.messageCount), 2);
  EXPECT_EQ(val(event.textLength), 384);
  EXPECT_EQ(std::string(event.text + event.messageOffsets[1]), repeat('y', 182));
  EXPECT_EQ(val(event.messages[2]), nullptr);
}

TEST(ReportSettings, NullTextsAreStoredEmpty) {
  setReportText(1, "x");
  // Null replaces the stored "x" with an empty text; it does not leave the old text in place.
  setReportText(1, nullptr);
  EXPECT_STREQ(reportText(), "");
}

}  // namespace
