#!/usr/bin/env node
// Builds the management page into exactly the files that vellmar-desktop embeds:
// index.html, one module script, one style sheet, the two Geist variable fonts and the logo
// (twice, under two names). Writes manifest.txt beside them: one "key<TAB>file" line per asset,
// which the C++ packer reads. Runs offline from node_modules.
//
//   node build.mjs --out DIR
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync, readdirSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outIndex = args.indexOf('--out');
const out = outIndex >= 0 ? args[outIndex + 1] : join(here, 'dist');

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'assets'), { recursive: true });

// Eight characters of a content hash, from an alphabet that is safe in file names.
const hash8 = (bytes) => createHash('sha256').update(bytes).digest('base64url').replace(/[-_]/g, 'x').slice(0, 8);

const fontDir = join(here, 'node_modules', 'geist', 'dist', 'fonts');
const fonts = [
  { name: 'Geist-Variable', file: join(fontDir, 'geist-sans', 'Geist-Variable.woff2') },
  { name: 'GeistMono-Variable', file: join(fontDir, 'geist-mono', 'GeistMono-Variable.woff2') },
];
const manifest = [];
const fontUrls = {};
for (const f of fonts) {
  const bytes = readFileSync(f.file);
  const rel = `assets/${f.name}-${hash8(bytes)}.woff2`;
  writeFileSync(join(out, rel), bytes);
  fontUrls[f.name] = '/' + rel;
  manifest.push(['/' + rel, rel]);
}

const common = {
  bundle: true,
  minify: true,
  write: false,
  legalComments: 'none',
  logLevel: 'warning',
  target: ['es2020', 'safari15'],
};

const script = await build({
  ...common,
  entryPoints: [join(here, 'src', 'main.jsx')],
  format: 'esm',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  define: { 'process.env.NODE_ENV': '"production"' },
});
const js = script.outputFiles[0].contents;
const jsRel = `assets/index-${hash8(js)}.js`;
writeFileSync(join(out, jsRel), js);
manifest.push(['/' + jsRel, jsRel]);

let cssText = readFileSync(join(here, 'src', 'styles', 'index.css'), 'utf8');
cssText = cssText.replace(/__FONT_GEIST__/g, fontUrls['Geist-Variable'])
  .replace(/__FONT_GEIST_MONO__/g, fontUrls['GeistMono-Variable']);
const style = await build({
  ...common,
  stdin: { contents: cssText, loader: 'css', resolveDir: join(here, 'src', 'styles') },
  external: ['/assets/*'],
});
const css = style.outputFiles[0].contents;
const cssRel = `assets/index-${hash8(css)}.css`;
writeFileSync(join(out, cssRel), css);
manifest.push(['/' + cssRel, cssRel]);

const html = `<!doctype html>
<html lang="en" class="dark scroll-smooth">
  <head>
    <meta charset="UTF-8" />
    <link rel="icon" type="image/svg+xml" href="/icon.svg" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>vellmar</title>
    <script type="module" crossorigin src="/${jsRel}"></script>
    <link rel="stylesheet" crossorigin href="/${cssRel}">
  </head>
  <body class="font-sans antialiased text-foreground">
    <div id="root"></div>
  </body>
</html>
`;
writeFileSync(join(out, 'index.html'), html);
manifest.unshift(['/index.html', 'index.html']);

const logo = readFileSync(join(here, 'public', 'icon.svg'));
writeFileSync(join(out, 'icon.svg'), logo);
writeFileSync(join(out, 'vellmar-eye.svg'), logo);
manifest.push(['/icon.svg', 'icon.svg'], ['/vellmar-eye.svg', 'vellmar-eye.svg']);

// The embedded table is exactly these seven files; anything else in the folder is a build fault.
const written = [];
const walk = (d) => {
  for (const e of readdirSync(d, { withFileTypes: true })) {
    const p = join(d, e.name);
    if (e.isDirectory()) walk(p); else written.push(relative(out, p));
  }
};
walk(out);
if (written.length !== 7 || manifest.length !== 7) {
  console.error(`front build: expected 7 assets, got ${written.length}: ${written.join(', ')}`);
  process.exit(1);
}
writeFileSync(join(out, 'manifest.txt'), manifest.map(([k, f]) => `${k}\t${f}\n`).join(''));
