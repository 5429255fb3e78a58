// PeerBroker as a process (base_bench.h): its service-manager notices, what
// docking and uploads tell the switch and the recorder, the context's
// handling of discoveries, device facts and shutdown states, the debug
// sub-commands, unhandled messages and the shutdown handshake with the
// switch.
#include "base_bench.h"

#include "basecommon/KavroBaseIpc.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

using namespace pbtest;
using dcp::DmpMessageId;
using dcp::DppMessageId;
using dcp::RKBDepMessageId;

namespace {

const char kSerial[] = "D4100001";

using Docked = ZelMsgString<KAVRO_DOCKED, 33>;
using Undocked = ZelMsgString<KAVRO_UNDOCKED, 33>;
using ServerAddress = ZelMsgString<UPLOAD_SERVER_ADDRESS, 17>;
using ApprovedMac = ZelMsgString<KAVRO_APPROVED_WIFI_MAC, 33>;
using UpgradeAvailable = ZelMsgTwoString<POEHUB_UPGRADE_AVAILABLE, 96, 18>;

ZelMsgMultiInt<KAVRO_UPLOAD_IN_PROGRESS, 2> UploadInProgress(int uploading, int completed)
{
    ZelMsgMultiInt<KAVRO_UPLOAD_IN_PROGRESS, 2> m;
    m.Set(0, uploading);
    m.Set(1, completed);
    return m;
}

// The seconds of the "Waited <n> seconds ..." line ending with tail, -1
// without one.
int WaitedSeconds(const BaseBench &b, const std::string &tail)
{
    for (const std::string &m : b.syslog->Messages()) {
        const size_t at = m.find("Waited ");
        if (at == std::string::npos || m.size() < tail.size() || m.compare(m.size() - tail.size(), tail.size(), tail))
            continue;
        return std::atoi(m.c_str() + at + 7);
    }
    return -1;
}

bool ExitedWith(int status, int code)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

class PeerBrokerDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_STREQ(getenv("ZEL_ISOLATED"), "1") << "needs testing/isolate";
        ASSERT_TRUE(bench.Ok());
    }
    void TearDown() override
    {
        if (bench.daemon) {
            const std::string log = bench.daemon->Log();
            EXPECT_EQ(std::string::npos, log.find("runtime error")) << log;
            EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log;
        }
    }
    // The daemon with the switch (and the recorder) on its bridge, both
    // talking to it.
    void Start(bool recorder = false, long scale = 0)
    {
        ASSERT_TRUE(bench.Launch(scale)) << bench.LogText();
        sw = &bench.AddSwitch();
        ASSERT_TRUE(sw->Ok());
        if (recorder) {
            rec = &bench.AddRecorder();
            ASSERT_TRUE(rec->Ok());
        }
        ASSERT_TRUE(sw->WaitOnline()) << bench.LogText();
        ASSERT_TRUE(bench.WaitPowerLink(*sw)) << bench.LogText();
        if (recorder) {
            ASSERT_TRUE(rec->WaitOnline());
            // The base's record reaches the recorder once it is detected.
            Received<RKBDepMessageId> r;
            ASSERT_TRUE(ReceiveId(*rec->rkbdep, RKBDepMessageId::AddBase, r)) << bench.LogText();
            auto *base = ElementAs<dcp::RKBDepKavroBaseElement>(r);
            ASSERT_NE(base, nullptr);
            EXPECT_EQ(base->baseId, kBaseMac);
            EXPECT_EQ(base->ipAddress, kBaseAddress);
            EXPECT_EQ(base->macAddress, kBaseMac);
            EXPECT_EQ(base->gateway, kGateway);
            EXPECT_EQ(base->baseStatus, dcp::RKBDepKavroBaseStatus::Connected);
        }
    }
    // The next camera change at the recorder with the given id.
    dcp::RKBDepKavroElementEx CameraChange(RKBDepMessageId id)
    {
        Received<RKBDepMessageId> r;
        EXPECT_TRUE(ReceiveId(*rec->rkbdep, id, r)) << "message " << static_cast<int>(id);
        auto *cam = ElementAs<dcp::RKBDepKavroElementEx>(r);
        return cam ? *cam : dcp::RKBDepKavroElementEx();
    }
    void Dock()
    {
        ASSERT_TRUE(bench.Send(Docked(kSerial)));
        ASSERT_TRUE(bench.Logged(std::string("Kavro Docked Serial#: ") + kSerial));
    }

    BaseBench bench;
    PeerDevice *sw = nullptr;
    PeerDevice *rec = nullptr;
};

// ------------------------------------------------------------ notifications

TEST_F(PeerBrokerDaemonTest, TellsTheServiceManagerReadyEveryTurnAndStopping)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    auto messages = bench.notify->Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "READY=1");

    // An idle daemon turns once a second; a burst of messages is taken one
    // per turn without a pause, each turn feeding the watchdog.
    const size_t before = bench.notify->Count("WATCHDOG=1");
    ASSERT_TRUE(bench.notify->WaitFor("WATCHDOG=1", 30000, before + 2));
    const size_t idle = bench.notify->Count("WATCHDOG=1");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(bench.Send(ServerAddress("169.254.1.77")));
    ASSERT_TRUE(bench.notify->WaitFor("WATCHDOG=1", 30000, idle + 12));
    // at once when idle; twelve pauses would take 12 s
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(11)) << "twelve turns, not twelve pauses";

    // The switch acknowledges at once: the daemon ends without a poweroff.
    std::thread ack([this] {
        Received<DppMessageId> r;
        if (ReceiveId(*sw->dpp, DppMessageId::ShutDown, r))
            sw->dpp->Send(DppMessageId::ShutDownAck, std::make_unique<dcp::StringElement>(kBaseMac), 0);
    });
    EXPECT_TRUE(bench.Send(ZelMsgInt(SHUTTING_DOWN, 1)));
    const int status = bench.daemon->Wait(30000);
    ack.join();
    EXPECT_TRUE(ExitedWith(status, 0)) << status;
    // sent before the exit; the listener takes it on its own thread
    EXPECT_TRUE(bench.notify->WaitFor("STOPPING=1"));
    messages = bench.notify->Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "READY=1"), 1);
    EXPECT_EQ(messages.back(), "STOPPING=1");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "STOPPING=1"), 1);
    EXPECT_TRUE(bench.Logged("Shutting down"));
}

// ------------------------------------------------------------- docking, uploads

TEST_F(PeerBrokerDaemonTest, DockingReachesTheDatabaseTheRecorderAndTheSwitch)
{
    ASSERT_NO_FATAL_FAILURE(Start(true));
    // The switch heard the base's facts when its engine came online; the
    // recorder was announced to StationSvc.
    ASSERT_TRUE(bench.WaitConfiguration(*sw, "DOCK_STATUS", "Offline"));
    ASSERT_TRUE(bench.station.WaitFor(DISCOVERED_DVR));
    EXPECT_EQ(bench.station.TextsOf(DISCOVERED_DVR).front(), kRecorderAddress);

    ASSERT_NO_FATAL_FAILURE(Dock());
    dcp::DeviceConfigurationElement facts;
    ASSERT_TRUE(bench.WaitConfiguration(*sw, "DOCK_STATUS", "Docked", &facts));
    EXPECT_EQ(facts.configuration["SOFTWARE_VERSION"], "1-4-0-37");
    EXPECT_EQ(facts.configuration["UPGRADE_STATUS"], "N/A");
    EXPECT_EQ(facts.configuration["IP_ADDRESS"], kBaseAddress);
    EXPECT_EQ(facts.configuration["MAC_ADDRESS"], kBaseMac);
    EXPECT_EQ(facts.configuration["GATEWAY"], kGateway);
    auto added = CameraChange(RKBDepMessageId::AddKavroEx);
    EXPECT_EQ(added.kavroId, kSerial);
    EXPECT_EQ(added.baseId, kBaseMac);
    EXPECT_EQ(added.kavroStatus, dcp::RKBDepKavroStatus::Docked);
    const std::string db = bench.root.read(kDatabase);
    EXPECT_NE(db.find(std::string("AddBase=") + kBaseMac + "/" + kBaseAddress + "//" + kBaseMac + "/" + kGateway),
              std::string::npos)
        << db;
    EXPECT_NE(db.find(std::string("AddKavro=") + kSerial + "/" + kBaseMac + "/"), std::string::npos) << db;

    // The base's facts on request, and a switch package it found.
    ASSERT_TRUE(bench.Send(ZelMsgBase(UPDATE_DEVICE_CONFIG_STATE)));
    ASSERT_TRUE(bench.WaitConfiguration(*sw, "DOCK_STATUS", "Docked"));
    ASSERT_TRUE(bench.Send(UpgradeAvailable("/tmp/poehub-1-2-3-4.pkg", "1-2-3-4")));
    Received<DmpMessageId> r;
    ASSERT_TRUE(ReceiveId(*sw->dmp, DmpMessageId::SoftwareUpgrade, r));
    auto *upgrade = ElementAs<dcp::SoftwareUpgradeElement>(r);
    ASSERT_NE(upgrade, nullptr);
    EXPECT_EQ(upgrade->version, "1-2-3-4");
    EXPECT_EQ(upgrade->ipAddress, kBaseAddress);
    EXPECT_EQ(upgrade->packagePath, "/tmp/poehub-1-2-3-4.pkg");

    ASSERT_TRUE(bench.Send(Undocked(kSerial)));
    ASSERT_TRUE(bench.WaitConfiguration(*sw, "DOCK_STATUS", "Offline"));
    auto offline = CameraChange(RKBDepMessageId::UpdateKavroEx);
    EXPECT_EQ(offline.kavroId, kSerial);
    EXPECT_EQ(offline.kavroStatus, dcp::RKBDepKavroStatus::Offline);
    EXPECT_TRUE(bench.Logged(std::string("Kavro Undocked Serial#: ") + kSerial));
}

struct ProgressCase {
    const char *name;
    KavroUploadProgress progress;
    dcp::RKBDepTransferStatus status;
    dcp::RKBDepTransferStatusDetail detail;
};

KavroUploadProgress Progress(int eventIndex, int eventCount, int uploadType)
{
    KavroUploadProgress p;
    p.eventIndex = eventIndex;
    p.eventCount = eventCount;
    p.eventFileIndex = 2;
    p.eventFileCount = 10;
    p.totalFileIndex = 12;
    p.totalFileCount = 40;
    p.transferredMB = 30;
    p.totalMB = 100;
    p.rateKBPerS = 250;
    p.filePercent = 50;
    p.uploadType = uploadType;
    return p;
}

TEST_F(PeerBrokerDaemonTest, UploadProgressReachesTheRecorderAndUploadStateTheSwitch)
{
    ASSERT_NO_FATAL_FAILURE(Start(true));
    ASSERT_NO_FATAL_FAILURE(Dock());
    ASSERT_TRUE(bench.Send(ApprovedMac("AA:BB:CC:DD:EE:0F")));
    ASSERT_TRUE(bench.Logged(std::string("Kavro ") + kSerial + " updated with MAC AA:BB:CC:DD:EE:0F"));
    auto mac = CameraChange(RKBDepMessageId::UpdateKavroEx);
    EXPECT_EQ(mac.macAddress, "aa:bb:cc:dd:ee:0f");

    using TS = dcp::RKBDepTransferStatus;
    using TD = dcp::RKBDepTransferStatusDetail;
    const ProgressCase cases[] = {
        {"HTTP", Progress(1, 5, 2), TS::connectedToServer, TD::eventHTTPTransfer},
        {"FTP", Progress(1, 5, 1), TS::connectedToServer, TD::eventFTPTransfer},
        {"unknown type", Progress(1, 5, 7), TS::connectedToServer, TD::waitingOnServer},
        {"last event", Progress(5, 5, 1), TS::connectedToServer, TD::noEventsToTransfer},
        {"no events", Progress(0, 0, 2), TS::notConnectedToServer, TD::noEventsToTransfer},
    };
    for (const ProgressCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bench.Send(ZelMsgUploadProgress(c.progress)));
        Received<RKBDepMessageId> r;
        ASSERT_TRUE(ReceiveId(*rec->rkbdep, RKBDepMessageId::TransferReport, r));
        auto *t = ElementAs<dcp::RKBDepTransferElement>(r);
        ASSERT_NE(t, nullptr);
        const KavroUploadProgress &p = c.progress;
        EXPECT_EQ(t->transferStatus, c.status);
        EXPECT_EQ(t->transferStatusDetail, c.detail);
        EXPECT_EQ(t->eventCount, static_cast<dcp::u32>(p.eventCount));
        EXPECT_EQ(t->eventNumber, static_cast<dcp::u32>(p.eventIndex + 1));
        EXPECT_EQ(t->eventFileCount, 10u);
        EXPECT_EQ(t->eventFileNumber, 3u);
        EXPECT_EQ(t->totalFileCount, 40u);
        EXPECT_EQ(t->totalFileNumber, 13u);
        EXPECT_EQ(t->filePercent, 50u);
        EXPECT_EQ(t->rateKBps, 250u);
        EXPECT_EQ(t->rateKbps, 2000u);
        EXPECT_EQ(t->tenthValue, 30u) << "megabytes transferred";
        EXPECT_EQ(t->totalKB, 102400u);
        EXPECT_EQ(t->eventsRemaining, static_cast<dcp::u32>(p.eventCount - p.eventIndex));
    }

    // Upload states go to the switch with the server's address; the docked
    // camera's status follows in the database.
    struct StateCase {
        int uploading, completed;
        dcp::DppUploadState state;
        dcp::RKBDepKavroStatus camera;
    };
    const StateCase states[] = {
        {1, 0, dcp::DppUploadState::uploading, dcp::RKBDepKavroStatus::Uploading},
        {0, 1, dcp::DppUploadState::idle, dcp::RKBDepKavroStatus::UploadComplete},
        {1, 0, dcp::DppUploadState::uploading, dcp::RKBDepKavroStatus::Uploading},
        {0, 0, dcp::DppUploadState::idle, dcp::RKBDepKavroStatus::Docked},
    };
    ASSERT_TRUE(bench.Send(ServerAddress("169.254.1.77")));
    for (const StateCase &s : states) {
        SCOPED_TRACE(std::to_string(s.uploading) + "," + std::to_string(s.completed));
        ASSERT_TRUE(bench.Send(UploadInProgress(s.uploading, s.completed)));
        Received<DppMessageId> r;
        ASSERT_TRUE(ReceiveId(*sw->dpp, DppMessageId::UploadStatus, r));
        auto *u = ElementAs<dcp::DppUploadStateElement>(r);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->uploadState, s.state);
        EXPECT_EQ(u->serverAddress, "169.254.1.77");
        auto cam = CameraChange(RKBDepMessageId::UpdateKavroEx);
        EXPECT_EQ(cam.kavroId, kSerial);
        EXPECT_EQ(cam.macAddress, "aa:bb:cc:dd:ee:0f");
        EXPECT_EQ(cam.kavroStatus, s.camera);
    }
}

TEST_F(PeerBrokerDaemonTest, WifiCameraInReachIsConnectedInTheDatabase)
{
    ASSERT_NO_FATAL_FAILURE(Start(true));
    ASSERT_NO_FATAL_FAILURE(Dock());
    ASSERT_TRUE(bench.Send(ApprovedMac("02:00:00:00:0c:04")));
    EXPECT_EQ(CameraChange(RKBDepMessageId::UpdateKavroEx).macAddress, "02:00:00:00:0c:04");

    // The camera's executive (identity: its Wi-Fi MAC) associates with the
    // base's.
    PeerDevice &camera = bench.AddDevice("169.254.1.20", dcp::DeviceType::OnePieceWKAVRO, 0x020000000c04ull, {});
    ASSERT_TRUE(camera.Ok());
    Received<RKBDepMessageId> r;
    ASSERT_TRUE(ReceiveMatching(
        *rec->rkbdep, RKBDepMessageId::UpdateKavroEx,
        [](const Received<RKBDepMessageId> &m) {
            auto *cam = ElementAs<dcp::RKBDepKavroElementEx>(m);
            return cam && cam->kavroStatus == dcp::RKBDepKavroStatus::Connected;
        },
        r, 30000))
        << bench.LogText();
    auto *cam = ElementAs<dcp::RKBDepKavroElementEx>(r);
    EXPECT_EQ(cam->kavroId, kSerial);
    EXPECT_EQ(cam->macAddress, "02:00:00:00:0c:04");
}

// ------------------------------------------------------------ context cases

struct ContextCase {
    const char *name;
    std::function<void(BaseBench &)> run;
    long scale = 0; // ZEL_TIME_SCALE of the daemon
};

void TwoSwitchesAreEachAnnouncedPerSwitchEvent(BaseBench &b)
{
    PeerDevice &a = b.AddSwitch("169.254.1.5", kSwitchUid);
    PeerDevice &c = b.AddSwitch("169.254.1.6", kSwitchUid + 1);
    ASSERT_TRUE(a.Ok() && c.Ok());
    ASSERT_TRUE(a.WaitOnline() && c.WaitOnline());
    ASSERT_TRUE(b.WaitConfiguration(a, "DOCK_STATUS", "Offline"));
    ASSERT_TRUE(b.WaitConfiguration(c, "DOCK_STATUS", "Offline"));
    // Once the declarations have settled, a switch's new announcement is
    // one association event: both switch entries go to CargoSvc.
    ASSERT_TRUE(b.cargo.WaitQuiet(3000, 40000));
    b.cargo.Clear();
    ASSERT_TRUE(c.Restart("169.254.1.6"));
    ASSERT_TRUE(b.cargo.WaitFor(DISCOVERED_POEHUB, 2));
    ASSERT_TRUE(b.cargo.WaitQuiet(3000, 40000));
    const auto texts = b.cargo.TextsOf(DISCOVERED_POEHUB);
    ASSERT_EQ(texts.size() % 2, 0u);
    for (size_t i = 0; i < texts.size(); i += 2) {
        std::vector<std::string> pair{texts[i], texts[i + 1]};
        std::sort(pair.begin(), pair.end());
        EXPECT_EQ(pair, (std::vector<std::string>{"169.254.1.5", "169.254.1.6"})) << "event " << i / 2;
    }
}

void SwitchOutsideTheNetworkRaisesThenClears(BaseBench &b)
{
    // br0 is 169.254.1.1/24: 169.254.2.5 lies outside.
    PeerDevice &s = b.AddSwitch("169.254.2.5");
    ASSERT_TRUE(s.Ok());
    ASSERT_TRUE(b.cargo.WaitFor(DISCOVERED_POEHUB));
    EXPECT_EQ(b.cargo.TextsOf(DISCOVERED_POEHUB).front(), "169.254.2.5");
    ASSERT_TRUE(b.dock.WaitFor(ERROR_ACTIVE));
    EXPECT_EQ(b.dock.IntsOf(ERROR_ACTIVE).front(), SwitchNetworkError);
    EXPECT_TRUE(b.dock.Of(ERROR_CLEARED).empty());

    // The switch comes back inside the network.
    ASSERT_TRUE(s.Restart("169.254.1.5"));
    ASSERT_TRUE(zeltest::WaitUntil(30000, [&] {
        auto t = b.cargo.TextsOf(DISCOVERED_POEHUB);
        return t.back() == "169.254.1.5";
    }));
    ASSERT_TRUE(b.dock.WaitFor(ERROR_CLEARED));
    ASSERT_TRUE(b.cargo.WaitQuiet(3000, 40000));
    const auto errors = b.dock.All();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().type, ERROR_CLEARED);
    EXPECT_EQ(errors.back().Int(), SwitchNetworkError);
}

void UpgradeStatusIsReportedOnChange(BaseBench &b)
{
    PeerDevice &s = b.AddSwitch();
    PeerDevice &r = b.AddRecorder(kRecorderAddress, {true, false, false});
    ASSERT_TRUE(s.WaitOnline() && r.WaitOnline());
    // The base's facts reached both: its engine takes theirs now.
    ASSERT_TRUE(b.WaitConfiguration(s, "DOCK_STATUS", "Offline"));
    ASSERT_TRUE(b.WaitConfiguration(r, "DOCK_STATUS", "Offline"));
    auto facts = [](const std::string &status) {
        return [status] {
            return std::make_unique<dcp::DeviceConfigurationElement>(
                dcp::DeviceConfigurationElement::Configuration{{"UPGRADE_STATUS", status}});
        };
    };
    // Another device's facts are not the switch's.
    ASSERT_EQ(SendWhenOnline(*r.dmp, DmpMessageId::DeviceConfiguration, facts("Staging 1-2-3-4")),
              dcp::Status::Success);
    for (const char *status : {"Staging 1-2-3-4", "Staging 1-2-3-4", "Pending 1-2-3-4", "Staging Pending", "N/A",
                               "N/A", "Pending 1-2-3-4"})
        ASSERT_EQ(SendWhenOnline(*s.dmp, DmpMessageId::DeviceConfiguration, facts(status)), dcp::Status::Success);
    // An idle listener looks for messages once a second.
    EXPECT_TRUE(b.dock.WaitFor(DEVICE_UPGRADE_STATUS, 4, 30000));
    ASSERT_TRUE(b.dock.WaitQuiet(2500));
    EXPECT_EQ(b.dock.IntsOf(DEVICE_UPGRADE_STATUS), (std::vector<int32_t>{2, 3, 2, 3}));
}

void MacBeforeDockingChangesNothing(BaseBench &b)
{
    PeerDevice &r = b.AddRecorder();
    ASSERT_TRUE(r.WaitOnline());
    Received<RKBDepMessageId> base;
    ASSERT_TRUE(ReceiveId(*r.rkbdep, RKBDepMessageId::AddBase, base));
    const std::string db = b.root.read(kDatabase);
    ASSERT_TRUE(b.Send(ApprovedMac("AA:BB:CC:DD:EE:0F")));
    ASSERT_TRUE(b.Send(Docked(kSerial)));
    ASSERT_TRUE(b.Logged(std::string("Kavro Docked Serial#: ") + kSerial));
    // The MAC went before: consumed, no database change, nothing sent.
    EXPECT_EQ(b.LogCount("updated with MAC"), 0u);
    EXPECT_EQ(b.LogCount("Didn't handle msg"), 0u);
    Received<RKBDepMessageId> added;
    ASSERT_TRUE(ReceiveId(*r.rkbdep, RKBDepMessageId::AddKavroEx, added));
    auto *cam = ElementAs<dcp::RKBDepKavroElementEx>(added);
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->macAddress, "");
    // (the file is written after the news went out)
    EXPECT_TRUE(zeltest::WaitUntil(30000, [&] { return b.root.read(kDatabase) != db; }));
    const std::string after = b.root.read(kDatabase);
    EXPECT_EQ(after.find("aa:bb:cc:dd:ee:0f"), std::string::npos) << after;
    EXPECT_EQ(after.find("AA:BB:CC:DD:EE:0F"), std::string::npos) << after;
}

void ShutdownStatesReachStationSvc(BaseBench &b)
{
    PeerDevice &s = b.AddSwitch();
    PeerDevice &r = b.AddRecorder(kRecorderAddress, {false, true, false});
    ASSERT_TRUE(s.WaitOnline() && r.WaitOnline());
    ASSERT_TRUE(b.WaitPowerLink(s));
    ASSERT_TRUE(b.WaitPowerLink(r));
    ASSERT_TRUE(b.station.WaitQuiet(1000));
    struct Row {
        PeerDevice *from;
        dcp::DppShutDownState state;
        int station; // SHUTDOWN_PENDING_STATUS, 0: none
        const char *log;
    };
    const Row rows[] = {
        {&r, dcp::DppShutDownState::now, 2, "Received Shutdown State DppShutDownState::now"},
        {&s, dcp::DppShutDownState::now, 3, "Received Shutdown State DppShutDownState::now"},
        {&r, dcp::DppShutDownState::cancelled, 1, "Received Shutdown State DppShutDownState::cancelled"},
        {&s, dcp::DppShutDownState::pending, 0, "Ignoring Shutdown Pending message"},
        {&s, static_cast<dcp::DppShutDownState>(9), 0, "Invalid shutdown message"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.state));
        b.station.Clear();
        const size_t lines = b.LogCount(row.log);
        const dcp::DppShutDownState state = row.state;
        ASSERT_EQ(SendWhenOnline(*row.from->dpp, DppMessageId::ShutDown,
                                 [state] { return std::make_unique<dcp::DppShutDownStateElement>(state); }),
                  dcp::Status::Success);
        // Every ShutDown is acknowledged with the sender's own MAC (every
        // power peer hears every acknowledgement).
        const std::string mac = row.from->Mac();
        Received<DppMessageId> ack;
        EXPECT_TRUE(ReceiveMatching(
            *row.from->dpp, DppMessageId::ShutDownAck,
            [&](const Received<DppMessageId> &a) {
                auto *text = ElementAs<dcp::StringElement>(a);
                return text && text->text == mac;
            },
            ack));
        ASSERT_TRUE(b.Logged(row.log, lines + 1));
        if (row.station) {
            ASSERT_TRUE(b.station.WaitFor(SHUTDOWN_PENDING_STATUS));
            EXPECT_EQ(b.station.IntsOf(SHUTDOWN_PENDING_STATUS), (std::vector<int32_t>{row.station}));
        } else {
            EXPECT_TRUE(b.station.WaitQuiet(1000));
            EXPECT_TRUE(b.station.Of(SHUTDOWN_PENDING_STATUS).empty());
        }
    }
}

void PrintTo(const ContextCase &c, std::ostream *os)
{
    *os << c.name;
}

class PeerBrokerContextTest : public PeerBrokerDaemonTest, public ::testing::WithParamInterface<ContextCase> {
};

TEST_P(PeerBrokerContextTest, Case)
{
    ASSERT_TRUE(bench.Launch(GetParam().scale)) << bench.LogText();
    ASSERT_NO_FATAL_FAILURE(GetParam().run(bench));
    EXPECT_EQ(bench.LogCount("Didn't handle msg"), 0u) << bench.LogText();
}

INSTANTIATE_TEST_SUITE_P(
    PeerBroker, PeerBrokerContextTest,
    ::testing::Values(// an idle daemon takes one executive event a second: scaled,
                      // the declarations' events settle sooner
                      ContextCase{"TwoSwitchEntries", TwoSwitchesAreEachAnnouncedPerSwitchEvent, 5},
                      ContextCase{"SwitchOutsideTheNetwork", SwitchOutsideTheNetworkRaisesThenClears},
                      ContextCase{"RepeatedUpgradeStatus", UpgradeStatusIsReportedOnChange},
                      ContextCase{"MacBeforeDocking", MacBeforeDockingChangesNothing},
                      ContextCase{"ShutdownStates", ShutdownStatesReachStationSvc}),
    [](const ::testing::TestParamInfo<ContextCase> &info) { return std::string(info.param.name); });

// ----------------------------------------------------- debug, unhandled types

TEST_F(PeerBrokerDaemonTest, DebugSubCommands)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Row {
        int sub;
        const char *log;
        int station; // SHUTDOWN_PENDING_STATUS, 0: none
    };
    const Row rows[] = {
        {0, "169.254.1.5  -  DeviceType::PoeHubUnit", 0},
        {1, "Topology: \n", 0},
        {2, "Ignoring Shutdown Pending message", 0},
        {3, "Received Shutdown State DppShutDownState::cancelled", 1},
        {4, "Received Shutdown State DppShutDownState::now", 2},
        {5, "Ignoring Shutdown Pending message", 0},
        {6, "Received Shutdown State DppShutDownState::cancelled", 1},
        {7, "Received Shutdown State DppShutDownState::now", 3},
        {8, "Invalid debug message", 0},
        {-1, "Invalid debug message", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.sub);
        bench.station.Clear();
        const size_t lines = bench.LogCount(row.log);
        ASSERT_TRUE(bench.Send(ZelMsgInt(DEBUG_MESSAGE, row.sub)));
        ASSERT_TRUE(bench.Logged(row.log, lines + 1)) << bench.LogText();
        if (row.station) {
            ASSERT_TRUE(bench.station.WaitFor(SHUTDOWN_PENDING_STATUS));
            EXPECT_EQ(bench.station.IntsOf(SHUTDOWN_PENDING_STATUS), (std::vector<int32_t>{row.station}));
        }
    }
    EXPECT_TRUE(bench.station.WaitQuiet(1000));
    EXPECT_TRUE(bench.station.Of(SHUTDOWN_PENDING_STATUS).empty());
    EXPECT_EQ(bench.LogCount("Didn't handle msg"), 0u) << "every sub-command is consumed";
    EXPECT_EQ(bench.LogCount("CLI debug unavailable"), 0u);
}

TEST_F(PeerBrokerDaemonTest, UnhandledTypesGiveOneErrorLineEach)
{
    ASSERT_TRUE(bench.Launch()) << bench.LogText();
    const struct {
        uint16_t type;
        const char *name;
    } rows[] = {{KAVRO_CHARGE_STATE, "KAVRO_CHARGE_STATE"},
                {WIRELESS_CONFIGURATION, "WIRELESS_CONFIGURATION"},
                {DEVICE_CHANGE, "DEVICE_CHANGE"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(bench.Send(ZelMsgInt(row.type, 1)));
        ASSERT_TRUE(bench.Logged(std::string("Didn't handle msg of type ") + row.name)) << bench.LogText();
    }
    // One line each, at ERR, naming the run state; and the daemon runs on.
    ASSERT_TRUE(bench.notify->WaitFor("WATCHDOG=1", 30000, bench.notify->Count("WATCHDOG=1") + 2));
    for (const auto &row : rows) {
        size_t n = 0;
        for (auto &line : bench.syslog->Lines())
            if (line.text.find(std::string("[2] Didn't handle msg of type ") + row.name) != std::string::npos) {
                ++n;
                EXPECT_EQ(line.priority & 7, 3) << line.text;
            }
        EXPECT_EQ(n, 1u) << row.name;
    }
    EXPECT_TRUE(bench.daemon->Running());
}

// ------------------------------------------------------- shutdown handshake

struct HandshakeCase {
    const char *name;
    enum Trigger { Sigint, ShuttingDown0, ShuttingDown1 } trigger;
    const char *ack; // the switch's answer to each ShutDown, nullptr: none
    bool marker;     // "/tmp/drop-shutdown-msg"
    int shutDowns;   // ShutDowns at the switch
    size_t poweroffs;
};

void PrintTo(const HandshakeCase &c, std::ostream *os)
{
    *os << c.name;
}

class PeerBrokerHandshakeTest : public PeerBrokerDaemonTest, public ::testing::WithParamInterface<HandshakeCase> {
};

// Four 15 s waits take 3 s at this scale.
constexpr long kHandshakeScale = 20;

TEST_P(PeerBrokerHandshakeTest, Case)
{
    const HandshakeCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(false, kHandshakeScale));
    if (c.marker)
        bench.root.write("/tmp/drop-shutdown-msg", "");

    std::atomic<int> shutDowns{0};
    std::atomic<bool> stop{false};
    std::thread answer([&] {
        while (!stop) {
            Received<DppMessageId> r;
            if (!ReceiveId(*sw->dpp, DppMessageId::ShutDown, r, 200))
                continue;
            auto *s = ElementAs<dcp::DppShutDownStateElement>(r);
            if (s && s->shutDownState == dcp::DppShutDownState::now)
                ++shutDowns;
            if (c.ack)
                sw->dpp->Send(DppMessageId::ShutDownAck, std::make_unique<dcp::StringElement>(c.ack), 0);
        }
    });
    bool sent = true;
    switch (c.trigger) {
    case HandshakeCase::Sigint:
        bench.daemon->Signal(SIGINT);
        break;
    case HandshakeCase::ShuttingDown0:
        sent = bench.Send(ZelMsgInt(SHUTTING_DOWN, 0));
        break;
    case HandshakeCase::ShuttingDown1:
        sent = bench.Send(ZelMsgInt(SHUTTING_DOWN, 1));
        break;
    }
    EXPECT_TRUE(sent);
    const int status = bench.daemon->Wait(60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // a late ShutDown would still arrive
    stop = true;
    answer.join();

    EXPECT_TRUE(ExitedWith(status, 0)) << status << "\n" << bench.LogText();
    EXPECT_EQ(shutDowns.load(), c.shutDowns);
    EXPECT_EQ(bench.stubs.Calls("poweroff").size(), c.poweroffs);
    EXPECT_TRUE(bench.notify->WaitFor("STOPPING=1"));
    EXPECT_EQ(bench.notify->Messages().back(), "STOPPING=1");
    EXPECT_TRUE(bench.Logged("Shutting down"));
    if (c.marker) {
        EXPECT_EQ(bench.LogCount("TEST FLAG !! DPP::shutDown send suppressed"), 5u);
    } else {
        EXPECT_TRUE(bench.Logged("Switching to shutting down"));
    }
    const bool acked = c.ack && std::string(c.ack) == kBaseMac && !c.marker;
    if (acked) {
        EXPECT_TRUE(bench.Logged(std::string("Received shutdown ack from POEHUB ") + kBaseMac));
        EXPECT_TRUE(bench.Logged("POEHUB acknowledged the Shutdown"));
        EXPECT_TRUE(bench.Logged("ACKed: 1, RetriesLeft: 4"));
        EXPECT_EQ(bench.LogCount("Retrying sending DPP Shutdown again"), 0u);
    } else {
        EXPECT_EQ(bench.LogCount("Received shutdown ack from POEHUB"), 0u);
        // Four whole waits, counting the retries down.
        for (int retries = 4; retries >= 1; --retries) {
            const std::string tail = " seconds for POEHUB, ACKed: 0, RetriesLeft: " + std::to_string(retries);
            EXPECT_GE(WaitedSeconds(bench, tail), 15) << tail;
        }
        EXPECT_TRUE(bench.Logged("Exhausted all retries, forcing power off, POEHUB should power us off"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    PeerBroker, PeerBrokerHandshakeTest,
    ::testing::Values(HandshakeCase{"SigintAckedWithOwnMac", HandshakeCase::Sigint, kBaseMac, false, 1, 0},
                      HandshakeCase{"NoAcknowledgement", HandshakeCase::ShuttingDown0, nullptr, false, 5, 1},
                      HandshakeCase{"ForeignMacIgnored", HandshakeCase::ShuttingDown1, "02:00:00:00:99:99", false,
                                    5, 1},
                      HandshakeCase{"DropMarker", HandshakeCase::Sigint, kBaseMac, true, 0, 1}),
    [](const ::testing::TestParamInfo<HandshakeCase> &info) { return std::string(info.param.name); });

} // namespace
