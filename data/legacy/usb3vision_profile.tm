; Timing profile of USB3 Vision cameras: the camera sets timing.
; There are no mode tables in this file
