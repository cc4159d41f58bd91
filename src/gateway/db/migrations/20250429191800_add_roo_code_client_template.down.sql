DELETE FROM client_templates WHERE key IN ('roo_code_macos', 'roo_code_windows', 'roo_code_linux');
