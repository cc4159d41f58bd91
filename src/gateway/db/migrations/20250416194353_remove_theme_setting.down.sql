INSERT OR IGNORE INTO settings (key, value, last_modified) VALUES ('theme', 'system', unixepoch());
