// The page's copies of the shared documents: cleaning the process states and the update chain
// that runs every read-change-write cycle of one document strictly one after another.
import { isPlainObject } from './util.js';

export const DOCS = {
  config: 'config/config.json',
  appStates: 'tmp/app_states.json',
  serviceStatus: 'tmp/service_status.json',
  updateMarker: 'logs/update_in_progress.json',
  restartFlag: 'tmp/restart.flag',
};

export function normalizeAppStates(value) {
  const out = {};
  if (!isPlainObject(value)) return out;
  for (const [key, record] of Object.entries(value)) {
    if (/^[0-9]+$/.test(key) && isPlainObject(record)) out[key] = record;
  }
  return out;
}

// A queue of steps: each starts when the previous one has settled; a failed step answers its
// own caller and the chain goes on.
export function createChain() {
  let tail = Promise.resolve();
  return (step) => {
    const run = tail.then(() => step());
    tail = run.catch(() => {});
    return run;
  };
}
