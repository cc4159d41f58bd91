// Starts the command given as its arguments on the same standard streams and
// ends at once, leaving it running: what a launcher that hands its server
// over and exits does.
import { spawn } from "node:child_process";

const [command, ...args] = process.argv.slice(2);
spawn(command, args, { stdio: "inherit" }).unref();
