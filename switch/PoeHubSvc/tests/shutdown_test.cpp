// The shutdown and suspend policy and the PoE power actions it drives.
#include "hub_fixture.h"

#include "poehub/IpcMsgType.h"

#include <gmock/gmock.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Text form of the address, as the shutdown notifications carry it. The fixture constructor maps
// this one to port 0 and the next to port 2, so a notification naming either resolves to a port.
const char *const kZr8Mac = "00:aa:00:00:00:10";
const char *const kBaseMac = "00:aa:00:00:00:20";
// Binary form of an address, as NewDevice takes it. It makes the hub treat the port as the
// wireless radio's.
const uint8_t kRadioMac[6] = {0xF0, 0x9F, 0xC2, 0x00, 0x00, 0x01};

// Raw state values passed to ShutdownState. 0 is the undefined state, used as a bare literal in
// the last test.
constexpr uint8_t kPending = 1;
constexpr uint8_t kCancelled = 2;
constexpr uint8_t kNow = 3;

// Tests feed events to the hub and compare what it sent, what it logged and what its port table
// holds. Ignition(1) is off and Ignition(2) is on; Idle(n) runs n seconds of countdown.
// peers_.Clear() empties the recorded messages but not the log counts, so a Count after it still
// includes earlier lines. Ports 2 to 4 have PoE, ports 0 and 1 do not.
class ShutdownTest : public HubTest {
protected:
    ShutdownTest()
    {
        MapMac(kZr8Mac, 0);
        MapMac(kBaseMac, 2);
        // The suspend writes to this control file, so it starts empty and the full shutdown test
        // can read back what was put there.
        root_.write("/var/service/udhcpd/supervise/control", "");
    }

    // First integer of each suspend message, in sending order. It is 0 in the full vehicle, where
    // the recorder sits on port 0, and 1 when no recorder is known.
    std::vector<int32_t> SuspendPorts() const
    {
        std::vector<int32_t> out;
        for (const auto &s : peers_.Sent(kRailSvc, MsgType(IpcMsgType::SUSPEND_POEHUB)))
            out.push_back(s.Int(0));
        return out;
    }
    // Ports in the order they were cleared, repeats kept: a port that expires twice is listed
    // twice.
    std::vector<int32_t> ClearedPorts() const
    {
        std::vector<int32_t> out;
        for (const auto &s : peers_.Sent(kPortMapSvc, MsgType(IpcMsgType::CLEAR_PORT_CONNECTIONS)))
            out.push_back(s.Int(0));
        return out;
    }
};

} // namespace

TEST_F(ShutdownTest, FullVehicleShutdownEndsInSuspend)
{
    SetUpVehicle();
    static const uint8_t radioMac[6] = {0xF0, 0x9F, 0xC2, 0x00, 0x00, 0x01};
    NewDevice(3, radioMac);
    // Drops the messages of the set-up, so the exact lists below hold only what the shutdown
    // sends.
    peers_.Clear();

    Ignition(1); // on to off while cancelled: nothing switched
    EXPECT_THAT(PowerMessages(), IsEmpty());
    ShutdownState(kPending, kZr8Mac);
    EXPECT_EQ(Count("Port 0 is connected to the ZR8"), 1u);
    EXPECT_EQ(Count("Shutdown State Changed: cancelled to pending"), 1u);
    EXPECT_THAT(PowerMessages(), IsEmpty()); // recorder and base still up

    // A notification for "now" that names the base releases its port at once, but the power stays
    // on until the 1 s countdown ends.
    ShutdownState(kNow, kBaseMac);
    EXPECT_EQ(Count("Port 2 is connected to the KAVRO Wi-Fi base"), 1u);
    EXPECT_EQ(Count("Shutdown initiated, stopping rkbase watchdog"), 1u);
    EXPECT_EQ(hub_->Countdown(2), 1);
    EXPECT_EQ(hub_->PortInfo()[2].occupied, PortInfoState::No);

    PortLeft(0);
    EXPECT_EQ(Count("Start ZR8 Shutdown"), 1u);
    // A departing recorder gets 30 s, against 1 s for the base that was told to go now, so port 2
    // expires long before port 0.
    EXPECT_EQ(hub_->Countdown(0), 30);
    EXPECT_THAT(PowerMessages(), IsEmpty()); // port 0 is never switched

    // port 2 expires first; the radio's 1 s countdown, started by it, expires
    // later in the same second, and each expiry ends in the suspend
    Idle(1);
    EXPECT_THAT(ClearedPorts(), ElementsAre(2, 3));
    EXPECT_EQ(Count("Power off the Wireless Radio"), 1u);
    // Order matters here. The radio's port goes off ahead of ports 2 and 4, then gets a second off
    // command although the table already has it as off.
    EXPECT_THAT(PowerMessages(), ElementsAre("3:0", "2:0", "4:0", "3:0"));
    EXPECT_EQ(Count("All POE ports powered down..."), 2u);
    EXPECT_EQ(Count("Entering syspend mode..."), 2u);
    EXPECT_THAT(SuspendPorts(), ElementsAre(0, 0));
    // In runit's control protocol "1" sends SIGUSR1, on which udhcpd writes out its leases. Two
    // suspends ran, yet the file holds a single character.
    EXPECT_EQ(root_.read("/var/service/udhcpd/supervise/control"), "1");
    for (int port = 2; port <= 4; ++port)
        EXPECT_EQ(hub_->PortInfo()[port].powered, PortInfoState::No);
    auto suspend = peers_.Sent(kRailSvc, MsgType(IpcMsgType::SUSPEND_POEHUB));
    // Has to stop the test on failure, because the next line indexes the list.
    ASSERT_EQ(suspend.size(), 2u);
    // 6 bytes of header plus one 4-byte integer, the port.
    EXPECT_EQ(suspend[0].length, 10);
}

TEST_F(ShutdownTest, CancelAfterNowPowerCyclesTheCountingPorts)
{
    SetUpVehicle();
    Ignition(1);
    ShutdownState(kNow, kBaseMac);
    EXPECT_EQ(hub_->Countdown(2), 1);
    EXPECT_THAT(PowerMessages(), IsEmpty());

    ShutdownState(kCancelled, kBaseMac);
    EXPECT_EQ(Count("Changing Now to Cancelled, check for base shutting down"), 1u);
    // The port that was counting down is cycled straight away instead of at expiry. Ports 3 and 4
    // had no countdown and were still on, so they get no message.
    EXPECT_THAT(PowerMessages(), ElementsAre("2:0", "2:1"));
    EXPECT_EQ(hub_->Countdown(2), 0);
    EXPECT_EQ(hub_->PortInfo()[2].powered, PortInfoState::Yes);
    // Runs past the moment the old 1 s countdown would have ended, to show that the cancel really
    // stopped it.
    Idle(2);
    EXPECT_THAT(ClearedPorts(), IsEmpty());
}

TEST_F(ShutdownTest, CancelAfterNowWithoutCountdownPowersIdlePortsOn)
{
    // nothing connected: the change to now powers every PoE port off
    Ignition(2);
    Ignition(1);
    // No port is mapped to this address, so no device is released, but the state change itself
    // still takes effect.
    ShutdownState(kNow, "00:00:00:00:00:99");
    EXPECT_THAT(PowerMessages(), ElementsAre("2:0", "3:0", "4:0"));
    // Port 2 gets a countdown even with nothing connected; its expiry is what leads to the
    // suspend.
    EXPECT_EQ(hub_->Countdown(2), 1);
    Idle(1);
    EXPECT_THAT(SuspendPorts(), ElementsAre(1));
    peers_.Clear();
    ShutdownState(kCancelled, "00:00:00:00:00:99");
    // The countdown has already run out and the ports are off, so there is no off half as in a
    // power cycle, just three on commands.
    EXPECT_THAT(PowerMessages(), ElementsAre("2:1", "3:1", "4:1"));
}

TEST_F(ShutdownTest, RecorderStillUpOnAFixedPortRestartsThePoePorts)
{
    SetUpVehicle();
    ShutdownState(kPending, kZr8Mac); // ignition on: only recorded
    EXPECT_EQ(Count("Shutdown State Changed: cancelled to pending"), 1u);
    EXPECT_THAT(PowerMessages(), IsEmpty());

    Ignition(1); // on to off while pending: idle powered ports go off
    EXPECT_EQ(Count("Ignition State Changed: on to off"), 1u);
    // Port 2 is missing because the base still occupies it.
    EXPECT_THAT(PowerMessages(), ElementsAre("3:0", "4:0"));

    PortLeft(2);
    EXPECT_EQ(Count("Start KAVRO Wi-fi base shutdown"), 1u);
    EXPECT_EQ(hub_->Countdown(2), 30);
    // Stops one second short of the 30, so the next Idle(1) isolates what the expiry does.
    Idle(29);
    EXPECT_THAT(ClearedPorts(), IsEmpty());
    peers_.Clear();
    Idle(1);
    EXPECT_THAT(ClearedPorts(), ElementsAre(2));
    EXPECT_EQ(Count("ZR8 should already be down but is still up, restart POE ports..."), 1u);
    // Port 2 goes off with its own expiry, then the restart turns on the three PoE ports. The
    // recorder never left port 0, which is why no suspend follows.
    EXPECT_THAT(PowerMessages(), ElementsAre("2:0", "2:1", "3:1", "4:1"));
    EXPECT_THAT(SuspendPorts(), IsEmpty());
    // The restart falls back to cancelled, but the requested state is kept apart from the running
    // one, so the next pass can bring pending back.
    EXPECT_EQ(hub_->RunState().shutdownState, dcp::DppShutDownState::cancelled);

    // the next pass applies the pending state again
    hub_->ApplyPendingStates();
    EXPECT_EQ(hub_->RunState().shutdownState, dcp::DppShutDownState::pending);
    EXPECT_EQ(Count("Shutdown State Changed: cancelled to pending"), 2u);
}

TEST_F(ShutdownTest, FixedPortCountdownNeverSwitchesItsPower)
{
    MapIp(Ip(169, 254, 1, 10), 1);
    Discovery(kZr8, Ip(169, 254, 1, 10));
    // cancelled: the expiry only clears the port
    Bare(MsgType(IpcMsgType::SHUTDOWN_ZR8_DVR));
    EXPECT_EQ(Count("Rcvd Shutdown ZR8 DVR"), 1u);
    EXPECT_EQ(hub_->Countdown(1), 30);
    Idle(30);
    EXPECT_THAT(ClearedPorts(), ElementsAre(1));
    EXPECT_THAT(PowerMessages(), IsEmpty());
    // The power cycle for a cancelled shutdown belongs to PoE ports, so port 1 must not log it.
    EXPECT_EQ(Count("cleared but shutdown has been cancelled"), 0u);

    // pending: the expiry runs the suspend check, powering only PoE ports
    Discovery(kZr8, Ip(169, 254, 1, 10));
    Ignition(2);
    ShutdownState(kPending, "00:00:00:00:00:99");
    Bare(MsgType(IpcMsgType::SHUTDOWN_ZR8_DVR));
    Idle(30);
    // One entry from the cancelled round and one from the pending round, as the messages were not
    // cleared in between.
    EXPECT_THAT(ClearedPorts(), ElementsAre(1, 1));
    // A count of one shows that the earlier, cancelled expiry did not run the check.
    EXPECT_EQ(Count("Process system suspend check..."), 1u);
    EXPECT_THAT(PowerMessages(), ElementsAre("2:0", "3:0", "4:0"));
    EXPECT_THAT(SuspendPorts(), ElementsAre(1));
}

TEST_F(ShutdownTest, SuspendWithoutRecorderCarriesOne)
{
    Ignition(2);
    Ignition(1);
    ShutdownState(kPending, "00:00:00:00:00:99");
    EXPECT_EQ(Count("Failed to determine port"), 0u); // answered with -1: silent
    EXPECT_THAT(PowerMessages(), ElementsAre("2:0", "3:0", "4:0"));
    // With no device to wait for, pending plus ignition off powers the ports down at once and
    // leaves 1 s until the suspend.
    EXPECT_EQ(hub_->Countdown(2), 1);
    Idle(1);
    EXPECT_THAT(SuspendPorts(), ElementsAre(1));
}

TEST_F(ShutdownTest, FailedSendsAreLoggedAndTheTableFollowsTheCommand)
{
    peers_.Fail(kRailSvc);
    peers_.Fail(kPortMapSvc);
    Ignition(2);
    Ignition(1);
    ShutdownState(kPending, kZr8Mac);
    // The address is mapped, but the lookup itself fails, which is logged. An answer of -1 for an
    // unknown address is not.
    EXPECT_EQ(Count("Failed to determine port where device with MAC = 00:aa:00:00:00:10 is located"), 1u);
    EXPECT_EQ(Count("Error sending POE Port Power for Port 2"), 1u);
    EXPECT_EQ(Count("Error sending POE Port Power for Port 4"), 1u);
    // The table records the commanded state even when the message was not delivered.
    for (int port = 2; port <= 4; ++port)
        EXPECT_EQ(hub_->PortInfo()[port].powered, PortInfoState::No);
    // Failed sends do not stop the sequence: the countdown still expires, and both the clear and
    // the suspend are attempted.
    Idle(1);
    EXPECT_EQ(Count("Failed to send Clear Port Connections to PortMapSvc for Port 2"), 1u);
    EXPECT_EQ(Count("Error sending SUSPEND_POEHUB message to RailSvc process"), 1u);
}

TEST_F(ShutdownTest, ShutdownBaseReleasesItsPort)
{
    SetUpVehicle();
    Int(MsgType(IpcMsgType::SHUTDOWN_KAVRO_BASE), 2);
    EXPECT_EQ(Count("Rcvd Shutdown KAVRO Wi-Fi base: Port = 2"), 1u);
    const auto &r = hub_->PortInfo()[2];
    EXPECT_EQ(r.occupied, PortInfoState::No);
    EXPECT_EQ(r.deviceType, kNoDeviceType);
    // Releasing the port frees its record but leaves the power alone until the countdown ends.
    EXPECT_EQ(r.powered, PortInfoState::Yes);
    EXPECT_EQ(hub_->Countdown(2), 1);
    EXPECT_EQ(hub_->BaseCameraMap().count(2), 0u);
    // The address stays in the map with -1 as its port, whereas the camera map entry is removed.
    EXPECT_EQ(hub_->IpPortMap().at(Ip(169, 254, 1, 20)), -1);
    // The watchdog waits here until a successful power-off moves it to IDLE, checked after the
    // expiry below.
    EXPECT_EQ(rkbaseWatchdog::Entry(2).state, wwdEntry::WAIT_POWEROFF);
    // cancelled: the expiry power-cycles the port
    Idle(1);
    EXPECT_EQ(Count("Port 2 cleared but shutdown has been cancelled, power cycling port..."), 1u);
    EXPECT_THAT(PowerMessages(), ElementsAre("2:0", "2:1"));
    EXPECT_EQ(rkbaseWatchdog::Entry(2).state, wwdEntry::IDLE);

    // ports without PoE are not released
    Int(MsgType(IpcMsgType::SHUTDOWN_KAVRO_BASE), 1);
    // Port 1 has no PoE, so the request starts no countdown.
    EXPECT_EQ(hub_->Countdown(1), 0);
}

TEST_F(ShutdownTest, PowerActions)
{
    auto rail = OpenPeer(kRailSvc);
    // Marked as off beforehand, so the power-off loop passes over it and sends nothing for port 3.
    hub_->PortInfo()[3].powered = PortInfoState::No;
    hub_->PowerOffPOE_Ports(*rail);
    EXPECT_THAT(PowerMessages(), ElementsAre("2:0", "4:0"));
    EXPECT_EQ(Count("POE port 2 powered down"), 1u);
    EXPECT_EQ(Count("POE port 4 powered down"), 1u);
    auto sent = peers_.Sent(kRailSvc, MsgType(IpcMsgType::POE_PORT_POWER));
    // 6 bytes of header plus 2 of payload.
    EXPECT_EQ(sent[0].length, 8);

    peers_.Clear();
    peers_.Fail(kRailSvc);
    hub_->PowerOnPOE_Ports(*rail);
    for (int port = 2; port <= 4; ++port)
        EXPECT_EQ(hub_->PortInfo()[port].powered, PortInfoState::Yes);
    EXPECT_EQ(Count("Error sending POE Port Power for Port 3"), 1u);

    // a failed power-off through SetPOE_PortPower does not tell the watchdog
    peers_.Fail(kRailSvc, false);
    // Puts the watchdog into its waiting state, so the two calls below can be told apart by
    // whether they end it.
    rkbaseWatchdog::shutdownToPoweroff(2);
    peers_.Fail(kRailSvc);
    hub_->SetPOE_PortPower(*rail, 2, 0);
    EXPECT_EQ(rkbaseWatchdog::Entry(2).state, wwdEntry::WAIT_POWEROFF);
    EXPECT_EQ(hub_->PortInfo()[2].powered, PortInfoState::No);
    peers_.Fail(kRailSvc, false);
    // The table already has port 2 as off, yet the repeated command is acted on. That lets a retry
    // after a failed send still reach the watchdog.
    hub_->SetPOE_PortPower(*rail, 2, 0);
    EXPECT_EQ(rkbaseWatchdog::Entry(2).state, wwdEntry::IDLE);
}

TEST_F(ShutdownTest, RecorderShutdownOnAPoePort)
{
    MapIp(Ip(169, 254, 1, 10), 3);
    Discovery(kZr8, Ip(169, 254, 1, 10));
    auto rail = OpenPeer(kRailSvc);
    // cancelled: the record is cleared without power
    EXPECT_TRUE(hub_->HandleZR8Shutdown(*rail));
    EXPECT_THAT(PowerMessages(), IsEmpty());
    EXPECT_EQ(hub_->PortInfo()[3].occupied, PortInfoState::No);
    EXPECT_EQ(hub_->RunState().dvrPort, 3);
    // The second call returns false although dvrPort still names port 3: the result depends on the
    // cleared port record, not on that number alone.
    EXPECT_FALSE(hub_->HandleZR8Shutdown(*rail));

    // now, from a notification naming the recorder's MAC
    Discovery(kZr8, Ip(169, 254, 1, 10));
    MapMac(kZr8Mac, 3);
    ShutdownState(kNow, kZr8Mac);
    // Under "now" the recorder's PoE port goes off immediately, and the 30 s countdown runs
    // afterwards.
    EXPECT_THAT(PowerMessages(), ElementsAre("3:0"));
    EXPECT_EQ(hub_->Countdown(3), 30);
    EXPECT_EQ(hub_->RunState().shutdownState, dcp::DppShutDownState::now);
}

TEST_F(ShutdownTest, WirelessRadioStaysUpWhileTheIgnitionIsOn)
{
    NewDevice(4, kRadioMac);
    Ignition(2);
    ShutdownState(kPending, "00:00:00:00:00:99");
    peers_.Clear();
    auto rail = OpenPeer(kRailSvc);
    // Called directly, so it is the ignition check that holds the radio up even with a shutdown
    // pending.
    hub_->HandleWirelessRadioShutdown(*rail);
    EXPECT_THAT(PowerMessages(), IsEmpty());
    EXPECT_EQ(hub_->RunState().wirelessRadioPort, 4);
    // its departure with the ignition off powers it down and clears it
    Ignition(1);
    // Turning the ignition off has just switched idle ports; dropping those messages leaves only
    // the radio's own.
    peers_.Clear();
    PortLeft(4);
    EXPECT_THAT(PowerMessages(), ElementsAre("4:0"));
    EXPECT_EQ(hub_->RunState().wirelessRadioPort, -1);
    // The radio gets the short 1 s countdown, unlike a departing base or recorder with 30 s.
    EXPECT_EQ(hub_->Countdown(4), 1);
}

TEST_F(ShutdownTest, RadioOnAFixedPortIsReleasedWithoutAPowerMessage)
{
    NewDevice(1, kRadioMac);
    Ignition(2);
    Ignition(1);
    ShutdownState(kPending, "00:00:00:00:00:99");
    peers_.Clear();
    PortLeft(1);
    EXPECT_EQ(Count("Power off the Wireless Radio"), 1u);
    EXPECT_THAT(PowerMessages(), IsEmpty());
    // A port without PoE keeps NotApplicable as its power state; release and countdown otherwise
    // go as on a PoE port.
    EXPECT_EQ(hub_->PortInfo()[1].powered, PortInfoState::NotApplicable);
    EXPECT_EQ(hub_->PortInfo()[1].occupied, PortInfoState::No);
    EXPECT_EQ(hub_->RunState().wirelessRadioPort, -1);
    EXPECT_EQ(hub_->Countdown(1), 1);
}

TEST_F(ShutdownTest, IgnitionBackOnWhileCancelledPowersThePortsOn)
{
    SetUpVehicle();
    ShutdownState(kPending, kZr8Mac);
    Ignition(1); // idle ports 3 and 4 go off; the base keeps port 2
    EXPECT_THAT(PowerMessages(), ElementsAre("3:0", "4:0"));

    // back on while the shutdown is still pending: the ports stay off
    peers_.Clear();
    Ignition(2);
    EXPECT_EQ(Count("Ignition State Changed: off to on"), 1u);
    EXPECT_THAT(PowerMessages(), IsEmpty());
    Ignition(1);
    EXPECT_THAT(PowerMessages(), IsEmpty()); // nothing left powered without a device

    // the shutdown is withdrawn through undefined: only recorded, the ports
    // stay off until the ignition comes back
    ShutdownState(0, kZr8Mac);
    ShutdownState(kCancelled, kZr8Mac);
    EXPECT_EQ(Count("Shutdown State Changed: pending to undefined"), 1u);
    EXPECT_EQ(Count("Shutdown State Changed: undefined to cancelled"), 1u);
    EXPECT_EQ(hub_->RunState().shutdownState, dcp::DppShutDownState::cancelled);
    EXPECT_THAT(PowerMessages(), IsEmpty());
    EXPECT_EQ(hub_->PortInfo()[3].powered, PortInfoState::No);
    EXPECT_EQ(hub_->PortInfo()[4].powered, PortInfoState::No);

    Ignition(2);
    EXPECT_EQ(Count("Ignition State Changed: off to on"), 2u);
    // Port 2 stayed powered for the base throughout, so only the two ports that were off get a
    // command.
    EXPECT_THAT(PowerMessages(), ElementsAre("3:1", "4:1"));
    for (int port = 2; port <= 4; ++port)
        EXPECT_EQ(hub_->PortInfo()[port].powered, PortInfoState::Yes) << port;

    // off and on again while cancelled: nothing is switched either way
    peers_.Clear();
    // With the shutdown cancelled, ignition off leaves the ports powered, so switching it back on
    // finds none to turn on.
    Ignition(1);
    Ignition(2);
    EXPECT_THAT(PowerMessages(), IsEmpty());
}
