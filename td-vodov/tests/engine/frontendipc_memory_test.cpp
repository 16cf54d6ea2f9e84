// What one control-channel line may cost in memory while it is handled: this binary replaces the
// global allocation functions to keep the peak of the bytes in use.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/logcapture.h"
#include "testkit/recordingfrontend.h"
#include "tindrel/engine/frontendipc.h"

namespace {

std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> peak{0};

void* allocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    const std::size_t now = inUse.fetch_add(::malloc_usable_size(block)) + ::malloc_usable_size(block);
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return block;
}

void release(void* block) noexcept {
    if (block != nullptr) {
        inUse.fetch_sub(::malloc_usable_size(block));
        std::free(block);
    }
}

// The most bytes that `work` had in use at once beyond what was in use before it.
std::size_t peakOf(const std::function<void()>& work) {
    const std::size_t before = inUse.load();
    peak = before;
    work();
    return peak.load() - before;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace {

using nlohmann::json;
using QD::FrontendIPC;
using QD::Testkit::LogCapture;

// `unit` repeated, between `head` and `tail`, to a line of at most `length` bytes.
std::string repeated(std::string_view head, std::string_view unit, std::string_view tail,
                     std::size_t length = FrontendIPC::kMaxLineLength) {
    std::string line(head);
    while (line.size() + unit.size() + tail.size() <= length) {
        line += unit;
    }
    line += tail;
    return line;
}

// `inner` inside as many `open` and `close` as a line of at most `length` bytes holds.
std::string nested(std::string_view open, std::string_view inner, std::string_view close,
                   std::size_t length = FrontendIPC::kMaxLineLength) {
    const std::size_t levels = (length - inner.size()) / (open.size() + close.size());
    std::string line;
    line.reserve(length);
    for (std::size_t i = 0; i < levels; ++i) {
        line += open;
    }
    line += inner;
    for (std::size_t i = 0; i < levels; ++i) {
        line += close;
    }
    return line;
}

TEST(FrontendIPCMemory, TheMeasureSeesWhatALineCosts) {
    // A line within the bounds, with many values: the measure sees the parsed message.
    const std::string line = R"({"args":)" + repeated("[", R"("some text in a string that is long",)", "1]", 64 * 1024) +
                             R"(,"cmd":"a"})";
    QD::Testkit::RecordingFrontend ipc;
    std::size_t values = 0;
    ipc.addCallback("a", [&](const QD::SecretJson& args) {
        values = args.size();
        return true;
    });
    const std::size_t cost = peakOf([&] { ipc.handleMessage(line); });
    ASSERT_GT(values, 1000u);
    EXPECT_GT(cost, values * sizeof(QD::SecretJson));
}

// What a line may cost at most, in bytes per byte of the line. The allocator's own rounding is
// counted: the blocks of a parsed message are small.
constexpr std::size_t kMostBytesPerByte = 12;

TEST(FrontendIPCMemory, ALineCostsASmallMultipleOfItsSizeWhateverItHolds) {
    // Each line is as long as a line may be, and builds values as cheaply in text as JSON allows.
    struct Case {
        const char* what;
        std::string line;
        const char* warning;  // what the line is dropped for
    };
    const std::vector<Case> cases = {
        {"arrays opened and never closed", std::string(FrontendIPC::kMaxLineLength, '['), "nested deeper than"},
        {"nested arrays", nested("[", "", "]"), "nested deeper than"},
        {"nested objects", nested(R"({"a":)", "1", "}"), "nested deeper than"},
        {"nested arrays as a command's args", R"({"args":)" + nested("[", "", "]", FrontendIPC::kMaxLineLength - 30) +
                                                   R"(,"cmd":"a"})",
         "nested deeper than"},
        {"empty objects in an array", repeated("[", "{},", "{}]"), "values"},
        {"empty arrays in an array", repeated("[", "[],", "[]]"), "values"},
        {"empty strings in an array", repeated("[", R"("",)", R"(""])"), "values"},
        {"numbers in an array", repeated("[", "0,", "0]"), "values"},
        {"arrays of one object in an array", repeated("[", "[{}],", "[{}]]"), "values"},
        {"objects as a command's args", R"({"cmd":"a","args":)" + repeated("[", "{},", "{}]", FrontendIPC::kMaxLineLength - 30) + "}",
         "values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.line.size(), FrontendIPC::kMaxLineLength);
        QD::Testkit::RecordingFrontend ipc;
        int handled = 0;
        ipc.addCallback("a", [&](const QD::SecretJson&) {
            ++handled;
            return true;
        });
        LogCapture log;
        const std::string line = c.line + "\n";
        const std::size_t cost = peakOf([&] { ipc.queueReceivedData(line); });
        // The line is kept and copied while it is handled (two bytes per byte); what it holds may
        // cost a few times more before it is refused. Unbounded, a line of '[' took over 50.
        EXPECT_LE(cost, kMostBytesPerByte * c.line.size()) << cost / c.line.size() << " bytes per byte of the line";
        EXPECT_EQ(handled, 0);
        const auto warnings = log.messages("Warning");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("FrontendIPC: Dropping a line of " + std::to_string(c.line.size()) + " bytes", 0), 0u)
            << warnings[0];
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
        EXPECT_LE(warnings[0].size(), 120u);
        // The channel goes on with the next line.
        ipc.queueReceivedData(R"({"cmd":"a","args":{}})" "\n");
        EXPECT_EQ(handled, 1);
    }
}

}  // namespace
