'use strict';
// What both views share: the conversation with the host that embeds them,
// the host's theme, and the program's own rules for labels and times, which
// must give what kivuro prints for the same answer.
//
// Every text that came from the service goes into the document through
// textContent (see el): never as markup.

// The labels kivuro prints (a test compares them with the program's tables).
const LABELS = /*@labels.json@*/ null;

const WHITE_SPACE = '[\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
const TRIM = new RegExp('^' + WHITE_SPACE + '+|' + WHITE_SPACE + '+$', 'g');

// The white space the program trims: not String.prototype.trim's, which
// keeps U+0085 and takes U+FEFF.
function trimSpace(s) {
  return String(s).replace(TRIM, '');
}

function own(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

// The Japanese word for a mode of travel, or the mode as it came.
function modeLabel(mode) {
  const label = own(LABELS.modes, mode);
  return label === undefined ? String(mode ?? '') : label;
}

function planTypeLabel(type) {
  const label = own(LABELS.planTypes, type);
  return label === undefined ? String(type ?? '') : label;
}

// The short operator name for a feed such as "odpt.Operator:JR-East 分割3";
// any other name as it came.
function feedLabel(feedName) {
  const name = String(feedName ?? '');
  const prefix = 'odpt.Operator:';
  if (!name.startsWith(prefix)) return name;
  const rest = name.slice(prefix.length);
  // Only an ASCII space cuts; an ideographic space stays in the identifier.
  const space = rest.indexOf(' ');
  const id = space < 0 ? rest : rest.slice(0, space);
  const qualifier = space < 0 ? '' : trimSpace(rest.slice(space + 1));
  const known = own(LABELS.operators, id);
  const label = known === undefined ? id : known;
  if (qualifier === '' || /^分割[0-9]+$/.test(qualifier)) return label;
  return label + ' ' + qualifier;
}

// The colour of a mode's kind: only a class name of ours, never the
// service's text.
const KINDS = {
  rail: 'rail', train: 'rail', subway: 'subway', metro: 'subway', bus: 'bus', tram: 'tram', streetcar: 'tram',
  ferry: 'ferry', boat: 'ferry', monorail: 'monorail', cablecar: 'cable', funicular: 'cable', gondola: 'cable',
  walk: 'walk',
};
function kindClass(mode) {
  const kind = own(KINDS, mode);
  return kind === undefined ? '' : 'k-' + kind;
}

function pad2(n) {
  return n < 10 ? '0' + n : String(n);
}

// HH:MM for seconds from the start of the service day, and the day mark the
// program prints beside it ("(+1d)", "(-1d)"); floor division, so that -1 is
// 23:59 of the day before.
function clockParts(secs) {
  const s = Number.isFinite(secs) ? Math.trunc(secs) : 0;
  const day = Math.floor(s / 86400);
  const rem = s - day * 86400;
  const hm = pad2(Math.floor(rem / 3600)) + ':' + pad2(Math.floor((rem % 3600) / 60));
  return { hm, day: day === 0 ? '' : '(' + (day > 0 ? '+' : '') + day + 'd)' };
}

// Whole minutes, truncated toward zero as the program does (-90 s is -1).
function minutes(secs) {
  const m = Math.trunc((Number.isFinite(secs) ? secs : 0) / 60);
  return m === 0 ? 0 : m;
}

// 20250401 as 2025年4月1日; any other text as it came.
function dateText(date) {
  const m = /^(\d{4})(\d{2})(\d{2})$/.exec(String(date ?? ''));
  return m ? `${Number(m[1])}年${Number(m[2])}月${Number(m[3])}日` : String(date ?? '');
}

// An element with a class and a text. The one way text enters the document.
function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function clockEl(secs, className) {
  const { hm, day } = clockParts(secs);
  const e = el('span', 'clock' + (className ? ' ' + className : ''), hm);
  if (day) e.append(el('span', 'day', day));
  return e;
}

function modeEl(mode, label) {
  const kind = kindClass(mode);
  return el('span', 'mode' + (kind ? ' ' + kind : ''), label);
}

// The texts of a tool result's text items, for an error or a result
// without structured content.
function resultText(result) {
  const content = Array.isArray(result?.content) ? result.content : [];
  return content
    .filter((c) => c && c.type === 'text' && typeof c.text === 'string')
    .map((c) => c.text)
    .join('\n')
    .trimEnd();
}

// ------------------------------------------------------------ the host

// JSON-RPC 2.0 over postMessage with the window that embeds the view. Only
// messages from that window are read.
const host = (() => {
  let nextId = 1;
  const pending = new Map();
  const handlers = new Map();
  const post = (message) => window.parent.postMessage(message, '*');

  window.addEventListener('message', (event) => {
    if (event.source !== window.parent) return;
    const m = event.data;
    if (!m || typeof m !== 'object' || m.jsonrpc !== '2.0') return;
    if (typeof m.method === 'string') {
      const handler = handlers.get(m.method);
      const isRequest = m.id !== undefined && m.id !== null;
      if (!isRequest) {
        if (handler) {
          try {
            handler(m.params ?? {});
          } catch (err) {
            console.error(err);
          }
        }
        return;
      }
      if (!handler) {
        post({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'Method not found: ' + m.method } });
        return;
      }
      Promise.resolve()
        .then(() => handler(m.params ?? {}))
        .then(
          (result) => post({ jsonrpc: '2.0', id: m.id, result: result ?? {} }),
          (err) => post({ jsonrpc: '2.0', id: m.id, error: { code: -32603, message: String(err?.message ?? err) } }),
        );
      return;
    }
    const waiting = pending.get(m.id);
    if (!waiting) return;
    pending.delete(m.id);
    if (m.error) {
      const err = new Error(String(m.error.message ?? 'error'));
      err.code = m.error.code;
      waiting.reject(err);
    } else {
      waiting.resolve(m.result ?? {});
    }
  });

  return {
    request(method, params) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        post({ jsonrpc: '2.0', id, method, params });
      });
    },
    notify(method, params) {
      post({ jsonrpc: '2.0', method, params });
    },
    on(method, handler) {
      handlers.set(method, handler);
    },
  };
})();

// What the host can do, and the arguments of the call whose result the
// view shows.
let hostCapabilities = {};
let toolArguments = null;

// Applies the fields of the host's context that a change gives, leaving the
// others as they were.
function applyContext(change) {
  if (!change || typeof change !== 'object') return;
  const root = document.documentElement;
  if (change.theme === 'light' || change.theme === 'dark') root.dataset.theme = change.theme;
  const vars = change.styles?.variables;
  if (vars && typeof vars === 'object') {
    for (const [name, value] of Object.entries(vars)) {
      if (/^--[a-z0-9-]+$/.test(name) && typeof value === 'string') root.style.setProperty(name, value);
    }
  }
  // A host that fixes the height gets a view that scrolls inside it; one
  // that bounds it gets a view no taller.
  const dims = change.containerDimensions;
  if (dims && typeof dims === 'object') {
    root.style.height = typeof dims.height === 'number' ? '100vh' : '';
    root.style.overflowY = typeof dims.height === 'number' ? 'auto' : '';
    root.style.maxHeight = typeof dims.maxHeight === 'number' ? dims.maxHeight + 'px' : '';
  }
}

// The size of the content, for the host to fit the frame to: the root's
// own box, which is as tall as what it holds, not as the frame. Told once
// the host has the initialized notification, and then whenever it changes.
let initialized = false;
let lastSize = '';
function reportSize() {
  if (!initialized) return;
  const box = document.documentElement.getBoundingClientRect();
  const size = { width: Math.ceil(box.width), height: Math.ceil(box.height) };
  const key = size.width + 'x' + size.height;
  if (key === lastSize) return;
  lastSize = key;
  host.notify('ui/notifications/size-changed', size);
}

let sizeQueued = false;
new ResizeObserver(() => {
  if (sizeQueued) return;
  sizeQueued = true;
  requestAnimationFrame(() => {
    sizeQueued = false;
    reportSize();
  });
}).observe(document.documentElement);

// Replaces what the view shows with the given nodes, and tells the host
// its new size.
function show(...nodes) {
  document.getElementById('view').replaceChildren(...nodes);
  reportSize();
}

function showError(title, text) {
  const box = el('div', 'error');
  box.setAttribute('role', 'alert');
  box.append(el('span', 'title', title));
  if (text) box.append(el('span', 'text', text));
  show(box);
}

function showStatus(text) {
  const p = el('p', 'status', text);
  p.setAttribute('role', 'status');
  show(p);
}

// Starts the conversation: the handlers first, since the host may send as
// soon as it has the initialized notification.
// view: { name, errorTitle, describeInput(args), fits(record), render(record) }
async function start(view) {
  host.on('ui/notifications/tool-input', (p) => {
    toolArguments = p.arguments && typeof p.arguments === 'object' ? p.arguments : {};
    showStatus(view.describeInput(toolArguments));
  });
  host.on('ui/notifications/tool-input-partial', () => {});
  host.on('ui/notifications/tool-result', (result) => receiveWith(view, result));
  host.on('ui/notifications/tool-cancelled', (p) =>
    showError('取り消されました', typeof p.reason === 'string' ? p.reason : ''),
  );
  host.on('ui/notifications/host-context-changed', (change) => {
    applyContext(change);
    reportSize();
  });
  host.on('ui/resource-teardown', () => ({}));
  host.on('ping', () => ({}));
  try {
    const r = await host.request('ui/initialize', {
      appInfo: { name: view.name, version: '@KIVURO_VERSION@' },
      appCapabilities: { availableDisplayModes: ['inline'] },
      protocolVersion: '2026-01-26',
    });
    hostCapabilities = r.hostCapabilities ?? {};
    applyContext(r.hostContext);
  } catch (err) {
    showError('ホストに接続できません', String(err?.message ?? err));
    return;
  }
  host.notify('ui/notifications/initialized', {});
  initialized = true;
  reportSize();
}

// A tool result as a view takes it: an error result as an error, one
// without the record as its text.
function receiveWith(view, result) {
  if (!result || typeof result !== 'object') return;
  if (result.isError) {
    showError(view.errorTitle, resultText(result));
    return;
  }
  const record = result.structuredContent;
  if (!record || typeof record !== 'object' || !view.fits(record)) {
    show(el('pre', 'status', resultText(result)));
    return;
  }
  view.render(record);
}
