// Chooses the light or dark palette before the first paint and follows the system's choice.
(function () {
  var media = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  function apply() {
    document.documentElement.dataset.theme = media && media.matches ? "dark" : "light";
  }
  apply();
  if (media && media.addEventListener) media.addEventListener("change", apply);
})();
