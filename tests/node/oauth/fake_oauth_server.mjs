// An OAuth 2.1 authorization server and the MCP endpoint it protects, in one
// process on 127.0.0.1, for the OAuth client's tests.
//
//   PORT=n node fake_oauth_server.mjs   (0: any free port; "listening on N" is printed)
//
// Routes: /mcp (MCP over Streamable HTTP, stateless, one tool "whoami";
// 401 with a Bearer challenge unless the request carries a live access token),
// /.well-known/oauth-protected-resource[/mcp], /.well-known/oauth-authorization-server,
// /register, /authorize (redirects at once, as a consenting user would),
// /token (authorization_code with PKCE S256, refresh_token with rotation).
// The token endpoint takes its clients by one method only (OAUTH_TOKEN_AUTH)
// and refuses every other with 401 invalid_client.
//
// OAUTH_KNOBS, comma-separated:
//   deny            /authorize redirects with error=access_denied
//   wrong-iss       the redirect's iss is another issuer
//   no-iss          the redirect carries no iss
//   no-s256         the metadata offers only "plain" PKCE
//   stall-authorize /authorize never answers
//   reject-refresh  refresh requests get invalid_grant
//   no-challenge    the 401 carries no WWW-Authenticate
//   no-prm          no protected-resource metadata (404)
//   redirect-token  /token answers 307 to itself
//   no-registration the metadata offers no registration endpoint
//   registration-names-no-method  the registration answer has no token_endpoint_auth_method
//   legacy-metadata a server of the MCP revision 2025-03-26: no protected-resource
//                   metadata, a challenge without resource_metadata, the
//                   authorization server's metadata at the origin naming the
//                   issuer <origin>/oauth, its endpoints under /oauth
//   legacy-defaults the same without any metadata: the default endpoints
//                   /authorize, /token and /register at the origin, no iss
// OAUTH_TOKEN_AUTH  the token endpoint's one method: none (default),
//                   client_secret_basic or client_secret_post; a registration
//                   gets a client_secret unless it is none
// OAUTH_EXPIRES_IN  lifetime of issued tokens in seconds (default 3600)
// OAUTH_RECORD      a file that receives one JSON line per OAuth request
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

// PORT=0: the system picks one; the bound port is printed once listening.
let base = "";
const knobs = new Set((process.env.OAUTH_KNOBS || "").split(",").filter(Boolean));
const expiresIn = Number(process.env.OAUTH_EXPIRES_IN || 3600);
const tokenAuth = process.env.OAUTH_TOKEN_AUTH || "none";
const legacy = knobs.has("legacy-metadata") || knobs.has("legacy-defaults");
// Where the authorization server's endpoints live, below the origin.
const prefix = knobs.has("legacy-metadata") ? "/oauth" : "";
const issuer = () => base + prefix;
const record = (entry) => {
  if (process.env.OAUTH_RECORD) fs.appendFileSync(process.env.OAUTH_RECORD, JSON.stringify(entry) + "\n");
};

const clients = new Map(); // client_id -> {registration, secret}
const codes = new Map(); // code -> {client_id, redirect_uri, challenge, resource}
const accessTokens = new Set();
const refreshTokens = new Map(); // refresh token -> client_id
let counter = 0;
const next = (prefix) => `${prefix}-${++counter}-${crypto.randomBytes(6).toString("hex")}`;

const json = (res, status, body, headers = {}) => {
  res.writeHead(status, { "Content-Type": "application/json", ...headers });
  res.end(JSON.stringify(body));
};

const readBody = (req) =>
  new Promise((resolve) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => resolve(body));
  });

const resourceMetadata = () => ({ resource: `${base}/mcp`, authorization_servers: [base], scopes_supported: [] });
const serverMetadata = () => ({
  issuer: issuer(),
  authorization_endpoint: `${issuer()}/authorize`,
  token_endpoint: `${issuer()}/token`,
  ...(knobs.has("no-registration") ? {} : { registration_endpoint: `${issuer()}/register` }),
  response_types_supported: ["code"],
  grant_types_supported: ["authorization_code", "refresh_token"],
  code_challenge_methods_supported: knobs.has("no-s256") ? ["plain"] : ["S256"],
  token_endpoint_auth_methods_supported: [tokenAuth],
  authorization_response_iss_parameter_supported: true,
});

// A form-encoded part of a Basic credential (RFC 6749 section 2.3.1).
const formDecode = (text) => decodeURIComponent(text.replace(/\+/g, " "));

// Who the token request says it is, and by which method.
function clientAuthentication(req, params) {
  const header = req.headers.authorization || "";
  if (header.startsWith("Basic ")) {
    const decoded = Buffer.from(header.slice(6), "base64").toString("utf8");
    const colon = decoded.indexOf(":");
    if (colon < 0) return { method: "client_secret_basic", error: "the Basic credential has no colon" };
    if (params.has("client_secret")) return { method: "client_secret_basic", error: "two methods at once" };
    return { method: "client_secret_basic", id: formDecode(decoded.slice(0, colon)),
             secret: formDecode(decoded.slice(colon + 1)) };
  }
  if (params.has("client_secret")) {
    return { method: "client_secret_post", id: params.get("client_id"), secret: params.get("client_secret") };
  }
  return { method: "none", id: params.get("client_id") };
}

// Why the request's client is refused, or nothing.
function refusal(auth) {
  if (auth.error) return auth.error;
  if (auth.method !== tokenAuth) return `Client used ${auth.method} but the server only takes ${tokenAuth}`;
  const client = clients.get(auth.id);
  if (!client) return "unknown client";
  if (tokenAuth !== "none" && auth.secret !== client.secret) return "wrong client secret";
  return undefined;
}

function issueTokens(clientId) {
  const access = next("at");
  const refresh = next("rt");
  accessTokens.add(access);
  refreshTokens.set(refresh, clientId);
  return { access_token: access, token_type: "Bearer", expires_in: expiresIn, refresh_token: refresh };
}

async function handleToken(req, res) {
  const params = new URLSearchParams(await readBody(req));
  const grant = params.get("grant_type");
  const auth = clientAuthentication(req, params);
  record({ route: "token", grant, resource: params.get("resource"), client_id: auth.id ?? null, auth: auth.method });
  if (knobs.has("redirect-token")) {
    res.writeHead(307, { Location: `${issuer()}/token` });
    return res.end();
  }
  const refused = refusal(auth);
  if (refused) return json(res, 401, { error: "invalid_client", error_description: refused });
  if (grant === "authorization_code") {
    const code = codes.get(params.get("code"));
    codes.delete(params.get("code"));
    const verifier = params.get("code_verifier") || "";
    const challenge = crypto.createHash("sha256").update(verifier).digest("base64url");
    if (!code || code.client_id !== auth.id || code.redirect_uri !== params.get("redirect_uri") ||
        code.challenge !== challenge || code.resource !== params.get("resource")) {
      return json(res, 400, { error: "invalid_grant", error_description: "The code or its verifier is not valid" });
    }
    return json(res, 200, issueTokens(code.client_id));
  }
  if (grant === "refresh_token") {
    const owner = refreshTokens.get(params.get("refresh_token"));
    if (knobs.has("reject-refresh") || !owner || owner !== auth.id) {
      return json(res, 400, { error: "invalid_grant", error_description: "The refresh token is not valid" });
    }
    refreshTokens.delete(params.get("refresh_token")); // rotation: each refresh token serves once
    return json(res, 200, issueTokens(owner));
  }
  return json(res, 400, { error: "unsupported_grant_type" });
}

async function handleRegister(req, res) {
  const body = JSON.parse(await readBody(req));
  record({ route: "register", body });
  const clientId = next("client");
  // A secret with characters that the Basic credential must form-encode.
  const secret = tokenAuth === "none" ? undefined : `secret+/${crypto.randomBytes(6).toString("hex")}:=%`;
  clients.set(clientId, { registration: body, secret });
  const answer = { ...body, client_id: clientId, client_id_issued_at: Math.floor(Date.now() / 1000),
                   token_endpoint_auth_method: tokenAuth };
  if (secret) Object.assign(answer, { client_secret: secret, client_secret_expires_at: 0 });
  if (knobs.has("registration-names-no-method")) delete answer.token_endpoint_auth_method;
  return json(res, 201, answer);
}

// RFC 8252 section 7.3: a loopback redirect URI matches whatever its port.
const sameRedirect = (registered, asked) => {
  const a = new URL(registered);
  const b = new URL(asked);
  if (a.hostname === "127.0.0.1" && b.hostname === "127.0.0.1") a.port = b.port;
  return a.toString() === b.toString();
};

function handleAuthorize(req, res, url) {
  const q = url.searchParams;
  record({ route: "authorize", client_id: q.get("client_id"), method: q.get("code_challenge_method"),
           resource: q.get("resource"), scope: q.get("scope") });
  if (knobs.has("stall-authorize")) return; // the user never decides
  const client = clients.get(q.get("client_id"));
  const redirect = q.get("redirect_uri");
  if (!client || !client.registration.redirect_uris.some((r) => sameRedirect(r, redirect)) ||
      q.get("response_type") !== "code" ||
      q.get("code_challenge_method") !== "S256" || !q.get("code_challenge")) {
    res.writeHead(400, { "Content-Type": "text/plain" });
    return res.end("bad authorization request");
  }
  const target = new URL(redirect);
  if (knobs.has("deny")) {
    target.searchParams.set("error", "access_denied");
    target.searchParams.set("error_description", "The user said no");
  } else {
    const code = next("code");
    codes.set(code, { client_id: q.get("client_id"), redirect_uri: redirect, challenge: q.get("code_challenge"),
                      resource: q.get("resource") });
    target.searchParams.set("code", code);
  }
  target.searchParams.set("state", q.get("state"));
  if (knobs.has("wrong-iss")) target.searchParams.set("iss", "http://127.0.0.1:1/other");
  else if (!knobs.has("no-iss") && !knobs.has("legacy-defaults")) target.searchParams.set("iss", issuer());
  res.writeHead(302, { Location: target.toString() });
  res.end();
}

async function handleMcp(req, res) {
  const auth = req.headers.authorization || "";
  const token = auth.startsWith("Bearer ") ? auth.slice(7) : "";
  if (!accessTokens.has(token)) {
    const headers = knobs.has("no-challenge")
      ? {}
      : legacy
        ? { "WWW-Authenticate": 'Bearer error="invalid_token"' }
        : { "WWW-Authenticate": `Bearer error="invalid_token", resource_metadata="${base}/.well-known/oauth-protected-resource/mcp"` };
    return json(res, 401, { error: "invalid_token" }, headers);
  }
  if (req.method !== "POST") {
    res.writeHead(405, { Allow: "POST" });
    return res.end();
  }
  const body = JSON.parse(await readBody(req));
  const server = new McpServer({ name: "fake-protected", version: "1.0.0" });
  server.registerTool("whoami", { description: "Says who is asking" }, async () => ({
    content: [{ type: "text", text: "an authorized client" }],
  }));
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
}

const httpServer = http.createServer((req, res) => {
  const url = new URL(req.url, base);
  const route = url.pathname;
  if (route === "/mcp") return handleMcp(req, res).catch(() => res.end());
  if (route.startsWith("/.well-known/oauth-protected-resource")) {
    record({ route: "prm", path: route });
    if (knobs.has("no-prm") || legacy) return json(res, 404, { error: "not_found" });
    return json(res, 200, resourceMetadata());
  }
  if (route.startsWith("/.well-known/")) {
    record({ route: "asm", path: route });
    if (route !== "/.well-known/oauth-authorization-server" || knobs.has("legacy-defaults")) {
      return json(res, 404, { error: "not_found" });
    }
    return json(res, 200, serverMetadata());
  }
  const endpoint = route.startsWith(prefix) ? route.slice(prefix.length) : "";
  if (endpoint === "/register" && req.method === "POST") return handleRegister(req, res);
  if (endpoint === "/authorize") return handleAuthorize(req, res, url);
  if (endpoint === "/token" && req.method === "POST") return handleToken(req, res);
  return json(res, 404, { error: "not_found" });
});
httpServer.listen(Number(process.env.PORT ?? 0), "127.0.0.1", () => {
  const { port } = httpServer.address();
  base = `http://127.0.0.1:${port}`;
  process.stdout.write(`listening on ${port}\n`);
});
