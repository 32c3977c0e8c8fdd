/*
 * Holds the stylesheet and the script that are written into the HTML page, so it needs no other
 * files. Both are fixed text; what belongs to one report reaches them through the markup, as
 * classes, element ids and data attributes. Those names are an agreement with the code that writes
 * the markup: renamed on one side only, a style, the sorting or a tooltip stops working without
 * any error. Each text is a raw string that ends at the first closing parenthesis directly
 * followed by a double quote, so that pair must not occur inside.
 */
#include "html_assets.h"

namespace report {

// Colours are variables on the root, and the dark scheme replaces just these, so a rule with a
// fixed colour would not follow it. The shade variables are added by the page writer after this
// text. Wide tables scroll inside .scroll instead of widening the page. The shades image is scaled
// without smoothing, to keep its edges sharp, and ignores the pointer, so that the .hit shapes can
// receive it. The tip ignores it as well, or it would get in the way of what it describes;
// pre-line turns the line breaks in its text into real ones.
const char* const kPageStyle = R"(
:root { color-scheme: light dark; --bg: #ffffff; --fg: #1f2328; --muted: #59636e;
  --line: #d8dee4; --unknown: #aab2ba; --hatch: #2f6fd6; --bad: #a40e26; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #0f1216; --fg: #e6edf3; --muted: #9da7b1; --line: #30363d;
    --unknown: #6e7781; --hatch: #79a8ff; --bad: #ff8f8f; }
}
* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; }
body { margin: 0; background: var(--bg); color: var(--fg); font: 14px/1.45 system-ui, sans-serif; }
main { max-width: 1040px; margin: 0 auto; padding: 16px; }
h1 { font-size: 1.4em; margin: 0 0 .5em; }
h2 { font-size: 1.1em; margin: 1.6em 0 .5em; }
.summary dl { display: grid; grid-template-columns: max-content 1fr; gap: .15em 1em; margin: 0; }
.summary dt { color: var(--muted); }
.summary dd { margin: 0; min-width: 0; overflow-wrap: anywhere; }
.notes { margin: .6em 0 0; padding-left: 1.2em; }
.scroll { overflow-x: auto; max-width: 100%; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; }
th, td { padding: 3px 10px; border-bottom: 1px solid var(--line); text-align: right; white-space: nowrap; }
th:first-child, td:first-child, .text { text-align: left; }
th button { font: inherit; font-weight: bold; color: inherit; background: none; border: 0; padding: 0; cursor: pointer; }
th[aria-sort=ascending] button::after { content: " ▲"; }
th[aria-sort=descending] button::after { content: " ▼"; }
.bad { color: var(--bad); font-weight: 600; }
p.more { color: var(--muted); }
.legend { list-style: none; padding: 0; margin: 0 0 .6em; display: flex; flex-wrap: wrap; gap: .2em 1.1em; }
.key { display: inline-block; width: 14px; height: 12px; margin-right: 5px; vertical-align: -2px; }
.key.unknown { height: 2px; background: var(--unknown); vertical-align: 3px; }
.key.unwatched { background: repeating-linear-gradient(45deg, var(--hatch) 0 2px, transparent 2px 5px); }
svg.timeline { display: block; }
svg text { font: 11px system-ui, sans-serif; fill: var(--fg); }
svg .axis line { stroke: var(--line); }
svg .axis text { text-anchor: middle; fill: var(--muted); }
svg text.name { text-anchor: end; }
svg .unknown { fill: var(--unknown); }
svg .hit { fill: transparent; }
svg image.shades { image-rendering: pixelated; pointer-events: none; }
svg .hatch { fill: var(--hatch); }
svg .unwatched { opacity: .6; }
#tip { position: fixed; z-index: 1; max-width: 24em; padding: 4px 8px; border-radius: 4px;
  background: var(--fg); color: var(--bg); font-size: 12px; pointer-events: none; white-space: pre-line; }
)";

// Sorting is set up first, because the rest returns early without a timeline. Timeline numbers are
// in base 64: "1A" is 1 * 64 + 10 = 74, so a cell "1A,2" means 74 seconds down in 2 outages and
// reads "down 00:01:14 in 2 outages". The pointer's place across the shape gives the column, 250
// of 1000 pixels with 40 columns being column 10, clamped to the valid range. Column i runs from
// label i to i + 1, so there must be one label more than lengths. Titles move to data-tip to keep
// the browser from showing its own tooltip too.
const char* const kPageScript = R"(
(function () {
  "use strict";
  var each = function (list, f) { Array.prototype.forEach.call(list, f); };

  each(document.querySelectorAll("table.sortable"), function (table) {
    var heads = table.tHead.rows[0].cells;
    each(heads, function (head, column) {
      var button = document.createElement("button");
      button.type = "button";
      while (head.firstChild) button.appendChild(head.firstChild);
      head.appendChild(button);
      button.addEventListener("click", function () {
        var ascending = head.getAttribute("aria-sort") !== "ascending";
        each(heads, function (other) { other.removeAttribute("aria-sort"); });
        head.setAttribute("aria-sort", ascending ? "ascending" : "descending");
        var body = table.tBodies[0];
        var rows = Array.prototype.slice.call(body.rows);
        rows.sort(function (a, b) {
          var d = a.cells[column].dataset.sort - b.cells[column].dataset.sort;
          return ascending ? d : -d;
        });
        rows.forEach(function (row) { body.appendChild(row); });
      });
    });
  });

  var svg = document.querySelector("svg.timeline");
  var tip = document.getElementById("tip");
  if (!svg || !svg.dataset.edges || !tip) return;
  var digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
  var number = function (text) {
    var value = 0;
    for (var i = 0; i < text.length; i++) value = value * 64 + digits.indexOf(text[i]);
    return value;
  };
  var two = function (n) { return (n < 10 ? "0" : "") + n; };
  var duration = function (s) {
    var days = Math.floor(s / 86400), rest = s % 86400;
    return (days ? days + "d " : "") + two(Math.floor(rest / 3600)) + ":" +
        two(Math.floor(rest / 60) % 60) + ":" + two(rest % 60);
  };
  var lengths = svg.dataset.edges.split(" ").map(number);
  var labels = svg.dataset.labels.split("|");
  each(svg.querySelectorAll("rect"), function (rect) {
    var title = rect.querySelector("title");
    if (!title) return;
    rect.dataset.tip = title.textContent;
    rect.removeChild(title);
  });
  var columnText = function (rect, x) {
    var box = rect.getBoundingClientRect();
    var i = Math.floor((x - box.left) / box.width * lengths.length);
    i = Math.max(0, Math.min(lengths.length - 1, i));
    rect.cells = rect.cells || rect.dataset.c.split(" ");
    var f = (rect.cells[i] || "").split(",").map(function (t) { return t ? number(t) : 0; });
    var down = f[0] || 0, outages = f[1] || 0, unwatched = f[2] || 0;
    return rect.parentNode.dataset.host + "\n" + labels[i] + " – " + labels[i + 1] +
        "\ndown " + duration(down) +
        (outages ? " in " + outages + (outages === 1 ? " outage" : " outages") : "") +
        " · up " + duration(lengths[i] - down - unwatched) +
        (unwatched ? " · unknown " + duration(unwatched) : "");
  };
  var show = function (event) {
    var rect = event.target;
    var text = rect.classList && rect.classList.contains("hit") && rect.dataset.c !== undefined
        ? columnText(rect, event.clientX) : rect.dataset && rect.dataset.tip;
    if (!text) { tip.hidden = true; return; }
    tip.textContent = text;
    tip.hidden = false;
    tip.style.left = Math.max(4, Math.min(event.clientX + 12, innerWidth - tip.offsetWidth - 4)) + "px";
    tip.style.top = Math.min(event.clientY + 16, innerHeight - tip.offsetHeight - 4) + "px";
  };
  svg.addEventListener("pointermove", show);
  svg.addEventListener("pointerdown", show);
  svg.addEventListener("pointerleave", function () { tip.hidden = true; });
})();
)";

}  // namespace report
