// Log-mask request, reply and the tools' interactive editor.
#include "poehub/LogLevel.h"

#include "poehub/IpcMsgType.h"
#include "zellib/LogClient.h"

#include <time.h>

#include <iomanip>
#include <iostream>

namespace {

// Sends message 44 with value and waits 5 s; true with the answer's value.
bool logLevelRequest(const std::string &process, uint32_t value, uint32_t &answer)
{
    IPC_MessageQueue peer(process, true);
    ZelMsgInt req(MsgType(IpcMsgType::LOG_LEVEL_REQ), static_cast<int32_t>(value));
    timespec timeout{5, 0};
    // The reply overwrites req, which is why the answer is read back from the request object
    // below. A result of 0 or less leaves answer untouched.
    if (peer.Request(req, &timeout) <= 0)
        return false;
    answer = static_cast<uint32_t>(req.Data());
    return true;
}

} // namespace

// A returned 0 can also be a real answer, since 0 is a valid mask that turns all logging off.
uint32_t GetCurrentLogLevel(const std::string &process)
{
    uint32_t mask = 0;
    return logLevelRequest(process, kLogLevelQuery, mask) ? mask : 0;
}

bool SetLogLevel(const std::string &process, uint32_t mask)
{
    uint32_t answer = 1;
    return logLevelRequest(process, mask, answer) && answer == 0;
}

// Turns the request itself into the reply: payload and type are overwritten in msg, so a caller
// that needs the received value must read it before this call.
void ProcessLogLevelMessage(ZelMsgBase &msg, IPC_MessageQueue &ownQueue)
{
    uint32_t value = static_cast<uint32_t>(ZelMsgPayloadInt(msg, 0));
    if (value == kLogLevelQuery) {
        ZelMsgSetPayloadInt(msg, 0, static_cast<int32_t>(LogClient::Instance()->Level()));
    } else {
        LogClient::Instance()->Level(value);
        ZelMsgSetPayloadInt(msg, 0, 0);
    }
    msg.type = MsgType(IpcMsgType::LOG_LEVEL_RESP);
    ownQueue.SendResponse(msg);
}

bool HandleLogLevel(const std::string &process, std::istream &in, std::ostream &out)
{
    const uint32_t original = GetCurrentLogLevel(process);
    uint32_t mask = original;
    out << " mask = " << std::hex << original << std::dec << "\n";
    bool done = false;
    while (!done) {
        out << "CRI(1) ERR(2) WRN(3) NOT(4) CNF(5) INF(6) DBG(7) TRC(8) SUP(9) SDN(a) UPG(b) KEY(c) I2C(d) PRO(e)\n";
        // Walks 14 bits, 0x1 to 0x2000, one column for each entry of the legend above.
        for (uint32_t bit = 0x1; bit <= 0x2000; bit <<= 1)
            out << ((mask & bit) ? "on     " : "off    ");
        out << "\n";
        out << "Select number to toggle specific level ('q' when done, 'x' for abort): \n";
        out.flush();
        char c = 0;
        if (!(in >> c))
            return false; // end of input: taken as an abort
        // Digits flip bits 0 to 8 and letters bits 9 to 13: '3' gives 0x4, 'a' 0x200, 'e' 0x2000.
        // Mask bits above 0x2000 have no key and are sent back as they came.
        if (c >= '1' && c <= '9')
            mask ^= 1u << (c - '1');
        else if (c >= 'a' && c <= 'e')
            mask ^= 0x200u << (c - 'a');
        else if (c == 'q')
            done = true;
        else if (c == 'x')
            return false;
        else
            out << "    Invalid response\n";
    }
    // Toggling a level twice restores the original mask, so nothing is sent and the result is
    // false, as for an abort.
    if (mask == original)
        return false;
    return SetLogLevel(process, mask);
}

bool HandleLogLevel(const std::string &process)
{
    return HandleLogLevel(process, std::cin, std::cout);
}
