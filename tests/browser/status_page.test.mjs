// Drives the real program and its status page in Debian's chromium: the
// dialog drawn from its template, a field that changes without a reload when
// a client connects, and a clean shutdown. Arguments: the program, the
// debug-output file and the screenshot to write.
import { spawn } from "node:child_process";
import net from "node:net";
import assert from "node:assert/strict";
import { freePort, launchChromium, sleep, waitFor } from "./support.mjs";

const [program, debugOutput, screenshot] = process.argv.slice(2);
const port = await freePort();
const pageUrl = `http://127.0.0.1:${port}/`;
const LABELS = ["Average BPS Sent:", "Average BPS Read:", "Current BPS Sent:",
                "Current BPS Read:", "Current Connection:"];
const FIELDS = [1001, 1002, 1003, 1004, 1005];

const server = spawn(program, [], {
  env: { ...process.env, IOCP_ECHO_STATUS_ADDR: `127.0.0.1:${port}`,
         IOCP_ECHO_DEBUG_OUTPUT: debugOutput },
  stdio: ["pipe", "pipe", "inherit"],
});
let consoleText = "";
server.stdout.on("data", (d) => { consoleText += d; });
const exited = new Promise((resolve) => server.on("exit", (code) => resolve(code)));

const browser = await launchChromium();
let client = null;
try {
  await waitFor("the status page", async () => (await fetch(pageUrl + "api/dialog")).ok);
  const page = await browser.newPage();
  await page.goto(pageUrl);

  await waitFor("the caption", () => page.locator(".caption .title").textContent()
    .then((t) => t === "현재 전송 상태"));
  for (const [i, text] of LABELS.entries()) {
    const label = page.locator("label", { hasText: text });
    assert.equal(await label.count(), 1, text);
    // Each label names its field, the one on its row.
    const field = await label.evaluate((l) => l.control && l.control.id);
    assert.equal(field, `ctl${FIELDS[i]}`, text);
  }
  for (const id of FIELDS) {
    const field = page.locator(`#ctl${id}`);
    assert.ok(await field.isDisabled(), `field ${id} is disabled`);
    await waitFor(`field ${id} to show 0`, async () => (await field.inputValue()) === "0");
  }

  // A mark in the page that a reload would wipe out.
  await page.evaluate(() => { window.notReloaded = true; });
  server.stdin.write("start\n");
  // The page's own log panel shows the server's debug output.
  const started = await waitFor("the server to start", async () => {
    const log = (await page.locator("#log li").allTextContents()).join("\n");
    if (log.includes("Bind Failed")) return "bind failed";
    return log.includes("Accept Process Start") && "started";
  });
  assert.equal(started, "started", "port 15000 is taken by another process");
  client = await waitFor("the server to accept", () => new Promise((resolve, reject) => {
    const s = net.connect(15000, "127.0.0.1", () => resolve(s));
    s.on("error", reject);
  }));
  await waitFor("Current Connection to show 1",
    async () => (await page.locator("#ctl1005").inputValue()) === "1");
  assert.equal(await page.evaluate(() => window.notReloaded), true, "the page was not reloaded");
  await page.screenshot({ path: screenshot, fullPage: true });
} finally {
  client?.destroy();
  await browser.close();
  server.stdin.end("shutdown\n");
}
const code = await Promise.race([exited, sleep(15000).then(() => "no exit")]);
if (code === "no exit") server.kill("SIGKILL");
assert.equal(code, 0, `the program ends with 0 after shutdown; console:\n${consoleText}`);
process.stdout.write(`status page test passed; screenshot ${screenshot}\n`);
