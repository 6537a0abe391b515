// The main page's layout at the window sizes the breakpoints are made for, with a screenshot of
// each for a person to look at (build/screenshots/page-<width>x<height>.png).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage } from "./support/page-harness.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Everything on the dashboard and the title bar that a person sees must lie inside the window
// and its text must not be cut; the title bar's three groups must not overlap.
function findLayoutFaults() {
  const faults = [];
  const area = document.getElementById("scroll-area");
  if (area.scrollHeight > area.clientHeight + 1) {
    faults.push(`dashboard needs ${area.scrollHeight} px, has ${area.clientHeight}`);
  }
  if (document.documentElement.scrollWidth > window.innerWidth) {
    faults.push(`page is ${document.documentElement.scrollWidth} px wide`);
  }
  const areaBox = area.getBoundingClientRect();
  const visible = (element) => element.getClientRects().length > 0;
  const name = (element) =>
    element.id ? `#${element.id}` : `${element.tagName.toLowerCase()}.${element.className}`;
  for (const element of document.querySelectorAll("#dashboard *")) {
    // The hero card clips its decorative art on purpose.
    if (!visible(element) || element.closest(".hero-art")) continue;
    const box = element.getBoundingClientRect();
    if (box.bottom > areaBox.bottom + 0.5 || box.right > areaBox.right + 0.5 || box.left < -0.5) {
      faults.push(`${name(element)} lies outside the window`);
    }
  }
  for (const element of document.querySelectorAll("button, h1, h2, h3, h4, .status-pill, .brand *")) {
    if (visible(element) && element.scrollWidth > element.clientWidth + 1) {
      faults.push(`${name(element)} cuts its text`);
    }
  }
  const groups = [".brand", ".top-center", ".window-buttons"]
    .map((selector) => document.querySelector(selector))
    .filter(visible)
    .map((element) => [name(element), element.getBoundingClientRect()]);
  for (let i = 0; i + 1 < groups.length; i++) {
    if (groups[i][1].right > groups[i + 1][1].left) {
      faults.push(`${groups[i][0]} overlaps ${groups[i + 1][0]}`);
    }
  }
  return faults;
}


// Window size, and the parts hidden at that size (the others stay visible): each step down
// hides more.
const hiddenAt800x620 = [".hero-art", ".security-note", ".quick-links-description", ".top-center"];
const hiddenAt640x520 = [...hiddenAt800x620, ".hero-description", ".service-description"];
const hiddenAt560x400 = [...hiddenAt640x520, ".brand-divider", "#topbar-page"];
const sizes = [
  [1120, 780, []],
  [800, 620, hiddenAt800x620],
  [640, 520, hiddenAt640x520],
  [560, 400, hiddenAt560x400],
];

describe("dashboard layout", () => {
  for (const [width, height, hidden] of sizes) {
    test(`fits ${width}x${height} and hides what the breakpoints hide`, async () => {
      const handle = await openPage(browser, { width, height });
      const { page } = handle;
      try {
        for (const part of hiddenAt560x400) {
          const shown = await page.locator(part).first().isVisible();
          assert.equal(shown, !hidden.includes(part), `${part} at ${width}x${height}`);
        }
        assert.deepEqual(await page.evaluate(findLayoutFaults), [], "idle dashboard");
        await handle.screenshot(`page-${width}x${height}`);

        // Running, with the longest status texts, must fit as well.
        await handle.deliver(
          { type: "state", busy: false, running: true, steamChinaCm: true },
          {
            type: "health",
            items: [
              { group: "Store", text: "加速成功" },
              { group: "Account", text: "后台检测中" },
              { group: "Community", text: "连接失败" },
            ],
          },
          { type: "log", message: "社区与市场：已选择 4 条线路，最快 38 ms" }
        );
        assert.deepEqual(await page.evaluate(findLayoutFaults), [], "running dashboard");
        await handle.screenshot(`page-${width}x${height}-running`);

        // A failed start with the longest cause, in place of the hero's description.
        await handle.deliver(
          { type: "state", busy: false, running: false, steamChinaCm: true },
          {
            type: "start-failed",
            message: "商店和社区均未找到可用主线路",
            cause:
              "原因：域名解析服务均无应答（系统 DNS 与 DoH 都没有返回地址），" +
              "内置地址池中的线路也未通过检测。请检查网络和 DNS 设置后重试。",
          }
        );
        assert.deepEqual(await page.evaluate(findLayoutFaults), [], "failed start");
        await handle.screenshot(`page-${width}x${height}-failed`);

        await page.click("#settings");
        await handle.screenshot(`page-${width}x${height}-settings`);
        await page.click("#remove-certificate");
        await handle.screenshot(`page-${width}x${height}-dialog`);
        assert.deepEqual(await handle.problems(), []);
      } finally {
        await handle.close();
      }
    });
  }

  test("the hero art fades from 1120 px down", async () => {
    const opacity = async (width) => {
      const handle = await openPage(browser, { width, height: 780 });
      try {
        return Number(await handle.page.locator(".hero-art").evaluate((e) => getComputedStyle(e).opacity));
      } finally {
        await handle.close();
      }
    };
    assert.equal(await opacity(1280), 1);
    assert.ok((await opacity(1120)) < 1);
  });
});
