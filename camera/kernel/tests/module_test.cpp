// pps_zel_kavro in user space: the module's own source compiled against our
// fake kernel, once as for the camera's kernel and once as for a current one
// (FAKE_KERNEL_MODERN). The fake journals every call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_record.h"

namespace {

using Lines = std::vector<std::string>;

// one suite name per flavour, so that both run side by side under CTest
#ifdef FAKE_KERNEL_MODERN
const bool kModern = true;
#define PpsModule PpsModuleModern
#else
const bool kModern = false;
#define PpsModule PpsModuleDevice
#endif

Lines Journal(int from = 0)
{
    Lines l;
    for (int i = from; i < fake_journal_count(); i++)
        l.push_back(fake_journal_line(i));
    return l;
}

std::string Init(const std::string &text) { return "pps_zel_kavro_init: " + text + "\n"; }

// The calls and lines of a successful init, in order.
Lines InitJournal()
{
    Lines l{"<5>" + Init("Initializing ZEL Kavro GPS-PPS device driver")};
    if (!kModern)
        l.push_back("davinci_cfg_reg 90");
    Lines rest{"gpio_request 6 pps_interrupt",
               "gpio_direction_input 6",
               "gpio_set_debounce 6 5",
               "gpio_export 6 0",
               "pps_register_source name=pps_zel_kavro path=/dev/pps0 mode=0x1151 echo=1 owner=1 dev=0 "
               "params=0x1011",
               "<5>" + Init("Registered ZEL Kavro GPS-PPS device with the kernel"),
               kModern ? "gpio_to_irq 6" : "__gpio_to_irq 6",
               "<5>" + Init("Mapped ZEL Kavro GPS-PPS GPIO6 to an IRQ: 70"),
               "request_threaded_irq 70 thread=0 flags=0x1 name=zel_pps dev=0",
               "<5>" + Init("Bound ZEL Kavro GPS-PPS GPIO6 to the interrupt handler: 70"),
               kModern ? "irq_set_irq_wake 70 1" : "set_irq_wake 70 1",
               "enable_irq 70",
               "<5>" + Init("ZEL Kavro GPS-PPS IRQ device driver is enabled")};
    l.insert(l.end(), rest.begin(), rest.end());
    return l;
}

class PpsModule : public testing::Test {
protected:
    void SetUp() override { fake_reset(); }
};

TEST_F(PpsModule, InitSetsUpInOrder)
{
    ASSERT_EQ(fake_module_init(), 0);
    EXPECT_EQ(Journal(), InitJournal());
    EXPECT_EQ(fake_gpio_held(), 1);
    EXPECT_EQ(fake_pps_held(), 1);
    EXPECT_EQ(fake_irq_held(), 1);
    EXPECT_STREQ(fake_module_license, "GPL");
    EXPECT_STREQ(fake_module_description, "ZEL Kavro PPS Client");
}

// Each step that can fail: its error line, then what was acquired released in
// reverse order, -19, and nothing left behind.
TEST_F(PpsModule, EachFailureReleasesInReverse)
{
    const std::string unreg = "pps_unregister_source ok", gfree = "gpio_free 6";
    const struct {
        const char *call;
        int result;
        std::string error;
        Lines release;
    } rows[] = {
        {"gpio_request", -16, "<3>" + Init("Can't request the ZEL Kavro GPS-PPS GPIO6 line: -16"), {}},
        {"gpio_direction_input", -22, "<3>" + Init("Can't make the ZEL Kavro GPS-PPS GPIO6 line an input: -22"),
         {gfree}},
        {"gpio_set_debounce", -22, "<3>" + Init("Can't set debounce on the ZEL Kavro GPS-PPS GPIO6 line: -22"),
         {gfree}},
        {"pps_register_source", -22, "<3>" + Init("Can't register ZEL Kavro GPS-PPS device with the kernel"),
         {gfree}},
        {"gpio_to_irq", -22, "<3>" + Init("Can't map ZEL Kavro GPS-PPS GPIO6 to an IRQ"), {unreg, gfree}},
        {"request_threaded_irq", -16,
         "<3>" + Init("Can't bind ZEL Kavro GPS-PPS GPIO6 to the interrupt handler: -16"), {unreg, gfree}},
    };
    for (const auto &r : rows) {
        fake_reset();
        fake_fail(r.call, r.result);
        EXPECT_EQ(fake_module_init(), -19) << r.call;
        Lines j = Journal();
        Lines want = r.release;
        want.insert(want.begin(), r.error);
        ASSERT_GE(j.size(), want.size()) << r.call;
        EXPECT_EQ(Lines(j.end() - static_cast<long>(want.size()), j.end()), want) << r.call;
        // every call before the error line is the successful init's prefix
        Lines full = InitJournal();
        Lines before(j.begin(), j.end() - static_cast<long>(want.size()));
        EXPECT_EQ(before, Lines(full.begin(), full.begin() + static_cast<long>(before.size()))) << r.call;
        EXPECT_EQ(fake_gpio_held(), 0) << r.call;
        EXPECT_EQ(fake_pps_held(), 0) << r.call;
        EXPECT_EQ(fake_irq_held(), 0) << r.call;
        fake_gpio_edge(1);
        EXPECT_EQ(Journal().back(), "edge rising") << r.call << ": no handler runs";
    }
}

// One assert event per rising edge with the raw and real times read together;
// falling edges give nothing.
TEST_F(PpsModule, RisingEdgeReportsAssertEvent)
{
    ASSERT_EQ(fake_module_init(), 0);
    fake_set_times(4242, 17, 1767225600, 123456789);
    int from = fake_journal_count();
    fake_gpio_edge(1);
    Lines want;
    if (kModern) {
        want = {"edge rising", "pps_get_ts", "pps_event ok event=0x1 real=1767225600.123456789 data=0",
                "handler returned 1"};
    } else {
        want = {"edge rising",
                "local_irq_save",
                "preempt_disable",
                "getnstime_raw_and_real masked=1 preempt_off=1",
                "local_irq_restore 0x5a",
                "preempt_enable",
                "pps_event ok event=0x1 raw=4242.000000017 real=1767225600.123456789 data=0",
                "handler returned 1"};
    }
    EXPECT_EQ(Journal(from), want);

    from = fake_journal_count();
    fake_gpio_edge(0);
    EXPECT_EQ(Journal(from), Lines{"edge falling"});
}

TEST_F(PpsModule, EchoNamesTheEventBits)
{
    ASSERT_EQ(fake_module_init(), 0);
    const struct {
        int event;
        const char *line;
    } rows[] = {
        {0x01, "dev_printk pps0 <7>echo assert \n"},
        {0x02, "dev_printk pps0 <7>echo  clear\n"},
        {0x03, "dev_printk pps0 <7>echo assert clear\n"},
    };
    for (const auto &r : rows) {
        int from = fake_journal_count();
        fake_pps_echo(r.event);
        EXPECT_EQ(Journal(from), Lines{r.line}) << r.event;
    }
}

// Exit: its line, then the interrupt, the PPS source and the GPIO line.
TEST_F(PpsModule, ExitReleasesInterruptFirst)
{
    ASSERT_EQ(fake_module_init(), 0);
    int from = fake_journal_count();
    fake_module_exit();
    EXPECT_EQ(Journal(from), (Lines{"<5>pps_zel_kavro_exit: Exiting ZEL Kavro GPS-PPS device driver\n",
                                    "free_irq 70 dev=0", "pps_unregister_source ok", "gpio_free 6"}));
    EXPECT_EQ(fake_gpio_held(), 0);
    EXPECT_EQ(fake_pps_held(), 0);
    EXPECT_EQ(fake_irq_held(), 0);
    from = fake_journal_count();
    fake_gpio_edge(1);
    EXPECT_EQ(Journal(from), Lines{"edge rising"});
}

} // namespace
