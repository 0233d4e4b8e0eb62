// Drives the settings page in headless Chromium: the port hints of the
// security selects, both connection tests and a save.
// Usage: node settings_page.mjs <base url> <smtp port> <imap port> <screenshot path>
// NODE_PATH names the folder holding playwright-core (ES modules ignore it,
// so it is resolved through require).
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH || '.', 'index.js'));
const { chromium } = require('playwright-core');

const [base, smtpPort, imapPort, screenshot] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.setDefaultTimeout(30000);
    await page.goto(base + '/login');
    await page.fill('#username', 'admin');
    await page.fill('#password', 'tulip');
    await Promise.all([page.waitForURL('**/dashboard'), page.click('button[type=submit]')]);
    await page.goto(base + '/settings');

    // The script selects the stored bind address.
    assert.equal(await page.inputValue('#admin_bind_address'), '127.0.0.1');

    const hint = (id) => page.textContent('#' + id);
    const value = (id) => page.inputValue('#' + id);

    // SMTP: the stored port 587 shows TLS; the choices propose their ports.
    assert.equal(await value('smtp_security'), 'tls');
    await page.selectOption('#smtp_security', 'ssl');
    assert.equal(await hint('smtp-port-hint'), 'Default port: 465');
    assert.equal(await value('smtp_port'), '465');
    await page.selectOption('#smtp_security', 'none');
    assert.equal(await hint('smtp-port-hint'), 'Default port: 25');
    assert.equal(await value('smtp_port'), '25');
    await page.selectOption('#smtp_security', 'tls');
    assert.equal(await hint('smtp-port-hint'), 'Default port: 587');
    assert.equal(await value('smtp_port'), '587');
    // A port typed by hand is left alone.
    await page.fill('#smtp_port', '2525');
    await page.selectOption('#smtp_security', 'ssl');
    assert.equal(await hint('smtp-port-hint'), 'Default port: 465');
    assert.equal(await value('smtp_port'), '2525');

    // IMAP: the stored 993 shows SSL.
    assert.equal(await value('imap_security'), 'ssl');
    await page.selectOption('#imap_security', 'tls');
    assert.equal(await hint('imap-port-hint'), 'Default port: 143');
    assert.equal(await value('imap_port'), '143');
    await page.selectOption('#imap_security', 'ssl');
    assert.equal(await hint('imap-port-hint'), 'Default port: 993');
    assert.equal(await value('imap_port'), '993');

    // The connection tests, with the real servers' ports: the stored
    // passwords belong to the stored servers, so the page asks for them.
    const result = async (id, pending) => {
        await page.waitForFunction(([el, p]) => {
            const t = document.getElementById(el).textContent;
            return t !== '' && t !== p;
        }, [id, pending]);
        return page.$eval('#' + id, (el) => ({ text: el.textContent, className: el.className }));
    };
    await page.fill('#smtp_host', 'localhost');
    await page.fill('#smtp_port', smtpPort);
    await page.click('text=Test SMTP Connection');
    let r = await result('smtp-test-result', 'Testing...');
    assert.equal(r.text, 'SMTP authentication failed: the saved password is only used for the saved server; ' +
                         'type the password to test another');
    await page.fill('#smtp_password', 'smtp-pw');
    await page.click('text=Test SMTP Connection');
    r = await result('smtp-test-result', 'Testing...');
    assert.equal(r.text, `SMTP connection test successful - authentication verified (localhost:${smtpPort}, Security: SSL)`);
    assert.match(r.className, /text-green-600/);

    await page.fill('#smtp_port', '');
    await page.click('text=Test SMTP Connection');
    r = await result('smtp-test-result', 'Testing...');
    assert.equal(r.text, 'Failed to deserialize form body: invalid digit found in string');
    assert.match(r.className, /text-red-600/);
    await page.fill('#smtp_port', smtpPort);

    await page.fill('#imap_host', 'localhost');
    await page.fill('#imap_port', imapPort);
    await page.fill('#imap_password', 'imap-pw');
    await page.click('text=Test IMAP Connection');
    r = await result('imap-test-result', 'Testing IMAP connection...');
    assert.equal(r.text, `IMAP connection test successful - authentication verified (localhost:${imapPort}, Security: SSL)`);
    assert.match(r.className, /text-green-600/);

    // Empty password fields again: the stored passwords belong to the
    // stored servers, which the form no longer names.
    await page.fill('#smtp_password', '');
    await page.fill('#imap_password', '');

    // A refused save shows the server's reason and leaves the button usable.
    await page.check('#enable_ssl');
    await page.click('text=Save Settings');
    r = await result('settings-save-result', 'Saving...');
    assert.equal(r.text, "SSL is enabled but certificate file 'data/server.crt' not found");
    assert.match(r.className, /text-red-600/);
    assert.equal(await page.isEnabled('#saveSettingsButton'), true);
    await page.uncheck('#enable_ssl');
    await page.click('text=Save Settings');
    r = await result('settings-save-result', 'Saving...');
    assert.equal(r.text, 'SMTP password needed: the saved password is kept only for the saved server, port and ' +
                         'user name; type the password to save another');
    assert.match(r.className, /text-red-600/);
    assert.equal(await page.isEnabled('#saveSettingsButton'), true);
    await page.fill('#smtp_password', 'smtp-pw');
    await page.fill('#imap_password', 'imap-pw');

    // The save, then the reload that shows the saved values.
    await page.fill('#app_name', 'Saved From The Browser');
    await page.selectOption('#timezone', 'Asia/Tokyo');
    await page.selectOption('#imap_poll_interval', '15');
    await page.check('#hide_external_addresses');
    await page.screenshot({ path: screenshot, fullPage: true });
    const reloaded = page.waitForEvent('load');
    await page.click('text=Save Settings');
    r = await result('settings-save-result', 'Saving...');
    assert.equal(r.text, 'Settings saved successfully');
    assert.match(r.className, /text-green-600/);
    assert.equal(await page.isEnabled('#saveSettingsButton'), false);
    await reloaded;
    assert.equal(await value('app_name'), 'Saved From The Browser');
    assert.equal(await value('timezone'), 'Asia/Tokyo');
    assert.equal(await value('imap_poll_interval'), '15');
    assert.equal(await page.isChecked('#hide_external_addresses'), true);
    assert.equal(await value('smtp_password'), '');
    assert.equal(await value('smtp_security'), 'none');  // derived again from the saved port
    console.log('settings page: all checks passed');
} finally {
    await browser.close();
}
