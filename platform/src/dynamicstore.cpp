#include "platform/dynamicstore.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace QD::Platform {

namespace {

// The store all sessions share.
struct Backend {
    std::mutex mutex;
    std::map<std::string, Ref<const Dictionary>> values;
    std::vector<DynamicStore*> sessions;
    std::vector<DynamicStore::Change> history;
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

DynamicStore::~DynamicStore() {
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    std::erase(b.sessions, this);
}

DynamicStore::Key* DynamicStore::createProxiesKey() { return Key::create("Global/Proxies"); }

const Dictionary* DynamicStore::copyValue(const Key* key) const {
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    auto it = b.values.find(key->text());
    if (it == b.values.end()) {
        return nullptr;
    }
    return Platform::retain(it->second.get());
}

bool DynamicStore::setValue(const Key* key, const Dictionary* value) {
    if (value == nullptr) {
        return false;
    }
    changed(key->text(), value);
    return true;
}

bool DynamicStore::removeValue(const Key* key) {
    changed(key->text(), nullptr);
    return true;
}

void DynamicStore::changed(const std::string& key, const Dictionary* value) {
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    if (value != nullptr) {
        b.values[key] = Ref<const Dictionary>::share(value);
        b.history.push_back({name_, key, value->contents()});
    } else {
        b.values.erase(key);
        b.history.push_back({name_, key, std::nullopt});
    }
    for (DynamicStore* session : b.sessions) {
        if (session->watched_.contains(key)) {
            if (std::find(session->pending_.begin(), session->pending_.end(), key) ==
                session->pending_.end()) {
                session->pending_.push_back(key);
            }
            if (session->source_ != nullptr) {
                session->source_->signal();
            }
        }
    }
}

bool DynamicStore::setNotificationKeys(const std::vector<const Key*>& keys) {
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    watched_.clear();
    for (const Key* key : keys) {
        watched_.insert(key->text());
    }
    return true;
}

RunLoopSource* DynamicStore::createRunLoopSource() {
    Ref<DynamicStore> self = Ref<DynamicStore>::share(this);
    auto* source = RunLoopSource::create([self] { self->deliver(); },
                                         [store = this](RunLoopSource* gone) {
                                             auto& b = backend();
                                             std::lock_guard lock(b.mutex);
                                             if (store->source_ == gone) {
                                                 store->source_ = nullptr;
                                             }
                                         });
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    source_ = source;
    if (!pending_.empty()) {
        source->signal();
    }
    return source;
}

void DynamicStore::deliver() {
    std::vector<std::string> keys;
    {
        auto& b = backend();
        std::lock_guard lock(b.mutex);
        keys.swap(pending_);
    }
    if (!keys.empty() && callback_ != nullptr) {
        callback_(this, keys, info_);
    }
}

std::vector<DynamicStore::Change> DynamicStore::history() {
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    return b.history;
}

void DynamicStore::reset() {
    auto& b = backend();
    std::lock_guard lock(b.mutex);
    b.values.clear();
    b.history.clear();
}

}  // namespace QD::Platform
