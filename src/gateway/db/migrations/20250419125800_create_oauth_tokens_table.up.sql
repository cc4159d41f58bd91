-- Access and refresh tokens per server URL
CREATE TABLE oauth_tokens (
    url_hash TEXT PRIMARY KEY,
    url TEXT NOT NULL,
    access_token TEXT NOT NULL,
    refresh_token TEXT,
    token_type TEXT NOT NULL,
    expires_at REAL,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);

CREATE INDEX idx_oauth_tokens_url ON oauth_tokens(url);
