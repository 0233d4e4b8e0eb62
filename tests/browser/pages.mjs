// Drives the employee, rule, inbox and mail view pages in headless Chromium.
// Usage: node pages.mjs <base url> <html mail id> <screenshot prefix>
// NODE_PATH names the folder holding playwright-core.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH || '.', 'index.js'));
const { chromium } = require('playwright-core');

const [base, htmlMailId, shots] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.setDefaultTimeout(20000);
    const alerts = [];
    page.on('dialog', async (d) => { alerts.push(d.message()); await d.dismiss(); });
    await page.goto(base + '/login');
    await page.fill('#username', 'admin');
    await page.fill('#password', 'tulip');
    await Promise.all([page.waitForURL('**/dashboard'), page.click('button[type=submit]')]);

    // Employees: create through the dialog, then see the row.
    await page.goto(base + '/employees');
    await page.click('#employeeDialogTrigger');
    await page.waitForSelector('#employeeDialog.ui-dialog-open');
    assert.equal(await page.textContent('#employee-dialog-title'), 'Add New Employee');
    await page.fill('#username', 'quinn');
    await page.fill('#password', 'quinn-pw');
    await page.fill('#display_name', "Quinn O'Hara");
    await page.click('#employee-submit-button');
    await page.waitForFunction(() => document.getElementById('employee-create-result').textContent === 'Employee created successfully');
    await page.waitForSelector('td:text-is("quinn")');
    assert.ok(await page.isVisible("td:text-is(\"Quinn O'Hara\")"));
    // Edit mode fills the dialog from the row, quote and all.
    await page.click('tr:has(td:text-is("quinn")) >> text=Edit');
    await page.waitForSelector('#employeeDialog.ui-dialog-open');
    assert.equal(await page.inputValue('#display_name'), "Quinn O'Hara");
    assert.equal(await page.textContent('#employee-submit-text'), 'Update Employee');
    await page.waitForTimeout(250);  // let the dialog finish fading in
    await page.screenshot({ path: shots + '-employees.png', fullPage: true });
    await page.click('#employeeDialog >> text=Cancel');

    // Rules: create, then edit.
    await page.goto(base + '/rules');
    await page.click('#ruleDialogTrigger');
    await page.waitForSelector('#ruleDialog.ui-dialog-open');
    await page.fill('#pattern', 'refund');
    await page.selectOption('#priority', '3');
    await page.click('#rule-create-button');
    await page.waitForSelector('td:text-is("refund")');
    assert.ok(await page.isVisible('tr:has(td:text-is("refund")) >> td:text-is("High")'));
    await page.click('tr:has(td:text-is("refund")) >> text=Edit');
    await page.waitForSelector('#editRuleDialog.ui-dialog-open');
    assert.equal(await page.inputValue('#edit_pattern'), 'refund');
    assert.equal(await page.inputValue('#edit_priority'), '3');
    await page.fill('#edit_pattern', 'chargeback');
    await page.selectOption('#edit_priority', '1');
    await page.click('#rule-edit-button');
    await page.waitForSelector('td:text-is("chargeback")');
    assert.ok(await page.isVisible('tr:has(td:text-is("chargeback")) >> td:text-is("Low")'));
    await page.screenshot({ path: shots + '-rules.png', fullPage: true });

    // Inbox: search, then page through 21 results.
    await page.goto(base + '/inbox');
    await page.fill('#search', 'invoice');
    await Promise.all([page.waitForURL(/search=invoice/), page.press('#search', 'Enter')]);
    assert.equal(await page.locator('tr.mail-row').count(), 20);
    assert.match(await page.textContent('#pager p'), /Showing 1 to 20 of 21 results/);
    await Promise.all([page.waitForURL(/page=2/), page.click('#pager >> text=Next')]);
    assert.equal(await page.locator('tr.mail-row').count(), 1);
    assert.match(await page.textContent('#pager p'), /Showing 21 to 21 of 21 results/);
    assert.equal(new URL(page.url()).searchParams.get('search'), 'invoice');
    // The From cell split by the page script.
    assert.equal(await page.textContent('tr.mail-row .from-name'), "Jane O'Neil");
    assert.equal(await page.textContent('tr.mail-row .from-address'), 'jane@example.com');

    // Reassign through the dialog.
    const row = page.locator('tr.mail-row').first();
    assert.equal(await row.locator('.mail-assignee').textContent(), 'Mona');
    await row.locator('text=Reassign').click();
    await page.waitForSelector('#reassign-dialog-overlay');
    assert.equal(await page.$eval('#reassign-employee-select', (s) => s.options[s.selectedIndex].textContent), 'Mona');
    await page.selectOption('#reassign-employee-select', { label: 'Nina' });
    await page.screenshot({ path: shots + '-reassign.png', fullPage: true });
    await Promise.all([page.waitForEvent('load'), page.click('#reassign-dialog-overlay >> text=Confirm')]);
    assert.equal(await page.locator('tr.mail-row').first().locator('.mail-assignee').textContent(), 'Nina');
    await page.screenshot({ path: shots + '-inbox.png', fullPage: true });

    // An HTML mail: shown in the sandboxed frame, its script never runs.
    await page.goto(base + '/inbox/' + htmlMailId);
    const frame = page.frameLocator('#email-html-frame-' + htmlMailId);
    assert.equal(await frame.locator('#greeting').textContent(), 'Hello <world>');
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.parent.pwned), undefined);
    assert.equal(await frame.locator('#greeting').getAttribute('data-touched'), null);
    await page.screenshot({ path: shots + '-view.png', fullPage: true });
    assert.deepEqual(alerts, []);
} finally {
    await browser.close();
}
