/*
 * Every slot and the ConnectionSlots that made it share one Shared block, guarded by its mutex,
 * holding the counts of places, addresses and user names. take() reserves a place and files the
 * new slot as idle under its address. logged_in and begin_work take a slot out of the idle set,
 * end_work puts a slot that is not logged in back, and the destructor returns the place and the
 * user count. An eviction releases the victim's place under the lock, then posts interrupt to the
 * victim's executor.
 */
#include "net/connection_slots.hpp"

#include <boost/asio/post.hpp>

namespace corvane::net {

struct ConnectionSlot::Shared {
    struct Address {
        std::size_t held = 0;
        // Keyed by accept order, so begin() is the oldest idle connection of the address.
        std::map<std::uint64_t, ConnectionSlot*> idle;  // by accept order
    };

    std::mutex mutex;
    ConnectionSlots::Limits limits;
    std::size_t used = 0;
    std::uint64_t next_order = 0;
    std::unordered_map<std::string, Address> addresses;
    std::unordered_map<std::string, std::size_t> users;  // logged-in connections per name

    void set_idle(ConnectionSlot& slot, bool idle) {
        auto& map = addresses[slot.address_].idle;
        if (idle)
            map.emplace(slot.order_, &slot);
        else
            map.erase(slot.order_);
    }

    // Gives up the place of `slot`.
    void release(ConnectionSlot& slot) {
        // Cleared so that the destructor does not give the place back a second time.
        slot.holds_place_ = false;
        --used;
        auto it = addresses.find(slot.address_);
        it->second.idle.erase(slot.order_);
        // The address entry goes once its last place is gone, so the map holds only addresses with
        // places.
        if (--it->second.held == 0) addresses.erase(it);
    }

    // The oldest idle connection of the address that holds the most idle
    // ones (of two such addresses, the one whose oldest is older).
    ConnectionSlot* eviction_victim() const {
        const Address* most = nullptr;
        for (const auto& [address, a] : addresses) {
            if (a.idle.empty()) continue;
            // Example: A has idle orders {3,7} and B has {2,9}. The sizes tie, B's oldest (2) is
            // older than A's (3), so slot 2 is chosen.
            if (!most || a.idle.size() > most->idle.size() ||
                (a.idle.size() == most->idle.size() && a.idle.begin()->first < most->idle.begin()->first))
                most = &a;
        }
        return most ? most->idle.begin()->second : nullptr;
    }
};

ConnectionSlot::~ConnectionSlot() {
    std::lock_guard lock(shared_->mutex);
    // An evicted slot already gave back its place inside take().
    if (holds_place_) shared_->release(*this);
    if (!user_.empty()) {
        auto it = shared_->users.find(user_);
        if (--it->second == 0) shared_->users.erase(it);
    }
}

bool ConnectionSlot::logged_in(const std::string& user) {
    std::lock_guard lock(shared_->mutex);
    // A slot that lost its place cannot log in.
    if (!holds_place_) return false;
    const std::size_t per_user = shared_->limits.per_user;
    // Logging in again under the same name counts nothing new.
    if (!user.empty() && user_ != user) {
        auto& count = shared_->users[user];
        if (per_user > 0 && count >= per_user) {
            if (count == 0) shared_->users.erase(user);
            return false;
        }
        ++count;
        user_ = user;
    }
    // The slot leaves the idle set only on its first step out of idleness.
    if (!logged_in_ && !working_) shared_->set_idle(*this, false);
    logged_in_ = true;
    return true;
}

bool ConnectionSlot::begin_work() {
    std::lock_guard lock(shared_->mutex);
    // The flag is read under the lock, so no work can begin after take() has released this place.
    if (evicted_.load()) return false;
    if (!working_ && !logged_in_) shared_->set_idle(*this, false);
    working_ = true;
    return true;
}

void ConnectionSlot::end_work() {
    std::lock_guard lock(shared_->mutex);
    if (working_ && !logged_in_ && holds_place_) shared_->set_idle(*this, true);
    working_ = false;
}

void ConnectionSlot::interrupt() {
    if (cancel_) cancel_();
    if (wake_) wake_();
}

ConnectionSlots::ConnectionSlots(Limits limits) : shared_(std::make_shared<ConnectionSlot::Shared>()) {
    shared_->limits = limits;
}

std::shared_ptr<ConnectionSlot> ConnectionSlots::take(const boost::asio::any_io_executor& ex,
                                                      const std::string& address) {
    // Cleared before any early return, so that a refused slot's destructor gives back no place.
    std::shared_ptr<ConnectionSlot> slot(new ConnectionSlot(shared_, ex, address));
    slot->holds_place_ = false;
    std::weak_ptr<ConnectionSlot> victim;
    boost::asio::any_io_executor victim_ex;
    {
        std::lock_guard lock(shared_->mutex);
        const auto& limits = shared_->limits;
        // The per-address bound is checked first, so a client past its bound never evicts anyone.
        if (auto a = shared_->addresses.find(address);
            limits.per_address > 0 && a != shared_->addresses.end() && a->second.held >= limits.per_address)
            return nullptr;
        if (shared_->used >= limits.total) {
            ConnectionSlot* oldest = limits.eviction == Eviction::OldestIdle ? shared_->eviction_victim() : nullptr;
            if (!oldest) return nullptr;
            // The newcomer takes the place.
            shared_->release(*oldest);
            oldest->evicted_.store(true);
            // A weak reference keeps the post from holding the victim alive; if the victim is
            // gone, nothing is interrupted.
            victim = oldest->weak_from_this();
            victim_ex = oldest->ex_;
        }
        ++shared_->used;
        slot->holds_place_ = true;
        slot->order_ = shared_->next_order++;
        ++shared_->addresses[address].held;
        // A new connection starts idle and can be evicted before it logs in.
        shared_->set_idle(*slot, true);
    }
    // The posting happens outside the lock; cancel_ and wake_ then run on the victim's own
    // executor.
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

std::size_t ConnectionSlots::held_by(const std::string& address) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->addresses.find(address);
    // An address holding no places has no entry, so it counts 0.
    return it == shared_->addresses.end() ? 0 : it->second.held;
}

}  // namespace corvane::net
