#!/usr/bin/env node
// A local address service for tests and development. It speaks the address service's wire
// protocol and hands out names under a test domain; with --dns it publishes each name's A
// record and its _acme-challenge TXT record into pebble-challtestsrv through that server's
// management API.
//
//   node address-service.mjs [--listen 127.0.0.1:0] [--domain home.test] [--dns http://127.0.0.1:8055]
//
// It prints "listening <host>:<port>" on its first line of output.
//
// Protocol (every request with Content-Type application/json; all but register with
// "Authorization: Bearer <token>"):
//   POST   /v1/households               -> 201 {"id", "token", "name"}
//   PUT    /v1/households/{id}/address  {"ip": dotted IPv4}  -> 204
//   PUT    /v1/households/{id}/acme     {"value": text}      -> 204
//   DELETE /v1/households/{id}/acme                          -> 204
//   DELETE /v1/households/{id}                               -> 204
// Errors are {"error": text}; an unknown household or a wrong token is 401.
//
// Test controls (not part of the protocol, under /test/):
//   GET  /test/requests            every protocol request so far: {method, path, auth, contentType, userAgent, body}
//   POST /test/fail {path, method, status, error, retryAfter, times}
//                                  the next `times` (default 1) matching requests get that answer
//   POST /test/forget {id}         the service forgets a household (its token then gets 401)
//   GET  /test/households          the households with their address and TXT value

import http from 'node:http';
import crypto from 'node:crypto';

const args = process.argv.slice(2);
function opt(name, dflt) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
}
const listen = opt('--listen', '127.0.0.1:0');
const domain = opt('--domain', 'home.test').replace(/\.$/, '');
const dns = opt('--dns', '');

const households = new Map(); // id -> {id, token, name, ip, txt}
const requests = [];
const failures = []; // {method, path, status, error, retryAfter, times}
const MAX_BODY = 64 * 1024;
const MAX_CONTROL_BODY = 16 * 1024 * 1024;

function send(res, status, obj) {
  if (obj === undefined) {
    res.writeHead(status);
    return res.end();
  }
  const text = JSON.stringify(obj);
  res.writeHead(status, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text)});
  res.end(text);
}

async function publish(op, body) {
  if (!dns) return;
  const r = await fetch(`${dns}/${op}`, {method: 'POST', body: JSON.stringify(body)});
  if (!r.ok) throw new Error(`dns ${op}: ${r.status}`);
}

function readBody(req, max) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > max) {
        reject(new Error('request too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function parseObject(text) {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

const ipv4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

async function protocol(req, res, body) {
  const path = new URL(req.url, 'http://x').pathname;
  requests.push({
    method: req.method, path, auth: req.headers['authorization'] || '',
    contentType: req.headers['content-type'] || '', userAgent: req.headers['user-agent'] || '', body,
  });
  const f = failures.find((x) => x.path === path && (!x.method || x.method === req.method));
  if (f) {
    if (--f.times <= 0) failures.splice(failures.indexOf(f), 1);
    const headers = {'Content-Type': 'application/json'};
    if (f.retryAfter !== undefined) headers['Retry-After'] = String(f.retryAfter);
    res.writeHead(f.status, headers);
    return res.end(f.rawBody !== undefined ? f.rawBody : JSON.stringify(f.error ? {error: f.error} : {}));
  }
  if (!String(req.headers['content-type'] || '').startsWith('application/json'))
    return send(res, 415, {error: 'expected application/json'});

  if (req.method === 'POST' && path === '/v1/households') {
    const id = crypto.randomBytes(8).toString('hex');
    const token = crypto.randomBytes(24).toString('base64url');
    const name = `pc-${crypto.randomBytes(5).toString('hex')}.${domain}`;
    households.set(id, {id, token, name, ip: '', txt: ''});
    return send(res, 201, {id, token, name});
  }
  const m = path.match(/^\/v1\/households\/([^/]+)(\/address|\/acme)?$/);
  if (!m) return send(res, 404, {error: 'no such endpoint'});
  const h = households.get(m[1]);
  const auth = req.headers['authorization'] || '';
  if (!h || auth !== `Bearer ${h.token}`) return send(res, 401, {error: 'unknown household'});
  const sub = m[2] || '';
  if (req.method === 'PUT' && sub === '/address') {
    const v = parseObject(body);
    if (!v || typeof v.ip !== 'string' || !ipv4.test(v.ip)) return send(res, 400, {error: 'ip must be an IPv4 address'});
    h.ip = v.ip;
    await publish('add-a', {host: `${h.name}.`, addresses: [v.ip]});
    return send(res, 204);
  }
  if (req.method === 'PUT' && sub === '/acme') {
    const v = parseObject(body);
    if (!v || typeof v.value !== 'string' || v.value === '') return send(res, 400, {error: 'value is required'});
    h.txt = v.value;
    await publish('set-txt', {host: `_acme-challenge.${h.name}.`, value: v.value});
    return send(res, 204);
  }
  if (req.method === 'DELETE' && sub === '/acme') {
    h.txt = '';
    await publish('clear-txt', {host: `_acme-challenge.${h.name}.`});
    return send(res, 204);
  }
  if (req.method === 'DELETE' && sub === '') {
    households.delete(h.id);
    await publish('clear-txt', {host: `_acme-challenge.${h.name}.`});
    await publish('clear-a', {host: `${h.name}.`});
    return send(res, 204);
  }
  return send(res, 405, {error: 'method not allowed'});
}

async function control(req, res, body) {
  const path = new URL(req.url, 'http://x').pathname;
  if (req.method === 'GET' && path === '/test/requests') return send(res, 200, requests);
  if (req.method === 'GET' && path === '/test/households') return send(res, 200, [...households.values()]);
  const v = parseObject(body);
  if (req.method === 'POST' && path === '/test/fail' && v && typeof v.path === 'string' && Number.isInteger(v.status)) {
    failures.push({method: v.method, path: v.path, status: v.status, error: v.error, rawBody: v.rawBody,
                   retryAfter: v.retryAfter, times: Number.isInteger(v.times) ? v.times : 1});
    return send(res, 204);
  }
  if (req.method === 'POST' && path === '/test/forget' && v && typeof v.id === 'string') {
    households.delete(v.id);
    return send(res, 204);
  }
  return send(res, 400, {error: 'bad test control'});
}

const server = http.createServer(async (req, res) => {
  try {
    const body = await readBody(req, req.url.startsWith('/test/') ? MAX_CONTROL_BODY : MAX_BODY);
    if (req.url.startsWith('/test/')) return await control(req, res, body);
    return await protocol(req, res, body);
  } catch (e) {
    if (!res.headersSent) send(res, 500, {error: String(e.message || e)});
  }
});

const at = listen.lastIndexOf(':');
server.listen(Number(listen.slice(at + 1)), listen.slice(0, at).replace(/^\[|\]$/g, ''), () => {
  const a = server.address();
  process.stdout.write(`listening ${a.family === 'IPv6' ? `[${a.address}]` : a.address}:${a.port}\n`);
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
