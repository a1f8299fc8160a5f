// The page: a DOS screen's colours, a table per subject, the status screen itself.
#include "web/page.h"

#include <sys/random.h>

#include <cstdint>

#include "web/json.h"

namespace {

// JSON inside <script type="application/json">: "<" only occurs in strings, where
// \u003c reads the same, so no "</script>" in a name can end the block.
std::string embed(const std::string& json) {
    std::string out;
    for (char c : json) {
        if (c == '<') out += "\\u003c";
        else out += c;
    }
    return out;
}

// The script builds the state and outcome class names from the JSON texts, lowercased and with
// runs of other characters turned into a dash: "paper out" gets the class state-paper-out. A new
// state or outcome therefore needs a rule here to be coloured, and a renamed one loses its colour
// without any error. The width of ".bar i" comes from the script as a style attribute.
const char* const STYLE = R"CSS(
:root { --bg:#0000aa; --fg:#c0c0c0; --hi:#ffffff; --cy:#55ffff; --ye:#ffff55; --re:#ff5555;
        --gr:#55ff55; --dim:#000080; }
* { box-sizing: border-box; }
body { margin:0; padding:1rem 1.5rem; background:var(--bg); color:var(--fg);
       font:15px/1.35 "DejaVu Sans Mono","Liberation Mono",Consolas,monospace; }
h1 { color:var(--hi); font-size:1.3rem; margin:0 0 .2rem; letter-spacing:.05em; }
h2 { color:var(--cy); font-size:1rem; margin:1.4rem 0 .4rem; text-transform:uppercase;
     letter-spacing:.1em; }
#live { color:var(--ye); } #live.on { color:var(--gr); }
.server { display:flex; gap:2rem; flex-wrap:wrap; }
.server b { color:var(--hi); font-weight:normal; }
table { border-collapse:collapse; width:100%; max-width:80rem; }
th { color:var(--cy); text-align:left; font-weight:normal; border-bottom:1px solid var(--fg);
     padding:.2rem .6rem .2rem 0; }
td { padding:.2rem .6rem .2rem 0; vertical-align:top; white-space:nowrap; }
tr + tr td { border-top:1px dotted var(--dim); }
.num { text-align:right; }
.state-on, .outcome-printed { color:var(--gr); }
.state-off, .state-paper-out, .outcome-cancelled, .outcome-interrupted { color:var(--ye); }
.state-error, .outcome-failed { color:var(--re); }
.outcome-printing { color:var(--hi); }
.bar { display:inline-block; width:8rem; height:.8rem; border:1px solid var(--fg);
       vertical-align:middle; margin-right:.4rem; }
.bar i { display:block; height:100%; background:var(--cy); }
.muted { color:#8080c0; }
pre.screen { display:inline-block; margin:0; padding:.4rem .6rem; background:#000;
             color:var(--fg); border:2px solid var(--fg); line-height:1.05; font-size:14px; }
button { font:inherit; background:var(--fg); color:var(--bg); border:0; padding:0 .5rem;
         cursor:pointer; }
button:disabled { opacity:.4; cursor:default; }
input { font:inherit; background:#000; color:var(--hi); border:1px solid var(--fg); }
#answer { color:var(--ye); margin-left:1rem; }
)CSS";

// One set of functions draws both the embedded documents and those arriving from /events, so the
// two must keep the same shape. Tables are rebuilt whole from each document. el() adds texts as
// text nodes, so a station's name cannot become markup, and it skips null and false attributes,
// because a disabled attribute disables a button whatever its value. A job with 512 of 2048 bytes
// printed shows 25%; one with no bytes yet shows 0%, avoiding a division by zero. EventSource
// reconnects by itself after a dropped connection, so onerror just changes the label until the
// next event.
const char* const SCRIPT = R"JS(
'use strict';
const $ = id => document.getElementById(id);
function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v == null || v === false) continue;
    if (k === 'class') e.className = v; else if (k.startsWith('on')) e[k] = v;
    else e.setAttribute(k, v);
  }
  for (const k of kids) e.append(k instanceof Node ? k : document.createTextNode(String(k)));
  return e;
}
const cls = s => String(s).replace(/[^a-z]+/gi, '-').toLowerCase();
const when = t => t ? t.replace('T', ' ').replace(/([+-]\d\d:\d\d|Z)$/, '') : '';
const size = n => n >= 1048576 ? (n / 1048576).toFixed(1) + ' MB'
                : n >= 1024 ? (n / 1024).toFixed(1) + ' KB' : n + ' B';
const who = s => s ? (s.name ? s.name + ' ' : '') + s.address : '';
const changes = document.body.dataset.changes === '1';
function fill(id, rows) { const t = $(id); t.replaceChildren(...rows); }
function progress(j) {
  const part = j.bytes ? Math.min(100, Math.round(100 * j.printed / j.bytes)) : 0;
  return el('span', {class: 'job'}, el('span', {class: 'bar'}, el('i', {style: 'width:' + part + '%'})),
            size(j.printed) + ' of ' + size(j.bytes) + ' (' + part + '%)');
}
function post(path) {
  const token = $('token').value || sessionStorage.getItem('tarvelin-token') || '';
  sessionStorage.setItem('tarvelin-token', token);
  fetch(path, {method: 'POST', headers: {Authorization: 'Bearer ' + token}})
    .then(r => r.json().then(b => $('answer').textContent = r.status + ': ' + b.message))
    .catch(e => $('answer').textContent = String(e));
}
function status(s) {
  $('address').textContent = s.address; $('interface').textContent = s.interface;
  $('free').textContent = s.free_buffers + ' of ' + s.buffers; $('load').textContent = s.load + ' %';
  fill('ports', s.ports.map(p => el('tr', {id: 'port-' + p.port},
    el('td', {}, 'lpt' + p.port), el('td', {class: 'printer'}, p.name),
    el('td', {class: 'muted'}, p.device),
    el('td', {class: 'state state-' + cls(p.state)}, p.state + (p.reason ? ': ' + p.reason : '')),
    el('td', {class: 'owner'}, p.owner ? who(p.owner) : el('span', {class: 'muted'}, 'none')),
    el('td', {class: 'num'}, p.buffered), el('td', {class: 'num'}, size(p.received)),
    el('td', {}, p.job ? progress(p.job) : el('span', {class: 'muted'}, 'idle')),
    el('td', {}, changes ? el('button', {onclick: () => post('/api/ports/' + p.port + '/cancel'),
                                         disabled: !p.job}, 'cancel') : ''))));
  $('screen').textContent = s.screen.join('\n');
}
function jobs(d) {
  fill('jobs', d.jobs.map(j => el('tr', {class: 'job-row'},
    el('td', {class: 'num'}, j.id), el('td', {}, 'lpt' + j.port), el('td', {}, who(j.station)),
    el('td', {class: 'num'}, size(j.bytes)), el('td', {class: 'num'}, j.pages == null ? '' : j.pages),
    el('td', {}, when(j.started)), el('td', {}, when(j.ended)),
    el('td', {class: 'outcome outcome-' + cls(j.outcome)},
       j.outcome + (j.reason ? ': ' + j.reason : '') + (j.retries ? ', ' + j.retries + ' retries' : '')),
    el('td', {}, changes && j.kept
       ? el('button', {onclick: () => post('/api/jobs/' + j.id + '/reprint')}, 'reprint') : ''))));
  if (!d.jobs.length) fill('jobs', [el('tr', {}, el('td', {colspan: 9, class: 'muted'}, 'no jobs yet'))]);
}
function stations(d) {
  fill('stations', d.stations.map(s => el('tr', {},
    el('td', {}, s.address), el('td', {}, s.name), el('td', {}, when(s.first_seen)),
    el('td', {}, when(s.last_seen)), el('td', {class: 'num'}, s.jobs),
    el('td', {class: 'num'}, size(s.bytes)), el('td', {class: 'num'}, s.queries))));
  if (!d.stations.length) fill('stations', [el('tr', {}, el('td', {colspan: 7, class: 'muted'}, 'none heard yet'))]);
}
const first = JSON.parse($('initial').textContent);
status(first.status); jobs(first.jobs); stations(first.stations);
if (changes) $('token').value = sessionStorage.getItem('tarvelin-token') || '';
const events = new EventSource('/events');
const live = e => { document.body.dataset.event = e.lastEventId; $('live').textContent = 'live';
                    $('live').className = 'on'; };
for (const [name, show] of [['status', status], ['jobs', jobs], ['stations', stations]])
  events.addEventListener(name, e => { show(JSON.parse(e.data)); live(e); });
events.onerror = () => { $('live').textContent = 'reconnecting'; $('live').className = ''; };
)JS";

// The ids are the script's handles: status() fills address, interface, free, load and the ports
// body, and a missing one would stop the script at that point. The nine column heads, the last one
// empty for the cancel button, must match the nine cells that status() makes for a port.
const char* const BODY = R"HTML(
<h1>TARVELIN print server <span id="live">connecting</span></h1>
<div class="server">
  <span>address <b id="address"></b></span><span>interface <b id="interface"></b></span>
  <span>free buffers <b id="free"></b></span><span>load <b id="load"></b></span>
</div>
<h2>Ports</h2>
<table><thead><tr><th>port</th><th>printer</th><th>form</th><th>state</th><th>owner</th>
<th class="num">buffered</th><th class="num">received</th><th>job</th><th></th></tr></thead>
<tbody id="ports"></tbody></table>
)HTML";

// The field from which post() takes the Bearer token, and the place where it shows the server's
// answer as status and message. The script looks these ids up just where changes are on, so the
// row can be absent otherwise.
const char* const TOKEN_ROW = R"HTML(
<p>token <input id="token" type="password" size="24" autocomplete="off"><span id="answer"></span></p>
)HTML";

// The jobs table has nine columns and the stations table seven. The script's row cells and the
// colspan of its "no jobs yet" and "none heard yet" rows use the same numbers, so change them
// together.
const char* const REST = R"HTML(
<h2>Status screen</h2>
<pre class="screen" id="screen"></pre>
<h2>Last jobs</h2>
<table><thead><tr><th class="num">id</th><th>port</th><th>station</th><th class="num">bytes</th>
<th class="num">pages</th><th>started</th><th>ended</th><th>outcome</th><th></th></tr></thead>
<tbody id="jobs"></tbody></table>
<h2>Stations</h2>
<table><thead><tr><th>address</th><th>name</th><th>first seen</th><th>last seen</th>
<th class="num">jobs</th><th class="num">printed</th><th class="num">queries</th></tr></thead>
<tbody id="stations"></tbody></table>
)HTML";

}  // namespace

// Writes 16 bytes as 32 lowercase hex digits, high half first, so 0x3f gives "3f". Hex needs no
// escaping in either the policy or the script tag. Use one result for both page_policy and
// page_html: with different values the browser refuses to run the script.
std::string page_nonce() {
    uint8_t raw[16];
    ssize_t n = getrandom(raw, sizeof raw, 0);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (ssize_t i = 0; i < static_cast<ssize_t>(sizeof raw); ++i) {
        uint8_t b = i < n ? raw[i] : 0;
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string page_policy(const std::string& nonce) {
    // Starts from nothing allowed and opens what the page uses. The nonce admits the one
    // executable script, connect-src 'self' its fetch calls and the /events stream, and img-src
    // data: the empty icon. Styles need 'unsafe-inline' for the style block and also for the width
    // attribute that the script sets on progress bars. A resource from another host would be
    // blocked until it is added here.
    return "default-src 'none'; script-src 'nonce-" + nonce +
           "'; style-src 'unsafe-inline'; connect-src 'self'; img-src data:; base-uri 'none'; "
           "form-action 'none'; frame-ancestors 'none'";
}

std::string page_html(const web_status& status, const std::vector<web_job>& jobs,
                      const std::vector<web_station>& stations, bool changes,
                      const std::string& nonce) {
    // The empty data: icon keeps browsers from asking the server for /favicon.ico, a path that
    // route_request does not know.
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width\">"
                       "<link rel=\"icon\" href=\"data:,\"><title>TARVELIN print server</title><style>";
    html += STYLE;
    html += "</style></head>\n<body data-changes=\"";
    // The script compares this attribute with "1" to decide whether to draw the cancel and reprint
    // buttons. It must agree with the presence of TOKEN_ROW, since the script then looks up the
    // token field and would fail without it.
    html += changes ? "1" : "0";
    html += "\">";
    html += BODY;
    if (changes) html += TOKEN_ROW;
    html += REST;
    // The three documents are the same texts that the JSON functions give elsewhere, so each list
    // keeps its own wrapper: the script hands first.jobs to jobs(), which reads d.jobs from it.
    // The block is data, not code, so it needs no nonce.
    html += "<script type=\"application/json\" id=\"initial\">{\"status\":" +
            embed(status_json(status)) + ",\"jobs\":" + embed(jobs_json(jobs)) +
            ",\"stations\":" + embed(stations_json(stations)) + "}</script>\n";
    // Last in the body, because the script looks up its elements and parses the block with the id
    // "initial" as soon as it runs; placed earlier it would find neither.
    html += "<script nonce=\"" + nonce + "\">" + std::string(SCRIPT) + "</script>\n</body></html>\n";
    return html;
}
