// Local calendar steps (seconds up to years) and the window cut at them:
// the timeline's columns, its axis ticks and the periods of --by. Days,
// weeks, months and years follow the calendar, so a day with a change to or
// from summer time is one piece of 23 or 25 hours and every label is
// different from its neighbours.
#pragma once

#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "window.h"

namespace report {

struct Step {
  enum class Unit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kYear };
  Unit unit = Unit::kDay;
  int count = 1;  // for seconds, minutes and hours a divisor of the next unit

  // The usual length in seconds (a month as 30 days).
  long long nominalSeconds() const;
  bool operator==(const Step&) const = default;
};

// The start of the step that holds `when`: a multiple of the step from the
// full minute, hour or day, midnight, Monday's midnight, the first of a
// month, the first of January.
std::time_t stepFloor(std::time_t when, Step step);
// The next step boundary after `boundary`; always later than it.
std::time_t stepNext(std::time_t boundary, Step step);

// The window's edges: its start, each step boundary inside it, its end.
// Piece i is [edges[i], edges[i + 1]); an empty window has no pieces.
std::vector<std::time_t> cutWindow(const Window& window, Step step);

// The finest of the steps (finest first) that cuts the window into at most
// `most` pieces; the coarsest when none does.
Step stepFor(const Window& window, std::size_t most, std::span<const Step> steps);

// Every step the timeline may use, finest first.
std::span<const Step> timelineSteps();

// A boundary's label at the precision of the step: "09:30", "09:30:15",
// "2025-03-04", "2025-03", "2025"; `withDate` puts the date before a time
// of day ("03-04 09:30").
std::string stepLabel(std::time_t when, Step step, bool withDate);

// Where `when` lies among the edges, in pieces: 2.5 is the middle of piece
// 2. Clamped to [0, pieces].
double pieceOffset(const std::vector<std::time_t>& edges, std::time_t when);

}  // namespace report
