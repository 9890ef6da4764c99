// Ends the launch overlay once the application page reports that it is ready (or after a few
// seconds at most), makes the page interactive and shows the main window, which the
// application creates hidden.
(function () {
  var finished = false;
  function finish() {
    if (finished) return;
    finished = true;
    var overlay = document.getElementById("wendle-launch");
    if (overlay) overlay.remove();
    ["root", "wendle-toast-root"].forEach(function (id) {
      var el = document.getElementById(id);
      if (el) el.inert = false;
    });
    var shell = window.__WEBSHELL__;
    if (shell) shell.invoke("plugin:window|show", {}).catch(function () {});
  }
  if (window.__WENDLE_APP_READY__) finish();
  else window.addEventListener("wendle:app-ready", finish, { once: true });
  setTimeout(finish, 5000);
})();
