// The scripted upload server (upload_server.py) run by Debian's python3 as
// a child of the test, and the transcript of what it received.
#ifndef UPLOADPROTO_TESTS_UPLOAD_SERVER_PEER_H
#define UPLOADPROTO_TESTS_UPLOAD_SERVER_PEER_H

#include "proto_test_util.h"

#include <sys/types.h>

#include <string>
#include <utility>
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


// The server's side of one scenario, as the JSON script of UploadServer.
class Script {
public:
    explicit Script(std::string address = "127.0.0.2") : address_(std::move(address)) {}
    Script &Send(const std::string &element) { return Step("[\"send\", " + Json(element) + "]"); }
    Script &Req(const std::string &attrs) { return Send("<msg req=" + attrs + "/>"); }
    Script &Raw(const std::string &bytes) { return Step("[\"raw\", \"" + HexOf(bytes) + "\"]"); }
    Script &Pause(double s) { return Step("[\"pause\", " + std::to_string(s) + "]"); }
    Script &Expect(const std::string &req) { return Step("[\"expect\", " + Json(req) + "]"); }
    Script &Idle(double s) { return Step("[\"idle\", " + std::to_string(s) + "]"); }
    Script &ExpectClose() { return Step("[\"expect_close\"]"); }
    // Waits until the file at path exists.
    Script &WaitFile(const std::string &path) { return Step("[\"wait_file\", " + Json(path) + "]"); }
    // A "#" + text line in the transcript, once what came before was sent.
    Script &Note(const std::string &text) { return Step("[\"note\", " + Json(text) + "]"); }
    // OK from the device, OK_ACK at 2.3, the event list.
    Script &Greeting()
    {
        return Expect("OK").Req("\"OK_ACK\" protocolVersion=\"2.3\"").Req("\"GET_EVENT_LIST\"").Expect("EVENT_LIST");
    }
    std::string Text(int limit, int port = 5001) const
    {
        std::string j = "{\"address\": \"" + address_ + "\", \"port\": " + std::to_string(port) +
                        ", \"limit\": " + std::to_string(limit) + ", \"steps\": [";
        for (size_t i = 0; i < steps_.size(); i++)
            j += (i ? ", " : "") + steps_[i];
        return j + "]}";
    }

private:
    Script &Step(const std::string &s)
    {
        steps_.push_back(s);
        return *this;
    }
    std::string address_;
    std::vector<std::string> steps_;
};

} // namespace prototest

#endif
