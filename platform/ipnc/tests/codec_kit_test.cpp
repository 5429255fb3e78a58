// Codec kit: engine table, resource-manager registry, runtime variables and
// the strided copy.
#include "ipnc/codec_kit.h"
#include "ipnc/osa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The expected rows are compared by position, so reordering the engine's algorithms fails here
// just as changing one does. Only the two G.711 rows work without the resource manager, and the
// last three form group 2 although they share the video encoder class with h264enc.
TEST(EngineConfig, OneLocalEngineWithTheTenAlgorithmsInOrder)
{
    static const struct {
        const char *name, *cls;
        int group, rman;
    } kAlgs[] = {
        {"g711enc", "ti.sdo.ce.speech1.ISPHENC1", 1, 0}, {"g711dec", "ti.sdo.ce.speech1.ISPHDEC1", 1, 0},
        {"aaclc_enc", "ti.sdo.ce.audio1.IAUDENC1", 1, 1}, {"aac_dec", "ti.sdo.ce.audio1.IAUDDEC1", 1, 1},
        {"h264enc", "ti.sdo.ce.video1.IVIDENC1", 1, 1},  {"mpeg4enc", "ti.sdo.ce.video1.IVIDENC1", 1, 1},
        {"jpegenc", "ti.sdo.ce.image1.IIMGENC1", 1, 1},  {"dei", "ti.sdo.ce.video1.IVIDENC1", 2, 1},
        {"ktnf", "ti.sdo.ce.video1.IVIDENC1", 2, 1},     {"iprun", "ti.sdo.ce.video1.IVIDENC1", 2, 1},
    };
    ASSERT_NE(Engine_config[0].name, nullptr);
    EXPECT_STREQ(Engine_config[0].name, "alg_server");
    EXPECT_EQ(Engine_config[0].remote, 0);
    EXPECT_EQ(Engine_config[0].serverImage, nullptr);
    // A row with a null name follows the single engine and marks the end of the table.
    EXPECT_EQ(Engine_config[1].name, nullptr) << "one engine";
    const Engine_Desc *e = Engine_find("alg_server");
    ASSERT_EQ(e, &Engine_config[0]);
    ASSERT_EQ(e->numAlgs, 10u);
    for (size_t i = 0; i < 10; i++) {
        EXPECT_STREQ(e->algs[i].name, kAlgs[i].name);
        EXPECT_STREQ(e->algs[i].interfaceClass, kAlgs[i].cls) << kAlgs[i].name;
        EXPECT_EQ(e->algs[i].groupId, kAlgs[i].group) << kAlgs[i].name;
        EXPECT_EQ(e->algs[i].usesResourceManager, kAlgs[i].rman) << kAlgs[i].name;
        // The lookup has to return the address of the table's own row, not of a copy with equal
        // contents.
        EXPECT_EQ(Engine_findAlg(e, kAlgs[i].name), &e->algs[i]);
    }
    EXPECT_EQ(Engine_find("remote_server"), nullptr);
    EXPECT_EQ(Engine_findAlg(e, "mp3enc"), nullptr);
}

TEST(EngineConfig, SixResourceManagersWithTheManagersOwnAllocation)
{
    ASSERT_EQ(RMAN_autoRegister(), 0);
    static const char *const kNames[] = {"HDVICP", "VICP2", "ADDRSPACE", "MEMTCM", "EDMA3CHAN", "GROUPUTILS"};
    ASSERT_EQ(RMAN_registeredCount(), 6);
    for (int i = 0; i < 6; i++) {
        const RMAN_Entry *e = RMAN_registeredEntry(i);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->name, kNames[i]);
        EXPECT_EQ(e->allocFxn, RMAN_PARAMS.allocFxn);
        EXPECT_EQ(e->freeFxn, RMAN_PARAMS.freeFxn);
    }
    EXPECT_EQ(RMAN_registeredEntry(6), nullptr);
    // registering again does not add rows
    ASSERT_EQ(RMAN_autoRegister(), 0);
    EXPECT_EQ(RMAN_registeredCount(), 6);
    // A non-zero physical address shows that the block came from contiguous memory and not from
    // the ordinary heap.
    void *p = RMAN_registeredEntry(0)->allocFxn(256, 128);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(OSA_cmemGetPhysAddr(p), 0u);
    RMAN_registeredEntry(0)->freeFxn(p);
    EXPECT_EQ(DMAN3_grantDmaChannels(1, nullptr, nullptr, 0), 0);
    EXPECT_EQ(DMAN3_releaseDmaChannels(nullptr, nullptr, 0), 0);
}

TEST(Runtime, TraceAndCheckingComeFromTheStandardVariables)
{
    // A null entry leaves the variable unset, while "" sets it to an empty text; both give an
    // empty mask. "3" for CE_DEBUG and "2" for CE_CHECK are outside the accepted values and count
    // as 0, not as the nearest valid setting.
    static const struct {
        const char *debug, *check, *trace;
        int level, checking;
        const char *mask;
    } kCases[] = {
        {nullptr, nullptr, nullptr, 0, 0, ""}, {"1", "1", "*=01234567", 1, 1, "*=01234567"},
        {"2", "0", nullptr, 2, 0, ""},          {"3", "2", "", 0, 0, ""},
    };
    for (const auto &c : kCases) {
        auto set = [](const char *name, const char *v) { v ? setenv(name, v, 1) : unsetenv(name); };
        set("CE_DEBUG", c.debug);
        set("CE_CHECK", c.check);
        set("CE_TRACE", c.trace);
        // The variables are set before init because the settings are checked right after it. The
        // round must start stopped: the start count goes 1, 2, 1, 0 below, and an exit too few
        // would leak into the next case.
        ASSERT_EQ(CERuntime_isStarted(), 0);
        ti_sdo_ce_CERuntime_init__F();
        EXPECT_EQ(CERuntime_isStarted(), 1);
        EXPECT_EQ(CERuntime_traceLevel(), c.level) << (c.debug ? c.debug : "unset");
        EXPECT_EQ(CERuntime_paramCheck(), c.checking);
        EXPECT_STREQ(CERuntime_traceMask(), c.mask);
        EXPECT_EQ(RMAN_registeredCount(), 6);
        // a second init only counts: one exit leaves it running
        CERuntime_init();
        CERuntime_exit();
        EXPECT_EQ(CERuntime_isStarted(), 1);
        CERuntime_exit();
        EXPECT_EQ(CERuntime_isStarted(), 0);
    }
    unsetenv("CE_DEBUG");
    unsetenv("CE_CHECK");
    unsetenv("CE_TRACE");
}

TEST(MemMap, StridedCopyMovesRowsBetweenContiguousBlocks)
{
    // The source has 800 bytes, of which 4 x 184 = 736 are copied. The destination has 752,
    // exactly four packets of 188, so the last row ends on the last byte of the block.
    auto *src = static_cast<uint8_t *>(OSA_cmemAlloc(4 * 200, 32));
    auto *dst = static_cast<uint8_t *>(OSA_cmemAlloc(4 * 188, 32));
    ASSERT_TRUE(src && dst);
    for (int i = 0; i < 800; i++)
        src[i] = static_cast<uint8_t>(i);
    EXPECT_NE(DM365MM_memcpy(dst + 4, src, 184, 184, 4, 188), 0) << "before DM365MM_init";
    ASSERT_EQ(DM365MM_init(), 0);
    // The fill value makes a byte that the copy should have skipped visible afterwards.
    memset(dst, 0xEE, 4 * 188);
    // rows of 184 bytes into the payloads of 188-byte packets
    ASSERT_EQ(DM365MM_memcpy(dst + 4, src, 184, 184, 4, 188), 0);
    // Source byte k holds k & 0xFF. Row 1 therefore starts at dst[192] with 184 and ends at
    // dst[375] with 367 & 0xFF = 111, while dst[191] keeps the fill.
    for (int r = 0; r < 4; r++) {
        EXPECT_EQ(dst[r * 188 + 3], 0xEE) << "header bytes untouched, row " << r;
        EXPECT_EQ(dst[r * 188 + 4], (r * 184) & 0xFF) << r;
        EXPECT_EQ(dst[r * 188 + 187], (r * 184 + 183) & 0xFF) << r;
    }
    static uint8_t plain[1000];
    // Each row breaks one rule and keeps the others. In the first, 5 + 3 x 188 + 184 = 753 is one
    // byte more than the 752 of the block, where an offset of 4 just fits.
    static const struct {
        const char *what;
        void *d;
        const void *s;
        uint32_t row, sp, rows, dp;
    } kBad[] = {
        {"destination past its block", dst + 5, src, 184, 184, 4, 188},
        {"source outside contiguous memory", dst, plain, 10, 10, 2, 10},
        {"destination outside contiguous memory", plain, src, 10, 10, 2, 10},
        {"pitch below the row", dst, src, 20, 10, 2, 20},
        {"null destination", nullptr, src, 10, 10, 1, 10},
    };
    for (const auto &c : kBad)
        EXPECT_NE(DM365MM_memcpy(c.d, c.s, c.row, c.sp, c.rows, c.dp), 0) << c.what;
    EXPECT_EQ(DM365MM_exit(), 0);
    EXPECT_NE(DM365MM_exit(), 0) << "not open";
    OSA_cmemFree(src);
    OSA_cmemFree(dst);
}

} // namespace
