// Fuzzes the intake's write path: arbitrary bytes are parsed as a mail and
// stored (file, inbox row, attachments) into a real database. Each input
// starts from an empty store, so a Message-ID seen before does not hide a path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "intake/assignment_engine.hpp"
#include "fuzz_support.hpp"
#include "intake/mail_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    static ImapPoller poller = [] {
        ImapPoller p;
        p.db = fuzz::process_database();
        fuzz::exec_or_abort(
            "INSERT INTO employees (id, username, password_hash, is_active) VALUES (1, 'ann', 'x', 1), (2, 'bob', 'x', 1);");
        p.engine = std::make_shared<AssignmentEngine>(p.db);
        p.imap_connected = std::make_shared<std::atomic<bool>>(false);
        return p;
    }();
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_mail(raw);
    if (parsed) (void)store_mail(poller, parsed->get(), raw, size > 0 && (data[0] & 1));
    fuzz::exec_or_abort("DELETE FROM attachments; DELETE FROM inbox;");
    std::error_code ec;
    std::filesystem::remove_all("emails", ec);
    return 0;
}
