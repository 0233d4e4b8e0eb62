// The read marks of one POP3 connection, written together: RETR notes each
// mail it served that was unread, and the notes are written in one
// transaction at the latest an interval after the first of them, at QUIT
// (with the deletions) and when the connection ends. A crash in between
// leaves those mails unread, so that they count as new once more; it never
// loses a mail nor applies a deletion.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "core/database.hpp"

namespace corvane {

class Pop3ReadMarks {
public:
    // The longest a noted mark waits for its write while the connection runs.
    static constexpr std::chrono::milliseconds kInterval{1000};

    explicit Pop3ReadMarks(std::chrono::milliseconds interval = kInterval);

    // Notes the inbox row `row` of `employee_id` as read; starts a writer on
    // `ex` for the notes when none is waiting yet.
    void note(const boost::asio::any_io_executor& ex, const DbPool& db, std::int64_t employee_id, std::int64_t row);

    // The notes not written yet, handed to the caller's write (QUIT's).
    std::vector<std::int64_t> take();
    // Gives notes back whose write failed.
    void give_back(std::vector<std::int64_t> rows);

    // At the connection's end: writes the notes left and stops the writer.
    boost::asio::awaitable<Status> write_last(const DbPool& db);

private:
    struct State;
    // Waits out the interval, then writes the notes taken so far. Runs on the
    // connection's strand, like everything else that touches the state.
    static boost::asio::awaitable<void> write_after_interval(std::shared_ptr<State> state, DbPool db);

    std::shared_ptr<State> state_;
};

// Marks the rows `read` read and the rows `deleted` deleted, all in one
// transaction; only rows that still belong to `employee_id` change.
Status write_mailbox_changes(Db& db, std::int64_t employee_id, const std::vector<std::int64_t>& read,
                             const std::vector<std::int64_t>& deleted);

}  // namespace corvane
