// What the Chromium tests of the built interface share: the system's
// chromium through playwright-core, a page whose shell call channel goes to
// an interface server (interface_server.mjs), axe over the page, and waits on
// what the page shows.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { DEADLINE_MS } from "../node/e2e/harness.mjs";
import { LineBackend, startInterfaceServer } from "./interface_server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, "../..");
const frontendRequire = createRequire(path.join(sourceDir, "frontend", "package.json"));
const { chromium } = frontendRequire("playwright-core");
export const axeSource = frontendRequire("axe-core").source;
export { DEADLINE_MS };

export const bundleDir = process.env.QM_FRONTEND_BUNDLE ?? path.join(sourceDir, "frontend", "dist", "client");
export const binaryDir = process.env.QM_BINARY_DIR ?? path.join(sourceDir, "build");
export const commandTool = path.join(binaryDir, "bin", "qm_command");
export const everything = path.join(sourceDir, "tests", "node", "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js");
const chromiumPath = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";
const screenshotDir = process.env.QM_SCREENSHOT_DIR;

const chromiumFlags = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/// The findings axe reports at these levels fail a check: everything but
/// "minor".
export const axeImpacts = ["moderate", "serious", "critical"];

export const toast = (page, title) => page.locator("[data-sonner-toast]", { hasText: title }).first();

export async function seen(locator, timeout = DEADLINE_MS) {
  await locator.waitFor({ state: "visible", timeout });
  return locator;
}

export async function until(condition, what, timeout = DEADLINE_MS) {
  const started = Date.now();
  const deadline = started + timeout;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (${Date.now() - started} ms)`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/// Axe over the whole page once its animations have settled (colours are
/// judged after the dialogs' fade and zoom).
export async function axeCheck(page, screen) {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((animation) => animation.effect?.getComputedTiming().iterations !== Number.POSITIVE_INFINITY)
        .map((animation) => animation.finished.catch(() => {})),
    ),
  );
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  const findings = result.violations.filter((v) => axeImpacts.includes(v.impact));
  assert.deepEqual(
    findings.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => `${n.target.join(" ")} (${n.failureSummary})`).join(", ")}`),
    [],
    `accessibility findings on ${screen}`,
  );
}

export async function shot(page, name) {
  if (!screenshotDir) return;
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `chromium-${name}.png`) });
}

/// A temporary HOME and data folder with the command table behind an
/// interface server: { work, home, data, backend, server, close() }.
/// `backendFlags` go to qm_command after its data folder.
export async function startBackend({ backendFlags = [] } = {}) {
  assert.ok(fs.existsSync(path.join(bundleDir, "index.html")), `no built interface in ${bundleDir} (npm run build in frontend/)`);
  assert.ok(fs.existsSync(commandTool), `no ${commandTool} (build the project, or set QM_BINARY_DIR)`);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "qm-frontend-"));
  const home = path.join(work, "home");
  const data = path.join(work, "data");
  fs.mkdirSync(home);
  fs.mkdirSync(data);
  const backend = new LineBackend([commandTool, "--lines", "--data-dir", data, ...backendFlags], {
    env: { ...process.env, HOME: home },
  });
  const server = await startInterfaceServer({ root: path.resolve(bundleDir), backend });
  return {
    work,
    home,
    data,
    backend,
    server,
    async close() {
      await server.close();
      await backend.close();
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
}

/// Chromium with one page whose shell call channel goes to `server`, as the
/// shell's user script sets it up before the page runs. Content security
/// policy violations and uncaught errors of the page are collected.
export async function openBrowser(server, { viewport = { width: 1200, height: 1000 } } = {}) {
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
  const context = await browser.newContext({ viewport });
  await context.exposeBinding("__qmShellCall", async (_source, name, args) => {
    try {
      // The answer's JSON text, as the shell's channel delivers it.
      return { ok: JSON.stringify(await server.invoke(name, args)) };
    } catch (error) {
      return { err: typeof error === "string" ? error : String(error?.message ?? error) };
    }
  });
  await context.addInitScript(() => {
    window.__QUILLMESH_IPC__ = {
      invoke: (name, args = {}) =>
        window.__qmShellCall(name, args).then((answer) => ("err" in answer ? Promise.reject(answer.err) : answer.ok)),
    };
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  return { browser, page, pageErrors, close: () => browser.close() };
}

/// A discovery result with one tool, "echo", whose input schema has
/// `properties` members (enough of them make its block scroll).
export function oneTool(properties = 1) {
  const members = Object.fromEntries(Array.from({ length: properties }, (_, i) => [`text${i}`, { type: "string", description: `Text ${i}` }]));
  return {
    tools: [{ name: "echo", description: "Echoes", inputSchema: { type: "object", properties: members } }],
    prompts: [],
    resources: [],
    resourceTemplates: [],
    capabilities: { tools: {} },
  };
}

/// Stores `count` servers through the command table, each with one
/// discovered tool (the command layer saves none without one); `name(i)`
/// names the i-th.
export async function storeServers(backend, count, name = (i) => `Server ${String(i).padStart(4, "0")}`, discovered = oneTool()) {
  const ids = [];
  for (let i = 0; i < count; i++) {
    const answer = await backend.call("save_server", {
      request: { form: { name: name(i), transport: "stdio", command: `node server-${i}.js`, description: "", discovered } },
    });
    assert.equal(answer.success, true, JSON.stringify(answer));
    ids.push(answer.data.id);
  }
  return ids;
}

/// A function body to run in the page (Chromium's evaluate, WebDriver's
/// execute) that notes, at every animation frame from now on, the box of the
/// dialog on the page, whether it is open, and whether it is still moving,
/// until `dialogFramesScript` takes the frames noted. Each animation of the
/// dialog is taken back to its start when first seen and then moved on by a
/// tenth of its length a frame, so that every part of it is drawn and read
/// however few frames the engine draws (a busy machine draws some frames
/// late, and would skip much of a 0.2 s animation).
export const noteDialogFramesScript = `const frames = [];
  window.__dialogFrames = frames;
  const stepped = new WeakSet();
  const note = () => {
    if (window.__dialogFrames !== frames) return;
    const dialog = document.querySelector("[role=dialog], [role=alertdialog]");
    if (dialog) {
      const animations = dialog.getAnimations();
      for (const animation of animations) {
        const end = animation.effect.getComputedTiming().endTime;
        if (!stepped.has(animation)) {
          stepped.add(animation);
          animation.pause();
          animation.currentTime = 0;
        } else if (animation.currentTime + end / 10 < end - 0.01) {
          animation.currentTime += end / 10;
        } else {
          animation.finish();
        }
      }
      const box = dialog.getBoundingClientRect();
      frames.push({
        state: dialog.getAttribute("data-state"),
        moving: animations.some((animation) => animation.playState !== "finished"),
        left: box.left, top: box.top, width: box.width, height: box.height,
      });
    }
    requestAnimationFrame(note);
  };
  requestAnimationFrame(note);
  return true;`;

/// A function body: whether the dialog on the page rests, its animations over.
export const dialogRestsScript = `const dialog = document.querySelector("[role=dialog], [role=alertdialog]");
  return Boolean(dialog) && dialog.getAnimations().length === 0;`;

/// A function body that ends the noting and answers the frames noted.
export const dialogFramesScript = `const frames = window.__dialogFrames ?? [];
  window.__dialogFrames = null;
  return frames;`;

/// The frames noted while a dialog opened, stood, closed and went
/// (`noteDialogFramesScript`) hold the ten frames of its opening and of its
/// closing, and each of them is drawn where the dialog rests: its centre
/// within 2 px of the resting box's, its size the resting size or zoomed
/// down by at most 5 %.
export function assertDialogInPlace(frames, what) {
  const resting = frames.filter((frame) => frame.state === "open" && !frame.moving).at(-1);
  assert.ok(resting, `${what} came to rest (${frames.length} frames noted)`);
  const opening = frames.filter((frame) => frame.state === "open" && frame.moving).length;
  const closing = frames.filter((frame) => frame.state === "closed").length;
  assert.ok(opening >= 10 && closing >= 10, `frames of the opening (${opening}) and of the closing (${closing}) of ${what} noted`);
  const centre = (frame) => [frame.left + frame.width / 2, frame.top + frame.height / 2];
  const [x, y] = centre(resting);
  const within = (size, rest) => size <= rest + 1 && size >= rest * 0.95 - 1;
  const box = (frame) => `${frame.state}${frame.moving ? ", moving" : ""}: ${frame.width.toFixed(1)}x${frame.height.toFixed(1)} at ${frame.left.toFixed(1)},${frame.top.toFixed(1)}`;
  const astray = frames.filter((frame) => {
    const [fx, fy] = centre(frame);
    return Math.abs(fx - x) > 2 || Math.abs(fy - y) > 2 || !within(frame.width, resting.width) || !within(frame.height, resting.height);
  });
  assert.deepEqual(astray.map(box), [], `frames of ${what} away from where it rests (${box(resting)})`);
}

/// Every list of `roles` ("<name>: <role>", as an engine computes them with
/// the client form open) is a list, and the sidebar's, the events' and the
/// client form's switches are among them.
export function assertLists(roles, where) {
  assert.deepEqual(roles.filter((role) => !role.endsWith(": list")), [], `lists exposed as something else ${where}: ${roles.join(", ")}`);
  for (const list of ["Servers", "Clients", "Recent events", "Server 0000 stdio"]) {
    assert.ok(roles.some((role) => role.startsWith(list)), `the list "${list}…" ${where}: ${roles.join(", ")}`);
  }
}

/// A function body to run in the page (Chromium's evaluate, WebDriver's
/// execute): every text of a card (a block of the card colour with large
/// corners: the summary cards, Quick start, System events, the settings'
/// cards) that reaches outside its card sideways, as "<text>: <px> px out of
/// the card <card's first words>". Text inside a box that clips it (cut with
/// an ellipsis) counts by that box.
export const cardOverflowScript = `const problems = [];
  for (const card of document.querySelectorAll(".bg-card.rounded-xl")) {
    const frame = card.getBoundingClientRect();
    const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      let clip = null;
      for (let element = node.parentElement; element && element !== card; element = element.parentElement) {
        if (getComputedStyle(element).overflowX !== "visible") clip = element;
      }
      let rects;
      if (clip) {
        rects = [clip.getBoundingClientRect()];
      } else {
        const range = document.createRange();
        range.selectNodeContents(node);
        rects = [...range.getClientRects()];
      }
      for (const rect of rects) {
        const out = Math.max(frame.left - rect.left, rect.right - frame.right);
        if (rect.width > 0 && out > 0.5) {
          problems.push(node.textContent.trim() + ": " + out.toFixed(1) + " px out of the card " + card.textContent.trim().slice(0, 24));
        }
      }
    }
  }
  return problems;`;

/// A function body to run in the page once a control has the keyboard
/// focus: { ring, shadow }, the ring colour token as the engine computes it
/// and the focused element's box shadow, after its transitions.
export const focusRingScript = `const done = arguments[arguments.length - 1];
  const element = document.activeElement;
  Promise.all(element.getAnimations().map((animation) => animation.finished.catch(() => {}))).then(() => {
    const probe = document.createElement("span");
    probe.style.color = "var(--ring)";
    element.parentElement.append(probe);
    const ring = getComputedStyle(probe).color;
    probe.remove();
    done({ ring, shadow: getComputedStyle(element).boxShadow, focused: element.getAttribute("aria-label") ?? element.textContent.trim() });
  });`;

/// Runs a function body of the scripts above (or of row_lists.mjs) in a
/// Chromium page: what it returns, or what it hands to its last argument.
export function inPage(page, body) {
  return page.evaluate(`new Promise((resolve) => {
    const value = (function () { ${body} }).call(null, resolve);
    if (value !== undefined) resolve(value);
  })`);
}
