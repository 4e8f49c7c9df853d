-- v11 (compatible with v8+): Add redacted phone number to contacts
ALTER TABLE quillwork_contacts ADD COLUMN redacted_phone TEXT;
