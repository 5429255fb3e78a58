// Documents the companion-app manager sends, as the tests expect them.
#ifndef PEERLINK_TESTS_DEP_DOCUMENTS_H
#define PEERLINK_TESTS_DEP_DOCUMENTS_H

#include <string>

namespace peerlinktest {

inline std::string alertDoc(const std::string &text)
{
    return "<zel.alert>\n  <alert-type>Error</alert-type>\n  <alert-text>" + text + "</alert-text>\n</zel.alert>\n";
}

// The preference report with these values as the record holds them.
inline std::string preferenceReport(int brightness, bool autoAdjust, int beep, int alertType)
{
    return "<zel.preferences>\n"
           "    <Preferences>\n"
           "      <DisplaySettings>\n"
           "        <DisplayBrightness>" +
           std::to_string(brightness) +
           "</DisplayBrightness>\n"
           "        <AutoAdjust>" +
           (autoAdjust ? "true" : "false") +
           "</AutoAdjust>\n"
           "      </DisplaySettings>\n"
           "      <AudioSettings>\n"
           "        <Beep>" +
           std::to_string(beep) +
           "</Beep>\n"
           "      </AudioSettings>\n"
           "      <AlertType>" +
           std::to_string(alertType) +
           "</AlertType>\n"
           "    </Preferences>\n"
           "</zel.preferences>\n";
}

} // namespace peerlinktest

#endif
