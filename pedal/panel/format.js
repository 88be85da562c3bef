// Values as a player reads them, from the unit and range the table gives.

function fixed(v, digits) {
  // no "-0.0"
  const s = v.toFixed(digits);
  return /^-0(\.0*)?$/.test(s) ? s.slice(1) : s;
}

export function formatValue(p, v) {
  if (p.values && p.values.length) return p.values[Math.round(v)] ?? String(v);
  switch (p.unit) {
    case 'Hz':
      if (v >= 1000) return `${fixed(v / 1000, v >= 10000 ? 1 : 2)} kHz`;
      return `${fixed(v, v < 10 ? 2 : v < 100 ? 1 : 0)} Hz`;
    case 's':
      if (v < 1) return `${fixed(v * 1000, v < 0.01 ? 1 : 0)} ms`;
      return `${fixed(v, 2)} s`;
    case 'dB':
      return `${v > 0 ? '+' : ''}${fixed(v, 1)} dB`;
    case '':
      if (p.min >= 0 && p.max <= 1) return `${Math.round(v * 100)}%`;
      return fixed(v, 2);
    default:
      return `${fixed(v, 2)} ${p.unit}`;
  }
}

// Peak (linear) in dBFS, for meters.
export function toDb(peak) {
  return peak > 0 ? 20 * Math.log10(peak) : -Infinity;
}

export function signed(v, digits) {
  const s = fixed(v, digits);
  return v > 0 || s === fixed(0, digits) ? `+${s}` : s;
}
