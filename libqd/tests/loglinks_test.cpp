// The log never writes where a symbolic link, or another user who can change its folder, points
// it, and what another user puts in its way in a shared folder leaves it without a file only
// while it lasts, and never without a word. Runs as root, each case on a thread of its own in a
// private mount namespace with a fresh tmpfs, so that nothing outside the test is touched
// whatever the log does.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qd/log.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `f` with a tmpfs of its own mounted at a new folder, on a thread in a private mount
// namespace; the folder is gone afterwards. Returns what went wrong with the set-up.
std::string inPrivateTmpfs(const std::function<void(const fs::path&)>& f) {
    char pattern[] = "/tmp/tindrel-loglinks-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return std::string("mkdtemp: ") + std::strerror(errno);
    }
    const fs::path root = pattern;
    std::string failure;
    std::thread isolated([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            failure = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
            failure = std::string("mount: ") + std::strerror(errno);
            return;
        }
        f(root);
        // The log lets go of the folder before the namespace, and the tmpfs with it, goes.
        std::lock_guard lock(QD::Log::log_mutex);
        QD::Log::log_stream.close();
        ::close(std::exchange(QD::Log::log_directory, -1));
    });
    isolated.join();
    fs::remove(root);
    return failure;
}

class LogLinks : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
    }
    // A folder whose file "precious" the log must leave alone.
    static fs::path makeVictim(const fs::path& root) {
        const fs::path victim = root / "victim";
        fs::create_directory(victim);
        std::ofstream(victim / "precious") << "precious";
        return victim;
    }
    // The log's folder, made as a program would: ours, mode 0755.
    static fs::path makeLogFolder(const fs::path& root) {
        const fs::path logs = root / "logs";
        fs::create_directory(logs);
        fs::permissions(logs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return logs;
    }
};

TEST_F(LogLinks, AFolderThatIsALinkIsRefused) {
    ASSERT_EQ(inPrivateTmpfs([](const fs::path& root) {
                  const fs::path victim = makeVictim(root);
                  fs::create_directory_symlink(victim, root / "logs");
                  QD::Log::init("td-vodov", QD::Log::Debug, false, (root / "logs").string());
                  QD_LOG(QD::Log::Info, "a line");
                  EXPECT_FALSE(fs::exists(victim / "td-vodov.log"));
                  EXPECT_FALSE(QD::Log::log_stream.is_open());
                  EXPECT_TRUE(fs::is_symlink(root / "logs"));
              }),
              "");
}

TEST_F(LogLinks, ALinkInPlaceOfTheFileIsMovedAsideNotFollowed) {
    ASSERT_EQ(inPrivateTmpfs([](const fs::path& root) {
                  const fs::path victim = makeVictim(root);
                  const fs::path logs = makeLogFolder(root);
                  struct Case {
                      const char* name;
                      fs::path target;
                  };
                  // A dangling link would have its target made, a link to a file would truncate it.
                  for (const Case& c : {Case{"dangling", victim / "created"}, Case{"to a file", victim / "precious"}}) {
                      SCOPED_TRACE(c.name);
                      fs::remove(logs / "td-vodov.log");
                      fs::create_symlink(c.target, logs / "td-vodov.log");
                      QD::Log::init("td-vodov", QD::Log::Debug, false, logs.string());
                      QD_LOG(QD::Log::Info, "a line");
                      EXPECT_FALSE(fs::exists(victim / "created"));
                      EXPECT_EQ(readFile(victim / "precious"), "precious");
                      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs / "td-vodov.log")));
                      EXPECT_NE(readFile(logs / "td-vodov.log").find("a line"), std::string::npos);
                  }
              }),
              "");
}

TEST_F(LogLinks, ALinkPlantedWhileTheLogRotatesNeverWins) {
    ASSERT_EQ(inPrivateTmpfs([](const fs::path& root) {
                  const fs::path victim = makeVictim(root);
                  const fs::path logs = makeLogFolder(root);
                  const std::string file = (logs / "td-vodov.log").string();
                  const std::string target = (victim / "precious").string();
                  // Puts a link in the file's place again and again, whatever holds the name,
                  // so that links meet the log between moving the file aside and opening the new
                  // one.
                  std::atomic<bool> stop{false};
                  std::atomic<int> planted{0};
                  std::thread planter([&] {
                      const std::string spare = file + ".spare";
                      while (!stop.load()) {
                          if (::symlink(target.c_str(), spare.c_str()) == 0 &&
                              ::rename(spare.c_str(), file.c_str()) == 0) {
                              ++planted;
                          }
                      }
                  });
                  // Both ways a new file begins: a start, and a file that reached its size (the
                  // count of its bytes set just short of it, so that the next line rotates).
                  QD::Log::init("td-vodov", QD::Log::Debug, false, logs.string());
                  for (int i = 0; i < 2000; ++i) {
                      if (i % 2 == 0) {
                          QD::Log::init("td-vodov", QD::Log::Debug, false, logs.string());
                      } else {
                          std::lock_guard lock(QD::Log::log_mutex);
                          QD::Log::log_size = QD::Log::kMaxFileSize - 1;
                      }
                      QD_LOG(QD::Log::Info, "rotation {}", i);
                  }
                  stop = true;
                  planter.join();
                  EXPECT_GT(planted.load(), 0);
                  EXPECT_EQ(readFile(victim / "precious"), "precious");
              }),
              "");
}

TEST_F(LogLinks, AFolderThatOthersCanWriteIsRefusedUnlessItIsOursAndSticky) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool used;
    };
    const std::vector<Case> cases = {
        {"ours, 0755", 0755, 0, true},
        {"ours, 0700", 0700, 0, true},
        {"ours, sticky and writable by all", 01777, 0, true},
        {"ours, writable by all", 0777, 0, false},
        {"ours, writable by the group", 0775, 0, false},
        {"another user's, 0755", 0755, kOtherUser, false},
        {"another user's, sticky and writable by all", 01777, kOtherUser, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(inPrivateTmpfs([&](const fs::path& root) {
                      const fs::path logs = makeLogFolder(root);
                      ASSERT_EQ(::chown(logs.c_str(), c.owner, 0), 0);
                      ASSERT_EQ(::chmod(logs.c_str(), c.mode), 0);
                      QD::Log::init("td-vodov", QD::Log::Debug, false, logs.string());
                      QD_LOG(QD::Log::Info, "a line");
                      EXPECT_EQ(QD::Log::log_stream.is_open(), c.used);
                      EXPECT_EQ(fs::exists(logs / "td-vodov.log"), c.used);
                  }),
                  "");
    }
}

// The node may run as a user, in a folder that is that user's, where files of earlier runs as
// root are left: those are moved aside like the log's own, not taken for another user's.
TEST_F(LogLinks, AUsersLogMovesAsideTheFileOfAnEarlierRunAsRoot) {
    ASSERT_EQ(inPrivateTmpfs([](const fs::path& root) {
                  const fs::path logs = makeLogFolder(root);
                  ASSERT_EQ(::chown(logs.c_str(), kOtherUser, kOtherUser), 0);
                  std::ofstream(logs / "td-vodov.log") << "an earlier run as root\n";
                  // This thread alone becomes the user (the raw call changes the calling thread
                  // only), and root again afterwards.
                  ASSERT_EQ(::syscall(SYS_setresuid, -1, kOtherUser, -1), 0);
                  QD::Log::init("td-vodov", QD::Log::Debug, false, logs.string());
                  QD_LOG(QD::Log::Info, "a line of the user's node");
                  const bool unavailable = QD::Log::unavailable().has_value();
                  struct stat info {};
                  const int statResult = ::lstat((logs / "td-vodov.log").c_str(), &info);
                  ASSERT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
                  EXPECT_FALSE(unavailable);
                  ASSERT_EQ(statResult, 0);
                  EXPECT_EQ(info.st_uid, kOtherUser);
                  EXPECT_EQ(readFile(logs / "td-vodov.log.prev"), "an earlier run as root\n");
                  EXPECT_NE(readFile(logs / "td-vodov.log").find("a line of the user's node"), std::string::npos);
              }),
              "");
}

// What another local user can put in the log's way in a folder that is ours and shared with
// everyone (sticky, mode 01777): folders, files and links of their own at the log's two names,
// made before a start or in the moment between moving the file aside and making the new one.
// Each leaves the log without a file: that is said once, on standard error and in
// Log::unavailable, however many lines and rotation points pass; whatever was planted, and the
// log's own previous file, is left as it is; and once the obstacle has gone the log has its file
// again at the next rotation point, which a log without a file reaches by counting the bytes of
// the lines it drops.
class LogObstacles : public LogLinks {
protected:
    enum class When { BeforeFirstStart, BeforeRestart, BetweenMoveAndOpen };

    // Made as root and handed to the other user, as if they had made it.
    static void theirs(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path; }
    static void theirFolder(const fs::path& path, bool withContent) {
        fs::create_directory(path);
        theirs(path);
        if (withContent) {
            std::ofstream(path / "keep") << "theirs";
            theirs(path / "keep");
        }
    }
    static void theirFile(const fs::path& path) {
        std::ofstream(path) << "theirs";
        theirs(path);
    }

    // The bytes that the log counts for a Debug line with `message`.
    static std::uintmax_t lineSize(const std::string& message) {
        return QD::Log::formatLine(std::chrono::system_clock::now(), QD::Log::Debug, message).size();
    }
    static void rotationPointAtTheNextLine() {
        std::lock_guard lock(QD::Log::log_mutex);
        QD::Log::log_size = QD::Log::kMaxFileSize - 1;
    }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    // What the log writes to standard error, while it lives.
    class StderrCapture {
    public:
        StderrCapture() : previous_(std::cerr.rdbuf(text_.rdbuf())) {}
        ~StderrCapture() { std::cerr.rdbuf(previous_); }
        StderrCapture(const StderrCapture&) = delete;
        StderrCapture& operator=(const StderrCapture&) = delete;
        std::string str() const { return text_.str(); }

    private:
        std::stringstream text_;
        std::streambuf* previous_;
    };

    // What a race plants; the hook can carry no state of its own.
    static inline std::function<void()> planter;
};

TEST_F(LogObstacles, EachIsSaidOnceAndTheLogComesBackAtTheNextRotationPointAfterItHasGone) {
    struct Row {
        const char* name;
        When when;
        // Plants the obstacle in the log's folder; checks that it is still there, untouched.
        std::function<void(const fs::path&)> plant;
        std::function<void(const fs::path&)> intact;
    };
    const auto file = [](const fs::path& logs) { return logs / "td-vodov.log"; };
    const auto previous = [](const fs::path& logs) { return logs / "td-vodov.log.prev"; };
    const auto folderIntact = [](fs::path path, bool withContent) {
        return [path, withContent](const fs::path& logs) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(logs / path)));
            if (withContent) {
                EXPECT_EQ(readFile(logs / path / "keep"), "theirs");
            }
        };
    };
    const auto fileIntact = [](const fs::path& logs) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs / "td-vodov.log")));
        EXPECT_EQ(readFile(logs / "td-vodov.log"), "theirs");
    };
    const std::vector<Row> rows = {
        {"a folder at the log's name", When::BeforeFirstStart,
         [&](const fs::path& logs) { theirFolder(file(logs), false); }, folderIntact("td-vodov.log", false)},
        {"folders at both names, the previous one with content", When::BeforeFirstStart,
         [&](const fs::path& logs) {
             theirFolder(file(logs), false);
             theirFolder(previous(logs), true);
         },
         [&](const fs::path& logs) {
             folderIntact("td-vodov.log", false)(logs);
             folderIntact("td-vodov.log.prev", true)(logs);
         }},
        {"a folder with content at the previous generation's name", When::BeforeRestart,
         [&](const fs::path& logs) { theirFolder(previous(logs), true); },
         [&](const fs::path& logs) {
             folderIntact("td-vodov.log.prev", true)(logs);
             // The log's own file of the first start is kept, not thrown away to make room.
             EXPECT_NE(readFile(file(logs)).find("before the obstacle"), std::string::npos);
         }},
        {"another user's file at the log's name", When::BeforeFirstStart,
         [&](const fs::path& logs) { theirFile(file(logs)); }, fileIntact},
        {"another user's link at the log's name", When::BeforeFirstStart,
         [&](const fs::path& logs) {
             theirFile(logs / "their-file");
             fs::create_symlink("their-file", file(logs));
             theirs(file(logs));
         },
         [&](const fs::path& logs) {
             EXPECT_TRUE(fs::is_symlink(file(logs)));
             EXPECT_EQ(readFile(logs / "their-file"), "theirs");
         }},
        {"a folder made at the log's name while it rotates", When::BetweenMoveAndOpen,
         [&](const fs::path& logs) { theirFolder(file(logs), false); }, folderIntact("td-vodov.log", false)},
        {"another user's file made at the log's name while it rotates", When::BetweenMoveAndOpen,
         [&](const fs::path& logs) { theirFile(file(logs)); }, fileIntact},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(inPrivateTmpfs([&](const fs::path& root) {
                      const fs::path logs = makeLogFolder(root);
                      ASSERT_EQ(::chmod(logs.c_str(), 01777), 0);
                      const StderrCapture said;
                      const auto saidCount = [&] { return count(said.str(), "Cannot write the log file"); };
                      const std::uint64_t failuresBefore = QD::Log::log_failures;

                      switch (row.when) {
                      case When::BeforeFirstStart:
                          row.plant(logs);
                          QD::Log::init("td-vodov", QD::Log::Debug, false, logs.string());
                          break;
                      case When::BeforeRestart:
                          QD::Log::init("td-vodov", QD::Log::Debug, false, logs.string());
                          QD_LOG(QD::Log::Info, "before the obstacle");
                          row.plant(logs);
                          QD::Log::init("td-vodov", QD::Log::Debug, false, logs.string());
                          break;
                      case When::BetweenMoveAndOpen:
                          QD::Log::init("td-vodov", QD::Log::Debug, false, logs.string());
                          planter = [&] { row.plant(logs); };
                          QD::Log::test_before_open = [] { std::exchange(planter, nullptr)(); };
                          rotationPointAtTheNextLine();
                          QD_LOG(QD::Log::Info, "the line that rotates");
                          QD::Log::test_before_open = nullptr;
                          ASSERT_EQ(planter, nullptr) << "the rotation never came to the moment of the race";
                          break;
                      }

                      // Said once, naming the file; the message holds nothing but the fixed text and
                      // the path.
                      const std::string expected = "Cannot write the log file " + (logs / "td-vodov.log").string();
                      EXPECT_EQ(saidCount(), 1u) << said.str();
                      EXPECT_EQ(said.str().rfind(expected + ": ", 0), 0u) << said.str();
                      EXPECT_FALSE(QD::Log::log_stream.is_open());
                      auto unavailable = QD::Log::unavailable();
                      ASSERT_TRUE(unavailable.has_value());
                      EXPECT_EQ(unavailable->message, expected);
                      EXPECT_EQ(unavailable->failure, failuresBefore + 1);

                      // Lines and a further rotation point while the obstacle stays: not said again.
                      for (int i = 0; i < 100; ++i) {
                          QD_LOG(QD::Log::Warning, "while blocked {}", i);
                      }
                      rotationPointAtTheNextLine();
                      QD_LOG(QD::Log::Info, "a rotation point while blocked");
                      unavailable = QD::Log::unavailable();
                      ASSERT_TRUE(unavailable.has_value());
                      EXPECT_EQ(unavailable->failure, failuresBefore + 1);
                      EXPECT_EQ(saidCount(), 1u) << said.str();
                      row.intact(logs);

                      // The other user takes the obstacle away; the log waits for its next rotation
                      // point, which the lines it drops bring nearer byte by byte.
                      for (const auto& entry : fs::directory_iterator(logs)) {
                          struct stat info {};
                          ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
                          if (info.st_uid == kOtherUser) {
                              fs::remove_all(entry.path());
                          }
                      }
                      const std::string payload(4000, 'p');
                      std::uintmax_t counted = 0;
                      std::uintmax_t line = 0;
                      while (QD::Log::unavailable().has_value() && counted < 2 * QD::Log::kMaxFileSize) {
                          const std::string message = fmt::format("{} {}", line, payload);
                          QD_LOG(QD::Log::Debug, "{}", message);
                          counted += lineSize(message);
                          ++line;
                      }
                      EXPECT_FALSE(QD::Log::unavailable().has_value());
                      // Back at the line that reached the rotation point, not before it.
                      EXPECT_GE(counted, QD::Log::kMaxFileSize);
                      EXPECT_LT(counted - lineSize(fmt::format("{} {}", line - 1, payload)), QD::Log::kMaxFileSize);
                      EXPECT_EQ(saidCount(), 1u) << said.str();

                      // The file is the log's own again and takes the next lines.
                      QD_LOG(QD::Log::Info, "after the obstacle");
                      struct stat info {};
                      ASSERT_EQ(::lstat(file(logs).c_str(), &info), 0);
                      EXPECT_TRUE(S_ISREG(info.st_mode));
                      EXPECT_EQ(info.st_uid, ::geteuid());
                      const std::string written = readFile(file(logs));
                      EXPECT_NE(written.substr(0, written.find('\n')).find(": <Info>: Logging continued"),
                                std::string::npos)
                          << written.substr(0, 200);
                      EXPECT_NE(written.find("after the obstacle"), std::string::npos);
                      EXPECT_EQ(written.find("while blocked"), std::string::npos);

                  }),
                  "");
    }
}

}  // namespace
