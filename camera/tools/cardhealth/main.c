/*
 * Program entry: passes the arguments to cardhealthMain and exits with its result.
 */
#include "cardhealth.h"

int main(int argc, char **argv)
{
    return cardhealthMain(argc, argv);
}
