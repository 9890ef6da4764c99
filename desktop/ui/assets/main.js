// The main window's page: an overview of what this build offers, its settings, and the command
// console of the developer menu. Tabs answer the native menu and keys ("wendle:" events).
import { invoke, channel, listen, errorText, uuid } from "./bridge.js";
import { CommandConsole } from "./console.js";

const root = document.getElementById("root");
const toastRoot = document.getElementById("wendle-toast-root");

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (v !== false && v !== undefined) e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

function toast(text, kind = "info") {
  const t = el("div", { class: `toast ${kind}`, role: "status" }, text);
  toastRoot.append(t);
  setTimeout(() => t.remove(), 6000);
}

async function attempt(command, args, onAnswer) {
  try {
    const answer = await invoke(command, args);
    if (onAnswer) onAnswer(answer);
    return answer;
  } catch (error) {
    toast(`${command}: ${errorText(error)}`, "error");
    return undefined;
  }
}

// ---- tabs ------------------------------------------------------------------------------------

const tabs = [];
let active = null;
const visited = [];
let visitIndex = -1;
const strip = el("nav", { class: "tabs", role: "tablist", "aria-label": "Views" });
const panels = el("main", { class: "panels" });

function addTab(id, title, build, closable) {
  const existing = tabs.find((t) => t.id === id);
  if (existing) return activate(existing.id);
  const panel = el("section", { id: `panel-${id}`, class: "panel", role: "tabpanel", hidden: true });
  const button = el("button", { class: "tab", role: "tab", type: "button", "data-tab": id,
    onclick: () => activate(id) }, title);
  if (closable) {
    button.append(el("span", { class: "close", "aria-label": `Close ${title}`,
      onclick: (e) => { e.stopPropagation(); closeTab(id); } }, "×"));
  }
  const tab = { id, title, panel, button, closable, context: build(panel) };
  tabs.push(tab);
  strip.append(button);
  panels.append(panel);
  activate(id);
}

function activate(id, fromHistory = false) {
  const tab = tabs.find((t) => t.id === id);
  if (!tab) return;
  for (const t of tabs) {
    t.panel.hidden = t !== tab;
    t.button.setAttribute("aria-selected", String(t === tab));
  }
  active = tab;
  if (!fromHistory) {
    visited.splice(visitIndex + 1);
    visited.push(id);
    visitIndex = visited.length - 1;
  }
  if (tab.context && tab.context.focus) tab.context.focus();
}

function closeTab(id) {
  const i = tabs.findIndex((t) => t.id === id);
  if (i < 0 || !tabs[i].closable) return false;
  const [tab] = tabs.splice(i, 1);
  tab.button.remove();
  tab.panel.remove();
  if (active === tab) activate(tabs[Math.max(0, i - 1)].id);
  return true;
}

function step(delta) {
  const i = tabs.indexOf(active);
  activate(tabs[(i + delta + tabs.length) % tabs.length].id);
}

function historyStep(delta) {
  let next = visitIndex + delta;
  while (next >= 0 && next < visited.length && !tabs.some((t) => t.id === visited[next])) next += delta;
  if (next < 0 || next >= visited.length) return;
  visitIndex = next;
  activate(visited[next], true);
}

// ---- overview --------------------------------------------------------------------------------

function card(title, ...body) {
  return el("article", { class: "card" }, el("h2", {}, title), ...body);
}

function field(label, id) {
  return el("div", { class: "field" }, el("span", { class: "label" }, label),
    el("span", { class: "value", id }, "…"));
}

function buildOverview(panel) {
  const links = el("ul", { id: "deep-links", class: "list" });
  const qrOut = el("div", { id: "qr-output", class: "qr" });
  const qrValue = el("input", { id: "qr-value", type: "text", value: "https://zivazozud.com",
    "aria-label": "Text to encode" });
  const qrVariant = el("select", { id: "qr-variant", "aria-label": "Colours" },
    el("option", { value: "light" }, "Light"), el("option", { value: "dark" }, "Dark"));
  const awake = el("input", { id: "keep-awake", type: "checkbox" });
  const unread = el("input", { id: "unread-dot", type: "checkbox" });
  const notifyState = el("span", { id: "notification-outcome", class: "value" }, "");

  if (document.documentElement.dataset.onboarding === "intro") {
    const intro = card("Welcome to VORLA Vozu",
      el("p", {}, "This build shows the desktop application's frame: its windows, menus, " +
        "notifications, deep links and the command console. Communities, huddles, agents " +
        "and vuvi compute arrive with their own parts of the application."),
      el("button", { type: "button", class: "primary", onclick: () => {
        try { localStorage.setItem("wendle:onboarded", "1"); } catch (e) { /* private mode */ }
        intro.remove();
      } }, "Get started"));
    panel.append(intro);
  }

  panel.append(
    el("div", { class: "grid" },
      card("This application",
        field("Version", "app-version"), field("Build", "build-identity"),
        field("Clock", "hour-cycle"), field("Idle for", "idle-seconds")),
      card("Deep links",
        el("p", { class: "hint" }, "Links of the form zivazozud-desktop://… arrive here."), links),
      card("Notifications",
        el("button", { type: "button", id: "notify", onclick: () => sendNotification(notifyState) },
          "Send a test notification"), notifyState),
      card("System",
        el("label", { class: "toggle" }, awake, " Keep this computer awake"),
        el("label", { class: "toggle" }, unread, " Show the unread indicator")),
      card("QR code", el("div", { class: "row" }, qrValue, qrVariant,
        el("button", { type: "button", onclick: () => renderQr(qrValue.value, qrVariant.value, qrOut) },
          "Render")), qrOut),
      card("Windows",
        el("button", { type: "button", onclick: () =>
          attempt("huddle_window_open", { view: { title: "Huddle" }, actions: channel(() => {}) }) },
          "Open the huddle window"),
        el("button", { type: "button", onclick: () => attempt("vuvi_compute_widget_open", {}) },
          "Open the compute widget")),
    ),
  );

  attempt("plugin:app|version", {}, (v) => { panel.querySelector("#app-version").textContent = v; });
  attempt("get_build_identity", {}, (b) => {
    panel.querySelector("#build-identity").textContent =
      b.revision ? `${b.revision.slice(0, 12)} (${b.state})` : `unknown (${b.state})`;
  });
  attempt("system_hour_cycle", {}, (h) => {
    panel.querySelector("#hour-cycle").textContent =
      h === "h12" ? "12-hour" : h === "h23" ? "24-hour" : "not known";
  });
  const idle = () => invoke("get_os_idle_seconds", {}).then((s) => {
    panel.querySelector("#idle-seconds").textContent = s === null ? "not known" : `${s} s`;
  }, () => {});
  idle();
  setInterval(idle, 5000);

  const takeLinks = () => attempt("deep_link_take", {}, (list) => {
    for (const link of list) links.append(el("li", {}, link));
  });
  invoke("deep_link_watch", { onEvent: channel(() => takeLinks()) }).then(takeLinks, (e) =>
    toast(`deep links: ${errorText(e)}`, "error"));

  awake.addEventListener("change", () => attempt("keep_awake_set", { hold: awake.checked })
    .then((r) => { if (r === undefined) awake.checked = false; }));
  unread.addEventListener("change", () => attempt("unread_indicator_set", { unread: unread.checked }));
  return null;
}

async function sendNotification(out) {
  const id = uuid();
  out.textContent = "sent…";
  const events = channel((response) => {
    out.textContent = response.kind + (response.error ? `: ${response.error}` : "");
  });
  await attempt("request_notification_access", {});
  await attempt("notification_show", { id, title: "VORLA Vozu", body: "Notifications work.",
    onEvent: events });
}

async function renderQr(value, variant, out) {
  const svg = await attempt("qr_code", { value, variant });
  if (svg === undefined) return;
  const url = URL.createObjectURL(new Blob([svg], { type: "image/svg+xml" }));
  out.replaceChildren(el("img", { src: url, alt: `QR code of ${value}`, width: 240, height: 240 }));
}

// ---- settings --------------------------------------------------------------------------------

function buildSettings(panel) {
  const inspector = el("input", { id: "web-inspector", type: "checkbox" });
  const dock = el("span", { id: "dock-permission", class: "value" }, "…");
  const notifications = el("span", { id: "notification-permission", class: "value" }, "…");
  panel.append(card("Settings",
    el("label", { class: "toggle" }, inspector, " Web Inspector (beta builds)"),
    el("div", { class: "field" }, el("span", { class: "label" }, "Badge permission"), dock),
    el("div", { class: "field" }, el("span", { class: "label" }, "Notifications"), notifications),
    el("button", { type: "button", onclick: () => attempt("update_restart", {}) },
      "Restart to update")));
  invoke("web_inspector", {}).then((on) => {
    if (on === null) inspector.disabled = true;
    else inspector.checked = on;
  }, () => { inspector.disabled = true; });
  inspector.addEventListener("change", () =>
    attempt("web_inspector", { enabled: inspector.checked }));
  attempt("dock_permission", { request: false }, (p) => { dock.textContent = p; });
  attempt("notification_permission_state", {}, (p) => { notifications.textContent = p; });
  return null;
}

function openConsole() {
  addTab("console", "Console", (panel) => new CommandConsole(panel), true);
}

// ---- frame -----------------------------------------------------------------------------------

function buildFrame() {
  const controls = window.__WENDLE_WINDOW_CONTROLS__ || {};
  const titlebar = el("header", { id: "titlebar", class: "titlebar" },
    el("img", { src: "/favicon.png", alt: "", width: 18, height: 18 }),
    el("span", { class: "product" }, "VORLA Vozu"),
    el("span", { class: "spacer" }),
    controls.maximize ? el("button", { type: "button", class: "window-button", title: "Maximize",
      onclick: () => invoke("plugin:window|internal_toggle_maximize", {}) }, "□") : null,
    el("button", { type: "button", id: "open-console", class: "window-button",
      title: "Command console", onclick: openConsole }, ">_"));
  titlebar.addEventListener("dblclick", (e) => {
    if (e.target === titlebar || e.target.classList.contains("product"))
      attempt("title_bar_double_click", {});
  });
  titlebar.addEventListener("mousedown", (e) => {
    if (e.button === 0 && e.detail === 1 && (e.target === titlebar || e.target.classList.contains("spacer")))
      invoke("plugin:window|start_dragging", {}).catch(() => {});
  });
  root.append(titlebar, strip, panels);
}

function nativeRequests() {
  window.addEventListener("wendle:close-active-tab", (e) => {
    if (active && active.closable) {
      closeTab(active.id);
      e.preventDefault();
    }
  });
  window.addEventListener("wendle:close-all-tabs", (e) => {
    for (const t of [...tabs]) closeTab(t.id);
    e.preventDefault();
  });
  window.addEventListener("wendle:next-tab", () => step(1));
  window.addEventListener("wendle:previous-tab", () => step(-1));
  window.addEventListener("wendle:history-back", () => historyStep(-1));
  window.addEventListener("wendle:history-forward", () => historyStep(1));
  window.addEventListener("wendle:open-settings", () =>
    addTab("settings", "Settings", buildSettings, true));
  window.addEventListener("wendle:open-console", openConsole);
}

function backendEvents() {
  listen("media-menu-download", (e) =>
    toast(e.payload === null ? "The download failed." : `Saved ${e.payload} to Downloads.`));
  listen("saved-downloads-changed", () => toast("Saved downloads changed."));
  listen("relay-refusal", (e) => toast(`The relay refused: ${JSON.stringify(e.payload)}`, "error"));
  listen("credential-pair-request", () => toast("A command-line tool asks to pair."));
}

buildFrame();
addTab("overview", "Overview", buildOverview, false);
nativeRequests();
backendEvents();
window.__WENDLE_APP_READY__ = true;
window.dispatchEvent(new Event("wendle:app-ready"));
