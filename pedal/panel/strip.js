// The strip a foot would reach for: bypass, the global switches, tap tempo, tuner and mute.

import { el } from './dom.js';
import { buildControl } from './controls.js';

// The slot the API names as bypass seen from the other side; its control is the footswitch.
export const BYPASS_PARAM = 'on';

// Tap tempo divisions as the API names them, with the share of a beat each is.
const DIVISIONS = [
  ['quarter', 'Quarter', 1],
  ['dotted_eighth', 'Dotted eighth', 0.75],
  ['eighth', 'Eighth', 0.5],
];

// The delay time tap sets: the delay group's first row in seconds.
function tapParam(table) {
  return table.find((p) => p.group === 'delay' && p.unit === 's' && (p.kind === 'linear' || p.kind === 'log'));
}

// globals: the rows of the global group but the bypass slot; meter: the strip's output meter.
export function buildStrip(root, table, globals, ctx, meter) {
  const controls = new Map();

  const bypassRow = table.find((p) => p.name === BYPASS_PARAM);
  const footLabel = el('label', { for: 'footswitch', class: 'foot-label', text: bypassRow ? bypassRow.label : 'Bypass' });
  const footState = el('span', { class: 'foot-state' });
  const footNote = el('span', { class: 'foot-note' });
  const foot = el('button', {
    type: 'button',
    id: 'footswitch',
    class: 'footswitch',
    'data-action': 'bypass',
    'data-param': BYPASS_PARAM,
    'aria-pressed': 'true', // pressed: the effect on, as its label says
  }, footState, footNote);
  foot.addEventListener('click', () => ctx.send({ type: 'bypass', on: !ctx.state().bypass }));

  const switches = el('div', { class: 'globals' });
  for (const p of globals) {
    const c = buildControl(p, ctx);
    controls.set(p.name, c);
    switches.append(c.row);
  }

  const tp = tapParam(table);
  const tapTime = el('span', { class: 'tap-time', 'data-view': 'tap-time' });
  const tapBpm = el('span', { class: 'tap-bpm', 'data-view': 'tap-bpm' });
  const tap = el('button', { type: 'button', class: 'tap', 'data-action': 'tap' }, el('span', { class: 'tap-word', text: 'Tap' }), tapTime, tapBpm);
  tap.addEventListener('click', () => ctx.send({ type: 'tap' }));
  const division = el('select', { id: 'tap-division', 'data-control': 'division' });
  for (const [name, label] of DIVISIONS) division.append(el('option', { value: name, text: label }));
  division.addEventListener('change', () => ctx.send({ type: 'tap.division', division: division.value }));

  const tuner = el('button', { type: 'button', class: 'switch-button', 'data-action': 'tuner', 'aria-pressed': 'false', text: 'Tuner' });
  tuner.addEventListener('click', () => ctx.send({ type: 'tuner', on: !ctx.state().tuner }));
  const mute = el('button', { type: 'button', class: 'switch-button', 'data-action': 'mute', 'aria-pressed': 'false', text: 'Mute' });
  mute.title = 'Mute the output while the tuner is on';
  mute.addEventListener('click', () => ctx.send({ type: 'tuner', mute: !ctx.state().mute }));

  root.replaceChildren(
    el('div', { class: 'foot' }, footLabel, el('div', { class: 'foot-wrap' }, foot, ctx.learnButton(null, 'bypass'))),
    el('div', { class: 'strip-side' },
      switches,
      el('div', { class: 'tap-wrap' }, tap, ctx.learnButton(null, 'tap')),
      el('div', { class: 'field' }, el('label', { for: 'tap-division', text: 'Tap division' }), division),
      el('div', { class: 'tuner-buttons' }, tuner, mute, ctx.learnButton(null, 'tuner')),
      meter),
  );

  return {
    controls,
    render(s) {
      const on = !s.bypass;
      foot.setAttribute('aria-pressed', String(on));
      foot.classList.toggle('bypassed', !on);
      footState.textContent = on ? 'On' : 'Bypassed';
      const trails = globals.filter((p) => p.kind === 'switch' && s.params[p.name] >= 0.5).map((p) => p.label);
      footNote.textContent = trails.length ? `${trails.join(', ')} on` : ' ';
      for (const [name, c] of controls) if (name in s.params) c.render(s.params[name]);

      if (tp && tp.name in s.params) {
        const t = s.params[tp.name];
        const share = (DIVISIONS.find((d) => d[0] === s.division) || DIVISIONS[0])[2];
        tapTime.textContent = `${Math.round(t * 1000)} ms`;
        tapBpm.textContent = t > 0 ? `${(60 * share / t).toFixed(1)} BPM` : '';
      }
      division.value = s.division;
      tuner.setAttribute('aria-pressed', String(!!s.tuner));
      mute.setAttribute('aria-pressed', String(!!s.mute));
    },
  };
}
