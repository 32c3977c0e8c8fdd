// The timeline's colours, one list for the picture and the page's legend:
// a ramp from up to down by the share of a column's watched time that was
// down, each step darker than the one before, so that it reads the same
// with any colour vision (up and down keep a contrast above 6:1 also under
// simulated protanopia and deuteranopia).
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "buckets.h"

namespace report {

struct Shade {
  const char* colour;  // "#rrggbb"
  const char* name;    // for the legend
};

// Index 0 is up, the last is down; the others are the shares in between.
inline constexpr std::array<Shade, 6> kShades = {{
    {"#6fcf97", "up"},
    {"#b99815", "down ≤ 2 %"},
    {"#c26616", "down ≤ 10 %"},
    {"#c02c15", "down ≤ 50 %"},
    {"#9a1133", "down > 50 %"},
    {"#5c0a1e", "down"},
}};

// The shade of a piece of time; nothing when it was neither up nor down.
inline std::optional<std::size_t> shadeOf(const Bucket& bucket) {
  const long long watched = bucket.upSeconds + bucket.downSeconds;
  if (watched <= 0) return std::nullopt;
  if (bucket.downSeconds == 0) return 0;
  if (bucket.upSeconds == 0) return kShades.size() - 1;
  const long long down = bucket.downSeconds;
  if (down * 50 <= watched) return 1;
  if (down * 10 <= watched) return 2;
  if (down * 2 <= watched) return 3;
  return 4;
}

}  // namespace report
