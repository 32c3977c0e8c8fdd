// The four forms of a report. Each writes the whole report to `out`.
#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include "summary.h"

namespace report {

enum class Format { kText, kJson, kHtml, kProm };

std::optional<Format> formatNamed(std::string_view name);

// A table per host, then the outages of all hosts in time order.
void writeText(const Report& report, std::ostream& out);
// The fields tools rely on; see README.md.
void writeJson(const Report& report, std::ostream& out);
// One self-contained page: the table and a timeline picture.
void writeHtml(const Report& report, std::ostream& out);
// The Prometheus text exposition format.
void writeProm(const Report& report, std::ostream& out);

void write(Format format, const Report& report, std::ostream& out);

// Columns of the timeline picture; the analysis fills the strips this wide.
inline constexpr std::size_t kPictureColumns = 800;

const char* stateName(HostState state);

}  // namespace report
