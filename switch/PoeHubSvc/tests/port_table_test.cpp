// The main loop's dispatch, device mapping and port-table dump, driven
// in-process with stand-in peers.
#include "hub_fixture.h"

#include "poehub/IpcMsgType.h"

#include <gmock/gmock.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The first three bytes of a MAC are the vendor prefix. This one matches neither radio vendor
// below, so it serves as any other device.
const uint8_t kPlainMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kUbiquitiMac[6] = {0x24, 0xA4, 0x3C, 0x01, 0x02, 0x03};
const uint8_t kMikrotikMac[6] = {0x4C, 0x5E, 0x0C, 0xAA, 0xBB, 0xCC};

} // namespace

// The padding keeps the dump's columns aligned: port states take 7 characters and upload states
// 11. A value outside the enumeration, such as 9, must also give a text of that width.
TEST(PortTableText, StateTextsHaveFixedWidths)
{
    EXPECT_STREQ(PortInfoStateToStr(PortInfoState::Yes), "Yes    ");
    EXPECT_STREQ(PortInfoStateToStr(PortInfoState::NotApplicable), "---    ");
    EXPECT_STREQ(PortInfoStateToStr(static_cast<PortInfoState>(9)), "Unknown");
    EXPECT_STREQ(PortUploadStateToStr(PortUploadState::NotStarted), "Not Started");
    EXPECT_STREQ(PortUploadStateToStr(PortUploadState::Unknown), "Unknown    ");
    EXPECT_EQ(IpToString(Ip(169, 254, 7, 200)), "169.254.7.200");
}

TEST_F(HubTest, InitialRecordsAndAllZeroLookup)
{
    auto &t = hub_->PortInfo();
    // Ports 0 and 1 are not PoE ports, so power does not apply to port 0, while port 3 starts out
    // powered.
    EXPECT_EQ(t[0].powered, PortInfoState::NotApplicable);
    EXPECT_EQ(t[3].powered, PortInfoState::Yes);
    EXPECT_EQ(t[4].occupied, PortInfoState::No);
    EXPECT_EQ(t[4].deviceType, kNoDeviceType);
    EXPECT_EQ(t[4].ipAddress, kNoIpAddress);
    // Port 7 lies outside the switch; looking it up gives a device type of 0 rather than failing.
    EXPECT_EQ(t[7].deviceType, 0);
    EXPECT_EQ(hub_->RunState().shutdownState, dcp::DppShutDownState::cancelled);
}

TEST_F(HubTest, BaseDiscoveredOnPoePortIsMappedAndToldTheShutdownStates)
{
    // The answer must be in place before Discovery(), because the hub asks PortMapSvc for the port
    // while it handles that message. The ignition state is set first for the same reason: it is
    // copied into the message checked below.
    MapIp(Ip(169, 254, 1, 20), 3);
    Ignition(2);
    Discovery(kBase, Ip(169, 254, 1, 20));
    const auto &r = hub_->PortInfo()[3];
    EXPECT_EQ(r.occupied, PortInfoState::Yes);
    EXPECT_EQ(r.upload, PortUploadState::NotStarted);
    EXPECT_EQ(r.deviceType, kBase);
    EXPECT_EQ(r.ipAddress, Ip(169, 254, 1, 20));
    auto sent = peers_.Sent(kPeerBroker, MsgType(IpcMsgType::UPDATE_SHUTDOWN_STATES));
    ASSERT_EQ(sent.size(), 1u);
    // 6 header bytes and 32 of payload: three integers in bytes 0 to 11, then the MAC text from
    // byte 12, which is empty here.
    EXPECT_EQ(sent[0].length, 38);
    EXPECT_EQ(sent[0].Int(0), 2); // cancelled
    EXPECT_EQ(sent[0].Int(1), 2); // ignition on
    EXPECT_EQ(sent[0].Int(2), -1);
    EXPECT_EQ(sent[0].payload[12], 0);
    // A base with no camera yet is watched until one joins.
    EXPECT_EQ(rkbaseWatchdog::Entry(3).state, wwdEntry::WAIT_JOIN);
    EXPECT_EQ(Count("Rcvd Discovery: Type = 4001, IP = 169.254.1.20"), 1u);
    EXPECT_EQ(Count("Device at 169.254.1.20 is found at Port 3"), 1u);
}

TEST_F(HubTest, DiscoveryRefusals)
{
    struct Case {
        const char *what;
        uint16_t type;
        int port;
        const char *line;
    };
    // Each row is refused at a different check, yet the outcome is the same: one log line, the
    // address recorded with port -1, and nothing sent to PeerBroker. A camera needs a base already
    // known on its port, so port 4 is refused although it is a PoE port.
    static const Case cases[] = {
        {"base on port 0", kBase, 0, "Discovered KAVRO Wi-Fi base at a non POE port = 0"},
        {"base on port 1", kBase, 1, "Discovered KAVRO Wi-Fi base at a non POE port = 1"},
        {"camera beside no base", kCamera, 4, "KAVRO Wi-Fi camera discovered  at a port not connected to a KAVRO Wi-Fi base"},
        {"port outside the switch", kBase, 7, "on invalid port 7"},
        {"port unknown to PortMapSvc", kBase, -5, "on invalid port -5"},
    };
    // A fresh address per row keeps the record left by one refusal from influencing the next.
    uint32_t ip = Ip(169, 254, 2, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MapIp(ip, c.port);
        Discovery(c.type, ip);
        EXPECT_EQ(Count(c.line), 1u);
        // at() throws for a missing key, so this also proves that a refused address gets an entry.
        EXPECT_EQ(hub_->IpPortMap().at(ip), -1);
        EXPECT_TRUE(peers_.Sent(kPeerBroker, MsgType(IpcMsgType::UPDATE_SHUTDOWN_STATES)).empty());
        ++ip;
    }
    for (int port = 0; port < kPortCount; ++port)
        EXPECT_NE(hub_->PortInfo()[port].deviceType, kBase);
}

TEST_F(HubTest, CameraOnTheRecordersPortIsRefused)
{
    // Recorder and camera share port 3, so the port is occupied. The refusal therefore depends on
    // the kind of device there, not on the port being empty.
    MapIp(Ip(169, 254, 1, 10), 3);
    MapIp(Ip(169, 254, 1, 30), 3);
    Discovery(kZr8, Ip(169, 254, 1, 10));
    Discovery(kCamera, Ip(169, 254, 1, 30));
    EXPECT_EQ(Count("at a port not connected to a KAVRO Wi-Fi base"), 1u);
    EXPECT_EQ(hub_->IpPortMap().at(Ip(169, 254, 1, 30)), -1);
    EXPECT_TRUE(hub_->BaseCameraMap().empty());
}

TEST_F(HubTest, DeviceUnknownToPortMapSvc)
{
    // No MapIp() call precedes this, so the lookup finds nothing. The address is still entered,
    // with port -1.
    Discovery(kBase, Ip(169, 254, 9, 9));
    EXPECT_EQ(Count("Device at 169.254.9.9 could not be found in PortMapSvc database"), 1u);
    EXPECT_EQ(hub_->IpPortMap().at(Ip(169, 254, 9, 9)), -1);
    auto req = peers_.Requests(MsgType(IpcMsgType::GET_DEVICE_PORT_REQ));
    ASSERT_EQ(req.size(), 1u);
    // 6 header bytes plus the address as one 4-byte integer.
    EXPECT_EQ(req[0].length, 10);
    EXPECT_EQ(static_cast<uint32_t>(req[0].Int(0)), Ip(169, 254, 9, 9));
}

// The age starts at 10 and drops by one per idle second: 9 seconds leave 1, and the tenth brings 0
// and the ageing out. Until then a repeated announcement has no effect.
TEST_F(HubTest, CameraAgesOutBeforeASecondShutdownStateMessage)
{
    MapIp(Ip(169, 254, 1, 20), 2);
    MapIp(Ip(169, 254, 1, 30), 2);
    Discovery(kBase, Ip(169, 254, 1, 20));
    Discovery(kCamera, Ip(169, 254, 1, 30));
    auto count31 = [&] { return peers_.Sent(kPeerBroker, MsgType(IpcMsgType::UPDATE_SHUTDOWN_STATES)).size(); };
    // One message for the base and one for the camera.
    EXPECT_EQ(count31(), 2u);
    EXPECT_EQ(hub_->DiscoveryAgeMap().at(Ip(169, 254, 1, 30)), 10);

    // within 10 s: the known address is dropped before PortMapSvc is asked
    Idle(9);
    Discovery(kCamera, Ip(169, 254, 1, 30));
    EXPECT_EQ(count31(), 2u);
    // The two requests are those of the first discoveries.
    EXPECT_EQ(peers_.Requests(MsgType(IpcMsgType::GET_DEVICE_PORT_REQ)).size(), 2u);

    Idle(1);
    EXPECT_EQ(Count("KAVRO Camera 169.254.1.30 aged out of discovery map"), 1u);
    EXPECT_EQ(hub_->IpPortMap().at(Ip(169, 254, 1, 30)), -1);
    EXPECT_EQ(hub_->DiscoveryAgeMap().at(Ip(169, 254, 1, 30)), 0);
    // The age rests at 0, so further idle seconds do not report the camera again.
    Idle(5);
    EXPECT_EQ(Count("aged out of discovery map"), 1u);

    // Once aged out, the same address is acted on again: a third message goes out and the age
    // restarts at 10, although the camera is logged as already discovered.
    Discovery(kCamera, Ip(169, 254, 1, 30));
    EXPECT_EQ(Count("has already been discovered!"), 1u);
    EXPECT_EQ(count31(), 3u);
    EXPECT_EQ(hub_->DiscoveryAgeMap().at(Ip(169, 254, 1, 30)), 10);
}

TEST_F(HubTest, SecondCameraJoinsTheList)
{
    MapIp(Ip(169, 254, 1, 20), 2);
    MapIp(Ip(169, 254, 1, 30), 2);
    MapIp(Ip(169, 254, 1, 31), 2);
    Discovery(kBase, Ip(169, 254, 1, 20));
    Discovery(kCamera, Ip(169, 254, 1, 30));
    // The raw type 0x12 is handled as a camera too. The log line appears once for two cameras
    // because the first one starts the list and the second is added to it.
    Discovery(0x12, Ip(169, 254, 1, 31));
    EXPECT_EQ(Count("Add this KAVRO Wi-Fi camera to the base association list"), 1u);
    EXPECT_THAT(hub_->BaseCameraMap().at(2), ElementsAre(Ip(169, 254, 1, 30), Ip(169, 254, 1, 31)));

    // removing both empties the list and restarts the join wait
    RemoveDevice(2, Ip(169, 254, 1, 30));
    RemoveDevice(2, Ip(169, 254, 1, 31));
    // The port's entry is erased with its last camera, not kept as an empty list.
    EXPECT_EQ(hub_->BaseCameraMap().count(2), 0u);
    EXPECT_EQ(rkbaseWatchdog::Entry(2).state, wwdEntry::WAIT_JOIN);
    EXPECT_EQ(hub_->IpPortMap().at(Ip(169, 254, 1, 31)), -1);
}

TEST_F(HubTest, UploadStatesMoveTheBasesRecord)
{
    MapIp(Ip(169, 254, 1, 20), 2);
    // Upload reports are matched to a port by MAC, so this mapping is needed besides the one by
    // address, which serves discovery.
    MapMac("00:11:22:33:44:55", 2);
    Discovery(kBase, Ip(169, 254, 1, 20));
    struct Step {
        uint8_t state;
        PortUploadState after;
        bool uploadingBit;
    };
    // The steps build on each other. State 1 means Complete when it follows Uploading, which is
    // why the same value leaves NotStarted alone in the first step and ends the upload in the
    // third. A new upload may start after a complete one.
    static const Step steps[] = {
        {1, PortUploadState::NotStarted, false}, // idle before any upload: unchanged
        {2, PortUploadState::Uploading, true},
        {1, PortUploadState::Complete, false},
        {2, PortUploadState::Uploading, true},
    };
    for (const auto &s : steps) {
        UploadState(kBase, s.state, Ip(169, 254, 1, 20), "00:11:22:33:44:55");
        EXPECT_EQ(hub_->PortInfo()[2].upload, s.after);
    }
    auto req = peers_.Requests(MsgType(IpcMsgType::FIND_MAC_PORT_REQ));
    // One lookup per report; the port is asked for again each time.
    ASSERT_EQ(req.size(), 4u);
    EXPECT_EQ(req[0].length, 38);
    EXPECT_EQ(req[0].Int(0), -1);
    EXPECT_EQ(req[0].Int(2), -1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(req[0].payload.data() + 12)), "00:11:22:33:44:55");
    EXPECT_EQ(Count("Rcvd Report Upload State Change: device = KAVROBase, state = uploading, ipAddr = 169.254.1.20, "
                    "MAC = 00:11:22:33:44:55"),
              2u);

    // a MAC PortMapSvc does not know
    UploadState(kBase, 2, kNoIpAddress, "00:00:00:00:00:01");
    // Without a port the report is logged and goes no further. kNoIpAddress is printed as Unknown,
    // not as a dotted address.
    EXPECT_EQ(Count("Failed to find port number for device"), 1u);
    EXPECT_EQ(Count("ipAddr = Unknown"), 1u);
}

TEST_F(HubTest, GatewayFromStateFiveOfAnyReporter)
{
    root_.write("/var/zel/persist/poehub_config/gateway.conf", "169.254.0.1");
    UploadState(kZr8, 5, Ip(169, 254, 1, 10), "");
    ASSERT_EQ(programs_.size(), 2u);
    // The old default route goes before the new one is added, and the reporter's own address
    // becomes the gateway.
    EXPECT_THAT(programs_[0], ElementsAre("/sbin/route", "del", "default"));
    EXPECT_THAT(programs_[1], ElementsAre("/sbin/route", "add", "default", "gw", "169.254.1.10"));
    EXPECT_EQ(root_.read("/var/zel/persist/poehub_config/gateway.conf"), "169.254.1.10");
    // State 5 needs no port, so the empty MAC is not looked up.
    EXPECT_TRUE(peers_.Requests(MsgType(IpcMsgType::FIND_MAC_PORT_REQ)).empty());

    // failing route commands are logged with their status; the file follows
    programStatus_["/sbin/route"] = 7 << 8;
    UploadState(kBase, 5, Ip(169, 254, 1, 20), "");
    EXPECT_EQ(Count("main: failed to delete existing Gateway: 7"), 1u);
    EXPECT_EQ(Count("main: failed to add new Gateway: 7"), 1u);
    EXPECT_EQ(root_.read("/var/zel/persist/poehub_config/gateway.conf"), "169.254.1.20");

    // an unknown address changes nothing
    UploadState(kBase, 5, kNoIpAddress, "");
    // Failed commands are recorded too: two from each of the earlier reports, none from this one.
    EXPECT_EQ(programs_.size(), 4u);
}

TEST_F(HubTest, TunnelSlotWithNullAddressEmptiesTheConfiguration)
{
    root_.write("/etc/stunnel/stunnel.conf", "[uploadprotocolBS1-1]\n");
    // State 4 without an address leaves the file alone, whereas state 3 with address 0 below
    // empties it.
    UploadState(kBase, 4, kNoIpAddress, "");
    EXPECT_EQ(root_.read("/etc/stunnel/stunnel.conf"), "[uploadprotocolBS1-1]\n");
    UploadState(kBase, 3, 0, "");
    EXPECT_EQ(root_.read("/etc/stunnel/stunnel.conf"), "");
    // the next set-up writes the header again, then the base's services
    UploadState(kBase, 3, Ip(169, 254, 1, 20), "");
    std::string conf = root_.read("/etc/stunnel/stunnel.conf");
    // A match at position 0 shows that the header comes first, not just somewhere in the file.
    EXPECT_EQ(conf.rfind("; !!! AUTO-GENERATED FILE DO NOT CHANGE !!!\n", 0), 0u) << conf;
    EXPECT_NE(conf.find("accept = 5002\nconnect = 169.254.1.20:5002\n"), std::string::npos) << conf;
    EXPECT_TRUE(programs_.empty()) << "stunnel is started through runit's control file";
}

// The file without services that the first set-up writes cannot be written
// (the directory read-only): that is logged, and the next set-up writes it,
// so that the services of an earlier run are dropped then.
TEST_F(HubTest, BaseConfigurationThatFailsIsWrittenAtTheNextSetUp)
{
    const std::string earlier = "[uploadprotocolBS2-1]\nclient = yes\naccept = 5003\nconnect = 169.254.1.99:5002\n"
                                "verifyChain = yes\nCAfile = /etc/ssl/certs/ca-certificates.crt\n"
                                "checkIP = 169.254.1.99\n\n";
    root_.write("/etc/stunnel/stunnel.conf", earlier);
    const std::string dir = root_.path() + "/etc/stunnel";
    // the test's own mount namespace: the directory bound read-only on itself
    ASSERT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    // Read-only applies to a mount, which is why the directory is first bound onto itself. The
    // result is kept instead of asserted here, as a failing ASSERT would return with the directory
    // still mounted.
    const bool readOnly = mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    // Saved at once, because the calls that follow can overwrite errno.
    const int error = errno;
    if (readOnly)
        UploadState(kBase, 3, Ip(169, 254, 1, 20), "");
    // Unmounting comes before the other checks, so the directory is writable again whatever they
    // find.
    ASSERT_EQ(umount(dir.c_str()), 0) << strerror(errno);
    ASSERT_TRUE(readOnly) << strerror(error);
    EXPECT_EQ(Count("Unable to write the stunnel base configuration; trying again at the next set-up"), 1u);
    // A failed write must leave the earlier file whole, neither emptied nor half replaced.
    EXPECT_EQ(root_.read("/etc/stunnel/stunnel.conf"), earlier);

    // A different address from the failed attempt shows that this set-up's own service was
    // written.
    UploadState(kBase, 3, Ip(169, 254, 1, 21), "");
    const std::string conf = root_.read("/etc/stunnel/stunnel.conf");
    EXPECT_EQ(conf.find("169.254.1.99"), std::string::npos) << "the earlier run's service stays: " << conf;
    EXPECT_NE(conf.find("[uploadprotocolBS1-1]\nclient = yes\naccept = 5002\nconnect = 169.254.1.21:5002\n"),
              std::string::npos)
        << conf;
    // Still one in total: the second set-up succeeded and logged no failure.
    EXPECT_EQ(Count("Unable to write the stunnel base configuration"), 1u);
}

TEST_F(HubTest, NewDeviceFindsWirelessRadiosByVendorPrefix)
{
    NewDevice(3, kUbiquitiMac);
    EXPECT_EQ(hub_->PortInfo()[3].deviceType, 0x8001);
    EXPECT_EQ(hub_->RunState().wirelessRadioPort, 3);
    NewDevice(4, kMikrotikMac);
    EXPECT_EQ(hub_->PortInfo()[4].deviceType, 0x8002);
    // The radio found last replaces the earlier one.
    EXPECT_EQ(hub_->RunState().wirelessRadioPort, 4);
    // A radio is not waited for as a base would be, so its port's watchdog stays idle.
    EXPECT_EQ(rkbaseWatchdog::Entry(3).state, wwdEntry::IDLE);
    EXPECT_EQ(Count("Rcvd New Device Detected: MAC ID = 4c:5e:0c:aa:bb:cc, Port = 4"), 1u);

    // any other MAC on port 2 is a base to wait for
    NewDevice(2, kPlainMac);
    EXPECT_EQ(hub_->PortInfo()[2].occupied, PortInfoState::Yes);
    EXPECT_EQ(rkbaseWatchdog::Entry(2).state, wwdEntry::WAIT_DISCOVERY);
    // Seconds until the watchdog acts if no discovery follows.
    EXPECT_EQ(rkbaseWatchdog::Entry(2).thr, 90);
}

TEST_F(HubTest, PortsOutsideTheSwitchAreRefused)
{
    // Ports run from 0 to 4, so 5 is the first one past the end and -1 lies just below. The
    // radio's MAC is chosen so that a wrongly accepted port would show in wirelessRadioPort.
    NewDevice(5, kUbiquitiMac);
    NewDevice(-1, kPlainMac);
    PortLeft(9);
    EXPECT_EQ(Count("Invalid port 5 in New Device Detected; ignored"), 1u);
    EXPECT_EQ(Count("Invalid port -1 in New Device Detected; ignored"), 1u);
    EXPECT_EQ(Count("Invalid port 9 in Port is now unoccupied; ignored"), 1u);
    EXPECT_EQ(hub_->RunState().wirelessRadioPort, -1);
    // A refused port must not add a record to the table either.
    EXPECT_EQ(hub_->PortInfo().size(), 5u);
}

TEST_F(HubTest, BadInputIsLoggedAndDropped)
{
    // 0 is a named value, undefined, but is refused as a report just like the out-of-range 1000.
    // The second count is 2 because the shorter text matches both lines.
    Ignition(0);
    EXPECT_EQ(Count("Invalid ignition switch state: undefined"), 1u);
    Ignition(1000);
    EXPECT_EQ(Count("Invalid ignition switch state: "), 2u);
    EXPECT_EQ(hub_->Ignition(), dcp::IgnitionState::undefined);

    Bare(45);
    // 0x802C is 32768 + 44 = 32812: a type with the answer bit set that arrives in the main loop,
    // where no request is waiting for it.
    Bare(0x802C);
    Bare(34);
    EXPECT_EQ(Count("Unexpected message rcvd: 45"), 1u);
    EXPECT_EQ(Count("Unexpected message rcvd: 32812"), 1u);
    EXPECT_EQ(Count("Unexpected message rcvd: 34"), 1u);

    // a shutdown state outside the enumeration changes nothing
    ShutdownState(9, "00:11:22:33:44:55");
    EXPECT_EQ(Count("Invalid shutdown state 9"), 1u);
    EXPECT_EQ(hub_->RunState().shutdownState, dcp::DppShutDownState::cancelled);
    // Covers the whole test: none of the bad messages reached a peer or ran a program.
    EXPECT_TRUE(peers_.Sent().empty());
    EXPECT_TRUE(programs_.empty());
}

TEST_F(HubTest, ResetSystemRunsReboot)
{
    Bare(MsgType(IpcMsgType::RESET_SYSTEM));
    ASSERT_EQ(programs_.size(), 1u);
    EXPECT_THAT(programs_[0], ElementsAre("reboot"));
}

TEST_F(HubTest, DockStateSetsTheWatchdogBit)
{
    // The first argument is the dock state, 1 for docked and 0 for undocked; the second is the
    // port.
    DockState(1, 3);
    EXPECT_EQ(Count("Kavro is Docked on Port 3"), 1u);
    DockState(0, 3);
    EXPECT_EQ(Count("Kavro is Undocked from Port 3"), 1u);
}

TEST_F(HubTest, DumpLayout)
{
    SetUpVehicle();
    NewDevice(3, kUbiquitiMac);
    // The port PortMapSvc names as external shows External under Occupied.
    SetExternalPort(1);
    // Drops the lines logged by the set-up, since the comparison below takes the whole log.
    syslog_.clear();
    hub_->DumpPortTable();
    // A camera gets a row of its own below its base, with the port repeated. Its 42 spaces after "
    // 2" put the address at offset 44, the same as in the other rows. Port 3 is a radio found by
    // MAC, so it has a type but no address or upload state.
    std::vector<std::string> expected = {
        " ",
        " Ignition State = on, Shutdown State = cancelled",
        " Port   Powered   Occupied   Upload State   IP Address        Device Type",
        " ====   =======   ========   ============   ==========        ===========",
        " 0      ---       Yes        Not Started    169.254.1.10      ZR8Core        (2001)",
        " 1      ---       External   ---            ---               ---",
        " 2      Yes       Yes        Not Started    169.254.1.20      KAVROBase      (4001)",
        " 2" + std::string(42, ' ') + "169.254.1.30      Wi-fi KAVRO",
        " 3      Yes       Yes        ---            ---               Ubiquiti       (8001)",
        " 4      Yes       No         ---            ---               ---",
        " wirelessRadioPort: 3",
        " ",
    };
    EXPECT_EQ(Lines(), expected);
    // The external port is asked for once per dump, not once for each row.
    EXPECT_EQ(peers_.Requests(MsgType(IpcMsgType::EXTERNAL_PORT_REQ)).size(), 1u);
}

TEST_F(HubTest, RecorderPointsTheTimeDaemonAtItself)
{
    MapIp(Ip(169, 254, 1, 10), 0);
    Discovery(0x2002, Ip(169, 254, 1, 10));
    EXPECT_EQ(hub_->RunState().dvrPort, 0);
    // ntpd is stopped before it is started again, so that the new process reads the file just
    // written.
    ASSERT_EQ(programs_.size(), 2u);
    EXPECT_THAT(programs_[0], ElementsAre("/sbin/start-stop-daemon", "-K", "-q", "-n", "ntpd"));
    EXPECT_THAT(programs_[1], ElementsAre("/sbin/start-stop-daemon", "-S", "-q", "-x", "/usr/sbin/ntpd", "--", "-g",
                                          "-c", "/tmp/poehub_ntpZR8.conf"));
    EXPECT_EQ(root_.read("/tmp/poehub_ntpZR8.conf"), "server 169.254.1.10 iburst burst minpoll 3 maxpoll 3\n");
    // Unlike a base or camera, a recorder triggers no shutdown-state message.
    EXPECT_TRUE(peers_.Sent().empty());

    // rediscovery with a new address rewrites and restarts
    MapIp(Ip(169, 254, 1, 11), 0);
    Discovery(kZr8, Ip(169, 254, 1, 11));
    // A changed address repeats the stop and start, which adds two to the two programs above.
    EXPECT_EQ(programs_.size(), 4u);
    EXPECT_EQ(root_.read("/tmp/poehub_ntpZR8.conf"), "server 169.254.1.11 iburst burst minpoll 3 maxpoll 3\n");
    EXPECT_EQ(hub_->PortInfo()[0].ipAddress, Ip(169, 254, 1, 11));
}

TEST_F(HubTest, FailedTimeDaemonStopKeepsTheOldConfiguration)
{
    root_.write("/tmp/poehub_ntpZR8.conf", "old\n");
    programStatus_["/sbin/start-stop-daemon"] = 127 << 8; // cannot be executed
    MapIp(Ip(169, 254, 1, 10), 1);
    Discovery(kZr8, Ip(169, 254, 1, 10));
    // The failed stop ends the sequence: the file is not rewritten and no start is tried, so a
    // daemon still running keeps a matching configuration.
    EXPECT_EQ(programs_.size(), 1u);
    EXPECT_EQ(root_.read("/tmp/poehub_ntpZR8.conf"), "old\n");
    EXPECT_EQ(Count("[StopNTP_daemon]  : Error stopping NTP daemon: (2) - No such file or directory"), 1u);
    // The recorder's port is recorded even so. Port 1 is accepted for a recorder, though a base is
    // refused there.
    EXPECT_EQ(hub_->RunState().dvrPort, 1);
}

TEST_F(HubTest, DcpManagerRestartIsPendingFromTheRecordersDepartureUntilItsReturn)
{
    MapIp(Ip(169, 254, 1, 10), 0);
    Discovery(kZr8, Ip(169, 254, 1, 10));
    NewDevice(3, kPlainMac);
    // While the recorder is present, a new device does not trigger a restart.
    EXPECT_EQ(Count("PeerBroker was inactive when we tried to restart"), 0u);

    PortLeft(0);
    // The recorder's departure alone restarts nothing. It sets the pending flag, and each new
    // device then tries a restart until the recorder is discovered again.
    EXPECT_TRUE(hub_->RestartPeerBrokerPending());
    EXPECT_EQ(hub_->Countdown(0), 30);
    // no supervisor here: the restart finds the service down each time
    NewDevice(3, kPlainMac);
    NewDevice(4, kUbiquitiMac);
    EXPECT_EQ(Count("PeerBroker was inactive when we tried to restart"), 2u);
    // The start message depends on a successful restart, so neither failed attempt sends one.
    EXPECT_TRUE(peers_.Sent(kPeerBroker, MsgType(IpcMsgType::START_PEERBROKER_NOW)).empty());

    Discovery(kZr8, Ip(169, 254, 1, 10));
    EXPECT_FALSE(hub_->RestartPeerBrokerPending());
    NewDevice(3, kPlainMac);
    // The count stays at 2: the recorder's return ended the pending restart, and this device tried
    // none.
    EXPECT_EQ(Count("PeerBroker was inactive when we tried to restart"), 2u);
}

TEST_F(HubTest, MessagesFromTheOwnQueue)
{
    // the own queue is real: a pass takes one message, an empty pass none
    IPC_MessageQueue self(own_->ProcName(), true);
    ASSERT_TRUE(self.IsOpen());
    // Both messages are queued before the first pass, so the checks after each pass show that they
    // are taken singly and in order.
    EXPECT_TRUE(self.SendMsg(ZelMsgInt(MsgType(IpcMsgType::REPORT_IGNITION_STATE), 2), 0));
    EXPECT_TRUE(self.SendMsg(ZelMsgBase(45), 0));
    EXPECT_TRUE(hub_->Pass());
    EXPECT_EQ(hub_->Ignition(), dcp::IgnitionState::on);
    EXPECT_EQ(Count("Ignition State Changed: undefined to on"), 1u);
    EXPECT_TRUE(hub_->Pass());
    EXPECT_EQ(Count("Unexpected message rcvd: 45"), 1u);
    // An empty queue must make the pass return false rather than block.
    EXPECT_FALSE(hub_->Pass());
}
