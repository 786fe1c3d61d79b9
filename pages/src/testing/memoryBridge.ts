// An in-memory stand-in for the shell's bridge: a table of command handlers, the calls it
// received, and emit() delivering an event the way the shell does. A handler's throw becomes
// the core's error text.
import { dispatchBridgeEvent, setTransport } from "../lib/bridge";

export type Handler = (args: Record<string, unknown>) => unknown;
export type BridgeCall = { cmd: string; args: Record<string, unknown> };

export function installMemoryBridge(handlers: Record<string, Handler>) {
  const calls: BridgeCall[] = [];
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

export type MemoryBridge = ReturnType<typeof installMemoryBridge>;
