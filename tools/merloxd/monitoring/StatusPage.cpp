/*
 * Produces the status page by putting the escaped host name into a fixed HTML template that
 * carries its own style and script. The script fetches /status.json every 3 s with caching off,
 * then rebuilds the guard list, the check rows and one section per card from that answer. If the
 * fetch or the parse fails, the values last shown stay and the "updated" line turns red with the
 * error. Times are measured against the answer's own "now", not the browser's clock, so "ago" and
 * "in" follow the server's time. Durations round to tenths under a minute and to seconds above it:
 * 1549 ms shows as "1.5 s" and 61400 ms as "1 min 1 s". Each plot maps the last ten minutes onto a
 * 600-wide viewBox and scales each series between its own lowest and highest values, widened to at
 * least one unit: a steady 21.3 °C spans 20.8 to 21.8 and is drawn at y=75.
 */
#include "monitoring/StatusPage.h"

namespace merloxd {
namespace {

// Where the page names the machine.
constexpr std::string_view kHostMark = "@HOST@";

// Every value from the guard is set with textContent, never as HTML: a check's detail
// holds whatever a command printed.
constexpr std::string_view kStatusPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>merloxd on @HOST@</title>
<style>
  :root { --ok: #1a7f37; --bad: #cf222e; --warn: #9a6700; --line: #d0d7de; --muted: #57606a; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 15px/1.4 system-ui, sans-serif; color: #1f2328; background: #f6f8fa; }
  header { padding: 0.6em 1em; background: #24292f; color: #fff; display: flex;
           flex-wrap: wrap; justify-content: space-between; gap: 0.5em; }
  header h1 { font-size: 1.1em; margin: 0; }
  #updated.stale { color: #ff8182; }
  .grid { padding: 0.6em; display: grid; gap: 0.6em;
          grid-template-columns: repeat(auto-fit, minmax(min(100%, 22em), 1fr)); }
  section { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 0.6em 0.8em; }
  h2 { font-size: 1em; margin: 0 0 0.4em; }
  dl { display: grid; grid-template-columns: auto 1fr; gap: 0.15em 0.8em; margin: 0; }
  dt { color: var(--muted); }
  dd { margin: 0; overflow-wrap: anywhere; }
  .ok { color: var(--ok); font-weight: 600; }
  .bad { color: var(--bad); font-weight: 600; }
  .warn { color: var(--warn); font-weight: 600; }
  .alert { margin: 0.6em 0.6em 0; padding: 0.6em 0.8em; border: 2px solid var(--bad);
           border-radius: 6px; background: #ffebe9; }
  table { border-collapse: collapse; width: 100%; }
  td, th { text-align: left; padding: 0.2em 0.4em 0.2em 0; border-top: 1px solid var(--line);
           vertical-align: top; }
  td.detail { color: var(--muted); overflow-wrap: anywhere; }
  .bits { display: flex; gap: 3px; }
  .bit { width: 1.3em; height: 1.3em; border-radius: 50%; border: 1px solid #8c959f;
         font-size: 0.7em; display: flex; align-items: center; justify-content: center; }
  .bit.on { background: var(--ok); color: #fff; border-color: var(--ok); }
  svg.plot { width: 100%; height: 9em; display: block; }
  .legend { font-size: 0.85em; color: var(--muted); }
  .legend .t { color: #cf222e; } .legend .h { color: #0969da; }
</style>
</head>
<body>
<header><h1>merloxd on @HOST@: <span id="card-name">…</span></h1><span id="updated">loading…</span></header>
<main>
<p id="acted" hidden></p>
<div class="grid">
  <section id="guard"><h2>Guard</h2><dl>
    <dt>Watchdog</dt><dd id="armed">…</dd>
    <dt>Feeding</dt><dd id="feeding">…</dd>
    <dt>Host reset</dt><dd id="reset-deadline">…</dd>
    <dt>Timeout</dt><dd id="timeout">…</dd>
    <dt>Last feed</dt><dd id="last-feed">…</dd>
    <dt>Feeds</dt><dd id="feeds">…</dd>
    <dt>Paused</dt><dd id="paused">…</dd>
    <dt>Safe mode</dt><dd id="safe-mode">…</dd>
    <dt>Tampering</dt><dd id="tampered">…</dd>
    <dt>Card's reset</dt><dd id="ran-out">…</dd>
    <dt>Fire drill</dt><dd id="drill">…</dd>
    <dt>Records dropped</dt><dd id="records-dropped">…</dd>
    <dt>Decision</dt><dd id="decision">…</dd>
  </dl></section>
  <section id="checks"><h2>Checks</h2>
    <table><thead><tr><th>Check</th><th>State</th><th>Last result</th></tr></thead>
    <tbody id="check-rows"></tbody></table></section>
</div>
<div class="grid" id="cards"></div>
</main>
<script>
"use strict";
const REFRESH_MS = 3000;
const PLOT_MS = 10 * 60 * 1000;

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) node.setAttribute(key, value);
  for (const child of children) node.append(child);
  return node;
}
function set(id, text, cls) {
  const node = document.getElementById(id);
  node.textContent = text;
  node.className = cls || "";
}
// A duration as people write it, the way merloxd and merloxctl write one: "250 ms",
// "1.5 s", "42 s", "1 min 56 s", "2 h 5 min".
function duration(ms) {
  ms = Math.max(0, Math.round(ms));
  const parts = s => [[Math.floor(s / 3600), " h"], [Math.floor(s / 60) % 60, " min"], [s % 60, " s"]]
      .filter(([amount]) => amount > 0).map(([amount, unit]) => amount + unit).join(" ");
  if (ms < 1000) return ms + " ms";
  if (ms % 1000 === 0) return parts(ms / 1000);
  if (ms < 60000) {
    const tenths = Math.floor((ms + 50) / 100);
    return tenths % 10 ? Math.floor(tenths / 10) + "." + (tenths % 10) + " s" : parts(tenths / 10);
  }
  return parts(Math.floor((ms + 500) / 1000));
}
// A moment against now, to the second: "1 min 56 s ago", "in 42 s", "now".
function relative(time, now) {
  const s = Math.floor((Math.abs(time - now) + 500) / 1000);
  if (s === 0) return "now";
  return time > now ? "in " + duration(s * 1000) : duration(s * 1000) + " ago";
}
// A time from the status (ISO 8601) on the clock, with how far it is from now.
function moment(iso, now) {
  if (iso === null || iso === undefined) return "never";
  const time = Date.parse(iso);
  return new Date(time).toLocaleString() + " (" + relative(time, now) + ")";
}
function bits(values, title) {
  const row = el("div", {class: "bits", title: title});
  values.forEach((v, i) => row.append(el("span", {class: v ? "bit on" : "bit", "data-channel": i}, String(i))));
  return row;
}
function fixed(value, digits) { return Number(value).toFixed(digits); }
// A count with its noun in agreement: "1 failure", "2 failures".
function counted(count, one, many) { return count + " " + (count === 1 ? one : many); }

// What the card does, as read back from it: armed is good only while the guard feeds it.
function watchdogState(g) {
  if (g.dry_run) return ["dry run: never armed", "warn"];
  if (!g.card_present) return ["not armed: the card is not there", "bad"];
  if (!g.armed) return ["not armed", "bad"];
  return ["armed", g.feeding ? "ok" : "bad"];
}
function feedingState(g) {
  if (g.feeding) return [g.paused ? "yes, paused: whatever the checks say" : "yes", "ok"];
  if (g.acted) return ["no: the guard acted", "bad"];
  if (g.dry_run) return ["no: dry run", "warn"];
  if (!g.card_present) return ["no: the card is not there", "bad"];
  return ["no", "bad"];
}
function deadlineState(g, now) {
  if (!g.armed || !g.reset_deadline) return ["none: the watchdog does not run", ""];
  if (g.feeding) return ["at " + moment(g.reset_deadline, now) + " unless fed again", ""];
  return ["at " + moment(g.reset_deadline, now) + ": nothing feeds the card", "bad"];
}
// After the guard acted: what it did, why and when, and what becomes of the host.
function actedText(g, now) {
  const a = g.acted;
  let text = "The guard acted: " + a.action + " at " + moment(a.at, now) + ": " + a.why + ". ";
  if (g.feeding) return text + "It feeds the card again while paused.";
  text += "It stopped feeding" + (a.action === "reboot" ? " and asked Windows to restart" : "");
  if (g.armed && g.reset_deadline) {
    return text + ": the card resets the host at " + moment(g.reset_deadline, now) + ".";
  }
  return text + "; the card's watchdog no longer runs, so nothing resets the host.";
}
function checkState(c) { return c.state === "unknown" ? "unknown" : (c.healthy ? "healthy" : "failing"); }
function checkRow(c, now) {
  const state = checkState(c);
  // A check that only alerts never makes the guard act: its failure is a warning.
  const alertOnly = c.on_failure === "alert";
  const [text, cls] = {
    healthy: () => ["healthy", "ok"],
    failing: () => ["failing since " + moment(c.failing_since, now), alertOnly ? "warn" : "bad"],
    unknown: () => ["unknown", "warn"],  // the last result says why
  }[state]();
  return el("tr", {"data-check": c.name, "data-on-failure": c.on_failure, class: state},
            el("td", {}, c.name + " (" + c.type + (alertOnly ? ", alert only" : "") + ")"),
            el("td", {class: cls + " state"}, text),
            el("td", {class: "detail"}, c.detail + (c.failures ? " · " + counted(c.failures, "failure", "failures") : "")));
}

// After the guard acted: whether the card's watchdog ran out with this host still up
// (the card did not reset it), or, in a rehearsal, reset the simulated host.
function ranOutState(g) {
  if (g.watchdog_ran_out) {
    return ["FAILED " + counted(g.watchdog_ran_out, "time", "times") +
            ": the watchdog ran out after the guard acted and this host still ran; is the card's reset wired?", "bad"];
  }
  if (g.simulated_resets) {
    return ["rehearsal: the simulated card reset the simulated host " +
            counted(g.simulated_resets, "time", "times"), "warn"];
  }
  return ["never failed", ""];
}

function drillState(d, now) {
  if (!d) return ["none yet: merloxd drill proves that the card resets this machine", "warn"];
  return [(d.passed ? "passed" : "FAILED") + ", begun " + moment(d.started, now) + ": " + d.what,
          d.passed ? "ok" : "bad"];
}

function showGuard(g, now) {
  set("card-name", g.card);
  const acted = document.getElementById("acted");
  acted.hidden = !g.acted;
  set("acted", g.acted ? actedText(g, now) : "", "alert bad");
  set("armed", ...watchdogState(g));
  set("feeding", ...feedingState(g));
  set("reset-deadline", ...deadlineState(g, now));
  set("timeout", duration(g.timeout_ms));
  set("last-feed", moment(g.last_feed, now));
  set("feeds", String(g.feeds));
  set("paused", g.paused ? "until " + moment(g.paused_until, now) + ": " + g.pause_reason : "no",
      g.paused ? "warn" : "");
  set("safe-mode", g.safe_mode ? "yes: the guard acts on nothing" : "no", g.safe_mode ? "bad" : "");
  const tampered = g.watchdog_tampered;
  set("tampered", tampered ? counted(tampered, "time", "times") +
      ": the watchdog was found stopped or changed by another program" : "none", tampered ? "bad" : "");
  set("ran-out", ...ranOutState(g));
  set("drill", ...drillState(g.lifetime && g.lifetime.last_drill, now));
  set("records-dropped", g.records_dropped ? g.records_dropped + ": storage stalled" : "none",
      g.records_dropped ? "warn" : "");
  set("decision", g.decision || "…");
  const rows = document.getElementById("check-rows");
  rows.replaceChildren(...g.checks.map(c => checkRow(c, now)));
}

function plot(samples, now) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("class", "plot");
  svg.setAttribute("viewBox", "0 0 600 150");
  svg.setAttribute("preserveAspectRatio", "none");
  const add = (tag, attrs) => {
    const node = document.createElementNS(ns, tag);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
    svg.append(node);
    return node;
  };
  add("rect", {x: 0, y: 0, width: 600, height: 150, fill: "#fff", stroke: "#d0d7de"});
  for (let m = 1; m < 10; ++m) add("line", {x1: m * 60, x2: m * 60, y1: 0, y2: 150, stroke: "#eaeef2"});
  const x = t => 600 - (now - t) / PLOT_MS * 600;
  const line = (index, colour) => {
    const values = samples.map(s => s[index]);
    if (values.length === 0) return [0, 0];
    let low = Math.min(...values), high = Math.max(...values);
    if (high - low < 1) { low -= 0.5; high += 0.5; }
    const y = v => 140 - (v - low) / (high - low) * 130;
    add("polyline", {fill: "none", stroke: colour, "stroke-width": 2, "vector-effect": "non-scaling-stroke",
                     points: samples.map(s => x(s[0]).toFixed(1) + "," + y(s[index]).toFixed(1)).join(" ")});
    // The latest sample as a mark of its own: a single one draws no line.
    const last = samples[samples.length - 1];
    add("rect", {x: x(last[0]) - 4, y: y(last[index]) - 4, width: 8, height: 8, fill: colour});
    return [low, high];
  };
  const t = line(1, "#cf222e"), h = line(2, "#0969da");
  return [svg, t, h];
}

function showCards(cards, history, now) {
  const area = document.getElementById("cards");
  area.replaceChildren(...cards.map(c => {
    const section = el("section", {"data-card": c.card, class: c.up ? "up" : "down"},
                       el("h2", {}, "Card " + c.number + " · " + c.card));
    if (!c.up) {
      section.append(el("p", {class: "bad"}, "not read: the card has gone or does not answer"));
      return section;
    }
    section.append(el("dl", {},
      el("dt", {}, "Product"), el("dd", {}, c.product),
      el("dt", {}, "Temperature"), el("dd", {"data-field": "temperature"}, fixed(c.temperature_c, 2) + " °C"),
      el("dt", {}, "Humidity"), el("dd", {"data-field": "humidity"}, fixed(c.humidity_percent, 1) + " %"),
      el("dt", {}, "Inputs"), el("dd", {"data-field": "inputs"}, bits(c.inputs, "digital inputs 0 to 7")),
      el("dt", {}, "Outputs"), el("dd", {"data-field": "outputs"}, bits(c.outputs, "digital outputs 0 to 7")),
      el("dt", {}, "Analog"), el("dd", {"data-field": "analog"}, c.analog_mv.map(v => fixed(v, 1)).join(" · ") + " mV")));
    const [svg, t, h] = plot(history[c.card] || [], now);
    section.append(svg, el("div", {class: "legend"},
      el("span", {class: "t"}, "— temperature " + fixed(t[0], 1) + " to " + fixed(t[1], 1) + " °C"), "  ",
      el("span", {class: "h"}, "— humidity " + fixed(h[0], 1) + " to " + fixed(h[1], 1) + " %"),
      " · last 10 minutes"));
    return section;
  }));
}

async function refresh() {
  try {
    const response = await fetch("/status.json", {cache: "no-store"});
    if (!response.ok) throw new Error("HTTP " + response.status);
    const status = await response.json();
    showGuard(status.guard, status.now);
    showCards(status.cards, status.history, status.now);
    set("updated", "updated " + new Date(status.now).toLocaleTimeString());
  } catch (error) {
    set("updated", "no answer from merloxd: " + error.message, "stale");
  }
}
refresh();
setInterval(refresh, REFRESH_MS);
</script>
</body>
</html>
)html";

// A text that HTML shows as it is.
std::string EscapeHtml(std::string_view text) {
  std::string escaped;
  // Works byte by byte: each of the five characters that mean something in HTML text or in a
  // quoted attribute becomes its entity. Every other byte, UTF-8 sequences included, is copied
  // unchanged. For example, "a<b&c" becomes "a&lt;b&amp;c".
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      // Quotes are escaped as well, although the name lands only in element text here (the title
      // and the heading).
      case '"':
        escaped += "&quot;";
        break;
      // The numeric form &#39; is used for the single quote, since HTML 4 has no named entity for
      // it.
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

// Copies the template piece by piece: the text up to each mark, then the escaped name, resuming
// just past the mark. Whatever follows the last mark is appended at the end. Get serves the result
// at /.
std::string StatusPage(std::string_view hostName) {
  // Escaped once up front because the template holds the mark twice, in the title and in the
  // heading. A name such as "db<1>" then shows as written instead of opening a tag.
  const std::string host = EscapeHtml(hostName);
  std::string page;
  // rest is a view into the static template, so narrowing it copies nothing; only page grows.
  std::string_view rest = kStatusPage;
  // Each search looks only at the template's remainder, never at text already appended. A host
  // name that itself contains "@HOST@" is therefore not replaced again, and the loop ends once the
  // template's marks run out.
  for (size_t mark = rest.find(kHostMark); mark != std::string_view::npos;
       mark = rest.find(kHostMark)) {
    page.append(rest.substr(0, mark)).append(host);
    // Dropping mark plus the mark's six characters removes the mark itself: with the mark at
    // offset 7, the next search starts at offset 13 of the old remainder.
    rest.remove_prefix(mark + kHostMark.size());
  }
  // Once find returns npos, the tail from the last mark to the template's end is appended; a
  // template without marks is returned whole.
  return page.append(rest);
}

}  // namespace merloxd
