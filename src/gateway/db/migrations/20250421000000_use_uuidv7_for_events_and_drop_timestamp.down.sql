-- Brings the timestamp column back in second place, 0.0 in every row.
CREATE TABLE system_events_old (
    id TEXT PRIMARY KEY NOT NULL,
    timestamp REAL NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('Desktop', 'Gateway', 'Connector', 'System')),
    event_type TEXT NOT NULL,
    payload TEXT
);

INSERT INTO system_events_old (id, timestamp, source, event_type, payload)
SELECT id, 0.0, source, event_type, payload FROM system_events;

DROP TABLE system_events;
ALTER TABLE system_events_old RENAME TO system_events;

CREATE INDEX idx_system_events_timestamp ON system_events(timestamp);
CREATE INDEX idx_system_events_event_type ON system_events(event_type);
CREATE INDEX idx_system_events_source ON system_events(source);
