// PeerBrokerContext and DcpRunStateImpl in process: what reaches the queues
// of CargoSvc, StationSvc and DockLinkSvc (the test owns them) for
// associations, shutdown states and a switch's upgrade status; the working
// state's messages in the device database and the power protocol; the
// transfer record of an upload progress report. "br0" is a bridge without ports in
// the test's network namespace, its address file under the device root.
// One context serves the suite; the ECP hub's port is free except in the
// case that stands in for the hub (the scripted one) to read DMP traffic.
#include "PeerBroker/KavroDB.h"
#include "PeerBroker/PeerBrokerContext.h"
#include "PeerBroker/PowerProtocol.h"
#include "basecommon/KavroBaseIpc.h"
#include "../../../libdcp/tests/ecp_hub_peer.h"
#include "log_capture.h"
#include "zellib/LogClient.h"
#include "zeltest/temp_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using dcp::DeviceType;
using dcp::DppShutDownState;
using Trace = std::vector<std::string>;

const char kBaseMac[] = "02:00:00:00:0b:01";

// A queue of a base daemon's name, created and read by the test.
class QueueStandIn {
public:
    explicit QueueStandIn(const std::string &process) : name_("/" + process + "_queue")
    {
        mq_unlink(name_.c_str());
        mq_attr attr{};
        attr.mq_maxmsg = 30;
        attr.mq_msgsize = static_cast<long>(kZelMsgMaxSize);
        fd_ = mq_open(name_.c_str(), O_CREAT | O_RDONLY | O_NONBLOCK, 0644, &attr);
    }
    ~QueueStandIn()
    {
        if (fd_ != static_cast<mqd_t>(-1))
            mq_close(fd_);
        mq_unlink(name_.c_str());
    }
    bool ok() const { return fd_ != static_cast<mqd_t>(-1); }

    // What arrives within ms of real time: "<type>" or "<type>:<value>",
    // the value an int or a text by the type.
    Trace Take(int ms = 200)
    {
        Trace out;
        for (int waited = 0; waited <= ms; waited += 10) {
            ZelMsgBase m;
            ssize_t n;
            while ((n = mq_receive(fd_, reinterpret_cast<char *>(m.Bytes()), kZelMsgMaxSize, nullptr)) >= 6) {
                out.push_back(Describe(m));
                m = ZelMsgBase();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }

private:
    static std::string Describe(const ZelMsgBase &m)
    {
        switch (m.type) {
        case DISCOVERED_POEHUB:
        case DISCOVERED_DVR:
            return std::to_string(m.type) + ":" + ZelMsgPayloadText(m);
        default:
            return std::to_string(m.type) + ":" + std::to_string(ZelMsgPayloadInt(m, 0));
        }
    }
    std::string name_;
    mqd_t fd_;
};

ZelMsgBase Text(uint16_t type, const std::string &text)
{
    ZelMsgBase m(type);
    ZelMsgSetPayloadText(m, 0, kZelMsgPayloadSize, text);
    m.length = static_cast<int32_t>(kZelMsgHeaderSize + text.size() + 1);
    return m;
}

ZelMsgBase Ints(uint16_t type, const std::vector<int32_t> &values)
{
    ZelMsgBase m(type);
    for (size_t i = 0; i < values.size(); ++i)
        ZelMsgSetPayloadInt(m, i, values[i]);
    m.length = static_cast<int32_t>(kZelMsgHeaderSize + 4 * values.size());
    return m;
}

class PeerBrokerContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Made before the context and gone after it: its threads log.
        capture_ = new SyslogCapture();
        ASSERT_STREQ(getenv("ZEL_ISOLATED"), "1") << "needs testing/isolate (queue names, br0)";
        ASSERT_EQ(system("(ip link show br0 >/dev/null 2>&1 || ip link add br0 type bridge) && "
                         "ip addr replace 169.254.1.1/24 dev br0 && ip link set br0 up"),
                  0);
        root_ = new zeltest::TempRoot();
        root_->write("/sys/class/net/br0/address", std::string(kBaseMac) + "\n");
        root_->write("/var/zel/persist/.keep", "");
        dock_ = new QueueStandIn("DockLinkSvc");
        station_ = new QueueStandIn("StationSvc");
        cargo_ = new QueueStandIn("CargoSvc");
        ASSERT_TRUE(dock_->ok() && station_->ok() && cargo_->ok());
        LogClient::Instance()->Level(0xFFFF);
        ctx_ = new PeerBrokerContext();
    }
    static void TearDownTestSuite()
    {
        delete ctx_;
        ctx_ = nullptr;
        delete capture_;
        capture_ = nullptr;
        delete cargo_;
        delete station_;
        delete dock_;
        delete root_;
        LogClient::Instance()->Level(kDefaultLogMask);
    }
    void SetUp() override
    {
        capture_->clear();
        dock_->Take(0);
        station_->Take(0);
        cargo_->Take(0);
    }
    static const kdb::kavroCamera *Camera(const std::vector<kdb::kavroCamera> &cams, const std::string &id)
    {
        for (const auto &c : cams)
            if (c.id == id)
                return &c;
        return nullptr;
    }

    static inline zeltest::TempRoot *root_ = nullptr;
    static inline QueueStandIn *dock_ = nullptr;
    static inline QueueStandIn *station_ = nullptr;
    static inline QueueStandIn *cargo_ = nullptr;
    static inline PeerBrokerContext *ctx_ = nullptr;
    static inline SyslogCapture *capture_ = nullptr;
    SyslogCapture &log_ = *capture_;
};

TEST_F(PeerBrokerContextTest, BaseIsInTheDatabaseUnderItsMac)
{
    EXPECT_EQ(ctx_->baseIdentity(), kBaseMac);
    bool found = false;
    for (const auto &b : KavroDB::KavroBases())
        if (b.id == kBaseMac) {
            found = true;
            EXPECT_EQ(b.macAddress, kBaseMac);
            EXPECT_EQ(b.ipAddress, "169.254.1.1");
            EXPECT_EQ(b.status, dcp::RKBDepKavroBaseStatus::Connected);
        }
    EXPECT_TRUE(found);
}

struct AssociationCase {
    const char *what;
    DeviceType event;
    dcp::AssociateList_t associates;
    Trace cargo, station, dock;
};

TEST_F(PeerBrokerContextTest, AssociationsAnnounceTheirOwnKindOnly)
{
    const auto hub = DeviceType::PoeHubUnit, core = DeviceType::ZR8Core, plus = DeviceType::ZR8Plus;
    const std::vector<AssociationCase> cases = {
        {"two switch entries", hub, {{hub, "169.254.1.5"}, {core, "169.254.1.9"}, {hub, "169.254.1.6"}},
         {"28:169.254.1.5", "28:169.254.1.6"}, {}, {"5:3", "5:3"}},
        {"switch outside br0's network", hub, {{hub, "169.254.2.5"}}, {"28:169.254.2.5"}, {}, {"4:3"}},
        {"switch back inside", hub, {{hub, "169.254.1.5"}}, {"28:169.254.1.5"}, {}, {"5:3"}},
        {"recorder", core, {{hub, "169.254.1.5"}, {core, "169.254.1.9"}, {plus, "169.254.1.10"}}, {},
         {"27:169.254.1.9", "27:169.254.1.10"}, {}},
        {"camera", DeviceType::OnePieceWKAVRO, {{hub, "169.254.1.5"}, {core, "169.254.1.9"}}, {}, {}, {}},
        {"none", hub, {}, {}, {}, {}},
    };
    for (const AssociationCase &c : cases) {
        dcp::ExecutiveEventInfo info;
        info.deviceType = static_cast<dcp::DeviceType_t>(c.event);
        info.deviceUid = 0x1a2b3c;
        ctx_->parseAssociates(c.associates, info);
        EXPECT_EQ(cargo_->Take(), c.cargo) << c.what;
        EXPECT_EQ(station_->Take(0), c.station) << c.what;
        EXPECT_EQ(dock_->Take(0), c.dock) << c.what;
    }
    EXPECT_GE(log_.count("Discovered DeviceType::PoeHubUnit at 169.254.1.5"), 1u);
}

struct ShutdownCase {
    DeviceType from;
    int state;
    Trace station;
    const char *line;
};

TEST_F(PeerBrokerContextTest, ShutdownStatesReachStationSvc)
{
    const std::vector<ShutdownCase> cases = {
        {DeviceType::ZR8Core, 3, {"31:2"}, "Received Shutdown State DppShutDownState::now"},
        {DeviceType::PoeHubUnit, 3, {"31:3"}, "Received Shutdown State DppShutDownState::now"},
        {DeviceType::ZR8Core, 2, {"31:1"}, "Received Shutdown State DppShutDownState::cancelled"},
        {DeviceType::PoeHubUnit, 2, {"31:1"}, "Received Shutdown State DppShutDownState::cancelled"},
        {DeviceType::PoeHubUnit, 1, {}, "Ignoring Shutdown Pending message"},
        {DeviceType::ZR8Core, 0, {}, "Invalid shutdown message"},
        {DeviceType::PoeHubUnit, 9, {}, "Invalid shutdown message"},
    };
    for (const ShutdownCase &c : cases) {
        log_.clear();
        PeerBrokerContext::handleShutdownState(c.from, static_cast<DppShutDownState>(c.state));
        EXPECT_EQ(station_->Take(), c.station) << c.state;
        EXPECT_EQ(log_.count(c.line), 1u) << c.line;
    }
}

struct StatusCase {
    DeviceType from;
    uint64_t uid;
    const char *status; // nullptr: no UPGRADE_STATUS key
    Trace dock;
};

TEST_F(PeerBrokerContextTest, SwitchUpgradeStatusIsReportedOnChange)
{
    const auto hub = DeviceType::PoeHubUnit;
    const std::vector<StatusCase> cases = {
        {hub, 1, "N/A", {}},
        {hub, 1, "N/A", {}},
        {hub, 1, "Staging 1-2-0-1", {"38:2"}},
        {hub, 1, "Staging 1-2-0-1", {}},
        {hub, 1, "Pending 1-2-0-1", {"38:3"}},
        {hub, 1, "Pending 1-2-0-1 Staging 1-2-0-2", {"38:2"}},
        {hub, 1, nullptr, {}},             // remembered as empty
        {hub, 1, "Staging 1-2-0-1", {"38:2"}}, // a change again
        {hub, 2, nullptr, {}},             // a new switch starts empty
        {hub, 2, "Staging 1-2-0-1", {"38:2"}}, // each switch apart
        {DeviceType::ZR8Core, 3, "Staging 1-2-0-1", {}},
    };
    for (const StatusCase &c : cases) {
        dcp::ReceiveInfo<dcp::DmpMessageId> info;
        info.messageId = dcp::DmpMessageId::DeviceConfiguration;
        info.srcDeviceType = static_cast<dcp::DeviceType_t>(c.from);
        info.srcUID = c.uid;
        auto facts = std::make_unique<dcp::DeviceConfigurationElement>();
        if (c.status)
            facts->configuration["UPGRADE_STATUS"] = c.status;
        ctx_->parseDeviceConfiguration(info, std::move(facts));
        EXPECT_EQ(dock_->Take(), c.dock) << c.uid << " " << (c.status ? c.status : "(none)");
    }
    ctx_->parseDeviceConfiguration({}, nullptr); // no element: nothing
}

TEST_F(PeerBrokerContextTest, DroppedShutdownMarkerIsReadAfresh)
{
    EXPECT_FALSE(PeerBrokerContext::IsUsingDroppedShutdownReq());
    root_->write("/tmp/drop-shutdown-msg", "");
    EXPECT_TRUE(PeerBrokerContext::IsUsingDroppedShutdownReq());
    EXPECT_EQ(log_.count("!! TEST FLAG !! Suppressing DPP::shutDown sending"), 1u);
    unlink(root_->file("/tmp/drop-shutdown-msg").c_str());
    EXPECT_FALSE(PeerBrokerContext::IsUsingDroppedShutdownReq());
    EXPECT_EQ(log_.count("Error reading"), 0u);
}

// The working state's messages, in the order a docking goes.
TEST_F(PeerBrokerContextTest, DockingUploadAndUndockingInTheDatabase)
{
    DcpRunStateImpl run;
    auto handle = [&](ZelMsgBase m) { return run.stateHandler(ctx_, PeerBrokerState::DcpRun, &m); };
    const auto handled = std::make_pair(MsgState::Handled, PeerBrokerState::NoChange);
    const auto notHandled = std::make_pair(MsgState::NotHandled, PeerBrokerState::NoChange);

    // A MAC before any docking changes nothing and is consumed.
    const size_t cameras = KavroDB::Kavros().size();
    EXPECT_EQ(handle(Text(KAVRO_APPROVED_WIFI_MAC, "AA:BB:CC:00:11:22")), handled);
    EXPECT_EQ(run.dockedMac(), "");
    EXPECT_EQ(KavroDB::Kavros().size(), cameras);
    EXPECT_EQ(log_.count("updated with MAC"), 0u);

    EXPECT_EQ(handle(Text(KAVRO_DOCKED, "SN0001")), handled);
    EXPECT_TRUE(ctx_->isDocked());
    EXPECT_EQ(run.dockedSerial(), "SN0001");
    const kdb::kavroCamera *cam = nullptr;
    std::vector<kdb::kavroCamera> cams;
    auto camera = [&] {
        cams = KavroDB::Kavros(kBaseMac);
        cam = Camera(cams, "SN0001");
        return cam != nullptr;
    };
    ASSERT_TRUE(camera());
    EXPECT_EQ(cam->status, dcp::RKBDepKavroStatus::Docked);
    EXPECT_EQ(log_.count("Kavro Docked Serial#: SN0001"), 1u);

    EXPECT_EQ(handle(Text(KAVRO_APPROVED_WIFI_MAC, "AA:BB:CC:00:11:22")), handled);
    EXPECT_EQ(run.dockedMac(), "aa:bb:cc:00:11:22");
    ASSERT_TRUE(camera());
    EXPECT_EQ(cam->macAddress, "aa:bb:cc:00:11:22");
    EXPECT_EQ(log_.count("Kavro SN0001 updated with MAC AA:BB:CC:00:11:22"), 1u);

    EXPECT_EQ(handle(Text(UPLOAD_SERVER_ADDRESS, "169.254.7.7")), handled);
    EXPECT_EQ(run.uploadServerAddress(), "169.254.7.7");

    struct Upload {
        std::vector<int32_t> values;
        dcp::DppUploadState state;
        dcp::RKBDepKavroStatus camera;
    };
    const std::vector<Upload> uploads = {
        {{1, 0}, dcp::DppUploadState::uploading, dcp::RKBDepKavroStatus::Uploading},
        {{0, 1}, dcp::DppUploadState::idle, dcp::RKBDepKavroStatus::UploadComplete},
        {{1, 1}, dcp::DppUploadState::uploading, dcp::RKBDepKavroStatus::Uploading},
        {{0, 0}, dcp::DppUploadState::idle, dcp::RKBDepKavroStatus::Docked},
        {{2, 1}, dcp::DppUploadState::idle, dcp::RKBDepKavroStatus::UploadComplete},
    };
    for (const Upload &u : uploads) {
        EXPECT_EQ(handle(Ints(KAVRO_UPLOAD_IN_PROGRESS, u.values)), handled);
        EXPECT_EQ(PowerProtocol::lastUploadState.load(), u.state) << u.values[0] << "," << u.values[1];
        ASSERT_TRUE(camera());
        EXPECT_EQ(cam->status, u.camera) << u.values[0] << "," << u.values[1];
    }

    EXPECT_EQ(handle(Text(KAVRO_UNDOCKED, "SN0001")), handled);
    EXPECT_FALSE(ctx_->isDocked());
    ASSERT_TRUE(camera());
    EXPECT_EQ(cam->status, dcp::RKBDepKavroStatus::Offline);
    EXPECT_EQ(run.dockedSerial(), "SN0001") << "kept after undocking";

    EXPECT_EQ(handle(ZelMsgBase()), notHandled);
    EXPECT_EQ(handle(Ints(KAVRO_CHARGE_STATE, {1})), notHandled);
    EXPECT_EQ(handle(Ints(SHUTTING_DOWN, {1})), notHandled);
    EXPECT_EQ(handle(ZelMsgBase(UPDATE_DEVICE_CONFIG_STATE)), handled);

    ZelMsgTwoString<POEHUB_UPGRADE_AVAILABLE, 96, 18> upgrade("/var/zel/kavro/zel/firmware/hub.pkg", "1-2-3-4");
    EXPECT_EQ(handle(upgrade), handled);
    EXPECT_EQ(log_.count("POEHUB Upgrade version: 1-2-3-4 @ /var/zel/kavro/zel/firmware/hub.pkg"), 1u);
    EXPECT_EQ(log_.count("Unable to retrieve IP address"), 0u);
}

struct ProgressCase {
    const char *what;
    std::vector<int32_t> values; // the eleven values of the message
    kdb::kavroBaseTransfer expected;
};

kdb::kavroBaseTransfer Record(dcp::RKBDepTransferStatus status, dcp::RKBDepTransferStatusDetail detail,
                              std::vector<int32_t> fields, double rate)
{
    kdb::kavroBaseTransfer r;
    r.transferStatus = status;
    r.transferStatusDetail = detail;
    r.eventCount = fields[0];
    r.eventNumber = fields[1];
    r.eventFileCount = fields[2];
    r.eventFileNumber = fields[3];
    r.totalFileCount = fields[4];
    r.totalFileNumber = fields[5];
    r.filePercent = fields[6];
    r.rateKBps = rate;
    r.rateKbps = 8 * rate;
    r.tenthValue = fields[7];
    r.totalKB = fields[8];
    r.eventsRemaining = fields[9];
    return r;
}

TEST_F(PeerBrokerContextTest, UploadProgressBecomesTheTransferRecord)
{
    using St = dcp::RKBDepTransferStatus;
    using D = dcp::RKBDepTransferStatusDetail;
    const std::vector<ProgressCase> cases = {
        {"FTP", {1, 3, 0, 2, 4, 9, 120, 500, 250, 40, 1},
         Record(St::connectedToServer, D::eventFTPTransfer, {3, 2, 2, 1, 9, 5, 40, 120, 512000, 2}, 250)},
        {"HTTP", {0, 2, 1, 3, 1, 5, 10, 20, 100, 99, 2},
         Record(St::connectedToServer, D::eventHTTPTransfer, {2, 1, 3, 2, 5, 2, 99, 10, 20480, 2}, 100)},
        {"unknown type", {0, 2, 0, 1, 0, 2, 0, 8, 0, 0, 7},
         Record(St::connectedToServer, D::waitingOnServer, {2, 1, 1, 1, 2, 1, 0, 0, 8192, 2}, 0)},
        {"all done, any type", {3, 3, 0, 0, 9, 9, 500, 500, 0, 100, 1},
         Record(St::connectedToServer, D::noEventsToTransfer, {3, 4, 0, 1, 9, 10, 100, 500, 512000, 0}, 0)},
        {"no events", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
         Record(St::notConnectedToServer, D::noEventsToTransfer, {0, 1, 0, 1, 0, 1, 0, 0, 0, 0}, 0)},
        {"values at the limits", {INT_MAX, INT_MIN, 0, INT_MAX, 0, INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0, 1},
         Record(St::connectedToServer, D::eventFTPTransfer,
                {INT_MIN, INT_MAX, INT_MAX, 1, INT_MAX, 1, 0, INT_MAX, INT_MAX, INT_MIN}, INT_MAX)},
    };
    DcpRunStateImpl run;
    for (const ProgressCase &c : cases) {
        ZelMsgBase m = Ints(UPLOAD_PROGRESS_ZR8, c.values);
        EXPECT_EQ(run.stateHandler(ctx_, PeerBrokerState::DcpRun, &m),
                  std::make_pair(MsgState::Handled, PeerBrokerState::NoChange));
        const kdb::kavroBaseTransfer r = KavroDB::TransferInfo();
        const kdb::kavroBaseTransfer &e = c.expected;
        EXPECT_EQ(r.transferStatus, e.transferStatus) << c.what;
        EXPECT_EQ(r.transferStatusDetail, e.transferStatusDetail) << c.what;
        EXPECT_EQ(r.eventCount, e.eventCount) << c.what;
        EXPECT_EQ(r.eventNumber, e.eventNumber) << c.what;
        EXPECT_EQ(r.eventFileCount, e.eventFileCount) << c.what;
        EXPECT_EQ(r.eventFileNumber, e.eventFileNumber) << c.what;
        EXPECT_EQ(r.totalFileCount, e.totalFileCount) << c.what;
        EXPECT_EQ(r.totalFileNumber, e.totalFileNumber) << c.what;
        EXPECT_EQ(r.filePercent, e.filePercent) << c.what;
        EXPECT_DOUBLE_EQ(r.rateKBps, e.rateKBps) << c.what;
        EXPECT_DOUBLE_EQ(r.rateKbps, e.rateKbps) << c.what;
        EXPECT_EQ(r.tenthValue, e.tenthValue) << c.what;
        EXPECT_EQ(r.totalKB, e.totalKB) << c.what;
        EXPECT_EQ(r.eventsRemaining, e.eventsRemaining) << c.what;
    }
    EXPECT_GE(log_.count("Progress: 1 of 3 : 120 of 500"), 1u);
    EXPECT_GE(log_.count("Setting transfer info rate to 250 and 2000"), 1u);
}

// The device-management engine behind the scripted hub: the facts on
// SetVersion and on docking, a switch upgrade, and a switch's status
// through the listener.
class DmpWire {
public:
    // Takes the engines' connections until the DMP engine's.
    bool Connect()
    {
        for (int i = 0; i < 3 && !dmp_; ++i) {
            std::unique_ptr<dcptest::HubClient> c = hub_.Accept(30000);
            if (!c)
                return false;
            dcp::EcpHeader h;
            dcp::ByteVector m;
            if (!c->Read(h, m, 30000))
                return false;
            if (h.protocolId == static_cast<dcp::ProtocolId_t>(dcp::ProtocolId::Dmp))
                dmp_ = std::move(c);
            else
                others_.push_back(std::move(c));
        }
        return dmp_ != nullptr;
    }
    bool Send(const dcp::ByteVector &bytes) { return dmp_->Send(bytes); }
    // The next message of the given id from the engine, its payload decoded
    // into element.
    bool Next(dcp::DmpMessageId id, dcp::DataElement &element)
    {
        dcp::EcpHeader h;
        dcp::ByteVector m;
        while (dmp_->Read(h, m, 30000))
            if (h.messageId == static_cast<dcp::u16>(id))
                return element.Decode(m, 32) == dcp::Status::Success;
        return false;
    }

private:
    dcptest::EcpHubPeer hub_{60010};
    std::unique_ptr<dcptest::HubClient> dmp_;
    std::vector<std::unique_ptr<dcptest::HubClient>> others_;
};

TEST_F(PeerBrokerContextTest, DeviceManagementTrafficWithTheSwitch)
{
    DmpWire wire;
    ASSERT_TRUE(wire.Connect());
    const auto dmp = static_cast<dcp::u8>(dcp::ProtocolId::Dmp);
    ASSERT_TRUE(wire.Send(dcptest::MakeAdmin(dcp::EcpMessageId::SetVersion, dmp, 1)));
    dcp::DeviceConfigurationElement facts;
    ASSERT_TRUE(wire.Next(dcp::DmpMessageId::DeviceConfiguration, facts)) << "facts on SetVersion";
    EXPECT_EQ(facts.configuration["DOCK_STATUS"], "Offline");
    EXPECT_EQ(facts.configuration["SOFTWARE_VERSION"].rfind("1-4-0-37", 0), 0u);
    EXPECT_EQ(facts.configuration["MAC_ADDRESS"], kBaseMac);
    EXPECT_EQ(facts.configuration["IP_ADDRESS"], "169.254.1.1");

    DcpRunStateImpl run;
    ZelMsgBase docked = Text(KAVRO_DOCKED, "SN0002");
    run.stateHandler(ctx_, PeerBrokerState::DcpRun, &docked);
    dcp::DeviceConfigurationElement dockedFacts;
    ASSERT_TRUE(wire.Next(dcp::DmpMessageId::DeviceConfiguration, dockedFacts));
    EXPECT_EQ(dockedFacts.configuration["DOCK_STATUS"], "Docked");
    ZelMsgBase undocked = Text(KAVRO_UNDOCKED, "SN0002");
    run.stateHandler(ctx_, PeerBrokerState::DcpRun, &undocked);
    dcp::DeviceConfigurationElement undockedFacts;
    ASSERT_TRUE(wire.Next(dcp::DmpMessageId::DeviceConfiguration, undockedFacts));
    EXPECT_EQ(undockedFacts.configuration["DOCK_STATUS"], "Offline");

    ZelMsgTwoString<POEHUB_UPGRADE_AVAILABLE, 96, 18> upgrade("/var/zel/kavro/zel/firmware/hub.pkg", "1-2-3-4");
    run.stateHandler(ctx_, PeerBrokerState::DcpRun, &upgrade);
    dcp::SoftwareUpgradeElement package;
    ASSERT_TRUE(wire.Next(dcp::DmpMessageId::SoftwareUpgrade, package));
    EXPECT_EQ(package.version, "1-2-3-4");
    EXPECT_EQ(package.ipAddress, "169.254.1.1");
    EXPECT_EQ(package.packagePath, "/var/zel/kavro/zel/firmware/hub.pkg");

    // A switch's status through the manager's listener.
    dcp::DeviceConfigurationElement status(
        dcp::DeviceConfigurationElement::Configuration{{"UPGRADE_STATUS", "Staging 9-9-9-9"}});
    dcp::ByteVector payload;
    status.Encode(payload);
    ASSERT_TRUE(wire.Send(dcptest::MakeUser(dmp, 1, static_cast<dcp::u16>(dcp::DmpMessageId::DeviceConfiguration),
                                            payload, 0x4002, 0x77)));
    // through the engine in real time: as soon as it came, and nothing after it
    Trace got;
    for (int waited = 0; got.empty() && waited < 30000; waited += 200) {
        Trace t = dock_->Take();
        got.insert(got.end(), t.begin(), t.end());
    }
    Trace after = dock_->Take();
    got.insert(got.end(), after.begin(), after.end());
    EXPECT_EQ(got, Trace{"38:2"});
}

} // namespace
