-- Event ids are version 7 UUIDs, which carry their creation time, so the
-- timestamp column goes. The timestamp index goes with the old table.
CREATE TABLE system_events_new (
    id TEXT PRIMARY KEY NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('Desktop', 'Gateway', 'Connector', 'System')),
    event_type TEXT NOT NULL,
    payload TEXT
);

INSERT INTO system_events_new (id, source, event_type, payload)
SELECT id, source, event_type, payload FROM system_events;

DROP TABLE system_events;
ALTER TABLE system_events_new RENAME TO system_events;

CREATE INDEX idx_system_events_event_type ON system_events(event_type);
CREATE INDEX idx_system_events_source ON system_events(source);
