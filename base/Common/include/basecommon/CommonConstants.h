// Process names and device paths every base program compiles in. The paths
// are device paths: pass them through zel::RootPath before opening them.
// All are constants, usable during static initialisation.
#ifndef BASECOMMON_COMMONCONSTANTS_H
#define BASECOMMON_COMMONCONSTANTS_H

namespace kavro {

// Process names; each is also the name of the process's queue.
constexpr const char kDockLinkSvc[] = "DockLinkSvc";
constexpr const char kAirLinkSvc[] = "AirLinkSvc";
constexpr const char kCargoSvc[] = "CargoSvc";
constexpr const char kPeerBroker[] = "PeerBroker";
constexpr const char kStationSvc[] = "StationSvc";
constexpr const char kRelaySvc[] = "RelaySvc";
constexpr const char kPortGuard[] = "PortGuard";

// The seven names in the order SendMsgToAllProcesses walks them.
constexpr const char *const kAllProcesses[] = {kDockLinkSvc, kAirLinkSvc, kCargoSvc, kPeerBroker,
                                               kStationSvc,  kRelaySvc,   kPortGuard};

#define KAVRO_DATA_DIR "/var/zel/"
#define KAVRO_MOUNT KAVRO_DATA_DIR "kavro"

constexpr const char kDataDir[] = KAVRO_DATA_DIR;
constexpr const char kKavroMount[] = KAVRO_MOUNT;
constexpr const char kPersistDir[] = KAVRO_DATA_DIR "persist/";
constexpr const char kConfigDir[] = KAVRO_DATA_DIR "config/";
constexpr const char kKavroResponses[] = KAVRO_MOUNT "/zel/protocol/responses.xml";
constexpr const char kKavroContents[] = KAVRO_MOUNT "/zel/zel-contents.xml";
constexpr const char kKavroDeletionList[] = KAVRO_MOUNT "/zel/mfd/mfd-";
constexpr const char kKavroFirmwareDir[] = KAVRO_MOUNT "/zel/firmware";
constexpr const char kKavroFirmwareStage[] = KAVRO_MOUNT "/zel/tmp_firmware";
constexpr const char kFirmwareMembers[] = "rootfs.tar manifest.xml";
constexpr const char kKavroCommands[] = KAVRO_MOUNT "/zel/protocol/commands.xml";
constexpr const char kKavroConfigRel[] = "/zel/currentConfig/config.xml";
constexpr const char kKavroConfig[] = KAVRO_MOUNT "/zel/currentConfig/config.xml";
constexpr const char kBaseEeprom[] = "/sys/bus/i2c/devices/0-0050/eeprom";
constexpr const char kGpioDir[] = "/sys/class/gpio/";
constexpr const char kGpioExport[] = "/sys/class/gpio/export";
constexpr const char kGpioUnexport[] = "/sys/class/gpio/unexport";
constexpr const char kBaseInterface[] = "br0";

#undef KAVRO_MOUNT
#undef KAVRO_DATA_DIR

} // namespace kavro

#endif
