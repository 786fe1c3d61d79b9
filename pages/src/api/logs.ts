// The activity log, oldest entry first.
import { invoke } from "../lib/bridge";
import type { LogEntry } from "../lib/types";

export const getLogs = () => invoke<LogEntry[]>("get_logs");
