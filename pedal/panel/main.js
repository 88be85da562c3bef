// The pedal's panel: everything on it is built from what the server sends over /ws, and every
// control shows the server's state, the single source of truth.

import { $ } from './dom.js';
import { openLink } from './link.js';
import { buildSections } from './sections.js';
import { buildStrip, BYPASS_PARAM } from './strip.js';
import { buildPresets } from './presets.js';
import { buildMeters } from './meters.js';
import { buildTuner } from './tuner.js';
import { buildMidi } from './midi.js';
import { buildFiles } from './files.js';

const STATUS_PERIOD = 2000;
const MESSAGE_MS = 6000;

// The pairing token came in the address once; the cookie carries it from now on, so it must
// not stay in the address bar, the history or a bookmark.
if (new URLSearchParams(location.search).has('token')) {
  history.replaceState(null, '', location.pathname + location.hash);
}

let tableKey = '';
let state = null;
let lastMidi = null;
let strip = null;
let sections = { controls: new Map(), fold() {} };

const link = openLink({ onMessage, onOpen, onOnline });
const send = (msg) => link.send(msg);

const ctx = {
  send,
  state: () => state || {},
  set: (name, value) => send({ type: 'set', params: { [name]: value } }),
  changed: () => sections.fold(),
  learnButton: (p, action) => midi.learnButton(p, action),
};

const meters = buildMeters($('#meters'));
const tuner = buildTuner($('#tuner'));
const midi = buildMidi($('#midi'), ctx);
const presets = buildPresets($('#presets'), ctx);
const files = buildFiles(ctx);

const message = $('[data-view="message"]');
let messageTimer = null;
function say(text) {
  message.textContent = text;
  message.hidden = false;
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => {
    message.hidden = true;
  }, MESSAGE_MS);
}

function build(params) {
  const globals = params.filter((p) => p.group === 'global' && p.name !== BYPASS_PARAM);
  strip = buildStrip($('#strip'), params, globals, ctx, meters.stripMeter);
  const rest = params.filter((p) => p.name !== BYPASS_PARAM && p.group !== 'global');
  sections = buildSections(rest, $('#sections'), ctx);
  files.attach($('#sections'));
  midi.reset(params);
  if (lastMidi) midi.midi(lastMidi);
}

function render(s) {
  strip.render(s);
  for (const [name, c] of sections.controls) if (name in s.params) c.render(s.params[name]);
  sections.fold();
  presets.state(s);
  files.state(s);
  tuner.state(s);
  document.body.classList.toggle('bypassed', !!s.bypass);
}

function onMessage(msg) {
  switch (msg.type) {
    case 'params': {
      if (!Array.isArray(msg.params)) return;
      const key = JSON.stringify(msg.params);
      if (key !== tableKey) {
        tableKey = key;
        build(msg.params);
        if (state) render(state);
      }
      break;
    }
    case 'state':
      if (!msg.params || typeof msg.params !== 'object') return;
      state = msg;
      if (strip) render(state);
      if (midi.learning()) send({ type: 'midi' }); // a learn may have just bound a control
      break;
    case 'presets':
      presets.presets(msg);
      break;
    case 'meters':
      meters.meters(msg);
      break;
    case 'tuner':
      tuner.reading(msg);
      break;
    case 'midi':
      lastMidi = msg;
      midi.midi(msg);
      break;
    case 'status':
      meters.status(msg);
      if (msg.stages) files.stages(msg.stages);
      break;
    case 'files':
      files.files(msg);
      break;
    case 'stages':
      files.stages(msg);
      break;
    case 'error':
      say(String(msg.error ?? 'error'));
      break;
    default:
      break;
  }
}

function onOpen() {
  send({ type: 'presets' });
  send({ type: 'files' });
  send({ type: 'midi' });
  send({ type: 'status' });
}

let statusTimer = null;
function onOnline(on) {
  $('[data-view="offline"]').hidden = on;
  document.body.classList.toggle('offline', !on);
  clearInterval(statusTimer);
  if (on) statusTimer = setInterval(() => send({ type: 'status' }), STATUS_PERIOD);
}
$('[data-view="offline"]').hidden = false; // until the socket opens
