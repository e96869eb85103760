// What the browser tests share: a free loopback port, bounded polling, and
// Debian's chromium through playwright-core.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import net from "node:net";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A free loopback port: the kernel picks one, and it is let go.
export const freePort = () => new Promise((resolve) => {
  const probe = net.createServer().listen(0, "127.0.0.1", () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});

// Polls check() until it yields a truthy value, for at most ms.
export async function waitFor(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) { /* not yet */ }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export const launchChromium = () => chromium.launch({
  executablePath: execFileSync("sh", ["-c", "command -v chromium"]).toString().trim(),
  args: process.getuid() === 0 ? ["--no-sandbox"] : [],
});
