// POSIX side. The traffic chart of the status page: a panel beside the
// dialog with the receive and send rates (left axis) and the connection count
// (right axis) of the last five minutes, polled from /api/traffic every
// second. It draws with Chart.js (/chart.js) and honours "Pause updates".
#include "user32/traffic_routes.h"

namespace pal::user32 {

// Builds a panel after the page's #desk element, then refills one chart from the history on each
// refresh. The script needs that element and the global Chart to exist when it runs. The series
// array must keep the order of the datasets, since they are matched by index. Times are taken
// relative to the newest sample, not the browser's clock, so samples at 1000, 1001 and 1002 land
// at -2, -1 and 0 whatever the viewer's clock says. Parsing is off, so points must be ready-made x
// and y pairs. The pause state is read from the button's aria-pressed attribute, and a failed
// fetch leaves the last drawing.
const char k_szTrafficChartJs[] = R"js("use strict";
(() => {
  const panel = document.createElement("section");
  panel.className = "side traffic";
  panel.style.flex = "none";
  panel.setAttribute("aria-label", "Traffic");
  const title = document.createElement("h2");
  title.textContent = "Traffic, last 5 minutes";
  const frame = document.createElement("div");
  Object.assign(frame.style, { position: "relative", width: "560px", height: "260px" });
  const canvas = document.createElement("canvas");
  canvas.id = "traffic-chart";
  frame.append(canvas);
  panel.append(title, frame);
  document.getElementById("desk").after(panel);

  const line = (label, color, axis) => ({ label, data: [], borderColor: color,
    backgroundColor: color, yAxisID: axis, pointRadius: 0, borderWidth: 1.5 });
  const chart = new Chart(canvas, {
    type: "line",
    data: { datasets: [line("Received bytes/s", "#1f6fb4", "bytes"),
                       line("Sent bytes/s", "#e07b10", "bytes"),
                       { ...line("Connections", "#2c9c2c", "clients"), stepped: true }] },
    options: {
      animation: false, responsive: true, maintainAspectRatio: false, parsing: false,
      scales: {
        x: { type: "linear", min: -300, max: 0, title: { display: true, text: "seconds ago" } },
        bytes: { type: "linear", position: "left", beginAtZero: true,
                 title: { display: true, text: "bytes/s" } },
        clients: { type: "linear", position: "right", beginAtZero: true,
                   grid: { drawOnChartArea: false }, ticks: { precision: 0 },
                   title: { display: true, text: "connections" } },
      },
    },
  });
  window.trafficChart = chart;

  const paused = () => document.getElementById("pause")?.getAttribute("aria-pressed") === "true";
  async function refresh() {
    if (paused()) return;
    try {
      const h = await (await fetch("/api/traffic", { cache: "no-store" })).json();
      const newest = h.time.length ? h.time[h.time.length - 1] : 0;
      const series = [h.received_bytes_per_second, h.sent_bytes_per_second, h.connections];
      series.forEach((values, i) => {
        chart.data.datasets[i].data = values.map((y, k) => ({ x: h.time[k] - newest, y }));
      });
      chart.update("none");
    } catch (e) { /* the program does not answer; the dialog's panel says so */ }
  }
  refresh();
  setInterval(refresh, 1000);
})();
)js";

}  // namespace pal::user32
