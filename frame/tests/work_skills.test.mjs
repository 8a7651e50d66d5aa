// The skills part of the Work pane: what the list shows of each skill, the changes its buttons send, and the line
// a refusal or an unreadable folder puts above it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  NEW_SKILL_TEXT, SKILLS_SHOWN, deleteChange, mountSkills, saveChange, skillText, skillTextOf, skillsOf, toggleChange,
} from '../src/work_skills.js';
import { FakeNode, fakeDocument, settled } from './fake_dom.mjs';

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

test('a save names the skill opened as its previous name, and a new skill none; only a clean read is a text', () => {
  assert.deepEqual(saveChange('---\nname: trips\n', 'trips'), { kind: 'save', previous: 'trips', text: '---\nname: trips\n' });
  assert.deepEqual(saveChange('text', null), { kind: 'save', previous: null, text: 'text' });
  for (const [answer, want] of [
    [{ skills: [], text: '# A skill' }, '# A skill'],
    [{ skills: [], text: '' }, ''],
    [{ skills: [], fault: 'not_found' }, null],
    [{ skills: [], text: '# stale', error: 'unavailable' }, null],
    [{ skills: [] }, null],
    [null, null],
  ]) assert.equal(skillTextOf(answer), want, JSON.stringify(answer));
});

// The skills folder the native side keeps, just enough of it: a built-in skill, the person's own, and the refusals of
// a save whose text has no front matter or whose new name is taken.
function skillsFolder() {
  const texts = new Map([['research', '---\nname: research\n---\n# Research'], ['trips', '---\nname: trips\n---\n# Trips']]);
  const builtin = new Set(['research']);
  const sent = [];
  const listing = (more = {}) => ({ version: 1, profile: 'P', skills: [...texts.keys()].sort().map((name) => row(name, { builtin: builtin.has(name) })), ...more });
  const nameOf = (text) => /^name: (.*)$/m.exec(text)?.[1];
  const invoke = async (name, args) => {
    sent.push([name, args]);
    if (name === 'work_skills') return listing();
    if (name === 'work_skill_text') return texts.has(args.name) ? listing({ text: texts.get(args.name) }) : listing({ fault: 'not_found' });
    const { change } = args;
    if (change.kind === 'delete') {
      texts.delete(change.name);
      return listing();
    }
    const named = nameOf(change.text);
    if (!change.text.startsWith('---')) return listing({ fault: 'no_frontmatter' });
    if (named !== change.previous && texts.has(named)) return listing({ fault: 'taken' });
    if (change.previous && change.previous !== named) texts.delete(change.previous);
    texts.set(named, change.text);
    builtin.delete(named);
    return listing();
  };
  return { invoke, sent, texts };
}

test('a skill opens as its text, is saved over itself or renamed, and a new one is written; a refused save keeps what was typed', async () => {
  const restore = fakeDocument();
  const { invoke, sent, texts } = skillsFolder();
  const container = new FakeNode('div');
  const skills = mountSkills(container, { invoke, profile: () => 'P' });
  const flush = async () => { for (let i = 0; i < 5; i += 1) await settled(); };
  const one = (mark) => container.all(mark)[0];
  const names = () => container.all('data-nomvel-work-skills')[0].children.map((item) => item.textContent.split(' ')[0]);
  await skills.read();
  assert.deepEqual(names(), ['research', 'trips']);

  // The person's own skill, renamed: the save names the old one, which goes.
  container.all('data-nomvel-work-skill-open')[1].click();
  await flush();
  assert.deepEqual(sent.at(-1), ['work_skill_text', { expectedProfile: 'P', name: 'trips' }]);
  assert.equal(one('data-nomvel-work-skill-editor').hidden, false);
  assert.equal(one('data-nomvel-work-skill-text').value, '---\nname: trips\n---\n# Trips');
  one('data-nomvel-work-skill-text').value = '---\nname: journeys\n---\n# Journeys';
  one('data-nomvel-work-skill-save').click();
  await flush();
  assert.deepEqual(sent.at(-1)[1].change, { kind: 'save', previous: 'trips', text: '---\nname: journeys\n---\n# Journeys' });
  assert.deepEqual(names(), ['journeys', 'research']);
  assert.equal(one('data-nomvel-work-skill-editor').hidden, true);

  // A new skill whose name is taken is refused: the editor stays open on the text, the line says why.
  one('data-nomvel-work-skill-new').click();
  assert.equal(one('data-nomvel-work-skill-text').value, NEW_SKILL_TEXT);
  one('data-nomvel-work-skill-text').value = '---\nname: research\n---\n# Mine';
  one('data-nomvel-work-skill-save').click();
  await flush();
  assert.deepEqual(sent.at(-1)[1].change, { kind: 'save', previous: null, text: '---\nname: research\n---\n# Mine' });
  assert.equal(one('data-nomvel-work-skills-line').textContent, 'Not changed: the name is taken');
  assert.equal(one('data-nomvel-work-skill-editor').hidden, false);
  assert.equal(one('data-nomvel-work-skill-text').value, '---\nname: research\n---\n# Mine');
  assert.equal(skills.title(), '; skills: 1 built in, yours: journeys; Not changed: the name is taken; editing a new skill: Mine');
  one('data-nomvel-work-skill-cancel').click();
  assert.equal(skills.title(), '; skills: 1 built in, yours: journeys; Not changed: the name is taken');
  assert.equal(one('data-nomvel-work-skill-editor').hidden, true);

  // A built-in skill saved becomes the person's version of it.
  container.all('data-nomvel-work-skill-open')[1].click();
  await flush();
  assert.match(container.all('data-nomvel-work-skill-editor')[0].children[0].textContent, /becomes your version/);
  one('data-nomvel-work-skill-text').value = '---\nname: research\n---\n# Research, my way';
  one('data-nomvel-work-skill-save').click();
  await flush();
  assert.equal(texts.get('research'), '---\nname: research\n---\n# Research, my way');
  assert.equal(one('data-nomvel-work-skills-line').hidden, true);

  // The person's own skill is deleted at the second press of its Delete; the first only asks.
  const deletes = () => sent.filter(([, args]) => args?.change?.kind === 'delete').length;
  assert.equal(one('data-nomvel-work-skill-delete').attributes['aria-label'], 'Delete journeys');
  one('data-nomvel-work-skill-delete').click();
  await flush();
  assert.equal(deletes(), 0);
  assert.match(one('data-nomvel-work-skill-delete').textContent, /^Press again to delete /);
  one('data-nomvel-work-skill-delete').click();
  await flush();
  assert.equal(deletes(), 1);
  assert.deepEqual(names(), ['research']);
  restore();
});
