// An in-memory stand-in for the shell's bridge: a table of command handlers, the calls it
// received, and emit() delivering an event the way the shell does.
import { dispatchBridgeEvent, setTransport } from "../lib/bridge";

type Handler = (args: Record<string, unknown>) => unknown;

export function installMemoryBridge(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  setTransport({
    async post({ cmd, args }) {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) throw new Error(`未知的命令：${cmd}`);
      return handler(args);
    },
  });
  return {
    calls,
    callsOf: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    emit: (event: string, payload: unknown) => dispatchBridgeEvent(event, payload),
  };
}
