// One message through a process queue: SendMsg to a peer object and
// ReceiveMsg on the own object, beside the same round with raw mq_send and
// mq_receive on a queue of the same size. Queues of 30 messages need a
// raised msg_max: run it as testing/isolate build/bench/zellib/bench_zellib_queue.
#include "zellib/IPC_MessageQueue.h"
#include "zellib/LogClient.h"

#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

static void BM_SendReceiveMsg(benchmark::State &state)
{
    LogClient::Instance()->Level(kDefaultLogMask);
    IPC_MessageQueue own(getpid());
    std::string name;
    if (!own.IsOpen() || !getProcessNameByPID(getpid(), name)) {
        state.SkipWithError("own queue could not be created (run under testing/isolate)");
        return;
    }
    IPC_MessageQueue peer(name, true);
    ZelMsgString<4, 127> out("payload of a typical text message");
    ZelMsgBase in;
    for (auto _ : state) {
        peer.SendMsg(out, SEND_NONE);
        benchmark::DoNotOptimize(own.ReceiveMsg(in));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * out.length);
}
BENCHMARK(BM_SendReceiveMsg);

static void BM_RawMqSendReceive(benchmark::State &state)
{
    const std::string name = "/bench_zellib_raw_" + std::to_string(getpid());
    mq_attr attr{};
    attr.mq_maxmsg = 30;
    attr.mq_msgsize = 134;
    mqd_t rx = mq_open(name.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK, 0644, &attr);
    mqd_t tx = mq_open(name.c_str(), O_WRONLY | O_NONBLOCK);
    if (rx == (mqd_t)-1 || tx == (mqd_t)-1) {
        state.SkipWithError("queue could not be created (run under testing/isolate)");
        return;
    }
    char out[133] = "payload of a typical text message";
    char in[134];
    for (auto _ : state) {
        mq_send(tx, out, sizeof out, 0);
        benchmark::DoNotOptimize(mq_receive(rx, in, sizeof in, nullptr));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 133);
    mq_close(tx);
    mq_close(rx);
    mq_unlink(name.c_str());
}
BENCHMARK(BM_RawMqSendReceive);

BENCHMARK_MAIN();
