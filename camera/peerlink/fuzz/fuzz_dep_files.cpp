// The companion-app manager's parsers of outside text. Byte 0 picks the
// target, the rest is its input: 0 a received preference document, 1 an
// event description file (stream table load and offset lookups), 2 a path
// the phone asks for, 3 the configuration file (configuration report and a
// preference change that rewrites it).
#include "dep_mgr.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using Id = dcp::RKDepMessageId;

// The same directory as ZEL_ROOT, so a file that put writes under a device path is found by the
// manager at that path.
std::string g_root;

// The officer name matches the officerId given to the manager below, so a received preference
// document finds an entry to change.
const char *const kConfig = "<?xml version=\"1.0\"?>\n<Config><DepartmentInfo><etl><eti visible=\"false\">a</eti>"
                            "</etl></DepartmentInfo><OfficerList><Officer><Name>jdoe</Name><Preferences>"
                            "<DisplaySettings><DisplayBrightness>1</DisplayBrightness><AutoAdjust>false</AutoAdjust>"
                            "</DisplaySettings><AudioSettings><Beep>0</Beep></AudioSettings><AlertType>0</AlertType>"
                            "<HotspotMode>1</HotspotMode></Preferences></Officer></OfficerList></Config>\n";
// A well-formed change, used after the input has served as the configuration file. It leaves out
// HotspotMode, so it is a partial set of preferences.
const char *const kPrefs = "<p><Preferences><DisplaySettings><DisplayBrightness>4</DisplayBrightness>"
                           "<AutoAdjust>true</AutoAdjust></DisplaySettings><AudioSettings><Beep>1</Beep>"
                           "</AudioSettings><AlertType>2</AlertType></Preferences></p>";

// Truncates what the previous input left. The temporary stream closes at the end of the statement,
// so the text is on file before the manager is asked to read it.
void put(const std::string &devicePath, const std::string &text)
{
    std::ofstream(g_root + devicePath, std::ios::binary | std::ios::trunc) << text;
}

// Sends as UID 1 each time, the same sender that makes the connection request, so the messages
// that follow count as coming from the connected phone.
void receive(DepMgr &mgr, Id id, std::unique_ptr<dcp::DataElement> e)
{
    dcp::ReceiveInfo<Id> info;
    info.protocolVersion = dcp::ProtocolVersion::v1;
    info.srcDeviceType = 0x6001;
    info.srcUID = 1;
    info.messageId = id;
    mgr.handleMessage(info, std::move(e));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = getenv("TMPDIR");
    // Static because the exit handler uses it without a capture. It is built before the handler is
    // registered, so it is destroyed only after the handler has run.
    static std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_dep_files_XXXXXX";
    if (mkdtemp(&dir[0])) {
        g_root = dir;
        setenv("ZEL_ROOT", dir.c_str(), 1);
        std::filesystem::create_directories(g_root + "/var/zel/currentConfig");
        std::filesystem::create_directories(g_root + "/mnt/zel");
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    // The path check is a static call and needs neither files nor a connected manager, so this
    // target returns before that set-up. A first byte of 6 also lands here, as 6 % 4 is 2.
    if (data[0] % 4 == 2) {
        DepMgr::isOfferedFile(input);
        return 0;
    }
    static configParams_t cfg = [] {
        configParams_t c{};
        snprintf(c.officerId, sizeof c.officerId, "jdoe");
        return c;
    }();
    // A new manager for each input keeps connection state and a loaded stream table from reaching
    // the next one.
    DepMgr mgr;
    mgr.initForTest(&cfg);
    mgr.setSendHook([](Id, std::unique_ptr<dcp::DataElement>) { return dcp::Status::Success; });
    mgr.overridePairing(true);
    receive(mgr, Id::ConnectionRequest, std::make_unique<dcp::XmlElement>("<r><uid>phone</uid></r>"));
    switch (data[0] % 4) {
    case 0:
        // Written again for each input, since a preference change can rewrite the file.
        put("/var/zel/currentConfig/config.xml", kConfig);
        receive(mgr, Id::SetPreferences, std::make_unique<dcp::XmlElement>(input));
        break;
    case 1: {
        put("/var/zel/tick1-tick1.xml", input);
        if (mgr.loadEventInfo("R-1")) {
            uint32_t index = 0;
            uint64_t offset = 0;
            // Start, middle, end and the largest 64-bit value: for a length of 1000 these are 0,
            // 500, 1000 and 18446744073709551615, so lookups at and beyond the end are tried too.
            for (uint64_t x : {uint64_t{0}, mgr.eventLength() / 2, mgr.eventLength(), ~uint64_t{0}})
                mgr.getEventOffset(x, index, offset);
        }
        // Asked for even when the load failed, so the thumbnail path also meets descriptions that
        // do not parse.
        receive(mgr, Id::GetEventThumbnail, std::make_unique<dcp::StringElement>("R-1"));
        break;
    }
    default:
        put("/var/zel/currentConfig/config.xml", input);
        // The report comes first, while the file still holds the raw input; the preference change
        // after it may rewrite the file.
        receive(mgr, Id::GetConfiguration, nullptr);
        receive(mgr, Id::SetPreferences, std::make_unique<dcp::XmlElement>(kPrefs));
        break;
    }
    return 0;
}
