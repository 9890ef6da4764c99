// Asks the backend for a greeting through the bridge and shows the answer.
window.addEventListener("DOMContentLoaded", function () {
  var el = document.getElementById("answer");
  window.__WEBSHELL__.invoke("greet", { name: "shell" }).then(function (r) {
    el.textContent = r.greeting;
  }, function (e) {
    el.textContent = "error: " + JSON.stringify(e);
  });
});
