// Stand-in for a part of the USB 2.0 transport's neighbourhood that comes
// with image streaming: the camera context's packet-size flag, which the
// streaming set-up keeps in the context's streaming area. Until streaming
// gives it its field, the flag reads as not set.
#pragma once

#include <cstdint>

struct _CAMERA;

// The packet-size flag of a USB 2.0 camera's context: 0 (never set yet).
int32_t Usb20PacketSizeFlagStandIn(const _CAMERA* camera);
