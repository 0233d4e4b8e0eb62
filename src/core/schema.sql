-- Corvane 数据库结构（迁移 1：init）
-- 所有语句都带 IF NOT EXISTS，可以在已有数据的库上安全执行。
-- 注意：本文件的字节决定迁移校验和，改动后已初始化的数据库会拒绝启动。

-- 员工：POP3、SMTP 中继和邮件分配共用的账号
CREATE TABLE IF NOT EXISTS employees (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT UNIQUE NOT NULL,
    password_hash TEXT NOT NULL,              -- bcrypt 哈希
    display_name TEXT,
    is_active INTEGER DEFAULT 1,
    accepts_mail_distribution INTEGER DEFAULT 1,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);

-- 收件箱：从上游邮箱取回的每封邮件一行
CREATE TABLE IF NOT EXISTS inbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id TEXT UNIQUE NOT NULL,
    employee_id INTEGER NOT NULL,
    from_addr TEXT NOT NULL,
    to_addr TEXT NOT NULL,
    subject TEXT,
    file_path TEXT NOT NULL,                  -- .eml 文件路径
    received_at TEXT NOT NULL,
    is_read INTEGER DEFAULT 0,
    is_deleted INTEGER DEFAULT 0,
    pop3_uid INTEGER UNIQUE NOT NULL,
    FOREIGN KEY (employee_id) REFERENCES employees(id)
);

-- 发件箱：经 SMTP 中继发出的邮件，每个收件人一行
CREATE TABLE IF NOT EXISTS outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id TEXT UNIQUE NOT NULL,
    employee_id INTEGER NOT NULL,
    from_addr TEXT NOT NULL,
    to_addr TEXT NOT NULL,
    subject TEXT,
    file_path TEXT NOT NULL,
    sent_at TEXT NOT NULL,
    is_deleted INTEGER DEFAULT 0,
    pop3_uid INTEGER UNIQUE NOT NULL,
    FOREIGN KEY (employee_id) REFERENCES employees(id)
);

-- 附件：属于收件箱或发件箱中的邮件（mail_type 指明哪一个）
CREATE TABLE IF NOT EXISTS attachments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    mail_type TEXT NOT NULL,
    mail_id INTEGER NOT NULL,
    filename TEXT NOT NULL,
    content_type TEXT,
    file_path TEXT NOT NULL,
    file_size INTEGER,
    CHECK (mail_type IN ('inbox', 'outbox'))
);

-- 分配规则：按优先级从高到低匹配
CREATE TABLE IF NOT EXISTS assignment_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    rule_type TEXT NOT NULL,
    pattern TEXT,
    employee_id INTEGER NOT NULL,
    priority INTEGER DEFAULT 0,
    is_active INTEGER DEFAULT 1,
    FOREIGN KEY (employee_id) REFERENCES employees(id)
);

-- 往来记录：发件人与曾经处理过其邮件的员工
CREATE TABLE IF NOT EXISTS conversation_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    sender_addr TEXT NOT NULL,
    employee_id INTEGER NOT NULL,
    last_contact TEXT NOT NULL,
    UNIQUE (sender_addr, employee_id),
    FOREIGN KEY (employee_id) REFERENCES employees(id)
);

-- 登录尝试：后台登录失败计数与锁定
CREATE TABLE IF NOT EXISTS login_attempts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT UNIQUE NOT NULL,
    failed_count INTEGER DEFAULT 0,
    locked_until TEXT,
    last_attempt TEXT DEFAULT CURRENT_TIMESTAMP
);

-- 收件箱索引：按员工列表、按时间倒序、按 Message-ID 查重、按 POP3 UID
CREATE INDEX IF NOT EXISTS idx_inbox_employee ON inbox (employee_id);
CREATE INDEX IF NOT EXISTS idx_inbox_received ON inbox (received_at);
CREATE INDEX IF NOT EXISTS idx_inbox_message_id ON inbox (message_id);
CREATE INDEX IF NOT EXISTS idx_inbox_employee_deleted ON inbox (employee_id, is_deleted);
CREATE INDEX IF NOT EXISTS idx_inbox_employee_uid_deleted ON inbox (employee_id, pop3_uid, is_deleted);
CREATE INDEX IF NOT EXISTS idx_inbox_deleted_received ON inbox (is_deleted, received_at DESC);
CREATE INDEX IF NOT EXISTS idx_inbox_is_read ON inbox (is_read);
CREATE INDEX IF NOT EXISTS idx_inbox_pop3_uid ON inbox (pop3_uid);
CREATE INDEX IF NOT EXISTS idx_inbox_employee_read_deleted ON inbox (employee_id, is_read, is_deleted);

-- 发件箱索引
CREATE INDEX IF NOT EXISTS idx_outbox_employee ON outbox (employee_id);
CREATE INDEX IF NOT EXISTS idx_outbox_sent ON outbox (sent_at);
CREATE INDEX IF NOT EXISTS idx_outbox_message_id ON outbox (message_id);
CREATE INDEX IF NOT EXISTS idx_outbox_deleted_sent ON outbox (is_deleted, sent_at DESC);
CREATE INDEX IF NOT EXISTS idx_outbox_pop3_uid ON outbox (pop3_uid);

-- 附件索引
CREATE INDEX IF NOT EXISTS idx_attachments_mail ON attachments (mail_type, mail_id);

-- 规则索引：按类型、启用状态和优先级查找
CREATE INDEX IF NOT EXISTS idx_assignment_rules_type_active_priority ON assignment_rules (rule_type, is_active, priority DESC);
CREATE INDEX IF NOT EXISTS idx_assignment_rules_employee ON assignment_rules (employee_id);

-- 往来记录索引：按发件人查找最近一次联系
CREATE INDEX IF NOT EXISTS idx_conversation_sender ON conversation_history (sender_addr);
CREATE INDEX IF NOT EXISTS idx_conversation_sender_contact ON conversation_history (sender_addr, last_contact DESC);
CREATE INDEX IF NOT EXISTS idx_conversation_employee ON conversation_history (employee_id);

-- 员工索引：按用户名和启用状态查找
CREATE INDEX IF NOT EXISTS idx_employees_username_active ON employees (username, is_active);
CREATE INDEX IF NOT EXISTS idx_employees_is_active ON employees (is_active);
CREATE INDEX IF NOT EXISTS idx_employees_active_distribution ON employees (is_active, accepts_mail_distribution);

-- 登录尝试索引
CREATE INDEX IF NOT EXISTS idx_login_attempts_username ON login_attempts (username);
