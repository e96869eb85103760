// POSIX side. The status page. It draws the dialog from the template that
// /api/dialog reports, converting dialog units to pixels as Windows does for
// an 8-point "MS Shell Dlg" dialog at 96 dpi (base units 6 x 13 pixels:
// x = dx * 6 / 4, y = dy * 13 / 8), then polls every 500 ms and changes only
// the field texts. Every text from the server goes in through textContent or
// value, never as markup.
#include "user32/status_page.h"

namespace pal::user32 {

// Serves the whole page as one literal, which ends at the first )html" in it. Each poll passes the
// answer to show and showLog. show rebuilds the dialog only when shapeOf gives a new key; field
// texts are left out of that key, so a changed text just updates its input. A vanished window
// clears built, so the next one is drawn even if its shape is the same. fieldFor picks the edit
// right of a label whose middle is nearest in height: for a label centred at 14, an edit at 15
// beats one at 31. Chart.js must load before traffic.js, which uses it.
const char k_szStatusPageHtml[] = R"html(<!DOCTYPE html>
<html lang="ko">
<head>
<meta charset="utf-8">
<title>iocp-echo status</title>
<style>
  body { font: 11px "MS Shell Dlg", Tahoma, "NanumGothic", sans-serif; background: #3a6ea5;
         margin: 16px; display: flex; gap: 16px; align-items: flex-start; }
  .dialog { background: #f0f0f0; border: 1px solid #707070; box-shadow: 2px 2px 6px #0006; }
  .caption { background: #fff; height: 30px; display: flex; align-items: center;
             justify-content: space-between; padding: 0 0 0 8px; font-size: 12px; }
  .close { width: 46px; height: 30px; display: flex; align-items: center;
           justify-content: center; }
  .client { position: relative; }
  .client label { white-space: nowrap; }
  .client label, .client input { position: absolute; box-sizing: border-box; margin: 0;
                                 font: inherit; }
  .client input { border: 1px solid #ccc; padding: 0 2px; background: #f0f0f0; color: #6d6d6d; }
  .side { background: #fff; padding: 8px; min-width: 360px; max-width: 640px; }
  .side h2 { font-size: 13px; margin: 0 0 6px; }
  #log { font: 12px monospace; white-space: pre-wrap; margin: 0; max-height: 70vh;
         overflow-y: auto; padding-left: 3em; }
  #state { margin: 0 0 8px; }
</style>
</head>
<body>
<main id="desk"><p id="nowindow" hidden>No window exists in the program right now.</p></main>
<aside class="side">
  <p id="state" role="status"></p>
  <button id="pause" type="button" aria-pressed="false">Pause updates</button>
  <h2>Debug output (newest last)</h2>
  <ol id="log"></ol>
</aside>
<script>
"use strict";
const px = { x: (dx) => Math.round(dx * 6 / 4), y: (dy) => Math.round(dy * 13 / 8) };
let paused = false, built = null, fields = new Map(), lastSeq = -1;

function el(tag, props) { return Object.assign(document.createElement(tag), props || {}); }

// Labels are statics with id -1; each belongs to the edit on its row to its right.
function fieldFor(label, controls) {
  const mid = (c) => c.y + c.height / 2;
  let best = null;
  for (const c of controls) {
    if (c.class !== "Edit" || c.x <= label.x) continue;
    if (!best || Math.abs(mid(c) - mid(label)) < Math.abs(mid(best) - mid(label))) best = c;
  }
  return best;
}

function place(node, c) {
  Object.assign(node.style, { left: px.x(c.x) + "px", top: px.y(c.y) + "px",
                              width: px.x(c.width) + "px", height: px.y(c.height) + "px" });
}

function build(d) {
  const desk = document.getElementById("desk");
  desk.querySelector(".dialog")?.remove();
  fields = new Map();
  const box = el("section", { className: "dialog" });
  box.setAttribute("aria-label", d.caption);
  const bar = el("div", { className: "caption" });
  bar.append(el("span", { className: "title", textContent: d.caption }),
             el("span", { className: "close", textContent: "\u2715", ariaHidden: "true" }));
  const client = el("div", { className: "client" });
  Object.assign(client.style, { width: px.x(d.width) + "px", height: px.y(d.height) + "px" });
  for (const c of d.controls) {
    if (c.class !== "Edit") continue;
    const input = el("input", { type: "text", id: "ctl" + c.id, value: c.text,
                                disabled: c.disabled, readOnly: true });
    place(input, c);
    client.append(input);
    fields.set(c.id, input);
  }
  for (const c of d.controls) {
    if (c.class !== "Static") continue;
    const label = el("label", { textContent: c.text });
    const field = fieldFor(c, d.controls);
    if (field) label.htmlFor = "ctl" + field.id;
    place(label, c);
    client.append(label);
  }
  box.append(bar, client);
  desk.append(box);
}

const shapeOf = (d) => JSON.stringify([d.caption, d.width, d.height, d.controls.map((c) => [c.id, c.class, c.x, c.y])]);

function show(d) {
  document.getElementById("nowindow").hidden = d.window;
  if (!d.window) { document.querySelector(".dialog")?.remove(); built = null; return; }
  const shape = shapeOf(d);
  if (shape !== built) { build(d); built = shape; }
  for (const c of d.controls) {
    const input = fields.get(c.id);
    if (input && input.value !== c.text) input.value = c.text;
  }
  document.querySelector(".dialog").style.opacity = d.visible ? "1" : "0.5";
}

function showLog(log) {
  const newest = log.length ? log[log.length - 1].seq : 0;
  if (newest === lastSeq) return;
  lastSeq = newest;
  const list = document.getElementById("log");
  list.replaceChildren(...log.map((m) => el("li", { textContent: m.text.replace(/\n$/, "") })));
  list.scrollTop = list.scrollHeight;
}

async function poll() {
  if (paused) return;
  const state = document.getElementById("state");
  try {
    const res = await fetch("/api/dialog", { cache: "no-store" });
    const d = await res.json();
    show(d);
    showLog(d.log);
    state.textContent = d.window ? (d.visible ? "Window shown" : "Window hidden") : "No window";
  } catch (e) {
    state.textContent = "The program does not answer.";
  }
}

document.getElementById("pause").addEventListener("click", (ev) => {
  paused = !paused;
  ev.target.textContent = paused ? "Resume updates" : "Pause updates";
  ev.target.setAttribute("aria-pressed", String(paused));
});
poll();
setInterval(poll, 500);
</script>
<script src="/chart.js"></script>
<script src="/traffic.js"></script>
</body>
</html>
)html";

}  // namespace pal::user32
