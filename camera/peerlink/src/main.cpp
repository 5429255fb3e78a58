// peerlink, the camera's DCP peer protocol manager.
#include "peerlink.h"

int main() { return peerlinkMain(); }
