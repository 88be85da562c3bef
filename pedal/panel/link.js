// The one WebSocket to the pedal: reconnects with backoff and hands every message to onMessage.

const FIRST_DELAY = 500;
const MAX_DELAY = 3000;

export function openLink({ onMessage, onOpen, onOnline }) {
  const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
  let ws = null;
  let delay = FIRST_DELAY;
  let online = false;

  function setOnline(on) {
    if (on === online) return;
    online = on;
    onOnline(on);
  }

  function connect() {
    ws = new WebSocket(url);
    ws.addEventListener('open', () => {
      delay = FIRST_DELAY;
      setOnline(true);
      onOpen();
    });
    ws.addEventListener('message', (ev) => {
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return; // the server only sends JSON; anything else is noise
      }
      if (msg && typeof msg.type === 'string') onMessage(msg);
    });
    ws.addEventListener('close', () => {
      ws = null;
      setOnline(false);
      setTimeout(connect, delay);
      delay = Math.min(MAX_DELAY, delay * 2);
    });
    // an error is always followed by close, which retries
    ws.addEventListener('error', () => {});
  }

  connect();
  return {
    send(msg) {
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
    },
    get online() {
      return online;
    },
  };
}
