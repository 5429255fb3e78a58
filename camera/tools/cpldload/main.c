/*
 * Hands the process arguments to cpldloadMain and returns its status.
 */
#include "cpldload.h"

int main(int argc, char **argv)
{
    return cpldloadMain(argc, argv);
}
