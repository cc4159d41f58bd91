-- The listing of servers hands each stored discovery result on as it is
-- stored. `discovered_bytes` holds the length in bytes of `discovered` when
-- the gateway wrote that text in the form of its own writer; for any other
-- text it is NULL (or no longer the text's length), and such a text is read
-- and written anew wherever it is listed. Right after this script, in the
-- same transaction, the gateway rewrites every stored text that it can read
-- into that form; those it cannot read stay as they are.
ALTER TABLE servers ADD COLUMN discovered_bytes INTEGER;
