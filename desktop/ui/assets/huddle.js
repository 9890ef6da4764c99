// The huddle window's page: follows the huddle window's updates.
import { invoke, channel, errorText } from "./bridge.js";

const root = document.getElementById("root");
const status = document.createElement("p");
status.className = "status";
status.textContent = "Connecting to the huddle…";
const updates = document.createElement("ul");
updates.className = "updates";
const title = document.createElement("h1");
title.textContent = "Huddle";
root.append(title, status, updates);

function note(text) {
  const li = document.createElement("li");
  li.textContent = text;
  updates.append(li);
}

invoke("huddle_window_watch", {
  updates: channel((update) => {
    if (update && update.kind === "savedDownloadsChanged") note("Saved downloads changed.");
    else note(JSON.stringify(update));
  }),
}).then(
  () => { status.textContent = "Waiting for the huddle. Audio huddles are not part of this build yet."; },
  (e) => { status.textContent = errorText(e); },
);
