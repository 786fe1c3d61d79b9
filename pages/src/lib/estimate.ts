// The transfer rate and the time left of a running operation, from the progress reports the
// core sends (done and total bytes). The rate is an exponential moving average over time, so
// one fast or slow report moves it only a little; nothing is shown in the first seconds, while
// the average has seen too little, nor while paused, nor once the bytes stop moving.

export const steadyAfterMs = 3000; // running time before anything is shown
export const smoothingMs = 5000; // the average's time constant
export const stallAfterMs = 10_000; // no new bytes for this long: no estimate

export type Sample = { at: number; doneBytes: number; totalBytes: number; paused: boolean };

export type EstimatorState = {
  last: Sample;
  runningMs: number; // time measured while not paused
  bytesPerSecond: number | null;
  movedAt: number; // when done bytes last grew
};

export type Estimate = { bytesPerSecond: number; secondsLeft: number };

export function nextEstimate(state: EstimatorState | null, sample: Sample): EstimatorState {
  // A first report, or one of another operation (fewer bytes done, other totals): start over.
  if (state === null || sample.doneBytes < state.last.doneBytes || sample.totalBytes !== state.last.totalBytes) {
    return { last: sample, runningMs: 0, bytesPerSecond: null, movedAt: sample.at };
  }
  const elapsed = sample.at - state.last.at;
  // Time spent paused, or reports out of order, measure nothing.
  if (elapsed <= 0 || sample.paused || state.last.paused) {
    return { ...state, last: sample, movedAt: sample.paused ? state.movedAt : sample.at };
  }
  const rate = ((sample.doneBytes - state.last.doneBytes) * 1000) / elapsed;
  const weight = 1 - Math.exp(-elapsed / smoothingMs);
  const bytesPerSecond = state.bytesPerSecond === null ? rate : state.bytesPerSecond + weight * (rate - state.bytesPerSecond);
  return {
    last: sample,
    runningMs: state.runningMs + elapsed,
    bytesPerSecond,
    movedAt: sample.doneBytes > state.last.doneBytes ? sample.at : state.movedAt,
  };
}

export function shownEstimate(state: EstimatorState | null, now: number): Estimate | null {
  if (state === null || state.bytesPerSecond === null || state.last.paused) return null;
  if (state.runningMs < steadyAfterMs || now - state.movedAt >= stallAfterMs) return null;
  if (!(state.bytesPerSecond >= 1)) return null;
  const left = Math.max(0, state.last.totalBytes - state.last.doneBytes);
  return { bytesPerSecond: state.bytesPerSecond, secondsLeft: left / state.bytesPerSecond };
}
