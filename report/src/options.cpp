/*
 * Turns the argument list into one Options value or one error text, and written times into time_t
 * values. parseOptions walks the list once and stops at the first error; the two window times stay
 * text until the walk is done. parseWhen then hands each to the relative or the absolute reader by
 * its first character. The small parsers return nothing on bad input and leave the wording of the
 * error to parseOptions.
 */
#include "options.h"

#include <charconv>

#include "localtime.h"

namespace report {

// main prints this for --help and after the message for a wrong command line. The defaults stand
// here as plain text, so karvo.log and 99.9 must change together with parseOptions and Options.
const char* const kUsage =
    "usage: karvo-report [options] [LOG...]\n"
    "Outages and availability of the hosts in karvo's event log.\n"
    "LOG files (default karvo.log; - is stdin; .gz files are read as they are)\n"
    "are read in the order of their first line, so rotated files may be named\n"
    "in any order.\n"
    "\n"
    "  --since TIME     start of the window (default: the first line of the log)\n"
    "  --until TIME     end of the window (default: now)\n"
    "                   TIME: YYYY-MM-DD, 'YYYY-MM-DD HH:MM[:SS]' (local time),\n"
    "                   or -2w, -7d, -12h, -30m, -45s before now\n"
    "  --host NAME      only this host; may be given more than once\n"
    "  --format FORMAT  text (default), json, html, csv or prom\n"
    "  --by PERIOD      also availability per day, week or month\n"
    "  --threshold PCT  the page names hosts below PCT % availability (99.9)\n"
    "  -o FILE          write to FILE (replaced whole) instead of stdout\n"
    "  -h, --help       this text\n"
    "  -V, --version    the version\n";

namespace {

// Reads exactly count decimal digits starting at position at; a sign, a blank or too short a text
// gives nothing. The callers ask for at most 4 digits, so the int cannot overflow.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<std::time_t> relative(std::string_view text, std::time_t now) {
  // "-7d": a number and a unit, counted back from now.
  if (text.size() < 3 || text[0] != '-') return std::nullopt;
  long long count = 0;
  const char* first = text.data() + 1;
  const char* last = text.data() + text.size() - 1;
  const auto [end, error] = std::from_chars(first, last, count);
  // The number must fill the space between sign and unit, so "-7xd" fails. from_chars accepts a
  // minus sign itself: "--7d" reads as -7 and is caught by the last test.
  if (error != std::errc{} || end != last || count < 0) return std::nullopt;
  long long unit = 0;
  switch (*last) {
    case 'w':
      unit = 7LL * 86400;
      break;
    case 'd':
      unit = 86400;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'm':
      unit = 60;
      break;
    case 's':
      unit = 1;
      break;
    default:
      return std::nullopt;
  }
  constexpr long long kLimit = 1000LL * 366 * 86400;  // keeps the product in range
  // Dividing the limit tests the product before it is computed, since a huge count would overflow
  // the multiplication. "-7d" passes and gives now - 604800.
  if (count > kLimit / unit) return std::nullopt;
  return now - static_cast<std::time_t>(count * unit);
}

std::optional<std::time_t> absolute(std::string_view text) {
  // YYYY-MM-DD[( |T)HH:MM[:SS]]
  if (text.size() != 10 && text.size() != 16 && text.size() != 19) return std::nullopt;
  // The length test above makes the fixed positions below valid: 10 characters hold the date, 16
  // add hours and minutes, 19 add seconds.
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  CivilTime when;
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  if (!year || !month || !day) return std::nullopt;
  when.year = *year;
  when.month = *month;
  when.day = *day;
  if (text.size() > 10) {
    if ((text[10] != ' ' && text[10] != 'T') || text[13] != ':') return std::nullopt;
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    if (!hour || !minute) return std::nullopt;
    when.hour = *hour;
    when.minute = *minute;
    if (text.size() == 19) {
      if (text[16] != ':') return std::nullopt;
      const auto second = digits(text, 17, 2);
      if (!second) return std::nullopt;
      when.second = *second;
    }
  }
  // Checked against the log's own rules: a day that exists, hours below 24.
  char asctimeText[32];
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Has to come before the table is indexed: month 00 would read at -1 and month 13 past the end.
  if (when.month < 1 || when.month > 12) return std::nullopt;
  // The fields are written as an asctime text so that parseAsctime can judge them: 2003-02-30
  // becomes "Mon Feb 30 00:00:00 2003" and is refused, as February has no 30th. The weekday is a
  // fixed Mon whatever the date.
  std::snprintf(asctimeText, sizeof asctimeText, "Mon %s %2d %02d:%02d:%02d %04d",
                kMonths[when.month - 1], when.day, when.hour, when.minute, when.second, when.year);
  if (!parseAsctime(asctimeText)) return std::nullopt;
  LocalTimeReader reader;
  return reader.toSeconds(when);
}

std::optional<Step> periodNamed(std::string_view name) {
  if (name == "day") return Step{Step::Unit::kDay, 1};
  if (name == "week") return Step{Step::Unit::kWeek, 1};
  if (name == "month") return Step{Step::Unit::kMonth, 1};
  return std::nullopt;
}

// "99.9" or "99.9%": a number from 0 to 100.
std::optional<double> percentFrom(std::string_view text) {
  if (text.ends_with('%')) text.remove_suffix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // Written as a negation so that NaN, which from_chars accepts as "nan", is refused too: it fails
  // both comparisons.
  if (!(value >= 0.0 && value <= 100.0)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::time_t> parseWhen(std::string_view text, std::time_t now) {
  if (text.starts_with('-')) return relative(text, now);
  return absolute(text);
}

ParsedOptions parseOptions(const std::vector<std::string_view>& arguments, std::time_t now) {
  Options options;
  options.until = now;
  // Resolved only after the loop, so the two may come in either order and a repeated option
  // replaces the earlier text.
  std::optional<std::string_view> since;
  std::optional<std::string_view> until;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    std::optional<std::string_view> attached;
    // Splits at the first equals sign, so "--host=a=b" gives the value "a=b". Short options are
    // not split.
    if (argument.starts_with("--") && argument.find('=') != std::string_view::npos) {
      attached = argument.substr(argument.find('=') + 1);
      argument = argument.substr(0, argument.find('='));
    }
    // Taking the next argument moves i on, so the loop does not read the value as an option. It is
    // taken even when it starts with a dash, which "--since -7d" depends on.
    const auto value = [&]() -> std::optional<std::string_view> {
      if (attached) return attached;
      if (i + 1 >= arguments.size()) return std::nullopt;
      return arguments[++i];
    };
    const auto needsValue = [&](std::string_view name) {
      return ParsedOptions{std::nullopt, std::string(name) + " needs a value"};
    };
    if (argument == "-h" || argument == "--help") {
      options.help = true;
    } else if (argument == "-V" || argument == "--version") {
      options.version = true;
    } else if (argument == "--since" || argument == "--until") {
      const auto text = value();
      if (!text) return needsValue(argument);
      (argument == "--since" ? since : until) = text;
    } else if (argument == "--host") {
      const auto text = value();
      if (!text) return needsValue(argument);
      options.hosts.emplace_back(*text);
    } else if (argument == "--format") {
      const auto text = value();
      if (!text) return needsValue(argument);
      const auto format = formatNamed(*text);
      if (!format) return {std::nullopt, "unknown format '" + std::string(*text) + "'"};
      options.format = *format;
    } else if (argument == "--by") {
      const auto text = value();
      if (!text) return needsValue(argument);
      options.by = periodNamed(*text);
      if (!options.by) {
        return {std::nullopt, "--by: not day, week or month: '" + std::string(*text) + "'"};
      }
    } else if (argument == "--threshold") {
      const auto text = value();
      if (!text) return needsValue(argument);
      const auto percent = percentFrom(*text);
      if (!percent) {
        return {std::nullopt,
                "--threshold: not a percentage from 0 to 100: '" + std::string(*text) + "'"};
      }
      options.thresholdPercent = *percent;
    } else if (argument == "-o" || argument == "--output") {
      const auto text = value();
      // main takes an empty output for stdout, so an empty file name is refused here.
      if (!text || text->empty()) return needsValue(argument);
      options.output = *text;
    } else if (argument == "--") {
      // Uses up the rest of the list, which also ends the outer loop; file names starting with a
      // dash can be given this way.
      for (++i; i < arguments.size(); ++i) options.inputs.emplace_back(arguments[i]);
    } else if (argument.size() > 1 && argument.starts_with('-')) {
      return {std::nullopt, "unknown option '" + std::string(arguments[i]) + "'"};
    } else {
      options.inputs.emplace_back(argument);
    }
  }
  // Leaves before the times are resolved, so a bad --since does not keep the help from being
  // shown.
  if (options.help || options.version) return {options, {}};
  if (until) {
    const auto when = parseWhen(*until, now);
    if (!when) return {std::nullopt, "--until: not a time: '" + std::string(*until) + "'"};
    options.until = *when;
  }
  if (since) {
    options.since = parseWhen(*since, now);
    if (!options.since) {
      return {std::nullopt, "--since: not a time: '" + std::string(*since) + "'"};
    }
    // Needs options.until in its final form, hence the order of the two blocks. Without --until
    // this compares with now, so a start in the future is refused; equal times pass.
    if (*options.since > options.until) return {std::nullopt, "--since is after --until"};
  }
  if (options.inputs.empty()) options.inputs.emplace_back("karvo.log");
  return {options, {}};
}

}  // namespace report
