"use strict";

// The page renders what the native side publishes and sends it the user's actions; it keeps no
// data of its own beyond this render state.
const state = {
  running: false,
  busy: false,
  settingsOpen: false,
  steamChinaCm: false,
  // The last start that failed, with its cause: shown until the next start or state change
  // to running.
  failure: null,
};

const groupElements = {
  Store: "group-store",
  Account: "group-account",
  Community: "group-community",
};

const TOAST_DURATION_MS = 3500;
let toastTimer = 0;

function byId(id) {
  return document.getElementById(id);
}

function nativeChannel() {
  const chrome = window.chrome;
  return chrome && chrome.webview ? chrome.webview : null;
}

// Sends one action to the native side; without the channel (the page opened in an ordinary
// browser) nothing is sent and the user is told so. Returns whether the message went out.
function send(action, extra) {
  const channel = nativeChannel();
  if (!channel) {
    showToast("原生程序尚未连接");
    return false;
  }
  channel.postMessage(Object.assign({ action }, extra));
  return true;
}

function showToast(text) {
  const toast = byId("toast");
  toast.textContent = text;
  toast.classList.add("is-visible");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => toast.classList.remove("is-visible"), TOAST_DURATION_MS);
}

function setText(id, text) {
  byId(id).textContent = text;
}

function render() {
  const running = state.running;
  const busy = state.busy;
  const start = byId("start");
  start.disabled = busy;
  start.classList.toggle("is-running", running && !busy);
  const failed = state.failure !== null && !running && !busy;
  setText("start-text", busy ? "请稍候…" : running ? "停止加速" : failed ? "重试" : "启动加速");
  setText("status-text", busy ? "正在准备线路" : running ? "加速运行中" : "尚未启动");
  byId("status-pill").classList.toggle("is-running", running && !busy);
  setText("top-status", busy ? "正在检测可用线路" : running ? "本地加速运行中" : "本地网络工具");
  byId("topbar").classList.toggle("is-running", running && !busy);

  setText(
    "hero-title",
    running ? "Steam 加速正在运行" : failed ? "加速未能启动" : "让 Steam 页面顺畅加载"
  );
  byId("dashboard").classList.toggle("is-failed", failed);
  byId("hero-description").classList.toggle("is-hidden", failed);
  byId("start-failure").classList.toggle("is-hidden", !failed);
  byId("open-log").classList.toggle("is-hidden", !failed);
  if (state.failure) {
    setText("start-failure-message", state.failure.message);
    setText("start-failure-cause", state.failure.cause);
    // A known cause carries its own next step; otherwise the general one is shown.
    byId("start-failure-cause").classList.toggle("is-hidden", state.failure.cause === "");
    byId("start-failure-next").classList.toggle("is-hidden", state.failure.cause !== "");
  }
  setText(
    "hero-description",
    running
      ? "当前正在使用本地多线路反向代理。关闭窗口会自动停止并恢复 hosts。"
      : "自动检测 DNS 与 CDN 线路，保留多个可用 IP。停止后自动恢复系统配置。"
  );
  byId("steam-china-cm").checked = state.steamChinaCm;

  for (const card of document.querySelectorAll(".service[data-group]")) {
    const failed = card.querySelector(".service-status").textContent.includes("失败");
    card.classList.toggle("is-online", running && !failed);
    card.classList.toggle("is-offline", running && failed);
  }
}

function showSettings(open) {
  state.settingsOpen = open;
  byId("dashboard").classList.toggle("is-hidden", open);
  byId("settings-page").classList.toggle("is-hidden", !open);
  byId("back-dashboard").classList.toggle("is-hidden", !open);
  byId("settings").classList.toggle("is-active", open);
  setText("topbar-page", open ? "设置" : "免费 Steam 加速");
  const scrollArea = byId("scroll-area");
  scrollArea.classList.toggle("is-settings", open);
  scrollArea.scrollTop = 0;
}

function setDialogOpen(open) {
  byId("certificate-modal").classList.toggle("is-hidden", !open);
  if (open) {
    byId("certificate-cancel").focus();
  }
}

function isDialogOpen() {
  return !byId("certificate-modal").classList.contains("is-hidden");
}

function selectSettingsSection(button) {
  for (const other of document.querySelectorAll(".nav-button")) {
    const active = other === button;
    other.classList.toggle("is-active", active);
    if (active) {
      other.setAttribute("aria-current", "true");
    } else {
      other.removeAttribute("aria-current");
    }
  }
  byId(button.dataset.target).scrollIntoView({ behavior: "smooth", block: "start" });
}

function applyHealth(items) {
  if (!Array.isArray(items)) {
    return;
  }
  for (const item of items) {
    const id = item && groupElements[item.group];
    if (id && typeof item.text === "string") {
      setText(id, item.text);
    }
  }
}

function handleMessage(message) {
  if (!message || typeof message !== "object") {
    return;
  }
  switch (message.type) {
    case "state":
      state.running = Boolean(message.running);
      state.busy = Boolean(message.busy);
      state.steamChinaCm = Boolean(message.steamChinaCm);
      if (state.running) {
        state.failure = null;
      }
      render();
      break;
    case "health":
      applyHealth(message.items);
      render();
      break;
    case "log":
      setText("last-message", String(message.message ?? ""));
      break;
    case "start-failed":
      state.failure = {
        message: String(message.message ?? ""),
        cause: String(message.cause ?? ""),
      };
      render();
      break;
    case "error": {
      const text = String(message.message ?? "");
      setText("last-message", text);
      showToast(text);
      break;
    }
    default:
      break;
  }
}

// The window has no system title bar: a left press on the page's own bar moves the window,
// except on its buttons, which must keep their clicks.
function onTopbarMouseDown(event) {
  if (event.button !== 0 || event.target.closest("button")) {
    return;
  }
  event.preventDefault();
  send("drag");
}

function onKeyDown(event) {
  if (event.key !== "Escape") {
    return;
  }
  if (isDialogOpen()) {
    setDialogOpen(false);
  } else if (state.settingsOpen) {
    showSettings(false);
  }
}

function bindActions() {
  const plainActions = [
    "minimize",
    "maximize",
    "close",
    "open-store",
    "open-community",
    "open-market",
    "open-config",
    "open-log",
  ];
  for (const action of plainActions) {
    byId(action).addEventListener("click", () => send(action));
  }
  byId("start").addEventListener("click", () => {
    if (send(state.running ? "stop" : "start")) {
      state.failure = null;
      render();
    }
  });
  byId("refresh").addEventListener("click", () => {
    if (send("refresh-health")) {
      showToast("已刷新当前线路状态");
    }
  });
  byId("steam-china-cm").addEventListener("change", (event) =>
    send("toggle-steam-china", { enabled: event.target.checked })
  );
  byId("certificate-confirm").addEventListener("click", () => {
    setDialogOpen(false);
    send("remove-certificate");
  });

  byId("settings").addEventListener("click", () => showSettings(!state.settingsOpen));
  byId("back-dashboard").addEventListener("click", () => showSettings(false));
  byId("remove-certificate").addEventListener("click", () => setDialogOpen(true));
  byId("certificate-cancel").addEventListener("click", () => setDialogOpen(false));
  byId("certificate-backdrop").addEventListener("click", () => setDialogOpen(false));
  for (const button of document.querySelectorAll(".nav-button")) {
    button.addEventListener("click", () => selectSettingsSection(button));
  }
  byId("topbar").addEventListener("mousedown", onTopbarMouseDown);
  document.addEventListener("keydown", onKeyDown);
}

function init() {
  bindActions();
  const channel = nativeChannel();
  if (channel) {
    channel.addEventListener("message", (event) => handleMessage(event.data));
  }
  render();
}

init();
