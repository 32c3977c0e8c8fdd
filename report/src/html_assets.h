// The page's style sheet and script, kept apart from the code that writes
// the page. The script only adds to a page that reads fully without it:
// sorting by a click on a table heading, and the timeline's tooltips with
// each column's figures.
#pragma once

namespace report {

extern const char* const kPageStyle;
extern const char* const kPageScript;

}  // namespace report
