// The skills part of the Work pane: the skills of the profile's skills folder, built in or the person's own, each
// switched on or off for the runs to come, the person's own also deleted. A skill opens as its SKILL.md text in an
// editor: the person's own is saved over itself (renamed when its name changed), a built-in one saved becomes the
// person's version of it, and a new skill starts from a short outline. Every change answers the whole list again,
// which replaces what was shown; a refused change is named above the list with why, and a refused save keeps the
// editor open on what the person wrote.
import { confirmingButton } from './confirm.js';
import { button, element } from './dom.js';

export const SKILLS_SHOWN = 64;

const FAULT_WORDS = Object.freeze({
  no_frontmatter: 'the skill has no front matter', name: 'the name is not allowed', description: 'the description is missing',
  role: 'the role is not one Work has', too_large: 'the skill is too large', empty: 'the skill is empty',
  not_found: 'there is no such skill', built_in: 'a built-in skill cannot be deleted', taken: 'the name is taken',
  full: 'the skills folder is full',
});
const ERROR_WORDS = Object.freeze({
  invalid: 'the request was not understood', capacity: 'too many requests at once', conflict: 'another change came first',
  not_found: 'the profile was not found', profile_unavailable: 'the profile is not open', unavailable: 'skills are unavailable in this profile',
  shutdown: 'the program is closing',
});
const words = (table, code) => table[code] ?? String(code).replaceAll('_', ' ');

// The list an answer holds, and the line above it: why the change was refused, or why the folder could not be read.
export function skillsOf(answer) {
  if (!answer || typeof answer !== 'object') return { skills: [], line: 'Skills: no answer' };
  const skills = (Array.isArray(answer.skills) ? answer.skills : [])
    .filter((row) => typeof row?.name === 'string' && row.name)
    .slice(0, SKILLS_SHOWN)
    .map((row) => ({
      name: row.name,
      description: typeof row.description === 'string' ? row.description : '',
      builtin: row.builtin === true,
      customized: row.customized === true,
      enabled: row.enabled === true,
      role: typeof row.role === 'string' ? row.role : '',
    }));
  const line = answer.error ? `Skills: ${words(ERROR_WORDS, answer.error)}`
    : answer.fault ? `Not changed: ${words(FAULT_WORDS, answer.fault)}` : '';
  return { skills, line };
}

// One row's text as the list shows it.
export function skillText(skill) {
  const kind = skill.builtin ? (skill.customized ? 'built in, changed' : 'built in') : 'yours';
  const role = skill.role ? `, for ${skill.role}` : '';
  return `${skill.name} (${kind}${role}, ${skill.enabled ? 'on' : 'off'})${skill.description ? `: ${skill.description}` : ''}`;
}

export const toggleChange = (skill) => ({ kind: 'set_enabled', name: skill.name, enabled: !skill.enabled });
export const deleteChange = (skill) => ({ kind: 'delete', name: skill.name });
// A save of the edited text: `previous` is the name of the skill that was opened, so a changed name renames it; a new
// skill has none.
export const saveChange = (text, previous) => ({ kind: 'save', previous: previous || null, text });

// The most a skill's SKILL.md may hold; the native side counts bytes and refuses a longer one as too large.
export const SKILL_TEXT_LIMIT = 16_384;
// What a new skill starts from: the front matter every skill needs and a body to replace.
export const NEW_SKILL_TEXT = `---
name: my-skill
description: "What Work should use this skill for."
tools: [ask, finish]
---

# My skill

- What Work does when it takes this skill.
`;

// The SKILL.md text an answer of `work_skill_text` read, or null when it read none.
export function skillTextOf(answer) {
  return answer && !answer.error && !answer.fault && typeof answer.text === 'string' ? answer.text : null;
}

export function mountSkills(container, { invoke, profile, retitle = () => {} }) {
  const line = element('p');
  line.setAttribute('data-nomvel-work-skills-line', '');
  const fresh = button('New skill', 'Write a new skill', 'data-nomvel-work-skill-new');
  const editor = element('div', 'work-skill-editor');
  editor.setAttribute('data-nomvel-work-skill-editor', '');
  editor.hidden = true;
  const editing = element('p');
  const text = element('textarea');
  text.setAttribute('data-nomvel-work-skill-text', '');
  text.setAttribute('aria-label', 'SKILL.md');
  text.maxLength = SKILL_TEXT_LIMIT;
  text.rows = 16;
  const save = button('Save', 'Save the skill', 'data-nomvel-work-skill-save');
  const cancel = button('Cancel', 'Close the skill without saving', 'data-nomvel-work-skill-cancel');
  editor.append(editing, text, save, cancel);
  const list = element('ul');
  list.setAttribute('data-nomvel-work-skills', '');
  list.setAttribute('aria-label', 'Skills');
  container.append(line, fresh, editor, list);
  // The skill open in the editor: the name it was opened under (none for a new one) and whether it is built in.
  let open = null;
  const edit = (opened, body) => {
    open = opened;
    editing.textContent = !opened.name ? 'New skill'
      : opened.builtin ? `${opened.name} (built in: saved, it becomes your version)` : opened.name;
    text.value = body;
    editor.hidden = false;
    text.focus();
    retitle();
  };
  const closeEditor = () => {
    open = null;
    text.value = '';
    editor.hidden = true;
    retitle();
  };
  // Answers of another profile than the one in front, or overtaken by a later call, are dropped; `then` sees the
  // answer that was shown.
  let asked = 0;
  const call = (name, args = {}, then = () => {}) => {
    const from = profile();
    if (!from) return Promise.resolve();
    const mine = ++asked;
    return invoke(name, { expectedProfile: from, ...args }).then(
      (answer) => {
        if (mine !== asked || from !== profile()) return;
        render(answer);
        then(answer);
      },
      (error) => {
        console.error('[nomvel]', name, error);
        if (mine === asked) render(null);
      },
    );
  };
  fresh.addEventListener('click', () => edit({ name: null, builtin: false }, NEW_SKILL_TEXT));
  cancel.addEventListener('click', closeEditor);
  save.addEventListener('click', () => {
    if (!open) return;
    const saving = open;
    call('work_change_skill', { change: saveChange(text.value, saving.name) }, (answer) => {
      if (open === saving && answer && !answer.fault && !answer.error) closeEditor();
    });
  });
  let listed = [];
  function render(answer) {
    const { skills, line: said } = skillsOf(answer);
    listed = skills;
    line.textContent = said;
    line.hidden = !said;
    list.replaceChildren(...skills.map((skill) => {
      const row = element('li', '', `${skillText(skill)} `);
      const read = button('Open', `Open ${skill.name}`, 'data-nomvel-work-skill-open');
      read.addEventListener('click', () => call('work_skill_text', { name: skill.name }, (answered) => {
        const body = skillTextOf(answered);
        if (body !== null) edit({ name: skill.name, builtin: skill.builtin }, body);
      }));
      const toggle = button(skill.enabled ? 'Turn off' : 'Turn on', `${skill.enabled ? 'Turn off' : 'Turn on'} ${skill.name}`,
        'data-nomvel-work-skill-toggle');
      toggle.addEventListener('click', () => call('work_change_skill', { change: toggleChange(skill) }));
      row.append(read, toggle);
      if (!skill.builtin) {
        // The person's own file goes for good: the first press asks, a second one deletes it.
        const remove = confirmingButton('Delete', `Press again to delete ${skill.name}`,
          () => call('work_change_skill', { change: deleteChange(skill) }), `Delete ${skill.name}`);
        remove.setAttribute('data-nomvel-work-skill-delete', '');
        row.append(remove);
      }
      return row;
    }));
    retitle();
  }
  return {
    read: () => call('work_skills'),
    // What the window's title says of the skills while they are unfolded: how many are built in and the names of
    // the person's own, why the last change was refused, and the skill open in the editor by its first heading.
    title: () => {
      const own = listed.filter((skill) => !skill.builtin).map((skill) => skill.name);
      const said = line.hidden ? '' : `; ${line.textContent}`;
      const heading = /^#\s+(.+)$/m.exec(text.value)?.[1]?.trim() ?? '';
      const editing = open ? `; editing ${open.name ?? 'a new skill'}: ${heading}` : '';
      return `; skills: ${listed.length - own.length} built in, yours: ${own.join(', ')}${said}${editing}`;
    },
  };
}
