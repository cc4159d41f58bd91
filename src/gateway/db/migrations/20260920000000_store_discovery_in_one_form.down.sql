-- The texts stay in the gateway's form, which every version reads.
ALTER TABLE servers DROP COLUMN discovered_bytes;
