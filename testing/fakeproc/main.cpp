/*
 * fakeproc: a stand-in for an outside camera process (lifecycled,
 * cardkeeper, radiolink, settingsd, ...). It runs under any name: its
 * queue is named after argv[0]'s last component, so start it through a
 * link or copy named like the process it plays.
 *
 *   <name> --dir <directory>
 *
 * In <directory> (created if missing):
 *   ready      written once the queue exists: the process id.
 *   received   one line per message taken from the queue, in order:
 *              "<id> <name> <payload length> <payload hex>".
 *   commands   read line by line as the test appends to it (below).
 *   done       the number of command lines carried out so far (replaced
 *              atomically after each line).
 *
 * Commands (numbers are decimal or 0x hex; <hex> is a byte string such as
 * "0a0b", "-" for none):
 *   send <process> <id> <hex>         send_msg
 *   sendint <process> <id> <value>    send_int_msg
 *   sendtext <process> <id> <text>    send_msg with the text and its NUL
 *   subscribe <id> <process>          add_subscriber
 *   publish <id> <hex>                send_msg_to_subsc
 *   publishint <id> <value>           send_int_msg_to_subsc
 *   ready | done | ping               send_proc_ready_msg, _done_, send_ping_resp_msg
 *   cfg <offset> u8|u16|u32 <value>   store a configParams_t field in "/cfg"
 *   cfg <offset> text <text>          store a text field with its NUL
 *   drain ts|lvs|preevt|jpg <file>    append the segment's unread bytes to
 *                                     <file> (preevt and jpg: write the ring
 *                                     or picture as it stands)
 *   autodrain ts|lvs <file>           drain that ring into <file> on every
 *                                     loop turn from now on
 *   upload <events> <critical> <bytes> <critical bytes>
 *                                     fill the upload-status totals, as the
 *                                     storage manager does after staging
 *   on <id> <command...>              run the command each time a message
 *                                     with that id arrives (after logging it)
 *   exit <status>                     delete the queue and end
 * A malformed command is logged on stderr and counted as done.
 */
#include "cam_common.h"
#include "camcore.h"
#include "camcore_txr.h"
#include "script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace fakeproc;

std::string g_dir;
int g_queue = -1;
std::map<int, std::vector<std::string>> g_reactions;
std::map<std::string, std::string> g_autodrain; // ring -> file
int g_ringHandles[2] = {-1, -1};
bool g_exit = false;
int g_status = 0;

int ringHandle(const std::string &which)
{
    int i = which == "ts" ? 0 : which == "lvs" ? 1 : -1;
    if (i < 0)
        return -1;
    if (g_ringHandles[i] < 0)
        g_ringHandles[i] = i == 0 ? open_ts_shared_mem() : open_lvs_shared_mem();
    return g_ringHandles[i];
}

bool drain(const std::string &which, const std::string &file)
{
    if (which == "ts" || which == "lvs") {
        int h = ringHandle(which);
        if (h < 0)
            return false;
        std::vector<uint8_t> buf(1 << 16);
        int n;
        while ((n = camStreamRead(h, buf.data(), static_cast<uint32_t>(buf.size()))) > 0) {
            if (!AppendFile(file, buf.data(), static_cast<size_t>(n)))
                return false;
        }
        return n == 0;
    }
    if (which == "preevt") {
        void *h = open_preevt_shared_mem(0);
        uint32_t len = 0;
        if (h)
            memcpy(&len, h, sizeof len); // the ring length its writer set
        if (!h || len > CAM_PREEVT_MAX_BYTES)
            return false;
        std::vector<uint8_t> buf(len + 1);
        int n = camPreEvtRead(h, buf.data(), static_cast<uint32_t>(buf.size()));
        return n >= 0 && AppendFile(file, buf.data(), static_cast<size_t>(n));
    }
    if (which == "jpg") {
        std::vector<uint8_t> buf(CAM_JPG_MAX_BYTES);
        int n = camJpgRead(buf.data(), static_cast<uint32_t>(buf.size()));
        return n >= 0 && AppendFile(file, buf.data(), static_cast<size_t>(n));
    }
    return false;
}

bool setCfg(const std::vector<std::string> &w, const std::string &line)
{
    long long offset, value = 0;
    if (w.size() < 4 || !ParseNumber(w[1], offset) || offset < 0)
        return false;
    std::vector<uint8_t> bytes;
    const std::string &type = w[2];
    if (type == "text") {
        std::string text = RestAfter(line, 3);
        bytes.assign(text.begin(), text.end());
        bytes.push_back(0);
    } else {
        size_t width = type == "u8" ? 1 : type == "u16" ? 2 : type == "u32" ? 4 : 0;
        if (!width || !ParseNumber(w[3], value))
            return false;
        for (size_t i = 0; i < width; ++i)
            bytes.push_back(static_cast<uint8_t>(static_cast<unsigned long long>(value) >> (8 * i)));
    }
    if (static_cast<unsigned long long>(offset) + bytes.size() > sizeof(configParams_t))
        return false;
    configParams_t *cfg = open_cfg_shared_mem();
    if (!cfg)
        return false;
    memcpy(reinterpret_cast<uint8_t *>(cfg) + offset, bytes.data(), bytes.size());
    return true;
}

bool runCommand(const std::string &line)
{
    std::vector<std::string> w = Words(line);
    if (w.empty())
        return true;
    const std::string &c = w[0];
    long long id, value;
    std::vector<uint8_t> payload;
    if (c == "send" && w.size() == 4 && ParseNumber(w[2], id) && ParseHex(w[3], payload))
        return send_msg(w[1].c_str(), static_cast<uint8_t>(id), payload.data(), static_cast<uint16_t>(payload.size())) == 0;
    if (c == "sendint" && w.size() == 4 && ParseNumber(w[2], id) && ParseNumber(w[3], value))
        return send_int_msg(w[1].c_str(), static_cast<uint8_t>(id), static_cast<int32_t>(value)) == 0;
    if (c == "sendtext" && w.size() >= 3 && ParseNumber(w[2], id)) {
        std::string text = RestAfter(line, 3);
        return send_msg(w[1].c_str(), static_cast<uint8_t>(id), text.c_str(), static_cast<uint16_t>(text.size() + 1)) == 0;
    }
    if (c == "subscribe" && w.size() == 3 && ParseNumber(w[1], id))
        return add_subscriber(static_cast<uint8_t>(id), w[2].c_str()) == 0;
    if (c == "publish" && w.size() == 3 && ParseNumber(w[1], id) && ParseHex(w[2], payload))
        return send_msg_to_subsc(static_cast<uint8_t>(id), payload.data(), static_cast<uint16_t>(payload.size())) == 0;
    if (c == "publishint" && w.size() == 3 && ParseNumber(w[1], id) && ParseNumber(w[2], value))
        return send_int_msg_to_subsc(static_cast<uint8_t>(id), static_cast<int32_t>(value)) == 0;
    if (c == "ready" && w.size() == 1)
        return send_proc_ready_msg() == 0;
    if (c == "done" && w.size() == 1)
        return send_proc_done_msg() == 0;
    if (c == "ping" && w.size() == 1)
        return send_ping_resp_msg() == 0;
    if (c == "cfg")
        return setCfg(w, line);
    if (c == "drain" && w.size() == 3)
        return drain(w[1], w[2]);
    if (c == "autodrain" && w.size() == 3 && (w[1] == "ts" || w[1] == "lvs")) {
        g_autodrain[w[1]] = w[2];
        return ringHandle(w[1]) >= 0;
    }
    if (c == "upload" && w.size() == 5) {
        long long v[4];
        for (int i = 0; i < 4; ++i) {
            if (!ParseNumber(w[static_cast<size_t>(i) + 1], v[i]) || v[i] < 0)
                return false;
        }
        return setTotalUploadEvents(static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1])) == 0 &&
               setTotalUploadBytesInfo(static_cast<uint64_t>(v[2]), static_cast<uint64_t>(v[3])) == 0;
    }
    if (c == "on" && w.size() >= 3 && ParseNumber(w[1], id)) {
        g_reactions[static_cast<int>(id)].push_back(RestAfter(line, 2));
        return true;
    }
    if (c == "exit" && w.size() == 2 && ParseNumber(w[1], value)) {
        g_exit = true;
        g_status = static_cast<int>(value);
        return true;
    }
    fprintf(stderr, "fakeproc %s: bad command: %s\n", getProcessName(), line.c_str());
    return false;
}

void takeMessages()
{
    CamIpcMsg m;
    while (receive_msg(g_queue, &m) > 0) {
        size_t len = m.header[0] | static_cast<size_t>(m.header[1]) << 8;
        if (len > CAM_IPC_PAYLOAD_MAX)
            len = CAM_IPC_PAYLOAD_MAX;
        Record(g_dir, m.id, camMsgName(m.id), m.payload, len);
        auto it = g_reactions.find(m.id);
        if (it != g_reactions.end()) {
            for (const auto &cmd : it->second)
                runCommand(cmd);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--dir") == 0)
            g_dir = argv[i + 1];
    }
    if (g_dir.empty()) {
        fprintf(stderr, "usage: %s --dir <directory>\n", argv[0]);
        return 2;
    }
    mkdir(g_dir.c_str(), 0755);
    zel_start_logging(getProcessName());
    g_queue = create_msg_q();
    if (g_queue < 0) {
        fprintf(stderr, "fakeproc %s: no queue\n", getProcessName());
        return 1;
    }
    RunCommandLoop(
        g_dir, {g_queue},
        [] {
            takeMessages();
            for (const auto &d : g_autodrain)
                drain(d.first, d.second);
        },
        [](const std::string &line) { runCommand(line); }, &g_exit,
        [] { return !g_autodrain.empty(); }); // the rings fill without a message
    delete_msg_q(g_queue);
    return g_status;
}
