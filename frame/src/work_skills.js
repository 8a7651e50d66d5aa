// The skills part of the Work pane: the skills of the profile's skills folder, built in or the person's own, each
// switched on or off for the runs to come, the person's own also deleted. Every change answers the whole list again,
// which replaces what was shown; a refused change is named above the list with why.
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

export function mountSkills(container, { invoke, profile }) {
  const line = element('p');
  line.setAttribute('data-nomvel-work-skills-line', '');
  const list = element('ul');
  list.setAttribute('data-nomvel-work-skills', '');
  list.setAttribute('aria-label', 'Skills');
  container.append(line, list);
  // Answers of another profile than the one in front, or overtaken by a later call, are dropped.
  let asked = 0;
  const call = (name, args = {}) => {
    const from = profile();
    if (!from) return Promise.resolve();
    const mine = ++asked;
    return invoke(name, { expectedProfile: from, ...args }).then(
      (answer) => (mine === asked && from === profile() ? render(answer) : undefined),
      (error) => {
        console.error('[nomvel]', name, error);
        if (mine === asked) render(null);
      },
    );
  };
  function render(answer) {
    const { skills, line: said } = skillsOf(answer);
    line.textContent = said;
    line.hidden = !said;
    list.replaceChildren(...skills.map((skill) => {
      const row = element('li', '', `${skillText(skill)} `);
      const toggle = button(skill.enabled ? 'Turn off' : 'Turn on', `${skill.enabled ? 'Turn off' : 'Turn on'} ${skill.name}`,
        'data-nomvel-work-skill-toggle');
      toggle.addEventListener('click', () => call('work_change_skill', { change: toggleChange(skill) }));
      row.append(toggle);
      if (!skill.builtin) {
        const remove = button('Delete', `Delete ${skill.name}`, 'data-nomvel-work-skill-delete');
        remove.addEventListener('click', () => call('work_change_skill', { change: deleteChange(skill) }));
        row.append(remove);
      }
      return row;
    }));
  }
  return { read: () => call('work_skills') };
}
