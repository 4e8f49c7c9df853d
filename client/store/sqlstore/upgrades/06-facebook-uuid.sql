-- v6: Add Messenger account id to device table
ALTER TABLE quillwork_device ADD COLUMN facebook_uuid uuid;
