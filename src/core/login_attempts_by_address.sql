-- The console's log-in failures count per user name and client address: a
-- failure from one address locks out no other. Rows from before carry the
-- empty address, which no client has.
CREATE TABLE login_attempts_by_address (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL,
    client_address TEXT NOT NULL DEFAULT '',
    failed_count INTEGER DEFAULT 0,
    locked_until TEXT,
    last_attempt TEXT DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (username, client_address)
);
INSERT INTO login_attempts_by_address (id, username, client_address, failed_count, locked_until, last_attempt)
    SELECT id, username, '', failed_count, locked_until, last_attempt FROM login_attempts;
DROP TABLE login_attempts;
ALTER TABLE login_attempts_by_address RENAME TO login_attempts;
CREATE INDEX IF NOT EXISTS idx_login_attempts_username ON login_attempts (username);
