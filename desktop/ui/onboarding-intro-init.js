// Marks the first launch so that the page can greet the user before anything else.
(function () {
  var seen = false;
  try { seen = window.localStorage.getItem("wendle:onboarded") === "1"; } catch (e) { seen = true; }
  document.documentElement.dataset.onboarding = seen ? "done" : "intro";
})();
