/*
 * Exercises DynamicStore through several sessions in one process: shared values, change
 * notifications, conditional replacement, the observer, the history and the lifetime of a session.
 * Notifications arrive on a run loop in a second thread, either inside Watcher or in a thread that
 * the test starts itself, and are handed back through a mutex or promises. The store's state is
 * shared by the process, so the fixture resets it before and after each test.
 */
#include <chrono>
#include <condition_variable>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "platform/dynamicstore.h"

namespace {

using namespace std::chrono_literals;
using QD::Platform::Dictionary;
using QD::Platform::DynamicStore;
using QD::Platform::Ref;
using QD::Platform::RunLoop;
using QD::Platform::RunLoopSource;
using nlohmann::json;

// Collects the change callbacks of a session whose source runs on a thread of its own.
class Watcher {
public:
    explicit Watcher(const char* name) {
        store_ = Ref<DynamicStore>::adopt(DynamicStore::create(name, &Watcher::changed, this));
        auto source = Ref<RunLoopSource>::adopt(store_->createRunLoopSource());
        std::promise<RunLoop*> loop;
        // The thread holds its own reference to the source. It hands over the loop after adding
        // the source, so by the time the constructor returns, a notification has somewhere to go
        // and the destructor has a loop to stop.
        thread_ = std::thread([&loop, source] {
            RunLoop::current()->addSource(source.get());
            loop.set_value(RunLoop::current());
            RunLoop::run();
        });
        loop_ = loop.get_future().get();
    }
    // The join ends the callbacks before the mutex, the condition variable and calls_ that they
    // use are destroyed.
    ~Watcher() {
        loop_->stop();
        thread_.join();
    }

    DynamicStore* store() const { return store_.get(); }

    // The keys of the next callback, or nothing within the time.
    std::optional<std::vector<std::string>> next(std::chrono::milliseconds wait = 10s) {
        // Takes the oldest callback first, and returns without waiting if one is already queued.
        // The long default bounds a failing test; a passing one wakes as soon as the callback has
        // run.
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, wait, [this] { return !calls_.empty(); })) {
            return std::nullopt;
        }
        auto keys = calls_.front();
        calls_.erase(calls_.begin());
        return keys;
    }

private:
    // Runs on the loop's thread; info is the this pointer given to create.
    static void changed(DynamicStore* store, const std::vector<std::string>& keys, void* info) {
        auto* self = static_cast<Watcher*>(info);
        EXPECT_EQ(store, self->store_.get());
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(keys);
        self->cv_.notify_all();
    }

    Ref<DynamicStore> store_;
    std::thread thread_;
    RunLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    // One entry per callback, oldest first, guarded by mutex_.
    std::vector<std::vector<std::string>> calls_;
};

class DynamicStoreTest : public ::testing::Test {
protected:
    // Runs after key_ and other_ have been constructed, so reset has to leave an existing session
    // usable.
    void SetUp() override { DynamicStore::reset(); }
    void TearDown() override { DynamicStore::reset(); }

    Ref<DynamicStore::Key> key_ = Ref<DynamicStore::Key>::adopt(DynamicStore::createProxiesKey());
    Ref<DynamicStore> other_ = Ref<DynamicStore>::adopt(DynamicStore::create("other", nullptr, nullptr));
};

TEST_F(DynamicStoreTest, ValuesAreSharedBetweenSessionsAndRemovable) {
    auto mine = Ref<DynamicStore>::adopt(DynamicStore::create("mine", nullptr, nullptr));
    EXPECT_EQ(mine->copyValue(key_.get()), nullptr);
    auto value = Ref<Dictionary>::adopt(Dictionary::create({{"HTTPEnable", 1}, {"HTTPProxy", "10.0.0.1"}}));
    ASSERT_TRUE(other_->setValue(key_.get(), value.get()));
    // A null value is refused, not treated as a removal, and leaves no history entry: the two
    // counted below are the write and the later removal.
    EXPECT_FALSE(other_->setValue(key_.get(), nullptr));
    auto read = Ref<const Dictionary>::adopt(mine->copyValue(key_.get()));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->contents(), value->contents());
    EXPECT_TRUE(read->contents()["HTTPEnable"].is_number());
    ASSERT_TRUE(mine->removeValue(key_.get()));
    EXPECT_EQ(other_->copyValue(key_.get()), nullptr);
    EXPECT_EQ(read->contents()["HTTPProxy"], "10.0.0.1");  // a copy outlives the removal

    auto history = DynamicStore::history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].session, "other");
    EXPECT_EQ(history[0].value, value->contents());
    EXPECT_EQ(history[1].session, "mine");
    EXPECT_FALSE(history[1].value.has_value());
    // A dictionary needs a JSON object at the top, so an array is rejected.
    EXPECT_THROW(Dictionary::create(json::array()), std::invalid_argument);
}

TEST_F(DynamicStoreTest, WatchedKeysNotifyEveryWriterUntilNotificationsAreSwitchedOff) {
    Watcher watcher("watcher");
    auto value = Ref<Dictionary>::adopt(Dictionary::create({{"a", 1}}));
    other_->setValue(key_.get(), value.get());
    // A notification is signalled inside the write and delivered within microseconds: 100 ms show
    // a wrong one on an idle machine, and load can only hide it, never fail a correct store.
    EXPECT_FALSE(watcher.next(100ms)) << "nothing is watched yet";

    watcher.store()->setNotificationKeys({key_.get()});
    // The same value is already stored, so this also shows that a write notifies even if it
    // changes nothing.
    other_->setValue(key_.get(), value.get());
    EXPECT_EQ(watcher.next(), std::vector<std::string>{key_->text()});
    watcher.store()->setValue(key_.get(), value.get());  // its own write as well
    EXPECT_EQ(watcher.next(), std::vector<std::string>{key_->text()});
    other_->removeValue(key_.get());
    EXPECT_EQ(watcher.next(), std::vector<std::string>{key_->text()});

    watcher.store()->setNotificationKeys({});
    other_->setValue(key_.get(), value.get());
    EXPECT_FALSE(watcher.next(100ms));  // 100 ms: as above
}

// What a test waits for before it acts on a quiet store: a notification counts as delivered only
// once its session's callback has returned.
TEST_F(DynamicStoreTest, ANotificationIsDeliveredOnlyWhenItsCallbackHasReturned) {
    // entered tells the test that the callback has begun and release lets it return, which holds
    // the callback open while the test looks at the store. A second notification would set entered
    // again and throw, so the test writes once while the key is watched.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Gate {
        std::promise<void>* entered;
        std::shared_future<void> released;
    } gate{&entered, released};
    auto session = Ref<DynamicStore>::adopt(DynamicStore::create(
        "slow",
        [](DynamicStore*, const std::vector<std::string>&, void* info) {
            auto* gate = static_cast<Gate*>(info);
            gate->entered->set_value();
            gate->released.wait();
        },
        &gate));
    session->setNotificationKeys({key_.get()});
    auto value = Ref<Dictionary>::adopt(Dictionary::create({{"a", 1}}));
    EXPECT_TRUE(DynamicStore::notificationsDelivered());
    // No run loop serves the session yet, so this notification has to stay pending until the
    // source is created and added below.
    other_->setValue(key_.get(), value.get());
    EXPECT_FALSE(DynamicStore::notificationsDelivered()) << "waiting for the run loop";

    auto source = Ref<RunLoopSource>::adopt(session->createRunLoopSource());
    std::promise<RunLoop*> loop;
    std::thread thread([&loop, source] {
        RunLoop::current()->addSource(source.get());
        loop.set_value(RunLoop::current());
        RunLoop::run();
    });
    RunLoop* runLoop = loop.get_future().get();
    entered.get_future().wait();
    EXPECT_FALSE(DynamicStore::notificationsDelivered()) << "the callback is still running";
    release.set_value();
    // Polls, because the callback returns on the other thread some time after the release.
    EXPECT_TRUE(QD::Test::eventually([] { return DynamicStore::notificationsDelivered(); }));
    // The loop is stopped and its thread joined before gate and the promises, which the callback
    // and the thread use by address, go out of scope.
    runLoop->stop();
    thread.join();
}

TEST_F(DynamicStoreTest, AReplacementWritesOnlyOverTheValueItWasMadeFrom) {
    Watcher watcher("watcher");
    watcher.store()->setNotificationKeys({key_.get()});
    auto first = Ref<Dictionary>::adopt(Dictionary::create({{"a", 1}}));
    auto second = Ref<Dictionary>::adopt(Dictionary::create({{"a", 2}}));
    auto equalToFirst = Ref<Dictionary>::adopt(Dictionary::create({{"a", 1}}));

    // Absent is a value to expect too, and a different dictionary with equal contents matches.
    EXPECT_FALSE(other_->replaceValue(key_.get(), first.get(), second.get()));
    ASSERT_TRUE(other_->replaceValue(key_.get(), nullptr, first.get()));
    EXPECT_EQ(watcher.next(), std::vector<std::string>{key_->text()});
    // {"a": 1} is stored now, so expecting absence fails, and so does expecting {"a": 2}.
    EXPECT_FALSE(other_->replaceValue(key_.get(), nullptr, second.get()));
    EXPECT_FALSE(other_->replaceValue(key_.get(), second.get(), second.get()));
    ASSERT_TRUE(other_->replaceValue(key_.get(), equalToFirst.get(), second.get()));
    EXPECT_EQ(watcher.next(), std::vector<std::string>{key_->text()});
    // A null value removes.
    ASSERT_TRUE(other_->replaceValue(key_.get(), second.get(), nullptr));
    EXPECT_EQ(other_->copyValue(key_.get()), nullptr);
    EXPECT_EQ(watcher.next(), std::vector<std::string>{key_->text()});

    // Failed replacements left no trace: three writes, and no further notification.
    const auto history = DynamicStore::history();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].value, first->contents());
    EXPECT_EQ(history[1].value, second->contents());
    EXPECT_FALSE(history[2].value);
    EXPECT_FALSE(watcher.next(100ms));  // 100 ms: as above
}

TEST_F(DynamicStoreTest, TheObserverSeesEveryOperationOfEverySessionOnItsThread) {
    std::vector<std::pair<std::string, DynamicStore::Operation>> seen;
    const auto thread = std::this_thread::get_id();
    DynamicStore::setObserver([&](const DynamicStore& session, DynamicStore::Operation operation) {
        EXPECT_EQ(std::this_thread::get_id(), thread);
        // Recorded before the write below, which calls this observer again: the inner call finds
        // two entries and does not write, which ends the recursion.
        seen.emplace_back(session.name(), operation);
        // Called outside the store's lock: acting as another party from here does not deadlock.
        if (seen.size() == 1) {
            other_->setValue(key_.get(), Ref<Dictionary>::adopt(Dictionary::create({{"b", 1}})).get());
        }
    });
    auto mine = Ref<DynamicStore>::adopt(DynamicStore::create("mine", nullptr, nullptr));
    Ref<const Dictionary>::adopt(mine->copyValue(key_.get()));
    mine->setNotificationKeys({key_.get()});
    // Fails, as other has stored {"b": 1} by now, yet the observer is told of the attempt as a
    // Write.
    mine->replaceValue(key_.get(), nullptr, Ref<Dictionary>::adopt(Dictionary::create({{"a", 1}})).get());
    // The observer captures locals by reference and must be gone before they are. The removal that
    // follows is therefore missing from seen but present in the history.
    DynamicStore::setObserver({});
    mine->removeValue(key_.get());

    using Op = DynamicStore::Operation;
    // Creating a session is not reported. The write by other comes second because the observer
    // makes it while handling the first read.
    const std::vector<std::pair<std::string, Op>> expected = {
        {"mine", Op::Read}, {"other", Op::Write}, {"mine", Op::Watch}, {"mine", Op::Write}};
    EXPECT_EQ(seen, expected);
    // The replacement expected nothing under the key, but the other party's write was there.
    const auto history = DynamicStore::history();
    // The write by other and the removal by mine; the failed replacement adds no entry.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].session, "other");
    EXPECT_EQ(history[1].session, "mine");
}

TEST_F(DynamicStoreTest, TheSourceKeepsItsSessionAlive) {
    auto* store = DynamicStore::create("short", nullptr, nullptr);
    auto* source = store->createRunLoopSource();
    // One reference from create and one held by the source.
    EXPECT_EQ(store->retainCount(), 2u);
    QD::Platform::release(store);
    // store can still be read here because the source holds the last reference.
    EXPECT_EQ(store->retainCount(), 1u);
    QD::Platform::release(source);  // takes the session with it (a leak would show under ASan)
}

}  // namespace
