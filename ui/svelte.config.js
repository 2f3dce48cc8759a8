import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
export default {
  kit: {
    // The executable serves these files to its web views from memory: one page, routes in the hash.
    adapter: adapter({ pages: 'build', assets: 'build', strict: true }),
    router: { type: 'hash' },
    output: { bundleStrategy: 'single' },
  },
};
