// The skills part of the Work pane: what the list shows of each skill, the changes its buttons send, and the line
// a refusal or an unreadable folder puts above it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { SKILLS_SHOWN, deleteChange, skillText, skillsOf, toggleChange } from '../src/work_skills.js';

const row = (name, more = {}) => ({ name, description: 'Plans a trip', builtin: false, customized: false, enabled: true, tools: [], role: null, ...more });

test('each skill reads as its name, whose it is, its role and whether it is on', () => {
  const cases = [
    [row('trips'), 'trips (yours, on): Plans a trip'],
    [row('research', { builtin: true, enabled: false, description: '' }), 'research (built in, off)'],
    [row('pages', { builtin: true, customized: true, role: 'page' }), 'pages (built in, changed, for page, on): Plans a trip'],
  ];
  for (const [given, text] of cases) assert.equal(skillText(skillsOf({ skills: [given] }).skills[0]), text);
});

test('an answer lists its skills, bounded and without nameless rows, and says why a change or a read failed', () => {
  const listed = skillsOf({ version: 1, profile: 'P', skills: [row('a'), { description: 'no name' }, null, row('b')] });
  assert.deepEqual(listed.skills.map((skill) => skill.name), ['a', 'b']);
  assert.equal(listed.line, '');
  assert.equal(skillsOf({ skills: Array.from({ length: 100 }, (_, i) => row(`s${i}`)) }).skills.length, SKILLS_SHOWN);
  const lines = [
    [{ skills: [row('a')], fault: 'built_in' }, 'Not changed: a built-in skill cannot be deleted'],
    [{ skills: [], error: 'unavailable' }, 'Skills: skills are unavailable in this profile'],
    [{ skills: [], error: 'something_new' }, 'Skills: something new'],
    [null, 'Skills: no answer'],
  ];
  for (const [answer, line] of lines) assert.equal(skillsOf(answer).line, line);
});

test('a toggle sends the opposite state and a delete names the skill, as the change command takes them', () => {
  const [on] = skillsOf({ skills: [row('trips')] }).skills;
  assert.deepEqual(toggleChange(on), { kind: 'set_enabled', name: 'trips', enabled: false });
  assert.deepEqual(toggleChange({ ...on, enabled: false }), { kind: 'set_enabled', name: 'trips', enabled: true });
  assert.deepEqual(deleteChange(on), { kind: 'delete', name: 'trips' });
});
