// The interface's copy of the backend's state for the main window, and the update state beside it.
// Fields are replaced whole; what follows the backend lives in stores.js.

import { invoke, listen } from './bridge.js';
import * as derive from './derive.js';
import { runUpdateCommand, startMachineStore, startUpdateStore } from './stores.js';

const browserIo = {
  invoke,
  listen,
  onFocus(fn) {
    window.addEventListener('focus', fn);
    return () => window.removeEventListener('focus', fn);
  },
  setInterval: (fn, ms) => window.setInterval(fn, ms),
  clearInterval: (id) => window.clearInterval(id),
};

export class MachineStore {
  status = $state.raw(null);
  policy = $state.raw(null);
  preferences = $state.raw(null);
  sessions = $state.raw([]);
  description = $state.raw(null);
  pending = $state.raw([]);
  capabilities = $state.raw(null);
  permissions = $state.raw(null);
  reachable = $state.raw('unknown');

  hostCapture = $derived(derive.hostCapture(this));
  workloads = $derived(derive.workloads(this));
  state = $derived(derive.machineState(this));
  name = $derived(derive.machineName(this));
  owner = $derived(derive.machineOwner(this));
  place = $derived(derive.machinePlace(this));
  request = $derived(derive.consentRequest(this));

  /** Starts the reads, listeners, focus handler and timer; returns the operation that stops them. */
  start() {
    return startMachineStore(this, browserIo);
  }
}

export class UpdateStore {
  current = $state.raw(null);
  localFailure = $state.raw(null);
  #machine;

  /** @param {MachineStore} machine whose live sessions hold an install back */
  constructor(machine) {
    this.#machine = machine;
  }

  summary = $derived(derive.updateSummary(this.current, this.localFailure, this.#machine.sessions.length > 0));

  start() {
    return startUpdateStore(this, browserIo);
  }

  check() {
    return runUpdateCommand(this, browserIo, 'check_for_update');
  }

  install() {
    return runUpdateCommand(this, browserIo, 'install_update');
  }
}
