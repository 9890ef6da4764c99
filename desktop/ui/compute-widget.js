// The compute widget's page: a small activity display of the vuvi compute feature, its status,
// and a settings section with the button that closes the widget.
const shell = window.__WEBSHELL__;
const canvas = document.getElementById("display");
const status = document.getElementById("widget-status");
const toggle = document.getElementById("settings-toggle");
const settings = document.getElementById("widget-settings");
const ctx = canvas.getContext("2d");
const samples = new Array(48).fill(0);

function draw() {
  const w = canvas.width, h = canvas.height;
  const dark = document.documentElement.dataset.theme === "dark";
  ctx.fillStyle = dark ? "#101010" : "#f1f1f2";
  ctx.fillRect(0, 0, w, h);
  ctx.strokeStyle = dark ? "#2a2a2a" : "#d8d8dc";
  for (let y = h / 4; y < h; y += h / 4) {
    ctx.beginPath(); ctx.moveTo(0, y); ctx.lineTo(w, y); ctx.stroke();
  }
  ctx.strokeStyle = "#1d6fd8";
  ctx.lineWidth = 2;
  ctx.beginPath();
  samples.forEach((v, i) => {
    const x = (i / (samples.length - 1)) * w, y = h - 8 - v * (h - 16);
    if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
  });
  ctx.stroke();
}

function refresh() {
  shell.invoke("vuvi_compute_widget_status", {}).then(
    (s) => { status.textContent = JSON.stringify(s); samples.push(1); samples.shift(); draw(); },
    (e) => { status.textContent = typeof e === "string" ? e : JSON.stringify(e); samples.push(0); samples.shift(); draw(); },
  );
}

toggle.addEventListener("click", () => {
  settings.hidden = !settings.hidden;
  toggle.setAttribute("aria-expanded", String(!settings.hidden));
});
document.getElementById("close-widget").addEventListener("click", () => {
  shell.invoke("plugin:window|close", {}).catch(() => {});
});
draw();
refresh();
setInterval(refresh, 5000);
