-- v10 (compatible with v8+): Add time of the chat store's LID migration to device table
ALTER TABLE quillwork_device ADD COLUMN lid_migration_ts BIGINT NOT NULL DEFAULT 0;
