// Upgrade packages on a docked camera's card, scanned once per docking by
// StationSvc run in process: base packages through the upgrade package
// library (staged, installed by the script, reported), switch packages
// copied to "/tmp" and offered to PeerBroker, the mount request and its
// release around every scan.
#include "station_fixture.h"

#include "archives.h"

#include "basecommon/FilesystemUtils.h"
#include "basecommon/KavroBaseIpc.h"
#include "zeltest/launcher.h"

#include <string>
#include <vector>

namespace stationtest {
namespace {

const char kCard[] = "/var/zel/kavro/zel/upgrade";

class CardUpgrade : public StationFixture {
protected:
    void SetUp() override
    {
        StationFixture::SetUp();
        zeltest::MakeDirs(root_.path() + kCard);
    }

    // A package named name on the card holding version's manifest.
    std::string Package(const std::string &name, const std::string &version)
    {
        std::string made = archives_.Zip("made.zip", upgtest::Manifest(version));
        std::string path = root_.path() + kCard + "/" + name;
        EXPECT_TRUE(FilesystemUtils::CopyFile(made, path));
        return path;
    }

    // Delivers KAVRO_MASS_STORAGE_AVAIL with mount state and waits for the
    // stand-ins to have received the scan's messages (expected counts).
    void Mounted(int32_t state, size_t dockLinkCount, size_t peerBrokerCount = 0)
    {
        Deliver(KAVRO_MASS_STORAGE_AVAIL, state);
        EXPECT_TRUE(dockLink_->WaitReceived(dockLinkCount));
        // Zero means no wait. The release is the scan's last message, so once it has arrived a
        // test may check that PeerBroker got nothing.
        if (peerBrokerCount) {
            EXPECT_TRUE(peerBroker_->WaitReceived(peerBrokerCount));
        }
    }

    upgtest::ArchiveDir archives_;
};

TEST_F(CardUpgrade, BasePackageIsStagedInstalledAndReported)
{
    const std::string path = Package("kwbase_1-5-0-0.zip", "1-5-0-0");
    Start();
    // Four dock link messages: request, status 0, status 1, release. PeerBroker gets one update
    // before and one after the installation.
    Mounted(1, 4, 2);
    EXPECT_EQ(TypesOf(*dockLink_), (std::vector<int>{KAVRO_MASS_STORAGE_REQ, DEVICE_UPGRADE_STATUS,
                                                    DEVICE_UPGRADE_STATUS, KAVRO_MASS_STORAGE_REQ}));
    EXPECT_EQ(IntsOf(*dockLink_, KAVRO_MASS_STORAGE_REQ), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(IntsOf(*dockLink_, DEVICE_UPGRADE_STATUS), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(TypesOf(*peerBroker_), (std::vector<int>{UPDATE_DEVICE_CONFIG_STATE, UPDATE_DEVICE_CONFIG_STATE}));
    EXPECT_EQ(stubs_.Calls("upgrade.sh"), (std::vector<std::vector<std::string>>{{path}}));
    EXPECT_EQ(root_.read("/tmp/upgrade_staged"), "1-5-0-0");
    EXPECT_EQ(root_.read("/tmp/upgrade_pending"), "1-5-0-0");
    EXPECT_EQ(log_.count("Successfully upgraded"), 1u);
}

// Each row is turned away before any status message, so the dock link sees only the request and
// the release. The same version row needs kRunningVersion to equal 1-4-0-37 and has to change
// along with it.
TEST_F(CardUpgrade, BasePackagesThatAreNotInstalled)
{
    struct Row {
        const char *what;
        const char *name;
        const char *version; // nullptr: not a zip archive
        bool reject;
        bool pending;
        const char *logLine;
    };
    const Row kRows[] = {
        {"reject marker", "kwbase_1-5-0-0.zip", "1-5-0-0", true, false, "Rejecting upgrade due to override"},
        {"not a package", "old_kwbase_x.zip", nullptr, false, false, "Upgrade package invalid on KAVRO"},
        {"same version", "kwbase_1-4-0-37.zip", "1-4-0-37", false, false, "will not reinstall"},
        {"older version", "kwbase_1-3-9-9.zip", "1-3-9-9", false, false, "will not downgrade"},
        {"upgrade pending", "kwbase_1-5-0-0.zip", "1-5-0-0", false, true, "Another upgrade is pending"},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.what);
        // Rebuilds the fixture by hand for each row. Card and markers are removed in between, or
        // the first row's reject marker would stop the later ones.
        TearDown();
        zeltest::RemoveTree(root_.path() + kCard);
        zeltest::RemoveTree(root_.path() + "/var/zel/persist");
        remove((root_.path() + "/tmp/upgrade_pending").c_str());
        SetUp();
        if (row.version)
            Package(row.name, row.version);
        else
            root_.write(std::string(kCard) + "/" + row.name, "plain text, not an archive");
        if (row.reject)
            root_.write("/var/zel/persist/UpgradeReject", "");
        if (row.pending)
            root_.write("/tmp/upgrade_pending", "1-4-9-9");
        // Taken as a baseline, because the check below is for no new calls rather than for none at
        // all.
        size_t calls = stubs_.Calls("upgrade.sh").size();
        Start();
        Mounted(1, 2);
        EXPECT_EQ(IntsOf(*dockLink_, KAVRO_MASS_STORAGE_REQ), (std::vector<int32_t>{1, 0}));
        EXPECT_TRUE(IntsOf(*dockLink_, DEVICE_UPGRADE_STATUS).empty());
        EXPECT_TRUE(peerBroker_->Received().empty());
        EXPECT_EQ(stubs_.Calls("upgrade.sh").size(), calls);
        EXPECT_FALSE(root_.exists("/tmp/upgrade_staged"));
        EXPECT_GE(log_.count(row.logLine), 1u) << row.logLine;
    }
}

// A failing script changes the log and leaves no pending marker, but the messages are those of a
// success: 0, then 1. Mount state 2 starts the scan just as 1 does.
TEST_F(CardUpgrade, FailedInstallationIsStillReported)
{
    stubs_.Add("upgrade.sh", 1, "disk full");
    Package("kwbase_1-5-0-0.zip", "1-5-0-0");
    Start();
    Mounted(2, 4, 2);
    EXPECT_EQ(IntsOf(*dockLink_, DEVICE_UPGRADE_STATUS), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(TypesOf(*peerBroker_), (std::vector<int>{UPDATE_DEVICE_CONFIG_STATE, UPDATE_DEVICE_CONFIG_STATE}));
    // The bracketed script output sets this line apart from the handler's own plain error line.
    EXPECT_EQ(log_.count("Error in upgrade [disk full]"), 1u);
    EXPECT_FALSE(root_.exists("/tmp/upgrade_pending"));
}

// Directory order is not fixed, so the expected winner is worked out with the same listing call
// the scan uses. Both packages are newer than the running version, which leaves the choice to the
// order alone.
TEST_F(CardUpgrade, LaterBaseCandidateInListingOrderWins)
{
    Package("kwbase_1-5-0-0.zip", "1-5-0-0");
    Package("x_kwbase_1-6-0-0.zip", "1-6-0-0");
    std::vector<std::string> listing;
    ASSERT_TRUE(FilesystemUtils::ListFilesInDirectory(root_.path() + kCard, listing));
    std::string last;
    for (const auto &n : listing)
        if (n.find("kwbase_") != std::string::npos)
            last = n;
    Start();
    Mounted(1, 4, 2);
    EXPECT_EQ(stubs_.Calls("upgrade.sh"), (std::vector<std::vector<std::string>>{{root_.path() + kCard + "/" + last}}));
}

TEST_F(CardUpgrade, SwitchPackageIsCopiedOfferedAndOlderCopiesRemoved)
{
    const std::string card = Package("poehub_2-0-0-1.zip", "2-0-0-1");
    // Of these two files only the one with .zip in its name may be deleted.
    root_.write("/tmp/poehub_1-9-0-0.zip", "older package");
    root_.write("/tmp/poehub_notes.txt", "not a package");
    Start();
    Mounted(1, 2, 1);
    EXPECT_EQ(zeltest::ReadFile(root_.path() + "/tmp/poehub_2-0-0-1.zip"), zeltest::ReadFile(card));
    EXPECT_FALSE(root_.exists("/tmp/poehub_1-9-0-0.zip"));
    EXPECT_TRUE(root_.exists("/tmp/poehub_notes.txt"));
    EXPECT_EQ(log_.count("Deleting old POEHUB package poehub_1-9-0-0.zip"), 1u);

    auto got = peerBroker_->Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, POEHUB_UPGRADE_AVAILABLE);
    // The path field holds 96 characters plus a terminator and the version field 18 plus a
    // terminator: 97 + 19 = 116 bytes, with the version starting at 97 and zeros filling the rest.
    std::vector<uint8_t> expected(116, 0);
    const std::string path = "/tmp/poehub_2-0-0-1.zip";
    const std::string version = "2-0-0-1";
    std::copy(path.begin(), path.end(), expected.begin());
    std::copy(version.begin(), version.end(), expected.begin() + 97);
    EXPECT_EQ(got[0].payload, expected);
    EXPECT_EQ(log_.count("Sending msg with [/tmp/poehub_2-0-0-1.zip] [2-0-0-1]"), 1u);
    EXPECT_TRUE(IntsOf(*dockLink_, DEVICE_UPGRADE_STATUS).empty());
}

// The copy comes before validation, so the file reaches /tmp. Waiting for two dock link messages
// puts the checks after the scan's last send.
TEST_F(CardUpgrade, InvalidSwitchPackageStaysInTmpUnannounced)
{
    root_.write(std::string(kCard) + "/poehub_bad.zip", "garbage");
    Start();
    Mounted(1, 2);
    EXPECT_TRUE(root_.exists("/tmp/poehub_bad.zip"));
    EXPECT_EQ(log_.count("Invalid POEHUB upgrade package found"), 1u);
    EXPECT_TRUE(peerBroker_->Received().empty());
}

// State 0 starts nothing and the first state 1 scans. The next two reports are ignored; after
// undocking and docking again, state 2 scans once more. Two scans make 4 dock link and 2
// PeerBroker messages.
TEST_F(CardUpgrade, OneScanPerDocking)
{
    Package("poehub_2-0-0-1.zip", "2-0-0-1");
    Start();
    Deliver(KAVRO_MASS_STORAGE_AVAIL, 0);
    Mounted(1, 2, 1);
    Deliver(KAVRO_MASS_STORAGE_AVAIL, 1);
    Deliver(KAVRO_MASS_STORAGE_AVAIL, 2);
    SendText(KAVRO_UNDOCKED, 33, "SN0001");
    SendText(KAVRO_DOCKED, 33, "SN0001");
    Mounted(2, 4, 2);
    EXPECT_EQ(IntsOf(*dockLink_, KAVRO_MASS_STORAGE_REQ), (std::vector<int32_t>{1, 0, 1, 0}));
    EXPECT_EQ(peerBroker_->Received().size(), 2u);
    EXPECT_EQ(log_.count("Didn't handle"), 0u) << "every mount report is consumed";
}

// With the directory gone the listing fails, and the missing configuration adds its own error, yet
// request and release still frame the scan.
TEST_F(CardUpgrade, UnreadableCardStillGetsTheMountRequestAndRelease)
{
    zeltest::RemoveTree(root_.path() + kCard);
    Start();
    Mounted(1, 2);
    EXPECT_EQ(IntsOf(*dockLink_, KAVRO_MASS_STORAGE_REQ), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(log_.count("Unable to enumerate files in /var/zel/kavro/zel/upgrade"), 1u);
    EXPECT_EQ(log_.count("Unable to parse KAVRO config"), 1u);
}

} // namespace
} // namespace stationtest
