// The write path of the mail intake: a new upstream mail becomes an inbox
// mail file, an `inbox` row assigned to an employee, and the files and rows
// of its attachments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmime/gmime.h>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/gmime.hpp"
#include "common/mime.hpp"
#include "core/components.hpp"
#include "core/database.hpp"
#include "intake/assignment_engine.hpp"

namespace corvane {

// The text keyword rules are matched against besides the subject: the
// header of every part below the top-level one (values decoded), and the
// text of every text part that is not an attachment, decoded by its transfer
// encoding and charset. The encoded body of an attachment or of any other
// part that is not text never is; a text part that cannot be read as text
// adds nothing.
std::string mail_body_text(GMimeMessage* message);

// A Message-ID that is blank, or has nothing but white space between its
// angle brackets, counts as missing: the mail gets a generated one.
bool message_id_missing(std::string_view id);

// "<generated-{ms}-{n}@delvora>"
std::string generated_message_id();

// The attachment name of a Content-Disposition value: the first piece
// beginning with "filename=", without quotes; "attachment.bin" when none.
std::string attachment_name(std::string_view disposition);

// One file-name component that cannot leave its folder or be refused by the
// file system for its length.
std::string safe_file_name(std::string_view name);

// An attachment file that is written, and the `attachments` row it gets
// when its mail's rows are inserted.
struct AttachmentFile {
    std::string filename;      // as the header gives it
    std::string content_type;  // lower case
    std::string file_path;
    std::int64_t file_size = 0;
};

// Writes the body of `part` as sent (`sent_body`, the bytes between its
// header and the line break before the next delimiter), decoded only by its
// transfer encoding, under ./emails/attachments/. Without `sent_body` the
// content GMime decoded is written. The row is the caller's to insert.
Result<AttachmentFile> save_attachment(GMimeObject* part, std::optional<std::string_view> sent_body);

// A mail whose files are written and flushed, waiting for its rows: the
// header values, the text the assignment reads, and the files, which it
// removes again unless its rows commit (keep()).
class PreparedMail {
public:
    std::string from, to, subject, message_id;
    bool generated_message_id = false;  // the mail has none of its own
    std::string body_text;
    std::string file_path;
    std::string received_at;
    bool seen = false;
    std::vector<AttachmentFile> attachments;

    // The files were committed with the rows: they stay.
    void keep() { files_.keep(); }

private:
    friend Result<PreparedMail> prepare_mail(GMimeMessage* parsed, std::string_view raw, bool seen);
    UnclaimedFiles files_;  // every file of this attempt
};

// The duplicate check: a stored mail with this Message-ID.
inline constexpr const char* kFindStoredMailSql = "SELECT id FROM inbox WHERE message_id = ?";

// The first half of a store (blocking, any thread but the database's): the
// header values (a Message-ID generated when the mail has none), the mail
// file and each attachment file written, their folders flushed, so that the
// rows may name them.
Result<PreparedMail> prepare_mail(GMimeMessage* parsed, std::string_view raw, bool seen);

// What the rows' job made of a prepared mail.
struct CommittedMail {
    bool duplicate = false;  // its Message-ID was stored already: nothing written
    std::int64_t employee_id = 0;
};

// The second half, one job on the database connection: the duplicate
// check, the assignment, the number, the `inbox` row and its `attachments`
// rows in one transaction. A duplicate or a failure leaves the files to the
// prepared mail's removal; a commit keeps them. `before_commit`, when given,
// runs just before the COMMIT; its failure rolls the rows back.
Result<CommittedMail> commit_mail(Db& conn, const AssignmentEngine& engine, PreparedMail& mail,
                                  const std::function<Status()>& before_commit = {});

// The final line of a stored mail.
void log_stored_mail(const PreparedMail& mail, const CommittedMail& committed);

// Stores one new mail (blocking: run it on the pool of blocking threads),
// whole or not at all: the mail file and its attachment files are written
// first, then the `inbox` row and its `attachments` rows are inserted in one
// transaction. On any failure the files of this attempt are removed again.
// A mail whose Message-ID is already stored is a success; nothing is written.
Status store_mail(const ImapPoller& poller, GMimeMessage* parsed, std::string_view raw, bool seen);

}  // namespace corvane
