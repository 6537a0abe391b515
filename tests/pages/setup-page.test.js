// The setup program's page in Chromium, talking to a stand-in of the native channel.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, openPage, pauseClock } from "./support/page-harness.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.LUMORA_BUILD_DIR || path.resolve(here, "../../build");
// The build puts the five page files together here, as the setup window serves them.
const setupPageDir = path.join(buildDir, "setup-page");

const READY = { type: "ready", version: "0.4.0", path: "/home/ana/.local/share/Programs/VantroAccelerator" };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens the setup page (760 by 540 unless told), runs `body`, and checks that the page had no
// console error, exception, CSP violation or outside request meanwhile.
async function withSetupPage(options, body) {
  const handle = await openPage(browser, { folder: setupPageDir, width: 760, height: 540, ...options });
  try {
    await body(handle);
    assert.deepEqual(await handle.problems(), []);
  } finally {
    await handle.close();
  }
}

const text = (page, selector) => page.locator(selector).innerText();
const visible = (page, selector) => page.locator(selector).isVisible();
const visiblePages = async (page) => {
  const shown = [];
  for (const id of ["welcome-page", "progress-page", "complete-page", "uninstall-page", "uninstalled-page"]) {
    if (await visible(page, `#${id}`)) shown.push(id);
  }
  return shown;
};
const toast = async (page) => ((await visible(page, "#toast")) ? text(page, "#toast") : null);

describe("document", () => {
  test("has the fixed texts, ids, policy and splash until ready", async () => {
    await withSetupPage({}, async (handle) => {
      const { page } = handle;
      assert.equal(await page.title(), "Vantro 加速器安装向导");
      assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
      assert.equal(
        await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute("content"),
        "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'"
      );
      assert.equal(await page.locator("script:not([src])").count(), 0);
      assert.equal(await page.locator("style, [style]").count(), 0);
      assert.deepEqual(await handle.sent(), [{ action: "ready" }]);
      assert.equal(await visible(page, "#splash"), true);
      assert.equal(await text(page, "#splash"), "正在准备安装向导…");

      const expected = {
        "#drag-region .topbar-label": "安装向导",
        "#minimize": "−",
        "#close": "×",
        "#welcome-page h1": "安装 Vantro 加速器",
        "#welcome-page .lead": "让 Steam 商店、社区、市场和登录顺畅连接。",
        "label[for=install-path]": "安装位置",
        "#browse": "浏览",
        "#welcome-page .hint":
          "将在所选位置下创建 VantroAccelerator 文件夹。覆盖安装保留个人配置；安装时会请求一次管理员授权，放置加速所需的系统组件。",
        "#welcome-page .notice": "继续安装即表示你了解该软件是本地网络加速工具，并非 Steam 官方产品",
        "#install": "立即安装",
        ".footer": "Vantro 加速器 · 本地线路，顺畅连接",
      };
      for (const [selector, value] of Object.entries(expected)) {
        assert.equal(await text(page, selector), value, selector);
      }
      const hiddenTexts = {
        "#progress-page h1": "正在安装 Vantro 加速器",
        "#progress-status": "正在准备安装文件…",
        "#progress-page .hint": "请稍候，安装期间请不要关闭窗口。",
        "#complete-page .complete-mark": "✓",
        "#complete-page h1": "Vantro 加速器安装完成",
        "#complete-page .lead": "启动程序后，点击“启动加速”即可自动检测可用线路。",
        "#launch-after + span": "完成后立即启动 Vantro 加速器",
        "#finish": "完成",
        "#desktop-shortcut + span": "创建桌面快捷方式",
        "#uninstall-open": "卸载",
        "#uninstall-page h1": "卸载 Vantro 加速器",
        "#remove-certificate + span": "同时移除本地根证书（从系统和浏览器的信任中移除，需要管理员授权）",
        "#uninstall-back": "返回",
        "#uninstall": "卸载",
        "#uninstalled-page h1": "Vantro 加速器已卸载",
        "#uninstall-finish": "完成",
      };
      for (const [selector, value] of Object.entries(hiddenTexts)) {
        assert.equal(await page.locator(selector).textContent(), value, selector);
      }
      assert.equal(await page.locator("#minimize").getAttribute("aria-label"), "最小化");
      assert.equal(await page.locator("#close").getAttribute("aria-label"), "关闭");
      assert.equal(await page.locator("#drag-region img").getAttribute("alt"), "Vantro 加速器");
      assert.equal(await page.locator("#install-path").getAttribute("spellcheck"), "false");
      assert.equal(await page.locator("#desktop-shortcut").isChecked(), true);
      assert.equal(await page.locator("#launch-after").isChecked(), true);
      assert.equal(await page.locator("#remove-certificate").isChecked(), true);
      assert.deepEqual(await visiblePages(page), ["welcome-page"]);
      assert.equal(await visible(page, "#toast"), false);
    });
  });

  test("an existing installation is offered for removal, none is not", async () => {
    await withSetupPage({}, async (handle) => {
      const { page } = handle;
      await handle.deliver(READY);
      assert.equal(await visible(page, "#existing-install"), false);
      await handle.deliver({ ...READY, installedPath: "/home/ana/Apps/VantroAccelerator" });
      await page.locator("#splash").waitFor({ state: "detached" });
      assert.equal(await text(page, "#existing-path"), "/home/ana/Apps/VantroAccelerator");
      assert.equal(await visible(page, "#uninstall-open"), true);
      await handle.screenshot("setup-page-welcome-installed");
    });
  });

  test("ready fills the form and fades the splash out", async () => {
    await withSetupPage({}, async (handle) => {
      const { page } = handle;
      // The class that fades the splash is set at once; the element goes 350 ms later.
      const splashClass = await page.evaluate((ready) => {
        window.__fakeWebview.deliver(ready);
        return document.getElementById("splash").className;
      }, READY);
      assert.equal(splashClass, "splash leaving");
      assert.equal(await page.locator("#install-path").inputValue(), READY.path);
      assert.equal(await text(page, "#version"), "版本 0.4.0");
      await page.locator("#splash").waitFor({ state: "detached" });
      await handle.screenshot("setup-page-welcome");
    });
  });

  test("opened without the native channel it keeps the splash and sends nothing", async () => {
    await withSetupPage({ withChannel: false }, async ({ page }) => {
      await page.click("#install", { force: true });
      await page.click("#close", { force: true });
      assert.equal(await visible(page, "#splash"), true);
    });
  });
});

describe("actions", () => {
  test("buttons send their actions; a press on the top bar drags, on its buttons it does not", async () => {
    await withSetupPage({}, async (handle) => {
      const { page } = handle;
      await handle.deliver(READY);
      await page.locator("#splash").waitFor({ state: "detached" });
      await handle.clearSent();
      const steps = [
        [() => page.click("#browse"), [{ action: "browse" }]],
        [() => page.click("#minimize"), [{ action: "minimize" }]],
        [() => page.click("#close"), [{ action: "close" }]],
        [() => page.click("#drag-region .topbar-label"), [{ action: "drag" }]],
        [() => page.click("#drag-region", { position: { x: 400, y: 30 } }), [{ action: "drag" }]],
        [() => page.locator("#close").dispatchEvent("mousedown", { button: 0 }), []],
        [() => page.locator("#minimize").dispatchEvent("mousedown", { button: 0 }), []],
        [() => page.click("#drag-region .topbar-label", { button: "right" }), []],
      ];
      for (const [act, expected] of steps) {
        await act();
        assert.deepEqual(await handle.sent(), expected, act.toString());
        await handle.clearSent();
      }
    });
  });

  test("install sends the trimmed path and the desktop choice, once", async () => {
    await withSetupPage({}, async (handle) => {
      const { page } = handle;
      await pauseClock(page);
      await handle.deliver(READY);
      await page.clock.runFor(1000); // the splash fades out
      await page.fill("#install-path", "  /data/My Apps  ");
      await page.uncheck("#desktop-shortcut");
      await handle.clearSent();
      await page.click("#install");
      await page.locator("#install").dispatchEvent("click");
      assert.deepEqual(await handle.sent(), [{ action: "install", path: "/data/My Apps", desktop: false }]);
      assert.deepEqual(await visiblePages(page), ["progress-page"]);
      assert.equal(await page.locator("#install").isDisabled(), true);
      await handle.deliver({ type: "status", message: "正在解压并写入安装文件…" });
      assert.equal(await text(page, "#progress-status"), "正在解压并写入安装文件…");
      await handle.screenshot("setup-page-progress");

      // Close during the install only tells the user to wait.
      await handle.clearSent();
      await page.click("#close");
      assert.deepEqual(await handle.sent(), []);
      assert.equal(await toast(page), "正在安装，请等待安装完成");

      await handle.deliver({ type: "installed", path: "/data/My Apps/VantroAccelerator" });
      assert.deepEqual(await visiblePages(page), ["complete-page"]);
      assert.equal(await text(page, "#installed-path"), "/data/My Apps/VantroAccelerator");
      await handle.screenshot("setup-page-complete");
      await page.uncheck("#launch-after");
      await page.click("#finish");
      await page.click("#close");
      assert.deepEqual(await handle.sent(), [{ action: "finish", launch: false }, { action: "close" }]);
    });
  });

  test("what the installation could not do is shown on the complete page", async () => {
    await withSetupPage({}, async (handle) => {
      const { page } = handle;
      await pauseClock(page);
      await handle.deliver(READY);
      await page.clock.runFor(1000); // the splash fades out
      await page.click("#install");
      await handle.deliver({ type: "installed", path: READY.path, notice: "" });
      assert.equal(await visible(page, "#install-notice"), false);
      const notice =
        "已移除此前在另一位置的安装：/home/ana/old/VantroAccelerator\n启动加速需要一个由管理员安装的系统组件（特权辅助程序，" +
        "/usr/local/libexec/vantro-accelerator/vantro-privileged-helper）。管理员授权已取消，该组件没有安装；重新运行安装程序并完成授权即可补装。";
      await handle.deliver({ type: "installed", path: READY.path, notice });
      assert.deepEqual(await visiblePages(page), ["complete-page"]);
      // Each line of the notice on a line of its own.
      assert.equal(await text(page, "#install-notice"), notice);
      await handle.screenshot("setup-page-complete-notice");
    });
  });

  test("uninstall asks first, sends the certificate choice once and shows the result", async () => {
    await withSetupPage({}, async (handle) => {
      const { page } = handle;
      await pauseClock(page);
      await handle.deliver({ ...READY, installedPath: "/home/ana/Apps/VantroAccelerator" });
      await page.clock.runFor(1000); // the splash fades out
      await handle.clearSent();
      await page.click("#uninstall-open");
      assert.deepEqual(await visiblePages(page), ["uninstall-page"]);
      assert.equal(await text(page, "#uninstall-path"), "/home/ana/Apps/VantroAccelerator");
      await handle.screenshot("setup-page-uninstall");
      await page.click("#uninstall-back");
      assert.deepEqual(await visiblePages(page), ["welcome-page"]);
      assert.deepEqual(await handle.sent(), []);

      await page.click("#uninstall-open");
      await page.uncheck("#remove-certificate");
      await page.click("#uninstall");
      await page.locator("#uninstall").dispatchEvent("click");
      assert.deepEqual(await handle.sent(), [{ action: "uninstall", removeCertificate: false }]);
      assert.deepEqual(await visiblePages(page), ["progress-page"]);
      assert.equal(await text(page, "#progress-title"), "正在卸载 Vantro 加速器");
      assert.equal(await text(page, "#progress-hint"), "请稍候，卸载期间请不要关闭窗口。");
      await handle.clearSent();
      await page.click("#close");
      assert.deepEqual(await handle.sent(), []);
      assert.equal(await toast(page), "正在卸载，请等待卸载完成");

      // A failure returns to the uninstall page with the message; it can be tried again.
      await handle.deliver({ type: "error", message: "Vantro Accelerator is running; quit it first" });
      assert.deepEqual(await visiblePages(page), ["uninstall-page"]);
      assert.equal(await toast(page), "Vantro Accelerator is running; quit it first");
      await page.check("#remove-certificate");
      await page.click("#uninstall");
      assert.deepEqual(await handle.sent(), [{ action: "uninstall", removeCertificate: true }]);

      const notice = "管理员授权已取消，系统组件（特权辅助程序及其 polkit 动作）没有移除。可在终端中运行：sudo rm -f /usr/local/libexec/vantro-accelerator/vantro-privileged-helper /usr/share/polkit-1/actions/com.vantro.accelerator.local.policy";
      await handle.deliver({ type: "uninstalled", path: "/home/ana/Apps/VantroAccelerator", notice });
      assert.deepEqual(await visiblePages(page), ["uninstalled-page"]);
      assert.equal(await text(page, "#uninstalled-path"), "/home/ana/Apps/VantroAccelerator");
      assert.equal(await page.locator("#uninstall-notice").textContent(), notice);
      await page.clock.runFor(5000); // the error notice goes
      await handle.screenshot("setup-page-uninstalled");
      await handle.clearSent();
      await page.click("#uninstall-finish");
      assert.deepEqual(await handle.sent(), [{ action: "finish", launch: false }]);
    });
  });

  test("a blank path is refused in the page", async () => {
    await withSetupPage({}, async (handle) => {
      const { page } = handle;
      await pauseClock(page);
      await handle.deliver({ ...READY, path: "" });
      await page.clock.runFor(1000); // the splash fades out
      for (const blank of ["", "   \t  "]) {
        await page.fill("#install-path", blank);
        await handle.clearSent();
        await page.click("#install");
        assert.deepEqual(await handle.sent(), []);
        assert.equal(await toast(page), "请选择安装位置");
        assert.deepEqual(await visiblePages(page), ["welcome-page"]);
      }
      // Enter in the field neither installs nor reloads the page.
      await page.fill("#install-path", "/data");
      await page.press("#install-path", "Enter");
      assert.deepEqual(await handle.sent(), []);
      assert.equal(await page.locator("#install-path").inputValue(), "/data");
    });
  });

  test("an error returns to the welcome page with the message, keeping the inputs", async () => {
    await withSetupPage({}, async (handle) => {
      const { page } = handle;
      await pauseClock(page);
      await handle.deliver(READY);
      await page.clock.runFor(1000); // the splash fades out
      await page.fill("#install-path", "relative/place");
      await page.click("#install");
      for (const [message, shown] of [
        ["请选择有效的绝对安装路径", "请选择有效的绝对安装路径"],
        ["", "安装失败，请重试"],
      ]) {
        await handle.deliver({ type: "error", message });
        assert.deepEqual(await visiblePages(page), ["welcome-page"]);
        assert.equal(await toast(page), shown);
        assert.equal(await page.locator("#install").isDisabled(), false);
        assert.equal(await page.locator("#install-path").inputValue(), "relative/place");
      }
      await handle.screenshot("setup-page-error");
      // After an error the install and close buttons work again.
      await handle.clearSent();
      await page.click("#close");
      await page.fill("#install-path", "/data");
      await page.click("#install");
      assert.deepEqual(await handle.sent(), [
        { action: "close" },
        { action: "install", path: "/data", desktop: true },
      ]);
    });
  });

  test("the picker's path replaces what was typed", async () => {
    await withSetupPage({}, async (handle) => {
      const { page } = handle;
      await handle.deliver(READY);
      await page.fill("#install-path", "/typed");
      await handle.deliver({ type: "path", path: "/picked/\"odd\" \\ name/VantroAccelerator" });
      assert.equal(await page.locator("#install-path").inputValue(), "/picked/\"odd\" \\ name/VantroAccelerator");
    });
  });
});

describe("notice timing", () => {
  test("a second notice replaces the first and stays the full 4000 ms", async () => {
    await withSetupPage({}, async (handle) => {
      const { page } = handle;
      // A paused fake clock: only runFor moves the page's timers, however slow the machine.
      await pauseClock(page);
      await handle.deliver(READY);
      await handle.deliver({ type: "error", message: "first" });
      await page.clock.runFor(2500);
      await handle.deliver({ type: "error", message: "second" });
      assert.equal(await toast(page), "second");
      // The first notice's timer would have hidden it by now.
      await page.clock.runFor(3900);
      assert.equal(await toast(page), "second");
      await page.clock.runFor(200);
      await page.locator("#toast").waitFor({ state: "hidden" });
    });
  });
});

describe("layout", () => {
  // Width, height, whether the top-bar label shows, whether the action row stacks.
  const sizes = [
    [760, 540, true, false],
    [480, 360, false, true],
    [1140, 810, true, false],
  ];
  for (const [width, height, labelShown, stacked] of sizes) {
    test(`fits ${width}x${height}`, async () => {
      await withSetupPage({ width, height }, async (handle) => {
        const { page } = handle;
        await handle.deliver(READY);
        await page.locator("#splash").waitFor({ state: "detached" });
        assert.equal(await visible(page, ".topbar-label"), labelShown);
        const direction = await page.locator("#welcome-page .action-row").evaluate((row) => getComputedStyle(row).flexDirection);
        assert.equal(direction, stacked ? "column" : "row");
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
        assert.equal(overflow, false);
        const install = await page.locator("#install").boundingBox();
        assert.ok(install.width >= 110, `install button ${install.width} px wide`);
        const close = await page.locator("#close").boundingBox();
        assert.deepEqual([close.width, close.height], [34, 34]);
        await handle.screenshot(`setup-page-${width}x${height}`);
      });
    });
  }
});
