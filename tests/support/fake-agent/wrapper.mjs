// Runs a program as its child, the way npx runs an adapter: the child shares our standard
// streams, we wait for it and exit with its code. Ending only this wrapper leaves the child
// running with the streams.
//
//   node wrapper.mjs PROGRAM [ARGS...]
import { spawn } from "node:child_process";

const [program, ...args] = process.argv.slice(2);
const child = spawn(program, args, { stdio: "inherit" });
child.on("exit", (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
