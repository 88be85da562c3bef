// Presets: the current one, stepping through the set list, a picker, and save / save as /
// rename / delete.
//
// Names and confirmations use the page's own dialog (<dialog data-view="dialog">), not
// prompt()/confirm(): its text is data-view="dialog-text", its name field
// input[data-control="preset-name"] (starts empty; shown only when a name is asked for), and
// its buttons data-action="dialog-ok" and data-action="dialog-cancel". Enter means OK, Escape
// Cancel. Save on a preset of your own stores over it without asking; Save as asks before
// replacing one that exists.

import { el, $ } from './dom.js';

export function makeDialog() {
  const dlg = $('[data-view="dialog"]');
  const text = $('[data-view="dialog-text"]', dlg);
  const input = $('[data-control="preset-name"]', dlg);
  const ok = $('[data-action="dialog-ok"]', dlg);
  let done = null;

  function finish(result) {
    if (!done) return;
    const d = done;
    done = null;
    if (dlg.open) dlg.close();
    d(result);
  }
  ok.addEventListener('click', () => finish(input.hidden ? true : input.value.trim()));
  $('[data-action="dialog-cancel"]', dlg).addEventListener('click', () => finish(null));
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      ok.click();
    }
  });
  dlg.addEventListener('cancel', (e) => {
    e.preventDefault();
    finish(null);
  });

  function open(message, asksName, placeholder, okText) {
    finish(null);
    text.textContent = message;
    input.hidden = !asksName;
    input.value = '';
    input.placeholder = placeholder || '';
    ok.textContent = okText;
    return new Promise((resolve) => {
      done = resolve;
      dlg.showModal();
      (asksName ? input : ok).focus();
    });
  }
  return {
    // a name, or null when cancelled or left empty
    ask: (message, placeholder, okText = 'OK') => open(message, true, placeholder, okText).then((v) => v || null),
    confirm: (message, okText = 'OK') => open(message, false, '', okText).then((v) => v === true),
  };
}

export function buildPresets(root, ctx) {
  const dialog = makeDialog();
  let list = []; // [{name, factory}]
  let setlist = [];
  let current = null;

  const factoryOf = (name) => list.some((p) => p.name === name && p.factory);
  const exists = (name) => list.some((p) => p.name === name);

  const name = el('span', { class: 'preset-name', 'data-view': 'preset-name' });
  const modified = el('span', { class: 'preset-modified', 'data-view': 'preset-modified', text: 'modified', hidden: true });
  const factory = el('span', { class: 'preset-factory', 'data-view': 'preset-factory', text: 'factory', hidden: true });
  const button = (action, text, label) => {
    const b = el('button', { type: 'button', 'data-action': action, text });
    if (label) b.setAttribute('aria-label', label);
    return b;
  };
  const prev = button('previous', '◀', 'Previous preset');
  const next = button('next', '▶', 'Next preset');
  prev.addEventListener('click', () => ctx.send({ type: 'preset.previous' }));
  next.addEventListener('click', () => ctx.send({ type: 'preset.next' }));

  const picker = el('select', { id: 'preset-picker', 'data-control': 'preset' });
  picker.addEventListener('change', () => {
    if (picker.value) ctx.send({ type: 'preset.load', name: picker.value });
  });

  const save = button('save', 'Save');
  const saveAs = button('save-as', 'Save as');
  const rename = button('rename', 'Rename');
  const del = button('delete', 'Delete');

  async function doSaveAs() {
    const n = await dialog.ask('Save the sound as', current || 'preset name', 'Save');
    if (!n) return;
    if (exists(n) && !factoryOf(n) && !(await dialog.confirm(`Replace the preset "${n}"?`, 'Replace'))) return;
    ctx.send({ type: 'preset.save', name: n }); // the server refuses factory names and says why
  }
  save.addEventListener('click', () => {
    if (current && !factoryOf(current) && exists(current)) ctx.send({ type: 'preset.save', name: current });
    else doSaveAs();
  });
  saveAs.addEventListener('click', doSaveAs);
  rename.addEventListener('click', async () => {
    const from = current;
    if (!from) return;
    const to = await dialog.ask(`Rename "${from}" to`, from, 'Rename');
    if (to && to !== from) ctx.send({ type: 'preset.rename', from, to });
  });
  del.addEventListener('click', async () => {
    const n = current;
    if (n && (await dialog.confirm(`Delete the preset "${n}"?`, 'Delete'))) ctx.send({ type: 'preset.delete', name: n });
  });

  root.replaceChildren(
    el('div', { class: 'preset-head' },
      prev,
      el('div', { class: 'preset-title' }, name, factory, modified),
      next,
      ctx.learnButton(null, 'previous'),
      ctx.learnButton(null, 'next')),
    el('div', { class: 'preset-pick' }, el('label', { for: 'preset-picker', text: 'Preset' }), picker),
    el('div', { class: 'preset-ops' }, save, saveAs, rename, del),
  );

  function fillPicker() {
    const option = (n, text) => el('option', { value: n, text });
    const mark = (n) => (factoryOf(n) ? `${n} (factory, read-only)` : n);
    const none = option('', 'No preset');
    none.disabled = true;
    const sl = el('optgroup', { label: 'Set list' });
    setlist.forEach((n, i) => sl.append(option(n, `${i + 1}. ${mark(n)}`)));
    const all = el('optgroup', { label: 'All presets' });
    for (const p of list) all.append(option(p.name, mark(p.name)));
    picker.replaceChildren(none, ...(setlist.length ? [sl] : []), all);
  }

  function renderCurrent() {
    name.textContent = current ?? 'No preset';
    const own = current !== null && exists(current) && !factoryOf(current);
    factory.hidden = !(current !== null && factoryOf(current));
    rename.disabled = !own;
    del.disabled = !own;
    picker.value = current ?? '';
    if (picker.selectedIndex < 0) picker.value = '';
  }

  return {
    presets(msg) {
      list = Array.isArray(msg.presets) ? msg.presets : [];
      setlist = Array.isArray(msg.setlist) ? msg.setlist : [];
      fillPicker();
      renderCurrent();
    },
    state(s) {
      current = typeof s.preset === 'string' ? s.preset : null;
      modified.hidden = !s.modified;
      renderCurrent();
    },
  };
}
