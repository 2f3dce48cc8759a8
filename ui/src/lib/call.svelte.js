// A command behind one control: busy while it runs, and the failure it ended with (cleared when it
// runs again). What it changed comes back through the backend's events, not its answer.

import { invoke, normaliseFailure } from './bridge.js';

export class ControlCall {
  busy = $state(false);
  error = $state.raw(null);
  #command;

  /** @param {string} command */
  constructor(command) {
    this.#command = command;
  }

  async run(args) {
    this.busy = true;
    this.error = null;
    try {
      await invoke(this.#command, args);
      return true;
    } catch (e) {
      this.error = normaliseFailure(e);
      return false;
    } finally {
      this.busy = false;
    }
  }
}
