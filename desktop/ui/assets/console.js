// The command console: invokes any command the main view may call, with JSON arguments, and
// shows its answer and the messages of its channels. A line reads "<command> <json>"; every
// string "$channel" in the arguments becomes a new channel whose messages are shown.
import { invoke, channel, errorText } from "./bridge.js";

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

// Splits "name {json}" into the command and its arguments; throws with a readable message.
export function parseLine(line) {
  const text = line.trim();
  if (!text) throw new Error("Type a command, for example: get_build_identity {}");
  const space = text.search(/\s/);
  const command = space < 0 ? text : text.slice(0, space);
  const rest = space < 0 ? "" : text.slice(space).trim();
  let args = {};
  if (rest) {
    try {
      args = JSON.parse(rest);
    } catch (e) {
      throw new Error(`The arguments are not JSON: ${e.message}`);
    }
  }
  return { command, args };
}

function describeAnswer(value) {
  if (value instanceof ArrayBuffer) {
    const bytes = new Uint8Array(value);
    const head = Array.from(bytes.slice(0, 16), (b) => b.toString(16).padStart(2, "0")).join(" ");
    return `${bytes.length} bytes${bytes.length ? ": " + head + (bytes.length > 16 ? " …" : "") : ""}`;
  }
  return JSON.stringify(value, null, 2);
}

export class CommandConsole {
  constructor(container) {
    this.history = [];
    this.position = 0;
    this.count = 0;
    this.input = el("input", {
      id: "console-line",
      class: "console-line",
      type: "text",
      spellcheck: "false",
      autocomplete: "off",
      placeholder: 'command {"key": "value"}   (Enter runs it; "$channel" opens a channel)',
      "aria-label": "Command",
    });
    const run = el("button", { type: "button", class: "primary" }, "Run");
    const clear = el("button", { type: "button" }, "Clear");
    this.log = el("ol", { id: "console-log", class: "console-log", "aria-live": "polite" });
    container.append(
      el("div", { class: "console-bar" }, this.input, run, clear),
      el("p", { class: "hint" },
        "Examples: get_build_identity {} · system_hour_cycle {} · qr_code {\"value\": \"hello\", \"variant\": \"dark\"} · deep_link_watch {\"onEvent\": \"$channel\"}"),
      this.log,
    );
    run.addEventListener("click", () => this.submit());
    clear.addEventListener("click", () => this.log.replaceChildren());
    this.input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        this.submit();
      } else if (e.key === "ArrowUp" && this.position > 0) {
        this.input.value = this.history[--this.position];
        e.preventDefault();
      } else if (e.key === "ArrowDown" && this.position < this.history.length) {
        this.input.value = this.history[++this.position] ?? "";
        e.preventDefault();
      }
    });
  }

  focus() {
    this.input.focus();
  }

  entry(kind, title, body) {
    const item = el("li", { class: `entry ${kind}` }, el("span", { class: "title" }, title));
    if (body !== undefined) item.append(el("pre", {}, body));
    this.log.append(item);
    item.scrollIntoView({ block: "nearest" });
    return item;
  }

  // Replaces every "$channel" string with a channel that writes its messages to the log.
  withChannels(value, call) {
    if (value === "$channel") {
      const ch = channel((message) =>
        this.entry("channel", `#${call} channel message`, JSON.stringify(message, null, 2)));
      return ch;
    }
    if (Array.isArray(value)) return value.map((v) => this.withChannels(v, call));
    if (value && typeof value === "object") {
      const out = {};
      for (const [k, v] of Object.entries(value)) out[k] = this.withChannels(v, call);
      return out;
    }
    return value;
  }

  async submit() {
    const line = this.input.value;
    let parsed;
    try {
      parsed = parseLine(line);
    } catch (e) {
      this.entry("error", "Not sent", e.message);
      return;
    }
    this.history.push(line);
    this.position = this.history.length;
    this.input.value = "";
    const call = ++this.count;
    const args = this.withChannels(parsed.args, call);
    this.entry("call", `#${call} ${parsed.command}`, JSON.stringify(parsed.args));
    try {
      const answer = await invoke(parsed.command, args);
      this.entry("ok", `#${call} answer`, describeAnswer(answer));
    } catch (error) {
      this.entry("error", `#${call} error`, errorText(error));
    }
  }
}
