// Failure injection: every call the pipeline branches on fails on demand
// with its failure code, for as many calls as asked.
#include "ipnc/alg.h"
#include "ipnc/codec_kit.h"
#include "ipnc/drv.h"
#include "ipnc/inject.h"
#include "ipnc/osa.h"

#include "zelsys/runner.h"
#include "zeltest/temp_root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <functional>
#include <thread>

namespace {

// A minimal task body: it answers its message so that a sender waiting for the acknowledgement
// gets on, then returns.
int AckBody(OSA_Task *, OSA_Msg *msg)
{
    OSA_tskAckOrFreeMsg(msg, 0);
    return 0;
}

// A small JPEG encoder and the audio task's AAC encoder.
ALG_VidEncCreate JpegRecord()
{
    // The line offsets equal the 64x32 picture size, so the frame has no padding and fits easily
    // into the 8192 byte blocks of World.
    ALG_VidEncCreate r{};
    r.codec = ALG_VID_CODEC_JPEG;
    r.dataFormat = 2;
    r.width = r.offsetH = 64;
    r.height = r.offsetV = 32;
    r.qValue = 90;
    return r;
}
// A frame is 1024 mono samples of 16 bits, which is where the 2048 input bytes in RunAudio come
// from.
const ALG_AudEncCreate kAacRecord{ALG_AUD_CODEC_AAC, ALG_AUD_FORMAT_ADTS, 1024, 1, 48000, 96000};

// Resources the calls below need, made once per case.
struct World {
    // The subsystems start first because the task, queue, memory blocks and encoders made after
    // them rely on them. Return codes are not checked here; the first uninjected run of a case
    // shows whether its resource works.
    World()
    {
        DRV_init();
        ALG_sysInit();
        DM365MM_init();
        OSA_tskCreate(&task, AckBody, 0, 0, 0);
        OSA_BufCreate prm{};
        prm.numBuf = 2;
        prm.bufVirtAddr[0] = mem[0];
        prm.bufVirtAddr[1] = mem[1];
        OSA_bufCreate(&queue, &prm);
        // One 8192 byte block serves as the input of the video, audio, resize and copy calls, and
        // the second as their output. Both are contiguous, as the resizer and the strided copy
        // demand.
        block = static_cast<uint8_t *>(OSA_cmemAlloc(64 * 64 * 2, 32));
        out = static_cast<uint8_t *>(OSA_cmemAlloc(64 * 64 * 2, 32));
        ALG_VidEncCreate v = JpegRecord();
        venc = ALG_vidEncCreate(&v);
        aenc = ALG_audEncCreate(&kAacRecord);
    }
    // Encoders, task, queue and blocks go before the subsystems they belong to, which then close
    // in the reverse of their starting order. The capture is closed as well, in case a test left
    // it open.
    ~World()
    {
        ALG_vidEncDelete(venc);
        ALG_audEncDelete(aenc);
        OSA_tskDelete(&task);
        OSA_bufDelete(&queue);
        OSA_cmemFree(block);
        OSA_cmemFree(out);
        DRV_captureClose();
        DM365MM_exit();
        ALG_sysExit();
        DRV_exit();
    }
    OSA_Task task;
    OSA_BufQueue queue;
    char mem[2][16];
    uint8_t *block = nullptr;
    uint8_t *out = nullptr;
    void *venc = nullptr;
    void *aenc = nullptr;
};

long RunVideo(World &w)
{
    ALG_VidEncRunIn in{0, 0, w.block, w.out, 0, 0};
    // The output starts with 7 so that a failed run has to clear the byte count itself. If the 7
    // stayed, the result would be -100, which matches neither success nor the expected code.
    ALG_VidEncRunOut out{7, 7};
    int rc = ALG_vidEncRun(w.venc, &in, &out);
    return rc == 0 && out.bytes > 0 ? 0 : (out.bytes == 0 ? rc : -100);
}

long RunAudio(World &w)
{
    // 2048 bytes are one encoder frame. The result is judged as in RunVideo, with the 7 exposing a
    // failure that leaves the byte count alone.
    ALG_AudEncRunIn in{w.block, 2048, w.out, 0};
    ALG_AudEncRunOut out{7};
    int rc = ALG_audEncRun(w.aenc, &in, &out);
    return rc == 0 && out.bytes > 0 ? 0 : (out.bytes == 0 ? rc : -100);
}

int Resize(World &w)
{
    DRV_ReszRunPrm p{};
    p.inVirtAddr = w.block;
    // The line offset is in pixels, so the input takes 32 x 32 x 2 = 2048 bytes of the block; the
    // 16x16 output needs 384.
    p.inWidth = p.inHeight = p.inLineOffset = 32;
    p.inFormat = DRV_DATA_FORMAT_YUV422;
    p.out[0] = DRV_ReszOut{1, DRV_DATA_FORMAT_YUV420, 16, 16, 16, 0, 0, w.out};
    return DRV_reszRun(&p);
}

// Makes a queue of one buffer and deletes it again only if the creation worked, so the call can be
// repeated.
int MakeQueue()
{
    static char mem[8];
    OSA_BufCreate prm{};
    prm.numBuf = 1;
    prm.bufVirtAddr[0] = mem;
    OSA_BufQueue q;
    int rc = OSA_bufCreate(&q, &prm);
    if (rc == 0)
        OSA_bufDelete(&q);
    return rc;
}

// Runs a whole capture to reach one info lookup and reports it as 1 or 0. The steps before it go
// unchecked: if one fails, no buffer is held and the lookup gives 0. Closing also ends the hold on
// the buffer, which is never put back.
long FrameInfo()
{
    DRV_CaptureConfig cfg{320, 240, 60, 2, 0, {}};
    DRV_CaptureInfo info;
    DRV_captureOpen(&cfg, &info);
    DRV_captureStart();
    int id = -1;
    DRV_isifGetOutBuf(&id, 30000);
    long got = DRV_isifGetOutBufInfo(id) ? 1 : 0;
    DRV_captureClose();
    return got;
}

// Leaves the capture open; the caller has to close it, or the next open is refused.
int OpenCapture()
{
    DRV_CaptureConfig cfg{320, 240, 30, 2, 0, {}};
    DRV_CaptureInfo info;
    return DRV_captureOpen(&cfg, &info);
}

// A null handle becomes -1, so that a failed creation can be compared with a code like the other
// calls.
int CreateVideo()
{
    ALG_VidEncCreate r = JpegRecord();
    void *h = ALG_vidEncCreate(&r);
    return h ? ALG_vidEncDelete(h) : -1;
}

int CreateAudio()
{
    void *h = ALG_audEncCreate(&kAacRecord);
    return h ? ALG_audEncDelete(h) : -1;
}

int OpenAudio()
{
    DRV_AudioHndl h;
    DRV_AudioConfig cfg{0, 48000, 1, 1024, 0, 0};
    int rc = DRV_audioOpen(&h, &cfg);
    if (rc == 0)
        DRV_audioClose(&h);
    return rc;
}

TEST(Inject, EveryCallTheCallersBranchOnFailsOnceWithItsCode)
{
    World w;
    // Calls that return a pointer or an address are turned into 1 or 0, with 0 as their failure. A
    // case runs three times on the same World, so each has to restore what it changes: the
    // DRV_exit case initialises again, and the OSA_bufPutFull case returns its buffer to the empty
    // side on both paths.
    static const struct {
        const char *call;
        long code;  // what the failing call returns
        std::function<long(World &)> run;
    } kCases[] = {
        {"OSA_tskCreate", -1, [](World &) { OSA_Task t; int rc = OSA_tskCreate(&t, AckBody, 0, 0, 0); OSA_tskDelete(&t); return rc; }},
        {"OSA_tskSendMsg", -1, [](World &w) { return OSA_tskSendMsg(&w.task, nullptr, 770, nullptr, OSA_MSG_WAIT_ACK); }},
        {"OSA_bufGetEmpty", -1, [](World &w) { int id; int rc = OSA_bufGetEmpty(&w.queue, &id, 0); if (rc == 0) OSA_bufPutEmpty(&w.queue, id); return rc; }},
        {"OSA_bufPutFull", -1, [](World &w) { int id; OSA_bufGetEmpty(&w.queue, &id, 0); int rc = OSA_bufPutFull(&w.queue, id); if (rc != 0) OSA_bufPutEmpty(&w.queue, id); else { OSA_bufGetFull(&w.queue, &id, 0); OSA_bufPutEmpty(&w.queue, id); } return rc; }},
        {"OSA_bufGetBufInfo", 0, [](World &w) { return OSA_bufGetBufInfo(&w.queue, 0) ? 1L : 0L; }},
        {"OSA_cmemAlloc", 0, [](World &) { void *p = OSA_cmemAlloc(64, 32); OSA_cmemFree(p); return p ? 1L : 0L; }},
        {"OSA_cmemAllocCached", 0, [](World &) { void *p = OSA_cmemAllocCached(64, 32); OSA_cmemFree(p); return p ? 1L : 0L; }},
        {"OSA_cmemGetPhysAddr", 0, [](World &w) { return OSA_cmemGetPhysAddr(w.block) ? 1L : 0L; }},
        {"DRV_init", -1, [](World &) { return DRV_init(); }},
        {"DRV_exit", -1, [](World &) { int rc = DRV_exit(); DRV_init(); return rc; }},
        {"DRV_imgsZelRegSet", -1, [](World &) { return DRV_imgsZelRegSet(); }},
        {"DRV_imgsZelRegReset", -1, [](World &) { return DRV_imgsZelRegReset(); }},
        {"DRV_i2cPoke", -1, [](World &) { return DRV_i2cPoke(1, 2, 0x41, 1); }},
        {"DRV_powerUp", -1, [](World &) { return DRV_powerUp(); }},
        {"DRV_captureOpen", -1, [](World &) { int rc = OpenCapture(); DRV_captureClose(); return rc; }},
        {"DRV_captureStart", -1, [](World &) { OpenCapture(); int rc = DRV_captureStart(); DRV_captureClose(); return rc; }},
        {"DRV_isifGetOutBuf", -1, [](World &) { OpenCapture(); DRV_captureStart(); int id; int rc = DRV_isifGetOutBuf(&id, 10000); DRV_captureClose(); return rc; }},
        {"DRV_audioOpen", -ENODEV, [](World &) { return OpenAudio(); }},
        {"ALG_sysInit", -1, [](World &) { int rc = ALG_sysInit(); if (rc == 0) ALG_sysExit(); return rc; }},
        {"ALG_vidEncCreate", -1, [](World &) { return CreateVideo(); }},
        {"ALG_audEncCreate", -1, [](World &) { return CreateAudio(); }},
        {"OSA_bufCreate", -1, [](World &) { return long(MakeQueue()); }},
        {"DRV_isifGetOutBufInfo", 0, [](World &) { return FrameInfo(); }},
        {"DRV_reszRun", -1, [](World &w) { return long(Resize(w)); }},
        {"ALG_vidEncRun", -1, RunVideo},
        {"ALG_audEncRun", -1, RunAudio},
        {"ALG_sysExit", -1, [](World &) { int rc = ALG_sysExit(); if (rc == 0) ALG_sysInit(); return long(rc); }},
        {"DM365MM_init", -1, [](World &) { int rc = DM365MM_init(); if (rc == 0) DM365MM_exit(); return rc; }},
        {"DM365MM_memcpy", -1, [](World &w) { return DM365MM_memcpy(w.out, w.block, 16, 32, 4, 16); }},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.call);
        // The plain result is kept as the reference. It must differ from the failure code, or the
        // injected run could not be told from a normal one.
        long ok = c.run(w);
        ASSERT_NE(ok, c.code) << "works without injection";
        ipnc_inject_fail(c.call, 1);
        EXPECT_EQ(ipnc_inject_pending(c.call), 1);
        // The one armed failure is used up here: pending goes from 1 to 0, and the third run must
        // equal the first.
        EXPECT_EQ(c.run(w), c.code);
        EXPECT_EQ(ipnc_inject_pending(c.call), 0);
        EXPECT_EQ(c.run(w), ok) << "only once";
    }
}

TEST(Inject, CountSkipAndResultShapeTheFailures)
{
    // The arguments after the name are count, result and number of calls to let through first. Two
    // failures of -7 after one skipped call give 0, -7, -7, 0.
    ipnc_inject_fail_ex("DRV_powerUp", 2, -7, 1);
    std::vector<int> got;
    for (int i = 0; i < 4; i++)
        got.push_back(DRV_powerUp());
    EXPECT_EQ(got, (std::vector<int>{0, -7, -7, 0}));

    // A count of -1 fails without end: pending still reads -1 after five failures, until the rules
    // are cleared. No result is given, so the default of -1 is returned.
    ipnc_inject_fail("DRV_powerDown", -1);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(DRV_powerDown(), -1);
    EXPECT_EQ(ipnc_inject_pending("DRV_powerDown"), -1);
    ipnc_inject_clear();
    EXPECT_EQ(DRV_powerDown(), 0);
}

// A least time given to a call holds whatever the call does, refusals
// included: a profile around it reads at least that time in any build.
TEST(Inject, ALeastTimeMakesTheSlowedCallsProfileKnown)
{
    // The time is given in microseconds, while the profile total compared below is in
    // milliseconds, so 20000 becomes 20.
    ipnc_inject_min_time("DRV_reszRun", 20000);
    ipnc_inject_min_time("ALG_vidEncRun", 20000);
    ipnc_inject_min_time("DRV_isifGetOutBuf", 20000);
    // Zeroed parameters, a null encoder and a capture that is not open make the three calls fail
    // at once. The measured time then comes from the rule and not from real work.
    DRV_ReszRunPrm resz{};
    ALG_VidEncRunIn in{};
    ALG_VidEncRunOut out{};
    int id = -1;
    const std::function<int()> calls[] = {
        [&] { return DRV_reszRun(&resz); },
        [&] { return ALG_vidEncRun(nullptr, &in, &out); },
        [&] { return DRV_isifGetOutBuf(&id, 0); },
    };
    for (const auto &call : calls) {
        OSA_PrfHndl prf;
        ASSERT_EQ(OSA_prfReset(&prf), OSA_OK);
        ASSERT_EQ(OSA_prfBegin(&prf), OSA_OK);
        EXPECT_NE(call(), 0) << "refused: nothing to run on";
        ASSERT_EQ(OSA_prfEnd(&prf, 1), OSA_OK);
        EXPECT_GE(prf.totalTime, 20u);
    }
    ipnc_inject_clear();
}

TEST(Inject, TheStandInsOwnUsesOfInjectableCallsLeaveTheRulesAlone)
{
    World w;
    // The rules are armed after World is built; armed earlier, its own direct allocations would
    // have used them up.
    ipnc_inject_fail("OSA_cmemAlloc", 1);
    ipnc_inject_fail("OSA_cmemGetPhysAddr", 1);
    ipnc_inject_fail("OSA_cmemFree", 1);
    // capture buffers are contiguous memory with physical addresses
    EXPECT_EQ(FrameInfo(), 1);
    // re-creating over a live record deletes it first
    ipnc_inject_fail("OSA_tskDelete", 1);
    EXPECT_EQ(OSA_tskCreate(&w.task, AckBody, 0, 0, 0), OSA_OK);
    for (const char *call : {"OSA_cmemAlloc", "OSA_cmemGetPhysAddr", "OSA_cmemFree", "OSA_tskDelete"})
        EXPECT_EQ(ipnc_inject_pending(call), 1) << call;
    // Clearing has to happen before the World goes out of scope, because its destructor calls
    // OSA_cmemFree and OSA_tskDelete directly and would meet the rules still armed.
    ipnc_inject_clear();
}

TEST(Inject, AudioReadsGiveOverrunsShortReadsAndErrors)
{
    DRV_AudioHndl h;
    DRV_AudioConfig cfg{0, 48000, 1, 1024, 0, 1};
    ASSERT_EQ(DRV_audioOpen(&h, &cfg), 0);
    int16_t buf[1024];
    // An injected result is handed back as it is, even 2000 for a read of 1024 frames. 0 is what a
    // streaming reader gets on an overrun, and 512 is a short read.
    static const struct {
        long injected;
        int result;
    } kCases[] = {{0, 0}, {512, 512}, {-EPIPE, -EPIPE}, {2000, 2000}};
    for (const auto &c : kCases) {
        ipnc_inject_fail_ex("DRV_audioRead", 1, c.injected, 0);
        EXPECT_EQ(DRV_audioRead(&h, buf, 1024), c.result) << c.injected;
    }
    ipnc_inject_fail("DRV_audioRead", 1);
    // For this call the default failure is -EIO and not -1, and the read after it delivers a full
    // period again.
    EXPECT_EQ(DRV_audioRead(&h, buf, 1024), -EIO);
    EXPECT_EQ(DRV_audioRead(&h, buf, 1024), 1024);
    DRV_audioClose(&h);
}

TEST(Inject, RuleTextIsParsedAndMalformedTextArmsNothing)
{
    // A rule is a name with optional count, result and skip, separated by colons. Semicolons,
    // commas and line breaks divide the rules, and the space after the first is ignored. The
    // return value is the number of rules, here four; the last has only a name and fails once.
    EXPECT_EQ(ipnc_inject_parse("DRV_init:2; DRV_exit:1:-9\nDRV_powerUp:1:-3:1,DRV_powerDown"), 4);
    EXPECT_EQ(ipnc_inject_pending("DRV_init"), 2);
    EXPECT_EQ(ipnc_inject_pending("DRV_exit"), 1);
    EXPECT_EQ(ipnc_inject_pending("DRV_powerDown"), 1);
    // The skip of 1 lets this first call through, so the -3 arrives with the second.
    EXPECT_EQ(DRV_powerUp(), 0);
    EXPECT_EQ(DRV_powerUp(), -3);
    EXPECT_EQ(DRV_exit(), -9);
    ipnc_inject_clear();
    // The faults are a zero or non-numeric count, a dash in the name, a fifth field, a count below
    // -1, an empty name and a negative skip.
    static const char *const kBad[] = {"DRV_init:0", "DRV_init:x", "bad-name", "DRV_init:1:2:3:4", "DRV_init:-2",
                                       ":1", "DRV_init:1:-1:-1"};
    for (const char *text : kBad) {
        EXPECT_EQ(ipnc_inject_parse(text), -1) << text;
        EXPECT_EQ(ipnc_inject_pending("DRV_init"), 0) << text;
    }
}

TEST(Inject, RuleFileUnderTheRootIsFollowedWhileItChanges)
{
    zeltest::TempRoot root;
    root.write("/run/ipnc/fail", "DRV_powerUp:1:-3\nDRV_i2cPeek:-1\n");
    // The pause gives the changed file time to be noticed; the same wait follows the later changes
    // for the same reason.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(DRV_powerUp(), -3);
    EXPECT_EQ(DRV_powerUp(), 0);
    EXPECT_EQ(DRV_i2cPeek(0, 0x41, 1, 1), -1);
    // a changed file replaces its rules
    root.write("/run/ipnc/fail", "DRV_powerDown:1:-4\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(DRV_powerDown(), -4);
    // The peek rule had no end, so it can only be gone because the new file contents replaced the
    // old rules.
    EXPECT_EQ(ipnc_inject_pending("DRV_i2cPeek"), 0);
    // rules made in the process stay beside the file's
    ipnc_inject_fail("DRV_powerUp", 1);
    // Deleting the file must not take along the rule armed in the process just before; the next
    // DRV_powerUp still fails with the default -1.
    ASSERT_EQ(unlink(root.file("/run/ipnc/fail").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(DRV_powerUp(), -1);
    EXPECT_EQ(DRV_powerDown(), 0);
    ipnc_inject_clear();
}

} // namespace

namespace {

// Runs in a child started by the next test with IPNC_FAIL set; skipped when
// run on its own.
TEST(InjectEnv, RulesComeFromTheEnvironment)
{
    // The text must match exactly what the next test sets, so a different IPNC_FAIL in the
    // caller's environment leads to a skip and not to a false failure.
    const char *env = getenv("IPNC_FAIL");
    if (!env || strcmp(env, "DRV_powerUp:2:-6;DRV_powerDown") != 0)
        GTEST_SKIP() << "run by ArmedFromTheEnvironmentAtTheFirstCall";
    EXPECT_EQ(DRV_powerUp(), -6);
    EXPECT_EQ(DRV_powerUp(), -6);
    EXPECT_EQ(DRV_powerUp(), 0);
    EXPECT_EQ(DRV_powerDown(), -1);
    EXPECT_EQ(DRV_powerDown(), 0);
}

TEST(InjectEnv, ArmedFromTheEnvironmentAtTheFirstCall)
{
    char self[4096];
    // Under Linux this link names the running test binary. readlink adds no terminating zero, so
    // one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // A new process is needed because the variable is read at the first call, which may have
    // happened here long ago. It is set only around the child, which inherits it.
    setenv("IPNC_FAIL", "DRV_powerUp:2:-6;DRV_powerDown", 1);
    std::string out;
    int status = zel::RunProgram({self, "--gtest_filter=InjectEnv.RulesComeFromTheEnvironment"}, &out);
    unsetenv("IPNC_FAIL");
    EXPECT_EQ(status, 0) << out;
    // A skipped test also ends with status 0, so the status alone would not show that the child's
    // checks ran; the output has to name one passed test and no skipped one.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

} // namespace
