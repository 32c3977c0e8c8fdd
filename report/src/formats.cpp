#include "formats.h"

namespace report {

std::optional<Format> formatNamed(std::string_view name) {
  if (name == "text") return Format::kText;
  if (name == "json") return Format::kJson;
  if (name == "html") return Format::kHtml;
  if (name == "prom") return Format::kProm;
  return std::nullopt;
}

void write(Format format, const Report& report, std::ostream& out) {
  switch (format) {
    case Format::kText:
      return writeText(report, out);
    case Format::kJson:
      return writeJson(report, out);
    case Format::kHtml:
      return writeHtml(report, out);
    case Format::kProm:
      return writeProm(report, out);
  }
}

const char* stateName(HostState state) {
  switch (state) {
    case HostState::kUp:
      return "up";
    case HostState::kDown:
      return "down";
    case HostState::kUnknown:
      break;
  }
  return "unknown";
}

}  // namespace report
