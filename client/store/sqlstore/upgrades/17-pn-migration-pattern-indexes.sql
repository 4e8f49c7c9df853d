-- v17 (compatible with v8+): Pattern indexes for phone-number migration
-- SQLite's LIKE uses the primary key indexes for prefix patterns already.
-- only: postgres
CREATE INDEX quillwork_sessions_their_id_pattern_idx ON quillwork_sessions (our_jid, their_id text_pattern_ops);
-- only: postgres
CREATE INDEX quillwork_identity_keys_their_id_pattern_idx ON quillwork_identity_keys (our_jid, their_id text_pattern_ops);
-- only: postgres
CREATE INDEX quillwork_sender_keys_sender_id_pattern_idx ON quillwork_sender_keys (our_jid, sender_id text_pattern_ops);
