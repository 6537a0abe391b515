// The application's main page in Chromium, talking to a stand-in of the native channel.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { appPageDir, launchBrowser, openPage, pauseClock } from "./support/page-harness.js";

const here = path.dirname(fileURLToPath(import.meta.url));

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens the page, runs `body` with the handle, and checks that the page had no console error,
// exception or CSP violation meanwhile.
async function withPage(options, body) {
  const handle = await openPage(browser, options);
  try {
    await body(handle);
    assert.deepEqual(await handle.problems(), []);
  } finally {
    await handle.close();
  }
}

const text = (page, selector) => page.locator(selector).innerText();
const hasClass = (page, selector, name) =>
  page.locator(selector).evaluate((element, name) => element.classList.contains(name), name);
const toastText = async (page) =>
  (await page.locator("#toast").isVisible()) ? page.locator("#toast").innerText() : null;

describe("page texts", () => {
  test("shows the fixed texts and the defaults at load", async () => {
    await withPage({}, async ({ page }) => {
      const expected = {
        "#topbar-page": "免费 Steam 加速",
        "#top-status": "本地网络工具",
        "#status-text": "尚未启动",
        "#hero-title": "让 Steam 页面顺畅加载",
        "#hero-description": "自动检测 DNS 与 CDN 线路，保留多个可用 IP。停止后自动恢复系统配置。",
        "#start-text": "启动加速",
        "#refresh": "刷新状态",
        "#group-store": "等待启动",
        "#group-account": "等待启动",
        "#group-community": "等待启动",
        "#open-store": "Steam 商店",
        "#open-community": "Steam 社区",
        "#open-market": "社区市场",
        "#last-message": "准备就绪",
        ".welcome h1": "Steam 访问加速",
        ".welcome p": "商店、社区、市场与登录，都通过本地线路直连。",
        ".hero-label": "STEAM NETWORK",
        ".section-heading h3": "服务状态",
      };
      for (const [selector, value] of Object.entries(expected)) {
        assert.equal(await text(page, selector), value, selector);
      }
      assert.equal(await page.title(), "Vantro 加速器");
      assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
      assert.equal(
        await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute("content"),
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'"
      );
      assert.equal(await page.locator('link[rel="icon"]').getAttribute("href"), "lumora.svg");
      const cards = await page
        .locator(".service")
        .evaluateAll((all) =>
          all.map((card) => [
            card.dataset.group,
            card.querySelector("h4").textContent,
            card.querySelector(".service-description").textContent,
            card.querySelector(".service-status").id,
          ])
        );
      assert.deepEqual(cards, [
        ["Store", "Steam 商店", "首页、游戏详情与购买入口", "group-store"],
        ["Account", "登录与 API", "网页登录、WebAPI 与客户端 CM", "group-account"],
        ["Community", "社区与市场", "社区页面、创意工坊与市场交易", "group-community"],
      ]);
      const labels = {
        "#back-dashboard": "返回首页",
        "#settings": "设置",
        "#minimize": "最小化",
        "#maximize": "最大化",
        "#close": "关闭",
      };
      for (const [selector, label] of Object.entries(labels)) {
        assert.equal(await page.locator(selector).getAttribute("title"), label, selector);
        assert.equal(await page.locator(selector).getAttribute("aria-label"), label, selector);
      }
      for (const hidden of ["#back-dashboard", "#settings-page", "#certificate-modal", "#toast"]) {
        assert.equal(await page.locator(hidden).isVisible(), false, hidden);
      }
    });
  });

  test("the about line names the version of version.txt and the native stack", async () => {
    const version = readFileSync(path.resolve(here, "../../data/version.txt"), "utf8").trim();
    const html = readFileSync(path.join(appPageDir, "index.html"), "utf8");
    assert.match(html, new RegExp(`版本 ${version.replaceAll(".", "\\.")} · 免费 Steam 专用加速，非 Valve 官方产品。`));
    assert.doesNotMatch(html, /@\w+@/, "a build placeholder was left in the page");
    await withPage({}, async ({ page }) => {
      await page.click("#settings");
      const about = await text(page, "#settings-about");
      for (const name of ["C++", "GTK", "WebKitGTK", "OpenSSL", "libcurl"]) {
        assert.ok(about.includes(name), `about line lacks ${name}`);
      }
      const label = await text(page, ".native-label");
      for (const name of ["C++", "GTK", "WebKitGTK"]) {
        assert.ok(label.includes(name), `status bar label lacks ${name}`);
      }
    });
  });
});

describe("messages to the native side", () => {
  // Control, what to do before pressing it, and what the page must send.
  const controls = [
    ["#minimize", null, [{ action: "minimize" }]],
    ["#maximize", null, [{ action: "maximize" }]],
    ["#close", null, [{ action: "close" }]],
    ["#open-store", null, [{ action: "open-store" }]],
    ["#open-community", null, [{ action: "open-community" }]],
    ["#open-market", null, [{ action: "open-market" }]],
    ["#open-config", "#settings", [{ action: "open-config" }]],
    ["#start", null, [{ action: "start" }]],
    ["#refresh", null, [{ action: "refresh-health" }]],
    ["#steam-china-cm", "#settings", [{ action: "toggle-steam-china", enabled: true }]],
    ["#certificate-confirm", "#remove-certificate", [{ action: "remove-certificate" }]],
  ];

  test("sends each control's action", async () => {
    await withPage({}, async (handle) => {
      const { page } = handle;
      for (const [control, before, expected] of controls) {
        await page.reload();
        if (before === "#remove-certificate") await page.click("#settings");
        if (before) await page.click(before);
        await handle.clearSent();
        await page.click(control);
        assert.deepEqual(await handle.sent(), expected, control);
      }
    });
  });

  test("sends stop while running, and nothing while busy", async () => {
    await withPage({}, async (handle) => {
      const { page } = handle;
      await handle.deliver({ type: "state", running: true, busy: false, steamChinaCm: false });
      await page.click("#start");
      await handle.deliver({ type: "state", running: true, busy: true, steamChinaCm: false });
      await page.click("#start", { force: true });
      await handle.deliver({ type: "state", running: false, busy: false, steamChinaCm: false });
      await page.click("#start");
      assert.deepEqual(await handle.sent(), [{ action: "stop" }, { action: "start" }]);
    });
  });

  test("refresh shows the refreshed toast at once", async () => {
    await withPage({}, async ({ page }) => {
      await pauseClock(page);
      await page.click("#refresh");
      assert.equal(await toastText(page), "已刷新当前线路状态");
    });
  });

  test("sends drag for a left press on the title bar, not on or inside its buttons", async () => {
    await withPage({}, async (handle) => {
      const { page } = handle;
      const press = async (selector, button = "left") => {
        const box = await page.locator(selector).boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down({ button });
        await page.mouse.up({ button });
      };
      await press(".brand-name");
      await press(".top-center");
      await press("#topbar-page");
      assert.deepEqual(await handle.sent(), [{ action: "drag" }, { action: "drag" }, { action: "drag" }]);

      await handle.clearSent();
      await press(".topbar", "right");
      await press("#minimize svg");
      await press("#close");
      await press("#settings svg");
      await press("#back-dashboard");
      assert.deepEqual(await handle.sent(), [{ action: "minimize" }, { action: "close" }]);
    });
  });

  test("without a native channel every action only shows the not-connected toast", async () => {
    await withPage({ withChannel: false }, async ({ page }) => {
      await pauseClock(page);
      const actions = [
        ["#minimize", null],
        ["#start", null],
        ["#refresh", null],
        ["#open-market", null],
        ["#open-config", "#settings"],
        ["#steam-china-cm", "#settings"],
        ["#certificate-confirm", "#remove-certificate"],
        ["#brand-drag", null],
      ];
      for (const [control, before] of actions) {
        await page.reload();
        if (before === "#remove-certificate") await page.click("#settings");
        if (before) await page.click(before);
        assert.equal(await toastText(page), null, `toast before ${control}`);
        if (control === "#brand-drag") {
          await page.locator(".brand-name").dispatchEvent("mousedown", { button: 0 });
        } else {
          await page.click(control);
        }
        assert.equal(await toastText(page), "原生程序尚未连接", control);
      }
    });
  });
});

describe("messages from the native side", () => {
  const stopped = { type: "state", busy: false, running: false, steamChinaCm: false };

  // State, then what the dashboard shows: busy wins over running.
  const renders = [
    [{ busy: true, running: false }, true, "请稍候…", "正在准备线路", false, "正在检测可用线路"],
    [{ busy: true, running: true }, true, "请稍候…", "正在准备线路", false, "正在检测可用线路"],
    [{ busy: false, running: true }, false, "停止加速", "加速运行中", true, "本地加速运行中"],
    [{ busy: false, running: false }, false, "启动加速", "尚未启动", false, "本地网络工具"],
    [{}, false, "启动加速", "尚未启动", false, "本地网络工具"],
  ];

  test("renders busy, running and stopped states", async () => {
    await withPage({}, async (handle) => {
      const { page } = handle;
      for (const [state, disabled, startText, statusText, pillRunning, topStatus] of renders) {
        await handle.deliver({ type: "state", ...state });
        const label = JSON.stringify(state);
        assert.equal(await page.locator("#start").isDisabled(), disabled, label);
        assert.equal(await text(page, "#start-text"), startText, label);
        assert.equal(await text(page, "#status-text"), statusText, label);
        assert.equal(await hasClass(page, "#status-pill", "is-running"), pillRunning, label);
        assert.equal(await text(page, "#top-status"), topStatus, label);
        const running = state.running === true;
        assert.equal(
          await text(page, "#hero-title"),
          running ? "Steam 加速正在运行" : "让 Steam 页面顺畅加载",
          label
        );
        assert.equal(
          await text(page, "#hero-description"),
          running
            ? "当前正在使用本地多线路反向代理。关闭窗口会自动停止并恢复 hosts。"
            : "自动检测 DNS 与 CDN 线路，保留多个可用 IP。停止后自动恢复系统配置。",
          label
        );
      }
    });
  });

  test("shows health texts per group, ignores Resources, and marks cards only while running", async () => {
    await withPage({}, async (handle) => {
      const { page } = handle;
      const cardMarks = () =>
        page
          .locator(".service")
          .evaluateAll((all) =>
            all.map((card) =>
              card.classList.contains("is-online")
                ? "online"
                : card.classList.contains("is-offline")
                  ? "offline"
                  : "none"
            )
          );
      const before = await page.locator("body").innerText();
      await handle.deliver(stopped, {
        type: "health",
        items: [{ group: "Resources", text: "连接失败" }, { group: "Nothing", text: "x" }],
      });
      assert.equal(await page.locator("body").innerText(), before);

      await handle.deliver({
        type: "health",
        items: [
          { group: "Store", text: "加速成功" },
          { group: "Account", text: "连接失败" },
          { group: "Community", text: "后台检测中" },
          { group: "Resources", text: "加速成功" },
        ],
      });
      assert.equal(await text(page, "#group-store"), "加速成功");
      assert.equal(await text(page, "#group-account"), "连接失败");
      assert.equal(await text(page, "#group-community"), "后台检测中");
      assert.deepEqual(await cardMarks(), ["none", "none", "none"]);

      await handle.deliver({ ...stopped, running: true });
      assert.deepEqual(await cardMarks(), ["online", "offline", "online"]);

      await handle.deliver({ type: "health", items: [{ group: "Account", text: "加速成功" }] });
      assert.deepEqual(await cardMarks(), ["online", "online", "online"]);
    });
  });

  test("a failed start shows its failure, cause and next steps until the next start", async () => {
    await withPage({}, async (handle) => {
      const { page } = handle;
      const failure = {
        type: "start-failed",
        message: "商店和社区均未找到可用主线路",
        cause: "原因：本机没有可用的网络连接（没有默认路由）。请检查网络连接后重试。",
      };
      await handle.deliver(stopped, failure);
      assert.equal(await text(page, "#hero-title"), "加速未能启动");
      assert.equal(await text(page, "#start-failure-message"), failure.message);
      assert.equal(await text(page, "#start-failure-cause"), failure.cause);
      // The cause carries its own next step.
      assert.equal(await page.locator("#start-failure-next").isVisible(), false);
      assert.equal(await page.locator("#hero-description").isVisible(), false);
      assert.equal(await text(page, "#start-text"), "重试");
      assert.equal(await page.locator("#open-log").isVisible(), true);
      await handle.clearSent();
      await page.click("#open-log");
      assert.deepEqual(await handle.sent(), [{ action: "open-log" }]);

      // A failure without a known cause shows no empty cause line.
      await handle.deliver({ type: "start-failed", message: "用户取消管理员授权", cause: "" });
      assert.equal(await page.locator("#start-failure-cause").isVisible(), false);
      assert.equal(await text(page, "#start-failure-next"), "可以点击“重试”，或打开日志查看详情。");

      // Retrying sends start and puts the ordinary dashboard back.
      await handle.clearSent();
      await page.click("#start");
      assert.deepEqual(await handle.sent(), [{ action: "start" }]);
      assert.equal(await page.locator("#start-failure").isVisible(), false);
      assert.equal(await page.locator("#open-log").isVisible(), false);
      assert.equal(await text(page, "#hero-title"), "让 Steam 页面顺畅加载");

      // A start that succeeds after a failure clears it as well.
      await handle.deliver(failure, { ...stopped, running: true });
      assert.equal(await page.locator("#start-failure").isVisible(), false);
      assert.equal(await text(page, "#hero-title"), "Steam 加速正在运行");
    });
  });

  test("a log line goes to the status bar; an error to the status bar and the toast", async () => {
    await withPage({}, async (handle) => {
      const { page } = handle;
      await pauseClock(page);
      await handle.deliver({ type: "log", message: "已选择 3 条线路" });
      assert.equal(await text(page, "#last-message"), "已选择 3 条线路");
      assert.equal(await toastText(page), null);

      await handle.deliver({ type: "error", message: "请先停止加速，再移除证书" });
      assert.equal(await text(page, "#last-message"), "请先停止加速，再移除证书");
      assert.equal(await toastText(page), "请先停止加速，再移除证书");

      await handle.deliver({ type: "other", message: "x" }, { message: "y" }, "text", null);
      assert.equal(await text(page, "#last-message"), "请先停止加速，再移除证书");
    });
  });

  test("the toast hides 3.5 s after the last call", async () => {
    await withPage({}, async (handle) => {
      const { page } = handle;
      // A paused clock leaves only runFor to move it, so a slow machine cannot let the toast's
      // timer fire early.
      await pauseClock(page);
      await handle.deliver({ type: "error", message: "第一条" });
      await page.clock.runFor(3000);
      await handle.deliver({ type: "error", message: "第二条" });
      await page.clock.runFor(3000);
      assert.equal(await toastText(page), "第二条");
      await page.clock.runFor(600);
      await page.locator("#toast").waitFor({ state: "hidden" });
    });
  });

  test("the switch sends the new state, then follows the next state message", async () => {
    await withPage({}, async (handle) => {
      const { page } = handle;
      await page.click("#settings");
      const toggle = page.locator("#steam-china-cm");
      await handle.deliver({ ...stopped, steamChinaCm: true });
      assert.equal(await toggle.isChecked(), true);
      await page.locator(".switch").click();
      assert.deepEqual(await handle.sent(), [{ action: "toggle-steam-china", enabled: false }]);
      assert.equal(await toggle.isChecked(), false);
      await handle.deliver({ ...stopped, steamChinaCm: true });
      assert.equal(await toggle.isChecked(), true);
      await handle.deliver(stopped);
      assert.equal(await toggle.isChecked(), false);
    });
  });
});

describe("settings page and dialog", () => {
  const isVisible = (page, selector) => page.locator(selector).isVisible();

  async function expectSettingsOpen(page, open) {
    assert.equal(await isVisible(page, "#settings-page"), open);
    assert.equal(await isVisible(page, "#dashboard"), !open);
    assert.equal(await isVisible(page, "#back-dashboard"), open);
    assert.equal(await text(page, "#topbar-page"), open ? "设置" : "免费 Steam 加速");
    assert.equal(await hasClass(page, "#settings", "is-active"), open);
  }

  test("the gear toggles the settings page and the back button returns", async () => {
    await withPage({ height: 520, width: 640 }, async (handle) => {
      const { page } = handle;
      await page.click("#settings");
      await expectSettingsOpen(page, true);
      await page.locator("#scroll-area").evaluate((area) => (area.scrollTop = 200));
      await page.click("#settings");
      await expectSettingsOpen(page, false);
      assert.equal(await page.locator("#scroll-area").evaluate((area) => area.scrollTop), 0);
      await page.click("#settings");
      assert.equal(await page.locator("#scroll-area").evaluate((area) => area.scrollTop), 0);
      await page.click("#back-dashboard");
      await expectSettingsOpen(page, false);
      assert.deepEqual(await handle.sent(), []);
    });
  });

  test("a navigation button marks itself active and brings its section to the top", async () => {
    await withPage({ width: 640, height: 400 }, async ({ page }) => {
      await page.click("#settings");
      const active = () =>
        page.locator(".nav-button.is-active").evaluateAll((all) => all.map((b) => b.textContent));
      assert.deepEqual(await active(), ["常规设置"]);
      assert.equal(await page.locator(".settings-nav").getAttribute("aria-label"), "设置分类");
      await page.click('.nav-button[data-target="settings-about"]');
      assert.deepEqual(await active(), ["关于"]);
      // Smooth scrolling ends with the section at the top, or at the end of the page when the
      // section is too near the end to get there.
      await page.waitForFunction(() => {
        const area = document.getElementById("scroll-area");
        const top =
          document.getElementById("settings-about").getBoundingClientRect().top -
          area.getBoundingClientRect().top;
        const atEnd = area.scrollTop >= area.scrollHeight - area.clientHeight - 1;
        return area.scrollTop > 0 && (Math.abs(top) < 30 || atEnd);
      });
      await page.click('.nav-button[data-target="settings-general"]');
      assert.deepEqual(await active(), ["常规设置"]);
    });
  });

  test("the certificate dialog opens from settings and closes by cancel, backdrop and confirm", async () => {
    await withPage({}, async (handle) => {
      const { page } = handle;
      await page.click("#settings");
      const dialog = page.locator("#certificate-modal");
      assert.equal(await dialog.getAttribute("role"), "dialog");
      assert.equal(await dialog.getAttribute("aria-modal"), "true");
      assert.equal(await dialog.getAttribute("aria-label"), "移除本地证书");

      await page.click("#remove-certificate");
      assert.equal(await dialog.isVisible(), true);
      assert.equal(await text(page, ".modal-card h3"), "移除本地证书");
      assert.equal(
        await text(page, ".modal-card p:not(.modal-note)"),
        "确定移除 Vantro 加速器创建的本地根证书吗？"
      );
      assert.equal(await text(page, ".modal-note"), "下次启动加速时需要重新创建并信任证书。");
      await page.click("#certificate-cancel");
      assert.equal(await dialog.isVisible(), false);

      await page.click("#remove-certificate");
      await page.mouse.click(8, 200);
      assert.equal(await dialog.isVisible(), false);
      assert.deepEqual(await handle.sent(), []);

      await page.click("#remove-certificate");
      await page.locator(".modal-card").click({ position: { x: 20, y: 20 } });
      assert.equal(await dialog.isVisible(), true, "a click on the card closed the dialog");
      await page.click("#certificate-confirm");
      assert.equal(await dialog.isVisible(), false);
      assert.deepEqual(await handle.sent(), [{ action: "remove-certificate" }]);
      await expectSettingsOpen(page, true);
    });
  });

  test("Escape closes the dialog first, then leaves the settings page", async () => {
    await withPage({}, async (handle) => {
      const { page } = handle;
      await page.click("#settings");
      await page.click("#remove-certificate");
      await page.keyboard.press("Escape");
      assert.equal(await isVisible(page, "#certificate-modal"), false);
      await expectSettingsOpen(page, true);
      await page.keyboard.press("Escape");
      await expectSettingsOpen(page, false);
      await page.keyboard.press("Escape");
      await expectSettingsOpen(page, false);
      assert.deepEqual(await handle.sent(), []);
    });
  });
});
