// One section per group of the table, in the order the signal passes them. A group's type
// selector (an enumeration whose first value is "off") folds the rest of it away while off.

import { el } from './dom.js';
import { buildControl } from './controls.js';

const CHAIN = ['input', 'gate', 'drive', 'amp', 'cabinet', 'modulation', 'delay', 'reverb', 'equaliser', 'output'];
const OTHER = 'other'; // rows a server sends without a group

function title(group) {
  return group.charAt(0).toUpperCase() + group.slice(1);
}

// params: the rows to show here (the strip takes the global ones). Returns the controls by name
// and a function that folds the sections to the values their selectors show.
export function buildSections(params, root, ctx) {
  const groups = new Map();
  for (const p of params) {
    const g = typeof p.group === 'string' && p.group ? p.group : OTHER;
    if (!groups.has(g)) groups.set(g, []);
    groups.get(g).push(p);
  }
  const order = CHAIN.filter((g) => groups.has(g)).concat([...groups.keys()].filter((g) => !CHAIN.includes(g)));

  const controls = new Map();
  const folds = [];
  root.replaceChildren();
  for (const g of order) {
    const rows = groups.get(g);
    const type = rows.find((p) => p.kind === 'enum' && p.values && p.values[0] === 'off');
    const headId = `group-${g.replace(/[^a-z0-9_-]/gi, '_')}`;
    const section = el('section', { class: 'panel fx', 'data-group': g, 'aria-labelledby': headId });
    section.append(el('h2', { id: headId, text: title(g) }));
    const ordered = type ? [type, ...rows.filter((p) => p !== type)] : rows;
    for (const p of ordered) {
      const c = buildControl(p, ctx);
      if (p === type) c.row.classList.add('type');
      controls.set(p.name, c);
      section.append(c.row);
    }
    if (type) {
      const typeCtl = controls.get(type.name);
      const others = ordered.filter((p) => p !== type).map((p) => controls.get(p.name).row);
      folds.push(() => {
        const off = typeCtl.value() === 0;
        section.classList.toggle('off', off);
        for (const r of others) r.hidden = off;
      });
    }
    root.append(section);
  }
  return { controls, fold: () => folds.forEach((f) => f()) };
}
