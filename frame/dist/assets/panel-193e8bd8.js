// The shared panel's stand-in: it has nothing to show until asked, and tells the native side it is ready.
import { invoke, start } from './contract-ed5671ea.js';

const root = document.getElementById('root');
const box = document.createElement('div');
box.className = 'panel';
root.append(box);

start();
invoke('panel_ready').catch((error) => console.error('[nomvel] panel_ready', error));
