// The log never writes where a symbolic link, or another user who can change its folder, points
// it. Runs as root, each case on a thread of its own in a private mount namespace with a fresh
// tmpfs, so that nothing outside the test is touched whatever the log does.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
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

}  // namespace
