-- Marks servers that sign in with OAuth
ALTER TABLE servers ADD COLUMN oauth_enabled INTEGER;
