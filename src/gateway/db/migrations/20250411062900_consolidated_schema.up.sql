-- Consolidated schema for QuillMesh
-- Combines all previous migrations into a single cohesive schema

-- Settings: key-value pairs
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    last_modified INTEGER NOT NULL DEFAULT (unixepoch())
);

INSERT OR IGNORE INTO settings (key, value) VALUES ('theme', 'system');

-- Known MCP client applications and where each keeps its configuration file
CREATE TABLE client_templates (
    key TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    config_template TEXT NOT NULL,
    os TEXT NOT NULL CHECK (os IN ('macos', 'windows', 'linux'))
);

INSERT INTO client_templates (key, name, config_template, os) VALUES
    ('cline_macos', 'Cline', '{home}/Library/Application Support/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json', 'macos'),
    ('cline-insiders_macos', 'Cline (Insiders)', '{home}/Library/Application Support/Code - Insiders/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json', 'macos'),
    ('claude_macos', 'Claude Desktop', '{home}/Library/Application Support/Claude/claude_desktop_config.json', 'macos'),
    ('cline_windows', 'Cline', '{home}\\AppData\\Roaming\\Code\\User\\globalStorage\\saoudrizwan.claude-dev\\settings\\cline_mcp_settings.json', 'windows'),
    ('cline-insiders_windows', 'Cline (Insiders)', '{home}\\AppData\\Roaming\\Code - Insiders\\User\\globalStorage\\saoudrizwan.claude-dev\\settings\\cline_mcp_settings.json', 'windows'),
    ('claude_windows', 'Claude Desktop', '{home}\\AppData\\Roaming\\Claude\\claude_desktop_config.json', 'windows'),
    ('cline_linux', 'Cline', '{home}/.config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json', 'linux'),
    ('cline-insiders_linux', 'Cline (Insiders)', '{home}/.config/Code - Insiders/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json', 'linux'),
    ('claude_linux', 'Claude Desktop', '{home}/.config/Claude/claude_desktop_config.json', 'linux');

-- Ready-made server definitions
CREATE TABLE server_templates (
    key TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    description TEXT NOT NULL,
    transport TEXT NOT NULL CHECK (transport IN ('stdio', 'sse')),
    command TEXT,
    env TEXT,
    url TEXT
);

INSERT INTO server_templates (key, name, description, transport, command, env, url) VALUES
    ('stdio-sequential-thinking', 'Sequential Thinking', 'Example server demonstrating sequential task execution.', 'stdio', 'npx -y @modelcontextprotocol/server-sequential-thinking', '{}', NULL),
    ('stdio-slack', 'Slack Integration', 'Connect to Slack channels and interact with messages.', 'stdio', 'npx -y @modelcontextprotocol/server-slack', '{"SLACK_BOT_TOKEN":"xoxb-your-bot-token","SLACK_TEAM_ID":"T01234567"}', NULL);

-- Detected MCP client applications
CREATE TABLE clients (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'Detected' CHECK (status IN ('Detected', 'Configured', 'Error')),
    config_path TEXT NOT NULL UNIQUE,
    created_at REAL NOT NULL DEFAULT (strftime('%s', 'now') * 1000.0),
    updated_at REAL NOT NULL DEFAULT (strftime('%s', 'now') * 1000.0),
    template_key TEXT,
    FOREIGN KEY (template_key) REFERENCES client_templates(key) ON DELETE SET NULL
);

-- Configured upstream MCP servers
CREATE TABLE servers (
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
    template_key TEXT REFERENCES server_templates(key) ON DELETE SET NULL
);

-- Which servers each client uses
CREATE TABLE client_servers (
    client_id TEXT NOT NULL REFERENCES clients(id) ON DELETE CASCADE,
    server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    PRIMARY KEY (client_id, server_id)
);

-- Every update refreshes updated_at
CREATE TRIGGER tgr_servers_update_updated_at
AFTER UPDATE ON servers
FOR EACH ROW
BEGIN
    UPDATE servers SET updated_at = (strftime('%s', 'now') * 1000.0) WHERE id = OLD.id;
END;

CREATE TRIGGER tgr_clients_update_updated_at
AFTER UPDATE ON clients
FOR EACH ROW
BEGIN
    UPDATE clients SET updated_at = (strftime('%s', 'now') * 1000.0) WHERE id = OLD.id;
END;

CREATE INDEX idx_clients_config_path ON clients(config_path);
CREATE INDEX idx_client_servers_client_id ON client_servers(client_id);
CREATE INDEX idx_client_servers_server_id ON client_servers(server_id);
