-- v19 (compatible with v8+): Index app-state record MACs by index MAC
-- The previous value MAC of a record is looked up (and removed) by its index
-- MAC; the primary key leads with the version, so without this index each
-- lookup read every row of the collection.
CREATE INDEX quillwork_app_state_mutation_macs_index_mac_idx
	ON quillwork_app_state_mutation_macs (jid, name, index_mac, version);
