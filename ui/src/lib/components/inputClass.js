// The look of the interface's text inputs.
export const INPUT_CLASS =
  'h-9 w-full rounded-md border border-input bg-transparent px-3 text-body outline-none focus-visible:ring-2 focus-visible:ring-foreground/40';
