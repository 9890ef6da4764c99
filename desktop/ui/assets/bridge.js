// The application's view of the shell bridge: commands, channels and events.
const shell = window.__WEBSHELL__;

export function invoke(command, args = {}, options) {
  return shell.invoke(command, args, options);
}

export function channel(onmessage) {
  return new shell.Channel(onmessage);
}

export function listen(event, handler) {
  return shell.listen(event, handler);
}

// The error value of a failed invoke as text.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return JSON.stringify(error);
}

// A random version-4 UUID.
export function uuid() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
