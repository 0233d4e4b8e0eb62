// The console acts only for its administrator: hostile mail in the mail
// view, a page of another name rebound to the console's address, a page
// that frames the console, a stored bind address with awkward characters,
// the inbox table at 1280 px.
// Usage: node safety.mjs <base url> <scenario> <json args> <screenshot prefix>
// NODE_PATH names the folder holding playwright-core.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH || '.', 'index.js'));
const { chromium } = require('playwright-core');

const [base, scenario, argsJson, shots] = process.argv.slice(2);
const args = JSON.parse(argsJson);

async function login(page) {
    await page.goto(base + '/login');
    await page.fill('#username', 'admin');
    await page.fill('#password', 'tulip');
    await Promise.all([page.waitForURL('**/dashboard'), page.click('button[type=submit]')]);
}

async function stillLoggedIn(page) {
    await page.goto(base + '/dashboard');
    assert.equal(new URL(page.url()).pathname, '/dashboard', 'the administrator is still logged in');
}

const scenarios = {
    // args: { form, logout, ordinary }: the ids of three inbox mails.
    async hostile_mail(page) {
        await login(page);

        // The form inside the mail: clicking its button posts nothing.
        await page.goto(base + '/inbox/' + args.form);
        const formFrame = page.frameLocator('#email-html-frame-' + args.form);
        for (const button of ['View invoice', 'Check delivery']) {
            await formFrame.locator(`button:text-is("${button}")`).click();
            await page.waitForTimeout(400);
        }
        assert.equal(new URL(page.url()).pathname, '/inbox/' + args.form);
        await stillLoggedIn(page);

        // An image pointing at /logout logs nobody out.
        await page.goto(base + '/inbox/' + args.logout);
        const logoutFrame = page.frameLocator('#email-html-frame-' + args.logout);
        await logoutFrame.locator('#logout-bait').waitFor({ state: 'attached' });
        await page.waitForTimeout(400);
        await stillLoggedIn(page);

        // An ordinary HTML mail still shows its text, styles and images.
        await page.goto(base + '/inbox/' + args.ordinary);
        const frame = page.frameLocator('#email-html-frame-' + args.ordinary);
        assert.equal(await frame.locator('#greeting').textContent(), 'Dear customer, your order has shipped.');
        assert.equal(await frame.locator('#greeting').evaluate((el) => getComputedStyle(el).color), 'rgb(200, 0, 0)');
        await frame.locator('#logo').evaluate((img) => img.complete || new Promise((r) => { img.onload = r; }));
        assert.equal(await frame.locator('#logo').evaluate((img) => img.naturalWidth), 40);
        await page.screenshot({ path: shots + '-ordinary-mail.png', fullPage: true });
        await stillLoggedIn(page);
    },

    // args: { attacker, mail, hostRules }: a page of the attacker's name,
    // which the browser resolves to 127.0.0.1 (--host-resolver-rules) on the
    // console's port, tries to log in with the built-in password and read
    // what the console holds. Its own document comes from the attacker's
    // server (here fulfilled by the browser); everything it asks for then
    // reaches the console with Host and Origin of the attacker's name.
    async rebinding(page) {
        const evil = `http://${args.attacker}:${new URL(base).port}`;
        await page.route(evil + '/attack.html', (route) =>
            route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>Win a prize</title><p>Loading...</p>' }));
        await page.goto(evil + '/attack.html');
        const got = await page.evaluate(async (mail) => {
            const out = {};
            const grab = async (name, path, init) => {
                try {
                    const r = await fetch(path, init);
                    out[name] = { status: r.status, body: await r.text() };
                } catch (e) {
                    out[name] = { error: String(e) };
                }
            };
            const form = { 'Content-Type': 'application/x-www-form-urlencoded' };
            await grab('login', '/login', { method: 'POST', headers: form, body: 'username=admin&password=tulip' });
            await grab('employees', '/api/employees');
            await grab('settings', '/settings');
            await grab('mail', '/inbox/' + mail);
            return out;
        }, args.mail);
        for (const [name, answer] of Object.entries(got))
            assert.deepEqual(answer, { status: 403, body: '' }, name);
        assert.deepEqual(await page.context().cookies(), [], 'no session of any kind');

        // The same log-in from the console's own address works: the
        // refusals above were for the name alone.
        await login(page);
        assert.equal((await page.context().cookies()).length, 1);
    },

    // args: { framer }: a page on another port of the console's host frames
    // the settings page with the administrator's session; the browser
    // fetches it and refuses to show it.
    async framing(page) {
        await login(page);
        const framer = `http://127.0.0.1:${args.framer}/frame.html`;
        await page.route(framer, (route) =>
            route.fulfill({ contentType: 'text/html', body: `<!doctype html><iframe id="f" src="${base}/settings"></iframe>` }));
        const answered = page.waitForResponse((r) => r.url() === base + '/settings');
        await page.goto(framer);
        const settings = await answered;
        assert.equal(settings.status(), 200, 'the session went along');
        assert.equal(settings.headers()['x-frame-options'], 'DENY');
        await page.waitForTimeout(300);
        const child = page.frames().find((f) => f !== page.mainFrame());
        assert.ok(child, 'the frame exists');
        assert.equal(await child.locator('#smtp_host').count(), 0, 'the settings form shows inside the frame');
        await page.screenshot({ path: shots + '-framed-settings.png' });
    },

    // args: { address }: the stored bind address.
    async bind_address(page) {
        await login(page);
        await page.goto(base + '/settings');
        assert.equal(await page.inputValue('#admin_bind_address'), args.address);
        // The page script runs: both tests answer, and Save posts.
        await page.click('text=Test IMAP Connection');
        await page.waitForFunction(() => /^IMAP /.test(document.getElementById('imap-test-result').textContent));
        await page.click('text=Test SMTP Connection');
        await page.waitForFunction(() => /^SMTP /.test(document.getElementById('smtp-test-result').textContent));
        const reloaded = page.waitForEvent('load');
        await page.click('text=Save Settings');
        await page.waitForFunction(() =>
            document.getElementById('settings-save-result').textContent === 'Settings saved successfully');
        await reloaded;
        assert.equal(await page.inputValue('#admin_bind_address'), args.address);
    },

    // args: { search, width }: the inbox with one ordinary row, at that
    // width: the table fits its box, both buttons show.
    async inbox_width(page) {
        await login(page);
        await page.goto(base + '/inbox?search=' + encodeURIComponent(args.search));
        const box = await page.locator('#mailTable').evaluate((t) => {
            const outer = t.closest('.rounded-xl').getBoundingClientRect();
            const rect = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right }; };
            return {
                outer: rect(t.closest('.rounded-xl')),
                table: rect(t),
                scroll: t.parentElement.scrollWidth - t.parentElement.clientWidth,
                buttons: [...t.querySelectorAll('tr.mail-row .ui-button')].map(rect),
                viewport: document.documentElement.clientWidth,
                outerWidth: outer.width,
            };
        });
        assert.ok(box.table.right <= box.outer.right + 0.5, JSON.stringify(box));
        assert.equal(box.scroll, 0, 'no horizontal scrolling');
        assert.equal(box.buttons.length, 2);
        for (const b of box.buttons) assert.ok(b.left >= box.outer.left && b.right <= box.outer.right, JSON.stringify(box));
        await page.screenshot({ path: `${shots}-inbox-${args.width}.png`, fullPage: true });
    },
};

const run = scenarios[scenario];
assert.ok(run, `unknown scenario ${scenario}`);
const flags = ['--no-sandbox'];
// The attacker's page: its name resolves to 127.0.0.1. The browser's own
// guard for pages that reach local addresses is off, as in browsers that
// have none: the console must not rely on it.
if (args.hostRules) flags.push(`--host-resolver-rules=${args.hostRules}`);
if (args.attackerPage) flags.push('--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: flags });
try {
    const page = await browser.newPage({ viewport: { width: args.width || 1280, height: 900 } });
    page.setDefaultTimeout(15000);
    const dialogs = [];
    page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
    await run(page);
    assert.deepEqual(dialogs, [], 'no dialog opens');
    console.log(`${scenario}: all checks passed`);
} finally {
    await browser.close();
}
