"use strict";

// The setup page: three pages (welcome, progress, complete) driven by the native side's
// messages; the only check done here is that a path was entered.
const state = {
  installing: false,
};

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
  for (const page of ["welcome-page", "progress-page", "complete-page"]) {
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
  byId("install").disabled = true;
  showPage("progress-page");
  send("install", { path, desktop: byId("desktop-shortcut").checked });
}

function handleMessage(message) {
  if (!message || typeof message !== "object") {
    return;
  }
  switch (message.type) {
    case "ready":
      byId("install-path").value = message.path || "";
      byId("version").textContent = "版本 " + (message.version || "");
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
      showPage("complete-page");
      break;
    case "error":
      state.installing = false;
      byId("install").disabled = false;
      showPage("welcome-page");
      showToast(message.message || "安装失败，请重试");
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
      showToast("正在安装，请等待安装完成");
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
