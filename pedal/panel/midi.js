// MIDI learn beside every control and footswitch action, and the list of bindings.

import { el } from './dom.js';
import { formatValue } from './format.js';

const ACTION_LABELS = { bypass: 'Bypass', tap: 'Tap', next: 'Next preset', previous: 'Previous preset', tuner: 'Tuner' };

export function buildMidi(root, ctx) {
  let buttons = []; // [{button, param, action}]
  let learning = null; // what the server waits a control for: {param} or {action}
  let table = new Map();

  const status = el('p', { class: 'midi-status', 'data-view': 'midi-learning', hidden: true });
  const cancel = el('button', { type: 'button', 'data-action': 'learn-cancel', text: 'Cancel learn', hidden: true });
  cancel.addEventListener('click', () => ctx.send({ type: 'midi.learn', cancel: true }));
  const info = el('p', { class: 'midi-info', 'data-view': 'midi-info' });
  const list = el('ul', { class: 'bindings', 'data-view': 'midi-bindings' });
  root.append(el('div', { class: 'midi-learning' }, status, cancel), info, list);

  const same = (b) => learning && (b.param ? learning.param === b.param : learning.action === b.action);
  const nameOf = (t) => (t.param ? table.get(t.param)?.label ?? t.param : ACTION_LABELS[t.action] ?? t.action);

  function paint() {
    for (const b of buttons) {
      const on = !!same(b);
      b.button.setAttribute('aria-pressed', String(on));
      b.button.textContent = on ? 'Cancel' : 'MIDI';
      b.button.classList.toggle('learning', on);
    }
    status.hidden = !learning;
    cancel.hidden = !learning;
    status.textContent = learning ? `Move a MIDI control for ${nameOf(learning)}…` : '';
  }

  function describe(b) {
    const src = 'cc' in b ? `CC ${b.cc}` : `Note ${b.note}`;
    const ch = b.channel ? ` ch ${b.channel}` : '';
    if (b.param) {
      const p = table.get(b.param);
      const range = p && typeof b.min === 'number' && typeof b.max === 'number'
        ? ` (${formatValue(p, b.min)} – ${formatValue(p, b.max)})` : '';
      return `${src}${ch} → ${nameOf(b)}${range}`;
    }
    return `${src}${ch} → ${nameOf(b)}${b.momentary ? ' (momentary)' : ''}`;
  }

  return {
    // A learn button for a parameter row (p) or a footswitch action.
    learnButton(p, action) {
      const b = { param: p ? p.name : null, action: p ? null : action };
      const attrs = { type: 'button', class: 'learn', 'data-action': 'learn', 'aria-pressed': 'false', text: 'MIDI' };
      if (p) attrs['data-learn-param'] = p.name;
      else attrs['data-learn-action'] = action;
      b.button = el('button', attrs);
      b.button.setAttribute('aria-label', `MIDI learn: ${p ? p.label : ACTION_LABELS[action] ?? action}`);
      b.button.addEventListener('click', () => {
        if (same(b)) ctx.send({ type: 'midi.learn', cancel: true });
        else if (b.param) ctx.send({ type: 'midi.learn', param: b.param });
        else ctx.send({ type: 'midi.learn', action: b.action, momentary: false });
      });
      buttons.push(b);
      return b.button;
    },
    // After a rebuild: forget the buttons of the old rows.
    reset(params) {
      buttons = buttons.filter((b) => b.button.isConnected);
      table = new Map(params.map((p) => [p.name, p]));
    },
    learning: () => !!learning,
    midi(m) {
      learning = m.learning && typeof m.learning === 'object' ? m.learning : null;
      const ch = m.channel ? `channel ${m.channel}` : 'every channel';
      info.textContent = `Listening on ${ch}; program change ${m.program_change ? 'selects from the set list' : 'is off'}.`;
      const bindings = Array.isArray(m.bindings) ? m.bindings : [];
      list.replaceChildren(...bindings.map((b) => {
        const del = el('button', { type: 'button', class: 'small', 'data-action': 'midi-delete', text: 'Delete' });
        del.setAttribute('aria-label', `Delete ${describe(b)}`);
        const key = 'cc' in b ? { cc: b.cc } : { note: b.note };
        if (b.channel) key.channel = b.channel;
        Object.assign(del.dataset, key);
        del.addEventListener('click', () => ctx.send({ type: 'midi.delete', ...key }));
        return el('li', {}, el('span', { text: describe(b) }), del);
      }));
      if (!bindings.length) list.append(el('li', { class: 'empty', text: 'No bindings yet.' }));
      paint();
    },
  };
}
