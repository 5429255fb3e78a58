// offloadpoke: makes the transfer daemon act as if a server address,
// station docking, upload request or network adapter reset had happened.
#include "cam_common.h"
#include "camcore.h"
#include "camcore_tools.h"
#include "toolkit.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns command-line options into stimuli for the transfer daemon. The address, dock and undock
// options go out directly as queue messages, while the request options build a small XML document,
// write it to a file and then send the daemon that file's path. The adapter option sends the
// daemon nothing and works on the network interface and the USB PHY itself. main handles options
// in the order getopt_long returns them, so one run can chain several steps.
const char kOffload[] = "offloadd";
const char kRequestFile[] = "/tmp/transfer/reqXmlMsg.xml";
const size_t kRequestMax = 255;
const char kProtocolVersion[] = "2.2";
const char kNetDir[] = "/sys/class/net";
const char kSoftReset[] = "/sys/class/net/eth0/zel/softreset";

const struct option kLongOptions[] = {
    {"connect", required_argument, nullptr, 'c'},
    {"getxml", no_argument, nullptr, 'g'},
    {"insert", no_argument, nullptr, 'i'},
    {"nextevent", required_argument, nullptr, 'n'},
    {"softrst", required_argument, nullptr, 'r'},
    {"unplug", no_argument, nullptr, 'u'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

const char *const kUsage[] = {
    "\t[--connect] or [-c] <ethAddr> : designate backend server connection details.",
    "\t\twhere <ethAddr> is ipaddr:port, e.g. 192.168.1.20:5001",
    "\t[--getxml] or [-g]  : send \"GET_XML\" message to camera.",
    "\t[--insert] or [-i]  : indicates camera is inserted in a transfer station.",
    "\t[--nextevent] or [-n] <reid> : send \"NEXT_EVENT\" message to camera.",
    "\t\twhere <reid> is the recording ID of the event to upload.",
    "\t[--softrst] or [-r] <interface>: soft reset LAN7500.",
    "\t\twhere <interface> is network interface (typical eth0 or usb0)",
    "\t[--unplug] or [-u]  : indicates camera is unplugged from the transfer station.\n",
    "\t[--help] or [-h]    : print this usage message.",
    nullptr,
};

void usage(const char *program) { camtool::PrintUsage(program, kUsage); }

// An attribute value with the XML special characters as entities.
std::string xmlEscape(const char *text)
{
    // Works in a single pass over the input, so the ampersand of an entity just added is not
    // escaped again: a&b becomes a&amp;b.
    std::string out;
    for (const char *p = text; *p; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += *p;
        }
    }
    return out;
}

// Writes the request file anew and points the daemon at it. A request that
// would not fit the file's 255 bytes is refused rather than cut.
void sendRequest(const char *req, const char *reid)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<msg req=\"";
    xml += req;
    xml += "\"";
    // With NEXT_EVENT the fixed text takes 92 bytes, which leaves 163 for the recording ID after
    // escaping. Without an ID the attribute is left out altogether.
    if (reid) {
        xml += " reid=\"";
        xml += xmlEscape(reid);
        xml += "\"";
    }
    xml += " protocolVersion=\"";
    xml += kProtocolVersion;
    xml += "\"/>";
    // Must come after escaping, because an ampersand in the ID counts as five bytes, and before
    // the open, because O_TRUNC would already have emptied the previous request.
    if (xml.size() > kRequestMax) {
        printf("Request too long for %s (%zu bytes, at most %zu)\n", kRequestFile, xml.size(), kRequestMax);
        return;
    }
    int fd = camtool::OpenForDaemon(kRequestFile, O_TRUNC, 0666);
    if (fd < 0) {
        // errno is saved first, since later library calls may change it.
        int err = errno;
        printf("Failed to open %s for write: %d - %s\n", kRequestFile, err, strerror(err));
        return;
    }
    // A short write counts as a failure too. close comes first in the condition below, so the
    // descriptor is released even when the write failed, and an error reported only at close is
    // still noticed.
    bool ok = write(fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size());
    if (close(fd) != 0 || !ok) {
        printf("Failed to write %s\n", kRequestFile);
        return;
    }
    // Sent only after the file is complete and closed, because the message carries the path and
    // not the text. The early returns above keep the daemon from being pointed at a partial
    // request.
    camtool::SendText(kOffload, MSG_TXR_RECV_XML, kRequestFile);
}

void resetAdapter()
{
    puts("Official transfer station detected. Reset LAN7500!");
    setValue(kSoftReset, 1);
}

// -r IFACE: reset the adapter, after power-cycling the USB PHY when the
// interface is missing.
void softReset(const char *program, const char *iface)
{
    // getopt_long already rejects a missing argument, but an empty one such as -r "" still gets
    // here and is refused before any hardware is touched.
    if (!iface || !*iface) {
        puts("interface argument required.");
        usage(program);
        return;
    }
    if (findNameInDirectory(kNetDir, iface)) {
        resetAdapter();
        return;
    }
    puts("No USB device detected. Turning OFF USB PHY and disabling it.");
    usbChangeMode(4, 0);
    puts("OFF state sleeping for 2 seconds. Please wait...");
    // Without the flush, the notice could sit in the stdout buffer during the sleep when output
    // goes to a pipe or file.
    fflush(stdout);
    camtool::SleepSeconds(2);
    puts("Turning ON USB PHY and setting in HOST mode.");
    usbChangeMode(0, 1);
    puts("ON state sleeping for 2 seconds. Please wait...");
    fflush(stdout);
    camtool::SleepSeconds(2);
    puts("Rechecking interface...");
    // The power cycle is tried once. If the interface is still absent, the reset is not attempted
    // and only the message is printed.
    if (findNameInDirectory(kNetDir, iface))
        resetAdapter();
    else
        puts("failed to detect lan7500 interface.");
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        usage(argv[0]);
        return 0;
    }
    int c;
    while ((c = getopt_long(argc, argv, "c:gin:r:uh", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'c':
            puts("setting server address/port...");
            // Only the presence of a colon is checked here; the text is passed on unparsed.
            if (strchr(optarg, ':')) {
                camtool::SendText(kOffload, MSG_TXR_SET_ETH_ADDR, optarg);
            } else {
                puts("Improper format for address/port");
                usage(argv[0]);
            }
            break;
        case 'g':
            puts("send GET_EVENT_LIST message to offloadd");
            sendRequest("GET_EVENT_LIST", nullptr);
            break;
        case 'n':
            puts("send NEXT_EVENT message to offloadd");
            sendRequest("NEXT_EVENT", optarg);
            break;
        case 'i':
            puts("insert in transfer station...");
            send_int_msg(kOffload, MSG_TXR_STATION_DOCK, 0);
            break;
        case 'u':
            puts("remove from transfer station...");
            send_int_msg(kOffload, MSG_TXR_STATION_UNDOCK, 0);
            break;
        case 'r':
            softReset(argv[0], optarg);
            break;
        case 'h':
        // getopt_long returns this for an unknown option or a missing argument; the loop then goes
        // on with the options that follow.
        case '?':
            usage(argv[0]);
            break;
        default:
            printf("?? getopt returned character code 0%o ??\n", c);
            usage(argv[0]);
            break;
        }
    }
    // Runs after the loop because optind is the index of the first non-option word only once all
    // options have been consumed.
    camtool::PrintNonOptions(argc, argv, optind);
    return 0;
}
