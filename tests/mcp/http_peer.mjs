// A small HTTP(S) server for the HTTP client's tests.
//   PORT=n [TLS_KEY=file TLS_CERT=file] node http_peer.mjs   (0: any free port; "listening on N" is printed)
// Routes: /echo (the request as JSON), /redirect?to=URL&status=N, /big?n=BYTES,
// /hang (never answers), /chunks (two pieces 200 ms apart), /accepted (202, no body).
import fs from "node:fs";
import http from "node:http";
import https from "node:https";

const handler = (req, res) => {
  let body = "";
  req.on("data", (chunk) => (body += chunk));
  req.on("end", () => {
    const url = new URL(req.url, "http://x");
    switch (url.pathname) {
      case "/echo":
        res.writeHead(200, { "Content-Type": "application/json" });
        return res.end(JSON.stringify({
          method: req.method,
          path: req.url,
          headers: req.headers,
          body,
          remotePort: req.socket.remotePort,
          servername: req.socket.servername ?? null,
        }));
      case "/redirect":
        res.writeHead(Number(url.searchParams.get("status") || 302), { Location: url.searchParams.get("to") });
        return res.end();
      case "/big":
        res.writeHead(200, { "Content-Type": "text/plain" });
        return res.end("x".repeat(Number(url.searchParams.get("n"))));
      case "/hang":
        return;
      case "/accepted":
        res.writeHead(202);
        return res.end();
      case "/chunks":
        res.writeHead(200, { "Content-Type": "text/plain" });
        res.write("first");
        setTimeout(() => res.end("second"), 200);
        return;
      default:
        res.writeHead(404);
        return res.end();
    }
  });
};

const server = process.env.TLS_KEY
  ? https.createServer({ key: fs.readFileSync(process.env.TLS_KEY), cert: fs.readFileSync(process.env.TLS_CERT) }, handler)
  : http.createServer(handler);
server.keepAliveTimeout = 30000;
server.listen(Number(process.env.PORT ?? 0), "127.0.0.1", () => {
  process.stdout.write(`listening on ${server.address().port}\n`);
});
