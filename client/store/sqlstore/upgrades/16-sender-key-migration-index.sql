-- v16 (compatible with v8+): Index sender keys by sender for LID migration
CREATE INDEX quillwork_sender_keys_sender_idx ON quillwork_sender_keys (our_jid, sender_id);
