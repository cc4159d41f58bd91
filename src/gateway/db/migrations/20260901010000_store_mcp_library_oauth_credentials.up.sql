-- OAuth state is now the MCP client library's credentials record, one per
-- server URL. The tokens of the old table are discarded: a server that
-- needs authorization goes through the browser flow again.
DROP INDEX IF EXISTS idx_oauth_tokens_url;
DROP TABLE IF EXISTS oauth_tokens;

CREATE TABLE oauth_credentials (
    url_hash TEXT PRIMARY KEY NOT NULL,
    url TEXT NOT NULL,
    credentials TEXT NOT NULL,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);

CREATE INDEX idx_oauth_credentials_url ON oauth_credentials(url);
