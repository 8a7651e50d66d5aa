// node frame/build.mjs <source folder> <output folder>
//
// Builds the front-end the program embeds: every module and style of the source folder goes to "assets/" under a
// name that changes with its content (its base name, a hyphen and eight hexadecimal digits of its SHA-256), the
// pages name those files, and "public/" is copied to the root as it is. A module names the modules it imports by
// their built names, so its own name changes whenever one of theirs does. Modules import only their neighbours
// ("./name.js"): every script a page runs comes from the page's own origin and is one the embed step digests.
// The output folder is written afresh on every run, so a file removed from the sources leaves the build too.
import { createHash } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { basename, extname, join } from 'node:path';

const PAGES = ['browser.html', 'panel.html', 'onboarding.html'];
const NAME = /^[a-z][a-z0-9_]*$/;

function fail(message) {
  throw new Error(`frame build: ${message}`);
}

const digest = (text) => createHash('sha256').update(text).digest('hex').slice(0, 8);

// Every module specifier of a module: its import and re-export statements and its side-effect imports. A dynamic
// import is refused: its name could be computed, and a page loads all it runs at once anyway.
const SPECIFIER = /^(\s*(?:import|export)\b[^'";]*?\bfrom\s*|\s*import\s*)(['"])([^'"\n]*)\2/gm;
const DYNAMIC_IMPORT = /\bimport\s*\(/;

function neighbourOf(module, specifier) {
  const match = /^\.\/([a-z][a-z0-9_]*)\.js$/.exec(specifier);
  if (!match) fail(`${module} imports "${specifier}": a module imports only its neighbours, as "./name.js"`);
  return match[1];
}

export function build(source, output) {
  if (!existsSync(source)) fail(`no source folder ${source}`);
  const entries = readdirSync(source, { withFileTypes: true });
  const modules = new Map();
  const styles = new Map();
  for (const entry of entries) {
    if (!entry.isFile()) continue;
    const extension = extname(entry.name);
    const name = basename(entry.name, extension);
    if (extension !== '.js' && extension !== '.css') continue;
    if (!NAME.test(name)) fail(`${entry.name}: a source's base name is lower-case letters, digits and underscores`);
    const text = readFileSync(join(source, entry.name), 'utf8');
    (extension === '.js' ? modules : styles).set(name, text);
  }

  const built = new Map();  // "name.js" or "name.css" -> { path, text }
  const imports = new Map();  // module name -> the neighbours it imports, in the order it names them
  for (const [name, text] of styles) built.set(`${name}.css`, { path: `/assets/${name}-${digest(text)}.css`, text });

  // Each module is named after its imports are: depth first, refusing a cycle (no order would name it).
  const visiting = new Set();
  const nameModule = (name, from) => {
    const key = `${name}.js`;
    if (built.has(key)) return built.get(key).path;
    if (!modules.has(name)) fail(`${from} imports ./${key}, which is not a source`);
    if (visiting.has(name)) fail(`./${key} imports itself through ${[...visiting].join(', ')}`);
    visiting.add(name);
    const text = modules.get(name);
    if (DYNAMIC_IMPORT.test(text)) fail(`${key} imports a module at run time`);
    const named = [];
    const rewritten = text.replace(SPECIFIER, (whole, head, quote, specifier) => {
      const neighbour = neighbourOf(key, specifier);
      named.push(neighbour);
      return `${head}${quote}./${basename(nameModule(neighbour, key))}${quote}`;
    });
    imports.set(name, named);
    visiting.delete(name);
    const path = `/assets/${name}-${digest(rewritten)}.js`;
    built.set(key, { path, text: rewritten });
    return path;
  };
  for (const name of modules.keys()) nameModule(name, 'the build');

  // Every module a page's script reaches, nearest first: named in the page, they are fetched at once as it is
  // parsed, rather than one level of imports after the other.
  const reached = (entry) => {
    const seen = new Set([entry]);
    const order = [];
    for (let at = [entry]; at.length > 0;) {
      const next = [];
      for (const name of at) {
        for (const neighbour of imports.get(name) ?? []) {
          if (seen.has(neighbour)) continue;
          seen.add(neighbour);
          order.push(neighbour);
          next.push(neighbour);
        }
      }
      at = next;
    }
    return order;
  };
  const MODULE_SCRIPT = /(<script type="module" src="\.\/([a-z][a-z0-9_]*)\.js"><\/script>)/g;

  const pages = new Map();
  for (const page of PAGES) {
    const file = join(source, page);
    if (!existsSync(file)) fail(`no page ${page}`);
    const html = readFileSync(file, 'utf8');
    if (/<script(?![^>]*\bsrc=)[^>]*>/i.test(html)) fail(`${page} holds an inline script`);
    const preloaded = html.replace(MODULE_SCRIPT, (whole, script, entry) => {
      if (!modules.has(entry)) return whole;  // refused below, with the page's name
      return [script, ...reached(entry).map((name) => `<link rel="modulepreload" href="./${name}.js">`)].join('\n    ');
    });
    pages.set(page, preloaded.replace(/(src|href)="\.\/([^"]+)"/g, (whole, attribute, reference) => {
      const target = built.get(reference);
      if (!target) fail(`${page} names ./${reference}, which is not a source`);
      return `${attribute}="${target.path}"`;
    }));
  }

  // Written beside the output and moved into place: a failed build never leaves half a folder to embed.
  const staging = `${output}.staging`;
  rmSync(staging, { recursive: true, force: true });
  mkdirSync(join(staging, 'assets'), { recursive: true });
  const publicFolder = join(source, 'public');
  if (existsSync(publicFolder)) cpSync(publicFolder, staging, { recursive: true });
  for (const { path, text } of built.values()) writeFileSync(join(staging, path), text);
  for (const [page, html] of pages) writeFileSync(join(staging, page), html);
  rmSync(output, { recursive: true, force: true });
  renameSync(staging, output);
}

if (process.argv[1] && import.meta.url.endsWith(basename(process.argv[1]))) {
  if (process.argv.length !== 4) {
    console.error('usage: node frame/build.mjs <source folder> <output folder>');
    process.exit(2);
  }
  try {
    build(process.argv[2], process.argv[3]);
  } catch (error) {
    console.error(error.message);
    process.exit(1);
  }
}
