// A stand-in for one of PoeHubSvc's peers ("PortMapSvc", "RailSvc", the
// switch DCP manager "PeerBroker"), started through a link of that name so
// that its queue is named after it.
//
//   <name>        (run in the directory <dir>)
//
// The queue name is taken from the whole command line's last '/' piece, so
// the stand-in takes no path argument: it works in its current directory.
// Appends to <dir>/<name>.log "start <pid>" once its queue exists, then one
// line per message taken: "<type> <length> <payload hex>". Requests 39, 42
// and 43 are answered from <dir>/<name>.script, read at each request:
//   39 <port>            external port
//   42 <mac text> <port> port of a MAC
//   43 <ip> <port>       port of an address (host-order decimal)
// A request without a matching line gets no answer. Ends on a signal.
#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void append(const std::string &path, const std::string &line)
{
    std::ofstream f(path, std::ios::app);
    f << line << "\n";
}

bool answer(const std::string &script, ZelMsgBase &msg)
{
    std::ifstream f(script);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        unsigned type;
        if (!(in >> type) || type != msg.type)
            continue;
        int32_t port;
        if (type == 39 && in >> port) {
            ZelMsgSetPayloadInt(msg, 0, port);
            msg.length = 10;
            return true;
        }
        if (type == 42) {
            std::string mac;
            if (in >> mac >> port && mac == ZelMsgPayloadText(msg, 12, 18)) {
                ZelMsgSetPayloadInt(msg, 0, port);
                return true;
            }
        }
        if (type == 43) {
            uint32_t ip;
            if (in >> ip >> port && ip == static_cast<uint32_t>(ZelMsgPayloadInt(msg, 0))) {
                ZelMsgSetPayloadInt(msg, 0, port);
                msg.length = 10;
                return true;
            }
        }
    }
    return false;
}

} // namespace

int main()
{
    std::string dir = ".";
    IPC_MessageQueue own(getpid());
    if (!own.IsOpen())
        return 3;
    std::string name = own.ProcName();
    LogClient::Instance()->ProcessName(name);
    std::string log = dir + "/" + name + ".log";
    append(log, "start " + std::to_string(getpid()));
    for (;;) {
        ZelMsgBase msg;
        if (own.ReceiveMsg(msg) <= 0) {
            usleep(2000);
            continue;
        }
        std::ostringstream line;
        line << msg.type << " " << msg.length << " ";
        for (int i = 6; i < msg.length; ++i) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", msg.Bytes()[i]);
            line << hex;
        }
        append(log, line.str());
        if (msg.type == 39 || msg.type == 42 || msg.type == 43) {
            if (answer(dir + "/" + name + ".script", msg)) {
                msg.type = static_cast<uint16_t>(msg.type | 0x8000);
                own.SendResponse(msg);
            }
        }
    }
}
