-- v12 (compatible with v8+): Add sender timestamp to privacy tokens
ALTER TABLE quillwork_privacy_tokens ADD COLUMN sender_timestamp BIGINT;
CREATE INDEX idx_quillwork_privacy_tokens_our_jid_timestamp ON quillwork_privacy_tokens (our_jid, timestamp);
