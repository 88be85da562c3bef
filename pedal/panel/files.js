// The amp's and the cabinet's files, in their sections: a picker (built-in cabinets first), what
// a capture's metadata says, upload by the file picker or by dropping a file on the section,
// rename and delete (each asking first), and the loader's word on the file in plain text.
// The lists come from the server ("files" messages); nothing here names a file of its own.

import { el, $ } from './dom.js';
import { makeDialog } from './presets.js';

const KINDS = {
  amp: { group: 'amp', noun: 'capture', accept: '.nam', sizeParam: 'amp_size' },
  cab: { group: 'cabinet', noun: 'cabinet response', accept: '.wav,.aif,.aiff,.flac,.ogg,.caf,audio/*' },
};
const NONE = '';

function metaText(f) {
  const m = f && f.meta;
  if (!m) return '';
  const gear = [m.gear_make, m.gear_model].filter((x) => typeof x === 'string' && x).join(' ');
  const parts = [];
  if (typeof m.name === 'string' && m.name) parts.push(m.name);
  if (gear) parts.push(gear);
  if (typeof m.gear_type === 'string' && m.gear_type) parts.push(m.gear_type);
  if (typeof m.tone_type === 'string' && m.tone_type) parts.push(m.tone_type);
  if (typeof m.loudness === 'number') parts.push(`${m.loudness.toFixed(1)} dB`);
  if (typeof m.architecture === 'string') parts.push(`${m.architecture}${m.size_class ? ` (${m.size_class})` : ''}`);
  if (typeof m.sample_rate === 'number') parts.push(`${m.sample_rate / 1000} kHz`);
  return parts.join(' · ');
}

export function buildFiles(ctx) {
  const dialog = makeDialog();
  let list = [];
  let state = {};
  let stages = {};
  const parts = {}; // by kind, once the sections exist
  const refused = {}; // by kind: why the last upload was not kept, until the next choice

  function filesOf(kind) {
    const own = list.filter((f) => f.kind === kind && !f.builtin);
    const builtin = list.filter((f) => f.kind === kind && f.builtin);
    return { builtin, own };
  }

  async function upload(kind, file) {
    const p = parts[kind];
    if (!p || !file) return;
    let overwrite = false;
    if (filesOf(kind).own.some((f) => f.name === file.name)) {
      if (!(await dialog.confirm(`Replace the ${KINDS[kind].noun} "${file.name}"?`, 'Replace'))) return;
      overwrite = true;
    }
    p.note.textContent = `Uploading ${file.name}…`;
    refused[kind] = '';
    render(kind);
    try {
      const q = `kind=${kind}&name=${encodeURIComponent(file.name)}${overwrite ? '&overwrite=1' : ''}`;
      const r = await fetch(`/api/files/upload?${q}`, { method: 'POST', body: file, credentials: 'same-origin' });
      const body = await r.json().catch(() => ({}));
      if (!r.ok) throw new Error(body.error || `the pedal answered ${r.status}`);
      p.note.textContent = '';
      ctx.set(kind, body.name);
    } catch (e) {
      p.note.textContent = '';
      refused[kind] = `${file.name} was not kept: ${e.message}`;
      render(kind);
    }
  }

  function showError(kind, text) {
    const p = parts[kind];
    p.error.textContent = text;
    p.error.hidden = !text;
  }

  function attach(kind, section) {
    const k = KINDS[kind];
    const id = `file-${kind}`;
    const select = el('select', { id, 'data-control': `${kind}-file` });
    select.addEventListener('change', () => {
      refused[kind] = '';
      ctx.set(kind, select.value === NONE ? null : select.value);
    });
    const input = el('input', { type: 'file', accept: k.accept, hidden: true, 'data-control': `${kind}-upload` });
    input.addEventListener('change', () => {
      upload(kind, input.files[0]);
      input.value = '';
    });
    const uploadBtn = el('button', { type: 'button', 'data-action': `${kind}-upload`, text: 'Upload…' });
    uploadBtn.addEventListener('click', () => input.click());
    const renameBtn = el('button', { type: 'button', 'data-action': `${kind}-rename`, text: 'Rename' });
    renameBtn.addEventListener('click', async () => {
      const from = state[kind];
      if (!from || !filesOf(kind).own.some((f) => f.name === from)) return;
      const to = await dialog.ask(`Rename "${from}" to`, from, 'Rename');
      if (to && to !== from) ctx.send({ type: 'file.rename', kind, from, to });
    });
    const deleteBtn = el('button', { type: 'button', 'data-action': `${kind}-delete`, text: 'Delete' });
    deleteBtn.addEventListener('click', async () => {
      const name = state[kind];
      if (!name || !filesOf(kind).own.some((f) => f.name === name)) return;
      if (await dialog.confirm(`Delete the ${k.noun} "${name}"?`, 'Delete')) ctx.send({ type: 'file.delete', kind, name });
    });
    const meta = el('p', { class: 'file-meta', 'data-view': `${kind}-meta` });
    const note = el('p', { class: 'file-note', 'data-view': `${kind}-note` });
    const error = el('p', { class: 'file-error', role: 'alert', 'data-view': `${kind}-error`, hidden: true });
    const row = el('div', { class: 'row row-file', 'data-row': `${kind}-file` },
      el('div', { class: 'row-head' }, el('label', { for: id, text: kind === 'amp' ? 'Capture' : 'Response' })),
      select, el('div', { class: 'file-buttons' }, uploadBtn, renameBtn, deleteBtn, input), meta, note, error);
    const head = section.querySelector('h2');
    head.after(row);
    // a laptop's drag and drop, anywhere on the section
    section.addEventListener('dragover', (e) => {
      e.preventDefault();
      section.classList.add('drop');
    });
    section.addEventListener('dragleave', () => section.classList.remove('drop'));
    section.addEventListener('drop', (e) => {
      e.preventDefault();
      section.classList.remove('drop');
      if (e.dataTransfer && e.dataTransfer.files.length) upload(kind, e.dataTransfer.files[0]);
    });
    parts[kind] = { select, meta, note, error, renameBtn, deleteBtn, section };
    render(kind);
  }

  function render(kind) {
    const p = parts[kind];
    if (!p) return;
    const { builtin, own } = filesOf(kind);
    const current = state[kind] || NONE;
    const options = [el('option', { value: NONE, text: '(none)' })];
    for (const f of builtin) options.push(el('option', { value: f.name, text: `${f.name} (built-in)` }));
    for (const f of own) {
      const m = metaText(f);
      options.push(el('option', { value: f.name, text: m ? `${f.name} — ${m}` : f.name }));
    }
    if (current !== NONE && !builtin.concat(own).some((f) => f.name === current)) {
      options.push(el('option', { value: current, text: `${current} (missing)` }));
    }
    p.select.replaceChildren(...options);
    p.select.value = current;
    const f = own.find((x) => x.name === current);
    p.meta.textContent = f ? metaText(f) : '';
    p.renameBtn.disabled = p.deleteBtn.disabled = !f;
    const st = stages[kind] || {};
    const text = refused[kind] || (st.error ? `"${st.name}" does not play: ${st.error}` : st.warning || '');
    showError(kind, text);
    if (kind === 'amp') {
      // the size slider only means something for a container of sizes
      const size = p.section.querySelector(`[data-row="${KINDS.amp.sizeParam}"]`);
      if (size) size.hidden = !(f && f.meta && f.meta.size_class === 'container');
    }
  }

  const renderAll = () => Object.keys(parts).forEach(render);
  return {
    attach(root) {
      for (const kind of Object.keys(KINDS)) {
        const section = root.querySelector(`section[data-group="${KINDS[kind].group}"]`);
        if (section) attach(kind, section);
      }
    },
    files(msg) {
      if (Array.isArray(msg.files)) list = msg.files;
      renderAll();
    },
    state(s) {
      state = s;
      renderAll();
    },
    stages(msg) {
      stages = msg;
      renderAll();
    },
  };
}
