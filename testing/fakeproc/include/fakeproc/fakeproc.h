// Test side of fakeproc (testing/fakeproc/main.cpp, camera queues) and
// zelproc (testing/fakeproc/zelproc.cpp, libzellib's queues of the base and
// switch): starts one under a process name, feeds it commands and reads
// what it received.
#ifndef FAKEPROC_FAKEPROC_H
#define FAKEPROC_FAKEPROC_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

class FakeProc {
public:
    struct Message {
        int id;          // camera message id, or libzellib message type
        std::string from; // camera: the id's name; libzellib: sender pid
        std::vector<uint8_t> payload;
    };

    enum class Speaks { Camera, Zellib };

    // Starts fakeproc (or zelproc) named name (through a link of that name
    // in a private directory) and waits until its queue exists. Fails the
    // test otherwise.
    explicit FakeProc(const std::string &name, Speaks speaks = Speaks::Camera);
    // Tells it to exit and reaps it (killing it if it does not end).
    ~FakeProc();
    FakeProc(const FakeProc &) = delete;
    FakeProc &operator=(const FakeProc &) = delete;

    // Runs one command line and waits until it was carried out; false on a
    // time-out.
    bool Command(const std::string &line);
    // Everything received so far, oldest first.
    std::vector<Message> Received() const;
    // Waits until at least count messages arrived; false on a time-out (the
    // default one a loaded machine does not reach).
    bool WaitReceived(size_t count, int timeoutMs = 30000) const;
    // Waits for a message of type id at index from or later (from: a count
    // taken before the step that makes the peer send it, or past an earlier
    // message already seen); its index, or -1 on a time-out.
    long WaitForId(int id, size_t from = 0, int timeoutMs = 30000) const;
    // Ends the process with "exit <status>" and returns its wait status.
    int Stop(int status = 0);

    const std::string &name() const { return name_; }
    const std::string &dir() const { return dir_; }
    pid_t pid() const { return pid_; }

private:
    long doneCount() const;

    std::string name_;
    std::string dir_;
    pid_t pid_ = -1;
    long sent_ = 0;
};

// A base or switch daemon stand-in speaking libzellib's queues.
class ZelProc : public FakeProc {
public:
    explicit ZelProc(const std::string &name) : FakeProc(name, Speaks::Zellib) {}
};

} // namespace zeltest

#endif
