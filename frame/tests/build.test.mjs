// The front-end build's naming and its refusals, on small source folders of its own.
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { build } from '../build.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'frame-build-'));
after(() => rmSync(scratch, { recursive: true, force: true }));
let made = 0;

const PAGE = (module) =>
  `<!doctype html><html lang="en"><head><script type="module" src="./${module}"></script>` +
  '<link rel="stylesheet" href="./look.css"></head><body><div id="root"></div></body></html>';

// A source folder of the three pages over `modules`, built; the output's files by path, or the refusal's text.
function built(modules, pages = {}) {
  made += 1;
  const source = join(scratch, `src${made}`);
  const output = join(scratch, `out${made}`);
  mkdirSync(join(source, 'public'), { recursive: true });
  writeFileSync(join(source, 'public', 'icon.svg'), '<svg/>');
  writeFileSync(join(source, 'look.css'), 'body { margin: 0; }');
  for (const [name, text] of Object.entries(modules)) writeFileSync(join(source, name), text);
  for (const page of ['browser.html', 'panel.html', 'onboarding.html']) {
    writeFileSync(join(source, page), pages[page] ?? PAGE('main.js'));
  }
  try {
    build(source, output);
  } catch (error) {
    return error.message;
  }
  const files = {};
  const walk = (folder, prefix) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      if (entry.isDirectory()) walk(join(folder, entry.name), `${prefix}${entry.name}/`);
      else files[`/${prefix}${entry.name}`] = readFileSync(join(folder, entry.name), 'utf8');
    }
  };
  walk(output, '');
  return files;
}

const assetNamed = (files, base, extension) =>
  Object.keys(files).find((path) => new RegExp(`^/assets/${base}-[0-9a-f]{8}\\.${extension}$`).test(path));

test('modules and styles get content names that the pages and the importing modules use', () => {
  const files = built({
    'main.js': "import { two } from './shared.js';\nexport const one = `a ${'from'} b` + two;\n",
    'shared.js': "export const two = 'from \"./elsewhere\"';\n",
  });
  const main = assetNamed(files, 'main', 'js');
  const shared = assetNamed(files, 'shared', 'js');
  const look = assetNamed(files, 'look', 'css');
  assert.ok(main && shared && look, Object.keys(files).join(' '));
  assert.ok(files['/icon.svg'], 'the public folder is copied to the root');
  assert.match(files[main], new RegExp(`from '\\./${shared.slice('/assets/'.length)}'`));
  // A string that only looks like an import is left as it is.
  assert.equal(files[shared], "export const two = 'from \"./elsewhere\"';\n");
  assert.match(files['/browser.html'], new RegExp(`<script type="module" src="${main}"></script>`));
  assert.match(files['/browser.html'], new RegExp(`href="${look}"`));

  // A change of the imported module renames it and, through the import, the module that imports it.
  const again = built({
    'main.js': "import { two } from './shared.js';\nexport const one = `a ${'from'} b` + two;\n",
    'shared.js': 'export const two = 2;\n',
  });
  assert.notEqual(assetNamed(again, 'shared', 'js'), shared);
  assert.notEqual(assetNamed(again, 'main', 'js'), main);
  assert.equal(assetNamed(again, 'look', 'css'), look);
});

test('the build refuses what a page could not load from its own origin, or what no order names', () => {
  const refusals = [
    [{ 'main.js': "import x from 'somewhere';\n" }, {}, /imports only its neighbours/],
    [{ 'main.js': "import x from '../up.js';\n" }, {}, /imports only its neighbours/],
    [{ 'main.js': "export * from 'https://example.com/x.js';\n" }, {}, /imports only its neighbours/],
    [{ 'main.js': "import './gone.js';\n" }, {}, /not a source/],
    [{ 'main.js': "const m = import('./main.js');\n" }, {}, /at run time/],
    [{ 'main.js': "import './other.js';\n", 'other.js': "import './main.js';\n" }, {}, /imports itself/],
    [{ 'main.js': '' }, { 'panel.html': '<script>alert(1)</script>' }, /inline script/],
    [{ 'main.js': '' }, { 'panel.html': PAGE('missing.js') }, /names \.\/missing\.js/],
    [{ 'Main.js': '' }, {}, /base name/],
  ];
  for (const [modules, pages, refusal] of refusals) {
    const answer = built(modules, pages);
    assert.equal(typeof answer, 'string', JSON.stringify(modules));
    assert.match(answer, refusal);
  }
});

test("a page names every module its script reaches, nearest first and each once, so they load together", () => {
  const files = built({
    'main.js': "import './near.js';\nimport { b } from './far.js';\n",
    'near.js': "import { b } from './far.js';\nimport './farthest.js';\n",
    'far.js': "import './farthest.js';\nexport const b = 1;\n",
    'farthest.js': 'export const c = 2;\n',
    'unused.js': 'export const d = 3;\n',
  });
  const preloads = [...files['/browser.html'].matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
  assert.deepEqual(preloads, ['near', 'far', 'farthest'].map((name) => assetNamed(files, name, 'js')));
  // After the page's own script, which the browser fetches first.
  assert.ok(files['/browser.html'].indexOf('modulepreload') > files['/browser.html'].indexOf('<script type="module"'));
});
