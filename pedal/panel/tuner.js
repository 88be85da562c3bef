// The tuner: big enough to read from where a guitarist stands.

import { el } from './dom.js';
import { signed } from './format.js';

const RANGE = 50; // cents either side
const IN_TUNE = 3;

export function buildTuner(root) {
  const note = el('div', { class: 'tuner-note', 'data-view': 'tuner-note', text: '—' });
  const needle = el('div', { class: 'needle' });
  const scale = el('div', { class: 'tuner-scale', 'aria-hidden': 'true' },
    el('span', { class: 'tick mid' }), needle,
    el('span', { class: 'scale-label left', text: '-50' }),
    el('span', { class: 'scale-label right', text: '+50' }));
  const cents = el('span', { class: 'tuner-cents', 'data-view': 'tuner-cents', text: '—' });
  const hz = el('div', { class: 'tuner-hz', 'data-view': 'tuner-hz', text: '—' });
  root.replaceChildren(note, scale, el('div', { class: 'tuner-read' },
    el('div', {}, cents, el('span', { class: 'tuner-unit', text: ' cents' })), hz));

  function show(r) {
    const found = r && typeof r.note === 'string' && typeof r.cents === 'number';
    root.classList.toggle('silent', !found);
    if (!found) {
      note.textContent = '—';
      cents.textContent = '—';
      cents.removeAttribute('data-cents');
      hz.textContent = '—';
      needle.style.left = '50%';
      root.classList.remove('in-tune');
      return;
    }
    note.textContent = r.note;
    cents.textContent = signed(r.cents, 1);
    cents.dataset.cents = String(r.cents);
    hz.textContent = typeof r.hz === 'number' ? `${r.hz.toFixed(1)} Hz` : '—';
    const c = Math.max(-RANGE, Math.min(RANGE, r.cents));
    needle.style.left = `${50 + (c / RANGE) * 50}%`;
    root.classList.toggle('in-tune', Math.abs(r.cents) <= IN_TUNE);
  }
  show(null);

  return {
    reading: show,
    state(s) {
      const on = !!s.tuner;
      if (on && root.hidden) show(null); // no stale reading from the last time
      root.hidden = !on;
    },
  };
}
