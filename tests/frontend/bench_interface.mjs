// Measures the interface in Chromium over the built bundle: the time from
// navigation to the Overview, and the time the events card takes from the
// arrival of 200 events to their rows on screen. Prints one JSON line.
//   node tests/frontend/bench_interface.mjs [--runs N]
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startInterfaceServer } from "./interface_server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, "../..");
const { chromium } = createRequire(path.join(sourceDir, "frontend", "package.json"))("playwright-core");
const bundleDir = path.resolve(process.env.QM_FRONTEND_BUNDLE ?? path.join(sourceDir, "frontend", "dist", "client"));
const runsFlag = process.argv.indexOf("--runs");
const runs = runsFlag > 0 ? Number(process.argv[runsFlag + 1]) : 5;

const eventsOf = (generation) => Array.from({ length: 200 }, (_, i) => {
  const ms = (Date.now() - i * 60_000).toString(16).padStart(12, "0");
  return {
    id: `${ms.slice(0, 8)}-${ms.slice(8)}-7000-8${String(generation).padStart(3, "0")}-${String(i).padStart(12, "0")}`,
    source: ["Gateway", "Desktop", "Connector", "System"][i % 4],
    eventType: i % 2 ? "server.updated" : "client.connector.installed",
    payload: JSON.stringify({ id: `id-${i}`, name: `Server ${i}` }),
  };
});

// The events are held back until the page asks for them, so that their
// arrival can be timed apart from the page's start; each reading brings 200
// other events.
let releaseEvents;
let generation = 0;
const backend = {
  async call(name) {
    if (name === "get_system_events") {
      await new Promise((resolve) => {
        releaseEvents = resolve;
      });
      generation += 1;
      return { success: true, data: eventsOf(generation) };
    }
    if (name === "get_servers") return { success: true, data: { servers: [] } };
    if (name === "get_server_templates") return { success: true, data: { templates: [] } };
    if (name === "scan_clients") return { success: true, data: { clients: [] } };
    if (name === "check_for_updates") {
      return { success: true, data: { hasUpdate: false, currentVersion: "0.0.39", availableVersion: "0.0.39", releaseDate: "", releaseNotes: "" } };
    }
    return { success: true, data: null };
  },
};

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const server = await startInterfaceServer({ root: bundleDir, backend });
const browser = await chromium.launch({
  executablePath: process.env.QM_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const toOverview = [];
const coldRender = [];
const warmRender = [];
try {
  for (let run = 0; run < runs; run++) {
    const context = await browser.newContext({ viewport: { width: 1200, height: 1000 } });
    await context.exposeBinding("__qmShellCall", async (_source, name, args) => {
      // As JSON text, parsed in the page, as the shell's channel delivers it.
      try {
        return JSON.stringify({ ok: await server.invoke(name, args) });
      } catch (error) {
        return JSON.stringify({ err: String(error) });
      }
    });
    await context.addInitScript(() => {
      window.__QUILLMESH_IPC__ = {
        invoke: (name, args = {}) =>
          window.__qmShellCall(name, args).then((text) => {
            const answer = JSON.parse(text);
            if (name === "get_system_events") window.__eventsArrived = performance.now();
            return "err" in answer ? Promise.reject(answer.err) : answer.ok;
          }),
      };
    });
    const page = await context.newPage();
    await page.goto(server.url);
    await page.getByRole("heading", { name: "Overview" }).waitFor();
    toOverview.push(await page.evaluate(() => performance.now()));
    await page.getByText("Loading events…").waitFor();
    // The first 200 rows (formatters and styles built for the first time),
    // then another 200 read by "Refresh events".
    for (const list of [coldRender, warmRender]) {
      const rendered = page.evaluate(
        (marker) =>
          new Promise((resolve) => {
            const check = () => {
              const rows = document.querySelectorAll("ul.max-h-\\[420px\\] > li");
              const first = rows[0]?.querySelector("button");
              if (rows.length === 200 && window.__eventsArrived && first && !first.textContent.includes(marker)) {
                resolve(performance.now() - window.__eventsArrived);
              } else {
                requestAnimationFrame(check);
              }
            };
            window.__eventsArrived = undefined;
            new MutationObserver(check).observe(document.body, { childList: true, subtree: true, characterData: true });
          }),
        list === coldRender ? "no marker" : await page.locator("ul.max-h-\\[420px\\] > li button").first().innerText(),
      );
      if (list === warmRender) {
        await page.getByRole("button", { name: "Refresh events" }).click();
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      releaseEvents();
      list.push(await rendered);
    }
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
console.log(
  JSON.stringify({
    runs,
    loadToOverviewMsMedian: Math.round(median(toOverview)),
    eventsCard200FirstRenderMsMedian: Number(median(coldRender).toFixed(1)),
    eventsCard200RenderMsMedian: Number(median(warmRender).toFixed(1)),
  }),
);
