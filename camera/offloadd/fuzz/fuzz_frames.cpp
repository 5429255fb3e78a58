// The frame reader and the request parsers on arbitrary bytes. The first
// byte picks where the input is split into two writes; the frame read from
// the socket pair is then handled as a request (answers are written under a
// temporary root; nothing is sent).
#include "offloadd.h"

#include "camcore.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string g_root;

void setUpRoot()
{
    if (!g_root.empty())
        return;
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_offloadd.XXXXXX";
    if (!mkdtemp(&tmpl[0]))
        abort();
    g_root = tmpl;
    setenv("ZEL_ROOT", g_root.c_str(), 1);
    setenv("ZEL_TIME_SCALE", "1000", 1); // the one-second receive wait
    setenv("ZEL_STUB_DIR", (g_root + "/stubs").c_str(), 1);
    std::string dirs[] = {g_root + "/tmp", g_root + "/tmp/transfer", g_root + "/stubs"};
    for (const auto &d : dirs)
        mkdir(d.c_str(), 0777);
    // hwclock never runs for real
    FILE *f = fopen((g_root + "/stubs/hwclock").c_str(), "w");
    if (f) {
        fputs("#!/bin/sh\nexit 0\n", f);
        fclose(f);
        chmod((g_root + "/stubs/hwclock").c_str(), 0755);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUpRoot();
    if (size < 1 || size > 65536)
        return 0;
    size_t split = data[0] % size;
    ++data;
    --size;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
        return 0;
    std::thread writer([&] {
        size_t first = split < size ? split : size;
        if (first)
            (void)!write(fds[1], data, first);
        usleep(100);
        if (size > first)
            (void)!write(fds[1], data + first, size - first);
        close(fds[1]);
    });
    int rc;
    do {
        rc = Txr_GetMessage(fds[0], kRequestFile);
        if (rc == 0) {
            offload.state = TXR_HANDLE_MSG;
            int type = getReqMsgType(kRequestFile);
            // requests that start transfer threads are parsed only
            if (type != REQ_UPDATE_SOFTWARE && type != REQ_REQUEST_FILELIST && type != REQ_REQUEST_STATECAPTURE &&
                type != REQ_GET_FILE)
                handleRequest();
            ratfTimes_t t;
            std::string message;
            HandleRatf(kRequestFile, message, t);
            ratfParams.state = 0;
        }
    } while (rc == 0 || rc == -1);
    writer.join();
    close(fds[0]);
    return 0;
}
