-- Roo Code on every operating system
INSERT INTO client_templates (key, name, config_template, os) VALUES
    ('roo_code_macos', 'Roo Code', '{home}/Library/Application Support/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/mcp_settings.json', 'macos'),
    ('roo_code_windows', 'Roo Code', '{home}\\AppData\\Roaming\\Code\\User\\globalStorage\\rooveterinaryinc.roo-cline\\settings\\mcp_settings.json', 'windows'),
    ('roo_code_linux', 'Roo Code', '{home}/.config/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/mcp_settings.json', 'linux');
