-- Removes the consolidated schema
DROP INDEX IF EXISTS idx_client_servers_server_id;
DROP INDEX IF EXISTS idx_client_servers_client_id;
DROP INDEX IF EXISTS idx_clients_config_path;

DROP TRIGGER IF EXISTS tgr_clients_update_updated_at;
DROP TRIGGER IF EXISTS tgr_servers_update_updated_at;

DROP TABLE IF EXISTS client_servers;
DROP TABLE IF EXISTS servers;
DROP TABLE IF EXISTS clients;
DROP TABLE IF EXISTS server_templates;
DROP TABLE IF EXISTS client_templates;
DROP TABLE IF EXISTS settings;
