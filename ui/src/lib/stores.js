// How the stores follow the backend: which reads fill which field, which events replace it, and when
// the capabilities are read again. The stores themselves (the .svelte.js files) only hold the fields;
// `io` carries the bridge, the window's focus and the timer, so all of this runs the same anywhere.

import { workloads } from './derive.js';

/** The reads issued at start, each into its field. */
export const MACHINE_READS = Object.freeze([
  ['compute_status', 'status'],
  ['local_policy', 'policy'],
  ['app_preferences', 'preferences'],
  ['live_sessions', 'sessions'],
  ['machine_description', 'description'],
  ['pending_consent', 'pending'],
  ['host_capabilities', 'capabilities'],
  ['capture_permissions', 'permissions'],
  ['reachability', 'reachable'],
]);

/** The events that replace a field (`compute://status` has its own handler). */
export const MACHINE_EVENTS = Object.freeze([
  ['compute://policy', 'policy'],
  ['compute://preferences', 'preferences'],
  ['compute://sessions', 'sessions'],
  ['compute://machine', 'description'],
  ['compute://consent', 'pending'],
  ['compute://reachability', 'reachable'],
]);

export const CAPABILITY_POLL_MS = 5000;

export function initialMachineFields() {
  return {
    status: null,
    policy: null,
    preferences: null,
    sessions: [],
    description: null,
    pending: [],
    capabilities: null,
    permissions: null,
    reachable: 'unknown',
  };
}

// A read whose failure leaves the field as it was.
function readInto(store, io, command, field) {
  io.invoke(command).then(
    (value) => {
      store[field] = value;
    },
    () => {},
  );
}

/**
 * Starts following the backend into `store` (an object with the fields of initialMachineFields).
 * io: {invoke(name, args), listen(event, fn) → remove, onFocus(fn) → remove, setInterval, clearInterval}.
 * Returns the operation that stops it all.
 */
export function startMachineStore(store, io) {
  for (const [command, field] of MACHINE_READS) readInto(store, io, command, field);

  const removals = [
    io.listen('compute://status', (status) => {
      const wasRunning = store.status?.state === 'running';
      store.status = status;
      if (status?.state === 'running' && !wasRunning) readInto(store, io, 'host_capabilities', 'capabilities');
    }),
    ...MACHINE_EVENTS.map(([event, field]) =>
      io.listen(event, (payload) => {
        store[field] = payload;
      }),
    ),
  ];

  removals.push(
    io.onFocus(() => {
      io.invoke('capture_permissions').then(
        (now) => {
          const before = store.permissions;
          store.permissions = now;
          const changed =
            before != null &&
            (before.screen_recording !== now?.screen_recording || before.accessibility !== now?.accessibility);
          if (changed || workloads(store) === 'unavailable') readInto(store, io, 'host_capabilities', 'capabilities');
        },
        () => {},
      );
    }),
  );

  const timer = io.setInterval(() => {
    if (workloads(store) !== 'unavailable') return;
    io.invoke('host_container_capabilities').then(
      (found) => {
        if (Array.isArray(found) && found.some((c) => c?.kind === 'container_runtime')) {
          readInto(store, io, 'host_capabilities', 'capabilities');
        }
      },
      () => {},
    );
  }, CAPABILITY_POLL_MS);

  return () => {
    io.clearInterval(timer);
    for (const remove of removals) remove();
  };
}

/**
 * Follows the update state into `store` ({current}): every `compute://update` replaces it; the one
 * `update_state` read counts only when no event came first. Returns the stop operation.
 */
export function startUpdateStore(store, io) {
  let heard = false;
  const remove = io.listen('compute://update', (state) => {
    heard = true;
    store.current = state;
  });
  io.invoke('update_state').then(
    (state) => {
      if (!heard) store.current = state;
    },
    () => {},
  );
  return remove;
}

/** Runs `check_for_update` or `install_update`, keeping the failure of the last such call in `store.localFailure`. */
export async function runUpdateCommand(store, io, command) {
  store.localFailure = null;
  try {
    await io.invoke(command);
  } catch (failure) {
    store.localFailure = failure;
  }
}
