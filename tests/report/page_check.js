// Runs in headless Chromium beside the report page, which is loaded into a
// frame of the width under test. It reads what a user would meet (the
// order of rows, the sizes, the computed colours, the tooltips the page's
// own script shows, the pixels of the timeline's picture) and writes it as
// "key=value" lines into <pre id="results"> for the test to read.
(function () {
  "use strict";
  var lines = [];
  var put = function (key, value) {
    lines.push(key + "=" + String(value).replace(/\\/g, "\\\\").replace(/\n/g, "\\n"));
  };
  var finish = function () {
    var pre = document.createElement("pre");
    pre.id = "results";
    pre.textContent = lines.join("\n");
    document.body.appendChild(pre);
  };
  var texts = function (list, f) { return Array.prototype.map.call(list, f).join("|"); };

  var frame = document.getElementById("page");
  var started = false;
  var start = function () {
    if (started) return;
    started = true;
    try {
      check(frame.contentWindow, frame.contentDocument);
    } catch (error) {
      put("error", error && error.stack || error);
      finish();
    }
  };
  frame.addEventListener("load", start);
  if (frame.contentDocument && frame.contentDocument.readyState === "complete" &&
      frame.contentDocument.querySelector("main")) {
    start();
  }

  function check(win, doc) {
    var style = function (element, property) { return win.getComputedStyle(element)[property]; };
    var tip = doc.getElementById("tip");
    var svg = doc.querySelector("svg.timeline");

    put("viewport", doc.querySelectorAll("meta[name=viewport]").length);
    put("order", texts(doc.querySelectorAll("main > section, main > h1"), function (e) {
      return e.tagName === "H1" ? "title" : e.className || e.querySelector("h2").textContent;
    }));
    put("notes", texts(doc.querySelectorAll(".summary .notes li"), function (e) { return e.textContent; }));
    put("timeline.rows", texts(svg.querySelectorAll("g.row"), function (g) { return g.dataset.host; }));
    var hostRows = function () {
      return texts(doc.querySelectorAll("table.hosts tbody tr"), function (r) { return r.cells[0].textContent; });
    };
    put("table.rows", hostRows());
    var heading = doc.querySelector("table.hosts thead th button");
    heading.click();
    put("table.rows.byName", hostRows());
    heading.click();
    put("table.rows.byNameDescending", hostRows());
    doc.querySelectorAll("table.hosts thead th button")[1].click();
    put("table.rows.byAvailability", hostRows());

    put("page.scrollWidth", doc.documentElement.scrollWidth);
    put("page.width", win.innerWidth);
    put("timeline.box.scrollWidth", svg.parentNode.scrollWidth);
    put("timeline.box.clientWidth", svg.parentNode.clientWidth);

    put("colour.up", style(doc.querySelector(".legend .key.shade0"), "backgroundColor"));
    put("colour.down", style(doc.querySelector(".legend .key.shade5"), "backgroundColor"));
    put("colour.background", style(doc.body, "backgroundColor"));
    put("colour.text", style(doc.body, "color"));
    put("colour.timelineText", style(svg.querySelector("text.name"), "fill"));
    put("legend", texts(doc.querySelectorAll(".legend li"), function (e) { return e.textContent; }));
    put("ticks", texts(svg.querySelectorAll(".axis text"), function (t) { return t.textContent; }));
    put("unwatched", texts(svg.querySelectorAll("rect.unwatched"), function (r) { return r.dataset.tip; }));

    var hover = function (element, x, y) {
      element.dispatchEvent(new win.PointerEvent("pointermove", {clientX: x, clientY: y, bubbles: true}));
      return tip.hidden ? "" : tip.textContent;
    };
    var columns = svg.dataset.edges.split(" ").length;
    put("columns", columns);
    // What the pointer really meets over each column of each row.
    var targets = {};
    Array.prototype.forEach.call(svg.querySelectorAll("g.row rect.hit"), function (hit) {
      var box = hit.getBoundingClientRect();
      for (var i = 0; i < columns; i++) {
        var found = doc.elementFromPoint(box.left + (i + 0.5) * box.width / columns,
                                         box.top + box.height / 2);
        targets[found ? found.getAttribute("class") : "nothing"] = true;
      }
    });
    put("hitTargets", Object.keys(targets).sort().join("|"));
    Array.prototype.forEach.call(svg.querySelectorAll("g.row"), function (row) {
      var hit = row.querySelector("rect.hit");
      var box = hit.getBoundingClientRect();
      var tips = [];
      for (var i = 0; i < columns; i++) {
        tips.push(hover(hit, box.left + (i + 0.5) * box.width / columns, box.top + box.height / 2));
      }
      put("tips." + row.dataset.host, tips.join("\u00a6"));
    });
    put("outages", texts(svg.querySelectorAll("rect.outage"), function (rect) {
      var box = rect.getBoundingClientRect();
      return hover(rect, box.left + box.width / 2, box.top + box.height / 2);
    }));

    // The picture's own pixels: each host's row 40 % across.
    var picture = svg.querySelector("image.shades");
    var image = new win.Image();
    image.onload = function () {
      var canvas = doc.createElement("canvas");
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      var context = canvas.getContext("2d");
      context.drawImage(image, 0, 0);
      var rows = svg.querySelectorAll("g.row");
      var rowHeight = image.naturalHeight / rows.length;
      Array.prototype.forEach.call(rows, function (row, index) {
        var x = Math.floor(image.naturalWidth * 0.4);
        var pixel = context.getImageData(x, index * rowHeight + 1, 1, 1).data;
        put("pixel." + row.dataset.host, pixel[3] === 0 ? "none" :
            "rgb(" + pixel[0] + ", " + pixel[1] + ", " + pixel[2] + ")");
      });
      finish();
    };
    image.onerror = function () { put("error", "the timeline's picture does not load"); finish(); };
    image.src = picture.getAttribute("href");
  }
})();
