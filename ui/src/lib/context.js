// The main window's stores, shared from the shell with the screens it frames.

import { getContext, setContext } from 'svelte';

const KEY = Symbol('velkor stores');

/** @param {{machine: import('./machine.svelte.js').MachineStore, updates: import('./machine.svelte.js').UpdateStore}} stores */
export function provideStores(stores) {
  setContext(KEY, stores);
}

export function stores() {
  return getContext(KEY);
}
