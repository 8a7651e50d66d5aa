// The connections part of the Work pane: the command-line tools found on this machine and the profile's MCP servers,
// a server tried before it is kept, checked again, signed in to, and removed. A secret typed here goes out once,
// inside the draft, and is never shown again: the rows only name the secrets the program holds.
import { button, element, input } from './dom.js';

export const SERVER_ID = /^[a-z0-9][a-z0-9-]*$/;

const OUTCOME_WORDS = Object.freeze({
  ready: 'ready',
  sign_in: 'needs sign-in',
  cancelled: 'sign-in cancelled',
  not_found: 'program not found',
  timeout: 'no answer in time',
  failed: 'failed',
});

function lines(text) {
  return String(text ?? '').split('\n').map((line) => line.trim()).filter(Boolean);
}

// The draft the form describes, or the words of what is missing. `fields` holds the form's texts: id, name, kind
// ("http" or "stdio"), url, auth ("none", "bearer", "oauth"), token, command, args and env (one per line, env as
// NAME=value), secretName and secretValue (one secret variable of a local server), and previous (the id before an
// edit). An empty token or secret value sends none: the program keeps what it holds.
export function draftFrom(fields) {
  const id = String(fields.id ?? '').trim();
  if (!SERVER_ID.test(id)) return { error: 'an id of lower-case letters, digits and dashes' };
  const name = String(fields.name ?? '').trim() || id;
  const secrets = [];
  let transport;
  if (fields.kind === 'stdio') {
    const command = String(fields.command ?? '').trim();
    if (!command) return { error: 'a command' };
    const env = [];
    for (const line of lines(fields.env)) {
      const at = line.indexOf('=');
      if (at <= 0) return { error: `a variable as NAME=value, not "${line}"` };
      env.push({ name: line.slice(0, at), secret: false, value: line.slice(at + 1) });
    }
    const secretName = String(fields.secretName ?? '').trim();
    if (secretName) {
      env.push({ name: secretName, secret: true, value: null });
      if (fields.secretValue) secrets.push({ account: `env.${secretName}`, value: fields.secretValue });
    }
    transport = { kind: 'stdio', command, args: lines(fields.args), env };
  } else {
    const url = String(fields.url ?? '').trim();
    if (!url.startsWith('https://') && !url.startsWith('http://')) return { error: 'an https address' };
    const auth = ['bearer', 'oauth'].includes(fields.auth) ? fields.auth : 'none';
    if (auth === 'bearer' && fields.token) secrets.push({ account: 'bearer', value: fields.token });
    transport = { kind: 'http', url, auth };
  }
  const previous = fields.previous && fields.previous !== id ? fields.previous : null;
  return { draft: { server: { id, name, transport, enabled: true }, secrets, previous } };
}

// The form's fields for an edit of a stored server: everything but its secrets.
export function fieldsOf(server) {
  const transport = server.transport;
  const fields = { id: server.id, name: server.name, kind: transport.kind, previous: server.id };
  if (transport.kind === 'http') return { ...fields, url: transport.url, auth: transport.auth };
  const secret = transport.env.find((entry) => entry.secret);
  return {
    ...fields,
    command: transport.command,
    args: transport.args.join('\n'),
    env: transport.env.filter((entry) => !entry.secret).map((entry) => `${entry.name}=${entry.value ?? ''}`).join('\n'),
    secretName: secret?.name ?? '',
  };
}

// A found tool is never started to ask what it is, so its state stays unknown; one not found is missing.
export function cliText(cli) {
  return cli.path ? `${cli.id}: unknown, at ${cli.path}` : `${cli.id}: missing`;
}

export function serverText(row) {
  const { server } = row;
  const where = server.transport.kind === 'http' ? server.transport.url : server.transport.command;
  const held = row.secrets.length ? `; holds ${row.secrets.join(', ')}` : '';
  const signed = server.transport.kind === 'http' && server.transport.auth === 'oauth'
    ? (row.signed_in ? '; signed in' : '; not signed in') : '';
  return `${server.name} (${server.id}): ${where}${held}${signed}`;
}

// A check or preview answer as one line.
export function checkText(check) {
  if (!check || typeof check !== 'object') return 'Connection: the program did not answer';
  if (check.error) return `Connection ${check.id}: refused, ${String(check.error).replaceAll('_', ' ')}`;
  const outcome = OUTCOME_WORDS[check.outcome] ?? String(check.outcome);
  const tools = check.outcome === 'ready' ? `, ${check.tools.length} tool${check.tools.length === 1 ? '' : 's'}` : '';
  const named = check.server_name ? ` (${check.server_name})` : '';
  return `Connection ${check.id}${named}: ${outcome}${tools}`;
}

export function viewText(view) {
  if (!view || typeof view !== 'object') return 'Connections: the program did not answer';
  if (view.error) return `Connections: refused, ${String(view.error).replaceAll('_', ' ')}`;
  return `Connections: ${view.servers.length} server${view.servers.length === 1 ? '' : 's'}`;
}

// The sign-ins in progress by server, as the program's events tell them: a later request replaces an earlier one,
// and a finish ends only its own request.
export function signInsAfter(signIns, detail, profile) {
  if (!detail || detail.version !== 1 || detail.profile !== profile || typeof detail.id !== 'string') return signIns;
  const next = new Map(signIns);
  if (detail.phase === 'started') next.set(detail.id, String(detail.request_id));
  else if (detail.phase === 'finished' && next.get(detail.id) === String(detail.request_id)) next.delete(detail.id);
  return next;
}

export function mountConnections(container, { invoke, profile }) {
  const section = element('section', 'work-connections');
  section.setAttribute('data-nomvel-connections', '');
  const status = element('p', '', 'Connections: not asked yet');
  status.setAttribute('data-nomvel-connections-status', '');
  const clis = element('ul');
  clis.setAttribute('aria-label', 'Command-line tools');
  const servers = element('ul');
  servers.setAttribute('aria-label', 'MCP servers');
  servers.setAttribute('data-nomvel-connections-servers', '');
  const result = element('p', '', '');
  result.setAttribute('data-nomvel-connections-result', '');

  const form = element('fieldset');
  form.setAttribute('data-nomvel-connections-form', '');
  const legend = element('legend', '', 'Add a server');
  const fields = {
    id: input('text', 'Server id', 'data-nomvel-connection-id'),
    name: input('text', 'Name', 'data-nomvel-connection-name'),
    url: input('url', 'Address (https)', 'data-nomvel-connection-url'),
    token: input('password', 'Token (kept in the credential store)', 'data-nomvel-connection-token'),
    command: input('text', 'Command', 'data-nomvel-connection-command'),
    secretName: input('text', 'Secret variable name', 'data-nomvel-connection-secret-name'),
    secretValue: input('password', 'Secret variable value', 'data-nomvel-connection-secret-value'),
  };
  for (const secret of [fields.token, fields.secretValue]) secret.autocomplete = 'off';
  const kind = document.createElement('select');
  kind.setAttribute('aria-label', 'Transport');
  const auth = document.createElement('select');
  auth.setAttribute('aria-label', 'Authentication');
  for (const [select, values] of [[kind, ['http', 'stdio']], [auth, ['none', 'bearer', 'oauth']]]) {
    for (const value of values) {
      const option = element('option', '', value);
      option.value = value;
      select.append(option);
    }
  }
  const args = document.createElement('textarea');
  args.setAttribute('aria-label', 'Arguments, one per line');
  const env = document.createElement('textarea');
  env.setAttribute('aria-label', 'Variables, NAME=value per line');
  const tryIt = button('Try', 'Try the server before keeping it', 'data-nomvel-connection-try');
  const save = button('Save', 'Keep the server as tried', 'data-nomvel-connection-save');
  const clear = button('New', 'Clear the form');
  form.append(legend, fields.id, fields.name, kind, fields.url, auth, fields.token, fields.command, args, env,
    fields.secretName, fields.secretValue, tryIt, save, clear);
  const signing = element('p', '', '');
  signing.hidden = true;
  const cancelSignIn = button('Cancel sign-in', 'Cancel the sign-in in the browser', 'data-nomvel-connection-cancel');
  signing.append(cancelSignIn);
  section.append(status, clis, servers, result, signing, form);
  container.append(section);

  const state = { profile: '', view: null, previous: '', signIns: new Map() };
  const showKind = () => {
    const http = kind.value === 'http';
    for (const shown of [fields.url, auth]) shown.hidden = !http;
    fields.token.hidden = !http || auth.value !== 'bearer';
    for (const shown of [fields.command, args, env, fields.secretName, fields.secretValue]) shown.hidden = http;
  };
  kind.addEventListener('change', showKind);
  auth.addEventListener('change', showKind);
  const formFields = () => ({
    id: fields.id.value, name: fields.name.value, kind: kind.value, url: fields.url.value, auth: auth.value,
    token: fields.token.value, command: fields.command.value, args: args.value, env: env.value,
    secretName: fields.secretName.value, secretValue: fields.secretValue.value, previous: state.previous,
  });
  const fill = (values) => {
    for (const [key, field] of Object.entries(fields)) field.value = values[key] ?? '';
    kind.value = values.kind ?? 'http';
    auth.value = values.auth ?? 'none';
    args.value = values.args ?? '';
    env.value = values.env ?? '';
    state.previous = values.previous ?? '';
    legend.textContent = state.previous ? `Edit ${state.previous}` : 'Add a server';
    showKind();
  };

  const call = (name, args = {}) => {
    const from = profile();
    if (!from) return Promise.resolve(null);
    return invoke(name, { expectedProfile: from, ...args }).then(
      (answer) => (profile() === from ? answer : null),
      (error) => {
        console.error('[nomvel]', name, error);
        result.textContent = `Connections: ${error?.message ?? String(error)}`;
        return null;
      },
    );
  };
  const showSignIns = () => {
    signing.hidden = state.signIns.size === 0;
    if (!signing.hidden) signing.firstChild.textContent = `Signing in to ${[...state.signIns.keys()].join(', ')} in the browser `;
  };
  signing.prepend(document.createTextNode(''));

  function render(view) {
    if (!view) return;
    state.view = view;
    status.textContent = viewText(view);
    // A list changed by a save or a removal comes without the tools; the ones read last stay shown.
    if (view.clis.length || view.error) clis.replaceChildren(...view.clis.map((cli) => element('li', '', cliText(cli))));
    servers.replaceChildren(...view.servers.map((row) => {
      const item = element('li', '', serverText(row));
      item.dataset.nomvelConnectionId = row.server.id;
      const edit = button('Edit', `Edit ${row.server.id}`);
      edit.addEventListener('click', () => fill(fieldsOf(row.server)));
      const check = button('Check', `Check ${row.server.id}`);
      check.addEventListener('click', () => call('work_check_connection', { id: row.server.id }).then(showCheck));
      const remove = button('Remove', `Remove ${row.server.id}`);
      remove.addEventListener('click', () => call('work_remove_connection', { id: row.server.id }).then(render));
      item.append(edit, check, remove);
      if (row.server.transport.kind === 'http' && row.server.transport.auth === 'oauth') {
        const signIn = button('Sign in', `Sign in to ${row.server.id}`);
        signIn.addEventListener('click', () => call('work_sign_in_connection', { id: row.server.id }).then(showCheck));
        item.append(signIn);
      }
      return item;
    }));
  }
  function showCheck(check) {
    if (check) result.textContent = checkText(check);
  }
  const withDraft = (then) => {
    const made = draftFrom(formFields());
    if (made.error) {
      result.textContent = `Connection: give ${made.error}`;
      return Promise.resolve();
    }
    return then(made.draft);
  };
  tryIt.addEventListener('click', () => withDraft((draft) => call('work_preview_connection', { draft }).then(showCheck)));
  save.addEventListener('click', () => withDraft((draft) => call('work_save_connection', { draft }).then((view) => {
    render(view);
    if (view && !view.error) {
      fill({});
      result.textContent = `Connection ${draft.server.id}: kept`;
    } else if (view) {
      result.textContent = `Connection ${draft.server.id}: not kept (${String(view.error).replaceAll('_', ' ')}); try it first`;
    }
  })));
  clear.addEventListener('click', () => fill({}));
  cancelSignIn.addEventListener('click', () => {
    for (const [id, requestId] of state.signIns) call('work_cancel_connection_sign_in', { id, requestId });
  });
  fill({});

  return {
    read: () => call('work_connections').then(render),
    takeProfile: (id) => {
      if (id === state.profile) return;
      state.profile = id;
      state.signIns = new Map();
      showSignIns();
      servers.replaceChildren();
      clis.replaceChildren();
      status.textContent = 'Connections: not asked yet';
    },
    signInChanged: (detail) => {
      state.signIns = signInsAfter(state.signIns, detail, profile());
      showSignIns();
    },
  };
}
