// The page side of the shell's bridge, injected before every page's own scripts.
// Invokes travel as fetch() requests to the IPC scheme: the command in the path, the arguments
// as a JSON body (or raw bytes), extra headers as given; the answer is JSON or bytes, and an
// error answer rejects the promise with its value. Channel messages and events come back as
// calls of deliver().
(function () {
  if (window.__WEBSHELL__) return;
  var PREFIX = "__CHANNEL__:";
  var nextId = 1;
  var callbacks = new Map();
  var channels = new Map();

  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, function (value) {
      if (once) callbacks.delete(id);
      return fn(value);
    });
    return id;
  }

  function Channel(onmessage) {
    this.id = nextId++;
    this.onmessage = onmessage || function () {};
    this.next = 0;
    this.pending = new Map();
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return PREFIX + this.id; };
  Channel.prototype.close = function () { channels.delete(this.id); };

  // Messages are handed on strictly in index order; a message whose payload is still being
  // fetched holds back the ones behind it.
  function settle(channel, index, message) {
    channel.pending.set(index, message);
    while (channel.pending.has(channel.next)) {
      var m = channel.pending.get(channel.next);
      channel.pending.delete(channel.next);
      channel.next++;
      try { channel.onmessage(m); } catch (e) { console.error(e); }
    }
  }

  function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    options = options || {};
    var raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    var headers = Object.assign({}, options.headers || {});
    headers["Content-Type"] = raw ? "application/octet-stream" : "application/json";
    return fetch("ipc://localhost/" + encodeURIComponent(cmd), {
      method: "POST",
      body: raw ? args : JSON.stringify(args),
      headers: headers,
    }).then(function (res) {
      var type = res.headers.get("Content-Type") || "";
      var body = type.indexOf("application/json") === 0
        ? res.text().then(function (t) { return t.length ? JSON.parse(t) : null; })
        : res.arrayBuffer();
      return body.then(function (value) {
        if (!res.ok) throw value;
        return value;
      });
    });
  }

  function deliver(msg) {
    if (msg.kind === "channel") {
      var channel = channels.get(msg.id);
      if (!channel) return;
      if (msg.fetch) {
        invoke("plugin:__channel__|fetch", {}, {
          headers: { "x-webshell-channel-id": String(msg.id), "x-webshell-channel-index": String(msg.index) },
        }).then(function (v) { settle(channel, msg.index, v); }, function (e) { console.error(e); });
      } else {
        settle(channel, msg.index, msg.message);
      }
    } else if (msg.kind === "event") {
      var cb = callbacks.get(msg.handler);
      if (cb) cb({ event: msg.event, id: msg.handler, payload: msg.payload });
    }
  }

  function listen(event, handler) {
    var id = transformCallback(handler);
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function () {
      return function () {
        callbacks.delete(id);
        return invoke("plugin:event|unlisten", { event: event, eventId: id });
      };
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload });
  }

  Object.defineProperty(window, "__WEBSHELL__", {
    value: Object.freeze({
      invoke: invoke, Channel: Channel, transformCallback: transformCallback,
      listen: listen, emit: emit, deliver: deliver,
    }),
    writable: false,
    configurable: false,
  });
})();
