-- v7 (compatible with v6+): Add LID to device table
ALTER TABLE quillwork_device ADD COLUMN lid TEXT;
