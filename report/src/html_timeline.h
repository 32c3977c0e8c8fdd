// The page's timeline: one row per host across the window, cut into the
// report's columns. Each column is shaded by the share of its watched time
// the host was down (a picture embedded in the page, so its size follows the
// columns, not the log); its exact figures travel with the row for the
// page's tooltip. An outage wide enough to see, and the unwatched time after
// a run that ended without a stop line, are elements of their own with their
// own tooltip.
#pragma once

#include <ostream>
#include <vector>

#include "summary.h"

namespace report {

// `rows` in the order shown.
void writeTimeline(const Report& report, const std::vector<const HostReport*>& rows,
                   std::ostream& out);

// The legend: what each shade, the baseline and the hatching mean.
void writeTimelineLegend(std::ostream& out);

}  // namespace report
