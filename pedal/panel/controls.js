// One control per parameter row of the table: a slider for continuous values, a native select
// for enumerations, a checkbox toggle for switches. Each renders the server's state unless the
// player is holding it, and reports changes through ctx.set(name, value).

import { el, throttle } from './dom.js';
import { formatValue } from './format.js';

const SEND_PERIOD = 35; // under 30 messages a second while dragging
const TOUCH_SLOP = 4; // px a finger moves before a drag starts, so a scroll is not a change

export function buildControl(p, ctx) {
  if (p.kind === 'switch') return toggleControl(p, ctx);
  if (p.kind === 'enum') return selectControl(p, ctx);
  return sliderControl(p, ctx);
}

function rowOf(p, label, control, value, ctx) {
  const head = el('div', { class: 'row-head' }, label, value);
  return el('div', { class: `row row-${p.kind}`, 'data-row': p.name }, head, control, ctx.learnButton(p));
}

function toggleControl(p, ctx) {
  const id = `p-${p.name}`;
  const input = el('input', { type: 'checkbox', class: 'toggle', id, 'data-param': p.name });
  const label = el('label', { for: id, text: p.label });
  input.addEventListener('change', () => ctx.set(p.name, input.checked));
  return {
    p,
    row: rowOf(p, label, input, null, ctx),
    held: () => false,
    value: () => (input.checked ? 1 : 0),
    render(v) {
      input.checked = v >= 0.5;
    },
  };
}

function selectControl(p, ctx) {
  const id = `p-${p.name}`;
  const select = el('select', { id, 'data-param': p.name });
  p.values.forEach((name, i) => select.append(el('option', { value: i, text: name })));
  const label = el('label', { for: id, text: p.label });
  let local = null; // a choice not yet confirmed, so folding follows it at once
  select.addEventListener('change', () => {
    local = Number(select.value);
    ctx.set(p.name, local);
    ctx.changed(p.name);
  });
  return {
    p,
    row: rowOf(p, label, select, null, ctx),
    held: () => false,
    value: () => (local !== null ? local : Number(select.value)),
    render(v) {
      local = null;
      select.value = String(Math.round(v));
    },
  };
}

function sliderControl(p, ctx) {
  const id = `p-${p.name}`;
  const log = p.kind === 'log' && p.min > 0 && p.max > p.min;
  const span = p.max - p.min || 1;
  const toPos = (v) => (log ? Math.log(v / p.min) / Math.log(p.max / p.min) : (v - p.min) / span);
  const fromPos = (x) => {
    x = Math.min(1, Math.max(0, x));
    return log ? p.min * Math.pow(p.max / p.min, x) : p.min + x * span;
  };
  const tidy = (v) => Math.min(p.max, Math.max(p.min, Number(v.toPrecision(5))));

  const label = el('label', { id: `${id}-label`, text: p.label });
  const out = el('output', { class: 'value', 'aria-hidden': 'true' });
  const fill = el('div', { class: 'fill' });
  const thumb = el('div', { class: 'thumb' });
  const slider = el(
    'div',
    {
      class: 'slider',
      id,
      role: 'slider',
      tabindex: 0,
      'data-param': p.name,
      'aria-labelledby': `${id}-label`,
      'aria-valuemin': p.min,
      'aria-valuemax': p.max,
    },
    el('div', { class: 'track' }, fill),
    thumb,
  );
  label.addEventListener('click', () => slider.focus());

  let value = p.default;
  let held = false;
  const sender = throttle((v) => ctx.set(p.name, v), SEND_PERIOD);

  function show(v) {
    value = v;
    const pct = `${(Math.min(1, Math.max(0, toPos(v))) * 100).toFixed(2)}%`;
    fill.style.width = pct;
    thumb.style.left = pct;
    const text = formatValue(p, v);
    out.textContent = text;
    slider.setAttribute('aria-valuenow', String(v));
    slider.setAttribute('aria-valuetext', text);
  }
  function change(v) {
    v = tidy(v);
    if (v === value) return;
    show(v);
    sender.push(v);
  }
  function release() {
    if (!held) return;
    held = false;
    sender.flush();
    slider.classList.remove('held');
  }
  function hold() {
    held = true;
    slider.classList.add('held');
  }

  // Mouse: the thumb jumps to the pointer. Touch and pen: the value moves with the finger from
  // where it was, and only after a small sideways move, so a vertical swipe still scrolls.
  let drag = null;
  const posOf = (x) => {
    const r = slider.getBoundingClientRect();
    return (x - r.left) / (r.width || 1);
  };
  slider.addEventListener('pointerdown', (e) => {
    if (e.pointerType === 'mouse' && e.button !== 0) return;
    slider.setPointerCapture(e.pointerId);
    slider.focus({ preventScroll: true });
    drag = { id: e.pointerId, x: e.clientX, start: toPos(value), moving: e.pointerType === 'mouse' };
    hold();
    if (drag.moving) change(fromPos(posOf(e.clientX)));
    if (e.pointerType === 'mouse') e.preventDefault();
  });
  slider.addEventListener('pointermove', (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    if (!drag.moving) {
      if (Math.abs(e.clientX - drag.x) < TOUCH_SLOP) return;
      drag.moving = 'relative';
    }
    if (drag.moving === 'relative') {
      const w = slider.getBoundingClientRect().width || 1;
      change(fromPos(drag.start + (e.clientX - drag.x) / w));
    } else change(fromPos(posOf(e.clientX)));
  });
  const end = (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    drag = null;
    release();
  };
  slider.addEventListener('pointerup', end);
  slider.addEventListener('pointercancel', end);
  slider.addEventListener('lostpointercapture', end);
  slider.addEventListener('dblclick', () => {
    change(p.default);
    sender.flush();
  });

  const KEYS = {
    ArrowLeft: -0.01,
    ArrowDown: -0.01,
    ArrowRight: 0.01,
    ArrowUp: 0.01,
    PageDown: -0.1,
    PageUp: 0.1,
  };
  slider.addEventListener('keydown', (e) => {
    let v;
    if (e.key === 'Home') v = p.min;
    else if (e.key === 'End') v = p.max;
    else if (e.key in KEYS) {
      v = log ? value * Math.pow(p.max / p.min, KEYS[e.key]) : value + span * KEYS[e.key];
    } else return;
    e.preventDefault();
    hold();
    change(v);
  });
  slider.addEventListener('keyup', () => {
    if (!drag) release();
  });
  slider.addEventListener('blur', () => {
    if (!drag) release();
  });

  show(p.default);
  return {
    p,
    row: rowOf(p, label, slider, out, ctx),
    held: () => held,
    value: () => value,
    render(v) {
      if (!held) show(v);
    },
  };
}
