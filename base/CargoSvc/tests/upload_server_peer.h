// The scripted upload server (upload_server.py) run by Debian's python3 as
// a child of the test, and the transcript of what it received.
#ifndef UPLOADPROTO_TESTS_UPLOAD_SERVER_PEER_H
#define UPLOADPROTO_TESTS_UPLOAD_SERVER_PEER_H

#include "proto_test_util.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace prototest {

class UploadServer {
public:
    UploadServer();
    // Kills a server still running.
    ~UploadServer();
    UploadServer(const UploadServer &) = delete;
    UploadServer &operator=(const UploadServer &) = delete;

    // Starts the server with a JSON script and waits until it listens.
    bool Start(const std::string &scriptJson);
    // Waits up to ms for the server to exit; its exit status, or -1.
    int Wait(int ms);
    // The transcript's lines: message elements and "#" notes.
    std::vector<std::string> Lines() const;
    // The messages received, in order.
    std::vector<Msg> Received() const;
    // The "#FAIL" line, empty when none.
    std::string Failure() const;

private:
    std::string dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// JSON text of a string.
std::string Json(const std::string &s);

} // namespace prototest

#endif
