// One browser session of the page-load benchmark: a fresh Chromium profile loads the page once
// (cold) and then again in the same browser (warm), with the HTTP cache off so that every byte
// moves both times. Prints one JSON line per visit. bench.py runs it; the argument is a JSON
// object: { url, userDataDir, home, resolverRules, relayControl, pauseMs, visits }.
import net from "node:net";
import { chromium } from "playwright-core";

const config = JSON.parse(process.argv[2]);

function relayStats() {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(config.relayControl);
    let text = "";
    socket.on("data", (chunk) => (text += chunk));
    socket.on("end", () => resolve(JSON.parse(text)));
    socket.on("error", reject);
    socket.write("stats\n");
  });
}

const context = await chromium.launchPersistentContext(config.userDataDir, {
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    `--host-resolver-rules=${config.resolverRules}`,
  ],
  // Chromium finds the NSS database with the trusted roots in $HOME/.pki/nssdb.
  env: { ...process.env, HOME: config.home },
});

try {
  const page = context.pages()[0] || (await context.newPage());
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });

  let seen = null;
  cdp.on("Network.requestWillBeSent", (event) => {
    if (!seen || event.request.url.startsWith("data:")) return;
    seen.sent.set(event.requestId, event.timestamp);
    if (seen.base === null) seen.base = event.timestamp;
  });
  cdp.on("Network.loadingFinished", (event) => {
    const request = seen && seen.requests.get(event.requestId);
    if (request) request.end = Math.round((event.timestamp - seen.base) * 1000);
  });
  cdp.on("Network.responseReceived", (event) => {
    const response = event.response;
    if (!seen || response.url.startsWith("data:")) return;
    seen.responses += 1;
    if (response.status !== 200) seen.bad.push(`${response.status} ${response.url}`);
    seen.connections.add(String(response.connectionId));
    seen.protocols.add(response.protocol || "?");
    const timing = response.timing;
    const sent = seen.sent.get(event.requestId);
    if (timing && sent !== undefined) {
      // Issued by the page until the request went out: waiting for a connection or a free
      // slot on one, and the connection's set-up. Then until the response head arrived.
      seen.blocked.push((timing.requestTime - sent) * 1000 + timing.sendStart);
      seen.waiting.push(timing.receiveHeadersEnd - timing.sendEnd);
      if (timing.connectStart >= 0) seen.newConnectionRequests += 1;
      // One request's timeline in ms after the page's first request was issued.
      const at = (offset) => Math.round((timing.requestTime - seen.base) * 1000 + offset);
      seen.requests.set(event.requestId, {
        host: new URL(response.url).host,
        connection: response.connectionId,
        issued: Math.round((sent - seen.base) * 1000),
        sent: at(timing.sendStart),
        head: at(timing.receiveHeadersEnd),
        connect: timing.connectStart >= 0 ? Math.round(timing.connectEnd - timing.connectStart) : 0,
        bytes: response.encodedDataLength,
        timing,
      });
    }
  });
  cdp.on("Network.loadingFailed", (event) => {
    if (seen) seen.bad.push(`failed: ${event.errorText}`);
  });

  const median = (values) => {
    if (!values.length) return null;
    const sorted = [...values].sort((a, b) => a - b);
    const middle = sorted.length >> 1;
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  };

  for (const [index, visit] of config.visits.entries()) {
    if (index > 0) await new Promise((resolve) => setTimeout(resolve, config.pauseMs));
    seen = {
      responses: 0,
      bad: [],
      connections: new Set(),
      protocols: new Set(),
      sent: new Map(),
      blocked: [],
      waiting: [],
      newConnectionRequests: 0,
      base: null,
      requests: new Map(),
    };
    const before = await relayStats();
    await page.goto(config.url, { waitUntil: "load", timeout: 120000 });
    const timing = await page.evaluate(() => {
      const navigation = performance.getEntriesByType("navigation")[0];
      const resources = performance.getEntriesByType("resource");
      return {
        load: navigation.loadEventStart,
        domContentLoaded: navigation.domContentLoadedEventStart,
        htmlEnd: navigation.responseEnd,
        resources: resources.length,
        lastEnd: Math.max(0, ...resources.map((entry) => entry.responseEnd)),
        bytes: navigation.transferSize + resources.reduce((sum, e) => sum + e.transferSize, 0),
      };
    });
    const after = await relayStats();
    console.log(
      JSON.stringify({
        visit,
        ...timing,
        responses: seen.responses,
        browserConnections: seen.connections.size,
        protocols: [...seen.protocols].sort(),
        blockedMedian: median(seen.blocked),
        blockedMax: Math.max(0, ...seen.blocked),
        waitingMedian: median(seen.waiting),
        waitingMax: Math.max(0, ...seen.waiting),
        newConnectionRequests: seen.newConnectionRequests,
        requests: [...seen.requests.values()],
        monotonicBase: seen.base,
        bad: seen.bad.slice(0, 5),
        relayBefore: before,
        relayAfter: after,
      }),
    );
    seen = null;
  }
} finally {
  await context.close();
}
