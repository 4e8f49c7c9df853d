-- v18 (compatible with v8+): Add username to contacts
ALTER TABLE quillwork_contacts ADD COLUMN username TEXT;
