// Where WTSVirtualChannelOpenEx looks for the channel, and every case in which
// it must refuse to open one.
#include "support.h"

#include <zarnexapi.h>
#include <zarnexpeer.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <thread>
#include <vector>

namespace {

gid_t primaryGroup(uid_t uid)
{
    passwd* pw = getpwuid(uid);
    return pw ? pw->pw_gid : static_cast<gid_t>(uid);
}

// Takes the user and group ids given, and no other groups.
bool become(uid_t uid, gid_t gid)
{
    if (uid == geteuid() && gid == getegid())
        return true;
    return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && geteuid() == uid
           && getegid() == gid;
}

// A listener in a forked child that takes the user id `uid` and group id
// `gid` between bind() and listen(): the credentials a connecting program
// sees are the ones the listener had at listen(). It confirms every
// connection, so that only its credentials can make an open fail.
class ForkedListener {
public:
    ForkedListener(const std::string& path, uid_t uid)
        : ForkedListener(path, uid, primaryGroup(uid))
    {}

    ForkedListener(const std::string& path, uid_t uid, gid_t gid)
    {
        int ready[2];
        int hold[2];
        if (pipe(ready) == -1 || pipe(hold) == -1)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            char ok = 0;
            if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && become(uid, gid)
                && listen(fd, 4) == 0)
                ok = 1;
            if (write(ready[1], &ok, 1) != 1)
                _exit(1);
            for (;;) {
                pollfd waits[2] = {{fd, POLLIN, 0}, {hold[0], POLLIN, 0}};
                if (poll(waits, 2, -1) == -1 || waits[1].revents != 0)
                    _exit(0);
                int connection = accept(fd, nullptr, nullptr);
                if (connection >= 0)
                    zxpeer::writeFrame(connection, nullptr, 0);
            }
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char ok = 0;
        listening_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }

    ~ForkedListener()
    {
        if (hold_ >= 0)
            close(hold_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }

    bool listening() const { return listening_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool listening_ = false;
};

// Serves the listeners it is given as a peer serves a channel, on a thread of
// its own: accepts every connection at once and confirms it, whatever folder
// or name it was reached by. An open it serves can then fail only by the
// library's own checks. Counts the connections that reached a listener.
class Server {
public:
    explicit Server(std::vector<int> listeners) : listeners_(std::move(listeners))
    {
        if (pipe(stop_) == 0)
            thread_ = std::thread([this] { run(); });
    }

    ~Server() { stop(); }

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Ends serving, after taking what is still queued, and says how many
    // connections reached a listener.
    int stop()
    {
        if (thread_.joinable()) {
            if (write(stop_[1], "", 1) != 1)
                std::abort();
            thread_.join();
            close(stop_[0]);
            close(stop_[1]);
            for (int fd : served_)
                close(fd);
            served_.clear();
        }
        return connections_;
    }

private:
    void run()
    {
        for (;;) {
            std::vector<pollfd> waits;
            for (int fd : listeners_)
                waits.push_back({fd, POLLIN, 0});
            waits.push_back({stop_[0], POLLIN, 0});
            if (poll(waits.data(), waits.size(), -1) == -1) {
                if (errno == EINTR)
                    continue;
                return;
            }
            bool stopping = waits.back().revents != 0;
            // Once stopping, a last look takes connections made just before.
            if (stopping && poll(waits.data(), waits.size() - 1, 0) == -1)
                return;
            for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
                if (waits[i].revents == 0)
                    continue;
                int fd = zxpeer::acceptChannel(waits[i].fd);
                if (fd != -1)
                    ++connections_;
                if (fd >= 0)
                    served_.push_back(fd);
            }
            if (stopping)
                return;
        }
    }

    std::vector<int> listeners_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::vector<int> served_;
    int connections_ = 0;
};

// A channel folder with a peer listening on "velmora", which each case spoils
// in one way only.
struct OpenSetup {
    TempDir top;
    std::string dir = top.path() + "/vc";
    int listenFd = -1;
    std::vector<int> extraFds;
    std::unique_ptr<ForkedListener> forked;
    ScopedEnv env;

    OpenSetup()
    {
        std::string error;
        if (zxpeer::prepareDir(dir, &error) == 0)
            listenFd = zxpeer::listenChannel(dir, "velmora", &error);
        env.set("ZARNEX_VC_DIR", dir);
    }

    ~OpenSetup()
    {
        // Best effort: some cases leave no folder there to give back.
        [[maybe_unused]] int givenBack = chown(dir.c_str(), geteuid(), getegid());
        chmod(dir.c_str(), 0700);
        if (listenFd >= 0)
            close(listenFd);
        for (int fd : extraFds)
            close(fd);
    }

    // Every socket of the set-up that is listening.
    std::vector<int> listeners() const
    {
        std::vector<int> all = extraFds;
        if (listenFd >= 0)
            all.push_back(listenFd);
        return all;
    }

    void stopListening(bool removeSocket)
    {
        close(listenFd);
        listenFd = -1;
        if (removeSocket)
            unlink((dir + "/velmora").c_str());
    }

    // ZARNEX_VC_DIR names a symbolic link to the good folder, spelled as in
    // `spelling` ("link/", say).
    void linkTo(const std::string& spelling)
    {
        ASSERT_EQ(symlink(dir.c_str(), (top.path() + "/link").c_str()), 0);
        env.set("ZARNEX_VC_DIR", top.path() + "/" + spelling);
    }

    // A listener on the very path a careless library would reach for `name`.
    void bait(const std::string& name)
    {
        std::string path = dir + "/" + name;
        std::string parent = path.substr(0, path.rfind('/'));
        mkdir(parent.c_str(), 0700);
        int fd = listenRelative(parent, path.substr(path.rfind('/') + 1));
        if (fd >= 0)
            extraFds.push_back(fd);
    }
};

// Where the library refuses: before it connects anywhere, when nothing
// listens, or once connected, by the listener's credentials.
enum class Refused { BeforeConnecting, AtConnect, AfterConnecting };
constexpr Refused kBefore = Refused::BeforeConnecting;
constexpr Refused kAtConnect = Refused::AtConnect;
constexpr Refused kAfter = Refused::AfterConnecting;

struct RefusalCase {
    const char* label;
    Refused refused;
    uint32_t session;
    const char* name;
    uint32_t flags;
    bool needsRoot;
    std::function<void(OpenSetup&)> spoil;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.label;
}

std::string repeat(char c, std::size_t n)
{
    return std::string(n, c);
}

// clang-format off
const RefusalCase kRefusals[] = {
    {"session 0", kBefore, 0, "velmora", 0, false, nullptr},
    {"session 1", kBefore, 1, "velmora", 0, false, nullptr},
    {"session 0xFFFFFFFE", kBefore, 0xFFFFFFFEu, "velmora", 0, false, nullptr},
    {"flags 1", kBefore, WTS_CURRENT_SESSION, "velmora", 1, false, nullptr},
    {"flags 0x80000000", kBefore, WTS_CURRENT_SESSION, "velmora", 0x80000000u, false, nullptr},
    {"null name", kBefore, WTS_CURRENT_SESSION, nullptr, 0, false, nullptr},
    {"empty name", kBefore, WTS_CURRENT_SESSION, "", 0, false, nullptr},
    {"8 characters", kBefore, WTS_CURRENT_SESSION, "velmora1", 0, false,
     [](OpenSetup& s) { s.bait("velmora1"); }},
    {"slash", kBefore, WTS_CURRENT_SESSION, "vel/mor", 0, false,
     [](OpenSetup& s) { s.bait("vel/mor"); }},
    {"dot", kBefore, WTS_CURRENT_SESSION, ".", 0, false, nullptr},
    {"dot dot", kBefore, WTS_CURRENT_SESSION, "..", 0, false, nullptr},
    {"dot inside", kBefore, WTS_CURRENT_SESSION, "vel.mor", 0, false,
     [](OpenSetup& s) { s.bait("vel.mor"); }},
    {"space", kBefore, WTS_CURRENT_SESSION, "vel mor", 0, false,
     [](OpenSetup& s) { s.bait("vel mor"); }},
    {"byte above 0x7F", kBefore, WTS_CURRENT_SESSION, "vel\xE9", 0, false,
     [](OpenSetup& s) { s.bait("vel\xE9"); }},
    {"folder missing", kBefore, WTS_CURRENT_SESSION, "velmora", 0, false,
     [](OpenSetup& s) { s.env.set("ZARNEX_VC_DIR", s.top.path() + "/missing"); }},
    {"folder is a file", kBefore, WTS_CURRENT_SESSION, "velmora", 0, false,
     [](OpenSetup& s) {
         std::ofstream(s.top.path() + "/file") << "x";
         s.env.set("ZARNEX_VC_DIR", s.top.path() + "/file");
     }},
    {"folder is a symbolic link", kBefore, WTS_CURRENT_SESSION, "velmora", 0, false,
     [](OpenSetup& s) { s.linkTo("link"); }},
    {"symbolic link spelled link slash", kBefore, WTS_CURRENT_SESSION, "velmora", 0, false,
     [](OpenSetup& s) { s.linkTo("link/"); }},
    {"symbolic link spelled link two slashes", kBefore, WTS_CURRENT_SESSION, "velmora", 0, false,
     [](OpenSetup& s) { s.linkTo("link//"); }},
    {"symbolic link spelled link slash dot", kBefore, WTS_CURRENT_SESSION, "velmora", 0, false,
     [](OpenSetup& s) { s.linkTo("link/."); }},
    {"folder owned by nobody", kBefore, WTS_CURRENT_SESSION, "velmora", 0, true,
     [](OpenSetup& s) { ASSERT_EQ(chown(s.dir.c_str(), nobodyUid(), static_cast<gid_t>(-1)), 0); }},
    {"folder group-writable 0770", kBefore, WTS_CURRENT_SESSION, "velmora", 0, false,
     [](OpenSetup& s) { chmod(s.dir.c_str(), 0770); }},
    {"folder group-writable 0720", kBefore, WTS_CURRENT_SESSION, "velmora", 0, false,
     [](OpenSetup& s) { chmod(s.dir.c_str(), 0720); }},
    {"folder world-writable 0702", kBefore, WTS_CURRENT_SESSION, "velmora", 0, false,
     [](OpenSetup& s) { chmod(s.dir.c_str(), 0702); }},
    {"folder world-writable sticky 01777", kBefore, WTS_CURRENT_SESSION, "velmora", 0, false,
     [](OpenSetup& s) { chmod(s.dir.c_str(), 01777); }},
    {"nothing listening, no socket", kAtConnect, WTS_CURRENT_SESSION, "velmora", 0, false,
     [](OpenSetup& s) { s.stopListening(true); }},
    {"nothing listening, stale socket", kAtConnect, WTS_CURRENT_SESSION, "velmora", 0, false,
     [](OpenSetup& s) { s.stopListening(false); }},
    {"socket path too long", kBefore, WTS_CURRENT_SESSION, "velmora", 0, false,
     [](OpenSetup& s) {
         // dir/velmora is 108 bytes, one more than a socket address holds.
         // Listeners wait both on the full path and on the path cut to fit.
         std::string longDir = s.top.path() + "/";
         longDir += repeat('d', 100 - longDir.size());
         ASSERT_EQ(mkdir(longDir.c_str(), 0700), 0);
         for (const char* name : {"velmora", "velmor"}) {
             int fd = listenRelative(longDir, name);
             ASSERT_GE(fd, 0);
             s.extraFds.push_back(fd);
         }
         s.env.set("ZARNEX_VC_DIR", longDir);
     }},
    {"peer of another user", kAfter, WTS_CURRENT_SESSION, "velmora", 0, true,
     [](OpenSetup& s) {
         s.stopListening(true);
         s.forked = std::make_unique<ForkedListener>(s.dir + "/velmora", nobodyUid());
         ASSERT_TRUE(s.forked->listening());
     }},
    // Root is a user id: a listener in root's group is still another user.
    {"peer of another user in group root", kAfter, WTS_CURRENT_SESSION, "velmora", 0, true,
     [](OpenSetup& s) {
         s.stopListening(true);
         s.forked = std::make_unique<ForkedListener>(s.dir + "/velmora", nobodyUid(), 0);
         ASSERT_TRUE(s.forked->listening());
     }},
};
// clang-format on

class OpenRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OpenRefusal, ReturnsNull)
{
    const RefusalCase& c = GetParam();
    if (c.needsRoot && !runningAsRoot())
        GTEST_SKIP() << "needs root to act as another user";
    OpenSetup setup;
    ASSERT_GE(setup.listenFd, 0);

    // The untouched set-up opens, so the one change below is what refuses.
    {
        Server server(setup.listeners());
        void* control = WTSVirtualChannelOpenEx(WTS_CURRENT_SESSION, "velmora", 0);
        ASSERT_NE(control, nullptr);
        WTSVirtualChannelClose(control);
        ASSERT_EQ(server.stop(), 1);
    }

    if (c.spoil)
        c.spoil(setup);
    if (HasFatalFailure())
        return;
    // Served as the control was, so that no missing confirmation can be
    // what fails the open.
    Server server(setup.listeners());
    EXPECT_EQ(WTSVirtualChannelOpenEx(c.session, c.name, c.flags), nullptr);
    int connections = server.stop();
    if (c.refused == kBefore) {
        EXPECT_EQ(connections, 0) << "the open reached a listener before refusing";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& paramInfo) {
                             std::string name;
                             for (const char* p = paramInfo.param.label; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(OpenAccepts, PeerRunningAsRootInAnyGroup)
{
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root to fork a listener of a chosen user";
    for (gid_t gid : {static_cast<gid_t>(0), primaryGroup(nobodyUid())}) {
        SCOPED_TRACE("group " + std::to_string(gid));
        OpenSetup setup;
        setup.stopListening(true);
        ForkedListener root(setup.dir + "/velmora", 0, gid);
        ASSERT_TRUE(root.listening());
        void* channel = WTSVirtualChannelOpenEx(WTS_CURRENT_SESSION, "velmora", 0);
        EXPECT_NE(channel, nullptr);
        WTSVirtualChannelClose(channel);
    }
}

TEST(OpenAccepts, LongestSocketPathThatFits)
{
    OpenSetup setup;
    std::string longDir = setup.top.path() + "/";
    longDir += repeat('d', 99 - longDir.size());
    std::string error;
    ASSERT_EQ(zxpeer::prepareDir(longDir, &error), 0) << error;
    int fd = zxpeer::listenChannel(longDir, "velmora", &error);
    ASSERT_GE(fd, 0) << error;
    setup.extraFds.push_back(fd);
    setup.env.set("ZARNEX_VC_DIR", longDir);
    void* channel = openServed(fd);
    EXPECT_NE(channel, nullptr);
    WTSVirtualChannelClose(channel);
}

TEST(OpenAccepts, EveryCharacterOfTheNameSet)
{
    OpenSetup setup;
    std::string error;
    for (const char* name : {"A", "Zz09_-", "abcdefg", "-", "_"}) {
        int fd = zxpeer::listenChannel(setup.dir, name, &error);
        ASSERT_GE(fd, 0) << error;
        setup.extraFds.push_back(fd);
        void* channel = openServed(fd, name);
        EXPECT_NE(channel, nullptr) << name;
        WTSVirtualChannelClose(channel);
    }
}

// Which folder is used for which environment.
enum class Expect { VcDir, RuntimeDir, Tmp };

struct ResolutionCase {
    const char* label;
    const char* vcDir;       // nullptr: unset; "@": the case's own folder
    const char* runtimeDir;  // nullptr: unset; "@": the case's own folder
    Expect expect;
};

void PrintTo(const ResolutionCase& c, std::ostream* os)
{
    *os << c.label;
}

// clang-format off
const ResolutionCase kResolutions[] = {
    {"ZARNEX_VC_DIR first", "@", "@", Expect::VcDir},
    {"empty ZARNEX_VC_DIR falls back to XDG_RUNTIME_DIR", "", "@", Expect::RuntimeDir},
    {"unset ZARNEX_VC_DIR falls back to XDG_RUNTIME_DIR", nullptr, "@", Expect::RuntimeDir},
    {"empty XDG_RUNTIME_DIR falls back to tmp", "", "", Expect::Tmp},
    {"nothing set falls back to tmp", nullptr, nullptr, Expect::Tmp},
};
// clang-format on

class Resolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(Resolution, OpensTheChannelInTheExpectedFolder)
{
    const ResolutionCase& c = GetParam();
    TempDir top;
    ScopedEnv env;
    std::string vcDir = top.path() + "/vc";
    std::string runtimeDir = top.path() + "/run";
    ASSERT_EQ(mkdir(runtimeDir.c_str(), 0700), 0);

    auto apply = [&](const char* variable, const char* value, const std::string& own) {
        if (value == nullptr)
            env.unset(variable);
        else
            env.set(variable, std::strcmp(value, "@") == 0 ? own : value);
    };
    apply("ZARNEX_VC_DIR", c.vcDir, vcDir);
    apply("XDG_RUNTIME_DIR", c.runtimeDir, runtimeDir);

    std::string expected = c.expect == Expect::VcDir ? vcDir
                           : c.expect == Expect::RuntimeDir
                               ? runtimeDir + "/zarnex-vc"
                               : "/tmp/zarnex-vc-" + std::to_string(geteuid());
    EXPECT_EQ(zxpeer::channelDir(), expected);

    // The shared tmp folder may hold other channels: use a name of our own.
    char name[8];
    std::snprintf(name, sizeof name, "t%06x", static_cast<unsigned>(getpid()) & 0xFFFFFF);
    std::string error;
    ASSERT_EQ(zxpeer::prepareDir(expected, &error), 0) << error;
    int fd = zxpeer::listenChannel(expected, name, &error);
    ASSERT_GE(fd, 0) << error;

    void* channel = openServed(fd, name);
    EXPECT_NE(channel, nullptr);
    WTSVirtualChannelClose(channel);
    close(fd);
    unlink((expected + "/" + name).c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, Resolution, ::testing::ValuesIn(kResolutions),
                         [](const ::testing::TestParamInfo<ResolutionCase>& paramInfo) {
                             std::string name;
                             for (const char* p = paramInfo.param.label; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
