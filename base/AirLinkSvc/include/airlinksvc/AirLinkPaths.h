// Device paths, programs and the unit name the access-point daemon uses.
// Paths are device paths: pass them through zel::RootPath before use.
#ifndef AIRLINKSVC_AIRLINKPATHS_H
#define AIRLINKSVC_AIRLINKPATHS_H

namespace airlink {

// Template shipped with the image (read only) and the live configuration.
constexpr const char kTemplateConfig[] = "/var/zel/config/hostapd-ap.conf";
constexpr const char kLiveConfig[] = "/var/zel/persist/hostapd-ap.conf";
// hostapd's accept list and the name it is written under first.
constexpr const char kAcceptList[] = "/var/zel/persist/hostapd.accept";
constexpr const char kAcceptListNew[] = "/var/zel/persist/hostapd.accept.new";
constexpr const char kHostapdPidFile[] = "/run/hostapd.pid";
constexpr const char kHostapdControl[] = "/var/run/hostapd/wlan0";

constexpr const char kWpaPassphrase[] = "/sbin/wpa_passphrase";
constexpr const char kSystemctl[] = "/bin/systemctl";
constexpr const char kAccessPointUnit[] = "airstation-ap.service";

// The only configuration layout this daemon accepts.
constexpr int kConfigVersion = 3;

} // namespace airlink

#endif
