// Route addresses of the interface in the real `quillmesh` window: whatever
// path of the program's origin the window is sent to, the shell serves the
// page, the page finds its scripts and stylesheet (it names them by absolute
// paths) and the interface renders. The program listens on 127.0.0.1:11111,
// so this test locks that port in CTest.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { closeWindow, makeHome, quillmeshPath, startDisplay, startWindow, waitFor } from "./desktop_harness.mjs";
import { DEADLINE_MS, stopProcess } from "./harness.mjs";

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await stopProcess(display.process);
});

test("every route address renders the interface, its files loaded from the program's origin", async () => {
  const window = await startWindow(quillmeshPath, makeHome().home, display.display);
  const { driver } = window;
  try {
    for (const route of ["/some/route", "/servers/1/edit/", "/clients?selected=2#details", "/"]) {
      const address = `quillmesh://localhost${route}`;
      await driver.command("POST", "/url", { url: address });
      assert.equal(await driver.url(), address);
      // The interface's own heading, drawn by its script with its stylesheet
      // applied (the stylesheet takes the body's default margin away).
      const shown = await waitFor(() => driver.execute(`
        const heading = [...document.querySelectorAll("h1, h2")].find((h) => h.textContent.trim() === "Overview");
        if (!heading) return null;
        return {
          margin: getComputedStyle(document.body).margin,
          files: [...document.querySelectorAll("script[src], link[href]")].map((e) => e.src || e.href),
        };`), DEADLINE_MS, `the interface at ${address}`);
      assert.equal(shown.margin, "0px", `the stylesheet applies at ${address}`);
      // The page's files, wherever it is shown: the theme script and the
      // bundles at the origin's top, never below the route's path.
      assert.ok(shown.files.includes("quillmesh://localhost/theme-init.js"), shown.files.join(" "));
      assert.ok(shown.files.some((name) => /^quillmesh:\/\/localhost\/assets\/[^/]+\.css$/.test(name)), shown.files.join(" "));
      for (const name of shown.files) assert.match(name, /^quillmesh:\/\/localhost\/(assets\/)?[^/]+$/, `${name} at ${address}`);
    }
    // The page's calls pass from a route address as from the start page.
    assert.equal((await driver.invoke("get_servers")).ok.success, true);
  } finally {
    assert.equal((await closeWindow(window)).status, 0);
  }
});
