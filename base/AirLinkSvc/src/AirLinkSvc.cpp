// State-machine handlers of the access-point daemon.
#include "airlinksvc/AirLinkSvc.h"

#include "airlinksvc/AirLinkLog.h"
#include "airlinksvc/AirLinkPaths.h"
#include "airlinksvc/HostApdStatus.h"
#include "airlinksvc/WirelessConfig.h"

#include "basecommon/CommonConstants.h"
#include "basecommon/KavroBaseIpc.h"
#include "basecommon/UtilityFunctions.h"
#include "zellib/NetworkUtils.h"
#include "zellib/Process.h"
#include "zelsys/fdio.h"
#include "zelsys/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace airlink {

namespace {

using WirelessConfigMsg = ZelMsgTwoString<WIRELESS_CONFIGURATION, 16, 64>;

// The two answers of a handler that asks for no change of state; they differ only in whether the
// message counts as dealt with. Handlers that do ask for a change, such as initialConfiguration
// and shutdownHandler, build their own pair.
const HandlerResult kNotHandled{MsgState::NotHandled, AirLinkSvcState::NoChange};
const HandlerResult kHandled{MsgState::Handled, AirLinkSvcState::NoChange};

// Writes text to path through a private temporary file renamed into place,
// so hostapd never reads half a file. Mode 0600: the file holds the key.
bool writeFileAtomically(const std::string &path, const std::string &text)
{
    // The temporary file sits beside its target because rename replaces a file in one step only
    // within a single file system.
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The mode passed to open applies only to a file it creates, so a left-over temporary file
    // would keep its old mode. Setting it here, before the first write, covers that case.
    fchmod(fd, 0600);
    bool ok = zel::WriteAll(fd, text.data(), text.size());
    // Flushed before the rename, so that after a power loss the final name does not stand for a
    // file whose data never reached the disk. Here and at close, ok comes last in the condition so
    // that the call runs even after an earlier failure.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0)
        return true;
    // unlink may overwrite errno, and generateWirelessConfig prints the cause of the failure from
    // it.
    int e = errno;
    unlink(temp.c_str());
    errno = e;
    return false;
}

// The context's constructor already makes this queue, so the creation here matters only when the
// pointer has been cleared since.
bool sendToDockLink(AirLinkSvcContext *ctx, const ZelMsgBase &msg)
{
    if (!ctx->dockLinkQueue)
        ctx->dockLinkQueue = std::make_shared<IPC_MessageQueue>(kavro::kDockLinkSvc, true);
    return ctx->dockLinkQueue->SendMsg(msg, SEND_REOPEN | SEND_CLOSE);
}

} // namespace

// Works on a copy of the template in memory and touches the live file only in the last step, so an
// earlier failure leaves the existing configuration as it was. The credentials in ctx are
// overwritten along the way, before the later steps have succeeded.
bool generateWirelessConfig(AirLinkSvcContext *ctx)
{
    std::string text;
    if (!UtilityFunctions::ReadStringFromFile(zel::RootPath(kTemplateConfig), text)) {
        AIRLINK_LOG(LVL_ERR) << "Couldn't open default wireless config " << kTemplateConfig;
        return false;
    }

    ctx->ssid = RandomString(kSsidAlphabet, kSsidLength);
    ctx->passphrase = RandomString(kPassphraseAlphabet, kPassphraseLength);
    // RandomString signals failure by an empty string, which this length test catches.
    if (ctx->ssid.size() != kSsidLength || ctx->passphrase.size() != kPassphraseLength) {
        AIRLINK_LOG(LVL_ERR) << "Unable to draw random credentials";
        return false;
    }
    if (!generatePsk(ctx->ssid, ctx->passphrase, ctx->psk)) {
        AIRLINK_LOG(LVL_ERR) << "Could not generate a PSK using [" << ctx->ssid << "]";
        return false;
    }

    // Each call searches the text as the previous one left it. A template lacking a value for one
    // of the three keys ends here, and the partly replaced copy is dropped.
    if (!replaceValue(text, "ssid", ctx->ssid) || !replaceValue(text, "wpa_passphrase", ctx->passphrase) ||
        !replaceValue(text, "wpa_psk", ctx->psk)) {
        AIRLINK_LOG(LVL_ERR) << "Unable to replace wireless config info";
        return false;
    }

    if (!writeFileAtomically(zel::RootPath(kLiveConfig), text)) {
        // Saved first, since building the log line may change errno.
        int e = errno;
        AIRLINK_LOG(LVL_ERR) << "Unable to write wireless config " << kLiveConfig << " : " << strerror(e);
        return false;
    }
    return true;
}

// Acts on whatever message arrives, without looking at it. Success leads to Serving with the
// message still marked NotHandled; failure asks for no change of state, so a later call starts
// again from reading the live file.
HandlerResult initialConfiguration(AirLinkSvcContext *ctx, AirLinkSvcState, ZelMsgBase *)
{
    std::string text;
    bool loaded = false;
    // A readable file with "cfg-version=3" is kept with its credentials; any other version, or
    // none, leads to new ones.
    if (UtilityFunctions::ReadStringFromFile(zel::RootPath(kLiveConfig), text) && isWirelessConfigSuitable(text)) {
        ctx->ssid = getValue(text, "ssid");
        ctx->psk = getValue(text, "wpa_psk");
        ctx->passphrase = getValue(text, "wpa_passphrase");
        AIRLINK_LOG(LVL_INF) << "Existing CFG [" << ctx->ssid << "]";
        loaded = true;
    }
    if (!loaded && !generateWirelessConfig(ctx)) {
        AIRLINK_LOG(LVL_ERR) << "Unable to generate wireless config";
        return kNotHandled;
    }

    std::string output;
    // Comes after the live file is in place, be it kept or newly written. A non-zero status is
    // logged, and Serving is entered all the same.
    int status = Process::SpawnProcess({kSystemctl, "restart", kAccessPointUnit}, output);
    if (status != 0)
        AIRLINK_LOG(LVL_ERR) << "Unable to restart wireless access point " << status;
    return {MsgState::NotHandled, AirLinkSvcState::Serving};
}

// ShuttingDown is the state that ends the loop in main.
HandlerResult shutdownHandler(AirLinkSvcContext *, AirLinkSvcState, ZelMsgBase *msg)
{
    if (msg->type == SHUTTING_DOWN || msg->type == TERMINATE) {
        AIRLINK_LOG(LVL_INF) << "Switching to shutting down";
        return {MsgState::Handled, AirLinkSvcState::ShuttingDown};
    }
    return kNotHandled;
}

// Only logs: its answer is kNotHandled whatever the message. The state appears as its enum number,
// for example 2 for Serving.
HandlerResult logMsgHandler(AirLinkSvcContext *, AirLinkSvcState state, ZelMsgBase *msg)
{
    AIRLINK_LOG(LVL_ERR) << "[" << static_cast<int>(state) << "] Didn't handle msg of type "
                         << IpcMsgTypeToString(msg->type);
    return kNotHandled;
}

// Station counts posted by the monitor's thread to the daemon's own queue pass through here, so
// that thread never uses the DockLinkSvc queue itself.
HandlerResult handleAssociation(AirLinkSvcContext *ctx, AirLinkSvcState, ZelMsgBase *msg)
{
    switch (msg->type) {
    case KAVRO_DOCKED: {
        AIRLINK_LOG(LVL_INF) << "Retrieved dock message [" << ctx->ssid << "]";
        // Carries the name and the derived key; the passphrase is not sent.
        WirelessConfigMsg config(ctx->ssid, ctx->psk);
        sendToDockLink(ctx, config);
        return kHandled;
    }
    case WIRELESS_CLIENTS_CONNECTED:
        sendToDockLink(ctx, *msg);
        return kHandled;
    default:
        return kNotHandled;
    }
}

HandlerResult handleMacAddresses(AirLinkSvcContext *ctx, AirLinkSvcState, ZelMsgBase *msg)
{
    if (msg->type != KAVRO_APPROVED_WIFI_MAC)
        return kNotHandled;
    // Clamped at 0, because the unsigned subtraction would wrap to a huge size for a message
    // shorter than its header. The header size is cast to a signed type so that a negative length
    // also takes the 0 branch. A length of header plus 17 leaves 17 bytes, one colon-separated
    // address.
    size_t payload = msg->length > static_cast<int32_t>(kZelMsgHeaderSize)
                         ? static_cast<size_t>(msg->length) - kZelMsgHeaderSize
                         : 0;
    std::string mac = ZelMsgPayloadText(*msg, 0, payload);
    std::string canonical;
    // An invalid address is logged and consumed, so the message counts as handled either way.
    if (CanonicalMac(mac, canonical))
        ctx->addMacAddressToApprovedDb(canonical);
    else
        AIRLINK_LOG(LVL_ERR) << "Received invalid mac address [" << mac << "] from KAVRO";
    return kHandled;
}

Permission launchMonitor(AirLinkSvcContext *ctx, AirLinkSvcState)
{
    // Resetting first joins the old monitor's thread before the new one starts. Assignment alone
    // would build the new monitor while the old one was still polling and posting counts.
    ctx->monitor.reset();
    ctx->monitor = std::make_shared<HostApdStatus>(ctx->ownQueue);
    return Permission::Allow;
}

void RegisterHandlers(AirLinkStateMachine &machine)
{
    machine.AddGlobalHandler(shutdownHandler);
    machine.AddGlobalHandler(logMsgHandler);
    machine.AddHandler(AirLinkSvcState::Start, AirLinkStateMachine::FixedTransition(AirLinkSvcState::Configuring));
    machine.AddHandler(AirLinkSvcState::Configuring, initialConfiguration);
    machine.SetEntryHandler(AirLinkSvcState::Serving, launchMonitor);
    // The two Serving handlers act on different message types and return kNotHandled for the rest,
    // so neither takes a message meant for the other.
    machine.AddHandler(AirLinkSvcState::Serving, handleAssociation);
    machine.AddHandler(AirLinkSvcState::Serving, handleMacAddresses);
}

} // namespace airlink
