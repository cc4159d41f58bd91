// Applies the stored theme before the first paint, so the page never flashes
// the other one. A separate file, not an inline script: the page's policy runs
// scripts from its own origin only.
(function () {
  try {
    var theme = window.localStorage.getItem("theme") || "system";
    if (theme === "system") {
      theme = window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
    }
    var root = document.documentElement;
    root.classList.remove("light", "dark");
    root.classList.add(theme);
    if (theme === "light" || theme === "dark") root.style.colorScheme = theme;
  } catch (e) {
    // No storage: the page stays unthemed until the interface takes over.
  }
})();
