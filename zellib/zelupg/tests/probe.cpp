// Loads libzelupg the way the base and switch managers do and validates one
// package: prints its version and exits 0, or exits 1.
#include "zelupg/UpgradePackage.h"

#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <package>\n", argv[0]);
        return 2;
    }
    UpgradePackage package(argv[1]);
    if (!package.isValid())
        return 1;
    printf("%s\n", package.getVersionString().c_str());
    return 0;
}
