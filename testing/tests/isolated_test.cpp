// Checks that the namespace runner gives a test what the device programs
// need: 30-message queues, the fixed DCP ports and a working broadcast; and
// that a zeltest::Device keeps one device's queues, segments and processes.
#include "zelsys/runner.h"
#include "zeltest/device.h"
#include "zeltest/launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Probes, from inside the runner, what the device programs rely on, and then the separation
// between two zeltest::Device objects. The first three tests use plain system calls on fixed
// names, limits and ports, so they need an environment where the queue limit is already raised and
// the names and ports are free. The Device test passes lambdas to RunIn and Spawn that write into
// captured locals, and the assertions read those locals after the call returns.
TEST(Isolated, RunsWithItsOwnRootAndQueueLimit)
{
    const char *root = getenv("ZEL_ROOT");
    const char *scratch = getenv("ZEL_SCRATCH");
    ASSERT_NE(root, nullptr);
    ASSERT_NE(scratch, nullptr);
    EXPECT_EQ(std::string(root), std::string(scratch) + "/root");
    EXPECT_EQ(access(root, W_OK), 0);
    FILE *f = fopen("/proc/sys/fs/mqueue/msg_max", "r");
    ASSERT_NE(f, nullptr);
    int msgMax = 0;
    ASSERT_EQ(fscanf(f, "%d", &msgMax), 1);
    fclose(f);
    EXPECT_EQ(msgMax, 64);
}

TEST(Isolated, CreatesQueueOfThirtyMessages)
{
    struct mq_attr attr{};
    attr.mq_maxmsg = 30;
    attr.mq_msgsize = 134;
    // O_EXCL turns a leftover queue of this name into a failure instead of reusing it with
    // whatever attributes it had.
    mqd_t q = mq_open("/harness_queue", O_CREAT | O_EXCL | O_RDWR | O_NONBLOCK, 0644, &attr);
    ASSERT_NE(q, (mqd_t)-1) << strerror(errno);
    char msg[134] = {1, 2, 3};
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(mq_send(q, msg, sizeof msg, 0), 0) << i;
    // The loop has filled all 30 places, so the 31st send must be refused. On a descriptor without
    // O_NONBLOCK it would hang here, since nothing receives.
    EXPECT_EQ(mq_send(q, msg, sizeof msg, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    mq_close(q);
    mq_unlink("/harness_queue");
}

TEST(Isolated, ListensOnTheFixedPortsAndHearsItsOwnBroadcast)
{
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(tcp, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(60000);
    ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr *>(&any), sizeof any), 0) << strerror(errno);
    ASSERT_EQ(listen(tcp, 4), 0);

    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    int on = 1;
    // Linux refuses a send to the broadcast address with EACCES unless this option is set.
    ASSERT_EQ(setsockopt(udp, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    any.sin_port = htons(60001);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&any), sizeof any), 0) << strerror(errno);

    sockaddr_in bcast{};
    bcast.sin_family = AF_INET;
    bcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    bcast.sin_port = htons(60001);
    const char hello[] = "discoverable";
    ASSERT_EQ(sendto(udp, hello, sizeof hello, 0, reinterpret_cast<sockaddr *>(&bcast), sizeof bcast),
              (ssize_t)sizeof hello)
        << strerror(errno);

    pollfd p{udp, POLLIN, 0};
    // The wait is bounded so that a lost broadcast fails the test instead of blocking in recv.
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    char buf[64];
    // sizeof hello counts the terminating zero, 13 bytes for 12 letters, so buf holds a complete
    // string for the comparison below.
    EXPECT_EQ(recv(udp, buf, sizeof buf, 0), (ssize_t)sizeof hello);
    EXPECT_STREQ(buf, hello);
    close(udp);
    close(tcp);
}

} // namespace

namespace {

// Each Device keeps its queues, shared-memory segments and processes to
// itself, and its processes end with it.
TEST(Device, KeepsItsQueuesSegmentsAndProcesses)
{
    auto a = std::make_unique<zeltest::Device>();
    zeltest::Device b;
    ASSERT_TRUE(a->Ok() && b.Ok());
    // Each flag starts at the value that fails the test, so a lambda that never ran cannot pass
    // for a good result.
    bool made = false, seenInB = true, segmentInB = true;
    a->RunIn([&] {
        struct mq_attr attr{};
        attr.mq_maxmsg = 30;
        attr.mq_msgsize = 134;
        mqd_t q = mq_open("/device_queue", O_CREAT | O_RDWR, 0644, &attr);
        int seg = shm_open("/device_segment", O_CREAT | O_RDWR, 0644);
        made = q != static_cast<mqd_t>(-1) && seg >= 0;
        if (seg >= 0)
            close(seg);
    });
    ASSERT_TRUE(made) << "30-message queues inside";
    b.RunIn([&] {
        // Without O_CREAT the open can only succeed on a queue that already exists in this view,
        // which would be the one made in a.
        seenInB = mq_open("/device_queue", O_RDWR) != static_cast<mqd_t>(-1);
        segmentInB = shm_open("/device_segment", O_RDONLY, 0) >= 0;
    });
    EXPECT_FALSE(seenInB);
    EXPECT_FALSE(segmentInB);
    EXPECT_EQ(mq_open("/device_queue", O_RDWR), static_cast<mqd_t>(-1));

    // a process started inside has a small number of its own
    std::string pid;
    a->Spawn([&] { zel::RunProgram({"sh", "-c", "echo $$"}, &pid); });
    // std::stoi throws on empty text, so missing output has to stop the test first.
    ASSERT_FALSE(pid.empty());
    EXPECT_LT(std::stoi(pid), 100) << pid;

    // Declared outside the lambda so that the handle is still there to wait on after Kill.
    std::unique_ptr<zeltest::Daemon> sleeper;
    zeltest::LaunchOptions o;
    o.args = {"100"};
    a->Spawn([&] { sleeper = std::make_unique<zeltest::Daemon>("/bin/sleep", o); });
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] { return a->Busy(); }));
    EXPECT_FALSE(b.Busy());
    a->Kill();
    int ws = sleeper->Wait(30000);
    // A sleep that ran its course would exit normally, so death by SIGKILL shows that Kill ended
    // it.
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << ws;
    a.reset();
}

} // namespace
