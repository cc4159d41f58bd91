-- The interface keeps its theme itself
DELETE FROM settings WHERE key = 'theme';
