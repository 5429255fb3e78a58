// The companion-app manager's XML documents (dep_mgr.h): camera
// information, state, preferences and configuration reports, and the
// preference change that reaches the shared record, the microcontroller and
// the officer's entry in the configuration file.
#include "camcore_txr.h"
#include "dep_mgr.h"
#include "ezxml.h"
#include "pl_log.h"
#include "zelsys/clock.h"
#include "zelsys/root.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using MsgId = DepMgr::MsgId;

// Turns the shared configuration record, a few atomics and the configuration file into small XML
// documents for the phone app, and applies the one document that travels the other way. Each
// report has its text built first and is then handed to sendXml; the state, preference and
// configuration senders return early when no phone is connected. setPreferences reads every value
// it needs from the received text before changing anything, then updates the shared record,
// notifies the microcontroller and mediacore, and finally rewrites the officer's entry in the XML
// file. A missing configuration record is tolerated throughout.
const char *const kConfigFile = "/var/zel/currentConfig/config.xml";
const char *const kConfigBinFile = "/var/zel/currentConfig/config.bin";
const char *const kHotspotModeFile = "/var/hotspotMode.txt";
const char *const kModel = "KAVRO";
// Microcontroller command that sets the display brightness.
const int kMcuDisplayBrightness = 18;

const char *flag(bool on)
{
    return on ? "true" : "false";
}

// A fixed-size text field of the shared record, up to its first NUL.
template <size_t N>
std::string field(const char (&text)[N])
{
    // strnlen stops at N, so a field filled to its last byte with no NUL still gives exactly N
    // characters instead of running into the next field.
    return std::string(text, strnlen(text, N));
}

std::string number(long value)
{
    // 32 bytes hold any 64-bit long: at most 19 digits, a sign and the NUL.
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", value);
    return buf;
}

// Owns a parsed document.
struct XmlDoc {
    // The nodes of a text parse point into buf, so buf must stay unchanged while doc is in use.
    // The destructor body frees doc before buf is destroyed, which keeps that order.
    ezxml_t doc = nullptr;
    std::vector<char> buf; // parse_str works in place
    ~XmlDoc()
    {
        if (doc)
            ezxml_free(doc);
    }
    bool parseText(const std::string &text)
    {
        // ezxml writes into the text it parses, so a private copy is made. The NUL is appended for
        // C string use and is not counted in the length passed on.
        buf.assign(text.begin(), text.end());
        buf.push_back('\0');
        doc = ezxml_parse_str(buf.data(), text.size());
        return ok();
    }
    bool parseFile(const std::string &path)
    {
        doc = ezxml_parse_file(path.c_str());
        return ok();
    }
    // ezxml can return a root even when parsing failed, with the reason in its error string. A
    // non-null pointer alone is therefore not proof of success; the error must be empty and the
    // root must have a name.
    bool ok() const { return doc && ezxml_error(doc)[0] == '\0' && doc->name; }
};

std::string textOf(ezxml_t node)
{
    // A null node and a node without text both give an empty string, so callers that must tell a
    // missing element from an empty one test the node first.
    return node && node->text ? node->text : "";
}

} // namespace

std::string DepMgr::xmlEscape(const std::string &text)
{
    // Working character by character over the input means the ampersands written here are never
    // escaped again. The text R&D grows from 3 to 7 characters, so the reserve is only a lower
    // bound.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string DepMgr::receivedXmlText() const
{
    // The cast gives null when nothing was received or when the element is of another type. The
    // result is then empty, and setPreferences rejects it at its first parse check.
    auto *xml = dynamic_cast<const dcp::XmlElement *>(rxElement.get());
    return xml ? xml->text : std::string();
}

void DepMgr::setSupportContact(const std::string &url, const std::string &phone)
{
    // cameraInfoText reads both strings under the same lock, so it never pairs a new address with
    // an old phone number.
    std::lock_guard<std::mutex> g(strLock);
    supportUrl = url;
    supportPhone = phone;
}

// ------------------------------------------------------------ reports

std::string DepMgr::cameraInfoText() const
{
    std::string url, phone, paired;
    {
        // The lock covers only the three copies; escaping and building the document happen after
        // it is released.
        std::lock_guard<std::mutex> g(strLock);
        url = supportUrl;
        phone = supportPhone;
        paired = pairedUid;
    }
    configParams_t empty{};
    const configParams_t &c = cfg ? *cfg : empty;
    std::string doc = "<zel.info>\n";
    doc += "  <camera-uid>" + xmlEscape(field(c.cameraUid)) + "</camera-uid>\n";
    doc += "  <friendly-name>" + xmlEscape(field(c.deviceId)) + "</friendly-name>\n";
    doc += "  <serial>" + xmlEscape(field(c.serialNumber)) + "</serial>\n";
    doc += std::string("  <model>") + kModel + "</model>\n";
    doc += "  <paired-phone>" + xmlEscape(paired) + "</paired-phone>\n";
    doc += "  <officer>" + xmlEscape(field(c.officerId)) + "</officer>\n";
    doc += "  <firmware-version>" + xmlEscape(field(c.softwareVersion)) + "</firmware-version>\n";
    doc += "  <!-- Optional -->\n";
    doc += "  <cust-svc-url>" + xmlEscape(url) + "</cust-svc-url>\n";
    doc += "  <cust-svc-phone>" + xmlEscape(phone) + "</cust-svc-phone>\n";
    doc += "</zel.info>\n";
    return doc;
}

void DepMgr::sendCameraInfoReport()
{
    // The request to stop live streaming goes out before the report. Unlike the other senders
    // here, this one makes no isConnected test.
    send_msg("mediacore", MSG_STOP_LIVE_STREAMING, nullptr, 0);
    sendXml(MsgId::CameraInfoReport, std::make_unique<dcp::XmlElement>(cameraInfoText()));
}

std::string DepMgr::stateText() const
{
    configParams_t empty{};
    const configParams_t &c = cfg ? *cfg : empty;
    // Wall clock time, in whole seconds since the epoch, because the phone is given an absolute
    // time stamp.
    long now = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(zel::GetClock().WallNow().time_since_epoch()).count());
    std::string doc = "<zel.state>\n";
    doc += "  <!-- Timestamp in Unix epoch time -->\n";
    doc += "  <state-ts>" + number(now) + "</state-ts>\n";
    doc += "  <officer>" + xmlEscape(field(c.officerId)) + "</officer>\n";
    doc += "  <agency>" + xmlEscape(field(c.agencyName)) + "</agency>\n";
    doc += "  <streaming allowed=\"true\" reason=\"\" />\n";
    // The flag is read once for both elements, so playback and record always agree within one
    // report. Recording takes precedence: playback is refused even if playbackEnabled is set. The
    // start time is reported only while recording.
    if (isRecording.load()) {
        doc += "  <playback allowed=\"false\" reason=\"Recording in progress\" />\n";
        doc += "  <record active=\"true\" startTs=\"" + number(static_cast<long>(recordStartSec.load())) + "\" />\n";
    } else {
        if (playbackEnabled.load())
            doc += "  <playback allowed=\"true\" reason=\"\" />\n";
        else
            doc += "  <playback allowed=\"false\" reason=\"Playback disabled\" />\n";
        doc += "  <record active=\"false\" />\n";
    }
    doc += std::string("  <covert active=\"") + flag(c.covertMode != 0) + "\"/>\n";
    doc += "  <battery pctRemaining=\"" + number(getDispBatteryPercent()) + "\" />\n";
    doc += "  <memory pctUsed=\"" + number(storagePercent.load()) + "\" />\n";
    doc += "</zel.state>\n";
    return doc;
}

void DepMgr::sendStateReport()
{
    if (!isConnected.load())
        return;
    sendXml(MsgId::StateReport, std::make_unique<dcp::XmlElement>(stateText()));
}

std::string DepMgr::preferenceText() const
{
    configParams_t empty{};
    const configParams_t &c = cfg ? *cfg : empty;
    // The settings are stored unsigned but may come from a negative number. A received -1 is
    // stored as 4294967295, and the cast back to 32 signed bits prints -1 again.
    auto s32 = [](uint32_t v) { return number(static_cast<int32_t>(v)); };
    std::string doc = "<zel.preferences>\n";
    doc += "    <Preferences>\n";
    doc += "      <DisplaySettings>\n";
    doc += "        <DisplayBrightness>" + s32(c.displayBrightness) + "</DisplayBrightness>\n";
    doc += std::string("        <AutoAdjust>") + flag(c.autoAdjust != 0) + "</AutoAdjust>\n";
    doc += "      </DisplaySettings>\n";
    doc += "      <AudioSettings>\n";
    doc += "        <Beep>" + s32(c.beepSetting) + "</Beep>\n";
    doc += "      </AudioSettings>\n";
    doc += "      <AlertType>" + s32(c.alertMode) + "</AlertType>\n";
    doc += "    </Preferences>\n";
    doc += "</zel.preferences>\n";
    return doc;
}

void DepMgr::sendPreferenceReport()
{
    if (!isConnected.load())
        return;
    sendXml(MsgId::PreferenceReport, std::make_unique<dcp::XmlElement>(preferenceText()));
}

void DepMgr::sendConfigurationReport()
{
    if (!isConnected.load()) {
        PL_WARN("GetConfiguration processed while NOT connected!!");
        return;
    }
    std::string doc = "<zel.config>\n";
    doc += "    <remote.config>\n";
    // Without a configuration record snapshots are reported as not allowed.
    doc += std::string("        <SnapshotsAllowed>") + flag(cfg && cfg->snapshotsAllowed) + "</SnapshotsAllowed>\n";
    doc += "    </remote.config>\n";

    XmlDoc file;
    // The report needs the file: if it cannot be parsed, the phone gets an alert and the partly
    // built document is dropped.
    if (!file.parseFile(zel::RootPath(kConfigFile))) {
        PL_ERROR("Could not open config.xml file");
        sendAlert("Error", "Cannot open config file");
        return;
    }
    // ezxml_child accepts a null parent, so a missing DepartmentInfo also ends as a null etl. The
    // report is then sent with the remote.config part alone.
    ezxml_t etl = ezxml_child(ezxml_child(file.doc, "DepartmentInfo"), "etl");
    if (etl) {
        // Hidden entries are shown to the phone; the file keeps them hidden.
        for (ezxml_t eti = ezxml_child(etl, "eti"); eti; eti = eti->next_same) {
            const char *visible = ezxml_attr(eti, "visible");
            // Only an explicit "false" is changed; entries without the attribute stay as they are.
            // The change is made in the parsed tree, which is never written back here.
            if (visible && strcmp(visible, "false") == 0)
                ezxml_set_attr(eti, "visible", "true");
        }
        // The library returns a malloc'ed string, which this method owns and must release with
        // free.
        char *text = ezxml_toxml(etl);
        if (text) {
            doc += text;
            free(text);
        }
    }
    doc += "</zel.config>\n";
    sendXml(MsgId::ConfigurationReport, std::make_unique<dcp::XmlElement>(std::move(doc)));
}

// ------------------------------------------------------------ preferences

void DepMgr::setPreferences()
{
    if (!isConnected.load())
        return;
    const std::string received = receivedXmlText();
    PL_INFO("XML Info:\n%s", received.c_str());

    // Logs the reason and sends the same text to the phone. It returns nothing, so "return
    // fail(...)" reports and leaves in one statement.
    auto fail = [this](const char *text) {
        PL_ERROR("%s", text);
        sendAlert("Error", text);
    };
    // The required elements are all looked up before the first change, so an incomplete document
    // leaves the shared record and both files untouched.
    XmlDoc in;
    in.parseText(received);
    ezxml_t prefs = in.ok() ? ezxml_child(in.doc, "Preferences") : nullptr;
    if (!prefs)
        return fail("Could not parse received Preferences");
    ezxml_t display = ezxml_child(prefs, "DisplaySettings");
    if (!display)
        return fail("Could not parse received DisplaySettings");
    ezxml_t brightnessNode = ezxml_child(display, "DisplayBrightness");
    if (!brightnessNode)
        return fail("Could not parse received DisplayBrightness");
    const std::string brightness = textOf(brightnessNode);
    ezxml_t ledNode = ezxml_child(display, "SensorLedBrightness");
    // The sensor LED element is optional and follows the display: with DisplayBrightness 70 and no
    // SensorLedBrightness, both settings become 70.
    const std::string led = ledNode ? textOf(ledNode) : brightness;
    ezxml_t autoNode = ezxml_child(display, "AutoAdjust");
    if (!autoNode)
        return fail("Could not parse received AutoAdjust");
    const std::string autoAdjust = textOf(autoNode);
    ezxml_t audio = ezxml_child(prefs, "AudioSettings");
    if (!audio)
        return fail("Could not parse received AudioSettings");
    ezxml_t beepNode = ezxml_child(audio, "Beep");
    if (!beepNode)
        return fail("Could not parse received Beep");
    const std::string beep = textOf(beepNode);
    ezxml_t alertNode = ezxml_child(prefs, "AlertType");
    if (!alertNode)
        return fail("Could not parse received AlertType");
    const std::string alertType = textOf(alertNode);
    ezxml_t hotspotNode = ezxml_child(prefs, "HotspotMode");
    const std::string hotspot = hotspotNode ? textOf(hotspotNode) : "none";

    // HotspotMode is optional too. When absent, neither the current mode nor its file is touched,
    // and the placeholder text "none" is not stored.
    if (hotspotNode) {
        setHotspotMode(static_cast<unsigned>(atoi(hotspot.c_str())));
        writeReplacing(zel::RootPath(kHotspotModeFile), hotspot);
    }

    if (cfg) {
        // atoi gives 0 for text that does not start with a number, so such a value is stored as 0
        // and not rejected.
        cfg->displayBrightness = static_cast<uint32_t>(atoi(brightness.c_str()));
        cfg->sensorLedBrightness = static_cast<uint32_t>(atoi(led.c_str()));
        // Only the exact lower-case text "true" switches this on; "TRUE" or "1" gives 0.
        cfg->autoAdjust = autoAdjust == "true" ? 1 : 0;
        cfg->beepSetting = static_cast<uint32_t>(atoi(beep.c_str()));
        cfg->alertMode = static_cast<uint32_t>(atoi(alertType.c_str()));
        zelSendSystemCommand(kMcuDisplayBrightness, static_cast<int>(cfg->displayBrightness), nullptr);
    }
    // Sent after the record is updated. The message value is 0, not the new brightness.
    send_int_msg("mediacore", MSG_SENSOR_LED_BRIGHTNESS_UPDATED, 0);

    // The officer's entry in the configuration file.
    const std::string path = zel::RootPath(kConfigFile);
    // From here on a failure affects only the stored file: the shared record and the
    // microcontroller already have the new values, and are not rolled back.
    const std::string officer = cfg ? field(cfg->officerId) : std::string();
    XmlDoc file;
    if (!file.parseFile(path))
        return fail("Could not parse config file");
    ezxml_t list = ezxml_child(file.doc, "OfficerList");
    if (!list)
        return fail("Could not parse config file OfficerList");
    ezxml_t entry = ezxml_child(list, "Officer");
    // Names are compared exactly and the first match wins. The loop leaves entry null when no
    // officer matches, which the next test relies on.
    for (; entry; entry = entry->next_same) {
        ezxml_t name = ezxml_child(entry, "Name");
        if (name && textOf(name) == officer)
            break;
    }
    if (!entry) {
        PL_ERROR("Officer: %s, not found in config file: %s", officer.c_str(), kConfigFile);
        sendAlert("Error", "Officer not found in config file");
        return;
    }
    ezxml_t filePrefs = ezxml_child(entry, "Preferences");
    if (!filePrefs)
        return fail("Could not parse config file Preferences");
    ezxml_t fileDisplay = ezxml_child(filePrefs, "DisplaySettings");
    if (!fileDisplay)
        return fail("Could not parse config file DisplaySettings");
    ezxml_t node = ezxml_child(fileDisplay, "DisplayBrightness");
    if (!node)
        return fail("Could not parse config file DisplayBrightness");
    // ezxml_set_txt keeps the pointer it is given without copying. The strings brightness,
    // autoAdjust, beep, alertType and hotspot must therefore outlive the call to ezxml_toxml
    // below; they are locals of this method, declared before the tree.
    ezxml_set_txt(node, brightness.c_str());
    node = ezxml_child(fileDisplay, "AutoAdjust");
    if (!node)
        return fail("Could not parse config file AutoAdjust");
    ezxml_set_txt(node, autoAdjust.c_str());
    ezxml_t fileAudio = ezxml_child(filePrefs, "AudioSettings");
    if (!fileAudio)
        return fail("Could not parse config file AudioSettings");
    node = ezxml_child(fileAudio, "Beep");
    if (!node)
        return fail("Could not parse config file Beep");
    ezxml_set_txt(node, beep.c_str());
    node = ezxml_child(filePrefs, "AlertType");
    if (!node)
        return fail("Could not parse config file AlertType");
    ezxml_set_txt(node, alertType.c_str());
    node = ezxml_child(filePrefs, "HotspotMode");
    // Updated only when both sides have the element; an entry without HotspotMode does not gain
    // one.
    if (node && hotspotNode)
        ezxml_set_txt(node, hotspot.c_str());

    char *text = ezxml_toxml(file.doc);
    // The text is copied into a string so that the library's buffer can be freed at once; free
    // accepts a null pointer.
    std::string serialised = text ? text : "";
    free(text);
    PL_DEBUG("New XML Config: size: %d, \n%s", static_cast<int>(serialised.size()), serialised.c_str());
    // Written under a temporary name: the file is never seen half-written.
    if (!writeReplacing(path, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + serialised)) {
        PL_ERROR("Could not open config file: %s for writing", kConfigFile);
        sendAlert("Error", "Could not open config file for writing");
    }
    // The earlier returns leave config.bin in place; it is removed only once the rewrite of the
    // XML file has been attempted.
    unlink(zel::RootPath(kConfigBinFile).c_str());
}
