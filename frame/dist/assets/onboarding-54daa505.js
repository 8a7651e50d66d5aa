// The onboarding stand-in: one button that finishes onboarding.
import { invoke, start, uiReady } from './contract-ed5671ea.js';

const root = document.getElementById('root');
const heading = document.createElement('h1');
heading.textContent = 'Welcome to Nomvel';
const finish = document.createElement('button');
finish.type = 'button';
finish.id = 'finish';
finish.textContent = 'Get started';
finish.addEventListener('click', () => {
  finish.disabled = true;
  invoke('onboarding_finish').catch((error) => {
    finish.disabled = false;
    console.error('[nomvel] onboarding_finish', error);
  });
});
root.append(heading, finish);

start();
uiReady().catch((error) => console.error('[nomvel] ui_ready', error));
