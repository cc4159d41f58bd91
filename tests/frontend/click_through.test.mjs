// Click-through of the built interface in Chromium (playwright-core driving
// the system's chromium), served under the production content security
// policy, with every program command going to the real command table
// (`qm_command --lines` of the build folder QM_BINARY_DIR) over a temporary
// HOME and data folder, and discovery against the real server-everything.
// The update commands ask a local HTTPS release host (release_host.mjs), and
// an install would go to a folder of the test's, never beside qm_command.
// Axe checks each screen and dialog; screenshots go to QM_SCREENSHOT_DIR when
// it is set.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import {
  DEADLINE_MS, axeCheck, binaryDir, everything, inPage, oneTool, openBrowser, seen, shot, startBackend, storeServers, toast, until,
} from "./browser_harness.mjs";
import { startReleaseHost } from "./release_host.mjs";
import { readings, settledRows } from "./row_lists.mjs";

/// The files of a folder with their size and modification time.
function folderState(dir) {
  return Object.fromEntries(
    fs.readdirSync(dir).map((name) => {
      const info = fs.lstatSync(path.join(dir, name));
      return [name, `${info.size} ${info.mtimeMs}`];
    }),
  );
}

test("the interface against the command layer", { timeout: 300_000 }, async (t) => {
  // The programs an update would replace: a folder of the test's.
  const releaseWork = fs.mkdtempSync(path.join(os.tmpdir(), "qm-release-"));
  const install = path.join(releaseWork, "install");
  fs.mkdirSync(install);
  fs.writeFileSync(path.join(install, "quillmesh"), "old desktop");
  fs.writeFileSync(path.join(install, "qm_connector"), "old bridge");
  const release = await startReleaseHost(path.join(releaseWork, "release"));
  const updateFlags = ["--update-endpoint", release.url("/latest.json"), "--update-pubkey", release.pubkey,
    "--update-ca-file", release.caFile, "--update-install-dir", install];
  const env = await startBackend({ backendFlags: updateFlags });
  const { work, home, backend, server } = env;

  // One client application's configuration file, with members of its own.
  const clientTemplates = await backend.call("get_client_templates", {});
  assert.equal(clientTemplates.success, true);
  const clientTemplate = clientTemplates.data.templates[0];
  const serverTemplates = (await backend.call("get_server_templates", {})).data.templates;
  assert.ok(serverTemplates.length > 0, "the database is seeded with server templates");
  const configPath = clientTemplate.configTemplate.replaceAll("{home}", home);
  fs.mkdirSync(path.dirname(configPath), { recursive: true });
  fs.writeFileSync(configPath, JSON.stringify({ mcpServers: { other: { command: "other-server" } }, theme: "keep" }));

  const { page, pageErrors, close: closeBrowser } = await openBrowser(server);

  const details = page.getByRole("complementary", { name: "Details" });
  const entities = page.getByRole("navigation", { name: "Entities" });
  const problems = details.getByRole("alert", { name: "Problems with this server" });
  const callsOf = (name) => server.calls.filter((call) => call.name === name);
  const serverCommand = `${process.execPath} ${everything} stdio`;
  let failed = false;
  const step = async (name, body) => {
    if (failed) return t.test(name, { skip: "an earlier step failed" }, () => {});
    return t.test(name, async () => {
      try {
        await body();
      } catch (error) {
        failed = true;
        await shot(page, `failure-${name.replace(/\W+/g, "-")}`).catch(() => {});
        throw error;
      }
    });
  };

  try {
    await step("an empty start shows the overview", async () => {
      await page.goto(server.url);
      await seen(page.getByRole("heading", { name: "Overview" }));
      await seen(entities.getByText("No servers yet"));
      await seen(page.getByText("No system events have been recorded yet."));
      await seen(page.getByRole("button", { name: serverTemplates[0].name }));
      await axeCheck(page, "the overview");
      await shot(page, "overview-light");
    });

    let serverId;
    await step("a stdio server: name required, discovery before saving, a one-letter name refused, then saved", async () => {
      await entities.getByRole("button", { name: "Add server", exact: true }).click();
      await seen(details.getByRole("heading", { name: "Add server" }));
      const submit = details.getByRole("button", { name: "Add server", exact: true });
      await submit.click();
      await seen(details.getByText("Enter a server name."));
      assert.equal(callsOf("save_server").length, 0);

      await details.getByLabel("Name", { exact: true }).fill("Everything");
      await details.getByLabel("Command").fill(serverCommand);
      await details.getByLabel("Name", { exact: true }).press("Enter");
      await seen(problems.getByText("At least one capability (tool, prompt, resource, template) must be discovered before saving."));
      await seen(toast(page, "Could not add server"));
      await axeCheck(page, "the server form");
      await shot(page, "server-form-light");

      await details.getByRole("button", { name: "Discover" }).click();
      await seen(toast(page, "Discovery complete"), 40_000);
      await details.getByRole("button", { name: /^Tools/ }).click();
      await seen(details.getByText("echo", { exact: true }));

      await details.getByLabel("Name", { exact: true }).fill("E");
      await submit.click();
      await seen(details.getByText("length is lower than 2"));
      assert.equal(await details.getByLabel("Name", { exact: true }).getAttribute("aria-invalid"), "true");

      await details.getByLabel("Name", { exact: true }).fill("Everything");
      await submit.click();
      await seen(toast(page, "Server added"));
      await seen(details.getByRole("heading", { name: "Everything" }));
      await seen(entities.getByRole("button", { name: "Everything" }));
      serverId = (await backend.call("get_servers", {})).data.servers[0].id;
      await axeCheck(page, "the server view");
      await shot(page, "server-view-light");
    });

    await step("environment variables: upper-cased, refused names listed, blank rows dropped, values never shown", async () => {
      await details.getByRole("button", { name: "Edit Everything" }).click();
      await seen(details.getByRole("heading", { name: "Edit Everything" }));
      const names = details.getByLabel("Environment variable name");
      const values = details.getByLabel("Environment variable value");
      await details.getByRole("button", { name: "Add variable" }).click();
      await names.nth(0).pressSequentially("my_var");
      assert.equal(await names.nth(0).inputValue(), "MY_VAR");
      await values.nth(0).fill("s3cret-value");
      await details.getByRole("button", { name: "Add variable" }).click();
      await names.nth(1).fill("MY_VAR2");
      await values.nth(1).fill("x");
      await details.getByRole("button", { name: "Add variable" }).click();
      await details.getByRole("button", { name: "Save changes" }).click();
      await seen(problems.getByText("Environment variable MY_VAR2: Environment variable names must be in all caps"));
      await seen(toast(page, "Could not update server"));
      await axeCheck(page, "the server edit form with environment variables");

      await details.getByRole("button", { name: "Remove environment variable" }).nth(1).click();
      await details.getByRole("button", { name: "Save changes" }).click();
      await seen(toast(page, "Server updated"));
      await seen(details.getByRole("heading", { name: "Everything" }));
      await seen(details.getByText("MY_VAR", { exact: true }));
      assert.doesNotMatch(await details.innerText(), /s3cret-value/);
      const saved = callsOf("save_server").at(-1).args.request.form;
      assert.deepEqual(saved.env, { MY_VAR: "s3cret-value" });
    });

    await step("changing the command clears the discovery; saving needs a new one", async () => {
      await details.getByRole("button", { name: "Edit Everything" }).click();
      await details.getByLabel("Command").press("End");
      await details.getByLabel("Command").pressSequentially(" ");
      await seen(toast(page, "Discovery cleared"));
      await seen(details.getByText("No resources discovered yet."));
      await details.getByRole("button", { name: "Save changes" }).click();
      await seen(problems.getByText(/At least one capability/));
      await details.getByRole("button", { name: "Discover" }).click();
      await seen(details.getByRole("button", { name: /^Tools/ }), 40_000);
      await details.getByRole("button", { name: "Save changes" }).click();
      await seen(details.getByRole("heading", { name: "Everything" }));
    });

    await step("an HTTP server: Discover waits for a URL; an invalid URL is caught twice", async () => {
      await page.getByRole("button", { name: "Add HTTP server" }).click();
      await seen(details.getByText("HTTP server", { exact: true }));
      assert.equal(await details.getByLabel("Command").count(), 0);
      const discover = details.getByRole("button", { name: "Discover" });
      assert.equal(await discover.isDisabled(), true);
      await details.getByLabel("Name", { exact: true }).fill("Remote");
      await details.getByLabel("URL").fill("not a url");
      assert.equal(await discover.isDisabled(), false);
      await discover.click();
      await seen(details.getByText("Invalid URL format"));
      await seen(toast(page, "Could not discover server capabilities"));
      await axeCheck(page, "the HTTP server form");
      const saves = callsOf("save_server").length;
      await details.getByRole("button", { name: "Add server", exact: true }).click();
      assert.equal(await details.getByLabel("URL").evaluate((input) => input.validity.typeMismatch), true);
      assert.equal(callsOf("save_server").length, saves);
      await details.getByRole("button", { name: "Cancel" }).click();
      await details.waitFor({ state: "detached" });
    });

    await step("a template opens a form filled from it, its environment text as rows", async () => {
      // The seeded template with the most variables in its environment text.
      const withEnv = serverTemplates
        .map((template) => ({ template, env: JSON.parse(template.env ?? "{}") }))
        .sort((a, b) => Object.keys(b.env).length - Object.keys(a.env).length)[0];
      const { template, env } = withEnv;
      assert.ok(Object.keys(env).length > 0, "a seeded template has environment variables");
      await page.locator("section", { hasText: "Quick start" }).getByRole("button", { name: new RegExp(`^${template.name}`) }).click();
      await seen(details.getByRole("heading", { name: `Add ${template.name}` }));
      assert.equal(await details.getByLabel("Name", { exact: true }).inputValue(), template.name);
      assert.equal(await details.getByLabel("Command").inputValue(), template.command);
      const names = details.getByLabel("Environment variable name");
      const values = details.getByLabel("Environment variable value");
      assert.deepEqual(await names.evaluateAll((inputs) => inputs.map((input) => input.value)), Object.keys(env));
      assert.deepEqual(await values.evaluateAll((inputs) => inputs.map((input) => input.value)), Object.values(env));
      await axeCheck(page, "the template form");
      await details.getByRole("button", { name: "Cancel" }).click();
      await details.waitFor({ state: "detached" });
    });

    let clientId;
    await step("clients: found by a scan, the connector written and removed, the form's switches and a lasting rename", async () => {
      await entities.getByRole("button", { name: "Scan for clients" }).click();
      await seen(toast(page, "Client scan complete"));
      await seen(toast(page, "1 client found"));
      await entities.getByRole("button", { name: clientTemplate.name }).click();
      await seen(details.getByRole("heading", { name: clientTemplate.name }));
      clientId = (await backend.call("get_clients", {})).data.clients[0].id;

      await details.getByRole("button", { name: "Install connector" }).click();
      await seen(toast(page, "Connector installed"));
      let config = JSON.parse(fs.readFileSync(configPath, "utf8"));
      assert.deepEqual(config.mcpServers.quillmesh.args, ["--client-id", clientId]);
      assert.equal(config.mcpServers.quillmesh.command, path.join(binaryDir, "bin", "qm_connector"));
      assert.deepEqual(config.mcpServers.other, { command: "other-server" });
      assert.equal(config.theme, "keep");
      await seen(details.getByText("Configured", { exact: true }));
      await axeCheck(page, "the client view");
      await shot(page, "client-view-light");

      await details.getByRole("button", { name: "Uninstall connector" }).click();
      await seen(toast(page, "Connector uninstalled"));
      config = JSON.parse(fs.readFileSync(configPath, "utf8"));
      assert.equal("quillmesh" in config.mcpServers, false);
      assert.deepEqual(config.mcpServers.other, { command: "other-server" });

      await details.getByRole("button", { name: `Edit ${clientTemplate.name}` }).click();
      await details.getByRole("switch", { name: /Everything/ }).click();
      // The switches stand outside the form element: none builds a hidden
      // form input of its own (one per server, each watched for its size).
      assert.equal(await details.locator("input[type=checkbox]").count(), 0);
      await details.getByLabel("Name", { exact: true }).fill("My desktop");
      await axeCheck(page, "the client form");
      await shot(page, "client-form-light");
      await details.getByLabel("Name", { exact: true }).press("Enter");
      await seen(toast(page, "Client updated"));
      await seen(details.getByRole("heading", { name: "My desktop" }));
      await seen(details.locator("section", { hasText: "Associated servers" }).getByText("Everything"));
      assert.deepEqual(callsOf("set_client_server_ids").at(-1).args, { request: { clientId, serverIds: [serverId] } });

      await entities.getByRole("button", { name: "Scan for clients" }).click();
      await seen(toast(page, "Client scan complete"));
      await seen(entities.getByRole("button", { name: "My desktop" }));
      await seen(details.getByRole("heading", { name: "My desktop" }));
    });

    await step("client removal asks first and goes through remove_client; the list's scan finds the file again as a new client", async () => {
      const configBefore = fs.readFileSync(configPath, "utf8");
      const dialog = page.getByRole("dialog", { name: "Remove client?" });
      await details.getByRole("button", { name: "Remove My desktop" }).click();
      await seen(dialog.getByText("My desktop will be removed from QuillMesh. Its application configuration will not be deleted."));
      await axeCheck(page, "the client removal confirmation");
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(callsOf("remove_client").length, 0);
      await seen(entities.getByRole("button", { name: "My desktop" }));

      await details.getByRole("button", { name: "Remove My desktop" }).click();
      await dialog.getByRole("button", { name: "Remove client" }).click();
      await seen(toast(page, "Client removed"));
      await details.waitFor({ state: "detached" });
      assert.deepEqual(callsOf("remove_client").map((call) => call.args), [{ id: clientId }]);
      // The application's file stays, so the list's own fetch (a scan) stores it again, under a new id and the template's name.
      await seen(entities.getByRole("button", { name: clientTemplate.name }));
      assert.equal(await entities.getByRole("button", { name: "My desktop" }).count(), 0);
      const stored = (await backend.call("get_clients", {})).data.clients;
      assert.deepEqual(stored.map((client) => client.name), [clientTemplate.name]);
      assert.notEqual(stored[0].id, clientId);
      assert.equal(fs.readFileSync(configPath, "utf8"), configBefore);
    });

    const markup = "<img src=x onerror=window.__pwned=1>";
    await step("a payload holding markup is shown as text", async () => {
      await entities.getByRole("button", { name: "Everything" }).click();
      await details.getByRole("button", { name: "Edit Everything" }).click();
      await details.getByLabel("Name", { exact: true }).fill(markup);
      await details.getByRole("button", { name: "Save changes" }).click();
      await seen(toast(page, "Server updated"));
      const events = page.locator("section", { has: page.getByRole("heading", { name: "System events" }) });
      // The newest event arrives with the next poll, at most 5 s later (and
      // its answer as late as a busy machine makes it).
      const payload = details.locator("pre");
      const deadline = Date.now() + 5_000 + DEADLINE_MS;
      for (;;) {
        await events.getByRole("button", { name: /server\.updated/ }).first().click();
        await seen(payload);
        if ((await payload.innerText()).includes(markup) || Date.now() > deadline) break;
        await page.waitForTimeout(250);
      }
      assert.match(await payload.innerText(), /"name": "<img src=x onerror=window.__pwned=1>"/);
      // The event's time comes from its version 7 id.
      await seen(details.getByText(/^Today at /));
      await seen(details.getByText("Gateway", { exact: true }));
      assert.equal(await page.locator("img").count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await axeCheck(page, "the event view");
      await shot(page, "event-view-light");
    });

    await step("removal asks first (Escape dismisses), and its event arrives within 5 s", async () => {
      await entities.getByRole("button", { name: markup }).click();
      await details.getByRole("button", { name: `Remove ${markup}` }).click();
      const dialog = page.getByRole("dialog", { name: "Remove server?" });
      await seen(dialog);
      await axeCheck(page, "the removal confirmation");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await details.getByRole("button", { name: `Remove ${markup}` }).click();
      await dialog.getByRole("button", { name: "Remove server" }).click();
      await seen(toast(page, "Server removed"));
      await details.waitFor({ state: "detached" });
      await seen(entities.getByText("No servers yet"));
      const events = page.locator("section", { has: page.getByRole("heading", { name: "System events" }) });
      await seen(events.getByRole("button", { name: /server\.deleted/ }), 5_000 + DEADLINE_MS);
      await events.getByRole("button", { name: /server\.deleted/ }).first().click();
      assert.equal(await details.locator("pre").innerText(), `Server ID: ${serverId}`);
    });

    await step("the events list builds the rows near its box, and the keyboard reaches the others", async () => {
      // Real events: each refused removal records one.
      for (let i = 0; i < 30; i++) await backend.call("remove_server", { id: `missing-${i}` });
      const total = (await backend.call("get_system_events", { limit: 200 })).data.length;
      const events = page.locator("section", { has: page.getByRole("heading", { name: "System events" }) });
      await events.getByRole("button", { name: "Refresh events" }).click();
      await seen(events.getByRole("button", { name: /server\.delete\.failed/ }).first());
      const rows = events.getByRole("listitem");
      const eventBox = 'section[aria-labelledby="events-title"] [data-scroll-box]';
      const eventRows = `${eventBox} li button`;
      const lists = { run: (body) => inPage(page, body) };
      assert.ok((await settledRows(lists, eventRows, readings.count)) < total, "not every row is built");
      assert.equal(await rows.first().getAttribute("aria-setsize"), String(total));
      // One stop of the Tab key; the arrow keys move among the rows, building them as they go.
      await rows.first().getByRole("button").focus();
      for (let i = 0; i < 20; i++) await page.keyboard.press("ArrowDown");
      const focused = await settledRows(lists, eventRows, readings.focusedInBox, [eventBox]);
      assert.equal(focused.position, "21");
      assert.ok(focused.inView, "the focused event shows in its box");
      await page.keyboard.press("Enter");
      await seen(details.getByRole("heading", { name: "server.delete.failed" }));
      await details.getByRole("button", { name: "Close details" }).click();
    });

    await step("a failed read shows its Retry", async () => {
      server.failNext("get_servers", { answer: { success: false, error: { code: "DB_QUERY_ERROR", message: "Failed to fetch servers: disk I/O error" } } });
      await page.reload();
      await seen(entities.getByText("Servers unavailable"));
      await axeCheck(page, "a failed read");
      await entities.getByRole("button", { name: "Retry" }).click();
      await seen(entities.getByText("No servers yet"));
    });

    await step("settings: the theme and the start-up check survive a reload; Check now; the version; links", async () => {
      await entities.locator("xpath=..").getByRole("button", { name: "Settings" }).click();
      await seen(details.getByRole("heading", { name: "Settings" }));
      await seen(details.getByText("QuillMesh v0.0.39 · MCP proxy and management portal"));
      await axeCheck(page, "the settings in light");
      await details.getByRole("button", { name: "Dark" }).click();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
      assert.equal(await details.getByRole("button", { name: "Dark" }).getAttribute("aria-pressed"), "true");
      await shot(page, "settings-dark");
      await axeCheck(page, "the settings in dark");

      await details.getByRole("switch", { name: /Check on startup/ }).click();
      const checksBefore = callsOf("check_for_updates").length;
      await page.reload();
      await seen(page.getByRole("heading", { name: "Overview" }));
      assert.equal(await page.evaluate(() => document.documentElement.className), "dark");
      await shot(page, "overview-dark");
      await axeCheck(page, "the overview in dark");
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      assert.equal(await details.getByRole("switch", { name: /Check on startup/ }).getAttribute("aria-checked"), "false");
      assert.equal(callsOf("check_for_updates").length, checksBefore);
      await seen(details.getByText("Check whenever you are ready."));
      await details.getByRole("button", { name: "Check now" }).click();
      // The release host has no manifest yet: the check fails, and says so on the status line.
      await seen(details.getByText("Failed to check for updates: Could not fetch a valid release JSON from the remote"), 30_000);
      assert.equal(callsOf("check_for_updates").length, checksBefore + 1);
      assert.equal(await page.getByRole("dialog").count(), 0);

      await details.getByRole("button", { name: "Website" }).click();
      await details.getByRole("button", { name: "Source" }).click();
      await page.waitForFunction(() => true);
      assert.equal(server.opened.length, 2);
      await details.getByRole("button", { name: "Light" }).click();
      assert.equal(await page.evaluate(() => document.documentElement.className), "light");
    });

    // A newer release whose package is not the one that was signed.
    const updateDialog = page.getByRole("dialog", { name: "QuillMesh 0.0.40 is available" });
    const notes = "Faster discovery.\n<b>Not bold</b> & <script>window.__pwned=2</script>";
    const checkNow = async () => {
      const checks = callsOf("check_for_updates").length;
      await details.getByRole("button", { name: "Check now" }).click();
      await until(() => callsOf("check_for_updates").length > checks, "the check");
      // Not by role: the modal dialog that the check may open hides the rest from the accessibility tree.
      await seen(page.locator("button:enabled", { hasText: "Check now" }), 30_000);
    };
    await step("an update found by Check now: its version, date and notes as text; Later holds for that version", async () => {
      const packages = path.join(work, "packages");
      for (const [name, desktop] of [["signed", "new desktop"], ["served", "other desktop"]]) {
        fs.mkdirSync(path.join(packages, name), { recursive: true });
        fs.writeFileSync(path.join(packages, name, "quillmesh"), desktop);
        fs.writeFileSync(path.join(packages, name, "qm_connector"), "new bridge");
        execFileSync("tar", ["-czf", path.join(packages, `${name}.tar.gz`), "-C", path.join(packages, name), "quillmesh", "qm_connector"]);
      }
      fs.copyFileSync(path.join(packages, "served.tar.gz"), path.join(release.root, "quillmesh-0.0.40.tar.gz"));
      const yesterday = new Date(Date.now() - 86_400_000).toISOString().replace(/\.\d+Z$/, "Z");
      const manifest = {
        version: "0.0.40",
        notes,
        pub_date: yesterday,
        url: release.url("/quillmesh-0.0.40.tar.gz"),
        signature: release.sign(path.join(packages, "signed.tar.gz")),
      };
      release.setRoutes({
        "/latest.json": { headers: { "Content-Type": "application/json" }, body: JSON.stringify(manifest) },
        "/quillmesh-0.0.40.tar.gz": { file: "quillmesh-0.0.40.tar.gz", headers: { "Content-Type": "application/gzip" } },
      });

      // The start-up check is off: only Check now finds it, and the dialog opens all the same.
      await checkNow();
      await seen(updateDialog);
      await seen(updateDialog.getByText(/^You are running 0\.0\.39 · released Yesterday at \d{2}:\d{2}( [AP]M)?\.$/));
      assert.equal(await updateDialog.getByLabel("Release notes").innerText(), notes);
      assert.equal(await updateDialog.locator("b, script").count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await axeCheck(page, "the update dialog");
      await shot(page, "update-dialog-light");

      await updateDialog.getByRole("button", { name: "Later" }).click();
      await updateDialog.waitFor({ state: "detached" });
      await checkNow();
      await seen(details.getByText("Version 0.0.40 is available."));
      assert.equal(await page.getByRole("dialog").count(), 0);
    });

    await step("a reload forgets Later; a package that fails its signature check installs nothing", async () => {
      // A result younger than 15 minutes stays: switching the start-up check on asks nothing.
      const checks = callsOf("check_for_updates").length;
      await details.getByRole("switch", { name: /Check on startup/ }).click();
      assert.equal(callsOf("check_for_updates").length, checks);
      await page.reload();
      await seen(updateDialog, 30_000);
      assert.equal(callsOf("check_for_updates").length, checks + 1);

      const bin = path.join(binaryDir, "bin");
      const binBefore = folderState(bin);
      const installBefore = folderState(install);
      await updateDialog.getByRole("button", { name: "Download and restart" }).click();
      const failure = await seen(toast(page, "Could not install update"), 60_000);
      assert.match(await failure.innerText(), /Failed to install update: The signature verification failed/);
      assert.ok(release.requested().includes("/quillmesh-0.0.40.tar.gz"), "the package was downloaded");
      await seen(updateDialog.getByRole("button", { name: "Download and restart", disabled: false }));
      await seen(updateDialog.getByRole("button", { name: "Later", disabled: false }));
      assert.deepEqual(folderState(install), installBefore);
      assert.equal(fs.readFileSync(path.join(install, "quillmesh"), "utf8"), "old desktop");
      assert.equal(fs.readFileSync(path.join(install, "qm_connector"), "utf8"), "old bridge");
      assert.deepEqual(folderState(bin), binBefore);

      await page.keyboard.press("Escape");
      await updateDialog.waitFor({ state: "detached" });
      // No newer release from here on.
      release.setRoutes({ "/latest.json": { status: 204 } });
    });

    await step("the collapsed sidebar survives a reload", async () => {
      await page.getByRole("button", { name: "Collapse sidebar" }).click();
      await page.reload();
      await seen(page.getByRole("button", { name: "Expand sidebar" }));
      assert.equal(await page.getByRole("navigation", { name: "Entities" }).count(), 0);
      await axeCheck(page, "the collapsed sidebar");
      await page.getByRole("button", { name: "Expand sidebar" }).click();
      await seen(entities);
    });

    await step("every screen and dialog again in the dark theme, checked by axe", async () => {
      // A schema long enough to scroll in its block.
      await storeServers(backend, 1, () => "Dark server", oneTool(30));
      await page.reload();
      await seen(page.getByRole("heading", { name: "Overview" }));
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await details.getByRole("button", { name: "Dark" }).click();
      assert.equal(await page.evaluate(() => document.documentElement.className), "dark");
      await details.getByRole("button", { name: "Close details" }).click();

      await entities.getByRole("button", { name: "Dark server" }).click();
      await details.getByRole("button", { name: /^Tools/ }).click();
      const schema = await seen(details.getByRole("region", { name: "Input schema of echo" }));
      assert.ok(await schema.evaluate((block) => block.scrollHeight > block.clientHeight), "the schema's block scrolls");
      await axeCheck(page, "the server view in dark, its schema shown");
      await details.getByRole("button", { name: "Remove Dark server" }).click();
      await seen(page.getByRole("dialog", { name: "Remove server?" }));
      await axeCheck(page, "the removal confirmation in dark");
      await page.keyboard.press("Escape");
      await details.getByRole("button", { name: "Edit Dark server" }).click();
      await details.getByRole("button", { name: "Add variable" }).click();
      await details.getByLabel("Environment variable name").fill("KEY1");
      await details.getByLabel("Environment variable value").fill("x");
      await details.getByRole("button", { name: /^Tools/ }).click();
      await axeCheck(page, "the server edit form in dark");
      await details.getByRole("button", { name: "Save changes" }).click();
      await seen(problems);
      await axeCheck(page, "the server form with its problems in dark");
      await details.getByRole("button", { name: "Cancel" }).click();
      await page.getByRole("button", { name: "Add HTTP server" }).click();
      await axeCheck(page, "the HTTP server form in dark");

      await entities.getByRole("button", { name: clientTemplate.name }).click();
      await seen(details.getByRole("heading", { name: clientTemplate.name }));
      await axeCheck(page, "the client view in dark");
      await details.getByRole("button", { name: `Remove ${clientTemplate.name}` }).click();
      await seen(page.getByRole("dialog", { name: "Remove client?" }));
      await axeCheck(page, "the client removal confirmation in dark");
      await page.keyboard.press("Escape");
      await details.getByRole("button", { name: `Edit ${clientTemplate.name}` }).click();
      await seen(details.getByRole("switch", { name: /Dark server/ }));
      await axeCheck(page, "the client form in dark");

      const events = page.locator("section", { has: page.getByRole("heading", { name: "System events" }) });
      await events.getByRole("button", { name: /server\./ }).first().click();
      await seen(details.getByRole("heading", { name: "Payload" }));
      await axeCheck(page, "the event view in dark");
      await shot(page, "event-view-dark");

      server.failNext("get_servers", { answer: { success: false, error: { code: "DB_QUERY_ERROR", message: "Failed to fetch servers: disk I/O error" } } });
      await page.reload();
      await seen(entities.getByText("Servers unavailable"));
      await axeCheck(page, "a failed read in dark");
      await entities.getByRole("button", { name: "Retry" }).click();
      await seen(entities.getByRole("button", { name: "Dark server" }));

      const yesterday = new Date(Date.now() - 86_400_000).toISOString().replace(/\.\d+Z$/, "Z");
      release.setRoutes({
        "/latest.json": {
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ version: "0.0.41", notes: "Darker.", pub_date: yesterday, url: release.url("/none.tar.gz"), signature: "none" }),
        },
      });
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await details.getByRole("button", { name: "Check now" }).click();
      const dialog = page.getByRole("dialog", { name: "QuillMesh 0.0.41 is available" });
      await seen(dialog, 30_000);
      await axeCheck(page, "the update dialog in dark");
      await dialog.getByRole("button", { name: "Later" }).click();
      release.setRoutes({ "/latest.json": { status: 204 } });

      await page.getByRole("button", { name: "Collapse sidebar" }).click();
      await axeCheck(page, "the collapsed sidebar in dark");
      await page.getByRole("button", { name: "Expand sidebar" }).click();
    });

    await step("nothing broke the policy and nothing threw", async () => {
      assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
      assert.deepEqual(pageErrors, []);
    });
  } finally {
    await closeBrowser();
    await env.close();
    await release.close();
    fs.rmSync(releaseWork, { recursive: true, force: true });
  }
});
