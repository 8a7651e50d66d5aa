// The connections part of the Work pane: the draft a form makes, the lines its answers read as, and the sign-ins the
// program's events tell of.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { checkText, cliText, draftFrom, fieldsOf, serverText, signInsAfter, viewText } from '../src/work_connections.js';

test('a form makes the draft the program reads, and says what is missing', () => {
  const cases = [
    [{ id: 'Docs', kind: 'http', url: 'https://d.example/' }, { error: 'an id of lower-case letters, digits and dashes' }],
    [{ id: 'docs', kind: 'http', url: 'ftp://d.example/' }, { error: 'an https address' }],
    [{ id: 'local', kind: 'stdio', command: ' ' }, { error: 'a command' }],
    [{ id: 'local', kind: 'stdio', command: 'srv', env: 'NOVALUE' }, { error: 'a variable as NAME=value, not "NOVALUE"' }],
  ];
  for (const [fields, expected] of cases) assert.deepEqual(draftFrom(fields), expected, JSON.stringify(fields));

  assert.deepEqual(draftFrom({ id: 'docs', name: ' Docs ', kind: 'http', url: 'https://d.example/mcp', auth: 'bearer', token: 't-1' }), {
    draft: {
      server: { id: 'docs', name: 'Docs', transport: { kind: 'http', url: 'https://d.example/mcp', auth: 'bearer' }, enabled: true },
      secrets: [{ account: 'bearer', value: 't-1' }],
      previous: null,
    },
  });
  // An empty token keeps what the program holds; an auth it does not know is none.
  assert.deepEqual(draftFrom({ id: 'docs', kind: 'http', url: 'https://d.example/', auth: 'bearer' }).draft.secrets, []);
  assert.equal(draftFrom({ id: 'docs', kind: 'http', url: 'https://d.example/', auth: 'basic', token: 'x' }).draft.server.transport.auth, 'none');

  const local = draftFrom({
    id: 'local', kind: 'stdio', command: 'srv', args: '-y\n\n --port=1 ', env: 'MODE=a=b', secretName: 'TOKEN', secretValue: 's', previous: 'old',
  }).draft;
  assert.deepEqual(local.server.transport, {
    kind: 'stdio', command: 'srv', args: ['-y', '--port=1'],
    env: [{ name: 'MODE', secret: false, value: 'a=b' }, { name: 'TOKEN', secret: true, value: null }],
  });
  assert.deepEqual(local.secrets, [{ account: 'env.TOKEN', value: 's' }]);
  assert.equal(local.previous, 'old');
});

test('an edit starts from the stored server without its secrets, and gives back the same server', () => {
  const server = {
    id: 'local', name: 'Local', enabled: true,
    transport: { kind: 'stdio', command: 'srv', args: ['-y'], env: [{ name: 'MODE', secret: false, value: 'a' }, { name: 'TOKEN', secret: true, value: null }] },
  };
  const fields = fieldsOf(server);
  assert.equal(fields.secretValue, undefined);
  const again = draftFrom(fields).draft;
  assert.deepEqual(again.server, server);
  assert.deepEqual(again.secrets, []);
  assert.equal(again.previous, null, 'the same id is no rename');
});

test('answers read as one line each, refusals by their code', () => {
  const row = {
    server: { id: 'docs', name: 'Docs', enabled: true, transport: { kind: 'http', url: 'https://d.example/', auth: 'oauth' } },
    secrets: ['oauth'], signed_in: true,
  };
  assert.equal(serverText(row), 'Docs (docs): https://d.example/; holds oauth; signed in');
  assert.equal(checkText({ id: 'docs', outcome: 'ready', server_name: 'D', tools: [{}, {}], error: null }), 'Connection docs (D): ready, 2 tools');
  assert.equal(checkText({ id: 'docs', outcome: 'sign_in', server_name: null, tools: [], error: null }), 'Connection docs: needs sign-in');
  assert.equal(checkText({ id: 'docs', outcome: 'failed', tools: [], error: 'not_found' }), 'Connection docs: refused, not found');
  assert.equal(viewText({ clis: [], servers: [row], error: null }), 'Connections: 1 server');
  assert.equal(viewText({ clis: [], servers: [], error: 'unavailable' }), 'Connections: refused, unavailable');
  assert.equal(viewText(undefined), 'Connections: the program did not answer');
  const clis = [
    [{ id: 'gh', status: 'unknown', path: null, account: null, version: null }, 'gh: missing'],
    [{ id: 'git', status: 'unknown', path: '/usr/bin/git', account: null, version: null }, 'git: unknown, at /usr/bin/git'],
  ];
  for (const [cli, line] of clis) assert.equal(cliText(cli), line);
});

test('a newer sign-in replaces the older, and a finish ends only its own request', () => {
  const P = '01HZX3K5Q8M4N7P2R9S6T1V0WY';
  const event = (phase, id, request_id, profile = P) => ({ version: 1, phase, profile, id, request_id });
  let signIns = new Map();
  signIns = signInsAfter(signIns, event('started', 'docs', '1'), P);
  signIns = signInsAfter(signIns, event('started', 'docs', '2'), P);
  signIns = signInsAfter(signIns, event('finished', 'docs', '1'), P);
  assert.deepEqual([...signIns], [['docs', '2']]);
  assert.equal(signInsAfter(signIns, event('started', 'wiki', '3', 'OTHER'), P), signIns, 'another profile changes nothing');
  assert.equal(signInsAfter(signIns, { ...event('started', 'wiki', '3'), version: 2 }, P), signIns);
  assert.deepEqual([...signInsAfter(signIns, event('finished', 'docs', '2'), P)], []);
});
