/*
 * zelproc: a stand-in for a base or switch daemon speaking libzellib's
 * queues (DockLinkSvc, PortMapSvc, RailSvc, ...). Its own queue is
 * "/<name>_queue", <name> being argv[0]'s last component: start it through
 * a link named like the daemon it plays. It logs through libzellib's
 * logging client, so its system-log lines go where the daemon's would
 * (the rooted "/dev/log" under ZEL_ROOT).
 *
 *   <name> --dir <directory>
 *
 * The directory works as fakeproc's ("ready", "commands", "done",
 * "received"); each received message is recorded as
 * "<type> <sender pid> <payload length> <payload hex>".
 *
 * Commands (numbers decimal or 0x hex; <hex> a byte string, "-" for none):
 *   send <process> <type> <hex>         a message to that process's queue
 *   sendint <process> <type> <v>...     32-bit payload words
 *   sendtext <process> <type> <text>    the text and its NUL
 *   reply <type> <hex>                  answer every request of type with
 *                                       this payload (type + 0x8000)
 *   replyint <type> <v>...              the same with 32-bit words
 *   request <process> <type> <hex> <ms> a request; its answer is recorded
 *                                       in "received" like a message
 *   log <level bit> <text>              a system-log line at that level
 *                                       (0x4 WRN, 0x20 INF, ... whatever
 *                                       the mask)
 *   on <type> <command...>              run the command when a message of
 *                                       that type arrives (after recording)
 *   exit <status>                       delete the queue and end
 * A malformed command is logged on stderr and counted as done.
 */
#include "script.h"
#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace fakeproc;

std::string g_dir;
std::unique_ptr<IPC_MessageQueue> g_queue;
std::map<long long, std::vector<std::string>> g_reactions;
std::map<long long, std::vector<uint8_t>> g_replies;
bool g_exit = false;
int g_status = 0;

bool fill(ZelMsgBase &m, long long type, const std::vector<uint8_t> &payload)
{
    if (type < 0 || type > 0xFFFF || payload.size() > kZelMsgPayloadSize)
        return false;
    m = ZelMsgBase(static_cast<uint16_t>(type));
    if (!payload.empty())
        memcpy(m.payload, payload.data(), payload.size());
    m.length = static_cast<int32_t>(kZelMsgHeaderSize + payload.size());
    return true;
}

// Payload words from w[from] on; false on a bad word.
bool words(const std::vector<std::string> &w, size_t from, std::vector<uint8_t> &out)
{
    out.clear();
    for (size_t i = from; i < w.size(); ++i) {
        long long v;
        if (!ParseNumber(w[i], v))
            return false;
        for (int b = 0; b < 4; ++b)
            out.push_back(static_cast<uint8_t>(static_cast<unsigned long long>(v) >> (8 * b)));
    }
    return true;
}

bool sendTo(const std::string &process, long long type, const std::vector<uint8_t> &payload)
{
    ZelMsgBase m;
    if (!fill(m, type, payload))
        return false;
    IPC_MessageQueue peer(process, true);
    return peer.IsOpen() && peer.SendMsg(m, SEND_NONE);
}

bool runCommand(const std::string &line)
{
    std::vector<std::string> w = Words(line);
    if (w.empty())
        return true;
    const std::string &c = w[0];
    long long type, value;
    std::vector<uint8_t> payload;
    if (c == "send" && w.size() == 4 && ParseNumber(w[2], type) && ParseHex(w[3], payload))
        return sendTo(w[1], type, payload);
    if (c == "sendint" && w.size() >= 3 && ParseNumber(w[2], type) && words(w, 3, payload))
        return sendTo(w[1], type, payload);
    if (c == "sendtext" && w.size() >= 3 && ParseNumber(w[2], type)) {
        std::string text = RestAfter(line, 3);
        payload.assign(text.begin(), text.end());
        payload.push_back(0);
        return sendTo(w[1], type, payload);
    }
    if (c == "reply" && w.size() == 3 && ParseNumber(w[1], type) && ParseHex(w[2], payload)) {
        g_replies[type] = payload;
        return true;
    }
    if (c == "replyint" && w.size() >= 2 && ParseNumber(w[1], type) && words(w, 2, payload)) {
        g_replies[type] = payload;
        return true;
    }
    if (c == "request" && w.size() == 5 && ParseNumber(w[2], type) && ParseHex(w[3], payload) &&
        ParseNumber(w[4], value) && value >= 0) {
        ZelMsgBase m;
        if (!fill(m, type, payload))
            return false;
        IPC_MessageQueue peer(w[1], true);
        timespec timeout{static_cast<time_t>(value / 1000), static_cast<long>(value % 1000) * 1000000L};
        int n = peer.IsOpen() ? peer.Request(m, &timeout) : 0;
        if (n <= 0)
            return false;
        Record(g_dir, m.type, std::to_string(m.pid), m.payload, static_cast<size_t>(m.length) - kZelMsgHeaderSize);
        return true;
    }
    if (c == "log" && w.size() >= 3 && ParseNumber(w[1], value) && value > 0 && value <= 0xFFFFFFFFLL) {
        SystemdLogMsg().Log(static_cast<uint32_t>(value), LogClient::Instance()->ProcessName()) << RestAfter(line, 2);
        return true;
    }
    if (c == "on" && w.size() >= 3 && ParseNumber(w[1], type)) {
        g_reactions[type].push_back(RestAfter(line, 2));
        return true;
    }
    if (c == "exit" && w.size() == 2 && ParseNumber(w[1], value)) {
        g_exit = true;
        g_status = static_cast<int>(value);
        return true;
    }
    fprintf(stderr, "zelproc %s: bad command: %s\n", g_queue->ProcName().c_str(), line.c_str());
    return false;
}

void takeMessages()
{
    ZelMsgBase m;
    while (g_queue->ReceiveMsg(m) > 0) {
        size_t len = static_cast<size_t>(m.length) - kZelMsgHeaderSize;
        Record(g_dir, m.type, std::to_string(m.pid), m.payload, len);
        auto reply = g_replies.find(m.type);
        if (reply != g_replies.end()) {
            ZelMsgBase answer = m;
            answer.type = static_cast<uint16_t>(m.type | 0x8000);
            memset(answer.payload, 0, sizeof answer.payload);
            memcpy(answer.payload, reply->second.data(), reply->second.size());
            answer.length = static_cast<int32_t>(kZelMsgHeaderSize + reply->second.size());
            g_queue->SendResponse(answer);
        }
        auto it = g_reactions.find(m.type);
        if (it != g_reactions.end())
            for (const auto &cmd : it->second)
                runCommand(cmd);
    }
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2)
        if (strcmp(argv[i], "--dir") == 0)
            g_dir = argv[i + 1];
    if (g_dir.empty()) {
        fprintf(stderr, "usage: %s --dir <directory>\n", argv[0]);
        return 2;
    }
    mkdir(g_dir.c_str(), 0755);
    g_queue = std::make_unique<IPC_MessageQueue>(getpid());
    if (!g_queue->IsOpen()) {
        fprintf(stderr, "zelproc: no queue\n");
        return 1;
    }
    // a second descriptor of the own queue, only to wait on
    mqd_t wake = mq_open(g_queue->QueueName().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (wake == static_cast<mqd_t>(-1)) {
        fprintf(stderr, "zelproc: cannot open %s: %s\n", g_queue->QueueName().c_str(), strerror(errno));
        return 1;
    }
    LogClient::Instance()->ProcessName(g_queue->ProcName());
    RunCommandLoop(g_dir, {wake}, takeMessages, [](const std::string &line) { runCommand(line); }, &g_exit);
    mq_close(wake);
    g_queue.reset();
    return g_status;
}
