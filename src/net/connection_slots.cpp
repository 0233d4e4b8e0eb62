#include "net/connection_slots.hpp"

#include <boost/asio/post.hpp>

namespace corvane::net {

struct ConnectionSlot::Shared {
    std::mutex mutex;
    std::size_t limit = 0;
    std::size_t used = 0;
    bool evicts = true;
    std::list<ConnectionSlot*> candidates;  // not logged in, oldest accept first
};

ConnectionSlot::~ConnectionSlot() {
    std::lock_guard lock(shared_->mutex);
    if (is_candidate_) shared_->candidates.erase(candidate_);
    if (holds_place_) --shared_->used;
}

void ConnectionSlot::logged_in() {
    std::lock_guard lock(shared_->mutex);
    if (!is_candidate_) return;
    shared_->candidates.erase(candidate_);
    is_candidate_ = false;
}

bool ConnectionSlot::begin_check() {
    std::lock_guard lock(shared_->mutex);
    if (evicted_.load()) return false;
    checking_ = true;
    return true;
}

void ConnectionSlot::end_check() {
    std::lock_guard lock(shared_->mutex);
    checking_ = false;
}

void ConnectionSlot::interrupt() {
    if (cancel_) cancel_();
    if (wake_) wake_();
}

ConnectionSlots::ConnectionSlots(std::size_t limit, Eviction eviction)
    : shared_(std::make_shared<ConnectionSlot::Shared>()) {
    shared_->limit = limit;
    shared_->evicts = eviction == Eviction::OldestNotLoggedIn;
}

std::shared_ptr<ConnectionSlot> ConnectionSlots::take(const boost::asio::any_io_executor& ex) {
    std::shared_ptr<ConnectionSlot> slot(new ConnectionSlot(shared_, ex));
    std::weak_ptr<ConnectionSlot> victim;
    boost::asio::any_io_executor victim_ex;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->used >= shared_->limit) {
            ConnectionSlot* oldest = nullptr;
            if (shared_->evicts)
                for (ConnectionSlot* c : shared_->candidates)
                    if (!c->checking_) {
                        oldest = c;
                        break;
                    }
            if (!oldest) {
                slot->holds_place_ = false;
                return nullptr;
            }
            // The newcomer takes the place: the count stays.
            shared_->candidates.erase(oldest->candidate_);
            oldest->is_candidate_ = false;
            oldest->holds_place_ = false;
            oldest->evicted_.store(true);
            victim = oldest->weak_from_this();
            victim_ex = oldest->ex_;
        } else {
            ++shared_->used;
        }
        slot->candidate_ = shared_->candidates.insert(shared_->candidates.end(), slot.get());
        slot->is_candidate_ = true;
    }
    if (victim_ex)
        boost::asio::post(victim_ex, [victim] {
            if (auto v = victim.lock()) v->interrupt();
        });
    return slot;
}

std::size_t ConnectionSlots::in_use() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->used;
}

}  // namespace corvane::net
