// Opens one of the application's pages in Debian's Chromium the way the desktop shell shows it:
// the page folder served under http://app.local/, and a stand-in for the native message channel
// (window.chrome.webview) installed before the page's own script runs. Tests read what the page
// sent and deliver native messages through the returned handle.
import { readFile } from "node:fs/promises";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.LUMORA_BUILD_DIR || path.resolve(here, "../../../build");

export const PAGE_ORIGIN = "http://app.local";

// The built application page folder; the setup page tests pass their own folder.
export const appPageDir = process.env.LUMORA_PAGE_DIR || path.join(buildDir, "VantroAccelerator", "ui");

export const screenshotDir = process.env.LUMORA_SCREENSHOT_DIR || path.join(buildDir, "screenshots");

const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ttf": "font/ttf",
  ".json": "application/json",
};

// The machine has no network: without these switches Chromium keeps trying to reach its
// services and fills the log with refused connections.
const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function launchBrowser() {
  // A non-persistent launch runs in a new, empty profile folder that Playwright removes again.
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: chromiumArgs,
  });
}

// Runs in the page before any of its scripts. `withChannel` false leaves the page as if opened
// in an ordinary browser.
function installPageProbes(withChannel) {
  window.__pageProblems = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__pageProblems.push(`CSP violation: ${event.violatedDirective} ${event.blockedURI}`);
  });
  if (!withChannel) {
    return;
  }
  const listeners = new Set();
  const sent = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    // The native side receives the message as JSON, so a copy through JSON is what it sees.
    postMessage(message) {
      sent.push(JSON.parse(JSON.stringify(message)));
    },
    addEventListener(type, listener) {
      if (type === "message") listeners.add(listener);
    },
    removeEventListener(type, listener) {
      if (type === "message") listeners.delete(listener);
    },
  };
  window.__fakeWebview = {
    sent,
    deliver(data) {
      const event = new MessageEvent("message", { data });
      for (const listener of listeners) listener(event);
    },
  };
}

async function servePageFolder(context, folder, problems) {
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== PAGE_ORIGIN) {
      problems.push(`request outside the page: ${url.href}`);
      return route.abort();
    }
    const relative = decodeURIComponent(url.pathname).replace(/^\/+/, "");
    const file = path.resolve(folder, relative);
    if (!file.startsWith(path.resolve(folder) + path.sep)) {
      return route.fulfill({ status: 404 });
    }
    try {
      const body = await readFile(file);
      const type = contentTypes[path.extname(file)] || "application/octet-stream";
      return route.fulfill({ status: 200, body, headers: { "content-type": type } });
    } catch {
      problems.push(`missing page file: ${relative}`);
      return route.fulfill({ status: 404 });
    }
  });
}

// Replaces the page's timers with a fake clock that stands still (also across reloads): only
// page.clock.runFor moves it. A test that reads a notice after an action uses it, so that a slow
// machine cannot let the notice's real-time timer hide it before the test looks. The installed
// clock runs in real time until it is paused, and pausing cannot go back: the pause is set far
// enough ahead that no stall between the two calls passes it.
export async function pauseClock(page) {
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(10 * 60 * 1000);
}

// Opens `file` of `folder` at the given window size. Returns a handle with the page, the
// messages it sent, a way to deliver native messages, and every problem seen so far (console
// errors, uncaught exceptions, CSP violations, failed or outside requests).
export async function openPage(
  browser,
  { folder = appPageDir, file = "index.html", width = 1120, height = 780, withChannel = true } = {}
) {
  const context = await browser.newContext({ viewport: { width, height }, locale: "zh-CN" });
  const problems = [];
  await servePageFolder(context, folder, problems);
  await context.addInitScript(installPageProbes, withChannel);
  const page = await context.newPage();
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console error: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  await page.goto(`${PAGE_ORIGIN}/${file}`);
  await page.evaluate(() => document.fonts.ready);

  return {
    page,
    async sent() {
      return page.evaluate(() => window.__fakeWebview.sent.slice());
    },
    async clearSent() {
      await page.evaluate(() => {
        window.__fakeWebview.sent.length = 0;
      });
    },
    async deliver(...messages) {
      for (const message of messages) {
        await page.evaluate((data) => window.__fakeWebview.deliver(data), message);
      }
    },
    async problems() {
      const inPage = await page.evaluate(() => window.__pageProblems.slice());
      return [...problems, ...inPage];
    },
    async screenshot(name) {
      mkdirSync(screenshotDir, { recursive: true });
      const file = path.join(screenshotDir, `${name}.png`);
      await page.screenshot({ path: file });
      return file;
    },
    close: () => context.close(),
  };
}
