// The update server for the self-update test: serves the files of one folder over HTTPS on
// loopback, and writes its port to a file once it listens.
//
// Usage: node update-server.mjs CERT.pem KEY.pem FOLDER PORTFILE
import { createServer } from 'node:https';
import { createReadStream, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join, normalize } from 'node:path';

const [cert, key, folder, portFile] = process.argv.slice(2);
const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
  const name = normalize(decodeURIComponent(new URL(req.url, 'https://x').pathname)).replace(/^\/+/, '');
  const path = join(folder, name);
  let st;
  try {
    st = statSync(path);
  } catch {
    st = null;
  }
  if (!st || !st.isFile() || name.includes('..')) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('no such thing');
    return;
  }
  res.writeHead(200, { 'Content-Length': st.size, 'Content-Type': 'application/octet-stream' });
  createReadStream(path).pipe(res);
});
server.listen(0, '127.0.0.1', () => writeFileSync(portFile, String(server.address().port)));
process.on('SIGTERM', () => server.close(() => process.exit(0)));
