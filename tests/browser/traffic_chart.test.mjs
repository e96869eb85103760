// The traffic chart beside the status dialog, in Debian's chromium: drawn
// from the bundled chart library with no network, and redrawn without a
// reload as a client's traffic flows. Arguments: the program, the
// debug-output file and the screenshot to write.
import { spawn } from "node:child_process";
import net from "node:net";
import assert from "node:assert/strict";
import { freePort, launchChromium, sleep, waitFor } from "./support.mjs";

const [program, debugOutput, screenshot] = process.argv.slice(2);
const port = await freePort();
const pageUrl = `http://127.0.0.1:${port}/`;

const server = spawn(program, [], {
  env: { ...process.env, IOCP_ECHO_STATUS_ADDR: `127.0.0.1:${port}`,
         IOCP_ECHO_DEBUG_OUTPUT: debugOutput },
  stdio: ["pipe", "ignore", "inherit"],
});
const exited = new Promise((resolve) => server.on("exit", (code) => resolve(code)));
const browser = await launchChromium();

// Painted pixels of the chart's canvas, and a digest of the picture.
const picture = (page) => page.evaluate(() => {
  const c = document.getElementById("traffic-chart");
  const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
  let painted = 0, digest = 0;
  for (let i = 3; i < px.length; i += 4) {
    if (px[i]) painted++;
    digest = (digest * 31 + px[i - 3] + px[i - 2] * 7 + px[i - 1] * 13 + px[i]) >>> 0;
  }
  return { painted, digest };
});
const newest = (page, i) => page.evaluate((i) => {
  const d = window.trafficChart.data.datasets[i].data;
  return d.length ? d[d.length - 1].y : null;
}, i);

let client = null, pumping = false;
try {
  await waitFor("the status page", async () => (await fetch(pageUrl + "api/traffic")).ok);
  const page = await browser.newPage();
  // Nothing but the program itself may serve the page.
  await page.route((url) => !url.href.startsWith(pageUrl), (route) => route.abort());
  await page.goto(pageUrl);
  await waitFor("the chart", () => page.evaluate(() => !!window.trafficChart));
  await waitFor("the first samples", async () => (await newest(page, 0)) === 0);
  const idle = await picture(page);
  assert.ok(idle.painted > 1000, `the chart draws its axes (${idle.painted} pixels)`);
  await page.evaluate(() => { window.notReloaded = true; });

  server.stdin.write("start\n");
  client = await waitFor("the server to accept", () => new Promise((resolve, reject) => {
    const s = net.connect(15000, "127.0.0.1", () => resolve(s));
    s.on("error", reject);
  }));
  client.on("data", () => {});
  // Writes whenever the socket takes more, for at most 30 s.
  pumping = true;
  const block = Buffer.alloc(16384, 0x61);
  const stopAt = Date.now() + 30000;
  const pump = () => {
    while (pumping && Date.now() < stopAt && client.write(block)) {}
  };
  client.on("drain", pump);
  pump();

  await waitFor("a receive rate above 0", async () => (await newest(page, 0)) > 0);
  await waitFor("a send rate above 0", async () => (await newest(page, 1)) > 0);
  await waitFor("one connection", async () => (await newest(page, 2)) === 1);
  const busy = await picture(page);
  assert.notEqual(busy.digest, idle.digest, "the picture changes as traffic flows");
  assert.equal(await page.evaluate(() => window.notReloaded), true, "the page was not reloaded");
  await page.screenshot({ path: screenshot, fullPage: true });
} finally {
  pumping = false;
  client?.destroy();
  await browser.close();
  server.stdin.end("shutdown\n");
}
const code = await Promise.race([exited, sleep(15000).then(() => "no exit")]);
if (code === "no exit") server.kill("SIGKILL");
assert.equal(code, 0, "the program ends with 0 after shutdown");
process.stdout.write(`traffic chart test passed; screenshot ${screenshot}\n`);
