// Level meters and the engine's health, from the meters messages (~20 a second) and the
// devices from status answers.

import { el } from './dom.js';
import { toDb } from './format.js';

const FLOOR_DB = -60;
const CLIP_HOLD_MS = 1000;
const SILENT_DB = -120; // below this a readout in dB says nothing useful

// A stereo peak meter: two bars on a dB scale and a clip mark held for a second.
function stereoMeter(name, label) {
  const bars = [el('div', { class: 'bar' }), el('div', { class: 'bar' })];
  const clip = el('span', { class: 'clip', 'data-view': `clip-${name}`, text: 'CLIP', hidden: true });
  const readout = el('span', { class: 'meter-db', 'data-view': `peak-${name}` });
  const root = el('div', { class: 'meter', 'data-view': `meter-${name}` },
    el('div', { class: 'meter-head' }, el('span', { class: 'meter-label', text: label }), readout, clip),
    el('div', { class: 'meter-bars', role: 'presentation' },
      el('div', { class: 'lane' }, bars[0]),
      el('div', { class: 'lane' }, bars[1])));
  let clipUntil = 0;
  return {
    root,
    update(peaks, now) {
      if (!Array.isArray(peaks)) return;
      peaks.slice(0, 2).forEach((v, i) => {
        const db = toDb(v);
        const x = Math.min(1, Math.max(0, (db - FLOOR_DB) / -FLOOR_DB));
        bars[i].style.transform = `scaleX(${x.toFixed(3)})`;
        bars[i].classList.toggle('hot', db > -6);
      });
      const top = Math.max(...peaks.slice(0, 2));
      if (top >= 1) clipUntil = now + CLIP_HOLD_MS;
      clip.hidden = now >= clipUntil;
      const db = toDb(top);
      readout.textContent = db > SILENT_DB ? `${db.toFixed(1)} dB` : 'silent';
    },
  };
}

export function buildMeters(root) {
  const input = stereoMeter('in', 'Input');
  const output = stereoMeter('out', 'Output');
  const strip = stereoMeter('strip-out', 'Output');

  const stat = (name, label) => {
    const v = el('dd', { 'data-view': name, text: '—' });
    return [el('dt', { text: label }), v];
  };
  const rows = {
    load: stat('load', 'Load'),
    underruns: stat('underruns', 'Underruns'),
    cap_xruns: stat('cap-xruns', 'Capture xruns'),
    ring: stat('ring', 'Ring fill'),
    drift: stat('drift', 'Drift'),
  };
  const devices = el('dl', { class: 'devices', 'data-view': 'devices' });
  const problems = el('ul', { class: 'problems', 'data-view': 'file-problems', hidden: true });
  root.append(input.root, output.root,
    el('dl', { class: 'stats' }, ...Object.values(rows).flat()),
    devices, problems);

  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

  return {
    stripMeter: strip.root,
    meters(m) {
      const now = performance.now();
      input.update(m.in, now);
      output.update(m.out, now);
      strip.update(m.out, now);
      const load = num(m.load);
      rows.load[1].textContent = load === null ? '—' : `${(load * 100).toFixed(1)}%`;
      rows.underruns[1].textContent = num(m.underruns) ?? '—';
      rows.cap_xruns[1].textContent = num(m.cap_xruns) ?? '—';
      const fill = num(m.ring_fill);
      const target = num(m.ring_target);
      rows.ring[1].textContent = fill === null ? '—' : `${Math.round(fill)} / ${target === null ? '—' : Math.round(target)} frames`;
      const drift = num(m.drift_ppm);
      rows.drift[1].textContent = drift === null ? '—' : `${drift > 0 ? '+' : ''}${drift.toFixed(1)} ppm`;
    },
    status(msg) {
      const d = msg.devices || {};
      const entries = [
        ['Playback', d.play, d.play_error],
        ['Capture', d.capture, d.capture_error],
      ];
      devices.replaceChildren();
      for (const [label, name, error] of entries) {
        devices.append(el('dt', { text: label }), el('dd', { text: name ? String(name) : '—' }));
        if (error) devices.append(el('dd', { class: 'error', text: String(error) }));
      }
      const files = Array.isArray(msg.file_problems) ? msg.file_problems : [];
      problems.replaceChildren(...files.map((f) => el('li', { class: 'error', text: String(f) })));
      problems.hidden = files.length === 0;
    },
  };
}
