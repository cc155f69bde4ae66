/*
 * Keeps the whole browser page as one string constant and hands it out unchanged, so everything
 * that moves happens in the page's script. Two flows run there: `poll` rebuilds the topic table
 * from scratch and keeps the previous sequence and time per topic in `last`, while `choose` closes
 * the old stream, clears the message table and loads history before it opens a new stream. They
 * share `chosen` and `stream`. History and live messages both pass through `addMessage`, which
 * drops IDs already in `shownIds`, inserts by ID and trims the table to `keep` rows.
 */
#include "http/dashboard.h"

namespace vantor::http {

namespace {

// The page lists the topics (polled from /topics every two seconds; the
// publish rate is the change of each topic's sequence between two polls)
// and shows the newest messages of the chosen topic: the last ones from the
// log first, then live ones from the topic's event stream. Every text taken
// from the broker is put into the page with textContent, never as markup,
// so a payload holding "<script>" shows as those characters.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vantor</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #1d232a; background: #f4f6f8; }
  header { background: #1d3b53; color: #fff; padding: 10px 20px; display: flex; align-items: baseline; gap: 16px; }
  header h1 { font-size: 18px; margin: 0; }
  #status { font-size: 12px; opacity: .8; }
  main { display: grid; grid-template-columns: minmax(320px, 1fr) 2fr; gap: 20px; padding: 20px; }
  section { background: #fff; border-radius: 6px; box-shadow: 0 1px 3px rgba(0,0,0,.12); padding: 12px 16px; min-width: 0; }
  h2 { font-size: 15px; margin: 4px 0 10px; }
  table { border-collapse: collapse; width: 100%; }
  th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid #e3e7eb; }
  th { font-weight: 600; font-size: 12px; color: #5a6570; }
  td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
  tbody tr { cursor: pointer; }
  tbody tr:hover { background: #eef3f8; }
  tr.chosen { background: #dcebf7; }
  #messages td.payload { font-family: ui-monospace, monospace; white-space: pre-wrap; word-break: break-all; }
  .empty { color: #8a949e; font-style: italic; }
</style>
</head>
<body>
<header><h1>vantor</h1><span id="status">connecting…</span></header>
<main>
  <section>
    <h2>Topics</h2>
    <table id="topics">
      <thead><tr><th>Topic</th><th class="num">Sequence</th><th class="num">Queued</th><th class="num">Msgs/s</th></tr></thead>
      <tbody></tbody>
    </table>
  </section>
  <section>
    <h2 id="chosen-title">Newest messages</h2>
    <table id="messages">
      <thead><tr><th class="num">ID</th><th>Time</th><th>Payload</th></tr></thead>
      <tbody></tbody>
    </table>
  </section>
</main>
<script>
"use strict";
(function () {
  const keep = 50;
  const topicsBody = document.querySelector("#topics tbody");
  const messagesBody = document.querySelector("#messages tbody");
  const status = document.getElementById("status");
  const title = document.getElementById("chosen-title");
  let chosen = new URLSearchParams(location.search).get("topic");
  let stream = null;
  let shownIds = new Set();
  let last = new Map();

  function cell(row, text, cls) {
    const td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    row.appendChild(td);
    return td;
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
    cell(row, m.time);
    cell(row, payloadText(m), "payload");
    // Newest first, in ID order whatever the arrival order.
    let before = null;
    for (const r of messagesBody.rows) {
      if (Number(r.dataset.id) < m.id) { before = r; break; }
    }
    messagesBody.insertBefore(row, before);
    while (messagesBody.rows.length > keep) messagesBody.deleteRow(messagesBody.rows.length - 1);
  }

  function showEmpty(text) {
    const row = document.createElement("tr");
    const td = cell(row, text, "empty");
    td.colSpan = 3;
    messagesBody.appendChild(row);
  }

  async function choose(name) {
    chosen = name;
    if (stream) stream.close();
    stream = null;
    shownIds = new Set();
    messagesBody.replaceChildren();
    title.textContent = "Newest messages of " + name;
    for (const r of topicsBody.rows) r.classList.toggle("chosen", r.dataset.name === name);
    const history = new URLSearchParams(location.search);
    history.set("topic", name);
    window.history.replaceState(null, "", "?" + history.toString());
    const enc = encodeURIComponent(name);
    // The stream starts right after the history shown, so that nothing
    // published in between is missed (and nothing is shown twice).
    let from = 1;
    try {
      const t = await (await fetch("topics")).json();
      const info = t.topics.find((x) => x.name === name);
      if (info) from = info.last_id + 1;
      if (info && info.last_id >= info.first_id && info.last_id > 0) {
        const start = Math.max(info.first_id, info.last_id - keep + 1);
        const r = await fetch("topics/" + enc + "/messages?from=" + start + "&limit=" + keep);
        if (r.ok) {
          const body = await r.json();
          for (const m of body.messages) addMessage(m);
          from = body.next;
        }
      }
    } catch (e) { /* the stream below still shows what comes */ }
    if (messagesBody.rows.length === 0) showEmpty("no messages yet");
    if (chosen !== name) return;
    stream = new EventSource("topics/" + enc + "/events?from=" + from);
    stream.onmessage = (ev) => { try { addMessage(JSON.parse(ev.data)); } catch (e) {} };
    stream.onopen = () => { status.textContent = "live"; };
    stream.onerror = () => { status.textContent = "reconnecting…"; };
  }

  async function poll() {
    try {
      const r = await fetch("topics");
      const t = (await r.json()).topics;
      const now = performance.now();
      topicsBody.replaceChildren();
      for (const x of t) {
        const row = document.createElement("tr");
        row.dataset.name = x.name;
        if (x.name === chosen) row.className = "chosen";
        cell(row, x.name);
        cell(row, String(x.sequence), "num");
        cell(row, String(x.queue_length), "num");
        const prev = last.get(x.name);
        let rate = "–";
        if (prev && now > prev.at) rate = ((x.sequence - prev.seq) * 1000 / (now - prev.at)).toFixed(1);
        last.set(x.name, { seq: x.sequence, at: now });
        cell(row, rate, "num");
        row.addEventListener("click", () => choose(x.name));
        topicsBody.appendChild(row);
      }
      if (t.length === 0) {
        const row = document.createElement("tr");
        const td = cell(row, "no topics yet", "empty");
        td.colSpan = 4;
        topicsBody.appendChild(row);
      }
      if (!stream || stream.readyState !== 2) status.textContent = stream ? status.textContent : "up";
    } catch (e) {
      status.textContent = "server unreachable";
    }
  }

  poll();
  setInterval(poll, 2000);
  if (chosen) choose(chosen);
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// The view points at static storage, so it stays valid for the life of the program. The script
// depends on field names written by the server: `id`, `time` and `payload` or `payload_base64`
// must match MessageJSON, and the history reply must carry `messages` and `next`. With first_id 1
// and last_id 120, history starts at max(1, 120 - 50 + 1) = 71 and the limit of 50 reaches 120;
// the stream then starts at the reply's `next`. Request paths are relative, so they resolve
// against the page's own address. The literal ends at the first `)PAGE"`, which the page text
// therefore can't contain.
std::string_view DashboardPage() { return kPage; }

}  // namespace vantor::http
