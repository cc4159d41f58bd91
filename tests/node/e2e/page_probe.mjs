// What a page probe (tests/quillmesh_probe) reports: each text its script
// posts arrives on the program's standard error as
// "INFO app_lib::shell: Page probe: <text>"; the probes here post JSON
// objects with a `step`.
import readline from "node:readline";

const probeLine = /^INFO app_lib::shell: Page probe: (.*)$/;

// The reports of `program` (startProgram's) as they arrive, from the lines
// of its standard error that `line` matches (its first group the report):
//   next(step, ms)  the first report of `step` not yet taken, once it has
//                   come; fails when a "failed" report comes, when the
//                   program ends, or after ms;
//   seen(step)      how many reports of `step` have come.
export function probeReports(program, line = probeLine) {
  const arrived = [];
  const waiting = new Set();
  let ended = null;
  const settle = () => {
    for (const waiter of [...waiting]) waiter();
  };
  readline.createInterface({ input: program.process.stderr }).on("line", (text) => {
    const match = line.exec(text);
    if (!match) return;
    arrived.push({ ...JSON.parse(match[1]), taken: false });
    settle();
  });
  program.exited.then(({ status, signal }) => {
    ended = `the program ended (${signal ?? `status ${status}`}): ${program.stderr().slice(-2000)}`;
    settle();
  });
  return {
    next(step, ms) {
      return new Promise((resolve, reject) => {
        const waiter = () => {
          const failed = arrived.find((report) => report.step === "failed");
          const found = arrived.find((report) => report.step === step && !report.taken);
          if (found) {
            found.taken = true;
            done();
            resolve(found);
          } else if (failed) {
            done();
            reject(new Error(`the page's probe failed: ${failed.error}`));
          } else if (ended) {
            done();
            reject(new Error(ended));
          }
        };
        const timer = setTimeout(() => {
          done();
          reject(new Error(`no "${step}" from the page's probe within ${ms} ms`));
        }, ms);
        const done = () => {
          clearTimeout(timer);
          waiting.delete(waiter);
        };
        waiting.add(waiter);
        waiter();
      });
    },
    seen(step) {
      return arrived.filter((report) => report.step === step).length;
    },
  };
}
