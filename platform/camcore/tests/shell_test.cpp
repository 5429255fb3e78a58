// StringTok and the debug shell, the latter over a real loopback socket.
#include "camcore_shell.h"
#include "camcore_strtok.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

TEST(StringTok, SplitsAtRunsOfBlanks)
{
    struct Case {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"dcp debug", {"dcp", "debug"}},
        {"  zel \t all  ", {"zel", "all"}},
        {"", {}},
        {"   ", {}},
        {"one", {"one"}},
        {"a b c d", {"a", "b", "c", "d"}},
    };
    for (const Case &c : cases) {
        StringTok t(c.text);
        EXPECT_EQ(t.tokens(), c.words) << c.text;
        // Indexing one past the last word gives an empty string, so callers can read optional
        // words without checking the count.
        EXPECT_EQ(t[c.words.size()], "") << "past the end";
    }
    // Given separators replace the blanks, and a run of them still counts as one, so "::" makes no
    // empty word.
    EXPECT_EQ(StringTok("a:b::c", ":").tokens(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PshellHelpers, SubStringAndUnsigned)
{
    // The first argument has to be a prefix of the second with at least the given number of
    // characters: "ke" passes, "k" is too short, and a longer or differing word fails. Null never
    // matches, even with a minimum of 0.
    EXPECT_TRUE(pshell_isSubString("ke", "keepAlive", 2));
    EXPECT_TRUE(pshell_isSubString("keepAlive", "keepAlive", 2));
    EXPECT_FALSE(pshell_isSubString("k", "keepAlive", 2));
    EXPECT_FALSE(pshell_isSubString("keepAliveX", "keepAlive", 2));
    EXPECT_FALSE(pshell_isSubString("kx", "keepAlive", 2));
    EXPECT_FALSE(pshell_isSubString(nullptr, "keepAlive", 0));

    EXPECT_EQ(pshell_getUnsigned("42"), 42u);
    EXPECT_EQ(pshell_getUnsigned("0x1F"), 31u);
    EXPECT_EQ(pshell_getUnsigned("4294967295"), 4294967295u);
    // Among these, 4294967296 is one more than 32 bits can hold, and a leading blank is not
    // skipped. The conversion returns 0 for each, the same as for a real "0", so only
    // pshell_isUnsigned can tell them apart.
    for (const char *bad : {"", "-1", "12a", "4294967296", "0x", "0x123456789", " 1"}) {
        EXPECT_FALSE(pshell_isUnsigned(bad)) << bad;
        EXPECT_EQ(pshell_getUnsigned(bad), 0u) << bad;
    }
}

std::vector<std::string> g_calls;

void record(int argc, char *argv[])
{
    std::string s;
    for (int i = 0; i < argc; ++i)
        s += std::string(i ? " " : "") + argv[i];
    // Recorded before anything is printed, so once a client has seen the reply, the call is in the
    // list. The words exclude the command name: "dep show" is recorded as "show".
    g_calls.push_back(s);
    if (argc == 1 && std::string(argv[0]) == "usage")
        pshell_showUsage();
    else
        pshell_printf("ran %s\n", s.c_str());
}

class ShellServer : public ::testing::Test {
protected:
    // One server runs for the whole suite. Its command is registered before it starts, and port 0
    // lets the system pick a free port, which connectTo asks for later.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(pshell_addCommand(record, "dep", "test command", "show | usage", 1, 2, 1), 0);
        // A name can be registered only once. The first entry stays, as its "test command" text in
        // the help output shows.
        EXPECT_EQ(pshell_addCommand(record, "dep", "again", "", 0, 1, 0), -1);
        ASSERT_EQ(pshell_startServer("tester", PSHELL_TCP, PSHELL_NON_BLOCKING, "127.0.0.1", 0), 0);
        ASSERT_NE(pshell_serverPort(), 0u);
    }
    static void TearDownTestSuite() { pshell_stopServer(); }

    void SetUp() override
    {
        g_calls.clear();
        fd_ = connectTo("127.0.0.1");
        ASSERT_GE(fd_, 0);
        // Takes the greeting off the connection, so that later reads return only the replies to
        // what the test sends.
        readUntil("shell\n");
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
    }

    static int connectTo(const char *addr)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(pshell_serverPort()));
        inet_pton(AF_INET, addr, &a.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // MSG_NOSIGNAL turns a send to a closed connection into an error that the assertion reports,
    // instead of a signal that ends the test program.
    void sendText(const std::string &s) { ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

    // Reads until the received text ends with suffix (or 20 s pass).
    std::string readUntil(const std::string &suffix)
    {
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            // The suffix must be at the very end of what has arrived, not just somewhere in it.
            // Replies may come in pieces, so the check is repeated after each read.
            if (got.size() >= suffix.size() && got.compare(got.size() - suffix.size(), suffix.size(), suffix) == 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            // The short poll timeout brings the loop back to check the deadline even when the
            // server stays silent.
            if (poll(&p, 1, 200) <= 0)
                continue;
            char buf[512];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            // Zero means the server closed the connection. The text so far is returned, so callers
            // notice a missing suffix by comparing.
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    int fd_ = -1;
};

TEST_F(ShellServer, RunsCommandsAndRejectsBadLines)
{
    sendText("dep show\n");
    EXPECT_EQ(readUntil("ran show\n"), "ran show\n");
    // Runs of blanks and the carriage return before the newline are dropped, leaving two
    // arguments.
    sendText("  dep   show   x \r\n");
    EXPECT_EQ(readUntil("ran show x\n"), "ran show x\n");
    sendText("dep usage\n");
    EXPECT_EQ(readUntil("\n"), "Usage: dep show | usage\n");

    // Wrong counts, unknown commands and the usage flag run nothing.
    sendText("dep\n");
    // The command was registered with 1 to 2 arguments, so none and three both give the usage line
    // without calling record.
    EXPECT_EQ(readUntil("\n"), "Usage: dep show | usage\n");
    sendText("dep a b c\n");
    EXPECT_EQ(readUntil("\n"), "Usage: dep show | usage\n");
    sendText("dep -h\n");
    EXPECT_EQ(readUntil("\n"), "Usage: dep show | usage\n");
    sendText("nosuch 1\n");
    EXPECT_EQ(readUntil("\n"), "PSHELL_ERROR: Command: 'nosuch' not found\n");
    // The rest of an overlong line is dropped up to its newline, giving one error, and the next
    // line runs as usual.
    sendText(std::string(PSHELL_MAX_LINE + 100, 'd') + "\ndep show\n");
    EXPECT_EQ(readUntil("ran show\n"), "PSHELL_ERROR: line too long\nran show\n");
    sendText("\n\nhelp\n");
    EXPECT_NE(readUntil("test command\n").find("dep   test command"), std::string::npos);

    // "usage" is in the list because "dep usage" reached the handler, which printed the text
    // itself. "dep -h" was answered by the server and is absent.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"show", "show x", "usage", "show"}));
    sendText("quit\n");
    // The suffix never comes; the read ends when the server closes the connection after quit, with
    // no further text.
    EXPECT_EQ(readUntil("never"), "");
}

TEST_F(ShellServer, SecondClientServedAfterTheFirstLeaves)
{
    close(fd_);
    // fd_ takes the new connection, so TearDown closes that one and not the descriptor closed
    // above.
    fd_ = connectTo("127.0.0.1");
    ASSERT_GE(fd_, 0);
    EXPECT_NE(readUntil("shell\n").find("tester"), std::string::npos);
    sendText("dep show\n");
    EXPECT_EQ(readUntil("ran show\n"), "ran show\n");
}

TEST(PshellServerStart, RefusesBadHostsAndTypes)
{
    EXPECT_EQ(pshell_startServer("x", PSHELL_TCP, PSHELL_NON_BLOCKING, "not-an-address", 0), -1);
    EXPECT_EQ(pshell_startServer("x", 2, PSHELL_NON_BLOCKING, "127.0.0.1", 0), -1);
    // A failed start leaves the port at 0. This also needs the suite above to have stopped its
    // server when both run in one process.
    EXPECT_EQ(pshell_serverPort(), 0u);
}

} // namespace
