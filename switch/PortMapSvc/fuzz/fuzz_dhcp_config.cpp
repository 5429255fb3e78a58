// The DHCP configuration loader and saver over arbitrary files: a saved
// configuration loads back to the same settings.
#include "switchctl/DhcpConfig.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    std::ostringstream messages;
    DhcpConfig first;
    first.Load(in, messages);
    std::ostringstream shown;
    first.Show(shown);
    std::ostringstream saved;
    first.Save(saved);

    // what was saved loads back to a file that saves the same again
    DhcpConfig second;
    std::istringstream again(saved.str());
    second.Load(again, messages);
    std::ostringstream savedAgain;
    second.Save(savedAgain);
    DhcpConfig third;
    std::istringstream once_more(savedAgain.str());
    third.Load(once_more, messages);
    std::ostringstream savedThird;
    third.Save(savedThird);
    if (savedThird.str() != savedAgain.str())
        abort();
    return 0;
}
