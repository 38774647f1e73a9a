// The dashboard's script: reads /sim/state whenever /sim/events says the
// state moved (after the first reading only what changed since the one
// before), and draws it. Every text goes in as text (textContent),
// never as markup, so a message that holds "<script>" shows as written.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  // An element with attributes and children; strings become text nodes.
  function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') el.className = value;
      else el.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      el.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return el;
  }

  // Only the simulator's own files are ever put in a src or href: a stored
  // file or the sample, with no backslash (a browser reads "/\host/x" as
  // another host's address).
  function localPath(path) {
    return typeof path === 'string' && (path.startsWith('/files/') || path === '/samples/ring.mid') &&
      !path.includes('\\') ? path : null;
  }

  function lastName(path) {
    return path.slice(path.lastIndexOf('/') + 1);
  }

  function plural(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }

  function setLive(on, text) {
    const live = $('live');
    live.textContent = text;
    live.className = 'live ' + (on ? 'on' : 'off');
  }

  // ---- Messages -------------------------------------------------------------

  function outcomeText(r) {
    if (r.outcome === 'refused') return 'refused ' + r.code + (r.reason ? ' ' + r.reason : '');
    if (r.outcome === 'unreported') return 'accepted, never reported';
    return r.outcome;
  }

  function reportText(report) {
    const part = report.parts > 1 ? ' part ' + report.part + '/' + report.parts : '';
    const orphan = report.reportedAs ? ' · as #' + report.reportedAs + ', a message never sent' : '';
    return report.status + part + orphan + (report.fetched ? ' · fetched' : ' · due ' + report.due);
  }

  function elementLine(label, element) {
    return h('div', { class: 'ref' }, label + ': ', element.reference);
  }

  function frameView(frame) {
    const box = h('div', { class: 'frame' }, h('div', { class: 'playtime' }, 'play time ' + frame.playTime + ' s'));
    const picture = frame.picture;
    if (picture) {
      const path = localPath(picture.path);
      box.append(path ? h('img', { class: 'picture', src: path, alt: 'picture ' + lastName(path) })
        : elementLine('picture', picture));
    }
    const sound = frame.sound;
    if (sound) {
      const path = localPath(sound.path);
      const audio = document.createElement('audio');
      if (path && sound.type && audio.canPlayType(sound.type) !== '') {
        audio.controls = true;
        audio.preload = 'none';
        audio.src = path;
        audio.className = 'sound';
        box.append(audio);
      } else if (path) {
        // Browsers play neither MIDI nor AMR: the file to take away.
        box.append(h('a', { class: 'sound-link', href: path, download: lastName(path) },
          'sound ' + lastName(path) + ' (' + sound.type + ', download)'));
      } else {
        box.append(elementLine('sound', sound));
      }
    }
    const text = frame.text;
    if (text) {
      box.append(typeof text.content === 'string' && text.content !== ''
        ? h('pre', { class: 'frame-text' }, text.content) : elementLine('text', text));
    }
    return box;
  }

  function messageView(m) {
    const card = h('article', { class: 'message', id: 'message-' + m.id },
      h('header', {},
        h('span', { class: 'msg-id' }, '#' + m.id),
        h('span', { class: 'kind kind-' + m.kind }, m.kind),
        h('span', { class: 'who' }, m.corpId + ' / ' + m.loginName),
        m.subNumber ? h('span', { class: 'sub' }, 'sub-number ' + m.subNumber) : null,
        h('time', {}, m.created)));
    if (m.title) card.append(h('div', { class: 'title' }, m.title));
    if (m.kind !== 'multimedia') {
      card.append(h('pre', { class: 'text', id: 'message-' + m.id + '-text' }, m.text));
      if (m.textCut) {
        card.append(h('div', { class: 'more' }, 'the first ' + plural([...m.text].length, 'character', 'characters') +
          ' of ' + m.textBytes + ' bytes'));
      }
    }
    if (m.check) {
      const c = m.check;
      card.append(h('div', { class: 'check' },
        c.encoding + ' · ' + plural(c.characters, 'character', 'characters') + ' · ' +
        plural(c.parts, 'part', 'parts') +
        (m.kind === 'normal' && !c.fitsOnePart ? ' (too long for one normal part)' : '') +
        (c.notCarried ? ' · not carried by the code page: ' + c.notCarried : '')));
    }
    if (m.frame) card.append(frameView(m.frame));
    const rows = m.recipients.map((r) => h('tr', { class: 'outcome-' + r.outcome },
      h('td', { class: 'mobile' }, r.mobile),
      h('td', { class: 'outcome' }, outcomeText(r)),
      h('td', { class: 'reports' }, r.reports.map((report) => h('div', {}, reportText(report))),
        r.reportCount > r.reports.length
          ? h('div', { class: 'more' }, 'and ' + plural(r.reportCount - r.reports.length, 'more report', 'more reports'))
          : null)));
    card.append(h('table', { class: 'recipients' }, h('tbody', {}, rows)));
    if (m.recipientCount > m.recipients.length) {
      card.append(h('div', { class: 'more', id: 'message-' + m.id + '-more' },
        'and ' + plural(m.recipientCount - m.recipients.length, 'more recipient', 'more recipients')));
    }
    return card;
  }

  // Cards are kept while their message is unchanged, so that a sound that
  // plays goes on playing through updates.
  const cards = new Map();

  function drawMessages(messages) {
    $('messages-count').textContent = messages.length ? String(messages.length) : '';
    const box = $('messages');
    if (!messages.length) {
      box.replaceChildren(h('p', { class: 'empty' }, 'No message submitted yet.'));
      cards.clear();
      return;
    }
    const keep = new Map();
    const nodes = messages.map((m) => {
      const signature = JSON.stringify(m);
      const old = cards.get(m.id);
      const node = old && old.signature === signature ? old.node : messageView(m);
      keep.set(m.id, { signature, node });
      return node;
    });
    cards.clear();
    for (const [id, card] of keep) cards.set(id, card);
    box.replaceChildren(...nodes);
  }

  // ---- The side panels --------------------------------------------------------

  function drawIncoming(incoming) {
    $('incoming-count').textContent = incoming.length ? String(incoming.length) : '';
    $('incoming').replaceChildren(...incoming.map((m) => h('li', { id: 'incoming-' + m.id },
      h('div', { class: 'line' },
        h('span', { class: 'mobile' }, m.mobile + (m.subNumber ? ' → sub-number ' + m.subNumber : '')),
        h('span', { class: 'meta' }, 'to ' + m.corpId + ' · ' + m.created + ' · ' + (m.fetched ? 'fetched' : 'waiting'))),
      h('pre', { class: 'text' }, m.text))));
  }

  function drawFaults(faults) {
    const list = $('faults');
    if (!faults.length) {
      list.replaceChildren(h('li', { class: 'empty' }, 'None: every request is answered as it should be.'));
      return;
    }
    list.replaceChildren(...faults.map((f) => {
      const clear = h('button', { type: 'button', id: 'fault-clear-' + f.id, class: 'small' }, 'clear');
      clear.addEventListener('click', () => post('/sim/faults/clear', { id: String(f.id) }, 'fault-result'));
      return h('li', { id: 'fault-' + f.id },
        h('code', { class: 'fault-text' }, f.fault),
        h('span', { class: 'meta' }, ' met ' + plural(f.fired, 'time', 'times') +
          (f.remaining ? ' · ' + f.remaining + ' to go' : '')),
        ' ', clear);
    }));
  }

  function drawAccounts(accounts) {
    $('accounts').replaceChildren(...accounts.map((a) => h('li', {}, a.corpId + ' / ' + a.loginName)));
    // The CorpIDs to queue an incoming message for, each once; the choice made is kept.
    const corp = $('mo-corp');
    const chosen = corp.value;
    const ids = [...new Set(accounts.map((a) => a.corpId))];
    corp.replaceChildren(...ids.map((id) => h('option', { value: id }, id)));
    if (ids.includes(chosen)) corp.value = chosen;
  }

  function drawUploads(uploads) {
    $('uploads-count').textContent = uploads.length ? String(uploads.length) : '';
    $('uploads').replaceChildren(...uploads.map((u) => {
      const path = localPath(u.path);
      const link = h('a', { href: path, download: u.attachment ? u.name : null }, u.name);
      return h('li', {}, link, h('span', { class: 'meta' },
        ' ' + u.servedAs + (u.attachment ? ' (as a download)' : '') + ' · ' + u.size + ' bytes · ' +
        u.corpId + ' / ' + u.loginName + ' · ' + u.created));
    }));
  }

  function drawRequests(requests) {
    $('requests').replaceChildren(...requests.map((r) => h('li', { class: r.status >= 400 || r.status === 0 || r.note ? 'bad' : '' },
      h('span', { class: 'meta' }, r.time.slice(11) + ' '),
      r.method + ' ' + r.path + ' ',
      h('b', {}, String(r.status)),
      ' ' + r.milliseconds.toFixed(1) + ' ms',
      r.note ? h('span', { class: 'note' }, ' ' + r.note) : null,
      r.explanation ? h('span', { class: 'explanation' }, 'digest: ' + r.explanation) : null)));
  }

  // The clock as the test API moved it: "clock +30 s" while moved.
  function drawClock(offset) {
    const clock = $('clock');
    clock.hidden = !offset;
    clock.textContent = offset ? 'clock +' + offset + ' s' : '';
  }

  function draw(state) {
    $('base').textContent = state.base;
    $('seed').textContent = 'fault seed ' + state.seed;
    drawClock(state.clockOffset);
    drawMessages(state.messages);
    drawIncoming(state.incoming);
    drawFaults(state.faults);
    drawAccounts(state.accounts);
    drawUploads(state.uploads);
    drawRequests(state.requests);
  }

  // ---- Reading the state --------------------------------------------------------

  // A reading after the first holds only what changed: the sections that
  // changed, whole, and the new messages and request lines, newest first.
  const kMessagesShown = 200; // as many as the simulator shows
  const kRequestsShown = 100;
  function merge(old, reply) {
    if (reply.full || !old) return reply;
    const state = Object.assign({}, old, reply);
    if (reply.newMessages) {
      const fresh = new Set(reply.newMessages.map((m) => m.id));
      state.messages = reply.newMessages
        .concat(old.messages.filter((m) => !fresh.has(m.id)))
        .slice(0, kMessagesShown);
    }
    if (reply.newRequests) state.requests = reply.newRequests.concat(old.requests).slice(0, kRequestsShown);
    delete state.newMessages;
    delete state.newRequests;
    return state;
  }

  let state = null;
  let reading = false;
  let again = false;
  async function refresh() {
    if (reading) {
      again = true;
      return;
    }
    reading = true;
    try {
      do {
        again = false;
        const since = state ? '?since=' + encodeURIComponent(state.version) : '';
        const reply = await fetch('/sim/state' + since, { cache: 'no-store' });
        if (!reply.ok) throw new Error('HTTP ' + reply.status);
        state = merge(state, await reply.json());
        draw(state);
      } while (again);
    } catch (e) {
      setLive(false, 'cannot read the state: ' + e.message);
    } finally {
      reading = false;
    }
  }

  async function post(path, fields, resultId) {
    const result = $(resultId);
    try {
      const reply = await fetch(path, { method: 'POST', body: new URLSearchParams(fields) });
      const text = await reply.text();
      result.textContent = text;
      result.className = text.startsWith('100') ? 'ok' : 'bad';
      return text;
    } catch (e) {
      result.textContent = e.message;
      result.className = 'bad';
      return '';
    } finally {
      refresh();
    }
  }

  $('mo-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const fields = { CorpID: $('mo-corp').value, Mobile: $('mo-mobile').value, Text: $('mo-text').value };
    if ($('mo-sub').value) fields.SubNumber = $('mo-sub').value;
    const text = await post('/sim/mo', fields, 'mo-result');
    if (text.startsWith('100')) $('mo-text').value = '';
  });

  $('fault-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const text = await post('/sim/faults', { fault: $('fault-spec').value }, 'fault-result');
    if (text.startsWith('100')) $('fault-spec').value = '';
  });

  $('fault-clear').addEventListener('click', () => post('/sim/faults/clear', {}, 'fault-result'));

  // Everything the simulator received goes: it asks first.
  $('reset').addEventListener('click', async () => {
    if (!window.confirm('Reset the simulator? Every message, report, incoming message, upload, ' +
      'fault and journal entry goes; the accounts and rules stay.')) return;
    const result = $('reset-result');
    try {
      const reply = await fetch('/sim/api/reset', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
      result.textContent = reply.ok ? 'reset' : 'reset refused: ' + (await reply.json()).error;
    } catch (e) {
      result.textContent = e.message;
    } finally {
      refresh();
    }
  });

  if (window.EventSource) {
    const listen = () => {
      const events = new EventSource('/sim/events');
      events.addEventListener('change', refresh);
      events.addEventListener('open', () => setLive(true, 'live'));
      // After a break the simulator may be another one: read everything anew.
      events.addEventListener('error', () => {
        state = null;
        setLive(false, 'reconnecting');
        // Refused (every stream's place taken, 503): the browser gives up
        // on this one; a new one is asked for a little later.
        if (events.readyState === EventSource.CLOSED) setTimeout(listen, 10000);
      });
    };
    listen();
  } else {
    setLive(true, 'polling');
    setInterval(refresh, 2000);
  }
  refresh();
})();
