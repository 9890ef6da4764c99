// Exercises the bridge from a real page: a JSON command, a raw-body command with headers, a
// channel, an event, and a streamed custom-scheme response. Each result lands in the DOM.
window.addEventListener("DOMContentLoaded", function () {
  var shell = window.__WEBSHELL__;
  var show = function (id, text) { document.getElementById(id).textContent = text; };
  var fail = function (id) { return function (e) { show(id, "error: " + (e instanceof Error ? e.message : JSON.stringify(e))); }; };

  shell.invoke("greet", { name: "shell" }).then(function (r) { show("answer", r.greeting); }, fail("answer"));

  shell.invoke("raw_echo", new Uint8Array([1, 2, 3]), { headers: { "x-chunk-offset": "7" } })
    .then(function (buf) { show("raw", new TextDecoder().decode(buf).slice(0, 3)); }, fail("raw"));

  var got = [];
  var channel = new shell.Channel(function (m) {
    got.push(typeof m === "object" ? m.n + ":" + m.pad.length : m);
    if (got.length === 3) show("channel", got.join(","));
  });
  shell.invoke("ticker", { onEvent: channel }).catch(fail("channel"));

  shell.listen("probe-event", function (e) { show("event", e.event + "=" + e.payload); })
    .then(function () { return shell.invoke("fire", {}); }).catch(fail("event"));

  fetch("probe-media://localhost/track").then(function (r) { return r.text(); })
    .then(function (t) { show("media", t); }, fail("media"));
});
