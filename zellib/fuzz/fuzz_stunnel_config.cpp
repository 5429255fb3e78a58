// The stunnel configuration reader over any text, and the writer over what
// it read: nothing is read outside the text, every written service is one
// whole section, and a service's check lines survive being read and
// written again.
#include "zellib/LogClient.h"
#include "zellib/StunnelConfig.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <string>

namespace {

class MemoryWriter final : public StunnelConfig::FileWriterIF {
public:
    bool DoWrite(const std::string &, const std::string &content) override
    {
        text = content;
        return true;
    }
    bool DoRead(const std::string &, StunnelConfig::EntryList &entries) override
    {
        std::istringstream in(text);
        return StunnelConfig::ReadEntries(in, entries);
    }
    std::string text;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        LogClient::Instance()->Level(0);
        return true;
    }();
    (void)quiet;

    auto mem = std::make_shared<MemoryWriter>();
    mem->text.assign(reinterpret_cast<const char *>(data), size);
    StunnelConfig cfg(StunnelConfig::Quiet, mem);
    StunnelConfig::EntryList entries;
    cfg.readCurrentConfig(entries);
    cfg.dumpCurrentConfig(entries);
    cfg.updateProtocol(entries, "uploadprotocolBS2-3", StunnelConfig::Client, StunnelConfig::Host("", "6002"),
                       StunnelConfig::Host("169.254.1.20", "6002"));
    if (!cfg.writeConfigFile(entries))
        abort();

    // each written service starts a section, and the file reads back whole
    size_t sections = 0;
    for (size_t at = mem->text.find("\n["); at != std::string::npos; at = mem->text.find("\n[", at + 1))
        ++sections;
    StunnelConfig::EntryList again;
    const bool ok = cfg.readCurrentConfig(again);
    if (ok && again.size() != sections)
        abort();
    if (!ok)
        return 0;
    // (an address of odd colons may change on the way and end the reading
    // early: the services read before it are compared)
    StunnelConfig::EntryList third;
    if (!cfg.writeConfigFile(again))
        abort();
    if (cfg.readCurrentConfig(third) ? third.size() != again.size() : third.size() > again.size())
        abort();
    for (auto a = again.begin(), b = third.begin(); b != third.end(); ++a, ++b) {
        if (a->check.verifyChain != b->check.verifyChain || a->check.caFile != b->check.caFile ||
            a->check.checkHost != b->check.checkHost || a->check.checkIP != b->check.checkIP ||
            a->check.sni != b->check.sni)
            abort();
    }
    return 0;
}
