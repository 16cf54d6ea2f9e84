#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dictionary.h"
#include "platform/object.h"
#include "platform/runloop.h"

namespace QD::Platform {

// A session with the process-wide store of system settings (an in-memory store here). Sessions
// read and write dictionaries under keys and hear, through a run-loop source, about writes to
// the keys that they watch, their own writes included. Other parties are simply other sessions:
// tests write through a session of their own to play one.
class DynamicStore final : public Object {
public:
    // A store key.
    class Key final : public Object {
    public:
        static Key* create(std::string text) { return new Key(std::move(text)); }
        const std::string& text() const noexcept { return text_; }

    private:
        explicit Key(std::string text) : text_(std::move(text)) {}
        const std::string text_;
    };

    // Called on the run loop of the session's source with the keys written since the last call.
    using Callback = void (*)(DynamicStore* store, const std::vector<std::string>& changedKeys, void* info);

    // A new session; `callback` may be null. The caller owns the returned reference.
    static DynamicStore* create(std::string name, Callback callback, void* info);

    // The key of the system-wide proxy settings. The caller owns the returned reference.
    static Key* createProxiesKey();

    // The value under `key`, or null; the caller owns the returned reference.
    const Dictionary* copyValue(const Key* key) const;
    bool setValue(const Key* key, const Dictionary* value);
    bool removeValue(const Key* key);
    // Writes `value` under `key` (removes the key when `value` is null) only while the key still
    // holds a value equal to `expected` (no value, when `expected` is null), and returns whether it
    // did. A session that writes what it made of a value it read this way never overwrites a write
    // that another session made in between: the replacement fails instead.
    bool replaceValue(const Key* key, const Dictionary* expected, const Dictionary* value);
    // Replaces the set of watched keys; an empty list watches nothing.
    bool setNotificationKeys(const std::vector<const Key*>& keys);
    // The session's source of change notifications (one per session). The source keeps the
    // session alive. The caller owns the returned reference.
    RunLoopSource* createRunLoopSource();

    const std::string& name() const noexcept { return name_; }

    // What the store was asked to do, in order, for tests: every write (value set) and removal
    // (value empty), by session name.
    struct Change {
        std::string session;
        std::string key;
        std::optional<nlohmann::json> value;
    };
    static std::vector<Change> history();
    // For tests: whether every notification raised so far has been handled, none still waiting for
    // its session's run loop and no session's callback still running.
    static bool notificationsDelivered();
    // Forgets every value, the history and the observer. Sessions stay.
    static void reset();

    // For tests: called on the calling thread after every read, write (or attempted replacement)
    // and change of watched keys that any session makes, outside the store's lock, so that a test
    // can act as another party at exactly that point of a session's work. Empty removes it.
    enum class Operation { Read, Write, Watch };
    using Observer = std::function<void(const DynamicStore& session, Operation operation)>;
    static void setObserver(Observer observer);

private:
    DynamicStore(std::string name, Callback callback, void* info);
    ~DynamicStore() override;
    // Writes (or with a null `value` removes) unless `expected` is given and the key holds
    // something else; returns whether it wrote.
    bool change(const std::string& key, const Dictionary* value, std::optional<const Dictionary*> expected);
    void observed(Operation operation) const;
    void deliver();

    const std::string name_;
    const Callback callback_;
    void* const info_;
    // Guarded by the store's process-wide mutex.
    std::set<std::string> watched_;
    std::vector<std::string> pending_;
    bool delivering_ = false;
    RunLoopSource* source_ = nullptr;
};

}  // namespace QD::Platform
