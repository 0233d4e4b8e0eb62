// The inbox and outbox lists: search, paging of 20, the pager, and for the
// inbox the date shown from each stored mail's own Date header.
#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/database.hpp"
#include "core/db_async.hpp"
#include "embedded/web_admin_templates_mail_list_html.hpp"
#include "common/mime.hpp"
#include "common/text.hpp"
#include "core/runtime.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/mail_pages.hpp"
#include "web_admin/render.hpp"

namespace corvane::web {

// Reads each column by name, and TRY hands back the first column that fails to read as the whole
// row's error. `date_column` has to match the select that produced the row, because each select
// keeps its table's own name for the date. Only subject and display_name may be NULL; display_name
// is NULL when the LEFT JOIN finds no employee.
Result<MailListRow> decode_mail_list_row(const Statement& row, std::string_view date_column) {
    MailListRow r;
    r.id = TRY(row.get_i64("id"));
    r.message_id = TRY(row.get_text("message_id"));
    r.employee_id = TRY(row.get_i64("employee_id"));
    r.from_addr = TRY(row.get_text("from_addr"));
    r.to_addr = TRY(row.get_text("to_addr"));
    r.subject = TRY(row.get_opt_text("subject"));
    r.date = TRY(row.get_text(date_column));
    r.is_read = TRY(row.get_i64("is_read"));
    r.is_deleted = TRY(row.get_i64("is_deleted"));
    r.pop3_uid = TRY(row.get_i64("pop3_uid"));
    r.file_path = TRY(row.get_text("file_path"));
    r.display_name = TRY(row.get_opt_text("display_name"));
    return r;
}

// ------------------------------------------------------------------ pager

std::vector<PagerItem> pager_items(std::int64_t p, std::int64_t n) {
    // Traced for 10 pages: page 1 gives 1* 2 3 4 5 … 10, page 6 gives 1 … 4 5 6* 7 8 … 10, and
    // page 9 gives 1 … 6 7 8 9* 10.
    std::vector<PagerItem> out;
    // From page 4 on, page 1 leads the list. The ellipsis is added only from page 5, where the
    // window begins at 3 or later.
    if (p >= 4) {
        out.push_back({PagerItem::Link, 1});
        if (p > 4) out.push_back({PagerItem::Ellipsis, 0});
    }
    std::int64_t from, to;
    // The window of five numbers is pinned to 1 near the start and to the last page near the end,
    // and otherwise centred on `p`. It narrows only when fewer than five pages exist.
    if (p <= 3) {
        from = 1;
        to = std::min<std::int64_t>(5, n);
    } else if (p > n - 3) {
        from = std::max<std::int64_t>(1, n - 4);
        to = n;
    } else {
        from = p - 2;
        to = p + 2;
    }
    for (std::int64_t i = from; i <= to; ++i) out.push_back({i == p ? PagerItem::Current : PagerItem::Link, i});
    // The last page is added only while the window stops short of it (p < n-2). The ellipsis is
    // added only while a gap is left (p < n-3). For n = 10 and p = 7, the window 5..9 is followed
    // directly by 10.
    if (p < n - 2) {
        if (p < n - 3) out.push_back({PagerItem::Ellipsis, 0});
        out.push_back({PagerItem::Link, n});
    }
    return out;
}

// Letters, digits and `-_.~` pass through unchanged, and every other byte, including each byte of
// a UTF-8 sequence, becomes %XX in upper-case hex. Page 2 with the search "a b" gives
// "?page=2&search=a%20b".
std::string pager_href(std::int64_t page, std::string_view search) {
    std::string out = fmt::format("?page={}", page);
    if (search.empty()) return out;
    out += "&search=";
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : search) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// --------------------------------------------------------------- Date header

namespace {

// A field the text leaves out stays 0. An RFC 2822 date without seconds therefore shows :00.
struct DateParts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Checks only month, day against the month's length, and the upper bounds of the time fields.
// Negative values cannot reach here because every field comes from digits, and the year is not
// bounded. A second of 60 is accepted, for a leap second.
bool valid(const DateParts& d) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (d.month < 1 || d.month > 12 || d.day < 1) return false;
    int last = days[d.month - 1] + (d.month == 2 && is_leap(d.year) ? 1 : 0);
    return d.day <= last && d.hour <= 23 && d.minute <= 59 && d.second <= 60;
}

// Zero-padded with no offset applied: hour 9, minute 5 and second 0 print as "09:05:00".
std::string layout(const DateParts& d) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute, d.second);
}

// A read position over a string_view it does not own, so the parsed text must outlive the cursor.
// Each reader advances only over what it accepts.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    void skip_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
        return false;
    }
    // 1 to `max` digits; the count read goes to `count`.
    std::optional<int> digits(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
        // Reads greedily up to `max` digits. With fewer than `min` it returns nullopt but leaves
        // the position past what it read; every caller gives up on nullopt, so that position is
        // never reused. At most 9 digits are read, so `v` stays within int.
        std::size_t start = i_;
        int v = 0;
        while (i_ < s_.size() && i_ - start < max && std::isdigit(static_cast<unsigned char>(s_[i_])))
            v = v * 10 + (s_[i_++] - '0');
        if (i_ - start < min) return std::nullopt;
        if (count) *count = i_ - start;
        return v;
    }
    // Letters only, and possibly empty. An empty word matches no month, weekday or zone name, so
    // the parse fails there.
    std::string word() {
        std::size_t start = i_;
        while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
        return std::string(s_.substr(start, i_ - start));
    }
    bool done() const { return i_ == s_.size(); }
    std::string_view rest() const { return s_.substr(i_); }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// The weekday, the zone and any comment are checked for form but kept nowhere. The result is the
// wall-clock time as written, in the header's own offset.
std::optional<DateParts> parse_rfc2822(std::string_view text) {
    static constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                "jul", "aug", "sep", "oct", "nov", "dec"};
    static constexpr std::array<std::string_view, 7> weekdays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    Cursor c(text);
    DateParts d;
    c.skip_space();
    // The weekday is optional, but when the text opens with a letter that word must be a known
    // weekday followed by a comma. It is not checked against the date.
    if (!c.rest().empty() && std::isalpha(static_cast<unsigned char>(c.rest()[0]))) {
        std::string w = ascii_lower(c.word());
        if (std::find(weekdays.begin(), weekdays.end(), w) == weekdays.end()) return std::nullopt;
        c.skip_space();
        if (!c.eat(',')) return std::nullopt;
    }
    c.skip_space();
    auto day = c.digits(1, 2);
    if (!day) return std::nullopt;
    d.day = *day;
    c.skip_space();
    std::string m = ascii_lower(c.word());
    auto it = std::find(months.begin(), months.end(), m);
    if (it == months.end()) return std::nullopt;
    d.month = static_cast<int>(it - months.begin()) + 1;
    c.skip_space();
    std::size_t year_digits = 0;
    // A four-digit year is kept as written. Two digits map below 50 to 20xx and from 50 to 19xx,
    // so 49 gives 2049 and 50 gives 1950. Three digits add 1900, so 099 gives 1999.
    auto year = c.digits(2, 4, &year_digits);
    if (!year) return std::nullopt;
    // Two- and three-digit years as RFC 2822's obsolete syntax reads them.
    if (year_digits == 2)
        d.year = *year < 50 ? 2000 + *year : 1900 + *year;
    else if (year_digits == 3)
        d.year = 1900 + *year;
    else
        d.year = *year;
    // Hour and minute take exactly two digits each, and the seconds are optional.
    c.skip_space();
    auto hour = c.digits(2, 2);
    if (!hour || !c.eat(':')) return std::nullopt;
    auto minute = c.digits(2, 2);
    if (!minute) return std::nullopt;
    d.hour = *hour;
    d.minute = *minute;
    if (c.eat(':')) {
        auto second = c.digits(2, 2);
        if (!second) return std::nullopt;
        d.second = *second;
    }
    c.skip_space();
    // The zone: a numeric offset or one of the obsolete names.
    if (c.eat('+') || c.eat('-')) {
        auto zone = c.digits(4, 4);
        if (!zone || *zone % 100 > 59) return std::nullopt;
    } else {
        // With no sign, a zone name is required: one of these names, or any single letter but "j".
        // A missing zone reads as an empty word and fails.
        static constexpr std::array<std::string_view, 10> names = {"ut",  "gmt", "est", "edt", "cst",
                                                                   "cdt", "mst", "mdt", "pst", "pdt"};
        std::string z = ascii_lower(c.word());
        bool military = z.size() == 1 && z != "j";
        if (std::find(names.begin(), names.end(), z) == names.end() && !military) return std::nullopt;
    }
    c.skip_space();
    // A trailing comment, such as "(UTC)".
    if (c.eat('(')) {
        std::string_view rest = c.rest();
        if (rest.empty() || rest.back() != ')') return std::nullopt;
        return valid(d) ? std::optional(d) : std::nullopt;
    }
    // Otherwise nothing may follow the zone apart from the whitespace already skipped.
    if (!c.done()) return std::nullopt;
    return valid(d) ? std::optional(d) : std::nullopt;
}

// Needs the full form: four-digit year, two-digit month, day, hour, minute and second, with "T",
// "t" or a space between date and time. A fraction of 1 to 9 digits is read and discarded. The
// zone must be Z/z or ±hh:mm, with hh at most 23 and mm at most 59.
std::optional<DateParts> parse_rfc3339(std::string_view text) {
    Cursor c(text);
    DateParts d;
    auto y = c.digits(4, 4);
    if (!y || !c.eat('-')) return std::nullopt;
    auto mo = c.digits(2, 2);
    if (!mo || !c.eat('-')) return std::nullopt;
    auto da = c.digits(2, 2);
    if (!da || !(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
    auto h = c.digits(2, 2);
    if (!h || !c.eat(':')) return std::nullopt;
    auto mi = c.digits(2, 2);
    if (!mi || !c.eat(':')) return std::nullopt;
    auto s = c.digits(2, 2);
    if (!s) return std::nullopt;
    if (c.eat('.') && !c.digits(1, 9)) return std::nullopt;
    if (c.eat('Z') || c.eat('z')) {
    } else if (c.eat('+') || c.eat('-')) {
        auto oh = c.digits(2, 2);
        if (!oh || !c.eat(':')) return std::nullopt;
        auto om = c.digits(2, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!c.done()) return std::nullopt;
    // The parts are filled only after the whole text has been consumed.
    d = {*y, *mo, *da, *h, *mi, *s};
    return valid(d) ? std::optional(d) : std::nullopt;
}

}  // namespace

// Strips leading spaces and tabs, and trailing whitespace including CR and LF, before the RFC 2822
// attempt; RFC 3339 is tried only when that fails.
std::optional<std::string> shown_mail_date(std::string_view header) {
    std::string_view t = header;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n'))
        t.remove_suffix(1);
    if (auto d = parse_rfc2822(t)) return layout(*d);
    if (auto d = parse_rfc3339(t)) return layout(*d);
    return std::nullopt;
}

// ---------------------------------------------------------------- handlers

namespace {

// Both the LIMIT of each page query and the page count in list_mail use this size.
constexpr std::int64_t kPageSize = 20;
// The size of each read while looking for the end of a mail's header block.
constexpr std::size_t kHeadChunk = 16 * 1024;

// `total` counts every matching row, while `rows` holds one page. A failed query leaves total at 0
// or rows empty.
struct ListPage {
    std::int64_t total = 0;
    std::vector<MailListRow> rows;
};

// The top-level header block of a stored mail: the bytes up to the first
// empty line, which is all a Date lookup needs of a file that may carry
// megabytes of attachments below it (at most the parse's header limit and a
// chunk of a longer block).
std::optional<std::string> read_head(const std::string& path) {
    // With no blank line before end of file, the whole file is returned. With none before the size
    // limit, the bytes read so far are returned unfinished. Only a stream error (`bad`) counts as
    // failure, because reaching end of file is normal.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string head;
    std::string chunk(kHeadChunk, '\0');
    const std::size_t most = MailLimits{}.max_header_block + kHeadChunk;
    while (in && head.size() < most) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        std::size_t got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        // The search restarts three bytes back, so a blank line split across two reads is still
        // found; a chunk ending "\n\r" followed by one starting "\n" matches "\n\r\n". The cut
        // keeps the earlier of the two endings, blank line included.
        std::size_t scan_from = head.size() >= 3 ? head.size() - 3 : 0;
        head.append(chunk.data(), got);
        std::size_t end = head.find("\n\n", scan_from);
        std::size_t crlf = head.find("\n\r\n", scan_from);
        if (end != std::string::npos || crlf != std::string::npos) {
            std::size_t cut = std::min(end == std::string::npos ? head.size() : end + 2,
                                       crlf == std::string::npos ? head.size() : crlf + 3);
            head.resize(cut);
            break;
        }
    }
    if (in.bad()) return std::nullopt;
    return head;
}

// Returns nullopt when the file can't be read, the head doesn't parse, the Date header is empty or
// absent, or its value is neither date format. The caller then keeps the database date.
std::optional<std::string> file_date(const std::string& path) {
    auto head = read_head(path);
    if (!head) return std::nullopt;
    auto message = parse_mail(*head);
    if (!message) return std::nullopt;
    std::string value = header_value(GMIME_OBJECT(message->get()), "Date");
    if (value.empty()) return std::nullopt;
    return shown_mail_date(value);
}

// The only values that differ between the two lists. `table` is formatted into the SQL text, so it
// comes from these constants alone.
struct ListKind {
    bool inbox;
    std::string_view table;
    std::string_view select;
    std::string_view date_column;
};

constexpr ListKind kInbox{true, "inbox", kInboxRowSelect, "received_at"};
constexpr ListKind kOutbox{false, "outbox", kOutboxRowSelect, "sent_at"};

// The search term is wrapped in % on both sides and bound to all four LIKE placeholders. The count
// without a search skips the employee join that the search needs for display_name. Any row that
// fails to decode fails the whole page, leaving `rows` empty.
ListPage read_list(Db& db, const ListKind& kind, const std::string& search, std::int64_t offset) {
    ListPage out;
    const std::string pattern = "%" + search + "%";
    const std::string condition =
        "m.is_deleted = 0 AND (m.subject LIKE ? OR m.from_addr LIKE ? OR m.to_addr LIKE ? OR e.display_name LIKE ?)";

    Result<std::optional<std::int64_t>> count =
        search.empty()
            ? db.query_i64(fmt::format("SELECT COUNT(*) FROM {} WHERE is_deleted = 0", kind.table))
            : db.query_i64(fmt::format("SELECT COUNT(*) FROM {} m LEFT JOIN employees e ON m.employee_id = e.id "
                                       "WHERE {}",
                                       kind.table, condition),
                           pattern, pattern, pattern, pattern);
    if (count && *count) out.total = **count;

    // Newest first, by received_at or sent_at.
    std::string sql = fmt::format("{} WHERE {} ORDER BY m.{} DESC LIMIT ? OFFSET ?", kind.select,
                                  search.empty() ? std::string("m.is_deleted = 0") : condition, kind.date_column);
    auto rows = [&]() -> Result<std::vector<MailListRow>> {
        auto st = TRY(db.prepare(sql));
        if (search.empty())
            st.bind_all(kPageSize, offset);
        else
            st.bind_all(pattern, pattern, pattern, pattern, kPageSize, offset);
        std::vector<MailListRow> found;
        while (TRY(st.step())) found.push_back(TRY(decode_mail_list_row(st, kind.date_column)));
        return found;
    }();
    if (rows) out.rows = std::move(*rows);
    return out;
}

// Both arguments by value: the coroutine outlives its callers' frames.
Reply list_mail(Request& req, ListKind kind, MailListQuery query) {
    const AppState& app = req.app();
    // A missing page, or one below 2, means page 1. The clamp to INT64_MAX / 20 keeps (page - 1) *
    // 20 from overflowing.
    std::int64_t page = query.page && *query.page >= 2 ? *query.page : 1;
    // Far beyond any real page count; keeps the offset from overflowing.
    page = std::min<std::int64_t>(page, std::numeric_limits<std::int64_t>::max() / kPageSize);
    std::int64_t offset = (page - 1) * kPageSize;
    std::string search = query.search.value_or("");

    ListPage list;
    if (app.db) {
        // The job copies what it needs, because it runs on the database thread while this
        // coroutine is suspended.
        auto job = [kind, search, offset](Db& db) -> Result<ListPage> { return read_list(db, kind, search, offset); };
        auto r = co_await db_call(app.db, std::move(job));
        if (r) list = std::move(*r);
    }

    // Each date starts as the database column. Inbox rows are overwritten with their file's Date
    // header when it parses.
    std::vector<std::string> dates;
    dates.reserve(list.rows.size());
    for (const auto& row : list.rows) dates.push_back(row.date);
    if (kind.inbox && !list.rows.empty()) {
        std::vector<std::string> paths;
        for (const auto& row : list.rows) paths.push_back(row.file_path);
        // Up to 20 small reads and parses: one trip to the blocking pool.
        auto job = [paths = std::move(paths)] {
            std::vector<std::optional<std::string>> out;
            for (const auto& p : paths) out.push_back(file_date(p));
            return out;
        };
        auto found = co_await run_blocking(std::move(job));
        for (std::size_t i = 0; i < dates.size(); ++i)
            if (found[i]) dates[i] = std::move(*found[i]);
    }

    // Rounds up: 41 matching rows make (41 + 19) / 20 = 3 pages.
    std::int64_t total_pages = (list.total + kPageSize - 1) / kPageSize;
    List rows;
    for (std::size_t i = 0; i < list.rows.size(); ++i) {
        const MailListRow& m = list.rows[i];
        Data row;
        row.set("id", num(m.id));
        row.set("employee_id", num(m.employee_id));
        row.set("from_addr", m.from_addr);
        row.set("to_addr", m.to_addr);
        row.set("subject", m.subject.value_or("(No Subject)"));
        row.set("display_name", m.display_name.value_or("Unknown"));
        row.set("date", dates[i]);
        row.set("is_read", Data(m.is_read != 0));
        rows.push_back(std::move(row));
    }

    Data data;
    data.set("inbox", Data(kind.inbox));
    data.set("rows", std::move(rows));
    data.set("has_rows", Data(!list.rows.empty()));
    data.set("search", search);
    // The pager appears only with two or more pages. On page 3 of 41 rows, offset 40 gives start
    // 41 and end 41.
    if (total_pages >= 2) {
        Data pager;
        pager.set("start", num(offset + 1));
        pager.set("end", num(offset + static_cast<std::int64_t>(list.rows.size())));
        pager.set("total", num(list.total));
        pager.set("has_previous", Data(page > 1));
        pager.set("previous_href", pager_href(page - 1, search));
        pager.set("has_next", Data(page < total_pages));
        pager.set("next_href", pager_href(page + 1, search));
        List items;
        for (const auto& item : pager_items(page, total_pages)) {
            Data d;
            d.set("link", Data(item.kind == PagerItem::Link));
            d.set("current", Data(item.kind == PagerItem::Current));
            d.set("ellipsis", Data(item.kind == PagerItem::Ellipsis));
            d.set("number", num(item.page));
            d.set("href", pager_href(item.page, search));
            items.push_back(std::move(d));
        }
        pager.set("items", std::move(items));
        data.set("pager", std::move(pager));
    }
    co_return render_page(app, {.title = kind.inbox ? "Inbox" : "Outbox"}, embedded::web_admin_templates_mail_list_html,
                          data);
}

}  // namespace

// The query is copied into list_mail's frame, since the returned coroutine outlives this call.
Reply list_inbox(Request& req, Query<MailListQuery> query) { return list_mail(req, kInbox, *query); }
Reply list_outbox(Request& req, Query<MailListQuery> query) { return list_mail(req, kOutbox, *query); }

}  // namespace corvane::web
