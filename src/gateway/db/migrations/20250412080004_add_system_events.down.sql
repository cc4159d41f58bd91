DROP INDEX IF EXISTS idx_system_events_source;
DROP INDEX IF EXISTS idx_system_events_event_type;
DROP INDEX IF EXISTS idx_system_events_timestamp;
DROP TABLE IF EXISTS system_events;
