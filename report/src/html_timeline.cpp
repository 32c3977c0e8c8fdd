/*
 * Draws the timeline as one inline SVG: a row per host, time running from left to right, and the
 * shades embedded as a single PNG. writeTimeline builds a short-lived Picture, whose write() puts
 * down the axis, the rows, the shade image, the wide outages and the hatched gaps in that order,
 * later ones painted over earlier ones. Horizontal positions rest on the column edges of the first
 * row, so the rows must share the same edges. The free functions above the class pack figures into
 * short attribute text. Without rows or columns, no axis, shades, outages or gaps are drawn.
 */
#include "html_timeline.h"

#include <cstdio>
#include <set>
#include <string>

#include "calendar.h"
#include "escape.h"
#include "formats.h"
#include "localtime.h"
#include "palette.h"
#include "png.h"

namespace report {

namespace {

constexpr int kLabelWidth = 170;
constexpr int kStripWidth = 800;
constexpr int kRowHeight = 14;
constexpr int kBarHeight = 12;
constexpr int kAxisHeight = 30;
constexpr int kRightMargin = 12;
constexpr std::size_t kImageRowHeight =
    7;                                 // 6 pixels of colour and one of gap, shown twice as high
constexpr double kVisibleWidth = 3.0;  // pixels from which an outage gets its own element
constexpr double kLabelRoom = 6.5;  // pixels a character of an axis label takes, with room to spare
constexpr double kLabelGap = 16.0;

// Coordinates get at most two decimals and no idle zeros, to keep the page small: 12.50 becomes
// "12.5". The two decimals are what makes the stripping work, since the loop stops at the point
// and leaves the zeros of 100 alone.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string result = text;
  while (result.back() == '0') result.pop_back();
  if (result.back() == '.') result.pop_back();
  return result;
}

// Counts in a short positional form the page's script reads back.
void compact(std::string& out, long long value) {
  // Base 64, with a digit's value given by its place in this table; reordering it would break the
  // reader of the attributes. `value` must not be negative, or the remainder would index before
  // the table.
  static constexpr char kDigits[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
  char digits[16];
  std::size_t count = 0;
  // Digits come out lowest first and are appended in reverse. 3600 is 56 * 64 + 16, so it is
  // written "uG". The body runs once even for 0, which gives "0" and not an empty text.
  do {
    digits[count++] = kDigits[value % 64];
    value /= 64;
  } while (value > 0 && count < sizeof digits);
  while (count > 0) out += digits[--count];
}

// Per column "down,outages,unknown" with zeros at the end left out: a
// column up throughout is empty.
std::string columnFigures(const Buckets& columns) {
  std::string out;
  for (std::size_t piece = 0; piece < columns.size(); ++piece) {
    // The blank is written before the column is examined, so an empty column still holds its place
    // and the reader can count columns by blanks.
    if (piece > 0) out += ' ';
    const Bucket& bucket = columns[piece];
    // What is neither up nor down is unknown. A column with 60 seconds down, one outage and
    // nothing unknown gives "y,1"; one with nothing but 60 unknown seconds gives "0,0,y", the
    // zeros being needed to keep the third place.
    const long long unknown =
        (columns.end(piece) - columns.start(piece)) - bucket.upSeconds - bucket.downSeconds;
    if (bucket.downSeconds == 0 && bucket.outages == 0 && unknown <= 0) continue;
    compact(out, bucket.downSeconds);
    if (bucket.outages == 0 && unknown <= 0) continue;
    out += ',';
    compact(out, static_cast<long long>(bucket.outages));
    if (unknown <= 0) continue;
    out += ',';
    compact(out, unknown);
  }
  return out;
}

// Lengths between neighbouring edges, one fewer than there are edges: three edges an hour apart
// give "uG uG". Fewer than two edges give an empty text.
std::string edgeFigures(const std::vector<std::time_t>& edges) {
  std::string out;
  for (std::size_t i = 1; i < edges.size(); ++i) {
    if (i > 1) out += ' ';
    compact(out, edges[i] - edges[i - 1]);
  }
  return out;
}

// Separated by a bar because each time already has a blank between date and time of day.
std::string edgeLabels(const std::vector<std::time_t>& edges) {
  std::string out;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (i > 0) out += '|';
    out += plainTime(edges[i]);
  }
  return out;
}

class Picture {
 public:
  Picture(const Report& report, const std::vector<const HostReport*>& rows, std::ostream& out)
      : report_(report), rows_(rows), out_(out) {
    // Stays null when there is nothing to place on a time scale; each method that uses xOf() or
    // the column count has to check it first.
    if (!rows.empty() && !rows.front()->columns.empty()) edges_ = &rows.front()->columns.edges();
  }

  void write() {
    // Ten rows give 30 + 10 * 14 + 4 = 174 units of height; the width is fixed at 170 + 800 + 12 =
    // 982.
    const int height = kAxisHeight + static_cast<int>(rows_.size()) * kRowHeight + 4;
    const int width = kLabelWidth + kStripWidth + kRightMargin;
    out_ << "<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width
         << "\" height=\"" << height << "\" viewBox=\"0 0 " << width << ' ' << height
         << "\" role=\"img\" aria-label=\"Timeline of " << rows_.size()
         << " hosts; the table below gives the figures\"";
    if (edges_ != nullptr) {
      out_ << " data-edges=\"" << edgeFigures(*edges_) << "\" data-labels=\"" << edgeLabels(*edges_)
           << '"';
    }
    out_ << ">\n<defs><pattern id=\"unwatched\" width=\"6\" height=\"6\" "
            "patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\">"
            "<rect class=\"hatch\" width=\"2.5\" height=\"6\"/></pattern></defs>\n";
    // SVG paints in document order. The outages follow the image so that their rectangles lie on
    // top of the shades, and the hatching comes last so that it covers the full height.
    axis(height);
    for (std::size_t i = 0; i < rows_.size(); ++i) row(*rows_[i], rowTop(i));
    image();
    for (std::size_t i = 0; i < rows_.size(); ++i) outages(*rows_[i], rowTop(i));
    unwatched(height);
    out_ << "</svg>\n";
  }

 private:
  static int rowTop(std::size_t index) {
    return kAxisHeight + static_cast<int>(index) * kRowHeight;
  }

  // Columns are drawn equally wide, whatever their length in seconds. This matches the image,
  // which has one pixel per column and is stretched over the same strip.
  double columnWidth() const {
    return static_cast<double>(kStripWidth) / static_cast<double>(edges_->size() - 1);
  }

  // The offset is counted in columns. With 200 columns each is 4 units wide, so an offset of 50.5
  // lands at 170 + 202 = 372.
  double xOf(std::time_t when) const {
    return kLabelWidth + pieceOffset(*edges_, when) * columnWidth();
  }

  // The finest step whose labels fit side by side; a time of day carries
  // its date when the window holds more than one day.
  static std::pair<Step, bool> tickStep(const Window& window) {
    const Step day{Step::Unit::kDay, 1};
    // The end of the window does not belong to it, hence the second taken off: a window from
    // midnight to midnight is one day, not two.
    const bool manyDays =
        stepLabel(window.since, day, false) != stepLabel(window.until - 1, day, false);
    const long long length = window.until - window.since;
    for (const Step step : timelineSteps()) {
      // Relies on the order of the units in the enum, with those up to the hour being times of
      // day.
      const bool withDate = manyDays && step.unit <= Step::Unit::kHour;
      const long long wholeSteps = length / step.nominalSeconds();
      // One more than the whole steps, for a tick at both ends. A label of five characters takes 5
      // * 6.5 + 16 = 48.5 units, so 16 ticks fit in 800 (776) and 17 do not (824.5).
      const auto ticks = static_cast<double>(wholeSteps + 1);
      const double width =
          static_cast<double>(stepLabel(window.since, step, withDate).size()) * kLabelRoom +
          kLabelGap;
      if (ticks * width <= kStripWidth) return {step, withDate};
    }
    // No step fits, so the coarsest is taken even if its labels crowd.
    return {timelineSteps().back(), false};
  }

  void axis(int height) {
    if (edges_ == nullptr) return;
    const Window& window = report_.window;
    const auto [step, withDate] = tickStep(window);
    std::vector<std::time_t> ticks = cutWindow(window, step);
    // The first and last cuts are dropped below, so at least three are needed to leave a tick; the
    // check also keeps the iterator range valid.
    if (ticks.size() < 3) return;
    ticks = std::vector<std::time_t>(ticks.begin() + 1, ticks.end() - 1);
    std::set<std::string> shown;  // a day repeated by a change of summer time is labelled once
    out_ << "<g class=\"axis\">";
    for (const std::time_t tick : ticks) {
      const std::string label = stepLabel(tick, step, withDate);
      if (!shown.insert(label).second) continue;
      const std::string x = number(xOf(tick));
      out_ << "<line x1=\"" << x << "\" x2=\"" << x << "\" y1=\"" << kAxisHeight - 8 << "\" y2=\""
           << height - 4 << "\"/><text x=\"" << x << "\" y=\"" << kAxisHeight - 12 << "\">" << label
           << "</text>";
    }
    out_ << "</g>\n";
  }

  // The "hit" rectangle spans the whole strip and carries the row's figures and its plain title,
  // so the summary is in the page even without the script. The name is escaped once and then used
  // both as an attribute and as text.
  void row(const HostReport& host, int top) {
    const std::string name = htmlText(host.host);
    out_ << "<g class=\"row\" data-host=\"" << name << "\"><text class=\"name\" x=\""
         << kLabelWidth - 6 << "\" y=\"" << top + kBarHeight - 2 << "\">" << name
         << "</text><rect class=\"unknown\" x=\"" << kLabelWidth << "\" y=\""
         << top + kBarHeight / 2 - 1 << "\" width=\"" << kStripWidth
         << "\" height=\"2\"/><rect class=\"hit\" x=\"" << kLabelWidth << "\" y=\"" << top
         << "\" width=\"" << kStripWidth << "\" height=\"" << kBarHeight << '"';
    if (edges_ != nullptr) out_ << " data-c=\"" << columnFigures(host.columns) << '"';
    out_ << "><title>" << name << ": " << summary(host) << "</title></rect></g>\n";
  }

  std::string summary(const HostReport& host) const {
    std::string text;
    // No ratio means there was no watched time to divide by, which must not read as 0 % available.
    if (const auto ratio = host.availability()) {
      char percent[32];
      std::snprintf(percent, sizeof percent, "%.3f %% available", *ratio * 100.0);
      text = percent;
    } else {
      text = "not watched in the window";
    }
    text += ", " + std::to_string(host.outages.size()) +
            (host.outages.size() == 1 ? " outage" : " outages") + ", down " +
            duration(host.downSeconds);
    return text;
  }

  void image() {
    if (edges_ == nullptr) return;
    const std::size_t columns = edges_->size() - 1;
    PalettedImage picture(columns, rows_.size() * kImageRowHeight);
    for (std::size_t y = 0; y < rows_.size(); ++y) {
      for (std::size_t x = 0; x < columns; ++x) {
        const auto shade = shadeOf(rows_[y]->columns[x]);
        if (!shade) continue;
        for (std::size_t line = 0; line + 1 < kImageRowHeight; ++line) {
          picture.set(x, y * kImageRowHeight + line, static_cast<std::uint8_t>(*shade + 1));
        }
      }
    }
    // Entry 0 stands for pixels without a shade, which is why set() above stores the shade plus
    // one. The shades must follow in the order of kShades for the numbers to match.
    std::vector<Rgb> palette{Rgb{}};
    for (const Shade& shade : kShades) {
      unsigned colour = 0;
      // Skips the first character of the colour text and reads the rest as hexadecimal; the casts
      // then keep one byte each, so 2c7fb8 splits into 2c, 7f and b8.
      std::sscanf(shade.colour + 1, "%x", &colour);
      palette.push_back(Rgb{static_cast<std::uint8_t>(colour >> 16),
                            static_cast<std::uint8_t>(colour >> 8),
                            static_cast<std::uint8_t>(colour)});
    }
    // The image has to stretch by different factors across and down to line up with the rows, so
    // its aspect ratio must not be preserved.
    out_ << "<image class=\"shades\" x=\"" << kLabelWidth << "\" y=\"" << kAxisHeight
         << "\" width=\"" << kStripWidth << "\" height=\""
         << rows_.size() * static_cast<std::size_t>(kRowHeight)
         << "\" preserveAspectRatio=\"none\" href=\"data:image/png;base64,"
         << base64(picture.png(palette)) << "\"/>\n";
  }

  void outages(const HostReport& host, int top) {
    if (edges_ == nullptr) return;
    const Window& window = report_.window;
    const std::string name = htmlText(host.host);
    for (const Outage& outage : host.outages) {
      // An outage still open is drawn to the end of the window.
      const std::time_t end = outage.end.value_or(window.until);
      const double from = xOf(std::max(outage.start, window.since));
      const double to = xOf(std::min(end, window.until));
      // Narrower ones show just through the column's shade. With equal columns over one day a unit
      // is 108 seconds, so an outage under 324 seconds gets no element.
      if (to - from < kVisibleWidth) continue;
      // The rectangle is clipped to the window, but the tooltip gives the outage's own start and
      // end.
      out_ << "<rect class=\"outage\" x=\"" << number(from) << "\" y=\"" << top << "\" width=\""
           << number(to - from) << "\" height=\"" << kBarHeight << "\"><title>" << name << ": down "
           << plainTime(outage.start) << " – "
           << (outage.end ? plainTime(*outage.end) : "still down") << " ("
           << duration(report_.seconds(outage)) << ')';
      if (outage.sockErrno) out_ << ", sock_errno " << *outage.sockErrno;
      out_ << "</title></rect>\n";
    }
  }

  // After a run that ended without a stop line nothing was watched until the
  // next start; the whole height is hatched so that it does not pass for
  // an ordinary pause.
  void unwatched(int height) {
    if (edges_ == nullptr) return;
    const Window& window = report_.window;
    // Needs a following run to know where the gap ends, so the last run is not looked at. Writing
    // i + 1 on the left keeps an empty list from wrapping below zero.
    for (std::size_t i = 0; i + 1 < report_.runs.size(); ++i) {
      const Run& run = report_.runs[i];
      if (run.stopped || !run.end) continue;
      const std::time_t next = report_.runs[i + 1].start;
      const double from = xOf(std::max(*run.end, window.since));
      // At least two units wide, so that a quick restart stays visible in a long window.
      const double to = std::max(from + 2.0, xOf(std::min(next, window.until)));
      out_ << "<rect class=\"unwatched\" fill=\"url(#unwatched)\" x=\"" << number(from) << "\" y=\""
           << kAxisHeight - 4 << "\" width=\"" << number(to - from) << "\" height=\""
           << height - kAxisHeight << "\"><title>karvo ended without a stop "
           << "line after its last line at " << plainTime(run.lastLine)
           << "; nothing was watched until its next start at " << plainTime(next)
           << "</title></rect>\n";
    }
  }

  // Borrowed, not owned: the report, the rows and the stream must outlive the Picture, which holds
  // here because it lives for a single statement.
  const Report& report_;
  const std::vector<const HostReport*>& rows_;
  std::ostream& out_;
  const std::vector<std::time_t>* edges_ = nullptr;
};

}  // namespace

void writeTimeline(const Report& report, const std::vector<const HostReport*>& rows,
                   std::ostream& out) {
  Picture(report, rows, out).write();
}

void writeTimelineLegend(std::ostream& out) {
  out << "<ul class=\"legend\">";
  // The class number is the shade's place in kShades, the same place image() uses for its palette.
  for (std::size_t i = 0; i < kShades.size(); ++i) {
    out << "<li><span class=\"key shade" << i << "\"></span>" << kShades[i].name << "</li>";
  }
  out << "<li><span class=\"key unknown\"></span>unknown or not watched</li>"
         "<li><span class=\"key unwatched\"></span>after a run that ended without a stop line"
         "</li></ul>\n";
}

}  // namespace report
