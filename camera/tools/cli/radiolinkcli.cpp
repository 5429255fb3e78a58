// radiolinkcli: sets the Wi-Fi manager's log level, or restarts it again
// and again (-p) until interrupted.
#include "cam_common.h"
#include "camcore.h"
#include "toolkit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kRadio[] = "radiolink";

// The list is passed without a length; the null entry marks its end and must stay last.
const char *const kUsage[] = {
    "",
    "Usage: radiolinkcli {{-l <logLevel>} | {-p <restartRate>}}",
    "",
    "  where:",
    "    -l            - Set the log level",
    "    -p            - Restart the radiolink process via the PWR_DOWN command",
    "    <restartRate> - The restart rate if radiolink in seconds",
    "    <logLevel>    - Set the zel_log level, valid values are:",
    "                      0 = Fatal",
    "                      1 = Error",
    "                      2 = Warning",
    "                      3 = Notice",
    "                      4 = Info",
    "                      5 = Debug",
    "",
    "  NOTE: The zel_log level is a hierarchical rather than discrete level,",
    "        i.e. setting the log level to 5 (debug) will also enable all lower",
    "        log levels",
    "",
    nullptr,
};

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && strcmp(argv[1], "-l") == 0) {
        printf("Setting radiolink log level to: %s\n", argv[2]);
        // Text that is not a number becomes 0, which the usage text lists as Fatal.
        send_int_msg(kRadio, MSG_LOG_LEVEL, atoi(argv[2]));
    } else if (argc == 3 && strcmp(argv[1], "-p") == 0) {
        int period = atoi(argv[2]);
        // Converted directly, a negative rate would become an enormous wait: -5 would be
        // 4294967291 seconds. It is cut to 0, which restarts without a pause, while the message
        // below still prints the rate as given.
        unsigned wait = period > 0 ? static_cast<unsigned>(period) : 0;
        // Has no exit condition, so only a signal ends the program and the usage text below is not
        // reached from here.
        for (int count = 1;; ++count) {
            send_msg(kRadio, MSG_PWR_DOWN, nullptr, 0);
            printf("Sending MSG_PWR_DOWN to radiolink, sleeping for %d seconds, restartCount: %d, CTRL-C to exit\n",
                   period, count);
            // The line would otherwise sit in the buffer during the sleep when output is not a
            // terminal, and be lost if the program is interrupted.
            fflush(stdout);
            camtool::SleepSeconds(wait);
        }
    }
    camtool::PrintLines(kUsage);
    return 0;
}
