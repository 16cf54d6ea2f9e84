/*
 * Keeps one key-value store for the whole process, with one mutex that also guards the sessions'
 * watched keys, pending keys and source pointers. A write updates the value and the history, marks
 * the key pending in the sessions that watch it and signals their run loop sources. The thread
 * running the loop then enters deliver, which takes the pending keys and calls the session's
 * callback. Callbacks and the observer run without the mutex, so they may call back into the
 * store.
 */
#include "platform/dynamicstore.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace QD::Platform {

namespace {

// The store all sessions share.
struct Backend {
    std::mutex mutex;
    std::map<std::string, Ref<const Dictionary>> values;
    std::vector<DynamicStore*> sessions;
    std::vector<DynamicStore::Change> history;
    std::shared_ptr<const DynamicStore::Observer> observer;
};

Backend& backend() {
    static Backend* instance = new Backend();  // outlives every session, also at exit
    return *instance;
}

}  // namespace

DynamicStore* DynamicStore::create(std::string name, Callback callback, void* info) {
    auto* store = new DynamicStore(std::move(name), callback, info);
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    b.sessions.push_back(store);
    return store;
}

DynamicStore::DynamicStore(std::string name, Callback callback, void* info)
    : name_(std::move(name)), callback_(callback), info_(info) {}

// The backend lists sessions by raw pointer, so the session leaves the list under the mutex before
// its members go; a change walking the list finishes first.
DynamicStore::~DynamicStore() {
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    std::erase(b.sessions, this);
}

DynamicStore::Key* DynamicStore::createProxiesKey() { return Key::create("Global/Proxies"); }

const Dictionary* DynamicStore::copyValue(const Key* key) const {
    const Dictionary* value = nullptr;
    {
        auto& b = backend();
        std::lock_guard lock(b.mutex);
        if (auto it = b.values.find(key->text()); it != b.values.end()) {
            // Retained while the mutex is held, since a write on another thread could otherwise
            // drop the store's reference first. The caller owns the extra reference.
            value = Platform::retain(it->second.get());
        }
    }
    observed(Operation::Read);
    return value;
}

bool DynamicStore::setValue(const Key* key, const Dictionary* value) {
    // Refused here because change takes a null value as a removal.
    if (value == nullptr) {
        return false;
    }
    change(key->text(), value, std::nullopt);
    observed(Operation::Write);
    return true;
}

bool DynamicStore::removeValue(const Key* key) {
    change(key->text(), nullptr, std::nullopt);
    observed(Operation::Write);
    return true;
}

// A null `expected` demands that the key is absent, and a null `value` removes it. The observer is
// told of a write even when the comparison fails and nothing changes.
bool DynamicStore::replaceValue(const Key* key, const Dictionary* expected, const Dictionary* value) {
    const bool written = change(key->text(), value, expected);
    observed(Operation::Write);
    return written;
}

bool DynamicStore::change(const std::string& key, const Dictionary* value,
                          std::optional<const Dictionary*> expected) {
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    if (expected) {
        const auto it = b.values.find(key);
        const Dictionary* current = it == b.values.end() ? nullptr : it->second.get();
        // With a null on either side the pointers are compared, which match when both are null;
        // otherwise contents decide, so a separate dictionary with equal contents matches.
        const bool same = current == nullptr || *expected == nullptr
                              ? current == *expected
                              : current->contents() == (*expected)->contents();
        if (!same) {
            return false;
        }
    }
    if (value != nullptr) {
        b.values[key] = Ref<const Dictionary>::share(value);
        b.history.push_back({name_, key, value->contents()});
    } else {
        // Removing an absent key still adds a history entry and notifies the watchers.
        b.values.erase(key);
        b.history.push_back({name_, key, std::nullopt});
    }
    for (DynamicStore* session : b.sessions) {
        if (session->watched_.contains(key)) {
            // A key is listed once however often it changes before delivery: two quick writes to
            // it give one callback, which has to read the current value itself.
            if (std::find(session->pending_.begin(), session->pending_.end(), key) ==
                session->pending_.end()) {
                session->pending_.push_back(key);
            }
            // A source being destroyed waits for this mutex in its cancel function before its
            // members go, so the pointer is usable here.
            if (session->source_ != nullptr) {
                session->source_->signal();
            }
        }
    }
    return true;
}

bool DynamicStore::setNotificationKeys(const std::vector<const Key*>& keys) {
    auto& b = backend();
    std::unique_lock lock(b.mutex);
    // Replaces the watched set but leaves keys already pending, which are still delivered.
    watched_.clear();
    for (const Key* key : keys) {
        watched_.insert(key->text());
    }
    lock.unlock();
    observed(Operation::Watch);
    return true;
}

RunLoopSource* DynamicStore::createRunLoopSource() {
    // The perform function holds a reference, so the session lives as long as its source. The
    // cancel function can use the plain pointer because it runs before that reference is released.
    Ref<DynamicStore> self = Ref<DynamicStore>::share(this);
    auto* source = RunLoopSource::create([self] { self->deliver(); },
                                         [store = this](RunLoopSource* gone) {
                                             auto& b = backend();
                                             std::lock_guard lock(b.mutex);
                                             // A later source may have taken the place of this
                                             // one, and must stay registered when the older one
                                             // goes.
                                             if (store->source_ == gone) {
                                                 store->source_ = nullptr;
                                             }
                                         });
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    source_ = source;
    // Changes made before there was a source could signal nothing, so they are signalled now.
    if (!pending_.empty()) {
        source->signal();
    }
    return source;
}

void DynamicStore::deliver() {
    auto& b = backend();
    std::vector<std::string> keys;
    {
        std::lock_guard lock(b.mutex);
        keys.swap(pending_);
        // Set in the same locked step that empties pending_, so notificationsDelivered sees no gap
        // between taking the keys and the end of the callback.
        delivering_ = !keys.empty();
    }
    // Clears the flag on scope exit, also when the callback throws.
    struct Delivered {
        DynamicStore* session;
        ~Delivered() {
            std::lock_guard lock(backend().mutex);
            session->delivering_ = false;
        }
    } delivered{this};
    if (!keys.empty() && callback_ != nullptr) {
        callback_(this, keys, info_);
    }
}

std::vector<DynamicStore::Change> DynamicStore::history() {
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    return b.history;
}

// A session without a source keeps its changed keys pending, which holds this at false.
bool DynamicStore::notificationsDelivered() {
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    return std::none_of(b.sessions.begin(), b.sessions.end(),
                        [](const DynamicStore* session) { return !session->pending_.empty() || session->delivering_; });
}

void DynamicStore::setObserver(Observer observer) {
    auto shared = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    b.observer = std::move(shared);
}

void DynamicStore::observed(Operation operation) const {
    // The shared copy keeps the observer alive through the call even if setObserver replaces it
    // meanwhile.
    std::shared_ptr<const Observer> observer;
    {
        auto& b = backend();
        std::lock_guard lock(b.mutex);
        observer = b.observer;
    }
    if (observer) {
        (*observer)(*this, operation);
    }
}

// Sessions stay registered with their watched and pending keys, and the cleared values cause no
// notification.
void DynamicStore::reset() {
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    b.values.clear();
    b.history.clear();
    b.observer.reset();
}

}  // namespace QD::Platform
