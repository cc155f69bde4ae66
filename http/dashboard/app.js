"use strict";
// The dashboard: topics (polled from /topics every two seconds), charts of
// the chosen topic's rates and backlog over the last five minutes (rates
// from the change of its sequence and of its consumers' positions between
// polls; lags from /metrics when the broker has metrics), and a message
// browser: the newest messages, live over the topic's event stream, or a
// page of history from an ID or a time. Every text taken from the broker is
// put into the page with textContent, never as markup. With a token, the
// page asks for it once, keeps it in this tab's session storage and sends
// it as an Authorization header (never in a URL or a cookie).
(function () {
  const keep = 50;           // messages shown at once
  const pollMs = 2000;
  const windowPoints = 150;  // five minutes of polls
  const $ = (id) => document.getElementById(id);
  const topicsBody = document.querySelector("#topics tbody");
  const consumersBody = document.querySelector("#consumers tbody");
  const messagesBody = document.querySelector("#messages tbody");
  const status = $("status");
  const title = $("chosen-title");
  const note = $("browse-note");
  const tokenKey = "vantor-token";

  let chosen = new URLSearchParams(location.search).get("topic");
  let topics = new Map();          // name -> the latest /topics entry
  let seen = new Map();            // name -> highest ID seen live
  let streamAbort = null;
  let shownIds = new Set();
  let browsing = null;             // null: live; else {from} of the page shown
  let history = new Map();         // name -> [{t, pub, cons, stored, lag, repl}]
  let prev = new Map();            // name -> {at, seq, acked}
  let metricsAvailable = true;
  let signedOut = false;

  // --- requests -----------------------------------------------------------
  function token() { return sessionStorage.getItem(tokenKey) || ""; }
  async function api(path, opts) {
    const o = Object.assign({}, opts || {});
    o.headers = Object.assign({}, o.headers || {});
    const t = token();
    if (t) o.headers["Authorization"] = "Bearer " + t;
    const r = await fetch(path, o);
    if (r.status === 401) {
      askToken(t ? "That token was refused." : "");
      throw new Error("unauthorized");
    }
    return r;
  }

  function askToken(message) {
    signedOut = true;
    $("signin").hidden = false;
    $("signin-error").textContent = message;
    $("token").focus();
    status.textContent = "sign-in needed";
  }
  $("signin-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    sessionStorage.setItem(tokenKey, $("token").value.trim());
    $("token").value = "";
    $("signin").hidden = true;
    signedOut = false;
    $("signout").hidden = false;
    start();
  });
  $("signout").addEventListener("click", () => {
    sessionStorage.removeItem(tokenKey);
    if (streamAbort) streamAbort.abort();
    $("signout").hidden = true;
    askToken("");
  });
  if (token()) $("signout").hidden = false;

  // --- times --------------------------------------------------------------
  function pad(n, w) { return String(n).padStart(w || 2, "0"); }
  function timeText(rfc3339) {
    const d = new Date(rfc3339);
    if (isNaN(d)) return rfc3339 || "";
    const today = new Date();
    const clock = pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds()) + "." +
      pad(d.getMilliseconds(), 3);
    if (d.toDateString() === today.toDateString()) return clock;
    return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " + clock;
  }

  // --- tables -------------------------------------------------------------
  function cell(row, text, cls) {
    const td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    row.appendChild(td);
    return td;
  }
  function emptyRow(body, text, span) {
    const row = document.createElement("tr");
    const td = cell(row, text, "empty");
    td.colSpan = span;
    body.appendChild(row);
  }
  function payloadText(m) {
    if (typeof m.payload === "string") return m.payload;
    return "(binary, base64) " + (m.payload_base64 || "");
  }

  function addMessage(m) {
    if (shownIds.has(m.id)) return;
    shownIds.add(m.id);
    const empty = messagesBody.querySelector(".empty");
    if (empty) empty.parentNode.remove();
    const row = document.createElement("tr");
    row.dataset.id = String(m.id);
    cell(row, String(m.id), "num");
    const t = cell(row, timeText(m.time), "time");
    t.title = m.time || "";
    const p = cell(row, payloadText(m), "payload");
    if (m.headers && typeof m.headers === "object") {
      const names = Object.keys(m.headers);
      if (names.length) {
        const h = document.createElement("span");
        h.className = "headers";
        h.textContent = names.map((k) => k + ": " + m.headers[k]).join("  ·  ");
        p.appendChild(h);
      }
    }
    // Newest first, in ID order whatever the arrival order.
    let before = null;
    for (const r of messagesBody.rows) {
      if (Number(r.dataset.id) < m.id) { before = r; break; }
    }
    messagesBody.insertBefore(row, before);
    if (browsing === null) {
      while (messagesBody.rows.length > keep) messagesBody.deleteRow(messagesBody.rows.length - 1);
    }
  }

  function showTopics() {
    topicsBody.replaceChildren();
    for (const x of topics.values()) {
      const row = document.createElement("tr");
      row.dataset.name = x.name;
      if (x.name === chosen) row.className = "chosen";
      cell(row, x.name);
      // The live stream may be ahead of the last poll.
      cell(row, String(Math.max(x.sequence, seen.get(x.name) || 0)), "num");
      cell(row, String(stored(x)), "num");
      cell(row, sizeText(x.bytes || 0), "num").title = String(x.bytes || 0) + " bytes";
      cell(row, String(x.queue_length), "num");
      const h = history.get(x.name);
      const last = h && h.length ? h[h.length - 1].pub : null;
      cell(row, last === null ? "–" : last.toFixed(1), "num");
      row.addEventListener("click", () => choose(x.name));
      topicsBody.appendChild(row);
    }
    if (topics.size === 0) emptyRow(topicsBody, "no topics yet: publish to create one", 6);
  }
  // A size for people: bytes up to 1 KiB, then KiB, MiB, GiB with one decimal.
  function sizeText(n) {
    const units = ["KiB", "MiB", "GiB", "TiB"];
    if (n < 1024) return n + " B";
    let v = n / 1024, u = 0;
    while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
    return v.toFixed(1) + " " + units[u];
  }
  // Messages the topic's log keeps; the live stream may be ahead of the poll.
  function stored(x) {
    const last = Math.max(x.last_id, seen.get(x.name) || 0);
    const first = x.first_id > 0 ? x.first_id : 1;
    return last >= first ? last - first + 1 : 0;
  }

  // --- metrics (Prometheus text) ------------------------------------------
  function parseMetrics(text) {
    const out = [];
    for (const line of text.split("\n")) {
      if (!line || line[0] === "#") continue;
      const m = /^([a-zA-Z_:][\w:]*)(\{(.*)\})?\s+(\S+)/.exec(line);
      if (!m) continue;
      const labels = {};
      if (m[3]) {
        const re = /(\w+)="((?:[^"\\]|\\.)*)"/g;
        let l;
        while ((l = re.exec(m[3])) !== null) labels[l[1]] = l[2].replace(/\\(.)/g, (_, c) => (c === "n" ? "\n" : c));
      }
      out.push({ name: m[1], labels: labels, value: Number(m[4]) });
    }
    return out;
  }
  async function readMetrics() {
    if (!metricsAvailable) return [];
    try {
      const r = await api("metrics");
      if (!r.ok) { metricsAvailable = r.status !== 404; return []; }
      return parseMetrics(await r.text());
    } catch (e) {
      return [];
    }
  }

  // --- charts -------------------------------------------------------------
  const palette = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b"];
  function lineChart(canvas, yTitle) {
    return new Chart(canvas, {
      type: "line",
      data: { labels: [], datasets: [] },
      options: {
        animation: false, responsive: true, maintainAspectRatio: false, normalized: true,
        interaction: { mode: "index", intersect: false },
        elements: { point: { radius: 1.5 }, line: { borderWidth: 2, tension: 0.2 } },
        scales: { x: { ticks: { maxTicksLimit: 6, maxRotation: 0 } }, y: { beginAtZero: true, title: { display: true, text: yTitle } } },
        plugins: { legend: { labels: { boxWidth: 12 } } },
      },
    });
  }
  const rates = lineChart($("rates"), "messages / s");
  const backlog = lineChart($("backlog"), "messages");

  function drawCharts() {
    const h = history.get(chosen) || [];
    const labels = h.map((p) => timeText(new Date(p.t).toISOString()).slice(0, 8));
    rates.data.labels = labels;
    rates.data.datasets = [
      { label: "published", data: h.map((p) => p.pub), borderColor: palette[0], backgroundColor: palette[0] },
      { label: "consumed", data: h.map((p) => p.cons), borderColor: palette[2], backgroundColor: palette[2] },
    ];
    backlog.data.labels = labels;
    const sets = [{ label: "stored", data: h.map((p) => p.stored), borderColor: palette[0], backgroundColor: palette[0] }];
    const lagNames = new Set();
    for (const p of h) for (const k of Object.keys(p.lag)) lagNames.add(k);
    let i = 1;
    for (const k of lagNames) {
      const c = palette[i++ % palette.length];
      sets.push({ label: "lag " + k, data: h.map((p) => (k in p.lag ? p.lag[k] : null)), borderColor: c, backgroundColor: c });
    }
    if (h.some((p) => p.repl !== null)) {
      const c = palette[i % palette.length];
      sets.push({ label: "replication lag", data: h.map((p) => p.repl), borderColor: c, backgroundColor: c });
    }
    backlog.data.datasets = sets;
    rates.update();
    backlog.update();
    $("chart-title").textContent = chosen ? "Activity of " + chosen : "Activity";
  }

  // --- polling ------------------------------------------------------------
  async function poll() {
    if (signedOut) return;
    try {
      const r = await api("topics");
      const list = (await r.json()).topics;
      const metrics = await readMetrics();
      const now = Date.now();
      topics = new Map(list.map((x) => [x.name, x]));
      const consumers = [];
      for (const m of metrics) {
        if (!m.labels.topic || !m.labels.consumer) continue;
        let c = consumers.find((x) => x.topic === m.labels.topic && x.consumer === m.labels.consumer);
        if (!c) consumers.push((c = { topic: m.labels.topic, consumer: m.labels.consumer, lag: null, pending: null }));
        if (m.name.endsWith("_lag_messages")) c.lag = m.value;
        if (m.name.endsWith("_pending")) c.pending = m.value;
      }
      for (const x of list) {
        const mine = consumers.filter((c) => c.topic === x.name && c.lag !== null);
        // What the consumers have acknowledged: the newest ID less their lag.
        const acked = mine.reduce((s, c) => s + Math.max(0, x.last_id - c.lag), 0);
        const p = prev.get(x.name);
        const pt = { t: now, pub: null, cons: null, stored: stored(x), lag: {}, repl: null };
        if (p && now > p.at) {
          pt.pub = Math.max(0, ((x.sequence - p.seq) * 1000) / (now - p.at));
          pt.cons = mine.length ? Math.max(0, ((acked - p.acked) * 1000) / (now - p.at)) : null;
        }
        for (const c of mine) pt.lag[c.consumer] = c.lag;
        const repl = metrics.find((m) => m.name.endsWith("replication_lag_messages") && m.labels.topic === x.name);
        if (repl) pt.repl = repl.value;
        prev.set(x.name, { at: now, seq: x.sequence, acked: acked });
        const h = history.get(x.name) || [];
        h.push(pt);
        while (h.length > windowPoints) h.shift();
        history.set(x.name, h);
      }
      showTopics();
      consumersBody.replaceChildren();
      for (const c of consumers) {
        const row = document.createElement("tr");
        cell(row, c.topic);
        cell(row, c.consumer);
        cell(row, c.lag === null ? "–" : String(c.lag), "num");
        cell(row, c.pending === null ? "–" : String(c.pending), "num");
        consumersBody.appendChild(row);
      }
      if (consumers.length === 0) emptyRow(consumersBody, metricsAvailable ? "none reported" : "the broker runs without metrics", 4);
      if (!chosen && list.length) choose(list[0].name);
      drawCharts();
      if (!streamAbort) status.textContent = browsing ? "browsing" : "up";
    } catch (e) {
      if (!signedOut) status.textContent = "server unreachable";
    }
  }

  // --- the live stream (server-sent events read with fetch, so that the
  // token can go in a header) ------------------------------------------------
  async function follow(name, from) {
    const abort = new AbortController();
    streamAbort = abort;
    let next = from;
    while (!abort.signal.aborted && chosen === name && browsing === null) {
      try {
        const r = await api("topics/" + encodeURIComponent(name) + "/events?from=" + next,
          { signal: abort.signal, headers: { Accept: "text/event-stream" } });
        if (r.status === 404) {
          // Not published to yet: looked for again each second.
          status.textContent = "waiting for the topic";
          await new Promise((res) => setTimeout(res, 1000));
          continue;
        }
        if (!r.ok || !r.body) throw new Error("stream refused: " + r.status);
        status.textContent = "live";
        const reader = r.body.getReader();
        const dec = new TextDecoder();
        let buf = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buf += dec.decode(value, { stream: true });
          let end;
          while ((end = buf.indexOf("\n\n")) >= 0) {
            const block = buf.slice(0, end);
            buf = buf.slice(end + 2);
            const data = block.split("\n").filter((l) => l.startsWith("data:")).map((l) => l.slice(5).trimStart()).join("\n");
            if (!data) continue;
            try {
              const m = JSON.parse(data);
              if (typeof m.id === "number") {
                next = Math.max(next, m.id + 1);
                seen.set(name, Math.max(seen.get(name) || 0, m.id));
                addMessage(m);
                const row = Array.from(topicsBody.rows).find((x) => x.dataset.name === name);
                if (row && Number(row.cells[1].textContent) < m.id) row.cells[1].textContent = String(m.id);
              }
            } catch (e) { /* a line that is not a message */ }
          }
        }
      } catch (e) {
        if (abort.signal.aborted || signedOut) return;
      }
      status.textContent = "reconnecting…";
      await new Promise((res) => setTimeout(res, 1000));
    }
  }

  function stopStream() {
    if (streamAbort) streamAbort.abort();
    streamAbort = null;
  }

  async function readPage(name, from, limit) {
    const r = await api("topics/" + encodeURIComponent(name) + "/messages?from=" + from + "&limit=" + limit);
    if (!r.ok) return { messages: [], next: from };
    return r.json();
  }

  async function choose(name) {
    chosen = name;
    browsing = null;
    stopStream();
    shownIds = new Set();
    messagesBody.replaceChildren();
    title.textContent = "Newest messages of " + name;
    note.textContent = "";
    for (const r of topicsBody.rows) r.classList.toggle("chosen", r.dataset.name === name);
    const q = new URLSearchParams(location.search);
    q.set("topic", name);
    window.history.replaceState(null, "", "?" + q.toString());
    drawCharts();
    // The stream starts right after the history shown, so that nothing
    // published in between is missed (and nothing is shown twice).
    let from = 1;
    try {
      const t = await (await api("topics")).json();
      const info = t.topics.find((x) => x.name === name);
      if (info) from = info.last_id + 1;
      if (info && info.last_id >= info.first_id && info.last_id > 0) {
        const body = await readPage(name, Math.max(info.first_id, info.last_id - keep + 1), keep);
        for (const m of body.messages) addMessage(m);
        from = body.next;
      }
    } catch (e) { /* the stream below still shows what comes */ }
    if (messagesBody.rows.length === 0) emptyRow(messagesBody, "no messages yet", 3);
    if (chosen !== name) return;
    follow(name, from);
  }

  // A page of history from `from` on, the stream stopped meanwhile.
  async function browse(from) {
    if (!chosen) return;
    const info = topics.get(chosen);
    const first = info ? Math.max(1, info.first_id) : 1;
    from = Math.max(first, from);
    stopStream();
    browsing = { from: from };
    shownIds = new Set();
    messagesBody.replaceChildren();
    const body = await readPage(chosen, from, keep);
    for (const m of body.messages) addMessage(m);
    if (!body.messages.length) emptyRow(messagesBody, "no messages from ID " + from, 3);
    title.textContent = "Messages of " + chosen;
    const last = body.messages.length ? body.messages[body.messages.length - 1].id : from;
    note.textContent = "IDs " + from + "–" + last + " · Live returns to the newest";
    status.textContent = "browsing";
  }

  // The first ID whose stored time is at or after `when`: a binary search
  // over the IDs, one single-message read a step (stored times come from
  // the publishers' clocks and rise with the ID only roughly; this finds a
  // point where they cross `when`).
  async function idAtTime(when) {
    const info = topics.get(chosen);
    if (!info || stored(info) === 0) return 1;
    let lo = info.first_id, hi = info.last_id;
    while (lo < hi) {
      const mid = Math.floor((lo + hi) / 2);
      const body = await readPage(chosen, mid, 1);
      const m = body.messages[0];
      if (!m) { hi = mid; continue; }
      if (new Date(m.time) < when) lo = m.id + 1; else hi = mid;
    }
    return lo;
  }

  $("jump").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const text = $("jump-to").value.trim();
    if (!text || !chosen) return;
    if (/^\d+$/.test(text)) return browse(Number(text));
    const when = new Date(text.replace(" ", "T"));
    if (isNaN(when)) { note.textContent = "not an ID or a time: " + text; return; }
    browse(await idAtTime(when));
  });
  $("older").addEventListener("click", () => {
    const ids = Array.from(messagesBody.rows).map((r) => Number(r.dataset.id)).filter((x) => x > 0);
    const lowest = ids.length ? Math.min(...ids) : 1;
    browse(Math.max(1, lowest - keep));
  });
  $("newer").addEventListener("click", () => {
    const ids = Array.from(messagesBody.rows).map((r) => Number(r.dataset.id)).filter((x) => x > 0);
    const highest = ids.length ? Math.max(...ids) : 0;
    const info = topics.get(chosen);
    if (info && highest >= info.last_id) return choose(chosen);
    browse(highest + 1);
  });
  $("live").addEventListener("click", () => { if (chosen) choose(chosen); });

  let timer = null;
  function start() {
    if (timer) clearInterval(timer);
    poll();
    timer = setInterval(poll, pollMs);
    if (chosen) choose(chosen);
  }
  start();
})();
