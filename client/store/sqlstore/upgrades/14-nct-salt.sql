-- v14 (compatible with v8+): Add NCT salt table
CREATE TABLE quillwork_nct_salt (
	our_jid TEXT PRIMARY KEY,
	salt    bytea NOT NULL,
	FOREIGN KEY (our_jid) REFERENCES quillwork_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
