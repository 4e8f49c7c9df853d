-- v5: Store device addresses without the agent-0 suffix
UPDATE quillwork_device SET jid=REPLACE(jid, '.0', '');
