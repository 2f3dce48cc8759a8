// The page is generated once at build time; this puts the two Latin font files, which nearly every
// text needs, into its head so they load with the page instead of after the style sheet.
import geistLatin from '@fontsource-variable/geist/files/geist-latin-wght-normal.woff2?url';
import geistMonoLatin from '@fontsource-variable/geist-mono/files/geist-mono-latin-wght-normal.woff2?url';

const preloads = [geistLatin, geistMonoLatin]
  .map((href) => `<link rel="preload" href="${href}" as="font" type="font/woff2" crossorigin>`)
  .join('');

export async function handle({ event, resolve }) {
  return resolve(event, {
    transformPageChunk: ({ html }) => html.replace('</head>', `${preloads}</head>`),
  });
}
