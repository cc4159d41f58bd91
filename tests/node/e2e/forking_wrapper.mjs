// Starts the command given as its arguments as its own child, on the same
// standard streams, and ends as the child ends: what a package runner (npx,
// uvx) does with the server it fetched.
import { spawn } from "node:child_process";

const [command, ...args] = process.argv.slice(2);
const child = spawn(command, args, { stdio: "inherit" });
child.on("exit", (code, signal) => process.exit(signal ? 128 : code));
