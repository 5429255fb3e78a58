// Message queues with real POSIX queues, run in their own IPC namespace:
// queue names and sizes, the send flags, a full queue, short messages, and
// requests with replies between two processes.
#include "log_capture.h"

#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The helper program started under a chosen name, with pipes on its
// standard input and output.
class Peer {
public:
    // noQueueMemory: the child may not allocate queue memory
    // (RLIMIT_MSGQUEUE 0), so it cannot create a queue even as root.
    Peer(const std::string &name, const std::vector<std::string> &args, bool noQueueMemory = false)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> argv{name};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv;
        for (auto &a : argv)
            cargv.push_back(const_cast<char *>(a.c_str()));
        cargv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            if (noQueueMemory) {
                rlimit none{0, 0};
                setrlimit(RLIMIT_MSGQUEUE, &none);
            }
            execv(ZELLIB_QUEUE_PEER, cargv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~Peer()
    {
        CloseInput();
        if (pid_ > 0)
            Wait();
        if (fromChild_ >= 0)
            close(fromChild_);
    }
    pid_t pid() const { return pid_; }
    void WriteLine(const std::string &line)
    {
        std::string l = line + "\n";
        ASSERT_EQ(write(toChild_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void CloseInput()
    {
        if (toChild_ >= 0)
            close(toChild_);
        toChild_ = -1;
    }
    // The next line the helper prints, "" after 5 s or at its end. Lines
    // starting with "<" are log lines and are kept apart.
    std::string ReadLine()
    {
        for (;;) {
            size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                if (!line.empty() && line[0] == '<') {
                    logs_.push_back(line);
                    continue;
                }
                return line;
            }
            pollfd p{fromChild_, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1)
                return "";
            char buf[512];
            ssize_t n = read(fromChild_, buf, sizeof buf);
            if (n <= 0)
                return "";
            buffered_.append(buf, static_cast<size_t>(n));
        }
    }
    const std::vector<std::string> &logs() const { return logs_; }
    int Wait()
    {
        int status = -1;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
            pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffered_;
    std::vector<std::string> logs_;
};

bool queueExists(const std::string &name)
{
    mqd_t q = mq_open(name.c_str(), O_WRONLY | O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1))
        return false;
    mq_close(q);
    return true;
}

// Creates a queue of 30 x 134 bytes directly, as another process would.
mqd_t rawQueue(const std::string &name, int flags)
{
    mq_attr attr{};
    attr.mq_maxmsg = 30;
    attr.mq_msgsize = 134;
    return mq_open(name.c_str(), flags | O_CREAT, 0644, &attr);
}

std::string ownName()
{
    std::string name;
    EXPECT_TRUE(getProcessNameByPID(getpid(), name));
    return name;
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogClient::DestroyInstance();
        LogClient::Instance()->ProcessName("QueueTest");
    }
    void TearDown() override { LogClient::DestroyInstance(); }
    SyslogCapture log_;
};

TEST_F(QueueTest, OwnQueueIsNamedAfterTheProgramAndHoldsThirtyMessages)
{
    {
        Peer x("X", {"own"});
        EXPECT_EQ(x.ReadLine(), "/X_queue 1");
        mqd_t q = mq_open("/X_queue", O_WRONLY);
        ASSERT_NE(q, static_cast<mqd_t>(-1)) << strerror(errno);
        mq_attr attr{};
        ASSERT_EQ(mq_getattr(q, &attr), 0);
        EXPECT_EQ(attr.mq_maxmsg, 30);
        EXPECT_EQ(attr.mq_msgsize, 134);
        mq_close(q);
        // a second process of the same program shares the queue; the first
        // to end removes it for both
        Peer second("X", {"own"});
        EXPECT_EQ(second.ReadLine(), "/X_queue 1");
        x.CloseInput();
        EXPECT_EQ(x.Wait(), 0);
        EXPECT_FALSE(queueExists("/X_queue")) << "the owner removes its queue at its end";
    }
}

TEST_F(QueueTest, ProcessNameComesFromTheCommandLine)
{
    struct Row {
        std::string argv0;
        std::vector<std::string> args;
        bool found;
        std::string name;
    };
    const Row kRows[] = {
        {"/usr/bin/PeerBroker", {"idle"}, true, "PeerBroker"},
        {"CargoSvc", {"idle"}, true, "CargoSvc"},
        {"./bin/StationSvc", {"idle"}, true, "StationSvc"},
        // a "/" in a later argument moves the cut behind it
        {"/usr/bin/AirLinkSvc", {"idle", "conf/x.xml"}, true, "x.xml"},
        // the last piece between "/" runs on through the later arguments
        // ("\0idle\0") and holds at most 254 characters
        {"/" + std::string(248, 'n'), {"idle"}, true, std::string(248, 'n')},
        {"/" + std::string(249, 'n'), {"idle"}, false, ""},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.argv0.substr(0, 40));
        Peer p(row.argv0, row.args);
        ASSERT_EQ(p.ReadLine(), "ready");
        std::string name = "unset";
        bool found = getProcessNameByPID(p.pid(), name);
        EXPECT_EQ(found, row.found);
        EXPECT_EQ(name, row.found ? row.name : "unset") << "untouched on failure";
    }
    std::string name;
    EXPECT_FALSE(getProcessNameByPID(999999999, name));
    EXPECT_EQ(log_.count("failed to extract command line for pid 999999999"), 1u);
}

TEST_F(QueueTest, FullQueueRefusesTheThirtyFirstMessage)
{
    IPC_MessageQueue own(getpid());
    ASSERT_TRUE(own.IsOpen());
    EXPECT_EQ(own.QueueName(), "/" + ownName() + "_queue");
    IPC_MessageQueue peer(ownName(), true);
    ASSERT_TRUE(peer.IsOpen());

    for (int i = 0; i < 30; ++i) {
        ZelMsgString<9, 128> msg(std::string(127, static_cast<char>('A' + i % 26)));
        ASSERT_EQ(msg.length, 134);
        ZelMsgSetPayloadInt(msg, 0, i);
        ASSERT_TRUE(peer.SendMsg(msg, SEND_NONE)) << i;
    }
    EXPECT_EQ(log_.count("message queue is full!"), 0u);
    EXPECT_FALSE(peer.SendMsg(ZelMsgInt(9, 30), SEND_NONE));
    EXPECT_EQ(log_.count(own.QueueName() + " message queue is full!"), 1u);
    std::string line = log_.texts().back();
    EXPECT_EQ(line.rfind("<WRN QueueTest> IPC_MessageQueue.cpp:", 0), 0u) << line;
    EXPECT_NE(line.find(" [SendMsg]  : " + own.QueueName() + " message queue is full!"), std::string::npos) << line;

    for (int i = 0; i < 30; ++i) {
        ZelMsgBase msg;
        ASSERT_EQ(own.ReceiveMsg(msg), 134) << i;
        EXPECT_EQ(msg.length, 134);
        EXPECT_EQ(msg.type, 9);
        EXPECT_EQ(msg.pid, getpid());
        EXPECT_EQ(ZelMsgPayloadInt(msg, 0), i) << "in order";
    }
    ZelMsgBase none;
    EXPECT_EQ(own.ReceiveMsg(none), 0);
    EXPECT_EQ(none.length, 6);
    EXPECT_EQ(peer.ReceiveMsg(none), 0) << "a peer object receives nothing";
}

// Descriptor 0 is a queue like any other: with standard input closed the
// own queue gets it, and it opens, receives and is removed.
TEST_F(QueueTest, QueueOnDescriptorZeroIsOpen)
{
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    std::string name;
    {
        IPC_MessageQueue own(getpid());
        name = own.QueueName();
        EXPECT_TRUE(own.IsOpen());
        IPC_MessageQueue peer(ownName(), true);
        ASSERT_TRUE(peer.IsOpen());
        EXPECT_TRUE(peer.SendMsg(ZelMsgInt(9, 42), SEND_NONE));
        ZelMsgBase msg;
        EXPECT_EQ(own.ReceiveMsg(msg), 10);
        EXPECT_EQ(ZelMsgPayloadInt(msg, 0), 42);
    }
    dup2(saved, 0);
    close(saved);
    mqd_t left = mq_open(name.c_str(), O_RDONLY);
    EXPECT_EQ(left, static_cast<mqd_t>(-1)) << "the own queue was removed";
    if (left != static_cast<mqd_t>(-1)) {
        mq_close(left);
        mq_unlink(name.c_str());
    }
}

TEST_F(QueueTest, SendFlagsFollowTheDescriptorStates)
{
    // Each step sends on the one peer object of "Nobody" and checks the
    // result, the WRN text and whether the object is open afterwards.
    struct Step {
        const char *what;
        bool createQueue; // create "/Nobody_queue" before this step
        unsigned flags;
        bool result;
        const char *warning; // "" for none
        bool openAfter;
    };
    static const Step kSteps[] = {
        {"peer not running", false, SEND_NONE, false, "/Nobody_queue could not be opened!", false},
        {"reopen and close, still absent", false, SEND_REOPEN | SEND_CLOSE, false, "", false},
        {"reopen and close, present", true, SEND_REOPEN | SEND_CLOSE, true, "", false},
        // Close emptied the queue name: the line starts with the blank
        {"plain send after a close", false, SEND_NONE, false, " could not be opened!", false},
        {"reopen and keep", false, SEND_REOPEN, true, "", true},
        {"plain send on the open object", false, SEND_NONE, true, "", true},
        {"send and close", false, SEND_CLOSE, true, "", false},
    };
    mqd_t target = static_cast<mqd_t>(-1);
    IPC_MessageQueue peer("Nobody", true);
    EXPECT_FALSE(peer.IsOpen());
    int delivered = 0;
    for (const auto &step : kSteps) {
        SCOPED_TRACE(step.what);
        if (step.createQueue)
            target = rawQueue("/Nobody_queue", O_RDONLY | O_NONBLOCK);
        log_.clear();
        EXPECT_EQ(peer.SendMsg(ZelMsgInt(5, delivered), step.flags), step.result);
        if (step.result)
            ++delivered;
        auto lines = log_.texts();
        if (*step.warning) {
            ASSERT_EQ(lines.size(), 1u);
            std::string tail = std::string("] ") + " : " + step.warning;
            EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
        EXPECT_EQ(peer.IsOpen(), step.openAfter);
    }
    ASSERT_NE(target, static_cast<mqd_t>(-1));
    mq_attr attr{};
    ASSERT_EQ(mq_getattr(target, &attr), 0);
    EXPECT_EQ(attr.mq_curmsgs, delivered);
    mq_close(target);
    mq_unlink("/Nobody_queue");

    // an unopened object and the own queue refuse to send
    IPC_MessageQueue empty;
    log_.clear();
    EXPECT_FALSE(empty.SendMsg(ZelMsgInt(5, 0), SEND_NONE));
    EXPECT_EQ(log_.count(" does not exist!"), 1u);
    IPC_MessageQueue own(getpid());
    EXPECT_FALSE(own.SendMsg(ZelMsgInt(5, 0), SEND_NONE));
    EXPECT_EQ(log_.count(own.QueueName() + " was not opened for write"), 1u);
    EXPECT_FALSE(own.Open("Other", true));
    EXPECT_FALSE(own.Close());
    EXPECT_FALSE(own.NonBlocking());
}

TEST_F(QueueTest, MessagesShorterThanTheHeaderAreDropped)
{
    IPC_MessageQueue own(getpid());
    ASSERT_TRUE(own.IsOpen());
    mqd_t raw = mq_open(own.QueueName().c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_NE(raw, static_cast<mqd_t>(-1));
    struct Row {
        std::vector<uint8_t> bytes;
        int received;
    };
    static const Row kRows[] = {
        {{}, 0},
        {{1, 2, 3}, 0},
        {{1, 2, 3, 4, 5}, 0},
        {{1, 0, 0, 0, 7, 0}, 6},
        {{1, 0, 0, 0, 7, 0, 0xAA}, 7},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.bytes.size());
        char bytes[8] = {};
        std::copy(row.bytes.begin(), row.bytes.end(), bytes);
        ASSERT_EQ(mq_send(raw, bytes, row.bytes.size(), 0), 0);
        ZelMsgBase msg(77);
        msg.pid = 1234;
        ZelMsgBase before = msg;
        EXPECT_EQ(own.ReceiveMsg(msg), row.received);
        if (row.received) {
            EXPECT_EQ(msg.length, row.received);
            EXPECT_EQ(msg.pid, 1);
            EXPECT_EQ(msg.type, 7);
        } else {
            EXPECT_EQ(memcmp(msg.Bytes(), before.Bytes(), 134), 0) << "a short message changes nothing";
            EXPECT_EQ(msg.length, 6);
        }
    }
    mq_close(raw);

    // a message whose length is outside 6..134 is not sent
    IPC_MessageQueue peer(ownName(), true);
    struct Bad {
        int32_t length;
    };
    for (int32_t length : {-1, 0, 5, 135, 1000}) {
        ZelMsgBase msg(3);
        msg.length = length;
        EXPECT_FALSE(peer.SendMsg(msg, SEND_NONE)) << length;
    }
    ZelMsgBase none;
    EXPECT_EQ(own.ReceiveMsg(none), 0);
}

TEST_F(QueueTest, OwnQueueThatCannotBeCreatedIsReported)
{
    Peer p("CargoSvc", {"own"}, true);
    EXPECT_EQ(p.ReadLine(), "/CargoSvc_queue 0") << "the owner sees the queue is not open";
    ASSERT_EQ(p.logs().size(), 1u);
    EXPECT_EQ(p.logs()[0].rfind("<CRI ", 0), 0u) << p.logs()[0];
    EXPECT_NE(p.logs()[0].find("failed to create message queue /CargoSvc_queue : "), std::string::npos);
    EXPECT_FALSE(queueExists("/CargoSvc_queue"));

    // a process id without a command line gives an unopened own object
    log_.clear();
    {
        IPC_MessageQueue unnamed(999999999);
        EXPECT_FALSE(unnamed.IsOpen());
        EXPECT_EQ(unnamed.QueueName(), "");
        ZelMsgBase msg;
        EXPECT_EQ(unnamed.ReceiveMsg(msg), 0);
        EXPECT_EQ(log_.count("<CRI QueueTest> "), 1u);
        EXPECT_EQ(log_.count("no process name for pid 999999999: no message queue"), 1u);
    }
}

TEST_F(QueueTest, RequestGetsItsReplyFromAnotherProcess)
{
    struct Row {
        const char *what;
        long timeoutMs;
        bool answerInTime;
        std::string requesterLine; // bytes type value (left ms dropped)
        bool answered;
    };
    static const Row kRows[] = {
        {"answer in time", 30000, true, "10 32812 6", true},
        // the answer comes after the requester gave up and removed its queue
        {"late answer", 300, false, "0 44 5", false},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        Peer b("B", {"serve"});
        ASSERT_EQ(b.ReadLine(), "ready");
        Peer a("A", {"request", "B", "44", "5", std::to_string(row.timeoutMs)});
        bool seen = false;
        for (int i = 0; i < 2500 && !seen; ++i) {
            seen = queueExists("/A_respQeue_B__44");
            if (!seen)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (row.answerInTime) // (a late answer's queue may come and go unseen on a loaded machine)
            EXPECT_TRUE(seen) << "the reply queue of A for request 44 to B";
        if (row.answerInTime) {
            b.WriteLine("go");
            std::string line = a.ReadLine();
            std::istringstream in(line);
            std::string bytes, type, value;
            long leftMs = 0;
            in >> bytes >> type >> value >> leftMs;
            EXPECT_EQ(bytes + " " + type + " " + value, row.requesterLine) << line;
            // the caller's time-out now holds the absolute deadline
            EXPECT_GT(leftMs, 0);
            EXPECT_LE(leftMs, row.timeoutMs);
            EXPECT_EQ(b.ReadLine(), "answered 1 " + std::to_string(a.pid()));
        } else {
            std::string line = a.ReadLine();
            EXPECT_EQ(line.substr(0, line.rfind(' ')), row.requesterLine) << line;
            EXPECT_FALSE(queueExists("/A_respQeue_B__44")) << "removed after the time-out";
            b.WriteLine("go");
            EXPECT_EQ(b.ReadLine(), "answered 0 " + std::to_string(a.pid()));
            bool failedOpen = false;
            for (const auto &l : b.logs())
                failedOpen |= l.find("failed to open response message queue /A_respQeue_B__44 : (2)") !=
                              std::string::npos;
            EXPECT_TRUE(failedOpen);
        }
        a.CloseInput();
        EXPECT_EQ(a.Wait(), 0);
        EXPECT_FALSE(queueExists("/A_respQeue_B__44")) << "the reply queue is removed";
    }
}

TEST_F(QueueTest, RequestTimesOutAndRemovesItsReplyQueue)
{
    mqd_t silent = rawQueue("/Silent_queue", O_RDONLY | O_NONBLOCK);
    ASSERT_NE(silent, static_cast<mqd_t>(-1));
    const std::string reply = "/" + ownName() + "_respQeue_Silent__44";

    IPC_MessageQueue peer("Silent", true);
    ZelMsgInt msg(44, 5);
    timespec timeout{0, 200 * 1000000L};
    timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(peer.Request(msg, &timeout), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::seconds(30)) << "200 ms, and a loaded machine's delays";
    EXPECT_EQ(log_.count("/Silent_queue timeout while waiting on response"), 1u);
    EXPECT_FALSE(queueExists(reply));
    // the deadline was written back, normalised
    EXPECT_LT(timeout.tv_nsec, 1000000000L);
    // (200 ms from a time taken during the call, which a loaded machine may
    // begin late)
    double deadline = timeout.tv_sec + timeout.tv_nsec / 1e9;
    EXPECT_GE(deadline, before.tv_sec + before.tv_nsec / 1e9 + 0.2 - 1e-6);
    EXPECT_LE(deadline, after.tv_sec + after.tv_nsec / 1e9) << "the wait ended past the deadline";
    // the request itself reached the target
    mq_attr attr{};
    ASSERT_EQ(mq_getattr(silent, &attr), 0);
    EXPECT_EQ(attr.mq_curmsgs, 1);

    // a nanosecond part of a second or more fails at once (taken as it is,
    // it would wait 31 s)
    timespec bad{30, 1000000000L};
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(peer.Request(msg, &bad), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(queueExists(reply));

    // outside a request there is no reply queue to wait on
    timespec t{0, 1000};
    log_.clear();
    EXPECT_EQ(peer.ReceiveRespMsgWithTimeout(msg, &t), 0);
    EXPECT_EQ(log_.count("Message queue is in the wrong state"), 1u);
    mq_close(silent);
    mq_unlink("/Silent_queue");
}

TEST_F(QueueTest, BlockingAndNonBlockingSwitchOnlyWhereAllowed)
{
    IPC_MessageQueue own(getpid());
    IPC_MessageQueue peer(ownName(), false);
    IPC_MessageQueue closed;
    ASSERT_TRUE(peer.IsOpen());
    struct Row {
        IPC_MessageQueue *q;
        bool blocking; // call Blocking, else NonBlocking
        bool result;
    };
    const Row kRows[] = {
        {&peer, false, true}, {&peer, false, true}, {&peer, true, true}, {&peer, true, true},
        {&own, true, true},   {&own, false, false}, {&closed, true, false}, {&closed, false, false},
    };
    for (const auto &row : kRows)
        EXPECT_EQ(row.blocking ? row.q->Blocking() : row.q->NonBlocking(), row.result);

    // the own queue now waits for a message
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.SendMsg(ZelMsgInt(8, 1), SEND_NONE);
    });
    ZelMsgBase msg;
    EXPECT_EQ(own.ReceiveMsg(msg), 10);
    sender.join();
}

} // namespace
