-- Brings oauth_enabled back, NULL in every row, rebuilding client_servers
-- with servers so that no association is lost.
CREATE TABLE servers_temp (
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
    template_key TEXT REFERENCES server_templates(key) ON DELETE SET NULL,
    oauth_enabled INTEGER
);

INSERT INTO servers_temp (id, name, transport, created_at, updated_at, command, env, url, description, discovered, template_key, oauth_enabled)
SELECT id, name, transport, created_at, updated_at, command, env, url, description, discovered, template_key, NULL FROM servers;

CREATE TABLE client_servers_temp (
    client_id TEXT NOT NULL REFERENCES clients(id) ON DELETE CASCADE,
    server_id TEXT NOT NULL REFERENCES servers_temp(id) ON DELETE CASCADE,
    PRIMARY KEY (client_id, server_id)
);

INSERT INTO client_servers_temp (client_id, server_id) SELECT client_id, server_id FROM client_servers;

DROP TRIGGER IF EXISTS tgr_servers_update_updated_at;
DROP TABLE client_servers;
DROP TABLE servers;
ALTER TABLE servers_temp RENAME TO servers;
ALTER TABLE client_servers_temp RENAME TO client_servers;

CREATE INDEX idx_client_servers_client_id ON client_servers(client_id);
CREATE INDEX idx_client_servers_server_id ON client_servers(server_id);

CREATE TRIGGER tgr_servers_update_updated_at
AFTER UPDATE ON servers
FOR EACH ROW
BEGIN
    UPDATE servers SET updated_at = (strftime('%s', 'now') * 1000.0) WHERE id = OLD.id;
END;
