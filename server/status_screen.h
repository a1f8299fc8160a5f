// The status screen: the frame over rows 1 to 14, the help box over rows 16 to 25.
#pragma once

#include <cstdint>

// 0 once drawn; else driver_info's error code, after the error line on row 15. The
// caller then ends the program, with the screen as it stands and exit status 1.
uint16_t screen_draw();
void help_box();
void video_detect();
