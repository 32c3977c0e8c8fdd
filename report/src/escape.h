// Host names come from a file anyone can write to: every output escapes them
// for its own syntax, and bytes that are not UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace report {

// The text with each byte that is not part of a valid UTF-8 sequence replaced.
std::string validUtf8(std::string_view text);

// A JSON string with its quotes.
std::string jsonString(std::string_view text);

// Text for HTML content and attribute values.
std::string htmlText(std::string_view text);

// A label value of the Prometheus text format, without its quotes.
std::string promLabel(std::string_view text);

// A CSV field: quoted when it holds a comma, quote or line end; a leading
// = + - @ is preceded by ' so that a spreadsheet shows it instead of
// running it as a formula.
std::string csvField(std::string_view text);

}  // namespace report
