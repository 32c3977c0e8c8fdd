/*
 * Reads the command line into a CommandLine and supplies the usage and version texts, the cycle
 * count and the exit code. readCommandLine runs getopt_long over a copy of the arguments in which
 * negative numbers are disguised, gathers the plain words, and reads them as interval and timeout
 * once the options are done; the hook program is checked last. Help, version or the first bad
 * option ends the scan at once, with the outcome in action and error. getopt keeps its position in
 * global variables, so two scans must not run at the same time.
 */
#include "arguments.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/programs.h"
#include "platform/sockets.h"

#ifndef KARVO_VERSION
#error "the build defines KARVO_VERSION from the project version"
#endif

namespace {

// atoi without its undefined overflow: what glibc's atoi gives, as unsigned.
ULONG toUnsigned(const char* text) { return static_cast<ULONG>(std::strtol(text, nullptr, 10)); }

// Digits followed by something else ("30s", "5m"): the number is read, the
// rest is not, which the user should hear about.
bool hasTrailingText(const char* text) {
  char* end = nullptr;
  std::strtol(text, &end, 10);
  // With no digits at all strtol leaves end at text, so "abc" counts as having no trailing text
  // while "30s" does.
  return end != text && *end != '\0';
}

bool looksLikeNumber(const char* text) {
  return text[0] == '-' && std::isdigit(static_cast<unsigned char>(text[1])) != 0;
}

// getopt would take "-5" for an option; hidden behind a blank, which atoi
// skips, it stays a number. The blank never reaches a message or a path.
class HiddenNumbers {
 public:
  HiddenNumbers(int argc, char** args) {
    words_.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
      const bool hide = i > 0 && looksLikeNumber(args[i]);
      words_.push_back(hide ? std::string(" ") + args[i] : std::string(args[i]));
    }
    // Pointers are taken only once words_ is full: short strings usually hold their characters
    // inside the object, so moving one later would leave argv_ pointing at the old place.
    for (auto& word : words_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
  }

  char** argv() { return argv_.data(); }

  static const char* shown(const char* word) {
    return word[0] == ' ' && looksLikeNumber(word + 1) ? word + 1 : word;
  }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

void readNumber(const char* text, const char* what, ULONG& field, CommandLine& line) {
  // A value of 0, from "0" or from no digits, leaves the field alone; an interval of "0s" is
  // therefore reported as read as 3, the default.
  if (const ULONG value = toUnsigned(text); value != 0) field = value;
  if (hasTrailingText(text)) {
    line.warnings.push_back(std::string("karvo: ") + what + " '" + HiddenNumbers::shown(text) +
                            "' read as " + std::to_string(field));
  }
}

void readNumbers(const std::vector<const char*>& numbers, CommandLine& line) {
  if (!numbers.empty()) readNumber(numbers[0], "interval", line.timing.interval, line);
  if (numbers.size() > 1) readNumber(numbers[1], "timeout", line.timing.timeout, line);
  // Both fields are non-zero here, since readNumber skips 0, so cyclesFor can divide by the
  // interval. An interval of "-5" wraps to 4294967291 and ends up as the timeout, 60 by default.
  if (line.timing.interval > line.timing.timeout) line.timing.interval = line.timing.timeout;
}

// A count for an option: decimal digits only, within 32 bits.
bool readCount(const char* text, ULONG& count) {
  // strtoull would let leading blanks, a sign or an empty text through, so the first character is
  // checked before it.
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return false;
  count = static_cast<ULONG>(value);
  return true;
}

// The colon after the dash makes a missing argument come back as ':' instead of '?', so it gets a
// message of its own.
constexpr const char* kShortOptions = "-:hVc:l:sr:e:m:";  // '-': numbers come back in order
// Each long option returns its short letter, so both spellings share one case in readCommandLine;
// the all-null entry ends the table.
const option kLongOptions[] = {{"help", no_argument, nullptr, 'h'},
                               {"version", no_argument, nullptr, 'V'},
                               {"config", required_argument, nullptr, 'c'},
                               {"log", required_argument, nullptr, 'l'},
                               {"service", no_argument, nullptr, 's'},
                               {"retries", required_argument, nullptr, 'r'},
                               {"on-event", required_argument, nullptr, 'e'},
                               {"metrics", required_argument, nullptr, 'm'},
                               {nullptr, 0, nullptr, 0}};

const char* whatOptionNeeds(int letter) {
  if (letter == 'm') return "[ADDR:]PORT";
  return letter == 'r' ? "a number" : "a file name";
}

// The option's own word for the argument getopt just took: the one before
// it, or the same word when they were written together.
const char* optionWord(char** argv, const char* argument) {
  const char* word = argv[optind - 1];
  // Pointers are compared, not text: for "-r x" the last word taken is the argument itself, so the
  // option is one further back; for "-rx" the argument points inside the option's own word.
  if (word == argument && optind >= 2) word = argv[optind - 2];
  return word;
}

// The option as the user wrote it: the letter of a group like -sx, else the word.
std::string optionName(int letter, const char* word) {
  // getopt_long sets optopt to 0 for an unknown long option; "--config" without a file gives 'c',
  // but its second dash makes the whole word the name.
  if (letter != 0 && word[1] != '-') return std::string("-") + static_cast<char>(letter);
  return word;
}

// Found at start rather than at the first event, which may be weeks later.
void checkHookProgram(CommandLine& line) {
  if (line.hookPath.empty()) return;
  if (const int error = platform::checkProgram(line.hookPath.c_str()); error != 0) {
    line.action = CommandLine::Action::usageError;
    line.error = "karvo: can't run " + line.hookPath + ": " + std::strerror(error);
  }
}

}  // namespace

bool readMetricsAddress(const char* text, MetricsAddress& into) {
  const std::string whole(text);
  const std::size_t colon = whole.rfind(':');
  const std::string portText = colon == std::string::npos ? whole : whole.substr(colon + 1);
  ULONG port = 0;
  // Port 0 is refused because in MetricsAddress it means that there is no endpoint.
  if (!readCount(portText.c_str(), port) || port == 0 || port > 0xFFFF) return false;
  ULONG address = os2::inet_addr("127.0.0.1");
  if (colon != std::string::npos) {
    const std::string addressText = whole.substr(0, colon);
    // Four dotted numbers only: no name, which would need a lookup at start.
    if (addressText.empty() || addressText.find_first_not_of("0123456789.") != std::string::npos ||
        std::count(addressText.begin(), addressText.end(), '.') != 3) {
      return false;
    }
    address = os2::inet_addr(addressText.c_str());
    if (address == os2::kInaddrNone) return false;
  }
  into = MetricsAddress{address, static_cast<USHORT>(port)};
  return true;
}

CommandLine readCommandLine(int argc, char** argv) {
  CommandLine line;
  HiddenNumbers words(argc, argv);
  std::vector<const char*> numbers;
  opterr = 0;  // our own messages, one line each
  optind = 0;  // a fresh scan, also when called again
  for (;;) {
    const int option = getopt_long(argc, words.argv(), kShortOptions, kLongOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 1:
        numbers.push_back(optarg);
        break;
      case 'h':
        line.action = CommandLine::Action::help;
        return line;
      case 'V':
        line.action = CommandLine::Action::version;
        return line;
      case 'c':
        line.hostListPath = HiddenNumbers::shown(optarg);
        break;
      case 'l':
        line.logPath = HiddenNumbers::shown(optarg);
        break;
      case 's':
        line.service = true;
        break;
      case 'r':
        if (!readCount(HiddenNumbers::shown(optarg), line.retries)) {
          line.action = CommandLine::Action::usageError;
          // getopt_long accepts shortened names such as "--ret", so the message spells the long
          // option in full, whatever was typed.
          const char* word = optionWord(words.argv(), optarg);
          line.error = std::string("karvo: option ") +
                       (word[0] == '-' && word[1] == '-' ? "--retries" : "-r") +
                       " needs a whole number, not '" + HiddenNumbers::shown(optarg) + "'";
          return line;
        }
        break;
      case 'e':
        line.hookPath = HiddenNumbers::shown(optarg);
        break;
      case 'm':
        if (!readMetricsAddress(HiddenNumbers::shown(optarg), line.metrics)) {
          line.action = CommandLine::Action::usageError;
          const char* word = optionWord(words.argv(), optarg);
          line.error = std::string("karvo: option ") +
                       (word[0] == '-' && word[1] == '-' ? "--metrics" : "-m") +
                       " needs [ADDR:]PORT with a dotted IPv4 address and a port from 1 to "
                       "65535, not '" +
                       HiddenNumbers::shown(optarg) + "'";
          return line;
        }
        break;
      case ':':
        line.action = CommandLine::Action::usageError;
        line.error = "karvo: option " + optionName(optopt, words.argv()[optind - 1]) + " needs " +
                     whatOptionNeeds(optopt);
        return line;
      default:
        line.action = CommandLine::Action::usageError;
        line.error = "karvo: unknown option " + optionName(optopt, words.argv()[optind - 1]);
        return line;
    }
  }
  // After "--" the rest are numbers, whatever they start with.
  for (int i = optind; i < argc; ++i) numbers.push_back(words.argv()[i]);
  readNumbers(numbers, line);
  // Only the path left after the whole scan is checked, so with several -e options the last one
  // counts.
  checkHookProgram(line);
  return line;
}

// The defaults 3, 60 and 0 and the 250 ms are written out in this text, so they must change along
// with Timing, CommandLine and retrySpacingMs.
const char* usageText() {
  return "usage: karvo [options] [interval [timeout]]\n"
         "Watches the hosts of a host list with ICMP echo and logs when each disappears\n"
         "and appears again. interval: seconds between two requests to a host (3);\n"
         "timeout: seconds of silence after which a host counts as gone (60).\n"
         "  -c, --config FILE  the host list (default: karvo.ini beside the program)\n"
         "  -l, --log FILE     the event log (default: karvo.log beside the program)\n"
         "  -s, --service      do not read standard input; run until SIGTERM or SIGINT\n"
         "  -r, --retries N    up to N further requests 250 ms apart while a host's\n"
         "                     request of an interval is unanswered (0)\n"
         "  -e, --on-event PROGRAM\n"
         "                     run PROGRAM (no shell, no arguments, KARVO_* variables\n"
         "                     set) on each start, stop, appear and DISappear\n"
         "  -m, --metrics [ADDR:]PORT\n"
         "                     serve GET /metrics (Prometheus text format) on ADDR\n"
         "                     (127.0.0.1) and PORT\n"
         "  -h, --help         print this text and exit\n"
         "  -V, --version      print the version and exit\n"
         "Enter, end of input, SIGTERM or SIGINT stop it; SIGHUP reopens the log.\n";
}

// KARVO_VERSION must be a string literal, as the two are joined at compile time.
const char* versionText() { return "karvo " KARVO_VERSION; }

ULONG cyclesFor(ULONG interval, ULONG timeout) {
  // Rounds up without forming timeout + interval - 1, which could wrap: 60 and 3 give 20, 10 and 4
  // give 2 + 1 = 3.
  return timeout / interval + (timeout % interval != 0 ? 1 : 0);
}

int exitCodeFor(STATUS status) {
  // A status of 0x100 has a low byte of 0 and gives 1, 0x203 gives 3, and 0 stays 0.
  const int lowByte = static_cast<int>(status & 0xFFu);
  return status != 0 && lowByte == 0 ? 1 : lowByte;
}
