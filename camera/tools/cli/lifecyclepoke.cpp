// lifecyclepoke: makes the state manager act as if the camera docked,
// ejected, recorded, restarted or changed background recording; -p stops
// the camera software through its start-up script.
#include "cam_common.h"
#include "camcore.h"
#include "toolkit.h"
#include "zelsys/runner.h"

#include <getopt.h>

#include <cstdio>

namespace {

const char kLife[] = "lifecycled";
const char kStartScript[] = "/etc/init.d/S99zel";

// Links an option letter to the text printed and the message sent. A new message option needs a
// row in kOptions, a line in kUsage and its letter in the getopt string.
struct Option {
    char option;
    const char *text;
    uint8_t id;
};

const Option kOptions[] = {
    {'d', "docking...", MSG_DOCKED},
    {'e', "ejecting ...", MSG_USB_EJECT},
    {'r', "rec button press...", MSG_REC_PRESSED},
    {'x', "restart ...", MSG_RESTART},
    {'b', "Allow background recordings ( if enabled ) ...", MSG_ALLOW_ENCODE},
    {'B', "Deny background recordings ( if enabled ) ...", MSG_DENY_ENCODE},
};

const char *const kUsage[] = {
    "\t-d : dock",
    "\t-e : eject",
    "\t-r : rec press",
    "\t-p : power down",
    "\t-b : allow background recordings if enabled",
    "\t-B : deny background recordings if enabled",
    "\t-x : restart",
    nullptr,
};

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        camtool::PrintUsage(argv[0], kUsage);
        return 0;
    }
    int c;
    while ((c = getopt(argc, argv, "derpxbB")) != -1) {
        // Stays null for 'p', which has no table row because it runs a script instead of sending a
        // message, and for '?'.
        const Option *opt = nullptr;
        for (const Option &o : kOptions)
            if (o.option == c)
                opt = &o;
        if (opt) {
            puts(opt->text);
            send_msg(kLife, opt->id, nullptr, 0);
        } else if (c == 'p') {
            puts("powering down ...");
            // Pushes the text out before the script runs; otherwise, with output going to a pipe
            // or file, it could appear after the script's own.
            fflush(stdout);
            zel::RunProgram({kStartScript, "stop"});
        } else if (c == '?') {
            camtool::PrintUsage(argv[0], kUsage);
        } else {
            // Reached only when a letter is in the getopt string but has neither a table row nor a
            // branch here.
            printf("?? getopt returned character code 0%o ??\n", c);
            camtool::PrintUsage(argv[0], kUsage);
        }
    }
    // GNU getopt moves operands behind the options, so from optind on only words that are not
    // options remain.
    camtool::PrintNonOptions(argc, argv, optind);
    return 0;
}
