// Stand-in for the packet-size flag (see the header).
#include "USB20/transport/Usb20Neighbours_StandIn.h"

int32_t Usb20PacketSizeFlagStandIn(const _CAMERA*) { return 0; }
