// Engine-to-hub-to-engine round trip beside raw TCP ping-pong on loopback.
//
// EngineRoundTrip: engine A sends a message with a text element of the given
// size, a relay hub forwards it to engine B, which receives it and sends it
// back the same way. RawRelayRoundTrip: the same framed bytes through the
// same relay between two plain sockets (what the engines add on top).
// RawPingPong: the bytes straight between two sockets (no hub).
// The hub takes a free port, so the benchmark runs outside a namespace.
#include "dcp/ProtocolEngine.h"

#include "../tests/ecp_hub_peer.h"
#include "../tests/test_sets.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace dcp;
using namespace dcptest;

// Accepts two peers and forwards every whole ECP message from one to the
// other until either leaves. With engines, answers each subscription with
// SetVersion first.
class Relay {
public:
    explicit Relay(bool engines) : hub(0), engines(engines) {}
    ~Relay()
    {
        if (worker.joinable())
            worker.join();
    }
    u16 Port() const { return hub.Port(); }
    void Start()
    {
        worker = std::thread([this] { Run(); });
    }

private:
    void Run()
    {
        std::unique_ptr<HubClient> side[2] = {hub.Accept(5000), hub.Accept(5000)};
        if (!side[0] || !side[1])
            return;
        ByteVector message;
        if (engines) {
            for (auto &s : side) {
                EcpHeader h;
                if (!s->Read(h, message))
                    return;
                s->Send(MakeAdmin(EcpMessageId::SetVersion, h.protocolId, 1));
            }
        }
        for (;;) {
            pollfd fds[2] = {{side[0]->Fd(), POLLIN, 0}, {side[1]->Fd(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                return;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0)
                    continue;
                if (!side[i]->Read(message, 5000) || !side[1 - i]->Send(message))
                    return;
            }
        }
    }

    EcpHubPeer hub;
    bool engines;
    std::thread worker;
};

void EngineRoundTrip(benchmark::State &state)
{
    Relay relay(true);
    relay.Start();
    ProtocolEngine<dcp::Test> a(ProtocolVersion::v1, "127.0.0.1", relay.Port());
    ProtocolEngine<dcp::Test> b(ProtocolVersion::v1, "127.0.0.1", relay.Port());
    while (!a.IsOnline() || !b.IsOnline())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    ReceiveInfo<TestMessageId> info;
    std::unique_ptr<DataElement> element;
    for (auto _ : state) {
        a.Send(TestMessageId::SendXml, std::make_unique<TextElement>(text), 0);
        if (b.Receive(info, element, 5000) != Status::Success) {
            state.SkipWithError("no message at B");
            break;
        }
        b.Send(TestMessageId::SendXml, std::move(element), 0);
        if (a.Receive(info, element, 5000) != Status::Success) {
            state.SkipWithError("no message at A");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * state.range(0));
}

// The bytes a SendXml of this size puts on the stream.
ByteVector Framed(std::size_t size)
{
    return MakeUser(static_cast<u8>(ProtocolId::Test), 1, static_cast<u16>(TestMessageId::SendXml),
                    [&] {
                        ByteVector payload;
                        TextElement(std::string(size, 'x')).Encode(payload);
                        return payload;
                    }());
}

void RawRelayRoundTrip(benchmark::State &state)
{
    Relay relay(false);
    relay.Start();
    int a = ConnectLoopback(relay.Port());
    int b = ConnectLoopback(relay.Port());
    const ByteVector message = Framed(static_cast<std::size_t>(state.range(0)));
    ByteVector in(message.size());
    for (auto _ : state) {
        if (!SendAll(a, message) || !RecvAll(b, in) || !SendAll(b, in) || !RecvAll(a, in)) {
            state.SkipWithError("relay failed");
            break;
        }
    }
    close(a);
    close(b);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * state.range(0));
}

void RawPingPong(benchmark::State &state)
{
    EcpHubPeer listener(0);
    int a = ConnectLoopback(listener.Port());
    auto b = listener.Accept();
    const ByteVector message = Framed(static_cast<std::size_t>(state.range(0)));
    ByteVector in(message.size());
    for (auto _ : state) {
        if (!SendAll(a, message) || !RecvAll(b->Fd(), in) || !SendAll(b->Fd(), in) || !RecvAll(a, in)) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    close(a);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * state.range(0));
}

BENCHMARK(EngineRoundTrip)->Arg(16)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(RawRelayRoundTrip)->Arg(16)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(RawPingPong)->Arg(16)->Arg(1024)->Arg(65536)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
