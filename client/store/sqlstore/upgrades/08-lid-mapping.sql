-- v8: Add table of LID to phone number mappings
CREATE TABLE quillwork_lid_map (
	lid TEXT PRIMARY KEY,
	pn  TEXT UNIQUE NOT NULL
);
