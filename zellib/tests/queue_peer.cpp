// A process for the two-process queue tests. Its queue name comes from its
// command line, so the test starts it under the name it needs (argv[0]).
//
//   own                      create the own queue, print "<queue> <open>",
//                            keep it until standard input ends
//   serve                    create the own queue, print "ready", take one
//                            request, wait for a line on standard input,
//                            answer with type + 0x8000 and value + 1, print
//                            "answered <0|1> <requester pid>"
//   request <target> <type> <value> <timeout ms>
//                            print "<bytes> <type> <value> <left ms>", then
//                            wait until standard input ends
//   idle                     print "ready", wait until standard input ends
#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

void waitForInputEnd()
{
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

int serve()
{
    IPC_MessageQueue own(getpid());
    if (!own.IsOpen())
        return 3;
    std::cout << "ready" << std::endl;
    ZelMsgBase msg;
    for (int i = 0; i < 10000 && own.ReceiveMsg(msg) == 0; ++i)
        usleep(1000);
    if (msg.length < 10)
        return 4;
    std::string go;
    std::getline(std::cin, go);
    int requester = msg.pid;
    msg.type = static_cast<uint16_t>(msg.type + 0x8000);
    ZelMsgSetPayloadInt(msg, 0, ZelMsgPayloadInt(msg, 0) + 1);
    bool ok = own.SendResponse(msg);
    std::cout << "answered " << ok << " " << requester << std::endl;
    waitForInputEnd();
    return 0;
}

int request(const std::string &target, int type, int value, long timeoutMs)
{
    IPC_MessageQueue peer(target, true);
    ZelMsgInt msg(static_cast<uint16_t>(type), value);
    timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    int n = peer.Request(msg, &timeout);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long leftMs = (timeout.tv_sec - now.tv_sec) * 1000 + (timeout.tv_nsec - now.tv_nsec) / 1000000;
    std::cout << n << " " << msg.type << " " << msg.Data() << " " << leftMs << std::endl;
    waitForInputEnd();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    LogClient::Instance()->Level(0xF17 | LVL_IPC);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "own") {
        IPC_MessageQueue own(getpid());
        std::cout << own.QueueName() << " " << own.IsOpen() << std::endl;
        waitForInputEnd();
        return 0;
    }
    if (mode == "serve")
        return serve();
    if (mode == "request" && argc == 6)
        return request(argv[2], atoi(argv[3]), atoi(argv[4]), atol(argv[5]));
    if (mode == "idle") {
        std::cout << "ready" << std::endl;
        waitForInputEnd();
        return 0;
    }
    return 2;
}
