-- Back to the transport "sse": the same rebuild the other way round.
CREATE TABLE server_templates_sse (
    key TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    description TEXT NOT NULL,
    transport TEXT NOT NULL CHECK (transport IN ('stdio', 'sse')),
    command TEXT,
    env TEXT,
    url TEXT
);

INSERT INTO server_templates_sse (key, name, description, transport, command, env, url)
SELECT key, name, description, CASE transport WHEN 'http' THEN 'sse' ELSE transport END, command, env, url
FROM server_templates;

CREATE TABLE servers_sse (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    transport TEXT NOT NULL CHECK (transport IN ('stdio', 'sse')),
    created_at REAL NOT NULL DEFAULT (strftime('%s', 'now') * 1000.0),
    updated_at REAL NOT NULL DEFAULT (strftime('%s', 'now') * 1000.0),
    command TEXT,
    env TEXT,
    url TEXT,
    description TEXT,
    discovered TEXT,
    template_key TEXT REFERENCES server_templates_sse(key) ON DELETE SET NULL
);

INSERT INTO servers_sse (id, name, transport, created_at, updated_at, command, env, url, description, discovered, template_key)
SELECT id, name, CASE transport WHEN 'http' THEN 'sse' ELSE transport END, created_at, updated_at, command, env, url, description, discovered, template_key
FROM servers;

CREATE TABLE client_servers_sse (
    client_id TEXT NOT NULL REFERENCES clients(id) ON DELETE CASCADE,
    server_id TEXT NOT NULL REFERENCES servers_sse(id) ON DELETE CASCADE,
    PRIMARY KEY (client_id, server_id)
);

INSERT INTO client_servers_sse (client_id, server_id)
SELECT client_id, server_id FROM client_servers;

DROP TRIGGER IF EXISTS tgr_servers_update_updated_at;
DROP TABLE client_servers;
DROP TABLE servers;
DROP TABLE server_templates;

ALTER TABLE server_templates_sse RENAME TO server_templates;
ALTER TABLE servers_sse RENAME TO servers;
ALTER TABLE client_servers_sse RENAME TO client_servers;

CREATE TRIGGER tgr_servers_update_updated_at
AFTER UPDATE ON servers
FOR EACH ROW
BEGIN
    UPDATE servers SET updated_at = (strftime('%s', 'now') * 1000.0) WHERE id = OLD.id;
END;

CREATE INDEX idx_client_servers_client_id ON client_servers(client_id);
CREATE INDEX idx_client_servers_server_id ON client_servers(server_id);
