"use strict";

// The setup page: welcome, progress and complete, and for an existing installation the
// uninstall pages, driven by the native side's messages; the only check done here is that a
// path was entered.
const state = {
  installing: false, // an installation or an uninstall runs
  task: "install", // which one: "install" or "uninstall"
};

const PAGES = ["welcome-page", "progress-page", "complete-page", "uninstall-page", "uninstalled-page"];

const TOAST_DURATION_MS = 4000;
const SPLASH_FADE_MS = 350;
let toastTimer = 0;

function byId(id) {
  return document.getElementById(id);
}

// Posts one action to the native side; outside the setup window there is no channel and
// nothing is sent.
function send(action, extra) {
  const chrome = window.chrome;
  if (!chrome || !chrome.webview) {
    return;
  }
  chrome.webview.postMessage(Object.assign({ action }, extra));
}

function showToast(message) {
  const toast = byId("toast");
  toast.textContent = message;
  toast.classList.remove("is-hidden");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => toast.classList.add("is-hidden"), TOAST_DURATION_MS);
}

function showPage(id) {
  for (const page of PAGES) {
    byId(page).classList.toggle("is-hidden", page !== id);
  }
}

function removeSplash() {
  const splash = byId("splash");
  if (!splash || splash.classList.contains("leaving")) {
    return;
  }
  splash.classList.add("leaving");
  setTimeout(() => splash.remove(), SPLASH_FADE_MS);
}

function startInstall() {
  if (state.installing) {
    return;
  }
  const path = byId("install-path").value.trim();
  if (!path) {
    showToast("请选择安装位置");
    return;
  }
  state.installing = true;
  state.task = "install";
  byId("install").disabled = true;
  showProgress("正在安装 Vantro 加速器", "请稍候，安装期间请不要关闭窗口。");
  send("install", { path, desktop: byId("desktop-shortcut").checked });
}

function startUninstall() {
  if (state.installing) {
    return;
  }
  state.installing = true;
  state.task = "uninstall";
  byId("uninstall").disabled = true;
  showProgress("正在卸载 Vantro 加速器", "请稍候，卸载期间请不要关闭窗口。");
  send("uninstall", { removeCertificate: byId("remove-certificate").checked });
}

function showProgress(title, hint) {
  byId("progress-title").textContent = title;
  byId("progress-hint").textContent = hint;
  showPage("progress-page");
}

// A notice of the native side (what is still missing and how to get it); hidden when empty.
function showNotice(id, text) {
  const notice = byId(id);
  notice.textContent = text || "";
  notice.classList.toggle("is-hidden", !text);
}

function handleMessage(message) {
  if (!message || typeof message !== "object") {
    return;
  }
  switch (message.type) {
    case "ready":
      byId("install-path").value = message.path || "";
      byId("version").textContent = "版本 " + (message.version || "");
      byId("existing-path").textContent = message.installedPath || "";
      byId("uninstall-path").textContent = message.installedPath || "";
      byId("existing-install").classList.toggle("is-hidden", !message.installedPath);
      removeSplash();
      break;
    case "path":
      byId("install-path").value = message.path || "";
      break;
    case "status":
      byId("progress-status").textContent = message.message || "";
      break;
    case "installed":
      state.installing = false;
      byId("installed-path").textContent = message.path || "";
      showNotice("install-notice", message.notice);
      showPage("complete-page");
      break;
    case "uninstalled":
      state.installing = false;
      byId("uninstalled-path").textContent = message.path || "";
      showNotice("uninstall-notice", message.notice);
      showPage("uninstalled-page");
      break;
    case "error":
      state.installing = false;
      byId("install").disabled = false;
      byId("uninstall").disabled = false;
      if (state.task === "uninstall") {
        showPage("uninstall-page");
        showToast(message.message || "卸载失败，请重试");
      } else {
        showPage("welcome-page");
        showToast(message.message || "安装失败，请重试");
      }
      break;
    default:
      break;
  }
}

function isInsideControl(target) {
  return target instanceof Element && target.closest("button, input") !== null;
}

function registerHandlers() {
  byId("browse").addEventListener("click", () => send("browse"));
  byId("minimize").addEventListener("click", () => send("minimize"));
  byId("close").addEventListener("click", () => {
    if (state.installing) {
      showToast(state.task === "uninstall" ? "正在卸载，请等待卸载完成" : "正在安装，请等待安装完成");
      return;
    }
    send("close");
  });
  byId("install").addEventListener("click", startInstall);
  // Enter in the path field would submit the form and reload the page.
  byId("install-form").addEventListener("submit", (event) => event.preventDefault());
  byId("finish").addEventListener("click", () =>
    send("finish", { launch: byId("launch-after").checked })
  );
  byId("uninstall-open").addEventListener("click", () => showPage("uninstall-page"));
  byId("uninstall-back").addEventListener("click", () => showPage("welcome-page"));
  byId("uninstall").addEventListener("click", startUninstall);
  byId("uninstall-finish").addEventListener("click", () => send("finish", { launch: false }));
  byId("drag-region").addEventListener("mousedown", (event) => {
    if (event.button !== 0 || isInsideControl(event.target)) {
      return;
    }
    event.preventDefault();
    send("drag");
  });
  const chrome = window.chrome;
  if (chrome && chrome.webview) {
    chrome.webview.addEventListener("message", (event) => handleMessage(event.data));
  }
}

registerHandlers();
send("ready");
