// Drives the admin console's frame, login page and dashboard in headless
// Chromium, one scenario per run.
// Usage: node console.mjs <base url> <scenario> <screenshot prefix> <expectations as JSON>
// Scenarios: login, dashboard, dates, escaping, connected, stored. NODE_PATH names the
// folder holding playwright-core.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH || '.', 'index.js'));
const { chromium } = require('playwright-core');

const [base, scenario, shots, expectJson] = process.argv.slice(2);
const expected = JSON.parse(expectJson || '{}');

const NAV = [
    ['Dashboard', '/dashboard', 'Corvane Dashboard'],
    ['Inbox', '/inbox', 'Inbox'],
    ['Outbox', '/outbox', 'Outbox'],
    ['Employees', '/employees', 'Employee Management'],
    ['Rules', '/rules', 'Assignment Rules'],
    ['Settings', '/settings', 'Corvane Settings'],
];

// Submits the login form; returns the error box text ('' when there is none).
async function submitLogin(page, username, password) {
    // A failed login answers with the form again.
    if (!(await page.locator('#loginForm').count())) await page.goto(base + '/login');
    await page.fill('#username', username);
    await page.fill('#password', password);
    await Promise.all([page.waitForNavigation(), page.click('#loginForm button[type=submit]')]);
    const box = page.locator('.ui-alert.ui-alert-error p');
    return (await box.count()) ? (await box.textContent()).trim() : '';
}

async function logIn(page) {
    const error = await submitLogin(page, 'admin', 'tulip');
    assert.equal(error, '');
    assert.equal(new URL(page.url()).pathname, '/dashboard');
}

// The page's raw HTML as the server sent it (the DOM would re-serialise it).
async function rawHtml(page, url) {
    const r = await page.request.get(base + url, { maxRedirects: 0 });
    assert.equal(r.status(), 200, url);
    return r.text();
}

const scenarios = {
    // The login page, the remaining-attempts and lock texts, the lock-out per
    // name, a login and a logout.
    async login(page) {
        await page.goto(base + '/login');
        assert.equal(await page.title(), 'Corvane Admin Login');
        assert.equal((await page.textContent('main h1')).trim(), 'Admin Login');
        assert.equal(await page.locator('a.nav-link').count(), 0);
        assert.equal(await page.locator('a[href="/logout"]').count(), 0);
        assert.equal(await page.locator('.ui-alert').count(), 0);
        assert.equal(await page.getAttribute('#username', 'placeholder'), 'Enter your username');
        assert.equal(await page.getAttribute('#password', 'placeholder'), 'Enter your password');
        assert.equal(await page.getAttribute('#password', 'type'), 'password');
        assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'username');
        assert.ok(!(await rawHtml(page, '/login')).includes('tulip'));
        await page.screenshot({ path: shots + '-login.png', fullPage: true });

        const remaining = (n) => `Invalid username or password. ${n} attempts remaining.`;
        const lockedNow = 'Invalid username or password. Account has been locked for 1 hour due to too many failed attempts.';
        const lockedStill = 'Account is locked. Please try again after 59 minutes.';
        // [user name, password, error text shown]
        const attempts = [
            ['mallory', 'guess-1', remaining(2)],
            ['mallory', 'guess-2', remaining(1)],
            ['mallory', 'guess-3', lockedNow],
            ['mallory', 'guess-4', lockedStill],      // locked: the counter stays at 3
            ['Admin', 'tulip', remaining(2)],          // names are compared exactly
            ['admin', 'wrong', remaining(2)],          // mallory's lock is not admin's
            ['admin', 'tulip', ''],                    // success clears admin's row ...
            ['admin', 'wrong-again', remaining(2)],    // ... so counting starts over
        ];
        for (const [user, password, text] of [...attempts, ...expected.seeded]) {
            const shown = await submitLogin(page, user, password);
            assert.equal(shown, text, `${user}/${password}`);
            const where = new URL(page.url()).pathname;
            assert.equal(where, text ? '/login' : '/dashboard', `${user}/${password}`);
            if (text === remaining(2) && user === 'mallory') {
                await page.screenshot({ path: shots + '-login-error.png', fullPage: true });
            }
            if (!text) {
                // Logged in: the logout link ends the session.
                assert.equal(await page.title(), 'Corvane Dashboard');
                await Promise.all([page.waitForURL('**/login'), page.click('a[href="/logout"]')]);
                await page.goto(base + '/dashboard');
                assert.equal(new URL(page.url()).pathname, '/login');
            }
        }

        // A lock holds also for the right password.
        assert.equal(await submitLogin(page, 'admin', 'wrong-2'), remaining(1));
        assert.equal(await submitLogin(page, 'admin', 'wrong-3'), lockedNow);
        assert.equal(await submitLogin(page, 'admin', 'tulip'), lockedStill);
        await page.goto(base + '/dashboard');
        assert.equal(new URL(page.url()).pathname, '/login');
    },

    // The figures, the status entries and the active menu entry of every page.
    async dashboard(page) {
        await logIn(page);
        assert.equal(await page.title(), 'Corvane Dashboard');
        assert.equal((await page.textContent('main h1')).trim(), 'Dashboard');
        const card = (label) => page.locator(`p:text-is("${label}") + p`).textContent();
        assert.equal((await card('Total Mails')).trim(), String(expected.total));
        assert.equal((await card('Unread Mails')).trim(), String(expected.unread));
        assert.equal((await card('Active Employees')).trim(), String(expected.active));

        // [name, address line, badge]
        const status = [
            ['Admin Server', expected.admin_addr, 'Listening'],
            ['POP3 Server', `0.0.0.0:${expected.pop3_port}`, 'Listening'],
            ['SMTP Relay', `0.0.0.0:${expected.relay_port}`, 'Listening'],
            ['IMAP Server', expected.imap_addr, 'Disconnected'],
        ];
        for (const [name, address, badge] of status) {
            const entry = page.locator('div.rounded-lg').filter({ has: page.locator('p.font-medium', { hasText: new RegExp(`^${name}$`) }) });
            assert.equal(await entry.count(), 1, name);
            assert.equal((await entry.locator('p.font-mono').textContent()).trim(), address, name);
            assert.equal((await entry.locator('.ui-badge').textContent()).trim(), badge, name);
        }
        const imap = page.locator('[data-imap-status]');
        assert.match(await imap.locator('.ui-badge').getAttribute('class'), /bg-red-100 text-red-800/);
        assert.equal(await imap.locator('.bg-red-500').count(), 1);
        assert.equal(await imap.locator('.bg-teal-500').count(), 0);

        assert.equal((await page.textContent('header span.text-xs')).trim(), 'v' + expected.version);
        assert.equal((await page.locator('h2:text-is("System Version") + p').textContent()).trim(), expected.version);
        assert.ok(await page.isVisible('text=All Systems Operational'));
        for (const [label, href] of [['Manage Employees', '/employees'], ['Assignment Rules', '/rules'], ['Mail List', '/inbox']]) {
            assert.equal(await page.locator(`a:has(span:text-is("${label}"))`).getAttribute('href'), href, label);
        }
        await page.screenshot({ path: shots + '-dashboard.png', fullPage: true });

        // The menu: the link of the page shown, and only that one, is underlined.
        for (const [label, href, title] of NAV) {
            await page.goto(base + href);
            assert.equal(await page.title(), title, href);
            const links = await page.$$eval('a.nav-link', (as) => as.map((a) => ({
                text: a.textContent.trim(),
                href: a.getAttribute('href'),
                underlined: a.classList.contains('underline'),
                line: getComputedStyle(a).textDecorationLine,
            })));
            assert.deepEqual(links.map((l) => [l.text, l.href]), NAV.map(([t, h]) => [t, h]), href);
            for (const l of links) {
                const active = l.href === href;
                assert.equal(l.underlined, active, `${href}: ${l.text}`);
                assert.equal(l.line, active ? 'underline' : 'none', `${href}: ${l.text}`);
            }
            const logout = page.locator('a[href="/logout"]');
            assert.equal((await logout.textContent()).trim(), 'Logout');
            assert.equal(await logout.evaluate((a) => a.classList.contains('nav-link')), false);
        }
        // The query string does not count; a page below an entry underlines none.
        await page.goto(base + '/inbox?page=1');
        assert.equal(await page.locator('a.nav-link.underline').textContent(), 'Inbox');
        await page.goto(base + `/inbox/${expected.mail_id}`);
        assert.equal(await page.locator('a.nav-link.underline').count(), 0);

        // Narrower windows: the header wraps instead of running off the page.
        for (const width of [390, 820]) {
            await page.setViewportSize({ width, height: 900 });
            for (const url of ['/login', '/dashboard']) {
                await page.goto(base + url);
                const fit = await page.evaluate(() => {
                    const w = document.documentElement.clientWidth;
                    const outside = [...document.querySelectorAll('header a, header h1, header span')].filter((el) => {
                        const r = el.getBoundingClientRect();
                        return r.left < 0 || r.right > w;
                    });
                    return { scroll: document.documentElement.scrollWidth, width: w, outside: outside.map((el) => el.textContent.trim()) };
                });
                assert.equal(fit.scroll, fit.width, `${url} at ${width} px`);
                assert.deepEqual(fit.outside, [], `${url} at ${width} px`);
            }
            // Each status entry keeps its address and badge apart and inside its padding.
            const spill = await page.$$eval('main .ui-badge', (badges) => badges.map((b) => {
                const entry = b.parentElement;
                const inner = entry.getBoundingClientRect().right - parseFloat(getComputedStyle(entry).paddingRight);
                const a = entry.querySelector('p.font-mono').getBoundingClientRect();
                const r = b.getBoundingClientRect();
                const apart = a.right <= r.left || a.bottom <= r.top || r.bottom <= a.top;
                return [b.textContent.trim(), Math.max(a.right, r.right) <= inner + 0.5 && apart];
            }));
            assert.deepEqual(spill.filter(([, ok]) => !ok), [], `status entries at ${width} px`);
            await page.screenshot({ path: `${shots}-dashboard-${width}px.png`, fullPage: true });
        }
    },

    // formatDate, applyDateFormat and getMonthName of the frame, with the
    // display settings set as the frame stores them (window.appSettings).
    async dates(page) {
        const warnings = [];
        page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
        await logIn(page);
        assert.deepEqual(await page.evaluate(() => window.appSettings), { timezone: 'UTC', dateFormat: 'YYYY-MM-DD HH:mm:ss' });
        const def = 'YYYY-MM-DD HH:mm:ss';
        // [time zone, date format, stamp, text shown]
        const cases = [
            ['UTC', def, '2025-03-05 07:08:09.123', '2025-03-05 07:08:09'],
            ['UTC', 'DD MMM YYYY', '2025-03-05 07:08:09.123', '05 Mar 2025'],
            ['Asia/Shanghai', def, '2025-03-05 07:08:09.123', '2025-03-05 15:08:09'],
            ['Asia/Shanghai', 'DD MMM YYYY', '2025-03-05 07:08:09.123', '05 Mar 2025'],
            ['Asia/Shanghai', 'DD MMM YYYY', '2025-12-31 20:00:00', '01 Jan 2026'],
            ['Asia/Shanghai', def, '2025-03-05 16:00:00', '2025-03-06 00:00:00'],
            ['Asia/Shanghai', def, '2025-03-05T07:08:09.123456+00:00', '2025-03-05 15:08:09'],
            ['America/New_York', def, '2025-07-01 12:00:00', '2025-07-01 08:00:00'],
            ['America/New_York', def, '2025-01-15 12:00:00', '2025-01-15 07:00:00'],
            ['Asia/Kolkata', 'HH:mm', '2025-03-05 07:08:09', '12:38'],
            ['UTC', 'DD MMM YYYY', '2025-12-24 08:00:00', '24 Dec 2025'],
            ['UTC', 'MMM DD, YYYY', '2025-05-09 08:00:00', 'May 09, 2025'],
            ['UTC', 'M/D/YY', '2025-03-05 07:08:09', '3/5/25'],
            ['UTC', 'DD/MM/YYYY HH:mm', '2025-03-05T07:08:09Z', '05/03/2025 07:08'],
            ['UTC', def, '2025-03-05T09:08:09+02:00', '2025-03-05 07:08:09'],
            ['UTC', def, '2025-03-05 07:08:09.123456789', '2025-03-05 07:08:09'],
            ['UTC', def, '2025-03-05 07:08', '2025-03-05 07:08:00'],
            ['UTC', 'at HH:mm on DD.MM.', '2025-03-05 07:08:09', 'at 07:08 on 05.03.'],
            ['', '', '2025-03-05 07:08:09.123', '2025-03-05 07:08:09'],
            ['UTC', def, '', ''],
            ['UTC', def, 'not a date', 'not a date'],
            ['UTC', def, '2025-02-30 10:00:00', '2025-02-30 10:00:00'],
            ['Asia/Shanghai', def, 'yesterday', 'yesterday'],
            ['Mars/Olympus', def, '2025-03-05 07:08:09', '2025-03-05 07:08:09'],
        ];
        const shown = await page.evaluate((cases) => {
            const saved = window.appSettings;
            try {
                return cases.map(([timezone, dateFormat, stamp]) => {
                    window.appSettings = { timezone, dateFormat };
                    return formatDate(stamp);
                });
            } finally {
                window.appSettings = saved;
            }
        }, cases);
        cases.forEach(([tz, fmt, stamp, text], i) => assert.equal(shown[i], text, `${tz} / ${fmt} / ${stamp}`));
        // Only the unknown time zone warned.
        await page.waitForTimeout(100);
        assert.equal(warnings.length, 1, warnings.join('\n'));
        assert.match(warnings[0], /^Date formatting error:/);

        // [format, parts, text]
        const layouts = [
            ['HH:mm:ss', { year: '2025', month: '03', day: '05', hour: '07', minute: '08' }, '07:08:00'],
            ['YY-M-D', { year: '2009', month: '11', day: '07', hour: '00', minute: '00', second: '00' }, '09-11-7'],
            ['MMM', { year: '2025', month: '13', day: '01', hour: '00', minute: '00', second: '00' }, ''],
        ];
        const laid = await page.evaluate((layouts) => layouts.map(([dateFormat, parts]) => {
            const saved = window.appSettings;
            window.appSettings = { timezone: 'UTC', dateFormat };
            try { return applyDateFormat(parts); } finally { window.appSettings = saved; }
        }), layouts);
        layouts.forEach(([fmt, , text], i) => assert.equal(laid[i], text, fmt));

        const months = [[1, 'Jan'], [2, 'Feb'], ['03', 'Mar'], [9, 'Sep'], [12, 'Dec'], [0, ''], [13, '']];
        const names = await page.evaluate((ms) => ms.map(([m]) => getMonthName(m)), months);
        months.forEach(([m, name], i) => assert.equal(names[i], name, String(m)));

        // The stamps of the pages are formatted once the document has loaded.
        await page.goto(base + '/inbox');
        for (const [subject, text] of expected.cells) {
            const cell = page.locator(`tr.mail-row:has(td.mail-subject:text-is("${subject}")) td.mail-date`);
            assert.equal((await cell.textContent()).trim(), text, subject);
        }
        const created = await page.goto(base + '/employees').then(() => page.$$eval('td[data-date]', (tds) => tds.map((td) => td.textContent)));
        assert.ok(created.length > 0);
        for (const text of created) assert.match(text, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
    },

    // Names, subjects and patterns holding markup and quotes are text on
    // every page that shows them.
    async escaping(page) {
        await logIn(page);
        const { name, username, subject, pattern, mail_id } = expected;
        // Nothing injected is in the document or ran in it.
        const clean = async (where) => {
            assert.equal(await page.locator('main img, main b, main i').count(), 0, where);
            assert.equal(await page.$$eval('script', (ss) => ss.filter((s) => s.textContent.includes('__xss')).length), 0, where);
            assert.equal(await page.evaluate(() => window.__xss), undefined, where);
        };

        await page.goto(base + '/employees');
        const row = page.locator(`tr:has(td:text-is(${JSON.stringify(username)}))`);
        assert.equal(await row.count(), 1);
        assert.equal(await row.locator('td').nth(1).textContent(), name);
        await row.locator('text=Edit').click();
        await page.waitForSelector('#employeeDialog.ui-dialog-open');
        assert.equal(await page.inputValue('#username'), username);
        assert.equal(await page.inputValue('#display_name'), name);
        await page.click('#employeeDialog >> text=Cancel');
        await row.locator('text=Delete').click();
        await page.waitForSelector('#deleteConfirmDialog.ui-dialog-open');
        assert.equal(await page.textContent('[data-delete-message]'),
            `Are you sure you want to delete employee "${username.replace(/(['"])/g, '\\$1')}"? This action cannot be undone.`);
        await page.click('[data-delete-cancel]');
        await clean('/employees');

        await page.goto(base + '/inbox');
        const mail = page.locator('tr.mail-row').filter({ has: page.locator('td.mail-subject', { hasText: subject }) });
        assert.equal(await mail.count(), 1);
        assert.equal(await mail.locator('.mail-subject').textContent(), subject);
        assert.equal(await mail.locator('.mail-subject').getAttribute('title'), subject);
        assert.equal(await mail.locator('.mail-assignee').textContent(), name);
        assert.equal(await mail.locator('.from-name').textContent(), expected.from_name);
        await mail.locator('text=Reassign').click();
        await page.waitForSelector('#reassign-dialog-overlay');
        assert.equal(await page.textContent('#reassign-dialog-overlay strong'), name);
        assert.ok((await page.$$eval('#reassign-employee-select option', (os) => os.map((o) => o.textContent))).includes(name));
        await page.click('#reassign-dialog-overlay >> text=Cancel');
        await clean('/inbox');

        await page.goto(base + `/inbox/${mail_id}`);
        assert.equal(await page.textContent('#mail-subject'), subject);
        await clean('/inbox/' + mail_id);

        await page.goto(base + '/rules');
        const rule = page.locator('tr').filter({ has: page.locator('td.font-mono', { hasText: pattern }) });
        assert.equal(await rule.count(), 1);
        assert.equal(await rule.locator('td.font-mono').textContent(), pattern);
        assert.equal(await rule.locator('td').nth(2).textContent(), name);
        await clean('/rules');

        // The server wrote the escapes, in text and in attributes alike.
        for (const [url, needles] of expected.escaped) {
            const html = await rawHtml(page, url);
            assert.ok(!html.includes('<img src=x') && !html.includes('<script>window'), url);
            for (const needle of needles) assert.ok(html.includes(needle), `${url}: ${needle}`);
        }
    },

    // After a poll cycle against a real mailbox: the IMAP entry turns
    // "Connected" and the fetched mail is counted and listed.
    async connected(page) {
        await logIn(page);
        const badge = page.locator('[data-imap-status] .ui-badge');
        for (let i = 0; i < 40 && (await badge.textContent()).trim() !== 'Connected'; i++) {
            await page.waitForTimeout(250);
            await page.reload();
        }
        assert.equal((await badge.textContent()).trim(), 'Connected');
        assert.match(await badge.getAttribute('class'), /bg-green-100 text-green-800/);
        assert.equal(await page.locator('[data-imap-status] .bg-teal-500').count(), 1);
        assert.equal(await page.locator('[data-imap-status] .bg-red-500').count(), 0);
        assert.equal((await page.locator('[data-imap-status] p.font-mono').textContent()).trim(), expected.imap_addr);
        const card = (label) => page.locator(`p:text-is("${label}") + p`).textContent();
        assert.equal((await card('Total Mails')).trim(), '1');
        await page.screenshot({ path: shots + '-dashboard.png', fullPage: true });
        await page.goto(base + '/inbox');
        assert.equal(await page.locator('tr.mail-row').count(), 1);
        assert.equal(await page.textContent('tr.mail-row .mail-subject'), expected.subject);
        assert.equal(await page.locator('main b, main img').count(), 0);
    },

    // Display settings and the version as stored in the configuration file.
    async stored(page) {
        await page.goto(base + '/login');
        assert.deepEqual(await page.evaluate(() => window.appSettings), expected.settings);
        assert.equal(await page.textContent('header span.text-xs'), 'v' + expected.version);
        assert.ok((await rawHtml(page, '/login')).includes('v' + expected.version_html + '<'));
        await logIn(page);
        assert.deepEqual(await page.evaluate(() => window.appSettings), expected.settings);
        assert.equal(await page.textContent('header span.text-xs'), 'v' + expected.version);
        assert.equal(await page.locator('h2:text-is("System Version") + p').textContent(), expected.version);
        await page.screenshot({ path: shots + '-dashboard.png', fullPage: true });
        await page.goto(base + '/inbox');
        for (const [subject, text] of expected.cells) {
            const cell = page.locator(`tr.mail-row:has(td.mail-subject:text-is("${subject}")) td.mail-date`);
            assert.equal((await cell.textContent()).trim(), text, subject);
        }
        await Promise.all([page.waitForURL(/\/inbox\/\d+$/), page.click('tr.mail-row >> text=View')]);
        assert.equal(await page.textContent('span[data-date]'), expected.cells[0][1]);
        assert.equal(await page.evaluate(() => window.__xss), undefined);
        assert.equal(await page.locator('img').count(), 0);
    },
};

const run = scenarios[scenario];
assert.ok(run, `unknown scenario ${scenario}`);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.setDefaultTimeout(15000);
    const dialogs = [];
    const errors = [];
    page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
    page.on('pageerror', (e) => errors.push(String(e)));
    await run(page);
    assert.deepEqual(dialogs, [], 'no dialog opens');
    assert.deepEqual(errors, [], 'no script error');
    console.log(`${scenario}: all checks passed`);
} finally {
    await browser.close();
}
