// Small DOM helpers: every server string goes in as text, never as markup.

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === false || v === null || v === undefined) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) if (c) e.append(c);
  return e;
}

export function $(sel, root = document) {
  return root.querySelector(sel);
}

export function $$(sel, root = document) {
  return [...root.querySelectorAll(sel)];
}

// Calls fn at most once per period; the last value always goes out.
export function throttle(fn, period) {
  let last = 0;
  let timer = null;
  let pending;
  let has = false;
  function fire() {
    timer = null;
    if (!has) return;
    has = false;
    last = performance.now();
    fn(pending);
  }
  return {
    push(v) {
      pending = v;
      has = true;
      const wait = last + period - performance.now();
      if (wait <= 0 && !timer) fire();
      else if (!timer) timer = setTimeout(fire, wait);
    },
    flush() {
      if (timer) clearTimeout(timer);
      fire();
    },
  };
}
